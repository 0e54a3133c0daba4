// Space verification: the extent set's rules in process, and the phase and
// the over-allocation pass on kit images with bitmaps, switched on through
// the test hook.
#include "tools/fsck_zemt/fsck_space.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nx/spaceman.h"
#include "tests/fsck/lib/check_rig.h"
#include "tests/fsck/lib/fsck_kit.h"
#include "tests/fsck/lib/image_phases.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"

namespace {

constexpr uint32_t kExtentRef = 15;

// The hook on for one test, off again after it.
struct SpaceOn {
    SpaceOn()
    {
        fsck_run_reset();
        space_verify_test_enable(true);
        space_verify_init();
    }
    ~SpaceOn()
    {
        space_verify_free();
        space_verify_test_enable(false);
        fsck_run_reset();
    }
};

int add(uint64_t start, uint64_t n, uint64_t owner, uint32_t subtype = 0, std::string *text = nullptr)
{
    int rc = 0;
    std::string t = fsck_kit::captured([&] { rc = space_verify_add_extent(nullptr, start, n, owner, 2, subtype); });
    if (text)
        *text = t;
    return rc;
}

TEST(SpaceVerify, OffAsShipped)
{
    fsck_run_reset();
    EXPECT_FALSE(space_verify_enabled());
    std::string text = fsck_kit::captured([] {
        EXPECT_EQ(space_verify_add_extent(nullptr, ~0ull, 10, 1, 0, 0), 0);
        EXPECT_EQ(space_verify_add_extent(nullptr, 100, 10, 1, 0, 0), 0);
        EXPECT_EQ(space_verify_add_extent(nullptr, 100, 10, 2, 0, 0), 0);
    });
    EXPECT_EQ(text, "");
}

TEST(SpaceVerify, IntervalRules)
{
    SpaceOn on;
    std::string text;
    // Touching extents of one class coalesce into one node with two owners;
    // a third that shares blocks with either owner is then an overlap.
    EXPECT_EQ(add(100, 10, 1), 0);
    EXPECT_EQ(add(110, 5, 2), 0);
    EXPECT_EQ(add(112, 1, 3, 0, &text), SV_OVERLAP);
    EXPECT_NE(text.find("Space Verification: object (oid 0x3): Overlapping extents (check 1) : (112 1) (100 15)"),
              std::string::npos)
        << text;
    // A first-round overlap of another owner.
    EXPECT_EQ(add(200, 10, 1), 0);
    EXPECT_EQ(add(205, 10, 2, 0, &text), SV_OVERLAP);
    // The same owner again (not an extent record): a silent duplicate.
    EXPECT_EQ(add(200, 10, 1, 0, &text), 0);
    EXPECT_EQ(text, "");
    // Extent records overlap unless the second owner is all ones.
    EXPECT_EQ(add(300, 4, 7, kExtentRef), 0);
    EXPECT_EQ(add(300, 4, 7, kExtentRef), SV_OVERLAP);
    EXPECT_EQ(add(300, 4, ~0ull, kExtentRef), 0);
    // Past 2^64.
    EXPECT_EQ(add(~0ull - 3, 10, 9, 0, &text), ZE_ERANGE);
    EXPECT_NE(text.find("end_address overflows unsigned long long"), std::string::npos);
    // An extent bridging two nodes joins both (the second round).
    EXPECT_EQ(add(400, 5, 1), 0);
    EXPECT_EQ(add(410, 5, 2), 0);
    EXPECT_EQ(add(405, 5, 3), 0);
    EXPECT_EQ(add(404, 2, 4, 0, &text), SV_OVERLAP);
    EXPECT_NE(text.find("(400 15)"), std::string::npos) << text;
    // A second-round overlap leaves the set as it was: the node the first
    // round would have absorbed is still there.
    EXPECT_EQ(add(590, 5, 1), 0);
    EXPECT_EQ(add(600, 5, 2), 0);
    EXPECT_EQ(add(594, 6, 3, 0, &text), SV_OVERLAP);
    EXPECT_NE(text.find("(check 2) : (594 6) (590 5)"), std::string::npos) << text;
    EXPECT_EQ(add(602, 1, 9), SV_OVERLAP);
    // Classes are kept apart: a bitmap block over a record is no overlap.
    EXPECT_EQ(space_verify_add_extent(reinterpret_cast<space_verify_ctx *>(1), 100, 1, 100, 8, 0), 0);
}

// A kit image whose space manager has a chunk-info block and a bitmap
// marking every block the kit used.
class SpaceImages : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zemt_fsck_sv_XXXXXX";
        dir = mkdtemp(tmpl);
        img = dir + "/img";
    }
    void TearDown() override { system(("rm -rf " + dir).c_str()); }
    std::string dir, img;
};

TEST_F(SpaceImages, CleanVolumeVerifies)
{
    fsck_kit::Image i;
    ASSERT_TRUE(fsck_kit::make_fixture("clean-volume-bitmaps", &i));
    ASSERT_TRUE(i.save(img));
    space_verify_test_enable(true);
    std::string out, err;
    int st = fsck_kit::run_fsck({"-n", img}, nullptr, &out, &err);
    space_verify_test_enable(false);
    EXPECT_EQ(st, 0) << out << err;
    EXPECT_NE(out.find("** Verifying allocated space.\n"), std::string::npos) << out << err;
    EXPECT_NE(out.find("appears to be OK"), std::string::npos) << out << err;
    EXPECT_EQ(err.find("not allocated"), std::string::npos) << err;
}

// The volume layer's own volume: every extent it recorded, its metadata and
// the container's, is allocated in its bitmaps and nothing else is, so the
// pass is clean even under -Z. (With a snapshot the two snapshot walks record
// its extents twice and the duplicate rule calls them overlaps.)
TEST_F(SpaceImages, FilledVolumeWithoutSnapshotVerifies)
{
    fsck_kit::Image i;
    ASSERT_TRUE(fsck_kit::make_fixture("filled-volume-nosnap", &i));
    ASSERT_TRUE(i.save(img));
    space_verify_test_enable(true);
    for (const char *strict : {"", "-Z"}) {
        std::string out, err;
        std::vector<std::string> args{"-n", img};
        if (*strict)
            args.insert(args.begin(), strict);
        int st = fsck_kit::run_fsck(args, nullptr, &out, &err);
        EXPECT_EQ(st, 0) << strict << "\n" << out << err;
        EXPECT_NE(out.find("** Verifying allocated space.\n"), std::string::npos) << out << err;
        EXPECT_NE(out.find("appears to be OK"), std::string::npos) << out << err;
        EXPECT_EQ(out.find("Space Verification failed"), std::string::npos) << out;
        EXPECT_EQ(out.find("overallocated"), std::string::npos) << out;
        // The only error line: the checkpoint data area, recorded as
        // reserved, meeting the ephemeral objects already recorded in it.
        const std::string reserved = "error: Space Verification: object (oid 0x0): Overlapping extents (check ";
        for (size_t at = 0; (at = err.find("error: ", at)) != std::string::npos; at++)
            EXPECT_EQ(err.compare(at, reserved.size(), reserved), 0) << err;
    }
    // Nothing over-allocated: a repairing run leaves every bitmap as it was
    // (the snapshot-metadata tree's root among the blocks in use).
    std::string out, err;
    EXPECT_EQ(fsck_kit::run_fsck({"-y", img}, nullptr, &out, &err), 0) << out << err;
    std::ifstream f(img, std::ios::binary);
    const std::vector<uint8_t> after{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(after == i.bytes());
    space_verify_test_enable(false);
}

TEST_F(SpaceImages, ClearedBitIsNotAllocated)
{
    fsck_kit::Image i;
    ASSERT_TRUE(fsck_kit::make_fixture("clean-volume-bitmaps", &i));
    const uint64_t bm = fsck_kit::kit_bitmap_block(i);
    ASSERT_NE(bm, 0u);
    i.block(bm)[0] &= static_cast<uint8_t>(~1u);  // block 0: the container superblock
    ASSERT_TRUE(i.save(img));
    space_verify_test_enable(true);
    std::string out, err;
    int st = fsck_kit::run_fsck({"-n", "-Z", img}, nullptr, &out, &err);
    space_verify_test_enable(false);
    EXPECT_EQ(st, 8) << out << err;
    EXPECT_NE(err.find("error: Space Verification: Extent (0, "), std::string::npos) << err;
    EXPECT_NE(err.find(") not allocated in bitmap"), std::string::npos) << err;
    EXPECT_NE(out.find("   Space Verification failed.\n"), std::string::npos) << out;
}

TEST_F(SpaceImages, StoredCountsBoundTheLookups)
{
    // A chunk-info block holding no entries, and a pool-bitmap location
    // past the bitmap area: lookups fail instead of reading what the
    // geometry alone would point at.
    fsck_kit::Image i;
    ASSERT_TRUE(fsck_kit::make_fixture("clean-volume-bitmaps", &i));
    uint8_t *sm = i.block(i.find_ephemeral(fsck_kit::kSpacemanOid));
    const uint32_t addr_off = le32(sm, offsetof(spaceman_phys_t, sm_dev) + offsetof(spaceman_device_t, sd_addr_offset));
    put_le32(i.block(le64(sm, addr_off)), offsetof(cib_phys_t, cib_chunk_info_count), 0);
    ASSERT_TRUE(i.save(img));
    space_verify_test_enable(true);
    std::string out, err;
    EXPECT_EQ(fsck_kit::run_fsck({"-n", "-Z", img}, nullptr, &out, &err), 8) << err;
    EXPECT_NE(err.find("not allocated in bitmap"), std::string::npos) << err;
    space_verify_test_enable(false);
}

TEST_F(SpaceImages, ExtraBitIsAskedAboutAndCleared)
{
    fsck_kit::Image i;
    ASSERT_TRUE(fsck_kit::make_fixture("clean-volume-bitmaps", &i));
    const uint64_t bm = fsck_kit::kit_bitmap_block(i);
    i.block(bm)[1500 / 8] |= static_cast<uint8_t>(1u << (1500 % 8));
    ASSERT_TRUE(i.save(img));
    space_verify_test_enable(true);
    std::string out, err;
    EXPECT_EQ(fsck_kit::run_fsck({"-n", img}, nullptr, &out, &err), 0) << err;
    EXPECT_NE(out.find("Fix bitmap for overallocated range (1500, 1)? NO"), std::string::npos) << out << err;
    EXPECT_EQ(fsck_kit::run_fsck({"-y", img}, nullptr, &out, &err), 0) << err;
    EXPECT_NE(out.find("Fix bitmap for overallocated range (1500, 1)? YES"), std::string::npos) << out << err;
    EXPECT_EQ(fsck_kit::run_fsck({"-n", img}, nullptr, &out, &err), 0) << err;
    EXPECT_EQ(out.find("overallocated"), std::string::npos) << out;
    EXPECT_NE(out.find("appears to be OK"), std::string::npos) << out << err;
    space_verify_test_enable(false);
}

} // namespace
