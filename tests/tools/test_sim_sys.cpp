// Path checks and lookup, descriptors and the system calls over rootfs and
// the in-memory test type.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/tools/lib/sim_fixture.h"

namespace {

using SimSys = SimTest;
using V = std::vector<std::string>;

// A path of exactly len bytes made of components of at most 100 bytes.
std::string long_path(size_t len)
{
    // A slash goes at offsets 0, 101, 202 and so on. For 1023 bytes the last one is at 1010,
    // followed by twelve letters, so the path does not end in a slash and its copy should be
    // unchanged.
    std::string p;
    while (p.size() < len)
        p += p.size() % 101 == 0 ? '/' : 'a';
    return p;
}

TEST_F(SimSys, PathCopyLimits)
{
    // A null copy in a successful row means that the result equals the input. The row "/a/b/" is
    // the exception: a trailing slash gains a ".", so the last component names the directory
    // itself.
    struct Case {
        std::string path;
        int want;
        const char *copy;
    } cases[] = {
        {"", ZE_ENOENT, nullptr},
        {long_path(1023), 0, nullptr},
        {long_path(1024), ZE_ENAMETOOLONG, nullptr},
        {"/x/" + std::string(255, 'b'), 0, nullptr},
        {"/x/" + std::string(256, 'b') + "/y", ZE_ENAMETOOLONG, nullptr},
        {"/a/b/", 0, "/a/b/."},
        {"a", 0, "a"},
    };
    for (const Case &c : cases) {
        char *copy = nullptr;
        EXPECT_EQ(sim_path_copy(c.path.c_str(), &copy), c.want) << c.path.size();
        if (c.want == 0) {
            ASSERT_NE(copy, nullptr);
            EXPECT_STREQ(copy, c.copy ? c.copy : c.path.c_str());
        } else {
            // A refused path leaves a null pointer, so the free below can run for each row without
            // a test.
            EXPECT_EQ(copy, nullptr);
        }
        std::free(copy);
    }
    // Starts from a non-null value to show that the call stores null itself. A missing path is
    // accepted here with result 0, unlike an empty one, which gives ZE_ENOENT.
    char *copy = reinterpret_cast<char *>(1);
    EXPECT_EQ(sim_path_copy(nullptr, &copy), 0);
    EXPECT_EQ(copy, nullptr);

    // Through the calls: a 255-byte component is a valid name, 256 is not.
    EXPECT_EQ(sys_mkdir(P, -1, ("/" + std::string(255, 'c')).c_str(), 0755), 0);
    EXPECT_EQ(sys_mkdir(P, -1, ("/" + std::string(256, 'c')).c_str(), 0755), ZE_ENAMETOOLONG);
    sim_stat st{};
    EXPECT_EQ(sys_stat(P, -1, long_path(1024).c_str(), &st, 1), ZE_ENAMETOOLONG);
    // This is 1023 bytes, just within the limit. Repeated slashes contain no name to look up, so
    // the walk ends where it began, at the root.
    EXPECT_EQ(sys_stat(P, -1, ("/" + std::string(1022, '/')).c_str(), &st, 1), 0);
    EXPECT_EQ(st.st_ino, 1u);
}

TEST_F(SimSys, SixteenLinkExpansionsResolveTheSeventeenthFails)
{
    ASSERT_EQ(sys_mkdir(P, -1, "/target", 0755), 0);
    ASSERT_EQ(sys_symlink(P, "/target", -1, "/l16"), 0);
    // Each link holds a relative name, resolved in the link's own directory: "/l0" leads to "l1",
    // and so on to "/l16", which holds "/target". Starting at "/l1" therefore expands 16 links,
    // and starting at "/l0" expands 17.
    for (int i = 15; i >= 0; i--)
        ASSERT_EQ(sys_symlink(P, ("l" + std::to_string(i + 1)).c_str(), -1, ("/l" + std::to_string(i)).c_str()), 0);
    sim_stat want{}, st{};
    ASSERT_EQ(sys_stat(P, -1, "/target", &want, 1), 0);
    ASSERT_EQ(sys_stat(P, -1, "/l1", &st, 1), 0);  // 16 expansions
    EXPECT_EQ(st.st_ino, want.st_ino);
    EXPECT_EQ(sys_stat(P, -1, "/l0", &st, 1), ZE_ELOOP);  // 17
    // Not following the last component stops at the link itself.
    ASSERT_EQ(sys_stat(P, -1, "/l0", &st, 0), 0);
    EXPECT_EQ(st.st_mode, SIM_S_IFLNK);
    // A link in the middle is always followed.
    ASSERT_EQ(sys_mkdir(P, -1, "/target/in", 0755), 0);
    ASSERT_EQ(sys_stat(P, -1, "/l1/in", &st, 0), 0);
    // The last argument spares only the final component. "l0" stands before "in", so it is
    // expanded and hits the limit even though following is off.
    EXPECT_EQ(sys_stat(P, -1, "/l0/in", &st, 0), ZE_ELOOP);
    // A loop.
    ASSERT_EQ(sys_symlink(P, "/loop", -1, "/loop"), 0);
    EXPECT_EQ(sys_stat(P, -1, "/loop", &st, 1), ZE_ELOOP);
}

TEST_F(SimSys, RelativeLookupsStartAtTheRootThenTheCurrentDirectory)
{
    mount_memfs("/m");
    int fd = sys_open(P, -1, "/m/f", SIM_O_CREAT | SIM_O_RDWR, 0644, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sys_close(P, fd), 0);
    sim_stat st{};
    EXPECT_EQ(sys_stat(P, -1, "m/f", &st, 1), 0) << "no current directory yet: the root";
    EXPECT_EQ(sys_chdir(P, -1, "/m/f"), ZE_ENOTDIR);
    ASSERT_EQ(sys_chdir(P, -1, "/m"), 0);
    EXPECT_EQ(sys_stat(P, -1, "f", &st, 1), 0);
    ASSERT_EQ(sys_stat(P, -1, "..", &st, 1), 0) << ".. from a mounted root goes below the mount";
    // Inode 1 on device 1 is the root of rootfs. Staying within the mount would have given the
    // inode of the mounted root instead.
    EXPECT_EQ(st.st_ino, 1u);
    EXPECT_EQ(st.st_dev, 1u);
    ASSERT_EQ(sys_chdir(P, -1, "/"), 0);
    // The kernel context has no descriptors.
    EXPECT_EQ(sys_open(0, -1, "/m/f", SIM_O_RDONLY, 0, 0), -ZE_EBADF);
    EXPECT_EQ(sys_stat(0, 3, "f", &st, 1), ZE_EBADF);
    EXPECT_EQ(sys_stat(P, 77, "f", &st, 1), ZE_EBADF);
}

TEST_F(SimSys, ReadWriteSeekAndAccessModes)
{
    mount_memfs("/m");
    int w = sys_open(P, -1, "/m/f", SIM_O_CREAT | SIM_O_WRONLY, 0644, 0);
    ASSERT_GE(w, 0);
    char buf[16] = {};
    EXPECT_EQ(sys_read(P, w, buf, 4), -ZE_EBADF);
    // Each write moves the descriptor's offset, so the second lands at 5 and the file ends up 11
    // bytes long. The seek results below are worked out from that length.
    EXPECT_EQ(sys_write(P, w, "hello", 5), 5);
    EXPECT_EQ(sys_write(P, w, " world", 6), 6);
    int r = sys_open(P, -1, "/m/f", SIM_O_RDONLY, 0, 0);
    ASSERT_GE(r, 0);
    EXPECT_EQ(sys_write(P, r, "x", 1), -ZE_EBADF);
    EXPECT_EQ(sys_read(P, r, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The second descriptor has its own offset: it began at 0 although the writer stands at 11,
    // and the read of 5 bytes moved it to 5.
    EXPECT_EQ(sys_lseek(P, r, 0, 1), 5);
    // Whence 2 counts from the end, 11 - 2 = 9. Only "ld" lies beyond that, so the request for 16
    // bytes returns 2.
    EXPECT_EQ(sys_lseek(P, r, -2, 2), 9);
    EXPECT_EQ(sys_read(P, r, buf, 16), 2);
    EXPECT_EQ(std::string(buf, 2), "ld");
    EXPECT_EQ(sys_lseek(P, r, 0, 3), -ZE_EINVAL);
    // A negative result is refused but does not keep the old offset, which was 11 after the last
    // read. Callers cannot count on their position after such a failure.
    EXPECT_EQ(sys_lseek(P, r, -1, 0), -ZE_EINVAL);
    EXPECT_EQ(sys_lseek(P, r, 0, 1), 0) << "a seek before the start leaves the offset at 0";
    // An overflowing sum is as invalid as a negative one.
    EXPECT_EQ(sys_lseek(P, r, INT64_MAX, 0), INT64_MAX);
    EXPECT_EQ(sys_lseek(P, r, 1, 1), -ZE_EINVAL);
    EXPECT_EQ(sys_lseek(P, r, 0, 1), 0);
    EXPECT_EQ(sys_lseek(P, r, INT64_MAX, 2), -ZE_EINVAL);
    // With append, whence 1 measures from the end.
    int a = sys_open(P, -1, "/m/f", SIM_O_RDWR | SIM_O_APPEND, 0, 0);
    ASSERT_GE(a, 0);
    // 11 - 1 = 10. Measured from this new descriptor's offset of 0, the same call would have been
    // negative and refused.
    EXPECT_EQ(sys_lseek(P, a, -1, 1), 10);
    // Descriptors of the wrong kind or closed.
    EXPECT_EQ(sys_closedir(P, a), ZE_EBADF);
    EXPECT_EQ(sys_close(P, a), 0);
    EXPECT_EQ(sys_close(P, a), ZE_EBADF);
    EXPECT_EQ(sys_read(P, a, buf, 1), -ZE_EBADF);
    EXPECT_EQ(sys_close(P, r), 0);
    EXPECT_EQ(sys_close(P, w), 0);
    // Three opens, three closes: the refused calls on "a" must not reach the file-system type, or
    // these counts would be higher.
    EXPECT_EQ(g_memfs.closes, 3);
    EXPECT_EQ(g_memfs.releases, 3);
    // Setting the size through the type.
    sim_stat st{};
    st.st_size = 3;
    ASSERT_EQ(sys_setattr(P, -1, "/m/f", &st, SIM_ATTR_SIZE, 1), 0);
    ASSERT_EQ(sys_stat(P, -1, "/m/f", &st, 1), 0);
    EXPECT_EQ(st.st_size, 3u);
}

TEST_F(SimSys, LowestFreeDescriptorIsTaken)
{
    mount_memfs("/m");
    int fds[40];
    for (int i = 0; i < 40; i++) {
        // Only the first round creates the file; the others open it again, each with a descriptor
        // of its own.
        fds[i] = sys_open(P, -1, i ? "/m/f" : "/m/f", i ? SIM_O_RDONLY : SIM_O_CREAT | SIM_O_RDWR, 0644, 0);
        ASSERT_EQ(fds[i], i);
    }
    // Freed as 33, then 5, and handed out as 5, then 33, so the choice goes by number and not by
    // which was freed first. The second is taken by opendir, as files and directories share one
    // table.
    ASSERT_EQ(sys_close(P, fds[33]), 0);
    ASSERT_EQ(sys_close(P, fds[5]), 0);
    EXPECT_EQ(sys_open(P, -1, "/m/f", SIM_O_RDONLY, 0, 0), 5);
    EXPECT_EQ(sys_opendir(P, -1, "/m", 0), 33);
}

TEST_F(SimSys, FullTableFailsTheCreateAndRemovesTheFile)
{
    mount_memfs("/m");
    int fd = sys_open(P, -1, "/m/f", SIM_O_CREAT | SIM_O_RDWR, 0644, 0);
    ASSERT_EQ(fd, 0);
    // Slot 0 is in use already, so this fills the remaining ones up to SIM_NFDS - 1.
    for (uint32_t i = 1; i < SIM_NFDS; i++)
        ASSERT_EQ(sys_open(P, -1, "/m/f", SIM_O_RDONLY, 0, 0), static_cast<int>(i));
    EXPECT_EQ(sys_open(P, -1, "/m/new", SIM_O_CREAT | SIM_O_RDWR, 0644, 0), -ZE_EMFILE);
    EXPECT_EQ(sim_errno, ZE_EMFILE);
    sim_stat st{};
    // Without a free descriptor the new file could not be handed to the caller, so the create has
    // to be undone. A file left behind would make a failed open change the directory.
    EXPECT_EQ(sys_stat(P, -1, "/m/new", &st, 1), ZE_ENOENT);
    EXPECT_EQ(sys_opendir(P, -1, "/m", 0), -ZE_EMFILE);
    EXPECT_EQ(sys_close(P, 17), 0);
    // A single freed slot is enough for the same create to succeed, and it gets exactly that
    // number.
    EXPECT_EQ(sys_open(P, -1, "/m/new", SIM_O_CREAT | SIM_O_RDWR, 0644, 0), 17);
    for (uint32_t i = 0; i < SIM_NFDS; i++)
        ASSERT_EQ(sys_close(P, static_cast<int>(i)), 0);
    EXPECT_EQ(list("/m"), (V{".", "..", "f", "new"}));
}

TEST_F(SimSys, ListingsShowMountedRootsAndTheParentBelow)
{
    void *fs = mount_memfs("/m");
    ASSERT_NE(fs, nullptr);
    sim_stat mp{};
    ASSERT_EQ(sys_stat(P, -1, "/m/..", &mp, 1), 0);
    std::vector<uint64_t> inos;
    EXPECT_EQ(list("/", &inos), (V{".", "..", "m"}));
    // The inode numbers run parallel to the names, so index 2 belongs to "m". The entry must agree
    // with what stat reports for "/m", not with the covered directory.
    EXPECT_EQ(inos[2], MEMFS_ROOT_INO) << "the mount point's entry names the mounted root";
    inos.clear();
    EXPECT_EQ(list("/m", &inos), (V{".", ".."}));
    EXPECT_EQ(inos[0], MEMFS_ROOT_INO);
    EXPECT_EQ(inos[1], 1u) << "the mounted root's parent is the directory below the mount";
}

TEST_F(SimSys, RenameAndLinkAcrossMountsGiveCrossDevice)
{
    mount_memfs("/m");
    mount_memfs("/n");
    ASSERT_EQ(sys_mkdir(P, -1, "/m/d", 0755), 0);
    int fd = sys_open(P, -1, "/m/f", SIM_O_CREAT | SIM_O_RDWR, 0644, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sys_close(P, fd), 0);
    // Both sides are the same file-system type, so the check has to compare mounts and not types.
    // The next rename goes to rootfs and gives the same error.
    EXPECT_EQ(sys_rename(P, -1, "/m/f", -1, "/n/f"), -ZE_EXDEV);
    EXPECT_EQ(sim_errno, ZE_EXDEV);
    EXPECT_EQ(sys_rename(P, -1, "/m/f", -1, "/x"), -ZE_EXDEV);
    EXPECT_EQ(sys_link(P, -1, "/m/f", -1, "/n/g"), -ZE_EXDEV);
    // Within one mount both work.
    EXPECT_EQ(sys_link(P, -1, "/m/f", -1, "/m/d/g"), 0);
    EXPECT_EQ(sys_rename(P, -1, "/m/f", -1, "/m/d/h"), 0);
    sim_stat st{};
    ASSERT_EQ(sys_stat(P, -1, "/m/d/h", &st, 1), 0);
    // The node has two names, "g" and "h". The rename swapped one name for another and left the
    // count alone.
    EXPECT_EQ(st.st_nlink, 2);
    EXPECT_EQ(sys_unlink(P, -1, "/m/d/g"), 0);
    EXPECT_EQ(sys_unlink(P, -1, "/m/d/h"), 0);
    // Works only after both links inside are unlinked, since a directory must be empty to be
    // removed.
    EXPECT_EQ(sys_rmdir(P, -1, "/m/d"), 0);
    EXPECT_EQ(list("/m"), (V{".", ".."}));
}

TEST_F(SimSys, EmptySlotsAnswerInvalid)
{
    mount_memfs("/m");
    int fd = sys_open(P, -1, "/m/f", SIM_O_CREAT | SIM_O_RDWR, 0644, 0);
    ASSERT_GE(fd, 0);
    uintptr_t word = 0;
    // The in-memory type leaves these operations empty, and the layer answers for it. As
    // elsewhere, the sign depends on the call: fdop and nodeop return the code positive, the
    // others negated.
    EXPECT_EQ(sys_fdop(P, fd, 1), ZE_EINVAL);
    EXPECT_EQ(sys_fdctl(P, fd, 1, &word), -ZE_EINVAL);
    EXPECT_EQ(sys_fdquery(P, fd, 1, 2, 3, &word), -ZE_EINVAL);
    EXPECT_EQ(sys_fdupdate(P, fd, 1, 2, 3, &word), -ZE_EINVAL);
    EXPECT_EQ(sys_fdremove(P, fd, 1), -ZE_EINVAL);
    EXPECT_EQ(sys_clone(P, -1, "/m/f", "/m/g"), -ZE_EINVAL);
    EXPECT_EQ(sys_symlink(P, "x", -1, "/m/l"), -ZE_EINVAL);
    EXPECT_EQ(sys_nodeop(P, -1, "/m/f"), ZE_EINVAL);
    // The same call succeeds on rootfs, so the error above comes from the type and not from the
    // call itself.
    EXPECT_EQ(sys_nodeop(P, -1, "/"), 0);
    EXPECT_EQ(sys_mountquery(P, -1, "/", nullptr), -ZE_EINVAL);
    EXPECT_EQ(sim_errno, ZE_EINVAL);
    EXPECT_EQ(sys_close(P, fd), 0);
    int r = sys_open(P, -1, "/m/f", SIM_O_RDONLY, 0, 0);
    // The type has no update operation either, yet the answer is ZE_EBADF: the access mode is
    // checked before the empty slot is noticed.
    EXPECT_EQ(sys_fdupdate(P, r, 1, 2, 3, &word), -ZE_EBADF) << "update needs write access";
    EXPECT_EQ(sys_fdop(P, 999, 1), ZE_EBADF);
}

}  // namespace
