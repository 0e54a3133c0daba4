/*
 * Gives file-like access to pbz block streams: random-access reads, or sequential writes, through
 * one handle. Opening parses a mode string, then either indexes every block header of an existing
 * file or creates an encoder stream on a new one. A read finds the block under the current
 * position by binary search, brings it into a small cache of decoded blocks and copies from there.
 * Writes go straight to the encoder, which is finished only on close, so the close result matters.
 * Handle state is changed without locking, so calls on one handle must not overlap.
 */
#include "parallel/pbz_file.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

// Longest mode string accepted, measured before blanks are removed.
constexpr size_t kModeMax = 200;
// 8 MiB, used for writing when b= is absent or names an unusable size.
constexpr uint64_t kDefaultBlockSize = 0x800000;

// Reports under the public function's name, whichever helper fails; __LINE__ is still that of the
// failing place.
#define OPEN_FAIL(...) pc_log_fail("ParallelCompressionFileOpen", __LINE__, __VA_ARGS__)

// The parsed mode string. The flags a, b, t and c record that an option was given, whatever its
// value, so that parse_mode can refuse options that do not belong to the chosen direction.
struct Mode {
    bool read = false;
    bool write = false;
    int verbosity = 0;
    int codec = PBZ_CODEC_LZFSE;
    uint64_t blockSize = kDefaultBlockSize;
    // 0 leaves the choice to getDefaultNThreads() in open_write.
    int threads = 0;
    int cacheBlocks = 1;
    bool a = false, b = false, t = false, c = false;
};

// Reads a run of decimal digits and leaves p on the first character after it: "8m" gives 8 with p
// at 'm'. No digit or an overflow returns false and leaves value unset.
bool parse_number(const char *&p, uint64_t &value)
{
    if (*p < '0' || *p > '9')
        return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(*p - '0'), &v))
            return false;
        p++;
    }
    value = v;
    return true;
}

// Parses comma-separated options such as "w,a=lzma,b=4m,t=2" or "r,c=8". A repeated option
// overrides the earlier one, except v, which adds up. On failure m may be partly filled and must
// not be used.
bool parse_mode(const char *mode, Mode &m)
{
    if (!mode || strlen(mode) > kModeMax) {
        OPEN_FAIL("invalid mode");
        return false;
    }
    std::string s;
    // Blanks are dropped everywhere, so "b = 4 m" reads like "b=4m". Messages still quote the
    // string as it was given.
    for (const char *q = mode; *q; q++)
        if (*q != ' ' && *q != '\t')
            s.push_back(*q);
    const char *p = s.c_str();
    while (*p) {
        char opt = *p++;
        switch (opt) {
        case 'r':
            m.read = true;
            break;
        case 'w':
            m.write = true;
            break;
        case 'v':
            m.verbosity++;
            break;
        case 'a':
        case 'b':
        case 't':
        case 'c': {
            if (*p != '=') {
                OPEN_FAIL("invalid option in mode: %s (%c requires an arg)", mode, opt);
                return false;
            }
            p++;
            if (opt == 'a') {
                static const struct {
                    const char *name;
                    int codec;
                } names[] = {{"lzma", PBZ_CODEC_LZMA}, {"zlib", PBZ_CODEC_ZLIB},
                             {"lzfse", PBZ_CODEC_LZFSE}, {"lz4", PBZ_CODEC_LZ4}};
                // The name runs to the next comma and must match in full, so "lz" does not select
                // lz4. LZVN is absent from the list: it cannot be chosen for writing, although
                // open_read decodes it.
                size_t len = strcspn(p, ",");
                int found = -1;
                for (const auto &n : names)
                    if (strlen(n.name) == len && strncmp(p, n.name, len) == 0)
                        found = n.codec;
                if (found < 0) {
                    OPEN_FAIL("invalid compression algorithm in mode: %s", mode);
                    return false;
                }
                m.codec = found;
                m.a = true;
                p += len;
                break;
            }
            uint64_t v = 0;
            if (!parse_number(p, v)) {
                OPEN_FAIL("invalid argument for '%c' in mode: %s", opt, mode);
                return false;
            }
            if (opt == 'b') {
                bool ok = true;
                // Suffixes scale the number and a final 'b' changes nothing: "4m" and "4mb" are
                // 4194304, "512k" is 524288.
                if (*p == 'm') {
                    ok = !__builtin_mul_overflow(v, uint64_t{1} << 20, &v);
                    p++;
                }
                if (*p == 'k') {
                    ok = ok && !__builtin_mul_overflow(v, uint64_t{1} << 10, &v);
                    p++;
                }
                if (*p == 'b')
                    p++;
                // A size no block can have counts as not given.
                if (ok && pbz_block_size_valid(v))
                    m.blockSize = v;
                // Set even when the size was ignored, so that b= in read mode is refused whatever
                // its value.
                m.b = true;
            } else {
                // Both values are stored as int. c=0 is refused because loadBlock needs at least
                // one slot, while t=0 is allowed and means the default.
                if (v > INT32_MAX || (opt == 'c' && v == 0)) {
                    OPEN_FAIL("invalid argument for '%c' in mode: %s", opt, mode);
                    return false;
                }
                if (opt == 't') {
                    m.threads = static_cast<int>(v);
                    m.t = true;
                } else {
                    m.cacheBlocks = static_cast<int>(v);
                    m.c = true;
                }
            }
            break;
        }
        default:
            OPEN_FAIL("invalid option in mode: %s (was '%c')", mode, opt);
            return false;
        }
        // An option must be followed by a comma or the end, so "rv" fails while "r,v" passes.
        if (*p && *p != ',') {
            OPEN_FAIL("invalid character in mode: %s ('%c')", mode, *p);
            return false;
        }
        if (*p == ',')
            p++;
    }
    // Equal flags mean that both directions were given or neither.
    if (m.read == m.write) {
        OPEN_FAIL("mode should specify either 'w' or 'r': %s", mode);
        return false;
    }
    if (m.read && (m.a || m.b || m.t)) {
        OPEN_FAIL("a,b,t options are invalid in read mode");
        return false;
    }
    if (m.write && m.c) {
        OPEN_FAIL("c option is invalid in write mode");
        return false;
    }
    return true;
}

// Reads exactly n bytes at offset, going on after short reads and interrupted calls. pread leaves
// the descriptor's own position alone, so the handle's position is the only one that counts.
bool pread_exact(int fd, void *buf, size_t n, uint64_t offset)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, p + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // The file ended before n bytes, so a truncated header or payload is an error and not a
        // short result.
        if (r == 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Frees memory only; the descriptor and encoder must be dealt with before. The slots' data
// pointers lead into cacheMemory and are not freed one by one. free() accepts null, so a
// half-built handle is fine.
void free_handle(ParallelCompressionFile *f)
{
    free(f->blocks);
    free(f->cacheMemory);
    free(f->cache);
    free(f->compressed);
    delete f;
}

// Maps a header's key to its codec index. The keys repeat those in PCompressCodecTable, so a codec
// added there needs a case here as well.
int decoder_for_key(char key)
{
    switch (key) {
    case '-': return PBZ_CODEC_COPY;
    case '4': return PBZ_CODEC_LZ4;
    case 'e': return PBZ_CODEC_LZFSE;
    case 'f': return PBZ_CODEC_LZVN;
    case 'x': return PBZ_CODEC_LZMA;
    case 'z': return PBZ_CODEC_ZLIB;
    default: return -1;
    }
}

// Checks the file header, walks all block headers to build the index, then allocates the cache. On
// failure it returns false with the handle partly filled, and ParallelCompressionFileOpen releases
// it.
bool open_read(ParallelCompressionFile *f, const char *path, const Mode &m)
{
    f->fd = open(path, O_RDONLY);
    if (f->fd < 0) {
        pc_log_perror("ParallelCompressionFileOpen", __LINE__, path);
        return false;
    }
    struct stat st;
    if (fstat(f->fd, &st) != 0) {
        pc_log_perror("ParallelCompressionFileOpen", __LINE__, path);
        return false;
    }
    f->compressedSize = static_cast<uint64_t>(st.st_size);
    uint8_t hdr[kPbzHeaderSize];
    if (!pread_exact(f->fd, hdr, sizeof hdr, 0)) {
        OPEN_FAIL("reading file header");
        return false;
    }
    if (memcmp(hdr, "pbz", 3) != 0) {
        OPEN_FAIL("invalid file header");
        return false;
    }
    int codec = decoder_for_key(static_cast<char>(hdr[3]));
    if (codec < 0) {
        OPEN_FAIL("unsupported decoder in file header: %c", hdr[3]);
        return false;
    }
    uint64_t bs = pbz_load_be64(hdr + 4);
    if (!pbz_block_size_valid(bs)) {
        OPEN_FAIL("invalid file header");
        return false;
    }
    // Fits in 32 bits, because pbz_block_size_valid allows no more than 0xFFFFFFFE.
    f->blockSize = static_cast<uint32_t>(bs);
    f->decode = PCompressGetDecoderFilter(codec);

    uint64_t offset = kPbzHeaderSize;
    uint64_t rawOffset = 0;
    // Only block headers are read and payloads are skipped. With 100 stored bytes in the first
    // block, its header is at 12, its payload at 28 and the next header at 128.
    while (offset < f->compressedSize) {
        // Fewer bytes than a block header left: trailing garbage.
        if (f->compressedSize - offset < kPbzBlockHeaderSize)
            break;
        uint8_t bh[kPbzBlockHeaderSize];
        if (!pread_exact(f->fd, bh, sizeof bh, offset)) {
            OPEN_FAIL("reading block header at offset %llu", static_cast<unsigned long long>(offset));
            return false;
        }
        uint64_t raw = pbz_load_be64(bh);
        uint64_t stored = pbz_load_be64(bh + 8);
        // Neither size may exceed the block size, because cache slots and the compressed buffer
        // are exactly that large. loadBlock relies on this and does not check again.
        if (raw > bs || stored > bs || (stored == 0 && raw > 0)) {
            OPEN_FAIL("invalid block header at offset %llu", static_cast<unsigned long long>(offset));
            return false;
        }
        uint64_t payload = offset + kPbzBlockHeaderSize;
        // Empty blocks are stepped over but not indexed. So every indexed block covers at least
        // one byte and raw offsets strictly increase, as locateBlock needs.
        if (raw != 0) {
            if (f->blockCount == f->blockCapacity) {
                if (f->blockCapacity == UINT32_MAX) {
                    OPEN_FAIL("too many blocks");
                    return false;
                }
                // Grows by half, as in 32, 48, 72, and is capped because the capacity is kept in
                // 32 bits.
                uint64_t cap = f->blockCapacity ? f->blockCapacity + f->blockCapacity / 2 : 32;
                cap = std::min<uint64_t>(cap, UINT32_MAX);
                auto *t = static_cast<PbzFileBlock *>(realloc(f->blocks, cap * sizeof(PbzFileBlock)));
                if (!t) {
                    pc_log_perror("ParallelCompressionFileOpen", __LINE__, "malloc");
                    return false;
                }
                f->blocks = t;
                f->blockCapacity = static_cast<uint32_t>(cap);
            }
            // The block starts with cacheSlot -1, meaning not cached.
            f->blocks[f->blockCount++] = PbzFileBlock{rawOffset, payload, raw, stored, -1};
        }
        if (m.verbosity >= 2)
            fprintf(stderr, "block %zu: compressed:%llu..%llu raw:%llu..%llu\n",
                    static_cast<size_t>(f->blockCount ? f->blockCount - 1 : 0),
                    static_cast<unsigned long long>(payload), static_cast<unsigned long long>(payload + stored),
                    static_cast<unsigned long long>(rawOffset), static_cast<unsigned long long>(rawOffset + raw));
        rawOffset += raw;
        offset = payload + stored;
    }
    // Catches a tail too short for a block header as well as a last payload that runs past the
    // end. A file with nothing after its header passes, with no blocks and a raw size of 0.
    if (offset != f->compressedSize) {
        OPEN_FAIL("extra bytes found in file");
        return false;
    }
    f->rawSize = rawOffset;
    uint64_t cacheBytes;
    // The product is checked because c= may be as large as INT32_MAX, and malloc cannot serve more
    // than PTRDIFF_MAX bytes.
    if (__builtin_mul_overflow(static_cast<uint64_t>(m.cacheBlocks), bs, &cacheBytes) || cacheBytes > PTRDIFF_MAX) {
        OPEN_FAIL("cache too large");
        return false;
    }
    f->cacheSlots = static_cast<uint32_t>(m.cacheBlocks);
    f->cacheMemory = static_cast<uint8_t *>(malloc(static_cast<size_t>(cacheBytes)));
    f->cache = static_cast<PbzFileCacheSlot *>(calloc(f->cacheSlots, sizeof(PbzFileCacheSlot)));
    // Holds one block's stored bytes while loadBlock decodes them; all slots share it.
    f->compressed = static_cast<uint8_t *>(malloc(f->blockSize));
    if (!f->cacheMemory || !f->cache || !f->compressed) {
        pc_log_perror("ParallelCompressionFileOpen", __LINE__, "malloc");
        return false;
    }
    // Each slot gets its own stretch of cacheMemory, one block size long; block -1 marks it empty.
    for (uint32_t i = 0; i < f->cacheSlots; i++)
        f->cache[i] = PbzFileCacheSlot{-1, 0, f->cacheMemory + static_cast<size_t>(i) * f->blockSize};
    if (m.verbosity >= 1) {
        fprintf(stderr, "filename: %s\n", path);
        fprintf(stderr, "mode: r\n");
        fprintf(stderr, "algorithm: %s\n", PCompressGetDecoderDescription(codec));
        fprintf(stderr, "raw file size: %llu B\n", static_cast<unsigned long long>(f->rawSize));
        fprintf(stderr, "compressed file size: %llu B\n", static_cast<unsigned long long>(f->compressedSize));
        fprintf(stderr, "blocks: %zu\n", static_cast<size_t>(f->blockCount));
        fprintf(stderr, "block size: %zu B\n", static_cast<size_t>(f->blockSize));
        fprintf(stderr, "cache size: %zu B (%d blocks)\n", static_cast<size_t>(cacheBytes), m.cacheBlocks);
    }
    return true;
}

bool open_write(ParallelCompressionFile *f, const char *path, const Mode &m)
{
    // Set before anything can fail, so that Close treats the handle as a writing one.
    f->write = 1;
    // An existing file is emptied at this point, even if creating the encoder fails afterwards.
    f->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f->fd < 0) {
        pc_log_perror("ParallelCompressionFileOpen", __LINE__, path);
        return false;
    }
    int threads = m.threads > 0 ? m.threads : getDefaultNThreads();
    f->blockSize = static_cast<uint32_t>(m.blockSize);
    f->encoder = createOFileEncoderStreamWithFD(f->fd, UINT64_MAX, f->blockSize, static_cast<uint32_t>(m.codec),
                                                m.blockSize, static_cast<uint32_t>(threads));
    if (!f->encoder) {
        OPEN_FAIL("createOFileEncoderStreamWithFD");
        return false;
    }
    if (m.verbosity >= 1) {
        fprintf(stderr, "filename: %s\n", path);
        fprintf(stderr, "mode: w\n");
        fprintf(stderr, "algorithm: %s\n", PCompressGetEncoderDescription(m.codec));
        fprintf(stderr, "block size: %zu B\n", static_cast<size_t>(f->blockSize));
        fprintf(stderr, "n threads: %d\n", threads);
    }
    return true;
}

} // namespace

// Returns a handle to be released with ParallelCompressionFileClose, or null after logging the
// reason. The mode is parsed before the path is touched, so a bad mode cannot truncate a file.
ParallelCompressionFile *ParallelCompressionFileOpen(const char *path, const char *mode)
{
    Mode m;
    if (!parse_mode(mode, m))
        return nullptr;
    if (m.read) {
        struct stat st;
        // The type is checked before opening, since opening a FIFO for reading could block.
        if (stat(path, &st) != 0) {
            pc_log_perror("ParallelCompressionFileOpen", __LINE__, path);
            OPEN_FAIL("%s must be an existing regular file", path);
            return nullptr;
        }
        if (!S_ISREG(st.st_mode)) {
            OPEN_FAIL("%s must be an existing regular file", path);
            return nullptr;
        }
    }
    auto *f = new (std::nothrow) ParallelCompressionFile{};
    if (!f) {
        pc_log_perror("ParallelCompressionFileOpen", __LINE__, "malloc");
        return nullptr;
    }
    // 0 is a valid descriptor, so the zeroed field must become -1 or Close would close descriptor
    // 0 after a failed open.
    f->fd = -1;
    f->verbosity = m.verbosity;
    bool ok = m.read ? open_read(f, path, m) : open_write(f, path, m);
    if (!ok) {
        ParallelCompressionFileClose(f);
        return nullptr;
    }
    return f;
}

// Returns the index of the block holding the raw offset, or -1 at or past the end. With three
// blocks of 100 bytes, offset 150 is in neither the first nor the last; lo 0 and hi 2 give mid 1,
// which starts at 100, so the result is 1.
int64_t locateBlock(const ParallelCompressionFile *f, uint64_t offset)
{
    if (f->blockCount == 0 || offset >= f->rawSize)
        return -1;
    const PbzFileBlock *b = f->blocks;
    uint32_t n = f->blockCount;
    // Testing the outer blocks first answers reads at either end at once, and sets up the bounds
    // that the search starts from.
    if (offset < b[0].rawOffset + b[0].rawSize)
        return 0;
    if (offset >= b[n - 1].rawOffset)
        return n - 1;
    // Last block starting at or before the offset.
    uint32_t lo = 0, hi = n - 1;
    // Block lo starts at or before the offset and block hi starts after it; each step keeps this,
    // so lo is the answer once they are neighbours.
    while (hi - lo > 1) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (b[mid].rawOffset <= offset)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// Makes sure a block is in the cache and records its slot in the block entry. A miss takes an
// empty slot or else the least recently used one. Returns -1 on a bad index, a read error or a
// decoding error.
int loadBlock(ParallelCompressionFile *f, uint64_t number)
{
    if (number >= f->blockCount) {
        PC_FAIL("invalid block index");
        return -1;
    }
    PbzFileBlock *e = &f->blocks[number];
    if (e->cacheSlot >= 0 && static_cast<uint32_t>(e->cacheSlot) < f->cacheSlots) {
        // A hit only renews the age. The clock is the count of Read calls, so blocks used by the
        // same call are equally old.
        f->cache[e->cacheSlot].lastUse = f->readCalls;
        return 0;
    }
    uint32_t slot = 0;
    bool found = false;
    for (uint32_t i = 0; i < f->cacheSlots; i++) {
        if (f->cache[i].block < 0) {
            slot = i;
            found = true;
            break;
        }
    }
    if (!found) {
        // The strict comparison leaves ties to the lowest slot. The victim may have been loaded by
        // the same Read call, which is fine because Read copies each block out before loading the
        // next.
        for (uint32_t i = 1; i < f->cacheSlots; i++)
            if (f->cache[i].lastUse < f->cache[slot].lastUse)
                slot = i;
    }
    PbzFileCacheSlot *c = &f->cache[slot];
    // Block and slot refer to each other, and both links are cut before the data is overwritten.
    // If loading then fails, the slot is left empty and nothing points at half-written bytes.
    if (c->block >= 0) {
        f->blocks[c->block].cacheSlot = -1;
        if (f->verbosity >= 2)
            fprintf(stderr, "Block %zu evicted from cache\n", static_cast<size_t>(c->block));
        c->block = -1;
    }
    // Equal sizes mark a payload stored as raw bytes, which is read straight into the slot without
    // the decoder.
    if (e->storedSize == e->rawSize) {
        if (!pread_exact(f->fd, c->data, static_cast<size_t>(e->rawSize), e->fileOffset)) {
            PC_FAIL("error reading uncompressed block %zu", static_cast<size_t>(number));
            return -1;
        }
        if (f->verbosity >= 2)
            fprintf(stderr, "Block %zu loaded in cache\n", static_cast<size_t>(number));
    } else {
        if (!pread_exact(f->fd, f->compressed, static_cast<size_t>(e->storedSize), e->fileOffset)) {
            PC_FAIL("error reading compressed block %zu", static_cast<size_t>(number));
            return -1;
        }
        uint32_t r = f->decode(c->data, f->blockSize, f->compressed, static_cast<uint32_t>(e->storedSize));
        // A failed decode returns UINT32_MAX, which no indexed raw size can equal, so one
        // comparison covers failure and wrong length.
        if (r != e->rawSize) {
            PC_FAIL("error decoding compressed block %zu", static_cast<size_t>(number));
            return -1;
        }
        if (f->verbosity >= 2)
            fprintf(stderr, "Block %zu loaded and decoded in cache\n", static_cast<size_t>(number));
    }
    // The links are made only now that the data is complete.
    c->block = static_cast<int64_t>(number);
    c->lastUse = f->readCalls;
    e->cacheSlot = static_cast<int32_t>(slot);
    // Counted on every load, so a block evicted and loaded again counts twice; Close prints the
    // ratio to the bytes read.
    f->bytesDecoded += e->rawSize;
    return 0;
}

// Copies up to size bytes from the current position and returns the number copied, 0 at the end,
// or -1. The position advances block by block, so after a failure in a later block it already lies
// past the blocks copied before.
int32_t ParallelCompressionFileRead(ParallelCompressionFile *f, void *buffer, uint64_t size)
{
    if (!f || f->write)
        return -1;
    // Advances the clock for cache ages before any block is loaded.
    f->readCalls++;
    // The count is returned as int32_t, so a larger request is cut and the caller has to read
    // again for the rest.
    if (size > INT32_MAX)
        size = INT32_MAX;
    if (size == 0 || f->position >= f->rawSize)
        return 0;
    int64_t b = locateBlock(f, f->position);
    if (b < 0)
        return 0;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint64_t done = 0;
    for (uint64_t i = static_cast<uint64_t>(b); i < f->blockCount && done < size; i++) {
        if (loadBlock(f, i) != 0)
            return -1;
        const PbzFileBlock *e = &f->blocks[i];
        if (e->cacheSlot < 0 || static_cast<uint32_t>(e->cacheSlot) >= f->cacheSlots) {
            PC_FAIL("invalid entry");
            return -1;
        }
        // Nonzero only in the first block. With blocks of 100 bytes, position 150 and size 120,
        // block 1 gives 50 bytes from offset 50 and block 2 gives 70 from offset 0.
        uint64_t within = f->position - e->rawOffset;
        uint64_t k = std::min(e->rawSize - within, size - done);
        memcpy(out + done, f->cache[e->cacheSlot].data + within, k);
        done += k;
        f->position += k;
        f->bytesRead += k;
    }
    return static_cast<int32_t>(done);
}

// Moves the read position without any I/O; whence 0, 1 and 2 count from the start, the position
// and the raw end. The end itself is a valid target, but a target outside the data returns -1 and
// leaves the position as it was.
int64_t ParallelCompressionFileSeek(ParallelCompressionFile *f, int64_t offset, int whence)
{
    if (!f || f->write)
        return -1;
    int64_t base;
    switch (whence) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(f->position); break;
    case 2: base = static_cast<int64_t>(f->rawSize); break;
    default: return -1;
    }
    int64_t pos;
    if (__builtin_add_overflow(base, offset, &pos) || pos < 0 || static_cast<uint64_t>(pos) > f->rawSize)
        return -1;
    f->position = static_cast<uint64_t>(pos);
    return pos;
}

int64_t ParallelCompressionFileWrite(ParallelCompressionFile *f, const void *buffer, uint64_t size)
{
    if (!f || !f->write || !f->encoder)
        return -1;
    // After one failed write the stream has a gap, so later writes are refused and Close reports
    // the failure too.
    if (f->failed)
        return -1;
    // An empty write must not reach the encoder, because Close uses exactly that call to end the
    // stream.
    if (size == 0)
        return 0;
    int64_t r = OFileEncoderStreamWrite(f->encoder, buffer, size);
    if (r < 0) {
        f->failed = 1;
        return -1;
    }
    return r;
}

// Ends the stream, closes the descriptor and frees the handle, which is gone whatever the result.
// Null is accepted, and Open calls this for half-built handles. Only a writing handle can return
// -1.
int ParallelCompressionFileClose(ParallelCompressionFile *f)
{
    if (!f)
        return 0;
    int rc = 0;
    if (!f->write) {
        // Without an index, after an early failure or for a file with no data, there are no
        // statistics to print.
        if (f->verbosity >= 1 && f->blocks) {
            fprintf(stderr, "read: %llu B\n", static_cast<unsigned long long>(f->bytesRead));
            fprintf(stderr, "decoded: %llu B\n", static_cast<unsigned long long>(f->bytesDecoded));
            if (f->bytesRead)
                fprintf(stderr, "decoded/read ratio: %.2f\n",
                        static_cast<double>(f->bytesDecoded) / static_cast<double>(f->bytesRead));
        }
    } else if (f->encoder) {
        // The order matters: the stream is ended, then the encoder destroyed, and only then is the
        // descriptor it was created with closed. An error in one step does not skip the next, so
        // nothing leaks.
        if (OFileEncoderStreamWrite(f->encoder, nullptr, 0) < 0)
            rc = -1;
        if (destroyOFileEncoderStream(f->encoder) != 0)
            rc = -1;
        f->encoder = nullptr;
        if (f->failed)
            rc = -1;
    }
    // A close error counts only for writing, where it can be the first sign that data did not
    // reach the file.
    if (f->fd >= 0 && close(f->fd) != 0 && f->write)
        rc = -1;
    free_handle(f);
    return rc;
}
