// Space manager: class operations, load-time validation, the metazone,
// creation at format time, the internal pool and the free-queue trees.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "nx/spaceman_internal.h"

using namespace smi;

namespace {

// Rounds up to a multiple of 8, so that an array of 64-bit values can follow one of 16-bit values:
// 6 becomes 8, 32 stays 32.
inline uint64_t round8(uint64_t v) { return (v + 7) & ~uint64_t(7); }

constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

// The class table's row for a type, with the storage these objects use.
obj_class_t class_row(uint32_t type, uint32_t storage)
{
    obj_class_t r{};
    obj_class_lookup(type, nullptr, &r);
    r.oc_type |= storage;
    return r;
}

} // namespace

namespace smi {

obj_class_t row_spaceman() { return class_row(OBJ_TYPE_SPACEMAN, OBJ_EPHEMERAL); }

obj_class_t row_cab() { return class_row(OBJ_TYPE_SPACEMAN_CAB, OBJ_PHYSICAL); }

obj_class_t row_cib() { return class_row(OBJ_TYPE_SPACEMAN_CIB, OBJ_PHYSICAL); }

// Bitmap blocks are bits from the first byte to the last, with no object header. Their transaction
// therefore has to be kept beside their address: in ci_xid for chunk bitmaps, in sm_ip_bm_xid for
// those of the internal pool.
obj_class_t row_bitmap()
{
    obj_class_t r{};
    r.oc_type = OBJ_PHYSICAL | OBJ_NOHEADER;
    r.oc_mem_size = sizeof(obj_t);
    return r;
}

// Accepts either a container or a volume, told apart by the object type; both must therefore begin
// with an obj_t. For a volume the container comes from its cache, and is null if it has no cache.
// A container owner leaves *fs null.
nx_t *owner_nx(void *owner, zemt_t **fs)
{
    if (fs)
        *fs = nullptr;
    if (!owner)
        return nullptr;
    obj_t *o = static_cast<obj_t *>(owner);
    if (obj_type(o) == OBJ_TYPE_FS) {
        if (fs)
            *fs = static_cast<zemt_t *>(owner);
        return o->o_cache ? o->o_cache->oc_nx : nullptr;
    }
    return static_cast<nx_t *>(owner);
}

int fs_fields(zemt_t *fs, fs_space_fields_t *out)
{
    // The volume layer supplies this hook, and it may be absent.
    if (!svc().fs_space)
        return ZE_ENOTSUP;
    *out = {};
    int err = svc().fs_space(fs, out);
    // A hook that reports success but leaves one of the four pointers unset is refused, so success
    // here means that all four can be followed.
    if (!err && (!out->fsf_reserve || !out->fsf_quota || !out->fsf_alloc_count || !out->fsf_reserved))
        return ZE_EINVAL;
    return err;
}

// On success the caller owns a reference to the space manager. *ff stays null for the container
// itself and otherwise points at the caller's own store, which must live as long as *ff is used.
int space_open(nx_t *nx, zemt_t *fs, fs_space_fields_t *store, fs_space_fields_t **ff, spaceman_t **sm)
{
    *ff = nullptr;
    *sm = nullptr;
    if (fs) {
        int err = fs_fields(fs, store);
        if (err)
            return err;
        *ff = store;
    }
    return spaceman_get(nx, sm);
}

// Gives the range as start and exclusive end. No range gives equal values, which is what
// blocked_out_overlap tests for.
void blocked_out(nx_t *nx, uint64_t *start, uint64_t *end)
{
    const prange_t &r = nx->nx_raw->nx_blocked_out_prange;
    *start = *end = 0;
    if (r.pr_block_count) {
        *start = r.pr_start_paddr;
        *end = r.pr_start_paddr + r.pr_block_count;
        // A sum that wraps is pinned to the highest address, so a damaged record still covers
        // everything from its start on.
        if (*end < *start)
            *end = ~0ull;
    }
}

uint64_t blocked_out_overlap(nx_t *nx, uint64_t paddr, uint64_t count)
{
    uint64_t s, e;
    blocked_out(nx, &s, &e);
    if (s == e)
        return 0;
    return range_intersect(paddr, paddr + count, s, e, nullptr, nullptr);
}

// Finds a cib's address by one of two routes. Without cabs, sm_addr lists the cibs directly; with
// cabs it lists the cabs, and the cib's address is an entry in one of them. With 500 cibs per cab,
// cib 1203 is entry 203 of cab 2.
int cib_addr(nx_t *nx, spaceman_t *sm, uint32_t d, uint32_t cib, uint64_t *out)
{
    spaceman_phys_t *p = sm_phys(sm);
    spaceman_device_t *sd = &p->sm_dev[d];
    if (cib >= sd->sd_cib_count)
        return nx_corruption_detected();
    if (!sd->sd_cab_count) {
        *out = sm->sm_addr[d][cib];
        return 0;
    }
    obj_t *cab = nullptr;
    int err = get_cab(nx, sm, d, cib / p->sm_cab_cibs, &cab);
    if (err)
        return err;
    *out = cab_entries(static_cast<cab_phys_t *>(cab->o_phys))[cib % p->sm_cab_cibs];
    // The address has been copied out, so the cab need not stay referenced.
    obj_release(cab);
    return 0;
}

int get_cab(nx_t *nx, spaceman_t *sm, uint32_t d, uint32_t cab, obj_t **out)
{
    spaceman_phys_t *p = sm_phys(sm);
    if (cab >= p->sm_dev[d].sd_cab_count)
        return nx_corruption_detected();
    obj_class_t row = row_cab();
    // Device and index go along so that the check on loading can tell a cab that belongs elsewhere
    // from the one asked for.
    spaceman_check_args_t a{p, d, cab};
    return obj_get(nx->nx_cache, 0, sm->sm_addr[d][cab], &row, &a, p->sm_block_size, nullptr, 0, 0, 0, out);
}

// Returns the cib referenced, and the cab above it too when the caller passes cab_out. A caller
// that may move the cib needs that cab, because the cib's new address has to be written there.
// With no cabs on the device *cab_out is null, and the address lives in sm_addr instead.
int get_cib(nx_t *nx, spaceman_t *sm, uint32_t d, uint32_t cib, obj_t **cib_out, obj_t **cab_out, const char *fn)
{
    spaceman_phys_t *p = sm_phys(sm);
    spaceman_device_t *sd = &p->sm_dev[d];
    *cib_out = nullptr;
    if (cab_out)
        *cab_out = nullptr;
    if (cib >= sd->sd_cib_count)
        return nx_corruption_detected();
    uint64_t addr;
    obj_t *cab = nullptr;
    if (sd->sd_cab_count) {
        int err = get_cab(nx, sm, d, cib / p->sm_cab_cibs, &cab);
        if (err) {
            log_err(fn, __LINE__, "error getting cab %d @ %lld: %d\n", int(cib / p->sm_cab_cibs),
                    (long long)sm->sm_addr[d][cib / p->sm_cab_cibs], err);
            return err;
        }
        addr = cab_entries(static_cast<cab_phys_t *>(cab->o_phys))[cib % p->sm_cab_cibs];
    } else {
        addr = sm->sm_addr[d][cib];
    }
    obj_class_t row = row_cib();
    spaceman_check_args_t a{p, d, cib};
    int err = obj_get(nx->nx_cache, 0, addr, &row, &a, p->sm_block_size, nullptr, 0, 0, 0, cib_out);
    if (err) {
        log_err(fn, __LINE__, "error getting cib %d @ %lld: %d\n", int(cib), (long long)addr, err);
        // On failure the caller gets no references, so the cab's must be dropped here.
        if (cab)
            obj_release(cab);
        return err;
    }
    if (cab_out)
        *cab_out = cab;
    else if (cab)
        obj_release(cab);
    return 0;
}

int get_bitmap(nx_t *nx, uint64_t addr, obj_t **out)
{
    obj_class_t row = row_bitmap();
    return obj_get(nx->nx_cache, 0, addr, &row, nullptr, nx_block_size(nx), nullptr, 0, 0, 0, out);
}

// Moves an object to a fresh internal pool block for this transaction and queues the old block for
// freeing. The old block is not overwritten, so the checkpoint that refers to it stays intact. The
// caller must store *new_addr in whatever points at the object: sm_addr, a cab entry or a chunk
// entry.
int move_to_ip(nx_t *nx, spaceman_t *sm, obj_t *o, uint64_t xid, uint64_t *new_addr, const char *fn)
{
    // The old address is saved first, because obj_dirty below is handed the new one.
    uint64_t old = o->o_oid, nb = 0;
    int err = spaceman_ip_block_alloc(nx, sm, xid, &nb);
    if (err) {
        log_err(fn, __LINE__, "failed to allocate block from internal pool: %d\n", err);
        return err;
    }
    err = obj_dirty(o, xid, nb);
    if (err) {
        // The object did not move, so the block just allocated goes back through the free queue.
        spaceman_ip_free(nx, sm, nb, xid);
        return err;
    }
    err = spaceman_ip_free(nx, sm, old, xid);
    // Only logged: the object already lives at its new address, and the caller must still learn
    // that address to record it. The cost is one pool block that stays in use.
    if (err)
        log_err(fn, __LINE__, "failed to free internal pool block %lld: %d\n", (long long)old, err);
    *new_addr = nb;
    return 0;
}

// Sets or clears the bits of one run on the main device, and updates the chunk entry, the device's
// free count and the chunk summary to match. The run must lie within a single chunk, so callers
// split longer ones. *changed gets the number of bits that really flipped, which can be below n.
int chunk_update(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t n, uint64_t xid, bool set, uint64_t *changed,
                 const char *fn)
{
    spaceman_phys_t *p = sm_phys(sm);
    const uint32_t d = SM_DEV_MAIN;
    *changed = 0;
    // With 32768 blocks per chunk and 126 chunks per cib, block 10000000 lies in chunk 305, which
    // is entry 53 of cib 2, at offset 5760.
    uint64_t chunk = paddr / p->sm_chunk_blocks;
    uint32_t cib_i = static_cast<uint32_t>(chunk / p->sm_cib_chunks);
    uint32_t ent = static_cast<uint32_t>(chunk % p->sm_cib_chunks);
    spaceman_device_t *sd = &p->sm_dev[d];

    obj_t *cab = nullptr, *cib = nullptr, *bm = nullptr;
    int err = get_cib(nx, sm, d, cib_i, &cib, &cab, fn);
    if (err)
        return err;
    // Every exit after this point goes through here, since any mix of the three references may be
    // held.
    auto done = [&](int e) {
        if (bm)
            obj_release(bm);
        if (cib)
            obj_release(cib);
        if (cab)
            obj_release(cab);
        return e;
    };
    // Copy-on-write of the cab and cib: a block last written in an earlier
    // transaction is part of a durable checkpoint.
    if (cab) {
        uint32_t cab_i = cib_i / p->sm_cab_cibs;
        // The cab comes before the cib: if the cib moves, its new address is written into the cab,
        // which must by then be writable in this transaction.
        if (obj_xid(cab) < xid) {
            uint64_t nb;
            if ((err = move_to_ip(nx, sm, cab, xid, &nb, fn)))
                return done(err);
            sm->sm_addr[d][cab_i] = nb;
        } else if ((err = obj_dirty(cab, xid, 0))) {
            return done(err);
        }
    }
    // A cib already written in this transaction is changed where it is; moving it again would use
    // up a pool block for each call.
    if (obj_xid(cib) < xid) {
        uint64_t nb;
        if ((err = move_to_ip(nx, sm, cib, xid, &nb, fn)))
            return done(err);
        if (cab)
            cab_entries(static_cast<cab_phys_t *>(cab->o_phys))[cib_i % p->sm_cab_cibs] = nb;
        else
            sm->sm_addr[d][cib_i] = nb;
    } else if ((err = obj_dirty(cib, xid, 0))) {
        return done(err);
    }
    cib_phys_t *cp = static_cast<cib_phys_t *>(cib->o_phys);
    chunk_info_t *ci = &cib_entries(cp)[ent];
    uint64_t clen = ci_blocks(ci);
    uint64_t off = paddr - ci->ci_addr;
    // The entry must describe exactly this chunk before its bitmap is trusted. The address is
    // tested first, so an offset that wrapped below zero is never used.
    if (ci->ci_addr != chunk * p->sm_chunk_blocks || off + n > clen || clen != chunk_len(p, d, chunk))
        return done(nx_corruption_detected());

    if (!ci->ci_bitmap_addr) {
        if (!set) {
            // Nothing to clear in a chunk that was never allocated from.
            return done(ci_free(ci) != ci_blocks(ci) ? nx_corruption_detected() : ZE_EINVAL);
        }
        // A chunk without a bitmap is wholly free by definition, so any other count contradicts
        // the entry.
        if (ci_free(ci) != ci_blocks(ci))
            return done(nx_corruption_detected());
        uint64_t nb;
        err = spaceman_ip_block_alloc(nx, sm, xid, &nb);
        if (err) {
            log_err(fn, __LINE__, "failed to allocate block from internal pool: %d\n", err);
            return done(err);
        }
        obj_class_t row = row_bitmap();
        err = obj_create(nx->nx_cache, 0, nb, &row, nullptr, p->sm_block_size, nullptr, xid, &bm);
        if (err) {
            log_err(fn, __LINE__, "failed to get bitmap object %lld: %d\n", (long long)nb, err);
            spaceman_ip_free(nx, sm, nb, xid);
            return done(err);
        }
        // All bits clear means all blocks free, which matches the entry's count until the run is
        // set below.
        std::memset(bm->o_phys, 0, p->sm_block_size);
        ci->ci_bitmap_addr = nb;
        ci->ci_xid = xid;
        if ((err = obj_dirty(bm, xid, 0)))
            return done(err);
    } else {
        err = get_bitmap(nx, ci->ci_bitmap_addr, &bm);
        if (err) {
            log_err(fn, __LINE__, "failed to get bitmap object %lld: %d\n", (long long)ci->ci_bitmap_addr,
                    err);
            return done(err);
        }
        // The bitmap has no header to read a transaction from, so the entry's ci_xid decides
        // whether it must move. Both fields change together, or a later call would judge the block
        // by the wrong transaction.
        if (ci->ci_xid < xid) {
            uint64_t nb;
            if ((err = move_to_ip(nx, sm, bm, xid, &nb, fn)))
                return done(err);
            ci->ci_bitmap_addr = nb;
            ci->ci_xid = xid;
        } else if ((err = obj_dirty(bm, xid, 0))) {
            return done(err);
        }
    }
    uint64_t *bits = static_cast<uint64_t *>(bm->o_phys);
    uint64_t flips;
    if (set) {
        // Counted before the bits are set, since only blocks that were free may leave the free
        // counts. Setting 10 blocks of which 3 were already set gives flips = 7.
        flips = bitmap_count_bits(bits, 0, off, off + n);
        bitmap_set_range(bits, off, n);
        // Only the count bits are replaced; the other bits of the field are carried over. The
        // subtraction stops at zero instead of wrapping.
        ci->ci_free_count = (ci->ci_free_count & ~CI_COUNT_MASK) | ((ci_free(ci) - std::min<uint64_t>(flips, ci_free(ci))) & CI_COUNT_MASK);
        sd->sd_free_count -= std::min(flips, sd->sd_free_count);
    } else {
        // Here the set bits are counted, again before the change, so blocks that were free already
        // are not added twice.
        flips = bitmap_count_bits(bits, 1, off, off + n);
        bitmap_clear_range(bits, off, n);
        uint64_t nf = std::min<uint64_t>(ci_free(ci) + flips, clen);
        ci->ci_free_count = (ci->ci_free_count & ~CI_COUNT_MASK) | static_cast<uint32_t>(nf);
        // Blocks of the blocked-out range stay out of the free count. Only
        // the ones that flipped count: clearing is idempotent per bit.
        uint64_t bo = flips == n ? blocked_out_overlap(nx, paddr, n) : 0;
        sd->sd_free_count = std::min(sd->sd_free_count + flips - std::min(bo, flips), sd->sd_block_count);
    }
    // The summary is derived from the bitmap, so it is refreshed after the bits have changed.
    spaceman_chunk_summary_update(sm, bits, chunk);
    // The free count, and sm_addr when a cab or cib moved, are part of the space manager's own
    // block, which must be written with this transaction.
    obj_dirty(&sm->sm_obj, xid, 0);
    *changed = flips;
    return done(0);
}

} // namespace smi

// ---- Metazone ---------------------------------------------------------------------------------

spaceman_metazone_t spaceman_metazone_compute(uint32_t block_size, uint64_t block_count)
{
    // The zeroed result has exists = 0, which is the answer for containers under 6 GiB.
    spaceman_metazone_t mz{};
    // The product is taken in 128 bits because a 64-bit one could wrap for a huge block count and
    // pick a small zone.
    unsigned __int128 bytes = static_cast<unsigned __int128>(block_size) * block_count;
    if (bytes < 6 * GiB || block_size == 0)
        return mz;
    uint64_t size;
    if (bytes < 14 * GiB)
        size = 512 * MiB;
    else if (bytes < 28 * GiB)
        size = 1 * GiB;
    else if (bytes < 58 * GiB)
        size = 1536 * MiB;
    else if (bytes < 118 * GiB)
        size = 2 * GiB;
    else if (bytes < 234 * GiB)
        size = 4 * GiB;
    else
        size = 6 * GiB;
    // The zone is the tail of the device, split in two halves. For 26214400 blocks of 4096 bytes
    // (100 GiB) the size is 2 GiB or 524288 blocks: start 25690112, halves meeting at 25952256,
    // end 26214400.
    uint64_t blocks = size / block_size;
    mz.exists = 1;
    mz.start = block_count - blocks;
    mz.encrypted_end = mz.start + blocks / 2;
    mz.unencrypted_start = mz.encrypted_end;
    mz.end = block_count;
    return mz;
}

// ---- Class operations -----------------------------------------------------------------------

int spaceman_phys_init(void *buf, uint32_t size, void *argp)
{
    // Lays out the block of a new space manager from the computed parameters. The addresses of the
    // fixed areas are not known yet; spaceman_create fills them in afterwards.
    auto *a = static_cast<const spaceman_create_args_t *>(argp);
    if (!a || !a->sca_params)
        return ZE_EINVAL;
    const nx_metadata_params_t *mp = a->sca_params;
    auto *p = static_cast<spaceman_phys_t *>(buf);
    if (size < sizeof(*p))
        return ZE_EINVAL;
    p->sm_block_size = static_cast<uint32_t>(mp->mp_block_size);
    p->sm_chunk_blocks = static_cast<uint32_t>(mp->mp_blocks_per_chunk);
    p->sm_cib_chunks = static_cast<uint32_t>(mp->mp_chunks_per_cib);
    p->sm_cab_cibs = static_cast<uint32_t>(mp->mp_cibs_per_cab);
    spaceman_device_t *m = &p->sm_dev[SM_DEV_MAIN], *f = &p->sm_dev[SM_DEV_FAST];
    m->sd_block_count = mp->mp_main_blocks;
    m->sd_chunk_count = mp->mp_main_chunks;
    m->sd_cib_count = static_cast<uint32_t>(mp->mp_main_cibs);
    m->sd_cab_count = static_cast<uint32_t>(mp->mp_main_cabs);
    // Everything starts out free; spaceman_allocated later subtracts what the format itself uses.
    m->sd_free_count = mp->mp_main_blocks;
    f->sd_block_count = mp->mp_tier2_blocks;
    f->sd_chunk_count = mp->mp_tier2_chunks;
    f->sd_cib_count = static_cast<uint32_t>(mp->mp_tier2_cibs);
    f->sd_cab_count = static_cast<uint32_t>(mp->mp_tier2_cabs);
    f->sd_free_count = mp->mp_tier2_blocks;
    p->sm_flags = a->sca_flags;
    p->sm_ip_bm_multiplier = static_cast<uint32_t>(mp->mp_ip_bm_copies);
    p->sm_ip_blocks = mp->mp_ip_blocks;
    p->sm_ip_bm_blocks = static_cast<uint32_t>(mp->mp_ip_bm_blocks);
    p->sm_ip_bm_area_blocks = static_cast<uint32_t>(mp->mp_ip_bm_area_blocks);
    p->sm_fq[SFQ_IP].sfq_node_limit = static_cast<uint16_t>(mp->mp_ip_fq_node_limit);
    p->sm_fq[SFQ_MAIN].sfq_node_limit = static_cast<uint16_t>(mp->mp_main_fq_node_limit);
    p->sm_fq[SFQ_FAST].sfq_node_limit = static_cast<uint16_t>(mp->mp_tier2_fq_node_limit);
    // The arrays follow one another: N transaction ids, N slot indexes, M free-list links, then
    // the main and the fast device's addresses. With N = 1 and M = 16 the indexes start 8 bytes
    // after SM_ARRAYS_OFFSET, the links 16 and the main addresses 48.
    uint64_t N = p->sm_ip_bm_blocks, M = p->sm_ip_bm_area_blocks;
    p->sm_ip_bm_xid_offset = SM_ARRAYS_OFFSET;
    p->sm_ip_bm_index_offset = static_cast<uint32_t>(SM_ARRAYS_OFFSET + 8 * N);
    p->sm_ip_bm_next_offset = static_cast<uint32_t>(p->sm_ip_bm_index_offset + round8(2 * N));
    m->sd_addr_offset = static_cast<uint32_t>(p->sm_ip_bm_next_offset + round8(2 * M));
    f->sd_addr_offset = m->sd_addr_offset + 8 * addr_count(p, SM_DEV_MAIN);
    // The sum is made in 64 bits and tested before the first write through these offsets.
    if (uint64_t(f->sd_addr_offset) + 8 * addr_count(p, SM_DEV_FAST) > size)
        return ZE_EINVAL;
    auto *next = reinterpret_cast<uint16_t *>(static_cast<uint8_t *>(buf) + p->sm_ip_bm_next_offset);
    // All M slots start on the free list in order: with M = 16, slot 0 links to 1 and so on up to
    // 15, which ends the chain. Head is 0 and tail is 15; with no slots both are SM_IP_BM_NONE.
    for (uint64_t i = 0; i < M; i++)
        next[i] = i + 1 < M ? static_cast<uint16_t>(i + 1) : SM_IP_BM_NONE;
    p->sm_ip_bm_free_head = M ? 0 : SM_IP_BM_NONE;
    p->sm_ip_bm_free_tail = M ? static_cast<uint16_t>(M - 1) : SM_IP_BM_NONE;
    return 0;
}

namespace {

bool overlaps(uint64_t s1, uint64_t n1, uint64_t s2, uint64_t n2)
{
    // Ranges that only touch do not overlap, and an empty range overlaps nothing.
    return n1 && n2 && s1 < s2 + n2 && s2 < s1 + n1;
}

// Checks a loaded space manager block before any of its counts or offsets are used. The first
// mismatch ends it with a corruption error. Later steps lean on earlier ones: the layout is
// recomputed only once the block size has been matched against the superblock.
int validate(nx_t *nx, const spaceman_phys_t *p, uint32_t size, uint64_t obj_newest_xid)
{
    const nx_superblock_t *sb = nx->nx_raw;
    const spaceman_device_t *m = &p->sm_dev[SM_DEV_MAIN], *f = &p->sm_dev[SM_DEV_FAST];
    // 1. geometry against the superblock
    if (p->sm_block_size != sb->nx_block_size || p->sm_block_size == 0 || size % p->sm_block_size)
        return nx_corruption_detected();
    // While the container is being formatted the superblock's count is not compared.
    if (!nx->nx_formatting && m->sd_block_count != sb->nx_block_count)
        return nx_corruption_detected();
    // 2. the layout these counts give
    nx_metadata_params_t mp{};
    // Almost every stored size follows from the block size and the two device sizes, so it is
    // recomputed and compared instead of being checked for mere plausibility.
    if (calc_metadata_params(p->sm_block_size, m->sd_block_count, f->sd_block_count, &mp))
        return nx_corruption_detected();
    // Zero cabs and one cab are accepted for each other; from two on the numbers must match
    // exactly.
    auto cab_ok = [](uint64_t stored, uint64_t want) {
        return stored == want || (stored <= 1 && want <= 1);
    };
    if (p->sm_chunk_blocks != mp.mp_blocks_per_chunk || p->sm_cib_chunks != mp.mp_chunks_per_cib ||
        p->sm_cab_cibs != mp.mp_cibs_per_cab || m->sd_chunk_count != mp.mp_main_chunks ||
        m->sd_cib_count != mp.mp_main_cibs || f->sd_chunk_count != mp.mp_tier2_chunks ||
        f->sd_cib_count != mp.mp_tier2_cibs || !cab_ok(m->sd_cab_count, mp.mp_main_cabs) ||
        !cab_ok(f->sd_cab_count, mp.mp_tier2_cabs) || p->sm_ip_blocks != mp.mp_ip_blocks ||
        p->sm_ip_bm_blocks != mp.mp_ip_bm_blocks || p->sm_fq[SFQ_IP].sfq_node_limit != mp.mp_ip_fq_node_limit ||
        p->sm_fq[SFQ_MAIN].sfq_node_limit != mp.mp_main_fq_node_limit)
        return nx_corruption_detected();
    // 3. the IP bitmap area
    uint64_t N = p->sm_ip_bm_blocks, M = p->sm_ip_bm_area_blocks;
    // N must not be zero because ip_search takes a remainder by it. M bounds every slot number
    // used later.
    if (M > SM_IP_BM_AREA_MAX || M != N * uint64_t(p->sm_ip_bm_multiplier) || N == 0)
        return nx_corruption_detected();
    // 4. the arrays fit, in order
    uint64_t xo = p->sm_ip_bm_xid_offset, io = p->sm_ip_bm_index_offset, no = p->sm_ip_bm_next_offset;
    uint64_t mo = m->sd_addr_offset, fo = f->sd_addr_offset;
    // Each array must start at or after the end of the one before, and the last must end inside
    // the block. The 64-bit arrays need offsets divisible by 8 and the 16-bit ones by 2, since
    // spaceman_init turns these offsets into typed pointers.
    if (xo < SM_ARRAYS_OFFSET || io < xo + 8 * N || no < io + round8(2 * N) || mo < no + round8(2 * M) ||
        fo < mo + 8 * uint64_t(addr_count(p, SM_DEV_MAIN)) || fo + 8 * uint64_t(addr_count(p, SM_DEV_FAST)) > size ||
        (xo | mo | fo) & 7 || (io | no) & 1)
        return nx_corruption_detected();
    // 5. counters and queues
    if (m->sd_free_count > m->sd_block_count || f->sd_free_count > f->sd_block_count)
        return nx_corruption_detected();
    for (uint32_t q = 0; q < SFQ_COUNT; q++) {
        const spaceman_free_queue_t *fq = &p->sm_fq[q];
        // Queued blocks without a tree to hold them could never be given back.
        if (fq->sfq_count && !fq->sfq_tree_oid)
            return nx_corruption_detected();
        if (fq->sfq_count >= m->sd_block_count)
            return nx_corruption_detected();
        // A queue cannot hold frees from a transaction later than the one that wrote this block.
        if (fq->sfq_oldest_xid > obj_newest_xid)
            return nx_corruption_detected();
    }
    // 6. free-list ends
    if ((p->sm_ip_bm_free_head != SM_IP_BM_NONE && p->sm_ip_bm_free_head >= M) ||
        (p->sm_ip_bm_free_tail != SM_IP_BM_NONE && p->sm_ip_bm_free_tail >= M))
        return nx_corruption_detected();
    // 7. the fixed areas
    if (f->sd_block_count == 0) {
        uint64_t bc = m->sd_block_count;
        // With no fast device both areas must lie on the main one, clear of each other and of the
        // two checkpoint areas. The limits are written as subtractions so that a huge start or
        // count cannot wrap past them.
        if (!p->sm_ip_bm_start || !p->sm_ip_start || p->sm_ip_bm_start >= bc || M > bc - p->sm_ip_bm_start ||
            p->sm_ip_start >= bc || p->sm_ip_blocks > bc - p->sm_ip_start ||
            overlaps(p->sm_ip_bm_start, M, p->sm_ip_start, p->sm_ip_blocks) ||
            overlaps(p->sm_ip_bm_start, M, sb->nx_xp_desc_base, sb->nx_xp_desc_blocks) ||
            overlaps(p->sm_ip_bm_start, M, sb->nx_xp_data_base, sb->nx_xp_data_blocks) ||
            overlaps(p->sm_ip_start, p->sm_ip_blocks, sb->nx_xp_desc_base, sb->nx_xp_desc_blocks) ||
            overlaps(p->sm_ip_start, p->sm_ip_blocks, sb->nx_xp_data_base, sb->nx_xp_data_blocks))
            return nx_corruption_detected();
    }
    // 8. reserves
    if (p->sm_fs_reserve_alloc_count > p->sm_fs_reserve_block_count)
        return nx_corruption_detected();
    return 0;
}

// core_free is given the size, so the count has to survive until after the call. Both fields are
// then reset, and a later call finds nothing left to free.
void free_summaries(spaceman_t *sm)
{
    for (uint32_t d = 0; d < SM_DEV_COUNT; d++) {
        core_free(sm->sm_summary[d], sm->sm_summary_count[d] * sizeof(uint32_t));
        sm->sm_summary[d] = nullptr;
        sm->sm_summary_count[d] = 0;
    }
}

} // namespace

int spaceman_init(obj_t *o, void *)
{
    // Builds the in-memory side of the space manager around its block: pointers, metazone, chunk
    // summaries and locks. An error leaves no summaries and no locks behind, and sm_locks_inited
    // is set only when all three locks exist.
    auto *sm = reinterpret_cast<spaceman_t *>(o);
    spaceman_phys_t *p = sm_phys(sm);
    nx_t *nx = o->o_cache ? o->o_cache->oc_nx : nullptr;
    if (!nx || !nx->nx_raw || o->o_size < sizeof(spaceman_phys_t))
        return nx_corruption_detected();
    bool fresh = (o->o_flags & OBJ_F_NEW) != 0;
    // A new object is still being laid out; its areas are not placed yet.
    if (!fresh) {
        int err = validate(nx, p, o->o_size, o->o_xid);
        if (err)
            return err;
    }
    auto *base = static_cast<uint8_t *>(o->o_phys);
    // These pointers lead straight into the object's block, so a store through them alters what
    // will be written to disk and calls for obj_dirty on the space manager.
    sm->sm_ip_bm_xid = reinterpret_cast<uint64_t *>(base + p->sm_ip_bm_xid_offset);
    sm->sm_ip_bm_index = reinterpret_cast<uint16_t *>(base + p->sm_ip_bm_index_offset);
    sm->sm_ip_bm_next = reinterpret_cast<uint16_t *>(base + p->sm_ip_bm_next_offset);
    for (uint32_t d = 0; d < SM_DEV_COUNT; d++)
        sm->sm_addr[d] = reinterpret_cast<uint64_t *>(base + p->sm_dev[d].sd_addr_offset);
    sm->sm_ip_cursor = 0;
    sm->sm_cursor[0] = sm->sm_cursor[1] = 0;
    // A loaded object was written by its own transaction, so that one is durable; a new one has
    // nothing durable behind it.
    sm->sm_durable_xid = fresh ? 0 : o->o_xid;
    for (auto &t : sm->sm_fq_tree)
        t = nullptr;
    spaceman_metazone_t mz = spaceman_metazone_compute(p->sm_block_size, p->sm_dev[SM_DEV_MAIN].sd_block_count);
    if (!mz.exists) {
        log_info("spaceman_init", __LINE__,
                 "not creating spaceman metazone, container is only %llu bytes, block_size %llu block count %llu\n",
                 (unsigned long long)(uint64_t(p->sm_block_size) * p->sm_dev[SM_DEV_MAIN].sd_block_count),
                 (unsigned long long)p->sm_block_size, (unsigned long long)p->sm_dev[SM_DEV_MAIN].sd_block_count);
    } else {
        log_info("spaceman_init", __LINE__,
                 "spaceman metazone of size %llu blocks (encrypted: %lld-%lld unencrypted: %lld-%lld)\n",
                 (unsigned long long)(mz.end - mz.start), (long long)mz.start, (long long)mz.encrypted_end,
                 (long long)mz.unencrypted_start, (long long)mz.end);
    }
    sm->sm_mz_exists = mz.exists;
    sm->sm_mz_start = mz.start;
    sm->sm_mz_encrypted_end = mz.encrypted_end;
    sm->sm_mz_unencrypted_start = mz.unencrypted_start;
    sm->sm_mz_end = mz.end;
    for (uint32_t d = 0; d < SM_DEV_COUNT; d++) {
        uint64_t n = p->sm_dev[d].sd_chunk_count;
        sm->sm_summary[d] = nullptr;
        sm->sm_summary_count[d] = 0;
        if (!n)
            continue;
        sm->sm_summary[d] = static_cast<uint32_t *>(core_calloc(n, sizeof(uint32_t)));
        if (!sm->sm_summary[d]) {
            free_summaries(sm);
            return ZE_ENOMEM;
        }
        sm->sm_summary_count[d] = n;
        // Until a chunk's bitmap has been looked at, its summary claims one free run as long as a
        // whole chunk, touching both ends. Such a summary is only a first assumption;
        // spaceman_chunk_summary_update replaces it with what the bitmap says.
        for (uint64_t c = 0; c < n; c++)
            sm->sm_summary[d][c] = (p->sm_chunk_blocks & SM_SUM_RUN_MASK) | SM_SUM_FIRST_FREE | SM_SUM_LAST_FREE;
    }
    // If one of the locks fails, those made before it are destroyed in reverse, so either all
    // three exist or none.
    int err = mutex_init_named(&sm->sm_lock, "spaceman-lock");
    if (!err) {
        err = mutex_init_named(&sm->sm_ip_lock, "spaceman-ip-lock");
        if (!err) {
            err = mutex_init_named(&sm->sm_free_lock, "spaceman-free-lock");
            if (err)
                mutex_destroy(&sm->sm_ip_lock);
        }
        if (err)
            mutex_destroy(&sm->sm_lock);
    }
    if (err) {
        free_summaries(sm);
        return err;
    }
    sm->sm_locks_inited = 1;
    return 0;
}

int spaceman_fini(obj_t *o)
{
    auto *sm = reinterpret_cast<spaceman_t *>(o);
    // Runs under the cache mutex: the queue trees are ephemeral, so their
    // references are dropped in place (nothing else happens to an ephemeral
    // object at its last release). A cache being destroyed frees objects in
    // hash order, the trees maybe first: they are not touched then.
    const bool purging = o->o_cache && o->o_cache->oc_destroying;
    for (auto &t : sm->sm_fq_tree) {
        // The count is lowered directly because the cache mutex is already held; this gives up the
        // reference that spaceman_fq_tree_get kept for sm_fq_tree.
        if (t && !purging && t->o_refcnt)
            t->o_refcnt--;
        t = nullptr;
    }
    free_summaries(sm);
    // The flag is clear when spaceman_init failed, and then there are no locks to destroy.
    if (sm->sm_locks_inited) {
        sm->sm_locks_inited = 0;
        mutex_destroy(&sm->sm_free_lock);
        mutex_destroy(&sm->sm_ip_lock);
        mutex_destroy(&sm->sm_lock);
    }
    return 0;
}

int spaceman_cab_check_raw(const spaceman_phys_t *p, uint32_t d, uint32_t index, const void *buf, uint32_t bs)
{
    auto *cab = static_cast<const cab_phys_t *>(buf);
    // The device number is tested before it indexes sm_dev.
    if (bs != p->sm_block_size || d >= SM_DEV_COUNT)
        return nx_corruption_detected();
    const spaceman_device_t *sd = &p->sm_dev[d];
    // The count must equal what the geometry gives for this cab and also fit in the block, so that
    // readers of the entries stay inside the buffer.
    uint64_t max = (bs - sizeof(cab_phys_t)) / 8;
    if (index >= sd->sd_cab_count || cab->cab_index != index || cab->cab_cib_count != cab_len(p, d, index) ||
        cab->cab_cib_count > max)
        return nx_corruption_detected();
    return 0;
}

int spaceman_cib_check_raw(const spaceman_phys_t *p, uint32_t d, uint32_t index, const void *buf, uint32_t bs)
{
    auto *cib = static_cast<const cib_phys_t *>(buf);
    if (bs != p->sm_block_size || d >= SM_DEV_COUNT)
        return nx_corruption_detected();
    const spaceman_device_t *sd = &p->sm_dev[d];
    // As for cabs, but an entry here is a whole chunk_info_t.
    uint64_t max = (bs - sizeof(cib_phys_t)) / sizeof(chunk_info_t);
    if (index >= sd->sd_cib_count || cib->cib_index != index ||
        cib->cib_chunk_info_count != cib_len(p, d, index) || cib->cib_chunk_info_count > max)
        return nx_corruption_detected();
    return 0;
}

namespace smi {

namespace {

// Reads one block straight from the device, not through the object cache, so the checksum has to
// be verified here. Creation uses this for blocks it also wrote directly.
int read_checked(nx_t *nx, uint64_t addr, void *buf, uint32_t bs)
{
    int err = dev_read(nx->nx_dev, addr, 1, buf, nullptr);
    if (!err)
        err = obj_checksum_verify_phys(buf, bs);
    return err;
}

} // namespace

int read_cab(nx_t *nx, const spaceman_phys_t *p, uint32_t d, uint32_t index, uint64_t addr, void *buf, uint32_t bs)
{
    int err = read_checked(nx, addr, buf, bs);
    // The checksum shows that the block is whole, the raw check that it is the cab expected at
    // this place.
    return err ? err : spaceman_cab_check_raw(p, d, index, buf, bs);
}

int read_cib(nx_t *nx, const spaceman_phys_t *p, uint32_t d, uint32_t index, uint64_t addr, void *buf, uint32_t bs)
{
    int err = read_checked(nx, addr, buf, bs);
    return err ? err : spaceman_cib_check_raw(p, d, index, buf, bs);
}

} // namespace smi

namespace {

// A cached cab or cib: a block of the container; its header is checked only
// when the caller says where it belongs.
int check_loaded(obj_t *o, void *args,
                 int (*raw)(const spaceman_phys_t *, uint32_t, uint32_t, const void *, uint32_t))
{
    nx_t *nx = o->o_cache ? o->o_cache->oc_nx : nullptr;
    if (!nx || o->o_size != nx_block_size(nx))
        return nx_corruption_detected();
    auto *a = static_cast<const spaceman_check_args_t *>(args);
    if (!a)
        return 0;
    return raw(a->sck_sm, a->sck_dev, a->sck_index, o->o_phys, o->o_size);
}

} // namespace

int spaceman_cab_check(obj_t *o, void *args) { return check_loaded(o, args, spaceman_cab_check_raw); }

int spaceman_cib_check(obj_t *o, void *args) { return check_loaded(o, args, spaceman_cib_check_raw); }

// ---- Lookup ------------------------------------------------------------------------------------

int spaceman_get(nx_t *nx, spaceman_t **out)
{
    *out = nullptr;
    // A reference is returned on success, and the caller must release it.
    if (!nx || !nx->nx_raw)
        return ZE_EINVAL;
    if (nx->nx_spaceman) {
        obj_retain(&nx->nx_spaceman->sm_obj);
        *out = nx->nx_spaceman;
        return 0;
    }
    obj_class_t row = row_spaceman();
    obj_t *o = nullptr;
    int err = obj_get(nx->nx_cache, 0, nx->nx_raw->nx_spaceman_oid, &row, nullptr, 0, nullptr, 0, 0, 0, &o);
    if (err)
        return err;
    nx->nx_spaceman = reinterpret_cast<spaceman_t *>(o);
    // obj_get's reference goes to the caller. This second one belongs to nx_spaceman, so the
    // object stays loaded after the caller lets go and later calls take the short path above.
    obj_retain(o);      // the container's own reference
    *out = nx->nx_spaceman;
    return 0;
}

// ---- Internal pool -----------------------------------------------------------------------------

int spaceman_ip_bm_block_alloc(nx_t *, spaceman_t *sm, uint64_t *out)
{
    // Takes the slot at the head of the free list. spaceman_ip_bm_free appends at the tail, so
    // slots are reused in the order in which they were released.
    spaceman_phys_t *p = sm_phys(sm);
    uint16_t head = p->sm_ip_bm_free_head;
    if (head == SM_IP_BM_NONE)
        return ZE_ENOSPC;
    if (head >= p->sm_ip_bm_area_blocks)
        return nx_corruption_detected();
    // Taking the last slot empties the list, so the tail must be cleared along with the head; the
    // head becomes SM_IP_BM_NONE through the last slot's own link.
    if (head == p->sm_ip_bm_free_tail)
        p->sm_ip_bm_free_tail = SM_IP_BM_NONE;
    p->sm_ip_bm_free_head = sm->sm_ip_bm_next[head];
    sm->sm_ip_bm_next[head] = SM_IP_BM_NONE;
    *out = p->sm_ip_bm_start + head;
    return 0;
}

int spaceman_ip_bm_free(nx_t *, spaceman_t *sm, uint64_t paddr)
{
    spaceman_phys_t *p = sm_phys(sm);
    if (paddr < p->sm_ip_bm_start || paddr - p->sm_ip_bm_start >= p->sm_ip_bm_area_blocks)
        return ZE_EINVAL;
    auto slot = static_cast<uint16_t>(paddr - p->sm_ip_bm_start);
    uint16_t tail = p->sm_ip_bm_free_tail;
    // The tail comes from disk and is about to index the link array.
    if (tail != SM_IP_BM_NONE && tail >= p->sm_ip_bm_area_blocks)
        return nx_corruption_detected();
    if (tail != SM_IP_BM_NONE)
        sm->sm_ip_bm_next[tail] = slot;
    sm->sm_ip_bm_next[slot] = SM_IP_BM_NONE;
    p->sm_ip_bm_free_tail = slot;
    // On an empty list the slot becomes both ends.
    if (p->sm_ip_bm_free_head == SM_IP_BM_NONE)
        p->sm_ip_bm_free_head = slot;
    return 0;
}

namespace {

// Bits covered by IP bitmap i (the last covers the remainder, or a full block).
uint64_t ip_bm_bits(const spaceman_phys_t *p, uint64_t i)
{
    // With 4096-byte blocks one bitmap covers 32768 pool blocks. A pool of 40000 needs two: the
    // first covers 32768, the second the remaining 7232.
    uint64_t per = uint64_t(p->sm_block_size) * 8;
    uint64_t rem = p->sm_ip_blocks % per;
    if (i + 1 == p->sm_ip_bm_blocks && rem)
        return rem;
    return per;
}

// The IP bitmap block i, for change in xid (moved to a new slot when it was
// last written earlier).
int ip_bm_get_modify(nx_t *nx, spaceman_t *sm, uint64_t i, uint64_t xid, obj_t **out)
{
    spaceman_phys_t *p = sm_phys(sm);
    *out = nullptr;
    uint16_t slot = sm->sm_ip_bm_index[i];
    if (slot >= p->sm_ip_bm_area_blocks)
        return nx_corruption_detected();
    obj_t *bm = nullptr;
    int err = get_bitmap(nx, p->sm_ip_bm_start + slot, &bm);
    if (err)
        return err;
    // The first change in a transaction writes the bitmap to a new slot and leaves the old copy
    // unchanged; later changes in the same transaction reuse that slot. sm_ip_bm_xid records which
    // case applies, as the block itself carries no transaction.
    if (sm->sm_ip_bm_xid[i] != xid) {
        uint64_t nb = 0;
        err = spaceman_ip_bm_block_alloc(nx, sm, &nb);
        if (!err)
            err = obj_dirty(bm, xid, nb);
        if (err) {
            obj_release(bm);
            return err;
        }
        // The old slot goes to the tail of the list, so all the other free slots are handed out
        // before it is overwritten.
        spaceman_ip_bm_free(nx, sm, p->sm_ip_bm_start + slot);
        sm->sm_ip_bm_index[i] = static_cast<uint16_t>(nb - p->sm_ip_bm_start);
        sm->sm_ip_bm_xid[i] = xid;
        obj_dirty(&sm->sm_obj, xid, 0);
    } else if ((err = obj_dirty(bm, xid, 0))) {
        obj_release(bm);
        return err;
    }
    *out = bm;
    return 0;
}

// Finds a free pool block at or after the cursor, wraps around to the start, and marks it used.
// The caller holds sm_ip_lock when other threads may be at work.
int ip_search(nx_t *nx, spaceman_t *sm, uint64_t xid, uint64_t *out)
{
    spaceman_phys_t *p = sm_phys(sm);
    uint64_t per = uint64_t(p->sm_block_size) * 8;
    uint64_t N = p->sm_ip_bm_blocks;
    uint64_t cur = sm->sm_ip_cursor < p->sm_ip_blocks ? sm->sm_ip_cursor : 0;
    uint64_t first = cur / per, first_off = cur % per;
    // N + 1 steps, because the bitmap holding the cursor is visited twice: from the cursor on
    // first, up to the cursor last. With two bitmaps covering 32768 and 7232 blocks and the cursor
    // at 33000, the steps search bitmap 1 from bit 232, all of bitmap 0, then bits 0 to 231 of
    // bitmap 1.
    for (uint64_t step = 0; step <= N; step++) {
        uint64_t i = (first + step) % N;
        uint64_t lo = step == 0 ? first_off : 0;
        uint64_t hi = step == N ? first_off : ip_bm_bits(p, i);
        if (lo >= hi)
            continue;
        uint16_t slot = sm->sm_ip_bm_index[i];
        if (slot >= p->sm_ip_bm_area_blocks)
            return nx_corruption_detected();
        obj_t *bm = nullptr;
        int err = get_bitmap(nx, p->sm_ip_bm_start + slot, &bm);
        if (err)
            return err;
        uint64_t pos;
        bool found = bitmap_find_next(0, static_cast<uint64_t *>(bm->o_phys), lo, hi - lo, &pos);
        // The search only reads. The bitmap is fetched again for change once a bit has been found,
        // so full bitmaps are passed over without being moved or dirtied.
        obj_release(bm);
        if (!found)
            continue;
        err = ip_bm_get_modify(nx, sm, i, xid, &bm);
        if (err)
            return err;
        bitmap_set_range(static_cast<uint64_t *>(bm->o_phys), pos, 1);
        obj_release(bm);
        uint64_t rel = i * per + pos;
        *out = p->sm_ip_start + rel;
        // The next search starts just after this block, which spreads allocations over the pool
        // instead of refilling its beginning.
        sm->sm_ip_cursor = rel + 1 >= p->sm_ip_blocks ? 0 : rel + 1;
        return 0;
    }
    return ZE_ENOSPC;
}

} // namespace

int spaceman_ip_block_alloc(nx_t *nx, spaceman_t *sm, uint64_t xid, uint64_t *out)
{
    *out = 0;
    // Blocks are handed out only to the current transaction, because the bitmap change is recorded
    // under its xid.
    if (!svc().tx_xid_is_current(nx, xid) || bs_of(sm) == 0)
        return ZE_EINVAL;
    pthread_mutex_lock(&sm->sm_ip_lock);
    int err = ip_search(nx, sm, xid, out);
    // A full pool may still have frees waiting in its queue. If some can be completed, the search
    // runs once more, all under the same hold of sm_ip_lock.
    if (err == ZE_ENOSPC && spaceman_free_completed(nx, sm, SFQ_IP, xid) > 0)
        err = ip_search(nx, sm, xid, out);
    pthread_mutex_unlock(&sm->sm_ip_lock);
    if (err == ZE_ENOSPC)
        log_err("spaceman_ip_block_alloc", __LINE__, "unable to find free IP block or free pending free IP blocks\n");
    return err;
}

int spaceman_ip_free(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t xid)
{
    // The block is only queued here and its bit stays set, so it cannot be handed out again yet.
    // The bit is cleared by spaceman_ip_return once the free is durable.
    spaceman_phys_t *p = sm_phys(sm);
    if (paddr < p->sm_ip_start || paddr - p->sm_ip_start >= p->sm_ip_blocks)
        return ZE_EINVAL;
    pthread_mutex_lock(&sm->sm_ip_lock);
    int err = spaceman_fq_tree_insert(nx, sm, SFQ_IP, paddr, 1, xid);
    pthread_mutex_unlock(&sm->sm_ip_lock);
    return err;
}

// Clears a run of the internal pool in its IP bitmaps (a durable free).
int smi::spaceman_ip_return(nx_t *nx, spaceman_t *sm, uint64_t paddr, uint64_t count, uint64_t xid)
{
    spaceman_phys_t *p = sm_phys(sm);
    // Written so that no sum wraps: count is limited to the pool size before it is subtracted from
    // it.
    if (paddr < p->sm_ip_start || count > p->sm_ip_blocks || paddr - p->sm_ip_start > p->sm_ip_blocks - count) {
        log_err("spaceman_free_completed", __LINE__, "attempt to free block(s) outside of internal pool: %llx:%llx\n",
                (unsigned long long)paddr, (unsigned long long)count);
        return ZE_EINVAL;
    }
    // The device is told to drop the contents while the bits still mark the blocks as used. After
    // clearing them, a block could already hold new data.
    dev_unmap(nx->nx_dev, paddr, count * p->sm_block_size);
    uint64_t per = uint64_t(p->sm_block_size) * 8;
    uint64_t rel = paddr - p->sm_ip_start, left = count;
    while (left) {
        uint64_t i = rel / per, off = rel % per;
        // A run may cross from one bitmap to the next. With 32768 bits each, 20 blocks from 32760
        // clear 8 bits at the end of one and 12 at the start of the next.
        uint64_t n = std::min(left, per - off);
        obj_t *bm = nullptr;
        int err = ip_bm_get_modify(nx, sm, i, xid, &bm);
        if (err)
            return err;
        bitmap_clear_range(static_cast<uint64_t *>(bm->o_phys), off, n);
        obj_release(bm);
        rel += n;
        left -= n;
    }
    return 0;
}

// ---- Free-queue trees ----------------------------------------------------------------------------

int spaceman_fq_tree_get(nx_t *nx, spaceman_t *sm, uint32_t q, uint64_t xid, int create, obj_t **out)
{
    *out = nullptr;
    if (q >= SFQ_COUNT)
        return ZE_EINVAL;
    // Once opened, a tree stays in sm_fq_tree, and each caller gets a reference of its own.
    if (sm->sm_fq_tree[q]) {
        obj_retain(sm->sm_fq_tree[q]);
        *out = sm->sm_fq_tree[q];
        return 0;
    }
    spaceman_free_queue_t *fq = fq_of(sm, q);
    btree_node_t *root = nullptr;
    int err;
    if (fq->sfq_tree_oid) {
        err = btree_get(nx, fq->sfq_tree_oid, 0, BTREE_EPHEMERAL, 0, OBJ_SUBTYPE_SPACEMAN_FREE_QUEUE,
                        spaceman_fq_key_compare, xid, &root);
    } else {
        // No tree and no wish to create one is a success with *out null, meaning an empty queue.
        // Callers must test *out as well as the error.
        if (!create)
            return 0;
        err = btree_create(nx, SM_FQ_TREE_FLAGS, OBJ_SUBTYPE_SPACEMAN_FREE_QUEUE, bs_of(sm),
                           sizeof(spaceman_free_queue_key_t), sizeof(uint64_t), spaceman_fq_key_compare, xid, &root);
        if (!err) {
            // The tree's id is stored in the space manager's block, which is how the tree is found
            // again after a reload.
            fq->sfq_tree_oid = root->bn_obj.o_oid;
            obj_dirty(&sm->sm_obj, xid, 0);
        }
    }
    if (err)
        return err;
    sm->sm_fq_tree[q] = &root->bn_obj;
    // One reference stays with sm_fq_tree until spaceman_fini; this one is the caller's.
    obj_retain(&root->bn_obj);
    *out = &root->bn_obj;
    return 0;
}

// Prints one queue record as transaction:address and a block count, such as "57:81920 4". Key and
// value are copied out first because they may not be aligned. The return value is that of
// snprintf, so it can exceed len when the text was cut.
int spaceman_fq_format(char *buf, size_t len, const void *key, uint32_t klen, const void *val, uint32_t vlen)
{
    char k[64], v[32];
    if (klen == sizeof(spaceman_free_queue_key_t)) {
        spaceman_free_queue_key_t fk;
        std::memcpy(&fk, key, sizeof fk);
        std::snprintf(k, sizeof k, "%lld:%lld", (long long)fk.sfqk_xid, (long long)fk.sfqk_paddr);
    } else {
        std::snprintf(k, sizeof k, "<BAD-KEY-LEN>");
    }
    if (vlen == 8) {
        uint64_t n;
        std::memcpy(&n, val, 8);
        std::snprintf(v, sizeof v, "%lld", (long long)n);
    } else if (vlen == 0 || vlen == BTREE_GHOST_LEN) {
        // A record without a value stands for a single block.
        std::snprintf(v, sizeof v, "%d", 1);
    } else {
        std::snprintf(v, sizeof v, "<BAD-VAL-LEN>");
    }
    return std::snprintf(buf, len, "%s %s", k, v);
}

// ---- Creation ------------------------------------------------------------------------------------

namespace {

// Collects the fixed areas in the order they are placed and joins an area to the last one when it
// follows directly: (1, 8) and then (9, 24) become (1, 32). Fewer ranges mean fewer passes of
// spaceman_allocated at the end.
struct Ranges {
    std::vector<prange_t> r;
    void add(uint64_t s, uint64_t n)
    {
        if (!n)
            return;
        if (!r.empty() && r.back().pr_start_paddr + r.back().pr_block_count == s) {
            r.back().pr_block_count += n;
            return;
        }
        if (r.size() == r.capacity())
            r.reserve(r.size() + 64);
        r.push_back({s, n});
    }
};

// A one-block buffer that starts out zeroed; spaceman_create writes such a buffer as an empty
// bitmap.
struct Blk {
    std::vector<uint8_t> b;
    explicit Blk(uint32_t bs) : b(bs) {}
    void *p() { return b.data(); }
};

int write_checksummed(nx_t *nx, uint64_t addr, void *buf, uint32_t bs)
{
    // The checksum covers the final contents and is stored in the buffer itself, so nothing may
    // change between here and the write.
    obj_checksum_set_phys(nx, buf, bs);
    return dev_write(nx->nx_dev, addr, 1, buf, nullptr);
}

} // namespace

// Marks a run allocated by editing cibs and chunk bitmaps directly on the device, in place. Unlike
// chunk_update it moves nothing and does not go through the cache for them, which suits creation,
// when no checkpoint refers to these blocks yet. One cab and one cib are held at a time, and a cib
// is written back when the run leaves it.
int spaceman_allocated(nx_t *nx, spaceman_t *sm, uint32_t d, uint64_t paddr, uint64_t count, uint64_t xid)
{
    spaceman_phys_t *p = sm_phys(sm);
    const uint32_t bs = p->sm_block_size;
    spaceman_device_t *sd = &p->sm_dev[SM_DEV_MAIN];
    if (d != SM_DEV_MAIN || count > sd->sd_block_count || paddr > sd->sd_block_count - count)
        return ZE_EINVAL;
    Blk cab(bs), cib(bs), bm(bs);
    // -1 means that nothing is loaded.
    int64_t cur_cab = -1, cur_cib = -1;
    auto flush_cib = [&]() -> int {
        if (cur_cib < 0)
            return 0;
        uint64_t a;
        // This relies on the buffer still holding the cab of the loaded cib.
        if (sd->sd_cab_count)
            a = cab_entries(static_cast<cab_phys_t *>(cab.p()))[cur_cib % p->sm_cab_cibs];
        else
            a = sm->sm_addr[SM_DEV_MAIN][cur_cib];
        return write_checksummed(nx, a, cib.p(), bs);
    };
    uint64_t left = count, pos = paddr;
    int err = 0;
    while (left && !err) {
        uint64_t chunk = pos / p->sm_chunk_blocks;
        uint32_t ci_i = static_cast<uint32_t>(chunk / p->sm_cib_chunks), ent = static_cast<uint32_t>(chunk % p->sm_cib_chunks);
        if (ci_i != cur_cib) {
            // The old cib must be flushed before the cab buffer is reloaded, because flush_cib
            // takes its address from that buffer.
            if ((err = flush_cib()))
                break;
            cur_cib = -1;
            uint64_t a;
            if (sd->sd_cab_count) {
                uint32_t cb = ci_i / p->sm_cab_cibs;
                if (cb != cur_cab) {
                    if (cb >= sd->sd_cab_count)
                        return nx_corruption_detected();
                    err = read_cab(nx, p, SM_DEV_MAIN, cb, sm->sm_addr[SM_DEV_MAIN][cb], cab.p(), bs);
                    if (err) {
                        log_err("spaceman_allocated", __LINE__, "failed to read cab %d: %d\n", int(cb), err);
                        return err;
                    }
                    cur_cab = cb;
                }
                a = cab_entries(static_cast<cab_phys_t *>(cab.p()))[ci_i % p->sm_cab_cibs];
            } else {
                if (ci_i >= sd->sd_cib_count)
                    return nx_corruption_detected();
                a = sm->sm_addr[SM_DEV_MAIN][ci_i];
            }
            err = read_cib(nx, p, SM_DEV_MAIN, ci_i, a, cib.p(), bs);
            if (err) {
                log_err("spaceman_allocated", __LINE__, "failed to read cib %d: %d\n", int(ci_i), err);
                return err;
            }
            cur_cib = ci_i;
        }
        chunk_info_t *ci = &cib_entries(static_cast<cib_phys_t *>(cib.p()))[ent];
        uint64_t clen = ci_blocks(ci);
        uint64_t off = pos - chunk * p->sm_chunk_blocks;
        if (ci->ci_addr != chunk * p->sm_chunk_blocks || clen != chunk_len(p, SM_DEV_MAIN, chunk) || off >= clen)
            return nx_corruption_detected();
        // The run is cut at the end of the chunk. With 32768-block chunks, 100 blocks from 32760
        // take 8 in chunk 0 and 92 in chunk 1.
        uint64_t n = std::min(left, clen - off);
        // The first allocation in a chunk gives it a bitmap. The address lands in the buffered cib
        // and reaches the disk with its flush.
        if (!ci->ci_bitmap_addr) {
            uint64_t nb;
            err = spaceman_ip_block_alloc(nx, sm, xid, &nb);
            if (err) {
                log_err("spaceman_allocated", __LINE__, "failed to allocate block from internal pool: %d\n", err);
                break;
            }
            std::memset(bm.p(), 0, bs);
            ci->ci_bitmap_addr = nb;
            ci->ci_xid = xid;
        } else if ((err = dev_read(nx->nx_dev, ci->ci_bitmap_addr, 1, bm.p(), nullptr))) {
            break;
        }
        auto *bits = static_cast<uint64_t *>(bm.p());
        // Blocks already marked are not subtracted again, so a run may overlap what
        // sas_fill_bitmap has reported.
        uint64_t flips = bitmap_count_bits(bits, 0, off, off + n);
        bitmap_set_range(bits, off, n);
        spaceman_chunk_summary_update(sm, bits, chunk);
        ci->ci_free_count = (ci->ci_free_count & ~CI_COUNT_MASK) | ((ci_free(ci) - std::min<uint64_t>(ci_free(ci), flips)) & CI_COUNT_MASK);
        sd->sd_free_count -= std::min(sd->sd_free_count, flips);
        err = dev_write(nx->nx_dev, ci->ci_bitmap_addr, 1, bm.p(), nullptr);
        pos += n;
        left -= n;
    }
    // The last cib is still only in memory when the loop ends.
    if (!err)
        err = flush_cib();
    return err;
}

// Builds a space manager at format time. The order is fixed by need: the checkpoint and pool areas
// are placed first, then the pool's bitmaps are written so that the pool can hand out blocks, then
// cabs and cibs are taken from it, and only then can block 0 and the areas themselves be marked
// allocated. *out_oid stays 0 on failure; on success the caller has to record it.
int spaceman_create(nx_t *nx, const nx_metadata_params_t *mp, const spaceman_alloc_source_t *src, uint64_t xid,
                    uint64_t *out_oid)
{
    *out_oid = 0;
    if (!nx || !mp || !nx->nx_raw)
        return ZE_EINVAL;
    const uint32_t bs = static_cast<uint32_t>(mp->mp_block_size);
    obj_class_t row = row_spaceman();
    spaceman_create_args_t args{mp, 0};
    obj_t *o = nullptr;
    // spaceman_create_args_t carries the parameters that spaceman_phys_init lays the block out
    // from.
    int err = obj_create(nx->nx_cache, 0, 0, &row, &args, static_cast<uint32_t>(mp->mp_spaceman_size), nullptr, xid, &o);
    if (err)
        return err;
    auto *sm = reinterpret_cast<spaceman_t *>(o);
    spaceman_phys_t *p = sm_phys(sm);
    // The half-built object is invalidated before its release, so that the cache does not keep it.
    auto fail = [&](int e) {
        obj_invalidate(o);
        obj_release(o);
        return e;
    };
    if ((err = obj_dirty(o, xid, 0)))
        return fail(err);

    // Fixed areas.
    Ranges ranges;
    // Placement starts at block 1; block 0 is kept apart and marked allocated near the end.
    uint64_t next = 1, bc = mp->mp_main_blocks;
    // Places one area. With a source, the source chooses the address, and 0 or anything past the
    // device is refused. Without one, areas are packed in call order: 8 blocks and then 52 land at
    // 1 and 9, and the next area starts at 61.
    auto place = [&](uint64_t n, uint64_t *where) -> int {
        if (src) {
            int e = src->sas_alloc(src->sas_ctx, n, where);
            if (e)
                return e;
            if (*where == 0 || n > bc || *where > bc - n)
                return ZE_ENOSPC;
        } else {
            if (n > bc || next > bc - n)
                return ZE_ENOSPC;
            *where = next;
            next += n;
        }
        ranges.add(*where, n);
        return 0;
    };
    nx_superblock_t *sb = nx->nx_raw;
    uint64_t a;
    if ((err = place(mp->mp_xp_desc_blocks, &a)))
        return fail(err);
    sb->nx_xp_desc_base = a;
    sb->nx_xp_desc_blocks = static_cast<uint32_t>(mp->mp_xp_desc_blocks);
    if ((err = place(mp->mp_xp_data_blocks, &a)))
        return fail(err);
    sb->nx_xp_data_base = a;
    sb->nx_xp_data_blocks = static_cast<uint32_t>(mp->mp_xp_data_blocks);
    // Both pool addresses must be set before the loop below, since slot and pool block numbers are
    // turned into addresses by adding them.
    if ((err = place(p->sm_ip_bm_area_blocks, &p->sm_ip_bm_start)))
        return fail(err);
    if ((err = place(p->sm_ip_blocks, &p->sm_ip_start)))
        return fail(err);

    Blk zero(bs);
    for (uint32_t i = 0; i < p->sm_ip_bm_blocks; i++) {
        // Stamping the current transaction lets ip_bm_get_modify change these bitmaps in place
        // during creation instead of taking a new slot at once.
        sm->sm_ip_bm_xid[i] = xid;
        uint64_t slot = 0;
        err = spaceman_ip_bm_block_alloc(nx, sm, &slot);
        if (err) {
            log_err("spaceman_create", __LINE__, "failed to allocate bitmap block from IP bitmap pool: %d\n", err);
            return fail(err);
        }
        sm->sm_ip_bm_index[i] = static_cast<uint16_t>(slot - p->sm_ip_bm_start);
        // An all-zero bitmap makes the whole pool free.
        if ((err = dev_write(nx->nx_dev, slot, 1, zero.p(), nullptr)))
            return fail(err);
    }

    // Chunk-info blocks, through cabs when there are cabs.
    for (uint32_t d = 0; d < SM_DEV_COUNT; d++) {
        spaceman_device_t *sd = &p->sm_dev[d];
        Blk cab(bs), cib(bs);
        int64_t cab_i = -1;
        uint64_t cab_addr = 0;
        auto write_cab = [&]() -> int {
            // Before the first cab there is nothing to write; a device without cabs never gets
            // past this test.
            if (cab_i < 0)
                return 0;
            int e = write_checksummed(nx, cab_addr, cab.p(), bs);
            if (e)
                log_err("spaceman_create", __LINE__, "failed to write cab %d: %d\n", int(cab_i), e);
            return e;
        };
        for (uint32_t c = 0; c < sd->sd_cib_count; c++) {
            // A cab is written only when the next one begins, because its entries are filled in
            // while its cibs are being made. With 500 cibs per cab, cib 500 writes out cab 0 and
            // starts cab 1.
            if (sd->sd_cab_count && int64_t(c / p->sm_cab_cibs) != cab_i) {
                if ((err = write_cab()))
                    return fail(err);
                cab_i = c / p->sm_cab_cibs;
                err = spaceman_ip_block_alloc(nx, sm, xid, &cab_addr);
                if (err) {
                    log_err("spaceman_init_cab", __LINE__, "failed to initialize cab %d: %d\n", int(cab_i), err);
                    return fail(err);
                }
                sm->sm_addr[d][cab_i] = cab_addr;
                std::memset(cab.p(), 0, bs);
                auto *h = static_cast<cab_phys_t *>(cab.p());
                h->cab_o.o_oid = cab_addr;
                h->cab_o.o_xid = xid;
                h->cab_o.o_type = OBJ_PHYSICAL | OBJ_TYPE_SPACEMAN_CAB;
                h->cab_index = static_cast<uint32_t>(cab_i);
            }
            uint64_t cib_addr_v;
            err = spaceman_ip_block_alloc(nx, sm, xid, &cib_addr_v);
            if (err) {
                log_err("spaceman_init_cib", __LINE__, "failed to initialize cib %d: %d\n", int(c), err);
                return fail(err);
            }
            if (sd->sd_cab_count) {
                auto *h = static_cast<cab_phys_t *>(cab.p());
                // The count doubles as the index of the next entry, so it is right whenever the
                // cab is written, including a last cab that is only partly filled.
                cab_entries(h)[h->cab_cib_count++] = cib_addr_v;
            } else {
                sm->sm_addr[d][c] = cib_addr_v;
            }
            std::memset(cib.p(), 0, bs);
            auto *h = static_cast<cib_phys_t *>(cib.p());
            h->cib_o.o_oid = cib_addr_v;
            h->cib_o.o_xid = xid;
            h->cib_o.o_type = OBJ_PHYSICAL | OBJ_TYPE_SPACEMAN_CIB;
            h->cib_index = c;
            h->cib_chunk_info_count = cib_len(p, d, c);
            // Each chunk starts wholly free and without a bitmap; one is allocated when something
            // in the chunk is first used. The last chunk of the device may be shorter than the
            // rest.
            for (uint32_t e = 0; e < h->cib_chunk_info_count; e++) {
                uint64_t chunk = uint64_t(c) * p->sm_cib_chunks + e;
                chunk_info_t *ci = &cib_entries(h)[e];
                ci->ci_xid = xid;
                ci->ci_addr = chunk * p->sm_chunk_blocks;
                ci->ci_block_count = static_cast<uint32_t>(chunk_len(p, d, chunk));
                ci->ci_free_count = ci->ci_block_count;
                ci->ci_bitmap_addr = 0;
            }
            err = write_checksummed(nx, cib_addr_v, cib.p(), bs);
            if (err) {
                log_err("spaceman_create", __LINE__, "failed to write cib %d: %d\n", int(c), err);
                return fail(err);
            }
        }
        // The last cab has no successor to trigger its write.
        if ((err = write_cab()))
            return fail(err);
    }

    // A conversion brings the allocation state of the volume it replaces.
    if (src && src->sas_fill_bitmap) {
        spaceman_device_t *sd = &p->sm_dev[SM_DEV_MAIN];
        Blk cab(bs), cib(bs), bm(bs);
        uint32_t cur_cab = UINT32_MAX;
        for (uint32_t c = 0; c < sd->sd_cib_count; c++) {
            uint64_t ca;
            if (sd->sd_cab_count) {
                uint32_t cb = c / p->sm_cab_cibs;
                if (cb != cur_cab) {
                    err = read_cab(nx, p, SM_DEV_MAIN, cb, sm->sm_addr[SM_DEV_MAIN][cb], cab.p(), bs);
                    if (err) {
                        log_err("spaceman_create", __LINE__, "failed to read cab %d: %d\n", int(cb), err);
                        return fail(err);
                    }
                    cur_cab = cb;
                }
                ca = cab_entries(static_cast<cab_phys_t *>(cab.p()))[c % p->sm_cab_cibs];
            } else {
                ca = sm->sm_addr[SM_DEV_MAIN][c];
            }
            err = read_cib(nx, p, SM_DEV_MAIN, c, ca, cib.p(), bs);
            if (err) {
                log_err("spaceman_create", __LINE__, "failed to read cib %d: %d\n", int(c), err);
                return fail(err);
            }
            auto *h = static_cast<cib_phys_t *>(cib.p());
            for (uint32_t e = 0; e < h->cib_chunk_info_count; e++) {
                uint64_t chunk = uint64_t(c) * p->sm_cib_chunks + e;
                chunk_info_t *ci = &cib_entries(h)[e];
                std::memset(bm.p(), 0, bs);
                // The source is asked for one block of bitmap at a byte offset: with 4096-byte
                // blocks, chunk 3 starts at byte 12288.
                if ((err = src->sas_fill_bitmap(src->sas_ctx, bm.p(), chunk * bs, bs)))
                    return fail(err);
                auto *bits = static_cast<uint64_t *>(bm.p());
                uint64_t clen = ci_blocks(ci);
                // Bits past the end of a short chunk stand for no block and are cleared, whatever
                // the source put there.
                if (clen < uint64_t(bs) * 8)
                    bitmap_clear_range(bits, clen, uint64_t(bs) * 8 - clen);
                // Block 0 is left out here, as it is marked by the spaceman_allocated call below.
                if (chunk == 0)
                    bitmap_clear_range(bits, 0, 1);
                uint64_t used = bitmap_count_bits(bits, 1, 0, clen);
                // An unused chunk keeps its zero bitmap address and takes no pool block.
                if (!used)
                    continue;
                ci->ci_free_count = static_cast<uint32_t>(ci_free(ci) - std::min<uint64_t>(used, ci_free(ci)));
                sd->sd_free_count -= std::min(sd->sd_free_count, used);
                if (!ci->ci_bitmap_addr) {
                    err = spaceman_ip_block_alloc(nx, sm, xid, &ci->ci_bitmap_addr);
                    if (err) {
                        log_err("spaceman_create", __LINE__, "failed to allocate block from internal pool: %d\n", err);
                        return fail(err);
                    }
                }
                spaceman_chunk_summary_update(sm, bits, chunk);
                if ((err = dev_write(nx->nx_dev, ci->ci_bitmap_addr, 1, bm.p(), nullptr)))
                    return fail(err);
            }
            // Counts and bitmap addresses were changed only in the buffer, so the cib is written
            // again with a new checksum. The cab above it is untouched, as the cib stays where it
            // was.
            if ((err = write_checksummed(nx, ca, cib.p(), bs)))
                return fail(err);
        }
    }

    // This has to follow the cib loops, because spaceman_allocated reads the cibs back from the
    // device.
    if ((err = spaceman_allocated(nx, sm, SM_DEV_MAIN, 0, 1, xid)))
        return fail(err);
    for (const prange_t &r : ranges.r)
        if ((err = spaceman_allocated(nx, sm, SM_DEV_MAIN, r.pr_start_paddr, r.pr_block_count, xid)))
            return fail(err);
    *out_oid = o->o_oid;
    // Only the creation reference is dropped; the object was dirtied in this transaction and is
    // found later by its id.
    obj_release(o);
    return 0;
}
