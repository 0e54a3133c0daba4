// Crash replay of clones and attributes: a run fills a directory with files
// and attributes, clones the directory and a file, unshares the cloned file
// and deletes the source tree. Every crash image (each barrier interval cut
// in sampled ways) mounts and checks clean, its volume's purgatory clean-up
// leaves nothing behind, each block's reference count equals the records
// naming it, every clone present shares or owns complete data, and deleting
// the volume gives back the free count of the empty container.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "nx/fs_clone.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/dstream.h"
#include "nx/nx_mount.h"
#include "nx/reaper.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"
#include "tests/common/test_env.h"
#include "tests/support/crash_cuts.h"
#include "tests/support/extent_census.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fs_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/nx_mount_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint64_t B = 4096;

// Returns the error from the function it stands in, so it fits only where that function has
// nothing to release yet: set_attr uses it on entering the transaction, run on mounting the
// volume.
#define RUN_OK(expr)                                                                                                \
    do {                                                                                                            \
        if (int e_ = (expr))                                                                                        \
            return e_;                                                                                              \
    } while (0)

int set_attr(zemt_t *fs, uint64_t owner, const std::string &name, size_t len)
{
    const std::string value(len, 'x');
    uint64_t xid = 0;
    RUN_OK(fs_tx_enter(fs, FS_TX_UPDATE, 4, 0, &xid));
    int err = fs_set_xattr(fs, owner, name.c_str(), value.data(), value.size(), xid);
    // The transaction is left with the arguments it was entered with even when the set failed; an
    // error of the set then takes precedence over one of the leave.
    const int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 4, 0, xid);
    return err ? err : lerr;
}

// Works depth first: a directory's children go through calls of their own before its entry is
// deleted. err keeps the first failure, which skips the later deletions but not the releases at
// the end.
int remove_tree(zemt_t *fs, uint64_t dir, const std::string &name)
{
    jobj_drec_t *e = find_entry(fs, dir, name);
    if (!e)
        return ZE_ENOENT;
    jobj_inode_t *ino = fs_get_inode(fs, e->file_id), *parent = fs_get_inode(fs, dir);
    int err = ino && parent ? 0 : ZE_ENOENT;
    if (!err && inode_is_dir(ino)) {
        // The names are copied out first and deleted afterwards, so that no entry vanishes while
        // the iteration is still walking the directory.
        std::vector<std::string> names;
        iterate_dir_children(
            fs, ino,
            [](zemt_t *, jobj_drec_t *d, void *arg) {
                fs_name n = drec_name(d);
                static_cast<std::vector<std::string> *>(arg)->emplace_back(reinterpret_cast<const char *>(n.bytes),
                                                                          n.len);
                return 0;
            },
            &names);
        for (const std::string &n : names)
            if (!err)
                err = remove_tree(fs, ino->hdr.oid, n);
        // Each child's call fetched this directory as its parent and deleted from it, so the inode
        // is loaded anew for the delete below to work on the directory as its children left it.
        inode_release(ino);
        ino = fs_get_inode(fs, e->file_id);
    }
    if (!err)
        err = fs_obj_delete(fs, parent, e, ino, 0, 0);
    // Called for files as well as directories, once the entry is deleted; ino has to stay held
    // until this returns.
    if (!err)
        err = recursively_remove_extents_of_dir(fs, ino);
    inode_release(ino);
    inode_release(parent);
    jobj_release(&e->hdr);
    return err;
}

// The stages are separated by waited transactions, which spreads the crash points over states
// between them. A failed stage leaves its error in err, which skips the later ones and still
// reaches the unmount.
int run(nx_t *nx, uint64_t oid)
{
    zemt_t *fs = nullptr;
    RUN_OK(zemt_mount(nx, oid, nullptr, &fs));
    int err = 0;
    jobj_inode_t *d = create_object(fs, nullptr, "d", 040755, &err);
    if (!d) {
        zemt_unmount(fs);
        return err;
    }
    // f0 to f3 get data counts of 2 to 5. f2's "user.a" is exactly XATTR_EMBED_MAX bytes, the
    // others' is 10. f1 and f3 also get an attribute beyond that limit, by 1 + 4096 and 1 + 12288
    // bytes.
    for (int i = 0; i < 4 && !err; i++) {
        jobj_inode_t *f = make_file_with_stream(fs, d, "f" + std::to_string(i));
        err = f ? add_file_data(fs, f, 0, 2 + i) : ZE_EIO;
        if (!err)
            err = set_attr(fs, f->hdr.oid, "user.a", i == 2 ? XATTR_EMBED_MAX : 10);
        if (!err && i % 2)
            err = set_attr(fs, f->hdr.oid, "user.stream", XATTR_EMBED_MAX + 1 + i * B);
        inode_release(f);
        if (!err)
            err = tx_finish(nx, TXF_WAIT);
    }
    jobj_inode_t *c = nullptr;
    if (!err) {
        c = fs_obj_clone(fs, fs_root_dir(fs), reinterpret_cast<const uint8_t *>("d2"), 0, d, nullptr, &err, 0);
        inode_release(c);
    }
    if (!err)
        err = tx_finish(nx, TXF_WAIT);
    jobj_inode_t *f1 = nullptr;
    // f1 is cloned out of the source directory after that directory was itself cloned, so d/f1 has
    // a counterpart in d2 as well as the new "g" in the root.
    if (!err) {
        jobj_drec_t *e = find_entry(fs, d->hdr.oid, "f1");
        f1 = e ? fs_get_inode(fs, e->file_id) : nullptr;
        jobj_release(e ? &e->hdr : nullptr);
        c = f1 ? fs_obj_clone(fs, fs_root_dir(fs), reinterpret_cast<const uint8_t *>("g"), 0, f1, nullptr, &err, 0)
               : nullptr;
        // Unsharing comes before the append, so that the write lands in a stream the clone owns;
        // it starts at alloced_size, where the existing data ends.
        if (c)
            err = clone_extents_if_needed(fs, c, 0);
        if (c && !err)
            err = add_file_data(fs, c, inode_get_dstream(c)->alloced_size, 1);
        inode_release(c);
    }
    inode_release(f1);
    inode_release(d);
    if (!err)
        err = tx_finish(nx, TXF_WAIT);
    // Only the source goes. "d2" and "g" stay, so their data has to outlive the files it was
    // cloned from.
    if (!err)
        err = remove_tree(fs, FS_ROOT_DIR_INO, "d");
    if (!err)
        err = tx_finish(nx, TXF_WAIT);
    zemt_unmount(fs);
    return err;
}

// What every crash image must allow; "" when it does.
std::string check_image(TestDevice &img, uint64_t baseline)
{
    nx_t *nx = nullptr;
    int err = mount_device(img, &nx);
    if (err)
        return "mount failed: " + std::to_string(err);
    // Holds the first problem found. The later checks run only while it is empty, so the message
    // names the earliest failure, and the container is unmounted either way.
    std::string bad;
    if ((err = nx_check(nx)))
        bad = "nx_check " + std::to_string(err);
    const nx_superblock_t *s = nx->nx_raw;
    for (uint32_t i = 0; bad.empty() && i < s->nx_max_file_systems; i++) {
        // A zero oid is an empty slot. An image cut before the volume was durable has only these
        // and goes straight on to the free count.
        if (!s->nx_fs_oid[i])
            continue;
        zemt_t *fs = nullptr;
        if ((err = zemt_mount(nx, s->nx_fs_oid[i], nullptr, &fs))) {
            bad = "slot " + std::to_string(i) + " mount " + std::to_string(err);
            break;
        }
        // What a crash left half done goes with the clean-up of purgatory.
        for (int pass = 0; pass < 4 && bad.empty(); pass++)
            if ((err = cleanup_purgatory_dir(fs)))
                bad = "purgatory clean-up " + std::to_string(err);
        if (bad.empty() && fs_private_dir(fs)->nchildren_or_nlink != 0)
            bad = "purgatory keeps " + std::to_string(fs_private_dir(fs)->nchildren_or_nlink) + " entries";
        // The census comes after the clean-up, so objects that a crash left half deleted are gone
        // before references are counted.
        if (bad.empty())
            bad = extent_census(fs);
        // A clone present has all of its data: its stream's extents cover
        // what its size says.
        for (const char *name : {"d2", "g"}) {
            if (!bad.empty())
                break;
            jobj_drec_t *e = find_entry(fs, FS_ROOT_DIR_INO, name);
            // A missing name is no failure, since the crash may have come before the clone; an
            // entry without its inode is one.
            if (!e)
                continue;
            jobj_inode_t *ino = fs_get_inode(fs, e->file_id);
            jobj_release(&e->hdr);
            if (!ino) {
                bad = std::string(name) + " names no inode";
            } else if (const j_dstream_t *ds = inode_get_dstream(ino)) {
                // Only an inode with a stream is measured. The lengths must add up to alloced_size
                // exactly, so surplus extents fail as well as missing ones.
                uint64_t covered = 0;
                for (const ExtentRow &r : stream_extents(fs, ino->private_id))
                    covered += r.len;
                if (covered != ds->alloced_size)
                    bad = std::string(name) + " covers " + std::to_string(covered) + " of " +
                          std::to_string(ds->alloced_size);
            }
            inode_release(ino);
        }
        // The volume is unmounted before its slot is deleted, and deleted only if all its checks
        // passed.
        zemt_unmount(fs);
        if (bad.empty() && (err = zemt_deletefs(nx, i, nullptr)))
            bad = "slot " + std::to_string(i) + " delete " + std::to_string(err);
    }
    if (bad.empty()) {
        // Deleted volumes give their blocks back through the reaper, and the frees are settled
        // before counting, because the baseline was also read from a settled container. ZE_ENOENT
        // is accepted like 0.
        err = nx_reaper(nx, UINT64_MAX);
        if (err && err != ZE_ENOENT)
            bad = "reaper " + std::to_string(err);
        else if (!settle_frees(nx))
            bad = "settle failed";
        else if (volume_free_count(nx) != baseline)
            bad = "free count " + std::to_string(volume_free_count(nx)) + " != " + std::to_string(baseline);
    }
    nx_unmount(nx);
    return bad;
}

} // namespace

TEST(CloneCrash, EveryCrashImageIsWholeAndReapsBackToTheEmptyContainer)
{
    FakeClock clock;
    FakeRandom rnd(22);
    LogCapture logs;
    auto dev = make_container_device(4096, 65536);
    nx_t *nx = nullptr;
    ASSERT_EQ(format_device(*dev, &nx), 0);
    ASSERT_TRUE(settle_frees(nx));
    // Read before any volume exists, since check_image deletes every volume before it compares.
    const uint64_t baseline = volume_free_count(nx);
    // Cuts start after the last barrier of formatting and settling, so each image is expected to
    // mount.
    const uint64_t first_epoch = dev->barriers() + 1;
    zemt_t *fs = nullptr;
    ASSERT_EQ(zemt_newfs(nx, nullptr, &fs), 0);
    const uint64_t oid = obj_oid(&fs->zm_obj);
    zemt_release(fs);
    ASSERT_EQ(run(nx, oid), 0);
    ASSERT_TRUE(settle_frees(nx));
    nx_unmount(nx);

    std::mt19937_64 pick(seed(0x22c1));
    unsigned images = 0;
    // A scale() of 1 checks one sampled cut in 4, 2 one in 2 and 4 every one. The fallback to 1
    // keeps the modulo below from dividing by zero.
    const unsigned keep_one_in = 4 / scale() ? 4 / scale() : 1;
    for (uint64_t epoch = first_epoch; epoch <= dev->barriers(); epoch++) {
        const auto choices = crash_cut_choices(dev->writes_in_interval(epoch), pick);
        for (size_t c = 0; c < choices.size(); c++) {
            // The first choices, one more than the interval has writes, are always checked; only
            // those after them are thinned out. With 3 writes, choices 0 to 3 always run and
            // sampling starts at 4.
            if (c > dev->writes_in_interval(epoch) && pick() % keep_one_in)
                continue;
            auto img = dev->crash_image(epoch, choices[c]);
            // check_image cleans purgatory and deletes volumes, so the image has to take writes.
            img->set_writable(true);
            images++;
            ASSERT_EQ(check_image(*img, baseline), "") << "epoch " << epoch << " choice " << c;
        }
    }
    // Keeps the test from passing when the loop met hardly any images.
    EXPECT_GT(images, 20u);
}
