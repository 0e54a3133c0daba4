// The B-tree reader over kit images: bulk scan and keyed iteration agree,
// every record is found by search, freed leaves stay invisible, and damaged
// nodes, chains and descents are refused instead of read or followed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "hfs/hfs_btree.h"
#include "hfs/hfs_io.h"
#include "nx/core_errors.h"
#include "tests/hfs/lib/hfs_fixture_file.h"

namespace {

using hfs_kit::CatalogRow;

// The tests open kit images as volumes and read their catalog by bulk scan, by keyed iteration and
// by search, comparing the results with each other or with a known tree. The damage tests change a
// few bytes of an image before it is opened and expect an error code or an exit of the process,
// depending on where the damage is met. Node checks need no device and work on nodes built in
// memory. This fixture holder opens the device first and the slice second, since the slice is read
// through the device.
struct Vol {
    // Must stay declared before path: members are initialized in declaration order, and path's
    // initializer fills this image.
    hfs_kit::Image img;
    std::string path;
    hfs_kit::Opened o;
    explicit Vol(const std::string &fixture) : path(hfs_kit::fixture_file(fixture, &img))
    {
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_FALSE(path.empty());
        EXPECT_TRUE(hfs_kit::open_device(path, &o));
        EXPECT_EQ(hfs_kit::open_slice(&o), 0);
    }
    ~Vol() { unlink(path.c_str()); }
};

int count_records(void *arg, const hfs_record *, int *stop)
{
    int *n = static_cast<int *>(arg);
    // Stopping goes through the flag while the return value stays 0, so the scan still reports
    // success. A count of exactly 3 afterwards shows that no further record was delivered.
    if (++*n == 3)
        *stop = 1;
    return 0;
}

TEST(HfsBtree, ScanAndIterationAgreeAndSearchFindsEveryRecord)
{
    for (const char *f : {"clean", "hfsx", "bs8192", "bs512", "many", "fragmented", "fork-attr", "empty"}) {
        SCOPED_TRACE(f);
        Vol v(f);
        std::vector<CatalogRow> scan, iter;
        ASSERT_EQ(hfs_kit::catalog_by_scan(&v.o.vol, &scan), 0);
        ASSERT_EQ(hfs_kit::catalog_by_iteration(&v.o.vol, &iter), 0);
        // Vector equality covers order as well as content, so both walks must deliver the same
        // rows in the same sequence.
        EXPECT_EQ(scan, iter);
        // The count in the tree header is an independent check: it catches a record that both
        // walks miss.
        EXPECT_EQ(scan.size(), v.o.vol.catalog->leaf_records);
        // Each key of the scan leads a search to the same record.
        struct Keys {
            std::vector<std::vector<uint8_t>> keys, data;
        } keys;
        // The callback copies key and data, so the searches below do not depend on the record's
        // pointers after the scan has moved on. The lambda captures nothing, which lets it convert
        // to a plain function pointer; its state comes in through arg.
        auto keep = [](void *arg, const hfs_record *r, int *) {
            auto *k = static_cast<Keys *>(arg);
            k->keys.emplace_back(r->key, r->key + r->key_len);
            k->data.emplace_back(r->data, r->data + r->data_len);
            return 0;
        };
        ASSERT_EQ(hfs_btree_scan_b(v.o.vol.catalog, keep, &keys), 0);
        hfs_btree_iter *it;
        ASSERT_EQ(hfs_btree_iter_create(v.o.vol.catalog, &it), 0);
        for (size_t i = 0; i < keys.keys.size(); i++) {
            hfs_record r;
            // The saved key includes its two-byte length field, as key_len counts it. One iterator
            // serves the whole loop, so a search must not be affected by where the last one ended.
            ASSERT_EQ(hfs_btree_search(it, keys.keys[i].data(), static_cast<uint32_t>(keys.keys[i].size()), &r), 0) << i;
            EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + r.data_len), keys.data[i]);
        }
        hfs_btree_iter_free(it);
    }
}

TEST(HfsBtree, TheCleanTreeAsWritten)
{
    Vol v("clean");
    std::vector<CatalogRow> scan;
    ASSERT_EQ(hfs_kit::catalog_by_scan(&v.o.vol, &scan), 0);
    std::map<std::string, std::string> want = {
        {"docs", "dir 0755 0"},          {"docs/Readme", "file 0644 0"},  {"docs/a:b", "file 0644 18"},
        {"docs/big.bin", "file 0644 200000"}, {"docs/empty dir", "dir 0755 0"}, {"docs/link", "symlink 0755 12"},
        {"hello.txt", "file 0644 13"},   {"tagged", "file 0644 15"},
    };
    // Comparing whole maps fails on an extra entry as well as on a missing or changed one.
    EXPECT_EQ(hfs_kit::catalog_tree(scan), want);
    EXPECT_STREQ(v.o.vol.name, "KitVolume");
}

TEST(HfsBtree, SearchPositionsAndStop)
{
    Vol v("clean");
    hfs_btree_iter *it;
    ASSERT_EQ(hfs_btree_iter_create(v.o.vol.catalog, &it), 0);
    hfsp_catalog_key key;
    hfs_catalog_key_init(HFSP_ROOT_PARENT_ID, "", &key);
    hfs_record r;
    // A miss is reported as ZE_ENOENT but still positions the iterator: the next call returns the
    // record that follows the key, here the root folder's own record, filed under the root's
    // parent id.
    EXPECT_EQ(hfs_btree_search(it, reinterpret_cast<uint8_t *>(&key), hfs_catalog_key_bytes(&key), &r), ZE_ENOENT);
    ASSERT_EQ(hfs_btree_next(it, &r), 0);
    EXPECT_EQ(be32(r.key, offsetof(hfsp_catalog_key, parent_id)), HFSP_ROOT_PARENT_ID);
    EXPECT_EQ(be16(r.data), HFSP_FOLDER_RECORD);
    hfs_btree_iter_free(it);
    int n = 0;
    EXPECT_EQ(hfs_btree_scan_b(v.o.vol.catalog, count_records, &n), 0);
    EXPECT_EQ(n, 3);
}

TEST(HfsBtree, AFreedLeafBringsNoDeletedFileBack)
{
    Vol v("freed-leaf");
    std::vector<CatalogRow> scan, iter;
    ASSERT_EQ(hfs_kit::catalog_by_scan(&v.o.vol, &scan), 0);
    ASSERT_EQ(hfs_kit::catalog_by_iteration(&v.o.vol, &iter), 0);
    EXPECT_EQ(scan, iter);
    for (auto &r : scan)
        EXPECT_EQ(r.name.find("deleted"), std::string::npos) << r.name;
    // The stale records are still on disk: the map alone hides them.
    const std::string ghost = "deleted-ghost";
    std::vector<uint8_t> needle;
    for (char c : ghost) {
        // Catalog names are big-endian 16-bit units, so each ASCII letter is a zero byte followed
        // by the letter: "de" becomes 00 64 00 65.
        needle.push_back(0);
        needle.push_back(static_cast<uint8_t>(c));
    }
    // Without this the test could pass on an image that holds no stale record at all.
    EXPECT_NE(std::search(v.img.bytes.begin(), v.img.bytes.end(), needle.begin(), needle.end()), v.img.bytes.end());
}

TEST(HfsBtree, ALoopingLeafChainIsRefused)
{
    std::string err;
    hfs_kit::Spec spec;
    hfs_kit::Image img;
    ASSERT_TRUE(hfs_kit::make_fixture("many", &img, &err));
    // The tree's last leaf points back at the first.
    const size_t cat = static_cast<size_t>(img.catalog_first_block) * 4096;
    // The header record follows the node descriptor of node 0, at the very start of the catalog
    // file.
    uint32_t last = be32(img.bytes.data(), cat + HFSP_HDR_AT + offsetof(hfsp_btree_header, last_leaf_node));
    spec.catalog_node_size = 512;
    // Node 1 becomes the successor of the last leaf, so an iteration that trusted the links would
    // go round forever.
    hfs_kit::set_catalog_leaf_flink(&img, spec, last, 1);
    std::string path = hfs_kit::temp_image(img.bytes, "loop");
    {
        hfs_kit::Opened o;
        ASSERT_TRUE(hfs_kit::open_device(path, &o));
        // Opening must still succeed here; the loop matters once an iteration follows the leaf
        // links.
        ASSERT_EQ(hfs_kit::open_slice(&o), 0);
        std::vector<CatalogRow> rows;
        EXPECT_EQ(hfs_kit::catalog_by_iteration(&o.vol, &rows), HFS_ERR_BTREE);
    }
    unlink(path.c_str());
}

TEST(HfsBtree, ADescentDeeperThanTheHeaderSaysIsRefused)
{
    std::string err;
    hfs_kit::Image img;
    ASSERT_TRUE(hfs_kit::make_fixture("many", &img, &err));
    const size_t cat = static_cast<size_t>(img.catalog_first_block) * 4096;
    // The depth is the first field of the header record. The test needs a tree of two levels or
    // more, since in a tree of one level a depth of 1 would be correct.
    ASSERT_GE(be16(img.bytes.data(), cat + HFSP_HDR_AT), 2) << "the fixture has an index level";
    // With a depth of 1 the root would have to be a leaf, but it is an index node, so the search
    // needs one step more than the header allows.
    put_be16(img.bytes.data(), cat + HFSP_HDR_AT + offsetof(hfsp_btree_header, tree_depth), 1);
    std::string path = hfs_kit::temp_image(img.bytes, "depth");
    {
        hfs_kit::Opened o;
        ASSERT_TRUE(hfs_kit::open_device(path, &o));
        // The volume name lookup is the first search.
        EXPECT_EXIT(hfs_kit::open_slice(&o), ::testing::ExitedWithCode(1), "");
    }
    unlink(path.c_str());
}

TEST(HfsBtree, DamagedHeadersAreRefused)
{
    // The width says how the value is written: header fields are 16 or 32 bits wide, and a write
    // of the wrong size would damage a neighbour too.
    struct Case {
        const char *what;
        size_t field;
        uint32_t value;
        int width;
    };
    // The node size is a 16-bit field, so the next power of two after 32768, 65536, can be stored
    // only as 0. The other values are simply out of range for this small catalog.
    const Case cases[] = {
        {"node size no power of two", offsetof(hfsp_btree_header, node_size), 1000, 2},
        {"node size above 32768", offsetof(hfsp_btree_header, node_size), 0, 2},
        {"more nodes than the file holds", offsetof(hfsp_btree_header, total_nodes), 100000, 4},
        {"root past the nodes", offsetof(hfsp_btree_header, root_node), 5000, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string err;
        hfs_kit::Image img;
        // The fixture is built anew for each case, so damage does not add up.
        ASSERT_TRUE(hfs_kit::make_fixture("clean", &img, &err));
        const size_t at = static_cast<size_t>(img.catalog_first_block) * 4096 + HFSP_HDR_AT + c.field;
        if (c.width == 2)
            put_be16(img.bytes.data(), at, static_cast<uint16_t>(c.value));
        else
            put_be32(img.bytes.data(), at, c.value);
        std::string path = hfs_kit::temp_image(img.bytes, "hdr");
        {
            hfs_kit::Opened o;
            ASSERT_TRUE(hfs_kit::open_device(path, &o));
            testing::internal::CaptureStderr();
            // A bad header comes back as an error code from opening the slice, while the too deep
            // descent above ends the process.
            EXPECT_EQ(hfs_kit::open_slice(&o), HFS_ERR_BTREE);
            testing::internal::GetCapturedStderr();
        }
        unlink(path.c_str());
    }
}

// A node of 512 bytes with records at the given offsets (the last one the free space).
std::vector<uint8_t> node_with(std::vector<uint16_t> offsets, int8_t kind = HFSP_NODE_LEAF)
{
    std::vector<uint8_t> n(512, 0);
    n[offsetof(hfsp_node_desc, kind)] = static_cast<uint8_t>(kind);
    // The last offset marks the free space and is not a record: {14, 40, 60} gives two records,
    // with the offsets stored at bytes 510, 508 and 506.
    put_be16(n.data(), offsetof(hfsp_node_desc, num_records), static_cast<uint16_t>(offsets.size() - 1));
    for (size_t i = 0; i < offsets.size(); i++)
        put_be16(n.data(), 512 - 2 * (i + 1), offsets[i]);
    return n;
}

TEST(HfsBtree, NodeAndRecordChecks)
{
    struct Case {
        const char *what;
        std::vector<uint16_t> offsets;
        int node_result;
    };
    // The descriptor takes 14 bytes, so no record may start at 10. Three offsets fill bytes 506 to
    // 511, so free space starting at 508 would overlap them. With {14, 15, 60} the first record is
    // one byte long and cannot hold even its two-byte key length.
    const Case nodes[] = {
        {"good", {14, 40, 60}, 0},
        {"offset inside the descriptor", {10, 40, 60}, HFS_ERR_BTREE},
        {"offsets not ascending", {14, 60, 40}, HFS_ERR_BTREE},
        {"free space in the offset table", {14, 40, 508}, HFS_ERR_BTREE},
        {"a record too short for its key length", {14, 15, 60}, HFS_ERR_BTREE},
    };
    for (const Case &c : nodes) {
        SCOPED_TRACE(c.what);
        auto n = node_with(c.offsets);
        EXPECT_EQ(hfs_node_check(n.data(), 512), c.node_result);
    }
    auto n = node_with({14, 40, 60});
    n[1] = n[0];
    EXPECT_EQ(hfs_node_check(n.data(), 512), 0);
    // 300 records need 301 offsets, or 602 bytes, in a node of 512.
    put_be16(n.data(), offsetof(hfsp_node_desc, num_records), 300);
    EXPECT_EQ(hfs_node_check(n.data(), 512), HFS_ERR_BTREE) << "more records than the node holds";

    // Records: a catalog key (parent 2, 3 units) with 12 data bytes, then an
    // over-long key length and an over-long name length.
    auto good = node_with({14, 40, 60, 100});
    // The key length does not count its own two bytes: 4 for the parent id, 2 for the name length
    // and 6 for three units make 12.
    put_be16(good.data(), 14, 6 + 6);
    put_be32(good.data(), 16, 2);
    put_be16(good.data(), 20, 3);
    // Record 1 runs from 40 to 60, so it has 20 bytes, but this key needs 2 + 30.
    put_be16(good.data(), 40, 30);   // key runs past its record
    put_be16(good.data(), 60, 6 + 2 * 300);
    hfs_record r;
    ASSERT_EQ(hfs_node_record(good.data(), 512, 0, hfs_catalog_order.check, &r), 0);
    // 14 is the key length of 12 plus its own field. The record spans 26 bytes, from 14 to 40,
    // which leaves 12 for data.
    EXPECT_EQ(r.key_len, 14u);
    EXPECT_EQ(r.data_len, 40u - 14 - 14);
    EXPECT_EQ(hfs_node_record(good.data(), 512, 1, hfs_catalog_order.check, &r), HFS_ERR_BTREE);
    EXPECT_EQ(hfs_node_record(good.data(), 512, 2, hfs_catalog_order.check, &r), HFS_ERR_BTREE);
    // Index 3 is the free space entry. Asking past the last record is "not found", not damage, so
    // a caller can tell the end of a node from a bad one.
    EXPECT_EQ(hfs_node_record(good.data(), 512, 3, hfs_catalog_order.check, &r), ZE_ENOENT);
    // A name longer than 255 units inside a key long enough to hold it.
    auto longname = node_with({14, 14 + 2 + 6 + 2 * 256, 14 + 2 + 6 + 2 * 256 + 4});
    std::vector<uint8_t> big(4096, 0);
    std::memcpy(big.data(), longname.data(), 14);
    auto bn = std::vector<uint8_t>(1024, 0);
    bn[offsetof(hfsp_node_desc, kind)] = static_cast<uint8_t>(HFSP_NODE_LEAF);
    put_be16(bn.data(), offsetof(hfsp_node_desc, num_records), 1);
    put_be16(bn.data(), 1024 - 2, 14);
    // The record ends at 538: after the descriptor's 14 bytes come 8 of key length, parent id and
    // name length, 512 of name and 4 of data. It needs the larger node, as it would not fit in 512
    // bytes.
    put_be16(bn.data(), 1024 - 4, 14 + 8 + 512 + 4);
    put_be16(bn.data(), 14, 6 + 512);
    put_be16(bn.data(), 14 + 6, 256);
    // The node's layout is sound, so the node check passes. The name limit belongs to the
    // catalog's own key check, which is applied when a record is taken out.
    EXPECT_EQ(hfs_node_check(bn.data(), 1024), 0);
    EXPECT_EQ(hfs_node_record(bn.data(), 1024, 0, hfs_catalog_order.check, &r), HFS_ERR_BTREE);
}

TEST(HfsBtree, ADamagedLeafEndsTheScanWithLocation6)
{
    std::string err;
    hfs_kit::Image img;
    ASSERT_TRUE(hfs_kit::make_fixture("clean", &img, &err));
    // The first leaf (node 1): its second record offset points before the first.
    const size_t node = static_cast<size_t>(img.catalog_first_block) * 4096 + 8192;
    // The second offset sits four bytes before the end of the 8192-byte node; 2 also lies inside
    // the descriptor.
    put_be16(img.bytes.data(), node + 8192 - 4, 2);
    std::string path = hfs_kit::temp_image(img.bytes, "badleaf");
    {
        hfs_kit::Opened o;
        ASSERT_TRUE(hfs_kit::open_device(path, &o));
        // The exit test matches its pattern against stderr, so the error's location has to be
        // printed there.
        g_hfs_settings.verbose = 1;
        std::vector<CatalogRow> rows;
        // Opening the slice already searches the catalog, so either call may be the one that meets
        // the bad leaf; the pattern accepts both locations.
        EXPECT_EXIT((hfs_kit::open_slice(&o), hfs_kit::catalog_by_scan(&o.vol, &rows)),
                    ::testing::ExitedWithCode(1), "location=(6|119) error=-100");
        g_hfs_settings.verbose = 0;
    }
    unlink(path.c_str());
}

// The hook has pread's signature and no user argument, so the lengths are gathered in a global.
std::vector<size_t> g_reads;
ssize_t count_pread(int fd, void *buf, size_t len, off_t off)
{
    g_reads.push_back(len);
    return pread(fd, buf, len, off);
}

TEST(HfsBtree, AScanReadsTheFileInMebibytePieces)
{
    hfs_kit::Spec spec;
    spec.catalog_node_size = 4096;
    spec.extra_catalog_nodes = 0;
    // 2.5 MiB of catalog: 640 nodes of 4096 bytes.
    for (int i = 0; i < 1; i++) {
        hfs_kit::Entry e;
        e.path = "only";
        spec.entries.push_back(e);
    }
    // The two nodes taken off are the header node and the single leaf that one file needs.
    spec.extra_catalog_nodes = 640 - 2;
    hfs_kit::Image img;
    std::string err;
    ASSERT_TRUE(hfs_kit::build(spec, &img, &err)) << err;
    std::string path = hfs_kit::temp_image(img.bytes, "pieces");
    {
        hfs_kit::Opened o;
        ASSERT_TRUE(hfs_kit::open_device(path, &o));
        ASSERT_EQ(hfs_kit::open_slice(&o), 0);
        ASSERT_EQ(o.vol.catalog->total_nodes, 640u);
        hfs_io_hooks hooks = {count_pread, nullptr, nullptr};
        // Cleared and hooked after the slice is open, so the reads done while opening are not
        // counted.
        g_reads.clear();
        hfs_io_set_hooks(&hooks);
        std::vector<CatalogRow> rows;
        EXPECT_EQ(hfs_kit::catalog_by_scan(&o.vol, &rows), 0);
        // The hooks are global and would go on counting in later tests.
        hfs_io_set_hooks(nullptr);
        std::vector<size_t> big;
        for (size_t n : g_reads)
            if (n >= 512 * 1024)
                big.push_back(n);
        // 640 nodes of 4096 bytes are 2.5 MiB: two full pieces and a half one. Shorter reads were
        // filtered out above, as they are not pieces of the bulk scan.
        EXPECT_EQ(big, (std::vector<size_t>{1u << 20, 1u << 20, 512u * 1024}));
        // The root folder and the file have a thread record each, which makes four.
        EXPECT_EQ(rows.size(), 4u);
    }
    unlink(path.c_str());
}

TEST(HfsBtree, OverflowExtentsAndAttributes)
{
    Vol v("fork-attr");
    int n = 0;
    auto count = [](void *arg, const hfs_record *r, int *) {
        ++*static_cast<int *>(arg);
        // Each record delivered must have at least four bytes of data; a shorter one turns into an
        // error instead of just being counted.
        return r->data_len >= 4 ? 0 : HFS_ERR_BTREE;
    };
    // An id of 0 selects the attributes of every file; the call below narrows them to one file and
    // finds two of the four.
    EXPECT_EQ(hfs_attributes_iterate(&v.o.vol, 0, count, &n), 0);
    EXPECT_EQ(n, 4) << "two inline, one fork and one extents record";
    n = 0;
    EXPECT_EQ(hfs_attributes_iterate(&v.o.vol, v.img.ids.at("forky"), count, &n), 0);
    EXPECT_EQ(n, 2);
    Vol f("fragmented");
    n = 0;
    EXPECT_EQ(hfs_extents_iterate(&f.o.vol, f.img.ids.at("frag.bin"), 0, count, &n), 0);
    EXPECT_EQ(n, 1);
    n = 0;
    // A file without overflow extents is no error: the call returns 0 and the callback does not
    // run.
    EXPECT_EQ(hfs_extents_iterate(&f.o.vol, f.img.ids.at("hello.txt"), 0, count, &n), 0);
    EXPECT_EQ(n, 0);
}

} // namespace
