/*
 * Keeps a small tree of files and directories in memory and serves it to the simulated vnode layer
 * through one table of operations. m_mount builds the instance and its root, and the layer then
 * hands that object and the nodes back as untyped pointers. Names resolve to inode numbers under
 * the instance lock, after which the layer is asked for the vnode, which may come back through
 * m_load. Removal drops the name first and dooms the vnode; the node itself is freed in m_reclaim.
 * Knobs and counters are shared by every mounted instance.
 */
#include "tests/tools/lib/sim_memfs.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/core_util.h"

memfs_knobs g_memfs;

namespace {

// A file uses data and a directory uses children, which maps names to inode numbers rather than
// pointers. A directory's own count stays at 1 when subdirectories are added, since make does not
// touch it.
struct mnode {
    uint64_t ino;
    uint16_t mode;
    int16_t nlink = 1;
    uint64_t parent;
    std::vector<uint8_t> data;
    std::map<std::string, uint64_t> children;
};

// The lock guards the node map and the contents of its nodes. It is not recursive and m_load takes
// it, so it must not be held across a call such as vnode_get that may load a node.
struct memfs {
    uint64_t mount_id;
    uint64_t next_ino = MEMFS_ROOT_INO + 1;
    std::mutex lock;
    std::map<uint64_t, std::unique_ptr<mnode>> nodes;
};

// A directory cursor: pos counts the entries given so far, with 0 and 1 standing for "." and "..",
// and last holds the name of the last child given.
struct mdirh {
    std::string last;
    int pos = 0;
};

bool is_dir(const mnode *n) { return (n->mode & SIM_S_IFMT) == SIM_S_IFDIR; }

int m_load(void *fs, uint64_t ino, int, void **node)
{
    auto *m = static_cast<memfs *>(fs);
    // The wait comes before the instance lock is taken, so other operations on the mount go on
    // while this load is held. A test waits for gate_entered, then sets release_gate under
    // gate_mutex and notifies gate_cv.
    if (g_memfs.gate_ino && ino == g_memfs.gate_ino) {
        std::unique_lock<std::mutex> l(g_memfs.gate_mutex);
        g_memfs.gate_entered = true;
        g_memfs.gate_cv.notify_all();
        g_memfs.gate_cv.wait(l, [] { return g_memfs.release_gate; });
    }
    std::lock_guard<std::mutex> l(m->lock);
    g_memfs.loads++;
    auto it = m->nodes.find(ino);
    if (it == m->nodes.end()) {
        if (!g_memfs.load_any)
            return ZE_ENOENT;
        // The made-up node is in the map but in no directory, so it can be reached by number and
        // not by name.
        auto n = std::make_unique<mnode>();
        n->ino = ino;
        n->mode = SIM_S_IFREG | 0644;
        n->parent = MEMFS_ROOT_INO;
        it = m->nodes.emplace(ino, std::move(n)).first;
    }
    *node = it->second.get();
    return 0;
}

int m_write_back(void *, void *, int)
{
    g_memfs.write_backs++;
    return g_memfs.write_back_error;
}

int m_reclaim(void *fs, void *node, int)
{
    auto *m = static_cast<memfs *>(fs);
    std::lock_guard<std::mutex> l(m->lock);
    g_memfs.reclaims++;
    // Erasing the map entry destroys the mnode, so the node pointer given to the layer is dead
    // afterwards.
    m->nodes.erase(static_cast<mnode *>(node)->ino);
    return 0;
}

int m_lookup(void *fs, void *dirp, const char *name, char **, uint64_t *ino)
{
    auto *m = static_cast<memfs *>(fs);
    auto *dir = static_cast<mnode *>(dirp);
    uint64_t found;
    {
        // The inner scope ends before vnode_get below, because a load would take this lock again
        // and deadlock.
        std::lock_guard<std::mutex> l(m->lock);
        if (!is_dir(dir))
            return ZE_ENOTDIR;
        if (!std::strcmp(name, "."))
            found = dir->ino;
        else if (!std::strcmp(name, ".."))
            found = dir->parent;
        else {
            auto it = dir->children.find(name);
            if (it == dir->children.end())
                return ZE_ENOENT;
            found = it->second;
        }
    }
    void *node;
    if (int err = vnode_get(m->mount_id, found, &node))
        return err;
    *ino = found;
    return 0;
}

// The caller holds the lock. The map owns the new node, and the pointer in out stays good until
// m_reclaim or unmount, since map growth does not move what a unique_ptr points to.
int make(memfs *m, mnode *dir, const char *name, uint16_t mode, mnode **out)
{
    if (!is_dir(dir))
        return ZE_ENOTDIR;
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..") || dir->children.count(name))
        return ZE_EEXIST;
    auto n = std::make_unique<mnode>();
    // Numbers start one above the root, so the first child gets 3, and they are not reused after a
    // removal.
    n->ino = m->next_ino++;
    n->mode = mode;
    n->parent = dir->ino;
    dir->children[name] = n->ino;
    *out = n.get();
    m->nodes.emplace(n->ino, std::move(n));
    return 0;
}

int m_create(void *fs, void *dir, const char *name, uint32_t, uint32_t mode, uint64_t *ino, void **handle)
{
    auto *m = static_cast<memfs *>(fs);
    mnode *n;
    {
        std::lock_guard<std::mutex> l(m->lock);
        // The mask keeps the low twelve permission bits and drops a type the caller may have
        // passed: 0100644 & 0xFFF is 0644, to which the regular-file type is added.
        if (int err = make(m, static_cast<mnode *>(dir), name, static_cast<uint16_t>(SIM_S_IFREG | (mode & 0xFFF)), &n))
            return err;
    }
    // Registers the vnode with its node at hand, after the lock is dropped.
    if (int err = new_vnode(m->mount_id, n->ino, n))
        return err;
    *ino = n->ino;
    *handle = nullptr;
    return 0;
}

int m_mkdir(void *fs, void *dir, const char *name, uint32_t mode)
{
    auto *m = static_cast<memfs *>(fs);
    std::lock_guard<std::mutex> l(m->lock);
    mnode *n;
    // No vnode is made here, unlike in m_create; the directory gets one when it is first looked up
    // and loaded.
    return make(m, static_cast<mnode *>(dir), name, static_cast<uint16_t>(SIM_S_IFDIR | (mode & 0xFFF)), &n);
}

// Drops one link of a child; the last one dooms its vnode.
int unlink_child(memfs *m, mnode *dir, const std::string &name, bool want_dir)
{
    uint64_t ino;
    {
        std::lock_guard<std::mutex> l(m->lock);
        auto it = dir->children.find(name);
        if (it == dir->children.end())
            return ZE_ENOENT;
        mnode *c = m->nodes.at(it->second).get();
        // m_remove refuses a directory and m_rmdir refuses a file, and both checks come before
        // anything is changed.
        if (want_dir != is_dir(c))
            return want_dir ? ZE_ENOTDIR : ZE_EISDIR;
        if (want_dir && !c->children.empty())
            return ZE_ENOTEMPTY;
        dir->children.erase(it);
        ino = c->ino;
        // With two links the count goes from 2 to 1 and the node lives on under its other name;
        // from 1 to 0 falls through to the doom below.
        if (--c->nlink > 0)
            return 0;
    }
    void *node;
    // The vnode may not be in memory, so it is fetched first to have something to doom. The name
    // is already gone by now.
    if (int err = vnode_get(m->mount_id, ino, &node))
        return err;
    vnode_doom(m->mount_id, ino);
    // Gives back the reference vnode_get took. Without this the doomed vnode would stay held and
    // its node would not be reclaimed.
    vnode_rele(sim_vnode_find(m->mount_id, ino), 0);
    return 0;
}

int m_remove(void *fs, void *dir, const char *name) { return unlink_child(static_cast<memfs *>(fs), static_cast<mnode *>(dir), name, false); }
int m_rmdir(void *fs, void *dir, const char *name) { return unlink_child(static_cast<memfs *>(fs), static_cast<mnode *>(dir), name, true); }

int m_link(void *fs, void *dirp, const char *name, void *src)
{
    auto *m = static_cast<memfs *>(fs);
    auto *dir = static_cast<mnode *>(dirp);
    std::lock_guard<std::mutex> l(m->lock);
    if (dir->children.count(name))
        return ZE_EEXIST;
    auto *s = static_cast<mnode *>(src);
    // Both names now share one inode number, and the count that unlink_child steps down is raised
    // to match.
    dir->children[name] = s->ino;
    s->nlink++;
    return 0;
}

int m_rename(void *fs, void *fdir, const char *fname, void *tdir, const char *tname)
{
    auto *m = static_cast<memfs *>(fs);
    auto *fd = static_cast<mnode *>(fdir);
    auto *td = static_cast<mnode *>(tdir);
    // An existing target is unlinked before the lock is taken, since unlink_child locks for
    // itself. It is asked for a file, so a directory as target fails with ZE_EISDIR.
    if (td->children.count(tname))
        if (int err = unlink_child(m, td, tname, false))
            return err;
    std::lock_guard<std::mutex> l(m->lock);
    auto it = fd->children.find(fname);
    if (it == fd->children.end())
        return ZE_ENOENT;
    uint64_t ino = it->second;
    fd->children.erase(it);
    td->children[tname] = ino;
    // Keeps ".." right for a directory that moved to another parent.
    m->nodes.at(ino)->parent = td->ino;
    return 0;
}

int m_opendir(void *, void *node, void **handle)
{
    if (!is_dir(static_cast<mnode *>(node)))
        return ZE_ENOTDIR;
    *handle = new mdirh;
    return 0;
}

int m_closedir(void *, void *, void *) { return 0; }
// The cursor is freed here and not in m_closedir, so it is still usable between the two calls.
int m_releasedir(void *, void *, void *h)
{
    delete static_cast<mdirh *>(h);
    return 0;
}
int m_rewinddir(void *, void *, void *h)
{
    *static_cast<mdirh *>(h) = mdirh{};
    return 0;
}

// On entry count is the most entries wanted, on return the number given; zero means the end or a
// buffer too small for the next entry.
int m_readdir(void *fs, void *node, void *hp, int *count, void *buf, size_t size)
{
    auto *m = static_cast<memfs *>(fs);
    auto *dir = static_cast<mnode *>(node);
    auto *h = static_cast<mdirh *>(hp);
    std::lock_guard<std::mutex> l(m->lock);
    // Resumes by name and not by a saved iterator, which a removal between calls could invalidate.
    // After "b" the next name above it is taken, whether or not "b" still exists. An empty last
    // means no child was given yet.
    auto it = h->pos >= 2 && !h->last.empty() ? dir->children.upper_bound(h->last) : dir->children.begin();
    size_t used = 0;
    int given = 0;
    while (given < *count) {
        std::string name;
        uint64_t ino;
        if (h->pos == 0)
            name = ".", ino = dir->ino;
        else if (h->pos == 1)
            name = "..", ino = dir->parent;
        else if (it != dir->children.end())
            name = it->first, ino = it->second;
        else
            break;
        size_t rec = sim_dirent_put(static_cast<uint8_t *>(buf) + used, size - used, ino, name.c_str(),
                                    mode_to_dtype(m->nodes.at(ino)->mode));
        // The entry did not fit. The cursor has not moved, so the next call starts with the same
        // entry.
        if (!rec)
            break;
        used += rec;
        // Saves the name just given and steps the iterator in one go.
        if (h->pos >= 2)
            h->last = (it++)->first;
        h->pos++;
        given++;
    }
    *count = given;
    return 0;
}

int m_open(void *, void *, uint32_t, void **handle)
{
    *handle = nullptr;
    return 0;
}
int m_close(void *, void *, void *)
{
    g_memfs.closes++;
    return 0;
}
int m_release(void *, void *, void *)
{
    g_memfs.releases++;
    return 0;
}

int m_read(void *fs, void *node, void *, uint64_t off, void *buf, size_t *len)
{
    auto *m = static_cast<memfs *>(fs);
    auto *n = static_cast<mnode *>(node);
    std::lock_guard<std::mutex> l(m->lock);
    // Testing off first keeps the subtraction from wrapping. With 10 bytes of data, a read of 5 at
    // offset 8 gives 2, and one at offset 10 gives 0 without an error.
    size_t n_avail = off >= n->data.size() ? 0 : n->data.size() - off;
    if (*len > n_avail)
        *len = n_avail;
    if (*len)
        std::memcpy(buf, n->data.data() + off, *len);
    return 0;
}

int m_write(void *fs, void *node, void *, uint64_t off, const void *buf, size_t *len)
{
    auto *m = static_cast<memfs *>(fs);
    auto *n = static_cast<mnode *>(node);
    std::lock_guard<std::mutex> l(m->lock);
    // Growth fills the gap with zeros: writing 2 bytes at offset 8 of a 4-byte file makes it 10
    // long, with bytes 4 to 7 zero.
    if (off + *len > n->data.size())
        n->data.resize(off + *len);
    if (*len)
        std::memcpy(n->data.data() + off, buf, *len);
    return 0;
}

int m_getattr(void *fs, void *node, sim_stat *st)
{
    auto *m = static_cast<memfs *>(fs);
    auto *n = static_cast<mnode *>(node);
    std::lock_guard<std::mutex> l(m->lock);
    *st = sim_stat{};
    // Keeps the low 16 bits of the mount id.
    st->st_dev = static_cast<uint16_t>(m->mount_id);
    st->st_mode = n->mode;
    st->st_nlink = n->nlink;
    st->st_ino = n->ino;
    st->st_size = n->data.size();
    return 0;
}

int m_setattr(void *fs, void *node, const sim_stat *st, uint32_t mask)
{
    auto *m = static_cast<memfs *>(fs);
    auto *n = static_cast<mnode *>(node);
    std::lock_guard<std::mutex> l(m->lock);
    // Size is the one attribute applied; requests for others succeed without effect. Growing adds
    // zeros and shrinking drops the tail.
    if (mask & SIM_ATTR_SIZE)
        n->data.resize(st->st_size);
    return 0;
}

int m_mount(uint64_t mount_id, const char *, uintptr_t, uintptr_t, uintptr_t, void **fs, uint64_t *root_ino)
{
    auto *m = new memfs;
    m->mount_id = mount_id;
    auto root = std::make_unique<mnode>();
    root->ino = MEMFS_ROOT_INO;
    root->mode = SIM_S_IFDIR | 0755;
    // The root is its own parent, so ".." at the top stays there.
    root->parent = MEMFS_ROOT_INO;
    mnode *r = root.get();
    m->nodes.emplace(MEMFS_ROOT_INO, std::move(root));
    // The raw pointer was taken before the map became owner. On failure the instance and root are
    // freed and the outputs are left unset.
    if (int err = new_vnode(mount_id, MEMFS_ROOT_INO, r)) {
        delete m;
        return err;
    }
    *fs = m;
    *root_ino = MEMFS_ROOT_INO;
    return 0;
}

int m_unmount(void *fs)
{
    g_memfs.unmounts++;
    delete static_cast<memfs *>(fs);
    return 0;
}

int m_sync(void *)
{
    g_memfs.syncs++;
    return 0;
}

sim_ops make_ops()
{
    // Value-initialised, so operations not assigned below are null.
    sim_ops o{};
    o.load = m_load;
    o.write_back = m_write_back;
    o.reclaim = m_reclaim;
    o.lookup = m_lookup;
    o.create = m_create;
    o.mkdir = m_mkdir;
    o.link = m_link;
    o.rename = m_rename;
    o.remove = m_remove;
    o.rmdir = m_rmdir;
    o.opendir = m_opendir;
    o.closedir = m_closedir;
    o.releasedir = m_releasedir;
    o.rewinddir = m_rewinddir;
    o.readdir = m_readdir;
    o.open = m_open;
    o.close = m_close;
    o.release = m_release;
    o.read = m_read;
    o.write = m_write;
    o.getattr = m_getattr;
    o.setattr = m_setattr;
    o.mount = m_mount;
    o.unmount = m_unmount;
    o.sync = m_sync;
    return o;
}

}  // namespace

// Filled by a call at start-up, so registering from another file's static initialiser could find
// the table still empty.
const sim_ops memfs_ops = make_ops();

// The mutex and condition variable are left alone. No load may be waiting at the gate here:
// clearing release_gate would leave it waiting.
void memfs_reset(void)
{
    g_memfs.load_any = false;
    g_memfs.write_back_error = 0;
    g_memfs.gate_ino = 0;
    g_memfs.gate_entered = false;
    g_memfs.release_gate = false;
    g_memfs.loads = g_memfs.write_backs = g_memfs.reclaims = g_memfs.unmounts = g_memfs.syncs = 0;
    g_memfs.closes = g_memfs.releases = 0;
}

sim_fstype *memfs_register(void) { return fstype_register(&memfs_ops, "memfs", 0); }

// The argument must be the pointer m_mount returned, as it is cast without a check.
uint64_t memfs_mount_id(void *fs) { return static_cast<memfs *>(fs)->mount_id; }
