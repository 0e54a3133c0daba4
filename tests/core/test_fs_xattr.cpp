// Extended attributes: the embedding limit, the file system's own link
// target, replacement and removal of stream-backed values (their blocks and
// crypto ids go with them), and the removal of every attribute of a deleted
// object.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_data.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx_check.h"
#include "nx/tree.h"
#include "nx/tx.h"
#include "nx/zemt_crypto.h"
#include "tests/support/extent_census.h"
#include "tests/support/fs_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// The block size in bytes that the tests below use for value lengths and for the rounding check on
// alloced_size. put_stream_attr asks the volume with fs_block_size instead, so the two must agree.
constexpr uint64_t B = 4096;

// Runs each test on a plain and on an encrypted volume, chosen by the bool parameter. The set and
// get helpers work on one file, "f", made in SetUp. put_stream_attr writes a stream-backed record
// directly, so removal and replacement can be tested apart from the code that stores large values.
class Xattr : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        VolumeOptions o = with_root_dirs();
        o.encrypted = GetParam();
        v = std::make_unique<VolumeFixture>(o);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use fs and
        // file without checking them again.
        ASSERT_EQ(v->setup_error, 0);
        fs = v->fs;
        file = make_file_with_stream(fs, nullptr, "f");
        ASSERT_NE(file, nullptr);
    }
    // TearDown runs before the fixture's members are destroyed, so the inode is released while the
    // volume in v still exists.
    void TearDown() override { inode_release(file); }

    // Stores a value in an update transaction of its own and returns the error of the enter or of
    // the store. The transaction is left even when the store fails, with the same two numbers it
    // was entered with, so a later call can enter again.
    int set(const std::string &name, const std::string &value)
    {
        uint64_t xid = 0;
        int err = fs_tx_enter(fs, FS_TX_UPDATE, 4, 0, &xid);
        if (err)
            return err;
        err = fs_set_xattr(fs, file->hdr.oid, name.c_str(), value.data(), value.size(), xid);
        fs_tx_leave(fs, FS_TX_UPDATE, 4, 0, xid);
        return err;
    }
    // The stored value, or the lookup's error as text.
    std::string get(const std::string &name, uint16_t *flags = nullptr)
    {
        // The record found here belongs to this helper and is released once its bytes are copied.
        // On a failed lookup the caller's flags stay as they were.
        jobj_xattr_t *x = nullptr;
        int err = fs_lookup_xattr(fs, file->hdr.oid, nullptr, name.c_str(), &x);
        if (err)
            return "error " + std::to_string(err);
        if (flags)
            *flags = x->flags;
        // The data is counted by xdata_len, not ended by a NUL. For a stream-backed attribute
        // these bytes are the raw xattr_dstream_t, so the tests read such values with value_of.
        std::string s(reinterpret_cast<const char *>(xattr_data(x)), x->xdata_len);
        jobj_release(&x->hdr);
        return s;
    }
    // A stream-backed attribute made by hand: `blocks` blocks in one
    // extent under a fresh stream with a crypto id of its own.
    xattr_dstream_t put_stream_attr(const std::string &name, uint64_t blocks)
    {
        uint64_t xid = 0;
        EXPECT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 8, blocks, &xid), 0);
        xattr_dstream_t d{};
        d.xattr_obj_id = fs_alloc_obj_id(fs);
        // Starts as the stream's identifier and is passed by address, so the call can put another
        // id in its place. On a plain volume it comes back as 0, which the removal test checks.
        uint64_t crypto = d.xattr_obj_id;
        EXPECT_EQ(get_new_crypto_id(fs, xid, 0, true, &crypto), 0);
        d.dstream.default_crypto_id = crypto;
        // The extent's place on disk goes into the member phys, where a test can still find it for
        // block_count after the attribute is gone.
        EXPECT_EQ(add_stream_extent(fs, xid, d.xattr_obj_id, crypto, file->hdr.oid, 0, blocks, &phys), 0);
        // The value fills its blocks exactly, so both sizes are equal: 3 blocks of 4096 bytes give
        // 12288.
        d.dstream.size = d.dstream.alloced_size = blocks * fs_block_size(fs);
        jobj_xattr_t *x = reinterpret_cast<jobj_xattr_t *>(jobj_alloc(JOBJ_XATTR, name.size() + 1 + sizeof d, file->hdr.oid));
        x->flags = XATTR_FLAG_STREAM;
        // The length counts the NUL, so "user.s" gives 7. It is set, and the name copied, before
        // xattr_data is asked for the place of the value, which follows a name of varying length.
        x->name_len = uint16_t(name.size() + 1);
        std::memcpy(x->bytes, name.c_str(), name.size() + 1);
        x->xdata_len = sizeof d;
        std::memcpy(xattr_data(x), &d, sizeof d);
        EXPECT_EQ(insert_jobj(fs, FS_TREE_ROOT, &x->hdr, xid), 0);
        jobj_release(&x->hdr);
        EXPECT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 8, blocks, xid), 0);
        // Handed back by value because a test needs the stream and crypto ids after the record
        // that held them has been removed.
        return d;
    }

    std::unique_ptr<VolumeFixture> v;
    zemt_t *fs = nullptr;
    jobj_inode_t *file = nullptr;
    // Block address of the extent that put_stream_attr made last; 0 until it has run.
    uint64_t phys = 0;
};

// Checks the decision alone first, over pairs of name size and value length, then stores a value
// of exactly the limit and looks at the record that results.
TEST_P(Xattr, EmbeddingLimit)
{
    obj_t *tree = nullptr;
    ASSERT_EQ(fs_get_tree_current(fs, FS_TREE_ROOT, 0, &tree), 0);
    struct Row {
        uint32_t name_size;
        size_t len;
        int embeddable;
    } rows[] = {
        {5, 0, 1},
        {5, XATTR_EMBED_MAX, 1},
        {5, XATTR_EMBED_MAX + 1, 0}, // the tree would take it; the limit does not
        {5, 1u << 20, 0},
        {701, XATTR_EMBED_MAX, 0}, // the tree refuses a record this large
    };
    for (const Row &r : rows) {
        // Starts at a value that is neither answer, so a call that returns 0 without writing its
        // result fails the next check.
        int e = -1;
        EXPECT_EQ(xattr_can_embed(tree, r.name_size, r.len, &e), 0);
        EXPECT_EQ(e, r.embeddable) << r.name_size << " " << r.len;
    }
    obj_release(tree);

    const std::string big(XATTR_EMBED_MAX, 'v');
    ASSERT_EQ(set("user.big", big), 0);
    uint16_t flags = 0;
    EXPECT_EQ(get("user.big", &flags), big);
    EXPECT_EQ(flags, XATTR_FLAG_EMBEDDED);
    jobj_xattr_t *x = nullptr;
    ASSERT_EQ(fs_lookup_xattr(fs, file->hdr.oid, nullptr, "user.big", &x), 0);
    xattr_dstream_t d;
    // An embedded value has no stream descriptor, and the call says so with ZE_ENOENT. value_of
    // relies on this failure to tell the two forms apart.
    EXPECT_EQ(xattr_get_dstream(x, &d), ZE_ENOENT);
    uint32_t vsize = 0;
    EXPECT_EQ(jobj_val_size(&x->hdr, &vsize), 0);
    // The stored value is 4 bytes longer than the attribute's data, so a size limit on records has
    // to allow for them.
    EXPECT_EQ(vsize, XATTR_EMBED_MAX + 4);
    jobj_release(&x->hdr);
}

TEST_P(Xattr, SetReplaceLookupRemove)
{
    ASSERT_EQ(set("user.a", "one"), 0);
    // An empty value is a legal attribute: get returns an empty string for it, while a missing
    // name gives an error text.
    ASSERT_EQ(set("user.b", ""), 0);
    EXPECT_EQ(get("user.a"), "one");
    EXPECT_EQ(get("user.b"), "");
    ASSERT_EQ(set("user.a", "second value"), 0);
    EXPECT_EQ(get("user.a"), "second value");
    // Three stores under two names leave two records, so the second store of "user.a" replaced the
    // first instead of adding to it.
    EXPECT_EQ(records_of(fs, file->hdr.oid, JOBJ_XATTR), 2u);

    EXPECT_EQ(fs_remove_xattr(fs, file->hdr.oid, nullptr, "user.a", 0, 0), 0);
    // The text that get makes of lookup error 2, the answer for a name that is not there.
    EXPECT_EQ(get("user.a"), "error 2");
    EXPECT_EQ(fs_remove_xattr(fs, file->hdr.oid, nullptr, "user.a", 0, 0), ZE_ENOENT);
    EXPECT_EQ(get("user.none"), "error 2");
    // An empty name is refused as invalid by the store and by the lookup, rather than being
    // treated as a name that was not found.
    EXPECT_EQ(set("", "x"), ZE_EINVAL);
    jobj_xattr_t *x = nullptr;
    EXPECT_EQ(fs_lookup_xattr(fs, file->hdr.oid, nullptr, "", &x), ZE_EINVAL);
}

TEST_P(Xattr, LinkTargetIsTheFileSystemsOwn)
{
    ASSERT_EQ(set(XATTR_SYMLINK_NAME, "/some/where"), 0);
    uint16_t flags = 0;
    EXPECT_EQ(get(XATTR_SYMLINK_NAME, &flags), "/some/where");
    // set passes no flags, so the store itself adds the ownership flag on seeing this name.
    EXPECT_EQ(flags, XATTR_FLAG_EMBEDDED | XATTR_FLAG_FS_OWNED);
    // With 0 as the next-to-last argument the removal of the link target is refused and the value
    // stays. The same call with 1 there succeeds at the end of this test.
    EXPECT_EQ(fs_remove_xattr(fs, file->hdr.oid, nullptr, XATTR_SYMLINK_NAME, 0, 0), ZE_EINVAL);
    EXPECT_EQ(get(XATTR_SYMLINK_NAME), "/some/where");

    jobj_inode_t *other = create_object(fs, nullptr, "g");
    ASSERT_NE(other, nullptr);
    uint64_t xid = 0;
    // copy_symlink_target takes a transaction id, so the three copies run inside one transaction
    // that the test holds open.
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 4, 0, &xid), 0);
    EXPECT_EQ(copy_symlink_target(fs, file, other, xid), 0);
    // Copying an object's target onto itself succeeds and must not lose it; the lookup after the
    // transaction still finds the text.
    EXPECT_EQ(copy_symlink_target(fs, other, other, xid), 0);
    jobj_inode_t *none = create_object(fs, nullptr, "h");
    // A source without a link target gives ZE_EINVAL, and the target that the destination already
    // has is left in place.
    EXPECT_EQ(copy_symlink_target(fs, none, other, xid), ZE_EINVAL);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 4, 0, xid), 0);
    jobj_xattr_t *x = nullptr;
    ASSERT_EQ(fs_lookup_xattr(fs, other->hdr.oid, nullptr, XATTR_SYMLINK_NAME, &x), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(xattr_data(x)), x->xdata_len), "/some/where");
    EXPECT_EQ(x->flags, XATTR_FLAG_EMBEDDED | XATTR_FLAG_FS_OWNED);
    jobj_release(&x->hdr);

    EXPECT_EQ(fs_remove_xattr(fs, file->hdr.oid, nullptr, XATTR_SYMLINK_NAME, 1, 0), 0);
    EXPECT_EQ(get(XATTR_SYMLINK_NAME), "error 2");
    inode_release(other);
    inode_release(none);
}

TEST_P(Xattr, RemovingAStreamBackedValueFreesItsBlocksAndCryptoId)
{
    // Taken before the attribute exists, so that equality after the removal shows that its blocks
    // came back.
    const uint64_t free_before = settled_free(v->nx);
    const xattr_dstream_t d = put_stream_attr("user.s", 3);
    // One extent refers to the block while the attribute exists; the same question must give 0
    // after the removal.
    EXPECT_EQ(block_count(fs, phys), 1);
    EXPECT_LT(settled_free(v->nx), free_before);
    if (GetParam()) {
        EXPECT_EQ(crypto_count(fs, d.dstream.default_crypto_id), 2u) << "the stream and its extent";
    } else {
        EXPECT_EQ(d.dstream.default_crypto_id, 0u);
    }
    jobj_xattr_t *x = nullptr;
    ASSERT_EQ(fs_lookup_xattr(fs, file->hdr.oid, nullptr, "user.s", &x), 0);
    xattr_dstream_t got{};
    EXPECT_EQ(xattr_get_dstream(x, &got), 0);
    EXPECT_EQ(got.xattr_obj_id, d.xattr_obj_id);
    jobj_release(&x->hdr);

    EXPECT_EQ(fs_remove_xattr(fs, file->hdr.oid, nullptr, "user.s", 0, 0), 0);
    EXPECT_TRUE(stream_extents(fs, d.xattr_obj_id).empty());
    EXPECT_EQ(block_count(fs, phys), 0);
    EXPECT_FALSE(record_exists(fs, JOBJ_CRYPTO_STATE, d.dstream.default_crypto_id));
    EXPECT_EQ(settled_free(v->nx), free_before);
    EXPECT_EQ(extent_census(fs), "");
}

// Replacing a stream-backed value must not leave its stream behind with no
// record naming it.
TEST_P(Xattr, ReplacingAStreamBackedValueRemovesTheOldStream)
{
    const uint64_t free_before = settled_free(v->nx);
    const xattr_dstream_t d = put_stream_attr("user.s", 4);
    // An ordinary store over a stream-backed record: it has to drop the old stream as well as
    // write the new value.
    ASSERT_EQ(set("user.s", "small now"), 0);
    EXPECT_EQ(get("user.s"), "small now");
    EXPECT_TRUE(stream_extents(fs, d.xattr_obj_id).empty());
    EXPECT_EQ(block_count(fs, phys), 0);
    if (GetParam()) {
        EXPECT_FALSE(record_exists(fs, JOBJ_CRYPTO_STATE, d.dstream.default_crypto_id));
    }
    // The attribute still exists here, but its new value is embedded in the record, so the free
    // count is back where it was before the four-block stream.
    EXPECT_EQ(settled_free(v->nx), free_before);
    EXPECT_EQ(extent_census(fs), "");
}

TEST_P(Xattr, DeletingTheObjectRemovesEveryAttribute)
{
    const uint64_t free_before = settled_free(v->nx);
    ASSERT_EQ(set("user.a", "1"), 0);
    // The ordinary removal refuses this attribute, so the test shows that deleting the object is
    // not held up by that rule.
    ASSERT_EQ(set(XATTR_SYMLINK_NAME, "t"), 0);
    const xattr_dstream_t d = put_stream_attr("user.s", 2);
    jobj_drec_t *e = find_entry(fs, FS_ROOT_DIR_INO, "f");
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(fs_obj_delete(fs, fs_root_dir(fs), e, file, 0, 0), 0);
    jobj_release(&e->hdr);
    ASSERT_EQ(recursively_remove_extents_of_dir(fs, file), 0);
    // The test still holds its reference on the inode, so the identifier can be read from memory
    // after the stored object is gone.
    EXPECT_EQ(records_of(fs, file->hdr.oid, JOBJ_XATTR), 0u);
    EXPECT_TRUE(stream_extents(fs, d.xattr_obj_id).empty());
    EXPECT_FALSE(record_exists(fs, JOBJ_INODE, file->hdr.oid));
    EXPECT_EQ(settled_free(v->nx), free_before);
    EXPECT_EQ(extent_census(fs), "");
    EXPECT_EQ(nx_check(v->nx), 0);
}

// The whole value of an attribute, read through its stream when it has one.
std::string value_of(zemt_t *fs, uint64_t owner, const char *name, uint16_t *flags = nullptr)
{
    jobj_xattr_t *x = nullptr;
    int err = fs_lookup_xattr(fs, owner, nullptr, name, &x);
    if (err)
        return "error " + std::to_string(err);
    if (flags)
        *flags = x->flags;
    xattr_dstream_t d{};
    std::string s;
    // Success means that the value lives in a stream; otherwise the bytes are taken from the
    // record itself.
    if (xattr_get_dstream(x, &d) == 0) {
        // The string is given its full size first because the read writes straight into it. A read
        // that returns fewer bytes than that is reported as an error, not as a shorter value.
        s.resize(d.dstream.size);
        uint32_t got = 0;
        err = fs_read_stream(fs, d.xattr_obj_id, d.dstream.size, 0, s.data(), uint32_t(s.size()), &got);
        if (err || got != s.size())
            s = "read error " + std::to_string(err);
    } else {
        s.assign(reinterpret_cast<const char *>(xattr_data(x)), x->xdata_len);
    }
    // Comes after the last use of xattr_data, which points into the record.
    jobj_release(&x->hdr);
    return s;
}

// Builds a repeatable value of n bytes. With seed 1 it starts 0, 17, 33, 50: for i = 1, (131 + 7)
// >> 3 is 17. Another seed shifts the sequence, so a value left over from an earlier store is
// noticed.
std::string pattern(size_t n, int seed)
{
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char((i * 131 + size_t(seed) * 7) >> 3);
    return s;
}

TEST_P(Xattr, LargeValuesLiveInAStreamOfTheirOwn)
{
    // The owner's own data stays as it is.
    ASSERT_EQ(add_file_data(fs, file, 0, 2), 0);
    const auto file_extents = stream_extents(fs, file->private_id);
    // Measured after the file's own two blocks were added, so they are part of the baseline that
    // the end of the test must reach again.
    const uint64_t free_before = settled_free(v->nx);
    struct Row {
        std::string name;
        // The rows reach a stream for different reasons: a length one past the limit, a name that
        // makes the record too large, and a value of 256 blocks.
        size_t len;
    } rows[] = {
        {"user.just.over", XATTR_EMBED_MAX + 1},
        {std::string(690, 'n'), XATTR_EMBED_MAX}, // the tree refuses a record this large
        {"user.big", 1u << 20},
    };
    int seed = 0;
    for (const Row &r : rows) {
        const std::string value = pattern(r.len, ++seed);
        ASSERT_EQ(set(r.name, value), 0) << r.len;
        uint16_t flags = 0;
        EXPECT_EQ(value_of(fs, file->hdr.oid, r.name.c_str(), &flags), value) << r.len;
        EXPECT_EQ(flags, XATTR_FLAG_STREAM) << r.len;
        EXPECT_EQ(stream_extents(fs, file->private_id), file_extents) << r.len;
        // Reads the inode back from the tree, since the test's own copy in memory would not show a
        // change made to the stored one.
        jobj_inode_t *stored = fs_get_inode(fs, file->hdr.oid);
        ASSERT_NE(stored, nullptr);
        EXPECT_EQ(stored->private_id, file->private_id) << "the owner's inode is not the stream's stand-in";
        EXPECT_NE(inode_get_dstream(stored), nullptr);
        inode_release(stored);
        jobj_xattr_t *x = nullptr;
        ASSERT_EQ(fs_lookup_xattr(fs, file->hdr.oid, nullptr, r.name.c_str(), &x), 0);
        xattr_dstream_t d{};
        ASSERT_EQ(xattr_get_dstream(x, &d), 0);
        // Whatever the length of the value, the record carries just the descriptor.
        EXPECT_EQ(x->xdata_len, sizeof d);
        jobj_release(&x->hdr);
        EXPECT_EQ(d.dstream.size, r.len);
        // Rounds the length up to whole blocks: 1048576 bytes stay 1048576, and one byte more
        // would give 1052672.
        EXPECT_EQ(d.dstream.alloced_size, (r.len + B - 1) / B * B);
        if (GetParam()) {
            EXPECT_EQ(d.dstream.default_crypto_id, d.xattr_obj_id) << "the stream's crypto id is its identifier";
        } else {
            EXPECT_EQ(d.dstream.default_crypto_id, 0u);
        }
    }
    // A stream-backed value replaced by another: the old stream goes.
    jobj_xattr_t *x = nullptr;
    ASSERT_EQ(fs_lookup_xattr(fs, file->hdr.oid, nullptr, "user.big", &x), 0);
    xattr_dstream_t old{};
    // The old descriptor must be read before the replacement, as no record names that stream
    // afterwards.
    ASSERT_EQ(xattr_get_dstream(x, &old), 0);
    jobj_release(&x->hdr);
    // 20483 bytes, so the new stream ends in a sixth block that is only partly filled.
    const std::string other = pattern(5 * B + 3, 9);
    ASSERT_EQ(set("user.big", other), 0);
    EXPECT_EQ(value_of(fs, file->hdr.oid, "user.big"), other);
    EXPECT_TRUE(stream_extents(fs, old.xattr_obj_id).empty());
    EXPECT_EQ(extent_census(fs), "");
    for (const Row &r : rows)
        EXPECT_EQ(fs_remove_xattr(fs, file->hdr.oid, nullptr, r.name.c_str(), 0, 0), 0);
    EXPECT_EQ(settled_free(v->nx), free_before);
    EXPECT_EQ(extent_census(fs), "");
}

// A stream write that fails part-way leaves no extents that no record
// names, and gives back the stream's crypto id. Each n fails another
// allocation of the store.
TEST_P(Xattr, AFailedStreamWriteLeavesNothingBehind)
{
    const std::string value = pattern(64 * B, 3);
    const uint64_t free_before = settled_free(v->nx);
    unsigned failed = 0;
    bool stored = false;
    // A larger n lets more allocations through before one fails. The loop ends at the first n that
    // the store outlasts, so the smaller ones have each been tried.
    for (unsigned n = 1; n <= 16 && !stored; n++) {
        // Identifiers from this one up to the counter's value after the store were handed out
        // during it. The range is empty if the store failed before taking one.
        const uint64_t next_id = fs->zm_sb->zemt_next_obj_id;
        census_fail_nth_alloc(n);
        const int err = set("user.v", value);
        // Switched off right after the store, so that the checks below do not run into the failure
        // themselves.
        census_fail_nth_alloc(0);
        if (err) {
            failed++;
            EXPECT_EQ(get("user.v"), "error 2") << n;
            // Whatever identifier the failed store took names nothing now.
            for (uint64_t id = next_id; id < fs->zm_sb->zemt_next_obj_id; id++) {
                EXPECT_TRUE(stream_extents(fs, id).empty()) << n;
                EXPECT_FALSE(record_exists(fs, JOBJ_CRYPTO_STATE, id)) << n;
            }
            EXPECT_EQ(extent_census(fs), "") << n;
        } else {
            stored = true;
            EXPECT_EQ(value_of(fs, file->hdr.oid, "user.v"), value);
        }
    }
    census_restore_services();
    // Both results are needed: at least one store must have met a failure, and one must have come
    // through within 16 attempts.
    EXPECT_GT(failed, 0u);
    EXPECT_TRUE(stored);
    ASSERT_EQ(fs_remove_xattr(fs, file->hdr.oid, nullptr, "user.v", 0, 0), 0);
    EXPECT_EQ(extent_census(fs), "");
    // The failed stores gave back every block they took.
    EXPECT_EQ(settled_free(v->nx), free_before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Xattr, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "encrypted" : "plain"; });

} // namespace
