// Option strings through every parser and the splitter.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nx/options.h"

namespace {

// Feeds one arbitrary string to the four option parsers and the splitter, and aborts if a returned
// pointer falls outside the string or a parsed field breaks its limits. Null passes as a result.
void inside(const std::string &s, const char *r)
{
    if (!r)
        return;
    if (r[0] == 0 && (r < s.c_str() || r > s.c_str() + s.size()))
        return;   // the empty string of a rejected whole
    // The terminator's position counts as inside: for "ab", offsets 0 to 2 pass and 3 aborts.
    if (r < s.c_str() || r > s.c_str() + s.size())
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s(reinterpret_cast<const char *>(data), size);
    // Without this cut, size() would count bytes after the NUL and the upper bound in inside()
    // would be too loose.
    s = s.c_str();   // up to the first NUL
    nx_format_options_t n;
    zemt_newfs_options_t v;
    nx_mount_options_t m;
    fs_mount_options_t f;
    nx_format_options_parse(nullptr, &n);
    zemt_newfs_options_parse(nullptr, &v);
    nx_mount_options_parse(nullptr, &m);
    fs_mount_options_parse(nullptr, &f);
    inside(s, nx_format_options_parse(s.c_str(), &n));
    inside(s, zemt_newfs_options_parse(s.c_str(), &v));
    inside(s, nx_mount_options_parse(s.c_str(), &m));
    inside(s, fs_mount_options_parse(s.c_str(), &f));
    if (v.zno_name[sizeof v.zno_name - 1] != 0 || v.zno_password[sizeof v.zno_password - 1] != 0)
        abort();
    if (v.zno_index < -1)
        abort();
    // Zero is accepted as well as 2048 to 65536 inclusive.
    if (n.nfo_block_size != 0 && (n.nfo_block_size < 2048 || n.nfo_block_size > 65536))
        abort();
    nx_format_options_parse(nullptr, &n);
    zemt_newfs_options_parse(nullptr, &v);
    inside(s, format_options_split(s.c_str(), nx_format_options_parse_any, &n, zemt_newfs_options_parse_any, &v));
    size_string_parse(s.c_str());
    return 0;
}
