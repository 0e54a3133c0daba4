// Space manager: freeing, free queues and their draining, the transaction
// hooks, the mount-time trim, allocation status and space figures.
#include <cstring>
#include <vector>

#include "nx/spaceman_internal.h"
#include "nx/tx_standin.h"

using namespace smi;

namespace {

using fq_key = spaceman_free_queue_key_t;

// A run of one block is stored with no value at all, so any value length other than 8 reads back
// as a length of 1.
inline uint64_t entry_len(uint64_t v, uint32_t vlen) { return vlen == 8 ? v : 1; }

// The first entry of a queue tree: 0, 2 when empty, or an error.
int first_entry(obj_t *t, fq_key *k, uint64_t *len)
{
    *k = {0, 0};
    // Both lengths go in as buffer sizes and come back as actual sizes. Keys sort by transaction
    // and then by block, so the search from {0, 0} lands on the lowest block of the oldest queued
    // transaction.
    uint32_t klen = sizeof *k, vlen = 8;
    uint64_t v = 0;
    int err = tree_lookup_ge(t, 0, k, &klen, sizeof *k, &v, &vlen, nullptr);
    if (!err)
        *len = entry_len(v, vlen);
    return err;
}

// Writes a run in the form entry_len reads: a length of 1 becomes an empty value, anything else an
// 8-byte one. With update set the key must already exist with a value large enough for the new
// one.
int store_entry(obj_t *t, const fq_key &k, uint64_t len, uint64_t xid, bool update)
{
    uint32_t vlen = len == 1 ? 0 : 8;
    if (update)
        return tree_update(t, 0, &k, sizeof k, &len, vlen, xid);
    return tree_insert(t, 0, &k, sizeof k, &len, vlen, xid);
}

// Tells errors worth a retry from those that would come back each time. spaceman_free_completed
// keeps the entry queued for the first kind and drops it for the second.
bool transient(int err) { return err != ZE_EINVAL && err != ZE_ECORRUPT; }

// Blocks, not entries, waiting in queue q. The load is atomic because callers read the count
// without holding sm_lock.
uint64_t queue_count(spaceman_t *sm, uint32_t q) { return load64(&fq_of(sm, q)->sfq_count); }

// Declared early because the drain below needs the progress count that spaceman_freed does not
// pass on.
int freed_part(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t count, uint64_t xid, uint64_t *done);

} // namespace

namespace smi {

// Runs one drain pass under the lock that guards queue q: sm_ip_lock for SFQ_IP, sm_free_lock for
// the others. The caller must hold neither that lock nor sm_lock, which the pass takes itself for
// the queues other than SFQ_IP.
uint64_t drain_locked_queue(nx_t *nx, spaceman_t *sm, uint32_t q, uint64_t xid)
{
    pthread_mutex_t *m = q == SFQ_IP ? &sm->sm_ip_lock : &sm->sm_free_lock;
    pthread_mutex_lock(m);
    uint64_t got = spaceman_free_completed(nx, sm, q, xid);
    pthread_mutex_unlock(m);
    return got;
}

} // namespace smi

// Refuses runs that leave the main device or touch the container's own areas: checkpoint
// descriptors, checkpoint data, and the internal pool with its bitmaps. Both spaceman_free and
// freed_part call it, so a run is checked when it is queued and again when it is drained.
int spaceman_fs_range_check(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t count)
{
    spaceman_phys_t *p = sm_phys(sm);
    const nx_superblock_t *sb = nx->nx_raw;
    uint64_t bc = p->sm_dev[SM_DEV_MAIN].sd_block_count;
    // count is compared with bc first, so bc - count cannot wrap. With bc 1000 and count 10 the
    // highest start accepted is 990. Block 0 is refused outright.
    if (paddr == 0 || count > bc || paddr > bc - count)
        return ZE_EINVAL;
    // An area of zero length meets nothing, so areas that are not in use exclude no blocks.
    auto meets = [&](uint64_t s, uint64_t n) { return n && range_intersect(paddr, paddr + count, s, s + n, nullptr, nullptr); };
    if (meets(sb->nx_xp_desc_base, sb->nx_xp_desc_blocks) || meets(sb->nx_xp_data_base, sb->nx_xp_data_blocks) ||
        meets(p->sm_ip_bm_start, p->sm_ip_bm_area_blocks) || meets(p->sm_ip_start, p->sm_ip_blocks))
        return ZE_EINVAL;
    return 0;
}

// ---- Drain heuristic ------------------------------------------------------------------------------

int spaceman_fq_drain_check(spaceman_t *sm, uint32_t q, obj_t *tree, int cont)
{
    if (!tree || q >= SFQ_COUNT)
        return 0;
    // The check has two thresholds, so that draining, once begun, goes on well below the point
    // that started it. cont is 0 when asking whether to start and 1 when asking whether to go on.
    uint64_t L = fq_of(sm, q)->sfq_node_limit, n = 0;
    if (tree_node_count(tree, &n))
        return 0;
    // With a limit of 16 nodes, draining starts at 13 nodes (more than 12) and goes on until 8 are
    // left.
    if (L >= 2)
        return cont ? n > L / 2 : n > 3 * L / 4;
    // With a limit below 2 the tree should fit in its root, so a second node is reason enough to
    // drain, whatever cont says.
    if (n > 1)
        return 1;
    // For a lone root the space left in the node decides. The free area and both free lists are
    // added up, so room left by removed entries counts too. For a 4096-byte node draining starts
    // below 1024 free bytes and goes on while fewer than 2048 are free.
    if (n == 1) {
        auto *root = reinterpret_cast<btree_node_t *>(tree);
        const btree_node_phys_t *np = root->bn_phys;
        uint64_t freeb = uint64_t(np->btn_free_space.len) + np->btn_key_free_list.len + np->btn_val_free_list.len;
        uint64_t size = root->bn_size;
        return freeb < (cont ? size / 2 : size / 4);
    }
    return 0;
}

// The same question for callers that hold no tree. A tree that does not exist or cannot be had
// answers 0, so callers see no error and simply do not drain.
int spaceman_fq_needs_drain(nx_t *nx, spaceman_t *sm, uint32_t q, int cont)
{
    obj_t *t = nullptr;
    if (spaceman_fq_tree_get(nx, sm, q, 0, 0, &t) || !t)
        return 0;
    int r = spaceman_fq_drain_check(sm, q, t, cont);
    obj_release(t);
    return r;
}

// ---- Queue insertion --------------------------------------------------------------------------------

int spaceman_fq_tree_insert(nx_t *nx, spaceman_t *sm, uint32_t q, uint64_t paddr, uint64_t count, uint64_t xid)
{
    // Queues a run under the transaction that freed it and joins it with touching runs of the same
    // transaction. The caller holds the queue's lock but not sm_lock, because the drain at the end
    // takes sm_lock for the queues other than SFQ_IP.
    if (q >= SFQ_COUNT || bad_count(count))
        return ZE_EINVAL;
    obj_t *t = nullptr;
    int err = spaceman_fq_tree_get(nx, sm, q, xid, 1, &t);
    if (err)
        return err;
    // key and total describe the entry that will finally be stored. They start as the run itself
    // and grow with each neighbour that joins.
    fq_key key{xid, paddr};
    uint64_t total = count;
    bool merge_prev = false, merge_next = false;
    uint32_t prev_vlen = 0;

    fq_key k = key;
    uint32_t klen = sizeof k, vlen = 8;
    uint64_t v = 0;
    // The nearest entry at or before the run is the one candidate that can end where the run
    // begins.
    err = tree_lookup_le(t, 0, &k, &klen, sizeof k, &v, &vlen, nullptr);
    if (!err) {
        uint64_t len = entry_len(v, vlen);
        // Runs of different transactions are never joined, as they become free to reuse at
        // different times. With (5, 100) of length 8 queued, freeing 4 blocks at 108 in
        // transaction 5 gives key (5, 100) and total 12.
        if (k.sfqk_xid == xid && k.sfqk_paddr + len == paddr) {
            key.sfqk_paddr = k.sfqk_paddr;
            total += len;
            merge_prev = true;
            prev_vlen = vlen;
        }
    } else if (err != ZE_ENOENT) {
        obj_release(t);
        return err;
    }
    // A run that follows directly must have exactly this key, so an exact lookup is enough.
    // Continuing with 108..111 freed, an entry (5, 112) of length 3 brings the total from 12 to
    // 15.
    fq_key nk{xid, paddr + count};
    klen = sizeof nk;
    vlen = 8;
    err = tree_lookup(t, 0, &nk, &klen, sizeof nk, &v, &vlen, nullptr);
    if (!err) {
        total += entry_len(v, vlen);
        merge_next = true;
    } else if (err != ZE_ENOENT) {
        obj_release(t);
        return err;
    }
    if (merge_prev && prev_vlen != 8) {
        // A single block grows a value: an update in place cannot make the
        // entry larger, so the entry is stored anew.
        err = tree_remove(t, 0, &key, sizeof key, xid);
        if (!err)
            err = store_entry(t, key, total, xid, false);
    } else {
        // With merge_prev set, the old value already has 8 bytes and the new one needs 8 too, so
        // it is updated in place. Otherwise the key is new and is inserted.
        err = store_entry(t, key, total, xid, merge_prev);
    }
    if (err) {
        obj_release(t);
        return err;
    }
    // The following entry is removed after the joined entry has been stored. If that store fails,
    // the function has returned already and the following run is still queued.
    if (merge_next) {
        int rerr = tree_remove(t, 0, &nk, sizeof nk, xid);
        if (rerr)
            log_err("spaceman_fq_tree_insert", __LINE__, "removal of replaced free extent failed: %d\n", rerr);
    }
    // An empty queue has no valid oldest transaction, so the first run sets it. This must come
    // before the count is raised, since the test is for a count of zero.
    spaceman_free_queue_t *fq = fq_of(sm, q);
    if (load64(&fq->sfq_count) == 0)
        fq->sfq_oldest_xid = xid;
    // Just the new blocks are added, not total, because the neighbours that were joined are
    // already in the count.
    atomic_add_64(&fq->sfq_count, count);
    obj_dirty(&sm->sm_obj, xid, 0);
    // Starts at the higher threshold and repeats until the tree is under the lower one. A pass
    // that returns 0 ends the loop too, which happens when the oldest entries are not durable yet.
    if (spaceman_fq_drain_check(sm, q, t, 0)) {
        while (spaceman_free_completed(nx, sm, q, xid) && spaceman_fq_drain_check(sm, q, t, 1)) {
        }
    }
    obj_release(t);
    return 0;
}

// ---- Draining ----------------------------------------------------------------------------------------

uint64_t spaceman_free_completed(nx_t *nx, spaceman_t *sm, uint32_t q, uint64_t xid)
{
    if (q >= SFQ_COUNT)
        return 0;
    obj_t *t = nullptr;
    if (spaceman_fq_tree_get(nx, sm, q, xid, 0, &t) || !t)
        return 0;
    // One pass returns blocks of the oldest queued transaction alone and reports how many left the
    // queue. Callers loop on that figure, so 0 has to mean that another call now would get no
    // further.
    fq_key k;
    uint64_t len = 0;
    if (first_entry(t, &k, &len)) {
        obj_release(t);
        return 0;
    }
    // freed_part changes chunk bitmaps and free counts, which sm_lock guards. The internal pool's
    // queue goes through spaceman_ip_return instead and relies on the sm_ip_lock its callers hold.
    if (q != SFQ_IP)
        pthread_mutex_lock(&sm->sm_lock);
    spaceman_free_queue_t *fq = fq_of(sm, q);
    // A long run is returned in steps of at most four chunks, so the checks at the top of the loop
    // are repeated within it. With chunks of 32768 blocks a run of 300000 gives up 131072 and
    // leaves 168928 queued.
    const uint64_t step_max = 4 * uint64_t(sm_phys(sm)->sm_chunk_blocks);
    const uint64_t drained_xid = k.sfqk_xid;
    uint64_t total = 0;
    // Blocks freed by a transaction that is not durable yet stay queued. The last durable state
    // may still refer to them, and reusing them would damage what a crash falls back to.
    while (k.sfqk_xid <= sm->sm_durable_xid) {
        uint64_t n, done;
        int err;
        bool stop = false;
        if (q != SFQ_IP) {
            // Checked before each step: when the internal pool's own queue is due for draining,
            // this pass stops and returns what it has done so far. Callers therefore drain SFQ_IP
            // first.
            if (spaceman_fq_needs_drain(nx, sm, SFQ_IP, 0))
                break;
            n = std::min(len, step_max);
            err = freed_part(nx, sm, k.sfqk_paddr, n, xid, &done);
        } else {
            // Internal pool entries are returned whole, so here done is either nothing or the full
            // length.
            n = len;
            err = spaceman_ip_return(nx, sm, k.sfqk_paddr, n, xid);
            done = err ? 0 : n;
        }
        if (err) {
            log_err("spaceman_free_completed", __LINE__, "sfq %d error freeing %lld %lld: %d\n", int(q),
                    (long long)k.sfqk_paddr, (long long)n, err);
            // A failure that may pass keeps what was not returned for a later
            // drain (retrying chunks already cleared would read as a double
            // free); only a corrupt run is given up.
            if (transient(err)) {
                // Nothing was returned, so the entry stays as it is and the pass ends. Otherwise n
                // shrinks to the finished part, the rest is queued again below, and stop keeps
                // this pass from trying it once more.
                if (!done)
                    break;
                n = done;
                stop = true;
            }
        }
        // The key holds the start of the run, and a partly returned run starts later. So the entry
        // is removed here and what remains goes in under a new key, instead of being updated.
        int rerr = tree_remove(t, 0, &k, sizeof k, xid);
        if (rerr) {
            log_err("spaceman_free_completed", __LINE__, "sfq %d error removing entry %lld %lld from free queue: %d\n",
                    int(q), (long long)k.sfqk_xid, (long long)k.sfqk_paddr, rerr);
            break;
        }
        // Multiplying all ones by n gives minus n modulo 2^64, which turns the atomic add into a
        // subtraction: with n 5, a count of 12 becomes 7. The min keeps the count from going below
        // zero.
        atomic_add_64(&fq->sfq_count, ~uint64_t(0) * std::min(n, load64(&fq->sfq_count)));
        total += n;
        obj_dirty(&sm->sm_obj, xid, 0);
        // The remainder keeps its transaction and so sorts first again. The next turn of the loop
        // carries on with it.
        if (n < len) {
            fq_key rest{k.sfqk_xid, k.sfqk_paddr + n};
            int ierr = store_entry(t, rest, len - n, xid, false);
            if (ierr) {
                log_err("spaceman_free_completed", __LINE__,
                        "sfq %d error inserting shortened entry %lld %lld into free queue: %d\n", int(q),
                        (long long)rest.sfqk_xid, (long long)rest.sfqk_paddr, ierr);
                break;
            }
        }
        if (stop || first_entry(t, &k, &len))
            break;
        // The first entry now belongs to another transaction, so the drained one has nothing left.
        // The oldest transaction is moved on, which the age test in spaceman_tx_start depends on,
        // and the pass ends.
        if (k.sfqk_xid != drained_xid) {
            fq->sfq_oldest_xid = k.sfqk_xid;
            break;
        }
    }
    // One sync covers the unmaps that freed_part issued for all steps of this pass, and it is done
    // before sm_lock is released.
    dev_unmap_sync(nx->nx_dev);
    if (q != SFQ_IP)
        pthread_mutex_unlock(&sm->sm_lock);
    obj_release(t);
    return total;
}

namespace {

// spaceman_freed, telling in *done how many blocks of the run, from its
// start, were handled before an error stopped it.
int freed_part(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t count, uint64_t xid, uint64_t *done)
{
    *done = 0;
    // Bitmap changes belong to the open transaction, so an xid that is not current is refused
    // before anything is touched.
    if (!svc().tx_xid_is_current(nx, xid) || bad_count(count))
        return ZE_EINVAL;
    if (spaceman_fs_range_check(nx, sm, paddr, count)) {
        log_err("spaceman_freed", __LINE__, "attempt to free reserved block(s): %llx:%llx\n", (unsigned long long)paddr,
                (unsigned long long)count);
        return ZE_EINVAL;
    }
    spaceman_phys_t *p = sm_phys(sm);
    dev_unmap(nx->nx_dev, paddr, count * p->sm_block_size);
    uint64_t pos = paddr, left = count;
    bool doubled = false;
    while (left) {
        uint64_t chunk = pos / p->sm_chunk_blocks;
        // Each step ends at a chunk boundary, because every chunk has its own bitmap and free
        // count. With 32768 blocks per chunk, 20 blocks from 32760 are handled as 8 in chunk 0 and
        // 12 in chunk 1. chunk_len is used because the last chunk may be shorter.
        uint64_t n = std::min(left, chunk * p->sm_chunk_blocks + chunk_len(p, SM_DEV_MAIN, chunk) - pos);
        uint64_t flips = 0;
        int err = chunk_update(nx, sm, pos, n, xid, false, &flips, "spaceman_freed");
        // The chunks before this one are already cleared and counted in *done, so the caller knows
        // where the unfinished part begins.
        if (err)
            return err;
        // Fewer flips than blocks means some bits were clear already. The loop still goes on to
        // the end of the run, and the corruption is reported once everything has been handled.
        if (flips != n)
            doubled = true;
        pos += n;
        left -= n;
        *done += n;
    }
    // Blocks that were already free: counting them would inflate the free
    // counts the allocator trusts.
    return doubled ? nx_corruption_detected() : 0;
}

} // namespace

// Clears the blocks at once, without a queue, for callers that need no progress count.
// spaceman_free calls it with sm_lock held.
int spaceman_freed(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t count, uint64_t xid)
{
    uint64_t done = 0;
    return freed_part(nx, sm, paddr, count, xid, &done);
}

// ---- Free ----------------------------------------------------------------------------------------------

namespace {

// A volume's share of a free, under spaceman-lock: its allocation count and
// the part of its reserve the freed blocks had used.
void account_volume_free(spaceman_t *sm, zemt_t *fs, fs_space_fields_t *ff, uint64_t count, uint64_t xid)
{
    spaceman_phys_t *p = sm_phys(sm);
    // The count is changed through the pointer, so *ac below is already the value after the free.
    uint64_t *ac = ff->fsf_alloc_count;
    if (count > *ac) {
        log_err("spaceman_free", __LINE__, "fs %lld alloc count underflow: %lld (%lld)\n",
                (long long)static_cast<obj_t *>(static_cast<void *>(fs))->o_oid, (long long)*ac, (long long)count);
        *ac = 0;
    } else {
        *ac -= count;
        if (svc().fs_space_dirty)
            svc().fs_space_dirty(fs, xid);
    }
    uint64_t R = *ff->fsf_reserve, a = *ac;
    if (R) {
        // Just the blocks under the reserve line count as reserve use. With R 100 and an
        // allocation count falling from 110 to 90, 10 of the 20 freed blocks were inside the
        // reserve. If the count was at or below R before, all of them were, and if it is still at
        // or above R, none were.
        uint64_t part = a + count <= R ? count : (a < R ? R - a : 0);
        if (part > p->sm_fs_reserve_alloc_count) {
            log_err("spaceman_free", __LINE__, "spaceman fs reserve alloc count underflow: %lld (%lld)\n",
                    (long long)p->sm_fs_reserve_alloc_count, (long long)part);
            p->sm_fs_reserve_alloc_count = 0;
        } else {
            p->sm_fs_reserve_alloc_count -= part;
        }
    }
}

} // namespace

// Gives blocks back for a container or a volume. Normally they are just queued under xid and
// become free when a later drain finds xid durable, while in demo mode they are either kept or
// cleared at once. Volume accounting is done when the call is made, not when the blocks are
// drained.
int spaceman_free(void *owner, uint64_t paddr, uint64_t count, uint64_t xid)
{
    zemt_t *fs = nullptr;
    nx_t *nx = owner_nx(owner, &fs);
    if (!nx || !nx->nx_raw || bad_count(count) || !svc().tx_xid_is_current(nx, xid))
        return ZE_EINVAL;
    // ff stays null when there is no volume to account to, and each accounting step below tests
    // it.
    fs_space_fields_t ffs{}, *ff = nullptr;
    spaceman_t *sm = nullptr;
    int err = space_open(nx, fs, &ffs, &ff, &sm);
    if (err)
        return err;
    if ((err = spaceman_fs_range_check(nx, sm, paddr, count))) {
        log_err("spaceman_free", __LINE__, "attempt to free reserved block(s): %llx:%llx, error %d\n",
                (unsigned long long)paddr, (unsigned long long)count, err);
        obj_release(&sm->sm_obj);
        return ZE_EINVAL;
    }
    if (nx->nx_demo_mode && nx->nx_spaceman_demo) {
        spaceman_t *copy = nx->nx_spaceman_demo;
        int status = 0;
        // sm_free_lock comes before sm_lock here, as everywhere both are held. The check needs
        // both because it reads the bitmaps and the free queue.
        pthread_mutex_lock(&copy->sm_free_lock);
        pthread_mutex_lock(&copy->sm_lock);
        int serr = spaceman_check_allocation_status_internal(nx, copy, 1, paddr, count, &status, nullptr);
        pthread_mutex_unlock(&copy->sm_lock);
        pthread_mutex_unlock(&copy->sm_free_lock);
        // Status 1 means some block of the run is in use in the copy. A check that fails is
        // treated the same way, so blocks in doubt are not cleared.
        if (serr || status) {
            // Part of the mounted checkpoint: it must stay as it is. The
            // volume gives it up all the same, and its count follows, as
            // it followed the allocations that replaced it.
            if (!serr && ff) {
                pthread_mutex_lock(&sm->sm_lock);
                account_volume_free(sm, fs, ff, count, xid);
                pthread_mutex_unlock(&sm->sm_lock);
            }
            obj_release(&sm->sm_obj);
            return 0;
        }
        pthread_mutex_lock(&sm->sm_lock);
        // The copy does not use these blocks, so they need not wait for a durable transaction and
        // skip the queue.
        err = spaceman_freed(nx, sm, paddr, count, xid);
        if (!err && ff)
            account_volume_free(sm, fs, ff, count, xid);
        pthread_mutex_unlock(&sm->sm_lock);
        int uerr = dev_unmap_sync(nx->nx_dev);
        obj_release(&sm->sm_obj);
        return err ? err : uerr;
    }
    // sm_lock is taken only after the insertion, for the accounting. The insertion may drain the
    // queue, and the drain takes sm_lock itself.
    pthread_mutex_lock(&sm->sm_free_lock);
    err = spaceman_fq_tree_insert(nx, sm, SFQ_MAIN, paddr, count, xid);
    if (!err && ff) {
        pthread_mutex_lock(&sm->sm_lock);
        account_volume_free(sm, fs, ff, count, xid);
        pthread_mutex_unlock(&sm->sm_lock);
    }
    pthread_mutex_unlock(&sm->sm_free_lock);
    obj_release(&sm->sm_obj);
    return err;
}

// ---- Transaction hooks ------------------------------------------------------------------------------

int spaceman_tx_start(nx_t *nx, uint64_t xid)
{
    spaceman_t *sm = nullptr;
    int err = spaceman_get(nx, &sm);
    if (err)
        return err;
    spaceman_phys_t *p = sm_phys(sm);
    // The age, in transactions, that the oldest queued entry may reach before it is drained
    // regardless of queue size.
    const uint64_t N = nx->nx_untrusted ? 32 : 8;
    auto too_old = [&](uint32_t q) {
        spaceman_free_queue_t *fq = fq_of(sm, q);
        // The comparison before the subtraction keeps the difference from wrapping. With N 8 and
        // an oldest transaction of 100, 108 is still accepted and 109 is too old.
        return load64(&fq->sfq_count) && xid > fq->sfq_oldest_xid && xid - fq->sfq_oldest_xid > N;
    };

    // The internal pool's queue goes first, because a pass over the other queues stops as soon as
    // this one needs draining.
    pthread_mutex_lock(&sm->sm_ip_lock);
    if (spaceman_fq_needs_drain(nx, sm, SFQ_IP, 0))
        while (spaceman_free_completed(nx, sm, SFQ_IP, xid) && spaceman_fq_needs_drain(nx, sm, SFQ_IP, 1)) {
        }
    while (too_old(SFQ_IP) && spaceman_free_completed(nx, sm, SFQ_IP, xid)) {
    }
    pthread_mutex_unlock(&sm->sm_ip_lock);

    pthread_mutex_lock(&sm->sm_free_lock);
    for (uint32_t q = SFQ_MAIN; q <= SFQ_FAST; q++) {
        // Queue numbers run one ahead of device numbers, as SFQ_IP comes before them.
        spaceman_device_t *sd = &p->sm_dev[q - 1];
        uint64_t bc = sd->sd_block_count;
        // Past 1/32 of the device the queue is drained down to 1/64. For 3,200,000 blocks that
        // means starting above 100,000 and stopping at 50,000, or earlier if a pass returns
        // nothing.
        if (queue_count(sm, q) > bc / 32)
            while (queue_count(sm, q) > bc / 64 && spaceman_free_completed(nx, sm, q, xid)) {
            }
        // This covers a nearly full device, where a queue far below 1/32 can still hold more
        // blocks than are free. Both figures are read again after each pass.
        if (queue_count(sm, q) > sd->sd_free_count)
            while (queue_count(sm, q) > sd->sd_free_count / 2 && spaceman_free_completed(nx, sm, q, xid)) {
            }
    }
    // After the block counts the shape of the trees is checked: many short entries can fill a tree
    // although they hold few blocks.
    for (uint32_t q = SFQ_MAIN; q <= SFQ_FAST; q++)
        if (spaceman_fq_needs_drain(nx, sm, q, 0))
            while (spaceman_free_completed(nx, sm, q, xid) && spaceman_fq_needs_drain(nx, sm, q, 1)) {
            }
    for (uint32_t q = SFQ_MAIN; q <= SFQ_FAST; q++)
        while (too_old(q) && spaceman_free_completed(nx, sm, q, xid)) {
        }
    pthread_mutex_unlock(&sm->sm_free_lock);

    obj_dirty(&sm->sm_obj, xid, 0);
    obj_release(&sm->sm_obj);
    return 0;
}

// Says whether a flush would help: queued blocks can be returned only once their transaction is
// durable. It reads figures and drains nothing, and without a space manager it answers 0.
int spaceman_needs_flush(nx_t *nx)
{
    spaceman_t *sm = nullptr;
    if (spaceman_get(nx, &sm))
        return 0;
    spaceman_phys_t *p = sm_phys(sm);
    auto figures = [&](uint32_t d, uint64_t &B, uint64_t &F, uint64_t &Q) {
        B = p->sm_dev[d].sd_block_count;
        uint64_t fr = p->sm_dev[d].sd_free_count, res = sm->sm_reserved[d];
        // Reserved blocks are taken off the free count, with a floor at zero so that a large
        // reservation cannot wrap to a huge free figure.
        F = fr > res ? fr - res : 0;
        Q = queue_count(sm, d + 1);
    };
    uint64_t B, F, Q, Bf, Ff, Qf;
    figures(SM_DEV_MAIN, B, F, Q);
    figures(SM_DEV_FAST, Bf, Ff, Qf);
    // A queue above 1/32 of its device is enough alone; above 1/64 it also takes less than 1/32 of
    // the device free. With 6400 blocks that is a queue over 200, or one over 100 with fewer than
    // 200 free.
    int r = (F < B / 32 && Q > B / 64) || (Ff < Bf / 32 && Qf > Bf / 64) || Qf > Bf / 32 || Q > B / 32;
    if (!r)
        r = spaceman_fq_needs_drain(nx, sm, SFQ_IP, 0) || spaceman_fq_needs_drain(nx, sm, SFQ_MAIN, 0) ||
            spaceman_fq_needs_drain(nx, sm, SFQ_FAST, 0);
    obj_release(&sm->sm_obj);
    return r;
}

// Raises the bound that spaceman_free_completed tests entries against. Nothing is drained here;
// the entries that have become eligible go at the next drain. The caller must not hold sm_lock.
void spaceman_set_durable_xid(nx_t *nx, uint64_t xid)
{
    spaceman_t *sm = nullptr;
    if (spaceman_get(nx, &sm))
        return;
    pthread_mutex_lock(&sm->sm_lock);
    sm->sm_durable_xid = xid;
    pthread_mutex_unlock(&sm->sm_lock);
    obj_release(&sm->sm_obj);
}

// Takes the space manager and then its queue trees through one checkpoint phase: 1 holds them, 2
// writes them, 3 releases the holds. Any other phase fails before a tree is touched.
int spaceman_checkpoint_traverse(nx_t *nx, struct tx_record *tx, spaceman_t *sm, int phase)
{
    obj_t *trees[SFQ_COUNT] = {};
    for (uint32_t q = 0; q < SFQ_COUNT; q++)
        spaceman_fq_tree_get(nx, sm, q, 0, 0, &trees[q]);
    int err;
    switch (phase) {
    case 1: err = obj_ephemeral_hold(&sm->sm_obj); break;
    case 2: err = tx_checkpoint_write(nx, tx, &sm->sm_obj); break;
    case 3: err = obj_ephemeral_unhold(&sm->sm_obj); break;
    default: err = ZE_EINVAL; break;
    }
    // The done phase releases holds: every tree gets it, whatever failed.
    for (uint32_t q = 0; q < SFQ_COUNT && (!err || phase == 3); q++) {
        // A queue without a tree left its slot null and has nothing to write or hold.
        if (!trees[q])
            continue;
        // Too many nodes is logged but does not fail the checkpoint.
        if (phase == 1) {
            uint64_t n = 0;
            uint32_t limit = fq_of(sm, q)->sfq_node_limit;
            if (!tree_node_count(trees[q], &n) && n > limit)
                log_err("spaceman_checkpoint_traverse", __LINE__,
                        q == SFQ_IP ? "IP free queue tree is too large: %lld nodes (limit %d) xid %lld\n"
                                    : "free queue tree is too large: %lld nodes (limit %d) xid %lld\n",
                        (long long)n, int(limit), (long long)tx_open_xid(nx));
        }
        int terr = tree_checkpoint_traverse(trees[q], tx, phase);
        // The first error is the one returned, even when phase 3 goes on to the remaining trees.
        if (!err)
            err = terr;
    }
    for (obj_t *t : trees)
        if (t)
            obj_release(t);
    return err;
}

// ---- Mount-time trim ------------------------------------------------------------------------------

namespace {

// Collects free runs that touch into one unmap, also across chunk borders. A run is held back
// until one arrives that does not touch it, so the user has to call flush at the end.
struct Extent {
    nx_t *nx;
    uint32_t bs;
    uint64_t start = 0, len = 0;
    void add(uint64_t s, uint64_t n)
    {
        if (!n)
            return;
        // add(100, 28) followed by add(128, 64) leaves a single run of 92 blocks at 100.
        if (len && start + len == s) {
            len += n;
            return;
        }
        flush();
        start = s;
        len = n;
    }
    void flush()
    {
        // The start is given in blocks but the length in bytes. A length of 0 marks the collector
        // as empty, so flushing twice does no harm.
        if (len)
            dev_unmap(nx->nx_dev, start, len * bs);
        len = 0;
    }
};

// One summary word from a chunk's bits (or an entirely free chunk).
uint32_t summary_of(const uint64_t *bits, uint64_t len)
{
    uint32_t w = 0;
    if (!len)
        return 0;
    // No bitmap stands for a chunk without used blocks, so the free run is the whole chunk, capped
    // at what the run field can hold.
    if (!bits) {
        w = SM_SUM_FIRST_FREE | static_cast<uint32_t>(std::min<uint64_t>(len, SM_SUM_RUN_MASK));
        if (len >= 64)
            w |= SM_SUM_LAST_FREE;
        return w;
    }
    if (!bitmap_range_is_set(bits, 0, 1))
        w |= SM_SUM_FIRST_FREE;
    if (len >= 64 && !bitmap_range_is_set(bits, len - 1, 1))
        w |= SM_SUM_LAST_FREE;
    // rl starts at 0, which is the right figure for a chunk without a free block.
    uint64_t rs = 0, rl = 0;
    bitmap_find_clear_run(bits, static_cast<int64_t>(len), 0, len, &rs, &rl);
    return w | static_cast<uint32_t>(std::min<uint64_t>(rl, SM_SUM_RUN_MASK));
}

} // namespace

// Walks the chunk records of both devices, unmaps every run found free and rebuilds the summary
// words on the way. On a device without unmap it returns 0 at once and leaves the summaries as
// they were.
int spaceman_trim_free_blocks(nx_t *nx)
{
    uint32_t features = 0, w = 0, e = 0;
    if (dev_get_features(nx->nx_dev, &features, &w, &e) || !(features & DEV_FEATURE_UNMAP))
        return 0;
    spaceman_t *sm = nullptr;
    int err = spaceman_get(nx, &sm);
    if (err)
        return err;
    spaceman_phys_t *p = sm_phys(sm);
    const uint32_t bs = p->sm_block_size;
    uint8_t *cab = static_cast<uint8_t *>(core_malloc(bs));
    uint8_t *cib = static_cast<uint8_t *>(core_malloc(bs));
    uint8_t *bm = static_cast<uint8_t *>(core_malloc(bs));
    if (!cab || !cib || !bm) {
        core_free(cab, bs);
        core_free(cib, bs);
        core_free(bm, bs);
        obj_release(&sm->sm_obj);
        return ZE_ENOMEM;
    }
    // Held for the whole scan: a block allocated between reading its bitmap and unmapping it would
    // lose its new contents.
    pthread_mutex_lock(&sm->sm_lock);
    Extent ext{nx, bs};
    for (uint32_t d = 0; d < SM_DEV_COUNT && !err; d++) {
        spaceman_device_t *sd = &p->sm_dev[d];
        for (uint32_t c = 0; c < sd->sd_cib_count && !err; c++) {
            uint64_t ca;
            // With cab blocks present, sm_addr lists those and the cib address comes from inside
            // them; otherwise sm_addr lists the cibs directly.
            if (sd->sd_cab_count) {
                uint32_t cb = c / p->sm_cab_cibs;
                // Each cab is read once, when its first cib comes up. With 500 cibs per cab, c 500
                // loads cab 1 and c 501 takes entry 1 from the same buffer.
                if (c % p->sm_cab_cibs == 0) {
                    if (cb >= sd->sd_cab_count) {
                        err = nx_corruption_detected();
                        break;
                    }
                    err = read_cab(nx, p, d, cb, sm->sm_addr[d][cb], cab, bs);
                    if (err) {
                        log_err("spaceman_trim_free_blocks", __LINE__, "failed to read cab %lld: %d\n",
                                (long long)sm->sm_addr[d][cb], err);
                        break;
                    }
                }
                ca = cab_entries(reinterpret_cast<cab_phys_t *>(cab))[c % p->sm_cab_cibs];
            } else {
                ca = sm->sm_addr[d][c];
            }
            err = read_cib(nx, p, d, c, ca, cib, bs);
            if (err) {
                log_err("spaceman_trim_free_blocks", __LINE__, "failed to read cib %lld: %d\n", (long long)ca, err);
                break;
            }
            auto *h = reinterpret_cast<cib_phys_t *>(cib);
            for (uint32_t i = 0; i < h->cib_chunk_info_count; i++) {
                chunk_info_t *ci = &cib_entries(h)[i];
                uint64_t chunk = uint64_t(c) * p->sm_cib_chunks + i;
                uint64_t cstart = chunk * p->sm_chunk_blocks, clen = chunk_len(p, d, chunk);
                // Anything that does not describe this chunk, or a chunk
                // without bitmap that claims used blocks, may be live.
                if (ci->ci_addr != cstart || ci_blocks(ci) != clen)
                    continue;
                uint32_t word;
                if (!ci->ci_bitmap_addr) {
                    if (ci_free(ci) != clen)
                        continue;
                    ext.add(cstart, clen);
                    word = summary_of(nullptr, clen);
                } else {
                    err = dev_read(nx->nx_dev, ci->ci_bitmap_addr, 1, bm, nullptr);
                    if (err) {
                        log_err("spaceman_trim_free_blocks", __LINE__, "failed to read bitmap %lld: %d\n",
                                (long long)ci->ci_bitmap_addr, err);
                        // This leaves just the loop over records; the two outer loops stop because
                        // they test err.
                        break;
                    }
                    auto *bits = reinterpret_cast<const uint64_t *>(bm);
                    uint64_t pos = 0;
                    // Finds the next clear bit, then the next set bit after it, and takes what
                    // lies between as a free run. In 8 blocks with 0 to 2 and 6 used, the runs are
                    // 3..5 and 7, the last one ending at clen because no set bit follows.
                    while (pos < clen) {
                        uint64_t fs, us;
                        if (!bitmap_find_next(0, bits, pos, clen - pos, &fs))
                            break;
                        if (!bitmap_find_next(1, bits, fs, clen - fs, &us))
                            us = clen;
                        ext.add(cstart + fs, us - fs);
                        pos = us;
                    }
                    word = summary_of(bits, clen);
                }
                if (sm->sm_summary[d] && chunk < sm->sm_summary_count[d])
                    sm->sm_summary[d][chunk] = word;
            }
        }
    }
    // The last run is still held back here. It is flushed after an error too, since its blocks had
    // already been found free.
    ext.flush();
    dev_unmap_sync(nx->nx_dev);
    pthread_mutex_unlock(&sm->sm_lock);
    core_free(cab, bs);
    core_free(cib, bs);
    core_free(bm, bs);
    obj_release(&sm->sm_obj);
    return err;
}

// ---- Allocation status ------------------------------------------------------------------------------

int spaceman_check_allocation_status_internal(nx_t *nx, spaceman_t *sm, int mode, uint64_t paddr, uint64_t count,
                                              int *status, uint64_t *free_count)
{
    // Mode 0 asks whether the whole range is allocated, mode 1 whether any block of it is, and
    // mode 2 adds up the clear blocks in *free_count. For modes 0 and 1 a block waiting in the
    // main free queue counts against being allocated. No lock is taken here, so the callers hold
    // sm_free_lock and sm_lock.
    spaceman_phys_t *p = sm_phys(sm);
    uint64_t bc = p->sm_dev[SM_DEV_MAIN].sd_block_count;
    if (status)
        *status = 0;
    // Testing count first keeps bc - count from wrapping. *status has been cleared by then, so it
    // is defined on this return too.
    if (count > bc || paddr > bc - count) {
        log_err("spaceman_check_allocation_status_internal", __LINE__, "block range %lld:%lld out of bounds %lld\n",
                (long long)paddr, (long long)count, (long long)bc);
        return ZE_EINVAL;
    }
    if (mode == 2 && free_count)
        *free_count = 0;
    int err = 0;
    bool answer = mode == 0;    // all set so far / none set so far
    uint64_t pos = paddr, left = count;
    while (left && !err) {
        uint64_t chunk = pos / p->sm_chunk_blocks;
        uint64_t cstart = chunk * p->sm_chunk_blocks;
        uint64_t n = std::min(left, cstart + chunk_len(p, SM_DEV_MAIN, chunk) - pos);
        uint32_t cib_i = static_cast<uint32_t>(chunk / p->sm_cib_chunks), ent = static_cast<uint32_t>(chunk % p->sm_cib_chunks);
        obj_t *cib = nullptr;
        if ((err = get_cib(nx, sm, SM_DEV_MAIN, cib_i, &cib, nullptr)))
            break;
        chunk_info_t *ci = &cib_entries(static_cast<cib_phys_t *>(cib->o_phys))[ent];
        // A record that names another start would lead to the wrong bitmap, so it is reported as
        // corruption instead of being used.
        if (ci->ci_addr != cstart) {
            obj_release(cib);
            err = nx_corruption_detected();
            break;
        }
        // The address is copied out before the cib is released, because ci points into that
        // object.
        uint64_t bmaddr = ci->ci_bitmap_addr;
        obj_release(cib);
        obj_t *bm = nullptr;
        if (bmaddr && (err = get_bitmap(nx, bmaddr, &bm))) {
            log_err("spaceman_check_allocation_status_internal", __LINE__, "error getting cib %d bitmap %d @ %lld: %d\n",
                    int(cib_i), int(ent), (long long)bmaddr, err);
            break;
        }
        const uint64_t *bits = bm ? static_cast<const uint64_t *>(bm->o_phys) : nullptr;
        uint64_t off = pos - cstart;
        bool stop = false;
        if (mode == 0) {
            // One clear block settles mode 0 and one set block settles mode 1, so the scan stops
            // there. A chunk without a bitmap counts as entirely free.
            if (!bits || !bitmap_range_is_set(bits, off, n)) {
                answer = false;
                stop = true;
            }
        } else if (mode == 1) {
            if (bits && !bitmap_range_is_clear(bits, off, n)) {
                answer = true;
                stop = true;
            }
        } else if (free_count) {
            *free_count += bits ? bitmap_count_bits(bits, 0, off, off + n) : n;
        }
        if (bm)
            obj_release(bm);
        if (stop)
            break;
        pos += n;
        left -= n;
    }
    // Queued blocks still have their bits set, so the bitmap alone would call them allocated. The
    // queue is searched only while the answer is yes, as an overlap can do no more than turn it to
    // no.
    if (!err && mode != 2 && answer && p->sm_fq[SFQ_MAIN].sfq_tree_oid) {
        obj_t *t = nullptr;
        err = spaceman_fq_tree_get(nx, sm, SFQ_MAIN, 0, 0, &t);
        if (err) {
            log_err("spaceman_check_allocation_status_internal", __LINE__, "can't get spaceman %d free queue tree %lld: %d\n",
                    int(SFQ_MAIN), (long long)p->sm_fq[SFQ_MAIN].sfq_tree_oid, err);
        } else if (t) {
            // Every transaction with queued entries, oldest first (none can
            // be newer than the space manager's newest transaction).
            uint64_t x = p->sm_fq[SFQ_MAIN].sfq_oldest_xid;
            while (!err && answer) {
                // Two lookups per transaction are enough: the last entry at or before paddr may
                // reach into the range, and the first one after it may start inside. For the range
                // 100..109 with entries 90..94 and 104..105, the first lookup misses and the
                // second finds the overlap.
                for (int dir = 0; dir < 2 && answer; dir++) {
                    fq_key k{x, paddr};
                    uint32_t klen = sizeof k, vlen = 8;
                    uint64_t v = 0;
                    int lerr = dir == 0 ? tree_lookup_le(t, 0, &k, &klen, sizeof k, &v, &vlen, nullptr)
                                        : tree_lookup_gt(t, 0, &k, &klen, sizeof k, &v, &vlen, nullptr);
                    if (lerr == ZE_ENOENT)
                        continue;
                    if (lerr) {
                        log_err("spaceman_check_allocation_status_internal", __LINE__,
                                "error searching spaceman free queue tree: %d\n", lerr);
                        err = lerr;
                        break;
                    }
                    uint64_t len = entry_len(v, vlen);
                    // The transaction is compared because either lookup can land on an entry of a
                    // neighbouring one. The rest is the overlap test for ranges whose ends are
                    // exclusive.
                    if (k.sfqk_xid == x && k.sfqk_paddr < paddr + count && paddr < k.sfqk_paddr + len)
                        answer = false;
                }
                // Jump to the next transaction that has entries.
                fq_key k{x, ~0ull};
                uint32_t klen = sizeof k, vlen = 8;
                uint64_t v = 0;
                // No block number sorts after ~0, so the next greater key belongs to a later
                // transaction. The test on k.sfqk_xid makes sure that x grows with each turn and
                // the loop ends.
                if (err || tree_lookup_gt(t, 0, &k, &klen, sizeof k, &v, &vlen, nullptr) || k.sfqk_xid <= x)
                    break;
                x = k.sfqk_xid;
            }
            obj_release(t);
        }
    }
    if (err) {
        log_info("spaceman_check_allocation_status_internal", __LINE__, "%lld:%lld error: %d\n", (long long)paddr,
                 (long long)count, err);
        return err;
    }
    if (status)
        *status = mode == 2 ? 0 : answer;
    return 0;
}

// Sets *status to 1 when the whole range is allocated and no part of it waits in the main free
// queue. If there is no space manager to ask, it returns 0 with a status of 0.
int spaceman_is_allocated(nx_t *nx, uint64_t paddr, uint64_t count, int *status)
{
    spaceman_t *sm = nullptr;
    *status = 0;
    int err = spaceman_get(nx, &sm);
    if (err) {
        log_err("spaceman_is_allocated", __LINE__, "failed to get spaceman structure: %d\n", err);
        return 0;
    }
    pthread_mutex_lock(&sm->sm_free_lock);
    pthread_mutex_lock(&sm->sm_lock);
    err = spaceman_check_allocation_status_internal(nx, sm, 0, paddr, count, status, nullptr);
    pthread_mutex_unlock(&sm->sm_lock);
    pthread_mutex_unlock(&sm->sm_free_lock);
    obj_release(&sm->sm_obj);
    return err;
}

// Counts the clear blocks of a range. Mode 2 does not look at the queue, so blocks waiting there
// are counted as used. Unlike spaceman_is_allocated it takes no locks.
int spaceman_range_status(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t count, uint64_t *free_count)
{
    return spaceman_check_allocation_status_internal(nx, sm, 2, paddr, count, nullptr, free_count);
}

// ---- Space figures ----------------------------------------------------------------------------------

namespace {

// One consistent set of space figures, in blocks. limited is 1 when the free blocks left on the
// device, not quota or reserves, set the bound on avail.
struct Figures {
    uint64_t total = 0, avail = 0, reserve = 0, quota = 0, free_blocks = 0, used = 0;
    int limited = 0;
    uint32_t bs = 0;
};

int figures(void *owner, Figures *f)
{
    zemt_t *fs = nullptr;
    nx_t *nx = owner_nx(owner, &fs);
    if (!nx || !nx->nx_raw)
        return ZE_EINVAL;
    fs_space_fields_t ff{};
    if (fs) {
        // Done before the space manager is obtained, so this early return has no reference to give
        // up.
        int err = fs_fields(fs, &ff);
        if (err)
            return err;
    }
    spaceman_t *sm = nullptr;
    int err = spaceman_get(nx, &sm);
    if (err)
        return err;
    spaceman_phys_t *p = sm_phys(sm);
    pthread_mutex_lock(&sm->sm_lock);
    const spaceman_device_t *sd = &p->sm_dev[SM_DEV_MAIN];
    uint64_t Q = load64(&p->sm_fq[SFQ_MAIN].sfq_count);
    // Free and queued blocks, less the part of the reserves not yet used. With 500 free, 20 queued
    // and 100 of 300 reserve blocks used, A is 320. It is signed and wider than 64 bits because
    // the reserves can exceed what is free.
    __int128 A = (__int128)sd->sd_free_count + Q + p->sm_fs_reserve_alloc_count - (__int128)p->sm_fs_reserve_block_count;
    f->bs = p->sm_block_size;
    uint64_t res = sm->sm_reserved[SM_DEV_MAIN];
    // What can be handed out right now: queued blocks are left out, and so are those already
    // reserved.
    uint64_t free_left = sd->sd_free_count > res ? sd->sd_free_count - res : 0;
    if (!fs) {
        f->total = sd->sd_block_count;
        f->reserve = p->sm_fs_reserve_block_count;
        f->quota = 0;
        f->free_blocks = sd->sd_free_count + Q;
        f->used = f->total > f->free_blocks ? f->total - f->free_blocks : 0;
        uint64_t a = A > 0 ? static_cast<uint64_t>(A) : 0;
        f->avail = std::min(a, free_left);
        f->limited = free_left <= a;
    } else {
        uint64_t R = *ff.fsf_reserve, q = *ff.fsf_quota, ac = *ff.fsf_alloc_count, vres = *ff.fsf_reserved;
        // Reserves of other volumes are out of reach for this one, so all reserves are taken off
        // and its own is added back. A quota then caps the total.
        __int128 tot = (__int128)sd->sd_block_count - p->sm_fs_reserve_block_count + R;
        f->total = tot > 0 ? static_cast<uint64_t>(tot) : 0;
        if (q && f->total > q)
            f->total = q;
        f->reserve = R;
        f->quota = q;
        // The unused part of its own reserve is open to this volume: with R 100 and 60 blocks
        // allocated, 40 are added. Once the allocation count reaches R nothing is added.
        A += R - std::min(R, ac);
        uint64_t a = A > 0 ? static_cast<uint64_t>(A) : 0;
        f->free_blocks = a;
        if (q)
            f->free_blocks = std::min(a, q > ac ? q - ac : 0);
        f->used = ac;
        uint64_t avail = a;
        if (q) {
            // Blocks the volume has reserved also use up quota for avail, but not for free_blocks.
            // With a quota of 1000, 700 allocated and 50 reserved, avail is capped at 250 and
            // free_blocks at 300.
            uint64_t qroom = q > ac + vres ? q - ac - vres : 0;
            avail = std::min(avail, qroom);
        }
        // Compared before avail is cut to free_left, as afterwards the two could no longer be told
        // apart.
        f->limited = free_left <= avail;
        f->avail = std::min(avail, free_left);
    }
    pthread_mutex_unlock(&sm->sm_lock);
    obj_release(&sm->sm_obj);
    return 0;
}

} // namespace

// The outputs are written only on success, so a caller must check the result before reading them.
int spaceman_space_stats(void *owner, uint64_t *total, uint64_t *avail, int *free_limited)
{
    Figures f;
    int err = figures(owner, &f);
    if (err)
        return err;
    *total = f.total;
    *avail = f.avail;
    *free_limited = f.limited;
    return 0;
}

// Returns the other figures from the same calculation, leaving out avail. As in
// spaceman_space_stats, an error leaves the outputs untouched.
int spaceman_info(void *owner, uint32_t *block_size, uint64_t *total, uint64_t *reserve, uint64_t *quota,
                  uint64_t *free_blocks, uint64_t *used)
{
    Figures f;
    int err = figures(owner, &f);
    if (err)
        return err;
    *block_size = f.bs;
    *total = f.total;
    *reserve = f.reserve;
    *quota = f.quota;
    *free_blocks = f.free_blocks;
    *used = f.used;
    return 0;
}

// Gives each queue one drain pass and then reports what still waits in the main and fast queues.
// The result is the number of blocks those two gave up; the internal pool's queue is in neither
// figure.
int spaceman_pending_free_blocks(nx_t *nx, uint64_t *pending, uint64_t xid)
{
    spaceman_t *sm = nullptr;
    *pending = 0;
    int err = spaceman_get(nx, &sm);
    if (err)
        return err;
    // Drained first, since a due SFQ_IP would make the passes over the other two queues stop
    // early.
    drain_locked_queue(nx, sm, SFQ_IP, xid);
    pthread_mutex_lock(&sm->sm_free_lock);
    uint64_t got = spaceman_free_completed(nx, sm, SFQ_FAST, xid);
    got += spaceman_free_completed(nx, sm, SFQ_MAIN, xid);
    pthread_mutex_unlock(&sm->sm_free_lock);
    *pending = queue_count(sm, SFQ_MAIN) + queue_count(sm, SFQ_FAST);
    obj_release(&sm->sm_obj);
    // The 64-bit count is capped so that a large drain cannot turn into a negative int.
    return static_cast<int>(std::min<uint64_t>(got, INT32_MAX));
}
