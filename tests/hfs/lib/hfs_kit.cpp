/*
 * Turns a Spec, which lists entries by path, into the bytes of an HFS Plus volume, and can place
 * such volumes as slices of a partitioned device. build numbers the entries, makes catalog,
 * extents and attribute records from them and packs these into B-trees twice: first with
 * placeholder extents to learn the tree sizes, then with the real ones once blocks are allocated.
 * The bitmap comes from the same allocator. Specs come from a host directory or from a table of
 * named fixtures. Volume fields are big-endian, while the journal header and the partition map are
 * little-endian.
 */
#include "tests/hfs/lib/hfs_kit.h"

#include <dirent.h>
#include <endian.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "hfs/dazu.h"
#include "hfs/hfs_format.h"
#include "hfs/hfs_unicode.h"

namespace hfs_kit {

namespace {

using Bytes = std::vector<uint8_t>;

// memcpy that accepts empty ranges of empty containers.
void copy_bytes(void *dst, const void *src, size_t n)
{
    if (n)
        std::memcpy(dst, src, n);
}

// Seconds between 1904 and 1970, for HFS dates.
constexpr uint32_t kHfsEpochDelta = 2082844800u;
// One fixed date for the whole image, so the same Spec gives the same bytes on each run. The sum
// is 3782844800, which still fits in 32 unsigned bits.
constexpr uint32_t kDate = kHfsEpochDelta + 1700000000u;

// One B-tree record in its on-disk form. The key starts with its own 16-bit length, and the data
// follows the key directly in the node.
struct Record {
    Bytes key;
    Bytes data;
};

// What differs between the catalog, extents and attribute trees. max_key_len leaves out the two
// length bytes, so a padded index key takes max_key_len + 2 bytes. extra_free is the number of
// empty nodes added behind the used ones.
struct TreeParams {
    uint32_t node_size;
    uint16_t max_key_len;
    uint8_t compare_type;
    uint32_t attributes;
    bool variable_index_keys;
    uint32_t extra_free;
    std::function<int(const Bytes &, const Bytes &)> less;   // <0, 0, >0
};

// A finished B-tree file: total_nodes nodes of equal size, where node n starts at n * node_size.
struct Tree {
    Bytes file;
    uint32_t total_nodes = 0;
    uint32_t leaf_nodes = 0;
    std::vector<uint32_t> leaves;   // node numbers in chain order
};

// Converts a file name to the UTF-16 form stored in catalog records. n goes in as the buffer's
// capacity and comes back as the number of units; a name that fails to convert gives an empty
// result and no error.
Bytes utf16be(const std::string &utf8)
{
    std::vector<uint16_t> units(HFSP_MAX_NAME_UNITS);
    size_t n = units.size();
    if (hfs_utf8_to_utf16(reinterpret_cast<const uint8_t *>(utf8.data()), utf8.size(), units.data(), &n) != 0)
        n = 0;
    Bytes out(2 * n);
    copy_bytes(out.data(), units.data(), out.size());
    return out;
}

// The length at byte 0 does not count itself. "docs" has 4 units, or 8 name bytes, so the field
// holds 14 and the key takes 16 bytes. An empty name, as used for thread records, gives 6.
Bytes catalog_key(uint32_t parent, const std::string &name)
{
    Bytes nm = utf16be(name);
    Bytes k(8 + nm.size());
    put_be16(k.data(), 0, static_cast<uint16_t>(6 + nm.size()));
    put_be32(k.data(), 2, parent);
    put_be16(k.data(), 6, static_cast<uint16_t>(nm.size() / 2));
    copy_bytes(k.data() + 8, nm.data(), nm.size());
    return k;
}

// Orders by parent id and then by name, so a folder's children form one run right behind its
// thread record, whose name is empty. The name comparison has to agree with the compare type in
// the tree header, or a keyed search would turn into the wrong node.
int catalog_cmp(const Bytes &a, const Bytes &b, bool binary)
{
    uint32_t pa = be32(a.data(), 2), pb = be32(b.data(), 2);
    if (pa != pb)
        return pa < pb ? -1 : 1;
    auto f = binary ? hfs_binary_compare : hfs_unicode_compare;
    return f(a.data() + 8, be16(a.data(), 6), b.data() + 8, be16(b.data(), 6));
}

// Orders by file id, then fork type at byte 2, then start block, so the overflow records of one
// fork lie together in block order.
int extents_cmp(const Bytes &a, const Bytes &b)
{
    uint32_t fa = be32(a.data(), 4), fb = be32(b.data(), 4);
    if (fa != fb)
        return fa < fb ? -1 : 1;
    if (a[2] != b[2])
        return a[2] < b[2] ? -1 : 1;
    uint32_t sa = be32(a.data(), 8), sb = be32(b.data(), 8);
    return sa < sb ? -1 : sa > sb ? 1 : 0;
}

// The start block is compared last although it stands before the name in the key. This way an
// attribute's fork record, with start 0, comes directly before its own overflow records.
int attr_cmp(const Bytes &a, const Bytes &b)
{
    uint32_t fa = be32(a.data(), 4), fb = be32(b.data(), 4);
    if (fa != fb)
        return fa < fb ? -1 : 1;
    int r = hfs_binary_compare(a.data() + 14, be16(a.data(), 12), b.data() + 14, be16(b.data(), 12));
    if (r)
        return r;
    uint32_t sa = be32(a.data(), 8), sb = be32(b.data(), 8);
    return sa < sb ? -1 : sa > sb ? 1 : 0;
}

// Node assembly: records after the descriptor, offsets from the end.
struct NodeBuilder {
    uint32_t size;
    Bytes buf;
    std::vector<uint16_t> offs;
    uint32_t used = sizeof(hfsp_node_desc);
    explicit NodeBuilder(uint32_t s) : size(s), buf(s, 0) {}
    bool fits(size_t rec) const { return used + rec + 2 * (offs.size() + 2) <= size; }
    // Appends a record and notes where it begins. Nothing is checked here, so the caller must have
    // made sure that the records and their offsets fit the node.
    void add(const Bytes &rec)
    {
        offs.push_back(static_cast<uint16_t>(used));
        copy_bytes(buf.data() + used, rec.data(), rec.size());
        used += static_cast<uint32_t>(rec.size());
    }
    // Fills in the descriptor and the offset table. The table grows down from the end of the node:
    // the first record's offset is in the last two bytes, the second's in the two bytes before
    // them.
    Bytes finish(int8_t kind, uint8_t height, uint32_t flink, uint32_t blink)
    {
        put_be32(buf.data(), offsetof(hfsp_node_desc, flink), flink);
        put_be32(buf.data(), offsetof(hfsp_node_desc, blink), blink);
        buf[offsetof(hfsp_node_desc, kind)] = static_cast<uint8_t>(kind);
        buf[offsetof(hfsp_node_desc, height)] = height;
        put_be16(buf.data(), offsetof(hfsp_node_desc, num_records), static_cast<uint16_t>(offs.size()));
        for (size_t i = 0; i < offs.size(); i++)
            put_be16(buf.data(), size - 2 * (i + 1), offs[i]);
        // One entry more than there are records: it says where the free space begins, which is
        // also where the last record ends.
        put_be16(buf.data(), size - 2 * (offs.size() + 1), static_cast<uint16_t>(used));
        return buf;
    }
};

Bytes cat(const Bytes &a, const Bytes &b)
{
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

// Splits sorted records into nodes without changing their order. The test counts two offset bytes
// for each record in the node, for the new one and for the free space, hence size() + 2. With a
// 14-byte descriptor and 512-byte nodes, a second record of 272 bytes would need 14 + 544 + 6 =
// 564 and so opens a new node. Each record must fit a node by itself.
std::vector<std::vector<Record>> pack(const std::vector<Record> &recs, uint32_t node_size)
{
    std::vector<std::vector<Record>> nodes;
    size_t used = sizeof(hfsp_node_desc);
    for (const Record &r : recs) {
        size_t sz = r.key.size() + r.data.size();
        if (nodes.empty() || used + sz + 2 * (nodes.back().size() + 2) > node_size) {
            nodes.emplace_back();
            used = sizeof(hfsp_node_desc);
        }
        nodes.back().push_back(r);
        used += sz;
    }
    return nodes;
}

// Builds the tree file bottom up: leaves, then index levels until one node is left as the root.
// Node numbers are positions in nodes, so the siblings of a level are neighbours and can be linked
// before the next one exists. A stale leaf, spare nodes and map nodes follow behind the live ones.
// Without records, depth and root are 0 and only the header and the spare nodes remain.
Tree build_tree(std::vector<Record> recs, const TreeParams &p, const std::vector<Record> &stale)
{
    std::sort(recs.begin(), recs.end(), [&](const Record &a, const Record &b) { return p.less(a.key, b.key) < 0; });
    Tree t;
    const uint32_t ns = p.node_size;
    std::vector<Bytes> nodes(1);   // node 0 is the header
    auto leaves = pack(recs, ns);
    uint32_t first_leaf = leaves.empty() ? 0 : 1;
    std::vector<Record> level;
    for (size_t i = 0; i < leaves.size(); i++) {
        uint32_t n = static_cast<uint32_t>(nodes.size());
        NodeBuilder b(ns);
        for (auto &r : leaves[i])
            b.add(cat(r.key, r.data));
        // 0 ends the chain on either side, which is unambiguous because node 0 is the header. Of
        // three leaves 1, 2 and 3, leaf 2 links forward to 3 and back to 1.
        uint32_t flink = i + 1 < leaves.size() ? n + 1 : 0, blink = i ? n - 1 : 0;
        nodes.push_back(b.finish(HFSP_NODE_LEAF, 1, flink, blink));
        t.leaves.push_back(n);
        Bytes child(4);
        put_be32(child.data(), 0, n);
        // A parent's entry is the first key of the child plus the child's node number.
        Bytes k = leaves[i][0].key;
        // Without variable index keys each index key is padded to the full length. Extents keys
        // already have 12 bytes for a max_key_len of 10, so they pass unchanged.
        if (!p.variable_index_keys) {
            k.resize(2 + p.max_key_len, 0);
            put_be16(k.data(), 0, p.max_key_len);
        }
        level.push_back({k, child});
    }
    uint32_t root = first_leaf, depth = leaves.empty() ? 0 : 1;
    uint8_t height = 1;
    // One entry means the level below is a single node, so a lone leaf is itself the root with
    // depth 1. Otherwise each round packs the entries into index nodes and collects one entry per
    // new node for the next round. Nodes must be large enough for several entries, or the levels
    // would not shrink.
    while (level.size() > 1) {
        height++;
        depth++;
        auto inodes = pack(level, ns);
        std::vector<Record> up;
        for (size_t i = 0; i < inodes.size(); i++) {
            uint32_t n = static_cast<uint32_t>(nodes.size());
            NodeBuilder b(ns);
            for (auto &r : inodes[i])
                b.add(cat(r.key, r.data));
            uint32_t flink = i + 1 < inodes.size() ? n + 1 : 0, blink = i ? n - 1 : 0;
            nodes.push_back(b.finish(HFSP_NODE_INDEX, height, flink, blink));
            Bytes child(4);
            put_be32(child.data(), 0, n);
            up.push_back({inodes[i][0].key, child});
        }
        root = static_cast<uint32_t>(nodes.size()) - 1;
        if (up.size() == 1)
            root = be32(up[0].data.data());
        level = up;
    }
    // Taken before the stale leaf is appended, so that leaf's map bit stays clear and free_nodes
    // counts it.
    std::set<uint32_t> used_nodes;
    for (uint32_t i = 0; i < nodes.size(); i++)
        used_nodes.insert(i);
    // The stale records do not go through pack: they are written in the order given and together
    // must fit one node.
    if (!stale.empty()) {
        // A freed leaf: out of the chain and clear in the map, its records intact.
        NodeBuilder b(ns);
        for (auto &r : stale)
            b.add(cat(r.key, r.data));
        nodes.push_back(b.finish(HFSP_NODE_LEAF, 1, 0, 0));
    }
    // The 8 bytes are four offsets, for three records and the free space. With a descriptor of 14
    // bytes, a header record of 106 and a user area of 128, a 512-byte node leaves 256 bytes, or
    // bits for 2048 nodes. A map node has one record and two offsets, which leaves 494 bytes, or
    // 3952 bits.
    const uint32_t hdr_map_bytes = ns - sizeof(hfsp_node_desc) - sizeof(hfsp_btree_header) - HFSP_HDR_USER_DATA_SIZE - 8;
    const uint32_t map_node_bytes = ns - sizeof(hfsp_node_desc) - 4;
    uint32_t total = static_cast<uint32_t>(nodes.size()) + p.extra_free;
    std::vector<uint32_t> map_nodes;
    // A map node needs a bit too, so total grows inside the loop and is tested again. With 5000
    // nodes of 512 bytes the header's 2048 bits fall short; one map node raises that to 6000,
    // enough for the new total of 5001.
    while (static_cast<uint64_t>(hdr_map_bytes + map_nodes.size() * map_node_bytes) * 8 < total) {
        map_nodes.push_back(total);
        used_nodes.insert(total);
        total++;
    }
    t.total_nodes = total;
    t.leaf_nodes = static_cast<uint32_t>(leaves.size());
    t.file.assign(static_cast<size_t>(total) * ns, 0);
    // Starts at 1 because nodes[0] is only a place holder for the header, which is written last,
    // when the counts and the map are known. Spare nodes stay zero.
    for (uint32_t i = 1; i < nodes.size(); i++)
        copy_bytes(t.file.data() + static_cast<size_t>(i) * ns, nodes[i].data(), ns);

    // One run of bits for the whole file, later cut into the header's part and one part per map
    // node. The most significant bit comes first: node 10 is bit 0x20 of byte 1.
    Bytes bits((hdr_map_bytes + map_nodes.size() * map_node_bytes), 0);
    for (uint32_t n : used_nodes)
        bits[n / 8] |= static_cast<uint8_t>(0x80u >> (n % 8));
    // Header node.
    NodeBuilder h(ns);
    Bytes hdr(sizeof(hfsp_btree_header), 0);
    put_be16(hdr.data(), offsetof(hfsp_btree_header, tree_depth), static_cast<uint16_t>(depth));
    put_be32(hdr.data(), offsetof(hfsp_btree_header, root_node), root);
    put_be32(hdr.data(), offsetof(hfsp_btree_header, leaf_records), static_cast<uint32_t>(recs.size()));
    put_be32(hdr.data(), offsetof(hfsp_btree_header, first_leaf_node), first_leaf);
    put_be32(hdr.data(), offsetof(hfsp_btree_header, last_leaf_node), t.leaves.empty() ? 0 : t.leaves.back());
    put_be16(hdr.data(), offsetof(hfsp_btree_header, node_size), static_cast<uint16_t>(ns));
    put_be16(hdr.data(), offsetof(hfsp_btree_header, max_key_length), p.max_key_len);
    put_be32(hdr.data(), offsetof(hfsp_btree_header, total_nodes), total);
    put_be32(hdr.data(), offsetof(hfsp_btree_header, free_nodes), total - static_cast<uint32_t>(used_nodes.size()));
    put_be32(hdr.data(), offsetof(hfsp_btree_header, clump_size), ns);
    hdr[offsetof(hfsp_btree_header, key_compare_type)] = p.compare_type;
    put_be32(hdr.data(), offsetof(hfsp_btree_header, attributes), p.attributes);
    // A reader finds the header, the user area and the map by their position in the node, so these
    // three go in in this order.
    h.add(hdr);
    h.add(Bytes(HFSP_HDR_USER_DATA_SIZE, 0));
    h.add(Bytes(bits.begin(), bits.begin() + hdr_map_bytes));
    // The header's forward link begins the chain of map nodes and is 0 when the header's own map
    // is enough.
    Bytes hn = h.finish(HFSP_NODE_HEADER, 0, map_nodes.empty() ? 0 : map_nodes[0], 0);
    copy_bytes(t.file.data(), hn.data(), ns);
    for (size_t i = 0; i < map_nodes.size(); i++) {
        NodeBuilder m(ns);
        auto from = bits.begin() + hdr_map_bytes + i * map_node_bytes;
        m.add(Bytes(from, from + map_node_bytes));
        Bytes mn = m.finish(HFSP_NODE_MAP, 0, i + 1 < map_nodes.size() ? map_nodes[i + 1] : 0, 0);
        copy_bytes(t.file.data() + static_cast<size_t>(map_nodes[i]) * ns, mn.data(), ns);
    }
    return t;
}

// Hands out blocks upward from 0 and takes none back. Only ranges in used are later set in the
// bitmap, so moving next by hand leaves a free gap, as place does.
struct Alloc {
    uint32_t next = 0;
    std::vector<std::pair<uint32_t, uint32_t>> used;   // start, count
    uint32_t take(uint32_t count)
    {
        uint32_t s = next;
        used.push_back({s, count});
        next += count;
        return s;
    }
};

// A fork of `blocks` blocks in `pieces` extents, one free block between pieces.
std::vector<hfsp_extent_desc> place(Alloc *a, uint32_t blocks, uint32_t pieces)
{
    std::vector<hfsp_extent_desc> out;
    if (blocks == 0)
        return out;
    // At least one piece, and at most one per block, so that no extent is empty.
    pieces = std::max<uint32_t>(1, std::min(pieces, blocks));
    uint32_t left = blocks;
    for (uint32_t i = 0; i < pieces; i++) {
        // The last piece takes the remainder: 10 blocks in 3 pieces become 3, 3 and 4.
        uint32_t n = i + 1 == pieces ? left : blocks / pieces;
        out.push_back({a->take(n), n});
        left -= n;
        if (i + 1 < pieces)
            a->next++;
    }
    return out;
}

// Only the first eight extents have room here. total_blocks still counts the whole fork, which
// tells a reader that the rest is in overflow records.
void put_fork(uint8_t *f, uint64_t logical, const std::vector<hfsp_extent_desc> &ext, uint32_t total_blocks)
{
    put_be64(f, offsetof(hfsp_fork_data, logical_size), logical);
    put_be32(f, offsetof(hfsp_fork_data, total_blocks), total_blocks);
    for (size_t i = 0; i < ext.size() && i < HFSP_FORK_EXTENTS; i++) {
        put_be32(f, offsetof(hfsp_fork_data, extents) + 8 * i, ext[i].start_block);
        put_be32(f, offsetof(hfsp_fork_data, extents) + 8 * i + 4, ext[i].block_count);
    }
}

// Rounds up: with 4096-byte blocks, 0 bytes need 0 blocks, 4096 need 1 and 4097 need 2.
uint32_t blocks_for(uint64_t bytes, uint32_t bs)
{
    return static_cast<uint32_t>((bytes + bs - 1) / bs);
}

// A name without a slash has the parent "", which build maps to the root folder's id.
std::string parent_of(const std::string &p)
{
    size_t s = p.rfind('/');
    return s == std::string::npos ? "" : p.substr(0, s);
}
std::string base_of(const std::string &p)
{
    size_t s = p.rfind('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// An entry on its way into the image. Its id and parent are set before any record is made, while
// the extents begin as placeholders and are replaced after allocation.
struct Placed {
    Entry e;
    uint32_t parent;
    std::vector<hfsp_extent_desc> data_ext;
    std::vector<std::vector<hfsp_extent_desc>> attr_ext;   // per attribute (fork attributes)
};

// Makes the catalog record of a file or symlink. Its size does not depend on the extents, which
// the two passes of build rely on. A mode of 0 selects the default, 0644 for files and 0755 for
// symlinks.
Bytes file_record(const Placed &p, uint32_t bs)
{
    Bytes d(sizeof(hfsp_file), 0);
    put_be16(d.data(), offsetof(hfsp_file, record_type), HFSP_FILE_RECORD);
    put_be16(d.data(), offsetof(hfsp_file, flags), 0x0002);   // thread exists
    put_be32(d.data(), offsetof(hfsp_file, file_id), p.e.id);
    // The dates are neighbouring 4-byte fields, so stepping from the first to the last sets them
    // all.
    for (size_t off = offsetof(hfsp_file, create_date); off <= offsetof(hfsp_file, backup_date); off += 4)
        put_be32(d.data(), off, kDate);
    uint32_t mode = p.e.kind == Kind::Symlink ? (0120000 | (p.e.mode ? p.e.mode : 0755))
                                               : (0100000 | (p.e.mode ? p.e.mode : 0644));
    put_be32(d.data(), offsetof(hfsp_file, bsd) + offsetof(hfsp_bsd_info, owner_id), p.e.uid);
    put_be32(d.data(), offsetof(hfsp_file, bsd) + offsetof(hfsp_bsd_info, group_id), p.e.gid);
    put_be16(d.data(), offsetof(hfsp_file, bsd) + offsetof(hfsp_bsd_info, file_mode), static_cast<uint16_t>(mode));
    // A symlink is stored as a file of type "slnk" and creator "rhap" whose data fork holds the
    // target path.
    if (p.e.kind == Kind::Symlink) {
        copy_bytes(d.data() + offsetof(hfsp_file, user_info), "slnkrhap", 8);
    }
    uint32_t total = 0;
    for (auto &x : p.data_ext)
        total += x.block_count;
    put_fork(d.data() + offsetof(hfsp_file, data_fork), p.e.data.size(), p.data_ext, total);
    (void)bs;
    return d;
}

// e is null for the root folder, which then gets owner and group 0 and mode 0755. valence is the
// number of direct children.
Bytes folder_record(uint32_t id, uint32_t valence, const Entry *e)
{
    Bytes d(sizeof(hfsp_folder), 0);
    put_be16(d.data(), offsetof(hfsp_folder, record_type), HFSP_FOLDER_RECORD);
    put_be32(d.data(), offsetof(hfsp_folder, valence), valence);
    put_be32(d.data(), offsetof(hfsp_folder, folder_id), id);
    for (size_t off = offsetof(hfsp_folder, create_date); off <= offsetof(hfsp_folder, backup_date); off += 4)
        put_be32(d.data(), off, kDate);
    uint32_t mode = 040000 | (e && e->mode ? e->mode : 0755);
    put_be32(d.data(), offsetof(hfsp_folder, bsd) + offsetof(hfsp_bsd_info, owner_id), e ? e->uid : 0);
    put_be32(d.data(), offsetof(hfsp_folder, bsd) + offsetof(hfsp_bsd_info, group_id), e ? e->gid : 0);
    put_be16(d.data(), offsetof(hfsp_folder, bsd) + offsetof(hfsp_bsd_info, file_mode), static_cast<uint16_t>(mode));
    return d;
}

// Leads from an id back to a parent and a name. It is stored under the entry's own id with an
// empty name, so a lookup by id alone finds it. "docs" gives 10 + 8 = 18 bytes.
Bytes thread_record(uint16_t type, uint32_t parent, const std::string &name)
{
    Bytes nm = utf16be(name);
    Bytes d(10 + nm.size(), 0);
    put_be16(d.data(), 0, type);
    put_be32(d.data(), 4, parent);
    put_be16(d.data(), 8, static_cast<uint16_t>(nm.size() / 2));
    copy_bytes(d.data() + 10, nm.data(), nm.size());
    return d;
}

Bytes attr_key(uint32_t file_id, uint32_t start, const std::string &name)
{
    Bytes nm = utf16be(name);
    // Attribute names keep ':' and '/' as they are.
    std::vector<uint16_t> units(127);
    size_t n = units.size();
    unicode_utf8_to_utf16(reinterpret_cast<const uint8_t *>(name.data()), name.size(), units.data(), &n,
                          UNI_BIG_ENDIAN);
    // The length field again leaves itself out. A name of 10 units gives 32 and a key of 34 bytes;
    // the longest, 127 units, gives 266, the maximum passed for the attribute tree.
    Bytes k(14 + 2 * n, 0);
    put_be16(k.data(), 0, static_cast<uint16_t>(12 + 2 * n));
    put_be32(k.data(), 4, file_id);
    put_be32(k.data(), 8, start);
    put_be16(k.data(), 12, static_cast<uint16_t>(n));
    copy_bytes(k.data() + 14, units.data(), 2 * n);
    return k;
}

Bytes extents_key(uint32_t file_id, uint8_t fork, uint32_t start)
{
    Bytes k(sizeof(hfsp_extent_key), 0);
    put_be16(k.data(), 0, 10);
    k[2] = fork;
    put_be32(k.data(), 4, file_id);
    put_be32(k.data(), 8, start);
    return k;
}

// Returns one group of eight extents beginning at index from, with unused slots left zero. For 12
// extents and from = 8, four slots are filled and four stay zero.
Bytes extent_list(const std::vector<hfsp_extent_desc> &ext, size_t from)
{
    Bytes d(8 * HFSP_FORK_EXTENTS, 0);
    for (size_t i = 0; i < HFSP_FORK_EXTENTS && from + i < ext.size(); i++) {
        put_be32(d.data(), 8 * i, ext[from + i].start_block);
        put_be32(d.data(), 8 * i + 4, ext[from + i].block_count);
    }
    return d;
}

// Spreads data over the extents in order: 5000 bytes in two extents of one 4096-byte block go as
// 4096 and 904. The inner min keeps the subtraction from wrapping when pos reaches the end, and
// the rest of the last block keeps the image's zeros.
void write_extents(Bytes *img, uint32_t bs, const std::vector<hfsp_extent_desc> &ext, const std::string &data)
{
    size_t pos = 0;
    for (auto &x : ext) {
        size_t n = std::min<size_t>(static_cast<size_t>(x.block_count) * bs, data.size() - std::min(pos, data.size()));
        copy_bytes(img->data() + static_cast<size_t>(x.start_block) * bs, data.data() + pos, n);
        pos += n;
    }
}

void write_file_bytes(Bytes *img, uint32_t bs, const std::vector<hfsp_extent_desc> &ext, const Bytes &data)
{
    write_extents(img, bs, ext, std::string(data.begin(), data.end()));
}

} // namespace

bool Image::save(const std::string &path) const
{
    std::ofstream o(path, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(o);
}

// Takes the Spec by value because it adds parent folders and journal files to it. The order of
// steps matters: ids, tree sizes from placeholders, block allocation, journal contents, final
// trees, then the image. On failure *err is set and *out is left as it was.
bool build(Spec spec, Image *out, std::string *err)
{
    const uint32_t bs = spec.block_size;
    // A power of two has a single bit set, so bs & (bs - 1) is 0 for 4096 but not for 6144.
    if (bs < 512 || (bs & (bs - 1))) {
        *err = "bad block size";
        return false;
    }
    // Implicit parent directories.
    std::set<std::string> have;
    // Starts with the listed paths, so a folder given explicitly keeps its own mode and owner and
    // is not added a second time. For "a/b/c" alone the walk below adds "a/b" and "a".
    for (auto &e : spec.entries)
        have.insert(e.path);
    std::vector<Entry> extra;
    for (auto &e : spec.entries)
        for (std::string p = parent_of(e.path); !p.empty(); p = parent_of(p))
            if (have.insert(p).second) {
                Entry d;
                d.kind = Kind::Dir;
                d.path = p;
                extra.push_back(d);
            }
    spec.entries.insert(spec.entries.begin(), extra.begin(), extra.end());
    // Fewer slashes first puts each folder before its contents, which the parent lookup below
    // needs. A stable sort keeps the given order within one depth, and with it the ids.
    std::stable_sort(spec.entries.begin(), spec.entries.end(), [](const Entry &a, const Entry &b) {
        return std::count(a.path.begin(), a.path.end(), '/') < std::count(b.path.begin(), b.path.end(), '/');
    });
    // Added after the sort, which is fine because both files lie in the root folder. Their sizes
    // must be right now, as they decide the placement; the contents are filled in when the block
    // numbers are known.
    if (spec.journal != Journal::None) {
        Entry jib;
        jib.path = ".journal_info_block";
        jib.data.assign(bs, 0);
        Entry j;
        j.path = ".journal";
        j.data.assign(8 * bs, 0);
        spec.entries.push_back(jib);
        spec.entries.push_back(j);
        spec.attributes |= HFSP_ATTR_JOURNALED;
    }

    std::vector<Placed> placed;
    std::map<std::string, uint32_t> ids;
    ids[""] = HFSP_ROOT_FOLDER_ID;
    uint32_t next_id = HFSP_FIRST_USER_ID;
    for (auto &e : spec.entries) {
        Placed p;
        p.e = e;
        p.e.id = next_id++;
        auto par = ids.find(parent_of(e.path));
        if (par == ids.end()) {
            *err = "no parent for " + e.path;
            return false;
        }
        p.parent = par->second;
        ids[e.path] = p.e.id;
        placed.push_back(p);
    }
    // Deleted entries get ids well above the live ones. next_catalog_id is set 1000 higher again,
    // which stays above them for up to 1000 deleted entries.
    uint32_t deleted_id = next_id + 1000;

    // Catalog records (extents filled in after placement; sizes are fixed).
    auto catalog_records = [&](std::vector<Record> *recs, std::vector<Record> *stale) {
        recs->clear();
        // Counts the direct children by parent id. A folder without children is missing here, and
        // the lookups below then give 0.
        std::map<uint32_t, uint32_t> valence;
        for (auto &p : placed)
            valence[p.parent]++;
        recs->push_back({catalog_key(HFSP_ROOT_PARENT_ID, spec.volume_name),
                         folder_record(HFSP_ROOT_FOLDER_ID, valence[HFSP_ROOT_FOLDER_ID], nullptr)});
        recs->push_back({catalog_key(HFSP_ROOT_FOLDER_ID, ""),
                         thread_record(HFSP_FOLDER_THREAD, HFSP_ROOT_PARENT_ID, spec.volume_name)});
        // Each entry gives two records: the folder or file itself under its parent's id and name,
        // and a thread under its own id. build_tree sorts them, so their order here does not
        // matter.
        for (auto &p : placed) {
            std::string name = base_of(p.e.path);
            if (p.e.kind == Kind::Dir) {
                recs->push_back({catalog_key(p.parent, name), folder_record(p.e.id, valence[p.e.id], &p.e)});
                recs->push_back({catalog_key(p.e.id, ""), thread_record(HFSP_FOLDER_THREAD, p.parent, name)});
            } else {
                recs->push_back({catalog_key(p.parent, name), file_record(p, bs)});
                recs->push_back({catalog_key(p.e.id, ""), thread_record(HFSP_FILE_THREAD, p.parent, name)});
            }
        }
        stale->clear();
        uint32_t id = deleted_id;
        // A deleted file leaves only its file record, with no thread. Its Placed has no extents,
        // so the record states a size but points at no blocks. If the parent path is unknown, the
        // root folder takes its place.
        for (auto &d : spec.deleted) {
            Placed p;
            p.e = d;
            p.e.id = id++;
            p.parent = ids.count(parent_of(d.path)) ? ids[parent_of(d.path)] : HFSP_ROOT_FOLDER_ID;
            stale->push_back({catalog_key(p.parent, base_of(d.path)), file_record(p, bs)});
        }
        // build_tree sorts the live records but not these, so they are put in key order here.
        std::sort(stale->begin(), stale->end(),
                  [&](const Record &a, const Record &b) { return catalog_cmp(a.key, b.key, spec.hfsx) < 0; });
    };
    // 516 is the longest catalog key: 6 bytes for parent and unit count plus 255 units of 2 bytes.
    TreeParams cat_p{spec.catalog_node_size, 516, static_cast<uint8_t>(spec.hfsx ? HFSP_KEY_COMPARE_BINARY : HFSP_KEY_COMPARE_FOLDING),
                     HFSP_BT_BIG_KEYS | HFSP_BT_VARIABLE_INDEX_KEYS, true, spec.extra_catalog_nodes,
                     [&](const Bytes &a, const Bytes &b) { return catalog_cmp(a, b, spec.hfsx); }};
    // The 4 spare nodes and the header node are there even when no fork overflows, so this file is
    // never empty and place returns an extent for it.
    TreeParams ext_p{spec.extents_node_size, 10, 0, HFSP_BT_BIG_KEYS, false, 4, extents_cmp};
    TreeParams att_p{spec.attributes_node_size, 266, 0, HFSP_BT_BIG_KEYS | HFSP_BT_VARIABLE_INDEX_KEYS, true, 4,
                     attr_cmp};

    auto overflow_records = [&](std::vector<Record> *recs) {
        recs->clear();
        for (auto &p : placed) {
            uint32_t start = 0;
            // start counts blocks within the fork, not on the volume. A record is made at i = 8,
            // 16 and so on. A file of 12 extents with 3 blocks each gets one record, at i = 8 with
            // start 24, which holds the last four extents.
            for (size_t i = 0; i < p.data_ext.size(); i++) {
                if (i >= HFSP_FORK_EXTENTS && (i - HFSP_FORK_EXTENTS) % HFSP_FORK_EXTENTS == 0)
                    recs->push_back({extents_key(p.e.id, HFSP_FORK_DATA, start), extent_list(p.data_ext, i)});
                start += p.data_ext[i].block_count;
            }
        }
    };
    auto attribute_records = [&](std::vector<Record> *recs) {
        recs->clear();
        for (auto &p : placed)
            for (size_t a = 0; a < p.e.attrs.size(); a++) {
                const Attr &at = p.e.attrs[a];
                if (at.fork_extents == 0) {
                    // The value is padded to an even length so that the next record begins at an
                    // even offset, while the size field keeps the true length. A value of 101
                    // bytes gives 16 + 102 = 118 bytes.
                    Bytes d(16 + ((at.value.size() + 1) & ~size_t(1)), 0);
                    put_be32(d.data(), 0, HFSP_ATTR_INLINE);
                    put_be32(d.data(), 12, static_cast<uint32_t>(at.value.size()));
                    copy_bytes(d.data() + 16, at.value.data(), at.value.size());
                    recs->push_back({attr_key(p.e.id, 0, at.name), d});
                    continue;
                }
                const auto &ext = p.attr_ext[a];
                uint32_t total = 0;
                for (auto &x : ext)
                    total += x.block_count;
                Bytes d(sizeof(hfsp_attr_fork), 0);
                put_be32(d.data(), 0, HFSP_ATTR_FORK);
                put_fork(d.data() + offsetof(hfsp_attr_fork, fork), at.value.size(), ext, total);
                recs->push_back({attr_key(p.e.id, 0, at.name), d});
                uint32_t start = 0;
                // The same grouping as for data forks, but these records go in the attribute tree
                // itself, under the same name with the start block in the key. Ten extents of one
                // block give the fork record and one more with start 8, holding two extents.
                for (size_t i = 0; i < ext.size(); i++) {
                    if (i >= HFSP_FORK_EXTENTS && (i - HFSP_FORK_EXTENTS) % HFSP_FORK_EXTENTS == 0) {
                        Bytes x(sizeof(hfsp_attr_extents), 0);
                        put_be32(x.data(), 0, HFSP_ATTR_EXTENTS);
                        Bytes l = extent_list(ext, i);
                        copy_bytes(x.data() + offsetof(hfsp_attr_extents, extents), l.data(), l.size());
                        recs->push_back({attr_key(p.e.id, start, at.name), x});
                    }
                    start += ext[i].block_count;
                }
            }
    };

    // Sizes first, from placeholder extents of the right counts.
    for (auto &p : placed) {
        // The limits repeat those in place, so both passes have the same number of extents and
        // overflow records. One block per placeholder keeps the start blocks rising, so the
        // records also sort in the same order.
        p.data_ext.assign(p.e.kind == Kind::Dir || p.e.data.empty() ? 0 : std::max<uint32_t>(1, std::min<uint32_t>(p.e.extents, blocks_for(p.e.data.size(), bs))), {1, 1});
        p.attr_ext.clear();
        for (auto &a : p.e.attrs)
            p.attr_ext.push_back(std::vector<hfsp_extent_desc>(a.fork_extents ? std::max<uint32_t>(1, std::min<uint32_t>(a.fork_extents, blocks_for(a.value.size(), bs))) : 0, {1, 1}));
    }
    std::vector<Record> crec, stale, erec, arec;
    catalog_records(&crec, &stale);
    overflow_records(&erec);
    attribute_records(&arec);
    // Only the file sizes of these first trees are used. They fix how many blocks each tree gets,
    // which must be known before any extent can be written into a record.
    Tree ct = build_tree(crec, cat_p, stale), et = build_tree(erec, ext_p, {}), at = build_tree(arec, att_p, {});

    Alloc a;
    // The boot blocks and the volume header fill the first 1536 bytes: three blocks of 512 or one
    // of 4096.
    a.take(blocks_for(HFSP_VH_OFFSET + sizeof(hfsp_volume_header), bs));
    uint64_t content = 0;
    for (auto &p : placed) {
        // Adding the number of extents makes room for the free gaps that place leaves between
        // pieces.
        content += blocks_for(p.e.data.size(), bs) + p.e.extents;
        for (auto &x : p.e.attrs)
            content += blocks_for(x.value.size(), bs) + x.fork_extents;
    }
    uint64_t tree_blocks = blocks_for(ct.file.size(), bs) + blocks_for(et.file.size(), bs) + blocks_for(at.file.size(), bs);
    uint32_t total = spec.total_blocks;
    // A total of 0 asks for a size that fits. The 8 covers the reserved blocks at both ends, and
    // the 2 makes up for sizing the bitmap before its own blocks are counted. With 4096-byte
    // blocks and t = 5000 the bitmap needs 625 bytes, so one block, and the total is 5003.
    if (total == 0) {
        uint64_t t = 8 + content + tree_blocks + spec.spare_blocks;
        t += blocks_for((t + 7) / 8, bs) + 2;
        total = static_cast<uint32_t>(t);
    }
    // Each metadata file is placed in one piece, so it needs a single extent in the volume header.
    // set_catalog_leaf_flink depends on this for the catalog.
    auto alloc_ext = place(&a, blocks_for((total + 7) / 8, bs), 1);
    auto ext_ext = place(&a, blocks_for(et.file.size(), bs), 1);
    auto cat_ext = place(&a, blocks_for(ct.file.size(), bs), 1);
    auto att_ext = place(&a, blocks_for(at.file.size(), bs), 1);
    for (auto &p : placed) {
        if (p.e.kind != Kind::Dir && !p.e.data.empty())
            p.data_ext = place(&a, blocks_for(p.e.data.size(), bs), p.e.extents);
        else
            p.data_ext.clear();
        for (size_t i = 0; i < p.e.attrs.size(); i++)
            p.attr_ext[i] = p.e.attrs[i].fork_extents ? place(&a, blocks_for(p.e.attrs[i].value.size(), bs), p.e.attrs[i].fork_extents)
                                                      : std::vector<hfsp_extent_desc>();
    }
    // The alternate volume header begins 1024 bytes before the end, so the tail is two blocks of
    // 512 bytes or one of any larger size.
    uint32_t tail = bs == 512 ? 2 : 1;
    if (a.next + tail > total) {
        *err = "content does not fit in the volume";
        return false;
    }
    // Entered by hand because the tail does not follow a.next. The blocks between the two are the
    // volume's free space.
    a.used.push_back({total - tail, tail});

    // Journal files: their contents.
    for (auto &p : placed) {
        // Only the place and the size of ".journal" are needed here, not its contents, so it does
        // not matter which of the two files this loop meets first.
        if (p.e.path == ".journal_info_block" && spec.journal != Journal::None) {
            Bytes jib(bs, 0);
            uint32_t flags = HFSP_JIB_IN_FS | (spec.journal == Journal::NeedInit ? HFSP_JIB_NEED_INIT : 0);
            put_be32(jib.data(), offsetof(hfsp_journal_info, flags), flags);
            for (auto &q : placed)
                if (q.e.path == ".journal") {
                    // A byte offset on the volume, not a block number. data_ext[0] exists because
                    // the journal was given 8 blocks of data above.
                    put_be64(jib.data(), offsetof(hfsp_journal_info, offset), static_cast<uint64_t>(q.data_ext[0].start_block) * bs);
                    put_be64(jib.data(), offsetof(hfsp_journal_info, size), q.e.data.size());
                }
            p.e.data.assign(jib.begin(), jib.end());
        }
        if (p.e.path == ".journal" && spec.journal != Journal::None) {
            uint8_t jh[48] = {};
            auto le32 = [&](size_t off, uint32_t v) { uint32_t x = htole32(v); copy_bytes(jh + off, &x, 4); };
            auto le64 = [&](size_t off, uint64_t v) { uint64_t x = htole64(v); copy_bytes(jh + off, &x, 8); };
            le32(0, 0x4a4e4c78);
            le32(4, 0x12345678);
            le64(8, 512);
            // An empty journal has its end, at byte 16, equal to its start at byte 8. NonEmpty
            // moves the end on by one block, to 4608 for 4096-byte blocks.
            le64(16, spec.journal == Journal::NonEmpty ? 512 + bs : 512);
            le64(24, p.e.data.size());
            le32(32, bs);
            le32(40, 512);
            copy_bytes(&p.e.data[0], jh, sizeof jh);
        }
    }

    // The same records again, now with the real extents. The trees must come out as large as in
    // the first pass, since their blocks are already taken and the file contents lie right behind
    // them.
    catalog_records(&crec, &stale);
    overflow_records(&erec);
    attribute_records(&arec);
    ct = build_tree(crec, cat_p, stale);
    et = build_tree(erec, ext_p, {});
    at = build_tree(arec, att_p, {});

    Bytes img(static_cast<size_t>(total) * bs, 0);
    write_file_bytes(&img, bs, ext_ext, et.file);
    write_file_bytes(&img, bs, cat_ext, ct.file);
    write_file_bytes(&img, bs, att_ext, at.file);
    for (auto &p : placed) {
        write_extents(&img, bs, p.data_ext, p.e.data);
        for (size_t i = 0; i < p.e.attrs.size(); i++)
            write_extents(&img, bs, p.attr_ext[i], p.e.attrs[i].value);
    }
    // Allocation bitmap: most significant bit first.
    Bytes bitmap(static_cast<size_t>(alloc_ext[0].block_count) * bs, 0);
    uint64_t used_blocks = 0;
    // Taken ranges do not overlap, so used_blocks is exact and free_blocks can be derived from it.
    // Gaps between pieces, the space behind a.next and bits past the last block stay clear.
    for (auto &u : a.used)
        for (uint32_t b = u.first; b < u.first + u.second; b++) {
            bitmap[b / 8] |= static_cast<uint8_t>(0x80u >> (b % 8));
            used_blocks++;
        }
    write_file_bytes(&img, bs, alloc_ext, bitmap);

    uint8_t vh[sizeof(hfsp_volume_header)] = {};
    // A nonzero override in the Spec wins. Otherwise the version follows the signature that is
    // really written, not the hfsx flag.
    uint16_t sig = spec.signature ? spec.signature : spec.hfsx ? HFSP_SIG_X : HFSP_SIG_PLUS;
    uint16_t ver = spec.version ? spec.version : sig == HFSP_SIG_X ? HFSP_VERSION_X : HFSP_VERSION_PLUS;
    put_be16(vh, offsetof(hfsp_volume_header, signature), sig);
    put_be16(vh, offsetof(hfsp_volume_header, version), ver);
    put_be32(vh, offsetof(hfsp_volume_header, attributes), spec.attributes);
    put_be32(vh, offsetof(hfsp_volume_header, last_mounted_version), 0x31302E30);   // "10.0"
    for (auto &p : placed)
        if (p.e.path == ".journal_info_block" && spec.journal != Journal::None)
            put_be32(vh, offsetof(hfsp_volume_header, journal_info_block), p.data_ext[0].start_block);
    for (size_t off = offsetof(hfsp_volume_header, create_date); off <= offsetof(hfsp_volume_header, checked_date); off += 4)
        put_be32(vh, off, kDate);
    uint32_t files = 0, folders = 0;
    // Symlinks and the journal files count as files. The root folder is not in placed and so is
    // not counted.
    for (auto &p : placed)
        (p.e.kind == Kind::Dir ? folders : files)++;
    put_be32(vh, offsetof(hfsp_volume_header, file_count), files);
    put_be32(vh, offsetof(hfsp_volume_header, folder_count), folders);
    put_be32(vh, offsetof(hfsp_volume_header, block_size), bs);
    put_be32(vh, offsetof(hfsp_volume_header, total_blocks), total);
    put_be32(vh, offsetof(hfsp_volume_header, free_blocks), static_cast<uint32_t>(total - used_blocks));
    put_be32(vh, offsetof(hfsp_volume_header, next_allocation), a.next);
    put_be32(vh, offsetof(hfsp_volume_header, rsrc_clump_size), 65536);
    put_be32(vh, offsetof(hfsp_volume_header, data_clump_size), 65536);
    put_be32(vh, offsetof(hfsp_volume_header, next_catalog_id), deleted_id + 1000);
    put_be32(vh, offsetof(hfsp_volume_header, write_count), 1);
    put_be64(vh, offsetof(hfsp_volume_header, encodings_bitmap), 1);
    put_be64(vh, HFSP_VH_VOLUME_ID, spec.volume_id);
    put_fork(vh + offsetof(hfsp_volume_header, allocation_file), static_cast<uint64_t>(alloc_ext[0].block_count) * bs,
             alloc_ext, alloc_ext[0].block_count);
    put_fork(vh + offsetof(hfsp_volume_header, extents_file), et.file.size(), ext_ext, ext_ext[0].block_count);
    put_be32(vh, offsetof(hfsp_volume_header, extents_file) + offsetof(hfsp_fork_data, clump_size), spec.extents_node_size);
    put_fork(vh + offsetof(hfsp_volume_header, catalog_file), ct.file.size(), cat_ext, cat_ext[0].block_count);
    put_be32(vh, offsetof(hfsp_volume_header, catalog_file) + offsetof(hfsp_fork_data, clump_size), spec.catalog_node_size);
    put_fork(vh + offsetof(hfsp_volume_header, attributes_file), at.file.size(), att_ext, att_ext[0].block_count);
    put_be32(vh, offsetof(hfsp_volume_header, attributes_file) + offsetof(hfsp_fork_data, clump_size), spec.attributes_node_size);
    // Both copies are made after the last field is set, so the header at the front and the
    // alternate one near the end are identical.
    copy_bytes(img.data() + HFSP_VH_OFFSET, vh, sizeof vh);
    copy_bytes(img.data() + img.size() - 1024, vh, sizeof vh);

    out->bytes = std::move(img);
    out->ids.clear();
    for (auto &p : placed)
        out->ids[p.e.path] = p.e.id;
    out->catalog_first_block = cat_ext[0].start_block;
    return true;
}

// Overwrites the forward link of one catalog node in a finished image. spec must have the block
// and node sizes the image was built with, and node must exist in the catalog, as nothing is
// checked. With the catalog at block 10, 4096-byte blocks and 8192-byte nodes, node 3 begins at
// 40960 + 24576 = 65536.
void set_catalog_leaf_flink(Image *img, const Spec &spec, uint32_t node, uint32_t flink)
{
    size_t at = static_cast<size_t>(img->catalog_first_block) * spec.block_size +
                static_cast<size_t>(node) * spec.catalog_node_size;
    put_be32(img->bytes.data(), at + offsetof(hfsp_node_desc, flink), flink);
}

// Appends an entry for each folder, symlink and regular file below root, but none for root itself.
// Other kinds of file, and names lstat fails on, are skipped. A folder that cannot be opened ends
// the walk with an error, and entries found so far stay in *spec.
bool spec_from_tree(const std::string &root, Spec *spec, std::string *err)
{
    std::function<bool(const std::string &, const std::string &)> walk = [&](const std::string &dir,
                                                                              const std::string &rel) {
        DIR *d = opendir(dir.c_str());
        if (!d) {
            *err = "cannot open " + dir;
            return false;
        }
        std::vector<std::string> names;
        while (dirent *de = readdir(d))
            if (std::strcmp(de->d_name, ".") && std::strcmp(de->d_name, ".."))
                names.push_back(de->d_name);
        // Closed before going down, so that deep trees do not hold one open handle per level.
        closedir(d);
        // readdir promises no order, and ids and block numbers follow the order of the entries, so
        // sorting makes the layout repeatable.
        std::sort(names.begin(), names.end());
        for (auto &n : names) {
            std::string full = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
            struct stat st;
            // lstat looks at a link itself. Links are therefore stored as links, and one that
            // points back up the tree cannot make the walk endless.
            if (lstat(full.c_str(), &st) != 0)
                continue;
            Entry e;
            e.path = r;
            // Only the permission bits are kept; the record makers add the file type from kind.
            e.mode = st.st_mode & 07777;
            e.uid = st.st_uid;
            e.gid = st.st_gid;
            if (S_ISDIR(st.st_mode)) {
                e.kind = Kind::Dir;
                spec->entries.push_back(e);
                if (!walk(full, r))
                    return false;
            } else if (S_ISLNK(st.st_mode)) {
                char buf[4096];
                // readlink adds no NUL, so the length has to come from its result. On failure the
                // target is left empty.
                ssize_t k = readlink(full.c_str(), buf, sizeof buf);
                e.kind = Kind::Symlink;
                e.data.assign(buf, k > 0 ? static_cast<size_t>(k) : 0);
                spec->entries.push_back(e);
            } else if (S_ISREG(st.st_mode)) {
                std::ifstream in(full, std::ios::binary);
                e.data.assign(std::istreambuf_iterator<char>(in), {});
                spec->entries.push_back(e);
            }
        }
        return true;
    };
    return walk(root, "");
}

// Lays the images out on a device of device_size bytes, in the order given. Chunk 0 holds the
// header, and each slice gets a run of whole chunks after the one before it. The checks come
// before *dev is touched, so a failure leaves it alone.
bool wrap_dazu_slices(const std::vector<const Image *> &slices, const DazuSpec &d, std::vector<uint8_t> *dev,
                      std::string *err)
{
    dazu_geometry geo;
    if (dazu_geometry_init(&geo, d.device_size, d.sector_size) != 0) {
        *err = "no Dazu geometry for that device";
        return false;
    }
    // A map entry has four bits for the slice number. With slices 0 to 11 its top digit is at most
    // 0xB, so no entry can equal the 0xFFFF used for chunks without a slice.
    if (slices.empty() || slices.size() > 12) {
        *err = "one to twelve slices";
        return false;
    }
    uint64_t used = 1;   // chunk 0 holds the map
    for (const Image *hfs : slices)
        used += (hfs->bytes.size() + geo.chunk_size - 1) / geo.chunk_size;
    if (used > geo.chunk_count) {
        *err = "the slice does not fit";
        return false;
    }
    dev->assign(d.device_size, 0);
    std::vector<uint8_t> h(DAZU_HEADER_SIZE, 0);
    copy_bytes(h.data(), d.crc_type ? DAZU_TYPE_CRC : DAZU_TYPE_NO_CRC, 16);
    uint32_t n = htole32(static_cast<uint32_t>(slices.size()));
    copy_bytes(h.data() + offsetof(dazu_header, slice_count), &n, 4);
    // Every chunk begins as unused. The loop over the slices fills in its own chunks, and chunk 0
    // keeps this value.
    for (uint32_t c = 0; c < DAZU_MAX_CHUNKS; c++) {
        uint16_t v = htole16(0xFFFF);
        copy_bytes(h.data() + offsetof(dazu_header, chunk_map) + 2 * c, &v, 2);
    }
    uint64_t first = 1;
    for (size_t i = 0; i < slices.size(); i++) {
        const Image &hfs = *slices[i];
        uint64_t chunks = (hfs.bytes.size() + geo.chunk_size - 1) / geo.chunk_size;
        size_t rec = offsetof(dazu_header, partitions) + i * sizeof(dazu_partition_record);
        // end is exact and not rounded up to a chunk. Neither value depends on shuffle; only the
        // chunk map tells which physical chunk holds which part of the slice.
        uint64_t start = htole64(first * geo.chunk_size), end = htole64(first * geo.chunk_size + hfs.bytes.size());
        copy_bytes(h.data() + rec + offsetof(dazu_partition_record, start), &start, 8);
        copy_bytes(h.data() + rec + offsetof(dazu_partition_record, end), &end, 8);
        for (uint64_t l = 0; l < chunks; l++) {
            // The map is indexed by physical chunk and holds slice number and logical chunk. With
            // shuffle, a slice of 3 chunks that begins at chunk 1 has its logical chunk 0 in chunk
            // 3 and its logical chunk 2 in chunk 1. Logical chunk 2 of slice 1 is written as
            // 0x1002.
            uint64_t phys = first + (d.shuffle ? chunks - 1 - l : l);
            uint16_t v = htole16(static_cast<uint16_t>((i << 12) | l));
            copy_bytes(h.data() + offsetof(dazu_header, chunk_map) + 2 * phys, &v, 2);
            // The last chunk of a slice may be filled only in part; its rest stays zero.
            size_t len = std::min<size_t>(geo.chunk_size, hfs.bytes.size() - l * geo.chunk_size);
            copy_bytes(dev->data() + phys * geo.chunk_size, hfs.bytes.data() + l * geo.chunk_size, len);
        }
        first += chunks;
    }
    // Computed once the other fields are final and before the header is copied out, so both copies
    // carry it.
    dazu_header_set_crc(h.data());
    copy_bytes(dev->data(), h.data(), h.size());
    // A second copy goes into the last sector of chunk 0, cut to one sector if the header is
    // longer.
    copy_bytes(dev->data() + geo.chunk_size - d.sector_size, h.data(), std::min<size_t>(d.sector_size, h.size()));
    return true;
}

bool wrap_dazu(const Image &hfs, const DazuSpec &d, std::vector<uint8_t> *dev, std::string *err)
{
    return wrap_dazu_slices({&hfs}, d, dev, err);
}

// ---- Fixtures ----------------------------------------------------------------------------

namespace {

// Pseudo-random bytes from a linear congruential generator; equal n and seed give equal bytes.
// Bits 16 to 23 are used because the low bits of such a generator repeat quickly, the lowest one
// simply alternating.
std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// The tree most fixtures start from. Both attributes have 0 fork extents and are stored inline;
// the larger needs a record of 3016 bytes plus its key, so the attribute nodes must be bigger than
// that.
Spec clean_spec()
{
    Spec s;
    s.volume_name = "KitVolume";
    auto file = [&](const std::string &p, std::string data, uint32_t extents = 1) {
        Entry e;
        e.path = p;
        e.data = std::move(data);
        e.extents = extents;
        s.entries.push_back(e);
        // Points into s.entries and holds only until the next push_back, which may move the
        // entries. The attributes of "tagged" are therefore added straight after the call.
        return &s.entries.back();
    };
    Entry d;
    d.kind = Kind::Dir;
    d.path = "docs";
    s.entries.push_back(d);
    d.path = "docs/empty dir";
    s.entries.push_back(d);
    file("hello.txt", "hello, world\n");
    file("docs/big.bin", pattern(200000, 1));
    file("docs/a:b", "colon in the name\n");
    file("docs/Readme", "");
    Entry l;
    l.kind = Kind::Symlink;
    l.path = "docs/link";
    l.data = "../hello.txt";
    s.entries.push_back(l);
    Entry *x = file("tagged", "has attributes\n");
    x->attrs.push_back({"user.small", pattern(100, 2), 0});
    x->attrs.push_back({"user.large", pattern(3000, 3), 0});
    return s;
}

struct Fixture {
    FixtureInfo info;
    std::function<void(Spec *)> make;
};

// Made once, on the first call. Each make function assigns the whole Spec before changing parts of
// it, so nothing is carried over from what the caller passed in.
const std::vector<Fixture> &table()
{
    static const std::vector<Fixture> t = {
        {{"empty", "a volume with its root folder only"}, [](Spec *s) { *s = Spec(); s->spare_blocks = 4096; }},
        {{"empty-large", "an empty volume of 96 MiB (room for a grown catalog)"},
         [](Spec *s) { *s = Spec(); s->spare_blocks = 24576; }},
        {{"clean", "folders, files (one of 200,000 bytes), a symlink, user attributes"},
         [](Spec *s) { *s = clean_spec(); }},
        {{"hfsx", "the clean tree on HFSX (binary name order)"},
         [](Spec *s) { *s = clean_spec(); s->hfsx = true; }},
        {{"bs8192", "the clean tree in 8192-byte blocks"},
         [](Spec *s) { *s = clean_spec(); s->block_size = 8192; }},
        {{"bs512", "the clean tree in 512-byte blocks"},
         [](Spec *s) { *s = clean_spec(); s->block_size = 512; s->catalog_node_size = 4096; s->attributes_node_size = 4096; }},
        {{"fragmented", "a file of 12 extents (four in the extents overflow file)"},
         [](Spec *s) {
             *s = clean_spec();
             Entry e;
             e.path = "frag.bin";
             // 147456 bytes are 36 blocks of 4096, three for each of the 12 extents.
             e.data = pattern(12 * 4096 * 3, 4);
             e.extents = 12;
             s->entries.push_back(e);
         }},
        {{"fork-attr", "a fork attribute of 10 extents with an 0x30 overflow record"},
         [](Spec *s) {
             *s = clean_spec();
             Entry e;
             e.path = "forky";
             e.data = "x";
             e.attrs.push_back({"com.example.fork", pattern(10 * 4096, 5), 10});
             s->entries.push_back(e);
         }},
        {{"freed-leaf", "a freed catalog leaf still holding records of deleted files"},
         [](Spec *s) {
             *s = clean_spec();
             // The name, size and id of these files go only into the freed leaf; no blocks are
             // allocated for "boo". The second one is filed under the id of "docs".
             Entry g;
             g.path = "deleted-ghost";
             g.data = "boo";
             s->deleted.push_back(g);
             g.path = "docs/zz-deleted";
             s->deleted.push_back(g);
         }},
        {{"many", "2000 files in 512-byte catalog nodes: an index level and map nodes"},
         [](Spec *s) {
             *s = Spec();
             s->catalog_node_size = 512;
             // The map in a 512-byte header node covers 2048 nodes, so these spare nodes alone
             // make a map node necessary.
             s->extra_catalog_nodes = 3000;
             for (int i = 0; i < 2000; i++) {
                 Entry e;
                 char n[32];
                 // The 20 folders are not listed; build adds them as missing parents, with 100
                 // files each. i = 25 gives "dir05/file0025".
                 std::snprintf(n, sizeof n, "dir%02d/file%04d", i % 20, i);
                 e.path = n;
                 s->entries.push_back(e);
             }
         }},
        {{"journal-empty", "journaled, with an empty journal"}, [](Spec *s) { *s = clean_spec(); s->journal = Journal::Empty; }},
        {{"journal-full", "journaled, with a journal that is not empty"},
         [](Spec *s) { *s = clean_spec(); s->journal = Journal::NonEmpty; }},
        {{"journal-init", "journaled, journal info block flag 0x4"},
         [](Spec *s) { *s = clean_spec(); s->journal = Journal::NeedInit; }},
        {{"dir-hardlink", "a directory hard-link private directory with a child"},
         [](Spec *s) {
             *s = clean_spec();
             Entry d;
             d.kind = Kind::Dir;
             // The carriage return belongs to the folder's name. The child's path must repeat it,
             // or build would add a second folder as its parent.
             d.path = ".HFS+ Private Directory Data\r";
             s->entries.push_back(d);
             d.path = ".HFS+ Private Directory Data\r/dir_123";
             s->entries.push_back(d);
         }},
        {{"bad-version", "signature H+ with version 5"}, [](Spec *s) { *s = clean_spec(); s->version = 5; }},
        {{"bad-hfsx-version", "signature HX with version 4"},
         [](Spec *s) { *s = clean_spec(); s->hfsx = true; s->version = 4; }},
        {{"not-hfs", "a signature that is no HFS Plus"}, [](Spec *s) { *s = clean_spec(); s->signature = 0x4244; }},
        {{"inconsistent", "attribute bit 14 (inconsistent)"},
         [](Spec *s) { *s = clean_spec(); s->attributes |= 1u << 14; }},
        {{"unclean", "neither unmounted (bit 8) nor journaled (bit 13)"},
         [](Spec *s) { *s = clean_spec(); s->attributes = 0; }},
        {{"protected", "content protection (attribute bit 30)"},
         [](Spec *s) { *s = clean_spec(); s->attributes |= 1u << 30; }},
    };
    return t;
}

} // namespace

// The list is static and filled on the first call, so the reference stays valid and later calls
// cost nothing.
const std::vector<FixtureInfo> &fixtures()
{
    static std::vector<FixtureInfo> v;
    if (v.empty())
        for (auto &f : table())
            v.push_back(f.info);
    return v;
}

// The name must match exactly. An unknown one sets *err and leaves *out as it was.
bool make_fixture(const std::string &name, Image *out, std::string *err)
{
    for (auto &f : table())
        if (name == f.info.name) {
            Spec s;
            f.make(&s);
            return build(s, out, err);
        }
    *err = "unknown fixture " + name;
    return false;
}

} // namespace hfs_kit
