/*
 * Drives the multi-level tree's surroundings by hand and reads its contents back. Tests set the
 * budget, change the tree, move to the next transaction and drain queued reaps when they choose.
 * mtree_dump reads through the tree's own lookups, while mtree_walk_tree opens a single inner
 * tree, so the merged answer can be compared with its parts.
 */
#include "tests/support/mtree_hooks.h"

#include <cstring>

#include "nx/reaper_standin.h"

namespace zemt_test {

uint64_t mtree_used_blocks(const obj_cache_t *oc) { return oc->oc_checkpoint_blocks; }

void mtree_set_budget(ObjCacheEnv &env, uint32_t data_blocks, uint32_t min_blocks)
{
    env.nx->nx_raw->nx_xp_data_blocks = data_blocks;
    env.nx->nx_raw->nx_ephemeral_info = nx_ephemeral_info_make(min_blocks);
}

int mtree_drain_reaper(ObjCacheEnv &env)
{
    auto &q = reaper_standin_queue(env.nx);
    int first = 0;
    while (!q.empty()) {
        // The entry is copied and removed before its reap runs, so anything the reap queues is
        // still handled by this loop. A failure does not stop the draining.
        reaper_standin_entry e = q.front();
        q.pop_front();
        obj_class_t row;
        int err = obj_class_lookup(e.type, nullptr, &row);
        obj_t *o = nullptr;
        if (!err)
            err = obj_get(env.oc, e.type & OBJ_FLAGS_MASK, e.oid, &row, nullptr, e.size, nullptr, 0, 0,
                          env.open_xid, &o);
        if (!err) {
            uint8_t state[64] = {};
            err = row.oc_reap(o, 0, state, sizeof state, env.open_xid);
            obj_release(o);
        }
        if (err && !first)
            first = err;
    }
    return first;
}

std::map<mtree_bytes, mtree_bytes> mtree_dump(mtree_t *mt, uint32_t kcap, uint32_t vcap, int *err)
{
    std::map<mtree_bytes, mtree_bytes> out;
    mtree_bytes k(kcap), v(vcap);
    uint32_t fixed_k = mt->mt_phys->mt_key_size;
    // The search starts from a zeroed key of the fixed size, or of one byte when key sizes vary.
    uint32_t kl = fixed_k ? fixed_k : 1;
    std::memset(k.data(), 0, kcap);
    uint32_t vl = vcap;
    int e = mtree_lookup_ge(mt, 0, k.data(), &kl, kcap, v.data(), &vl);
    while (e == 0) {
        out[mtree_bytes(k.begin(), k.begin() + kl)] = mtree_bytes(v.begin(), v.begin() + vl);
        // Each call overwrites vl with the value's length, so the capacity is restored. k and kl
        // stay, as the key just found is where the next search starts.
        vl = vcap;
        e = mtree_lookup_gt(mt, 0, k.data(), &kl, kcap, v.data(), &vl);
    }
    *err = e == ZE_ENOENT ? 0 : e;
    return out;
}

btree_walk_result mtree_walk_tree(mtree_t *mt, int which)
{
    // A negative which selects the changes tree; otherwise it indexes the level array unchecked,
    // so the caller must keep it in range.
    uint64_t oid = which < 0 ? mt->mt_phys->mt_ephemeral_oid : mtree_level_array(mt)[which];
    uint32_t flags =
        which < 0 ? (((mt->mt_phys->mt_flags | mt->mt_phys->mt_btflags) & 0x20) | 0x08) : mt->mt_phys->mt_btflags;
    void *owner = mt->mt_owner ? mt->mt_owner : static_cast<void *>(mt->mt_obj.o_cache->oc_nx);
    btree_node_t *root = nullptr;
    btree_walk_result r;
    int err = btree_get(owner, oid, 0, flags, 0, obj_subtype(&mt->mt_obj), mt->mt_cmp, 0, &root);
    if (err) {
        r.error = "btree_get " + std::to_string(err);
        return r;
    }
    r = btree_walk(root);
    btree_node_put(root, 0);
    return r;
}

void mtree_next_transaction(ObjCacheEnv &env)
{
    // The flush comes first, while open_xid still names the transaction being closed.
    obj_cache_flush(env.oc, 0, 0);
    env.open_xid++;
}

} // namespace zemt_test
