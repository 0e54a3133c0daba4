/*
 * Clones files, links and directory trees, sharing a regular file's stream instead of copying its
 * data. fs_obj_clone is the way in: clone_item puts a non-directory straight into the target
 * directory, while a directory is built under a temporary name in the private directory, filled by
 * clone_tree from a work list of source and clone ids, then moved to its name. Sharing rests on a
 * reference count per stream id and on INODE_WAS_CLONED, set on both inodes.
 * clone_extents_if_needed has to run before the extents of a shared stream change; it gives the
 * inode a stream of its own.
 */
#include "nx/fs_clone.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "nx/core_util.h"
#include "nx/fs_dir_stats.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/zemt_crypto.h"

namespace {

// Record counts passed to fs_tx_enter when a transaction opens; the matching fs_tx_leave is given
// the same kind and count.
constexpr uint32_t CLONE_TX_RECORDS = 100;
constexpr uint32_t CLONE_MOVE_RECORDS = 4;
constexpr uint32_t CLONE_UNDO_RECORDS = 1;
constexpr uint32_t CLONE_UNSHARE_EXTRA_RECORDS = 3;
// Put in *old by a decrement that failed. It is not 1, so a caller that tests for the last
// reference does not start removing a stream that may still be counted.
constexpr uint32_t DSTREAM_DECREMENT_FAILED = 999;
constexpr uint8_t DREC_TYPE_DIR = 4;
constexpr uint8_t DIR_STATS_KEY_XF_FLAGS = 0x22;
constexpr uint8_t NAME_XF_FLAGS = 2;
constexpr size_t FEXT_COLLECTION_GROW = 128;

std::string shown_name(const uint8_t *name, size_t len) { return std::string(reinterpret_cast<const char *>(name), len); }

uint64_t dir_stats_key(const jobj_inode_t *ino)
{
    uint64_t key = 0;
    if (xfield_blob_get(&ino->xfields, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &key, sizeof key))
        return 0;
    return key;
}

bool reports_dir_stats(const jobj_inode_t *ino)
{
    return (ino->internal_flags & INODE_MAINTAIN_DIR_STATS) && dir_stats_key(ino) != 0;
}

// What an object adds to its directory's total size: the allocated bytes of
// its stream that are not holes.
int64_t stats_size(const jobj_inode_t *ino)
{
    const j_dstream_t *ds = inode_get_dstream(const_cast<jobj_inode_t *>(ino));
    if (!ds)
        return 0;
    uint64_t sparse = 0;
    if ((ino->internal_flags & INODE_IS_SPARSE) &&
        xfield_blob_get(&ino->xfields, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &sparse, sizeof sparse)) {
        log_err("clone_item", __LINE__, "inode %llu was marked sparse but didn't have a sparse bytes extended field?\n",
                (unsigned long long)ino->hdr.oid);
        sparse = 0;
    }
    // With 40960 bytes allocated and 8192 of them in holes the result is 32768. It is signed
    // because clone_item passes it negated when it undoes the addition.
    return int64_t(ds->alloced_size - sparse);
}

// Builds a change of the count, not a count: insert_jobj is given the delta in refcnt, with -1
// stored as 0xFFFFFFFF, and leaves the previous count in the same field for the callers to hand
// out as *old.
jobj_dstream_id_t *dstream_id_delta(uint64_t id, int32_t delta)
{
    jobj_dstream_id_t *d = reinterpret_cast<jobj_dstream_id_t *>(jobj_alloc(JOBJ_DSTREAM_ID, 0, id));
    if (d) {
        d->hdr.state = PEXT_KIND_REFCNT_UPD;
        d->refcnt = uint32_t(delta);
    }
    return d;
}

// A missing record returns ZE_ENOENT with *count at 0, so a caller can tell it from other failures
// and still use the count.
int lookup_dstream_count(zemt_t *fs, uint64_t id, uint32_t *count)
{
    *count = 0;
    jobj_t *q = jobj_alloc(JOBJ_DSTREAM_ID, 0, id), *got = nullptr;
    if (!q)
        return ZE_ENOMEM;
    int err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &got);
    jobj_release(q);
    if (err)
        return err;
    *count = reinterpret_cast<jobj_dstream_id_t *>(got)->refcnt;
    jobj_release(got);
    return 0;
}

int remove_dstream_id(zemt_t *fs, uint64_t id, uint64_t xid)
{
    jobj_t *j = jobj_alloc(JOBJ_DSTREAM_ID, 0, id);
    if (!j)
        return ZE_ENOMEM;
    int err = remove_jobj(fs, FS_TREE_ROOT, j, xid);
    jobj_release(j);
    return err;
}

jobj_file_extent_t *first_extent_marker(uint64_t stream)
{
    jobj_file_extent_t *m = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    if (m)
        m->logical_addr = FEXT_OFFSET_FIRST;
    return m;
}

// All extents of a stream, collected before anything changes the tree.
int collect_extents(zemt_t *fs, uint64_t stream, fext_collection_t *c)
{
    c->stream_id = stream;
    jobj_file_extent_t *m = first_extent_marker(stream);
    if (!m)
        return ZE_ENOMEM;
    int err = iterate_jobjs(fs, FS_TREE_ROOT, 0, &m->hdr, fext_collector, c);
    jobj_release(&m->hdr);
    // The collector returns 1 both at the end of the stream and on its own failures, so its error
    // field is read before the walk's 1 is turned into success.
    if (c->error)
        return c->error;
    return err == 1 ? 0 : err;
}

// Repeats an extent under another stream id at the same logical address, so it serves as the
// record to insert and later as the key to remove it. The caller releases it; null means no
// memory.
jobj_file_extent_t *extent_copy(const jobj_file_extent_t *e, uint64_t stream)
{
    jobj_file_extent_t *c = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    if (c) {
        c->logical_addr = e->logical_addr;
        c->phys_block_num = e->phys_block_num;
        c->crypto_id = e->crypto_id;
        c->length = e->length;
        c->flags = e->flags;
    }
    return c;
}

// The references one extent record holds: its block range and crypto id.
// Every step is recorded, so that undo gives back exactly what was taken.
struct ExtentRefs {
    bool record = false, crypto = false, blocks = false;
};

// Takes references in the order record, crypto id, blocks and marks each in done as it succeeds.
// On an error it has undone nothing: the caller must pass done to undo_one_extent.
int copy_one_extent(zemt_t *fs, const jobj_file_extent_t *e, uint64_t stream, uint64_t xid, ExtentRefs *done,
                    const char *F, uint64_t ino)
{
    const uint32_t bs = fs_block_size(fs);
    jobj_file_extent_t *c = extent_copy(e, stream);
    if (!c)
        return ZE_ENOMEM;
    int err = insert_jobj(fs, FS_TREE_ROOT, &c->hdr, xid);
    jobj_release(&c->hdr);
    if (err) {
        log_err(F, __LINE__, "failed to insert extent for ino %lld @ logical offset %lld\n", (long long)ino,
                (long long)e->logical_addr);
        return err;
    }
    done->record = true;
    // A record without a physical block has no crypto reference and no blocks to take;
    // undo_collection applies the same test to work out what to give back.
    if (!e->phys_block_num)
        return 0;
    err = increment_crypto_state_refcnt(fs, e->crypto_id, xid);
    if (err)
        return err;
    done->crypto = true;
    // The length is in bytes: 12288 with 4096-byte blocks gives 3 blocks. Less than one block, or
    // a block size of 0, gives 0 and takes no range reference.
    const uint64_t blocks = bs ? e->length / bs : 0;
    if (blocks) {
        err = reference_phys_range(fs, xid, e->phys_block_num, blocks);
        if (err) {
            log_err(F, __LINE__, "failed to increment physical range pbn=%llu len=%llu for obj-id %lld\n",
                    (unsigned long long)e->phys_block_num, (unsigned long long)blocks, (long long)ino);
            return err;
        }
    }
    done->blocks = true;
    return 0;
}

// Goes in the reverse order of copy_one_extent. A failure is logged and the next step is still
// tried, so one reference that cannot be returned does not hold back the others.
void undo_one_extent(zemt_t *fs, const jobj_file_extent_t *e, uint64_t stream, uint64_t xid, const ExtentRefs &done,
                     const char *F, uint64_t ino)
{
    const uint32_t bs = fs_block_size(fs);
    const uint64_t blocks = bs ? e->length / bs : 0;
    if (done.blocks && blocks && dereference_phys_range(fs, xid, e->phys_block_num, blocks))
        log_err(F, __LINE__, "failed to dereference blocks, pbn:%llu len:%llu\n", (unsigned long long)e->phys_block_num,
                (unsigned long long)blocks);
    if (done.crypto) {
        int err = decrement_crypto_state_refcnt(fs, e->crypto_id, xid);
        if (err)
            log_err(F, __LINE__, "failed to decrement refcnt on crypto-id %lld on behalf of ino %lld %lld:%lld (ret %d) \n",
                    (long long)e->crypto_id, (long long)ino, (long long)e->logical_addr, (long long)e->length, err);
    }
    if (done.record) {
        jobj_file_extent_t *c = extent_copy(e, stream);
        int err = c ? remove_jobj(fs, FS_TREE_ROOT, &c->hdr, xid) : ZE_ENOMEM;
        jobj_release(c ? &c->hdr : nullptr);
        if (err)
            log_err(F, __LINE__, "failed to remove extent %lld %lld:%lld (ret %d) \n", (long long)stream,
                    (long long)e->logical_addr, (long long)e->length, err);
    }
}

// Undoes the copies of the first n collected extents to stream `to`.
void undo_collection(zemt_t *fs, const fext_collection_t *c, size_t n, uint64_t to, uint64_t xid, const char *F,
                     uint64_t ino)
{
    // The test lowers k before the body uses it: n = 3 visits 2, 1, 0, and n = 0 visits nothing,
    // so the unsigned index does not wrap inside the loop.
    for (size_t k = n; k-- > 0;) {
        // These extents were copied completely, so what each one took follows from the extent
        // alone and no ExtentRefs has to be kept for it.
        const bool refs = c->items[k]->phys_block_num != 0;
        undo_one_extent(fs, c->items[k], to, xid, ExtentRefs{true, refs, refs}, F, ino);
    }
}

// Copies the collected extents to stream `to`; on the first failure every
// copy made so far is undone and that failure returned.
int copy_collection(zemt_t *fs, const fext_collection_t *c, uint64_t to, uint64_t xid, const char *F, uint64_t ino)
{
    for (size_t i = 0; i < c->count; i++) {
        ExtentRefs done;
        int err = copy_one_extent(fs, c->items[i], to, xid, &done, F, ino);
        if (err) {
            // If the extent at index 5 fails, its partial references go back according to done,
            // then undo_collection handles 4 down to 0.
            undo_one_extent(fs, c->items[i], to, xid, done, F, ino);
            undo_collection(fs, c, i, to, xid, F, ino);
            return err;
        }
    }
    return 0;
}

// ---- Names -------------------------------------------------------------------------------------

struct CloneName {
    // Points into the caller's buffer, so it holds only while that buffer does, and bytes[len]
    // need not be a NUL.
    const uint8_t *bytes;
    size_t len; // without the NUL
};

// Accepts a name in three forms and fills out only when every check has passed. For abc, name_len
// 0 measures the string, 4 counts the NUL and 3 leaves it out; each gives bytes = 3.
int check_clone_name(const uint8_t *name, size_t name_len, CloneName *out)
{
    const char *F = "fs_obj_clone";
    if (!name)
        return ZE_EINVAL;
    size_t len = name_len ? name_len : std::strlen(reinterpret_cast<const char *>(name)) + 1;
    // The length counts the NUL; a caller may leave it out of the bytes.
    size_t bytes = name_len && name[name_len - 1] != 0 ? name_len : len - 1;
    if (bytes + 1 >= CLONE_NAME_LIMIT) {
        std::string shown = shown_name(name, bytes > 64 ? 64 : bytes);
        log_err(F, __LINE__, "name <%s> is TOO LONG! (%d / max %d)\n", shown.c_str(), int(bytes + 1),
                int(CLONE_NAME_LIMIT - 1));
        return ZE_ENAMETOOLONG;
    }
    // A separator or a NUL inside would make a name no path can reach.
    if (bytes == 0 || std::memchr(name, '/', bytes) || std::memchr(name, 0, bytes))
        return ZE_EINVAL;
    int verr = 0;
    size_t units = utf8_validate(name, bytes, UTF8_COUNT_UTF16, &verr);
    if (verr)
        return ZE_EINVAL;
    // Counted in the units asked of utf8_validate, not in bytes: a character that takes three
    // bytes in UTF-8 is one UTF-16 unit.
    if (units > 255)
        return ZE_ENAMETOOLONG;
    out->bytes = name;
    out->len = bytes;
    return 0;
}

// The prefix "clone-" with id 31 gives clone-0x1f. The longest result made here, six prefix
// characters, 0x, 16 digits and the NUL, takes 25 of the 40 bytes.
std::string hex_name(const char *prefix, uint64_t id)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s0x%" PRIx64, prefix, id);
    return buf;
}

const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

} // namespace

// ---- Stream references -------------------------------------------------------------------------

int increment_dstream_id_refcnt(zemt_t *fs, uint64_t stream_id, uint32_t *old, uint64_t xid)
{
    // *old is the count before the +1, so 1 means that the stream had a single user. It is 0 when
    // the record had to be created and also on failure; only the result tells these apart.
    jobj_dstream_id_t *d = dstream_id_delta(stream_id, 1);
    if (!d)
        return ZE_ENOMEM;
    int err = insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
    // Only a missing record may be made anew: after any other failure
    // (no space, say) a record of count 1 would overwrite the live count.
    if (err == ZE_ENOENT) {
        log_err("increment_dstream_id_refcnt", __LINE__, "SHOULD NOT HAPPEN: inserting new dstream-id %lld\n",
                (long long)stream_id);
        d->hdr.state = PEXT_KIND_NEW;
        d->refcnt = 1;
        err = insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
        d->refcnt = 0;
    }
    if (old)
        *old = err ? 0 : d->refcnt;
    jobj_release(&d->hdr);
    return err;
}

// Lowers the count but removes nothing when it reaches 0. *old = 1 tells the caller that the last
// reference is gone and that the count record and extents are now its to remove. old may be null
// when another user is known to remain.
int decrement_dstream_id_refcnt(zemt_t *fs, uint64_t stream_id, uint64_t xid, uint32_t *old)
{
    jobj_dstream_id_t *d = dstream_id_delta(stream_id, -1);
    if (!d) {
        if (old)
            *old = DSTREAM_DECREMENT_FAILED;
        return ZE_ENOMEM;
    }
    int err = insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
    if (err)
        log_err("decrement_dstream_id_refcnt", __LINE__, "failed to update dstream id %lld err %d\n",
                (long long)stream_id, err);
    if (old)
        *old = err ? DSTREAM_DECREMENT_FAILED : d->refcnt;
    jobj_release(&d->hdr);
    return err;
}

// ---- Extent collection and copies --------------------------------------------------------------

int fext_collector(jobj_t *j, void *arg)
{
    auto *c = static_cast<fext_collection_t *>(arg);
    if (j->kind != JOBJ_FILE_EXTENT)
        return 1;
    auto *e = reinterpret_cast<jobj_file_extent_t *>(j);
    // Addresses have to rise strictly: after 8192, another 8192 or a lower 4096 marks the
    // collection corrupt. clone_extents_if_needed collects before it changes anything, so such a
    // stream is refused whole.
    if (c->count && c->items[c->count - 1]->logical_addr >= e->logical_addr) {
        log_err("fext_collector", __LINE__, "DANGER! got the same extent for logical addr %lld twice!\n",
                (long long)e->logical_addr);
        c->error = ZE_ECORRUPT;
        return 1;
    }
    if (c->count == c->capacity) {
        const size_t cap = c->capacity + FEXT_COLLECTION_GROW;
        auto **items = static_cast<jobj_file_extent_t **>(core_malloc(cap * sizeof(jobj_file_extent_t *)));
        if (!items) {
            c->error = ZE_ENOMEM;
            return 1;
        }
        if (c->count)
            std::memcpy(items, c->items, c->count * sizeof *items);
        // core_free needs the size that was allocated, so this comes before capacity is raised. On
        // the first growth of a zeroed collection items is null and nothing is freed.
        core_free(c->items, c->capacity * sizeof *items);
        c->items = items;
        c->capacity = cap;
    }
    jobj_file_extent_t *copy = extent_copy(e, e->hdr.oid);
    if (!copy) {
        c->error = ZE_ENOMEM;
        return 1;
    }
    c->items[c->count++] = copy;
    return 0;
}

void fext_collection_free(fext_collection_t *c)
{
    for (size_t i = 0; i < c->count; i++)
        jobj_release(&c->items[i]->hdr);
    core_free(c->items, c->capacity * sizeof *c->items);
    c->items = nullptr;
    c->count = c->capacity = 0;
}

// Copies during the walk, one extent per call, without a collection. On failure it undoes only the
// extent at hand; copies from earlier calls stay, and the caller learns the cause from ctx->error,
// as the walk sees just 1.
int clone_extent_cb(jobj_t *j, void *arg)
{
    auto *ctx = static_cast<clone_extent_ctx_t *>(arg);
    if (j->kind != JOBJ_FILE_EXTENT)
        return 1;
    ExtentRefs done;
    auto *e = reinterpret_cast<jobj_file_extent_t *>(j);
    int err = copy_one_extent(ctx->fs, e, ctx->dst_stream, ctx->xid, &done, "clone_extent_cb", ctx->dst_stream);
    if (err) {
        undo_one_extent(ctx->fs, e, ctx->dst_stream, ctx->xid, done, "clone_extent_cb", ctx->dst_stream);
        ctx->error = err;
        return 1;
    }
    return 0;
}

int clone_stream_extents(zemt_t *fs, uint64_t src, uint64_t dst, uint64_t xid)
{
    // Collected first: the copies go into the tree the walk would read.
    fext_collection_t c{};
    int err = collect_extents(fs, src, &c);
    if (!err)
        err = copy_collection(fs, &c, dst, xid, "clone_stream_extents", dst);
    fext_collection_free(&c);
    return err;
}

// ---- Unsharing ---------------------------------------------------------------------------------

int clone_extents_if_needed(zemt_t *fs, jobj_inode_t *ino, uint64_t xid)
{
    const char *F = "clone_extents_if_needed";
    if (!(ino->internal_flags & INODE_WAS_CLONED))
        return 0;
    const uint32_t bs = fs_block_size(fs);
    if (!bs)
        return ZE_EINVAL;
    const j_dstream_t *ds = inode_get_dstream(ino);
    const uint64_t alloced = ds ? ds->alloced_size : 0;
    // A 1 MiB stream with 4096-byte blocks counts 256 blocks; these are multiplied by
    // DSTREAM_REMOVE_RECORD_BYTES, divided by 4096 again and rounded down, plus 3. An inode
    // without a stream therefore still asks for 3 records.
    const uint64_t records = (alloced / bs) * DSTREAM_REMOVE_RECORD_BYTES / bs + CLONE_UNSHARE_EXTRA_RECORDS;
    const uint64_t W = ino->private_id;

    // A stream nobody is counted on, or whose extents repeat an offset,
    // cannot be split safely: refuse before anything changes.
    uint32_t count = 0;
    int err = lookup_dstream_count(fs, W, &count);
    if (err && err != ZE_ENOENT)
        return err;
    if (count == 0) {
        log_err(F, __LINE__, "bad move stan. extents w/id %lld on ino %lld has a refcnt of %d!\n", (long long)W,
                (long long)ino->hdr.oid, int(count));
        return ZE_ECORRUPT;
    }
    fext_collection_t c{};
    // With one user nothing needs copying, so extents are gathered only for two or more. Doing it
    // before the transaction opens means that a failed walk has nothing to undo.
    if (count >= 2) {
        err = collect_extents(fs, W, &c);
        if (err) {
            fext_collection_free(&c);
            return err;
        }
    }

    uint64_t tx = xid;
    // With xid 0 the function opens and closes a transaction of its own; a nonzero xid is the
    // caller's, and closing it stays with the caller.
    if (!xid && (err = fs_tx_enter(fs, FS_TX_CLONE, records, 0, &tx))) {
        fext_collection_free(&c);
        return err;
    }
    uint32_t before = 0;
    // The extra reference does two jobs: it returns the current count in before, and it keeps W
    // counted while the inode is moved off it. It is given back further down on success and
    // failure alike.
    err = increment_dstream_id_refcnt(fs, W, &before, tx);
    if (!err) {
        int result = 0;
        // W was counted once, for this inode alone, so it keeps W and only the mark goes. The
        // changed flags are written after the extra reference is back.
        if (before == 1) {
            ino->internal_flags &= ~INODE_WAS_CLONED;
        } else {
            const uint64_t T = fs_alloc_obj_id(fs);
            jobj_dstream_id_t *rec = reinterpret_cast<jobj_dstream_id_t *>(jobj_alloc(JOBJ_DSTREAM_ID, 0, T));
            result = rec ? 0 : ZE_ENOMEM;
            if (rec) {
                rec->refcnt = 1;
                result = insert_jobj(fs, FS_TREE_ROOT, &rec->hdr, tx);
                jobj_release(&rec->hdr);
            }
            if (!result) {
                result = copy_collection(fs, &c, T, tx, F, ino->hdr.oid);
                if (!result) {
                    // The inode moves to T only when its record says so.
                    ino->private_id = T;
                    ino->internal_flags &= ~INODE_WAS_CLONED;
                    result = inode_update(fs, ino, tx);
                    if (result) {
                        // The inode in memory has to name W again, with its mark, because T's
                        // copies and its count record are about to be removed.
                        ino->private_id = W;
                        ino->internal_flags |= INODE_WAS_CLONED;
                        undo_collection(fs, &c, c.count, T, tx, F, ino->hdr.oid);
                    }
                }
                if (result) {
                    int rerr = remove_dstream_id(fs, T, tx);
                    if (rerr)
                        log_err(F, __LINE__, "failed to remove dstream-id %lld (err %d)\n", (long long)T, rerr);
                }
            }
            if (!result) {
                uint32_t old = 0;
                decrement_dstream_id_refcnt(fs, W, tx, &old); // the inode left W
            } else {
                result = ZE_ENOSPC;
            }
        }
        // Gives back the increment above.
        uint32_t old = 0;
        // From a count of 2: 3 with the extra reference, 2 once the inode has left, 1 after this
        // line. old is then 2 and W stays for its other user; old = 1 would mean that the count
        // has just reached 0.
        decrement_dstream_id_refcnt(fs, W, tx, &old);
        if (old == 1) {
            // W has no user left.
            dstream_remove_ctx_t rc{};
            rc.fs = fs;
            rc.stream_id = W;
            rc.xid = tx;
            remove_dstream_id(fs, W, tx);
            remove_extents_of_file(&rc);
        }
        if (!result && before == 1)
            result = inode_update(fs, ino, tx);
        err = result;
    }
    if (!xid)
        fs_tx_leave(fs, FS_TX_CLONE, records, 0, tx);
    fext_collection_free(&c);
    return err;
}

// Reports blocks_removed even when it fails, so a partial removal can be accounted for. It does
// not look whether the stream is shared: clone_extents_if_needed has to run first, as it does in
// fs_truncate_to_zero.
int fs_truncate_extents(zemt_t *fs, jobj_inode_t *ino, uint64_t stream_id, uint64_t offset, j_dstream_t *ds,
                        uint64_t *blocks_removed, uint64_t xid)
{
    (void)ds; // the removal finds the inode's stream field anew after each change
    dstream_remove_ctx_t ctx{};
    ctx.fs = fs;
    ctx.inode = ino;
    ctx.stream_id = stream_id;
    ctx.start = offset;
    ctx.xid = xid;
    int err = remove_extents_of_file(&ctx);
    if (blocks_removed)
        *blocks_removed = ctx.blocks_removed;
    return err;
}

int fs_truncate_to_zero(zemt_t *fs, jobj_inode_t *ino)
{
    const j_dstream_t *ds = inode_get_dstream(ino);
    if (!ds || ds->size == 0)
        return 0;
    const uint32_t bs = fs_block_size(fs);
    if (!bs)
        return ZE_EINVAL;
    const uint64_t records = (ds->alloced_size / bs) * DSTREAM_REMOVE_RECORD_BYTES / bs;
    uint64_t xid = 0;
    int err = fs_tx_enter(fs, FS_TX_DELETE, records, 0, &xid);
    if (err)
        return err;
    // Unsharing comes first and in the same transaction. Removing from a shared stream would take
    // the extents away from the other inodes that use it.
    err = clone_extents_if_needed(fs, ino, xid);
    if (!err) {
        // ino->private_id is read only now, because the unsharing may have changed it to a new
        // stream.
        uint64_t removed = 0;
        // The removal takes the bytes off the directory statistics itself.
        err = fs_truncate_extents(fs, ino, ino->private_id, 0, inode_get_dstream(ino), &removed, xid);
    }
    if (!err) {
        if (j_dstream_t *d = inode_get_dstream(ino)) {
            d->size = 0;
            d->alloced_size = 0;
        }
        ino->write_gen_count++;
        inode_touch_times(ino, TOUCH_MTIME | TOUCH_CTIME);
        err = inode_update(fs, ino, xid);
    }
    // The transaction is closed on failure too; an earlier error takes precedence over the one
    // from closing.
    int lerr = fs_tx_leave(fs, FS_TX_DELETE, records, 0, xid);
    return err ? err : lerr;
}

// Leaves its verdict in ctx->result: 1 for the same protection class, 0 for a different one, -1
// when the crypto state cannot be had. A stream without extents leaves result as the caller set
// it.
int extent_crypto_class_cb(jobj_t *j, void *arg)
{
    auto *ctx = static_cast<extent_class_ctx_t *>(arg);
    if (j->kind != JOBJ_FILE_EXTENT)
        return 1;
    crypto_state_t *cs =
        get_crypto_state_for_id(ctx->fs, reinterpret_cast<jobj_file_extent_t *>(j)->crypto_id, 0, nullptr);
    if (!cs) {
        ctx->result = -1;
    } else {
        ctx->result = (cs->cs_state.persistent_class & CP_CLASS_MASK) == (ctx->prot_class & CP_CLASS_MASK) ? 1 : 0;
        release_crypto_state(ctx->fs, cs);
    }
    return 1; // the first extent decides
}

// ---- Attributes --------------------------------------------------------------------------------

int clone_xattr_record(zemt_t *fs, const jobj_xattr_t *x, uint64_t target, uint64_t xid, bool with_owned)
{
    const char *F = "xattr_cloner";
    if ((x->flags & XATTR_FLAG_FS_OWNED) && !with_owned)
        return 0;
    const char *name = reinterpret_cast<const char *>(x->bytes);
    // name_len counts the NUL, and the name is printed with %s below, so a name without its
    // terminator is refused before use.
    if (!x->name_len || x->bytes[x->name_len - 1] != 0)
        return ZE_ECORRUPT;
    jobj_t *j = jobj_alloc(JOBJ_XATTR, size_t(x->name_len) + x->xdata_len, target);
    if (!j)
        return ZE_ENOMEM;
    jobj_xattr_t *c = reinterpret_cast<jobj_xattr_t *>(j);
    c->flags = x->flags;
    c->name_len = x->name_len;
    c->xdata_len = x->xdata_len;
    std::memcpy(c->bytes, x->bytes, size_t(x->name_len) + x->xdata_len);
    xattr_dstream_t src{};
    xattr_dstream_t dst{};
    const bool streamed = xattr_get_dstream(x, &src) == 0;
    bool new_crypto = false;
    if (streamed) {
        dst = src;
        dst.xattr_obj_id = fs_alloc_obj_id(fs);
        // CRYPTO_ID_META is carried over unchanged; any other default id is replaced by a new one
        // for the clone. If none can be had the attribute is still cloned, with id 0.
        if (src.dstream.default_crypto_id != CRYPTO_ID_META) {
            uint64_t id = dst.xattr_obj_id;
            int cerr = get_new_crypto_id(fs, xid, CP_CLASS_D, true, &id);
            if (cerr) {
                log_err(F, __LINE__, "failed to get a new default crypto-id while cloning ea's for %lld (source %lld)\n",
                        (long long)target, (long long)x->hdr.oid);
                id = 0;
            }
            dst.dstream.default_crypto_id = id;
            new_crypto = id != 0;
        }
        // The stream is copied before the attribute record goes in, so a stored record does not
        // name a stream that lacks extents.
        int err = clone_stream_extents(fs, src.xattr_obj_id, dst.xattr_obj_id, xid);
        if (err) {
            // A clone missing any record or reference would lose blocks to
            // the source's deletion: this attribute is not cloned.
            log_err(F, __LINE__, "failed to clone the stream of xattr %lld:%s (source %lld) err %d\n",
                    (long long)target, name, (long long)x->hdr.oid, err);
            if (new_crypto)
                decrement_crypto_state_refcnt(fs, dst.dstream.default_crypto_id, xid);
            jobj_release(j);
            return err;
        }
        // The value bytes copied above still name the source's stream. This writes the descriptor
        // with the clone's own stream id over them; without it both attributes would use one
        // stream.
        std::memcpy(xattr_data(c), &dst, sizeof dst);
    }
    int err = insert_jobj(fs, FS_TREE_ROOT, j, xid);
    jobj_release(j);
    if (err) {
        log_err(F, __LINE__, "failed to clone xattr %lld:%s (source %lld) err %d\n", (long long)target, name,
                (long long)x->hdr.oid, err);
        // The stream copy is already in the tree but no record refers to it, so its extents and
        // new crypto reference are given back here.
        if (streamed) {
            dstream_remove_ctx_t rc{};
            rc.fs = fs;
            rc.stream_id = dst.xattr_obj_id;
            rc.xid = xid;
            remove_extents_of_file(&rc);
            if (new_crypto)
                decrement_crypto_state_refcnt(fs, dst.dstream.default_crypto_id, xid);
        }
    }
    return err;
}

namespace {

// Copies attribute records into the vector passed as arg, which holds them until clone_xattrs
// releases them. Running out of memory is returned as itself, not as 1, so the caller can tell it
// from the end of the attributes.
int gather_xattrs_cb(jobj_t *j, void *arg)
{
    if (j->kind != JOBJ_XATTR)
        return 1;
    const jobj_xattr_t *x = reinterpret_cast<const jobj_xattr_t *>(j);
    const size_t tail = size_t(x->name_len) + x->xdata_len;
    jobj_t *c = jobj_alloc(JOBJ_XATTR, tail, j->oid);
    if (!c)
        return ZE_ENOMEM;
    jobj_xattr_t *cx = reinterpret_cast<jobj_xattr_t *>(c);
    cx->flags = x->flags;
    cx->name_len = x->name_len;
    cx->xdata_len = x->xdata_len;
    std::memcpy(cx->bytes, x->bytes, tail);
    static_cast<std::vector<jobj_t *> *>(arg)->push_back(c);
    return 0;
}

} // namespace

int xattr_cloner(jobj_t *j, void *arg)
{
    auto *ctx = static_cast<xattr_cloner_ctx_t *>(arg);
    if (j->kind != JOBJ_XATTR)
        return 1;
    // Failures are logged by the record step; the walk goes on.
    clone_xattr_record(ctx->fs, reinterpret_cast<jobj_xattr_t *>(j), ctx->target, ctx->xid, false);
    return 0;
}

int clone_xattrs(zemt_t *fs, jobj_inode_t *source, jobj_inode_t *target, uint64_t xid)
{
    // Taken first: the copies go into the tree the walk reads.
    std::vector<jobj_t *> found;
    jobj_t *start = jobj_alloc(JOBJ_XATTR, 1, source->hdr.oid);
    if (!start)
        return ZE_ENOMEM;
    int err = iterate_jobjs(fs, FS_TREE_ROOT, 0, start, gather_xattrs_cb, &found);
    jobj_release(start);
    if (err == 1)
        err = 0;
    xattr_cloner_ctx_t ctx{fs, source->hdr.oid, target->hdr.oid, xid};
    for (jobj_t *j : found) {
        // After a failed walk nothing is cloned, but the loop still runs to release what was
        // gathered. The result covers the gathering only, not single attributes that could not be
        // cloned.
        if (!err)
            xattr_cloner(j, &ctx);
        jobj_release(j);
    }
    return err;
}

// ---- Objects -----------------------------------------------------------------------------------

int clone_inode(zemt_t *fs, jobj_inode_t *source, uint64_t ino, jobj_inode_t *dir, const fs_clone_opts_t *opts,
                const uint8_t *name, size_t len, jobj_inode_t **out)
{
    const char *F = "clone_inode";
    *out = nullptr;
    // Builds the clone in memory only. clone_item still has to set private_id and the statistics
    // fields and insert it, and owns it through *out, which stays null on failure.
    jobj_inode_t *c = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, ino));
    if (!c)
        return ZE_ENOMEM;
    c->parent_id = dir->hdr.oid;
    c->write_gen_count = 1;
    // A directory starts with no children because each child cloned into it raises the count;
    // other objects start with the one link of the entry clone_item has made.
    c->nchildren_or_nlink = inode_is_dir(source) ? 0 : 1;
    c->create_time = source->create_time;
    c->mod_time = source->mod_time;
    c->access_time = source->access_time;
    c->default_protection_class = source->default_protection_class;
    if (!opts || opts->keep_source_attrs) {
        c->change_time = source->change_time;
        c->mode = uint16_t(source->mode & ~CLONE_MODE_DROPPED);
        c->owner = source->owner;
        c->group = source->group;
        c->bsd_flags = source->bsd_flags;
    } else {
        c->change_time = time_now_ns();
        // The type bits come from the source and the rest from opts: source 0100755 with
        // opts->mode 0600 gives 0100600, less the bits in CLONE_MODE_DROPPED.
        c->mode = uint16_t(((source->mode & MODE_TYPE_MASK) | (opts->mode & ~MODE_TYPE_MASK)) & ~CLONE_MODE_DROPPED);
        c->owner = opts->owner;
        c->group = opts->group;
        c->bsd_flags = opts->bsd_flags;
    }
    c->bsd_flags &= ~CLONE_BSD_DROPPED;
    if ((c->mode & MODE_TYPE_MASK) == MODE_REG)
        c->dstream_pos[0] = c->dstream_pos[1] = 0xFFFFFFFF;
    int err = 0;
    if (const j_dstream_t *ds = inode_get_dstream(source)) {
        // The descriptor is copied whole, default_crypto_id included; for a regular file
        // clone_item then replaces that id with the clone's own.
        j_dstream_t copy = *ds;
        err = xfield_blob_set(&c->xfields, INO_EXT_TYPE_DSTREAM, DSTREAM_XF_FLAGS, &copy, sizeof copy);
        if (err)
            log_err(F, __LINE__, "*** failed to set dest dstream on ino %lld (from %lld, ret = %d)\n", (long long)ino,
                    (long long)source->hdr.oid, err);
    }
    if (!err) {
        std::string stored = shown_name(name, len);
        err = xfield_blob_set(&c->xfields, INO_EXT_TYPE_NAME, NAME_XF_FLAGS, stored.c_str(), stored.size() + 1);
    }
    if (err) {
        inode_release(c);
        return err;
    }
    *out = c;
    return 0;
}

namespace {

// Directory statistics of a new clone: an origin source makes the clone an
// origin with a record of its own, and a clone below a reporting directory
// reports there (an origin chains its record there instead).
int clone_dir_stats(zemt_t *fs, jobj_inode_t *source, jobj_inode_t *c, jobj_inode_t *dir, uint64_t xid,
                    uint64_t *new_record)
{
    const char *F = "clone_item";
    *new_record = 0;
    const uint64_t origin_bits = INODE_DIR_STATS_ORIGIN | INODE_MAINTAIN_DIR_STATS;
    // 0 when dir does not report, which leaves an origin's record unchained and gives other clones
    // no key.
    uint64_t chained = reports_dir_stats(dir) ? dir_stats_key(dir) : 0;
    if (inode_is_dir(source) && (source->internal_flags & origin_bits) == origin_bits) {
        // The record starts empty: every cloned child adds its entry and
        // bytes to it as it is made.
        const uint64_t key = fs_alloc_obj_id(fs);
        jobj_dir_stats_t *s = reinterpret_cast<jobj_dir_stats_t *>(jobj_alloc(JOBJ_DIR_STATS, 0, key));
        if (!s)
            return ZE_ENOMEM;
        s->gen_count = 1;
        s->chained_key = chained;
        // The key is reported in *new_record only after this succeeds, so clone_item removes the
        // record only if it was inserted.
        int err = insert_jobj(fs, FS_TREE_ROOT, &s->hdr, xid);
        jobj_release(&s->hdr);
        if (err)
            return err;
        *new_record = key;
        c->internal_flags |= origin_bits;
        return xfield_blob_set(&c->xfields, INO_EXT_TYPE_DIR_STATS_KEY, DIR_STATS_KEY_XF_FLAGS, &key, sizeof key);
    }
    if (chained) {
        c->internal_flags |= INODE_MAINTAIN_DIR_STATS;
        int err = xfield_blob_set(&c->xfields, INO_EXT_TYPE_DIR_STATS_KEY, DIR_STATS_KEY_XF_FLAGS, &chained,
                                  sizeof chained);
        if (err)
            log_err(F, __LINE__, "failed to get dir-size-key for ino %lld\n", (long long)dir->hdr.oid);
        return err;
    }
    return 0;
}

int pass_sparse_bytes(jobj_inode_t *source, jobj_inode_t *c)
{
    const char *F = "clone_item";
    if (!(source->internal_flags & INODE_IS_SPARSE))
        return 0;
    uint64_t sparse = 0;
    if (xfield_blob_get(&source->xfields, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &sparse, sizeof sparse)) {
        log_err(F, __LINE__, "source inode(%lld) marked sparse, but missing extended field\n",
                (long long)source->hdr.oid);
        return 0;
    }
    int err = xfield_blob_set(&c->xfields, INO_EXT_TYPE_SPARSE_BYTES, SPARSE_BYTES_XF_FLAGS, &sparse, sizeof sparse);
    if (err) {
        log_err(F, __LINE__, "failed to set sparse byte count on inode %lld\n", (long long)c->hdr.oid);
        return err;
    }
    // Set only after the field is stored, so the clone does not claim sparse bytes it has no count
    // for.
    c->internal_flags |= INODE_IS_SPARSE;
    return 0;
}

} // namespace

// Makes one object: entry first, then dir's counts, the inode, its statistics and stream
// reference, and the attributes near the end. It changes source and dir in memory as well as in
// the tree. For a directory it clones no children but appends the source and clone ids to work for
// clone_tree. The result is a reference for the caller to release, or null with *error set.
jobj_inode_t *clone_item(zemt_t *fs, jobj_inode_t *source, const uint8_t *name, size_t len,
                         const fs_clone_opts_t *opts, jobj_inode_t *dir, int *error, id_list_t *work, uint64_t xid)
{
    const char *F = "clone_item";
    *error = 0;
    if (len && name[len - 1] == 0)
        len--;
    const std::string shown = shown_name(name, len);
    uint32_t hash = 0;
    jobj_drec_t *existing = nullptr;
    // The lookup also yields the name's hash, which keys the new entry below. Only ZE_ENOENT means
    // that the name is free.
    int err = lookup_drec_by_name(fs, dir->hdr.oid, name, len, dir->search_hint, &hash, &existing);
    if (!err) {
        jobj_release(&existing->hdr);
        *error = ZE_EEXIST;
        return nullptr;
    }
    if (err != ZE_ENOENT) {
        *error = err;
        return nullptr;
    }
    if (hash == DREC_HASH_NONE) {
        *error = ZE_EINVAL; // no hash can key it
        return nullptr;
    }
    uint64_t tx = xid;
    if (!xid && (err = fs_tx_enter(fs, FS_TX_UPDATE, CLONE_TX_RECORDS, 0, &tx))) {
        *error = err;
        return nullptr;
    }
    const uint64_t ino = fs_alloc_obj_id(fs);
    jobj_drec_t *d = nullptr;
    jobj_inode_t *c = nullptr;
    // Saved for the undo: the counts can be lowered again, but the old times cannot be worked out
    // from the new ones.
    const uint64_t dir_mod = dir->mod_time, dir_chg = dir->change_time;
    const int64_t size = stats_size(source);
    // Each flag is raised for a step that may need reversing, and the undo at the end touches only
    // the steps whose flag is up.
    bool drec_in = false, dir_counted = false, shared_stream = false, source_marked = false;
    const uint64_t source_flags = source->internal_flags;
    uint64_t stats_record = 0, crypto_id = 0;

    err = alloc_drec_with_hash(fs, 1, name, len, hash, dir->hdr.oid, ino, &d);
    if (!err) {
        d->date_added = time_now_ns();
        d->flags = mode_to_dtype(source->mode);
        err = insert_jobj(fs, FS_TREE_ROOT, &d->hdr, tx);
        drec_in = !err;
        if (err)
            log_err(F, __LINE__, "Failed to insert new dir_rec for %s (fid %lld) in parent-dir 0x%.16llx (ret %d)\n",
                    shown.c_str(), (long long)ino, (unsigned long long)dir->hdr.oid, err);
    }
    if (!err) {
        inode_touch_times(dir, TOUCH_MTIME | TOUCH_CTIME);
        dir->nchildren_or_nlink++;
        dir->write_gen_count++;
        dir_counted = true;
        update_dir_size_state(fs, dir, 1, size, tx);
        err = clone_inode(fs, source, ino, dir, opts, name, len, &c);
    }
    if (!err)
        err = clone_dir_stats(fs, source, c, dir, tx, &stats_record);
    if (!err)
        err = pass_sparse_bytes(source, c);
    if (!err) {
        // private_id says which stream the object uses: its own number for a link, a directory or
        // a file without a stream, the source's id for a file with one, 0 for other types.
        switch (source->mode & MODE_TYPE_MASK) {
        case MODE_LNK:
            c->private_id = ino;
            break;
        case MODE_REG:
            if (inode_get_dstream(source)) {
                uint64_t id = ino;
                err = get_new_crypto_id(fs, tx, c->default_protection_class, true, &id);
                if (err) {
                    log_err(F, __LINE__,
                            "failed to get new crypto id for clone ino %lld (cret %d; clone prot class %d; source prot "
                            "class %d)\n",
                            (long long)ino, err, int(c->default_protection_class),
                            int(source->default_protection_class));
                    break;
                }
                // An id of 0 is accepted only on a file system that is unencrypted or effaceable;
                // elsewhere the clone is refused with ZE_EPERM.
                if (!id && !zemt_is_unencrypted(fs) && !zemt_is_effaceable(fs)) {
                    log_err(F, __LINE__,
                            "can not have a crypto_id of 0 on an encrypted fs! (ino %lld default prot class %d)\n",
                            (long long)ino, int(c->default_protection_class));
                    err = ZE_EPERM;
                    break;
                }
                crypto_id = id;
                inode_get_dstream(c)->default_crypto_id = id;
                // Here the data becomes shared: both inodes name one stream and both carry
                // INODE_WAS_CLONED, so whichever changes its extents first has to pass through
                // clone_extents_if_needed. Marking only the clone would let the source change
                // extents the clone still uses.
                c->private_id = source->private_id;
                c->internal_flags |= INODE_WAS_CLONED | INODE_CLONED_HAS_STREAM;
                source->internal_flags |= INODE_WAS_CLONED | INODE_CLONED_HAS_STREAM;
            } else {
                c->private_id = ino;
                c->internal_flags |= INODE_WAS_CLONED;
                source->internal_flags |= INODE_WAS_CLONED;
            }
            // Raised before the update, so that a failed update also restores the flags in memory.
            source_marked = true;
            err = inode_update(fs, source, tx);
            if (err) {
                log_err(F, __LINE__, "*** failed to update source %lld\n", (long long)source->hdr.oid);
                break;
            }
            if (inode_get_dstream(c)) {
                // The source keeps its own reference, so a stream counted once is now at 2, and
                // that is what makes clone_extents_if_needed copy it when either file changes.
                err = increment_dstream_id_refcnt(fs, c->private_id, nullptr, tx);
                shared_stream = !err;
            }
            break;
        case MODE_DIR:
            c->private_id = ino;
            break;
        default:
            c->private_id = 0;
            break;
        }
    }
    if (!err && (source->mode & MODE_TYPE_MASK) == MODE_LNK)
        err = copy_symlink_target(fs, source, c, tx);
    if (!err) {
        err = insert_jobj(fs, FS_TREE_ROOT, &c->hdr, tx);
        if (err)
            log_err(F, __LINE__, "*** failed to insert clone inode %lld (dir %lld/%s, ret %d)\n", (long long)ino,
                    (long long)dir->hdr.oid, shown.c_str(), err);
    }
    if (!err && inode_is_dir(source)) {
        // The order matters: source first, clone second, because clone_tree takes ids from the end
        // and reads the clone before the source.
        err = id_list_append(work, source->hdr.oid);
        if (!err)
            err = id_list_append(work, ino);
    }
    if (!err) {
        fs_count_object(fs, c->mode, 1);
        // Trouble with an attribute or the resource fork does not fail the clone: neither result
        // reaches err.
        clone_xattrs(fs, source, c, tx);
        if (fixup_resource_fork_if_needed(fs, c, tx))
            log_err(F, __LINE__, "failed to fixup resource fork on ino %llu\n", (unsigned long long)ino);
        err = inode_update(fs, dir, tx);
    }
    if (err) {
        // Nothing of the clone may stay: its entry, what it took from the
        // source's stream and crypto ids, the directory's counts.
        if (c) {
            remove_jobj(fs, FS_TREE_ROOT, &c->hdr, tx);
            remove_all_xattrs(fs, c, tx);
        }
        // source->private_id is the id the clone was given as well. The source still holds its own
        // reference, so the previous count is not asked for.
        if (shared_stream)
            decrement_dstream_id_refcnt(fs, source->private_id, tx, nullptr);
        if (crypto_id)
            decrement_crypto_state_refcnt(fs, crypto_id, tx);
        if (stats_record) {
            jobj_t *s = jobj_alloc(JOBJ_DIR_STATS, 0, stats_record);
            if (s) {
                remove_jobj(fs, FS_TREE_ROOT, s, tx);
                jobj_release(s);
            }
        }
        // The flags go back to their saved value instead of being cleared, since the source may
        // have been marked by an earlier clone.
        if (source_marked) {
            source->internal_flags = source_flags;
            inode_update(fs, source, tx);
        }
        if (drec_in && remove_jobj(fs, FS_TREE_ROOT, &d->hdr, tx) != 0)
            log_err(F, __LINE__, "%s: could not remove dir rec for obj-id %lld (name: %s)\n", F, (long long)ino,
                    shown.c_str());
        // Mirrors the counting step: counts down by one, times from the saved values, and the same
        // size off the statistics, for instance -32768 after +32768.
        if (dir_counted) {
            dir->nchildren_or_nlink--;
            dir->write_gen_count--;
            dir->mod_time = dir_mod;
            dir->change_time = dir_chg;
            update_dir_size_state(fs, dir, -1, -size, tx);
            inode_update(fs, dir, tx);
        }
        inode_release(c);
        c = nullptr;
        *error = err;
    }
    if (d)
        jobj_release(&d->hdr);
    if (!xid)
        fs_tx_leave(fs, FS_TX_UPDATE, CLONE_TX_RECORDS, 0, tx);
    return c;
}

// Called for the entries of a source directory. One that is not a directory record, or whose inode
// cannot be had, is logged and skipped with 0; an error from clone_item or child_check is returned
// and ends the clone of the tree.
int clone_children_cb(zemt_t *fs, jobj_drec_t *entry, void *arg)
{
    const char *F = "clone_children_cb";
    auto *ctx = static_cast<clone_children_ctx_t *>(arg);
    if (entry->hdr.kind != JOBJ_DIR_RECORD) {
        log_err(F, __LINE__, "obj-id %lld is not a dir-rec and should be (type=%d)\n", (long long)entry->hdr.oid,
                int(entry->hdr.kind));
        return 0;
    }
    jobj_inode_t *child = fs_get_inode(fs, entry->file_id);
    if (!child) {
        log_err(F, __LINE__, "failed to get ino %lld in dir %lld\n", (long long)entry->file_id,
                (long long)entry->hdr.oid);
        return 0;
    }
    fs_clone_opts_t kept{};
    const fs_clone_opts_t *opts = ctx->opts;
    if (opts) {
        // The mode, owner and flags in opts apply to the top object only; children are cloned with
        // a changed copy of opts that keeps their own.
        kept = *opts;
        kept.keep_source_attrs = 1;
        opts = &kept;
        if (kept.child_check) {
            int cerr = kept.child_check(kept.child_check_arg, fs, child);
            if (cerr) {
                inode_release(child);
                return cerr;
            }
        }
    }
    int err = 0;
    // Write lock, because clone_item may set flags on the source inode.
    inode_wrlock(child);
    // Children already unlinked or without their data are left out, and the walk goes on.
    if (!(child->state_flags & (INODE_STATE_UNLINKED | INODE_STATE_DATA_GONE))) {
        fs_name n = drec_name(entry);
        // xid 0 gives each child a transaction of its own, so a tree is not cloned as one unit;
        // until the move, the unfinished tree hangs below the private directory, not in the
        // target.
        jobj_inode_t *c = clone_item(fs, child, n.bytes, n.len, opts, ctx->clone_dir, &err, ctx->work, 0);
        if (!c) {
            std::string shown = shown_name(n.bytes, n.len);
            log_err(F, __LINE__, "!! failed cloning ino %lld into dir %lld/%s (err %d)!!\n", (long long)child->hdr.oid,
                    (long long)ctx->clone_dir->hdr.oid, shown.c_str(), err);
        }
        inode_release(c);
    }
    inode_unlock(child);
    inode_release(child);
    return err;
}

namespace {

// Clones the children of every (source, clone) pair on the work list. A
// source directory met twice means the tree loops (only a damaged volume
// holds an ancestor below a directory): the clone would never end.
int clone_tree(zemt_t *fs, id_list_t *work, const fs_clone_opts_t *opts, uint64_t top_source)
{
    const char *F = "fs_obj_clone";
    std::set<uint64_t> seen{top_source};
    int err = 0;
    // The list is used as a stack. It starts with one pair, such as 10, 50; cloning the children
    // of 10 into 50 may append 11, 51, which is taken next. An empty list ends the loop.
    while (!err && work->count >= 2) {
        const uint64_t clone_id = work->ids[--work->count];
        const uint64_t source_id = work->ids[--work->count];
        // top_source is in the set from the start, so its own pair has to be let through without
        // the insert.
        if (source_id != top_source && !seen.insert(source_id).second) {
            log_err(F, __LINE__, "directory %lld is listed again below %lld: the tree loops\n", (long long)source_id,
                    (long long)top_source);
            return ZE_ECORRUPT;
        }
        jobj_inode_t *src = fs_get_inode(fs, source_id);
        jobj_inode_t *dst = fs_get_inode(fs, clone_id);
        // Without the clone directory there is nowhere to put children, so the clone fails; a
        // source that cannot be fetched, or has no children, is passed over.
        if (!dst) {
            log_err(F, __LINE__, "failed to get the new parent ino %lld (for cloning from %lld)\n",
                    (long long)clone_id, (long long)source_id);
            err = ZE_EINVAL;
        } else if (src && src->nchildren_or_nlink != 0) {
            clone_children_ctx_t ctx{dst, opts, work};
            err = iterate_dir_children(fs, src, clone_children_cb, &ctx);
        }
        inode_release(src);
        inode_release(dst);
    }
    return err;
}

// The clone of a directory goes from its temporary entry below the private
// directory to its name in dir.
int move_clone_into_place(zemt_t *fs, jobj_inode_t *clone, const std::string &tmp, jobj_inode_t *dir,
                          const CloneName &name)
{
    const char *F = "fs_obj_clone";
    const std::string shown = shown_name(name.bytes, name.len);
    uint32_t hash = 0;
    jobj_drec_t *existing = nullptr;
    // The name may have been taken while the tree was being built. The lookup also supplies the
    // hash for the new entry.
    int err = lookup_drec_by_name(fs, dir->hdr.oid, name.bytes, name.len, dir->search_hint, &hash, &existing);
    if (!err) {
        jobj_release(&existing->hdr);
        return ZE_EEXIST;
    }
    if (err != ZE_ENOENT)
        return err;
    if (hash == DREC_HASH_NONE)
        return ZE_EINVAL;
    jobj_drec_t *d = nullptr;
    err = alloc_drec_with_hash(fs, 1, name.bytes, name.len, hash, dir->hdr.oid, clone->hdr.oid, &d);
    if (err) {
        log_err(F, __LINE__, "failed to alloc temp clone drec (name %s, err %d)\n", shown.c_str(), err);
        return err;
    }
    d->date_added = time_now_ns();
    d->flags = mode_to_dtype(clone->mode);
    uint64_t xid = 0;
    err = fs_tx_enter(fs, FS_TX_UPDATE, CLONE_MOVE_RECORDS, 0, &xid);
    if (err) {
        jobj_release(&d->hdr);
        return err;
    }
    // The new entry goes in before the temporary one comes out, so the clone is not left without
    // an entry between the two steps.
    err = insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
    bool inserted = !err;
    if (!err) {
        // The private directory's count and generation follow, as for a
        // purgatory entry.
        err = remove_purgatory_entry(fs, clone->hdr.oid, u8(tmp), tmp.size(), xid);
        if (err)
            log_err(F, __LINE__, "failed to remove temp clone name %s in private dir (err %d)\n", tmp.c_str(), err);
    }
    if (!err) {
        std::string stored = shown + std::string(1, '\0');
        // Only a warning, because the directory entry inserted above already carries the new name.
        if (xfield_blob_set(&clone->xfields, INO_EXT_TYPE_NAME, NAME_XF_FLAGS, stored.data(), stored.size()))
            log_warn(F, __LINE__, "failed to set new name %s on clone\n", shown.c_str());
        clone->parent_id = dir->hdr.oid;
        err = inode_update(fs, clone, xid);
    }
    if (!err) {
        inode_touch_times(dir, TOUCH_MTIME | TOUCH_CTIME);
        dir->nchildren_or_nlink++;
        dir->write_gen_count++;
        err = inode_update(fs, dir, xid);
        if (err) {
            dir->nchildren_or_nlink--;
            dir->write_gen_count--;
        }
    }
    // Takes the new name out again; fs_obj_clone then hands the clone to abandon_dir_clone.
    if (err && inserted)
        remove_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
    fs_tx_leave(fs, FS_TX_UPDATE, CLONE_MOVE_RECORDS, 0, xid);
    jobj_release(&d->hdr);
    return err;
}

// A directory clone built below the private directory (which keeps no
// statistics) joins those of the directory it lands in: its hierarchy is
// labelled with that directory's key and counted there once. An origin
// clone chains its record there instead.
int clone_joins_dir_stats(zemt_t *fs, jobj_inode_t *clone, jobj_inode_t *dir)
{
    const uint64_t key = dir_stats_key(dir);
    const bool origin = (clone->internal_flags & INODE_DIR_STATS_ORIGIN) != 0;
    uint64_t size = 0, children = 0;
    int err = 0;
    // For an ordinary clone the tree's totals are measured here and added to dir below. An origin
    // keeps its own totals, so size and children stay 0 and no direct addition is made.
    if (!origin) {
        err = fs_calculate_dir_size(fs, clone, &size, &children);
        if (!err)
            err = fs_adjust_dir_stat_keys(fs, clone, key);
        if (err)
            return err;
    }
    uint64_t xid = 0;
    err = fs_tx_enter(fs, FS_TX_CLONE, 3, 0, &xid);
    if (err)
        return err;
    err = dir_stats_moved(fs, clone, nullptr, dir, xid);
    if (!err && (size || children))
        err = update_dir_size_state(fs, dir, int64_t(children), int64_t(size), xid);
    if (!err)
        err = inode_update(fs, clone, xid);
    int lerr = fs_tx_leave(fs, FS_TX_CLONE, 3, 0, xid);
    return err ? err : lerr;
}

// A directory clone that failed: its temporary entry becomes "dead-0x..."
// so that the purgatory clean-up removes what was built.
void abandon_dir_clone(zemt_t *fs, uint64_t clone_id, const std::string &tmp)
{
    const char *F = "fs_obj_clone";
    jobj_inode_t *pd = fs_private_dir(fs);
    if (!pd)
        return;
    uint64_t xid = 0;
    if (fs_tx_enter(fs, FS_TX_UPDATE, CLONE_UNDO_RECORDS, 0, &xid))
        return;
    jobj_drec_t *d = nullptr;
    // Rebuilds the temporary entry as the key for its removal; the inode number stays the same
    // under the new name.
    int ret = alloc_drec(fs, 1, u8(tmp), tmp.size(), FS_PRIV_DIR_INO, clone_id, &d);
    if (ret) {
        log_err(F, __LINE__, "failed to alloc dir rec in error path, err=%d ret=%d\n", ZE_EINVAL, ret);
    } else {
        ret = remove_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
        jobj_release(&d->hdr);
    }
    const std::string dead = hex_name("dead-", clone_id);
    d = nullptr;
    // Each step runs only if the one before worked, so the dead entry is not added beside a
    // temporary entry that could not be removed.
    if (!ret)
        ret = alloc_drec(fs, 1, u8(dead), dead.size(), FS_PRIV_DIR_INO, clone_id, &d);
    if (!ret) {
        d->date_added = time_now_ns();
        d->flags = DREC_TYPE_DIR;
        ret = insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
        jobj_release(&d->hdr);
    }
    if (ret)
        log_err(F, __LINE__, "failed to insert dead record in purgatory for failed clone w/ino # %lld (ret %d)\n",
                (long long)clone_id, ret);
    fs_tx_leave(fs, FS_TX_UPDATE, CLONE_UNDO_RECORDS, 0, xid);
}

} // namespace

// Returns an inode reference for the caller to release, or null with *error set. The root
// directory is refused as a source. A nonzero xid covers the whole clone of a file, but for a
// directory only its top inode, as the children and the move use transactions of their own.
jobj_inode_t *fs_obj_clone(zemt_t *fs, jobj_inode_t *dir, const uint8_t *name, size_t name_len,
                           jobj_inode_t *source, const fs_clone_opts_t *opts, int *error, uint64_t xid)
{
    const char *F = "fs_obj_clone";
    *error = 0;
    CloneName cn{};
    int err = check_clone_name(name, name_len, &cn);
    if (!err && (!dir || !source || source->hdr.oid == FS_ROOT_DIR_INO))
        err = ZE_EINVAL;
    if (err) {
        *error = err;
        return nullptr;
    }
    id_list_t work{};
    jobj_inode_t *result = nullptr;
    if (!inode_is_dir(source)) {
        result = clone_item(fs, source, cn.bytes, cn.len, opts, dir, &err, &work, xid);
        id_list_free(&work);
        *error = result ? 0 : err;
        return result;
    }

    // A name already taken is refused before the tree is copied: else the
    // whole copy is built below the private directory only to be abandoned
    // there, its objects counted until the purgatory clean-up removes them.
    // The move into place checks again.
    {
        uint32_t hash = 0;
        jobj_drec_t *existing = nullptr;
        err = lookup_drec_by_name(fs, dir->hdr.oid, cn.bytes, cn.len, dir->search_hint, &hash, &existing);
        if (!err) {
            jobj_release(&existing->hdr);
            err = ZE_EEXIST;
        }
        if (err != ZE_ENOENT) {
            *error = err;
            return nullptr;
        }
        err = 0;
    }
    jobj_inode_t *pd = fs_private_dir(fs);
    if (!pd) {
        *error = ZE_ENOENT;
        return nullptr;
    }
    // The number is a fresh id, not the clone's inode number, so the name cannot be rebuilt from
    // clone_id and tmp is handed to the move and the clean-up.
    const std::string tmp = hex_name("clone-", fs_alloc_obj_id(fs));
    // clone_item changes the private directory's count and times, so it is locked for that call,
    // and only for it.
    inode_wrlock(pd);
    jobj_inode_t *top = clone_item(fs, source, u8(tmp), tmp.size(), opts, pd, &err, &work, xid);
    inode_unlock(pd);
    if (!top) {
        id_list_free(&work);
        *error = err;
        return nullptr;
    }
    // From here on the clone is known by its id; clone_tree and the fetch after it take references
    // of their own.
    const uint64_t clone_id = top->hdr.oid;
    inode_release(top);
    err = clone_tree(fs, &work, opts, source->hdr.oid);
    if (!err) {
        result = fs_get_inode(fs, clone_id);
        if (!result) {
            log_err(F, __LINE__, "could not fetch new clone %lld\n", (long long)clone_id);
            err = ZE_EINVAL;
        }
    }
    if (!err) {
        err = move_clone_into_place(fs, result, tmp, dir, cn);
        if (!err && reports_dir_stats(dir)) {
            // In place under its name already: a failure here leaves the
            // statistics short, not the tree.
            int serr = clone_joins_dir_stats(fs, result, dir);
            if (serr)
                log_err(F, __LINE__, "failed to add clone %lld to the dir stats of %lld (err %d)\n",
                        (long long)clone_id, (long long)dir->hdr.oid, serr);
        }
        if (err) {
            inode_release(result);
            result = nullptr;
        }
    }
    // Reached after a failure in the tree copy, the fetch or the move, but not in the statistics,
    // which serr keeps apart.
    if (err)
        abandon_dir_clone(fs, clone_id, tmp);
    id_list_free(&work);
    *error = err;
    return result;
}
