// The vnode pool and hash, file-system types, mounts, unmounts and sync.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/tools/lib/sim_fixture.h"

namespace {

using SimVfs = SimTest;

TEST_F(SimVfs, CachedVnodesStayUpToTheLimitThenTheOldestIsRecycled)
{
    void *fs = mount_memfs("/m");
    uint64_t mid = memfs_mount_id(fs);
    // Lets the type load inode numbers that no create ever made, so the test can pick its own.
    g_memfs.load_any = true;
    uint32_t cached0 = sim_list_count(SIM_VL_CACHED);
    const uint64_t first = 1000;
    // Mounting may have left vnodes in the cache already, so the room is measured instead of
    // assuming that the cache is empty.
    uint32_t room = SIM_MAXCACHED - cached0;
    for (uint64_t i = 0; i < room; i++) {
        void *node;
        ASSERT_EQ(vnode_get(mid, first + i, &node), 0);
        // Dropping the only reference moves the vnode to the cached list, where it stays findable
        // by its number.
        ASSERT_EQ(vnode_rele_by_id(mid, first + i), 0);
    }
    EXPECT_EQ(sim_list_count(SIM_VL_CACHED), SIM_MAXCACHED);
    // The cache is exactly full here. Recycling starts when the limit is passed, not when it is
    // reached, so nothing has been written back yet.
    EXPECT_EQ(g_memfs.write_backs, 0);
    EXPECT_NE(sim_vnode_find(mid, first), nullptr);

    // A cached vnode comes back without a load.
    int loads = g_memfs.loads;
    void *node;
    // Taking the vnode out of the cache and releasing it again leaves the list at the same length,
    // but puts this vnode at its recent end.
    ASSERT_EQ(vnode_get(mid, first + 5, &node), 0);
    EXPECT_EQ(g_memfs.loads, loads);
    ASSERT_EQ(vnode_rele_by_id(mid, first + 5), 0);

    ASSERT_EQ(vnode_get(mid, first + room, &node), 0);
    ASSERT_EQ(vnode_rele_by_id(mid, first + room), 0);
    EXPECT_EQ(sim_list_count(SIM_VL_CACHED), SIM_MAXCACHED);
    // One vnode too many costs exactly one: the oldest is written back and dropped, and the list
    // stays at the limit.
    EXPECT_EQ(g_memfs.write_backs, 1);
    EXPECT_EQ(sim_vnode_find(mid, first), nullptr) << "the least recently released goes first";
    EXPECT_NE(sim_vnode_find(mid, first + 1), nullptr);
    EXPECT_NE(sim_vnode_find(mid, first + 5), nullptr);
}

TEST_F(SimVfs, GetDuringAnotherThreadsLoadSharesTheVnode)
{
    void *fs = mount_memfs("/m");
    uint64_t mid = memfs_mount_id(fs);
    g_memfs.load_any = true;
    // The type's load of inode 50 stops at a gate until release_gate is set, which holds the first
    // thread in the middle of its load.
    g_memfs.gate_ino = 50;
    void *a = nullptr, *b = nullptr;
    int ea = -1, eb = -1;
    std::thread ta([&] { ea = vnode_get(mid, 50, &a); });
    {
        std::unique_lock<std::mutex> l(g_memfs.gate_mutex);
        // Waits until the first thread is inside the load. Starting the second one earlier could
        // let it become the loader.
        g_memfs.gate_cv.wait(l, [] { return g_memfs.gate_entered; });
    }
    std::thread tb([&] { eb = vnode_get(mid, 50, &b); });
    // Nothing signals that the second thread is waiting, so this only gives it time to get there.
    // If it is late, it finds the finished vnode and the checks still hold, but the overlap goes
    // untested.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> l(g_memfs.gate_mutex);
        // Set while holding the mutex, so the loading thread cannot check the flag, miss the
        // change and then sleep through the notification.
        g_memfs.release_gate = true;
    }
    g_memfs.gate_cv.notify_all();
    ta.join();
    tb.join();
    ASSERT_EQ(ea, 0);
    ASSERT_EQ(eb, 0);
    EXPECT_EQ(a, b);
    sim_vnode *vp = sim_vnode_find(mid, 50);
    ASSERT_NE(vp, nullptr);
    // One reference for each thread from a single load. Two loads would mean two vnodes for one
    // inode, and their contents could drift apart.
    EXPECT_EQ(vp->usecount, 2);
    EXPECT_EQ(g_memfs.loads, 1);
    // Each successful get owes one release, hence two calls on the same pointer.
    vnode_rele(vp, 0);
    vnode_rele(vp, 0);
}

TEST_F(SimVfs, PoolExhaustionFailsTheOperation)
{
    void *fs = mount_memfs("/m");
    uint64_t mid = memfs_mount_id(fs);
    g_memfs.load_any = true;
    // Cached vnodes count as available because they can be recycled when the free list runs out.
    // Only referenced ones are truly taken.
    uint32_t free_now = sim_list_count(SIM_VL_FREE) + sim_list_count(SIM_VL_CACHED);
    void *node;
    // The references are kept, so each round uses up one vnode for good and the cache cannot
    // supply a replacement.
    for (uint32_t i = 0; i < free_now; i++)
        ASSERT_EQ(vnode_get(mid, 10000 + i, &node), 0);
    EXPECT_EQ(vnode_get(mid, 5, &node), ZE_ENFILE);
    EXPECT_EQ(lines_with("OUT OF VNODE!!!"), 1);
    // Making a vnode for a new node draws on the same pool as loading one, so it fails with the
    // same error.
    EXPECT_EQ(new_vnode(mid, 6, &node), ZE_ENFILE);
    for (uint32_t i = 0; i < free_now; i++)
        ASSERT_EQ(vnode_rele_by_id(mid, 10000 + i), 0);
}

TEST_F(SimVfs, FailedWriteBackIsReportedAndRecyclingGoesOn)
{
    void *fs = mount_memfs("/m");
    uint64_t mid = memfs_mount_id(fs);
    g_memfs.load_any = true;
    g_memfs.write_back_error = ZE_EIO;
    void *node;
    uint32_t room = SIM_MAXCACHED - sim_list_count(SIM_VL_CACHED);
    // The bound is inclusive: one release more than the cache has room for, which forces exactly
    // one recycle and so one failing write-back.
    for (uint64_t i = 0; i <= room; i++) {
        ASSERT_EQ(vnode_get(mid, 100 + i, &node), 0);
        ASSERT_EQ(vnode_rele_by_id(mid, 100 + i), 0);
    }
    EXPECT_EQ(lines_with("ERROR WRITING VNODE!!!"), 1);
    // The vnode is dropped although its write failed, and the get and release that caused it still
    // returned 0. The log line is the only sign of the error here.
    EXPECT_EQ(sim_vnode_find(mid, 100), nullptr);
}

TEST_F(SimVfs, DoomMarksOnlyReferencedVnodes)
{
    void *fs = mount_memfs("/m");
    uint64_t mid = memfs_mount_id(fs);
    g_memfs.load_any = true;
    void *node;
    // The type could load inode 7 at this point, so the error shows that doom looks only at vnodes
    // already in memory and never loads one.
    EXPECT_EQ(vnode_doom(mid, 7), ZE_ENOENT);
    EXPECT_EQ(vnode_is_doomed(mid, 7), ZE_ENOENT);
    ASSERT_EQ(vnode_get(mid, 7, &node), 0);
    EXPECT_EQ(vnode_is_doomed(mid, 7), 0);
    EXPECT_EQ(vnode_doom(mid, 7), 0);
    EXPECT_EQ(vnode_is_doomed(mid, 7), 1);
    // The mark can be taken back while the vnode is still referenced. It is set again below to see
    // what the last release does with it.
    EXPECT_EQ(vnode_undoom(mid, 7), 0);
    EXPECT_EQ(vnode_is_doomed(mid, 7), 0);
    EXPECT_EQ(vnode_doom(mid, 7), 0);
    int reclaims = g_memfs.reclaims;
    ASSERT_EQ(vnode_rele_by_id(mid, 7), 0);
    EXPECT_EQ(g_memfs.reclaims, reclaims + 1) << "a doomed vnode is reclaimed, not cached";
    EXPECT_EQ(sim_vnode_find(mid, 7), nullptr);
    EXPECT_EQ(vnode_undoom(mid, 7), ZE_ENOENT);
    // Once reclaimed, the number is unknown to the calls by id, so an extra release is reported as
    // an error and cannot disturb another vnode's count.
    EXPECT_EQ(vnode_rele_by_id(mid, 7), ZE_ENOENT);
    EXPECT_EQ(vnode_get(99999, 7, &node), ZE_ENOENT) << "no such mount";
}

TEST_F(SimVfs, MountFailures)
{
    // The duplicate check needs a source that really exists, since a missing path is refused for
    // that reason alone. The file's content does not matter, so its descriptor is closed at once.
    char src[] = "/tmp/sim_vfs_srcXXXXXX";
    int tfd = mkstemp(src);
    ASSERT_GE(tfd, 0);
    close(tfd);
    ASSERT_EQ(sys_mkdir(P, -1, "/a", 0755), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/b", 0755), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/c", 0755), 0);
    // This mount has to stay in place, as the next attempt is refused because of it.
    ASSERT_NE(sys_mount(P, "memfs", -1, "/a", src, 0, 0, 0), nullptr);

    // The same source twice.
    EXPECT_EQ(sys_mount(P, "memfs", -1, "/b", src, 0, 0, 0), nullptr);
    EXPECT_EQ(sim_errno, ZE_ENODEV);
    EXPECT_EQ(lines_with("trying to mount"), 1);
    EXPECT_EQ(lines_with("already mounted as memfs"), 1);
    // A source that does not exist: the platform's error in our numbering.
    EXPECT_EQ(sys_mount(P, "memfs", -1, "/b", "/nonexistent/sim/source", 0, 0, 0), nullptr);
    EXPECT_EQ(sim_errno, ZE_ENOENT);
    // An unknown type.
    EXPECT_EQ(sys_mount(P, "nosuchfs", -1, "/b", nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(sim_errno, ZE_ENODEV);
    // A missing mount point.
    EXPECT_EQ(sys_mount(P, "memfs", -1, "/zz", nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(sim_errno, ZE_ENOENT);
    // A file as mount point.
    int fd = sys_open(P, -1, "/a/f", SIM_O_CREAT | SIM_O_RDWR, 0644, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sys_close(P, fd), 0);
    EXPECT_EQ(sys_mount(P, "memfs", -1, "/a/f", nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(sim_errno, ZE_ENOTDIR);
    // The root: refused after the type's unmount ran.
    EXPECT_EQ(sys_mount(P, "memfs", -1, "/", nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(sim_errno, ZE_EBUSY);
    // By the time the target is refused, the type has already mounted and must be undone. The
    // count is 1, so none of the refusals above ran the type's unmount.
    EXPECT_EQ(g_memfs.unmounts, 1);
    // A covered directory, reached through a descriptor opened before its mount.
    int dfd = sys_opendir(P, -1, "/c", 0);
    ASSERT_GE(dfd, 0);
    ASSERT_NE(sys_mount(P, "memfs", -1, "/c", nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(sys_mount(P, "memfs", dfd, nullptr, nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(sim_errno, ZE_EBUSY);
    EXPECT_EQ(g_memfs.unmounts, 2);
    EXPECT_EQ(sys_closedir(P, dfd), 0);
    // The failures left the mounts working.
    sim_stat st{};
    // Checks that undoing a failed mount did not tear down a neighbour: the file in the first
    // mount and the mounted root on "/c" must both be reachable.
    EXPECT_EQ(sys_stat(P, -1, "/a/f", &st, 1), 0);
    EXPECT_EQ(sys_stat(P, -1, "/c", &st, 1), 0);
    EXPECT_EQ(st.st_ino, MEMFS_ROOT_INO);
    std::remove(src);
}

TEST_F(SimVfs, UnmountRefusesBusyMountsAndNonRoots)
{
    mount_memfs("/m");
    ASSERT_EQ(sys_mkdir(P, -1, "/m/sub", 0755), 0);
    int fd = sys_open(P, -1, "/m/f", SIM_O_CREAT | SIM_O_RDWR, 0644, 0);
    ASSERT_GE(fd, 0);
    // The open file keeps a vnode of this mount referenced. Unmounting would leave the descriptor
    // pointing at a file system that is gone.
    EXPECT_EQ(sys_unmount(P, -1, "/m"), ZE_EBUSY);
    // "/m/sub" lies inside the mount but is not its root. It must be refused and not taken to mean
    // the mount that contains it.
    EXPECT_EQ(sys_unmount(P, -1, "/m/sub"), ZE_EINVAL);
    EXPECT_EQ(sys_unmount(P, -1, "/"), ZE_EBUSY);
    EXPECT_EQ(sys_unmount(P, -1, "/nothing"), ZE_ENOENT);
    // Still usable.
    EXPECT_EQ(sys_write(P, fd, "abc", 3), 3);
    // The write moved the offset to 3, so without this seek the read would start at the end and
    // return nothing.
    EXPECT_EQ(sys_lseek(P, fd, 0, 0), 0);
    char buf[4] = {};
    EXPECT_EQ(sys_read(P, fd, buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(sys_close(P, fd), 0);
    EXPECT_EQ(sys_unmount(P, -1, "/m"), 0);
    // Only the successful call reached the type; the earlier refusals stopped before it.
    EXPECT_EQ(g_memfs.unmounts, 1);
    // The directory below is rootfs's again.
    sim_stat st{};
    ASSERT_EQ(sys_stat(P, -1, "/m", &st, 1), 0);
    EXPECT_EQ(st.st_dev, 1u) << "rootfs is mount 1";
    EXPECT_EQ(sys_stat(P, -1, "/m/f", &st, 1), ZE_ENOENT);
    EXPECT_EQ(sys_rmdir(P, -1, "/m"), 0) << "the mount point's reference is gone";
}

TEST_F(SimVfs, SyncReachesEveryMount)
{
    mount_memfs("/m");
    mount_memfs("/n");
    EXPECT_EQ(sys_sync(), 0);
    // One for each in-memory mount. Rootfs is mounted too, but it does not use this counter.
    EXPECT_EQ(g_memfs.syncs, 2);
}

TEST_F(SimVfs, TypesPermanentAndReleased)
{
    sim_fstype *memfs = fstype_find("memfs");
    ASSERT_NE(memfs, nullptr);
    // Read before the releases, because the type is gone after the second one and the pointer must
    // not be used then.
    uint32_t number = memfs->number;
    // This returns the reference that the find took. The type would still be registered if only
    // this release were made.
    fstype_release(memfs);
    fstype_release(memfs);  // the registration's reference
    EXPECT_EQ(fstype_find("memfs"), nullptr) << "a non-permanent type goes at its last release";
    sim_fstype *again = memfs_register();
    ASSERT_NE(again, nullptr);
    // The number moves on and is not given out twice, so a re-registered type can be told from the
    // earlier one of the same name.
    EXPECT_EQ(again->number, number + 1);

    sim_fstype *perm = fstype_register(&memfs_ops, "keepfs", 1);
    ASSERT_NE(perm, nullptr);
    // Gives back the registration's reference. For the type above this meant removal; here the
    // permanent flag keeps it.
    fstype_release(perm);
    sim_fstype *found = fstype_find("keepfs");
    EXPECT_EQ(found, perm) << "a permanent type stays at reference count 0";
    fstype_release(found);

    // Long names are cut to 31 bytes.
    sim_fstype *longname = fstype_register(&memfs_ops, "abcdefghijklmnopqrstuvwxyz0123456789", 0);
    ASSERT_NE(longname, nullptr);
    // The 26 letters and "01234" make 31 bytes. Later lookups must use the cut name, as the next
    // check does.
    EXPECT_EQ(std::string(longname->name), "abcdefghijklmnopqrstuvwxyz01234");
    EXPECT_EQ(fstype_find("abcdefghijklmnopqrstuvwxyz01234"), longname);
}

TEST_F(SimVfs, CrowdedHashSaysSoOnEveryInsert)
{
    sim_hash *h = sim_hash_create();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->nbuckets, 512u);
    EXPECT_EQ(h->mask, 511u);
    // The entries can share one value, since the table tells them apart by their keys.
    static int values[1];
    // Fills the table up to the threshold without a message; the next insert is the first to warn.
    for (uint64_t i = 0; i < SIM_HASH_CROWDED; i++)
        ASSERT_EQ(sim_hash_insert(h, i, 7, values), 0);
    EXPECT_EQ(lines_with("there are a lot of vnodes!"), 0);
    ASSERT_EQ(sim_hash_insert(h, 5000, 7, values), 0);
    EXPECT_EQ(lines_with("there are a lot of vnodes! (hashtable size 2000)"), 1);
    // The key is already present, so nothing is added, yet the warning count rises to 2: the size
    // is checked before the duplicate is found.
    EXPECT_EQ(sim_hash_insert(h, 5000, 7, values), ZE_EEXIST);
    EXPECT_EQ(lines_with("there are a lot of vnodes!"), 2);
    // Both keys count; the bucket is the low bits of the first.
    void *v;
    EXPECT_EQ(sim_hash_lookup(h, 5000, 8, &v), ZE_ENOENT);
    // 5000 & 511 and 5512 & 511 are both 392, so the two entries share a bucket. Removing the
    // first must leave the second reachable in the chain.
    EXPECT_EQ(sim_hash_insert(h, 5000 + 512, 7, values), 0);
    EXPECT_EQ(sim_hash_remove(h, 5000, 7), 0);
    EXPECT_EQ(sim_hash_lookup(h, 5000 + 512, 7, &v), 0);
    EXPECT_EQ(sim_hash_remove(h, 5000, 7), ZE_ENOENT);
    sim_hash_destroy(h);
}

using SimVfsDeathTest = SimTest;

TEST_F(SimVfsDeathTest, ProgramErrorsStopWithTheirText)
{
    // This style starts the test program afresh for each death statement, which avoids forking a
    // process whose other threads could be holding locks.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // EXPECT_DEATH matches against the child's stderr, so the messages must not be diverted to a
    // sink.
    core_set_log_sink(nullptr, nullptr);
    sim_vnode *root = sim_root_vnode();
    // Each statement runs in a child process, so damage such as a root count of -1 is lost with
    // it, and the next case starts from an intact root. Here the vnode has a count of 0, and
    // releasing it would go below that.
    EXPECT_DEATH(
        {
            sim_vnode v{};
            v.mount = root->mount;
            vnode_rele(&v, 0);
        },
        "sim/sim_vfs:2386: BAD vnode rcnt");
    EXPECT_DEATH(
        {
            sim_fstype *t = fstype_register(&memfs_ops, "x", 0);
            t->refcount = 0;
            fstype_release(t);
        },
        "sim/sim_vfs:3127: BAD fs rcnt");
    // The table accepts a null value on insert and objects only when the entry is removed. The
    // pattern is a regular expression, hence the escaped question mark.
    EXPECT_DEATH(
        {
            sim_hash *h = sim_hash_create();
            sim_hash_insert(h, 1, 1, nullptr);
            sim_hash_remove(h, 1, 1);
        },
        "sim entry without valid vnode ptr\\?");
    EXPECT_DEATH(sim_hash_insert(nullptr, 1, 1, nullptr), "bad argument!");
    EXPECT_DEATH(
        {
            void *fs = sys_mount(P, "memfs", -1, "/", nullptr, 0, 0, 0);
            (void)fs;
            root->usecount = -1;
            vnode_doom(1, 1);
        },
        "sim/sim_vfs:2310: BAD vnode rcnt");
    EXPECT_DEATH(
        {
            root->usecount = -1;
            vnode_undoom(1, 1);
        },
        "sim/sim_vfs:2334: BAD vnode rcnt");
    // Descriptor objects whose counts a fault drove to zero.
    EXPECT_DEATH(
        {
            sim_file f{};
            file_release(&f);
        },
        "sim/sim_vfs:2736: BAD vnode rcnt");
    // The descriptor itself is valid and of the right kind, so the lookup in closedir succeeds and
    // the bad count is what stops it.
    EXPECT_DEATH(
        {
            int fd = sys_opendir(P, -1, "/", 0);
            sim_file *f = fd_lookup(P, fd, SIM_FILE_DIR);
            f->usecount = 0;
            sys_closedir(P, fd);
        },
        "sim/sim_vfs:2865: BAD file rcnt");
    // The table is filled first so that fd_alloc finds no free slot; the negative count on the
    // local object is then detected on that failing path.
    EXPECT_DEATH(
        {
            for (uint32_t i = 0; i < SIM_NFDS; i++)
                sys_opendir(P, -1, "/", 0);
            sim_file f{};
            f.usecount = -1;
            fd_alloc(P, &f, 0);
        },
        "sim/sim_vfs:2825: BAD file rcnt");
    // A null path is a program error at this level, although sim_path_copy accepts one. Callers
    // have to deal with a missing path before they get here.
    EXPECT_DEATH(
        {
            char name[SIM_NAME_MAX];
            sim_vnode *vp;
            get_dir_fd(P, -1, nullptr, name, &vp);
        },
        "p != NULL");
}

}  // namespace
