// Record operations on a volume's trees: tree selection and caching, insert,
// update, merge and remove, exact and covering lookups.
#include <cstring>

#include "nx/core_util.h"
#include "nx/jobj/fs_records.h"
#include "nx/obj/obj_cache.h"
#include "nx/tree.h"

namespace {

// Runs record operations against a volume's trees. A caller names a tree kind and passes an
// in-memory record; the record is turned into key and value bytes and handed to the tree, and a
// lookup turns the found bytes back into a record. Trees come from fs_get_tree, which returns a
// reference the caller must release; the volume's fs_vol_records_t caches the root and extent
// reference trees under references of its own. A nonzero xid asks for a tree that can be changed
// in that transaction, zero for one to read. Insert, update and remove all pass through with_tree
// and apply_jobj_op.
template <typename T> T load(const void *p)
{
    // The buffers are plain byte arrays, so a field is copied into a local instead of being read
    // through a cast pointer, which could be misaligned.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Tree flags the volume's trees are opened with (sequential insertion,
// unaligned keys and values); the storage bits of the type word add the rest.
constexpr uint32_t FS_TREE_FLAGS = 0x42;
constexpr uint32_t TREE_GET_MODIFY = 0x1;
constexpr uint32_t OBJ_MODIFY_FLAG = 0x1;
constexpr uint32_t OBJ_MODIFY_PHYS_FLAGS = 0x3; // modify and relocate: physical trees move

// The type and identifier are read from the superblock at the moment of the call. Where another
// thread may move the tree, the caller must already hold the lock that guards the identifier.
int open_tree(zemt_t *fs, fs_vol_records_t *r, uint32_t type_off, uint32_t oid_off, uint32_t subtype,
              uint64_t xid, uint64_t read_xid, obj_t **out)
{
    return tree_get(fs, fs_sb_get32(r, type_off), fs_sb_get64(r, oid_off), read_xid, FS_TREE_FLAGS,
                    xid ? TREE_GET_MODIFY : 0, subtype, fs_key_compare, xid, out);
}

} // namespace

// Success hands over one reference in *out. *out is set to null first and filled only at the end,
// so every error return leaves it null.
int fs_get_tree(zemt_t *fs, int tree_kind, uint64_t xid, uint64_t read_xid, obj_t **out)
{
    *out = nullptr;
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err)
        return err;
    obj_t *t = nullptr;
    switch (tree_kind) {
    case FS_TREE_ROOT:
        // The cached root serves only the volume's own read point. A request at another read_xid
        // opens the tree separately below and leaves the cache alone.
        if (read_xid == r->read_xid && r->root_tree) {
            t = r->root_tree;
            obj_retain(t);
            // If the tree cannot be made writable, only the reference just taken is dropped; the
            // cached one stays with the volume.
            if (xid && (err = obj_modify(t, OBJ_MODIFY_FLAG, xid))) {
                obj_release(t);
                return err;
            }
            break;
        }
        err = open_tree(fs, r, ZEMT_SB_ROOT_TREE_TYPE, ZEMT_SB_ROOT_TREE_OID, OBJ_SUBTYPE_FSTREE, xid, read_xid, &t);
        if (err)
            return err;
        // A tree opened at another read point must not enter the cache, or later callers at the
        // volume's own read point would see the wrong state.
        if (read_xid == r->read_xid && !r->root_tree) {
            obj_retain(t); // the volume's own reference
            r->root_tree = t;
        }
        break;
    case FS_TREE_EXTENTREF:
        // Always at the volume's own read point: the tree is physical.
        pthread_mutex_lock(&r->phys_ext_oid_lock);
        // The lock covers both the cached pointer and the identifier in the superblock, so two
        // first callers cannot both open the tree and overwrite each other's pointer.
        if (r->extentref_tree) {
            t = r->extentref_tree;
            obj_retain(t);
            // Modifying may relocate the tree, which is why this runs under the lock and ahead of
            // the identifier update below.
            if (xid && (err = obj_modify(t, OBJ_MODIFY_PHYS_FLAGS, xid))) {
                obj_release(t);
                pthread_mutex_unlock(&r->phys_ext_oid_lock);
                return err;
            }
        } else {
            err = open_tree(fs, r, ZEMT_SB_EXTENTREF_TREE_TYPE, ZEMT_SB_EXTENTREF_TREE_OID,
                            OBJ_SUBTYPE_EXTENTREF_TREE, xid, r->read_xid, &t);
            if (err) {
                pthread_mutex_unlock(&r->phys_ext_oid_lock);
                return err;
            }
            obj_retain(t);
            r->extentref_tree = t;
        }
        // A physical tree's identifier is its block: it changes when it moves.
        fs_sb_set64(r, ZEMT_SB_EXTENTREF_TREE_OID, obj_oid(t));
        // The lock is held until the new identifier is stored; otherwise another caller could read
        // the old block number after the tree has moved.
        pthread_mutex_unlock(&r->phys_ext_oid_lock);
        break;
    // This tree is not cached: each call opens it at the volume's own read point, whatever
    // read_xid was passed. The lock spans reading the identifier, opening the tree and writing the
    // identifier back.
    case FS_TREE_SNAP_META:
        pthread_mutex_lock(&r->snapmeta_oid_lock);
        err = open_tree(fs, r, ZEMT_SB_SNAP_META_TREE_TYPE, ZEMT_SB_SNAP_META_TREE_OID, OBJ_SUBTYPE_SNAP_META_TREE,
                        xid, r->read_xid, &t);
        if (!err)
            fs_sb_set64(r, ZEMT_SB_SNAP_META_TREE_OID, obj_oid(t));
        pthread_mutex_unlock(&r->snapmeta_oid_lock);
        if (err)
            return err;
        break;
    default:
        return ZE_EINVAL;
    }
    *out = t;
    return 0;
}

// Passing the volume's own read_xid is also what lets a root tree request use the cached tree.
int fs_get_tree_current(zemt_t *fs, int tree_kind, uint64_t xid, obj_t **out)
{
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err) {
        *out = nullptr;
        return err;
    }
    return fs_get_tree(fs, tree_kind, xid, r->read_xid, out);
}

// ---- Operations ----------------------------------------------------------------------------------

int apply_jobj_op(zemt_t *fs, obj_t *tree, jobj_t *j, uint64_t xid, int op)
{
    // The range test relies on insert being the lowest operation number and remove the highest.
    if (op < JOBJ_OP_INSERT || op > JOBJ_OP_REMOVE)
        return ZE_EINVAL;
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err)
        return err;
    uint8_t key[JOBJ_KEY_BUF];
    // Holds the buffer's capacity going into the serialiser and the key's real length coming out.
    uint32_t klen = sizeof key;
    // Removal needs the key alone, so the record's value fields may be left unset.
    if (op == JOBJ_OP_REMOVE) {
        err = jobj_to_key(fs, j, key, &klen);
        return err ? err : tree_remove(tree, r->read_xid, key, klen, xid);
    }

    // The exact size is worked out first so that small values stay on the stack. An attribute with
    // 100 bytes of data, for instance, needs 4 + 100 = 104 bytes.
    uint32_t vsize;
    err = jobj_val_size(j, &vsize);
    if (err)
        return err;
    uint8_t stack_val[JOBJ_VAL_STACK];
    uint8_t *val = stack_val;
    if (vsize > sizeof stack_val) {
        val = static_cast<uint8_t *>(core_malloc(vsize));
        if (!val)
            return ZE_ENOMEM;
    }
    // Kept apart from vsize because the serialiser overwrites it, while core_free at the end needs
    // the size that was allocated.
    uint32_t vlen = vsize;
    err = jobj_to_key_val(fs, j, key, &klen, val, &vlen);
    // From here on errors are carried in err instead of returned, so that a heap buffer is freed
    // on every path.
    if (!err) {
        switch (op) {
        case JOBJ_OP_INSERT:
            err = tree_insert(tree, r->read_xid, key, klen, val, vlen, xid);
            break;
        case JOBJ_OP_UPDATE:
            err = tree_update(tree, r->read_xid, key, klen, val, vlen, xid);
            // An absent key: a B-tree answers 2, a full tree 28.
            if (err == ZE_ENOENT || err == ZE_ENOSPC)
                err = tree_insert(tree, r->read_xid, key, klen, val, vlen, xid);
            break;
        case JOBJ_OP_MERGE: {
            jobj_merge_ctx_t ctx{fs, xid, 0};
            // When the key exists, jobj_refcnt_merge adds this record's counts to the stored value
            // and leaves the earlier count in ctx.
            err = tree_insert_with_callback(tree, r->read_xid, key, klen, val, vlen, xid, jobj_refcnt_merge, &ctx);
            if (err == ZE_ENOENT) {
                // Nothing stored to merge with: the record goes in as it is.
                ctx.stored_count = 0;
                err = tree_insert(tree, r->read_xid, key, klen, val, vlen, xid);
            }
            if (!err) {
                // The record is handed back with the count from before the merge, not the sum.
                // With 3 stored and 1 passed in, the tree holds 4 and the record reads 3; with
                // nothing stored it reads 0. The caller therefore cannot reuse the record as the
                // same increment. For directory statistics the stored chained key comes back
                // instead.
                switch (j->kind) {
                case JOBJ_PHYS_EXTENT:
                    reinterpret_cast<jobj_phys_ext_t *>(j)->refcnt = int32_t(ctx.stored_count);
                    break;
                case JOBJ_DSTREAM_ID:
                    reinterpret_cast<jobj_dstream_id_t *>(j)->refcnt = uint32_t(ctx.stored_count);
                    break;
                case JOBJ_CRYPTO_STATE:
                    reinterpret_cast<jobj_crypto_t *>(j)->refcnt = uint32_t(ctx.stored_count);
                    break;
                case JOBJ_DIR_STATS:
                    reinterpret_cast<jobj_dir_stats_t *>(j)->chained_key = ctx.stored_count;
                    break;
                default:
                    break;
                }
            }
            break;
        }
        }
    }
    if (val != stack_val)
        core_free(val, vsize);
    return err;
}

namespace {

// Opens the tree for the transaction, applies the operation and drops the reference whether or not
// it worked.
int with_tree(zemt_t *fs, int tree_kind, jobj_t *j, uint64_t xid, int op)
{
    obj_t *t;
    int err = fs_get_tree_current(fs, tree_kind, xid, &t);
    if (err)
        return err;
    err = apply_jobj_op(fs, t, j, xid, op);
    obj_release(t);
    // The inode value just written carries the times, so they no longer count as dirty. A failed
    // write keeps the mark, and so does a removal, which stores no times.
    if (!err && j->kind == JOBJ_INODE && (op == JOBJ_OP_INSERT || op == JOBJ_OP_UPDATE || op == JOBJ_OP_MERGE))
        reinterpret_cast<jobj_inode_t *>(j)->state_flags &= ~INODE_STATE_DIRTY_TIMES;
    return err;
}

} // namespace

int insert_jobj(zemt_t *fs, int tree_kind, jobj_t *j, uint64_t xid)
{
    int op;
    // The record's state picks the operation. Records fresh from jobj_alloc are in the new state
    // and so are inserted, while a reference-count update is added to what is stored.
    if (j->state == PEXT_KIND_NEW || j->state == PEXT_KIND_UPDATE) {
        op = JOBJ_OP_INSERT;
    } else if (j->state == PEXT_KIND_REFCNT_UPD) {
        op = JOBJ_OP_MERGE;
    } else {
        log_err("insert_jobj", __LINE__, "X %d\n", j->state);
        return ZE_EINVAL;
    }
    return with_tree(fs, tree_kind, j, xid, op);
}

// Ignores the record's state, unlike insert_jobj. A record that is not in the tree yet gets
// inserted by apply_jobj_op.
int update_jobj(zemt_t *fs, int tree_kind, jobj_t *j, uint64_t xid)
{
    return with_tree(fs, tree_kind, j, xid, JOBJ_OP_UPDATE);
}

int remove_jobj(zemt_t *fs, int tree_kind, jobj_t *j, uint64_t xid)
{
    return with_tree(fs, tree_kind, j, xid, JOBJ_OP_REMOVE);
}

// ---- Lookups ------------------------------------------------------------------------------------------

int lookup_jobj(zemt_t *fs, int tree_kind, uint32_t flags, const jobj_t *query, uint64_t read_xid, jobj_t **out)
{
    (void)flags; // the tree's exact lookup takes none
    *out = nullptr;
    jobj_kv_buf b;
    if (!b.p)
        return ZE_ENOMEM;
    uint32_t klen = JOBJ_KEY_BUF;
    // Only the fields that form the key need to be set in the query.
    int err = jobj_to_key(fs, query, b.key(), &klen);
    if (err)
        return err;
    obj_t *t;
    err = fs_get_tree(fs, tree_kind, 0, read_xid, &t);
    if (err)
        return err;
    uint32_t vlen = JOBJ_VAL_BUF;
    // The key buffer is both input and output: it goes in as the search key and is parsed below
    // with the length the tree reports.
    err = tree_lookup(t, read_xid, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
    obj_release(t);
    if (err)
        return err;
    // The result is a newly allocated record that the caller must free with jobj_release. When
    // parsing fails the pointer is null and status tells why.
    int status = 0;
    *out = key_val_to_jobj(fs, b.key(), klen, b.val(), vlen, &status);
    return *out ? 0 : status;
}

// Looks up at the volume's own read point, which for the root tree means the cached tree.
int lookup_jobj_current(zemt_t *fs, int tree_kind, uint32_t flags, const jobj_t *query, jobj_t **out)
{
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err) {
        *out = nullptr;
        return err;
    }
    return lookup_jobj(fs, tree_kind, flags, query, r->read_xid, out);
}

// Finds the extent that covers an offset by taking the last key at or below it and then testing
// its length. For an extent at 0x4000 of length 0x2000, offset 0x5000 lies 0x1000 in and matches,
// while 0x6000 lies 0x2000 in and gives ZE_ENOENT. The caller's structure is written only on
// success.
int lookup_file_extent(zemt_t *fs, uint64_t stream_id, uint64_t offset, uint32_t flags, jobj_file_extent_t *out)
{
    (void)flags;
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err)
        return err;
    // The record at or below the offset may be any record of the stream's
    // identifier (an inode's attributes share it): room for every kind.
    jobj_kv_buf b;
    if (!b.p)
        return ZE_ENOMEM;
    // The same 16 bytes that write_key produces for a file extent, built directly because there is
    // no record to serialise.
    uint64_t hdr = jkey_make(stream_id, JOBJ_FILE_EXTENT);
    std::memcpy(b.key(), &hdr, 8);
    std::memcpy(b.key() + 8, &offset, 8);
    uint32_t klen = 16, vlen = JOBJ_VAL_BUF;
    obj_t *t;
    err = fs_get_tree(fs, FS_TREE_ROOT, 0, r->read_xid, &t);
    if (err)
        return err;
    err = tree_lookup_le(t, r->read_xid, b.key(), &klen, JOBJ_KEY_BUF, b.val(), &vlen, nullptr);
    obj_release(t);
    if (err)
        return err;
    // The nearest lower key may belong to another stream or another kind of record. Comparing the
    // whole header rules out both at once.
    if (klen < 16 || load<uint64_t>(b.key()) != hdr)
        return ZE_ENOENT;
    const uint64_t start = load<uint64_t>(b.key() + 8);
    if (vlen < sizeof(fext_val_t))
        return nx_corruption_detected();
    // One word holds the length in its low bits and the flags in its top byte.
    const uint64_t len_flags = load<uint64_t>(b.val());
    const uint64_t length = len_flags & FEXT_LEN_MAX;
    // The all-ones offset sorts first, so less-or-equal can land on it: it
    // covers nothing. The end test is written so that it cannot wrap.
    if (start == FEXT_OFFSET_FIRST || start > offset || (start != offset && offset - start >= length))
        return ZE_ENOENT;
    std::memset(static_cast<void *>(out), 0, sizeof *out);
    out->hdr.kind = JOBJ_FILE_EXTENT;
    out->hdr.state = PEXT_KIND_NEW;
    out->hdr.size = sizeof *out;
    out->hdr.oid = stream_id & OBJ_ID_MASK;
    out->logical_addr = start;
    out->length = length;
    out->phys_block_num = load<uint64_t>(b.val() + 8);
    out->crypto_id = load<uint64_t>(b.val() + 16);
    // The top byte counts as flags only on volumes whose feature bit says so; otherwise the caller
    // gets zero.
    out->flags = (fs_sb_get64(r, ZEMT_SB_FS_FLAGS) & ZEMT_FS_FLAG_FEXT_FLAGS) ? uint8_t(len_flags >> 56) : 0;
    return 0;
}

// Finds the extent covering a block in the same way, with the first block of the extent as the
// key's object identifier. An extent at block 100 of length 8 covers 105, since 5 is below 8, but
// not 108.
int lookup_phys_extent(zemt_t *fs, int tree_kind, uint64_t block, jobj_phys_ext_t *out)
{
    if (tree_kind != FS_TREE_EXTENTREF)
        return ZE_EINVAL;
    uint8_t key[8], val[sizeof(phys_ext_val_t)];
    uint64_t hdr = jkey_make(block, JOBJ_PHYS_EXTENT);
    std::memcpy(key, &hdr, 8);
    uint32_t klen = 8, vlen = sizeof val;
    obj_t *t;
    int err = fs_get_tree_current(fs, FS_TREE_EXTENTREF, 0, &t);
    if (err)
        return err;
    err = tree_lookup_le(t, 0, key, &klen, sizeof key, val, &vlen, nullptr);
    obj_release(t);
    if (err)
        return err;
    uint64_t found = load<uint64_t>(key);
    // The nearest lower key can be of another kind, and its value must not be read as an extent.
    if (klen < 8 || jkey_kind(found) != JOBJ_PHYS_EXTENT)
        return ZE_ENOENT;
    if (vlen < sizeof val)
        return nx_corruption_detected();
    const uint64_t start = jkey_obj_id(found);
    const uint64_t len_kind = load<uint64_t>(val);
    const uint64_t len = len_kind & PEXT_LEN_MASK;
    if (start > (block & OBJ_ID_MASK) || (start != block && block - start >= len))
        return ZE_ENOENT;
    std::memset(static_cast<void *>(out), 0, sizeof *out);
    out->hdr.kind = JOBJ_PHYS_EXTENT;
    // The top four bits of the length word hold the extent's kind, which the in-memory record
    // keeps as its state.
    out->hdr.state = uint8_t(len_kind >> 60);
    out->hdr.size = sizeof *out;
    out->hdr.oid = start;
    out->len = len;
    out->owning_obj_id = load<uint64_t>(val + 8);
    out->refcnt = load<int32_t>(val + 16);
    return 0;
}
