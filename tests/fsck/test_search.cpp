// Read-only tree search against a std::map model: B-trees of one to three
// levels with fixed and variable entries, multi-level trees whose change
// tree deletes keys, every match mode, and the node checks.
#include "tools/fsck_zemt/fsck_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "tests/common/test_env.h"
#include "tests/fsck/lib/fsck_kit.h"
#include "tests/support/test_device.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_obj.h"

using fsck_kit::Entry;
using fsck_kit::Image;
using fsck_kit::TreeShape;
using zemt_test::DevOp;
using zemt_test::TestDevice;

namespace {

using Key = std::pair<uint64_t, uint64_t>;
using Model = std::map<Key, std::vector<uint8_t>>;

// Ties a finished image to a device holding its bytes, plus its own copy of the superblock for the
// lookup calls. Whatever a test wants in the image has to be there before the Rig is built,
// because the constructor finishes the image and loads it once.
struct Rig {
    std::unique_ptr<TestDevice> dev;
    nx_superblock_t sb{};
    explicit Rig(Image &img)
    {
        // Finishing comes first, so that both the device contents and the superblock copied from
        // block 0 reflect the finished image.
        img.finish();
        dev = std::make_unique<TestDevice>(img.bs(), img.nblocks());
        dev->write_bytes(0, img.bytes().data(), img.bytes().size());
        std::memcpy(&sb, img.block(0), sizeof sb);
    }
};

// Reference answer for a search, taken from the ordered map; pairs compare by first, then by
// second. With keys (1,1) and (3,1), probing (2,1) gives (3,1) for GE and GT and (1,1) for LE and
// LT. Probing (3,1) gives itself for EQ, GE and LE, (1,1) for LT and nothing for GT.
std::optional<Key> model_find(const Model &m, Key k, int mode)
{
    auto it = m.lower_bound(k);
    switch (mode) {
    case TREE_EQ:
        if (it != m.end() && it->first == k)
            return it->first;
        return {};
    case TREE_GE:
        if (it != m.end())
            return it->first;
        return {};
    case TREE_GT:
        it = m.upper_bound(k);
        if (it != m.end())
            return it->first;
        return {};
    case TREE_LE:
        // upper_bound steps past an equal key, so the entry before it is the equal key itself if
        // present, otherwise the nearest smaller one.
        it = m.upper_bound(k);
        if (it == m.begin())
            return {};
        return std::prev(it)->first;
    default:
        // Strictly less: lower_bound stops at an equal key, so the entry before it is smaller. The
        // begin() test also covers an empty map, where std::prev would be undefined.
        if (it == m.begin())
            return {};
        return std::prev(it)->first;
    }
}

// Derives the value from the key, so a search that returns the right key with another entry's
// value is caught. Key (2,1) gives omap_val(6, 1, 0xabcded).
std::vector<uint8_t> val_for(Key k)
{
    return fsck_kit::omap_val(static_cast<uint32_t>(k.first * 3), static_cast<uint32_t>(k.second), k.first ^ 0xabcdef);
}

// Draws from 400 by 6, or 2400, possible keys. The small range makes repeats and close neighbours
// common, and since neither half is ever 0, {0,0} sorts below every key drawn here.
Key random_key(std::mt19937_64 &rng)
{
    return {rng() % 400 + 1, rng() % 6 + 1};
}

// An exact lookup of the object-map key (oid, xid); the call's result.
int lookup_exact(Rig &r, const tree_info &ti, uint64_t oid, uint64_t xid)
{
    uint8_t key[16], val[16];
    put_le64(key, 0, oid);
    put_le64(key, 8, xid);
    uint32_t kl = 16, vl = 16;
    return fsck_tree_lookup(r.dev->handle(), &r.sb, nullptr, &ti, 0, TREE_EQ, key, &kl, 16, val, &vl);
}

// Runs each probe key through all match modes and compares status, key and value with model_find.
// The ASSERT macros return from this function alone, so callers must test HasFatalFailure() before
// going on.
void check_against(Rig &r, const tree_info &ti, const Model &m, std::mt19937_64 &rng, int probes)
{
    for (int i = 0; i < probes; i++) {
        Key k;
        // Every third probe is a key known to exist, so exact hits are exercised as well as
        // misses.
        if (!m.empty() && i % 3 == 0) {
            auto it = m.begin();
            std::advance(it, static_cast<long>(rng() % m.size()));
            k = it->first;
        } else {
            k = random_key(rng);
            // The extremes replace a random key only in this branch. With a non-empty model and 60
            // probes, {0,0} is tried at i = 17 and 34, and the maximum at 19 and 38; 0, 51 and 57
            // are multiples of three and take the branch above.
            if (i % 17 == 0)
                k = {0, 0};
            if (i % 19 == 0)
                k = {~0ull, ~0ull};
        }
        // The loop relies on the mode constants being consecutive from TREE_LT to TREE_GT. Key and
        // lengths are set up again on each pass because the lookup overwrites them with what it
        // found.
        for (int mode = TREE_LT; mode <= TREE_GT; mode++) {
            uint8_t key[16], val[16];
            put_le64(key, 0, k.first);
            put_le64(key, 8, k.second);
            uint32_t klen = 16, vlen = 16;
            int err = fsck_tree_lookup(r.dev->handle(), &r.sb, nullptr, &ti, 0, mode, key, &klen, sizeof key, val, &vlen);
            auto want = model_find(m, k, mode);
            if (!want) {
                ASSERT_EQ(err, ZE_ENOENT) << "mode " << mode << " key " << k.first << "," << k.second;
                continue;
            }
            ASSERT_EQ(err, 0) << "mode " << mode << " key " << k.first << "," << k.second;
            Key got{le64(key), le64(key, 8)};
            ASSERT_EQ(got, *want) << "mode " << mode << " key " << k.first << "," << k.second;
            ASSERT_EQ(std::vector<uint8_t>(val, val + vlen), m.at(got));
        }
    }
}

// Builds a random tree, keeps the same entries in a map and compares the two. The three per_node
// settings vary the depth; 0 gives a single root leaf.
TEST(Search, BTreesOfOneToThreeLevels)
{
    std::mt19937_64 rng(zemt_test::seed());
    const int rounds = 6 * static_cast<int>(zemt_test::scale());
    for (int round = 0; round < rounds; round++) {
        for (uint32_t per : {0u, 5u, 3u}) {
            Model m;
            // With per_node 0 everything must fit in one node: 60 entries of 16-byte keys and
            // 16-byte values take 1920 of the 4096 bytes.
            size_t n = per == 0 ? rng() % 60 + 1 : rng() % 90 + 10;
            // A repeated key overwrites its entry without growing the map, so the loop runs on
            // size rather than on a count of draws. It ends because at most 99 of 2400 keys are
            // wanted.
            while (m.size() < n) {
                Key k = random_key(rng);
                m[k] = val_for(k);
            }
            Image img(4096, 1024);
            std::vector<Entry> entries;
            for (auto &[k, v] : m)
                entries.push_back({fsck_kit::omap_key(k.first, k.second), v, false});
            TreeShape sh;
            sh.per_node = per;
            uint64_t root = img.build_btree(entries, sh);
            Rig r(img);
            tree_info ti;
            tree_info_init(&ti, TREE_NODE_PHYSICAL, TREE_TYPE_BTREE, 11, 4096, 16, 16, root, omap_key_compare);
            check_against(r, ti, m, rng, 60);
            if (HasFatalFailure())
                return;
        }
    }
}

// Keeps in merged what a search across all levels and the change tree should show: later levels
// replace earlier ones, then the changes are applied on top.
TEST(Search, MultiLevelTreeWithDeletingChangeTree)
{
    std::mt19937_64 rng(zemt_test::seed() + 1);
    const int rounds = 8 * static_cast<int>(zemt_test::scale());
    for (int round = 0; round < rounds; round++) {
        Image img(4096, 2048);
        uint32_t nlevels = static_cast<uint32_t>(rng() % 3 + 1);
        Model merged;
        std::vector<uint64_t> roots;
        TreeShape sh;
        sh.per_node = 4;
        sh.bt_flags = 0x10;
        for (uint32_t l = 0; l < nlevels; l++) {
            std::map<Key, std::vector<uint8_t>> level;
            size_t n = rng() % 30 + 1;
            // All levels draw from the same key range, so a key can occur in several of them.
            // val_for would give it identical bytes each time, which is why the first byte is set
            // to the level number.
            while (level.size() < n) {
                Key k = random_key(rng);
                auto v = val_for(k);
                v[0] = static_cast<uint8_t>(l + 1);  // newer levels win
                level[k] = v;
            }
            std::vector<Entry> entries;
            for (auto &[k, v] : level) {
                entries.push_back({fsck_kit::omap_key(k.first, k.second), v, false});
                merged[k] = v;
            }
            roots.push_back(img.build_btree(entries, sh));
        }
        // Change tree: deletions of keys the levels hold, and a few new keys.
        std::map<Key, std::optional<std::vector<uint8_t>>> changes;
        for (auto &[k, v] : merged)
            if (rng() % 3 == 0)
                changes[k] = std::nullopt;
        // A drawn key may already be marked for deletion; the assignment then turns the deletion
        // into a new value. These four draws also ensure that the change tree and the merged model
        // are never empty.
        for (int i = 0; i < 4; i++) {
            Key k = random_key(rng);
            auto v = val_for(k);
            // Level tags run from 1 to 3, so 0xCC identifies a value that came from the change
            // tree.
            v[0] = 0xCC;
            changes[k] = v;
        }
        std::vector<Entry> centries;
        for (auto &[k, v] : changes) {
            // A deletion is an entry with an empty value and the third member set to true.
            Entry e{fsck_kit::omap_key(k.first, k.second), v ? *v : std::vector<uint8_t>{}, !v};
            centries.push_back(e);
            if (v)
                merged[k] = *v;
            else
                merged.erase(k);
        }
        TreeShape csh = sh;
        csh.storage = fsck_kit::Storage::Ephemeral;
        csh.per_node = 8;
        uint64_t change_root = img.build_btree(centries, csh);
        uint64_t mt = img.build_mtree(11, 16, 16, 0x10, roots, change_root);
        Rig r(img);
        tree_info ti;
        tree_info_init(&ti, TREE_NODE_PHYSICAL, TREE_TYPE_MTREE, 11, 4096, 16, 16, mt, omap_key_compare);
        check_against(r, ti, merged, rng, 40);
        if (HasFatalFailure())
            return;
    }
}

// Orders keys as std::string does: the shared prefix decides, and on a tie the shorter key comes
// first. "a" against "apple" ties on one byte, then 1 < 5 gives -1. The order goes out through
// res; the return value is the status.
int str_compare(fsck_search_ctx *, const void *a, uint32_t al, const void *b, uint32_t bl, int *res)
{
    int c = std::memcmp(a, b, std::min(al, bl));
    *res = c ? c : (al < bl ? -1 : al > bl ? 1 : 0);
    return 0;
}

// A tree with variable-length string keys and values. The image is built in the constructor but
// reaches a device only in ready(), which leaves room to edit nodes in between. find() needs
// ready() to have run, since rig is null until then.
struct VarTree {
    Image img{4096, 256};
    std::unique_ptr<Rig> rig;
    tree_info ti{};
    uint64_t root = 0;
    explicit VarTree(const std::vector<std::pair<std::string, std::string>> &kv, uint32_t per = 3)
    {
        std::vector<Entry> e;
        for (auto &[k, v] : kv)
            e.push_back({std::vector<uint8_t>(k.begin(), k.end()), std::vector<uint8_t>(v.begin(), v.end()), false});
        TreeShape sh;
        sh.fixed = false;
        sh.subtype = 14;
        sh.per_node = per;
        root = img.build_btree(e, sh);
        // Key and value sizes of 0 go with the variable-length entries here; the fixed trees pass
        // 16 and 16.
        tree_info_init(&ti, TREE_NODE_PHYSICAL, TREE_TYPE_BTREE, 14, 4096, 0, 0, root, str_compare);
    }
    void ready() { rig = std::make_unique<Rig>(img); }
    int find(const std::string &k, int mode, std::string *key, std::string *val, uint32_t kbuf = 64, uint32_t vbuf = 64,
             uint32_t *klen_out = nullptr, uint32_t *vlen_out = nullptr)
    {
        // kbuf is the capacity reported to the lookup, not the real allocation: the search key
        // must fit even when kbuf is smaller, as with "elder" and kbuf 3. A zero vbuf still gets
        // one byte, so that data() points at storage.
        std::vector<uint8_t> kb(std::max<size_t>(kbuf, k.size())), vb(vbuf ? vbuf : 1);
        std::memcpy(kb.data(), k.data(), k.size());
        uint32_t klen = static_cast<uint32_t>(k.size()), vlen = vbuf;
        int err = fsck_tree_lookup(rig->dev->handle(), &rig->sb, nullptr, &ti, 0, mode, kb.data(), &klen, kbuf,
                                   vb.data(), &vlen);
        // Lengths are passed out on failure too, because a ZE_ERANGE result carries the needed
        // sizes in them. The strings are set on success only.
        if (klen_out)
            *klen_out = klen;
        if (vlen_out)
            *vlen_out = vlen;
        if (!err) {
            *key = std::string(kb.begin(), kb.begin() + klen);
            *val = std::string(vb.begin(), vb.begin() + vlen);
        }
        return err;
    }
};

TEST(Search, VariableEntriesAndBufferSizes)
{
    VarTree t({{"apple", "1"}, {"banana", ""}, {"cherry", "333"}, {"damson", "4444"}, {"elder", "55555"},
               {"fig", "6"}, {"grape", std::string(200, 'g')}});
    t.ready();
    std::string k, v;
    EXPECT_EQ(t.find("cherry", TREE_EQ, &k, &v), 0);
    EXPECT_EQ(v, "333");
    EXPECT_EQ(t.find("banana", TREE_EQ, &k, &v), 0);
    EXPECT_EQ(v, "");
    // The first key of the second leaf, looked up as "less than", gives the
    // last entry of the first leaf through the remembered alternate child.
    EXPECT_EQ(t.find("damson", TREE_LT, &k, &v), 0);
    EXPECT_EQ(k, "cherry");
    EXPECT_EQ(t.find("zzz", TREE_EQ, &k, &v), ZE_ENOENT);
    // The match is "grape" with its 200-byte value, so the default 64-byte value buffer would not
    // do.
    EXPECT_EQ(t.find("zzz", TREE_LE, &k, &v, 64, 256), 0);
    EXPECT_EQ(k, "grape");
    EXPECT_EQ(t.find("cherry", TREE_GT, &k, &v), 0);
    EXPECT_EQ(k, "damson");
    EXPECT_EQ(t.find("a", TREE_LT, &k, &v), ZE_ENOENT);
    EXPECT_EQ(t.find("grape", TREE_GT, &k, &v), ZE_ENOENT);
    // Too small a buffer: 34 with both needed lengths.
    uint32_t kl, vl;
    EXPECT_EQ(t.find("grape", TREE_EQ, &k, &v, 64, 16, &kl, &vl), ZE_ERANGE);
    EXPECT_EQ(kl, 5u);
    EXPECT_EQ(vl, 200u);
    EXPECT_EQ(t.find("elder", TREE_EQ, &k, &v, 3, 64, &kl, &vl), ZE_ERANGE);
    EXPECT_EQ(kl, 5u);
    EXPECT_EQ(vl, 5u);
}

TEST(Search, SpecialValueOffsets)
{
    // per_node 0 puts both entries in one root leaf, whose table of contents starts at byte 56
    // with 8 bytes per entry. The value offset sits 4 bytes into an entry, hence 60 for entry 0
    // and 68 for entry 1.
    VarTree t({{"a", "x"}, {"b", "y"}}, 0);
    // Single root leaf: entry 0's value offset 0xFFFF, entry 1's 0xFFFE.
    uint8_t *n = t.img.block(t.root);
    put_le16(n, 56 + 4, 0xFFFF);
    put_le16(n, 56 + 8 + 4, 0xFFFE);
    t.img.seal(t.root);
    t.ready();
    std::string k, v;
    EXPECT_EQ(t.find("a", TREE_EQ, &k, &v), 0);
    EXPECT_EQ(v, "");
    EXPECT_EQ(t.find("b", TREE_EQ, &k, &v), 0);
    EXPECT_EQ(v, "");
    const uint8_t *addr;
    uint32_t len;
    std::vector<uint8_t> node(4096);
    t.rig->dev->read_bytes(t.root * 4096, node.data(), 4096);
    // Called directly, the node function reports 0xFFFE as a null address with that number as the
    // length, whereas the lookup above turned the same entry into an empty value.
    ASSERT_EQ(ro_node_value(&t.ti, node.data(), 1, &addr, &len), 0);
    EXPECT_EQ(addr, nullptr);
    EXPECT_EQ(len, 0xFFFEu);
    // Index 2 is one past the last of the two entries.
    EXPECT_EQ(ro_node_value(&t.ti, node.data(), 2, &addr, &len), ZE_EINVAL);
    EXPECT_EQ(ro_node_key(&t.ti, node.data(), 2, &addr, &len), ZE_EINVAL);
    uint64_t child;
    EXPECT_EQ(ro_node_child_oid(&t.ti, node.data(), 1, &child), ZE_ECORRUPT);
}

// Each case overwrites one field of a sound three-entry tree and expects the lookup to report
// corruption. The last 40 bytes of the root are its trailer. Fixed entries take 4 bytes in the
// table of contents, so a length of 4 is too short for three, and 14 is long enough but not a
// multiple of 4.
TEST(Search, CorruptNodesAndBadDescriptions)
{
    struct Case {
        const char *what;
        uint32_t off, width;
        uint64_t value;
    } cases[] = {
        {"trailer node size", 4096 - 40 + 4, 4, 8192},
        {"trailer key size", 4096 - 40 + 8, 4, 8},
        {"type", 24, 4, 0x40000003},
        {"subtype", 28, 4, 12},
        {"root flag", 32, 2, 0x6},
        {"leaf above level 0", 34, 2, 1},
        {"toc offset", 40, 2, 4},
        {"toc too short", 42, 2, 4},
        {"toc not a multiple", 42, 2, 4 * 3 + 2},
        {"free offset", 44, 2, 4000},
        {"free length", 46, 2, 4000},
        {"key offset", 60, 2, 0x3000},
        {"value offset", 62, 2, 0x0F00},
    };
    for (auto &k : cases) {
        Image img(4096, 256);
        std::vector<Entry> e;
        for (uint64_t i = 1; i <= 3; i++)
            e.push_back({fsck_kit::omap_key(i, 1), val_for({i, 1}), false});
        TreeShape sh;
        uint64_t root = img.build_btree(e, sh);
        fsck_kit::kit_patch(img, root, k.off, k.width, k.value, true);
        Rig r(img);
        tree_info ti;
        tree_info_init(&ti, TREE_NODE_PHYSICAL, TREE_TYPE_BTREE, 11, 4096, 16, 16, root, omap_key_compare);
        // Key (2,1) is entry 1, whose table slot at 56 + 4 = 60 is the one the key offset and
        // value offset cases alter.
        EXPECT_EQ(lookup_exact(r, ti, 2, 1), ZE_ECORRUPT) << k.what;
    }
    // Other tree types fail before anything is read.
    Image img(4096, 64);
    Rig r(img);
    for (uint32_t type : {0u, 3u, 5u}) {
        tree_info ti;
        tree_info_init(&ti, TREE_NODE_PHYSICAL, type, 11, 4096, 16, 16, 40, omap_key_compare);
        // The read count is taken after the Rig is set up, so the comparison covers the lookup
        // alone.
        uint64_t reads = r.dev->calls(DevOp::Read);
        EXPECT_EQ(lookup_exact(r, ti, 0, 0), ZE_EINVAL);
        EXPECT_EQ(r.dev->calls(DevOp::Read), reads);
    }
    tree_info ti;
    tree_info_init(&ti, 7, TREE_TYPE_BTREE, 11, 4096, 16, 16, 40, omap_key_compare);
    EXPECT_EQ(lookup_exact(r, ti, 0, 0), ZE_EINVAL);
}

TEST(Search, IndexNodeAtLevelZeroIsCorrupt)
{
    // Two levels; the root claims level 0 without being a leaf.
    Image img(4096, 256);
    std::vector<Entry> e;
    for (uint64_t i = 1; i <= 9; i++)
        e.push_back({fsck_kit::omap_key(i, 1), val_for({i, 1}), false});
    TreeShape sh;
    sh.per_node = 3;
    uint64_t root = img.build_btree(e, sh);
    // Confirms that offset 34 holds the level and that nine entries at three per node made a
    // second level, before that field is overwritten.
    ASSERT_EQ(le16(img.block(root), 34), 1u);
    fsck_kit::kit_patch(img, root, 34, 2, 0, true);
    Rig r(img);
    tree_info ti;
    tree_info_init(&ti, TREE_NODE_PHYSICAL, TREE_TYPE_BTREE, 11, 4096, 16, 16, root, omap_key_compare);
    EXPECT_EQ(lookup_exact(r, ti, 5, 1), ZE_ECORRUPT);
}

// Each case changes one 4-byte header field of a tree with a single level and no change tree. The
// key looked up does exist, so an error can be put down to the altered field.
TEST(Search, MultiLevelHeaderChecks)
{
    struct Case {
        const char *what;
        uint32_t off;
        uint64_t value;
    } cases[] = {
        {"node size", 40, 8192}, {"key size", 44, 8}, {"levels above max", 56, 9},
        {"max levels too many", 60, 600}, {"merging", 64, 5}, {"storage flags", 36, 0},
    };
    for (auto &k : cases) {
        Image img(4096, 256);
        std::vector<Entry> e{{fsck_kit::omap_key(1, 1), val_for({1, 1}), false}};
        TreeShape sh;
        uint64_t lvl = img.build_btree(e, sh);
        uint64_t mt = img.build_mtree(11, 16, 16, 0x10, {lvl}, 0);
        fsck_kit::kit_patch(img, mt, k.off, 4, k.value, true);
        Rig r(img);
        tree_info ti;
        tree_info_init(&ti, TREE_NODE_PHYSICAL, TREE_TYPE_MTREE, 11, 4096, 16, 16, mt, omap_key_compare);
        EXPECT_EQ(lookup_exact(r, ti, 1, 1), ZE_ECORRUPT) << k.what;
    }
}

TEST(Search, ObjectMapOverAMultiLevelTree)
{
    Image img(4096, 512);
    std::vector<Entry> e{{fsck_kit::omap_key(0x402, 5), fsck_kit::omap_val(0, 4096, 77), false},
                         {fsck_kit::omap_key(0x403, 5), fsck_kit::omap_val(0, 4096, 78), false}};
    TreeShape sh;
    uint64_t lvl = img.build_btree(e, sh);
    TreeShape csh;
    csh.storage = fsck_kit::Storage::Ephemeral;
    uint64_t ch = img.build_btree({{fsck_kit::omap_key(0x403, 5), {}, true}}, csh);
    uint64_t mt = img.build_mtree(11, 16, 16, 0x10, {lvl}, ch);
    // Set before the Rig is built, so that the superblock copy passed to the lookup names this
    // map.
    img.sb().nx_omap_oid = img.build_omap_mtree(mt);
    Rig r(img);
    uint64_t paddr = 0;
    uint32_t size = 0;
    // The mapping was stored with 5 and is asked for with 9. (0x402,9) sorts between (0x402,5) and
    // (0x403,5), so the nearest key at or below it is the wanted mapping.
    EXPECT_EQ(_omap_get_obj_addr_and_size(r.dev->handle(), &r.sb, nullptr, 0x402, 9, &paddr, &size), 0);
    EXPECT_EQ(paddr, 77u);
    EXPECT_EQ(size, 4096u);
    // The change tree removes the only mapping of 0x403: the lookup passes
    // it by and lands on 0x402, which is not the object asked for.
    EXPECT_EQ(_omap_get_obj_addr_and_size(r.dev->handle(), &r.sb, nullptr, 0x403, 9, &paddr, &size), ZE_ENOENT);
    // A map whose tree is virtual resolves through itself; the depth bound
    // ends it.
    put_le32(img.block(img.sb().nx_omap_oid), 40, 2);
    img.seal(img.sb().nx_omap_oid);
    // The first Rig was loaded before the edit, so the changed map needs a device of its own.
    Rig r2(img);
    EXPECT_EQ(_omap_get_obj_addr_and_size(r2.dev->handle(), &r2.sb, nullptr, 0x402, 9, &paddr, &size), ZE_ENOENT);
}

} // namespace
