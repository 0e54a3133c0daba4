// Helpers of the LZFSE tests: seeded inputs, the coder variants and a walker
// that checks the blocks our encoder writes.
#pragma once

#include "compression/lzfse_internal.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace lzfse_test {

using Bytes = std::vector<uint8_t>;

// mixed must stay last: make_input picks a part's kind by casting 0 to 3 to this enum. The values
// also enter the seed, so reordering them changes the test data.
enum class Kind { text, binary, runs, random, mixed };
constexpr Kind kKinds[] = {Kind::text, Kind::binary, Kind::runs, Kind::random, Kind::mixed};

// Appends whole words, records, runs or bytes until n is reached, then cuts. The same arguments
// reseed the generator the same way, so no state carries over between calls.
inline Bytes make_input(Kind kind, size_t n, uint64_t seed = 1)
{
    static const char *const words[] = {"the ",  "block ", "stream ", "of ",   "data ",  "header ",
                                        "with ", "match ", "literal ", "\n",   "zemt ", "volume ",
                                        "a ",    "table ", "entropy ", "state "};
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(kind));
    Bytes b;
    b.reserve(n + 64);
    while (b.size() < n) {
        Kind k = kind;
        if (kind == Kind::mixed)
            k = static_cast<Kind>(rng() % 4);
        // A single kind takes one chunk of n bytes; mixed input changes kind after chunks of 1 to
        // 5000 bytes or slightly more, since the last item of a chunk is not cut.
        size_t chunk = kind == Kind::mixed ? 1 + rng() % 5000 : n;
        size_t stop = std::min(n, b.size() + chunk);
        while (b.size() < stop) {
            switch (k) {
            case Kind::text: {
                const char *w = words[rng() % 16];
                b.insert(b.end(), w, w + std::strlen(w));
                break;
            }
            case Kind::binary: {
                // Little-endian records with slowly changing fields.
                uint32_t rec[4] = {static_cast<uint32_t>(b.size() / 16), 0x1000u + static_cast<uint32_t>(rng() % 8),
                                   static_cast<uint32_t>(rng() % 3), 0xFFFF0000u};
                const uint8_t *p = reinterpret_cast<const uint8_t *>(rec);
                b.insert(b.end(), p, p + 16);
                break;
            }
            case Kind::runs:
                b.insert(b.end(), 1 + rng() % 300, static_cast<uint8_t>(rng() % 4));
                break;
            default:
                b.push_back(static_cast<uint8_t>(rng()));
                break;
            }
        }
    }
    // Removes the overshoot: binary input with n = 20 writes two records, 32 bytes, and keeps 20.
    b.resize(n);
    return b;
}

// The encoder variants: 0x801, 0x881, 0x891 and the pbz configuration.
enum class Variant { normal, hash3, small, pbz };
constexpr Variant kVariants[] = {Variant::normal, Variant::hash3, Variant::small, Variant::pbz};

inline const char *variant_name(Variant v)
{
    switch (v) {
    case Variant::normal: return "0x801";
    case Variant::hash3: return "0x881";
    case Variant::small: return "0x891";
    default: return "pbz";
    }
}

// A cap of 0 asks for the default room, which for 8000 bytes is 8000 + 1000 + 4096 = 13096; it
// can't be used to test zero capacity. A result of 0 from the encoder gives an empty vector.
inline Bytes encode(Variant v, const Bytes &in, size_t cap = 0)
{
    // One scratch area per thread is reused by all variants, so each call starts with what the
    // previous one left there.
    static thread_local std::vector<uint8_t> scratch(lzfse_encode_scratch_size());
    if (cap == 0)
        cap = in.size() + in.size() / 8 + 4096;
    Bytes out(cap);
    uint32_t n;
    if (v == Variant::pbz)
        n = pc_lzfse_encode_buffer(out.data(), static_cast<uint32_t>(cap), in.data(),
                                   static_cast<uint32_t>(in.size()), scratch.data());
    else
        n = lzfse_encode_buffer(out.data(), static_cast<uint32_t>(cap), in.data(),
                                static_cast<uint32_t>(in.size()), scratch.data(), v == Variant::hash3,
                                v == Variant::small);
    out.resize(n);
    return out;
}

// Decodes with the scratch of the matching literal capacity; *result gets
// the buffer entry's result.
inline Bytes decode(const Bytes &in, size_t cap, bool small, uint32_t *result = nullptr)
{
    std::vector<uint8_t> scratch(small ? lzfse_small_blocks_decode_scratch_size()
                                       : lzfse_decode_scratch_size());
    Bytes out(cap);
    uint32_t n = lzfse_decode_buffer(out.data(), static_cast<uint32_t>(cap), in.data(),
                                     static_cast<uint32_t>(in.size()), scratch.data(), small);
    if (result)
        *result = n;
    out.resize(n);
    return out;
}

// walk_blocks adds to both fields without clearing them, so pass a fresh one. After a failure they
// also cover the block that failed its checks.
struct BlockSummary {
    std::string magics;  // one letter per block: '-', 'n', '2', '$'
    size_t raw_bytes = 0;
};

// Walks a block stream written by our encoder and checks what the decoder
// does not: exact table sums, literal padding, capacities, payload minimum
// and the header of shared-table mode. Returns "" when all is well.
inline std::string walk_blocks(const Bytes &b, bool small, bool shared, BlockSummary *sum)
{
    using namespace zemt_lzfse;
    const uint32_t mcap = small ? kSmallMatchesPerBlock : kMatchesPerBlock;
    const uint32_t lcap = small ? kSmallLiteralsPerBlock : kLiteralsPerBlock;
    size_t at = 0;
    // Copying the bytes out avoids unaligned reads, since a block can start at any offset.
    auto u32 = [&](size_t p) {
        uint32_t v;
        std::memcpy(&v, &b[p], 4);
        return v;
    };
    auto u64 = [&](size_t p) {
        uint64_t v;
        std::memcpy(&v, &b[p], 8);
        return v;
    };
    for (;;) {
        if (at + 4 > b.size())
            return "stream ends without bvx$";
        uint32_t magic = u32(at);
        // The end marker is the only way to succeed, and it must be the last four bytes.
        if (magic == kMagicEnd) {
            sum->magics += '$';
            return at + 4 == b.size() ? "" : "bytes after bvx$";
        }
        if (magic == kMagicRaw) {
            uint32_t n = u32(at + 4);
            sum->magics += '-';
            sum->raw_bytes += n;
            // A raw block is its magic and length, 8 bytes, followed by n plain bytes.
            at += 8 + n;
        } else if (magic == kMagicLzvn) {
            uint32_t n = u32(at + 4), p = u32(at + 8);
            sum->magics += 'n';
            sum->raw_bytes += n;
            // A payload as large as the data is refused too: n = 100 with p = 100 fails.
            if (p >= n)
                return "bvxn block does not shrink";
            at += 12 + p;
        } else if (magic == kMagicV2) {
            sum->magics += '2';
            sum->raw_bytes += u32(at + 4);
            // The first header word packs three 20-bit fields from the low end: 0x30001000010
            // holds 16 literals, a literal payload of 16 bytes and 3 triples. The low half of the
            // third word is the header size.
            uint64_t f0 = u64(at + 8), f1 = u64(at + 16), f2 = u64(at + 24);
            uint32_t nlit = f0 & 0xFFFFF, litp = (f0 >> 20) & 0xFFFFF, nm = (f0 >> 40) & 0xFFFFF;
            uint32_t lmdp = (f1 >> 40) & 0xFFFFF, hs = static_cast<uint32_t>(f2);
            if (nm == 0 || nm > mcap)
                return "triple count " + std::to_string(nm);
            // Literal counts are padded to a multiple of four, so a full block may show up to
            // three more than its capacity.
            if (nlit % 4 != 0 || nlit > lcap + 3)
                return "literal count " + std::to_string(nlit);
            if (litp < 8 || lmdp < 8)
                return "payload under 8 bytes";
            if (shared) {
                // With shared tables the header is its fixed 32 bytes and no frequencies follow.
                if (hs != 32)
                    return "shared-table block with table code";
            } else {
                uint16_t freq[kFreqCount];
                // The size tests must come before the decoding call: they keep hs - 32 from
                // wrapping around and bound the table code that is read.
                if (hs <= 32 || hs > kV2MaxHeaderSize || !decode_freq_table(freq, &b[at + 32], hs - 32))
                    return "bad table code";
                // The frequencies of each alphabet must add up exactly to its number of coder
                // states: 64 for L and M, 256 for D and 1024 for literals.
                if (freq_sum(freq + kFreqL, 20) != 64 || freq_sum(freq + kFreqM, 20) != 64 ||
                    freq_sum(freq + kFreqD, 64) != 256 || freq_sum(freq + kFreqLit, 256) != 1024)
                    return "table sums";
            }
            at += hs + litp + lmdp;
        } else {
            return "unexpected magic at " + std::to_string(at);
        }
        // Ending exactly at b.size() passes here, and the next turn then reports the missing end
        // marker.
        if (at > b.size())
            return "block runs past the end";
    }
}

} // namespace lzfse_test
