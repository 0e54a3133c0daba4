/*
 * Builds an image in memory and writes it to a new file under TMPDIR, or /tmp when that is unset
 * or empty; nothing here deletes the file.
 */
#include "tests/hfs/lib/hfs_fixture_file.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace hfs_kit {

std::string temp_image(const std::vector<uint8_t> &bytes, const char *tag)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/hfskit_" + tag + "_XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        return "";
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done.
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            close(fd);
            return "";
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

std::string fixture_file(const std::string &name, Image *img)
{
    Image local;
    Image *i = img ? img : &local;
    std::string err;
    if (!make_fixture(name, i, &err))
        return "";
    return temp_image(i->bytes, name.c_str());
}

} // namespace hfs_kit
