// Volume creation, mount, unmount and deletion in a mounted container: the
// defaults and corrections of creation, each refusal leaving the volume
// table as it was, mount refusals that leave a first mount untouched,
// deletion through the reaper back to the free count of before, the
// read-only switch, the UUID lookup and the allocation-count check.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj_cache.h"
#include "nx/reaper.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"
#include "tests/support/extent_census.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// The vector is a copy, not a view, so a table taken before a call still shows the old contents
// after it. Comparing two copies catches a change in any slot, not just the one the call was aimed
// at. A slot holding 0 is free; otherwise it holds the volume's object identifier.
std::vector<uint64_t> volume_table(nx_t *nx)
{
    const nx_superblock_t *s = nx->nx_raw;
    return std::vector<uint64_t>(s->nx_fs_oid, s->nx_fs_oid + s->nx_max_file_systems);
}

// Parsing a null option string fills the struct with the parser's own defaults. A test then
// changes just the fields it is about, so a refusal or correction can be put down to those fields.
zemt_newfs_options_t defaults()
{
    zemt_newfs_options_t o;
    zemt_newfs_options_parse(nullptr, &o);
    return o;
}

// Runs every queued reap and commits until the free queues are empty.
void reap_and_settle(nx_t *nx)
{
    // UINT64_MAX is not an identifier handed out by a deletion, so ZE_ENOENT is accepted as well
    // as 0. Any other error fails the test, but the helper goes on to settle the frees, because
    // free counts are compared right after it.
    const int err = nx_reaper(nx, UINT64_MAX);
    EXPECT_TRUE(err == 0 || err == ZE_ENOENT) << err;
    EXPECT_TRUE(settle_frees(nx));
}

// Changes the superblock of an unmounted volume and commits.
template <typename F> int change_sb(zemt_t *fs, F f)
{
    // Taken from the volume once, since the transaction has to be entered and left on the same
    // container.
    nx_t *nx = fs->zm_nx;
    uint64_t xid = 0;
    int err = tx_enter(nx, &xid);
    if (err)
        return err;
    // The object is made modifiable in this transaction before the callback writes to the
    // superblock, and marked dirty after it. If obj_modify fails, the callback is skipped and the
    // superblock keeps its values.
    err = obj_modify(&fs->zm_obj, 0, xid);
    if (!err) {
        f(fs->zm_sb);
        err = obj_dirty(&fs->zm_obj, xid, 0);
    }
    // The transaction was entered, so it must be left even when the change failed. TXF_WAIT is
    // there because callers remount or mount straight afterwards and expect to find the new
    // values. An error from the change itself is reported ahead of one from leaving.
    const int lerr = tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT);
    return err ? err : lerr;
}

// A container without volumes, its free count settled.
struct Container {
    VolumeFixture v;
    uint64_t baseline = 0;
    // The fixture's last argument is false, so it makes no volume of its own and slot 0 is free
    // for the test. The baseline is therefore the free count without any volume, and a test has to
    // delete what it created before comparing with it.
    explicit Container(uint64_t blocks = 262144) : v({}, blocks, nullptr, false)
    {
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // setup is recorded and the null check keeps the rest from running on a missing container.
        EXPECT_EQ(v.setup_error, 0);
        if (v.nx) {
            // Blocks still waiting in the free queues would make the baseline too low, and a later
            // comparison after settling would then fail without any leak.
            EXPECT_TRUE(settle_frees(v.nx));
            baseline = volume_free_count(v.nx);
        }
    }
    nx_t *nx() { return v.nx; }
    // A new, committed volume's identifier.
    uint64_t newfs(const zemt_newfs_options_t *o = nullptr)
    {
        // The identifier is read before the creation's reference is released, as the object may
        // not be used afterwards. A failed creation gives 0, which callers compare against because
        // this helper cannot stop the test itself.
        zemt_t *fs = nullptr;
        EXPECT_EQ(zemt_newfs(v.nx, o, &fs), 0);
        if (!fs)
            return 0;
        const uint64_t oid = obj_oid(&fs->zm_obj);
        zemt_release(fs);
        return oid;
    }
};

} // namespace

// Looks at a default volume twice: first through the object the creation returns, then after a
// container remount, where values must have come from the device. The two views differ on purpose
// in mount time and in the directories held.
TEST(VolumeLifecycle, NewfsWithoutOptionsMakesTheDefaultVolume)
{
    // Declared before the container, so it is in place while the fixture sets up and is destroyed
    // after it.
    FakeRandom rnd(3);
    Container c;
    LogCapture logs;
    zemt_t *fs = nullptr;
    ASSERT_EQ(zemt_newfs(c.nx(), nullptr, &fs), 0);
    const zemt_sb_t *sb = fs->zm_sb;
    EXPECT_EQ(sb->zemt_fs_index, 0u);
    EXPECT_EQ(c.nx()->nx_raw->nx_fs_oid[0], obj_oid(&fs->zm_obj));
    EXPECT_STREQ(sb->zemt_volname, "untitled");
    EXPECT_EQ(sb->zemt_fs_flags, ZEMT_FS_UNENCRYPTED);
    EXPECT_EQ(sb->zemt_next_obj_id, ZEMT_FIRST_OBJ_ID);
    EXPECT_EQ(sb->zemt_next_doc_id, ZEMT_MIN_DOC_ID);
    EXPECT_EQ(sb->zemt_root_tree_type, uint32_t(OBJ_TYPE_BTREE));
    EXPECT_EQ(sb->zemt_extentref_tree_type, OBJ_PHYSICAL | OBJ_TYPE_BTREE);
    EXPECT_EQ(sb->zemt_snap_meta_tree_type, OBJ_PHYSICAL | OBJ_TYPE_BTREE);
    EXPECT_EQ(sb->zemt_incompatible_features, 0u);
    EXPECT_EQ(fs->zm_mount_time, 0u); // created, not mounted
    // The creation keeps both directories.
    ASSERT_NE(fs->zm_root_dir, nullptr);
    ASSERT_NE(fs->zm_private_dir, nullptr);
    EXPECT_EQ(fs->zm_root_dir->hdr.oid, FS_ROOT_DIR_INO);
    EXPECT_EQ(fs->zm_private_dir->hdr.oid, FS_PRIV_DIR_INO);
    static const uint8_t zero[16] = {};
    EXPECT_NE(std::memcmp(sb->zemt_vol_uuid, zero, 16), 0);
    const uint64_t oid = obj_oid(&fs->zm_obj);
    zemt_release(fs);
    EXPECT_TRUE(logs.contains("FS will NOT be encrypted."));

    // Committed: a fresh mount of the container finds it, and a mount of the
    // volume loads neither directory until asked.
    ASSERT_EQ(c.v.remount(), 0);
    EXPECT_EQ(nx_check(c.nx()), 0);
    ASSERT_EQ(zemt_mount(c.nx(), oid, nullptr, &fs), 0);
    EXPECT_EQ(fs->zm_root_dir, nullptr);
    EXPECT_EQ(fs->zm_private_dir, nullptr);
    EXPECT_NE(fs->zm_mount_time, 0u);
    EXPECT_EQ(fs->zm_readonly, 0u);
    // These two calls load the directories that were null just above, which shows that the inodes
    // written by the creation can be read back from the committed trees.
    jobj_inode_t *root = fs_root_dir(fs);
    jobj_inode_t *priv = fs_private_dir(fs);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(priv, nullptr);
    // The octal modes carry the directory type 040000 together with the permission bits, so the
    // root is a directory with 0755 and the private one a directory with 0644.
    EXPECT_EQ(root->mode, 040755);
    EXPECT_EQ(priv->mode, 040644);
    EXPECT_EQ(sanity_check_alloced_blocks(fs), 0);
    EXPECT_EQ(zemt_get_device(fs), c.nx()->nx_dev);
    zemt_unmount(fs);
    // Checked after the unmount, so a mismatch logged while unmounting would be caught as well.
    EXPECT_FALSE(logs.contains("fs_alloc_count mismatch"));
}

TEST(VolumeLifecycle, NewfsOptionsAndCorrections)
{
    // The callbacks are plain function pointers, so the lambdas in the table must not capture
    // anything. A null check marks the row whose creation is expected to fail with ZE_EDQUOT.
    struct Row {
        const char *what;
        void (*set)(zemt_newfs_options_t &);
        void (*check)(const zemt_sb_t *, zemt_t *);
        const char *warning; // null: none expected
    };
    const Row rows[] = {
        {"reserve of 1 byte is one block", [](zemt_newfs_options_t &o) { o.zno_reserve = 1; },
         [](const zemt_sb_t *sb, zemt_t *) { EXPECT_EQ(sb->zemt_fs_reserve_block_count, 1u); }, nullptr},
        {"8192 bytes are two blocks",
         [](zemt_newfs_options_t &o) {
             o.zno_reserve = 8192;
             // Byte amounts are rounded up to whole blocks: 4096 * 1000 + 1 bytes need 1001
             // blocks, while the 8192 bytes above are exactly 2.
             o.zno_quota = 4096 * 1000 + 1;
         },
         [](const zemt_sb_t *sb, zemt_t *) {
             EXPECT_EQ(sb->zemt_fs_reserve_block_count, 2u);
             EXPECT_EQ(sb->zemt_fs_quota_block_count, 1001u);
         },
         nullptr},
        {"case-insensitive", [](zemt_newfs_options_t &o) { o.zno_flags = ZEMT_NEWFS_CASE_INSENSITIVE; },
         [](const zemt_sb_t *sb, zemt_t *) { EXPECT_EQ(sb->zemt_incompatible_features, 1u); }, nullptr},
        {"role and name",
         [](zemt_newfs_options_t &o) {
             o.zno_role = ZEMT_ROLE_USER;
             std::strcpy(o.zno_name, "Bücher");
         },
         [](const zemt_sb_t *sb, zemt_t *) {
             EXPECT_EQ(sb->zemt_role, ZEMT_ROLE_USER);
             EXPECT_STREQ(sb->zemt_volname, "Bücher");
         },
         nullptr},
        {"a name filling the whole field keeps 255 bytes",
         [](zemt_newfs_options_t &o) { std::memset(o.zno_name, 'n', sizeof o.zno_name); },
         [](const zemt_sb_t *sb, zemt_t *) { EXPECT_EQ(strnlen(sb->zemt_volname, 256), 255u); }, nullptr},
        {"given uuid",
         [](zemt_newfs_options_t &o) {
             // The bytes run from 0xA0 to 0xAF, all different, so checking the first and the last
             // one also shows that the identifier was not shifted or cut short.
             for (int i = 0; i < 16; i++)
                 o.zno_uuid[i] = uint8_t(0xA0 + i);
         },
         [](const zemt_sb_t *sb, zemt_t *) {
             EXPECT_EQ(sb->zemt_vol_uuid[0], 0xA0);
             EXPECT_EQ(sb->zemt_vol_uuid[15], 0xAF);
         },
         nullptr},
        {"zero uuid gets a new one", [](zemt_newfs_options_t &o) { std::memset(o.zno_uuid, 0, 16); },
         [](const zemt_sb_t *sb, zemt_t *) {
             static const uint8_t zero[16] = {};
             EXPECT_NE(std::memcmp(sb->zemt_vol_uuid, zero, 16), 0);
         },
         nullptr},
        {"multi-level trees", [](zemt_newfs_options_t &o) {
             // The file system tree type goes without OBJ_PHYSICAL, while the other two carry it.
             // The rows below show that an extent reference type without that flag is replaced by
             // the physical B-tree.
             o.zno_fstree_type = OBJ_TYPE_MTREE;
             o.zno_extentref_type = OBJ_PHYSICAL | OBJ_TYPE_MTREE;
             o.zno_snap_meta_type = OBJ_PHYSICAL | OBJ_TYPE_MTREE;
         },
         [](const zemt_sb_t *sb, zemt_t *) {
             EXPECT_EQ(sb->zemt_root_tree_type, uint32_t(OBJ_TYPE_MTREE));
             EXPECT_EQ(sb->zemt_extentref_tree_type, OBJ_PHYSICAL | OBJ_TYPE_MTREE);
         },
         nullptr},
        {"bad fs tree type", [](zemt_newfs_options_t &o) { o.zno_fstree_type = 7; },
         [](const zemt_sb_t *sb, zemt_t *) { EXPECT_EQ(sb->zemt_root_tree_type, uint32_t(OBJ_TYPE_BTREE)); },
         "fs tree type 0x7 invalid, using virtual btree instead"},
        {"virtual extentref tree", [](zemt_newfs_options_t &o) { o.zno_extentref_type = OBJ_TYPE_BTREE; },
         [](const zemt_sb_t *sb, zemt_t *) {
             // The tree kind asked for is a valid one and just the physical flag is absent. The
             // creation corrects it and succeeds, and the warning names the value as it was given,
             // 0x2.
             EXPECT_EQ(sb->zemt_extentref_tree_type, OBJ_PHYSICAL | OBJ_TYPE_BTREE);
         },
         "extentref tree type 0x2 invalid, using physical btree instead"},
        {"bad snapmeta tree", [](zemt_newfs_options_t &o) { o.zno_snap_meta_type = 0x40000003; },
         [](const zemt_sb_t *sb, zemt_t *) {
             EXPECT_EQ(sb->zemt_snap_meta_tree_type, OBJ_PHYSICAL | OBJ_TYPE_BTREE);
         },
         "snapmeta tree type 0x40000003 invalid, using physical btree instead"},
        {"quota too small for the volume's own blocks",
         [](zemt_newfs_options_t &o) { o.zno_quota = 4096 * 3; }, nullptr, nullptr},
        {"given slot", [](zemt_newfs_options_t &o) { o.zno_index = 1; },
         [](const zemt_sb_t *sb, zemt_t *fs) {
             // Slot 1 is used although slot 0 is free. The index in the volume's superblock and
             // the entry in the container's table must name the same slot, because zemt_deletefs
             // refuses a volume for which they disagree.
             EXPECT_EQ(sb->zemt_fs_index, 1u);
             EXPECT_EQ(fs->zm_nx->nx_raw->nx_fs_oid[1], obj_oid(&fs->zm_obj));
         },
         nullptr},
    };
    // A new container for each row keeps the slots and the baseline independent of the rows before
    // it.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Container c;
        zemt_newfs_options_t o = defaults();
        r.set(o);
        LogCapture logs;
        zemt_t *fs = nullptr;
        // The quota of 4096 * 3 bytes is 3 blocks, fewer than the new volume takes for itself. The
        // creation must fail, hand back null and leave the table alone.
        if (!r.check) {
            const auto before = volume_table(c.nx());
            EXPECT_EQ(zemt_newfs(c.nx(), &o, &fs), ZE_EDQUOT);
            EXPECT_EQ(fs, nullptr);
            EXPECT_EQ(volume_table(c.nx()), before);
            // The failed creation had already taken blocks, and they return through the reaper and
            // the free queues. The free count equals the baseline again once both have run.
            reap_and_settle(c.nx());
            EXPECT_EQ(volume_free_count(c.nx()), c.baseline);
            continue;
        }
        ASSERT_EQ(zemt_newfs(c.nx(), &o, &fs), 0);
        // The superblock is examined while the creation's reference is still held; the release
        // below ends the right to use it.
        r.check(fs->zm_sb, fs);
        if (r.warning) {
            EXPECT_TRUE(logs.contains(r.warning));
        }
        const uint64_t oid = obj_oid(&fs->zm_obj);
        zemt_release(fs);
        // Whatever was asked, the result mounts and checks clean.
        ASSERT_EQ(zemt_mount(c.nx(), oid, nullptr, &fs), 0);
        zemt_unmount(fs);
        EXPECT_EQ(nx_check(c.nx()), 0);
    }
}

// The refusals run one after another on a single container, so whatever one of them left behind
// would show in the next table comparison or in the checks after the loop. The volume in slot 0
// serves both as the occupied slot and as the bystander that must survive.
TEST(VolumeLifecycle, NewfsRefusalsLeaveTheTableUnchanged)
{
    Container c;
    const uint64_t first = c.newfs();
    ASSERT_NE(first, 0u);
    const uint32_t max = c.nx()->nx_raw->nx_max_file_systems;
    struct Row {
        const char *what;
        int index;
        const char *name;
        uint16_t flags;
        int err;
    };
    // Index -1 leaves the choice of slot to the creation, which is why the name and flag rows use
    // it. Other negative values are out of range, as is the table size itself: with max slots, the
    // last usable index is max - 1.
    const Row rows[] = {
        {"slot at the table's end", int(max), "v", 0, ZE_ERANGE},
        {"negative slot", -2, "v", 0, ZE_ERANGE},
        {"slot in use", 0, "v", 0, ZE_EBUSY},
        {"empty name", -1, "", 0, ZE_ECORRUPT},
        {"name that is not UTF-8", -1, "ab\xff", 0, ZE_ECORRUPT},
        // The checker's key handling makes no class-F state.
        {"encrypted", -1, "v", ZEMT_NEWFS_ENCRYPTED, ZE_ENOTSUP},
        {"effaceable", -1, "v", ZEMT_NEWFS_EFFACEABLE, ZE_ENOTSUP},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const auto before = volume_table(c.nx());
        zemt_newfs_options_t o = defaults();
        o.zno_index = r.index;
        std::strcpy(o.zno_name, r.name);
        o.zno_flags = r.flags;
        // The pointer starts as a non-null dummy, so finding null afterwards proves that the
        // refusal cleared it. It must never be dereferenced.
        zemt_t *fs = reinterpret_cast<zemt_t *>(1);
        EXPECT_EQ(zemt_newfs(c.nx(), &o, &fs), r.err);
        EXPECT_EQ(fs, nullptr);
        EXPECT_EQ(volume_table(c.nx()), before);
    }
    // Everything a failed creation took comes back once reaped; the volume
    // made first is still whole.
    reap_and_settle(c.nx());
    EXPECT_EQ(nx_check(c.nx()), 0);
    ASSERT_EQ(c.v.remount(), 0);
    zemt_t *fs = nullptr;
    ASSERT_EQ(zemt_mount(c.nx(), first, nullptr, &fs), 0);
    zemt_unmount(fs);
    // The baseline was taken before the first volume existed, so that volume has to be deleted and
    // reaped too before the free counts can match.
    uint64_t reap = 0;
    ASSERT_EQ(zemt_deletefs(c.nx(), 0, &reap), 0);
    reap_and_settle(c.nx());
    EXPECT_EQ(volume_free_count(c.nx()), c.baseline);
}

// Uses a small container to keep the number of slots low enough to fill them all. A creation that
// finds no free slot gives the same ZE_ERANGE as one that asks for a slot outside the table.
TEST(VolumeLifecycle, NoFreeSlotGives34)
{
    Container c(32768);
    const uint32_t max = c.nx()->nx_raw->nx_max_file_systems;
    ASSERT_GT(max, 0u);
    ASSERT_LE(max, 8u) << "a small container has few slots";
    for (uint32_t i = 0; i < max; i++)
        ASSERT_NE(c.newfs(), 0u) << i;
    // This copy serves twice: as the state the refused creation must not change, and as the list
    // of identifiers for the lookups below.
    const auto before = volume_table(c.nx());
    zemt_t *fs = nullptr;
    EXPECT_EQ(zemt_newfs(c.nx(), nullptr, &fs), ZE_ERANGE);
    EXPECT_EQ(volume_table(c.nx()), before);
    // Each found by its UUID.
    for (uint32_t i = 0; i < max; i++) {
        zemt_t *v = nullptr;
        ASSERT_EQ(zemt_get(c.nx(), before[i], &v), 0);
        // The lookup must return the very slot the identifier came from, so two volumes sharing a
        // UUID, or a result off by one, would fail here.
        EXPECT_EQ(nx_volume_index_for_uuid(c.nx(), v->zm_sb->zemt_vol_uuid), int(i));
        zemt_release(v);
    }
    // The remaining thirteen bytes are zero. No volume has this identifier, and the lookup says so
    // with -1, since 0 is a valid slot.
    const uint8_t other[16] = {1, 2, 3};
    EXPECT_EQ(nx_volume_index_for_uuid(c.nx(), other), -1);
}

// Demo mode changes two things seen here: encrypted volumes are refused with ZE_EPERM, where an
// ordinary container gives ZE_ENOTSUP, and a mount swaps the volume's extent reference tree for
// another one.
TEST(VolumeLifecycle, DemoModeRefusesEncryptedCreationAndGivesMountsTheirOwnExtentTree)
{
    VolumeFixture v({}, 262144, "demomode", false);
    ASSERT_EQ(v.setup_error, 0);
    zemt_newfs_options_t o = defaults();
    o.zno_flags = ZEMT_NEWFS_ENCRYPTED;
    zemt_t *fs = nullptr;
    EXPECT_EQ(zemt_newfs(v.nx, &o, &fs), ZE_EPERM);
    o.zno_flags = 0;
    ASSERT_EQ(zemt_newfs(v.nx, &o, &fs), 0);
    const uint64_t oid = obj_oid(&fs->zm_obj);
    // Read before the first mount, because mounting in demo mode replaces this identifier in the
    // volume's superblock.
    const uint64_t real_tree = fs->zm_sb->zemt_extentref_tree_oid;
    zemt_release(fs);
    ASSERT_EQ(zemt_mount(v.nx, oid, nullptr, &fs), 0);
    EXPECT_NE(fs->zm_rec.state_flags & ZEMT_STATE_DEMO_EXTENTREF, 0u);
    const uint64_t demo_tree = fs->zm_sb->zemt_extentref_tree_oid;
    EXPECT_NE(demo_tree, real_tree);
    zemt_unmount(fs);
    // Mounted again, the volume keeps the tree it got.
    ASSERT_EQ(zemt_mount(v.nx, oid, nullptr, &fs), 0);
    EXPECT_EQ(fs->zm_sb->zemt_extentref_tree_oid, demo_tree);
    zemt_unmount(fs);
    // Nor is an encrypted volume deleted in demo mode.
    VolumeOptions vo;
    // make_volume supplies the encrypted volume, as zemt_newfs has just been shown to refuse one.
    vo.encrypted = true;
    ASSERT_EQ(make_volume(v.nx, vo, &fs), 0);
    // The first volume still occupies a slot, so the second one's slot is taken from its
    // superblock rather than assumed, and read while the reference is held.
    const uint32_t slot = fs->zm_sb->zemt_fs_index;
    zemt_release(fs);
    EXPECT_EQ(zemt_deletefs(v.nx, slot, nullptr), ZE_EPERM);
    EXPECT_NE(v.nx->nx_raw->nx_fs_oid[slot], 0u);
}

// Covers what decides between a refused, a writable and a read-only mount: the feature words in
// the volume, the flags of the mount and the mode of the container. Volumes that do mount are then
// remounted to see which of these reasons can be lifted.
TEST(VolumeLifecycle, MountFeatureTable)
{
    struct Row {
        const char *what;
        uint64_t incompat, ro_compat;
        const char *container_words;
        uint32_t mount_flags;
        int err;
        uint32_t readonly;
    };
    // The value 3 is the accepted bit 1 together with bit 2, which is not supported; a single
    // unknown bit is enough to refuse the mount. Unknown read-only compatible bits, such as 4,
    // merely force the mount to be read-only.
    const Row rows[] = {
        {"plain", 0, 0, nullptr, 0, 0, 0},
        {"case-insensitive names", 1, 0, nullptr, 0, 0, 0},
        {"unknown incompatible feature", 3, 0, nullptr, 0, ZE_EFEATURE, 0},
        {"read-only compatible feature", 0, 4, nullptr, 0, 0, 1},
        {"read-only mount asked", 0, 0, nullptr, ZMNT_RDONLY, 0, 1},
        {"read-only container", 0, 0, "ro", 0, 0, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Container c;
        zemt_t *fs = nullptr;
        ASSERT_EQ(zemt_newfs(c.nx(), nullptr, &fs), 0);
        const uint64_t oid = obj_oid(&fs->zm_obj);
        // The features are committed while the volume is not mounted, so the following mount reads
        // them as part of an existing volume, even after the container is remounted.
        ASSERT_EQ(change_sb(fs, [&](zemt_sb_t *sb) {
                      sb->zemt_incompatible_features = r.incompat;
                      sb->zemt_readonly_compatible_features = r.ro_compat;
                  }),
                  0);
        zemt_release(fs);
        if (r.container_words) {
            // The remount comes after the feature change and the release, since a read-only
            // container could not take that change.
            ASSERT_EQ(c.v.remount(r.container_words), 0);
        }
        fs_mount_options_t mo{r.mount_flags, 0};
        LogCapture logs;
        zemt_t *m = reinterpret_cast<zemt_t *>(1);
        ASSERT_EQ(zemt_mount(c.nx(), oid, &mo, &m), r.err);
        if (r.err) {
            EXPECT_EQ(m, nullptr);
            EXPECT_TRUE(logs.contains("unsupported zemt_incompatible_features (3): unable to mount"));
            // Ended at once: nothing is held and the volume is neither
            // mounting nor mounted, so it can still be deleted.
            ASSERT_EQ(zemt_get(c.nx(), oid, &fs), 0);
            EXPECT_EQ(fs->zm_mount_time, 0u);
            EXPECT_EQ(fs->zm_rec.state_flags & ZEMT_STATE_MOUNTING, 0u);
            EXPECT_EQ(fs->zm_rec.root_tree, nullptr);
            zemt_release(fs);
            EXPECT_EQ(zemt_deletefs(c.nx(), 0, nullptr), 0);
            continue;
        }
        EXPECT_EQ(m->zm_readonly, r.readonly);
        EXPECT_NE(m->zm_rec.root_tree, nullptr);
        EXPECT_NE(m->zm_rec.extentref_tree, nullptr);
        if (r.ro_compat) {
            EXPECT_TRUE(logs.contains("unsupported zemt_readonly_compatible_features (4): mount r/o"));
            // Asking for write access does not lift the limit set by the feature word: the remount
            // fails with ZE_EROFS and the volume stays read-only.
            fs_mount_options_t rw{0, 0};
            EXPECT_EQ(zemt_remount(m, &rw), ZE_EROFS);
            EXPECT_EQ(m->zm_readonly, 1u);
        } else if (!r.container_words) {
            // Writable again, then read-only by request.
            fs_mount_options_t ro{ZMNT_RDONLY, 0}, rw{0, 0};
            EXPECT_EQ(zemt_remount(m, &rw), 0);
            EXPECT_EQ(m->zm_readonly, 0u);
            EXPECT_EQ(zemt_remount(m, &ro), 0);
            EXPECT_EQ(m->zm_readonly, 1u);
        } else {
            EXPECT_EQ(zemt_remount(m, nullptr), 0);
            EXPECT_EQ(m->zm_readonly, 1u); // the container decides
        }
        zemt_unmount(m);
    }
}

// The refused second mount asks for read-only on purpose. If it touched the shared volume object
// before being refused, the first mount would lose its write access, and the checks below would
// show it.
TEST(VolumeLifecycle, SecondMountIsRefusedAndTheFirstStaysUsable)
{
    Container c;
    const uint64_t oid = c.newfs();
    zemt_t *fs = nullptr;
    ASSERT_EQ(zemt_mount(c.nx(), oid, nullptr, &fs), 0);
    const uint64_t mounted_at = fs->zm_mount_time;
    // The references are counted before the second attempt, so one taken and not given back by the
    // refusal would show as a difference.
    const uint32_t refs = fs->zm_obj.o_refcnt;
    LogCapture logs;
    zemt_t *again = reinterpret_cast<zemt_t *>(1);
    fs_mount_options_t ro{ZMNT_RDONLY, 0};
    EXPECT_EQ(zemt_mount(c.nx(), oid, &ro, &again), ZE_EBUSY);
    EXPECT_EQ(again, nullptr);
    EXPECT_TRUE(logs.contains("already mounted"));
    // The first mount is as it was: same object state, same references, its
    // trees held, still writable.
    EXPECT_EQ(fs->zm_mount_time, mounted_at);
    EXPECT_EQ(fs->zm_obj.o_refcnt, refs);
    EXPECT_EQ(fs->zm_readonly, 0u);
    EXPECT_EQ(fs->zm_rec.state_flags & (ZEMT_STATE_MOUNTING | ZEMT_STATE_UNMOUNTED), 0u);
    ASSERT_NE(fs->zm_rec.root_tree, nullptr);
    uint64_t xid = 0;
    // The arguments for the kind of operation and the amounts must be the same when the
    // transaction is left below.
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid), 0);
    jobj_inode_t *dir = nullptr;
    EXPECT_EQ(fs_obj_create(fs, fs_root_dir(fs), reinterpret_cast<const uint8_t *>("after"), 0, fs_alloc_obj_id(fs), 040755, 0, 0, 0,
                            &dir, xid),
              0);
    // The creation hands its inode to the caller, who has to release it; here that happens before
    // the transaction is left.
    inode_release(dir);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid), 0);
    // The entry was created with a name length of 0 and a terminated string. Finding it with the
    // full 5 bytes shows that the whole name was stored.
    jobj_drec_t *found = lookup_dir_entry(fs, fs_root_dir(fs), reinterpret_cast<const uint8_t *>("after"), 5);
    EXPECT_NE(found, nullptr);
    if (found)
        jobj_release(&found->hdr);
    // Deletion is refused while mounted.
    EXPECT_EQ(zemt_deletefs(c.nx(), 0, nullptr), ZE_EBUSY);
    EXPECT_TRUE(logs.contains("already mounted/deleting"));
    zemt_unmount(fs);
    EXPECT_EQ(fs->zm_rec.state_flags & ZEMT_STATE_UNMOUNTED, ZEMT_STATE_UNMOUNTED);
    ASSERT_EQ(zemt_mount(c.nx(), oid, nullptr, &fs), 0);
    zemt_unmount(fs);
}

// Goes through the refusals that do not depend on a mounted or encrypted volume: a slot outside
// the table, a free slot, a superblock that disagrees with the table, and a read-only container.
TEST(VolumeLifecycle, DeleteRefusals)
{
    Container c;
    const uint64_t oid = c.newfs();
    const uint32_t max = c.nx()->nx_raw->nx_max_file_systems;
    EXPECT_EQ(zemt_deletefs(c.nx(), max, nullptr), ZE_EINVAL);
    EXPECT_EQ(zemt_deletefs(c.nx(), 1, nullptr), ZE_EINVAL); // free slot
    // The table and the superblock disagree on the slot.
    zemt_t *fs = nullptr;
    ASSERT_EQ(zemt_get(c.nx(), oid, &fs), 0);
    // The volume sits in slot 0 but now claims slot 2. The deletion must notice this and stop
    // before the wrong table entry is cleared.
    ASSERT_EQ(change_sb(fs, [](zemt_sb_t *sb) { sb->zemt_fs_index = 2; }), 0);
    {
        LogCapture logs;
        EXPECT_EQ(zemt_deletefs(c.nx(), 0, nullptr), ZE_EIO);
        EXPECT_TRUE(logs.contains("nx and zemt superblock disagree on fs_idx, nx_idx=0"));
    }
    // The right index is restored before the remaining checks, which need a volume that could be
    // deleted. The refusal must not have left the deleted flag set either.
    ASSERT_EQ(change_sb(fs, [](zemt_sb_t *sb) { sb->zemt_fs_index = 0; }), 0);
    EXPECT_EQ(fs->zm_rec.state_flags & ZEMT_STATE_DELETED, 0u);
    // Counted while this test holds one reference. The count at the end is taken in the same way
    // after zemt_get, so the two can be compared directly.
    const uint32_t refs = fs->zm_obj.o_refcnt;
    zemt_release(fs);

    // A read-only container.
    ASSERT_EQ(c.v.remount("ro"), 0);
    EXPECT_EQ(zemt_deletefs(c.nx(), 0, nullptr), ZE_EROFS);
    ASSERT_EQ(c.v.remount(), 0);
    EXPECT_EQ(volume_table(c.nx())[0], oid);
    ASSERT_EQ(zemt_get(c.nx(), oid, &fs), 0);
    EXPECT_EQ(fs->zm_obj.o_refcnt, refs); // no reference left behind by a refusal
    zemt_release(fs);
}

// Follows one volume from creation to the reuse of its slot, once with B-trees and once with
// multi-level trees. The measure is the free count, which must return to the baseline both in
// memory and after another remount.
TEST(VolumeLifecycle, DeleteThroughTheReaperGivesBackEveryBlock)
{
    for (uint32_t type : {uint32_t(OBJ_TYPE_BTREE), uint32_t(OBJ_TYPE_MTREE)}) {
        SCOPED_TRACE(type);
        Container c;
        zemt_newfs_options_t o = defaults();
        o.zno_fstree_type = type;
        o.zno_extentref_type = o.zno_snap_meta_type = OBJ_PHYSICAL | type;
        const uint64_t oid = c.newfs(&o);
        zemt_t *fs = nullptr;
        ASSERT_EQ(zemt_mount(c.nx(), oid, nullptr, &fs), 0);
        // Some records: a few directories.
        for (int i = 0; i < 40; i++) {
            uint64_t xid = 0;
            // A transaction for each directory, so the trees grow over many small updates instead
            // of one large one.
            ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid), 0);
            const std::string name = "dir" + std::to_string(i);
            jobj_inode_t *d = nullptr;
            ASSERT_EQ(fs_obj_create(fs, fs_root_dir(fs), reinterpret_cast<const uint8_t *>(name.c_str()), 0, fs_alloc_obj_id(fs), 040755, 0, 0, 0, &d, xid),
                      0);
            inode_release(d);
            ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid), 0);
        }
        // Once committed (virtual nodes get their blocks when written), the
        // allocation count is what the trees hold, a multi-level tree's
        // object and level trees included.
        ASSERT_EQ(tx_finish(c.nx(), TXF_WAIT), 0);
        {
            LogCapture logs;
            EXPECT_EQ(sanity_check_alloced_blocks(fs), 0);
            EXPECT_FALSE(logs.contains("fs_alloc_count mismatch"));
        }
        zemt_unmount(fs);
        ASSERT_TRUE(settle_frees(c.nx()));
        // Shows that the volume really occupies blocks. Without this, the later comparison with
        // the baseline could pass even if nothing had been given back.
        EXPECT_LT(volume_free_count(c.nx()), c.baseline);

        uint64_t reap = 0;
        // The deletion empties the slot and queues the volume, and the blocks come back later. The
        // identifier returned here is what nx_reaper takes below to finish this one reap.
        ASSERT_EQ(zemt_deletefs(c.nx(), 0, &reap), 0);
        EXPECT_NE(reap, 0u);
        EXPECT_EQ(volume_table(c.nx())[0], 0u);
        // Deleted but not yet reaped: no mount.
        EXPECT_EQ(zemt_mount(c.nx(), oid, nullptr, &fs), ZE_ENOENT);
        // The slot is already empty, so a second deletion is refused like that of any free slot.
        EXPECT_EQ(zemt_deletefs(c.nx(), 0, nullptr), ZE_EINVAL);
        // The deletion is committed: a remount loads that checkpoint (the
        // queued volume's trees keep their ephemeral state in it) and the
        // reap goes on from there.
        const uint64_t deleted_at = c.nx()->nx_raw->nx_o.o_xid;
        ASSERT_EQ(c.v.remount(), 0);
        EXPECT_EQ(c.nx()->nx_raw->nx_o.o_xid, deleted_at);
        EXPECT_EQ(volume_table(c.nx())[0], 0u);
        ASSERT_EQ(nx_reaper(c.nx(), reap), 0);
        ASSERT_TRUE(settle_frees(c.nx()));
        // Compared once before and once after a remount, so that a count which is right in memory
        // but not in the committed container would be noticed.
        EXPECT_EQ(volume_free_count(c.nx()), c.baseline);
        EXPECT_EQ(nx_check(c.nx()), 0);
        ASSERT_EQ(c.v.remount(), 0);
        EXPECT_EQ(volume_free_count(c.nx()), c.baseline);
        EXPECT_EQ(nx_check(c.nx()), 0);
        // The slot is free for a new volume.
        EXPECT_NE(c.newfs(), 0u);
    }
}

// The volume is made with make_volume because zemt_newfs gives ZE_ENOTSUP for encryption. The
// second deletion at the end must fail in the same way as the first, which it would not if the
// first had left the deleted flag or an empty slot behind.
TEST(VolumeLifecycle, EncryptedVolumeRefusedForDeletionStaysUsable)
{
    Container c;
    VolumeOptions vo;
    vo.encrypted = true;
    zemt_t *fs = nullptr;
    ASSERT_EQ(make_volume(c.nx(), vo, &fs), 0);
    const uint64_t oid = obj_oid(&fs->zm_obj);
    zemt_release(fs);
    EXPECT_EQ(zemt_deletefs(c.nx(), 0, nullptr), ZE_ENOTSUP);
    EXPECT_EQ(volume_table(c.nx())[0], oid);
    // Neither deleted nor left half-way: it mounts, and is refused the same
    // way again.
    ASSERT_EQ(zemt_mount(c.nx(), oid, nullptr, &fs), 0);
    EXPECT_EQ(fs->zm_rec.state_flags & ZEMT_STATE_DELETED, 0u);
    zemt_unmount(fs);
    EXPECT_EQ(zemt_deletefs(c.nx(), 0, nullptr), ZE_ENOTSUP);
}

namespace {

// Stands in for the container's class lookup and fails for volume objects alone. The type is
// masked out of the flags first, so a volume is recognised whatever storage bits accompany it, and
// other types go on to the normal lookup.
int refuse_volumes(uint32_t type_flags, uint32_t *type_inout, obj_class_t *out)
{
    if ((type_flags & OBJ_TYPE_MASK) == OBJ_TYPE_FS)
        return ZE_EINVAL;
    return obj_class_lookup(type_flags, type_inout, out);
}

} // namespace

TEST(VolumeLifecycle, ReaperRefusalKeepsTheVolume)
{
    Container c;
    const uint64_t oid = c.newfs();
    // Installed after the volume was created and removed right after the deletion, so that the
    // failure hits just the step that queues the volume for the reaper.
    c.nx()->nx_class_lookup = refuse_volumes;
    LogCapture logs;
    // An arbitrary non-zero value, to show that a failed deletion does not write to the caller's
    // identifier.
    uint64_t reap = 77;
    EXPECT_EQ(zemt_deletefs(c.nx(), 0, &reap), ZE_EINVAL);
    c.nx()->nx_class_lookup = nullptr;
    EXPECT_TRUE(logs.contains("failed to add file system to reaper"));
    EXPECT_EQ(reap, 77u);
    EXPECT_EQ(volume_table(c.nx())[0], oid);
    // Committed as it was, still mountable, and deletable once the reaper takes it.
    ASSERT_EQ(c.v.remount(), 0);
    EXPECT_EQ(volume_table(c.nx())[0], oid);
    zemt_t *fs = nullptr;
    ASSERT_EQ(zemt_mount(c.nx(), oid, nullptr, &fs), 0);
    zemt_unmount(fs);
    // The same volume that was refused is now deleted and reaped, and the return to the baseline
    // shows that the failed attempt did not hold on to any blocks.
    ASSERT_EQ(zemt_deletefs(c.nx(), 0, &reap), 0);
    ASSERT_EQ(nx_reaper(c.nx(), reap), 0);
    ASSERT_TRUE(settle_frees(c.nx()));
    EXPECT_EQ(volume_free_count(c.nx()), c.baseline);
}

// The check treats a volume named exactly "Data" differently: with a wrong count it still returns
// 0 and logs nothing. "Data2" shows that the comparison is on the whole name and not on a prefix.
TEST(VolumeLifecycle, AllocationCountCheck)
{
    Container c;
    zemt_newfs_options_t o = defaults();
    std::strcpy(o.zno_name, "Data");
    const uint64_t data = c.newfs(&o);
    std::strcpy(o.zno_name, "Data2");
    const uint64_t other = c.newfs(&o);
    for (uint64_t oid : {data, other}) {
        zemt_t *fs = nullptr;
        ASSERT_EQ(zemt_mount(c.nx(), oid, nullptr, &fs), 0);
        LogCapture logs;
        EXPECT_EQ(sanity_check_alloced_blocks(fs), 0);
        // The count is first seen to be right, then made too high by 5, so the second result can
        // come from nothing but this change.
        fs->zm_sb->zemt_fs_alloc_count += 5; // in memory only
        const int err = sanity_check_alloced_blocks(fs);
        const bool named_data = oid == data;
        EXPECT_EQ(err, named_data ? 0 : ZE_EINVAL);
        EXPECT_EQ(logs.contains("fs_alloc_count mismatch: fs root nodes 1 extent 1 omap 1 snap_meta 1 udata: 0"),
                  !named_data);
        // Put back before the unmount, so that the false count is not carried into the volume.
        fs->zm_sb->zemt_fs_alloc_count -= 5;
        zemt_unmount(fs);
    }
}

namespace {

// Both buffers start as zeros, so a read that delivered nothing would also count as blank; the
// test therefore looks at the number of writes as well.
bool block0_blank(TestDevice &dev)
{
    std::vector<uint8_t> b(4096), zero(4096);
    dev.read_bytes(0, b.data(), b.size());
    return b == zero;
}

} // namespace

// Drives the combined calls through a whole life of one volume: format, create and mount in one
// step, then unmount, then two mounts of the existing volume. A bad option word has to be found
// before the format, as the format would overwrite the device.
TEST(VolumeEntryWrappers, FormatCreateMountAndUnmountOneVolume)
{
    auto dev = make_container_device(4096, 262144);
    zemt_t *fs = nullptr;
    // A word no parser knows: nothing is touched.
    EXPECT_EQ(format_and_create_volume(nullptr, dev->handle(), 0, "arg", "nosuchword", nullptr, &fs), ZE_EINVAL);
    EXPECT_EQ(fs, nullptr);
    EXPECT_EQ(dev->calls(DevOp::Write), 0u);
    EXPECT_TRUE(block0_blank(*dev));

    // "volname=" wins over the argument; the volume comes back mounted.
    ASSERT_EQ(format_and_create_volume(nullptr, dev->handle(), 4096, "arg", "volname=Fotos,case=insensitive",
                                       nullptr, &fs),
              0);
    ASSERT_NE(fs, nullptr);
    EXPECT_STREQ(fs->zm_sb->zemt_volname, "Fotos");
    EXPECT_EQ(fs->zm_sb->zemt_incompatible_features, ZEMT_INCOMPAT_CASE_INSENSITIVE);
    EXPECT_NE(fs->zm_mount_time, 0u);
    EXPECT_EQ(fs->zm_obj.o_refcnt, 1u); // the creation's own reference is gone
    EXPECT_EQ(nx_block_size(fs->zm_nx), 4096u);
    ASSERT_NE(fs_root_dir(fs), nullptr);
    const uint64_t oid = obj_oid(&fs->zm_obj);
    // One call ends both the volume and its container, so the identifier is read beforehand for
    // comparison with the next mount.
    unmount_container_and_volume(fs);

    EXPECT_EQ(mount_container_and_volume(nullptr, dev->handle(), "bogus", &fs), ZE_EINVAL);
    // A single "ro" reaches both levels: the container is mounted read-only, and the volume
    // follows it.
    ASSERT_EQ(mount_container_and_volume(nullptr, dev->handle(), "ro", &fs), 0);
    EXPECT_EQ(obj_oid(&fs->zm_obj), oid);
    EXPECT_EQ(fs->zm_readonly, 1u);
    EXPECT_NE(fs->zm_nx->nx_readonly, 0u);
    unmount_container_and_volume(fs);

    ASSERT_EQ(mount_container_and_volume(nullptr, dev->handle(), nullptr, &fs), 0);
    EXPECT_EQ(fs->zm_readonly, 0u);
    EXPECT_EQ(nx_check(fs->zm_nx), 0);
    unmount_container_and_volume(fs);
}

// A combined call that fails half-way has to undo the steps that had succeeded. The caller gets
// null and so has no container to unmount; the closed device is the sign that it was done.
TEST(VolumeEntryWrappers, FailuresLeaveNothingMounted)
{
    // A container without volumes: 2, and the container is unmounted without
    // writing.
    auto dev = make_container_device(4096, 262144);
    nx_t *nx = nullptr;
    ASSERT_EQ(format_device(*dev, &nx), 0);
    nx_unmount(nx);
    // Taken after the format and its unmount, so any write counted later must come from the failed
    // mount.
    const uint64_t writes = dev->calls(DevOp::Write);
    zemt_t *fs = reinterpret_cast<zemt_t *>(1);
    EXPECT_EQ(mount_container_and_volume(nullptr, dev->handle(), nullptr, &fs), ZE_ENOENT);
    EXPECT_EQ(fs, nullptr);
    EXPECT_TRUE(dev->closed());
    EXPECT_EQ(dev->calls(DevOp::Write), writes);

    // A creation refused after the format: the container is left unmounted
    // and unwritten by the failure.
    auto dev2 = make_container_device(4096, 262144);
    // The empty argument and the absent option words leave the volume without a name, which the
    // creation refuses with ZE_ECORRUPT. By then the format has already succeeded, so there is a
    // container to take down.
    EXPECT_EQ(format_and_create_volume(nullptr, dev2->handle(), 0, "", nullptr, nullptr, &fs), ZE_ECORRUPT);
    EXPECT_EQ(fs, nullptr);
    EXPECT_TRUE(dev2->closed());
}

TEST(VolumeEntryWrappers, UnmountCommitsAnEncryptedVolumesChangesWhileItIsMounted)
{
    // The last flush of a container refuses dirty encrypted objects of a
    // volume that is no longer mounted; the wrapper commits before the
    // volume goes.
    auto dev = make_container_device(4096, 262144);
    {
        // The setup has its own scope and unmounts fully, so the volume below is loaded from the
        // device and shares no objects with this one.
        nx_t *nx = nullptr;
        ASSERT_EQ(format_device(*dev, &nx), 0);
        VolumeOptions vo;
        vo.encrypted = true;
        vo.root_dirs = true;
        zemt_t *fs = nullptr;
        ASSERT_EQ(make_volume(nx, vo, &fs), 0);
        // The volume was made with its directories, which hold on to inodes, so they are released
        // before the volume itself.
        fs_release_dirs(fs);
        zemt_release(fs);
        nx_unmount(nx);
    }
    zemt_t *fs = nullptr;
    ASSERT_EQ(mount_container_and_volume(nullptr, dev->handle(), nullptr, &fs), 0);
    ASSERT_EQ(zemt_is_unencrypted(fs), false);
    fs_create_req_t req{};
    // The request starts zeroed, so fields not set here are 0 or null. On success it returns the
    // new inode, and the caller must release it.
    req.fs = fs;
    req.parent = fs_root_dir(fs);
    ASSERT_NE(req.parent, nullptr);
    req.name = reinterpret_cast<const uint8_t *>("kept");
    req.name_len = 4;
    req.mode = 040755;
    ASSERT_EQ(fs_obj_create_do(&req), 0);
    inode_release(req.inode);
    // Set up just before the unmount, so the messages it collects are those of the unmount and its
    // flush.
    LogCapture logs;
    unmount_container_and_volume(fs);
    EXPECT_FALSE(logs.contains("failed to flush"));

    // The directory is looked up through a new mount, so it can be found only if the unmount
    // really committed it. Read-only is enough for this and keeps the second mount from adding
    // changes of its own.
    ASSERT_EQ(mount_container_and_volume(nullptr, dev->handle(), "ro", &fs), 0);
    jobj_drec_t *d = lookup_dir_entry(fs, fs_root_dir(fs), reinterpret_cast<const uint8_t *>("kept"), 4);
    EXPECT_NE(d, nullptr);
    if (d)
        jobj_release(&d->hdr);
    unmount_container_and_volume(fs);
}
