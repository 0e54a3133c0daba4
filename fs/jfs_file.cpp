/*
 * Serves the operations of a mounted volume: finding, creating, cloning, linking, removing and
 * renaming objects, their attributes and data, and the control commands for snapshots. A typical
 * change checks its arguments, takes the volume-wide lock, then the inode locks, then enters a
 * transaction, edits records through the volume layer and leaves the transaction before the locks
 * go. A vnode layer, reached by the mount id registered for the volume, keeps inodes that are in
 * use, so each vnode reference taken has to be given back by id. Removal works in two stages:
 * unlinking flags the inode and dooms its vnode, and reclaiming later removes its data.
 */
#include "fs/jfs_file.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "nx/core_atomic.h"
#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/fs_clone.h"
#include "nx/fs_dir_stats.h"
#include "nx/fs_snap.h"
#include "nx/obj/obj_cache.h"
#include "nx/fs_data.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/xfield.h"
#include "nx/zemt_snap_view.h"

namespace {

// Longest symbolic-link target, without its NUL.
constexpr size_t JFS_SYMLINK_MAX = 3802;
// Longest hard-link name, without its NUL.
constexpr size_t JFS_LINK_NAME_MAX = 254;

// Guards the map below and nothing else; jfs_mount_id copies the id out, so the lock is not held
// while the vnode layer is called.
std::mutex g_ids_lock;
std::map<const zemt_t *, uint64_t> g_mount_ids;

const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }
// jfs_create and jfs_symlink answer these two names with ZE_EEXIST, jfs_link and jfs_rename with
// ZE_EINVAL.
bool is_dot(const char *n) { return !std::strcmp(n, ".") || !std::strcmp(n, ".."); }
// These two directories come from the volume itself in jfs_vget, so jfs_release_inode does not
// release them and do_unlink does not doom them.
bool is_root_or_private(const jobj_inode_t *i) { return i->hdr.oid == FS_ROOT_DIR_INO || i->hdr.oid == FS_PRIV_DIR_INO; }
uint16_t type_of(const jobj_inode_t *i) { return i->mode & MODE_TYPE_MASK; }

// "zemt-global-lock" held for reading or writing for a scope.
class GlobalLock {
public:
    // Reading is enough for ordinary operations, which may run side by side; jfs_clone asks for
    // writing when its source is the root directory, which keeps the others out.
    GlobalLock(zemt_t *fs, bool write = false) : fs_(fs)
    {
        write ? pthread_rwlock_wrlock(&fs->zm_global_lock) : pthread_rwlock_rdlock(&fs->zm_global_lock);
    }
    ~GlobalLock() { pthread_rwlock_unlock(&fs_->zm_global_lock); }
    GlobalLock(const GlobalLock &) = delete;
    GlobalLock &operator=(const GlobalLock &) = delete;

private:
    zemt_t *fs_;
};

// Two inodes write-locked, the lower address first (once when the same).
class PairLock {
public:
    // Ordering by address gives two threads that name the same pair the other way round, such as
    // (x, y) and (y, x), one common order, so neither can wait for the other forever.
    PairLock(jobj_inode_t *a, jobj_inode_t *b) : a_(std::min(a, b)), b_(std::max(a, b))
    {
        inode_wrlock(a_);
        if (b_ != a_)
            inode_wrlock(b_);
    }
    ~PairLock()
    {
        // The same test as in the constructor, so that an inode passed twice is unlocked once.
        if (b_ != a_)
            inode_unlock(b_);
        inode_unlock(a_);
    }
    PairLock(const PairLock &) = delete;
    PairLock &operator=(const PairLock &) = delete;

private:
    jobj_inode_t *a_, *b_;
};

// A container transaction; a failed enter is returned before anything changes
// and a failed leave becomes the result of an otherwise successful operation.
struct Tx {
    zemt_t *fs;
    // The type and the record count are kept because leave must hand fs_tx_leave the same values
    // that enter gave.
    uint32_t type;
    uint64_t records;
    // Holds a transaction id only after enter has returned 0.
    uint64_t xid = 0;
    // True between a successful enter and the first leave; it is what makes a second leave
    // harmless.
    bool open = false;
    const char *op;
    Tx(zemt_t *f, uint32_t t, uint64_t r, const char *o) : fs(f), type(t), records(r), op(o) {}
    int enter()
    {
        int err = fs_tx_enter(fs, type, records, 0, &xid);
        if (err) {
            log_err(op, __LINE__, "tx_enter failed: %d\n", err);
            return err;
        }
        open = true;
        return 0;
    }
    // Closes the transaction and merges the two results: an earlier error wins over a failed
    // leave. With no transaction open it hands result back unchanged, so the error of a failed
    // enter passes straight through.
    int leave(int result)
    {
        if (!open)
            return result;
        open = false;
        int err = fs_tx_leave(fs, type, records, 0, xid);
        if (err)
            log_err(op, __LINE__, "tx_leave failed: %d\n", err);
        return result ? result : err;
    }
    // Closes a transaction that an early return left open. After an explicit leave it does
    // nothing; a failure met here is logged but reaches no caller, so operations call leave
    // themselves.
    ~Tx() { leave(0); }
};

// The primary name stored in the inode's extended fields, or an empty string when the field is
// absent or has no bytes.
std::string inode_name_of(jobj_inode_t *ino)
{
    const void *data;
    uint16_t size;
    if (xfield_blob_find(&ino->xfields, INO_EXT_TYPE_NAME, nullptr, &data, &size) || !size)
        return {};
    const char *p = static_cast<const char *>(data);
    // The field normally ends with a NUL, as jfs_rename writes it; strnlen drops that NUL and
    // stays inside the field if there is none.
    return std::string(p, strnlen(p, size));
}

// The attribute record of name, or 2.
int find_xattr(zemt_t *fs, jobj_inode_t *ino, const char *name, jobj_xattr_t **out)
{
    // On success the caller owns a reference to the record and must give it back with
    // jobj_release.
    return fs_lookup_xattr(fs, ino->hdr.oid, nullptr, name, out);
}

} // namespace

// Must be called with an id before operations that go through vnodes; an id of 0 removes the
// volume from the map, which is also what jfs_mount_id returns for an unknown volume.
void jfs_set_mount_id(zemt_t *fs, uint64_t mount_id)
{
    std::lock_guard<std::mutex> l(g_ids_lock);
    if (mount_id)
        g_mount_ids[fs] = mount_id;
    else
        g_mount_ids.erase(fs);
}

uint64_t jfs_mount_id(zemt_t *fs)
{
    std::lock_guard<std::mutex> l(g_ids_lock);
    auto it = g_mount_ids.find(fs);
    return it == g_mount_ids.end() ? 0 : it->second;
}

// ---- Inodes --------------------------------------------------------------------------------

int jfs_vget(zemt_t *fs, uint64_t ino, jobj_inode_t **out)
{
    // An ordinary inode obtained here must go back through jfs_release_inode; for the two fixed
    // directories that call is a no-op, so callers need not tell them apart.
    jobj_inode_t *i = ino == FS_ROOT_DIR_INO ? fs_root_dir(fs) : ino == FS_PRIV_DIR_INO ? fs_private_dir(fs)
                                                                                       : fs_get_inode(fs, ino);
    // Any failure to load, whatever its cause, is reported as an invalid argument.
    if (!i)
        return ZE_EINVAL;
    *out = i;
    return 0;
}

// Accepts null, so cleanup paths can call it without a test.
int jfs_release_inode(zemt_t *, jobj_inode_t *ino)
{
    if (ino && !is_root_or_private(ino))
        inode_release(ino);
    return 0;
}

// Final step for an inode the vnode layer lets go. The result is 0 even when removing the data
// failed, because the inode is released in both cases.
int jfs_reclaim(zemt_t *fs, jobj_inode_t *ino)
{
    {
        GlobalLock g(fs);
        // Only an inode whose last name went leaves its data and records here.
        if ((ino->state_flags & INODE_STATE_UNLINKED) && !fs->zm_readonly) {
            // On failure the unlinked flag stays set; on success it is swapped for the data-gone
            // flag, so a second pass would not remove the same extents again.
            int err = recursively_remove_extents_of_dir(fs, ino);
            if (err)
                log_err("jfs_reclaim", __LINE__, "removing ino %lld failed: %d\n", (long long)ino->hdr.oid, err);
            else
                ino->state_flags = (ino->state_flags & ~INODE_STATE_UNLINKED) | INODE_STATE_DATA_GONE;
        }
    }
    return jfs_release_inode(fs, ino);
}

// On success the inode belongs to the new vnode and its id is stored in *ino. Unlike jfs_symlink
// and jfs_clone, this does not call vnode_rele_by_id after new_vnode, so that reference is left to
// the caller.
int jfs_create(zemt_t *fs, jobj_inode_t *dir, const char *name, uint32_t mode, uint64_t *ino, uintptr_t *word)
{
    if (word)
        *word = 0;
    if (fs->zm_readonly)
        return ZE_EROFS;
    if (is_dot(name))
        return ZE_EEXIST;
    if (!inode_is_dir(dir))
        return ZE_ENOTDIR;
    fs_create_req_t req{};
    req.fs = fs;
    req.parent = dir;
    req.name = u8(name);
    req.name_len = std::strlen(name);
    // A mode without type bits becomes a regular file with its low 12 bits kept: 0x1A4 turns into
    // MODE_REG | 0x1A4. A mode that has type bits is used as it is, cut to 16 bits.
    req.mode = static_cast<uint16_t>((mode & MODE_TYPE_MASK) ? mode : (mode & 0xFFF) | MODE_REG);
    int err = fs_obj_create_do(&req);
    if (err)
        return err;
    const uint64_t id = req.inode->hdr.oid;
    // The inode was not taken over by a vnode, so its reference is dropped here. The caller sees
    // ZE_ENOMEM whatever the code was; the real one is in the log.
    if (int e = new_vnode(jfs_mount_id(fs), id, req.inode)) {
        log_err("jfs_create", __LINE__, "new_vnode failed for vnid %lld: %d\n", (long long)id, e);
        inode_release(req.inode);
        return ZE_ENOMEM;
    }
    *ino = id;
    return 0;
}

namespace {
// A directory clone loads every object below the source itself and marks
// each regular file as sharing its stream with the copy. A vnode keeps a
// copy of its own of that inode, which would not know: its next write would
// go into blocks the clone shares, and its write-back would drop the mark on
// the volume. The vnode's copy takes the same mark first (a mark on a file
// whose clone then fails costs only a look at the stream's count).
int mark_vnode_copy(void *, zemt_t *fs, jobj_inode_t *child)
{
    const uint64_t mid = jfs_mount_id(fs);
    // Without a mount id there is no vnode layer to ask, and other types have no stream to share
    // in this sense.
    if (!mid || type_of(child) != MODE_REG)
        return 0;
    void *node = nullptr;
    // Finding no vnode is not an error: there is then no second copy to mark and the clone goes
    // on.
    if (vnode_get(mid, child->hdr.oid, &node) || !node)
        return 0;
    auto *cached = static_cast<jobj_inode_t *>(node);
    // When the vnode holds this very inode, the mark that the clone sets is already the right one.
    if (cached != child) {
        inode_wrlock(cached);
        // The second flag is added only when the child has a stream. The vnode's inode needs its
        // own write lock because other operations may be using it.
        cached->internal_flags |= INODE_WAS_CLONED | (inode_get_dstream(child) ? INODE_CLONED_HAS_STREAM : 0);
        inode_unlock(cached);
    }
    vnode_rele_by_id(mid, child->hdr.oid);
    return 0;
}
} // namespace

int jfs_clone(zemt_t *fs, jobj_inode_t *src, jobj_inode_t *tdir, const char *name)
{
    if (fs->zm_readonly)
        return ZE_EROFS;
    // The root is let through here and caught below under the locks, where it is known to be a
    // directory.
    if (src == tdir && src->hdr.oid != FS_ROOT_DIR_INO)
        return ZE_EINVAL;
    if (!inode_is_dir(tdir))
        return ZE_ENOTDIR;
    jobj_inode_t *made = nullptr;
    int error = 0;
    {
        // A clone of the root directory runs alone on the volume; other clones share the lock with
        // ordinary operations.
        GlobalLock g(fs, src->hdr.oid == FS_ROOT_DIR_INO);
        PairLock l(src, tdir);
        if (inode_is_dir(src)) {
            if (src == tdir)
                return ZE_EINVAL;
            // The check drops the lock on tdir while it walks and takes it again before returning,
            // so the PairLock still owns what it will unlock. State read from tdir before this
            // line may be out of date after it.
            if (jfs_ancestor_check(fs, tdir, src))
                return ZE_EINVAL;
        }
        fs_clone_opts_t opts{};
        opts.keep_source_attrs = 1;
        // Called for the children of a directory source only, since a file source is cloned with
        // null options; the caller already holds that file's own inode locked.
        opts.child_check = mark_vnode_copy;
        made = fs_obj_clone(fs, tdir, u8(name), std::strlen(name), src, inode_is_dir(src) ? &opts : nullptr, &error, 0);
    }
    // A missing inode without an error code still has to fail, hence ZE_EIO.
    if (!made)
        return error ? error : ZE_EIO;
    // The result of cloning the root is not given a vnode; its reference is simply dropped.
    if (src->hdr.oid == FS_ROOT_DIR_INO) {
        inode_release(made);
        return error;
    }
    // The volume layer counts the clone's objects; its vnode stays cached.
    const uint64_t mid = jfs_mount_id(fs);
    if (int e = new_vnode(mid, made->hdr.oid, made)) {
        inode_release(made);
        return e;
    }
    vnode_rele_by_id(mid, made->hdr.oid);
    // The clone may hand back both an inode and an error, so the error is still passed on after
    // the vnode was made.
    return error;
}

namespace {
// The walk of jfs_ancestor_check; held is an inode the caller holds locked
// for writing (read without taking its lock again, which would deadlock or
// release the caller's lock).
int ancestor_walk(zemt_t *fs, jobj_inode_t *ino, jobj_inode_t *dir, const jobj_inode_t *held);
} // namespace

// With no held inode, the walk takes a read lock on every parent it passes, so the caller may hold
// write locks on ino and dir only.
int jfs_ancestor_check(zemt_t *fs, jobj_inode_t *ino, jobj_inode_t *dir) { return ancestor_walk(fs, ino, dir, nullptr); }

namespace {
// Tells whether dir lies above ino: ZE_EINVAL if so, otherwise 0. The caller must hold ino
// write-locked and gets it back that way. Moving a into a/b/c starts at c: its parent b is not a,
// b's parent is a, so the result is ZE_EINVAL. Equal inodes give 0, so callers test for that
// themselves.
int ancestor_walk(zemt_t *fs, jobj_inode_t *ino, jobj_inode_t *dir, const jobj_inode_t *held)
{
    if (ino == dir || ino->hdr.oid == FS_ROOT_DIR_INO)
        return 0;
    // Read while the lock is still held; after the next line another thread may change the inode.
    uint64_t parent = ino->parent_id;
    inode_unlock(ino);
    int result = 0;
    // Walks the primary parents upward; a chain that does not end is cut.
    for (int steps = 0; parent > FS_ROOT_DIR_PARENT && steps < 1 << 20; steps++) {
        if (parent == dir->hdr.oid) {
            result = ZE_EINVAL;
            break;
        }
        // The root has no parent worth visiting: reaching it without meeting dir means dir is not
        // above ino.
        if (parent == FS_ROOT_DIR_INO)
            break;
        // Through the layer's vnodes: the inodes the caller locked are theirs.
        const uint64_t mid = jfs_mount_id(fs);
        void *node = nullptr;
        if (vnode_get(mid, parent, &node) || !node)
            break;
        auto *p = static_cast<jobj_inode_t *>(node);
        uint64_t next;
        // jfs_rename passes its source directory here, which it holds write-locked and which may
        // well lie on the chain.
        if (p == held) {
            next = p->parent_id;
        } else {
            inode_rdlock(p);
            next = p->parent_id;
            inode_unlock(p);
        }
        // The parent id was copied into next first, because the inode may go away once its vnode
        // reference is dropped.
        vnode_rele_by_id(mid, parent);
        parent = next;
    }
    // Restores the state the caller's lock guard relies on when it unlocks at the end of its
    // scope.
    inode_wrlock(ino);
    return result;
}
} // namespace

// ---- Attributes ----------------------------------------------------------------------------

namespace {
// State of one listing, handed through the iteration. A null buf means that only the space needed
// is counted; err carries the reason for an early stop, which the callback's return value cannot.
struct NameList {
    uint64_t owner;
    char *buf;
    size_t cap;
    size_t used = 0;
    int err = 0;
};
// Returns 0 to go on and 1 to stop. The iteration starts at the attributes of the owner, so the
// first record of another kind or object marks their end.
int list_cb(jobj_t *j, void *arg)
{
    auto *n = static_cast<NameList *>(arg);
    if (j->kind != JOBJ_XATTR || j->oid != n->owner)
        return 1;
    const jobj_xattr_t *x = reinterpret_cast<const jobj_xattr_t *>(j);
    size_t len = strnlen(reinterpret_cast<const char *>(x->bytes), x->name_len);
    if (!n->buf) {
        // Names are stored one after another, each with its NUL: names of 3 and 5 bytes count as 4
        // + 6 = 10. By the strict test below, a buffer for these two needs at least 11 bytes.
        n->used += len + 1;
        return 0;
    }
    // Strict: a buffer exactly as long as the names is one byte short.
    if (len + 1 + n->used >= n->cap) {
        n->err = ZE_ENOSPC;
        return 1;
    }
    std::memcpy(n->buf + n->used, x->bytes, len);
    n->buf[n->used + len] = 0;
    n->used += len + 1;
    return 0;
}
} // namespace

// With a null buf, *size receives the space the names take; otherwise it gives the buffer's length
// on entry and the bytes filled on return. After ZE_ENOSPC the buffer holds the whole names that
// fitted.
int jfs_listxattr(zemt_t *fs, jobj_inode_t *ino, char *buf, size_t *size)
{
    GlobalLock g(fs);
    inode_rdlock(ino);
    NameList n{ino->hdr.oid, buf, buf ? *size : 0};
    // Serves only as the key at which the iteration begins and is released afterwards.
    jobj_t *start = jobj_alloc(JOBJ_XATTR, 1, ino->hdr.oid);
    int err = start ? iterate_jobjs(fs, FS_TREE_ROOT, 0, start, list_cb, &n) : ZE_ENOMEM;
    if (start)
        jobj_release(start);
    inode_unlock(ino);
    // A stop asked for by the callback and running out of records are both normal ends; a real
    // problem of the callback is in n.err, which takes precedence.
    if (err == 1 || err == ZE_ENOENT)
        err = 0;
    *size = n.used;
    return n.err ? n.err : err;
}

// A null buf asks for the length of the value. Otherwise as much as fits is copied and *size tells
// how much, so a short buffer gives a shortened value and no error.
int jfs_readxattr(zemt_t *fs, jobj_inode_t *ino, const char *name, void *buf, size_t *size)
{
    GlobalLock g(fs);
    inode_rdlock(ino);
    jobj_xattr_t *x = nullptr;
    int err = find_xattr(fs, ino, name, &x);
    if (!err) {
        xattr_dstream_t xd;
        // Small values sit inside the record itself; larger ones live in a stream object of their
        // own, which the record points to.
        if (x->flags & XATTR_FLAG_EMBEDDED) {
            if (buf) {
                *size = std::min<size_t>(*size, x->xdata_len);
                std::memcpy(buf, xattr_data(x), *size);
            } else {
                *size = x->xdata_len;
            }
        } else if ((x->flags & XATTR_FLAG_STREAM) && xattr_get_dstream(x, &xd) == 0) {
            if (buf) {
                uint32_t got = 0;
                // The smallest of buffer, value and what 32 bits can hold: a 100-byte buffer for a
                // 5000-byte value reads 100 bytes.
                uint32_t want = static_cast<uint32_t>(std::min<uint64_t>({*size, xd.dstream.size, UINT32_MAX}));
                err = fs_read_stream(fs, xd.xattr_obj_id, xd.dstream.size, 0, buf, want, &got);
                *size = got;
            } else {
                *size = xd.dstream.size;
            }
        } else {
            // A record whose value lies nowhere is damage, not an empty value.
            log_err("jfs_readxattr", __LINE__, "don't know where the xattr data is stored for obj-id %lld!\n",
                    (long long)ino->hdr.oid);
            err = ZE_ECORRUPT;
        }
        // Must come after the copy, since an embedded value is read straight out of this record.
        jobj_release(&x->hdr);
    }
    inode_unlock(ino);
    return err;
}

// Creates an attribute and does not replace one: an existing name gives ZE_EEXIST. The lookup and
// the insertion happen under one write lock on the inode, so another writer cannot slip in the
// same name between them.
int jfs_writexattr(zemt_t *fs, jobj_inode_t *ino, const char *name, const void *data, size_t size)
{
    if (fs->zm_readonly)
        return ZE_EROFS;
    GlobalLock g(fs);
    inode_wrlock(ino);
    jobj_xattr_t *x = nullptr;
    int err = find_xattr(fs, ino, name, &x);
    if (!err) {
        jobj_release(&x->hdr);
        err = ZE_EEXIST;
    } else if (err == ZE_ENOENT) {
        // The record estimate grows with the value: 5000 bytes give 2 + 5000 / 2048 = 4.
        Tx tx(fs, FS_TX_UPDATE, 2 + size / 2048, "jfs_writexattr");
        err = tx.enter();
        // The result of the insertion goes through leave, so the caller hears of a failure in
        // either; after a failed enter nothing is written.
        if (!err)
            err = tx.leave(fs_set_xattr(fs, ino->hdr.oid, name, data, size, tx.xid));
    }
    inode_unlock(ino);
    return err;
}

int jfs_removexattr(zemt_t *fs, jobj_inode_t *ino, const char *name)
{
    if (fs->zm_readonly)
        return ZE_EROFS;
    GlobalLock g(fs);
    inode_rdlock(ino);
    // Nothing is entered by constructing this; declared after the lock, it is also closed before
    // the inode is unlocked.
    Tx tx(fs, FS_TX_DELETE, 2, "jfs_removexattr");
    int err = tx.enter();
    if (!err)
        err = tx.leave(fs_remove_xattr(fs, ino->hdr.oid, nullptr, name, 0, tx.xid));
    inode_unlock(ino);
    return err;
}

// ---- Links ---------------------------------------------------------------------------------

int jfs_symlink(zemt_t *fs, jobj_inode_t *dir, const char *name, const char *target)
{
    if (fs->zm_readonly)
        return ZE_EROFS;
    if (!inode_is_dir(dir))
        return ZE_ENOTDIR;
    if (is_dot(name))
        return ZE_EEXIST;
    const size_t tlen = std::strlen(target);
    // The limit leaves out the NUL, which is stored too, so the longest value is 3803 bytes.
    if (tlen > JFS_SYMLINK_MAX)
        return ZE_ENAMETOOLONG;
    fs_create_req_t req{};
    req.fs = fs;
    req.parent = dir;
    req.name = u8(name);
    req.name_len = std::strlen(name);
    req.mode = 0xA1A4;
    // Takes the locks for a creation in this directory; from here on each path must reach
    // fs_obj_create_unlock.
    int err = fs_obj_create_lock(&req);
    if (err)
        return err;
    Tx tx(fs, FS_TX_UPDATE, 4 + tlen / 2048, "jfs_symlink");
    err = tx.enter();
    jobj_inode_t *made = nullptr;
    if (!err) {
        // The link is made in two parts inside one transaction: first the object with its name,
        // then the target as an attribute of it.
        err = fs_obj_create(fs, dir, req.name, req.name_len, fs_alloc_obj_id(fs), req.mode, 0, 0, 0, &made, tx.xid);
        if (!err && !made)
            err = ZE_EIO;
    }
    if (!err) {
        fs_count_object(fs, MODE_LNK, 1);
        inode_wrlock(made);
        // The terminating NUL is stored as part of the value, and jfs_readlink takes it off again.
        err = fs_set_xattr(fs, made->hdr.oid, XATTR_SYMLINK_NAME, target, tlen + 1, tx.xid);
        inode_unlock(made);
    }
    // Called on failure as well, so the transaction is closed before the creation locks are
    // released.
    err = tx.leave(err);
    fs_obj_create_unlock(&req);
    if (err) {
        if (made)
            inode_release(made);
        return err;
    }
    // The vnode is made after the locks are gone and the transaction has been left.
    const uint64_t mid = jfs_mount_id(fs), id = made->hdr.oid;
    if (new_vnode(mid, id, made)) {
        log_err("jfs_symlink", __LINE__, "new_vnode failed for vnid %lld: %d\n", (long long)id, ZE_ENOMEM);
        inode_release(made);
        return ZE_ENOMEM;
    }
    // The caller gets no handle to the new link, so the reference is dropped at once.
    vnode_rele_by_id(mid, id);
    return 0;
}

// *len is the buffer's length on entry and the bytes copied on return; no NUL is added. The
// optional full receives the whole length, by which a caller can see that the target was cut.
int jfs_readlink(zemt_t *fs, jobj_inode_t *ino, char *buf, size_t *len, size_t *full)
{
    GlobalLock g(fs);
    inode_rdlock(ino);
    jobj_xattr_t *x = nullptr;
    int err = find_xattr(fs, ino, XATTR_SYMLINK_NAME, &x);
    // An object without this attribute is not a symbolic link, which is reported as a bad argument
    // rather than a missing file.
    if (err == ZE_ENOENT)
        err = ZE_EINVAL;
    if (!err) {
        if (!(x->flags & XATTR_FLAG_EMBEDDED)) {
            err = ZE_EINVAL;
        } else {
            // The stored target ends with its NUL, which is not part of it.
            size_t stored = x->xdata_len;
            const uint8_t *d = xattr_data(x);
            // A target "a/b" is stored as 4 bytes, so tlen is 3; with a 2-byte buffer *len becomes
            // 2 and *full 3. A value without a final NUL keeps its whole length.
            size_t tlen = stored && !d[stored - 1] ? stored - 1 : stored;
            *len = std::min(*len, tlen);
            std::memcpy(buf, d, *len);
            if (full)
                *full = tlen;
        }
        jobj_release(&x->hdr);
    }
    inode_unlock(ino);
    return err;
}

// Adds a second name to a file. Names of a file with several links are tied together by sibling
// ids: each name's directory record carries one, and a sibling link record leads from the inode
// and that id to the parent and name.
int jfs_link(zemt_t *fs, jobj_inode_t *dir, const char *name, jobj_inode_t *ino)
{
    if (fs->zm_readonly)
        return ZE_EROFS;
    if (is_dot(name))
        return ZE_EINVAL;
    const size_t nlen = std::strlen(name);
    if (nlen > JFS_LINK_NAME_MAX)
        return ZE_ENAMETOOLONG;
    if (inode_is_dir(ino))
        return ZE_EISDIR;
    if (!inode_is_dir(dir))
        return ZE_ENOTDIR;
    GlobalLock g(fs);
    // Both stay locked until the end, so the name found free below stays free and the link count
    // cannot change meanwhile.
    PairLock l(dir, ino);
    if (jobj_drec_t *e = lookup_dir_entry(fs, dir, u8(name), nlen)) {
        jobj_release(&e->hdr);
        return ZE_EEXIST;
    }
    // The name the inode itself records is needed to find its original directory record, which may
    // still lack a sibling id.
    const std::string primary = inode_name_of(ino);
    if (primary.empty()) {
        log_err("jfs_link", __LINE__, "ino %lld has no name (parent-id %lld)!\n", (long long)ino->hdr.oid,
                (long long)ino->parent_id);
        return ZE_EINVAL;
    }
    jobj_inode_t *pdir = nullptr;
    jobj_drec_t *orig = nullptr;
    // The parent is needed only for this lookup and is released at once; the record found has a
    // reference of its own.
    if (jfs_vget(fs, ino->parent_id, &pdir) == 0) {
        orig = lookup_dir_entry(fs, pdir, u8(primary.c_str()), primary.size());
        jfs_release_inode(fs, pdir);
    }
    if (!orig) {
        log_err("jfs_link", __LINE__, "could not lookup original dir rec %lld:%s for ino %lld\n",
                (long long)ino->parent_id, primary.c_str(), (long long)ino->hdr.oid);
        return ZE_EINVAL;
    }
    Tx tx(fs, FS_TX_UPDATE, 8, "jfs_link");
    int err = tx.enter();
    uint64_t sib = 0;
    // True when the file is linked for the first time. The original name then gets an id and a
    // sibling link of its own; for a third name this block is skipped, because the first link
    // already did it.
    if (!err && xfield_blob_get(&orig->xfields, DREC_EXT_TYPE_SIBLING_ID, nullptr, &sib, 8) != 0) {
        sib = fs_alloc_obj_id(fs);
        err = xfield_blob_set(&orig->xfields, DREC_EXT_TYPE_SIBLING_ID, 0, &sib, 8);
        // The id is allocated and stored in the original record first, and the sibling link that
        // refers to it is written only if this succeeded.
        if (!err)
            err = update_jobj(fs, FS_TREE_ROOT, &orig->hdr, tx.xid);
        if (err)
            log_err("jfs_link", __LINE__, "failed to set the sibling id %lld on drec %lld:%s for ino %lld\n",
                    (long long)sib, (long long)ino->parent_id, primary.c_str(), (long long)ino->hdr.oid);
        if (!err && (err = insert_sibling_link(fs, ino->hdr.oid, sib, ino->parent_id, u8(primary.c_str()),
                                               primary.size(), tx.xid)))
            log_err("jfs_link", __LINE__, "failed to create sibling link for orig_ino %lld (parent/name %lld:%s)\n",
                    (long long)ino->hdr.oid, (long long)ino->parent_id, primary.c_str());
    }
    jobj_release(&orig->hdr);
    jobj_drec_t *d = nullptr;
    uint64_t nsib = 0;
    if (!err)
        err = alloc_drec(fs, 1, u8(name), nlen, dir->hdr.oid, ino->hdr.oid, &d);
    if (!err) {
        d->date_added = time_now_ns();
        d->flags = mode_to_dtype(ino->mode);
        // The new name gets an id of its own, separate from the one of the original name.
        nsib = fs_alloc_obj_id(fs);
        err = xfield_blob_set(&d->xfields, DREC_EXT_TYPE_SIBLING_ID, 0, &nsib, 8);
        if (!err)
            err = insert_jobj(fs, FS_TREE_ROOT, &d->hdr, tx.xid);
    }
    // Counts change only after the new directory record is in the tree: the file gains a link, the
    // directory an entry.
    if (!err) {
        ino->nchildren_or_nlink++;
        inode_touch_times(ino, TOUCH_CTIME);
        if (int e = inode_update(fs, ino, tx.xid))
            log_err("jfs_link", __LINE__, "update_jobj failed to update link count, err %d\n", e);
        update_dir_size_state(fs, dir, 1, 0, tx.xid);
        dir->nchildren_or_nlink++;
        dir->write_gen_count++;
        inode_touch_times(dir, TOUCH_MTIME | TOUCH_CTIME);
        err = inode_update(fs, dir, tx.xid);
        if (!err && (err = insert_sibling_link(fs, ino->hdr.oid, nsib, dir->hdr.oid, u8(name), nlen, tx.xid)))
            log_err("jfs_link", __LINE__, "failed to create sibling link entry for %lld/%s hardlink key %lld err %d\n",
                    (long long)dir->hdr.oid, name, (long long)nsib, err);
    }
    if (d)
        jobj_release(&d->hdr);
    // The records released above were needed only to build the changes; this result covers both
    // the changes and the closing of the transaction.
    return tx.leave(err);
}

// ---- Removal -------------------------------------------------------------------------------

int do_unlink(zemt_t *fs, jobj_inode_t *dir, jobj_inode_t *ino, jobj_drec_t *drec, uint64_t xid)
{
    // With a directory record, the volume layer does the whole deletion. Without one, the count,
    // the link number and the move to purgatory are done here. An xid of 0 means that the caller
    // has no transaction open.
    int err;
    if (drec) {
        // The volume's deletion removes the name and its sibling link, picks a
        // new primary name, counts the object off by its type and sends an
        // object without names to purgatory; every non-directory loses a link.
        err = fs_obj_delete(fs, dir, drec, ino, 0, xid);
    } else {
        // Entered only when the caller brought no transaction; otherwise it stays closed and its
        // destructor does nothing.
        Tx tx(fs, FS_TX_DELETE, 3, "do_unlink");
        err = xid ? 0 : tx.enter();
        uint64_t x = xid ? xid : tx.xid;
        if (!err) {
            inode_wrlock(ino);
            // An object leaves the volume's count when its last name goes. A file with 2 links is
            // not counted off now, one with 1 link is; directories have a single name, and their
            // field counts children.
            if (!(ino->internal_flags & INODE_NOT_COUNTED) && (inode_is_dir(ino) || ino->nchildren_or_nlink <= 1))
                fs_count_object(fs, ino->mode, -1);
            if (!inode_is_dir(ino)) {
                // A count already at or below zero is logged and set to 0, so the inode takes the
                // same way to purgatory as one that lost its last link.
                if (ino->nchildren_or_nlink <= 0) {
                    log_err("do_unlink", __LINE__, "bad inode nlink count %d on ino %lld (parent: %lld / name: %s)\n",
                            ino->nchildren_or_nlink, (long long)ino->hdr.oid, (long long)ino->parent_id,
                            inode_name_of(ino).c_str());
                    ino->nchildren_or_nlink = 0;
                } else {
                    ino->nchildren_or_nlink--;
                }
            }
            if (!inode_is_dir(ino) && ino->nchildren_or_nlink > 0) {
                err = inode_update(fs, ino, x);
            } else {
                // The flag set here is the one tested below for the vnode and later by
                // jfs_reclaim, which removes the data.
                ino->state_flags |= INODE_STATE_UNLINKED | INODE_STATE_UNLINKED_TOO;
                err = move_to_purgatory(fs, ino, dir, x);
            }
            inode_unlock(ino);
        }
        err = xid ? err : tx.leave(err);
    }
    if (err)
        return err;
    // Both branches can leave the flag set. Dooming the vnode rather than freeing the inode lets
    // present users finish; the data stays until jfs_reclaim.
    if ((ino->state_flags & INODE_STATE_UNLINKED) && !is_root_or_private(ino))
        vnode_doom(jfs_mount_id(fs), ino->hdr.oid);
    return 0;
}

int jfs_remove(zemt_t *fs, jobj_inode_t *dir, const char *name)
{
    if (fs->zm_readonly)
        return ZE_EROFS;
    if (!inode_is_dir(dir))
        return ZE_ENOTDIR;
    GlobalLock g(fs);
    // Held from the lookup to the end of the unlinking, so the record found still names the same
    // file when it is deleted.
    inode_wrlock(dir);
    const size_t nlen = std::strlen(name);
    jobj_drec_t *d = lookup_dir_entry(fs, dir, u8(name), nlen);
    int err = d ? 0 : ZE_ENOENT;
    void *node = nullptr;
    const uint64_t mid = jfs_mount_id(fs);
    uint64_t id = d ? d->file_id : 0;
    // A call that succeeds but yields no inode counts as a failure, and no reference is then held.
    if (!err && (err = vnode_get(mid, id, &node)) == 0 && !node)
        err = ZE_EINVAL;
    // Noted before the directory test below, so the reference is also given back when the removal
    // is refused.
    bool held = !err;
    auto *ino = static_cast<jobj_inode_t *>(node);
    if (!err && inode_is_dir(ino))
        err = ZE_EISDIR;
    // An xid of 0 is passed because no transaction has been opened here.
    if (!err)
        err = do_unlink(fs, dir, ino, d, 0);
    if (d)
        jobj_release(&d->hdr);
    inode_unlock(dir);
    // Comes last because do_unlink still needs the inode, and after the directory's lock has been
    // dropped.
    if (held)
        vnode_rele_by_id(mid, id);
    return err;
}

// ---- Rename --------------------------------------------------------------------------------

int jfs_rename(zemt_t *fs, jobj_inode_t *fdir, const char *fname, jobj_inode_t *tdir, const char *tname)
{
    // Moves an entry, replacing a destination if the types allow it. The private directory can be
    // neither side, and further down neither the moved object nor the one replaced.
    if (fdir->hdr.oid == FS_PRIV_DIR_INO || tdir->hdr.oid == FS_PRIV_DIR_INO)
        return ZE_EINVAL;
    if (fs->zm_readonly)
        return ZE_EROFS;
    if (is_dot(fname) || is_dot(tname))
        return ZE_EINVAL;
    if (!inode_is_dir(fdir) || !inode_is_dir(tdir))
        return ZE_ENOTDIR;
    const size_t flen = std::strlen(fname), tlen = std::strlen(tname);
    GlobalLock g(fs);
    // Lets one rename run at a time, so no other rename moves a directory while ancestor_walk
    // follows the parents. It is taken after the volume lock and before the inode locks.
    pthread_mutex_lock(&fs->zm_rename_lock);
    const uint64_t mid = jfs_mount_id(fs);
    // Ids of the vnodes referenced on the way; they are released at the very end, when no inode
    // lock or rename lock is held.
    std::vector<uint64_t> held;
    jobj_drec_t *sd = nullptr, *dd = nullptr;
    int err = 0;
    {
        // Because fdir is write-locked here, it is handed to ancestor_walk as the held inode; tdir
        // is the one the walk unlocks and locks again.
        PairLock l(fdir, tdir);
        sd = lookup_dir_entry(fs, fdir, u8(fname), flen);
        void *node = nullptr;
        jobj_inode_t *src = nullptr, *dst = nullptr;
        if (!sd)
            err = ZE_ENOENT;
        if (!err && (vnode_get(mid, sd->file_id, &node) || !node))
            err = ZE_EINVAL;
        if (!err) {
            held.push_back(sd->file_id);
            src = static_cast<jobj_inode_t *>(node);
            if (src->hdr.oid == FS_PRIV_DIR_INO)
                err = ZE_EINVAL;
        }
        // A directory cannot move into its own subtree.
        if (!err && inode_is_dir(src) && (tdir == src || ancestor_walk(fs, tdir, src, fdir)))
            err = ZE_EINVAL;
        // The destination may be absent. If present it must pass these tests before anything
        // changes: a regular file with two links may be renamed onto its other name, a file may
        // not replace a directory or the reverse, and a directory to be replaced must be empty.
        if (!err && (dd = lookup_dir_entry(fs, tdir, u8(tname), tlen))) {
            if (dd->file_id == FS_PRIV_DIR_INO)
                err = ZE_EINVAL;
            else if (dd->file_id == src->hdr.oid && (type_of(src) != MODE_REG || src->nchildren_or_nlink == 1))
                err = ZE_EINVAL;
            else if (vnode_get(mid, dd->file_id, &node) || !node)
                err = ZE_EINVAL;
            else {
                held.push_back(dd->file_id);
                dst = static_cast<jobj_inode_t *>(node);
                if (inode_is_dir(dst) && !inode_is_dir(src))
                    err = ZE_EISDIR;
                else if (!inode_is_dir(dst) && inode_is_dir(src))
                    err = ZE_ENOTDIR;
                else if (inode_is_dir(dst) && dst->nchildren_or_nlink > 0)
                    err = ZE_ENOTEMPTY;
            }
        }
        // Declared inside the scope of the pair lock, so even its destructor closes the
        // transaction before the inodes are unlocked.
        Tx tx(fs, FS_TX_UPDATE, 12, "jfs_rename");
        if (!err)
            err = tx.enter();
        // The old destination goes first; a link renamed onto its twin only
        // loses the source name.
        if (!err && dst) {
            // Names a and b of one file: renaming a to b just removes a. Clearing src skips the
            // move below, and clearing sd keeps its record from being released twice.
            if (dst == src) {
                err = do_unlink(fs, fdir, src, sd, tx.xid);
                jobj_release(&sd->hdr);
                sd = nullptr;
                src = nullptr;
            } else {
                err = do_unlink(fs, tdir, dst, dd, tx.xid);
            }
        }
        jobj_drec_t *nd = nullptr;
        if (!err && src) {
            const bool same = fdir == tdir;
            // The stored name, not the caller's spelling: on a case-insensitive
            // volume the two may differ, and a primary name missed here would
            // leave the inode naming a record that no longer exists.
            const fs_name stored = drec_name(sd);
            const std::string was = inode_name_of(src);
            // Tells whether the name being moved is the one the inode records as its own. An inode
            // without a recorded name counts as primary if its parent matches, and so gets its
            // name recorded below.
            const bool primary = src->parent_id == fdir->hdr.oid &&
                                 (was.empty() || was == std::string(reinterpret_cast<const char *>(stored.bytes), stored.len));
            uint64_t sib = 0;
            const bool had_sib = xfield_blob_get(&sd->xfields, DREC_EXT_TYPE_SIBLING_ID, nullptr, &sib, 8) == 0;
            // The date an entry was added survives a rename within one directory and starts anew
            // in another.
            const uint64_t added = same ? sd->date_added : time_now_ns();
            err = alloc_drec(fs, 1, u8(tname), tlen, tdir->hdr.oid, src->hdr.oid, &nd);
            if (!err) {
                nd->date_added = added;
                nd->flags = mode_to_dtype(src->mode);
                // The sibling id moves along while the file still has at least two links. With one
                // link left there is no sibling to tie to, so the new record goes without it.
                if (had_sib && src->nchildren_or_nlink >= 2)
                    err = xfield_blob_set(&nd->xfields, DREC_EXT_TYPE_SIBLING_ID, 0, &sib, 8);
            }
            if (!err)
                err = remove_jobj(fs, FS_TREE_ROOT, &sd->hdr, tx.xid);
            if (!err && had_sib) {
                // Removed in any case, because it holds the old parent and name; it is written
                // again below under the same id with the new ones. A failure is logged and does
                // not stop the rename.
                if (int e = remove_sibling_link(fs, src->hdr.oid, sib, tx.xid))
                    log_err("jfs_rename", __LINE__, "failed to remove the sibling hard link %lld/%lld for drec %lld/%s (err %d)\n",
                            (long long)src->hdr.oid, (long long)sib, (long long)fdir->hdr.oid, fname, e);
            }
            if (!err)
                err = insert_jobj(fs, FS_TREE_ROOT, &nd->hdr, tx.xid);
            if (!err && had_sib && src->nchildren_or_nlink >= 2) {
                if ((err = insert_sibling_link(fs, src->hdr.oid, sib, tdir->hdr.oid, u8(tname), tlen, tx.xid)))
                    log_err("jfs_rename", __LINE__, "failed to create sibling link entry for %lld/%s hardlink key %lld err %d\n",
                            (long long)tdir->hdr.oid, tname, (long long)sib, err);
            }
            // Within one directory the number of entries stays the same, so neither count is
            // touched; across directories one entry leaves fdir and one joins tdir.
            if (!err && !same) {
                fdir->write_gen_count++;
                update_dir_size_state(fs, fdir, -1, 0, tx.xid);
                fdir->nchildren_or_nlink--;
                tdir->write_gen_count++;
                update_dir_size_state(fs, tdir, 1, 0, tx.xid);
                tdir->nchildren_or_nlink++;
                inode_touch_times(tdir, TOUCH_MTIME | TOUCH_CTIME);
                err = inode_update(fs, tdir, tx.xid);
            }
            if (!err) {
                // Moving a secondary hard link leaves the inode's own parent and name alone, since
                // they describe another entry.
                if (primary) {
                    src->parent_id = tdir->hdr.oid;
                    std::string n(tname);
                    // The size includes the NUL, which inode_name_of strips when it reads the name
                    // back.
                    err = xfield_blob_set(&src->xfields, INO_EXT_TYPE_NAME, 2, n.c_str(), n.size() + 1);
                }
                inode_touch_times(src, TOUCH_CTIME);
                if (!err)
                    err = inode_update(fs, src, tx.xid);
                // Done for both kinds of rename; when the two directories are the same, this is
                // the update that covers it.
                inode_touch_times(fdir, TOUCH_MTIME | TOUCH_CTIME);
                if (!err)
                    err = inode_update(fs, fdir, tx.xid);
            }
        }
        if (nd)
            jobj_release(&nd->hdr);
        // Called explicitly so that a failed leave becomes the result; the destructor would lose
        // it.
        err = tx.leave(err);
    }
    if (sd)
        jobj_release(&sd->hdr);
    if (dd)
        jobj_release(&dd->hdr);
    pthread_mutex_unlock(&fs->zm_rename_lock);
    for (uint64_t id : held)
        vnode_rele_by_id(mid, id);
    return err;
}

// ---- Data ----------------------------------------------------------------------------------

int jfs_read(zemt_t *fs, jobj_inode_t *ino, uint64_t pos, void *buf, size_t *len)
{
    GlobalLock g(fs);
    inode_rdlock(ino);
    // Other types, a file without a stream and a position at or past the end all read as 0 bytes
    // with success.
    j_dstream_t *ds = type_of(ino) == MODE_REG ? inode_get_dstream(ino) : nullptr;
    int err = 0;
    if (!ds || pos >= ds->size) {
        *len = 0;
    } else {
        // Never reaches past the end: with size 1000, pos 900 and a request of 500, 100 bytes are
        // read. The 1 GiB cap keeps the count within 32 bits, so a larger request returns short.
        uint32_t want = static_cast<uint32_t>(std::min<uint64_t>({*len, ds->size - pos, 1u << 30}));
        uint32_t got = 0;
        err = fs_read_stream(fs, ino->private_id, ds->size, pos, buf, want, &got);
        *len = got;
        // Readers share the inode lock, so several may add to this counter at once; a plain
        // addition could lose some.
        atomic_add_64(&ds->total_bytes_read, got);
    }
    inode_unlock(ino);
    return err;
}

namespace {
int zero_past_end(zemt_t *fs, jobj_inode_t *ino, uint64_t pos, uint64_t upto, uint64_t xid);
} // namespace

int jfs_write(zemt_t *fs, jobj_inode_t *ino, uint64_t pos, const void *data, size_t *size)
{
    // Clears old bytes behind the end before the write makes them visible. Read-only volumes and
    // other types skip this and go on to fs_write_file.
    if (!fs->zm_readonly && type_of(ino) == MODE_REG) {
        GlobalLock g(fs);
        inode_wrlock(ino);
        int err = zero_past_end(fs, ino, pos, pos + *size, 0);
        // Both locks are released before fs_write_file, which is called with none held from here.
        inode_unlock(ino);
        if (err) {
            *size = 0;
            return err;
        }
    }
    uint64_t n = *size;
    // n goes in as the length wanted and comes back as the count for *size, also when there is an
    // error.
    int err = fs_write_file(fs, ino, pos, data, &n);
    *size = static_cast<size_t>(n);
    return err;
}

int jfs_getattr(zemt_t *fs, jobj_inode_t *ino, sim_stat *st)
{
    GlobalLock g(fs);
    inode_rdlock(ino);
    *st = sim_stat{};
    // Only the low 32 bits of the mount id fit here.
    st->st_dev = static_cast<uint32_t>(jfs_mount_id(fs));
    st->st_mode = ino->mode;
    // The field has 16 bits, so a count of 40000 is shown as 32767. For a directory the number is
    // that of its children.
    st->st_nlink = static_cast<int16_t>(std::clamp<int32_t>(ino->nchildren_or_nlink, INT16_MIN, 0x7FFF));
    st->st_ino = ino->hdr.oid;
    st->st_uid = ino->owner;
    st->st_gid = ino->group;
    // Inode times are in nanoseconds; whole seconds are reported, so 1500000000 becomes 1.
    st->st_atime_sec = static_cast<int64_t>(ino->access_time / 1000000000ull);
    st->st_mtime_sec = static_cast<int64_t>(ino->mod_time / 1000000000ull);
    st->st_ctime_sec = static_cast<int64_t>(ino->change_time / 1000000000ull);
    st->st_btime_sec = static_cast<int64_t>(ino->create_time / 1000000000ull);
    const j_dstream_t *ds = type_of(ino) == MODE_REG ? inode_get_dstream(ino) : nullptr;
    st->st_size = ds ? ds->size : 0;
    st->st_blksize = fs_block_size(fs);
    inode_unlock(ino);
    return 0;
}

namespace {
// The bytes past the end in the block that holds it may be what a shrink cut
// off. A write or an extension from beyond the end makes them zeros first.
// One that only reaches past the end lets the allocation zero them, which it
// does in place: when that block is shared with a clone or a snapshot, it is
// zeroed here first, which copies it. Both go through the stream write after
// unsharing, so that a shared block is copied rather than overwritten. Blocks
// past that one are holes or were zeroed when allocated. The caller holds the
// inode's lock.
int zero_past_end(zemt_t *fs, jobj_inode_t *ino, uint64_t pos, uint64_t upto, uint64_t xid)
{
    j_dstream_t *ds = inode_get_dstream(ino);
    const uint32_t bs = fs_block_size(fs);
    // Nothing old can come into view if the file does not grow past its end, or if the end falls
    // exactly on a block boundary.
    if (!ds || !bs || upto <= ds->size || ds->size % bs == 0)
        return 0;
    const uint64_t size = ds->size;
    jobj_file_extent_t e{};
    // No extent, or one with physical block 0, means a hole, which has no old bytes to clear.
    if (lookup_file_extent(fs, ino->private_id, size - 1, 0, &e) || !e.phys_block_num)
        return 0;
    if (pos <= size) {
        jobj_phys_ext_t pe{};
        // The physical block of the last byte. With 4096-byte blocks, size 10000 and an extent at
        // logical 4096 starting at block 500, it is 500 + (9999 - 4096) / 4096 = 501.
        const uint64_t block = e.phys_block_num + (size - 1 - e.logical_addr) / bs;
        // Exclusive takes a readable extent record, a single reference and a real owner; if the
        // lookup fails, the block is treated as shared, which costs only an extra copy.
        const bool exclusive = lookup_phys_extent(fs, FS_TREE_EXTENTREF, block, &pe) == 0 && pe.refcnt == 1 &&
                               !pext_owner_is_sentinel(pe.owning_obj_id);
        if (exclusive && !(ino->internal_flags & INODE_WAS_CLONED))
            return 0;
    }
    int err = clone_extents_if_needed(fs, ino, xid);
    if (err)
        return err;
    // The stream is fetched again after calls that may change the inode, instead of trusting the
    // earlier pointer.
    ds = inode_get_dstream(ino);
    // For size 10000 and 4096-byte blocks this is 10000 - 1808 + 4096 = 12288.
    const uint64_t block_end = size - size % bs + bs;
    // Zeros run to the write's start or the block's end, whichever is nearer. From 10000, a write
    // at 11000 needs 1000 zeros, one at 20000 needs 2288; a write starting at or before the end
    // clears the whole 2288.
    const std::vector<uint8_t> zeros((pos > size ? std::min(pos, block_end) : block_end) - size, 0);
    uint64_t written = 0;
    err = fs_write_stream(fs, ino, &ds, size, zeros.data(), zeros.size(), &written, xid);
    ds = inode_get_dstream(ino);
    // Writing zeros behind the end must not count as growth, so the old size is put back; the
    // caller's own step sets the new one.
    ds->size = size;
    return err;
}

// Grows or shrinks a regular file inside the caller's transaction, with the inode write-locked.
// The changed inode is not written here; jfs_wstat does that once at the end.
int set_size(zemt_t *fs, jobj_inode_t *ino, uint64_t size, uint64_t xid)
{
    int err = 0;
    j_dstream_t *ds = inode_get_dstream(ino);
    if (!ds && !(ds = fs_create_dstream(fs, ino, xid, &err)))
        return err;
    // The same size changes nothing, not even the modification time.
    if (ds->size == size)
        return 0;
    // Blocks shared with a clone must become this file's own before either branch alters them.
    if ((err = clone_extents_if_needed(fs, ino, xid)))
        return err;
    ds = inode_get_dstream(ino);
    ino->write_gen_count++;
    if (size > ds->size) {
        // Passing size as both position and end makes this an extension that starts beyond the old
        // end, so the tail of the last block is cleared.
        if ((err = zero_past_end(fs, ino, size, size, xid)))
            return err;
        ds = inode_get_dstream(ino);
        uint64_t new_size = 0;
        err = alloc_space_for_write(fs, ino, &ds, 0, size, 0, &new_size, xid);
        if (err)
            return err;
        ds = inode_get_dstream(ino);
        ds->size = size;
        ino->mod_time = time_now_ns();
        return 0;
    }
    uint64_t removed = 0;
    // Extents are cut before the size is lowered, and removed counts blocks: 3 blocks of 4096
    // bytes take 12288 bytes off the directory totals below.
    err = fs_truncate_extents(fs, ino, ino->private_id, size, ds, &removed, xid);
    if (err) {
        log_err("jfs_wstat", __LINE__, "remove_extents_of_file() returned %d\n", err);
        return err;
    }
    ds = inode_get_dstream(ino);
    if (removed)
        update_dir_size_state(fs, ino, 0, -static_cast<int64_t>(removed * fs_block_size(fs)), xid);
    ds->size = size;
    if (size == 0) {
        log_info("jfs_wstat", __LINE__, "trimming file size to 0\n");
        ds->alloced_size = 0;
    } else {
        jobj_file_extent_t fext{};
        // Finds the extent holding the new last byte; the allocated size becomes that extent's
        // end. Size 5000 inside an extent from 0 of length 8192 gives 8192. If none is found, the
        // old value stays.
        const bool found = fs_lookup_extent_for_write(fs, ino, &ds, size - 1, 1, FS_LOOKUP_ONLY, 0, &fext, nullptr) == 0;
        ds = inode_get_dstream(ino);
        if (found)
            ds->alloced_size = fext.logical_addr + fext.length;
        log_info("jfs_wstat", __LINE__, "trimming file size to %lld\n", (long long)ds->size);
    }
    ino->mod_time = time_now_ns();
    return 0;
}
} // namespace

int jfs_wstat(zemt_t *fs, jobj_inode_t *ino, const sim_stat *st, uint32_t mask)
{
    if (fs->zm_readonly)
        return ZE_EROFS;
    // Refused before any lock is taken, and the whole request with it, even if the mask names
    // other attributes too.
    if (mask & SIM_ATTR_MODE)
        return ZE_ENOTSUP;
    GlobalLock g(fs);
    inode_wrlock(ino);
    Tx tx(fs, FS_TX_UPDATE, 8, "jfs_wstat");
    int err = tx.enter();
    if (!err) {
        if (mask & SIM_ATTR_UID)
            ino->owner = st->st_uid;
        if (mask & SIM_ATTR_GID)
            ino->group = st->st_gid;
        if (mask & SIM_ATTR_SIZE) {
            if (inode_is_dir(ino))
                err = ZE_EISDIR;
            else if (type_of(ino) != MODE_REG)
                err = ZE_EINVAL;
            else
                err = set_size(fs, ino, st->st_size, tx.xid);
        }
        auto ns = [](int64_t s) { return static_cast<uint64_t>(s) * 1000000000ull; };
        if (!err && (mask & SIM_ATTR_ATIME))
            ino->access_time = ns(st->st_atime_sec);
        // Comes after the size change, which sets the modification time to now, so a time given by
        // the caller wins.
        if (!err && (mask & SIM_ATTR_MTIME))
            ino->mod_time = ns(st->st_mtime_sec);
        if (!err && (mask & SIM_ATTR_BTIME))
            ino->create_time = ns(st->st_btime_sec);
        // One write stores all the fields changed above, and it is skipped if the size change
        // failed.
        if (!err)
            err = inode_update(fs, ino, tx.xid);
        err = tx.leave(err);
    }
    inode_unlock(ino);
    return err;
}

// ---- Control -------------------------------------------------------------------------------

namespace {
// A snapshot name carried in a control's data: up to its NUL or len bytes.
std::string data_name(const void *data, size_t len)
{
    // No data gives an empty name; commands that take no name do not look at it.
    if (!data)
        return {};
    const char *p = static_cast<const char *>(data);
    return std::string(p, strnlen(p, len));
}

// Snapshot commands need the root directory of the live volume; a snapshot view has zm_base set
// and is turned away.
bool live_root(zemt_t *fs, const jobj_inode_t *ino) { return ino->hdr.oid == FS_ROOT_DIR_INO && !fs->zm_base; }

int take_snapshot(zemt_t *fs, const std::string &name)
{
    int err = 0;
    jobj_snap_metadata_t *meta = clone_fs(fs, u8(name.c_str()), name.size(), &err);
    // The metadata record proves success and is keyed by the snapshot's transaction id, which the
    // log line shows.
    if (!meta)
        return err ? err : ZE_EIO;
    log_info("jfs_ioctl", __LINE__, "Took snapshot at xid %llu\n", (unsigned long long)meta->hdr.oid);
    jobj_release(&meta->hdr);
    return 0;
}

// Snapshots mounted by the control, by their volume objects: a mounted
// snapshot reads its blocks until it is unmounted, so it is not deleted.
struct snap_mount {
    const zemt_t *live;
    uint64_t xid;
};
std::mutex g_snap_mounts_lock;
// Keyed by the view that is mounted; the value tells which volume and snapshot it reads, so the
// two can be matched without touching the view.
std::map<const zemt_t *, snap_mount> g_snap_mounts;

bool snapshot_is_mounted(const zemt_t *live, uint64_t xid)
{
    std::lock_guard<std::mutex> l(g_snap_mounts_lock);
    for (const auto &[view, m] : g_snap_mounts)
        if (m.live == live && m.xid == xid)
            return true;
    return false;
}

// Erasing a view that is not in the map does nothing, so cleanup may call this freely.
void forget_snapshot_mount(const zemt_t *view)
{
    std::lock_guard<std::mutex> l(g_snap_mounts_lock);
    g_snap_mounts.erase(view);
}

int delete_snapshot(zemt_t *fs, const std::string &name)
{
    jobj_snap_name_t *sn = nullptr;
    int err = fs_lookup_snap_name(fs, u8(name.c_str()), name.size(), &sn);
    if (err)
        return err;
    // Copied out because the name record is released before the id is used.
    const uint64_t xid = sn->snap_xid;
    jobj_release(&sn->hdr);
    if (snapshot_is_mounted(fs, xid))
        return ZE_EBUSY;
    bool again = true;
    // A deletion may need several passes: delete_clone_fs asks for another by setting again, which
    // is cleared before each call so that the loop ends by itself. An error ends it too.
    while (!err && again) {
        again = false;
        err = delete_clone_fs(fs, xid, &again);
    }
    return err;
}

int list_snapshots(zemt_t *fs)
{
    uint64_t xid = 0;
    for (;;) {
        // Starts from 0 and passes the last id found to get the next one, until ZE_ENOENT reports
        // the end, which counts as success.
        int err = fs_next_snapshot_xid(fs, xid, &xid);
        if (err == ZE_ENOENT)
            return 0;
        if (err)
            return err;
        jobj_snap_metadata_t *meta = nullptr;
        if ((err = fs_lookup_snapshot_metadata_by_xid(fs, xid, &meta))) {
            log_err("jfs_ioctl", __LINE__, "Couldn't find metadata for snap_xid %llu, err %d\n",
                    (unsigned long long)xid, err);
            return err;
        }
        // The stored name need not end within name_len with a NUL, so its length is bounded by
        // both.
        std::string n(reinterpret_cast<const char *>(meta->name), strnlen(reinterpret_cast<const char *>(meta->name), meta->name_len));
        std::printf("[%llu]\t%s\n", (unsigned long long)xid, n.c_str());
        jobj_release(&meta->hdr);
    }
}

// Only records the wish: the snapshot's id and superblock go into the volume superblock, and the
// revert itself is left to the next mount.
int revert_to(zemt_t *fs, const std::string &name)
{
    // The revert point is written into the volume superblock.
    if (fs->zm_readonly)
        return ZE_EROFS;
    jobj_snap_metadata_t *meta = nullptr;
    jobj_snap_name_t *sn = nullptr;
    int err = fs_lookup_snapshot_metadata_by_name(fs, u8(name.c_str()), name.size(), &meta, &sn);
    if (err)
        return err;
    Tx tx(fs, FS_TX_UPDATE, 1, "jfs_ioctl");
    err = tx.enter();
    if (!err) {
        zemt_sb(fs)->zemt_revert_to_xid = meta->hdr.oid;
        zemt_sb(fs)->zemt_revert_to_sblock_oid = meta->sblock_oid;
        // Marks the superblock as changed in this transaction; without it the two fields would
        // stay in memory only.
        err = tx.leave(obj_dirty(&fs->zm_obj, tx.xid, 0));
        if (!err)
            log_info("jfs_ioctl", __LINE__, "On next mount, volume will REVERT to snap %s w/snap xid %lld\n",
                     name.c_str(), (long long)meta->hdr.oid);
    }
    jobj_release(&meta->hdr);
    if (sn)
        jobj_release(&sn->hdr);
    return err;
}

int maintain_dir_size(zemt_t *fs, jobj_inode_t *ino)
{
    if (fs->zm_readonly)
        return ZE_EROFS;
    if (!inode_is_dir(ino))
        return ZE_EINVAL;
    if (ino->nchildren_or_nlink > 0) {
        log_err("jfs_ioctl", __LINE__, "can't set maintain-dir-size on a directory that already has children in it.\n");
        return ZE_EINVAL;
    }
    return set_maintain_dir_size(fs, ino);
}

// Fills 16 bytes: the number of children in the first 8, the total size in the next 8, both in the
// machine's byte order.
int dir_stats(zemt_t *fs, jobj_inode_t *ino, void *data, size_t len)
{
    if (len < 16 || !data)
        return ZE_ENOSPC;
    // Returns success with the buffer untouched when the directory does not keep statistics, so a
    // caller has to preset it to notice.
    if (!inode_is_dir(ino) || !(ino->internal_flags & INODE_DIR_STATS_ORIGIN))
        return 0;
    uint64_t total = 0, children = 0;
    int err = fs_calculate_dir_size(fs, ino, &total, &children);
    if (err) {
        log_err("jfs_ioctl", __LINE__, "failed to lookup dstats object on ino %lld!\n", (long long)ino->hdr.oid);
        return err;
    }
    std::memcpy(data, &children, 8);
    std::memcpy(static_cast<uint8_t *>(data) + 8, &total, 8);
    return 0;
}

// A snapshot is mounted at "/<name>": a name that is not one path component
// could make or cover another directory.
int snapshot_mount_name_check(const std::string &name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return ZE_EINVAL;
    return 0;
}

// The snapshot named name of the volume behind fs, as it was taken, mounted
// read-only at "/<name>" of the simulated layer.
int mount_snapshot(zemt_t *fs, const std::string &name)
{
    if (int err = snapshot_mount_name_check(name))
        return err;
    // Asked through a snapshot view, the command works on the live volume behind it, where the
    // snapshot names are looked up.
    zemt_t *live = fs->zm_base ? fs->zm_base : fs;
    zemt_t *view = nullptr;
    uint64_t xid = 0;
    {
        // Covers the lookup and the opening only; the block ends before the layer is entered.
        GlobalLock g(live);
        jobj_snap_metadata_t *meta = nullptr;
        jobj_snap_name_t *sn = nullptr;
        int err = fs_lookup_snapshot_metadata_by_name(live, u8(name.c_str()), name.size(), &meta, &sn);
        if (err)
            return err;
        xid = meta->hdr.oid;
        const uint64_t sblock = meta->sblock_oid;
        jobj_release(&meta->hdr);
        if (sn)
            jobj_release(&sn->hdr);
        if ((err = zemt_snapshot_open(live, xid, sblock, &view))) {
            if (err != ZE_EBUSY)
                log_err("jfs_ioctl", __LINE__, "could not locate old super block w/sblock_oid %lld\n",
                        (long long)sblock);
            return err;
        }
    }
    {
        std::lock_guard<std::mutex> l(g_snap_mounts_lock);
        // Entered before the mount is attempted, so that delete_snapshot already finds the
        // snapshot busy while it is being mounted.
        g_snap_mounts[view] = {live, xid};
    }
    // The layer is entered without the volume's lock: its calls come back
    // into this volume's operations.
    const std::string path = "/" + name;
    int err = sys_mkdir(0, -1, path.c_str(), 0x140);
    // Remembers whether the directory was made by this call, because only then may a failure
    // remove it.
    const bool made = err == 0;
    if (err == ZE_EEXIST) // left by an earlier mount of it
        err = 0;
    // The view travels as the mount's data argument. The call reports failure by returning 0, with
    // the reason in sim_errno; if that is empty too, ZE_EIO stands in.
    if (!err && !sys_mount(0, "fs", -1, path.c_str(), nullptr, reinterpret_cast<uintptr_t>(view), 0, 0))
        err = sim_errno ? sim_errno : ZE_EIO;
    // Undoes the steps so far, including the view, which nobody else would close after a failed
    // mount.
    if (err) {
        if (made)
            sys_rmdir(0, -1, path.c_str());
        forget_snapshot_mount(view);
        zemt_snapshot_close(view);
    }
    return err;
}
} // namespace

// The counterpart of mount_snapshot, for when the view is unmounted. A live volume has no zm_base
// and is refused, so it cannot be closed by this way.
int jfs_release_snapshot_view(zemt_t *view)
{
    if (!view || !view->zm_base)
        return ZE_EINVAL;
    // Taken off the list before the view is closed, so the map does not keep a closed view and the
    // snapshot can be deleted again.
    forget_snapshot_mount(view);
    zemt_snapshot_close(view);
    return 0;
}

int jfs_ioctl(zemt_t *fs, jobj_inode_t *ino, uint32_t command, void *data, size_t len)
{
    const std::string name = data_name(data, len);
    // Handled before the volume lock is taken, because mounting comes back into operations of this
    // volume that take the lock themselves.
    if (command == 0x12345678)
        return mount_snapshot(fs, name);
    // Held for reading across the commands below, which therefore must not take it again.
    GlobalLock g(fs);
    switch (command) {
    case 0xA5A5:
        // Needs the root directory but not a live volume; revert_to itself refuses a read-only
        // one.
        return ino->hdr.oid == FS_ROOT_DIR_INO ? revert_to(fs, name) : ZE_EINVAL;
    case 0xA6A6:
        return maintain_dir_size(fs, ino);
    case 0xA7A7:
        return dir_stats(fs, ino, data, len);
    case 0xA8A8:
        return live_root(fs, ino) ? take_snapshot(fs, name) : ZE_EINVAL;
    case 0xA9A9:
        return live_root(fs, ino) ? delete_snapshot(fs, name) : ZE_EINVAL;
    case 0xAAAA:
        return live_root(fs, ino) ? list_snapshots(fs) : ZE_EINVAL;
    default:
        return ZE_EINVAL;
    }
}

int jfs_noop(zemt_t *, jobj_inode_t *) { return 0; }
