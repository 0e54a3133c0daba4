// newfs_zemt -C against mkfs.ext4 -q -F -E nodiscard on the same sparse
// files in one run: wall time, write calls and bytes written (from the
// counters of waited-for children in /proc/self/io), as medians and as
// ratios to the peer.
//
//   newfspeers --newfs PATH [--dir DIR] [--reps N]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/peer_stats.h"

namespace {

using peer_stats::Io;
using peer_stats::self_io;

struct Sample {
    double seconds, writes, bytes;
};

// One run of argv on a fresh sparse file of `size` bytes; the file goes
// through the page cache to the disk before the clock stops, as a format
// would on a device.
bool run_once(const std::vector<std::string> &argv, const std::string &file, unsigned long long size, Sample *s)
{
    unlink(file.c_str());
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
        std::perror(file.c_str());
        return false;
    }
    close(fd);
    Io before = self_io();
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> a;
        for (auto &x : argv)
            a.push_back(const_cast<char *>(x.c_str()));
        a.push_back(const_cast<char *>(file.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), status);
        return false;
    }
    fd = open(file.c_str(), O_RDONLY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    auto t1 = std::chrono::steady_clock::now();
    Io after = self_io();
    s->seconds = std::chrono::duration<double>(t1 - t0).count();
    s->writes = after.syscw - before.syscw;
    s->bytes = after.wchar - before.wchar;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string newfs, dir = "bench-newfs";
    int reps = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--newfs"))
            newfs = argv[i + 1];
        else if (!std::strcmp(argv[i], "--dir"))
            dir = argv[i + 1];
        else if (!std::strcmp(argv[i], "--reps"))
            reps = std::atoi(argv[i + 1]);
    }
    if (newfs.empty() || reps < 1) {
        std::fprintf(stderr, "usage: newfspeers --newfs PATH [--dir DIR] [--reps N]\n");
        return 2;
    }
    std::string mk = "mkdir -p '" + dir + "'";
    if (std::system(mk.c_str()) != 0)
        return 1;
    std::string file = dir + "/format.img";
    const std::vector<std::string> ours = {newfs, "-C"};
    const std::vector<std::string> peer = {"mkfs.ext4", "-q", "-F", "-E", "nodiscard"};
    struct Size {
        const char *name;
        unsigned long long bytes;
    } sizes[] = {{"1 GiB", 1ull << 30}, {"100 GiB", 100ull << 30}, {"4 TiB", 4ull << 40}};
    std::printf("load average %s; %d runs each, medians\n", peer_stats::load_average().c_str(), reps);
    std::printf("%-8s %-12s %10s %10s %14s\n", "size", "program", "seconds", "writes", "bytes");
    for (auto &sz : sizes) {
        std::vector<double> t[2], w[2], b[2];
        for (int r = 0; r < reps; r++)
            for (int p = 0; p < 2; p++) {
                Sample s;
                if (!run_once(p ? peer : ours, file, sz.bytes, &s))
                    return 1;
                t[p].push_back(s.seconds);
                w[p].push_back(s.writes);
                b[p].push_back(s.bytes);
            }
        for (int p = 0; p < 2; p++)
            std::printf("%-8s %-12s %10.3f %10.0f %14.0f\n", sz.name, p ? "mkfs.ext4" : "newfs_zemt",
                        peer_stats::median(t[p]), peer_stats::median(w[p]), peer_stats::median(b[p]));
        auto ratio = [](const std::vector<double> &a, const std::vector<double> &c) {
            double d = peer_stats::median(c);
            return d > 0 ? peer_stats::median(a) / d : -1;
        };
        std::printf("%-8s ratio newfs_zemt/mkfs.ext4: time %.2f, writes %.2f, bytes %.2f\n", sz.name,
                    ratio(t[0], t[1]), ratio(w[0], w[1]), ratio(b[0], b[1]));
    }
    unlink(file.c_str());
    return 0;
}
