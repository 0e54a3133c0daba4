// In-node behaviour of B-tree nodes over bare images: format figures,
// sizes, free lists, the table of contents, compaction, corrupt images and
// a model run of inserts, updates and removals against std::map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "nx/btree.h"
#include "nx/btree_internal.h"
#include "tests/common/test_env.h"
#include "tests/support/btree_hooks.h"

namespace {

// Compares the shared prefix first and lets the shorter key win a tie, so "ab" sorts before "abc".
// std::map orders byte vectors the same way, which the model test needs when it pairs entry j with
// the j-th map element. The order goes out through res; the return value is an error code.
int bytes_cmp(void *, const void *a, uint32_t al, const void *b, uint32_t bl, int *res)
{
    int c = std::memcmp(a, b, std::min(al, bl));
    *res = c ? (c < 0 ? -1 : 1) : (al < bl ? -1 : (al > bl ? 1 : 0));
    return 0;
}

// The handle n works on buf itself, so a test can change bytes through phys() or buf and the next
// node call sees them. It can also compare copies of buf to show that a call wrote nothing.
struct RawNode {
    zemt_test::AllocGuard guard; // compaction borrows from the counted allocator
    std::vector<uint8_t> buf;
    btree_node_t n{};
    btree_info_fixed_t fixed;

    RawNode(uint32_t flags, uint32_t ksize, uint32_t vsize, bool root, bool leaf, uint16_t level)
        : buf(4096), fixed{flags, 4096, ksize, vsize}
    {
        btree_create_params_t cp{};
        cp.fixed = fixed;
        cp.cmp = bytes_cmp;
        cp.level = level;
        cp.flags = uint16_t((root ? BTNODE_ROOT : 0) | (leaf ? BTNODE_LEAF : 0));
        btree_node_init(buf.data(), 4096, &cp);
        auto *o = reinterpret_cast<obj_phys_t *>(buf.data());
        o->o_type = root ? 2 : 3;
        o->o_oid = 1234;
    }
    // Reads the image as the cache would after a read.
    int attach()
    {
        auto *o = reinterpret_cast<obj_phys_t *>(buf.data());
        btree_load_params_t lp{fixed, bytes_cmp, BTREE_ANY_LEVEL};
        // The expected type is taken from the image itself, so editing o_type changes both what is
        // stored and what is asked for.
        return btree_node_attach_buffer(&n, buf.data(), uint32_t(buf.size()), o->o_type & 0xffff, &lp);
    }
    btree_node_phys_t *phys() { return reinterpret_cast<btree_node_phys_t *>(buf.data()); }
};

// Attaches once so that each test starts from an image that passes the checks; a later edit is
// then the only cause of a failure.
std::unique_ptr<RawNode> node(uint32_t flags, uint32_t ksize, uint32_t vsize, bool root, bool leaf,
                              uint16_t level = 0)
{
    auto r = std::make_unique<RawNode>(flags, ksize, vsize, root, leaf, level);
    EXPECT_EQ(r->attach(), 0);
    return r;
}

// The number fills the last bytes, at most eight, with zeros in front: 258 in 4 bytes is 00 00 01
// 02. A key too short for the number loses its high bytes, so 299 in 1 byte is 0x2b, the same as
// 43.
std::vector<uint8_t> key_of(uint64_t v, size_t len)
{
    std::vector<uint8_t> k(len, 0);
    for (size_t i = 0; i < len && i < 8; i++)
        k[len - 1 - i] = uint8_t(v >> (8 * i)); // big-endian prefix keeps byte order = numeric order
    return k;
}

void expect_accounting(btree_node_t *n) { EXPECT_EQ(zemt_test::btree_node_accounting(n), ""); }

} // namespace

// A 4096-byte node keeps 4040 bytes after its 56-byte header, or 4000 when a root's 40-byte footer
// sits at the end. Table and free space together fill exactly that: 448 + 3592 = 4040 and 448 +
// 3552 = 4000. With fixed sizes a table entry takes 4 bytes, so a 16/16 pair needs 36 and 4040 /
// 36 gives 112 slots, 448 bytes. Otherwise entries take 8 bytes and the table starts with 8 slots.
TEST(BtreeNodeFormat, NewNodeFigures)
{
    struct Row {
        uint32_t ksize, vsize;
        bool root, leaf;
        uint32_t toc, free;
        bool fixed;
    } rows[] = {
        {16, 16, false, true, 448, 3592, true},
        {16, 16, true, true, 448, 3552, true},
        {0, 0, false, true, 64, 3976, false},
        {0, 0, true, true, 64, 3936, false},
        {16, 0, false, false, (4040 / 28 & ~1u) * 4, 4040 - (4040 / 28 & ~1u) * 4, true}, // index: value size 8
        {16, 0, false, true, 64, 3976, false},
    };
    for (const Row &r : rows) {
        // The non-leaf row is built at level 1, because attach() refuses an index node at level 0.
        // Its table gets 4040 / 28 = 144 slots, 576 bytes, which leaves 3464 free.
        auto n = node(0, r.ksize, r.vsize, r.root, r.leaf, r.leaf ? 0 : 1);
        SCOPED_TRACE(testing::Message() << r.ksize << "/" << r.vsize << " root " << r.root << " leaf " << r.leaf);
        EXPECT_EQ(n->phys()->btn_table_space.len, r.toc);
        EXPECT_EQ(n->phys()->btn_free_space.len, r.free);
        EXPECT_EQ(bool(n->phys()->btn_flags & BTNODE_FIXED_KV_SIZE), r.fixed);
        EXPECT_EQ(n->phys()->btn_key_free_list.off, 0xffff);
        EXPECT_EQ(n->phys()->btn_val_free_list.off, 0xffff);
    }
}

TEST(BtreeNodeFormat, EntrySizeLimits)
{
    auto var = node(0, 0, 0, true, true);
    EXPECT_EQ(btree_key_val_fits(&var->n, 976, 8), 0);
    EXPECT_EQ(btree_key_val_fits(&var->n, 977, 8), 22);
    // An empty variable-size root has 3936 bytes for keys and values, so 96 + 3840 fits exactly.
    // One more byte rounds the value up to a multiple of 8, and 96 + 3848 = 3944 is too much.
    EXPECT_EQ(btree_key_val_fits(&var->n, 96, 3840), 0);
    EXPECT_EQ(btree_key_val_fits(&var->n, 96, 3841), 34); // rounds to 3848
    // Without alignment the same 3936 bytes are counted to the byte: 100 + 3836 fits and 100 +
    // 3837 does not.
    auto unal = node(BTREE_KV_NONALIGNED, 0, 0, true, true);
    EXPECT_EQ(btree_key_val_fits(&unal->n, 100, 3836), 0);
    EXPECT_EQ(btree_key_val_fits(&unal->n, 100, 3837), 34);
    auto fx = node(0, 16, 16, true, true);
    EXPECT_EQ(btree_key_val_fits(&fx->n, 16, 16), 0);
    EXPECT_EQ(btree_key_val_fits(&fx->n, 15, 16), 22);
    EXPECT_EQ(btree_key_val_fits(&fx->n, 16, 0), 22); // no ghosts
    auto gh = node(BTREE_ALLOW_GHOSTS, 16, 16, true, true);
    EXPECT_EQ(btree_key_val_fits(&gh->n, 16, 0), 0);
    EXPECT_EQ(btree_key_val_fits(&gh->n, 16, 0xfffe), 0);
}

TEST(BtreeNodeSpace, FreeListTakeAndSplit)
{
    auto r = node(0, 0, 0, false, true);
    btree_node_t *n = &r->n;
    uint16_t off;
    ASSERT_EQ(btree_node_alloc_free_space(n, BTREE_AREA_KEY, 24, &off), 0);
    ASSERT_EQ(btree_node_free_region(n, BTREE_AREA_KEY, off, 24), 0);
    EXPECT_EQ(r->phys()->btn_key_free_list.off, off);
    EXPECT_EQ(r->phys()->btn_key_free_list.len, 24);
    uint16_t prev, found;
    ASSERT_EQ(btree_node_free_list_find(n, BTREE_AREA_KEY, 16, &prev, &found), 0);
    EXPECT_EQ(found, off);
    EXPECT_EQ(prev, 0xffff);
    // Taking 16 of the 24 bytes uses the front of the region, and the 8 bytes left stay linked at
    // off + 16. Taking exactly those 8 empties the list: offset 0xffff and length 0. A prev of
    // 0xffff means that the region is the first on the list.
    ASSERT_EQ(btree_node_free_list_take(n, BTREE_AREA_KEY, 16, prev, found), 0);
    EXPECT_EQ(r->phys()->btn_key_free_list.off, off + 16);
    EXPECT_EQ(r->phys()->btn_key_free_list.len, 8);
    ASSERT_EQ(btree_node_free_list_find(n, BTREE_AREA_KEY, 8, &prev, &found), 0);
    ASSERT_EQ(btree_node_free_list_take(n, BTREE_AREA_KEY, 8, prev, found), 0);
    EXPECT_EQ(r->phys()->btn_key_free_list.off, 0xffff);
    EXPECT_EQ(r->phys()->btn_key_free_list.len, 0);

    // Unaligned: a 4-byte leftover is too short to keep linked but stays counted.
    auto u = node(BTREE_KV_NONALIGNED, 0, 0, false, true);
    ASSERT_EQ(btree_node_alloc_free_space(&u->n, BTREE_AREA_VAL, 24, &off), 0);
    ASSERT_EQ(btree_node_free_region(&u->n, BTREE_AREA_VAL, off, 24), 0);
    ASSERT_EQ(btree_node_free_list_find(&u->n, BTREE_AREA_VAL, 20, &prev, &found), 0);
    ASSERT_EQ(found, off);
    ASSERT_EQ(btree_node_free_list_take(&u->n, BTREE_AREA_VAL, 20, prev, found), 0);
    EXPECT_EQ(u->phys()->btn_val_free_list.off, 0xffff);
    EXPECT_EQ(u->phys()->btn_val_free_list.len, 4);
}

// A variable-size table spends 8 bytes per entry and grows by 8 slots: the ninth insert takes it
// from 64 to 128 bytes, and 32 entries use 256. Shrinking waits for 16 spare slots and gives back
// 8, so a node that hovers around a boundary does not resize on each call. With 17 entries left 15
// slots are spare and nothing changes; with 16 left the table drops to 24 slots, 192 bytes.
TEST(BtreeNodeSpace, TocGrowsAndShrinksInSteps)
{
    auto r = node(0, 0, 0, false, true);
    btree_node_t *n = &r->n;
    for (int i = 0; i < 8; i++) {
        auto k = key_of(i, 8);
        ASSERT_EQ(btree_node_insert_internal(n, i, k.data(), 8, k.data(), 8, 0), 0);
    }
    EXPECT_EQ(r->phys()->btn_table_space.len, 64);
    auto k = key_of(8, 8);
    ASSERT_EQ(btree_node_insert_internal(n, 8, k.data(), 8, k.data(), 8, 0), 0);
    EXPECT_EQ(r->phys()->btn_table_space.len, 128);
    for (int i = 9; i < 32; i++) {
        auto kk = key_of(i, 8);
        ASSERT_EQ(btree_node_insert_internal(n, i, kk.data(), 8, kk.data(), 8, 0), 0);
    }
    EXPECT_EQ(r->phys()->btn_table_space.len, 256);
    // 32 entries in a 32-slot table: the 16th spare slot shrinks it to 24.
    for (int left = 31; left >= 16; left--) {
        // Here left is the count after this removal. Index 0 goes each time, so the lowest keys
        // leave first and keys 16 to 31 remain.
        ASSERT_EQ(btree_node_remove_entry(n, 0, false, 0), 0);
        EXPECT_EQ(r->phys()->btn_table_space.len, left > 16 ? 256 : 192) << left;
    }
    expect_accounting(n);
    for (uint32_t i = 0; i < r->phys()->btn_nkeys; i++) {
        const void *kp;
        uint32_t kl;
        ASSERT_EQ(btree_node_get_key(n, int(i), &kp, &kl), 0);
        EXPECT_EQ(key_of(16 + i, 8), std::vector<uint8_t>((const uint8_t *)kp, (const uint8_t *)kp + kl));
    }
}

// 112 pairs of 16 + 16 bytes take 3584 of the 3592 free bytes and fill all 112 slots, so one more
// insert has neither a slot nor the space. It fails with 28, the code for a full node, and leaves
// the table length alone.
TEST(BtreeNodeSpace, FixedTocWithoutGhostsNeverGrows)
{
    auto r = node(0, 16, 16, false, true);
    btree_node_t *n = &r->n;
    for (int i = 0; i < 112; i++) {
        auto k = key_of(i, 16);
        ASSERT_EQ(btree_node_insert_internal(n, i, k.data(), 16, k.data(), 16, 0), 0) << i;
    }
    uint32_t kl = 16, vl = 16;
    EXPECT_FALSE(btree_node_has_room(n, 1, &kl, &vl, 0, 0, nullptr));
    auto k = key_of(999, 16);
    EXPECT_EQ(btree_node_insert_internal(n, 112, k.data(), 16, k.data(), 16, 0), 28);
    EXPECT_EQ(r->phys()->btn_table_space.len, 448);
    expect_accounting(n);

    // With ghosts the table grows past its initial capacity in steps of 8.
    auto g = node(BTREE_ALLOW_GHOSTS, 16, 8, false, true);
    uint32_t init = g->phys()->btn_table_space.len / 4;
    // Ghosts store no value bytes, so more entries fit than the table was first sized for. The <=
    // makes init + 1 inserts, the last of which has no slot at first. The expected length rounds
    // that count up to a multiple of 8: 145 entries would need 152 slots, 608 bytes.
    for (uint32_t i = 0; i <= init; i++) {
        auto kk = key_of(i, 16);
        ASSERT_EQ(btree_node_insert_internal(&g->n, int(i), kk.data(), 16, nullptr, 0xfffe, 0), 0) << i;
    }
    EXPECT_EQ(g->phys()->btn_table_space.len, ((init + 1 + 7) & ~7u) * 4);
    const void *v;
    uint32_t vlen;
    ASSERT_EQ(btree_node_get_val(&g->n, 0, &v, &vlen), 0);
    EXPECT_EQ(vlen, 0xfffe);
    EXPECT_EQ(v, nullptr);
}

TEST(BtreeNodeSpace, UpdateCompactsScatteredSpace)
{
    auto r = node(0, 0, 0, false, true);
    btree_node_t *n = &r->n;
    std::vector<uint8_t> v(200, 0xab);
    int i = 0;
    // Each pair takes 208 bytes. The table grows by 64 bytes at the 9th and 17th entry, which
    // leaves 3976 - 128 = 3848, so 18 pairs go in and i stops at 18, the index of the insert that
    // failed.
    for (;; i++) {
        auto k = key_of(i, 8);
        if (btree_node_insert_internal(n, i, k.data(), 8, v.data(), 200, 0))
            break;
    }
    // Free every other entry: plenty of bytes, none contiguous enough.
    for (int j = i - 2; j >= 0; j -= 2)
        ASSERT_EQ(btree_node_remove_entry(n, j, false, 0), 0);
    // Removal ran from index 16 down to 0, so it did not shift the indexes still to go, and the
    // last entry survived.
    int last = int(r->phys()->btn_nkeys) - 1;
    std::vector<uint8_t> big(400, 0xcd);
    // If 400 contiguous bytes were free here, the update could succeed without compaction and the
    // test would show nothing.
    ASSERT_LT(r->phys()->btn_free_space.len, 400);
    ASSERT_EQ(btree_node_val_update(n, last, big.data(), 400, 0), 0);
    const void *p;
    uint32_t len;
    ASSERT_EQ(btree_node_get_val(n, last, &p, &len), 0);
    EXPECT_EQ(len, 400u);
    EXPECT_EQ(std::memcmp(p, big.data(), 400), 0);
    expect_accounting(n);
}

TEST(BtreeNodeSpace, CompactionFailureKeepsNode)
{
    auto r = node(0, 0, 0, false, true);
    btree_node_t *n = &r->n;
    for (int i = 0; i < 4; i++) {
        auto k = key_of(i, 8);
        ASSERT_EQ(btree_node_insert_internal(n, i, k.data(), 8, k.data(), 8, 0), 0);
    }
    // Entry 2's key points past the key area: re-inserting it is impossible.
    btn_toc_var_t e;
    // The table starts at byte 56 with 8 bytes per entry, so entry 2 is at 56 + 16. The four keys
    // fill just 32 bytes of key area, so an offset of 2000 is far outside it.
    std::memcpy(&e, r->buf.data() + 56 + 16, 8);
    e.k_off = 2000;
    std::memcpy(r->buf.data() + 56 + 16, &e, 8);
    std::vector<uint8_t> before = r->buf;
    zemt_test::LogCapture log;
    EXPECT_EQ(btree_node_compact(n, 0, 0), 92);
    // Comparing all 4096 bytes covers table, lists, keys and values, so a half-finished rebuild
    // cannot go unnoticed.
    EXPECT_EQ(before, r->buf);
    EXPECT_TRUE(log.contains("btree_node_compact: 92"));
}

TEST(BtreeNodeSanity, CorruptImagesAreRejected)
{
    // Each edit damages an image that has just attached, and the second attach() must answer 92,
    // the code for corrupt data. The figures rest on a fresh variable-size node: its table has 8
    // slots, so 9 keys are one too many, and its free space reaches the end of the usable area, so
    // 8 more bytes run past it.
    struct Case {
        const char *what;
        bool root;
        void (*edit)(RawNode &);
    } cases[] = {
        {"leaf at level 1", false, [](RawNode &r) { r.phys()->btn_level = 1; }},
        {"table length not a multiple", false, [](RawNode &r) { r.phys()->btn_table_space.len = 60; }},
        {"table offset not 0", false, [](RawNode &r) { r.phys()->btn_table_space.off = 8; }},
        {"nkeys above capacity", false, [](RawNode &r) { r.phys()->btn_nkeys = 9; }},
        {"free space past the end", false, [](RawNode &r) { r.phys()->btn_free_space.len += 8; }},
        {"free offset past the end", false, [](RawNode &r) { r.phys()->btn_free_space.off = 4000; }},
        {"root without root flag", true, [](RawNode &r) { r.phys()->btn_flags &= ~BTNODE_ROOT; }},
        {"non-root with root flag", false, [](RawNode &r) { r.phys()->btn_flags |= BTNODE_ROOT; }},
        {"root footer node size", true,
         [](RawNode &r) {
             auto *info = reinterpret_cast<btree_info_t *>(r.buf.data() + 4096 - 40);
             info->bt_fixed.bt_node_size = 8192;
         }},
        {"root footer key size", true,
         [](RawNode &r) {
             // 4096 / 3 is 1365, so this stores 1366, a key size over a third of the node, while
             // attach() asks for 0.
             auto *info = reinterpret_cast<btree_info_t *>(r.buf.data() + 4096 - 40);
             info->bt_fixed.bt_key_size = 4096 / 3 + 1;
         }},
        {"stored type", false, [](RawNode &r) { reinterpret_cast<obj_phys_t *>(r.buf.data())->o_type = 2; }},
        // A child of either is read at a level that wraps or becomes "any".
        {"index node at level 0", false, [](RawNode &r) { r.phys()->btn_flags &= ~BTNODE_LEAF; }},
        {"index node above the any-level value", true,
         [](RawNode &r) {
             // The leaf flag has to go too: a leaf above level 0 is refused already, as in the
             // first case, and the level limit would not be tested.
             r.phys()->btn_flags &= ~BTNODE_LEAF;
             r.phys()->btn_level = BTREE_ANY_LEVEL + 1;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto r = node(0, 0, 0, c.root, true);
        c.edit(*r);
        EXPECT_EQ(r->attach(), 92);
    }
}

TEST(BtreeNodeSanity, CorruptEntriesGive92)
{
    // A ghost offset in a tree without ghosts.
    auto r = node(0, 0, 0, false, true);
    auto k = key_of(1, 8);
    ASSERT_EQ(btree_node_insert_internal(&r->n, 0, k.data(), 8, k.data(), 8, 0), 0);
    btn_toc_var_t e;
    std::memcpy(&e, r->buf.data() + 56, 8);
    e.v_off = 0xfffe;
    std::memcpy(r->buf.data() + 56, &e, 8);
    const void *v;
    uint32_t len;
    EXPECT_EQ(btree_node_get_val(&r->n, 0, &v, &len), 92);
    // One entry exists, so 1 and -1 are the nearest indexes out of range. Bad arguments give 22,
    // bad contents 92.
    EXPECT_EQ(btree_node_get_val(&r->n, 1, &v, &len), 22);
    EXPECT_EQ(btree_node_get_val(&r->n, -1, &v, &len), 22);
    uint64_t oid;
    EXPECT_EQ(btree_node_child_id(&r->n, 0, &oid), 22); // a leaf has no children

    // The same offset reads as a ghost where ghosts are allowed.
    auto g = node(BTREE_ALLOW_GHOSTS, 0, 0, false, true);
    ASSERT_EQ(btree_node_insert_internal(&g->n, 0, k.data(), 8, nullptr, 0xfffe, 0), 0);
    ASSERT_EQ(btree_node_get_val(&g->n, 0, &v, &len), 0);
    EXPECT_EQ(len, 0xfffe);
}

TEST(BtreeNodeSanity, FreeListCycleIsCorruptNotAHang)
{
    auto r = node(0, 0, 0, false, true);
    btree_node_t *n = &r->n;
    for (int i = 0; i < 4; i++) {
        auto k = key_of(i, 8);
        ASSERT_EQ(btree_node_insert_internal(n, i, k.data(), 8, k.data(), 8, 0), 0);
    }
    ASSERT_EQ(btree_node_remove_entry(n, 0, false, 0), 0);
    ASSERT_EQ(btree_node_remove_entry(n, 0, false, 0), 0);
    // Two key regions on the list; point the second back at the first.
    uint16_t head = r->phys()->btn_key_free_list.off;
    free_list_entry_t e;
    // A free region keeps its own list entry, next and length, in its first 4 bytes. Offsets count
    // from the key area, and key_at turns them into addresses.
    std::memcpy(&e, btree_detail::key_at(n, head), 4);
    uint16_t second = e.next;
    ASSERT_NE(second, 0xffff);
    free_list_entry_t e2;
    std::memcpy(&e2, btree_detail::key_at(n, second), 4);
    e2.next = head;
    std::memcpy(btree_detail::key_at(n, second), &e2, 4);
    // 64 bytes fit neither 8-byte region, so the search has to pass both and would circle between
    // them for ever without a bound.
    auto k = key_of(99, 64);
    EXPECT_EQ(btree_node_insert_internal(n, 2, k.data(), 64, k.data(), 8, 0), 92);

    // An entry pointing outside its area is refused before anything is written.
    auto r2 = node(0, 0, 0, false, true);
    for (int i = 0; i < 2; i++) {
        auto kk = key_of(i, 8);
        ASSERT_EQ(btree_node_insert_internal(&r2->n, i, kk.data(), 8, kk.data(), 8, 0), 0);
    }
    ASSERT_EQ(btree_node_remove_entry(&r2->n, 0, false, 0), 0);
    uint16_t h2 = r2->phys()->btn_key_free_list.off;
    // The entry ends the list properly with 0xffff but claims 3000 bytes in a key area of 16, two
    // keys of 8, so the length alone is wrong.
    free_list_entry_t bad{0xffff, 3000};
    std::memcpy(btree_detail::key_at(&r2->n, h2), &bad, 4);
    std::vector<uint8_t> before = r2->buf;
    auto k8 = key_of(7, 8);
    EXPECT_EQ(btree_node_insert_internal(&r2->n, 1, k8.data(), 8, k8.data(), 8, 0), 92);
    EXPECT_EQ(before, r2->buf);
}

TEST(BtreeNodeSearch, PositionsInANode)
{
    auto r = node(BTREE_UINT64_KEYS, 8, 8, false, true);
    for (uint64_t v : {10, 20, 30}) {
        int idx;
        bool existed;
        ASSERT_EQ(btree_node_insert(&r->n, &v, 8, &v, 8, 0, &idx, &existed), 0);
        EXPECT_FALSE(existed);
    }
    // The two searches differ for absent keys. btree_node_search gives the insert position, the
    // first key not below the wanted one: 25 gives 2, and 35 gives 3, one past the end.
    // btree_node_search_index gives the last key not above it, as needed to pick a child: 25 gives
    // 1, 35 gives 2, and 5, below every key, is held at 0.
    struct {
        uint64_t key;
        int pos;
        bool found;
        int index_pos;
    } rows[] = {{20, 1, true, 1}, {25, 2, false, 1}, {5, 0, false, 0}, {35, 3, false, 2}, {10, 0, true, 0}};
    for (auto &row : rows) {
        int idx;
        bool f;
        ASSERT_EQ(btree_node_search(&r->n, &row.key, 8, &idx, &f), 0);
        EXPECT_EQ(idx, row.pos) << row.key;
        EXPECT_EQ(f, row.found) << row.key;
        ASSERT_EQ(btree_node_search_index(&r->n, &row.key, 8, &idx, &f), 0);
        EXPECT_EQ(idx, row.index_pos) << row.key;
    }
    uint32_t k4 = 7;
    int idx;
    bool f;
    EXPECT_EQ(btree_node_search(&r->n, &k4, 4, &idx, &f), 22);
}

// Random inserts, updates and removals in one node against std::map, with
// the byte accounting checked as it goes.
TEST(BtreeNodeModel, RandomOperations)
{
    struct Shape {
        uint32_t flags, ksize, vsize;
        bool root;
    } shapes[] = {
        {0, 0, 0, false}, {0, 0, 0, true}, {BTREE_KV_NONALIGNED, 0, 0, false},
        {0, 16, 16, false}, {BTREE_ALLOW_GHOSTS, 16, 8, true}, {0, 16, 0, false},
    };
    std::mt19937_64 rng(zemt_test::seed());
    unsigned rounds = 3000 * zemt_test::scale();
    for (const Shape &s : shapes) {
        SCOPED_TRACE(testing::Message() << "shape " << s.flags << " " << s.ksize << "/" << s.vsize);
        auto r = node(s.flags, s.ksize, s.vsize, s.root, true);
        btree_node_t *n = &r->n;
        std::map<std::vector<uint8_t>, std::vector<uint8_t>> model;
        auto rand_key = [&]() {
            uint32_t len = s.ksize ? s.ksize : 1 + uint32_t(rng() % 40);
            return key_of(rng() % 300, len);
        };
        auto rand_val = [&]() {
            uint32_t len = s.vsize ? s.vsize : uint32_t(rng() % 120);
            if ((s.flags & BTREE_ALLOW_GHOSTS) && rng() % 5 == 0)
                len = 0;
            std::vector<uint8_t> v(len);
            for (auto &b : v)
                b = uint8_t(rng());
            return v;
        };
        for (unsigned i = 0; i < rounds; i++) {
            auto k = rand_key();
            unsigned op = rng() % 10;
            if (op < 6) {
                auto v = rand_val();
                int idx;
                bool existed;
                int err = btree_node_insert(n, k.data(), uint32_t(k.size()), v.empty() ? nullptr : v.data(),
                                            uint32_t(v.size()), 0, &idx, &existed);
                if (err == 0) {
                    // This must come before model[k] is set, which would make the count 1 for
                    // every key. On 28 the model stays as it is, so a failed insert that still
                    // changed an entry shows up at the next full comparison.
                    EXPECT_EQ(existed, model.count(k) == 1);
                    model[k] = v;
                } else {
                    ASSERT_EQ(err, 28);
                }
            } else if (!model.empty()) {
                // Picks a key that exists: the first one not below the random key, or the smallest
                // if there is none.
                auto it = model.lower_bound(k);
                if (it == model.end())
                    it = model.begin();
                int idx;
                bool f;
                ASSERT_EQ(btree_node_search(n, it->first.data(), uint32_t(it->first.size()), &idx, &f), 0);
                ASSERT_TRUE(f);
                ASSERT_EQ(btree_node_remove_entry(n, idx, false, 0), 0);
                model.erase(it);
            }
            if (i % 97 == 0 || i + 1 == rounds) {
                expect_accounting(n);
                ASSERT_EQ(r->phys()->btn_nkeys, model.size());
                int j = 0;
                // Map and node sort by the same byte order, so walking both in step checks order,
                // keys, lengths and contents at once.
                for (auto &kv : model) {
                    const void *kp, *vp;
                    uint32_t kl, vl;
                    ASSERT_EQ(btree_node_get_key(n, j, &kp, &kl), 0);
                    ASSERT_EQ(btree_node_get_val(n, j, &vp, &vl), 0);
                    ASSERT_EQ(kv.first, std::vector<uint8_t>((const uint8_t *)kp, (const uint8_t *)kp + kl));
                    ASSERT_EQ(vl, kv.second.size());
                    if (vl && vl != 0xfffe) {
                        ASSERT_EQ(std::memcmp(vp, kv.second.data(), vl), 0);
                    }
                    j++;
                }
                if (i % 500 == 0) {
                    ASSERT_EQ(btree_node_compact(n, 0, 0), 0);
                }
            }
        }
    }
}

// Moves in both directions keep order and contents.
TEST(BtreeNodeModel, MoveEntries)
{
    // Shadows the file's key_of. The first byte holds i and decides the order, so lengths can vary
    // from 1 to 9 without disturbing it.
    auto key_of = [](int i, size_t len) { std::vector<uint8_t> k(len, 0x5a); k[0] = uint8_t(i); return k; };
    auto a = node(0, 0, 0, false, true);
    auto b = node(0, 0, 0, false, true);
    for (int i = 0; i < 20; i++) {
        auto k = key_of(i, 1 + i % 9);
        std::vector<uint8_t> v(i * 3, uint8_t(i));
        ASSERT_EQ(btree_node_insert(&(i < 12 ? a : b)->n, k.data(), uint32_t(k.size()), v.data(), uint32_t(v.size()), 0,
                                    nullptr, nullptr),
                  0);
    }
    // A positive count moves entries from the end of a to the front of b, a negative one from the
    // front of b to the end of a: 12/8 becomes 7/13, then 16/4. Using those ends keeps every key
    // in a below every key in b.
    ASSERT_EQ(bt_move_entries(&a->n, &b->n, 5, 0), 0);
    EXPECT_EQ(a->phys()->btn_nkeys, 7u);
    EXPECT_EQ(b->phys()->btn_nkeys, 13u);
    ASSERT_EQ(bt_move_entries(&a->n, &b->n, -9, 0), 0);
    EXPECT_EQ(a->phys()->btn_nkeys, 16u);
    EXPECT_EQ(b->phys()->btn_nkeys, 4u);
    expect_accounting(&a->n);
    expect_accounting(&b->n);
    for (int i = 0; i < 20; i++) {
        btree_node_t *n = i < 16 ? &a->n : &b->n;
        int j = i < 16 ? i : i - 16;
        const void *kp, *vp;
        uint32_t kl, vl;
        ASSERT_EQ(btree_node_get_key(n, j, &kp, &kl), 0);
        ASSERT_EQ(btree_node_get_val(n, j, &vp, &vl), 0);
        EXPECT_EQ(key_of(i, 1 + i % 9), std::vector<uint8_t>((const uint8_t *)kp, (const uint8_t *)kp + kl));
        EXPECT_EQ(vl, uint32_t(i * 3));
    }
}
