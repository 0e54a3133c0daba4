// State shared by the pieces of the simulated layer. All of it sits in one
// struct so that a test can tear it down and start afresh.
#pragma once

#include <pthread.h>

#include "sim/sim_vfs.h"

struct sim_vlist_head {
    sim_vnode *head, *tail;
    uint32_t count;
};

struct sim_fdtable {
    int32_t refcount;
    pthread_mutex_t lock;  // "fdlock"
    uint32_t nslots;
    uint32_t *inuse;
    uint32_t *fdflags;
    sim_file **files;
};

struct sim_state {
    bool up;
    pthread_mutex_t vnlock;
    pthread_cond_t busy_cleared;  // signalled whenever a vnode's busy flag clears
    pthread_mutex_t fstablock;
    sim_vnode *pool;
    sim_vlist_head lists[3];
    sim_hash *vhash;
    sim_mount **mounts;
    sim_mount *mlist;
    uint64_t next_mount_id;
    sim_fstype **types;
    uint32_t next_type;
    sim_vnode *rootvp;
    sim_fdtable *fdt;
    // Kernel context.
    pthread_mutex_t kctx_lock;  // "kern-io-ctx"
    sim_vnode *kctx_cwd;
};

extern sim_state g_sim;

// RAII holder of a plain mutex with an unlock/lock pair for a stretch run
// without it.
class SimLocked {
public:
    explicit SimLocked(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~SimLocked() { if (held_) pthread_mutex_unlock(m_); }
    void unlock() { pthread_mutex_unlock(m_); held_ = false; }
    void lock() { pthread_mutex_lock(m_); held_ = true; }
    SimLocked(const SimLocked &) = delete;
    SimLocked &operator=(const SimLocked &) = delete;
private:
    pthread_mutex_t *m_;
    bool held_ = true;
};

// One more reference on a vnode that already has an identity.
void sim_vref(sim_vnode *vp);
// Same, with vnlock held.
void sim_vref_locked(sim_vnode *vp);
sim_mount *sim_find_mount_locked(uint64_t id);

// Descriptor table of the process context (made at start-up).
sim_fdtable *sim_fdtable_create(uint32_t nslots);
void sim_fdtable_destroy(sim_fdtable *t);
// Closes every open descriptor of the table as sys_close would.
void sim_fdtable_close_all(sim_fdtable *t);
void sim_kctx_teardown(void);
