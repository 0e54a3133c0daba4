// Path checks and lookup, descriptor tables, open-file objects and the
// system-call stand-ins of the simulated layer.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nx/core_atomic.h"
#include "nx/core_util.h"
#include "sim/sim_internal.h"
#include "sim/sim_vfs.h"

namespace {

const sim_ops &ops_of(const sim_vnode *vp) { return vp->mount->type->ops; }
void *fs_of(const sim_vnode *vp) { return vp->mount->fs; }

// Owns one vnode reference; releases it on every exit unless handed on.
class VnodeRef {
public:
    VnodeRef() = default;
    explicit VnodeRef(sim_vnode *vp) : vp_(vp) {}
    ~VnodeRef() { reset(); }
    VnodeRef(const VnodeRef &) = delete;
    VnodeRef &operator=(const VnodeRef &) = delete;
    // Gives the slot to fill and first drops the reference already held. Take the new reference
    // before calling this, because dropping the old one could otherwise free the vnode about to be
    // stored.
    sim_vnode **out() { reset(); return &vp_; }
    sim_vnode *get() const { return vp_; }
    sim_vnode *operator->() const { return vp_; }
    // Hands the reference to the caller; the destructor then has nothing to release.
    sim_vnode *release() { sim_vnode *v = vp_; vp_ = nullptr; return v; }
    void reset() { if (vp_) vnode_rele(vp_, 0); vp_ = nullptr; }
private:
    sim_vnode *vp_ = nullptr;
};

// Owns one use of an open-file object.
class FileUse {
public:
    explicit FileUse(sim_file *f) : f_(f) {}
    ~FileUse() { if (f_) file_release(f_); }
    FileUse(const FileUse &) = delete;
    FileUse &operator=(const FileUse &) = delete;
    sim_file *operator->() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
private:
    sim_file *f_;
};

// Owns a path copy made by sim_path_copy.
struct PathCopy {
    char *p = nullptr;
    ~PathCopy() { std::free(p); }
};

sim_fdtable *table_of(int ctx)
{
    // The kernel context never gets a descriptor table.
    return ctx == 0 ? nullptr : g_sim.fdt;
}

// For the calls that report through sim_errno: stores the positive code and returns it negated.
// Other calls here, such as sys_stat and sys_mkdir, return the positive code and leave sim_errno
// alone, so check each call's form before testing its result.
int with_errno(int err)
{
    sim_errno = err;
    return -err;
}

// One bit per slot, 32 to a word: slot 37 is bit 5 of word 1.
bool bit_get(const uint32_t *bm, uint32_t i) { return (bm[i / 32] >> (i % 32)) & 1; }
void bit_put(uint32_t *bm, uint32_t i, bool v)
{
    if (v)
        bm[i / 32] |= 1u << (i % 32);
    else
        bm[i / 32] &= ~(1u << (i % 32));
}

// Runs when the last use ends. The handle is released while the vnode is still held, since the
// file system is given the vnode's node; only then does the file's vnode reference go.
void file_free(sim_file *f)
{
    sim_vnode *vp = f->vnode;
    const sim_ops &o = ops_of(vp);
    if (f->kind == SIM_FILE_REG && o.release)
        o.release(fs_of(vp), vp->node, f->handle);
    else if (f->kind == SIM_FILE_DIR && o.releasedir)
        o.releasedir(fs_of(vp), vp->node, f->handle);
    vnode_rele(vp, 0);
    core_free(f, sizeof(*f));
}

// Takes no vnode reference and leaves both counts at zero. The caller's reference passes to the
// file only once fd_alloc has succeeded.
sim_file *file_new(uint16_t kind, sim_vnode *vp, void *handle, uint32_t flags)
{
    auto *f = static_cast<sim_file *>(core_calloc(1, sizeof(sim_file)));
    if (f) {
        f->kind = kind;
        f->vnode = vp;
        f->handle = handle;
        f->flags = flags;
    }
    return f;
}

// The file system's close of a handle, for either kind.
int close_handle(uint16_t kind, sim_vnode *vp, void *handle)
{
    const sim_ops &o = ops_of(vp);
    auto fn = kind == SIM_FILE_REG ? o.close : o.closedir;
    return fn ? fn(fs_of(vp), vp->node, handle) : ZE_EINVAL;
}

void release_handle(uint16_t kind, sim_vnode *vp, void *handle)
{
    const sim_ops &o = ops_of(vp);
    auto fn = kind == SIM_FILE_REG ? o.release : o.releasedir;
    if (fn)
        fn(fs_of(vp), vp->node, handle);
}

bool is_dotdot(const std::string &s) { return s == ".."; }

}  // namespace

// ---- Descriptor tables ------------------------------------------------------------

sim_fdtable *sim_fdtable_create(uint32_t nslots)
{
    auto *t = static_cast<sim_fdtable *>(core_calloc(1, sizeof(sim_fdtable)));
    if (!t)
        return nullptr;
    // Rounds up to whole words: 33 slots need 2.
    uint32_t words = (nslots + 31) / 32;
    t->inuse = static_cast<uint32_t *>(core_calloc(words, sizeof(uint32_t)));
    t->fdflags = static_cast<uint32_t *>(core_calloc(words, sizeof(uint32_t)));
    t->files = static_cast<sim_file **>(core_calloc(nslots, sizeof(sim_file *)));
    // The mutex comes last in the test, so on the failure path it has never been set up and needs
    // no destroy.
    if (!t->inuse || !t->fdflags || !t->files || mutex_init_named(&t->lock, "fdlock") != 0) {
        core_free(t->inuse, words * sizeof(uint32_t));
        core_free(t->fdflags, words * sizeof(uint32_t));
        core_free(t->files, nslots * sizeof(sim_file *));
        core_free(t, sizeof(*t));
        return nullptr;
    }
    t->refcount = 1;
    t->nslots = nslots;
    return t;
}

// Frees only the table and does not look at the files in it, so sim_fdtable_close_all has to run
// first. The count in refcount is not consulted.
void sim_fdtable_destroy(sim_fdtable *t)
{
    if (!t)
        return;
    uint32_t words = (t->nslots + 31) / 32;
    core_free(t->inuse, words * sizeof(uint32_t));
    core_free(t->fdflags, words * sizeof(uint32_t));
    core_free(t->files, t->nslots * sizeof(sim_file *));
    mutex_destroy(&t->lock);
    core_free(t, sizeof(*t));
}

void sim_fdtable_close_all(sim_fdtable *t)
{
    for (uint32_t i = 0; t && i < t->nslots; i++)
        if (sim_file *f = t->files[i])
            fd_close(1, static_cast<int>(i), f->kind);
}

void sim_kctx_teardown(void)
{
    if (sim_vnode *cwd = g_sim.kctx_cwd) {
        // Cleared before the release, so the context never points at a vnode whose reference is
        // gone.
        g_sim.kctx_cwd = nullptr;
        vnode_rele(cwd, 0);
    }
}

// Puts the file in the lowest free slot and returns its number, or a negative error. On failure
// the counts are taken back but the file is not freed; it still belongs to the caller.
int fd_alloc(int ctx, sim_file *f, int fdflag)
{
    if (!f)
        return -ZE_EBADF;
    sim_fdtable *t = table_of(ctx);
    if (!t)
        return -ZE_EBADF;
    // Two counts: usecount covers descriptors and running calls, opencount only descriptors. Both
    // rise before the file appears in the table, because another thread could close the descriptor
    // as soon as it is visible.
    atomic_add_32(&f->usecount, 1);
    atomic_add_32(&f->opencount, 1);
    SimLocked lock(&t->lock);
    for (uint32_t w = 0; w * 32 < t->nslots; w++) {
        // Skips full words: with slots 0 to 31 taken, the search starts at 32.
        if (t->inuse[w] == UINT32_MAX)
            continue;
        // The second limit matters in the last word when nslots is not a multiple of 32: with 40
        // slots, bits 8 to 31 of word 1 are not slots.
        for (uint32_t i = w * 32; i < (w + 1) * 32 && i < t->nslots; i++) {
            if (bit_get(t->inuse, i))
                continue;
            bit_put(t->inuse, i, true);
            bit_put(t->fdflags, i, fdflag != 0);
            t->files[i] = f;
            return static_cast<int>(i);
        }
    }
    atomic_add_32(&f->opencount, -1);
    // The atomic add gives the value from before the change, so 0 or less here means the count was
    // already used up.
    if (atomic_add_32(&f->usecount, -1) <= 0)
        sim_panic("sim/sim_vfs:2825: BAD file rcnt\n");
    return -ZE_EMFILE;
}

// Finds the file and adds a use, which the caller gives back with file_release. kinds is a mask,
// so a caller may accept several kinds at once.
sim_file *fd_lookup(int ctx, int fd, uint16_t kinds)
{
    sim_fdtable *t = table_of(ctx);
    if (!t || fd < 0 || static_cast<uint32_t>(fd) >= t->nslots)
        return nullptr;
    SimLocked lock(&t->lock);
    sim_file *f = t->files[fd];
    if (!bit_get(t->inuse, fd) || !f || !(f->kind & kinds))
        return nullptr;
    // Counted while the table lock is held: once it is dropped, a close on another thread could
    // otherwise free the file.
    atomic_add_32(&f->usecount, 1);
    return f;
}

void file_release(sim_file *f)
{
    int32_t before = atomic_add_32(&f->usecount, -1);
    if (before <= 0)
        sim_panic("sim/sim_vfs:2736: BAD vnode rcnt\n");
    if (before == 1)
        file_free(f);
}

// Unlike the lookup, the kind must match exactly, so sys_close refuses a directory descriptor and
// sys_closedir a regular one.
int fd_close(int ctx, int fd, uint16_t kind)
{
    sim_fdtable *t = table_of(ctx);
    if (!t || fd < 0 || static_cast<uint32_t>(fd) >= t->nslots)
        return ZE_EBADF;
    sim_file *f;
    {
        SimLocked lock(&t->lock);
        f = t->files[fd];
        if (!bit_get(t->inuse, fd) || !f || f->kind != kind)
            return ZE_EBADF;
        // The slot is emptied under the lock before the handle is closed. Two closes of one number
        // therefore cannot both get the file, and no new lookup finds it.
        t->files[fd] = nullptr;
        bit_put(t->inuse, fd, false);
        bit_put(t->fdflags, fd, false);
    }
    int err = 0;
    // The file system's close runs with the last descriptor, even while another thread is inside a
    // read. That read still holds a use, so the file is freed later, by its file_release.
    if (atomic_add_32(&f->opencount, -1) == 1)
        err = close_handle(f->kind, f->vnode, f->handle);
    int32_t before = atomic_add_32(&f->usecount, -1);
    if (before <= 0)
        sim_panic("sim/sim_vfs:2865: BAD file rcnt\n");
    if (before == 1)
        file_free(f);
    return err;
}

// ---- Paths -----------------------------------------------------------------------------

int sim_path_copy(const char *path, char **copy)
{
    *copy = nullptr;
    if (!path)
        return 0;
    size_t len = std::strlen(path);
    if (len == 0)
        return ZE_ENOENT;
    if (len >= SIM_PATH_MAX)
        return ZE_ENAMETOOLONG;
    size_t run = 0;
    for (size_t i = 0; i < len; i++) {
        // Length of the current component, back to zero at each slash. The limit leaves room for
        // the terminator, so every component fits a SIM_NAME_MAX buffer; get_dir_fd copies without
        // a check on the strength of this.
        run = path[i] == '/' ? 0 : run + 1;
        if (run >= SIM_NAME_MAX)
            return ZE_ENAMETOOLONG;
    }
    // A trailing slash gets a dot: "a/b/" becomes "a/b/.". The final step is then a lookup inside
    // b, which fails unless b is a directory, and a link at b is followed because it is no longer
    // last.
    bool dot = path[len - 1] == '/';
    char *c = static_cast<char *>(std::malloc(len + (dot ? 2 : 1)));
    if (!c)
        return ZE_ENOMEM;
    std::memcpy(c, path, len);
    if (dot)
        c[len++] = '.';
    c[len] = 0;
    *copy = c;
    return 0;
}

// Walks a path one component at a time, with cur owning a reference on the place reached so far.
// It crosses mounts in both directions and expands links by rewriting the path. On success the
// caller gets cur's reference; on an error cur's destructor drops it.
int namei(int ctx, int dirfd, char **pathp, int follow, sim_vnode **out)
{
    const char *p0 = pathp ? *pathp : nullptr;
    VnodeRef cur;
    size_t pos = 0;
    std::string path = p0 ? p0 : "";
    if (p0 && path[0] == '/') {
        while (pos < path.size() && path[pos] == '/')
            pos++;
        sim_vref(g_sim.rootvp);
        *cur.out() = g_sim.rootvp;
    } else if (dirfd < 0) {
        // Held until the reference is taken, because sys_chdir can swap the directory and release
        // the old one.
        SimLocked lock(&g_sim.kctx_lock);
        // Before any change of directory, relative lookups start at the root.
        sim_vnode *start = g_sim.kctx_cwd ? g_sim.kctx_cwd : g_sim.rootvp;
        sim_vref(start);
        *cur.out() = start;
    } else {
        // The use keeps the file, and with it the vnode, alive until cur has a reference of its
        // own.
        FileUse f(fd_lookup(ctx, dirfd, SIM_FILE_ANY));
        if (!f)
            return ZE_EBADF;
        sim_vref(f->vnode);
        *cur.out() = f->vnode;
    }
    int links = 0;
    while (p0) {
        while (pos < path.size() && path[pos] == '/')
            pos++;
        if (pos >= path.size())
            break;
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        std::string comp = path.substr(pos, end - pos);
        pos = end;
        // True if anything but slashes follows. Links in the middle of a path are followed always,
        // the last one only if follow is set: in "a/b", a has more and b has not.
        bool more = path.find_first_not_of('/', pos) != std::string::npos;
        // The root of a mounted file system has no parent of its own outside the mount. The walk
        // first steps down to the directory it covers, so that ".." is looked up there.
        if (is_dotdot(comp) && cur->mount->root == cur.get() && cur->mount->covered) {
            sim_vnode *under = cur->mount->covered;
            // Referenced before cur lets go of the mounted root.
            sim_vref(under);
            *cur.out() = under;
        }
        char *target = nullptr;
        uint64_t ino = 0;
        if (int err = ops_of(cur.get()).lookup(fs_of(cur.get()), cur->node, comp.c_str(),
                                               (follow || more) ? &target : nullptr, &ino))
            return err;
        if (target) {
            std::string t = target;
            std::free(target);
            // Exactly SIM_MAX_LINKS links are allowed in one walk. The limit is what ends a link
            // that leads back to itself.
            if (++links > SIM_MAX_LINKS)
                return ZE_ELOOP;
            // The link's text replaces everything walked so far, and the rest follows it. For
            // "/a/l/b" with l leading to "x" the path becomes "x//b", and cur is still a, so x is
            // looked up next to the link. Doubled slashes are skipped.
            path = t + "/" + path.substr(pos);
            pos = 0;
            // An absolute target starts again at the root instead of in the link's directory.
            if (path[0] == '/') {
                while (pos < path.size() && path[pos] == '/')
                    pos++;
                sim_vref(g_sim.rootvp);
                *cur.out() = g_sim.rootvp;
            }
            continue;
        }
        // No sim_vref here, unlike the other moves of cur: a successful lookup has already taken a
        // reference, as rootfs does with vnode_get, and cur takes that one over.
        sim_vnode *next = sim_vnode_find(cur->mount->id, ino);
        if (!next)
            return ZE_ENOENT;
        *cur.out() = next;
        // Something is mounted on this directory, so the walk continues from the root of that
        // mount and the covered directory stays hidden.
        if (sim_mount *m = cur->covered_by) {
            sim_vnode *top = m->root;
            sim_vref(top);
            *cur.out() = top;
        }
    }
    *out = cur.release();
    return 0;
}

int lookup_path(int ctx, int dirfd, const char *path, int follow, sim_vnode **vp)
{
    PathCopy c;
    if (int err = sim_path_copy(path, &c.p))
        return err;
    return namei(ctx, dirfd, c.p ? &c.p : nullptr, follow, vp);
}

// Splits a path into its last name and the vnode of the directory holding it, for calls that make
// or remove names. "a/b/c" gives "c" and looks up "a/b/."; "c" alone looks up "."; "/c" looks up
// "/.". The last name need not exist, and a link there is not followed.
int get_dir_fd(int ctx, int dirfd, const char *path, char name[SIM_NAME_MAX], sim_vnode **dvp)
{
    if (!path)
        sim_panic("get_dir_fd: assertion \"p != NULL\" failed\n");
    PathCopy c;
    if (int err = sim_path_copy(path, &c.p))
        return err;
    std::string s = c.p;
    size_t slash = s.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::string last = s.substr(start);
    std::memcpy(name, last.c_str(), last.size() + 1);
    // The added dot keeps the directory part from being empty and makes the walk fail if it does
    // not lead to a directory.
    s = s.substr(0, start) + ".";
    char *dir = static_cast<char *>(std::malloc(s.size() + 1));
    if (!dir)
        return ZE_ENOMEM;
    std::memcpy(dir, s.c_str(), s.size() + 1);
    // The old copy goes before c takes the new one, as the destructor frees only one.
    std::free(c.p);
    c.p = dir;
    return namei(ctx, dirfd, &c.p, 1, dvp);
}

// ---- System calls ---------------------------------------------------------------------------

int sys_open(int ctx, int dirfd, const char *path, uint32_t flags, uint32_t mode, int fdflag)
{
    VnodeRef dir, vp;
    char name[SIM_NAME_MAX];
    void *handle = nullptr;
    bool created = false;
    if (flags & SIM_O_CREAT) {
        if (int err = get_dir_fd(ctx, dirfd, path, name, dir.out()))
            return with_errno(err);
        const sim_ops &o = ops_of(dir.get());
        if (!o.create)
            return with_errno(ZE_EINVAL);
        uint64_t ino = 0;
        if (int err = o.create(fs_of(dir.get()), dir->node, name, flags, mode, &ino, &handle))
            return with_errno(err);
        *vp.out() = sim_vnode_find(dir->mount->id, ino);
        if (!vp.get())
            return with_errno(ZE_ENOENT);
        created = true;
    } else {
        if (int err = lookup_path(ctx, dirfd, path, 1, vp.out()))
            return with_errno(err);
        const sim_ops &o = ops_of(vp.get());
        if (!o.open)
            return with_errno(ZE_EINVAL);
        if (int err = o.open(fs_of(vp.get()), vp->node, flags, &handle))
            return with_errno(err);
    }
    sim_file *f = file_new(SIM_FILE_REG, vp.get(), handle, flags);
    int fd = f ? fd_alloc(ctx, f, fdflag) : -ZE_ENOMEM;
    if (f && fd >= 0) {
        // From here on the file owns the vnode reference, which file_free releases. Without this
        // the reference would be dropped twice.
        vp.release();
        return fd;
    }
    int err = -fd;
    // Plain memory release instead of file_free, because the vnode still belongs to vp and is
    // needed for the handle calls below.
    core_free(f, sizeof(sim_file));
    // No descriptor: the handle goes, and a file made for it goes too.
    close_handle(SIM_FILE_REG, vp.get(), handle);
    release_handle(SIM_FILE_REG, vp.get(), handle);
    if (created && ops_of(dir.get()).remove)
        ops_of(dir.get()).remove(fs_of(dir.get()), dir->node, name);
    return with_errno(err);
}

// Common body of read and write: a set rbuf means read, a null one write. Returns the byte count
// or a negative error.
static int64_t read_write(int ctx, int fd, void *rbuf, const void *wbuf, size_t count)
{
    FileUse f(fd_lookup(ctx, fd, SIM_FILE_REG));
    if (!f)
        return -ZE_EBADF;
    uint32_t acc = f->flags & SIM_O_ACCMODE;
    // Refused only for the opposite one-way mode; a file opened for both passes either way.
    if (rbuf ? acc == SIM_O_WRONLY : acc == SIM_O_RDONLY)
        return -ZE_EBADF;
    sim_vnode *vp = f->vnode;
    const sim_ops &o = ops_of(vp);
    size_t len = count;
    int err = rbuf ? (o.read ? o.read(fs_of(vp), vp->node, f->handle, f->offset, rbuf, &len) : ZE_EINVAL)
                   : (o.write ? o.write(fs_of(vp), vp->node, f->handle, f->offset, wbuf, &len) : ZE_EINVAL);
    if (err)
        return -err;
    // len comes back as the number of bytes moved, so a short read of 10 out of 100 advances the
    // offset by 10.
    f->offset += len;
    return static_cast<int64_t>(len);
}

int64_t sys_read(int ctx, int fd, void *buf, size_t count) { return read_write(ctx, fd, buf, nullptr, count); }

int64_t sys_write(int ctx, int fd, const void *buf, size_t count) { return read_write(ctx, fd, nullptr, buf, count); }

// whence is 0 for the start, 1 for the current offset and 2 for the end. With a 100-byte file,
// offset -10 from the end gives 90. Going past the end is allowed.
int64_t sys_lseek(int ctx, int fd, int64_t offset, int whence)
{
    FileUse f(fd_lookup(ctx, fd, SIM_FILE_REG));
    if (!f)
        return -ZE_EBADF;
    // For a file opened to append, the current position counts as the end of the file.
    bool from_end = whence == 2 || (whence == 1 && (f->flags & SIM_O_APPEND));
    uint64_t base;
    if (whence == 0) {
        base = 0;
    } else if (from_end) {
        sim_stat st{};
        sim_vnode *vp = f->vnode;
        if (int err = ops_of(vp).getattr(fs_of(vp), vp->node, &st))
            return -err;
        base = st.st_size;
    } else if (whence == 1) {
        base = f->offset;
    } else {
        return -ZE_EINVAL;
    }
    int64_t result;
    // An offset sum that overflows is as invalid as one below the start.
    if (base > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_add_overflow(static_cast<int64_t>(base), offset, &result) || result < 0) {
        // A sum that is out of range also puts the offset back to 0, whereas an unknown whence
        // leaves it as it was.
        f->offset = 0;
        return -ZE_EINVAL;
    }
    f->offset = static_cast<uint64_t>(result);
    return result;
}

int sys_close(int ctx, int fd) { return fd_close(ctx, fd, SIM_FILE_REG); }

int sys_closedir(int ctx, int fd) { return fd_close(ctx, fd, SIM_FILE_DIR); }

int sys_opendir(int ctx, int dirfd, const char *path, int fdflag)
{
    VnodeRef vp;
    if (int err = lookup_path(ctx, dirfd, path, 1, vp.out()))
        return with_errno(err);
    const sim_ops &o = ops_of(vp.get());
    if (!o.opendir)
        return with_errno(ZE_EINVAL);
    void *handle = nullptr;
    if (int err = o.opendir(fs_of(vp.get()), vp->node, &handle))
        return with_errno(err);
    // As in sys_open, the vnode reference passes to the file only when a descriptor is found;
    // otherwise the handle is closed and then released here.
    sim_file *f = file_new(SIM_FILE_DIR, vp.get(), handle, 0);
    int fd = f ? fd_alloc(ctx, f, fdflag) : -ZE_ENOMEM;
    if (f && fd >= 0) {
        vp.release();
        return fd;
    }
    core_free(f, sizeof(sim_file));
    close_handle(SIM_FILE_DIR, vp.get(), handle);
    release_handle(SIM_FILE_DIR, vp.get(), handle);
    return with_errno(-fd);
}

// Reads a batch from the file system, then corrects inode numbers where mounts meet, since one
// file system knows nothing of what is mounted on it or where it is mounted. Returns the entry
// count or a negative error.
int sys_getdirentries(int ctx, int fd, void *buf, size_t size, int *count)
{
    FileUse f(fd_lookup(ctx, fd, SIM_FILE_DIR));
    if (!f)
        return -ZE_EBADF;
    sim_vnode *vp = f->vnode;
    const sim_ops &o = ops_of(vp);
    if (int err = o.readdir(fs_of(vp), vp->node, f->handle, count, buf, size))
        return -err;
    sim_mount *dm = vp->mount;
    auto *b = static_cast<uint8_t *>(buf);
    // The parent of a mounted root lies in the file system below it.
    uint64_t dotdot = 0;
    bool fix_dotdot = false;
    if (dm->covered) {
        // Looks for ".." in this batch, stepping by record length because records vary in size. It
        // is normally there only in the first read after an open or rewind.
        for (int i = 0, off = 0; i < *count; i++) {
            uint16_t rec;
            std::memcpy(&rec, b + off + offsetof(sim_dirent, d_reclen), sizeof(rec));
            if (!std::strcmp(reinterpret_cast<char *>(b + off + offsetof(sim_dirent, d_name)), "..")) {
                sim_stat st{};
                // Done before vnlock is taken: the path walk takes vnode references with sim_vref,
                // which locks vnlock itself.
                if (int err = sys_stat(ctx, fd, "..", &st, 0))
                    return -err;
                dotdot = st.st_ino;
                fix_dotdot = true;
                break;
            }
            off += rec;
        }
    }
    SimLocked lock(&g_sim.vnlock);
    size_t off = 0;
    for (int i = 0; i < *count; i++) {
        uint8_t *e = b + off;
        uint64_t ino;
        uint16_t rec;
        std::memcpy(&ino, e + offsetof(sim_dirent, d_ino), sizeof(ino));
        std::memcpy(&rec, e + offsetof(sim_dirent, d_reclen), sizeof(rec));
        // An entry that is a mount point shows the inode of the mounted root, matching what a stat
        // of that name would give. If directory 5 is covered by a mount whose root is 1, its entry
        // reads 1.
        for (sim_mount *m = g_sim.mlist; m; m = m->next) {
            if (m->covered && m->covered->mount == dm && m->covered->ino == ino && m->root) {
                ino = m->root->ino;
                break;
            }
        }
        // Comes last, so the number found by stat wins over one from the mount list.
        if (fix_dotdot && !std::strcmp(reinterpret_cast<char *>(e + offsetof(sim_dirent, d_name)), ".."))
            ino = dotdot;
        // Records in the buffer may be unaligned, so the field is written back by copy, just as it
        // was read.
        std::memcpy(e + offsetof(sim_dirent, d_ino), &ino, sizeof(ino));
        off += rec;
    }
    return *count;
}

int sys_rewinddir(int ctx, int fd)
{
    FileUse f(fd_lookup(ctx, fd, SIM_FILE_DIR));
    if (!f)
        return ZE_EBADF;
    sim_vnode *vp = f->vnode;
    return ops_of(vp).rewinddir(fs_of(vp), vp->node, f->handle);
}

// Returns a positive error and leaves sim_errno alone. With follow at 0 a final link is described
// itself.
int sys_stat(int ctx, int dirfd, const char *path, sim_stat *st, int follow)
{
    VnodeRef vp;
    if (int err = lookup_path(ctx, dirfd, path, follow, vp.out()))
        return err;
    return ops_of(vp.get()).getattr(fs_of(vp.get()), vp->node, st);
}

int sys_setattr(int ctx, int dirfd, const char *path, const sim_stat *st, uint32_t mask, int follow)
{
    VnodeRef vp;
    if (int err = lookup_path(ctx, dirfd, path, follow, vp.out()))
        return err;
    const sim_ops &o = ops_of(vp.get());
    return o.setattr ? o.setattr(fs_of(vp.get()), vp->node, st, mask) : ZE_EINVAL;
}

// Sets the one working directory kept in g_sim, whichever ctx is given; ctx only decides how dirfd
// is looked up.
int sys_chdir(int ctx, int dirfd, const char *path)
{
    VnodeRef vp;
    if (int err = lookup_path(ctx, dirfd, path, 1, vp.out()))
        return err;
    sim_stat st{};
    if (int err = ops_of(vp.get()).getattr(fs_of(vp.get()), vp->node, &st))
        return err;
    if ((st.st_mode & SIM_S_IFMT) != SIM_S_IFDIR)
        return ZE_ENOTDIR;
    sim_vnode *old;
    {
        SimLocked lock(&g_sim.kctx_lock);
        old = g_sim.kctx_cwd;
        // The reference moves from vp into the context, which holds it until the next change or
        // sim_kctx_teardown.
        g_sim.kctx_cwd = vp.release();
    }
    if (old)
        vnode_rele(old, 0);
    return 0;
}

int sys_mkdir(int ctx, int dirfd, const char *path, uint32_t mode)
{
    VnodeRef dir;
    char name[SIM_NAME_MAX];
    if (int err = get_dir_fd(ctx, dirfd, path, name, dir.out()))
        return err;
    const sim_ops &o = ops_of(dir.get());
    return o.mkdir ? o.mkdir(fs_of(dir.get()), dir->node, name, mode) : ZE_EINVAL;
}

// Common body of rmdir and unlink. For "a/b/" the name handed on is ".", which rootfs refuses as
// invalid.
static int remove_name(int ctx, int dirfd, const char *path, bool dir_wanted)
{
    VnodeRef dir;
    char name[SIM_NAME_MAX];
    if (int err = get_dir_fd(ctx, dirfd, path, name, dir.out()))
        return with_errno(err);
    const sim_ops &o = ops_of(dir.get());
    auto fn = dir_wanted ? o.rmdir : o.remove;
    int err = fn ? fn(fs_of(dir.get()), dir->node, name) : ZE_EINVAL;
    return err ? with_errno(err) : 0;
}

int sys_rmdir(int ctx, int dirfd, const char *path) { return remove_name(ctx, dirfd, path, true); }

int sys_unlink(int ctx, int dirfd, const char *path) { return remove_name(ctx, dirfd, path, false); }

int sys_rename(int ctx, int dirfd, const char *from, int todirfd, const char *to)
{
    VnodeRef fdir, tdir;
    char fname[SIM_NAME_MAX], tname[SIM_NAME_MAX];
    if (int err = get_dir_fd(ctx, dirfd, from, fname, fdir.out()))
        return with_errno(err);
    if (int err = get_dir_fd(ctx, todirfd, to, tname, tdir.out()))
        return with_errno(err);
    // Nodes mean something only to their own mount, so both directories must share one before
    // their nodes go into a single call.
    if (fdir->mount != tdir->mount)
        return with_errno(ZE_EXDEV);
    const sim_ops &o = ops_of(fdir.get());
    int err = o.rename ? o.rename(fs_of(fdir.get()), fdir->node, fname, tdir->node, tname) : ZE_EINVAL;
    return err ? with_errno(err) : 0;
}

int sys_link(int ctx, int dirfd, const char *src, int todirfd, const char *path)
{
    VnodeRef svp, dir;
    char name[SIM_NAME_MAX];
    // Follows a final link, so the new name refers to what the link leads to.
    if (int err = lookup_path(ctx, dirfd, src, 1, svp.out()))
        return with_errno(err);
    if (int err = get_dir_fd(ctx, todirfd, path, name, dir.out()))
        return with_errno(err);
    if (svp->mount != dir->mount)
        return with_errno(ZE_EXDEV);
    const sim_ops &o = ops_of(dir.get());
    int err = o.link ? o.link(fs_of(dir.get()), dir->node, name, svp->node) : ZE_EINVAL;
    return err ? with_errno(err) : 0;
}

int sys_symlink(int ctx, const char *target, int dirfd, const char *path)
{
    VnodeRef dir;
    char name[SIM_NAME_MAX];
    if (int err = get_dir_fd(ctx, dirfd, path, name, dir.out()))
        return with_errno(err);
    PathCopy t;
    if (int err = sim_path_copy(target, &t.p))
        return with_errno(err);
    // A null target passes the copy without an error, so it is caught here before the file system,
    // which expects a string.
    if (!t.p)
        return with_errno(ZE_ENOENT);
    const sim_ops &o = ops_of(dir.get());
    int err = o.symlink ? o.symlink(fs_of(dir.get()), dir->node, name, t.p) : ZE_EINVAL;
    return err ? with_errno(err) : 0;
}

int sys_readlink(int ctx, int dirfd, const char *path, char *buf, size_t len)
{
    VnodeRef vp;
    // No following, or the link could never be read. With a trailing slash the link is followed
    // all the same, because it is then no longer last.
    if (int err = lookup_path(ctx, dirfd, path, 0, vp.out()))
        return -err;
    const sim_ops &o = ops_of(vp.get());
    if (!o.readlink)
        return -ZE_EINVAL;
    size_t n = len;
    if (int err = o.readlink(fs_of(vp.get()), vp->node, buf, &n))
        return -err;
    // The length the file system reports. rootfs gives the full target length, which can exceed
    // len when the text was cut.
    return static_cast<int>(n);
}

int sys_clone(int ctx, int dirfd, const char *src, const char *path)
{
    VnodeRef sdir, tdir, svp;
    char sname[SIM_NAME_MAX], tname[SIM_NAME_MAX];
    if (int err = get_dir_fd(ctx, dirfd, src, sname, sdir.out()))
        return with_errno(err);
    if (int err = get_dir_fd(ctx, dirfd, path, tname, tdir.out()))
        return with_errno(err);
    if (int err = lookup_path(ctx, dirfd, src, 1, svp.out()))
        return with_errno(err);
    const sim_ops &o = ops_of(tdir.get());
    int err = o.clone ? o.clone(fs_of(sdir.get()), svp->node, tdir->node, tname) : ZE_EINVAL;
    return err ? with_errno(err) : 0;
}

int sys_nodeop(int ctx, int dirfd, const char *path)
{
    VnodeRef vp;
    if (int err = lookup_path(ctx, dirfd, path, 1, vp.out()))
        return err;
    const sim_ops &o = ops_of(vp.get());
    return o.node_op ? o.node_op(fs_of(vp.get()), vp->node) : ZE_EINVAL;
}

int sys_mountquery(int ctx, int dirfd, const char *path, void *record)
{
    VnodeRef vp;
    int err = lookup_path(ctx, dirfd, path, 1, vp.out());
    if (err == 0) {
        const sim_ops &o = ops_of(vp.get());
        err = o.mount_query ? o.mount_query(fs_of(vp.get()), record) : ZE_EINVAL;
    }
    // Written on success too, so sim_errno is 0 afterwards; the calls using with_errno leave it
    // unchanged when they succeed.
    sim_errno = err;
    return -err;
}

int sys_fdop(int ctx, int fd, uintptr_t word)
{
    FileUse f(fd_lookup(ctx, fd, SIM_FILE_REG));
    if (!f)
        return ZE_EBADF;
    sim_vnode *vp = f->vnode;
    const sim_ops &o = ops_of(vp);
    return o.fd_op ? o.fd_op(fs_of(vp), vp->node, f->handle, word) : ZE_EINVAL;
}

int64_t sys_fdctl(int ctx, int fd, uintptr_t word, uintptr_t *inout)
{
    FileUse f(fd_lookup(ctx, fd, SIM_FILE_REG));
    if (!f)
        return -ZE_EBADF;
    sim_vnode *vp = f->vnode;
    const sim_ops &o = ops_of(vp);
    int err = o.fd_ctl ? o.fd_ctl(fs_of(vp), vp->node, word, inout) : ZE_EINVAL;
    // A result is read through inout, so it must point somewhere whenever the operation succeeds.
    return err ? -err : static_cast<int64_t>(*inout);
}

// Common body of query and update. An update needs a descriptor open for writing and a query one
// open for reading; one open for both serves either. The value left in *inout is the result.
static int64_t fd_query_update(int ctx, int fd, bool update, uintptr_t w1, uint64_t v, uintptr_t w2,
                               uintptr_t *inout)
{
    FileUse f(fd_lookup(ctx, fd, SIM_FILE_REG));
    if (!f)
        return -ZE_EBADF;
    uint32_t acc = f->flags & SIM_O_ACCMODE;
    if (update ? acc == SIM_O_RDONLY : acc == SIM_O_WRONLY)
        return -ZE_EBADF;
    sim_vnode *vp = f->vnode;
    const sim_ops &o = ops_of(vp);
    auto fn = update ? o.fd_update : o.fd_query;
    int err = fn ? fn(fs_of(vp), vp->node, w1, v, w2, inout) : ZE_EINVAL;
    return err ? -err : static_cast<int64_t>(*inout);
}

int64_t sys_fdquery(int ctx, int fd, uintptr_t w1, uint64_t v, uintptr_t w2, uintptr_t *inout)
{
    return fd_query_update(ctx, fd, false, w1, v, w2, inout);
}

int64_t sys_fdupdate(int ctx, int fd, uintptr_t w1, uint64_t v, uintptr_t w2, uintptr_t *inout)
{
    return fd_query_update(ctx, fd, true, w1, v, w2, inout);
}

int sys_fdremove(int ctx, int fd, uintptr_t word)
{
    FileUse f(fd_lookup(ctx, fd, SIM_FILE_REG));
    if (!f)
        return -ZE_EBADF;
    sim_vnode *vp = f->vnode;
    const sim_ops &o = ops_of(vp);
    int err = o.fd_remove ? o.fd_remove(fs_of(vp), vp->node, word) : ZE_EINVAL;
    return err ? -err : 0;
}
