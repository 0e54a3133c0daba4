#include "tests/support/omap_fixture.h"

#include "nx/core_util.h"
#include "nx/obj/obj_cache.h"
#include "nx/tx_standin.h"
#include "nx/tree.h"

namespace zemt_test {

namespace {

// The volume callbacks receive no context argument, so they find the fixture here. A second
// OmapEnv takes over the pointer, so only one should be in use at a time.
OmapEnv *g_omap_env = nullptr;

// Hands out pointers into the owner's entry, so an oid stored through them is what the fixture
// sees afterwards. An unregistered volume gets 45.
int fs_omap_state(zemt_t *fs, pthread_mutex_t **lock, uint64_t **oid)
{
    auto it = g_omap_env->owners.find(fs);
    if (it == g_omap_env->owners.end())
        return 45;
    *lock = &it->second.lock;
    *oid = &it->second.omap_oid;
    return 0;
}

int fs_modify(zemt_t *fs, uint64_t xid)
{
    auto it = g_omap_env->owners.find(fs);
    if (it == g_omap_env->owners.end())
        return 45;
    if (!tx_xid_is_current(g_omap_env->env.nx, xid))
        return 22;
    // Counts calls for a known owner in the current transaction, including those that then return
    // the failure a test planted in fail_modify.
    it->second.modifies++;
    return it->second.fail_modify;
}

} // namespace

OmapEnv::OmapEnv(const ObjCacheEnvOptions &opt) : env(opt)
{
    g_omap_env = this;
    saved_ = *obj_cache_services();
    // Starting from a copy keeps every service that is not replaced below.
    obj_cache_services_t s = saved_;
    s.omap_get_mapping = omap_get_mapping;
    s.omap_set_mapping = omap_set_mapping;
    s.omap_delete_mapping = omap_delete_mapping;
    s.tx_xid_is_current = tx_xid_is_current;
    s.tx_open_xid = tx_open_xid;
    s.fs_omap_state = fs_omap_state;
    s.fs_modify = fs_modify;
    obj_cache_set_services(&s);
    if (env.nx)
        tx_standin_attach(env.nx);
}

OmapEnv::~OmapEnv()
{
    if (env.nx) {
        nx_reaper_stop(env.nx);
        tx_standin_detach(env.nx);
    }
    env.teardown();
    obj_cache_set_services(&saved_);
    for (auto &[fs, st] : owners)
        pthread_mutex_destroy(&st.lock);
    // A newer fixture may have taken the pointer over, and it must keep it.
    if (g_omap_env == this)
        g_omap_env = nullptr;
}

uint64_t OmapEnv::begin()
{
    uint64_t x = 0;
    if (tx_enter(env.nx, &x) != 0)
        return 0;
    xid = x;
    return x;
}

int OmapEnv::end()
{
    int err = tx_leave(env.nx, xid, 0);
    // xid is kept while a transaction is still open, so with nested begin calls the outer one can
    // go on using it.
    if (!tx_open_xid(env.nx))
        xid = 0;
    return err;
}

int OmapEnv::make_container_omap(uint32_t om_flags)
{
    uint64_t x = begin();
    omap_t *om = nullptr;
    int err = omap_create(env.nx, OBJ_PHYSICAL, om_flags, OMAP_DEFAULT_TREE_TYPE, x, &om);
    if (!err) {
        // The oid is recorded while the reference is still held; omap_put gives up the object.
        env.nx->nx_raw->nx_omap_oid = obj_oid(&om->om_obj);
        omap_put(om);
    }
    int e = end();
    return err ? err : e;
}

zemt_t *OmapEnv::make_owner(uint64_t fs_oid, uint32_t om_flags)
{
    FakeVolume *v = env.add_volume(fs_oid);
    v->fv_obj.o_cache = env.oc;
    zemt_t *fs = v->fs();
    // The entry and its lock must exist before omap_create, because both volume callbacks answer
    // 45 for an owner they cannot find.
    FakeOwnerState &st = owners[fs];
    pthread_mutex_init(&st.lock, nullptr);
    uint64_t x = begin();
    omap_t *om = nullptr;
    int err = omap_create(fs, OBJ_PHYSICAL, om_flags, OMAP_DEFAULT_TREE_TYPE, x, &om);
    if (!err) {
        st.omap_oid = obj_oid(&om->om_obj);
        omap_put(om);
    }
    end();
    return err ? nullptr : fs;
}

FakeOwnerState &OmapEnv::owner_state(zemt_t *fs) { return owners.at(fs); }

// Creates the reaper object in a transaction of its own and records its oid in the superblock, for
// later lookups. The transaction is ended even if creation failed, and the first error is
// returned.
int OmapEnv::make_reaper()
{
    uint64_t x = begin();
    obj_class_t row;
    int err = obj_class_lookup(OBJ_TYPE_NX_REAPER, nullptr, &row);
    obj_t *o = nullptr;
    if (!err)
        err = obj_create(env.oc, OBJ_EPHEMERAL, 0, &row, nullptr, env.block_size(), nullptr, x, &o);
    if (!err) {
        env.nx->nx_raw->nx_reaper_oid = obj_oid(o);
        obj_release(o);
    }
    int e = end();
    return err ? err : e;
}

nx_reaper_t *OmapEnv::reaper()
{
    nx_reaper_t *r = nullptr;
    if (nx_reaper_get(env.nx, &r) != 0)
        return nullptr;
    // The reference is dropped before returning, so the pointer is borrowed: the caller must not
    // release it.
    obj_release(&r->nr_obj);
    return r;
}

// Must be called between begin and end, since it works under the stored xid. Adds a snapshot
// record or replaces the flags of an existing one.
int OmapEnv::put_snapshot(void *owner, uint64_t snap_xid, uint32_t flags)
{
    omap_t *om = nullptr;
    int err = omap_get(owner, OMAP_GET_MODIFY, xid, &om);
    if (err)
        return err;
    omap_phys_t *p = om->om_phys;
    // A map's trees belong to its volume when it has one, otherwise to the container.
    void *towner = om->om_fs ? static_cast<void *>(om->om_fs) : static_cast<void *>(env.nx);
    tree_t *t = nullptr;
    if (!p->om_snapshot_tree_oid) {
        err = tree_create(towner, p->om_snapshot_tree_type, 0, 0, OBJ_SUBTYPE_OMAP_SNAPSHOT, env.block_size(), 8,
                          16, omap_snapshot_key_compare, xid, &t);
        if (!err)
            p->om_snapshot_tree_oid = obj_oid(t);
    } else {
        err = tree_get(towner, p->om_snapshot_tree_type, p->om_snapshot_tree_oid, 0, 0, BTREE_GET_MODIFY,
                       OBJ_SUBTYPE_OMAP_SNAPSHOT, omap_snapshot_key_compare, xid, &t);
        // Getting a tree for modification may give it a new oid, so the map's reference is written
        // again.
        if (!err)
            p->om_snapshot_tree_oid = obj_oid(t);
    }
    if (!err) {
        uint64_t k = snap_xid;
        omap_snapshot_t v{flags, 0, 0};
        uint32_t kl = 8, vl = 16;
        omap_snapshot_t old{};
        // The lookup tells an insert from a replacement, so the count rises once per snapshot.
        // Putting 5, 5 and then 3 leaves a count of 2 and a most recent snapshot of 5.
        bool existed = tree_lookup(t, 0, &k, &kl, 8, &old, &vl, nullptr) == 0;
        err = tree_insert(t, 0, &k, 8, &v, 16, xid);
        if (!err && !existed) {
            p->om_snap_count++;
            if (snap_xid > p->om_most_recent_snap)
                p->om_most_recent_snap = snap_xid;
        }
        obj_release(t);
    }
    if (!err)
        err = obj_dirty(&om->om_obj, xid, 0);
    omap_put(om);
    return err;
}

std::map<uint64_t, uint32_t> OmapEnv::snapshots(void *owner)
{
    std::map<uint64_t, uint32_t> out;
    omap_t *om = nullptr;
    if (omap_get(owner, 0, 0, &om) != 0)
        return out;
    void *towner = om->om_fs ? static_cast<void *>(om->om_fs) : static_cast<void *>(env.nx);
    tree_t *t = nullptr;
    if (om->om_phys->om_snapshot_tree_oid &&
        tree_get(towner, om->om_phys->om_snapshot_tree_type, om->om_phys->om_snapshot_tree_oid, 0, 0, 0,
                 OBJ_SUBTYPE_OMAP_SNAPSHOT, omap_snapshot_key_compare, 0, &t) == 0) {
        uint64_t k = 0;
        omap_snapshot_t v{};
        uint32_t kl = 8, vl = 16;
        // The search includes key 0 itself; the later ones go strictly past the key just found.
        // Both lengths are reset each time because the call overwrites them.
        int err = tree_lookup_ge(t, 0, &k, &kl, 8, &v, &vl, nullptr);
        while (!err) {
            out[k] = v.oms_flags;
            kl = 8, vl = 16;
            err = tree_lookup_gt(t, 0, &k, &kl, 8, &v, &vl, nullptr);
        }
        obj_release(t);
    }
    omap_put(om);
    return out;
}

std::map<std::pair<uint64_t, uint64_t>, omap_val_t> OmapEnv::mappings(void *owner)
{
    std::map<std::pair<uint64_t, uint64_t>, omap_val_t> out;
    omap_t *om = nullptr;
    if (omap_get(owner, 0, 0, &om) != 0)
        return out;
    void *towner = om->om_fs ? static_cast<void *>(om->om_fs) : static_cast<void *>(env.nx);
    tree_t *t = nullptr;
    if (tree_get(towner, om->om_phys->om_tree_type, om->om_phys->om_tree_oid, 0, 0, 0, OBJ_SUBTYPE_OMAP,
                 omap_key_compare, 0, &t) == 0) {
        omap_key_t k{0, 0};
        omap_val_t v{};
        uint32_t kl = 16, vl = 16;
        // Starts strictly after (0, 0). Each oid and xid pair is its own entry, so an oid mapped
        // at xids 5 and 9 appears twice.
        int err = tree_lookup_gt(t, 0, &k, &kl, 16, &v, &vl, nullptr);
        while (!err) {
            out[{k.ok_oid, k.ok_xid}] = v;
            kl = 16, vl = 16;
            err = tree_lookup_gt(t, 0, &k, &kl, 16, &v, &vl, nullptr);
        }
        obj_release(t);
    }
    omap_put(om);
    return out;
}

uint64_t OmapEnv::new_block()
{
    // Takes the next block number and registers that one block with the fake space manager: with
    // next at 100 it returns 100 and leaves 101.
    uint64_t p = env.sm.next++;
    env.sm.adopt(p, 1);
    return p;
}

} // namespace zemt_test
