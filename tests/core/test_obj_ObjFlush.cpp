// Copy-on-write modification, object writes and the cache flush, on the
// recording device: batches, order, throttle, rate limit, refusals and
// failed writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "nx/core_util.h"
#include "nx/obj/obj_cache.h"
#include "tests/common/test_env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_objcache_env.h"
#include "tests/support/fake_objcache_logs.h"

using namespace zemt_test;

namespace {

constexpr uint32_t NODE = OBJ_TYPE_BTREE_NODE;
constexpr uint32_t PHYS = OBJ_PHYSICAL;

// Fixture shared by the tests here. Members are built in declaration order, so the fake clock
// exists before the cache environment and outlives it. A test sets up disk state through env,
// drives the obj_ calls, then compares counters and maps of the space, mapping and device fakes.
// vrow describes a virtual object, found through the object map, and prow a physical one, whose
// identifier is its block address.
struct ObjFlush : ::testing::Test {
    FakeClock clock;
    ObjCacheEnv env;
    obj_class_t vrow = ObjCacheEnv::row(0);
    obj_class_t prow = ObjCacheEnv::row(PHYS);
    objcache_test::Logs logs;

    // The options reach env only through this constructor, so a test that needs another cache
    // limit derives a fixture, as ObjFlushSmallLimit does. The default argument serves plain
    // TEST_F use.
    explicit ObjFlush(const ObjCacheEnvOptions &opt = {}) : env(opt) {}
    void SetUp() override
    {
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests can use
        // env.oc without checking it again.
        ASSERT_EQ(env.setup_error, 0);
        // Created objects get identifiers from 5000 up, clear of the hand-picked virtual ones in
        // the 1100 to 1505 range, and a test can expect an exact value.
        env.oc->oc_next_oid = 5000;
    }
    // Shorthand for obj_get at the open transaction. A null row means vrow, so a physical object
    // has to be asked for with &prow.
    int get(uint32_t flags, uint64_t oid, obj_t **o, const obj_class_t *row = nullptr,
            zemt_t *fs = nullptr)
    {
        return obj_get(env.oc, flags, oid, row ? row : &vrow, nullptr, 0, fs, 0, 0, env.open_xid, o);
    }
    // A physical object on disk at its identifier, handed out by the fake.
    void put_phys(uint64_t paddr, uint64_t xid = 3)
    {
        // Identifier and block are the same number here, as they must be for a physical object.
        // Adopting the block makes it known to the space fake, so a later relocation can free it
        // like a block that was allocated.
        env.put_image(paddr, paddr, xid, NODE | PHYS, OBJ_SUBTYPE_TEST);
        env.sm.adopt(paddr, 1);
    }
    // operator[] inserts a zero for a pair that was not deleted yet, which is what lets a test
    // expect 0 without a special case. The insertion touches the counters only, not the mappings.
    unsigned dels(uint64_t oid, uint64_t xid) { return env.omap.deletes[{oid, xid}]; }
    // at() throws for a missing mapping. Indexing would insert an empty entry instead and upset
    // the later checks on the size of the map.
    uint64_t mapped_at(uint64_t oid, uint64_t xid) { return env.omap.map.at({oid, xid}).paddr; }
    std::vector<DevRecord> writes() const
    {
        // Records keep their log order, so callers can check the order of writes as well as their
        // number. Clear the log first to leave out earlier writes.
        std::vector<DevRecord> w;
        for (const DevRecord &r : env.dev.log())
            if (r.op == DevOp::Write)
                w.push_back(r);
        return w;
    }
    // Everything the fakes hold is consistent: each mapping is at a live block
    // holding a good image of that (oid, xid), no block is mapped twice, and
    // live blocks are exactly the mapped ones plus `extra`.
    void check_consistent(const std::set<uint64_t> &extra = {})
    {
        EXPECT_EQ(env.sm.errors, 0u);
        std::set<uint64_t> mapped;
        for (const auto &[k, v] : env.omap.map) {
            SCOPED_TRACE(testing::Message() << "mapping " << k.first << ":" << k.second);
            // insert reports false in second when the block is already in the set, which means two
            // mappings share one block.
            EXPECT_TRUE(mapped.insert(v.paddr).second) << "block mapped twice";
            EXPECT_TRUE(env.sm.live.count(v.paddr));
            const char *why = env.check_image(v.paddr, k.first, k.second);
            EXPECT_EQ(why, nullptr) << why;
        }
        // Physical objects have no mapping, so the caller passes their blocks in extra. The
        // comparison is for equality and thus catches a leaked block as well as a missing one.
        std::set<uint64_t> want = mapped;
        want.insert(extra.begin(), extra.end());
        EXPECT_EQ(env.sm.live, want);
        // Blocks placed by put_version and adopt have to count as allocated for this to balance.
        // With one old version replaced by one new block it reads 2 - 1 = 1 live block.
        EXPECT_EQ(env.sm.allocated_blocks - env.sm.freed_blocks, env.sm.live.size());
    }
};

// ---- Modify and write ----------------------------------------------------------------------

TEST_F(ObjFlush, VirtualModifiedTwiceIsReservedAllocatedAndWrittenOnce)
{
    const uint64_t oid = 1100, X = env.open_xid;
    uint64_t old = env.put_version(oid, 5);
    // Two full rounds of modify, dirty and release in one transaction. Each round stores its own
    // value in the body, 1 and then 2, so the image read back at the end tells which one was
    // written.
    for (int i = 0; i < 2; i++) {
        obj_t *o = nullptr;
        ASSERT_EQ(get(OBJ_GET_MODIFY, oid, &o), 0);
        ASSERT_EQ(obj_dirty(o, X, 0), 0);
        static_cast<uint8_t *>(o->o_phys)[64] = static_cast<uint8_t>(i + 1);
        obj_release(o);
    }
    // The first modification reserves space and the second finds the object already holding it. No
    // block is chosen until the flush, so alloc_calls is still 0.
    EXPECT_EQ(env.sm.reserve_calls, 1u);
    EXPECT_EQ(env.sm.alloc_calls, 0u);
    // The start value stands for a hook that did not run. The hook notes how many device writes
    // had happened when the old mapping was removed: 1 means the new image was written first, 0
    // would mean a failed write could leave no good version.
    uint64_t writes_at_delete = ~0ull;
    env.omap.on_remove = [&](uint64_t, uint64_t) { writes_at_delete = env.dev.calls(DevOp::Write); };
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    EXPECT_EQ(env.sm.alloc_calls, 1u);
    EXPECT_EQ(env.dev.calls(DevOp::Write), 1u);
    // Allocating the block used up the reservation. A nonzero value here would be space held for
    // an object that no longer needs it.
    EXPECT_EQ(env.sm.reserved, 0);
    EXPECT_EQ(dels(oid, 5), 1u);
    EXPECT_EQ(writes_at_delete, 1u);    // after the write
    EXPECT_TRUE(env.sm.freed.count(old));
    // Asserted before the map is indexed below, since indexing a missing key would create an entry
    // with a made-up address.
    ASSERT_EQ(env.omap.map.count({oid, X}), 1u);
    EXPECT_EQ(env.omap.map.size(), 1u);
    check_consistent();
    // The written image carries the last change.
    uint8_t b = 0;
    env.dev.read_bytes(env.omap.map[{oid, X}].paddr * env.block_size() + 64, &b, 1);
    EXPECT_EQ(b, 2);
}

TEST_F(ObjFlush, CreatedAndWrittenInOneTransactionDeletesNoMapping)
{
    obj_t *o = nullptr;
    ASSERT_EQ(obj_create(env.oc, 0, 0, &vrow, nullptr, 0, nullptr, env.open_xid, &o), 0);
    // Taken while the reference is held. The flag checks after the flush still read o, which
    // relies on the cache keeping a released object in memory.
    uint64_t oid = o->o_oid;
    EXPECT_EQ(oid, 5000u);
    EXPECT_EQ(env.oc->oc_next_oid, 5001u);
    ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
    obj_release(o);
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    // A new object has no older version, so one mapping is added and none removed. Once written it
    // must also lose the NEW flag, or its next write would be treated as a first one.
    EXPECT_EQ(env.omap.set_calls, 1u);
    EXPECT_EQ(env.omap.delete_calls, 0u);
    EXPECT_EQ(env.omap.map.count({oid, env.open_xid}), 1u);
    EXPECT_FALSE(o->o_flags & (OBJ_F_NEW | OBJ_F_DIRTY | OBJ_F_RESERVED));
    check_consistent();
    // Dirtied again in the same transaction: written in place.
    ASSERT_EQ(get(OBJ_GET_MODIFY, oid, &o), 0);
    ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
    obj_release(o);
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    // Both space counters keep their values from the first flush while the write count goes from 1
    // to 2: the object kept the block it was given in this transaction.
    EXPECT_EQ(env.sm.alloc_calls, 1u);
    EXPECT_EQ(env.sm.reserve_calls, 1u);
    EXPECT_EQ(env.dev.calls(DevOp::Write), 2u);
    check_consistent();
}

TEST_F(ObjFlush, PhysicalObjectIsRenamedAtItsFirstModification)
{
    put_phys(3000);
    obj_t *o = nullptr, *miss = nullptr;
    // For a physical object the new address is settled inside this get, unlike a virtual one that
    // gets its block at the flush. The object comes back renamed and already dirty, with no call
    // to obj_dirty.
    ASSERT_EQ(get(OBJ_GET_MODIFY | OBJ_GET_RELOCATE, 3000, &o, &prow), 0);
    uint64_t moved = o->o_oid;
    EXPECT_NE(moved, 3000u);
    EXPECT_TRUE(o->o_flags & OBJ_F_DIRTY);
    EXPECT_EQ(env.oc->oc_phys_dirty_count, 1u);
    // back() on an empty log is undefined, hence the assertion. The entry reads as address, number
    // of blocks and the transaction of the free.
    ASSERT_FALSE(env.sm.free_log.empty());
    EXPECT_EQ(env.sm.free_log.back(), std::make_tuple(uint64_t{3000}, int64_t{1}, env.open_xid));
    // Cache-only lookups: the old identifier misses, the new one hits.
    EXPECT_EQ(obj_get(env.oc, 0, 3000, nullptr, nullptr, 0, nullptr, 0, 0, 0, &miss), 2);
    ASSERT_EQ(obj_get(env.oc, PHYS, moved, nullptr, nullptr, 0, nullptr, 0, 0, 0, &miss), 0);
    EXPECT_EQ(miss, o);
    // The lookup took a reference of its own on the same object, so it is dropped apart from the
    // one in o.
    obj_release(miss);
    // A second modification in the transaction does not move it again.
    ASSERT_EQ(get(OBJ_GET_MODIFY | OBJ_GET_RELOCATE, moved, &miss, &prow), 0);
    EXPECT_EQ(miss->o_oid, moved);
    EXPECT_EQ(env.sm.alloc_calls, 1u);
    obj_release(miss);
    obj_release(o);
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    EXPECT_EQ(env.check_image(moved, moved, env.open_xid), nullptr);
    EXPECT_EQ(o->o_paddr, moved);
    // The moved block is the one block without a mapping. The old block 3000 must be gone from the
    // live set, or this comparison fails.
    check_consistent({moved});
}

TEST_F(ObjFlush, DirtyMovesAPhysicalObjectToAGivenAddress)
{
    put_phys(3010);
    // The target is made a live block beforehand, because obj_dirty is given an address here and
    // does not allocate one.
    env.sm.adopt(3500, 1);
    obj_t *o = nullptr;
    ASSERT_EQ(get(0, 3010, &o, &prow), 0);
    // A nonzero last argument renames the object to that address. With 0, as in the other tests,
    // it keeps its place.
    ASSERT_EQ(obj_dirty(o, env.open_xid, 3500), 0);
    EXPECT_EQ(o->o_oid, 3500u);
    obj_release(o);
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    EXPECT_EQ(env.check_image(3500, 3500, env.open_xid), nullptr);
    EXPECT_EQ(env.check_image(3010, 3010, 3), nullptr);    // the old copy is untouched
}

// ---- Refusals -------------------------------------------------------------------------------------

TEST_F(ObjFlush, DirtyAtAnotherTransactionIsRefusedExceptForEphemeral)
{
    env.put_version(1200, 5);
    put_phys(3020);
    obj_t *v = nullptr, *p = nullptr, *e = nullptr;
    ASSERT_EQ(get(0, 1200, &v), 0);
    ASSERT_EQ(get(0, 3020, &p, &prow), 0);
    obj_class_t erow = ObjCacheEnv::row(OBJ_EPHEMERAL);
    ASSERT_EQ(obj_create(env.oc, 0, 0, &erow, nullptr, 0, nullptr, env.open_xid, &e), 0);
    for (obj_t *o : {v, p}) {
        // 22 is EINVAL. The refusal has to come before any state changes, so neither the dirty
        // flag nor the modification transaction may be set.
        EXPECT_EQ(obj_dirty(o, env.open_xid + 1, 0), 22);
        EXPECT_FALSE(o->o_flags & OBJ_F_DIRTY);
        EXPECT_EQ(o->o_mod_xid, 0u);
    }
    EXPECT_EQ(logs.count("bad dirty xid"), 2u);
    EXPECT_EQ(obj_dirty(e, env.open_xid + 1, 0), 0);
    EXPECT_TRUE(e->o_flags & OBJ_F_DIRTY);
    // The ephemeral object logs the same message as the other two, taking the count from 2 to 3,
    // yet the call succeeds and the object becomes dirty.
    EXPECT_EQ(logs.count("bad dirty xid"), 3u);
    // The two refused objects are not counted, and the dirty ephemeral one does not go into either
    // counter, so a flush does not see it.
    EXPECT_EQ(env.oc->oc_dirty_count + env.oc->oc_phys_dirty_count, 0u);
    // Modification at a transaction that is not the open one.
    obj_release(v);
    // The same object is accepted at the open transaction and then refused one transaction later,
    // so the refusal depends on the transaction and not on the object.
    EXPECT_EQ(get(OBJ_GET_MODIFY, 1200, &v), 0);
    EXPECT_EQ(obj_modify(v, 0, env.open_xid + 1), 22);
    obj_release(v);
    obj_release(p);
    obj_release(e);
}

TEST_F(ObjFlush, EncryptedObjectsOfAnUnmountedVolumeAreRefused)
{
    // Passing false gives an encrypted volume; the test of write order below passes true for its
    // plain one.
    FakeVolume *fs = env.add_volume(900, false);
    obj_class_t fsrow = ObjCacheEnv::row(0, OBJ_SUBTYPE_FSTREE);
    obj_t *o = nullptr;
    ASSERT_EQ(obj_create(env.oc, 0, 0, &fsrow, nullptr, 0, fs->fs(), env.open_xid, &o), 0);
    ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
    // Set only after the object is dirty, so the flush below meets an object that is already on
    // its list and can no longer be written.
    fs->unmounted = true;
    EXPECT_EQ(obj_modify(o, 0, env.open_xid), 22);
    EXPECT_TRUE(logs.contains("can't modify o"));
    EXPECT_EQ(obj_write(o), 22);
    EXPECT_TRUE(logs.contains("can not write an object for a fs that is unmounted!"));
    EXPECT_EQ(env.dev.calls(DevOp::Write), 0u);
    obj_release(o);
    // The result is the number of objects left unwritten. The refused object stays dirty, so the
    // flush after the volume is back writes it and returns 0.
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 1u);
    fs->unmounted = false;
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
}

TEST_F(ObjFlush, FailedMappingMarksTheObjectAndEncryptedWritesThenGiveEIO)
{
    FakeVolume *fs = env.add_volume(901, false);
    obj_class_t fsrow = ObjCacheEnv::row(0, OBJ_SUBTYPE_FSTREE);
    obj_t *enc = nullptr, *plain = nullptr;
    ASSERT_EQ(obj_create(env.oc, 0, 0, &fsrow, nullptr, 0, fs->fs(), env.open_xid, &enc), 0);
    ASSERT_EQ(obj_create(env.oc, 0, 0, &vrow, nullptr, 0, nullptr, env.open_xid, &plain), 0);
    // Makes the first mapping insertion fail. By then the write has allocated its block, which is
    // the state the checks below want undone.
    env.omap.fail_set_at = 1;
    EXPECT_EQ(obj_write(enc), 5);
    EXPECT_TRUE(enc->o_flags & OBJ_F_WRITE_FAILED);
    EXPECT_TRUE(logs.contains("error setting mapping for write"));
    EXPECT_EQ(env.sm.errors, 0u);
    EXPECT_TRUE(env.sm.live.empty());       // the block went back
    EXPECT_EQ(obj_write(enc), 5);
    EXPECT_TRUE(logs.contains("previously failed to be written"));
    // Insertions are counted from the start of the test. Number 2 is the first one for plain only
    // because the refused second write of enc stopped before reaching the map.
    env.omap.fail_set_at = 2;
    EXPECT_EQ(obj_write(plain), 5);
    EXPECT_TRUE(plain->o_flags & OBJ_F_WRITE_FAILED);
    EXPECT_EQ(obj_write(plain), 0);         // only encrypted objects refuse
    obj_release(enc);
    obj_release(plain);
}

TEST_F(ObjFlush, SpaceFailuresAreReturnedAndUndone)
{
    enum Case { CREATE_VIRTUAL, CREATE_PHYSICAL, MODIFY_VIRTUAL, MODIFY_PHYSICAL, WRITE_ALLOC };
    struct Row {
        Case c;
        const char *name;
        const char *message;
    };
    const Row rows[] = {
        {CREATE_VIRTUAL, "reservation at creation", "error reserving 1 blocks of space: 28"},
        {CREATE_PHYSICAL, "block at creation", "error allocating new physical location 28"},
        {MODIFY_VIRTUAL, "reservation at modification", "error reserving 1 blocks of space: 28"},
        {MODIFY_PHYSICAL, "relocation", "error allocating new location 28"},
        {WRITE_ALLOC, "block at write", "error allocating space to write 28"},
    };
    uint64_t oid = 1500;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        logs.clear();
        oid++;
        // The fault positions are call numbers and stay set, so one left from the previous row
        // could hit a call that this row expects to succeed.
        env.sm.fail_alloc_at = env.sm.fail_reserve_at = 0;
        // Each row gets a fresh identifier with one version on disk and one physical block, such
        // as 1501 and 4801 for the first, so no row meets an object that an earlier one left in
        // the cache.
        env.put_version(oid, 5);
        put_phys(3300 + oid);
        // All rows share one environment, so the object count and the reservation are compared
        // with their values at the start of the row and not with fixed numbers.
        uint32_t live0 = env.oc->oc_count;
        int64_t reserved0 = env.sm.reserved;
        obj_t *o = nullptr;
        switch (r.c) {
        case CREATE_VIRTUAL:
            // Call counters add up over the rows, so the next call is the current count plus one.
            env.sm.fail_reserve_at = env.sm.reserve_calls + 1;
            EXPECT_EQ(obj_create(env.oc, 0, 0, &vrow, nullptr, 0, nullptr, env.open_xid, &o), 28);
            // An unchanged count shows that the object prepared for the failed creation was taken
            // out of the cache again.
            EXPECT_EQ(env.oc->oc_count, live0);
            break;
        case CREATE_PHYSICAL:
            env.sm.fail_alloc_at = env.sm.alloc_calls + 1;
            EXPECT_EQ(obj_create(env.oc, 0, 0, &prow, nullptr, 0, nullptr, env.open_xid, &o), 28);
            EXPECT_EQ(env.oc->oc_count, live0);
            break;
        case MODIFY_VIRTUAL:
            env.sm.fail_reserve_at = env.sm.reserve_calls + 1;
            EXPECT_EQ(get(OBJ_GET_MODIFY, oid, &o), 28);
            // A plain get still works after the failed modification: the object stays usable and
            // clean, without a reservation it did not obtain.
            ASSERT_EQ(get(0, oid, &o), 0);
            EXPECT_FALSE(o->o_flags & OBJ_F_RESERVED);
            EXPECT_EQ(o->o_refcnt, 1u);     // the failed get kept no reference
            obj_release(o);
            break;
        case MODIFY_PHYSICAL:
            env.sm.fail_alloc_at = env.sm.alloc_calls + 1;
            EXPECT_EQ(get(OBJ_GET_MODIFY | OBJ_GET_RELOCATE, 3300 + oid, &o, &prow), 28);
            ASSERT_EQ(get(0, 3300 + oid, &o, &prow), 0);
            EXPECT_FALSE(o->o_flags & OBJ_F_DIRTY);
            // The object keeps its old address when no new block can be had. A rename before the
            // allocation would leave it under an identifier with no block behind it.
            EXPECT_EQ(o->o_oid, 3300 + oid);
            obj_release(o);
            break;
        case WRITE_ALLOC:
            ASSERT_EQ(get(OBJ_GET_MODIFY, oid, &o), 0);
            ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
            obj_release(o);
            // The fault is set after the modification has taken its reservation, so it strikes in
            // the flush. It names one call number, which is why the second flush gets its block.
            env.sm.fail_alloc_at = env.sm.alloc_calls + 1;
            EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 1u);
            EXPECT_TRUE(o->o_flags & OBJ_F_DIRTY);
            EXPECT_TRUE(o->o_flags & OBJ_F_RESERVED);   // still held for the retry
            EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
            break;
        }
        EXPECT_TRUE(logs.contains(r.message));
        // This also holds for the WRITE_ALLOC row, because its successful retry has used up the
        // reservation by now.
        EXPECT_EQ(env.sm.reserved, reserved0);
        EXPECT_EQ(env.sm.errors, 0u);
    }
}

TEST_F(ObjFlush, ReadOnlyContainerRefusesWrites)
{
    obj_t *o = nullptr;
    ASSERT_EQ(obj_create(env.oc, 0, 0, &vrow, nullptr, 0, nullptr, env.open_xid, &o), 0);
    // Set after the first creation, since creation is refused too, as the call for c shows. 30 is
    // EROFS.
    env.nx->nx_readonly = 1;
    EXPECT_EQ(obj_write(o), 30);
    EXPECT_EQ(obj_modify(o, 0, env.open_xid), 30);
    obj_t *c = nullptr;
    EXPECT_EQ(obj_create(env.oc, 0, 0, &vrow, nullptr, 0, nullptr, env.open_xid, &c), 30);
    env.nx->nx_readonly = 0;
    EXPECT_EQ(env.dev.calls(DevOp::Write), 0u);
    obj_release(o);
}

// ---- Flush order and batches ----------------------------------------------------------------------------

TEST_F(ObjFlush, PhysicalBatchesAreAtMost32InAscendingOrder)
{
    // Addresses run from 2000 to 2207 in steps of 3. Shuffling them makes the dirty order differ
    // from the address order, so a flush that skipped the sort, or sorted all 70 together, would
    // not pass.
    std::vector<uint64_t> addrs;
    for (uint64_t i = 0; i < 70; i++)
        addrs.push_back(2000 + i * 3);
    std::mt19937_64 rng(zemt_test::seed());
    std::shuffle(addrs.begin(), addrs.end(), rng);
    for (uint64_t a : addrs) {
        put_phys(a);
        obj_t *o = nullptr;
        ASSERT_EQ(get(0, a, &o, &prow), 0);
        ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
        obj_release(o);
    }
    env.dev.clear_log();
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    std::vector<DevRecord> w = writes();
    ASSERT_EQ(w.size(), 70u);
    // Batches follow the dirty order: 32, 32, 6, each sorted by address.
    for (size_t start : {0, 32, 64}) {
        // Clamped for the last batch: 64 + 32 = 96 becomes 70, which leaves 6 writes.
        size_t end = std::min<size_t>(start + 32, w.size());
        for (size_t i = start + 1; i < end; i++)
            EXPECT_LT(w[i - 1].blkno, w[i].blkno) << "write " << i;
        // The expected batch is cut from the dirty order and then sorted, which checks which
        // objects belong to a batch as well as their order inside it.
        std::vector<uint64_t> batch(addrs.begin() + start, addrs.begin() + end);
        std::sort(batch.begin(), batch.end());
        for (size_t i = start; i < end; i++)
            EXPECT_EQ(w[i].blkno, batch[i - start]);
    }
    EXPECT_EQ(env.oc->oc_phys_dirty_count, 0u);
    EXPECT_EQ(logs.count("Unflushed objects remain"), 0u);
}

TEST_F(ObjFlush, PartialFlushesWriteTheirBudgetAndSkipReferencedObjects)
{
    // The first five objects, at 2000 to 2004, keep their reference through both partial flushes.
    std::vector<obj_t *> held;
    for (uint64_t i = 0; i < 70; i++) {
        put_phys(2000 + i);
        obj_t *o = nullptr;
        ASSERT_EQ(get(0, 2000 + i, &o, &prow), 0);
        ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
        if (i < 5)
            held.push_back(o);  // referenced: partial flushes pass them by
        else
            obj_release(o);
    }
    for (int i = 0; i < 10; i++) {
        obj_t *o = nullptr;
        ASSERT_EQ(obj_create(env.oc, 0, 0, &vrow, nullptr, 0, nullptr, env.open_xid, &o), 0);
        ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
        obj_release(o);
    }
    env.dev.clear_log();
    // With virtual objects skipped, the whole budget goes to physical ones: 70 - 32 = 38 stay
    // dirty and the 10 virtual ones are not touched.
    EXPECT_EQ(obj_cache_flush(env.oc, 32, OBJ_FLUSH_SKIP_VIRTUAL), 0u);
    EXPECT_EQ(writes().size(), 32u);
    // The held objects are the oldest on the list, so a flush that ignored references would write
    // them first and show blocks below 2005.
    for (const DevRecord &r : writes())
        EXPECT_GE(r.blkno, 2005u);
    EXPECT_EQ(env.oc->oc_dirty_count, 10u);
    EXPECT_EQ(env.oc->oc_phys_dirty_count, 38u);
    // A budget covers virtual objects first, then physical ones.
    env.dev.clear_log();
    EXPECT_EQ(obj_cache_flush(env.oc, 32, 0), 0u);
    EXPECT_EQ(writes().size(), 32u);
    EXPECT_EQ(env.oc->oc_dirty_count, 0u);
    // The budget of 32 covers the 10 virtual objects and 22 physical ones, and 38 - 22 = 16. The
    // five held objects are among those 16.
    EXPECT_EQ(env.oc->oc_phys_dirty_count, 16u);
    for (obj_t *o : held)
        obj_release(o);
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    EXPECT_EQ(env.oc->oc_phys_dirty_count, 0u);
}

TEST_F(ObjFlush, EncryptedFsTreeObjectsAreWrittenFirst)
{
    FakeVolume *enc = env.add_volume(902, false);
    FakeVolume *plain = env.add_volume(903, true);
    obj_class_t fsrow = ObjCacheEnv::row(0, OBJ_SUBTYPE_FSTREE);
    std::map<uint64_t, bool> is_first;  // oid -> expected in the first round
    for (int i = 0; i < 12; i++) {
        // Multiples of 3 go to the encrypted volume and even numbers get the tree subtype. Only 0
        // and 6 have both, while 3 and 9 are encrypted without being tree objects and 2, 4, 8 and
        // 10 are tree objects on the plain volume.
        FakeVolume *fs = (i % 3 == 0) ? enc : plain;
        const obj_class_t *row = (i % 2 == 0) ? &fsrow : &vrow;
        obj_t *o = nullptr;
        ASSERT_EQ(obj_create(env.oc, 0, 0, row, nullptr, 0, fs->fs(), env.open_xid, &o), 0);
        ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
        is_first[o->o_oid] = fs == enc && row == &fsrow;
        obj_release(o);
    }
    env.dev.clear_log();
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    std::vector<DevRecord> w = writes();
    ASSERT_EQ(w.size(), 12u);
    bool seen_other = false;
    unsigned firsts = 0;
    for (const DevRecord &r : w) {
        // A log record gives a block and no identifier, so the object is recognised by the header
        // read back from the device. at() throws if the header does not name one of the twelve.
        obj_phys_t h{};
        env.dev.read_bytes(r.blkno * env.block_size(), &h, sizeof h);
        bool first = is_first.at(h.o_oid);
        if (first) {
            EXPECT_FALSE(seen_other) << "oid " << h.o_oid;
            firsts++;
        } else {
            // Once any other object has been written the flag stays set, so a single encrypted
            // tree object after it fails the test.
            seen_other = true;
        }
    }
    EXPECT_EQ(firsts, 2u);  // i = 0 and 6
}

TEST_F(ObjFlush, FlushObjArrayRefusesMoreThan32)
{
    std::vector<obj_t *> objs;
    for (uint64_t i = 0; i < 33; i++) {
        put_phys(2100 + i);
        obj_t *o = nullptr;
        ASSERT_EQ(get(0, 2100 + i, &o, &prow), 0);
        objs.push_back(o);
    }
    env.dev.clear_log();
    // One object over the batch size is refused as a whole. The first 32 are not written either,
    // so a caller has to split its list itself.
    EXPECT_EQ(flush_obj_array(env.oc, objs.data(), 33), 22);
    EXPECT_EQ(env.dev.calls(DevOp::Write), 0u);
    for (obj_t *o : objs)
        obj_release(o);
}

// ---- Throttle ---------------------------------------------------------------------------------------------

TEST(ObjFlushThrottle, Table)
{
    // limit is the size limit of the cache, physical tells whether a physical object set off the
    // check, and want is the number of objects to flush, with 0 for no flush.
    struct Row {
        uint32_t limit, dirty, phys_dirty;
        int physical, converting;
        uint32_t want;
    };
    // Without converting, the rows fit a threshold of limit / 3 and an amount f = (dirty -
    // threshold) / 4, both in integer division. For 0x10000 the threshold is 21845, so 30000 gives
    // 8155 / 4 = 2038, and for 4096 it is 1365, so 1366 is one over. The last converting row shows
    // that a low physical count does not reduce the amount there.
    const Row rows[] = {
        {0x10000, 21845, 0, 0, 0, 0},           // at the threshold: nothing
        {0x10000, 21846, 0, 0, 0, 32},          // one over: the minimum, rounded up to 32
        {0x10000, 21845 + 4 * 33, 0, 0, 0, 64}, // f = 33 rounds up
        {0x10000, 30000, 40, 1, 0, 32},         // physical trigger, few physical: 40 rounds down
        {0x10000, 30000, 20, 1, 0, 0},          // ... below 32: none
        {0x10000, 30000, 5000, 1, 0, 2048},     // enough physical: f = 2038 rounds up
        {0x10000, 30000, 20, 0, 0, 2048},       // a virtual trigger ignores the physical count
        {0x10000, 49152, 0, 0, 1, 0},           // converting: threshold three quarters
        {0x10000, 49153, 0, 0, 1, 32768},       // ... amount half the limit
        {0x10000, 49153, 3, 1, 1, 32768},
        {4096, 1366, 0, 0, 0, 32},
        {96, 33, 33, 0, 0, 32},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.limit << " " << r.dirty << " " << r.phys_dirty << " "
                                        << r.physical << r.converting);
        EXPECT_EQ(obj_cache_throttle_amount(r.limit, r.dirty, r.phys_dirty, r.physical, r.converting),
                  r.want);
    }
}

// A limit of 96 puts the threshold at 32, so a handful of objects is enough to reach the throttle
// through obj_release.
struct ObjFlushSmallLimit : ObjFlush {
    static ObjCacheEnvOptions opts()
    {
        ObjCacheEnvOptions o;
        o.limit = 96;
        return o;
    }
    ObjFlushSmallLimit() : ObjFlush(opts()) {}
};

TEST_F(ObjFlushSmallLimit, ReleasingADirtyObjectOverTheThresholdFlushes)
{
    // Limit 96: threshold 32. The 33rd dirty object's release flushes 32.
    for (int i = 0; i < 33; i++) {
        obj_t *o = nullptr;
        ASSERT_EQ(obj_create(env.oc, 0, 0, &vrow, nullptr, 0, nullptr, env.open_xid, &o), 0);
        ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
        obj_release(o);
        // With i = 31 there are 32 dirty objects, exactly the threshold, and nothing happens. With
        // i = 32 there are 33: the excess of 1 gives an amount of 0, which the minimum raises to
        // 32, leaving one object dirty.
        EXPECT_EQ(env.dev.calls(DevOp::Write), i < 32 ? 0u : 32u) << i;
    }
    EXPECT_EQ(env.oc->oc_dirty_count, 1u);
    // Physical objects released while the physical count is low: nothing.
    for (uint64_t i = 0; i < 10; i++) {
        put_phys(2200 + i);
        obj_t *o = nullptr;
        ASSERT_EQ(get(0, 2200 + i, &o, &prow), 0);
        ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
        obj_release(o);
    }
    // Nothing was added to the 32 writes from before. The one virtual object left and these ten
    // make 11 at most, which is also below the threshold.
    EXPECT_EQ(env.dev.calls(DevOp::Write), 32u);
}

// ---- Rate limiter -----------------------------------------------------------------------------------------

TEST_F(ObjFlush, SeventeenthMessageInASecondIsDropped)
{
    // The fake clock stands still, so all these calls fall into the same second.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(obj_log_allowed(env.oc), 1) << i;
    EXPECT_EQ(obj_log_allowed(env.oc), 0);
    // One nanosecond short of a full second the limit still holds. The next nanosecond completes
    // it and opens a new window.
    clock.advance_ns(999'999'999);
    EXPECT_EQ(obj_log_allowed(env.oc), 0);
    clock.advance_ns(1);
    EXPECT_EQ(obj_log_allowed(env.oc), 1);
    EXPECT_EQ(obj_log_allowed(nullptr), 1);
    // Through a flush: many failing writes print at most 16 lines a second.
    for (uint64_t i = 0; i < 40; i++) {
        put_phys(2300 + i);
        obj_t *o = nullptr;
        ASSERT_EQ(get(0, 2300 + i, &o, &prow), 0);
        ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
        obj_release(o);
    }
    // The call that opened the last window has used one of its 16 messages. Moving on two seconds
    // gives the flush a full allowance, so the expected count is 16 and not 15.
    clock.advance_s(2);
    logs.clear();
    // fail_from makes every write fail from the first on, where fail hits a single one.
    env.dev.fail_from(DevOp::Write, 1, 5);
    // Each failure is counted in the result even though only 16 are logged, and the flush goes on
    // past the first batch of 32 to the remaining 8.
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 40u);
    EXPECT_EQ(logs.count("error writing 5"), 16u);
    EXPECT_EQ(env.oc->oc_phys_dirty_count, 40u);
}

// ---- Failed writes ----------------------------------------------------------------------------------------

TEST_F(ObjFlush, FailedWriteRetryReusesTheBlockAndDeletesTheOldMappingOnce)
{
    const uint64_t oid = 1300, X = env.open_xid;
    uint64_t old = env.put_version(oid, 5);
    obj_t *o = nullptr;
    ASSERT_EQ(get(OBJ_GET_MODIFY, oid, &o), 0);
    ASSERT_EQ(obj_dirty(o, X, 0), 0);
    obj_release(o);
    env.dev.fail(DevOp::Write, 1, 5);
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 1u);
    EXPECT_TRUE(o->o_flags & OBJ_F_DIRTY);
    EXPECT_EQ(env.oc->oc_dirty_count, 1u);
    EXPECT_TRUE(logs.contains("error writing 5"));
    EXPECT_TRUE(logs.contains("Unflushed objects remain after flushing all, oc_phys_dirty_count 0, oc_dirty_count 1"));
    // The new mapping is entered before the device write, so it exists although the write failed.
    // Both versions are mapped at this point, and only the old one has a good image.
    ASSERT_EQ(env.omap.map.count({oid, X}), 1u);
    uint64_t first_block = env.omap.map[{oid, X}].paddr;
    EXPECT_EQ(dels(oid, 5), 0u);      // the old version stays until a write succeeds
    EXPECT_EQ(env.sm.alloc_calls, 1u);

    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    EXPECT_EQ(env.sm.alloc_calls, 1u);              // no second block
    // The retry must find the block through the mapping left by the failed attempt. Taking another
    // would leak the first one.
    EXPECT_EQ(mapped_at(oid, X), first_block);
    EXPECT_EQ(dels(oid, 5), 1u);
    EXPECT_EQ(env.omap.map.size(), 1u);
    EXPECT_TRUE(env.sm.freed.count(old));
    EXPECT_FALSE(o->o_flags & OBJ_F_DIRTY);
    check_consistent();
    // Deleting after a failed write removes both mappings.
    ASSERT_EQ(get(OBJ_GET_MODIFY, oid, &o), 0);
    ASSERT_EQ(obj_dirty(o, X, 0), 0);
    // The reference in o is still held, and a flush with budget 0 writes the object anyway, unlike
    // a partial one.
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    obj_release(o);
}

TEST_F(ObjFlush, DeleteAfterAFailedWriteLeavesNoMappingOrBlock)
{
    const uint64_t oid = 1310, X = env.open_xid;
    env.put_version(oid, 5);
    obj_t *o = nullptr;
    ASSERT_EQ(get(OBJ_GET_MODIFY, oid, &o), 0);
    ASSERT_EQ(obj_dirty(o, X, 0), 0);
    obj_release(o);
    env.dev.fail(DevOp::Write, 1, 5);
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 1u);
    // Versions 5 and X are both mapped after the failed write, so the deletion below has two
    // mappings and two blocks to give back.
    ASSERT_EQ(env.omap.map.size(), 2u);
    ASSERT_EQ(get(0, oid, &o), 0);
    // The reference taken above keeps o valid through deletion and invalidation, so it is released
    // last.
    obj_delete(o, X);
    obj_invalidate(o);
    obj_release(o);
    EXPECT_TRUE(env.omap.map.empty());
    // Both blocks are returned, and the zero error count below shows that the fake saw no bad free
    // while that happened.
    EXPECT_TRUE(env.sm.live.empty());
    EXPECT_EQ(env.sm.errors, 0u);
    EXPECT_EQ(env.oc->oc_dirty_count, 0u);
}

TEST_F(ObjFlush, ObjectDirtiedAgainDuringAFailedWriteIsListedOnce)
{
    const uint64_t oid = 1320, X = env.open_xid;
    env.put_version(oid, 5);
    obj_t *o = nullptr;
    ASSERT_EQ(get(OBJ_GET_MODIFY, oid, &o), 0);
    ASSERT_EQ(obj_dirty(o, X, 0), 0);
    // The hook runs when the flush allocates the block, so the object is dirtied in the middle of
    // its own write. The write then fails and also wants the object back on the dirty list.
    env.sm.on_alloc = [&]() {
        env.sm.on_alloc = nullptr;
        EXPECT_EQ(obj_dirty(o, X, 0), 0);
    };
    env.dev.fail(DevOp::Write, 1, 5);
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 1u);
    EXPECT_EQ(env.oc->oc_dirty_count, 1u);
    // Head and tail both being o shows a list of one entry. The counter alone could be right while
    // the links were not.
    EXPECT_EQ(env.oc->oc_lists[OBJ_LIST_DIRTY_VIRTUAL].ol_head, o);
    EXPECT_EQ(env.oc->oc_lists[OBJ_LIST_DIRTY_VIRTUAL].ol_tail, o);
    obj_release(o);
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    EXPECT_EQ(env.oc->oc_dirty_count, 0u);
    check_consistent();
}

// Fail the k-th device write of a flush of mixed objects, for every k.
TEST_F(ObjFlush, FaultInjectionEveryWriteOfAFlush)
{
    const unsigned NV = 12, NP = 12;
    // Taken from the fixture but used with e2, which relies on two default environments opening
    // the same transaction.
    const uint64_t X = env.open_xid;
    for (unsigned k = 1; k <= NV + NP; k++) {
        SCOPED_TRACE(testing::Message() << "failing write " << k);
        // A fresh environment for each k, so call numbers, blocks and mappings start over and the
        // fault hits exactly the k-th write.
        ObjCacheEnv e2;
        ASSERT_EQ(e2.setup_error, 0);
        e2.oc->oc_next_oid = 5000;
        std::set<uint64_t> phys;
        std::vector<obj_t *> objs;
        for (unsigned i = 0; i < NV; i++) {
            uint64_t oid = 1400 + i;
            obj_t *o = nullptr;
            // Odd objects have an older version to delete after the write, even ones are new. That
            // gives six old mappings to check at the end.
            if (i % 2) {
                e2.put_version(oid, 5);
                ASSERT_EQ(obj_get(e2.oc, OBJ_GET_MODIFY, oid, &vrow, nullptr, 0, nullptr, 0, 0, X, &o), 0);
            } else {
                ASSERT_EQ(obj_create(e2.oc, 0, 0, &vrow, nullptr, 0, nullptr, X, &o), 0);
            }
            ASSERT_EQ(obj_dirty(o, X, 0), 0);
            // The pointers are used after release to read the flags, which relies on the cache
            // keeping these objects through the flush.
            objs.push_back(o);
            obj_release(o);
        }
        for (unsigned i = 0; i < NP; i++) {
            uint64_t a = 2400 + i * 7;
            e2.put_image(a, a, 3, NODE | PHYS, OBJ_SUBTYPE_TEST);
            e2.sm.adopt(a, 1);
            obj_t *o = nullptr;
            ASSERT_EQ(obj_get(e2.oc, OBJ_GET_MODIFY | OBJ_GET_RELOCATE, a, &prow, nullptr, 0, nullptr,
                              0, 0, X, &o), 0);
            // The relocating get has already renamed the object, so this records the new address
            // and not a.
            phys.insert(o->o_oid);
            objs.push_back(o);
            obj_release(o);
        }
        e2.dev.fail(DevOp::Write, k, 5);
        EXPECT_EQ(obj_cache_flush(e2.oc, 0, 0), 1u);
        // Virtual objects are written first; after a failure the flush keeps
        // to its budget, so a virtual failure leaves the physical ones too.
        unsigned left = k <= NV ? 1 + NP : 1;
        // For k = 5 a virtual write fails and 1 + 12 = 13 objects are left; for k = 20 a physical
        // one fails and only that object is left.
        EXPECT_EQ(e2.oc->oc_dirty_count + e2.oc->oc_phys_dirty_count, left);
        unsigned still = 0;
        // Counts the flags on the objects themselves, so a counter that drifted from the real
        // state is noticed.
        for (obj_t *o : objs)
            still += (o->o_flags & OBJ_F_DIRTY) != 0;
        EXPECT_EQ(still, left);
        EXPECT_EQ(obj_cache_flush(e2.oc, 0, 0), 0u);
        EXPECT_EQ(e2.oc->oc_dirty_count + e2.oc->oc_phys_dirty_count, 0u);
        // The fakes agree with what was written.
        EXPECT_EQ(e2.sm.errors, 0u);
        std::set<uint64_t> mapped;
        for (const auto &[key, v] : e2.omap.map) {
            EXPECT_EQ(key.second, X);               // every old version went
            EXPECT_TRUE(mapped.insert(v.paddr).second);
            EXPECT_EQ(e2.check_image(v.paddr, key.first, key.second), nullptr);
        }
        EXPECT_EQ(e2.omap.map.size(), NV);
        for (unsigned i = 1; i < NV; i += 2) {
            std::pair<uint64_t, uint64_t> old_key(1400 + i, 5);
            // Exactly one deletion for each old version, whether its object was written at once or
            // by the second flush.
            EXPECT_EQ(e2.omap.deletes[old_key], 1u);
        }
        for (uint64_t a : phys)
            EXPECT_EQ(e2.check_image(a, a, X), nullptr);
        std::set<uint64_t> want = mapped;
        want.insert(phys.begin(), phys.end());
        // Twelve mapped blocks and twelve relocated ones. Any old version, original physical
        // address or block lost by a failed write would show up as an extra entry.
        EXPECT_EQ(e2.sm.live, want);
        EXPECT_EQ(e2.sm.reserved, 0);
    }
}

// ---- Re-entry on one thread -------------------------------------------------------------------------------------

TEST_F(ObjFlush, ReentryFromAWriteIsRefused)
{
    obj_t *o = nullptr;
    ASSERT_EQ(obj_create(env.oc, 0, 0, &vrow, nullptr, 0, nullptr, env.open_xid, &o), 0);
    ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
    // 99 differs from both expected results, so a hook that did not run is noticed.
    uint32_t inner_full = 99, inner_partial = 99;
    env.sm.on_alloc = [&]() {
        env.sm.on_alloc = nullptr;
        // The outer flush is writing the only dirty object at this moment. The nested full flush
        // must return without waiting for it and report 1 object left, while the nested partial
        // one just returns 0.
        inner_full = obj_cache_flush(env.oc, 0, 0);
        inner_partial = obj_cache_flush(env.oc, 32, 0);
        obj_delete(o, env.open_xid);    // being written: nothing changes
    };
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    EXPECT_EQ(inner_full, 1u);
    EXPECT_EQ(inner_partial, 0u);
    EXPECT_FALSE(o->o_flags & OBJ_F_DELETED);
    EXPECT_TRUE(logs.contains("being written"));
    // The mapping of the finished write is there, so the refused deletion had no effect on it
    // either.
    EXPECT_EQ(env.omap.map.size(), 1u);
    obj_release(o);
}

} // namespace
