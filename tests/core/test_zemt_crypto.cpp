// Crypto states and ids on a real volume, in both key-handling builds (this
// file is built twice: with the checker's variant and with the full one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "nx/jobj/phys_extent.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "platform/osversion.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

#ifdef ZEMT_TEST_KEYS_FULL
// Picks which half of FreshStatesAndWipe runs; the other tests expect the same results in both
// builds.
constexpr bool kFull = true;
#else
constexpr bool kFull = false;
#endif

// Holds a transaction open for the enclosing scope. Declared inside a test body, it is left before
// the fixture goes away, so the volume still exists when tx_leave runs.
struct Tx {
    nx_t *nx;
    uint64_t xid = 0;
    // EXPECT and not ASSERT, because a constructor cannot use gtest's returning ASSERT macros. A
    // failed entry is therefore reported while the test carries on.
    explicit Tx(nx_t *n) : nx(n) { EXPECT_EQ(tx_enter(nx, &xid), 0); }
    ~Tx() { tx_leave(nx, xid, 0x4); }
};

// The CryptoState record of an id: its count, or -1 when there is none.
int64_t record_count(zemt_t *fs, uint64_t id, uint32_t *prot_class = nullptr)
{
    // The key object carries just the type and the id. It is released straight after the lookup,
    // before the result is looked at, so both outcomes give it back.
    jobj_t *q = jobj_alloc(JOBJ_CRYPTO_STATE, 0, id), *found = nullptr;
    int err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &found);
    jobj_release(q);
    // Any lookup error becomes -1, not just a missing record, and *prot_class then keeps its old
    // value. Callers that reuse one class variable must check the count first.
    if (err)
        return -1;
    auto *c = reinterpret_cast<jobj_crypto_t *>(found);
    // Both fields are copied out before found is released; after that the record must not be read
    // through c.
    int64_t n = c->refcnt;
    if (prot_class)
        *prot_class = c->state.persistent_class;
    jobj_release(found);
    return n;
}

// Gives each test its own encrypted volume with an empty crypto cache. fs is borrowed from v and
// is valid only as long as v is.
class CryptoVolume : public ::testing::Test {
protected:
    void SetUp() override
    {
        VolumeOptions o;
        o.encrypted = true;
        v = std::make_unique<VolumeFixture>(o);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use fs without
        // checking it.
        ASSERT_EQ(v->setup_error, 0);
        fs = v->fs;
    }
    std::unique_ptr<VolumeFixture> v;
    zemt_t *fs = nullptr;
};

// Caches n zeroed states under consecutive ids and returns them in id order. Each one comes back
// with one reference held by the caller, who has to release it before the cache may drop it. A
// returned pointer is good only while its entry stays cached.
std::vector<crypto_state_t *> fill(zemt_t *fs, uint64_t first, uint32_t n)
{
    std::vector<crypto_state_t *> out;
    jobj_wrapped_crypto_t st{};
    for (uint32_t i = 0; i < n; i++) {
        crypto_state_t *cs = crypto_state_alloc(first + i, &st);
        EXPECT_EQ(crypto_cache_add(fs, cs), 0);
        out.push_back(cs);
    }
    return out;
}

} // namespace

// Follows one id through two separate counts: the record's count on the volume, which says how
// many users the id has, and the cache's count, which says how many callers hold the state in
// memory. In both helpers -1 means there is no such entry, while a cache count of 0 means cached
// but held by nobody.
TEST_F(CryptoVolume, NewIdsRecordsAndCounts)
{
    Tx t(v->nx);
    // Read before the call, since taking a new id moves the superblock's counter on by one.
    const uint64_t next = fs->zm_sb->zemt_next_obj_id;
    uint64_t id = 0;
    ASSERT_EQ(get_new_crypto_id(fs, t.xid, 3, true, &id), 0);
    EXPECT_EQ(id, next);
    EXPECT_EQ(fs->zm_sb->zemt_next_obj_id, next + 1);
    EXPECT_EQ(record_count(fs, id), 1);
    EXPECT_EQ(crypto_cache_refcount(fs, id), 0); // cached, unreferenced

    // A given id is used as it is.
    uint64_t given = 5000;
    ASSERT_EQ(get_new_crypto_id(fs, t.xid, 3, true, &given), 0);
    EXPECT_EQ(given, 5000u);

    // The count goes 1, 2, 1 and then the record disappears: the decrement that would reach zero
    // removes the record and also the cached state, so both helpers answer -1 afterwards.
    ASSERT_EQ(increment_crypto_state_refcnt(fs, id, t.xid), 0);
    EXPECT_EQ(record_count(fs, id), 2);
    ASSERT_EQ(decrement_crypto_state_refcnt(fs, id, t.xid), 0);
    EXPECT_EQ(record_count(fs, id), 1);
    ASSERT_EQ(decrement_crypto_state_refcnt(fs, id, t.xid), 0);
    EXPECT_EQ(record_count(fs, id), -1);
    EXPECT_EQ(crypto_cache_refcount(fs, id), -1);
    // An absent id: the danger message, and nothing is left behind.
    ASSERT_EQ(decrement_crypto_state_refcnt(fs, 777777, t.xid), 0);
    EXPECT_EQ(record_count(fs, 777777), -1);
    // Ids 0 and 5 have no records.
    EXPECT_EQ(increment_crypto_state_refcnt(fs, 0, t.xid), 0);
    EXPECT_EQ(decrement_crypto_state_refcnt(fs, CRYPTO_ID_META, t.xid), 0);
    EXPECT_EQ(record_count(fs, CRYPTO_ID_META), -1);
}

TEST_F(CryptoVolume, UnencryptedAndEffaceableVolumesUseNoIds)
{
    Tx t(v->nx);
    // The order of the list matters: the last round leaves the effaceable flag set, and the state
    // lookup after the loop depends on it.
    for (uint64_t flags : {ZEMT_FS_UNENCRYPTED, ZEMT_FS_EFFACEABLE}) {
        fs->zm_sb->zemt_fs_flags = flags;
        const uint64_t next = fs->zm_sb->zemt_next_obj_id;
        // Starts at 99, not 0, to show that even an id given by the caller is overwritten with 0
        // on such volumes and gets no record.
        uint64_t id = 99;
        EXPECT_EQ(get_new_crypto_id(fs, t.xid, 3, true, &id), 0);
        EXPECT_EQ(id, 0u);
        EXPECT_EQ(fs->zm_sb->zemt_next_obj_id, next);
        EXPECT_EQ(record_count(fs, 99), -1);
    }
    // Effaceable: every id is the metadata state.
    EXPECT_EQ(get_crypto_state_for_id(fs, 1234, 0, nullptr), &fs->zm_meta_crypto);
    // The flags were overwritten as a whole above, so they are cleared here before the fixture
    // tears the volume down.
    fs->zm_sb->zemt_fs_flags = 0;
}

TEST_F(CryptoVolume, StateForId)
{
    EXPECT_EQ(get_crypto_state_for_id(fs, CRYPTO_ID_META, 0, nullptr), &fs->zm_meta_crypto);
    // The metadata state lives inside the volume structure, so asking for it puts nothing in the
    // cache.
    EXPECT_EQ(crypto_cache_count(fs->zm_crypto_cache), 0u);
    EXPECT_EQ(get_crypto_state_for_id(fs, 0, 0, nullptr), nullptr);
    EXPECT_EQ(get_crypto_state_for_id(fs, 4242, 0, nullptr), nullptr); // no record
    uint64_t id = 0;
    {
        // The inner scope ends the transaction before the cache is destroyed below, while id
        // outlives it for the lookups.
        Tx t(v->nx);
        ASSERT_EQ(get_new_crypto_id(fs, t.xid, 3, true, &id), 0);
    }
    // Not cached any more: read from its record.
    crypto_cache_destroy(fs->zm_crypto_cache);
    // The volume needs a new, empty cache here, as the lookup that follows is meant to miss and
    // then store what it reads.
    ASSERT_EQ(crypto_cache_create(&fs->zm_crypto_cache), 0);
    crypto_state_t *cs = get_crypto_state_for_id(fs, id, 0, nullptr);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->cs_id, id);
    EXPECT_EQ(crypto_cache_refcount(fs, id), 1);
    // The second lookup returns the same pointer from the cache and adds a reference, so two
    // lookups need two releases to get back to 0.
    EXPECT_EQ(get_crypto_state_for_id(fs, id, 0, nullptr), cs);
    EXPECT_EQ(crypto_cache_refcount(fs, id), 2);
    release_crypto_state(fs, cs);
    release_crypto_state(fs, cs);
    release_crypto_state(fs, &fs->zm_meta_crypto); // never counted
    EXPECT_EQ(crypto_cache_refcount(fs, id), 0);
}

// Entries with no references stay cached, in the order of their release, until an addition would
// push the count past 2048. Here ids 100 to 2147 are released in ascending order, so adding 10000
// drops 100 and keeps the count at 2048.
TEST_F(CryptoVolume, CacheDropsTheLeastRecentlyReleased)
{
    std::vector<crypto_state_t *> all = fill(fs, 100, 2048);
    for (crypto_state_t *cs : all)
        ASSERT_EQ(crypto_cache_release(fs, cs), 0);
    EXPECT_EQ(crypto_cache_count(fs->zm_crypto_cache), 2048u);
    crypto_state_t *n1 = fill(fs, 10000, 1)[0];
    EXPECT_EQ(crypto_cache_count(fs->zm_crypto_cache), 2048u);
    EXPECT_EQ(crypto_cache_refcount(fs, 100), -1); // released first, dropped
    EXPECT_EQ(crypto_cache_refcount(fs, 101), 0);
    // Getting an entry makes it referenced again; the next drop takes 102.
    crypto_state_t *again = crypto_cache_get(fs, 101);
    ASSERT_NE(again, nullptr);
    // 101 is the oldest release but is held again by the get above, so the addition passes over it
    // and drops 102 instead.
    crypto_state_t *n2 = fill(fs, 10001, 1)[0];
    crypto_cache_release(fs, n1);
    crypto_cache_release(fs, n2);
    EXPECT_EQ(crypto_cache_refcount(fs, 101), 1);
    EXPECT_EQ(crypto_cache_refcount(fs, 102), -1);
    crypto_cache_release(fs, again);
    EXPECT_EQ(crypto_cache_refcount(fs, 101), 0);
    // Duplicates and volumes without a cache.
    jobj_wrapped_crypto_t st{};
    // The id is already cached, so the add fails with 17 and the cache does not take the new
    // state. It remains the test's own and is freed at the end.
    crypto_state_t *dup = crypto_state_alloc(101, &st);
    EXPECT_EQ(crypto_cache_add(fs, dup), 17);
    // The cache is set aside, not destroyed, and put back below. In between, calls behave as on a
    // volume without one: add and release give 22, and the count of 101 reads as -1 although the
    // entry still exists in the detached cache.
    crypto_cache_t *c = fs->zm_crypto_cache;
    fs->zm_crypto_cache = nullptr;
    EXPECT_EQ(crypto_cache_add(fs, dup), 22);
    EXPECT_EQ(crypto_cache_release(fs, dup), 22);
    EXPECT_EQ(crypto_cache_get(fs, 101), nullptr);
    EXPECT_EQ(crypto_cache_refcount(fs, 101), -1);
    fs->zm_crypto_cache = c;
    crypto_state_free(dup);
}

// The limit of 2048 gives way when no entry can be dropped: 2048 held states plus 3 more make
// 2051. Once entries are released, the cache shrinks back.
TEST_F(CryptoVolume, FullCacheOfReferencedEntriesGrowsThenTrims)
{
    std::vector<crypto_state_t *> all = fill(fs, 100, 2048);
    std::vector<crypto_state_t *> more = fill(fs, 5000, 3); // nobody can release: above the limit
    EXPECT_EQ(crypto_cache_count(fs->zm_crypto_cache), 2051u);
    // While the cache is above its limit, a release also drops the entry. These three releases
    // bring 2051 down to 2048 and leave all[0] to all[2] pointing at states that are gone, which
    // is why the next loop starts at 3.
    for (int i = 0; i < 3; i++)
        crypto_cache_release(fs, all[i]);
    EXPECT_EQ(crypto_cache_count(fs->zm_crypto_cache), 2048u);
    for (size_t i = 3; i < all.size(); i++)
        crypto_cache_release(fs, all[i]);
    // An unmount after a leaked hold (the three above the limit): logged,
    // everything freed (no leak).
    crypto_cache_destroy(fs->zm_crypto_cache);
    // The destroyed cache must not be reached again through the volume, neither by later calls nor
    // by the fixture's teardown.
    fs->zm_crypto_cache = nullptr;
}

TEST_F(CryptoVolume, ReleaseById)
{
    jobj_wrapped_crypto_t st{};
    // The class is compared after masking: 0x22 & 0x1F is 2, so the release below with class 2
    // matches although the stored value is larger.
    st.persistent_class = 0x22; // class 2 in the low five bits
    crypto_state_t *cs = crypto_state_alloc(300, &st);
    ASSERT_EQ(crypto_cache_add(fs, cs), 0);
    // A class mismatch is not an error: the call returns 0 and the reference stays. The return
    // value alone therefore does not tell whether something was released.
    EXPECT_EQ(crypto_cache_release_id(fs, 300, 3), 0);
    EXPECT_EQ(crypto_cache_refcount(fs, 300), 1); // other class: kept
    EXPECT_EQ(crypto_cache_release_id(fs, 300, 2), 0);
    EXPECT_EQ(crypto_cache_refcount(fs, 300), 0);
    // An id that is not cached is reported as 2, unlike the mismatch above.
    EXPECT_EQ(crypto_cache_release_id(fs, 301, 0), 2);
}

TEST(CryptoDeath, NegativeReleaseStops)
{
    VolumeOptions o;
    o.encrypted = true;
    // The statement runs in a child process, so the whole volume is built inside it and the parent
    // is left untouched. The add gives the state one reference: the first release takes it to 0,
    // the second to -1, which aborts with the message matched here.
    EXPECT_DEATH(
        {
            VolumeFixture v(o);
            jobj_wrapped_crypto_t st{};
            crypto_state_t *cs = crypto_state_alloc(9, &st);
            crypto_cache_add(v.fs, cs);
            crypto_cache_release(v.fs, cs);
            crypto_cache_release(v.fs, cs);
        },
        "retain count -1 is not valid");
}

TEST(CryptoOsVersion, ParsedOnceFromTheSetting)
{
    // A version packs into 32 bits as number, letter, number: 14 is 0x0E in the top byte, 'A' is
    // 0x41 in the next, and 123 is 0x007B in the low 16 bits. A string lacking one of the three
    // parts gives 1: \"A12\" has no leading number, \"14A\" no trailing one, \"14\" no letter.
    struct Case {
        const char *version;
        uint32_t want;
    } cases[] = {{"14A123", 0x0E41007B}, {"9Z1", 0x095A0001}, {"A12", 1}, {"14A", 1}, {"14", 1}};
    for (const Case &c : cases) {
        // Drops the value latched by the previous case; without this each later case would be
        // answered with the first one's result.
        cp_os_version_reset();
        pf_osversion_set_fake(c.version);
        EXPECT_EQ(cp_os_version(), c.want) << c.version;
        pf_osversion_set_fake("15B7"); // latched: no second parse
        EXPECT_EQ(cp_os_version(), c.want) << c.version;
    }
    // Empty: 0, and asked again next time.
    cp_os_version_reset();
    pf_osversion_set_fake(nullptr);
    EXPECT_EQ(cp_os_version(), 0u);
    pf_osversion_set_fake("14A123");
    // There is no reset between the two questions, so getting the new value shows that the 0 was
    // not latched.
    EXPECT_EQ(cp_os_version(), 0x0E41007Bu);
    // The latched version and the fake setting belong to the process and not to a volume, so they
    // are cleared for the tests that follow.
    cp_os_version_reset();
    pf_osversion_set_fake(nullptr);
}

TEST(CryptoVariant, FreshStatesAndWipe)
{
    cp_os_version_reset();
    pf_osversion_set_fake("14A123");
    jobj_wrapped_crypto_t st;
    // A non-zero fill makes fields that were not written stand out in the full build, and lets the
    // other build prove, by comparing with the copy, that the refused calls changed no byte.
    std::memset(&st, 0xAB, sizeof st);
    const jobj_wrapped_crypto_t untouched = st;
    if (kFull) {
        ASSERT_EQ(init_class_f_crypto_state(nullptr, &st), 0);
        EXPECT_EQ(st.major_version, 5);
        EXPECT_EQ(st.minor_version, 0);
        EXPECT_EQ(st.cpflags, 0u);
        EXPECT_EQ(st.persistent_class, 6u);
        EXPECT_EQ(st.key_os_version, 0x0E41007Bu);
        EXPECT_EQ(st.key_revision, 1);
        EXPECT_EQ(st.key_len, 0);
        // Reuses the structure just filled for class 6, so a class of 0 shows that the second call
        // writes the field itself and does not rely on a zeroed input.
        ASSERT_EQ(init_crypto_state(&st), 0);
        EXPECT_EQ(st.persistent_class, 0u);
        EXPECT_EQ(st.key_os_version, 0x0E41007Bu);
    } else {
        // Without full key handling both calls answer 45 and leave the caller's structure as it
        // was.
        EXPECT_EQ(init_class_f_crypto_state(nullptr, &st), 45);
        EXPECT_EQ(init_crypto_state(&st), 45);
        EXPECT_EQ(std::memcmp(&st, &untouched, sizeof st), 0);
    }
    cp_os_version_reset();
    pf_osversion_set_fake(nullptr);

    VolumeOptions o;
    o.encrypted = true;
    VolumeFixture v(o);
    ASSERT_EQ(v.setup_error, 0);
    // Refused with 45 in both builds, and before the volume is marked: the obliterating flag has
    // to stay clear after a refusal.
    EXPECT_EQ(wipe_volume_keys(v.nx), 45);
    EXPECT_EQ(v.fs->zm_rec.state_flags & ZEMT_STATE_OBLITERATING, 0u);
    // The shared steps answer the same in both builds.
    EXPECT_EQ(crypto_state_prepare_class_change(v.fs, &v.fs->zm_meta_crypto), 0);
    EXPECT_EQ(unwrap_meta_crypto_state(v.fs), 0);
}

// The third argument selects the mode: 0 changes the class of the existing record, any other value
// names a second id that gets a record of its own in the new class.
TEST_F(CryptoVolume, ClassChangeOfOneId)
{
    Tx t(v->nx);
    uint64_t id = 0;
    ASSERT_EQ(get_new_crypto_id(fs, t.xid, 3, true, &id), 0);
    // In place.
    ASSERT_EQ(change_crypto_id_prot_class(fs, id, 0, 4, t.xid), 0);
    uint32_t cls = 0;
    EXPECT_EQ(record_count(fs, id, &cls), 1);
    EXPECT_EQ(cls, 4u);
    // To a new id, class F: a fresh record and a rebuilt cached state.
    const uint64_t nid = 9000;
    // The new record starts with a count of 1 and does not take over the old one's references. The
    // old id keeps its record until the caller decrements it.
    ASSERT_EQ(change_crypto_id_prot_class(fs, id, nid, 6, t.xid), 0);
    EXPECT_EQ(record_count(fs, nid, &cls), 1);
    EXPECT_EQ(cls, 6u);
    EXPECT_EQ(record_count(fs, id), 1); // the old one is its caller's to drop
    crypto_state_t *cs = get_crypto_state_for_id(fs, nid, 0, nullptr);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->cs_state.persistent_class, 6u);
    // Gives back the reference taken by the lookup.
    release_crypto_state(fs, cs);
    // Id 0 has no record to change, so this succeeds without doing anything, while a real id
    // without a record fails with 2.
    EXPECT_EQ(change_crypto_id_prot_class(fs, 0, 0, 4, t.xid), 0);
    EXPECT_EQ(change_crypto_id_prot_class(fs, 123456, 0, 4, t.xid), 2);
}

TEST(CryptoCollect, DistinctIdsOtherThanTheDefault)
{
    crypto_id_list_t l{};
    l.default_id = 7;
    // The default 7, the 0 and the repeated 9s are passed over, which leaves 9, 11, 13, 15, 17 and
    // 19 in the order first seen.
    std::vector<uint64_t> ids = {7, 0, 9, 9, 11, 7, 13, 9, 15, 17, 19};
    for (uint64_t id : ids) {
        jobj_file_extent_t *fe = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, 40));
        fe->crypto_id = id;
        // Skipped ids return 0 too, so an iteration using this callback does not stop at them.
        EXPECT_EQ(collect_extent_crypto_ids_cb(&fe->hdr, &l), 0);
        jobj_release(&fe->hdr);
    }
    ASSERT_EQ(l.count, 6u);
    EXPECT_EQ(l.capacity, 8u);
    const uint64_t want[] = {9, 11, 13, 15, 17, 19};
    for (uint32_t i = 0; i < 6; i++)
        EXPECT_EQ(l.ids[i], want[i]);
    // The callback allocates the array and the caller frees it. The size passed is that of the
    // allocation, so it comes from capacity (8) and not from count (6).
    core_free(l.ids, l.capacity * sizeof(uint64_t));
}

namespace {

// Writes a record directly, so a test can choose id, count and class. It adds no cached state, and
// the count has to match the extents the test creates by hand.
int put_crypto_record(zemt_t *fs, uint64_t id, uint32_t count, uint32_t cls, uint64_t xid)
{
    jobj_crypto_t *c = reinterpret_cast<jobj_crypto_t *>(jobj_alloc(JOBJ_CRYPTO_STATE, 0, id));
    c->refcnt = count;
    c->state.persistent_class = cls;
    int err = insert_jobj(fs, FS_TREE_ROOT, &c->hdr, xid);
    jobj_release(&c->hdr);
    return err;
}

// Inserts one 4096-byte extent. The crypto id's record is neither checked nor counted up here, so
// a test can also create an extent whose id has no record.
int put_extent(zemt_t *fs, uint64_t stream, uint64_t off, uint64_t block, uint64_t crypto, uint64_t xid)
{
    jobj_file_extent_t *fe = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    fe->logical_addr = off;
    fe->phys_block_num = block;
    fe->crypto_id = crypto;
    fe->length = 4096;
    int err = insert_jobj(fs, FS_TREE_ROOT, &fe->hdr, xid);
    jobj_release(&fe->hdr);
    return err;
}

// Carries the result vector through the iterator's untyped callback argument.
struct extent_ids {
    std::vector<uint64_t> ids;
};
int gather(jobj_t *j, void *arg)
{
    static_cast<extent_ids *>(arg)->ids.push_back(reinterpret_cast<jobj_file_extent_t *>(j)->crypto_id);
    // Zero keeps the iteration going, so one id is collected per extent, repeats included.
    return 0;
}

std::vector<uint64_t> stream_ids(zemt_t *fs, uint64_t stream)
{
    extent_ids e;
    jobj_file_extent_t *m = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    // The search key names the stream and the first possible offset, so the iteration starts at
    // the stream's first extent.
    m->logical_addr = FEXT_OFFSET_FIRST;
    EXPECT_EQ(iterate_jobjs(fs, FS_TREE_ROOT, 0, &m->hdr, gather, &e), 0);
    jobj_release(&m->hdr);
    return e.ids;
}

// Builds an inode in memory only; it is not inserted in a tree, and the caller releases it. cls is
// the class the file should have, and the default crypto id goes into the data stream's extended
// field, where the class change looks for it and writes the new one.
jobj_inode_t *file_inode(uint64_t ino, uint64_t stream, uint64_t default_id, uint32_t cls)
{
    jobj_inode_t *i = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, ino));
    i->private_id = stream;
    i->mode = 0x8000;
    i->default_protection_class = cls;
    j_dstream_t ds{};
    ds.default_crypto_id = default_id;
    EXPECT_EQ(xfield_blob_set(&i->xfields, INO_EXT_TYPE_DSTREAM, 0x20, &ds, sizeof ds), 0);
    return i;
}

} // namespace

TEST_F(CryptoVolume, FileClassChangeMovesEveryExtent)
{
    Tx t(v->nx);
    const uint64_t stream = 50, def = 60, base = 1000;
    ASSERT_EQ(put_crypto_record(fs, def, 1, 3, t.xid), 0);
    std::vector<uint32_t> uses(170, 0);
    // 200 extents share 170 ids, so the first 30 ids are used twice and the other 140 once: 60 +
    // 140 = 200. Each record gets exactly its number of uses, or the old records would not all be
    // gone at the end.
    for (uint32_t i = 0; i < 200; i++)
        uses[i % 170]++;
    for (uint32_t k = 0; k < 170; k++)
        ASSERT_EQ(put_crypto_record(fs, base + k, uses[k], 3, t.xid), 0);
    for (uint32_t i = 0; i < 200; i++)
        ASSERT_EQ(put_extent(fs, stream, uint64_t(i) * 4096, 20000 + i, base + i % 170, t.xid), 0);
    // Lifts the id counter far above the hand-picked ids (60 and 1000 to 1169), so anything from
    // 100000 up must have been assigned by the change.
    fs->zm_sb->zemt_next_obj_id = 100000;

    // The inode asks for class 2 while all records so far are in class 3.
    jobj_inode_t *ino = file_inode(40, stream, def, 2);
    ASSERT_EQ(change_dstream_prot_class(fs, ino, t.xid), 0);
    j_dstream_t ds{};
    ASSERT_EQ(xfield_blob_get(&ino->xfields, INO_EXT_TYPE_DSTREAM, nullptr, &ds, sizeof ds), 0);
    EXPECT_GE(ds.default_crypto_id, 100000u);
    uint32_t cls = 0;
    EXPECT_EQ(record_count(fs, ds.default_crypto_id, &cls), 1);
    EXPECT_EQ(cls, 2u);
    EXPECT_EQ(record_count(fs, def), -1);
    std::vector<uint64_t> now = stream_ids(fs, stream);
    ASSERT_EQ(now.size(), 200u);
    int64_t total = 0;
    std::vector<uint64_t> seen;
    for (uint64_t id : now) {
        EXPECT_GE(id, 100000u);
        // Several extents may share a new id. Its record is added to the total once, as its count
        // already covers all of them.
        if (std::find(seen.begin(), seen.end(), id) != seen.end())
            continue;
        seen.push_back(id);
        int64_t n = record_count(fs, id, &cls);
        EXPECT_GT(n, 0) << id;
        EXPECT_EQ(cls, 2u);
        total += n;
    }
    EXPECT_EQ(total, 200); // every extent's reference, on its new id
    for (uint32_t k = 0; k < 170; k++)
        EXPECT_EQ(record_count(fs, base + k), -1) << k;
    jobj_release(&ino->hdr);
}

TEST_F(CryptoVolume, FileClassChangeWithoutTheDefaultRecordFails)
{
    Tx t(v->nx);
    jobj_inode_t *ino = file_inode(41, 51, 61, 2); // no record for 61
    // The default id must have a record even though stream 51 has no extents to move.
    EXPECT_EQ(change_dstream_prot_class(fs, ino, t.xid), 22);
    jobj_release(&ino->hdr);
    jobj_inode_t *plain = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, 42));
    EXPECT_EQ(change_dstream_prot_class(fs, plain, t.xid), 0); // no stream: nothing to do
    jobj_release(&plain->hdr);
}

TEST_F(CryptoVolume, HoldAndGiveBackAFilesStates)
{
    Tx t(v->nx);
    const uint64_t stream = 70, def = 71;
    ASSERT_EQ(put_crypto_record(fs, def, 1, 3, t.xid), 0);
    ASSERT_EQ(put_crypto_record(fs, 72, 1, 2, t.xid), 0); // class B: kept
    ASSERT_EQ(put_crypto_record(fs, 73, 1, 3, t.xid), 0);
    ASSERT_EQ(put_extent(fs, stream, 0, 500, 72, t.xid), 0);
    ASSERT_EQ(put_extent(fs, stream, 4096, 501, 73, t.xid), 0);
    // This extent names the default id as well, yet the state is held once: its cache count is 1
    // after the hold.
    ASSERT_EQ(put_extent(fs, stream, 8192, 502, def, t.xid), 0);
    jobj_inode_t *ino = file_inode(43, stream, def, 3);
    // The last argument is the operation: 1 takes the holds, 2 gives them back, and 3 is refused
    // with 22.
    EXPECT_EQ(hold_file_crypto_states(fs, ino, 3), 22);
    ASSERT_EQ(hold_file_crypto_states(fs, ino, 1), 0);
    EXPECT_NE(ino->state_flags & INODE_STATE_CRYPTO_HELD, 0u);
    EXPECT_EQ(crypto_cache_refcount(fs, 72), 1);
    // The class 3 state was loaded to learn its class and then let go, so it is cached with no
    // references. The default state is also class 3 but stays held.
    EXPECT_EQ(crypto_cache_refcount(fs, 73), 0);
    EXPECT_EQ(crypto_cache_refcount(fs, def), 1);
    // The held flag on the inode makes the second call do nothing. Without it the counts would
    // rise to 2 and one give-back would leave them at 1.
    ASSERT_EQ(hold_file_crypto_states(fs, ino, 1), 0); // already held: nothing more
    EXPECT_EQ(crypto_cache_refcount(fs, 72), 1);
    ASSERT_EQ(hold_file_crypto_states(fs, ino, 2), 0);
    EXPECT_EQ(ino->state_flags & INODE_STATE_CRYPTO_HELD, 0u);
    EXPECT_EQ(crypto_cache_refcount(fs, 72), 0);
    EXPECT_EQ(crypto_cache_refcount(fs, def), 0);
    // A state that cannot be had: nothing stays held.
    ASSERT_EQ(put_extent(fs, stream, 12288, 503, 74, t.xid), 0); // no record for 74
    // The hold on 72 must be undone when 74 fails, and the flag must stay clear, or a later
    // give-back would release references that were not taken.
    EXPECT_EQ(hold_file_crypto_states(fs, ino, 1), 1);
    EXPECT_EQ(crypto_cache_refcount(fs, 72), 0);
    EXPECT_EQ(ino->state_flags & INODE_STATE_CRYPTO_HELD, 0u);
    jobj_release(&ino->hdr);
}

namespace {

// Stores the name with its terminating zero (23 bytes), followed by a 48-byte value: the stream id
// in the first 8 bytes, then the stream description. The tests pass flags 0x1 for a stream-backed
// fork and 0x2 for an embedded one.
int put_resource_fork(zemt_t *fs, uint64_t ino, uint16_t flags, uint64_t stream, uint64_t default_id, uint64_t xid)
{
    const char *name = "com.tazel.ResourceFork";
    const uint16_t nl = uint16_t(std::strlen(name) + 1);
    jobj_xattr_t *x = reinterpret_cast<jobj_xattr_t *>(jobj_alloc(JOBJ_XATTR, nl + 48, ino));
    x->flags = flags;
    x->name_len = nl;
    x->xdata_len = 48;
    std::memcpy(x->bytes, name, nl);
    j_dstream_t ds{};
    ds.default_crypto_id = default_id;
    // The value starts at offset 23 and the description at 31, neither of them aligned, so both
    // are copied bytewise instead of being assigned through a cast pointer.
    std::memcpy(x->bytes + nl, &stream, 8);
    std::memcpy(x->bytes + nl + 8, &ds, sizeof ds);
    int err = insert_jobj(fs, FS_TREE_ROOT, &x->hdr, xid);
    jobj_release(&x->hdr);
    return err;
}

uint64_t resource_fork_default_id(zemt_t *fs, uint64_t ino)
{
    const char *name = "com.tazel.ResourceFork";
    const uint16_t nl = uint16_t(std::strlen(name) + 1);
    jobj_xattr_t *q = reinterpret_cast<jobj_xattr_t *>(jobj_alloc(JOBJ_XATTR, nl, ino));
    // The query holds the name but no value, since the inode number and name are enough to find
    // the attribute.
    q->name_len = nl;
    std::memcpy(q->bytes, name, nl);
    jobj_t *found = nullptr;
    EXPECT_EQ(lookup_jobj_current(fs, FS_TREE_ROOT, 0, &q->hdr, &found), 0);
    jobj_release(&q->hdr);
    if (!found)
        return 0;
    auto *x = reinterpret_cast<jobj_xattr_t *>(found);
    j_dstream_t ds;
    // Skips the name and the 8-byte stream id, mirroring the layout written by put_resource_fork.
    std::memcpy(&ds, x->bytes + x->name_len + 8, sizeof ds);
    jobj_release(found);
    return ds.default_crypto_id;
}

} // namespace

TEST_F(CryptoVolume, ResourceForkMovesToClassD)
{
    Tx t(v->nx);
    fs->zm_sb->zemt_next_obj_id = 200000;
    // A stream-backed fork in class 3 with two extents.
    ASSERT_EQ(put_crypto_record(fs, 81, 1, 3, t.xid), 0);
    // The count is 2 because both extents below use id 82.
    ASSERT_EQ(put_crypto_record(fs, 82, 2, 3, t.xid), 0);
    ASSERT_EQ(put_resource_fork(fs, 80, 0x1, 85, 81, t.xid), 0);
    ASSERT_EQ(put_extent(fs, 85, 0, 700, 82, t.xid), 0);
    ASSERT_EQ(put_extent(fs, 85, 4096, 701, 82, t.xid), 0);
    jobj_inode_t *ino = file_inode(80, 86, 0, 3);
    ASSERT_EQ(fixup_resource_fork_if_needed(fs, ino, t.xid), 0);
    const uint64_t nd = resource_fork_default_id(fs, 80);
    EXPECT_GE(nd, 200000u);
    uint32_t cls = 0;
    EXPECT_EQ(record_count(fs, nd, &cls), 1);
    EXPECT_EQ(cls, 4u);
    for (uint64_t id : stream_ids(fs, 85)) {
        EXPECT_GE(id, 200000u);
        // The two extents shared one id and still do after the move: separate new ids would have a
        // count of 1 each.
        EXPECT_EQ(record_count(fs, id, &cls), 2);
        EXPECT_EQ(cls, 4u);
    }
    EXPECT_EQ(record_count(fs, 81), -1);
    EXPECT_EQ(record_count(fs, 82), -1);
    // Done once: a second pass finds class D and leaves it.
    ASSERT_EQ(fixup_resource_fork_if_needed(fs, ino, t.xid), 0);
    // An unchanged default id shows that the second pass assigned nothing new.
    EXPECT_EQ(resource_fork_default_id(fs, 80), nd);
    jobj_release(&ino->hdr);

    // An embedded fork, and a volume with extent flags, are left alone.
    ASSERT_EQ(put_crypto_record(fs, 91, 1, 3, t.xid), 0);
    ASSERT_EQ(put_resource_fork(fs, 90, 0x2, 95, 91, t.xid), 0);
    jobj_inode_t *emb = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, 90));
    emb->default_protection_class = 3;
    EXPECT_EQ(change_prot_class(fs, emb, t.xid), 0); // no stream of its own, fork embedded
    EXPECT_EQ(resource_fork_default_id(fs, 90), 91u);
    ASSERT_EQ(put_resource_fork(fs, 92, 0x1, 97, 91, t.xid), 0);
    // Reuses the inode object for file 92. Its fork is stream-backed and in class 3, so the volume
    // flag set next is the one thing that keeps it from being moved.
    emb->hdr.oid = 92;
    fs->zm_sb->zemt_fs_flags = ZEMT_FS_FLAG_FEXT_FLAGS;
    EXPECT_EQ(fixup_resource_fork_if_needed(fs, emb, t.xid), 0);
    EXPECT_EQ(resource_fork_default_id(fs, 92), 91u);
    fs->zm_sb->zemt_fs_flags = 0;
    jobj_release(&emb->hdr);
}
