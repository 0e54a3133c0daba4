// Object cache: lookup and version choice, hostile images, recycling,
// release, ephemeral objects, deletion and the reverted-volume cleanup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <string>
#include <vector>

#include "nx/core_util.h"
#include "nx/obj/obj_cache.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_objcache_env.h"
#include "tests/support/fake_objcache_logs.h"

using namespace zemt_test;

namespace {

constexpr uint32_t NODE = OBJ_TYPE_BTREE_NODE;
// Or'ed into a type to mark an object as found by block address. A type with neither this nor
// OBJ_EPHEMERAL is virtual and is looked up through the object map.
constexpr uint32_t PHYS = OBJ_PHYSICAL;

// The clock is declared before env, so it is in place while the environment is built and is still
// there when it is torn down.
struct ObjCache : ::testing::Test {
    FakeClock clock;
    ObjCacheEnv env;
    explicit ObjCache(const ObjCacheEnvOptions &opt = {}) : env(opt) {}
    obj_class_t vrow = ObjCacheEnv::row(0);
    obj_class_t prow = ObjCacheEnv::row(PHYS);

    void SetUp() override
    {
        ASSERT_EQ(env.setup_error, 0);
        // A new cache starts at 1024 and refuses identifiers from oc_next_oid on with 22, so
        // without this a get of 1100 would fail before it reached the object map.
        env.oc->oc_next_oid = 5000;   // fixture identifiers lie below
    }
    obj_cache_t *oc() { return env.oc; }
    // Shortcut for obj_get with the default size and no volume. A null row means a virtual object,
    // xid 0 asks for the newest version, and txid 0 stands for the open transaction, so a test
    // that needs a real 0 there, another size or a volume calls obj_get itself.
    int get(uint32_t flags, uint64_t oid, uint64_t xid, obj_t **o, const obj_class_t *row = nullptr,
            uint64_t txid = 0)
    {
        return obj_get(env.oc, flags, oid, row ? row : &vrow, nullptr, 0, nullptr, xid, 0,
                       txid ? txid : env.open_xid, o);
    }
    uint32_t live() { return obj_cache_live_count(env.oc); }
};

// ---- Version choice -------------------------------------------------------------------------

// Versions 3, 6 and 9 of one virtual object are on disk.
struct ObjCacheVersions : ObjCache {
    // A version answers requests from its own number up to the next one: a request at 7 finds 6,
    // one at 10 finds 9, and one at 0 finds the newest, 9.
    static constexpr uint64_t OID = 1100;
    void SetUp() override
    {
        // Comes first because it raises oc_next_oid above the identifiers used here.
        ObjCache::SetUp();
        env.put_version(OID, 3);
        env.put_version(OID, 6);
        env.put_version(OID, 9);
    }
};

TEST_F(ObjCacheVersions, VersionChoiceTable)
{
    // Each row builds its cached instances, then makes one request and
    // checks the instance returned and the object-map lookups it cost.
    enum Setup { NONE, CUR9, HIST6, HIST6_ONLY_MAP6, CUR9_REFD, CUR9_AND_HIST9 };
    struct Row {
        const char *name;
        Setup setup;
        uint32_t flags;
        uint64_t xid;
        uint64_t want_version;
        // Decided by comparing pointers with the instances the setup step made, so a second
        // instance of the same version does not count.
        bool want_cached;           // the instance returned was cached before the request
        bool want_historical;
        unsigned lookups;
    };
    // A cached version 9 serves a request at 10 without a lookup. If nobody holds it, the record
    // itself turns historical; if somebody does, it must stay current for them and a second
    // instance is made. A historical 6 cannot answer "newest" by itself: one lookup either
    // confirms it and makes it current, or finds 9 in the map and a new instance is read.
    const Row rows[] = {
        {"newest, nothing cached", NONE, 0, 0, 9, false, false, 1},
        {"at 7, nothing cached", NONE, 0, 7, 6, false, true, 1},
        {"exactly 6", NONE, OBJ_GET_EXACT_XID, 6, 6, false, true, 1},
        {"newest hits current", CUR9, 0, 0, 9, true, false, 0},
        {"at 10 uses an unreferenced current one", CUR9, 0, 10, 9, true, true, 0},
        {"at 7 skips the newer current", CUR9, 0, 7, 6, false, true, 1},
        {"exactly 9 hits current", CUR9, OBJ_GET_EXACT_XID, 9, 9, true, true, 0},
        {"newest: not-current 6 gives way to mapped 9", HIST6, 0, 0, 9, false, false, 1},
        {"newest: not-current 6 confirmed current", HIST6_ONLY_MAP6, 0, 0, 6, true, false, 1},
        {"at 7 uses historical 6 after confirming", HIST6, 0, 7, 6, true, true, 1},
        {"at 10 beside a referenced current makes its own", CUR9_REFD, 0, 10, 9, false, true, 0},
        {"tie: newest prefers the live instance", CUR9_AND_HIST9, 0, 0, 9, true, false, 0},
        {"tie: at 9 prefers the historical instance", CUR9_AND_HIST9, 0, 9, 9, true, true, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Puts version 9 back for each row, since the HIST6_ONLY_MAP6 setup takes it out of the
        // map.
        ObjCacheEnv::current()->omap.map.erase({OID, 9});
        env.put_version(OID, 9);
        // `before` keeps addresses for comparison, also of objects already released. `held` keeps
        // real references, which are given back at the end of the row.
        std::vector<obj_t *> before, held;
        obj_t *o = nullptr;
        switch (r.setup) {
        case NONE:
            break;
        case CUR9:
        case CUR9_REFD:
            ASSERT_EQ(get(0, OID, 0, &o), 0);
            before.push_back(o);
            if (r.setup == CUR9_REFD)
                held.push_back(o);
            else
                obj_release(o);
            break;
        case HIST6:
        case HIST6_ONLY_MAP6:
            ASSERT_EQ(get(0, OID, 7, &o), 0);
            ASSERT_EQ(o->o_xid, 6u);
            before.push_back(o);
            obj_release(o);
            // Done after version 6 was loaded at 7: with 9 gone, the next lookup for the newest
            // version finds 6.
            if (r.setup == HIST6_ONLY_MAP6)
                env.omap.map.erase({OID, 9});
            break;
        case CUR9_AND_HIST9: {
            obj_t *h = nullptr;
            ASSERT_EQ(get(0, OID, 0, &o), 0);
            // Asked for while `o` is still referenced. Had `o` been released first, this request
            // would have taken that record over and there would be no second instance.
            ASSERT_EQ(get(0, OID, 9, &h), 0);
            ASSERT_NE(o, h);
            before.push_back(o);
            before.push_back(h);
            obj_release(h);
            obj_release(o);
            break;
        }
        }
        // Read after the setup, so that only the lookups of the request under test are counted.
        unsigned lookups0 = env.omap.get_calls;
        ASSERT_EQ(get(r.flags, OID, r.xid, &o), 0);
        EXPECT_EQ(o->o_xid, r.want_version);
        bool was_cached = std::find(before.begin(), before.end(), o) != before.end();
        EXPECT_EQ(was_cached, r.want_cached);
        EXPECT_EQ((o->o_flags & OBJ_F_HISTORICAL) != 0, r.want_historical);
        // An instance that is not historical must carry the current flag; having neither flag is a
        // failure.
        if (!r.want_historical) {
            EXPECT_TRUE(o->o_flags & OBJ_F_CURRENT);
        }
        EXPECT_EQ(env.omap.get_calls - lookups0, r.lookups);
        obj_release(o);
        for (obj_t *h : held)
            obj_release(h);
        // Works as a reset because all references of the row are released by now. Without it the
        // rows that expect nothing cached would hit the leftovers of earlier ones.
        obj_cache_purge(env.oc, 0);
    }
}

TEST_F(ObjCacheVersions, HistoricalForModifyIsReplacedByAPrivateCopy)
{
    obj_t *h = nullptr, *o = nullptr;
    ASSERT_EQ(get(0, OID, 7, &h), 0);
    ASSERT_TRUE(h->o_flags & OBJ_F_HISTORICAL);
    // The released instance stays cached, and the test goes on reading through `h`. That holds
    // because nothing between here and the checks recycles or purges it; the count of n0 + 1 shows
    // both instances exist.
    obj_release(h);
    uint32_t n0 = live();
    ASSERT_EQ(get(OBJ_GET_MODIFY, OID, 7, &o), 0);
    EXPECT_NE(o, h);
    EXPECT_FALSE(o->o_flags & OBJ_F_HISTORICAL);
    EXPECT_EQ(o->o_xid, 6u);
    EXPECT_EQ(std::memcmp(o->o_phys, h->o_phys, o->o_size), 0);
    EXPECT_EQ(h->o_refcnt, 0u);       // the historical one was released
    EXPECT_EQ(live(), n0 + 1);
    EXPECT_TRUE(o->o_flags & OBJ_F_RESERVED);
    obj_release(o);
    // The private copy was reserved for modification but never dirtied, so its release returns the
    // reservation.
    EXPECT_EQ(env.sm.reserved, 0);
}

// ---- Hostile images and arguments --------------------------------------------------------------

TEST_F(ObjCache, HostileInputTable)
{
    // Cleared for each item, so a message is matched only against the case that should have logged
    // it.
    objcache_test::Logs logs;
    struct Row {
        const char *name;
        int want;
        const char *message;            // expected log text, or null
        bool raises_cksum_failures;
    };
    enum Case { OID_MISMATCH, XID_PAST, WRONG_TYPE, BAD_CKSUM, SIZE_ODD, SIZE_HUGE, OID_ZERO,
                OID_AT_NEXT, EPH_NEVER_LOADED, MODIFY_READONLY, LOAD_SIZE_ZERO, LOAD_SIZE_HUGE,
                LOAD_WRONG_XID };
    struct Item { Case c; Row r; };
    // The codes fall into groups: 92 when a stored image contradicts what was asked for, 22 when
    // an argument is refused, 2 when the object is not there and 30 for a read-only container.
    const Item items[] = {
        {OID_MISMATCH, {"o_oid differs", 92, nullptr, false}},
        {XID_PAST, {"o_xid past the version asked", 92, nullptr, false}},
        {WRONG_TYPE, {"wrong o_type", 92, nullptr, false}},
        {BAD_CKSUM, {"bad check value", 92, "obj_checksum_verify", true}},
        {SIZE_ODD, {"size not a block multiple", 22, nullptr, false}},
        {SIZE_HUGE, {"size above the largest object", 22, nullptr, false}},
        {OID_ZERO, {"identifier 0", 22, nullptr, false}},
        {OID_AT_NEXT, {"identifier at the next identifier", 22, nullptr, false}},
        {EPH_NEVER_LOADED, {"ephemeral never loaded", 2, nullptr, false}},
        {MODIFY_READONLY, {"modify on a read-only container", 30, nullptr, false}},
        {LOAD_SIZE_ZERO, {"checkpoint size 0", 22, nullptr, false}},
        {LOAD_SIZE_HUGE, {"checkpoint size 4 GiB", 22, nullptr, false}},
        {LOAD_WRONG_XID, {"ephemeral of another checkpoint", 92, nullptr, false}},
    };
    uint64_t oid = 1200;
    for (const Item &it : items) {
        SCOPED_TRACE(it.r.name);
        // A new identifier for each case, so that no mapping or cached instance of an earlier one
        // can answer.
        oid++;
        logs.clear();
        uint64_t fails0 = env.nx->nx_raw->nx_counters[NX_COUNTER_CKSUM_FAIL];
        uint32_t live0 = live();
        int64_t bytes0 = core_alloc_bytes();
        obj_t *o = nullptr;
        // No case expects -1, so one that did not store a result would fail.
        int err = -1;
        uint32_t bs = env.block_size();
        obj_class_t erow = ObjCacheEnv::row(OBJ_EPHEMERAL);
        switch (it.c) {
        case OID_MISMATCH: {
            uint64_t p = env.put_version(oid, 5);
            // Replaces the good image at the mapped block. The check value has to remain valid,
            // because this case expects the checksum failure counter to stay put: it is the header
            // that must be refused.
            env.put_image(p, oid + 1, 5, NODE, OBJ_SUBTYPE_TEST);
            err = get(0, oid, 0, &o);
            break;
        }
        case XID_PAST: {
            uint64_t p = env.put_version(oid, 5);
            // The map says version 5 but the image says 8, which lies past the 6 asked for.
            env.put_image(p, oid, 8, NODE, OBJ_SUBTYPE_TEST);
            err = get(0, oid, 6, &o);
            break;
        }
        case WRONG_TYPE: {
            uint64_t p = env.put_version(oid, 5);
            env.put_image(p, oid, 5, OBJ_TYPE_SPACEMAN, OBJ_SUBTYPE_TEST);
            err = get(0, oid, 0, &o);
            break;
        }
        case BAD_CKSUM: {
            uint64_t p = env.put_version(oid, 5);
            uint8_t junk = 0x5a;
            // Changes one byte in the middle of the block without renewing the check value. This
            // is the one case that must raise the failure counter.
            env.dev.write_bytes(p * bs + 100, &junk, 1);
            err = get(0, oid, 0, &o);
            break;
        }
        case SIZE_ODD:
            env.put_version(oid, 5);
            // Calls obj_get directly, as the helper passes size 0.
            err = obj_get(env.oc, 0, oid, &vrow, nullptr, bs + 1, nullptr, 0, 0, 0, &o);
            break;
        case SIZE_HUGE:
            env.put_version(oid, 5);
            // 2 MiB is a whole number of blocks, so it passes the multiple test and only the upper
            // limit can refuse it.
            err = obj_get(env.oc, 0, oid, &vrow, nullptr, 0x200000, nullptr, 0, 0, 0, &o);
            break;
        case OID_ZERO:
            err = get(0, 0, 0, &o);
            break;
        case OID_AT_NEXT:
            // The limit is exclusive: oc_next_oid is the next identifier to be handed out, so no
            // object can have it yet.
            err = get(0, env.oc->oc_next_oid, 0, &o);
            break;
        case EPH_NEVER_LOADED:
            err = get(0, oid, 0, &o, &erow);
            break;
        case MODIFY_READONLY:
            env.put_version(oid, 5);
            env.nx->nx_readonly = 1;
            err = get(OBJ_GET_MODIFY, oid, 0, &o);
            // Restored before any check, so the following items see a writable container again.
            env.nx->nx_readonly = 0;
            break;
        case LOAD_SIZE_ZERO:
            err = obj_load_ephemeral(env.oc, 0, oid, &erow, 0, 50, 5, &o);
            break;
        case LOAD_SIZE_HUGE:
            // The largest multiple of 4096 that fits 32 bits, so neither a remainder nor a zero
            // size explains the refusal.
            err = obj_load_ephemeral(env.oc, 0, oid, &erow, 0xfffff000u, 50, 5, &o);
            break;
        case LOAD_WRONG_XID:
            env.put_image(60, oid, 4, OBJ_EPHEMERAL | NODE, OBJ_SUBTYPE_TEST);
            // The image is of transaction 4 and the load asks for 5. Being older does not help: an
            // ephemeral object has to carry exactly the transaction asked for.
            err = obj_load_ephemeral(env.oc, 0, oid, &erow, bs, 60, 5, &o);
            break;
        }
        EXPECT_EQ(err, it.r.want);
        // Every failure leaves the output pointer null, and the checks below require that no
        // record and no allocated byte stays behind.
        EXPECT_EQ(o, nullptr);
        if (it.r.message) {
            EXPECT_TRUE(logs.contains(it.r.message));
        }
        EXPECT_EQ(env.nx->nx_raw->nx_counters[NX_COUNTER_CKSUM_FAIL] - fails0,
                  it.r.raises_cksum_failures ? 1u : 0u);
        EXPECT_EQ(live(), live0);
        EXPECT_EQ(core_alloc_bytes(), bytes0);
    }
}

TEST_F(ObjCache, PhysicalObjectsHaveNoVersions)
{
    // A tree walk at a snapshot passes its transaction for every node; a
    // physical node is the one at its address, written later or not.
    env.put_image(3400, 3400, 8, NODE | PHYS, OBJ_SUBTYPE_TEST);
    obj_t *o = nullptr, *again = nullptr;
    // Asks at 5 for a block written at 8. A virtual object would be refused for this, as in the
    // "o_xid past the version asked" case; a physical one is returned and is not historical.
    ASSERT_EQ(obj_get(env.oc, 0, 3400, &prow, nullptr, 0, nullptr, 5, 0, 0, &o), 0);
    EXPECT_FALSE(o->o_flags & OBJ_F_HISTORICAL);
    EXPECT_EQ(o->o_xid, 8u);
    ASSERT_EQ(obj_get(env.oc, 0, 3400, &prow, nullptr, 0, nullptr, 0, 0, 0, &again), 0);
    // Both requests share one instance although their xids differ, which follows from there being
    // no version choice.
    EXPECT_EQ(again, o);
    obj_release(again);
    obj_release(o);
    EXPECT_EQ(env.omap.get_calls, 0u);
}

TEST_F(ObjCache, RawGetIsUninitialisedAndDroppedAtRelease)
{
    uint64_t oid = 1300;
    env.put_version(oid, 4);
    obj_t *raw = nullptr, *o = nullptr;
    uint32_t live0 = live();
    // No class row is passed, which is why the type has to come from the stored header.
    ASSERT_EQ(obj_get(env.oc, OBJ_GET_RAW, oid, nullptr, nullptr, 0, nullptr, 0, 0, 0, &raw), 0);
    EXPECT_TRUE(raw->o_flags & OBJ_F_READING);
    EXPECT_TRUE(raw->o_flags & OBJ_F_INVALID);
    EXPECT_EQ(obj_type(raw), NODE);         // taken from the stored header
    // Others do not see it: a normal get reads its own instance.
    ASSERT_EQ(get(0, oid, 0, &o), 0);
    EXPECT_NE(o, raw);
    obj_release(raw);
    obj_release(o);
    // Only the instance of the normal get is still cached; the raw one was destroyed with its last
    // reference.
    EXPECT_EQ(live(), live0 + 1);
}

// ---- Recycling ------------------------------------------------------------------------------------

struct ObjCacheRecycle : ObjCache {
    // In order of release, so the first entry is the oldest record. The addresses stay useful
    // after recycling: finding one again under another identifier is how the tests recognise
    // reuse.
    std::vector<obj_t *> released;
    void fill(uint64_t first_oid, unsigned n, const obj_class_t *row)
    {
        for (unsigned i = 0; i < n; i++) {
            obj_t *o = nullptr;
            uint64_t oid = first_oid + i;
            // A physical object's identifier is its block address, so the image goes to block
            // `oid`. A virtual one gets a block and a mapping instead.
            if (row->oc_type & PHYS) {
                env.put_image(oid, oid, 3, NODE | PHYS, OBJ_SUBTYPE_TEST);
            } else {
                env.put_version(oid, 3);
            }
            ASSERT_EQ(get(0, oid, 0, &o, row), 0);
            obj_release(o);
            released.push_back(o);
        }
    }
};

TEST_F(ObjCacheRecycle, OldCleanRecordsAreReusedAfterTenSeconds)
{
    // 200 records are more than the 128 that a new cache has as its recycle threshold.
    fill(1024, 200, &vrow);
    uint32_t n = env.oc->oc_count;
    obj_t *o = nullptr;

    // Together with the second step this tests the boundary: after 5 seconds nothing is old
    // enough, and at exactly 10 the first record is.
    clock.advance_s(5);
    env.put_version(2000, 3);
    ASSERT_EQ(get(0, 2000, 0, &o), 0);
    EXPECT_EQ(env.oc->oc_count, n + 1);     // none old enough: a new record
    obj_release(o);

    clock.advance_s(5);
    env.put_version(2001, 3);
    ASSERT_EQ(get(0, 2001, 0, &o), 0);
    EXPECT_EQ(env.oc->oc_count, n + 1);     // recycled in place
    EXPECT_EQ(o, released[0]);              // the oldest record of the same kind
    EXPECT_EQ(o->o_oid, 2001u);
    obj_release(o);
    // The recycled identifier is gone from the cache: its next get reads.
    unsigned reads = env.dev.calls(DevOp::Read);
    ASSERT_EQ(get(0, 1024, 0, &o), 0);
    // Exactly one read more: a cached object would have cost none.
    EXPECT_EQ(env.dev.calls(DevOp::Read), reads + 1);
    obj_release(o);
}

// Builds its own environment because the limit has to be given when the cache is made, while the
// fixture uses the defaults.
TEST(ObjCacheRecycleLimit, AtTheLimitTheOlderListHeadIsTaken)
{
    FakeClock clock;
    ObjCacheEnvOptions opt;
    opt.limit = 130;
    ObjCacheEnv env(opt);
    ASSERT_EQ(env.setup_error, 0);
    env.oc->oc_next_oid = 5000;
    obj_class_t vrow = ObjCacheEnv::row(0), prow = ObjCacheEnv::row(PHYS);
    std::vector<obj_t *> released;
    auto fill = [&](uint64_t first, unsigned n, const obj_class_t *row) {
        for (unsigned i = 0; i < n; i++) {
            uint64_t oid = first + i;
            if (row->oc_type & PHYS)
                env.put_image(oid, oid, 3, NODE | PHYS, OBJ_SUBTYPE_TEST);
            else
                env.put_version(oid, 3);
            obj_t *o = nullptr;
            ASSERT_EQ(obj_get(env.oc, 0, oid, row, nullptr, 0, nullptr, 0, 0, 0, &o), 0);
            obj_release(o);
            released.push_back(o);
        }
    };
    // 100 virtual and 30 physical records fill the cache to its limit of 130. The two kinds have
    // separate lists, so there are two heads to compare.
    fill(1024, 100, &vrow);         // released at t
    clock.advance_s(2);
    fill(3000, 30, &prow);          // released at t + 2
    ASSERT_EQ(env.oc->oc_count, 130u);
    clock.advance_s(1);
    // Neither head is old enough; at the limit the older one goes, even of
    // the other kind.
    env.put_image(4000, 4000, 3, NODE | PHYS, OBJ_SUBTYPE_TEST);
    obj_t *o = nullptr;
    ASSERT_EQ(obj_get(env.oc, 0, 4000, &prow, nullptr, 0, nullptr, 0, 0, 0, &o), 0);
    // At t + 3 the virtual head is 3 seconds old and the physical one 1 second, both below ten.
    // The request is for a physical object, yet it gets the virtual record, which then changes
    // kind.
    EXPECT_EQ(o, released[0]);
    EXPECT_EQ(env.oc->oc_count, 130u);
    EXPECT_TRUE(obj_is_physical(o));
    obj_release(o);

    // A record of another size is destroyed first, and the count stays.
    uint32_t bs = env.block_size();
    // Read before put_version takes this block, so that put_image can replace the image there by
    // one of two blocks while the mapping still points to it.
    uint64_t p = env.sm.next;
    env.put_version(4100, 3);
    env.put_image(p, 4100, 3, NODE, OBJ_SUBTYPE_TEST, 0, 2 * bs);
    obj_t *head = env.oc->oc_lists[OBJ_LIST_CLEAN_VIRTUAL].ol_head;
    // Saved by value, because the record is expected to be destroyed by the next get.
    uint64_t head_oid = head->o_oid;
    ASSERT_EQ(obj_get(env.oc, 0, 4100, &vrow, nullptr, 2 * bs, nullptr, 0, 0, 0, &o), 0);
    // One record went and one was added. A record with a one-block buffer cannot take a two-block
    // object, so in-place reuse is not possible.
    EXPECT_EQ(env.oc->oc_count, 130u);
    EXPECT_NE(env.oc->oc_lists[OBJ_LIST_CLEAN_VIRTUAL].ol_head->o_oid, head_oid);
    obj_release(o);
}

TEST_F(ObjCacheRecycle, ARecordOfAnotherSizeIsNotReusedInPlace)
{
    fill(1024, 200, &vrow);
    // More than ten seconds, so age is no obstacle to reuse and only the size is left as a reason.
    clock.advance_s(11);
    uint32_t n = env.oc->oc_count;
    uint32_t bs = env.block_size();
    // Below the limit the old record stays on its list beside a new one.
    uint64_t p = env.sm.next;
    env.put_version(2500, 3);
    env.put_image(p, 2500, 3, NODE, OBJ_SUBTYPE_TEST, 0, 2 * bs);
    obj_t *o = nullptr;
    ASSERT_EQ(obj_get(env.oc, 0, 2500, &vrow, nullptr, 2 * bs, nullptr, 0, 0, 0, &o), 0);
    EXPECT_EQ(env.oc->oc_count, n + 1);
    // The old record is still first on its list: it was neither reused nor destroyed, unlike at
    // the limit, where one has to go to make room.
    EXPECT_EQ(env.oc->oc_lists[OBJ_LIST_CLEAN_VIRTUAL].ol_head, released[0]);
    obj_release(o);
}

TEST(ObjCacheInit, BucketsAndLimit)
{
    struct Row {
        uint32_t buckets, limit, want_buckets, want_limit;
    };
    // Bucket counts are rounded down to a power of two, 5 to 4 and 51200 to 32768, since the mask
    // of count - 1 needs one. A 0 selects 4096 for either value, while a limit that is given is
    // taken as it is, even 7.
    const Row rows[] = {
        {0, 0, 4096, 4096}, {51200, 0, 32768, 4096}, {0x8000, 0x10000, 0x8000, 0x10000},
        {1, 7, 1, 7}, {5, 0, 4, 4096},
    };
    for (const Row &r : rows) {
        obj_cache_t *oc = nullptr;
        int64_t bytes0 = core_alloc_bytes();
        ASSERT_EQ(obj_cache_init(r.buckets, r.limit, &oc), 0);
        EXPECT_EQ(oc->oc_bucket_count, r.want_buckets) << r.buckets;
        EXPECT_EQ(oc->oc_bucket_mask, r.want_buckets - 1u);
        EXPECT_EQ(oc->oc_limit, r.want_limit);
        EXPECT_EQ(oc->oc_next_oid, 1024u);
        EXPECT_EQ(oc->oc_recycle_threshold, 128u);
        obj_cache_destroy(oc);
        EXPECT_EQ(core_alloc_bytes(), bytes0);
    }
}

TEST_F(ObjCacheRecycle, AnInstanceBeingConfirmedIsNotRecycled)
{
    // The oldest clean record is a historical instance; a newest lookup of it
    // confirms it against the object map, and that lookup itself needs a
    // record (as a real map's tree nodes do) when the oldest is old enough.
    env.put_version(1024, 3);
    obj_t *h = nullptr;
    // Version 3 is the newest, but a request at 5 still yields a historical instance, which a
    // later "newest" request has to confirm.
    ASSERT_EQ(get(0, 1024, 5, &h), 0);
    obj_release(h);
    // Brings the clean records to 141, above the threshold of 128, with `h` still the oldest.
    fill(1100, 140, &vrow);
    clock.advance_s(11);
    env.put_version(3000, 3);
    obj_t *inner = nullptr;
    // Runs in the middle of the outer lookup, when `h` has been found but not yet confirmed. The
    // nested get needs a record of its own, and by age `h` would be the first choice; taking it
    // would turn the outer caller's object into 3000.
    env.omap.on_get = [&]() {
        env.omap.on_get = nullptr;
        ASSERT_EQ(get(0, 3000, 0, &inner), 0);
        obj_release(inner);
    };
    obj_t *o = nullptr;
    ASSERT_EQ(get(0, 1024, 0, &o), 0);
    // The same instance comes back with its identity intact and is now current.
    EXPECT_EQ(o, h);
    EXPECT_EQ(o->o_oid, 1024u);
    EXPECT_NE(inner, h);
    EXPECT_TRUE(o->o_flags & OBJ_F_CURRENT);
    obj_release(o);
}

// ---- Release ----------------------------------------------------------------------------------------

TEST_F(ObjCache, ReleaseGivesBackReservationsOfCleanObjects)
{
    obj_t *o = nullptr;
    // Created in the transaction: reserved at creation.
    ASSERT_EQ(obj_create(env.oc, 0, 0, &vrow, nullptr, 0, nullptr, env.open_xid, &o), 0);
    EXPECT_EQ(o->o_flags & 0x1c0u, 0x1c0u);
    EXPECT_EQ(env.sm.reserved, 1);
    obj_release(o);
    EXPECT_EQ(env.sm.reserved, 0);
    // Modified but never dirtied.
    env.put_version(1400, 3);
    ASSERT_EQ(get(OBJ_GET_MODIFY, 1400, 0, &o), 0);
    EXPECT_EQ(env.sm.reserved, 1);
    // The object was reserved for a change that never came, so its release returns the block.
    // Otherwise every such get would use up space for good.
    obj_release(o);
    EXPECT_EQ(env.sm.reserved, 0);
    // Dirty: the reservation stays for the write.
    ASSERT_EQ(get(OBJ_GET_MODIFY, 1400, 0, &o), 0);
    ASSERT_EQ(obj_dirty(o, env.open_xid, 0), 0);
    obj_release(o);
    EXPECT_EQ(env.sm.reserved, 1);
    // The write uses up the reservation: the block is allocated with OBJ_ALLOC_RESERVED and the
    // reserved count falls from 1 to 0.
    EXPECT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    EXPECT_EQ(env.sm.reserved, 0);
    EXPECT_EQ(env.sm.last_alloc_flags, OBJ_ALLOC_UNENCRYPTED | OBJ_ALLOC_RESERVED);
}

TEST_F(ObjCache, VolumeSuperblockNeverGoesOnACleanList)
{
    obj_class_t fsrow = vrow;
    fsrow.oc_type = OBJ_TYPE_FS;
    fsrow.oc_subtype = 0;
    uint64_t p = env.put_version(1500, 3, OBJ_TYPE_FS, 0);
    (void)p;
    obj_t *o = nullptr, *n = nullptr;
    ASSERT_EQ(get(0, 1500, 0, &o, &fsrow), 0);
    obj_release(o);
    // On no list, so the recycler cannot find it, yet it stays hashed and a lookup still can. It
    // also remains in memory, which is why it can be read here after its release.
    EXPECT_EQ(o->o_list_next, OBJ_LIST_NONE);
    EXPECT_TRUE(o->o_flags & OBJ_F_HASHED);
    env.put_version(1501, 3);
    ASSERT_EQ(get(0, 1501, 0, &n), 0);
    obj_release(n);
    EXPECT_NE(n->o_list_next, OBJ_LIST_NONE);
    // Only the ordinary object counts as clean; the superblock is left out of the number as well
    // as of the list.
    EXPECT_EQ(env.oc->oc_clean_count, 1u);
}

TEST_F(ObjCache, RetainAndInvalidate)
{
    obj_t *o = nullptr;
    env.put_version(1510, 3);
    ASSERT_EQ(get(0, 1510, 0, &o), 0);
    obj_retain(o);
    obj_release(o);
    EXPECT_EQ(o->o_refcnt, 1u);
    uint32_t n = live();
    // Invalidating does not destroy an object that is still referenced. It only decides what the
    // last release does: destroy it and not keep it cached.
    obj_invalidate(o);
    obj_release(o);
    EXPECT_EQ(live(), n - 1);   // destroyed at the last release
}

// ---- Locks --------------------------------------------------------------------------------------------

TEST_F(ObjCache, LockModes)
{
    objcache_test::Logs logs;
    obj_t *o = nullptr;
    env.put_version(1520, 3);
    // Without OBJ_GET_MODIFY the lock taken is the shared one, so no writer is recorded. It has to
    // be given up before the same thread asks for the write lock.
    ASSERT_EQ(get(OBJ_GET_LOCK, 1520, 0, &o), 0);
    EXPECT_EQ(o->o_lock_writer, 0u);
    obj_unlock(o, OBJ_LOCK_READ);
    obj_lock(o, OBJ_LOCK_WRITE);
    EXPECT_NE(o->o_lock_writer, 0u);
    obj_unlock(o, OBJ_LOCK_WRITE);
    EXPECT_EQ(o->o_lock_writer, 0u);
    // Not a valid mode, so the call only logs; no unlock follows it.
    obj_lock(o, 3);
    EXPECT_TRUE(logs.contains("invalid flags: 0x3"));
    obj_release(o);
}

// ---- Ephemeral objects ------------------------------------------------------------------------------------

TEST_F(ObjCache, EphemeralLoadHoldAndCheckpointCount)
{
    obj_class_t erow = ObjCacheEnv::row(OBJ_EPHEMERAL);
    uint32_t bs = env.block_size();
    env.put_image(70, 1600, 5, OBJ_EPHEMERAL | NODE, OBJ_SUBTYPE_TEST);
    uint64_t blocks0 = env.oc->oc_checkpoint_blocks;
    obj_t *o = nullptr, *g = nullptr;
    // The image covers one block, the checkpoint says two: the check value fails.
    ASSERT_EQ(obj_load_ephemeral(env.oc, 0, 1600, &erow, 2 * bs, 70, 5, &o), 92);
    env.put_image(70, 1600, 5, OBJ_EPHEMERAL | NODE, OBJ_SUBTYPE_TEST, 0, 2 * bs);
    ASSERT_EQ(obj_load_ephemeral(env.oc, 0, 1600, &erow, 2 * bs, 70, 5, &o), 0);
    // The count is in blocks, not objects, and the failed load before added nothing.
    EXPECT_EQ(env.oc->oc_checkpoint_blocks, blocks0 + 2);
    EXPECT_EQ(o->o_list_next == OBJ_LIST_NONE, false);  // on the ephemeral list
    obj_release(o);
    // Still cached after its last release.
    ASSERT_EQ(get(0, 1600, 0, &g, &erow), 0);
    EXPECT_EQ(g, o);

    EXPECT_EQ(obj_set_in_checkpoint(g, 0), 0);
    // Leaving the checkpoint takes off the object's two blocks and entering it again puts them
    // back, so the total follows the flag.
    EXPECT_EQ(env.oc->oc_checkpoint_blocks, blocks0);
    EXPECT_EQ(obj_set_in_checkpoint(g, 1), 0);
    EXPECT_EQ(env.oc->oc_checkpoint_blocks, blocks0 + 2);

    EXPECT_EQ(obj_ephemeral_hold(g), 0);
    // An object can be held once. The refused second hold adds no reference, so the count is 2:
    // one from the get and one from the hold.
    EXPECT_EQ(obj_ephemeral_hold(g), 16);
    EXPECT_EQ(g->o_refcnt, 2u);
    // Makes the unhold also mark the object invalid. The unhold drops only the hold's reference,
    // so the object lives on until `g` is released.
    g->o_flags |= OBJ_F_INVALIDATE_ON_UNHOLD;
    EXPECT_EQ(obj_ephemeral_unhold(g), 0);
    EXPECT_EQ(obj_ephemeral_unhold(g), 22);
    EXPECT_TRUE(g->o_flags & OBJ_F_INVALID);
    uint32_t eph = env.oc->oc_eph_count;
    obj_release(g);
    EXPECT_EQ(env.oc->oc_eph_count, eph - 1);
    // Destroying the object also takes its two blocks out of the checkpoint total.
    EXPECT_EQ(env.oc->oc_checkpoint_blocks, blocks0);

    obj_t *v = nullptr;
    env.put_version(1601, 3);
    ASSERT_EQ(get(0, 1601, 0, &v), 0);
    // Holding and checkpoint membership are for ephemeral objects; a virtual one is refused by
    // both calls, with different errors.
    EXPECT_EQ(obj_set_in_checkpoint(v, 1), 22);
    EXPECT_EQ(obj_ephemeral_hold(v), 92);
    obj_release(v);
}

TEST_F(ObjCache, CopyIsAPrivateInstance)
{
    obj_t *o = nullptr, *c = nullptr;
    env.put_version(1610, 3, NODE, OBJ_SUBTYPE_TEST, 0x77);
    ASSERT_EQ(get(0, 1610, 0, &o), 0);
    // The copy has the same identifier and version as its source but is a separate instance with a
    // reference of its own, so both are released.
    ASSERT_EQ(obj_copy(o, &c), 0);
    EXPECT_NE(c, o);
    EXPECT_EQ(c->o_oid, o->o_oid);
    EXPECT_EQ(c->o_xid, o->o_xid);
    EXPECT_EQ(std::memcmp(c->o_phys, o->o_phys, o->o_size), 0);
    obj_release(c);
    obj_release(o);
}

// ---- Deletion ---------------------------------------------------------------------------------------------------

TEST_F(ObjCache, DeleteVirtualAndPhysical)
{
    obj_t *v = nullptr, *p = nullptr, *again = nullptr;
    uint64_t vb = env.put_version(1700, 3);
    ASSERT_EQ(get(0, 1700, 0, &v), 0);
    obj_delete(v, env.open_xid);
    EXPECT_TRUE(v->o_flags & OBJ_F_DELETED);
    // The mapping is deleted under the object's own version, 3, and not under the transaction that
    // deletes it.
    EXPECT_EQ(env.omap.deletes[std::make_pair(uint64_t{1700}, uint64_t{3})], 1u);
    EXPECT_TRUE(env.sm.freed.count(vb));
    // Gone for others at once, although this test still holds the record and has to release it.
    EXPECT_EQ(get(0, 1700, 0, &again), 2);
    obj_release(v);

    env.put_image(3100, 3100, 3, NODE | PHYS, OBJ_SUBTYPE_TEST);
    // The image was written without asking the fake allocator for the block, so the block is
    // declared in use here. Freeing one it does not know would count as an error.
    env.sm.adopt(3100, 1);
    ASSERT_EQ(get(0, 3100, 0, &p, &prow), 0);
    obj_delete(p, env.open_xid);
    EXPECT_TRUE(env.sm.freed.count(3100));
    // Makes the release below destroy the record, so that no copy of a freed block stays cached.
    obj_invalidate(p);
    obj_release(p);
    EXPECT_EQ(env.sm.errors, 0u);
}

TEST_F(ObjCache, DeleteRefusals)
{
    objcache_test::Logs logs;
    obj_t *v = nullptr;
    env.put_version(1710, 3);
    ASSERT_EQ(get(0, 1710, 0, &v), 0);
    // A transaction that is not the open one deletes nothing.
    obj_delete(v, env.open_xid + 1);
    EXPECT_TRUE(logs.contains("can not delete an object w/a non-current xid"));
    EXPECT_FALSE(v->o_flags & OBJ_F_DELETED);
    EXPECT_EQ(env.omap.delete_calls, 0u);
    // An object being written is left alone.
    v->o_flags |= OBJ_F_WRITING;
    obj_delete(v, env.open_xid);
    EXPECT_FALSE(v->o_flags & OBJ_F_DELETED);
    // Cleared again, or the next delete would be refused for the same reason.
    v->o_flags &= ~OBJ_F_WRITING;
    // Dirtying a deleted object is refused.
    obj_delete(v, env.open_xid);
    ASSERT_TRUE(v->o_flags & OBJ_F_DELETED);
    EXPECT_EQ(obj_dirty(v, env.open_xid, 0), 22);
    EXPECT_TRUE(logs.contains("can not be dirtied!!"));
    EXPECT_FALSE(v->o_flags & OBJ_F_DIRTY);
    obj_release(v);
}

TEST_F(ObjCache, DeleteAndFreeByOid)
{
    // Cached: deleted through the cache and dropped.
    obj_t *o = nullptr;
    uint64_t b = env.put_version(1720, 3);
    ASSERT_EQ(get(0, 1720, 0, &o), 0);
    obj_release(o);
    // Counted after the release: the object is cached without references, so deleting it by
    // identifier can drop it at once.
    uint32_t n = live();
    EXPECT_EQ(obj_delete_and_free_by_oid(env.oc, NODE, 0, 0, 1720, 0, env.open_xid), 0);
    EXPECT_EQ(live(), n - 1);
    EXPECT_TRUE(env.sm.freed.count(b));
    // Not cached, virtual: mapping looked up and deleted, nothing read.
    uint64_t b2 = env.put_version(1721, 4);
    unsigned reads = env.dev.calls(DevOp::Read);
    EXPECT_EQ(obj_delete_and_free_by_oid(env.oc, NODE, 0, 0, 1721, 0, env.open_xid), 0);
    // The mapping alone tells which block to free, so the object itself is never read.
    EXPECT_EQ(env.dev.calls(DevOp::Read), reads);
    EXPECT_TRUE(env.sm.freed.count(b2));
    EXPECT_EQ(env.omap.map.count({1721, 4}), 0u);
    // Not cached, physical: its blocks are freed at the freeing transaction.
    env.sm.adopt(3200, 1);
    EXPECT_EQ(obj_delete_and_free_by_oid(env.oc, NODE | PHYS, 0, 0, 3200, 0, env.open_xid), 0);
    EXPECT_EQ(std::get<0>(env.sm.free_log.back()), 3200u);
    EXPECT_EQ(std::get<2>(env.sm.free_log.back()), env.open_xid);
    // A volume identifier: the volume is got and released.
    FakeVolume *v = env.add_volume(77);
    EXPECT_EQ(obj_delete_and_free_by_oid(env.oc, NODE | PHYS, 0, 77, 3201, 0, env.open_xid), 0);
    EXPECT_EQ(v->releases, 1u);
    // Volume 78 was never added. The call fails before it frees anything, so 3202 does not show up
    // in the error count below.
    EXPECT_EQ(obj_delete_and_free_by_oid(env.oc, NODE | PHYS, 0, 78, 3202, 0, env.open_xid), 2);
    EXPECT_EQ(env.sm.errors, 1u);   // 3201 was never handed out: the fake notices
}

TEST_F(ObjCache, ForgetDropsExactlyThatVersion)
{
    obj_t *a = nullptr, *b = nullptr;
    env.put_version(1730, 3);
    env.put_version(1730, 6);
    // A request at 4 finds version 3 and the next one finds 6, so two versions of one identifier
    // are cached side by side.
    ASSERT_EQ(get(0, 1730, 4, &a), 0);
    ASSERT_EQ(get(0, 1730, 0, &b), 0);
    obj_release(a);
    obj_release(b);
    uint32_t n = live();
    obj_cache_forget(env.oc, nullptr, 1730, 5);     // no version 5 cached
    EXPECT_EQ(live(), n);
    obj_cache_forget(env.oc, nullptr, 1730, 3);
    EXPECT_EQ(live(), n - 1);
    unsigned lookups = env.omap.get_calls;
    ASSERT_EQ(get(0, 1730, 0, &b), 0);      // version 6 still cached and current
    EXPECT_EQ(env.omap.get_calls, lookups);
    obj_release(b);
}

// ---- Reverted volume cleanup ---------------------------------------------------------------------------------------

TEST_F(ObjCache, RemoveRevertedFsObjects)
{
    objcache_test::Logs logs;
    FakeVolume *fs = env.add_volume(900);
    // Passes the volume, which makes the object belong to it. The get() helper passes none, so
    // what it loads is the container's.
    auto vget = [&](uint64_t oid, obj_t **o) {
        return obj_get(env.oc, 0, oid, &vrow, nullptr, 0, fs->fs(), 0, 0, env.open_xid, o);
    };
    obj_t *dirty = nullptr, *held = nullptr, *clean = nullptr, *old = nullptr, *other = nullptr;
    // Dirty in the open transaction (10) with its reservation.
    ASSERT_EQ(obj_create(env.oc, 0, 0, &vrow, nullptr, 0, fs->fs(), env.open_xid, &dirty), 0);
    ASSERT_EQ(obj_dirty(dirty, env.open_xid, 0), 0);
    obj_release(dirty);
    env.put_version(1800, 9);
    env.put_version(1801, 9);
    env.put_version(1802, 5);
    env.put_version(1803, 9);
    ASSERT_EQ(vget(1800, &held), 0);
    ASSERT_EQ(vget(1801, &clean), 0);
    obj_release(clean);
    ASSERT_EQ(vget(1802, &old), 0);
    obj_release(old);
    ASSERT_EQ(get(0, 1803, 0, &other), 0);  // the container's, not the volume's
    obj_release(other);
    uint32_t n = live();
    ASSERT_EQ(env.sm.reserved, 1);

    // The range is 8 to 12. The dirty object (10), the held one (9) and the clean one (9) fall in
    // it; version 5 is too old, and `other` is at 9 but does not belong to the volume.
    obj_cache_remove_reverted_fs_objects(env.oc, fs->fs(), 8, 12);
    EXPECT_TRUE(logs.contains("removing reverted fs objects for fs 900: 8 - 12"));
    // One for the dirty object and one for the held one: both are removed all the same, but each
    // is logged as out of the ordinary.
    EXPECT_EQ(logs.count("danger:"), 2u);
    EXPECT_TRUE(logs.contains("- is dirty"));
    EXPECT_TRUE(logs.contains("- has refs"));
    EXPECT_TRUE(logs.contains("unreserving 1 blocks for reverted fs objects for fs 900"));
    EXPECT_EQ(env.sm.reserved, 0);
    EXPECT_EQ(live(), n - 2);               // the dirty and the clean one
    EXPECT_EQ(env.oc->oc_dirty_count, 0u);
    // The held record cannot be destroyed while referenced, so it is unhashed and made invalid. No
    // lookup finds it any more, and its last release destroys it, which brings the count to n - 3.
    EXPECT_FALSE(held->o_flags & OBJ_F_HASHED);
    EXPECT_TRUE(held->o_flags & OBJ_F_INVALID);
    EXPECT_TRUE(old->o_flags & OBJ_F_HASHED);
    EXPECT_TRUE(other->o_flags & OBJ_F_HASHED);
    obj_release(held);
    EXPECT_EQ(live(), n - 3);
}

// ---- Encryption of a volume's file-system tree -----------------------------------------------------------------------

TEST_F(ObjCache, FsTreeObjectsOfEncryptedVolumesAreEncrypted)
{
    // The last argument is false for the encrypted volume and true for the plain one.
    FakeVolume *enc = env.add_volume(901, false);
    FakeVolume *plain = env.add_volume(902, true);
    obj_class_t fsrow = ObjCacheEnv::row(0, OBJ_SUBTYPE_FSTREE);
    obj_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(obj_create(env.oc, 0, 0, &fsrow, nullptr, 0, enc->fs(), env.open_xid, &a), 0);
    ASSERT_EQ(obj_create(env.oc, 0, 0, &fsrow, nullptr, 0, plain->fs(), env.open_xid, &b), 0);
    EXPECT_TRUE(a->o_flags & OBJ_ENCRYPTED);
    // The flag must be in the stored header too, not only in memory, because the header is what
    // goes to the device with the object.
    EXPECT_TRUE(obj_phys_ptr(a)->o_type & OBJ_ENCRYPTED);
    EXPECT_FALSE(b->o_flags & OBJ_ENCRYPTED);
    obj_release(a);
    obj_release(b);
}

} // namespace
