// Random directory trees and file writes against an in-memory model: mkdir,
// create, writes (aligned, unaligned, sparse, into holes, past the end, and
// some that meet a failing device), reads, deletes and remounts. After each
// batch the tree, every size and every byte equal the model's and the
// extent census holds.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "nx/reaper.h"
#include "nx/zemt_mount.h"
#include "tests/common/test_env.h"
#include "tests/support/extent_census.h"
#include "tests/support/file_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// One random generator picks each operation, its target from the model and its offsets, so a seed
// stands for a whole run. An operation looks its inodes up by number, changes the volume, copies
// the outcome into the model and releases what it looked up, so a remount can come between
// batches. Verification walks the volume's own directory entries from the root down and compares
// names, sizes and bytes with the model. At the end the volume is deleted and the container's free
// count must equal the one taken before the volume was made.
constexpr uint64_t B = 4096;

struct Node {
    bool dir = false;
    // The root gets 1 here, which is no key of the map, so no directory counts the root as its
    // child.
    uint64_t parent = 0; // inode number
    std::string name;
    // The vector's length is the expected file size, so a hole must be present in it as real
    // bytes.
    std::vector<uint8_t> bytes;
};

struct Model {
    std::map<uint64_t, Node> nodes; // inode number -> node (the root is 2)

    // The map gives the numbers in ascending order, which keeps pick repeatable for a seed. The
    // directory list is never empty, since op_delete passes over the root.
    std::vector<uint64_t> of_kind(bool dir) const
    {
        std::vector<uint64_t> v;
        for (const auto &[ino, n] : nodes)
            if (n.dir == dir)
                v.push_back(ino);
        return v;
    }
    bool has_children(uint64_t ino) const
    {
        for (const auto &[i, n] : nodes)
            if (n.parent == ino && i != ino)
                return true;
        return false;
    }
};

struct Entry {
    std::string name;
    uint64_t ino;
};

int list_cb(zemt_t *, jobj_drec_t *d, void *arg)
{
    fs_name n = drec_name(d);
    // The name is copied by its length, so an Entry does not point into the record.
    static_cast<std::vector<Entry> *>(arg)->push_back(
        {std::string(reinterpret_cast<const char *>(n.bytes), n.len), d->file_id});
    return 0;
}

class ModelRun {
public:
    // The container first, its free count settled, then the volume.
    ModelRun(uint64_t seed) : rng(seed), v({}, 16384, nullptr, false)
    {
        model.nodes[FS_ROOT_DIR_INO] = {true, 1, "", {}};
        if (v.setup_error || !settle_frees(v.nx))
            return;
        // Taken after the pending frees have settled; otherwise blocks still on their way back
        // would make the final comparison fail.
        baseline = volume_free_count(v.nx);
        // The fixture was built without a volume, so its pointer and object id are filled in here,
        // and errors go into the same setup_error that the test checks.
        v.setup_error = make_volume(v.nx, with_root_dirs(), &v.fs);
        if (!v.setup_error) {
            v.fs_oid = obj_oid(&v.fs->zm_obj);
            v.setup_error = mount_volume(v.fs);
        }
    }

    // An added or removed draw shifts all later choices of a seed.
    std::mt19937_64 rng;
    VolumeFixture v;
    Model model;
    // Counts upwards only, so the name of a deleted object is not used again and a create cannot
    // meet an existing entry.
    unsigned names = 0;
    unsigned failed_writes = 0;
    uint64_t baseline = 0; // free blocks before the volume was made

    zemt_t *fs() { return v.fs; }

    jobj_inode_t *load(uint64_t ino)
    {
        if (ino == FS_ROOT_DIR_INO)
            return nullptr; // create_object's and the walks' default
        return fs_get_inode(fs(), ino);
    }
    // The list must not be empty, as the modulo would divide by zero; callers return early when
    // they find no candidate.
    template <typename T> T pick(const std::vector<T> &v) { return v[rng() % v.size()]; }

    void op_create(bool dir)
    {
        const uint64_t parent = pick(model.of_kind(true));
        const std::string name = (dir ? "d" : "f") + std::to_string(names++);
        jobj_inode_t *p = load(parent);
        int err = 0;
        jobj_inode_t *ino = create_object(fs(), p, name, dir ? 040755 : 0100644, &err);
        ASSERT_EQ(err, 0) << name;
        // The inode's object id becomes the model's key, and later operations find the object by
        // it.
        model.nodes[ino->hdr.oid] = {dir, parent, name, {}};
        inode_release(ino);
        inode_release(p);
    }

    void op_write(bool faulty)
    {
        std::vector<uint64_t> files = model.of_kind(false);
        if (files.empty())
            return;
        const uint64_t ino_id = pick(files);
        Node &n = model.nodes[ino_id];
        const uint64_t size = n.bytes.size();
        uint64_t pos = 0, len = 0;
        switch (rng() % 6) {
        case 0: // aligned
            // With a size of 10000 the blocks 0 to 3 can be chosen, and block 3 starts at 12288,
            // past the end. An empty file gets block 0 or 1.
            pos = (rng() % (size / B + 2)) * B;
            len = (1 + rng() % 4) * B;
            break;
        case 1: // unaligned
            pos = size ? rng() % size : 0;
            len = 1 + rng() % (3 * B);
            break;
        case 2: // sparse: well past the end
            // The added block keeps a gap of at least 4096 bytes between the old end and the
            // write.
            pos = size + B + rng() % (16 * B);
            len = 1 + rng() % (2 * B);
            break;
        case 3: // appending
            pos = size;
            len = 1 + rng() % (40 * B);
            break;
        case 4: // inside, maybe into a hole, maybe past the end
            pos = size ? rng() % size : 0;
            len = 1 + rng() % (size + 2 * B);
            break;
        default: // one byte anywhere up to the end
            // The added 1 allows a position equal to the size, a one-byte append, and keeps the
            // modulo valid for an empty file.
            pos = rng() % (size + 1);
            len = 1;
        }
        std::vector<uint8_t> bytes = pattern(len, uint32_t(rng()));
        jobj_inode_t *ino = load(ino_id);
        ASSERT_NE(ino, nullptr);
        // After 10 device writes the fault waits at one of writes 11 to 14. A short file write may
        // end before that point, so a faulty write is allowed to succeed.
        if (faulty)
            v.dev->fail(DevOp::Write, v.dev->calls(DevOp::Write) + 1 + rng() % 4, ZE_EIO);
        // Goes in as the wanted length and comes back as the count written, also after an error.
        uint64_t written = len;
        int err = fs_write_file(fs(), ino, pos, bytes.data(), &written);
        // A fault that was not reached must not hit a later operation.
        v.dev->clear_faults();
        if (!faulty) {
            ASSERT_EQ(err, 0) << "write " << pos << "+" << len << " to " << ino_id;
        } else if (err) {
            ASSERT_EQ(err, ZE_EIO);
            failed_writes++;
        }
        ASSERT_LE(written, len);
        // Only the reported prefix enters the model, so a wrong count shows up as a wrong size or
        // wrong bytes.
        bytes.resize(written);
        model_write(&n.bytes, pos, bytes);
        ASSERT_EQ(inode_get_dstream(ino)->size, n.bytes.size());
        inode_release(ino);
    }

    void op_read()
    {
        std::vector<uint64_t> files = model.of_kind(false);
        if (files.empty())
            return;
        const uint64_t ino_id = pick(files);
        const Node &n = model.nodes[ino_id];
        const uint64_t size = n.bytes.size();
        // May lie up to 4095 bytes past the end, where the read must succeed with 0 bytes.
        const uint64_t pos = rng() % (size + B);
        const uint32_t len = uint32_t(1 + rng() % (3 * B));
        jobj_inode_t *ino = load(ino_id);
        ASSERT_NE(ino, nullptr);
        std::vector<uint8_t> buf(len);
        uint32_t got = 0;
        ASSERT_EQ(fs_read_stream(fs(), ino->private_id, size, pos, buf.data(), len, &got), 0);
        // A read of 3000 bytes at 4000 in a file of 5000 must give 1000.
        const uint64_t want = pos >= size ? 0 : std::min<uint64_t>(len, size - pos);
        ASSERT_EQ(got, want);
        // Limiting the offset to the size keeps the iterator inside the vector when the read began
        // past the end.
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + got, n.bytes.begin() + std::min(pos, size)))
            << "read " << pos << "+" << len << " of " << ino_id;
        inode_release(ino);
    }

    void op_delete()
    {
        // Only childless nodes qualify, so a deletion cannot leave model nodes without a parent.
        std::vector<uint64_t> cands;
        for (const auto &[i, n] : model.nodes)
            if (i != FS_ROOT_DIR_INO && !model.has_children(i))
                cands.push_back(i);
        if (cands.empty())
            return;
        const uint64_t ino_id = pick(cands);
        const Node n = model.nodes[ino_id];
        // The pointer from fs_root_dir is not released below, while one from fs_get_inode is; the
        // same condition decides both.
        jobj_inode_t *dir = n.parent == FS_ROOT_DIR_INO ? fs_root_dir(fs()) : fs_get_inode(fs(), n.parent);
        ASSERT_NE(dir, nullptr);
        jobj_inode_t *ino = fs_get_inode(fs(), ino_id);
        ASSERT_NE(ino, nullptr);
        uint32_t hash = 0;
        jobj_drec_t *d = nullptr;
        ASSERT_EQ(lookup_drec_by_name(fs(), n.parent, u8(n.name), n.name.size(), nullptr, &hash, &d), 0);
        ASSERT_EQ(fs_obj_delete(fs(), dir, d, ino, 0, 0), 0) << n.name;
        jobj_release(&d->hdr);
        // A file also gives up its reference on its stream, in a separate transaction after its
        // entry is gone. The inode is still needed for that and is released afterwards.
        if (!n.dir) {
            uint64_t xid = 0;
            ASSERT_EQ(fs_tx_enter(fs(), FS_TX_DELETE, 3, 0, &xid), 0);
            ASSERT_EQ(decrement_dstream_id_for_deletion(fs(), ino, xid), 0);
            ASSERT_EQ(fs_tx_leave(fs(), FS_TX_DELETE, 3, 0, xid), 0);
        }
        inode_release(ino);
        if (n.parent != FS_ROOT_DIR_INO)
            inode_release(dir);
        model.nodes.erase(ino_id);
    }

    void remount()
    {
        ASSERT_TRUE(settle_frees(v.nx));
        ASSERT_EQ(v.remount(), 0);
    }

    void verify_dir(uint64_t dir_id)
    {
        jobj_inode_t *dir = dir_id == FS_ROOT_DIR_INO ? fs_root_dir(fs()) : fs_get_inode(fs(), dir_id);
        ASSERT_NE(dir, nullptr);
        std::vector<Entry> got;
        ASSERT_EQ(iterate_dir_children(fs(), dir, list_cb, &got), 0);
        if (dir_id != FS_ROOT_DIR_INO)
            inode_release(dir);
        // Two sorted maps make the comparison independent of the order in which the directory
        // lists its entries.
        std::map<std::string, uint64_t> want, have;
        for (const auto &[i, n] : model.nodes)
            if (n.parent == dir_id && i != dir_id)
                want[n.name] = i;
        for (const Entry &e : got)
            have[e.name] = e.ino;
        ASSERT_EQ(have, want) << "directory " << dir_id;
        for (const auto &[name, i] : want) {
            const Node &n = model.nodes[i];
            if (n.dir) {
                verify_dir(i);
                continue;
            }
            jobj_inode_t *ino = fs_get_inode(fs(), i);
            ASSERT_NE(ino, nullptr) << name;
            const j_dstream_t *ds = inode_get_dstream(ino);
            // A file may have no stream record yet, and then the model must hold no bytes for it.
            EXPECT_EQ(ds ? ds->size : 0, n.bytes.size()) << name;
            if (ds) {
                EXPECT_TRUE(read_all(fs(), ino) == n.bytes) << name;
            }
            inode_release(ino);
        }
    }

    void verify()
    {
        verify_dir(FS_ROOT_DIR_INO);
        EXPECT_EQ(extent_census(fs()), "");
    }

    void batch(unsigned ops)
    {
        // A fatal assertion only returns from the helper it is in, so the loop has to ask for it.
        // Out of 100 draws 22 create and 14 delete, so the tree tends to grow.
        for (unsigned i = 0; i < ops && !testing::Test::HasFatalFailure(); i++) {
            const unsigned r = unsigned(rng() % 100);
            if (r < 8)
                op_create(true);
            else if (r < 22)
                op_create(false);
            else if (r < 62)
                op_write(false);
            else if (r < 68)
                op_write(true);
            else if (r < 86)
                op_read();
            else
                op_delete();
        }
    }
};

class FileDataModel : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FileDataModel, TreeSizesAndBytesFollowTheModel)
{
    const uint64_t seed = GetParam() + zemt_test::seed(0);
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun run(seed);
    ASSERT_EQ(run.v.setup_error, 0);
    // At a scale of 1 this is 6 batches, 240 operations, with remounts after the second, fourth
    // and sixth.
    const unsigned batches = 6 * scale();
    for (unsigned b = 0; b < batches && !HasFatalFailure(); b++) {
        run.batch(40);
        if (HasFatalFailure())
            break;
        run.verify();
        if (b % 2 == 1) {
            run.remount();
            if (!HasFatalFailure())
                run.verify();
        }
    }
    EXPECT_GT(run.failed_writes, 0u) << "no injected write failure stopped a write";
    ASSERT_TRUE(settle_frees(run.v.nx));
    EXPECT_EQ(nx_check(run.v.nx), 0);
    // Deleting the volume gives back every block it ever took.
    const uint32_t index = run.v.fs->zm_sb->zemt_fs_index;
    // The index was read first because it lies in the volume's superblock. The fixture's pointer
    // and id are cleared so that it does not keep a volume that has been put.
    put_volume(run.v.fs);
    run.v.fs = nullptr;
    run.v.fs_oid = 0;
    uint64_t reap = 0;
    ASSERT_EQ(zemt_deletefs(run.v.nx, index, &reap), 0);
    // The deletion hands back an id, and the reaper must run with it before the free count is
    // compared.
    ASSERT_EQ(nx_reaper(run.v.nx, reap), 0);
    ASSERT_TRUE(settle_frees(run.v.nx));
    EXPECT_EQ(volume_free_count(run.v.nx), run.baseline);
    EXPECT_EQ(nx_check(run.v.nx), 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, FileDataModel, ::testing::Values(1, 2, 3));

} // namespace
