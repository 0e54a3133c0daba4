// A fresh directory under /tmp for one test, removed with everything in it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace zemt_test {

class TempDir {
public:
    explicit TempDir(const char *prefix = "zemt-test")
    {
        std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
        if (mkdtemp(tmpl.data()))
            path_ = tmpl;
    }
    ~TempDir()
    {
        if (!path_.empty())
            (void)std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // Empty when the directory could not be made.
    const std::string &path() const { return path_; }
    // A sparse file of `size` bytes; its path, or empty on failure.
    std::string file(const std::string &name, uint64_t size) const
    {
        std::string p = path_ + "/" + name;
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0)
            p.clear();
        if (fd >= 0)
            close(fd);
        return p;
    }
    // A file holding `data`; its path, or empty on failure.
    std::string put(const std::string &name, const std::vector<uint8_t> &data) const
    {
        std::string p = path_ + "/" + name;
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()))
            p.clear();
        if (fd >= 0)
            close(fd);
        return p;
    }

private:
    std::string path_;
};

} // namespace zemt_test
