/*
 * Maintains directory entries and what hangs on them: sibling records for hard links, child
 * counts, primary names and the private directory that holds deleted objects until their removal.
 * Deletion takes an entry out with remove_dir_entry, then lowers the link count or hands the
 * object to move_to_purgatory; cleanup_purgatory_dir later works through what is left there. Walks
 * go through iterate_dir_children, which copies the entries first so that callbacks may change the
 * tree. The exchange of two directories runs it twice, telling moved entries from untouched ones
 * by a mark. Small fixed-size lists at the end keep recent sibling mappings and link origins.
 */
#include "nx/fs_drec.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nx/core_util.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"

namespace {

// Inode 255 gives "0xff-dead". The longest result is 2 + 16 + 5 characters plus the terminator, 24
// bytes, so the buffer cannot truncate it. Insertion and removal both build the name here and so
// agree on it.
std::string purgatory_name(uint64_t ino)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64 "-dead", ino);
    return buf;
}

const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Returns an empty string when the inode carries no name field. One trailing zero byte is dropped,
// so the result compares equal to names taken from entries.
std::string inode_name(const jobj_inode_t *ino)
{
    const void *data;
    uint16_t size;
    if (xfield_blob_find(&ino->xfields, INO_EXT_TYPE_NAME, nullptr, &data, &size))
        return {};
    std::string s(static_cast<const char *>(data), size);
    if (!s.empty() && s.back() == 0)
        s.pop_back();
    return s;
}

// The private directory's count follows its entries, under its lock.
int private_dir_count(zemt_t *fs, int delta, uint64_t xid)
{
    jobj_inode_t *pd = fs_private_dir(fs);
    if (!pd)
        return ZE_ENOENT;
    inode_wrlock(pd);
    inode_touch_times(pd, TOUCH_MTIME | TOUCH_CTIME);
    pd->nchildren_or_nlink += delta;
    pd->write_gen_count++;
    int err = inode_update(fs, pd, xid);
    inode_unlock(pd);
    return err;
}

// State for finding a new primary link: parent and name describe the entry being removed, and pick
// receives a copy of the first sibling record that differs from it. The caller releases pick.
struct PrimaryWalk {
    uint64_t parent;
    std::string name;
    jobj_sibling_t *pick;
};

// Returns 0 to go on and nonzero to stop. A record of another kind ends the inode's run of
// siblings.
int primary_cb(jobj_t *j, void *arg)
{
    PrimaryWalk *w = static_cast<PrimaryWalk *>(arg);
    if (j->kind != JOBJ_SIBLING_LINK)
        return 1;
    jobj_sibling_t *s = reinterpret_cast<jobj_sibling_t *>(j);
    std::string n(reinterpret_cast<const char *>(s->name), s->name_len);
    if (!n.empty() && n.back() == 0)
        n.pop_back();
    // Both parent and name must match for the record to be passed over: the same name in another
    // directory, or another name in this one, is a valid replacement.
    if (s->parent_id == w->parent && n == w->name)
        return 0;
    jobj_t *c = jobj_alloc(JOBJ_SIBLING_LINK, s->name_len, j->oid);
    if (!c)
        return ZE_ENOMEM;
    w->pick = reinterpret_cast<jobj_sibling_t *>(c);
    w->pick->sibling_id = s->sibling_id;
    w->pick->parent_id = s->parent_id;
    w->pick->name_len = s->name_len;
    std::memcpy(w->pick->name, s->name, s->name_len);
    return 1;
}

} // namespace

// ---- Sibling links ---------------------------------------------------------------------------

int insert_sibling_link(zemt_t *fs, uint64_t ino, uint64_t sibling_id, uint64_t parent_id, const uint8_t *name,
                        size_t len, uint64_t xid)
{
    // Accepts the name with or without its terminator and stores exactly one: "a" with length 1
    // and "a" plus a zero byte with length 2 both give name_len 2.
    if (len && name[len - 1] == 0)
        len--;
    jobj_t *j = jobj_alloc(JOBJ_SIBLING_LINK, len + 1, ino);
    if (!j)
        return ZE_ENOMEM;
    jobj_sibling_t *s = reinterpret_cast<jobj_sibling_t *>(j);
    s->sibling_id = sibling_id;
    s->parent_id = parent_id;
    s->name_len = uint16_t(len + 1);
    std::memcpy(s->name, name, len);
    s->name[len] = 0;
    int err = insert_jobj(fs, FS_TREE_ROOT, j, xid);
    jobj_release(j);
    return err;
}

// On success the caller owns the record in out and has to release it; on failure out is null.
int lookup_sibling_link(zemt_t *fs, uint64_t ino, uint64_t sibling_id, jobj_sibling_t **out)
{
    *out = nullptr;
    jobj_t *q = jobj_alloc(JOBJ_SIBLING_LINK, 1, ino);
    if (!q)
        return ZE_ENOMEM;
    reinterpret_cast<jobj_sibling_t *>(q)->sibling_id = sibling_id;
    jobj_t *got = nullptr;
    int err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &got);
    jobj_release(q);
    if (!err)
        *out = reinterpret_cast<jobj_sibling_t *>(got);
    return err;
}

int remove_sibling_link(zemt_t *fs, uint64_t ino, uint64_t sibling_id, uint64_t xid)
{
    jobj_t *q = jobj_alloc(JOBJ_SIBLING_LINK, 1, ino);
    if (!q)
        return ZE_ENOMEM;
    reinterpret_cast<jobj_sibling_t *>(q)->sibling_id = sibling_id;
    int err = remove_jobj(fs, FS_TREE_ROOT, q, xid);
    jobj_release(q);
    return err;
}

// ---- Entries ---------------------------------------------------------------------------------

int remove_dir_entry(zemt_t *fs, jobj_inode_t *dir, jobj_inode_t *ino, jobj_drec_t *drec, uint64_t xid)
{
    const char *F = "remove_dir_entry";
    fs_name dn = drec_name(drec);
    std::string shown(reinterpret_cast<const char *>(dn.bytes), dn.len);
    uint64_t sib = 0;
    if (xfield_blob_get(&drec->xfields, DREC_EXT_TYPE_SIBLING_ID, nullptr, &sib, 8) == 0) {
        // A failure here is logged and does not stop the removal; this err is local to the block.
        int err = remove_sibling_link(fs, ino->hdr.oid, sib, xid);
        if (err)
            log_err(F, __LINE__,
                    "failed to remove sibling hard link entry for ino %lld under hardlink/sibling key %lld/%lld w/drec "
                    "%lld:%s (ret %d)\n",
                    (long long)ino->hdr.oid, (long long)ino->hdr.oid, (long long)sib, (long long)drec->hdr.oid,
                    shown.c_str(), err);
    }
    const bool is_dir = inode_is_dir(ino);
    // For files the shared field is the link count, so more than 1 means another link survives.
    // Only if the inode's primary parent is this directory can the entry going away be the primary
    // one.
    if (!is_dir && ino->nchildren_or_nlink > 1 && ino->parent_id == drec->hdr.oid) {
        std::string primary = inode_name(ino);
        // An inode without a stored name is treated as if this entry were its primary.
        if (primary.empty() || primary == shown) {
            PrimaryWalk w{ino->parent_id, shown, nullptr};
            jobj_t *start = jobj_alloc(JOBJ_SIBLING_LINK, 1, ino->hdr.oid);
            if (start) {
                // Starting from sibling id 0 makes the walk begin at the inode's lowest sibling
                // record.
                reinterpret_cast<jobj_sibling_t *>(start)->sibling_id = 0;
                iterate_jobjs(fs, FS_TREE_ROOT, 0, start, primary_cb, &w);
                jobj_release(start);
            }
            if (w.pick) {
                ino->parent_id = w.pick->parent_id;
                std::string n(reinterpret_cast<const char *>(w.pick->name), w.pick->name_len);
                // The name is stored with its terminator, which inode_name strips again.
                if (n.empty() || n.back() != 0)
                    n.push_back(0);
                xfield_blob_set(&ino->xfields, INO_EXT_TYPE_NAME, 2, n.data(), n.size());
                jobj_release(&w.pick->hdr);
                inode_update(fs, ino, xid);
            }
        }
    }
    int err = remove_jobj(fs, FS_TREE_ROOT, &drec->hdr, xid);
    if (err) {
        log_err(F, __LINE__, "failed to remove drec %lld:%s ino %lld ret %d\n", (long long)drec->hdr.oid,
                shown.c_str(), (long long)ino->hdr.oid, err);
        // Leaving here keeps the directory's count and times unchanged while the entry still
        // exists.
        return err;
    }
    inode_touch_times(dir, TOUCH_MTIME | TOUCH_CTIME);
    // Other links keep the data alive, so the directory loses one entry and no bytes. For a last
    // link or a directory, fs_obj_delete goes on to move_to_purgatory, which reports the change
    // through dir_stats_moved.
    if (!is_dir && ino->nchildren_or_nlink > 1)
        update_dir_size_state(fs, dir, -1, 0, xid);
    dir->nchildren_or_nlink--;
    dir->write_gen_count++;
    return inode_update(fs, dir, xid);
}

// ---- Purgatory -------------------------------------------------------------------------------

int move_to_purgatory(zemt_t *fs, jobj_inode_t *ino, jobj_inode_t *from, uint64_t xid)
{
    std::string name = purgatory_name(ino->hdr.oid);
    jobj_drec_t *d = nullptr;
    int err = alloc_drec(fs, 1, bytes(name), name.size(), FS_PRIV_DIR_INO, ino->hdr.oid, &d);
    if (err)
        return err;
    d->date_added = time_now_ns();
    d->flags = mode_to_dtype(ino->mode);
    err = insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
    jobj_release(&d->hdr);
    // Without its entry the object must not be counted nor marked as waiting.
    if (err)
        return err;
    err = private_dir_count(fs, 1, xid);
    if (err)
        return err;
    dir_stats_moved(fs, ino, from, fs_private_dir(fs), xid);
    ino->state_flags |= INODE_STATE_PURGATORY;
    return inode_update(fs, ino, xid);
}

int remove_purgatory_entry(zemt_t *fs, uint64_t ino, const uint8_t *name, size_t len, uint64_t xid)
{
    std::string own;
    // Without a name the standard purgatory name is used. The string lives outside this block
    // because name points into it until the end of the function.
    if (!name) {
        own = purgatory_name(ino);
        name = bytes(own);
        len = own.size();
    }
    jobj_drec_t *d = nullptr;
    int err = alloc_drec(fs, 1, name, len, FS_PRIV_DIR_INO, ino, &d);
    if (!err)
        err = remove_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
    if (err) {
        std::string shown(reinterpret_cast<const char *>(name), len);
        log_err("remove_purgatory_entry", __LINE__, "error %d removing purgatory entry %lld/%s for ino %lld\n", err,
                (long long)FS_PRIV_DIR_INO, shown.c_str(), (long long)ino);
    }
    if (d)
        jobj_release(&d->hdr);
    // The count drops only if the entry was really removed, so the two stay in step.
    return err ? err : private_dir_count(fs, -1, xid);
}

// ---- Deletion --------------------------------------------------------------------------------

int fs_obj_delete(zemt_t *fs, jobj_inode_t *dir, jobj_drec_t *drec, jobj_inode_t *ino, uint32_t flags, uint64_t xid)
{
    const bool took = !(flags & FS_DELETE_LOCKED);
    if (took)
        inode_wrlock(ino);
    int err = 0;
    // Checked under the lock and before the transaction, so a refused delete changes nothing.
    if (ino->state_flags & (INODE_STATE_UNLINKED | INODE_STATE_DATA_GONE))
        err = ZE_ENOENT;
    else if (inode_is_dir(ino) && ino->nchildren_or_nlink > 0)
        err = ZE_ENOTEMPTY;
    // A copy, because entering the transaction may set the id; all later steps and the matching
    // leave use this one.
    uint64_t x = xid;
    if (!err)
        err = fs_tx_enter_recursively(fs, FS_TX_DELETE, 3, 0, &x);
    if (err) {
        if (took)
            inode_unlock(ino);
        return err;
    }
    err = remove_dir_entry(fs, dir, ino, drec, x);
    if (!err) {
        inode_touch_times(ino, TOUCH_CTIME);
        const bool is_dir = inode_is_dir(ino);
        // For a directory the field counts children, not links, so it is not lowered here.
        if (!is_dir) {
            if (ino->nchildren_or_nlink <= 0) {
                log_err("fs_obj_delete", __LINE__, "ino %p: link count == %d for inum %lld?!\n",
                        static_cast<void *>(ino), ino->nchildren_or_nlink, (long long)ino->hdr.oid);
                ino->nchildren_or_nlink = 0;
            } else {
                ino->nchildren_or_nlink--;
            }
        }
        if (!is_dir && ino->nchildren_or_nlink > 0) {
            err = inode_update(fs, ino, x);
        } else {
            if (!(ino->internal_flags & INODE_NOT_COUNTED))
                fs_count_object(fs, ino->mode, -1);
            // Set before the move because the inode_update that ends move_to_purgatory is what
            // writes these flags out.
            ino->state_flags |= INODE_STATE_UNLINKED | INODE_STATE_UNLINKED_TOO;
            err = move_to_purgatory(fs, ino, dir, x);
        }
    }
    fs_tx_leave(fs, FS_TX_DELETE, 3, 0, x);
    if (took)
        inode_unlock(ino);
    return err;
}

// ---- Children --------------------------------------------------------------------------------

namespace {

// Copies each entry into the list. Returning 1 at the first record of another kind marks the end
// of the directory, which iterate_dir_children turns back into success.
int gather_cb(jobj_t *j, void *arg)
{
    if (j->kind != JOBJ_DIR_RECORD)
        return 1;
    auto *list = static_cast<std::vector<jobj_drec_t *> *>(arg);
    const jobj_drec_t *d = reinterpret_cast<const jobj_drec_t *>(j);
    jobj_t *c = jobj_alloc(JOBJ_DIR_RECORD, d->name_len, j->oid);
    if (!c)
        return ZE_ENOMEM;
    jobj_drec_t *cd = reinterpret_cast<jobj_drec_t *>(c);
    cd->file_id = d->file_id;
    cd->date_added = d->date_added;
    cd->flags = d->flags;
    cd->name_hash = d->name_hash;
    cd->name_len = d->name_len;
    std::memcpy(cd->name, d->name, d->name_len);
    // The extended fields are copied separately from the fixed part; without them the sibling id
    // would be lost to callbacks that look for it.
    if (xfield_blob_copy(&cd->xfields, &d->xfields)) {
        jobj_release(c);
        return ZE_ENOMEM;
    }
    list->push_back(cd);
    return 0;
}

// Removes one child during remove_dir_children. It returns 0 even when a child fails, so the
// remaining children still get their turn.
int child_remover_cb(zemt_t *fs, jobj_drec_t *d, void *arg)
{
    const char *F = "child_remover_cb";
    jobj_inode_t *dir = static_cast<jobj_inode_t *>(arg);
    uint64_t xid = dir->search_hint[1]; // carried by remove_dir_children
    jobj_inode_t *child = fs_get_inode(fs, d->file_id);
    if (!child) {
        log_err(F, __LINE__, "failed to get ino %lld in dir %lld\n", (long long)d->file_id, (long long)dir->hdr.oid);
        return 0;
    }
    inode_wrlock(child);
    int err = remove_dir_entry(fs, dir, child, d, xid);
    if (err) {
        fs_name n = drec_name(d);
        std::string shown(reinterpret_cast<const char *>(n.bytes), n.len);
        log_err(F, __LINE__, "failed to delete dir entry %lld:%s (file-id %lld) ret=%d\n", (long long)dir->hdr.oid,
                shown.c_str(), (long long)d->file_id, err);
    } else if (inode_is_dir(child)) {
        // Unlike in fs_obj_delete there is no check for emptiness: the subdirectory moves with
        // whatever it still holds.
        move_to_purgatory(fs, child, dir, xid);
        fs_count_object(fs, MODE_DIR, -1);
    } else if (!(child->state_flags & (INODE_STATE_UNLINKED | INODE_STATE_DATA_GONE))) {
        inode_touch_times(child, TOUCH_CTIME);
        if (child->nchildren_or_nlink <= 0) {
            log_err(F, __LINE__, "ino %p: link count == %d for inum %lld?!\n", static_cast<void *>(child),
                    child->nchildren_or_nlink, (long long)child->hdr.oid);
            child->nchildren_or_nlink = 0;
        } else {
            child->nchildren_or_nlink--;
        }
        if (child->nchildren_or_nlink > 0) {
            inode_update(fs, child, xid);
        } else {
            if (!(child->internal_flags & INODE_NOT_COUNTED))
                fs_count_object(fs, child->mode, -1);
            child->state_flags |= INODE_STATE_UNLINKED | INODE_STATE_UNLINKED_TOO;
            // The last link of a file gives up its data stream here instead of passing through
            // purgatory.
            decrement_dstream_id_for_deletion(fs, child, xid);
        }
    }
    inode_unlock(child);
    inode_release(child);
    return 0;
}

} // namespace

// Gathers copies of all entries first and calls cb on them afterwards, so a callback may insert or
// remove records without disturbing the tree walk. The first nonzero result ends the calls and is
// returned. A null dir walks the entries under FS_ROOT_DIR_PARENT. The directory is not locked
// here.
int iterate_dir_children(zemt_t *fs, jobj_inode_t *dir, fs_child_cb_t cb, void *arg)
{
    const uint64_t id = dir ? dir->hdr.oid : FS_ROOT_DIR_PARENT;
    std::vector<jobj_drec_t *> list;
    jobj_t *start = jobj_alloc(JOBJ_DIR_RECORD, 1, id);
    if (!start)
        return ZE_ENOMEM;
    int err = iterate_jobjs(fs, FS_TREE_ROOT, 0, start, gather_cb, &list);
    jobj_release(start);
    if (err == 1)
        err = 0;
    // The loop runs to the end even after an error, because each copy still has to be released. A
    // callback must not keep the record it is given.
    for (jobj_drec_t *d : list) {
        if (!err)
            err = cb(fs, d, arg);
        jobj_release(&d->hdr);
    }
    return err;
}

int remove_dir_children(zemt_t *fs, jobj_inode_t *dir, uint64_t xid)
{
    if (dir->nchildren_or_nlink == 0)
        return 0;
    const uint64_t saved = dir->search_hint[1];
    // The callback's only argument is the directory, so the transaction id travels in this hint
    // slot. The old value is put back afterwards, also after a failure.
    dir->search_hint[1] = xid;
    int err = iterate_dir_children(fs, dir, child_remover_cb, dir);
    dir->search_hint[1] = saved;
    return err;
}

// Appends the id without looking for duplicates. Capacity goes 16, 32, 64, so the 17th id triggers
// the first copy, of 16 ids. If memory runs out, the list stays as it was.
int id_list_append(id_list_t *list, uint64_t id)
{
    if (list->count == list->capacity) {
        size_t cap = list->capacity ? list->capacity * 2 : 16;
        uint64_t *ids = static_cast<uint64_t *>(core_malloc(cap * sizeof *ids));
        if (!ids)
            return ZE_ENOMEM;
        if (list->count)
            std::memcpy(ids, list->ids, list->count * sizeof *ids);
        core_free(list->ids, list->capacity * sizeof *ids);
        list->ids = ids;
        list->capacity = cap;
    }
    list->ids[list->count++] = id;
    return 0;
}

void id_list_free(id_list_t *list)
{
    // core_free takes the size of the block, so capacity has to match what was allocated. The list
    // is reset afterwards and can be filled again.
    core_free(list->ids, list->capacity * sizeof *list->ids);
    *list = {};
}

// ---- Purgatory clean-up ----------------------------------------------------------------------

namespace {

// Totals for the final log line: removed counts entries handed on for removal, bad those whose
// inode could not be loaded or whose entry could not be renamed.
struct Cleanup {
    uint64_t removed = 0, bad = 0;
};

// A directory clone that failed left its partial tree under "dead-0x...":
// the entry takes the object's purgatory name, which the removal of the
// tree takes out at its end.
int rename_dead_clone_entry(zemt_t *fs, const jobj_drec_t *d)
{
    const std::string name = purgatory_name(d->file_id);
    jobj_drec_t *renamed = nullptr;
    int err = alloc_drec(fs, 1, bytes(name), name.size(), FS_PRIV_DIR_INO, d->file_id, &renamed);
    if (err)
        return err;
    renamed->date_added = d->date_added;
    renamed->flags = d->flags;
    uint64_t xid = 0;
    err = fs_tx_enter(fs, FS_TX_DELETE, 2, 0, &xid);
    if (!err) {
        jobj_drec_t *old = nullptr;
        fs_name n = drec_name(d);
        err = alloc_drec(fs, 1, n.bytes, n.len, FS_PRIV_DIR_INO, d->file_id, &old);
        // The new entry goes in before the old one comes out, so a failed insert leaves the object
        // still listed under its old name.
        if (!err)
            err = insert_jobj(fs, FS_TREE_ROOT, &renamed->hdr, xid);
        if (!err)
            err = remove_jobj(fs, FS_TREE_ROOT, &old->hdr, xid);
        if (old)
            jobj_release(&old->hdr);
        fs_tx_leave(fs, FS_TX_DELETE, 2, 0, xid);
    }
    jobj_release(&renamed->hdr);
    return err;
}

int cleanup_cb(zemt_t *fs, jobj_drec_t *d, void *arg)
{
    Cleanup *c = static_cast<Cleanup *>(arg);
    // A nonzero result ends the whole walk, so a stop request takes effect between two entries.
    if (zemt_stop_requested())
        return ZE_EBUSY;
    fs_name n = drec_name(d);
    // Ids at or above the mount-time counter were handed out since the mount. With a counter of
    // 1000, a clone entry for 1200 is left alone and one for 900 is cleaned up.
    if (n.len >= 6 && std::memcmp(n.bytes, "clone-", 6) == 0 && d->file_id >= fs->zm_next_obj_id_at_mount)
        return 0; // clone work of this mount
    jobj_inode_t *ino = fs_get_inode(fs, d->file_id);
    if (ino && n.len >= 5 && std::memcmp(n.bytes, "dead-", 5) == 0 && rename_dead_clone_entry(fs, d) != 0) {
        inode_release(ino);
        c->bad++;
        return 0;
    }
    if (!ino) {
        uint64_t xid = 0;
        if (fs_tx_enter(fs, FS_TX_DELETE, 1, 0, &xid) == 0) {
            // The entry's own name is passed because it need not have the form that purgatory_name
            // builds.
            remove_purgatory_entry(fs, d->file_id, n.bytes, n.len, xid);
            fs_tx_leave(fs, FS_TX_DELETE, 1, 0, xid);
        }
        c->bad++;
        return 0;
    }
    ino->state_flags |= INODE_STATE_REMOVING | INODE_STATE_PURGATORY;
    if (inode_is_dir(ino))
        ino->state_flags |= INODE_STATE_PURGING_DIR;
    c->removed++;
    int err = recursively_remove_extents_of_dir(fs, ino);
    if (!err) {
        // Once the extents are gone, only the flag that says so stays set; fs_obj_delete refuses
        // such an inode with ZE_ENOENT.
        ino->state_flags &= ~(INODE_STATE_UNLINKED | INODE_STATE_DATA_GONE | INODE_STATE_PURGATORY |
                              INODE_STATE_PURGING_DIR | INODE_STATE_REMOVING);
        ino->state_flags |= INODE_STATE_DATA_GONE;
    }
    inode_release(ino);
    // Only ZE_EBUSY stops the walk. Other failures leave this object behind and let the next entry
    // be tried.
    return err == ZE_EBUSY ? err : 0;
}

} // namespace

int cleanup_purgatory_dir(zemt_t *fs)
{
    if (fs->zm_readonly)
        return 0;
    jobj_inode_t *pd = fs_private_dir(fs);
    if (!pd)
        return 0;
    Cleanup c;
    // The private directory is not locked around the walk: removing an entry ends in
    // private_dir_count, which takes its write lock itself.
    int err = iterate_dir_children(fs, pd, cleanup_cb, &c);
    if (c.removed || c.bad)
        log_info("cleanup_purgatory_dir", __LINE__,
                 "*** Cleaning purgatory removed %lld entries but found %lld BAD entries\n", (long long)c.removed,
                 (long long)c.bad);
    return err;
}

// ---- Exchange --------------------------------------------------------------------------------

namespace {

// One pass of an exchange, moving entries from source to target. first tells the marking pass from
// the one that clears the marks.
struct Exchange {
    jobj_inode_t *source, *target;
    bool first;
    uint64_t xid;
    int err = 0;
};

// Moves an entry's inode (its primary parent and its sibling record) along
// with the entry, so neither keeps naming the directory it left.
int follow_entry(zemt_t *fs, const jobj_drec_t *d, uint64_t from, uint64_t to, uint64_t xid)
{
    jobj_inode_t *ino = fs_get_inode(fs, d->file_id);
    // An entry whose inode cannot be loaded is still moved; there is just nothing to update along
    // with it.
    if (!ino)
        return 0;
    int err = 0;
    // A hard-linked file may have its primary parent in some other directory, which must stay as
    // it is.
    if (ino->parent_id == from) {
        ino->parent_id = to;
        err = inode_update(fs, ino, xid);
    }
    uint64_t sib = 0;
    if (!err && xfield_blob_get(&d->xfields, DREC_EXT_TYPE_SIBLING_ID, nullptr, &sib, 8) == 0) {
        jobj_sibling_t *s = nullptr;
        if (lookup_sibling_link(fs, ino->hdr.oid, sib, &s) == 0) {
            s->parent_id = to;
            err = update_jobj(fs, FS_TREE_ROOT, &s->hdr, xid);
            jobj_release(&s->hdr);
        }
    }
    inode_release(ino);
    return err;
}

// Changing the id in memory makes the insert land in the other directory. It does not remove the
// record under the old id, so the caller has to deal with that first.
int rekey_insert(zemt_t *fs, jobj_drec_t *d, uint64_t from, uint64_t to, uint64_t xid)
{
    d->hdr.oid = to;
    int err = insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid);
    return err ? err : follow_entry(fs, d, from, to, xid);
}

// Take a with x and y, and b with y and z. The first pass moves x to b, swaps the two y entries
// and marks what went to b. The second pass, from b, clears the marks on x and y and moves only z.
// Then a holds b's y and z, and b holds x and a's y.
int exchange_cb(zemt_t *fs, jobj_drec_t *d, void *arg)
{
    Exchange *x = static_cast<Exchange *>(arg);
    const uint64_t src = x->source->hdr.oid, dst = x->target->hdr.oid;
    int err;
    if (!x->first && (d->flags & DREC_EXCHANGE_MARK)) {
        d->flags &= uint16_t(~DREC_EXCHANGE_MARK);
        err = update_jobj(fs, FS_TREE_ROOT, &d->hdr, x->xid);
        return x->err = err;
    }
    fs_name n = drec_name(d);
    uint32_t hash;
    jobj_drec_t *other = nullptr;
    lookup_drec_by_name(fs, dst, n.bytes, n.len, nullptr, &hash, &other);
    if (other) {
        // With the name in both directories, each entry is written under the key the other one
        // had, so nothing is removed and both counts stay.
        err = rekey_insert(fs, other, dst, src, x->xid);
        jobj_release(&other->hdr);
    } else {
        // Has to precede rekey_insert, which overwrites the directory id this removal needs to
        // find the record.
        err = remove_jobj(fs, FS_TREE_ROOT, &d->hdr, x->xid);
        if (!err) {
            x->source->nchildren_or_nlink--;
            x->target->nchildren_or_nlink++;
        }
    }
    if (!err) {
        // Set before the insert so that the mark is stored with the entry and the second pass can
        // see it.
        if (x->first)
            d->flags |= DREC_EXCHANGE_MARK;
        err = rekey_insert(fs, d, src, dst, x->xid);
    }
    return x->err = err;
}

} // namespace

int fs_exchange_dir_entries(zemt_t *fs, jobj_inode_t *a, jobj_inode_t *b)
{
    // Besides saving work, this keeps the same inode from being write-locked twice below.
    if (a == b || a->hdr.oid == b->hdr.oid)
        return 0;
    int err = pthread_rwlock_rdlock(&fs->zm_global_lock);
    if (err)
        return err;
    // Locking by ascending address gives two threads that exchange the same pair in opposite order
    // the same sequence, so they cannot deadlock.
    jobj_inode_t *lo = a < b ? a : b, *hi = a < b ? b : a;
    inode_wrlock(lo);
    inode_wrlock(hi);
    // Each entry changes its record, its inode and its sibling record.
    const uint64_t records = 3 * uint64_t(std::max(a->nchildren_or_nlink, 0) + std::max(b->nchildren_or_nlink, 0)) + 3;
    uint64_t xid = 0;
    // Directories with 2 and 3 entries give 3 * 5 + 3 = 18 records. A negative count is taken as
    // 0, as it would otherwise become a huge unsigned number. fs_tx_leave gets the same figure.
    err = fs_tx_enter(fs, FS_TX_UPDATE, records, 0, &xid);
    if (!err) {
        Exchange first{a, b, true, xid};
        err = iterate_dir_children(fs, a, exchange_cb, &first);
        if (!err) {
            Exchange second{b, a, false, xid};
            err = iterate_dir_children(fs, b, exchange_cb, &second);
        }
        // Done after a failed pass too, because entries moved before the failure have already
        // changed both counts in memory.
        inode_touch_times(a, TOUCH_MTIME | TOUCH_CTIME);
        inode_touch_times(b, TOUCH_MTIME | TOUCH_CTIME);
        int uerr = inode_update(fs, a, xid);
        if (!uerr)
            uerr = inode_update(fs, b, xid);
        // An error from the passes takes precedence over one from updating the inodes.
        if (!err)
            err = uerr;
        fs_tx_leave(fs, FS_TX_UPDATE, records, 0, xid);
    }
    inode_unlock(hi);
    inode_unlock(lo);
    pthread_rwlock_unlock(&fs->zm_global_lock);
    return err;
}

// ---- Most recently inserted lists ------------------------------------------------------------

namespace {

// Reuses the first invalid entry, else grows, else takes the oldest; the
// filled entry goes first.
void mru_insert(fs_mru_list_t *l, uint64_t key, uint64_t value)
{
    uint32_t slot = l->count;
    for (uint32_t i = 0; i < l->count; i++)
        if (l->e[i].invalid) {
            slot = i;
            break;
        }
    // No invalid entry was found. A full list reuses its last slot, which drops the oldest entry.
    if (slot == l->count) {
        if (l->count < FS_MRU_MAX)
            l->count++;
        else
            slot = FS_MRU_MAX - 1;
    }
    // Shifts only the entries in front of the slot. With an invalid entry at 1 in a list of 3,
    // entry 0 moves to 1 and entry 2 stays put.
    for (uint32_t i = slot; i > 0; i--)
        l->e[i] = l->e[i - 1];
    l->e[0] = {key, value, 0};
}

// Searches from the front, so when a key was inserted twice the newer value is found. A null key
// matches any valid entry.
const fs_mru_entry_t *mru_find(const fs_mru_list_t *l, const uint64_t *key)
{
    for (uint32_t i = 0; i < l->count; i++)
        if (!l->e[i].invalid && (!key || l->e[i].key == *key))
            return &l->e[i];
    return nullptr;
}

} // namespace

// Older mappings of the same key are not replaced, only hidden behind the new one until they drop
// off the end.
void insert_sibling_map(zemt_t *fs, uint64_t key, uint64_t value)
{
    pthread_mutex_lock(&fs->zm_rec.flags_lock);
    mru_insert(&fs->zm_sibling_maps, key, value);
    pthread_mutex_unlock(&fs->zm_rec.flags_lock);
}

int lookup_sibling_map(zemt_t *fs, uint64_t key, uint64_t *value)
{
    pthread_mutex_lock(&fs->zm_rec.flags_lock);
    const fs_mru_entry_t *e = mru_find(&fs->zm_sibling_maps, &key);
    // The value is copied out while the lock is held, since an insert could shift the entry right
    // after. On a miss, value is left untouched.
    if (e)
        *value = e->value;
    pthread_mutex_unlock(&fs->zm_rec.flags_lock);
    return e ? 0 : ZE_ENOENT;
}

void free_sibling_maps(zemt_t *fs)
{
    pthread_mutex_lock(&fs->zm_rec.flags_lock);
    // The entries live inside the structure, so resetting the count is enough to empty the list.
    fs->zm_sibling_maps.count = 0;
    pthread_mutex_unlock(&fs->zm_rec.flags_lock);
}

// The key is unused and set to 0, as first_linkid searches without one. Unlike the sibling map
// functions, the link id functions take no lock themselves.
void insert_linkid(jobj_inode_t *ino, uint64_t link_id) { mru_insert(&ino->link_origins, 0, link_id); }

uint64_t first_linkid(const jobj_inode_t *ino)
{
    const fs_mru_entry_t *e = mru_find(&ino->link_origins, nullptr);
    // Gives the most recently inserted link id, or the inode's own id when none is recorded.
    return e ? e->value : ino->hdr.oid;
}

void free_linkids(jobj_inode_t *ino) { ino->link_origins.count = 0; }
