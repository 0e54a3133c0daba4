// Helpers shared by the file-data sources: FileExtent records on the stack,
// the stream handle that follows the inode's moving DSTREAM field, zeroing
// of blocks, and the give-back of blocks no record names yet.
#pragma once

#include <cstdint>
#include <cstring>

#include "nx/core_atomic.h"
#include "nx/fs_data.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"

namespace fs_data {

inline uint64_t round_down(uint64_t v, uint64_t bs) { return v / bs * bs; }
inline uint64_t round_up(uint64_t v, uint64_t bs) { return (v + bs - 1) / bs * bs; }

// A FileExtent record for insert_jobj / update_jobj / remove_jobj.
inline jobj_file_extent_t fext_record(uint64_t stream, uint64_t logical, uint64_t length, uint64_t phys,
                                      uint64_t crypto)
{
    jobj_file_extent_t e;
    std::memset(static_cast<void *>(&e), 0, sizeof e);
    e.hdr.kind = JOBJ_FILE_EXTENT;
    e.hdr.state = PEXT_KIND_NEW;
    e.hdr.size = sizeof e;
    e.hdr.oid = stream & OBJ_ID_MASK;
    e.logical_addr = logical;
    e.length = length;
    e.phys_block_num = phys;
    e.crypto_id = crypto;
    return e;
}

inline uint64_t fext_end(const jobj_file_extent_t &e) { return e.logical_addr + e.length; }

// The caller's stream descriptor. When it is the inode's DSTREAM field, any
// change of the inode's fields may move it: ds() fetches it again.
struct Stream {
    jobj_inode_t *ino;
    j_dstream_t **dsp;
    bool in_inode;

    Stream(jobj_inode_t *i, j_dstream_t **d) : ino(i), dsp(d), in_inode(*d && *d == inode_get_dstream(i)) {}
    j_dstream_t *ds()
    {
        if (in_inode)
            *dsp = inode_get_dstream(ino);
        return *dsp;
    }
};

// Holds a stream identifier in the in-flight table until destroyed or unlock().
class Inflight {
public:
    Inflight(zemt_t *fs, uint64_t id) : fs_(fs), id_(id) { held_ = inflight_id_lock(fs, id) == 0; }
    ~Inflight() { unlock(); }
    Inflight(const Inflight &) = delete;
    Inflight &operator=(const Inflight &) = delete;
    void unlock()
    {
        if (held_)
            inflight_id_unlock(fs_, id_);
        held_ = false;
    }

private:
    zemt_t *fs_;
    uint64_t id_;
    bool held_;
};

// Data blocks come from the space manager through the object cache's
// services, like every other allocation, so that one table serves tests.
int data_alloc(zemt_t *fs, uint32_t flags, uint64_t count, uint64_t xid, uint64_t *paddr, uint64_t *got);
int data_free(zemt_t *fs, uint64_t paddr, uint64_t count, uint64_t xid);
// Counts blocks as handed out to the volume and dirties its superblock.
void count_alloced(zemt_t *fs, uint64_t blocks, uint64_t xid);
// Blocks granted in xid that no FileExtent names: a recorded range goes by
// dereference (which frees it), an unrecorded one straight back to the
// space manager, counted as freed.
void give_back(zemt_t *fs, uint64_t paddr, uint64_t count, bool recorded, uint64_t xid);
// Writes one zero block.
int write_zero_block(zemt_t *fs, uint64_t block, uint64_t crypto_id);
// Zeroes a block from byte `from` to its end (read, clear, write back).
int zero_block_from(zemt_t *fs, uint64_t block, uint32_t from, uint64_t crypto_id);
// What a dropped range of a stream holds afterwards.
struct Refill {
    enum Kind { NOTHING, HOLE, BLOCKS } kind;
    uint64_t phys;   // BLOCKS: the first block, given one more reference
    uint64_t crypto; // BLOCKS: their crypto id
};
// Drops every extent of the stream over the block-aligned range [lo, hi):
// their blocks are dereferenced, and the range is refilled (nothing: the
// stream ends at lo when the range reached its end). Sparse bytes,
// directory statistics and crypto counts follow; the inode is written.
// xid 0: a transaction of its own.
int drop_range(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint64_t lo, uint64_t hi,
               const Refill &refill, uint64_t xid);

// What the lookup for a write did to the extent it hands out.
struct WriteNote {
    bool filled = false; // a hole became blocks
    bool copied = false; // shared blocks were copied: the old ones follow
    uint64_t old_phys = 0, old_crypto = 0;
};
int lookup_extent_for_write_noted(zemt_t *fs, jobj_inode_t *inode, j_dstream_t **dstream, uint64_t pos,
                                  uint64_t len, uint32_t flags, jobj_file_extent_t *fext, uint32_t *fill_flags,
                                  WriteNote *note);

// Writes the inode after a sparse-bytes change and fetches the stream again.
int apply_sparse_delta(zemt_t *fs, Stream &s, int64_t delta, uint64_t xid);

} // namespace fs_data
