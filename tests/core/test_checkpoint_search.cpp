// Superblock and map checks, the writer's data placement, the highest-xid
// scan and the fall-back to an older checkpoint.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "nx/checkpoint.h"
#include "nx/core_util.h"
#include "nx/nx_mount.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"

using namespace zemt_test;

namespace {

// Checks the checkpoint code in two ways. Some tests hand one superblock, map block or descriptor
// ring to a single check and compare its error code. Others take a device that was formatted and
// committed to, copy a block out, change it, write it back and then mount or read the container
// again. An edited block normally gets a new check value, so that the edited field is the only
// thing wrong with it. The xid in block 0 tells which checkpoint was newest, and a fall-back shows
// up as a mounted xid one lower.
constexpr uint32_t BS = 4096;

// The hooks are members, so they are in place before the first container is made and stay until
// the test ends. Log assertions therefore see lines from formatting and earlier mounts as well as
// from the step under test.
struct CpTest : ::testing::Test {
    FakeClock clock;
    FakeRandom rnd{5};
    LogCapture logs;

    // A container that committed `commits` times and was unmounted.
    std::unique_ptr<TestDevice> container(int commits)
    {
        auto dev = make_container_device(BS, 65536);
        nx_t *nx = nullptr;
        // Whatever formatting prints to standard output is caught here and dropped, which keeps it
        // out of the test report.
        testing::internal::CaptureStdout();
        EXPECT_EQ(format_device(*dev, &nx), 0);
        testing::internal::GetCapturedStdout();
        // The commits run on a fresh mount rather than on the handle left by formatting, so they
        // build on a checkpoint that was read back from the device.
        nx_unmount(nx);
        EXPECT_EQ(mount_device(*dev, &nx), 0);
        for (int i = 0; i < commits; i++)
            EXPECT_EQ(commit_once(nx), 0);
        nx_unmount(nx);
        return dev;
    }
    // Hands out a copy of the block. Changes to it reach the device only through put().
    static std::vector<uint8_t> block(TestDevice &d, uint64_t b)
    {
        std::vector<uint8_t> v(BS);
        d.read_bytes(b * BS, v.data(), BS);
        return v;
    }
    // Takes the bytes by value, so stamping does not touch the caller's vector. With stamp false
    // the old check value stays, and an edited block then fails its checksum.
    static void put(TestDevice &d, uint64_t b, std::vector<uint8_t> v, bool stamp = true)
    {
        if (stamp)
            obj_checksum_set_phys(nullptr, v.data(), BS);
        d.write_bytes(b * BS, v.data(), BS);
    }
};

TEST_F(CpTest, SuperblockSanityTable)
{
    auto dev = container(2);
    // Two commits leave real index and length values in block 0, so the rows that zero them change
    // something.
    const std::vector<uint8_t> base = block(*dev, 0);
    struct Case {
        const char *what;
        std::function<void(nx_superblock_t *)> change;
        // The byte count and verify flag passed to the check. The buffer itself is a full block in
        // every row, even where size says 1024.
        uint32_t size;
        int verify;
        int want;
    } cases[] = {
        {"intact", [](nx_superblock_t *) {}, BS, 1, 0},
        {"short buffer", [](nx_superblock_t *) {}, 1024, 0, ZE_EINVAL},
        {"magic", [](nx_superblock_t *s) { s->nx_magic = 0; }, BS, 1, ZE_EBADMAGIC},
        {"101 volumes", [](nx_superblock_t *s) { s->nx_max_file_systems = 101; }, BS, 1, ZE_ECORRUPT},
        {"unknown incompatible feature, otherwise valid", [](nx_superblock_t *s) { s->nx_incompatible_features |= 4; },
         BS, 1, 0},
        {"unknown incompatible feature with a bad oid",
         [](nx_superblock_t *s) {
             // The unknown bit alone gives 0 in the row before. With oid 2 added the result is
             // ZE_ECORRUPT, so the bit does not cut the other checks short. Refusing the feature
             // is left to the mount, as a later test shows.
             s->nx_incompatible_features |= 4;
             s->nx_o.o_oid = 2;
         },
         BS, 1, ZE_ECORRUPT},
        {"no object map", [](nx_superblock_t *s) { s->nx_omap_oid = 0; }, BS, 1, ZE_ECORRUPT},
        {"areas overlap", [](nx_superblock_t *s) { s->nx_xp_data_base = s->nx_xp_desc_base + 1; }, BS, 1, ZE_ECORRUPT},
        {"next oid below 1024", [](nx_superblock_t *s) { s->nx_next_oid = 1000; }, BS, 1, ZE_ECORRUPT},
        {"descriptor length 1", [](nx_superblock_t *s) { s->nx_xp_desc_len = 1; }, BS, 1, ZE_ECORRUPT},
        {"never committed, unverified",
         [](nx_superblock_t *s) { s->nx_xp_desc_index = s->nx_xp_desc_len = s->nx_xp_data_index = s->nx_xp_data_len = 0; },
         BS, 0, 0},
        {"never committed, verified",
         [](nx_superblock_t *s) { s->nx_xp_desc_index = s->nx_xp_desc_len = s->nx_xp_data_index = s->nx_xp_data_len = 0; },
         BS, 1, ZE_ECORRUPT},
    };
    for (const Case &c : cases) {
        // A fresh copy for each row, so that one row's change does not leak into the next.
        std::vector<uint8_t> b = base;
        c.change(reinterpret_cast<nx_superblock_t *>(b.data()));
        // Without a new check value the changed rows would fail on the checksum and prove nothing
        // about the field they change.
        obj_checksum_set_phys(nullptr, b.data(), BS);
        EXPECT_EQ(nx_superblock_sanity_check(reinterpret_cast<nx_superblock_t *>(b.data()), c.size, c.verify), c.want)
            << c.what;
    }
    std::vector<uint8_t> b = base;
    // One bit flipped after the check value was computed, with verify 0 below: the flag does not
    // turn the checksum test off.
    b[200] ^= 1;
    EXPECT_EQ(nx_superblock_sanity_check(reinterpret_cast<nx_superblock_t *>(b.data()), BS, 0), ZE_ECORRUPT)
        << "a full-size buffer always checks the check value";
}

// A synthetic checkpoint: data ring of 10 blocks at 100, run from index 8.
nx_superblock_t ring_cp(uint32_t index, uint32_t len)
{
    nx_superblock_t cp{};
    cp.nx_o.o_xid = 9;
    cp.nx_block_size = BS;
    cp.nx_xp_data_base = 100;
    cp.nx_xp_data_blocks = 10;
    // The run may start near the ring end. Index 8 in a ring of 10 leaves two blocks, 108 and 109,
    // before it wraps to block 100.
    cp.nx_xp_data_index = index;
    cp.nx_xp_data_len = len;
    return cp;
}

// Builds a stamped map block for cp. A pair in objs is a length in blocks and an offset in the
// data ring, so {3, 8} becomes 12288 bytes at block 108.
std::vector<uint8_t> map_block(const nx_superblock_t &cp, uint64_t paddr, bool last,
                               std::initializer_list<std::pair<uint32_t, uint64_t>> objs)
{
    std::vector<uint8_t> v(BS);
    auto *m = reinterpret_cast<checkpoint_map_phys_t *>(v.data());
    m->cpm_o.o_type = CHECKPOINT_MAP_TYPE;
    // A map block's oid is its own block address, which lets the check notice a block read from
    // the wrong place.
    m->cpm_o.o_oid = paddr;
    m->cpm_o.o_xid = cp.nx_o.o_xid;
    m->cpm_flags = last ? CHECKPOINT_MAP_LAST : 0;
    uint64_t oid = 1100;
    for (auto [blocks, at] : objs) {
        // The count before the increment is the free slot, so cpm_count ends up as the number of
        // pairs.
        checkpoint_mapping_t &e = cpm_entries(m)[m->cpm_count++];
        e.cpm_type = OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN;
        e.cpm_size = blocks * BS;
        e.cpm_oid = oid++;
        e.cpm_paddr = cp.nx_xp_data_base + at;
    }
    obj_checksum_set_phys(nullptr, v.data(), BS);
    return v;
}

// An object must not straddle the ring end: if it does not fit in what is left, it starts at 0.
// Skipped blocks are not part of the run length. In the third row one block goes to 8, slot 9 is
// skipped, three go to 0 to 2 and one to 3, and the length is 1 + 3 + 1 = 5.
TEST(CpPlacement, WriterRuleTable)
{
    struct Case {
        const char *what;
        uint32_t index, len;
        std::initializer_list<std::pair<uint32_t, uint64_t>> objs;
        int want;
    } cases[] = {
        {"3 blocks with 2 left start at 0", 8, 3, {{3, 0}}, 0},
        {"3 blocks with 2 left placed at the ring end", 8, 3, {{3, 8}}, ZE_ECORRUPT},
        {"a skip followed by more objects", 8, 5, {{1, 8}, {3, 0}, {1, 3}}, 0},
        {"objects in map order", 2, 4, {{2, 2}, {2, 4}}, 0},
        {"out of order", 2, 4, {{2, 4}, {2, 2}}, ZE_ECORRUPT},
        {"longer than the run", 2, 3, {{2, 2}, {2, 4}}, ZE_ECORRUPT},
        {"larger than the ring", 0, 9, {{11, 0}}, ZE_ECORRUPT},
        {"no mappings", 2, 2, {}, ZE_ECORRUPT},
    };
    for (const Case &c : cases) {
        nx_superblock_t cp = ring_cp(c.index, c.len);
        std::vector<uint8_t> b = map_block(cp, 50, true, c.objs);
        EXPECT_EQ(nx_checkpoint_map_sanity_check(&cp, reinterpret_cast<checkpoint_map_phys_t *>(b.data()), 50, 1),
                  c.want)
            << c.what;
    }
    // A map that passes at block 50 as the last one, so the two failures below come only from the
    // address and the flag argument.
    nx_superblock_t cp = ring_cp(2, 2);
    std::vector<uint8_t> b = map_block(cp, 50, true, {{2, 2}});
    auto *m = reinterpret_cast<const checkpoint_map_phys_t *>(b.data());
    EXPECT_EQ(nx_checkpoint_map_sanity_check(&cp, m, 51, 1), ZE_ECORRUPT) << "map block at another address";
    EXPECT_EQ(nx_checkpoint_map_sanity_check(&cp, m, 50, 0), ZE_ECORRUPT) << "last flag on a middle block";
}

TEST_F(CpTest, HighestXidTies)
{
    auto dev = make_container_device(BS, 4096);
    // The scan gets just the block size and the place of the descriptor area, here blocks 10 to
    // 17. No container is formatted.
    nx_superblock_t sb0{};
    sb0.nx_block_size = BS;
    sb0.nx_xp_desc_base = 10;
    sb0.nx_xp_desc_blocks = 8;
    auto obj = [&](uint32_t type, uint64_t xid) {
        std::vector<uint8_t> v(BS);
        auto *h = reinterpret_cast<obj_phys_t *>(v.data());
        h->o_type = type;
        h->o_xid = xid;
        h->o_oid = type == NX_SUPERBLOCK_TYPE ? 1 : 0;
        return v;
    };
    uint32_t index = 0;
    uint64_t xid = 0;
    // Nothing has been written to the ring yet, so there is no candidate.
    EXPECT_EQ(nx_checkpoint_find_highest_xid(dev->handle(), &sb0, &index, &xid), ZE_ENOENT);
    // A map and a superblock tie at xid 9. The superblock at index 6 must win, since only it can
    // be mounted from.
    put(*dev, 10 + 5, obj(CHECKPOINT_MAP_TYPE, 9));
    put(*dev, 10 + 6, obj(NX_SUPERBLOCK_TYPE, 9));
    put(*dev, 10 + 2, obj(NX_SUPERBLOCK_TYPE, 8));
    ASSERT_EQ(nx_checkpoint_find_highest_xid(dev->handle(), &sb0, &index, &xid), 0);
    EXPECT_EQ(index, 6u);
    EXPECT_EQ(xid, 9u);
    // The two types swap places. The answer moves to index 5, so the tie is settled by type and
    // not by position.
    put(*dev, 10 + 5, obj(NX_SUPERBLOCK_TYPE, 9));
    put(*dev, 10 + 6, obj(CHECKPOINT_MAP_TYPE, 9));
    ASSERT_EQ(nx_checkpoint_find_highest_xid(dev->handle(), &sb0, &index, &xid), 0);
    EXPECT_EQ(index, 5u);
    // A newer block with a bad check value or an unknown type is passed over.
    std::vector<uint8_t> bad = obj(NX_SUPERBLOCK_TYPE, 20);
    put(*dev, 10 + 7, bad);
    // Changes a byte after put() has stamped the block, so xid 20 is no longer believable.
    dev->write_bytes((10 + 7) * BS + 100, "x", 1);
    // This block has a valid check value and the highest xid, 30. Only its type rules it out.
    put(*dev, 10 + 0, obj(0x7, 30));
    ASSERT_EQ(nx_checkpoint_find_highest_xid(dev->handle(), &sb0, &index, &xid), 0);
    EXPECT_EQ(index, 5u);
    EXPECT_TRUE(logs.contains("invalid checksum"));
    EXPECT_TRUE(logs.contains("found unexpected object type 0x7"));
}

TEST_F(CpTest, BadMapBlockFallsBackOneCheckpoint)
{
    auto dev = container(3);
    nx_superblock_t b0;
    dev->read_bytes(0, &b0, sizeof b0);
    // The run in the descriptor ring starts with the map block and ends with the superblock, so
    // desc_index alone finds the map.
    std::vector<uint8_t> map = block(*dev, b0.nx_xp_desc_base + b0.nx_xp_desc_index);
    map[300] ^= 0xff;
    put(*dev, b0.nx_xp_desc_base + b0.nx_xp_desc_index, map, false);
    nx_t *nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx, "ro"), 0);
    EXPECT_EQ(nx->nx_raw->nx_o.o_xid, b0.nx_o.o_xid - 1);
    EXPECT_TRUE(logs.contains("validation failed for checkpoint"));
    nx_unmount(nx);
}

TEST_F(CpTest, CandidateWithUnknownIncompatibleFeatureStopsTheSearch)
{
    auto dev = container(2);
    nx_superblock_t b0;
    dev->read_bytes(0, &b0, sizeof b0);
    uint32_t D = b0.nx_xp_desc_blocks;
    // The last block of the run is the checkpoint's superblock. The run can wrap: with 8 blocks,
    // index 7 and length 2 it is (7 + 2 - 1) % 8 = 0.
    uint64_t at = b0.nx_xp_desc_base + (b0.nx_xp_desc_index + b0.nx_xp_desc_len - 1) % D;
    std::vector<uint8_t> sb = block(*dev, at);
    reinterpret_cast<nx_superblock_t *>(sb.data())->nx_incompatible_features |= 0x4;
    // Stamped again, so the candidate is whole and is refused for its feature bit alone.
    put(*dev, at, sb);
    nx_t *nx = nullptr;
    // An older checkpoint without the bit exists, yet the mount gives up instead of falling back
    // to it. A damaged block leads to a fall-back, an unsupported feature does not.
    EXPECT_EQ(mount_device(*dev, &nx, "ro"), ZE_EFEATURE);
}

TEST_F(CpTest, UnmountedReaders)
{
    auto dev = container(4);
    nx_superblock_t b0;
    dev->read_bytes(0, &b0, sizeof b0);
    std::vector<uint8_t> buf(BS);
    uint64_t paddr = 0;
    ASSERT_EQ(find_latest_superblock(dev->handle(), buf.data(), &paddr), 0) << logs.lines().size();
    const auto *cp = reinterpret_cast<const nx_superblock_t *>(buf.data());
    EXPECT_EQ(cp->nx_o.o_xid, b0.nx_o.o_xid);
    checkpoint_mapping_t m{};
    ASSERT_EQ(checkpoint_map_search(dev->handle(), cp, OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN, 0, 0, &m), 0);
    EXPECT_EQ(m.cpm_oid, cp->nx_spaceman_oid);
    // No mapping has this type. The call must also leave m as it was, because the address in it is
    // compared further down.
    EXPECT_EQ(checkpoint_map_search(dev->handle(), cp, OBJ_EPHEMERAL | 0x4, 0, 0, &m), ZE_ENOENT);
    void *sm = nullptr;
    uint32_t sm_size = 0;
    uint64_t sm_addr = 0;
    ASSERT_EQ(find_latest_spaceman(dev->handle(), &sm, &sm_size, &sm_addr), 0);
    EXPECT_EQ(sm_addr, m.cpm_paddr);
    uint64_t total = 0, runs = 0;
    struct Acc {
        uint64_t *total, *runs;
    } acc{&total, &runs};
    // The callback receives one free extent at a time. The sum of their lengths has to match the
    // free count the space manager itself records.
    ASSERT_EQ(get_free_extents_info_from_spaceman(
                  dev->handle(), sm, sm_size,
                  [](void *c, uint64_t, uint64_t n) {
                      *static_cast<Acc *>(c)->total += n;
                      (*static_cast<Acc *>(c)->runs)++;
                  },
                  &acc),
              0);
    const auto *sp = static_cast<const spaceman_phys_t *>(sm);
    EXPECT_EQ(total, sp->sm_dev[0].sd_free_count);
    EXPECT_GE(runs, 1u);
    EXPECT_EQ(get_free_extents_info_from_spaceman(dev->handle(), sm, sm_size, nullptr, nullptr), ZE_EINVAL);
    // The reader hands the buffer over to its caller, who frees it with the size it reported.
    core_free(sm, sm_size);
    uint64_t om = 0;
    // With ~0u instead of a volume number the result is the container's own object map.
    ASSERT_EQ(find_latest_omap(dev->handle(), ~0u, &om), 0);
    EXPECT_EQ(om, b0.nx_omap_oid);
}

// A mapping whose size does not fit the checkpoint's run is refused before
// anything is allocated for it.
TEST_F(CpTest, HostileMappingSizeIsRefused)
{
    auto dev = container(1);
    nx_superblock_t b0;
    dev->read_bytes(0, &b0, sizeof b0);
    uint64_t at = b0.nx_xp_desc_base + b0.nx_xp_desc_index;
    std::vector<uint8_t> map = block(*dev, at);
    auto *m = reinterpret_cast<checkpoint_map_phys_t *>(map.data());
    // This is 524287 blocks of 4096 bytes, far more than the run holds.
    cpm_entries(m)[0].cpm_size = 0x7ffff000;
    // The new check value makes the block pass its checksum, so the size has to be caught by the
    // map check.
    put(*dev, at, map);
    nx_t *nx = nullptr;
    // The older checkpoint is the format's.
    ASSERT_EQ(mount_device(*dev, &nx, "ro"), 0);
    EXPECT_EQ(nx->nx_raw->nx_o.o_xid, b0.nx_o.o_xid - 1);
    nx_unmount(nx);
    void *sm = nullptr;
    uint32_t sz = 0;
    uint64_t pa = 0;
    // The unmounted reader reports an error here, where the mount above went back one checkpoint.
    EXPECT_NE(find_latest_spaceman(dev->handle(), &sm, &sz, &pa), 0);
}

} // namespace
