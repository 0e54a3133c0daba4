// The whole-container check run at mount: space manager geometry, its
// internal pool, chunk-info blocks and bitmaps, free queues, the reaper and
// its lists, and the object maps. Findings are logged and counted; only a
// structure everything after it depends on ends the check early.
#include "nx/nx_check.h"

#include <algorithm>
#include <cstring>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/obj/obj_cache.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/zemt.h"

namespace {

constexpr const char *F = "nx_check";
constexpr const char *FR = "nx_check_reaper";

// Logs a finding and counts it, without ending the check. It expects a check_ctx named c in the
// calling scope; nx_check turns a count above 0 into an error at the end.
#define FINDING(fn, ...)                          \
    do {                                          \
        log_warn(fn, __LINE__, __VA_ARGS__);      \
        c.findings++;                             \
    } while (0)

// Numbers of chunks, chunk-info blocks (cibs) and blocks of cib addresses (cabs) that a device of
// a given size needs.
struct geom {
    uint64_t chunks = 0, cibs = 0, cabs = 0;
};

// State shared by the checks of one run. p points into the object held by sm, so it is valid only
// until nx_check drops that reference.
struct check_ctx {
    nx_t *nx = nullptr;
    spaceman_t *sm = nullptr;
    spaceman_phys_t *p = nullptr;
    uint32_t bs = 0;
    uint32_t sm_size = 0;
    uint64_t smxid = 0;
    uint64_t findings = 0;
    // Expected geometry.
    uint64_t chunk_blocks = 0, cib_chunks = 0, cab_cibs = 0;
    // Indexed like sm_dev: 0 is the main device, 1 the fast one.
    geom g[SM_DEV_COUNT];
    // Chunks, cibs and cabs of both devices added up: the pool blocks needed when each chunk has a
    // bitmap block.
    uint64_t S = 0;
    // Filled by check_cib and read by the pool balance in nx_check, which therefore has to come
    // after the chunk-info passes.
    uint64_t no_bitmap_chunks = 0;
    // Free pool blocks according to the pool's own bitmaps; check_ip_bitmaps fills it for the same
    // balance.
    uint64_t ip_bm_free = 0;
};

// Rounds up, so 9 things in groups of 4 need 3 groups. A divisor of 0 gives 0 instead of trapping.
inline uint64_t div_up(uint64_t a, uint64_t b) { return b ? (a + b - 1) / b : 0; }
// Block addresses are unsigned here, but one with its top bit set would be negative as a signed
// number and is treated as bad.
inline bool neg(uint64_t v) { return (v >> 63) != 0; }

// With 4096-byte blocks a chunk covers 32768 blocks, so 100000 blocks need 4 chunks, the last one
// partly filled. A single cab is turned into 0, since the space manager then lists the cib
// addresses directly and has no cab; check_chunk_infos relies on the same rule.
geom expected_geom(const check_ctx &c, uint64_t blocks)
{
    geom g;
    g.chunks = div_up(blocks, c.chunk_blocks);
    g.cibs = div_up(g.chunks, c.cib_chunks);
    g.cabs = div_up(g.cibs, c.cab_cibs);
    if (g.cabs == 1)
        g.cabs = 0;
    return g;
}

// Zero bits among the first nbits of a block.
uint64_t zero_bits(const void *buf, uint32_t bs, uint64_t nbits)
{
    // Counts the set bits a 64-bit word at a time and subtracts them. The bits past the last full
    // word are masked: for 100 bits, one whole word and the low 36 bits of the next. Without the
    // mask, bits beyond the end of a short chunk would be counted. The clamp keeps the reads
    // inside the block.
    nbits = std::min<uint64_t>(nbits, uint64_t(bs) * 8);
    const auto *w = static_cast<const uint64_t *>(buf);
    uint64_t ones = 0, full = nbits / 64;
    for (uint64_t i = 0; i < full; i++)
        ones += uint64_t(__builtin_popcountll(w[i]));
    if (nbits % 64)
        ones += uint64_t(__builtin_popcountll(w[full] & ((1ull << (nbits % 64)) - 1)));
    return nbits - ones;
}

// Zero bits in [from, to) of a block.
uint64_t zero_bits_range(const void *buf, uint64_t from, uint64_t to)
{
    // Goes bit by bit because the range may start and end inside a byte. The caller must keep to
    // within the block's bits; an empty range gives 0.
    const auto *b = static_cast<const uint8_t *>(buf);
    uint64_t z = 0;
    for (uint64_t i = from; i < to; i++)
        z += !((b[i / 8] >> (i % 8)) & 1);
    return z;
}

// A spaceman array of count entries of size each at a byte offset, or null
// when it does not fit the object.
const void *sm_array(const check_ctx &c, uint32_t offset, uint64_t count, uint32_t size)
{
    // Divides the space left by the entry size instead of multiplying count by size, which could
    // overflow. With 96 bytes after the offset, twelve 8-byte entries fit and a thirteenth gives
    // null. An offset below SM_ARRAYS_OFFSET is refused because it would lie in the fixed part of
    // the object.
    if (offset < SM_ARRAYS_OFFSET || offset > c.sm_size || count > (c.sm_size - offset) / size)
        return nullptr;
    return reinterpret_cast<const uint8_t *>(c.p) + offset;
}

// Reads the block at a physical address through the object cache. A type of 0 asks for a plain
// block without an object header, which is how the bitmaps are read. On success the caller owns
// one reference and must release it.
int get_phys(check_ctx &c, uint32_t type, uint64_t addr, obj_t **out)
{
    obj_class_t row{};
    if (type) {
        int err = obj_class_lookup(type, nullptr, &row);
        if (err)
            return err;
        row.oc_type |= OBJ_PHYSICAL;
        // Read the image as stored: the checks below report what the
        // class checks would only refuse.
        row.oc_init_loaded = nullptr;
    } else {
        row.oc_type = OBJ_PHYSICAL | OBJ_NOHEADER;
        row.oc_mem_size = sizeof(obj_t);
    }
    // Refused before any read: 0 stands for no address, and an address at or past the container's
    // block count lies outside it. Callers log the error as a finding.
    if (!addr || addr >= c.nx->nx_raw->nx_block_count)
        return ZE_ERANGE;
    return obj_get(c.nx->nx_cache, 0, addr, &row, nullptr, c.bs, nullptr, 0, 0, 0, out);
}

bool in_ip(const check_ctx &c, uint64_t a)
{
    // Compares the distance from the start of the pool, since start + length could wrap when the
    // stored values are bad.
    return a >= c.p->sm_ip_start && a - c.p->sm_ip_start < c.p->sm_ip_blocks;
}

// The expected counts in c.g come from the space manager's own block counts, so most of this tests
// it against itself. Only the block size and the main device's block count are held against the
// superblock; the fast device has no count there.
void check_geometry(check_ctx &c)
{
    spaceman_phys_t *p = c.p;
    nx_superblock_t *raw = c.nx->nx_raw;
    if (p->sm_block_size != raw->nx_block_size)
        FINDING(F, "spaceman block size %d doesn't match nx superblock block size %d\n", int(p->sm_block_size),
                int(raw->nx_block_size));
    if (p->sm_chunk_blocks != c.chunk_blocks)
        FINDING(F, "spaceman blocks per chunk is bad: %d\n", int(p->sm_chunk_blocks));
    if (p->sm_cib_chunks != c.cib_chunks)
        FINDING(F, "spaceman chunks per cib is bad: %d\n", int(p->sm_cib_chunks));
    if (p->sm_cab_cibs != c.cab_cibs)
        FINDING(F, "spaceman cibs per cab is bad: %d\n", int(p->sm_cab_cibs));
    spaceman_device_t *m = &p->sm_dev[SM_DEV_MAIN], *f = &p->sm_dev[SM_DEV_FAST];
    if (m->sd_block_count != raw->nx_block_count)
        FINDING(F, "spaceman block count %lld doesn't match nx superblock block count %lld\n",
                (long long)m->sd_block_count, (long long)raw->nx_block_count);
    if (m->sd_chunk_count != c.g[0].chunks)
        FINDING(F, "spaceman chunk count is bad: %lld\n", (long long)m->sd_chunk_count);
    if (m->sd_cib_count != c.g[0].cibs)
        FINDING(F, "spaceman cib count is bad: %d\n", int(m->sd_cib_count));
    if (m->sd_cab_count != c.g[0].cabs)
        FINDING(F, "spaceman cab count is bad: %d\n", int(m->sd_cab_count));
    // The free count is only bounded here. Its exact value is compared with the chunk infos and
    // bitmaps in check_chunk_infos.
    if (m->sd_free_count > m->sd_block_count)
        FINDING(F, "spaceman free count is too large: %lld > %lld\n", (long long)m->sd_free_count,
                (long long)m->sd_block_count);
    if (f->sd_chunk_count != c.g[1].chunks)
        FINDING(F, "spaceman fast chunk count is bad: %lld\n", (long long)f->sd_chunk_count);
    if (f->sd_cib_count != c.g[1].cibs)
        FINDING(F, "spaceman fast cib count is bad: %d\n", int(f->sd_cib_count));
    if (f->sd_cab_count != c.g[1].cabs)
        FINDING(F, "spaceman fast cab count is bad: %d\n", int(f->sd_cab_count));
    if (f->sd_free_count > f->sd_block_count)
        FINDING(F, "spaceman fast free count is too large: %lld > %lld\n", (long long)f->sd_free_count,
                (long long)f->sd_block_count);
}

// The internal pool holds bitmaps, cibs and cabs and is sized at three times what one full set
// needs: 4 chunks and 1 cib make S 5 and the pool 15 blocks.
void check_ip_geometry(check_ctx &c)
{
    spaceman_phys_t *p = c.p;
    if (p->sm_ip_blocks != 3 * c.S)
        FINDING(F, "spaceman IP block count is bad: %lld\n", (long long)p->sm_ip_blocks);
    // One bit per pool block, rounded up to whole 64-bit words and then to whole blocks: 15 pool
    // blocks take 8 bytes and so 1 bitmap block.
    uint64_t bm_bytes = div_up(p->sm_ip_blocks, 64) * 8;
    if (p->sm_ip_bm_blocks != div_up(bm_bytes, c.bs))
        FINDING(F, "spaceman IP bm block count is bad: %d\n", int(p->sm_ip_bm_blocks));
    // The area has room for several copies of each bitmap block, so its size must be the
    // multiplier times the bitmap count. The product is taken in 64 bits so that it cannot wrap
    // and match by chance.
    if (p->sm_ip_bm_area_blocks > SM_IP_BM_AREA_MAX)
        FINDING(F, "spaceman IP bitmap block count is too large: %d\n", int(p->sm_ip_bm_area_blocks));
    else if (uint64_t(p->sm_ip_bm_area_blocks) != uint64_t(p->sm_ip_bm_multiplier) * p->sm_ip_bm_blocks)
        FINDING(F, "spaceman IP bitmap block count is bad: %d\n", int(p->sm_ip_bm_area_blocks));
    // The pool's addresses are measured against the fast device when that has blocks, otherwise
    // against the main one.
    uint64_t limit = p->sm_dev[SM_DEV_FAST].sd_block_count ? p->sm_dev[SM_DEV_FAST].sd_block_count
                                                           : p->sm_dev[SM_DEV_MAIN].sd_block_count;
    if (!p->sm_ip_bm_start || neg(p->sm_ip_bm_start) || p->sm_ip_bm_start >= limit)
        FINDING(F, "spaceman IP bm base address is bad: %lld\n", (long long)p->sm_ip_bm_start);
    if (!p->sm_ip_start || neg(p->sm_ip_start) || p->sm_ip_start >= limit)
        FINDING(F, "spaceman IP base address is bad: %lld\n", (long long)p->sm_ip_start);
}

void check_ip_bitmaps(check_ctx &c)
{
    spaceman_phys_t *p = c.p;
    // Both counts are clamped before they size an array or a loop, so a bad stored value, already
    // counted in check_ip_geometry, cannot drive the work below.
    uint32_t area = std::min<uint32_t>(p->sm_ip_bm_area_blocks, SM_IP_BM_AREA_MAX);
    uint64_t nbm = std::min<uint64_t>(p->sm_ip_bm_blocks, area);
    auto *xids = static_cast<const uint64_t *>(sm_array(c, p->sm_ip_bm_xid_offset, nbm, 8));
    auto *idx = static_cast<const uint16_t *>(sm_array(c, p->sm_ip_bm_index_offset, nbm, 2));
    auto *next = static_cast<const uint16_t *>(sm_array(c, p->sm_ip_bm_next_offset, area, 2));
    uint64_t bits_per = uint64_t(c.bs) * 8;
    if (!xids || !idx) {
        FINDING(F, "spaceman IP bm block count is bad: %d\n", int(p->sm_ip_bm_blocks));
    } else {
        for (uint64_t i = 0; i < nbm; i++) {
            uint64_t x;
            uint16_t slot;
            std::memcpy(&x, xids + i, 8);
            std::memcpy(&slot, idx + i, 2);
            if (x > c.smxid)
                FINDING(F, "spaceman IP bitmap block %d xid %lld > spaceman xid %lld\n", int(i), (long long)x,
                        (long long)c.smxid);
            if (slot >= area) {
                FINDING(F, "spaceman IP bitmap block %d index %d out of range\n", int(i), int(slot));
                continue;
            }
            // Bitmap block i is not at a fixed place: the index array names the slot of the area
            // that holds its current copy.
            uint64_t addr = p->sm_ip_bm_start + slot;
            obj_t *bm = nullptr;
            int err = get_phys(c, 0, addr, &bm);
            if (err) {
                FINDING(F, "spaceman IP bitmap unable to get bitmap block %d @ %lld: %d\n", int(i), (long long)addr,
                        err);
                continue;
            }
            // The last bitmap block is usually only partly used. For a pool of 15 blocks only 15
            // bits count, not all 32768 of a 4096-byte block; a pool that fills it exactly uses
            // the full count.
            uint64_t nbits = bits_per;
            if (i + 1 == nbm && p->sm_ip_blocks % bits_per)
                nbits = p->sm_ip_blocks % bits_per;
            c.ip_bm_free += zero_bits(bm->o_phys, c.bs, nbits);
            obj_release(bm);
        }
        // The most that can be free is the pool of 3 * S less the cibs and cabs, which are in use,
        // and less one block more. With 4 chunks and 1 cib, S is 5 and the limit 15 - 1 - 1 = 13,
        // the same as 2 * 5 + 4 - 1.
        uint64_t cap = 2 * c.S + c.g[0].chunks + c.g[1].chunks;
        if (cap)
            cap--;
        if (c.ip_bm_free > cap)
            FINDING(F, "spaceman IP bitmap has too many free blocks %lld > %lld\n", (long long)c.ip_bm_free,
                    (long long)cap);
    }

    // Free list of bitmap slots.
    uint16_t head = p->sm_ip_bm_free_head, tail = p->sm_ip_bm_free_tail;
    if (head >= area)
        FINDING(F, "spaceman IP bitmap free head %d out of range\n", int(head));
    if (tail >= area)
        FINDING(F, "spaceman IP bitmap free tail %d out of range\n", int(tail));
    if (!next)
        return;
    // First count of the free slots: every link names one free slot, and the head names one more
    // that no link points to. An area of 16 slots with 1 bitmap block has 15 free, so 14 links and
    // a head are expected.
    uint64_t links = 0;
    for (uint32_t i = 0; i < area; i++) {
        uint16_t n;
        std::memcpy(&n, next + i, 2);
        if (n == SM_IP_BM_NONE)
            continue;
        if (n >= area)
            FINDING(F, "spaceman IP bitmap free next %d, value %d invalid\n", int(i), int(n));
        else
            links++;
    }
    int64_t want = int64_t(area) - int64_t(p->sm_ip_bm_blocks);
    uint64_t listed = links + (head < area ? 1 : 0);
    if (int64_t(listed) != want)
        FINDING(F, "spaceman IP bitmap next array free count is wrong, %lld != %d\n", (long long)listed, int(want));
    // Second count, this time following the chain from the head. It shows what the link count
    // cannot: slots that are linked but not reachable make the chain too short. The bound on count
    // stops the walk when the links form a loop.
    if (head < area) {
        uint64_t count = 0;
        uint16_t cur = head;
        while (cur < area && count <= area) {
            count++;
            std::memcpy(&cur, next + cur, 2);
        }
        if (count > area || int64_t(count) > want)
            FINDING(F, "spaceman IP bitmap free list corrupted, too long, count %lld\n", (long long)count);
        else if (int64_t(count) < want)
            FINDING(F, "spaceman IP bitmap free list corrupted, too short, count %lld\n", (long long)count);
    }
}

// One free queue. ip: the internal pool's queue; otherwise the device's.
void check_free_queue(check_ctx &c, uint32_t q)
{
    // Checks a queue's count, the tree's structure, then each entry's xid, order and range, and
    // last that the lengths add up to the count.
    spaceman_free_queue_t *fq = &c.p->sm_fq[q];
    bool ip = q == SFQ_IP;
    const char *pre = ip ? "spaceman IP" : "spaceman";
    uint64_t lo, hi;
    // Entries of the pool's queue must lie in the pool, and if its end wraps the upper bound
    // becomes the largest value. A device's queue may hold blocks from 1 up to the device's size,
    // since block 0 is not one that can be freed.
    if (ip) {
        lo = c.p->sm_ip_start;
        hi = c.p->sm_ip_start + c.p->sm_ip_blocks;
        if (hi < lo)
            hi = ~0ull;
    } else {
        lo = 1;
        hi = c.p->sm_dev[q == SFQ_MAIN ? SM_DEV_MAIN : SM_DEV_FAST].sd_block_count;
    }
    uint64_t cap = ip ? c.p->sm_ip_blocks : hi;
    if (fq->sfq_count > cap)
        FINDING(F, "%s free queue count is too large: %lld > %lld\n", pre, (long long)fq->sfq_count,
                (long long)cap);
    if (!fq->sfq_tree_oid)
        return;
    obj_t *t = nullptr;
    int err = spaceman_fq_tree_get(c.nx, c.sm, q, 0, 0, &t);
    if (err || !t) {
        FINDING(F, "unable to get %s free queue tree: %d\n", pre, err ? err : int(ZE_ENOENT));
        return;
    }
    // The entries are walked only if the tree itself passes, because the walk depends on its nodes
    // being in order.
    if ((err = tree_check(t, false, 0)) != 0) {
        FINDING(F, "%s free queue tree sanity check failed: %d\n", pre, err);
        obj_release(t);
        return;
    }
    spaceman_free_queue_key_t k{0, 0};
    uint64_t v = 0;
    uint32_t kl = sizeof k, vl = sizeof v;
    uint64_t sum = 0, last_xid = 0, last_end = 0;
    bool first = true;
    // The key 0:0 sorts before every real entry, so the first match at or after it is the start of
    // the queue.
    err = tree_lookup_ge(t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
    while (!err) {
        // An entry without an 8-byte value stands for a single block; otherwise the value is the
        // length of the run.
        uint64_t len = vl == sizeof v ? v : 1;
        if (kl != sizeof k) {
            err = nx_corruption_detected();
            break;
        }
        if (k.sfqk_xid > c.smxid)
            FINDING(F, "%s free queue tree entry %lld:%lld xid larger than spaceman xid %lld\n", pre,
                    (long long)k.sfqk_xid, (long long)k.sfqk_paddr, (long long)c.smxid);
        // Keys sort by xid and then by address, and runs of the same xid must not overlap. After
        // 7:100 with length 8, an entry 7:104 is a finding and 7:108 is not.
        if (!first && k.sfqk_xid < last_xid)
            FINDING(F, "%s free queue tree entries out of order: xid %lld < %lld\n", pre, (long long)k.sfqk_xid,
                    (long long)last_xid);
        else if (!first && k.sfqk_xid == last_xid && k.sfqk_paddr < last_end)
            FINDING(F, "%s free queue tree entries out of order: addr %lld < %lld\n", pre,
                    (long long)k.sfqk_paddr, (long long)last_end);
        // The start is checked first, so hi - paddr in the second test cannot go below 0.
        if (k.sfqk_paddr < lo || neg(k.sfqk_paddr) || k.sfqk_paddr >= hi)
            FINDING(F, "%s free queue tree entry %lld:%lld %lld addr is bad\n", pre, (long long)k.sfqk_xid,
                    (long long)k.sfqk_paddr, (long long)len);
        else if (len > hi - k.sfqk_paddr)
            FINDING(F, "%s free queue tree entry %lld:%lld %lld range is bad\n", pre, (long long)k.sfqk_xid,
                    (long long)k.sfqk_paddr, (long long)len);
        sum += len;
        // A new xid starts the end mark afresh. Within one xid it only moves up, so a short run
        // inside a longer one does not hide a later overlap.
        if (first || k.sfqk_xid != last_xid || k.sfqk_paddr + len > last_end)
            last_end = k.sfqk_paddr + len;
        last_xid = k.sfqk_xid;
        first = false;
        // The lookups write the found sizes back, so both are reset to the buffer sizes before the
        // next call. k is the search key and also receives the next entry.
        kl = sizeof k;
        vl = sizeof v;
        err = tree_lookup_gt(t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
    }
    // Running past the last entry gives ZE_ENOENT, the normal end. Anything else means the walk
    // stopped early, and the sum below covers just the part that was read.
    if (err != ZE_ENOENT)
        FINDING(F, "%s free queue tree iteration aborted with error %d\n", pre, err);
    if (sum != fq->sfq_count)
        FINDING(F, "%s free queue count %lld doesn't match count in the free queue: %lld\n", pre,
                (long long)fq->sfq_count, (long long)sum);
    obj_release(t);
}

// Free blocks of a chunk inside the container's blocked-out range.
uint64_t blocked_free(check_ctx &c, uint64_t chunk_start, uint64_t len, const void *bitmap)
{
    const prange_t &r = c.nx->nx_raw->nx_blocked_out_prange;
    if (!r.pr_block_count)
        return 0;
    // Cuts the chunk and the range down to their overlap. For a chunk at 32768 with 32768 blocks
    // and a range at 60000 with 20000 blocks, the overlap is 60000 to 65536, or 5536 blocks.
    uint64_t s = std::max<uint64_t>(chunk_start, r.pr_start_paddr);
    uint64_t e = std::min<uint64_t>(chunk_start + len, r.pr_start_paddr + r.pr_block_count);
    if (e <= s)
        return 0;
    // Without a bitmap the whole chunk counts as free, and so does the overlap.
    if (!bitmap)
        return e - s;
    return zero_bits_range(bitmap, s - chunk_start, e - chunk_start);
}

// Checks one cib and the bitmaps of its chunks, and adds its free blocks to two totals: one from
// the counts stored in the chunk infos, one from the bitmaps. The caller compares both with the
// device's free count.
void check_cib(check_ctx &c, uint32_t d, uint64_t ci_num, uint64_t addr, uint64_t *free_chunks, uint64_t *free_bits)
{
    spaceman_device_t *sd = &c.p->sm_dev[d];
    if (!in_ip(c, addr)) {
        FINDING(F, "spaceman chunk info block %lld addr %lld not within IP block range\n", (long long)ci_num,
                (long long)addr);
    }
    obj_t *o = nullptr;
    int err = get_phys(c, OBJ_TYPE_SPACEMAN_CIB, addr, &o);
    if (err) {
        FINDING(F, "unable to read cib %lld @ %lld: %d\n", (long long)ci_num, (long long)addr, err);
        return;
    }
    auto *cib = static_cast<cib_phys_t *>(o->o_phys);
    // Xids must not grow on the way down: a chunk info is no newer than its cib, and the cib no
    // newer than the space manager.
    uint64_t cxid = cib->cib_o.o_xid;
    if (cxid > c.smxid)
        FINDING(F, "cib %lld xid %lld > spaceman xid %lld\n", (long long)ci_num, (long long)cxid, (long long)c.smxid);
    if (cib->cib_index != ci_num)
        FINDING(F, "cib %lld index %d should be %lld\n", (long long)ci_num, int(cib->cib_index), (long long)ci_num);
    // The last cib holds just the remainder. With 100 chunks per cib and 250 chunks, the third
    // must hold 50; when the division comes out even, the last one is full.
    uint64_t want = c.cib_chunks;
    if (ci_num + 1 == c.g[d].cibs && c.g[d].chunks % c.cib_chunks)
        want = c.g[d].chunks % c.cib_chunks;
    if (cib->cib_chunk_info_count > c.cib_chunks)
        FINDING(F, "cib %lld cib_chunk_info_count %d invalid\n", (long long)ci_num, int(cib->cib_chunk_info_count));
    else if (cib->cib_chunk_info_count != want)
        FINDING(F, "cib %lld chunk info count %d should be %lld\n", (long long)ci_num, int(cib->cib_chunk_info_count),
                (long long)want);
    // The loop is limited by the stored count, by what a cib can hold and by the real size of the
    // object, so a bad count cannot make it read past the block.
    uint32_t n = std::min<uint32_t>(cib->cib_chunk_info_count, uint32_t(c.cib_chunks));
    n = std::min<uint32_t>(n, (o->o_size - sizeof(cib_phys_t)) / sizeof(chunk_info_t));
    chunk_info_t *ents = cib_entries(cib);
    for (uint32_t i = 0; i < n; i++) {
        chunk_info_t ci;
        std::memcpy(&ci, ents + i, sizeof ci);
        uint64_t chunk = ci_num * c.cib_chunks + i;
        if (ci.ci_xid > cxid)
            FINDING(F, "cib %lld chunk info %d xid %lld > cib xid %lld\n", (long long)ci_num, int(i),
                    (long long)ci.ci_xid, (long long)cxid);
        uint64_t want_addr = chunk * c.chunk_blocks;
        if (ci.ci_addr != want_addr)
            FINDING(F, "cib %lld chunk info %d addr %lld should be %lld\n", (long long)ci_num, int(i),
                    (long long)ci.ci_addr, (long long)want_addr);
        // The last chunk of a device may be short: 100000 blocks in chunks of 32768 leave 1696 for
        // the fourth.
        uint32_t want_blocks = uint32_t(c.chunk_blocks);
        if (chunk + 1 == c.g[d].chunks && sd->sd_block_count % c.chunk_blocks)
            want_blocks = uint32_t(sd->sd_block_count % c.chunk_blocks);
        if (ci_blocks(&ci) != want_blocks) {
            FINDING(F, "cib %lld chunk info %d block count %d should be %d\n", (long long)ci_num, int(i),
                    int(ci_blocks(&ci)), int(want_blocks));
            // With a wrong block count the free counts have nothing to be measured against, so the
            // chunk is left out of both totals.
            continue;
        }
        if (ci_free(&ci) > want_blocks)
            FINDING(F, "cib %lld chunk info %d free count %d > chunk block count %d\n", (long long)ci_num, int(i),
                    int(ci_free(&ci)), int(want_blocks));
        // A chunk with bitmap address 0 is entirely free and needs no bitmap block, so the
        // starting value is right for it as it stands.
        uint64_t bm_free = want_blocks;
        obj_t *bm = nullptr;
        bool have_bits = true;
        if (ci.ci_bitmap_addr) {
            if (!in_ip(c, ci.ci_bitmap_addr))
                FINDING(F, "cib %lld ci %d bm addr %lld not within IP block range\n", (long long)ci_num, int(i),
                        (long long)ci.ci_bitmap_addr);
            if ((err = get_phys(c, 0, ci.ci_bitmap_addr, &bm)) != 0) {
                FINDING(F, "cib %lld chunk %d unable to get bitmap block @ %lld: %d\n", (long long)ci_num, int(i),
                        (long long)ci.ci_bitmap_addr, err);
                have_bits = false;
            } else {
                bm_free = zero_bits(bm->o_phys, c.bs, want_blocks);
            }
        } else {
            // Such a chunk leaves one more pool block free, which the pool balance in nx_check has
            // to allow for.
            c.no_bitmap_chunks++;
        }
        if (have_bits && bm_free != ci_free(&ci))
            FINDING(F, "cib %lld ci %d free count %d doesn't match free bits in bitmap block %lld\n",
                    (long long)ci_num, int(i), int(ci_free(&ci)), (long long)ci.ci_bitmap_addr);
        // Recording a block-out takes the range's free blocks out of the main device's free count,
        // while the chunk infos and bitmaps still show them as free. They are subtracted from both
        // totals, each time capped so that the unsigned result cannot wrap.
        uint64_t blocked = 0;
        if (d == SM_DEV_MAIN)
            blocked = blocked_free(c, want_addr, want_blocks, bm ? bm->o_phys : nullptr);
        *free_chunks += ci_free(&ci) - std::min<uint64_t>(blocked, ci_free(&ci));
        *free_bits += bm_free - std::min<uint64_t>(blocked, bm_free);
        if (bm)
            obj_release(bm);
    }
    obj_release(o);
}

// Visits the cibs of a device in order, reaching them directly or through cabs, and compares the
// totals gathered by check_cib with the stored free count.
void check_chunk_infos(check_ctx &c, uint32_t d)
{
    spaceman_device_t *sd = &c.p->sm_dev[d];
    uint64_t cibs = std::min<uint64_t>(sd->sd_cib_count, c.g[d].cibs);
    if (!cibs)
        return;
    // The array at sd_addr_offset has two meanings: with cabs it lists the addresses of the cabs,
    // without them those of the cibs.
    bool cabs = sd->sd_cab_count != 0;
    uint64_t naddr = cabs ? std::min<uint64_t>(sd->sd_cab_count, div_up(cibs, c.cab_cibs)) : cibs;
    auto *addrs = static_cast<const uint64_t *>(sm_array(c, sd->sd_addr_offset, naddr, 8));
    if (!addrs) {
        FINDING(F, "spaceman cib count is bad: %d\n", int(sd->sd_cib_count));
        return;
    }
    uint64_t free_chunks = 0, free_bits = 0;
    obj_t *cab = nullptr;
    uint64_t cab_n = 0;
    uint32_t cab_count = 0;
    bool cab_ok = false;
    for (uint64_t cn = 0; cn < cibs; cn++) {
        uint64_t addr;
        if (cabs) {
            // A new cab is read each time the cib number reaches a multiple of its capacity. The
            // previous one is released first, and the last one after the loop.
            if (cn % c.cab_cibs == 0) {
                if (cab)
                    obj_release(cab);
                cab = nullptr;
                cab_ok = false;
                cab_n = cn / c.cab_cibs;
                uint64_t ca;
                std::memcpy(&ca, addrs + cab_n, 8);
                int err = cab_n < naddr ? get_phys(c, OBJ_TYPE_SPACEMAN_CAB, ca, &cab) : int(ZE_ERANGE);
                if (err) {
                    FINDING(F, "unable to read cab %d @ %lld: %d\n", int(cab_n), (long long)ca, err);
                    cab = nullptr;
                } else {
                    auto *cp = static_cast<cab_phys_t *>(cab->o_phys);
                    cab_count = cp->cab_cib_count;
                    // A count larger than the object can hold leaves cab_ok false, so none of this
                    // cab's entries is read.
                    if (cab_count > (cab->o_size - sizeof(cab_phys_t)) / 8) {
                        FINDING(F, "cab %d @ %lld cab_cib_count %d invalid\n", int(cab_n), (long long)ca,
                                int(cab_count));
                    } else {
                        cab_ok = true;
                        if (cp->cab_o.o_xid > c.smxid)
                            FINDING(F, "cab %d xid %lld > spaceman xid %lld\n", int(cab_n), (long long)cp->cab_o.o_xid,
                                    (long long)c.smxid);
                        if (cp->cab_index != cab_n)
                            FINDING(F, "cab %d index %d should be %d\n", int(cab_n), int(cp->cab_index), int(cab_n));
                        // The last cab holds the remainder: with 507 cibs per cab and 600 cibs,
                        // cab 0 must have 507 and cab 1 must have 93.
                        uint64_t want = c.cab_cibs;
                        if (cab_n + 1 == c.g[d].cabs && c.g[d].cibs % c.cab_cibs)
                            want = c.g[d].cibs % c.cab_cibs;
                        if (cab_count != want)
                            FINDING(F, "cab %d cib count %d should be %d\n", int(cab_n), int(cab_count), int(want));
                    }
                }
            }
            uint64_t slot = cn % c.cab_cibs;
            // Cibs that cannot be reached are passed over without a finding each. Their free
            // blocks are then absent from the totals, so the comparison at the end may fail too.
            if (!cab_ok || slot >= cab_count)
                continue;
            std::memcpy(&addr, cab_entries(static_cast<cab_phys_t *>(cab->o_phys)) + slot, 8);
        } else {
            std::memcpy(&addr, addrs + cn, 8);
        }
        check_cib(c, d, cn, addr, &free_chunks, &free_bits);
    }
    if (cab)
        obj_release(cab);
    if (sd->sd_free_count != free_chunks)
        FINDING(F, "spaceman free count %lld doesn't match free count in chunks %lld\n",
                (long long)sd->sd_free_count, (long long)free_chunks);
    if (sd->sd_free_count != free_bits)
        FINDING(F, "spaceman free count %lld doesn't match free count in bitmap %lld\n",
                (long long)sd->sd_free_count, (long long)free_bits);
}

// Odd values are counted as findings. An error is returned only when the reaper or one of its
// lists cannot be read, and nx_check then ends early.
int check_reaper(check_ctx &c)
{
    nx_reaper_t *r = nullptr;
    int err = nx_reaper_get(c.nx, &r);
    if (err) {
        log_err(FR, __LINE__, "unable to get reaper: %d\n", err);
        return err;
    }
    reaper_phys_t *rp = static_cast<reaper_phys_t *>(r->nr_obj.o_phys);
    // nr_next_id has not been given out yet, so a completed ID must be below it.
    if (rp->nr_done_id >= rp->nr_next_id)
        FINDING(FR, "reaper completed ID 0x%llx not less than next reap ID 0x%llx\n",
                (unsigned long long)rp->nr_done_id, (unsigned long long)rp->nr_next_id);
    if (!(rp->nr_flags & NR_BHM_FLAG))
        FINDING(FR, "reaper needs more cowbell, flags 0x%x\n", rp->nr_flags);
    if (rp->nr_list_tail && !rp->nr_list_head)
        FINDING(FR, "reaper has tail with no head\n");
    obj_class_t row{};
    obj_class_lookup(OBJ_TYPE_NX_REAP_LIST, nullptr, &row);
    // The class's own load check is switched off, as in get_phys, so that a list with bad fields
    // can still be read and reported.
    row.oc_init_loaded = nullptr;
    uint64_t oid = rp->nr_list_head, tail = rp->nr_list_tail;
    uint32_t expect = rp->nr_list_count;
    uint64_t seen = 0;
    // A chain longer than the expected count is cut off; a count of 0 is
    // only good for a single list.
    uint64_t bound = expect ? uint64_t(expect) : 1;
    while (oid) {
        obj_t *o = nullptr;
        err = obj_get(c.nx->nx_cache, OBJ_EPHEMERAL, oid, &row, nullptr, c.bs, nullptr, 0, 0, 0, &o);
        if (err) {
            log_err(FR, __LINE__, "failed to get reap list head: %d\n", err);
            log_err(FR, __LINE__, "reaper check failed with error: %d\n", err);
            obj_release(&r->nr_obj);
            return err;
        }
        seen++;
        auto *l = static_cast<reap_list_phys_t *>(o->o_phys);
        // The capacity follows from the object's size, and the stored maximum must agree with it.
        uint32_t max = (o->o_size - sizeof(reap_list_phys_t)) / sizeof(reap_list_entry_t);
        if (l->nrl_max != max)
            FINDING(FR, "reap list object 0x%llx max record count %u not expected value %u\n",
                    (unsigned long long)oid, l->nrl_max, max);
        if (l->nrl_count > l->nrl_max)
            FINDING(FR, "reap list object 0x%llx record count %d larger than max %d\n", (unsigned long long)oid,
                    int(l->nrl_count), int(l->nrl_max));
        // An index names a slot only below the list's capacity.
        if (l->nrl_first != REAP_LIST_NONE && l->nrl_first >= l->nrl_max)
            FINDING(FR, "reap list object 0x%llx first index %u larger than max %u\n", (unsigned long long)oid,
                    l->nrl_first, l->nrl_max);
        if (l->nrl_last != REAP_LIST_NONE && l->nrl_last >= l->nrl_max)
            FINDING(FR, "reap list object 0x%llx last index %u larger than max %u\n", (unsigned long long)oid,
                    l->nrl_last, l->nrl_max);
        if (l->nrl_free != REAP_LIST_NONE && l->nrl_free >= l->nrl_max)
            FINDING(FR, "reap list object 0x%llx free index %u larger than max %u\n", (unsigned long long)oid,
                    l->nrl_free, l->nrl_max);
        // The list end and the recorded tail must name the same object, so this is tested both
        // ways: the last list must be the tail, and the tail must have no successor. next is
        // copied out before the object is released.
        uint64_t next = l->nrl_next;
        if (!next && oid != tail)
            FINDING(FR, "last reap list object 0x%llx doesn't match tail 0x%llx\n", (unsigned long long)oid,
                    (unsigned long long)tail);
        if (oid == tail && next)
            FINDING(FR, "reap list tail 0x%llx is not last reap list object, next 0x%llx\n", (unsigned long long)oid,
                    (unsigned long long)next);
        obj_release(o);
        // The chain ended early: with 3 lists expected and the end reached at the second, 1 is
        // reported as left.
        if (expect && !next && seen < expect) {
            FINDING(FR, "reap list expected %u objects, but got last reap list object with %u more objects left\n",
                    expect, unsigned(expect - seen));
            break;
        }
        // Also what ends the walk when the lists form a loop, since such a chain has no last
        // object.
        if (next && seen >= bound) {
            FINDING(FR, "reap list expected %u objects, but haven't seen last reap list object yet\n", expect);
            break;
        }
        oid = next;
    }
    obj_release(&r->nr_obj);
    return 0;
}

// The volume's three trees; the root tree only when it is stored in the clear.
void check_volume_trees(check_ctx &c, zemt_t *fs, int idx, uint64_t oid)
{
    struct tree_row {
        const char *name;
        uint32_t subtype;
        uint32_t type;
        uint64_t oid;
    };
    const zemt_sb_t *sb = fs->zm_sb;
    const tree_row rows[3] = {
        {"root", OBJ_SUBTYPE_FSTREE, sb->zemt_root_tree_type, sb->zemt_root_tree_oid},
        {"extentref", OBJ_SUBTYPE_EXTENTREF_TREE, sb->zemt_extentref_tree_type, sb->zemt_extentref_tree_oid},
        {"snap meta", OBJ_SUBTYPE_SNAP_META_TREE, sb->zemt_snap_meta_tree_type, sb->zemt_snap_meta_tree_oid},
    };
    for (const tree_row &row : rows) {
        // An oid of 0 means the volume has no such tree.
        if (!row.oid)
            continue;
        // Skipping an encrypted root tree is logged but is not a finding, so an encrypted volume
        // does not fail the check for this.
        if (row.subtype == OBJ_SUBTYPE_FSTREE && !(sb->zemt_fs_flags & ZEMT_FS_UNENCRYPTED)) {
            log_warn(F, __LINE__, "skipping check of fs[%d] oid %lld fs root tree because it's encrypted\n", idx,
                     (long long)oid);
            continue;
        }
        tree_t *t = nullptr;
        int err = tree_get(fs, row.type, row.oid, 0, 0x42, 0, row.subtype, fs_key_compare, 0, &t);
        // A tree that cannot be opened is logged and not counted, and the other trees are still
        // checked. A tree that opens but is too new or malformed does count.
        if (err) {
            log_warn(F, __LINE__, "unable to get fs %s tree: %d\n", row.name, err);
            continue;
        }
        if (obj_xid(t) > c.smxid)
            FINDING(F, "fs %s tree xid %lld > spaceman xid %lld\n", row.name, (long long)obj_xid(t),
                    (long long)c.smxid);
        if ((err = tree_check(t, false, 0)) != 0)
            FINDING(F, "fs %s tree sanity check failed: %d\n", row.name, err);
        obj_release(t);
    }
}

// Goes through the volume slots of the superblock. A volume or object map that cannot be read is
// only logged, so one bad volume does not keep the others from being checked.
void check_volumes(check_ctx &c)
{
    const obj_cache_services_t *svc = obj_cache_services();
    nx_superblock_t *raw = c.nx->nx_raw;
    // The stored maximum is capped at the size of nx_fs_oid, so a bad value cannot run past the
    // array.
    uint32_t n = std::min<uint32_t>(raw->nx_max_file_systems, NX_MAX_FILE_SYSTEMS);
    for (uint32_t i = 0; i < n; i++) {
        uint64_t oid = raw->nx_fs_oid[i];
        if (!oid)
            continue;
        zemt_t *fs = nullptr;
        int err = svc->fs_get ? svc->fs_get(c.nx, oid, &fs) : int(ZE_ENOTSUP);
        if (err) {
            log_warn(F, __LINE__, "unable to get fs[%d] oid %lld, %d\n", int(i), (long long)oid, err);
            continue;
        }
        // The trees are checked unless the volume's object map cannot be opened or its check
        // returns an error. A volume without an object map still has them checked.
        bool trees = true;
        const uint64_t omap_oid = fs->zm_sb->zemt_omap_oid;
        if (omap_oid) {
            omap_t *om = nullptr;
            err = omap_get(fs, 0, 0, &om);
            if (err) {
                log_warn(F, __LINE__, "unable to get fs[%d] omap %lld: %d\n", int(i), (long long)omap_oid, err);
                trees = false;
            } else {
                // Findings in the map go straight into the shared count; the return value reports
                // only that the check itself could not be completed.
                err = nx_check_omap(fs, om, c.smxid, &c.findings);
                if (err) {
                    log_warn(F, __LINE__, "omap check failed for fs[%d] omap %lld: %d\n", int(i),
                             (long long)omap_oid, err);
                    trees = false;
                }
                omap_put(om);
            }
        }
        if (trees)
            check_volume_trees(c, fs, int(i), oid);
        if (svc->fs_release)
            svc->fs_release(fs);
    }
}

} // namespace

// Gives 0 for no findings and 22 when there are some, the same code as for a missing container.
// Other errors mean that the space manager, the reaper or the container's object map could not be
// read or checked.
int nx_check(nx_t *nx)
{
    if (!nx || !nx->nx_raw)
        return ZE_EINVAL;
    check_ctx c;
    c.nx = nx;
    // Takes a reference that has to be released on each way out, because c.p points into this
    // object throughout.
    int err = spaceman_get(nx, &c.sm);
    if (err) {
        log_err(F, __LINE__, "unable to get spaceman: %d\n", err);
        return err;
    }
    c.p = sm_phys(c.sm);
    c.sm_size = obj_size(&c.sm->sm_obj);
    c.bs = nx->nx_raw->nx_block_size;
    c.smxid = nx_check_spaceman_xid(c.sm);
    // One bitmap block describes one chunk at a bit per block, so 4096-byte blocks give 32768
    // blocks per chunk.
    c.chunk_blocks = uint64_t(c.bs) * 8;
    // 40 bytes are taken by the header of a cib or cab and the rest by entries: a 4096-byte cab
    // holds (4096 - 40) / 8 = 507 addresses. The fallback of 1 keeps these values usable as
    // divisors when the block size is bad.
    c.cib_chunks = c.bs > 40 ? (c.bs - 40) / sizeof(chunk_info_t) : 1;
    c.cab_cibs = c.bs > 40 ? (c.bs - 40) / 8 : 1;
    // Has to come before the checks, which measure the stored values against g and S.
    for (uint32_t d = 0; d < SM_DEV_COUNT; d++) {
        c.g[d] = expected_geom(c, c.p->sm_dev[d].sd_block_count);
        c.S += c.g[d].chunks + c.g[d].cibs + c.g[d].cabs;
    }

    check_geometry(c);
    check_ip_geometry(c);
    check_ip_bitmaps(c);
    check_free_queue(c, SFQ_IP);
    check_chunk_infos(c, SM_DEV_MAIN);
    if (c.p->sm_dev[SM_DEV_FAST].sd_cib_count)
        check_chunk_infos(c, SM_DEV_FAST);
    // The pool has 3 * S blocks and one full set takes S, less one for each chunk without a
    // bitmap, so 2 * S plus those chunks must be free. With S 5 and 2 such chunks, 3 blocks are in
    // use and 12 free. Blocks waiting in the pool's free queue are not yet free in its bitmaps, so
    // both are added.
    uint64_t want_ip = 2 * c.S + c.no_bitmap_chunks, have_ip = c.ip_bm_free + c.p->sm_fq[SFQ_IP].sfq_count;
    if (want_ip != have_ip)
        FINDING(F, "spaceman IP free block count is wrong %lld != %lld\n", (long long)want_ip, (long long)have_ip);
    check_free_queue(c, SFQ_MAIN);
    check_free_queue(c, SFQ_FAST);

    // A container without a reaper oid skips this step; the same holds for the object map below.
    if (nx->nx_raw->nx_reaper_oid && (err = check_reaper(c)) != 0) {
        obj_release(&c.sm->sm_obj);
        return err;
    }

    if (nx->nx_raw->nx_omap_oid) {
        omap_t *om = nullptr;
        err = omap_get(nx, 0, 0, &om);
        if (err) {
            log_err(F, __LINE__, "unable to get omap: %d\n", err);
            obj_release(&c.sm->sm_obj);
            return err;
        }
        if (obj_xid(&om->om_obj) > c.smxid)
            FINDING(F, "omap xid %lld > spaceman xid %lld\n", (long long)obj_xid(&om->om_obj), (long long)c.smxid);
        err = nx_check_omap(nx, om, c.smxid, &c.findings);
        // Released before the error is looked at, so both ways out have given it back.
        omap_put(om);
        if (err) {
            log_err(F, __LINE__, "omap check failed with error: %d\n", err);
            obj_release(&c.sm->sm_obj);
            return err;
        }
    }

    // Comes last, after the container's own object map has passed its check.
    check_volumes(c);
    obj_release(&c.sm->sm_obj);
    return c.findings ? int(ZE_EINVAL) : 0;
}
