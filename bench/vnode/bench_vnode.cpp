// The simulated layer's vnode operations over a container volume mounted on
// "/vol" through the "fs" type, each beside the same work on the volume
// layer in the same run (the peer):
//   - vnode_get of a cached vnode with the pool full (9280 vnodes, the hash's
//     512 buckets) and new_vnode at that fill (each one recycles the oldest
//     released vnode), beside fs_get_inode of the same inodes;
//   - namei per component at depths 1 to 16, beside a chain of
//     lookup_dir_entry over the same directories;
//   - sys_write and sys_read of 4 KiB, beside fs_write_file and
//     fs_read_stream of the same blocks; sys_open (and close) of a depth-8
//     path, beside the chain of 8 lookup_dir_entry.
// A figure is the median of five timed rounds; the ratio is the layer's time
// over the peer's (above 1: the layer costs more). The layer's log lines
// (one per insert once the hash holds 2000 entries) go to a sink that drops
// them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fs/jfs_file.h"
#include "nx/core_util.h"
#include "nx/fs_data.h"
#include "nx/fs_inode.h"
#include "nx/jobj/dstream.h"
#include "nx/zemt.h"
#include "sim/sim_vfs.h"
#include "tests/support/volume_fixture.h"
#include "tests/tools/lib/sim_jfs.h"

using namespace zemt_test;

namespace {

constexpr int P = 1; // the process context
constexpr int ROUNDS = 5;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void drop_log(void *, int, const char *) {}

// Median seconds of one call of fn (which does `ops` operations) over the rounds.
double median_time(const std::function<void()> &fn)
{
    std::vector<double> t;
    for (int r = 0; r < ROUNDS; r++) {
        const double t0 = now_s();
        fn();
        t.push_back(now_s() - t0);
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void report(const char *what, double layer_s, double peer_s, double ops, const char *peer)
{
    std::printf("%-34s layer %12.0f /s   %-26s %12.0f /s   ratio %6.2f\n", what, ops / layer_s, peer, ops / peer_s,
                layer_s / peer_s);
}

int errors = 0;
void check(bool ok, const char *what)
{
    if (!ok) {
        errors++;
        std::fprintf(stderr, "bench_vnode: %s failed\n", what);
    }
}

// A fresh layer with a volume mounted on "/vol"; torn down with the object.
struct Setup {
    VolumeFixture vol{[] {
        VolumeOptions o;
        o.root_dirs = true;
        return o;
    }(), 65536};
    uint64_t mid = 0;
    bool ok = false;
    Setup()
    {
        if (vol.setup_error || sim_vfs_init() || !jfs_register() || sys_mkdir(P, -1, "/vol", 0755))
            return;
        ok = sys_mount(P, "fs", -1, "/vol", nullptr, reinterpret_cast<uintptr_t>(vol.fs), 0, 0) != nullptr;
        mid = jfs_mount_id(vol.fs);
    }
    ~Setup()
    {
        sys_unmount(P, -1, "/vol");
        sim_vfs_teardown();
    }
};

// A type whose nodes are nothing: new_vnode's own cost, recycling included.
uint64_t null_mount_id = 0;
int n_load(void *, uint64_t, int, void **node)
{
    static int dummy;
    *node = &dummy;
    return 0;
}
int n_ok(void *, void *, int) { return 0; }
int n_mount(uint64_t mount_id, const char *, uintptr_t, uintptr_t, uintptr_t, void **fs, uint64_t *root)
{
    null_mount_id = mount_id;
    static int state, root_node;
    *fs = &state;
    *root = 1;
    // The layer takes the root vnode the type makes.
    return new_vnode(mount_id, 1, &root_node);
}
int n_unmount(void *) { return 0; }
sim_ops null_ops()
{
    sim_ops o{};
    o.load = n_load;
    o.write_back = n_ok;
    o.reclaim = n_ok;
    o.mount = n_mount;
    o.unmount = n_unmount;
    return o;
}

void bench_vnodes()
{
    Setup s;
    check(s.ok, "setup");
    if (!s.ok)
        return;
    // Files whose vnodes stay in use, filling the pool but for a margin the
    // null type's recycling runs in.
    const uint32_t files = SIM_NVNODES - 64;
    std::vector<uint64_t> inos;
    for (uint32_t i = 0; i < files; i++) {
        const std::string p = "/vol/f" + std::to_string(i);
        int fd = sys_open(P, -1, p.c_str(), SIM_O_RDWR | SIM_O_CREAT, 0644, 0);
        sim_stat st{};
        if (fd < 0 || sys_stat(P, -1, p.c_str(), &st, 0)) {
            check(false, "create");
            return;
        }
        void *node = nullptr;
        check(vnode_get(s.mid, st.st_ino, &node) == 0, "hold");
        sys_close(P, fd);
        inos.push_back(st.st_ino);
    }
    const double ops = double(inos.size());
    const double hit = median_time([&] {
        for (uint64_t ino : inos) {
            void *node = nullptr;
            vnode_get(s.mid, ino, &node);
            vnode_rele_by_id(s.mid, ino);
        }
    });
    const double load = median_time([&] {
        for (uint64_t ino : inos)
            inode_release(fs_get_inode(s.vol.fs, ino));
    });
    report("vnode_get (cached, pool full)", hit, load, ops, "fs_get_inode");

    const sim_ops nops = null_ops();
    check(fstype_register(&nops, "null", 0) && !sys_mkdir(P, -1, "/null", 0755) &&
              sys_mount(P, "null", -1, "/null", nullptr, 0, 0, 0),
          "null mount");
    uint64_t next = 1000;
    static int dummy;
    const double made = median_time([&] {
        for (size_t i = 0; i < inos.size(); i++) {
            const uint64_t ino = next++;
            new_vnode(null_mount_id, ino, &dummy);
            vnode_rele_by_id(null_mount_id, ino);
        }
    });
    report("new_vnode (pool full, recycling)", made, load, ops, "fs_get_inode");
    sys_unmount(P, -1, "/null");
    for (uint64_t ino : inos)
        vnode_rele_by_id(s.mid, ino);
}

// "/vol/d0/d1/...": the directories' inodes, root first, and the names.
bool make_chain(Setup &s, int depth, std::vector<jobj_inode_t *> *dirs, std::vector<std::string> *names)
{
    std::string p = "/vol";
    dirs->push_back(fs_root_dir(s.vol.fs));
    for (int i = 0; i < depth; i++) {
        names->push_back("dir" + std::to_string(i));
        p += "/" + names->back();
        sim_stat st{};
        if (sys_mkdir(P, -1, p.c_str(), 0755) || sys_stat(P, -1, p.c_str(), &st, 0))
            return false;
        dirs->push_back(fs_get_inode(s.vol.fs, st.st_ino));
    }
    return true;
}

double lookup_chain(Setup &s, const std::vector<jobj_inode_t *> &dirs, const std::vector<std::string> &names,
                    int depth, int reps)
{
    return median_time([&] {
        for (int r = 0; r < reps; r++)
            for (int i = 0; i < depth; i++) {
                jobj_drec_t *d = lookup_dir_entry(s.vol.fs, dirs[i],
                                                  reinterpret_cast<const uint8_t *>(names[i].data()), names[i].size());
                if (d)
                    jobj_release(&d->hdr);
            }
    });
}

void bench_paths()
{
    Setup s;
    check(s.ok, "setup");
    if (!s.ok)
        return;
    constexpr int MAX_DEPTH = 16, REPS = 2000;
    std::vector<jobj_inode_t *> dirs;
    std::vector<std::string> names;
    const bool made = make_chain(s, MAX_DEPTH, &dirs, &names);
    check(made, "directories");
    if (!made)
        return;
    for (int depth = 1; depth <= MAX_DEPTH; depth++) {
        std::string p = "/vol";
        for (int i = 0; i < depth; i++)
            p += "/" + names[size_t(i)];
        const double walk = median_time([&] {
            for (int r = 0; r < REPS; r++) {
                sim_vnode *vp = nullptr;
                if (lookup_path(P, -1, p.c_str(), 1, &vp) == 0)
                    vnode_rele(vp, 0);
            }
        });
        const double chain = lookup_chain(s, dirs, names, depth, REPS);
        char what[64];
        std::snprintf(what, sizeof what, "namei per component, depth %d", depth);
        // The layer walks "/vol" (the mount crossing) besides the depth.
        report(what, walk / (depth + 1), chain / depth, REPS, "lookup_dir_entry");
    }

    // sys_open and close of a depth-8 path beside the chain of 8 look-ups.
    std::string p8 = "/vol";
    for (int i = 0; i < 8; i++)
        p8 += "/" + names[size_t(i)];
    p8 += "/file";
    const int fd0 = sys_open(P, -1, p8.c_str(), SIM_O_RDWR | SIM_O_CREAT, 0644, 0);
    check(fd0 >= 0, "depth-8 file");
    sys_close(P, fd0);
    const double opens = median_time([&] {
        for (int r = 0; r < REPS; r++) {
            int fd = sys_open(P, -1, p8.c_str(), SIM_O_RDONLY, 0, 0);
            if (fd >= 0)
                sys_close(P, fd);
        }
    });
    report("sys_open + close, depth 8", opens, lookup_chain(s, dirs, names, 8, REPS), REPS, "8 x lookup_dir_entry");
    for (size_t i = 1; i < dirs.size(); i++)
        inode_release(dirs[i]);
}

void bench_data()
{
    Setup s;
    check(s.ok, "setup");
    if (!s.ok)
        return;
    constexpr uint64_t B = 4096, BLOCKS = 1024;
    std::vector<uint8_t> buf(B, 0x5a);
    int fd = sys_open(P, -1, "/vol/data", SIM_O_RDWR | SIM_O_CREAT, 0644, 0);
    check(fd >= 0, "data file");
    if (fd < 0)
        return;
    for (uint64_t i = 0; i < BLOCKS; i++)
        check(sys_write(P, fd, buf.data(), B) == int64_t(B), "fill");
    sim_vnode *vp = nullptr;
    check(lookup_path(P, -1, "/vol/data", 1, &vp) == 0, "data vnode");
    auto *ino = static_cast<jobj_inode_t *>(vp->node);

    const double w_layer = median_time([&] {
        for (uint64_t i = 0; i < BLOCKS; i++) {
            sys_lseek(P, fd, int64_t(i * B), 0);
            sys_write(P, fd, buf.data(), B);
        }
    });
    const double w_peer = median_time([&] {
        for (uint64_t i = 0; i < BLOCKS; i++) {
            uint64_t n = B;
            fs_write_file(s.vol.fs, ino, i * B, buf.data(), &n);
        }
    });
    report("sys_write 4 KiB", w_layer, w_peer, BLOCKS, "fs_write_file");

    const double r_layer = median_time([&] {
        for (uint64_t i = 0; i < BLOCKS; i++) {
            sys_lseek(P, fd, int64_t(i * B), 0);
            sys_read(P, fd, buf.data(), B);
        }
    });
    const uint64_t size = inode_get_dstream(ino)->size;
    const double r_peer = median_time([&] {
        for (uint64_t i = 0; i < BLOCKS; i++) {
            uint32_t got = 0;
            fs_read_stream(s.vol.fs, ino->private_id, size, i * B, buf.data(), uint32_t(B), &got);
        }
    });
    report("sys_read 4 KiB", r_layer, r_peer, BLOCKS, "fs_read_stream");
    vnode_rele(vp, 0);
    sys_close(P, fd);
}

} // namespace

int main()
{
    core_set_log_sink(drop_log, nullptr);
    std::printf("bench_vnode: layer = the simulated layer over \"fs\", peer = the volume layer, ratio = layer time / "
                "peer time (median of %d rounds)\n",
                ROUNDS);
    bench_vnodes();
    bench_paths();
    bench_data();
    core_set_log_sink(nullptr, nullptr);
    if (errors)
        std::printf("bench_vnode: %d steps failed, figures incomplete\n", errors);
    return errors ? 1 : 0;
}
