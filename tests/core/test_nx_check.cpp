// The container consistency check over formatted, populated containers:
// clean containers check 0, and each seeded corruption is reported with its
// message, result 22, while a second, independent one is still found.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "nx/core_errors.h"
#include "nx/nx_check.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj_cache.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/tx.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"

using namespace zemt_test;

namespace {

// Runs the captured lines together without adding a separator, for use as failure text.
std::string joined(const LogCapture &logs)
{
    std::string s;
    for (const std::string &l : logs.lines())
        s += l;
    return s;
}

// The destructor body runs before the members are destroyed, so the container is unmounted while
// its device still exists. A test that unmounts by itself must set nx to nullptr afterwards, or
// the same container would be unmounted twice.
struct Mounted {
    std::unique_ptr<TestDevice> dev;
    nx_t *nx = nullptr;
    ~Mounted()
    {
        if (nx)
            nx_unmount(nx);
    }
};

// A formatted container that has committed a few times, mounted again
// with the check on.
std::unique_ptr<Mounted> mounted(const char *mount_words = nullptr, uint64_t blocks = 262144)
{
    auto m = std::make_unique<Mounted>();
    m->dev = make_container_device(4096, blocks);
    testing::internal::CaptureStdout();
    int err = format_device(*m->dev, &m->nx);
    testing::internal::GetCapturedStdout();
    if (err)
        return nullptr;
    // Stops at the first failing commit; err is carried past the unmount and tested after it.
    for (int i = 0; i < 3 && !err; i++)
        err = commit_once(m->nx);
    // Unmounts whether or not the commits worked, and clears the pointer before the error test, so
    // an early return doesn't make the destructor unmount again.
    nx_unmount(m->nx);
    m->nx = nullptr;
    if (err)
        return nullptr;
    if (mount_device(*m->dev, &m->nx, mount_words))
        return nullptr;
    return m;
}

} // namespace

TEST(NxCheck, FreshContainerMountsWithTheCheckAndChecksClean)
{
    // Has to exist before the mount, because the first expectation is about a line logged while
    // mounting.
    LogCapture logs;
    auto m = mounted();
    ASSERT_TRUE(m) << joined(logs);
    EXPECT_TRUE(logs.contains("sanity checking all nx state... please be patient.")) << joined(logs);
    // Drops the mount's lines, so a failure below prints just what the direct calls logged.
    logs.clear();
    EXPECT_EQ(nx_check(m->nx), 0) << joined(logs);
    EXPECT_EQ(nx_check_recent_sanity(m->nx), 0) << joined(logs);
}

TEST(NxCheck, SkipsanityMountDoesNotCheck)
{
    LogCapture logs;
    auto m = mounted("skipsanity");
    ASSERT_TRUE(m);
    EXPECT_FALSE(logs.contains("sanity checking all nx state")) << joined(logs);
}

namespace {

// Takes the first entry of the main device's address array, which lies sd_addr_offset bytes into
// the space manager block, and fetches that block through the container's cache. An edit therefore
// lands in the copy nx_check reads. The caller owns the returned reference and must release it.
obj_t *cib0(nx_t *nx)
{
    spaceman_t *sm = nx->nx_spaceman;
    spaceman_phys_t *p = sm_phys(sm);
    uint64_t addr;
    std::memcpy(&addr, reinterpret_cast<uint8_t *>(p) + p->sm_dev[0].sd_addr_offset, 8);
    obj_class_t row{};
    obj_class_lookup(OBJ_TYPE_SPACEMAN_CIB, nullptr, &row);
    // The address read above is a block address, so the class row is marked physical before the
    // lookup.
    row.oc_type |= OBJ_PHYSICAL;
    row.oc_init_loaded = nullptr;
    obj_t *o = nullptr;
    EXPECT_EQ(obj_get(nx->nx_cache, 0, addr, &row, nullptr, 4096, nullptr, 0, 0, 0, &o), 0);
    return o;
}

// Bits of the chunk-0 bitmap, through the cache the check reads.
uint8_t *bitmap0(nx_t *nx, obj_t **hold)
{
    obj_t *c = cib0(nx);
    auto *ci = cib_entries(static_cast<cib_phys_t *>(c->o_phys));
    // The bitmap block has no object header, so its class row is filled in by hand instead of
    // being looked up by type.
    obj_class_t row{};
    row.oc_type = OBJ_PHYSICAL | OBJ_NOHEADER;
    row.oc_mem_size = sizeof(obj_t);
    EXPECT_EQ(obj_get(nx->nx_cache, 0, ci->ci_bitmap_addr, &row, nullptr, 4096, nullptr, 0, 0, 0, hold), 0);
    // The cib was needed just for the bitmap's address. The bitmap has its own reference in hold,
    // which the caller releases when done with the returned bytes.
    obj_release(c);
    return static_cast<uint8_t *>((*hold)->o_phys);
}

// The array links the free bitmap blocks: the entry at index i names the block after i, and 0xFFFF
// ends the chain. Writing 0xFFFF at the head's own index thus leaves a list of one, which is the
// "count 1" expected below.
uint16_t *ip_next(nx_t *nx)
{
    spaceman_phys_t *p = sm_phys(nx->nx_spaceman);
    return reinterpret_cast<uint16_t *>(reinterpret_cast<uint8_t *>(p) + p->sm_ip_bm_next_offset);
}

omap_phys_t *container_omap(nx_t *nx)
{
    omap_t *om = nullptr;
    EXPECT_EQ(omap_get(nx, 0, 0, &om), 0);
    omap_phys_t *p = om->om_phys;
    omap_put(om);   // the container keeps it cached
    return p;
}

// The reference is dropped before the pointer is returned, so the result is usable just as long as
// the mounted container keeps the reaper loaded.
reaper_phys_t *reaper(nx_t *nx)
{
    nx_reaper_t *r = nullptr;
    EXPECT_EQ(nx_reaper_get(nx, &r), 0);
    auto *p = static_cast<reaper_phys_t *>(r->nr_obj.o_phys);
    obj_release(&r->nr_obj);
    return p;
}

// A record straight into a tree of the open transaction.
void put_fq(nx_t *nx, uint64_t xid, uint64_t paddr, uint64_t len)
{
    obj_t *t = nullptr;
    ASSERT_EQ(spaceman_fq_tree_get(nx, nx->nx_spaceman, SFQ_MAIN, xid, 1, &t), 0);
    // The key orders entries by transaction first and address second; the value is the run length
    // in blocks. The insert leaves sfq_count alone, so a case that wants the totals to agree must
    // raise the count itself.
    spaceman_free_queue_key_t k{xid, paddr};
    ASSERT_EQ(tree_insert(t, 0, &k, sizeof k, &len, sizeof len, xid), 0);
    obj_release(t);
}

void put_mapping(nx_t *nx, uint64_t xid, uint64_t oid, uint64_t vxid, uint32_t flags, uint64_t paddr)
{
    // Both the map and its tree are fetched for modification under the open transaction's xid. The
    // mapping's own xid, vxid, is separate and may be older.
    omap_t *om = nullptr;
    ASSERT_EQ(omap_get(nx, OMAP_GET_MODIFY, xid, &om), 0);
    tree_t *t = nullptr;
    ASSERT_EQ(tree_get(nx, om->om_phys->om_tree_type, om->om_phys->om_tree_oid, 0, 0, BTREE_GET_MODIFY,
                       OBJ_SUBTYPE_OMAP, omap_key_compare, xid, &t),
              0);
    // Fetching the tree for modification can give it a new object id, so the map is pointed at the
    // tree that receives the insert. Otherwise the check could walk a tree without the new record.
    om->om_phys->om_tree_oid = obj_oid(t);
    omap_key_t k{oid, vxid};
    omap_val_t v{flags, 4096, paddr};
    ASSERT_EQ(tree_insert(t, 0, &k, sizeof k, &v, sizeof v, xid), 0);
    obj_release(t);
    omap_put(om);
}

// The head reap list, with something queued so that there is one.
reap_list_phys_t *queued_list(nx_t *nx, uint64_t xid)
{
    // Queues a physical object at block 200000, after which nr_list_head names a list to look up.
    uint64_t id = 0;
    EXPECT_EQ(nx_reaper_add(nx, OBJ_PHYSICAL | OBJ_TYPE_BTREE, 4096, 0, 200000, xid, 0, &id), 0);
    obj_class_t row{};
    obj_class_lookup(OBJ_TYPE_NX_REAP_LIST, nullptr, &row);
    // The list is found by its ephemeral object id, not by a block address.
    obj_t *o = nullptr;
    EXPECT_EQ(obj_get(nx->nx_cache, OBJ_EPHEMERAL, reaper(nx)->nr_list_head, &row, nullptr, 4096, nullptr, 0, 0, 0, &o),
              0);
    auto *l = static_cast<reap_list_phys_t *>(o->o_phys);
    obj_release(o);     // the cache keeps the dirty list
    return l;
}

struct Case {
    const char *what;
    // Runs inside an open transaction and receives its xid, for records that must belong to it.
    std::function<void(nx_t *, uint64_t xid)> patch;
    // Text the log must contain. The first "%lld" in it is replaced with the transaction's xid,
    // which isn't known until the case runs.
    std::string message;
    bool snap_count_second = true;  // else the second corruption is the reaper's flags
    std::function<void(nx_t *)> undo = nullptr;  // damage unmount must not meet
};

// These carry the reap list and its original field from a case's patch to its undo, as the two are
// separate lambdas without captures. A patch must set them before its undo runs.
reap_list_phys_t *g_list = nullptr;
uint32_t g_saved_first = 0;
uint64_t g_saved_next = 0;

} // namespace

TEST(NxCheck, SeededCorruptionsAreReportedAndTheCheckRunsToTheEnd)
{
    const Case cases[] = {
        {"chunk free count off by one",
         [](nx_t *nx, uint64_t) {
             // Changes the count but not the bitmap, so the two disagree by one.
             obj_t *c = cib0(nx);
             cib_entries(static_cast<cib_phys_t *>(c->o_phys))[0].ci_free_count -= 1;
             obj_release(c);
         },
         "doesn't match free bits in bitmap block"},
        {"flipped bitmap bit",
         [](nx_t *nx, uint64_t) {
             obj_t *h = nullptr;
             // The reverse of the case before: the stored count stays and the bitmap changes.
             // Flipping a bit moves the number of free bits by one in either direction.
             bitmap0(nx, &h)[0] ^= 0x01;
             obj_release(h);
         },
         "doesn't match free bits in bitmap block"},
        {"wrong cib index",
         [](nx_t *nx, uint64_t) {
             obj_t *c = cib0(nx);
             static_cast<cib_phys_t *>(c->o_phys)->cib_index = 5;
             obj_release(c);
         },
         "cib 0 index 5 should be 0\n"},
        {"IP free list too short",
         [](nx_t *nx, uint64_t) { ip_next(nx)[sm_phys(nx->nx_spaceman)->sm_ip_bm_free_head] = 0xFFFF; },
         "spaceman IP bitmap free list corrupted, too short, count 1\n"},
        {"IP free head empty",
         [](nx_t *nx, uint64_t) { sm_phys(nx->nx_spaceman)->sm_ip_bm_free_head = 0xFFFF; },
         "spaceman IP bitmap free head 65535 out of range\n"},
        {"overlapping free-queue entries of one xid",
         [](nx_t *nx, uint64_t x) {
             // The first run covers 200000 to 200003, so the next entry may start at 200004 at the
             // earliest; 200002 falls inside it. The queue count goes up by 4 + 4 = 8 to match,
             // which leaves the order as the fault of this case.
             put_fq(nx, x, 200000, 4);
             put_fq(nx, x, 200002, 4);
             sm_phys(nx->nx_spaceman)->sm_fq[SFQ_MAIN].sfq_count += 8;
         },
         "spaceman free queue tree entries out of order: addr 200002 < 200004\n"},
        {"free-queue entry past the device",
         [](nx_t *nx, uint64_t x) {
             // Block 262143 is the last of 262144, so the start is valid but a run of 3 ends
             // beyond the device. The count is raised by 3 to keep the total right.
             put_fq(nx, x, 262143, 3);
             sm_phys(nx->nx_spaceman)->sm_fq[SFQ_MAIN].sfq_count += 3;
         },
         "spaceman free queue tree entry %lld:262143 3 range is bad\n"},
        {"free-queue count off",
         [](nx_t *nx, uint64_t x) { put_fq(nx, x, 200000, 4); },
         "spaceman free queue count"},
        {"reaper done id at next id",
         [](nx_t *nx, uint64_t) { reaper(nx)->nr_done_id = reaper(nx)->nr_next_id; },
         "not less than next reap ID"},
        {"reaper flags without bit 0", [](nx_t *nx, uint64_t) { reaper(nx)->nr_flags &= ~1u; },
         "reaper needs more cowbell, flags 0x0\n"},
        {"reap list first index equal to its max",
         [](nx_t *nx, uint64_t x) {
             // Valid indexes run from 0 to max - 1, so with a max of 100 a first index of 100 is
             // already out of range. The old value is saved for the undo.
             g_list = queued_list(nx, x);
             g_saved_first = g_list->nrl_first;
             g_list->nrl_first = g_list->nrl_max;
         },
         "first index 100 larger than max 100\n", true, [](nx_t *) { g_list->nrl_first = g_saved_first; }},
        {"reap list chain that loops with a count of 0",
         [](nx_t *nx, uint64_t x) {
             // The head list is made its own successor while the reaper claims to have no lists.
             // The check has to stop by the count, since following the links would never reach an
             // end.
             g_list = queued_list(nx, x);
             g_saved_next = g_list->nrl_next;
             g_list->nrl_next = reaper(nx)->nr_list_head;
             reaper(nx)->nr_list_count = 0;
         },
         "reap list expected 0 objects, but haven't seen last reap list object yet\n", true,
         [](nx_t *nx) {
             // Both edits are taken back: the original link, and a count of 1 for the one queued
             // list.
             g_list->nrl_next = g_saved_next;
             reaper(nx)->nr_list_count = 1;
         }},
        {"deletion as an oid's first mapping",
         [](nx_t *nx, uint64_t x) { put_mapping(nx, x, 0x7000, x, OMAP_VAL_DELETED, 100); },
         "omap entry 28672:%lld marks deletion of object with no earlier mappings\n"},
        {"mapping after a deletion",
         [](nx_t *nx, uint64_t x) {
             // The live mapping at xid 1 gives the deletion at xid 2 something to delete, so the
             // deletion itself is legal and the mapping at xid 3 is the one reported. Object id
             // 0x7000 is printed as 28672.
             put_mapping(nx, x, 0x7000, 1, 0, 100);
             put_mapping(nx, x, 0x7000, 2, OMAP_VAL_DELETED, 100);
             put_mapping(nx, x, 0x7000, 3, 0, 101);
         },
         "omap entry 28672:3 beyond deletion entry @ xid 2\n"},
        {"unknown value flag",
         [](nx_t *nx, uint64_t x) { put_mapping(nx, x, 0x7000, 1, 0x10, 100); },
         "omap entry 28672:1 unknown flags are set: 0x10\n"},
        {"address at the block count",
         [](nx_t *nx, uint64_t x) { put_mapping(nx, x, 0x7000, 1, 0, 262144); },
         "omap entry 28672:1 addr 262144 is bad\n"},
        {"snapshot count off", [](nx_t *nx, uint64_t) { container_omap(nx)->om_snap_count = 3; },
         "omap snapshot count 3 doesn't match snapshot tree record count 0\n", false},
    };
    // Each case formats its own container, so no damage carries over to the next.
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.what);
        LogCapture logs;
        auto m = mounted();
        ASSERT_TRUE(m) << joined(logs);
        nx_t *nx = m->nx;
        uint64_t x = 0;
        // The transaction stays open during the check, so nx_check sees the patched state in
        // memory before any of it is committed.
        ASSERT_EQ(tx_enter(nx, &x), 0);
        cs.patch(nx, x);
        // A failed ASSERT inside a helper returns from that helper alone, so the test has to look
        // for it here and stop.
        if (HasFatalFailure())
            return;
        // Plants the second, unrelated fault. A snapshot count of 1 contradicts the empty snapshot
        // tree; the case that already damages that count clears the reaper flag instead.
        if (cs.snap_count_second)
            container_omap(nx)->om_snap_count = 1;
        else
            reaper(nx)->nr_flags &= ~1u;
        logs.clear();
        // The result is the same for one fault or two, so the two log expectations below are what
        // show that the check went on after the first.
        EXPECT_EQ(nx_check(nx), ZE_EINVAL);
        std::string msg = cs.message;
        // Replaces the four characters of the placeholder; with xid 9, "entry %lld:262143" becomes
        // "entry 9:262143".
        size_t at = msg.find("%lld");
        if (at != std::string::npos)
            msg.replace(at, 4, std::to_string(x));
        EXPECT_TRUE(logs.contains(msg)) << msg << "\n" << joined(logs);
        EXPECT_TRUE(logs.contains(cs.snap_count_second ? "omap snapshot count 1 doesn't match"
                                                       : "reaper needs more cowbell"))
            << joined(logs);
        // Leave without committing the damage.
        if (cs.undo)
            cs.undo(nx);
        // Takes back the second fault as well, before the transaction is left and the container
        // unmounted.
        if (cs.snap_count_second)
            container_omap(nx)->om_snap_count = 0;
        else
            reaper(nx)->nr_flags |= 1u;
        // Zero flags, without TXF_COMMIT, end the transaction without asking for a commit.
        tx_leave(nx, x, 0);
        nx_unmount(nx);
        // Keeps the destructor of Mounted from unmounting again.
        m->nx = nullptr;
    }
}

TEST(NxCheck, AnUnreadableObjectMapEndsTheCheckWithItsError)
{
    LogCapture logs;
    auto m = mounted();
    ASSERT_TRUE(m);
    uint64_t saved = m->nx->nx_raw->nx_omap_oid;
    m->nx->nx_raw->nx_omap_oid = 262140;    // a free block: no object there
    logs.clear();
    int err = nx_check(m->nx);
    EXPECT_NE(err, 0);
    // ZE_EINVAL is the result for corruption that was found and reported. Here the map can't be
    // loaded at all, so a different error must come back.
    EXPECT_NE(err, ZE_EINVAL);
    EXPECT_TRUE(logs.contains("unable to get omap: ")) << joined(logs);
    // Restored before m goes out of scope, because its destructor unmounts the container.
    m->nx->nx_raw->nx_omap_oid = saved;
}

TEST(NxCheck, ExternalMountFallsBackPastACheckpointWithABadFreshCib)
{
    LogCapture logs;
    auto dev = make_container_device(4096, 262144);
    nx_t *nx = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(format_device(*dev, &nx), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(commit_once(nx), 0);
    ASSERT_EQ(commit_once(nx), 0);
    // The newest checkpoint before the damaged one, and so the oldest the fallback may choose.
    uint64_t before = nx->nx_raw->nx_o.o_xid;
    // An allocation rewrites the first cib in a new transaction.
    uint64_t x = 0, paddr = 100000, got = 0;
    ASSERT_EQ(tx_enter(nx, &x), 0);
    ASSERT_EQ(spaceman_alloc(nx, SM_ALLOC_HINT, 4, x, &paddr, &got), 0);
    ASSERT_EQ(tx_leave(nx, x, TXF_COMMIT), 0);
    // The cib's address is looked up after the commit, when it names the newly written copy, and
    // before the unmount, while the space manager is still in memory.
    spaceman_phys_t *p = sm_phys(nx->nx_spaceman);
    uint64_t cib_addr;
    std::memcpy(&cib_addr, reinterpret_cast<uint8_t *>(p) + p->sm_dev[0].sd_addr_offset, 8);
    nx_unmount(nx);
    nx = nullptr;

    std::vector<uint8_t> b(4096);
    dev->read_bytes(cib_addr * 4096, b.data(), b.size());
    auto *cib = reinterpret_cast<cib_phys_t *>(b.data());
    // Confirms that transaction x wrote this cib. If an older checkpoint shared the block, falling
    // back to it would meet the same damage.
    ASSERT_EQ(cib->cib_o.o_xid, x);
    cib->cib_index = 3;
    // The checksum is redone over the edited block, so the wrong index has to be caught by the
    // sanity check and not by a checksum mismatch.
    obj_checksum_set_phys(nullptr, b.data(), 4096);
    dev->write_bytes(cib_addr * 4096, b.data(), b.size());
    dev_set_block_size(dev->handle(), 4096);

    dev->set_external(true);
    logs.clear();
    // Even with "skipsanity", the mount of an external device still checks the recently changed
    // structures. It succeeds by moving to an older checkpoint.
    ASSERT_EQ(mount_device(*dev, &nx, "skipsanity"), 0) << joined(logs);
    EXPECT_TRUE(logs.contains("sanity check of recently-changed structures failed")) << joined(logs);
    // The chosen checkpoint must predate x but be no older than the last good commit.
    EXPECT_LT(nx->nx_raw->nx_o.o_xid, x);
    EXPECT_GE(nx->nx_raw->nx_o.o_xid, before);
    nx_unmount(nx);
}
