// Protection-class changes of a file (its data stream's default crypto id
// and every extent move to new crypto ids), the resource-fork fix-up, and
// holding a file's crypto states.
#include <cstring>

#include "nx/core_util.h"
#include "nx/fs_clone.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/phys_extent.h"
#include "nx/zemt.h"

namespace {

// Field flags for a data stream descriptor that is new or whose existing field reports none.
constexpr uint8_t DSTREAM_XF_FLAGS = 0x20;

// Copies the inode's data stream descriptor into out. A field of any size other than j_dstream_t
// counts as absent, and out is then left unwritten.
bool inode_stream(const jobj_inode_t *ino, j_dstream_t *out)
{
    const void *data = nullptr;
    uint16_t size = 0;
    if (xfield_blob_find(&ino->xfields, INO_EXT_TYPE_DSTREAM, nullptr, &data, &size) || size != sizeof *out)
        return false;
    std::memcpy(out, data, sizeof *out);
    return true;
}

// Builds an in-memory extent that serves two purposes: passed straight to crypto_id_converter it
// stands for the stream's default crypto id, and passed to iterate_jobjs it is the starting key
// for the stream's extents. The caller releases it; null means the allocation failed.
jobj_file_extent_t *stream_marker(uint64_t stream_id, uint64_t crypto_id)
{
    jobj_file_extent_t *m = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream_id));
    if (m) {
        m->logical_addr = FEXT_OFFSET_FIRST;
        m->crypto_id = crypto_id;
    }
    return m;
}

void conv_free(crypto_conv_ctx_t *c)
{
    // The sizes come from capacity, so it must still describe both arrays here and is cleared only
    // afterwards.
    core_free(c->old_ids, c->capacity * sizeof(uint64_t));
    core_free(c->new_ids, c->capacity * sizeof(uint64_t));
    c->old_ids = c->new_ids = nullptr;
    c->count = c->capacity = 0;
}

// Room for one more pair: grown by 16 up to 160, then the oldest goes.
int conv_append(crypto_conv_ctx_t *c, uint64_t old_id)
{
    // The two arrays grow in step, so that index i always pairs old_ids[i] with new_ids[i]. Both
    // new arrays are allocated before the old ones are touched, and a failure leaves the table as
    // it was.
    if (c->count == c->capacity && c->capacity < CRYPTO_CONV_MAX) {
        uint32_t cap = c->capacity + CRYPTO_CONV_GROW;
        uint64_t *o = static_cast<uint64_t *>(core_calloc(cap, sizeof(uint64_t)));
        uint64_t *n = static_cast<uint64_t *>(core_calloc(cap, sizeof(uint64_t)));
        if (!o || !n) {
            core_free(o, cap * sizeof(uint64_t));
            core_free(n, cap * sizeof(uint64_t));
            return ZE_ENOMEM;
        }
        if (c->count) {
            std::memcpy(o, c->old_ids, c->count * sizeof(uint64_t));
            std::memcpy(n, c->new_ids, c->count * sizeof(uint64_t));
        }
        // conv_free zeroes count along with capacity, so the number of pairs just copied is saved
        // across the call.
        const uint32_t count = c->count;
        conv_free(c);
        c->old_ids = o;
        c->new_ids = n;
        c->count = count;
        c->capacity = cap;
    } else if (c->count == c->capacity) {
        // At the limit of 160 pairs, entries 1 to 159 slide down to 0 to 158 and the new pair
        // lands at index 159. The dropped id no longer matches in conv_find, so a later extent
        // carrying it takes the first-conversion path again.
        std::memmove(c->old_ids, c->old_ids + 1, (c->count - 1) * sizeof(uint64_t));
        std::memmove(c->new_ids, c->new_ids + 1, (c->count - 1) * sizeof(uint64_t));
        c->count--;
    }
    c->old_ids[c->count] = old_id;
    // Zero marks a conversion still in progress; crypto_id_converter fills in the real id once it
    // has one.
    c->new_ids[c->count] = 0;
    c->count++;
    return 0;
}

// Index of the finished pair for old_id, or -1. Pairs whose new id is still zero are skipped.
int conv_find(const crypto_conv_ctx_t *c, uint64_t old_id)
{
    for (uint32_t i = 0; i < c->count; i++)
        if (c->old_ids[i] == old_id && c->new_ids[i])
            return int(i);
    return -1;
}

// Only the presence of the record matters, so the object found is released at once. On false, err
// holds the reason, which may be a failed lookup or allocation as well as a missing record.
bool crypto_record_exists(zemt_t *fs, uint64_t id, int *err)
{
    jobj_t *q = jobj_alloc(JOBJ_CRYPTO_STATE, 0, id);
    if (!q) {
        *err = ZE_ENOMEM;
        return false;
    }
    jobj_t *found = nullptr;
    *err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &found);
    jobj_release(q);
    jobj_release(found);
    return *err == 0;
}

} // namespace

// Moves one extent, or the marker for the default id, to a new crypto id. The first use of an old
// id creates the new state and remembers the pair; later uses take the same new id. With a default
// id of 40 converted to 90, every extent still on 40 is rewritten to 90 while the pair is in the
// table, each moving one reference from 40 to 90.
int crypto_id_converter(jobj_t *j, void *arg)
{
    const char *F = "crypto_id_converter";
    crypto_conv_ctx_t *c = static_cast<crypto_conv_ctx_t *>(arg);
    if (j->kind != JOBJ_FILE_EXTENT)
        return -1;
    jobj_file_extent_t *fe = reinterpret_cast<jobj_file_extent_t *>(j);
    const bool marker = fe->logical_addr == FEXT_OFFSET_FIRST;
    // An extent whose physical block and crypto id disagree is logged and left unchanged.
    // Returning 0 keeps it from failing the class change of the file.
    if (!marker && !fe->phys_block_num && fe->crypto_id) {
        log_err(F, __LINE__, "Sparse extent has non-zero crypto-id!\n");
        return 0;
    }
    if (!marker && fe->phys_block_num && !fe->crypto_id) {
        log_err(F, __LINE__, "Unexpected extent with zero crypto-id!\n");
        return 0;
    }
    const uint64_t old_id = fe->crypto_id;
    int i = conv_find(c, old_id);
    if (i >= 0) {
        const uint64_t new_id = c->new_ids[i];
        if (new_id == old_id)
            return 0;
        int err = decrement_crypto_state_refcnt(c->fs, old_id, c->xid);
        // The marker exists only in memory, so there is no record to update for it.
        if (!err && !marker) {
            fe->crypto_id = new_id;
            err = update_jobj(c->fs, FS_TREE_ROOT, j, c->xid);
        }
        // Only a reused pair adds a reference to new_id here; the first-conversion path below
        // makes no such call.
        if (!err)
            err = increment_crypto_state_refcnt(c->fs, new_id, c->xid);
        return err;
    }
    int err = conv_append(c, old_id);
    if (err)
        return err;
    const uint32_t slot = c->count - 1;
    // A failed lookup is not returned as an error. For an extent this leaves its id alone; for the
    // marker, change_dstream_prot_class notices that no pair was recorded and fails with
    // ZE_EINVAL.
    if (!crypto_record_exists(c->fs, old_id, &err)) {
        log_err(F, __LINE__, "could not lookup crypto-id %lld (ret %d)\n", (long long)old_id, err);
        c->count--; // forget the pair
        return 0;
    }
    const uint64_t new_id = fs_alloc_obj_id(c->fs);
    err = change_crypto_id_prot_class(c->fs, old_id, new_id, c->inode->default_protection_class, c->xid);
    if (err) {
        // Kept for the caller's log message. Other failures do not set it, so the message then
        // shows 0 or an earlier value.
        c->error_id = old_id;
        c->count--;
        return err;
    }
    err = decrement_crypto_state_refcnt(c->fs, old_id, c->xid);
    if (!err && !marker) {
        fe->crypto_id = new_id;
        err = update_jobj(c->fs, FS_TREE_ROOT, j, c->xid);
    }
    // Nothing was appended since slot was taken, so it still names this pair. From here on
    // conv_find can return it.
    c->new_ids[slot] = new_id;
    return err;
}

// Converts the default id first, stores it in the inode's data stream field, then walks the
// extents with the same table so that those sharing the default id follow it. Only the in-memory
// inode is changed here; its record is not written. An inode without a data stream succeeds with
// nothing done.
int change_dstream_prot_class(zemt_t *fs, jobj_inode_t *ino, uint64_t xid)
{
    const char *F = "change_dstream_prot_class";
    j_dstream_t ds;
    if (!inode_stream(ino, &ds))
        return 0;
    const long long ino_id = (long long)ino->hdr.oid;
    const int cls = int(ino->default_protection_class);
    crypto_conv_ctx_t c{};
    c.fs = fs;
    c.inode = ino;
    c.xid = xid;
    jobj_file_extent_t *marker = stream_marker(ino->private_id, ds.default_crypto_id);
    if (!marker)
        return ZE_ENOMEM;
    int err = crypto_id_converter(&marker->hdr, &c);
    if (err) {
        log_err(F, __LINE__, "failed to change protection class on default_crypto_id %lld (ret %d, prot_class %d) on ino %lld\n",
                (long long)ds.default_crypto_id, err, cls, ino_id);
        conv_free(&c);
        jobj_release(&marker->hdr);
        return err;
    }
    // A zero return from the converter does not prove a conversion, since it also returns 0 when
    // the crypto record cannot be looked up. The pair in the table is the proof.
    int i = conv_find(&c, ds.default_crypto_id);
    if (i < 0) {
        log_err(F, __LINE__, "failed to convert the default crypto id on ino %lld/%lld (default_crypto_id %lld)\n",
                ino_id, (long long)ino->private_id, (long long)ds.default_crypto_id);
        conv_free(&c);
        jobj_release(&marker->hdr);
        return ZE_EINVAL;
    }
    ds.default_crypto_id = c.new_ids[i];
    uint8_t xf_flags = xfield_blob_flags(&ino->xfields, INO_EXT_TYPE_DSTREAM);
    err = xfield_blob_set(&ino->xfields, INO_EXT_TYPE_DSTREAM, xf_flags ? xf_flags : DSTREAM_XF_FLAGS, &ds, sizeof ds);
    // The marker still carries the old default id, because the converter never rewrites a marker;
    // here it only gives the walk its stream and starting offset.
    if (!err)
        err = iterate_jobjs(fs, FS_TREE_ROOT, xid, &marker->hdr, crypto_id_converter, &c);
    if (err)
        log_err(F, __LINE__, "failed to change protection class on file extent crypto_id %lld (ret %d, prot_class %d) on ino %lld\n",
                (long long)c.error_id, err, cls, ino_id);
    conv_free(&c);
    jobj_release(&marker->hdr);
    return err;
}

// Moves the resource fork's stream to class D, whatever class the file itself has. A missing fork,
// or one embedded in the attribute, counts as success.
int fixup_resource_fork_if_needed(zemt_t *fs, jobj_inode_t *ino, uint64_t xid)
{
    const char *F = "fixup_resource_fork_if_needed";
    if (zemt_fs_flags(fs) & (ZEMT_FS_UNENCRYPTED | ZEMT_FS_EFFACEABLE | ZEMT_FS_FLAG_FEXT_FLAGS))
        return 0;
    jobj_xattr_t *x = nullptr;
    int err = fs_lookup_xattr(fs, ino->hdr.oid, ino->search_hint, XATTR_RESOURCE_FORK_NAME, &x);
    if (err)
        return err == ZE_ENOENT ? 0 : err;
    xattr_dstream_t desc_val;
    if (xattr_get_dstream(x, &desc_val)) {
        jobj_release(&x->hdr);
        return 0; // embedded: no stream to move
    }
    // Points into the attribute object itself, so x must stay held until the new descriptor has
    // been written through it.
    uint8_t *desc = xattr_data(x);
    const uint64_t stream_id = desc_val.xattr_obj_id;
    j_dstream_t ds = desc_val.dstream;

    // Already in class D: its default state, and its first extent, say so.
    crypto_state_t *cs = get_crypto_state_for_id(fs, ds.default_crypto_id, 0, nullptr);
    const bool default_d = cs && (cs->cs_state.persistent_class & CP_CLASS_MASK) == CP_CLASS_D;
    release_crypto_state(fs, cs);
    // A class D default alone is not enough, as extents can carry other ids. The probe's result
    // decides, not the walk's return value; if it stays zero, the whole stream is converted,
    // default included.
    if (default_d) {
        extent_class_ctx_t probe{fs, CP_CLASS_D, 0};
        jobj_file_extent_t *marker = stream_marker(stream_id, ds.default_crypto_id);
        if (!marker) {
            jobj_release(&x->hdr);
            return ZE_ENOMEM;
        }
        iterate_jobjs(fs, FS_TREE_ROOT, 0, &marker->hdr, extent_crypto_class_cb, &probe);
        jobj_release(&marker->hdr);
        if (probe.result) {
            jobj_release(&x->hdr);
            return 0;
        }
    }

    // A temporary inode lends the fork's stream to change_dstream_prot_class, which takes the
    // target class, stream id and descriptor from it and uses the oid only in messages. It is
    // never stored; the converted descriptor is read back from its field.
    jobj_inode_t *tmp = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, ino->hdr.oid));
    if (!tmp) {
        jobj_release(&x->hdr);
        return ZE_ENOMEM;
    }
    tmp->mode = 0x8000;
    tmp->default_protection_class = CP_CLASS_D;
    tmp->private_id = stream_id;
    err = xfield_blob_set(&tmp->xfields, INO_EXT_TYPE_DSTREAM, DSTREAM_XF_FLAGS, &ds, sizeof ds);
    if (!err)
        err = change_dstream_prot_class(fs, tmp, xid);
    if (!err) {
        if (!inode_stream(tmp, &ds)) {
            log_err(F, __LINE__, "failed to update dstream on resource fork (ino %llu)\n",
                    (unsigned long long)ino->hdr.oid);
            err = ZE_ENOENT;
        } else {
            // The attribute value starts with the 8-byte stream id, which does not change; the
            // descriptor after it is replaced in place and the attribute record is then written.
            std::memcpy(desc + sizeof stream_id, &ds, sizeof ds);
            err = update_jobj(fs, FS_TREE_ROOT, &x->hdr, xid);
        }
    }
    jobj_release(&tmp->hdr);
    jobj_release(&x->hdr);
    return err;
}

int change_prot_class(zemt_t *fs, jobj_inode_t *ino, uint64_t xid)
{
    int err = change_dstream_prot_class(fs, ino, xid);
    if (err)
        return err;
    // The file's own stream is already converted at this point, so a fork failure is logged and
    // the call still returns 0.
    int ferr = fixup_resource_fork_if_needed(fs, ino, xid);
    if (ferr)
        log_err("change_prot_class", __LINE__, "failed to fixup resource fork on ino %llu (err %d)\n",
                (unsigned long long)ino->hdr.oid, ferr);
    return 0;
}

// Mode 1 takes references on the file's class B states and on its default state; mode 2 gives them
// back. Failures while walking or taking states return 1, while a bad mode or a failed marker
// allocation returns a ZE_ code.
int hold_file_crypto_states(zemt_t *fs, jobj_inode_t *ino, int mode)
{
    if (mode != 1 && mode != 2)
        return ZE_EINVAL;
    if (zemt_fs_flags(fs) & (ZEMT_FS_UNENCRYPTED | ZEMT_FS_EFFACEABLE))
        return 0;
    j_dstream_t ds;
    if (!inode_stream(ino, &ds) || !ds.default_crypto_id)
        return 0;
    // The inode flag keeps the two modes balanced: a second hold takes no further references, and
    // a release without a hold drops none.
    const bool held = (ino->state_flags & INODE_STATE_CRYPTO_HELD) != 0;
    if ((mode == 1 && held) || (mode == 2 && !held))
        return 0;
    crypto_id_list_t ids{};
    ids.default_id = ds.default_crypto_id;
    jobj_file_extent_t *marker = stream_marker(ino->private_id, ds.default_crypto_id);
    if (!marker)
        return ZE_ENOMEM;
    int err = iterate_jobjs(fs, FS_TREE_ROOT, 0, &marker->hdr, collect_extent_crypto_ids_cb, &ids);
    jobj_release(&marker->hdr);
    int result = 0;
    if (err) {
        result = 1;
    } else if (mode == 1) {
        // The extra slot keeps the request above zero bytes when the extents use no id besides the
        // default.
        crypto_state_t **kept = static_cast<crypto_state_t **>(core_calloc(ids.count + 1, sizeof(crypto_state_t *)));
        uint32_t nkept = 0;
        bool ok = kept != nullptr;
        for (uint32_t i = 0; ok && i < ids.count; i++) {
            crypto_state_t *cs = get_crypto_state_for_id(fs, ids.ids[i], 0, nullptr);
            if (!cs)
                ok = false;
            else if ((cs->cs_state.persistent_class & CP_CLASS_MASK) == CP_CLASS_B)
                kept[nkept++] = cs;
            else
                release_crypto_state(fs, cs);
        }
        // The default state is held whatever its class, and last, so def is non-null only if every
        // earlier step succeeded.
        crypto_state_t *def = ok ? get_crypto_state_for_id(fs, ds.default_crypto_id, 0, nullptr) : nullptr;
        if (!def) {
            // A partial hold is undone in full, and the inode flag stays clear.
            while (nkept)
                release_crypto_state(fs, kept[--nkept]);
            result = 1;
        } else {
            ino->state_flags |= INODE_STATE_CRYPTO_HELD;
        }
        // Only the array goes; the references it listed stay held until mode 2 releases them by
        // id.
        core_free(kept, (ids.count + 1) * sizeof(crypto_state_t *));
    } else {
        // No list of held states survives from mode 1, so the ids come from a fresh walk of the
        // extents. Class B is passed because only those states were kept; the default was kept
        // regardless of class and is released with 0.
        for (uint32_t i = 0; i < ids.count; i++)
            crypto_cache_release_id(fs, ids.ids[i], CP_CLASS_B);
        crypto_cache_release_id(fs, ds.default_crypto_id, 0);
        ino->state_flags &= ~INODE_STATE_CRYPTO_HELD;
    }
    // Reached after a failed walk too, which may already have collected some ids.
    core_free(ids.ids, ids.capacity * sizeof(uint64_t));
    return result;
}
