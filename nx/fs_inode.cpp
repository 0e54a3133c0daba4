/*
 * Handles names, inodes and directory entries: it checks and hashes names, loads and stores
 * inodes, finds entries by name and creates objects. On case-insensitive volumes an entry is found
 * by walking the records that share the name's hash, on others by its exact key. Creation goes
 * from fs_obj_create_lock through a transaction to fs_obj_create, which inserts the entry, then
 * the inode, then updates the parent, and takes earlier steps back when a later one fails. The
 * global lock is taken before the parent's lock, and both before the transaction. Records and
 * inodes handed out belong to the caller, except the two directories cached in the volume.
 */
#include "nx/fs_inode.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "nx/core_atomic.h"
#include "nx/core_util.h"
#include "nx/fs_dstream.h"
#include "nx/fs_tx.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/name_hash.h"
#include "nx/jobj/phys_extent.h"
#include "nx/obj/obj_cache.h"
#include "nx/tree.h"

namespace {

// Covers directional and other invisible formatting characters, the byte order mark and Unicode's
// noncharacters. The masked tests catch the last two code points of each plane: 0x1FFFE & 0xFFFF
// is 0xFFFE.
bool refused_char(uint32_t cp)
{
    return cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202F) || (cp >= 0x206A && cp <= 0x206F) ||
           cp == 0xFEFF || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFF) == 0xFFFE || (cp & 0xFFFF) == 0xFFFF;
}

// Receives normalised, case-folded code points as 32-bit values and continues the checksum over
// their bytes, so names that differ just in case get the same hash. The second argument is a byte
// size, not a number of code points.
void hash_run(const uint32_t *cps, size_t bytes, void *ctx)
{
    uint32_t *crc = static_cast<uint32_t *>(ctx);
    *crc = crc32c_update(*crc, cps, bytes);
}

bool bytes_equal(fs_name a, fs_name b) { return a.len == b.len && std::memcmp(a.bytes, b.bytes, a.len) == 0; }

// Makes a copy that outlives the walk. The stored hash is passed along, which spares normalising
// the name a second time. Returns null when a step fails, with nothing left allocated.
jobj_drec_t *drec_copy(zemt_t *fs, const jobj_drec_t *d)
{
    fs_name n = drec_name(d);
    jobj_drec_t *c = nullptr;
    if (alloc_drec_with_hash(fs, d->hdr.state, n.bytes, n.len, d->name_hash, d->hdr.oid, d->file_id, &c))
        return nullptr;
    c->date_added = d->date_added;
    c->flags = d->flags;
    if (xfield_blob_copy(&c->xfields, &d->xfields)) {
        jobj_release(&c->hdr);
        return nullptr;
    }
    return c;
}

// What name_walk_cb searches for and what it found. A found record is a copy owned by whoever
// started the walk.
struct NameWalk {
    zemt_t *fs;
    fs_name name;
    uint32_t hash;
    bool by_hash; // stop at the first record with another hash; compare normalised
    jobj_drec_t *found;
    int err;
};

// Returns 1 both on a match and once past the possible matches, so the caller has to look at found
// and err to tell them apart. Different names can share a hash, which is why an equal hash is
// still followed by a comparison of the names.
int name_walk_cb(jobj_t *j, void *arg)
{
    NameWalk *w = static_cast<NameWalk *>(arg);
    if (j->kind != JOBJ_DIR_RECORD)
        return 1;
    const jobj_drec_t *d = reinterpret_cast<const jobj_drec_t *>(j);
    if (w->by_hash && (d->name_hash & NAME_HASH_MASK) != w->hash)
        return 1;
    fs_name n = drec_name(d);
    bool match;
    if (w->by_hash) {
        int equal = 0;
        match = normalizeCaseFoldAndCompare(n.bytes, n.len, w->name.bytes, w->name.len, &equal) == 0 && equal;
    } else {
        match = bytes_equal(n, w->name);
    }
    if (!match)
        return 0;
    w->found = drec_copy(w->fs, d);
    w->err = w->found ? 0 : ZE_ENOMEM;
    return 1;
}

// The length includes the terminating NUL: an empty name arrives as 1 and is refused, a one-letter
// name arrives as 2 and passes. DREC_NAME_MAX itself is still allowed.
int check_name_len(size_t len_with_nul)
{
    if (len_with_nul < 2)
        return ZE_EINVAL;
    if (len_with_nul > DREC_NAME_MAX)
        return ZE_E2BIG;
    return 0;
}

// Does not return. Going on without the lock would let threads change the same inode at once.
void lock_failed(const char *what, int err)
{
    log_err("fs_inode", __LINE__, "%s:%d: rw-lock-%s failed %d\n", __FILE__, __LINE__, what, err);
    std::abort();
}

} // namespace

// ---- Names -----------------------------------------------------------------------------------

size_t utf8_validate(const uint8_t *text, size_t length, uint32_t flags, int *error)
{
    *error = 0;
    if (length == 0)
        length = std::strlen(reinterpret_cast<const char *>(text));
    const uint8_t *p = text, *end = text + length;
    size_t count = 0;
    while (p < end && *p) {
        uint8_t lead = *p++;
        uint32_t cp = lead;
        if (lead >= 0x80) {
            int32_t v = utf8_decode_char(lead, &p, end);
            if (v < 0) {
                *error = ZE_ECORRUPT;
                return 0;
            }
            cp = uint32_t(v);
        }
        if ((flags & UTF8_REFUSE_INVISIBLE) && refused_char(cp)) {
            *error = 1;
            return 0;
        }
        // Code points above 0xFFFF need a surrogate pair in UTF-16. U+1F600 takes four bytes here
        // and counts as 2 with the flag, as 1 without it.
        count += (flags & UTF8_COUNT_UTF16) && cp > 0xFFFF ? 2 : 1;
    }
    return count;
}

uint32_t name_hash_init(void) { return 0xFFFFFFFF; }

int name_hash_update(uint32_t *hash, const uint8_t *name, size_t len)
{
    return normalizeCaseFoldAndHash(name, len, hash_run, hash);
}

// Cuts the checksum to the bits kept in a record. Hashes must pass through here before they are
// compared, as name_walk_cb masks the stored one too.
uint32_t name_hash_final(uint32_t hash) { return hash & NAME_HASH_MASK; }

// Leaves out the stored terminating NUL, so a name_len of 4 for "abc" gives 3. The result points
// into the record and is valid no longer than it.
fs_name drec_name(const jobj_drec_t *d)
{
    size_t n = d->name_len;
    if (n && d->name[n - 1] == 0)
        n--;
    return {d->name, n};
}

// Builds a record in memory without inserting it; the caller releases it. The name may come with
// or without its NUL and is stored with one: "abc" gives a name_len of 4. On a case-sensitive
// volume, or with a null fs, the hash argument is ignored and 0 is stored. DREC_HASH_NONE asks for
// the hash to be computed.
int alloc_drec_with_hash(zemt_t *fs, uint8_t state, const uint8_t *name, size_t len, uint32_t hash,
                         uint64_t parent_id, uint64_t file_id, jobj_drec_t **out)
{
    *out = nullptr;
    if (len && name[len - 1] == 0)
        len--;
    int err = check_name_len(len + 1);
    if (err)
        return err;
    uint32_t h = 0;
    if (fs && fs_is_case_insensitive(fs)) {
        if (hash != DREC_HASH_NONE) {
            h = hash;
        } else {
            h = name_hash_init();
            err = name_hash_update(&h, name, len);
            if (err)
                return err;
            h = name_hash_final(h);
        }
    }
    jobj_t *j = jobj_alloc(JOBJ_DIR_RECORD, len + 1, parent_id);
    if (!j)
        return ZE_ENOMEM;
    jobj_drec_t *d = reinterpret_cast<jobj_drec_t *>(j);
    j->state = state;
    std::memcpy(d->name, name, len);
    d->name[len] = 0;
    d->name_len = uint16_t(len + 1);
    d->name_hash = h & NAME_HASH_MASK;
    d->file_id = file_id;
    *out = d;
    return 0;
}

int alloc_drec(zemt_t *fs, uint8_t state, const uint8_t *name, size_t len, uint64_t parent_id, uint64_t file_id,
               jobj_drec_t **out)
{
    return alloc_drec_with_hash(fs, state, name, len, DREC_HASH_NONE, parent_id, file_id, out);
}

// ---- Inodes ----------------------------------------------------------------------------------

void inode_release(jobj_inode_t *ino)
{
    if (ino)
        jobj_release(&ino->hdr);
}

bool inode_is_dir(const jobj_inode_t *ino) { return (ino->mode & MODE_TYPE_MASK) == MODE_DIR; }

void inode_wrlock(jobj_inode_t *ino)
{
    int err = pthread_rwlock_wrlock(&ino->ino_lock);
    if (err)
        lock_failed("write", err);
}

void inode_rdlock(jobj_inode_t *ino)
{
    int err = pthread_rwlock_rdlock(&ino->ino_lock);
    if (err)
        lock_failed("read", err);
}

void inode_unlock(jobj_inode_t *ino) { pthread_rwlock_unlock(&ino->ino_lock); }

// Returns null both for a missing inode and for a failed load; just the failure is logged. The
// caller owns the reference and gives it back with inode_release.
jobj_inode_t *fs_get_inode_with_hint(zemt_t *fs, uint64_t ino, const uint64_t *hint)
{
    jobj_t *q = jobj_alloc(JOBJ_INODE, 0, ino);
    if (!q)
        return nullptr;
    jobj_t *got = nullptr;
    int err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &got);
    jobj_release(q);
    if (err == ZE_ENOENT)
        return nullptr;
    if (err || !got || got->kind != JOBJ_INODE) {
        log_err("fs_get_inode_with_hint", __LINE__, "failed to load inode %lld ret %d\n", (long long)ino,
                err ? err : ZE_ECORRUPT);
        jobj_release(got);
        return nullptr;
    }
    jobj_inode_t *i = reinterpret_cast<jobj_inode_t *>(got);
    if (hint) {
        i->search_hint[0] = hint[0];
        i->search_hint[1] = hint[1];
    }
    // Regular files start with both stream positions at all ones, as fs_obj_create also sets them
    // for new files.
    if ((i->mode & MODE_TYPE_MASK) == MODE_REG)
        i->dstream_pos[0] = i->dstream_pos[1] = 0xFFFFFFFF;
    return i;
}

jobj_inode_t *fs_get_inode(zemt_t *fs, uint64_t ino) { return fs_get_inode_with_hint(fs, ino, nullptr); }

jobj_inode_t *fs_get_inode_words(zemt_t *fs, uint32_t ino_lo, uint32_t ino_hi)
{
    return fs_get_inode(fs, uint64_t(ino_hi) << 32 | ino_lo);
}

namespace {

// Loads the directory on first use and keeps it in the slot; the mutex stops two threads from
// loading it twice. The pointer is borrowed: the volume holds the reference until fs_release_dirs,
// so callers must not release it. After a failed load the slot stays null and the next call tries
// again.
jobj_inode_t *volume_dir(zemt_t *fs, jobj_inode_t **slot, uint64_t ino)
{
    pthread_mutex_lock(&fs->zm_rec.flags_lock);
    if (!*slot)
        *slot = fs_get_inode(fs, ino);
    jobj_inode_t *d = *slot;
    pthread_mutex_unlock(&fs->zm_rec.flags_lock);
    return d;
}

} // namespace

jobj_inode_t *fs_root_dir(zemt_t *fs) { return volume_dir(fs, &fs->zm_root_dir, FS_ROOT_DIR_INO); }
jobj_inode_t *fs_private_dir(zemt_t *fs) { return volume_dir(fs, &fs->zm_private_dir, FS_PRIV_DIR_INO); }

// Ends the life of the pointers that fs_root_dir and fs_private_dir handed out, so nobody may
// still be using them. A later call to either loads its directory anew.
void fs_release_dirs(zemt_t *fs)
{
    inode_release(fs->zm_root_dir);
    inode_release(fs->zm_private_dir);
    fs->zm_root_dir = fs->zm_private_dir = nullptr;
}

int inode_update(zemt_t *fs, jobj_inode_t *ino, uint64_t xid)
{
    int err = update_jobj(fs, FS_TREE_ROOT, &ino->hdr, xid);
    // After a failed store the mark stays, because the new times still exist in memory alone.
    if (!err)
        ino->state_flags &= ~INODE_STATE_DIRTY_TIMES;
    return err;
}

// One clock reading serves both fields, so they match when both are asked for. The times reach the
// tree with the next inode_update.
void inode_touch_times(jobj_inode_t *ino, uint32_t flags)
{
    uint64_t now = time_now_ns();
    if (flags & TOUCH_MTIME)
        ino->mod_time = now;
    if (flags & TOUCH_CTIME)
        ino->change_time = now;
    ino->state_flags |= INODE_STATE_DIRTY_TIMES;
}

void fs_count_object(zemt_t *fs, uint16_t mode, int64_t delta)
{
    zemt_sb_t *sb = fs->zm_sb;
    // Types other than files, directories and symbolic links, such as devices or sockets, fall to
    // this counter.
    uint64_t *counter = &sb->zemt_num_other_fsobjects;
    switch (mode & MODE_TYPE_MASK) {
    case MODE_REG: counter = &sb->zemt_num_files; break;
    case MODE_DIR: counter = &sb->zemt_num_directories; break;
    case MODE_LNK: counter = &sb->zemt_num_symlinks; break;
    default: break;
    }
    // A delta of -1 becomes 2^64-1, and the addition wraps round to one less.
    atomic_add_64(counter, uint64_t(delta));
}

// ---- Lookup ----------------------------------------------------------------------------------

int lookup_drec_by_name(zemt_t *fs, uint64_t dir_id, const uint8_t *name, size_t len, const uint64_t *hint,
                        uint32_t *hash, jobj_drec_t **out)
{
    (void)hint; // the record layer's lookups start at the root
    *out = nullptr;
    *hash = 0;
    if (len && name[len - 1] == 0)
        len--;
    if (fs_is_case_insensitive(fs)) {
        int err = check_name_len(len + 1);
        if (err)
            return err;
        uint32_t h = name_hash_init();
        err = name_hash_update(&h, name, len);
        if (err && err != ZE_EINVAL)
            return err;
        // If hashing refused the name, by_hash is false and the search starts at hash 0, the
        // beginning of the directory. Otherwise it starts at the hash and ends at the first record
        // with a different one.
        NameWalk w{fs, {name, len}, 0, !err, nullptr, 0};
        // A name hashing refuses can still be stored (written elsewhere):
        // the walk then compares every record's bytes.
        w.hash = err ? 0 : name_hash_final(h);
        *hash = err ? DREC_HASH_NONE : w.hash;
        // The search key: this hash with an empty name sorts before every
        // record of the hash (alloc_drec refuses empty names).
        jobj_drec_t *start = reinterpret_cast<jobj_drec_t *>(jobj_alloc(JOBJ_DIR_RECORD, 1, dir_id));
        if (!start)
            return ZE_ENOMEM;
        start->name_hash = w.hash;
        err = iterate_jobjs_with_hint(fs, FS_TREE_ROOT, 0, &start->hdr, name_walk_cb, &w, 0);
        jobj_release(&start->hdr);
        if (w.found) {
            *out = w.found;
            return 0;
        }
        if (w.err)
            return w.err;
        // The callback's stop value 1 with nothing found means that the possible matches ran out,
        // which is reported as ZE_ENOENT.
        return err && err != 1 ? err : ZE_ENOENT;
    }
    jobj_drec_t *q = nullptr;
    // The null fs skips hashing, since the exact bytes of the name form the key here. The record
    // is just a search key and is released after the lookup.
    int err = alloc_drec_with_hash(nullptr, 0, name, len, 0, dir_id, 0, &q);
    if (err)
        return err;
    jobj_t *got = nullptr;
    err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, &q->hdr, &got);
    jobj_release(&q->hdr);
    if (err)
        return err;
    *out = reinterpret_cast<jobj_drec_t *>(got);
    return 0;
}

// Returns null for a failed lookup as well as for a missing name; a caller who must tell them
// apart needs lookup_drec_by_name.
jobj_drec_t *lookup_dir_entry(zemt_t *fs, jobj_inode_t *dir, const uint8_t *name, size_t len)
{
    uint32_t hash;
    jobj_drec_t *d = nullptr;
    lookup_drec_by_name(fs, dir->hdr.oid, name, len, dir->search_hint, &hash, &d);
    return d;
}

// Yields the two identifiers without handing out a record. The sibling identifier stays 0 for an
// entry that has no such field.
int fs_lookup_child_ids(zemt_t *fs, jobj_inode_t *dir, const uint8_t *name, size_t len, uint64_t *file_id,
                        uint64_t *sibling_id)
{
    *file_id = *sibling_id = 0;
    if (len && name[len - 1] == 0)
        len--;
    if (!fs_is_case_insensitive(fs) && len + 1 <= 117) {
        // Short names on case-sensitive volumes: the exact key on the stack
        // and a small value buffer; anything unexpected takes the general path.
        uint8_t key[8 + 2 + 117];
        uint64_t k0 = jkey_make(dir->hdr.oid, JOBJ_DIR_RECORD);
        uint16_t nl = uint16_t(len + 1);
        std::memcpy(key, &k0, 8);
        std::memcpy(key + 8, &nl, 2);
        std::memcpy(key + 10, name, len);
        key[10 + len] = 0;
        uint32_t klen = uint32_t(10 + len + 1);
        uint8_t val[128];
        uint32_t vlen = sizeof val;
        obj_t *t = nullptr;
        fs_vol_records_t *r = nullptr;
        int err = fs_records_of(fs, &r);
        if (!err)
            err = fs_get_tree(fs, FS_TREE_ROOT, 0, r->read_xid, &t);
        if (!err) {
            err = tree_lookup(t, r->read_xid, key, &klen, sizeof key, val, &vlen, nullptr);
            obj_release(t);
        }
        // A clear "not found" is final. Other errors, or a value too short to hold the fixed part,
        // fall through to the record lookup below.
        if (err == ZE_ENOENT)
            return ZE_ENOENT;
        if (!err && vlen >= DREC_VAL_SIZE) {
            std::memcpy(file_id, val + offsetof(drec_val_t, file_id), 8);
            // Bytes after the fixed part hold the extended fields, where a hard-linked entry keeps
            // its sibling identifier.
            if (vlen > DREC_VAL_SIZE) {
                xfield_blob_t xb{};
                if (!xfield_blob_parse(&xb, val + DREC_VAL_SIZE, vlen - DREC_VAL_SIZE))
                    xfield_blob_get(&xb, DREC_EXT_TYPE_SIBLING_ID, nullptr, sibling_id, 8);
                xfield_blob_free(&xb);
            }
            return 0;
        }
    }
    jobj_drec_t *d = lookup_dir_entry(fs, dir, name, len);
    if (!d)
        return ZE_ENOENT;
    *file_id = d->file_id;
    xfield_blob_get(&d->xfields, DREC_EXT_TYPE_SIBLING_ID, nullptr, sibling_id, 8);
    jobj_release(&d->hdr);
    return 0;
}

// ---- Creation --------------------------------------------------------------------------------

int fs_obj_create(zemt_t *fs, jobj_inode_t *parent, const uint8_t *name, size_t len, uint64_t ino, uint16_t mode,
                  uint32_t owner, uint32_t group, uint32_t bsd_flags, jobj_inode_t **out, uint64_t xid)
{
    const char *F = "fs_obj_create";
    *out = nullptr;
    if (len == 0)
        len = std::strlen(reinterpret_cast<const char *>(name));
    else if (name[len - 1] == 0)
        len--;
    // A separator or an inner NUL would make a name no path can reach.
    if (len == 0 || std::memchr(name, '/', len) || std::memchr(name, 0, len))
        return ZE_EINVAL;
    int verr = 0;
    // The limit is 255 UTF-16 units, not bytes: 255 three-byte characters pass this test with 765
    // bytes, while 128 characters above 0xFFFF count as 256 and fail.
    size_t units = utf8_validate(name, len, UTF8_COUNT_UTF16, &verr);
    if (verr)
        return ZE_EINVAL;
    if (units > 255)
        return ZE_ENAMETOOLONG;
    std::string shown(reinterpret_cast<const char *>(name), len);

    const uint64_t parent_id = parent ? parent->hdr.oid : FS_ROOT_DIR_PARENT;
    uint32_t hash = 0;
    jobj_drec_t *existing = nullptr;
    // On a case-insensitive volume this also finds a name in other case, so creating "file" beside
    // "File" gives ZE_EEXIST.
    int err = lookup_drec_by_name(fs, parent_id, name, len, parent ? parent->search_hint : nullptr, &hash, &existing);
    if (!err) {
        jobj_release(&existing->hdr);
        return ZE_EEXIST;
    }
    if (err != ZE_ENOENT)
        return err;
    if (hash == DREC_HASH_NONE)
        return ZE_EINVAL; // no hash can key it

    jobj_drec_t *d = nullptr;
    err = alloc_drec_with_hash(fs, 1, name, len, hash, parent_id, ino, &d);
    if (err)
        return err;
    const uint64_t now = time_now_ns();
    d->date_added = now;
    d->flags = mode_to_dtype(mode);
    err = insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
    if (err) {
        log_err(F, __LINE__, "%s: could not insert dir rec for obj-id %lld (name: %s)\n", F, (long long)ino,
                shown.c_str());
        jobj_release(&d->hdr);
        return err;
    }

    jobj_t *j = jobj_alloc(JOBJ_INODE, 0, ino);
    jobj_inode_t *i = reinterpret_cast<jobj_inode_t *>(j);
    // Takes the inserted entry out again, as it would otherwise name an inode that does not exist.
    // The record d must not be released before this has run.
    auto undo_drec = [&]() {
        int rerr = remove_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
        if (rerr)
            log_err(F, __LINE__, "%s: could not remove dir rec for obj-id %lld (name: %s)\n", F, (long long)ino,
                    shown.c_str());
    };
    if (!i) {
        undo_drec();
        jobj_release(&d->hdr);
        return ZE_ENOMEM;
    }
    i->parent_id = parent_id;
    i->private_id = ino;
    i->create_time = i->mod_time = i->change_time = i->access_time = now;
    i->write_gen_count = 1;
    i->mode = mode;
    i->owner = owner;
    i->group = group;
    i->bsd_flags = bsd_flags;
    // The field counts children for a directory and links for other types, so a new directory
    // starts at 0 and a new file at 1.
    i->nchildren_or_nlink = (mode & MODE_TYPE_MASK) == MODE_DIR ? 0 : 1;
    if ((mode & MODE_TYPE_MASK) == MODE_REG)
        i->dstream_pos[0] = i->dstream_pos[1] = 0xFFFFFFFF;
    std::string stored = shown;
    err = xfield_blob_set(&i->xfields, INO_EXT_TYPE_NAME, 2, stored.c_str(), stored.size() + 1);
    // The new object takes over the parent's statistics key, so what is later added below it is
    // counted in the same record.
    if (!err && parent && (parent->internal_flags & INODE_MAINTAIN_DIR_STATS)) {
        i->internal_flags |= INODE_MAINTAIN_DIR_STATS;
        uint64_t key = 0;
        if (xfield_blob_get(&parent->xfields, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &key, 8) == 0)
            err = xfield_blob_set(&i->xfields, INO_EXT_TYPE_DIR_STATS_KEY, 0x22, &key, 8);
        else
            log_err(F, __LINE__, "parent ino %lld is flagged to maintain-dir-size but has no dstats key!\n",
                    (long long)parent->hdr.oid);
    }
    if (!err)
        err = insert_jobj(fs, FS_TREE_ROOT, &i->hdr, xid);
    if (err) {
        log_err(F, __LINE__, "%s: could not insert inode obj-id %lld (name: %s)\n", F, (long long)ino,
                shown.c_str());
        undo_drec();
        jobj_release(&d->hdr);
        inode_release(i);
        return err;
    }

    if (parent) {
        // The old times are kept for putting the parent back if its update fails.
        const uint64_t mod = parent->mod_time, chg = parent->change_time;
        inode_touch_times(parent, TOUCH_MTIME | TOUCH_CTIME);
        // One entry and 0 bytes, because the new object has no data yet.
        if (parent->internal_flags & INODE_MAINTAIN_DIR_STATS)
            update_dir_size_state(fs, parent, 1, 0, xid);
        parent->nchildren_or_nlink++;
        parent->write_gen_count++;
        err = inode_update(fs, parent, xid);
        if (err) {
            log_err(F, __LINE__, "failed to update parent ino %lld nchildren field on create of %s (err %d)\n",
                    (long long)parent->hdr.oid, shown.c_str(), err);
            // The parent's count must agree with its entries once the
            // transaction commits: take the two new records out again.
            parent->nchildren_or_nlink--;
            parent->write_gen_count--;
            parent->mod_time = mod;
            parent->change_time = chg;
            if (parent->internal_flags & INODE_MAINTAIN_DIR_STATS)
                update_dir_size_state(fs, parent, -1, 0, xid);
            // The inode goes first, then the entry, the reverse of the order in which they were
            // inserted.
            remove_jobj(fs, FS_TREE_ROOT, &i->hdr, xid);
            undo_drec();
            jobj_release(&d->hdr);
            inode_release(i);
            return err;
        }
    }
    jobj_release(&d->hdr);
    *out = i;
    return 0;
}

// On success both locks are held until fs_obj_create_unlock; on failure neither is. It also
// completes the mode. Separate from fs_obj_create_do so that a caller can hold the locks around
// more than the creation itself.
int fs_obj_create_lock(fs_create_req_t *req)
{
    zemt_t *fs = req->fs;
    jobj_inode_t *p = req->parent;
    if (fs->zm_readonly)
        return ZE_EROFS;
    if (!inode_is_dir(p))
        return ZE_ENOTDIR;
    if (req->name_len > DREC_NAME_MAX - 1)
        return ZE_ENAMETOOLONG;
    if (p->hdr.oid == FS_PRIV_DIR_INO)
        return ZE_EACCES;
    int err = pthread_rwlock_rdlock(&fs->zm_global_lock);
    if (err)
        lock_failed("read", err);
    inode_wrlock(p);
    err = 0;
    const void *data;
    uint16_t size;
    // A directory carrying this field accepts no new entries. The test waits for the lock, as do
    // the tests of the state flags, because another thread could change them before that.
    if (xfield_blob_find(&p->xfields, INO_EXT_TYPE_FS_UUID, nullptr, &data, &size) == 0)
        err = ZE_EPERM;
    else if (p->state_flags & (INODE_STATE_UNLINKED | INODE_STATE_DATA_GONE))
        err = ZE_EINVAL;
    if (err) {
        inode_unlock(p);
        pthread_rwlock_unlock(&fs->zm_global_lock);
        return err;
    }
    // Values below 0x1000 hold permission bits without a file type, so a plain 0644 becomes a
    // regular file.
    if (req->mode < 0x1000)
        req->mode |= MODE_REG;
    req->locks_held = 1;
    return 0;
}

// Releases in reverse order of locking. Without held locks it does nothing, so a second call is
// harmless.
void fs_obj_create_unlock(fs_create_req_t *req)
{
    if (!req->locks_held)
        return;
    inode_unlock(req->parent);
    pthread_rwlock_unlock(&req->fs->zm_global_lock);
    req->locks_held = 0;
}

// Takes the locks itself unless the caller already did, and then releases just what it took. A
// refusal by fs_obj_create_lock returns at once, before a transaction is entered and without a log
// line. On success the caller owns req->inode.
int fs_obj_create_do(fs_create_req_t *req)
{
    zemt_t *fs = req->fs;
    req->inode = nullptr;
    const bool took = !req->locks_held;
    if (took) {
        int err = fs_obj_create_lock(req);
        if (err)
            return err;
    }
    uint64_t xid = 0;
    int err = fs_tx_enter(fs, FS_TX_UPDATE, 3, 0, &xid);
    if (!err) {
        uint64_t ino = fs_alloc_obj_id(fs);
        err = fs_obj_create(fs, req->parent, req->name, req->name_len, ino, req->mode, req->owner, req->group,
                            req->bsd_flags, &req->inode, xid);
        if (!err) {
            fs_count_object(fs, req->mode, 1);
            // fs_obj_create has already stored the inode without these two fields, so it has to be
            // written a second time.
            req->inode->default_protection_class = req->protection_class;
            req->inode->internal_flags |= req->internal_flags;
            err = inode_update(fs, req->inode, xid);
            if (err) {
                inode_release(req->inode);
                req->inode = nullptr;
            }
        }
        // Runs after a failed creation too, since an entered transaction must be left, and before
        // the locks are dropped.
        fs_tx_leave(fs, FS_TX_UPDATE, 3, 0, xid);
    }
    if (took)
        fs_obj_create_unlock(req);
    // An existing name and a full volume are ordinary outcomes and are returned without a log
    // line.
    if (err && err != ZE_EEXIST && err != ZE_ENOSPC) {
        std::string shown(reinterpret_cast<const char *>(req->name),
                          req->name_len ? req->name_len : std::strlen(reinterpret_cast<const char *>(req->name)));
        log_err("fs_obj_create_do", __LINE__, "failed to create object named %s in dir w/obj-id %lld err %d\n",
                shown.c_str(), (long long)req->parent->hdr.oid, err);
    }
    return err;
}
