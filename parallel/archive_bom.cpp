/*
 * Builds a bill-of-materials file in the BOMStore format from the entries of an archive. The
 * reading pass hands entry headers to a callback, which turns those it keeps into small blocks and
 * path records in one shared generator. Blocks refer to each other by index, so no file offset is
 * needed at that stage. After reading, the records are sorted and paged into trees for paths, hard
 * links and large sizes. Writing comes last, when the set of blocks is complete and offsets can be
 * given out. Errors in the callback are counted and end the run once reading is over.
 */
#include "parallel/archive_bom.h"

#include "parallel/archive_read.h"
#include "parallel/pc_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint32_t kHeaderSize = 512;
// Page sizes fix how many entries a leaf holds, (size - 16) / 8: 510 for 4096 bytes, 6 for 64 and
// 14 for 128.
constexpr uint32_t kPathsPage = 4096;
constexpr uint32_t kHLinkPage = 64;
constexpr uint32_t kSize64Page = 128;
constexpr uint32_t kVIndexPage = 128;
constexpr uint64_t kMaxBlocks = 0xFFFFFFFEull;

// One kept archive entry. The key block holds the parent's id and the name, the value block holds
// the id and infoBlock; a hard link has the same infoBlock as its target. memberPathBlock is
// filled in by createHLinks, for group members alone.
struct PathRecord {
    // An offset and not a pointer, because the text moves when the string grows.
    uint32_t path;  // offset of the archive path in the generator's path text
    uint32_t id;
    uint32_t parent;
    uint32_t keyBlock;
    uint32_t infoBlock;
    uint32_t valueBlock;
    uint32_t group;  // identifier of the group's target, 0 for none
    uint32_t memberPathBlock;
};

struct Size64Record {
    uint32_t valueBlock;
    uint32_t keyBlock;
};

struct Block {
    uint64_t offset;
    uint32_t length;
};

struct BomGenerator {
    int32_t verbosity;
    int softwareUpdate;
    std::vector<PathRecord> paths;
    std::string pathText;  // archive paths, each with its zero byte
    uint32_t lastId = 0;
    std::vector<Size64Record> size64;
    // Members include the target itself, so a file with two further links counts as 3 members in 1
    // group.
    size_t hlinkMembers = 0, hlinkGroups = 0;
    // Position in this vector is the block's index. Offsets in it point into storage, not into the
    // output file.
    std::vector<Block> blocks;
    std::vector<uint8_t> storage;
    // Newest record of each path: parents and hard-link targets.
    std::unordered_map<std::string, size_t> byPath;
    uint32_t bomInfo = 0, pathsTree = 0, hlinkTree = 0, size64Tree = 0, vindex = 0;
    // The callback returns nothing, so failures are counted here and generateBOM checks the count
    // after reading.
    size_t errors = 0;
};

// Numbers are appended with the high byte first: 0x1234 becomes 12 34. put32, put64 and set32 keep
// the same order.
void put16(std::vector<uint8_t> &b, uint16_t v) { b.push_back(v >> 8), b.push_back(v & 0xff); }
void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}
void put64(std::vector<uint8_t> &b, uint64_t v)
{
    put32(b, static_cast<uint32_t>(v >> 32));
    put32(b, static_cast<uint32_t>(v));
}
void set32(uint8_t *p, uint32_t v)
{
    p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v & 0xff;
}

// Appends a copy of the bytes and hands back the block's index, which is the number of blocks
// stored before it. Indexes therefore run without gaps, and createTree relies on that to link
// leaves in advance.
int storeBlock(BomGenerator *g, const void *bytes, size_t length, uint32_t *index)
{
    if (g->blocks.size() >= kMaxBlocks || length > UINT32_MAX) {
        PC_FAIL("too many blocks");
        return -1;
    }
    *index = static_cast<uint32_t>(g->blocks.size());
    g->blocks.push_back({g->storage.size(), static_cast<uint32_t>(length)});
    const auto *p = static_cast<const uint8_t *>(bytes);
    g->storage.insert(g->storage.end(), p, p + length);
    return 0;
}

int storeBlock(BomGenerator *g, const std::vector<uint8_t> &b, uint32_t *index)
{
    return storeBlock(g, b.data(), b.size(), index);
}


using PairGetter = void (*)(const void *context, size_t n, uint32_t *value, uint32_t *key);

// The getters let createTree page different containers in the same way. They hand out block
// indexes, not the keys and values themselves.
void getPathsPK(const void *c, size_t n, uint32_t *value, uint32_t *key)
{
    const auto &r = static_cast<const BomGenerator *>(c)->paths[n];
    *value = r.valueBlock;
    *key = r.keyBlock;
}

void getSize64PK(const void *c, size_t n, uint32_t *value, uint32_t *key)
{
    const auto &r = static_cast<const BomGenerator *>(c)->size64[n];
    *value = r.valueBlock;
    *key = r.keyBlock;
}

using Table = std::vector<std::pair<uint32_t, uint32_t>>;
void getTablePK(const void *c, size_t n, uint32_t *value, uint32_t *key)
{
    const auto &t = *static_cast<const Table *>(c);
    *value = t[n].first;
    *key = t[n].second;
}

// Builds a tree from the bottom up: first the leaves, then levels of inner pages until one page is
// left, then a base block that names this root. Entries are written in the order the getter gives
// them, without sorting, so the caller has to arrange them first. On success *base is the index of
// the base block.
int createTree(BomGenerator *g, size_t count, PairGetter get, const void *context, uint32_t pageSize,
               uint32_t *base)
{
    if (pageSize < 17 || pageSize == UINT32_MAX) {
        PC_FAIL("invalid page_size");
        return -1;
    }
    if (count == SIZE_MAX) {
        PC_FAIL("too many entries in tree");
        return -1;
    }
    // A page starts with 12 bytes of header and takes 8 for an entry. An inner page has one child
    // more than a leaf has entries, and the last child needs no key, hence the 16: 12 for the
    // header and 4 for that child's block index.
    const size_t leafCap = (pageSize - 16) / 8, innerCap = leafCap + 1;
    // An empty tree still gets one leaf. With 1200 entries and 4096-byte pages there are 3 leaves
    // and 1 inner page above them, so total is 4.
    size_t expected = std::max<size_t>(1, (count + leafCap - 1) / leafCap), total = expected;
    for (size_t level = expected; level > 1;) {
        level = (level + innerCap - 1) / innerCap;
        total += level;
    }
    size_t made = 0;
    const size_t nLeaves = expected;
    // Leaf i will be block first + i, which is how a leaf can name its successor before that is
    // stored. Nothing else may be stored until the leaves are done.
    const uint32_t first = static_cast<uint32_t>(g->blocks.size());
    struct Page {
        uint32_t block, lastKey;
    };
    std::vector<Page> level;
    for (size_t i = 0; i < nLeaves; i++) {
        std::vector<uint8_t> page;
        page.reserve(pageSize);
        // The inner min keeps the unsigned subtraction from wrapping. For 1200 entries the third
        // leaf gets 1200 - 1020 = 180, and an empty tree gets 0.
        size_t n = std::min(leafCap, count - std::min(count, i * leafCap));
        put16(page, 1);
        put16(page, static_cast<uint16_t>(n));
        // Zero stands for no neighbour. It cannot be mistaken for a leaf, because generateBOM
        // reserves block 0 before any tree is made.
        put32(page, i + 1 < nLeaves ? first + static_cast<uint32_t>(i) + 1 : 0);
        put32(page, i > 0 ? first + static_cast<uint32_t>(i) - 1 : 0);
        uint32_t value = 0, key = 0;
        for (size_t j = 0; j < n; j++) {
            get(context, i * leafCap + j, &value, &key);
            put32(page, value);
            put32(page, key);
        }
        page.resize(pageSize, 0);
        uint32_t idx;
        if (storeBlock(g, page, &idx) != 0) {
            PC_FAIL("storing page");
            return -1;
        }
        // After the loop key still holds the leaf's last key, which the level above uses as
        // separator.
        level.push_back({idx, key});
        made++;
    }
    while (level.size() > 1) {
        std::vector<Page> up;
        for (size_t i = 0; i < level.size(); i += innerCap) {
            size_t n = std::min(innerCap, level.size() - i);
            std::vector<uint8_t> page;
            page.reserve(pageSize);
            put16(page, 0);
            // Counts the separators, one fewer than the children. Three leaves give a count of 2
            // and the pairs (leaf 0, its last key), (leaf 1, its last key), (leaf 2, 0).
            put16(page, static_cast<uint16_t>(n - 1));
            put32(page, 0);
            put32(page, 0);
            for (size_t j = 0; j < n; j++) {
                put32(page, level[i + j].block);
                put32(page, j + 1 < n ? level[i + j].lastKey : 0);
            }
            // Pads a short page and trims a full one. With 511 children the page has 12 + 511 * 8
            // = 4100 bytes, and the 4 cut off are the zero key of the last child.
            page.resize(pageSize, 0);
            uint32_t idx;
            if (storeBlock(g, page, &idx) != 0) {
                PC_FAIL("storing page");
                return -1;
            }
            up.push_back({idx, level[i + n - 1].lastKey});
            made++;
        }
        level.swap(up);
    }
    // Compares the pages really stored with the number worked out beforehand from the count.
    if (made != total) {
        PC_FAIL("mismatch in number of tree pages: i_page=%zu n_pages=%zu", made, total);
        return -1;
    }
    // The base block is 21 bytes: the four letters, four words and one zero byte. Its index, not
    // the root page's, is what the rest of the file refers to.
    std::vector<uint8_t> b = {'t', 'r', 'e', 'e'};
    put32(b, 1);
    put32(b, level[0].block);
    put32(b, pageSize);
    put32(b, static_cast<uint32_t>(count));
    b.push_back(0);
    if (storeBlock(g, b, base) != 0) {
        PC_FAIL("storing base block");
        return -1;
    }
    return 0;
}

const char *pathOf(const BomGenerator *g, const PathRecord &r) { return g->pathText.c_str() + r.path; }

void bomError(BomGenerator *g) { g->errors++; }

// Logs, counts the error and returns from the function it stands in, so it fits only a function
// returning void that has g in scope.
#define BOM_FAIL(...)                                                   \
    do {                                                                \
        pc_log_fail("bomBeginProc", __LINE__, __VA_ARGS__);             \
        bomError(g);                                                    \
        return;                                                         \
    } while (0)

// Runs once for the made-up root and then as the reader's begin callback. It changes the generator
// without a lock, so calls must not overlap. A directory has to come before its contents and a
// hard link target before its links, since both are looked up among the records made so far.
void bomBeginProc(void *arg, const VukHeader *h, const VukHeaderField *, uint32_t, const uint8_t *, uint64_t)
{
    auto *g = static_cast<BomGenerator *>(arg);
    if (h->type == VUK_TYPE_METADATA || h->type == VUK_TYPE_FIFO || h->type == VUK_TYPE_SOCKET)
        return;
    if (!(h->fieldMask & VUK_PAT))
        BOM_FAIL("missing PAT field");
    const std::string path = h->path;
    size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The first entry is the root and gets parent 0. Later ones start from 1, the root's id, which
    // suits a name without a slash; a directory found in byPath replaces it. For usr/bin/ls the
    // lookup is for usr/bin and the name is ls.
    uint32_t parent = g->paths.empty() ? 0 : 1;
    if (slash != std::string::npos) {
        auto it = g->byPath.find(path.substr(0, slash));
        if (it != g->byPath.end())
            parent = g->paths[it->second].id;
    }
    PathRecord r{};
    r.parent = parent;
    if (h->type == VUK_TYPE_HARDLINK) {
        auto it = g->byPath.find(h->link);
        if (!(h->fieldMask & VUK_LNK) || it == g->byPath.end())
            BOM_FAIL("missing hard link target entry: %s", h->path);
        PathRecord &target = g->paths[it->second];
        // The first link to a target opens the group under the target's id and counts both of
        // them; further links add one. A link to another link finds the group already set and
        // joins it.
        if (target.group == 0) {
            target.group = target.id;
            g->hlinkMembers += 2;
            g->hlinkGroups++;
        } else
            g->hlinkMembers++;
        r.group = target.group;
        r.infoBlock = target.infoBlock;
    } else {
        const uint32_t need[] = {VUK_MOD, VUK_UID, VUK_GID, VUK_MTM};
        const char *names[] = {"MOD", "UID", "GID", "MTM"};
        for (int i = 0; i < 4; i++)
            if (!(h->fieldMask & need[i]))
                BOM_FAIL("missing %s field: %s", names[i], h->path);
        uint8_t type;
        uint16_t typeBits;
        switch (h->type) {
        case VUK_TYPE_FILE:
            if (!(h->fieldMask & VUK_SIZ))
                BOM_FAIL("missing SIZ field: %s", h->path);
            if (!(h->fieldMask & VUK_CKS))
                BOM_FAIL("missing CKS field: %s", h->path);
            if (!(h->fieldMask & VUK_FLG))
                BOM_FAIL("missing FLG field: %s", h->path);
            type = 1, typeBits = 0x8000;
            break;
        case VUK_TYPE_DIR: type = 2, typeBits = 0x4000; break;
        case VUK_TYPE_SYMLINK:
            if (!(h->fieldMask & VUK_LNK))
                BOM_FAIL("missing LNK field: %s", h->path);
            type = 3, typeBits = 0xA000;
            break;
        case VUK_TYPE_BLOCK:
        case VUK_TYPE_CHAR:
            if (!(h->fieldMask & VUK_DEV))
                BOM_FAIL("missing DEV field: %s", h->path);
            type = 4, typeBits = h->type == VUK_TYPE_BLOCK ? 0x6000 : 0x2000;
            break;
        default: BOM_FAIL("invalid entry type: %s", h->path);
        }
        // Files and symbolic links carry a checksum word, and bit 2 of the flags below is set for
        // just these types. A file in the software update variant has the flags 1 | 2 | 0x10 =
        // 0x13.
        const bool checksum = type == 1 || type == 3;
        std::vector<uint8_t> info;
        info.push_back(type);
        info.push_back(1);
        put16(info, static_cast<uint16_t>(1 | (checksum ? 2 : 0) | (g->softwareUpdate ? 0x10 : 0)));
        // Permission bits come from the header and the type bits from the switch above: the root
        // directory with mode 01775 gives 0x43FD.
        put16(info, static_cast<uint16_t>((h->mode & 0x0FFF) | typeBits));
        put32(info, h->uid);
        put32(info, h->gid);
        put32(info, static_cast<uint32_t>(h->mtime.seconds));
        // Keeps the low 32 bits of the size. A size of 4 GiB or more is stored in full through the
        // size64 record below.
        put32(info, (h->fieldMask & VUK_SIZ) ? static_cast<uint32_t>(h->size) : 0);
        info.push_back(1);
        if (checksum)
            put32(info, (h->fieldMask & VUK_CKS) ? h->cksum : 0);
        if (type == 3) {
            // The length includes the closing zero byte, so a link to bin stores 4.
            size_t n = strlen(h->link) + 1;
            put32(info, static_cast<uint32_t>(n));
            info.insert(info.end(), h->link, h->link + n);
        }
        if (type == 4)
            put32(info, h->dev);
        // Appends a length of 8 and two words. These go out low byte first, unlike the other
        // numbers in the record.
        if (g->softwareUpdate) {
            put32(info, 8);
            bool compressed = ((h->fieldMask & VUK_FLG) && (h->flags & 0x20)) ||
                              path.find("/usr/standalone/update") != std::string::npos;
            const uint32_t fi[2] = {kFileInfoMagic, compressed ? kFileInfoCompressed : 0};
            for (uint32_t v : fi)
                for (int s = 0; s < 32; s += 8)
                    info.push_back(static_cast<uint8_t>(v >> s));
        }
        if (storeBlock(g, info, &r.infoBlock) != 0)
            BOM_FAIL("attr");
    }
    // Leaves room for the lastId + 1 that generateBOM stores, which would otherwise wrap to 0.
    if (g->lastId == UINT32_MAX - 1)
        BOM_FAIL("too many entries");
    // Ids start at 1, which leaves 0 free to mean no parent or no group.
    r.id = ++g->lastId;
    r.path = static_cast<uint32_t>(g->pathText.size());
    g->pathText += path;
    g->pathText.push_back(0);
    std::vector<uint8_t> key;
    put32(key, r.parent);
    key.insert(key.end(), name.begin(), name.end());
    key.push_back(0);
    if (storeBlock(g, key, &r.keyBlock) != 0)
        BOM_FAIL("name");
    std::vector<uint8_t> value;
    put32(value, r.id);
    put32(value, r.infoBlock);
    if (storeBlock(g, value, &r.valueBlock) != 0)
        BOM_FAIL("tree_ptr");
    // The entry is keyed by the info block, which hard links share, so the target's entry serves
    // them too. A size of 0x100000005 leaves 5 in the info record and the full value here.
    if (h->type != VUK_TYPE_HARDLINK && (h->fieldMask & VUK_SIZ) && h->size >= (1ull << 32)) {
        std::vector<uint8_t> v, k;
        put64(v, h->size);
        put32(k, r.infoBlock);
        Size64Record s{};
        if (storeBlock(g, v, &s.valueBlock) != 0 || storeBlock(g, k, &s.keyBlock) != 0)
            BOM_FAIL("size");
        g->size64.push_back(s);
    }
    if (g->verbosity >= 2)
        fprintf(stderr, "entry_id=%u parent_id=%u %s\n", r.id, r.parent, h->path);
    // The index is taken before the push, so it is the place the record is about to fill. When a
    // path occurs twice both records stay, and lookups find the newer one.
    g->byPath[path] = g->paths.size();
    g->paths.push_back(r);
}

// Writes one small tree for each hard link group and a main tree that lists them. It follows the
// path sort, so groups and their members come out in path order.
int createHLinks(BomGenerator *g)
{
    if (g->hlinkGroups == 0)
        return createTree(g, 0, getTablePK, nullptr, kPathsPage, &g->hlinkTree);
    std::unordered_map<uint32_t, Table> members;
    // The order is kept separately because walking the unordered map would give no fixed sequence
    // of groups.
    std::vector<uint32_t> order;  // groups in paths-tree order of their first member
    size_t n = 0;
    for (PathRecord &r : g->paths) {
        if (r.group == 0)
            continue;
        std::string p = std::string("./") + pathOf(g, r);
        if (storeBlock(g, p.c_str(), p.size() + 1, &r.memberPathBlock) != 0) {
            PC_FAIL("hlink_path");
            return -1;
        }
        if (members.find(r.group) == members.end())
            order.push_back(r.group);
        members[r.group].push_back({0, r.memberPathBlock});
        n++;
    }
    if (n != g->hlinkMembers) {
        PC_FAIL("mismatch in hlink entry count");
        return -1;
    }
    // The target is the record whose group equals its own id. Its info block becomes the group's
    // key in the main tree.
    std::unordered_map<uint32_t, uint32_t> infoOf;
    for (const PathRecord &r : g->paths)
        if (r.group == r.id)
            infoOf[r.id] = r.infoBlock;
    Table index;
    for (uint32_t group : order) {
        const Table &t = members[group];
        uint32_t base;
        if (createTree(g, t.size(), getTablePK, &t, kHLinkPage, &base) != 0) {
            PC_FAIL("hlink_cluster_tree");
            return -1;
        }
        if (g->verbosity >= 2)
            fprintf(stderr, "%zu entries in hlinks cluster %zu\n", t.size(), static_cast<size_t>(group));
        std::vector<uint8_t> v, k;
        put32(v, base);
        put32(k, infoOf[group]);
        uint32_t vb, kb;
        if (storeBlock(g, v, &vb) != 0 || storeBlock(g, k, &kb) != 0) {
            PC_FAIL("storeBlock");
            return -1;
        }
        index.push_back({vb, kb});
    }
    if (g->verbosity >= 2)
        fprintf(stderr, "%zu clusters in main hlinks tree\n", index.size());
    if (createTree(g, index.size(), getTablePK, &index, kPathsPage, &g->hlinkTree) != 0) {
        PC_FAIL("hlink_tree");
        return -1;
    }
    return 0;
}

// Goes on after a short write and after an interrupted one. A write that takes no bytes counts as
// a failure, so the loop cannot spin on it.
int writeAll(int fd, const void *p, size_t n)
{
    const auto *b = static_cast<const uint8_t *>(p);
    while (n > 0) {
        ssize_t w = write(fd, b, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            PC_PERROR("write");
            return -1;
        }
        b += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Blocks are small (a path key or record is a few dozen bytes): gathered
// into large writes instead of one system call each.
struct BufferedOut {
    static constexpr size_t kChunk = 1u << 20;
    int fd;
    std::vector<uint8_t> buf;
    int rc = 0;
    // The first error stays in rc and turns later calls into no-ops, so the caller need check only
    // the final flush. The buffer is emptied before a large piece is written directly, which keeps
    // the bytes in order.
    void add(const void *p, size_t n)
    {
        if (rc != 0)
            return;
        if (buf.size() + n > kChunk)
            flush();
        if (n >= kChunk) {
            rc = writeAll(fd, p, n);
            return;
        }
        const auto *b = static_cast<const uint8_t *>(p);
        buf.insert(buf.end(), b, b + n);
    }
    int flush()
    {
        if (rc == 0 && !buf.empty())
            rc = writeAll(fd, buf.data(), buf.size());
        buf.clear();
        return rc;
    }
};

// Lays the file out as header, table of named blocks, block contents in index order, and block
// table. Offsets are worked out while the blocks go by. The file is opened only after the total
// size has been checked.
int writeBom(BomGenerator *g, const char *path)
{
    std::vector<uint8_t> vars;
    put32(vars, 5);
    const std::pair<const char *, uint32_t> v[] = {
        {"BomInfo", g->bomInfo}, {"Paths", g->pathsTree}, {"HLIndex", g->hlinkTree},
        {"Size64", g->size64Tree}, {"VIndex", g->vindex}};
    for (const auto &e : v) {
        put32(vars, e.second);
        // The length byte counts the closing zero, so BomInfo stores 8. The whole table is 4 + 5 *
        // 5 + 36 = 65 bytes, and the first block's contents start at 512 + 65 = 577.
        vars.push_back(static_cast<uint8_t>(strlen(e.first) + 1));
        vars.insert(vars.end(), e.first, e.first + strlen(e.first) + 1);
    }
    // The block table takes 8 bytes for a block and 8 more for its leading count and trailing zero
    // word. Offsets are stored in 32 bits, so the total has to fit as well.
    uint64_t total = kHeaderSize + vars.size() + g->storage.size() + 8 + 8 * g->blocks.size();
    if (total > UINT32_MAX) {
        PC_FAIL("BOM larger than 4 GiB: %s", path);
        return -1;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        PC_PERROR(path);
        return -1;
    }
    std::vector<uint8_t> header(kHeaderSize, 0);
    std::vector<uint8_t> table;
    put32(table, static_cast<uint32_t>(g->blocks.size()));
    uint64_t at = kHeaderSize + vars.size();
    BufferedOut out{fd, {}};
    out.buf.reserve(BufferedOut::kChunk);
    // Zeros hold the header's place. The real one is written over them at the end, when the
    // position of the block table is known.
    out.add(header.data(), header.size());
    out.add(vars.data(), vars.size());
    size_t blockBytes = 0;
    for (const Block &b : g->blocks) {
        // An empty block gets offset 0 and length 0 but keeps its row, since a row's position is
        // the block's index.
        if (b.length == 0) {
            put32(table, 0);
            put32(table, 0);
            continue;
        }
        put32(table, static_cast<uint32_t>(at));
        put32(table, b.length);
        out.add(g->storage.data() + b.offset, b.length);
        at += b.length;
        blockBytes += b.length;
    }
    put32(table, 0);
    out.add(table.data(), table.size());
    int rc = out.flush();
    memcpy(header.data(), "BOMStore", 8);
    set32(&header[8], 1);
    set32(&header[12], static_cast<uint32_t>(g->blocks.size()));
    // By now at has moved past the last block and is the offset of the block table.
    set32(&header[16], static_cast<uint32_t>(at));
    set32(&header[20], static_cast<uint32_t>(table.size()));
    set32(&header[24], kHeaderSize);
    set32(&header[28], static_cast<uint32_t>(vars.size()));
    if (rc == 0 && pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size())) {
        PC_PERROR("write");
        rc = -1;
    }
    if (rc == 0 && g->verbosity >= 1)
        fprintf(stderr,
                "%zu B written for header\n%zu B written for TOC\n%zu B written for blocks\n"
                "%zu B written for blocks table\n%zu B final BOM size\n",
                static_cast<size_t>(kHeaderSize), vars.size(), blockBytes, table.size(),
                static_cast<size_t>(at + table.size()));
    // A write error may show up only at close, so a failure there fails the run unless an earlier
    // error is already recorded.
    if (close(fd) != 0 && rc == 0) {
        PC_PERROR(path);
        rc = -1;
    }
    return rc;
}

} // namespace

int generateBOM(const BomGeneratorParams *params, int softwareUpdate)
{
    if (!params || !params->path || !params->readProc) {
        PC_FAIL("invalid parameters");
        return -1;
    }
    BomGenerator gen;
    BomGenerator *g = &gen;
    g->verbosity = params->verbosity;
    g->softwareUpdate = softwareUpdate;
    g->paths.reserve(16384);
    uint32_t zero;
    // Uses up index 0 with an empty block, so that 0 can stand for no block in page links.
    if (storeBlock(g, nullptr, 0, &zero) != 0) {
        PC_FAIL("alloc first block");
        return -1;
    }
    // The root is made here so that it takes id 1 before the reader delivers anything; top-level
    // entries name that id as their parent. Its time is the time of the run.
    VukHeader root{};
    root.fieldMask = VUK_TYP | VUK_PAT | VUK_MOD | VUK_UID | VUK_GID | VUK_MTM;
    root.type = VUK_TYPE_DIR;
    root.mode = 01775;
    root.gid = 80;
    root.mtime.seconds = time(nullptr);
    strcpy(root.path, ".");
    bomBeginProc(g, &root, nullptr, 0, nullptr, 0);
    ParallelArchiveReadParams rp{};
    rp.nThreads = params->nThreads > 0 ? params->nThreads : getDefaultNThreads();
    rp.readProc = params->readProc;
    rp.readState = params->readState;
    rp.begin = bomBeginProc;
    rp.arg = g;
    if (ParallelArchiveRead(&rp) != 0 || g->errors != 0) {
        PC_FAIL("ParallelArchiveRead");
        return -1;
    }
    // Puts the children of a directory together, in order of id. With usr as 2, usr/bin as 3 and
    // etc as 4, the order is root, usr, etc, usr/bin. The positions kept in byPath no longer hold
    // after this, so path lookups must be over by then.
    std::stable_sort(g->paths.begin(), g->paths.end(), [](const PathRecord &a, const PathRecord &b) {
        return a.parent != b.parent ? a.parent < b.parent : a.id < b.id;
    });
    if (createTree(g, g->paths.size(), getPathsPK, g, kPathsPage, &g->pathsTree) != 0) {
        PC_FAIL("path_tree");
        return -1;
    }
    if (createHLinks(g) != 0) {
        PC_FAIL("hlinks");
        return -1;
    }
    if (createTree(g, g->size64.size(), getSize64PK, g, kSize64Page, &g->size64Tree) != 0) {
        PC_FAIL("size64_tree");
        return -1;
    }
    std::vector<uint8_t> info;
    put32(info, 1);
    put32(info, g->lastId + 1);
    put32(info, 0);
    if (storeBlock(g, info, &g->bomInfo) != 0) {
        PC_FAIL("storing bom_info block");
        return -1;
    }
    // The VIndex block points to a tree of its own, which is created without entries.
    uint32_t empty;
    if (createTree(g, 0, getTablePK, nullptr, kVIndexPage, &empty) != 0) {
        PC_FAIL("vindex_tree");
        return -1;
    }
    std::vector<uint8_t> vi;
    put32(vi, 1);
    put32(vi, empty);
    put32(vi, 0);
    vi.push_back(0);
    if (storeBlock(g, vi, &g->vindex) != 0) {
        PC_FAIL("storing vindex block");
        return -1;
    }
    if (g->verbosity >= 1)
        fprintf(stderr,
                "%zu entries in BOM\n%zu hard link entries\n%zu hard link clusters\n%zu blocks allocated\n"
                "%zu B in state blob storage\n",
                g->paths.size(), g->hlinkMembers, g->hlinkGroups, g->blocks.size(), g->storage.size());
    // The output path is first touched here, so a failure in the steps above leaves an existing
    // file as it was.
    return writeBom(g, params->path);
}

int ParallelArchiveGenerateBOM(const BomGeneratorParams *params)
{
    return generateBOM(params, 0);
}

// Same run as the plain variant, but info records get flag 0x10 and the trailing file info words.
int ParallelArchiveGenerateQRVBOM(const BomGeneratorParams *params)
{
    return generateBOM(params, 1);
}
