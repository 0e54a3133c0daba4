// LZFSE streams: an encoder and a decoder over 1 MiB windows kept inside one
// allocation each, and the shared-frequency-table operations.
#include "compression/codec_internal.h"
#include "compression/lzfse_internal.h"
#include "compression/lzvn.h"

#include <cstdlib>

using namespace zemt_lzfse;
using zemt_codec::stream_give;
using zemt_codec::store_u32;
using zemt_codec::stream_take;

namespace {

// Feeds caller input through a 1 MiB buffer into the LZFSE coder and hands its output back through
// a second one, so input and output may arrive in pieces of whatever size. An init call checks the
// options and allocates a state that holds both buffers; processing picks the encoder or decoder
// loop from the header stored in that state, and ending the stream frees it. A loop pass takes
// input, codes, gives output and slides a buffer once it has passed its half mark. A pass that
// moves no bytes ends the call.
constexpr uint32_t kBufferSize = 0x100000;
constexpr uint32_t kHalfBuffer = 0x80000;
constexpr uint32_t kHistory = 0x40000;

#pragma pack(push, 4)
struct StreamEncoder {
    // Has to stay first: processing and the size query read the state through a
    // compression_state_header pointer before they know which struct it is.
    compression_state_header header;
    uint32_t window_offset;
    uint32_t output_offset;
    uint32_t started;
    // Sticky: one call with the finalize flag is enough, and later calls need not repeat it.
    uint32_t finalize;
    uint32_t input_ended;
    uint32_t encoding_done;
    uint32_t end_written;
    uint32_t delivered;
    lzfse_encoder_state enc;  // dst_begin: output handed out so far
};
#pragma pack(pop)
// 44 is the 12-byte header plus eight 32-bit fields; without the 4-byte packing, the pointers in
// enc would align it to 48 on a 64-bit target.
static_assert(offsetof(StreamEncoder, enc) == 44);
constexpr uint32_t kEncoderWindow = sizeof(StreamEncoder);
constexpr uint32_t kEncoderOutput = kEncoderWindow + kBufferSize;
constexpr uint32_t kEncoderStateSize = kEncoderOutput + kBufferSize;
static_assert(kEncoderWindow == 684400 && kEncoderOutput == 1732976 && kEncoderStateSize == 2781552);

struct StreamDecoder {
    compression_state_header header;
    uint32_t input_offset;
    uint32_t output_offset;
    uint32_t handed_out;
    uint32_t finished;
    uint32_t delivered;
    lzfse_decoder_state dec;
};
static_assert(offsetof(StreamDecoder, dec) == 32);
constexpr uint32_t kDecoderInput = sizeof(StreamDecoder);
constexpr uint32_t kDecoderOutput = kDecoderInput + kBufferSize;
constexpr uint32_t kDecoderStateSize = kDecoderOutput + kBufferSize;
static_assert(kDecoderInput == 47376 && kDecoderOutput == 1095952 && kDecoderStateSize == 2144528);

// Shared tables a block could be coded with: every symbol codable and no
// group above its state count.
bool shared_tables_valid(const uint16_t *t, bool require_nonzero)
{
    // Encoding needs a nonzero frequency for each symbol, as a block may contain any of them;
    // decoding tolerates zeros.
    if (require_nonzero)
        for (int i = 0; i < kFreqCount; i++)
            if (t[i] == 0)
                return false;
    return freq_sum(t + kFreqL, kLSymbols) <= kLStates && freq_sum(t + kFreqM, kMSymbols) <= kMStates &&
           freq_sum(t + kFreqD, kDSymbols) <= kDStates &&
           freq_sum(t + kFreqLit, kLitSymbols) <= kLitStates;
}

int32_t encode_init(compression_stream *stream, uint32_t mode, void *tables, int three_byte_hash,
                    int small_blocks)
{
    // Zeroed memory matters: the flags, window positions and output positions rely on starting at
    // 0.
    auto *e = static_cast<StreamEncoder *>(std::calloc(1, kEncoderStateSize));
    if (!e)
        return -1;
    // When both switches are set, the three-byte hash decides the recorded algorithm, which
    // stream_encode reads back to choose the hash; small_blocks is still stored below.
    uint32_t algorithm = three_byte_hash ? COMPRESSION_LZFSE_HASH3
                         : small_blocks  ? COMPRESSION_LZFSE_SMALL_BLOCKS
                                         : COMPRESSION_LZFSE;
    zemt_codec::fill_header(&e->header, 0, algorithm);
    e->window_offset = kEncoderWindow;
    e->output_offset = kEncoderOutput;
    e->enc.mode = mode & 3;
    // Only the pointer is kept, so the caller's buffer has to outlive the stream's use of it.
    e->enc.tables = tables;
    e->enc.small_blocks = small_blocks ? 1 : 0;
    stream->state = e;
    return 0;
}

int32_t decode_init(compression_stream *stream, uint32_t mode, const uint16_t *tables)
{
    auto *d = static_cast<StreamDecoder *>(std::calloc(1, kDecoderStateSize));
    if (!d)
        return -1;
    zemt_codec::fill_header(&d->header, 1, COMPRESSION_LZFSE);
    d->input_offset = kDecoderInput;
    d->output_offset = kDecoderOutput;
    decoder_init(&d->dec, kLiteralsPerBlock);
    d->dec.mode = static_cast<uint8_t>(mode);
    d->dec.shared_tables = tables;
    stream->state = d;
    return 0;
}

int32_t init_internal(compression_stream *stream, int32_t operation, void *options, int three_byte_hash,
                      int small_blocks)
{
    // The stream is cleared first, so a failed init leaves a null state, which processing rejects
    // and ending accepts.
    stream->dst_ptr = nullptr;
    stream->dst_size = 0;
    stream->src_ptr = nullptr;
    stream->src_size = 0;
    stream->state = nullptr;
    switch (operation) {
    case 0:
        return encode_init(stream, 0, nullptr, three_byte_hash, small_blocks);
    case 1:
        return decode_init(stream, 0, nullptr);
    // Operations 2 to 4 need an options buffer: statistics for 2, shared tables for 3 and 4.
    case 2:
        if (!options)
            return -1;
        return encode_init(stream, 1, options, 0, 0);
    case 3:
        if (!options || !shared_tables_valid(static_cast<const uint16_t *>(options), true))
            return -1;
        return encode_init(stream, 2, options, 0, 0);
    case 4:
        if (!options || !shared_tables_valid(static_cast<const uint16_t *>(options), false))
            return -1;
        return decode_init(stream, 2, static_cast<const uint16_t *>(options));
    default:
        return -1;
    }
}

// Small input that ended before LZFSE started: one "bvxn" or "bvx-" block.
// 1 written, 0 no room, -1 no scratch.
int encode_small(StreamEncoder *e, uint8_t *window, uint8_t *out)
{
    lzfse_encoder_state &s = e->enc;
    uint32_t n = static_cast<uint32_t>(s.src_end);
    uint32_t room = s.dst_end - s.dst_pos;
    if (room <= 16)
        return 0;
    uint8_t *dst = out + s.dst_pos;
    void *scratch = std::malloc(lzvn_encode_scratch_size());
    if (!scratch)
        return -1;
    size_t c = lzvn_encode_buffer(dst + 12, room - 16, window, n, scratch);
    std::free(scratch);
    // LZVN is kept only if its payload is smaller than the input. It adds a 12-byte header and a
    // 4-byte end marker: n = 100 with c = 60 gives 76 bytes, while c = 0 falls to the raw block
    // below and 112.
    if (c != 0 && c < n) {
        store_u32(dst, kMagicLzvn);
        store_u32(dst + 4, n);
        store_u32(dst + 8, static_cast<uint32_t>(c));
        store_u32(dst + 12 + c, kMagicEnd);
        s.dst_pos += static_cast<uint32_t>(c + 16);
        return 1;
    }
    // Raw overhead is 8 header bytes plus the 4-byte end marker, so empty input gives 12 bytes.
    // The 64-bit sum cannot wrap.
    if (room >= static_cast<uint64_t>(n) + 12) {
        store_u32(dst, kMagicRaw);
        store_u32(dst + 4, n);
        if (n)
            std::memcpy(dst + 8, window, n);
        store_u32(dst + 8 + n, kMagicEnd);
        s.dst_pos += n + 12;
        return 1;
    }
    return 0;
}

int32_t stream_encode(compression_stream *stream, int32_t flags)
{
    auto *e = static_cast<StreamEncoder *>(stream->state);
    uint8_t *const base = reinterpret_cast<uint8_t *>(e);
    uint8_t *const window = base + e->window_offset;
    uint8_t *const out = base + e->output_offset;
    lzfse_encoder_state &s = e->enc;
    const int three_byte_hash = e->header.algorithm == COMPRESSION_LZFSE_HASH3;

    // Internal pointers are rebuilt on every call.
    s.src_base = window;
    s.dst_base = out;
    s.dst_end = kBufferSize;
    if (flags & COMPRESSION_STREAM_FINALIZE)
        e->finalize = 1;
    if (e->delivered)
        return 1;

    for (;;) {
        bool moved = false;
        if (!e->input_ended) {
            size_t n = stream_take(stream, window + s.src_end, kBufferSize - static_cast<uint32_t>(s.src_end));
            if (n) {
                s.src_end += static_cast<int32_t>(n);
                moved = true;
            }
            // The end counts only once the caller's input is fully taken; a full window leaves
            // src_size above 0 and the loop goes on.
            if (stream->src_size == 0 && e->finalize)
                e->input_ended = 1;
        }
        // Unlike the decoder's buffer this one needs no history, since the encoder finds its
        // matches in the window, so whatever was handed out can go.
        if (s.dst_begin >= kHalfBuffer) {
            std::memmove(out, out + s.dst_begin, s.dst_pos - s.dst_begin);
            s.dst_pos -= s.dst_begin;
            s.dst_begin = 0;
        }
        if (!e->encoding_done && (e->started || e->input_ended || s.src_end >= 4096)) {
            bool use_lzfse = true;
            if (!e->started && e->input_ended && s.src_end < 4096) {
                int r = encode_small(e, window, out);
                if (r < 0)
                    return -1;
                if (r > 0) {
                    e->encoding_done = 1;
                    e->end_written = 1;
                    use_lzfse = false;
                }
            }
            if (use_lzfse) {
                if (!e->started) {
                    lzfseEncodeInitState(&s);
                    e->started = 1;
                }
                // Stops 400 bytes short of the data while more may come, and 8 bytes short once it
                // has ended: with src_end at 5000 that is 4600 or 4992. The rest is left to later
                // passes or, at the end, to lzfseEncodeFinish.
                s.enc_end = s.src_end - (e->input_ended ? 8 : 400);
                if (s.enc_pos < s.enc_end)
                    lzfseEncodeBase(&s, three_byte_hash);
                if (e->input_ended && s.enc_pos >= s.src_end - 8)
                    e->encoding_done = 1;
            }
        }
        // A nonzero result leaves end_written clear, so the finish is tried again on a later pass.
        if (e->encoding_done && !e->end_written && lzfseEncodeFinish(&s) == 0)
            e->end_written = 1;

        size_t n = stream_give(stream, out + s.dst_begin, s.dst_pos - s.dst_begin);
        if (n) {
            s.dst_begin += static_cast<uint32_t>(n);
            moved = true;
        }
        if (e->end_written && s.dst_begin == s.dst_pos) {
            e->delivered = 1;
            return 1;
        }
        if (static_cast<uint32_t>(s.src_end) >= kHalfBuffer && s.enc_pos > static_cast<int32_t>(kHalfBuffer)) {
            // Slides the window so that enc_pos lands at 256 KiB, leaving that much history for
            // matches: with enc_pos at 0x90000, delta is 0x50000. The translation has to come
            // before the memmove, whose length is the src_end it has adjusted.
            int32_t delta = s.enc_pos - static_cast<int32_t>(kHistory);
            lzfseEncodeTranslateState(&s, delta);
            std::memmove(window, window + delta, static_cast<uint32_t>(s.src_end));
            s.src_base = window;
        }
        if (!moved)
            return 0;
    }
}

int32_t stream_decode(compression_stream *stream, int32_t flags)
{
    auto *d = static_cast<StreamDecoder *>(stream->state);
    uint8_t *const base = reinterpret_cast<uint8_t *>(d);
    uint8_t *const in = base + d->input_offset;
    uint8_t *const out = base + d->output_offset;
    lzfse_decoder_state &s = d->dec;
    s.src_begin = in;
    // dst_begin is the buffer's base pointer here, unlike the encoder's offset of the same name;
    // handed_out does that job.
    s.dst_begin = out;
    s.dst_end = kBufferSize;
    if (d->delivered)
        return 1;

    for (;;) {
        bool moved = false;
        size_t n = stream_take(stream, in + s.src_end, kBufferSize - s.src_end);
        if (n) {
            s.src_end += static_cast<uint32_t>(n);
            moved = true;
        }
        if (d->handed_out >= kHalfBuffer) {
            // Keep up to 256 KiB of history for later matches, and whatever
            // has not been handed out.
            uint32_t keep = s.dst_pos >= kHistory ? s.dst_pos - kHistory : 0;
            // Despite its name, keep is the number of bytes dropped. With dst_pos at 0x100000 and
            // handed_out at 0x90000, history alone would allow 0xC0000, but that would lose
            // undelivered output, so 0x90000 go and 0x70000 remain.
            if (d->handed_out < keep)
                keep = d->handed_out;
            std::memmove(out, out + keep, s.dst_pos - keep);
            s.dst_pos -= keep;
            d->handed_out -= keep;
        }
        int status = 0;
        if (!d->finished && s.dst_pos < s.dst_end) {
            status = lzfseDecode(&s);
            if (status == LZFSE_STATUS_ERROR)
                return -1;
            if (status == LZFSE_STATUS_OK)
                d->finished = 1;
        }
        n = stream_give(stream, out + d->handed_out, s.dst_pos - d->handed_out);
        if (n) {
            d->handed_out += static_cast<uint32_t>(n);
            moved = true;
        }
        if (d->finished && d->handed_out == s.dst_pos) {
            d->delivered = 1;
            return 1;
        }
        if (s.src_pos >= kHalfBuffer) {
            std::memmove(in, in + s.src_pos, s.src_end - s.src_pos);
            s.src_end -= s.src_pos;
            s.src_pos = 0;
        }
        // Lack of input is judged only in a pass that moved nothing, as newly taken bytes could
        // still complete a block. Unlike in the encoder, the finalize flag has to be set on the
        // current call.
        if (!moved) {
            if (status == LZFSE_STATUS_SRC_EMPTY) {
                // A block that cannot fit in the input buffer, or input that
                // ended before "bvx$": neither can ever finish.
                if (s.src_pos == 0 && s.src_end == kBufferSize)
                    return -1;
                if ((flags & COMPRESSION_STREAM_FINALIZE) && stream->src_size == 0)
                    return -1;
            }
            return 0;
        }
    }
}

} // namespace

extern "C" {

int32_t lzfse_stream_init(compression_stream *stream, int32_t operation, int three_byte_hash,
                          int small_blocks)
{
    if (operation != 0 && operation != 1) {
        stream->state = nullptr;
        return -1;
    }
    return init_internal(stream, operation, nullptr, three_byte_hash, small_blocks);
}

int32_t lzfse_stream_init_with_options(compression_stream *stream, int32_t operation, void *options)
{
    return init_internal(stream, operation, options, 0, 0);
}

int32_t lzfse_stream_process(compression_stream *stream, int32_t flags)
{
    auto *h = static_cast<compression_state_header *>(stream->state);
    if (!h)
        return -1;
    // The stored operation is 0 or 1 even for streams opened with operations 2 to 4, which differ
    // only in mode and tables.
    if (h->operation == 1)
        return stream_decode(stream, flags);
    if (h->operation == 0)
        return stream_encode(stream, flags);
    return -1;
}

int32_t lzfse_stream_end(compression_stream *stream)
{
    // One free releases the state together with both buffers; null after a failed init is fine,
    // and the caller's options buffer is left alone.
    std::free(stream->state);
    return 0;
}

uint32_t lzfse_stream_op_data_size(int32_t operation)
{
    switch (operation) {
    case 2: return LZFSE_STATISTICS_SIZE;
    case 3:
    case 4: return LZFSE_SHARED_TABLES_SIZE;
    default: return 0;
    }
}

// Turns 64-bit symbol counts into the frequency tables that operations 3 and 4 take, scaling each
// of the four groups separately to its own state count.
int32_t lzfse_stream_build_shared_dict(void *tables, const void *statistics)
{
    auto *freq = static_cast<uint16_t *>(tables);
    const auto *stats = static_cast<const uint64_t *>(statistics);
    static constexpr int groups[4][3] = {
        {kFreqL, kLSymbols, kLStates},
        {kFreqM, kMSymbols, kMStates},
        {kFreqD, kDSymbols, kDStates},
        {kFreqLit, kLitSymbols, kLitStates},
    };
    for (const auto &g : groups) {
        uint32_t counts[kLitSymbols];
        for (int i = 0; i < g[1]; i++) {
            uint64_t c = stats[g[0] + i];
            // A symbol that was not seen counts as 1, because operation 3 rejects a zero
            // frequency. Counts too large for 32 bits saturate instead of wrapping: 5000000000
            // becomes 4294967295.
            counts[i] = c == 0 ? 1 : c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
        }
        normalize_freqs(freq + g[0], counts, g[1], g[2]);
    }
    return 0;
}

int32_t lzfse_stream_identify_algorithm(const uint8_t *first_bytes)
{
    return std::memcmp(first_bytes, "bvx$", 4) == 0 || std::memcmp(first_bytes, "bvx-", 4) == 0 ||
           std::memcmp(first_bytes, "bvx1", 4) == 0;
}

uint32_t lzfse_stream_get_state_size(const compression_stream *stream)
{
    const auto *h = static_cast<const compression_state_header *>(stream->state);
    if (!h)
        return 0;
    return h->operation == 1 ? kDecoderStateSize : h->operation == 0 ? kEncoderStateSize : 0;
}

uint32_t lzfseStreamEncodeStateSize(void) { return kEncoderStateSize; }
uint32_t lzfseStreamDecodeStateSize(void) { return kDecoderStateSize; }

} // extern "C"
