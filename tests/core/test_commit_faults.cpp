// A commit that meets a failing device write or barrier: whatever the
// failed commit had already written, the container's last durable
// checkpoint must still be whole, so the device as it stands (every write
// landed) mounts at that checkpoint or a newer whole one and checks clean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_data.h"
#include "nx/fs_inode.h"
#include "nx/nx_check.h"
#include "nx/nx_mount.h"
#include "nx/tx.h"
#include "tests/support/extent_census.h"
#include "tests/support/file_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint64_t B = 4096;

void add_file(zemt_t *fs, const std::string &name, uint64_t len, uint32_t seed)
{
    int err = 0;
    jobj_inode_t *ino = create_object(fs, nullptr, name, 0100644, &err);
    ASSERT_NE(ino, nullptr) << err;
    std::vector<uint8_t> bytes = pattern(len, seed);
    uint64_t n = bytes.size();
    EXPECT_EQ(fs_write_file(fs, ino, 0, bytes.data(), &n), 0);
    inode_release(ino);
}

// The device with every write made so far, as a file would hold it.
std::unique_ptr<TestDevice> as_written(const TestDevice &dev)
{
    std::vector<PendingChoice> all;
    for (size_t i = 0; i < dev.pending_writes(); i++)
        all.push_back({i});
    return dev.crash_image(dev.barriers(), all);
}

// The k-th write (or barrier) of a commit fails. Its record goes back and
// the manager refuses further work, but the writes it made before stay on
// the device; they may reuse blocks that only checkpoints older than the
// last durable one still name (block 0's among them), never blocks of the
// last durable checkpoint itself.
class CommitFaultSweep : public ::testing::TestWithParam<DevOp> {};

TEST_P(CommitFaultSweep, LastDurableCheckpointStaysWhole)
{
    const DevOp op = GetParam();
    unsigned hits = 0, bad = 0;
    uint64_t k = 1;
    for (; k < 400; k++) {
        SCOPED_TRACE("write " + std::to_string(k));
        VolumeFixture v(with_root_dirs());
        ASSERT_EQ(v.setup_error, 0);
        for (int i = 0; i < 8; i++)
            add_file(v.fs, "a" + std::to_string(i), 3 * B + 17, i);
        ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
        ASSERT_TRUE(settle_frees(v.nx));
        ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
        const uint64_t durable = tx_durable_xid(v.nx);

        for (int i = 0; i < 8; i++)
            add_file(v.fs, "b" + std::to_string(i), 2 * B + 5, 40 + i);
        v.dev->fail(op, v.dev->calls(op) + k, ZE_EIO);
        const size_t mark = v.dev->log().size();
        const int cerr = tx_finish(v.nx, TXF_WAIT);
        bool injected = false;
        for (size_t i = mark; i < v.dev->log().size(); i++)
            injected |= v.dev->log()[i].result != 0;
        v.dev->clear_faults();
        if (!injected) {
            EXPECT_EQ(cerr, 0);
            break;
        }
        hits++;
        std::unique_ptr<TestDevice> img = as_written(*v.dev);
        nx_t *nx = nullptr;
        ASSERT_EQ(mount_device(*img, &nx, "ro"), 0);
        // The failed commit's superblock never reached the ring, or reached
        // it only after the failure and is then the newest whole one.
        EXPECT_GE(nx->nx_raw->nx_o.o_xid, durable);
        int cr = nx_check(nx);
        if (cr)
            bad++;
        EXPECT_EQ(cr, 0) << "commit error " << cerr;
        nx_unmount(nx);
    }
    EXPECT_GT(hits, 0u);
    EXPECT_EQ(bad, 0u);
    EXPECT_LT(k, 400u);
}

INSTANTIATE_TEST_SUITE_P(Ops, CommitFaultSweep, ::testing::Values(DevOp::Write, DevOp::Barrier),
                         [](const auto &info) { return info.param == DevOp::Write ? "write" : "barrier"; });

} // namespace
