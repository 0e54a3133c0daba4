// The built-in root file system, driven through the layer's system calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/tools/lib/sim_fixture.h"

namespace {

using SimRootfs = SimTest;
using V = std::vector<std::string>;

// Names compare as bytes, so "B" sorts before "a", and "a" before its extension "ab". The open
// descriptor has to resume by name rather than by index: once "B" and "a" are gone, index 3 would
// be "b" and the listing would lose "ab".
TEST_F(SimRootfs, ListingIsDotsThenByteOrderAndResumesAfterARemoval)
{
    // Made out of order on purpose, so a listing in creation order would fail the comparison.
    for (const char *d : {"/b", "/a", "/c", "/B", "/ab"})
        ASSERT_EQ(sys_mkdir(P, -1, d, 0755), 0);
    ASSERT_EQ(sys_symlink(P, "/a", -1, "/ln"), 0);
    EXPECT_EQ(list("/"), (V{".", "..", "B", "a", "ab", "b", "c", "ln"}));

    int fd = sys_opendir(P, -1, "/", 0);
    ASSERT_GE(fd, 0);
    alignas(8) uint8_t buf[4096];
    // Stopping after three entries leaves the position just past "B", with "a" as the next name.
    // The two removals then hit both sides of that position.
    int count = 3;
    ASSERT_EQ(sys_getdirentries(P, fd, buf, sizeof(buf), &count), 3);
    // Removing the next name and the one just given: the listing goes on after "B".
    ASSERT_EQ(sys_rmdir(P, -1, "/B"), 0);
    ASSERT_EQ(sys_rmdir(P, -1, "/a"), 0);
    EXPECT_EQ(list_fd(fd), (V{"ab", "b", "c", "ln"}));
    EXPECT_EQ(sys_rewinddir(P, fd), 0);
    // A rewind starts again from the dots and shows the directory as it is now, without the two
    // removed names.
    EXPECT_EQ(list_fd(fd, nullptr, 100), (V{".", "..", "ab", "b", "c", "ln"}));
    EXPECT_EQ(sys_closedir(P, fd), 0);
}

TEST_F(SimRootfs, LastRecordMustFitWhole)
{
    // A 7-byte name: its record is 1056 bytes, one more than name length + 1048.
    ASSERT_EQ(sys_mkdir(P, -1, "/abcdefg", 0755), 0);
    // The names "." and ".." differ in length but take records of equal size, which the next check
    // confirms, so twice the one-byte size covers both.
    const size_t dots = 2 * sim_dirent_reclen(1);
    ASSERT_EQ(sim_dirent_reclen(2), sim_dirent_reclen(1));
    ASSERT_EQ(sim_dirent_reclen(7), 7 + 0x418 + 1);
    // The fill pattern and the 64 spare bytes make a stray write visible, whether it lands in the
    // unused part of the given size or beyond it.
    std::vector<uint8_t> buf(dots + sim_dirent_reclen(7) + 64, 0xA5);
    int fd = sys_opendir(P, -1, "/", 0);
    ASSERT_GE(fd, 0);
    int count = 10;
    // One byte too few for the third record. The call must give the two that fit and return 2,
    // neither failing nor writing part of the third.
    ASSERT_EQ(sys_getdirentries(P, fd, buf.data(), dots + sim_dirent_reclen(7) - 1, &count), 2);
    for (size_t i = dots; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0xA5) << "byte " << i << " written past the entries given";
    count = 10;
    // The record that did not fit was not skipped: the same descriptor gives it next, and a buffer
    // of exactly its size is enough.
    ASSERT_EQ(sys_getdirentries(P, fd, buf.data(), sim_dirent_reclen(7), &count), 1);
    EXPECT_STREQ(reinterpret_cast<char *>(buf.data() + offsetof(sim_dirent, d_name)), "abcdefg");
    EXPECT_EQ(sys_closedir(P, fd), 0);
}

// The calls differ in sign: mkdir returns a positive error, while rmdir, unlink, rename, open and
// readlink return it negated. The table negates the latter, so each expected value is the plain
// positive code.
TEST_F(SimRootfs, ErrorsOfMakingRemovingAndRenaming)
{
    ASSERT_EQ(sys_mkdir(P, -1, "/d", 0755), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/d/sub", 0755), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/e", 0755), 0);
    ASSERT_EQ(sys_symlink(P, "d", -1, "/l"), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/gone", 0755), 0);
    // The descriptor keeps the directory usable as a starting point after its name is removed,
    // which the row for a removed directory needs.
    int gone = sys_opendir(P, -1, "/gone", 0);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(sys_rmdir(P, -1, "/gone"), 0);

    // The calls run in row order while the array is being built. Later rows depend on earlier
    // refusals having changed nothing: "/e" must survive the unlink, and "/d" must still hold
    // "sub" when "/e" is renamed over it.
    struct Case {
        const char *what;
        int got;
        int want;
    } cases[] = {
        {"mkdir twice", sys_mkdir(P, -1, "/d", 0755), ZE_EEXIST},
        {"mkdir dot", sys_mkdir(P, -1, "/d/.", 0755), ZE_EEXIST},
        {"mkdir through trailing slash", sys_mkdir(P, -1, "/e/", 0755), ZE_EEXIST},
        {"mkdir in a removed directory", sys_mkdir(P, gone, "x", 0755), ZE_ENOENT},
        {"mkdir below a missing one", sys_mkdir(P, -1, "/none/x", 0755), ZE_ENOENT},
        {"rmdir non-empty", -sys_rmdir(P, -1, "/d"), ZE_ENOTEMPTY},
        {"unlink a directory", -sys_unlink(P, -1, "/e"), ZE_EISDIR},
        {"rmdir a symlink", -sys_rmdir(P, -1, "/l"), ZE_ENOTDIR},
        {"rmdir missing", -sys_rmdir(P, -1, "/nothing"), ZE_ENOENT},
        {"rmdir dot", -sys_rmdir(P, -1, "/d/."), ZE_EINVAL},
        {"rename into own subtree", -sys_rename(P, -1, "/d", -1, "/d/sub/x"), ZE_EINVAL},
        {"rename missing", -sys_rename(P, -1, "/nothing", -1, "/x"), ZE_ENOENT},
        {"rename over non-empty", -sys_rename(P, -1, "/e", -1, "/d"), ZE_ENOTEMPTY},
        {"rename to dotdot", -sys_rename(P, -1, "/e", -1, "/d/.."), ZE_EPERM},
        {"create a file", -sys_open(P, -1, "/f", SIM_O_CREAT | SIM_O_RDWR, 0644, 0), ZE_EINVAL},
        {"readlink of a directory", -sys_readlink(P, -1, "/d", nullptr, 0), ZE_EINVAL},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(sys_closedir(P, gone), 0);
    // errno follows the negative results.
    EXPECT_EQ(sys_rmdir(P, -1, "/d"), -ZE_ENOTEMPTY);
    EXPECT_EQ(sim_errno, ZE_ENOTEMPTY);
}

TEST_F(SimRootfs, RenamesMoveReplaceAndKeepOrder)
{
    ASSERT_EQ(sys_mkdir(P, -1, "/d", 0755), 0);
    ASSERT_EQ(sys_symlink(P, "target-one", -1, "/s"), 0);
    ASSERT_EQ(sys_symlink(P, "target-two", -1, "/d/t"), 0);
    sim_stat before{};
    // The final 0 asks for the link itself. Its target names nothing, so following it would fail.
    ASSERT_EQ(sys_stat(P, -1, "/s", &before, 0), 0);
    // From the root into a subdirectory, over an existing entry, with a longer name.
    ASSERT_EQ(sys_rename(P, -1, "/s", -1, "/d/t"), 0);
    EXPECT_EQ(list("/d"), (V{".", "..", "t"}));
    char buf[64] = {};
    // Both targets are 10 bytes long, so the length alone would not show which link survived; the
    // text does. The buffer is zeroed beforehand because the comparison needs a terminator.
    EXPECT_EQ(sys_readlink(P, -1, "/d/t", buf, sizeof(buf)), 10);
    EXPECT_STREQ(buf, "target-one");
    ASSERT_EQ(sys_rename(P, -1, "/d/t", -1, "/a-much-longer-name"), 0);
    sim_stat after{};
    ASSERT_EQ(sys_stat(P, -1, "/a-much-longer-name", &after, 0), 0);
    // An equal inode number after two renames shows that the node itself moved and was not made
    // anew under the longer name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(list("/"), (V{".", "..", "a-much-longer-name", "d"}));
    // Onto itself: nothing to do.
    EXPECT_EQ(sys_rename(P, -1, "/d", -1, "/d"), 0);
}

TEST_F(SimRootfs, ReadLinkReportsTheFullLength)
{
    ASSERT_EQ(sys_symlink(P, "0123456789", -1, "/l"), 0);
    char buf[8];
    std::memset(buf, '#', sizeof(buf));
    // With room for 4 of 10 bytes, the call stores "0123" and still returns 10. The '#' in the
    // fifth place shows that no terminator is added, so a caller detects a cut target by comparing
    // the result with its buffer size.
    EXPECT_EQ(sys_readlink(P, -1, "/l", buf, 4), 10);
    EXPECT_EQ(std::string(buf, 5), "0123#");
}

TEST_F(SimRootfs, AttributesAndTheSizeBit)
{
    ASSERT_EQ(sys_mkdir(P, -1, "/d", 0700), 0);
    sim_stat st{};
    ASSERT_EQ(sys_stat(P, -1, "/d", &st, 1), 0);
    EXPECT_EQ(st.st_mode, SIM_S_IFDIR | 0700);
    EXPECT_EQ(st.st_nlink, 1);
    EXPECT_EQ(st.st_dev, 1u);
    EXPECT_EQ(st.st_ino, 2u) << "the first node made after the root";
    sim_stat root{};
    ASSERT_EQ(sys_stat(P, -1, "/", &root, 1), 0);
    EXPECT_EQ(root.st_ino, 1u);
    EXPECT_EQ(root.st_mode, SIM_S_IFDIR | 0777);

    sim_stat set{};
    // The value has bits above the permissions. Only 0x123 may reach the node, and the directory
    // type must stay, as the later mode check shows.
    set.st_mode = 0xF123;
    set.st_uid = 7;
    set.st_gid = 8;
    set.st_mtime_sec = 1000;
    set.st_atime_sec = 2000;
    // The mask pairs a bit that a directory refuses with one it accepts. The whole request must be
    // judged before any field is stored, or the owner would already be 7 when the error comes
    // back.
    EXPECT_EQ(sys_setattr(P, -1, "/d", &set, SIM_ATTR_SIZE | SIM_ATTR_UID, 1), ZE_EINVAL);
    ASSERT_EQ(sys_stat(P, -1, "/d", &st, 1), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a refused change changes nothing";
    ASSERT_EQ(sys_setattr(P, -1, "/d", &set, SIM_ATTR_MODE | SIM_ATTR_UID | SIM_ATTR_GID | SIM_ATTR_MTIME | SIM_ATTR_ATIME, 1), 0);
    ASSERT_EQ(sys_stat(P, -1, "/d", &st, 1), 0);
    EXPECT_EQ(st.st_mode, SIM_S_IFDIR | 0x123);
    EXPECT_EQ(st.st_uid, 7u);
    EXPECT_EQ(st.st_gid, 8u);
    EXPECT_EQ(st.st_mtime_sec, 2000) << "with both time bits the access time wins";
}

TEST_F(SimRootfs, RemovedNodeLivesUntilItsLastReference)
{
    ASSERT_EQ(sys_mkdir(P, -1, "/d", 0755), 0);
    int fd = sys_opendir(P, -1, "/d", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sys_rmdir(P, -1, "/d"), 0);
    sim_stat st{};
    EXPECT_EQ(sys_stat(P, -1, "/d", &st, 1), ZE_ENOENT);
    // Mount 1 is rootfs, and inode 2 is the first node made after its root, here "/d". The name is
    // gone, but the descriptor's reference keeps the vnode, marked as doomed, until the close.
    EXPECT_EQ(vnode_is_doomed(1, 2), 1);
    EXPECT_EQ(list_fd(fd), (V{".", ".."}));
    EXPECT_EQ(sys_closedir(P, fd), 0);
    EXPECT_EQ(vnode_is_doomed(1, 2), ZE_ENOENT) << "reclaimed at the last release";
}

}  // namespace
