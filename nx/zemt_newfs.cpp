// Creating a volume in a free slot of the container's volume table and
// handing a volume to the reaper.
#include <cstring>

#include "nx/core_util.h"
#include "nx/fs_inode.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"

namespace {

// Volume trees are checked against these exact words. The virtual pair has no storage bits set, so
// a type is compared whole and not by its low part: a B-tree type without OBJ_PHYSICAL is refused
// for the extent-reference and snapshot metadata trees.
constexpr uint32_t FS_TREE_TYPE_BTREE = OBJ_TYPE_BTREE;            // virtual B-tree
constexpr uint32_t FS_TREE_TYPE_MTREE = OBJ_TYPE_MTREE;            // virtual multi-level tree
constexpr uint32_t PHYS_TREE_TYPE_BTREE = OBJ_PHYSICAL | OBJ_TYPE_BTREE;
constexpr uint32_t PHYS_TREE_TYPE_MTREE = OBJ_PHYSICAL | OBJ_TYPE_MTREE;
constexpr uint32_t FS_ROOT_TREE_FLAGS = 0x42;  // sequential insertion, unaligned keys and values
constexpr uint32_t FS_PHYS_TREE_FLAGS = 0x52;  // the same, physical
constexpr uint16_t ROOT_DIR_MODE = 040755;
constexpr uint16_t PRIVATE_DIR_MODE = 040644;
constexpr uint32_t TX_COMMIT_AND_WAIT = TXF_COMMIT | TXF_WAIT;

// What a creation asks for, after defaults and corrections.
struct NewfsPlan {
    // These initial values are what a null options pointer gets. name and uuid are borrowed
    // pointers, into the caller's options when there are any, so a plan must not outlive the
    // options it was read from.
    uint64_t reserve_blocks = 0, quota_blocks = 0;
    uint32_t fs_tree_type = FS_TREE_TYPE_BTREE;
    uint32_t extentref_tree_type = PHYS_TREE_TYPE_BTREE;
    uint32_t snap_meta_tree_type = PHYS_TREE_TYPE_BTREE;
    uint32_t omap_tree_type = PHYS_TREE_TYPE_BTREE;
    bool encrypted = false, effaceable = false, case_insensitive = false;
    uint16_t role = 0;
    const char *name = "untitled";
    size_t name_len = 8;
    int slot = -1;
    const uint8_t *uuid = nullptr; // null or all zero: a new one
};

// Rounds up without computing bytes + bs - 1, which could overflow for a huge byte count. With
// 4096-byte blocks, 0 gives 0, 4096 gives 1 and 4097 gives 2.
uint64_t bytes_to_blocks(uint64_t bytes, uint32_t bs) { return bytes / bs + (bytes % bs ? 1 : 0); }

// Given options replace every default, so a zeroed record is not the same as a null pointer: its
// zno_index of 0 asks for slot 0 instead of the first free one, and its empty name makes
// build_volume fail.
void plan_from_options(const zemt_newfs_options_t *o, uint32_t bs, NewfsPlan *p)
{
    if (!o)
        return;
    p->reserve_blocks = bytes_to_blocks(o->zno_reserve, bs);
    p->quota_blocks = bytes_to_blocks(o->zno_quota, bs);
    p->fs_tree_type = o->zno_fstree_type;
    p->extentref_tree_type = o->zno_extentref_type;
    p->snap_meta_tree_type = o->zno_snap_meta_type;
    p->omap_tree_type = o->zno_omap_type;
    p->encrypted = (o->zno_flags & ZEMT_NEWFS_ENCRYPTED) != 0;
    p->effaceable = (o->zno_flags & ZEMT_NEWFS_EFFACEABLE) != 0;
    p->case_insensitive = (o->zno_flags & ZEMT_NEWFS_CASE_INSENSITIVE) != 0;
    p->role = o->zno_role;
    p->name = o->zno_name;
    // The record's name need not end in a NUL; the volume keeps 255 bytes.
    p->name_len = strnlen(o->zno_name, ZEMT_VOLNAME_LEN - 1);
    p->slot = o->zno_index;
    p->uuid = o->zno_uuid;
}

// A wrong type is corrected with a warning and does not fail the creation. The encryption test
// comes first, so an encrypted or effaceable volume ends with a virtual B-tree whatever was asked,
// while a plain volume that asks for the virtual multi-level tree keeps it.
void correct_tree_types(NewfsPlan *p)
{
    const char *F = "zemt_newfs";
    if ((p->encrypted || p->effaceable) && p->fs_tree_type != FS_TREE_TYPE_BTREE) {
        log_warn(F, __LINE__, "encrypted fs can't use mtree, using btree instead\n");
        p->fs_tree_type = FS_TREE_TYPE_BTREE;
    } else if (p->fs_tree_type != FS_TREE_TYPE_BTREE && p->fs_tree_type != FS_TREE_TYPE_MTREE) {
        log_warn(F, __LINE__, "fs tree type 0x%x invalid, using virtual btree instead\n", p->fs_tree_type);
        p->fs_tree_type = FS_TREE_TYPE_BTREE;
    }
    auto phys_ok = [](uint32_t t) { return t == PHYS_TREE_TYPE_BTREE || t == PHYS_TREE_TYPE_MTREE; };
    if (!phys_ok(p->extentref_tree_type)) {
        log_warn(F, __LINE__, "extentref tree type 0x%x invalid, using physical btree instead\n",
                 p->extentref_tree_type);
        p->extentref_tree_type = PHYS_TREE_TYPE_BTREE;
    }
    if (!phys_ok(p->snap_meta_tree_type)) {
        log_warn(F, __LINE__, "snapmeta tree type 0x%x invalid, using physical btree instead\n",
                 p->snap_meta_tree_type);
        p->snap_meta_tree_type = PHYS_TREE_TYPE_BTREE;
    }
}

// The count in the superblock is capped, so that the search in choose_slot and the index check in
// zemt_deletefs never go past NX_MAX_FILE_SYSTEMS entries of nx_fs_oid.
uint32_t table_slots(const nx_t *nx)
{
    const uint32_t n = nx->nx_raw->nx_max_file_systems;
    return n < NX_MAX_FILE_SYSTEMS ? n : NX_MAX_FILE_SYSTEMS;
}

// 0 with *slot, 34 or 16 (logged).
int choose_slot(nx_t *nx, int wanted, int *slot)
{
    const char *F = "zemt_newfs";
    const nx_superblock_t *nsb = nx->nx_raw;
    const uint32_t max = table_slots(nx);
    int s = wanted;
    // -1 asks for the first free slot. With identifiers {5, 0, 9} the loop stops at slot 1. In a
    // full table s stays -1 and is refused by the range check below, as is any other negative
    // number, for which no search is made.
    if (s == -1)
        for (uint32_t i = 0; i < max && s < 0; i++)
            if (!nsb->nx_fs_oid[i])
                s = int(i);
    if (s < 0 || uint32_t(s) >= max) {
        log_err(F, __LINE__, "no space for a new file system (slot %d, max %d)\n", s, int(nsb->nx_max_file_systems));
        return ZE_ERANGE;
    }
    if (nsb->nx_fs_oid[s]) {
        log_err(F, __LINE__, "existing file system (slot %d)\n", s);
        return ZE_EBUSY;
    }
    *slot = s;
    return 0;
}

// One row per tree, with pointers to the superblock fields: create_trees reads the type through
// one and stores the new tree's identifier through the other. A row therefore works only once
// build_volume has filled in the type fields.
struct VolTree {
    uint32_t zemt_sb::*type;
    uint64_t zemt_sb::*oid;
    uint32_t flags;
    uint32_t subtype;
    const char *failed; // message of a failed creation
};
const VolTree kVolTrees[3] = {
    {&zemt_sb::zemt_root_tree_type, &zemt_sb::zemt_root_tree_oid, FS_ROOT_TREE_FLAGS, OBJ_SUBTYPE_FSTREE,
     "fs root tree creation failed: %d\n"},
    {&zemt_sb::zemt_extentref_tree_type, &zemt_sb::zemt_extentref_tree_oid, FS_PHYS_TREE_FLAGS,
     OBJ_SUBTYPE_EXTENTREF_TREE, "fs extentref tree creation failed: %d\n"},
    {&zemt_sb::zemt_snap_meta_tree_type, &zemt_sb::zemt_snap_meta_tree_oid, FS_PHYS_TREE_FLAGS,
     OBJ_SUBTYPE_SNAP_META_TREE, "fs snapshot metadata tree creation failed: %d\n"},
};

int create_trees(zemt_t *fs, uint64_t xid)
{
    zemt_sb_t *sb = fs->zm_sb;
    const uint32_t bs = nx_block_size(fs->zm_nx);
    // Each identifier goes into the superblock as soon as its tree exists. When a later tree
    // fails, the earlier ones are thus already recorded in the volume that discard_volume hands to
    // the reaper. The reference is dropped at once, because a mount fetches the trees again for
    // itself.
    for (const VolTree &vt : kVolTrees) {
        tree_t *t = nullptr;
        int err = tree_create(fs, sb->*vt.type, 0, vt.flags, vt.subtype, bs, 0, 0, fs_key_compare, xid, &t);
        if (err) {
            log_err("zemt_newfs", __LINE__, vt.failed, err);
            return err;
        }
        sb->*vt.oid = obj_oid(t);
        obj_release(t);
    }
    return 0;
}

// A creation that failed half-way leaves a volume that no slot names. Its
// trees and map can only be deleted through the reaper, which frees their
// blocks against the volume that owns them, so the volume object must
// outlive them: it goes to the reaper whole, as a deleted volume does, and
// the reap takes the trees, the map and finally the object itself.
// Failures are logged; the caller returns the error that started this.
void discard_volume(zemt_t *fs, uint64_t xid)
{
    const char *F = "zemt_newfs";
    nx_t *nx = fs->zm_nx;
    zemt_sb_t *sb = fs->zm_sb;
    fs_release_dirs(fs);
    zemt_release_cached_trees(fs);
    // Its quota must not stop the commit that writes what it has.
    if (sb->zemt_fs_reserve_block_count || sb->zemt_fs_quota_block_count)
        spaceman_fs_bounds_clear(nx, fs);
    // The mark is the one a deletion sets: zemt_mount answers it with ZE_ENOENT and zemt_deletefs
    // with ZE_EBUSY, so nobody can take up the volume while it waits for the reaper.
    pthread_mutex_lock(&fs->zm_rec.flags_lock);
    fs->zm_rec.state_flags |= ZEMT_STATE_DELETED;
    pthread_mutex_unlock(&fs->zm_rec.flags_lock);
    // The reap entry refers to the volume by its identifier, so the object is dirtied first in the
    // same transaction, and no entry is queued if that fails. The entry's own id is not needed
    // here.
    int err = obj_dirty(&fs->zm_obj, xid, 0);
    uint64_t id = 0;
    if (!err)
        err = nx_reaper_add(nx, obj_type_flags(&fs->zm_obj), fs->zm_obj.o_size, 0, obj_oid(&fs->zm_obj), xid, 1,
                            &id);
    if (err)
        log_err(F, __LINE__, "failed to hand the unfinished fs to the reaper: %d\n", err);
}

// Steps of a creation inside the transaction; the caller commits or undoes.
int build_volume(zemt_t *fs, const NewfsPlan &p, int slot, uint64_t xid)
{
    const char *F = "zemt_newfs";
    nx_t *nx = fs->zm_nx;
    zemt_sb_t *sb = fs->zm_sb;
    // zemt_deletefs compares this with the slot it was given and refuses with ZE_EIO if they
    // differ, so it must equal the index under which zemt_newfs enters the volume.
    sb->zemt_fs_index = uint32_t(slot);
    sb->zemt_role = p.role;
    sb->zemt_reserved = 0;
    sb->zemt_formatted_by.timestamp = time_now_ns();
    sb->zemt_formatted_by.last_xid = xid;
    static const uint8_t zero[16] = {};
    if (p.uuid && std::memcmp(p.uuid, zero, 16))
        std::memcpy(sb->zemt_vol_uuid, p.uuid, 16);
    else
        core_uuid_generate(sb->zemt_vol_uuid);
    sb->zemt_next_obj_id = ZEMT_FIRST_OBJ_ID;
    sb->zemt_next_doc_id = ZEMT_MIN_DOC_ID;
    if (p.case_insensitive)
        sb->zemt_incompatible_features |= ZEMT_INCOMPAT_CASE_INSENSITIVE;

    // The bounds come before the object map and the trees, so a reserve or quota that is refused
    // ends the creation while neither exists yet. discard_volume clears them again if either is
    // nonzero.
    int err = spaceman_fs_bounds_set(nx, fs, p.reserve_blocks, p.quota_blocks);
    if (err) {
        log_err(F, __LINE__, "Could not set fs bounds for guarantee %lld and quota %lld: %d\n",
                (long long)p.reserve_blocks, (long long)p.quota_blocks, err);
        return err;
    }
    // Effaceable wins when both flags are set, and then no crypto cache is made. This matches
    // mounting, which creates a cache only for a volume that is neither unencrypted nor
    // effaceable, and only if the volume object does not hold one already.
    if (p.effaceable) {
        log_info(F, __LINE__, "FS will be effaceable.\n");
        sb->zemt_fs_flags |= ZEMT_FS_EFFACEABLE;
    } else if (!p.encrypted) {
        log_info(F, __LINE__, "FS will NOT be encrypted.\n");
        sb->zemt_fs_flags |= ZEMT_FS_UNENCRYPTED;
    } else if ((err = crypto_cache_create(&fs->zm_crypto_cache))) {
        return err;
    }
    err = init_class_f_crypto_state(nullptr, &sb->zemt_meta_crypto);
    // The result of the key setup counts only for encrypted and effaceable volumes. For an
    // unencrypted one the error is dropped here, and err is overwritten by the object map's
    // creation below.
    if (p.encrypted || p.effaceable) {
        if (err) {
            log_err(F, __LINE__, "unable to create/store metadata crypto (%d)\n", err);
            return err;
        }
        fs->zm_meta_crypto.cs_state = sb->zemt_meta_crypto;
    } else {
        // An unencrypted volume keeps whatever state the key handling gave.
        fs->zm_meta_crypto.cs_state = sb->zemt_meta_crypto;
        crypto_state_mark_unencrypted(&fs->zm_meta_crypto);
    }
    // These must be set before create_trees runs, since it takes the types from the superblock and
    // not from the plan.
    sb->zemt_root_tree_type = p.fs_tree_type;
    sb->zemt_extentref_tree_type = p.extentref_tree_type;
    sb->zemt_snap_meta_tree_type = p.snap_meta_tree_type;

    omap_t *om = nullptr;
    // The map comes before the trees because the fs root tree is virtual, and virtual objects are
    // found through the volume's object map.
    err = omap_create(fs, OBJ_PHYSICAL, 0, p.omap_tree_type, xid, &om);
    if (err) {
        log_err(F, __LINE__, "fs omap initialization failed: %d\n", err);
        return err;
    }
    sb->zemt_omap_oid = obj_oid(&om->om_obj);
    omap_put(om);
    if ((err = create_trees(fs, xid)))
        return err;

    err = fs_obj_create(fs, nullptr, reinterpret_cast<const uint8_t *>("root"), 0, FS_ROOT_DIR_INO, ROOT_DIR_MODE, 0,
                        0, 0, &fs->zm_root_dir, xid);
    if (err) {
        log_err(F, __LINE__, "fs root dir creation failed: %d\n", err);
        return err;
    }
    int verr = 0;
    // The comma expression discards what utf8_validate returns and decides by verr alone. An empty
    // name is refused before the call. As name_len is at most ZEMT_VOLNAME_LEN - 1 and the field
    // is cleared first, the stored name ends in a NUL.
    if (p.name_len == 0 || (utf8_validate(reinterpret_cast<const uint8_t *>(p.name), p.name_len, 0, &verr), verr))
        return ZE_ECORRUPT;
    std::memset(sb->zemt_volname, 0, sizeof sb->zemt_volname);
    std::memcpy(sb->zemt_volname, p.name, p.name_len);

    err = fs_obj_create(fs, nullptr, reinterpret_cast<const uint8_t *>("private-dir"), 0, FS_PRIV_DIR_INO,
                        PRIVATE_DIR_MODE, 0, 0, 0, &fs->zm_private_dir, xid);
    if (err) {
        log_err(F, __LINE__, "fs private dir creation failed: %d\n", err);
        return err;
    }
    return 0;
}

} // namespace

// Options and slot are checked before the transaction starts, so those refusals have nothing to
// undo. After that the volume object is created, filled by build_volume, entered in the table and
// committed, and *out is set only when all of this has succeeded.
int zemt_newfs(nx_t *nx, const zemt_newfs_options_t *options, zemt_t **out)
{
    const char *F = "zemt_newfs";
    *out = nullptr;
    const uint32_t bs = nx_block_size(nx);
    NewfsPlan plan;
    plan_from_options(options, bs, &plan);
    correct_tree_types(&plan);
    if (nx->nx_demo_mode && (plan.encrypted || plan.effaceable))
        return ZE_EPERM;
    int slot = -1;
    int err = choose_slot(nx, plan.slot, &slot);
    if (err)
        return err;

    uint64_t xid = 0;
    if ((err = tx_enter(nx, &xid))) {
        log_err(F, __LINE__, "tx_enter() failed: %d\n", err);
        return err;
    }
    obj_class_t row;
    obj_t *o = nullptr;
    err = obj_class_lookup(OBJ_TYPE_FS, nullptr, &row);
    if (!err)
        err = obj_create(nx->nx_cache, OBJ_VIRTUAL, 0, &row, nullptr, bs, nullptr, xid, &o);
    if (err)
        log_err(F, __LINE__, "failed to create fs: %d\n", err);
    // The object header and the volume share one address, so a failed lookup or creation leaves fs
    // null. The cleanup paths below test for that.
    zemt_t *fs = reinterpret_cast<zemt_t *>(o);
    if (!err)
        err = build_volume(fs, plan, slot, xid);
    if (!err) {
        // The table names the volume only after build_volume has succeeded, so a half-built one
        // never gets a slot. If dirtying the object fails, the entry is taken back within the same
        // transaction.
        nx->nx_raw->nx_fs_oid[slot] = obj_oid(o);
        fs->zm_sb->zemt_last_mod_time = time_now_ns();
        err = obj_dirty(o, xid, 0);
        if (err)
            nx->nx_raw->nx_fs_oid[slot] = 0;
    }
    if (err) {
        log_err(F, __LINE__, "fs creation failed: %d ... cleaning up...\n", err);
        if (fs)
            discard_volume(fs, xid);
    }
    // The transaction is committed after a failure too, so that the unfinished volume and its reap
    // entry are written together. If the creation had already failed, a commit error is only
    // logged and the first error is returned.
    int lerr = tx_leave(nx, xid, TX_COMMIT_AND_WAIT);
    if (lerr)
        log_err(F, __LINE__, "tx_leave() failed: %d\n", lerr);
    // A creation whose commit failed is no creation: the caller must not
    // take the volume for made, and the table must not name it when a
    // later commit goes through.
    if (!err && lerr) {
        err = lerr;
        // The first transaction is over, so the undo needs a new one, and xid is overwritten for
        // discard_volume to use. That function has not run yet on this path, because err was still
        // 0 before the commit.
        if (!tx_enter(nx, &xid)) {
            nx->nx_raw->nx_fs_oid[slot] = 0;
            discard_volume(fs, xid);
            if ((lerr = tx_leave(nx, xid, TX_COMMIT_AND_WAIT)))
                log_err(F, __LINE__, "tx_leave() failed: %d\n", lerr);
        }
    }
    if (err) {
        // discard_volume may have released the directories and trees already, so both calls have
        // to tolerate a second run. The last release drops the reference that the creation held.
        if (fs) {
            fs_release_dirs(fs);
            zemt_release_cached_trees(fs);
            zemt_release(fs);
        }
        return err;
    }
    // Trees are held by mounts only; the directories stay.
    zemt_release_cached_trees(fs);
    *out = fs;
    return 0;
}

// The volume is first marked deleted in memory, then queued with the reaper, then removed from the
// table, and the last two are committed together. Refusals before the mark just release the
// reference; later ones go through give_back, which also removes the mark.
int zemt_deletefs(nx_t *nx, uint32_t index, uint64_t *reap_id)
{
    const char *F = "zemt_deletefs";
    if (nx->nx_readonly)
        return ZE_EROFS;
    if (index >= table_slots(nx) || !nx->nx_raw->nx_fs_oid[index])
        return ZE_EINVAL;
    const uint64_t oid = nx->nx_raw->nx_fs_oid[index];
    zemt_t *fs = nullptr;
    int err = zemt_get(nx, oid, &fs);
    if (err) {
        log_err(F, __LINE__, "failed to get fsys idx=%u oid=%llu: %d\n", index, (unsigned long long)oid, err);
        return err;
    }
    const zemt_sb_t *sb = fs->zm_sb;
    if (sb->zemt_fs_index != index) {
        log_err(F, __LINE__, "nx and zemt superblock disagree on fs_idx, nx_idx=%u, nx_oid=%llu, zemt_idx=%u\n",
                index, (unsigned long long)oid, sb->zemt_fs_index);
        zemt_release(fs);
        return ZE_EIO;
    }
    if (nx->nx_demo_mode && !zemt_is_unencrypted(fs)) {
        zemt_release(fs);
        return ZE_EPERM;
    }
    {
        pthread_mutex_lock(&fs->zm_rec.flags_lock);
        uint64_t &st = fs->zm_rec.state_flags;
        // Test and mark happen under one hold of the lock. zemt_mount decides under the same lock,
        // so of a mount and a deletion that race, or of two deletions, one finds the other's mark
        // and gives up. A nonzero zm_mount_time means mounted.
        const bool busy = (st & (ZEMT_STATE_DELETED | ZEMT_STATE_MOUNTING)) || fs->zm_mount_time;
        if (!busy)
            st |= ZEMT_STATE_DELETED;
        pthread_mutex_unlock(&fs->zm_rec.flags_lock);
        if (busy) {
            log_err(F, __LINE__, "already mounted/deleting\n");
            zemt_release(fs);
            return ZE_EBUSY;
        }
    }
    // Until the reaper has the volume, a refusal leaves it as it was:
    // mountable and deletable again.
    auto give_back = [&](int e) {
        pthread_mutex_lock(&fs->zm_rec.flags_lock);
        fs->zm_rec.state_flags &= ~ZEMT_STATE_DELETED;
        pthread_mutex_unlock(&fs->zm_rec.flags_lock);
        zemt_release(fs);
        return e;
    };
    uint64_t xid = 0;
    if ((err = tx_enter(nx, &xid))) {
        log_err(F, __LINE__, "failed to enter transaction: %d\n", err);
        return give_back(err);
    }
    if ((err = obj_modify(&fs->zm_obj, 0, xid))) {
        log_err(F, __LINE__, "failed to mark the zemt_t for modification (error %d).\n", err);
        tx_leave(nx, xid, 0);
        return give_back(err);
    }
    // In demo mode such a volume was turned away earlier with ZE_EPERM; otherwise it is refused
    // here, so only unencrypted volumes reach the reaper. Leaving with flags 0 requests no commit.
    if (!zemt_is_unencrypted(fs)) {
        tx_leave(nx, xid, 0);
        return give_back(ZE_ENOTSUP);
    }
    uint64_t id = 0;
    err = nx_reaper_add(nx, obj_type_flags(&fs->zm_obj), fs->zm_obj.o_size, 0, oid, xid, 1, &id);
    if (err) {
        log_err(F, __LINE__, "failed to add file system to reaper: %d\n", err);
        tx_leave(nx, xid, 0);
        return give_back(err);
    }
    // From here on the reap entry names the volume by oid, and fs is not used again. Clearing the
    // slot in the transaction that adds the entry keeps the two together: the volume is either
    // still in the table or waiting for the reaper.
    zemt_release(fs);
    nx->nx_raw->nx_fs_oid[index] = 0;
    err = tx_leave(nx, xid, TX_COMMIT_AND_WAIT);
    if (err)
        log_err(F, __LINE__, "tx_leave() failed: %d\n", err);
    // The identifier is handed out even when the commit failed, so the caller must go by the
    // return value. Earlier refusals leave *reap_id untouched.
    if (reap_id)
        *reap_id = id;
    return err;
}
