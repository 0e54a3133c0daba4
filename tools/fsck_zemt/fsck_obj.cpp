/*
 * Finds container objects by identifier, loads them into heap memory and checks checksum and
 * header before handing them on. read_obj picks the route: a physical identifier is itself the
 * block address, an ephemeral one is looked up in the checkpoint's map blocks, and the rest go
 * through an object map. That last route is recursive, because the map is itself loaded with
 * read_obj before its tree is searched, so a per-thread counter bounds the nesting.
 * fsck_read_obj_node uses the same two lookups but fills a caller's buffer with unchecked blocks.
 * write_obj stores a changed object under a fresh checksum.
 */
#include "tools/fsck_zemt/fsck_obj.h"

#include <cstdlib>
#include <cstring>

#include "hfs/hfs_messages/hfs_messages.h"
#include "nx/checkpoint.h"
#include "nx/core_errors.h"
#include "nx/omap.h"
#include "nx/zemt_crypto.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_space.h"

namespace {

// Objects of this subtype are read and written with the crypto context, and their header must
// carry the encrypted flag unless the volume is marked unencrypted.
constexpr uint32_t kFsTreeSubtype = 14;

// Object maps normally keep their trees physical; a map whose tree claims to
// be virtual would resolve its own nodes through itself without end.
thread_local int g_omap_depth = 0;
// Four lookups may be open at once on a thread; a fifth gets ZE_ENOENT, so a map that loops looks
// like a missing object instead of exhausting the stack.
constexpr int kMaxOmapDepth = 4;

// Buffer for n container blocks that also holds n device blocks, whatever
// the device's current block size.
void *alloc_blocks(dev_handle_t *dev, uint32_t size, uint32_t nblocks)
{
    // Takes the larger of the two sizes: one 4096-byte container block on a device with 16384-byte
    // blocks gets 16384 bytes, so a read counted in device blocks still fits. The memory is
    // zeroed, and the caller frees it.
    size_t dev_bytes = static_cast<size_t>(dev_block_size(dev)) * nblocks;
    return std::calloc(1, dev_bytes > size ? dev_bytes : size);
}

// Tests one half of an extent per call, so that read_obj can name the bad field. Call it with
// check_size true first: the address half divides by the block size without testing it for zero.
bool valid_extent(const nx_superblock_t *nx, uint64_t paddr, uint32_t size, bool check_size)
{
    uint32_t bs = nx->nx_block_size;
    uint64_t count = nx->nx_block_count;
    if (check_size)
        return size != 0 && bs != 0 && size % bs == 0 && size / bs <= count;
    // Comparing n with count - paddr avoids the overflow that paddr + n could have, and paddr <=
    // count keeps the subtraction from wrapping. With 1000 blocks, address 998 admits 2 blocks but
    // not 3.
    uint64_t n = size / bs;
    return paddr >= 1 && paddr <= count && n <= count - paddr;
}

} // namespace

crypto_state_t *fsck_crypto_ctx()
{
    // Static storage keeps the pointer valid for the whole run. All callers share this one object
    // and must not free it.
    static crypto_state_t zero_ctx{};
    return &zero_ctx;
}

// Accepts a bare type or one with the physical bit. Anything else, such as 0x80000002, yields 0,
// meaning no usable tree kind.
uint32_t tree_type_kind(uint32_t t)
{
    if (t == 0x40000002 || t == 2)
        return 2;
    if (t == 0x40000004 || t == 4)
        return 4;
    return 0;
}

// A result of 0 covers both the bare types and unrecognised values, so tree_type_kind is what
// tells a bad type apart.
uint32_t tree_type_storage(uint32_t t)
{
    return (t == 0x40000002 || t == 0x40000004) ? static_cast<uint32_t>(OBJ_PHYSICAL) : 0u;
}

// Expects the type with its storage and flag bits already masked off. The subtype matters just for
// tree nodes, and unknown values still give a printable string. The strings are literals, so
// callers don't free them.
const char *obj_type_name(uint32_t type, uint32_t subtype)
{
    switch (type) {
    case 1: return "nx";
    case 2:
    case 3:
        switch (subtype) {
        case 11: return "om: btn";
        case 14: return "zemt_root: btn";
        case 15: return "zemt_extentref: btn";
        case 16: return "zemt_snap_meta: btn";
        default: return "btn";
        }
    case 4:
        switch (subtype) {
        case 11: return "om: mt";
        case 14: return "zemt_root: mt";
        case 15: return "zemt_extentref: mt";
        case 16: return "zemt_snap_meta: mt";
        default: return "mt";
        }
    case 5: return "sm";
    case 6: return "cab";
    case 7: return "cib";
    case 8: return "sm_ip";
    case 11: return "om";
    case 12: return "cpm";
    case 13: return "zemt";
    case 17: return "nr";
    case 18: return "nrl";
    case 19: return "oms";
    default: return "?";
    }
}

uint32_t obj_hdr_type(const void *obj)
{
    // The type word sits at byte 24 and the subtype at byte 28; the mask drops the storage and
    // flag bits that share the type word.
    return le32(obj, 24) & OBJ_TYPE_MASK;
}

const char *obj_hdr_type_name(const void *obj)
{
    return obj_type_name(obj_hdr_type(obj), le32(obj, 28));
}

// Orders by object identifier first and transaction second, which puts the versions of one object
// side by side, oldest first. The at-or-before search in _omap_get_obj_addr_and_size depends on
// this. The return value is an error code; the ordering goes to *result, which stays untouched on
// error.
int omap_key_compare(fsck_search_ctx *, const void *a, uint32_t alen, const void *b, uint32_t blen, int *result)
{
    if (alen != 16 || blen != 16)
        return ZE_EINVAL;
    uint64_t ao = le64(a), bo = le64(b);
    if (ao != bo) {
        *result = ao < bo ? -1 : 1;
        return 0;
    }
    uint64_t ax = le64(a, 8), bx = le64(b, 8);
    *result = ax < bx ? -1 : ax > bx ? 1 : 0;
    return 0;
}

// Scans the checkpoint's map blocks in order and stops at the first entry for oid. Outputs are set
// on success alone. A type of 0 skips the type comparison, as fsck_read_obj_node needs because it
// has no expected type.
int _xp_get_obj_addr_and_size(dev_handle_t *dev, const nx_superblock_t *nx, uint64_t oid, uint32_t flags,
                              uint32_t type, uint64_t *paddr, uint32_t *size)
{
    uint32_t bs = nx->nx_block_size;
    if (cpm_capacity(bs) == 0)
        return ZE_ECORRUPT;
    void *blk = alloc_blocks(dev, bs, 1);
    if (!blk)
        return ZE_ENOMEM;
    uint32_t len = nx->nx_xp_desc_len;
    uint32_t ring = nx->nx_xp_desc_blocks;
    int result = ZE_ENOENT;
    // An empty ring with a non-empty checkpoint is corrupt, and it would also make the modulo
    // below divide by zero.
    if (len > 1 && ring == 0)
        result = ZE_ECORRUPT;
    // Each map block of the checkpoint is read at most once, however long
    // the superblock claims the checkpoint to be.
    uint64_t maps = len > 1 && ring ? len - 1 : 0;
    if (maps > ring)
        maps = ring;
    const uint32_t max_entries = cpm_capacity(bs);
    for (uint64_t i = 0; i < maps; i++) {
        // The checkpoint may wrap round the end of the ring. With base 100, ring 8, index 6 and
        // length 4, three map blocks are read: 106, 107 and 100.
        uint64_t blkno = nx->nx_xp_desc_base + (static_cast<uint64_t>(nx->nx_xp_desc_index) + i) % ring;
        int err = dev_read(dev, blkno, 1, blk, nullptr);
        if (err) {
            result = err;
            break;
        }
        if (le32(blk, 24) != CHECKPOINT_MAP_TYPE) {
            result = ZE_ECORRUPT;
            break;
        }
        // The count comes from disk, so it is capped at what one block can hold; otherwise the
        // entry loop could run past the buffer.
        uint32_t count = le32(blk, offsetof(checkpoint_map_phys_t, cpm_count));
        if (count > max_entries)
            count = max_entries;
        bool matched = false;
        for (uint32_t e = 0; e < count; e++) {
            const uint8_t *m = static_cast<const uint8_t *>(blk) + sizeof(checkpoint_map_phys_t) +
                               static_cast<size_t>(e) * sizeof(checkpoint_mapping_t);
            if (le64(m, offsetof(checkpoint_mapping_t, cpm_oid)) != oid)
                continue;
            matched = true;
            // A matching identifier with the wrong type ends the search as corruption; later
            // entries are not tried.
            if (type != 0 && le32(m, offsetof(checkpoint_mapping_t, cpm_type)) != (type | flags | OBJ_EPHEMERAL)) {
                result = ZE_ECORRUPT;
            } else {
                *paddr = le64(m, offsetof(checkpoint_mapping_t, cpm_paddr));
                *size = le32(m, offsetof(checkpoint_mapping_t, cpm_size));
                result = 0;
            }
            break;
        }
        if (matched)
            break;
    }
    std::free(blk);
    return result;
}

// Finds the newest mapping of oid whose transaction is not above xid. A null vsb selects the
// container's object map, otherwise the volume's is used. Failures of any sort come back as
// ZE_ENOENT.
int _omap_get_obj_addr_and_size(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, uint64_t oid,
                                uint64_t xid, uint64_t *paddr, uint32_t *size)
{
    if (g_omap_depth >= kMaxOmapDepth)
        return ZE_ENOENT;
    uint64_t om_oid = vsb ? le64(vsb, ZSB_OMAP_OID_OFF) : nx->nx_omap_oid;
    // Nothing between here and the matching decrement may return early, or the thread would lose
    // one level of nesting for good.
    g_omap_depth++;
    void *om = read_obj(dev, nx, nullptr, OBJ_PHYSICAL, om_oid, 0, 0, OBJ_TYPE_OMAP, 0, nullptr, nullptr, 0, nullptr);
    int result = ZE_ENOENT;
    if (om) {
        uint32_t tt = le32(om, offsetof(omap_phys_t, om_tree_type));
        uint32_t storage = (tt == 0x80000002 || tt == 0x80000004) ? OBJ_EPHEMERAL
                         : (tt == 0x40000002 || tt == 0x40000004) ? static_cast<uint32_t>(OBJ_PHYSICAL) : static_cast<uint32_t>(OBJ_VIRTUAL);
        uint32_t kind = ((tt & 0xFFFF) == 2 && (tt & 0x3FFF0000) == 0) ? TREE_TYPE_BTREE
                      : ((tt & 0xFFFF) == 4 && (tt & 0x3FFF0000) == 0) ? static_cast<uint32_t>(TREE_TYPE_MTREE) : 0u;
        tree_info ti;
        tree_info_init_kind(&ti, storage, kind, OBJ_SUBTYPE_OMAP, nx->nx_block_size, 16, 16,
                            le64(om, offsetof(omap_phys_t, om_tree_oid)), omap_key_compare);
        std::free(om);
        uint8_t key[16], val[16];
        put_le64(key, 0, oid);
        put_le64(key, 8, xid);
        uint32_t klen = 16, vlen = 16;
        // The search overwrites key with the one it found. If oid 5 has versions 10 and 20, asking
        // for (5, 15) lands on (5, 10).
        int err = fsck_tree_lookup(dev, nx, vsb, &ti, 0, TREE_LE, key, &klen, sizeof key, val, &vlen);
        // An at-or-before search can land on a smaller identifier: asking for (5, 7) above may
        // find an entry of oid 4, hence the identifier test. Bit 0 of the value's flags marks a
        // deleted mapping, which counts as not found.
        if (err == 0 && klen == 16 && vlen == 16 && le64(key) == oid && !(le32(val) & 1)) {
            *paddr = le64(val, 8);
            *size = le32(val, 4);
            result = 0;
        }
    }
    g_omap_depth--;
    return result;
}

// Resolves a tree node's address by kind and reads it into the caller's buffer. It does no
// checksum or header check, and the mapped size is ignored in favour of nblocks.
int fsck_read_obj_node(fsck_search_ctx *ctx, void *buf, uint32_t kind, uint64_t oid, uint64_t xid, uint32_t nblocks)
{
    uint64_t paddr = 0;
    uint32_t size = 0;
    int err;
    switch (kind) {
    case TREE_NODE_VIRTUAL:
        err = _omap_get_obj_addr_and_size(ctx->dev, ctx->nx, ctx->vsb, oid, xid, &paddr, &size);
        break;
    case TREE_NODE_EPHEMERAL:
        err = _xp_get_obj_addr_and_size(ctx->dev, ctx->nx, oid, 0, 0, &paddr, &size);
        break;
    case TREE_NODE_PHYSICAL:
        paddr = oid;
        err = 0;
        break;
    default:
        return ZE_EINVAL;
    }
    if (err)
        return err;
    // The caller's buffer holds nblocks container blocks; never read more.
    uint32_t dbs = dev_block_size(ctx->dev);
    // nblocks counts container blocks while dev_read counts device blocks, so the sizes must agree
    // or the read could overrun the buffer.
    if (dbs != ctx->nx->nx_block_size)
        return ZE_EINVAL;
    return dev_read(ctx->dev, paddr, nblocks, buf, nullptr);
}

// Resolves the address, reads the blocks, verifies checksum and header, and optionally claims the
// space. The caller frees the result. The optional outputs are written on success alone, so they
// can be passed straight to write_obj.
void *read_obj(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, uint32_t storage, uint64_t oid,
               uint64_t xid, uint32_t exp_flags, uint32_t exp_type, uint32_t exp_subtype, uint64_t *out_paddr,
               uint32_t *out_size, int record, space_verify_ctx *sv)
{
    const char *name = obj_type_name(exp_type, exp_subtype);
    const unsigned long long uoid = oid;
    const uint32_t bs = nx->nx_block_size;
    uint64_t paddr = 0;
    uint32_t size = 0;

    // The superblock copy comes from the device: a block size that cannot
    // hold an object header leaves nothing to read.
    if (bs < sizeof(obj_phys_t)) {
        fsck_error("(oid 0x%llx) %s: dev_read(%llu, %u): %s\n", uoid, name, uoid, 0u, core_strerror(ZE_EINVAL));
        return nullptr;
    }
    if (storage == OBJ_PHYSICAL) {
        if (oid < 1 || oid >= nx->nx_block_count) {
            fsck_error("(oid 0x%llx) %s: invalid object address (0x%llx)\n", uoid, name, uoid);
            return nullptr;
        }
        paddr = oid;
        size = bs;
    } else if (storage == OBJ_EPHEMERAL) {
        int err = _xp_get_obj_addr_and_size(dev, nx, oid, exp_flags, exp_type, &paddr, &size);
        if (err) {
            fsck_error("(oid 0x%llx) %s: _xp_get_obj_addr_and_size(0x%llx): %s\n", uoid, name, uoid,
                       core_strerror(err));
            return nullptr;
        }
        // Size goes first because the address test relies on a non-zero multiple of the block
        // size.
        if (!valid_extent(nx, paddr, size, true)) {
            fsck_error("(oid 0x%llx) %s: invalid cpm_size (0x%x)\n", uoid, name, size);
            return nullptr;
        }
        if (!valid_extent(nx, paddr, size, false)) {
            fsck_error("(oid 0x%llx) %s: invalid cpm_paddr (0x%llx)\n", uoid, name,
                       static_cast<unsigned long long>(paddr));
            return nullptr;
        }
    } else {
        int err = _omap_get_obj_addr_and_size(dev, nx, vsb, oid, xid, &paddr, &size);
        if (err) {
            fsck_error("(oid 0x%llx) %s: _omap_get_obj_addr_and_size(0x%llx, 0x%llx): %s\n", uoid, name, uoid,
                       static_cast<unsigned long long>(xid), core_strerror(err));
            return nullptr;
        }
        if (!valid_extent(nx, paddr, size, true)) {
            fsck_error("(oid 0x%llx) %s: invalid ov_size (0x%x)\n", uoid, name, size);
            return nullptr;
        }
        if (!valid_extent(nx, paddr, size, false)) {
            fsck_error("(oid 0x%llx) %s: invalid ov_paddr (0x%llx)\n", uoid, name,
                       static_cast<unsigned long long>(paddr));
            return nullptr;
        }
    }

    const uint32_t nblocks = size / bs;
    void *obj = alloc_blocks(dev, size, nblocks);
    if (!obj) {
        fsck_error("(oid 0x%llx) %s: malloc(%u)\n", uoid, name, size);
        return nullptr;
    }
    crypto_state_t *cs = exp_subtype == kFsTreeSubtype ? fsck_crypto_ctx() : nullptr;
    int err = dev_read(dev, paddr, nblocks, obj, cs);
    if (err) {
        fsck_error("(oid 0x%llx) %s: dev_read(%llu, %u): %s\n", uoid, name, static_cast<unsigned long long>(paddr),
                   nblocks, core_strerror(err));
        std::free(obj);
        return nullptr;
    }
    // Must precede the header checks, which compare these flag bits with the stored type. Without
    // a volume superblock the tree is expected to be encrypted.
    if (exp_subtype == kFsTreeSubtype && !(vsb && (le64(vsb, ZSB_FS_FLAGS_OFF) & ZSB_FS_UNENCRYPTED)))
        exp_flags |= OBJ_ENCRYPTED;

    if (!(exp_flags & OBJ_NOHEADER)) {
        // Header checks, in order; the first failing one is reported.
        auto header_fault = [&]() -> bool {
            uint64_t s_oid = le64(obj, 8);
            if (s_oid != oid) {
                fsck_error("%s: invalid o_oid (0x%llx)\n", name, static_cast<unsigned long long>(s_oid));
                return true;
            }
            uint64_t s_xid = le64(obj, 16);
            if (s_xid == 0 || s_xid > nx->nx_o.o_xid) {
                fsck_error("(oid 0x%llx) %s: invalid o_xid (0x%llx)\n", uoid, name,
                           static_cast<unsigned long long>(s_xid));
                return true;
            }
            uint32_t s_type = le32(obj, 24);
            // Three parts of one word are compared separately: the type, the storage bits at the
            // top, and the flags in bits 16 to 29.
            if ((s_type & OBJ_TYPE_MASK) != exp_type || (s_type & OBJ_STORAGE_MASK) != (storage & OBJ_STORAGE_MASK) ||
                (s_type & 0x3FFF0000) != (exp_flags & 0x3FFF0000)) {
                fsck_error("(oid 0x%llx) %s: invalid o_type (0x%x)\n", uoid, name, s_type);
                return true;
            }
            uint32_t s_sub = le32(obj, 28);
            if (s_sub != exp_subtype) {
                fsck_error("(oid 0x%llx) %s: invalid o_subtype (%u)\n", uoid, name, s_sub);
                return true;
            }
            return false;
        };
        auto *hdr = static_cast<obj_phys_t *>(obj);
        auto *data = static_cast<uint8_t *>(obj) + 8;
        // The checksum occupies the first 8 bytes and covers the rest, hence the offset and the
        // size - 8.
        if (fletcher64_verify(hdr, data, size - 8) != 0) {
            fsck_error("(oid 0x%llx) %s: invalid o_cksum (0x%llx)\n", uoid, name,
                       static_cast<unsigned long long>(le64(obj, 0)));
            // A block that is not the object asked for (a bad mapping) must
            // not be "repaired" into a valid-looking copy of itself.
            if (header_fault()) {
                std::free(obj);
                return nullptr;
            }
            if (msg_ask(fsck_run().msg, "Fix object checksum (block %llu)? ",
                        static_cast<unsigned long long>(paddr)) != 1) {
                std::free(obj);
                return nullptr;
            }
            fletcher64_store(hdr, data, size - 8);
            err = dev_write(dev, paddr, nblocks, obj, cs);
            if (err) {
                fsck_error("(oid 0x%llx) %s: dev_write(%llu, %u): %s\n", uoid, name,
                           static_cast<unsigned long long>(paddr), nblocks, core_strerror(err));
                std::free(obj);
                return nullptr;
            }
        }
        if (header_fault()) {
            std::free(obj);
            return nullptr;
        }
    }

    // Virtual objects are left out because fsck_omap_entry claims the blocks of each live mapping;
    // claiming them here too would count them twice.
    if (storage != OBJ_VIRTUAL && (storage & OBJ_STORAGE_MASK) != 0 && record) {
        int sverr = space_verify_add_extent(sv, paddr, nblocks, oid, exp_type, exp_subtype);
        if (sverr) {
            if (sverr == SV_OVERLAP)
                fsck_error("(oid 0x%llx) %s: object range(%lld, %u) overlaps with existing object on disk\n", uoid,
                           name, static_cast<long long>(paddr), nblocks);
            std::free(obj);
            return nullptr;
        }
    }
    if (out_paddr)
        *out_paddr = paddr;
    if (out_size)
        *out_size = size;
    return obj;
}

int write_obj(dev_handle_t *dev, const nx_superblock_t *nx, const void *, void *obj, uint32_t subtype,
              uint64_t paddr, uint32_t size)
{
    uint32_t bs = nx->nx_block_size;
    if (size < sizeof(obj_phys_t) || bs == 0 || size % bs != 0)
        return ZE_EINVAL;
    auto *hdr = static_cast<obj_phys_t *>(obj);
    // The checksum is stored into the caller's buffer, so finish all changes to the object before
    // this call. subtype must match the one used for reading, since it selects the crypto context.
    fletcher64_store(hdr, static_cast<uint8_t *>(obj) + 8, size - 8);
    uint32_t nblocks = size / bs;
    int err = dev_write(dev, paddr, nblocks, obj, subtype == kFsTreeSubtype ? fsck_crypto_ctx() : nullptr);
    if (err)
        fsck_error("%s : dev_write(%llu, %u) %p", core_strerror(err), static_cast<unsigned long long>(paddr),
                   nblocks, static_cast<void *>(dev));
    return err;
}
