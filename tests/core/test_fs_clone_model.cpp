// A model of files, link targets, attributes (sizes at the embedding limit
// and stream-backed beyond it)
// and clones of files and directories under random sets, removals, writes
// (unsharing first), truncations, deletions and remounts: after every step
// each object's extents and attributes equal the model's, the reference
// census holds, and deleting everything gives back the free count of the
// start. The seed replays.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_clone.h"
#include "nx/fs_data.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx_check.h"
#include "nx/tx.h"
#include "tests/support/extent_census.h"
#include "tests/support/fs_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint64_t B = 4096;

// What the model expects of one object. For a link, rows stays empty and is not compared.
struct Obj {
    bool link = false;
    std::map<std::string, std::string> attrs; // the link target included
    std::vector<ExtentRow> rows;
};

// Carries the volume and the result map through the single void pointer that attr_cb is given.
struct Attrs {
    zemt_t *fs;
    std::map<std::string, std::string> *out;
};

// Adds one attribute to the map and returns 0; a record of another kind adds nothing and returns
// 1.
int attr_cb(jobj_t *j, void *arg)
{
    if (j->kind != JOBJ_XATTR)
        return 1;
    auto *x = reinterpret_cast<jobj_xattr_t *>(j);
    // name_len counts one byte more than the name has: "user.a" is recorded with 7 and yields 6
    // characters.
    std::string name(reinterpret_cast<char *>(x->bytes), x->name_len - 1);
    Attrs *a = static_cast<Attrs *>(arg);
    xattr_dstream_t d{};
    // A value held in a stream is read back in full through its own object id; otherwise the bytes
    // lie in the record itself.
    if (xattr_get_dstream(x, &d) == 0) {
        std::string v(d.dstream.size, '\0');
        uint32_t got = 0;
        // A short read counts as a failure. The substitute text matches no value the test writes,
        // which are runs of one letter or start with "../t", so the comparison in check reports
        // it.
        if (fs_read_stream(a->fs, d.xattr_obj_id, d.dstream.size, 0, v.data(), uint32_t(v.size()), &got) ||
            got != v.size())
            v = "unreadable";
        (*a->out)[name] = v;
    } else {
        (*a->out)[name] = std::string(reinterpret_cast<char *>(xattr_data(x)), x->xdata_len);
    }
    return 0;
}

std::map<std::string, std::string> attrs_of(zemt_t *fs, uint64_t oid)
{
    std::map<std::string, std::string> m;
    Attrs a{fs, &m};
    // The key object only marks where the walk starts, at this object's attribute records, and is
    // released afterwards.
    jobj_t *start = jobj_alloc(JOBJ_XATTR, 1, oid);
    iterate_jobjs(fs, FS_TREE_ROOT, 0, start, attr_cb, &a);
    jobj_release(start);
    return m;
}

// (seed, whether remounts are among the steps)
class CloneModel : public ::testing::TestWithParam<std::pair<uint32_t, bool>> {
protected:
    void SetUp() override
    {
        v = std::make_unique<VolumeFixture>(with_root_dirs(), 65536);
        // A fatal failure here keeps the test body from running without a volume.
        ASSERT_EQ(v->setup_error, 0);
        fs = v->fs;
    }
    // The directory and name of a path "dir/name" or "name".
    std::pair<uint64_t, std::string> split(const std::string &path)
    {
        // One level of directories is enough for the model: "d/o3" gives the id of d and "o3",
        // while "c5" gives the root directory and "c5".
        const size_t slash = path.find('/');
        if (slash == std::string::npos)
            return {FS_ROOT_DIR_INO, path};
        jobj_drec_t *d = find_entry(fs, FS_ROOT_DIR_INO, path.substr(0, slash));
        EXPECT_NE(d, nullptr) << path;
        // With no such directory the id is 0 and the expectation above has already failed the
        // test.
        const uint64_t dir = d ? d->file_id : 0;
        jobj_release(d ? &d->hdr : nullptr);
        return {dir, path.substr(slash + 1)};
    }
    // Looks the object up by name each time, so it also works after a remount. Returns null when
    // there is no entry; the caller releases the inode.
    jobj_inode_t *load(const std::string &path)
    {
        auto [dir, name] = split(path);
        jobj_drec_t *d = find_entry(fs, dir, name);
        if (!d)
            return nullptr;
        jobj_inode_t *i = fs_get_inode(fs, d->file_id);
        jobj_release(&d->hdr);
        return i;
    }
    // The assertion on a missing inode leaves only this method, so the test looks at HasFailure
    // itself to stop.
    void check()
    {
        for (auto &[path, o] : model) {
            jobj_inode_t *i = load(path);
            ASSERT_NE(i, nullptr) << path;
            EXPECT_EQ(attrs_of(fs, i->hdr.oid), o.attrs) << path;
            if (!o.link) {
                EXPECT_EQ(stream_extents(fs, i->private_id), o.rows) << path;
            }
            inode_release(i);
        }
        EXPECT_EQ(extent_census(fs), "");
    }
    // Runs f inside an update transaction and hands it the xid. The transaction is left even when
    // f fails; if it can't be entered, f does not run.
    int in_tx(const std::function<int(uint64_t)> &f)
    {
        uint64_t xid = 0;
        int err = fs_tx_enter(fs, FS_TX_UPDATE, 8, 0, &xid);
        if (err)
            return err;
        err = f(xid);
        fs_tx_leave(fs, FS_TX_UPDATE, 8, 0, xid);
        return err;
    }
    // Draws from the paths in map order, so a seed picks the same ones each time. Returns an empty
    // string, without drawing, when nothing qualifies; files_only leaves out links.
    std::string pick(std::mt19937 &rng, bool files_only = false)
    {
        std::vector<std::string> keys;
        for (auto &[p, o] : model)
            if (!files_only || !o.link)
                keys.push_back(p);
        return keys.empty() ? std::string() : keys[rng() % keys.size()];
    }

    std::unique_ptr<VolumeFixture> v;
    // A copy of the fixture's pointer, which has to be taken again after each remount.
    zemt_t *fs = nullptr;
    std::map<std::string, Obj> model;
    // The empty name stands for the root directory, where paths have no prefix; the clean-up skips
    // it.
    std::vector<std::string> dirs{""};
};

TEST_P(CloneModel, LiveTreeEqualsTheModel)
{
    const auto [seed, remounts] = GetParam();
    std::mt19937 rng(seed);
    // Taken before "d" is created, so the count comes back only once the directories are gone too.
    const uint64_t free_start = settled_free(v->nx);
    jobj_inode_t *d = create_object(fs, nullptr, "d", 040755);
    ASSERT_NE(d, nullptr);
    inode_release(d);
    dirs.push_back("d");
    // The sizes sit on both sides of the embedding limit, with an empty value at one end and 5 *
    // 4096 + 7 = 20487 bytes at the other, which is no whole number of blocks.
    const size_t sizes[] = {0, 1, 100, XATTR_EMBED_MAX - 1, XATTR_EMBED_MAX, XATTR_EMBED_MAX + 1, 5 * B + 7};
    const char *names[] = {"user.a", "user.b", "com.tazel.ResourceFork", "user.long.name.of.an.attribute"};
    int made = 0;
    for (int step = 0; step < 120 && !HasFailure(); step++) {
        // Without remounts, 8 becomes 9, which has no branch of its own. The random draws stay the
        // same, so a seed takes the same steps in both variants, with idle ones in place of the
        // remounts.
        int op = int(rng() % 9);
        if (op == 8 && !remounts)
            op = 9;
        const std::string p = pick(rng), f = pick(rng, true);
        // Below three objects the step creates one whatever op is, so p is never empty in the
        // later branches. f can be, when only links exist, hence their own tests for it.
        if (op == 0 || model.size() < 3) {
            const std::string dir = dirs[rng() % dirs.size()];
            // One counter numbers created objects and clones alike, so a new name never meets an
            // existing one.
            const std::string path = (dir.empty() ? "" : dir + "/") + "o" + std::to_string(made++);
            auto [did, name] = split(path);
            jobj_inode_t *parent = fs_get_inode(fs, did);
            const bool link = rng() % 4 == 0;
            jobj_inode_t *i = link ? create_object(fs, parent, name, 0120755)
                                   : make_file_with_stream(fs, parent, name);
            ASSERT_NE(i, nullptr);
            Obj o;
            o.link = link;
            if (link) {
                // A link's target is stored as an attribute, so check compares it along with the
                // others.
                const std::string target = "../t" + std::to_string(step);
                ASSERT_EQ(in_tx([&](uint64_t xid) {
                              return fs_set_xattr(fs, i->hdr.oid, XATTR_SYMLINK_NAME, target.data(), target.size(),
                                                  xid);
                          }),
                          0);
                o.attrs[XATTR_SYMLINK_NAME] = target;
            } else {
                ASSERT_EQ(add_file_data(fs, i, 0, 1 + rng() % 3), 0);
                // The layout is taken from the volume once, here; later steps have to leave it as
                // it is.
                o.rows = stream_extents(fs, i->private_id);
            }
            model[path] = o;
            inode_release(i);
            inode_release(parent);
        } else if (op == 1) {
            const std::string name = names[rng() % 4];
            // The letter changes with the step, so a value left over from an earlier set shows up
            // even at equal size, unless the steps are a multiple of 26 apart.
            const std::string value(sizes[rng() % 7], char('a' + step % 26));
            jobj_inode_t *i = load(p);
            ASSERT_EQ(in_tx([&](uint64_t xid) {
                          return fs_set_xattr(fs, i->hdr.oid, name.c_str(), value.data(), value.size(), xid);
                      }),
                      0);
            model[p].attrs[name] = value;
            inode_release(i);
        } else if (op == 2) {
            const std::string name = names[rng() % 4];
            jobj_inode_t *i = load(p);
            const int err = fs_remove_xattr(fs, i->hdr.oid, nullptr, name.c_str(), 0, 0);
            // erase returns how many it removed: 1 means the attribute existed and the removal
            // must succeed, 0 means it must report ZE_ENOENT.
            EXPECT_EQ(err, model[p].attrs.erase(name) ? 0 : ZE_ENOENT) << p << " " << name;
            inode_release(i);
        } else if (op == 3) {
            auto [did, name] = split(p);
            jobj_inode_t *src = load(p);
            jobj_inode_t *dir = fs_get_inode(fs, did);
            const std::string cname = "c" + std::to_string(made++);
            int err = -1;
            jobj_inode_t *c = fs_obj_clone(fs, dir, u8(cname), 0, src, nullptr, &err, 0);
            ASSERT_NE(c, nullptr) << err;
            // The clone is expected to have the very extents and attributes of its source. Its
            // path keeps the directory: "d/o3" loses "o3" and becomes "d/c7".
            Obj o = model[p];
            if (!o.link) {
                std::erase_if(o.attrs, [](auto &kv) { return kv.first == XATTR_SYMLINK_NAME; });
            }
            model[p.substr(0, p.size() - name.size()) + cname] = o;
            for (jobj_inode_t *x : {src, dir, c})
                inode_release(x);
        } else if (op == 4 && !f.empty()) {
            // A write: the stream is unshared first, then grows.
            jobj_inode_t *i = load(f);
            ASSERT_EQ(clone_extents_if_needed(fs, i, 0), 0);
            ASSERT_NE(inode_get_dstream(i), nullptr) << f;
            const uint64_t end = inode_get_dstream(i)->alloced_size;
            ASSERT_EQ(add_file_data(fs, i, end, 1 + rng() % 2), 0);
            auto rows = stream_extents(fs, i->private_id);
            // The write must add exactly one extent. Only that last row is taken over, so check
            // still holds the earlier ones to the model's, which unsharing must not move.
            ASSERT_EQ(rows.size(), model[f].rows.size() + 1);
            model[f].rows.push_back(rows.back());
            inode_release(i);
        } else if (op == 5 && !f.empty()) {
            jobj_inode_t *i = load(f);
            ASSERT_EQ(fs_truncate_to_zero(fs, i), 0);
            // The attributes stay in the model, so truncation must leave them alone, and clones of
            // this file keep their rows.
            model[f].rows.clear();
            inode_release(i);
        } else if (op == 6 && model.size() > 3) {
            // At least three objects remain. Clones of the deleted one stay in the model, so their
            // data must survive it.
            auto [did, name] = split(p);
            jobj_drec_t *e = find_entry(fs, did, name);
            jobj_inode_t *i = fs_get_inode(fs, e->file_id), *dir = fs_get_inode(fs, did);
            ASSERT_EQ(fs_obj_delete(fs, dir, e, i, 0, 0), 0);
            ASSERT_EQ(recursively_remove_extents_of_dir(fs, i), 0);
            for (jobj_inode_t *x : {i, dir})
                inode_release(x);
            jobj_release(&e->hdr);
            model.erase(p);
        } else if (op == 7) {
            // split looks up only the directory, so "x" need not exist; this is a way to get the
            // id of "d".
            jobj_inode_t *src = fs_get_inode(fs, split("d/x").first);
            const std::string cname = "d" + std::to_string(made++);
            int err = -1;
            jobj_inode_t *c = fs_obj_clone(fs, fs_root_dir(fs), u8(cname), 0, src, nullptr, &err, 0);
            ASSERT_NE(c, nullptr) << err;
            std::map<std::string, Obj> add;
            // Matches paths that start with "d/", so "d12/o3" is passed over. Dropping the first
            // character turns "d/o3" into "d12/o3" for a clone named "d12".
            for (auto &[path, o] : model)
                if (path.rfind("d/", 0) == 0)
                    add[cname + path.substr(1)] = o;
            model.insert(add.begin(), add.end());
            // Later steps can create objects inside the clone, apart from the directory it came
            // from.
            dirs.push_back(cname);
            inode_release(src);
            inode_release(c);
        } else if (op == 8) {
            // Each branch releases the inodes it loaded, so none from the old mount is carried
            // over.
            ASSERT_EQ(v->remount(), 0);
            fs = v->fs;
        }
        check();
        if (HasFailure())
            ADD_FAILURE() << "seed " << seed << " step " << step << " op " << op;
    }
    // Everything goes: the free count of the start comes back.
    for (auto it = model.rbegin(); it != model.rend(); ++it) {
        auto [did, name] = split(it->first);
        jobj_drec_t *e = find_entry(fs, did, name);
        ASSERT_NE(e, nullptr);
        jobj_inode_t *i = fs_get_inode(fs, e->file_id), *dir = fs_get_inode(fs, did);
        ASSERT_EQ(fs_obj_delete(fs, dir, e, i, 0, 0), 0);
        ASSERT_EQ(recursively_remove_extents_of_dir(fs, i), 0);
        for (jobj_inode_t *x : {i, dir})
            inode_release(x);
        jobj_release(&e->hdr);
    }
    // The directories follow once the objects in them are gone.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        if (it->empty())
            continue;
        jobj_drec_t *e = find_entry(fs, FS_ROOT_DIR_INO, *it);
        ASSERT_NE(e, nullptr);
        jobj_inode_t *i = fs_get_inode(fs, e->file_id);
        ASSERT_EQ(fs_obj_delete(fs, fs_root_dir(fs), e, i, 0, 0), 0);
        ASSERT_EQ(recursively_remove_extents_of_dir(fs, i), 0);
        inode_release(i);
        jobj_release(&e->hdr);
    }
    EXPECT_EQ(extent_census(fs), "");
    EXPECT_EQ(settled_free(v->nx), free_start);
    EXPECT_EQ(nx_check(v->nx), 0);
}

// Seeds 1, 22 and 141 run with and without remounts, 2026 only with them. The suffix keeps the two
// names of a seed apart, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Seeds, CloneModel,
                         ::testing::Values(std::pair{1u, true}, std::pair{141u, true}, std::pair{2026u, true}, std::pair{22u, true},
                                           std::pair{1u, false}, std::pair{22u, false}, std::pair{141u, false}),
                         [](const auto &info) {
                             return "seed" + std::to_string(info.param.first) +
                                    (info.param.second ? "_remounts" : "");
                         });

} // namespace
