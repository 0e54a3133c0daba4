// Block 0, the checkpoint search, the reaper chain and the space manager on
// kit images and hand-made objects.
#include "tools/fsck_zemt/fsck_container.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "tests/fsck/lib/check_rig.h"
#include "tests/fsck/lib/fsck_kit.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"

using fsck_kit::CheckRig;
using fsck_kit::Image;
using fsck_kit::captured;
using fsck_kit::first_error;
using fsck_kit::kit_patch;

namespace {

// A failed build is recorded but not fatal, so the test goes on with whatever the image then
// holds.
Image fixture(const char *name)
{
    Image img;
    EXPECT_TRUE(fsck_kit::make_fixture(name, &img)) << name;
    return img;
}

struct FieldCase {
    // The low width bytes of value, lowest byte first, replace those at byte off of block 0;
    // checkpoint becomes the last argument of fsck_nx_sb.
    uint32_t off, width;
    uint64_t value;
    int checkpoint;
    const char *line;   // first error line, or null: passes
};

// Patches bare copies of block 0 without resealing them. Rows that pass do so with a stale
// checksum, so fsck_nx_sb itself does not verify it.
TEST(NxSb, EachFieldCheckReportsItsLine)
{
    Image img = fixture("clean");
    const uint64_t n = img.nblocks();
    // The image has 2048 blocks, with 8 descriptor and 32 data blocks. The data base may be at
    // most 2048 - 32 = 2016 (0x7e0), so 2017 fails, while the descriptor base is refused already
    // at 2048 - 8 = 2040 (0x7f8). Volume slots start at offset 184, 8 bytes each, so index 99 is
    // the last of 100.
    const FieldCase cases[] = {
        {8, 8, 2, 0, "nx_sb->nx_o.o_oid != NX_SUPERBLOCK_OID, 2"},
        {32, 4, 0x42424242, 0, "nx_superblock magic number invalid: 0x42424242"},
        {40, 8, 0, 0, "nx_block_count is 0"},
        {64, 8, 0x22, 0, "nx_incompatible_features has unsupported flags: (0x22)"},
        {72, 8, 0, 0, nullptr},   // half a uuid is still a uuid
        {88, 8, 1023, 0, "nx_next_oid (1023) is less than the minimum (1024)"},
        {104, 4, 7, 0, "nx_xp_desc_blocks ( 7) is less than 8"},
        {104, 4, static_cast<uint32_t>(n), 0, "nx_xp_desc_blocks (2048) is greater than or equal to nx_block_count (2048)"},
        {108, 4, 3, 0, "nx_xp_data_blocks (3) is less than 8"},
        {120, 8, 0, 0, "nx_xp_data_base is NULL"},
        {120, 8, n - 32, 0, nullptr},   // the data area may end at the last block
        {120, 8, n - 31, 0, "nx_xp_data_base (0x7e1) is too large, larger than ( 0x7e0)"},
        {112, 8, n - 8, 0, "nx_xp_desc_base (0x7f8) is too large, larger than ( 0x7f8)"},
        {128, 4, 8, 0, "nx_xp_desc_next (8) is larger than the # of nx_xp_desc_blocks (8)"},
        {136, 4, 8, 0, "nx_xp_desc_index (8) is larger than nx_xp_desc_blocks (8)"},
        {140, 4, 1, 1, "nx_xp_desc_len (1) is less than 2"},
        {144, 4, 32, 0, "nx_xp_data_index (32) is is larger than nx_xp_data_blocks (32)"},
        {148, 4, 1, 0, "nx_xp_data_len (1) is less than 2"},
        {152, 8, 0, 0, "nx_spaceman_oid is invalid"},
        {160, 8, 0, 0, "nx_omap_oid is invalid"},
        {168, 8, 5, 0, "nx_reaper_oid (5) is less than minimum OID (1024)"},
        {180, 4, 0, 0, "nx_max_file_systems (0) is invalid"},
        {180, 4, 101, 0, "nx_max_file_systems (101) is invalid"},
        {184 + 8 * 99, 8, 5, 0, "nx_fs_oid (5) at index (99) is less than minimum OID (1024)"},
        {184 + 8 * 99, 8, 1024, 0, nullptr},
        {48, 8, 1, 0, nullptr},     // a warning only
        {1264, 8, 8, 0, nullptr},   // a warning only
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> b(img.block(0), img.block(0) + 4096);
        for (uint32_t i = 0; i < c.width; i++)
            b[c.off + i] = static_cast<uint8_t>(c.value >> (8 * i));
        // Empties the first volume slot when the volume limit is patched, so that no volume there
        // is at odds with a limit of 0.
        if (c.off == 180)
            put_le64(b.data(), 184, 0);
        int rc = 0;
        std::string text = captured([&] { rc = fsck_nx_sb(reinterpret_cast<nx_superblock_t *>(b.data()), nullptr,
                                                          c.checkpoint); });
        EXPECT_EQ(rc, c.line ? ZE_ECORRUPT : 0) << c.off << "\n" << text;
        EXPECT_EQ(first_error(text), c.line ? c.line : "") << c.off;
        // Drops what a failing row left in the run's state, so the next row is judged alone.
        fsck_run_reset();
    }
    // An unset superblock's checkpoint fields go unchecked without the flag.
    std::vector<uint8_t> b(img.block(0), img.block(0) + 4096);
    // These are the descriptor index and length, then the data index and length. Without the flag
    // a zero length counts as unset and passes, though a data length of 1 fails in the table
    // above. With the flag zero is an error too, and the descriptor length is the first to be
    // reported.
    for (uint32_t off : {136u, 140u, 144u, 148u})
        put_le32(b.data(), off, 0);
    auto *sb = reinterpret_cast<nx_superblock_t *>(b.data());
    std::string text = captured([&] { EXPECT_EQ(fsck_nx_sb(sb, nullptr, 0), 0); });
    text = captured([&] { EXPECT_EQ(fsck_nx_sb(sb, nullptr, 1), ZE_ECORRUPT); });
    EXPECT_EQ(first_error(text), "nx_xp_desc_len (0) is less than 2");
}

// The unknown feature bit is only a warning, so both calls return 0. Given options and no
// checkpoint flag, fsck_nx_sb also turns the answer to no and forbids writing. The rig's message
// handle is not passed in, yet its next question is answered NO: the switch must reach state
// shared by the run, not just the options.
TEST(NxSb, ReadOnlyFeatureSwitchesTheRunToNoOnlyFromBlockZero)
{
    Image img = fixture("clean");
    CheckRig rig(img, MSG_ANSWER_YES);
    nx_superblock_t sb = rig.sb;
    sb.nx_readonly_compatible_features = 1;
    fsck_options o;
    o.answer = MSG_ANSWER_YES;
    std::string text = captured([&] { EXPECT_EQ(fsck_nx_sb(&sb, nullptr, 1), 0); });
    EXPECT_NE(text.find("warning: nx_read_only_compatible_features has unsupported flags: (0x1)"), std::string::npos);
    EXPECT_EQ(o.answer, MSG_ANSWER_YES);
    captured([&] { EXPECT_EQ(fsck_nx_sb(&sb, &o, 0), 0); });
    EXPECT_EQ(o.answer, MSG_ANSWER_NO);
    EXPECT_EQ(o.no_write, 1);
    text = captured([&] { EXPECT_EQ(msg_ask(rig.msg, "Q? "), 0); });
    EXPECT_NE(text.find("Q? NO"), std::string::npos);
}

// The checkpoint fsck_find_checkpoint picks: its transaction and ring index.
struct Found {
    int rc;
    uint64_t xid;
    uint32_t desc_index;
    std::string text;
};

// Runs the search on a fresh rig and frees the checkpoint it returns. When none is found, the
// transaction and index stay 0; since 0 is also a valid ring index, check rc or the transaction
// before trusting desc_index.
Found find(Image &img, uint32_t dev_block = 0, int debug = 0)
{
    CheckRig rig(img, MSG_ANSWER_NO, dev_block);
    fsck_run().debug = debug;
    Found f{0, 0, 0, ""};
    nx_superblock_t *cp = nullptr;
    // The rig may open the device with smaller blocks than the container's; the search needs block
    // numbers in container units.
    dev_set_block_size(rig.h(), img.bs());
    f.text = captured([&] { f.rc = fsck_find_checkpoint(rig.h(), &rig.sb, &cp); });
    if (cp) {
        f.xid = cp->nx_o.o_xid;
        f.desc_index = cp->nx_xp_desc_index;
        free(cp);
    }
    return f;
}

// Each checkpoint takes two ring blocks, a map and then its superblock, so the eight-block ring
// holds four. Starting indexes run 0, 2, 4, 6 and then 0 again, where the fifth checkpoint
// overwrites the first. The search has to go by transaction, as position alone no longer tells the
// newest.
TEST(Checkpoint, RingNeverFilledAndWrapped)
{
    Image img = fixture("clean");
    Found f = find(img);
    EXPECT_EQ(f.rc, 0) << f.text;
    EXPECT_EQ(f.xid, img.xid());
    // Three checkpoints fill six of eight blocks: the newest sits before the
    // first block never written.
    img.copy_forward();
    img.copy_forward();
    f = find(img);
    EXPECT_EQ(f.rc, 0) << f.text;
    EXPECT_EQ(f.xid, img.xid());
    EXPECT_EQ(f.desc_index, 4u);
    // Two more wrap the ring: the newest lies before the oldest block.
    img.copy_forward();
    img.copy_forward();
    f = find(img);
    EXPECT_EQ(f.rc, 0) << f.text;
    EXPECT_EQ(f.xid, img.xid());
    EXPECT_EQ(f.desc_index, 0u);
    EXPECT_EQ(f.text.find("warning"), std::string::npos) << f.text;
}

TEST(Checkpoint, CleanShortcutTakesTheNewestOrFallsToTheScan)
{
    Image img = fixture("clean");
    img.copy_forward();
    // Block 0 of a cleanly unmounted container names its newest checkpoint.
    kit_patch(img, 0, 1264, 8, NX_FLAG_CLEAN_UNMOUNT, false);
    // The patch before this one left block 0's checksum stale; resealing here covers both changes.
    kit_patch(img, 0, 144, 4, 1, true);
    Found f = find(img);
    EXPECT_EQ(f.rc, 0) << f.text;
    EXPECT_EQ(f.xid, img.xid());
    // That checkpoint damaged: the scan finds the older one.
    img.block(fsck_kit::kDescBase + 3)[1400] ^= 1;
    // Ring index 3 holds the newer checkpoint's superblock. The flipped bit is not resealed, so
    // its checksum fails and the search settles for the checkpoint at index 0, one transaction
    // older.
    f = find(img);
    EXPECT_EQ(f.rc, 0) << f.text;
    EXPECT_EQ(f.xid, img.xid() - 1);
    EXPECT_EQ(f.desc_index, 0u);
    // Examined by the shortcut, the scan and the walk: reported each time.
    size_t lines = 0;
    // Moving one byte past each match keeps the loop from finding the same line again.
    for (size_t at = 0; (at = f.text.find("warning: checkpoint 3 fsck_obj_phys failed", at)) != std::string::npos; at++)
        lines++;
    EXPECT_EQ(lines, 3u) << f.text;
}

// The device starts with 4096-byte blocks, so a first read of one block brings in only half of
// block 0. The checksum covers all 8192 bytes, and the reader must fetch the rest before verifying
// it.
TEST(Checkpoint, EightKiBBlocksAreReadWholeBeforeTheirChecksum)
{
    Image img(8192, 1024);
    ASSERT_TRUE(fsck_kit::make_fixture("clean-8k", &img));
    CheckRig rig(img, MSG_ANSWER_NO, 4096);
    int err = -1;
    void *b0 = nullptr;
    std::string text = captured([&] { b0 = fsck_read_nx_sb(rig.h(), &err, 0); });
    ASSERT_NE(b0, nullptr) << text;
    EXPECT_EQ(err, 0);
    free(b0);
    Found f = find(img, 4096);
    EXPECT_EQ(f.rc, 0) << f.text;
    EXPECT_EQ(f.xid, img.xid());
}

TEST(Checkpoint, ObjectMapMayHaveMovedSinceBlockZero)
{
    // Block 0 is rewritten only at unmount: the newest checkpoint may name
    // another container object map and is still the one taken.
    Image img = fixture("clean");
    img.copy_forward();
    // Offset 160 is the object map identifier. Resealing keeps the checksum valid, so the
    // differing identifier is the only thing the search could object to.
    kit_patch(img, fsck_kit::kDescBase + 3, 160, 8, 999, true);
    Found f = find(img, 0, 1);
    EXPECT_EQ(f.rc, 0) << f.text;
    EXPECT_EQ(f.xid, img.xid());
    EXPECT_EQ(f.text.find("disagree"), std::string::npos) << f.text;
    EXPECT_EQ(f.text.find("mismatch"), std::string::npos) << f.text;
    // The other fields still must agree, in the newest as in older ones.
    Image img2 = fixture("clean");
    img2.copy_forward();
    kit_patch(img2, fsck_kit::kDescBase + 3, 152, 8, 999, true);   // nx_spaceman_oid
    // Debug is on here as in the first half, so the lines found now are ones whose absence meant
    // something there. The mismatch makes the search pass over a checkpoint with a valid checksum
    // and take the older one.
    f = find(img2, 0, 1);
    EXPECT_EQ(f.rc, 0) << f.text;
    EXPECT_EQ(f.xid, img2.xid() - 1);
    EXPECT_NE(f.text.find("warning: checkpoint<->superblock disagree for xp 3"), std::string::npos) << f.text;
    EXPECT_NE(f.text.find("checkpoint<->superblock mismatch on nx_spaceman_oid: "), std::string::npos) << f.text;
}

// The first mapping starts at offset 40 and each takes 40 bytes, so a block holds (4096 - 40) / 40
// = 101 and a count of 102 fails. The data area spans blocks 9 to 40: 8 and 41 fall just outside
// it, while 20 is inside the area but outside the run this checkpoint uses.
TEST(Checkpoint, MapBlockChecks)
{
    Image img = fixture("clean");
    const uint64_t map = 0;   // ring index of the map block
    struct MapCase {
        uint32_t off, width;
        uint64_t value;
        const char *line;
    } cases[] = {
        {8, 8, 5, "cpm_o.o_oid (0x5) doesn't match the physical address (0x1)"},
        {36, 4, 102, "cpm_count (102) is larger than the max that this block size can accommodate (101)"},
        {32, 4, 0, "cpm_flags has invalid flags set: 0x0"},
        {32, 4, 2, "cpm_flags has invalid flags set: 0x2"},
        {40, 4, 0x40000005, "cpm_map[0].cpm_type storage type (0x40000000) != OBJ_EPHEMERAL"},
        {40 + 24, 8, 0, "cpm_map[0].cpm_oid object type is invalid!"},
        {40 + 32, 8, 8, "cpm_map[0].cpm_paddr (8) is before nx_xp_data_base (9)"},
        {40 + 32, 8, 41, "cpm_map[0].cpm_paddr (41) is past the checkpoint area (41)"},
        {40 + 32, 8, 20, "nx_xp_data_index (0) puts the checkpoint data outside of its range"},
        {40 + 8, 4, 0, "xp_map->cpm_map[0].cpm_size is 0"},
        {40 + 8, 4, 100, "xp_map->cpm_map[0].cpm_size (100) is not a multiple of nx_block_size (4096)"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> b(img.block(fsck_kit::kDescBase + map), img.block(fsck_kit::kDescBase + map) + 4096);
        for (uint32_t i = 0; i < c.width; i++)
            b[c.off + i] = static_cast<uint8_t>(c.value >> (8 * i));
        auto *cp = reinterpret_cast<nx_superblock_t *>(img.block(2));
        // The third argument is the block's own address, which its identifier must equal; the last
        // says that this is the final map block, which must carry flag 1.
        std::string text = captured([&] { EXPECT_EQ(fsck_checkpoint_map(cp, b.data(), 1, 1), ZE_ECORRUPT); });
        EXPECT_EQ(first_error(text), c.line) << text;
        fsck_run_reset();
    }
    // The flags' unknown bit warns, the wrong bit fails; a map not last must
    // carry none.
    std::vector<uint8_t> b(img.block(1), img.block(1) + 4096);
    auto *cp = reinterpret_cast<nx_superblock_t *>(img.block(2));
    std::string text = captured([&] { EXPECT_EQ(fsck_checkpoint_map(cp, b.data(), 1, 0), ZE_ECORRUPT); });
    EXPECT_EQ(first_error(text), "cpm_flags has invalid flags set: 0x1");
}

// Reaper chains, built on the kit image and patched.
struct ReapCase {
    const char *what;
    // Also decides the tail the kit gives the reaper: ~0 makes the list itself the tail, another
    // value leaves the tail at a different object.
    uint64_t next;              // the reap list's next (~0: none, it is the tail)
    uint32_t rlcount;           // reaper's count of reap lists
    uint32_t off, width;        // a patch of the reap list, width 0: none
    uint64_t value;
    const char *line;
};

// Slots run from 0 to 99. A first or free index of 100 therefore fails, while the last index and
// the record count fail only from 101. In "last not tail" the list is built with a successor,
// which leaves the reaper's tail at 0x8001, and the patch then clears the next field at offset 32.
// In the loop rows the list names itself: a count of 2 stops the walk after two objects, and
// without a count it gives up after three.
TEST(Reaper, ChainChecks)
{
    const uint64_t rl = fsck_kit::kReapListOid;
    const ReapCase cases[] = {
        {"single list", ~0ull, 0, 0, 0, 0, nullptr},
        {"counted", ~0ull, 1, 0, 0, 0, nullptr},
        {"count left over", ~0ull, 2, 0, 0, 0,
         "reap list expected 2 objects, but got last reap list object with 1 more objects left"},
        {"first index below max", ~0ull, 0, 52, 4, 99, nullptr},
        {"first index at max", ~0ull, 0, 52, 4, 100, "reap list object 0x8000 first index 100 names no slot (max 100)"},
        {"last index above max", ~0ull, 0, 56, 4, 101, "reap list object 0x8000 last index 101 larger than max 100"},
        {"free index at max", ~0ull, 0, 60, 4, 100, "reap list object 0x8000 free index 100 names no slot (max 100)"},
        {"record count", ~0ull, 0, 48, 4, 101, "reap list object 0x8000 record count 101 larger than max 100"},
        {"tail not last", ~0ull, 0, 32, 8, rl + 1, "reap list tail 0x8000 is not last reap list object, next 0x8001"},
        {"last not tail", rl + 5, 0, 32, 8, 0, "last reap list object 0x8000 doesn't match tail 0x8001"},
        {"unreadable next", rl + 5, 0, 0, 0, 0, "(oid 0x8005) nrl: _xp_get_obj_addr_and_size(0x8005): No such file or directory"},
        {"loop", rl, 0, 0, 0, 0, "reap list chain does not end after 3 objects"},
        {"loop counted", rl, 2, 0, 0, 0, "reap list expected 2 objects, but haven't seen last reap list object yet"},
    };
    for (const auto &c : cases) {
        fsck_kit::Image img;
        img.sb().nx_omap_oid = img.build_omap({});
        fsck_kit::add_container_objects(img, c.next);
        img.finish();
        // Looked up only after finish, because find_ephemeral reads the checkpoint maps as written
        // on the image.
        uint64_t nr = img.find_ephemeral(fsck_kit::kReaperOid), lb = img.find_ephemeral(rl);
        // Offset 68 is the reaper's list count. Both patches reseal, so the objects are still
        // readable and the check under test is what fails.
        kit_patch(img, nr, 68, 4, c.rlcount, true);
        if (c.width)
            kit_patch(img, lb, c.off, c.width, c.value, true);
        CheckRig rig(img, MSG_ANSWER_NO);
        void *reaper = nullptr;
        int rc = -1;
        std::string text = captured([&] {
            reaper = fsck_read_reaper(rig.h(), &rig.sb, nullptr);
            if (reaper)
                rc = fsck_reaper(rig.h(), &rig.sb, reaper);
        });
        ASSERT_NE(reaper, nullptr) << c.what << text;
        free(reaper);
        EXPECT_EQ(rc, c.line ? ZE_ECORRUPT : 0) << c.what << "\n" << text;
        EXPECT_EQ(first_error(text), c.line ? c.line : "") << c.what;
    }
}

// The clean fixture's reaper has no list, so its header is all there is to check. A completed ID
// of 1 fails because it must be strictly below the next ID, also 1.
TEST(Reaper, HeaderChecksAndAnEmptyChainReadNothing)
{
    struct {
        uint32_t off, width;
        uint64_t value;
        const char *line;
    } cases[] = {
        {0, 0, 0, nullptr},
        {40, 8, 1, "reaper completed ID 0x1 not less than next reap ID 0x1"},
        {64, 4, 2, "reaper needs more cowbell, flags 0x2"},
        {56, 8, 7, "reaper has tail with no head"},
    };
    for (const auto &c : cases) {
        Image img = fixture("clean");
        uint64_t nr = img.find_ephemeral(fsck_kit::kReaperOid);
        if (c.width)
            kit_patch(img, nr, c.off, c.width, c.value, true);
        CheckRig rig(img, MSG_ANSWER_NO);
        void *reaper = nullptr;
        captured([&] { reaper = fsck_read_reaper(rig.h(), &rig.sb, nullptr); });
        ASSERT_NE(reaper, nullptr);
        // Taken after the reaper itself was read, so a difference could come only from fsck_reaper
        // following a chain.
        uint64_t before = rig.dev->calls(zemt_test::DevOp::Read);
        int rc = -1;
        std::string text = captured([&] { rc = fsck_reaper(rig.h(), &rig.sb, reaper); });
        free(reaper);
        EXPECT_EQ(rc, c.line ? ZE_ECORRUPT : 0) << text;
        EXPECT_EQ(first_error(text), c.line ? c.line : "");
        EXPECT_EQ(rig.dev->calls(zemt_test::DevOp::Read), before);
    }
}

// A space manager of 100,000 blocks of 4096 bytes, as a container of that
// size would carry it.
struct Spaceman {
    std::vector<uint8_t> obj = std::vector<uint8_t>(4096);
    nx_superblock_t nx{};
    // fill_spaceman leaves the header to the caller, so transaction 5 is written here, at offset
    // 16; the bitmap's transaction is later checked against it. The bitmap area starts at block
    // 1000, and the internal pool of 15 blocks lies right below it, at 985 to 999.
    Spaceman()
    {
        nx.nx_block_size = 4096;
        nx.nx_block_count = 100000;
        put_le64(obj.data(), 16, 5);
        fsck_kit::fill_spaceman(obj.data(), 4096, 100000, 1000, 1000 - 15, 5);
    }
};

// One bitmap block of 4096 bytes covers 4096 * 8 = 32768 blocks, so 100000 blocks need 4 chunks.
// With 126 chunks to a cib one cib is enough, and a single cib needs no cab. The pool's 15 blocks
// are 3 * (4 + 1 + 0).
TEST(Spaceman, HundredThousandBlocksPass)
{
    Spaceman s;
    EXPECT_EQ(le32(s.obj.data(), 36), 32768u);
    EXPECT_EQ(le64(s.obj.data(), 56), 4u);
    EXPECT_EQ(le32(s.obj.data(), 40), 126u);
    EXPECT_EQ(le32(s.obj.data(), 64), 1u);
    EXPECT_EQ(le32(s.obj.data(), 68), 0u);
    EXPECT_EQ(le64(s.obj.data(), 152), 15u);
    // The internal pool ends exactly where the bitmap area starts.
    std::string text = captured([&] { EXPECT_EQ(fsck_spaceman(&s.nx, s.obj.data(), 4096), 0); });
    EXPECT_EQ(text, "");
}

// The bitmap area covers blocks 1000 to 1003. A 15-block pool at 986 ends on 1000 and one at 1003
// starts on the last bitmap block, so both overlap; 1004 is the first start above it that passes.
// Array offsets must leave room for a whole entry: an 8-byte one fits at 4088 but not at 4089, and
// a 2-byte one does not fit at 4095. Bitmap addresses count within the area, so 4 is one too many.
TEST(Spaceman, EachCheckBrokenOnce)
{
    struct {
        uint32_t off, width;
        uint64_t value;
        const char *line;
    } cases[] = {
        {32, 4, 2048, "spaceman block size 2048 doesn't match nx_superblock block size 4096"},
        {48, 8, 99999, "spaceman block count 99999 doesn't match nx_superblock block count 100000"},
        {36, 4, 1000, "spaceman blocks per chunk (1000) isn't consistent with block size (4096)"},
        {56, 8, 5, "spaceman chunk count (5) is inconsistent with block count (100000) & blocks per chunk (32768)"},
        {64, 4, 2, "spaceman cib count (2) is inconsistent with chunk count (4) and chunks per cib (126)"},
        {40, 4, 125, "spaceman chunks per cib is inconsistent with block size: 125"},
        {44, 4, 0, "spaceman cibs per cab is invalid (0)"},
        {68, 4, 1, "spaceman cab count (1) is inconsistent with cib count (1) and cibs per cab: 507"},
        {152, 8, 16, "spaceman ip block count is bad: 16"},
        {160, 4, 2, "spaceman ip bm block count is bad: 2"},
        {168, 8, 0, "spaceman ip bm base address is bad: 0"},
        {168, 8, 100000, "spaceman ip bm base address is bad: 100000"},
        {176, 8, 0, "spaceman ip base address is bad: 0"},
        {176, 8, 986, "spaceman ip bm range (1000, 4) overlaps with spaceman ip range (986, 15)"},
        {176, 8, 1003, "spaceman ip bm range (1000, 4) overlaps with spaceman ip range (1003, 15)"},
        {176, 8, 1004, nullptr},
        {72, 8, 100001, "spaceman free count is too large: 100001 > 100000"},
        {324, 4, 4096, "spaceman ip bitmap array offset 4096 (count 1) is past the object (4096 bytes)"},
        {324, 4, 4089, "spaceman ip bitmap array offset 4089 (count 1) is past the object (4096 bytes)"},
        {324, 4, 4088, nullptr},
        {328, 4, 4095, "spaceman ip bitmap array offset 4095 (count 1) is past the object (4096 bytes)"},
        {336, 8, 6, "spaceman ip bitmap block xid is invalid: 6 > 5"},
        {344, 2, 4, "spaceman ip bitmap block address is invalid: 4 > 4"},
    };
    for (const auto &c : cases) {
        Spaceman s;
        // This row moves the array to the object's last 8 bytes. The value 1 put there is a
        // transaction not above the object's 5, so the row tests the bound alone.
        if (c.off == 324 && c.value == 4088)
            put_le64(s.obj.data(), 4088, 1);
        for (uint32_t i = 0; i < c.width; i++)
            s.obj[c.off + i] = static_cast<uint8_t>(c.value >> (8 * i));
        int rc = 0;
        std::string text = captured([&] { rc = fsck_spaceman(&s.nx, s.obj.data(), 4096); });
        EXPECT_EQ(rc, c.line ? ZE_ECORRUPT : 0) << c.off << " " << text;
        EXPECT_EQ(first_error(text), c.line ? c.line : "") << c.off;
        fsck_run_reset();
    }
}

// The 69 bytes make four full rows and one of five bytes. Rows 0x10 to 0x30 are zero: the first is
// printed and the other two shrink to one ". . ." line. The short last row is padded so that its
// text column lines up, and a blank line ends the dump.
TEST(Hexdump, LayoutAndZeroRuns)
{
    std::vector<uint8_t> b(69, 0);
    // Copies exactly 16 characters, leaving out the literal's NUL. The real full stop (2e) and the
    // unprintable 01 both show as a dot, and only the hex column tells them apart.
    std::memcpy(b.data(), "ABCDEFGHIJKLMN.\x01", 16);
    for (int i = 64; i < 69; i++)
        b[i] = 0x30 + static_cast<uint8_t>(i - 64);
    FILE *f = std::tmpfile();
    hexdump_to(f, b.data(), b.size());
    // C requires a reposition between writing and reading the same stream; without it the loop
    // below would also start at the end.
    std::rewind(f);
    std::string text;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        text += line;
    std::fclose(f);
    EXPECT_EQ(text,
              "0000:  4142 4344 4546 4748 494a 4b4c 4d4e 2e01     |ABCDEFGHIJKLMN..|\n"
              "0010:  0000 0000 0000 0000 0000 0000 0000 0000     |................|\n"
              ". . .\n"
              "0040:  3031 3233 34                                |01234           |\n"
              "\n");
}

} // namespace
