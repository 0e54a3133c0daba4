// In-place conversion against btrfs-convert in one run: a seeded tree of
// files in directories, written as HFS Plus by the test kit (as
// hfs_fixture --from-tree does) and as ext4 by mkfs.ext4 -d, images of one
// size. Each repetition converts fresh copies, interleaved: hfs2zemt
// --no-warning, btrfs-convert, btrfs-convert -d (no data checksums: like
// the converter, it then reads no file data). Medians of the wall time
// (the image synced before the clock stops), files/s, MB/s of file bytes,
// records/s (leaf records of the HFS Plus trees), write calls and their mean
// size (the counters of waited-for children in /proc/self/io) and peak RSS;
// the wall ratio ours/peer. Every output is checked, untimed: fsck_zemt -n,
// btrfs check --readonly.
//
//   hfs2zemtpeers --hfs2zemt PATH --fsck PATH [--dir DIR] [--files N]
//                 [--dirs N] [--reps N] [--seed S] [--mib M]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/common/peer_stats.h"
#include "hfs/hfs_format.h"
#include "tests/hfs/lib/hfs_kit.h"

namespace {

using peer_stats::Io;
using peer_stats::self_io;

// Runs argv with its output thrown away; the exit status, or -1.
int run_quiet(const std::vector<std::string> &argv, rusage *ru = nullptr)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> a;
        for (auto &x : argv)
            a.push_back(const_cast<char *>(x.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    int status = 0;
    rusage r{};
    if (pid < 0 || wait4(pid, &status, 0, &r) != pid)
        return -1;
    if (ru)
        *ru = r;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool copy_file(const std::string &from, const std::string &to)
{
    return run_quiet({"cp", "--sparse=always", from, to}) == 0;
}

struct Sample {
    double seconds = 0, writes = 0, bytes = 0, rss_mib = 0;
};

bool timed(const std::vector<std::string> &argv, const std::string &image, Sample *s)
{
    Io before = self_io();
    auto t0 = std::chrono::steady_clock::now();
    rusage ru{};
    int st = run_quiet(argv, &ru);
    if (st != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), st);
        return false;
    }
    int fd = open(image.c_str(), O_RDONLY);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    auto t1 = std::chrono::steady_clock::now();
    Io after = self_io();
    s->seconds = std::chrono::duration<double>(t1 - t0).count();
    s->writes = after.syscw - before.syscw;
    s->bytes = after.wchar - before.wchar;
    s->rss_mib = double(ru.ru_maxrss) / 1024.0;
    return true;
}

// The seeded tree: directories hung under earlier ones, files spread over
// them, sizes mostly small with a tail of larger ones.
bool make_tree(const std::string &root, unsigned files, unsigned dirs, uint64_t seed, uint64_t *file_bytes)
{
    std::mt19937_64 rng(seed);
    std::vector<std::string> paths{root};
    if (mkdir(root.c_str(), 0755) != 0)
        return false;
    for (unsigned i = 1; i < dirs; i++) {
        char n[32];
        std::snprintf(n, sizeof n, "/d%05u", i);
        std::string p = paths[rng() % paths.size()] + n;
        if (mkdir(p.c_str(), 0755) != 0)
            return false;
        paths.push_back(p);
    }
    std::vector<char> buf(64 << 10);
    for (auto &c : buf)
        c = char(rng());
    *file_bytes = 0;
    for (unsigned i = 0; i < files; i++) {
        unsigned r = unsigned(rng() % 100);
        size_t size = r < 80 ? rng() % 1024 : r < 98 ? 1024 + rng() % (7 << 10) : (8 << 10) + rng() % (56 << 10);
        char n[32];
        std::snprintf(n, sizeof n, "/f%06u", i);
        std::string p = paths[rng() % paths.size()] + n;
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return false;
        size_t at = rng() % (buf.size() - size + 1);
        bool ok = write(fd, buf.data() + at, size) == ssize_t(size);
        close(fd);
        if (!ok)
            return false;
        *file_bytes += size;
    }
    return true;
}

// Leaf records of the catalog, extents and attributes trees (their header
// nodes' counts).
uint64_t leaf_records(const std::vector<uint8_t> &img)
{
    const uint8_t *vh = img.data() + HFSP_VH_OFFSET;
    const uint32_t bs = be32(vh, offsetof(hfsp_volume_header, block_size));
    uint64_t n = 0;
    for (size_t fork : {offsetof(hfsp_volume_header, catalog_file), offsetof(hfsp_volume_header, extents_file),
                        offsetof(hfsp_volume_header, attributes_file)}) {
        uint64_t start = uint64_t(be32(vh, fork + offsetof(hfsp_fork_data, extents))) * bs;
        if (start && start + 64 <= img.size() && be64(vh, fork))
            n += be32(img.data() + start, HFSP_HDR_AT + offsetof(hfsp_btree_header, leaf_records));
    }
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    std::string conv, fsck, dir = "bench-hfs";
    unsigned files = 100000, dirs = 20000, mib = 1536;
    int reps = 3;
    uint64_t seed = 2026;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--hfs2zemt")
            conv = v;
        else if (k == "--fsck")
            fsck = v;
        else if (k == "--dir")
            dir = v;
        else if (k == "--files")
            files = unsigned(std::atoi(v.c_str()));
        else if (k == "--dirs")
            dirs = unsigned(std::atoi(v.c_str()));
        else if (k == "--reps")
            reps = std::atoi(v.c_str());
        else if (k == "--seed")
            seed = std::strtoull(v.c_str(), nullptr, 0);
        else if (k == "--mib")
            mib = unsigned(std::atoi(v.c_str()));
    }
    if (conv.empty() || fsck.empty() || reps < 1 || dirs < 1) {
        std::fprintf(stderr, "usage: hfs2zemtpeers --hfs2zemt PATH --fsck PATH [--dir DIR] [--files N] [--dirs N] "
                             "[--reps N] [--seed S] [--mib M]\n");
        return 2;
    }
    if (run_quiet({"rm", "-rf", dir}) != 0 || run_quiet({"mkdir", "-p", dir}) != 0)
        return 1;
    const std::string tree = dir + "/tree", hfs = dir + "/master.hfs", ext4 = dir + "/master.ext4",
                      work = dir + "/work.img";
    uint64_t file_bytes = 0;
    if (!make_tree(tree, files, dirs, seed, &file_bytes)) {
        std::perror(tree.c_str());
        return 1;
    }
    const uint64_t image_bytes = uint64_t(mib) << 20;
    // The image is built in a child: a parent holding it would hand its
    // size to every later fork's peak RSS.
    uint64_t *shared = static_cast<uint64_t *>(
        mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED)
        return 1;
    pid_t builder = fork();
    if (builder == 0) {
        hfs_kit::Spec spec;
        std::string err;
        hfs_kit::Image img;
        if (!hfs_kit::spec_from_tree(tree, &spec, &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            _exit(1);
        }
        spec.total_blocks = uint32_t(image_bytes / spec.block_size);
        if (!hfs_kit::build(spec, &img, &err) || !img.save(hfs)) {
            std::fprintf(stderr, "HFS Plus image: %s\n", err.c_str());
            _exit(1);
        }
        *shared = leaf_records(img.bytes);
        _exit(0);
    }
    int bst = 0;
    if (builder < 0 || waitpid(builder, &bst, 0) != builder || !WIFEXITED(bst) || WEXITSTATUS(bst) != 0)
        return 1;
    const uint64_t records = *shared;
    if (run_quiet({"mkfs.ext4", "-q", "-F", "-b", "4096", "-N", std::to_string(files + dirs + 4096), "-E",
                   "nodiscard", "-d", tree, ext4, std::to_string(mib) + "M"}) != 0) {
        std::fprintf(stderr, "mkfs.ext4 -d failed\n");
        return 1;
    }
    run_quiet({"rm", "-rf", tree});

    struct Peer {
        const char *name;
        std::vector<std::string> argv;
        const std::string *master;
        std::vector<std::string> check;
        std::vector<double> t, w, b, rss;
    } peers[] = {
        {"hfs2zemt", {conv, "--no-warning", work}, &hfs, {fsck, "-n", work}, {}, {}, {}, {}},
        {"btrfs-convert", {"btrfs-convert", "--no-progress", work}, &ext4, {"btrfs", "check", "--readonly", work},
         {}, {}, {}, {}},
        {"btrfs-convert -d", {"btrfs-convert", "--no-progress", "-d", work}, &ext4,
         {"btrfs", "check", "--readonly", work}, {}, {}, {}, {}},
    };
    std::printf("load average %s; %u files (%.1f MB) in %u directories, %u MiB images, %llu HFS leaf records; "
                "%d runs each, interleaved, medians\n",
                peer_stats::load_average().c_str(), files, double(file_bytes) / 1e6, dirs, mib,
                (unsigned long long)records, reps);
    for (int r = 0; r < reps; r++)
        for (Peer &p : peers) {
            if (!copy_file(*p.master, work)) {
                std::fprintf(stderr, "copy of %s failed\n", p.master->c_str());
                return 1;
            }
            Sample s;
            if (!timed(p.argv, work, &s))
                return 1;
            int c = run_quiet(p.check);
            if (c != 0) {
                std::fprintf(stderr, "%s: the check of its output failed (status %d)\n", p.name, c);
                return 1;
            }
            p.t.push_back(s.seconds);
            p.w.push_back(s.writes);
            p.b.push_back(s.bytes);
            p.rss.push_back(s.rss_mib);
        }
    std::printf("%-17s %9s %10s %8s %11s %10s %10s %9s\n", "program", "seconds", "files/s", "MB/s", "records/s",
                "writes", "mean B", "RSS MiB");
    for (Peer &p : peers) {
        double t = peer_stats::median(p.t), w = peer_stats::median(p.w), b = peer_stats::median(p.b);
        char rec[32] = "-";
        if (&p == &peers[0])
            std::snprintf(rec, sizeof rec, "%.0f", double(records) / t);
        std::printf("%-17s %9.3f %10.0f %8.1f %11s %10.0f %10.0f %9.1f\n", p.name, t, files / t,
                    double(file_bytes) / 1e6 / t, rec, w, w > 0 ? b / w : 0, peer_stats::median(p.rss));
    }
    double ours = peer_stats::median(peers[0].t);
    for (int i = 1; i < 3; i++)
        std::printf("ratio hfs2zemt/%s: wall %.2f\n", peers[i].name, ours / peer_stats::median(peers[i].t));
    run_quiet({"rm", "-rf", dir});
    return 0;
}
