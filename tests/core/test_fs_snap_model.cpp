// Seeded model of files and snapshots: new files, copy-on-write overwrites
// of extents, data removal, snapshot creation (the model is frozen for it),
// deletion in single batches, renaming and remounts. After every step the
// live volume and each snapshot read back as the model has them, and the
// census over every state holds; at the end every snapshot and all data
// go, and the volume's data blocks are all free again.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nx/fs_snap.h"
#include "nx/nx_check.h"
#include "nx/zemt.h"
#include "tests/support/fs_objects.h"
#include "tests/support/snap_files.h"
#include "tests/support/snap_reader.h"

using namespace zemt_test;

namespace {

// A seeded generator drives 80 steps that make the same change twice, once on the volume and once
// in a map from file names to fill bytes. Taking a snapshot copies the live map into the frozen
// set, and from then on that copy says what the snapshot must read back as. Snapshot deletion
// advances one batch per call, so a snapshot can sit half deleted across many steps; it then
// leaves the read-back check but still counts as existing. Each step that reaches its end commits
// before it compares. Every block ever written is tallied, which the freed-block counter has to
// match once everything is gone.
constexpr unsigned EXTENTS = 3;
constexpr uint64_t EXTENT_BLOCKS = 2;

// One byte describes a whole extent because writes here always replace full extents.
struct FileModel {
    uint64_t ino;
    std::vector<uint8_t> fill; // per extent; 0: no data
};
using Model = std::map<std::string, FileModel>;

class SnapModel : public ::testing::TestWithParam<uint32_t>, public SnapVolume {
protected:
    void SetUp() override { ASSERT_TRUE(reset(32768)); }
    // A failed ASSERT leaves the test body before its own reset, so the yield setting is cleared
    // here for the tests that follow.
    void TearDown() override { fs_set_snap_delete_yield(false); }

    // read_xid 0 reads the live volume, any other value the snapshot with that xid. An ASSERT
    // failing in here returns only from this helper.
    void expect_state(uint64_t read_xid, const Model &m, const std::string &what)
    {
        for (const auto &[name, f] : m) {
            std::vector<uint8_t> d = read(read_xid, name);
            // Checked first so that the indexing below stays in range. A file whose data was
            // removed must still read at full length, 3 * 2 blocks, as zeros.
            ASSERT_EQ(d.size(), EXTENTS * EXTENT_BLOCKS * bs) << what << " " << name;
            // One byte per extent is sampled, at offset 7 of its first block: extent 2 starts at
            // block 4.
            for (unsigned e = 0; e < EXTENTS; e++)
                ASSERT_EQ(d[e * EXTENT_BLOCKS * bs + 7], f.fill[e]) << what << " " << name << " extent " << e;
        }
    }
};

TEST_P(SnapModel, LiveAndEverySnapshotEqualTheModel)
{
    // All choices come from this one generator, so a seed replays the same history; one extra draw
    // changes every later step.
    std::mt19937 rng(GetParam());
    Model live;
    std::map<std::string, Model> frozen; // snapshot name -> model
    std::map<std::string, std::string> renamed;
    unsigned next_file = 0, next_snap = 0;
    const uint64_t base_freed = blocks_freed();
    // Counts blocks ever written, not blocks in use: a new file adds 6 and each overwrite 2 more,
    // and removal subtracts nothing.
    uint64_t data_blocks = 0;
    fs_set_snap_delete_yield(true); // each call one batch: deletions run across other steps
    std::map<std::string, bool> deleting;
    unsigned made = 0, deleted = 0, renames = 0, remounts = 0;

    for (int step = 0; step < 80; step++) {
        const unsigned op = rng() % 10;
        // live never shrinks, so the second test matters only at the start, where it keeps the
        // modulo by live.size() below from dividing by zero.
        if (op < 2 || live.empty()) {
            const std::string n = "f" + std::to_string(next_file++);
            const uint8_t fill = uint8_t('A' + rng() % 26);
            FileModel f{make_file(n, EXTENTS, EXTENT_BLOCKS, fill), std::vector<uint8_t>(EXTENTS, fill)};
            ASSERT_NE(f.ino, 0u);
            data_blocks += EXTENTS * EXTENT_BLOCKS;
            live[n] = f;
        } else if (op < 5) {
            auto it = std::next(live.begin(), long(rng() % live.size()));
            const unsigned e = rng() % EXTENTS;
            // Overwrites use lower case and new files upper case, so a stale original extent can't
            // pass for an overwritten one.
            const uint8_t fill = uint8_t('a' + rng() % 26);
            overwrite(it->second.ino, e * EXTENT_BLOCKS * bs, EXTENT_BLOCKS, fill);
            data_blocks += EXTENT_BLOCKS;
            it->second.fill[e] = fill;
        } else if (op == 5) {
            auto it = std::next(live.begin(), long(rng() % live.size()));
            remove_data(it->second.ino);
            // The entry stays with zero fills, so a later step may overwrite one extent of the
            // emptied file and leave the other two as holes.
            it->second.fill.assign(EXTENTS, 0);
        } else if (op == 6) {
            const std::string n = "snap-" + std::to_string(next_snap++);
            commit();
            ASSERT_NE(take_snap(n), 0u);
            frozen[n] = live;
            made++;
        } else if (op == 7 && !frozen.empty()) {
            auto it = std::next(frozen.begin(), long(rng() % frozen.size()));
            // A copy, because erasing the iterator would destroy the key while n is still needed.
            const std::string n = it->first;
            bool again = false;
            ASSERT_EQ(delete_clone_fs(fs, snap_xid(n), &again), 0) << n;
            deleting[n] = true;
            if (!again) {
                frozen.erase(it);
                deleting.erase(n);
                deleted++;
            }
        } else if (op == 8 && !frozen.empty()) {
            auto it = std::next(frozen.begin(), long(rng() % frozen.size()));
            // Nothing has changed yet, so leaving the step here without its commit and checks
            // loses nothing.
            if (deleting.count(it->first))
                continue;
            const std::string to = it->first + "r";
            jobj_snap_metadata_t *m = nullptr;
            jobj_snap_name_t *old = nullptr;
            ASSERT_EQ(fs_lookup_snapshot_metadata_by_name(fs, u8(it->first), it->first.size(), &m, &old), 0);
            {
                VolTx t(v->nx, fs);
                ASSERT_EQ(fs_rename_snapshot(fs, m, old, u8(to), to.size(), t.xid), 0);
            }
            jobj_release(&m->hdr);
            jobj_release(&old->hdr);
            // Insert before erase: the old entry is the source of the copy, and inserting into a
            // map keeps its iterators valid.
            frozen[to] = it->second;
            frozen.erase(it);
            renames++;
        } else if (op == 9) {
            commit();
            ASSERT_TRUE(remount());
            remounts++;
        }
        commit();
        SCOPED_TRACE("step " + std::to_string(step));
        expect_state(0, live, "live");
        uint64_t deleting_xid = 0;
        for (const auto &[n, m] : frozen) {
            const uint64_t x = snap_xid(n);
            ASSERT_NE(x, 0u) << n;
            if (deleting.count(n))
                deleting_xid = x; // its blocks go while its records stay
            else
                expect_state(x, m, n);
        }
        ASSERT_EQ(snapshot_census(fs, deleting_xid), "");
        // A half-deleted snapshot is still in frozen and must still be counted by the volume.
        EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, frozen.size());
    }

    EXPECT_GT(made, 2u);
    EXPECT_GT(deleted + renames + remounts, 2u);

    // Everything goes: every data block written comes back.
    fs_set_snap_delete_yield(false);
    // Goes in name order, not creation order ("snap-10" before "snap-2"), and also finishes
    // deletions left half done by the loop.
    for (const auto &[n, m] : frozen)
        ASSERT_EQ(delete_all_of(snap_xid(n)), 0) << n;
    for (const auto &[n, f] : live)
        remove_data(f.ino);
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 0u);
    // A file of 6 blocks with two overwrites contributes 10. A leaked block makes the left side
    // smaller, a block freed twice makes it larger.
    EXPECT_EQ(blocks_freed() - base_freed, data_blocks);
    EXPECT_EQ(snapshot_census(fs), "");
    EXPECT_EQ(nx_check(v->nx), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SnapModel, ::testing::Values(1u, 2u, 3u, 20261227u));

} // namespace
