// LZFSE encoder: hashed-history match search, the triple queue, the "bvx2"
// block writer and the buffer entry, in the normal configuration and in the
// pbz configuration (sorted normalisation, no LZVN attempt).
#include "compression/codec_internal.h"
#include "compression/lzfse_internal.h"
#include "compression/lzvn.h"

#include <bit>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace zemt_lzfse;
using zemt_codec::load_u32;
using zemt_codec::load_u64;
using zemt_codec::store_u32;
using zemt_codec::store_u64;

namespace {

// Multiplies and keeps the top kHashBits bits of the 32-bit product. With three_byte_hash set, the
// top byte of x is dropped first, so two positions that share only their low three bytes still
// land in the same bucket, where candidate_masks can report them as three-byte candidates.
inline uint32_t hash_of(uint32_t x, int three_byte_hash)
{
    if (three_byte_hash)
        x &= 0xFFFFFF;
    return (x * 0x9E3779B1u) >> (32 - kHashBits);
}

inline uint32_t match_capacity(const lzfse_encoder_state *s)
{
    return s->small_blocks ? kSmallMatchesPerBlock : kMatchesPerBlock;
}
inline uint32_t literal_capacity(const lzfse_encoder_state *s)
{
    return s->small_blocks ? kSmallLiteralsPerBlock : kLiteralsPerBlock;
}

// FSE-encodes one symbol from state *x.
inline void fse_encode(BitWriter &w, const EncoderEntry &e, uint32_t *x)
{
    // States at or above e.s0 emit k bits, those below emit k - 1. The emitted low bits are
    // exactly the ones the shift drops from the state, so a decoder can rebuild the old state from
    // the new one.
    int nb;
    uint32_t next;
    if (static_cast<int32_t>(*x) >= e.s0) {
        nb = e.k;
        next = static_cast<uint32_t>(e.delta0 + static_cast<int32_t>(*x >> nb));
    } else {
        nb = e.k - 1;
        next = static_cast<uint32_t>(e.delta1 + static_cast<int32_t>(*x >> nb));
    }
    w.put(*x & ((1u << nb) - 1), nb);
    *x = next;
}

// Extra bits, then the state bits.
inline void encode_value(BitWriter &w, const EncoderEntry *table, const uint8_t *vbits,
                         const int32_t *vbase, int sym, uint32_t value, uint32_t *x)
{
    // The symbol only names a range of values; the offset from the range's base goes out in
    // vbits[sym] plain bits. The caller must pass the symbol that belongs to the value, or the
    // subtraction wraps.
    w.put(value - static_cast<uint32_t>(vbase[sym]), vbits[sym]);
    fse_encode(w, table[sym], x);
}

// Ends a payload: pads the last byte and puts zero bytes in front of a
// payload shorter than 8 bytes. Returns its size, 0 when it did not fit.
uint32_t finish_payload(BitWriter &w, uint8_t *start, int *nbits)
{
    *nbits = w.finish();
    if (w.overflow)
        return 0;
    uint32_t n = static_cast<uint32_t>(w.out - start);
    // A payload of 5 bytes moves up by 3, gets 3 zero bytes in front and counts as 8. The padding
    // goes in front because the stream is read from its end backwards. Success therefore returns
    // at least 8, which leaves 0 free to mean overflow.
    if (n < 8) {
        if (w.end - start < 8)
            return 0;
        std::memmove(start + (8 - n), start, n);
        std::memset(start, 0, 8 - n);
        n = 8;
    }
    return n;
}

// Normalises counts for one group, by the configuration's rule.
void normalize_group(const lzfse_encoder_state *s, uint16_t *freq, const uint32_t *counts,
                     int nsymbols, int nstates)
{
    if (s->pbz_variant)
        normalize_freqs_sorted(freq, counts, nsymbols, nstates);
    else
        normalize_freqs(freq, counts, nsymbols, nstates);
}

// Matches longer than a triple can carry, literal runs longer than an L
// value, and the capacity margins of one block.
int push_match(lzfse_encoder_state *s, const lzfse_match *m)
{
    // Queues one match together with the literals before it, as one or more triples. It is all or
    // nothing: on -2 the counts and lit_start are back at their saved values, so the caller can
    // write the block out and push the same match again.
    const uint32_t mcap = match_capacity(s), lcap = literal_capacity(s);
    const uint16_t saved_matches = s->n_matches, saved_literals = s->n_literals;
    const int32_t saved_start = s->lit_start;
    uint32_t L = static_cast<uint32_t>(m->pos - s->lit_start);
    uint32_t M = m->length;
    uint32_t D = static_cast<uint32_t>(m->pos - m->ref);

    auto add = [&](uint32_t l, uint32_t mm, uint32_t d) {
        // Keeps 8 triple slots and 16 literal bytes free after each accepted triple.
        // encode_matches relies on the literal margin when it appends up to 3 padding zeros.
        if (s->n_matches + 9u > mcap || s->n_literals + l + 16u > lcap)
            return false;
        uint32_t i = s->n_matches;
        s->l_values[i] = l;
        s->m_values[i] = mm;
        s->d_values[i] = d;
        s->n_matches = static_cast<uint16_t>(i + 1);
        std::memcpy(s->literals + s->n_literals, s->src_base + s->lit_start, l);
        s->n_literals = static_cast<uint16_t>(s->n_literals + l);
        // lit_start now points just past the match, which is where the next triple's literals
        // begin. The split loops below depend on this to copy successive pieces of one long run.
        s->lit_start += static_cast<int32_t>(l + mm);
        return true;
    };

    bool ok = true;
    // A run of 2 * kMaxLValue + 5 literals becomes two triples of kMaxLValue with M = 0, leaving L
    // = 5 for the match itself. A run of exactly kMaxLValue is not split. D is 1 here because 0
    // would read as "same distance as before".
    while (ok && L > kMaxLValue) {
        ok = add(kMaxLValue, 0, 1);
        L -= kMaxLValue;
    }
    // The first piece carries the remaining literals, and later pieces have L = 0 with the same D,
    // so the copy simply continues at the same distance.
    while (ok && M > kMaxMValue) {
        ok = add(L, kMaxMValue, D);
        L = 0;
        M -= kMaxMValue;
    }
    // A request with no literals and no length queues nothing and still succeeds.
    if (ok && (L || M))
        ok = add(L, M, D);
    if (!ok) {
        s->n_matches = saved_matches;
        s->n_literals = saved_literals;
        s->lit_start = saved_start;
        return -2;
    }
    return 0;
}

// Turns the queue into one block: count symbols, fix the frequencies, encode literals, encode
// triples, then fill in the header. The queue and dst_pos change only on success, so after -2 the
// same call can be repeated with more output room.
int encode_matches(lzfse_encoder_state *s)
{
    const uint32_t n = s->n_matches;
    if (n == 0)
        return 0;
    // Literal count a multiple of 4; the capacity margin leaves room.
    uint32_t nlit = s->n_literals;
    // Literals are encoded four at a time, hence the padding. It lies beyond n_literals, which is
    // not changed, so a retry pads the same bytes again.
    while (nlit & 3)
        s->literals[nlit++] = 0;

    uint32_t *const dv = s->d_values;
    uint32_t counts[kFreqCount] = {};
    uint64_t n_raw = 0;
    // A D equal to the previous triple's is sent as 0. The queue keeps the
    // original values so that a write that ran out of room can be retried.
    uint32_t dcoded[kMatchesPerBlock];
    // Distances 5, 5, 7, 5 are sent as 5, 0, 7, 5. Starting prev at 0 makes the first distance of
    // a block go out in full, so a block does not depend on the one before it.
    uint32_t prev = 0;
    for (uint32_t i = 0; i < n; i++) {
        uint32_t d = dv[i];
        dcoded[i] = d == prev ? 0 : d;
        prev = d;
        counts[kFreqL + l_symbol(s->l_values[i])]++;
        counts[kFreqM + m_symbol(s->m_values[i])]++;
        counts[kFreqD + d_symbol(dcoded[i])]++;
        // Sums to the number of source bytes the block stands for, without the padding literals.
        n_raw += s->l_values[i] + s->m_values[i];
    }
    // The padding zeros are counted too, since they are encoded like the others and need a
    // frequency.
    for (uint32_t i = 0; i < nlit; i++)
        counts[kFreqLit + s->literals[i]]++;

    // Mode 1 only gathers statistics: tables is an array of kFreqCount 64-bit totals that grow
    // over the blocks. The queue is emptied as if a block had been written, but dst is not
    // touched.
    if (s->mode == 1) {
        auto *stats = static_cast<uint64_t *>(s->tables);
        for (int i = 0; i < kFreqCount; i++)
            stats[i] += counts[i];
        s->n_matches = 0;
        s->n_literals = 0;
        return 0;
    }

    uint8_t *const dst = s->dst_base + s->dst_pos;
    uint8_t *const dst_end = s->dst_base + s->dst_end;
    // The frequency table is written straight into dst with 752 bytes, header included, as its
    // limit, so that much room must exist before anything is stored.
    if (dst_end - dst < 752)
        return -2;

    uint16_t freq[kFreqCount];
    uint32_t header_size;
    // Mode 2 takes ready-made 16-bit frequencies from tables and writes no table after the fixed
    // header, so the reader has to know the same frequencies.
    if (s->mode == 2) {
        std::memcpy(freq, s->tables, sizeof freq);
        header_size = kV2FixedHeaderSize;
    } else {
        // Each group is scaled to its own number of states, because L, M, D and literals have
        // separate state machines.
        normalize_group(s, freq + kFreqL, counts + kFreqL, kLSymbols, kLStates);
        normalize_group(s, freq + kFreqM, counts + kFreqM, kMSymbols, kMStates);
        normalize_group(s, freq + kFreqD, counts + kFreqD, kDSymbols, kDStates);
        normalize_group(s, freq + kFreqLit, counts + kFreqLit, kLitSymbols, kLitStates);
        uint32_t code = encode_freq_table(dst + kV2FixedHeaderSize, 752 - kV2FixedHeaderSize, freq);
        header_size = kV2FixedHeaderSize + code;
    }

    EncoderEntry l_enc[kLSymbols], m_enc[kMSymbols], d_enc[kDSymbols], lit_enc[kLitSymbols];
    build_encoder(l_enc, kLStates, kLSymbols, freq + kFreqL);
    build_encoder(m_enc, kMStates, kMSymbols, freq + kFreqM);
    build_encoder(d_enc, kDStates, kDSymbols, freq + kFreqD);
    build_encoder(lit_enc, kLitStates, kLitSymbols, freq + kFreqLit);

    // Literals, last to first; literal i uses state i mod 4.
    BitWriter w;
    uint8_t *const lit_start = dst + header_size;
    w.init(lit_start, dst_end);
    // Encoding starts from state 0. The states left after the loop are where a decoder starts,
    // which is why they go into the header.
    uint32_t x[4] = {0, 0, 0, 0};
    const uint8_t *lits = s->literals;
    // nlit is a multiple of 4, so i reaches 0 exactly. With 8 literals the order is 7, 6, 5, 4,
    // then 3, 2, 1, 0; a reader going backwards through the stream gets literal 0 first.
    for (uint32_t i = nlit; i > 0; i -= 4) {
        fse_encode(w, lit_enc[lits[i - 1]], &x[3]);
        fse_encode(w, lit_enc[lits[i - 2]], &x[2]);
        fse_encode(w, lit_enc[lits[i - 3]], &x[1]);
        fse_encode(w, lit_enc[lits[i - 4]], &x[0]);
        w.flush();
    }
    int lit_bits;
    uint32_t lit_payload = finish_payload(w, lit_start, &lit_bits);
    if (lit_payload == 0)
        return -2;

    // Triples, last to first; D, then M, then L.
    uint8_t *const lmd_start = lit_start + lit_payload;
    // The second payload starts directly after the first and reuses the writer with fresh states.
    // D, M, L is the reverse of the order in which a backward reader receives them.
    w.init(lmd_start, dst_end);
    uint32_t xl = 0, xm = 0, xd = 0;
    for (uint32_t i = n; i-- > 0;) {
        uint32_t d = dcoded[i], m = s->m_values[i], l = s->l_values[i];
        encode_value(w, d_enc, kDSymbolVBits, kDSymbolVBase, d_symbol(d), d, &xd);
        encode_value(w, m_enc, kMSymbolVBits, kMSymbolVBase, m_symbol(m), m, &xm);
        encode_value(w, l_enc, kLSymbolVBits, kLSymbolVBase, l_symbol(l), l, &xl);
        w.flush();
    }
    int lmd_bits;
    uint32_t lmd_payload = finish_payload(w, lmd_start, &lmd_bits);
    if (lmd_payload == 0)
        return -2;

    // The header comes last because the payload sizes, bit counts and final states are known only
    // now. Earlier failures leave just scratch bytes beyond dst_pos.
    store_u32(dst, kMagicV2);
    store_u32(dst + 4, static_cast<uint32_t>(n_raw));
    // From the low end: 20 bits of literal count, 20 of literal payload size, 20 of triple count,
    // then the bit count. That count runs from -7 to 0, so 7 is added to store it unsigned: -3
    // becomes 4.
    store_u64(dst + 8, uint64_t{nlit} | uint64_t{lit_payload} << 20 | uint64_t{n} << 40 |
                      static_cast<uint64_t>(lit_bits + 7) << 60);
    // Four 10-bit literal states, then the triple payload's 20-bit size and its bit count, stored
    // with the same offset of 7.
    store_u64(dst + 16, uint64_t{x[0]} | uint64_t{x[1]} << 10 | uint64_t{x[2]} << 20 |
                       uint64_t{x[3]} << 30 | uint64_t{lmd_payload} << 40 |
                       static_cast<uint64_t>(lmd_bits + 7) << 60);
    store_u64(dst + 24, uint64_t{header_size} | uint64_t{xl} << 32 | uint64_t{xm} << 42 |
                       uint64_t{xd} << 52);

    s->dst_pos += header_size + lit_payload + lmd_payload;
    s->n_matches = 0;
    s->n_literals = 0;
    return 0;
}

// Writes a block only when the queue refuses the match, then pushes again into the empty queue.
// The second push can still fail if the match with its literals needs more than a whole queue.
// After -2, nothing of m has been queued.
int backend_match(lzfse_encoder_state *s, const lzfse_match *m)
{
    if (push_match(s, m) == 0)
        return 0;
    if (encode_matches(s) != 0)
        return -2;
    return push_match(s, m);
}

// Length of the match at p against ref, which agree on four bytes; never
// reads past limit + 8 bytes beyond p.
inline uint32_t extend_forward(const uint8_t *b, int32_t p, int32_t ref, uint32_t limit)
{
    // The first four bytes are already known to be equal, so comparison starts at 4. The XOR of
    // two 8-byte words has its lowest set bit in the first differing byte: 16 trailing zeros mean
    // 2 more equal bytes.
    uint32_t len = 4;
    while (len < limit) {
        uint64_t a = load_u64(b + p + len), c = load_u64(b + ref + len);
        if (a != c) {
            len += static_cast<uint32_t>(std::countr_zero(a ^ c)) >> 3;
            break;
        }
        len += 8;
    }
    // A step of 8 may overshoot the limit, so the length is cut back, though never below the 4
    // bytes already matched.
    if (len > limit)
        len = limit > 4 ? limit : 4;
    return len;
}

// Candidates of a bucket within reach of p: those whose four bytes equal x,
// and those whose low three bytes do (bit c for slot c, newest first).
inline void candidate_masks(const HistoryBucket &bk, int32_t p, uint32_t x, unsigned *four,
                            unsigned *three)
{
#if defined(__SSE2__)
    const __m128i pos = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bk.pos));
    const __m128i val = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bk.value));
    // pos > p - kMaxDValue - 1 is the same test as p - pos <= kMaxDValue. It also has to reject
    // empty slots, whose stored value 0 would otherwise match four zero bytes.
    const __m128i near = _mm_cmpgt_epi32(pos, _mm_set1_epi32(p - static_cast<int32_t>(kMaxDValue) - 1));
    const __m128i diff = _mm_xor_si128(val, _mm_set1_epi32(static_cast<int32_t>(x)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i eq4 = _mm_and_si128(near, _mm_cmpeq_epi32(diff, zero));
    const __m128i eq3 = _mm_and_si128(
        near, _mm_cmpeq_epi32(_mm_and_si128(diff, _mm_set1_epi32(0xFFFFFF)), zero));
    *four = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(eq4)));
    *three = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(eq3)));
#else
    *four = *three = 0;
    for (int c = 0; c < 4; c++) {
        // The subtraction is done in 64 bits so that a very low position, such as that of an empty
        // slot, cannot overflow.
        if (static_cast<int64_t>(p) - bk.pos[c] > kMaxDValue)
            continue;
        uint32_t diff = bk.value[c] ^ x;
        *four |= (diff == 0) << c;
        *three |= ((diff & 0xFFFFFF) == 0) << c;
    }
#endif
}

// Puts p in front of the bucket, dropping its oldest entry.
inline void insert(HistoryBucket &bk, int32_t p, uint32_t x)
{
#if defined(__SSE2__)
    // Shifting by 4 bytes moves slot c to slot c + 1 and clears slot 0 for the new entry:
    // positions 90, 70, 40, 10 become 120, 90, 70, 40 when 120 is inserted.
    __m128i pos = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bk.pos));
    __m128i val = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bk.value));
    pos = _mm_or_si128(_mm_slli_si128(pos, 4), _mm_cvtsi32_si128(p));
    val = _mm_or_si128(_mm_slli_si128(val, 4), _mm_cvtsi32_si128(static_cast<int32_t>(x)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(bk.pos), pos);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(bk.value), val);
#else
    // Moves from the oldest slot down, so no entry is overwritten before it has been copied.
    bk.pos[3] = bk.pos[2];
    bk.pos[2] = bk.pos[1];
    bk.pos[1] = bk.pos[0];
    bk.pos[0] = p;
    bk.value[3] = bk.value[2];
    bk.value[2] = bk.value[1];
    bk.value[1] = bk.value[0];
    bk.value[0] = x;
#endif
}

// Scans from enc_pos to enc_end, holding back one weak match in the pend fields until a later one
// shows whether it is worth keeping. When the output is full it stores p in enc_pos and returns
// before p is inserted, so a repeated call redoes that position without a duplicate history entry.
int encode_base(lzfse_encoder_state *s, int three_byte_hash)
{
    const uint8_t *const b = s->src_base;
    const int32_t end = s->enc_end;
    for (int32_t p = s->enc_pos; p < end; p++) {
        const uint32_t x = load_u32(b + p);
        // The bucket two positions on is likely a cache miss: start it now.
        __builtin_prefetch(&s->history[hash_of(load_u32(b + p + 2), three_byte_hash)]);
        HistoryBucket &bk = s->history[hash_of(x, three_byte_hash)];
        // Positions inside a match that is already queued skip the search but are still inserted
        // below, so later data can refer to them.
        if (p >= s->lit_start) {
            int32_t best_pos = 0, best_ref = 0;
            uint32_t best_len = 0;
            // Bounds the 8-byte loads to the source: enc_end is set to src_end - 8, so the limit
            // is at least 1 here.
            const uint32_t limit = static_cast<uint32_t>(s->src_end - 8 - p);
            unsigned four, three;
            candidate_masks(bk, p, x, &four, &three);
            // Clears the lowest set bit each round, so a mask of 0101 visits slots 0 and 2. Slots
            // run from newest to oldest and only a strictly longer match replaces the best, so a
            // tie keeps the shorter distance.
            for (unsigned m = four; m; m &= m - 1) {
                int32_t ref = bk.pos[std::countr_zero(m)];
                uint32_t len = extend_forward(b, p, ref, limit);
                if (len > best_len) {
                    best_len = len;
                    best_ref = ref;
                }
            }
            // A three-byte match is used only when no candidate agrees on four bytes; the newest
            // one is taken.
            if (best_len == 0 && three) {
                best_len = 3;
                best_ref = bk.pos[std::countr_zero(three)];
            }
            if (best_len) {
                // The cap comes before the backward extension, so the final length may be somewhat
                // larger; push_match splits whatever exceeds one triple.
                if (best_len > kMaxMatchLength)
                    best_len = kMaxMatchLength;
                best_pos = p;
                // Grows the match into literals not yet queued. With p = 100, ref = 60, length 6
                // and two equal bytes before both, it becomes 98, 58, 8 and the distance stays 40.
                // Bytes before lit_start already belong to queued triples and must not be covered
                // twice.
                while (best_pos > s->lit_start && best_ref > 0 && b[best_pos - 1] == b[best_ref - 1]) {
                    best_pos--;
                    best_ref--;
                    best_len++;
                }
                lzfse_match m{best_pos, best_ref, best_len};
                lzfse_match pend{s->pend_pos, s->pend_ref, s->pend_len};
                // A match this long is queued at once. A pending one is dropped, and any of its
                // bytes that lie before the new match go out as literals.
                if (best_len >= kGoodMatch) {
                    if (backend_match(s, &m) != 0) {
                        s->enc_pos = p;
                        return -2;
                    }
                    s->pend_len = 0;
                } else if (s->pend_len == 0) {
                    s->pend_pos = m.pos;
                    s->pend_ref = m.ref;
                    s->pend_len = m.length;
                } else if (pend.pos + static_cast<int32_t>(pend.length) <= m.pos) {
                    // The pending match ends at or before the new one, for example 100 to 105
                    // against 107, so both can be used: the old one is queued and the new one
                    // waits in its place.
                    if (backend_match(s, &pend) != 0) {
                        s->enc_pos = p;
                        return -2;
                    }
                    s->pend_pos = m.pos;
                    s->pend_ref = m.ref;
                    s->pend_len = m.length;
                } else {
                    // The two overlap, so only one can be queued. The longer wins and a tie goes
                    // to the pending one. With pending 100 length 5 and new 103 length 9, the new
                    // one is queued and bytes 100 to 102 become literals.
                    if (backend_match(s, m.length > pend.length ? &m : &pend) != 0) {
                        s->enc_pos = p;
                        return -2;
                    }
                    s->pend_len = 0;
                }
            } else if (p - s->lit_start >= kLiteralFlush) {
                int r;
                // A long stretch without a match: the pending match is released if there is one,
                // otherwise kMaxLValue literals go out as a triple with no match.
                if (s->pend_len) {
                    lzfse_match pend{s->pend_pos, s->pend_ref, s->pend_len};
                    r = backend_match(s, &pend);
                } else {
                    int32_t at = s->lit_start + static_cast<int32_t>(kMaxLValue);
                    // Length 0 marks a literal-only request; a reference one byte back gives the
                    // distance 1 that stands for it.
                    lzfse_match lit{at, at - 1, 0};
                    r = backend_match(s, &lit);
                }
                if (r != 0) {
                    s->enc_pos = p;
                    return -2;
                }
                s->pend_len = 0;
            }
        }
        insert(bk, p, x);
    }
    // Moves enc_pos forward only, so a call with nothing left to scan does not set it back.
    if (s->enc_pos < end)
        s->enc_pos = end;
    return 0;
}

// Queues the held match, then the literals up to src_end, writes the last block and adds the end
// marker. Each step clears its own state when it succeeds, so after -2 a repeated call carries on
// at the step that failed.
int encode_finish(lzfse_encoder_state *s)
{
    if (s->pend_len) {
        lzfse_match pend{s->pend_pos, s->pend_ref, s->pend_len};
        if (backend_match(s, &pend) != 0)
            return -2;
        s->pend_len = 0;
    }
    if (s->lit_start < s->src_end) {
        // The last 8 bytes are not scanned, so there is usually a tail left to send as literals.
        lzfse_match lit{s->src_end, s->src_end - 1, 0};
        if (backend_match(s, &lit) != 0)
            return -2;
    }
    if (encode_matches(s) != 0)
        return -2;
    // No output is produced while gathering statistics, so no end marker either.
    if (s->mode == 1)
        return 0;
    if (s->dst_end - s->dst_pos < 4)
        return -2;
    store_u32(s->dst_base + s->dst_pos, kMagicEnd);
    s->dst_pos += 4;
    return 0;
}

// Resets the history, the pending match and the queue counts. Source and destination pointers,
// limits, mode, tables and the block configuration are left alone and must be set by the caller.
void init_state(lzfse_encoder_state *s)
{
    for (HistoryBucket &bk : s->history) {
        for (int c = 0; c < 4; c++) {
            bk.pos[c] = kEmptyPosition;
            bk.value[c] = 0;
        }
    }
    s->pend_pos = s->pend_ref = 0;
    s->pend_len = 0;
    s->lit_start = 0;
    s->enc_pos = 0;
    s->n_matches = 0;
    s->n_literals = 0;
}

// Moves the base forward and lowers each position by the same amount, so src_base plus a position
// still addresses the same byte: with delta 0x40000, 0x7FFF0 becomes 0x3FFF0. Positions may turn
// negative and then refer to input before the new base, which must therefore stay readable.
void translate(lzfse_encoder_state *s, int32_t delta)
{
    s->src_base += delta;
    s->src_end -= delta;
    s->lit_start -= delta;
    s->enc_pos -= delta;
    s->enc_end -= delta;
    s->pend_pos -= delta;
    s->pend_ref -= delta;
    for (HistoryBucket &bk : s->history) {
        for (int c = 0; c < 4; c++) {
            // Computed in 64 bits and held at kEmptyPosition, so that old entries do not wrap
            // around to large positions after many slides.
            int64_t v = static_cast<int64_t>(bk.pos[c]) - delta;
            bk.pos[c] = v < kEmptyPosition ? kEmptyPosition : static_cast<int32_t>(v);
        }
    }
}

uint32_t raw_block(uint8_t *dst, uint32_t dst_size, const uint8_t *src, uint32_t src_size,
                   uint32_t threshold)
{
    // The 12 extra bytes are the marker, the size and the end marker. The sum is 64-bit so a size
    // near the 32-bit limit cannot wrap and appear to fit.
    if (src_size > threshold || static_cast<uint64_t>(src_size) + 12 > dst_size)
        return 0;
    store_u32(dst, kMagicRaw);
    store_u32(dst + 4, src_size);
    // Empty input gives a valid 12-byte result; skipping the copy means src may be null in that
    // case.
    if (src_size)
        std::memcpy(dst + 8, src, src_size);
    store_u32(dst + 8 + src_size, kMagicEnd);
    return src_size + 12;
}

// The LZFSE pass of the buffer entry; 0 on success, -2 when dst is too small.
int encode_lzfse(lzfse_encoder_state *s, uint8_t *dst, uint32_t dst_size, const uint8_t *src,
                 uint32_t src_size, int three_byte_hash, int small_blocks, int pbz_variant,
                 uint32_t threshold)
{
    s->mode = 0;
    s->tables = nullptr;
    s->small_blocks = small_blocks ? 1 : 0;
    s->pbz_variant = pbz_variant ? 1 : 0;
    // init_state leaves the fields set around it alone, so the configuration above survives it.
    init_state(s);
    s->src_base = src;
    s->dst_base = dst;
    s->dst_pos = s->dst_begin = 0;
    s->dst_end = dst_size;

    constexpr int32_t kHalf = 0x40000, kWindow = 0x80000;
    // Inputs up to the threshold, or no longer than one window, are scanned in a single pass with
    // positions counted from the start of src.
    if (src_size <= threshold || src_size <= static_cast<uint32_t>(kWindow)) {
        s->src_end = static_cast<int32_t>(src_size);
        s->enc_end = s->src_end - 8;
        if (encode_base(s, three_byte_hash) != 0)
            return -2;
        return encode_finish(s);
    }
    // Positions are 32-bit: slide through the input in windows, keeping a
    // whole window inside it.
    uint64_t left = src_size;
    // The first half window is scanned alone; afterwards each round scans the next half and slides
    // the base by the same amount.
    s->src_end = kHalf;
    s->enc_end = kHalf - 8;
    if (encode_base(s, three_byte_hash) != 0)
        return -2;
    // For 0x100000 bytes, left goes 0x100000, 0xC0000, 0x80000 and stops at 0x40000 after three
    // rounds. After a slide enc_pos is kHalf - 8, just where the next scan must resume.
    while (left >= static_cast<uint64_t>(kWindow)) {
        s->src_end = kWindow;
        s->enc_end = kWindow - 8;
        if (encode_base(s, three_byte_hash) != 0)
            return -2;
        translate(s, kHalf);
        left -= kHalf;
    }
    // Between kHalf and kWindow - 1 bytes remain from the current base, half a window of them
    // mostly scanned already. With exactly kHalf left the scan has nothing to do and encode_finish
    // sends the tail.
    s->src_end = static_cast<int32_t>(left);
    s->enc_end = s->src_end - 8;
    if (encode_base(s, three_byte_hash) != 0)
        return -2;
    return encode_finish(s);
}

} // namespace

namespace zemt_lzfse {

// Chooses the block kind by size. Below 8 bytes it stores raw; from 8 to 4095 it tries LZVN,
// except in the pbz configuration; the rest goes to LZFSE. Either attempt falls back to a raw
// block, and 0 means that did not fit or the input exceeds the threshold.
uint32_t encode_buffer_windowed(uint8_t *dst, uint32_t dst_size, const uint8_t *src,
                                uint32_t src_size, void *scratch, int three_byte_hash,
                                int small_blocks, int pbz_variant, uint32_t threshold)
{
    if (!scratch) {
        // The temporary buffer lives until the nested call returns, and a failed allocation is
        // reported as 0.
        std::unique_ptr<uint8_t[]> own(new (std::nothrow) uint8_t[lzfse_encode_scratch_size()]);
        if (!own)
            return 0;
        return encode_buffer_windowed(dst, dst_size, src, src_size, own.get(), three_byte_hash,
                                      small_blocks, pbz_variant, threshold);
    }
    if (src_size >= 8 && !pbz_variant && src_size < 4096) {
        // 12 header bytes and 4 for the end marker leave at least one byte for the payload.
        if (dst_size >= 17) {
            size_t n = lzvn_encode_buffer(dst + 12, dst_size - 16, src, src_size, scratch);
            // A payload that is not smaller than the input is discarded, and the raw block below
            // overwrites it.
            if (n != 0 && n < src_size) {
                store_u32(dst, kMagicLzvn);
                store_u32(dst + 4, src_size);
                store_u32(dst + 8, static_cast<uint32_t>(n));
                store_u32(dst + 12 + n, kMagicEnd);
                return static_cast<uint32_t>(n + 16);
            }
        }
    } else if (src_size >= 8) {
        // The same scratch memory serves as the encoder state here and as LZVN work space above.
        auto *s = static_cast<lzfse_encoder_state *>(scratch);
        if (encode_lzfse(s, dst, dst_size, src, src_size, three_byte_hash, small_blocks, pbz_variant,
                         threshold) == 0)
            return s->dst_pos;
    }
    return raw_block(dst, dst_size, src, src_size, threshold);
}

} // namespace zemt_lzfse

extern "C" {

uint32_t lzfse_encode_scratch_size(void)
{
    // One scratch buffer must do for either path, so the larger of the two needs is returned.
    return sizeof(lzfse_encoder_state) > lzvn_encode_scratch_size()
               ? static_cast<uint32_t>(sizeof(lzfse_encoder_state))
               : static_cast<uint32_t>(lzvn_encode_scratch_size());
}

uint32_t lzfse_encode_buffer(uint8_t *dst, uint32_t dst_size, const uint8_t *src, uint32_t src_size,
                             void *scratch, int three_byte_hash, int small_blocks)
{
    // The last argument is the largest input handled in one pass. Beyond it the windowed scan is
    // used, and there is no raw fallback.
    return encode_buffer_windowed(dst, dst_size, src, src_size, scratch, three_byte_hash, small_blocks,
                                  0, 0x7FFFFFFE);
}

int lzfseEncodeInitState(lzfse_encoder_state *s)
{
    init_state(s);
    return 0;
}
int lzfseEncodeBase(lzfse_encoder_state *s, int three_byte_hash) { return encode_base(s, three_byte_hash); }
int lzfseEncodeTranslateState(lzfse_encoder_state *s, int32_t delta)
{
    translate(s, delta);
    return 0;
}
int lzfseEncodeFinish(lzfse_encoder_state *s) { return encode_finish(s); }
int lzfseBackendMatch(lzfse_encoder_state *s, const lzfse_match *m) { return backend_match(s, m); }
// On -2 the queue is as it was before the call; write the block with lzfseEncodeMatches and push
// again, which is what lzfseBackendMatch does in one step.
int lzfsePushMatch(lzfse_encoder_state *s, const lzfse_match *m) { return push_match(s, m); }
int lzfseEncodeMatches(lzfse_encoder_state *s) { return encode_matches(s); }

uint32_t pc_lzfse_encode_scratch_size(void) { return lzfse_encode_scratch_size(); }

uint32_t pc_lzfse_encode_buffer(uint8_t *dst, uint32_t dst_size, const uint8_t *src, uint32_t src_size,
                                void *scratch)
{
    // Uses the four-byte hash and full-size blocks. With the pbz flag set, inputs of 8 bytes or
    // more go straight to LZFSE, small ones included.
    return encode_buffer_windowed(dst, dst_size, src, src_size, scratch, 0, 0, 1, 0x7FFFFFFE);
}

// Unlike lzfseEncodeInitState, this also fixes the block configuration, so the later calls on this
// state use sorted normalisation.
int pc_lzfseEncodeInitState(lzfse_encoder_state *s)
{
    init_state(s);
    s->small_blocks = 0;
    s->pbz_variant = 1;
    return 0;
}
int pc_lzfseEncodeTranslateState(lzfse_encoder_state *s, int32_t delta)
{
    translate(s, delta);
    return 0;
}
int pc_lzfseEncodeBase(lzfse_encoder_state *s) { return encode_base(s, 0); }
int pc_lzfseEncodeFinish(lzfse_encoder_state *s) { return encode_finish(s); }

} // extern "C"
