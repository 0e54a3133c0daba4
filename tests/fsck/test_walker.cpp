// The tree walker: single-defect nodes with the first line they draw, key
// order across nodes, level repair, multi-level trees, and the snapshot count
// of a volume's object map.
#include "tools/fsck_zemt/fsck_container.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "tests/fsck/lib/check_rig.h"
#include "tests/fsck/lib/fsck_kit.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_obj.h"

using fsck_kit::CheckRig;
using fsck_kit::Entry;
using fsck_kit::Image;
using fsck_kit::TreeShape;
using fsck_kit::captured;
using fsck_kit::first_error;

namespace {

constexpr uint32_t kBs = 4096;

// A root node copied out of a kit image, with the walk state its trailer
// gives.
struct Node {
    // Offsets used throughout this file, from the start of the node: flags at 32, level at 34, key
    // count at 36, table offset and length at 40 and 42, free space offset and length at 44 and
    // 46, key free list head and total at 48 and 50. The table of contents begins at 56 and the
    // key area follows it, at 56 plus toc_len.
    std::vector<uint8_t> b;
    btree_walk_state st;
    uint8_t *p() { return b.data(); }
    uint16_t toc_len() { return le16(b.data(), 42); }
};

// Builds the tree in an image that is dropped on return, so the root block is copied out. Callers
// damage the copy and hand it straight to fsck_btree_node, without sealing it again.
Node root_of(const std::vector<Entry> &entries, const TreeShape &sh)
{
    Image img(kBs, 128);
    uint64_t r = img.build_btree(entries, sh);
    Node n;
    n.b.assign(img.block(r), img.block(r) + kBs);
    // The last 40 bytes of a root describe the tree: flags at 0, node size at 4, key size at 8 and
    // value size at 12. RootCounters patches the same area.
    const uint8_t *t = n.b.data() + kBs - 40;
    n.st.flags = le32(t, 0);
    n.st.node_size = kBs;
    n.st.key_size = le32(t, 8);
    n.st.val_size = le32(t, 12);
    return n;
}

// Three 13-byte keys with 8-byte values. Since 13 isn't a multiple of 8, the keys start at 0, 16
// and 32 and the free space at 48, the numbers the expected lines below rely on.
std::vector<Entry> short_keys()
{
    std::vector<Entry> e;
    for (char c : {'a', 'b', 'c'})
        e.push_back({std::vector<uint8_t>(13, static_cast<uint8_t>(c)), std::vector<uint8_t>(8, 1), false});
    return e;
}

// Identifiers go up in steps of two (100, 102, 104, ...), which leaves room for a key such as 103
// between neighbours. With marker set, n must be at least 2, because entry 1 loses its value.
std::vector<Entry> omap_entries(uint32_t n, bool marker = false)
{
    std::vector<Entry> e;
    for (uint32_t i = 0; i < n; i++)
        e.push_back({fsck_kit::omap_key(100 + 2 * i, 1), fsck_kit::omap_val(0, kBs, 60 + i), marker && i == 1});
    if (marker)
        e[1].val.clear();
    return e;
}

// Moves the first 16 bytes of free key space onto the key free list as one
// entry that ends the list or, with self_linked, points back at itself; the
// list claims total bytes.
void key_free_entry(Node &n, bool self_linked, uint16_t total)
{
    // With short_keys the free space starts at 48. It moves to 64 and shrinks by 16, so that bytes
    // 48 to 63 belong to the list entry alone and aren't claimed twice.
    uint16_t at = le16(n.p(), 44);
    put_le16(n.p(), 44, at + 16);
    put_le16(n.p(), 46, le16(n.p(), 46) - 16);
    put_le16(n.p(), 48, at);
    put_le16(n.p(), 50, total);
    // A free entry is stored in the freed bytes themselves: the offset of the next entry, 0xFFFF
    // at the end, then its own length.
    put_le16(n.p(), 56 + n.toc_len() + at, self_linked ? at : 0xFFFF);
    put_le16(n.p(), 56 + n.toc_len() + at + 2, 16);
}

// Checks the node under identifier 77, which shows up in some expected lines, and returns the
// first error line, empty for a sound node. It also demands that the return code and the printed
// text agree, so a silent failure can't pass.
std::string node_line(Node &n)
{
    int rc = 0;
    std::string text = captured([&] { rc = fsck_btree_node(n.p(), &n.st, 77); });
    std::string line = first_error(text);
    EXPECT_EQ(rc != 0, !line.empty()) << text;
    return line;
}

TEST(WalkerNode, VariableEntriesTileAtEightByteSteps)
{
    TreeShape var;
    var.fixed = false;
    var.key_size = var.val_size = 0;
    // In a variable-size node a table row takes 8 bytes: key offset, key length, value offset,
    // value length. So 56 + 8 is the key offset of the second row, 56 + 4 and 56 + 6 are the value
    // offset and length of the first, and three rows make the table 24 bytes long, too short for 9
    // keys.
    struct {
        const char *what;
        std::function<void(Node &)> damage;
        const char *line;
    } cases[] = {
        {"13-byte keys at 0, 16, 32", [](Node &) {}, ""},
        {"key off the grid", [](Node &n) { put_le16(n.p(), 56 + 8, 13); }, "btn: invalid key (13, 13)"},
        {"keys overlapping", [](Node &n) { put_le16(n.p(), 56 + 8, 8); }, "btn: invalid key (8, 13)"},
        {"key past the free space", [](Node &n) { put_le16(n.p(), 56 + 8 * 2, 48); }, "btn: invalid key (48, 13)"},
        {"gap before the free space",
         [](Node &n) {
             // The free space now starts at 56 and its end stays where it was, so bytes 48 to 55
             // belong to no key, free list or free space. The node has to be tiled without gaps.
             put_le16(n.p(), 44, le16(n.p(), 44) + 8);
             put_le16(n.p(), 46, le16(n.p(), 46) - 8);
         },
         "btn: invalid btn_key_free_list, btn_val_free_list, or btn_free_space"},
        {"free list entry ends the list", [](Node &n) { key_free_entry(n, false, 16); }, ""},
        {"free list cycle", [](Node &n) { key_free_entry(n, true, 16); },
         "btn: invalid btn_key_free_list entry (48, 16)"},
        {"free list longer than its total", [](Node &n) { key_free_entry(n, false, 8); },
         "btn: invalid btn_key_free_list length (8), given total key length (16) (oid 77)"},
        {"more keys than the table holds", [](Node &n) { put_le32(n.p(), 36, 9); }, "btn: invalid btn_nkeys (9)"},
        {"table not at 0", [](Node &n) { put_le16(n.p(), 40, 8); }, "btn: invalid btn_table_space (8, 24)"},
        {"absent value where none may be", [](Node &n) { put_le16(n.p(), 56 + 4, 0xFFFF), put_le16(n.p(), 56 + 6, 0); },
         "btn: invalid value (65535, 0)"},
    };
    for (auto &c : cases) {
        Node n = root_of(short_keys(), var);
        ASSERT_EQ(le16(n.p(), 56 + 8), 16u);
        c.damage(n);
        EXPECT_EQ(node_line(n), c.line) << c.what;
    }
}

// More claimed ranges than the occupied list starts with: a long key free
// list makes it grow while ranges are still being placed.
TEST(WalkerNode, LongFreeListGrowsTheOccupiedList)
{
    TreeShape var;
    var.fixed = false;
    var.key_size = var.val_size = 0;
    for (uint16_t entries : {8, 9, 17, 40}) {
        Node n = root_of(short_keys(), var);
        uint16_t at = le16(n.p(), 44);
        // With 8 entries the span is 128: the slots lie at 48, 64, up to 160, and the free space
        // moves to 176. The list starts at 160 and points 16 lower at each step until slot 48 ends
        // it.
        const uint16_t span = static_cast<uint16_t>(16 * entries);
        put_le16(n.p(), 44, at + span);
        put_le16(n.p(), 46, le16(n.p(), 46) - span);
        // Linked from the last slot back to the first, so that every entry
        // lands in the middle of the ranges already placed.
        for (uint16_t i = 0; i < entries; i++) {
            uint16_t off = static_cast<uint16_t>(at + 16 * (entries - 1 - i));
            uint16_t next = i + 1 < entries ? static_cast<uint16_t>(off - 16) : 0xFFFF;
            put_le16(n.p(), 56 + n.toc_len() + off, next);
            put_le16(n.p(), 56 + n.toc_len() + off + 2, 16);
        }
        put_le16(n.p(), 48, static_cast<uint16_t>(at + 16 * (entries - 1)));
        put_le16(n.p(), 50, span);
        EXPECT_EQ(node_line(n), "") << entries;
        // The same list looping back into itself is refused.
        put_le16(n.p(), 56 + n.toc_len() + at, at + 16);
        // Slot 48 used to end the list and now points at 64, which the walk has already claimed,
        // so the second claim is refused and the walk comes to an end.
        EXPECT_EQ(node_line(n).rfind("btn: invalid btn_key_free_list entry (", 0), 0u) << entries;
    }
}

TEST(WalkerNode, AbsentValuesOnlyInLeavesThatAllowThem)
{
    TreeShape fixed;
    fixed.bt_flags = 0x04;
    struct {
        const char *what;
        uint32_t flags;          // walk-state flags
        uint16_t voff;           // value offset of the last entry
        const char *line;
    } cases[] = {
        {"marker allowed", 0x14, 0xFFFE, ""},
        {"marker not allowed", 0x10, 0xFFFE, "btn: invalid value (65534, 65534)"},
        {"empty allowed", 0x14, 0xFFFF, ""},
        {"empty not allowed", 0x10, 0xFFFF, "btn: invalid value (65535, 0)"},
    };
    for (auto &c : cases) {
        Node n = root_of(omap_entries(3), fixed);
        // The node bytes are the same in an allowed case and its refused partner; bit 0x04 of the
        // walk state decides. Offset 0xFFFE stands for a marker and 0xFFFF for an empty value, so
        // neither is a real place in the node.
        n.st.flags = c.flags;
        // The last value lies next to the free space, which takes its bytes.
        put_le16(n.p(), 56 + 8 + 2, c.voff);
        // The last value took 16 bytes. Unless the free space grows by them, they would be a gap
        // and the node would fail for another reason.
        put_le16(n.p(), 46, le16(n.p(), 46) + 16);
        EXPECT_EQ(node_line(n), c.line) << c.what;
    }
    // Never in an index node.
    Image img(kBs, 128);
    TreeShape sh;
    sh.bt_flags = 0x04;
    sh.per_node = 2;
    uint64_t r = img.build_btree(omap_entries(4), sh);
    Node idx;
    idx.b.assign(img.block(r), img.block(r) + kBs);
    // The walk state has bit 0x04 set, so in a leaf the empty value would pass; the refusal comes
    // from this being an index node. Four entries at two per node put two leaves below this root.
    idx.st = {0x14, kBs, 16, 16};
    put_le16(idx.p(), 56 + 2, 0xFFFF);
    EXPECT_EQ(node_line(idx), "btn: invalid value (65535, 0)");
}

// The variants are copies of one sound node, so the damages don't add up. Flags 0x7 combine root
// (1), leaf (2) and fixed-size entries (4).
TEST(WalkerNode, FixedEntryRules)
{
    TreeShape fixed;
    fixed.bt_flags = 0x04;
    Node n = root_of(omap_entries(1), fixed);
    EXPECT_EQ(node_line(n), "");
    Node t = n;
    // A fixed-size entry needs a table row of 4 bytes, key offset and value offset, so a length of
    // 8 doesn't fit the single key.
    put_le16(t.p(), 42, 8);
    EXPECT_EQ(node_line(t), "btn: invalid btn_table_space (0, 8), given btn_flags (0x7)");
    Node v = n;
    // This case and the next set the node and the walk state against each other: flags 0x3 deny
    // fixed sizes while the state gives 16 and 16, then the flags say fixed while the value size
    // is 0.
    put_le16(v.p(), 32, 3);
    EXPECT_EQ(node_line(v),
              "btn: invalid btn_flags (0x3), given btn_btree.bt_fixed.bt_key_size (16) and btn_btree.bt_fixed.bt_val_size (16)");
    Node z = n;
    z.st.val_size = 0;
    EXPECT_EQ(node_line(z), "btn: invalid btn_btree.bt_fixed.bt_val_size (0), given btn_flags (0x7)");
    Node e = n;
    put_le16(e.p(), 32, 6);   // not a root, and empty
    // An empty node is refused here because it isn't a root; the empty tree that Snapshots builds
    // has just a root and walks without complaint.
    put_le32(e.p(), 36, 0);
    EXPECT_EQ(node_line(e), "btn: invalid btn_nkeys (0), given btn_flags (0x6) (oid 77)");
}

// Records the walker hands over, by identifier.
std::vector<uint64_t> g_seen;
// The walker calls this per record; the identifier is the first 8 bytes of the key. g_seen is
// shared by the tests, so both walk methods clear it first.
int collect(dev_handle_t *, const nx_superblock_t *, const void *, const void *key, uint32_t, void *, uint32_t,
            void *, int *)
{
    g_seen.push_back(le64(key));
    return 0;
}

struct Tree {
    Image img{kBs, 256};
    uint64_t root = 0;
    explicit Tree(uint32_t entries, uint32_t per_node)
    {
        TreeShape sh;
        sh.bt_flags = 0x04;
        sh.per_node = per_node;
        root = img.build_btree(omap_entries(entries), sh);
        img.finish();
    }
    // Walks the tree on a device; returns the lines.
    std::string walk(int *rc, uint32_t answer = MSG_ANSWER_NO, std::vector<uint8_t> *root_after = nullptr,
                     uint64_t node = 0, std::vector<uint8_t> *node_after = nullptr)
    {
        // The rig is built at the time of the walk, so patches to img must come before it. Repairs
        // land on the rig's device, so the blocks asked for are copied out before the rig goes
        // away.
        CheckRig rig(img, answer);
        g_seen.clear();
        uint64_t count = 0;
        std::string text = captured([&] {
            *rc = fsck_btree(rig.h(), &rig.sb, nullptr, OBJ_PHYSICAL, root, 0, OBJ_SUBTYPE_OMAP, omap_key_compare,
                             collect, nullptr, FSCK_ANY_FLAGS, kBs, 16, 16, &count, 1, nullptr);
        });
        if (*rc == 0) {
            EXPECT_EQ(count, g_seen.size());
        }
        if (root_after)
            *root_after = rig.block(root);
        if (node_after)
            *node_after = rig.block(node);
        return text;
    }
};

// Finds the key through its table row, 4 bytes wide here, and replaces the identifier while the
// transaction part stays. Sealing the block keeps its checksum right, so that the walk gets as far
// as the key order.
void set_key(Image &img, uint64_t node, uint32_t index, uint64_t oid)
{
    uint8_t *p = img.block(node);
    put_le64(p + 56 + le16(p, 42) + le16(p, 56 + 4 * index), 0, oid);
    img.seal(node);
}

TEST(Walker, KeyOrderAcrossNodes)
{
    {
        Tree t(4, 2);
        int rc = -1;
        std::string text = t.walk(&rc);
        EXPECT_EQ(rc, 0) << text;
        EXPECT_EQ(g_seen, (std::vector<uint64_t>{100, 102, 104, 106}));
    }
    {
        // A child's second key equal to its first.
        Tree t(4, 2);
        uint64_t leaf = fsck_kit::child_of(t.img, t.root, 1);
        // The leaf holds 104 and 106. Setting the second key to 104 makes the two equal, which
        // shows that keys must strictly ascend; the 1 in parentheses is the index of the key at
        // fault.
        set_key(t.img, leaf, 1, 104);
        int rc = -1;
        std::string text = t.walk(&rc);
        EXPECT_EQ(rc, ZE_ECORRUPT);
        EXPECT_EQ(first_error(text), "btn:1: invalid key order (1) oid " + std::to_string(leaf) + " / oxid 0");
    }
    {
        // A child's first key below its separator.
        Tree t(4, 2);
        uint64_t leaf = fsck_kit::child_of(t.img, t.root, 1);
        // 103 is still above 102, the last key of the leaf to the left, so it takes the separator
        // 104 in the root to expose it.
        set_key(t.img, leaf, 0, 103);
        int rc = -1;
        std::string text = t.walk(&rc);
        EXPECT_EQ(first_error(text), "btn:2: invalid key order (0) oid " + std::to_string(leaf) + " / oxid 0");
    }
}

TEST(Walker, IndexNodeLevelRepairedOnYesOnly)
{
    // Three levels; the first index node (children are leaves) says level 3.
    for (uint32_t answer : {MSG_ANSWER_NO, MSG_ANSWER_YES}) {
        // 8 entries at 2 per node give four leaves, two index nodes and a root. The index node
        // belongs at level 1, one above its leaves; offset 34 is patched to 3, hence (3, 1) in the
        // line.
        Tree t(8, 2);
        uint64_t idx = fsck_kit::child_of(t.img, t.root, 0);
        fsck_kit::kit_patch(t.img, idx, 34, 2, 3, true);
        int rc = -1;
        std::vector<uint8_t> after;
        std::string text = t.walk(&rc, answer, nullptr, idx, &after);
        EXPECT_EQ(first_error(text), "btree: invalid btn_level (3, 1)");
        if (answer == MSG_ANSWER_YES) {
            EXPECT_EQ(rc, 0) << text;
            EXPECT_NE(text.find("Fix btree: btn_level (1)? YES"), std::string::npos);
            EXPECT_EQ(le16(after.data(), 34), 1u);
            EXPECT_EQ(obj_checksum_verify_phys(after.data(), kBs), 0);
        } else {
            EXPECT_EQ(rc, ZE_ECORRUPT);
            EXPECT_EQ(le16(after.data(), 34), 3u);
        }
    }
}

TEST(Walker, RootCounters)
{
    struct {
        uint32_t off, width;
        uint64_t value;
        const char *line;
    } cases[] = {
        {40 + 16, 4, 8, "btn: invalid btn_btree.bt_longest_key (8)"},
        {40 + 16, 4, 24, "btn: invalid btn_btree.bt_longest_key (24), given btn_btree.bt_fixed.bt_key_size (16)"},
        {40 + 20, 4, 3809, "btn: invalid btn_btree.bt_longest_val (3809)"},
        {40 + 32, 8, 1, "btn: invalid btn_btree.bt_node_count (1)"},
        {40 + 0, 4, 0x1C, "btn: invalid btn_btree.bt_fixed.bt_flags (0x1c)"},
        {40 + 0, 4, 0x0C, "btn: invalid btn_btree.bt_fixed.bt_flags (0xc), given mt_btflags"},
        {40 + 4, 4, 8192, "btn: invalid btn_btree.bt_fixed.bt_node_size (8192)"},
        {40 + 8, 4, 12, "btn: invalid btn_btree.bt_fixed.bt_key_size (12)"},
    };
    for (const auto &c : cases) {
        Tree t(4, 2);
        // kBs - 80 plus the 40 in the rows lands on the root's last 40 bytes, so the second number
        // of a row is the offset within them: 16 for the longest key, 32 for the node count. A
        // node count of 1 is wrong because this tree has three nodes.
        fsck_kit::kit_patch(t.img, t.root, kBs - 80 + c.off, c.width, c.value, true);
        int rc = -1;
        std::string text = t.walk(&rc);
        EXPECT_EQ(rc, ZE_ECORRUPT) << c.line;
        EXPECT_EQ(first_error(text), c.line) << text;
    }
}

// A multi-level tree with a change tree and two level trees, one record each.
struct Multi {
    Image img{kBs, 256};
    uint64_t mt = 0;
    // The identifiers 30, 20 and 10 differ by tree, so the order in g_seen shows which tree was
    // walked when. The change tree's record is a marker with no value.
    Multi()
    {
        TreeShape sh;
        sh.bt_flags = 0x04;
        uint64_t l0 = img.build_btree({{fsck_kit::omap_key(30, 1), fsck_kit::omap_val(0, kBs, 60), false}}, sh);
        uint64_t l1 = img.build_btree({{fsck_kit::omap_key(20, 1), fsck_kit::omap_val(0, kBs, 61), false}}, sh);
        TreeShape ch = sh;
        ch.storage = fsck_kit::Storage::Ephemeral;
        uint64_t c = img.build_btree({{fsck_kit::omap_key(10, 1), {}, true}}, ch);
        mt = img.build_mtree(OBJ_SUBTYPE_OMAP, 16, 16, 0x14, {l0, l1}, c);
        img.finish();
    }
    std::string walk(int *rc)
    {
        CheckRig rig(img, MSG_ANSWER_NO);
        g_seen.clear();
        return captured([&] {
            *rc = fsck_mtree(rig.h(), &rig.sb, nullptr, OBJ_PHYSICAL, mt, 0, TREE_TYPE_MTREE, OBJ_SUBTYPE_OMAP,
                             omap_key_compare, collect, nullptr, kBs, 16, 16, nullptr, 1, nullptr);
        });
    }
};

TEST(Walker, MultiLevelTreeOrderAndHeader)
{
    Multi m;
    int rc = -1;
    std::string text = m.walk(&rc);
    EXPECT_EQ(rc, 0) << text;
    // The change tree first, then the levels from the highest down.
    EXPECT_EQ(g_seen, (std::vector<uint64_t>{10, 20, 30}));
    struct {
        uint32_t off;
        uint32_t value;
        const char *line;
    } cases[] = {
        {56, 0, "mt: invalid mt_level_count (0)"},
        {56, 9, "mt: invalid mt_level_count (9)"},
        {32, 0x08, "mt: invalid mt_flags (0x8), given om_tree_type"},
        {36, 0x1C, "mt: invalid mt_btflags (0x1c)"},
        {40, 8192, "mt: invalid mt_node_size (8192)"},
        {44, 8, "mt: invalid mt_key_size (8), given omap_key (16)"},
        {60, 1, "mt: invalid mt_max_levels (1)"},
        {64, 2, "mt: invalid mt_merging (2)"},
        {68, 8, "mt: invalid mt_merge_key_len (8), given mt_key_size (16)"},
    };
    for (const auto &c : cases) {
        Multi b;
        fsck_kit::kit_patch(b.img, b.mt, c.off, 4, c.value, true);
        text = b.walk(&rc);
        EXPECT_EQ(rc, ZE_ECORRUPT) << c.line;
        EXPECT_EQ(first_error(text), c.line) << text;
    }
    // Type 3 is refused before anything is read: the handle, superblock and callbacks are null
    // here, and the call still returns ZE_ENOTSUP.
    EXPECT_EQ(fsck_mtree(nullptr, nullptr, nullptr, 0, 0, 0, 3, 0, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, 0,
                         nullptr),
              ZE_ENOTSUP);
}

// A volume's object map with three snapshots that says two.
struct Snapshots {
    Image img{kBs, 256};
    uint64_t om = 0;
    std::vector<uint8_t> vsb = std::vector<uint8_t>(kBs);
    uint64_t root_tree = 0;
    Snapshots()
    {
        std::vector<Entry> snaps;
        for (uint64_t x : {3, 5, 7}) {
            std::vector<uint8_t> k(8);
            put_le64(k.data(), 0, x);
            snaps.push_back({k, std::vector<uint8_t>(16), false});
        }
        TreeShape sh;
        sh.subtype = OBJ_SUBTYPE_OMAP_SNAPSHOT;
        sh.key_size = 8;
        sh.bt_flags = 0x01;
        uint64_t snap_root = img.build_btree(snaps, sh);
        TreeShape fs;
        fs.fixed = false;
        fs.key_size = fs.val_size = 0;
        fs.subtype = OBJ_SUBTYPE_FSTREE;
        root_tree = img.build_btree({}, fs);
        om = img.build_omap({});
        // Offset 56 takes the root of the snapshot tree and 36 the count. The block is sealed with
        // the second patch, after both changes.
        fsck_kit::kit_patch(img, om, 56, 8, snap_root, false);
        fsck_kit::kit_patch(img, om, 36, 4, 2, true);
        img.finish();
        // With type 0x40000002 the root tree's identifier is its block number, so the tree can be
        // read although the object map was built empty.
        put_le32(vsb.data(), 116, 0x40000002);
        put_le64(vsb.data(), 128, om);
        put_le64(vsb.data(), 136, root_tree);
        put_le64(vsb.data(), 264, 1);
    }
};

TEST(OmapSnapshots, CountRepairedOnYesOnly)
{
    {
        Snapshots s;
        CheckRig rig(s.img, MSG_ANSWER_NO);
        uint64_t n = 0;
        int rc = 0;
        std::string text = captured([&] { rc = fsck_omap_snapshots(rig.h(), &rig.sb, s.vsb.data(), &n); });
        EXPECT_EQ(rc, ZE_ECORRUPT);
        EXPECT_EQ(first_error(text), "om: invalid om_snap_count (2)");
        EXPECT_NE(text.find("Fix om_snap_count (oid 0x" + ([&] {
                                char b[32];
                                std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(s.om));
                                return std::string(b);
                            })() + ")? NO"),
                  std::string::npos)
            << text;
        EXPECT_EQ(le32(rig.block(s.om).data(), 36), 2u);
    }
    Snapshots s;
    CheckRig rig(s.img, MSG_ANSWER_YES);
    fsck_options o;
    o.device = rig.h();
    std::vector<uint8_t> counts(kBs);
    std::string text = captured([&] { EXPECT_EQ(fsck_phase_ops.check_omap_snapshots(&o, &rig.sb, s.vsb.data(),
                                                                                   counts.data()), 0); });
    EXPECT_EQ(le64(counts.data(), 216), 3u);
    std::vector<uint8_t> om = rig.block(s.om);
    EXPECT_EQ(le32(om.data(), 36), 3u);
    EXPECT_EQ(obj_checksum_verify_phys(om.data(), kBs), 0);
    // A second look finds nothing; each snapshot walks the volume's root
    // tree once.
    uint64_t n = 0;
    // Without clearing the log, the reads of the repair run above would be counted too.
    rig.dev->clear_log();
    text = captured([&] { EXPECT_EQ(fsck_omap_snapshots(rig.h(), &rig.sb, s.vsb.data(), &n), 0); });
    EXPECT_EQ(text, "");
    EXPECT_EQ(n, 3u);
    size_t root_reads = 0;
    for (const auto &r : rig.dev->log())
        root_reads += r.op == zemt_test::DevOp::Read && r.blkno == s.root_tree;
    EXPECT_EQ(root_reads, 3u);
}

TEST(OmapEntry, Rules)
{
    // Limits for the rows: transaction 9 is the newest allowed, so 10 fails. Blocks run to 99, so
    // one block at 99 fits (99 + 1 = 100) and two don't (101). A size of 100 isn't a multiple of
    // the 4096-byte block.
    nx_superblock_t nx{};
    nx.nx_block_size = kBs;
    nx.nx_block_count = 100;
    nx.nx_o.o_xid = 9;
    struct {
        uint64_t xid;
        uint32_t flags, size;
        uint64_t paddr;
        const char *line;
    } cases[] = {
        {9, 0, kBs, 5, nullptr},   // a mapping at the checkpoint's own transaction
        {10, 0, kBs, 5, "omap entry (oid 0x400): invalid ok_xid (0xa)"},
        {9, 0, 0, 5, "omap entry (oid 0x400): invalid ov_size (0)"},
        {9, 1, 100, 5, "omap entry (oid 0x400): invalid ov_size (100)"},   // deleted, still checked
        {9, 0, kBs, 0, "omap entry (oid 0x400): invalid ov_paddr (0)"},
        {9, 0, 2 * kBs, 99, "omap entry (oid 0x400): invalid ov_paddr (99)"},
        {9, 0, kBs, 99, nullptr},
        {9, 16, kBs, 5, nullptr},  // unknown flags warn
    };
    for (const auto &c : cases) {
        auto k = fsck_kit::omap_key(0x400, c.xid);
        auto v = fsck_kit::omap_val(c.flags, c.size, c.paddr);
        int rc = 0;
        std::string text = captured([&] {
            rc = fsck_omap_entry(nullptr, &nx, nullptr, k.data(), 16, v.data(), 16, nullptr, nullptr);
        });
        EXPECT_EQ(rc, c.line ? ZE_ECORRUPT : 0) << text;
        EXPECT_EQ(first_error(text), c.line ? c.line : "");
    }
}

} // namespace
