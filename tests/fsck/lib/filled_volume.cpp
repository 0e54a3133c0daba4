// The kit's filled volume: a container formatted and given a volume by the
// volume layer itself, then filled through it, so that the checker meets
// records exactly as the file system writes them rather than as the kit's
// record builders imagine them.
#include "tests/fsck/lib/filled_volume.h"

#include <cstring>
#include <string>

#include "nx/core_errors.h"
#include "nx/fs_data.h"
#include "nx/fs_drec.h"
#include "nx/fs_inode.h"
#include "nx/fs_snap.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx_mount.h"
#include "nx/options.h"
#include "nx/tree.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"
#include "tests/support/fs_objects.h"
#include "tests/support/test_device.h"
#include "tools/fsck_zemt/fsck_le.h"

namespace fsck_kit {

namespace {

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    return s;
}

using zemt_test::set_xattr;
using zemt_test::u8;
using zemt_test::write_all;

// The volume layer has no link call yet: a second name is made the way
// linking makes one, from its pieces. Both names carry a sibling id in their
// directory record and have a sibling-link record; the inode counts two
// links.
int add_hard_link(zemt_t *fs, jobj_inode_t *ino, jobj_inode_t *first_dir, const std::string &first,
                  jobj_inode_t *dir, const std::string &name)
{
    uint64_t xid = 0;
    int err = fs_tx_enter(fs, FS_TX_UPDATE, 6, 0, &xid);
    if (err)
        return err;
    const uint64_t sib_first = fs->zm_sb->zemt_next_obj_id++;
    const uint64_t sib_second = fs->zm_sb->zemt_next_obj_id++;
    jobj_drec_t *d = zemt_test::find_entry(fs, first_dir->hdr.oid, first);
    if (!d)
        err = ZE_ENOENT;
    if (!err)
        err = xfield_blob_set(&d->xfields, DREC_EXT_TYPE_SIBLING_ID, 0, &sib_first, 8);
    if (!err)
        err = update_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
    if (d)
        jobj_release(&d->hdr);
    if (!err)
        err = insert_sibling_link(fs, ino->hdr.oid, sib_first, first_dir->hdr.oid, u8(first), first.size(), xid);
    jobj_drec_t *second = nullptr;
    if (!err)
        err = alloc_drec(fs, 1, u8(name), name.size(), dir->hdr.oid, ino->hdr.oid, &second);
    if (!err) {
        second->flags = mode_to_dtype(ino->mode);
        err = xfield_blob_set(&second->xfields, DREC_EXT_TYPE_SIBLING_ID, 0, &sib_second, 8);
        if (!err)
            err = insert_jobj(fs, FS_TREE_ROOT, &second->hdr, xid);
        jobj_release(&second->hdr);
    }
    if (!err)
        err = insert_sibling_link(fs, ino->hdr.oid, sib_second, dir->hdr.oid, u8(name), name.size(), xid);
    if (!err) {
        ino->nchildren_or_nlink++;
        err = inode_update(fs, ino, xid);
    }
    if (!err) {
        dir->nchildren_or_nlink++;
        err = inode_update(fs, dir, xid);
    }
    int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 6, 0, xid);
    return err ? err : lerr;
}

// A file deleted while its data is still there waits in the private
// directory under its "-dead" name.
int add_purgatory_entry(zemt_t *fs, jobj_inode_t *root)
{
    jobj_inode_t *f = zemt_test::create_object(fs, root, "doomed");
    if (!f)
        return ZE_EIO;
    int err = write_all(fs, f, 0, pattern(3 * 4096 + 10, 41));
    jobj_drec_t *d = err ? nullptr : zemt_test::find_entry(fs, root->hdr.oid, "doomed");
    if (!err && !d)
        err = ZE_ENOENT;
    if (!err)
        err = fs_obj_delete(fs, root, d, f, 0, 0);
    if (d)
        jobj_release(&d->hdr);
    inode_release(f);
    return err;
}

// The first snapshot's metadata record: key and value into b.
int first_snapshot(zemt_t *fs, fs_vol_records_t *r, jobj_kv_buf &b, uint32_t *klen, uint32_t *vlen)
{
    const uint64_t hdr = jkey_make(0, JOBJ_SNAP_METADATA);
    std::memcpy(b.key(), &hdr, sizeof hdr);
    *klen = sizeof hdr;
    *vlen = JOBJ_VAL_BUF;
    obj_t *t = nullptr;
    int err = fs_get_tree(fs, FS_TREE_SNAP_META, 0, r->read_xid, &t);
    if (err)
        return err;
    err = tree_lookup_ge(t, r->read_xid, b.key(), klen, JOBJ_KEY_BUF, b.val(), vlen, nullptr);
    obj_release(t);
    if (err)
        return err;
    if (*klen != sizeof hdr || jkey_kind(le64(b.key(), 0)) != JOBJ_SNAP_METADATA ||
        *vlen < sizeof(snap_metadata_val_t))
        return ZE_ENOENT;
    return 0;
}

int damage(zemt_t *fs, FilledDamage what)
{
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err)
        return err;
    jobj_kv_buf b;
    if (!b.p)
        return ZE_ENOMEM;
    uint32_t klen = 0, vlen = 0;
    if ((err = first_snapshot(fs, r, b, &klen, &vlen)))
        return err;
    uint64_t xid = 0;
    if ((err = fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid)))
        return err;
    obj_t *t = nullptr;
    if (what == FilledDamage::snap_short) {
        // Too short for the name its length field claims.
        put_le16(b.val(), offsetof(snap_metadata_val_t, name_len), 200);
        err = fs_get_tree(fs, FS_TREE_SNAP_META, xid, r->read_xid, &t);
        if (!err)
            err = tree_update(t, r->read_xid, b.key(), klen, b.val(), 60, xid);
    } else {
        // Moved for this transaction first, so the address it gets is the
        // one the record names and the volume superblock keeps.
        err = fs_get_tree(fs, FS_TREE_EXTENTREF, xid, 0, &t);
        if (!err) {
            const uint64_t self = obj_oid(t);
            put_le64(b.val(), offsetof(snap_metadata_val_t, extentref_tree_oid), self);
            // An identifier of its own: one no snapshot has.
            put_le64(b.key(), 0, jkey_make(xid, JOBJ_SNAP_METADATA));
            err = tree_insert(t, r->read_xid, b.key(), klen, b.val(), vlen, xid);
            if (!err && (obj_oid(t) != self || fs->zm_sb->zemt_extentref_tree_oid != self))
                err = ZE_EAGAIN;
        }
    }
    if (t)
        obj_release(t);
    int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid);
    return err ? err : lerr;
}

int fill(zemt_t *fs, const FilledOptions &opt, std::string *what)
{
    auto fail = [&](const char *step, int err) {
        *what = std::string(step) + " failed (" + std::to_string(err) + ")";
        return err ? err : ZE_EIO;
    };
    jobj_inode_t *root = fs_root_dir(fs);
    if (!root)
        return fail("root directory", 0);
    int err = 0;
    // Files: empty, inside one block, several blocks, one with a hole, one
    // large enough for more than one extent.
    struct F {
        const char *name;
        uint64_t at;
        size_t size;
    } files[] = {{"empty", 0, 0}, {"small", 0, 100}, {"blocks", 0, 5 * 4096}, {"sparse", 8 * 4096, 4096 + 17},
                 {"big", 0, 300 * 1024}};
    unsigned seed = 1;
    for (const F &f : files) {
        jobj_inode_t *ino = zemt_test::create_object(fs, root, f.name);
        if (!ino)
            return fail(f.name, 0);
        if (f.size && (err = write_all(fs, ino, f.at, pattern(f.size, seed))))
            return inode_release(ino), fail(f.name, err);
        seed++;
        inode_release(ino);
    }
    // Directories, nested, with a file and attributes of both kinds.
    jobj_inode_t *dir = zemt_test::create_object(fs, root, "dir", 040755);
    if (!dir)
        return fail("dir", 0);
    jobj_inode_t *sub = zemt_test::create_object(fs, dir, "sub", 040700);
    jobj_inode_t *nested = sub ? zemt_test::create_object(fs, sub, "nested", 0100600) : nullptr;
    if (!sub || !nested)
        err = ZE_EIO;
    if (!err)
        err = write_all(fs, nested, 0, pattern(2 * 4096, 77));
    if (!err && (err = set_xattr(fs, nested->hdr.oid, "user.small", "tiny value")))
        *what = "embedded attribute";
    if (!err && opt.stream_xattr) {
        // Values too large to embed need the attribute stream writer; where
        // the volume layer has none yet (45) the record kind is left out.
        err = set_xattr(fs, nested->hdr.oid, "user.large", pattern(9000, 7));
        if (err == ZE_ENOTSUP)
            err = 0;
        else if (err)
            *what = "stream attribute";
    }
    if (!err && (err = set_xattr(fs, dir->hdr.oid, "user.dir", "on a directory")))
        *what = "directory attribute";
    // A hard link: "blocks" also appears as dir/also.
    if (!err) {
        jobj_drec_t *d = zemt_test::find_entry(fs, root->hdr.oid, "blocks");
        jobj_inode_t *blocks = d ? fs_get_inode(fs, d->file_id) : nullptr;
        if (d)
            jobj_release(&d->hdr);
        err = blocks ? add_hard_link(fs, blocks, root, "blocks", dir, "also") : ZE_ENOENT;
        if (blocks)
            inode_release(blocks);
        if (err)
            *what = "hard link";
    }
    if (nested)
        inode_release(nested);
    if (sub)
        inode_release(sub);
    if (err) {
        inode_release(dir);
        return what->empty() ? fail("directories", err) : err;
    }
    // A symbolic link keeps its target as a file-system attribute.
    jobj_inode_t *link = zemt_test::create_object(fs, dir, "link", 0120777);
    if (!link)
        return inode_release(dir), fail("symlink", 0);
    err = set_xattr(fs, link->hdr.oid, XATTR_SYMLINK_NAME, std::string("sub/nested") + '\0');
    inode_release(link);
    inode_release(dir);
    if (err)
        return fail("symlink target", err);
    if (opt.purgatory && (err = add_purgatory_entry(fs, root)))
        return fail("purgatory entry", err);
    if (opt.snapshot) {
        jobj_snap_metadata_t *m = clone_fs(fs, reinterpret_cast<const uint8_t *>("filled-snap"), 11, &err);
        if (!m)
            return fail("snapshot", err);
        jobj_release(&m->hdr);
        // Writes after the snapshot: the file's new blocks are the live
        // volume's, its old ones the snapshot's.
        jobj_drec_t *d = zemt_test::find_entry(fs, root->hdr.oid, "small");
        jobj_inode_t *small = d ? fs_get_inode(fs, d->file_id) : nullptr;
        if (d)
            jobj_release(&d->hdr);
        if (!small)
            return fail("after snapshot", 0);
        err = write_all(fs, small, 0, pattern(4096 + 50, 99));
        inode_release(small);
        if (err)
            return fail("write after snapshot", err);
        jobj_inode_t *late = zemt_test::create_object(fs, root, "after-snap");
        if (!late)
            return fail("after-snap", 0);
        err = write_all(fs, late, 0, pattern(2 * 4096, 5));
        inode_release(late);
        if (err)
            return fail("after-snap write", err);
    }
    return 0;
}

} // namespace

bool make_filled_volume(Image *img, const FilledOptions &opt, std::string *what)
{
    std::string why;
    const uint32_t bs = 4096;
    const uint64_t nblocks = opt.bytes / bs;
    zemt_test::TestDevice dev(bs, nblocks);
    nx_format_options_t nfo;
    zemt_newfs_options_t zno;
    nx_format_options_parse(nullptr, &nfo);
    zemt_newfs_options_parse(nullptr, &zno);
    nfo.nfo_block_size = bs;
    zemt_newfs_options_set_name(&zno, "Filled");
    nx_t *nx = nullptr;
    int err = nx_format(nullptr, dev.handle(), &nfo, nullptr, &nx);
    if (err) {
        if (what)
            *what = "nx_format failed (" + std::to_string(err) + ")";
        return false;
    }
    zemt_t *made = nullptr;
    err = zemt_newfs(nx, &zno, &made);
    zemt_t *fs = nullptr;
    if (!err) {
        err = zemt_mount(nx, obj_oid(&made->zm_obj), nullptr, &fs);
        zemt_release(made);
    }
    if (err) {
        nx_unmount(nx);
        if (what)
            *what = "volume creation failed (" + std::to_string(err) + ")";
        return false;
    }
    err = fill(fs, opt, &why);
    if (!err && opt.damage != FilledDamage::none && (err = damage(fs, opt.damage)))
        why = "damage failed (" + std::to_string(err) + ")";
    unmount_container_and_volume(fs);
    if (err) {
        if (what)
            *what = why.empty() ? "fill failed (" + std::to_string(err) + ")" : why;
        return false;
    }
    *img = Image(bs, nblocks);
    dev.read_bytes(0, img->bytes().data(), img->bytes().size());
    return true;
}

} // namespace fsck_kit

namespace fsck_kit {

namespace {

struct NodeView {
    const uint8_t *p;
    uint32_t bs;
    uint16_t flags() const { return le16(p, 32); }
    uint16_t level() const { return le16(p, 34); }
    uint32_t nkeys() const { return le32(p, 36); }
    bool fixed() const { return flags() & 0x4; }
    uint32_t toc() const { return 56 + le16(p, 40); }
    uint32_t keys() const { return toc() + le16(p, 42); }
    uint32_t vend() const { return bs - ((flags() & 0x1) ? 40 : 0); }
    // Entry i's key and value offsets within the block (lengths when the
    // node stores them; fixed nodes give the caller's sizes).
    bool entry(uint32_t i, uint32_t fixed_key, uint32_t fixed_val, FilledRecord *r) const
    {
        const uint32_t step = fixed() ? 4 : 8;
        const uint32_t at = toc() + i * step;
        if (at + step > keys())
            return false;
        r->toc_off = at;
        r->key_off = keys() + le16(p, at);
        if (fixed()) {
            r->key_len = fixed_key;
            r->val_off = vend() - le16(p, at + 2);
            r->val_len = fixed_val;
        } else {
            r->key_len = le16(p, at + 2);
            r->val_off = vend() - le16(p, at + 4);
            r->val_len = le16(p, at + 6);
        }
        return r->key_off + r->key_len <= bs && r->val_off + r->val_len <= bs;
    }
};

// The block of oid's newest mapping in a physical object map; 0 when none.
uint64_t omap_paddr(Image &img, uint64_t omap_blk, uint64_t oid)
{
    if (!omap_blk || omap_blk >= img.nblocks())
        return 0;
    uint64_t node = le64(img.block(omap_blk), 48);
    for (int depth = 0; depth < 16 && node && node < img.nblocks(); depth++) {
        NodeView n{img.block(node), img.bs()};
        const bool leaf = n.level() == 0;
        uint64_t best_xid = 0, best = 0;
        for (uint32_t i = 0; i < n.nkeys(); i++) {
            FilledRecord r;
            if (!n.entry(i, 16, leaf ? 16 : 8, &r))
                return 0;
            const uint64_t k_oid = le64(n.p, r.key_off), k_xid = le64(n.p, r.key_off + 8);
            if (leaf ? (k_oid == oid && k_xid >= best_xid) : k_oid <= oid) {
                best_xid = k_xid;
                best = le64(n.p, r.val_off + (leaf ? 8 : 0));
            }
        }
        if (leaf)
            return best;
        node = best;
    }
    return 0;
}

// Every leaf record of a tree, in order. Virtual trees find their nodes
// through the volume's object map.
void collect(Image &img, uint64_t omap_blk, uint64_t root, bool virt, std::vector<FilledRecord> *out, int depth = 0)
{
    const uint64_t blk = virt ? omap_paddr(img, omap_blk, root) : root;
    if (!blk || blk >= img.nblocks() || depth > 16)
        return;
    NodeView n{img.block(blk), img.bs()};
    const bool leaf = n.level() == 0;
    for (uint32_t i = 0; i < n.nkeys(); i++) {
        FilledRecord r;
        if (!n.entry(i, 0, 8, &r))
            return;
        r.block = blk;
        if (leaf)
            out->push_back(r);
        else
            collect(img, omap_blk, le64(n.p, r.val_off), virt, out, depth + 1);
    }
}

} // namespace

bool locate_filled(Image &img, FilledLayout *out)
{
    *out = FilledLayout{};
    const uint8_t *nsb = img.block(0);
    const uint64_t nx_omap = le64(nsb, 160), vol_oid = le64(nsb, 184);
    out->vsb_blk = omap_paddr(img, nx_omap, vol_oid);
    if (!out->vsb_blk || out->vsb_blk >= img.nblocks())
        return false;
    const uint8_t *vsb = img.block(out->vsb_blk);
    out->vol_oid = vol_oid;
    out->vol_xid = le64(vsb, 16);
    out->omap_blk = le64(vsb, 128);
    collect(img, out->omap_blk, le64(vsb, 136), true, &out->fs);
    collect(img, out->omap_blk, le64(vsb, 144), false, &out->extref);
    collect(img, out->omap_blk, le64(vsb, 152), false, &out->snap);
    return !out->fs.empty();
}

const FilledRecord *find_record(Image &img, const std::vector<FilledRecord> &recs, uint64_t oid, uint8_t kind,
                                const std::string &name)
{
    for (const FilledRecord &r : recs) {
        const uint8_t *p = img.block(r.block);
        if (r.key_len < 8)
            continue;
        const uint64_t head = le64(p, r.key_off);
        if ((oid && (head & 0x0FFFFFFFFFFFFFFFull) != oid) || uint8_t(head >> 60) != kind)
            continue;
        if (!name.empty()) {
            // Names follow a 16-bit length, or, in hashed directory
            // records, a 32-bit length-and-hash word.
            const uint8_t *k = p + r.key_off;
            const bool at10 = r.key_len == 10 + name.size() && std::memcmp(k + 10, name.data(), name.size()) == 0;
            const bool at12 = kind == JOBJ_DIR_RECORD && r.key_len == 12 + name.size() &&
                              std::memcmp(k + 12, name.data(), name.size()) == 0;
            if (!at10 && !at12)
                continue;
        }
        return &r;
    }
    return nullptr;
}

} // namespace fsck_kit
