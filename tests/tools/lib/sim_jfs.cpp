/*
 * Adapts the simulated layer's table of file system operations to the jfs calls on a mounted
 * volume. jfs_register hands the table to the layer; j_mount then takes an existing volume object,
 * ties it to the mount's identifier and publishes the root vnode. The other operations receive
 * that volume and its inodes as untyped pointers. Many only convert them and pass the call on,
 * while lookup, directory removal and listing do their own work under the directory's lock. Vnodes
 * are looked up and released by mount identifier and inode number.
 */
#include "tests/tools/lib/sim_jfs.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/jfs_file.h"
#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/fs_drec.h"
#include "nx/fs_inode.h"

namespace {

zemt_t *V(void *fs) { return static_cast<zemt_t *>(fs); }
jobj_inode_t *I(void *node) { return static_cast<jobj_inode_t *>(node); }
const uint8_t *u8(const char *s) { return reinterpret_cast<const uint8_t *>(s); }
constexpr uint8_t DT_LINK = 10;

int j_load(void *fs, uint64_t ino, int, void **node)
{
    jobj_inode_t *i = nullptr;
    int err = jfs_vget(V(fs), ino, &i);
    *node = i;
    return err;
}
int j_write_back(void *fs, void *node, int) { return jfs_release_inode(V(fs), I(node)); }
int j_reclaim(void *fs, void *node, int) { return jfs_reclaim(V(fs), I(node)); }

// On success the vnode reference taken by vnode_get stays with the caller, and *ino names the
// vnode. If target is given and the entry is a symlink, the reference is dropped instead, the
// link's text goes to *target and *ino is left unset.
int j_lookup(void *fs, void *dirp, const char *name, char **target, uint64_t *ino)
{
    zemt_t *v = V(fs);
    jobj_inode_t *dir = I(dirp);
    if (!inode_is_dir(dir))
        return ZE_ENOTDIR;
    uint64_t id;
    uint8_t type = 0;
    // The ids for the dot names come from the inode rather than from a directory entry, and the
    // root is its own parent. type stays 0 for them, so they are never taken for a symlink.
    if (!std::strcmp(name, "."))
        id = dir->hdr.oid;
    else if (!std::strcmp(name, ".."))
        id = dir->hdr.oid == FS_ROOT_DIR_INO ? FS_ROOT_DIR_INO : dir->parent_id;
    else {
        inode_rdlock(dir);
        jobj_drec_t *d = lookup_dir_entry(v, dir, u8(name), std::strlen(name));
        inode_unlock(dir);
        if (!d)
            return ZE_ENOENT;
        id = d->file_id;
        type = static_cast<uint8_t>(d->flags & DREC_TYPE_MASK);
        jobj_release(&d->hdr);
    }
    const uint64_t mid = jfs_mount_id(v);
    void *node = nullptr;
    if (int err = vnode_get(mid, id, &node))
        return err;
    if (target && type == DT_LINK) {
        char buf[4096];
        // One byte is held back for the terminator written at buf[len] once len has come back as
        // the length of the text.
        size_t len = sizeof(buf) - 1, full = 0;
        int err = jfs_readlink(v, I(node), buf, &len, &full);
        vnode_rele_by_id(mid, id);
        if (err)
            return err;
        buf[len] = 0;
        return sim_path_copy(buf, target);
    }
    *ino = id;
    return 0;
}

int j_create(void *fs, void *dir, const char *name, uint32_t, uint32_t mode, uint64_t *ino, void **handle)
{
    uintptr_t word = 0;
    // Keeps the low 12 mode bits and supplies the file type itself: octal 0100644 & 0xFFF is 0644.
    int err = jfs_create(V(fs), I(dir), name, (mode & 0xFFF) | MODE_REG, ino, &word);
    *handle = reinterpret_cast<void *>(word);
    return err;
}

int j_mkdir(void *fs, void *dir, const char *name, uint32_t mode)
{
    uint64_t ino = 0;
    uintptr_t word = 0;
    int err = jfs_create(V(fs), I(dir), name, (mode & 0xFFF) | MODE_DIR, &ino, &word);
    // jfs_create leaves a reference on the new vnode. This operation has no output for the inode
    // number, so the reference is dropped here, or the vnode would stay in use.
    if (!err)
        vnode_rele_by_id(jfs_mount_id(V(fs)), ino);
    return err;
}

int j_symlink(void *fs, void *dir, const char *name, const char *target)
{
    return jfs_symlink(V(fs), I(dir), name, target);
}
int j_link(void *fs, void *dir, const char *name, void *src) { return jfs_link(V(fs), I(dir), name, I(src)); }
int j_rename(void *fs, void *fdir, const char *fname, void *tdir, const char *tname)
{
    return jfs_rename(V(fs), I(fdir), fname, I(tdir), tname);
}
int j_remove(void *fs, void *dir, const char *name) { return jfs_remove(V(fs), I(dir), name); }

int j_rmdir(void *fs, void *dirp, const char *name)
{
    zemt_t *v = V(fs);
    jobj_inode_t *dir = I(dirp);
    if (v->zm_readonly)
        return ZE_EROFS;
    if (!inode_is_dir(dir))
        return ZE_ENOTDIR;
    if (!std::strcmp(name, ".") || !std::strcmp(name, ".."))
        return ZE_EINVAL;
    // The volume lock is taken shared before the directory's write lock, and the two are released
    // in reverse. Holding the directory from the lookup through do_unlink keeps the entry from
    // changing in between.
    pthread_rwlock_rdlock(&v->zm_global_lock);
    inode_wrlock(dir);
    jobj_drec_t *d = lookup_dir_entry(v, dir, u8(name), std::strlen(name));
    int err = d ? 0 : ZE_ENOENT;
    const uint64_t mid = jfs_mount_id(v);
    const uint64_t id = d ? d->file_id : 0;
    void *node = nullptr;
    if (!err && (err = vnode_get(mid, id, &node)) == 0 && !node)
        err = ZE_EINVAL;
    // Records whether the vnode was obtained before the later checks reuse err: a directory with
    // children returns ZE_ENOTEMPTY but still has a reference to drop.
    const bool held = !err;
    if (!err && !inode_is_dir(I(node)))
        err = ZE_ENOTDIR;
    if (!err && I(node)->nchildren_or_nlink > 0)
        err = ZE_ENOTEMPTY;
    if (!err)
        err = do_unlink(v, dir, I(node), d, 0);
    if (d)
        jobj_release(&d->hdr);
    inode_unlock(dir);
    pthread_rwlock_unlock(&v->zm_global_lock);
    if (held)
        vnode_rele_by_id(mid, id);
    return err;
}

int j_readlink(void *fs, void *node, char *buf, size_t *len)
{
    size_t full = 0;
    int err = jfs_readlink(V(fs), I(node), buf, len, &full);
    if (!err)
        *len = full;
    return err;
}

// A listing resumes after the last name handed out, so removals between
// calls skip nothing that is left.
struct dir_handle {
    // Counts the dot entries already handed out: 0 for none, 1 after ".", 2 when both are done.
    int pos = 0;
    bool have_last = false;
    uint32_t last_hash = 0;
    std::string last;
};

int j_opendir(void *, void *node, void **handle)
{
    if (!inode_is_dir(I(node)))
        return ZE_ENOTDIR;
    *handle = new dir_handle;
    return 0;
}
// Closing leaves the handle allocated; j_releasedir is what frees it.
int j_closedir(void *, void *, void *) { return 0; }
int j_releasedir(void *, void *, void *h)
{
    delete static_cast<dir_handle *>(h);
    return 0;
}
int j_rewinddir(void *, void *, void *h)
{
    *static_cast<dir_handle *>(h) = dir_handle{};
    return 0;
}

struct child {
    uint32_t hash;
    std::string name;
    uint64_t ino;
    uint8_t type;
};
int gather_cb(zemt_t *, jobj_drec_t *d, void *arg)
{
    // The name is copied by length into its own string because the list is used after the
    // iteration has ended and the lock is gone.
    fs_name n = drec_name(d);
    static_cast<std::vector<child> *>(arg)->push_back(
        {d->name_hash, std::string(reinterpret_cast<const char *>(n.bytes), n.len), d->file_id,
         static_cast<uint8_t>(d->flags & DREC_TYPE_MASK)});
    return 0;
}

// Every call gathers the whole directory again and then skips to the place saved in the handle, so
// no iterator stays open between calls. *count is the limit on entry and the number of records
// written on return.
int j_readdir(void *fs, void *node, void *hp, int *count, void *buf, size_t size)
{
    zemt_t *v = V(fs);
    jobj_inode_t *dir = I(node);
    auto *h = static_cast<dir_handle *>(hp);
    std::vector<child> kids;
    inode_rdlock(dir);
    int err = iterate_dir_children(v, dir, gather_cb, &kids);
    const uint64_t parent = dir->hdr.oid == FS_ROOT_DIR_INO ? FS_ROOT_DIR_INO : dir->parent_id;
    inode_unlock(dir);
    if (err) {
        *count = 0;
        return err;
    }
    size_t i = 0;
    // Skips everything up to and including the last name given out, which relies on children
    // arriving in order of hash, then name. With last (5, b) and children (5, a), (5, b), (7, c),
    // i becomes 2; if b has since been removed, i becomes 1 and c is still next.
    if (h->have_last)
        while (i < kids.size() &&
               (kids[i].hash < h->last_hash || (kids[i].hash == h->last_hash && kids[i].name <= h->last)))
            i++;
    auto *out = static_cast<uint8_t *>(buf);
    size_t used = 0;
    int given = 0;
    while (given < *count) {
        size_t rec;
        if (h->pos < 2) {
            rec = sim_dirent_put(out + used, size - used, h->pos ? parent : dir->hdr.oid, h->pos ? ".." : ".", 4);
            if (!rec)
                break;
            h->pos++;
        } else if (i < kids.size()) {
            rec = sim_dirent_put(out + used, size - used, kids[i].ino, kids[i].name.c_str(), kids[i].type);
            // A record that does not fit comes back as 0. The handle has not moved yet, so the
            // same entry starts the next call.
            if (!rec)
                break;
            h->have_last = true;
            h->last_hash = kids[i].hash;
            h->last = kids[i].name;
            i++;
        } else {
            break;
        }
        used += rec;
        given++;
    }
    *count = given;
    return 0;
}

int j_open(void *, void *, uint32_t, void **handle)
{
    *handle = nullptr;
    return 0;
}
int j_close(void *, void *, void *) { return 0; }
int j_release(void *, void *, void *) { return 0; }

int j_read(void *fs, void *node, void *, uint64_t off, void *buf, size_t *len)
{
    return jfs_read(V(fs), I(node), off, buf, len);
}
int j_write(void *fs, void *node, void *, uint64_t off, const void *buf, size_t *len)
{
    return jfs_write(V(fs), I(node), off, buf, len);
}
int j_getattr(void *fs, void *node, sim_stat *st) { return jfs_getattr(V(fs), I(node), st); }
int j_setattr(void *fs, void *node, const sim_stat *st, uint32_t mask) { return jfs_wstat(V(fs), I(node), st, mask); }
int j_clone(void *fs, void *src, void *tdir, const char *name) { return jfs_clone(V(fs), I(src), I(tdir), name); }

// The layer calls these descriptor slots without checking them.
int j_fd_ctl(void *, void *, uintptr_t, uintptr_t *) { return ZE_EINVAL; }
int j_fd_query(void *, void *, uintptr_t, uint64_t, uintptr_t, uintptr_t *) { return ZE_EINVAL; }
int j_fd_remove(void *, void *, uintptr_t) { return ZE_EINVAL; }

int j_mount(uint64_t mount_id, const char *, uintptr_t d0, uintptr_t, uintptr_t, void **fs, uint64_t *root_ino)
{
    zemt_t *v = reinterpret_cast<zemt_t *>(d0);
    if (!v)
        return ZE_EINVAL;
    jobj_inode_t *root = fs_root_dir(v);
    if (!root)
        return ZE_EIO;
    // The identifier is set before the root vnode is published, and put back to 0 if that fails,
    // so a volume that did not mount keeps no stale one.
    jfs_set_mount_id(v, mount_id);
    if (int err = new_vnode(mount_id, FS_ROOT_DIR_INO, root)) {
        jfs_set_mount_id(v, 0);
        return err;
    }
    *fs = v;
    *root_ino = FS_ROOT_DIR_INO;
    return 0;
}

// A snapshot mount's volume object is its own: it goes with the mount
// (the root and private directories it borrowed stay the live volume's).
int j_unmount(void *fs)
{
    jfs_set_mount_id(V(fs), 0);
    if (V(fs)->zm_base)
        return jfs_release_snapshot_view(V(fs));
    return 0;
}

sim_ops make_ops()
{
    sim_ops o{};
    o.load = j_load;
    o.write_back = j_write_back;
    o.reclaim = j_reclaim;
    o.lookup = j_lookup;
    o.create = j_create;
    o.mkdir = j_mkdir;
    o.symlink = j_symlink;
    o.link = j_link;
    o.rename = j_rename;
    o.remove = j_remove;
    o.rmdir = j_rmdir;
    o.readlink = j_readlink;
    o.opendir = j_opendir;
    o.closedir = j_closedir;
    o.releasedir = j_releasedir;
    o.rewinddir = j_rewinddir;
    o.readdir = j_readdir;
    o.open = j_open;
    o.close = j_close;
    o.release = j_release;
    o.read = j_read;
    o.write = j_write;
    o.getattr = j_getattr;
    o.setattr = j_setattr;
    o.clone = j_clone;
    o.fd_ctl = j_fd_ctl;
    o.fd_query = j_fd_query;
    // Update can share the query stub because both slots take the same arguments and the answer is
    // ZE_EINVAL either way.
    o.fd_update = j_fd_query;
    o.fd_remove = j_fd_remove;
    o.mount = j_mount;
    o.unmount = j_unmount;
    return o;
}

} // namespace

// Filled by a function call during static initialisation, so jfs_register belongs after that, as
// in a test's SetUp.
const sim_ops jfs_sim_ops = make_ops();

sim_fstype *jfs_register(void) { return fstype_register(&jfs_sim_ops, "fs", 0); }
