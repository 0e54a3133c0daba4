// LZX decoder, 32 KiB window, for data cut into 32 KiB chunks behind a
// table of chunk ends. Every chunk restarts the decoder; matches may still
// reach into the output of earlier chunks.
#include "compression/lzx.h"
#include "compression/codec_internal.h"

#include <cstring>

using namespace zemt_codec;

namespace {

constexpr size_t kChunk = 32768;
// 256 literals plus 30 distance slots with 8 length codes each.
constexpr unsigned kMainSyms = 496;
constexpr unsigned kLenSyms = 249;
constexpr unsigned kAlignedSyms = 8;
// 0..16 are length deltas, 17 and 18 are runs of zeros, and 19 repeats one changed length.
constexpr unsigned kPreSyms = 20;
constexpr uint32_t kE8FileSize = 12000000;

// Bit reader: 16-bit little-endian words, bits taken from the most
// significant end of the accumulator.
struct BitReader {
    const uint8_t *pos;
    const uint8_t *end;
    uint64_t acc;     // valid bits are the top `count` bits
    unsigned count;

    void init(const uint8_t *p, const uint8_t *e)
    {
        pos = p;
        end = e;
        acc = 0;
        count = 0;
    }
    void refill()
    {
        // A word is added while at most 48 bits are held, so it fits below them. With count = 20
        // the shift is 28 and the word lands right under the top 20 bits. A single odd byte at the
        // end is not read.
        while (count < 49 && end - pos >= 2) {
            acc |= static_cast<uint64_t>(load_u16(pos)) << (48 - count);
            pos += 2;
            count += 16;
        }
    }
    // Near the end of input the missing low bits read as zero, so users must compare the code
    // length with count before consuming.
    uint32_t peek16()
    {
        refill();
        return static_cast<uint32_t>(acc >> 48);
    }
    bool read(unsigned n, uint32_t &v)
    {
        if (n == 0) {
            // Zero is handled apart because shifting a 64-bit value by 64 is undefined.
            v = 0;
            return true;
        }
        refill();
        // A failed read consumes nothing.
        if (count < n)
            return false;
        v = static_cast<uint32_t>(acc >> (64 - n));
        acc <<= n;
        count -= n;
        return true;
    }
};

template <unsigned Syms, unsigned TableBits>
struct Tree {
    uint32_t count;
    uint8_t lens[Syms];
    uint16_t table[1u << TableBits]; // symbol * 32 + code length
};

// Lives in the caller's scratch memory. r holds the last three distances, newest first. The code
// lengths in main and length carry over from block to block within a chunk, as new ones are sent
// as deltas.
struct LzxState {
    uint32_t r[3];
    uint32_t block_type;
    uint32_t block_left;
    BitReader br;
    Tree<kMainSyms, 16> main;
    Tree<kLenSyms, 16> length;
    Tree<kPreSyms, 16> pre;
    Tree<kAlignedSyms, 7> aligned;
};
// The bound is the size lzx_decode_scratch_size reports, so the two numbers must change together.
static_assert(sizeof(LzxState) <= 394728);

// Builds the lookup table: the code must be exactly complete, or empty
// (then every read fails).
template <unsigned Syms, unsigned TableBits>
int lzx_huffman_tree_compute_lookup_from_code_len(Tree<Syms, TableBits> &t)
{
    unsigned max_len = TableBits;
    uint32_t space = 0;
    bool any = false;
    for (unsigned s = 0; s < t.count; s++) {
        unsigned l = t.lens[s];
        if (!l)
            continue;
        if (l > max_len)
            return -1;
        any = true;
        // A code of length l owns 2^(max_len - l) table entries. Lengths 1, 2, 2 with 16 bits give
        // 32768 + 16384 + 16384 = 65536, exactly the table. Any other sum means a gap or an
        // overlap.
        space += 1u << (max_len - l);
    }
    if (!any) {
        // Entries of length 0 make each read fail. An empty length tree is thus accepted as long
        // as no match needs it.
        std::memset(t.table, 0, sizeof t.table);
        return 0;
    }
    if (space != (1u << max_len))
        return -1;
    uint32_t next = 0;
    // Codes are assigned by length, then by symbol. With lengths 1, 2, 2 the first symbol fills
    // entries 0..32767, the second 32768..49151 and the third the rest.
    for (unsigned l = 1; l <= max_len; l++)
        for (unsigned s = 0; s < t.count; s++) {
            if (t.lens[s] != l)
                continue;
            uint32_t n = 1u << (max_len - l);
            uint16_t e = static_cast<uint16_t>(s * 32 + l);
            for (uint32_t i = 0; i < n; i++)
                t.table[next + i] = e;
            next += n;
        }
    return 0;
}

// The tree functions return 0 for success and -1 for failure, while the block functions return
// true for success. One lookup finds both symbol and length; on failure no bits are consumed.
template <unsigned Syms, unsigned TableBits>
int lzx_huffman_tree_read_code(uint32_t &sym, BitReader &br, const Tree<Syms, TableBits> &t)
{
    uint32_t bits = br.peek16() >> (16 - TableBits);
    uint16_t e = t.table[bits];
    unsigned l = e & 31;
    sym = e >> 5;
    // Refuses an empty table, an unknown symbol, or a code that would need bits beyond the end of
    // the input.
    if (l == 0 || sym >= t.count || l > br.count)
        return -1;
    br.acc <<= l;
    br.count -= l;
    return 0;
}

int lzx_huffman_create_pre_tree(Tree<kPreSyms, 16> &pre, BitReader &br)
{
    pre.count = kPreSyms;
    for (unsigned i = 0; i < kPreSyms; i++) {
        uint32_t v;
        // Four bits limit pre-tree lengths to 0..15. All twenty are read each time, so nothing of
        // the previous pre-tree remains.
        if (!br.read(4, v))
            return -1;
        pre.lens[i] = static_cast<uint8_t>(v);
    }
    return lzx_huffman_tree_compute_lookup_from_code_len(pre);
}

// Reads count code lengths from index first through a freshly read
// pre-tree; lengths are deltas against the tree's previous lengths.
template <unsigned Syms, unsigned TableBits>
int lzx_huffman_tree_update_tree_using_pre_tree_encoding(Tree<Syms, TableBits> &t, LzxState &st,
                                                         unsigned first, unsigned count)
{
    BitReader &br = st.br;
    if (lzx_huffman_create_pre_tree(st.pre, br))
        return -1;
    unsigned i = first, end = first + count;
    while (i < end) {
        uint32_t sym, v;
        if (lzx_huffman_tree_read_code(sym, br, st.pre))
            return -1;
        if (sym <= 16) {
            // The delta is subtracted modulo 17, which keeps lengths in 0..16. From 5, symbol 3
            // gives 2; from 2, symbol 5 gives 14.
            t.lens[i] = static_cast<uint8_t>((t.lens[i] + 17 - sym) % 17);
            i++;
        } else if (sym == 17 || sym == 18) {
            unsigned run;
            if (sym == 17) {
                if (!br.read(4, v))
                    return -1;
                // Symbol 17 clears 4 to 19 lengths, symbol 18 clears 20 to 51. A run past end is
                // refused before memset, since it would write outside the requested range.
                run = 4 + v;
            } else {
                if (!br.read(5, v))
                    return -1;
                run = 20 + v;
            }
            if (run > end - i)
                return -1;
            std::memset(t.lens + i, 0, run);
            i += run;
        } else {
            if (!br.read(1, v))
                return -1;
            unsigned run = 4 + v;
            if (run > end - i)
                return -1;
            if (lzx_huffman_tree_read_code(sym, br, st.pre))
                return -1;
            if (sym > 16)
                return -1;
            // The delta is applied to the old length at i, and the result goes to all 4 or 5
            // entries, whatever lengths they had before.
            uint8_t len = static_cast<uint8_t>((t.lens[i] + 17 - sym) % 17);
            std::memset(t.lens + i, len, run);
            i += run;
        }
    }
    return 0;
}

void lzx_decoder_init(LzxState &st)
{
    // Runs for each chunk, so chunks share no distances or code lengths. The lengths must be zero
    // because the first trees arrive as deltas against them.
    st.r[0] = st.r[1] = st.r[2] = 1;
    st.block_type = 0;
    st.block_left = 0;
    st.main.count = kMainSyms;
    st.length.count = kLenSyms;
    st.aligned.count = kAlignedSyms;
    st.pre.count = kPreSyms;
    std::memset(st.main.lens, 0, sizeof st.main.lens);
    std::memset(st.length.lens, 0, sizeof st.length.lens);
    std::memset(st.aligned.lens, 0, sizeof st.aligned.lens);
}

// Each slot starts where the one before it ends. Slots 0..3 have no extra bits, then each pair has
// one more, up to 13. The bases run 0, 1, 2, 3, 4, 6, 8, 12 and end at 24576.
struct SlotTable {
    uint32_t base[30];
    uint8_t bits[30];
    constexpr SlotTable() : base(), bits()
    {
        uint32_t b = 0;
        for (unsigned s = 0; s < 30; s++) {
            bits[s] = static_cast<uint8_t>(s < 4 ? 0 : s / 2 - 1);
            base[s] = b;
            b += 1u << bits[s];
        }
    }
};
constexpr SlotTable kSlots;

bool read_trees(LzxState &st)
{
    BitReader &br = st.br;
    // The aligned tree comes first in the bit stream and just for type 2. Its 3-bit lengths reach
    // at most 7, which matches its 7-bit table.
    if (st.block_type == 2) {
        for (unsigned i = 0; i < kAlignedSyms; i++) {
            uint32_t v;
            if (!br.read(3, v))
                return false;
            st.aligned.lens[i] = static_cast<uint8_t>(v);
        }
        if (lzx_huffman_tree_compute_lookup_from_code_len(st.aligned))
            return false;
    }
    // Literals and match symbols are two runs, each with its own pre-tree. The lookup is built
    // after both because completeness is checked over the whole tree.
    if (lzx_huffman_tree_update_tree_using_pre_tree_encoding(st.main, st, 0, 256) ||
        lzx_huffman_tree_update_tree_using_pre_tree_encoding(st.main, st, 256, kMainSyms - 256) ||
        lzx_huffman_tree_compute_lookup_from_code_len(st.main))
        return false;
    if (lzx_huffman_tree_update_tree_using_pre_tree_encoding(st.length, st, 0, kLenSyms) ||
        lzx_huffman_tree_compute_lookup_from_code_len(st.length))
        return false;
    return true;
}

// Decodes one chunk of out_size bytes at out; dst is the whole output's
// start (the reach of matches).
bool decode_chunk(LzxState &st, uint8_t *dst, uint8_t *out, size_t out_size, const uint8_t *src,
                  const uint8_t *src_end)
{
    lzx_decoder_init(st);
    BitReader &br = st.br;
    br.init(src, src_end);
    uint8_t *const chunk_end = out + out_size;
    size_t overrun = 0; // match bytes that ran past the previous block
    while (out < chunk_end) {
        uint32_t type, flag, size;
        if (!br.read(3, type) || !br.read(1, flag))
            return false;
        if (type < 1 || type > 3)
            return false;
        if (flag) {
            size = 32768;
        } else if (!br.read(16, size)) {
            return false;
        }
        // The declared size includes bytes an earlier match already wrote. With 10 such bytes and
        // 100 left in the chunk, a size of 110 is allowed and 100 remain to decode.
        if (size > static_cast<size_t>(chunk_end - out) + overrun || size < overrun)
            return false;
        size -= static_cast<uint32_t>(overrun);
        overrun = 0;
        st.block_type = type;
        if (type == 3) {
            // Drop the rest of the current 16-bit word, or a whole word when
            // already aligned, and go on from the matching byte position.
            br.refill();
            // With 37 bits held, 5 are dropped and 32 remain.
            unsigned drop = br.count % 16 ? br.count % 16 : 16;
            if (br.count < drop)
                return false;
            br.acc <<= drop;
            br.count -= drop;
            // The bits still held are whole words already taken from the input, so the byte
            // position is that far behind pos.
            const uint8_t *p = br.pos - br.count / 8;
            if (src_end - p < 12)
                return false;
            // The stored distances are taken as they are; a zero or too large one is refused when
            // a match uses it.
            for (int i = 0; i < 3; i++)
                st.r[i] = load_u32(p + 4 * i);
            p += 12;
            // An odd size is followed by one padding byte, so the next block starts on a 16-bit
            // word.
            size_t pad = size & 1;
            if (static_cast<size_t>(src_end - p) < size + pad)
                return false;
            std::memcpy(out, p, size);
            out += size;
            p += size + pad;
            // The copied bytes bypassed the bit reader, so it starts afresh behind them.
            br.init(p, src_end);
            continue;
        }
        if (!read_trees(st))
            return false;
        uint8_t *block_end = out + size;
        while (out < block_end) {
            uint32_t sym;
            if (lzx_huffman_tree_read_code(sym, br, st.main))
                return false;
            if (sym < 256) {
                *out++ = static_cast<uint8_t>(sym);
                continue;
            }
            sym -= 256;
            // Symbol 300 gives 44: length 4 + 2 = 6 and slot 5, which has base 6 and one extra
            // bit, so the distance is 4 or 5.
            size_t len = (sym & 7) + 2;
            unsigned slot = sym >> 3;
            if ((sym & 7) == 7) {
                uint32_t extra;
                if (lzx_huffman_tree_read_code(extra, br, st.length))
                    return false;
                // Length code 7 stands for 9 or more; the length tree adds up to 248, for a
                // maximum of 257.
                len += extra;
            }
            uint32_t dist;
            if (slot == 0) {
                dist = st.r[0];
            } else if (slot == 1) {
                dist = st.r[1];
                st.r[1] = st.r[0];
                st.r[0] = dist;
            } else if (slot == 2) {
                // Slot 2 swaps the oldest distance with the newest and leaves r[1] in place,
                // whereas a new distance shifts all three.
                dist = st.r[2];
                st.r[2] = st.r[0];
                st.r[0] = dist;
            } else {
                unsigned nb = kSlots.bits[slot];
                uint32_t footer = 0, v;
                if (st.block_type == 2 && nb >= 3) {
                    uint32_t al;
                    // Only the upper bits are read directly; the low three come from the aligned
                    // tree. With nb = 5, v = 2 and al = 5 the footer is 21. With nb = 3 the read
                    // takes no bits and yields 0.
                    if (!br.read(nb - 3, v) || lzx_huffman_tree_read_code(al, br, st.aligned))
                        return false;
                    footer = (v << 3) | al;
                } else {
                    if (!br.read(nb, v))
                        return false;
                    footer = v;
                }
                // Slots 0 to 2 are taken by the repeated distances, so new ones start at slot 3,
                // whose base 3 gives distance 1. The subtraction cannot go below that.
                dist = kSlots.base[slot] + footer - 2;
                st.r[2] = st.r[1];
                st.r[1] = st.r[0];
                st.r[0] = dist;
            }
            // The reach is measured from the start of the whole output, so a match may copy from
            // earlier chunks.
            if (dist == 0 || dist > static_cast<size_t>(out - dst))
                return false;
            // The limit is the chunk and not the block; what passes block_end is charged to the
            // next block.
            if (len > static_cast<size_t>(chunk_end - out))
                return false;
            const uint8_t *from = out - dist;
            // Source and target may overlap, so bytes are copied one by one: distance 1 repeats
            // the last byte len times.
            for (size_t i = 0; i < len; i++)
                out[i] = from[i];
            out += len;
        }
        overrun = static_cast<size_t>(out - block_end);
    }
    // The output is full here, but the last block must also end exactly at the end of the chunk.
    return overrun == 0;
}

} // namespace

extern "C" size_t lzx_decode_scratch_size(void) { return 394728; }

// Turns absolute call targets after 0xE8 bytes back into relative ones, in place. Positions count
// from data, which is the start of the current chunk. An opcode in the last 10 bytes is left
// alone.
extern "C" void lzx_e8_translation(uint8_t *data, size_t size)
{
    if (size < 11)
        return;
    for (size_t i = 0; i + 10 < size;) {
        if (data[i] != 0xE8) {
            i++;
            continue;
        }
        int32_t v = static_cast<int32_t>(load_u32(data + i + 1));
        int64_t pos = static_cast<int64_t>(i);
        if (v >= -pos && v < static_cast<int32_t>(kE8FileSize)) {
            // At i = 100 a value of 1000 becomes 900, and -50 becomes 11999950. Values outside the
            // range stay as they are.
            int64_t nv = v >= 0 ? v - pos : static_cast<int64_t>(v) + kE8FileSize;
            store_u32(data + i + 1, static_cast<uint32_t>(static_cast<int32_t>(nv)));
        }
        // The four operand bytes are skipped even when unchanged, so an 0xE8 among them is not
        // taken for an opcode.
        i += 5;
    }
}

// Returns dst_size when every chunk decodes and 0 otherwise; after a failure dst may hold the
// chunks already done. The output size must be known beforehand because it fixes the number of
// chunks.
extern "C" size_t lzx_decode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                                    size_t src_size, void *scratch)
{
    if (dst_size == 0)
        return 0;
    size_t chunks = (dst_size + kChunk - 1) / kChunk;
    // The last chunk's end is not stored. An output of 70000 bytes has 3 chunks, two table entries
    // and 4464 bytes in the last chunk.
    size_t table = 4 * (chunks - 1);
    if (src_size <= table)
        return 0;
    const uint8_t *data = src + table;
    size_t data_size = src_size - table;
    auto &st = *static_cast<LzxState *>(scratch);
    size_t begin = 0;
    for (size_t c = 0; c < chunks; c++) {
        // Ends are counted from the first byte behind the table; the last chunk takes all that
        // remains.
        size_t end = c + 1 < chunks ? load_u32(src + 4 * c) : data_size;
        if (end > data_size || end < begin)
            return 0;
        size_t out_off = c * kChunk;
        size_t out_size = dst_size - out_off < kChunk ? dst_size - out_off : kChunk;
        uint8_t *out = dst + out_off;
        // A chunk as long as its output is stored uncompressed. It is copied as it is, without the
        // E8 translation.
        if (end - begin == out_size) {
            std::memcpy(out, data + begin, out_size);
        } else {
            if (!decode_chunk(st, dst, out, out_size, data + begin, data + end))
                return 0;
            lzx_e8_translation(out, out_size);
        }
        begin = end;
    }
    return dst_size;
}
