// File-system record dispatch, the rules every record checker shares, and
// the debug printer of rejected records.
#include "tools/fsck_zemt/fsck_records.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "nx/jobj/jobj.h"
#include "nx/jobj/name_hash.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_obj.h"

using ull = unsigned long long;
using ll = long long;

namespace fsck_rec {

// Sorts an object id into three classes and leaves the consequence to the caller: 0 and 1 are
// hard, 4 to 15 soft, while 2, 3 and everything from 16 up are ok.
id_class id_rule(uint64_t id)
{
    if (id < 2)
        return id_class::hard;
    if (id <= 15 && id != 2 && id != 3)
        return id_class::soft;
    return id_class::ok;
}

// Keeps the next-object-id field one above the highest id seen. With 20 stored, id 25 raises it to
// 26, and a later id 10 leaves it alone. A null counts turns counting off. For the largest 64-bit
// id the sum wraps to 0, so the field stays as it is.
void count_id(void *counts, uint64_t id)
{
    if (counts && id + 1 > le64(counts, ZSB_NEXT_OBJ_ID))
        put_le64(counts, ZSB_NEXT_OBJ_ID, id + 1);
}

// Adds a signed delta to the 64-bit little-endian counter at byte offset field. Unsigned
// arithmetic makes the order of updates irrelevant: -1 on a counter of 0 stores all ones, and a
// later +1 brings it back to 0.
void count_add(void *counts, size_t field, int64_t delta)
{
    // The counters wrap: a "-dead" entry may be met before its inode.
    if (counts)
        put_le64(counts, field, le64(counts, field) + static_cast<uint64_t>(delta));
}

// The first key word holds both the object id and the record kind; the mask drops the kind. The
// key must have at least 8 readable bytes.
uint64_t key_oid(const void *key)
{
    return le64(key) & OBJ_ID_MASK;
}

// Prints the message, dumps the record and always returns FSCK_CORRUPT, so a checker can report
// and leave in one statement. Short keys and values may be passed, as print_fs_record pads its
// copies.
int reject(const void *key, uint32_t key_len, const void *val, uint32_t val_len, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fsck_print_prefixed("error: ", format, ap);
    va_end(ap);
    print_fs_record(key, key_len, val, val_len);
    return FSCK_CORRUPT;
}

// Returns 2 for an empty name or one without a final zero byte, 1 for bad UTF-8 and 0 for a good
// name. len counts the terminator, so "ab" comes with length 3. The length test must come first,
// or name[len - 1] would read outside the name.
int name_rule(const uint8_t *name, uint32_t len)
{
    if (len == 0 || name[len - 1] != 0)
        return 2;
    return is_valid_utf8(name, len) ? 1 : 0;
}

} // namespace fsck_rec

using namespace fsck_rec;

// Despite its name it returns 0 when the bytes are valid and FSCK_CORRUPT when they are not, so
// callers must test for nonzero as the failure. Empty input is valid.
int is_valid_utf8(const void *bytes, uint32_t len)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    const uint8_t *end = p + len;
    while (p < end) {
        uint8_t lead = *p++;
        if (lead < 0x80)
            continue;
        // The lead byte is already consumed. The decoder gets p by address to step over the rest
        // of the sequence, and end as the limit for one cut short.
        if (utf8_decode_char(lead, &p, end) < 0)
            return FSCK_CORRUPT;
    }
    return 0;
}

// Only warns about a kind outside the known range; the result is 0 either way, so it can't be used
// to reject a record.
int fsck_key_kind(const void *key)
{
    const uint64_t w = le64(key);
    const int kind = jkey_kind(w);
    if (kind < JOBJ_SNAP_METADATA || kind > JOBJ_SNAP_NAME)
        fsck_warn("obj_id: (%llu) has invalid type %d\n", static_cast<ull>(jkey_obj_id(w)), kind);
    return 0;
}

// Entry point for one file-system record: picks the checker by the kind in the key and passes its
// result on. A kind without a checker brings the warning from fsck_key_kind and is then accepted
// with 0.
int fsck_fs_record(FSCK_RECORD_ARGS)
{
    // Must come before anything reads the key's first word.
    if (key_len < sizeof(j_key_t))
        return reject(key, key_len, val, val_len, "fs record key too short (%u)\n", key_len);
    fsck_key_kind(key);
    using checker = int (*)(FSCK_RECORD_ARGS);
    // Indexed by record kind, so the order of the entries has to follow the kind numbers. Slot 0
    // has no checker.
    static constexpr checker kCheckers[] = {
        nullptr,           fsck_snap_metadata, fsck_phys_extent, fsck_inode,
        fsck_xattr,        fsck_sibling_link,  fsck_dstream_id,  fsck_crypto_record,
        fsck_file_extent,  fsck_drec,          fsck_dir_stats,   fsck_snap_name,
    };
    // Being unsigned, kind needs only the upper bound check before it indexes the table.
    const unsigned kind = jkey_kind(le64(key));
    if (kind >= sizeof kCheckers / sizeof kCheckers[0] || !kCheckers[kind])
        return 0;
    return kCheckers[kind](dev, nx, vsb, key, key_len, val, val_len, counts, changed);
}

// Known kinds give a constant string. An unknown kind is formatted into a buffer that the next
// unknown kind on the same thread overwrites, so use the result before calling again. It must not
// be freed.
const char *record_type_name(int kind)
{
    // Same order as kCheckers; a new kind needs an entry in both tables.
    static constexpr const char *kNames[] = {"Any",       "SnapMetadata", "PhysExtent", "Inode",
                                             "Xattr",     "SiblingLink",  "DstreamID",  "CryptoState",
                                             "FileExtent", "DirRecord",   "DirSize",    "SnapName"};
    if (kind >= 0 && kind < static_cast<int>(sizeof kNames / sizeof kNames[0]))
        return kNames[kind];
    thread_local char buf[32];
    std::snprintf(buf, sizeof buf, "Unknown type %d", kind);
    return buf;
}

void print_os_version(uint32_t v)
{
    // Splits the word into its top byte, the next byte taken as signed, and the low 16 bits.
    // 0x01020003 prints as "12-3".
    fsck_debug("%d%d-%d", static_cast<int>(v >> 24), static_cast<int>(static_cast<int8_t>(v >> 16)),
               static_cast<int>(v & 0xFFFF));
}

void print_crypto_state(const void *state, uint32_t len)
{
    // The state as stored may be cut short; the dump reads a padded copy.
    uint8_t s[sizeof(jobj_wrapped_crypto_t)] = {};
    // Copies the smaller of the two lengths, so neither the source nor the local copy is overrun.
    // Missing fields print as zero.
    std::memcpy(s, state, len < sizeof s ? len : sizeof s);
    // Only the low five bits select the class. 0 prints as '0', 1 to 26 as A to Z, 27 to 31 as
    // '?'. A stored 0x23 gives 3 and prints as C.
    const uint32_t cls = le32(s, offsetof(jobj_wrapped_crypto_t, persistent_class)) & 0x1F;
    const char letter = cls == 0 ? '0' : cls <= 26 ? static_cast<char>('A' + cls - 1) : '?';
    fsck_debug("vers: %u.%u flags: %#x class: %c os: ", le16(s, offsetof(jobj_wrapped_crypto_t, major_version)),
               le16(s, offsetof(jobj_wrapped_crypto_t, minor_version)),
               le32(s, offsetof(jobj_wrapped_crypto_t, cpflags)), letter);
    print_os_version(le32(s, offsetof(jobj_wrapped_crypto_t, key_os_version)));
    fsck_debug(" revision: %u key len: %u", le16(s, offsetof(jobj_wrapped_crypto_t, key_revision)),
               le16(s, offsetof(jobj_wrapped_crypto_t, key_len)));
}

namespace {

// A zero-padded copy of a key or value at least `min` bytes long, so that a
// record cut short reads as zeros rather than past its end.
std::vector<uint8_t> padded(const void *p, uint32_t len, size_t min)
{
    // The result has the larger of the two lengths, so longer records are kept whole. A null
    // pointer or zero length yields just the zeros.
    std::vector<uint8_t> v(len > min ? len : min, 0);
    if (p && len)
        std::memcpy(v.data(), p, len);
    return v;
}

// A name field at `off` of a record of `len` bytes: pointer and printable
// length, never past the record.
int field_name(const uint8_t *rec, uint32_t len, size_t off, uint16_t name_len, const char **name)
{
    *name = reinterpret_cast<const char *>(rec + off);
    // When the record ends before the name field the length is 0, so a print with "%.*s" reads
    // nothing through the pointer. len must be the record's real length, not that of the padded
    // copy, or padding would count as name.
    return off < len ? name_span(name_len, static_cast<uint32_t>(len - off)) : 0;
}

// The inode's name extended field, when the blob holds one within bounds.
int inode_name(const uint8_t *val, uint32_t val_len, const char **name)
{
    static const char kNoName[] = "NO-NAME";
    *name = kNoName;
    // Nothing follows the fixed part, so there are no extended fields to search. This also covers
    // a null value passed with length 0, before val is used.
    if (val_len <= sizeof(inode_val_t))
        return static_cast<int>(sizeof kNoName - 1);
    const uint8_t *xf = val + sizeof(inode_val_t);
    const uint32_t xf_len = val_len - static_cast<uint32_t>(sizeof(inode_val_t));
    xf_cursor c;
    if (!xf_begin(&c, xf, xf_len))
        return static_cast<int>(sizeof kNoName - 1);
    uint8_t type;
    uint32_t off;
    uint16_t size;
    // Any result other than 1 ends the walk, be it the end of the list or a bad field, and the
    // placeholder name is returned.
    while (xf_next(&c, &type, &off, &size) == 1) {
        // An empty name field is passed over and the search goes on. Offsets count from the start
        // of the extended-field blob, and the returned pointer refers to the caller's value, so it
        // is valid only as long as that is.
        if (type == INO_EXT_TYPE_NAME && size > 0) {
            *name = reinterpret_cast<const char *>(xf + off);
            return size;
        }
    }
    return static_cast<int>(sizeof kNoName - 1);
}

} // namespace

void print_fs_record(const void *key_in, uint32_t key_len, const void *val_in, uint32_t val_len)
{
    // Checked first, so that rejected records cost no copying unless debug output is wanted.
    if (!fsck_run().debug)
        return;
    // Room for the largest fixed part of any kind, the name fields read
    // within the lengths as given.
    const std::vector<uint8_t> kb = padded(key_in, key_len, 16);
    // From here on fixed fields are read from the padded copies, while name lengths are bounded by
    // the original key_len and val_len.
    const std::vector<uint8_t> vb = padded(val_in, val_len, 96);
    const uint8_t *k = kb.data(), *v = vb.data();
    const uint64_t w = le64(k);
    const int kind = jkey_kind(w);
    fsck_debug("obj-id: %8lld type: %-11s %d\n", static_cast<ll>(jkey_obj_id(w)), record_type_name(kind), kind);
    const char *name;
    int n;
    switch (kind) {
    case JOBJ_SNAP_METADATA:
        fsck_debug(" extentref_tree_oid: %lld sblock_oid: %lld change_time: %llu create_time: %llu\n",
                   static_cast<ll>(le64(v, offsetof(snap_metadata_val_t, extentref_tree_oid))),
                   static_cast<ll>(le64(v, offsetof(snap_metadata_val_t, sblock_oid))),
                   static_cast<ull>(le64(v, offsetof(snap_metadata_val_t, change_time))),
                   static_cast<ull>(le64(v, offsetof(snap_metadata_val_t, create_time))));
        n = field_name(v, val_len, sizeof(snap_metadata_val_t), le16(v, offsetof(snap_metadata_val_t, name_len)),
                       &name);
        fsck_debug(" extentref_Tree_type: %u reserved: %u name: '%.*s' name_len: %u\n",
                   le32(v, offsetof(snap_metadata_val_t, extentref_tree_type)),
                   le32(v, offsetof(snap_metadata_val_t, reserved)), n, name,
                   le16(v, offsetof(snap_metadata_val_t, name_len)));
        break;
    case JOBJ_PHYS_EXTENT:
        // The length shares its word with the extent kind; the mask leaves the length alone.
        fsck_debug("refcnt %d len %lld owning_obj_id %lld\n",
                   static_cast<int32_t>(le32(v, offsetof(phys_ext_val_t, refcnt))),
                   static_cast<ll>(le64(v, offsetof(phys_ext_val_t, len_and_kind)) & PEXT_LEN_MASK),
                   static_cast<ll>(le64(v, offsetof(phys_ext_val_t, owning_obj_id))));
        break;
    case JOBJ_INODE: {
        fsck_debug("private-id: %lld parent-id: %lld cr/mtime: %lld/%lld \n",
                   static_cast<ll>(le64(v, offsetof(inode_val_t, private_id))),
                   static_cast<ll>(le64(v, offsetof(inode_val_t, parent_id))),
                   static_cast<ll>(le64(v, offsetof(inode_val_t, create_time))),
                   static_cast<ll>(le64(v, offsetof(inode_val_t, mod_time))));
        const uint16_t mode = le16(v, offsetof(inode_val_t, mode));
        const int32_t count = static_cast<int32_t>(le32(v, offsetof(inode_val_t, nchildren_or_nlink)));
        // The top four mode bits hold the file type, and 4 means a directory. The same field is a
        // child count for directories and a link count for others, where it is printed only above
        // 1.
        if ((mode >> 12) == 4)
            fsck_debug("gen-count: %u nchildren: %d \n", le32(v, offsetof(inode_val_t, write_gen_count)), count);
        else if (count > 1)
            fsck_debug("nlink: %d \n", count);
        fsck_debug("def-prot-class: %d \n", static_cast<int>(le32(v, offsetof(inode_val_t, default_protection_class))));
        // The pad fields are printed only when they are not zero.
        if (uint16_t p1 = le16(v, offsetof(inode_val_t, pad1)))
            fsck_debug("pad1: 0x%x \n", p1);
        if (uint64_t p2 = le64(v, offsetof(inode_val_t, pad2)))
            fsck_debug("pad2: 0x%llx \n", static_cast<ull>(p2));
        // Works on the value as given, not the padded copy, with length 0 standing in for a null
        // value.
        n = inode_name(static_cast<const uint8_t *>(val_in), val_in ? val_len : 0, &name);
        fsck_debug("uid/gid/mode: %d/%d/0x%x bsd_flags: 0x%x internal_flags: 0x%llx name: %.*s\n",
                   static_cast<int>(le32(v, offsetof(inode_val_t, owner))),
                   static_cast<int>(le32(v, offsetof(inode_val_t, group))), mode,
                   le32(v, offsetof(inode_val_t, bsd_flags)),
                   static_cast<ull>(le64(v, offsetof(inode_val_t, internal_flags))), n, name);
        break;
    }
    case JOBJ_XATTR: {
        const uint16_t flags = le16(v, offsetof(xattr_val_t, flags));
        const uint16_t xlen = le16(v, offsetof(xattr_val_t, xdata_len));
        n = field_name(k, key_len, sizeof(xattr_key_t), le16(k, offsetof(xattr_key_t, name_len)), &name);
        fsck_debug("flags: 0x%x data-len: %d name: %.*s\n", flags, xlen, n, name);
        const size_t x = sizeof(xattr_val_t);
        // The embedded flag is tested first and wins if both bits are set. Otherwise the bytes
        // after the fixed part are read as a stream description: object id at 0, size at 8, crypto
        // id at 24.
        if (flags & 2) {
            fsck_debug(" embedded data size: %d\n", xlen);
        } else if (flags & 1) {
            fsck_debug(" out-of-line data size: %lld (under obj-id: %lld / crypto-id: %lld)\n",
                       static_cast<ll>(le64(v, x + 8)), static_cast<ll>(le64(v, x)),
                       static_cast<ll>(le64(v, x + 8 + 16)));
        }
        break;
    }
    case JOBJ_SIBLING_LINK:
        // The sibling id comes from the key, but the name and parent id come from the value.
        n = field_name(v, val_len, sizeof(sibling_val_t), le16(v, offsetof(sibling_val_t, name_len)), &name);
        fsck_debug("sib-id: %lld parent-id: %lld name: %.*s\n",
                   static_cast<ll>(le64(k, offsetof(sibling_key_t, sibling_id))),
                   static_cast<ll>(le64(v, offsetof(sibling_val_t, parent_id))), n, name);
        break;
    case JOBJ_DSTREAM_ID:
        fsck_debug("refcnt %d\n", static_cast<int32_t>(le32(v, offsetof(dstream_id_val_t, refcnt))));
        break;
    case JOBJ_CRYPTO_STATE:
        fsck_debug("refcnt: %d \n", static_cast<int32_t>(le32(v, offsetof(crypto_val_t, refcnt))));
        // The padded value always has room for a whole state, so the full structure size is passed
        // even for a short record.
        print_crypto_state(v + offsetof(crypto_val_t, state), sizeof(jobj_wrapped_crypto_t));
        break;
    case JOBJ_FILE_EXTENT:
        fsck_debug("logical addr: %lld  phys-block-num: %lld  crypto-id: %lld\n",
                   static_cast<ll>(le64(k, offsetof(fext_key_t, logical_addr))),
                   static_cast<ll>(le64(v, offsetof(fext_val_t, phys_block_num))),
                   static_cast<ll>(le64(v, offsetof(fext_val_t, crypto_id))));
        break;
    case JOBJ_DIR_RECORD:
        // Directory entries keep their name in the key, so it is bounded by key_len; the value
        // supplies the file id, flags and date.
        n = field_name(k, key_len, sizeof(drec_key_t), le16(k, offsetof(drec_key_t, name_len)), &name);
        fsck_debug("file-id: %6lld flags: %d date-added: %lld name-len: %d name: %.*s",
                   static_cast<ll>(le64(v, offsetof(drec_val_t, file_id))), le16(v, offsetof(drec_val_t, flags)),
                   static_cast<ll>(le64(v, offsetof(drec_val_t, date_added))),
                   le16(k, offsetof(drec_key_t, name_len)), n, name);
        break;
    case JOBJ_DIR_STATS: {
        fsck_debug("num children: %lld total size: %lld gen-count: %lld\n",
                   static_cast<ll>(le64(v, offsetof(dir_stats_val_t, num_children))),
                   static_cast<ll>(le64(v, offsetof(dir_stats_val_t, total_size))),
                   static_cast<ll>(le64(v, offsetof(dir_stats_val_t, gen_count))));
        if (uint64_t ck = le64(v, offsetof(dir_stats_val_t, chained_key)))
            fsck_debug(" chained-key: %lld\n", static_cast<ll>(ck));
        break;
    }
    case JOBJ_SNAP_NAME:
        n = field_name(k, key_len, sizeof(snap_name_key_t), le16(k, offsetof(snap_name_key_t, name_len)), &name);
        fsck_debug(" name: '%.*s' name_len: %u snap_xid: %lld\n", n, name, le16(k, offsetof(snap_name_key_t, name_len)),
                   static_cast<ll>(le64(v, offsetof(snap_name_val_t, snap_xid))));
        break;
    default:
        break;
    }
}
