// zlib back end: deflate through zlib with all memory from the caller's
// scratch, and our own decoder for buffers and streams.
#include "compression/zlib_backend.h"
#include "compression/codec_internal.h"
#include "compression/inflate_core.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

using namespace zemt_codec;

namespace {

// These 270336 bytes must hold the arena record, the z_stream and every block zlib asks for. With
// window bits 15 and memory level 8 zlib's tables and buffers take about 256 KiB of it, so raising
// either parameter in zlib_encode_buffer means raising this as well.
constexpr size_t kEncodeScratch = 0x42000;

// Lies at the very start of the scratch and counts itself: used begins at the rounded size of this
// record. used <= capacity holds throughout, which keeps capacity - used from wrapping.
struct Arena {
    size_t used;
    size_t capacity;
};

// Rounds up to a multiple of 16: 1 becomes 16, 16 stays 16, 17 becomes 32.
constexpr size_t align16(size_t n) { return (n + 15) & ~size_t{15}; }

} // namespace

// Offsets count from the arena record, so a block is 16-byte aligned only if the scratch itself
// is. A refused request leaves used unchanged.
extern "C" void *zlib_malloc(void *opaque, unsigned count, unsigned size)
{
    auto *a = static_cast<Arena *>(opaque);
    if (size && count > SIZE_MAX / size)
        return nullptr;
    size_t n = align16(static_cast<size_t>(count) * size);
    if (n > a->capacity - a->used)
        return nullptr;
    void *p = reinterpret_cast<uint8_t *>(a) + a->used;
    a->used += n;
    return p;
}

// Single blocks are not given back; the next zlib_encode_buffer call resets used and so reclaims
// them all together.
extern "C" void zlib_free(void *, void *) {}

namespace {
voidpf arena_alloc(voidpf opaque, uInt items, uInt size) { return zlib_malloc(opaque, items, size); }
void arena_free(voidpf opaque, voidpf p) { zlib_free(opaque, p); }
} // namespace

extern "C" size_t zlib_encode_scratch_size(void) { return kEncodeScratch; }
extern "C" size_t zlib_decode_scratch_size(void) { return 0x20000; }

extern "C" size_t zlib_encode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                                     size_t src_size, void *scratch)
{
    auto *a = static_cast<Arena *>(scratch);
    a->used = align16(sizeof(Arena));
    a->capacity = kEncodeScratch;
    auto *zs = static_cast<z_stream *>(zlib_malloc(a, 1, sizeof(z_stream)));
    if (!zs)
        return 0;
    std::memset(zs, 0, sizeof *zs);
    zs->zalloc = arena_alloc;
    zs->zfree = arena_free;
    zs->opaque = a;
    // Negative window bits select raw deflate with a 32 KiB window, without zlib header or
    // checksum.
    if (deflateInit2_(zs, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                      static_cast<int>(sizeof(z_stream))) != Z_OK)
        return 0;
    zs->next_in = const_cast<Bytef *>(src);
    zs->avail_in = clamp_u32(src_size);
    zs->next_out = dst;
    zs->avail_out = clamp_u32(dst_size);
    int rc = deflate(zs, Z_FINISH);
    size_t n = zs->total_out;
    // avail_in is only 32 bits wide, so a longer source is clamped and could still end in a
    // complete stream that covers just its beginning; whole rejects that. Output that does not fit
    // shows as an rc other than Z_STREAM_END.
    bool whole = zs->avail_in == 0 && src_size <= UINT32_MAX;
    int end = deflateEnd(zs);
    if (rc != Z_STREAM_END || end != Z_OK || !whole)
        return 0;
    return n;
}

extern "C" size_t zlib_decode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                                     size_t src_size)
{
    // One record per call; only its scalars need setting.
    std::unique_ptr<Inflater> z(new (std::nothrow) Inflater);
    if (!z)
        return 0;
    zlibDecodeStateInit(*z);
    z->in = src;
    z->in_end = src + src_size;
    z->out_begin = dst;
    z->out = dst;
    z->out_end = dst + dst_size;
    // A full output buffer counts as success, with the decoded prefix in dst. Any other unfinished
    // result gives 0, and so does a valid stream that decodes to nothing.
    switch (zlibDecodeBuffer(*z)) {
    case INFLATE_DONE: return static_cast<size_t>(z->out - dst);
    case INFLATE_OUTPUT_FULL: return dst_size;
    default: return 0;
    }
}

namespace {

// h must stay first, because zlib_stream_process and zlib_stream_end read the state through a
// header pointer before they know which struct it is. zlib keeps a pointer back to zs, so the
// struct must not move after init.
struct ZlibEncodeState {
    compression_state_header h;
    uint32_t finalize;
    z_stream zs;
};

constexpr size_t kInBuf = 65536;
constexpr size_t kWindow = 131072;
constexpr size_t kKeep = 65536;

// in holds in_size compressed bytes not yet decoded, from its front. out is both output and
// history: bytes below out_handed have reached the caller, those from there to out_pos are
// pending, and out_handed <= out_pos <= kWindow.
struct ZlibDecodeState {
    compression_state_header h;
    uint32_t finalize;
    uint32_t failed;
    uint32_t in_size;
    uint32_t out_pos;
    uint32_t out_handed;
    Inflater z;
    uint8_t in[kInBuf];
    uint8_t out[kWindow];
};
// zlib_stream_get_state_size reports this figure as a fixed number, so the struct may be smaller
// but must not outgrow it.
static_assert(sizeof(ZlibDecodeState) <= 327788);

int32_t encode_process(compression_stream *s, ZlibEncodeState *st, int32_t flags)
{
    if (flags & COMPRESSION_STREAM_FINALIZE)
        st->finalize = 1;
    z_stream &zs = st->zs;
    uInt in = clamp_u32(s->src_size), out = clamp_u32(s->dst_size);
    zs.next_in = const_cast<Bytef *>(s->src_ptr);
    zs.avail_in = in;
    zs.next_out = s->dst_ptr;
    zs.avail_out = out;
    int rc = deflate(&zs, st->finalize ? Z_FINISH : Z_NO_FLUSH);
    size_t used = in - zs.avail_in, made = out - zs.avail_out;
    s->src_ptr += used;
    s->src_size -= used;
    s->dst_ptr += made;
    s->dst_size -= made;
    if (rc == Z_STREAM_END)
        return 1;
    // Z_BUF_ERROR only means that nothing could move, for want of input or room; the stream stays
    // usable, so the caller is asked to call again.
    if (rc == Z_OK || rc == Z_BUF_ERROR)
        return 0;
    return -1;
}

int32_t decode_process(compression_stream *s, ZlibDecodeState *st, int32_t flags)
{
    if (flags & COMPRESSION_STREAM_FINALIZE)
        st->finalize = 1;
    if (st->failed)
        return -1;
    Inflater &z = st->z;
    for (;;) {
        bool progress = false;
        size_t got = stream_take(s, st->in + st->in_size, kInBuf - st->in_size);
        if (got) {
            st->in_size += static_cast<uint32_t>(got);
            progress = true;
        }
        // With out_pos at 131072 and everything handed out, bytes 65536 to 131071 move to the
        // front and both positions become 65536, which frees 65536 bytes. Pending bytes hold the
        // move back, since setting out_handed to kKeep would skip them.
        if (st->out_pos > kKeep && st->out_handed == st->out_pos) {
            // Keep the last 64 KiB: deflate reaches back 32 KiB at most.
            std::memmove(st->out, st->out + st->out_pos - kKeep, kKeep);
            st->out_pos = st->out_handed = static_cast<uint32_t>(kKeep);
        }
        InflateResult r = INFLATE_DONE;
        if (z.state != ZS_DONE) {
            size_t room = kWindow - st->out_pos;
            size_t want = clamp_u32(s->dst_size);
            if (room > want)
                room = want;
            // Set anew each round, because the memmoves shift both buffers under the decoder.
            // out_begin is the window's start, so back references can reach the kept history.
            z.in = st->in;
            z.in_end = st->in + st->in_size;
            z.out_begin = st->out;
            z.out = st->out + st->out_pos;
            z.out_end = z.out + room;
            r = zlibDecodeBuffer(z);
            if (r == INFLATE_ERROR) {
                st->failed = 1;
                return -1;
            }
            size_t used = static_cast<size_t>(z.in - st->in);
            if (used) {
                std::memmove(st->in, st->in + used, st->in_size - used);
                st->in_size -= static_cast<uint32_t>(used);
                progress = true;
            }
            size_t pos = static_cast<size_t>(z.out - st->out);
            if (pos != st->out_pos)
                progress = true;
            st->out_pos = static_cast<uint32_t>(pos);
        }
        size_t give = stream_give(s, st->out + st->out_handed, st->out_pos - st->out_handed);
        if (give) {
            st->out_handed += static_cast<uint32_t>(give);
            progress = true;
        }
        // Both conditions are needed: the decoder may be finished while its last bytes still wait
        // for room in the caller's buffer.
        if (z.state == ZS_DONE && st->out_handed == st->out_pos)
            return 1;
        if (!progress) {
            // A full input buffer that yields nothing, or all input given
            // and output room offered without any movement: the data is
            // corrupt or ends early.
            if (s->dst_size > 0 && (st->in_size == kInBuf || (st->finalize && s->src_size == 0))) {
                st->failed = 1;
                return -1;
            }
            return 0;
        }
        if (s->src_size == 0 && s->dst_size == 0)
            return 0;
    }
}

} // namespace

extern "C" int32_t zlib_stream_init(compression_stream *s, int32_t operation)
{
    if (operation == 0) {
        // The zeroing matters: null zalloc, zfree and opaque make deflateInit2_ use zlib's own
        // allocator.
        auto *st = static_cast<ZlibEncodeState *>(std::calloc(1, sizeof(ZlibEncodeState)));
        if (!st)
            return -1;
        fill_header(&st->h, 0, COMPRESSION_ZLIB);
        if (deflateInit2_(&st->zs, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                          static_cast<int>(sizeof(z_stream))) != Z_OK) {
            std::free(st);
            return -1;
        }
        s->state = st;
        return 0;
    }
    if (operation == 1) {
        auto *st = static_cast<ZlibDecodeState *>(std::malloc(sizeof(ZlibDecodeState)));
        if (!st)
            return -1;
        fill_header(&st->h, 1, COMPRESSION_ZLIB);
        st->finalize = st->failed = 0;
        st->in_size = st->out_pos = st->out_handed = 0;
        zlibDecodeStateInit(st->z);
        s->state = st;
        return 0;
    }
    return -1;
}

extern "C" int32_t zlib_stream_process(compression_stream *s, int32_t flags)
{
    auto *h = static_cast<compression_state_header *>(s->state);
    if (h->operation == 0)
        return encode_process(s, static_cast<ZlibEncodeState *>(s->state), flags);
    if (h->operation == 1)
        return decode_process(s, static_cast<ZlibDecodeState *>(s->state), flags);
    return -1;
}

extern "C" int32_t zlib_stream_end(compression_stream *s)
{
    auto *h = static_cast<compression_state_header *>(s->state);
    int32_t r = 0;
    if (h->operation == 0) {
        auto *st = static_cast<ZlibEncodeState *>(s->state);
        // deflateEnd reports an error when the stream is dropped before it was finished, so ending
        // an encoder early gives -1; the memory is freed all the same.
        int rc = deflateEnd(&st->zs);
        if (rc != Z_OK)
            r = -1;
    }
    std::free(s->state);
    return r;
}

extern "C" int32_t zlib_stream_identify_algorithm(void) { return 0; }

extern "C" uint32_t zlib_stream_get_state_size(const compression_stream *s)
{
    auto *h = static_cast<const compression_state_header *>(s->state);
    return h && h->operation == 1 ? 327788 : 0;
}
