// Space verification: the set of extents the checks met, checked against
// the space manager's bitmaps and free queues, and the search for bitmap
// bits no recorded extent accounts for.
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "hfs/hfs_messages/hfs_messages.h"
#include "nx/core_errors.h"
#include "nx/spaceman.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_obj.h"
#include "tools/fsck_zemt/fsck_space.h"

using ll = long long;
using ull = unsigned long long;

namespace {

// Switched off in this build; only the test hook clears it.
int space_verify_disabled = 1;

// Extents of different classes sit in separate sets and neither merge nor clash in add, so a
// bitmap block can be entered although a record already covers it.
constexpr uint32_t kClassRecords = 0, kClassBitmap = 1;
constexpr uint32_t kSubtypeExtentRef = OBJ_SUBTYPE_EXTENTREF_TREE;
// These types are stored with the owner; judge decides by identifier and subtype and does not read
// them.
constexpr uint32_t kTypeReserved = 0x80, kTypeBitmap = 8;
// Block-0 range recorded as reserved when its start is not 0.
constexpr size_t NX_RESERVED_RANGE_START = 1296, NX_RESERVED_RANGE_COUNT = 1304;

// One extent as it was recorded. It survives merging, so a later overlap is judged against the
// original pieces and their identifiers instead of the merged range.
struct owner {
    uint64_t start, count, oid;
    uint32_t type, subtype;
};
// A gapless range built from one or more owners: (10, 5) and (15, 5) become (10, 10) with two
// owners. Nodes of one class neither touch nor overlap, which find_touching depends on.
struct extent_node {
    uint64_t start, count;
    uint32_t cls;
    std::vector<owner> owners;
};
// Free-queue extents of one device: start -> count, loaded on first use.
struct free_set {
    // loaded records that a load was tried and failed how it ended, so the queue's tree is read at
    // most once between resets.
    bool loaded = false, failed = false;
    std::map<uint64_t, uint64_t> extents;
};

} // namespace

// Owned by the run state: state() creates it on demand and space_verify_free deletes it.
struct space_verify_state {
    // Extents by class, then by start; only nodes of one class coalesce.
    std::map<uint32_t, std::map<uint64_t, extent_node>> extents;
    free_set free_main, free_ip;
    // The reserved areas of the over-allocation pass, kept apart as well:
    // objects already recorded inside them (the checkpoint's ephemeral
    // objects) make their recording fail, yet their blocks are in use.
    std::vector<std::pair<uint64_t, uint64_t>> reserved;
};

namespace {

// The nothrow form makes a failed allocation come back as null, which callers must test.
space_verify_state *state()
{
    fsck_run_state &run = fsck_run();
    if (!run.space)
        run.space = new (std::nothrow) space_verify_state;
    return run.space;
}

// Ranges are half open, so neighbours do not share a block: (10, 5) and (15, 5) give false, (10,
// 6) and (15, 5) give true. The sums must not wrap; add refuses recorded extents that would.
bool shares(uint64_t a, uint64_t an, uint64_t b, uint64_t bn)
{
    return a < b + bn && b < a + an;
}

// The node of the class that touches or overlaps [start, end), other than
// `skip`, if any.
using extent_set = std::map<uint64_t, extent_node>;
extent_set::iterator find_touching(extent_set &set, uint64_t start, uint64_t end, extent_set::iterator skip)
{
    // upper_bound skips nodes that start after end but keeps one that starts exactly at end, since
    // touching counts. Of the rest the nearest one decides: nodes are sorted and apart, so those
    // before it end even earlier.
    auto it = set.upper_bound(end);
    while (it != set.begin()) {
        --it;
        // The first round passes set.end() as skip, which the decrement never yields, so nothing
        // is skipped then.
        if (it == skip)
            continue;
        return it->second.start + it->second.count >= start ? it : set.end();
    }
    return set.end();
}

// Steps 2 and 3 for one found node: 0 to coalesce, 1 for a duplicate to
// drop, 17 for an overlap.
int judge(const extent_node &f, const owner &ow, int round)
{
    // The first owner that shares a block with the new extent decides. If none does, the node
    // merely touches it and the two may coalesce.
    for (const owner &o : f.owners) {
        if (!shares(o.start, o.count, ow.start, ow.count))
            continue;
        // Normally the same identifier makes a duplicate. Between two extents of the
        // extent-reference subtype it is the new one's identifier of ~0 that does.
        bool dup = (o.subtype == kSubtypeExtentRef && ow.subtype == kSubtypeExtentRef) ? ow.oid == ~0ull
                                                                                          : o.oid == ow.oid;
        if (dup)
            return 1;
        fsck_error("Space Verification: object (oid 0x%llx): Overlapping extents (check %d) : (%lld %llu) (%lld "
                   "%llu)\n",
                   static_cast<ull>(ow.oid), round, static_cast<ll>(ow.start), static_cast<ull>(ow.count),
                   static_cast<ll>(f.start), static_cast<ull>(f.count));
        return SV_OVERLAP;
    }
    return 0;
}

// Widens n to span both ranges. The two must touch or overlap, or the gap between them would count
// as recorded. From n (20, 5) and f (10, 10) comes lo 10, hi 25 and so (10, 15), with f's owners
// appended.
void grow(extent_node &n, const extent_node &f)
{
    const uint64_t lo = f.start < n.start ? f.start : n.start;
    const uint64_t hi = f.start + f.count > n.start + n.count ? f.start + f.count : n.start + n.count;
    n.start = lo;
    n.count = hi - lo;
    n.owners.insert(n.owners.end(), f.owners.begin(), f.owners.end());
}

// Enters one extent in its class. An extent that shares no block with the set can touch at most
// two nodes, one on either side, so two rounds are enough to keep the nodes apart. A duplicate
// returns 0 and changes nothing.
int add(uint64_t start, uint64_t count, uint64_t oid, uint32_t type, uint32_t subtype, uint32_t cls)
{
    // The unsigned sum wraps past the top: a start of 2^64 - 2 with a count of 3 gives 1, which is
    // below start.
    if (start + count < start) {
        fsck_error("Space Verification: object (oid 0x%llx): physical extent (%lld %llu) end_address overflows "
                   "unsigned long long\n",
                   static_cast<ull>(oid), static_cast<ll>(start), static_cast<ull>(count));
        return ZE_ERANGE;
    }
    space_verify_state *s = state();
    if (!s) {
        fsck_error("Space Verification: failed to allocate memory\n");
        return ZE_ENOMEM;
    }
    try {
        extent_set &set = s->extents[cls];
        const owner ow{start, count, oid, type, subtype};
        extent_node n{start, count, cls, {ow}};
        // Both rounds are judged before the set changes: a second-round
        // overlap must not lose the node the first round would have
        // absorbed (its blocks would then count as unaccounted for).
        auto first = find_touching(set, n.start, n.start + n.count, set.end());
        auto second = set.end();
        if (first != set.end()) {
            if (int r = judge(first->second, ow, 1))
                return r == 1 ? 0 : r;
            grow(n, first->second);
            second = find_touching(set, n.start, n.start + n.count, first);
            if (second != set.end()) {
                // Judged against ow, the extent as given, because n has by now taken in the first
                // node's blocks.
                if (int r = judge(second->second, ow, 2))
                    return r == 1 ? 0 : r;
                grow(n, second->second);
            }
        }
        // The absorbed nodes must go before the insert. One of them may have the merged node's
        // start as its key, and emplace would then refuse the new node. Erasing one map element
        // leaves the iterator to the other valid.
        if (second != set.end())
            set.erase(second);
        if (first != set.end())
            set.erase(first);
        if (!set.emplace(n.start, std::move(n)).second) {
            fsck_error("Space Verification: object (oid 0x%llx): Error while inserting new extent (%lld %llu) in data "
                       "structure for validation\n",
                       static_cast<ull>(oid), static_cast<ll>(start), static_cast<ull>(count));
            return ZE_EINVAL;
        }
    } catch (const std::bad_alloc &) {
        fsck_error("Space Verification: failed to allocate memory\n");
        return ZE_ENOMEM;
    }
    return 0;
}

// ---- space manager geometry ----

struct sm_view {
    // The space manager's copy and the geometry taken from it, as filled in by view_of. Offsets
    // stored in the space manager are tested against size before they are followed.
    const uint8_t *sm;
    uint32_t size;  // bytes of the copy that may be read
    uint32_t bs, bpc, cpc, cpcab;
    uint64_t xid;
};

// Byte offset of a field within the entry of device dev, for use with le32 and le64 on the raw
// copy.
size_t dev_field(uint32_t dev, size_t field)
{
    return offsetof(spaceman_phys_t, sm_dev) + dev * sizeof(spaceman_device_t) + field;
}

// An object block read whole into buf (bs bytes); 0 or an error.
int read_block(dev_handle_t *dev, uint64_t paddr, std::vector<uint8_t> &buf, uint32_t bs)
{
    buf.assign(bs > dev_block_size(dev) ? bs : dev_block_size(dev), 0);
    const uint32_t dbs = dev_block_size(dev);
    // Rules out a division by zero and a container block that is not a whole number of device
    // blocks.
    if (!dbs || bs % dbs)
        return ZE_EINVAL;
    // Addresses count container blocks and are scaled for the device: with bs 4096 and 512-byte
    // device blocks, paddr 10 is read as 8 blocks from block 80.
    return dev_read(dev, paddr * (bs / dbs), bs / dbs, buf.data(), nullptr);
}

// The chunk-info block holding chunk `chunk` of device `d`: its address, or
// an error after its warning. Every index is bounded by what the space
// manager and the address block hold, never by the stored geometry alone.
int find_cib(dev_handle_t *dev, const sm_view &v, uint32_t d, uint64_t chunk, uint64_t *cib_addr,
             const char *cab_fmt)
{
    // Address blocks are optional. Without them the space manager lists the chunk-info blocks
    // directly; with them it lists address blocks, which in turn list the chunk-info blocks.
    const uint32_t cibs = le32(v.sm, dev_field(d, offsetof(spaceman_device_t, sd_cib_count)));
    const uint32_t cabs = le32(v.sm, dev_field(d, offsetof(spaceman_device_t, sd_cab_count)));
    const uint32_t addr_off = le32(v.sm, dev_field(d, offsetof(spaceman_device_t, sd_addr_offset)));
    if (!v.cpc)
        return ZE_EINVAL;
    // With 100 chunks to a chunk-info block, chunk 250 belongs to block 2.
    const uint64_t cib_index = chunk / v.cpc;
    if (cib_index >= cibs)
        return ZE_EINVAL;
    if (cabs == 0) {
        // The whole 8-byte address has to lie inside the copy, hence the + 1. The 64-bit index
        // keeps the sum from wrapping at 32 bits.
        if (addr_off + (cib_index + 1) * 8 > v.size)
            return ZE_EINVAL;
        *cib_addr = le64(v.sm, addr_off + cib_index * 8);
        return 0;
    }
    if (!v.cpcab)
        return ZE_EINVAL;
    // With 500 chunk-info blocks to an address block, index 523 is entry 23 of address block 1.
    const uint64_t cab_index = cib_index / v.cpcab;
    if (cab_index >= cabs || addr_off + (cab_index + 1) * 8 > v.size)
        return ZE_EINVAL;
    const uint64_t cab_addr = le64(v.sm, addr_off + cab_index * 8);
    std::vector<uint8_t> cab;
    // The warning's text comes from the caller, so the two passes can word it differently.
    if (read_block(dev, cab_addr, cab, v.bs) != 0) {
        fsck_warn(cab_fmt, static_cast<unsigned>(cab_index), static_cast<ll>(cab_addr));
        return ZE_EIO;
    }
    const uint64_t within = cib_index % v.cpcab;
    const uint32_t held = le32(cab.data(), offsetof(cab_phys_t, cab_cib_count));
    // The entry must be among those the block says it holds and must also fit in the block, since
    // the stored count alone could point past the buffer.
    if (within >= held || sizeof(cab_phys_t) + (within + 1) * 8 > v.bs)
        return ZE_EINVAL;
    *cib_addr = le64(cab.data(), sizeof(cab_phys_t) + within * 8);
    return 0;
}

// The entry of chunk `chunk` in its chunk-info block, copied out.
int chunk_entry(dev_handle_t *dev, const sm_view &v, uint32_t d, uint64_t chunk, chunk_info_t *ci)
{
    uint64_t cib_addr = 0;
    int err = find_cib(dev, v, d, chunk, &cib_addr, "Space Verification: error getting cab %u @ %lld\n");
    if (err)
        return err;
    std::vector<uint8_t> cib;
    if (read_block(dev, cib_addr, cib, v.bs) != 0) {
        fsck_warn("Space Verification: error getting cib %u @ %lld\n", static_cast<unsigned>(chunk / v.cpc),
                  static_cast<ll>(cib_addr));
        return ZE_EIO;
    }
    // The position inside the block gets the same double bound as in find_cib: the stored count
    // and the block's size.
    const uint64_t within = chunk % v.cpc;
    const uint32_t held = le32(cib.data(), offsetof(cib_phys_t, cib_chunk_info_count));
    if (within >= held || sizeof(cib_phys_t) + (within + 1) * sizeof(chunk_info_t) > v.bs)
        return ZE_EINVAL;
    // Copied out because the block's buffer ends with this function.
    std::memcpy(ci, cib.data() + sizeof(cib_phys_t) + within * sizeof(chunk_info_t), sizeof *ci);
    return 0;
}

bool bits_set(const uint8_t *bm, uint64_t first, uint64_t n)
{
    // Bits run from the low end of each byte: bit 13 is mask 0x20 of byte 1. An empty range is
    // true.
    for (uint64_t b = first; b < first + n; b++)
        if (!(bm[b / 8] & (1u << (b % 8))))
            return false;
    return true;
}

// Pool bitmap i: its block, after the index and its stored place are
// bounded by the space manager's arrays.
int ip_bitmap(dev_handle_t *dev, const sm_view &v, uint64_t i, std::vector<uint8_t> &bm)
{
    const uint32_t nbm = le32(v.sm, offsetof(spaceman_phys_t, sm_ip_bm_blocks));
    const uint32_t area = le32(v.sm, offsetof(spaceman_phys_t, sm_ip_bm_area_blocks));
    const uint32_t xoff = le32(v.sm, offsetof(spaceman_phys_t, sm_ip_bm_xid_offset));
    const uint32_t loff = le32(v.sm, offsetof(spaceman_phys_t, sm_ip_bm_index_offset));
    // Both tables are tested at once: 8 bytes per bitmap for the transactions and 2 bytes per
    // bitmap for the places.
    if (i >= nbm || xoff + (i + 1) * 8 > v.size || loff + (i + 1) * 2 > v.size)
        return ZE_EINVAL;
    const uint64_t bx = le64(v.sm, xoff + i * 8);
    // A bitmap marked newer than the space manager draws a warning and is still used.
    if (bx > v.xid)
        fsck_warn("Space Verification: invalid sm_ip_bm_xid (0x%llx)\n", static_cast<ull>(bx));
    const uint16_t loc = le16(v.sm, loff + i * 2);
    if (loc >= area)
        return ZE_EINVAL;
    // The stored place is relative to the bitmap area: with the area at 1000 and a place of 3,
    // block 1003 is read.
    const uint64_t addr = le64(v.sm, offsetof(spaceman_phys_t, sm_ip_bm_start)) + loc;
    if (read_block(dev, addr, bm, v.bs) != 0) {
        fsck_warn("Space Verification: error getting bitmap %lld\n", static_cast<ll>(i));
        return ZE_EIO;
    }
    return 0;
}

int extent_allocated(dev_handle_t *dev, const nx_superblock_t *nx, const sm_view &v, uint64_t start, uint64_t count)
{
    // Returns 0 when every block of the range has its bit set. The pool has bitmaps of its own,
    // indexed from the pool's start; other ranges go through the main device's chunks.
    const uint64_t ip_base = le64(v.sm, offsetof(spaceman_phys_t, sm_ip_start));
    const uint64_t ip_blocks = le64(v.sm, offsetof(spaceman_phys_t, sm_ip_blocks));
    const uint64_t bits = static_cast<uint64_t>(v.bs) * 8;
    std::vector<uint8_t> bm;
    if (start >= ip_base && start + count <= ip_base + ip_blocks) {
        for (uint64_t b = start - ip_base; b < start - ip_base + count;) {
            if (ip_bitmap(dev, v, b / bits, bm))
                return ZE_EINVAL;
            // Cuts the range at bitmap boundaries. With 32768 bits to a block, 20 blocks from
            // offset 32760 are tested as 8 bits at the end of bitmap 0 and 12 at the start of
            // bitmap 1.
            const uint64_t in = b % bits, n = bits - in < start - ip_base + count - b ? bits - in
                                                                                    : start - ip_base + count - b;
            if (!bits_set(bm.data(), in, n))
                return ZE_EINVAL;
            b += n;
        }
        return 0;
    }
    const uint64_t nblocks = le64(v.sm, dev_field(SM_DEV_MAIN, offsetof(spaceman_device_t, sd_block_count)));
    // The range must end within both the main device and the container, whichever is smaller.
    if (start + count > nblocks || start + count > nx->nx_block_count) {
        fsck_warn("Space Verification: block range %lld:%llu out of bounds %lld \n", static_cast<ll>(start),
                  static_cast<ull>(count), static_cast<ll>(nblocks));
        return ZE_EINVAL;
    }
    if (!v.bpc)
        return ZE_EINVAL;
    // Goes chunk by chunk, because each chunk has its own entry and its own bitmap block.
    for (uint64_t b = start; b < start + count;) {
        const uint64_t chunk = b / v.bpc;
        chunk_info_t ci;
        if (chunk_entry(dev, v, SM_DEV_MAIN, chunk, &ci))
            return ZE_EINVAL;
        if (ci.ci_bitmap_addr == 0)
            return ZE_EINVAL;  // a chunk without a bitmap is all free
        if (read_block(dev, ci.ci_bitmap_addr, bm, v.bs) != 0) {
            fsck_warn("Space Verification: error getting cib %d bitmap %d @ %lld: %d\n",
                      static_cast<int>(chunk / v.cpc), static_cast<int>(chunk % v.cpc),
                      static_cast<ll>(ci.ci_bitmap_addr), ZE_EIO);
            return ZE_EIO;
        }
        const uint64_t in = b % v.bpc, n = v.bpc - in < start + count - b ? v.bpc - in : start + count - b;
        if (!bits_set(bm.data(), in, n))
            return ZE_EINVAL;
        b += n;
    }
    return 0;
}

// ---- free queues ----

int fq_key_compare(fsck_search_ctx *, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result)
{
    // The order travels through *result; the return value reports only keys too short to compare.
    if (alen < sizeof(spaceman_free_queue_key_t) || blen < sizeof(spaceman_free_queue_key_t))
        return ZE_EINVAL;
    // Transaction first, then address, so (5, 900) sorts before (6, 100).
    for (size_t off : {offsetof(spaceman_free_queue_key_t, sfqk_xid), offsetof(spaceman_free_queue_key_t, sfqk_paddr)}) {
        const uint64_t x = le64(a, off), y = le64(b, off);
        if (x != y) {
            *result = x < y ? -1 : 1;
            return 0;
        }
    }
    *result = 0;
    return 0;
}

int fq_collect(dev_handle_t *, const nx_superblock_t *, const void *, const void *key, uint32_t klen, void *val,
               uint32_t vlen, void *ctx, int *)
{
    // ctx is the free_set that load_free passed in. A nonzero result stops the load and marks the
    // set as failed there.
    auto *fs = static_cast<free_set *>(ctx);
    if (klen < sizeof(spaceman_free_queue_key_t))
        return ZE_ECORRUPT;
    const uint64_t start = le64(key, offsetof(spaceman_free_queue_key_t, sfqk_paddr));
    // An entry with no value, or one shorter than 8 bytes, stands for a single block.
    const uint64_t count = val && vlen >= 8 ? le64(val) : 1;
    if (start + count < start) {
        fsck_error("Space Verification: copying of spaceman free tree extent (%lld %llu) to memory failed as "
                   "end_address overflows unsigned long long\n",
                   static_cast<ll>(start), static_cast<ull>(count));
        return ZE_ERANGE;
    }
    // Only the two neighbours need testing because the set holds no overlaps so far. Touching
    // extents are kept as separate entries: (10, 5) and (15, 3) both stay.
    auto next = fs->extents.lower_bound(start);
    if ((next != fs->extents.end() && next->first < start + count) ||
        (next != fs->extents.begin() && std::prev(next)->first + std::prev(next)->second > start))
        return ZE_EEXIST;  // overlaps an extent already loaded: stop the load
    fs->extents.emplace(start, count);
    return 0;
}

int load_free(dev_handle_t *dev, const nx_superblock_t *nx, const sm_view &v, uint32_t fq, free_set &fs)
{
    // After a failed load, later callers get ZE_EINVAL and the tree is not read again; the first
    // caller gets the error itself.
    if (fs.loaded)
        return fs.failed ? ZE_EINVAL : 0;
    fs.loaded = true;
    const uint64_t tree = le64(v.sm, offsetof(spaceman_phys_t, sm_fq) + fq * sizeof(spaceman_free_queue_t) +
                                         offsetof(spaceman_free_queue_t, sfq_tree_oid));
    // No tree means an empty queue, which counts as a good load.
    if (!tree)
        return 0;
    int err = fsck_btree(dev, nx, nullptr, OBJ_EPHEMERAL, tree, 0, OBJ_SUBTYPE_SPACEMAN_FREE_QUEUE, fq_key_compare,
                         fq_collect, &fs, FSCK_ANY_FLAGS, 0, 0, 0, nullptr, 0, nullptr);
    fs.failed = err != 0;
    return err;
}

bool in_free(const free_set &fs, uint64_t start, uint64_t count)
{
    // Extents that start beyond the end of the range cannot share a block with it, so the search
    // walks backwards from there.
    auto it = fs.extents.upper_bound(start + count);
    while (it != fs.extents.begin()) {
        --it;
        if (shares(it->first, it->second, start, count))
            return true;
        // Loaded extents are sorted and do not overlap, so once one ends at or before start the
        // earlier ones do too. With (10, 5) and (30, 5) loaded, a query for (16, 4) looks at (10,
        // 5), sees it end at 15 and stops.
        if (it->first + it->second <= start)
            break;
    }
    return false;
}

sm_view view_of(const nx_superblock_t *nx, const void *sm)
{
    sm_view v{};
    v.sm = static_cast<const uint8_t *>(sm);
    // One container block is taken as the readable length, so table offsets that lead beyond the
    // first block are refused by the lookups.
    v.size = nx->nx_block_size;
    v.bs = nx->nx_block_size;
    v.bpc = le32(sm, offsetof(spaceman_phys_t, sm_chunk_blocks));
    v.cpc = le32(sm, offsetof(spaceman_phys_t, sm_cib_chunks));
    v.cpcab = le32(sm, offsetof(spaceman_phys_t, sm_cab_cibs));
    v.xid = le64(sm, offsetof(obj_phys_t, o_xid));
    return v;
}

} // namespace

void space_verify_test_enable(bool on)
{
    space_verify_disabled = on ? 0 : 1;
}

bool space_verify_enabled()
{
    return !space_verify_disabled;
}

void space_verify_init()
{
    // Empties an existing state without creating one; state() does that at the first recorded
    // extent. The free sets are replaced whole so that their loaded and failed marks are reset
    // too.
    fsck_run_state &run = fsck_run();
    if (run.space) {
        run.space->extents.clear();
        run.space->free_main = free_set{};
        run.space->free_ip = free_set{};
        run.space->reserved.clear();
    }
}

void space_verify_free()
{
    fsck_run_state &run = fsck_run();
    // Deleting null does nothing, and clearing the pointer lets state() build a new one
    // afterwards, so a second call does no harm.
    delete run.space;
    run.space = nullptr;
}

int space_verify_add_extent(space_verify_ctx *sv, uint64_t paddr, uint64_t nblocks, uint64_t oid, uint32_t type,
                            uint32_t subtype)
{
    if (space_verify_disabled)
        return 0;
    // The context is not dereferenced here: its pointer value, cut to 32 bits, is the class
    // number, and null gives class 0.
    return add(paddr, nblocks, oid, type, subtype, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sv)));
}

int space_verify_run(dev_handle_t *dev, const nx_superblock_t *nx, const void *sm)
{
    // Tests every recorded node against bitmap and free queue, and stops at the first that fails.
    space_verify_state *s = state();
    if (!s || !sm)
        return ZE_EINVAL;
    const sm_view v = view_of(nx, sm);
    const uint64_t ip_base = le64(sm, offsetof(spaceman_phys_t, sm_ip_start));
    const uint64_t ip_blocks = le64(sm, offsetof(spaceman_phys_t, sm_ip_blocks));
    // Ascending order over all classes.
    std::multimap<uint64_t, const extent_node *> all;
    // A multimap, because nodes of two classes may begin at the same block. The stored pointers
    // stay valid since the loop below changes the free sets but not the extents.
    for (auto &[cls, set] : s->extents)
        for (auto &[start, n] : set)
            all.emplace(start, &n);
    for (auto &[start, n] : all) {
        const bool pool = n->start >= ip_base && n->start + n->count <= ip_base + ip_blocks;
        free_set &fs = pool ? s->free_ip : s->free_main;
        // The order saves work: the free queue is loaded only once an extent has passed its
        // bitmap, and searched only if the load succeeded. A block still waiting in a free queue
        // fails although its bit is set.
        bool ok = extent_allocated(dev, nx, v, n->start, n->count) == 0 &&
                  load_free(dev, nx, v, pool ? SFQ_IP : SFQ_MAIN, fs) == 0 && !in_free(fs, n->start, n->count);
        if (!ok) {
            fsck_error("Space Verification: Extent (%lld, %lld) not allocated in bitmap\n", static_cast<ll>(n->start),
                       static_cast<ll>(n->count));
            return ZE_EINVAL;
        }
    }
    return 0;
}

namespace {

// The over-allocation pass over one bitmap block of chunk `ci`: 0, or the
// write's error. `cleared` counts the bits taken away.
int scan_bitmap(dev_handle_t *dev, const nx_superblock_t *nx, const sm_view &v, space_verify_state *s,
                const chunk_info_t &ci, uint64_t chunk, std::vector<uint8_t> &bm, uint32_t *cleared)
{
    // Bit 0 of the bitmap is this block: chunk 2 with 32768 blocks to a chunk starts at 65536.
    const uint64_t base = chunk * v.bpc;
    // The smaller of the chunk's blocks and the bits one bitmap block holds, so the scan stays
    // inside bm.
    const uint64_t nbits = v.bpc < static_cast<uint64_t>(v.bs) * 8 ? v.bpc : static_cast<uint64_t>(v.bs) * 8;
    struct cand {
        uint64_t bit, start, count;
    };
    std::vector<cand> work;
    // Gathers the runs of set bits as candidates. Each keeps both its bit in the bitmap and its
    // block address; the two must move together when a run is cut.
    for (uint64_t b = 0; b < nbits;) {
        if (!(bm[b / 8] & (1u << (b % 8)))) {
            b++;
            continue;
        }
        uint64_t e = b;
        while (e < nbits && (bm[e / 8] & (1u << (e % 8))))
            e++;
        work.push_back({b, base + b, e - b});
        b = e;
    }
    // Take away what the recorded extents, then the free queue, cover.
    auto subtract = [&](uint64_t cs, uint64_t cn) {
        // Cuts one used range out of the candidates, leaving up to two pieces of each. From bit
        // 10, blocks (110, 10), taking away (113, 4) leaves bit 10 with (110, 3) and bit 17 with
        // (117, 3).
        std::vector<cand> out;
        for (const cand &c : work) {
            if (!shares(c.start, c.count, cs, cn)) {
                out.push_back(c);
                continue;
            }
            if (c.start < cs)
                out.push_back({c.bit, c.start, cs - c.start});
            if (c.start + c.count > cs + cn)
                out.push_back({c.bit + (cs + cn - c.start), cs + cn, c.start + c.count - (cs + cn)});
        }
        work.swap(out);
    };
    // Covers all classes, since bitmap blocks are in use just as records are.
    for (auto &[cls, set] : s->extents)
        for (auto &[start, n] : set)
            if (shares(n.start, n.count, base, nbits))
                subtract(n.start, n.count);
    for (auto &[start, count] : s->reserved)
        if (shares(start, count, base, nbits))
            subtract(start, count);
    // Blocks in the free queue keep their bits until they are released, so they are not
    // candidates. This set is only read here; load_free fills it from space_verify_run, which
    // therefore has to come first.
    for (auto &[start, count] : s->free_main.extents)
        if (shares(start, count, base, nbits))
            subtract(start, count);
    for (const cand &c : work) {
        // Any answer but 1 leaves the range as it is, and it does not enter the count.
        if (msg_ask(fsck_run().msg, "Fix bitmap for overallocated range (%lld, %lld)? ", static_cast<ll>(c.start),
                    static_cast<ll>(c.count)) != 1)
            continue;
        for (uint64_t b = c.bit; b < c.bit + c.count; b++)
            bm[b / 8] &= static_cast<uint8_t>(~(1u << (b % 8)));
        *cleared += static_cast<uint32_t>(c.count);
    }
    // Without an accepted fix the bitmap is unchanged and is not written.
    if (!*cleared)
        return 0;
    const uint32_t dbs = dev_block_size(dev);
    // Rewrites the bitmap at its present address. On failure the caller drops the cleared count,
    // so the chunk's free count is not raised for bits still set on disk.
    if (int err = dev_write(dev, ci.ci_bitmap_addr * (v.bs / dbs), v.bs / dbs, bm.data(), nullptr)) {
        fsck_error("(oid 0x%llx): dev_write(%llu, %u): %s\n", static_cast<ull>(ci.ci_bitmap_addr),
                   static_cast<ull>(ci.ci_bitmap_addr), v.bs, core_strerror(err));
        return err;
    }
    (void)nx;
    return 0;
}

void record_reserved(space_verify_state *s, const nx_superblock_t *nx, const sm_view &v)
{
    struct area {
        uint64_t start, count;
    };
    // The mask drops the top bit of the two checkpoint block counts: 0x80000008 gives 8 blocks.
    std::vector<area> areas = {
        {nx->nx_xp_desc_base, nx->nx_xp_desc_blocks & 0x7FFFFFFFu},
        {nx->nx_xp_data_base, nx->nx_xp_data_blocks & 0x7FFFFFFFu},
        {le64(v.sm, offsetof(spaceman_phys_t, sm_ip_bm_start)), le32(v.sm, offsetof(spaceman_phys_t, sm_ip_bm_area_blocks))},
        {le64(v.sm, offsetof(spaceman_phys_t, sm_ip_start)), le64(v.sm, offsetof(spaceman_phys_t, sm_ip_blocks))},
    };
    if (uint64_t r = le64(nx, NX_RESERVED_RANGE_START))
        areas.push_back({r, le64(nx, NX_RESERVED_RANGE_COUNT)});
    int err = 0;
    for (const area &a : areas) {
        s->reserved.emplace_back(a.start, a.count);
        err = add(a.start, a.count, 0, kTypeReserved, 0, kClassRecords);
        if (err == SV_OVERLAP)
            fsck_warn("(oid 0x%llx): object range(%lld, %u) overlaps with existing object on disk\n", 0ull,
                      static_cast<ll>(a.start), static_cast<uint32_t>(a.count));
    }
    if (err)
        fsck_warn("Space Verification: failed to mark reserved space as allocated\n");
}

} // namespace

int space_verify_overallocation(dev_handle_t *dev, const nx_superblock_t *nx, const void *sm)
{
    space_verify_state *s = state();
    if (!s || !sm)
        return ZE_EINVAL;
    const sm_view v = view_of(nx, sm);
    // Must come before any bitmap is scanned, or the checkpoint areas and the pool would be
    // offered as blocks nobody uses.
    record_reserved(s, nx, v);
    int result = 0;
    for (uint32_t d = 0; d < SM_DEV_COUNT; d++) {
        const uint64_t chunks = le64(sm, dev_field(d, offsetof(spaceman_device_t, sd_chunk_count)));
        // Also keeps the loop below moving, as its step is this value.
        if (!v.cpc)
            break;
        // Advances one chunk-info block at a time: with 126 chunks to a block, first is 0, 126,
        // 252.
        for (uint64_t first = 0; first < chunks; first += v.cpc) {
            uint64_t cib_addr = 0;
            // A chunk-info block that cannot be found is passed over and the pass goes on with the
            // next.
            if (find_cib(dev, v, d, first, &cib_addr, "error getting cab %u @ %lld\n"))
                continue;
            std::vector<uint8_t> cib;
            if (read_block(dev, cib_addr, cib, v.bs) != 0) {
                fsck_warn("error getting cib %u @ %lld\n", static_cast<unsigned>(first / v.cpc),
                          static_cast<ll>(cib_addr));
                continue;
            }
            const uint32_t held = le32(cib.data(), offsetof(cib_phys_t, cib_chunk_info_count));
            // How many entries fit behind the header. The loop takes the smallest of this, the
            // stored count and the chunks left on the device.
            const uint32_t fit = (v.bs - static_cast<uint32_t>(sizeof(cib_phys_t))) / sizeof(chunk_info_t);
            uint32_t cib_cleared = 0;
            for (uint32_t i = 0; i < held && i < fit && first + i < chunks; i++) {
                uint8_t *e = cib.data() + sizeof(cib_phys_t) + i * sizeof(chunk_info_t);
                chunk_info_t ci;
                // A copy, so ci keeps the old free count while the entry in the block is edited
                // through e.
                std::memcpy(&ci, e, sizeof ci);
                // A chunk without a bitmap is wholly free, so it has no bits to take away.
                if (!ci.ci_bitmap_addr)
                    continue;
                std::vector<uint8_t> bm;
                if (int err = read_block(dev, ci.ci_bitmap_addr, bm, v.bs)) {
                    fsck_warn("error getting cib bitmap %d @ %lld: %d\n", static_cast<int>(i),
                              static_cast<ll>(ci.ci_bitmap_addr), err);
                    // Leaves the rest of this chunk-info block alone; counts already raised in it
                    // are still written below.
                    break;
                }
                // Recorded before the scan, so a bitmap block lying in its own chunk is not
                // offered as unaccounted for.
                add(ci.ci_bitmap_addr, 1, ci.ci_bitmap_addr, kTypeBitmap, 0, kClassBitmap);
                uint32_t cleared = 0;
                if (int err = scan_bitmap(dev, nx, v, s, ci, first + i, bm, &cleared)) {
                    result = err;
                    continue;
                }
                if (cleared) {
                    // The free count has to follow the bitmap: 100 free blocks and 8 bits cleared
                    // make 108.
                    put_le32(e, offsetof(chunk_info_t, ci_free_count), ci.ci_free_count + cleared);
                    cib_cleared += cleared;
                }
            }
            // Written once, after the bitmaps of its chunks, and only if a count changed. A failed
            // write is kept in result while the pass continues, so the last error is the one
            // returned.
            if (cib_cleared) {
                if (int err = write_obj(dev, nx, nullptr, cib.data(), 0, cib_addr, v.bs)) {
                    fsck_error("(oid 0x%llx): write_obj(%llu, %u): %s\n", static_cast<ull>(cib_addr),
                               static_cast<ull>(cib_addr), v.bs, core_strerror(err));
                    result = err;
                }
            }
        }
    }
    return result;
}
