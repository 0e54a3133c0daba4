// Shared pieces of the formatter and utility tests: argument vectors, a
// scratch directory, sparse images and the fakes' reset.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nx/nx_mount.h"
#include "nx/options.h"
#include "platform/fsctl.h"
#include "platform/mounts.h"
#include "platform/registry.h"
#include "platform/user_client.h"

namespace newfs_test {

// argv[0] first; the strings stay writable, as a process's are.
struct Argv {
    std::vector<std::string> s;
    std::vector<char *> p;
    Argv(const char *prog, std::vector<std::string> a)
    {
        s.push_back(prog);
        for (auto &x : a)
            s.push_back(x);
        for (auto &x : s)
            p.push_back(x.data());
        p.push_back(nullptr);
        optind = 0;   // getopt starts afresh
    }
    int argc() { return static_cast<int>(s.size()); }
    char **argv() { return p.data(); }
    std::string joined() const
    {
        std::string out;
        for (auto *x : p)
            if (x)
                out += std::string(x) + " ";
        return out;
    }
};

struct TempDir {
    std::string path;
    TempDir()
    {
        char tmpl[] = "/tmp/zemt-newfs-XXXXXX";
        const char *d = mkdtemp(tmpl);
        path = d ? d : "/tmp";
    }
    ~TempDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    std::string file(const std::string &name) const { return path + "/" + name; }
};

inline void sparse_image(const std::string &path, uint64_t size)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
}

// A container without volumes on a fresh sparse image.
inline void container_image(const std::string &path, uint64_t size = 1ull << 30)
{
    sparse_image(path, size);
    nx_format_options_t fo;
    nx_format_options_parse(nullptr, &fo);
    nx_t *nx = nullptr;
    ASSERT_EQ(nx_format(path.c_str(), nullptr, &fo, nullptr, &nx), 0);
    nx_unmount(nx);
}

inline int run_shell(const std::string &cmd)
{
    int s = std::system(cmd.c_str());
    return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
}

// Every fake back to the null services.
inline void reset_platform()
{
    pf_registry_set_fake(nullptr, 0);
    pf_user_client_set_fake(nullptr);
    pf_fsctl_set_fake(nullptr);
    pf_mounts_set_fake(nullptr);
}

} // namespace newfs_test
