// Volume superblock checks, before the volume's trees are walked and, for
// its object counters, after.
#include <cstring>

#include "hfs/hfs_messages/hfs_messages.h"
#include "nx/core_util.h"
#include "nx/jobj/jobj.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_obj.h"
#include "tools/fsck_zemt/fsck_records.h"

using ull = unsigned long long;

namespace {

// The low value 2 is common to both; the physical form adds 0x40000000. The tests below compare
// the entire word, so a physical tree where a virtual one is expected gets a warning, and the
// reverse too.
constexpr uint32_t kBtreeVirtual = 2, kBtreePhysical = 0x40000002;
// A limit for a plain comparison rather than a mask: 15 covers the low four bits, so 0x0F passes,
// while 0x10 or any higher bit makes the value larger than 15.
constexpr uint64_t kKnownFsFlags = 15;
constexpr uint32_t kMinDocId = 3;

// Tells whether a fixed-size text field ends inside its n bytes. The search is bounded, so an
// unterminated field is never read past its end.
bool has_nul(const uint8_t *p, size_t n)
{
    return std::memchr(p, 0, n) != nullptr;
}

// The repair question of a superblock field: yes changes the copy.
bool ask_fix(const void *vsb, const char *what)
{
    // Only an answer of 1 counts as yes. Nothing is changed here: after a true result the caller
    // must patch its copy and set *repair itself. The oid and xid come from the object header at
    // the start of the superblock.
    return msg_ask(fsck_run().msg, "Fix %s (oid 0x%llx, xid 0x%llx)? ", what,
                   static_cast<ull>(le64(vsb, offsetof(obj_phys_t, o_oid))),
                   static_cast<ull>(le64(vsb, offsetof(obj_phys_t, o_xid)))) == 1;
}

} // namespace

// Checks run from identity to details, and the first fatal finding returns FSCK_CORRUPT, so later
// fields are then not looked at. Warnings do not affect the result. Accepted repairs change only
// the caller's buffer and set *repair to 1; it is never cleared here, so the caller must
// initialise it, and it can be 1 even when a later check returns an error.
int fsck_zemt_sb(const nx_superblock_t *nx, void *vsb_in, uint32_t slot, int *repair, fsck_options *o)
{
    auto *vsb = static_cast<uint8_t *>(vsb_in);
    const uint32_t index = le32(vsb, ZSB_FS_INDEX);
    // Taken once, so that every timestamp below is measured against the same moment.
    const uint64_t now = time_now_ns();
    const uint64_t next_xid = nx->nx_next_xid;
    const uint64_t nblocks = nx->nx_block_count;
// Joined to the literals that follow it, so each message using it takes the volume index as its
// first argument, ahead of the values named in its own text.
#define ZSB_AT "zemt_sb at zemt_fs_index (%u): "

    // Compared as bytes, which makes the test independent of the host's byte order. No repair is
    // offered, since the other fields mean nothing in a block of another kind.
    if (std::memcmp(vsb + ZSB_MAGIC, "ZESB", 4) != 0) {
        fsck_error(ZSB_AT "zemt_magic invalid: %d\n", index, static_cast<int>(le32(vsb, ZSB_MAGIC)));
        return FSCK_CORRUPT;
    }
    // The slot given by the caller is taken as the truth. With slot 2 and a stored index of 5, a
    // yes stores 2 and later messages say 2; a no ends the check.
    if (index != slot) {
        fsck_error("zemt_fs_index (%d) is not valid (%d)\n", static_cast<int>(index), static_cast<int>(slot));
        if (!ask_fix(vsb, "zemt_fs_index"))
            return FSCK_CORRUPT;
        put_le32(vsb, ZSB_FS_INDEX, slot);
        *repair = 1;
    }
    // Later messages name the index as the superblock now holds it.
    const uint32_t idx = le32(vsb, ZSB_FS_INDEX);
    if (uint64_t f = le64(vsb, ZSB_FEATURES))
        fsck_warn(ZSB_AT "zemt_features describes new features (%llu)\n", idx, static_cast<ull>(f));
    if (uint64_t f = le64(vsb, ZSB_RO_COMPAT_FEATURES)) {
        fsck_warn(ZSB_AT "zemt_readonly_compatible_features has unsupported flags: (0x%llX)\n", idx,
                  static_cast<ull>(f));
        // The answer is held both in the options and in the message context, so both are switched
        // to no, and writing is turned off along with them.
        o->answer = MSG_ANSWER_NO;
        o->no_write = 1;
        msg_set_answer(fsck_run().msg, MSG_ANSWER_NO);
    }
    const uint64_t incompat = le64(vsb, ZSB_INCOMPAT_FEATURES);
    // Unknown bits are tested before the case-insensitive one, so a volume carrying both is
    // reported as corrupt instead of ending the run quietly.
    if (incompat & ~ZEMT_INCOMPAT_CASE_INSENSITIVE) {
        fsck_error(ZSB_AT "zemt_incompatible_features has unsupported flags: (0x%llX)\n", idx,
                   static_cast<ull>(incompat));
        return FSCK_CORRUPT;
    }
    if (incompat & ZEMT_INCOMPAT_CASE_INSENSITIVE) {
        fsck_warn("Hit a case-insensitive volume, returning early.");
        // Not an error: this value ends the whole run with status 0, and none of the checks below
        // take place.
        return FSCK_PHASE_STOP;
    }
    if (uint64_t t = le64(vsb, ZSB_UNMOUNT_TIME); t > now)
        fsck_warn(ZSB_AT "zemt_unmount_time is invalid (%llu), is greater than current time (%llu)\n", idx,
                  static_cast<ull>(t), static_cast<ull>(now));
    const uint64_t reserve = le64(vsb, ZSB_RESERVE_BLOCK_COUNT);
    const uint64_t quota = le64(vsb, ZSB_QUOTA_BLOCK_COUNT);
    const uint64_t alloc = le64(vsb, ZSB_ALLOC_COUNT);
    if (reserve && reserve > nblocks) {
        fsck_error(ZSB_AT "zemt_fs_reserve_block_count (%llu) is greater than nx_block_count (%llu) for a Fixed FS\n",
                   idx, static_cast<ull>(reserve), static_cast<ull>(nblocks));
        return FSCK_CORRUPT;
    }
    // A quota of 0 means no limit and skips these tests. With 1000 container blocks, quota 1200,
    // reserve 300 and 1100 allocated, only the warning about 1200 exceeding 1000 appears; 1250
    // allocated would be fatal.
    if (quota) {
        if (reserve > quota) {
            fsck_error(ZSB_AT "zemt_fs_reserve_block_count (%llu) must not be greater than zemt_fs_quota_block_count "
                              "(%llu)\n",
                       idx, static_cast<ull>(reserve), static_cast<ull>(quota));
            return FSCK_CORRUPT;
        }
        if (quota > nblocks)
            fsck_warn(ZSB_AT "zemt_fs_quota_block_count (%llu) should not be greater than nx_block_count (%llu) for "
                             "an FS with quota\n",
                      idx, static_cast<ull>(quota), static_cast<ull>(nblocks));
        if (alloc > quota) {
            fsck_error(ZSB_AT "zemt_fs_alloc_count (%llu) must not be greater than zemt_fs_quota_block_count (%llu)\n",
                       idx, static_cast<ull>(alloc), static_cast<ull>(quota));
            return FSCK_CORRUPT;
        }
    }
    if (uint32_t t = le32(vsb, ZSB_ROOT_TREE_TYPE); t != kBtreeVirtual)
        fsck_warn(ZSB_AT "zemt_root_tree_type is invalid: %u\n", idx, t);
    if (uint32_t t = le32(vsb, ZSB_EXTENTREF_TREE_TYPE); t != kBtreePhysical)
        fsck_warn(ZSB_AT "zemt_extentref_tree_type is invalid: %u\n", idx, t);
    if (uint32_t t = le32(vsb, ZSB_SNAP_META_TREE_TYPE); t != kBtreePhysical)
        fsck_warn(ZSB_AT "zemt_snap_meta_tree_type is invalid: %u\n", idx, t);
    // Each msg is used directly as a format string with the index as its sole argument, so a new
    // entry must contain exactly one conversion, the one from the prefix.
    static constexpr struct {
        size_t off;
        const char *msg;
    } kTrees[] = {
        {ZSB_OMAP_OID_OFF, ZSB_AT "zemt_omap_oid is invalid.\n"},
        {ZSB_ROOT_TREE_OID, ZSB_AT "zemt_root_tree_oid is invalid.\n"},
        {ZSB_EXTENTREF_TREE_OID, ZSB_AT "zemt_extentref_tree_oid is invalid.\n"},
    };
    for (const auto &t : kTrees) {
        if (le64(vsb, t.off) == 0) {
            fsck_error(t.msg, idx);
            return FSCK_CORRUPT;
        }
    }
    const uint64_t revert = le64(vsb, ZSB_REVERT_TO_XID);
    // The next transaction id is not in use yet, so equality fails too: with next_xid 50, 49
    // passes and 50 does not. A value of 0 means no revert is pending and skips the superblock oid
    // test that follows.
    if (revert >= next_xid) {
        fsck_error(ZSB_AT "zemt_revert_to_xid is invalid (%llu), should be less than nx_next_xid (%llu)\n", idx,
                   static_cast<ull>(revert), static_cast<ull>(next_xid));
        return FSCK_CORRUPT;
    }
    if (revert && le64(vsb, ZSB_REVERT_TO_SBLOCK_OID) == 0) {
        fsck_error(ZSB_AT "zemt_revert_to_xid is %llu, but sblock oid is invalid\n", idx, static_cast<ull>(revert));
        return FSCK_CORRUPT;
    }
    const uint64_t alloced = le64(vsb, ZSB_TOTAL_BLOCKS_ALLOCED), freed = le64(vsb, ZSB_TOTAL_BLOCKS_FREED);
    if (freed > alloced)
        fsck_warn(ZSB_AT "zemt_total_blocks_freed (%llu) should not be greater than zemt_total_blocks_alloced (%llu)\n",
                  idx, static_cast<ull>(freed), static_cast<ull>(alloced));
    static const uint8_t kNullUuid[16] = {};
    if (std::memcmp(vsb + ZSB_VOL_UUID, kNullUuid, sizeof kNullUuid) == 0) {
        fsck_error(ZSB_AT "zemt_vol_uuid is NULL\n", idx);
        return FSCK_CORRUPT;
    }
    if (uint64_t t = le64(vsb, ZSB_LAST_MOD_TIME); t > now)
        fsck_warn(ZSB_AT "zemt_last_mod_time is invalid (%llu), is greater than current time (%llu)\n", idx,
                  static_cast<ull>(t), static_cast<ull>(now));
    const uint64_t fs_flags = le64(vsb, ZSB_FS_FLAGS_OFF);
    if (fs_flags > kKnownFsFlags)
        fsck_warn(ZSB_AT "zemt_fs_flags has an unknown flag set 0x%llx\n", idx, static_cast<ull>(fs_flags));
    if (!(fs_flags & ZSB_FS_UNENCRYPTED))
        fsck_crypto_state(vsb + ZSB_META_CRYPTO, vsb);
    // An empty name is fatal and has no repair. Testing it here also means that the termination
    // repair further down starts from a name with at least one character.
    if (vsb[ZSB_VOLNAME] == 0) {
        fsck_error(ZSB_AT "zemt_volname[0] == 0\n", idx);
        return FSCK_CORRUPT;
    }

    // The formatting entry, then the modification history up to its first
    // unused (timestamp 0) entry.
    for (uint32_t i = 0; i <= ZSB_MAX_MODIFIED_BY; i++) {
        const bool formatted = i == 0;
        // Entry 0 is the formatting record and entry i is modified_by[i - 1], so i = 3 reads the
        // history at 2 * ZSB_MOD_SIZE. The inclusive loop bound is needed to reach the last
        // history entry.
        uint8_t *e = vsb + (formatted ? ZSB_FORMATTED_BY : ZSB_MODIFIED_BY + (i - 1) * ZSB_MOD_SIZE);
        const int n = static_cast<int>(i) - 1;
        const uint64_t ts = le64(e, ZSB_MOD_TIMESTAMP), last = le64(e, ZSB_MOD_LAST_XID);
        // A zero timestamp ends only the history. On the formatting entry it is accepted, and the
        // history is still examined.
        if (!formatted && ts == 0)
            break;
        if (!has_nul(e, ZSB_MOD_ID_LEN)) {
            // Passed as the precision of %.*s, which keeps the print inside a field that has no
            // terminator.
            const int w = static_cast<int>(ZSB_MOD_ID_LEN);
            const char *id = reinterpret_cast<const char *>(e);
            char what[32];
            if (formatted) {
                fsck_error(ZSB_AT "zemt_formatted_by.id (%.*s) is not NULL terminated.\n", idx, w, id);
                std::snprintf(what, sizeof what, "zemt_formatted_by.id");
            } else {
                fsck_error(ZSB_AT "zemt_modified_by[%d].id (%.*s) is not NULL terminated.\n", idx, n, w, id);
                std::snprintf(what, sizeof what, "zemt_modified_by[%d].id", n);
            }
            if (!ask_fix(vsb, what))
                return FSCK_CORRUPT;
            // Ends the text by giving up its last byte; the rest of the id is kept. The timestamp
            // and xid were read beforehand and are not touched.
            e[ZSB_MOD_ID_LEN - 1] = 0;
            *repair = 1;
        }
        if (ts > now) {
            if (formatted)
                fsck_warn(ZSB_AT "zemt_formatted_by.timestamp is invalid (%llu), is greater than current time "
                                 "(%llu)\n",
                          idx, static_cast<ull>(ts), static_cast<ull>(now));
            else
                fsck_warn(ZSB_AT "zemt_modified_by[%d].timestamp is invalid (%llu), is greater than current time "
                                 "(%llu)\n",
                          idx, n, static_cast<ull>(ts), static_cast<ull>(now));
        }
        if (last > next_xid) {
            if (formatted)
                fsck_warn(ZSB_AT "zemt_formatted_by.last_xid (0x%llx) is greater than nx_next_xid (0x%llx)\n", idx,
                          static_cast<ull>(last), static_cast<ull>(next_xid));
            else
                fsck_warn(ZSB_AT "zemt_modified_by[%d].last_xid is invalid (0x%llx), is greater than nx_next_xid "
                                 "(0x%llx)\n",
                          idx, n, static_cast<ull>(last), static_cast<ull>(next_xid));
        }
    }
    if (!has_nul(vsb + ZSB_VOLNAME, ZSB_VOLNAME_LEN)) {
        fsck_error(ZSB_AT "zemt_volname (%.*s) is not NULL terminated.\n", idx, static_cast<int>(ZSB_VOLNAME_LEN),
                   reinterpret_cast<const char *>(vsb + ZSB_VOLNAME));
        if (!ask_fix(vsb, "zemt_volname"))
            return FSCK_CORRUPT;
        vsb[ZSB_VOLNAME + ZSB_VOLNAME_LEN - 1] = 0;
        *repair = 1;
    }
    if (uint32_t doc = le32(vsb, ZSB_NEXT_DOC_ID); doc < kMinDocId) {
        fsck_error(ZSB_AT "zemt_next_doc_id (%u) should not be less than MIN_DOC_ID (%d)\n", idx, doc,
                   static_cast<int>(kMinDocId));
        return FSCK_CORRUPT;
    }
#undef ZSB_AT
    return 0;
}

// Compares the stored counters with those gathered by the tree walk, so it must run after the
// walk. The counts buffer is read at the same offsets as the superblock and has to be laid out
// like it.
int fsck_zemt_sb_counts(void *vsb_in, const void *counts, int *repair)
{
    auto *vsb = static_cast<uint8_t *>(vsb_in);
    const uint64_t next = le64(vsb, ZSB_NEXT_OBJ_ID), seen = le64(counts, ZSB_NEXT_OBJ_ID);
    // Only a stored value that is too low is wrong, because new objects could then reuse existing
    // ids. Stored 100 against 120 is raised to 120; stored 150 against 120 is left alone.
    if (next < seen) {
        fsck_error("zemt_next_obj_id (%llu) is not valid (%llu)\n", static_cast<ull>(next), static_cast<ull>(seen));
        if (!ask_fix(vsb, "zemt_next_obj_id"))
            return FSCK_CORRUPT;
        put_le64(vsb, ZSB_NEXT_OBJ_ID, seen);
        *repair = 1;
    }
    static constexpr struct {
        size_t off;
        const char *name;
    } kCounters[] = {
        {ZSB_NUM_FILES, "zemt_num_files"},
        {ZSB_NUM_DIRECTORIES, "zemt_num_directories"},
        {ZSB_NUM_SYMLINKS, "zemt_num_symlinks"},
        {ZSB_NUM_OTHER_FSOBJECTS, "zemt_num_other_fsobjects"},
        {ZSB_NUM_SNAPSHOTS, "zemt_num_snapshots"},
    };
    // Any difference, up or down, is reported, but unlike the object id a refused repair is not
    // fatal: the loop goes on to the next counter and the result stays 0.
    for (const auto &c : kCounters) {
        const uint64_t stored = le64(vsb, c.off), counted = le64(counts, c.off);
        if (stored == counted)
            continue;
        fsck_warn("%s (%llu) is not valid (%llu)\n", c.name, static_cast<ull>(stored), static_cast<ull>(counted));
        if (ask_fix(vsb, c.name)) {
            put_le64(vsb, c.off, counted);
            *repair = 1;
        }
    }
    return 0;
}
