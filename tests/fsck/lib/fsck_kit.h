// Image and corruption kit for the checker's tests: builds a small container
// by hand (block 0, one checkpoint with its map, object maps, B-trees and
// multi-level trees, volume superblocks) in memory, and patches it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "nx/nx.h"

namespace fsck_kit {

struct Entry {
    std::vector<uint8_t> key;
    std::vector<uint8_t> val;
    bool no_value = false;   // value offset 0xFFFE
};

std::vector<uint8_t> omap_key(uint64_t oid, uint64_t xid);
std::vector<uint8_t> omap_val(uint32_t flags, uint32_t size, uint64_t paddr);

enum class Storage { Physical, Ephemeral, Virtual };

struct TreeShape {
    uint32_t subtype = 11;
    bool fixed = true;        // fixed-size entries of key_size / val_size
    uint32_t key_size = 16;
    uint32_t val_size = 16;
    uint32_t per_node = 0;    // entries per node; 0: as many as fit
    Storage storage = Storage::Physical;
    uint32_t bt_flags = 0;
};

class Image {
public:
    explicit Image(uint32_t block_size = 4096, uint64_t block_count = 2048);

    uint32_t bs() const { return bs_; }
    uint64_t nblocks() const { return nblocks_; }
    uint64_t xid() const { return xid_; }
    // Transaction of everything built from now on (before building).
    void set_xid(uint64_t xid) { xid_ = xid; }
    std::vector<uint8_t> &bytes() { return bytes_; }
    uint8_t *block(uint64_t b) { return bytes_.data() + b * bs_; }

    // A block the layout leaves unused.
    uint64_t alloc();
    // Ephemeral object identifier placed in the checkpoint data area and
    // entered into the checkpoint map; returns the block it lives in.
    uint64_t add_ephemeral(uint64_t oid, uint32_t type_word, uint32_t subtype, uint32_t size_blocks = 1);
    uint64_t next_oid() { return next_oid_++; }
    // (identifier, block) of every virtual node built so far, for the
    // volume's object map.
    std::vector<std::pair<uint64_t, uint64_t>> virtual_nodes;

    // Header and checksum of an object at a block.
    void header(uint64_t b, uint64_t oid, uint64_t xid, uint32_t type, uint32_t subtype);
    void seal(uint64_t b, uint32_t nblocks = 1);

    // A B-tree of sorted entries; returns the root identifier (the block for
    // physical trees).
    uint64_t build_btree(const std::vector<Entry> &sorted, const TreeShape &shape);
    // Multi-level tree header (physical) over level roots and a change tree.
    uint64_t build_mtree(uint32_t subtype, uint32_t key_size, uint32_t val_size, uint32_t btflags,
                         const std::vector<uint64_t> &level_roots, uint64_t change_root, uint32_t max_levels = 8);
    // Object map over the given mappings ((oid, xid) -> (flags, size, paddr)).
    uint64_t build_omap(const std::map<std::pair<uint64_t, uint64_t>, std::vector<uint8_t>> &mappings,
                        uint32_t per_node = 0);
    // Physical object map whose tree is a multi-level tree.
    uint64_t build_omap_mtree(uint64_t mtree_oid);

    // Where the checkpoint lies in the descriptor ring, and how many map
    // entries each of its map blocks holds (0: as many as fit).
    void set_checkpoint(uint32_t desc_index, uint32_t desc_len, uint32_t per_map = 0);
    // Finish: block 0 and the checkpoint (maps and superblock copy) from the
    // fields set so far.
    void finish();
    // Write a newer checkpoint right after the newest one in the ring (its
    // transaction one higher, same ephemeral objects) and point block 0 at it.
    void copy_forward();
    // Block of an ephemeral object, found through the newest checkpoint's
    // maps as written on the image; 0 when it is not there.
    uint64_t find_ephemeral(uint64_t oid);
    nx_superblock_t &sb() { return sb_; }

    bool save(const std::string &path) const;

private:
    void write_checkpoint();
    uint32_t per_map_ = 0;
    uint32_t bs_;
    uint64_t nblocks_;
    uint64_t xid_ = 10;
    uint64_t next_oid_ = 1026;
    uint64_t next_free_;
    uint64_t data_next_ = 0;
    std::vector<uint8_t> bytes_;
    nx_superblock_t sb_{};
    struct Cpm {
        uint32_t type, size;
        uint64_t oid, paddr;
    };
    std::vector<Cpm> cpm_;
};

// Layout constants of the kit's container.
constexpr uint64_t kDescBase = 1;
constexpr uint32_t kDescBlocks = 8;
constexpr uint64_t kDataBase = 9;
constexpr uint32_t kDataBlocks = 32;

// Write `width` bytes of `value` (little-endian) at `offset` of block
// `paddr`; reseal the block's checksum when asked.
bool kit_patch(const std::string &img, uint64_t paddr, uint32_t offset, uint32_t width, uint64_t value, bool reseal,
               uint32_t block_size = 4096);
void kit_patch(Image &img, uint64_t paddr, uint32_t offset, uint32_t width, uint64_t value, bool reseal);

// Named fixtures: "clean" and the corruption rows.
struct Fixture {
    const char *name;
    const char *what;
};
const std::vector<Fixture> &fixtures();
// Builds the named fixture; false for an unknown name.
bool make_fixture(const std::string &name, Image *out);

// Identifiers of the fixtures' objects.
constexpr uint64_t kVolOid = 1026;
constexpr uint64_t kReaperOid = 1024;
constexpr uint64_t kSpacemanOid = 1025;
constexpr uint64_t kReapListOid = 0x8000;
constexpr uint32_t kSpacemanBitmapArea = 4;

// A space manager consistent with a container of nblocks blocks of bs bytes,
// written into the object at p (header left to the caller).
void fill_spaceman(uint8_t *p, uint32_t bs, uint64_t nblocks, uint64_t bm_base, uint64_t ip_base, uint64_t xid);
// Adds the space manager and the reaper (with one reap list whose next is
// reap_list_next, ~0 for none after it, when reap_list_next is not 0) and
// block 0's remaining fields; call before finish().
void add_container_objects(Image &img, uint64_t reap_list_next = 0);
// Child identifier of entry `index` of a fixed-entry index node, and setting
// it (resealed).
uint64_t child_of(Image &img, uint64_t node, uint32_t index);
void set_child(Image &img, uint64_t node, uint32_t index, uint64_t child);
constexpr uint64_t kVolOmapBlockHint = 0;
// A populated volume of `files` files (an inode, a directory record, a file
// extent and a data-stream record each, and a physical extent) and
// `snapshots` snapshots; returns the number of records.
uint64_t make_records_volume(Image &img, uint64_t files, uint32_t snapshots);
// The bitmap block of chunk 0 of a fixture with bitmaps; 0 without.
uint64_t kit_bitmap_block(Image &img);

} // namespace fsck_kit
