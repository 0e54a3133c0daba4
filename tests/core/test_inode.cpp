// Objects in a volume's fs root tree: the name rules, creation, lookup by
// name on both volume kinds, the fast child-id lookup, and a seeded model of
// creations checked across remounts.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "nx/core_errors.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/name_hash.h"
#include "nx/nx_check.h"
#include "nx/tx.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// Counts copies, not bytes: 127 copies of U+1F600 are 508 bytes and 254 UTF-16 units. With n of 0
// the result is empty.
std::string repeat(const std::string &s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

// Options for a volume that already has its root directories, case-insensitive or not.
VolumeOptions kind(bool ci)
{
    VolumeOptions o;
    o.case_insensitive = ci;
    o.root_dirs = true;
    return o;
}

// Creates an object and returns the error. With out set, the caller receives the inode and has to
// release it; without it the inode is released here. A null parent puts the object in the root
// directory.
int create(zemt_t *fs, const std::string &name, uint16_t mode = 0100644, jobj_inode_t **out = nullptr,
           jobj_inode_t *parent = nullptr)
{
    int err = 0;
    jobj_inode_t *ino = create_object(fs, parent, name, mode, &err);
    if (out)
        *out = ino;
    else
        inode_release(ino);
    return err;
}

TEST(Inode, Utf8Validate)
{
    // Without UTF8_COUNT_UTF16 the count is of code points, so U+1F600 gives 1; with it the
    // surrogate pair counts as 2. A failing row counts 0, and its error tells well-formed text
    // that the flags refuse (1) from malformed bytes (ZE_ECORRUPT).
    struct {
        std::string text;
        uint32_t flags;
        size_t count;
        int error;
    } rows[] = {
        {"abc", 0, 3, 0},
        {utf8(0x1F600), 0, 1, 0},
        {utf8(0x1F600), UTF8_COUNT_UTF16, 2, 0},
        {utf8(0xFEFF), 0, 1, 0},
        {utf8(0xFEFF), UTF8_REFUSE_INVISIBLE, 0, 1},
        {utf8(0x200E), UTF8_REFUSE_INVISIBLE, 0, 1},
        {utf8(0xFDD0), UTF8_REFUSE_INVISIBLE, 0, 1},
        {utf8(0x1FFFE), UTF8_REFUSE_INVISIBLE, 0, 1},
        {"a\xC0\x80", 0, 0, ZE_ECORRUPT},  // overlong NUL
        {"\xED\xA0\x80", 0, 0, ZE_ECORRUPT}, // surrogate
        {"\xF4\x90\x80\x80", 0, 0, ZE_ECORRUPT}, // above U+10FFFF
        {"\xE2\x82", 0, 0, ZE_ECORRUPT},     // runs past the end
    };
    for (auto &r : rows) {
        // Preset to a value that no row expects, so the call is seen to write 0 on success too.
        int err = -1;
        EXPECT_EQ(utf8_validate(u8(r.text), r.text.size(), r.flags, &err), r.count) << r.text;
        EXPECT_EQ(err, r.error) << r.text;
    }
    int err = -1;
    // A NUL ends the text; length 0 means up to it.
    EXPECT_EQ(utf8_validate(u8(std::string("ab\0cd", 5)), 5, 0, &err), 2u);
    EXPECT_EQ(utf8_validate(u8("abcd"), 0, 0, &err), 4u);
}

TEST(Inode, NameRulesOnBothKinds)
{
    for (bool ci : {false, true}) {
        SCOPED_TRACE(ci ? "case-insensitive" : "case-sensitive");
        VolumeFixture v(kind(ci));
        ASSERT_EQ(v.setup_error, 0);
        // The rows share one volume and run in order, since the last ones depend on "Foo" having
        // been created. The limit is 255 UTF-16 units: 127 emoji of two units and one letter make
        // 255 and pass, while 128 emoji make 256 and fail, whatever their length in bytes.
        struct {
            std::string name;
            int cs, ci;
        } rows[] = {
            {repeat("a", 255), 0, 0},
            {repeat("b", 256), ZE_ENAMETOOLONG, ZE_ENAMETOOLONG},
            {repeat(utf8(0x1F600), 127) + "c", 0, 0}, // 255 UTF-16 units
            {repeat(utf8(0x1F601), 128), ZE_ENAMETOOLONG, ZE_ENAMETOOLONG},
            {"bom" + utf8(0xFEFF), 0, 0},
            {"bad\xC0", ZE_EINVAL, ZE_EINVAL},
            {"a/b", ZE_EINVAL, ZE_EINVAL},
            {std::string("in\0ner", 6), ZE_EINVAL, ZE_EINVAL},
            {"new" + utf8(0x1F6D3), 0, ZE_EINVAL}, // beyond the hash's Unicode version
            {"Foo", 0, 0},
            {"FOO", 0, ZE_EEXIST},
            {"Foo", ZE_EEXIST, ZE_EEXIST},
        };
        for (auto &r : rows) {
            // Read anew for each row, because each creation may move the counter on.
            uint64_t next = v.fs->zm_sb->zemt_next_obj_id;
            EXPECT_EQ(create(v.fs, r.name), ci ? r.ci : r.cs) << r.name.size() << " bytes";
            if ((ci ? r.ci : r.cs) == ZE_EEXIST) {
                EXPECT_EQ(v.fs->zm_sb->zemt_next_obj_id, next + 1) << "an existing name still uses an id";
            }
        }
        jobj_inode_t *root = fs_root_dir(v.fs);
        // No row spells the name this way, so it is found just where names are compared without
        // case.
        jobj_drec_t *d = lookup_dir_entry(v.fs, root, u8("foo"), 3);
        EXPECT_EQ(d != nullptr, ci);
        jobj_release(d ? &d->hdr : nullptr);
        // The work done so far is finished, and waited for, before the container is checked.
        ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
        EXPECT_EQ(nx_check(v.nx), 0);
    }
}

// Runs the child lookup with key lengths on both sides of the stack buffer's size, for a name that
// exists and for one of the same length that does not.
TEST(Inode, LookupChildIdsAroundTheStackKey)
{
    VolumeFixture v(kind(false));
    ASSERT_EQ(v.setup_error, 0);
    jobj_inode_t *root = fs_root_dir(v.fs);
    for (size_t len : {1, 115, 116, 117, 200}) { // 117 bytes with the NUL fit the stack key
        // The letter depends on the length, which keeps the names distinct: 115 gives 'l', 116 'm'
        // and 117 'n'.
        std::string name(len, char('a' + len % 26));
        jobj_inode_t *ino = nullptr;
        ASSERT_EQ(create(v.fs, name, 0100644, &ino), 0);
        // The sibling id starts at 7, so the expected 0 has to come from the lookup.
        uint64_t file = 0, sib = 7;
        EXPECT_EQ(fs_lookup_child_ids(v.fs, root, u8(name), name.size(), &file, &sib), 0) << len;
        EXPECT_EQ(file, ino->hdr.oid);
        EXPECT_EQ(sib, 0u);
        inode_release(ino);
        // No created name uses this letter, so the miss goes through a key of the same length as
        // the hit before it.
        std::string other(len, 'Z');
        EXPECT_EQ(fs_lookup_child_ids(v.fs, root, u8(other), other.size(), &file, &sib), ZE_ENOENT);
    }
}

TEST(Inode, CreationChecksOfTheParent)
{
    VolumeFixture v(kind(false));
    ASSERT_EQ(v.setup_error, 0);
    jobj_inode_t *file = nullptr;
    ASSERT_EQ(create(v.fs, "f", 0, &file), 0);
    EXPECT_EQ(file->mode & MODE_TYPE_MASK, MODE_REG) << "no type bits make a regular file";
    // For a file this field is the link count and starts at 1. For a directory it counts the
    // children and starts at 0.
    EXPECT_EQ(file->nchildren_or_nlink, 1);
    EXPECT_EQ(file->dstream_pos[0], 0xFFFFFFFFu);
    EXPECT_EQ(create(v.fs, "x", 0100644, nullptr, file), ZE_ENOTDIR);
    EXPECT_EQ(create(v.fs, "x", 0100644, nullptr, fs_private_dir(v.fs)), ZE_EACCES);
    EXPECT_EQ(create(v.fs, repeat("l", 766)), ZE_ENAMETOOLONG);
    jobj_inode_t *dir = nullptr;
    ASSERT_EQ(create(v.fs, "d", 040755, &dir), 0);
    // Set just on the inode in memory, which is enough because the creation looks at the parent
    // object it is given.
    dir->state_flags |= INODE_STATE_UNLINKED;
    EXPECT_EQ(create(v.fs, "x", 0100644, nullptr, dir), ZE_EINVAL);
    // Cleared so that the next refusal can come from the read-only switch alone.
    dir->state_flags = 0;
    v.fs->zm_readonly = 1;
    EXPECT_EQ(create(v.fs, "x", 0100644, nullptr, dir), ZE_EROFS);
    v.fs->zm_readonly = 0;
    inode_release(file);
    inode_release(dir);
}

TEST(Inode, FailedParentUpdateTakesTheNewRecordsOut)
{
    // The parent's record cannot be written (its in-memory value has grown
    // past what a node holds): the creation fails and leaves neither the new
    // entry nor the new inode behind, so the parent's stored child count
    // still agrees with its entries.
    VolumeFixture v(kind(false));
    ASSERT_EQ(v.setup_error, 0);
    zemt_t *fs = v.fs;
    jobj_inode_t *dir = nullptr;
    ASSERT_EQ(create(fs, "d", 040755, &dir), 0);
    // The identifier the failing creation will take, noted so that the test can ask for that inode
    // afterwards.
    const uint64_t next_id = fs->zm_sb->zemt_next_obj_id;
    std::string big(3900, 'x');
    // Grows the directory's inode in memory and does not write it out, so the stored record stays
    // small and readable. The 3901-byte field matters when the creation tries to store the parent
    // with its new child count.
    ASSERT_EQ(xfield_blob_set(&dir->xfields, INO_EXT_TYPE_NAME, 2, big.c_str(), big.size() + 1), 0);
    int err = 0;
    jobj_inode_t *child = create_object(fs, dir, "child", 0100644, &err);
    EXPECT_NE(err, 0);
    EXPECT_EQ(child, nullptr);
    // The count in memory must also be what it was before the attempt.
    EXPECT_EQ(dir->nchildren_or_nlink, 0);
    EXPECT_EQ(find_entry(fs, dir->hdr.oid, "child"), nullptr);
    jobj_inode_t *gone = fs_get_inode(fs, next_id);
    EXPECT_EQ(gone, nullptr) << "the new inode's record stayed";
    inode_release(gone);
    // Read back from the tree to check the stored count separately from the one in dir.
    jobj_inode_t *stored = fs_get_inode(fs, dir->hdr.oid);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->nchildren_or_nlink, 0);
    inode_release(stored);
    inode_release(dir);
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(v.nx, &xid), 0);
    // Commits what the failed creation left in the trees, so that the check covers it.
    ASSERT_EQ(tx_leave(v.nx, xid, TXF_COMMIT | TXF_WAIT), 0);
    EXPECT_EQ(nx_check(v.nx), 0);
}

// Seeded creations in a few directories against a map of (parent, name); on
// the case-insensitive kind the map keys on the folded name and every entry
// is found again under another spelling.
TEST(Inode, ModelAcrossRemounts)
{
    // Token spellings: [i][0] is created, [i][1] is another spelling that
    // folds alike.
    const char *tokens[][2] = {{"a", "A"}, {"B", "b"}, {"c", "C"}, {"\xC3\xA9", "e\xCC\x81"}, {"\xC3\x89", "\xC3\xA9"},
                               {"e\xCC\x81", "\xC3\x89"}};
    // Gives the folding class of each token. Tokens 3 to 5 are spellings of one accented letter,
    // composed, capital and decomposed, and share class 3. Tokens 0 and 4 in a row give a name
    // folded to "03".
    const int fold[] = {0, 1, 2, 3, 3, 3};
    for (bool ci : {false, true}) {
        SCOPED_TRACE(ci ? "case-insensitive" : "case-sensitive");
        // A fixed seed per kind, so a failure comes back with the same names in the same order.
        std::mt19937 rng(20 + ci);
        VolumeFixture v(kind(ci));
        ASSERT_EQ(v.setup_error, 0);
        struct Entry {
            // The identifier given at creation, which a lookup must return after each remount.
            uint64_t id;
            std::string name, other;
        };
        std::map<std::pair<uint64_t, std::string>, Entry> model;
        std::vector<uint64_t> dirs{FS_ROOT_DIR_INO};
        // Expected child count per directory. A directory that received nothing reads as 0 through
        // operator[].
        std::map<uint64_t, int> children;
        // Counts of what the test created itself. The volume's counters are compared with these
        // directly, so the root directory is not among them.
        uint64_t files = 0, ndirs = 0;
        for (int round = 0; round < 3; round++) {
            for (int i = 0; i < 60; i++) {
                // Directories made earlier in the run are parents too, so the tree grows in depth
                // as well as in width.
                uint64_t pid = dirs[rng() % dirs.size()];
                std::string name, other, folded;
                for (int k = 1 + rng() % 3; k > 0; k--) {
                    int t = int(rng() % 6);
                    name += tokens[t][0];
                    other += tokens[t][1];
                    folded += char('0' + fold[t]);
                }
                bool is_dir = rng() % 4 == 0;
                jobj_inode_t *parent = pid == FS_ROOT_DIR_INO ? nullptr : fs_get_inode(v.fs, pid);
                jobj_inode_t *ino = nullptr;
                int err = create(v.fs, name, is_dir ? 040755 : 0100644, &ino, parent);
                // On the case-sensitive kind the exact bytes are the key, so the composed and
                // decomposed forms of a letter are two different names there.
                auto key = std::make_pair(pid, ci ? folded : name);
                if (model.count(key)) {
                    // A refused creation changes nothing in the model, so the counts checked after
                    // the remount would show a half-made entry.
                    EXPECT_EQ(err, ZE_EEXIST) << name;
                } else {
                    ASSERT_EQ(err, 0) << name;
                    model[key] = {ino->hdr.oid, name, other};
                    children[pid]++;
                    (is_dir ? ndirs : files)++;
                    if (is_dir)
                        dirs.push_back(ino->hdr.oid);
                }
                inode_release(ino);
                inode_release(parent);
            }
            // Both inodes were released at the end of each step, so the test holds none across the
            // remount. The model carries on into the next round, and entries from round one are
            // looked up after all three remounts.
            ASSERT_EQ(v.remount(), 0);
            for (auto &[key, e] : model) {
                jobj_inode_t *dir = fs_get_inode(v.fs, key.first);
                ASSERT_NE(dir, nullptr);
                for (const std::string *spelling : {&e.name, &e.other}) {
                    uint64_t file = 0, sib = 0;
                    int err = fs_lookup_child_ids(v.fs, dir, u8(*spelling), spelling->size(), &file, &sib);
                    if (ci || spelling == &e.name) {
                        EXPECT_EQ(err, 0) << *spelling;
                        EXPECT_EQ(file, e.id) << *spelling;
                    } else {
                        // The other spelling may have been created as a name in its own right: a
                        // lone token 3 is looked up again as its decomposed form, which is what
                        // token 5 creates. The model decides whether it should be found.
                        EXPECT_EQ(err == 0, model.count({key.first, e.other}) == 1) << *spelling;
                    }
                }
                inode_release(dir);
            }
            for (uint64_t d : dirs) {
                jobj_inode_t *dir = fs_get_inode(v.fs, d);
                ASSERT_NE(dir, nullptr);
                // Compares the child count in the stored inode with the entries the model put
                // there.
                EXPECT_EQ(dir->nchildren_or_nlink, children[d]) << "dir " << d;
                inode_release(dir);
            }
            EXPECT_EQ(v.fs->zm_sb->zemt_num_files, files);
            EXPECT_EQ(v.fs->zm_sb->zemt_num_directories, ndirs);
            EXPECT_EQ(nx_check(v.nx), 0);
        }
    }
}

} // namespace
