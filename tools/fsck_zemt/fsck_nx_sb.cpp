// Block 0: whether the device holds a container at all, the object-header
// check shared with the checkpoint blocks, and the superblock's fields.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "hfs/hfs_messages/hfs_messages.h"
#include "nx/core_errors.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_space.h"

namespace {

using ull = unsigned long long;

// Lower bound for nx_next_oid and for the reaper and file system identifiers, where 0 is let
// through as well.
constexpr uint64_t kMinOid = 1024;
// Least number of bytes fetched by the first read, before the container's own block size is known.
constexpr uint32_t kProbe = 4096;

} // namespace

// Stops at the first failed test, with the checksum first so that later fields come from intact
// data. Header faults return ZE_ECORRUPT, an overlapping range returns ZE_EEXIST, and other errors
// from recording the range are passed on. The range is recorded only when record and block_size
// are both nonzero. The object identifier is loaded before size is tested, so obj must always have
// at least 16 readable bytes.
int fsck_obj_phys(const void *obj, uint64_t max_xid, uint32_t exp_type, uint32_t exp_subtype, uint64_t paddr,
                  uint32_t size, uint32_t block_size, int record)
{
    const ull oid = le64(obj, 8);
    auto *hdr = static_cast<const obj_phys_t *>(obj);
    // The sum covers what follows the 8 bytes that store it. Testing size first keeps size - 8
    // from wrapping round to a huge length.
    if (size < sizeof(obj_phys_t) ||
        fletcher64_verify(hdr, static_cast<const uint8_t *>(obj) + 8, size - 8) != 0) {
        fsck_error("object (oid 0x%llx): o_cksum (0x%llx) is invalid for object\n", oid,
                   static_cast<ull>(le64(obj, 0)));
        return ZE_ECORRUPT;
    }
    if (oid == 0) {
        fsck_error("object (oid 0x%llx): o_oid invalid\n", oid);
        return ZE_ECORRUPT;
    }
    uint64_t xid = le64(obj, 16);
    if (xid == 0) {
        fsck_error("object (oid 0x%llx): o_xid invalid, o_xid is 0\n", oid);
        return ZE_ECORRUPT;
    }
    // The limit is inclusive: an xid equal to max_xid is accepted.
    if (xid > max_xid) {
        fsck_error("object (oid 0x%llx): o_xid invalid, o_xid %llu is greater than nx_next_xid: %llu\n", oid,
                   static_cast<ull>(xid), static_cast<ull>(max_xid));
        return ZE_ECORRUPT;
    }
    uint32_t type = le32(obj, 24), subtype = le32(obj, 28);
    // The whole type word is compared, flag bits included, so exp_type must carry them too. Only
    // the masked type is recorded further down.
    if (type != exp_type) {
        fsck_error("object (oid 0x%llx): o_type invalid, o_type 0x%x should be 0x%x\n", oid, type, exp_type);
        return ZE_ECORRUPT;
    }
    if (subtype != exp_subtype) {
        fsck_error("object (oid 0x%llx): o_subtype invalid, o_subtype 0x%x should be 0x%x\n", oid, subtype,
                   exp_subtype);
        return ZE_ECORRUPT;
    }
    if (record && block_size) {
        // The extent is counted in container blocks, so an object of 8192 bytes with 4096-byte
        // blocks covers 2.
        uint32_t n = size / block_size;
        int err = space_verify_add_extent(nullptr, paddr, n, oid, type & OBJ_TYPE_MASK, subtype);
        if (err == SV_OVERLAP) {
            fsck_error("object (oid 0x%llx): object range(%lld, %u) overlaps with existing object on disk\n", oid,
                       static_cast<long long>(paddr), n);
            return ZE_EEXIST;
        }
        if (err)
            return err;
    }
    return 0;
}

// Decides whether the descriptor area's location is usable even though the superblock's header
// failed its check. base <= count is tested before count - base, which would otherwise wrap. With
// base 1 and count 100, up to 99 blocks fit.
bool xp_desc_area_sane(const nx_superblock_t *sb)
{
    uint64_t base = sb->nx_xp_desc_base, count = sb->nx_block_count;
    uint32_t blocks = sb->nx_xp_desc_blocks;
    return base > 0 && base <= count && blocks >= 8 && blocks <= count - base;
}

// On success the caller owns the returned buffer and releases it with std::free. A non-null result
// is not enough to go by: *error is 0 for a good header and ZE_EBADMAGIC for a damaged one whose
// descriptor area still looks plausible. In the remaining cases the buffer is freed here and null
// is returned.
void *fsck_read_nx_sb(dev_handle_t *dev, int *error, int record)
{
    uint32_t dbs = dev_block_size(dev);
    size_t bufsize = dbs > kProbe ? dbs : kProbe;
    auto *buf = static_cast<uint8_t *>(std::calloc(1, bufsize));
    if (!buf) {
        fsck_error("failed to allocate memory to read the container superblock\n");
        *error = ZE_ENOMEM;
        return nullptr;
    }
    // Blocks of 512 bytes need 8 for the probe, while blocks of 4096 or more need 1. A block size
    // of 0 is replaced in the division and then turned into ZE_EINVAL without a read.
    uint32_t first = dbs >= kProbe ? 1 : kProbe / (dbs ? dbs : 1);
    int err = dbs ? dev_read(dev, 0, first, buf, nullptr) : ZE_EINVAL;
    if (err) {
        fsck_error("failed to read container superblock\n");
        std::free(buf);
        *error = err;
        return nullptr;
    }
    // The magic is tested before the block size is used, so a device with other contents gets the
    // plain message and a dump of the probe.
    if (le32(buf, 32) != NX_MAGIC) {
        hexdump(buf, kProbe);
        fsck_error("Device does not contain a valid ZEMT container.\n");
        std::free(buf);
        *error = ZE_EINVAL;
        return nullptr;
    }
    uint32_t bs = le32(buf, 36);
    // The last term accepts powers of two only: 4096 & 4095 is 0, but 12288 & 12287 is 8192. The
    // size must also be a multiple of the device block, so that bs / dbs below is exact.
    if (bs < NX_MIN_BLOCK_SIZE || bs > NX_MAX_BLOCK_SIZE || bs % dbs != 0 || (bs & (bs - 1)) != 0) {
        fsck_error("nx_block_size of %u is invalid\n", bs);
        std::free(buf);
        *error = ZE_EINVAL;
        return nullptr;
    }
    if (bs > bufsize) {
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated, and it still has to be freed.
        auto *big = static_cast<uint8_t *>(std::realloc(buf, bs));
        if (!big) {
            fsck_error("failed to allocate memory to read the container superblock\n");
            std::free(buf);
            *error = ZE_ENOMEM;
            return nullptr;
        }
        buf = big;
        // realloc leaves the added bytes uninitialized, unlike the calloc above.
        std::memset(buf + bufsize, 0, bs - bufsize);
        bufsize = bs;
    }
    // The checksum runs over a full container block, so the superblock is read again from block 0
    // if the probe was too short. With 512-byte device blocks and bs 8192, 16 blocks are read;
    // with bs 4096 the first read is enough.
    if (bs > kProbe || bs > dbs * first) {
        if ((err = dev_read(dev, 0, bs / dbs, buf, nullptr))) {
            fsck_error("failed to read container superblock\n");
            std::free(buf);
            *error = err;
            return nullptr;
        }
    }
    auto *sb = reinterpret_cast<const nx_superblock_t *>(buf);
    // The upper limit for the xid comes from the buffer itself, at byte 96. The object is expected
    // at address 0 with a size of one container block.
    if (fsck_obj_phys(buf, le64(buf, 96), NX_SUPERBLOCK_TYPE, 0, 0, bs, bs, record) == 0) {
        *error = 0;
        return buf;
    }
    // The buffer is kept despite the failed header so that the caller can still find the
    // descriptor area through it.
    if (xp_desc_area_sane(sb)) {
        *error = ZE_EBADMAGIC;
        return buf;
    }
    std::free(buf);
    *error = ZE_ECORRUPT;
    return nullptr;
}

// Tests the fields in an order where earlier results protect later arithmetic, and returns
// ZE_ECORRUPT at the first fatal one. Unknown features, read-only compatible features and unknown
// flags only warn. A nonzero checkpoint makes the tests on the current checkpoint's position and
// length mandatory.
int fsck_nx_sb(const nx_superblock_t *sb, fsck_options *o, int checkpoint)
{
    auto fail = [] { return ZE_ECORRUPT; };
    if (sb->nx_o.o_oid != NX_SUPERBLOCK_OID) {
        fsck_error("nx_sb->nx_o.o_oid != NX_SUPERBLOCK_OID, %llu\n", static_cast<ull>(sb->nx_o.o_oid));
        return fail();
    }
    if (sb->nx_magic != NX_MAGIC) {
        fsck_error("nx_superblock magic number invalid: 0x%X\n", sb->nx_magic);
        return fail();
    }
    const uint64_t count = sb->nx_block_count;
    if (count == 0) {
        fsck_error("nx_block_count is %llu\n", static_cast<ull>(count));
        return fail();
    }
    if (sb->nx_features != 0)
        fsck_warn("nx_features isn't initialized to zero\n");
    // Besides warning, this changes the caller's options, so later steps see no_write set. With a
    // null o just the warning is given.
    if (sb->nx_readonly_compatible_features != 0) {
        fsck_warn("nx_read_only_compatible_features has unsupported flags: (0x%llX)\n",
                  static_cast<ull>(sb->nx_readonly_compatible_features));
        // A feature this checker does not know may change what a write
        // means: the run goes on answering no and writing nothing.
        if (o) {
            o->answer = MSG_ANSWER_NO;
            o->no_write = 1;
            // The message context may already exist, so it is told of the new answer separately.
            if (fsck_run().msg)
                msg_set_answer(fsck_run().msg, MSG_ANSWER_NO);
        }
    }
    if (sb->nx_incompatible_features & ~NX_INCOMPAT_FORMATTED) {
        fsck_error("nx_incompatible_features has unsupported flags: (0x%llX)\n",
                   static_cast<ull>(sb->nx_incompatible_features));
        return fail();
    }
    static const uint8_t zero_uuid[16] = {};
    if (std::memcmp(sb->nx_uuid, zero_uuid, 16) == 0) {
        fsck_error("nx_uuid is NULL\n");
        return fail();
    }
    if (sb->nx_next_oid < kMinOid) {
        fsck_error("nx_next_oid (%llu) is less than the minimum (%llu)\n", static_cast<ull>(sb->nx_next_oid),
                   static_cast<ull>(kMinOid));
        return fail();
    }
    // Each area must be at least 8 blocks and smaller than the container, which keeps count -
    // ablocks and count - dblocks below from wrapping.
    const uint32_t dblocks = sb->nx_xp_desc_blocks, ablocks = sb->nx_xp_data_blocks;
    if (dblocks < 8) {
        fsck_error("nx_xp_desc_blocks ( %u) is less than 8\n", dblocks);
        return fail();
    }
    if (dblocks >= count) {
        fsck_error("nx_xp_desc_blocks (%u) is greater than or equal to nx_block_count (%llu)\n", dblocks,
                   static_cast<ull>(count));
        return fail();
    }
    if (ablocks < 8) {
        fsck_error("nx_xp_data_blocks (%u) is less than 8\n", ablocks);
        return fail();
    }
    if (ablocks >= count) {
        fsck_error("nx_xp_data_blocks (%u) is greater than or equal to nx_block_count (%llu)\n", ablocks,
                   static_cast<ull>(count));
        return fail();
    }
    if (sb->nx_xp_data_base == 0) {
        fsck_error("nx_xp_data_base is NULL\n");
        return fail();
    }
    // The data area has to end within the container: with 1000 blocks and an area of 100, the
    // highest accepted base is 900.
    if (sb->nx_xp_data_base > count - ablocks) {
        fsck_error("nx_xp_data_base (0x%llx) is too large, larger than ( 0x%llx)\n",
                   static_cast<ull>(sb->nx_xp_data_base), static_cast<ull>(count - ablocks));
        return fail();
    }
    if (sb->nx_xp_desc_base == 0) {
        fsck_error("nx_xp_desc_base is NULL\n");
        return fail();
    }
    if (sb->nx_xp_desc_base >= count - dblocks) {
        fsck_error("nx_xp_desc_base (0x%llx) is too large, larger than ( 0x%llx)\n",
                   static_cast<ull>(sb->nx_xp_desc_base), static_cast<ull>(count - dblocks));
        return fail();
    }
    // The next fields are positions inside their areas and not block addresses, so they are
    // compared with the area's length.
    if (sb->nx_xp_desc_next >= dblocks) {
        fsck_error("nx_xp_desc_next (%u) is larger than the # of nx_xp_desc_blocks (%u)\n", sb->nx_xp_desc_next,
                   dblocks);
        return fail();
    }
    if (sb->nx_xp_data_next >= ablocks) {
        fsck_error("nx_xp_data_next (%u) is larger than the # of nx_xp_data_blocks (%u)\n", sb->nx_xp_data_next,
                   ablocks);
        return fail();
    }
    // Outside a checkpoint, four zero fields mean there is no position to test and the block is
    // skipped. One nonzero field is enough to bring in all the tests. An area of 8 blocks then
    // allows indexes 0 to 7 and lengths 2 to 7.
    if (checkpoint || sb->nx_xp_desc_len || sb->nx_xp_data_len || sb->nx_xp_desc_index || sb->nx_xp_data_index) {
        if (sb->nx_xp_desc_index >= dblocks) {
            fsck_error("nx_xp_desc_index (%u) is larger than nx_xp_desc_blocks (%u)\n", sb->nx_xp_desc_index,
                       dblocks);
            return fail();
        }
        if (sb->nx_xp_desc_len < 2) {
            fsck_error("nx_xp_desc_len (%u) is less than 2\n", sb->nx_xp_desc_len);
            return fail();
        }
        if (sb->nx_xp_desc_len >= dblocks) {
            fsck_error("nx_xp_desc_len (%u) is larger than nx_xp_desc_blocks (%u)\n", sb->nx_xp_desc_len, dblocks);
            return fail();
        }
        if (sb->nx_xp_data_index >= ablocks) {
            fsck_error("nx_xp_data_index (%u) is is larger than nx_xp_data_blocks (%u)\n", sb->nx_xp_data_index,
                       ablocks);
            return fail();
        }
        if (sb->nx_xp_data_len < 2) {
            fsck_error("nx_xp_data_len (%u) is less than 2\n", sb->nx_xp_data_len);
            return fail();
        }
        if (sb->nx_xp_data_len >= ablocks) {
            fsck_error("nx_xp_data_len (%u) is larger than nx_xp_data_blocks (%u)\n", sb->nx_xp_data_len, ablocks);
            return fail();
        }
    }
    if (sb->nx_spaceman_oid == 0) {
        fsck_error("nx_spaceman_oid is invalid\n");
        return fail();
    }
    if (sb->nx_omap_oid == 0) {
        fsck_error("nx_omap_oid is invalid\n");
        return fail();
    }
    // Zero is accepted, while 1 to 1023 falls below the minimum.
    if (sb->nx_reaper_oid >= 1 && sb->nx_reaper_oid < kMinOid) {
        fsck_error("nx_reaper_oid (%llu) is less than minimum OID (%d)\n", static_cast<ull>(sb->nx_reaper_oid),
                   static_cast<int>(kMinOid));
        return fail();
    }
    if (sb->nx_max_file_systems < 1 || sb->nx_max_file_systems > NX_MAX_FILE_SYSTEMS) {
        fsck_error("nx_max_file_systems (%u) is invalid\n", sb->nx_max_file_systems);
        return fail();
    }
    // Scans the full array rather than the first nx_max_file_systems slots, so a stray small
    // identifier in a later slot is caught too. Zero slots pass.
    for (uint32_t i = 0; i < NX_MAX_FILE_SYSTEMS; i++) {
        uint64_t v = sb->nx_fs_oid[i];
        if (v >= 1 && v < kMinOid) {
            fsck_error("nx_fs_oid (%llu) at index (%d) is less than minimum OID (%d)\n", static_cast<ull>(v),
                       static_cast<int>(i), static_cast<int>(kMinOid));
            return fail();
        }
    }
    // Values up to 7 use just the low three bits; a higher bit is worth a warning but does not
    // fail the superblock.
    if (sb->nx_flags > 7)
        fsck_warn("nx_flags (0x%llx) has an unknown flag set \n", static_cast<ull>(sb->nx_flags));
    return 0;
}

// Prints rows of 16 bytes and shortens runs of zero rows. The first zero row is printed, the
// following ones collapse into a single ". . .", and the last row is printed regardless so the end
// offset stays visible. For 64 zero bytes the output is row 0000, the dots and row 0030.
void hexdump_to(FILE *f, const void *buf, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    bool prev_zero = false, eliding = false;
    for (size_t off = 0; off < len; off += 16) {
        size_t n = len - off < 16 ? len - off : 16;
        // A short final row never counts as zero.
        bool zero = n == 16;
        for (size_t i = 0; zero && i < n; i++)
            zero = p[off + i] == 0;
        bool last = off + 16 >= len;
        // prev_zero is left set when a row is skipped, which lets the run continue; eliding makes
        // sure the dots appear once per run.
        if (zero && prev_zero && !last) {
            if (!eliding)
                std::fputs(". . .\n", f);
            eliding = true;
            continue;
        }
        eliding = false;
        prev_zero = zero;
        std::fprintf(f, "%04x:  ", static_cast<unsigned>(off));
        // Positions past the end are padded with blanks, so the text column lines up on a short
        // row too.
        for (size_t i = 0; i < 16; i++) {
            if (i < n)
                std::fprintf(f, "%02x", p[off + i]);
            else
                std::fputs("  ", f);
            if (i % 2 == 1)
                std::fputc(' ', f);
        }
        std::fputs("    |", f);
        for (size_t i = 0; i < 16; i++)
            std::fputc(i < n ? (std::isalnum(p[off + i]) ? p[off + i] : '.') : ' ', f);
        std::fputs("|\n", f);
    }
    std::fputc('\n', f);
}

void hexdump(const void *buf, size_t len)
{
    hexdump_to(stderr, buf, len);
}
