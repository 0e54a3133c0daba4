// The volume loop of the run sequence over kit images: the volume
// superblock read through the object map, the tree walks, the repair write,
// the early stop, and the program as a whole.
#include "tools/fsck_zemt/fsck_zemt.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "nx/jobj/jobj.h"
#include "tests/fsck/lib/fsck_kit.h"
#include "tests/fsck/lib/image_phases.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"

namespace {

// Gives each test its own temporary directory with one image file in it. The checker runs inside
// the test process, where phase callbacks read globals of this file, so fsck_run_reset is called
// before and after the test to keep one run from affecting the next.
class Volumes : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zemt_fsck_vol_XXXXXX";
        dir = mkdtemp(tmpl);
        img = dir + "/img";
        fsck_run_reset();
    }
    void TearDown() override
    {
        fsck_run_reset();
        system(("rm -rf " + dir).c_str());
    }
    // Saves the named fixture as the image and records where its volume superblock lies.
    void make(const char *fixture)
    {
        fsck_kit::Image i;
        ASSERT_TRUE(fsck_kit::make_fixture(fixture, &i));
        ASSERT_TRUE(i.save(img));
        // The magic sits at byte 32, right after the object header. With several matches the last
        // one wins; with none vsb_block stays 0.
        for (uint64_t b = 1; b < i.nblocks(); b++)
            if (std::memcmp(i.block(b) + 32, "ZESB", 4) == 0)
                vsb_block = b;
    }
    std::string dir, img;
    uint64_t vsb_block = 0;
};

TEST_F(Volumes, CleanVolumeWalksItsTrees)
{
    make("clean-volume");
    fsck_phase_table t = fsck_kit::image_phases();
    // The counter is a global that the kit's phases add to, so it starts from 0 before the run;
    // the 2 expected below are the fsroot tree and the extent ref tree.
    fsck_kit::image_phase_walks = 0;
    std::string out, err;
    EXPECT_EQ(fsck_kit::run_fsck({"-n", img}, &t, &out, &err), 0) << err;
    EXPECT_EQ(out, "** Checking volume.\n** Checking the container superblock.\n** Checking the space manager.\n"
                   "** Checking the object map.\n** Checking the ZEMT volume superblock.\n"
                   "** Checking the object map.\n** Checking the fsroot tree.\n** Checking the extent ref tree.\n"
                   "** The volume " + img + " appears to be OK.\n");
    EXPECT_EQ(fsck_kit::image_phase_walks, 2);
}

TEST_F(Volumes, UnreadableVolumeSuperblockIsHard)
{
    make("omap-to-data");
    fsck_phase_table t = fsck_kit::image_phases();
    std::string out, err;
    // A hard failure exits with 8 even without -Z, unlike the tree fault in
    // UnknownTreeTypeIsASoftFailure, which then exits with 0.
    EXPECT_EQ(fsck_kit::run_fsck({"-y", img}, &t, &out, &err), 8);
    EXPECT_NE(out.find("   Volume superblock is invalid.\n** The volume " + img + " could not be verified completely.\n"),
              std::string::npos)
        << out;
    EXPECT_NE(err.find("invalid o_oid"), std::string::npos);
}

// Phase callbacks are plain function pointers and can't capture, so the test passes the repair
// flag to vsb_repair through this global.
int g_repair = 0;
int vsb_stop(fsck_options *, const nx_superblock_t *, void *, uint32_t, int *) { return FSCK_PHASE_STOP; }
// Changes the superblock in memory on both passes and returns 0; the repair flag alone decides
// whether the change reaches the image.
int vsb_repair(fsck_options *, const nx_superblock_t *, void *vsb, uint32_t, int *repair)
{
    put_le64(vsb, 1000, 4242);  // a field the check put right
    *repair = g_repair;
    return 0;
}

TEST_F(Volumes, EarlyStopEndsCleanWithoutSummary)
{
    make("clean-volume");
    fsck_phase_table t = fsck_kit::image_phases();
    t.check_zemt_sb = vsb_stop;
    std::string out, err;
    EXPECT_EQ(fsck_kit::run_fsck({"-n", img}, &t, &out, &err), 0);
    EXPECT_EQ(out.find("The volume"), std::string::npos) << out;
}

TEST_F(Volumes, AcceptedRepairIsWrittenBack)
{
    make("clean-volume");
    fsck_phase_table t = fsck_kit::image_phases();
    t.check_zemt_sb = vsb_repair;
    // The declined pass goes first because both passes use one image: after an accepted write,
    // 4242 would already be on disk.
    for (int repair : {0, 1}) {
        g_repair = repair;
        std::string out, err;
        EXPECT_EQ(fsck_kit::run_fsck({"-y", img}, &t, &out, &err), 0) << err;
        std::vector<uint8_t> b(4096);
        int fd = open(img.c_str(), O_RDONLY);
        ASSERT_EQ(pread(fd, b.data(), 4096, static_cast<off_t>(vsb_block * 4096)), 4096);
        close(fd);
        EXPECT_EQ(le64(b.data(), 1000), repair ? 4242u : 0u);
        // Byte 1000 lies under the block checksum, so the accepted write has to carry a fresh one.
        EXPECT_EQ(obj_checksum_verify_phys(b.data(), 4096), 0);
    }
}

TEST(FsKeyOrder, ForwardsToTheVolumeLayer)
{
    uint8_t a[8], b[8];
    // The return value reports whether the keys could be compared; the order goes into r. Both
    // keys hold 3 in the top four bits, so the low parts 5 and 6 decide. A length of 4 is refused,
    // being too short for the 8-byte key.
    put_le64(a, 0, (uint64_t(3) << 60) | 5);
    put_le64(b, 0, (uint64_t(3) << 60) | 6);
    int r = 0;
    EXPECT_EQ(fs_key_compare_cb(nullptr, a, 8, b, 8, &r), 0);
    EXPECT_LT(r, 0);
    EXPECT_EQ(fsck_phase_ops.key_compare(nullptr, b, 8, a, 8, &r), 0);
    EXPECT_GT(r, 0);
    EXPECT_NE(fs_key_compare_cb(nullptr, a, 4, b, 8, &r), 0);
}

TEST(Program, UsageAndLogStamps)
{
    char tmpl[] = "/tmp/zemt_fsck_prog_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string log = dir + "/l";
    std::string cmd = "FSCK_ZEMT_LOG=" + log + " " + FSCK_ZEMT_BIN + " >" + dir + "/out 2>" + dir + "/err";
    int st = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::stringstream e, l;
    e << std::ifstream(dir + "/err").rdbuf();
    l << std::ifstream(log).rdbuf();
    EXPECT_EQ(e.str().rfind("usage: fsck_zemt [options] <device_path>\n", 0), 0u);
    size_t lines = 0;
    for (char c : e.str())
        lines += c == '\n';
    EXPECT_EQ(lines, 5u);
    EXPECT_NE(l.str().find("fsck_zemt started at "), std::string::npos);
    EXPECT_NE(l.str().find("fsck_zemt completed at "), std::string::npos);
    system(("rm -rf " + dir).c_str());
}

} // namespace

namespace {

// With the real phases: a volume tree whose type word names no tree kind
// fails its walk, a soft failure like any other tree fault.
TEST_F(Volumes, UnknownTreeTypeIsASoftFailure)
{
    make("clean-volume");
    std::string out, err;
    EXPECT_EQ(fsck_kit::run_fsck({"-n", img}, nullptr, &out, &err), 0) << err;
    EXPECT_NE(out.find("appears to be OK"), std::string::npos) << out << err;
    // 0x80000002 keeps the low 2 of the types 2 and 0x40000002 and differs in the top bits. The
    // block is sealed again, so the fault is found in the tree walk and not in the checksum.
    ASSERT_TRUE(fsck_kit::kit_patch(img, vsb_block, 116, 4, 0x80000002, true));
    EXPECT_EQ(fsck_kit::run_fsck({"-n", img}, nullptr, &out, &err), 0);
    EXPECT_NE(out.find("   fsroot tree is invalid.\n** The volume " + img + " could not be verified completely.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(fsck_kit::run_fsck({"-n", "-Z", img}, nullptr, &out, &err), 8);
}

} // namespace
