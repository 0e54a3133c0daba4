// The newest valid checkpoint: descriptor-ring scan, candidate checks against
// block 0, and the checkpoint-map blocks.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nx/core_errors.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"

namespace {

using ull = unsigned long long;
using ll = long long;

// One block of the descriptor ring; false after printing the read failure.
bool read_desc(dev_handle_t *dev, uint64_t blkno, std::vector<uint8_t> &buf)
{
    int err = dev_read(dev, blkno, 1, buf.data(), nullptr);
    if (err) {
        // An unreadable slot is only a warning, because both ring loops skip it and go on. A
        // damaged block therefore costs one candidate, not the whole search.
        fsck_warn("dev_read(%llu, 1): %s\n", static_cast<ull>(blkno), core_strerror(err));
        return false;
    }
    return true;
}

// Step 4: is the checkpoint superblock in `blk`, at ring index k and j-th in
// the walk, a valid checkpoint?
bool candidate_valid(dev_handle_t *dev, const nx_superblock_t *sb0, const std::vector<uint8_t> &blk, uint32_t k,
                     uint32_t j)
{
    // Geometry comes from block 0, not from the candidate, until fsck_checkpoint_sb_agrees has
    // shown that the two match. The checks run in order: the later ones use fields of cp that the
    // earlier ones have tied to sb0.
    const uint32_t bs = sb0->nx_block_size;
    const uint32_t ring = sb0->nx_xp_desc_blocks;
    auto *cp = reinterpret_cast<const nx_superblock_t *>(blk.data());
    // The block's own xid is passed as max_xid, since no newer bound is known while the newest
    // checkpoint is still being looked for.
    if (fsck_obj_phys(blk.data(), le64(blk.data(), 16), NX_SUPERBLOCK_TYPE, 0, sb0->nx_xp_desc_base + k, bs, bs, 0)) {
        fsck_warn("checkpoint %d fsck_obj_phys failed\n", static_cast<int>(k));
        return false;
    }
    // Only the first candidate (j == 0) gets the xid order message. Older ones further back may
    // well predate block 0.
    if (fsck_checkpoint_sb_agrees(sb0, cp, j == 0)) {
        fsck_warn("checkpoint<->superblock disagree for xp %d\n", static_cast<int>(k));
        return false;
    }
    // A checkpoint fills nx_xp_desc_len slots from nx_xp_desc_index, wrapping at the ring's end,
    // with its superblock in the last one. With ring 8, index 6 and length 4 the slots are 6, 7,
    // 0, 1, and (6 + 4 + 8 - 1) % 8 = 1. Adding ring before the -1 keeps the sum from wrapping
    // below zero when index and length are both 0.
    uint64_t last = (static_cast<uint64_t>(cp->nx_xp_desc_index) + cp->nx_xp_desc_len + ring - 1) % ring;
    if (last != k) {
        fsck_warn("xp_sb->nx_xp_desc_index (%d) doesn't match index block (%d)\n",
                  static_cast<int>(cp->nx_xp_desc_index), static_cast<int>(k));
        return false;
    }
    // The j slots passed on the way back hold newer blocks. If they and this checkpoint's own
    // blocks don't fit in the ring together, its first blocks have been reused. With ring 8,
    // length 4 and j 5 that is 9 > 8, so it is refused.
    if (static_cast<uint64_t>(cp->nx_xp_desc_len) + j > ring)
        return false;
    if (fsck_nx_sb(cp, nullptr, 1)) {
        fsck_warn("checkpoint %d superblock is invalid\n", static_cast<int>(k));
        return false;
    }
    // This comes last because it reads more blocks, at addresses taken from cp's own descriptor
    // fields.
    if (fsck_read_checkpoint_map(dev, cp)) {
        fsck_warn("checkpoint %d checkpoint map is invalid\n", static_cast<int>(k));
        return false;
    }
    return true;
}

// Hands a heap copy of the accepted superblock to the caller, who owns it and releases it with
// free. On ZE_ENOMEM *out keeps the null set by fsck_find_checkpoint.
int take(const std::vector<uint8_t> &blk, uint32_t bs, nx_superblock_t **out)
{
    // The allocation covers a full block, or FSCK_NX_SB_COPY if that is larger. Only the first
    // FSCK_NX_SB_COPY bytes are copied below, so calloc makes the rest read as zeros.
    auto *copy = static_cast<nx_superblock_t *>(std::calloc(1, bs > FSCK_NX_SB_COPY ? bs : FSCK_NX_SB_COPY));
    if (!copy) {
        fsck_error("malloc(%u)\n", bs);
        return ZE_ENOMEM;
    }
    std::memcpy(copy, blk.data(), FSCK_NX_SB_COPY);
    *out = copy;
    return 0;
}

} // namespace

// Tries the checkpoint named by block 0 after a clean unmount, then falls back to a full scan: one
// pass finds the oldest slot, a second walks backwards from it and takes the first superblock that
// passes candidate_valid. Returns 0 with a copy in *out, or an error with *out null.
int fsck_find_checkpoint(dev_handle_t *dev, const nx_superblock_t *sb0, nx_superblock_t **out)
{
    *out = nullptr;
    const uint32_t bs = sb0->nx_block_size;
    const uint32_t ring = sb0->nx_xp_desc_blocks;
    const uint64_t base = sb0->nx_xp_desc_base;
    // Sized for the larger of the container's and the device's block size, as dev_read fills
    // device blocks while the checks look at bs bytes.
    std::vector<uint8_t> blk(bs > dev_block_size(dev) ? bs : dev_block_size(dev));

    // Clean shortcut: a container unmounted cleanly names its newest
    // checkpoint in block 0.
    if (ring && sb0->nx_xp_desc_len && sb0->nx_xp_data_len && sb0->nx_xp_desc_index && sb0->nx_xp_data_index &&
        (sb0->nx_flags & NX_FLAG_CLEAN_UNMOUNT) && !dev_is_external(dev)) {
        // Same last-slot formula as in candidate_valid. If this slot is unreadable, has another
        // type or fails a check, nothing is returned here and the full scan below decides.
        uint32_t k = static_cast<uint32_t>(
            (static_cast<uint64_t>(sb0->nx_xp_desc_index) + sb0->nx_xp_desc_len + ring - 1) % ring);
        if (read_desc(dev, base + k, blk) && le32(blk.data(), 24) == NX_SUPERBLOCK_TYPE &&
            candidate_valid(dev, sb0, blk, k, 0))
            return take(blk, bs, out);
    }

    // Must come before the loops, which take values modulo ring.
    if (ring == 0) {
        fsck_error("no valid checkpoint found\n");
        return ZE_ECORRUPT;
    }
    bool have = false;
    uint32_t start = 0;
    uint64_t best_xid = 0;
    for (uint32_t i = 0; i < ring; i++) {
        if (!read_desc(dev, base + i, blk))
            continue;
        uint64_t xid = le64(blk.data(), 16);
        // A slot with a zero object id skips the header checks but still competes for the lowest
        // xid. An unused, zeroed slot has xid 0 and so counts as the oldest, which puts the newest
        // block just before the unused stretch.
        if (le64(blk.data(), 8) != 0) {
            uint32_t type = le32(blk.data(), 24);
            if (fsck_obj_phys(blk.data(), xid, type, 0, base + i, bs, bs, 0)) {
                fsck_warn("checkpoint %d fsck_obj_phys failed\n", static_cast<int>(i));
                continue;
            }
            if (type != NX_SUPERBLOCK_TYPE && type != CHECKPOINT_MAP_TYPE) {
                fsck_warn("checkpoint %d obj->o_type is invalid: (0x%x)\n", static_cast<int>(i), type);
                continue;
            }
        }
        // The strict comparison keeps the first slot among equal xids. Slots that were unreadable
        // or failed a check never become the start.
        if (!have || xid < best_xid) {
            have = true;
            best_xid = xid;
            start = i;
        }
    }
    if (!have) {
        fsck_error("no valid checkpoint found\n");
        return ZE_ECORRUPT;
    }
    // The block before the oldest one is the newest written.
    for (uint32_t j = 0; j < ring; j++) {
        // Steps back from start, wrapping at slot 0. With ring 8 and start 4, j = 0 gives (4 + 16
        // - 1) % 8 = 3, then 2, 1, 0, 7 and so on. The added multiple of ring keeps the sum from
        // going below zero, and 64-bit arithmetic keeps it from overflowing.
        uint32_t k = static_cast<uint32_t>((static_cast<uint64_t>(start) + 2 * static_cast<uint64_t>(ring) - 1 - j) %
                                           ring);
        if (!read_desc(dev, base + k, blk))
            continue;
        // Map blocks are passed over but still use up a step, so j counts slots rather than
        // checkpoints. The fit test in candidate_valid relies on that.
        if (le32(blk.data(), 24) != NX_SUPERBLOCK_TYPE)
            continue;
        // The first to pass wins, so a damaged newest checkpoint makes the search settle on an
        // older one.
        if (candidate_valid(dev, sb0, blk, k, j))
            return take(blk, bs, out);
    }
    fsck_error("no valid checkpoint\n");
    return ZE_ECORRUPT;
}

// Compares the fields block 0 (a) and a checkpoint (b) must share, and stops at the first
// difference with ZE_ECORRUPT. Details go to the debug log only; candidate_valid prints the
// warning.
int fsck_checkpoint_sb_agrees(const nx_superblock_t *a, const nx_superblock_t *b, int order)
{
    // A lower xid is logged but does not refuse the checkpoint.
    if (order && b->nx_o.o_xid < a->nx_o.o_xid)
        fsck_debug("the checkpoint superblock has a lower o_xid %lld than the main superblock %lld\n",
                   static_cast<ll>(b->nx_o.o_xid), static_cast<ll>(a->nx_o.o_xid));
    // Later steps size buffers and bounds from the checkpoint's own block size, so it has to equal
    // the one the block was read with.
    if (a->nx_block_size != b->nx_block_size) {
        fsck_debug("checkpoint<->superblock mismatch on nx_block_size: %d %d\n", static_cast<int>(a->nx_block_size),
                   static_cast<int>(b->nx_block_size));
        return ZE_ECORRUPT;
    }
    if (a->nx_block_count != b->nx_block_count) {
        fsck_debug("checkpoint<->superblock mismatch on nx_block_count: %lld %lld\n",
                   static_cast<ll>(a->nx_block_count), static_cast<ll>(b->nx_block_count));
        return ZE_ECORRUPT;
    }
    if (std::memcmp(a->nx_uuid, b->nx_uuid, 16) != 0) {
        fsck_debug("checkpoint<->superblock mismatch on uuid\n");
        return ZE_ECORRUPT;
    }
    if (a->nx_xp_desc_blocks != b->nx_xp_desc_blocks) {
        fsck_debug("checkpoint<->superblock mismatch on nx_xp_desc_blocks: %d %d\n",
                   static_cast<int>(a->nx_xp_desc_blocks), static_cast<int>(b->nx_xp_desc_blocks));
        return ZE_ECORRUPT;
    }
    if (a->nx_xp_data_blocks != b->nx_xp_data_blocks) {
        fsck_debug("checkpoint<->superblock mismatch on nx_xp_data_blocks: %d %d\n",
                   static_cast<int>(a->nx_xp_data_blocks), static_cast<int>(b->nx_xp_data_blocks));
        return ZE_ECORRUPT;
    }
    // fsck_read_checkpoint_map computes its addresses from the checkpoint's base and ring size, so
    // both must match before it runs.
    if (a->nx_xp_desc_base != b->nx_xp_desc_base) {
        fsck_debug("checkpoint<->superblock mismatch on nx_xp_desc_base: %lld %lld\n",
                   static_cast<ll>(a->nx_xp_desc_base), static_cast<ll>(b->nx_xp_desc_base));
        return ZE_ECORRUPT;
    }
    if (a->nx_xp_data_base != b->nx_xp_data_base) {
        fsck_debug("checkpoint<->superblock mismatch on nx_xp_data_base: %lld %lld\n",
                   static_cast<ll>(a->nx_xp_data_base), static_cast<ll>(b->nx_xp_data_base));
        return ZE_ECORRUPT;
    }
    if (a->nx_spaceman_oid != b->nx_spaceman_oid) {
        fsck_debug("checkpoint<->superblock mismatch on nx_spaceman_oid: %lld %lld\n",
                   static_cast<ll>(a->nx_spaceman_oid), static_cast<ll>(b->nx_spaceman_oid));
        return ZE_ECORRUPT;
    }
    // The container object map is not compared. Block 0 is rewritten only
    // at unmount, so after any commit that relocated the map the newest
    // checkpoint names a different one; refusing it would fall back to the
    // checkpoint block 0 names, whose freed blocks later transactions may
    // already have reused. The core's mount takes the newest checkpoint on
    // the same terms.
    if (a->nx_reaper_oid != b->nx_reaper_oid) {
        fsck_debug("checkpoint<->superblock mismatch on nx_reaper_oid: %lld %lld\n",
                   static_cast<ll>(a->nx_reaper_oid), static_cast<ll>(b->nx_reaper_oid));
        return ZE_ECORRUPT;
    }
    if (a->nx_max_file_systems != b->nx_max_file_systems) {
        fsck_debug("checkpoint<->superblock mismatch on nx_max_file_systems: %u %u\n", a->nx_max_file_systems,
                   b->nx_max_file_systems);
        return ZE_ECORRUPT;
    }
    if (a->nx_blocked_out_prange.pr_start_paddr != b->nx_blocked_out_prange.pr_start_paddr) {
        fsck_debug("checkpoint<->superblock mismatch on nx_blocked_out_prange.pr_start_paddr: 0x%llx 0x%llx\n",
                   static_cast<ull>(a->nx_blocked_out_prange.pr_start_paddr),
                   static_cast<ull>(b->nx_blocked_out_prange.pr_start_paddr));
        return ZE_ECORRUPT;
    }
    if (a->nx_blocked_out_prange.pr_block_count != b->nx_blocked_out_prange.pr_block_count) {
        fsck_debug("checkpoint<->superblock mismatch on nx_blocked_out_prange.pr_block_count: %llu %llu\n",
                   static_cast<ull>(a->nx_blocked_out_prange.pr_block_count),
                   static_cast<ull>(b->nx_blocked_out_prange.pr_block_count));
        return ZE_ECORRUPT;
    }
    if (a->nx_evict_mapping_tree_oid != b->nx_evict_mapping_tree_oid) {
        fsck_debug("checkpoint<->superblock mismatch on nx_evict_mapping_tree_oid: %llu %llu\n",
                   static_cast<ull>(a->nx_evict_mapping_tree_oid), static_cast<ull>(b->nx_evict_mapping_tree_oid));
        return ZE_ECORRUPT;
    }
    return 0;
}

// Reads and checks the map blocks that precede the checkpoint's superblock in the ring. Returns
// the first error met.
int fsck_read_checkpoint_map(dev_handle_t *dev, const nx_superblock_t *cp)
{
    const uint32_t bs = cp->nx_block_size;
    const uint32_t ring = cp->nx_xp_desc_blocks;
    // A checkpoint needs at least one map and its superblock. This also keeps the length minus one
    // below from wrapping, and ring 0 out of the modulus.
    if (ring == 0 || cp->nx_xp_desc_len < 2)
        return ZE_ECORRUPT;
    std::vector<uint8_t> blk(bs > dev_block_size(dev) ? bs : dev_block_size(dev));
    const uint32_t maps = cp->nx_xp_desc_len - 1;
    for (uint32_t i = 0; i < maps; i++) {
        // With ring 8, index 6 and length 4 the three maps are read from slots 6, 7 and 0; slot 1
        // holds the superblock.
        uint64_t paddr = cp->nx_xp_desc_base + (static_cast<uint64_t>(cp->nx_xp_desc_index) + i) % ring;
        int err = dev_read(dev, paddr, 1, blk.data(), nullptr);
        if (err) {
            fsck_error("dev_read(%llu, 1): %s\n", static_cast<ull>(paddr), core_strerror(err));
            return err;
        }
        // nx_next_xid is only an upper bound here; fsck_checkpoint_map then demands the exact xid.
        if ((err = fsck_obj_phys(blk.data(), cp->nx_next_xid, CHECKPOINT_MAP_TYPE, 0, paddr, bs, bs, 0)))
            return err;
        if ((err = fsck_checkpoint_map(cp, blk.data(), paddr, i + 1 == maps)))
            return err;
    }
    return 0;
}

int fsck_checkpoint_map(const nx_superblock_t *cp, const void *map, uint64_t paddr, int is_last)
{
    const uint32_t bs = cp->nx_block_size;
    // A map block's object id is its own block address, so a block written to the wrong place is
    // caught here.
    if (le64(map, 8) != paddr) {
        fsck_error("cpm_o.o_oid (0x%llx) doesn't match the physical address (0x%llx)\n",
                   static_cast<ull>(le64(map, 8)), static_cast<ull>(paddr));
        return ZE_ECORRUPT;
    }
    // An exact match is needed: a map left in the ring by another transaction can be intact and
    // still not belong to this checkpoint.
    if (le64(map, 16) != cp->nx_o.o_xid) {
        fsck_error("checkpoint map o_xid (0x%llx) doesn't match checkpoint superblock o_xid (0x%llx)\n",
                   static_cast<ull>(le64(map, 16)), static_cast<ull>(cp->nx_o.o_xid));
        return ZE_ECORRUPT;
    }
    uint32_t count = le32(map, 36), flags = le32(map, 32);
    // A 40-byte head is followed by 40-byte entries. For 4096-byte blocks that gives 4056 / 40 =
    // 101 entries, the last ending at byte 4080. Checking count against this keeps the loop below
    // inside the block.
    const uint32_t max = (bs - 40) / 40;
    if (count == 0) {
        fsck_error("cpm_count is 0\n");
        return ZE_ECORRUPT;
    }
    if (count > max) {
        fsck_error("cpm_count (%u) is larger than the max that this block size can accommodate (%u)\n", count, max);
        return ZE_ECORRUPT;
    }
    if (flags > 1)
        fsck_warn("cpm_flags has an unknown flag set 0x%x\n", flags);
    // The last map must have bit 0 set, and each earlier one must have no flags at all. Other bits
    // on the last map bring only the warning above: 3 passes there, 2 does not.
    if (is_last ? !(flags & 1) : flags != 0) {
        fsck_error("cpm_flags has invalid flags set: 0x%x\n", flags);
        return ZE_ECORRUPT;
    }
    const uint64_t dbase = cp->nx_xp_data_base, dblocks = cp->nx_xp_data_blocks;
    for (uint32_t i = 0; i < count; i++) {
        const auto *e = static_cast<const uint8_t *>(map) + 40 + 40 * static_cast<size_t>(i);
        uint32_t type = le32(e, 0), size = le32(e, 8);
        uint64_t oid = le64(e, 24), pa = le64(e, 32);
        int idx = static_cast<int>(i);
        if ((type & OBJ_STORAGE_MASK) != OBJ_EPHEMERAL) {
            fsck_error("cpm_map[%d].cpm_type storage type (0x%x) != OBJ_EPHEMERAL\n", idx, type & OBJ_STORAGE_MASK);
            return ZE_ECORRUPT;
        }
        // An unlisted object type is only warned about, while a wrong storage type above is an
        // error.
        switch (type & OBJ_TYPE_MASK) {
        case 2: case 3: case 4: case 5: case 17: case 18: break;
        default: fsck_warn("cpm_map[%d].cpm_type object type (0x%x) is invalid!\n", idx, type & OBJ_TYPE_MASK);
        }
        if (oid == 0) {
            fsck_error("cpm_map[%d].cpm_oid object type is invalid!\n", idx);
            return ZE_ECORRUPT;
        }
        // Has to precede the subtraction in the next check, which would wrap for an address below
        // the base.
        if (pa < dbase) {
            fsck_error("cpm_map[%d].cpm_paddr (%llu) is before nx_xp_data_base (%llu)\n", idx, static_cast<ull>(pa),
                       static_cast<ull>(dbase));
            return ZE_ECORRUPT;
        }
        // Comparing the distance avoids overflow in base plus length. It also refuses every entry
        // when dblocks is 0, so the modulus below never divides by zero.
        if (pa - dbase >= dblocks) {
            fsck_error("cpm_map[%d].cpm_paddr (%llu) is past the checkpoint area (%llu)\n", idx, static_cast<ull>(pa),
                       static_cast<ull>(dbase + dblocks));
            return ZE_ECORRUPT;
        }
        // Distance from the start of this checkpoint's data, going round the data ring. With base
        // 1000, 100 blocks, index 90 and length 20, address 1005 gives (5 + 100 - 90) % 100 = 15
        // and passes; address 1050 gives 60 and is refused.
        uint64_t rel = (pa - dbase + dblocks - cp->nx_xp_data_index % dblocks) % dblocks;
        if (rel >= cp->nx_xp_data_len) {
            fsck_error("nx_xp_data_index (%u) puts the checkpoint data outside of its range\n", cp->nx_xp_data_index);
            return ZE_ECORRUPT;
        }
        // Tested on its own because 0 would pass the multiple-of-block-size test.
        if (size == 0) {
            fsck_error("xp_map->cpm_map[%d].cpm_size is 0\n", idx);
            return ZE_ECORRUPT;
        }
        if (size % bs != 0) {
            fsck_error("xp_map->cpm_map[%d].cpm_size (%u) is not a multiple of nx_block_size (%u)\n", idx, size, bs);
            return ZE_ECORRUPT;
        }
    }
    return 0;
}
