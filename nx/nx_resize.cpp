// Growing and shrinking a container. The four fixed areas (checkpoint rings,
// internal pool and its bitmaps) are sized by the block count, so a resize
// places new ones, builds a space manager of the new size whose chunk
// records are copies of the current ones, and switches to both in one
// checkpoint. A shrink first blocks out everything from the lowest new area
// to the old end, so that the new areas and the cut tail hold nothing.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

#include "nx/checkpoint.h"
#include "nx/core_atomic.h"
#include "nx/nx_blockout.h"
#include "nx/spaceman_internal.h"
#include "nx/tx.h"

using namespace smi;

namespace {

// The tag names the entry point, not the helper that logs: free_old_area reports as nx_resize,
// copy_chunks as spaceman_resize.
constexpr const char *RS = "nx_resize";
constexpr const char *SR = "spaceman_resize";

// A half-open run of blocks: s belongs to it, e is the first block after it, so e - s is the
// length. nx_find_clear_range_for_metadata uses it for occupied areas as well as for the gaps
// between them.
struct gap_t {
    uint64_t s, e;
};

// The areas in the order they are placed: the larger of pool and data ring,
// the smaller, then the larger of pool bitmaps and descriptor ring, the
// smaller. Large areas first keep the small ones from splitting a gap.
void placement_order(nx_meta_areas_t *a, uint64_t *starts[4], uint64_t sizes[4])
{
    // Ties a size to the field its start has to be written to, so that the callers can store a
    // chosen place through starts[i] without knowing which area it is.
    struct one {
        uint64_t *start;
        uint64_t size;
    };
    one ip{&a->ma_ip_start, a->ma_ip_blocks}, data{&a->ma_data_base, a->ma_data_blocks};
    one bm{&a->ma_ip_bm_start, a->ma_ip_bm_blocks}, desc{&a->ma_desc_base, a->ma_desc_blocks};
    // With a pool of 300 blocks, a data ring of 500, bitmaps of 16 and a descriptor ring of 8, the
    // order is data, pool, bitmaps, descriptors. On equal sizes the pool goes before the data ring
    // and the bitmaps before the descriptor ring.
    one order[4] = {ip.size >= data.size ? ip : data, ip.size >= data.size ? data : ip,
                    bm.size >= desc.size ? bm : desc, bm.size >= desc.size ? desc : bm};
    for (int i = 0; i < 4; i++) {
        starts[i] = order[i].start;
        sizes[i] = order[i].size;
    }
}

// The pool's place comes from the space manager, the rings' from the in-memory superblock.
// nx_resize therefore has to take the old areas before it changes either of the two.
nx_meta_areas_t current_areas(nx_t *nx, const spaceman_phys_t *p)
{
    const nx_superblock_t *sb = nx->nx_raw;
    nx_meta_areas_t a{};
    a.ma_ip_bm_start = p->sm_ip_bm_start;
    a.ma_ip_bm_blocks = p->sm_ip_bm_area_blocks;
    a.ma_ip_start = p->sm_ip_start;
    a.ma_ip_blocks = p->sm_ip_blocks;
    a.ma_desc_base = sb->nx_xp_desc_base;
    a.ma_desc_blocks = sb->nx_xp_desc_blocks;
    a.ma_data_base = sb->nx_xp_data_base;
    a.ma_data_blocks = sb->nx_xp_data_blocks;
    return a;
}

// Fills in sizes and leaves the starts at 0; they mean nothing until
// nx_find_clear_range_for_metadata or place_areas has set them.
nx_meta_areas_t sized_areas(const nx_metadata_params_t &mp)
{
    nx_meta_areas_t a{};
    a.ma_ip_bm_blocks = mp.mp_ip_bm_area_blocks;
    a.ma_ip_blocks = mp.mp_ip_blocks;
    a.ma_desc_blocks = mp.mp_xp_desc_blocks;
    a.ma_data_blocks = mp.mp_xp_data_blocks;
    return a;
}

// Both runs are half-open, so neighbours that touch do not overlap: for 10+5 and 15+5 the second
// test is 15 < 15, which fails. An empty run overlaps nothing.
bool overlaps(uint64_t s1, uint64_t n1, uint64_t s2, uint64_t n2)
{
    return n1 && n2 && s1 < s2 + n2 && s2 < s1 + n1;
}


// Drops a cached space-manager block so that nothing finds it again at an
// address about to be freed or reused; a dirty one is written first.
void drop_cached(obj_t *o)
{
    if (!o)
        return;
    if (o->o_flags & OBJ_F_DIRTY)
        obj_write(o);
    obj_invalidate(o);
    // This gives up the reference the caller got from its lookup, so the caller must not touch the
    // object afterwards.
    obj_release(o);
}

// Every cab, cib and bitmap of a space manager leaves the cache: the old
// one's after a successful switch, a discarded new one's after a failure.
void drop_spaceman_blocks(nx_t *nx, spaceman_t *sm)
{
    spaceman_phys_t *p = sm_phys(sm);
    for (uint32_t i = 0; i < p->sm_ip_bm_blocks; i++) {
        obj_t *bm = nullptr;
        // The index is a slot number relative to the start of the bitmap area. One outside the
        // area names no slot and is skipped, so that no unrelated block is looked up.
        if (sm->sm_ip_bm_index[i] < p->sm_ip_bm_area_blocks &&
            !get_bitmap(nx, p->sm_ip_bm_start + sm->sm_ip_bm_index[i], &bm))
            drop_cached(bm);
    }
    // Works from the leaves up: the bitmaps are found through the cib's entries and the cibs
    // through their cab, so a parent can go only after its children were looked up.
    for (uint32_t d = 0; d < SM_DEV_COUNT; d++) {
        spaceman_device_t *sd = &p->sm_dev[d];
        for (uint32_t c = 0; c < sd->sd_cib_count; c++) {
            obj_t *cib = nullptr, *cab = nullptr;
            // Cleanup goes as far as it can: a cib that cannot be had is passed over and no error
            // is returned. A half-built space manager dropped after a failure may lack some of
            // them.
            if (get_cib(nx, sm, d, c, &cib, &cab, SR))
                continue;
            auto *h = static_cast<cib_phys_t *>(cib->o_phys);
            // The count comes from the block itself, so it is also held to the number of entries a
            // cib has room for.
            for (uint32_t e = 0; e < h->cib_chunk_info_count && e < p->sm_cib_chunks; e++) {
                obj_t *bm = nullptr;
                // Address 0 stands for a chunk without a bitmap, one that is wholly free.
                uint64_t a = cib_entries(h)[e].ci_bitmap_addr;
                if (a && !get_bitmap(nx, a, &bm))
                    drop_cached(bm);
            }
            drop_cached(cib);
            // The cab is merely released here because the next cib may need it for its own lookup;
            // the loop below drops the cabs once the cibs are done.
            if (cab)
                obj_release(cab);
        }
        for (uint32_t c = 0; c < sd->sd_cab_count; c++) {
            obj_t *cab = nullptr;
            if (!get_cab(nx, sm, d, c, &cab))
                drop_cached(cab);
        }
    }
}

void discard_spaceman(nx_t *nx, spaceman_t *sm)
{
    // The blocks go first, since finding them takes the address tables and indexes of the space
    // manager that is invalidated next. The caller's reference ends here.
    drop_spaceman_blocks(nx, sm);
    obj_invalidate(&sm->sm_obj);
    obj_release(&sm->sm_obj);
}

int write_checksummed(nx_t *nx, uint64_t addr, void *buf, uint32_t bs)
{
    // The checksum covers the finished block, so buf must not change between this and the write.
    // Cabs and cibs, which have an object header, go through here; chunk bitmaps are raw bits and
    // are written directly.
    obj_checksum_set_phys(nx, buf, bs);
    return dev_write(nx->nx_dev, addr, 1, buf, nullptr);
}

// The chunk records of the new geometry: a copy of each chunk the two have
// in common (bitmap into the new pool), the boundary chunk trimmed or
// extended, chunks past the old end free and without bitmap.
int copy_chunks(nx_t *nx, spaceman_t *cur, spaceman_t *nsm, uint64_t xid)
{
    // Expects nsm to have its pool and bitmap addresses and its pool bitmaps in place already,
    // because cabs, cibs and chunk bitmaps are all allocated from the new pool. They are built in
    // three one-block buffers and written straight to the device; the old space manager's records
    // are only read.
    spaceman_phys_t *op = sm_phys(cur), *np = sm_phys(nsm);
    const uint32_t bs = np->sm_block_size, d = SM_DEV_MAIN;
    const uint64_t cb = np->sm_chunk_blocks;
    spaceman_device_t *nd = &np->sm_dev[d];
    // With chunks of 32768 blocks, a container of 100000 blocks has 4 chunks and one of 70000 has
    // 3, so 3 are common. Chunk 2 then shrinks from 32768 blocks to 70000 - 65536 = 4464.
    const uint64_t common_chunks = std::min(op->sm_dev[d].sd_chunk_count, nd->sd_chunk_count);
    std::vector<uint8_t> cab(bs), cib(bs), bm(bs);
    // -1 means that no cab has been started. It stays so in a geometry without cabs, which turns
    // write_cab into a no-op.
    int64_t cab_i = -1;
    uint64_t cab_addr = 0;
    auto write_cab = [&]() -> int {
        if (cab_i < 0)
            return 0;
        int e = write_checksummed(nx, cab_addr, cab.data(), bs);
        if (e)
            log_err(SR, __LINE__, "failed to write cab %d: %d\n", int(cab_i), e);
        return e;
    };
    int err = 0;
    for (uint32_t c = 0; c < nd->sd_cib_count; c++) {
        // A cab collects the addresses of many cibs, so it can be written only when the next one
        // begins or the loop is over. With 500 cibs per cab, c = 500 gives index 1 and sends cab 0
        // out first.
        if (nd->sd_cab_count && int64_t(c / np->sm_cab_cibs) != cab_i) {
            if ((err = write_cab()))
                return err;
            cab_i = c / np->sm_cab_cibs;
            if ((err = spaceman_ip_block_alloc(nx, nsm, xid, &cab_addr))) {
                log_err(SR, __LINE__, "failed to initialize cab %d: %d\n", int(cab_i), err);
                return err;
            }
            // The address table has two uses: it lists cabs when the device has them, and
            // otherwise the cibs themselves, as in the other branch below.
            nsm->sm_addr[d][cab_i] = cab_addr;
            std::memset(cab.data(), 0, bs);
            auto *h = reinterpret_cast<cab_phys_t *>(cab.data());
            h->cab_o.o_oid = cab_addr;
            h->cab_o.o_xid = xid;
            h->cab_o.o_type = OBJ_PHYSICAL | OBJ_TYPE_SPACEMAN_CAB;
            h->cab_index = uint32_t(cab_i);
        }
        uint64_t cib_addr_v = 0;
        if ((err = spaceman_ip_block_alloc(nx, nsm, xid, &cib_addr_v))) {
            log_err(SR, __LINE__, "failed to initialize cib %d: %d\n", int(c), err);
            return err;
        }
        if (nd->sd_cab_count) {
            auto *h = reinterpret_cast<cab_phys_t *>(cab.data());
            // The count was zeroed with the buffer, so it serves as the next free position and
            // ends as the number of cibs listed.
            cab_entries(h)[h->cab_cib_count++] = cib_addr_v;
        } else {
            nsm->sm_addr[d][c] = cib_addr_v;
        }
        std::memset(cib.data(), 0, bs);
        auto *h = reinterpret_cast<cib_phys_t *>(cib.data());
        h->cib_o.o_oid = cib_addr_v;
        h->cib_o.o_xid = xid;
        h->cib_o.o_type = OBJ_PHYSICAL | OBJ_TYPE_SPACEMAN_CIB;
        h->cib_index = c;
        h->cib_chunk_info_count = cib_len(np, d, c);
        for (uint32_t e = 0; e < h->cib_chunk_info_count; e++) {
            const uint64_t chunk = uint64_t(c) * np->sm_cib_chunks + e;
            chunk_info_t *ci = &cib_entries(h)[e];
            const uint64_t nlen = chunk_len(np, d, chunk);
            // The record starts out as a wholly free chunk of the new length. The steps below
            // change it only where the old container had the chunk too.
            ci->ci_xid = xid;
            ci->ci_addr = chunk * cb;
            ci->ci_block_count = uint32_t(nlen);
            ci->ci_free_count = uint32_t(nlen);
            ci->ci_bitmap_addr = 0;
            if (chunk >= common_chunks) {
                // A chunk the old container did not have keeps the record made above and costs no
                // block of the new pool. Its summary says free at both ends.
                nsm->sm_summary[d][chunk] = uint32_t(cb & SM_SUM_RUN_MASK) | SM_SUM_FIRST_FREE | SM_SUM_LAST_FREE;
                continue;
            }
            // The chunk's old record, through the cache: it is current even
            // if a copy is still dirty.
            obj_t *ocib = nullptr, *ocab = nullptr;
            // The old cib is located with the old geometry, the new one with the new geometry; the
            // chunk number is what the two have in common.
            const uint32_t ocib_i = uint32_t(chunk / op->sm_cib_chunks);
            if ((err = get_cib(nx, cur, d, ocib_i, &ocib, &ocab, SR)))
                return err;
            // Taken by value because the cib it lies in is released on the next line.
            const chunk_info_t oci = cib_entries(static_cast<cib_phys_t *>(ocib->o_phys))[chunk % op->sm_cib_chunks];
            obj_release(ocib);
            if (ocab)
                obj_release(ocab);
            const uint64_t olen = chunk_len(op, d, chunk);
            // The old record must describe exactly this chunk, by first block and by length.
            // Otherwise the copy would carry a damaged record into the new space manager, so the
            // resize stops as corruption.
            if (oci.ci_addr != chunk * cb || ci_blocks(&oci) != olen)
                return nx_corruption_detected();
            uint64_t free_blocks = ci_free(&oci);
            if (oci.ci_bitmap_addr) {
                obj_t *obm = nullptr;
                if ((err = get_bitmap(nx, oci.ci_bitmap_addr, &obm))) {
                    log_err(SR, __LINE__, "failed to read chunk %llu bitmap: %d\n", (unsigned long long)chunk, err);
                    return err;
                }
                // The bits are edited in a private copy: the cached block still belongs to the old
                // space manager, which stays in use if the resize is undone.
                std::memcpy(bm.data(), obm->o_phys, bs);
                obj_release(obm);
                auto *bits = reinterpret_cast<uint64_t *>(bm.data());
                // A clear bit is a free block. When a chunk shrinks from 32768 to 4464 blocks, the
                // 28304 bits from 4464 on are cleared so that nothing past the end looks
                // allocated.
                if (nlen < olen) {
                    bitmap_clear_range(bits, nlen, olen - nlen);
                } else if (nlen > olen) {
                    // The blocks a growth adds to the old last chunk start out free, whatever the
                    // bits past the old end held.
                    bitmap_clear_range(bits, olen, nlen - olen);
                }
                // The recorded count holds for the old length, so it is kept when the length is
                // the same and counted anew from the edited bits otherwise.
                if (nlen != olen)
                    free_blocks = bitmap_count_bits(bits, 0, 0, nlen);
                uint64_t nb = 0;
                // The copy has to live in the new pool, since nx_resize frees the old one and the
                // block the old record points to goes with it.
                if ((err = spaceman_ip_block_alloc(nx, nsm, xid, &nb))) {
                    log_err(SR, __LINE__, "failed to allocate block from internal pool: %d\n", err);
                    return err;
                }
                if ((err = dev_write(nx->nx_dev, nb, 1, bm.data(), nullptr))) {
                    log_err(SR, __LINE__, "failed to write chunk %llu bitmap: %d\n", (unsigned long long)chunk, err);
                    return err;
                }
                ci->ci_bitmap_addr = nb;
                // Computed from the bits after trimming or extending, so the summary matches what
                // was just written.
                spaceman_chunk_summary_update(nsm, bits, chunk);
            } else {
                // No bitmap: every block is free; only the length changed.
                free_blocks = nlen;
                // The old summary still describes a free chunk of unchanged length. If the length
                // differs, the next step replaces it with a run of nlen blocks.
                if (chunk < cur->sm_summary_count[d])
                    nsm->sm_summary[d][chunk] = cur->sm_summary[d][chunk];
                if (nlen != olen)
                    nsm->sm_summary[d][chunk] = uint32_t(nlen & SM_SUM_RUN_MASK) | SM_SUM_FIRST_FREE | SM_SUM_LAST_FREE;
            }
            // Keeps the free count within the chunk's length even if the old record claimed more.
            ci->ci_free_count = uint32_t(std::min(free_blocks, nlen));
        }
        if ((err = write_checksummed(nx, cib_addr_v, cib.data(), bs))) {
            log_err(SR, __LINE__, "failed to write cib %d: %d\n", int(c), err);
            return err;
        }
    }
    // The last cab has no successor to trigger its write, so it goes out here.
    return write_cab();
}

} // namespace

// Pure arithmetic on the current areas: it reads no bitmap, and a place it returns may well be in
// use. That is why nx_resize blocks out the range before it relies on the result. The space below
// the lowest current area is not considered.
int nx_find_clear_range_for_metadata(const nx_meta_areas_t *cur, uint64_t old_count, uint64_t new_count,
                                     nx_meta_areas_t *want)
{
    gap_t areas[4] = {{cur->ma_ip_bm_start, cur->ma_ip_bm_start + cur->ma_ip_bm_blocks},
                      {cur->ma_ip_start, cur->ma_ip_start + cur->ma_ip_blocks},
                      {cur->ma_desc_base, cur->ma_desc_base + cur->ma_desc_blocks},
                      {cur->ma_data_base, cur->ma_data_base + cur->ma_data_blocks}};
    std::sort(std::begin(areas), std::end(areas), [](const gap_t &a, const gap_t &b) { return a.s < b.s; });
    // The areas must lie below the new end, and the part a growth adds is left out, so gaps stop
    // at the smaller of the two counts.
    const uint64_t cut = std::min(old_count, new_count);
    std::vector<gap_t> gaps;
    for (int i = 0; i < 4; i++) {
        // A gap runs from the end of one area to the start of the next, and the last one to the
        // cut. Areas that touch, or that begin past the cut, give no gap.
        uint64_t s = areas[i].e, e = i + 1 < 4 ? areas[i + 1].s : cut;
        e = std::min(e, cut);
        if (e > s)
            gaps.push_back({s, e});
    }
    uint64_t *starts[4];
    uint64_t sizes[4];
    placement_order(want, starts, sizes);
    // Each area takes the top of the highest gap that can hold it, which keeps the range from the
    // lowest area upwards short. With gaps 60..100 and 150..500, a data ring of 40 lands at 460
    // and a pool of 30 at 430.
    for (int i = 0; i < 4; i++) {
        gap_t *best = nullptr;
        for (gap_t &g : gaps) {
            uint64_t e = std::min(g.e, new_count);
            if (e > g.s && e - g.s >= sizes[i] && (!best || e > std::min(best->e, new_count)))
                best = &g;
        }
        if (!best) {
            log_err("nx_find_clear_range_for_metadata", __LINE__, "Could not find clear space for metadata\n");
            return ZE_ENOSPC;
        }
        *starts[i] = std::min(best->e, new_count) - sizes[i];
        // The gap now ends where this area starts, so the next one cannot overlap it.
        best->e = *starts[i];
    }
    return 0;
}

int spaceman_resize(nx_t *nx, spaceman_t *cur, const nx_metadata_params_t *mp, uint64_t ip_bm_start,
                    uint64_t ip_start, uint64_t xid, spaceman_t **out)
{
    *out = nullptr;
    // Builds the new space manager beside the current one and does not install it: nx_resize makes
    // the switch. On failure the half-built one is discarded and *out stays null; on success the
    // caller owns it.
    spaceman_phys_t *op = sm_phys(cur);
    obj_class_t row = row_spaceman();
    spaceman_create_args_t args{mp, op->sm_flags};
    obj_t *o = nullptr;
    int err = obj_create(nx->nx_cache, 0, 0, &row, &args, uint32_t(mp->mp_spaceman_size), nullptr, xid, &o);
    if (err) {
        log_err(SR, __LINE__, "failed to create new spaceman: %d\n", err);
        return err == ZE_ENOMEM ? ZE_ENOMEM : err;
    }
    auto *nsm = reinterpret_cast<spaceman_t *>(o);
    auto fail = [&](int e) {
        discard_spaceman(nx, nsm);
        return e;
    };
    if ((err = obj_dirty(o, xid, 0)))
        return fail(err);
    spaceman_phys_t *np = sm_phys(nsm);
    np->sm_fs_reserve_block_count = op->sm_fs_reserve_block_count;
    np->sm_fs_reserve_alloc_count = op->sm_fs_reserve_alloc_count;
    // The queue of the internal pool is left out because it lists blocks of the old pool, which
    // mean nothing in the new one. The other two trees are shared, and each space manager holds a
    // reference of its own.
    for (uint32_t q : {SFQ_MAIN, SFQ_FAST}) {
        np->sm_fq[q].sfq_count = op->sm_fq[q].sfq_count;
        np->sm_fq[q].sfq_tree_oid = op->sm_fq[q].sfq_tree_oid;
        np->sm_fq[q].sfq_oldest_xid = op->sm_fq[q].sfq_oldest_xid;
        if (cur->sm_fq_tree[q]) {
            obj_retain(cur->sm_fq_tree[q]);
            nsm->sm_fq_tree[q] = cur->sm_fq_tree[q];
        }
    }
    // These addresses have to be set before the loop below and copy_chunks, which allocate from
    // the areas they name.
    np->sm_ip_bm_start = ip_bm_start;
    np->sm_ip_start = ip_start;
    const uint64_t old_count = op->sm_dev[SM_DEV_MAIN].sd_block_count, new_count = mp->mp_main_blocks;
    // Blocks the cut tail held, free or not, leave the count here; the caller
    // adds back those of the old areas that lay there.
    const int64_t fc = int64_t(op->sm_dev[SM_DEV_MAIN].sd_free_count) + int64_t(new_count) - int64_t(old_count);
    np->sm_dev[SM_DEV_MAIN].sd_free_count = fc > 0 ? uint64_t(fc) : 0;
    nsm->sm_durable_xid = cur->sm_durable_xid;

    // The new pool's bitmaps, all clear.
    std::vector<uint8_t> zero(np->sm_block_size);
    for (uint32_t i = 0; i < np->sm_ip_bm_blocks; i++) {
        nsm->sm_ip_bm_xid[i] = xid;
        uint64_t slot = 0;
        if ((err = spaceman_ip_bm_block_alloc(nx, nsm, &slot))) {
            log_err(SR, __LINE__, "failed to allocate bitmap block from IP bitmap pool: %d\n", err);
            return fail(err);
        }
        // Stored relative to the area: slot 1008 in an area that starts at 1000 becomes 8.
        nsm->sm_ip_bm_index[i] = uint16_t(slot - np->sm_ip_bm_start);
        if ((err = dev_write(nx->nx_dev, slot, 1, zero.data(), nullptr)))
            return fail(err);
    }
    // Comes after the pool bitmaps, since each block copy_chunks allocates is marked in them.
    if ((err = copy_chunks(nx, cur, nsm, xid)))
        return fail(err);
    // Space already promised stays promised across the switch.
    nsm->sm_reserved[SM_DEV_MAIN] = cur->sm_reserved[SM_DEV_MAIN];
    nsm->sm_reserved[SM_DEV_FAST] = cur->sm_reserved[SM_DEV_FAST];
    *out = nsm;
    return 0;
}

namespace {


// Where the new areas go: a free run below the new end for each (first from
// block 1, then after the one before), else the space a growth adds.
int place_areas(nx_t *nx, uint64_t old_count, uint64_t new_count, uint64_t xid, nx_meta_areas_t *want)
{
    // Settles places without allocating anything; nx_resize makes the real allocations later, in
    // the new space manager.
    uint64_t *starts[4];
    uint64_t sizes[4];
    placement_order(want, starts, sizes);
    // Block 0 holds the superblock, so the search starts at 1. tail is the next unplaced block of
    // the space a growth adds.
    uint64_t hint = 1, tail = old_count;
    for (int i = 0; i < 4; i++) {
        uint64_t at = hint;
        int err = spaceman_alloc(nx, SM_ALLOC_FIND_ONLY | SM_ALLOC_HINT, sizes[i], xid, &at, nullptr);
        // A find does not mark what it found, so a later one could return the same run. A place
        // before the hint, past the smaller end or on top of an earlier area is therefore turned
        // down.
        bool fits = !err && at >= hint && at + sizes[i] <= std::min(old_count, new_count);
        for (int j = 0; fits && j < i; j++)
            fits = !overlaps(at, sizes[i], *starts[j], sizes[j]);
        if (err && err != ZE_ENOSPC)
            return err;
        // Only a growth has a tail. Growing from 1000 to 1200, an area of 150 goes to 1000 and
        // moves tail to 1150; one of 60 then no longer fits into the remaining 50 and the result
        // is ZE_ENOSPC.
        if (!fits) {
            if (new_count <= old_count || sizes[i] > new_count - tail)
                return ZE_ENOSPC;
            at = tail;
            tail += sizes[i];
        }
        *starts[i] = at;
        // Once an area has gone to the tail, the hint lies past the old end, so later non-empty
        // areas follow it there.
        hint = at + sizes[i];
    }
    return 0;
}

// The superblock fields a resize changes, kept for its undo.
struct sb_geometry {
    uint64_t block_count;
    uint32_t max_fs;
    uint64_t desc_base, data_base;
    uint32_t desc_blocks, data_blocks, desc_next, data_next;
    uint64_t ephemeral_info;
    uint64_t spaceman_oid;
    void save(const nx_superblock_t *sb)
    {
        block_count = sb->nx_block_count;
        max_fs = sb->nx_max_file_systems;
        desc_base = sb->nx_xp_desc_base;
        data_base = sb->nx_xp_data_base;
        desc_blocks = sb->nx_xp_desc_blocks;
        data_blocks = sb->nx_xp_data_blocks;
        desc_next = sb->nx_xp_desc_next;
        data_next = sb->nx_xp_data_next;
        ephemeral_info = sb->nx_ephemeral_info;
        spaceman_oid = sb->nx_spaceman_oid;
    }
    // Restoring the fields is half of an undo: the transaction manager has to take the geometry
    // over again with tx_mgr_sync_geometry afterwards.
    void restore(nx_superblock_t *sb) const
    {
        sb->nx_block_count = block_count;
        sb->nx_max_file_systems = max_fs;
        sb->nx_xp_desc_base = desc_base;
        sb->nx_xp_data_base = data_base;
        sb->nx_xp_desc_blocks = desc_blocks;
        sb->nx_xp_data_blocks = data_blocks;
        sb->nx_xp_desc_next = desc_next;
        sb->nx_xp_data_next = data_next;
        sb->nx_ephemeral_info = ephemeral_info;
        sb->nx_spaceman_oid = spaceman_oid;
    }
};

// Frees an old area: below the new end through the free queue; what lay in
// the cut tail only returns to the count it left (the new count).
int free_old_area(nx_t *nx, spaceman_t *nsm, uint64_t start, uint64_t count, uint64_t new_count, uint64_t xid,
                  const char *msg)
{
    if (!count)
        return 0;
    // An area at 900 with 200 blocks and a new end of 1000 has 100 blocks below the end; the other
    // 100 lie in the tail. One that starts at or past the end has none.
    uint64_t below = start < new_count ? std::min(count, new_count - start) : 0;
    if (below) {
        int err = spaceman_free(nx, start, below, xid);
        if (err) {
            // msg is a format string and must take the start, the count and the error, in that
            // order.
            log_err(RS, __LINE__, msg, (long long)start, (long long)below, err);
            return err;
        }
    }
    // spaceman_resize took the whole tail off the free count, used blocks included. With 1000
    // blocks cut to 800, 300 free and a 50-block area in the tail, it left 100; the 50 added here
    // give the 150 that are free below the new end.
    if (count > below) {
        pthread_mutex_lock(&nsm->sm_lock);
        spaceman_device_t *sd = &sm_phys(nsm)->sm_dev[SM_DEV_MAIN];
        sd->sd_free_count = std::min(sd->sd_free_count + (count - below), sd->sd_block_count);
        pthread_mutex_unlock(&nsm->sm_lock);
    }
    return 0;
}

} // namespace

// Runs in three stages: checks that change nothing, a loop that freezes transactions and finds
// places for the new areas, and the switch, committed as one checkpoint. A failure up to that
// commit goes back to the old geometry. An error after it comes from block 0 or a barrier, and the
// new size stands all the same.
int nx_resize(nx_t *nx, uint64_t new_count)
{
    if (!nx || !nx->nx_raw || !nx->nx_tx_mgr)
        return ZE_EINVAL;
    if (nx->nx_demo_mode)
        return ZE_EPERM;
    nx_superblock_t *sb = nx->nx_raw;
    const uint64_t old_count = sb->nx_block_count;
    if (new_count == old_count)
        return 0;
    // This reference lasts until the function returns, so old_sm stays usable even after the
    // container's own reference has been released.
    sm_ref cur;
    int err = spaceman_get(nx, &cur.sm);
    if (err) {
        log_err(RS, __LINE__, "spaceman_get() failed: %d\n", err);
        return err;
    }
    // Only the main device's chunk records are rebuilt by copy_chunks, so a container with a fast
    // device is refused before anything is touched.
    const uint64_t fast = sm_phys(cur.sm)->sm_dev[SM_DEV_FAST].sd_block_count;
    if (fast) {
        log_err(RS, __LINE__, "Container has fast device (%lld blocks), resizing fusion config not supported\n",
                (long long)fast);
        return ZE_ENOTSUP;
    }
    // A container larger than its device would never mount again.
    const uint64_t dev_count = dev_block_count(nx->nx_dev);
    if (new_count > dev_count) {
        log_err(RS, __LINE__, "new block count %lld is larger than the device (%lld blocks)\n",
                (long long)new_count, (long long)dev_count);
        return ZE_EINVAL;
    }
    const uint32_t bs = sb->nx_block_size;
    nx_metadata_params_t mp{};
    if ((err = calc_metadata_params(bs, new_count, 0, &mp))) {
        log_err(RS, __LINE__, "error calculating metadata params for new block count %lld: %d\n",
                (long long)new_count, err);
        return err;
    }
    // Taken after the checks that can refuse without side effects. As a local object it lasts
    // until the return, through the block-out, the switch and the cleanup.
    nx_blockout_guard g(nx);
    if ((err = g.take()))
        return err;
    const bool shrinking = new_count < old_count;
    log_info(RS, __LINE__, "nx_resize, shrinking = %d\n", int(shrinking));

    nx_meta_areas_t want{};
    // True while a block-out range recorded by this call still stands; the cleanup at the end goes
    // by it.
    bool blocked = false;
    uint64_t xid = 0;
    spaceman_t *old_sm = cur.sm;
    // Runs at most twice. A shrink blocks out in the first round; a growth first tries with the
    // space as it is and blocks out only in a second round, after place_areas found no room.
    for (int attempt = 0;; attempt++) {
        want = sized_areas(mp);
        if (shrinking || attempt > 0) {
            nx_meta_areas_t now = current_areas(nx, sm_phys(old_sm));
            if ((err = nx_find_clear_range_for_metadata(&now, old_count, new_count, &want)))
                goto out;
            // For a cut from 1000 to 800 with the lowest new area at 640, the range is 640+360: it
            // covers the new areas and the tail in one piece.
            uint64_t x = std::min({want.ma_ip_bm_start, want.ma_ip_start, want.ma_desc_base, want.ma_data_base,
                                   new_count});
            log_info(RS, __LINE__, "NX will be resized, setting block-out prange to %llu+%llu\n",
                     (unsigned long long)x, (unsigned long long)(old_count - x));
            if ((err = nx_block_out_physical_range_internal(nx, {x, old_count - x})))
                goto out;
            blocked = true;
        }
        // Once this succeeds, a failure has to pass through leave, so that the transaction is left
        // and the freeze lifted. If the freeze itself fails there is neither, hence the jump to
        // out.
        if ((err = tx_freeze(nx, &xid))) {
            log_err(RS, __LINE__, "tx_freeze error: %d\n", err);
            goto out;
        }
        uint32_t failed = obj_cache_flush(nx->nx_cache, 0, 0);
        if (failed) {
            log_err(RS, __LINE__, "object cache flush failed to flush %d objects\n", int(failed));
            err = ZE_EIO;
            goto leave;
        }
        dev_barrier(nx->nx_dev, 1);
        // The cleared range is where the new areas are meant to go, so the block-out is lifted
        // before the allocator is asked for places. If lifting fails, blocked stays set and the
        // end of the function tries again.
        if (blocked && (err = spaceman_unset_block_out_range(nx, xid)))
            goto leave;
        blocked = false;
        obj_t *ipfq = nullptr;
        // Loads the old pool's free queue just to learn whether it can be had, while backing out
        // is still simple. Its deletion further down comes after the switch.
        if ((err = spaceman_fq_tree_get(nx, old_sm, SFQ_IP, xid, 0, &ipfq))) {
            log_err(RS, __LINE__, "spaceman_fq_tree_get(SFQ_IP) failed: %d\n", err);
            goto leave;
        }
        if (ipfq)
            obj_release(ipfq);
        // Volumes in slots the smaller container no longer has would be lost. Going from 100 to 80
        // file systems, slots 80 to 99 must be empty.
        if (mp.mp_max_file_systems < sb->nx_max_file_systems) {
            for (uint32_t i = uint32_t(mp.mp_max_file_systems); i < sb->nx_max_file_systems && i < NX_MAX_FILE_SYSTEMS;
                 i++) {
                if (sb->nx_fs_oid[i]) {
                    log_err(RS, __LINE__, "can't shrink max_file_systems from %u to %u\n", sb->nx_max_file_systems,
                            unsigned(mp.mp_max_file_systems));
                    err = ZE_ENOSPC;
                    goto leave;
                }
            }
        }
        // Old and new areas exist side by side until the commit, so the free space has to hold the
        // complete new set. With 300 blocks free, a growth by 200 counts as 500.
        const uint64_t need = want.ma_ip_bm_blocks + want.ma_ip_blocks + want.ma_desc_blocks + want.ma_data_blocks;
        const uint64_t free_now = sm_phys(old_sm)->sm_dev[SM_DEV_MAIN].sd_free_count +
                                  (new_count > old_count ? new_count - old_count : 0);
        if (free_now < need) {
            log_err(RS, __LINE__, "not enough free space %lld to hold new metadata %lld\n", (long long)free_now,
                    (long long)need);
            err = ZE_ENOSPC;
            goto leave;
        }
        // Works on a copy, so that want takes over the places only when all four were found.
        nx_meta_areas_t placed = want;
        err = place_areas(nx, old_count, new_count, xid, &placed);
        if (err == ZE_ENOSPC && attempt == 0 && !shrinking) {
            // No room where a growth can put them: make room by blocking out.
            tx_leave(nx, xid, 0);
            // The next round freezes again and gets its own xid, so this transaction and freeze
            // have to end first.
            tx_thaw(nx);
            continue;
        }
        if (err) {
            log_err(RS, __LINE__, "error finding new metadata space: %d\n", err);
            goto leave;
        }
        want = placed;
        break;
    }

    {
        // Saved before the first change; undo needs the superblock fields, the durable ring runs
        // and the old space manager together.
        sb_geometry saved{};
        saved.save(sb);
        const tx_ring_run_t durable_desc = nx->nx_tx_mgr->tm_durable_desc;
        const tx_ring_run_t durable_data = nx->nx_tx_mgr->tm_durable_data;
        // Has to be read now: the superblock and the container's space manager are about to
        // describe the new areas.
        const nx_meta_areas_t old_areas = current_areas(nx, sm_phys(old_sm));
        spaceman_t *nsm = nullptr;
        // Nothing of the container has changed yet, so a failure here needs no undo.
        if ((err = spaceman_resize(nx, old_sm, &mp, want.ma_ip_bm_start, want.ma_ip_start, xid, &nsm))) {
            log_err(RS, __LINE__, "error resizing spaceman: %d\n", err);
            goto leave;
        }
        // From here the new space manager answers every allocation.
        nx->nx_spaceman = nsm;
        sb->nx_spaceman_oid = obj_oid(&nsm->sm_obj);
        // The new space manager takes the old one's place in the checkpoint. The old one is kept
        // whole, since undo may have to bring it back.
        obj_set_in_checkpoint(&old_sm->sm_obj, 0);

        // Reverses the switch and must run before the transaction is left. The durable runs are
        // put back after the geometry sync, and the new space manager is discarded last, when the
        // container no longer points to it. It hands back its argument so that callers can assign
        // it to err.
        auto undo = [&](int e) {
            saved.restore(sb);
            tx_mgr_sync_geometry(nx, nx->nx_tx_mgr);
            nx->nx_tx_mgr->tm_durable_desc = durable_desc;
            nx->nx_tx_mgr->tm_durable_data = durable_data;
            nx->nx_spaceman = old_sm;
            obj_set_in_checkpoint(&old_sm->sm_obj, 1);
            discard_spaceman(nx, nsm);
            return e;
        };
        // at points into want, so that a ring's final place flows on into the superblock. pool
        // marks the areas whose address is already built into the new space manager. fail_msg
        // takes count, place and error; moved_msg takes count, planned place and actual place.
        struct alloc_step {
            uint64_t *at;
            uint64_t n;
            const char *fail_msg;
            const char *moved_msg;
            bool pool;
        } steps[4] = {
            {&want.ma_desc_base, want.ma_desc_blocks,
             "error allocating %lld blocks @ %lld for new checkpoint descriptor area: %d\n",
             "new checkpoint descriptor area (%lld blocks) moved from %lld to %lld\n", false},
            {&want.ma_data_base, want.ma_data_blocks,
             "error allocating %lld blocks @ %lld for new checkpoint data area: %d\n",
             "new checkpoint data area (%lld blocks) moved from %lld to %lld\n", false},
            {&want.ma_ip_bm_start, want.ma_ip_bm_blocks,
             "error allocating %lld blocks @ %lld for new spaceman internal pool bitmaps: %d\n",
             "new spaceman internal pool bitmap area (%lld blocks) moved from %lld to %lld\n", true},
            {&want.ma_ip_start, want.ma_ip_blocks,
             "error allocating %lld blocks @ %lld for new spaceman internal pool: %d\n",
             "new spaceman internal pool (%lld blocks) moved from %lld to %lld\n", true},
        };
        for (alloc_step &s : steps) {
            // The planned place goes in as a hint and the actual one comes out, so the two have to
            // be compared.
            uint64_t at = *s.at;
            int e = spaceman_alloc(nx, SM_ALLOC_HINT, s.n, xid, &at, nullptr);
            if (e) {
                log_err(RS, __LINE__, s.fail_msg, (long long)s.n, (long long)*s.at, e);
                err = undo(e);
                goto leave;
            }
            // A ring may move, since its address is recorded only in the superblock, which is
            // filled in below. A pool area that moved forces an undo.
            if (at != *s.at) {
                log_warn(RS, __LINE__, s.moved_msg, (long long)s.n, (long long)*s.at, (long long)at);
                if (s.pool) {
                    // The new space manager was built for the planned place.
                    spaceman_free(nx, at, s.n, xid);
                    err = undo(ZE_EIO);
                    goto leave;
                }
                *s.at = at;
            }
        }

        // Set after the four allocations succeeded, and so far only in memory; the checkpoint and
        // the write of block 0 below make it durable.
        sb->nx_block_count = new_count;
        sb->nx_max_file_systems = uint32_t(mp.mp_max_file_systems);
        sb->nx_xp_desc_base = want.ma_desc_base;
        sb->nx_xp_desc_blocks = uint32_t(want.ma_desc_blocks);
        sb->nx_xp_data_base = want.ma_data_base;
        sb->nx_xp_data_blocks = uint32_t(want.ma_data_blocks);
        sb->nx_xp_desc_next = 0;
        sb->nx_xp_data_next = 0;
        sb->nx_ephemeral_info = nx_ephemeral_info_make(uint32_t(mp.mp_min_checkpoint_blocks));
        // Must come before the durable runs are set, which use the ring sizes the transaction
        // manager takes over here.
        tx_mgr_sync_geometry(nx, nx->nx_tx_mgr);
        // Nothing durable lives in the new rings yet.
        nx->nx_tx_mgr->tm_durable_desc = {nx->nx_tx_mgr->tm_desc_blocks, 0};
        nx->nx_tx_mgr->tm_durable_data = {nx->nx_tx_mgr->tm_data_blocks, 0};
        // The blocks of the new ring may hold leftovers of an earlier use; zeroing them keeps a
        // mount from reading those as checkpoints.
        if ((err = tx_checkpoint_desc_zero(nx, sb->nx_xp_desc_blocks))) {
            err = undo(err);
            goto leave;
        }

        // The old areas go last: their frees enter the free queue the two
        // space managers share, so nothing may fail between them and the
        // commit but the commit itself.
        const struct {
            uint64_t s, n;
            const char *msg;
        } olds[4] = {
            {old_areas.ma_desc_base, old_areas.ma_desc_blocks, "freeing old checkpoint descriptor area %lld:%lld failed: %d\n"},
            {old_areas.ma_data_base, old_areas.ma_data_blocks, "freeing old checkpoint data area %lld:%lld failed: %d\n"},
            {old_areas.ma_ip_bm_start, old_areas.ma_ip_bm_blocks, "freeing old spaceman IP bitmap area %lld:%lld failed: %d\n"},
            {old_areas.ma_ip_start, old_areas.ma_ip_blocks, "freeing old spaceman IP area %lld:%lld failed: %d\n"},
        };
        for (const auto &a : olds) {
            if ((err = free_old_area(nx, nsm, a.s, a.n, new_count, xid, a.msg))) {
                err = undo(err);
                goto leave;
            }
        }
        obj_t *ipfq = nullptr;
        // The old pool's free queue was not carried over and ends with the pool. A failure to
        // delete it is logged without stopping the resize.
        if (!spaceman_fq_tree_get(nx, old_sm, SFQ_IP, xid, 0, &ipfq) && ipfq) {
            uint64_t reap = 0;
            int e = tree_delete(ipfq, xid, &reap);
            obj_release(ipfq);
            if (e)
                log_err(RS, __LINE__, "freeing old spaceman IP free queue tree failed: %d\n", e);
            if (old_sm->sm_fq_tree[SFQ_IP]) {
                obj_release(old_sm->sm_fq_tree[SFQ_IP]);
                old_sm->sm_fq_tree[SFQ_IP] = nullptr;
            }
        }

        // The transaction counts as left even on an error, so the jump goes to thaw and not to
        // leave, which would leave it a second time.
        if ((err = tx_leave(nx, xid, 0))) {
            log_err(RS, __LINE__, "tx_leave failed: %d\n", err);
            undo(err);
            goto thaw;
        }
        // Waits for the checkpoint with the freeze still in force, which TXF_FROZEN_OK allows for.
        // This is the last point at which the resize can be undone.
        if ((err = tx_finish(nx, TXF_WAIT | TXF_FROZEN_OK))) {
            log_err(RS, __LINE__, "tx_finish failed: %d\n", err);
            undo(err);
            goto thaw;
        }
        // The new checkpoint is durable before block 0 names its ring: a
        // power cut in between mounts the old geometry, whose rings are
        // intact until later transactions reuse them.
        int berr = dev_barrier(nx->nx_dev, 1);
        nx_superblock_checksum_set(nx);
        int werr = dev_write(nx->nx_dev, 0, 1, sb, nullptr);
        // No undo from here on: the checkpoint with the new geometry is already committed. The
        // flag marks block 0 as still to be rewritten, and the caller gets the error.
        if (werr) {
            log_err(RS, __LINE__, "failed to write superblock to block 0: %d\n", werr);
            nx->nx_rewrite_block0 = 1;
            err = werr;
        } else {
            int b2 = dev_barrier(nx->nx_dev, 1);
            // A device without barriers answers ZE_ENOTSUP, which is not counted as a failure.
            if (b2 && b2 != ZE_ENOTSUP) {
                nx->nx_rewrite_block0 = 1;
                err = b2;
            }
        }
        // Reported only if nothing later failed, so the error of the block 0 write takes
        // precedence.
        if (berr && berr != ZE_ENOTSUP && !err) {
            nx->nx_rewrite_block0 = 1;
            err = berr;
        }
        // The old space manager and its blocks are gone for good (this drops
        // the container's reference; ours goes with cur).
        drop_spaceman_blocks(nx, old_sm);
        obj_invalidate(&old_sm->sm_obj);
        obj_release(&old_sm->sm_obj);
        goto thaw;
    }

leave:
    // For failures with the transaction still open; control then falls through to the thaw and the
    // cleanup.
    tx_leave(nx, xid, 0);
thaw:
    {
        // A failed thaw is logged but does not change the result of the resize.
        int terr = tx_thaw(nx);
        if (terr)
            log_err(RS, __LINE__, "tx_thaw error: %d\n", terr);
    }
out:
    // Reached with the flag set when the freeze, the flush or the lifting of the range failed. The
    // thaw has been done by then, so a new transaction can be entered to remove the range.
    if (blocked) {
        // A range recorded for this resize never outlives it.
        uint64_t uxid = 0;
        if (!tx_enter(nx, &uxid)) {
            spaceman_unset_block_out_range(nx, uxid);
            tx_leave(nx, uxid, TXF_COMMIT);
        }
    }
    if (err)
        log_err(RS, __LINE__, "nx_resize failed with error %u\n", unsigned(err));
    return err;
}
