// Single-threaded decoder stream: recognises pbz, xz, bzip2, zlib and gzip
// input from its first bytes and decodes it on the caller's thread.
#include "parallel/pbz_codec.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"

#include "compression/compression.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// gzip has no kind of its own: it runs as KIND_ZLIB, and the Wrapper value tells the two trailers
// apart.
enum Kind : int { KIND_NONE = 0, KIND_PBZ = 1, KIND_XZ = 2, KIND_BZIP2 = 3, KIND_ZLIB = 4 };
enum Wrapper { WRAP_ZLIB, WRAP_GZIP };

// Smaller capacity requests are raised to this, which matches the 4096 bytes asked for when a gzip
// header is parsed.
constexpr uint32_t kMinCapacity = 4096;
// The deflate decoder takes input into a 64 KiB buffer of its own; its end
// can lie anywhere in the bytes it was given since that many were handed.
constexpr uint32_t kDeflateInternalBuffer = 65536;

} // namespace

// State of one decoding stream. Compressed bytes come from read into in, one decoding step moves
// them to out, and ISingleThreadDecoderStreamRead copies them from there to the caller. kind is
// fixed at creation and selects the decoder; the three Active flags record which library state was
// initialised and so must be ended by release.
struct ISingleThreadDecoderStream {
    ReadProc read;
    void *state;
    int kind;
    uint32_t blockSize;
    PCompressCodecProc decode;
    MemBuffer *in;
    MemBuffer *out;
    lzma_stream xz;
    bool xzActive;
    bz_stream bz;
    bool bzActive;
    compression_stream zs;
    bool zsActive;
    // The decoder has finished, though out may still hold bytes to deliver.
    bool end;
    bool failed;
    // zlib and gzip trailers
    Wrapper wrapper;
    // Running checksum of the decoded bytes, CRC-32 for gzip and Adler-32 for zlib.
    uint32_t check;
    // Decoded length modulo 2^32, the form in which a gzip trailer stores it.
    uint32_t isize;
    std::vector<uint8_t> recent;  // ring of the last bytes given to the deflate decoder
    // Index of the oldest byte in the ring; recentLen counts the valid bytes from there, wrapping
    // at the end.
    size_t recentHead;
    size_t recentLen;
};

namespace {

// Appends n bytes to the ring and drops the oldest ones that no longer fit. The ring must already
// have a size, since positions are taken modulo it; start_zlib sees to that.
void remember(ISingleThreadDecoderStream *s, const uint8_t *p, size_t n)
{
    size_t cap = s->recent.size();
    // Only the last cap bytes can survive, so the ring is simply rewritten from its start.
    if (n >= cap) {
        memcpy(s->recent.data(), p + (n - cap), cap);
        s->recentHead = 0;
        s->recentLen = cap;
        return;
    }
    // Writing starts just after the newest byte and may wrap once. With cap 10, head 0 and 8 bytes
    // held, adding 5 puts 2 at index 8 and 3 at index 0; the length of 13 is then cut to 10 and
    // the head moves to 3.
    size_t pos = (s->recentHead + s->recentLen) % cap;
    for (size_t done = 0; done < n;) {
        size_t run = std::min(n - done, cap - pos);
        memcpy(s->recent.data() + pos, p + done, run);
        done += run;
        pos = (pos + run) % cap;
    }
    s->recentLen += n;
    if (s->recentLen > cap) {
        s->recentHead = (s->recentHead + (s->recentLen - cap)) % cap;
        s->recentLen = cap;
    }
}

// The trailer follows the deflate data, somewhere in the bytes the decoder
// took last or in those not yet handed to it; the decoder does not say
// where its data ended, so look for the expected trailer there.
bool trailer_matches(ISingleThreadDecoderStream *s)
{
    uint8_t want[8];
    size_t wantLen;
    // gzip stores the CRC and then the length, both least significant byte first, while zlib
    // stores the Adler-32 alone, most significant byte first. A check of 0x11223344 is sought as
    // 44 33 22 11 for gzip and as 11 22 33 44 for zlib.
    if (s->wrapper == WRAP_GZIP) {
        for (int i = 0; i < 4; i++) {
            want[i] = static_cast<uint8_t>(s->check >> (8 * i));
            want[4 + i] = static_cast<uint8_t>(s->isize >> (8 * i));
        }
        wantLen = 8;
    } else {
        for (int i = 0; i < 4; i++)
            want[i] = static_cast<uint8_t>(s->check >> (24 - 8 * i));
        wantLen = 4;
    }
    // Make sure a whole trailer's worth of unread bytes is at hand.
    if (getMemBufferDataSize(s->in) < wantLen &&
        fillMemBuffer(s->in, static_cast<uint32_t>(wantLen), s->read, s->state) < 0)
        return false;
    // The ring and the unread input are joined, oldest byte first, because the trailer may
    // straddle the two.
    std::vector<uint8_t> tail;
    tail.reserve(s->recentLen + getMemBufferDataSize(s->in));
    size_t cap = s->recent.size();
    for (size_t i = 0; i < s->recentLen; i++)
        tail.push_back(s->recent[(s->recentHead + i) % cap]);
    const uint8_t *d = getMemBufferDataPtr(s->in);
    tail.insert(tail.end(), d, d + getMemBufferDataSize(s->in));
    // Without this test the subtraction below would wrap round.
    if (tail.size() < wantLen)
        return false;
    // Searches from the last possible start back to 0, comparing before the decrement so that the
    // unsigned index ends properly. With 10 bytes and an 8-byte trailer, i takes 2, 1 and 0.
    for (size_t i = tail.size() - wantLen + 1; i-- > 0;)
        if (memcmp(tail.data() + i, want, wantLen) == 0)
            return true;
    return false;
}

// Frees a stream at any stage of its construction, so creation failures and the public destroy
// function share it.
void release(ISingleThreadDecoderStream *s)
{
    if (s->xzActive)
        lzma_end(&s->xz);
    if (s->bzActive)
        BZ2_bzDecompressEnd(&s->bz);
    if (s->zsActive)
        compression_stream_destroy(&s->zs);
    destroyMemBuffer(s->in);
    destroyMemBuffer(s->out);
    delete s;
}

// The caller must already have removed the zlib or gzip header from in, because COMPRESSION_ZLIB
// decodes bare deflate data.
bool start_zlib(ISingleThreadDecoderStream *s, Wrapper w)
{
    s->zs = compression_stream{};
    if (compression_stream_init(&s->zs, COMPRESSION_STREAM_DECODE, COMPRESSION_ZLIB) != 0) {
        PC_FAIL("compression_stream_init");
        return false;
    }
    s->zsActive = true;
    s->kind = KIND_ZLIB;
    s->wrapper = w;
    // With a null buffer these calls return the starting values, 0 for CRC-32 and 1 for Adler-32.
    s->check = w == WRAP_GZIP ? static_cast<uint32_t>(crc32(0, nullptr, 0))
                              : static_cast<uint32_t>(adler32(0, nullptr, 0));
    // The ring must span the decoder's own buffer and a full input buffer, plus a little for the
    // trailer. An input capacity of 4096 gives 65536 + 4096 + 16 = 69648 bytes.
    s->recent.assign(kDeflateInternalBuffer + getMemBufferCapacity(s->in) + 16, 0);
    return true;
}

// Length of a gzip header held in p[0..n), or 0 when it reaches past n.
size_t gzip_header_length(const uint8_t *p, size_t n)
{
    if (n < 10)
        return 0;
    // The flags say which optional fields follow the 10 fixed bytes. They come in a set order, so
    // pos is carried from one to the next.
    uint8_t flags = p[3];
    size_t pos = 10;
    if (flags & 0x04) {
        if (n < 12)
            return 0;
        // The extra field starts with its own length, low byte first: bytes 05 00 mean 5, which
        // puts pos at 17.
        size_t xlen = p[10] | (static_cast<size_t>(p[11]) << 8);
        pos = 12 + xlen;
        if (pos > n)
            return 0;
    }
    // The file name and then the comment, each ended by a zero byte that pos steps over. A name of
    // one letter takes pos from 10 to 12.
    for (uint8_t bit : {uint8_t{0x08}, uint8_t{0x10}}) {
        if (!(flags & bit))
            continue;
        const void *z = pos < n ? memchr(p + pos, 0, n - pos) : nullptr;
        if (!z)
            return 0;
        pos = static_cast<size_t>(static_cast<const uint8_t *>(z) - p) + 1;
    }
    // The header's own 2-byte checksum is stepped over.
    if (flags & 0x02) {
        pos += 2;
        if (pos > n)
            return 0;
    }
    return pos;
}

} // namespace

// Reads the first bytes, picks the format by signature and prepares its decoder. Returns null on
// failure with everything released; otherwise the caller must destroy the stream. read and state
// are kept and used by later reads, so they must outlive it.
ISingleThreadDecoderStream *createISingleThreadDecoderStream(ReadProc read, void *state, uint32_t capacity)
{
    if (capacity < kMinCapacity)
        capacity = kMinCapacity;
    auto *s = new (std::nothrow) ISingleThreadDecoderStream{};
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->read = read;
    s->state = state;
    s->in = createMemBuffer(capacity);
    s->out = createMemBuffer(capacity);
    if (!s->in || !s->out) {
        release(s);
        return nullptr;
    }
    // Fewer than 12 bytes is not yet an error, so each signature test below checks n before it
    // looks at h.
    int64_t have = fillMemBuffer(s->in, 12, read, state);
    if (have < 0) {
        PC_FAIL("Couldn't read enough header bytes from compressed file");
        release(s);
        return nullptr;
    }
    const uint8_t *h = getMemBufferDataPtr(s->in);
    const size_t n = static_cast<size_t>(have);
    static const uint8_t kXz[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    int pbzCodec = n >= 4 ? PCompressIdentifyHeader(h) : -1;
    // Short inputs are fine for the formats whose signature they hold
    // (a zlib stream of a few bytes is under 12 bytes long).
    if (pbzCodec >= 0) {
        if (n < 12) {
            PC_FAIL("Couldn't read enough header bytes from compressed file");
            release(s);
            return nullptr;
        }
        // The block size is a big-endian 64-bit number in bytes 4 to 11, and it is validated
        // before being narrowed to 32 bits.
        uint64_t bs = pbz_load_be64(h + 4);
        if (!pbz_block_size_valid(bs)) {
            PC_FAIL("invalid block size");
            release(s);
            return nullptr;
        }
        s->kind = KIND_PBZ;
        s->blockSize = static_cast<uint32_t>(bs);
        s->decode = PCompressGetDecoderFilter(pbzCodec);
        // The pbz header is consumed here. The xz and bzip2 branches leave theirs in the buffer,
        // because those libraries parse it themselves.
        decreaseMemBufferSize(s->in, 12);
        // Both buffers must be able to hold a whole block, since step_pbz decodes each block in a
        // single call.
        if (updateMemBufferCapacity(s->in, s->blockSize) < 0 ||
            updateMemBufferCapacity(s->out, s->blockSize) < 0) {
            PC_FAIL("updateMemBufferCapacity");
            release(s);
            return nullptr;
        }
        return s;
    }
    if (n >= 6 && memcmp(h, kXz, 6) == 0) {
        s->xz = LZMA_STREAM_INIT;
        // LZMA_TELL_NO_CHECK makes lzma_code report a stream without an integrity check, which
        // step_streaming accepts.
        if (lzma_stream_decoder(&s->xz, UINT64_MAX, LZMA_TELL_NO_CHECK) != LZMA_OK) {
            PC_FAIL("lzma_stream_decoder");
            release(s);
            return nullptr;
        }
        s->xzActive = true;
        s->kind = KIND_XZ;
        return s;
    }
    if (n >= 4 && h[0] == 'B' && h[1] == 'Z' && h[2] == 'h' && h[3] >= '1' && h[3] <= '9') {
        memset(&s->bz, 0, sizeof s->bz);
        if (BZ2_bzDecompressInit(&s->bz, 0, 0) != BZ_OK) {
            PC_FAIL("BZ2_bzDecompressInit");
            release(s);
            return nullptr;
        }
        s->bzActive = true;
        s->kind = KIND_BZIP2;
        return s;
    }
    // A zlib header read as a big-endian 16-bit number is a multiple of 31: 0x789C is 30876, or 31
    // * 996.
    if (n >= 2 && h[0] == 0x78 && ((h[0] << 8) | h[1]) % 31 == 0) {
        decreaseMemBufferSize(s->in, 2);
        if (!start_zlib(s, WRAP_ZLIB)) {
            release(s);
            return nullptr;
        }
        return s;
    }
    if (n >= 3 && h[0] == 0x1F && h[1] == 0x8B && h[2] == 0x08) {
        // A gzip header varies in length, so more input is fetched before it is measured. One that
        // doesn't end within the bytes held is refused.
        if (fillMemBuffer(s->in, 4096, read, state) < 0) {
            PC_FAIL("reading gzip header data");
            release(s);
            return nullptr;
        }
        size_t len = gzip_header_length(getMemBufferDataPtr(s->in), getMemBufferDataSize(s->in));
        if (len == 0) {
            PC_FAIL("parsing gzip header");
            release(s);
            return nullptr;
        }
        decreaseMemBufferSize(s->in, static_cast<uint32_t>(len));
        if (!start_zlib(s, WRAP_GZIP)) {
            release(s);
            return nullptr;
        }
        return s;
    }
    if (n < 12)
        PC_FAIL("Couldn't read enough header bytes from compressed file");
    else
        PC_FAIL("couldn't identify compressed stream format");
    release(s);
    return nullptr;
}

namespace {

// One decoding step of a streaming kind into the (empty) output buffer.
int step_streaming(ISingleThreadDecoderStream *s)
{
    int64_t filled = fillMemBuffer(s->in, UINT32_MAX, s->read, s->state);
    if (filled < 0) {
        PC_FAIL("reading payload");
        return -1;
    }
    // fillMemBuffer stops short of a full buffer only at the source's end.
    const bool sourceEnd = getMemBufferFreeSize(s->in) > 0;
    uint8_t *src = getMemBufferDataPtr(s->in);
    uint32_t srcSize = getMemBufferDataSize(s->in);
    uint8_t *dst = getMemBufferFreePtr(s->out);
    uint32_t dstSize = getMemBufferFreeSize(s->out);
    uint32_t used = 0, made = 0;
    const char *what = "decoding zlib payload";
    bool bad = false;
    switch (s->kind) {
    case KIND_XZ: {
        what = "decoding lzma payload";
        s->xz.next_in = src;
        s->xz.avail_in = srcSize;
        s->xz.next_out = dst;
        s->xz.avail_out = dstSize;
        // LZMA_FINISH tells the decoder that no input will follow what is in the buffer.
        lzma_ret r = lzma_code(&s->xz, sourceEnd ? LZMA_FINISH : LZMA_RUN);
        used = srcSize - static_cast<uint32_t>(s->xz.avail_in);
        made = dstSize - static_cast<uint32_t>(s->xz.avail_out);
        if (r == LZMA_STREAM_END)
            s->end = true;
        else if (r != LZMA_OK && r != LZMA_NO_CHECK && r != LZMA_BUF_ERROR)
            bad = true;  // a stream without a check (LZMA_NO_CHECK) is fine
        break;
    }
    case KIND_BZIP2: {
        what = "decoding bzip2 payload";
        s->bz.next_in = reinterpret_cast<char *>(src);
        s->bz.avail_in = srcSize;
        s->bz.next_out = reinterpret_cast<char *>(dst);
        s->bz.avail_out = dstSize;
        int r = BZ2_bzDecompress(&s->bz);
        used = srcSize - s->bz.avail_in;
        made = dstSize - s->bz.avail_out;
        if (r == BZ_STREAM_END)
            s->end = true;
        else if (r < 0)
            bad = true;
        break;
    }
    case KIND_ZLIB: {
        s->zs.src_ptr = src;
        s->zs.src_size = srcSize;
        s->zs.dst_ptr = dst;
        s->zs.dst_size = dstSize;
        int32_t r = compression_stream_process(&s->zs, sourceEnd ? COMPRESSION_STREAM_FINALIZE : 0);
        used = srcSize - static_cast<uint32_t>(s->zs.src_size);
        made = dstSize - static_cast<uint32_t>(s->zs.dst_size);
        if (r < 0) {
            bad = true;
            break;
        }
        // The ring, the checksum and the length must take in this step's bytes before the end is
        // handled, because trailer_matches relies on all three.
        remember(s, src, used);
        if (s->wrapper == WRAP_GZIP)
            s->check = static_cast<uint32_t>(crc32(s->check, dst, made));
        else
            s->check = static_cast<uint32_t>(adler32(s->check, dst, made));
        s->isize += made;
        if (r == COMPRESSION_STATUS_END) {
            // The consumed bytes are already in the ring, so they leave the input buffer before
            // the search, which would otherwise see them twice. Clearing used keeps the common
            // code below from removing them again.
            decreaseMemBufferSize(s->in, used);
            used = 0;
            if (!trailer_matches(s)) {
                bad = true;
                break;
            }
            s->end = true;
        }
        break;
    }
    default:
        PC_FAIL("decoder not implemented: %d", s->kind);
        return -1;
    }
    // A step without progress is an error only when no input can be added, because the source has
    // ended or the buffer is full. Without this test the read loop could spin for ever.
    if (!bad && !s->end && used == 0 && made == 0 && (sourceEnd || srcSize == getMemBufferCapacity(s->in)))
        bad = true;  // truncated input, or a decoder that cannot go on
    if (bad) {
        PC_FAIL("%s", what);
        return -1;
    }
    if (used)
        decreaseMemBufferSize(s->in, used);
    increaseMemBufferSize(s->out, made);
    return 0;
}

int step_pbz(ISingleThreadDecoderStream *s)
{
    if (getMemBufferDataSize(s->in) < kPbzBlockHeaderSize &&
        fillMemBuffer(s->in, UINT32_MAX, s->read, s->state) < 0) {
        PC_FAIL("reading block header");
        return -1;
    }
    uint32_t have = getMemBufferDataSize(s->in);
    // Input that ends exactly between two blocks is the normal end; a partial header is an error.
    if (have == 0) {
        s->end = true;
        return 0;
    }
    if (have < kPbzBlockHeaderSize) {
        PC_FAIL("reading block header");
        return -1;
    }
    const uint8_t *h = getMemBufferDataPtr(s->in);
    uint64_t raw = pbz_load_be64(h);
    uint64_t stored = pbz_load_be64(h + 8);
    // Both sizes are held to the block size the buffers were sized for, before any copy or decode.
    // With a block size of 65536, a stored size of 65537 is refused, while an empty block with
    // both sizes 0 passes.
    if (raw > s->blockSize || stored > s->blockSize || (stored == 0 && raw > 0)) {
        PC_FAIL("invalid block header");
        return -1;
    }
    decreaseMemBufferSize(s->in, kPbzBlockHeaderSize);
    if (getMemBufferDataSize(s->in) < stored &&
        fillMemBuffer(s->in, UINT32_MAX, s->read, s->state) < 0) {
        PC_FAIL("reading block payload");
        return -1;
    }
    // A fill that reaches the source's end can succeed and still fall short, which means a
    // truncated payload.
    if (getMemBufferDataSize(s->in) < stored) {
        PC_FAIL("reading block payload");
        return -1;
    }
    const uint8_t *src = getMemBufferDataPtr(s->in);
    uint8_t *dst = getMemBufferFreePtr(s->out);
    // Equal sizes mark a block that was stored uncompressed.
    if (raw == stored) {
        memcpy(dst, src, raw);
    } else {
        uint32_t r = s->decode(dst, static_cast<uint32_t>(raw), src, static_cast<uint32_t>(stored));
        // The decoder must produce exactly the size the header promised.
        if (r != raw) {
            PC_FAIL("decoding block payload");
            return -1;
        }
    }
    decreaseMemBufferSize(s->in, static_cast<uint32_t>(stored));
    increaseMemBufferSize(s->out, static_cast<uint32_t>(raw));
    return 0;
}

} // namespace

// Copies decoded bytes out and runs further steps until size bytes are delivered or the stream
// ends, so a shorter count means the end. After an error this call and all later ones return -1,
// even if some bytes were already copied.
int64_t ISingleThreadDecoderStreamRead(void *stream, void *buffer, uint64_t size)
{
    auto *s = static_cast<ISingleThreadDecoderStream *>(stream);
    if (s->failed)
        return -1;
    uint8_t *dst = static_cast<uint8_t *>(buffer);
    uint64_t total = 0;
    for (;;) {
        // The minimum is taken in 64 bits and can't exceed the 32-bit buffer size, so the cast
        // loses nothing. For a request of 5000 with 4096 bytes ready, 4096 are copied, a step
        // runs, and 904 remain to be copied.
        uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(size - total, getMemBufferDataSize(s->out)));
        if (k) {
            memcpy(dst + total, getMemBufferDataPtr(s->out), k);
            decreaseMemBufferSize(s->out, k);
            total += k;
        }
        if (total == size || (s->end && getMemBufferDataSize(s->out) == 0))
            break;
        // Reached only with the output buffer empty, as the step functions need: had bytes been
        // left in it, the request would have been met.
        int rc = s->kind == KIND_PBZ ? step_pbz(s) : step_streaming(s);
        if (rc != 0) {
            s->failed = true;
            return -1;
        }
    }
    return static_cast<int64_t>(total);
}

void destroyISingleThreadDecoderStream(ISingleThreadDecoderStream *stream)
{
    if (stream)
        release(stream);
}
