// Writing dirty objects: the full and partial flushes, the address-sorted
// batches of physical objects, the throttle and the message rate limiter.
#include <algorithm>

#include "nx/obj/obj_cache_internal.h"

using namespace objc;

namespace {

// Makes the same choice as obj_write, so the sort order matches where the blocks really go. A
// pending new address wins over the current one.
uint64_t write_address(const obj_t *o)
{
    return o->o_new_paddr ? o->o_new_paddr : o->o_paddr;
}

// Picks the objects that the first round of obj_cache_flush writes ahead of the other virtual
// ones.
bool encrypted_fs_tree(const obj_t *o)
{
    return o->o_fs && o->o_subtype == OBJ_SUBTYPE_FSTREE && !svc().fs_unencrypted(o->o_fs);
}

// Take a dirty object off its list for writing; mutex held.
void take_for_write(obj_cache_t *oc, obj_t *o)
{
    // The unlink must come first, because the list is derived from the flags that the next line
    // changes.
    list_unlink(oc, o);
    // DIRTY is cleared before the write, not after, so that a change made during the write can
    // mark and list the object again.
    o->o_flags = (o->o_flags & ~OBJ_F_DIRTY) | OBJ_F_WRITING;
    // This reference holds the object while the mutex is dropped for the write; put_back releases
    // it.
    o->o_refcnt++;
}

// After the write of a taken object; called and returns with the mutex held.
void put_back(obj_cache_t *oc, obj_t *o, int err, const char *func)
{
    if (err) {
        if (obj_log_allowed(oc))
            log_err(func, __LINE__, OBJ_FMT " error writing %d\n", OBJ_ARGS(o), err);
        // DIRTY has to be set before list_for is asked, or the object would land on a clean list.
        o->o_flags |= OBJ_F_DIRTY;
        if (!on_list(o))  // dirtied again during the write: already listed
            list_append(oc, o, list_for(o));
    }
    o->o_flags &= ~OBJ_F_WRITING;
    release_after after;
    after.func = func;
    release_locked(o, &after);
    // release_finish runs without the mutex, so the lists may have changed by the time this
    // returns.
    if (after.unreserve_blocks || after.throttle) {
        pthread_mutex_unlock(&oc->oc_mutex);
        release_finish(oc, after);
        pthread_mutex_lock(&oc->oc_mutex);
    }
}

} // namespace

// Answers 1 when a message may be printed and counts it as printed. It updates the window in the
// cache, so call it once per message and only when about to log.
int obj_log_allowed(obj_cache_t *oc)
{
    if (!oc)
        return 1;
    uint64_t now = time_now_ns();
    // A window starts on first use, after one second, or when the clock reads earlier than the
    // window start. The last test also keeps the unsigned subtraction from wrapping.
    if (oc->oc_log_count == 0 || now < oc->oc_log_window_ns ||
        now - oc->oc_log_window_ns >= 1000000000ull) {
        oc->oc_log_window_ns = now;
        oc->oc_log_count = 0;
    }
    if (oc->oc_log_count >= OBJ_LOG_PER_SECOND)
        return 0;
    oc->oc_log_count++;
    return 1;
}

// Each object must have gone through take_for_write, since put_back drops that reference. Call
// without the mutex. A failed write does not stop the rest; the result is the number of failures.
int flush_obj_array(obj_cache_t *oc, obj_t **objs, uint32_t count)
{
    if (count > OBJ_FLUSH_BATCH)
        return ZE_EINVAL;
    // Ascending addresses turn the batch into a mostly sequential pass over the device.
    std::sort(objs, objs + count,
              [](const obj_t *a, const obj_t *b) { return write_address(a) < write_address(b); });
    int failures = 0;
    for (uint32_t i = 0; i < count; i++) {
        obj_t *o = objs[i];
        int err = obj_write(o);
        pthread_mutex_lock(&oc->oc_mutex);
        if (err)
            failures++;
        put_back(oc, o, err, "flush_obj_array");
        pthread_mutex_unlock(&oc->oc_mutex);
    }
    return failures;
}

// A `count` of 0 means flush everything; otherwise it limits the number of write attempts. Returns
// the number of failed writes. The mutex must not be held by the caller.
uint32_t obj_cache_flush(obj_cache_t *oc, uint32_t count, uint32_t flags)
{
    pthread_mutex_lock(&oc->oc_mutex);
    bool full = count == 0;
    if (oc->oc_flushing) {
        pthread_mutex_unlock(&oc->oc_mutex);
        if (!full)
            return 0;
        // One thread: a full flush inside a flush can only be a re-entry.
        log_err("obj_cache_flush", __LINE__, "full flush re-entered while a flush is running\n");
        return 1;
    }
    oc->oc_flushing = 1;
    // Signed, because a full flush may write more objects than were dirty at the start and take
    // the budget below zero.
    int64_t budget = full ? oc->oc_dirty_count : count;
    uint32_t failures = 0;
    // A full flush ignores the budget until something fails. Failed objects return to the dirty
    // list, so without this bound they would be retried forever. With 10 dirty objects and one
    // failure, the pass ends after the tenth attempt.
    auto used_up = [&]() { return (!full || failures) && budget <= 0; };

    if (!(flags & OBJ_FLUSH_SKIP_VIRTUAL)) {
        obj_list_t &dl = oc->oc_lists[OBJ_LIST_DIRTY_VIRTUAL];
        // Round 0 writes only encrypted file system tree objects, round 1 whatever is left.
        for (int round = 0; round < 2 && !used_up(); round++) {
            oc->oc_flush_cursor = dl.ol_head;
            while (!used_up()) {
                obj_t *o = oc->oc_flush_cursor;
                if (!o) {
                    // Writes can dirty further objects, so a full flush starts again from the head
                    // until the list is empty or a write fails.
                    if (round == 1 && full && !failures && dl.ol_head) {
                        oc->oc_flush_cursor = dl.ol_head;
                        continue;
                    }
                    break;
                }
                if (!(o->o_flags & OBJ_F_DIRTY)) {
                    if (obj_log_allowed(oc))
                        log_info("obj_cache_flush", __LINE__,
                                 "obj %p oid %lld has flags 0x%x and isn't dirty!\n",
                                 static_cast<void *>(o), static_cast<long long>(o->o_oid), o->o_flags);
                    break;
                }
                // Step on before take_for_write unlinks the object.
                oc->oc_flush_cursor = o->o_list_next;
                if (round == 0 && !encrypted_fs_tree(o))
                    continue;
                // A partial flush leaves objects in use alone and spends no budget on them.
                if (!full && o->o_refcnt)
                    continue;
                take_for_write(oc, o);
                pthread_mutex_unlock(&oc->oc_mutex);
                int err = obj_write(o);
                pthread_mutex_lock(&oc->oc_mutex);
                budget--;
                if (err)
                    failures++;
                put_back(oc, o, err, "obj_cache_flush");
            }
        }
        oc->oc_flush_cursor = nullptr;
    }

    // Physical objects come second because writing virtual ones updates the object map, which can
    // dirty more of them. A partial flush brings its remaining budget along: 100 asked and 30
    // written leaves 70.
    bool all = full && !failures;
    if (all)
        budget = oc->oc_phys_dirty_count;
    if (budget > 0 || all) {
        obj_list_t &pl = oc->oc_lists[OBJ_LIST_DIRTY_PHYSICAL];
        oc->oc_batch_count = 0;
        // flush_obj_array locks for each object, so the mutex is dropped around it. Any saved list
        // position is stale afterwards, which is why `scan` is reset to the head.
        auto write_batch = [&]() {
            uint32_t n = oc->oc_batch_count;
            oc->oc_batch_count = 0;
            pthread_mutex_unlock(&oc->oc_mutex);
            int f = flush_obj_array(oc, oc->oc_batch, n);
            pthread_mutex_lock(&oc->oc_mutex);
            failures += static_cast<uint32_t>(f);
        };
        obj_t *scan = pl.ol_head;
        while (!used_up()) {
            obj_t *o = scan;
            if (!full)
                while (o && o->o_refcnt)
                    o = o->o_list_next;
            if (!o) {
                if (oc->oc_batch_count && full && !failures) {
                    // Writes may dirty more physical objects: go round again.
                    write_batch();
                    scan = pl.ol_head;
                    continue;
                }
                break;
            }
            // Objects already batched are still written after the loop.
            if (!(o->o_flags & OBJ_F_DIRTY)) {
                if (obj_log_allowed(oc))
                    log_info("obj_cache_flush", __LINE__,
                             "obj %p oid %lld has flags 0x%x and isn't dirty!\n",
                             static_cast<void *>(o), static_cast<long long>(o->o_oid), o->o_flags);
                break;
            }
            scan = o->o_list_next;
            take_for_write(oc, o);
            oc->oc_batch[oc->oc_batch_count++] = o;
            budget--;
            if (oc->oc_batch_count == OBJ_FLUSH_BATCH) {
                write_batch();
                scan = pl.ol_head;
            }
        }
        // Writes the last, partly filled batch, for instance when the budget ran out.
        if (oc->oc_batch_count)
            write_batch();
    }

    oc->oc_flushing = 0;
    if (full && (oc->oc_dirty_count || oc->oc_phys_dirty_count) && obj_log_allowed(oc))
        log_err("obj_cache_flush", __LINE__,
                "Unflushed objects remain after flushing all, oc_phys_dirty_count %u, oc_dirty_count %u\n",
                oc->oc_phys_dirty_count, oc->oc_dirty_count);
    pthread_mutex_unlock(&oc->oc_mutex);
    return failures;
}

// Returns how many objects to flush, or 0 for none. While converting, a limit of 1000 gives a
// threshold of 750 and an amount of 500. Otherwise a limit of 3000 with 1400 dirty gives a
// threshold of 1000 and f = 100, rounded up to whole batches.
uint32_t obj_cache_throttle_amount(uint32_t limit, uint32_t dirty, uint32_t phys_dirty, int physical,
                                   int converting)
{
    uint64_t threshold, amount;
    if (converting) {
        threshold = static_cast<uint64_t>(limit) * 3 / 4;
        amount = limit / 2;
    } else {
        threshold = limit / 3;
        uint64_t f = dirty > threshold ? (dirty - threshold) / 4 : 0;
        if (f < 1)
            f = 1;
        amount = (f + OBJ_FLUSH_BATCH - 1) / OBJ_FLUSH_BATCH * OBJ_FLUSH_BATCH;
        // With few physical objects dirty, only whole batches of them are asked for; less than one
        // batch gives 0.
        if (physical && phys_dirty < f)
            amount = phys_dirty / OBJ_FLUSH_BATCH * OBJ_FLUSH_BATCH;
    }
    if (amount == 0 || dirty <= threshold)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(amount, UINT32_MAX));
}

void obj_cache_flush_throttle(obj_cache_t *oc, int physical)
{
    pthread_mutex_lock(&oc->oc_mutex);
    // Releases made by a running flush can ask for throttling too, and must not start a nested
    // flush.
    if (oc->oc_flushing) {
        pthread_mutex_unlock(&oc->oc_mutex);
        return;
    }
    uint32_t dirty = oc->oc_dirty_count + oc->oc_phys_dirty_count;
    uint32_t amount = obj_cache_throttle_amount(oc->oc_limit, dirty, oc->oc_phys_dirty_count,
                                                physical, oc->oc_nx && oc->oc_nx->nx_converting);
    pthread_mutex_unlock(&oc->oc_mutex);
    // The test matters: passing 0 would request a full flush.
    if (amount)
        obj_cache_flush(oc, amount, physical ? OBJ_FLUSH_SKIP_VIRTUAL : 0u);
}
