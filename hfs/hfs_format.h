// HFS Plus on-disk structures as the converter reads them (Apple's published
// volume format). Every integer is big-endian: the structs give the layout
// and are never read as host integers; fields are read through be16/be32/be64
// at their offsetof.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Big-endian field access -----------------------------------------------------------

inline uint16_t be16(const void *p, size_t off = 0)
{
    // Single-byte reads work at unaligned offsets and on hosts of either byte order: bytes 48 2B
    // give 0x482B.
    const uint8_t *b = static_cast<const uint8_t *>(p) + off;
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}
inline uint32_t be32(const void *p, size_t off = 0)
{
    const uint8_t *b = static_cast<const uint8_t *>(p) + off;
    // The casts come before the shifts: a bare b[0] would promote to signed int, which cannot hold
    // 0x80 or more shifted left by 24.
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}
inline uint64_t be64(const void *p, size_t off = 0)
{
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return static_cast<uint64_t>(be32(p, off)) << 32 | be32(p, off + 4);
}
inline void put_be16(void *p, size_t off, uint16_t v)
{
    uint8_t *b = static_cast<uint8_t *>(p) + off;
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}
inline void put_be32(void *p, size_t off, uint32_t v)
{
    // High half first: 0x12345678 is stored as 12 34 at off and 56 78 at off + 2.
    put_be16(p, off, static_cast<uint16_t>(v >> 16));
    put_be16(p, off + 2, static_cast<uint16_t>(v));
}
inline void put_be64(void *p, size_t off, uint64_t v)
{
    put_be32(p, off, static_cast<uint32_t>(v >> 32));
    put_be32(p, off + 4, static_cast<uint32_t>(v));
}

#pragma pack(push, 1)

// A contiguous run of allocation blocks: start 100, count 4 covers 100 to 103. A zero count marks
// an unused slot.
struct hfsp_extent_desc {
    uint32_t start_block;
    uint32_t block_count;
};
static_assert(sizeof(hfsp_extent_desc) == 8);

constexpr unsigned HFSP_FORK_EXTENTS = 8;

// The eight extents map the start of a fork. When their counts add up to less than total_blocks,
// the remaining runs are in the extents overflow file. logical_size is in bytes and may end inside
// the last block.
struct hfsp_fork_data {
    uint64_t logical_size;
    uint32_t clump_size;
    uint32_t total_blocks;
    hfsp_extent_desc extents[HFSP_FORK_EXTENTS];
};
static_assert(sizeof(hfsp_fork_data) == 80);
static_assert(offsetof(hfsp_fork_data, total_blocks) == 12);
static_assert(offsetof(hfsp_fork_data, extents) == 16);

// The volume header, 512 bytes at byte 1024 of the volume; the alternate copy
// sits 1024 bytes before the volume's end.
constexpr uint64_t HFSP_VH_OFFSET = 1024;
constexpr uint16_t HFSP_SIG_PLUS = 0x482B;   // "H+"
constexpr uint16_t HFSP_SIG_X = 0x4858;      // "HX"
constexpr uint16_t HFSP_VERSION_PLUS = 4;
constexpr uint16_t HFSP_VERSION_X = 5;

// 80 bytes of plain fields, 32 of finder_info and five 80-byte forks make up the 512.
struct hfsp_volume_header {
    uint16_t signature;
    uint16_t version;
    uint32_t attributes;
    uint32_t last_mounted_version;
    uint32_t journal_info_block;
    uint32_t create_date;
    uint32_t modify_date;
    uint32_t backup_date;
    uint32_t checked_date;
    uint32_t file_count;
    uint32_t folder_count;
    uint32_t block_size;
    uint32_t total_blocks;
    uint32_t free_blocks;
    uint32_t next_allocation;
    uint32_t rsrc_clump_size;
    uint32_t data_clump_size;
    uint32_t next_catalog_id;
    uint32_t write_count;
    uint64_t encodings_bitmap;
    uint32_t finder_info[8];
    hfsp_fork_data allocation_file;
    hfsp_fork_data extents_file;
    hfsp_fork_data catalog_file;
    hfsp_fork_data attributes_file;
    hfsp_fork_data startup_file;
};
static_assert(sizeof(hfsp_volume_header) == 512);
static_assert(offsetof(hfsp_volume_header, attributes) == 4);
static_assert(offsetof(hfsp_volume_header, journal_info_block) == 12);
static_assert(offsetof(hfsp_volume_header, block_size) == 40);
static_assert(offsetof(hfsp_volume_header, total_blocks) == 44);
static_assert(offsetof(hfsp_volume_header, free_blocks) == 48);
static_assert(offsetof(hfsp_volume_header, finder_info) == 80);
static_assert(offsetof(hfsp_volume_header, allocation_file) == 112);
static_assert(offsetof(hfsp_volume_header, extents_file) == 192);
static_assert(offsetof(hfsp_volume_header, catalog_file) == 272);
static_assert(offsetof(hfsp_volume_header, attributes_file) == 352);
// The 64-bit volume identifier: the last two words of the finder information.
constexpr size_t HFSP_VH_VOLUME_ID = offsetof(hfsp_volume_header, finder_info) + 6 * 4;
static_assert(HFSP_VH_VOLUME_ID == 104);

// Volume attribute bits.
constexpr uint32_t HFSP_ATTR_UNMOUNTED = 1u << 8;
constexpr uint32_t HFSP_ATTR_BOOT_INCONSISTENT = 1u << 11;
constexpr uint32_t HFSP_ATTR_JOURNALED = 1u << 13;
constexpr uint32_t HFSP_ATTR_INCONSISTENT = 1u << 14;
constexpr uint32_t HFSP_ATTR_CONTENT_PROTECTION = 1u << 30;

// Catalog node ids of the special files and folders.
constexpr uint32_t HFSP_ROOT_PARENT_ID = 1;
constexpr uint32_t HFSP_ROOT_FOLDER_ID = 2;
constexpr uint32_t HFSP_EXTENTS_FILE_ID = 3;
constexpr uint32_t HFSP_CATALOG_FILE_ID = 4;
constexpr uint32_t HFSP_ALLOCATION_FILE_ID = 6;
constexpr uint32_t HFSP_ATTRIBUTES_FILE_ID = 8;
constexpr uint32_t HFSP_FIRST_USER_ID = 16;

// ---- B-tree nodes -------------------------------------------------------------------------

struct hfsp_node_desc {
    // Node numbers of the neighbours in the chain; 0 ends it, since node 0 is the header node.
    uint32_t flink;
    uint32_t blink;
    // Signed because a leaf is stored as byte FF; read as unsigned it would be 255 and not match
    // HFSP_NODE_LEAF.
    int8_t kind;
    uint8_t height;
    // The record offsets are 16-bit values running backwards from the node's end, with one more
    // for the start of free space: 3 records take 4 offsets.
    uint16_t num_records;
    uint16_t reserved;
};
static_assert(sizeof(hfsp_node_desc) == 14);
static_assert(offsetof(hfsp_node_desc, kind) == 8);
static_assert(offsetof(hfsp_node_desc, height) == 9);
static_assert(offsetof(hfsp_node_desc, num_records) == 10);

constexpr int8_t HFSP_NODE_LEAF = -1;
constexpr int8_t HFSP_NODE_INDEX = 0;
constexpr int8_t HFSP_NODE_HEADER = 1;
constexpr int8_t HFSP_NODE_MAP = 2;

// The header record: first record of node 0.
struct hfsp_btree_header {
    // Two bytes long, so root_node lands at 2 here and at 14 + 2 = 16 in the node. Without the
    // packing, padding would move it to 4.
    uint16_t tree_depth;
    uint32_t root_node;
    uint32_t leaf_records;
    uint32_t first_leaf_node;
    uint32_t last_leaf_node;
    // At byte 32 of node 0, so it can be read before the node size is known; node n then starts at
    // n * node_size in the tree's file.
    uint16_t node_size;
    uint16_t max_key_length;
    uint32_t total_nodes;
    uint32_t free_nodes;
    uint16_t reserved1;
    uint32_t clump_size;
    uint8_t btree_type;
    uint8_t key_compare_type;
    uint32_t attributes;
    uint32_t reserved3[16];
};
static_assert(sizeof(hfsp_btree_header) == 106);
// Offsets inside node 0, as the reader takes them.
constexpr size_t HFSP_HDR_AT = sizeof(hfsp_node_desc);
static_assert(HFSP_HDR_AT + offsetof(hfsp_btree_header, root_node) == 16);
static_assert(HFSP_HDR_AT + offsetof(hfsp_btree_header, leaf_records) == 20);
static_assert(HFSP_HDR_AT + offsetof(hfsp_btree_header, first_leaf_node) == 24);
static_assert(HFSP_HDR_AT + offsetof(hfsp_btree_header, node_size) == 32);
static_assert(HFSP_HDR_AT + offsetof(hfsp_btree_header, total_nodes) == 36);
static_assert(HFSP_HDR_AT + offsetof(hfsp_btree_header, free_nodes) == 40);
// Header node records: header, 128-byte user data, then the map record.
constexpr unsigned HFSP_HDR_USER_DATA_SIZE = 128;
// A search must use the order the tree was built with: binary compare is case-sensitive, folding
// is not, and the wrong one can miss keys that exist.
constexpr uint8_t HFSP_KEY_COMPARE_BINARY = 0xBC;
constexpr uint8_t HFSP_KEY_COMPARE_FOLDING = 0xCF;
constexpr uint32_t HFSP_BT_BIG_KEYS = 0x2;
// Index keys keep their own length; without this bit they take up max_key_length, which moves the
// child pointer behind them.
constexpr uint32_t HFSP_BT_VARIABLE_INDEX_KEYS = 0x4;

// ---- Keys and records --------------------------------------------------------------------

constexpr unsigned HFSP_MAX_NAME_UNITS = 255;

// The struct is the largest key, not the stored one: on disk the name stops after name_length
// units and the record data follows at 2 + key_length. key_length leaves itself out, so a two-unit
// name gives 4 + 2 + 4 = 10, with data at 12; an empty name gives 6.
struct hfsp_catalog_key {
    uint16_t key_length;
    uint32_t parent_id;
    uint16_t name_length;
    uint16_t name[HFSP_MAX_NAME_UNITS];
};
static_assert(offsetof(hfsp_catalog_key, parent_id) == 2);
static_assert(offsetof(hfsp_catalog_key, name_length) == 6);
static_assert(offsetof(hfsp_catalog_key, name) == 8);
static_assert(sizeof(hfsp_catalog_key) == 518);

// Fixed in size, so key_length is 10, the 12 bytes less its own two. start_block counts within the
// fork, not the volume: if the earlier extents cover 40 blocks, the next record has 40.
struct hfsp_extent_key {
    uint16_t key_length;
    uint8_t fork_type;
    uint8_t pad;
    uint32_t file_id;
    uint32_t start_block;
};
static_assert(sizeof(hfsp_extent_key) == 12);
static_assert(offsetof(hfsp_extent_key, fork_type) == 2);
static_assert(offsetof(hfsp_extent_key, file_id) == 4);
static_assert(offsetof(hfsp_extent_key, start_block) == 8);
constexpr uint8_t HFSP_FORK_DATA = 0x00;
constexpr uint8_t HFSP_FORK_RSRC = 0xFF;

// Stored with just name_length units, like the catalog key, so key_length is 12 plus two per unit:
// 12 to 266.
struct hfsp_attr_key {
    uint16_t key_length;
    uint16_t pad;
    uint32_t file_id;
    uint32_t start_block;
    uint16_t name_length;
    uint16_t name[127];
};
static_assert(offsetof(hfsp_attr_key, file_id) == 4);
static_assert(offsetof(hfsp_attr_key, start_block) == 8);
static_assert(offsetof(hfsp_attr_key, name_length) == 12);
static_assert(offsetof(hfsp_attr_key, name) == 14);

// Catalog record types.
constexpr uint16_t HFSP_FOLDER_RECORD = 1;
constexpr uint16_t HFSP_FILE_RECORD = 2;
constexpr uint16_t HFSP_FOLDER_THREAD = 3;
constexpr uint16_t HFSP_FILE_THREAD = 4;

struct hfsp_bsd_info {
    uint32_t owner_id;
    uint32_t group_id;
    uint8_t admin_flags;
    uint8_t owner_flags;
    uint16_t file_mode;
    uint32_t special;
};
static_assert(sizeof(hfsp_bsd_info) == 16);

struct hfsp_folder {
    uint16_t record_type;
    uint16_t flags;
    uint32_t valence;
    uint32_t folder_id;
    uint32_t create_date;
    uint32_t content_mod_date;
    uint32_t attribute_mod_date;
    uint32_t access_date;
    uint32_t backup_date;
    hfsp_bsd_info bsd;
    uint8_t user_info[16];
    uint8_t finder_info[16];
    uint32_t text_encoding;
    uint32_t folder_count;
};
static_assert(sizeof(hfsp_folder) == 88);
static_assert(offsetof(hfsp_folder, folder_id) == 8);
static_assert(offsetof(hfsp_folder, bsd) == 32);

struct hfsp_file {
    uint16_t record_type;
    uint16_t flags;
    uint32_t reserved1;
    uint32_t file_id;
    uint32_t create_date;
    uint32_t content_mod_date;
    uint32_t attribute_mod_date;
    uint32_t access_date;
    uint32_t backup_date;
    hfsp_bsd_info bsd;
    uint8_t user_info[16];
    uint8_t finder_info[16];
    uint32_t text_encoding;
    uint32_t reserved2;
    // The forks begin at 88, where a folder record ends, so record_type has to be checked before
    // they are read.
    hfsp_fork_data data_fork;
    hfsp_fork_data resource_fork;
};
static_assert(sizeof(hfsp_file) == 248);
static_assert(offsetof(hfsp_file, file_id) == 8);
static_assert(offsetof(hfsp_file, data_fork) == 88);
static_assert(offsetof(hfsp_file, resource_fork) == 168);

// Filed under the item's own id with an empty name, it gives the parent id and name that form the
// item's main catalog key. The stored length is 10 bytes plus two per unit: 20 for a five-unit
// name, though the struct is 520.
struct hfsp_thread {
    uint16_t record_type;
    uint16_t reserved;
    uint32_t parent_id;
    uint16_t name_length;
    uint16_t name[HFSP_MAX_NAME_UNITS];
};
static_assert(offsetof(hfsp_thread, parent_id) == 4);
static_assert(offsetof(hfsp_thread, name) == 10);

// Attribute record types.
constexpr uint32_t HFSP_ATTR_INLINE = 0x10;
constexpr uint32_t HFSP_ATTR_FORK = 0x20;
constexpr uint32_t HFSP_ATTR_EXTENTS = 0x30;

// attr_data marks where the value starts; its two elements are not the length. attr_size gives
// that in bytes, and must be checked against the record's end before a copy.
struct hfsp_attr_inline {
    uint32_t record_type;
    uint32_t reserved[2];
    uint32_t attr_size;
    uint8_t attr_data[2];
};
static_assert(offsetof(hfsp_attr_inline, attr_size) == 12);
static_assert(offsetof(hfsp_attr_inline, attr_data) == 16);

struct hfsp_attr_fork {
    uint32_t record_type;
    uint32_t reserved;
    hfsp_fork_data fork;
};
static_assert(sizeof(hfsp_attr_fork) == 88);

// Continues an attribute fork with more runs than the eight in hfsp_attr_fork; start_block in the
// key tells where in the fork these begin.
struct hfsp_attr_extents {
    uint32_t record_type;
    uint32_t reserved;
    hfsp_extent_desc extents[HFSP_FORK_EXTENTS];
};
static_assert(sizeof(hfsp_attr_extents) == 72);

// ---- Journal -------------------------------------------------------------------------------

struct hfsp_journal_info {
    uint32_t flags;
    uint32_t device_signature[8];
    // In bytes, not blocks. It falls at 4 + 32 = 36, not a multiple of 8, so only the packing
    // keeps it there.
    uint64_t offset;
    uint64_t size;
    uint32_t reserved[32];
};
static_assert(sizeof(hfsp_journal_info) == 180);
static_assert(offsetof(hfsp_journal_info, offset) == 36);
static_assert(offsetof(hfsp_journal_info, size) == 44);
constexpr uint32_t HFSP_JIB_IN_FS = 0x1;
// While set, the journal has yet to be initialised and holds nothing to replay.
constexpr uint32_t HFSP_JIB_NEED_INIT = 0x4;

#pragma pack(pop)
