// The record iterator of the volume layer (selection by identifier and
// kind, early stop, malformed records) and the two name comparators.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/tree.h"
#include "tests/support/fake_objcache_logs.h"
#include "tests/support/jobj_samples.h"
#include "tests/support/records_volume_test.h"

using namespace zemt_test;

namespace {

// What a walk saw: (identifier, kind) per record, and when to stop.
struct Seen {
    std::vector<std::pair<uint64_t, uint8_t>> recs;
    size_t stop_after = 0; // 0: never
    int stop_with = 0;
};

int collect(jobj_t *j, void *arg)
{
    auto *s = static_cast<Seen *>(arg);
    s->recs.emplace_back(j->oid, j->kind);
    return s->stop_after && s->recs.size() == s->stop_after ? s->stop_with : 0;
}

class JobjIterate : public RecordsVolumeTest {
protected:
    void SetUp() override
    {
        RecordsVolumeTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Object 7: an inode, two attributes, three extents, a directory
        // record; objects 6 and 8 around it.
        for (const JobjPtr &r : {make_inode(6, 2, 0100644), make_inode(7, 2, 040755), make_xattr(7, "a", "x"),
                           make_xattr(7, "b", "y"), make_fext(7, 8192, 4096, 300), make_fext(7, 0, 4096, 100),
                           make_fext(7, 4096, 4096, 200), make_drec(7, "f", 8, 8, false), make_inode(8, 7, 0100644)})
            ASSERT_EQ(insert_jobj(fs(), FS_TREE_ROOT, r.get(), vol->xid()), 0);
    }

    Seen walk(const jobj_t *start, int *err, uint64_t xid = 0, size_t stop_after = 0, int stop_with = 0)
    {
        Seen s;
        s.stop_after = stop_after;
        s.stop_with = stop_with;
        *err = iterate_jobjs(fs(), FS_TREE_ROOT, xid, start, collect, &s);
        return s;
    }
};

using Ids = std::vector<std::pair<uint64_t, uint8_t>>;

TEST_P(JobjIterate, SelectsByIdentifierAndKind)
{
    int err;
    // The all-ones offset sorts before the first extent: exactly the extents, in offset order.
    Seen ext = walk(make_fext(7, FEXT_OFFSET_FIRST, 0, 0).get(), &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ext.recs, (Ids{{7, JOBJ_FILE_EXTENT}, {7, JOBJ_FILE_EXTENT}, {7, JOBJ_FILE_EXTENT}}));

    // Kind 0: every record of the object, then it stops at object 8.
    Seen all7 = walk(make_plain(JOBJ_ANY, 7).get(), &err, vol->xid());
    EXPECT_EQ(err, 0);
    EXPECT_EQ(all7.recs, (Ids{{7, JOBJ_INODE},
                              {7, JOBJ_XATTR},
                              {7, JOBJ_XATTR},
                              {7, JOBJ_FILE_EXTENT},
                              {7, JOBJ_FILE_EXTENT},
                              {7, JOBJ_FILE_EXTENT},
                              {7, JOBJ_DIR_RECORD}}));

    // An empty name sorts before every name: all attributes.
    Seen xattrs = walk(make_xattr(7, "", "").get(), &err);
    EXPECT_EQ(xattrs.recs, (Ids{{7, JOBJ_XATTR}, {7, JOBJ_XATTR}}));

    // Identifier 0 with kind 0: everything.
    Seen every = walk(make_plain(JOBJ_ANY, 0).get(), &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(every.recs.size(), 9u);

    // A start after the last record, and an object without records.
    EXPECT_TRUE(walk(make_plain(JOBJ_ANY, 9).get(), &err).recs.empty());
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(walk(make_fext(6, FEXT_OFFSET_FIRST, 0, 0).get(), &err).recs.empty());
    EXPECT_EQ(err, 0);
}

TEST_P(JobjIterate, CallbackResultEndsTheWalk)
{
    int err;
    Seen s = walk(make_plain(JOBJ_ANY, 0).get(), &err, 0, 2, 55);
    EXPECT_EQ(err, 55);
    EXPECT_EQ(s.recs.size(), 2u);
}

TEST_P(JobjIterate, MalformedRecordGivesItsParseStatus)
{
    // An inode whose value is short of the fixed part.
    obj_t *t;
    ASSERT_EQ(fs_get_tree_current(fs(), FS_TREE_ROOT, vol->xid(), &t), 0);
    const uint64_t hdr = jkey_make(7, JOBJ_DSTREAM_ID);
    const uint8_t val[2] = {1, 0};
    ASSERT_EQ(tree_insert(t, 0, &hdr, sizeof hdr, val, sizeof val, vol->xid()), 0);
    obj_release(t);
    int err;
    objcache_test::Logs logs;
    Seen s = walk(make_plain(JOBJ_ANY, 7).get(), &err);
    EXPECT_EQ(err, ZE_ECORRUPT);
    EXPECT_EQ(s.recs.size(), 3u) << "the records before it were visited";
}

TEST_P(JobjIterate, ExtentReferenceTree)
{
    for (uint64_t b : {500u, 100u, 300u}) {
        JobjPtr p = make_phys_ext(b, 10, PEXT_KIND_NEW, 16, 1);
        ASSERT_EQ(insert_jobj(fs(), FS_TREE_EXTENTREF, p.get(), vol->xid()), 0);
    }
    std::vector<uint64_t> starts;
    auto cb = [](jobj_t *j, void *arg) {
        static_cast<std::vector<uint64_t> *>(arg)->push_back(j->oid);
        return j->kind == JOBJ_PHYS_EXTENT && reinterpret_cast<jobj_phys_ext_t *>(j)->len == 10 ? 0 : 1;
    };
    EXPECT_EQ(iterate_jobjs(fs(), FS_TREE_EXTENTREF, 0, make_plain(JOBJ_ANY, 0).get(), cb, &starts), 0);
    EXPECT_EQ(starts, (std::vector<uint64_t>{100, 300, 500}));
    int err = iterate_jobjs(fs(), 9, 0, make_plain(JOBJ_ANY, 0).get(), cb, &starts);
    EXPECT_EQ(err, ZE_EINVAL);
}

INSTANTIATE_TEST_SUITE_P(TreeTypes, JobjIterate, ::testing::Values(2u, 4u), tree_type_name);

TEST(NameCompare, Table)
{
    struct {
        const char *a, *b;
        size_t n;
        int cmp, ncmp; // signs
    } cases[] = {
        {"abc", "abc", 3, 0, 0},   {"abc", "abd", 3, -1, -1}, {"abd", "abc", 2, 1, 0},
        {"ab", "abc", 3, -1, -1},  {"", "", 5, 0, 0},         {"\xff", "a", 1, 1, 1},
        {"abcx", "abcy", 3, -1, 0}, {"a", "b", 0, -1, 0},
    };
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(sign(zemt_strcmp(c.a, c.b)), c.cmp);
        EXPECT_EQ(sign(zemt_strncmp(c.a, c.b, c.n)), c.ncmp);
    }
    EXPECT_EQ(zemt_strcmp("ab", "abc"), -'c') << "first minus second";
    EXPECT_EQ(zemt_strcmp("\x80", "\x01"), 0x7f) << "unsigned bytes";
    // A NUL in both ends the comparison, whatever follows it.
    EXPECT_EQ(zemt_strncmp("a\0x", "a\0y", 3), 0);
}

} // namespace
