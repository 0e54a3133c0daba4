// A fresh simulated layer per test, with the layer's log lines captured.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nx/core_util.h"
#include "sim/sim_vfs.h"
#include "tests/tools/lib/sim_memfs.h"

class SimTest : public ::testing::Test {
protected:
    static constexpr int P = 1;  // the process context

    void SetUp() override
    {
        memfs_reset();
        // The sink is installed before sim_vfs_init, so lines logged during start-up are captured
        // too.
        core_set_log_sink(&SimTest::sink, this);
        ASSERT_EQ(sim_vfs_init(), 0);
        ASSERT_NE(memfs_register(), nullptr);
    }
    void TearDown() override
    {
        // The sink holds a pointer to this object, so it is removed before the object goes away,
        // but only after the teardown, whose lines still reach log_.
        sim_vfs_teardown();
        core_set_log_sink(nullptr, nullptr);
    }

    // Mounts memfs on a new rootfs directory; its private state.
    void *mount_memfs(const char *dir)
    {
        EXPECT_EQ(sys_mkdir(P, -1, dir, 0755), 0);
        void *fs = sys_mount(P, "memfs", -1, dir, nullptr, 0, 0, 0);
        EXPECT_NE(fs, nullptr) << sim_errno;
        return fs;
    }

    // Counts lines, not occurrences: a line holding the text twice adds one.
    int lines_with(const char *text)
    {
        std::lock_guard<std::mutex> l(log_mutex_);
        int n = 0;
        for (const auto &s : log_)
            if (s.find(text) != std::string::npos)
                n++;
        return n;
    }

    // Names of a whole listing of a descriptor, in the order given.
    std::vector<std::string> list_fd(int fd, std::vector<uint64_t> *inos = nullptr, int per_call = 1)
    {
        std::vector<std::string> names;
        alignas(8) uint8_t buf[8192];
        for (;;) {
            // count carries the limit in and is set afresh for every call. With the default of 1,
            // a listing of three names takes three calls and a fourth that returns 0, so the
            // directory has to resume after each entry.
            int count = per_call;
            int n = sys_getdirentries(P, fd, buf, sizeof(buf), &count);
            EXPECT_GE(n, 0);
            if (n <= 0)
                break;
            size_t off = 0;
            for (int i = 0; i < n; i++) {
                sim_dirent d;
                // Records vary in length, so only the fixed part before d_name is copied; the name
                // is read in place up to its NUL, and d_reclen leads to the next record.
                std::memcpy(&d, buf + off, offsetof(sim_dirent, d_name));
                names.emplace_back(reinterpret_cast<char *>(buf + off + offsetof(sim_dirent, d_name)));
                if (inos)
                    inos->push_back(d.d_ino);
                off += d.d_reclen;
            }
        }
        return names;
    }

    std::vector<std::string> list(const char *path, std::vector<uint64_t> *inos = nullptr)
    {
        int fd = sys_opendir(P, -1, path, 0);
        EXPECT_GE(fd, 0);
        auto names = list_fd(fd, inos);
        EXPECT_EQ(sys_closedir(P, fd), 0);
        return names;
    }

private:
    static void sink(void *ctx, int, const char *text)
    {
        auto *self = static_cast<SimTest *>(ctx);
        std::lock_guard<std::mutex> l(self->log_mutex_);
        self->log_.emplace_back(text);
    }
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};
