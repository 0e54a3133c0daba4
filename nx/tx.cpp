// The transaction manager and the commit that writes a checkpoint.
#include "nx/tx.h"

#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "nx/checkpoint.h"
#include "nx/core_util.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tx_standin.h"
#include "nx/zemt.h"

namespace {

// Groups changes under one open transaction and commits them as a checkpoint into two rings on the
// device, one for descriptors and one for data. Entering opens or joins the transaction; the last
// leave after a commit request runs flush_locked under the lock. It flushes the cache, runs
// traversal phases 1 to 3, then issues a barrier before writing the superblock. Records move from
// the free list to open, to pending, and back once a barrier makes them durable. Failures from
// phase 1 onward set tm_failed, which later enters and leaves return. A bare manager has no rings,
// lock or records.
#define TX_LOG(lvl, ...) lvl(__func__, __LINE__, __VA_ARGS__)

void sleep_one_second() { sleep(1); }
// Called through a pointer so that tx_set_unmount_sleep can replace the wait between unmount
// attempts.
void (*g_unmount_sleep)(void) = sleep_one_second;

// Holds the manager's lock until the end of the scope, so the many early returns below release it
// too. Functions with the _locked suffix expect the caller to hold it already.
struct Locked {
    tx_mgr *tm;
    explicit Locked(tx_mgr *m) : tm(m) { pthread_mutex_lock(&tm->tm_lock); }
    ~Locked() { pthread_mutex_unlock(&tm->tm_lock); }
};

// Accepts null and records whose buffers were only partly allocated, which is what tx_mgr_prealloc
// passes after a failure. bs must be the block size the buffers were allocated with.
void record_free(tx_t *r, uint32_t bs)
{
    if (!r)
        return;
    core_free(r->tx_sb, bs);
    core_free(r->tx_map, bs);
    core_free(r, sizeof *r);
}

void push_free(tx_mgr *tm, tx_t *r)
{
    r->tx_next = tm->tm_free;
    tm->tm_free = r;
}

// Appends at the tail so the list stays in commit order, oldest first. complete_locked depends on
// this when it retires records from the head.
void pending_append(tx_mgr *tm, tx_t *r)
{
    r->tx_next = nullptr;
    tx_t **pp = &tm->tm_pending;
    while (*pp)
        pp = &(*pp)->tx_next;
    *pp = r;
}

// Does nothing when the record is not on the list, so commit_failed can call it for a commit that
// failed before it was queued.
void pending_remove(tx_mgr *tm, tx_t *r)
{
    for (tx_t **pp = &tm->tm_pending; *pp; pp = &(*pp)->tx_next)
        if (*pp == r) {
            *pp = r->tx_next;
            r->tx_next = nullptr;
            return;
        }
}

bool in_run(uint32_t p, tx_ring_run_t run, uint32_t ring)
{
    // A start at or past the ring's end marks "no run", the form tx_mgr_init gives the durable
    // runs before any checkpoint is known.
    if (!run.len || run.start >= ring)
        return false;
    // Distance from the run's start to p, going forward around the ring. In a ring of 8 with a run
    // at 6 of length 4, block 1 gives 8 - (6 - 1) = 3 and is inside, while block 2 gives 4 and is
    // outside.
    uint32_t d = p >= run.start ? p - run.start : ring - (run.start - p);
    return d < run.len;
}

// Turns a start and an exclusive end into a start and a length. In a ring of 8, start 6 and end 2
// give 8 - (6 - 2) = 4 blocks: 6, 7, 0 and 1.
tx_ring_run_t run_of(uint32_t start, uint32_t end, uint32_t ring, bool any)
{
    uint32_t len = end >= start ? end - start : ring - (start - end);
    // Equal start and end can mean an empty run or a full ring. The any argument, which callers
    // take from the recorded block count, settles which one it is.
    if (len == 0 && any)
        len = ring;
    return {start, len};
}

// Blocks [p, p + n) of a ring must not touch the last durable checkpoint nor
// any checkpoint still waiting for its barrier: after a crash those are the
// only states the container can come back to. Nor what this checkpoint has
// written so far, which a ring too small for it would wrap onto.
bool overruns(tx_mgr *tm, tx_t *self, bool desc, uint32_t p, uint32_t n)
{
    const uint32_t ring = desc ? tm->tm_desc_blocks : tm->tm_data_blocks;
    tx_ring_run_t runs[TX_RECORDS + 2];
    uint32_t k = 0;
    runs[k++] = desc ? tm->tm_durable_desc : tm->tm_durable_data;
    // Blocks skipped at the ring's end belong to the data run, because the run is counted from its
    // start without gaps. Leaving them out would make the run end too early and expose its last
    // blocks to overwriting.
    runs[k++] = desc ? tx_ring_run_t{self->tx_desc_start, self->tx_desc_used}
                     : tx_ring_run_t{self->tx_data_start, self->tx_data_blocks + self->tx_skipped};
    for (tx_t *r = tm->tm_pending; r && k < TX_RECORDS + 2; r = r->tx_next) {
        // A record that has not reached its superblock write holds no checkpoint anyone could
        // return to, so it protects nothing. The record itself was added above from its current
        // counters.
        if (r == self || !(r->tx_flags & (TX_WRITTEN | TX_WRITING_SB)))
            continue;
        runs[k++] = desc ? tx_ring_run_t{r->tx_desc_start, r->tx_desc_used}
                         : tx_ring_run_t{r->tx_data_start, r->tx_data_blocks + r->tx_skipped};
    }
    for (uint32_t i = 0; i < n; i++)
        for (uint32_t j = 0; j < k; j++)
            if (in_run((p + i) % ring, runs[j], ring))
                return true;
    return false;
}

int ring_overrun(tx_mgr *tm, tx_t *r, bool desc)
{
    TX_LOG(log_err, "xid %lld checkpoint %s ring is full: it would overwrite a checkpoint still needed\n",
           (long long)r->tx_xid, desc ? "descriptor" : "data");
    return ZE_ENOSPC;
}

// Start a new map block at the descriptor ring's next block.
int map_start(tx_mgr *tm, tx_t *r)
{
    // The check comes before the map buffer is cleared or the ring position moves, so a full ring
    // leaves both as they were.
    if (overruns(tm, r, true, tm->tm_desc_next, 1))
        return ring_overrun(tm, r, true);
    std::memset(r->tx_map, 0, tm->tm_block_size);
    r->tx_map->cpm_o.o_type = CHECKPOINT_MAP_TYPE;
    // The map block's object id is its own device address. map_write later takes the address to
    // write from this field.
    r->tx_map->cpm_o.o_oid = tm->tm_desc_base + tm->tm_desc_next;
    r->tx_map->cpm_o.o_xid = r->tx_xid;
    r->tx_map_blocks++;
    r->tx_desc_used++;
    tm->tm_desc_next = (tm->tm_desc_next + 1) % tm->tm_desc_blocks;
    return 0;
}

int map_write(nx_t *nx, tx_mgr *tm, tx_t *r, bool last)
{
    // The flag has to be set before the checksum is computed, since it lies inside the block being
    // checksummed. It marks the final map block of the checkpoint.
    if (last)
        r->tx_map->cpm_flags |= CHECKPOINT_MAP_LAST;
    obj_checksum_set_phys(nx, r->tx_map, tm->tm_block_size);
    uint64_t paddr = r->tx_map->cpm_o.o_oid;
    int err = dev_write(nx->nx_dev, paddr, 1, r->tx_map, nullptr);
    if (err)
        TX_LOG(log_err, last ? "failed to write last checkpoint map block %lld: %d\n"
                             : "failed to write checkpoint map block %lld: %d\n",
               (long long)paddr, err);
    return err;
}

int write_block0(nx_t *nx, const char *fmt)
{
    // The checksum is refreshed first because nx_raw is changed in memory without updating it, as
    // flush_locked does when it stores the new ring positions.
    nx_superblock_checksum_set(nx);
    int err = dev_write(nx->nx_dev, 0, 1, nx->nx_raw, nullptr);
    if (err)
        log_err("tx", __LINE__, fmt, err);
    return err;
}

// A device that reports ZE_ENOTSUP counts as having completed the barrier, so commits on it go on.
bool barrier_failed(int err) { return err && err != ZE_ENOTSUP; }

// ---- Commit phases ------------------------------------------------------------------------

const char *const kSmMsg[4] = {nullptr, "spaceman checkpoint traverse failed: %d, tx can't be flushed\n",
                               "spaceman checkpoint write traverse failed: %d, tx can't be flushed\n",
                               "spaceman checkpoint done traverse failed: %d, tx can't be flushed\n"};
// Indexed by phase number 1 to 3, which is why entry 0 is null. These formats take the error
// alone, as do the reaper's.
const char *const kOmMsg[4] = {nullptr, "omap checkpoint traverse failed: %d, tx can't be flushed\n",
                               "omap checkpoint write traverse failed: %d, tx can't be flushed\n",
                               "omap checkpoint done traverse failed: %d, tx can't be flushed\n"};
const char *const kRpMsg[4] = {nullptr, "nx reaper checkpoint start traverse failed: %d, tx can't be flushed\n",
                               "nx reaper checkpoint write traverse failed: %d, tx can't be flushed\n",
                               "nx reaper checkpoint done traverse failed: %d, tx can't be flushed\n"};
// These take the slot index before the error, so they cannot be swapped with the tables above.
const char *const kFsMsg[4] = {nullptr, "fs[%d] checkpoint start traverse failed: %d, tx can't be flushed\n",
                               "fs[%d] checkpoint write traverse failed: %d, tx can't be flushed\n",
                               "fs[%d] checkpoint done traverse failed: %d, tx can't be flushed\n"};
// The arguments are the object id, its type, its subtype and the error, in that order.
const char *const kTestMsg[4] = {
    nullptr, "failed to checkpoint start traverse test object 0x%llx of type 0x%x/0x%x: %d\n",
    "failed to checkpoint write test object 0x%llx of type 0x%x/0x%x: %d\n",
    "failed to checkpoint done traverse test object 0x%llx of type 0x%x/0x%x: %d\n"};

// One phase over every structure with checkpoint state. The done phase runs
// every traversal even after a failure, because each releases holds; the
// first failure is returned.
int run_phase(nx_t *nx, tx_t *r, int phase)
{
    const char *F = "tx_flush";
    const bool done = phase == 3;
    int first = 0;
    // Keeps the first error and tells the caller whether to stop. It returns true for a failure in
    // phases 1 and 2, and false in phase 3, so the remaining structures still get their turn
    // there.
    auto note = [&](int err) {
        if (err && !first)
            first = err;
        return err && !done;
    };
    nx_superblock_t *sb = nx->nx_raw;

    spaceman_t *sm = nullptr;
    int err = spaceman_get(nx, &sm);
    if (err) {
        log_err(F, __LINE__, "failed to get spaceman: %d, tx can't be flushed\n", err);
        if (note(err))
            return first;
    } else {
        err = spaceman_checkpoint_traverse(nx, r, sm, phase);
        // Dropped straight after the traversal and before the error is examined, so no exit path
        // leaks the reference. The other structures below follow the same order.
        obj_release(&sm->sm_obj);
        if (err)
            log_err(F, __LINE__, kSmMsg[phase], err);
        if (note(err))
            return first;
    }

    if (sb->nx_omap_oid) {
        omap_t *om = nullptr;
        err = omap_get(nx, 0, 0, &om);
        if (err) {
            log_err(F, __LINE__, "failed to get omap: %d, tx can't be flushed\n", err);
            if (note(err))
                return first;
        } else {
            err = omap_checkpoint_traverse(nx, r, om, phase);
            omap_put(om);
            if (err)
                log_err(F, __LINE__, kOmMsg[phase], err);
            if (note(err))
                return first;
        }
    }

    if (sb->nx_reaper_oid) {
        nx_reaper_t *rp = nullptr;
        err = nx_reaper_get(nx, &rp);
        if (err) {
            log_err(F, __LINE__, "failed to get reaper: %d, tx can't be flushed\n", err);
            if (note(err))
                return first;
        } else {
            err = nx_reaper_checkpoint_traverse(nx, r, rp, phase);
            obj_release(&rp->nr_obj);
            if (err)
                log_err(F, __LINE__, kRpMsg[phase], err);
            if (note(err))
                return first;
        }
    }

    // The count comes from the superblock and is capped at the size of the nx_fs_oid array, so a
    // larger stored value cannot index past its end.
    uint32_t nfs = sb->nx_max_file_systems < NX_MAX_FILE_SYSTEMS ? sb->nx_max_file_systems : NX_MAX_FILE_SYSTEMS;
    for (uint32_t i = 0; i < nfs; i++) {
        if (!sb->nx_fs_oid[i])
            continue;
        zemt_t *fs = nullptr;
        err = zemt_get(nx, sb->nx_fs_oid[i], &fs);
        if (err) {
            log_err(F, __LINE__, "failed to get fs[%d] oid %lld, %d, tx can't be flushed\n", int(i),
                    (long long)sb->nx_fs_oid[i], err);
            if (note(err))
                return first;
            // Reached in phase 3 alone, where a volume that cannot be opened must not keep the
            // others from finishing.
            continue;
        }
        err = zemt_checkpoint_traverse(nx, r, fs, phase);
        zemt_release(fs);
        if (err)
            log_err(F, __LINE__, kFsMsg[phase], int(i), err);
        if (note(err))
            return first;
    }

    if (sb->nx_test_oid && obj_kind_needs_traverse(sb->nx_test_type)) {
        obj_t *o = nullptr;
        err = nx_test_obj_get(nx, &o);
        if (err) {
            log_err(F, __LINE__, "unable to get test object 0x%llx of type 0x%x/0x%x: %d\n",
                    (unsigned long long)sb->nx_test_oid, sb->nx_test_type, 0u, err);
            if (note(err))
                return first;
        } else {
            err = obj_checkpoint_traverse_by_type(nx, phase, o, r);
            if (err)
                log_err(F, __LINE__, kTestMsg[phase], (unsigned long long)sb->nx_test_oid, obj_type_flags(o),
                        obj_subtype(o), err);
            obj_release(o);
            if (note(err))
                return first;
        }
    }
    return first;
}

// ---- Stand-in record of checkpoint writes without a transaction ---------------------------
std::vector<uint64_t> g_cp_writes;
// Position of the write that should fail, counted from 1, with 0 turning failures off. With 3, two
// writes are recorded and the third returns g_cp_fail_err; as a failed write is not recorded,
// further calls fail too until a reset.
unsigned g_cp_fail_at = 0;
int g_cp_fail_err = 0;

} // namespace

// ---- Manager life ---------------------------------------------------------------------------

int tx_mgr_prealloc(tx_mgr *tm, uint32_t bs)
{
    // Allocates every record with its superblock and map buffers up front, so opening or
    // committing a transaction needs no record allocation later. If one allocation fails, the
    // records already built are freed as well and the free list is left empty.
    for (uint32_t i = 0; i < TX_RECORDS; i++) {
        tx_t *r = static_cast<tx_t *>(core_calloc(1, sizeof(tx_t)));
        if (r) {
            r->tx_sb = static_cast<nx_superblock_t *>(core_calloc(1, bs));
            r->tx_map = static_cast<checkpoint_map_phys_t *>(core_calloc(1, bs));
        }
        if (!r || !r->tx_sb || !r->tx_map) {
            record_free(r, bs);
            while (tx_t *f = tm->tm_free) {
                tm->tm_free = f->tx_next;
                record_free(f, bs);
            }
            return ZE_ENOMEM;
        }
        push_free(tm, r);
    }
    return 0;
}

// The commit code works from these copies and not from the superblock, so this has to run again
// whenever the ring fields of nx_raw are changed from outside a commit.
void tx_mgr_sync_geometry(nx_t *nx, tx_mgr *tm)
{
    const nx_superblock_t *sb = nx->nx_raw;
    tm->tm_desc_blocks = sb->nx_xp_desc_blocks;
    tm->tm_data_blocks = sb->nx_xp_data_blocks;
    tm->tm_desc_base = sb->nx_xp_desc_base;
    tm->tm_data_base = sb->nx_xp_data_base;
    tm->tm_desc_next = sb->nx_xp_desc_next;
    tm->tm_data_next = sb->nx_xp_data_next;
}

int tx_mgr_init(nx_t *nx, uint32_t, uint64_t next_xid, tx_mgr **out)
{
    *out = nullptr;
    tx_mgr *tm = static_cast<tx_mgr *>(core_calloc(1, sizeof(tx_mgr)));
    if (!tm)
        return ZE_ENOMEM;
    int err = mutex_init_named(&tm->tm_lock, "tx-mgr-lock");
    if (err) {
        core_free(tm, sizeof *tm);
        return err;
    }
    tm->tm_lock_inited = 1;
    tm->tm_next_xid = next_xid;
    tm->tm_report_flush = 1;
    tm->tm_block_size = nx_block_size(nx);
    tm->tm_map_entries = cpm_capacity(tm->tm_block_size);
    tx_mgr_sync_geometry(nx, tm);
    // Start equal to the ring size with length 0 means nothing is protected yet.
    // tx_mgr_set_durable replaces both runs once a checkpoint is known.
    tm->tm_durable_desc = {tm->tm_desc_blocks, 0};
    tm->tm_durable_data = {tm->tm_data_blocks, 0};
    // A read-only container gets no records, because tx_enter_internal turns callers away with
    // ZE_EROFS before it would take one.
    if (!nx->nx_readonly && tx_mgr_prealloc(tm, tm->tm_block_size)) {
        tx_mgr_destroy(tm, tm->tm_block_size);
        return ZE_ENOMEM;
    }
    *out = tm;
    return 0;
}

void tx_mgr_set_durable(tx_mgr *tm, const nx_superblock_t *cp)
{
    // The stored lengths serve only to tell a full ring from an empty one; the run itself comes
    // from the index and next fields. This needs the ring sizes, so the geometry must be in place
    // first.
    tm->tm_durable_desc = run_of(cp->nx_xp_desc_index, cp->nx_xp_desc_next, tm->tm_desc_blocks, cp->nx_xp_desc_len);
    tm->tm_durable_data = run_of(cp->nx_xp_data_index, cp->nx_xp_data_next, tm->tm_data_blocks, cp->nx_xp_data_len);
    tm->tm_durable_xid = cp->nx_o.o_xid;
}

void tx_mgr_destroy(tx_mgr *tm, uint32_t bs)
{
    if (!tm)
        return;
    // Open and pending records are on separate lists and are discarded with a message, without
    // being written. The caller must be sure nobody still holds the manager's lock, as it is
    // destroyed here.
    if (tm->tm_open) {
        TX_LOG(log_err, "Trash unfinished tx xid=0x%llx\n", (unsigned long long)tm->tm_open->tx_xid);
        record_free(tm->tm_open, bs);
    }
    while (tx_t *r = tm->tm_pending) {
        TX_LOG(log_err, "Trash unfinished pending tx\n");
        tm->tm_pending = r->tx_next;
        record_free(r, bs);
    }
    while (tx_t *r = tm->tm_free) {
        tm->tm_free = r->tx_next;
        record_free(r, bs);
    }
    if (tm->tm_lock_inited)
        mutex_destroy(&tm->tm_lock);
    core_free(tm, sizeof *tm);
}

// ---- Queries ----------------------------------------------------------------------------------

uint64_t tx_open_xid(nx_t *nx)
{
    tx_mgr *tm = nx ? nx->nx_tx_mgr : nullptr;
    if (!tm)
        return 0;
    if (tm->tm_bare)
        return tm->tm_bare_open_xid;
    return tm->tm_open ? tm->tm_open->tx_xid : 0;
}

uint64_t tx_durable_xid(nx_t *nx) { return nx && nx->nx_tx_mgr ? nx->nx_tx_mgr->tm_durable_xid : 0; }

bool tx_xid_is_current(nx_t *nx, uint64_t xid)
{
    if (!nx)
        return false;
    // While formatting there is no transaction to compare with, so the superblock's next xid
    // stands for the current one.
    if (nx->nx_formatting)
        return nx->nx_raw && xid == nx->nx_raw->nx_next_xid;
    uint64_t open = tx_open_xid(nx);
    // The test for 0 keeps an xid of 0 from matching when nothing is open.
    return open != 0 && open == xid;
}

// ---- Containers without rings ---------------------------------------------------------------

int tx_standin_attach(nx_t *nx)
{
    // An existing manager is kept, whichever kind it is, and the call still succeeds.
    if (nx->nx_tx_mgr)
        return 0;
    tx_mgr *tm = static_cast<tx_mgr *>(core_calloc(1, sizeof(tx_mgr)));
    if (!tm)
        return ZE_ENOMEM;
    tm->tm_bare = 1;
    nx->nx_tx_mgr = tm;
    return 0;
}

void tx_standin_detach(nx_t *nx)
{
    // A bare manager was allocated without a lock or records, so its memory is all there is to
    // release. A full one goes through tx_mgr_destroy.
    if (nx->nx_tx_mgr && nx->nx_tx_mgr->tm_bare)
        core_free(nx->nx_tx_mgr, sizeof(tx_mgr));
    else
        tx_mgr_destroy(nx->nx_tx_mgr, nx_block_size(nx));
    nx->nx_tx_mgr = nullptr;
}

void tx_standin_set_open(nx_t *nx, uint64_t xid)
{
    if (nx->nx_tx_mgr && nx->nx_tx_mgr->tm_bare)
        nx->nx_tx_mgr->tm_bare_open_xid = xid;
}

void tx_standin_set_durable(nx_t *nx, uint64_t xid)
{
    if (nx->nx_tx_mgr)
        nx->nx_tx_mgr->tm_durable_xid = xid;
}

const std::vector<uint64_t> &tx_standin_checkpoint_writes() { return g_cp_writes; }

void tx_standin_checkpoint_reset(unsigned fail_at, int err)
{
    g_cp_writes.clear();
    g_cp_fail_at = fail_at;
    g_cp_fail_err = err;
}

namespace {

int bare_enter(nx_t *nx, uint64_t *xid)
{
    tx_mgr *tm = nx->nx_tx_mgr;
    // The first enter takes the next xid from the superblock; later ones join it and only raise
    // the nesting count. Two enters therefore see the same xid and need two leaves.
    if (!tm->tm_bare_open_xid) {
        tm->tm_bare_open_xid = nx->nx_raw->nx_next_xid++;
        tm->tm_nest = 0;
        tm->tm_enters++;
    }
    tm->tm_nest++;
    if (xid)
        *xid = tm->tm_bare_open_xid;
    return 0;
}

int bare_leave(nx_t *nx, uint64_t xid)
{
    tx_mgr *tm = nx->nx_tx_mgr;
    // Rejects a leave with nothing open, with another xid, or without a matching enter. The last
    // case covers an xid set through tx_standin_set_open that nobody entered.
    if (!tm->tm_bare_open_xid || tm->tm_bare_open_xid != xid || !tm->tm_nest)
        return ZE_EINVAL;
    if (--tm->tm_nest)
        return 0;
    // Runs on the outermost leave only; inner leaves have returned above. Without a cache there is
    // nothing to flush and the result is 0.
    uint32_t failed = nx->nx_cache ? obj_cache_flush(nx->nx_cache, 0, 0) : 0;
    tm->tm_durable_xid = xid;
    tm->tm_bare_open_xid = 0;
    return failed ? ZE_EIO : 0;
}

// A commit that failed in a checkpoint phase: its record goes back, the rings
// forget what it wrote, and the manager refuses everything from now on.
int commit_failed(tx_mgr *tm, tx_t *r, int err)
{
    pending_remove(tm, r);
    if (tm->tm_open == r)
        tm->tm_open = nullptr;
    // Both ring positions go back to where this commit began. flush_locked stores these starts
    // before phase 1, so they are valid for every failure that leads here.
    tm->tm_desc_next = r->tx_desc_start;
    tm->tm_data_next = r->tx_data_start;
    r->tx_flags = 0;
    r->tx_active = 0;
    push_free(tm, r);
    tm->tm_failed = err;
    return err;
}

int complete_locked(nx_t *nx, tx_mgr *tm, uint32_t flags)
{
    // The barrier comes first, because a record may be called durable only after the device has
    // confirmed it. If it fails, the pending list and the durable runs stay as they were.
    int err = dev_barrier(nx->nx_dev, (flags & TXF_FULL_SYNC) ? 1 : 0);
    // 45: a device without barriers that has flushed already.
    if (barrier_failed(err))
        return err;
    while (tx_t *r = tm->tm_pending) {
        // Stops at the first record whose superblock is not written yet, which keeps durability in
        // commit order. During a commit this is the committing record itself, so the barrier there
        // retires just the older ones.
        if (!(r->tx_flags & TX_WRITTEN))
            break;
        // The durable run moves to this checkpoint, which frees the ring blocks of the one before
        // it for reuse.
        tm->tm_durable_desc = {r->tx_desc_start, r->tx_desc_used};
        tm->tm_durable_data = {r->tx_data_start, r->tx_data_blocks + r->tx_skipped};
        tm->tm_durable_xid = r->tx_xid;
        spaceman_set_durable_xid(nx, r->tx_xid);
        tm->tm_pending = r->tx_next;
        r->tx_flags = 0;
        push_free(tm, r);
    }
    return 0;
}

int flush_locked(nx_t *nx, tx_mgr *tm)
{
    tx_t *r = tm->tm_open;
    if (!r)
        return 0;
    r->tx_flags |= TX_FLUSHING;
    // Cached changes go out before any checkpoint phase starts. A failure at this point is
    // recoverable: the transaction is reopened with its commit request cleared, so callers can
    // enter again.
    uint32_t failed = obj_cache_flush(nx->nx_cache, 0, 0);
    if (failed) {
        // Logged once and then silenced until a later commit reaches its superblock write, so
        // repeated failures do not fill the log.
        if (tm->tm_report_flush) {
            log_err("tx_flush", __LINE__, "failed to flush %d objects\n", int(failed));
            tm->tm_report_flush = 0;
        }
        r->tx_flags = (r->tx_flags & ~(TX_FLUSHING | TX_COMMIT_REQUESTED)) | TX_OPEN;
        return ZE_EIO;
    }
    // In this mode no checkpoint is written: the cache is flushed, a barrier is issued, and the
    // same transaction stays open under its xid.
    if (nx->nx_demo_mode) {
        r->tx_flags = TX_OPEN;
        r->tx_active = 0;
        int err = complete_locked(nx, tm, 0);
        return barrier_failed(err) ? err : 0;
    }

    nx_superblock_t *sb = nx->nx_raw;
    const uint32_t bs = tm->tm_block_size;
    // The counters must be in nx_raw before it is copied into tx_sb further down, or the
    // checkpoint would record old ids and hand them out again after a mount.
    sb->nx_next_oid = nx->nx_cache->oc_next_oid;
    sb->nx_next_xid = tm->tm_next_xid;
    r->tx_desc_start = tm->tm_desc_next;
    r->tx_data_start = tm->tm_data_next;
    r->tx_map_blocks = r->tx_data_blocks = r->tx_skipped = r->tx_desc_used = 0;

    // Phase 1 runs while the transaction is still tm_open, so tx_xid_is_current accepts its xid.
    // From the next step on it no longer does.
    int err = run_phase(nx, r, 1);
    if (err)
        return commit_failed(tm, r, err);

    tm->tm_open = nullptr;
    r->tx_flags &= ~TX_OPEN;
    pending_append(tm, r);

    // The first map block must exist before phase 2, since tx_checkpoint_write adds its entries to
    // it. The last one is written after the phase, once no more entries can come.
    err = map_start(tm, r);
    if (!err)
        err = run_phase(nx, r, 2);
    if (!err)
        err = map_write(nx, tm, r, true);
    // Runs even if phase 2 or a map write failed, so that holds taken for the commit are released.
    // The earlier error takes precedence over one from this phase.
    int done = run_phase(nx, r, 3);
    if (!err)
        err = done;
    if (err)
        return commit_failed(tm, r, err);

    // The extra block is the superblock, which follows the maps in the ring. The quarter limits
    // here only produce messages: in a ring of 8, two map blocks plus the superblock make 3 > 2
    // and are logged, yet the commit goes on.
    const uint32_t desc_used = r->tx_map_blocks + 1;
    if (desc_used > tm->tm_desc_blocks / 4)
        log_err("tx_flush", __LINE__, "xid %lld checkpoint descriptor count is larger than expected: %d > %d\n",
                (long long)r->tx_xid, int(desc_used), int(tm->tm_desc_blocks / 4));
    if (r->tx_data_blocks > tm->tm_data_blocks / 4)
        log_err("tx_flush", __LINE__, "xid %lld checkpoint data block count is larger than expected: %d > %d\n",
                (long long)r->tx_xid, int(r->tx_data_blocks), int(tm->tm_data_blocks / 4));
    uint64_t tracked = nx->nx_cache->oc_checkpoint_blocks ? nx->nx_cache->oc_checkpoint_blocks - 1 : 0;
    if (r->tx_data_blocks != tracked)
        log_err("tx_flush", __LINE__, "xid %lld checkpoint data block count is not value tracked by cache: %d != %d\n",
                (long long)r->tx_xid, int(r->tx_data_blocks), int(tracked));

    // The slot for the superblock is checked and reserved like a map block. It comes directly
    // after the last map, and tm_desc_next is already past it when it is stored below.
    if (overruns(tm, r, true, tm->tm_desc_next, 1))
        return commit_failed(tm, r, ring_overrun(tm, r, true));
    const uint32_t slot = tm->tm_desc_next;
    tm->tm_desc_next = (tm->tm_desc_next + 1) % tm->tm_desc_blocks;
    r->tx_desc_used++;

    std::memcpy(r->tx_sb, sb, bs);
    // The private copy and nx_raw both receive the ring fields, so a later write_block0 from
    // nx_raw describes this same checkpoint. The copy's checksum is computed afterwards, as it
    // covers these fields.
    for (nx_superblock_t *s : {r->tx_sb, sb}) {
        s->nx_xp_desc_len = desc_used;
        s->nx_xp_data_len = r->tx_data_blocks;
        s->nx_xp_desc_index = r->tx_desc_start;
        s->nx_xp_data_index = r->tx_data_start;
        s->nx_xp_desc_next = tm->tm_desc_next;
        s->nx_xp_data_next = tm->tm_data_next;
        s->nx_o.o_xid = r->tx_xid;
    }
    obj_checksum_set_phys(nx, r->tx_sb, bs);

    tm->tm_flags |= TM_CHECKPOINT_WRITTEN;
    r->tx_flags |= TX_WRITING_SB;
    tm->tm_report_flush = 1;
    // Makes the map and data blocks durable before the superblock that refers to them is written.
    // Without this order, a crash could leave a valid superblock pointing at blocks that never
    // reached the device.
    err = complete_locked(nx, tm, 0);
    if (err)
        return commit_failed(tm, r, err);

    err = dev_write(nx->nx_dev, tm->tm_desc_base + slot, 1, r->tx_sb, nullptr);
    if (err) {
        log_err("tx_flush", __LINE__, "failed to write checkpoint superblock %lld: %d\n",
                (long long)(tm->tm_desc_base + slot), err);
        return commit_failed(tm, r, err);
    }
    // From here the checkpoint exists; later failures are returned and leave
    // the manager refusing work, but do not unwind the rings.
    r->tx_flags = (r->tx_flags & ~TX_WRITING_SB) | TX_WRITTEN;
    // Block 0 gets the same superblock, and only after the one in the ring was written
    // successfully.
    if (r->tx_flags & TX_WRITE_BLOCK0) {
        err = dev_write(nx->nx_dev, 0, 1, r->tx_sb, nullptr);
        if (err) {
            log_err("tx_flush", __LINE__, "failed to write block 0 superblock: %d\n", err);
            tm->tm_failed = err;
            return err;
        }
    }
    // The barrier above did not cover the superblock, so a waiting caller needs this second one.
    // Without it the record stays pending, and its ring blocks stay protected, until a later
    // barrier.
    if (r->tx_flags & TX_WAIT) {
        err = complete_locked(nx, tm, (r->tx_flags & TX_FULL_SYNC) ? TXF_FULL_SYNC : 0);
        // The record may already be on the free list here. Its memory remains allocated and the
        // lock is still held, so nobody else can have taken it.
        r->tx_flags &= ~(TX_WAIT | TX_FULL_SYNC);
        if (err) {
            tm->tm_failed = err;
            return err;
        }
    }
    return 0;
}

} // namespace

// ---- Entering and leaving ---------------------------------------------------------------------

int tx_enter(nx_t *nx, uint64_t *xid) { return tx_enter_internal(nx, xid, 0); }

int tx_enter_internal(nx_t *nx, uint64_t *xid, uint32_t flags)
{
    if (!nx || !nx->nx_raw)
        return ZE_EINVAL;
    tx_mgr *tm = nx->nx_tx_mgr;
    if (!tm)
        return ZE_EINVAL;
    if (tm->tm_bare)
        return bare_enter(nx, xid);
    if (nx->nx_readonly)
        return ZE_EROFS;
    Locked l(tm);
    if (tm->tm_failed)
        return tm->tm_failed;
    // Applies to new enters alone. tx_leave has no such test, so callers already inside can still
    // finish during an unmount or a freeze.
    if (tm->tm_flags & TM_UNMOUNTING)
        return ZE_EPERM;
    // One thread: a wait nothing else could end is reported instead.
    if ((tm->tm_flags & TM_FROZEN) && !(flags & TXF_FROZEN_OK))
        return ZE_EBUSY;
    uint64_t want = xid ? *xid : 0;
    tx_t *r = tm->tm_open;
    // Once a commit is requested, even joining is refused, so the count of active callers can only
    // fall and the commit is sure to start when they leave.
    if (r && (r->tx_flags & (TX_COMMIT_REQUESTED | TX_FLUSHING)))
        return ZE_EBUSY;
    // A caller may pass 0 or all ones to accept whichever transaction is open or a new one. Any
    // other value must be the xid of the open transaction; it never opens a new one.
    if (want && want != ~0ull && (!r || r->tx_xid != want))
        return ZE_EINVAL;
    if (!r) {
        r = tm->tm_free;
        // The free list is empty when the records are all waiting for a barrier. This is reported
        // as busy, not as a lack of memory.
        if (!r)
            return ZE_EBUSY;
        tm->tm_free = r->tx_next;
        r->tx_next = nullptr;
        r->tx_xid = tm->tm_next_xid++;
        r->tx_flags = 0;
        r->tx_active = 0;
        r->tx_enters = 0;
        r->tx_map_blocks = r->tx_data_blocks = r->tx_skipped = r->tx_desc_used = 0;
        tm->tm_open = r;
        r->tx_flags = TX_OPEN;
        int err = 0;
        if (nx->nx_rewrite_block0 && !nx->nx_demo_mode) {
            err = write_block0(nx, "Error: block 0 rewrite failed: %d\n");
            if (!err)
                nx->nx_rewrite_block0 = 0;
        }
        if (!err) {
            // Called when a transaction is opened, not when one is joined.
            err = spaceman_tx_start(nx, r->tx_xid);
            if (err)
                log_err("tx_enter_internal", __LINE__, "Error: spaceman tx[%lld] start failed: %d\n",
                        (long long)r->tx_xid, err);
        }
        if (err)
            return err;
    }
    // tx_active counts callers inside and falls again on leave, while tx_enters only grows.
    // tx_leave uses the second to force a commit after too many enters.
    r->tx_active++;
    r->tx_enters++;
    if (xid)
        *xid = r->tx_xid;
    return 0;
}

int tx_leave(nx_t *nx, uint64_t xid, uint32_t flags)
{
    tx_mgr *tm = nx ? nx->nx_tx_mgr : nullptr;
    if (!tm)
        return ZE_EINVAL;
    if (tm->tm_bare)
        return bare_leave(nx, xid);
    if (nx->nx_readonly)
        return ZE_EROFS;
    Locked l(tm);
    if (tm->tm_failed)
        return tm->tm_failed;
    tx_t *r = tm->tm_open;
    // The xid must match the open transaction and somebody must be inside, so an extra leave is
    // refused before the count could drop below 0.
    if (!r || r->tx_xid != xid || !r->tx_active)
        return ZE_EINVAL;
    if (r->tx_flags & TX_OPEN) {
        // A commit starts on request, after more than TX_MAX_ENTERS enters, or when the space
        // manager asks for one. Otherwise the cache only gets a chance to write some of its
        // objects.
        if ((flags & TXF_COMMIT) || r->tx_enters > TX_MAX_ENTERS || spaceman_needs_flush(nx))
            r->tx_flags |= TX_COMMIT_REQUESTED;
        else
            obj_cache_flush_throttle(nx->nx_cache, 0);
    }
    // Waiting has a meaning only together with a commit request; TXF_WAIT alone is ignored.
    if ((flags & TXF_WAIT) && (flags & TXF_COMMIT))
        r->tx_flags |= TX_WAIT;
    if (flags & TXF_FULL_SYNC)
        r->tx_flags |= TX_FULL_SYNC;
    if (flags & TXF_BLOCK0)
        r->tx_flags |= TX_WRITE_BLOCK0;
    r->tx_active--;
    // Only the last caller out runs the commit, and its result is returned to that caller. Others
    // who asked for the commit earlier do not learn how it ended from their own leave.
    if (r->tx_active == 0 && (r->tx_flags & TX_COMMIT_REQUESTED))
        return flush_locked(nx, tm);
    // The commit cannot happen while others are inside, so the wait is reported as busy. The
    // caller has left all the same and must not leave again; the request stands and the last leave
    // carries it out.
    if (r->tx_active && (flags & TXF_WAIT) && (flags & TXF_COMMIT))
        return ZE_EBUSY;
    return 0;
}

int tx_flush(nx_t *nx)
{
    tx_mgr *tm = nx->nx_tx_mgr;
    if (!tm || tm->tm_bare)
        return ZE_EINVAL;
    Locked l(tm);
    if (tm->tm_failed)
        return tm->tm_failed;
    // Commits at once without looking at tx_active, so the caller has to make sure nobody is
    // inside the transaction. With nothing open it returns 0.
    return flush_locked(nx, tm);
}

int tx_complete(nx_t *nx, uint32_t flags)
{
    tx_mgr *tm = nx->nx_tx_mgr;
    // Without rings there are no pending records to retire, so this comes down to a plain device
    // barrier.
    if (!tm || tm->tm_bare)
        return dev_barrier(nx->nx_dev, (flags & TXF_FULL_SYNC) ? 1 : 0);
    Locked l(tm);
    return complete_locked(nx, tm, flags);
}

int tx_finish(nx_t *nx, uint32_t flags)
{
    tx_mgr *tm = nx->nx_tx_mgr;
    if (!tm)
        return ZE_EINVAL;
    if (nx->nx_readonly)
        return ZE_EROFS;
    if (tm->tm_bare)
        return 0;
    Locked l(tm);
    if (tm->tm_failed)
        return tm->tm_failed;
    if ((tm->tm_flags & TM_UNMOUNTING) && !(flags & TXF_UNMOUNT))
        return ZE_EPERM;
    if ((tm->tm_flags & TM_FROZEN) && !(flags & TXF_FROZEN_OK))
        return ZE_EBUSY;
    tx_t *r = tm->tm_open;
    if (r) {
        // The request stays set when callers are still inside. This call then returns ZE_EBUSY,
        // and the last tx_leave performs the commit with the flags gathered here.
        r->tx_flags |= TX_COMMIT_REQUESTED;
        if (flags & TXF_FULL_SYNC)
            r->tx_flags |= TX_FULL_SYNC;
        if (flags & TXF_BLOCK0)
            r->tx_flags |= TX_WRITE_BLOCK0;
        if (flags & TXF_WAIT)
            r->tx_flags |= TX_WAIT;
        if (r->tx_active == 0)
            return flush_locked(nx, tm);
        return ZE_EBUSY;
    }
    // Nothing is open, but earlier commits may still be pending. The barrier makes them durable
    // for a caller that asked to wait.
    if (flags & (TXF_WAIT | TXF_FULL_SYNC))
        return complete_locked(nx, tm, flags & TXF_FULL_SYNC);
    return 0;
}

int tx_freeze(nx_t *nx, uint64_t *xid)
{
    tx_mgr *tm = nx->nx_tx_mgr;
    if (!tm || tm->tm_bare)
        return ZE_EINVAL;
    {
        // The inner scope ends the lock before tx_finish, which takes it itself. The frozen flag
        // is set first, so no new caller can enter between the two steps.
        Locked l(tm);
        if (tm->tm_flags & TM_UNMOUNTING)
            return ZE_EPERM;
        if (tm->tm_flags & TM_FROZEN)
            return ZE_EBUSY;
        tm->tm_flags |= TM_FROZEN;
    }
    int err = 0;
    // A read-only container has nothing to commit, and tx_finish would answer ZE_EROFS. If the
    // caller also asks for an xid, the enter below gives that error and the freeze is undone.
    if (!nx->nx_readonly) {
        tm->tm_flags |= TM_FREEZE_COMMITTING;
        err = tx_finish(nx, TXF_WAIT | TXF_FROZEN_OK);
        tm->tm_flags &= ~TM_FREEZE_COMMITTING;
    }
    // With xid given, the caller comes back inside a new transaction that others cannot enter
    // while the freeze lasts. A null xid leaves the container frozen with no transaction opened
    // here.
    if (!err && xid) {
        *xid = 0;
        err = tx_enter_internal(nx, xid, TXF_FROZEN_OK);
    }
    // A freeze that could not commit or enter is lifted again, so a failed call never leaves the
    // container frozen.
    if (err)
        tx_thaw(nx);
    return err;
}

int tx_thaw(nx_t *nx)
{
    tx_mgr *tm = nx->nx_tx_mgr;
    if (!tm || tm->tm_bare)
        return ZE_EINVAL;
    Locked l(tm);
    if (!(tm->tm_flags & TM_FROZEN))
        return ZE_EINVAL;
    tm->tm_flags &= ~TM_FROZEN;
    return 0;
}

// ---- Checkpoint writes ------------------------------------------------------------------------------

int tx_checkpoint_write(void *owner, tx_t *r, obj_t *o)
{
    if (!r) {
        // Traversals run outside a commit (tests of the layers below): only
        // the order of the objects is recorded.
        if (g_cp_fail_at && g_cp_writes.size() + 1 == g_cp_fail_at)
            return g_cp_fail_err;
        g_cp_writes.push_back(obj_oid(o));
        return 0;
    }
    (void)owner;
    // The container is found through the object's cache, so an object without one gives ZE_EINVAL.
    nx_t *nx = o->o_cache ? o->o_cache->oc_nx : nullptr;
    tx_mgr *tm = nx ? nx->nx_tx_mgr : nullptr;
    if (!tm || tm->tm_bare)
        return ZE_EINVAL;
    const uint32_t bs = tm->tm_block_size;
    const uint64_t fs_oid = o->o_fs ? obj_oid(reinterpret_cast<obj_t *>(o->o_fs)) : 0;
    // The size must be a whole number of blocks and not 0, since the block count and the stored
    // mapping both depend on it.
    if (!bs || !o->o_size || o->o_size % bs)
        return ZE_EINVAL;
    // The header receives the commit's xid before the checksum, which covers it. Objects flagged
    // as having no header are written exactly as they are.
    if (!(o->o_flags & OBJ_NOHEADER)) {
        obj_phys_t *h = obj_phys_ptr(o);
        h->o_type = o->o_type;
        h->o_subtype = o->o_subtype;
        h->o_oid = o->o_oid;
        h->o_xid = r->tx_xid;
        obj_checksum_set(o);
    }
    // A full map block is written without the last flag, and a fresh one is started in the same
    // buffer. The write has to come first because map_start clears the buffer.
    if (r->tx_map->cpm_count >= tm->tm_map_entries) {
        int err = map_write(nx, tm, r, false);
        if (!err)
            err = map_start(tm, r);
        if (err)
            return err;
    }
    const uint32_t blocks = o->o_size / bs;
    if (blocks > tm->tm_data_blocks)
        return ZE_ENOSPC;
    uint32_t pos = tm->tm_data_next;
    // An object is never split across the ring's end. With 100 data blocks, position 98 and an
    // object of 4 blocks, the 2 left are skipped, the object goes to blocks 0 to 3 and the next
    // position is 4. The run then counts 4 + 2 = 6 blocks from 98.
    if (blocks > tm->tm_data_blocks - pos) {
        uint32_t skip = tm->tm_data_blocks - pos;
        r->tx_skipped += skip;
        log_info("tx_checkpoint_write", __LINE__, "checkpoint data blocks - skipping %d\n", int(skip));
        pos = 0;
    }
    if (overruns(tm, r, false, pos, blocks))
        return ring_overrun(tm, r, false);
    const uint64_t paddr = tm->tm_data_base + pos;
    // The modulo matters when an object ends exactly at the ring's end: position 98 plus 2 blocks
    // in a ring of 100 gives 0, not 100.
    tm->tm_data_next = (pos + blocks) % tm->tm_data_blocks;
    r->tx_data_blocks += blocks;
    checkpoint_mapping_t *m = &cpm_entries(r->tx_map)[r->tx_map->cpm_count++];
    m->cpm_type = o->o_type;
    m->cpm_subtype = o->o_subtype;
    m->cpm_size = o->o_size;
    m->cpm_pad = 0;
    m->cpm_fs_oid = fs_oid;
    m->cpm_oid = o->o_oid;
    m->cpm_paddr = paddr;
    int err = dev_write(nx->nx_dev, paddr, blocks, o->o_phys, nullptr);
    if (err) {
        log_err("tx_checkpoint_write", __LINE__, "failed to write checkpoint data block %lld: %d\n",
                (long long)paddr, err);
        return err;
    }
    // Updated only after the write succeeded, so an object whose write failed keeps its earlier
    // xid and its modified mark.
    o->o_xid = r->tx_xid;
    o->o_mod_xid = 0;
    return 0;
}

int tx_checkpoint_desc_zero(nx_t *nx, uint32_t count)
{
    tx_mgr *tm = nx->nx_tx_mgr;
    if (!tm || tm->tm_bare || !tm->tm_desc_blocks)
        return ZE_EINVAL;
    void *z = core_calloc(1, tm->tm_block_size);
    if (!z)
        return ZE_ENOMEM;
    int err = 0;
    for (uint32_t i = 0; i < count && !err; i++) {
        // Starts at the next descriptor block and wraps, without moving tm_desc_next. In a ring of
        // 8 with the next block at 6, a count of 3 clears blocks 6, 7 and 0. The sum is made in 64
        // bits so it cannot overflow before the modulo.
        uint64_t paddr = tm->tm_desc_base + (uint64_t(tm->tm_desc_next) + i) % tm->tm_desc_blocks;
        err = dev_write(nx->nx_dev, paddr, 1, z, nullptr);
        if (err)
            log_err("tx_checkpoint_desc_zero", __LINE__, "failed to zero checkpoint descriptor block %lld: %d\n",
                    (long long)paddr, err);
    }
    core_free(z, tm->tm_block_size);
    return err;
}

// Passing null brings back the one-second sleep.
void tx_set_unmount_sleep(void (*fn)(void)) { g_unmount_sleep = fn ? fn : sleep_one_second; }

int tx_unmount(nx_t *nx)
{
    tx_mgr *tm = nx->nx_tx_mgr;
    if (!tm || tm->tm_bare)
        return 0;
    {
        // From here new enters get ZE_EPERM while callers inside may still leave. The lock is
        // released before the loop so those leaves, and tx_finish itself, can take it.
        Locked l(tm);
        tm->tm_flags |= TM_UNMOUNTING;
        // Nobody could thaw a freeze any more.
        tm->tm_flags &= ~TM_FROZEN;
    }
    int err = 0;
    for (uint32_t tries = 0;; tries++) {
        err = tx_finish(nx, TXF_UNMOUNT);
        // Only a busy result is retried, at most TX_UNMOUNT_TRIES calls in all with a sleep
        // between them. If the last caller leaves during a sleep, its leave commits and the next
        // tx_finish finds nothing open.
        if (err != ZE_EBUSY || tries + 1 >= TX_UNMOUNT_TRIES)
            break;
        log_info("tx_unmount", __LINE__, "waiting for transaction to finish\n");
        g_unmount_sleep();
    }
    // Callers never left, so the open transaction is dropped without a commit and its record
    // returned. On disk the container stays at the last checkpoint that was written.
    if (err == ZE_EBUSY) {
        Locked l(tm);
        log_err("tx_unmount", __LINE__, "callers still inside xid %lld at unmount; discarding it\n",
                (long long)(tm->tm_open ? tm->tm_open->tx_xid : 0));
        if (tm->tm_open) {
            log_err("tx_unmount", __LINE__, "Trash unfinished tx xid=0x%llx\n",
                    (unsigned long long)tm->tm_open->tx_xid);
            tx_t *r = tm->tm_open;
            tm->tm_open = nullptr;
            r->tx_flags = 0;
            r->tx_active = 0;
            push_free(tm, r);
        }
        return err;
    }
    if (err)
        log_err("tx_unmount", __LINE__, "tx_finish() failed, %d\n", err);
    if (nx->nx_demo_mode || err || tm->tm_failed)
        return err;
    // Block 0 is refreshed only if this manager wrote a checkpoint; otherwise nx_raw holds nothing
    // new for it. The full-sync barrier that follows also retires checkpoints committed without
    // waiting.
    if (tm->tm_flags & TM_CHECKPOINT_WRITTEN) {
        Locked l(tm);
        err = write_block0(nx, "failed to write superblock to block 0: %d\n");
        if (!err)
            err = complete_locked(nx, tm, TXF_FULL_SYNC);
    }
    return err;
}
