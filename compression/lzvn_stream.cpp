// LZVN streams: the encoder slides a 256 KiB window over the input and
// keeps 64 KiB of history; the decoder keeps at least 64 KiB of output
// behind its decode position.
#include "compression/lzvn.h"
#include "compression/codec_internal.h"
#include "compression/lzvn_encoder_core.h"

#include <cstdlib>
#include <cstring>

using namespace zemt_codec;

namespace {

constexpr size_t kWindow = 262144;
// The buffers are compacted or slid once this much has been passed, so small calls do not each pay
// for a memmove.
constexpr size_t kHalf = 131072;
// One more than the longest 16-bit distance, so a match of any encodable distance stays within the
// kept bytes.
constexpr int64_t kHistory = 65536;
// The encoder queues these four bytes ahead of its first opcode. The decoder has no step that
// skips them; they reach lzvnDecode with the other input.
constexpr uint8_t kSignature[4] = {0x0E, 0x16, 0x16, 0x0E};

// Input goes from the caller into window, through enc into out, and from there to the caller.
// out[out_handed, out_size) is the part still owed. The flags change from 0 to 1 and are not
// reset, so the work can stop and resume at each stage.
struct LzvnEncodeState {
    compression_state_header h;
    uint8_t table_ready, finalize, input_ended, encoding_done, end_written, delivered;
    uint32_t win_size;
    uint32_t out_size;
    uint32_t out_handed;
    LzvnEncoder enc;
    LzvnBucket table[kLzvnBuckets];
    uint8_t window[kWindow];
    uint8_t out[kWindow];
};
// The table and the two buffers take 524288 + 2 * 262144 = 0x100000 bytes, which leaves 0x100 for
// the header and the other fields.
static_assert(sizeof(LzvnEncodeState) <= 0x100100);

struct LzvnDecodeState {
    compression_state_header h;
    uint8_t finalize, input_ended, done, delivered;
    uint32_t in_size;
    uint32_t out_handed;
    lzvn_decoder_state dec;
    uint8_t in[kWindow];
    uint8_t out[kWindow];
};
static_assert(sizeof(LzvnDecodeState) <= 0x80100);

// Returns 1 once the last byte is handed over, 0 when it needs more input or output room, and -1
// when the input ends with fewer than 4 bytes. A pass takes input, encodes, gives output and
// slides the window; passes repeat until one changes nothing.
int32_t lzvnStreamEncode(compression_stream *s, int32_t flags)
{
    auto *st = static_cast<LzvnEncodeState *>(s->state);
    if (flags & COMPRESSION_STREAM_FINALIZE)
        st->finalize = 1;
    if (st->delivered)
        return 1;
    for (;;) {
        bool progress = false;
        size_t got = stream_take(s, st->window + st->win_size, kWindow - st->win_size);
        if (got) {
            st->win_size += static_cast<uint32_t>(got);
            progress = true;
        }
        // This must follow stream_take: with a full window src_size stays above zero, and the end
        // may not be declared while the caller still holds input.
        if (s->src_size == 0 && st->finalize)
            st->input_ended = 1;
        // The output can be dropped as soon as it is handed over, because matches are searched in
        // window and not here.
        if (st->out_handed >= kHalf) {
            std::memmove(st->out, st->out + st->out_handed, st->out_size - st->out_handed);
            st->out_size -= st->out_handed;
            st->out_handed = 0;
        }
        // Filling the table reads four bytes, so shorter input waits, or fails if nothing more
        // will come.
        if (!st->table_ready && st->win_size < 4)
            return st->input_ended ? -1 : 0;
        LzvnEncoder &e = st->enc;
        if (!st->table_ready) {
            lzvn_init_table(st->table, st->window);
            e.table = st->table;
            st->table_ready = 1;
        }
        // The pointers are set on each pass because data moves within the buffers. Positions are
        // offsets from src and carry over.
        e.src = st->window;
        e.dst = st->out + st->out_size;
        e.dst_end = st->out + kWindow;
        uint8_t *before = e.dst;
        if (!st->encoding_done) {
            // While more input may come, the last 400 bytes wait for a later pass; at the end just
            // 8 stay unsearched. A win_size of 1000 gives 600 or 992. A 5-byte input gives -3, so
            // the search is skipped and the tail writes 5 literals.
            int64_t end = static_cast<int64_t>(st->win_size) - (st->input_ended ? 8 : 400);
            e.src_end = end;
            bool ok = end > e.src_current ? lzvn_encode_run(e) : true;
            if (ok && st->input_ended && e.src_current >= end)
                st->encoding_done = 1;
        }
        if (st->encoding_done && !st->end_written) {
            e.src_end = static_cast<int64_t>(st->win_size) - 8;
            // When the output is full this is tried again on a later pass and goes on from what
            // was already written.
            if (lzvn_encode_tail(e, st->win_size))
                st->end_written = 1;
        }
        if (e.dst != before) {
            st->out_size = static_cast<uint32_t>(e.dst - st->out);
            progress = true;
        }
        size_t gave = stream_give(s, st->out + st->out_handed, st->out_size - st->out_handed);
        if (gave) {
            st->out_handed += static_cast<uint32_t>(gave);
            progress = true;
        }
        if (st->end_written && st->out_handed == st->out_size) {
            st->delivered = 1;
            return 1;
        }
        if (!st->encoding_done && st->win_size >= kHalf && e.src_current >= static_cast<int64_t>(kHalf)) {
            // 64 KiB before src_current stay as history: at 200000 the shift is 134464 and
            // src_current becomes 65536. src_literal and a pending match lag by much less than
            // that, so they stay inside the window. m_dist is relative and needs no change.
            int64_t shift = e.src_current - kHistory;
            std::memmove(st->window, st->window + shift, st->win_size - shift);
            st->win_size -= static_cast<uint32_t>(shift);
            e.src_current -= shift;
            e.src_literal -= shift;
            if (e.has_pending) {
                e.m_begin -= shift;
                e.m_end -= shift;
            }
            for (size_t i = 0; i < kLzvnBuckets; i++)
                for (int j = 0; j < 4; j++) {
                    int64_t p = static_cast<int64_t>(st->table[i].pos[j]) - shift;
                    // Entries that left the window become negative and are refused by the search.
                    // The clamp keeps repeated slides from overflowing 32 bits: position 1000 less
                    // 134464 is stored as -65536.
                    st->table[i].pos[j] = static_cast<int32_t>(p < -kHistory ? -kHistory : p);
                }
            // The slide freed window space, so another pass can take more input.
            progress = true;
        }
        if (!progress)
            return 0;
    }
}

// Returns 1 when the end opcode was reached and all output is handed over, 0 to be called again,
// and -1 for invalid or truncated data. The decoder's own pointers hold the positions between
// calls, so each pass turns them into offsets before any memmove.
int32_t lzvnStreamDecode(compression_stream *s, int32_t flags)
{
    auto *st = static_cast<LzvnDecodeState *>(s->state);
    if (flags & COMPRESSION_STREAM_FINALIZE)
        st->finalize = 1;
    if (st->delivered)
        return 1;
    lzvn_decoder_state &d = st->dec;
    for (;;) {
        bool progress = false;
        size_t in_used = static_cast<size_t>(d.src - st->in);
        size_t got = stream_take(s, st->in + st->in_size, kWindow - st->in_size);
        if (got) {
            st->in_size += static_cast<uint32_t>(got);
            progress = true;
        }
        if (s->src_size == 0 && st->finalize)
            st->input_ended = 1;
        size_t out_pos = static_cast<size_t>(d.dst - st->out);
        if (st->out_handed >= kHalf) {
            // Two limits apply: 64 KiB before the write position stay for later matches, and bytes
            // not yet handed over must not be lost. With out_pos 200000 and 140000 handed, 134464
            // bytes go; with 131072 handed, just those go.
            size_t keep = out_pos >= static_cast<size_t>(kHistory) ? out_pos - kHistory : 0;
            if (keep > st->out_handed)
                keep = st->out_handed;
            std::memmove(st->out, st->out + keep, out_pos - keep);
            out_pos -= keep;
            st->out_handed -= static_cast<uint32_t>(keep);
        }
        if (!st->done) {
            d.src = st->in + in_used;
            d.src_end = st->in + st->in_size;
            d.dst = st->out + out_pos;
            d.dst_begin = st->out;
            d.dst_end = st->out + kWindow;
            lzvn_decode_status r = lzvnDecode(&d);
            if (r == LZVN_DECODE_INVALID)
                return -1;
            if (r == LZVN_DECODE_END)
                st->done = 1;
            size_t new_used = static_cast<size_t>(d.src - st->in);
            // A moved pointer is what counts as progress, since a decoder waiting for input or
            // room leaves both in place.
            if (new_used != in_used || static_cast<size_t>(d.dst - st->out) != out_pos)
                progress = true;
            in_used = new_used;
            out_pos = static_cast<size_t>(d.dst - st->out);
        } else {
            // The next pass derives out_pos from d.dst, so it must follow the compaction even
            // after decoding is done.
            d.dst = st->out + out_pos;
        }
        size_t gave = stream_give(s, st->out + st->out_handed, out_pos - st->out_handed);
        if (gave) {
            st->out_handed += static_cast<uint32_t>(gave);
            progress = true;
        }
        if (in_used >= kHalf) {
            std::memmove(st->in, st->in + in_used, st->in_size - in_used);
            st->in_size -= static_cast<uint32_t>(in_used);
            d.src = st->in;
        } else {
            d.src = st->in + in_used;
        }
        if (st->done && st->out_handed == out_pos) {
            st->delivered = 1;
            return 1;
        }
        if (!progress) {
            // Everything is in and output room is offered, yet nothing
            // moved: the data ends before its end opcode.
            if (st->input_ended && s->dst_size > 0)
                return -1;
            return 0;
        }
    }
}

} // namespace

extern "C" int32_t lzvn_stream_init(compression_stream *s, int32_t operation)
{
    s->dst_ptr = nullptr;
    s->dst_size = 0;
    s->src_ptr = nullptr;
    s->src_size = 0;
    if (operation == COMPRESSION_STREAM_ENCODE) {
        // Zeroed memory is the starting state: flags clear, nothing pending and no previous
        // distance.
        auto *st = static_cast<LzvnEncodeState *>(std::calloc(1, sizeof(LzvnEncodeState)));
        if (!st)
            return -1;
        fill_header(&st->h, 0, COMPRESSION_LZVN);
        std::memcpy(st->out, kSignature, 4);
        // The signature counts as output already produced and leaves with the first pass that has
        // at least four input bytes.
        st->out_size = 4;
        s->state = st;
        return 0;
    }
    if (operation == COMPRESSION_STREAM_DECODE) {
        auto *st = static_cast<LzvnDecodeState *>(std::calloc(1, sizeof(LzvnDecodeState)));
        if (!st)
            return -1;
        fill_header(&st->h, 1, COMPRESSION_LZVN);
        // The first decode pass subtracts the buffer starts from these pointers, so they must
        // point into this state before any data arrives.
        st->dec.src = st->in;
        st->dec.src_end = st->in;
        st->dec.dst = st->out;
        st->dec.dst_begin = st->out;
        st->dec.dst_end = st->out + kWindow;
        s->state = st;
        return 0;
    }
    return -1;
}

extern "C" int32_t lzvn_stream_process(compression_stream *s, int32_t flags)
{
    // The header is the first member of both states, so the operation can be read before the
    // state's type is known.
    auto *h = static_cast<compression_state_header *>(s->state);
    if (h->operation == 0)
        return lzvnStreamEncode(s, flags);
    if (h->operation == 1)
        return lzvnStreamDecode(s, flags);
    return -1;
}

extern "C" int32_t lzvn_stream_end(compression_stream *s)
{
    // Buffers and table are part of the one allocation. The stream needs a new init before it is
    // processed again.
    std::free(s->state);
    return 0;
}

// Reads four bytes at b, so the caller must have that many.
extern "C" int32_t lzvn_stream_identify_algorithm(const uint8_t *b)
{
    return std::memcmp(b, kSignature, 4) == 0 ? 1 : 0;
}
