// Package patches over a fixed input package, the patch fuzzed. The seeds
// are pkgpatch.py's patches from this package (one pbz stream of a 20000
// byte corpus) to an edited copy, with a delta and a full-replacement
// segment.
#include "parallel/package_patch.h"
#include "tests/parallel/lib/fuzz_util.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string temp_dir()
{
    static std::string dir = [] {
        const char *base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/pkgfuzz.XXXXXX";
        return std::string(mkdtemp(t.data()) ? t : "");
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string dir = temp_dir();
    if (dir.empty() || size > (1u << 20))
        return 0;
    std::string patch = dir + "/patch", out = dir + "/out", in = SEED_INPUT;
    FILE *f = fopen(patch.c_str(), "wb");
    if (!f)
        return 0;
    // Every pbz header in the patch keeps a cheap block size.
    std::vector<uint8_t> bytes(data, data + size);
    for (size_t at = 0; at + 12 <= size; at++)
        if (memcmp(bytes.data() + at, "pbz", 3) == 0)
            bytes = pbzfuzz::tame_block_size(bytes.data(), bytes.size(), at);
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    PackagePatchParameters p{in.c_str(), out.c_str(), patch.c_str(), 1, 0};
    PackagePatch(&p);
    unlink(out.c_str());
    return 0;
}
