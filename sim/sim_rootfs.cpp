// "rootfs": the layer's own in-memory tree of directories and symbolic links,
// mounted as the root so that other file systems have somewhere to go.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "nx/core_atomic.h"
#include "nx/core_util.h"
#include "sim/sim_internal.h"
#include "sim/sim_vfs.h"

namespace {

struct rootfs;

// Children of one directory form a doubly linked list through next and prev, headed by the
// parent's child pointer and kept in strcmp order of name. target is set for symbolic links only.
// The root is its own parent, so walking up ends there instead of at a null.
struct rootfs_node {
    char *name;
    // Set once the name is out of the tree. The node can live on after that for as long as its
    // vnode is referenced.
    uint8_t deleted;
    rootfs *inst;
    uint64_t id;
    rootfs_node *parent;
    // Seconds. One value serves as access, modification and change time.
    int64_t time;
    uint32_t owner, group;
    uint16_t mode;
    rootfs_node *next, *prev;
    rootfs_node *child;
    char *target;
};

struct rootfs {
    uint64_t mount_id;
    int32_t nnodes;
    rootfs_node *root;
    // Last inode number handed out. It only grows, so a mount does not give a removed node's
    // number to a new one.
    uint64_t last_id;
    pthread_mutex_t lock;  // "rootfs"
    // Inode number to node. The instance lock covers this table as well as the tree.
    sim_hash *nodes;
};

struct rootfs_dirh {
    pthread_mutex_t lock;  // "rootdirlock"
    // Entries given so far: 0 means "." is next, 1 means "..", and from 2 on the children follow.
    int32_t pos;
    // Name of the last child given, from which the next read resumes. It means something only once
    // pos is above 2.
    char last[SIM_NAME_MAX];
};

constexpr uint64_t ROOT_ID = 1;

int64_t now_sec() { return static_cast<int64_t>(time_now_ns() / 1000000000ULL); }

bool is_dir(const rootfs_node *n) { return (n->mode & SIM_S_IFMT) == SIM_S_IFDIR; }
bool is_dot_or_dotdot(const char *s) { return !std::strcmp(s, ".") || !std::strcmp(s, ".."); }

// Locks the instance unless the caller already holds it.
class InstLock {
public:
    InstLock(rootfs *r, int held) : m_(held ? nullptr : &r->lock) { if (m_) pthread_mutex_lock(m_); }
    ~InstLock() { if (m_) pthread_mutex_unlock(m_); }
private:
    pthread_mutex_t *m_;
};

char *dup_str(const char *s)
{
    size_t n = std::strlen(s) + 1;
    char *c = static_cast<char *>(std::malloc(n));
    if (c)
        std::memcpy(c, s, n);
    return c;
}

rootfs_node *find_child(rootfs_node *dir, const char *name)
{
    for (rootfs_node *c = dir->child; c; c = c->next)
        if (!std::strcmp(c->name, name))
            return c;
    return nullptr;
}

// Takes the node out of its sibling list only. The parent pointer stays and nothing is freed, so
// rename can put the same node back elsewhere.
void unlink_child(rootfs_node *n)
{
    rootfs_node *dir = n->parent;
    if (n->prev)
        n->prev->next = n->next;
    else if (dir->child == n)
        dir->child = n->next;
    if (n->next)
        n->next->prev = n->prev;
    n->next = n->prev = nullptr;
}

// Before the first child whose name compares greater than or equal.
void insert_sorted(rootfs_node *dir, rootfs_node *n)
{
    rootfs_node *prev = nullptr, *c = dir->child;
    // The order is more than cosmetic: rfs_readdir finds its place again by comparing names, and
    // would skip or repeat entries in an unsorted list.
    while (c && std::strcmp(c->name, n->name) < 0) {
        prev = c;
        c = c->next;
    }
    n->prev = prev;
    n->next = c;
    if (c)
        c->prev = n;
    if (prev)
        prev->next = n;
    else
        dir->child = n;
    n->parent = dir;
}

void free_node(rootfs_node *n)
{
    std::free(n->name);
    std::free(n->target);
    core_free(n, sizeof(*n));
}

// A non-zero locked says the caller already holds the instance lock. The lock is then left alone,
// since taking a plain mutex twice on one thread would hang.
int rfs_load(void *fs, uint64_t ino, int locked, void **node)
{
    auto *r = static_cast<rootfs *>(fs);
    InstLock l(r, locked);
    return sim_hash_lookup(r->nodes, ino, 0, node);
}

int rfs_noop_node(void *, void *, int) { return 0; }

// Final end of a node: out of the table first, so that no load can find it, then freed. The
// sibling list is not touched here, because drop_node has already unlinked a removed node.
int rfs_reclaim(void *fs, void *node, int locked)
{
    auto *r = static_cast<rootfs *>(fs);
    auto *n = static_cast<rootfs_node *>(node);
    {
        InstLock l(r, locked);
        sim_hash_remove(r->nodes, n->id, 0);
    }
    atomic_add_32(&r->nnodes, -1);
    free_node(n);
    return 0;
}

// Resolves one name in a directory. On success either *target holds a copy of a link's text, which
// the caller frees, and *ino is left alone, or *ino is set and a vnode reference has been taken
// for the caller.
int rfs_lookup(void *fs, void *dirp, const char *name, char **target, uint64_t *ino)
{
    auto *r = static_cast<rootfs *>(fs);
    auto *dir = static_cast<rootfs_node *>(dirp);
    SimLocked l(&r->lock);
    if (!is_dir(dir))
        return ZE_ENOTDIR;
    // A removed directory can still be reached through an open reference. Even "." fails in it.
    if (dir->deleted)
        return ZE_ENOENT;
    rootfs_node *n;
    if (!std::strcmp(name, "."))
        n = dir;
    else if (!std::strcmp(name, ".."))
        n = dir->parent;
    else if (!(n = find_child(dir, name)))
        return ZE_ENOENT;
    // A null target means the caller wants the link itself, which then goes through the inode path
    // below. "." and ".." are never treated as links.
    if (target && (n->mode & SIM_S_IFMT) == SIM_S_IFLNK && n != dir && n != dir->parent)
        return sim_path_copy(n->target, target);
    void *got;
    // Taken under the instance lock, so the node cannot be removed between finding its name and
    // holding its vnode.
    if (int err = vnode_get(r->mount_id, n->id, &got))
        return err;
    *ino = n->id;
    return 0;
}

int rfs_noop(void *, void *) { return 0; }

// Makes a node in dir; the caller holds the instance lock.
int make_node(rootfs *r, rootfs_node *dir, const char *name, uint16_t mode, rootfs_node **out)
{
    if (!is_dir(dir))
        return ZE_ENOTDIR;
    if (dir->deleted)
        return ZE_ENOENT;
    // "." and ".." are not stored as children, so find_child alone would let them be created.
    if (is_dot_or_dotdot(name) || find_child(dir, name))
        return ZE_EEXIST;
    auto *n = static_cast<rootfs_node *>(core_calloc(1, sizeof(rootfs_node)));
    char *copy = dup_str(name);
    if (!n || !copy) {
        core_free(n, sizeof(*n));
        std::free(copy);
        return ZE_ENOMEM;
    }
    n->name = copy;
    n->inst = r;
    // The root has number 1, so the first node made gets 2. A number is used up even if the table
    // insert below fails.
    n->id = ++r->last_id;
    n->mode = mode;
    n->time = dir->time = now_sec();
    // The table comes before the directory list: if the insert fails, the node is not yet linked
    // anywhere and can simply be freed.
    if (sim_hash_insert(r->nodes, n->id, 0, n) != 0) {
        free_node(n);
        return ZE_ENOMEM;
    }
    insert_sorted(dir, n);
    atomic_add_32(&r->nnodes, 1);
    *out = n;
    return 0;
}

int rfs_mkdir(void *fs, void *dir, const char *name, uint32_t mode)
{
    auto *r = static_cast<rootfs *>(fs);
    SimLocked l(&r->lock);
    rootfs_node *n;
    return make_node(r, static_cast<rootfs_node *>(dir), name, static_cast<uint16_t>(SIM_S_IFDIR | (mode & 0xFFF)), &n);
}

int rfs_symlink(void *fs, void *dir, const char *name, const char *target)
{
    auto *r = static_cast<rootfs *>(fs);
    // Copied before the node exists, so running out of memory here leaves no link without a target
    // in the tree.
    char *copy = dup_str(target);
    if (!copy)
        return ZE_ENOMEM;
    SimLocked l(&r->lock);
    rootfs_node *n;
    if (int err = make_node(r, static_cast<rootfs_node *>(dir), name, SIM_S_IFLNK, &n)) {
        std::free(copy);
        return err;
    }
    // Still under the lock that made the node, so a lookup cannot meet the link while its target
    // is null.
    n->target = copy;
    return 0;
}

// Takes a node out of the tree and dooms its vnode; the node goes when the
// vnode's last reference does. Instance lock held.
int drop_node(rootfs *r, rootfs_node *n)
{
    // This reference keeps the node alive through the steps below, whatever dooming does.
    void *got;
    if (int err = vnode_get(r->mount_id, n->id, &got))
        return err;
    // If dooming fails, the node is still linked and not marked deleted, so the tree is as it was
    // before the call.
    if (int err = vnode_doom(r->mount_id, n->id)) {
        vnode_rele_by_id(r->mount_id, n->id);
        return err;
    }
    unlink_child(n);
    n->deleted = 1;
    // May be the last reference, after which n can be gone. Callers must not touch the node once
    // drop_node has succeeded.
    vnode_rele_by_id(r->mount_id, n->id);
    return 0;
}

// Shared by remove and rmdir; want_dir says which kind the name must be. A directory is removed
// only when it has no children, so a removal does not strand a subtree.
int remove_common(void *fs, void *dirp, const char *name, bool want_dir)
{
    auto *r = static_cast<rootfs *>(fs);
    auto *dir = static_cast<rootfs_node *>(dirp);
    SimLocked l(&r->lock);
    if (!is_dir(dir))
        return ZE_ENOTDIR;
    if (is_dot_or_dotdot(name))
        return ZE_EINVAL;
    rootfs_node *n = find_child(dir, name);
    if (!n)
        return ZE_ENOENT;
    if (want_dir && !is_dir(n))
        return ZE_ENOTDIR;
    if (!want_dir && is_dir(n))
        return ZE_EISDIR;
    if (n == r->root)
        return ZE_EBUSY;
    if (is_dir(n) && n->child)
        return ZE_ENOTEMPTY;
    if (int err = drop_node(r, n))
        return err;
    dir->time = now_sec();
    return 0;
}

int rfs_remove(void *fs, void *dir, const char *name) { return remove_common(fs, dir, name, false); }
int rfs_rmdir(void *fs, void *dir, const char *name) { return remove_common(fs, dir, name, true); }

// Moves the node itself, so its inode number, children and open references carry over. An existing
// target is dropped first.
int rfs_rename(void *fs, void *fdirp, const char *fname, void *tdirp, const char *tname)
{
    auto *r = static_cast<rootfs *>(fs);
    auto *fdir = static_cast<rootfs_node *>(fdirp);
    auto *tdir = static_cast<rootfs_node *>(tdirp);
    SimLocked l(&r->lock);
    if (!is_dir(fdir) || !is_dir(tdir))
        return ZE_ENOTDIR;
    if (is_dot_or_dotdot(fname))
        return ZE_EPERM;
    rootfs_node *n = find_child(fdir, fname);
    if (!n)
        return ZE_ENOENT;
    if (is_dot_or_dotdot(tname))
        return ZE_EPERM;
    rootfs_node *old = find_child(tdir, tname);
    // Both names lead to the same entry, so there is nothing to move, and dropping old would
    // destroy the source.
    if (old == n)
        return 0;
    // Climbs from the target directory to the root and refuses if it meets the moved node. Moving
    // /a into /a/b would otherwise make a loop cut off from the root.
    for (rootfs_node *p = tdir;; p = p->parent) {
        if (p == n)
            return ZE_EINVAL;
        if (p == r->root)
            break;
    }
    size_t tlen = std::strlen(tname);
    // The buffer grows before anything is dropped or unlinked, so running out of memory leaves
    // both names in place. A shorter name reuses the old buffer: "abcd" to "xy" needs no
    // allocation.
    if (tlen > std::strlen(n->name)) {
        char *grown = static_cast<char *>(std::realloc(n->name, tlen + 1));
        if (!grown)
            return ZE_ENOMEM;
        n->name = grown;
    }
    if (old) {
        if (old == r->root)
            return ZE_EBUSY;
        if (is_dir(old) && old->child)
            return ZE_ENOTEMPTY;
        if (int err = drop_node(r, old))
            return err;
    }
    unlink_child(n);
    // The name changes between unlinking and inserting: insert_sorted places the node by its name,
    // so the new one must be there first.
    std::memcpy(n->name, tname, tlen + 1);
    insert_sorted(tdir, n);
    fdir->time = tdir->time = now_sec();
    return 0;
}

int rfs_readlink(void *fs, void *node, char *buf, size_t *len)
{
    auto *r = static_cast<rootfs *>(fs);
    auto *n = static_cast<rootfs_node *>(node);
    SimLocked l(&r->lock);
    if ((n->mode & SIM_S_IFMT) != SIM_S_IFLNK)
        return ZE_EINVAL;
    size_t full = std::strlen(n->target);
    // Copies no terminating zero and reports the full length even when the text was cut: "abcdef"
    // with room for 4 copies "abcd" and sets *len to 6.
    std::memcpy(buf, n->target, full < *len ? full : *len);
    *len = full;
    return 0;
}

int rfs_opendir(void *fs, void *node, void **handle)
{
    if (!is_dir(static_cast<rootfs_node *>(node)))
        return ZE_ENOTDIR;
    // Zeroed memory is the starting state: position 0 and an empty last name.
    auto *h = static_cast<rootfs_dirh *>(core_calloc(1, sizeof(rootfs_dirh)));
    if (!h)
        return ZE_ENOMEM;
    if (mutex_init_named(&h->lock, "rootdirlock") != 0) {
        core_free(h, sizeof(*h));
        return ZE_EINVAL;
    }
    *handle = h;
    return 0;
}

// The handle stays valid after close, because a call on another thread may still be using it;
// rfs_releasedir frees it.
int rfs_closedir(void *, void *, void *) { return 0; }

int rfs_releasedir(void *, void *, void *handle)
{
    auto *h = static_cast<rootfs_dirh *>(handle);
    mutex_destroy(&h->lock);
    core_free(h, sizeof(*h));
    return 0;
}

int rfs_rewinddir(void *, void *, void *handle)
{
    auto *h = static_cast<rootfs_dirh *>(handle);
    SimLocked l(&h->lock);
    h->pos = 0;
    h->last[0] = 0;
    return 0;
}

// Gives up to *count entries and sets *count to the number written. The handle remembers a name,
// not a node pointer, so children may be added or removed between calls.
int rfs_readdir(void *fs, void *node, void *handle, int *count, void *buf, size_t size)
{
    auto *r = static_cast<rootfs *>(fs);
    auto *dir = static_cast<rootfs_node *>(node);
    auto *h = static_cast<rootfs_dirh *>(handle);
    // Instance lock first, then handle lock. Code that needs both must keep this order.
    SimLocked l(&r->lock);
    SimLocked hl(&h->lock);
    rootfs_node *child = dir->child;
    // Resumes at the first name greater than the last one given. With children a, b, c and a count
    // of 3, the first call gives ".", ".." and "a", leaving pos at 3; the next call starts at "b".
    if (h->pos > 2)
        while (child && std::strcmp(child->name, h->last) <= 0)
            child = child->next;
    auto *out = static_cast<uint8_t *>(buf);
    size_t used = 0;
    int given = 0;
    rootfs_node *last = nullptr;
    while (given < *count) {
        const char *name;
        uint64_t ino;
        uint16_t mode;
        if (h->pos == 0) {
            name = ".", ino = dir->id, mode = dir->mode;
        } else if (h->pos == 1) {
            name = "..", ino = dir->parent->id, mode = dir->parent->mode;
        } else if (child) {
            name = child->name, ino = child->id, mode = child->mode;
        } else {
            break;
        }
        size_t rec = sim_dirent_put(out + used, size - used, ino, name, mode_to_dtype(mode));
        // No room left: pos has not moved, so this entry comes first in the next call. A count of
        // 0 therefore means the end, or a buffer too small for even one record.
        if (rec == 0)
            break;
        used += rec;
        if (h->pos >= 2) {
            last = child;
            child = child->next;
        }
        h->pos++;
        given++;
    }
    if (given > 0 && h->pos >= 3 && last) {
        std::strncpy(h->last, last->name, sizeof(h->last) - 1);
        h->last[sizeof(h->last) - 1] = 0;
    }
    *count = given;
    return 0;
}

int rfs_getattr(void *fs, void *node, sim_stat *st)
{
    auto *r = static_cast<rootfs *>(fs);
    auto *n = static_cast<rootfs_node *>(node);
    SimLocked l(&r->lock);
    *st = sim_stat{};
    // Only the low 16 bits of the mount id fit here.
    st->st_dev = static_cast<uint16_t>(r->mount_id);
    st->st_mode = n->mode;
    st->st_nlink = 1;
    st->st_ino = n->id;
    st->st_uid = n->owner;
    st->st_gid = n->group;
    st->st_atime_sec = st->st_mtime_sec = st->st_ctime_sec = n->time;
    return 0;
}

int rfs_setattr(void *fs, void *node, const sim_stat *st, uint32_t mask)
{
    auto *r = static_cast<rootfs *>(fs);
    auto *n = static_cast<rootfs_node *>(node);
    // Nodes here have no contents to resize. The check comes before any change, so a mask that
    // includes size alters nothing.
    if (mask & SIM_ATTR_SIZE)
        return ZE_EINVAL;
    SimLocked l(&r->lock);
    // The type bits stay, so a mode change cannot turn a directory into a link.
    if (mask & SIM_ATTR_MODE)
        n->mode = static_cast<uint16_t>((n->mode & SIM_S_IFMT) | (st->st_mode & 0xFFF));
    if (mask & SIM_ATTR_UID)
        n->owner = st->st_uid;
    if (mask & SIM_ATTR_GID)
        n->group = st->st_gid;
    if (mask & SIM_ATTR_MTIME)
        n->time = st->st_mtime_sec;
    // Comes after the modification time and writes the same field: when both are asked for, the
    // access time wins.
    if (mask & SIM_ATTR_ATIME)
        n->time = st->st_atime_sec;
    return 0;
}

// Frees every node the instance still has, removed ones included (they live
// on in the node table until reclaimed).
void free_instance(rootfs *r)
{
    while (r->nodes && r->nodes->head) {
        auto *n = static_cast<rootfs_node *>(r->nodes->head->value);
        sim_hash_remove(r->nodes, n->id, 0);
        free_node(n);
    }
    sim_hash_destroy(r->nodes);
    mutex_destroy(&r->lock);
    core_free(r, sizeof(*r));
}

int rfs_mount(uint64_t mount_id, const char *source, uintptr_t, uintptr_t d1, uintptr_t d2, void **fs,
              uint64_t *root_ino)
{
    // An in-memory tree has no source and takes no extra mount data.
    if (source || d1 || d2)
        return ZE_EINVAL;
    auto *r = static_cast<rootfs *>(core_calloc(1, sizeof(rootfs)));
    auto *root = static_cast<rootfs_node *>(core_calloc(1, sizeof(rootfs_node)));
    if (!r || !root) {
        core_free(r, sizeof(*r));
        core_free(root, sizeof(*root));
        return ZE_ENOMEM;
    }
    r->mount_id = mount_id;
    r->last_id = ROOT_ID;
    // A failed mutex or table is out of memory in all but name.
    if (mutex_init_named(&r->lock, "rootfs") != 0 || !(r->nodes = sim_hash_create())) {
        core_free(root, sizeof(*root));
        core_free(r, sizeof(*r));
        return ZE_ENOMEM;
    }
    root->inst = r;
    root->id = ROOT_ID;
    root->parent = root;
    root->mode = SIM_S_IFDIR | 0777;
    root->time = now_sec();
    r->root = root;
    int err = sim_hash_insert(r->nodes, ROOT_ID, 0, root);
    if (err == 0)
        err = new_vnode(mount_id, ROOT_ID, root);
    if (err) {
        free_instance(r);
        return err;
    }
    *fs = r;
    *root_ino = ROOT_ID;
    return 0;
}

int rfs_unmount(void *fs)
{
    free_instance(static_cast<rootfs *>(fs));
    return 0;
}

sim_ops make_rootfs_ops()
{
    sim_ops o{};
    o.load = rfs_load;
    o.write_back = rfs_noop_node;
    o.reclaim = rfs_reclaim;
    o.lookup = rfs_lookup;
    o.node_op = rfs_noop;
    o.mkdir = rfs_mkdir;
    o.symlink = rfs_symlink;
    o.rename = rfs_rename;
    o.remove = rfs_remove;
    o.rmdir = rfs_rmdir;
    o.readlink = rfs_readlink;
    o.opendir = rfs_opendir;
    o.closedir = rfs_closedir;
    o.releasedir = rfs_releasedir;
    o.rewinddir = rfs_rewinddir;
    o.readdir = rfs_readdir;
    o.getattr = rfs_getattr;
    o.setattr = rfs_setattr;
    o.mount = rfs_mount;
    o.unmount = rfs_unmount;
    return o;
}

}  // namespace

const sim_ops rootfs_ops = make_rootfs_ops();

size_t sim_dirent_put(void *buf, size_t room, uint64_t ino, const char *name, uint8_t type)
{
    size_t namlen = std::strlen(name);
    // Both limits give 0, which callers read as "did not fit"; a written record is never that
    // short.
    size_t rec = sim_dirent_reclen(namlen);
    // The whole record must fit: the next entry starts rec bytes further.
    if (namlen >= SIM_NAME_MAX || room < rec)
        return 0;
    // Callers' buffers need not be aligned: fields go in by copy.
    auto *d = static_cast<uint8_t *>(buf);
    uint16_t rec16 = static_cast<uint16_t>(rec), nl16 = static_cast<uint16_t>(namlen);
    // Clears the header up to the name, so header bytes not set below do not carry old buffer
    // contents.
    std::memset(d, 0, offsetof(sim_dirent, d_name));
    std::memcpy(d + offsetof(sim_dirent, d_ino), &ino, sizeof(ino));
    std::memcpy(d + offsetof(sim_dirent, d_reclen), &rec16, sizeof(rec16));
    std::memcpy(d + offsetof(sim_dirent, d_namlen), &nl16, sizeof(nl16));
    d[offsetof(sim_dirent, d_type)] = type;
    std::memcpy(d + offsetof(sim_dirent, d_name), name, namlen + 1);
    return rec;
}
