// The vnode pool, its lists and hash, file-system types, mounts and sync.
#include "sim/sim_vfs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nx/core_util.h"
#include "sim/sim_internal.h"

// Serves cached file objects to several file systems from a fixed pool of vnodes. A vnode moves
// between the free, in-use and cached lists, and a hash keyed by inode number and mount id finds
// it while it has an identity. vnlock guards the lists, the hash and the mounts. It is let go
// around calls into a file system, with the busy flag or a reference holding the vnode meanwhile,
// so state read before such a call must be checked again after it. sim_vfs_init must succeed
// before mounting or vnode calls, and sim_vfs_teardown undoes it.
sim_state g_sim;
// Thread-local, so a failing call in one thread does not overwrite the error another thread is
// about to read.
static thread_local int t_sim_errno;
int *sim_errno_location(void) { return &t_sim_errno; }

// ---- Program errors ----------------------------------------------------------------

static void default_abort(void) { std::abort(); }
static sim_abort_hook_t g_abort_hook = default_abort;

// A null hook brings back the default abort, so g_abort_hook can be called without a check.
void sim_set_abort_hook(sim_abort_hook_t hook) { g_abort_hook = hook ? hook : default_abort; }

// Never returns: callers use it as the end of the path and have no recovery code after it.
void sim_panic(const char *text)
{
    log_err(__func__, __LINE__, "%s", text);
    g_abort_hook();
    // A hook that returns must not let the caller go on with a broken count.
    std::abort();
}

// ---- sim_hash ------------------------------------------------------------------------

sim_hash *sim_hash_create(void)
{
    auto *h = static_cast<sim_hash *>(core_calloc(1, sizeof(sim_hash)));
    if (!h)
        sim_panic("sim_hash: no memory for the table\n");
    // Only a failed header allocation panics. A failed bucket allocation returns null, which
    // sim_vfs_init turns into ZE_ENOMEM.
    uint64_t mask = 0;
    void **b = hashtable_alloc(1000, &mask);
    if (!b) {
        core_free(h, sizeof(*h));
        return nullptr;
    }
    h->buckets = reinterpret_cast<sim_hash_entry **>(b);
    h->mask = static_cast<uint32_t>(mask);
    h->nbuckets = h->mask + 1;
    return h;
}

// Only the low 32 bits of k1 choose the bucket, while both full keys must match. With a mask of
// 1023, k1 = 5000 lands in bucket 904, and the same inode number on two mounts shares a bucket and
// is told apart by k2.
static sim_hash_entry *hash_find(sim_hash *h, uint64_t k1, uint64_t k2)
{
    for (sim_hash_entry *e = h->buckets[static_cast<uint32_t>(k1) & h->mask]; e; e = e->bnext)
        if (e->key1 == k1 && e->key2 == k2)
            return e;
    return nullptr;
}

// Each entry sits on two chains: its bucket's, for lookup, and one list of all entries, which
// sim_hash_destroy walks. An existing key is refused with ZE_EEXIST and its value is left alone.
int sim_hash_insert(sim_hash *h, uint64_t k1, uint64_t k2, void *value)
{
    if (!h)
        sim_panic("bad argument! \n");
    // Crowding is only logged; the insert goes on.
    if (h->count >= SIM_HASH_CROWDED)
        log_info(__func__, __LINE__, "there are a lot of vnodes! (hashtable size %d) \n", static_cast<int>(h->count));
    if (hash_find(h, k1, k2))
        return ZE_EEXIST;
    auto *e = static_cast<sim_hash_entry *>(core_calloc(1, sizeof(sim_hash_entry)));
    if (!e)
        sim_panic("bad argument! \n");
    e->value = value;
    e->key1 = k1;
    e->key2 = k2;
    sim_hash_entry **bucket = &h->buckets[static_cast<uint32_t>(k1) & h->mask];
    // The new entry goes in front in both chains. Its zeroed bprev and prev mark it as first,
    // which hash_unlink relies on to know when to update the bucket or the list head.
    e->bnext = *bucket;
    if (*bucket)
        (*bucket)->bprev = e;
    *bucket = e;
    e->next = h->head;
    if (h->head)
        h->head->prev = e;
    else
        h->tail = e;
    h->head = e;
    h->count++;
    return 0;
}

// On ZE_ENOENT the output is not written, so callers must test the result before using it.
int sim_hash_lookup(sim_hash *h, uint64_t k1, uint64_t k2, void **value)
{
    if (!h || h->count == 0)
        return ZE_ENOENT;
    sim_hash_entry *e = hash_find(h, k1, k2);
    if (!e)
        return ZE_ENOENT;
    *value = e->value;
    return 0;
}

// Takes the entry off both chains and frees it, but not the value it points to. A null bprev means
// the entry is first in its bucket, so the bucket is found again from key1, which must not have
// changed since the insert.
static void hash_unlink(sim_hash *h, sim_hash_entry *e)
{
    if (e->bprev)
        e->bprev->bnext = e->bnext;
    else
        h->buckets[static_cast<uint32_t>(e->key1) & h->mask] = e->bnext;
    if (e->bnext)
        e->bnext->bprev = e->bprev;
    if (e->prev)
        e->prev->next = e->next;
    else
        h->head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        h->tail = e->prev;
    h->count--;
    core_free(e, sizeof(*e));
}

int sim_hash_remove(sim_hash *h, uint64_t k1, uint64_t k2)
{
    sim_hash_entry *e = h ? hash_find(h, k1, k2) : nullptr;
    if (!e)
        return ZE_ENOENT;
    if (!e->value)
        sim_panic("sim entry without valid vnode ptr?\n");
    hash_unlink(h, e);
    return 0;
}

// Accepts null because free_tables also runs after a failed start, when the table may not exist.
void sim_hash_destroy(sim_hash *h)
{
    if (!h)
        return;
    while (h->head)
        hash_unlink(h, h->head);
    if (h->count > 0)
        sim_panic("hashtable not empty?\n");
    core_free(h->buckets, h->nbuckets * sizeof(void *));
    core_free(h, sizeof(*h));
}

// ---- Vnode lists -----------------------------------------------------------------------

static void list_move(sim_vnode *vp, sim_vlist to)
{
    // The source list is taken from vp->list, so that field must match the list the vnode is
    // really on. Appending at the tail keeps the cached list in order of last release, with the
    // longest unused vnode at the head, where recycling takes it. Moving to the same list just
    // puts the vnode at the tail.
    sim_vlist_head &from = g_sim.lists[vp->list];
    if (vp->prev)
        vp->prev->next = vp->next;
    else
        from.head = vp->next;
    if (vp->next)
        vp->next->prev = vp->prev;
    else
        from.tail = vp->prev;
    from.count--;
    sim_vlist_head &l = g_sim.lists[to];
    vp->next = nullptr;
    vp->prev = l.tail;
    if (l.tail)
        l.tail->next = vp;
    else
        l.head = vp;
    l.tail = vp;
    l.count++;
    vp->list = to;
}

// Links the vnode in front of the mount's own list, which unmounting walks. The caller sets
// vp->mount, which mount_list_remove needs later.
static void mount_list_add(sim_vnode *vp, sim_mount *mp)
{
    vp->mprev = nullptr;
    vp->mnext = mp->vhead;
    if (mp->vhead)
        mp->vhead->mprev = vp;
    else
        mp->vtail = vp;
    mp->vhead = vp;
}

static void mount_list_remove(sim_vnode *vp)
{
    sim_mount *mp = vp->mount;
    if (!mp)
        return;
    if (vp->mprev)
        vp->mprev->mnext = vp->mnext;
    else
        mp->vhead = vp->mnext;
    if (vp->mnext)
        vp->mnext->mprev = vp->mprev;
    else
        mp->vtail = vp->mprev;
    vp->mprev = vp->mnext = nullptr;
}

// Drops the identity of a vnode and returns it to the free list (vnlock held).
static void vnode_clear_locked(sim_vnode *vp)
{
    // The hash entry and the mount list are found through ino and mount, so both must be undone
    // before those fields are reset. Otherwise the hash would keep pointing at a vnode that is
    // free for another file.
    if (vp->mount)
        sim_hash_remove(g_sim.vhash, vp->ino, vp->mount->id);
    mount_list_remove(vp);
    vp->ino = 0;
    vp->mount = nullptr;
    vp->covered_by = nullptr;
    vp->doomed = 0;
    vp->busy = 0;
    vp->usecount = 0;
    vp->node = nullptr;
    list_move(vp, SIM_VL_FREE);
}

// One condition variable serves all vnodes, so every waiter is woken and looks up its own key
// again.
static void busy_clear_locked(sim_vnode *vp)
{
    vp->busy = 0;
    pthread_cond_broadcast(&g_sim.busy_cleared);
}

// Writes a vnode back and frees it; lock is vnlock, held on entry and exit.
static void recycle_locked(SimLocked &lock, sim_vnode *vp, int locked)
{
    // Off the cached list before the lock is dropped, so no other thread picks the same vnode to
    // recycle.
    if (vp->list != SIM_VL_INUSE)
        list_move(vp, SIM_VL_INUSE);
    // Busy makes vnode_get wait for the write to end, so it cannot hand out a node that is about
    // to be dropped.
    vp->busy = 1;
    sim_mount *mp = vp->mount;
    lock.unlock();
    // A mount whose fs is null is still being set up or has failed, so there is nothing to write
    // to. A write error is only logged and the vnode is freed all the same.
    if (mp && mp->fs && mp->type->ops.write_back(mp->fs, vp->node, locked) != 0)
        log_err(__func__, __LINE__, "ERROR WRITING VNODE!!!\n");
    lock.lock();
    // Waiters cannot run until vnlock is released, and by then the hash entry is gone too, so they
    // load the file afresh.
    busy_clear_locked(vp);
    vnode_clear_locked(vp);
}

// Ids that differ by SIM_NMOUNTS share a slot, so the full id is compared: a stale id must not
// reach a later mount. A mount being taken down is hidden, which keeps new vnodes from joining it.
sim_mount *sim_find_mount_locked(uint64_t id)
{
    sim_mount *mp = g_sim.mounts[id % SIM_NMOUNTS];
    if (!mp || mp->id != id || mp->unmounting)
        return nullptr;
    return mp;
}

// A vnode without identity, moved to in-use; recycles cached ones as needed.
// None when the pool is exhausted.
static sim_vnode *take_vnode_locked(SimLocked &lock)
{
    // Loops because recycle_locked drops the lock: the vnode it freed may be taken by another
    // thread before this one looks again. For the same reason callers must repeat any lookup made
    // earlier.
    for (;;) {
        if (sim_vnode *vp = g_sim.lists[SIM_VL_FREE].head) {
            list_move(vp, SIM_VL_INUSE);
            return vp;
        }
        sim_vnode *c = g_sim.lists[SIM_VL_CACHED].head;
        if (!c) {
            log_err(__func__, __LINE__, "OUT OF VNODE!!!\n");
            return nullptr;
        }
        recycle_locked(lock, c, 1);
    }
}

// Gives a vnode (mount, ino) its identity: 0, 2 or 12; on failure it is free again.
static int identify_locked(sim_vnode *vp, uint64_t mount_id, uint64_t ino)
{
    sim_mount *mp = sim_find_mount_locked(mount_id);
    if (!mp) {
        list_move(vp, SIM_VL_FREE);
        return ZE_ENOENT;
    }
    // Fails on a duplicate key, which also comes back as ZE_ENOMEM. Ino and mount are set only
    // after the insert, so a failed vnode goes back to the free list without any identity to undo.
    if (sim_hash_insert(g_sim.vhash, ino, mount_id, vp) != 0) {
        list_move(vp, SIM_VL_FREE);
        return ZE_ENOMEM;
    }
    vp->ino = ino;
    vp->mount = mp;
    mount_list_add(vp, mp);
    return 0;
}

// Returns the node with one reference added, loading it through the file system if no vnode exists
// for the key. The caller gives the reference back with a release.
int vnode_get(uint64_t mount_id, uint64_t ino, void **node)
{
    SimLocked lock(&g_sim.vnlock);
    sim_vnode *vp;
    for (;;) {
        void *found;
        if (sim_hash_lookup(g_sim.vhash, ino, mount_id, &found) == 0) {
            vp = static_cast<sim_vnode *>(found);
            if (vp->busy) {
                // The wait releases vnlock, and the vnode may have been cleared or given to
                // another file by the time it returns. The lookup therefore starts over instead of
                // trusting vp.
                pthread_cond_wait(&g_sim.busy_cleared, &g_sim.vnlock);
                continue;
            }
            // The first reference takes the vnode off the cached list, out of reach of recycling.
            if (vp->usecount++ == 0)
                list_move(vp, SIM_VL_INUSE);
            *node = vp->node;
            return 0;
        }
        vp = take_vnode_locked(lock);
        if (!vp)
            return ZE_ENFILE;
        // Recycling let go of the lock: another thread may have made it meanwhile.
        if (sim_hash_lookup(g_sim.vhash, ino, mount_id, &found) == 0) {
            list_move(vp, SIM_VL_FREE);
            continue;
        }
        break;
    }
    if (int err = identify_locked(vp, mount_id, ino))
        return err;
    // The vnode is already in the hash, so a second thread asking for the same file waits on busy
    // rather than loading it twice. Busy also makes sys_unmount answer ZE_EBUSY, which keeps mp
    // valid while the lock is dropped.
    vp->busy = 1;
    sim_mount *mp = vp->mount;
    lock.unlock();
    void *loaded = nullptr;
    int err = mp->type->ops.load(mp->fs, ino, 1, &loaded);
    lock.lock();
    busy_clear_locked(vp);
    // Clearing removes the hash entry, so threads that waited find nothing and try their own load.
    if (err) {
        vnode_clear_locked(vp);
        return err;
    }
    vp->usecount++;
    vp->node = loaded;
    *node = loaded;
    return 0;
}

// Gives a vnode to a node the file system already has, with one reference and no call to load. The
// lock stays held from the hash insert until node is set, so busy is not needed.
int new_vnode(uint64_t mount_id, uint64_t ino, void *node)
{
    SimLocked lock(&g_sim.vnlock);
    sim_vnode *vp = take_vnode_locked(lock);
    if (!vp)
        return ZE_ENFILE;
    if (int err = identify_locked(vp, mount_id, ino))
        return err;
    vp->usecount = 1;
    vp->node = node;
    return 0;
}

// Drops one reference. At zero an ordinary vnode is cached for reuse, while a doomed one goes to
// the file system's reclaim and is then freed. Both ways may let go of vnlock for a time, so
// callers must not count on list state seen before the call.
static void vnode_rele_locked(SimLocked &lock, sim_vnode *vp, int locked)
{
    if (vp->usecount <= 0)
        sim_panic("sim/sim_vfs:2386: BAD vnode rcnt\n");
    if (--vp->usecount > 0)
        return;
    if (!vp->doomed) {
        list_move(vp, SIM_VL_CACHED);
        // At most one vnode is recycled per release, the oldest: when the count reaches
        // SIM_MAXCACHED + 1, the head goes. That may be a file of another mount.
        if (g_sim.lists[SIM_VL_CACHED].count > SIM_MAXCACHED)
            recycle_locked(lock, g_sim.lists[SIM_VL_CACHED].head, locked);
        return;
    }
    // Still in the hash and on the in-use list during reclaim, so a vnode_get for this file waits
    // until it is gone.
    vp->busy = 1;
    sim_mount *mp = vp->mount;
    lock.unlock();
    mp->type->ops.reclaim(mp->fs, vp->node, locked);
    lock.lock();
    busy_clear_locked(vp);
    vnode_clear_locked(vp);
}

void vnode_rele(sim_vnode *vp, int locked)
{
    SimLocked lock(&g_sim.vnlock);
    vnode_rele_locked(lock, vp, locked);
}

// Takes no reference and does not look at busy.
static sim_vnode *vnode_find_locked(uint64_t mount_id, uint64_t ino)
{
    void *found;
    if (sim_hash_lookup(g_sim.vhash, ino, mount_id, &found) != 0)
        return nullptr;
    return static_cast<sim_vnode *>(found);
}

// The lock is released on return, so the pointer stays good only while someone holds a reference.
sim_vnode *sim_vnode_find(uint64_t mount_id, uint64_t ino)
{
    SimLocked lock(&g_sim.vnlock);
    return vnode_find_locked(mount_id, ino);
}

int vnode_rele_by_id(uint64_t mount_id, uint64_t ino)
{
    SimLocked lock(&g_sim.vnlock);
    sim_vnode *vp = vnode_find_locked(mount_id, ino);
    if (!vp)
        return ZE_ENOENT;
    vnode_rele_locked(lock, vp, 1);
    return 0;
}

// Doom takes effect at the last release, so an unreferenced vnode is reported as ZE_ENOENT: it has
// no release left to act on the flag.
static int set_doomed(uint64_t mount_id, uint64_t ino, uint8_t value, const char *bad)
{
    SimLocked lock(&g_sim.vnlock);
    sim_vnode *vp = vnode_find_locked(mount_id, ino);
    if (!vp)
        return ZE_ENOENT;
    if (vp->usecount < 0)
        sim_panic(bad);
    if (vp->usecount == 0)
        return ZE_ENOENT;
    vp->doomed = value;
    return 0;
}

int vnode_doom(uint64_t mount_id, uint64_t ino) { return set_doomed(mount_id, ino, 1, "sim/sim_vfs:2310: BAD vnode rcnt\n"); }

int vnode_undoom(uint64_t mount_id, uint64_t ino) { return set_doomed(mount_id, ino, 0, "sim/sim_vfs:2334: BAD vnode rcnt\n"); }

int vnode_is_doomed(uint64_t mount_id, uint64_t ino)
{
    SimLocked lock(&g_sim.vnlock);
    sim_vnode *vp = vnode_find_locked(mount_id, ino);
    if (!vp)
        return ZE_ENOENT;
    return vp->doomed ? 1 : 0;
}

// Needs vnlock held. The list is checked as well as the count, since an unreferenced vnode may
// already be on the in-use list, for instance during a recycle.
void sim_vref_locked(sim_vnode *vp)
{
    if (vp->usecount++ == 0 && vp->list == SIM_VL_CACHED)
        list_move(vp, SIM_VL_INUSE);
}

void sim_vref(sim_vnode *vp)
{
    SimLocked lock(&g_sim.vnlock);
    sim_vref_locked(vp);
}

uint32_t sim_list_count(sim_vlist list)
{
    SimLocked lock(&g_sim.vnlock);
    return g_sim.lists[list].count;
}

sim_vnode *sim_root_vnode(void) { return g_sim.rootvp; }

// ---- File-system types -------------------------------------------------------------------

sim_fstype *fstype_register(const sim_ops *ops, const char *name, int permanent)
{
    auto *t = static_cast<sim_fstype *>(core_calloc(1, sizeof(sim_fstype)));
    // Numbers keep growing and the slot is the number modulo SIM_NFSTYPES. With next_type at 1 and
    // slot 1 taken, the type gets number 2 and the next search starts at 3.
    for (uint32_t i = 0; i < SIM_NFSTYPES; i++) {
        uint32_t n = g_sim.next_type + i;
        if (g_sim.types[n % SIM_NFSTYPES])
            continue;
        g_sim.next_type = n + 1;
        if (!t)
            return nullptr;
        t->number = n;
        t->permanent = permanent ? 1 : 0;
        // A name too long for the field is cut, and fstype_find compares against the cut form.
        std::snprintf(t->name, sizeof(t->name), "%s", name);
        // This reference belongs to the registration itself; each mount adds its own through
        // fstype_find.
        t->refcount = 1;
        t->ops = *ops;
        g_sim.types[n % SIM_NFSTYPES] = t;
        return t;
    }
    // Table full: adding a whole table length leaves the next search starting at the same slot.
    g_sim.next_type += SIM_NFSTYPES;
    core_free(t, sizeof(*t));
    return nullptr;
}

// The type comes back with a reference added, which the caller must drop with fstype_release.
sim_fstype *fstype_find(const char *name)
{
    SimLocked lock(&g_sim.fstablock);
    for (uint32_t i = 0; i < SIM_NFSTYPES; i++) {
        sim_fstype *t = g_sim.types[i];
        if (t && std::strcmp(t->name, name) == 0) {
            t->refcount++;
            return t;
        }
    }
    return nullptr;
}

void fstype_release(sim_fstype *t)
{
    SimLocked lock(&g_sim.fstablock);
    if (t->refcount <= 0)
        sim_panic("sim/sim_vfs:3127: BAD fs rcnt\n");
    // A permanent type keeps its slot even at zero references and is freed only by free_tables.
    if (--t->refcount == 0 && !t->permanent) {
        g_sim.types[t->number % SIM_NFSTYPES] = nullptr;
        core_free(t, sizeof(*t));
    }
}

// ---- Mounts -------------------------------------------------------------------------------------

static void mlist_remove_locked(sim_mount *mp)
{
    if (mp->prev)
        mp->prev->next = mp->next;
    else if (g_sim.mlist == mp)
        g_sim.mlist = mp->next;
    if (mp->next)
        mp->next->prev = mp->prev;
    mp->prev = mp->next = nullptr;
    if (g_sim.mounts[mp->id % SIM_NMOUNTS] == mp)
        g_sim.mounts[mp->id % SIM_NMOUNTS] = nullptr;
}

// The newest mount goes first. Teardown counts on this order, as a mount is always newer than the
// one it covers.
static void mlist_add_locked(sim_mount *mp)
{
    mp->prev = nullptr;
    mp->next = g_sim.mlist;
    if (g_sim.mlist)
        g_sim.mlist->prev = mp;
    g_sim.mlist = mp;
    g_sim.mounts[mp->id % SIM_NMOUNTS] = mp;
}

// sys_mount returns a pointer, so its error code travels through sim_errno.
static void *mount_fail(int err)
{
    sim_errno = err;
    return nullptr;
}

void *sys_mount(int ctx, const char *type, int dirfd, const char *path, const char *source,
                uintptr_t d0, uintptr_t d1, uintptr_t d2)
{
    (void)ctx;
    // All ones stands for a mount without a source; such mounts skip the check for a source
    // mounted twice.
    uint64_t sdev = ~0ULL, sino = ~0ULL;
    if (source) {
        struct stat st;
        if (::stat(source, &st) != 0)
            return mount_fail(core_errno_from_os(errno));
        sdev = st.st_dev;
        sino = st.st_ino;
    }
    sim_vnode *cvp = nullptr;
    // The lookup leaves a reference on the covered vnode. A successful mount keeps it until
    // sys_unmount; the failure path below gives it back.
    if (int err = lookup_path(1, dirfd, path, 1, &cvp))
        return mount_fail(err);
    sim_stat st{};
    int err = cvp->mount->type->ops.getattr(cvp->mount->fs, cvp->node, &st);
    if (err == 0 && (st.st_mode & SIM_S_IFMT) != SIM_S_IFDIR)
        err = ZE_ENOTDIR;
    sim_mount *mp = nullptr;
    sim_fstype *t = nullptr;
    bool mounted = false;
    void *result = nullptr;
    if (err == 0) {
        mp = static_cast<sim_mount *>(core_calloc(1, sizeof(sim_mount)));
        if (!mp)
            err = ZE_ENOMEM;
    }
    if (err == 0 && !(t = fstype_find(type)))
        err = ZE_ENODEV;
    SimLocked lock(&g_sim.vnlock);
    if (err == 0 && source) {
        for (sim_mount *m = g_sim.mlist; m; m = m->next) {
            if (m->src_dev == sdev && m->src_ino == sino) {
                log_err(__func__, __LINE__, "KERNEL: trying to mount %s twice (already mounted as %s)\n", source,
                        m->type->name);
                err = ZE_ENODEV;
                break;
            }
        }
    }
    if (err == 0) {
        static_assert(SIM_NMOUNTS > 0, "nns > 0");
        // Consecutive ids visit the slots in turn: with next id 5 and slot 5 in use, 6 is tried.
        // Id 0 is skipped, and if no slot is free ZE_EMFILE stands.
        err = ZE_EMFILE;
        for (uint32_t i = 0; i < SIM_NMOUNTS; i++) {
            uint64_t id = g_sim.next_mount_id++;
            if (id != 0 && !g_sim.mounts[id % SIM_NMOUNTS]) {
                mp->id = id;
                err = 0;
                break;
            }
        }
    }
    if (err == 0) {
        mp->type = t;
        mp->src_dev = sdev;
        mp->src_ino = sino;
        // Listed before the file system's mount runs, because that call may create vnodes, and
        // identify_locked refuses a mount id it cannot find.
        mlist_add_locked(mp);
        lock.unlock();
        void *fs = nullptr;
        uint64_t root_ino = 0;
        err = t->ops.mount(mp->id, source, d0, d1, d2, &fs, &root_ino);
        // Set even when the call failed: it records that mp is listed and must be cleaned up
        // below.
        mounted = true;
        lock.lock();
        if (err == 0) {
            mp->fs = fs;
            // The lookup adds no reference. The one the file system took when it made its root
            // vnode becomes the mount's own, and sys_unmount counts on it.
            mp->root = vnode_find_locked(mp->id, root_ino);
            if (cvp != g_sim.rootvp && !cvp->covered_by && mp->root) {
                cvp->covered_by = mp;
                mp->covered = cvp;
                result = fs;
            } else {
                if (mp->root)
                    vnode_rele_locked(lock, mp->root, 0);
                lock.unlock();
                t->ops.unmount(fs);
                lock.lock();
                // With fs null, recycle_locked no longer calls write_back on a file system that is
                // already unmounted.
                mp->fs = nullptr;
                err = ZE_EBUSY;
            }
        }
    }
    if (result)
        return result;
    // Empties the whole cached list, other mounts' files included, so that no cached vnode still
    // points at mp when it is freed.
    if (mounted) {
        while (sim_vnode *c = g_sim.lists[SIM_VL_CACHED].head)
            recycle_locked(lock, c, 0);
        // A file system that failed its mount may leave vnodes of its own behind.
        while (mp->vhead) {
            sim_vnode *v = mp->vhead;
            if (v->list != SIM_VL_INUSE)
                list_move(v, SIM_VL_INUSE);
            vnode_clear_locked(v);
        }
        mlist_remove_locked(mp);
    }
    lock.unlock();
    if (t)
        fstype_release(t);
    core_free(mp, sizeof(sim_mount));
    {
        SimLocked relock(&g_sim.vnlock);
        if (cvp->usecount > 1)
            log_err(__func__, __LINE__, "FATAL: mount point busy\n");
        vnode_rele_locked(relock, cvp, 0);
    }
    return mount_fail(err);
}

int sys_unmount(int ctx, int dirfd, const char *path)
{
    (void)ctx;
    sim_vnode *vp = nullptr;
    if (int err = lookup_path(1, dirfd, path, 1, &vp))
        return err;
    SimLocked lock(&g_sim.vnlock);
    sim_mount *mp = vp->mount;
    // The path must lead to the root of a mount; any other vnode gives ZE_EINVAL after the
    // lookup's reference is dropped.
    if (mp->root != vp) {
        vnode_rele_locked(lock, vp, 0);
        return ZE_EINVAL;
    }
    if (vp == g_sim.rootvp) {
        vnode_rele_locked(lock, vp, 0);
        return ZE_EBUSY;
    }
    // Takes off the lookup's reference and the mount's own. An idle root goes from 2 to 0. With
    // one other user it goes from 3 to 1, the loop finds it in use, and adding 1 back leaves 2:
    // the mount's reference and that user's. The root is on the mount's list too, so the loop
    // covers it.
    vp->usecount -= 2;
    for (sim_vnode *v = mp->vhead; v; v = v->mnext) {
        if (v->busy || v->usecount > 0) {
            vp->usecount += 1;
            return ZE_EBUSY;
        }
    }
    if (mp->covered)
        mp->covered->covered_by = nullptr;
    // From here no new vnode can join the mount, and marking all the others busy makes vnode_get
    // wait until they are cleared.
    mp->unmounting = 1;
    for (sim_vnode *v = mp->vhead; v; v = v->mnext)
        v->busy = 1;
    // vnode_clear_locked takes the head off the list, so the loop restarts from vhead each time
    // instead of following a link across the unlocked write.
    while (sim_vnode *v = mp->vhead) {
        lock.unlock();
        if (mp->type->ops.write_back(mp->fs, v->node, 0) != 0)
            log_err(__func__, __LINE__, "ERROR WRITING VNODE!!!\n");
        lock.lock();
        busy_clear_locked(v);
        if (v->list != SIM_VL_INUSE)
            list_move(v, SIM_VL_INUSE);
        vnode_clear_locked(v);
    }
    mlist_remove_locked(mp);
    lock.unlock();
    mp->type->ops.unmount(mp->fs);
    // Read before mp is freed. Its release gives back the reference that sys_mount kept.
    sim_vnode *covered = mp->covered;
    fstype_release(mp->type);
    core_free(mp, sizeof(*mp));
    if (covered)
        vnode_rele(covered, 0);
    return 0;
}

int sys_sync(void)
{
    SimLocked lock(&g_sim.vnlock);
    for (sim_mount *mp = g_sim.mlist; mp; mp = mp->next) {
        sim_vnode *root = mp->root;
        // A mount still being set up has no root yet and is passed over.
        if (!root)
            continue;
        // The extra reference makes sys_unmount answer ZE_EBUSY while the lock is dropped, so mp
        // and its next link are still valid when the loop goes on.
        sim_vref_locked(root);
        lock.unlock();
        if (mp->type->ops.sync)
            mp->type->ops.sync(mp->fs);
        lock.lock();
        vnode_rele_locked(lock, root, 0);
    }
    return 0;
}

// ---- Start-up and teardown --------------------------------------------------------------------------

static void free_tables(void)
{
    sim_hash_destroy(g_sim.vhash);
    core_free(g_sim.pool, SIM_NVNODES * sizeof(sim_vnode));
    core_free(g_sim.mounts, SIM_NMOUNTS * sizeof(sim_mount *));
    for (uint32_t i = 0; g_sim.types && i < SIM_NFSTYPES; i++)
        if (g_sim.types[i])
            core_free(g_sim.types[i], sizeof(sim_fstype));
    core_free(g_sim.types, SIM_NFSTYPES * sizeof(sim_fstype *));
    sim_fdtable_destroy(g_sim.fdt);
    pthread_mutex_destroy(&g_sim.vnlock);
    pthread_mutex_destroy(&g_sim.fstablock);
    pthread_mutex_destroy(&g_sim.kctx_lock);
    pthread_cond_destroy(&g_sim.busy_cleared);
    // Resets up as well, so sim_vfs_init can run again.
    g_sim = sim_state{};
}

int sim_vfs_init(void)
{
    if (g_sim.up)
        return ZE_EBUSY;
    g_sim = sim_state{};
    g_sim.pool = static_cast<sim_vnode *>(core_calloc(SIM_NVNODES, sizeof(sim_vnode)));
    g_sim.mounts = static_cast<sim_mount **>(core_calloc(SIM_NMOUNTS, sizeof(sim_mount *)));
    g_sim.types = static_cast<sim_fstype **>(core_calloc(SIM_NFSTYPES, sizeof(sim_fstype *)));
    g_sim.vhash = sim_hash_create();
    // The locks are set up before the allocations are checked because free_tables destroys them in
    // every case.
    mutex_init_named(&g_sim.vnlock, "vnlock");
    mutex_init_named(&g_sim.fstablock, "fstablock");
    mutex_init_named(&g_sim.kctx_lock, "kern-io-ctx");
    pthread_cond_init(&g_sim.busy_cleared, nullptr);
    // Set early, since sim_vfs_teardown does nothing while up is false and the failure paths below
    // depend on it.
    g_sim.up = true;
    if (!g_sim.pool || !g_sim.mounts || !g_sim.types || !g_sim.vhash) {
        free_tables();
        return ZE_ENOMEM;
    }
    // Chains the pool in index order. The list field keeps the zero from the allocation, so
    // SIM_VL_FREE has to be the zero value for list_move to find the right source.
    for (uint32_t i = 0; i < SIM_NVNODES; i++) {
        sim_vnode *vp = &g_sim.pool[i];
        vp->prev = i ? &g_sim.pool[i - 1] : nullptr;
        vp->next = i + 1 < SIM_NVNODES ? &g_sim.pool[i + 1] : nullptr;
    }
    g_sim.lists[SIM_VL_FREE] = {&g_sim.pool[0], &g_sim.pool[SIM_NVNODES - 1], SIM_NVNODES};
    g_sim.next_mount_id = 1;
    g_sim.next_type = 1;
    g_sim.fdt = sim_fdtable_create(SIM_NFDS);

    fstype_register(&rootfs_ops, "rootfs", 1);
    // Adds the root mount's reference to the one from registration, making 2. Teardown drops the
    // mount's.
    sim_fstype *t = fstype_find("rootfs");
    auto *mp = static_cast<sim_mount *>(core_calloc(1, sizeof(sim_mount)));
    if (!t || !mp) {
        core_free(mp, sizeof(*mp));
        sim_vfs_teardown();
        return ZE_ENOMEM;
    }
    mp->id = g_sim.next_mount_id++;
    mp->type = t;
    mp->src_dev = mp->src_ino = ~0ULL;
    // As in sys_mount, the mount must be findable before the file system creates its root vnode.
    g_sim.mounts[mp->id % SIM_NMOUNTS] = mp;
    g_sim.mlist = mp;
    void *fs = nullptr;
    uint64_t root_ino = 0;
    int err = t->ops.mount(mp->id, nullptr, 0, 0, 0, &fs, &root_ino);
    if (err) {
        // mp->fs is still null here, so teardown skips write_back and unmount for this mount.
        sim_vfs_teardown();
        return err;
    }
    mp->fs = fs;
    SimLocked lock(&g_sim.vnlock);
    mp->root = vnode_find_locked(mp->id, root_ino);
    g_sim.rootvp = mp->root;
    return 0;
}

void sim_vfs_teardown(void)
{
    if (!g_sim.up)
        return;
    // Contexts and descriptors go first, while the vnodes and mounts still exist.
    sim_kctx_teardown();
    sim_fdtable_close_all(g_sim.fdt);
    sim_fdtable_destroy(g_sim.fdt);
    // free_tables destroys fdt too, so the pointer must not be left behind.
    g_sim.fdt = nullptr;
    // Every mount, newest first: clear its vnodes (writing back what is
    // cached), unmount it, release its type.
    while (sim_mount *mp = g_sim.mlist) {
        SimLocked lock(&g_sim.vnlock);
        mp->unmounting = 1;
        // Unlike sys_unmount, no use count is checked: vnodes still referenced are written back
        // and cleared as well.
        while (sim_vnode *v = mp->vhead) {
            if (v->list != SIM_VL_INUSE)
                list_move(v, SIM_VL_INUSE);
            v->busy = 1;
            lock.unlock();
            if (mp->fs)
                mp->type->ops.write_back(mp->fs, v->node, 0);
            lock.lock();
            vnode_clear_locked(v);
        }
        if (mp->covered)
            mp->covered->covered_by = nullptr;
        mlist_remove_locked(mp);
        lock.unlock();
        if (mp->fs)
            mp->type->ops.unmount(mp->fs);
        fstype_release(mp->type);
        core_free(mp, sizeof(*mp));
    }
    free_tables();
}
