// Volume-side record state: set-up, identifier counters, the in-flight
// identifier table and the physical range locks.
#include "nx/jobj/fs_records.h"

#include <cstdlib>
#include <cstring>

#include "nx/core_atomic.h"
#include "nx/core_util.h"
#include "nx/obj/obj_cache.h"

// Keeps the state that threads working on one volume share: it hands out identifiers by atomic
// adds in the superblock image, and serialises work on object ids and physical block ranges
// through two fixed tables. Both lock paths run alike: under a mutex they scan the table, then
// claim a slot, sleep and rescan, or abort if the thread would wait on itself. Unlocking clears
// the slot and wakes the sleepers. Functions taking fs resolve it with fs_records_of, then call
// their counterpart on r. Init has to succeed before other calls, and destroy comes last.
int fs_vol_records_init(fs_vol_records_t *r, uint8_t *sb)
{
    // Zero is the empty state throughout: free slots in both tables, no cached trees, no waiters.
    // This has to precede the lock set-up, since it would wipe initialised mutexes.
    std::memset(static_cast<void *>(r), 0, sizeof *r);
    r->sb = sb;
    // err keeps the first failure: each later step runs only while it is 0, and the return
    // translates that one code.
    int err = mutex_init_named(&r->flags_lock, "zemt-flags-lock");
    if (!err)
        err = mutex_init_named(&r->phys_ext_oid_lock, "zemt-phys-ext-oid-lock");
    if (!err)
        err = mutex_init_named(&r->snapmeta_oid_lock, "zemt-snapmeta-oid-lock");
    if (!err)
        err = mutex_init_named(&r->phys_lock_state_mutex, "zemt-phys-lock-state-mutex");
    if (!err)
        err = pthread_cond_init(&r->inflight_cv, nullptr);
    if (!err)
        err = pthread_cond_init(&r->range_cv, nullptr);
    return err ? core_errno_from_os(err) : 0;
}

// No thread may still hold or wait on these locks, as destroying a mutex or condition variable in
// use is undefined. The superblock image is not freed here; it belongs to the object's block
// buffer.
void fs_vol_records_destroy(fs_vol_records_t *r)
{
    if (r->root_tree)
        obj_release(r->root_tree);
    if (r->extentref_tree)
        obj_release(r->extentref_tree);
    r->root_tree = r->extentref_tree = nullptr;
    pthread_cond_destroy(&r->range_cv);
    pthread_cond_destroy(&r->inflight_cv);
    mutex_destroy(&r->phys_lock_state_mutex);
    mutex_destroy(&r->snapmeta_oid_lock);
    mutex_destroy(&r->phys_ext_oid_lock);
    mutex_destroy(&r->flags_lock);
}

// ---- Identifiers ------------------------------------------------------------------------------

uint64_t fs_records_alloc_obj_id(fs_vol_records_t *r)
{
    // The image is a block buffer: both counters are naturally aligned.
    return atomic_add_64(reinterpret_cast<uint64_t *>(r->sb + ZEMT_SB_NEXT_OBJ_ID), uint64_t(1));
}

// Bumps the 32-bit counter in place in the image, so concurrent callers need no mutex.
uint32_t fs_records_alloc_doc_id(fs_vol_records_t *r)
{
    return atomic_add_32(reinterpret_cast<uint32_t *>(r->sb + ZEMT_SB_NEXT_DOC_ID), 1);
}

uint64_t fs_alloc_obj_id(zemt_t *fs)
{
    fs_vol_records_t *r;
    // The return value is an identifier with no room for an error code, so a failed lookup stops
    // the process rather than return a number the caller would store as an id.
    if (fs_records_of(fs, &r)) {
        log_err("fs_alloc_obj_id", __LINE__, "no volume records for %p\n", static_cast<void *>(fs));
        std::abort();
    }
    return fs_records_alloc_obj_id(r);
}

uint32_t fs_alloc_doc_id(zemt_t *fs)
{
    fs_vol_records_t *r;
    if (fs_records_of(fs, &r)) {
        log_err("fs_alloc_doc_id", __LINE__, "no volume records for %p\n", static_cast<void *>(fs));
        std::abort();
    }
    return fs_records_alloc_doc_id(r);
}

// ---- In-flight identifiers ----------------------------------------------------------------------

namespace {

// A wait only the caller itself could end never returns: stop loudly.
[[noreturn]] void self_wait(const char *func, unsigned line, const char *what, uint64_t a, uint64_t b)
{
    log_err(func, line, "waiting on %s (%llu, %llu) that this thread holds\n", what, (unsigned long long)a,
            (unsigned long long)b);
    std::abort();
}

} // namespace

void fs_records_inflight_lock(fs_vol_records_t *r, uint64_t oid)
{
    if (oid == 0) {
        // 0 marks a free slot: it cannot be held.
        log_err("inflight_id_lock", __LINE__, "refusing to lock object id 0\n");
        return;
    }
    const pthread_t self = pthread_self();
    pthread_mutex_lock(&r->flags_lock);
    // Each pass starts from scratch: wake-ups can be spurious, and another woken thread may
    // already have taken the id or the free slot.
    for (;;) {
        int found = -1, free_slot = -1;
        bool all_mine = true;
        for (unsigned i = 0; i < FS_INFLIGHT_SLOTS; i++) {
            if (r->inflight[i] == oid)
                found = int(i);
            else if (r->inflight[i] == 0 && free_slot < 0)
                free_slot = int(i);
            if (r->inflight[i] != 0 && !pthread_equal(r->inflight_holder[i], self))
                all_mine = false;
        }
        // A free slot alone is not enough, because the id may sit further on. With slots 7, 0, 9
        // and oid 9, free_slot is 1 but found is 2, so the caller waits; oid 8 would take slot 1.
        // This keeps an id in one slot at most.
        if (found < 0 && free_slot >= 0) {
            r->inflight[free_slot] = oid;
            r->inflight_holder[free_slot] = self;
            break;
        }
        if (found >= 0 && pthread_equal(r->inflight_holder[found], self))
            self_wait("inflight_id_lock", __LINE__, "in-flight id", oid, 0);
        // Not found and no free slot means the table is full. If this thread holds all 16 entries,
        // nobody else can free one; a single foreign holder makes waiting worthwhile.
        if (found < 0 && all_mine)
            self_wait("inflight_id_lock", __LINE__, "a full in-flight table for id", oid, 0);
        r->state_flags |= FS_STATE_INFLIGHT_WAITER;
        // The wait drops flags_lock and sleeps as one step, so an unlock cannot slip in between
        // the scan and the sleep.
        pthread_cond_wait(&r->inflight_cv, &r->flags_lock);
    }
    pthread_mutex_unlock(&r->flags_lock);
}

// Finds the slot by id; 0 or an id that is not in the table changes nothing.
void fs_records_inflight_unlock(fs_vol_records_t *r, uint64_t oid)
{
    if (oid == 0)
        return;
    pthread_mutex_lock(&r->flags_lock);
    for (unsigned i = 0; i < FS_INFLIGHT_SLOTS; i++) {
        if (r->inflight[i] == oid) {
            r->inflight[i] = 0;
            // Everyone is woken, so the flag can go; a thread that has to sleep again sets it
            // anew.
            r->state_flags &= ~FS_STATE_INFLIGHT_WAITER;
            // Waiters for different ids and for a free slot share this condition variable. Waking
            // just one could pick a thread that still cannot proceed and leave the right one
            // asleep.
            pthread_cond_broadcast(&r->inflight_cv);
            break;
        }
    }
    pthread_mutex_unlock(&r->flags_lock);
}

int inflight_id_lock(zemt_t *fs, uint64_t oid)
{
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err)
        return err;
    fs_records_inflight_lock(r, oid);
    return 0;
}

int inflight_id_unlock(zemt_t *fs, uint64_t oid)
{
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err)
        return err;
    fs_records_inflight_unlock(r, oid);
    return 0;
}

// ---- Physical range locks -------------------------------------------------------------------------

namespace {

// Call with phys_lock_state_mutex held. The lock path also uses it to give up a held range.
void range_unlock_locked(fs_vol_records_t *r, int slot)
{
    // The bounds test comes before the array access, and ignoring a free slot keeps range_count
    // from dropping twice for one lock.
    if (slot < 0 || unsigned(slot) >= FS_RANGE_SLOTS || r->ranges[slot].first == 0)
        return; // not a held slot
    r->ranges[slot].first = 0;
    r->ranges[slot].last = 0;
    r->range_waiters &= ~(1u << slot);
    r->range_exclusive &= ~(1u << slot);
    r->range_count--;
    pthread_cond_broadcast(&r->range_cv);
}

} // namespace

// Returns the slot index, 0 to 31, that the unlock takes. Without PHYS_RANGE_WAIT a conflict or a
// full table gives -1 at once. Passing the caller's own slot as held changes that lock's range or
// mode in place.
int fs_records_range_lock(fs_vol_records_t *r, uint64_t first, uint64_t last, uint32_t flags, int held)
{
    if (first == 0) {
        // A slot whose first block is 0 reads as free: such a lock would
        // hold nothing and its unlock could free another lock's slot.
        log_err("phys_range_lock", __LINE__, "refusing to lock range [%llu, %llu] from block 0\n",
                (unsigned long long)first, (unsigned long long)last);
        return -1;
    }
    if (held < -1 || held >= int(FS_RANGE_SLOTS)) {
        log_err("phys_range_lock", __LINE__, "bad held slot %d\n", held);
        return -1;
    }
    const pthread_t self = pthread_self();
    const bool excl = flags & PHYS_RANGE_EXCLUSIVE;
    pthread_mutex_lock(&r->phys_lock_state_mutex);
    for (;;) {
        // Only a new lock needs a spare slot; a held one is reused even when the table is full.
        if (held == -1 && r->range_count >= FS_RANGE_SLOTS) {
            if (!(flags & PHYS_RANGE_WAIT)) {
                pthread_mutex_unlock(&r->phys_lock_state_mutex);
                return -1;
            }
            // All 32 slots are in use here, so every range_holder entry is current and needs no
            // check for free slots.
            bool all_mine = true;
            for (unsigned i = 0; i < FS_RANGE_SLOTS; i++)
                if (!pthread_equal(r->range_holder[i], self))
                    all_mine = false;
            if (all_mine)
                self_wait("phys_range_lock", __LINE__, "a full range-lock table for range", first, last);
            r->range_waiters = ~0u;
            pthread_cond_wait(&r->range_cv, &r->phys_lock_state_mutex);
            continue;
        }
        int free_slot = -1, last_used = -1, conflict = -1;
        for (unsigned i = 0; i < FS_RANGE_SLOTS; i++) {
            // The caller's own old range must not count as a conflict with its replacement.
            if (int(i) == held)
                continue;
            const phys_range_slot_t &s = r->ranges[i];
            if (s.first == 0) {
                if (free_slot < 0)
                    free_slot = int(i);
                continue;
            }
            last_used = int(i);
            // Both ends are inclusive: 100-199 overlaps 199-250, since 100 <= 250 and 199 <= 199,
            // but not 200-250. Overlapping shared ranges coexist; a conflict needs at least one
            // exclusive side.
            bool overlap = first <= s.last && s.first <= last;
            if (overlap && (excl || (r->range_exclusive & (1u << i)))) {
                conflict = int(i);
                break;
            }
        }
        if (conflict >= 0) {
            // A failed try leaves a held range as it was, still locked in its old slot.
            if (!(flags & PHYS_RANGE_WAIT)) {
                pthread_mutex_unlock(&r->phys_lock_state_mutex);
                return -1;
            }
            // Two shared holders that both want exclusive access would otherwise wait for each
            // other forever. After this the old range is unprotected while the thread sleeps, and
            // the slot returned may differ from the one passed in.
            if (held >= 0) {
                // Give up the held range and wait as a new lock.
                range_unlock_locked(r, held);
                held = -1;
                continue;
            }
            if (pthread_equal(r->range_holder[conflict], self))
                self_wait("phys_range_lock", __LINE__, "a range", r->ranges[conflict].first,
                          r->ranges[conflict].last);
            r->range_waiters |= 1u << conflict;
            // The conflicting slot may be free or reused by wake-up time, so the whole table is
            // scanned again.
            pthread_cond_wait(&r->range_cv, &r->phys_lock_state_mutex);
            continue;
        }
        int slot = held;
        if (slot < 0) {
            slot = free_slot >= 0 ? free_slot : last_used + 1;
            r->range_count++;
        }
        r->ranges[slot].first = first;
        r->ranges[slot].last = last;
        // The bit is written both ways because a reused slot may be changing from exclusive to
        // shared.
        if (excl)
            r->range_exclusive |= 1u << slot;
        else
            r->range_exclusive &= ~(1u << slot);
        r->range_holder[slot] = self;
        if (held >= 0)
            pthread_cond_broadcast(&r->range_cv); // a narrowed or shared range may free waiters
        pthread_mutex_unlock(&r->phys_lock_state_mutex);
        return slot;
    }
}

void fs_records_range_unlock(fs_vol_records_t *r, int slot)
{
    if (slot < 0 || unsigned(slot) >= FS_RANGE_SLOTS)
        return;
    pthread_mutex_lock(&r->phys_lock_state_mutex);
    range_unlock_locked(r, slot);
    pthread_mutex_unlock(&r->phys_lock_state_mutex);
}

int phys_range_lock(zemt_t *fs, uint64_t first, uint64_t last, uint32_t flags, int held)
{
    fs_vol_records_t *r;
    // Missing records give the same -1 as a refused lock; only the log tells them apart.
    if (fs_records_of(fs, &r)) {
        log_err("phys_range_lock", __LINE__, "no volume records for %p\n", static_cast<void *>(fs));
        return -1;
    }
    return fs_records_range_lock(r, first, last, flags, held);
}

void phys_range_unlock(zemt_t *fs, int slot)
{
    fs_vol_records_t *r;
    if (fs_records_of(fs, &r) == 0)
        fs_records_range_unlock(r, slot);
}
