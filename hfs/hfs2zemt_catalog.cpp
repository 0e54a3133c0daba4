// Catalog conversion: every folder and file record of a slice becomes an
// inode and a directory record in its parent; hard links become directory
// records with sibling links to the inode made from their hidden inode file.
// Each record is converted in its own transaction.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "hfs/hfs2zemt.h"
#include "hfs/hfs2zemt_records.h"
#include "hfs/hfs2zemt_state.h"
#include "hfs/hfs_unicode.h"
#include "nx/core_errors.h"
#include "nx/fs_drec.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/fs_records.h"
#include "nx/tree.h"
#include "nx/xfield.h"
#include "nx/zemt.h"

namespace {

// Turns the catalog of one slice into inodes, directory records and sibling links. hfs_find_inodes
// has to run first, because it builds the sorted list through which a hard link finds its inode
// file. The scan callback hfs2zemt_catalog_tree_block_invoke then takes one record at a time,
// opens a transaction and passes ordinary folders and files to hfs_insert_object, which goes on to
// hfs_insert_inode unless the record is a resolved hard link. Folder ids and child counts gather
// in the slice state on the way, and hfs_fix_child_counts writes the counts back at the end.
constexpr char kModule[] = "hfs/hfs2zemt";

// Values passed to HFS_FAIL as the location. They are printed and stored in the failure record, so
// renumbering one changes what a failed run reports.
enum : int {
    LOC_INODE_TYPE = 16,
    LOC_INODE_INSERT = 17,
    LOC_KESTO = 18,
    LOC_SIBLING_ALLOC = 28,
    LOC_SIBLING_INSERT = 29,
    LOC_DREC_SIBLING = 30,
    LOC_DREC_XFIELDS = 31,
    LOC_DREC_INSERT = 32,
    LOC_ROOT_MISSING = 33,
    LOC_ROOT_UPDATE = 34,
    LOC_ROOT_MODIFY = 136,
    LOC_NAME_HASH = 137,
    LOC_INODE_NUMBER = 22,
};

constexpr uint32_t kSlnk = 0x736c6e6b, kRhap = 0x72686170, kHlnk = 0x686c6e6b, kHfsPlus = 0x6866732b;
constexpr uint16_t kFlagLocked = 0x1, kFlagSecurity = 0x8, kFlagDateAdded = 0x80;
constexpr uint64_t kHfsEpochDelta = 2082844800ull;
constexpr uint64_t kInternalHasSecurity = 0x40;
constexpr uint64_t kInternalKestoInfo = 0x100;
constexpr uint32_t kBsdImmutable = 0x2, kBsdSysImmutable = 0x20000, kBsdHidden = 0x8000;
constexpr uint16_t kFinderInvisible = 0x4000;
constexpr char kKestoName[] = "com.tazel.KestoInfo";
constexpr char kSymlinkName[] = "com.tazel.fs.symlink";

uint32_t key_parent(const hfs_record *rec) { return be32(rec->key, offsetof(hfsp_catalog_key, parent_id)); }

// Name units of a catalog key, bounded by the key's bytes.
uint32_t key_units(const hfs_record *rec)
{
    // The name starts at byte 8 of the key, after the key length, the parent id and the name
    // length, so a shorter key has no name.
    if (rec->key_len < 8)
        return 0;
    uint32_t n = be16(rec->key, offsetof(hfsp_catalog_key, name_length));
    // The stored length is not relied on alone: a key of 18 bytes that claims 9 units yields (18 -
    // 8) / 2 = 5, which keeps reads inside the key.
    return std::min<uint32_t>(n, (rec->key_len - 8) / 2);
}

// Reads the file type and creator at offsets 48 and 52. The caller must know that this is a file
// record of at least 56 bytes, since a folder record keeps other Finder data there.
bool is_symlink(const uint8_t *rec) { return be32(rec, 48) == kSlnk && be32(rec, 52) == kRhap; }
bool is_hard_link(const uint8_t *rec) { return be32(rec, 48) == kHlnk && be32(rec, 52) == kHfsPlus; }

bool special_file(const hfs_vol *vol, uint32_t id)
{
    // An id of 0 in the volume means that it has no such file. The first test keeps a zero id from
    // matching one of those unset fields.
    return id && (id == vol->journal_id || id == vol->journal_info_id || id == vol->hotfiles_id);
}

bool private_dir(const hfs_vol *vol, uint32_t id)
{
    return id && (id == vol->private_dir_id || id == vol->dir_private_dir_id);
}

int name_to_utf8(const hfs_record *rec, uint8_t *out, size_t cap, size_t *len)
{
    *len = cap;
    return hfs_utf16_to_utf8(reinterpret_cast<const uint16_t *>(rec->key + offsetof(hfsp_catalog_key, name)),
                             key_units(rec), out, len);
}

// Catalog ids are reused as object ids, so the volume's next free id must stay above each one
// taken over, or a later object could get the same number. With next id 40, passing 50 gives 51;
// with next id 60 nothing changes.
uint64_t raise_next_obj_id(zemt_t *fs, uint64_t above)
{
    zemt_sb_t *sb = fs->zm_sb;
    if (sb->zemt_next_obj_id <= above)
        sb->zemt_next_obj_id = above + 1;
    return sb->zemt_next_obj_id;
}

// The first sibling link stored for an inode: its parent and name.
int first_sibling(zemt_t *fs, uint64_t ino, uint64_t *parent, std::vector<uint8_t> *name)
{
    obj_t *t;
    int err = fs_get_tree_current(fs, FS_TREE_ROOT, 0, &t);
    if (err)
        return err;
    jobj_kv_buf b;
    if (!b.p) {
        obj_release(t);
        return ZE_ENOMEM;
    }
    // The search key has sibling id 0, so the greater-or-equal lookup lands on the lowest sibling
    // id stored for this inode.
    uint64_t hdr = jkey_make(ino, JOBJ_SIBLING_LINK), zero = 0;
    std::memcpy(b.key(), &hdr, 8);
    std::memcpy(b.key() + 8, &zero, 8);
    uint32_t klen = 16, vlen = JOBJ_VAL_BUF;
    err = tree_lookup_ge(t, 0, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
    obj_release(t);
    if (err)
        return err;
    uint64_t got;
    std::memcpy(&got, b.key(), 8);
    // The lookup can also land on the next record of another object or type. Comparing the whole
    // header word rules that out before the value is read as a sibling link.
    if (klen < 16 || got != hdr || vlen < sizeof(sibling_val_t))
        return ZE_ENOENT;
    std::memcpy(parent, b.val(), 8);
    uint16_t nl;
    std::memcpy(&nl, b.val() + 8, 2);
    // The value holds the parent in bytes 0 to 7, the name length in bytes 8 and 9 and the name
    // from byte 10. An empty name, or one that runs past the value, counts as not found.
    if (nl == 0 || size_t(nl) + sizeof(sibling_val_t) > vlen)
        return ZE_ENOENT;
    name->assign(b.val() + 10, b.val() + 10 + nl);
    // Trailing zeros are dropped because hfs_insert_inode adds its own terminator to the name it
    // gets.
    while (!name->empty() && name->back() == 0)
        name->pop_back();
    return 0;
}

} // namespace

uint64_t hfs_date_ns(uint32_t date)
{
    if (date <= kHfsEpochDelta)
        return 0;
    return (uint64_t(date) - kHfsEpochDelta) * 1000000000ull;
}

// ---- Pre-scan --------------------------------------------------------------------------------

namespace {

// Argument of the catalog scan. hfs_find_inodes checks the error here as well as the scan's own
// result.
struct prescan {
    hfs_vol *vol;
    int error;
};

// Counts the records by kind and lists the hidden inode files. Each complete file record adds to
// just one of symlinks, hard link inodes, hard links and plain files, tested in that order, so a
// symlink inside the private folder counts as a symlink.
int prescan_catalog(void *arg, const hfs_record *rec, int *stop)
{
    prescan *ps = static_cast<prescan *>(arg);
    hfs_vol *vol = ps->vol;
    hfs_watchdog_check();
    if (rec->data_len < 2)
        return 0;
    uint16_t type = be16(rec->data);
    if (type != HFSP_FOLDER_RECORD && type != HFSP_FILE_RECORD)
        return 0;
    uint32_t units = key_units(rec);
    if (units >= 32)
        vol->n_long_names++;
    if (type == HFSP_FOLDER_RECORD) {
        vol->n_folders++;
        return 0;
    }
    if (rec->data_len < sizeof(hfsp_file))
        return 0;
    uint32_t parent = key_parent(rec);
    if (is_symlink(rec->data)) {
        vol->n_symlinks++;
        vol->symlink_bytes += be64(rec->data, 88);
    } else if (vol->private_dir_id && parent == vol->private_dir_id) {
        vol->n_hardlink_inodes++;
        if (units > 5) {
            uint8_t name[1024];
            size_t len;
            int err = name_to_utf8(rec, name, sizeof name, &len);
            if (err) {
                std::fprintf(stderr, "hfs_find_inodes: hfs_utf16_to_utf8 failed (error %d)\n", err);
                ps->error = err;
                *stop = 1;
                return err;
            }
            // The name carries the link number in decimal: "iNode123" gives 123. Files in the
            // private folder with another prefix are counted above but not listed.
            if (len > 5 && std::memcmp(name, "iNode", 5) == 0) {
                uint64_t n = 0;
                bool ok = len > 5;
                for (size_t i = 5; i < len && ok; i++) {
                    if (name[i] < '0' || name[i] > '9')
                        ok = false;
                    else
                        n = n * 10 + (name[i] - '0');
                    // Testing after each digit stops the loop as soon as the number leaves 32
                    // bits, so the 64-bit sum cannot wrap however long the name is.
                    if (n > 0xffffffffull)
                        ok = false;
                }
                if (!ok) {
                    // A number above 32 bits cannot name a hard link's target either.
                    std::fprintf(stderr, "Invalid inode filename: %.*s\n", int(len), name);
                    ps->error = ZE_EINVAL;
                    return ZE_EINVAL;
                }
                uint16_t flags = be16(rec->data, 2);
                // Ties the number from the file name to the file's catalog id at offset 8. The
                // date is taken only when the record's flag marks it as present; 0 stands for
                // none.
                hfs_hardlink_entry e{uint32_t(n), be32(rec->data, 8),
                                     (flags & kFlagDateAdded) ? be32(rec->data, 68) : 0};
                hfs_slice_state(vol).hardlinks.push_back(e);
            }
        }
    } else if (is_hard_link(rec->data)) {
        vol->n_hardlinks++;
    } else {
        vol->n_files++;
    }
    return 0;
}

int prescan_attributes(void *arg, const hfs_record *rec, int *stop)
{
    hfs_vol *vol = static_cast<hfs_vol *>(arg);
    // The name length of an attribute key is at byte 12, so the key must have at least 14 bytes
    // before it is read.
    if (rec->key_len >= 14 && be16(rec->key, 12) >= 32)
        vol->n_long_ea_names++;
    if (rec->data_len < 4)
        return 0;
    switch (be32(rec->data)) {
    case HFSP_ATTR_INLINE:
        // A record too short to hold its size is still counted, but adds nothing to the byte
        // total. The same goes for fork attributes below.
        vol->n_inline_eas++;
        if (rec->data_len >= 16)
            vol->ea_bytes += be32(rec->data, 12);
        break;
    case HFSP_ATTR_FORK:
        vol->n_fork_eas++;
        if (rec->data_len >= 16)
            vol->ea_bytes += be64(rec->data, 8);
        break;
    case HFSP_ATTR_EXTENTS:
        vol->n_overflow_eas++;
        break;
    default:
        break;
    }
    return 0;
}

} // namespace

int hfs_find_inodes(hfs_vol *vol)
{
    prescan ps{vol, 0};
    // Emptied first, so that scanning the slice again does not list its inode files twice.
    hfs_slice_state(vol).hardlinks.clear();
    int err = hfs_btree_scan_b(vol->catalog, prescan_catalog, &ps);
    if (!err)
        err = ps.error;
    if (err)
        return err;
    auto &hl = hfs_slice_state(vol).hardlinks;
    // The scan delivers names in catalog order, where "iNode10" comes before "iNode9". The binary
    // search in hfs_find_hard_link needs the order of the numbers instead.
    std::sort(hl.begin(), hl.end(),
              [](const hfs_hardlink_entry &a, const hfs_hardlink_entry &b) { return a.link_number < b.link_number; });
    vol->hardlink_count = uint32_t(hl.size());
    // The attribute scan only feeds the statistics, so it is left out when there is no stream to
    // write them to.
    if (g_hfs_settings.stats_stream && vol->attributes)
        err = hfs_btree_scan_b(vol->attributes, prescan_attributes, vol);
    return err;
}

// Returns null when no inode file has that number. The pointer leads into the slice's vector, so
// it must not be kept across a change to the list.
const hfs_hardlink_entry *hfs_find_hard_link(hfs_vol *vol, uint32_t link_number)
{
    auto &hl = hfs_slice_state(vol).hardlinks;
    auto it = std::lower_bound(hl.begin(), hl.end(), link_number,
                               [](const hfs_hardlink_entry &e, uint32_t n) { return e.link_number < n; });
    return it != hl.end() && it->link_number == link_number ? &*it : nullptr;
}

// ---- Records ---------------------------------------------------------------------------------

int hfs_insert_jobj(zemt_t *fs, int tree, const void *key, uint32_t key_size, const void *val, uint32_t val_size,
                    uint64_t xid)
{
    obj_t *t;
    int err = fs_get_tree_current(fs, tree, xid, &t);
    if (err)
        return err;
    err = tree_insert(t, 0, key, key_size, val, val_size, xid);
    obj_release(t);
    return err;
}

int hfs_set_inline_xattr(zemt_t *fs, uint64_t oid, const char *name, const void *data, size_t len, uint16_t flags,
                         bool replace, uint64_t xid)
{
    // The terminating zero is part of the stored name and counted in name_len; the data follows
    // right behind it. Data above 3804 bytes is refused with ZE_E2BIG, not cut.
    size_t nl = std::strlen(name) + 1;
    if (nl > 0xffff || len > 3804)
        return ZE_E2BIG;
    jobj_t *j = jobj_alloc(JOBJ_XATTR, nl + len, oid);
    if (!j)
        return ZE_ENOMEM;
    jobj_xattr_t *x = reinterpret_cast<jobj_xattr_t *>(j);
    x->flags = flags;
    x->name_len = uint16_t(nl);
    x->xdata_len = uint16_t(len);
    std::memcpy(x->bytes, name, nl);
    if (len)
        std::memcpy(x->bytes + nl, data, len);
    // With replace false the record goes in as a new one; with replace true it goes through
    // update_jobj instead.
    int err = replace ? update_jobj(fs, FS_TREE_ROOT, j, xid) : insert_jobj(fs, FS_TREE_ROOT, j, xid);
    jobj_release(j);
    return err;
}

// Stores the record's 32 Finder bytes as an extended attribute and flags the inode. The inode must
// already be inserted, since it is looked up here and its absence is fatal. Failures end the run
// through HFS_FAIL, so a return is always 0.
int hfs_set_kesto_info(zemt_t *fs, hfs_vol *vol, uint64_t oid, const uint8_t *rec, uint64_t xid)
{
    (void)vol;
    uint16_t type = be16(rec);
    // The type and creator of a hard link only mark it as one. The Finder data of the file itself
    // comes with its hidden inode file.
    if (type == HFSP_FILE_RECORD && is_hard_link(rec))
        return 0;
    uint8_t info[32];
    std::memcpy(info, rec + 48, 32);
    // These three fields have homes of their own: the document id becomes an inode field, the date
    // goes into the directory record and the write generation into write_gen_count. Left here,
    // they would also make an otherwise empty block look used.
    std::memset(info + 16, 0, 4);   // document id
    std::memset(info + 20, 0, 4);   // date added
    std::memset(info + 28, 0, 4);   // write generation
    if (type == HFSP_FILE_RECORD && is_symlink(rec))
        std::memset(info, 0, 8);
    bool empty = true;
    for (uint8_t b : info)
        empty = empty && b == 0;
    // A block of zeros carries no information, so neither the attribute nor the inode flag is set.
    if (empty)
        return 0;
    int err = fs_set_xattr(fs, oid, kKestoName, info, sizeof info, xid);
    if (err) {
        std::fprintf(stderr, "Unable to set %s for cnid=%llu (error %d)\n", kKestoName,
                     static_cast<unsigned long long>(oid), err);
        HFS_FAIL(LOC_KESTO, err);
    }
    jobj_inode_t *ino = oid == FS_ROOT_DIR_INO ? fs_root_dir(fs) : fs_get_inode(fs, oid);
    if (!ino)
        HFS_FAIL(LOC_KESTO, ZE_ENOENT);
    if (!(ino->internal_flags & kInternalKestoInfo)) {
        ino->internal_flags |= kInternalKestoInfo;
        err = inode_update(fs, ino, xid);
    }
    // Only an inode obtained from fs_get_inode is released; the one from fs_root_dir is not given
    // back here.
    if (oid != FS_ROOT_DIR_INO)
        inode_release(ino);
    if (err)
        HFS_FAIL(LOC_KESTO, err);
    return 0;
}

// Builds the inode under the record's own catalog id. The parent and name may be 0 and null: that
// happens for a hard link inode whose links have not been converted yet, and hfs_insert_object
// fills both in when the first link arrives. Most failures are fatal, but errors with a symlink's
// target are returned.
int hfs_insert_inode(zemt_t *fs, hfs_vol *vol, const uint8_t *rec, uint32_t rec_len, uint64_t xid,
                     uint32_t link_count, uint64_t parent_id, const uint8_t *name, size_t name_len)
{
    uint16_t type = be16(rec);
    if (type != HFSP_FOLDER_RECORD && type != HFSP_FILE_RECORD) {
        std::fprintf(stderr, "hfs_insert_inode: invalid record type (%u)\n", type);
        HFS_FAIL(LOC_INODE_TYPE, HFS_ERR_INODE_TYPE);
    }
    uint32_t id = be32(rec, 8);
    jobj_inode_t *ino = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, id));
    if (!ino)
        HFS_FAIL(LOC_INODE_INSERT, ZE_ENOMEM);
    uint16_t flags = be16(rec, 2);
    ino->parent_id = parent_id;
    ino->private_id = id;
    ino->create_time = hfs_date_ns(be32(rec, 12));
    ino->mod_time = hfs_date_ns(be32(rec, 16));
    ino->change_time = hfs_date_ns(be32(rec, 20));
    ino->access_time = hfs_date_ns(be32(rec, 24));
    ino->internal_flags = (flags & kFlagSecurity) ? kInternalHasSecurity : 0;
    // For a folder this is the stored child count and only provisional; hfs_fix_child_counts later
    // replaces it with the number of records really inserted.
    ino->nchildren_or_nlink = type == HFSP_FOLDER_RECORD ? int32_t(be32(rec, 4)) : int32_t(link_count);
    ino->default_protection_class = 0;
    uint32_t wgen = be32(rec, 76);
    ino->write_gen_count = wgen ? wgen : 1;
    // Byte 41 holds the owner flags and byte 40 the administrator flags, which belong in the upper
    // half. Bytes 0x02 and 0x02 give 0x20002, both immutable bits.
    uint32_t bsd = uint32_t(rec[41]) | uint32_t(rec[40]) << 16;
    if (be16(rec, 56) & kFinderInvisible)
        bsd |= kBsdHidden;
    if (type == HFSP_FILE_RECORD) {
        // For files the locked bit decides. When set, it adds the user immutable flag unless one
        // of the two is there already; when clear, both are removed, whatever the stored flags
        // said.
        if (flags & kFlagLocked) {
            if (!(bsd & (kBsdImmutable | kBsdSysImmutable)))
                bsd |= kBsdImmutable;
        } else {
            bsd &= ~(kBsdImmutable | kBsdSysImmutable);
        }
    }
    ino->bsd_flags = bsd;
    ino->owner = be32(rec, 32);
    ino->group = be32(rec, 36);
    uint16_t mode = be16(rec, 42);
    int err = 0;
    uint32_t doc_id = be32(rec, 64);
    if (doc_id) {
        err = xfield_blob_set(&ino->xfields, INO_EXT_TYPE_DOCUMENT_ID, 32, &doc_id, 4);
        // Keeps document ids given out later clear of the one taken over, as raise_next_obj_id
        // does for object ids.
        if (fs->zm_sb->zemt_next_doc_id <= doc_id)
            fs->zm_sb->zemt_next_doc_id = doc_id + 1;
    }
    if (!err && name) {
        std::vector<uint8_t> n(name, name + name_len);
        n.push_back(0);
        err = xfield_blob_set(&ino->xfields, INO_EXT_TYPE_NAME, 2, n.data(), n.size());
    }
    bool symlink = false;
    uint64_t link_size = 0;
    if (type == HFSP_FOLDER_RECORD) {
        mode = uint16_t((mode & ~MODE_TYPE_MASK) | MODE_DIR);
    } else if (is_symlink(rec)) {
        symlink = true;
        link_size = be64(rec, 88);
        // An oversized target is reported and cut to the limit, and the conversion goes on. The
        // clamp also bounds the buffers allocated below.
        if (link_size > HFS_SYMLINK_MAX) {
            std::fprintf(stderr, "Symlink too large (cnid=%u, size=%llu)\n", id,
                         static_cast<unsigned long long>(link_size));
            link_size = HFS_SYMLINK_MAX;
        }
        mode = uint16_t((mode & ~MODE_TYPE_MASK) | MODE_LNK);
    } else {
        switch (mode & MODE_TYPE_MASK) {
        // Fifos, devices, regular files and sockets keep their type. Anything else, such as a mode
        // without type bits, becomes a regular file.
        case 0x1000: case 0x2000: case 0x6000: case MODE_REG: case 0xC000:
            break;
        default:
            mode = uint16_t((mode & ~MODE_TYPE_MASK) | MODE_REG);
        }
        j_dstream_t ds{};
        ds.size = be64(rec, 88);
        // Widened before multiplying, because the product can pass 32 bits: 0x100000 blocks of
        // 4096 bytes are 4 GiB.
        ds.alloced_size = uint64_t(be32(rec, 100)) * vol->block_size;
        ds.default_crypto_id = (vol->attributes_word & HFSP_ATTR_CONTENT_PROTECTION) ? id : 0;
        if (!err)
            err = xfield_blob_set(&ino->xfields, INO_EXT_TYPE_DSTREAM, 32, &ds, sizeof ds);
        if (!err) {
            // The data stream gets a record of its own under the same id, with one reference,
            // before the inode that describes it is inserted.
            jobj_t *d = jobj_alloc(JOBJ_DSTREAM_ID, 0, id);
            if (!d) {
                err = ZE_ENOMEM;
            } else {
                reinterpret_cast<jobj_dstream_id_t *>(d)->refcnt = 1;
                err = insert_jobj(fs, FS_TREE_ROOT, d, xid);
                jobj_release(d);
            }
        }
    }
    ino->mode = mode;
    raise_next_obj_id(fs, id);
    if (!err)
        err = insert_jobj(fs, FS_TREE_ROOT, &ino->hdr, xid);
    jobj_release(&ino->hdr);
    if (err) {
        std::fprintf(stderr, "Error %d inserting inode (cnid=%u)\n", err, id);
        HFS_FAIL(LOC_INODE_INSERT, err);
    }
    if (symlink) {
        hfs_claim_symlink(vol, id, rec);
        hfs_stream *s = nullptr;
        err = hfs_stream_create(vol, reinterpret_cast<const hfsp_extent_desc *>(rec + 104), id, &s);
        if (err) {
            std::fprintf(stderr, "hfs_stream_create() failed: %d\n", err);
            return err;
        }
        uint64_t off = 0;
        // A target wholly inside the stream's allocation; anything else is
        // read now (and fails there when the fork is short).
        if (hfs_stream_contiguous(s, &off) && link_size <= hfs_stream_alloc_bytes(s)) {
            // Only the place and length of the target are queued now, and zeros of the final size
            // hold its room in the attribute. The extra byte is the terminator, so a target of 3
            // bytes takes 4. The scan callback calls hfs_flush_symlinks after the record's
            // transaction.
            hfs_slice_state(vol).symlinks.push_back({off, uint32_t(link_size), id});
            vol->symlink_count = uint32_t(hfs_slice_state(vol).symlinks.size());
            std::vector<uint8_t> zeros(link_size + 1, 0);
            err = hfs_set_inline_xattr(fs, id, kSymlinkName, zeros.data(), zeros.size(), 6, false, xid);
        } else {
            std::vector<uint8_t> target(link_size + 1, 0);
            err = link_size ? hfs_read(s, 0, uint32_t(link_size), target.data()) : 0;
            if (err) {
                std::fprintf(stderr, "hfs_read() failed: %d\n", err);
                hfs_stream_dispose(s);
                return err;
            }
            err = hfs_set_inline_xattr(fs, id, kSymlinkName, target.data(), target.size(), 6, false, xid);
        }
        if (g_hfs_settings.verbose) {
            vol->metadata_bytes += hfs_stream_alloc_bytes(s);
            vol->hfs_used_bytes += link_size;
        }
        hfs_stream_dispose(s);
        if (err)
            return err;
    }
    // Reached only when every part of the object went in, so a failed one is not counted.
    fs_count_object(fs, mode, 1);
    return 0;
}

// Inserts the directory record first, then either the sibling link of a hard link or a new inode.
// A hard link's directory record points to the hidden file's id, while the link's own catalog id
// becomes its sibling id.
int hfs_insert_object(zemt_t *fs, hfs_vol *vol, const hfs_record *rec, uint64_t xid)
{
    const uint8_t *r = rec->data;
    uint8_t name[1024];
    size_t len;
    // One byte of the buffer is held back for the terminator written below.
    int err = name_to_utf8(rec, name, sizeof name - 1, &len);
    if (err) {
        std::fprintf(stderr, "hfs_insert_object: hfs_utf16_t_utf8 failed (error %d)\n", err);
        return err;
    }
    name[len] = 0;
    uint32_t parent = key_parent(rec);
    uint32_t node_id = be32(r, 8);
    uint16_t type = be16(r);
    const hfs_hardlink_entry *hl = nullptr;
    bool hard = type == HFSP_FILE_RECORD && is_hard_link(r);
    if (hard) {
        // In a hard link this field is the number of its inode file, not a link count.
        uint32_t num = be32(r, 44);
        hl = hfs_find_hard_link(vol, num);
        if (!hl) {
            std::fprintf(stderr, "Can't find inode number for iNode%d\n", int(num));
            // Without a target the record is treated as an ordinary file under its own id, so the
            // name is kept.
            hard = false;
        }
    }
    uint64_t file_id = hl ? hl->node_id : node_id;
    jobj_drec_t *d = nullptr;
    uint32_t hash = fs_is_case_insensitive(fs) ? DREC_HASH_NONE : 0;
    err = alloc_drec_with_hash(fs, PEXT_KIND_NEW, name, len, hash, parent, file_id, &d);
    if (err) {
        if (hash) {
            std::fprintf(stderr, "hfs_insert_object: normalizeCaseFoldAndHash() returned %d\n", err);
            HFS_FAIL(LOC_NAME_HASH, err);
        }
        HFS_FAIL(LOC_DREC_INSERT, err);
    }
    uint16_t flags = be16(r, 2);
    // The link's own date wins, then the date noted for its inode file. If neither exists, the
    // field stays as allocated.
    if (flags & kFlagDateAdded)
        d->date_added = hfs_date_ns(be32(r, 68));
    else if (hl && hl->date_added)
        d->date_added = hfs_date_ns(hl->date_added);
    uint16_t mode = be16(r, 42);
    if (type == HFSP_FOLDER_RECORD)
        mode = MODE_DIR;
    else if (is_symlink(r))
        mode = MODE_LNK;
    else if (hard)
        mode = MODE_REG;
    else {
        switch (mode & MODE_TYPE_MASK) {
        case 0x1000: case 0x2000: case 0x6000: case MODE_REG: case 0xC000:
            break;
        default:
            mode = MODE_REG;
        }
    }
    // The entry type is the file type without its low 12 bits: 0xC000 becomes 0xC.
    d->flags = uint16_t((mode & MODE_TYPE_MASK) >> 12);
    if (hard) {
        uint64_t sib = node_id;
        err = xfield_blob_set(&d->xfields, DREC_EXT_TYPE_SIBLING_ID, 2, &sib, 8);
        if (err) {
            std::fprintf(stderr, "hfs_insert_object: could not set DREC_EXT_TYPE_SIBLING_ID (error %d)\n", err);
            HFS_FAIL(LOC_DREC_SIBLING, err);
        }
    }
    raise_next_obj_id(fs, parent);
    if (g_hfs_settings.verbose & HFS_VERBOSE_DREC)
        std::printf("  inserting ID=%llu name=%.*s\n", static_cast<unsigned long long>(file_id), int(len), name);
    err = insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
    jobj_release(&d->hdr);
    if (err) {
        std::fprintf(stderr, "Error %d inserting directory record (parent=%u, name=%s)\n", err, parent, name);
        HFS_FAIL(LOC_DREC_INSERT, err);
    }
    // Counts what really went in, for hfs_fix_child_counts.
    hfs_slice_state(vol).children[parent]++;
    if (hard) {
        err = insert_sibling_link(fs, file_id, node_id, parent, name, len, xid);
        if (err == ZE_ENOMEM) {
            std::fprintf(stderr, "insert_zemt_sibling_record: can't allocate sibling value\n");
            HFS_FAIL(LOC_SIBLING_ALLOC, ZE_ENOMEM);
        }
        if (err) {
            std::fprintf(stderr, "insert_zemt_sibling_record: error %d inserting sibling record (inode=%u, link=%u)\n",
                         err, unsigned(file_id), node_id);
            HFS_FAIL(LOC_SIBLING_INSERT, err);
        }
        raise_next_obj_id(fs, node_id);
        // Links and inode file can come in either order. If the inode exists but lacks a parent or
        // name, it takes them from this link. If it does not exist yet, the callback later finds
        // them through first_sibling, from the sibling record just inserted.
        jobj_inode_t *ino = fs_get_inode(fs, file_id);
        if (ino) {
            uint8_t nf = 0;
            const void *nd = nullptr;
            uint16_t ns = 0;
            if (ino->parent_id == 0 || xfield_blob_find(&ino->xfields, INO_EXT_TYPE_NAME, &nf, &nd, &ns) != 0) {
                ino->parent_id = parent;
                std::vector<uint8_t> n(name, name + len + 1);
                err = xfield_blob_set(&ino->xfields, INO_EXT_TYPE_NAME, 2, n.data(), n.size());
                if (!err)
                    err = inode_update(fs, ino, xid);
            }
            inode_release(ino);
            if (err)
                HFS_FAIL(LOC_SIBLING_INSERT, err);
        }
        return 0;
    }
    return hfs_insert_inode(fs, vol, r, rec->data_len, xid, 1, parent, name, len);
}

// ---- One catalog record ------------------------------------------------------------------------

namespace {

// The root inode already exists in the new volume, so it is updated in place and gets no directory
// record.
int update_root(zemt_t *fs, hfs_vol *vol, const uint8_t *r)
{
    uint64_t xid = 0;
    int err = fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid);
    if (err) {
        std::fprintf(stderr, "hfs_update_root: tx_enter failed: %d\n", err);
        return err;
    }
    jobj_inode_t *root = fs_root_dir(fs);
    if (!root) {
        std::fprintf(stderr, "hfs_update_root: unable to get ZEMT root directory\n");
        HFS_FAIL(LOC_ROOT_MISSING, ZE_ENOENT);
    }
    root->create_time = hfs_date_ns(be32(r, 12));
    root->mod_time = hfs_date_ns(be32(r, 16));
    root->change_time = hfs_date_ns(be32(r, 20));
    root->access_time = hfs_date_ns(be32(r, 24));
    uint32_t wgen = be32(r, 76);
    root->write_gen_count = wgen ? wgen : 1;
    root->bsd_flags = uint32_t(r[41]) | uint32_t(r[40]) << 16;
    root->owner = be32(r, 32);
    root->group = be32(r, 36);
    root->mode = uint16_t((be16(r, 42) & ~MODE_TYPE_MASK) | MODE_DIR);
    // The child count is set from what was inserted once the catalog is done.
    err = inode_update(fs, root, xid);
    if (err)
        HFS_FAIL(LOC_ROOT_UPDATE, err);
    // Listed like any other folder, so that its child count is also set at the end.
    hfs_slice_state(vol).folders.push_back(FS_ROOT_DIR_INO);
    hfs_set_kesto_info(fs, vol, FS_ROOT_DIR_INO, r, xid);
    int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid);
    if (lerr)
        std::fprintf(stderr, "hfs_update_root: tx_leave failed: %d\n", lerr);
    return 0;
}

} // namespace

// Handles one leaf record of the catalog. Thread records and the contents of the directory hard
// link folder are passed over, and a record too short for its type is answered with HFS_ERR_BTREE
// before its fields are read.
int hfs2zemt_catalog_tree_block_invoke(void *arg, const hfs_record *rec, int *stop)
{
    hfs_vol *vol = static_cast<hfs_vol *>(arg);
    zemt_t *fs = vol->fs;
    vol->ctx->records_converted++;
    hfs_watchdog_check();
    if (rec->key_len < 8 || rec->data_len < 2)
        return HFS_ERR_BTREE;
    uint32_t parent = key_parent(rec);
    if (vol->dir_private_dir_id && parent == vol->dir_private_dir_id)
        return 0;
    const uint8_t *r = rec->data;
    uint16_t type = be16(r);
    int err = 0;
    uint64_t xid = 0;
    uint32_t node_id = 0;
    switch (type) {
    case HFSP_FOLDER_THREAD:
    case HFSP_FILE_THREAD:
        break;
    case HFSP_FOLDER_RECORD:
        if (rec->data_len < sizeof(hfsp_folder))
            return HFS_ERR_BTREE;
        node_id = be32(r, 8);
        if (node_id == HFSP_ROOT_FOLDER_ID) {
            err = update_root(fs, vol, r);
            break;
        }
        // Ids below the first user id are reserved, and the root was dealt with above. The two
        // private folders are left out themselves, so they do not show up in the new volume.
        if (node_id < HFSP_FIRST_USER_ID || private_dir(vol, node_id))
            break;
        err = fs_tx_enter(fs, FS_TX_UPDATE, 4, 0, &xid);
        if (err)
            break;
        err = hfs_insert_object(fs, vol, rec, xid);
        if (!err) {
            hfs_slice_state(vol).folders.push_back(node_id);
            err = hfs_set_kesto_info(fs, vol, node_id, r, xid);
        }
        // The transaction is left on failure too, with the same arguments it was entered with.
        fs_tx_leave(fs, FS_TX_UPDATE, 4, 0, xid);
        break;
    case HFSP_FILE_RECORD: {
        if (rec->data_len < sizeof(hfsp_file))
            return HFS_ERR_BTREE;
        node_id = be32(r, 8);
        if (special_file(vol, node_id) || node_id < HFSP_FIRST_USER_ID)
            break;
        uint16_t mt = be16(r, 42) & MODE_TYPE_MASK;
        // Device nodes are skipped before a transaction is opened, so they also stay out of the
        // parent's child count.
        if (mt == 0x2000 || mt == 0x6000) {
            std::fprintf(stderr, "Ignoring block or character device (cnid=%u)\n", node_id);
            break;
        }
        err = fs_tx_enter(fs, FS_TX_UPDATE, 8, 0, &xid);
        if (err)
            break;
        // A file in the private folder is the target of hard links. It gets an inode, extents and
        // resource fork but no directory record, because its names come from the links. Here the
        // field at offset 44 is the link count.
        if (vol->private_dir_id && parent == vol->private_dir_id) {
            uint64_t sib_parent = 0;
            std::vector<uint8_t> sib_name;
            bool have = first_sibling(fs, node_id, &sib_parent, &sib_name) == 0;
            if (g_hfs_settings.verbose & HFS_VERBOSE_HARDLINK)
                std::printf("  inserting hard link inode ID=%u\n", node_id);
            err = hfs_insert_inode(fs, vol, r, rec->data_len, xid, be32(r, 44), have ? sib_parent : 0,
                                   have ? sib_name.data() : nullptr, have ? sib_name.size() : 0);
            uint64_t lb = 0;
            if (!err)
                err = hfs_insert_extents(fs, vol, node_id, node_id, 0, &lb,
                                         reinterpret_cast<const hfsp_extent_desc *>(r + 104), xid, 0);
            if (!err)
                err = hfs_insert_rsrc_fork(fs, vol, node_id, r, xid);
            if (!err)
                err = hfs_set_kesto_info(fs, vol, node_id, r, xid);
            if (err)
                std::fprintf(stderr, "Error %d inserting hard link inode cnid=%u\n", err, node_id);
            fs_tx_leave(fs, FS_TX_UPDATE, 8, 0, xid);
            // This branch has printed its own message, so it returns without reaching the general
            // one below.
            if (err)
                return err;
            break;
        }
        err = hfs_insert_object(fs, vol, rec, xid);
        // A symlink keeps its target in an extended attribute, and a hard link's data belongs to
        // its inode file, so neither gets extents here.
        if (!err && !is_symlink(r) && !is_hard_link(r)) {
            uint64_t lb = 0;
            err = hfs_insert_extents(fs, vol, node_id, node_id, 0, &lb,
                                     reinterpret_cast<const hfsp_extent_desc *>(r + 104), xid, 0);
            if (!err)
                err = hfs_insert_rsrc_fork(fs, vol, node_id, r, xid);
        }
        if (!err)
            err = hfs_set_kesto_info(fs, vol, node_id, r, xid);
        fs_tx_leave(fs, FS_TX_UPDATE, 8, 0, xid);
        break;
    }
    default:
        std::fprintf(stderr, "Unknown record type: 0x%x\n", type);
        break;
    }
    if (err) {
        std::fprintf(stderr, "Error %d inserting records for cnid=%u, parent=%u\n", err, node_id, parent);
        *stop = 1;
        return err;
    }
    // Runs after the record's transaction has been left, and also after records that were skipped.
    err = hfs_flush_symlinks(vol, fs, 0);
    if (err) {
        std::fprintf(stderr, "hfs2zemt_catalog_tree: hfs_flush_symlinks: error %d\n", err);
        *stop = 1;
        return err;
    }
    return 0;
}

// Has to follow the catalog pass, which fills both the folder list and the counts. The stored
// counts can include skipped entries: a folder of 3 whose one device was ignored ends with 2.
int hfs_fix_child_counts(hfs_vol *vol, zemt_t *fs)
{
    auto &st = hfs_slice_state(vol);
    for (uint32_t id : st.folders) {
        hfs_watchdog_check();
        uint64_t xid = 0;
        int err = fs_tx_enter(fs, FS_TX_UPDATE, 1, 0, &xid);
        if (err)
            return err;
        jobj_inode_t *ino = id == FS_ROOT_DIR_INO ? fs_root_dir(fs) : fs_get_inode(fs, id);
        if (ino) {
            auto it = st.children.find(id);
            // A folder that no record named as its parent has no entry in the map and gets 0.
            int32_t n = it == st.children.end() ? 0 : int32_t(it->second);
            // Only a differing count is written back, which spares an update for folders that were
            // already right.
            if (ino->nchildren_or_nlink != n) {
                ino->nchildren_or_nlink = n;
                err = inode_update(fs, ino, xid);
            }
            if (id != FS_ROOT_DIR_INO)
                inode_release(ino);
        }
        fs_tx_leave(fs, FS_TX_UPDATE, 1, 0, xid);
        if (err)
            return err;
    }
    return 0;
}
