// Checks of container superblocks and checkpoint-map blocks, the search for
// the newest intact checkpoint, loading its ephemeral objects and fixing up
// the structures that hang off them.
#include "nx/checkpoint.h"

#include <cstring>
#include <set>
#include <memory>

#include "nx/core_util.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/zemt.h"

namespace {

// Puts the calling function's name and the source line in front of the message; lvl is the logging
// function to call.
#define CP_LOG(lvl, ...) lvl(__func__, __LINE__, __VA_ARGS__)

// Owns one zeroed buffer for the length of a scope. The constructor cannot report failure, so
// users test p for null before reading into it. Copying is disabled because two owners would free
// the same memory.
struct BlockBuf {
    void *p = nullptr;
    // Kept because core_free wants the size that was allocated.
    size_t n = 0;
    explicit BlockBuf(size_t size) : p(core_calloc(1, size)), n(size) {}
    ~BlockBuf() { core_free(p, n); }
    BlockBuf(const BlockBuf &) = delete;
    BlockBuf &operator=(const BlockBuf &) = delete;
};

// Tests one checkpoint area against a container of count blocks. It needs at least 8 blocks, a
// next index inside the area, and an end within the container: base 100 with 8 blocks fails when
// count is 107.
bool area_bad(uint64_t base, uint32_t blocks, uint32_t next, uint64_t count)
{
    // Base is known to lie below 2^63 and blocks has 32 bits, so the final sum cannot wrap.
    return base == 0 || (base >> 63) || base >= count || blocks < 8 || blocks >= count || next >= blocks ||
           base + blocks > count;
}

// The sum is formed in 64 bits so that large indexes do not wrap before the modulo. In a ring of
// 8, 6 plus 5 gives 3. The ring size must not be 0.
uint32_t ring_add(uint32_t a, uint32_t b, uint32_t ring) { return uint32_t((uint64_t(a) + b) % ring); }

// Index of the block `back` positions before `i` in a ring.
uint32_t ring_back(uint32_t i, uint32_t back, uint32_t ring)
{
    // Reducing first keeps the subtraction below in range. Going 5 back from index 2 in a ring of
    // 8 gives 8 - (5 - 2) = 5. i must already be less than ring.
    back %= ring;
    return i >= back ? i - back : ring - (back - i);
}

// Limits which object types a checkpoint mapping may name. Flag bits are masked off first;
// cp_mapping_check judges the storage flags separately.
bool low_type_ok(uint32_t t)
{
    switch (t & OBJ_TYPE_MASK) {
    case 0x2: case 0x3: case 0x4: case 0x5: case 0x11: case 0x12: return true;
    default: return false;
    }
}

// A value with either of its top two bits set is refused before masking, since the mask would hide
// them. The remaining flag bits do not affect the result.
bool subtype_ok(uint32_t s)
{
    if (s >= 0x40000000u)
        return false;
    switch (s & OBJ_TYPE_MASK) {
    case 0: case 0x9: case 0xb: case 0xe: case 0xf: case 0x10: case 0x13: case 0xff: return true;
    default: return false;
    }
}

// paddr counts device blocks, and buf must have room for one.
int read_block(dev_handle_t *dev, uint64_t paddr, void *buf) { return dev_read(dev, paddr, 1, buf, nullptr); }

// Buffers are sized by the container's block size and filled one device
// block at a time: the two must agree.
bool block_size_mismatch(dev_handle_t *dev, uint32_t bs) { return !bs || dev_block_size(dev) != bs; }

// Gives up the references nx keeps on the space manager and the reaper. This has to happen before
// the cache is purged, and the pointers are cleared so that another checkpoint attempt does not
// pick up objects of the rejected one.
void drop_cached_refs(nx_t *nx)
{
    if (nx->nx_spaceman) {
        obj_release(&nx->nx_spaceman->sm_obj);
        nx->nx_spaceman = nullptr;
    }
    if (nx->nx_reaper) {
        obj_release(&nx->nx_reaper->nr_obj);
        nx->nx_reaper = nullptr;
    }
}

} // namespace

// ---- Placement and mapping limits -----------------------------------------------------------

int cp_data_place(const nx_superblock_t *cp, uint32_t size, cp_data_cursor_t *cur, uint32_t *pos)
{
    // Works out where the next object of a checkpoint must lie in the data ring and moves the
    // cursor past it. Checking and loading both replay the mappings through here, so they must
    // pass them in map order. On failure the cursor is unchanged.
    uint32_t bs = cp->nx_block_size, ring = cp->nx_xp_data_blocks;
    if (!bs || !ring || !size || size % bs)
        return nx_corruption_detected();
    // In the test below, blocks is compared with nx_xp_data_len before being subtracted from it,
    // so the subtraction cannot wrap.
    uint32_t blocks = size / bs;
    // The object must fit both the ring and what is left of the run.
    if (blocks > ring || blocks > cp->nx_xp_data_len || cur->cdc_used > cp->nx_xp_data_len - blocks)
        return nx_corruption_detected();
    uint32_t p = cur->cdc_pos % ring;
    // An object is not split across the end of the ring but starts again at block 0. In a ring of
    // 8 with the cursor at 6, a 3-block object does not fit in the 2 blocks left, so it goes to 0
    // and the cursor moves to 3.
    if (blocks > ring - p)
        p = 0;
    *pos = p;
    cur->cdc_pos = ring_add(p, blocks, ring);
    // Just the object's own blocks count as used; blocks skipped at the end of the ring do not.
    cur->cdc_used += blocks;
    return 0;
}

// Judges a mapping by its own fields: ephemeral and not physical, a permitted type and subtype, a
// non-zero identifier and a size in whole blocks. The address is left to the callers, which
// compare it with the result of cp_data_place.
int cp_mapping_check(const nx_superblock_t *cp, const checkpoint_mapping_t *m)
{
    uint32_t t = m->cpm_type;
    if (!(t & OBJ_EPHEMERAL) || (t & OBJ_PHYSICAL) || !low_type_ok(t) || !subtype_ok(m->cpm_subtype) ||
        m->cpm_size == 0 || !cp->nx_block_size || m->cpm_size % cp->nx_block_size || m->cpm_oid == 0)
        return nx_corruption_detected();
    return 0;
}

void nx_superblock_checksum_set(nx_t *nx)
{
    // The counter is part of the superblock, so it must be raised before the checksum is computed;
    // doing it afterwards would make the stored checksum stale.
    __atomic_fetch_add(&nx->nx_raw->nx_counters[NX_COUNTER_CKSUM_SET], 1, __ATOMIC_RELAXED);
    obj_checksum_set_phys(nullptr, nx->nx_raw, nx_block_size(nx));
}

// ---- Superblock checks -----------------------------------------------------------------------

int nx_superblock_sanity_check(const nx_superblock_t *sb, uint32_t size, int verify)
{
    // size is the length of the caller's buffer, which may differ from the block size that the
    // superblock records.
    if (!sb || size < NX_MIN_BLOCK_SIZE)
        return ZE_EINVAL;
    // With verify 0 and a buffer of another size than the recorded block, the checksum is skipped,
    // because one taken over the wrong length would not match.
    if (verify || size == sb->nx_block_size) {
        // The recorded block size is used if it is plausible and fits the buffer, otherwise the
        // whole buffer. A 4096-byte buffer whose superblock claims 8192 is summed over 4096, so
        // the read stays inside it.
        uint32_t n = (sb->nx_block_size >= NX_MIN_BLOCK_SIZE && sb->nx_block_size <= size) ? sb->nx_block_size : size;
        int err = obj_checksum_verify_phys(sb, n);
        if (err)
            return err;
    }
    if (sb->nx_magic != NX_MAGIC)
        return ZE_EBADMAGIC;
    // The tests add up instead of returning one by one; just zero or non-zero matters at the end.
    unsigned problems = 0;
    const uint64_t count = sb->nx_block_count;
    problems += sb->nx_o.o_oid != NX_SUPERBLOCK_OID;
    problems += sb->nx_o.o_subtype != 0;
    problems += sb->nx_o.o_type != NX_SUPERBLOCK_TYPE;
    problems += sb->nx_block_size < NX_MIN_BLOCK_SIZE || sb->nx_block_size > NX_MAX_BLOCK_SIZE;
    problems += sb->nx_next_oid < NX_FIRST_OID;
    problems += area_bad(sb->nx_xp_desc_base, sb->nx_xp_desc_blocks, sb->nx_xp_desc_next, count);
    problems += area_bad(sb->nx_xp_data_base, sb->nx_xp_data_blocks, sb->nx_xp_data_next, count);
    // Two half-open ranges overlap when each starts before the other ends. Descriptor blocks 1 to
    // 8 and data from block 9 pass, since 9 < 9 is false; data from block 8 would be counted.
    if (sb->nx_xp_desc_base < sb->nx_xp_data_base + sb->nx_xp_data_blocks &&
        sb->nx_xp_data_base < sb->nx_xp_desc_base + sb->nx_xp_desc_blocks)
        problems++;
    // With unknown feature bits set, the fields below may have another meaning and are not judged.
    // The superblock can still pass here, which lets nx_checkpoint_find_valid_checkpoint answer
    // with ZE_EFEATURE instead of corruption.
    if (sb->nx_incompatible_features & ~NX_INCOMPAT_FORMATTED)
        return problems ? nx_corruption_detected() : 0;
    problems += sb->nx_spaceman_oid == 0;
    problems += sb->nx_omap_oid == 0;
    // All four fields zero marks a container whose superblock does not point at a checkpoint yet.
    // That is accepted with verify 0, but not for a superblock taken from the descriptor ring.
    bool never_committed = !sb->nx_xp_desc_len && !sb->nx_xp_data_len && !sb->nx_xp_desc_index &&
                           !sb->nx_xp_data_index;
    if (!(never_committed && !verify)) {
        problems += sb->nx_xp_desc_index >= sb->nx_xp_desc_blocks;
        problems += sb->nx_xp_data_index >= sb->nx_xp_data_blocks;
        // The shortest descriptor run is one map block and the superblock that ends it, hence 2. A
        // run must also be shorter than its ring.
        problems += sb->nx_xp_desc_len < 2 || sb->nx_xp_desc_len >= sb->nx_xp_desc_blocks;
        problems += sb->nx_xp_data_len < 2 || sb->nx_xp_data_len >= sb->nx_xp_data_blocks;
    }
    problems += sb->nx_max_file_systems > NX_MAX_FILE_SYSTEMS;
    return problems ? nx_corruption_detected() : 0;
}

// Compares what must stay the same between block 0 and a checkpoint: the identity, the sizes and
// the places of both rings. It goes on after a mismatch so that the log lists them all.
bool nx_checkpoint_superblock_agrees_with_main_superblock(const nx_superblock_t *m, const nx_superblock_t *c)
{
    unsigned n = 0;
    if (std::memcmp(m->nx_uuid, c->nx_uuid, sizeof m->nx_uuid)) {
        CP_LOG(log_err, "checkpoint<->superblock mismatch on uuid\n");
        n++;
    }
    if (m->nx_block_size != c->nx_block_size) {
        CP_LOG(log_err, "checkpoint<->superblock mismatch on block size: %d %d\n", int(m->nx_block_size),
               int(c->nx_block_size));
        n++;
    }
    if (m->nx_block_count != c->nx_block_count) {
        CP_LOG(log_err, "checkpoint<->superblock mismatch on block count: %lld %lld\n",
               (long long)m->nx_block_count, (long long)c->nx_block_count);
        n++;
    }
    if (m->nx_xp_desc_blocks != c->nx_xp_desc_blocks) {
        CP_LOG(log_err, "checkpoint<->superblock mismatch on checkpoint descriptor block count: %d %d\n",
               int(m->nx_xp_desc_blocks), int(c->nx_xp_desc_blocks));
        n++;
    }
    if (m->nx_xp_data_blocks != c->nx_xp_data_blocks) {
        CP_LOG(log_err, "checkpoint<->superblock mismatch on checkpoint data block count: %d %d\n",
               int(m->nx_xp_data_blocks), int(c->nx_xp_data_blocks));
        n++;
    }
    if (m->nx_xp_desc_base != c->nx_xp_desc_base) {
        CP_LOG(log_err, "checkpoint<->superblock mismatch on checkpoint descriptor base address: %lld %lld\n",
               (long long)m->nx_xp_desc_base, (long long)c->nx_xp_desc_base);
        n++;
    }
    if (m->nx_xp_data_base != c->nx_xp_data_base) {
        CP_LOG(log_err, "checkpoint<->superblock mismatch on checkpoint data base address: %lld %lld\n",
               (long long)m->nx_xp_data_base, (long long)c->nx_xp_data_base);
        n++;
    }
    // A checkpoint older than block 0 is logged but not counted, so it does not make the two
    // disagree.
    if (c->nx_o.o_xid < m->nx_o.o_xid)
        CP_LOG(log_err, "somehow the checkpoint superblock has a lower XID %lld than the main superblock %lld\n",
               (long long)c->nx_o.o_xid, (long long)m->nx_o.o_xid);
    return n == 0;
}

// Checks one map block in full: its header against the checkpoint and its place in the run, then
// its entries against the layout that cp_data_place computes. paddr is the block it was read from.
int nx_checkpoint_map_sanity_check(const nx_superblock_t *cp, const checkpoint_map_phys_t *map, uint64_t paddr,
                                   int is_last, cp_data_cursor_t *cursor)
{
    if (map->cpm_count == 0)
        return nx_corruption_detected();
    const uint32_t bs = cp->nx_block_size;
    unsigned problems = 0;
    problems += obj_checksum_verify_phys(map, bs) != 0;
    problems += map->cpm_o.o_subtype != 0;
    problems += map->cpm_o.o_type != CHECKPOINT_MAP_TYPE;
    problems += map->cpm_o.o_xid != cp->nx_o.o_xid;
    // A map block carries its own address as its identifier, so a block that was copied or written
    // elsewhere is noticed.
    problems += map->cpm_o.o_oid != paddr;
    // Both sides are reduced to true or false before they are compared. The flag must be set on
    // the final map and clear on the ones before it.
    problems += ((map->cpm_flags & CHECKPOINT_MAP_LAST) != 0) != (is_last != 0);
    // The count bounds the entry loop below, so it must fit the block before an entry is read.
    if (map->cpm_count > cpm_capacity(bs))
        return nx_corruption_detected();
    if (problems)
        return nx_corruption_detected();
    // Without a cursor the placement starts at the checkpoint's data index, which is right just
    // for the first map. For a run of several maps the caller passes one cursor through them all.
    cp_data_cursor_t local = cp_data_cursor_start(cp);
    cp_data_cursor_t *cur = cursor ? cursor : &local;
    const checkpoint_mapping_t *m = cpm_entries(map);
    for (uint32_t i = 0; i < map->cpm_count; i++) {
        uint32_t pos = 0;
        // The address has to be exactly the computed one, so gaps and overlaps are refused. With
        // the data area at block 1000, a ring of 8 and the cursor at 6, a 3-block object must be
        // at 1000.
        if (cp_mapping_check(cp, &m[i]) || cp_data_place(cp, m[i].cpm_size, cur, &pos) ||
            m[i].cpm_paddr != cp->nx_xp_data_base + pos)
            return nx_corruption_detected();
    }
    return 0;
}

// ---- Search ---------------------------------------------------------------------------------------

int nx_checkpoint_find_highest_xid(dev_handle_t *dev, const nx_superblock_t *sb0, uint32_t *out_index,
                                   uint64_t *out_xid)
{
    // Scans the whole descriptor ring for the intact block with the highest transaction. Blocks
    // that cannot be read or fail a check are passed over, so one bad block does not end the
    // search.
    const uint32_t bs = sb0->nx_block_size, D = sb0->nx_xp_desc_blocks;
    if (block_size_mismatch(dev, bs))
        return ZE_EINVAL;
    BlockBuf buf(bs);
    if (!buf.p)
        return ZE_ENOMEM;
    bool found = false, best_sb = false;
    uint64_t best_xid = 0;
    uint32_t best = 0;
    for (uint32_t i = 0; i < D; i++) {
        int err = read_block(dev, sb0->nx_xp_desc_base + i, buf.p);
        if (err) {
            CP_LOG(log_err, "couldn't read checkpoint descriptor block %d: %d\n", int(i), err);
            continue;
        }
        const obj_phys_t *h = static_cast<const obj_phys_t *>(buf.p);
        // A zero type is passed over without a message, unlike the unexpected types below.
        if (h->o_type == 0)
            continue;
        if (h->o_type != CHECKPOINT_MAP_TYPE && h->o_type != NX_SUPERBLOCK_TYPE) {
            CP_LOG(log_err, "found unexpected object type 0x%x @ checkpoint descriptor block %d\n", h->o_type, int(i));
            continue;
        }
        if (obj_checksum_verify_phys(buf.p, bs)) {
            CP_LOG(log_err, "invalid checksum for object type 0x%x @ checkpoint descriptor block %d\n", h->o_type,
                   int(i));
            continue;
        }
        if (h->o_subtype != 0) {
            CP_LOG(log_err, "found unexpected subtype 0x%x for object type 0x%x @ checkpoint descriptor block %d\n",
                   h->o_subtype, h->o_type, int(i));
            continue;
        }
        if (h->o_xid == 0) {
            CP_LOG(log_err, "found unexpected xid %lld @ checkpoint descriptor block %d\n", (long long)h->o_xid,
                   int(i));
            continue;
        }
        bool is_sb = h->o_type == NX_SUPERBLOCK_TYPE;
        // Among blocks of the same transaction a superblock wins over a map, in whichever order
        // the ring shows them. With maps at 7 and 0 and their superblock at 1, the result is 1.
        if (!found || h->o_xid > best_xid || (h->o_xid == best_xid && (is_sb || !best_sb))) {
            found = true;
            best_xid = h->o_xid;
            best = i;
            best_sb = is_sb;
        }
    }
    if (!found)
        return ZE_ENOENT;
    *out_index = best;
    *out_xid = best_xid;
    return 0;
}

// Checks the maps of a checkpoint without loading an object, so a bad run is found before the
// cache is touched.
int nx_checkpoint_validate_maps(dev_handle_t *dev, const nx_superblock_t *cp)
{
    const uint32_t bs = cp->nx_block_size, D = cp->nx_xp_desc_blocks;
    // The length must be at least 1 because 1 is subtracted from it below. A run of length 1 has
    // no maps and passes.
    if (!D || cp->nx_xp_desc_len < 1 || cp->nx_xp_desc_len > D)
        return nx_corruption_detected();
    if (block_size_mismatch(dev, bs))
        return ZE_EINVAL;
    BlockBuf buf(bs);
    if (!buf.p)
        return ZE_ENOMEM;
    // One cursor runs through the maps, because the objects of the second map continue where those
    // of the first ended.
    cp_data_cursor_t cur = cp_data_cursor_start(cp);
    // The last block of the run is the superblock itself, not a map.
    const uint32_t maps = cp->nx_xp_desc_len - 1;
    for (uint32_t i = 0; i < maps; i++) {
        // The run may wrap round the ring. With index 6, length 4 and a ring of 8, the maps are at
        // 6, 7 and 0, and the superblock is at 1.
        uint64_t paddr = cp->nx_xp_desc_base + ring_add(cp->nx_xp_desc_index, i, D);
        int err = read_block(dev, paddr, buf.p);
        if (!err)
            err = nx_checkpoint_map_sanity_check(cp, static_cast<checkpoint_map_phys_t *>(buf.p), paddr,
                                                 i + 1 == maps, &cur);
        if (err)
            return err;
    }
    return 0;
}

// Brings the ephemeral objects that the maps name into the cache, under the checkpoint's
// transaction. The outputs report on the first space manager met and are optional; without one
// they keep the caller's values.
int nx_checkpoint_load_data(nx_t *nx, const nx_superblock_t *cp, uint64_t *out_fq_xid, uint64_t *out_seen_xid)
{
    const uint32_t bs = cp->nx_block_size, D = cp->nx_xp_desc_blocks;
    if (block_size_mismatch(nx->nx_dev, bs) || !D)
        return ZE_EINVAL;
    BlockBuf buf(bs);
    if (!buf.p) {
        CP_LOG(log_err, "couldn't allocate memory for checkpoint map block\n");
        return ZE_ENOMEM;
    }
    int err = 0;
    bool have_sm = false;
    cp_data_cursor_t cur = cp_data_cursor_start(cp);
    // A length of 0 would wrap when 1 is subtracted, so it is treated as no maps.
    const uint32_t maps = cp->nx_xp_desc_len ? cp->nx_xp_desc_len - 1 : 0;
    for (uint32_t i = 0; i < maps && !err; i++) {
        uint64_t paddr = cp->nx_xp_desc_base + ring_add(cp->nx_xp_desc_index, i, D);
        err = read_block(nx->nx_dev, paddr, buf.p);
        // The maps are read from the device again here, so checksum, count and placement are
        // tested anew and not taken over from an earlier validation.
        if (!err)
            err = obj_checksum_verify_phys(buf.p, bs);
        if (err) {
            CP_LOG(log_err, "couldn't read checkpoint descriptor map block %lld: %d\n", (long long)paddr, err);
            break;
        }
        const checkpoint_map_phys_t *map = static_cast<const checkpoint_map_phys_t *>(buf.p);
        if (map->cpm_count > cpm_capacity(bs)) {
            err = nx_corruption_detected();
            break;
        }
        const checkpoint_mapping_t *m = cpm_entries(map);
        for (uint32_t k = 0; k < map->cpm_count && !err; k++) {
            uint32_t pos = 0;
            err = cp_mapping_check(cp, &m[k]);
            // Placement must run for each mapping in turn, even where the address could be taken
            // from the map, because it moves the cursor for the next one.
            if (!err)
                err = cp_data_place(cp, m[k].cpm_size, &cur, &pos);
            if (err)
                break;
            if (m[k].cpm_paddr != cp->nx_xp_data_base + pos) {
                CP_LOG(log_err, "unexpected checkpoint map entry address: 0x%llx, expected 0x%llx\n",
                       (unsigned long long)m[k].cpm_paddr, (unsigned long long)(cp->nx_xp_data_base + pos));
                err = nx_corruption_detected();
                break;
            }
            obj_class_t cls;
            uint32_t type = 0;
            err = obj_class_lookup(m[k].cpm_type, &type, &cls);
            // The class is looked up by type, while the subtype is known just from the mapping, so
            // it is filled in before the load.
            cls.oc_subtype = m[k].cpm_subtype;
            obj_t *o = nullptr;
            if (!err)
                err = obj_load_ephemeral(nx->nx_cache, m[k].cpm_type & OBJ_FLAGS_MASK, m[k].cpm_oid, &cls,
                                         m[k].cpm_size, m[k].cpm_paddr, cp->nx_o.o_xid, &o);
            if (err) {
                CP_LOG(log_err, "failed to load checkpoint data of type 0x%x:0x%x @ %lld\n", m[k].cpm_type,
                       m[k].cpm_subtype, (long long)m[k].cpm_paddr);
                break;
            }
            // The object must be large enough for the fixed part of a space manager before its
            // fields are read. have_sm limits this to the first one.
            if (!have_sm && obj_type(o) == OBJ_TYPE_SPACEMAN && o->o_size >= sizeof(spaceman_phys_t)) {
                have_sm = true;
                const spaceman_phys_t *sp = static_cast<const spaceman_phys_t *>(o->o_phys);
                uint64_t mx = 0;
                // Takes the highest of the queues' oldest transactions. The caller compares it
                // with the checkpoint's own transaction and warns if the checkpoint is older.
                for (uint32_t q = 0; q < SFQ_COUNT; q++)
                    if (sp->sm_fq[q].sfq_oldest_xid > mx)
                        mx = sp->sm_fq[q].sfq_oldest_xid;
                if (out_fq_xid)
                    *out_fq_xid = mx;
                if (out_seen_xid)
                    *out_seen_xid = cp->nx_o.o_xid;
            }
            // The reference was needed just for the look at the object; later steps find it
            // through the cache.
            obj_release(o);
        }
    }
    // A failed load leaves nothing half done: what nx holds is let go first, then the cache is
    // purged, including the objects that had loaded.
    if (err) {
        drop_cached_refs(nx);
        obj_cache_purge(nx->nx_cache, 0);
    }
    return err;
}

// Gets the test object that the current superblock names. *out is null when the type is unknown.
int nx_test_obj_get(nx_t *nx, obj_t **out)
{
    const nx_superblock_t *sb = nx->nx_raw;
    obj_class_t cls;
    uint32_t type = 0;
    *out = nullptr;
    int err = obj_class_lookup(sb->nx_test_type, &type, &cls);
    if (err)
        return err;
    // For a physical object the identifier is also the block address, so it is passed twice; for
    // other kinds the address is 0.
    return obj_get(nx->nx_cache, 0, sb->nx_test_oid, &cls, nullptr, 0, nullptr, 0,
                   (type & OBJ_PHYSICAL) ? sb->nx_test_oid : 0, 0, out);
}

namespace {

// Every mapping of the loaded checkpoint's map blocks, read from the ring.
template <typename Fn> int for_each_checkpoint_mapping(nx_t *nx, Fn fn)
{
    // The maps come from the superblock in nx_raw, so the chosen checkpoint has to be installed
    // there first. fn runs as the blocks are read, so when a later block fails it has already seen
    // the earlier mappings.
    const nx_superblock_t *cp = nx->nx_raw;
    const uint32_t bs = cp->nx_block_size, D = cp->nx_xp_desc_blocks;
    if (!D)
        return 0;
    BlockBuf buf(bs);
    if (!buf.p)
        return ZE_ENOMEM;
    const uint32_t maps = cp->nx_xp_desc_len ? cp->nx_xp_desc_len - 1 : 0;
    for (uint32_t i = 0; i < maps; i++) {
        uint64_t paddr = cp->nx_xp_desc_base + ring_add(cp->nx_xp_desc_index, i, D);
        int err = read_block(nx->nx_dev, paddr, buf.p);
        if (!err)
            err = obj_checksum_verify_phys(buf.p, bs);
        if (err)
            return err;
        const checkpoint_map_phys_t *map = static_cast<const checkpoint_map_phys_t *>(buf.p);
        // The count is checked before the entries are touched, as an index beyond the capacity
        // would read past the buffer.
        if (map->cpm_count > cpm_capacity(bs))
            return nx_corruption_detected();
        const checkpoint_mapping_t *m = cpm_entries(map);
        for (uint32_t k = 0; k < map->cpm_count; k++)
            fn(m[k]);
    }
    return 0;
}

// Give a volume the ephemeral objects of the loaded checkpoint whose
// mappings name it; they were loaded without an owner.
int adopt_volume_ephemera(nx_t *nx, zemt_t *fs)
{
    const uint64_t fs_oid = obj_oid(reinterpret_cast<obj_t *>(fs));
    return for_each_checkpoint_mapping(nx, [&](const checkpoint_mapping_t &m) {
        // The rest belong to other volumes or, with a volume identifier of 0, to none.
        if (m.cpm_fs_oid == fs_oid)
            obj_cache_adopt_ephemeral(nx->nx_cache, m.cpm_oid, fs);
    });
}

// Volumes named by the loaded checkpoint's mappings. A deleted volume
// waiting in the reaper is named there too (the reaper's traversal wrote its
// trees' ephemeral objects) though no slot holds it any more.
int checkpoint_volumes(nx_t *nx, std::set<uint64_t> *out)
{
    return for_each_checkpoint_mapping(nx, [&](const checkpoint_mapping_t &m) {
        // The set keeps one entry for a volume however many mappings name it.
        if (m.cpm_fs_oid)
            out->insert(m.cpm_fs_oid);
    });
}

} // namespace

// Connects the loaded objects again after a checkpoint is installed in nx_raw: space manager
// queues first, then the object map, the reaper, the volumes and last the test object. The first
// error ends it, and the caller then resets and tries an older checkpoint.
int nx_checkpoint_fixup(nx_t *nx)
{
    const nx_superblock_t *sb = nx->nx_raw;
    const uint64_t xid = sb->nx_o.o_xid;
    spaceman_t *sm = nullptr;
    int err = spaceman_get(nx, &sm);
    if (err) {
        CP_LOG(log_err, "failed to get spaceman oid %lld: %d\n", (long long)sb->nx_spaceman_oid, err);
        return err;
    }
    // The messages are indexed by queue number, so their order has to follow the queue indexes.
    static const char *const get_msg[SFQ_COUNT] = {
        "unable to get spaceman IP free queue tree OID %lld, error %d\n",
        "unable to get spaceman free queue tree OID %lld, error %d\n",
        "unable to get spaceman fast free queue tree OID %lld, error %d\n"};
    static const char *const fix_msg[SFQ_COUNT] = {
        "spaceman unable to fix up contents of spaceman IP free queue tree OID %lld, error %d\n",
        "spaceman unable to fix up contents of spaceman free queue tree OID %lld, error %d\n",
        "spaceman unable to fix up contents of spaceman fast free queue tree OID %lld, error %d\n"};
    for (uint32_t q = 0; q < SFQ_COUNT && !err; q++) {
        uint64_t toid = sm_phys(sm)->sm_fq[q].sfq_tree_oid;
        // Tree identifier 0 means the queue has no tree, which is not an error.
        if (!toid)
            continue;
        obj_t *t = nullptr;
        err = spaceman_fq_tree_get(nx, sm, q, xid, 0, &t);
        if (err) {
            log_err("nx_checkpoint_fixup", __LINE__, get_msg[q], (long long)toid, err);
            break;
        }
        if (!t)
            continue;
        // The comparison function is code and not part of the disk image, so the queue tree has to
        // be given it after loading.
        err = tree_checkpoint_fixup(nx, t, spaceman_fq_key_compare);
        if (err)
            log_err("nx_checkpoint_fixup", __LINE__, fix_msg[q], (long long)toid, err);
        obj_release(t);
    }
    // Reached after success and after failure of the loop, since errors leave it by break; the
    // space manager reference is dropped either way.
    obj_release(&sm->sm_obj);
    if (err)
        return err;

    // The object map comes before the reaper and the volumes because volumes are looked up through
    // it.
    if (sb->nx_omap_oid) {
        omap_t *om = nullptr;
        err = omap_get(nx, 0, 0, &om);
        if (err) {
            CP_LOG(log_err, "failed to get omap oid %lld: %d\n", (long long)sb->nx_omap_oid, err);
            return err;
        }
        err = omap_checkpoint_fixup(nx, om, xid);
        omap_put(om);
        if (err) {
            CP_LOG(log_err, "unable to fix up contents of omap, error %d\n", err);
            return err;
        }
    }
    if (sb->nx_reaper_oid) {
        // The reaper's fix-up reaches deleted volumes whose multi-level
        // trees need their ephemeral objects: hand those over first.
        std::set<uint64_t> vols;
        if ((err = checkpoint_volumes(nx, &vols)))
            return err;
        for (uint64_t fs_oid : vols) {
            zemt_t *fs = nullptr;
            if (zemt_get(nx, fs_oid, &fs))
                continue; // not a volume the map can resolve: its fix-up says so
            err = adopt_volume_ephemera(nx, fs);
            // Released before the error is looked at, so that both outcomes drop the reference.
            zemt_release(fs);
            if (err)
                return err;
        }
        nx_reaper_t *r = nullptr;
        err = nx_reaper_get(nx, &r);
        if (err) {
            CP_LOG(log_err, "failed to get reaper oid %lld: %d\n", (long long)sb->nx_reaper_oid, err);
            return err;
        }
        err = nx_reaper_checkpoint_fixup(nx, r, xid);
        obj_release(&r->nr_obj);
        if (err) {
            CP_LOG(log_err, "unable to fix up contents of reaper, error %d\n", err);
            return err;
        }
    }
    // The count is capped at the size of the slot array, so the loop stays inside it whatever the
    // superblock says.
    uint32_t nfs = sb->nx_max_file_systems < NX_MAX_FILE_SYSTEMS ? sb->nx_max_file_systems : NX_MAX_FILE_SYSTEMS;
    for (uint32_t i = 0; i < nfs; i++) {
        // Slots can be empty between used ones, so the loop goes on instead of stopping here.
        if (!sb->nx_fs_oid[i])
            continue;
        zemt_t *fs = nullptr;
        err = zemt_get(nx, sb->nx_fs_oid[i], &fs);
        if (err) {
            CP_LOG(log_err, "failed to get fs[%d] oid %lld: %d\n", int(i), (long long)sb->nx_fs_oid[i], err);
            return err;
        }
        // The volume's fix-up needs its ephemeral objects to have an owner. With a reaper they
        // were handed over above already; without one this is the first time.
        err = adopt_volume_ephemera(nx, fs);
        if (!err)
            err = zemt_checkpoint_fixup(nx, fs, nx, xid);
        zemt_release(fs);
        if (err) {
            CP_LOG(log_err, "failed to fix up fs[%d] oid %lld: %d\n", int(i), (long long)sb->nx_fs_oid[i], err);
            return err;
        }
    }
    // The test object is optional, and it is visited just when its kind has something below it to
    // traverse.
    if (sb->nx_test_oid && obj_kind_needs_traverse(sb->nx_test_type)) {
        obj_t *o = nullptr;
        err = nx_test_obj_get(nx, &o);
        if (err) {
            CP_LOG(log_err, "unable to get test object 0x%llx of type 0x%x/0x%x: %d\n",
                   (unsigned long long)sb->nx_test_oid, sb->nx_test_type, 0u, err);
            return err;
        }
        err = obj_checkpoint_fixup_by_type(nx, o, nx);
        if (err)
            CP_LOG(log_err, "failed to fix up test object 0x%llx of type 0x%x/0x%x: %d\n",
                   (unsigned long long)sb->nx_test_oid, obj_type_flags(o), obj_subtype(o), err);
        obj_release(o);
    }
    return err;
}

// Puts nx back to the state given by block 0 after a checkpoint was rejected, so the next attempt
// starts without objects of the last one. References go before the purge, and nx_raw must have
// room for a whole block.
void nx_checkpoint_reset(nx_t *nx, const nx_superblock_t *sb0)
{
    drop_cached_refs(nx);
    obj_cache_purge(nx->nx_cache, 0);
    std::memcpy(nx->nx_raw, sb0, sb0->nx_block_size);
    // The next free identifier goes back as well, because a rejected checkpoint may have moved it.
    nx->nx_cache->oc_next_oid = sb0->nx_next_oid;
}

int nx_check_recent_sanity(nx_t *nx);

// Walks the descriptor ring backwards from start and installs the first checkpoint that passes
// each stage: superblock, maps, data, fix-up. Failures before loading just move on; later ones
// first undo what was loaded through nx_checkpoint_reset.
int nx_checkpoint_find_valid_checkpoint(nx_t *nx, const nx_superblock_t *sb0, uint32_t start, void *buf,
                                        uint32_t *out_index)
{
    const uint32_t D = sb0->nx_xp_desc_blocks, bs = sb0->nx_block_size;
    if (!D)
        return nx_corruption_detected();
    if (block_size_mismatch(nx->nx_dev, bs))
        return ZE_EINVAL;
    // With the clean unmount flag set in block 0, the start block is the single candidate. If it
    // does not hold up, the second round returns ZE_EAGAIN instead of falling back to an older
    // checkpoint.
    const bool clean = (sb0->nx_flags & NX_FLAG_CLEAN_UNMOUNT) != 0;
    nx_superblock_t *cp = static_cast<nx_superblock_t *>(buf);
    // ring_back expects an index inside the ring.
    start %= D;
    for (uint32_t tried = 0; tried < D; tried++) {
        if (clean && tried > 0)
            return ZE_EAGAIN;
        const uint32_t idx = ring_back(start, tried, D);
        const uint64_t paddr = sb0->nx_xp_desc_base + idx;
        int err = read_block(nx->nx_dev, paddr, cp);
        if (err) {
            CP_LOG(log_err, "couldn't read checkpoint descriptor block %d @ %lld: %d\n", int(idx), (long long)paddr,
                   err);
            continue;
        }
        // Map blocks share this ring with the superblocks, so meeting one is normal and not
        // logged.
        if (cp->nx_o.o_type != NX_SUPERBLOCK_TYPE)
            continue;
        err = nx_superblock_sanity_check(cp, bs, 1);
        if (err) {
            CP_LOG(log_err, "checkpoint superblock %d @ %lld: failed sanity check: %d\n", int(idx), (long long)paddr,
                   err);
            continue;
        }
        // An unsupported feature ends the search instead of moving on, since an older checkpoint
        // would not change what block 0 says.
        if (sb0->nx_incompatible_features & ~NX_INCOMPAT_FORMATTED) {
            CP_LOG(log_err, "unsupported nx_incompatible_features (0x%llx): unable to mount\n",
                   (unsigned long long)sb0->nx_incompatible_features);
            return ZE_EFEATURE;
        }
        // A newer checkpoint may not add features block 0 does not know of.
        if (cp->nx_incompatible_features & ~NX_INCOMPAT_FORMATTED) {
            CP_LOG(log_err, "unsupported nx_incompatible_features (0x%llx): unable to mount\n",
                   (unsigned long long)cp->nx_incompatible_features);
            return ZE_EFEATURE;
        }
        const uint64_t xid = cp->nx_o.o_xid;
        if (!nx_checkpoint_superblock_agrees_with_main_superblock(sb0, cp))
            continue;
        // The superblock ends its own run, so the index and length stored in it must lead back to
        // the block it was read from. Index 6 with length 4 in a ring of 8 gives 9 modulo 8, which
        // is 1. The sanity check already demanded a length of at least 2.
        uint32_t own = ring_add(cp->nx_xp_desc_index, cp->nx_xp_desc_len - 1, D);
        if (own != idx) {
            CP_LOG(log_err, "xid %lld checkpoint superblock index %d doesn't match index block was found at: %d\n",
                   (long long)xid, int(own), int(idx));
            continue;
        }
        // The blocks already stepped over are not available to an older run. In a ring of 8 after
        // 6 steps back, 2 blocks remain, so a run of 3 would reach into blocks passed before.
        if (cp->nx_xp_desc_len > D - tried) {
            CP_LOG(log_err, "xid %lld checkpoint superblock index %d doesn't fit in blocks remaining: %d > %d\n",
                   (long long)xid, int(idx), int(cp->nx_xp_desc_len), int(D - tried));
            continue;
        }
        // The maps are checked before loading, so a failure here needs no reset: the cache has not
        // been touched for this candidate.
        err = nx_checkpoint_validate_maps(nx->nx_dev, cp);
        if (err) {
            CP_LOG(log_err, "xid %lld validation failed for checkpoint at index %d: %d\n", (long long)xid, int(idx),
                   err);
            continue;
        }
        uint64_t fq_xid = 0, seen = 0;
        err = nx_checkpoint_load_data(nx, cp, &fq_xid, &seen);
        if (err) {
            CP_LOG(log_err, "xid %lld data for checkpoint at index %d couldn't be loaded: %d\n", (long long)xid,
                   int(idx), err);
            nx_checkpoint_reset(nx, sb0);
            continue;
        }
        // The superblock must be in place before the fix-up, which takes the identifiers and the
        // map blocks from nx_raw.
        std::memcpy(nx->nx_raw, cp, bs);
        nx->nx_cache->oc_next_oid = cp->nx_next_oid;
        err = nx_checkpoint_fixup(nx);
        if (err) {
            CP_LOG(log_err, "xid %lld failed to fix up checkpoint data: %d\n", (long long)xid, err);
            nx_checkpoint_reset(nx, sb0);
            continue;
        }
        // The extra check works on the fixed-up structures, so it comes last, and a failure resets
        // and falls back like the stages before it.
        if (nx->nx_untrusted) {
            err = nx_check_recent_sanity(nx);
            if (err) {
                CP_LOG(log_err, "xid %lld sanity check of recently-changed structures failed: %d\n", (long long)xid,
                       err);
                nx_checkpoint_reset(nx, sb0);
                continue;
            }
        }
        // Just a warning: the checkpoint is accepted even if a free queue names a later
        // transaction.
        if (xid < fq_xid)
            CP_LOG(log_warn,
                   "warning: best valid checkpoint xid %lld is less than max free queue oldest xid %lld seen in "
                   "checkpoint %lld\n",
                   (long long)xid, (long long)fq_xid, (long long)seen);
        *out_index = idx;
        return 0;
    }
    return ZE_ENOENT;
}

// ---- Unmounted readers --------------------------------------------------------------------------

int checkpoint_find_first(dev_handle_t *dev, void *buf, int data_area, uint32_t *out_index)
{
    // Finds the block with the lowest transaction in the descriptor ring, or in the data ring if
    // data_area is set. buf must hold one device block and is overwritten by each read.
    const uint32_t bs = dev_block_size(dev);
    int err = read_block(dev, 0, buf);
    if (err) {
        CP_LOG(log_err, "failed to read superblock 0 error=%d\n", err);
        return err;
    }
    // The fields are copied out because the scan below reuses buf.
    nx_superblock_t sb0;
    std::memcpy(&sb0, buf, sizeof sb0);
    // Called without verify, so the superblock may still lack a checkpoint. The block size is
    // compared right after, because the scan reads in device blocks.
    err = nx_superblock_sanity_check(static_cast<const nx_superblock_t *>(buf), bs, 0);
    if (err || sb0.nx_block_size != bs) {
        CP_LOG(log_err, "failed due to bad superblock\n");
        return err ? err : nx_corruption_detected();
    }
    uint64_t base = data_area ? sb0.nx_xp_data_base : sb0.nx_xp_desc_base;
    uint32_t n = data_area ? sb0.nx_xp_data_blocks : sb0.nx_xp_desc_blocks;
    bool found = false;
    uint64_t low = 0;
    uint32_t best = 0;
    for (uint32_t i = 0; i < n; i++) {
        err = read_block(dev, base + i, buf);
        if (err) {
            CP_LOG(log_err, "failed to read block %lld error=%d\n", (long long)(base + i), err);
            continue;
        }
        uint64_t x = static_cast<const obj_phys_t *>(buf)->o_xid;
        // The comparison is strict, so of several blocks with the same lowest transaction the one
        // at the smallest index is kept.
        if (!found || x < low) {
            found = true;
            low = x;
            best = i;
        }
    }
    if (!found)
        return ZE_ENOENT;
    *out_index = best;
    return 0;
}

// Finds the newest checkpoint superblock without mounting. On success buf holds that superblock,
// which latest_cp relies on, and *out_paddr its address.
int find_latest_superblock(dev_handle_t *dev, void *buf, uint64_t *out_paddr)
{
    const uint32_t bs = dev_block_size(dev);
    uint32_t first = 0;
    int err = checkpoint_find_first(dev, buf, 0, &first);
    if (err)
        return err;
    // Block 0 is read again because checkpoint_find_first left the last block of its scan in buf.
    // It is then copied aside, since buf receives the candidates next.
    err = read_block(dev, 0, buf);
    if (err) {
        CP_LOG(log_err, "failed to read superblock, (err = %d)\n", err);
        return err;
    }
    std::unique_ptr<uint8_t[]> sb0(new (std::nothrow) uint8_t[bs]);
    if (!sb0)
        return ZE_ENOMEM;
    std::memcpy(sb0.get(), buf, bs);
    const nx_superblock_t *m = reinterpret_cast<const nx_superblock_t *>(sb0.get());
    const uint32_t D = m->nx_xp_desc_blocks;
    // In a ring the block before the oldest one is the newest, so the walk starts one back. With
    // first at 3 in a ring of 8 it visits 2, 1, 0, 7 and so on, ending at 3 itself.
    for (uint32_t k = 1; k <= D; k++) {
        uint64_t paddr = m->nx_xp_desc_base + ring_back(first, k, D);
        err = read_block(dev, paddr, buf);
        if (err) {
            CP_LOG(log_err, "failed to read superblock, (err = %d)\n", err);
            continue;
        }
        const nx_superblock_t *c = static_cast<const nx_superblock_t *>(buf);
        if (c->nx_o.o_type != NX_SUPERBLOCK_TYPE)
            continue;
        // A superblock that fails ends the search with an error. Going further back would return
        // an older checkpoint as if it were the latest.
        err = nx_superblock_sanity_check(c, bs, 1);
        if (err) {
            CP_LOG(log_err, "paddr %lld has bad superblock from latest checkpoint, (err = %d)\n", (long long)paddr,
                   err);
            return err;
        }
        if (!nx_checkpoint_superblock_agrees_with_main_superblock(m, c)) {
            CP_LOG(log_err, "paddr %lld from latest checkpoint has incosistent superblock\n", (long long)paddr);
            return nx_corruption_detected();
        }
        *out_paddr = paddr;
        return 0;
    }
    CP_LOG(log_err, "can not find superblock from latest checkpoint\n");
    return ZE_ENOENT;
}

// Looks for the first mapping of the given type in the checkpoint's maps. type must match in full,
// flags included, while an identifier or volume of 0 matches anything. *out is written just when a
// mapping is found.
int checkpoint_map_search(dev_handle_t *dev, const nx_superblock_t *cp, uint32_t type, uint64_t oid,
                          uint64_t fs_oid, checkpoint_mapping_t *out)
{
    const uint32_t bs = cp->nx_block_size, D = cp->nx_xp_desc_blocks;
    // Below length 2 the run has no map block, so there is nothing to find. A run longer than its
    // ring is answered the same way.
    if (cp->nx_xp_desc_len < 2 || !D || cp->nx_xp_desc_len > D)
        return ZE_ENOENT;
    if (block_size_mismatch(dev, bs))
        return ZE_EINVAL;
    BlockBuf buf(bs);
    if (!buf.p)
        return ZE_ENOMEM;
    const uint32_t maps = cp->nx_xp_desc_len - 1;
    cp_data_cursor_t cur = cp_data_cursor_start(cp);
    uint64_t map_xid = 0;
    for (uint32_t i = 0; i < maps; i++) {
        uint64_t paddr = cp->nx_xp_desc_base + ring_add(cp->nx_xp_desc_index, i, D);
        int err = read_block(dev, paddr, buf.p);
        if (err) {
            CP_LOG(log_err, "failed to read during checkpoint map search (oid=%lld, otype=%x), error=%d\n",
                   (long long)oid, type, err);
            return err;
        }
        const checkpoint_map_phys_t *map = static_cast<const checkpoint_map_phys_t *>(buf.p);
        // A map is checked as a whole before it is searched, so a match is known to have the right
        // address and size. The shared cursor requires the maps to be read in order from the
        // first.
        err = nx_checkpoint_map_sanity_check(cp, map, paddr, i + 1 == maps, &cur);
        if (err) {
            CP_LOG(log_err, "corrupt checkpoint map @paddr=%lld for (oid=%lld, otype=%x), error=%d\n",
                   (long long)paddr, (long long)oid, type, err);
            return err;
        }
        if (i == 0)
            map_xid = map->cpm_o.o_xid;
        else if (map->cpm_o.o_xid != map_xid)
            return ZE_ENOENT;
        const checkpoint_mapping_t *m = cpm_entries(map);
        for (uint32_t k = 0; k < map->cpm_count; k++)
            if (m[k].cpm_type == type && (!oid || m[k].cpm_oid == oid) && (!fs_oid || m[k].cpm_fs_oid == fs_oid)) {
                *out = m[k];
                return 0;
            }
    }
    CP_LOG(log_err, "checkpoint map search failed for fsoid=%lld oid=%lld\n", (long long)fs_oid, (long long)oid);
    return ZE_ENOENT;
}

namespace {

// The buffer must be one device block long. The address is dropped because the callers need just
// the contents.
int latest_cp(dev_handle_t *dev, BlockBuf &cp)
{
    uint64_t paddr = 0;
    return find_latest_superblock(dev, cp.p, &paddr);
}

} // namespace

// Reads the space manager image of the newest checkpoint without mounting. On success the caller
// owns the image and frees it with core_free and the returned size; on failure the outputs are not
// written.
int find_latest_spaceman(dev_handle_t *dev, void **out_image, uint32_t *out_size, uint64_t *out_paddr)
{
    const uint32_t bs = dev_block_size(dev);
    BlockBuf cpb(bs);
    if (!cpb.p)
        return ZE_ENOMEM;
    int err = latest_cp(dev, cpb);
    if (err) {
        CP_LOG(log_err, "failed to find latest superblock\n");
        return err;
    }
    const nx_superblock_t *cp = static_cast<const nx_superblock_t *>(cpb.p);
    checkpoint_mapping_t m{};
    // No volume is given, so 0 is passed and a mapping of any volume may match.
    err = checkpoint_map_search(dev, cp, OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN, cp->nx_spaceman_oid, 0, &m);
    if (err) {
        CP_LOG(log_err, "checkpoint map search failed, (error=%d)\n", err);
        return err;
    }
    // The map search placed the object inside the checkpoint's data run, so
    // its size is bounded by the ring before anything is allocated.
    if (m.cpm_size > OBJ_MAX_SIZE || m.cpm_size % bs || m.cpm_size / bs > cp->nx_xp_data_len)
        return nx_corruption_detected();
    BlockBuf first(bs);
    if (!first.p)
        return ZE_ENOMEM;
    // One block is enough to judge type and block size, so the full image is not allocated until
    // those have passed.
    err = read_block(dev, m.cpm_paddr, first.p);
    if (err) {
        CP_LOG(log_err, "failed to read spaceman from device, error = %d\n", err);
        return err;
    }
    const spaceman_phys_t *sp = static_cast<const spaceman_phys_t *>(first.p);
    if ((sp->sm_o.o_type & OBJ_TYPE_MASK) != OBJ_TYPE_SPACEMAN) {
        CP_LOG(log_err, "bad spaceman object: invalid type\n");
        return nx_corruption_detected();
    }
    if (sp->sm_block_size == 0) {
        CP_LOG(log_err, "spaceman block size is 0\n");
        return nx_corruption_detected();
    }
    if (sp->sm_block_size != cp->nx_block_size) {
        CP_LOG(log_err, "spaceman block size %d doesn't match nx superblock block size %d\n", int(sp->sm_block_size),
               int(cp->nx_block_size));
        return nx_corruption_detected();
    }
    uint32_t size = m.cpm_size;
    void *img = core_calloc(1, size);
    if (!img)
        return ZE_ENOMEM;
    std::memcpy(img, first.p, bs);
    // An image of one block is complete after the copy above. A larger one is read again from its
    // first block, replacing what was copied.
    if (size > bs) {
        err = dev_read(dev, m.cpm_paddr, size / bs, img, nullptr);
        if (err) {
            CP_LOG(log_err, "failed to read spaceman blocks = %zu from device, error = %d\n", size_t(size / bs), err);
            core_free(img, size);
            return err;
        }
    }
    *out_image = img;
    *out_size = size;
    *out_paddr = m.cpm_paddr;
    return 0;
}

// An index of all ones asks for the container's object map. A smaller index selects a volume slot,
// which gives ZE_ENOENT if empty and ZE_ENOTSUP if used.
int find_latest_omap(dev_handle_t *dev, uint32_t index, uint64_t *out_paddr)
{
    const uint32_t bs = dev_block_size(dev);
    BlockBuf cpb(bs);
    if (!cpb.p)
        return ZE_ENOMEM;
    int err = latest_cp(dev, cpb);
    if (err) {
        CP_LOG(log_err, "failed to find latest SUPERBLOCK\n");
        return err;
    }
    const nx_superblock_t *cp = static_cast<const nx_superblock_t *>(cpb.p);
    uint64_t oid;
    if (index == ~0u)
        oid = cp->nx_omap_oid;
    else if (index < NX_MAX_FILE_SYSTEMS)
        oid = cp->nx_fs_oid[index];
    else
        return ZE_EINVAL;
    if (!oid)
        return ZE_ENOENT;
    // The container's object map is physical: its address is its identifier.
    // A volume's map hangs off its virtual superblock, which needs the
    // volume layer.
    if (index != ~0u)
        return ZE_ENOTSUP;
    uint64_t paddr = oid;
    BlockBuf b(bs);
    if (!b.p)
        return ZE_ENOMEM;
    err = read_block(dev, paddr, b.p);
    if (err) {
        CP_LOG(log_err, "failed to read OMAP block from device, error = %d\n", err);
        return err;
    }
    // The storage flags are masked off, so just the kind of object is compared.
    if ((static_cast<const obj_phys_t *>(b.p)->o_type & OBJ_TYPE_MASK) != OBJ_TYPE_OMAP) {
        CP_LOG(log_err, "bad omap object: invalid type\n");
        return nx_corruption_detected();
    }
    *out_paddr = paddr;
    return 0;
}

// Reports the free space of the main device through cb, joining neighbouring runs across chunks.
// After an error, runs already reported stay reported, but the run still being gathered is not
// passed on.
int get_free_extents_info_from_spaceman(dev_handle_t *dev, const void *sm_image, uint32_t sm_size,
                                        free_extent_cb_t cb, void *ctx)
{
    if (!cb || !sm_image || sm_size < sizeof(spaceman_phys_t))
        return ZE_EINVAL;
    const uint32_t bs = dev_block_size(dev);
    const spaceman_phys_t *sp = static_cast<const spaceman_phys_t *>(sm_image);
    const spaceman_device_t *sd = &sp->sm_dev[SM_DEV_MAIN];
    // Entries that fit in a block after its first 40 bytes, at 32 bytes for a chunk entry and 8
    // for an address. A 4096-byte block gives 126 and 507. The counts read from disk are held
    // against these.
    const uint32_t per_cib = bs > 40 ? (bs - 40) / 32 : 0;
    const uint32_t per_cab = bs > 40 ? (bs - 40) / 8 : 0;
    const uint64_t chunk_blocks = sp->sm_chunk_blocks;
    // The space manager lists CAB addresses if it has any, otherwise the CIB addresses directly;
    // top is the length of whichever list is there.
    const uint32_t top = sd->sd_cab_count ? sd->sd_cab_count : sd->sd_cib_count;
    // The offset is tested first so that the subtraction cannot wrap, and the list size is
    // computed in 64 bits for the same reason.
    if (sd->sd_addr_offset > sm_size || uint64_t(top) * 8 > sm_size - sd->sd_addr_offset)
        return nx_corruption_detected();
    const uint8_t *addrs = static_cast<const uint8_t *>(sm_image) + sd->sd_addr_offset;
    // Separate buffers, because the reads nest: a CIB must stay intact while the bitmaps of its
    // chunks are read.
    BlockBuf cab(bs), cib(bs), bm(bs);
    if (!cab.p || !cib.p || !bm.p)
        return ZE_ENOMEM;
    uint64_t run_start = 0, run_len = 0;
    // Holds back one run and extends it while the next starts right where it ends: 100 with 20
    // blocks, then 120 with 5, becomes 100 with 25. Anything else sends the held run to cb and
    // begins a new one.
    auto add = [&](uint64_t s, uint64_t n) {
        if (!n)
            return;
        if (run_len && run_start + run_len == s) {
            run_len += n;
            return;
        }
        if (run_len)
            cb(ctx, run_start, run_len);
        run_start = s;
        run_len = n;
    };
    // Feeds the free runs of one CIB's chunks to add, in the order in which they are stored.
    auto walk_cib = [&](uint64_t cib_addr) -> int {
        int err = read_block(dev, cib_addr, cib.p);
        if (err) {
            CP_LOG(log_err, "failed to read CIB %lld error=%d\n", (long long)cib_addr, err);
            return err;
        }
        const cib_phys_t *c = static_cast<const cib_phys_t *>(cib.p);
        if (c->cib_chunk_info_count > per_cib) {
            CP_LOG(log_err, "cib %lld cib_chunk_info_count %d overflow\n", (long long)cib_addr,
                   int(c->cib_chunk_info_count));
            return nx_corruption_detected();
        }
        const chunk_info_t *ci = reinterpret_cast<const chunk_info_t *>(c + 1);
        for (uint32_t i = 0; i < c->cib_chunk_info_count; i++) {
            uint32_t n = ci_blocks(&ci[i]);
            // The count must not exceed the chunk size nor the bits in one bitmap block, 32768 for
            // 4096 bytes; otherwise the bit loop would read past bm.
            if (n > chunk_blocks || n > uint64_t(bs) * 8) {
                CP_LOG(log_err, "cib %lld ci_index %x ci_block_count %d overflow\n", (long long)cib_addr, i, int(n));
                return nx_corruption_detected();
            }
            // A chunk without a bitmap has no block in use. Its free count must then equal its
            // size, and the whole chunk is added as one run.
            if (!ci[i].ci_bitmap_addr) {
                if (ci_free(&ci[i]) != n) {
                    CP_LOG(log_err, "Invalid free count for non allocated chunk %u != %u\n", ci_free(&ci[i]), n);
                    return nx_corruption_detected();
                }
                add(ci[i].ci_addr, n);
                continue;
            }
            err = read_block(dev, ci[i].ci_bitmap_addr, bm.p);
            if (err) {
                CP_LOG(log_err, "failed to read BITMAP %lld error=%d\n", (long long)ci[i].ci_bitmap_addr, err);
                return err;
            }
            const uint64_t *w = static_cast<const uint64_t *>(bm.p);
            uint64_t b = 0;
            while (b < n) {
                // A set bit is a block in use. Block 70 is bit 6 of word 1; the shift binds
                // tighter than the mask, so the bit is moved down first.
                if (w[b / 64] >> (b % 64) & 1) {
                    b++;
                    continue;
                }
                uint64_t s = b;
                // Runs to the next used block or the chunk's end. If bits 3 to 9 are clear, b
                // stops at 10 and 7 blocks from offset 3 are added.
                while (b < n && !(w[b / 64] >> (b % 64) & 1))
                    b++;
                add(ci[i].ci_addr + s, b - s);
            }
        }
        return 0;
    };
    for (uint32_t i = 0; i < top; i++) {
        uint64_t a;
        // Copied bytewise because the offset comes from the image and need not be aligned for a
        // 64-bit read.
        std::memcpy(&a, addrs + 8 * uint64_t(i), 8);
        int err;
        if (sd->sd_cab_count) {
            err = read_block(dev, a, cab.p);
            if (err) {
                CP_LOG(log_err, "failed to read CAB %lld error=%d\n", (long long)a, err);
                return err;
            }
            const cab_phys_t *c = static_cast<const cab_phys_t *>(cab.p);
            if (c->cab_cib_count > per_cab)
                return nx_corruption_detected();
            // At least one element is requested so that an empty CAB still gets an array. The
            // nothrow form returns null on failure, which the next test turns into an error code.
            std::unique_ptr<uint64_t[]> cibs(new (std::nothrow) uint64_t[c->cab_cib_count ? c->cab_cib_count : 1]);
            if (!cibs)
                return ZE_ENOMEM;
            std::memcpy(cibs.get(), c + 1, 8 * size_t(c->cab_cib_count));
            uint32_t cnt = c->cab_cib_count;
            for (uint32_t k = 0; k < cnt; k++)
                if ((err = walk_cib(cibs[k])))
                    return err;
        } else if ((err = walk_cib(a))) {
            return err;
        }
    }
    // add holds back the latest run, so the final one has to be sent here.
    if (run_len)
        cb(ctx, run_start, run_len);
    return 0;
}
