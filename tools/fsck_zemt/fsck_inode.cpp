// Inode, extended-field, data-stream, extent and crypto-state records.
#include <cstring>

#include "hfs/hfs_messages/hfs_messages.h"
#include "nx/jobj/jobj.h"
#include "nx/xfield.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_obj.h"
#include "tools/fsck_zemt/fsck_records.h"
#include "tools/fsck_zemt/fsck_space.h"

using namespace fsck_rec;
using ull = unsigned long long;
using ll = long long;

namespace {

// File types (mode >> 12) a record may carry without a finding.
bool known_file_type(uint32_t t)
{
    return t == 1 || t == 2 || t == 4 || t == 6 || t == 8 || t == 10 || t == 12;
}
constexpr uint32_t kTypeDir = 4, kTypeRegular = 8, kTypeSymlink = 10;

// Crypto identifiers below 16 that need no warning: 0, 2, 3 and 5.
bool reserved_crypto_id_ok(uint64_t id)
{
    // The constant 0x2d has bits 0, 2, 3 and 5 set, so shifting it right by the identifier leaves
    // the answer in the lowest bit. For 4 the shift gives 2, whose low bit is 0, and the caller
    // warns. The comparison with 16 must stay first: it keeps large identifiers out of the shift,
    // which is undefined from 64 upwards.
    return id >= 16 || ((0x2dull >> id) & 1);
}

constexpr uint64_t kInodeNoCount = 0x1;          // internal_flags bit 0
constexpr uint64_t kInodeDirOnlyFlag = 0x4;      // internal_flags bit 2
constexpr uint64_t kInodeSparse = 0x200;
// All eleven low bits are set, so a plain numeric comparison finds an unknown flag: a value such
// as 0x800, or anything with a higher bit, exceeds it.
constexpr uint64_t kInodeKnownFlags = 0x7ff;
constexpr uint32_t kBadBsdFlags = 0xffe07f90;
// An exclusive limit, despite the name: classes 0 to 6 pass and 7 is already rejected.
constexpr uint32_t kMaxProtectionClass = 7;
constexpr uint64_t kFsUnencrypted = 0x1, kFsEffaceable = 0x2, kFsFextFlags = 0x8;
constexpr uint16_t kCpCurrent = 5;

// Width an entry of a known type must hold; 0 for none.
uint32_t xfield_width(int owner, uint8_t type)
{
    // The result is a lower bound on the entry's size. fsck_xfields tests it before it looks at
    // the data, which is what keeps the fixed-width reads there inside the entry. A new type that
    // is read at a fixed width needs an entry here too. Owners other than XF_OWNER_DREC share the
    // inode table.
    if (owner == XF_OWNER_DREC)
        return type == DREC_EXT_TYPE_SIBLING_ID ? 8 : 0;
    switch (type) {
    case INO_EXT_TYPE_DOCUMENT_ID: return 4;
    case INO_EXT_TYPE_DSTREAM: return DSTREAM_LEN;
    case INO_EXT_TYPE_DIR_STATS_KEY: return 8;
    case INO_EXT_TYPE_FS_UUID: return 16;
    case INO_EXT_TYPE_SPARSE_BYTES: return 8;
    default: return 0;
    }
}

} // namespace

// Lays out a cursor over a blob made of a header, a table of count entry headers, and then the
// values. A false return means the blob is too short for what it claims. By then count and the
// offsets may already hold the claimed values, so the caller must not go on to xf_next.
bool xf_begin(xf_cursor *c, const void *xf, uint32_t xf_len)
{
    c->xf = static_cast<const uint8_t *>(xf);
    c->count = 0;
    if (xf_len < sizeof(xf_blob_phys_t))
        return false;
    c->count = le16(xf, offsetof(xf_blob_phys_t, xf_num_exts));
    const uint32_t used = le16(xf, offsetof(xf_blob_phys_t, xf_used_data));
    c->index = 0;
    c->data = sizeof(xf_blob_phys_t) + static_cast<uint64_t>(sizeof(x_field_t)) * c->count;
    c->data_end = c->data + used;
    // Bytes left over after the claimed data are tolerated; only a claim that runs past xf_len
    // fails.
    return c->data_end <= xf_len;
}

// Returns 1 with an entry, 0 once the table is used up, and -1 when the entry's value runs past
// the claimed data. On -1 the type and size are filled in but the offset is not, and the cursor
// stays put, so a repeated call would return -1 again. Callers have to leave the loop at that
// point.
int xf_next(xf_cursor *c, uint8_t *type, uint32_t *off, uint16_t *size)
{
    if (c->index >= c->count)
        return 0;
    const uint8_t *h = c->xf + sizeof(xf_blob_phys_t) + sizeof(x_field_t) * c->index;
    *type = h[offsetof(x_field_t, x_type)];
    *size = le16(h, offsetof(x_field_t, x_size));
    // The unpadded size is compared, so the last value may end without padding. With 5 bytes left,
    // a 5-byte value fits, but the cursor then moves 8 and stands past data_end, so a further
    // entry fails even with size 0.
    if (c->data + *size > c->data_end)
        return -1;
    *off = static_cast<uint32_t>(c->data);
    c->index++;
    // Values start at multiples of 8 counted from the start of the data area: a size of 13
    // advances the cursor by 16, a size of 8 by exactly 8.
    c->data += (static_cast<uint64_t>(*size) + 7) & ~7ull;
    return 1;
}

// Checks one data-stream structure, and ds must hold all DSTREAM_LEN bytes. Failures are reported
// but the enclosing record is not printed here; that is left to the caller. counts may be null,
// which turns off the counting at the end.
int fsck_dstream(const void *vsb, void *counts, const void *ds)
{
    const uint64_t size = le64(ds, DSTREAM_SIZE), alloced = le64(ds, DSTREAM_ALLOCED_SIZE);
    const uint64_t crypto = le64(ds, DSTREAM_DEFAULT_CRYPTO_ID);
    const uint64_t fs_flags = le64(vsb, ZSB_FS_FLAGS_OFF);
    if (alloced < size) {
        fsck_error("invalid dstream.alloced_size (%llu), is greater than dstream.size (%llu)\n",
                   static_cast<ull>(alloced), static_cast<ull>(size));
        return FSCK_CORRUPT;
    }
    // The strict rule applies only when bit 0 is set and bit 1 is clear. Flags of 0x1 demand a
    // crypto identifier of 0, while 0x3 and 0x0 both go to the other branch.
    if ((fs_flags & (kFsUnencrypted | kFsEffaceable)) == kFsUnencrypted) {
        if (crypto != 0) {
            fsck_error("invalid dstream.default_crypto_id (0x%llx), given zemt_fs_flags (0x%llx)\n",
                       static_cast<ull>(crypto), static_cast<ull>(fs_flags));
            return FSCK_CORRUPT;
        }
    } else {
        if (crypto == 1) {
            fsck_error("invalid dstream.default_crypto_id (0x%llx)\n", static_cast<ull>(crypto));
            return FSCK_CORRUPT;
        }
        // Two conditions, tested apart: an identifier of 4 on a volume with
        // extent flags draws only the second.
        if ((fs_flags & kFsFextFlags) && crypto != 4)
            fsck_warn("invalid dstream.default_crypto_id (0x%llx)\n", static_cast<ull>(crypto));
        // These warnings do not change the result. With extent flags set, an identifier of 7 fails
        // both tests and is warned about twice, yet the function still returns 0.
        if (!reserved_crypto_id_ok(crypto))
            fsck_warn("invalid dstream.default_crypto_id (0x%llx)\n", static_cast<ull>(crypto));
    }
    // Reached only after the hard checks have passed, so a stream found corrupt adds nothing to
    // the counts.
    if (counts && !(fs_flags & kFsFextFlags))
        count_id(counts, crypto);
    return 0;
}

// Walks the extended fields that trail an inode or directory record. Doubtful values only warn; a
// layout that does not fit, a malformed name, a bad data stream or an empty uuid returns
// FSCK_CORRUPT. flags are the inode's internal flags and matter only for the sparse-bytes field.
int fsck_xfields(const void *vsb, void *counts, const void *blob, uint16_t xf_len, int owner, uint64_t flags)
{
    // A length too small for the blob header counts as having no fields. This comes before the
    // null test, so a null blob with length 0 is accepted.
    if (xf_len < sizeof(xf_blob_phys_t))
        return 0;
    if (!blob) {
        fsck_error("xf : xf is NULL, given that xf_len is %u\n", xf_len);
        return FSCK_CORRUPT;
    }
    const auto *xf = static_cast<const uint8_t *>(blob);
    const uint32_t num = le16(xf, offsetof(xf_blob_phys_t, xf_num_exts));
    const uint32_t used = le16(xf, offsetof(xf_blob_phys_t, xf_used_data));
    // Shared by the two layout failures: a header whose table and data exceed the length, and a
    // single entry that overruns the data or is narrower than its type requires.
    auto no_fit = [&] {
        fsck_error("xf : xf_num_exts (%u) extended fields do not appear to fit in the inode/drec given "
                   "xf_used_data (%u)\n",
                   num, used);
        return FSCK_CORRUPT;
    };
    xf_cursor c;
    if (!xf_begin(&c, xf, xf_len))
        return no_fit();
    uint8_t type;
    uint32_t off;
    uint16_t size;
    for (int r; (r = xf_next(&c, &type, &off, &size)) != 0;) {
        // Entries are read where the headers say, so each must lie within
        // the data the blob claims and hold its type's width.
        if (r < 0 || size < xfield_width(owner, type))
            return no_fit();
        const uint8_t *d = xf + off;
        if (owner == XF_OWNER_INODE) {
            switch (type) {
            // Accepted without a look at their contents. They have no minimum width either, so any
            // code that starts reading them must first add one to xfield_width.
            case 1: case 2: case 5: case 6: case 7: case 9: case 12:
                break;
            case INO_EXT_TYPE_DOCUMENT_ID:
                // Identifiers 0, 1 and 2 draw the warning; the record stays acceptable.
                if (le32(d) < 3)
                    fsck_warn("xf : INO_EXT_TYPE_DOCUMENT_ID :invalid doc_id (0x%llx)\n",
                              static_cast<ull>(le32(d)));
                break;
            case INO_EXT_TYPE_NAME:
                // The size test guards the index, since size - 1 would point before the value when
                // size is 0. The message prints with an explicit precision because the name may
                // lack its terminator here.
                if (size == 0 || d[size - 1] != 0) {
                    fsck_error("xf : INO_EXT_TYPE_NAME : invalid name (%.*s), given name_len (%u)\n",
                               static_cast<int>(size), reinterpret_cast<const char *>(d), size);
                    return FSCK_CORRUPT;
                }
                // A nonzero result is the one that draws the warning. The length passed includes
                // the terminator, and the check above has proved that terminator present, so plain
                // %s can print the name.
                if (is_valid_utf8(d, size))
                    fsck_warn("xf : INO_EXT_TYPE_NAME : invalid name (%s)\n", reinterpret_cast<const char *>(d));
                break;
            case INO_EXT_TYPE_DSTREAM:
                // Null counts means that the stream's default crypto identifier is not counted on
                // this path.
                if (fsck_dstream(vsb, nullptr, d)) {
                    fsck_error("xf : INO_EXT_TYPE_DSTREAM : invalid dstream\n");
                    return FSCK_CORRUPT;
                }
                break;
            case INO_EXT_TYPE_DIR_STATS_KEY: {
                const uint64_t k = le64(d);
                // Warns for 0, 1 and 4 to 15; 2 and 3 are the two low values let through.
                if (k < 16 && k != 2 && k != 3)
                    fsck_warn("xf : INO_EXT_TYPE_DIR_STATS_KEY : invalid dir_stats_key (0x%llx)\n",
                              static_cast<ull>(k));
                break;
            }
            case INO_EXT_TYPE_FS_UUID: {
                static const uint8_t zero[16] = {};
                if (std::memcmp(d, zero, sizeof zero) == 0) {
                    fsck_error("xf : INO_EXT_TYPE_FS_UUID : uuid is NULL\n");
                    return FSCK_CORRUPT;
                }
                break;
            }
            case INO_EXT_TYPE_SPARSE_BYTES:
                // Tested in one direction only: a sparse inode that carries no such field is not
                // reported.
                if (!(flags & kInodeSparse))
                    fsck_warn("xf : INO_EXT_TYPE_SPARSE_BYTES : sparse_bytes set even though inode is not sparse\n");
                break;
            default:
                fsck_warn("invalid xf.xf_type (0x%llx)\n", static_cast<ull>(type));
                break;
            }
        } else if (owner == XF_OWNER_DREC) {
            if (type != DREC_EXT_TYPE_SIBLING_ID) {
                fsck_warn("invalid xf.xf_type (0x%llx)\n", static_cast<ull>(type));
                // Skipping must happen before the 8-byte read below, because an unknown type has
                // no minimum width and its value may be shorter than that.
                continue;
            }
            const uint64_t sib = le64(d);
            if (sib < 16 && sib != 2 && sib != 3)
                fsck_warn("xf : DREC_EXT_TYPE_SIBLING_ID : invalid sibling_id (0x%llx)\n", static_cast<ull>(sib));
            count_id(counts, sib);
        } else {
            fsck_warn("invalid xfield type (%d)\n", owner);
        }
    }
    return 0;
}

// Validates an inode record and may repair it in place, setting *changed to 1 when it does.
// Identifiers are counted as soon as their own check passes, and a later rejection does not take
// them back. The totals per kind of object wait until the whole record has been accepted.
int fsck_inode(dev_handle_t *, const nx_superblock_t *, const void *vsb, const void *key, uint32_t key_len, void *val,
               uint32_t val_len, void *counts, int *changed)
{
    // Read before the key length is tested, because the length message prints it. The key must
    // therefore already be long enough to contain the object identifier.
    const ull oid = key_oid(key);
    auto hard = [&](const char *fmt, auto... a) { return reject(key, key_len, val, val_len, fmt, a...); };
    if (key_len != sizeof(inode_key_t))
        return hard("inode_key: object (oid 0x%llx): invalid length (%u)\n", oid, key_len);
    // Three outcomes: ok passes silently, hard rejects the record, and anything else warns and
    // carries on. The private identifier below follows the same pattern.
    if (id_class c = id_rule(oid); c != id_class::ok) {
        if (c == id_class::hard)
            return hard("inode_key: invalid hdr.obj_id (0x%llx)\n", oid);
        fsck_warn("inode_key: invalid hdr.obj_id (0x%llx)\n", oid);
    }
    count_id(counts, oid);
    if (val_len < sizeof(inode_val_t))
        return hard("inode_val: object (oid 0x%llx): invalid length (%u)\n", oid, val_len);
    auto *v = static_cast<uint8_t *>(val);
    const uint16_t mode = le16(v, offsetof(inode_val_t, mode));
    // The top four bits of the mode hold the type: 0100644 is 0x81a4, giving 8, a regular file.
    // Types 0 and 14 are rejected, while other unlisted ones, such as 3, only warn.
    const uint32_t type = mode >> 12;
    if (type == 0 || type == 14)
        return hard("inode_val: object (oid 0x%llx): invalid type (0%o)\n", oid, mode & 0xF000u);
    if (!known_file_type(type))
        fsck_warn("inode_val: object (oid 0x%llx): invalid type (0%o)\n", oid, mode & 0xF000u);
    const ull parent = le64(v, offsetof(inode_val_t, parent_id));
    if (parent == 0)
        return hard("inode_val: object (oid 0x%llx): invalid parent_id (0x%llx)\n", oid, parent);
    if (parent >= 4 && parent <= 15)
        fsck_warn("inode_val: object (oid 0x%llx): invalid parent_id (0x%llx)\n", oid, parent);
    count_id(counts, parent);
    // This test and the next two tie both sides together: parent 1 belongs only to objects 2 and
    // 3, and those two must have it. Object 20 under parent 1 fails here; object 2 under parent 20
    // fails at the last of the three.
    if (parent == 1 && oid != 2 && oid != 3)
        return hard("inode_val: object (oid 0x%llx): invalid parent_id (0x%llx), given hdr.obj_id (0x%llx)\n", oid,
                    parent, oid);
    if (oid == 3 && parent != 1)
        return hard("inode: obj_id (0x%llx) and parent_id (0x%llx) mismatch for private directory\n", oid, parent);
    if (oid == 2 && parent != 1)
        return hard("inode: obj_id (0x%llx) and parent_id (0x%llx) mismatch for root directory\n", oid, parent);
    const ull priv = le64(v, offsetof(inode_val_t, private_id));
    if (id_class c = id_rule(priv); c != id_class::ok) {
        if (c == id_class::hard)
            return hard("inode_val: object (oid 0x%llx): invalid private_id (0x%llx)\n", oid, priv);
        fsck_warn("inode_val object (oid 0x%llx): invalid private_id (0x%llx)\n", oid, priv);
    }
    count_id(counts, priv);
    // The stored word is reinterpreted as signed so that huge values show up as negative:
    // 0xffffffff becomes -1 and is rejected. Directories keep a child count in this field and
    // other types a link count, hence the two messages.
    const int32_t count = static_cast<int32_t>(le32(v, offsetof(inode_val_t, nchildren_or_nlink)));
    if (count < 0) {
        if (type == kTypeDir)
            return hard("inode_val: object (oid 0x%llx): invalid nchildren (%lld)\n", oid, static_cast<ll>(count));
        return hard("inode_val: object (oid 0x%llx): invalid nlink (%lld) \n", oid, static_cast<ll>(count));
    }
    uint64_t flags = le64(v, offsetof(inode_val_t, internal_flags));
    if (flags > kInodeKnownFlags)
        fsck_warn("inode_val: object (oid 0x%llx): invalid internal_flags (0x%llx)\n", oid, static_cast<ull>(flags));
    if (type != kTypeDir && (flags & kInodeDirOnlyFlag)) {
        fsck_error("inode_val: object (oid 0x%llx): invalid internal_flags (0x%llx), given type (0%o)\n", oid,
                   static_cast<ull>(flags), mode & 0xF000u);
        // Any answer other than 1 leaves the value untouched and ends the check as corrupt.
        if (msg_ask(fsck_run().msg, "Fix inode_val: internal_flags (0x%llx)? ", static_cast<ull>(flags)) != 1) {
            print_fs_record(key, key_len, val, val_len);
            return FSCK_CORRUPT;
        }
        // Both the local copy and the record are updated, so the extended-field check and the
        // counting below work with the repaired flags. A value of 0x204 becomes 0x200, which keeps
        // the sparse bit.
        flags &= ~kInodeDirOnlyFlag;
        put_le64(v, offsetof(inode_val_t, internal_flags), flags);
        *changed = 1;
    }
    const uint32_t pclass = le32(v, offsetof(inode_val_t, default_protection_class));
    if (pclass >= kMaxProtectionClass)
        return hard("inode_val: object (oid 0x%llx): invalid default_protection_class (%u)\n", oid, pclass);
    const uint32_t bsd = le32(v, offsetof(inode_val_t, bsd_flags));
    if (bsd & kBadBsdFlags)
        fsck_warn("inode_val: object (oid 0x%llx): invalid bsd_flags (0x%x)\n", oid, bsd);
    if (uint16_t p1 = le16(v, offsetof(inode_val_t, pad1)))
        fsck_warn("inode_val: object (oid 0x%llx): invalid pad1 (0x%hx)\n", oid, p1);
    if (uint64_t p2 = le64(v, offsetof(inode_val_t, pad2)))
        fsck_warn("inode_val: object (oid 0x%llx): invalid pad2 (0x%llx)\n", oid, static_cast<ull>(p2));
    // Cannot wrap below zero, since shorter values were rejected above.
    const uint32_t xf_len = val_len - static_cast<uint32_t>(sizeof(inode_val_t));
    // Clamped because the parameter is 16 bits wide. A plain cast would turn 65540 into 4 and
    // check the fields against the wrong length.
    if (fsck_xfields(vsb, counts, v + sizeof(inode_val_t), static_cast<uint16_t>(xf_len > 0xFFFF ? 0xFFFF : xf_len),
                     XF_OWNER_INODE, flags))
        return hard("inode_val: object (oid 0x%llx): invalid xfields\n", oid);
    // An inode with flag bit 0 set is left out of the totals, though its identifiers have been
    // counted already.
    if (counts && !(flags & kInodeNoCount)) {
        if (type == kTypeSymlink)
            count_add(counts, ZSB_NUM_SYMLINKS, 1);
        else if (type == kTypeRegular)
            count_add(counts, ZSB_NUM_FILES, 1);
        else if (type == kTypeDir) {
            // Objects 2 and 3, the root and private directories, are not part of the directory
            // total.
            if (oid != 2 && oid != 3)
                count_add(counts, ZSB_NUM_DIRECTORIES, 1);
        } else
            count_add(counts, ZSB_NUM_OTHER_FSOBJECTS, 1);
    }
    return 0;
}

// Here the key's object identifier serves as the start of the extent's range, and the value
// supplies its length and owner. Bad sizes and zero fields reject the record.
int fsck_phys_extent(dev_handle_t *, const nx_superblock_t *, const void *, const void *key, uint32_t key_len,
                     void *val, uint32_t val_len, void *, int *)
{
    const ull oid = key_oid(key);
    auto hard = [&](const char *fmt, auto... a) { return reject(key, key_len, val, val_len, fmt, a...); };
    if (key_len != sizeof(phys_ext_key_t))
        return hard("object (oid 0x%llx): Bad size for physical extent record key, len: %u\n", oid, key_len);
    if (val_len != sizeof(phys_ext_val_t))
        return hard("object (oid 0x%llx): Bad size for physical extent record val, len: %u\n", oid, val_len);
    // The length shares its word with the kind, so the mask has to come before the zero test;
    // otherwise kind bits would hide an empty extent.
    const uint64_t len = le64(val, offsetof(phys_ext_val_t, len_and_kind)) & PEXT_LEN_MASK;
    const uint64_t owner = le64(val, offsetof(phys_ext_val_t, owning_obj_id));
    if (len == 0)
        return hard("object (oid 0x%llx): Physical extent record length is 0\n", oid);
    if (owner == 0)
        return hard("object (oid 0x%llx): Physical extent owning_obj_id is 0\n", oid);
    // An overlap is reported and the record printed, but the result stays 0, so the record is not
    // treated as corrupt.
    if (space_verify_add_extent(nullptr, oid, len, owner, JOBJ_PHYS_EXTENT, OBJ_SUBTYPE_EXTENTREF_TREE) ==
        SV_OVERLAP) {
        fsck_warn("object (oid 0x%llx): object range(%lld, %llu) overlaps with existing object on disk\n", oid,
                  static_cast<ll>(oid), static_cast<ull>(len));
        print_fs_record(key, key_len, val, val_len);
    }
    return 0;
}

// Checks only that key and value have their exact sizes; the contents of the value are not
// examined.
int fsck_dstream_id(dev_handle_t *, const nx_superblock_t *, const void *, const void *key, uint32_t key_len,
                    void *val, uint32_t val_len, void *, int *)
{
    const ull oid = key_oid(key);
    if (key_len != sizeof(dstream_id_key_t))
        return reject(key, key_len, val, val_len,
                      "object (oid 0x%llx): Bad size for physical dstream record key, len: %u\n", oid, key_len);
    if (val_len != sizeof(dstream_id_val_t))
        return reject(key, key_len, val, val_len,
                      "object (oid 0x%llx): Bad size for physical dstream record val len: %u\n", oid, val_len);
    return 0;
}

// The block size and block count come from the container superblock, so nx must not be null.
// Length and start block can reject the record, whereas flags and crypto identifier only warn.
int fsck_file_extent(dev_handle_t *, const nx_superblock_t *nx, const void *, const void *key, uint32_t key_len,
                     void *val, uint32_t val_len, void *, int *)
{
    const ull oid = key_oid(key);
    auto hard = [&](const char *fmt, auto... a) { return reject(key, key_len, val, val_len, fmt, a...); };
    if (key_len != sizeof(fext_key_t))
        return hard("fext_key : object (oid 0x%llx): Bad size for file extent record, key len: %u\n", oid, key_len);
    if (val_len != sizeof(fext_val_t))
        return hard("fext_val : object (oid 0x%llx): Bad size for file extent record, val len: %u\n", oid, val_len);
    const uint64_t word = le64(val, offsetof(fext_val_t, len_and_flags));
    const uint64_t len = word & FEXT_LEN_MAX;
    // The flags occupy the top byte of the word whose low part holds the length.
    const uint32_t flags = static_cast<uint32_t>(word >> 56);
    const uint64_t phys = le64(val, offsetof(fext_val_t, phys_block_num));
    const uint32_t bs = nx->nx_block_size;
    const uint64_t nblocks = nx->nx_block_count;
    // File extents are judged as written: the end of the range is not
    // compared with the container.
    if (bs == 0 || len % bs != 0 || (phys != 0 && len / bs > nblocks))
        return hard("fext_val : object (oid 0x%llx): Bad len for physical file extent record, len %llu\n", oid,
                    static_cast<ull>(len));
    // Every flag bit except bit 0 is unexpected. The counter lives in the shared run state and
    // advances only for records with such bits, so the first 49 are reported and the following
    // ones stay silent.
    if ((flags & 0xfe) && ++fsck_run().fext_flag_warnings < 50)
        fsck_warn("fext_val : object (oid 0x%llx): invalid flags: (0x%02x)\n", oid, flags);
    if (phys > nblocks)
        return hard("fext_val : object (oid 0x%llx): Bad phys_block_num for physical file extent record, "
                    "phys_block_num %llu\n",
                    oid, static_cast<ull>(phys));
    // With bit 0 set the crypto identifier is not checked at all.
    if (flags & 1)
        return 0;
    const uint64_t crypto = le64(val, offsetof(fext_val_t, crypto_id));
    if (!reserved_crypto_id_ok(crypto))
        fsck_warn("fe_val: object (oid 0x%llx): invalid crypto_id (0x%llx)\n", oid, static_cast<ull>(crypto));
    return 0;
}

// Checks a crypto-state record: a fixed part followed by key bytes whose number the state itself
// declares. Most odd state fields only warn; a bad identifier, a zero reference count or a wrong
// length rejects.
int fsck_crypto_record(dev_handle_t *, const nx_superblock_t *, const void *, const void *key, uint32_t key_len,
                       void *val, uint32_t val_len, void *counts, int *)
{
    const ull oid = key_oid(key);
    auto hard = [&](const char *fmt, auto... a) { return reject(key, key_len, val, val_len, fmt, a...); };
    if (key_len != sizeof(crypto_key_t))
        return hard("crypto_key: object (oid 0x%llx): invalid length (%u)\n", oid, key_len);
    if (oid < 2)
        return hard("crypto_key: invalid hdr.obj_id (0x%llx)\n", oid);
    // Identifiers 2 to 5 pass quietly, so 4 is accepted here although reserved_crypto_id_ok does
    // not accept it.
    if (oid >= 6 && oid <= 15)
        fsck_warn("crypto_key: invalid hdr.obj_id (0x%llx)\n", oid);
    count_id(counts, oid);
    if (val_len < sizeof(crypto_val_t))
        return hard("crypto_val:  object (oid 0x%llx): invalid length (%u)\n", oid, val_len);
    if (val_len > 152)
        fsck_warn("crypto_val: invalid length (%u)\n", val_len);
    const uint32_t refcnt = le32(val, offsetof(crypto_val_t, refcnt));
    if (refcnt == 0)
        return hard("crypto_val: object (oid 0x%llx): invalid refcnt (%u)\n", oid, refcnt);
    // The fixed-size test above ensures that the whole state lies inside the value before its
    // fields are read.
    const uint8_t *s = static_cast<const uint8_t *>(val) + offsetof(crypto_val_t, state);
    const uint32_t major = le16(s, offsetof(jobj_wrapped_crypto_t, major_version));
    const uint32_t minor = le16(s, offsetof(jobj_wrapped_crypto_t, minor_version));
    const uint32_t cpflags = le32(s, offsetof(jobj_wrapped_crypto_t, cpflags));
    const uint32_t pclass = le32(s, offsetof(jobj_wrapped_crypto_t, persistent_class));
    const uint32_t osv = le32(s, offsetof(jobj_wrapped_crypto_t, key_os_version));
    const uint32_t rev = le16(s, offsetof(jobj_wrapped_crypto_t, key_revision));
    const uint32_t klen = le16(s, offsetof(jobj_wrapped_crypto_t, key_len));
    if (major != kCpCurrent)
        fsck_warn("crypto_val: object (oid 0x%llx): invalid state.major_version (%u)\n", oid, major);
    if (minor != 0)
        fsck_warn("crypto_val: object (oid 0x%llx): invalid state.minor_version (%u)\n", oid, minor);
    if (cpflags != 0)
        fsck_warn("crypto_val: object (oid 0x%llx): invalid state.cpflags (%u)\n", oid, cpflags);
    // Only the low five bits are judged, while the message prints the full word: 0x23 reduces to 3
    // and passes, 0x27 reduces to 7 and warns.
    if ((pclass & 0x1F) > 6)
        fsck_warn("crypto_val: object (oid 0x%llx): invalid state.persistent_class (%u)\n", oid, pclass);
    if (osv == 0)
        fsck_warn("crypto_val: object (oid 0x%llx): invalid state.key_os_version (0x%x)\n", oid, osv);
    if (rev != 1)
        fsck_warn("crypto_val: object (oid 0x%llx): invalid state.key_revision (%u)\n", oid, rev);
    if (klen > 128)
        fsck_warn("crypto_val: object (oid 0x%llx): invalid state.key_len (%u)\n", oid, klen);
    // The length must match exactly, with no slack on either side: a declared key length of 40
    // requires the fixed part plus 40 bytes. A key length above 128 has only warned so far and is
    // still accepted if the total agrees.
    if (val_len != klen + sizeof(crypto_val_t))
        return hard("crypto_val: object (oid 0x%llx): invalid length (%u), given state.key_len (%u)\n", oid, val_len,
                    klen);
    return 0;
}

// Checks a crypto state held outside a record, taking the object identifier for its messages from
// the header of vsb. Both tests only warn, so the result is always 0.
int fsck_crypto_state(const void *state, const void *vsb)
{
    const ull oid = le64(vsb, offsetof(obj_phys_t, o_oid));
    const uint32_t major = le16(state, offsetof(jobj_wrapped_crypto_t, major_version));
    const uint32_t cpflags = le32(state, offsetof(jobj_wrapped_crypto_t, cpflags));
    if (major != kCpCurrent)
        fsck_warn("zemt object (oid 0x%llx): crypto major version (%u) is not CP_CURRENT (%u)\n", oid, major,
                  kCpCurrent);
    if (cpflags != 0)
        fsck_warn("zemt object (oid 0x%llx): cpflags (%u) should be 0\n", oid, cpflags);
    return 0;
}
