// Reference counts of physical extents: the edge cases as one table, a
// seeded model of counts per block (no snapshots, snapshots, demonstration
// mode), malformed records, the neighbour lock and direct record writes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <vector>

#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/tree.h"
#include "tests/common/test_env.h"
#include "tests/support/fake_objcache_logs.h"
#include "tests/support/records_volume_test.h"

using namespace zemt_test;

namespace {

// The log lines expected in kEdgeCases spell this number out ("40000+20", "gap at 40010"), so they
// must change with it. data_frees() also takes it as its lower bound, which works only while the
// trees' own blocks lie below it.
constexpr uint64_t B = 40000; // data blocks, clear of the blocks the trees take
constexpr uint64_t OWN = 0x77;
// FE and FF stand in the owner field of records made to cover a gap: FE in a New record after a
// reference, FF in an Update record. A count that reaches 0 under either removes the record and
// frees no blocks, unless the update passes the allocation flag with an owner of its own.
constexpr uint64_t FE = PEXT_OWNER_REF_GAP;
constexpr uint64_t FF = PEXT_OWNER_SNAP_GAP;
constexpr uint8_t NEW = PEXT_KIND_NEW;
constexpr uint8_t UPD = PEXT_KIND_UPDATE;

// One record in decoded form: start comes from the key, the rest from the value. The defaulted
// comparison goes field by field, so a whole tree can be checked against a list of these with one
// EXPECT_EQ.
struct Rec {
    uint64_t start, len;
    uint8_t kind;
    uint64_t owner;
    int32_t refcnt;
    bool operator==(const Rec &) const = default;
};

// GoogleTest uses this to print a record when a comparison fails. The kind is cast to int because
// a uint8_t would be written as a character, and the stream goes back to decimal because std::hex
// would otherwise stay on for the count.
std::ostream &operator<<(std::ostream &os, const Rec &r)
{
    return os << "{" << r.start << "+" << r.len << " kind " << int(r.kind) << " owner 0x" << std::hex << r.owner
              << std::dec << " refcnt " << r.refcnt << "}";
}

using Bytes = std::vector<uint8_t>;

// The kind can be overridden to build a key that does not belong in this tree, or the JOBJ_ANY key
// from which dump_raw() starts its walk.
Bytes key_of(uint64_t start, uint8_t kind = JOBJ_PHYS_EXTENT)
{
    Bytes k(8);
    const uint64_t h = jkey_make(start, kind);
    std::memcpy(k.data(), &h, 8);
    return k;
}

// Length and kind share the first word, with the kind above the length bits; dump() splits them
// again. The length is not masked here, so one above PEXT_LEN_MASK would spill into the kind.
Bytes val_of(uint64_t len, uint8_t kind, uint64_t owner, int32_t refcnt)
{
    phys_ext_val_t v{len | uint64_t(kind) << OBJ_TYPE_SHIFT, owner, refcnt};
    Bytes b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

// The tests build a tree record by record, run one update and read the whole tree back. Set-up
// writes go around the code under test, so a mistake there cannot hide in the starting state.
class PhysExtent : public RecordsVolumeTest {
protected:
    // A fresh volume for each case of a table.
    void reset()
    {
        // The demonstration flag is cleared as well, so a case that switched it on cannot affect
        // the next one. Snapshot counts and flags must be set after this call, not before.
        open_volume({});
        env.nx->nx_demo_mode = 0;
    }
    // Changes only the count in the volume superblock; no snapshot is taken. The count decides
    // whether dereferencing a gap is recorded as an Update of -1 or leaves the tree as it was.
    void set_snapshots(uint64_t n) { vol->set_sb64(ZEMT_SB_NUM_SNAPSHOTS, n); }
    uint64_t total_freed() { return vol->sb64(ZEMT_SB_TOTAL_BLOCKS_FREED); }

    // Raw entries, as a damaged tree may hold them.
    void put_raw(const Bytes &k, const Bytes &v)
    {
        // Goes straight to tree_insert(), which skips the checks and the merging of
        // insert_phys_extent(). Zero lengths, wrong kinds and overlaps therefore land in the tree
        // exactly as given.
        obj_t *t;
        ASSERT_EQ(fs_get_tree_current(fs(), FS_TREE_EXTENTREF, xid(), &t), 0);
        ASSERT_EQ(tree_insert(t, 0, k.data(), uint32_t(k.size()), v.data(), uint32_t(v.size()), xid()), 0);
        obj_release(t);
    }
    void put(const Rec &r)
    {
        put_raw(key_of(r.start), val_of(r.len, r.kind, r.owner, r.refcnt));
        // Blocks a record owns were handed out: frees of them are sound.
        if (!pext_owner_is_sentinel(r.owner))
            env.sm.adopt(r.start, r.len);
    }

    // Returns the entries in key order as plain bytes, without decoding them, so that malformed
    // ones can be compared before and after an update.
    std::vector<std::pair<Bytes, Bytes>> dump_raw()
    {
        obj_t *t;
        EXPECT_EQ(fs_get_tree_current(fs(), FS_TREE_EXTENTREF, 0, &t), 0);
        std::vector<std::pair<Bytes, Bytes>> out;
        Bytes k(64), v(64);
        Bytes cur = key_of(0, JOBJ_ANY);
        for (bool first = true;; first = false) {
            std::memcpy(k.data(), cur.data(), cur.size());
            // Both lengths are passed by address and come back as the sizes found, so they are set
            // again on each turn: klen to the key searched for, vlen to the room in the buffer.
            uint32_t klen = uint32_t(cur.size()), vlen = uint32_t(v.size());
            // The first search accepts an entry equal to the start key. Later ones must be
            // strictly greater, or the entry just read would be found again and the loop would not
            // end.
            int e = first ? tree_lookup_ge(t, 0, k.data(), &klen, uint32_t(k.size()), v.data(), &vlen, nullptr)
                          : tree_lookup_gt(t, 0, k.data(), &klen, uint32_t(k.size()), v.data(), &vlen, nullptr);
            if (e) {
                EXPECT_EQ(e, ZE_ENOENT);
                break;
            }
            cur.assign(k.begin(), k.begin() + klen);
            out.emplace_back(cur, Bytes(v.begin(), v.begin() + vlen));
        }
        obj_release(t);
        return out;
    }
    // Needs entries with an 8-byte key and a full-size value, since it copies those sizes out of
    // each. The test of malformed records compares dump_raw() instead.
    std::vector<Rec> dump()
    {
        std::vector<Rec> out;
        for (auto &[k, v] : dump_raw()) {
            uint64_t h;
            phys_ext_val_t pv;
            EXPECT_EQ(k.size(), 8u);
            EXPECT_EQ(v.size(), sizeof pv);
            std::memcpy(&h, k.data(), 8);
            std::memcpy(&pv, v.data(), sizeof pv);
            // The kind is the top four bits of the word and the length is what PEXT_LEN_MASK
            // keeps, which undoes the packing in val_of().
            out.push_back({jkey_obj_id(h), pv.len_and_kind & PEXT_LEN_MASK, uint8_t(pv.len_and_kind >> 60),
                           pv.owning_obj_id, pv.refcnt});
        }
        return out;
    }
    // Frees of data blocks since the mark (the trees' own blocks left out).
    std::vector<std::pair<uint64_t, uint64_t>> data_frees(size_t mark)
    {
        // The mark is the size of the log taken before the update. Runs are returned in the order
        // they were logged and are not joined, so the edge cases also fix how the frees are
        // divided: {B, 8} must arrive as one free.
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (size_t i = mark; i < env.sm.free_log.size(); i++) {
            auto [at, n, x] = env.sm.free_log[i];
            if (at >= B)
                out.emplace_back(at, uint64_t(n));
        }
        return out;
    }

    int update(uint64_t first, uint64_t count, int32_t delta, bool alloc = false, uint64_t owner = 0)
    {
        obj_t *t;
        int err = fs_get_tree_current(fs(), FS_TREE_EXTENTREF, xid(), &t);
        if (err)
            return err;
        // The -1 says that the caller holds no range lock; HeldSlotIsReusedAndReleased passes a
        // real slot in that place.
        err = zemt_update_phys_range(fs(), xid(), t, first, count, delta, -1, alloc, owner);
        obj_release(t);
        return err;
    }
};

// ---- The edge cases -------------------------------------------------------------------------------

struct EdgeCase {
    const char *name;
    // Records put in the tree before the call; they must be in key order, because after is
    // compared with a dump in that order and the two are easiest to read side by side.
    std::vector<Rec> before;
    uint64_t first, count;
    int32_t delta;
    bool alloc;
    // Decides whether blocks are freed only when alloc is set. Otherwise the owner stored in the
    // record decides, and the rows pass 0.
    uint64_t owner;
    bool snapshots;
    int rc;
    std::vector<Rec> after;
    std::vector<std::pair<uint64_t, uint64_t>> frees;
    const char *log; // a line that must be logged, or null
};

// Two rows traced. Dereferencing B+10..B+19 takes its count from 2 to 1, equal to both neighbours,
// so three records become {B, 30}. Dereferencing B+5..B+14 over counts 1 and 2 frees B+5..B+9,
// leaves B+10..B+14 at 1 and B+15..B+19 at 2. In the refused dereference across a gap, the first
// ten blocks keep count 1 although they come before the gap, so the gap must be found before
// anything is written. That call still returns 0.
const EdgeCase kEdgeCases[] = {
    {"dereferencing a whole record frees it", {{B, 8, NEW, OWN, 1}}, B, 8, -1, false, 0, false, 0, {}, {{B, 8}}},
    {"referencing the middle third splits in three",
     {{B, 30, NEW, OWN, 1}}, B + 10, 10, 1, false, 0, false, 0,
     {{B, 10, NEW, OWN, 1}, {B + 10, 10, NEW, OWN, 2}, {B + 20, 10, NEW, OWN, 1}}, {}},
    {"dereferencing the middle third merges back",
     {{B, 10, NEW, OWN, 1}, {B + 10, 10, NEW, OWN, 2}, {B + 20, 10, NEW, OWN, 1}}, B + 10, 10, -1, false, 0, false,
     0, {{B, 30, NEW, OWN, 1}}, {}},
    {"dereferencing across a gap without snapshots changes nothing",
     {{B, 10, NEW, OWN, 1}, {B + 15, 5, NEW, OWN, 1}}, B, 20, -1, false, 0, false, 0,
     {{B, 10, NEW, OWN, 1}, {B + 15, 5, NEW, OWN, 1}}, {},
     "Attempted to dereference range 40000+20 but it isn't entirely there! (found gap at 40010, next range at "
     "40015+5)"},
    {"referencing across a gap without snapshots records the gap as New",
     {{B, 10, NEW, OWN, 1}}, B, 15, 1, false, 0, false, 0, {{B, 10, NEW, OWN, 2}, {B + 10, 5, NEW, FE, 1}}, {},
     "Attempted to reference range 40000+15"},
    {"referencing over a straddling record splits it and fills the gap",
     {{B + 5, 10, NEW, OWN, 1}}, B, 10, 1, false, 0, false, 0,
     {{B, 5, NEW, FE, 1}, {B + 5, 5, NEW, OWN, 2}, {B + 10, 5, NEW, OWN, 1}}, {}, "found gap at 40000"},
    {"dereferencing blocks without a record while snapshots exist", {}, B, 4, -1, false, 0, true, 0,
     {{B, 4, UPD, FF, -1}}, {}},
    {"an allocation beside an equal New record extends it",
     {{B, 10, NEW, OWN, 1}}, B + 10, 5, 1, true, OWN, false, 0, {{B, 15, NEW, OWN, 1}}, {}},
    {"an allocation beside another owner's record stays apart",
     {{B, 10, NEW, OWN, 1}}, B + 10, 5, 1, true, OWN + 1, false, 0,
     {{B, 10, NEW, OWN, 1}, {B + 10, 5, NEW, OWN + 1, 1}}, {}},
    {"a count reaching 0 under the referenced-gap owner frees nothing",
     {{B, 5, NEW, FE, 1}}, B, 5, -1, false, 0, false, 0, {}, {}},
    {"a count reaching 0 under the snapshot-gap owner frees nothing",
     {{B, 5, UPD, FF, 1}}, B, 5, -1, false, 0, true, 0, {}, {}},
    {"with the allocation flag the given owner decides the free",
     {{B, 5, UPD, FF, 1}}, B, 5, -1, true, OWN, true, 0, {}, {{B, 5}}},
    {"dereferencing the head of a record", {{B, 10, NEW, OWN, 1}}, B, 4, -1, false, 0, false, 0,
     {{B + 4, 6, NEW, OWN, 1}}, {{B, 4}}},
    {"dereferencing across two records frees only what reaches 0",
     {{B, 10, NEW, OWN, 1}, {B + 10, 10, NEW, OWN, 2}}, B + 5, 10, -1, false, 0, false, 0,
     {{B, 5, NEW, OWN, 1}, {B + 10, 5, NEW, OWN, 1}, {B + 15, 5, NEW, OWN, 2}}, {{B + 5, 5}}},
    {"an exact rewrite merges with both neighbours",
     {{B, 10, NEW, OWN, 2}, {B + 10, 10, NEW, OWN, 1}, {B + 20, 10, NEW, OWN, 2}}, B + 10, 10, 1, false, 0, false,
     0, {{B, 30, NEW, OWN, 2}}, {}},
    {"rewritten pieces merge with the record before them",
     {{B, 10, NEW, OWN, 2}, {B + 10, 10, NEW, OWN, 1}, {B + 20, 10, NEW, OWN, 1}}, B + 10, 20, 1, false, 0, false,
     0, {{B, 30, NEW, OWN, 2}}, {}},
    {"a delta of 0 is refused", {{B, 5, NEW, OWN, 1}}, B, 5, 0, false, 0, false, ZE_EINVAL, {{B, 5, NEW, OWN, 1}}, {}},
    {"a range from block 0 is refused", {}, 0, 5, 1, false, 0, false, ZE_EINVAL, {}, {}},
    {"a range past the container is refused", {}, (1 << 16) - 2, 5, 1, false, 0, false, ZE_EINVAL, {}, {}},
};

TEST_P(PhysExtent, EdgeCases)
{
    for (const EdgeCase &c : kEdgeCases) {
        SCOPED_TRACE(c.name);
        reset();
        set_snapshots(c.snapshots ? 1 : 0);
        for (const Rec &r : c.before)
            put(r);
        // Taken after the set-up, so that only the update's own frees are counted.
        const size_t mark = env.sm.free_log.size();
        const uint64_t freed0 = total_freed();
        objcache_test::Logs logs;
        EXPECT_EQ(update(c.first, c.count, c.delta, c.alloc, c.owner), c.rc);
        EXPECT_EQ(dump(), c.after);
        EXPECT_EQ(data_frees(mark), c.frees);
        uint64_t n = 0;
        // The superblock's counter of freed blocks must rise by the sum of the expected runs, and
        // stay put for rows that free nothing.
        for (auto &f : c.frees)
            n += f.second;
        EXPECT_EQ(total_freed() - freed0, n);
        EXPECT_EQ(env.sm.errors, 0u);
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log)) << (logs.lines().empty() ? "" : logs.lines().back());
        }
        // Holds for the rows that return ZE_EINVAL too: no way out of the update may leave a slot
        // taken.
        EXPECT_EQ(vol->rec()->range_count, 0u) << "the range lock is released";
    }
}

// ---- The model --------------------------------------------------------------------------------------

// Per block: count, kind and owner, as the records must say.
struct BlockState {
    // May be negative: dereferencing an unrecorded block starts it at -1 when gaps become Update
    // records. A block without a record has no entry in the model, so a count of 0 is never
    // stored.
    int32_t count;
    uint8_t kind;
    uint64_t owner;
    bool operator==(const BlockState &) const = default;
};

enum class Mode { plain, snapshots, demo };

// Each round applies one random change to the volume and to a map with an entry per block, then
// compares the whole tree with the map. Working per block keeps the model free of splitting and
// merging, which are checked separately on the records.
TEST_P(PhysExtent, ModelOfCountsPerBlock)
{
    // Small on purpose of overlap: with changes of up to 24 blocks, ranges soon meet existing
    // records, their edges and the gaps between them.
    constexpr uint64_t W = 192; // blocks of the window the changes fall in
    objcache_test::Logs quiet;  // gap messages by the hundred
    for (Mode mode : {Mode::plain, Mode::snapshots, Mode::demo}) {
        SCOPED_TRACE(int(mode));
        reset();
        set_snapshots(mode == Mode::snapshots ? 2 : 0);
        // Must follow reset(), which clears the flag. The snapshot count is 0 in this mode, so the
        // flag alone has to make gaps become Update records.
        env.nx->nx_demo_mode = mode == Mode::demo;
        const bool gaps_update = mode != Mode::plain;
        // Each tree type and mode gets its own sequence, repeatable from the same seed. The factor
        // 7 keeps them apart because mode only adds 0 to 2: parameters 2 and 4 give offsets 14 to
        // 16 and 28 to 30.
        std::mt19937_64 rng(zemt_test::seed() + GetParam() * 7 + int(mode));
        std::map<uint64_t, BlockState> model;
        uint64_t expect_freed = 0;
        const int ops = 400 * int(zemt_test::scale());
        for (int i = 0; i < ops; i++) {
            SCOPED_TRACE(i);
            const uint64_t first = B + rng() % W;
            uint64_t count = 1 + rng() % 24;
            // Cuts the range at the end of the window: first = B+190 leaves at most 2 blocks. As
            // first is at most B+191, the count stays at least 1.
            count = std::min(count, B + W - first);
            // Out of ten, 0 to 2 allocate, 3 to 6 add a reference and 7 to 9 drop one.
            const int kind_of_op = int(rng() % 10);
            const size_t mark = env.sm.free_log.size();
            std::set<uint64_t> freed_now;
            if (kind_of_op < 3) {
                // Fresh blocks only: the run of unrecorded blocks from first.
                uint64_t n = 0;
                while (n < count && !model.count(first + n))
                    n++;
                if (n == 0)
                    continue;
                // With just three owners, neighbouring allocations often share one and must merge,
                // and often differ and must stay apart.
                const uint64_t owner = 1 + rng() % 3;
                env.sm.adopt(first, n);
                ASSERT_EQ(update(first, n, 1, true, owner), 0);
                for (uint64_t b = first; b < first + n; b++)
                    model[b] = {1, NEW, owner};
            } else {
                const int32_t d = kind_of_op < 7 ? 1 : -1;
                bool whole = true;
                // Worked out from the model before it changes, because the loop further down fills
                // gaps in and removes entries.
                for (uint64_t b = first; b < first + count; b++)
                    whole = whole && model.count(b);
                ASSERT_EQ(update(first, count, d), 0);
                // Without snapshots a dereference across a gap changes nothing.
                const bool refused = d < 0 && !whole && !gaps_update;
                for (uint64_t b = first; !refused && b < first + count; b++) {
                    auto it = model.find(b);
                    if (it == model.end()) {
                        // In plain mode only a reference gets here, since a dereference that meets
                        // a gap was refused as a whole. A New record therefore never starts with a
                        // negative count.
                        model[b] = gaps_update ? BlockState{d, UPD, FF} : BlockState{d, NEW, FE};
                        continue;
                    }
                    // Zero can be reached from either side. A block at -1 under FF that is
                    // referenced goes to 0 and its entry disappears, but nothing is freed because
                    // its owner is a sentinel.
                    if ((it->second.count += d) == 0) {
                        if (!pext_owner_is_sentinel(it->second.owner))
                            freed_now.insert(b);
                        model.erase(it);
                    }
                }
            }
            std::set<uint64_t> freed_seen;
            // Frees are spread out to single blocks, so their division into runs does not matter
            // here. A failed insert means one update freed the same block twice.
            for (auto [at, n] : data_frees(mark))
                for (uint64_t b = at; b < at + n; b++)
                    ASSERT_TRUE(freed_seen.insert(b).second) << "block " << b << " freed twice";
            ASSERT_EQ(freed_seen, freed_now);
            expect_freed += freed_now.size();
            ASSERT_EQ(total_freed(), expect_freed);
            ASSERT_EQ(env.sm.errors, 0u);

            const std::vector<Rec> recs = dump();
            std::map<uint64_t, BlockState> seen;
            for (size_t k = 0; k < recs.size(); k++) {
                const Rec &r = recs[k];
                ASSERT_GT(r.len, 0u) << r;
                if (k) {
                    const Rec &p = recs[k - 1];
                    ASSERT_LE(p.start + p.len, r.start) << p << " overlaps " << r;
                    // Touching records with the same count and owner must have been merged. The
                    // kind need not be compared: in this model FF always goes with Update, and FE
                    // and owners 1 to 3 with New.
                    ASSERT_FALSE(p.start + p.len == r.start && p.refcnt == r.refcnt && p.owner == r.owner)
                        << p << " and " << r << " should be one record";
                }
                for (uint64_t b = r.start; b < r.start + r.len; b++)
                    seen[b] = {r.refcnt, r.kind, r.owner};
            }
            // Map equality works both ways: it catches a block missing from the tree as well as
            // one the tree should not hold.
            ASSERT_EQ(seen, model);
            // About one round in 25 moves on to a new transaction, so later updates also work on
            // records written in an earlier one.
            if (rng() % 25 == 0)
                vol->begin_tx();
        }
    }
}

// ---- Malformed records ----------------------------------------------------------------------------

struct CorruptCase {
    const char *name;
    // Good records go in through put(), which also adopts their blocks; raw entries follow through
    // put_raw(), with no adoption.
    std::vector<Rec> good;
    std::vector<std::pair<Bytes, Bytes>> raw;
    uint64_t first, count;
    int32_t delta;
    bool snapshots;
};

// Several rows place a sound record before the bad one. In the row with the New record of count 0,
// B..B+4 could be freed before the bad record at B+5 is reached, yet no free is expected, so the
// whole range has to be checked before the first change. The record of length 0 at B lies outside
// the range B+5..B+7, which shows that the neighbour before the range is checked too.
const CorruptCase kCorrupt[] = {
    {"a record of length 0 inside the range", {{B, 10, NEW, OWN, 1}}, {{key_of(B + 12), val_of(0, NEW, OWN, 1)}}, B,
     20, -1, true},
    {"a record of length 0 just before the range", {}, {{key_of(B), val_of(0, NEW, OWN, 1)}}, B + 5, 3, 1, false},
    {"a record passing the container's last block", {}, {{key_of((1 << 16) - 6), val_of(100, NEW, OWN, 1)}},
     (1 << 16) - 16, 10, 1, false},
    {"a record of the largest length", {{B + 20, 5, NEW, OWN, 1}}, {{key_of(B), val_of(PEXT_LEN_MASK, NEW, OWN, 1)}},
     B + 10, 20, -1, false},
    {"a key of another kind", {{B, 3, NEW, OWN, 1}}, {{key_of(B + 3, JOBJ_INODE), val_of(4, NEW, OWN, 1)}}, B, 10,
     1, false},
    {"a value that is short", {{B, 3, NEW, OWN, 1}}, {{key_of(B + 3), Bytes(16, 1)}}, B, 10, 1, false},
    {"records that overlap", {{B, 10, NEW, OWN, 1}, {B + 5, 10, NEW, OWN, 1}}, {}, B, 20, 1, false},
    {"a New record of count 0 dereferenced after a freeable one",
     {{B, 5, NEW, OWN, 1}}, {{key_of(B + 5), val_of(5, NEW, OWN, 0)}}, B, 10, -1, false},
    {"a New record of negative count referenced", {}, {{key_of(B), val_of(5, NEW, OWN, -3)}}, B, 5, 1, false},
    {"an Update record without snapshots", {{B, 5, NEW, OWN, 1}}, {{key_of(B + 5), val_of(5, UPD, FF, 2)}}, B, 10, 1,
     false},
    {"a count that would overflow", {{B, 5, NEW, OWN, INT32_MAX}}, {}, B, 5, 1, false},
};

// An update that meets a malformed record must be all or nothing: the same bytes in the tree, no
// frees, the same counter and no lock left behind.
TEST_P(PhysExtent, MalformedRecordsChangeNothing)
{
    for (const CorruptCase &c : kCorrupt) {
        SCOPED_TRACE(c.name);
        reset();
        set_snapshots(c.snapshots ? 1 : 0);
        for (const Rec &r : c.good)
            put(r);
        for (auto &[k, v] : c.raw)
            put_raw(k, v);
        const auto before = dump_raw();
        const size_t mark = env.sm.free_log.size();
        const uint64_t freed0 = total_freed();
        objcache_test::Logs logs;
        EXPECT_EQ(update(c.first, c.count, c.delta), ZE_ECORRUPT);
        EXPECT_EQ(dump_raw(), before);
        EXPECT_TRUE(data_frees(mark).empty());
        EXPECT_EQ(total_freed(), freed0);
        EXPECT_EQ(vol->rec()->range_count, 0u);
    }
}

// ---- Direct record writes --------------------------------------------------------------------------

TEST_P(PhysExtent, InsertRefusesUnsoundRecords)
{
    // The expected log texts quote the wording of the checks, so rewording a message means
    // changing it here. Demonstration mode lifts the need for snapshots from Update records, but
    // not the need for a positive count from New ones.
    struct {
        const char *name;
        uint8_t kind;
        int32_t refcnt;
        bool demo;
        int rc;
        const char *log;
    } cases[] = {
        {"New of count 0", NEW, 0, false, ZE_ECORRUPT, "kind == NEW && refcnt = 0"},
        {"New of count -1, in demonstration mode too", NEW, -1, true, ZE_ECORRUPT, "kind == NEW && refcnt = -1"},
        {"Update without snapshots", UPD, 1, false, ZE_ECORRUPT, "key.hdr.kind != NEW && numsnapshots == 0"},
        {"Update in demonstration mode", UPD, 1, true, 0, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        env.nx->nx_demo_mode = c.demo;
        obj_t *t;
        ASSERT_EQ(fs_get_tree_current(fs(), FS_TREE_EXTENTREF, xid(), &t), 0);
        const phys_ext_val_t v{4 | uint64_t(c.kind) << OBJ_TYPE_SHIFT, OWN, c.refcnt};
        objcache_test::Logs logs;
        // The neighbours argument is null and no range lock is taken, so the result rests on the
        // checks of the record itself.
        EXPECT_EQ(insert_phys_extent(fs(), xid(), t, B, &v, nullptr), c.rc);
        obj_release(t);
        if (c.log) {
            EXPECT_TRUE(logs.contains(c.log));
        }
        EXPECT_EQ(dump().size(), c.rc ? 0u : 1u);
    }
}

// The new record fills B+10..B+14 exactly between two records of the same owner and count, so 10 +
// 5 + 5 blocks must end up as one record of 20.
TEST_P(PhysExtent, InsertMergesWithEqualNeighbours)
{
    put({B, 10, NEW, OWN, 1});
    put({B + 15, 5, NEW, OWN, 1});
    obj_t *t;
    ASSERT_EQ(fs_get_tree_current(fs(), FS_TREE_EXTENTREF, xid(), &t), 0);
    int slot = -1;
    phys_ext_neighbours_t nb;
    // The last block is inclusive: five blocks from B+10 end at B+14. The lock stays held until
    // after the insert, because nb describes the neighbours as they were found under it.
    ASSERT_EQ(lock_phys_range(fs(), t, B + 10, B + 14, &slot, &nb), 0);
    EXPECT_EQ(nb.flags, PEXT_NB_PREV | PEXT_NB_NEXT | PEXT_NB_PREV_ADJACENT | PEXT_NB_NEXT_ADJACENT);
    const phys_ext_val_t v{5 | uint64_t(NEW) << OBJ_TYPE_SHIFT, OWN, 1};
    EXPECT_EQ(insert_phys_extent(fs(), xid(), t, B + 10, &v, &nb), 0);
    phys_range_unlock(fs(), slot);
    obj_release(t);
    EXPECT_EQ(dump(), (std::vector<Rec>{{B, 20, NEW, OWN, 1}}));
    EXPECT_EQ(nb.flags & (PEXT_NB_NEXT | PEXT_NB_PREV_ADJACENT), 0) << "the next record was merged in";
    // The insert must bring nb up to date as well as the tree: the record before is now the merged
    // one, starting at B with 20 blocks.
    EXPECT_EQ(nb.prev.hdr.oid, B);
    EXPECT_EQ(nb.prev.len, 20u);
}

// ---- The neighbour lock -------------------------------------------------------------------------------

TEST_P(PhysExtent, LockCoversEveryTouchingRecord)
{
    // The lock takes in at least one block on each side, so B+10..B+19 locks B+9..B+20, and it
    // grows to the full length of any record that overlaps or touches the range. A record {B+25,
    // 15} reaching in from the right moves the end to B+39. Records ending at B+8 or starting at
    // B+21 do not touch and change nothing. The ADJACENT flags mark records that touch without
    // overlapping. For a range at block 1 the lock starts at 1, not at block 0.
    struct {
        const char *name;
        std::vector<Rec> recs;
        uint64_t first, last;
        uint8_t flags;
        uint64_t lock_first, lock_last;
    } cases[] = {
        {"no records", {}, B + 10, B + 19, 0, B + 9, B + 20},
        {"records reaching in from both sides",
         {{B, 20, NEW, OWN, 1}, {B + 25, 15, NEW, OWN, 1}}, B + 10, B + 29,
         PEXT_NB_PREV | PEXT_NB_NEXT, B, B + 39},
        {"records touching both ends",
         {{B, 10, NEW, OWN, 1}, {B + 20, 15, NEW, OWN, 1}}, B + 10, B + 19,
         PEXT_NB_PREV | PEXT_NB_NEXT | PEXT_NB_PREV_ADJACENT | PEXT_NB_NEXT_ADJACENT, B, B + 34},
        {"an exact record", {{B + 10, 10, NEW, OWN, 1}}, B + 10, B + 19, PEXT_NB_EXACT, B + 9, B + 20},
        {"one record over the whole range", {{B, 40, NEW, OWN, 1}}, B + 10, B + 19, PEXT_NB_PREV | PEXT_NB_NEXT, B,
         B + 39},
        {"records a block away", {{B, 9, NEW, OWN, 1}, {B + 21, 5, NEW, OWN, 1}}, B + 10, B + 19, 0, B + 9, B + 20},
        {"the first block", {{1, 3, NEW, OWN, 1}}, 1, 1, PEXT_NB_NEXT, 1, 3},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        for (const Rec &r : c.recs)
            put(r);
        obj_t *t;
        ASSERT_EQ(fs_get_tree_current(fs(), FS_TREE_EXTENTREF, 0, &t), 0);
        int slot = -1;
        phys_ext_neighbours_t nb;
        ASSERT_EQ(lock_phys_range(fs(), t, c.first, c.last, &slot, &nb), 0);
        obj_release(t);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(nb.flags, c.flags);
        EXPECT_EQ(vol->rec()->ranges[slot].first, c.lock_first);
        EXPECT_EQ(vol->rec()->ranges[slot].last, c.lock_last);
        // Exclusive holders are kept as one bit per slot.
        EXPECT_TRUE(vol->rec()->range_exclusive & (1u << slot));
        phys_range_unlock(fs(), slot);
    }
}

TEST_P(PhysExtent, HeldSlotIsReusedAndReleased)
{
    put({B, 10, NEW, OWN, 1});
    // Blocks 5 and 6 have nothing to do with the range updated below, so the update cannot rely on
    // the held slot already covering the right blocks.
    const int held = phys_range_lock(fs(), 5, 6, PHYS_RANGE_EXCLUSIVE, -1);
    ASSERT_GE(held, 0);
    obj_t *t;
    ASSERT_EQ(fs_get_tree_current(fs(), FS_TREE_EXTENTREF, xid(), &t), 0);
    EXPECT_EQ(zemt_update_phys_range(fs(), xid(), t, B, 10, 1, held, false, 0), 0);
    // The update gives up the slot it was handed, so the caller must not unlock it again.
    EXPECT_EQ(vol->rec()->range_count, 0u);
    // A malformed record: the held slot goes too.
    put_raw(key_of(B + 20), val_of(0, NEW, OWN, 1));
    const int held2 = phys_range_lock(fs(), 5, 6, PHYS_RANGE_EXCLUSIVE, -1);
    // The range ends at B+19, just before the bad record at B+20, so the failure comes from
    // looking at the neighbour and not from the range itself.
    EXPECT_EQ(zemt_update_phys_range(fs(), xid(), t, B + 15, 5, 1, held2, false, 0), ZE_ECORRUPT);
    EXPECT_EQ(vol->rec()->range_count, 0u);
    obj_release(t);
}

// These calls take no tree argument and find the extent tree themselves; the rest of the fixture
// passes it in.
TEST_P(PhysExtent, OwnTreeEntryPoints)
{
    const uint64_t freed0 = total_freed();
    EXPECT_EQ(allocate_phys_range(fs(), xid(), B, 6, OWN), 0);
    // Has to come before the dereference, which frees some of these blocks.
    env.sm.adopt(B, 6);
    EXPECT_EQ(reference_phys_range(fs(), xid(), B + 2, 2), 0);
    EXPECT_EQ(dump(), (std::vector<Rec>{{B, 2, NEW, OWN, 1}, {B + 2, 2, NEW, OWN, 2}, {B + 4, 2, NEW, OWN, 1}}));
    EXPECT_EQ(dereference_phys_range(fs(), xid(), B, 6), 0);
    EXPECT_EQ(dump(), (std::vector<Rec>{{B + 2, 2, NEW, OWN, 1}}));
    // Of the six blocks, B+2 and B+3 had count 2 and fall to 1; the other four reach 0 and are
    // freed.
    EXPECT_EQ(total_freed() - freed0, 4u);
    EXPECT_EQ(env.sm.errors, 0u);
}

// Runs each test above once for each of two tree types; the model test also mixes the parameter
// into its seed.
INSTANTIATE_TEST_SUITE_P(TreeTypes, PhysExtent, ::testing::Values(2u, 4u), tree_type_name);

} // namespace
