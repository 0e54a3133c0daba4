#include "tests/fsck/lib/fsck_kit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tools/fsck_zemt/fsck_le.h"

namespace fsck_kit {

std::vector<uint8_t> omap_key(uint64_t oid, uint64_t xid)
{
    std::vector<uint8_t> k(16);
    put_le64(k.data(), 0, oid);
    put_le64(k.data(), 8, xid);
    return k;
}

std::vector<uint8_t> omap_val(uint32_t flags, uint32_t size, uint64_t paddr)
{
    std::vector<uint8_t> v(16);
    put_le32(v.data(), 0, flags);
    put_le32(v.data(), 4, size);
    put_le64(v.data(), 8, paddr);
    return v;
}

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
    sb_.nx_xp_desc_len = 2;
    sb_.nx_max_file_systems = NX_MAX_FILE_SYSTEMS;
    sb_.nx_o.o_oid = NX_SUPERBLOCK_OID;
    sb_.nx_o.o_xid = xid_;
    sb_.nx_o.o_type = OBJ_EPHEMERAL | OBJ_TYPE_NX_SUPERBLOCK;
}

uint64_t Image::alloc()
{
    if (next_free_ >= nblocks_)
        throw std::runtime_error("kit image full");
    return next_free_++;
}

uint64_t Image::add_ephemeral(uint64_t oid, uint32_t type_word, uint32_t subtype, uint32_t size_blocks)
{
    if (data_next_ + size_blocks > kDataBlocks)
        throw std::runtime_error("checkpoint data area full");
    uint64_t b = kDataBase + data_next_;
    data_next_ += size_blocks;
    cpm_.push_back({type_word | OBJ_EPHEMERAL, size_blocks * bs_, oid, b});
    (void)subtype;
    return b;
}

void Image::header(uint64_t b, uint64_t oid, uint64_t xid, uint32_t type, uint32_t subtype)
{
    uint8_t *p = block(b);
    put_le64(p, 8, oid);
    put_le64(p, 16, xid);
    put_le32(p, 24, type);
    put_le32(p, 28, subtype);
}

void Image::seal(uint64_t b, uint32_t n)
{
    uint8_t *p = block(b);
    fletcher64_store(reinterpret_cast<obj_phys_t *>(p), p + 8, static_cast<size_t>(n) * bs_ - 8);
}

uint64_t Image::build_btree(const std::vector<Entry> &sorted, const TreeShape &sh)
{
    const uint32_t esize = sh.fixed ? 4 : 8;
    struct Node {
        std::vector<Entry> entries;
        uint64_t oid = 0;
        uint64_t blk = 0;
    };
    // Capacity of a leaf when not given: what fits in a root (the tightest).
    uint32_t per = sh.per_node;
    if (!per) {
        size_t one = esize + (sh.fixed ? sh.key_size + sh.val_size : 64);
        per = static_cast<uint32_t>((bs_ - 56 - 40) / one);
    }
    std::vector<std::vector<Entry>> level;
    for (size_t i = 0; i < sorted.size() || i == 0; i += per) {
        level.emplace_back(sorted.begin() + static_cast<long>(std::min(i, sorted.size())),
                           sorted.begin() + static_cast<long>(std::min(i + per, sorted.size())));
        if (sorted.empty())
            break;
    }
    uint16_t lvl = 0;
    uint64_t node_count = 0;
    uint32_t longest_key = 0, longest_val = 0;
    for (auto &e : sorted) {
        longest_key = std::max<uint32_t>(longest_key, static_cast<uint32_t>(e.key.size()));
        longest_val = std::max<uint32_t>(longest_val, static_cast<uint32_t>(e.val.size()));
    }
    for (;;) {
        bool root = level.size() == 1;
        std::vector<Entry> parents;
        for (auto &entries : level) {
            uint64_t oid, b;
            uint32_t type = (root ? 2 : 3);
            if (sh.storage == Storage::Physical) {
                b = alloc();
                oid = b;
                type |= OBJ_PHYSICAL;
            } else {
                oid = next_oid();
                b = add_ephemeral(oid, type, sh.subtype);
                type |= OBJ_EPHEMERAL;
            }
            node_count++;
            uint8_t *p = block(b);
            std::memset(p, 0, bs_);
            header(b, oid, xid_, type, sh.subtype);
            uint16_t flags = (root ? 1 : 0) | (lvl == 0 ? 2 : 0) | (sh.fixed ? 4 : 0);
            put_le16(p, 32, flags);
            put_le16(p, 34, lvl);
            put_le32(p, 36, static_cast<uint32_t>(entries.size()));
            uint32_t toc_len = static_cast<uint32_t>(entries.size()) * esize;
            put_le16(p, 40, 0);
            put_le16(p, 42, static_cast<uint16_t>(toc_len));
            uint32_t value_end = bs_ - (root ? 40 : 0);
            uint32_t kpos = 0, vused = 0;
            uint8_t *karea = p + 56 + toc_len;
            for (size_t i = 0; i < entries.size(); i++) {
                const Entry &e = entries[i];
                uint8_t *toc = p + 56 + i * esize;
                if (!e.key.empty())
                    std::memcpy(karea + kpos, e.key.data(), e.key.size());
                uint16_t voff;
                if (e.no_value) {
                    voff = 0xFFFE;
                } else {
                    vused += static_cast<uint32_t>(e.val.size());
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
                kpos += static_cast<uint32_t>(e.key.size());
            }
            int64_t free_len = static_cast<int64_t>(value_end) - 56 - toc_len - kpos - vused;
            if (free_len < 0)
                throw std::runtime_error("node overflow");
            put_le16(p, 44, static_cast<uint16_t>(kpos));
            put_le16(p, 46, static_cast<uint16_t>(free_len));
            put_le16(p, 48, 0xFFFF);
            put_le16(p, 52, 0xFFFF);
            if (root) {
                uint8_t *t = p + bs_ - 40;
                put_le32(t, 0, sh.bt_flags);
                put_le32(t, 4, bs_);
                put_le32(t, 8, sh.fixed ? sh.key_size : 0);
                put_le32(t, 12, sh.fixed ? sh.val_size : 0);
                put_le32(t, 16, longest_key);
                put_le32(t, 20, longest_val);
                put_le64(t, 24, sorted.size());
                put_le64(t, 32, node_count);
            }
            seal(b);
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
        level.clear();
        for (size_t i = 0; i < parents.size(); i += per)
            level.emplace_back(parents.begin() + static_cast<long>(i),
                               parents.begin() + static_cast<long>(std::min(i + per, parents.size())));
        lvl++;
    }
}

uint64_t Image::build_mtree(uint32_t subtype, uint32_t key_size, uint32_t val_size, uint32_t btflags,
                            const std::vector<uint64_t> &roots, uint64_t change_root, uint32_t max_levels)
{
    uint64_t b = alloc();
    std::memset(block(b), 0, bs_);
    header(b, b, xid_, OBJ_PHYSICAL | OBJ_TYPE_MTREE, subtype);
    uint8_t *p = block(b);
    put_le32(p, 36, btflags);
    put_le32(p, 40, bs_);
    put_le32(p, 44, key_size);
    put_le32(p, 48, val_size);
    put_le32(p, 56, static_cast<uint32_t>(roots.size()));
    put_le32(p, 60, max_levels);
    put_le32(p, 64, 0);
    put_le64(p, 72, change_root);
    for (size_t i = 0; i < roots.size(); i++)
        put_le64(p, 144 + 8 * i, roots[i]);
    seal(b);
    return b;
}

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

void Image::set_checkpoint(uint32_t desc_index, uint32_t desc_len, uint32_t per_map)
{
    sb_.nx_xp_desc_index = desc_index % kDescBlocks;
    sb_.nx_xp_desc_len = desc_len;
    per_map_ = per_map;
}

void Image::write_checkpoint()
{
    const uint32_t maps = sb_.nx_xp_desc_len - 1;
    const uint32_t fit = (bs_ - 40) / 40;
    const uint32_t per = per_map_ ? std::min(per_map_, fit) : fit;
    if (static_cast<uint64_t>(maps) * per < cpm_.size())
        throw std::runtime_error("checkpoint maps too small");
    size_t next = 0;
    for (uint32_t m = 0; m < maps; m++) {
        uint64_t b = kDescBase + (sb_.nx_xp_desc_index + m) % kDescBlocks;
        uint8_t *p = block(b);
        std::memset(p, 0, bs_);
        header(b, b, xid_, 0x4000000C, 0);
        size_t n = std::min<size_t>(per, cpm_.size() - next);
        put_le32(p, 32, m + 1 == maps ? 1 : 0);  // last map of the checkpoint
        put_le32(p, 36, static_cast<uint32_t>(n));
        for (size_t i = 0; i < n; i++, next++) {
            uint8_t *e = p + 40 + 40 * i;
            put_le32(e, 0, cpm_[next].type);
            put_le32(e, 8, cpm_[next].size);
            put_le64(e, 24, cpm_[next].oid);
            put_le64(e, 32, cpm_[next].paddr);
        }
        seal(b);
    }
    sb_.nx_xp_data_len = static_cast<uint32_t>(data_next_);
    sb_.nx_o.o_xid = xid_;
    sb_.nx_next_xid = xid_ + 1;
    uint64_t cpsb = kDescBase + (sb_.nx_xp_desc_index + maps) % kDescBlocks;
    std::memset(block(0), 0, bs_);
    std::memcpy(block(0), &sb_, sizeof sb_);
    seal(0);
    std::memset(block(cpsb), 0, bs_);
    std::memcpy(block(cpsb), &sb_, sizeof sb_);
    seal(cpsb);
}

void Image::finish()
{
    for (auto &c : cpm_)
        seal(c.paddr, c.size / bs_);
    write_checkpoint();
}

void Image::copy_forward()
{
    sb_.nx_xp_desc_index = (sb_.nx_xp_desc_index + sb_.nx_xp_desc_len) % kDescBlocks;
    xid_++;
    write_checkpoint();
}

uint64_t Image::find_ephemeral(uint64_t oid)
{
    const nx_superblock_t *sb = reinterpret_cast<const nx_superblock_t *>(block(0));
    for (uint32_t m = 0; m + 1 < sb->nx_xp_desc_len; m++) {
        const uint8_t *p = block(sb->nx_xp_desc_base + (sb->nx_xp_desc_index + m) % sb->nx_xp_desc_blocks);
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
    return std::fclose(f) == 0 && ok;
}

void kit_patch(Image &img, uint64_t paddr, uint32_t offset, uint32_t width, uint64_t value, bool reseal)
{
    uint8_t *p = img.block(paddr) + offset;
    for (uint32_t i = 0; i < width; i++)
        p[i] = static_cast<uint8_t>(value >> (8 * i));
    if (reseal)
        img.seal(paddr);
}

bool kit_patch(const std::string &path, uint64_t paddr, uint32_t offset, uint32_t width, uint64_t value, bool reseal,
               uint32_t bs)
{
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    std::vector<uint8_t> b(bs);
    bool ok = pread(fd, b.data(), bs, static_cast<off_t>(paddr * bs)) == static_cast<ssize_t>(bs);
    for (uint32_t i = 0; ok && i < width && offset + i < bs; i++)
        b[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    if (ok && reseal)
        fletcher64_store(reinterpret_cast<obj_phys_t *>(b.data()), b.data() + 8, bs - 8);
    ok = ok && pwrite(fd, b.data(), bs, static_cast<off_t>(paddr * bs)) == static_cast<ssize_t>(bs);
    return close(fd) == 0 && ok;
}

namespace {

// Clean container: an object map holding one unencrypted volume whose own
// object map is empty.
struct Clean {
    uint64_t vsb_blk = 0, vol_omap = 0, data_blk = 0;
};

Clean build_clean(Image &img, uint64_t vsb_target_override = 0, uint32_t vsb_flags = 0)
{
    Clean c;
    c.vol_omap = img.build_omap({});
    c.vsb_blk = img.alloc();
    img.header(c.vsb_blk, kVolOid, img.xid(), OBJ_TYPE_FS, 0);
    uint8_t *v = img.block(c.vsb_blk);
    std::memcpy(v + 32, "ZESB", 4);
    put_le64(v, 128, c.vol_omap);
    put_le64(v, 176, 16);
    put_le64(v, 264, 1);  // unencrypted
    img.seal(c.vsb_blk);
    // A data block: arbitrary content, not an object.
    c.data_blk = img.alloc();
    for (uint32_t i = 0; i < img.bs(); i++)
        img.block(c.data_blk)[i] = static_cast<uint8_t>(i * 7 + 3);
    uint64_t target = vsb_target_override ? vsb_target_override : c.vsb_blk;
    if (vsb_target_override == ~0ull)
        target = c.data_blk;
    uint64_t omap = img.build_omap({{{kVolOid, img.xid()}, omap_val(vsb_flags, img.bs(), target)}});
    img.sb().nx_omap_oid = omap;
    img.sb().nx_fs_oid[0] = kVolOid;
    img.finish();
    return c;
}

const std::vector<Fixture> kFixtures = {
    {"clean", "a container with one unencrypted volume"},
    {"omap-to-data", "the volume's mapping points at a data block"},
    {"omap-deleted", "the volume's newest mapping is flagged deleted"},
    {"vsb-bad-cksum", "the volume superblock's checksum is wrong"},
    {"vsb-xid-ahead", "the volume superblock's xid is above the checkpoint's"},
};

} // namespace

const std::vector<Fixture> &fixtures()
{
    return kFixtures;
}

bool make_fixture(const std::string &name, Image *img)
{
    if (name == "clean") {
        build_clean(*img);
    } else if (name == "omap-to-data") {
        build_clean(*img, ~0ull);
    } else if (name == "omap-deleted") {
        build_clean(*img, 0, 1);
    } else if (name == "vsb-bad-cksum") {
        Clean c = build_clean(*img);
        kit_patch(*img, c.vsb_blk, 1000, 1, 0x5a, false);
    } else if (name == "vsb-xid-ahead") {
        Clean c = build_clean(*img);
        kit_patch(*img, c.vsb_blk, 16, 8, img->xid() + 1, true);
    } else {
        return false;
    }
    return true;
}

} // namespace fsck_kit
