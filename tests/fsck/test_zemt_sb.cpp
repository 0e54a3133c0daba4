// The volume superblock checks in process: one row per finding of the
// superblock and of its counters (lines in order, result, repair flag), on
// a fixed clock.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hfs/hfs_messages/hfs_messages.h"
#include "tests/fsck/lib/check_rig.h"
#include "tests/support/fake_clock.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_messages.h"
#include "tools/fsck_zemt/fsck_obj.h"
#include "tools/fsck_zemt/fsck_records.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Nanoseconds, like the volume's timestamps: kNow + 1 is one nanosecond ahead of the fake clock
// and already counts as the future, while kNow itself passes.
constexpr uint64_t kNow = 1'700'000'000ull * 1'000'000'000ull;

// A superblock the check accepts without a word, as the row named good proves. The table rows
// start from it and change just what they name, so a new check has to be satisfied here first.
// Identifier 0x402 and transaction 0x20 come back in the repair questions.
Bytes good_vsb()
{
    Bytes v(4096);
    put_le64(v.data(), offsetof(obj_phys_t, o_oid), 0x402);
    put_le64(v.data(), offsetof(obj_phys_t, o_xid), 0x20);
    std::memcpy(v.data() + ZSB_MAGIC, "ZESB", 4);
    // The root tree has type 2, the other two trees 0x40000002; the tree-types row breaks all
    // three and expects a warning for each.
    put_le32(v.data(), ZSB_ROOT_TREE_TYPE, 2);
    put_le32(v.data(), ZSB_EXTENTREF_TREE_TYPE, 0x40000002);
    put_le32(v.data(), ZSB_SNAP_META_TREE_TYPE, 0x40000002);
    put_le64(v.data(), ZSB_OMAP_OID_OFF, 500);
    put_le64(v.data(), ZSB_ROOT_TREE_OID, 501);
    put_le64(v.data(), ZSB_EXTENTREF_TREE_OID, 502);
    put_le64(v.data(), ZSB_NEXT_OBJ_ID, 16);
    // With 1 here the zero-filled crypto fields draw no line; the crypto row has to clear the flag
    // to get its warnings.
    put_le64(v.data(), ZSB_FS_FLAGS_OFF, 1);
    v[ZSB_VOL_UUID] = 1;
    std::memcpy(v.data() + ZSB_FORMATTED_BY, "newfs", 5);
    std::memcpy(v.data() + ZSB_VOLNAME, "vol", 3);
    put_le32(v.data(), ZSB_NEXT_DOC_ID, 3);
    return v;
}

// Carries the options back as well, because the check can change them, as
// ReadOnlyCompatibleSwitchesTheRunToNo shows.
struct SbRun {
    int rc = 0, repair = 0;
    std::string text;
    fsck_options o;
};

// Runs the check on the caller's bytes, so a repair is visible in vsb afterwards. The clock and
// the message scope are local objects and cover this one call.
SbRun check(Bytes &vsb, uint32_t slot, uint32_t answer)
{
    zemt_test::FakeClock clock(kNow);
    fsck_kit::MsgScope scope(answer);
    nx_superblock_t nx{};
    // The two limits differ so that messages can tell them apart: transactions are measured
    // against 100, block counts against 1000.
    nx.nx_next_xid = 100;
    nx.nx_block_count = 1000;
    SbRun r;
    r.o.answer = static_cast<int32_t>(answer);
    r.text = fsck_kit::captured([&] { r.rc = fsck_zemt_sb(&nx, vsb.data(), slot, &r.repair, &r.o); });
    return r;
}

::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines)
{
    // The search resumes behind the last match, so the lines must appear in this order, with other
    // text allowed between them. An empty list succeeds on any text, which is why Table tests for
    // silence separately.
    size_t at = 0;
    for (const auto &l : lines) {
        size_t i = text.find(l, at);
        if (i == std::string::npos)
            return ::testing::AssertionFailure() << "missing: " << l << "\n--- output ---\n" << text;
        at = i + l.size();
    }
    return ::testing::AssertionSuccess();
}

// One finding: patch changes a good superblock, lines must come out in order, and result and
// repair are compared exactly. The defaults describe a run answered no on slot 0 with nothing
// repaired, so the rows that accept a repair spell out the rest.
struct Row {
    const char *name;
    std::function<void(Bytes &)> patch;
    int result;
    std::vector<std::string> lines;
    uint32_t answer = MSG_ANSWER_NO;
    int repair = 0;
    uint32_t slot = 0;
};

void p32(Bytes &v, size_t off, uint32_t x) { put_le32(v.data(), off, x); }
void p64(Bytes &v, size_t off, uint64_t x) { put_le64(v.data(), off, x); }
// A macro and not a constant, so that the compiler joins it to the string literals next to it. It
// names index 0 and doesn't fit text printed after the index was changed.
#define AT "zemt_sb at zemt_fs_index (0): "

TEST(VolumeSuperblock, Table)
{
    // Start of the modified_by list. Entries are 48 bytes: a 32-byte id, the timestamp at 32 and
    // the last transaction at 40.
    const size_t mod = ZSB_MODIFIED_BY;
    // Warnings leave the result at 0, except that the case-insensitive row stops the phase; errors
    // give 92 unless the fault can be repaired and the answer is yes. Several limits are tested at
    // their edge: a revert transaction of 100 fails because it must be below 100, while 99 passes
    // that test and is stopped by the sblock identifier. A reserve of 1001 exceeds the 1000 blocks
    // by one.
    const std::vector<Row> rows = {
        {"good", [](Bytes &) {}, 0, {}},
        {"magic", [](Bytes &v) { v[ZSB_MAGIC] = 'X'; }, 92, {"error: " AT "zemt_magic invalid: "}},
        {"index-no", [](Bytes &v) { p32(v, ZSB_FS_INDEX, 1); }, 92,
         {"error: zemt_fs_index (1) is not valid (0)", "Fix zemt_fs_index (oid 0x402, xid 0x20)? NO"}},
        {"index-yes-slot-2", [](Bytes &) {}, 0,
         {"error: zemt_fs_index (0) is not valid (2)", "Fix zemt_fs_index (oid 0x402, xid 0x20)? YES"}, MSG_ANSWER_YES,
         1, 2},
        {"features", [](Bytes &v) { p64(v, ZSB_FEATURES, 5); }, 0,
         {"warning: " AT "zemt_features describes new features (5)"}},
        {"incompat", [](Bytes &v) { p64(v, ZSB_INCOMPAT_FEATURES, 6); }, 92,
         {"error: " AT "zemt_incompatible_features has unsupported flags: (0x6)"}},
        {"case-insensitive", [](Bytes &v) { p64(v, ZSB_INCOMPAT_FEATURES, 1); }, FSCK_PHASE_STOP,
         {"warning: Hit a case-insensitive volume, returning early."}},
        {"unmount-time", [](Bytes &v) { p64(v, ZSB_UNMOUNT_TIME, kNow + 1); }, 0,
         {"warning: " AT "zemt_unmount_time is invalid (" + std::to_string(kNow + 1) +
          "), is greater than current time (" + std::to_string(kNow) + ")"}},
        {"unmount-now", [](Bytes &v) { p64(v, ZSB_UNMOUNT_TIME, kNow); }, 0, {}},
        {"reserve-fixed", [](Bytes &v) { p64(v, ZSB_RESERVE_BLOCK_COUNT, 1001); }, 92,
         {"error: " AT "zemt_fs_reserve_block_count (1001) is greater than nx_block_count (1000) for a Fixed FS"}},
        {"reserve-quota", [](Bytes &v) { p64(v, ZSB_RESERVE_BLOCK_COUNT, 20); p64(v, ZSB_QUOTA_BLOCK_COUNT, 10); }, 92,
         {"error: " AT "zemt_fs_reserve_block_count (20) must not be greater than zemt_fs_quota_block_count (10)"}},
        {"quota-big", [](Bytes &v) { p64(v, ZSB_QUOTA_BLOCK_COUNT, 2000); }, 0,
         {"warning: " AT "zemt_fs_quota_block_count (2000) should not be greater than nx_block_count (1000) for an FS "
                         "with quota"}},
        {"alloc-quota", [](Bytes &v) { p64(v, ZSB_QUOTA_BLOCK_COUNT, 10); p64(v, ZSB_ALLOC_COUNT, 11); }, 92,
         {"error: " AT "zemt_fs_alloc_count (11) must not be greater than zemt_fs_quota_block_count (10)"}},
        {"tree-types",
         [](Bytes &v) { p32(v, ZSB_ROOT_TREE_TYPE, 0x40000002); p32(v, ZSB_EXTENTREF_TREE_TYPE, 2); p32(v, ZSB_SNAP_META_TREE_TYPE, 4); },
         0,
         {"warning: " AT "zemt_root_tree_type is invalid: 1073741826", "warning: " AT "zemt_extentref_tree_type is invalid: 2",
          "warning: " AT "zemt_snap_meta_tree_type is invalid: 4"}},
        {"omap-oid", [](Bytes &v) { p64(v, ZSB_OMAP_OID_OFF, 0); p64(v, ZSB_ROOT_TREE_OID, 0); }, 92,
         {"error: " AT "zemt_omap_oid is invalid."}},
        {"root-oid", [](Bytes &v) { p64(v, ZSB_ROOT_TREE_OID, 0); }, 92, {"error: " AT "zemt_root_tree_oid is invalid."}},
        {"extref-oid", [](Bytes &v) { p64(v, ZSB_EXTENTREF_TREE_OID, 0); }, 92,
         {"error: " AT "zemt_extentref_tree_oid is invalid."}},
        {"revert-xid", [](Bytes &v) { p64(v, ZSB_REVERT_TO_XID, 100); }, 92,
         {"error: " AT "zemt_revert_to_xid is invalid (100), should be less than nx_next_xid (100)"}},
        {"revert-sblock", [](Bytes &v) { p64(v, ZSB_REVERT_TO_XID, 99); }, 92,
         {"error: " AT "zemt_revert_to_xid is 99, but sblock oid is invalid"}},
        {"freed", [](Bytes &v) { p64(v, ZSB_TOTAL_BLOCKS_FREED, 2); p64(v, ZSB_TOTAL_BLOCKS_ALLOCED, 1); }, 0,
         {"warning: " AT "zemt_total_blocks_freed (2) should not be greater than zemt_total_blocks_alloced (1)"}},
        {"uuid", [](Bytes &v) { v[ZSB_VOL_UUID] = 0; }, 92, {"error: " AT "zemt_vol_uuid is NULL"}},
        {"mod-time", [](Bytes &v) { p64(v, ZSB_LAST_MOD_TIME, kNow + 5); }, 0,
         {"warning: " AT "zemt_last_mod_time is invalid ("}},
        {"fs-flags", [](Bytes &v) { p64(v, ZSB_FS_FLAGS_OFF, 0x11); }, 0,
         {"warning: " AT "zemt_fs_flags has an unknown flag set 0x11"}},
        {"crypto", [](Bytes &v) { p64(v, ZSB_FS_FLAGS_OFF, 0); put_le16(v.data(), ZSB_META_CRYPTO, 4); p32(v, ZSB_META_CRYPTO + 4, 1); },
         0,
         {"warning: zemt object (oid 0x402): crypto major version (4) is not CP_CURRENT (5)",
          "warning: zemt object (oid 0x402): cpflags (1) should be 0"}},
        {"volname-empty", [](Bytes &v) { v[ZSB_VOLNAME] = 0; }, 92, {"error: " AT "zemt_volname[0] == 0"}},
        {"formatted-id-no", [](Bytes &v) { std::memset(v.data() + ZSB_FORMATTED_BY, 'f', 32); }, 92,
         {"error: " AT "zemt_formatted_by.id (ffffffffffffffffffffffffffffffff) is not NULL terminated.",
          "Fix zemt_formatted_by.id (oid 0x402, xid 0x20)? NO"}},
        {"formatted-id-yes", [](Bytes &v) { std::memset(v.data() + ZSB_FORMATTED_BY, 'f', 32); }, 0,
         {"Fix zemt_formatted_by.id (oid 0x402, xid 0x20)? YES"}, MSG_ANSWER_YES, 1},
        {"formatted-times",
         [](Bytes &v) { p64(v, ZSB_FORMATTED_BY + 32, kNow + 1); p64(v, ZSB_FORMATTED_BY + 40, 101); }, 0,
         {"warning: " AT "zemt_formatted_by.timestamp is invalid (",
          "warning: " AT "zemt_formatted_by.last_xid (0x65) is greater than nx_next_xid (0x64)"}},
        {"modified",
         [=](Bytes &v) {
             // Timestamp 1 marks entry 0 as used; a zero would end the list there and hide the
             // rest. Entry 1 lies one nanosecond in the future, entry 2 has transaction 101
             // against a limit of 100, and entry 3, at 144, fills its 32-byte id without a
             // terminator.
             p64(v, mod + 32, 1);
             p64(v, mod + 48 + 32, kNow + 1);
             p64(v, mod + 96 + 32, 1);
             p64(v, mod + 96 + 40, 101);
             std::memset(v.data() + mod + 144, 'm', 32);
             p64(v, mod + 144 + 32, 1);
         },
         92,
         {"warning: " AT "zemt_modified_by[1].timestamp is invalid (",
          "warning: " AT "zemt_modified_by[2].last_xid is invalid (0x65), is greater than nx_next_xid (0x64)",
          "error: " AT "zemt_modified_by[3].id (mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm) is not NULL terminated.",
          "Fix zemt_modified_by[3].id (oid 0x402, xid 0x20)? NO"}},
        {"modified-ends-at-zero",
         [=](Bytes &v) {
             for (int i = 0; i < 5; i++)
                 p64(v, mod + 48 * i + 32, 1);
             // The sixth entry is unused: what follows is never looked at.
             std::memset(v.data() + mod + 48 * 6, 'm', 32);
             p64(v, mod + 48 * 6 + 32, kNow + 9);
         },
         0, {}},
        {"modified-all-eight",
         [=](Bytes &v) {
             // All eight entries are in use, so no zero timestamp ends the list; the fault sits in
             // the last one (200 is 0xc8) to show that it is reached.
             for (int i = 0; i < 8; i++)
                 p64(v, mod + 48 * i + 32, 1);
             p64(v, mod + 48 * 7 + 40, 200);
         },
         0, {"zemt_modified_by[7].last_xid is invalid (0xc8)"}},
        {"volname-256-no", [](Bytes &v) { std::memset(v.data() + ZSB_VOLNAME, 'v', 256); }, 92,
         {"error: " AT "zemt_volname (", ") is not NULL terminated.", "Fix zemt_volname (oid 0x402, xid 0x20)? NO"}},
        {"volname-256-yes", [](Bytes &v) { std::memset(v.data() + ZSB_VOLNAME, 'v', 256); }, 0,
         {"Fix zemt_volname (oid 0x402, xid 0x20)? YES"}, MSG_ANSWER_YES, 1},
        {"doc-id-2", [](Bytes &v) { p32(v, ZSB_NEXT_DOC_ID, 2); }, 92,
         {"error: " AT "zemt_next_doc_id (2) should not be less than MIN_DOC_ID (3)"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new superblock per row, since repairs write into it.
        Bytes v = good_vsb();
        row.patch(v);
        SbRun r = check(v, row.slot, row.answer);
        EXPECT_EQ(r.rc, row.result) << r.text;
        EXPECT_TRUE(in_order(r.text, row.lines));
        EXPECT_EQ(r.repair, row.repair);
        if (row.lines.empty())
            EXPECT_EQ(r.text, "");
    }
}

TEST(VolumeSuperblock, RepairsChangeTheCopy)
{
    Bytes v = good_vsb();
    std::memset(v.data() + ZSB_VOLNAME, 'v', 256);
    // Slot 2 against a stored index of 0 triggers the index repair, and 256 bytes without a
    // terminator trigger the name repair. The second overwrites the last byte, so the name is 255
    // long.
    SbRun r = check(v, 2, MSG_ANSWER_YES);
    ASSERT_EQ(r.rc, 0) << r.text;
    EXPECT_EQ(le32(v.data(), ZSB_FS_INDEX), 2u);
    EXPECT_EQ(std::strlen(reinterpret_cast<char *>(v.data() + ZSB_VOLNAME)), 255u);
    // Messages after the index repair name the index the copy now holds.
    EXPECT_NE(r.text.find("zemt_sb at zemt_fs_index (2): zemt_volname ("), std::string::npos) << r.text;
}

TEST(VolumeSuperblock, ReadOnlyCompatibleSwitchesTheRunToNo)
{
    // The index is fixed under yes; the feature then turns the run to no,
    // so the name's repair is declined.
    Bytes v = good_vsb();
    // The order of the checks matters: index first, then the features, then the name. One yes and
    // one no thus come out of a single run.
    p32(v, ZSB_FS_INDEX, 1);
    p64(v, ZSB_RO_COMPAT_FEATURES, 1);
    std::memset(v.data() + ZSB_VOLNAME, 'v', 256);
    SbRun r = check(v, 0, MSG_ANSWER_YES);
    EXPECT_EQ(r.rc, 92);
    // The index fix was accepted before the switch, so the flag is set although the run ends with
    // 92.
    EXPECT_EQ(r.repair, 1);
    EXPECT_EQ(r.o.no_write, 1);
    EXPECT_EQ(r.o.answer, static_cast<int32_t>(MSG_ANSWER_NO));
    // (Questions go to standard output, after standard error here.)
    EXPECT_TRUE(in_order(r.text, {"error: zemt_fs_index (1) is not valid (0)",
                                  "warning: zemt_sb at zemt_fs_index (0): zemt_readonly_compatible_features has "
                                  "unsupported flags: (0x1)",
                                  "error: zemt_sb at zemt_fs_index (0): zemt_volname (",
                                  "Fix zemt_fs_index (oid 0x402, xid 0x20)? YES",
                                  "Fix zemt_volname (oid 0x402, xid 0x20)? NO"}));
}

TEST(VolumeSuperblock, Counters)
{
    for (uint32_t answer : {MSG_ANSWER_NO, MSG_ANSWER_YES}) {
        SCOPED_TRACE(answer);
        // counts uses the field offsets of the superblock, so the fields are compared place by
        // place. The object identifiers agree at 20 and draw no line; files are 3 against 4 and
        // snapshots 0 against 1.
        Bytes v = good_vsb(), counts(ZSB_COUNTS_SIZE);
        p64(v, ZSB_NEXT_OBJ_ID, 20);
        p64(counts, ZSB_NEXT_OBJ_ID, 20);
        p64(v, ZSB_NUM_FILES, 3);
        p64(counts, ZSB_NUM_FILES, 4);
        p64(counts, ZSB_NUM_SNAPSHOTS, 1);
        fsck_kit::MsgScope scope(answer);
        int repair = 0, rc = 0;
        std::string text = fsck_kit::captured([&] { rc = fsck_zemt_sb_counts(v.data(), counts.data(), &repair); });
        // A declined counter fix leaves the check successful.
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(in_order(text, {"warning: zemt_num_files (3) is not valid (4)",
                                    "warning: zemt_num_snapshots (0) is not valid (1)",
                                    "Fix zemt_num_files (oid 0x402, xid 0x20)? ",
                                    "Fix zemt_num_snapshots (oid 0x402, xid 0x20)? "}));
        EXPECT_EQ(repair, answer == MSG_ANSWER_YES);
        EXPECT_EQ(le64(v.data(), ZSB_NUM_FILES), answer == MSG_ANSWER_YES ? 4u : 3u);
        // An identifier beyond the stored next_obj_id is an error; above is fine.
        p64(counts, ZSB_NEXT_OBJ_ID, 21);
        repair = 0;
        text = fsck_kit::captured([&] { rc = fsck_zemt_sb_counts(v.data(), counts.data(), &repair); });
        EXPECT_TRUE(in_order(text, {"error: zemt_next_obj_id (20) is not valid (21)",
                                    "Fix zemt_next_obj_id (oid 0x402, xid 0x20)? "}));
        // Unlike the plain counters, a next object identifier that stays too low is a failure:
        // declined, it gives 92.
        EXPECT_EQ(rc, answer == MSG_ANSWER_YES ? 0 : 92);
        // 5 is far below the stored value, which is allowed, since the stored one has to be high
        // enough and not exact.
        p64(counts, ZSB_NEXT_OBJ_ID, 5);
        repair = 0;
        text = fsck_kit::captured([&] { rc = fsck_zemt_sb_counts(v.data(), counts.data(), &repair); });
        EXPECT_EQ(text.find("zemt_next_obj_id"), std::string::npos);
    }
}

} // namespace
