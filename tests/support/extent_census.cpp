/*
 * Cross-checks a volume's records in memory and injects faults into the object cache's services.
 * The census walks the file-system tree and the extent-reference tree into two per-block maps,
 * optionally walks the first tree again for stream layouts, and only then compares, so the order
 * in which records arrive does not matter. The fault hooks share file-scope counters and a
 * replacement services table that is installed on first use and stays until it is restored.
 * Draining the free queues runs real transactions, so unlike the census it changes the container.
 */
#include "tests/support/extent_census.h"

#include <map>
#include <vector>

#include "nx/jobj/dstream.h"

#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/obj/obj_cache.h"
#include "nx/spaceman.h"
#include "nx/tx.h"

namespace zemt_test {

namespace {

// Callback argument for one walk. The walk yields records of every kind, so kind selects the ones
// to tally; block_size turns file extent lengths, held in bytes, into blocks.
struct gather {
    std::map<uint64_t, int64_t> *blocks;
    uint32_t block_size;
    uint8_t kind;
};

struct stream_view {
    std::map<uint64_t, std::pair<uint64_t, bool>> extents; // logical -> (length, hole)
};
struct file_view {
    uint64_t ino, stream, alloced, sparse;
};
// Extents are keyed by stream identifier and files carry their own inode number, so the two are
// joined through file_view::stream after the walk.
struct streams_ctx {
    std::map<uint64_t, stream_view> *streams;
    std::vector<file_view> *files;
};

int streams_cb(jobj_t *j, void *arg)
{
    auto *c = static_cast<streams_ctx *>(arg);
    if (j->kind == JOBJ_FILE_EXTENT) {
        auto *fe = reinterpret_cast<jobj_file_extent_t *>(j);
        (*c->streams)[fe->hdr.oid].extents[fe->logical_addr] = {fe->length, fe->phys_block_num == 0};
    } else if (j->kind == JOBJ_INODE) {
        auto *ino = reinterpret_cast<jobj_inode_t *>(j);
        const j_dstream_t *ds = inode_get_dstream(ino);
        // An inode without a data stream has no extents to compare and is left out of files.
        if (!ds)
            return 0;
        // Starts at 0 and the lookup's result is not checked: an inode without the field is held
        // to having no hole bytes.
        uint64_t sparse = 0;
        xfield_blob_get(&ino->xfields, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &sparse, sizeof sparse);
        c->files->push_back({ino->hdr.oid, ino->private_id, ds->alloced_size, sparse});
    }
    return 0;
}

// Walks each file's extents in logical order, which the map's sorting gives, with at as the end of
// the ground covered so far. With extents at 0 and 8192, each 4096 long, at is 4096 when 8192
// comes up, so a gap is reported; a second extent at 2048 would be an overlap. Extents whose
// stream no listed inode uses are not examined.
std::string check_streams(const std::map<uint64_t, stream_view> &streams, const std::vector<file_view> &files)
{
    for (const file_view &f : files) {
        const std::string who = "ino " + std::to_string(f.ino) + ": ";
        uint64_t at = 0, holes = 0;
        const auto it = streams.find(f.stream);
        if (it != streams.end()) {
            for (const auto &[off, e] : it->second.extents) {
                if (off != at)
                    return who + (off < at ? "extents overlap at " : "gap before extent at ") + std::to_string(off);
                at = off + e.first;
                if (e.second)
                    holes += e.first;
            }
        }
        // A stream with no extent records leaves at at 0, so it passes only with an alloced_size
        // of 0.
        if (at != f.alloced)
            return who + "extents end at " + std::to_string(at) + ", alloced_size " + std::to_string(f.alloced);
        if (holes != f.sparse)
            return who + "hole bytes " + std::to_string(holes) + ", sparse bytes " + std::to_string(f.sparse);
    }
    return {};
}

// Adds, per block, the number of FileExtent records naming it (kind 8 of
// the root tree) or the count of the PhysExtent record covering it.
int gather_cb(jobj_t *j, void *arg)
{
    auto *g = static_cast<gather *>(arg);
    if (j->kind != g->kind)
        return 0;
    if (j->kind == JOBJ_FILE_EXTENT) {
        auto *fe = reinterpret_cast<jobj_file_extent_t *>(j);
        // A hole has physical block 0 and holds no storage, so it must not count as a reference to
        // block 0.
        if (!fe->phys_block_num)
            return 0;
        // Length is in bytes here, but already in blocks in the reference record below. With
        // 4096-byte blocks, 8192 bytes at block 100 add one each to blocks 100 and 101.
        for (uint64_t i = 0; i < fe->length / g->block_size; i++)
            (*g->blocks)[fe->phys_block_num + i] += 1;
    } else {
        auto *pe = reinterpret_cast<jobj_phys_ext_t *>(j);
        for (uint64_t i = 0; i < pe->len; i++)
            (*g->blocks)[pe->hdr.oid + i] += pe->refcnt;
    }
    return 0;
}

std::string text(const char *what, uint64_t block, int64_t a, int64_t b)
{
    return std::string(what) + " at block " + std::to_string(block) + ": " + std::to_string(a) + " vs " +
           std::to_string(b);
}

// At file scope because its address is handed to the object cache and must stay valid after the
// installing function returns.
obj_cache_services_t g_svc;
decltype(obj_cache_services_t::spaceman_alloc) g_orig_alloc = nullptr;
bool g_installed = false;
unsigned g_calls = 0;
unsigned g_fail_at = 0;

// Counts each call, the failed one included, and fails only the call whose number equals
// g_fail_at; later calls reach the original again.
int failing_alloc(void *owner, uint32_t flags, uint64_t count, uint64_t xid, uint64_t *paddr, uint64_t *out_count)
{
    ++g_calls;
    if (g_fail_at && g_calls == g_fail_at)
        return 28;
    return g_orig_alloc(owner, flags, count, xid, paddr, out_count);
}

decltype(obj_cache_services_t::omap_get_mapping) g_orig_get = nullptr;
unsigned g_get_calls = 0;
unsigned g_get_fail_at = 0;

int failing_get(void *owner, uint64_t oid, uint64_t xid, uint64_t *paddr, uint32_t *flags, uint64_t *found_xid)
{
    ++g_get_calls;
    if (g_get_fail_at && g_get_calls == g_get_fail_at)
        return 5;
    return g_orig_get(owner, oid, xid, paddr, flags, found_xid);
}

void install_failing_services(void)
{
    // A second install could save the hooks themselves as the originals, making them call
    // themselves without end, and would reset the running counts.
    if (g_installed)
        return;
    g_svc = *obj_cache_services();
    g_orig_alloc = g_svc.spaceman_alloc;
    g_svc.spaceman_alloc = failing_alloc;
    g_orig_get = g_svc.omap_get_mapping;
    g_svc.omap_get_mapping = failing_get;
    obj_cache_set_services(&g_svc);
    g_installed = true;
    g_calls = g_get_calls = 0;
}

} // namespace

std::string extent_census(zemt_t *fs, const CensusOptions &opt)
{
    std::map<uint64_t, int64_t> named, refs;
    const uint32_t bs = fs->zm_nx->nx_raw->nx_block_size;
    jobj_t *all = jobj_alloc(JOBJ_INODE, 0, 0); // identifier 0 and kind 0: every record
    if (!all)
        return "no memory";
    all->kind = JOBJ_ANY;
    gather g{&named, bs, JOBJ_FILE_EXTENT};
    int err = iterate_jobjs(fs, FS_TREE_ROOT, 0, all, gather_cb, &g);
    gather p{&refs, bs, JOBJ_PHYS_EXTENT};
    if (!err)
        err = iterate_jobjs(fs, FS_TREE_EXTENTREF, 0, all, gather_cb, &p);
    std::map<uint64_t, stream_view> streams;
    std::vector<file_view> files;
    streams_ctx sc{&streams, &files};
    if (!err && opt.streams)
        err = iterate_jobjs(fs, FS_TREE_ROOT, 0, all, streams_cb, &sc);
    // The record was allocated as an inode and only posed as a wildcard for the walks, so its kind
    // is put back before release.
    all->kind = JOBJ_INODE;
    jobj_release(all);
    if (err)
        return "walk failed: " + std::to_string(err);
    if (opt.streams) {
        std::string bad = check_streams(streams, files);
        if (!bad.empty())
            return bad;
    }
    for (const auto &[block, n] : named) {
        const auto it = refs.find(block);
        const int64_t r = it == refs.end() ? 0 : it->second;
        // A block named by 2 records with a count of 3 fails the exact census but passes the loose
        // one; a count of 1 fails both. A block with no reference record counts as 0.
        if (opt.exact ? r != n : r < n)
            return text("references against records", block, r, n);
        // A failed query is reported the same way as a block found free.
        int status = 0;
        if (spaceman_is_allocated(fs->zm_nx, block, 1, &status) || status != 1)
            return "named block " + std::to_string(block) + " is not allocated";
    }
    // The loop above visits only named blocks, so references to unnamed ones need this pass in the
    // other direction. Counts of zero are no finding.
    if (opt.exact) {
        for (const auto &[block, r] : refs)
            if (r > 0 && !named.count(block))
                return text("referenced without a record", block, r, 0);
    }
    return {};
}

// Returns 0 also when the space manager cannot be obtained, so a caller cannot tell that from a
// full device. The count is copied out before the reference is dropped.
uint64_t volume_free_count(nx_t *nx)
{
    spaceman_t *sm = nullptr;
    if (spaceman_get(nx, &sm))
        return 0;
    const uint64_t n = sm_phys(sm)->sm_dev[SM_DEV_MAIN].sd_free_count;
    obj_release(&sm->sm_obj);
    return n;
}

bool settle_frees(nx_t *nx)
{
    // Each pass returns the entries of one durable transaction, and the
    // queue may hold those of many (a remount commits whatever the volume
    // freed last): go on until nothing is pending, within a bound that
    // catches a queue that never drains.
    uint64_t pending = ~0ull;
    // The first 8 passes run whatever pending says; from the ninth on a pass runs only while
    // pending is nonzero, up to 520 in all.
    for (int i = 0; i < 8 || (pending && i < 8 + 512); i++) {
        uint64_t xid = 0;
        if (tx_enter(nx, &xid))
            return false;
        spaceman_pending_free_blocks(nx, &pending, xid);
        spaceman_t *sm = nullptr;
        if (spaceman_get(nx, &sm) == 0) {
            // Marks the space manager changed under this transaction, so the commit has something
            // to write even when the pass does nothing else.
            obj_modify(&sm->sm_obj, 0, xid);
            obj_dirty(&sm->sm_obj, xid, 0);
            obj_release(&sm->sm_obj);
        }
        if (tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT))
            return false;
    }
    return true;
}

void census_fail_nth_alloc(unsigned n)
{
    install_failing_services();
    // Installing comes first because it may reset g_calls, on which the target is based. After 10
    // calls, n = 1 sets 11, the very next one.
    g_fail_at = n ? g_calls + n : 0;
}

void census_fail_nth_omap_get(unsigned n)
{
    install_failing_services();
    g_get_fail_at = n ? g_get_calls + n : 0;
}

// Disarms both faults but leaves the call counts readable until the next install resets them.
void census_restore_services(void)
{
    obj_cache_set_services(nullptr);
    g_installed = false;
    g_fail_at = g_get_fail_at = 0;
}

unsigned census_alloc_calls(void) { return g_calls; }

} // namespace zemt_test
