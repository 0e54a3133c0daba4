// A container and volume made and filled by the volume layer: files with
// extents and a hole, nested directories, a hard link, a symbolic link,
// embedded and stream-backed attributes, a purgatory entry and a snapshot
// with writes after it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/fsck/lib/fsck_kit.h"

namespace fsck_kit {

// Damage made through the volume layer's own tree calls, in a last
// transaction before unmount, where patching bytes in a node would first
// trip the node's checks.
enum class FilledDamage {
    none,
    snap_short,   // the snapshot's metadata value cut to 60 bytes, name_len 200
    snap_self,    // a snapshot metadata record in the extent-ref tree, naming that tree
};

struct FilledOptions {
    bool snapshot = true;
    bool purgatory = true;
    bool stream_xattr = true;
    uint64_t bytes = 32ull << 20;
    FilledDamage damage = FilledDamage::none;
};

// false (with *what saying which step, when given) when the volume layer
// refused a step.
bool make_filled_volume(Image *img, const FilledOptions &opt = {}, std::string *what = nullptr);

// Where a record of a filled image lies: its node's block and the offsets
// (within that block) of its table entry, key and value.
struct FilledRecord {
    uint64_t block = 0;
    uint32_t toc_off = 0, key_off = 0, key_len = 0, val_off = 0, val_len = 0;
};

struct FilledLayout {
    uint64_t vol_oid = 0, vol_xid = 0;
    uint64_t vsb_blk = 0, omap_blk = 0;
    std::vector<FilledRecord> fs, extref, snap;   // leaf records of the three trees
};

// Finds the volume superblock and the leaf records of a filled image
// through block 0 and the object maps; false when they are not there.
bool locate_filled(Image &img, FilledLayout *out);
// The first record of a kind (and object id, and name, when given).
const FilledRecord *find_record(Image &img, const std::vector<FilledRecord> &recs, uint64_t oid, uint8_t kind,
                                const std::string &name = "");

} // namespace fsck_kit
