/*
 * Serves a disk whose header cuts it into equal chunks and assigns them to slices, translating
 * between slice offsets and device offsets through a table of operations. dazu_open reads and
 * validates the header, lists the free space and hands out the table, or leaves the result null
 * when the header does not match. dz_slice_info must run for a slice before offsets in it can be
 * translated, because it fills the extent list that both lookups search. When the disk is
 * converted, dz_prepare builds a partition map in memory and shifts the free list to the new
 * container's start, and dz_finish_finalize writes that map. vm_release ends the object's life.
 */
#include "hfs/dazu.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hfs/hfs_format.h"
#include "hfs/hfs_io.h"
#include "nx/core_errors.h"
#include "platform/partition_map.h"

namespace {

constexpr char kModule[] = "hfs/dazu";
// These numbers tell HFS_FAIL which step failed. LOC_ALLOC_RECORD + 1 is also in use, for the free
// list allocation in dazu_open.
constexpr int LOC_BACKUP_WRITE = 67;
constexpr int LOC_BACKUP_SHORT = 68;
constexpr int LOC_PMAP_OPEN = 101;
constexpr int LOC_PMAP_BUILD = 102;
constexpr int LOC_PMAP_WRITE = 110;
constexpr int LOC_HEADER_READ = 111;
constexpr int LOC_ALLOC_RECORD = 133;

// A run of chunks adjacent both in the slice and on the device. All three fields count chunks, not
// bytes.
struct dazu_extent {
    uint16_t logical;
    uint16_t physical;
    uint16_t count;
};

struct dazu_vm {
    vm_ops ops;   // first: the record the driver holds
    // Owned by this record and allocated with calloc; null when no chunk is free. Offsets are
    // device-relative until dz_prepare makes them container-relative.
    vm_free_extent *free;
    uint64_t free_count;
    dazu_geometry geo;
    // The header as read from disk, still little-endian, so fields are fetched through the helpers
    // below.
    uint8_t header[DAZU_HEADER_SIZE];
    // Last sector of chunk 0, as a device offset until dz_prepare rebases it to the container.
    // Zero means there is no backup sector to reserve.
    uint64_t backup_offset;
    // Null except between dz_prepare and a successful dz_finish_finalize.
    pf_gpt *gpt;
    // Sixteen lists suffice because a map entry keeps its slice number in its top four bits. A
    // list stays empty until dz_slice_info is called for that slice.
    std::vector<dazu_extent> slice_extents[16];
    uint32_t slice_count;
};
static_assert(offsetof(dazu_vm, ops) == 0);

dazu_vm *dz(vm_ops *vm)
{
    return reinterpret_cast<dazu_vm *>(vm);
}

// Copies the bytes out because the header buffer need not be aligned for 16-bit reads. The chunk
// must be below DAZU_MAX_CHUNKS. In an entry below DAZU_FREE_ENTRY the top 4 bits are the slice
// and the low 10 bits the chunk's index within it, so 0x1005 is chunk 5 of slice 1.
uint16_t map_entry(const uint8_t *h, uint32_t chunk)
{
    uint16_t v;
    std::memcpy(&v, h + offsetof(dazu_header, chunk_map) + 2 * chunk, 2);
    return le16toh(v);
}

uint32_t le32_at(const uint8_t *h, size_t off)
{
    uint32_t v;
    std::memcpy(&v, h + off, 4);
    return le32toh(v);
}

uint64_t le64_at(const uint8_t *h, size_t off)
{
    uint64_t v;
    std::memcpy(&v, h + off, 8);
    return le64toh(v);
}

uint64_t part_field(const uint8_t *h, uint32_t i, size_t field)
{
    return le64_at(h, offsetof(dazu_header, partitions) + i * sizeof(dazu_partition_record) + field);
}

// The subtraction cannot wrap for a slice below slice_count, since dazu_header_validate rejects an
// end at or before the start.
uint64_t slice_size(const uint8_t *h, uint32_t i)
{
    return part_field(h, i, offsetof(dazu_partition_record, end)) -
           part_field(h, i, offsetof(dazu_partition_record, start));
}

bool verbose_map()
{
    return (g_hfs_settings.verbose & HFS_VERBOSE_DAZU_MAP) != 0;
}

// Rounds up: 4096 gives 12, 4097 gives 13, and both 0 and 1 give 0. The value must not exceed
// 2^63, or the shift would reach the width of the type.
uint32_t log2_of(uint64_t v)
{
    uint32_t s = 0;
    while ((1ull << s) < v)
        s++;
    return s;
}

// ---- Operations -------------------------------------------------------------------------

int dz_hfs_to_phys(vm_ops *vm, uint32_t slice, uint64_t offset, uint64_t length, uint64_t *dev, uint64_t *contig)
{
    dazu_vm *d = dz(vm);
    const uint64_t cs = d->geo.chunk_size;
    uint64_t lc = offset >> d->geo.chunk_shift;
    if (slice < 16)
        for (const dazu_extent &e : d->slice_extents[slice]) {
            if (lc < e.logical || lc >= static_cast<uint64_t>(e.logical) + e.count)
                continue;
            *dev = cs * e.physical + (offset - cs * e.logical);
            uint64_t left = cs * (static_cast<uint64_t>(e.logical) + e.count) - offset;
            *contig = length < left ? length : left;
            return 0;
        }
    std::fprintf(stderr, "Unable to find Dazu extent for logical offset %lld\n", static_cast<long long>(offset));
    return HFS_ERR_NO_EXTENT;
}

// Reverse lookup within one slice. It relies on the list being in ascending physical order, which
// dz_slice_info ensures by scanning chunks upwards. Past the last extent it reports VM_NO_OFFSET
// for the whole length.
void dz_phys_to_slice_offset(vm_ops *vm, uint32_t slice, uint64_t limit, uint64_t dev_offset, uint64_t length,
                             uint64_t *so, uint64_t *contig)
{
    dazu_vm *d = dz(vm);
    const uint64_t cs = d->geo.chunk_size;
    uint64_t chunk = dev_offset / cs;
    *so = VM_NO_OFFSET;
    *contig = length;
    if (slice >= 16)
        return;
    for (const dazu_extent &e : d->slice_extents[slice]) {
        if (static_cast<uint64_t>(e.physical) + e.count <= chunk)
            continue;
        uint64_t first = cs * e.physical;
        // The offset lies in a gap before this extent, so the unmapped run ends where the extent
        // begins.
        if (dev_offset < first) {
            *contig = first - dev_offset < length ? first - dev_offset : length;
            return;
        }
        *so = cs * e.logical + (dev_offset - first);
        uint64_t left = cs * (static_cast<uint64_t>(e.physical) + e.count) - dev_offset;
        if (left < *contig)
            *contig = left;
        // The last chunk may reach beyond the slice's end. For a slice of 2.5 MiB, slice offset
        // 2.25 MiB is cut to 0.25 MiB, while 2.75 MiB has no slice offset though its run length is
        // kept.
        if (*so >= limit)
            *so = VM_NO_OFFSET;
        else if (*contig > limit - *so)
            *contig = limit - *so;
        return;
    }
}

void dz_phys_to_slice(vm_ops *vm, uint64_t, uint64_t offset, uint64_t length, int32_t *slice, uint64_t *so,
                      uint64_t *run)
{
    dazu_vm *d = dz(vm);
    const uint64_t cs = d->geo.chunk_size;
    uint64_t chunk = offset / cs;
    // Guards the map read, as chunks past the table have no entry. They are reported like free
    // ones, with slice -1.
    if (chunk < DAZU_MAX_CHUNKS) {
        uint16_t e = map_entry(d->header, static_cast<uint32_t>(chunk));
        if (e < DAZU_FREE_ENTRY) {
            *slice = e >> 12;
            dz_phys_to_slice_offset(vm, static_cast<uint32_t>(*slice), slice_size(d->header, *slice), offset, length,
                                    so, run);
            return;
        }
    }
    *slice = -1;
    *so = VM_NO_OFFSET;
    // An unmapped run stops at the chunk boundary even if the next chunk is free too, so a caller
    // must ask again from there.
    uint64_t left = (chunk + 1) * cs - offset;
    *run = length < left ? length : left;
}

int dz_iterate_vm_metadata(vm_ops *, vm_metadata_cb, void *) { return 0; }

// Clears the bit of the block holding the backup header if it falls in the given range. With
// first_bit 100, start 0, 4096-byte blocks and the backup at 1048064, the block is 255, so bit 355
// is cleared: bit 3 of byte 44. The start must be in the same terms as backup_offset, which
// dz_prepare changes.
void dz_mark_reserved(vm_ops *vm, uint8_t *bitmap, uint64_t first_bit, uint64_t start, uint64_t length,
                      uint32_t block_size)
{
    uint64_t b = dz(vm)->backup_offset;
    if (b == 0 || b < start || b - start >= length)
        return;
    uint64_t k = first_bit + (b - start) / block_size;
    bitmap[k / 8] &= static_cast<uint8_t>(~(1u << (k % 8)));
}

uint32_t dz_slice_count(vm_ops *vm)
{
    return dz(vm)->slice_count;
}

// Besides returning the size, rebuilds the slice's extent list, so repeated calls do not add
// duplicates. The index must be below slice_count.
void dz_slice_info(vm_ops *vm, uint32_t index, uint64_t *size)
{
    dazu_vm *d = dz(vm);
    *size = slice_size(d->header, index);
    auto &list = d->slice_extents[index];
    list.clear();
    for (uint32_t c = 0; c < d->geo.chunk_count; c++) {
        uint16_t e = map_entry(d->header, c);
        if (e >= DAZU_FREE_ENTRY || (e >> 12) != index)
            continue;
        uint16_t logical = e & 0x3ff;
        if (!list.empty()) {
            dazu_extent &last = list.back();
            // Merging needs both sides to continue. Logical chunks 0, 1, 2 at physical 5, 6, 9
            // become two extents: two chunks from 5 and one from 9.
            if (last.logical + last.count == logical && last.physical + last.count == c) {
                last.count++;
                continue;
            }
        }
        list.push_back({logical, static_cast<uint16_t>(c), 1});
    }
    if (verbose_map()) {
        std::printf("\nExtents for slice #%d (count = %d)\n\n", static_cast<int>(index), static_cast<int>(list.size()));
        std::printf("Logical  Physical  Length\n-------------------------\n");
        for (auto &e : list)
            std::printf("%7d  %8d  %6d\n", e.logical, e.physical, e.count);
    }
}

uint64_t dz_free_bytes(vm_ops *vm)
{
    dazu_vm *d = dz(vm);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < d->free_count; i++)
        sum += d->free[i].length;
    // Slices own whole chunks, so what the last one leaves unused counts as free: a 2.5 MiB slice
    // with 1 MiB chunks adds 0.5 MiB.
    for (uint32_t s = 0; s < d->slice_count; s++) {
        uint64_t rest = slice_size(d->header, s) % d->geo.chunk_size;
        if (rest)
            sum += d->geo.chunk_size - rest;
    }
    return sum;
}

// Builds the partition map in memory and moves the context, the backup offset and the free list to
// container-relative values. It must run once per object, because a second pass would subtract the
// start again.
int dz_prepare(vm_ops *vm, hfs2zemt_ctx *ctx)
{
    dazu_vm *d = dz(vm);
    uint64_t start = 0, size = 0;
    int err = pf_gpt_build(ctx->plain_fd, ctx->sector_size, DAZU_CONTAINER_TYPE, "Container", &d->gpt, &start, &size);
    if (err) {
        std::fprintf(stderr, "fdisk: building the container partition map failed: %s\n", std::strerror(err));
        HFS_FAIL(err == EBADF ? LOC_PMAP_OPEN : LOC_PMAP_BUILD, err);
    }
    ctx->container_offset = start;
    ctx->device_size = size;
    ctx->sector_count = size / ctx->sector_size;
    uint64_t old_backup = d->backup_offset;
    d->backup_offset = old_backup >= start ? old_backup - start : 0;
    // The lower bound leaves out the container's first block, or its first sector while no block
    // size is set, so that it is never offered as free.
    const uint64_t lo = start + (ctx->block_size ? ctx->block_size : ctx->sector_size), hi = start + size;
    for (uint64_t i = 0; i < d->free_count; i++) {
        vm_free_extent &f = d->free[i];
        // Clips to the container, then rebases. With start 20480 and 4096-byte blocks, a free
        // extent at 0 of length 1048064 becomes offset 4096, length 1023488, if the container
        // reaches that far.
        uint64_t a = f.offset < lo ? lo : f.offset, b = f.offset + f.length > hi ? hi : f.offset + f.length;
        if (a >= b) {
            // Extents clipped away stay in the array with length 0, so free_count still holds for
            // those who have the pointer.
            f.offset = a > hi ? size : a - start;
            f.length = 0;
        } else {
            f.offset = a - start;
            f.length = b - a;
        }
    }
    if (g_hfs_settings.finalize) {
        if (g_hfs_settings.verbose)
            std::printf("%.24s: Overwriting backup Dazu header.\n", hfs_now_text());
        std::vector<uint8_t> zeros(ctx->sector_size, 0);
        if (g_hfs_settings.verbose & HFS_VERBOSE_IO)
            std::printf("pwrite: offset=0x%llx size=0x%x\n", static_cast<unsigned long long>(old_backup),
                        ctx->sector_size);
        int oe;
        // Uses the offset saved before rebasing, because plain_fd is addressed from the start of
        // the device.
        size_t n = hfs_pwrite_full(ctx->plain_fd, zeros.data(), zeros.size(), old_backup, &oe);
        if (oe) {
            std::fprintf(stderr, "overwriting backup Dazu header: %s\n", std::strerror(oe));
            HFS_FAIL(LOC_BACKUP_WRITE, core_errno_from_os(oe));
        }
        if (n != zeros.size()) {
            std::fprintf(stderr, "overwriting backup Dazu header: wrote %zd expected %zd\n", static_cast<ssize_t>(n),
                         static_cast<ssize_t>(zeros.size()));
            HFS_FAIL(LOC_BACKUP_SHORT, HFS_ERR_SHORT_WRITE);
        }
    }
    return 0;
}

int dz_finish_finalize(vm_ops *vm)
{
    dazu_vm *d = dz(vm);
    // Without a pending map, because dz_prepare has not run or the map was already written, this
    // succeeds and does nothing.
    if (!d->gpt)
        return 0;
    int err = pf_gpt_write(d->gpt);
    if (err) {
        std::fprintf(stderr, "fdisk_write_disklabel failed: %s\n", std::strerror(err));
        HFS_FAIL(LOC_PMAP_WRITE, err);
    }
    pf_gpt_free(d->gpt);
    // Keeps vm_release from freeing the same map again.
    d->gpt = nullptr;
    return 0;
}

int dz_cleanup(vm_ops *, int32_t, int32_t) { return 0; }

void dump_map(const dazu_vm *d)
{
    std::printf("totalChunks = %u\n", d->geo.chunk_count);
    std::printf("chunkSize   = %llu (0x%llx)\n", static_cast<unsigned long long>(d->geo.chunk_size),
                static_cast<unsigned long long>(d->geo.chunk_size));
    std::printf("\nChunk  Part  Index\n------------------\n");
    for (uint32_t c = 0; c < d->geo.chunk_count; c++) {
        uint16_t e = map_entry(d->header, c);
        std::printf("%5d  %4d  %5d\n", static_cast<int>(c), e >> 12, e & 0x3ff);
    }
}

} // namespace

const uint8_t DAZU_TYPE_CRC[16] = {0xCF, 0x88, 0x90, 0x6A, 0xFD, 0x8A, 0x0A, 0x63,
                                   0xE3, 0x51, 0xE2, 0x48, 0x87, 0xE0, 0xB9, 0x8B};
const uint8_t DAZU_TYPE_NO_CRC[16] = {0x19, 0xA5, 0x89, 0xB1, 0x59, 0x4F, 0x1D, 0x4B,
                                      0xAD, 0x44, 0x1E, 0x12, 0x7A, 0xAF, 0x45, 0x39};
const char DAZU_CONTAINER_TYPE[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";

// Returns 0 for a usable type, -2 for an unknown one and -1 for a wrong checksum. The type without
// a CRC is accepted unchecked. The sum covers the header with its own CRC field zeroed, so that is
// done on a copy to leave the caller's buffer intact.
int dazu_header_check(const uint8_t *h)
{
    if (std::memcmp(h, DAZU_TYPE_NO_CRC, 16) == 0)
        return 0;
    if (std::memcmp(h, DAZU_TYPE_CRC, 16) != 0)
        return -2;
    uint8_t copy[DAZU_HEADER_SIZE];
    std::memcpy(copy, h, sizeof copy);
    std::memset(copy + offsetof(dazu_header, crc), 0, 4);
    uint32_t crc = static_cast<uint32_t>(crc32(0, copy, sizeof copy));
    return crc == le32_at(h, offsetof(dazu_header, crc)) ? 0 : -1;
}

// Works in place and does nothing for other types. Call it after the last change to the header, as
// dazu_header_check compares against the whole of it.
void dazu_header_set_crc(uint8_t *h)
{
    if (std::memcmp(h, DAZU_TYPE_CRC, 16) != 0)
        return;
    std::memset(h + offsetof(dazu_header, crc), 0, 4);
    uint32_t crc = htole32(static_cast<uint32_t>(crc32(0, h, DAZU_HEADER_SIZE)));
    std::memcpy(h + offsetof(dazu_header, crc), &crc, 4);
}

int dazu_geometry_init(dazu_geometry *geo, uint64_t dev_size, uint32_t sector_size)
{
    auto warn = [](const char *m) {
        if (g_hfs_settings.verbose)
            std::fprintf(stderr, "%s\n", m);
        return ZE_EINVAL;
    };
    // Rejecting 0 also keeps the dev_size - 1 below from wrapping.
    if (dev_size == 0 || dev_size > DAZU_MAX_MEDIA)
        return warn("Dazu: media too large");
    if (sector_size < DAZU_MIN_SECTOR)
        return warn("Dazu: media block size too small");
    if (sector_size > DAZU_MAX_SECTOR)
        return warn("Dazu: media block size too large");
    // Picks the smallest power of two that covers the device in at most DAZU_MAX_CHUNKS chunks. At
    // exactly DAZU_MAX_CHUNKS MiB the quotient is 2^20 - 1, giving 20 bits and 1 MiB chunks; one
    // byte more gives 21 bits and 2 MiB.
    uint64_t per = (dev_size - 1) / DAZU_MAX_CHUNKS;
    uint32_t bits = 0;
    while (bits < 64 && (per >> bits) != 0)
        bits++;
    uint64_t chunk = 1ull << bits;
    if (chunk < sector_size)
        return warn("Dazu: media too small");
    geo->dev_size = dev_size;
    geo->chunk_size = chunk;
    geo->chunk_shift = bits;
    // Rounds down, so a partial chunk at the device's end is not counted.
    geo->chunk_count = static_cast<uint32_t>(dev_size / chunk);
    geo->sector_size = sector_size;
    geo->sector_shift = log2_of(sector_size);
    return 0;
}

int dazu_header_validate(const uint8_t *h, const dazu_geometry *geo)
{
    // More than 12 records would be read from the chunk map, and past 28
    // from beyond the header itself.
    uint32_t n = le32_at(h, offsetof(dazu_header, slice_count));
    if (n == 0 || n > DAZU_MAX_SLICES)
        return ZE_EINVAL;
    for (uint32_t i = 0; i < n; i++) {
        uint64_t s = part_field(h, i, offsetof(dazu_partition_record, start));
        uint64_t e = part_field(h, i, offsetof(dazu_partition_record, end));
        if (e <= s || e > geo->dev_size)
            return ZE_EINVAL;
    }
    // Goes through the whole table, not just the device's chunks: an entry in use must name an
    // existing slice and a chunk that lies on the device. Later code indexes by these values
    // without checking again.
    for (uint32_t c = 0; c < DAZU_MAX_CHUNKS; c++) {
        uint16_t e = map_entry(h, c);
        if (e < DAZU_FREE_ENTRY && ((e >> 12) >= n || c >= geo->chunk_count))
            return ZE_EINVAL;
    }
    return 0;
}

void vm_release(vm_ops *vm)
{
    if (!vm)
        return;
    // A Dazu record holds vectors and was made with new, so it needs delete; the other kinds are
    // released as one plain block.
    if (vm->kind != VM_KIND_DAZU) {
        std::free(vm);
        return;
    }
    dazu_vm *d = dz(vm);
    pf_gpt_free(d->gpt);
    std::free(d->free);
    delete d;
}

// The array still belongs to the vm and must not be freed by the caller. dz_prepare edits it in
// place, so the pointer stays valid but the values change.
vm_free_extent *vm_free_extents(vm_ops *vm, uint64_t *count)
{
    if (!vm || vm->kind != VM_KIND_DAZU) {
        *count = 0;
        return nullptr;
    }
    *count = dz(vm)->free_count;
    return dz(vm)->free;
}

// An unsuitable size or a header that does not match is no error and just leaves *out null,
// whereas a failed read or allocation goes to HFS_FAIL.
void dazu_open(int fd, uint64_t dev_size, uint32_t sector_size, uint64_t, vm_ops **out)
{
    *out = nullptr;
    if (sector_size < DAZU_MIN_SECTOR)
        return;
    dazu_geometry geo;
    if (dazu_geometry_init(&geo, dev_size, sector_size) != 0)
        return;
    // Rounds the header size up to whole sectors, since raw devices can refuse partial-sector
    // reads.
    size_t span = (DAZU_HEADER_SIZE + sector_size - 1) / sector_size * sector_size;
    std::vector<uint8_t> buf(span);
    int oe;
    size_t n = hfs_pread_full(fd, buf.data(), span, 0, &oe);
    if (oe || n < span) {
        std::fprintf(stderr, "reading Dazu header: %s\n", oe ? std::strerror(oe) : "short read");
        HFS_FAIL(LOC_HEADER_READ, oe ? core_errno_from_os(oe) : HFS_ERR_SHORT_READ);
    }
    if (dazu_header_check(buf.data()) != 0 || dazu_header_validate(buf.data(), &geo) != 0)
        return;
    // The parentheses zero the plain members, so gpt and free start out null.
    dazu_vm *d = new (std::nothrow) dazu_vm();
    if (!d)
        HFS_FAIL(LOC_ALLOC_RECORD, ZE_ENOMEM);
    std::memcpy(d->header, buf.data(), DAZU_HEADER_SIZE);
    d->geo = geo;
    d->backup_offset = geo.chunk_size - sector_size;
    d->slice_count = le32_at(d->header, offsetof(dazu_header, slice_count));
    if (verbose_map())
        dump_map(d);

    std::vector<vm_free_extent> fe;
    for (uint32_t c = 0; c < geo.chunk_count; c++) {
        if (map_entry(d->header, c) < DAZU_FREE_ENTRY)
            continue;
        uint64_t at = c * geo.chunk_size;
        if (at >= dev_size)
            break;
        uint64_t len = dev_size - at < geo.chunk_size ? dev_size - at : geo.chunk_size;
        // Until finalization the backup header at chunk 0's end stays.
        if (c == 0 && !g_hfs_settings.finalize)
            len -= sector_size;
        // With 1 MiB chunks and 512-byte sectors, a free chunk 0 without finalization ends at
        // 1048064, so chunk 1 at 1048576 starts a new extent and the backup sector stays outside
        // both.
        if (!fe.empty() && fe.back().offset + fe.back().length == at)
            fe.back().length += len;
        else
            fe.push_back({at, len});
    }
    if (verbose_map()) {
        std::printf("\nFree extents (count = %d)\n\n", static_cast<int>(fe.size()));
        std::printf("    Offset      Length\n----------------------\n");
        for (auto &f : fe)
            std::printf("%10llx  %10llx\n", static_cast<unsigned long long>(f.offset),
                        static_cast<unsigned long long>(f.length));
    }
    d->free_count = fe.size();
    if (!fe.empty()) {
        d->free = static_cast<vm_free_extent *>(std::calloc(fe.size(), sizeof(vm_free_extent)));
        if (!d->free)
            HFS_FAIL(LOC_ALLOC_RECORD + 1, ZE_ENOMEM);
        std::memcpy(d->free, fe.data(), fe.size() * sizeof(vm_free_extent));
    }
    vm_ops &o = d->ops;
    o.kind = VM_KIND_DAZU;
    o.hfs_to_phys = dz_hfs_to_phys;
    o.phys_to_slice_offset = dz_phys_to_slice_offset;
    o.phys_to_slice = dz_phys_to_slice;
    o.iterate_vm_metadata = dz_iterate_vm_metadata;
    o.mark_reserved = dz_mark_reserved;
    o.slice_count = dz_slice_count;
    o.slice_info = dz_slice_info;
    o.free_bytes = dz_free_bytes;
    o.prepare = dz_prepare;
    o.finish_finalize = dz_finish_finalize;
    o.cleanup = dz_cleanup;
    *out = &d->ops;
}
