// Attribute, directory, sibling and directory-statistics records.
#include <cstring>

#include "nx/jobj/jobj.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_obj.h"
#include "tools/fsck_zemt/fsck_records.h"

using namespace fsck_rec;
using ull = unsigned long long;

namespace fsck_rec {

// Works on whichever half of a record carries the name: the xattr and directory callers pass the
// key as part, the sibling caller passes the value. Callers must have made sure that part holds at
// least 10 bytes, since name_len is read before part_len is looked at. After a return of 0 the
// name is known to fit its part and to end in a NUL, which later comparisons and prints depend on.
int check_name(const void *key, uint32_t key_len, const void *val, uint32_t val_len, const uint8_t *part,
               uint32_t part_len, uint32_t max_name_len, const name_msgs &m)
{
    const ull oid = key_oid(key);
    // name_len and the name follow the part's first 8 bytes.
    const uint16_t name_len = le16(part, 8);
    // name_len includes the terminating NUL, so 2 is the shortest usable value: one byte of name
    // plus the NUL.
    if (name_len < 2 || name_len > max_name_len)
        return reject(key, key_len, val, val_len, m.bad_name_len, oid, name_len);
    // The part must be exactly the 8 leading bytes, the 2 bytes of name_len and the name. For
    // "root" name_len is 5 and part_len has to be 15.
    if (part_len != name_len + 10u)
        return reject(key, key_len, val, val_len, m.bad_len, oid, part_len, name_len);
    const uint8_t *name = part + 10;
    // Result 2 ends the record, and the message prints with a precision because the name has no
    // terminator to stop at. Result 1 only warns, so such a record goes on to the remaining
    // checks.
    switch (name_rule(name, name_len)) {
    case 2:
        return reject(key, key_len, val, val_len, m.no_nul, oid, static_cast<int>(name_len),
                      reinterpret_cast<const char *>(name), name_len);
    case 1:
        fsck_warn(m.not_utf8, oid, static_cast<int>(name_len), reinterpret_cast<const char *>(name));
        break;
    default:
        break;
    }
    return 0;
}

} // namespace fsck_rec

namespace {

// 776 is 10 bytes ahead of the name plus the longest name of 766. Sibling values are held to the
// same two bounds, since their name sits at the same offset.
constexpr uint32_t kNamedKeyMin = 10, kNamedKeyMax = 776, kMaxNameLen = 766;
// kXattrBadFlags covers the bits outside the three named ones.
constexpr uint16_t kXattrStream = 0x1, kXattrEmbedded = 0x2, kXattrFsOwned = 0x4, kXattrBadFlags = 0xfff8;
// A stream payload is an 8-byte object identifier followed by the dstream, hence the fixed length.
constexpr uint32_t kXattrStreamLen = 8 + DSTREAM_LEN, kXattrEmbeddedMax = 3804;
constexpr char kSymlinkXattr[] = "com.tazel.fs.symlink";
constexpr uint32_t kTypeDir = 4, kTypeRegular = 8, kTypeSymlink = 10;
constexpr char kDeadSuffix[] = "-dead";

// A number missing from this list costs a warning only; fsck_drec turns away 0 and 14 itself
// before asking here.
bool known_file_type(uint32_t t)
{
    return t == 1 || t == 2 || t == 4 || t == 6 || t == 8 || t == 10 || t == 12;
}

// Identifier rule: the hard message names the key's object first when
// hard_names_oid, the soft one only the identifier.
int id_check(uint64_t id, const void *key, uint32_t key_len, const void *val, uint32_t val_len, const char *hard_fmt,
             const char *soft_fmt, bool hard_names_oid)
{
    // hard_names_oid must agree with hard_fmt: true passes two 64-bit arguments, false just the
    // identifier. A soft identifier returns 0 after its warning, so the caller still counts it and
    // goes on.
    switch (id_rule(id)) {
    case id_class::hard:
        return hard_names_oid ? reject(key, key_len, val, val_len, hard_fmt, key_oid(key), static_cast<ull>(id))
                              : reject(key, key_len, val, val_len, hard_fmt, static_cast<ull>(id));
    case id_class::soft:
        fsck_warn(soft_fmt, static_cast<ull>(id));
        break;
    default:
        break;
    }
    return 0;
}

} // namespace

// Checks the key first, then the value's header, then a stream payload, since each stage proves
// the lengths that the next one reads by. Identifiers are counted as soon as they pass, so a
// record rejected later has already contributed them to counts.
int fsck_xattr(dev_handle_t *, const nx_superblock_t *, const void *vsb, const void *key, uint32_t key_len, void *val,
               uint32_t val_len, void *counts, int *)
{
    const ull oid = key_oid(key);
    auto hard = [&](const char *fmt, auto... a) { return reject(key, key_len, val, val_len, fmt, a...); };
    if (key_len < kNamedKeyMin || key_len > kNamedKeyMax)
        return hard("xattr_key: object (oid 0x%llx): invalid length (%u)\n", oid, key_len);
    if (int e = id_check(oid, key, key_len, val, val_len, "xattr_key: invalid hdr.obj_id (0x%llx)\n",
                         "xattr_key: invalid hdr.obj_id (0x%llx)\n", false))
        return e;
    count_id(counts, oid);
    // The texts are matched to name_msgs by position, and their conversions must fit the arguments
    // check_name passes for each case.
    static const name_msgs kMsgs = {
        "xattr_key: object (oid 0x%llx): invalid name_len (%u)\n",
        "xattr_key: object (oid 0x%llx): invalid length (%u), given name_len (%u)\n",
        "xattr_key: object (oid 0x%llx): invalid name (%.*s), given name_len (%u)\n",
        "xattr_key: object (oid 0x%llx): invalid name (%.*s)\n",
    };
    const auto *k = static_cast<const uint8_t *>(key);
    if (int e = check_name(key, key_len, val, val_len, k, key_len, kMaxNameLen, kMsgs))
        return e;
    // Flags and xdata_len are read just below, so the value must first be long enough to hold
    // them.
    if (val_len < sizeof(xattr_val_t))
        return hard("xattr_val: object (oid 0x%llx): invalid length (%u)\n", oid, val_len);
    const uint16_t flags = le16(val, offsetof(xattr_val_t, flags));
    const uint16_t xlen = le16(val, offsetof(xattr_val_t, xdata_len));
    // Unknown bits are reported without stopping, while claiming both storage forms at once is
    // fatal because the payload could then not be interpreted.
    if (flags & kXattrBadFlags)
        fsck_warn("xattr_val: object (oid 0x%llx): invalid flags (0x%x)\n", oid, flags);
    if ((flags & (kXattrStream | kXattrEmbedded)) == (kXattrStream | kXattrEmbedded))
        return hard("xattr_val: object (oid 0x%llx): invalid flags (0x%x)\n", oid, flags);
    // name_len takes in the NUL, so the comparison below covers the terminator too and a mere
    // prefix of the symlink name does not match.
    const uint16_t name_len = le16(k, offsetof(xattr_key_t, name_len));
    const char *name = reinterpret_cast<const char *>(k + sizeof(xattr_key_t));
    // Both names end in a NUL within their bounds, so strncmp stays inside.
    if ((flags & kXattrFsOwned) && std::strncmp(name, kSymlinkXattr, name_len) != 0)
        fsck_warn("xattr_val: object (oid 0x%llx): invalid flags (0x%x), given name (%.*s)\n", oid, flags,
                  static_cast<int>(name_len), name);
    // A stream payload has one permitted length, an embedded one just an upper limit: 3804 passes
    // and 3805 is rejected.
    if (((flags & kXattrStream) && xlen != kXattrStreamLen) || ((flags & kXattrEmbedded) && xlen > kXattrEmbeddedMax))
        return hard("xattr_val: object (oid 0x%llx): invalid xdata_len (%u), given flags (0x%x)\n", oid, xlen, flags);
    // Together with the stream length check above, this equality guarantees that the identifier
    // and the dstream read below lie inside the value.
    if (val_len != xlen + sizeof(xattr_val_t))
        return hard("xattr_val: object (oid 0x%llx): invalid length (%u), given xdata_len (%u)\n", oid, val_len, xlen);
    if (!(flags & kXattrStream))
        return 0;
    const uint8_t *x = static_cast<const uint8_t *>(val) + sizeof(xattr_val_t);
    const uint64_t xobj = le64(x);
    // This identifier belongs to the stream and not to the key, so the hard message names both
    // objects.
    if (int e = id_check(xobj, key, key_len, val, val_len,
                         "xattr_val: object (oid 0x%llx): invalid xattr_obj_id (0x%llx)\n",
                         "xattr_val: invalid xattr_obj_id (0x%llx)\n", true))
        return e;
    count_id(counts, xobj);
    if (fsck_dstream(vsb, counts, x + 8))
        return hard("xattr_val: object (oid 0x%llx): invalid dstream\n", oid);
    return 0;
}

// Checks a directory entry: key and name, then the target identifier, type and extended fields.
// The last step corrects the totals, and it runs only for entries that passed the rest, so a
// rejected entry never lowers a counter.
int fsck_drec(dev_handle_t *, const nx_superblock_t *, const void *vsb, const void *key, uint32_t key_len, void *val,
              uint32_t val_len, void *counts, int *)
{
    const ull oid = key_oid(key);
    auto hard = [&](const char *fmt, auto... a) { return reject(key, key_len, val, val_len, fmt, a...); };
    if (key_len < kNamedKeyMin || key_len > kNamedKeyMax)
        return hard("drec_key object (oid 0x%llx): invalid length (%u)\n", oid, key_len);
    // The parent identifier has its own rule here: 0 is fatal, 4 to 15 warn, and 1 must pass
    // because the root and private directory entries are expected under parent 1.
    if (oid == 0)
        return hard("drec_key: invalid hdr.obj_id (0x%llx)\n", oid);
    if (oid >= 4 && oid <= 15)
        fsck_warn("drec_key: invalid hdr.obj_id (0x%llx)\n", oid);
    count_id(counts, oid);
    static const name_msgs kMsgs = {
        "drec_key object (oid 0x%llx): invalid name_len (%u)\n",
        "drec_key object (oid 0x%llx): invalid length (%u), given name_len (%u)\n",
        "drec_key object (oid 0x%llx): invalid name (%.*s), given name_len (%u)\n",
        "drec_key object (oid 0x%llx): invalid name (%.*s)\n",
    };
    const auto *k = static_cast<const uint8_t *>(key);
    if (int e = check_name(key, key_len, val, val_len, k, key_len, kMaxNameLen, kMsgs))
        return e;
    const uint16_t name_len = le16(k, offsetof(drec_key_t, name_len));
    const char *name = reinterpret_cast<const char *>(k + sizeof(drec_key_t));
    if (val_len < sizeof(drec_val_t))
        return hard("drec_val object (oid 0x%llx): invalid length (%u)\n", oid, val_len);
    const auto *v = static_cast<const uint8_t *>(val);
    const ull file_id = le64(v, offsetof(drec_val_t, file_id));
    // Spelled out instead of calling id_check because these messages also carry the name. The
    // plain %s relies on check_name having refused names without a NUL.
    switch (id_rule(file_id)) {
    case id_class::hard:
        return hard("drec_val object (oid 0x%llx): invalid file_id (0x%llx) (%s)\n", oid, file_id, name);
    case id_class::soft:
        fsck_warn("drec_val: invalid file_id (0x%llx) (%s)\n", file_id, name);
        break;
    default:
        break;
    }
    count_id(counts, file_id);
    // Comparing name_len bytes includes the NUL, so the match is exact: "root" needs name_len 5
    // and "private-dir" needs 12. The parent must be 1 as well.
    auto named = [&](const char *want) {
        return name_len == std::strlen(want) + 1 && std::memcmp(name, want, name_len) == 0 && oid == 1;
    };
    // Identifiers 2 and 3 are tied to fixed names; a mismatch warns and leaves the entry accepted.
    if (file_id == 2 && !named("root"))
        fsck_warn("drec: hdr.obj_id (0x%llx), file_id (0x%llx) and name (%.*s) mismatch for root directory\n", oid,
                  file_id, static_cast<int>(name_len), name);
    if (file_id == 3 && !named("private-dir"))
        fsck_warn("drec: hdr.obj_id (0x%llx), file_id (0x%llx) and name (%.*s) mismatch for private directory\n", oid,
                  file_id, static_cast<int>(name_len), name);
    const uint16_t flags = le16(v, offsetof(drec_val_t, flags));
    if (flags & 0xfff0)
        fsck_warn("drec_val object (oid 0x%llx): invalid flags (0x%hx)\n", oid, flags);
    // The low four bits hold the type, and bits above them were warned about just before. Flags of
    // 0x0008 give type 8, a regular file.
    const uint32_t type = flags & 15u;
    if (type == 0 || type == 14)
        return hard("drec_val object (oid 0x%llx): invalid type (%u)\n", oid, type);
    if (!known_file_type(type))
        fsck_warn("drec_val object (oid 0x%llx): invalid type (%u)\n", oid, type);
    // The subtraction cannot wrap, as val_len was checked against the same size earlier.
    // fsck_xfields is given a 16-bit length, so larger values are capped; a bare cast would turn
    // 0x10004 into 4.
    const uint32_t xf_len = val_len - static_cast<uint32_t>(sizeof(drec_val_t));
    if (fsck_xfields(vsb, counts, v + sizeof(drec_val_t), static_cast<uint16_t>(xf_len > 0xFFFF ? 0xFFFF : xf_len),
                     XF_OWNER_DREC, flags))
        return hard("drec_val object (oid 0x%llx): invalid xfields\n", oid);
    // An entry of the private directory named "...-dead" is on its way out:
    // it does not count as a live object.
    const size_t dead = sizeof kDeadSuffix - 1;
    // The suffix is compared just ahead of the NUL: "a1-dead" has name_len 8, so the comparison
    // starts at 8 - 1 - 5 = 2. Requiring name_len above 5 keeps that offset from going negative.
    if (counts && oid == 3 && name_len > dead &&
        std::memcmp(name + name_len - 1 - dead, kDeadSuffix, dead) == 0) {
        // The counter is picked by the entry's own type, and types other than these three change
        // nothing. Directories 2 and 3 are left out of the correction.
        if (type == kTypeSymlink)
            count_add(counts, ZSB_NUM_SYMLINKS, -1);
        else if (type == kTypeRegular)
            count_add(counts, ZSB_NUM_FILES, -1);
        else if (type == kTypeDir && file_id != 2 && file_id != 3)
            count_add(counts, ZSB_NUM_DIRECTORIES, -1);
    }
    return 0;
}

// Here the name lives in the value, behind the parent identifier, while the key is a fixed-size
// pair of object and sibling identifiers. All three identifiers go through id_check and are
// counted in turn.
int fsck_sibling_link(dev_handle_t *, const nx_superblock_t *, const void *, const void *key, uint32_t key_len,
                      void *val, uint32_t val_len, void *counts, int *)
{
    const ull oid = key_oid(key);
    auto hard = [&](const char *fmt, auto... a) { return reject(key, key_len, val, val_len, fmt, a...); };
    // An exact key length is required before sibling_id is read from it.
    if (key_len != sizeof(sibling_key_t))
        return hard("sibling_key object (oid 0x%llx): invalid length (%u)\n", oid, key_len);
    if (int e = id_check(oid, key, key_len, val, val_len, "sibling_key: invalid hdr.obj_id (0x%llx)\n",
                         "sibling_key: invalid hdr.obj_id (0x%llx)\n", false))
        return e;
    count_id(counts, oid);
    const uint64_t sib = le64(key, offsetof(sibling_key_t, sibling_id));
    if (int e = id_check(sib, key, key_len, val, val_len,
                         "sibling_key object (oid 0x%llx): invalid sibling_id (0x%llx)\n",
                         "sibling_key: invalid sibling_id (0x%llx)\n", true))
        return e;
    count_id(counts, sib);
    // The lower bound of 10 makes it possible to read both parent_id and name_len from the value.
    if (val_len < kNamedKeyMin || val_len > kNamedKeyMax)
        return hard("sibling_val object (oid 0x%llx): invalid length (%u)\n", oid, val_len);
    const uint64_t parent = le64(val, offsetof(sibling_val_t, parent_id));
    if (int e = id_check(parent, key, key_len, val, val_len,
                         "sibling_val: object (oid 0x%llx): invalid parent_id (0x%llx)\n",
                         "sibling_val: invalid parent_id (0x%llx)\n", true))
        return e;
    count_id(counts, parent);
    const uint16_t name_len = le16(val, offsetof(sibling_val_t, name_len));
    if (name_len < 2 || name_len > kMaxNameLen)
        return hard("sibling_val object (oid 0x%llx): invalid length (%u)\n", oid, val_len);
    static const name_msgs kMsgs = {
        "sibling_val object (oid 0x%llx): invalid name_len (%u)\n",
        "sibling_val object (oid 0x%llx): invalid length (%u), given name_len (%u)\n",
        "sibling_val object (oid 0x%llx): invalid name (%.*s), given name_len (%u)\n",
        "sibling_val object (oid 0x%llx): invalid name (%.*s)\n",
    };
    // The value is passed as the part to examine, but the whole key and value still go along for
    // the rejection report.
    return check_name(key, key_len, val, val_len, static_cast<const uint8_t *>(val), val_len, kMaxNameLen, kMsgs);
}

// Both halves have a fixed size, so exact length checks come before the field reads and no
// variable part has to be followed.
int fsck_dir_stats(dev_handle_t *, const nx_superblock_t *, const void *, const void *key, uint32_t key_len,
                   void *val, uint32_t val_len, void *counts, int *)
{
    const ull oid = key_oid(key);
    auto hard = [&](const char *fmt, auto... a) { return reject(key, key_len, val, val_len, fmt, a...); };
    if (key_len != sizeof(dir_stats_key_t))
        return hard("dir_stats_key object (oid 0x%llx): invalid length (%u)\n", oid, key_len);
    if (int e = id_check(oid, key, key_len, val, val_len, "dir_stats_key: invalid hdr.obj_id (0x%llx)\n",
                         "dir_stats_key: invalid hdr.obj_id (0x%llx)\n", false))
        return e;
    count_id(counts, oid);
    if (val_len != sizeof(dir_stats_val_t))
        return hard("dir_stats_val object (oid 0x%llx): invalid length (%u)\n", oid, val_len);
    const ull chained = le64(val, offsetof(dir_stats_val_t, chained_key));
    // A chained_key of 0 is accepted here, unlike an object identifier of 0 in a directory entry's
    // key. Value 1 is fatal, 4 to 15 only warn, and the rest pass.
    if (chained == 1)
        return hard("dir_stats_val: object (oid 0x%llx): invalid chained_key (0x%llx)\n", oid, chained);
    if (chained >= 4 && chained <= 15)
        fsck_warn("dir_stats_val: invalid chained_key (0x%llx)\n", chained);
    count_id(counts, chained);
    const ull gen = le64(val, offsetof(dir_stats_val_t, gen_count));
    // The generation count must be nonzero; this is the last condition for accepting the record.
    if (gen == 0)
        return hard("dir_stats_val object (oid 0x%llx): invalid gen_count (%llu)\n", oid, gen);
    return 0;
}
