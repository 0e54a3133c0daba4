/*
 * Splits a stream of VUK, newc cpio, odc cpio and old binary entries into callbacks for headers,
 * blobs, padding and trailer. The parser is a push state machine: readProcessData takes chunks of
 * any size, run repeats step on them, and partial input is kept in the ArchiveParser between
 * calls. A header step queues the entry's blobs, and the blob states drain them in order before
 * the next header. ParallelArchiveRead feeds it from PCompressFilter for pbz input, or through a
 * MemBuffer otherwise. ParallelArchiveReadMetadata bypasses the parser and decodes a single VUK
 * header with its blob bytes.
 */
#include "parallel/archive_read.h"
#include "parallel/archive_formats.h"
#include "parallel/pbz_codec.h"
#include "parallel/pbz_filter.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A VUK header size is a 16-bit value, so it fits here without a check; cpio headers go through
// want_header.
constexpr size_t kHeaderBufferSize = 131072;
constexpr uint32_t kTransmitBufferSize = 1u << 20;
// Enough bytes to tell every entry format apart: a VUK prefix, a cpio magic,
// an old binary tag.
constexpr size_t kPickBytes = 6;

// An entry goes from ST_HEADER to ST_NEXT_BLOB, then alternates between that and the blob states
// until its blobs are used up. The three pbz states replace ST_BLOB_BYTES for a blob marked for
// decoding. ST_TRAILER is never left.
enum State : int {
    ST_HEADER = 0,
    ST_NEXT_BLOB = 1,
    ST_BLOB_BYTES = 2,
    ST_PBZ_HEADER = 3,
    ST_PBZ_BLOCK_HEADER = 4,
    ST_PBZ_BLOCK_BYTES = 5,
    ST_TRAILER = 6,
};

enum class Format { None, Vuk, Newc, Odc, OldBinary };

// NEED_BYTES promises that the chunk has been used up, PROGRESS asks run to step again, and FAILED
// is final.
enum Step { NEED_BYTES, PROGRESS, FAILED };

} // namespace

// Everything that must survive between two readProcessData calls. The parser owns hdr, which is
// allocated with malloc and released in destroyArchiveParser.
struct ArchiveParser {
    int state = ST_HEADER;
    uint8_t *hdr = nullptr;
    // Zero also means that no byte of the next entry has arrived; state_header and ends_cleanly
    // both rely on this.
    size_t hdrSize = 0;
    VukHeader header;
    // Grows to the largest count seen and is not shrunk, so only the first fieldCount elements
    // belong to the current entry.
    std::vector<VukHeaderField> fields;
    uint32_t fieldCount = 0;
    std::vector<ParallelArchiveBlob> blobs;
    size_t blobIndex = 0;
    // Inline pbz blob decoding.
    uint8_t pbzHeader[kPbzBlockHeaderSize];
    // Bytes held in pbzHeader, which serves both the stream header and the block headers. It must
    // go back to zero between two of them.
    size_t pbzHeaderSize = 0;
    int codec = -1;
    uint64_t blockSize = 0;
    // When rawSize and storedSize are equal the block is stored uncompressed.
    uint64_t rawSize = 0;
    uint64_t storedSize = 0;
    std::vector<uint8_t> blockBuffer;
    std::vector<uint8_t> decodeBuffer;
    // How many of the block's storedSize bytes have arrived.
    uint64_t fill = 0;
    uint64_t maxBlockSize = kPbzMaxBlockSize;
    // Kept after the entry is done, because it decides whether the archive may end there without a
    // trailer.
    Format lastFormat = Format::None;
    ParallelArchiveReadParams cb{};
    uint32_t errors = 0;
    // Once set it stays set, and readProcessData refuses all further input.
    bool failed = false;
};

namespace {

// Returns from the enclosing function, so it fits only in functions that return Step. The logged
// line number is that of the place of use.
#define PARSER_FAIL(p, ...)              \
    do {                                 \
        pc_log_fail("readProcessData", __LINE__, __VA_ARGS__); \
        return fail(p);                  \
    } while (0)

Step fail(ArchiveParser *p)
{
    p->errors++;
    p->failed = true;
    return FAILED;
}

// Rounds up to a multiple of four: 117 becomes 120, and 120 stays.
uint64_t align4(uint64_t v)
{
    return (v + 3) & ~uint64_t{3};
}

// Hexadecimal digits; anything else counts as zero.
uint64_t parse_hex(const char *s, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        const char c = s[i];
        unsigned d = 0;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        // Four bits per digit, so "0000001A" gives 26.
        v = (v << 4) | d;
    }
    return v;
}

// Octal digits from the low three bits of each character, as the magic test
// reads them.
uint64_t parse_octal(const char *s, size_t n)
{
    uint64_t v = 0;
    // The digits '0' to '7' are 0x30 to 0x37, so their low three bits are their value. "644" gives
    // 6, 52, 420.
    for (size_t i = 0; i < n; i++)
        v = (v << 3) | (static_cast<unsigned char>(s[i]) & 7u);
    return v;
}

// Offset and width both come from the struct, so a field is read with exactly its own number of
// characters.
#define HEX(h, field) parse_hex((h) + offsetof(CpioNewcHeader, field), sizeof(CpioNewcHeader::field))
#define OCT(h, field) parse_octal((h) + offsetof(CpioOdcHeader, field), sizeof(CpioOdcHeader::field))

constexpr uint32_t kModeTypeMask = 0xF000;
constexpr uint32_t kModeDir = 0x4000;
constexpr uint32_t kModeFile = 0x8000;
constexpr uint32_t kModeSymlink = 0xA000;

// Copies the bytes of the chunk the header buffer still lacks to reach
// `want`; true once it holds them.
bool collect(ArchiveParser *p, const uint8_t *&data, size_t &n, size_t want)
{
    if (p->hdrSize < want) {
        const size_t k = std::min(want - p->hdrSize, n);
        if (k == 0)
            return false;
        memcpy(p->hdr + p->hdrSize, data, k);
        p->hdrSize += k;
        data += k;
        n -= k;
    }
    return p->hdrSize >= want;
}

// A null key leaves the blob's key empty, which marks it as padding. Zero sizes are not queued, so
// an empty file gets its begin and end calls but no blob call.
void add_blob(ArchiveParser *p, const char *key, uint64_t size)
{
    if (size == 0)
        return;
    ParallelArchiveBlob b{};
    if (key)
        memcpy(b.key, key, 3);
    b.remaining = size;
    p->blobs.push_back(b);
}

// Stops at the first zero byte, if there is one. The caller must have limited n so that the
// terminator still fits.
void copy_name(char (&dst)[kVukPathCapacity], const uint8_t *src, size_t n)
{
    n = strnlen(reinterpret_cast<const char *>(src), n);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// The name size counts the terminator, and testing it first keeps memcmp within the collected
// name. The type tests keep a real file, directory or link with the same name from ending the
// archive.
bool is_trailer(uint64_t nameSize, uint64_t fileSize, uint32_t mode, const uint8_t *name)
{
    const uint32_t t = mode & kModeTypeMask;
    return nameSize == sizeof kCpioTrailerName && fileSize == 0 && t != kModeDir && t != kModeFile &&
           t != kModeSymlink && memcmp(name, kCpioTrailerName, sizeof kCpioTrailerName - 1) == 0;
}

// The path must already be copied, since its mask bit is set by looking at it. A mode of 0x81A4
// splits into the file type and the permission bits 0x1A4, which is 0644 in octal.
void set_common_cpio(VukHeader *h, uint32_t mode, uint64_t uid, uint64_t gid, uint64_t ino, uint64_t mtime,
                     uint64_t fileSize)
{
    h->fieldMask |= VUK_TYP | VUK_UID | VUK_GID | VUK_MOD | VUK_DEV | VUK_INO | VUK_MTM;
    h->type = vuk_type_from_mode(mode);
    h->mode = mode & 0xFFF;
    h->uid = static_cast<uint32_t>(uid);
    h->gid = static_cast<uint32_t>(gid);
    h->ino = ino;
    h->mtime.seconds = static_cast<int64_t>(mtime);
    if (h->type == VUK_TYPE_FILE) {
        h->fieldMask |= VUK_DAT;
        h->datSize = fileSize;
    }
    if (h->path[0])
        h->fieldMask |= VUK_PAT;
}

Step dev_of(ArchiveParser *p, uint64_t major, uint64_t minor)
{
    // Checked before the shift, because a minor number that is too large would spill into the
    // major bits.
    if (major > kVukDevMajorMax || minor > kVukDevMinorMax)
        PARSER_FAIL(p, "value out of range for field %s", "DEV");
    p->header.dev = static_cast<uint32_t>(major << kVukDevMajorShift | minor);
    return PROGRESS;
}

// The name (and a link's target) fill fixed path buffers: refuse what
// would not fit before collecting it.
Step check_lengths(ArchiveParser *p, uint64_t nameSize, bool symlink, uint64_t fileSize)
{
    // The cpio name size includes its terminator, hence the extra one; a link target has none.
    // These limits also keep the sums in header_cpio small.
    if (nameSize > kVukMaxPathLength + 1 || (symlink && fileSize > kVukMaxPathLength))
        PARSER_FAIL(p, "path too long in header");
    return PROGRESS;
}

Step want_header(ArchiveParser *p, uint64_t want)
{
    if (want > kHeaderBufferSize)
        PARSER_FAIL(p, "internal header buffer is too small");
    return PROGRESS;
}

Step begin_entry(ArchiveParser *p)
{
    // The callback gets pointers into the parser's own storage, which the next entry overwrites,
    // so it must copy what it wants to keep. It runs before hdrSize is cleared because it is also
    // given the raw header bytes.
    if (p->cb.begin)
        p->cb.begin(p->cb.arg, &p->header, p->fields.data(), p->fieldCount, p->hdr, p->hdrSize);
    p->hdrSize = 0;
    p->blobIndex = 0;
    p->state = ST_NEXT_BLOB;
    return PROGRESS;
}

Step enter_trailer(ArchiveParser *p)
{
    // The first trailer call carries the trailer entry's header and name; later ones, made from
    // step, carry the bytes after it.
    if (p->cb.trailer)
        p->cb.trailer(p->cb.arg, p->hdr, p->hdrSize);
    p->hdrSize = 0;
    p->state = ST_TRAILER;
    return PROGRESS;
}

// The fields both cpio formats carry, whatever their digits.
struct CpioFields {
    uint64_t nameSize, fileSize, uid, gid, ino, mtime, rdevMajor, rdevMinor;
    uint32_t mode;
};

struct CpioFormat {
    size_t fixedSize;
    bool padded;  // newc aligns name and data ends on 4 bytes
    void (*parse)(const char *h, CpioFields *f);
};

// The braced list must follow the member order of CpioFields, with mode last.
void parse_newc(const char *h, CpioFields *f)
{
    *f = {HEX(h, namesize), HEX(h, filesize), HEX(h, uid), HEX(h, gid), HEX(h, ino), HEX(h, mtime),
          HEX(h, rdevmajor), HEX(h, rdevminor), static_cast<uint32_t>(HEX(h, mode))};
}

void parse_odc(const char *h, CpioFields *f)
{
    // odc keeps the producer's own device number: split it the host's way.
    const dev_t rdev = static_cast<dev_t>(OCT(h, rdev));
    *f = {OCT(h, namesize), OCT(h, filesize), OCT(h, uid), OCT(h, gid), OCT(h, ino), OCT(h, mtime),
          major(rdev), minor(rdev), static_cast<uint32_t>(OCT(h, mode))};
}

constexpr CpioFormat kNewcFormat{sizeof(CpioNewcHeader), true, parse_newc};
constexpr CpioFormat kOdcFormat{sizeof(CpioOdcHeader), false, parse_odc};

Step header_cpio(ArchiveParser *p, const uint8_t *&data, size_t &n, const CpioFormat &fmt)
{
    // After NEED_BYTES the next chunk starts again from here. The fixed part is then already held,
    // so collect passes through and the fields are simply parsed again until the name and target
    // are complete.
    if (!collect(p, data, n, fmt.fixedSize))
        return NEED_BYTES;
    CpioFields f;
    fmt.parse(reinterpret_cast<const char *>(p->hdr), &f);
    auto pad = [&](uint64_t v) { return fmt.padded ? align4(v) : v; };
    const bool symlink = (f.mode & kModeTypeMask) == kModeSymlink;
    if (check_lengths(p, f.nameSize, symlink, f.fileSize) == FAILED)
        return FAILED;
    // A link's target is part of its header: it follows the (padded) name.
    const uint64_t nameEnd = fmt.fixedSize + f.nameSize;
    // With the 110-byte newc header and a name size of 5, the name ends at 115 and the target or
    // data starts at 116. odc has no gap, so both values are the same.
    const uint64_t targetAt = pad(nameEnd);
    // Padding after a name without a target is not collected; it is queued as a blob below, so the
    // padding callback sees it.
    const uint64_t want = symlink ? targetAt + f.fileSize : nameEnd;
    if (want_header(p, want) == FAILED)
        return FAILED;
    if (!collect(p, data, n, want))
        return NEED_BYTES;
    const uint8_t *name = p->hdr + fmt.fixedSize;
    if (is_trailer(f.nameSize, f.fileSize, f.mode, name))
        return enter_trailer(p);
    VukHeader *vh = &p->header;
    // The size counts the terminator, so one is taken off; a size of zero is caught first because
    // it would wrap.
    copy_name(vh->path, name, f.nameSize ? f.nameSize - 1 : 0);
    set_common_cpio(vh, f.mode, f.uid, f.gid, f.ino, f.mtime, f.fileSize);
    if (dev_of(p, f.rdevMajor, f.rdevMinor) == FAILED)
        return FAILED;
    if (symlink && f.fileSize) {
        vh->fieldMask |= VUK_LNK;
        copy_name(vh->link, p->hdr + targetAt, f.fileSize);
    }
    // A file queues the gap after its name, its data and the gap after the data. In newc, 10 data
    // bytes are followed by 2 bytes of padding. A part of size zero drops out in add_blob.
    if (vh->type == VUK_TYPE_FILE) {
        add_blob(p, nullptr, targetAt - nameEnd);
        add_blob(p, "DAT", f.fileSize);
        add_blob(p, nullptr, pad(f.fileSize) - f.fileSize);
    } else {
        // For a link, want already includes the target, so this is the gap after the target. For
        // the other types it is the gap after the name.
        add_blob(p, nullptr, pad(want) - want);
    }
    return begin_entry(p);
}

Step header_old(ArchiveParser *p, const uint8_t *&data, size_t &n)
{
    constexpr size_t kFixed = sizeof(OldBinaryHeader);
    if (!collect(p, data, n, kFixed))
        return NEED_BYTES;
#define OLD(field) load_be(p->hdr + offsetof(OldBinaryHeader, field), sizeof(OldBinaryHeader::field))
    const uint8_t kind = p->hdr[offsetof(OldBinaryHeader, kind)];
    const uint64_t size = OLD(size);
    const uint64_t pathLength = OLD(pathLength);
    const bool link = kind == OLD_KIND_SYMLINK || kind == OLD_KIND_HARDLINK;
    // Both lengths are limited before they are added up and before the copies into the fixed path
    // buffers. Unlike cpio, this path length does not count a terminator.
    if (pathLength > kVukMaxPathLength || (link && size > kVukMaxPathLength))
        PARSER_FAIL(p, "path too long in header");
    const uint64_t want = kFixed + pathLength + (link ? size : 0);
    if (!collect(p, data, n, want))
        return NEED_BYTES;
    VukHeader *vh = &p->header;
    // Indexed by the kind byte, so the order must match the OLD_KIND_ values. A kind outside the
    // tested range leaves the type unset and is not an error.
    static constexpr uint32_t kTypes[] = {0, VUK_TYPE_FILE, VUK_TYPE_DIR, VUK_TYPE_SYMLINK, VUK_TYPE_HARDLINK};
    if (kind >= OLD_KIND_FILE && kind <= OLD_KIND_HARDLINK) {
        vh->fieldMask |= VUK_TYP;
        vh->type = kTypes[kind];
    }
    vh->fieldMask |= VUK_UID | VUK_GID | VUK_MOD | VUK_FLG | VUK_MTM;
    vh->uid = static_cast<uint32_t>(OLD(uid));
    vh->gid = static_cast<uint32_t>(OLD(gid));
    vh->mode = static_cast<uint32_t>(OLD(mode));
    vh->flags = static_cast<uint32_t>(OLD(flags));
    vh->mtime.seconds = static_cast<int64_t>(OLD(mtime));
#undef OLD
    memcpy(vh->path, p->hdr + kFixed, pathLength);
    vh->path[pathLength] = 0;
    if (pathLength)
        vh->fieldMask |= VUK_PAT;
    if (link && size) {
        vh->fieldMask |= VUK_LNK;
        memcpy(vh->link, p->hdr + kFixed + pathLength, size);
        vh->link[size] = 0;
    }
    // The size field is a data length for a file but a target length for a link, so a data blob is
    // queued only here. This format has no padding: the next header follows the data directly.
    if (kind == OLD_KIND_FILE) {
        vh->fieldMask |= VUK_DAT;
        vh->datSize = size;
        add_blob(p, "DAT", size);
    }
    return begin_entry(p);
}

Step header_vuk(ArchiveParser *p, const uint8_t *&data, size_t &n)
{
    // The header size is two bytes, low byte first: 0x2A then 0x01 gives 298. state_header has
    // already collected the six bytes this reads.
    const size_t hs = load_be(p->hdr + 4, 1) | load_be(p->hdr + 5, 1) << 8;
    if (hs < kVukHeaderPrefixSize)
        PARSER_FAIL(p, "invalid VUK header");
    if (!collect(p, data, n, hs))
        return NEED_BYTES;
    uint32_t extras = 0;
    uint64_t blobBytes = 0;
    // The first pass counts the extra fields so that the vector can be sized for the second. Both
    // must consume exactly the declared size, so bytes left over in the header are an error.
    if (vuk_decodeHeaderInfo(p->hdr, hs, &extras, &blobBytes) != static_cast<int>(hs))
        PARSER_FAIL(p, "invalid VUK header");
    if (p->fields.size() < extras)
        p->fields.resize(extras);
    if (vuk_decodeHeader(&p->header, p->hdr, hs, p->fields.data(), extras, &p->fieldCount) !=
        static_cast<int>(hs))
        PARSER_FAIL(p, "invalid VUK header");
    const VukHeader *vh = &p->header;
    // The queue order is the order in which the bytes are taken from the stream: data, XAT, ACL,
    // then the extra blob fields as the header lists them.
    add_blob(p, "DAT", vh->datSize);
    add_blob(p, "XAT", vh->xatSize);
    add_blob(p, "ACL", vh->aclSize);
    for (uint32_t i = 0; i < p->fieldCount; i++)
        if (p->fields[i].valueType == VUK_VALUE_BLOB)
            add_blob(p, p->fields[i].key, p->fields[i].value.u);
    return begin_entry(p);
}

void dump_bytes(const uint8_t *b, size_t n)
{
    // Bytes below 0x20 or above 0x7F are written as hex in angle brackets, so a line feed shows as
    // <0a> and does not break the message.
    for (size_t i = 0; i < n; i++) {
        if (b[i] < 0x20 || b[i] > 0x7F)
            fprintf(stderr, "<%02x>", b[i]);
        else
            fputc(b[i], stderr);
    }
    fputc('\n', stderr);
}

Step state_header(ArchiveParser *p, const uint8_t *&data, size_t &n)
{
    // Done only before the first byte of an entry, as a header may take several calls. The header
    // parsers add bits to fieldMask, so bits left from the previous entry would otherwise remain.
    if (p->hdrSize == 0) {
        p->blobs.clear();
        p->fieldCount = 0;
        memset(&p->header, 0, sizeof p->header);
    }
    // An old entry is known by its first byte, looked at while still in the chunk. hdr[0] cannot
    // be used yet, because with hdrSize at zero it still holds a byte of the previous header.
    if (p->hdrSize == 0 && n > 0 && data[0] == kOldBinaryTag) {
        p->lastFormat = Format::OldBinary;
        return header_old(p, data, n);
    }
    // The same entry continued with a later chunk; its tag is in the buffer by now.
    if (p->hdrSize > 0 && p->hdr[0] == kOldBinaryTag)
        return header_old(p, data, n);
    if (!collect(p, data, n, kPickBytes))
        return NEED_BYTES;
    const uint64_t magic = parse_octal(reinterpret_cast<const char *>(p->hdr), 6);
    if (memcmp(p->hdr, "VUK1", 4) == 0) {
        p->lastFormat = Format::Vuk;
        return header_vuk(p, data, n);
    }
    if (magic == kCpioNewcMagic) {
        p->lastFormat = Format::Newc;
        return header_cpio(p, data, n, kNewcFormat);
    }
    if (magic == kCpioOdcMagic) {
        p->lastFormat = Format::Odc;
        return header_cpio(p, data, n, kOdcFormat);
    }
    dump_bytes(p->hdr, p->hdrSize);
    PARSER_FAIL(p, "Invalid header");
}

Step state_next_blob(ArchiveParser *p)
{
    // Also reached at once by an entry without blobs, so a begin call is followed by an end call
    // in that case too.
    if (p->blobIndex >= p->blobs.size()) {
        if (p->cb.end)
            p->cb.end(p->cb.arg);
        p->blobs.clear();
        p->state = ST_HEADER;
        return PROGRESS;
    }
    ParallelArchiveBlob *b = &p->blobs[p->blobIndex];
    // Padding is not announced. The decode flag is read only after this call, which receives the
    // blob, so a callback can choose inline pbz decoding.
    if (b->key[0] && p->cb.blob)
        p->cb.blob(p->cb.arg, b, b->remaining);
    p->state = b->decode ? ST_PBZ_HEADER : ST_BLOB_BYTES;
    p->pbzHeaderSize = 0;
    return PROGRESS;
}

// The key decides between the payload and padding callbacks. Without a callback the bytes are
// dropped, but the caller still counts them as consumed.
void deliver(ArchiveParser *p, const ParallelArchiveBlob *b, const uint8_t *data, uint64_t n)
{
    ParallelArchiveBytesProc proc = b->key[0] ? p->cb.payload : p->cb.padding;
    if (proc && n)
        proc(p->cb.arg, data, n);
}

Step state_blob_bytes(ArchiveParser *p, const uint8_t *&data, size_t &n)
{
    ParallelArchiveBlob *b = &p->blobs[p->blobIndex];
    // Tested before the input, so a blob that ended exactly with the chunk is closed without
    // waiting for more bytes.
    if (b->remaining == 0) {
        p->blobIndex++;
        p->state = ST_NEXT_BLOB;
        return PROGRESS;
    }
    if (n == 0)
        return NEED_BYTES;
    const uint64_t k = std::min<uint64_t>(b->remaining, n);
    deliver(p, b, data, k);
    b->remaining -= k;
    data += k;
    n -= static_cast<size_t>(k);
    return PROGRESS;
}

// Works like collect on the small pbz buffer. The caller must reset pbzHeaderSize once it has used
// the bytes.
bool collect_pbz(ArchiveParser *p, const uint8_t *&data, size_t &n, size_t want)
{
    const size_t k = std::min(want - p->pbzHeaderSize, n);
    if (k == 0)
        return p->pbzHeaderSize == want;
    memcpy(p->pbzHeader + p->pbzHeaderSize, data, k);
    p->pbzHeaderSize += k;
    data += k;
    n -= k;
    return p->pbzHeaderSize == want;
}

Step state_pbz_header(ArchiveParser *p, const uint8_t *&data, size_t &n)
{
    if (!collect_pbz(p, data, n, kPbzHeaderSize))
        return NEED_BYTES;
    const int codec = PCompressIdentifyHeader(p->pbzHeader);
    const uint64_t bs = pbz_load_be64(p->pbzHeader + 4);
    // The block size bounds every later block header: a cut to 32 bits let a
    // block overrun its buffer.
    if (codec < 0 || !pbz_block_size_valid(bs) || bs > p->maxBlockSize)
        PARSER_FAIL(p, "invalid ParallelCompression header");
    p->codec = codec;
    p->blockSize = bs;
    p->pbzHeaderSize = 0;
    p->state = ST_PBZ_BLOCK_HEADER;
    return PROGRESS;
}

Step state_pbz_block_header(ArchiveParser *p, const uint8_t *&data, size_t &n)
{
    ParallelArchiveBlob *b = &p->blobs[p->blobIndex];
    // While decoding, remaining goes down by raw sizes only, so the pbz headers are not counted in
    // it. At zero the blob is complete and no further block header is read.
    if (b->remaining == 0) {
        p->blobIndex++;
        p->state = ST_NEXT_BLOB;
        return PROGRESS;
    }
    if (!collect_pbz(p, data, n, kPbzBlockHeaderSize))
        return NEED_BYTES;
    const uint64_t raw = pbz_load_be64(p->pbzHeader);
    const uint64_t stored = pbz_load_be64(p->pbzHeader + 8);
    p->pbzHeaderSize = 0;
    // Block sizes above the one in the stream header are refused. So is a block without stored
    // bytes that claims to hold data.
    if (raw > p->blockSize || stored > p->blockSize || (stored == 0 && raw > 0))
        PARSER_FAIL(p, "invalid block header in blob");
    // Keeps the subtraction after the block is delivered from going below zero.
    if (raw > b->remaining)
        PARSER_FAIL(p, "decoded size larger than remaining blob size");
    p->rawSize = raw;
    p->storedSize = stored;
    p->fill = 0;
    // Clearing keeps the vector's memory, so later blocks can reuse it.
    p->blockBuffer.clear();
    p->state = ST_PBZ_BLOCK_BYTES;
    return PROGRESS;
}

Step state_pbz_block_bytes(ArchiveParser *p, const uint8_t *&data, size_t &n)
{
    ParallelArchiveBlob *b = &p->blobs[p->blobIndex];
    if (p->fill < p->storedSize) {
        // The buffer grows with the bytes that arrive, so a block header
        // alone never reserves its whole declared size.
        const uint64_t k = std::min<uint64_t>(p->storedSize - p->fill, n);
        p->blockBuffer.insert(p->blockBuffer.end(), data, data + k);
        p->fill += k;
        data += k;
        n -= static_cast<size_t>(k);
        if (p->fill < p->storedSize)
            return NEED_BYTES;
    }
    const uint8_t *out = p->blockBuffer.data();
    // A block with equal sizes was stored as it is and is delivered straight from blockBuffer.
    if (p->rawSize != p->storedSize) {
        // The codec is checked only for a compressed block, so a stream with another known codec
        // still passes if its blocks are all stored raw.
        if (p->codec != PBZ_CODEC_LZFSE && p->codec != PBZ_CODEC_LZ4 && p->codec != PBZ_CODEC_LZMA)
            PARSER_FAIL(p, "decoder not supported");
        PCompressCodecProc dec = PCompressGetDecoderFilter(p->codec);
        p->decodeBuffer.resize(p->rawSize);
        const uint32_t got = dec(p->decodeBuffer.data(), static_cast<uint32_t>(p->rawSize),
                                 p->blockBuffer.data(), static_cast<uint32_t>(p->storedSize));
        if (got == kPbzFailed && p->codec == PBZ_CODEC_LZMA)
            PARSER_FAIL(p, "lzma decoder");
        // Catches a short or failed result from the other codecs as well, before the bytes are
        // delivered.
        if (got != p->rawSize)
            PARSER_FAIL(p, "decoded size doesn't match block size");
        out = p->decodeBuffer.data();
    }
    deliver(p, b, out, p->rawSize);
    b->remaining -= p->rawSize;
    p->state = ST_PBZ_BLOCK_HEADER;
    return PROGRESS;
}

Step step(ArchiveParser *p, const uint8_t *&data, size_t &n)
{
    switch (p->state) {
    case ST_HEADER:
        return state_header(p, data, n);
    case ST_NEXT_BLOB:
        return state_next_blob(p);
    case ST_BLOB_BYTES:
        return state_blob_bytes(p, data, n);
    case ST_PBZ_HEADER:
        return state_pbz_header(p, data, n);
    case ST_PBZ_BLOCK_HEADER:
        return state_pbz_block_header(p, data, n);
    case ST_PBZ_BLOCK_BYTES:
        return state_pbz_block_bytes(p, data, n);
    case ST_TRAILER:
        // Whatever follows the cpio trailer is handed on unparsed, chunk by chunk.
        if (n == 0)
            return NEED_BYTES;
        if (p->cb.trailer)
            p->cb.trailer(p->cb.arg, data, n);
        data += n;
        n = 0;
        return PROGRESS;
    default:
        PARSER_FAIL(p, "invalid state");
    }
}

// Steps until the chunk is used up. It goes on with n at zero while a blob is open: if a file's
// last data byte ends the chunk, the next steps close the blob, make the end call and return to
// ST_HEADER, all within the same call.
Step run(ArchiveParser *p, const uint8_t *data, size_t n)
{
    for (;;) {
        Step s = step(p, data, n);
        if (s == FAILED)
            return FAILED;
        if (s == NEED_BYTES) {
            // A step that asks for more while bytes are left has broken the rule of NEED_BYTES;
            // returning would lose those bytes.
            if (n != 0)
                PARSER_FAIL(p, "invalid state");
            return NEED_BYTES;
        }
        if (n == 0 && (p->state == ST_HEADER || p->state == ST_TRAILER))
            return NEED_BYTES;
    }
}

// An archive may end only between entries of the formats without a trailer,
// or after a cpio trailer; anything else was cut.
bool ends_cleanly(const ArchiveParser *p)
{
    if (p->state == ST_TRAILER)
        return true;
    // An empty stream passes, since lastFormat is still None. Only the latest entry's format
    // counts when formats are mixed.
    return p->state == ST_HEADER && p->hdrSize == 0 && p->lastFormat != Format::Newc &&
           p->lastFormat != Format::Odc;
}

} // namespace

// Copies params, so the struct itself may go away, but the callback arguments must outlive the
// parser. Returns null after logging if memory runs out.
ArchiveParser *createArchiveParser(const ParallelArchiveReadParams *params)
{
    auto *p = new (std::nothrow) ArchiveParser;
    if (!p) {
        PC_PERROR("malloc");
        return nullptr;
    }
    p->hdr = static_cast<uint8_t *>(malloc(kHeaderBufferSize));
    if (!p->hdr) {
        PC_PERROR("malloc");
        delete p;
        return nullptr;
    }
    memset(&p->header, 0, sizeof p->header);
    p->cb = *params;
    return p;
}

// Has the shape of a write callback, so it can be the sink of both PCompressFilter and
// transmitThroughMemBuffer. Returns the full size or -1; a call with size zero marks the end of
// the archive.
int64_t readProcessData(void *parser, const void *data, uint64_t size)
{
    auto *p = static_cast<ArchiveParser *>(parser);
    if (p->failed)
        return -1;
    const uint8_t *d = static_cast<const uint8_t *>(data);
    for (uint64_t left = size; left > 0;) {
        // Splits the input where size_t is narrower than 64 bits; elsewhere the loop runs once.
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX));
        if (run(p, d, k) == FAILED)
            return -1;
        d += k;
        left -= k;
    }
    if (size == 0) {
        // The end signal: let the steps that need no bytes finish (an entry
        // whose last blob just ended gets its end call), then see where the
        // archive stopped.
        if (run(p, d, 0) == FAILED)
            return -1;
        if (!ends_cleanly(p)) {
            pc_log_fail("readProcessData", __LINE__, "truncated archive");
            fail(p);
            return -1;
        }
    }
    return static_cast<int64_t>(size);
}

uint32_t getArchiveParserErrors(const ArchiveParser *parser)
{
    return parser->errors;
}

// The limit is applied when a pbz stream header is read, so a change does not affect a blob whose
// header has already passed.
void setArchiveParserMaxBlockSize(ArchiveParser *parser, uint64_t maxBlockSize)
{
    parser->maxBlockSize = maxBlockSize;
}

void destroyArchiveParser(ArchiveParser *parser)
{
    if (!parser)
        return;
    free(parser->hdr);
    delete parser;
}

// Looks only at the type bits, so 0x41ED is a directory whatever its permissions. An unknown type
// gives 0. Hard links have no mode of their own and never come from here.
uint32_t vuk_type_from_mode(uint32_t mode)
{
    switch (mode & kModeTypeMask) {
    case 0x1000: return VUK_TYPE_FIFO;
    case 0x2000: return VUK_TYPE_CHAR;
    case 0x4000: return VUK_TYPE_DIR;
    case 0x6000: return VUK_TYPE_BLOCK;
    case 0x8000: return VUK_TYPE_FILE;
    case 0xA000: return VUK_TYPE_SYMLINK;
    case 0xC000: return VUK_TYPE_SOCKET;
    default: return 0;
    }
}

namespace {

// Releases the stream on the early returns too. As a local it is destroyed after the explicit
// cleanup, so a decoder that reads from it is gone first.
struct Magic {
    IMagicStream *s = nullptr;
    ~Magic() { destroyIMagicStream(s); }
};

// Needs six readable bytes; the callers ask for kPbzHeaderSize and 8.
bool is_raw_magic(const uint8_t *m)
{
    return memcmp(m, "070701", 6) == 0 || memcmp(m, "070707", 6) == 0 || memcmp(m, "VUK1", 4) == 0;
}

} // namespace

int ParallelArchiveRead(const ParallelArchiveReadParams *params)
{
    ArchiveParser *p = createArchiveParser(params);
    if (!p)
        return -1;
    int result = 0;
    Magic magic;
    magic.s = createIMagicStream(params->readProc, params->readState, kPbzHeaderSize);
    if (!magic.s) {
        destroyArchiveParser(p);
        return -1;
    }
    const uint8_t *m = getIMagicStreamMagic(magic.s);
    const int codec = PCompressIdentifyHeader(m);
    if (codec >= 0) {
        // The shift shows the block size in MiB: 16777216 prints as 16.
        if (params->verbosity >= 1)
            fprintf(stderr, "Archive compression: %s %llum\n", PCompressGetDecoderDescription(codec),
                    static_cast<unsigned long long>(pbz_load_be64(m + 4) >> 20));
        PCompressParameters fp{};
        fp.decode = 1;
        fp.nWorkerThreads = params->nThreads > 0 ? params->nThreads : getDefaultNThreads();
        fp.nReaderThreads = 1;
        // The parser keeps its state from one write to the next, so the decoded bytes must reach
        // it in order; only the decoding is spread over several threads.
        fp.nWriterThreads = 1;
        fp.verbosity = 0;
        PCompressCallbacks cb{};
        cb.read = IMagicStreamRead;
        cb.readArg = magic.s;
        cb.write = readProcessData;
        cb.writeArg = p;
        PCompressStatistics stats{};
        if (PCompressFilter(&fp, &cb, &stats) != 0) {
            PC_FAIL("PCompresserFilter failed");
            result = -1;
        } else if (params->verbosity >= 1) {
            fprintf(stderr, "Compressed archive size: %llu\n", static_cast<unsigned long long>(stats.bytesRead));
            fprintf(stderr, "Archive size: %llu\n", static_cast<unsigned long long>(stats.bytesWritten));
            fprintf(stderr, "Compression ratio: %.3f\n",
                    stats.bytesRead ? static_cast<double>(stats.bytesWritten) / static_cast<double>(stats.bytesRead)
                                    : 0.0);
        }
    } else {
        ISingleThreadDecoderStream *dec = nullptr;
        // Reads go through the magic stream and not params->readProc, because the magic bytes have
        // already been taken from the source.
        ReadProc read = IMagicStreamRead;
        void *state = magic.s;
        if (is_raw_magic(m)) {
            if (params->verbosity >= 2)
                fprintf(stderr, "Raw cpio/vuk archive payload\n");
        } else {
            dec = createISingleThreadDecoderStream(IMagicStreamRead, magic.s, kTransmitBufferSize);
            if (!dec) {
                PC_FAIL("Could not identify payload format");
                destroyArchiveParser(p);
                return -1;
            }
            if (params->verbosity >= 2)
                fprintf(stderr, "Compressed archive payload (gzip, bzip2, xz)\n");
            read = ISingleThreadDecoderStreamRead;
            state = dec;
        }
        MemBuffer *buf = createMemBuffer(kTransmitBufferSize);
        // Stays at -1 if the buffer could not be created, so that case shares the failure path
        // below.
        int64_t total = -1;
        if (buf)
            total = transmitThroughMemBuffer(buf, UINT64_MAX, read, state, readProcessData, p);
        if (total < 0) {
            PC_FAIL("MemBufferTransmit failed");
            result = -1;
        } else if (params->verbosity >= 1) {
            fprintf(stderr, "Archive size: %lld\n", static_cast<long long>(total));
        }
        destroyMemBuffer(buf);
        // Still null for raw input. It goes before magic, which it reads from.
        destroyISingleThreadDecoderStream(dec);
    }
    // Checked apart from the transfer result, so a parse error gives -1 on either path.
    if (p->errors) {
        PC_FAIL("Errors in archive: %u", p->errors);
        result = -1;
    }
    destroyArchiveParser(p);
    return result;
}

// Reads one VUK entry: its header into params->header and params->fields, then its blob bytes into
// params->blobData. Returns 0 on success and -1 on failure.
int ParallelArchiveReadMetadata(ParallelArchiveReadMetadataParams *params)
{
    constexpr uint32_t kSize = 65536;
    Magic magic;
    magic.s = createIMagicStream(params->readProc, params->readState, 8);
    if (!magic.s)
        return -1;
    ISingleThreadDecoderStream *dec = nullptr;
    ReadProc read = IMagicStreamRead;
    void *state = magic.s;
    if (is_raw_magic(getIMagicStreamMagic(magic.s))) {
        if (params->verbosity >= 2)
            fprintf(stderr, "Raw cpio/vuk archive payload\n");
    } else {
        dec = createISingleThreadDecoderStream(IMagicStreamRead, magic.s, kSize);
        if (!dec) {
            PC_FAIL("Could not identify payload format");
            return -1;
        }
        read = ISingleThreadDecoderStreamRead;
        state = dec;
    }
    int result = -1;
    MemBuffer *buf = createMemBuffer(kSize);
    // Runs once; the loop is there so that break leads to the common cleanup.
    do {
        // The whole header must be in what this single fill brings, as it is not repeated for a
        // longer one.
        if (!buf || fillMemBuffer(buf, kSize, read, state) < 0) {
            PC_FAIL("Reading entry");
            break;
        }
        const uint8_t *d = getMemBufferDataPtr(buf);
        const uint32_t have = getMemBufferDataSize(buf);
        uint32_t extras = 0;
        uint64_t blobBytes = 0;
        const int hs = vuk_decodeHeaderInfo(d, have, &extras, &blobBytes);
        if (hs < 0) {
            PC_FAIL("Parsing VUK header");
            break;
        }
        // Set before the decode, so the caller learns the field count and blob size even if that
        // step fails.
        params->fieldCount = extras;
        params->blobSize = blobBytes;
        if (vuk_decodeHeader(params->header, d, have, params->fields, params->fieldCapacity, nullptr) != hs) {
            PC_FAIL("Decoding VUK header");
            break;
        }
        decreaseMemBufferSize(buf, static_cast<uint32_t>(hs));
        // A blob larger than the caller's buffer is cut and still counts as success: 5000 bytes
        // with a capacity of 4096 copy 4096 and return 0. The caller can compare blobSize with
        // blobCapacity to notice.
        uint64_t want = std::min(blobBytes, params->blobCapacity);
        uint64_t done = 0;
        bool ok = true;
        while (done < want) {
            // The first round normally uses bytes that arrived with the header; the buffer is
            // filled again only when it is empty.
            if (getMemBufferDataSize(buf) == 0) {
                clearMemBuffer(buf);
                // Unlike the first fill, a result of zero is an error here, because the stream
                // ended before the promised bytes.
                if (fillMemBuffer(buf, kSize, read, state) <= 0) {
                    ok = false;
                    break;
                }
            }
            const uint64_t k = std::min<uint64_t>(want - done, getMemBufferDataSize(buf));
            memcpy(params->blobData + done, getMemBufferDataPtr(buf), k);
            decreaseMemBufferSize(buf, static_cast<uint32_t>(k));
            done += k;
        }
        if (!ok) {
            PC_FAIL("Reading entry");
            break;
        }
        result = 0;
    } while (false);
    destroyMemBuffer(buf);
    destroyISingleThreadDecoderStream(dec);
    return result;
}
