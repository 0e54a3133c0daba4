// Clones: a cloned file shares its stream until one side is unshared; a
// cloned directory is built below the private directory and moved into
// place; attributes and link targets go with the clone; refused names and
// sources; unsound streams and failed copies change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_clone.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx_check.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt_crypto.h"
#include "tests/support/extent_census.h"
#include "tests/support/fs_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// Cloning a file gives the clone the source's private id and raises that stream's count, leaving
// extent records and block counts alone. clone_extents_if_needed later moves one side to a new
// private id with records of its own, and then each block is counted twice. The tests check these
// two kinds of count after each step, and several delete what they made and compare the free count
// with the one from SetUp. The Clone fixture runs its tests on a plain and on an encrypted volume;
// the CloneFaults tests make their own volume and fail one allocation after another.
constexpr uint64_t B = 4096;

// The length passed includes the terminating NUL, and without a directory the clone goes into the
// root.
jobj_inode_t *clone_of(zemt_t *fs, jobj_inode_t *src, const std::string &name, int *err,
                       const fs_clone_opts_t *opts = nullptr, jobj_inode_t *dir = nullptr)
{
    return fs_obj_clone(fs, dir ? dir : fs_root_dir(fs), u8(name), name.size() + 1, src, opts, err, 0);
}

std::vector<std::string> private_names(zemt_t *fs)
{
    std::vector<std::string> out;
    // A lambda without captures converts to a plain function pointer, so the result vector has to
    // travel through arg.
    iterate_dir_children(
        fs, fs_private_dir(fs),
        [](zemt_t *, jobj_drec_t *d, void *arg) {
            fs_name n = drec_name(d);
            static_cast<std::vector<std::string> *>(arg)->emplace_back(reinterpret_cast<const char *>(n.bytes), n.len);
            return 0;
        },
        &out);
    return out;
}

// Removes an object the way its last unlink and the purgatory do.
void delete_object(zemt_t *fs, uint64_t dir, const std::string &name)
{
    jobj_drec_t *e = find_entry(fs, dir, name);
    ASSERT_NE(e, nullptr) << name;
    jobj_inode_t *ino = fs_get_inode(fs, e->file_id);
    jobj_inode_t *d = fs_get_inode(fs, dir);
    // The entry goes first, then the extents, here for plain files too in spite of the function's
    // name. The inode serves both calls and is released only after them.
    ASSERT_EQ(fs_obj_delete(fs, d, e, ino, 0, 0), 0);
    ASSERT_EQ(recursively_remove_extents_of_dir(fs, ino), 0);
    jobj_release(&e->hdr);
    inode_release(ino);
    inode_release(d);
}

class Clone : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        VolumeOptions o = with_root_dirs();
        o.encrypted = GetParam();
        v = std::make_unique<VolumeFixture>(o);
        ASSERT_EQ(v->setup_error, 0);
        fs = v->fs;
        // Measured before a test creates anything, so a test that deletes all its objects must
        // come back to this number.
        free_before = settled_free(v->nx);
    }
    // Adds one block at 0, 4096 and 8192 in separate calls, and tests rely on the three extent
    // records this gives. The caller owns the returned reference.
    jobj_inode_t *file3(const std::string &name, jobj_inode_t *parent = nullptr)
    {
        jobj_inode_t *f = make_file_with_stream(fs, parent, name);
        EXPECT_NE(f, nullptr);
        for (uint64_t k = 0; k < 3; k++) {
            EXPECT_EQ(add_file_data(fs, f, k * B, 1), 0);
        }
        return f;
    }
    // Splits the stream only if another inode still uses it; a sole user keeps its private id.
    int unshare(jobj_inode_t *ino) { return clone_extents_if_needed(fs, ino, 0); }

    std::unique_ptr<VolumeFixture> v;
    zemt_t *fs = nullptr;
    uint64_t free_before = 0;
};

TEST_P(Clone, FileSharesItsStreamUntilUnshared)
{
    jobj_inode_t *src = file3("src");
    const uint64_t W = src->private_id;
    const auto exts = stream_extents(fs, W);
    ASSERT_EQ(exts.size(), 3u);
    int err = -1;
    jobj_inode_t *c = clone_of(fs, src, "copy", &err);
    ASSERT_NE(c, nullptr) << err;
    // While the stream is shared, both inodes carry W. The second user shows only in the stream's
    // count, 2, and each block is still counted once.
    EXPECT_EQ(c->private_id, W);
    EXPECT_EQ(dstream_count(fs, W), 2u);
    EXPECT_EQ(records_of(fs, W, JOBJ_FILE_EXTENT), 3u) << "no extent is copied";
    EXPECT_TRUE(c->internal_flags & INODE_WAS_CLONED);
    EXPECT_TRUE(src->internal_flags & INODE_WAS_CLONED);
    EXPECT_EQ(inode_get_dstream(c)->size, 3 * B);
    // The shared extents do not imply a shared default key id: on an encrypted volume the clone
    // has its own, which must not be 0.
    if (GetParam()) {
        EXPECT_NE(inode_get_dstream(c)->default_crypto_id, inode_get_dstream(src)->default_crypto_id);
        EXPECT_NE(inode_get_dstream(c)->default_crypto_id, 0u);
    }
    for (const auto &e : exts)
        EXPECT_EQ(block_count(fs, e.phys), 1);

    // The split trades one kind of count for the other: W goes from 2 to 1, the new stream starts
    // at 1, and the blocks go from 1 to 2.
    ASSERT_EQ(unshare(c), 0);
    const uint64_t T = c->private_id;
    EXPECT_NE(T, W);
    EXPECT_FALSE(c->internal_flags & INODE_WAS_CLONED);
    // The new records must name the same physical blocks at the same offsets, as no data is
    // copied.
    EXPECT_EQ(stream_extents(fs, T), exts);
    EXPECT_EQ(dstream_count(fs, W), 1u);
    EXPECT_EQ(dstream_count(fs, T), 1u);
    for (const auto &e : exts)
        EXPECT_EQ(block_count(fs, e.phys), 2);
    // The inode is fetched again by its number, since the new private id has to hold there and not
    // just in the object c points to.
    jobj_inode_t *stored = fs_get_inode(fs, c->hdr.oid);
    EXPECT_EQ(stored->private_id, T);
    inode_release(stored);

    // The source is the stream's only user now: nothing to copy.
    ASSERT_EQ(unshare(src), 0);
    // With a count of 1 the call only clears the flag, and the source stays on W.
    EXPECT_EQ(src->private_id, W);
    EXPECT_FALSE(src->internal_flags & INODE_WAS_CLONED);
    EXPECT_EQ(dstream_count(fs, W), 1u);
    EXPECT_EQ(extent_census(fs), "");

    inode_release(src);
    inode_release(c);
    // Removing the source takes one count off each block, from 2 to 1. Only the deletion of the
    // clone after it lets the blocks go.
    delete_object(fs, FS_ROOT_DIR_INO, "src");
    for (const auto &e : exts)
        EXPECT_EQ(block_count(fs, e.phys), 1) << "the clone still uses them";
    delete_object(fs, FS_ROOT_DIR_INO, "copy");
    EXPECT_EQ(settled_free(v->nx), free_before);
    EXPECT_EQ(extent_census(fs), "");
    EXPECT_EQ(nx_check(v->nx), 0);
}

// Neither side is unshared here, so the first deletion may only lower the stream's count from 2 to
// 1 and must leave the extent records in place. The second deletion removes the last user, and the
// free count returns to its start.
TEST_P(Clone, DeletingOneSharerKeepsTheDataOfTheOther)
{
    jobj_inode_t *src = file3("src");
    int err = -1;
    jobj_inode_t *c = clone_of(fs, src, "copy", &err);
    ASSERT_NE(c, nullptr);
    const uint64_t W = src->private_id;
    const auto exts = stream_extents(fs, W);
    inode_release(src);
    inode_release(c);
    delete_object(fs, FS_ROOT_DIR_INO, "src");
    EXPECT_EQ(stream_extents(fs, W), exts);
    EXPECT_EQ(dstream_count(fs, W), 1u);
    EXPECT_EQ(extent_census(fs), "");
    delete_object(fs, FS_ROOT_DIR_INO, "copy");
    EXPECT_EQ(settled_free(v->nx), free_before);
}

TEST_P(Clone, RefusedNamesAndSources)
{
    jobj_inode_t *src = file3("src");
    // A name with an inner NUL is built with an explicit length, because a plain literal would end
    // at that NUL. The name of 300 letters needs 301 bytes and so passes the byte limit; the limit
    // on UTF-16 units refuses it.
    struct Row {
        std::string name;
        size_t len; // as passed; npos: with the NUL
        int want;
    } rows[] = {
        {"src", std::string::npos, ZE_EEXIST},
        {"a/b", std::string::npos, ZE_EINVAL},
        {std::string("a\0b", 3), 4, ZE_EINVAL},
        {"", std::string::npos, ZE_EINVAL},
        {std::string(765, 'n'), std::string::npos, ZE_ENAMETOOLONG}, // 766 with the NUL
        {std::string(300, 'n'), std::string::npos, ZE_ENAMETOOLONG}, // over 255 UTF-16 units
        {"\xff\xfe", std::string::npos, ZE_EINVAL},
    };
    for (const Row &r : rows) {
        int err = 0;
        const size_t len = r.len == std::string::npos ? r.name.size() + 1 : r.len;
        jobj_inode_t *c = fs_obj_clone(fs, fs_root_dir(fs), u8(r.name), len, src, nullptr, &err, 0);
        EXPECT_EQ(c, nullptr);
        EXPECT_EQ(err, r.want) << r.name.size();
        inode_release(c);
    }
    int err = 0;
    // A directory that is the root is refused as a source, and so is a null target directory in
    // the next call, both with the same error.
    EXPECT_EQ(fs_obj_clone(fs, fs_root_dir(fs), u8(std::string("r")), 0, fs_root_dir(fs), nullptr, &err, 0), nullptr);
    EXPECT_EQ(err, ZE_EINVAL);
    EXPECT_EQ(fs_obj_clone(fs, nullptr, u8(std::string("r")), 0, src, nullptr, &err, 0), nullptr);
    EXPECT_EQ(err, ZE_EINVAL);
    // 0: the name ends at its NUL.
    jobj_inode_t *c = fs_obj_clone(fs, fs_root_dir(fs), u8(std::string("zero")), 0, src, nullptr, &err, 0);
    EXPECT_NE(c, nullptr);
    inode_release(c);
    // 255 three-byte characters are 766 bytes with the NUL; 254 pass.
    std::string euros;
    for (int i = 0; i < 254; i++)
        euros += utf8(0x20AC);
    // 254 characters take 762 bytes, 763 with the NUL, and count as 254 UTF-16 units, so both
    // limits are kept.
    c = fs_obj_clone(fs, fs_root_dir(fs), u8(euros), euros.size() + 1, src, nullptr, &err, 0);
    EXPECT_NE(c, nullptr) << err;
    inode_release(c);
    // One more character makes 765 bytes, 766 with the NUL. Its 255 units would still pass, so
    // here the byte limit decides.
    euros += utf8(0x20AC);
    EXPECT_EQ(fs_obj_clone(fs, fs_root_dir(fs), u8(euros), euros.size() + 1, src, nullptr, &err, 0), nullptr);
    EXPECT_EQ(err, ZE_ENAMETOOLONG);
    // The three references are the source's own, that of the clone "zero" and that of the clone
    // with 254 characters. A refused name that had taken one would show here.
    EXPECT_EQ(dstream_count(fs, src->private_id), 3u) << "only the accepted clones took a reference";
    inode_release(src);
    EXPECT_EQ(extent_census(fs), "");
}

TEST_P(Clone, CloneDropsSetIdBitsAndTakesOptions)
{
    jobj_inode_t *src = create_object(fs, nullptr, "suid", 0104755);
    ASSERT_NE(src, nullptr);
    // Flags and owner are changed on the loaded inode without an update of the stored record, and
    // the clone is expected to take them from the inode it is handed.
    src->bsd_flags = 0x41;
    src->owner = 7;
    int err = 0;
    jobj_inode_t *c = clone_of(fs, src, "c1", &err);
    ASSERT_NE(c, nullptr);
    // 0104755 without the bits 06000 leaves 0100755; the file type and the permissions stay.
    EXPECT_EQ(c->mode, 0100755);
    // Of 0x41 only 0x1 goes along; the clone must not inherit 0x40.
    EXPECT_EQ(c->bsd_flags, 0x1u);
    EXPECT_EQ(c->owner, 7u);
    fs_clone_opts_t o{};
    o.owner = 9;
    o.group = 10;
    o.mode = 06700;
    jobj_inode_t *c2 = clone_of(fs, src, "c2", &err, &o);
    ASSERT_NE(c2, nullptr);
    // The options' mode 06700 loses 06000 as well, and the type bits still come from the source,
    // which gives 0100700.
    EXPECT_EQ(c2->mode, 0100700);
    EXPECT_EQ(c2->owner, 9u);
    EXPECT_EQ(c2->group, 10u);
    inode_release(c);
    inode_release(c2);
    inode_release(src);
}

// Passed to child_hook through child_check_arg, so the test sets the failing call beforehand and
// reads the results afterwards.
struct Hook {
    int calls = 0;
    bool saw_temp_name = false;
    int fail_at = 0; // the call that fails (0: none)
};

int child_hook(void *arg, zemt_t *fs, jobj_inode_t *)
{
    Hook *h = static_cast<Hook *>(arg);
    h->calls++;
    // Looks for the temporary name during the clone, as it is gone from the private directory once
    // the tree has been moved. A match at position 0 means that the name begins with the prefix.
    for (const std::string &n : private_names(fs))
        h->saw_temp_name |= n.rfind("clone-0x", 0) == 0;
    // The count is raised before this comparison, so the first call is 1 and a fail_at of 0
    // matches none.
    return h->calls == h->fail_at ? ZE_EIO : 0;
}

// The source is d with a file f and a directory sub, which holds a file g, so that sharing has to
// reach the second level.
TEST_P(Clone, DirectoryTreeIsBuiltAsideThenMovedIntoPlace)
{
    jobj_inode_t *d = create_object(fs, nullptr, "d", 040755);
    jobj_inode_t *f = file3("f", d);
    jobj_inode_t *sub = create_object(fs, d, "sub", 040755);
    jobj_inode_t *g = file3("g", sub);
    jobj_inode_t *root = fs_root_dir(fs);
    const int root_children = root->nchildren_or_nlink;
    const int priv_children = fs_private_dir(fs)->nchildren_or_nlink;
    Hook h;
    fs_clone_opts_t o{};
    o.keep_source_attrs = 1;
    o.child_check = child_hook;
    o.child_check_arg = &h;
    int err = -1;
    jobj_inode_t *c = clone_of(fs, d, "d2", &err, &o);
    ASSERT_NE(c, nullptr) << err;
    // One call for each of f, sub and g; the top directory d is not reported to the hook.
    EXPECT_EQ(h.calls, 3);
    EXPECT_TRUE(h.saw_temp_name);
    EXPECT_EQ(root->nchildren_or_nlink, root_children + 1);
    // Building the tree aside raises this count for a while, and the move into place has to bring
    // it back.
    EXPECT_EQ(fs_private_dir(fs)->nchildren_or_nlink, priv_children);
    EXPECT_TRUE(private_names(fs).empty());
    EXPECT_EQ(c->parent_id, FS_ROOT_DIR_INO);
    // f and sub; g belongs to sub and is not counted here.
    EXPECT_EQ(c->nchildren_or_nlink, 2);
    jobj_drec_t *e = find_entry(fs, c->hdr.oid, "sub");
    ASSERT_NE(e, nullptr);
    jobj_drec_t *e2 = find_entry(fs, e->file_id, "g");
    ASSERT_NE(e2, nullptr);
    jobj_inode_t *g2 = fs_get_inode(fs, e2->file_id);
    ASSERT_NE(g2, nullptr);
    // The nested file is cloned like a single one: it uses the same stream, whose count is now 2.
    EXPECT_EQ(g2->private_id, g->private_id);
    EXPECT_EQ(dstream_count(fs, g->private_id), 2u);
    jobj_release(&e->hdr);
    jobj_release(&e2->hdr);
    inode_release(g2);
    jobj_inode_t *stored = fs_get_inode(fs, c->hdr.oid);
    const void *data;
    uint16_t size;
    // The stored inode must carry the final name and not the temporary one under which the tree
    // was built.
    ASSERT_EQ(xfield_blob_find(&stored->xfields, INO_EXT_TYPE_NAME, nullptr, &data, &size), 0);
    EXPECT_STREQ(static_cast<const char *>(data), "d2");
    inode_release(stored);
    EXPECT_EQ(extent_census(fs), "");
    ASSERT_EQ(tx_finish(v->nx, TXF_WAIT), 0);
    EXPECT_EQ(nx_check(v->nx), 0);
    for (jobj_inode_t *i : {d, f, sub, g, c})
        inode_release(i);
}

TEST_P(Clone, AFailedDirectoryCloneLeavesOnlyWorkForThePurgatory)
{
    jobj_inode_t *d = create_object(fs, nullptr, "d", 040755);
    jobj_inode_t *f = file3("f", d);
    jobj_inode_t *sub = create_object(fs, d, "sub", 040755);
    jobj_inode_t *g = file3("g", sub);
    // The source tree stays, so the reference value is taken with it in place and before the clone
    // takes blocks.
    const uint64_t free_with_tree = settled_free(v->nx);
    const int root_children = fs_root_dir(fs)->nchildren_or_nlink;
    Hook h;
    // A tree of this shape makes three calls, so the failure comes at the last one, when most of
    // the clone already exists.
    h.fail_at = 3;
    fs_clone_opts_t o{};
    o.keep_source_attrs = 1;
    o.child_check = child_hook;
    o.child_check_arg = &h;
    int err = 0;
    EXPECT_EQ(clone_of(fs, d, "d2", &err, &o), nullptr);
    EXPECT_EQ(err, ZE_EIO);
    EXPECT_EQ(fs_root_dir(fs)->nchildren_or_nlink, root_children);
    EXPECT_EQ(find_entry(fs, FS_ROOT_DIR_INO, "d2"), nullptr);
    auto names = private_names(fs);
    ASSERT_EQ(names.size(), 1u);
    // The leftover now begins with dead-0x instead of clone-0x, and the clean-up below has to
    // remove it.
    EXPECT_EQ(names[0].rfind("dead-0x", 0), 0u);
    EXPECT_EQ(dstream_count(fs, f->private_id), 2u) << "the partial clone shares f until the clean-up";
    // A later mount's clean-up removes the partial tree (the children of a
    // removed directory wait for the next pass).
    for (int pass = 0; pass < 3 && !private_names(fs).empty(); pass++)
        ASSERT_EQ(cleanup_purgatory_dir(fs), 0);
    // The passes allowed above match the three levels of the tree: the top, then f and sub, then
    // g. The message reads the first name only if the check fails, when there is one.
    EXPECT_TRUE(private_names(fs).empty()) << private_names(fs)[0];
    EXPECT_EQ(dstream_count(fs, f->private_id), 1u);
    EXPECT_EQ(dstream_count(fs, g->private_id), 1u);
    EXPECT_EQ(settled_free(v->nx), free_with_tree);
    EXPECT_EQ(extent_census(fs), "");
    for (jobj_inode_t *i : {d, f, sub, g})
        inode_release(i);
}

// A damaged volume listing an ancestor below a directory: the clone of
// that tree ends with 92 instead of copying forever, and what it built is
// left for the purgatory clean-up.
TEST_P(Clone, ATreeHoldingItsAncestorGives92)
{
    jobj_inode_t *top = create_object(fs, nullptr, "top", 040755);
    jobj_inode_t *sub = create_object(fs, top, "sub", 040755);
    ASSERT_NE(sub, nullptr);
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid), 0);
    jobj_drec_t *d = nullptr;
    // The entry "up" inside sub names top as its child, which closes the loop from top to sub and
    // back.
    ASSERT_EQ(alloc_drec(fs, 1, u8(std::string("up")), 2, sub->hdr.oid, top->hdr.oid, &d), 0);
    d->flags = 4;
    ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid), 0);
    jobj_release(&d->hdr);
    // The child count is raised along with the entry, so that sub's count and its entries agree.
    sub->nchildren_or_nlink++;
    ASSERT_EQ(inode_update(fs, sub, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid), 0);
    int err = 0;
    EXPECT_EQ(clone_of(fs, top, "copy", &err), nullptr);
    EXPECT_EQ(err, ZE_ECORRUPT);
    // The failure must not show in the target directory; the partial copy stays under the private
    // directory.
    EXPECT_EQ(find_entry(fs, FS_ROOT_DIR_INO, "copy"), nullptr);
    auto names = private_names(fs);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("dead-0x", 0), 0u);
    inode_release(top);
    inode_release(sub);
}

TEST_P(Clone, AttributesAndLinkTargetsGoWithTheClone)
{
    jobj_inode_t *src = file3("src");
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 8, 2, &xid), 0);
    ASSERT_EQ(fs_set_xattr(fs, src->hdr.oid, "user.small", "abc", 3, xid), 0);
    // A stream-backed attribute made by hand: two blocks.
    xattr_dstream_t d{};
    // The attribute's stream has an object id of its own, apart from the file's, and its extents
    // are filed under that id.
    d.xattr_obj_id = fs_alloc_obj_id(fs);
    // Goes in as the stream's id, and the value held after the call is used both for the
    // descriptor and for the extent.
    uint64_t crypto = d.xattr_obj_id;
    ASSERT_EQ(get_new_crypto_id(fs, xid, 0, true, &crypto), 0);
    d.dstream.default_crypto_id = crypto;
    uint64_t phys = 0;
    // phys receives the address of the first block, whose count is checked after the clone and
    // again after the source's deletion.
    ASSERT_EQ(add_stream_extent(fs, xid, d.xattr_obj_id, crypto, src->hdr.oid, 0, 2, &phys), 0);
    d.dstream.size = d.dstream.alloced_size = 2 * B;
    const std::string big = "user.big";
    // The record has to hold the name with its NUL, 9 bytes for "user.big", followed by the stream
    // descriptor, which takes the place of the attribute's value.
    jobj_xattr_t *x =
        reinterpret_cast<jobj_xattr_t *>(jobj_alloc(JOBJ_XATTR, big.size() + 1 + sizeof d, src->hdr.oid));
    x->flags = XATTR_FLAG_STREAM;
    x->name_len = uint16_t(big.size() + 1);
    std::memcpy(x->bytes, big.c_str(), big.size() + 1);
    x->xdata_len = sizeof d;
    std::memcpy(xattr_data(x), &d, sizeof d);
    ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &x->hdr, xid), 0);
    jobj_release(&x->hdr);
    // The file system's own attribute of a file is not a user's to clone.
    ASSERT_EQ(fs_set_xattr(fs, src->hdr.oid, XATTR_SYMLINK_NAME, "t", 1, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 8, 2, xid), 0);

    jobj_inode_t *link = create_object(fs, nullptr, "link", 0120755);
    ASSERT_NE(link, nullptr);
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid), 0);
    // The 9 covers the characters alone without a NUL, and the clone's value is later compared at
    // just that length.
    ASSERT_EQ(fs_set_xattr(fs, link->hdr.oid, XATTR_SYMLINK_NAME, "../target", 9, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid), 0);

    int err = -1;
    jobj_inode_t *c = clone_of(fs, src, "copy", &err);
    ASSERT_NE(c, nullptr) << err;
    jobj_xattr_t *got = nullptr;
    ASSERT_EQ(fs_lookup_xattr(fs, c->hdr.oid, nullptr, "user.small", &got), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(xattr_data(got)), got->xdata_len), "abc");
    jobj_release(&got->hdr);
    // On a regular file this attribute stays behind, while the clone of a symbolic link below has
    // to carry it as its target.
    EXPECT_EQ(fs_lookup_xattr(fs, c->hdr.oid, nullptr, XATTR_SYMLINK_NAME, &got), ZE_ENOENT);
    ASSERT_EQ(fs_lookup_xattr(fs, c->hdr.oid, nullptr, "user.big", &got), 0);
    xattr_dstream_t cd{};
    ASSERT_EQ(xattr_get_dstream(got, &cd), 0);
    jobj_release(&got->hdr);
    EXPECT_NE(cd.xattr_obj_id, d.xattr_obj_id) << "a stream of its own";
    EXPECT_EQ(cd.dstream.size, 2 * B);
    EXPECT_EQ(stream_extents(fs, cd.xattr_obj_id).size(), 1u);
    // Unlike a file's stream, the attribute's stream is not shared through its count. The clone
    // has its own extent record for the same blocks, so the block count rises to 2 at once.
    EXPECT_EQ(block_count(fs, phys), 2);

    jobj_inode_t *lc = clone_of(fs, link, "link2", &err);
    ASSERT_NE(lc, nullptr) << err;
    // A link has no stream to share, so its clone's private id is its own inode number and not the
    // source's.
    EXPECT_EQ(lc->private_id, lc->hdr.oid);
    ASSERT_EQ(fs_lookup_xattr(fs, lc->hdr.oid, nullptr, XATTR_SYMLINK_NAME, &got), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(xattr_data(got)), got->xdata_len), "../target");
    EXPECT_EQ(got->flags, XATTR_FLAG_EMBEDDED | XATTR_FLAG_FS_OWNED);
    jobj_release(&got->hdr);
    EXPECT_EQ(extent_census(fs), "");

    for (jobj_inode_t *i : {src, c, link, lc})
        inode_release(i);
    // The source goes first, to show that the clone's attribute does not depend on the source's
    // records.
    delete_object(fs, FS_ROOT_DIR_INO, "src");
    EXPECT_EQ(block_count(fs, phys), 1) << "the clone's attribute keeps its blocks";
    delete_object(fs, FS_ROOT_DIR_INO, "copy");
    delete_object(fs, FS_ROOT_DIR_INO, "link");
    delete_object(fs, FS_ROOT_DIR_INO, "link2");
    // With all four objects gone, the file data, the hand-made attribute blocks and their shared
    // counts must have been given back.
    EXPECT_EQ(settled_free(v->nx), free_before);
    EXPECT_EQ(extent_census(fs), "");
}

// A stream nobody is counted on cannot be split: 92, nothing changes.
TEST_P(Clone, UnshareOfAnUncountedStreamChangesNothing)
{
    jobj_inode_t *src = file3("src");
    int err = -1;
    jobj_inode_t *c = clone_of(fs, src, "copy", &err);
    ASSERT_NE(c, nullptr);
    const uint64_t W = src->private_id;
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 1, 0, &xid), 0);
    // Allocated with no body, the record only serves as the key that says which one to remove.
    jobj_t *rec = jobj_alloc(JOBJ_DSTREAM_ID, 0, W);
    ASSERT_EQ(remove_jobj(fs, FS_TREE_ROOT, rec, xid), 0);
    jobj_release(rec);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 1, 0, xid), 0);
    // Read after the count record is gone, as the state that the refused unshare has to leave
    // untouched.
    const auto exts = stream_extents(fs, W);
    EXPECT_EQ(unshare(c), ZE_ECORRUPT);
    EXPECT_EQ(c->private_id, W);
    // The refused call must not put a new count record in place of the missing one either.
    EXPECT_FALSE(record_exists(fs, JOBJ_DSTREAM_ID, W));
    EXPECT_EQ(stream_extents(fs, W), exts);
    for (const auto &e : exts)
        EXPECT_EQ(block_count(fs, e.phys), 1);
    inode_release(src);
    inode_release(c);
}

// Extents out of order (only a damaged tree gives them) end the collection.
TEST(CloneCollector, AnAddressMetTwiceIs92)
{
    fext_collection_t c{};
    jobj_file_extent_t *a = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, 40));
    // An empty collection accepts any first address, so 8192 is taken although nothing covers the
    // bytes before it.
    a->logical_addr = 8192;
    a->length = 4096;
    EXPECT_EQ(fext_collector(&a->hdr, &c), 0);
    // The return value 1 ends the iteration, and the reason is left in the collection's error
    // field. The first extent stays collected, so the count remains 1.
    EXPECT_EQ(fext_collector(&a->hdr, &c), 1);
    EXPECT_EQ(c.error, ZE_ECORRUPT);
    EXPECT_EQ(c.count, 1u);
    fext_collection_free(&c);
    jobj_release(&a->hdr);
}

TEST_P(Clone, TruncateToZeroUnsharesFirst)
{
    jobj_inode_t *src = file3("src");
    int err = -1;
    jobj_inode_t *c = clone_of(fs, src, "copy", &err);
    ASSERT_NE(c, nullptr);
    const auto exts = stream_extents(fs, src->private_id);
    ASSERT_EQ(fs_truncate_to_zero(fs, c), 0);
    // Without the split, dropping the extents would empty the source too, as both inodes name the
    // same stream.
    EXPECT_NE(c->private_id, src->private_id);
    EXPECT_TRUE(stream_extents(fs, c->private_id).empty());
    EXPECT_EQ(inode_get_dstream(c)->size, 0u);
    EXPECT_EQ(inode_get_dstream(c)->alloced_size, 0u);
    EXPECT_EQ(stream_extents(fs, src->private_id), exts);
    // The split raised each block to 2 and the truncation took the clone's share off again,
    // leaving the source's 1.
    for (const auto &e : exts)
        EXPECT_EQ(block_count(fs, e.phys), 1);
    EXPECT_EQ(dstream_count(fs, src->private_id), 1u);
    EXPECT_EQ(extent_census(fs), "");
    inode_release(src);
    inode_release(c);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Clone, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "encrypted" : "plain"; });

// Unsharing a long stream meets a failed allocation at each point in turn
// (physical trees take a new block at their first change in a transaction
// and at every split): it gives 28 and leaves the stream, its counts and
// every block's count as they were.
TEST(CloneFaults, AFailedUnshareChangesNothing)
{
    VolumeOptions o = with_root_dirs();
    o.fs_tree_type = 0x40000002;
    VolumeFixture v(o, 65536);
    ASSERT_EQ(v.setup_error, 0);
    zemt_t *fs = v.fs;
    jobj_inode_t *src = make_file_with_stream(fs, nullptr, "src");
    ASSERT_NE(src, nullptr);
    // Extents two blocks apart, so that no two records merge.
    for (uint64_t k = 0; k < 300; k++) {
        ASSERT_EQ(add_file_data(fs, src, k * B, 1), 0);
        if (k % 2 == 0) {
            uint64_t xid = 0, p = 0, got = 0;
            ASSERT_EQ(tx_enter(v.nx, &xid), 0);
            ASSERT_EQ(spaceman_alloc(fs, 0, 1, xid, &p, &got), 0);
            ASSERT_EQ(tx_leave(v.nx, xid, 0), 0);
        }
    }
    int err = -1;
    jobj_inode_t *c = fs_obj_clone(fs, fs_root_dir(fs), u8(std::string("copy")), 0, src, nullptr, &err, 0);
    ASSERT_NE(c, nullptr);
    const uint64_t W = src->private_id;
    const auto exts = stream_extents(fs, W);
    // The checks after each failed attempt compare with this number, so it is confirmed before the
    // first fault.
    ASSERT_EQ(exts.size(), 300u);
    unsigned failed = 0;
    bool done = false;
    for (unsigned n = 1; n <= 64 && !done; n++) {
        // A commit before each attempt makes the next change start a new transaction, which has to
        // take new tree blocks again. Otherwise blocks taken by an earlier attempt would shift
        // what the n-th allocation is.
        ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
        census_fail_nth_alloc(n);
        err = clone_extents_if_needed(fs, c, 0);
        // Taken back before the result is checked, so a fault that was not reached does not hit
        // the commit of the next round.
        census_fail_nth_alloc(0);
        if (err) {
            // The stream must look untouched after each failure: the clone is still on W, the
            // count is 2 and there are 300 records. That also gives the next n the same starting
            // point.
            failed++;
            EXPECT_EQ(err, ZE_ENOSPC) << n;
            EXPECT_EQ(c->private_id, W) << n;
            EXPECT_EQ(dstream_count(fs, W), 2u) << n;
            EXPECT_EQ(records_of(fs, W, JOBJ_FILE_EXTENT), 300u) << n;
            EXPECT_EQ(extent_census(fs), "") << "failure at allocation " << n;
            // A sample of nine extents, 0, 37 and so on up to 296; the census before it looks at
            // the volume as a whole.
            for (size_t k = 0; k < exts.size(); k += 37)
                EXPECT_EQ(block_count(fs, exts[k].phys), 1) << n;
        } else {
            // The first n without an error lies beyond the last allocation that the unshare makes,
            // so each earlier point has been tried.
            done = true;
        }
        if (HasFailure())
            break;
    }
    census_restore_services();
    // At least three attempts must really have failed, or the loop would have proved little about
    // undoing the work.
    EXPECT_GT(failed, 2u);
    ASSERT_TRUE(done);
    EXPECT_NE(c->private_id, W);
    EXPECT_EQ(stream_extents(fs, c->private_id), exts);
    EXPECT_EQ(dstream_count(fs, W), 1u);
    EXPECT_EQ(extent_census(fs), "");
    inode_release(src);
    inode_release(c);
}

} // namespace

namespace {

// An attribute whose stream cannot be copied whole is not cloned: a clone
// missing a record or a reference would lose blocks to the source's
// deletion. Each n fails another allocation of the clone.
TEST(CloneFaults, AnAttributeStreamThatCannotBeCopiedIsLeftOut)
{
    VolumeOptions o = with_root_dirs();
    o.fs_tree_type = 0x40000002;
    VolumeFixture v(o, 65536);
    ASSERT_EQ(v.setup_error, 0);
    zemt_t *fs = v.fs;
    jobj_inode_t *src = make_file_with_stream(fs, nullptr, "src");
    ASSERT_NE(src, nullptr);
    // A stream-backed attribute of 200 extents, two blocks apart.
    uint64_t xid = 0;
    xattr_dstream_t d{};
    d.xattr_obj_id = fs_alloc_obj_id(fs);
    for (uint64_t k = 0; k < 200; k++) {
        ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 4, 2, &xid), 0);
        uint64_t phys = 0, p = 0, got = 0;
        ASSERT_EQ(add_stream_extent(fs, xid, d.xattr_obj_id, 0, src->hdr.oid, k * B, 1, &phys), 0);
        // Takes one block that no extent names, to keep this extent apart from the next one.
        // Neighbouring blocks could end up in one record, and the count of 200 checked below would
        // not hold.
        ASSERT_EQ(spaceman_alloc(fs, 0, 1, xid, &p, &got), 0);
        ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 4, 2, xid), 0);
    }
    // The descriptor is completed only now, at 819200 bytes, and stored in the attribute record in
    // the transaction that follows.
    d.dstream.size = d.dstream.alloced_size = 200 * B;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 4, 0, &xid), 0);
    const std::string name = "user.big";
    jobj_xattr_t *x =
        reinterpret_cast<jobj_xattr_t *>(jobj_alloc(JOBJ_XATTR, name.size() + 1 + sizeof d, src->hdr.oid));
    x->flags = XATTR_FLAG_STREAM;
    x->name_len = uint16_t(name.size() + 1);
    std::memcpy(x->bytes, name.c_str(), name.size() + 1);
    x->xdata_len = sizeof d;
    std::memcpy(xattr_data(x), &d, sizeof d);
    ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &x->hdr, xid), 0);
    jobj_release(&x->hdr);
    ASSERT_EQ(fs_set_xattr(fs, src->hdr.oid, "user.small", "s", 1, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 4, 0, xid), 0);
    // Checks the state made by hand first, so that a later difference comes from a clone.
    ASSERT_EQ(extent_census(fs), "");

    unsigned left_out = 0;
    for (unsigned n = 1; n <= 40; n++) {
        // Each round needs a new name, because a clone that succeeded stays in the root directory
        // and its name would be refused the next time.
        const std::string cname = "c" + std::to_string(n);
        ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
        census_fail_nth_alloc(n);
        int err = 0;
        jobj_inode_t *c =
            fs_obj_clone(fs, fs_root_dir(fs), u8(cname), 0, src, nullptr, &err, 0);
        census_fail_nth_alloc(0);
        EXPECT_EQ(extent_census(fs), "") << "failure at allocation " << n;
        // A round can end in three ways: no clone at all, a clone without the attribute, or a
        // clone with all 200 records. A clone with part of the records fails the test.
        if (c) {
            jobj_xattr_t *got = nullptr;
            const int lerr = fs_lookup_xattr(fs, c->hdr.oid, nullptr, "user.big", &got);
            // Counts the clones that came out without the large attribute; the clone itself still
            // succeeds then.
            if (lerr == ZE_ENOENT) {
                left_out++;
            } else {
                ASSERT_EQ(lerr, 0);
                xattr_dstream_t cd{};
                ASSERT_EQ(xattr_get_dstream(got, &cd), 0);
                EXPECT_EQ(records_of(fs, cd.xattr_obj_id, JOBJ_FILE_EXTENT), 200u) << n;
                jobj_release(&got->hdr);
            }
            inode_release(c);
        }
        if (HasFailure())
            break;
    }
    census_restore_services();
    // Without this check the test would also pass if each fault struck before or after the copying
    // of the attribute's stream.
    EXPECT_GT(left_out, 0u) << "no injected failure reached an attribute's stream";
    inode_release(src);
}

} // namespace
