// Re-labelling a directory's children for directory statistics: children
// that are not origins report to the new record (or stop reporting) and
// subdirectories are listed for their own children; an origin child's record
// is chained instead; a record naming a missing inode is passed over.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "nx/fs_drec.h"
#include "nx/fs_inode.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// The fixture keeps one transaction open from SetUp on, and the put_ helpers insert their records
// into the file-system tree under its xid, without going through the calls that normally create
// files. The bool parameter selects a case-insensitive or a case-sensitive volume. TearDown leaves
// the transaction as long as xid is nonzero, so a test that leaves it earlier must zero xid.
class DirStatKeys : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        VolumeOptions o;
        o.case_insensitive = GetParam();
        v = std::make_unique<VolumeFixture>(o);
        ASSERT_EQ(v->setup_error, 0);
        fs = v->fs;
        ASSERT_EQ(tx_enter(v->nx, &xid), 0);
        ASSERT_EQ(zemt_svc_modify(fs, xid), 0);
    }
    void TearDown() override
    {
        if (xid)
            tx_leave(v->nx, xid, 0x4);
    }

    void put_inode(uint64_t id, uint64_t parent, uint16_t mode, uint64_t flags, uint64_t key)
    {
        jobj_inode_t *i = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, id));
        i->parent_id = parent;
        i->private_id = id;
        i->mode = mode;
        i->internal_flags = flags;
        // A zero key adds no field at all. The field has to be set before insert_jobj, which is
        // handed the finished record.
        if (key) {
            ASSERT_EQ(xfield_blob_set(&i->xfields, INO_EXT_TYPE_DIR_STATS_KEY, 0x22, &key, sizeof key), 0);
        }
        ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &i->hdr, xid), 0);
        jobj_release(&i->hdr);
    }
    void put_entry(uint64_t dir, const char *name, uint64_t file)
    {
        jobj_drec_t *d = nullptr;
        // The name length includes the terminating NUL, so "file" is passed as 5 bytes.
        ASSERT_EQ(alloc_drec(fs, 1, reinterpret_cast<const uint8_t *>(name), std::strlen(name) + 1, dir, file, &d),
                  0);
        ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid), 0);
        jobj_release(&d->hdr);
    }
    void put_stats(uint64_t key, uint64_t chained)
    {
        jobj_dir_stats_t *s = reinterpret_cast<jobj_dir_stats_t *>(jobj_alloc(JOBJ_DIR_STATS, 0, key));
        s->chained_key = chained;
        ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &s->hdr, xid), 0);
        jobj_release(&s->hdr);
    }
    // The stored inode's reporting flag and key (0 without the field).
    std::pair<bool, uint64_t> reports(uint64_t id)
    {
        jobj_inode_t *i = fs_get_inode(fs, id);
        EXPECT_NE(i, nullptr);
        if (!i)
            return {false, 0};
        // The result of the field lookup is ignored, so this zero is what an inode without the
        // field reports.
        uint64_t key = 0;
        xfield_blob_get(&i->xfields, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &key, sizeof key);
        std::pair<bool, uint64_t> r{(i->internal_flags & INODE_MAINTAIN_DIR_STATS) != 0, key};
        inode_release(i);
        return r;
    }
    uint64_t chained(uint64_t key)
    {
        jobj_t *q = jobj_alloc(JOBJ_DIR_STATS, 0, key), *found = nullptr;
        EXPECT_EQ(lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &found), 0);
        jobj_release(q);
        // When no record is found the result is all ones, which cannot be mistaken for the
        // expected 0 or 800.
        uint64_t c = found ? reinterpret_cast<jobj_dir_stats_t *>(found)->chained_key : ~0ull;
        jobj_release(found);
        return c;
    }

    std::unique_ptr<VolumeFixture> v;
    zemt_t *fs = nullptr;
    uint64_t xid = 0;
};

TEST_P(DirStatKeys, ChildrenFollowTheOriginAndOriginsChain)
{
    // The modes are 040755 for directories (0x41ed) and 0100644 for the file (0x81a4). Record 900
    // starts with no chained key, so an 800 found there later can come only from the callback.
    put_inode(700, 2, 0x41ed, 0, 0);
    put_inode(701, 700, 0x81a4, 0, 0);                        // file
    put_inode(702, 700, 0x41ed, 0, 0);                        // subdirectory
    put_inode(703, 700, 0x41ed, INODE_DIR_STATS_ORIGIN, 900); // origin of its own
    put_stats(900, 0);
    put_entry(700, "file", 701);
    put_entry(700, "sub", 702);
    put_entry(700, "origin", 703);
    put_entry(700, "ghost", 704); // names no inode
    ASSERT_EQ(tx_leave(v->nx, xid, 0x4), 0);
    // Zeroing xid keeps TearDown from leaving the same transaction a second time.
    xid = 0;

    jobj_inode_t *dir = fs_get_inode(fs, 700);
    ASSERT_NE(dir, nullptr);
    id_list_t dirs{};
    // The context carries the new key and the list that collects subdirectories. No statistics
    // record 800 is inserted here, and the pass succeeds without one.
    dir_stat_keys_ctx_t ctx{800, &dirs};
    ASSERT_EQ(iterate_dir_children(fs, dir, fs_adjust_dir_stat_keys_cb, &ctx), 0);
    EXPECT_EQ(reports(701), std::make_pair(true, uint64_t(800)));
    EXPECT_EQ(reports(702), std::make_pair(true, uint64_t(800)));
    EXPECT_EQ(reports(703), std::make_pair(false, uint64_t(900))); // an origin keeps its own key
    EXPECT_EQ(chained(900), 800u);
    // Of the four entries only 702 is listed: 701 is a file, 703 is an origin and 704 has no
    // inode.
    ASSERT_EQ(dirs.count, 1u);
    EXPECT_EQ(dirs.ids[0], 702u);

    id_list_t again{};
    // Key 0 undoes the first pass: the flag is cleared, the key reads back as 0 and record 900 is
    // unchained. The fresh list shows that 702 is still collected when reporting is switched off.
    dir_stat_keys_ctx_t off{0, &again};
    ASSERT_EQ(iterate_dir_children(fs, dir, fs_adjust_dir_stat_keys_cb, &off), 0);
    EXPECT_EQ(reports(701), std::make_pair(false, uint64_t(0)));
    EXPECT_EQ(reports(702), std::make_pair(false, uint64_t(0)));
    EXPECT_EQ(chained(900), 0u);
    ASSERT_EQ(again.count, 1u);
    id_list_free(&dirs);
    id_list_free(&again);
    inode_release(dir);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DirStatKeys, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "CaseInsensitive" : "CaseSensitive");
                         });

} // namespace
