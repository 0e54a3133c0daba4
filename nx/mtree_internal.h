// Helpers shared by the multi-level tree sources.
#pragma once

#include <algorithm>
#include <cstring>

#include "nx/btree_internal.h"
#include "nx/mtree.h"
#include "nx/nx.h"

#define MT_LOG_ERR(...) log_err(__func__, __LINE__, __VA_ARGS__)
#define MT_LOG_INFO(...) log_info(__func__, __LINE__, __VA_ARGS__)

namespace mtree_detail {

constexpr int W = OBJ_LOCK_WRITE;
constexpr int R = OBJ_LOCK_READ;

inline mtree_phys_t *mp(const mtree_t *mt) { return mt->mt_phys; }
inline uint64_t *levels(mtree_t *mt) { return mtree_level_array(mt); }
inline nx_t *nx_of(const mtree_t *mt) { return mt->mt_obj.o_cache ? mt->mt_obj.o_cache->oc_nx : nullptr; }
inline uint32_t block_size_of(const mtree_t *mt) { return nx_block_size(nx_of(mt)); }
// The owner handed to the trees inside.
inline void *tree_owner(const mtree_t *mt) { return mt->mt_owner ? mt->mt_owner : static_cast<void *>(nx_of(mt)); }
inline bool is_physical(const mtree_t *mt) { return (mp(mt)->mt_flags & BTREE_PHYSICAL) != 0; }

// Tree flags the changes tree is created and opened with. It is
// non-persistent when the object or the level trees are, and is always
// opened as it was created (the cache matches the storage bits exactly).
inline uint32_t eph_create_flags(const mtree_t *mt)
{
    return (mp(mt)->mt_flags & BTREE_NONPERSISTENT) | (mp(mt)->mt_btflags & ~uint32_t(0x1c)) | 0x0c;
}
inline bool eph_nonpersistent(const mtree_t *mt) { return (eph_create_flags(mt) & BTREE_NONPERSISTENT) != 0; }
inline uint32_t eph_open_flags(const mtree_t *mt)
{
    return (eph_create_flags(mt) & BTREE_NONPERSISTENT) | BTREE_EPHEMERAL;
}

// Largest key and value any tree inside can hold: the node-size limits, so a
// hostile footer's longest-key figures never size a buffer.
// The object's node size is only checked to be a block multiple; the trees
// inside are never larger than a B-tree node can be.
inline uint32_t node_limit(const mtree_t *mt) { return std::min(mp(mt)->mt_node_size, 0x10000u); }
inline uint32_t key_limit(const mtree_t *mt)
{
    return mp(mt)->mt_key_size ? std::min(mp(mt)->mt_key_size, node_limit(mt))
                               : btree_detail::max_var_key(node_limit(mt));
}
inline uint32_t val_limit(const mtree_t *mt)
{
    return mp(mt)->mt_val_size ? std::min(mp(mt)->mt_val_size, node_limit(mt)) : node_limit(mt) - 160;
}

int open_eph(mtree_t *mt, uint32_t get_flags, uint64_t xid, btree_node_t **out);
int open_level(mtree_t *mt, uint32_t i, uint64_t snap_xid, uint32_t get_flags, uint64_t xid, btree_node_t **out);
int prepare(mtree_t *mt, uint64_t xid);
int mark_dirty(mtree_t *mt, uint64_t xid);
int compare(mtree_t *mt, const void *a, uint32_t al, const void *b, uint32_t bl, int *res);

// A buffer of the counted allocator with 16 bytes in place.
struct kv_buf {
    uint8_t inline_space[16];
    uint8_t *p = nullptr;
    uint32_t cap = 0;
    bool heap = false;
    int alloc(uint32_t n)
    {
        release();
        cap = n;
        if (n <= sizeof inline_space) {
            p = inline_space;
            return 0;
        }
        p = static_cast<uint8_t *>(core_malloc(n));
        heap = p != nullptr;
        return p ? 0 : ZE_ENOMEM;
    }
    void release()
    {
        if (heap)
            core_free(p, cap);
        p = nullptr;
        heap = false;
        cap = 0;
    }
    kv_buf() = default;
    kv_buf(const kv_buf &) = delete;
    kv_buf &operator=(const kv_buf &) = delete;
    ~kv_buf() { release(); }
};

int merge_locked(mtree_t *mt, int64_t budget, uint64_t xid);
int store_locked(mtree_t *mt, btree_node_t *eph, uint64_t xid);
int lookup_mode_locked(mtree_t *mt, uint64_t snap_xid, void *key, uint32_t *klen, uint32_t kcap, void *val,
                       uint32_t *vlen, mtree_lookup_mode_t mode);

} // namespace mtree_detail
