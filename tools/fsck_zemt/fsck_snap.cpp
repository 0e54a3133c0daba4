// Snapshot-metadata and snapshot-name records, the name table that joins
// them, and the walk of each snapshot's own extent-reference tree.
#include <cstring>
#include <new>

#include "hfs/hfs_messages/hfs_messages.h"
#include "nx/jobj/jobj.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_obj.h"
#include "tools/fsck_zemt/fsck_records.h"

using namespace fsck_rec;
using ull = unsigned long long;

namespace {

// The key limit is the name limit plus the 10 bytes that precede the name in the key.
constexpr uint32_t kSnapNameKeyMax = 266, kSnapNameMax = 256;
constexpr uint32_t kSnapMetaMax = sizeof(snap_metadata_val_t) + kSnapNameMax;

// The superblock's own transaction is the upper bound for snapshot transactions: a snapshot cannot
// be newer than the volume state that lists it.
uint64_t vsb_xid(const void *vsb)
{
    return le64(vsb, offsetof(obj_phys_t, o_xid));
}

} // namespace

void snap_name_table_init()
{
    fsck_run_state &run = fsck_run();
    run.snap_names.clear();
    run.snap_walks = true;
}

// Turns the tree walks off as well as emptying the table, so a metadata record checked afterwards
// finds no name to compare and starts no walk.
void snap_name_table_free()
{
    fsck_run_state &run = fsck_run();
    run.snap_names.clear();
    run.snap_walks = false;
}

// Checks the key, then the value, and then enters the name in the run's table under its
// transaction, where fsck_snap_metadata looks it up.
int fsck_snap_name(dev_handle_t *, const nx_superblock_t *, const void *vsb, const void *key, uint32_t key_len,
                   void *val, uint32_t val_len, void *, int *)
{
    const ull oid = key_oid(key);
    auto hard = [&](const char *fmt, auto... a) { return reject(key, key_len, val, val_len, fmt, a...); };
    if (key_len < sizeof(snap_name_key_t) || key_len > kSnapNameKeyMax)
        return hard("snap_name_key object (oid 0x%llx) : invalid length (%u)\n", oid, key_len);
    // Name records share one fixed identifier, so the key does not tell which snapshot is meant;
    // the transaction comes from the value.
    if (oid != SNAP_NAME_OBJ_ID)
        return hard("snap_name_key: invalid hdr.obj_id (0x%llx)\n", oid);
    static const name_msgs kMsgs = {
        "snap_name_key object (oid 0x%llx) : invalid name_len (%u)\n",
        "snap_name_key object (oid 0x%llx) : invalid length (%u), given name_len (%u)\n",
        "snap_name_key object (oid 0x%llx) : invalid name (%.*s), given name_len (%u)\n",
        "snap_name_key object (oid 0x%llx) : invalid name (%.*s)\n",
    };
    const auto *k = static_cast<const uint8_t *>(key);
    // The copy further down relies on this call having matched name_len against the key's length.
    if (int e = check_name(key, key_len, val, val_len, k, key_len, kSnapNameMax, kMsgs))
        return e;
    if (val_len != sizeof(snap_name_val_t))
        return hard("snap_name_val object (oid 0x%llx) : invalid length (%u)\n", oid, val_len);
    const ull snap_xid = le64(val, offsetof(snap_name_val_t, snap_xid));
    // With a superblock transaction of 50, values 1 to 50 pass while 0 and 51 are rejected.
    if (snap_xid == 0 || snap_xid > vsb_xid(vsb))
        return hard("snap_name_val object (oid 0x%llx) : invalid snap_xid (0x%llx)\n", oid, snap_xid);
    const uint16_t name_len = le16(k, offsetof(snap_name_key_t, name_len));
    auto &names = fsck_run().snap_names;
    if (names.count(snap_xid))
        return 0;  // the first name of a transaction (in key order) stays
    try {
        snap_name_entry e;
        e.name_len = name_len;
        e.name.assign(name_len, '\0');
        // The string is filled with NULs first and one byte fewer is copied, so the entry ends in
        // a NUL. For "abc" name_len is 4 and 3 bytes are copied.
        std::memcpy(e.name.data(), k + sizeof(snap_name_key_t), name_len - 1u);
        names.emplace(snap_xid, std::move(e));
    } catch (const std::bad_alloc &) {
        return hard("failed to allocate memory for repair\n");
    }
    return 0;
}

// Works in order: fixed fields, the name, the comparison with the name table, then the snapshot's
// extent-reference tree. A repair edits val in place and reports it through *changed.
int fsck_snap_metadata(dev_handle_t *dev, const nx_superblock_t *nx, const void *vsb, const void *key,
                       uint32_t key_len, void *val, uint32_t val_len, void *counts, int *changed)
{
    const ull oid = key_oid(key);
    auto hard = [&](const char *fmt, auto... a) { return reject(key, key_len, val, val_len, fmt, a...); };
    if (key_len != sizeof(snap_metadata_key_t))
        return hard("snap_metadata_key object (oid 0x%llx): invalid length (%u)\n", oid, key_len);
    // In this record the key's identifier is the snapshot's transaction, which is why it is
    // bounded by the superblock's and serves below as the key into the name table.
    if (oid == 0 || oid > vsb_xid(vsb))
        return hard("snap_metadata_key: invalid hdr.obj_id (0x%llx)\n", oid);
    if (val_len < sizeof(snap_metadata_val_t) || val_len > kSnapMetaMax)
        return hard("snap_metadata_val object (oid 0x%llx): invalid length (%u)\n", oid, val_len);
    auto *v = static_cast<uint8_t *>(val);
    const ull tree_oid = le64(v, offsetof(snap_metadata_val_t, extentref_tree_oid));
    const ull sblock = le64(v, offsetof(snap_metadata_val_t, sblock_oid));
    if (tree_oid == 0)
        return hard("snap_metadata_val object (oid 0x%llx): invalid extentref_tree_oid (0x%llx)\n", oid, tree_oid);
    if (sblock == 0)
        return hard("snap_metadata_val object (oid 0x%llx): invalid sblock_oid (0x%llx)\n", oid, sblock);
    const ull inum = le64(v, offsetof(snap_metadata_val_t, inum));
    if (inum < 2)
        return hard("snap_metadata_val: object (oid 0x%llx) invalid inum (0x%llx)\n", oid, inum);
    // 0 and 1 were rejected above, 2 and 3 are accepted, 4 to 15 draw a warning and 16 upwards is
    // ordinary.
    if (inum < 16 && inum != 2 && inum != 3)
        fsck_warn("snap_metadata_val: invalid inum (0x%llx)\n", inum);
    // Done ahead of the remaining checks, so a record rejected further down has already been
    // counted.
    count_id(counts, inum);
    const uint32_t tree_type = le32(v, offsetof(snap_metadata_val_t, extentref_tree_type));
    // A kind of 0 means the type cannot be walked. The same field later gives fsck_mtree both the
    // storage and the kind.
    if (tree_type_kind(tree_type) == 0)
        return hard("snap_metadata_val object (oid 0x%llx): invalid extentref_tree_type (0x%x)\n", oid, tree_type);
    if (uint32_t r = le32(v, offsetof(snap_metadata_val_t, reserved)))
        fsck_warn("snap_metadata_val object (oid 0x%llx): invalid reserved (0x%x)\n", oid, r);
    const uint16_t name_len = le16(v, offsetof(snap_metadata_val_t, name_len));
    // The shortest name is one character and its NUL, hence 2.
    if (name_len < 2 || name_len > kSnapNameMax)
        return hard("snap_metadata_val object (oid 0x%llx): invalid name_len (%u)\n", oid, name_len);
    // A value too short for its name would have the name, and a repair of
    // it, reach past the record.
    const uint32_t want = sizeof(snap_metadata_val_t) + name_len;
    if (val_len < want)
        return hard("snap_metadata_val object (oid 0x%llx): invalid length (%u), given name_len (%u)\n", oid, val_len,
                    name_len);
    // Spare bytes after the name merely draw a warning, since the name still lies inside the
    // value.
    if (val_len > want)
        fsck_warn("snap_metadata_val object (oid 0x%llx): invalid length (%u), given name_len (%u)\n", oid, val_len,
                  name_len);
    uint8_t *name = v + sizeof(snap_metadata_val_t);
    const char *cname = reinterpret_cast<const char *>(name);
    // A missing NUL is soft here. A table entry does end in one, so such a name differs from its
    // entry and reaches the repair question below.
    if (name[name_len - 1] != 0)
        fsck_warn("snap_metadata_val object (oid 0x%llx): invalid name (%.*s), given name_len (%u)\n", oid,
                  static_cast<int>(name_len), cname, name_len);
    if (is_valid_utf8(name, name_len))
        fsck_warn("snap_metadata_val object (oid 0x%llx): invalid name (%.*s)\n", oid, static_cast<int>(name_len), cname);

    fsck_run_state &run = fsck_run();
    auto found = run.snap_names.find(oid);
    // A transaction absent from the table is not compared, so the name records have to be checked
    // before the metadata records for a mismatch to show.
    if (found != run.snap_names.end()) {
        const snap_name_entry &e = found->second;
        // The lengths are compared first, so memcmp reads name_len bytes that both sides hold.
        if (e.name_len != name_len || std::memcmp(e.name.data(), name, name_len) != 0) {
            fsck_error("object (oid 0x%llx) : name mismatch between snap_meta record (%.*s) and snap_name record "
                       "(%.*s)\n",
                       oid, static_cast<int>(name_len), cname, static_cast<int>(e.name_len), e.name.data());
            // A repair is offered only for equal lengths, because the name is overwritten in place
            // and the value cannot grow. "snap1" against "snap2" (6 bytes each) leads to the
            // question; against "snap10" (7 bytes) the record is corrupt with nothing asked. The
            // table's name must also be valid UTF-8, or the repair would store a bad one.
            if (e.name_len != name_len || is_valid_utf8(e.name.data(), e.name_len) ||
                msg_ask(run.msg, "Fix snap_metadata_val : name? ") != 1) {
                print_fs_record(key, key_len, val, val_len);
                return FSCK_CORRUPT;
            }
            put_le16(v, offsetof(snap_metadata_val_t, name_len), e.name_len);
            std::memcpy(name, e.name.data(), e.name_len);
            *changed = 1;
        }
    }

    // A snapshot's extent-reference tree is walked only from the snapshot-
    // metadata walks, and not from inside that tree: a kind-1 record within
    // it naming the tree again would recurse until the stack is gone.
    if (!run.snap_walks)
        return 0;
    run.snap_walks = false;
    // Storage and kind come from the record, while the transaction is the checkpoint's. The counts
    // argument is null, so this walk does not receive the volume's counts.
    int err = fsck_mtree(dev, nx, vsb, tree_type_storage(tree_type), tree_oid, nx->nx_o.o_xid,
                         tree_type_kind(tree_type), OBJ_SUBTYPE_EXTENTREF_TREE, fs_key_compare_cb, fsck_fs_record,
                         nullptr, 0, 0, 0, nullptr, 0, nullptr);
    // Restored before err is looked at, so a failed tree does not switch off the walks for later
    // snapshots.
    run.snap_walks = true;
    if (err) {
        print_fs_record(key, key_len, val, val_len);
        return err;
    }
    return 0;
}
