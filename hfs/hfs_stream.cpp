// Fork streams: a fork's extents (inline, then overflow records of the
// extents B-tree) and byte transfers through them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hfs/hfs_btree.h"
#include "hfs/hfs_vol.h"
#include "nx/core_errors.h"

namespace {

constexpr char kModule[] = "hfs/hfs_stream";
constexpr int LOC_STREAM_ALLOC = 85;
constexpr int LOC_STREAM_OFFSET = 86;

// Appends extents until an empty one; 0 or 12.
int append_extents(hfs_stream *s, const uint8_t *descs, bool *ended)
{
    *ended = false;
    for (unsigned i = 0; i < HFSP_FORK_EXTENTS; i++) {
        // The descriptors are read as big-endian bytes at computed offsets, so descs needs no
        // particular alignment.
        uint32_t start = be32(descs, i * sizeof(hfsp_extent_desc) + offsetof(hfsp_extent_desc, start_block));
        uint32_t count = be32(descs, i * sizeof(hfsp_extent_desc) + offsetof(hfsp_extent_desc, block_count));
        // A zero start or count marks the end of the list. Reporting it through ended tells the
        // caller that no further extent records need to be read.
        if (start == 0 || count == 0) {
            *ended = true;
            return 0;
        }
        // On failure realloc leaves the old array valid and still owned by the stream, so
        // hfs_stream_dispose can free it.
        hfs_extent *grown =
            static_cast<hfs_extent *>(std::realloc(s->extents, (s->extent_count + 1) * sizeof(hfs_extent)));
        if (!grown)
            return ZE_ENOMEM;
        s->extents = grown;
        s->extents[s->extent_count++] = {start, count};
        s->total_blocks += count;
    }
    return 0;
}

// Callback for hfs_extents_iterate, called with the stream as arg. The length is checked first
// because append_extents may read a full set of descriptors from the record. An empty descriptor
// stops the iteration.
int overflow_record(void *arg, const hfs_record *r, int *stop)
{
    hfs_stream *s = static_cast<hfs_stream *>(arg);
    if (r->data_len < HFSP_FORK_EXTENTS * sizeof(hfsp_extent_desc))
        return HFS_ERR_BTREE;
    bool ended;
    int err = append_extents(s, r->data, &ended);
    if (ended)
        *stop = 1;
    return err;
}

} // namespace

// Builds the extent list from the inline descriptors and, if needed, the overflow records. On
// success the caller owns the stream and releases it with hfs_stream_dispose; vol is kept by
// pointer and must outlive it.
int hfs_stream_create(hfs_vol *vol, const hfsp_extent_desc *inline_extents, uint32_t file_id, hfs_stream **out)
{
    *out = nullptr;
    hfs_stream *s = static_cast<hfs_stream *>(std::calloc(1, sizeof(hfs_stream)));
    if (!s)
        HFS_FAIL(LOC_STREAM_ALLOC, ZE_ENOMEM);
    s->vol = vol;
    bool ended;
    int err = append_extents(s, reinterpret_cast<const uint8_t *>(inline_extents), &ended);
    // Overflow records matter when all inline slots are in use. The extents file itself is left
    // out, since finding its extents would need the very tree they describe.
    if (!err && !ended && file_id != HFSP_EXTENTS_FILE_ID && vol->extents)
        err = hfs_extents_iterate(vol, file_id, 0, overflow_record, s);
    if (err) {
        std::fprintf(stderr, "Error %d initializing stream for ID=%u\n", err, file_id);
        hfs_stream_dispose(s);
        return err;
    }
    *out = s;
    return 0;
}

// Empties the stream but keeps the object. The pointer and counters are reset together, so a
// second call, or a later dispose, does no harm.
void hfs_stream_release_extents(hfs_stream *s)
{
    if (!s)
        return;
    std::free(s->extents);
    s->extents = nullptr;
    s->extent_count = 0;
    s->total_blocks = 0;
}

void hfs_stream_dispose(hfs_stream *s)
{
    if (!s)
        return;
    hfs_stream_release_extents(s);
    std::free(s);
}

// Finds the extent holding offset and returns its volume position and the bytes usable from there.
// With 4096-byte blocks and extents (100, 2) and (200, 3), offset 10000 and length 5000: the first
// extent ends at 8192, so the position is 200 * 4096 + 1808 = 821008. 10480 bytes are left in the
// extent, so contig is 5000.
void hfs_stream_map(hfs_stream *s, uint64_t offset, uint64_t length, uint64_t *vol_offset, uint64_t *contig)
{
    const uint64_t bs = s->vol->block_size;
    uint64_t pos = 0;
    for (uint32_t i = 0; i < s->extent_count; i++) {
        uint64_t bytes = s->extents[i].block_count * bs;
        if (offset < pos + bytes) {
            *vol_offset = s->extents[i].start_block * bs + (offset - pos);
            uint64_t left = pos + bytes - offset;
            *contig = length < left ? length : left;
            return;
        }
        pos += bytes;
    }
    std::fprintf(stderr, "Stream offset %llu is beyond the stream's %llu bytes\n",
                 static_cast<unsigned long long>(offset), static_cast<unsigned long long>(pos));
    HFS_FAIL(LOC_STREAM_OFFSET, HFS_ERR_STREAM_OFFSET);
}

// Succeeds for a stream of exactly one extent and gives its start on the volume in bytes;
// otherwise offset is left unset.
int hfs_stream_contiguous(hfs_stream *s, uint64_t *offset)
{
    if (s->extent_count != 1)
        return 0;
    *offset = static_cast<uint64_t>(s->extents[0].start_block) * s->vol->block_size;
    return 1;
}

// Size of the allocated blocks, not the logical length of the fork.
uint64_t hfs_stream_alloc_bytes(hfs_stream *s)
{
    return s->total_blocks * s->vol->block_size;
}

namespace {

// Transfers piece by piece through the stream's extents, stopping at the first error.
template <typename Byte, typename Piece>
int transfer(hfs_stream *s, uint64_t offset, uint32_t length, Byte *p, Piece piece)
{
    // Each round covers at most the rest of one extent. Extents with no blocks are never stored,
    // so a mapped piece has at least one byte and the loop advances. Pieces finished before an
    // error stay transferred.
    while (length) {
        uint64_t at, n;
        hfs_stream_map(s, offset, length, &at, &n);
        int err = piece(p, at, n);
        if (err)
            return err;
        p += n;
        offset += n;
        length -= static_cast<uint32_t>(n);
    }
    return 0;
}

} // namespace

int hfs_read(hfs_stream *s, uint64_t offset, uint32_t length, void *buf)
{
    return transfer(s, offset, length, static_cast<uint8_t *>(buf),
                    [s](uint8_t *p, uint64_t at, uint64_t n) { return hfs_vol_read(s->vol, p, n, at); });
}

// Writes into blocks already allocated; the extent list does not grow. Note that hfs_vol_write
// takes position before length, while hfs_vol_read takes length before position.
int hfs_write(hfs_stream *s, uint64_t offset, uint32_t length, const void *buf)
{
    return transfer(s, offset, length, static_cast<const uint8_t *>(buf),
                    [s](const uint8_t *p, uint64_t at, uint64_t n) { return hfs_vol_write(s->vol, p, at, n); });
}
