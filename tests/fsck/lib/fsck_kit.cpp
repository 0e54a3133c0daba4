/*
 * Builds small container images in memory and then breaks chosen parts of them, so that a checker
 * can be run on known damage. Image hands out blocks, lays out trees, object maps and checkpoints,
 * and seals each object with its checksum. The builders below it add the space manager, the reaper
 * and a volume, working from the leaves upward because a parent stores its children's addresses.
 * Ephemeral objects have to be registered before finish() writes the checkpoint that maps them.
 * The named rows then patch the finished image, resealing a block unless the wrong checksum is the
 * point.
 */
#include "tests/fsck/lib/fsck_kit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "nx/jobj/jobj.h"
#include "nx/spaceman.h"
#include "tests/fsck/lib/filled_volume.h"
#include "tests/fsck/lib/records_kit.h"
#include "tools/fsck_zemt/fsck_le.h"

namespace fsck_kit {

// The object id comes first and the transaction id second, both little-endian. Mappings of one
// object therefore lie side by side, ordered by transaction.
std::vector<uint8_t> omap_key(uint64_t oid, uint64_t xid)
{
    std::vector<uint8_t> k(16);
    put_le64(k.data(), 0, oid);
    put_le64(k.data(), 8, xid);
    return k;
}

// Flag value 1 marks the mapping as deleted, which the omap-deleted row uses. The size is in
// bytes, normally one block, while paddr is a block number.
std::vector<uint8_t> omap_val(uint32_t flags, uint32_t size, uint64_t paddr)
{
    std::vector<uint8_t> v(16);
    put_le32(v.data(), 0, flags);
    put_le32(v.data(), 4, size);
    put_le64(v.data(), 8, paddr);
    return v;
}

// Free blocks start behind the checkpoint data area, so alloc() never hands out a block that
// add_ephemeral() may use.
Image::Image(uint32_t block_size, uint64_t block_count)
    : bs_(block_size), nblocks_(block_count), next_free_(kDataBase + kDataBlocks),
      bytes_(static_cast<size_t>(block_size) * block_count)
{
    sb_.nx_magic = NX_MAGIC;
    sb_.nx_block_size = bs_;
    sb_.nx_block_count = nblocks_;
    sb_.nx_next_xid = xid_ + 1;
    sb_.nx_xp_desc_blocks = kDescBlocks;
    sb_.nx_xp_data_blocks = kDataBlocks;
    sb_.nx_xp_desc_base = kDescBase;
    sb_.nx_xp_data_base = kDataBase;
    sb_.nx_xp_desc_index = 0;
    // The length counts the superblock as well as the maps: 2 means one map block followed by the
    // superblock.
    sb_.nx_xp_desc_len = 2;
    sb_.nx_max_file_systems = NX_MAX_FILE_SYSTEMS;
    sb_.nx_o.o_oid = NX_SUPERBLOCK_OID;
    sb_.nx_o.o_xid = xid_;
    sb_.nx_o.o_type = OBJ_EPHEMERAL | OBJ_TYPE_NX_SUPERBLOCK;
}

// Blocks are handed out in rising order and never given back. The contents are not cleared here,
// so builders that need zeros clear the block themselves.
uint64_t Image::alloc()
{
    if (next_free_ >= nblocks_)
        throw std::runtime_error("kit image full");
    return next_free_++;
}

// Reserves consecutive blocks in the checkpoint data area and notes the mapping, which reaches the
// image when write_checkpoint() runs. The caller fills the returned block, and finish() seals it.
uint64_t Image::add_ephemeral(uint64_t oid, uint32_t type_word, uint32_t subtype, uint32_t size_blocks)
{
    if (data_next_ + size_blocks > kDataBlocks)
        throw std::runtime_error("checkpoint data area full");
    uint64_t b = kDataBase + data_next_;
    data_next_ += size_blocks;
    // The storage flag is added here, so callers may pass the bare type. The object's own header
    // needs the flag set separately.
    cpm_.push_back({type_word | OBJ_EPHEMERAL, size_blocks * bs_, oid, b});
    (void)subtype;
    return b;
}

// The first 8 bytes are left alone because they hold the checksum. A header written after seal()
// makes that checksum stale.
void Image::header(uint64_t b, uint64_t oid, uint64_t xid, uint32_t type, uint32_t subtype)
{
    uint8_t *p = block(b);
    put_le64(p, 8, oid);
    put_le64(p, 16, xid);
    put_le32(p, 24, type);
    put_le32(p, 28, subtype);
}

// The sum covers n whole blocks except the 8 bytes that store it, 4088 bytes for a single
// 4096-byte block. It has to follow the last write to the object.
void Image::seal(uint64_t b, uint32_t n)
{
    uint8_t *p = block(b);
    fletcher64_store(reinterpret_cast<obj_phys_t *>(p), p + 8, static_cast<size_t>(n) * bs_ - 8);
}

// Builds the tree bottom-up: the entries are cut into leaves, each node hands its first key and
// its id to the level above, and a level with a single node is the root. The entries must already
// be in key order, since nothing here sorts them. An empty list gives one empty root leaf. The
// result is the root's id, which for a physical tree is also its block.
uint64_t Image::build_btree(const std::vector<Entry> &sorted, const TreeShape &sh)
{
    // A fixed entry stores two 16-bit offsets; a variable one stores a length beside each offset.
    const uint32_t esize = sh.fixed ? 4 : 8;
    // Keys and values start at multiples of 8 unless the tree says not.
    const bool unaligned = sh.bt_flags & 0x40;
    // Rounds up to the next multiple of 8, so 13 bytes take 16.
    auto align = [unaligned](uint32_t n) { return unaligned ? n : (n + 7) & ~7u; };
    // The trailer names the nodes' storage.
    const uint32_t storage_bit = sh.storage == Storage::Physical ? 0x10 : sh.storage == Storage::Ephemeral ? 0x08 : 0;
    struct Node {
        std::vector<Entry> entries;
        uint64_t oid = 0;
        uint64_t blk = 0;
    };
    // Capacity of a leaf when not given: what fits in a root (the tightest).
    uint32_t per = sh.per_node;
    if (!per) {
        // Variable records are guessed at 64 bytes, which gives 4000 / 72 = 55 for a leaf in a
        // 4096-byte block. Larger records need per_node set, or the overflow check below throws.
        size_t one = esize + (sh.fixed ? sh.key_size + sh.val_size : 64);
        per = static_cast<uint32_t>((bs_ - 56 - 40) / one);
        if (sh.fixed) {
            // Leave room for the table's minimum size.
            uint32_t min_slots = (((bs_ - 56) / (sh.key_size + sh.val_size + 4)) + 1) & ~1u;
            // With 16-byte keys and values in a 4096-byte block, the table reserves 112 slots or
            // 448 bytes. The 3552 bytes left hold 111 pairs.
            uint32_t room = bs_ - 56 - 40 - min_slots * esize;
            per = std::min<uint32_t>(per, room / (sh.key_size + sh.val_size));
        }
    }
    std::vector<std::vector<Entry>> level;
    // The test for i == 0 lets an empty input through once, so that a tree without entries still
    // gets its leaf.
    for (size_t i = 0; i < sorted.size() || i == 0; i += per) {
        level.emplace_back(sorted.begin() + static_cast<long>(std::min(i, sorted.size())),
                           sorted.begin() + static_cast<long>(std::min(i + per, sorted.size())));
        if (sorted.empty())
            break;
    }
    uint16_t lvl = 0;
    uint64_t node_count = 0;
    uint32_t longest_key = 0, longest_val = 0;
    // The root trailer records the longest key and value of the whole tree, so they are measured
    // before the entries are spread over nodes.
    for (auto &e : sorted) {
        longest_key = std::max<uint32_t>(longest_key, static_cast<uint32_t>(e.key.size()));
        longest_val = std::max<uint32_t>(longest_val, static_cast<uint32_t>(e.val.size()));
    }
    // Each pass writes one level. Eight entries at two per node give four leaves, then two index
    // nodes, then a root at level 2.
    for (;;) {
        bool root = level.size() == 1;
        std::vector<Entry> parents;
        for (auto &entries : level) {
            uint64_t oid, b;
            // The root's type differs from that of the other nodes, so whether this level is the
            // last must be known before a header is written.
            uint32_t type = (root ? 2 : 3);
            if (sh.storage == Storage::Physical) {
                b = alloc();
                oid = b;
                type |= OBJ_PHYSICAL;
            } else if (sh.storage == Storage::Virtual) {
                // A virtual node's id says nothing about its place. The pair is kept in
                // virtual_nodes, and the caller has to enter it in an object map or the node
                // cannot be found.
                b = alloc();
                oid = next_oid();
                virtual_nodes.push_back({oid, b});
            } else {
                oid = next_oid();
                // The mapping gets the ephemeral flag inside add_ephemeral(); the next line sets
                // it for the node's own header.
                b = add_ephemeral(oid, type, sh.subtype);
                type |= OBJ_EPHEMERAL;
            }
            node_count++;
            uint8_t *p = block(b);
            std::memset(p, 0, bs_);
            header(b, oid, xid_, type, sh.subtype);
            // Bit 1 is the root, 2 a leaf and 4 fixed-size entries, so a fixed tree of one node
            // has flags 7.
            uint16_t flags = (root ? 1 : 0) | (lvl == 0 ? 2 : 0) | (sh.fixed ? 4 : 0);
            put_le16(p, 32, flags);
            put_le16(p, 34, lvl);
            put_le32(p, 36, static_cast<uint32_t>(entries.size()));
            // A fixed-entry table has room for the entries a node of this
            // size can hold; a variable one for at least one entry. Both are
            // whole multiples of 8 bytes.
            uint32_t slots = static_cast<uint32_t>(entries.size());
            if (sh.fixed) {
                // Index nodes hold 8-byte child ids whatever the leaves' value size is.
                uint32_t nvs = lvl == 0 ? sh.val_size : 8;
                // For 16-byte keys in a 4096-byte block, a leaf with 16-byte values gets 4040 / 36
                // = 112 slots and an index node 4040 / 28 = 144. An even number of 4-byte slots
                // keeps the table a multiple of 8 bytes.
                uint32_t min_slots = ((bs_ - 56) / (sh.key_size + nvs + 4)) & ~1u;
                slots = std::max(slots, min_slots);
                slots = (slots + 1) & ~1u;
            } else {
                slots = std::max(slots, 1u);
            }
            uint32_t toc_len = slots * esize;
            put_le16(p, 40, 0);
            put_le16(p, 42, static_cast<uint16_t>(toc_len));
            // The root gives up its last 40 bytes to the trailer, so its values end earlier than
            // those of other nodes.
            uint32_t value_end = bs_ - (root ? 40 : 0);
            // Keys grow upward from the end of the table and values downward from value_end. A
            // value's offset counts back from that end: the first 16-byte value of a 4096-byte
            // root has offset 16 and lies at byte 4040.
            uint32_t kpos = 0, vused = 0;
            uint8_t *karea = p + 56 + toc_len;
            for (size_t i = 0; i < entries.size(); i++) {
                const Entry &e = entries[i];
                uint8_t *toc = p + 56 + i * esize;
                if (!e.key.empty())
                    std::memcpy(karea + kpos, e.key.data(), e.key.size());
                uint16_t voff;
                // This offset marks an entry that has a key but no value. No value space is used
                // for it.
                if (e.no_value) {
                    voff = 0xFFFE;
                } else {
                    // The total is raised before it is stored, because the offset has to reach
                    // back to the value's first byte.
                    vused += align(static_cast<uint32_t>(e.val.size()));
                    voff = static_cast<uint16_t>(vused);
                    if (!e.val.empty())
                        std::memcpy(p + value_end - vused, e.val.data(), e.val.size());
                }
                if (sh.fixed) {
                    put_le16(toc, 0, static_cast<uint16_t>(kpos));
                    put_le16(toc, 2, voff);
                } else {
                    put_le16(toc, 0, static_cast<uint16_t>(kpos));
                    put_le16(toc, 2, static_cast<uint16_t>(e.key.size()));
                    put_le16(toc, 4, voff);
                    put_le16(toc, 6, static_cast<uint16_t>(e.no_value ? 0 : e.val.size()));
                }
                kpos += align(static_cast<uint32_t>(e.key.size()));
            }
            // What remains between keys and values is the node's free space. A negative result
            // means they would overlap, which happens when too many entries were put in one node.
            int64_t free_len = static_cast<int64_t>(value_end) - 56 - toc_len - kpos - vused;
            if (free_len < 0)
                throw std::runtime_error("node overflow");
            put_le16(p, 44, static_cast<uint16_t>(kpos));
            put_le16(p, 46, static_cast<uint16_t>(free_len));
            put_le16(p, 48, 0xFFFF);
            put_le16(p, 52, 0xFFFF);
            // The key and node counts cover the whole tree, and the root is written last, so both
            // are final here. For variable entries the two size fields are 0.
            if (root) {
                uint8_t *t = p + bs_ - 40;
                put_le32(t, 0, sh.bt_flags | storage_bit);
                put_le32(t, 4, bs_);
                put_le32(t, 8, sh.fixed ? sh.key_size : 0);
                put_le32(t, 12, sh.fixed ? sh.val_size : 0);
                put_le32(t, 16, longest_key);
                put_le32(t, 20, longest_val);
                put_le64(t, 24, sorted.size());
                put_le64(t, 32, node_count);
            }
            seal(b);
            // A root also makes a parent entry, although no level follows: that entry carries its
            // id to the return below. An empty root has no first key, so a zeroed one takes its
            // place.
            if (!entries.empty() || root) {
                Entry up;
                up.key = entries.empty() ? std::vector<uint8_t>(sh.fixed ? sh.key_size : 0) : entries[0].key;
                up.val.resize(8);
                put_le64(up.val.data(), 0, oid);
                parents.push_back(std::move(up));
            }
        }
        if (root)
            return le64(parents[0].val.data());
        // Index nodes take as many entries as leaves do. A per_node of 1 would never narrow to a
        // root, so trees with several entries need at least 2.
        level.clear();
        for (size_t i = 0; i < parents.size(); i += per)
            level.emplace_back(parents.begin() + static_cast<long>(i),
                               parents.begin() + static_cast<long>(std::min(i + per, parents.size())));
        lvl++;
    }
}

// Writes one header block that names the root of each level tree and of the change tree. The trees
// have to be built first, as their roots are passed in.
uint64_t Image::build_mtree(uint32_t subtype, uint32_t key_size, uint32_t val_size, uint32_t btflags,
                            const std::vector<uint64_t> &roots, uint64_t change_root, uint32_t max_levels)
{
    uint64_t b = alloc();
    std::memset(block(b), 0, bs_);
    header(b, b, xid_, OBJ_PHYSICAL | OBJ_TYPE_MTREE, subtype);
    uint8_t *p = block(b);
    put_le32(p, 32, 0x10);  // the header is physical
    put_le32(p, 36, btflags);
    put_le32(p, 40, bs_);
    put_le32(p, 44, key_size);
    put_le32(p, 48, val_size);
    put_le32(p, 56, static_cast<uint32_t>(roots.size()));
    put_le32(p, 60, max_levels);
    put_le32(p, 64, 0);
    put_le64(p, 72, change_root);
    // The roots follow from byte 144, 8 bytes each, so a 4096-byte block has room for 494.
    for (size_t i = 0; i < roots.size(); i++)
        put_le64(p, 144 + 8 * i, roots[i]);
    seal(b);
    return b;
}

// The std::map already orders its pairs by object id and then transaction id, which meets the
// sorted-input rule of build_btree(). The result is the block of the map's header; the tree's root
// is named at byte 48, where the damage rows read it.
uint64_t Image::build_omap(const std::map<std::pair<uint64_t, uint64_t>, std::vector<uint8_t>> &mappings,
                           uint32_t per_node)
{
    std::vector<Entry> entries;
    for (auto &[k, v] : mappings)
        entries.push_back({omap_key(k.first, k.second), v, false});
    TreeShape sh;
    sh.per_node = per_node;
    sh.bt_flags = 0x10 | 0x04;
    uint64_t root = build_btree(entries, sh);
    uint64_t b = alloc();
    std::memset(block(b), 0, bs_);
    header(b, b, xid_, OBJ_PHYSICAL | OBJ_TYPE_OMAP, 0);
    put_le32(block(b), 40, 0x40000002);
    put_le32(block(b), 44, 0x40000002);
    put_le64(block(b), 48, root);
    seal(b);
    return b;
}

// The same header as build_omap() writes, but with a different tree type at byte 40 and the
// multi-level tree's header at byte 48.
uint64_t Image::build_omap_mtree(uint64_t mtree_oid)
{
    uint64_t b = alloc();
    std::memset(block(b), 0, bs_);
    header(b, b, xid_, OBJ_PHYSICAL | OBJ_TYPE_OMAP, 0);
    put_le32(block(b), 40, 0x40000004);
    put_le32(block(b), 44, 0x40000002);
    put_le64(block(b), 48, mtree_oid);
    seal(b);
    return b;
}

// Takes effect at the next write_checkpoint(). A desc_len of 3 means two maps and a superblock; a
// per_map of 0 fills each map as far as it goes.
void Image::set_checkpoint(uint32_t desc_index, uint32_t desc_len, uint32_t per_map)
{
    sb_.nx_xp_desc_index = desc_index % kDescBlocks;
    sb_.nx_xp_desc_len = desc_len;
    per_map_ = per_map;
}

// Writes the maps first and the superblock in the block behind them, wrapping around the
// descriptor area, then leaves the same superblock in block 0. With index 0 and length 2, the map
// is at kDescBase and the superblock one block later.
void Image::write_checkpoint()
{
    const uint32_t maps = sb_.nx_xp_desc_len - 1;
    // A map has a 40-byte head and 40-byte entries, so 4096 bytes hold 101.
    const uint32_t fit = (bs_ - 40) / 40;
    const uint32_t per = per_map_ ? std::min(per_map_, fit) : fit;
    // Checked before anything is written, since a mapping that found no room would leave its
    // object unreachable.
    if (static_cast<uint64_t>(maps) * per < cpm_.size())
        throw std::runtime_error("checkpoint maps too small");
    size_t next = 0;
    for (uint32_t m = 0; m < maps; m++) {
        uint64_t b = kDescBase + (sb_.nx_xp_desc_index + m) % kDescBlocks;
        uint8_t *p = block(b);
        std::memset(p, 0, bs_);
        header(b, b, xid_, 0x4000000C, 0);
        // Maps are filled in order and a later one may stay empty. The last-map flag goes by
        // position, so it is set even on an empty map.
        size_t n = std::min<size_t>(per, cpm_.size() - next);
        put_le32(p, 32, m + 1 == maps ? 1 : 0);  // last map of the checkpoint
        put_le32(p, 36, static_cast<uint32_t>(n));
        for (size_t i = 0; i < n; i++, next++) {
            // The bytes of an entry that are not written here stay zero from the memset above.
            uint8_t *e = p + 40 + 40 * i;
            put_le32(e, 0, cpm_[next].type);
            put_le32(e, 8, cpm_[next].size);
            put_le64(e, 24, cpm_[next].oid);
            put_le64(e, 32, cpm_[next].paddr);
        }
        seal(b);
    }
    // These fields are refreshed on each write, because objects may have been registered and the
    // transaction id changed since the constructor set them.
    sb_.nx_xp_data_len = static_cast<uint32_t>(data_next_);
    sb_.nx_o.o_xid = xid_;
    sb_.nx_next_xid = xid_ + 1;
    uint64_t cpsb = kDescBase + (sb_.nx_xp_desc_index + maps) % kDescBlocks;
    // The block is cleared first, so whatever lies behind the superblock structure is zero and the
    // checksum does not depend on old contents.
    std::memset(block(0), 0, bs_);
    std::memcpy(block(0), &sb_, sizeof sb_);
    seal(0);
    std::memset(block(cpsb), 0, bs_);
    std::memcpy(block(cpsb), &sb_, sizeof sb_);
    seal(cpsb);
}

// Builders leave ephemeral objects unsealed, so they get their checksums here, over their full
// size. Anything changed afterwards has to be resealed by whoever changes it.
void Image::finish()
{
    for (auto &c : cpm_)
        seal(c.paddr, c.size / bs_);
    write_checkpoint();
}

// Starts the next checkpoint right behind the last one: index 0 with length 2 becomes index 2, and
// the transaction id rises by one. The ephemeral objects are not copied, so both checkpoints map
// the same data blocks.
void Image::copy_forward()
{
    sb_.nx_xp_desc_index = (sb_.nx_xp_desc_index + sb_.nx_xp_desc_len) % kDescBlocks;
    xid_++;
    write_checkpoint();
}

// Searches the maps of the checkpoint that block 0 describes, so it needs an image whose
// checkpoint is already written. Returns 0 when no map names the object.
uint64_t Image::find_ephemeral(uint64_t oid)
{
    const nx_superblock_t *sb = reinterpret_cast<const nx_superblock_t *>(block(0));
    for (uint32_t m = 0; m + 1 < sb->nx_xp_desc_len; m++) {
        const uint8_t *p = block(sb->nx_xp_desc_base + (sb->nx_xp_desc_index + m) % sb->nx_xp_desc_blocks);
        // The count is read from the image, so it is capped at what a block can hold.
        uint32_t n = std::min<uint32_t>(le32(p, 36), (bs_ - 40) / 40);
        for (uint32_t i = 0; i < n; i++)
            if (le64(p, 40 + 40 * i + 24) == oid)
                return le64(p, 40 + 40 * i + 32);
    }
    return 0;
}

bool Image::save(const std::string &path) const
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes_.data(), 1, bytes_.size(), f) == bytes_.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result matters too, because buffered data may only fail to reach the disk at that point.
    return std::fclose(f) == 0 && ok;
}

// Writes value little-endian, lowest byte first, so width can be at most 8. Without reseal the old
// checksum stays, and the block then fails its check if its contents changed.
void kit_patch(Image &img, uint64_t paddr, uint32_t offset, uint32_t width, uint64_t value, bool reseal)
{
    uint8_t *p = img.block(paddr) + offset;
    for (uint32_t i = 0; i < width; i++)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    if (reseal)
        img.seal(paddr);
}

// The same change on an image file. bs has to be the image's own block size, because it gives both
// the block's place in the file and the range of the checksum.
bool kit_patch(const std::string &path, uint64_t paddr, uint32_t offset, uint32_t width, uint64_t value, bool reseal,
               uint32_t bs)
{
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    std::vector<uint8_t> b(bs);
    bool ok = pread(fd, b.data(), bs, static_cast<off_t>(paddr * bs)) == static_cast<ssize_t>(bs);
    // Bytes that would fall behind the block's end are dropped, so the neighbouring block is never
    // touched.
    for (uint32_t i = 0; ok && i < width && offset + i < bs; i++)
        b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    if (ok && reseal)
        fletcher64_store(reinterpret_cast<obj_phys_t *>(b.data()), b.data() + 8, bs - 8);
    ok = ok && pwrite(fd, b.data(), bs, static_cast<off_t>(paddr * bs)) == static_cast<ssize_t>(bs);
    return close(fd) == 0 && ok;
}

// Derives the space manager's geometry from the image size. For 1024 blocks of 8192 bytes, one
// chunk covers 65536 blocks, so there is one chunk and one chunk-info block, and the internal pool
// has 3 * (0 + 1 + 1) = 6 blocks.
void fill_spaceman(uint8_t *p, uint32_t bs, uint64_t nblocks, uint64_t bm_base, uint64_t ip_base, uint64_t xid)
{
    auto up = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
    const uint32_t bpc = bs * 8;
    const uint64_t chunks = up(nblocks, bpc);
    const uint32_t cpc = (bs - 40) / 32;
    const uint32_t cibs = static_cast<uint32_t>(up(chunks, cpc));
    const uint32_t cpcab = (bs - 40) / 8;
    uint32_t cabs = static_cast<uint32_t>(up(cibs, cpcab));
    // A lone address block is dropped: the space manager can then list the chunk-info blocks
    // itself, as add_bitmaps() makes it do.
    if (cabs == 1)
        cabs = 0;
    const uint64_t ip = 3 * (static_cast<uint64_t>(cabs) + cibs + chunks);
    // One bit per pool block, rounded up to 64-bit words and then to whole blocks: 6 pool blocks
    // need 8 bytes, hence one bitmap block.
    const uint32_t ip_bm = static_cast<uint32_t>(up(up(ip, 64) * 8, bs));
    put_le32(p, 32, bs);
    put_le32(p, 36, bpc);
    put_le32(p, 40, cpc);
    put_le32(p, 44, cpcab);
    put_le64(p, 48, nblocks);
    put_le64(p, 56, chunks);
    put_le32(p, 64, cibs);
    put_le32(p, 68, cabs);
    // The free count is simply half the container, not a count of what the kit left unused.
    put_le64(p, 72, nblocks / 2);
    put_le64(p, 152, ip);
    put_le32(p, 160, ip_bm);
    put_le32(p, 164, kSpacemanBitmapArea);
    put_le64(p, 168, bm_base);
    put_le64(p, 176, ip_base);
    // Two arrays follow the fixed part, 8-byte transaction ids and then 2-byte bitmap indexes.
    // With one bitmap block they start at 336 and 344.
    const uint32_t xoff = 336, loff = xoff + 8 * ip_bm;
    put_le32(p, 324, xoff);
    put_le32(p, 328, loff);
    for (uint32_t i = 0; i < ip_bm; i++) {
        put_le64(p, xoff + 8 * i, xid);
        put_le16(p, loff + 2 * i, static_cast<uint16_t>(i % kSpacemanBitmapArea));
    }
}

// Call before finish(), which maps and seals the objects made here. A reap_list_next of 0 makes no
// reap list, all ones makes a list without a successor, and another value becomes the list's next
// id.
void add_container_objects(Image &img, uint64_t reap_list_next)
{
    // Space manager: its internal pool and bitmap area in blocks nobody uses.
    uint64_t bm_base = img.alloc();
    for (uint32_t i = 1; i < kSpacemanBitmapArea; i++)
        img.alloc();
    // The pool gets 13 blocks in all. That covers the size fill_spaceman() records for up to three
    // chunks, 3 * (1 + 3) = 12.
    uint64_t ip_base = img.alloc();
    for (int i = 0; i < 12; i++)
        img.alloc();
    uint64_t sm = img.add_ephemeral(kSpacemanOid, OBJ_TYPE_SPACEMAN, 0);
    std::memset(img.block(sm), 0, img.bs());
    img.header(sm, kSpacemanOid, img.xid(), OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN, 0);
    fill_spaceman(img.block(sm), img.bs(), img.nblocks(), bm_base, ip_base, img.xid());
    // Reaper, optionally with one reap list.
    uint64_t nr = img.add_ephemeral(kReaperOid, OBJ_TYPE_NX_REAPER, 0);
    std::memset(img.block(nr), 0, img.bs());
    img.header(nr, kReaperOid, img.xid(), OBJ_EPHEMERAL | OBJ_TYPE_NX_REAPER, 0);
    put_le64(img.block(nr), 32, 1);  // next reap identifier
    put_le32(img.block(nr), 64, 1);  // flags
    if (reap_list_next) {
        uint64_t rl = img.add_ephemeral(kReapListOid, OBJ_TYPE_NX_REAP_LIST, 0);
        std::memset(img.block(rl), 0, img.bs());
        img.header(rl, kReapListOid, img.xid(), OBJ_EPHEMERAL | OBJ_TYPE_NX_REAP_LIST, 0);
        uint8_t *p = img.block(rl);
        put_le64(p, 32, reap_list_next == ~0ull ? 0 : reap_list_next);
        put_le32(p, 44, 100);
        put_le32(p, 52, 0xFFFFFFFF);
        put_le32(p, 56, 0xFFFFFFFF);
        put_le32(p, 60, 0xFFFFFFFF);
        // Byte 48 is the reaper's head and byte 56 its tail. With all ones the single list is
        // both; otherwise the tail is the id after it, for which no list is made here.
        put_le64(img.block(nr), 48, kReapListOid);
        put_le64(img.block(nr), 56, reap_list_next == ~0ull ? kReapListOid : kReapListOid + 1);
    }
    nx_superblock_t &sb = img.sb();
    sb.nx_spaceman_oid = kSpacemanOid;
    sb.nx_reaper_oid = kReaperOid;
    sb.nx_next_oid = 0x10000;
    sb.nx_incompatible_features = NX_INCOMPAT_FORMATTED;
    // Fixed bytes keep the image the same from run to run: 0x11, 0x22 and so on up to 0xFF, then
    // 0x10 once the product no longer fits a byte.
    for (int i = 0; i < 16; i++)
        sb.nx_uuid[i] = static_cast<uint8_t>(0x11 * (i + 1));
}

// Goes from the space manager to its first chunk-info block and from there to the first chunk's
// bitmap. Returns 0 while the address offset is zero; add_bitmaps() is what sets it.
uint64_t kit_bitmap_block(Image &img)
{
    const uint8_t *sm = img.block(img.find_ephemeral(kSpacemanOid));
    const uint32_t off = le32(sm, offsetof(spaceman_phys_t, sm_dev) + offsetof(spaceman_device_t, sd_addr_offset));
    if (!off)
        return 0;
    const uint8_t *cib = img.block(le64(sm, off));
    return le64(cib, sizeof(cib_phys_t) + offsetof(chunk_info_t, ci_bitmap_addr));
}

// Works on nodes with fixed-size entries, whose table entries are 4 bytes with the value offset in
// the second half. That offset counts back from the block's end, or from the trailer in a root.
uint64_t child_of(Image &img, uint64_t node, uint32_t index)
{
    const uint8_t *p = img.block(node);
    bool root = le16(p, 32) & 1;
    uint32_t voff = le16(p, 56 + 4 * index + 2);
    return le64(p, img.bs() - (root ? 40 : 0) - voff);
}

// The node is resealed, so the wrong child pointer is the damage a checker meets and not a bad
// checksum.
void set_child(Image &img, uint64_t node, uint32_t index, uint64_t child)
{
    uint8_t *p = img.block(node);
    bool root = le16(p, 32) & 1;
    uint32_t voff = le16(p, 56 + 4 * index + 2);
    put_le64(p, img.bs() - (root ? 40 : 0) - voff, child);
    img.seal(node);
}

namespace {

// A data block: arbitrary content, not an object.
uint64_t data_block(Image &img, uint32_t seed)
{
    // The seed shifts the pattern: seed 5 gives bytes 5, 12, 19 and so on. No checksum is stored,
    // as the block has no object header.
    uint64_t b = img.alloc();
    for (uint32_t i = 0; i < img.bs(); i++)
        img.block(b)[i] = static_cast<uint8_t>(i * 7 + seed);
    return b;
}

// A container with no volume, as a fresh format leaves it; the object map
// holds `mappings` entries to data blocks, `per_node` to a node.
uint64_t build_empty(Image &img, uint32_t mappings = 0, uint32_t per_node = 0, uint64_t reap_list_next = 0)
{
    std::map<std::pair<uint64_t, uint64_t>, std::vector<uint8_t>> m;
    // Ids go up in steps of 2, so 0x2000 and 0x2002 are mapped while 0x2001 is not.
    for (uint32_t i = 0; i < mappings; i++)
        m[{0x2000 + 2 * i, img.xid()}] = omap_val(0, img.bs(), data_block(img, i));
    uint64_t omap = img.build_omap(m, per_node);
    img.sb().nx_omap_oid = omap;
    add_container_objects(img, reap_list_next);
    img.finish();
    // The rows that damage the object map start from this block and read the tree's root from it.
    return omap;
}

// Clean container: an object map holding one unencrypted volume whose own
// object map is empty and whose trees are empty physical B-trees.
struct Clean {
    // Block numbers the rows need in order to patch the finished volume, so that they do not have
    // to search for its parts again.
    uint64_t vsb_blk = 0, vol_omap = 0, data_blk = 0, extref_tree = 0;
};

// The records of a small populated volume, changed by the rows before the
// trees are built: a root and a private directory, one file with a name,
// a data stream and one extent, its physical extent, and one snapshot.
struct RecordSet {
    // The order here is by position, not by key. Rows address records by index, and
    // sorted_entries() puts them in tree order later.
    std::vector<records::Rec> fs, extref, snap;
    // The next object id is one above the highest in use, the file's 20.
    uint64_t num_files = 1, next_obj_id = 21;
    uint64_t snap_extref = 0;  // the snapshot's own extent-reference tree
    uint32_t per_node = 0;     // records per leaf (0: as many as the kit guesses)
};

// The records agree with one another, so that a row breaks just one thing: the inode's data
// stream, the file extent and the physical extent all describe 4096 bytes at data_blk.
RecordSet default_records(uint64_t data_blk, uint64_t snap_extref)
{
    using namespace records;
    RecordSet r;
    r.snap_extref = snap_extref;
    Rec root = inode(2, 040755), priv = inode(3, 040755), file = inode(20);
    p64(root.val, offsetof(inode_val_t, parent_id), 1);
    p64(priv.val, offsetof(inode_val_t, parent_id), 1);
    p32(priv.val, offsetof(inode_val_t, nchildren_or_nlink), 0);
    // The name is the first field and the data stream the second. The xf-short row relies on this
    // order when it patches the second descriptor.
    add_xfields(file, {{INO_EXT_TYPE_NAME, {'f', 'i', 'l', 'e', 0}}, {INO_EXT_TYPE_DSTREAM, dstream(4096, 4096)}});
    Rec ext = fext(4096, data_blk);
    Rec ds = dstream_id();
    r.fs = {root, priv, file, drec(2, "file", 20, 8), ext, ds};
    r.extref = {pext(data_blk, 1, 20)};
    // Transaction 5 and the name "snap" appear both in the metadata record and in the name record.
    // The snap-name row changes just the first.
    Rec meta = snap_meta(5, "snap");
    p64(meta.val, offsetof(snap_metadata_val_t, extentref_tree_oid), snap_extref);
    r.snap = {meta, snap_name("snap", 5)};
    return r;
}

// Uses the file system's own key comparison, since plain byte order would not match little-endian
// keys. The sort is stable, so records with equal keys keep the order in which they were added.
std::vector<Entry> sorted_entries(const std::vector<records::Rec> &recs)
{
    std::vector<Entry> e;
    for (const auto &r : recs)
        e.push_back({r.key, r.val, false});
    std::stable_sort(e.begin(), e.end(), [](const Entry &a, const Entry &b) {
        int c = 0;
        fs_key_compare(nullptr, a.key.data(), static_cast<uint32_t>(a.key.size()), b.key.data(),
                       static_cast<uint32_t>(b.key.size()), &c);
        return c < 0;
    });
    return e;
}

using RecordEdit = std::function<void(RecordSet &)>;

// Without edit the trees are empty; with it, the default records go through edit before their
// trees are built, so changed records still end up in well-formed nodes. An override of 0 maps the
// volume to its real superblock and all ones to a data block. vsb_flags goes into that same
// mapping.
Clean build_clean(Image &img, uint64_t vsb_target_override = 0, uint32_t vsb_flags = 0,
                  const RecordEdit *edit = nullptr)
{
    Clean c;
    TreeShape fs;
    fs.fixed = false;
    fs.key_size = fs.val_size = 0;
    fs.subtype = OBJ_SUBTYPE_EXTENTREF_TREE;
    RecordSet recs;
    uint64_t snap_tree = 0;
    if (edit) {
        c.data_blk = data_block(img, 5);
        // The snapshot's own extent-reference tree, left empty, comes first because the snapshot's
        // metadata record has to store its address.
        recs = default_records(c.data_blk, img.build_btree({}, fs));
        (*edit)(recs);
        fs.subtype = OBJ_SUBTYPE_SNAP_META_TREE;
        // A volume without snapshot records gets no such tree, and its superblock field holds 0.
        snap_tree = recs.snap.empty() ? 0 : img.build_btree(sorted_entries(recs.snap), fs);
    }
    fs.subtype = OBJ_SUBTYPE_FSTREE;
    // This tree's nodes have ids instead of addresses, so it must be built before the volume's
    // object map. Even an empty tree has a root node, so that map holds at least one entry.
    fs.storage = Storage::Virtual;
    fs.per_node = recs.per_node;
    uint64_t root_tree = img.build_btree(sorted_entries(recs.fs), fs);
    std::map<std::pair<uint64_t, uint64_t>, std::vector<uint8_t>> vol_map;
    for (auto [oid, blk] : img.virtual_nodes)
        vol_map[{oid, img.xid()}] = omap_val(0, img.bs(), blk);
    c.vol_omap = img.build_omap(vol_map);
    fs.subtype = OBJ_SUBTYPE_EXTENTREF_TREE;
    fs.storage = Storage::Physical;
    uint64_t extref_tree = img.build_btree(sorted_entries(recs.extref), fs);
    c.extref_tree = extref_tree;
    fs.per_node = 0;
    // The superblock follows its trees and object map, because it stores the addresses of all of
    // them.
    c.vsb_blk = img.alloc();
    img.header(c.vsb_blk, kVolOid, img.xid(), OBJ_TYPE_FS, 0);
    uint8_t *v = img.block(c.vsb_blk);
    std::memcpy(v + 32, "ZESB", 4);
    put_le32(v, 116, 2);  // a virtual B-tree
    put_le32(v, 120, 0x40000002);
    put_le32(v, 124, 0x40000002);
    put_le64(v, 128, c.vol_omap);
    put_le64(v, 136, root_tree);
    put_le64(v, 144, extref_tree);
    put_le64(v, 176, edit ? recs.next_obj_id : 16);
    if (edit)
        put_le64(v, 184, recs.num_files);
    put_le64(v, 152, snap_tree);
    put_le64(v, 264, 1);  // unencrypted
    for (int i = 0; i < 16; i++)
        v[240 + i] = static_cast<uint8_t>(0xA0 + i);  // zemt_vol_uuid
    std::memcpy(v + 272, "fsck_kit", 8);              // zemt_formatted_by.id
    std::memcpy(v + 704, "kit", 3);                   // zemt_volname
    put_le32(v, 960, 3);                              // zemt_next_doc_id
    img.seal(c.vsb_blk);
    // With edit the data block was made before the records, since they name its address. Otherwise
    // it is made here.
    if (!edit)
        c.data_blk = data_block(img, 3);
    // All ones first passes as an ordinary override and is then replaced, so any other non-zero
    // value is used as a block number as it stands.
    uint64_t target = vsb_target_override ? vsb_target_override : c.vsb_blk;
    if (vsb_target_override == ~0ull)
        target = c.data_blk;
    uint64_t omap = img.build_omap({{{kVolOid, img.xid()}, omap_val(vsb_flags, img.bs(), target)}});
    img.sb().nx_omap_oid = omap;
    img.sb().nx_fs_oid[0] = kVolOid;
    // Has to come before finish(), as that writes the container superblock, including the object
    // map and the volume slot set just above.
    add_container_objects(img, 0);
    img.finish();
    return c;
}

// Newest checkpoint superblock's block.
uint64_t newest_cp(Image &img)
{
    // Reads the superblock kept in memory, so damage patched into block 0 does not change the
    // answer. Index 0 with length 2 gives the block after kDescBase.
    const nx_superblock_t &sb = img.sb();
    return kDescBase + (sb.nx_xp_desc_index + sb.nx_xp_desc_len - 1) % kDescBlocks;
}

// Gives the space manager one chunk-info block and a bitmap per chunk, in
// its internal pool, marking every block the kit used so far as allocated.
void add_bitmaps(Image &img)
{
    // Taking one more block shows how far allocation has come. The bits set below cover each block
    // before this one, which takes in the checkpoint areas and the pool itself.
    const uint64_t frontier = img.alloc();
    const uint64_t smb = img.find_ephemeral(kSpacemanOid);
    uint8_t *sm = img.block(smb);
    const uint32_t bs = img.bs();
    const uint64_t ip_base = le64(sm, offsetof(spaceman_phys_t, sm_ip_start));
    const uint64_t chunks = le64(sm, offsetof(spaceman_phys_t, sm_dev) + offsetof(spaceman_device_t, sd_chunk_count));
    const uint32_t bpc = le32(sm, offsetof(spaceman_phys_t, sm_chunk_blocks));
    const uint32_t nbm = le32(sm, offsetof(spaceman_phys_t, sm_ip_bm_blocks));
    // The address array goes behind the 2-byte indexes, rounded up to 8. An index array at 344
    // with one entry ends at 346, so the addresses start at 352.
    const uint32_t addr_off = (le32(sm, offsetof(spaceman_phys_t, sm_ip_bm_index_offset)) + 2 * nbm + 7) & ~7u;
    const uint64_t cib = ip_base;
    put_le32(sm, offsetof(spaceman_phys_t, sm_dev) + offsetof(spaceman_device_t, sd_addr_offset), addr_off);
    put_le64(sm, addr_off, cib);
    std::memset(img.block(cib), 0, bs);
    img.header(cib, cib, img.xid(), OBJ_PHYSICAL | OBJ_TYPE_SPACEMAN_CIB, 0);
    put_le32(img.block(cib), offsetof(cib_phys_t, cib_chunk_info_count), static_cast<uint32_t>(chunks));
    for (uint64_t c = 0; c < chunks; c++) {
        // The pool's first block is the chunk-info block; the bitmap of chunk c is block 1 + c
        // behind it.
        const uint64_t bm = ip_base + 1 + c;
        uint8_t *e = img.block(cib) + sizeof(cib_phys_t) + c * sizeof(chunk_info_t);
        const uint64_t first = c * bpc;
        // The last chunk may be shorter. With 32768 blocks per chunk, a container of 40000 leaves
        // 7232 for the second.
        const uint64_t n = std::min<uint64_t>(bpc, img.nblocks() - first);
        uint32_t used = 0;
        std::memset(img.block(bm), 0, bs);
        // One bit per block, lowest bit first: block 10 of a chunk is bit 2 of byte 1. Chunks that
        // start behind the frontier keep an empty bitmap.
        for (uint64_t b = first; b < first + n && b < frontier; b++, used++)
            img.block(bm)[(b - first) / 8] |= static_cast<uint8_t>(1u << ((b - first) % 8));
        put_le64(e, offsetof(chunk_info_t, ci_xid), img.xid());
        put_le64(e, offsetof(chunk_info_t, ci_addr), first);
        put_le32(e, offsetof(chunk_info_t, ci_block_count), static_cast<uint32_t>(n));
        put_le32(e, offsetof(chunk_info_t, ci_free_count), static_cast<uint32_t>(n - used));
        put_le64(e, offsetof(chunk_info_t, ci_bitmap_addr), bm);
    }
    img.seal(cib);
    // finish() sealed the space manager before these fields were added, so it needs a new
    // checksum. The bitmaps have no object header and get none.
    img.seal(smb);
}

// Patches the newest checkpoint superblock and block 0 alike.
void patch_sb(Image &img, uint32_t off, uint32_t width, uint64_t value, bool reseal)
{
    kit_patch(img, 0, off, width, value, reseal);
    kit_patch(img, newest_cp(img), off, width, value, reseal);
}

// The multi-level container object map: one level tree and a change tree.
void build_mtree_container(Image &img)
{
    std::vector<Entry> level, change;
    for (uint32_t i = 0; i < 4; i++)
        level.push_back({omap_key(0x3000 + i, img.xid()), omap_val(0, img.bs(), data_block(img, i)), false});
    // The change tree names one id of the level tree, 0x3001, by its key alone.
    change.push_back({omap_key(0x3001, img.xid()), {}, true});
    TreeShape sh;
    sh.bt_flags = 0x04;
    uint64_t l0 = img.build_btree(level, sh);
    TreeShape ch = sh;
    // An ephemeral tree returns an object id and not a block, so the change tree is found through
    // the checkpoint maps. It has to exist before finish() writes them.
    ch.storage = Storage::Ephemeral;
    uint64_t change_root = img.build_btree(change, ch);
    uint64_t mt = img.build_mtree(OBJ_SUBTYPE_OMAP, 16, 16, 0x14, {l0}, change_root);
    img.sb().nx_omap_oid = img.build_omap_mtree(mt);
    add_container_objects(img, 0);
    img.finish();
}

// Serves the usage text only. make_fixture() picks its branch by comparing names itself, so a new
// row needs an entry here and a branch there.
const std::vector<Fixture> kFixtures = {
    {"clean", "a container with no volume, as freshly made"},
    {"clean-8k", "as clean, with 8 KiB blocks"},
    {"clean-mtree", "as clean, the object map a multi-level tree"},
    {"clean-volume", "a container with one unencrypted volume"},
    {"clean-volume-bitmaps", "as clean-volume, its space manager with a chunk-info block and bitmaps"},
    {"records-volume", "a volume with directories, a file with an extent, and a snapshot"},
    {"filled-volume", "a volume made and filled by the volume layer: files, directories, links, attributes, "
                      "a purgatory entry, a snapshot"},
    {"filled-volume-nosnap", "as filled-volume, without its snapshot"},
    {"filled-vsb-index", "filled-volume, zemt_fs_index 1 in slot 0"},
    {"filled-vsb-name", "filled-volume, zemt_volname 256 bytes without a NUL"},
    {"filled-vsb-rocompat", "filled-vsb-index and filled-vsb-name, with a read-only-compatible feature"},
    {"filled-vsb-case", "filled-volume, case-insensitive"},
    {"filled-vsb-files", "filled-volume, zemt_num_files one too many"},
    {"filled-vsb-next-id", "filled-volume, zemt_next_obj_id 4"},
    {"filled-ino-flags", "filled-volume, the file \"small\"'s internal_flags 4"},
    {"filled-xf-short", "filled-volume, the data-stream field of \"small\" 8 bytes"},
    {"filled-pext-zero", "filled-volume, its first physical extent of length 0"},
    {"filled-snap-name", "filled-volume, the snapshot's name one letter off"},
    {"filled-drec-nul", "filled-volume, the directory record of \"small\" without its NUL"},
    {"filled-snap-short", "filled-volume, the snapshot value 60 bytes with name_len 200"},
    {"filled-snap-self", "filled-volume, a snapshot record in the extent-ref tree naming that tree"},
    {"vsb-index", "records-volume, zemt_fs_index 1 in slot 0"},
    {"vsb-name", "records-volume, zemt_volname 256 bytes without a NUL"},
    {"vsb-rocompat", "vsb-index and vsb-name, with a read-only-compatible feature"},
    {"vsb-case", "records-volume, case-insensitive"},
    {"vsb-files", "records-volume, zemt_num_files one too many"},
    {"vsb-next-id", "records-volume, zemt_next_obj_id 4"},
    {"ino-flags", "records-volume, the file's internal_flags 4"},
    {"xf-short", "records-volume, the file's data-stream field 8 bytes"},
    {"pext-zero", "records-volume, a physical extent of length 0"},
    {"snap-name", "records-volume, the snapshot's name one letter off"},
    {"snap-short", "records-volume, the snapshot value 60 bytes with name_len 200"},
    {"snap-self", "records-volume, a snapshot record in the extent-ref tree naming that tree"},
    {"drec-nul", "records-volume, the directory record's name without its NUL"},
    {"omap-to-data", "the volume's mapping points at a data block"},
    {"omap-deleted", "the volume's newest mapping is flagged deleted"},
    {"vsb-bad-cksum", "the volume superblock's checksum is wrong"},
    {"vsb-xid-ahead", "the volume superblock's xid is above the checkpoint's"},
    {"b0-random", "the first 4 KiB are random bytes"},
    {"b0-block-size", "block 0 says nx_block_size 1000"},
    {"b0-cksum", "a byte of block 0 flipped, not resealed"},
    {"b0-cksum-desc", "as b0-cksum, nx_xp_desc_blocks 4"},
    {"b0-incompat", "nx_incompatible_features 0x20"},
    {"b0-fs-oid", "nx_fs_oid slot 50 holds 5"},
    {"b0-rocompat-level", "a read-only-compatible feature and a wrong root level"},
    {"cp-newest-cksum", "two checkpoints, the newest superblock's checksum wrong"},
    {"cp-all-cksum", "two checkpoints, both superblocks' checksums wrong"},
    {"cp-newest-map-count", "two checkpoints, the newest map's cpm_count 0"},
    {"reaper-tail", "the reaper has a tail but no head"},
    {"reaper-flags", "the reaper's flags are 0"},
    {"reaper-map-type", "the reaper's map entry says type 0x80000012"},
    {"sm-bpc", "the space manager says 1000 blocks per chunk"},
    {"sm-cksum", "the space manager's checksum is wrong"},
    {"sm-array", "the space manager's bitmap array starts past its end"},
    {"omap-snap-count", "om_snap_count 2 with om_flags 1"},
    {"omap-key-order", "two keys of the object map's leaf root swapped"},
    {"omap-ov-size", "an object-map entry's ov_size is 0"},
    {"omap-key-count", "the object map's root counts one key too many"},
    {"omap-level", "a two-level object map whose root says level 3"},
    {"omap-self-child", "an object-map index node whose first child is itself"},
    {"omap-unbalanced", "an object-map root over a leaf and a level-1 index"},
    {"omap-random-root", "om_tree_oid names a block of random bytes"},
    {"reap-list-loop", "a reap list whose next is itself, the reaper counting none"},
};

// One change to a filled volume, found through its object maps and made in
// place; the changed block is resealed.
bool make_filled_row(const std::string &row, Image *img)
{
    // The row name arrives without its "filled-" prefix. An unknown one is refused only after the
    // volume has been built.
    std::string why;
    if (!make_filled_volume(img, FilledOptions{}, &why)) {
        std::fprintf(stderr, "fsck_fixture: filled-volume: %s\n", why.c_str());
        return false;
    }
    FilledLayout l;
    if (!locate_filled(*img, &l)) {
        std::fprintf(stderr, "fsck_fixture: filled-volume: records not found\n");
        return false;
    }
    const uint64_t vb = l.vsb_blk;
    auto vsb = [&](uint32_t off, uint32_t width, uint64_t value) { kit_patch(*img, vb, off, width, value, true); };
    if (row == "vsb-index" || row == "vsb-rocompat")
        vsb(36, 4, 1);
    if (row == "vsb-name" || row == "vsb-rocompat") {
        std::memset(img->block(vb) + 704, 'v', 256);
        img->seal(vb);
    }
    if (row == "vsb-rocompat")
        vsb(48, 8, 1);
    if (row == "vsb-case")
        vsb(56, 8, 1);
    if (row == "vsb-files")
        vsb(184, 8, le64(img->block(vb), 184) + 1);
    if (row == "vsb-next-id")
        vsb(176, 8, 4);
    // Superblock rows stop here, each patch being resealed already. A "vsb-" name that matched
    // none of them is refused instead of being tried as a record row.
    if (row.rfind("vsb-", 0) == 0)
        return row == "vsb-index" || row == "vsb-name" || row == "vsb-rocompat" || row == "vsb-case" ||
               row == "vsb-files" || row == "vsb-next-id";

    // The stored name includes its NUL and find_record() compares the whole length, so the NUL
    // belongs to the search. Id 2 is the root directory.
    const FilledRecord *drec = find_record(*img, l.fs, 2, JOBJ_DIR_RECORD, std::string("small") + '\0');
    if (!drec)
        return false;
    // The directory record's value begins with the id of the file it names, which leads to the
    // inode.
    const uint64_t small = le64(img->block(drec->block), drec->val_off);
    const FilledRecord *target = nullptr;
    if (row == "ino-flags" || row == "xf-short") {
        target = find_record(*img, l.fs, small, JOBJ_INODE);
        if (!target)
            return false;
        uint8_t *v = img->block(target->block) + target->val_off;
        if (row == "ino-flags") {
            put_le64(v, offsetof(inode_val_t, internal_flags), 4);
        } else {
            // The fields follow the fixed inode value: a 4-byte head with the count, then 4-byte
            // descriptors with the type in byte 0 and the size at byte 2. The second descriptor's
            // size is thus at xf + 10.
            const uint32_t xf = sizeof(inode_val_t);
            if (target->val_len < xf + 4)
                return false;
            const uint16_t n = le16(v, xf);
            bool done = false;
            // A descriptor is read only if it ends inside the value, whatever the count says.
            for (uint16_t i = 0; i < n && !done && xf + 4 + 4 * (i + 1) <= target->val_len; i++) {
                if (v[xf + 4 + 4 * i] == INO_EXT_TYPE_DSTREAM) {
                    put_le16(v, xf + 4 + 4 * i + 2, 8);
                    done = true;
                }
            }
            if (!done)
                return false;
        }
    } else if (row == "drec-nul") {
        target = drec;
        // The key's last byte is the name's NUL. Its length stays as it was, so the table entry
        // still fits.
        img->block(drec->block)[drec->key_off + drec->key_len - 1] = '!';
    } else if (row == "pext-zero") {
        target = l.extref.empty() ? nullptr : &l.extref[0];
        if (!target)
            return false;
        uint8_t *v = img->block(target->block) + target->val_off;
        // The kind sits in the top four bits and the length below them, so shifting the kind alone
        // leaves a length of 0.
        put_le64(v, offsetof(phys_ext_val_t, len_and_kind), uint64_t(PEXT_KIND_NEW) << 60);
    } else if (row == "snap-name") {
        target = find_record(*img, l.snap, 0, JOBJ_SNAP_METADATA);
        // The name starts right behind the fixed value. At least four of its bytes must be there,
        // because the fourth is the one replaced.
        if (!target || target->val_len < sizeof(snap_metadata_val_t) + 4)
            return false;
        img->block(target->block)[target->val_off + sizeof(snap_metadata_val_t) + 3] = 'q';
    } else {
        return false;
    }
    // The vsb rows have returned by now, so target is set and a single seal serves the remaining
    // rows.
    img->seal(target->block);
    return true;
}

} // namespace

const std::vector<Fixture> &fixtures()
{
    return kFixtures;
}

// Builds the named row into img. Patches come after the builder, because finish() would otherwise
// overwrite or reseal what they changed. Returns false for an unknown name or when the volume
// layer could not make its volume.
bool make_fixture(const std::string &name, Image *img)
{
    const uint64_t bs = img->bs();
    auto ephemeral = [&](uint64_t oid) { return img->find_ephemeral(oid); };
    if (name == "clean") {
        build_empty(*img);
    } else if (name == "clean-8k") {
        *img = Image(8192, 1024);
        build_empty(*img);
    } else if (name == "clean-mtree") {
        build_mtree_container(*img);
    } else if (name == "clean-volume") {
        build_clean(*img);
    } else if (name == "clean-volume-bitmaps") {
        build_clean(*img);
        add_bitmaps(*img);
    } else if (name == "filled-volume" || name == "filled-volume-nosnap") {
        FilledOptions opt;
        opt.snapshot = name == "filled-volume";
        std::string why;
        if (!make_filled_volume(img, opt, &why)) {
            std::fprintf(stderr, "fsck_fixture: %s: %s\n", name.c_str(), why.c_str());
            return false;
        }
    } else if (name == "filled-snap-short" || name == "filled-snap-self") {
        FilledOptions opt;
        opt.damage = name == "filled-snap-short" ? FilledDamage::snap_short : FilledDamage::snap_self;
        std::string why;
        if (!make_filled_volume(img, opt, &why)) {
            std::fprintf(stderr, "fsck_fixture: %s: %s\n", name.c_str(), why.c_str());
            return false;
        }
        // As committed: the record lies in the extent-ref tree the volume
        // superblock names, and names that tree.
        FilledLayout l;
        // Only this row is checked again. Its record stores an address taken before the commit,
        // and would name an old block if the tree had moved since.
        if (name == "filled-snap-self") {
            const FilledRecord *self =
                locate_filled(*img, &l) ? find_record(*img, l.extref, 0, JOBJ_SNAP_METADATA) : nullptr;
            const uint64_t tree = le64(img->block(l.vsb_blk), 144);
            if (!self || self->val_len < sizeof(snap_metadata_val_t) ||
                le64(img->block(self->block), self->val_off + offsetof(snap_metadata_val_t, extentref_tree_oid)) !=
                    tree) {
                std::fprintf(stderr, "fsck_fixture: %s: the record does not name its own tree\n", name.c_str());
                return false;
            }
        }
    } else if (name.rfind("filled-", 0) == 0) {
        // This takes any remaining "filled-" name, so the rows with their own branches have to be
        // tested first.
        return make_filled_row(name.substr(7), img);
    } else if (name == "records-volume" || name == "vsb-index" || name == "vsb-name" || name == "vsb-rocompat" ||
               name == "vsb-case" || name == "vsb-files" || name == "vsb-next-id" || name == "ino-flags" ||
               name == "xf-short" || name == "pext-zero" || name == "snap-name" || name == "snap-short" ||
               name == "snap-self" || name == "drec-nul") {
        using namespace records;
        constexpr uint64_t kSelf = 0x5E1F5E1F;  // stands for the extent-ref tree's own address
        // Runs inside build_clean(), before the trees exist. For the superblock rows and for
        // records-volume it changes nothing.
        RecordEdit edit = [&](RecordSet &r) {
            // Positions as default_records() fills them: 2 is the file's inode and 3 its directory
            // record.
            Rec &file = r.fs[2];
            if (name == "ino-flags")
                p64(file.val, offsetof(inode_val_t, internal_flags), 4);
            if (name == "xf-short") {
                // The data stream's field is the second: size 40 -> 8.
                p16(file.val, sizeof(inode_val_t) + 4 + 4 + 2, 8);
            }
            if (name == "drec-nul")
                r.fs[3].key.back() = '!';
            if (name == "pext-zero")
                p64(r.extref[0].val, offsetof(phys_ext_val_t, len_and_kind), uint64_t(PEXT_KIND_NEW) << 60);
            if (name == "snap-name")
                r.snap[0].val[sizeof(snap_metadata_val_t) + 3] = 'q';
            if (name == "snap-short") {
                r.snap[0].val.resize(60);
                p16(r.snap[0].val, offsetof(snap_metadata_val_t, name_len), 200);
            }
            if (name == "snap-self") {
                // Transaction 6 keeps this key apart from the default snapshot's 5.
                Rec self = snap_meta(6, "self");
                p64(self.val, offsetof(snap_metadata_val_t, extentref_tree_oid), kSelf);
                r.extref.push_back(self);
            }
        };
        Clean c = build_clean(*img, 0, 0, &edit);
        if (name == "snap-self") {
            // Point the record at the tree that holds it.
            uint8_t *node = img->block(c.extref_tree);
            // The tree's address was not known when the record was made. The search tries each
            // byte offset, so it does not depend on where the node placed the value.
            for (uint32_t at = 0; at + 8 <= bs; at++)
                if (le64(node, at) == kSelf)
                    put_le64(node, at, c.extref_tree);
            img->seal(c.extref_tree);
        }
        // Each call reseals the superblock, so one row can combine several of these patches, as
        // vsb-rocompat does.
        auto vsb = [&](uint32_t off, uint32_t width, uint64_t value) { kit_patch(*img, c.vsb_blk, off, width, value, true); };
        if (name == "vsb-index" || name == "vsb-rocompat")
            vsb(36, 4, 1);
        if (name == "vsb-name" || name == "vsb-rocompat") {
            std::memset(img->block(c.vsb_blk) + 704, 'v', 256);
            img->seal(c.vsb_blk);
        }
        if (name == "vsb-rocompat")
            vsb(48, 8, 1);
        if (name == "vsb-case")
            vsb(56, 8, 1);
        if (name == "vsb-files")
            vsb(184, 8, 2);
        if (name == "vsb-next-id")
            vsb(176, 8, 4);
    } else if (name == "omap-to-data") {
        build_clean(*img, ~0ull);
    } else if (name == "omap-deleted") {
        build_clean(*img, 0, 1);
    } else if (name == "vsb-bad-cksum") {
        Clean c = build_clean(*img);
        // The byte lies outside the fields that build_clean() fills, and the block is not
        // resealed, so the checksum is all that is wrong.
        kit_patch(*img, c.vsb_blk, 1000, 1, 0x5a, false);
    } else if (name == "vsb-xid-ahead") {
        Clean c = build_clean(*img);
        kit_patch(*img, c.vsb_blk, 16, 8, img->xid() + 1, true);
    } else if (name == "b0-random") {
        // The container is complete before its first block is overwritten, so the checkpoint
        // superblock is still intact. The start value is fixed, which gives the same bytes on each
        // run.
        build_empty(*img);
        uint32_t x = 0x12345678;
        for (uint32_t i = 0; i < 4096; i++) {
            x = x * 1103515245 + 12345;
            img->block(0)[i] = static_cast<uint8_t>(x >> 16);
        }
    } else if (name == "b0-block-size") {
        build_empty(*img);
        kit_patch(*img, 0, 36, 4, 1000, true);
    } else if (name == "b0-cksum" || name == "b0-cksum-desc") {
        build_empty(*img);
        img->block(0)[2000] ^= 0x40;
        // Resealing here would repair the checksum that the line above has just broken.
        if (name == "b0-cksum-desc")
            kit_patch(*img, 0, 104, 4, 4, false);
    } else if (name == "b0-incompat") {
        build_empty(*img);
        kit_patch(*img, 0, 64, 8, 0x20, true);
    } else if (name == "b0-fs-oid") {
        build_empty(*img);
        // The slots start at byte 184 with 8 bytes each, so slot 50 is at 584.
        kit_patch(*img, 0, 184 + 8 * 50, 8, 5, true);
    } else if (name == "b0-rocompat-level" || name == "omap-level") {
        // Six mappings at three per node make two leaves under a root whose true level is 1.
        uint64_t om = build_empty(*img, 6, 3);
        uint64_t root = le64(img->block(om), 48);
        kit_patch(*img, root, 34, 2, 3, true);
        if (name == "b0-rocompat-level")
            kit_patch(*img, 0, 56, 8, 1, true);
    } else if (name == "cp-newest-cksum" || name == "cp-all-cksum" || name == "cp-newest-map-count") {
        build_empty(*img);
        // Has to be read before copy_forward(), which moves the index that newest_cp() works from.
        uint64_t older = newest_cp(*img);
        img->copy_forward();
        uint64_t newest = newest_cp(*img);
        if (name == "cp-newest-map-count") {
            // The checkpoint has one map, and it lies directly before its superblock.
            kit_patch(*img, newest - 1, 36, 4, 0, true);
        } else {
            img->block(newest)[1400] ^= 1;
            if (name == "cp-all-cksum")
                img->block(older)[1400] ^= 1;
        }
    } else if (name == "reaper-tail") {
        build_empty(*img);
        // Byte 56 is the tail. The head at byte 48 is still 0, because build_empty() was asked for
        // no reap list.
        kit_patch(*img, ephemeral(kReaperOid), 56, 8, 0x999, true);
    } else if (name == "reaper-flags") {
        build_empty(*img);
        kit_patch(*img, ephemeral(kReaperOid), 64, 4, 0, true);
    } else if (name == "reaper-map-type") {
        build_empty(*img);
        uint64_t map = kDescBase + img->sb().nx_xp_desc_index;
        const uint8_t *p = img->block(map);
        // Only the map's entry changes; the reaper's own header keeps its true type, so the two
        // disagree.
        for (uint32_t i = 0; i < le32(p, 36); i++)
            if (le64(p, 40 + 40 * i + 24) == kReaperOid)
                kit_patch(*img, map, 40 + 40 * i, 4, 0x80000012, true);
    } else if (name == "sm-bpc") {
        build_empty(*img);
        kit_patch(*img, ephemeral(kSpacemanOid), 36, 4, 1000, true);
    } else if (name == "sm-cksum") {
        build_empty(*img);
        img->block(ephemeral(kSpacemanOid))[3000] ^= 0x10;
    } else if (name == "sm-array") {
        build_empty(*img);
        kit_patch(*img, ephemeral(kSpacemanOid), 324, 4, bs, true);
    } else if (name == "omap-snap-count") {
        uint64_t om = build_empty(*img, 2);
        // The first patch skips the checksum because the second reseals the same block with both
        // changes in it.
        kit_patch(*img, om, 32, 4, 1, false);
        kit_patch(*img, om, 36, 4, 2, true);
    } else if (name == "omap-key-order") {
        uint64_t om = build_empty(*img, 3);
        uint64_t root = le64(img->block(om), 48);
        uint8_t *p = img->block(root);
        uint8_t *keys = p + 56 + le16(p, 42);
        uint8_t tmp[16];
        // Exchanges the key bytes and leaves the table alone, so the first two entries are out of
        // order and each key now sits with the other's value.
        std::memcpy(tmp, keys + le16(p, 56), 16);
        std::memcpy(keys + le16(p, 56), keys + le16(p, 60), 16);
        std::memcpy(keys + le16(p, 60), tmp, 16);
        img->seal(root);
    } else if (name == "omap-ov-size") {
        uint64_t om = build_empty(*img, 3);
        uint64_t root = le64(img->block(om), 48);
        uint8_t *p = img->block(root);
        // Finds the second entry's value through its table entry. In a 4096-byte root that value
        // has offset 32 and starts at 4024, which puts its size field at 4028.
        kit_patch(*img, root, static_cast<uint32_t>(bs - 40 - le16(p, 56 + 4 + 2) + 4), 4, 0, true);
    } else if (name == "omap-key-count") {
        uint64_t om = build_empty(*img, 3);
        uint64_t root = le64(img->block(om), 48);
        // The trailer's key count is at byte 24 of the last 40. The tree has three keys, so 4 is
        // one too many.
        kit_patch(*img, root, static_cast<uint32_t>(bs - 40 + 24), 8, 4, true);
    } else if (name == "omap-self-child" || name == "omap-unbalanced") {
        // Eight mappings at two per node give four leaves, two level-1 nodes and a root, so the
        // root's first child is an index node.
        uint64_t om = build_empty(*img, 8, 2);
        uint64_t root = le64(img->block(om), 48);
        uint64_t index = child_of(*img, root, 0);
        if (name == "omap-self-child")
            set_child(*img, index, 0, index);
        else
            set_child(*img, root, 0, child_of(*img, index, 0));
    } else if (name == "omap-random-root") {
        uint64_t om = build_empty(*img, 2);
        // A block taken after finish() is enough here, since only the object map's pointer has to
        // lead to it.
        uint64_t junk = img->alloc();
        uint32_t x = 0xC0FFEE;
        for (uint32_t i = 0; i < bs; i++) {
            x = x * 1103515245 + 12345;
            img->block(junk)[i] = static_cast<uint8_t>(x >> 16);
        }
        kit_patch(*img, om, 48, 8, junk, true);
    } else if (name == "reap-list-loop") {
        // The list's next id is its own, which closes the loop.
        build_empty(*img, 0, 0, kReapListOid);
    } else {
        return false;
    }
    return true;
}

// Makes a volume of any size by adding records to the default ones, and returns how many records
// its three trees hold. Ten files and two snapshots give 46 + 11 + 4 = 61.
uint64_t make_records_volume(Image &img, uint64_t files, uint32_t snapshots)
{
    using namespace records;
    // Set before anything is built, because headers and mappings copy the current transaction id.
    // Snapshots take ids from 1 upward, so at most 63 stay below it.
    img.set_xid(64);  // room below it for the snapshots' transactions
    uint64_t count = 0;
    RecordEdit edit = [&](RecordSet &r) {
        // Inodes with a name and a data stream are larger than the 64 bytes build_btree() guesses,
        // so the leaf size is given instead.
        r.per_node = 20;
        // The default snapshot goes, because the ones added below number their transactions
        // themselves and would meet its 5.
        r.snap.clear();
        for (uint64_t i = 0; i < files; i++) {
            // Ids from 100 stay clear of the default file's 20.
            const uint64_t oid = 100 + i;
            const std::string name = "f" + std::to_string(i);
            Rec in = inode(oid);
            Bytes nm(name.begin(), name.end());
            nm.push_back(0);
            add_xfields(in, {{INO_EXT_TYPE_NAME, nm}, {INO_EXT_TYPE_DSTREAM, dstream(4096, 4096)}});
            Rec ext = fext(4096, 0);
            // fext() is not told the file's id, so the key's first word is replaced to give this
            // file its own extent. The data-stream record below is treated the same way.
            p64(ext.key, 0, jk(oid, JOBJ_FILE_EXTENT));
            Rec ds = dstream_id();
            p64(ds.key, 0, jk(oid, JOBJ_DSTREAM_ID));
            r.fs.push_back(in);
            r.fs.push_back(drec(2, name, oid, 8));
            r.fs.push_back(ext);
            r.fs.push_back(ds);
            r.extref.push_back(pext(1'000'000 + i, 1, oid));
        }
        // Every snapshot's own extent-reference tree is the empty one.
        for (uint32_t s = 0; s < snapshots; s++) {
            const std::string name = "snap" + std::to_string(s);
            Rec meta = snap_meta(1 + s, name);
            p64(meta.val, offsetof(snap_metadata_val_t, extentref_tree_oid), r.snap_extref);
            r.snap.push_back(meta);
            r.snap.push_back(snap_name(name, 1 + s));
        }
        // The default file is still there and counts as one more.
        r.num_files = 1 + files;
        r.next_obj_id = 100 + files;
        // Counted inside the edit, as the record set belongs to build_clean() and is gone when
        // that returns. The default records are included.
        count = r.fs.size() + r.extref.size() + r.snap.size();
    };
    build_clean(img, 0, 0, &edit);
    return count;
}

} // namespace fsck_kit
