// The space manager's geometry: chunks, chunk-info blocks, the internal pool
// and its bitmap blocks. The bitmaps' contents are space verification's.
#include "nx/core_errors.h"
#include "nx/spaceman.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_obj.h"

namespace {

using ll = long long;
using ull = unsigned long long;

// Field offsets of the space-manager object; the main device's counters sit
// in the first entry of the per-device array.
constexpr size_t kMainDev = offsetof(spaceman_phys_t, sm_dev) + SM_DEV_MAIN * sizeof(spaceman_device_t);
// Offsets instead of struct member reads: each field is fetched from the raw object by byte
// position through le16, le32 or le64, so sm is never cast to spaceman_phys_t.
constexpr size_t SM_BLOCK_SIZE = offsetof(spaceman_phys_t, sm_block_size);
constexpr size_t SM_BLOCKS_PER_CHUNK = offsetof(spaceman_phys_t, sm_chunk_blocks);
constexpr size_t SM_CHUNKS_PER_CIB = offsetof(spaceman_phys_t, sm_cib_chunks);
constexpr size_t SM_CIBS_PER_CAB = offsetof(spaceman_phys_t, sm_cab_cibs);
constexpr size_t SM_BLOCK_COUNT = kMainDev + offsetof(spaceman_device_t, sd_block_count);
constexpr size_t SM_CHUNK_COUNT = kMainDev + offsetof(spaceman_device_t, sd_chunk_count);
constexpr size_t SM_CIB_COUNT = kMainDev + offsetof(spaceman_device_t, sd_cib_count);
constexpr size_t SM_CAB_COUNT = kMainDev + offsetof(spaceman_device_t, sd_cab_count);
constexpr size_t SM_FREE_COUNT = kMainDev + offsetof(spaceman_device_t, sd_free_count);
constexpr size_t SM_IP_BLOCK_COUNT = offsetof(spaceman_phys_t, sm_ip_blocks);
constexpr size_t SM_IP_BM_BLOCK_COUNT = offsetof(spaceman_phys_t, sm_ip_bm_blocks);
// Not the same count as SM_IP_BM_BLOCK_COUNT. That one is the number of bitmap blocks and the
// length of both per-bitmap arrays; this one is the length of the area those blocks are placed in.
constexpr size_t SM_IP_BM_SIZE = offsetof(spaceman_phys_t, sm_ip_bm_area_blocks);
constexpr size_t SM_IP_BM_BASE = offsetof(spaceman_phys_t, sm_ip_bm_start);
constexpr size_t SM_IP_BASE = offsetof(spaceman_phys_t, sm_ip_start);
// This field and the next hold byte offsets, counted from the start of the object, of two arrays
// with one entry per bitmap block: 8-byte xids and 2-byte locations.
constexpr size_t SM_IP_BM_XID_OFF = offsetof(spaceman_phys_t, sm_ip_bm_xid_offset);
constexpr size_t SM_IP_BM_LOC_OFF = offsetof(spaceman_phys_t, sm_ip_bm_index_offset);
// End of the last field read here.
constexpr uint32_t kFixedEnd = SM_IP_BM_LOC_OFF + sizeof(uint32_t);

// Rounds up without computing a + b - 1, which could overflow. A zero divisor gives 0 instead of
// trapping, so a divisor read from the device needs its own check.
uint64_t div_up(uint64_t a, uint64_t b)
{
    return b ? a / b + (a % b != 0) : 0;
}

} // namespace

// Reads the object named by nx_spaceman_oid as an ephemeral object. A failure is reported here and
// comes back as null, so callers must test the result. The buffer is handed on and not freed here;
// size may be null if the length isn't wanted.
void *fsck_read_spaceman(dev_handle_t *dev, const nx_superblock_t *nx, uint32_t *size)
{
    uint32_t sz = 0;
    void *sm = read_obj(dev, nx, nullptr, OBJ_EPHEMERAL, nx->nx_spaceman_oid, 0, 0, OBJ_TYPE_SPACEMAN, 0, nullptr,
                        &sz, 0, nullptr);
    if (!sm)
        fsck_error("verification/reading of the spaceman_phys object failed\n");
    if (size)
        *size = sz;
    return sm;
}

// Returns 0, or ZE_ECORRUPT at the first mismatch. The order matters: each derived count is
// recomputed from values that earlier checks have tied to the superblock. For example, 4096-byte
// blocks and 100000 blocks give 4 chunks, 1 cib, 0 cabs, 15 pool blocks and 1 bitmap block.
int fsck_spaceman(const nx_superblock_t *nx, const void *sm, uint32_t size)
{
    const uint32_t bs = le32(sm, SM_BLOCK_SIZE);
    if (bs != nx->nx_block_size) {
        fsck_error("spaceman block size %d doesn't match nx_superblock block size %d\n", static_cast<int>(bs),
                   static_cast<int>(nx->nx_block_size));
        return ZE_ECORRUPT;
    }
    const uint64_t blocks = le64(sm, SM_BLOCK_COUNT);
    if (blocks != nx->nx_block_count) {
        fsck_error("spaceman block count %llu doesn't match nx_superblock block count %llu\n",
                   static_cast<ull>(blocks), static_cast<ull>(nx->nx_block_count));
        return ZE_ECORRUPT;
    }
    // A chunk is what one bitmap block can describe at one bit per block: 4096 * 8 = 32768. The
    // product is widened so that a large block size can't wrap in 32 bits.
    const uint32_t bpc = le32(sm, SM_BLOCKS_PER_CHUNK);
    if (static_cast<uint64_t>(bpc) != static_cast<uint64_t>(bs) * 8) {
        fsck_error("spaceman blocks per chunk (%d) isn't consistent with block size (%d)\n", static_cast<int>(bpc),
                   static_cast<int>(bs));
        return ZE_ECORRUPT;
    }
    // The last chunk may be partial, hence the rounding up: 100000 / 32768 gives 4 chunks.
    const uint64_t chunks = le64(sm, SM_CHUNK_COUNT);
    if (chunks != div_up(blocks, bpc)) {
        fsck_error("spaceman chunk count (%llu) is inconsistent with block count (%llu) & blocks per chunk (%u)\n",
                   static_cast<ull>(chunks), static_cast<ull>(blocks), bpc);
        return ZE_ECORRUPT;
    }
    // The computed count stays 64-bit in the comparison, so a value too large for the 32-bit field
    // can't match by truncation. A zero cpc would make div_up return 0 here; with 4096-byte blocks
    // the next check then rejects it, as it wants 126.
    const uint32_t cpc = le32(sm, SM_CHUNKS_PER_CIB), cibs = le32(sm, SM_CIB_COUNT);
    if (cibs != div_up(chunks, cpc)) {
        fsck_error("spaceman cib count (%u) is inconsistent with chunk count (%llu) and chunks per cib (%d)\n", cibs,
                   static_cast<ull>(chunks), static_cast<int>(cpc));
        return ZE_ECORRUPT;
    }
    // A chunk-info block holds as many 32-byte entries as fit after its first 40 bytes: (4096 -
    // 40) / 32 = 126, with the remainder unused.
    if (cpc != (bs - 40) / 32) {
        fsck_error("spaceman chunks per cib is inconsistent with block size: %d\n", static_cast<int>(cpc));
        return ZE_ECORRUPT;
    }
    // Must come before the cab count: with a zero divisor div_up returns 0, and a stored cab count
    // of 0 would then pass.
    const uint32_t cpcab = le32(sm, SM_CIBS_PER_CAB);
    if (cpcab == 0) {
        fsck_error("spaceman cibs per cab is invalid (%u)\n", cpcab);
        return ZE_ECORRUPT;
    }
    const uint32_t cabs = le32(sm, SM_CAB_COUNT);
    uint64_t want_cabs = div_up(cibs, cpcab);
    if (want_cabs == 1)
        want_cabs = 0;  // a single cab is not used
    if (cabs != want_cabs) {
        fsck_error("spaceman cab count (%u) is inconsistent with cib count (%u) and cibs per cab: %u\n", cabs, cibs,
                   cpcab);
        return ZE_ECORRUPT;
    }
    // The pool is three times the number of cabs, cibs and chunks together. With 0 cabs, 1 cib and
    // 4 chunks that is 3 * 5 = 15. The cast makes the sum 64-bit.
    const uint64_t ip_blocks = le64(sm, SM_IP_BLOCK_COUNT);
    if (ip_blocks != 3 * (static_cast<uint64_t>(cabs) + cibs + chunks)) {
        fsck_error("spaceman ip block count is bad: %lld\n", static_cast<ll>(ip_blocks));
        return ZE_ECORRUPT;
    }
    // One bit per pool block, rounded up first to whole 64-bit words and then to whole blocks: 15
    // bits take 1 word, 8 bytes, so 1 block.
    const uint32_t ip_bm_blocks = le32(sm, SM_IP_BM_BLOCK_COUNT);
    if (ip_bm_blocks != div_up(div_up(ip_blocks, 64) * 8, bs)) {
        fsck_error("spaceman ip bm block count is bad: %d\n", static_cast<int>(ip_bm_blocks));
        return ZE_ECORRUPT;
    }
    const uint64_t bm_base = le64(sm, SM_IP_BM_BASE), ip_base = le64(sm, SM_IP_BASE);
    if (bm_base == 0 || bm_base >= blocks) {
        fsck_error("spaceman ip bm base address is bad: %lld\n", static_cast<ll>(bm_base));
        return ZE_ECORRUPT;
    }
    if (ip_base == 0 || ip_base >= blocks) {
        fsck_error("spaceman ip base address is bad: %lld\n", static_cast<ll>(ip_base));
        return ZE_ECORRUPT;
    }
    const uint32_t bm_size = le32(sm, SM_IP_BM_SIZE);
    // Both ranges are half-open, so areas that merely touch are accepted: a pool at 100 with 15
    // blocks ends at 115, and the bitmap area may start at 115.
    const uint64_t bm_end = bm_base + bm_size, ip_end = ip_base + ip_blocks;
    if (!(ip_end <= bm_base || ip_base >= bm_end)) {
        fsck_error("spaceman ip bm range (%lld, %lld) overlaps with spaceman ip range (%lld, %lld)\n",
                   static_cast<ll>(bm_base), static_cast<ll>(bm_size), static_cast<ll>(ip_base),
                   static_cast<ll>(ip_blocks));
        return ZE_ECORRUPT;
    }
    const uint64_t free_count = le64(sm, SM_FREE_COUNT);
    if (free_count > blocks) {
        fsck_error("spaceman free count is too large: %lld > %lld\n", static_cast<ll>(free_count),
                   static_cast<ll>(blocks));
        return ZE_ECORRUPT;
    }
    // Both arrays' offsets and the count come from the device: the arrays
    // must lie inside the object before a single entry is read.
    const uint32_t xid_off = le32(sm, SM_IP_BM_XID_OFF), loc_off = le32(sm, SM_IP_BM_LOC_OFF);
    // Widened to 64 bits so that offset plus array length can't wrap around and slip under size in
    // the two checks below.
    const uint64_t n = ip_bm_blocks;
    if (size < kFixedEnd || xid_off + n * 8 > size) {
        fsck_error("spaceman ip bitmap array offset %u (count %u) is past the object (%u bytes)\n", xid_off,
                   ip_bm_blocks, size);
        return ZE_ECORRUPT;
    }
    if (loc_off + n * 2 > size) {
        fsck_error("spaceman ip bitmap array offset %u (count %u) is past the object (%u bytes)\n", loc_off,
                   ip_bm_blocks, size);
        return ZE_ECORRUPT;
    }
    // The object's own transaction id, from its header. No bitmap block may be newer than the
    // space manager that refers to it; an equal id is fine.
    const uint64_t sm_xid = le64(sm, 16);
    for (uint64_t i = 0; i < n; i++) {
        uint64_t x = le64(sm, xid_off + 8 * i);
        if (x > sm_xid) {
            fsck_error("spaceman ip bitmap block xid is invalid: %lld > %lld\n", static_cast<ll>(x),
                       static_cast<ll>(sm_xid));
            return ZE_ECORRUPT;
        }
        // A location is an index into the bitmap area, not a block address, so with an area of 16
        // blocks the valid values are 0 to 15.
        uint16_t loc = le16(sm, loc_off + 2 * i);
        if (loc >= bm_size) {
            fsck_error("spaceman ip bitmap block address is invalid: %hu > %u\n", loc, bm_size);
            return ZE_ECORRUPT;
        }
    }
    return 0;
}
