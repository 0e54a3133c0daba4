/*
 * Wraps six block compressors behind one calling convention and finds them by index, by key or by
 * four-byte stream header. A caller picks a row of PCompressCodecTable through the bounds-checked
 * getters and calls its encode or decode on one whole block in memory. A result is either a byte
 * count or kPbzFailed, so backends that report failure as 0 are translated here. The LZMA pair
 * also shares a per-thread memory cache through liblzma's allocator hooks; the other codecs keep
 * no state here between calls.
 */
#include "parallel/pbz_codec.h"

#include "compression/compression.h"
#include "compression/lzfse.h"

#include <lzma.h>

#include <cstdlib>
#include <cstring>
#include <vector>

uint32_t PCompressZLIB5Encode(uint8_t *dst, uint32_t cap, const uint8_t *src, uint32_t n)
{
    // Room for the two header bytes is checked first, because cap - 2 would wrap around to a huge
    // capacity for 0 or 1.
    if (cap < 2)
        return kPbzFailed;
    dst[0] = 0x78;
    dst[1] = 0x5E;
    uint32_t r = compression_encode_buffer(dst + 2, cap - 2, src, n, nullptr, COMPRESSION_ZLIB);
    // The header counts towards the size: 10 encoded bytes are reported as 12.
    return r == 0 ? kPbzFailed : r + 2;
}

uint32_t PCompressZLIBDecode(uint8_t *dst, uint32_t cap, const uint8_t *src, uint32_t n)
{
    // A shorter input has no full header, and n - 2 would wrap around.
    if (n < 2)
        return kPbzFailed;
    uint32_t r = compression_decode_buffer(dst, cap, src + 2, n - 2, nullptr, COMPRESSION_ZLIB);
    return r == 0 ? kPbzFailed : r;
}

namespace {

// liblzma's preset-6 encoder takes ~94 MiB of match-finder memory for every
// block. Mapped afresh each time, that memory is faulted in again per block
// and the mapping calls serialise the worker threads on the address-space
// lock; so each thread keeps the blocks it was given and hands them out
// again for the next block.
struct ThreadBlockCache {
    struct Entry {
        size_t size;
        void *ptr;
        bool inUse;
    };
    std::vector<Entry> entries;
    ~ThreadBlockCache()
    {
        for (Entry &e : entries)
            free(e.ptr);
    }
};

// Being thread-local, the list needs no lock; its destructor gives the blocks back when the thread
// ends.
thread_local ThreadBlockCache t_blocks;

void *cached_alloc(void *, size_t nmemb, size_t size)
{
    size_t n;
    if (__builtin_mul_overflow(nmemb, size, &n))
        return nullptr;
    for (auto &e : t_blocks.entries) {
        // Only an exact size match is reused, so the cache pays off when successive blocks make
        // the same requests.
        if (!e.inUse && e.size == n) {
            e.inUse = true;
            return e.ptr;
        }
    }
    // malloc(0) may return null, which liblzma would take for lack of memory, so at least one byte
    // is asked for.
    void *p = malloc(n ? n : 1);
    if (!p)
        return nullptr;
    // Only large blocks are worth keeping; the rest go back to malloc.
    if (n >= 65536 && t_blocks.entries.size() < 32)
        t_blocks.entries.push_back({n, p, true});
    return p;
}

// Marks a cached block as reusable and passes all others to free(). Memory must be released on the
// thread that allocated it: elsewhere the search would miss, and the block would be freed while
// its owner still lists it. The two LZMA calls below allocate and release within a single call,
// which keeps to this.
void cached_free(void *, void *p)
{
    if (!p)
        return;
    for (auto &e : t_blocks.entries) {
        if (e.ptr == p) {
            e.inUse = false;
            return;
        }
    }
    free(p);
}

const lzma_allocator kCachedAllocator = {cached_alloc, cached_free, nullptr};

} // namespace

uint32_t PCompressLZMA6Encode(uint8_t *dst, uint32_t cap, const uint8_t *src, uint32_t n)
{
    // liblzma advances pos by what it writes; output that does not fit in cap gives an error code
    // and so kPbzFailed.
    size_t pos = 0;
    lzma_ret r = lzma_easy_buffer_encode(6, LZMA_CHECK_NONE, &kCachedAllocator, src, n, dst, &pos, cap);
    return r == LZMA_OK ? static_cast<uint32_t>(pos) : kPbzFailed;
}

uint32_t PCompressLZMADecode(uint8_t *dst, uint32_t cap, const uint8_t *src, uint32_t n)
{
    // liblzma requires a limit to be passed; UINT64_MAX switches the memory limit off.
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, &kCachedAllocator, src, &in_pos, n, dst, &out_pos, cap);
    return r == LZMA_OK ? static_cast<uint32_t>(out_pos) : kPbzFailed;
}

uint32_t PCompressLZVNEncode(uint8_t *dst, uint32_t cap, const uint8_t *src, uint32_t n)
{
    uint32_t r = compression_encode_buffer(dst, cap, src, n, nullptr, COMPRESSION_LZVN);
    return r == 0 ? kPbzFailed : r;
}

uint32_t PCompressLZVNDecode(uint8_t *dst, uint32_t cap, const uint8_t *src, uint32_t n)
{
    uint32_t r = compression_decode_buffer(dst, cap, src, n, nullptr, COMPRESSION_LZVN);
    return r == 0 ? kPbzFailed : r;
}

uint32_t PCompressLZ4Encode(uint8_t *dst, uint32_t cap, const uint8_t *src, uint32_t n)
{
    uint32_t r = compression_encode_buffer(dst, cap, src, n, nullptr, COMPRESSION_LZ4);
    return r == 0 ? kPbzFailed : r;
}

uint32_t PCompressLZ4Decode(uint8_t *dst, uint32_t cap, const uint8_t *src, uint32_t n)
{
    uint32_t r = compression_decode_buffer(dst, cap, src, n, nullptr, COMPRESSION_LZ4);
    return r == 0 ? kPbzFailed : r;
}

uint32_t PCompressLZFSEEncode(uint8_t *dst, uint32_t cap, const uint8_t *src, uint32_t n)
{
    // The encoder's work area is allocated per call, so concurrent calls share nothing.
    void *scratch = malloc(pc_lzfse_encode_scratch_size());
    if (!scratch)
        return kPbzFailed;
    uint32_t r = pc_lzfse_encode_buffer(dst, cap, src, n, scratch);
    free(scratch);
    return r == 0 ? kPbzFailed : r;
}

uint32_t PCompressLZFSEDecode(uint8_t *dst, uint32_t cap, const uint8_t *src, uint32_t n)
{
    uint32_t r = compression_decode_buffer(dst, cap, src, n, nullptr, COMPRESSION_LZFSE);
    return r == 0 ? kPbzFailed : r;
}

uint32_t PCompressCopyEncode(uint8_t *dst, uint32_t cap, const uint8_t *src, uint32_t n)
{
    if (cap < n)
        return kPbzFailed;
    // memcpy must not be given null pointers even for zero bytes, and an empty block may come with
    // them.
    if (n)
        memcpy(dst, src, n);
    return n;
}

uint32_t PCompressCopyDecode(uint8_t *dst, uint32_t cap, const uint8_t *src, uint32_t n)
{
    return PCompressCopyEncode(dst, cap, src, n);
}

// Row order must follow the PBZ_CODEC_ constants, since those values are used as indexes. The two
// empty rows lie beyond PBZ_CODEC_COUNT, where row() does not reach.
const PCompressCodec PCompressCodecTable[8] = {
    {"zlib5", "zlib, level 5 (alias: zlib)", "zlib", 'z', PCompressZLIB5Encode, PCompressZLIBDecode},
    {"lzma6", "lzma, preset 6 (alias: lzma)", "lzma", 'x', PCompressLZMA6Encode, PCompressLZMADecode},
    {"lzvn", "lzvn", "lzvn", 'f', PCompressLZVNEncode, PCompressLZVNDecode},
    {"lz4", "lz4", "lz4", '4', PCompressLZ4Encode, PCompressLZ4Decode},
    {"lzfse", "lzfse", "lzfse", 'e', PCompressLZFSEEncode, PCompressLZFSEDecode},
    {"copy", "copy, no compression", "copy", '-', PCompressCopyEncode, PCompressCopyDecode},
    {},
    {},
};

namespace {
const PCompressCodec *row(int index)
{
    if (index < 0 || index >= static_cast<int>(PBZ_CODEC_COUNT))
        return nullptr;
    return &PCompressCodecTable[index];
}
} // namespace

const char *PCompressGetEncoderKey(int i) { return row(i) ? row(i)->encoderKey : nullptr; }
const char *PCompressGetEncoderDescription(int i) { return row(i) ? row(i)->encoderDescription : nullptr; }
const char *PCompressGetDecoderDescription(int i) { return row(i) ? row(i)->decoderDescription : nullptr; }
PCompressCodecProc PCompressGetEncoderFilter(int i) { return row(i) ? row(i)->encode : nullptr; }
PCompressCodecProc PCompressGetDecoderFilter(int i) { return row(i) ? row(i)->decode : nullptr; }
int PCompressGetEncoderDecoder(int i) { return row(i) ? i : -1; }
// '?' stands for a bad index and is tested by PCompressGetHeader, so no codec may use it as its
// key.
char PCompressGetDecoderKey(int i) { return row(i) ? row(i)->decoderKey : '?'; }

// Index 4 gives the bytes "pbze". A bad index returns -1 and leaves header untouched.
int PCompressGetHeader(int index, uint8_t header[4])
{
    char key = PCompressGetDecoderKey(index);
    if (key == '?')
        return -1;
    header[0] = 'p';
    header[1] = 'b';
    header[2] = 'z';
    header[3] = static_cast<uint8_t>(key);
    return 0;
}

// Builds each codec's header and compares all four bytes, so "pbz4" gives 3 and an unknown key
// gives -1.
int PCompressIdentifyHeader(const uint8_t header[4])
{
    for (int i = 0; i < static_cast<int>(PBZ_CODEC_COUNT); i++) {
        uint8_t h[4];
        PCompressGetHeader(i, h);
        if (memcmp(h, header, 4) == 0)
            return i;
    }
    return -1;
}
