/*
 * Opens the HFS Plus B-trees of a volume and delivers their records by keyed search, by a walk
 * along the leaf chain, or by a scan of all nodes in file order. hfs_btree_open takes the geometry
 * from the header node, and everything else relies on the limits it checked. Searches and walks
 * load one node at a time through read_node into the iterator's buffer, while the scan reads large
 * pieces and consults the node map. In each case hfs_node_check validates the offsets before
 * hfs_node_record cuts out a record and applies the tree's key check. The iterate functions at the
 * end build a start key and use a filter to stop at the right record.
 */
#include "hfs/hfs_btree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hfs/hfs_unicode.h"
#include "nx/core_errors.h"

namespace {

constexpr char kModule[] = "hfs/hfs_btree";
constexpr int LOC_HEADER_BUF = 1;
constexpr int LOC_HEADER_READ = 2;
constexpr int LOC_ITER_ALLOC = 3;
constexpr int LOC_ITER_BUF = 4;
// hfs_btree_scan also reports this location and LOC_SCAN_RECORD through its out parameter, where 0
// means that neither failure occurred, so both must stay non-zero.
constexpr int LOC_SCAN_READ = 5;
constexpr int LOC_SCAN_RECORD = 6;
constexpr int LOC_TREE_ALLOC = 114;
constexpr int LOC_SCAN_BUF = 115;

constexpr uint32_t kScanPiece = 0x100000;
constexpr uint32_t kMinNodeSize = 512;
constexpr uint32_t kMaxNodeSize = 32768;
static_assert(kScanPiece % kMaxNodeSize == 0, "a scan piece holds whole nodes of every size");

constexpr size_t kDescSize = sizeof(hfsp_node_desc);

int8_t node_kind(const uint8_t *node)
{
    // The kind is a signed byte: HFS Plus numbers leaf nodes -1, and an unsigned 255 would not
    // compare equal to that.
    return static_cast<int8_t>(node[offsetof(hfsp_node_desc, kind)]);
}
uint8_t node_height(const uint8_t *node)
{
    return node[offsetof(hfsp_node_desc, height)];
}
uint16_t node_nrecs(const uint8_t *node)
{
    return be16(node, offsetof(hfsp_node_desc, num_records));
}
uint32_t node_flink(const uint8_t *node)
{
    return be32(node, offsetof(hfsp_node_desc, flink));
}
// Offset of record i (i == count: the free space) from the table at the node's end.
uint16_t rec_offset(const uint8_t *node, uint32_t node_size, uint32_t i)
{
    // The table grows backwards from the end of the node: in a 4096-byte node the offset of record
    // 0 is at byte 4094 and that of record 1 at byte 4092.
    return be16(node, node_size - 2 * (i + 1));
}

// Raw bytes of record i of a checked node.
void record_span(const uint8_t *node, uint32_t node_size, uint32_t i, uint32_t *start, uint32_t *end)
{
    *start = rec_offset(node, node_size, i);
    *end = rec_offset(node, node_size, i + 1);
}

// ---- Key orders ------------------------------------------------------------------------

int cmp_u32(uint32_t a, uint32_t b)
{
    // Comparing avoids the wrap of a subtraction: 0 - 0xFFFFFFFF would give 1 and put the two
    // values in the wrong order.
    return a < b ? -1 : a > b ? 1 : 0;
}

int extents_check(const uint8_t *, uint32_t len)
{
    return len >= sizeof(hfsp_extent_key) ? 0 : HFS_ERR_BTREE;
}

// File, then fork, then start block: the records of one fork are neighbours in ascending block
// order, which extents_filter relies on to know when to stop.
int extents_compare(const uint8_t *a, uint32_t, const uint8_t *b, uint32_t)
{
    int r = cmp_u32(be32(a, offsetof(hfsp_extent_key, file_id)), be32(b, offsetof(hfsp_extent_key, file_id)));
    if (!r)
        r = cmp_u32(a[offsetof(hfsp_extent_key, fork_type)], b[offsetof(hfsp_extent_key, fork_type)]);
    if (!r)
        r = cmp_u32(be32(a, offsetof(hfsp_extent_key, start_block)),
                    be32(b, offsetof(hfsp_extent_key, start_block)));
    return r;
}

int catalog_check(const uint8_t *key, uint32_t len)
{
    // The fixed part has to fit before name_length may be read from it.
    if (len < offsetof(hfsp_catalog_key, name))
        return HFS_ERR_BTREE;
    uint32_t n = be16(key, offsetof(hfsp_catalog_key, name_length));
    // The name is measured in 16-bit units. In the HFS Plus layout it starts at byte 8, so a name
    // of 5 units needs a key of at least 18 bytes. Capping n first also keeps 2 * n small.
    if (n > HFSP_MAX_NAME_UNITS || offsetof(hfsp_catalog_key, name) + 2 * n > len)
        return HFS_ERR_BTREE;
    return 0;
}

// The name comparison is a template argument, so each catalog order gets a plain function that
// fits hfs_key_compare_fn. The parent ID decides first, which keeps the children of one folder
// together. The key lengths go unused because the key check has already bounded the names.
template <int (*NameCompare)(const void *, uint32_t, const void *, uint32_t)>
int catalog_compare(const uint8_t *a, uint32_t, const uint8_t *b, uint32_t)
{
    int r = cmp_u32(be32(a, offsetof(hfsp_catalog_key, parent_id)), be32(b, offsetof(hfsp_catalog_key, parent_id)));
    if (r)
        return r;
    return NameCompare(a + offsetof(hfsp_catalog_key, name), be16(a, offsetof(hfsp_catalog_key, name_length)),
                       b + offsetof(hfsp_catalog_key, name), be16(b, offsetof(hfsp_catalog_key, name_length)));
}

constexpr uint32_t kMaxAttrNameUnits = 127;

int attributes_check(const uint8_t *key, uint32_t len)
{
    if (len < offsetof(hfsp_attr_key, name))
        return HFS_ERR_BTREE;
    uint32_t n = be16(key, offsetof(hfsp_attr_key, name_length));
    if (n > kMaxAttrNameUnits || offsetof(hfsp_attr_key, name) + 2 * n > len)
        return HFS_ERR_BTREE;
    return 0;
}

int attributes_compare(const uint8_t *a, uint32_t, const uint8_t *b, uint32_t)
{
    int r = cmp_u32(be32(a, offsetof(hfsp_attr_key, file_id)), be32(b, offsetof(hfsp_attr_key, file_id)));
    if (!r)
        r = hfs_binary_compare(a + offsetof(hfsp_attr_key, name), be16(a, offsetof(hfsp_attr_key, name_length)),
                               b + offsetof(hfsp_attr_key, name), be16(b, offsetof(hfsp_attr_key, name_length)));
    // Records that share file and name are told apart by their start block, so they follow each
    // other in ascending order.
    if (!r)
        r = cmp_u32(be32(a, offsetof(hfsp_attr_key, start_block)), be32(b, offsetof(hfsp_attr_key, start_block)));
    return r;
}

// ---- Nodes -----------------------------------------------------------------------------------

int read_node(hfs_btree *t, uint32_t n, uint8_t *buf)
{
    // Child pointers and chain links come from the disk and arrive here unchecked, so this bound
    // is what turns a wild node number into a tree error.
    if (n >= t->total_nodes)
        return HFS_ERR_BTREE;
    // The product needs 64 bits: node 200000 of 32768 bytes starts at 6553600000, beyond the range
    // of uint32_t.
    int err = hfs_read(&t->stream, static_cast<uint64_t>(n) * t->node_size, t->node_size, buf);
    if (err)
        return err;
    return hfs_node_check(buf, t->node_size);
}

// Index of the last record not greater than the key, -1 when every record is
// greater; *equal when that record equals the key.
int find_record(hfs_btree *t, const uint8_t *node, const uint8_t *key, uint32_t key_len, int32_t *at, bool *equal)
{
    *equal = false;
    // Going backwards, the first record not greater than the key is the wanted one. With keys 10,
    // 20 and 30, a search for 25 gives index 1, 20 gives index 1 with equal set, and 5 gives -1.
    // The signed index also makes an empty node give -1.
    for (int32_t i = node_nrecs(node) - 1; i >= 0; i--) {
        hfs_record r;
        int err = hfs_node_record(node, t->node_size, static_cast<uint32_t>(i), t->order->check, &r);
        if (err)
            return HFS_ERR_BTREE;
        int c = t->order->compare(r.key, r.key_len, key, key_len);
        if (c <= 0) {
            *at = i;
            *equal = c == 0;
            return 0;
        }
    }
    *at = -1;
    return 0;
}

} // namespace

const hfs_key_order hfs_extents_order = {extents_compare, extents_check};
const hfs_key_order hfs_catalog_order = {catalog_compare<hfs_unicode_compare>, catalog_check};
const hfs_key_order hfs_catalogx_order = {catalog_compare<hfs_binary_compare>, catalog_check};
const hfs_key_order hfs_attributes_order = {attributes_compare, attributes_check};

int hfs_node_check(const uint8_t *node, uint32_t node_size)
{
    uint32_t n = node_nrecs(node);
    // A node has one offset more than it has records, the last one marking the free space: 3
    // records in a 512-byte node need 8 bytes, so the table starts at 504.
    uint64_t table = 2ull * (n + 1);
    if (kDescSize + table > node_size)
        return HFS_ERR_BTREE;
    uint32_t table_start = node_size - static_cast<uint32_t>(table);
    // Starting from the descriptor's size keeps record 0 from overlapping it; after that each
    // offset becomes the lower bound of the next, so the offsets ascend and none reaches into the
    // table.
    uint32_t prev = kDescSize;
    for (uint32_t i = 0; i <= n; i++) {
        uint32_t off = rec_offset(node, node_size, i);
        // Each record holds at least its key length field.
        if (off < prev || off > table_start || (i > 0 && off < prev + 2))
            return HFS_ERR_BTREE;
        prev = off;
    }
    return 0;
}

// The node must have passed hfs_node_check, which guarantees that end is at least start + 2. The
// record is not copied: its pointers lead into the node and last as long as that buffer keeps its
// contents.
int hfs_node_record(const uint8_t *node, uint32_t node_size, uint32_t index, hfs_key_check_fn key_check,
                    hfs_record *rec)
{
    if (index >= node_nrecs(node))
        return ZE_ENOENT;
    uint32_t start, end;
    record_span(node, node_size, index, &start, &end);
    // The stored length leaves out its own two bytes, so a stored 10 means a key of 12 bytes with
    // the data right after it.
    uint32_t key_len = 2u + be16(node, start);
    if (key_len > end - start)
        return HFS_ERR_BTREE;
    if (key_check && key_check(node + start, key_len) != 0)
        return HFS_ERR_BTREE;
    rec->key = node + start;
    rec->key_len = key_len;
    rec->data = node + start + key_len;
    rec->data_len = end - start - key_len;
    return 0;
}

int hfs_btree_open(hfs_vol *vol, const hfs_key_order *order, const hfsp_fork_data *fork, uint32_t file_id,
                   hfs_btree **out)
{
    *out = nullptr;
    hfs_btree *t = static_cast<hfs_btree *>(std::calloc(1, sizeof(hfs_btree)));
    if (!t)
        HFS_FAIL(LOC_TREE_ALLOC, ZE_ENOMEM);
    hfsp_extent_desc ext[HFSP_FORK_EXTENTS];
    std::memcpy(ext, fork->extents, sizeof ext);
    hfs_stream *s = nullptr;
    int err = hfs_stream_create(vol, ext, file_id, &s);
    if (err) {
        std::fprintf(stderr, "Error %d creating stream for B-tree (ID=%u)\n", err, file_id);
        std::free(t);
        return err;
    }
    // The stream is copied by value and only its shell is freed; whatever it points to now belongs
    // to the tree until hfs_btree_free releases it.
    t->stream = *s;
    std::free(s);
    t->order = order;
    t->file_id = file_id;

    // The node size is still unknown, so only the smallest possible node is read; the fields used
    // below must lie within those bytes.
    uint8_t *hdr = static_cast<uint8_t *>(std::malloc(kMinNodeSize));
    if (!hdr)
        HFS_FAIL(LOC_HEADER_BUF, ZE_ENOMEM);
    if (hfs_stream_alloc_bytes(&t->stream) < kMinNodeSize) {
        std::fprintf(stderr, "B-tree (ID=%u) is smaller than its header node\n", file_id);
        std::free(hdr);
        hfs_btree_free(t);
        return HFS_ERR_BTREE;
    }
    err = hfs_read(&t->stream, 0, kMinNodeSize, hdr);
    if (err)
        HFS_FAIL(LOC_HEADER_READ, err);
    auto field32 = [&](size_t off) { return be32(hdr, HFSP_HDR_AT + off); };
    t->root_node = field32(offsetof(hfsp_btree_header, root_node));
    t->leaf_records = field32(offsetof(hfsp_btree_header, leaf_records));
    t->first_leaf_node = field32(offsetof(hfsp_btree_header, first_leaf_node));
    t->node_size = be16(hdr, HFSP_HDR_AT + offsetof(hfsp_btree_header, node_size));
    t->total_nodes = field32(offsetof(hfsp_btree_header, total_nodes));
    t->free_nodes = field32(offsetof(hfsp_btree_header, free_nodes));
    t->depth = be16(hdr, HFSP_HDR_AT + offsetof(hfsp_btree_header, tree_depth));
    std::free(hdr);

    uint32_t ns = t->node_size;
    // A power of two has no bit in common with the number below it: 4096 & 4095 is 0, while 6144 &
    // 6143 is 4096. Root node 0 and first leaf 0 pass, because an empty tree has them. The last
    // condition keeps every node inside the stream, and with it each later read_node.
    bool bad = ns < kMinNodeSize || ns > kMaxNodeSize || (ns & (ns - 1)) != 0 || t->total_nodes == 0 ||
               t->free_nodes > t->total_nodes || t->root_node >= t->total_nodes ||
               t->first_leaf_node >= t->total_nodes ||
               static_cast<uint64_t>(t->total_nodes) * ns > hfs_stream_alloc_bytes(&t->stream);
    if (bad) {
        std::fprintf(stderr, "B-tree (ID=%u) has a damaged header (node size %u, %u nodes)\n", file_id, ns,
                     t->total_nodes);
        hfs_btree_free(t);
        return HFS_ERR_BTREE;
    }
    // This cannot wrap, since the header was rejected if free_nodes exceeded total_nodes.
    t->nodes_in_use = t->total_nodes - t->free_nodes;
    *out = t;
    return 0;
}

// Iterators hold a plain pointer to the tree, so none of them may be used after this call;
// hfs_btree_iter_free does not touch the tree and may still follow.
void hfs_btree_free(hfs_btree *t)
{
    if (!t)
        return;
    hfs_stream_release_extents(&t->stream);
    std::free(t);
}

// The zeroed iterator has node 0, which hfs_btree_next takes as not started, so it can be walked
// from the first leaf without a search. The buffer holds exactly one node of this tree.
int hfs_btree_iter_create(hfs_btree *t, hfs_btree_iter **out)
{
    hfs_btree_iter *it = static_cast<hfs_btree_iter *>(std::calloc(1, sizeof(hfs_btree_iter)));
    if (!it)
        HFS_FAIL(LOC_ITER_ALLOC, ZE_ENOMEM);
    it->buf = static_cast<uint8_t *>(std::malloc(t->node_size));
    if (!it->buf)
        HFS_FAIL(LOC_ITER_BUF, ZE_ENOMEM);
    it->tree = t;
    *out = it;
    return 0;
}

void hfs_btree_iter_free(hfs_btree_iter *it)
{
    if (!it)
        return;
    std::free(it->buf);
    std::free(it);
}

int hfs_btree_search(hfs_btree_iter *it, const uint8_t *key, uint32_t key_len, hfs_record *rec)
{
    hfs_btree *t = it->tree;
    // Resetting first means that an empty tree or a failed descent leaves the iterator not started
    // instead of at a position that no longer matches its buffer.
    it->node = 0;
    it->index = 0;
    it->steps = 0;
    if (t->root_node == 0)
        return ZE_ENOENT;
    uint32_t n = t->root_node;
    // A cycle of index nodes would descend for ever: a tree is no deeper than its header says.
    for (uint32_t level = 1;; level++) {
        // With a depth of 3, levels 1 to 3 may be read and a fourth is an error; a depth of 0 with
        // a root node fails at once.
        if (level > t->depth)
            return HFS_ERR_BTREE;
        int err = read_node(t, n, it->buf);
        if (err)
            return err;
        int8_t kind = node_kind(it->buf);
        int32_t at;
        bool equal;
        err = find_record(t, it->buf, key, key_len, &at, &equal);
        if (err)
            return err;
        if (kind == HFSP_NODE_INDEX && node_height(it->buf) >= 2) {
            hfs_record r;
            // A key below the first index key still descends into child 0, so that the iterator
            // ends up before the first record of the tree. With index keys 10 and 50, both 5 and
            // 30 lead to child 0 and 70 leads to child 1.
            err = hfs_node_record(it->buf, t->node_size, at < 0 ? 0 : static_cast<uint32_t>(at), t->order->check, &r);
            if (err || r.data_len < 4)
                return HFS_ERR_BTREE;
            n = be32(r.data);
            // Node 0 is the header node and can never be a child.
            if (n == 0)
                return HFS_ERR_BTREE;
            continue;
        }
        if (kind != HFSP_NODE_LEAF)
            return HFS_ERR_BTREE;
        it->node = n;
        // The next record is one past the match or one past the last smaller record: an at of -1
        // gives 0. The result may equal the record count, in which case hfs_btree_next moves to
        // the following leaf.
        it->index = static_cast<uint32_t>(at + 1);
        if (!equal)
            return ZE_ENOENT;
        return hfs_node_record(it->buf, t->node_size, static_cast<uint32_t>(at), t->order->check, rec);
    }
}

// A position of node 0 starts at the first leaf; otherwise the walk continues from the loaded
// buffer. The record stays valid until a later call loads another node into that buffer. Calling
// again at the end returns ZE_ENOENT again, as the position does not change.
int hfs_btree_next(hfs_btree_iter *it, hfs_record *rec)
{
    hfs_btree *t = it->tree;
    if (it->node == 0) {
        if (t->first_leaf_node == 0)
            return ZE_ENOENT;
        int err = read_node(t, t->first_leaf_node, it->buf);
        if (err)
            return err;
        if (node_kind(it->buf) != HFSP_NODE_LEAF)
            return HFS_ERR_BTREE;
        it->node = t->first_leaf_node;
        it->index = 0;
        it->steps = 0;
    }
    // A loop rather than a single step, because a leaf without records has to be passed over as
    // well.
    while (it->index >= node_nrecs(it->buf)) {
        uint32_t next = node_flink(it->buf);
        if (next == 0)
            return ZE_ENOENT;
        // A leaf chain that loops back would never end.
        if (++it->steps > t->total_nodes)
            return HFS_ERR_BTREE;
        int err = read_node(t, next, it->buf);
        if (err)
            return err;
        if (node_kind(it->buf) != HFSP_NODE_LEAF)
            return HFS_ERR_BTREE;
        it->node = next;
        it->index = 0;
    }
    // The index advances even when the record is rejected, so a caller that went on would get the
    // record after it.
    return hfs_node_record(it->buf, t->node_size, it->index++, t->order->check, rec);
}

int hfs_btree_iterate(hfs_btree_iter *it, hfs_record_cb cb, void *arg)
{
    for (;;) {
        hfs_record r;
        int err = hfs_btree_next(it, &r);
        // Only the walk's own end becomes success; a ZE_ENOENT returned by the callback goes back
        // to the caller unchanged.
        if (err == ZE_ENOENT)
            return 0;
        if (err)
            return err;
        int stop = 0;
        err = cb(arg, &r, &stop);
        if (err || stop)
            return err;
    }
}

int hfs_btree_node_map(hfs_btree *t, std::vector<uint8_t> *bits)
{
    bits->clear();
    std::vector<uint8_t> node(t->node_size);
    int err = read_node(t, 0, node.data());
    if (err)
        return err;
    // Header node: header record, user data record, map record.
    constexpr uint32_t kMapRecord = 2;
    if (node_kind(node.data()) != HFSP_NODE_HEADER || node_nrecs(node.data()) <= kMapRecord)
        return HFS_ERR_BTREE;
    uint32_t record = kMapRecord;
    uint32_t steps = 0;
    // One bit per node, rounded up to bytes: 10 nodes need 2 bytes.
    const uint64_t need = (static_cast<uint64_t>(t->total_nodes) + 7) / 8;
    for (;;) {
        uint32_t start, end;
        record_span(node.data(), t->node_size, record, &start, &end);
        bits->insert(bits->end(), node.begin() + start, node.begin() + end);
        if (bits->size() >= need)
            break;
        uint32_t next = node_flink(node.data());
        // The map must cover every node; a chain that loops never would.
        if (next == 0 || ++steps > t->total_nodes)
            return HFS_ERR_BTREE;
        err = read_node(t, next, node.data());
        if (err)
            return err;
        if (node_kind(node.data()) != HFSP_NODE_MAP || node_nrecs(node.data()) < 1)
            return HFS_ERR_BTREE;
        // The header node keeps its map bits in record 2, but a map node has them in record 0.
        record = 0;
    }
    // The last map record may be longer than needed, so the surplus is cut and the result has
    // exactly one bit for each node, padded to a byte.
    bits->resize(need);
    return 0;
}

int hfs_btree_scan(hfs_btree *t, hfs_record_cb cb, void *arg, int *location)
{
    *location = 0;
    // A freed node keeps its old records: only the node map tells that it
    // is free, and a scan that ignored it would bring deleted files back.
    std::vector<uint8_t> in_use;
    int err = hfs_btree_node_map(t, &in_use);
    if (err) {
        std::fprintf(stderr, "Error %d reading the node map of B-tree (ID=%u)\n", err, t->file_id);
        *location = LOC_SCAN_RECORD;
        return HFS_ERR_BTREE;
    }
    // The smart pointer frees the piece on every return below, including those forced by the
    // callback.
    std::unique_ptr<uint8_t, decltype(&std::free)> buf(static_cast<uint8_t *>(std::malloc(kScanPiece)), std::free);
    if (!buf)
        HFS_FAIL(LOC_SCAN_BUF, ZE_ENOMEM);
    const uint64_t total = static_cast<uint64_t>(t->total_nodes) * t->node_size;
    for (uint64_t off = 0; off < total; off += kScanPiece) {
        // The last piece may be short: a tree of 2.5 MiB is read as 1, 1 and 0.5 MiB. It still
        // ends on a node boundary because total is a multiple of the node size.
        size_t len = total - off < kScanPiece ? static_cast<size_t>(total - off) : kScanPiece;
        err = hfs_read(&t->stream, off, static_cast<uint32_t>(len), buf.get());
        if (err) {
            std::fprintf(stderr, "Error %d reading B-tree offset=%llu length=%zu\n", err,
                         static_cast<unsigned long long>(off), len);
            *location = LOC_SCAN_READ;
            return err;
        }
        for (size_t at = 0; at < len; at += t->node_size) {
            uint64_t n = (off + at) / t->node_size;
            // The first node of a byte has its highest bit: node 10 is tested in byte 1 with the
            // mask 0x20.
            if (!(in_use[n / 8] & (0x80u >> (n % 8))))
                continue;
            const uint8_t *node = buf.get() + at;
            if (node_kind(node) != HFSP_NODE_LEAF || node_nrecs(node) == 0)
                continue;
            // The result is used inside the loop, so a damaged node is reported as a failure at
            // its record 0. The loop runs at least once because nodes without records were skipped
            // above.
            bool whole = hfs_node_check(node, t->node_size) == 0;
            for (uint32_t i = 0; i < node_nrecs(node); i++) {
                hfs_record r;
                if (!whole || hfs_node_record(node, t->node_size, i, t->order->check, &r) != 0) {
                    std::fprintf(stderr, "Error %d getting record #%u of node %llu\n", HFS_ERR_BTREE, i,
                                 static_cast<unsigned long long>(n));
                    *location = LOC_SCAN_RECORD;
                    return HFS_ERR_BTREE;
                }
                int stop = 0;
                // A callback's error or stop returns with *location still 0, which is how
                // hfs_btree_scan_b tells it from a damaged tree.
                err = cb(arg, &r, &stop);
                if (err || stop)
                    return err;
            }
        }
    }
    return 0;
}

int hfs_btree_scan_b(hfs_btree *t, hfs_record_cb cb, void *arg)
{
    int location;
    int err = hfs_btree_scan(t, cb, arg, &location);
    if (location)
        HFS_FAIL(location, err);
    return err;
}

namespace {

// Carries the caller's callback and the wanted file through a walk. It can live on the caller's
// stack because the walk finishes before the iterate function returns.
struct key_filter {
    hfs_record_cb cb;
    void *arg;
    uint32_t file_id;
    int fork_type;   // -1: attributes (no fork)
};

int extents_filter(void *arg, const hfs_record *r, int *stop)
{
    key_filter *f = static_cast<key_filter *>(arg);
    if (be32(r->key, offsetof(hfsp_extent_key, file_id)) != f->file_id ||
        r->key[offsetof(hfsp_extent_key, fork_type)] != f->fork_type) {
        *stop = 1;
        return 0;
    }
    return f->cb(f->arg, r, stop);
}

int attributes_filter(void *arg, const hfs_record *r, int *stop)
{
    key_filter *f = static_cast<key_filter *>(arg);
    if (f->file_id != 0 && be32(r->key, offsetof(hfsp_attr_key, file_id)) != f->file_id) {
        *stop = 1;
        return 0;
    }
    return f->cb(f->arg, r, stop);
}

// Search, then hand the found record (if any) and the following ones to cb.
int iterate_from(hfs_btree *t, const uint8_t *key, uint32_t key_len, hfs_record_cb cb, void *arg)
{
    hfs_btree_iter *it;
    int err = hfs_btree_iter_create(t, &it);
    if (err)
        return err;
    hfs_record r;
    err = hfs_btree_search(it, key, key_len, &r);
    if (err == 0) {
        int stop = 0;
        // The search leaves the iterator after the record it found, so that record must be
        // delivered here or the walk would miss it. When nothing was found, the iterator already
        // stands at the first greater record.
        err = cb(arg, &r, &stop);
        if (err || stop) {
            hfs_btree_iter_free(it);
            return err;
        }
    } else if (err != ZE_ENOENT) {
        hfs_btree_iter_free(it);
        return err;
    }
    err = hfs_btree_iterate(it, cb, arg);
    hfs_btree_iter_free(it);
    return err;
}

} // namespace

// Unlike iterate_from, this does not deliver a record equal to the key: the walk begins strictly
// after it, so passing the last key seen continues with the next record. A null key starts at the
// first leaf.
int hfs_catalog_iterate_from(hfs_vol *vol, const hfsp_catalog_key *key, hfs_record_cb cb, void *arg)
{
    hfs_btree_iter *it;
    int err = hfs_btree_iter_create(vol->catalog, &it);
    if (err)
        return err;
    if (key) {
        hfs_record r;
        err = hfs_btree_search(it, reinterpret_cast<const uint8_t *>(key), hfs_catalog_key_bytes(key), &r);
        if (err && err != ZE_ENOENT) {
            hfs_btree_iter_free(it);
            return err;
        }
    }
    err = hfs_btree_iterate(it, cb, arg);
    hfs_btree_iter_free(it);
    return err;
}

// Visits data fork records only, from the first one whose start block is not below start_block.
// With records at blocks 0, 100 and 200, a start of 150 begins at 200 and does not deliver the
// record at 100.
int hfs_extents_iterate(hfs_vol *vol, uint32_t file_id, uint32_t start_block, hfs_record_cb cb, void *arg)
{
    uint8_t key[sizeof(hfsp_extent_key)] = {};
    put_be16(key, offsetof(hfsp_extent_key, key_length), sizeof key - 2);
    key[offsetof(hfsp_extent_key, fork_type)] = HFSP_FORK_DATA;
    put_be32(key, offsetof(hfsp_extent_key, file_id), file_id);
    put_be32(key, offsetof(hfsp_extent_key, start_block), start_block);
    key_filter f = {cb, arg, file_id, HFSP_FORK_DATA};
    return iterate_from(vol->extents, key, sizeof key, extents_filter, &f);
}

int hfs_attributes_iterate(hfs_vol *vol, uint32_t file_id, hfs_record_cb cb, void *arg)
{
    // A volume without an attributes tree simply has no records to deliver, which is not an error.
    if (!vol->attributes)
        return 0;
    // The key stops before the name. Its zero name length and zero start block sort it ahead of
    // every named attribute of the file, so the walk starts at the file's first attribute.
    uint8_t key[offsetof(hfsp_attr_key, name)] = {};
    put_be16(key, offsetof(hfsp_attr_key, key_length), sizeof key - 2);
    put_be32(key, offsetof(hfsp_attr_key, file_id), file_id);
    key_filter f = {cb, arg, file_id, -1};
    return iterate_from(vol->attributes, key, sizeof key, attributes_filter, &f);
}
