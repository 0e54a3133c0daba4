// The confined resolver, through openat2 and through the component walk
// of kernels without it: the same verdicts on plain paths, links on the
// way, the final component and missing parents.
#include "parallel/confined_path.h"
#include "tests/parallel/lib/pbz_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using pbzt::quote;
using pbzt::sh;

namespace {

// The parameter selects the resolver: true forces the component walk, false leaves openat2 in use.
// Each TEST_P runs once with either, on a freshly made tree.
class Confined : public testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // This switch takes no descriptor, so it outlives the fixture; TearDown sets it back to
        // false for the tests that follow.
        confinedUseWalkOnly(GetParam());
        dir = pbzt::temp_dir();
        root = dir + "/root";
        sh("mkdir -p " + quote(root + "/a") + " " + quote(dir + "/outside") + " && touch " + quote(root + "/a/f"));
        // Three kinds of link: l leaves the root by an absolute path, rl is a directory link that
        // stays inside, and fl is a link in the final component.
        symlink((dir + "/outside").c_str(), (root + "/l").c_str());
        symlink("a", (root + "/rl").c_str());
        symlink("a/f", (root + "/fl").c_str());
        rootfd = confinedOpenRoot(root.c_str());
        ASSERT_GE(rootfd, 0);
    }
    void TearDown() override
    {
        close(rootfd);
        confinedUseWalkOnly(false);
        sh("rm -rf " + quote(dir));
    }
    std::string dir, root;
    int rootfd = -1;
};

TEST_P(Confined, ParentsAndLeaves)
{
    // rl/f is refused although its target lies inside the root, because kConfinedNoSymlinks
    // forbids links as such. A leading slash, doubled slashes, "." and a trailing slash are all
    // tolerated, and an empty path opens with an empty leaf.
    struct Case {
        const char *rel;
        unsigned flags;
        int err;  // 0: opens
        const char *leaf;
    } cases[] = {
        {"a/f", kConfinedNoSymlinks, 0, "f"},
        {"/a/f", kConfinedNoSymlinks, 0, "f"},
        {"a//./f/", kConfinedNoSymlinks, 0, "f"},
        {"", kConfinedNoSymlinks, 0, ""},
        {"l/x", kConfinedNoSymlinks, ELOOP, nullptr},
        {"rl/f", kConfinedNoSymlinks, ELOOP, nullptr},
        {"l/new/x", kConfinedNoSymlinks | kConfinedCreateParents, ELOOP, nullptr},
        {"missing/x", kConfinedNoSymlinks, ENOENT, nullptr},
        {"n1/n2/x", kConfinedNoSymlinks | kConfinedCreateParents, 0, "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rel);
        // The "?" shows that the empty path really writes an empty leaf and does not just leave
        // the buffer alone.
        char leaf[256] = "?";
        errno = 0;
        int fd = confinedOpenParent(rootfd, c.rel, c.flags, 0755, leaf, sizeof leaf);
        if (c.err == 0) {
            ASSERT_GE(fd, 0) << strerror(errno);
            EXPECT_STREQ(leaf, c.leaf);
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.err);
        }
    }
    // The missing parents n1 and n2 were made with the mode passed in; the usual umask of 022
    // takes nothing off 0755.
    struct stat st;
    ASSERT_EQ(stat((root + "/n1/n2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The l/new/x case asked for parents to be created, and none may appear on the far side of the
    // link.
    EXPECT_NE(stat((dir + "/outside/new").c_str(), &st), 0);
}

TEST_P(Confined, FinalComponentIsNotFollowed)
{
    int fd = confinedOpen(rootfd, "a/f", O_RDONLY, 0, kConfinedNoSymlinks);
    EXPECT_GE(fd, 0);
    close(fd);
    // The target a/f was opened just above, so only the link itself can cause this failure.
    EXPECT_EQ(confinedOpen(rootfd, "fl", O_RDONLY, 0, kConfinedNoSymlinks), -1);
    EXPECT_EQ(errno, ELOOP);
    // Eight bytes hold seven characters and the terminator. The 16-character leaf must be refused,
    // not cut short, or the caller would act on a different name.
    char leaf[8];
    EXPECT_EQ(confinedOpenParent(rootfd, "a/a-long-leaf-name", 0, 0, leaf, sizeof leaf), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

INSTANTIATE_TEST_SUITE_P(Resolver, Confined, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) { return i.param ? "walk" : "openat2"; });

// Only a component that is exactly ".." counts as a parent reference; names such as "..b" and
// "...c" merely begin with dots and are ordinary.
TEST(ConfinedPlain, ParentReferences)
{
    EXPECT_TRUE(confinedPathIsPlain("a/b"));
    EXPECT_TRUE(confinedPathIsPlain("/a/..b/...c/"));
    EXPECT_FALSE(confinedPathIsPlain(".."));
    EXPECT_FALSE(confinedPathIsPlain("a/../b"));
    EXPECT_FALSE(confinedPathIsPlain("a/.."));
}

} // namespace
