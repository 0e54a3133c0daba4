// The space manager's part of a block-out: recording the range (its free
// blocks leave the free count, so nothing can be promised space that is
// about to go), asking whether it has been emptied, and releasing it.
#include <cinttypes>

#include "nx/nx_blockout.h"
#include "nx/spaceman_internal.h"

using namespace smi;

namespace {

// Takes the free lock before the space manager's lock and drops them in reverse. The set path uses
// the same order by hand, so any new code must keep it, or two threads could each hold one lock
// and wait for the other.
struct both_locks {
    spaceman_t *sm;
    explicit both_locks(spaceman_t *s) : sm(s)
    {
        pthread_mutex_lock(&sm->sm_free_lock);
        pthread_mutex_lock(&sm->sm_lock);
    }
    ~both_locks()
    {
        pthread_mutex_unlock(&sm->sm_lock);
        pthread_mutex_unlock(&sm->sm_free_lock);
    }
    both_locks(const both_locks &) = delete;
    both_locks &operator=(const both_locks &) = delete;
};


// Blocks freed in durable transactions go back to the bitmaps first: the
// free figures below must not miss them. Called with the free lock held;
// the drain takes the space manager's lock itself.
void drain_main_queue(nx_t *nx, spaceman_t *sm, uint64_t xid)
{
    while (spaceman_free_completed(nx, sm, SFQ_MAIN, xid) > 0) {
    }
}

uint64_t overlap(uint64_t s, uint64_t n, uint64_t as, uint64_t an)
{
    if (!n || !an)
        return 0;
    return range_intersect(s, s + n, as, as + an, nullptr, nullptr);
}

} // namespace

int spaceman_set_block_out_range(nx_t *nx, prange_t range, uint64_t xid)
{
    const char *F = "spaceman_set_block_out_range";
    sm_ref r;
    int err = spaceman_get(nx, &r.sm);
    if (err)
        return err;
    spaceman_t *sm = r.sm;
    spaceman_phys_t *p = sm_phys(sm);
    spaceman_device_t *sd = dev_of(sm, SM_DEV_MAIN);
    const uint64_t bc = sd->sd_block_count;
    // Written as count > bc - first so that no sum wraps.
    if (range.pr_block_count == 0 || range.pr_start_paddr >= bc || range.pr_block_count > bc - range.pr_start_paddr)
        return ZE_EINVAL;
    // A range shorter than one chunk passes only if it runs exactly to the end of the device: with
    // 32768-block chunks and 100000 blocks, start 99000 must have count 1000.
    if (range.pr_block_count != bc - range.pr_start_paddr && range.pr_block_count < p->sm_chunk_blocks)
        return ZE_EINVAL;
    const prange_t cur = nx->nx_raw->nx_blocked_out_prange;
    // Going on with the range already recorded would take its free blocks out of sd_free_count a
    // second time.
    if (cur.pr_block_count && cur.pr_start_paddr == range.pr_start_paddr && cur.pr_block_count == range.pr_block_count)
        return 0;

    // both_locks does not fit here: the drain needs the free lock held but the space manager's
    // lock still open.
    pthread_mutex_lock(&sm->sm_free_lock);
    drain_main_queue(nx, sm, xid);
    pthread_mutex_lock(&sm->sm_lock);
    auto unlock = [&](int e) {
        pthread_mutex_unlock(&sm->sm_lock);
        pthread_mutex_unlock(&sm->sm_free_lock);
        return e;
    };
    const int64_t max_available = int64_t(sd->sd_free_count) - int64_t(sm->sm_reserved[SM_DEV_MAIN]) +
                                  int64_t(p->sm_fs_reserve_alloc_count) - int64_t(p->sm_fs_reserve_block_count);
    const int64_t allocated = int64_t(bc) - int64_t(sd->sd_free_count) - int64_t(p->sm_fs_reserve_alloc_count);
    log_info(F, __LINE__, "max_available_space %lld currently_allocated %lld\n", (long long)max_available,
             (long long)allocated);
    // One block in 32 of the allocated ones is held back. With 1000000 blocks, 600000 free, 50000
    // reserved and a reserve of 20000 of which 5000 is used, max_available is 535000, allocated is
    // 395000 and the limit is 535000 - 12343 = 522657.
    int64_t max_range = max_available - allocated / 32;
    // Without this a negative limit would become a huge one in the unsigned comparison below.
    if (max_range < 0)
        max_range = 0;
    if (range.pr_block_count > uint64_t(max_range)) {
        log_info(F, __LINE__, "requested to evict %lld which is larger than max allowed eviction range %lld\n",
                 (long long)range.pr_block_count, (long long)max_range);
        return unlock(ZE_EINVAL);
    }
    uint64_t free_in_range = 0;
    err = spaceman_check_allocation_status_internal(nx, sm, 2, range.pr_start_paddr, range.pr_block_count, nullptr,
                                                    &free_in_range);
    if (err)
        return unlock(err);
    // Only the blocks free now are taken out; those still allocated in the range left the count
    // when they were allocated.
    sd->sd_free_count -= std::min(free_in_range, sd->sd_free_count);
    nx->nx_raw->nx_blocked_out_prange = range;
    obj_dirty(&sm->sm_obj, xid, 0);
    return unlock(0);
}

int spaceman_is_block_out_range_free(nx_t *nx, prange_t range, uint64_t xid, int *is_free)
{
    *is_free = 0;
    sm_ref r;
    int err = spaceman_get(nx, &r.sm);
    if (err)
        return err;
    spaceman_t *sm = r.sm;
    pthread_mutex_lock(&sm->sm_free_lock);
    drain_main_queue(nx, sm, xid);
    pthread_mutex_unlock(&sm->sm_free_lock);
    // Internal pool frees still waiting would make the count below too low, so the caller is told
    // to try again. No lock is held at this point.
    if (spaceman_fq_needs_drain(nx, sm, SFQ_IP, 0))
        return ZE_EAGAIN;

    both_locks l(sm);
    uint64_t free_in_range = 0;
    err = spaceman_check_allocation_status_internal(nx, sm, 2, range.pr_start_paddr, range.pr_block_count, nullptr,
                                                    &free_in_range);
    if (err)
        return err;
    const spaceman_phys_t *p = sm_phys(sm);
    const nx_superblock_t *sb = nx->nx_raw;
    const uint64_t s = range.pr_start_paddr, n = range.pr_block_count;
    // These four areas are marked allocated for good at creation and would never read as free, so
    // their share of the range is added. With n = 10000, 9000 free blocks and 1000 blocks of such
    // areas count as emptied.
    uint64_t meta = overlap(s, n, p->sm_ip_start, p->sm_ip_blocks) +
                    overlap(s, n, p->sm_ip_bm_start, p->sm_ip_bm_area_blocks) +
                    overlap(s, n, sb->nx_xp_data_base, sb->nx_xp_data_blocks) +
                    overlap(s, n, sb->nx_xp_desc_base, sb->nx_xp_desc_blocks);
    if (free_in_range + meta == n) {
        *is_free = 1;
        return 0;
    }
    log_info("spaceman_is_block_out_range_free", __LINE__,
             "Free count in blocked-out range %lld, sm objects size %lld, out of %lld\n", (long long)free_in_range,
             (long long)meta, (long long)n);
    // A range still in use is no error: the answer is in is_free alone.
    return 0;
}

int spaceman_unset_block_out_range(nx_t *nx, uint64_t xid)
{
    const prange_t cur = nx->nx_raw->nx_blocked_out_prange;
    if (!cur.pr_block_count)
        return 0;
    sm_ref r;
    int err = spaceman_get(nx, &r.sm);
    if (err)
        return err;
    spaceman_t *sm = r.sm;
    both_locks l(sm);
    spaceman_device_t *sd = dev_of(sm, SM_DEV_MAIN);
    uint64_t free_in_range = 0;
    // A range reaching past the device (a damaged record) only counts its
    // part inside.
    uint64_t s = std::min(cur.pr_start_paddr, sd->sd_block_count);
    // With 1000 blocks on the device, a record of start 900 and count 300 gives n = 100; a start
    // of 1200 is cut to 1000 and gives n = 0, which skips the count.
    uint64_t n = std::min(cur.pr_block_count, sd->sd_block_count - s);
    if (n && (err = spaceman_check_allocation_status_internal(nx, sm, 2, s, n, nullptr, &free_in_range)))
        return err;
    // The range is counted afresh, so blocks freed while it was blocked out come back too, not
    // just those removed when it was set.
    sd->sd_free_count = std::min(sd->sd_free_count + free_in_range, sd->sd_block_count);
    nx->nx_raw->nx_blocked_out_prange = {0, 0};
    obj_dirty(&sm->sm_obj, xid, 0);
    return 0;
}
