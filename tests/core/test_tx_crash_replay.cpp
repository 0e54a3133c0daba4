// Crash replay and fault injection over commits of object-map changes.
//
// The workload formats a container and commits random changes to the
// container's object map: mappings of one-block headerless payloads that name
// their oid and version, allocated near a fixed low block so that freed
// blocks are soon reused. A model keeps the mappings after every commit.
// Every crash image of the run (each prefix of the writes, and subsets of
// each barrier interval) must mount at a checkpoint whose mappings and
// payloads equal the model's, no older than the newest checkpoint whose
// superblock was on stable storage. A multi-level object map runs the same
// sweep, its recent changes stored as level trees every few commits.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <random>

#include "nx/btree.h"
#include "nx/checkpoint.h"
#include "nx/tree.h"
#include "nx/nx_mount.h"
#include "nx/omap.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/common/test_env.h"
#include "tests/support/crash_cuts.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/omap_levels.h"

using namespace zemt_test;

namespace {

constexpr uint32_t BS = 4096;
constexpr uint64_t FIRST_OID = 0x10000;
constexpr uint64_t HINT = 4000;

using Mappings = std::map<uint64_t, std::pair<uint64_t, uint64_t>>;   // oid -> (version, paddr)
using TestKeys = std::set<uint64_t>;

constexpr uint32_t TEST_TREE_TYPE = OBJ_PHYSICAL | OBJ_TYPE_BTREE;

int u64_cmp(void *, const void *a, uint32_t, const void *b, uint32_t, int *r)
{
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    *r = x < y ? -1 : x > y;
    return 0;
}

int test_tree_get(nx_t *nx, uint64_t xid, tree_t **t)
{
    return tree_get(nx, TEST_TREE_TYPE, nx->nx_raw->nx_test_oid, 0, BTREE_UINT64_KEYS, 0, OBJ_SUBTYPE_TEST, u64_cmp,
                    xid, t);
}

void payload(uint64_t oid, uint64_t version, uint8_t *buf)
{
    std::memset(buf, int((oid * 31 + version) & 0xff), BS);
    std::memcpy(buf, &oid, 8);
    std::memcpy(buf + 8, &version, 8);
}

struct Workload {
    std::unique_ptr<TestDevice> dev = make_container_device();
    std::map<uint64_t, Mappings> states;        // committed xid -> mappings
    std::map<uint64_t, TestKeys> trees;         // committed xid -> keys of the test tree (none: no tree)
    std::map<uint64_t, uint64_t> sb_epoch;      // committed xid -> epoch of its superblock write
    std::mt19937_64 rng;
    Mappings cur;
    TestKeys keys;
    bool have_tree = false;
    uint64_t reap_id = 0;       // the deleted tree's reap, still to run
    unsigned commits_done = 0;
    const char *format_words = nullptr;
    bool store_levels = false;  // the map is a multi-level tree: store its changes now and then

    // The test tree: created on the third commit, grown, deleted through the
    // reaper half-way, reaped on the commit after.
    int tree_step(nx_t *nx, uint64_t xid)
    {
        const unsigned c = commits_done;
        int err = 0;
        if (reap_id) {
            err = nx_reaper(nx, reap_id);
            reap_id = 0;
            return err;
        }
        if (c == 2) {
            tree_t *t = nullptr;
            err = tree_create(nx, TEST_TREE_TYPE, 0, BTREE_UINT64_KEYS, OBJ_SUBTYPE_TEST, BS, 8, 8, u64_cmp, xid, &t);
            if (err)
                return err;
            nx->nx_raw->nx_test_type = TEST_TREE_TYPE;
            nx->nx_raw->nx_test_oid = obj_oid(t);
            obj_release(t);
            have_tree = true;
        }
        if (!have_tree)
            return 0;
        tree_t *t = nullptr;
        if ((err = test_tree_get(nx, xid, &t)))
            return err;
        if (c >= 12 && c % 12 == 0) {
            err = tree_delete(t, xid, &reap_id);
            obj_release(t);
            if (!err) {
                nx->nx_raw->nx_test_oid = 0;
                nx->nx_raw->nx_test_type = 0;
                keys.clear();
                have_tree = false;
            }
            return err;
        }
        for (int i = 0; i < 60 && !err; i++) {
            uint64_t k = rng() % 100000, v = k * 3;
            if (keys.count(k))
                continue;
            err = tree_insert(t, 0, &k, 8, &v, 8, xid);
            if (!err)
                keys.insert(k);
        }
        nx->nx_raw->nx_test_oid = obj_oid(t);
        obj_release(t);
        return err;
    }

    explicit Workload(uint64_t seed, const char *words = nullptr)
        : rng(seed), format_words(words), store_levels(words && std::strstr(words, "omap=mtree"))
    {
    }

    // One transaction of 1 to 4 changes.
    int change(nx_t *nx)
    {
        uint64_t xid = 0;
        int err = tx_enter(nx, &xid);
        if (err)
            return err;
        unsigned n = 1 + rng() % 4;
        std::vector<uint8_t> buf(BS);
        for (unsigned i = 0; i < n && !err; i++) {
            uint64_t oid = FIRST_OID + rng() % 12;
            auto it = cur.find(oid);
            if (it != cur.end() && rng() % 4 == 0) {
                // The map frees the block of a record it removes.
                err = omap_delete_mapping(nx, oid, it->second.first, it->second.second, BS, 1, xid);
                if (!err)
                    cur.erase(it);
                continue;
            }
            if (it != cur.end() && it->second.first == xid)
                continue;
            uint64_t paddr = HINT, got = 0;
            err = spaceman_alloc(nx, SM_ALLOC_HINT, 1, xid, &paddr, &got);
            if (err)
                break;
            payload(oid, xid, buf.data());
            err = dev_write(nx->nx_dev, paddr, 1, buf.data(), nullptr);
            if (!err)
                err = omap_set_mapping(nx, oid, xid, OMAP_VAL_NOHEADER, BS, paddr, xid);
            if (!err && it != cur.end()) {
                err = omap_delete_mapping(nx, oid, it->second.first, it->second.second, BS, 0, xid);
            }
            if (!err)
                cur[oid] = {xid, paddr};
        }
        if (!err)
            err = tree_step(nx, xid);
        uint32_t levels = 0;
        if (!err && store_levels && commits_done % 5 == 4)
            err = omap_store_changes(nx, xid, &levels);
        int lerr = tx_leave(nx, xid, TXF_COMMIT);
        if (!err && !lerr)
            commits_done++;
        return err ? err : lerr;
    }

    void record(nx_t *nx)
    {
        uint64_t x = nx->nx_raw->nx_o.o_xid;
        states[x] = cur;
        trees[x] = have_tree ? keys : TestKeys{};
        sb_epoch[x] = dev->barriers();
    }

    void workload(unsigned commits)
    {
        nx_t *nx = nullptr;
        testing::internal::CaptureStdout();
        ASSERT_EQ(format_device(*dev, &nx, format_words), 0);
        testing::internal::GetCapturedStdout();
        record(nx);
        nx_unmount(nx);
        ASSERT_EQ(mount_device(*dev, &nx), 0);
        for (unsigned c = 0; c < commits; c++) {
            ASSERT_EQ(change(nx), 0) << "commit " << c;
            record(nx);
        }
        nx_unmount(nx);
    }
};

std::string compare_tree(nx_t *nx, const TestKeys &want)
{
    if (want.empty())
        return nx->nx_raw->nx_test_oid ? "a test tree where none should be" : "";
    if (!nx->nx_raw->nx_test_oid)
        return "test tree missing";
    tree_t *t = nullptr;
    int err = test_tree_get(nx, 0, &t);
    if (err)
        return "test tree unreadable: " + std::to_string(err);
    uint64_t n = 0;
    std::string diff;
    if ((err = tree_key_count(t, &n)) || n != want.size())
        diff = "test tree holds " + std::to_string(n) + " keys, not " + std::to_string(want.size());
    for (uint64_t k : want) {
        if (!diff.empty())
            break;
        uint64_t key = k, val = 0;
        uint32_t klen = 8, vlen = 8;
        err = tree_lookup(t, 0, &key, &klen, 8, &val, &vlen, nullptr);
        if (err || val != k * 3)
            diff = "test tree key " + std::to_string(k) + " lost";
    }
    obj_release(t);
    return diff;
}

// "" when the container's mappings and payloads equal the expected ones.
std::string compare(nx_t *nx, const Mappings &want, const TestKeys *tree = nullptr)
{
    if (tree) {
        std::string d = compare_tree(nx, *tree);
        if (!d.empty())
            return d;
    }
    std::vector<uint8_t> buf(BS), exp(BS);
    for (uint64_t oid = FIRST_OID; oid < FIRST_OID + 12; oid++) {
        uint64_t paddr = 0, found = 0;
        uint32_t flags = 0;
        int err = omap_get_mapping(nx, oid, 0, &paddr, &flags, &found);
        auto it = want.find(oid);
        if (it == want.end()) {
            if (err != ZE_ENOENT)
                return "oid " + std::to_string(oid) + " should be absent, lookup gave " + std::to_string(err);
            continue;
        }
        if (err)
            return "oid " + std::to_string(oid) + " lookup failed: " + std::to_string(err);
        if (found != it->second.first)
            return "oid " + std::to_string(oid) + " version " + std::to_string(found) + " != " +
                   std::to_string(it->second.first);
        if (dev_read(nx->nx_dev, paddr, 1, buf.data(), nullptr))
            return "payload unreadable";
        payload(oid, found, exp.data());
        if (buf != exp)
            return "oid " + std::to_string(oid) + " payload at " + std::to_string(paddr) + " overwritten";
    }
    return "";
}

struct CrashCase {
    uint64_t seed;
    const char *format_words;
};

struct CrashReplay : ::testing::TestWithParam<CrashCase> {
    FakeClock clock;
    FakeRandom rnd{17};
    LogCapture logs;
};

TEST_P(CrashReplay, EveryCrashImageMountsAtAModelState)
{
    const uint64_t seed = GetParam().seed + zemt_test::seed(0);
    Workload run(seed, GetParam().format_words);
    run.workload(24 * scale());
    if (HasFatalFailure())
        return;
    TestDevice &dev = *run.dev;
    std::mt19937_64 pick(seed ^ 0x9e37);
    unsigned images = 0, remounts = 0;
    for (uint64_t epoch = 0; epoch <= dev.barriers(); epoch++) {
        const size_t n = dev.writes_in_interval(epoch);
        const auto choices = crash_cut_choices(n, pick);
        // The newest checkpoint whose superblock preceded the last completed barrier.
        uint64_t floor = 0;
        for (auto &[x, e] : run.sb_epoch)
            if (e < epoch)
                floor = x;
        for (const auto &c : choices) {
            auto img = dev.crash_image(epoch, c);
            img->set_writable(true);
            images++;
            nx_t *nx = nullptr;
            int err = mount_device(*img, &nx, "ro");
            if (err) {
                ASSERT_EQ(floor, 0u) << "epoch " << epoch << ": mount failed (" << err
                                     << ") after a durable checkpoint";
                continue;
            }
            uint64_t x = nx->nx_raw->nx_o.o_xid;
            auto st = run.states.find(x);
            ASSERT_NE(st, run.states.end()) << "mounted at xid " << x << ", never committed";
            EXPECT_GE(x, floor) << "epoch " << epoch;
            std::string diff = compare(nx, st->second, &run.trees[x]);
            nx_unmount(nx);
            ASSERT_EQ(diff, "") << "epoch " << epoch << " xid " << x;
            if (pick() % 16 == 0) {
                remounts++;
                ASSERT_EQ(mount_device(*img, &nx), 0);
                run.cur = st->second;
                run.keys = run.trees[x];
                run.have_tree = !run.keys.empty();
                run.reap_id = 0;
                ASSERT_EQ(run.change(nx), 0);
                uint64_t nx_xid = nx->nx_raw->nx_o.o_xid;
                Mappings after = run.cur;
                TestKeys after_keys = run.have_tree ? run.keys : TestKeys{};
                nx_unmount(nx);
                ASSERT_EQ(mount_device(*img, &nx, "ro"), 0);
                EXPECT_EQ(nx->nx_raw->nx_o.o_xid, nx_xid);
                EXPECT_EQ(compare(nx, after, &after_keys), "");
                nx_unmount(nx);
            }
        }
    }
    EXPECT_GT(images, dev.barriers());
    RecordProperty("images", int(images));
    RecordProperty("remounts", int(remounts));
}

INSTANTIATE_TEST_SUITE_P(Seeds, CrashReplay,
                         ::testing::Values(CrashCase{1, nullptr}, CrashCase{2, nullptr}, CrashCase{3, nullptr}));
INSTANTIATE_TEST_SUITE_P(MultiLevelMap, CrashReplay, ::testing::Values(CrashCase{4, "omap=mtree"}));

// Every write and every barrier of a commit, failed in turn: the commit
// reports the failure, nothing hangs, and the image mounts at the previous
// checkpoint, or at the new one when the failure came after its superblock.
struct FaultSweep : ::testing::TestWithParam<DevOp> {
    FakeClock clock;
    FakeRandom rnd{19};
    LogCapture logs;
};

TEST_P(FaultSweep, NoCommitSucceedsAfterAFailedWriteOrBarrier)
{
    const DevOp op = GetParam();
    Workload base(99);
    base.workload(6);
    if (HasFatalFailure())
        return;
    for (uint64_t k = 1;; k++) {
        SCOPED_TRACE(k);
        Workload run(1000 + k);
        std::vector<PendingChoice> all;
        for (size_t i = 0; i < base.dev->pending_writes(); i++)
            all.push_back({i});
        run.dev = base.dev->crash_image(base.dev->barriers(), all);
        run.dev->set_writable(true);
        run.cur = base.cur;
        nx_t *nx = nullptr;
        ASSERT_EQ(mount_device(*run.dev, &nx), 0);
        const uint64_t before = nx->nx_raw->nx_o.o_xid;
        const Mappings old = run.cur;
        run.dev->fail(op, run.dev->calls(op) + k, ZE_EIO);
        size_t mark = run.dev->log().size();
        int err = run.change(nx);
        bool injected = false;
        for (size_t i = mark; i < run.dev->log().size(); i++)
            injected |= run.dev->log()[i].result != 0;
        const uint64_t newx = nx->nx_raw->nx_o.o_xid;
        const Mappings fresh = run.cur;
        nx_unmount(nx);
        run.dev->clear_faults();
        if (!injected) {
            ASSERT_EQ(err, 0);
            break;      // k is past the commit's operations
        }
        EXPECT_NE(err, 0) << "a commit reported success after a failed operation";
        ASSERT_EQ(mount_device(*run.dev, &nx, "ro"), 0);
        uint64_t x = nx->nx_raw->nx_o.o_xid;
        // A failed object flush keeps the transaction open, and the unmount
        // commits it: the new state may then be on disk.
        if (x == before) {
            EXPECT_EQ(compare(nx, old), "");
        } else {
            EXPECT_EQ(x, before + 1);
            EXPECT_TRUE(newx == before || newx == x);
            EXPECT_EQ(compare(nx, fresh), "");
        }
        nx_unmount(nx);
        ASSERT_LT(k, 200u) << "the sweep does not end";
    }
}

INSTANTIATE_TEST_SUITE_P(Ops, FaultSweep, ::testing::Values(DevOp::Write, DevOp::Barrier),
                         [](const auto &info) { return info.param == DevOp::Write ? "Write" : "Barrier"; });

} // namespace
