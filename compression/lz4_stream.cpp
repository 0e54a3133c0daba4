// Framed LZ4 streams. Blocks are at most 64 KiB; the history buffer sits
// right in front of the block buffer so that matches of a block reach into
// the previous 64 KiB of output.
#include "compression/lz4.h"
#include "compression/codec_internal.h"

#include <cstdlib>
#include <cstring>

using namespace zemt_codec;

namespace {

// Codes and decodes a framed LZ4 stream as two resumable state machines over one Lz4StreamState.
// lz4_stream_init allocates that state, lz4_stream_process runs encode or decode by the operation
// stored in it, and lz4_stream_end frees it. Both machines loop over their states and return 0
// when input or output runs short; the counters kept in the state let the next call resume at the
// same byte. 1 means the end marker is done, -1 failure. Both sides carry up to 64 KiB of earlier
// data into the next block.
constexpr uint32_t kBlock = 65536;
// Above LZ4's worst case for 65536 bytes (about 65809), so even a block that does not compress has
// room to be coded before the raw form is chosen.
constexpr uint32_t kPayloadCap = 131200;

struct Lz4StreamState {
    compression_state_header h;
    // Encoder: 0 collects a block, 1 sends the header, 2 the payload, 3 the raw block, 4 picks
    // what follows. Decoder: 5 reads the header, 0 a stored body, 6 a payload, 7 hands out the
    // block. For both, 8 is finished and 9 failed.
    uint32_t state;
    uint32_t has_history;   // encoder: table positions are relative to history
    uint8_t header[12];     // magic, raw size, payload size
    uint32_t header_done;
    uint32_t header_size;
    uint32_t fill;          // bytes in the block buffer
    uint32_t raw_out;       // block bytes handed out
    // In the decoder this is also the body size of a stored block.
    uint32_t payload_size;
    uint32_t payload_out;   // payload bytes handed out or collected
    uint32_t finalize;
    uint32_t history_len;   // decoder: valid bytes at the end of history
    // The history (first 64 KiB) and the block buffer, one array so that
    // matches may run from the block back into the history.
    uint8_t window[2 * kBlock];
    uint8_t payload[kPayloadCap];
    lz4_hash_entry table[LZ4_HASH_ENTRIES];
};
// Ties the struct to the size lz4_stream_get_state_size reports. window, payload and table take
// 295040 bytes, which leaves 184 for everything else.
static_assert(sizeof(Lz4StreamState) <= 295224);

inline uint8_t *history(Lz4StreamState *st) { return st->window; }
inline uint8_t *block(Lz4StreamState *st) { return st->window + kBlock; }

// Only the first `size` bytes are sent, so a and b may be dummies for the shorter headers.
void set_header(Lz4StreamState *st, const char *magic, uint32_t a, uint32_t b, uint32_t size)
{
    std::memcpy(st->header, magic, 4);
    store_u32(st->header + 4, a);
    store_u32(st->header + 8, b);
    st->header_size = size;
    st->header_done = 0;
}

int32_t encode(compression_stream *s, Lz4StreamState *st)
{
    for (;;) {
        switch (st->state) {
        case 0: {
            st->fill += static_cast<uint32_t>(stream_take(s, block(st) + st->fill, kBlock - st->fill));
            if (st->fill < kBlock && !st->finalize)
                return 0;
            // Reached only when finalizing with nothing collected, so an empty stream is just the
            // 4-byte end marker.
            if (st->fill == 0) {
                set_header(st, "bv4$", 0, 0, 4);
                st->state = 1;
                break;
            }
            uint8_t *pd = st->payload;
            const uint8_t *ps = block(st);
            const uint8_t *base = st->has_history ? history(st) : block(st);
            lz4_encode_2gb(&pd, kPayloadCap, &ps, base, st->fill, st->table, 0);
            uint32_t payload = static_cast<uint32_t>(pd - st->payload);
            // The raw form is used if the coder stopped before the block's end or saved nothing. A
            // tie counts as nothing saved: 5000 bytes stored take 5008 with the 8-byte header,
            // against 5012 with the 12-byte one.
            if (ps != block(st) + st->fill || payload == 0 || payload >= st->fill) {
                set_header(st, "bv4-", st->fill, 0, 8);
                st->payload_size = 0;
            } else {
                set_header(st, "bv41", st->fill, payload, 12);
                st->payload_size = payload;
            }
            st->raw_out = 0;
            st->payload_out = 0;
            st->state = 1;
            break;
        }
        case 1: {
            st->header_done += static_cast<uint32_t>(
                stream_give(s, st->header + st->header_done, st->header_size - st->header_done));
            if (st->header_done < st->header_size)
                return 0;
            if (std::memcmp(st->header, "bv4$", 4) == 0)
                st->state = 8;
            else
                st->state = std::memcmp(st->header, "bv41", 4) == 0 ? 2 : 3;
            break;
        }
        case 2:
            st->payload_out += static_cast<uint32_t>(
                stream_give(s, st->payload + st->payload_out, st->payload_size - st->payload_out));
            if (st->payload_out < st->payload_size)
                return 0;
            st->state = 4;
            break;
        case 3:
            st->raw_out += static_cast<uint32_t>(stream_give(s, block(st) + st->raw_out, st->fill - st->raw_out));
            if (st->raw_out < st->fill)
                return 0;
            st->state = 4;
            break;
        case 4:
            // Without input it is still open whether another block or the end marker follows, so
            // the choice waits for data or finalize.
            if (s->src_size == 0) {
                if (!st->finalize)
                    return 0;
                set_header(st, "bv4$", 0, 0, 4);
                st->state = 1;
                break;
            }
            if (st->fill == kBlock) {
                std::memcpy(history(st), block(st), kBlock);
                // First-block positions count from the block and stay right once it is copied to
                // history. Later ones count from history and drop by 65536: 70000 becomes 4464,
                // while 5000 pointed into overwritten data and is emptied. Empty entries are kept
                // apart, or the subtraction would turn them into ordinary positions.
                if (st->has_history)
                    for (auto &e : st->table)
                        e.pos = e.pos == LZ4_EMPTY_POSITION || e.pos < kBlock ? LZ4_EMPTY_POSITION
                                                                             : e.pos - kBlock;
                st->has_history = 1;
            } else {
                // A short block followed by more input: start afresh
                // rather than reach into a partly filled history.
                lz4_reset_table(st->table);
                st->has_history = 0;
            }
            st->fill = 0;
            st->state = 0;
            break;
        case 8:
            // Input after the end marker is an error, and state 9 makes it permanent.
            if (s->src_size > 0) {
                st->state = 9;
                return -1;
            }
            return 1;
        default:
            return -1;
        }
    }
}

// Keeps the last 64 KiB of output (history followed by the block) as the
// history of the next block.
void push_history(Lz4StreamState *st, uint32_t n)
{
    // The ranges overlap for n below 65536, hence memmove. With n = 1000, history bytes from 1000
    // on move down and the block's first 1000 fill the top. n must not exceed kBlock, or the
    // source would leave the window.
    std::memmove(history(st), history(st) + n, kBlock);
    st->history_len = st->history_len + n > kBlock ? kBlock : st->history_len + n;
}

int32_t decode(compression_stream *s, Lz4StreamState *st)
{
    for (;;) {
        switch (st->state) {
        case 5: {
            // The magic comes first because it decides whether 4, 8 or 12 header bytes belong to
            // this block.
            if (st->header_done < 4) {
                st->header_done +=
                    static_cast<uint32_t>(stream_take(s, st->header + st->header_done, 4 - st->header_done));
                if (st->header_done < 4)
                    return 0;
                if (std::memcmp(st->header, "bv41", 4) == 0)
                    st->header_size = 12;
                else if (std::memcmp(st->header, "bv4-", 4) == 0)
                    st->header_size = 8;
                else if (std::memcmp(st->header, "bv4$", 4) == 0)
                    st->header_size = 4;
                else {
                    st->state = 9;
                    return -1;
                }
            }
            st->header_done += static_cast<uint32_t>(
                stream_take(s, st->header + st->header_done, st->header_size - st->header_done));
            if (st->header_done < st->header_size)
                return 0;
            st->header_done = 0;
            // Fields beyond header_size are leftovers: b counts only for 12-byte headers, a only
            // for 8 and 12.
            uint32_t a = load_u32(st->header + 4), b = load_u32(st->header + 8);
            if (st->header_size == 4) {
                st->state = 8;
                return 1;
            }
            st->fill = 0;
            st->raw_out = 0;
            st->payload_out = 0;
            if (st->header_size == 8) {
                if (a > kBlock) {
                    st->state = 9;
                    return -1;
                }
                st->payload_size = a;
                st->state = 0;
            } else {
                // These bounds keep the output inside the block buffer and the payload inside its
                // array.
                if (a > kBlock || b > kBlock) {
                    st->state = 9;
                    return -1;
                }
                st->payload_size = b;
                st->state = 6;
            }
            break;
        }
        case 0:
            st->fill += static_cast<uint32_t>(stream_take(s, block(st) + st->fill, st->payload_size - st->fill));
            if (st->fill < st->payload_size)
                return 0;
            st->state = 7;
            break;
        case 6: {
            st->payload_out += static_cast<uint32_t>(
                stream_take(s, st->payload + st->payload_out, st->payload_size - st->payload_out));
            if (st->payload_out < st->payload_size)
                return 0;
            uint32_t raw = load_u32(st->header + 4);
            uint8_t *d = block(st);
            const uint8_t *ps = st->payload;
            const uint8_t *pe = st->payload + st->payload_size;
            // Oldest byte of real output: the block's own start for the first block, at most 64
            // KiB before it later.
            const uint8_t *begin = block(st) - st->history_len;
            bool ok = true;
            // The fast decoder gets limits 128 bytes short of both ends, so both sizes must exceed
            // 128. The careful decoder continues from the same d and ps, or does the whole block
            // if it is small.
            if (st->payload_size > 128 && raw > 128) {
                if (lz4_decode_asm(&d, begin, block(st) + raw - 128, &ps, pe - 128))
                    ok = false;
            }
            if (ok && lz4_decode(&d, begin, block(st) + raw, &ps, pe))
                ok = false;
            // The block must produce exactly its raw size from all of its
            // payload, or stale bytes of an earlier block would come out.
            if (!ok || d != block(st) + raw || ps != pe) {
                st->state = 9;
                return -1;
            }
            st->fill = raw;
            st->state = 7;
            break;
        }
        case 7:
            st->raw_out += static_cast<uint32_t>(stream_give(s, block(st) + st->raw_out, st->fill - st->raw_out));
            if (st->raw_out < st->fill)
                return 0;
            // Must wait until the block is handed out and come before the next one overwrites it.
            // Stored blocks pass here too, as later matches may refer to them.
            push_history(st, st->fill);
            st->header_done = 0;
            st->state = 5;
            break;
        case 8:
            return 1;
        default:
            return -1;
        }
    }
}

} // namespace

extern "C" int32_t lz4_stream_init(compression_stream *s, int32_t operation)
{
    if (operation != 0 && operation != 1)
        return -1;
    auto *st = static_cast<Lz4StreamState *>(std::calloc(1, sizeof(Lz4StreamState)));
    // Stored before the null check, so after a failed allocation lz4_stream_end frees a null
    // pointer, which does nothing.
    s->state = st;
    if (!st)
        return -1;
    fill_header(&st->h, static_cast<uint32_t>(operation), COMPRESSION_LZ4);
    if (operation == 0) {
        st->state = 0;
        // calloc's zeros are not enough here: position 0 is a real position, and an empty entry
        // holds 0x80000000.
        lz4_reset_table(st->table);
    } else {
        st->state = 5;
    }
    return 0;
}

extern "C" int32_t lz4_stream_process(compression_stream *s, int32_t flags)
{
    auto *st = static_cast<Lz4StreamState *>(s->state);
    // Stays set for later calls, even those without the flag.
    if (flags & COMPRESSION_STREAM_FINALIZE)
        st->finalize = 1;
    if (st->h.operation == 0)
        return encode(s, st);
    if (st->state == 8 || st->state >= 9)
        return decode(s, st);
    size_t in0 = s->src_size, out0 = s->dst_size;
    int32_t r = decode(s, st);
    // With all input given, a call that moves nothing although output room
    // is offered can never finish: the data is truncated.
    if (r == 0 && st->finalize && s->src_size == in0 && s->dst_size == out0 && out0 > 0) {
        st->state = 9;
        return -1;
    }
    return r;
}

extern "C" int32_t lz4_stream_end(compression_stream *s)
{
    std::free(s->state);
    return 0;
}

// Reads four bytes, which the caller must provide, and returns 1 for a known block magic, else 0.
extern "C" int32_t lz4_stream_identify_algorithm(const uint8_t *b)
{
    return std::memcmp(b, "bv4$", 4) == 0 || std::memcmp(b, "bv4-", 4) == 0 ||
           std::memcmp(b, "bv41", 4) == 0;
}

extern "C" uint32_t lz4_stream_get_state_size(void) { return 295224; }
