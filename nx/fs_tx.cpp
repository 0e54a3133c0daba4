/*
 * Reserves blocks for a volume's change before joining the container transaction. Entering reads
 * the free space, lets queued frees through when it is short, adds the worst-case cost to
 * zm_block_reserve and goes on only if the sum of reservations stays below the free blocks.
 * Leaving computes the same cost and subtracts it, so each successful enter needs one leave with
 * equal type and counts. The reserve and the counters beside it are shared by concurrent callers
 * and changed atomically. No-space messages pass through a rate limiter kept in the volume, and
 * freeze and thaw go straight to the container.
 */
#include "nx/fs_tx.h"

#include "nx/core_atomic.h"
#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/obj/obj_cache.h"
#include "nx/spaceman.h"
#include "nx/tx.h"

namespace {

// Successful enters not yet left, over all volumes; a nested enter counts as one more.
int32_t g_active_txns;

constexpr uint64_t NS_PER_S = 1'000'000'000ull;
constexpr uint64_t ROOM_ATTEMPTS = 32;

// Type 4 is charged at the cheap rate in fs_tx_cost but is not deleting, so the threshold check
// can still refuse it.
bool is_deleting(uint32_t type) { return type == 2 || type == 5; }

struct Space {
    uint64_t total = 0;   // the container's blocks
    uint64_t free = 0;    // blocks free for this volume
    bool pending = false; // frees wait in the main or fast queue
};

int read_space(zemt_t *fs, Space *s)
{
    uint32_t bs = 0;
    uint64_t reserve = 0, quota = 0, used = 0, nx_free = 0;
    int err = spaceman_info(fs->zm_nx, &bs, &s->total, &reserve, &quota, &nx_free, &used);
    // The volume's own figures: only free is kept, so reserve serves twice as a throwaway target.
    if (!err)
        err = spaceman_info(fs, &bs, &reserve, &reserve, &quota, &s->free, &used);
    if (err)
        return err;
    spaceman_t *sm = nullptr;
    err = spaceman_get(fs->zm_nx, &sm);
    if (err)
        return err;
    spaceman_phys_t *p = sm_phys(sm);
    pthread_mutex_lock(&sm->sm_lock);
    s->pending = p->sm_fq[SFQ_MAIN].sfq_count + p->sm_fq[SFQ_FAST].sfq_count > 0;
    pthread_mutex_unlock(&sm->sm_lock);
    obj_release(&sm->sm_obj);
    return 0;
}

// Let the free queues release what they may, in container transactions of
// their own, while space stays short and frees are pending.
void make_room(zemt_t *fs, uint64_t threshold, Space *s)
{
    nx_t *nx = fs->zm_nx;
    // With 100000 blocks in total the threshold is 1000, so rounds go on while fewer than 4000
    // blocks are free, at most 32 times.
    for (uint64_t i = 0; i < ROOM_ATTEMPTS && s->free < 4 * threshold && s->pending; i++) {
        uint64_t xid = 0;
        if (tx_enter(nx, &xid))
            return;
        uint64_t pending = 0;
        int got = spaceman_pending_free_blocks(nx, &pending, xid);
        uint64_t released = got > 0 ? uint64_t(got) : 0;
        // The less there is to gain, the harder the push. With threshold 1000 and 1500 free, 300
        // released blocks make 1800, below 2000, so a commit is requested; 700 make 2200 and the
        // transaction is left without flags. With nothing released, the commit is also waited for.
        uint32_t flags = 0;
        if (released == 0)
            flags = TXF_COMMIT | TXF_WAIT;
        else if (s->free + released < 2 * threshold)
            flags = TXF_COMMIT;
        // Busy (16) means other callers are inside: their commit comes later,
        // so waiting on it here would gain nothing.
        int err = tx_leave(nx, xid, flags);
        if (read_space(fs, s) || err == ZE_EBUSY || !s->pending)
            return;
    }
}

} // namespace

// Two records without data cost 0 + 10 + 6 = 16 blocks for types 2, 4 and 5, and 0 + 50 + 18 = 68
// for others.
uint64_t fs_tx_cost(uint32_t type, uint64_t records, uint64_t data_blocks)
{
    if (type == 2 || type == 4 || type == 5)
        return data_blocks + 10 + records * 3;
    return data_blocks + 50 + records * 9;
}

// One percent of the container, held between 50 and 2000. The steps meet without a jump: 5000 /
// 100 is 50, and 200099 / 100 rounds down to 2000.
uint64_t fs_tx_threshold(uint64_t total)
{
    if (total < 5000)
        return 50;
    if (total <= 200099)
        return total / 100;
    return 2000;
}

int32_t fs_tx_active_count(void) { return __atomic_load_n(&g_active_txns, __ATOMIC_SEQ_CST); }

// Zeroing *xid first marks the call as not nested, whatever the caller left there.
int fs_tx_enter(zemt_t *fs, uint32_t type, uint64_t records, uint64_t data_blocks, uint64_t *xid)
{
    *xid = 0;
    return fs_tx_enter_recursively(fs, type, records, data_blocks, xid);
}

// Every failure sets *xid to 0, for a nested caller too, so one that still needs its outer
// identifier must keep a copy. Nested calls skip the steps that wait for a commit, because the
// caller is itself inside the open transaction.
int fs_tx_enter_recursively(zemt_t *fs, uint32_t type, uint64_t records, uint64_t data_blocks, uint64_t *xid)
{
    const char *F = "fs_tx_enter_recursively";
    nx_t *nx = fs->zm_nx;
    const bool nested = *xid != 0;
    const int64_t cost = int64_t(fs_tx_cost(type, records, data_blocks));
    Space s;
    int err = read_space(fs, &s);
    if (err) {
        *xid = 0;
        return err;
    }
    const uint64_t threshold = fs_tx_threshold(s.total);

    if (s.free < 4 * threshold && !nested && ((is_deleting(type) && s.free < 32) || s.pending))
        make_room(fs, threshold, &s);

    if (s.free < threshold && !is_deleting(type)) {
        *xid = 0;
        if (fs_enospc_report_allowed(fs))
            log_err(F, __LINE__,
                    "can't start a non-delete txn (type %d free blocks %lld threshold_blocks %lld; tail reserve "
                    "count %lld)\n",
                    int(type), (long long)s.free, (long long)threshold, (long long)fs->zm_tail_reserve_count);
        return ZE_ENOSPC;
    }

    // The cost is added before the test, so that concurrent callers see each other's claims; each
    // refusal below must take it off again. With 100 free, 40 reserved and a cost of 68, the sum
    // 108 does not fit though 68 alone would, so it pays to wait for running transactions to
    // finish and return their share.
    int64_t prior = atomic_add_64(&fs->zm_block_reserve, cost);
    if (prior + cost >= int64_t(s.free) && int64_t(s.free) >= cost && !nested) {
        tx_finish(nx, TXF_WAIT);
        // The reserve now holds this transaction's own cost: counting it again
        // would refuse room that exists.
        prior = __atomic_load_n(&fs->zm_block_reserve, __ATOMIC_SEQ_CST) - cost;
        Space again;
        // If this read fails, the earlier free count stays in use.
        if (!read_space(fs, &again))
            s.free = again.free;
    }

    // The comparison is strict: a change that would use up the last free block is refused.
    if (prior + cost < int64_t(s.free)) {
        // A nested caller enters the open transaction again, so that every
        // leave has its enter; the container hands back the same identifier.
        uint64_t id = 0;
        err = tx_enter(nx, &id);
        if (err) {
            atomic_add_64(&fs->zm_block_reserve, -cost);
            *xid = 0;
            return err;
        }
        err = obj_modify(&fs->zm_obj, 0, id);
        if (!err) {
            *xid = id;
            // Counted only on success, since only a successful enter is followed by fs_tx_leave,
            // which counts down.
            atomic_add_32(&g_active_txns, 1);
            return 0;
        }
        atomic_add_64(&fs->zm_block_reserve, -cost);
        obj_dirty(&fs->zm_obj, id, 0);
        tx_leave(nx, id, 0);
        *xid = 0;
        return err;
    }

    if (fs_enospc_report_allowed(fs))
        log_err(F, __LINE__,
                "ENOSPC: ttype %d cur_reserve %lld num_blocks %lld free_blocks %lld num_records %lld "
                "num_data_blocks %lld num_active_txns %d (tail reserve count: %lld)\n",
                int(type), (long long)prior, (long long)cost, (long long)s.free, (long long)records,
                (long long)data_blocks, fs_tx_active_count(), (long long)fs->zm_tail_reserve_count);
    atomic_add_64(&fs->zm_block_reserve, -cost);
    *xid = 0;
    return ZE_ENOSPC;
}

// With xid 0 only the reservation and the active count are given back; no container transaction is
// left.
int fs_tx_leave(zemt_t *fs, uint32_t type, uint64_t records, uint64_t data_blocks, uint64_t xid)
{
    const char *F = "fs_tx_leave";
    int32_t active = atomic_add_32(&g_active_txns, -1) - 1;
    const int64_t cost = int64_t(fs_tx_cost(type, records, data_blocks));
    int64_t before = atomic_add_64(&fs->zm_block_reserve, -cost);
    if (before - cost < 0)
        log_err(F, __LINE__, "old reserve was %lld, num_blocks %lld.  cur_block_reserve %lld num_active_txns=%d\n",
                (long long)before, (long long)cost, (long long)(before - cost), active);
    fs->zm_sb->zemt_last_mod_time = time_now_ns();
    if (!xid)
        return 0;
    // The volume object must be marked dirty under xid before tx_leave gives up this caller's hold
    // on the transaction.
    obj_dirty(&fs->zm_obj, xid, 0);
    atomic_add_64(&fs->zm_tx_completed, 1);
    int err = tx_leave(fs->zm_nx, xid, 0);
    if (err)
        log_err(F, __LINE__, "tx_leave failed: %d\n", err);
    return err;
}

// The first 50 calls of a burst may report. From the 51st on, a call less than a second after the
// stored time is refused and also moves that time forward, so reports resume only once a full
// second has passed since the last refusal; the count then restarts at 1.
bool fs_enospc_report_allowed(zemt_t *fs)
{
    int32_t count = atomic_add_32(&fs->zm_enospc_count, 1) + 1;
    uint64_t now = time_now_ns();
    uint64_t last = __atomic_load_n(&fs->zm_enospc_last_ns, __ATOMIC_SEQ_CST);
    bool second_passed = now - last >= NS_PER_S;
    if (count >= 51 && !second_passed) {
        __atomic_store_n(&fs->zm_enospc_last_ns, now, __ATOMIC_SEQ_CST);
        return false;
    }
    if (second_passed) {
        __atomic_store_n(&fs->zm_enospc_last_ns, now, __ATOMIC_SEQ_CST);
        __atomic_store_n(&fs->zm_enospc_count, 1, __ATOMIC_SEQ_CST);
    }
    return true;
}

// Freezes the whole container through zm_nx, not just this volume; fs_tx_thaw is the counterpart.
int fs_tx_freeze(zemt_t *fs)
{
    int err = tx_freeze(fs->zm_nx, nullptr);
    if (err)
        log_err("fs_tx_freeze", __LINE__, "couldn't freeze the file system (error %d)\n", err);
    return err;
}

int fs_tx_thaw(zemt_t *fs)
{
    int err = tx_thaw(fs->zm_nx);
    if (err)
        log_err("fs_tx_thaw", __LINE__, "couldn't thaw the file system (error %d)\n", err);
    return err;
}
