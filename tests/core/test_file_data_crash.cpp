// Crash replay of file writes: a volume is filled with files, committed,
// unmounted and mounted again, written more (overwrites, appends, holes)
// and has files deleted, each step committed. Every crash image of the run
// (prefixes and subsets of each barrier interval, sampled) must mount at a
// committed checkpoint X no older than the newest durable one, with the
// tree and sizes of X; a block written in place after X may hold the bytes
// of a later step. The container check and the extent census pass.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_data.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/dstream.h"
#include "nx/nx_check.h"
#include "nx/nx_mount.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"
#include "tests/common/test_env.h"
#include "tests/support/crash_cuts.h"
#include "tests/support/extent_census.h"
#include "tests/support/file_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint64_t B = 4096;

// What a file must contain at one moment; a hole is held as plain zero bytes.
struct File {
    std::string name;
    std::vector<uint8_t> bytes;
};
using Tree = std::map<uint64_t, File>; // inode number -> file in the root directory

// Runs the workload on a real volume and on a model side by side. Each operation changes both, and
// after each commit the model tree is stored under the xid of the checkpoint just written. The
// test later looks up the xid that a crash image mounts at and compares the image with the tree
// stored there.
struct CrashRun {
    std::mt19937_64 rng;
    VolumeFixture v;
    Tree cur;
    std::vector<uint64_t> order;            // committed xids, oldest first
    std::map<uint64_t, Tree> states;        // committed xid -> tree
    std::map<uint64_t, uint64_t> sb_epoch;  // committed xid -> epoch of its superblock write
    uint64_t first_epoch = 0;               // barriers before the workload began
    unsigned names = 0;

    explicit CrashRun(uint64_t seed) : rng(seed), v(with_root_dirs(), 8192) {}

    zemt_t *fs() { return v.fs; }

    // Has to run right after a finished commit or mount, when the container superblock's xid
    // belongs to the tree in cur. If the xid has been seen before, its tree and epoch are replaced
    // and order keeps its single entry.
    void record()
    {
        const uint64_t x = v.nx->nx_raw->nx_o.o_xid;
        if (!states.count(x))
            order.push_back(x);
        states[x] = cur;
        // The barrier count is taken after the commit, so a crash in a later epoch must find this
        // checkpoint durable.
        sb_epoch[x] = v.dev->barriers();
    }
    void commit()
    {
        ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
        record();
    }

    void create()
    {
        // The counter keeps rising when files are deleted, so no name is used twice.
        const std::string name = "f" + std::to_string(names++);
        int err = 0;
        jobj_inode_t *ino = create_object(fs(), nullptr, name, 0100644, &err);
        ASSERT_EQ(err, 0);
        cur[ino->hdr.oid] = {name, {}};
        inode_release(ino);
    }

    void write(uint64_t id, uint64_t pos, uint64_t len)
    {
        jobj_inode_t *ino = fs_get_inode(fs(), id);
        ASSERT_NE(ino, nullptr);
        std::vector<uint8_t> bytes = pattern(len, uint32_t(rng()));
        uint64_t n = len;
        ASSERT_EQ(fs_write_file(fs(), ino, pos, bytes.data(), &n), 0);
        model_write(&cur[id].bytes, pos, bytes);
        inode_release(ino);
    }

    // Needs at least one file, as it takes a remainder by the number of files. The workload
    // creates four first and removes one only while more than one is left.
    void random_write()
    {
        auto it = cur.begin();
        std::advance(it, rng() % cur.size());
        const uint64_t size = it->second.bytes.size();
        switch (rng() % 4) {
        // An empty file is written from 0. The length goes up to two blocks, so the write can also
        // run past the end.
        case 0: write(it->first, size ? rng() % size : 0, 1 + rng() % (2 * B)); break; // overwrite in place
        case 1: write(it->first, size, 1 + rng() % (8 * B)); break;                   // append
        // The added 1 keeps the start beyond the end, so there is always a gap to fill with zeros.
        case 2: write(it->first, size + rng() % (4 * B) + 1, 1 + rng() % B); break;   // past a hole
        // Picks a block from the first up to the one holding the end. A size of 10000 gives 0,
        // 4096 or 8192.
        default: write(it->first, (rng() % (size / B + 1)) * B, B); break;            // aligned
        }
    }

    void remove()
    {
        auto it = cur.begin();
        std::advance(it, rng() % cur.size());
        jobj_inode_t *ino = fs_get_inode(fs(), it->first);
        ASSERT_NE(ino, nullptr);
        uint32_t hash = 0;
        jobj_drec_t *d = nullptr;
        const std::string &name = it->second.name;
        ASSERT_EQ(lookup_drec_by_name(fs(), FS_ROOT_DIR_INO, u8(name), name.size(), nullptr, &hash, &d), 0);
        ASSERT_EQ(fs_obj_delete(fs(), fs_root_dir(fs()), d, ino, 0, 0), 0);
        jobj_release(&d->hdr);
        // The inode stays referenced across fs_obj_delete because the stream's reference is
        // dropped through it afterwards, in a transaction of its own.
        uint64_t xid = 0;
        ASSERT_EQ(fs_tx_enter(fs(), FS_TX_DELETE, 3, 0, &xid), 0);
        ASSERT_EQ(decrement_dstream_id_for_deletion(fs(), ino, xid), 0);
        ASSERT_EQ(fs_tx_leave(fs(), FS_TX_DELETE, 3, 0, xid), 0);
        inode_release(ino);
        // The entry is erased last, since name refers into it.
        cur.erase(it);
    }

    void workload(unsigned steps)
    {
        ASSERT_EQ(v.setup_error, 0);
        // Taken after the volume is set up, so the crash images begin with a container that
        // already holds it.
        first_epoch = v.dev->barriers();
        record();
        for (int i = 0; i < 4; i++) {
            create();
            commit();
        }
        // An ASSERT that fails in a helper returns from that helper only, so the loop has to ask
        // for itself.
        for (unsigned i = 0; i < steps && !testing::Test::HasFatalFailure(); i++) {
            random_write();
            commit();
        }
        // Unmount and mount again; then more writes and deletes.
        ASSERT_EQ(v.remount(), 0);
        // Unmounting and mounting can leave the container at a new xid, which has to be known as a
        // valid state with the same tree.
        record();
        for (unsigned i = 0; i < steps && !testing::Test::HasFatalFailure(); i++) {
            // Removal takes precedence over creation. With ten steps, i = 4 and 9 remove a file, i
            // = 3 creates one and the other seven write.
            if (i % 5 == 4 && cur.size() > 1)
                remove();
            else if (i % 7 == 3)
                create();
            else
                random_write();
            commit();
        }
    }
};

struct Entry {
    std::string name;
    uint64_t ino;
};

int list_cb(zemt_t *, jobj_drec_t *d, void *arg)
{
    fs_name n = drec_name(d);
    static_cast<std::vector<Entry> *>(arg)->push_back(
        {std::string(reinterpret_cast<const char *>(n.bytes), n.len), d->file_id});
    return 0;
}

// "" when the volume holds state x's tree; each block may instead hold the
// bytes of a later state.
std::string compare(zemt_t *fs, const CrashRun &run, uint64_t x)
{
    const Tree &want = run.states.at(x);
    std::vector<Entry> got;
    if (int err = iterate_dir_children(fs, fs_root_dir(fs), list_cb, &got))
        return "listing failed: " + std::to_string(err);
    // With equal counts, a match for each listed entry below is enough to show that no file is
    // missing.
    if (got.size() != want.size())
        return std::to_string(got.size()) + " entries, not " + std::to_string(want.size());
    for (const Entry &e : got) {
        auto w = want.find(e.ino);
        if (w == want.end() || w->second.name != e.name)
            return "unexpected entry " + e.name;
        jobj_inode_t *ino = fs_get_inode(fs, e.ino);
        if (!ino)
            return "inode of " + e.name + " unreadable";
        const std::vector<uint8_t> &model = w->second.bytes;
        const j_dstream_t *ds = inode_get_dstream(ino);
        // A file that was not written yet may have no stream, which counts as size 0 and must
        // match an empty model.
        const uint64_t size = ds ? ds->size : 0;
        std::vector<uint8_t> bytes = ds ? read_all(fs, ino) : std::vector<uint8_t>{};
        inode_release(ino);
        if (size != model.size() || bytes.size() != model.size())
            return e.name + ": size " + std::to_string(size) + ", not " + std::to_string(model.size());
        // Each block is judged alone, so one file may mix blocks of several states. The last block
        // is compared up to the size: 5000 bytes give one block of 4096 and one of 904.
        for (uint64_t off = 0; off < size; off += B) {
            const uint64_t n = std::min<uint64_t>(B, size - off);
            bool ok = false;
            // The search starts at x and goes towards newer commits. Bytes found only in an older
            // state are an error, because x had already replaced them.
            for (auto it = std::find(run.order.begin(), run.order.end(), x); it != run.order.end() && !ok; ++it) {
                const Tree &later = run.states.at(*it);
                auto f = later.find(e.ino);
                // A later state that has deleted the file or is too short for this block can't
                // account for its bytes.
                if (f == later.end() || f->second.bytes.size() < off + n)
                    continue;
                ok = std::equal(bytes.begin() + off, bytes.begin() + off + n, f->second.bytes.begin() + off);
            }
            if (!ok)
                return e.name + ": block at " + std::to_string(off) + " holds bytes of no state";
        }
    }
    return "";
}

class FileDataCrash : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FileDataCrash, EveryCrashImageMountsAtAModelState)
{
    const uint64_t seed = GetParam() + zemt_test::seed(0);
    SCOPED_TRACE("seed " + std::to_string(seed));
    CrashRun run(seed);
    run.workload(10 * scale());
    if (HasFatalFailure())
        return;
    const uint64_t fs_oid = run.v.fs_oid;
    // Closing first puts the writes of the unmount into the log as well, so crashes during it are
    // tried too.
    run.v.close();
    TestDevice &dev = *run.v.dev;
    std::mt19937_64 pick(seed ^ 0x5a5a);
    const unsigned keep = 3 * scale(); // cuts tried per interval, besides none and all
    unsigned images = 0;
    // The last epoch covers the writes made after the final barrier.
    for (uint64_t epoch = run.first_epoch; epoch <= dev.barriers() && !HasFatalFailure(); epoch++) {
        const size_t n = dev.writes_in_interval(epoch);
        std::vector<std::vector<PendingChoice>> cuts = crash_cut_choices(n, pick);
        // The first cut, with none of the interval's writes, stays in place and the others are
        // shuffled before sampling.
        std::shuffle(cuts.begin() + 1, cuts.end(), pick);
        if (cuts.size() > keep + 2) {
            std::vector<PendingChoice> all;
            for (size_t i = 0; i < n; i++)
                all.push_back({i});
            // Keeps the first cut and a sample of others, then adds the cut with every write. With
            // keep at 3, more than five cuts are reduced to four plus that one.
            cuts.resize(keep + 1);
            cuts.push_back(all);
        }
        // The map runs in ascending xid order, so the last match is the newest checkpoint whose
        // superblock was written before this epoch began. It stays 0 if there is none.
        uint64_t floor = 0;
        for (const auto &[x, e] : run.sb_epoch)
            if (e < epoch)
                floor = x;
        for (const auto &c : cuts) {
            auto img = dev.crash_image(epoch, c);
            img->set_writable(true);
            images++;
            nx_t *nx = nullptr;
            ASSERT_EQ(mount_device(*img, &nx), 0) << "epoch " << epoch;
            const uint64_t x = nx->nx_raw->nx_o.o_xid;
            // Remembered because compare() looks the state up with at(), which throws for an
            // unknown xid.
            const bool known = run.states.count(x) != 0;
            EXPECT_TRUE(known) << "epoch " << epoch << ": mounted at xid " << x << ", never committed";
            EXPECT_GE(x, floor) << "epoch " << epoch;
            zemt_t *fs = nullptr;
            int err = zemt_mount(nx, fs_oid, nullptr, &fs);
            EXPECT_EQ(err, 0) << "epoch " << epoch << " xid " << x;
            if (!err) {
                if (known)
                    EXPECT_EQ(compare(fs, run, x), "") << "epoch " << epoch << " xid " << x;
                EXPECT_EQ(extent_census(fs), "") << "epoch " << epoch << " xid " << x;
                zemt_unmount(fs);
            }
            EXPECT_EQ(nx_check(nx), 0) << "epoch " << epoch << " xid " << x;
            nx_unmount(nx);
            // Stops at the first bad image, so its messages are not followed by those of further
            // cuts.
            if (HasFailure())
                return;
        }
    }
    // There is one more epoch than the difference of the barrier counts and each gives at least
    // one image. With barriers from 10 to 50 that is at least 41 images against 40.
    EXPECT_GT(images, dev.barriers() - run.first_epoch);
    RecordProperty("images", int(images));
}

INSTANTIATE_TEST_SUITE_P(Seeds, FileDataCrash, ::testing::Values(1, 2));

} // namespace
