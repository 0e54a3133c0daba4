/*
 * Keeps extended attributes as records of the volume's tree, keyed by owner and name, with the
 * value either inside the record or in a stream of its own that the record names. Setting a value
 * picks the form by size, writes a new stream first if one is needed, inserts the record, and only
 * then drops the stream of the value it replaced. Removal goes the other way: the stream's
 * extents, its crypto reference, then the record. Records handed out by the lookups belong to the
 * caller, who releases them. Symlink targets are stored as attributes too and are copied through
 * the same paths.
 */
#include "nx/fs_xattr.h"

#include <cstring>

#include "nx/core_atomic.h"
#include "nx/core_util.h"
#include "nx/fs_clone.h"
#include "nx/fs_data.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/tree.h"
#include "nx/zemt_crypto.h"

namespace {

// Size of a value record's fixed part (flags, xdata_len).
constexpr uint32_t XATTR_VAL_HDR = sizeof(xattr_val_t);
// Key size: header, name length, name with its NUL.
constexpr uint32_t xattr_key_size(size_t name_size) { return uint32_t(sizeof(xattr_key_t) + name_size); }
// sizeof "a" is 2, as it includes the NUL, so the assertion fixes the part of the key before the
// name at 10 bytes.
static_assert(xattr_key_size(sizeof "a") == 1 + 11, "a name of n bytes keys n + 11 bytes");

// Name and value share the bytes array: the name with its NUL, then data_len bytes for the value.
// name_size counts the NUL, and both sizes are stored in 16 bits, so larger ones must be ruled out
// beforehand. The caller fills in the flags and the value.
jobj_xattr_t *alloc_xattr(uint64_t owner, const char *name, size_t name_size, size_t data_len)
{
    jobj_t *j = jobj_alloc(JOBJ_XATTR, name_size + data_len, owner);
    if (!j)
        return nullptr;
    jobj_xattr_t *x = reinterpret_cast<jobj_xattr_t *>(j);
    x->name_len = uint16_t(name_size);
    std::memcpy(x->bytes, name, name_size - 1);
    x->bytes[name_size - 1] = 0;
    x->xdata_len = uint16_t(data_len);
    return x;
}

// A name the record can carry: not empty, its length with the NUL in 16 bits.
int name_size_of(const char *name, size_t *size)
{
    if (!name || !*name)
        return ZE_EINVAL;
    const size_t n = std::strlen(name) + 1;
    // The longest name has 65534 bytes: with its NUL it makes 65535, the largest value name_len
    // can hold.
    if (n > UINT16_MAX)
        return ZE_ENAMETOOLONG;
    *size = n;
    return 0;
}

bool is_symlink_name(const char *name) { return std::strcmp(name, XATTR_SYMLINK_NAME) == 0; }

// Removes what a stream-backed value owns: its extents, then the stream's
// reference on its default crypto id.
int drop_value_stream(zemt_t *fs, uint64_t owner, const char *name, const xattr_dstream_t &d, uint64_t xid)
{
    dstream_remove_ctx_t ctx{};
    ctx.fs = fs;
    ctx.stream_id = d.xattr_obj_id;
    ctx.xid = xid;
    int err = remove_extents_of_file(&ctx);
    if (err)
        return err;
    // Id 0 means the stream holds no crypto reference to give back.
    if (!d.dstream.default_crypto_id)
        return 0;
    err = decrement_crypto_state_refcnt(fs, d.dstream.default_crypto_id, xid);
    // By now the extents are gone, so a failure here is logged and not returned; callers only
    // learn of a failure to remove extents.
    if (err)
        log_err("fs_set_xattr", __LINE__, "xattr %lld:%s err %d decrementing crypto state id %lld (xattr dstream id %lld)\n",
                (long long)owner, name, err, (long long)d.dstream.default_crypto_id, (long long)d.xattr_obj_id);
    return 0;
}

// Writes the whole value into the attribute's stream from position 0, in
// the caller's transaction.
int write_value_stream(zemt_t *fs, jobj_inode_t *tmp, j_dstream_t **ds, const void *data, size_t len,
                       uint64_t *written, uint64_t xid)
{
    int err = fs_write_stream(fs, tmp, ds, 0, data, len, written, xid);
    // A short write without an error becomes ZE_EIO, so that no record is made for a truncated
    // value.
    if (!err && *written != len)
        err = ZE_EIO;
    return err;
}

} // namespace

// Searches with a temporary record that carries only owner and name. On success *out is a record
// the caller must release; on any error it is null.
int lookup_xattr(zemt_t *fs, const uint64_t *hint, uint64_t owner, uint64_t read_xid, const char *name,
                 jobj_xattr_t **out)
{
    (void)hint; // the record layer's lookups start at the root
    *out = nullptr;
    size_t ns = 0;
    int err = name_size_of(name, &ns);
    if (err)
        return err;
    jobj_xattr_t *q = alloc_xattr(owner, name, ns, 0);
    if (!q)
        return ZE_ENOMEM;
    jobj_t *found = nullptr;
    err = lookup_jobj(fs, FS_TREE_ROOT, 0, &q->hdr, read_xid, &found);
    jobj_release(&q->hdr);
    if (err)
        return err;
    if (found->kind != JOBJ_XATTR) {
        jobj_release(found);
        return ZE_ECORRUPT;
    }
    *out = reinterpret_cast<jobj_xattr_t *>(found);
    return 0;
}

// Looks the name up as of the read_xid held in the volume's record state.
int fs_lookup_xattr(zemt_t *fs, uint64_t owner, const uint64_t *hint, const char *name, jobj_xattr_t **out)
{
    fs_vol_records_t *r;
    int err = fs_records_of(fs, &r);
    if (err) {
        *out = nullptr;
        return err;
    }
    return lookup_xattr(fs, hint, owner, r->read_xid, name, out);
}

// A value that does not fit is no error: the result is 0 with *embeddable left at 0, and the
// caller turns to a stream. Both the fixed limit and the tree's own entry size check must pass,
// the latter counting the key with its name and the value with its header.
int xattr_can_embed(obj_t *tree, uint32_t name_size, size_t len, int *embeddable)
{
    *embeddable = 0;
    if (len > XATTR_EMBED_MAX)
        return 0;
    int err = tree_entry_size_check(tree, name_size + uint32_t(sizeof(xattr_key_t)), uint32_t(len) + XATTR_VAL_HDR);
    if (err == ZE_ERANGE)
        return 0;
    if (err)
        return err;
    *embeddable = 1;
    return 0;
}

// ZE_ENOENT means the value is embedded or too short to hold a stream description. The copy is
// made with memcpy because the value starts right after a name of arbitrary length and may be
// unaligned.
int xattr_get_dstream(const jobj_xattr_t *x, xattr_dstream_t *out)
{
    if (!(x->flags & XATTR_FLAG_STREAM) || x->xdata_len < sizeof(xattr_dstream_t))
        return ZE_ENOENT;
    std::memcpy(out, x->bytes + x->name_len, sizeof *out);
    return 0;
}

int fs_set_xattr(zemt_t *fs, uint64_t owner, const char *name, const void *data, size_t len, uint64_t xid)
{
    const char *F = "fs_set_xattr";
    size_t ns = 0;
    int err = name_size_of(name, &ns);
    if (err)
        return err;
    // A null pointer is accepted only for an empty value.
    if (len && !data)
        return ZE_EINVAL;
    obj_t *tree = nullptr;
    err = fs_get_tree_current(fs, FS_TREE_ROOT, xid, &tree);
    if (err)
        return err;
    int embed = 0;
    err = xattr_can_embed(tree, uint32_t(ns), len, &embed);
    obj_release(tree);
    if (err)
        return err;
    // The flag makes fs_remove_xattr refuse to remove a symlink target unless force is set.
    const uint16_t owned = is_symlink_name(name) ? XATTR_FLAG_FS_OWNED : 0;

    // A value this replaces may own a stream that must go with it.
    jobj_xattr_t *old = nullptr;
    err = fs_lookup_xattr(fs, owner, nullptr, name, &old);
    if (err && err != ZE_ENOENT)
        return err;
    xattr_dstream_t old_stream{};
    // The stream description is copied out, so the old record can be released long before its
    // stream is dropped.
    const bool old_streamed = old && xattr_get_dstream(old, &old_stream) == 0;
    jobj_release(old ? &old->hdr : nullptr);

    jobj_xattr_t *rec = nullptr;
    xattr_dstream_t fresh{};
    if (embed) {
        rec = alloc_xattr(owner, name, ns, len);
        if (!rec)
            return ZE_ENOMEM;
        rec->flags = XATTR_FLAG_EMBEDDED | owned;
        if (len)
            std::memcpy(xattr_data(rec), data, len);
    } else {
        // The stream gets an object id of its own, which is also the starting value handed to
        // get_new_crypto_id.
        fresh.xattr_obj_id = fs_alloc_obj_id(fs);
        uint64_t crypto_id = fresh.xattr_obj_id;
        err = get_new_crypto_id(fs, xid, 0, true, &crypto_id);
        if (err)
            return err;
        fresh.dstream.default_crypto_id = crypto_id;
        jobj_inode_t *tmp = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, owner));
        if (!tmp) {
            // No extents exist yet, so only the crypto reference just taken has to go back.
            decrement_crypto_state_refcnt(fs, crypto_id, xid);
            return ZE_ENOMEM;
        }
        // Stands for the owner only as the stream's owner: its record is
        // never written (it would replace the owner's inode).
        tmp->hdr.state = 2;
        tmp->state_flags |= INODE_STATE_STANDIN;
        tmp->private_id = fresh.xattr_obj_id;
        j_dstream_t *ds = &fresh.dstream;
        uint64_t written = 0;
        err = write_value_stream(fs, tmp, &ds, data, len, &written, xid);
        // The writer may point ds at another description; its contents are taken over before tmp
        // is released, since fresh is what the record will store.
        if (!err && ds != &fresh.dstream)
            fresh.dstream = *ds;
        jobj_release(&tmp->hdr);
        if (!err) {
            rec = alloc_xattr(owner, name, ns, sizeof fresh);
            if (!rec)
                err = ZE_ENOMEM;
        }
        if (err) {
            // Whatever part of the value reached the stream is named by no
            // record: it goes, with the stream's crypto id.
            log_err(F, __LINE__, "failed to write %zu bytes of xattr %lld:%s (err %d)\n", len, (long long)owner, name,
                    err);
            drop_value_stream(fs, owner, name, fresh, xid);
            return err;
        }
        rec->flags = XATTR_FLAG_STREAM | owned;
        std::memcpy(xattr_data(rec), &fresh, sizeof fresh);
    }
    err = insert_jobj(fs, FS_TREE_ROOT, &rec->hdr, xid);
    jobj_release(&rec->hdr);
    // The new stream has no record naming it and is removed; the old stream has not been touched.
    if (err) {
        if (!embed)
            drop_value_stream(fs, owner, name, fresh, xid);
        return err;
    }
    // Runs whether the new value is embedded or streamed. The old stream goes only after the
    // insert succeeded, so an earlier failure does not cost the old value its data. An error from
    // here is returned although the new value is already in place.
    if (old_streamed) {
        int derr = drop_value_stream(fs, owner, name, old_stream, xid);
        if (derr)
            log_err(F, __LINE__, "failed to remove the old stream %lld of xattr %lld:%s (err %d)\n",
                    (long long)old_stream.xattr_obj_id, (long long)owner, name, derr);
        return derr;
    }
    return 0;
}

// xid 0 means the caller has no transaction: one is opened here for the record and left again at
// the end. A transaction passed in is used but never left.
int fs_remove_xattr(zemt_t *fs, uint64_t owner, const uint64_t *hint, const char *name, int force, uint64_t xid)
{
    const char *F = "fs_remove_xattr";
    jobj_xattr_t *x = nullptr;
    int err = fs_lookup_xattr(fs, owner, hint, name, &x);
    if (err)
        return err;
    if (!force && (x->flags & XATTR_FLAG_FS_OWNED)) {
        jobj_release(&x->hdr);
        return ZE_EINVAL;
    }
    uint64_t tx = xid;
    bool own_tx = false;
    uint64_t own_records = 0;
    xattr_dstream_t d{};
    if (xattr_get_dstream(x, &d) == 0) {
        dstream_remove_ctx_t ctx{};
        ctx.fs = fs;
        ctx.stream_id = d.xattr_obj_id;
        ctx.xid = xid;
        // The extents go first, under the caller's xid even when that is 0. If this fails, the
        // record stays and still names the stream.
        err = remove_extents_of_file(&ctx);
        if (err) {
            jobj_release(&x->hdr);
            return err;
        }
        int cerr = 0;
        if (!tx) {
            // Two records are reserved, the crypto state and the attribute, at a cost of 10 + 2 *
            // 3 = 16 blocks. own_records remembers the count because fs_tx_leave must give back
            // exactly that.
            cerr = fs_tx_enter(fs, FS_TX_DELETE, 2, 0, &tx);
            if (!cerr) {
                own_tx = true;
                own_records = 2;
            } else {
                tx = 0;
            }
        }
        if (!cerr)
            cerr = decrement_crypto_state_refcnt(fs, d.dstream.default_crypto_id, tx);
        // A failed crypto step is only logged; the attribute record is still removed.
        if (cerr)
            log_err(F, __LINE__, "xattr %lld:%s err %d decrementing crypto state id %lld (xattr dstream id %lld)\n",
                    (long long)owner, name, cerr, (long long)d.dstream.default_crypto_id,
                    (long long)d.xattr_obj_id);
    }
    // Reached without a transaction for an embedded value, or when the enter for two records
    // failed; one record needs only 13 blocks.
    if (!tx) {
        err = fs_tx_enter(fs, FS_TX_DELETE, 1, 0, &tx);
        if (err) {
            jobj_release(&x->hdr);
            return err;
        }
        own_tx = true;
        own_records = 1;
    }
    err = remove_jobj(fs, FS_TREE_ROOT, &x->hdr, tx);
    if (own_tx) {
        // The leave's error is reported only if the removal itself succeeded, so the first failure
        // wins.
        int lerr = fs_tx_leave(fs, FS_TX_DELETE, own_records, 0, tx);
        if (!err)
            err = lerr;
    }
    jobj_release(&x->hdr);
    return err;
}

// A source without the symlink attribute gives ZE_EINVAL. An embedded target is copied to a
// buffer, so that the source record can be released before fs_set_xattr builds the new one and
// chooses its form afresh.
int copy_symlink_target(zemt_t *fs, jobj_inode_t *source, jobj_inode_t *target, uint64_t xid)
{
    jobj_xattr_t *x = nullptr;
    int err = fs_lookup_xattr(fs, source->hdr.oid, source->search_hint, XATTR_SYMLINK_NAME, &x);
    if (err == ZE_ENOENT)
        return ZE_EINVAL;
    if (err)
        return err;
    if (x->flags & XATTR_FLAG_STREAM) {
        // A target kept in a stream: the copy gets a stream of its own that
        // shares the blocks, as an attribute clone does.
        err = clone_xattr_record(fs, x, target->hdr.oid, xid, true);
        jobj_release(&x->hdr);
        return err;
    }
    const size_t n = x->xdata_len;
    // An empty target still allocates one byte, so a null result can only mean short memory;
    // core_free below must get the same size.
    uint8_t *buf = static_cast<uint8_t *>(core_malloc(n ? n : 1));
    if (!buf) {
        jobj_release(&x->hdr);
        return ZE_ENOMEM;
    }
    std::memcpy(buf, xattr_data(x), n);
    jobj_release(&x->hdr);
    err = fs_set_xattr(fs, target->hdr.oid, XATTR_SYMLINK_NAME, buf, n, xid);
    core_free(buf, n ? n : 1);
    return err;
}

// Removes each attribute record it is handed and ignores other kinds. A failure returns -1, with
// the actual error code in ctx->error.
int xattr_remover_cb(jobj_t *j, void *arg)
{
    auto *ctx = static_cast<xattr_remover_ctx_t *>(arg);
    if (j->kind != JOBJ_XATTR)
        return 0;
    jobj_xattr_t *x = reinterpret_cast<jobj_xattr_t *>(j);
    // The name is used as a C string below, so its last byte must be the NUL.
    if (!x->name_len || x->bytes[x->name_len - 1] != 0) {
        ctx->error = ZE_ECORRUPT;
        return -1;
    }
    const char *name = reinterpret_cast<const char *>(x->bytes);
    // force is 1, so attributes flagged as owned by the file system, such as symlink targets, go
    // too.
    int err = fs_remove_xattr(ctx->fs, j->oid, ctx->inode ? ctx->inode->search_hint : nullptr, name, 1, ctx->xid);
    ctx->error = err;
    return err ? -1 : 0;
}
