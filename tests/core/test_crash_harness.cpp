// Every one-operation workload of the crash harness, and seeded samples of
// the two- and three-operation ones; ZEMT_TEST_SCALE widens the samples
// (every two-operation workload from scale 8) and the cuts of each interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "nx/fs_data.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/dstream.h"
#include "nx/tx.h"
#include "tests/common/test_env.h"
#include "tests/support/crash_harness.h"
#include "tests/support/file_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// Feeds sequences of operation numbers to the crash harness and adds the outcomes up in one
// CrashTotals per test, which is reported at the end. A workload is a list of operation indexes
// with a commit setting and a seed. Seeds come from seed(), so a sample can be drawn again in the
// same order. A workload that run_crash_workload turns down counts as skipped and not as a
// failure. The last test uses no harness run and checks one attribute write directly.
class CrashHarness : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no workload starts when the
    // harness could not be set up.
    void SetUp() override { ASSERT_EQ(crash_start_error(), 0); }
};

TEST_F(CrashHarness, EveryOneOperationWorkload)
{
    CrashTotals t;
    // Stops at the first failing operation, so the report is not buried under later ones.
    for (size_t a = 0; a < crash_op_count() && !HasFailure(); a++)
        if (!run_crash_workload({a}, 0, seed(1) + a, &t))
            t.skipped++;
    report_crash_totals("one operation", t);
}

TEST_F(CrashHarness, TwoOperationWorkloads)
{
    // Every ordered pair is listed, an operation with itself included, once for each of two commit
    // settings. With N operations that is 2 * N * N entries.
    std::vector<std::pair<std::vector<size_t>, unsigned>> all;
    for (size_t a = 0; a < crash_op_count(); a++)
        for (size_t b = 0; b < crash_op_count(); b++)
            for (unsigned c = 0; c < 2; c++)
                all.push_back({{a, b}, c});
    std::mt19937_64 rng(seed(2));
    std::shuffle(all.begin(), all.end(), rng);
    // Scale 1 runs 40 of the shuffled entries and scale 2 runs 80.
    const size_t want = scale() >= 8 ? all.size() : std::min(all.size(), size_t(40) * scale());
    CrashTotals t;
    for (size_t i = 0; i < want; i++)
        if (!run_crash_workload(all[i].first, all[i].second, seed(2) + i, &t))
            t.skipped++;
    report_crash_totals("two operations", t);
}

TEST_F(CrashHarness, SampledThreeOperationWorkloads)
{
    std::mt19937_64 rng(seed(3));
    CrashTotals t;
    const unsigned want = 10 * scale();
    for (unsigned i = 0; i < want; i++) {
        const std::vector<size_t> seq = crash_draw_workload(3, rng);
        const unsigned commits = unsigned(rng() % 4);
        // The generator is shared by the sequence, the commit setting and the seed. Changing the
        // order of the draws changes every later workload.
        if (!run_crash_workload(seq, commits, rng(), &t))
            t.skipped++;
    }
    report_crash_totals("three operations", t);
}

// Found by the harness: a value written into a stream went through a
// stand-in inode whose blank record replaced the owner's (mode 0).
TEST(CrashHarnessRegression, StreamAttributeKeepsItsOwnersInode)
{
    VolumeFixture v(with_root_dirs(), 8192);
    ASSERT_EQ(v.setup_error, 0);
    jobj_inode_t *f = create_object(v.fs, nullptr, "f", 0100644);
    ASSERT_NE(f, nullptr);
    const uint64_t id = f->hdr.oid;
    // The sizes differ, so a file that took over the attribute's length would show up in the
    // checks.
    const std::vector<uint8_t> data = pattern(4096, 4), value = pattern(6000, 5);
    uint64_t n = data.size();
    ASSERT_EQ(fs_write_file(v.fs, f, 0, data.data(), &n), 0);
    inode_release(f);
    // The file is committed first, so the attribute is added to an inode from an earlier
    // transaction.
    ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(v.fs, FS_TX_UPDATE, 4, 2, &xid), 0);
    ASSERT_EQ(fs_set_xattr(v.fs, id, "user.st", value.data(), value.size(), xid), 0);
    // Leaving repeats the kind and the amounts given on entry, with the xid that entry returned.
    ASSERT_EQ(fs_tx_leave(v.fs, FS_TX_UPDATE, 4, 2, xid), 0);
    auto check = [&](const char *when) {
        jobj_inode_t *i = fs_get_inode(v.fs, id);
        ASSERT_NE(i, nullptr) << when;
        EXPECT_EQ(i->mode, 0100644) << when;
        EXPECT_EQ(i->nchildren_or_nlink, 1) << when;
        const j_dstream_t *ds = inode_get_dstream(i);
        // A missing stream record counts as size 0 and fails the comparison instead of being
        // dereferenced.
        EXPECT_EQ(ds ? ds->size : 0, data.size()) << when;
        EXPECT_EQ(read_all(v.fs, i), data) << when;
        inode_release(i);
    };
    check("after setting");
    ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
    ASSERT_EQ(v.remount(), 0);
    // The first check can be served from memory. This one has to read what was committed.
    check("after mounting again");
}

} // namespace
