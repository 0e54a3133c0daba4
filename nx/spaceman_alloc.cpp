// Space manager: block allocation, reservations and volume bounds.
#include <vector>

#include "nx/spaceman_internal.h"

using namespace smi;

namespace {

// Container availability A (A_vol with a volume's figures): free or about to
// be free, less the unconsumed part of all reserves. Never below 0.
uint64_t availability(spaceman_t *sm, const fs_space_fields_t *ff)
{
    spaceman_phys_t *p = sm_phys(sm);
    // Signed 128-bit arithmetic lets the sum go below zero without wrapping. Blocks held in
    // sm_reserved are not subtracted here; callers compare those separately against sd_free_count.
    __int128 a = (__int128)p->sm_dev[SM_DEV_MAIN].sd_free_count + load64(&p->sm_fq[SFQ_MAIN].sfq_count) +
                 p->sm_fs_reserve_alloc_count - (__int128)p->sm_fs_reserve_block_count;
    if (ff) {
        uint64_t r = *ff->fsf_reserve, ac = *ff->fsf_alloc_count;
        // The volume may use its own unconsumed reserve, which the global sum took away. With r =
        // 100 and ac = 30, 70 blocks are added back; once ac reaches r, nothing is.
        a += r - std::min(r, ac);
    }
    return a > 0 ? static_cast<uint64_t>(a) : 0;
}

inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Subtracts n but stops at 0 with a log line, since a wrapped counter would look like an enormous
// reservation and block later requests.
void underflow_sub(uint64_t *v, uint64_t n, const char *fmt, const char *func)
{
    if (n > *v) {
        log_err(func, __LINE__, fmt, (long long)*v, (long long)n);
        *v = 0;
    } else {
        *v -= n;
    }
}

// Request and running state of one search. A free run touching a chunk's end is kept as pending,
// because it may go on in the next chunk; the longest run seen is kept as best for callers that
// accept less than they asked for.
struct Search {
    uint64_t start, count;
    bool partial;           // an out count was given
    uint64_t bo_s, bo_e;
    uint64_t found = 0, found_len = 0;
    uint64_t best = 0, best_len = 0;
    uint64_t pend = 0, pend_len = 0;
    // Closes the pending run once it can't grow, offering it as best first. The strict comparison
    // keeps the earlier of two equally long runs.
    void end_pending()
    {
        if (pend_len > best_len) {
            best = pend;
            best_len = pend_len;
        }
        pend_len = 0;
    }
};

// One pass over the main device from the start block, wrapping once and
// ending where it began. 0 with found_len set, 0 with nothing found, or an
// error of the object cache.
int search(nx_t *nx, spaceman_t *sm, Search &s)
{
    spaceman_phys_t *p = sm_phys(sm);
    spaceman_device_t *sd = &p->sm_dev[SM_DEV_MAIN];
    const uint64_t nch = sd->sd_chunk_count, cb = p->sm_chunk_blocks;
    if (!nch)
        return 0;
    // The caller must pass a start inside the device, which spaceman_alloc ensures by turning a
    // start past the end into 0.
    const uint64_t c0 = s.start / cb;
    obj_t *cib = nullptr;
    int64_t cib_i = -1;
    int err = 0;
    // Makes nch + 1 visits because the first chunk is seen twice: from the start block to its end,
    // and last from its beginning up to the start block. With three chunks of 100 and start 150
    // the windows are 150-200, 200-300, 0-100 and 100-150.
    for (uint64_t step = 0; step <= nch && !err; step++) {
        uint64_t c = (c0 + step) % nch;
        bool final = step == nch;
        // The device's last block and block 0 are not neighbours, so a pending run must not carry
        // over the wrap.
        if (c == 0 && step > 0)
            s.end_pending();    // past the device's end
        uint64_t cstart = c * cb, clen = chunk_len(p, SM_DEV_MAIN, c), cend = cstart + clen;
        uint64_t ws = step == 0 ? s.start : cstart;
        uint64_t we = final ? s.start : cend;
        if (s.bo_s < s.bo_e) {
            // A window that begins in the blocked-out range starts after it instead; a run from
            // before the range can't continue across it.
            if (ws >= s.bo_s && ws < s.bo_e) {
                ws = s.bo_e;
                s.end_pending();
            }
            if (ws < s.bo_s && we > s.bo_s)
                we = s.bo_s;
        }
        if (ws >= we) {
            s.end_pending();
            continue;
        }
        // Only a window that runs to the chunk's real end can leave a pending run. A window cut
        // short by the blocked-out range or by the final visit can't.
        bool reaches_end = we == cend;
        uint32_t ci_idx = static_cast<uint32_t>(c / p->sm_cib_chunks), ent = static_cast<uint32_t>(c % p->sm_cib_chunks);
        // Neighbouring chunks mostly share a cib, so the reference is kept between steps and
        // exchanged only when the index changes.
        if (int64_t(ci_idx) != cib_i) {
            if (cib)
                obj_release(cib);
            cib = nullptr;
            cib_i = -1;
            if ((err = get_cib(nx, sm, SM_DEV_MAIN, ci_idx, &cib, nullptr, "spaceman_alloc")))
                break;
            cib_i = ci_idx;
        }
        auto *cp = static_cast<cib_phys_t *>(cib->o_phys);
        chunk_info_t *ci = &cib_entries(cp)[ent];
        // A bad entry costs only its own chunk: it is logged and passed over, not returned as an
        // error. The pending run ends because the next usable chunk no longer adjoins it.
        if (ci->ci_addr != cstart) {
            log_err("spaceman_alloc", __LINE__,
                    "skip bad chunk info ci @ block %lld (cib %p) ci_index 0x%x ci_addr 0x%llx (expect 0x%llx)\n",
                    (long long)cib->o_oid, static_cast<void *>(cp), ent, (unsigned long long)ci->ci_addr,
                    (unsigned long long)cstart);
            s.end_pending();
            continue;
        }
        uint64_t freec = ci_free(ci), blocks = ci_blocks(ci);
        bool has_bm = ci->ci_bitmap_addr != 0;
        // Counts must match the chunk's length and each other, and a chunk without a bitmap must
        // be wholly free, as there would be no record of which blocks are used.
        if (blocks != clen || freec > blocks || (!has_bm && freec != blocks)) {
            s.end_pending();
            continue;
        }
        bool all_free = freec == blocks;
        if (s.partial) {
            if (freec == 0) {
                s.end_pending();
                continue;
            }
        } else {
            // Drops a pending run this chunk can't complete. With count 100 and 60 pending, a
            // partly used chunk with 30 free blocks can't supply the missing 40. A wholly free
            // chunk is kept even if it is too small, since the run can pass through it into the
            // next.
            if (!s.pend_len || (!all_free && freec < s.count - s.pend_len))
                s.end_pending();
            if (freec == 0)
                continue;
            // Saves reading a bitmap. A run starting here must fit in this chunk and the next
            // unless the next is wholly free, so too few free blocks in the two together rule this
            // chunk out. The peek stays within the current cib.
            if (!s.pend_len && ent + 1 < cp->cib_chunk_info_count) {
                chunk_info_t *nx_ci = ci + 1;
                bool next_all = ci_free(nx_ci) == ci_blocks(nx_ci);
                if (freec + ci_free(nx_ci) < s.count && !next_all)
                    continue;
            }
        }
        // bits stays null for a wholly free chunk, and the code below takes null to mean that
        // every block is clear.
        obj_t *bm = nullptr;
        const uint64_t *bits = nullptr;
        if (has_bm && !all_free) {
            if ((err = get_bitmap(nx, ci->ci_bitmap_addr, &bm))) {
                log_err("spaceman_alloc", __LINE__, "error getting cib %d bitmap %d @ %lld: %d\n", int(ci_idx),
                        int(ent), (long long)ci->ci_bitmap_addr, err);
                break;
            }
            bits = static_cast<const uint64_t *>(bm->o_phys);
        }
        uint64_t off = ws - cstart, wend = we - cstart;
        uint64_t cur = off;
        bool done = false;
        // A pending run implies that this window begins at the chunk's first block, so only
        // leading free blocks matter. With count 100 and 60 pending, 40 are needed; a used block
        // at bit 25 ends the run at 85 and the scan resumes at bit 26.
        if (s.pend_len) {
            uint64_t need = s.count - s.pend_len;
            uint64_t win = std::min(need, wend - off);
            uint64_t sp = 0;
            bool hit = bits && bitmap_find_next(1, bits, off, win, &sp);
            if (!hit) {
                if (need <= wend - off) {
                    s.found = s.pend;
                    s.found_len = s.count;
                    done = true;
                } else {
                    // The whole window was free but still too short, so the run grows and stays
                    // pending only if the window touched the chunk's end.
                    s.pend_len += win;
                    if (!reaches_end)
                        s.end_pending();
                    cur = wend;
                }
            } else {
                s.pend_len += sp - off;
                s.end_pending();
                cur = sp + 1;
            }
        }
        if (!done && cur < wend) {
            uint64_t rs = cur, rl = wend - cur;
            bool full;
            if (!bits) {
                full = rl >= s.count;
                if (full)
                    rl = s.count;
            } else {
                // When no run of the full count exists, rs and rl describe the shorter run that
                // was found, which then competes for best.
                full = bitmap_find_clear_run(bits, static_cast<int64_t>(s.count), cur, wend, &rs, &rl) != 0;
            }
            if (full && rl == s.count) {
                s.found = cstart + rs;
                s.found_len = s.count;
                done = true;
            } else {
                if (rl > s.best_len) {
                    s.best = cstart + rs;
                    s.best_len = rl;
                }
                // Finds the free tail to carry into the next chunk. If the run just found ends at
                // the window's end, it is that tail; otherwise the last used block marks where the
                // tail begins. Looking back count blocks is enough, as a longer free tail would
                // already have met the request.
                if (reaches_end) {
                    if (rl && rs + rl == wend) {
                        s.pend = cstart + rs;
                        s.pend_len = rl;
                    } else if (bits) {
                        uint64_t look = std::min(s.count, wend - cur);
                        uint64_t lp;
                        if (bitmap_find_last_set(bits, wend - look, look, &lp) && lp + 1 < wend) {
                            s.pend = cstart + lp + 1;
                            s.pend_len = wend - (lp + 1);
                        }
                    }
                }
            }
        }
        if (bm)
            obj_release(bm);
        if (done)
            break;
    }
    if (cib)
        obj_release(cib);
    // A run still pending when the pass ends must be offered as best too, or a partial request
    // could miss it.
    if (!err && !s.found_len)
        s.end_pending();
    return err;
}

// A range already marked in use by the current call, remembered so that a later failure can undo
// it.
struct Marked {
    uint64_t paddr, n;
};

} // namespace

void spaceman_chunk_summary_update(spaceman_t *sm, const uint64_t *bitmap, uint64_t chunk)
{
    spaceman_phys_t *p = sm_phys(sm);
    // Summaries are optional, so a missing array or a chunk beyond it is ignored.
    if (!sm->sm_summary[SM_DEV_MAIN] || chunk >= sm->sm_summary_count[SM_DEV_MAIN])
        return;
    uint64_t len = chunk_len(p, SM_DEV_MAIN, chunk);
    uint32_t w = 0;
    if (len && !bitmap_range_is_set(bitmap, 0, 1))
        w |= SM_SUM_FIRST_FREE;
    // Tests the chunk's own last block, not the bitmap's last bit, as the device's final chunk may
    // be shorter. Chunks under 64 blocks don't get the flag.
    if (len >= 64 && !bitmap_range_is_set(bitmap, len - 1, 1))
        w |= SM_SUM_LAST_FREE;
    uint64_t rs = 0, rl = 0;
    // Asking for the chunk's whole length means anything less than a wholly free chunk leaves its
    // longest run in rl.
    if (len)
        bitmap_find_clear_run(bitmap, static_cast<int64_t>(len), 0, len, &rs, &rl);
    w |= static_cast<uint32_t>(std::min<uint64_t>(rl, SM_SUM_RUN_MASK));
    sm->sm_summary[SM_DEV_MAIN][chunk] = w;
}

// Allocates one contiguous run on the main device. Without out_count the full count must be found;
// with it, a shorter run may be returned. The steps are: check quota and free space, choose a
// start block, search, then mark the bits chunk by chunk. When space is short, the main free queue
// is drained and the check or search repeated.
int spaceman_alloc(void *owner, uint32_t flags, uint64_t count, uint64_t xid, uint64_t *paddr, uint64_t *out_count)
{
    zemt_t *fs = nullptr;
    nx_t *nx = owner_nx(owner, &fs);
    // paddr carries the hint in and the result out, so the hint must be read before the result is
    // cleared.
    uint64_t hint = (flags & SM_ALLOC_HINT) ? *paddr : 0;
    *paddr = 0;
    if (!nx || !nx->nx_raw)
        return ZE_EINVAL;
    uint64_t bo_s, bo_e;
    blocked_out(nx, &bo_s, &bo_e);
    if (bad_count(count))
        return ZE_EINVAL;
    // A find-only call marks no blocks and so needs no current transaction.
    if (!(flags & SM_ALLOC_FIND_ONLY) && !svc().tx_xid_is_current(nx, xid))
        return ZE_EINVAL;
    fs_space_fields_t ffs{}, *ff = nullptr;
    spaceman_t *sm = nullptr;
    int err = space_open(nx, fs, &ffs, &ff, &sm);
    if (err)
        return err;
    spaceman_phys_t *p = sm_phys(sm);
    spaceman_device_t *sd = &p->sm_dev[SM_DEV_MAIN];
    const uint64_t bc = sd->sd_block_count;
    if (!out_count && count >= bc) {
        obj_release(&sm->sm_obj);
        return ZE_ENOSPC;
    }
    pthread_mutex_lock(&sm->sm_lock);
    // Each exit after the lock is taken must go through here, so that both the lock and the
    // reference from space_open are given up.
    auto finish = [&](int e) {
        pthread_mutex_unlock(&sm->sm_lock);
        obj_release(&sm->sm_obj);
        return e;
    };
    // Clearing the flag, rather than only ignoring the hint, also lets the call choose its start
    // normally and move the cursor.
    if ((flags & SM_ALLOC_HINT) && hint >= bc)
        flags &= ~SM_ALLOC_HINT;
    const uint64_t requested = count;

    if (!(flags & (SM_ALLOC_RESERVED | SM_ALLOC_FIND_ONLY))) {
        bool drained_nothing = false;
        for (;;) {
            // Starts again from the full request: the drain below releases the lock, so limits
            // that shortened count in an earlier round may no longer hold.
            count = requested;
            if (ff && *ff->fsf_quota) {
                uint64_t used = *ff->fsf_alloc_count + *ff->fsf_reserved;
                // Reserved blocks count against the quota like allocated ones. With quota 100, 70
                // allocated and 20 reserved, a request for 25 is cut to 10 if out_count is given
                // and otherwise fails with ZE_EDQUOT. A quota of 0 means no limit.
                if (used + count > *ff->fsf_quota) {
                    uint64_t room = sat_sub(*ff->fsf_quota, used);
                    if (!out_count || room == 0)
                        return finish(ZE_EDQUOT);
                    count = room;
                }
            }
            uint64_t A = availability(sm, ff);
            if (A < count) {
                if (out_count && A > 0)
                    count = A;
                else
                    return finish(ZE_ENOSPC);
            }
            // Blocks promised to others are left out, so an unreserved request can't use up space
            // that a reservation counts on.
            uint64_t fr = sat_sub(sd->sd_free_count, sm->sm_reserved[SM_DEV_MAIN]);
            if (fr >= count)
                break;
            if (!drained_nothing) {
                // Even an empty queue would not free enough, so a request that needs its full
                // count fails without draining.
                if (fr + load64(&p->sm_fq[SFQ_MAIN].sfq_count) < count && !out_count)
                    return finish(ZE_ENOSPC);
                // The drain is called without sm_lock. Other callers may change the counters
                // meanwhile, hence the return to the top of the loop instead of carrying on.
                pthread_mutex_unlock(&sm->sm_lock);
                uint64_t got = drain_locked_queue(nx, sm, SFQ_MAIN, xid);
                pthread_mutex_lock(&sm->sm_lock);
                // A drain without progress is not repeated. The next round either finds enough
                // space, settles for what is free, or fails, which also bounds the loop.
                if (!got)
                    drained_nothing = true;
                continue;
            }
            if (out_count && fr > 0) {
                count = fr;
                break;
            }
            return finish(ZE_ENOSPC);
        }
    }

    // Where the search starts.
    uint64_t start;
    const uint64_t cb = p->sm_chunk_blocks, nch = sd->sd_chunk_count;
    uint32_t *sum = sm->sm_summary[SM_DEV_MAIN];
    if (flags & SM_ALLOC_HINT) {
        start = hint;
    } else if ((flags & (SM_ALLOC_META_ENCRYPTED | SM_ALLOC_META_UNENCRYPTED)) && sm->sm_mz_exists) {
        start = (flags & SM_ALLOC_META_ENCRYPTED) ? sm->sm_mz_start : sm->sm_mz_unencrypted_start;
    } else {
        // A cursor outside the device falls back to block 0.
        start = sm->sm_cursor[SM_DEV_MAIN] < bc ? sm->sm_cursor[SM_DEV_MAIN] : 0;
        // Requests under 8 blocks go straight to the search from the cursor; larger ones first use
        // the summaries to avoid reading bitmaps that can't hold them.
        if (count >= 8 && sum && nch) {
            uint64_t c = start / cb;
            uint32_t w = sum[c];
            if ((w & SM_SUM_RUN_MASK) < count) {
                // Both blocks beside the boundary are free, so a run may cross into the next chunk
                // although neither chunk's own run is long enough. The start stays where it is.
                bool cross = (w & SM_SUM_LAST_FREE) && c + 1 < nch && (sum[c + 1] & SM_SUM_FIRST_FREE);
                if (cross) {
                    uint64_t larger = std::max(w & SM_SUM_RUN_MASK, sum[c + 1] & SM_SUM_RUN_MASK);
                    // A caller that accepts less settles for the longer of the two nearby runs:
                    // with count 64 and runs of 20 and 40, it now asks for 40.
                    if (out_count && larger < count && larger)
                        count = larger;
                } else {
                    // Looks from the cursor's chunk onwards, wrapping once, for the first chunk
                    // whose longest run could hold count, and remembers the largest run in case
                    // none can.
                    uint64_t best = 0, best_c = 0;
                    bool hit = false;
                    for (uint64_t i = 0; i < nch; i++) {
                        uint64_t cc = (c + i) % nch;
                        uint64_t r = sum[cc] & SM_SUM_RUN_MASK;
                        if (r >= count) {
                            start = cc * cb;
                            hit = true;
                            break;
                        }
                        if (r > best) {
                            best = r;
                            best_c = cc;
                        }
                    }
                    if (!hit && out_count) {
                        // Run lengths are upper bounds, so zero in every chunk means nothing is
                        // free.
                        if (!best)
                            return finish(ZE_ENOSPC);
                        count = best;
                        start = best_c * cb;
                    }
                    // Without an out count the summaries cannot see runs
                    // that cross chunks: the search below decides.
                }
            }
        }
    }
    // Begins after the blocked-out range, or at block 0 if that is past the device's end.
    if (bo_s < bo_e && start >= bo_s && start < bo_e)
        start = bo_e;
    if (start >= bc)
        start = 0;

    Search s{};
    // Each repeat needs a drain that freed something, so the loop can't spin without progress.
    for (;;) {
        // Candidates from the previous pass are discarded, since the lock was released and their
        // blocks may have been taken.
        s = Search{};
        s.start = start;
        s.count = count;
        s.partial = out_count != nullptr;
        s.bo_s = bo_s;
        s.bo_e = bo_e;
        if ((err = search(nx, sm, s)))
            return finish(err);
        if (s.found_len)
            break;
        // A partial request takes the longest run seen rather than draining for a longer one.
        if (out_count && s.best_len) {
            s.found = s.best;
            s.found_len = s.best_len;
            break;
        }
        if (flags & SM_ALLOC_FIND_ONLY)
            return finish(ZE_ENOSPC);
        pthread_mutex_unlock(&sm->sm_lock);
        uint64_t got = drain_locked_queue(nx, sm, SFQ_MAIN, xid);
        pthread_mutex_lock(&sm->sm_lock);
        if (!got)
            return finish(ZE_ENOSPC);
    }
    const uint64_t first = s.found, n_total = s.found_len;
    // Hinted and metadata allocations leave the cursor alone, so they don't pull ordinary
    // allocations towards their own area.
    auto move_cursor = [&]() {
        if (!(flags & (SM_ALLOC_HINT | SM_ALLOC_META_ENCRYPTED | SM_ALLOC_META_UNENCRYPTED)))
            sm->sm_cursor[SM_DEV_MAIN] = first + n_total >= bc ? 0 : first + n_total;
    };
    if (flags & SM_ALLOC_FIND_ONLY) {
        *paddr = first;
        if (out_count)
            *out_count = n_total;
        // Find-only calls move the cursor too, so the next ordinary search starts behind the
        // reported run although its blocks are still free.
        move_cursor();
        return finish(0);
    }
    // Tested only here so that find-only requests still work on a read-only container.
    if (nx->nx_readonly)
        return finish(ZE_EROFS);

    // Mark chunk by chunk; an error undoes this call's marks.
    std::vector<Marked> marked;
    uint64_t pos = first, left = n_total;
    uint64_t took_sm_reserved = 0, took_fs_reserved = 0, fs_alloc_added = 0, reserve_alloc_added = 0;
    while (left) {
        uint64_t chunk = pos / cb;
        // Each chunk has its own bitmap, so the run is cut at chunk boundaries. With chunks of
        // 32768 blocks, 20 blocks from 32760 are marked as 8 and then 12.
        uint64_t n = std::min(left, chunk * cb + chunk_len(p, SM_DEV_MAIN, chunk) - pos);
        uint64_t flips = 0;
        err = chunk_update(nx, sm, pos, n, xid, true, &flips, "spaceman_alloc");
        if (!err && flips != n) {
            // The search saw these bits clear: the bitmap changed under us.
            uint64_t back = 0;
            chunk_update(nx, sm, pos, n, xid, false, &back, "spaceman_alloc");
            err = nx_corruption_detected();
        }
        if (err)
            break;
        // Recorded only after the update fully succeeded, so the undo below does not touch a range
        // that failed.
        marked.push_back({pos, n});
        if (flags & SM_ALLOC_RESERVED) {
            // Remembers what the counter can really give. If 5 blocks are reserved and 8 are
            // marked, the counter stops at 0 and an undo returns 5, not 8.
            uint64_t t = std::min(n, sm->sm_reserved[SM_DEV_MAIN]);
            underflow_sub(&sm->sm_reserved[SM_DEV_MAIN], n, "reserved space underflow: %lld (%lld)\n", "spaceman_alloc");
            took_sm_reserved += t;
            if (ff) {
                uint64_t tf = std::min(n, *ff->fsf_reserved);
                underflow_sub(ff->fsf_reserved, n, "fs reserved space underflow: %lld (%lld)\n", "spaceman_alloc");
                took_fs_reserved += tf;
            }
        }
        if (ff) {
            uint64_t a = *ff->fsf_alloc_count, R = *ff->fsf_reserve;
            *ff->fsf_alloc_count += n;
            fs_alloc_added += n;
            if (svc().fs_space_dirty)
                svc().fs_space_dirty(fs, xid);
            // Counts the part of n that falls inside the volume's reserve. With R = 100, a = 90
            // and n = 20, only 10 blocks consume reserve; the other 10 are ordinary space.
            uint64_t in_res = a + n <= R ? n : (a < R ? R - a : 0);
            p->sm_fs_reserve_alloc_count += in_res;
            reserve_alloc_added += in_res;
        }
        pos += n;
        left -= n;
    }
    // Undoes the marks in reverse order, then the counters by the amounts summed up above. *paddr
    // still holds the 0 set on entry.
    if (err) {
        for (auto it = marked.rbegin(); it != marked.rend(); ++it) {
            uint64_t back = 0;
            chunk_update(nx, sm, it->paddr, it->n, xid, false, &back, "spaceman_alloc");
        }
        sm->sm_reserved[SM_DEV_MAIN] += took_sm_reserved;
        if (ff) {
            *ff->fsf_reserved += took_fs_reserved;
            *ff->fsf_alloc_count -= std::min(*ff->fsf_alloc_count, fs_alloc_added);
        }
        p->sm_fs_reserve_alloc_count -= std::min(p->sm_fs_reserve_alloc_count, reserve_alloc_added);
        return finish(err);
    }
    *paddr = first;
    if (out_count)
        *out_count = n_total;
    move_cursor();
    return finish(0);
}

// Promises count blocks without choosing them, all or nothing. The checks follow those of
// spaceman_alloc but never shorten the request; xid serves only the queue drain.
int spaceman_reserve(void *owner, uint64_t count, uint64_t xid)
{
    zemt_t *fs = nullptr;
    nx_t *nx = owner_nx(owner, &fs);
    if (!nx || !nx->nx_raw)
        return ZE_EINVAL;
    if (bad_count(count))
        return ZE_EINVAL;
    fs_space_fields_t ffs{}, *ff = nullptr;
    spaceman_t *sm = nullptr;
    int err = space_open(nx, fs, &ffs, &ff, &sm);
    if (err)
        return err;
    spaceman_phys_t *p = sm_phys(sm);
    spaceman_device_t *sd = &p->sm_dev[SM_DEV_MAIN];
    pthread_mutex_lock(&sm->sm_lock);
    bool drained_nothing = false;
    for (;;) {
        if (ff && *ff->fsf_quota && count + *ff->fsf_alloc_count + *ff->fsf_reserved > *ff->fsf_quota) {
            err = ZE_EDQUOT;
            break;
        }
        if (availability(sm, ff) < count) {
            err = ZE_ENOSPC;
            break;
        }
        uint64_t fr = sat_sub(sd->sd_free_count, sm->sm_reserved[SM_DEV_MAIN]);
        if (fr >= count)
            break;
        // Gives up when a drain brought nothing or when even the whole queue would not cover the
        // shortfall.
        if (drained_nothing || fr + load64(&p->sm_fq[SFQ_MAIN].sfq_count) < count) {
            err = ZE_ENOSPC;
            break;
        }
        pthread_mutex_unlock(&sm->sm_lock);
        uint64_t got = drain_locked_queue(nx, sm, SFQ_MAIN, xid);
        pthread_mutex_lock(&sm->sm_lock);
        if (!got)
            drained_nothing = true;
    }
    if (!err) {
        // Both counters rise together for a volume, so release must come through the same volume,
        // or its own count would stay too high.
        sm->sm_reserved[SM_DEV_MAIN] += count;
        if (ff)
            *ff->fsf_reserved += count;
    }
    pthread_mutex_unlock(&sm->sm_lock);
    obj_release(&sm->sm_obj);
    return err;
}

// Gives back a reservation or the unused rest of one. Returning more than is held logs the excess
// and leaves the counter at 0.
int spaceman_unreserve(void *owner, uint64_t count)
{
    zemt_t *fs = nullptr;
    nx_t *nx = owner_nx(owner, &fs);
    if (!nx || !nx->nx_raw)
        return ZE_EINVAL;
    fs_space_fields_t ffs{}, *ff = nullptr;
    spaceman_t *sm = nullptr;
    int err = space_open(nx, fs, &ffs, &ff, &sm);
    if (err)
        return err;
    pthread_mutex_lock(&sm->sm_lock);
    underflow_sub(&sm->sm_reserved[SM_DEV_MAIN], count, "reserved space underflow: %lld (%lld)\n", "spaceman_unreserve");
    if (ff)
        underflow_sub(ff->fsf_reserved, count, "fs reserved space underflow: %lld (%lld)\n", "spaceman_unreserve");
    pthread_mutex_unlock(&sm->sm_lock);
    obj_release(&sm->sm_obj);
    return 0;
}

int spaceman_fs_bounds_set(nx_t *nx, zemt_t *fs, uint64_t reserve, uint64_t quota)
{
    fs_space_fields_t ff{};
    int err = fs_fields(fs, &ff);
    if (err)
        return err;
    // A quota of 0 means unlimited, so it is compared with the reserve only when set: reserve 50
    // with quota 0 is accepted, with quota 40 refused.
    if (*ff.fsf_reserve || *ff.fsf_quota || (quota && quota < reserve))
        return ZE_EINVAL;
    spaceman_t *sm = nullptr;
    if ((err = spaceman_get(nx, &sm)))
        return err;
    spaceman_phys_t *p = sm_phys(sm);
    pthread_mutex_lock(&sm->sm_free_lock);
    pthread_mutex_lock(&sm->sm_lock);
    // Unlike availability, this also subtracts outstanding reservations, so a new reserve can't be
    // built on blocks already promised. Free 1000, reserved 100, queued 50, reserve used 80 and
    // reserve total 150 leave room for 880.
    __int128 room = (__int128)p->sm_dev[SM_DEV_MAIN].sd_free_count - sm->sm_reserved[SM_DEV_MAIN] +
                    p->sm_fq[SFQ_MAIN].sfq_count + p->sm_fs_reserve_alloc_count - (__int128)p->sm_fs_reserve_block_count;
    if (room < (__int128)reserve) {
        err = ZE_ENOSPC;
    } else {
        // The total and the volume's own fields change under one lock, as spaceman_fs_bounds_clear
        // later subtracts exactly this reserve.
        p->sm_fs_reserve_block_count += reserve;
        *ff.fsf_reserve = reserve;
        *ff.fsf_quota = quota;
    }
    pthread_mutex_unlock(&sm->sm_lock);
    pthread_mutex_unlock(&sm->sm_free_lock);
    obj_release(&sm->sm_obj);
    return err;
}

int spaceman_fs_bounds_clear(nx_t *nx, zemt_t *fs)
{
    fs_space_fields_t ff{};
    int err = fs_fields(fs, &ff);
    if (err)
        return err;
    spaceman_t *sm = nullptr;
    if ((err = spaceman_get(nx, &sm)))
        return err;
    spaceman_phys_t *p = sm_phys(sm);
    long long id = (long long)static_cast<obj_t *>(static_cast<void *>(fs))->o_oid;
    pthread_mutex_lock(&sm->sm_lock);
    uint64_t ac = *ff.fsf_alloc_count, R = *ff.fsf_reserve;
    // Blocks still allocated are only reported; the bounds are cleared all the same.
    if (ac)
        log_err("spaceman_fs_bounds_clear", __LINE__, "file system %lld alloc block count is not zero: %lld/%lld\n", id,
                (long long)ac, (long long)R);
    if (R || *ff.fsf_quota) {
        if (p->sm_fs_reserve_block_count < R) {
            log_err("spaceman_fs_bounds_clear", __LINE__,
                    "file system %lld fs reserve block count %lld larger than global fs reserve block count %lld\n", id,
                    (long long)R, (long long)p->sm_fs_reserve_block_count);
            p->sm_fs_reserve_block_count = 0;
        } else {
            p->sm_fs_reserve_block_count -= R;
        }
        // The same share of the reserve that spaceman_alloc counts as consumed: 70 allocated
        // blocks with a reserve of 50 take back 50.
        uint64_t used = std::min(ac, R);
        if (p->sm_fs_reserve_alloc_count < used) {
            log_err("spaceman_fs_bounds_clear", __LINE__,
                    "file system %lld fs reserve alloc count %lld larger than global fs reserve alloc count %lld\n", id,
                    (long long)used, (long long)p->sm_fs_reserve_alloc_count);
            // If the volume's figure exceeds the container's, the total stops at 0 instead of
            // wrapping.
            p->sm_fs_reserve_alloc_count = 0;
        } else {
            p->sm_fs_reserve_alloc_count -= used;
        }
        *ff.fsf_reserve = 0;
        *ff.fsf_quota = 0;
    }
    pthread_mutex_unlock(&sm->sm_lock);
    obj_release(&sm->sm_obj);
    return 0;
}

// ---- Object-cache services ----------------------------------------------------------------------

int spaceman_svc_alloc(void *owner, uint32_t flags, uint64_t count, uint64_t xid, uint64_t *paddr, uint64_t *out_count)
{
    return spaceman_alloc(owner, flags, count, xid, paddr, out_count);
}

int spaceman_svc_free(void *owner, uint64_t paddr, int64_t count, uint64_t xid)
{
    return spaceman_free(owner, paddr, static_cast<uint64_t>(count), xid);
}

int spaceman_svc_reserve(void *owner, int64_t count, uint64_t xid)
{
    return spaceman_reserve(owner, static_cast<uint64_t>(count), xid);
}

int spaceman_svc_unreserve(void *owner, int64_t count)
{
    // A negative count becomes 0 and releases nothing. A plain cast would turn -1 into the largest
    // 64-bit value and empty the reservation counters.
    return spaceman_unreserve(owner, count < 0 ? 0 : static_cast<uint64_t>(count));
}
