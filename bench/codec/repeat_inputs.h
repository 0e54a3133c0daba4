// Inputs made of runs and short periods, as file systems and update
// payloads carry them: zero-filled and padded regions, and tables of
// fixed-size records. Their matches are long and at distances below the
// copy width, which the text and binary corpora hardly have. Shared by the
// codec and LZFSE benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace codec_bench {

// One record of `period` random bytes repeated to `size` bytes; with
// `vary`, each copy carries a counter in its first bytes (one or two of
// them change from one record to the next) and one record in 64 one
// random byte.
inline std::vector<uint8_t> repeated_records(size_t size, size_t period, bool vary, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> rec(period);
    for (auto &b : rec)
        b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> out;
    out.reserve(size + period);
    for (uint32_t n = 0; out.size() < size; n++) {
        size_t at = out.size();
        out.insert(out.end(), rec.begin(), rec.end());
        if (vary) {
            out[at] = static_cast<uint8_t>(n);
            if (period >= 4)
                out[at + 1] = static_cast<uint8_t>(n >> 8);
            if (rng() % 64 == 0)
                out[at + rng() % period] = static_cast<uint8_t>(rng());
        }
    }
    out.resize(size);
    return out;
}

// Tables one after another, each of records of its own size (2 to 64
// bytes) and count, with counters and the odd changed byte.
inline std::vector<uint8_t> record_tables(size_t size, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> out;
    out.reserve(size);
    while (out.size() < size) {
        size_t period = 2 + rng() % 63;
        size_t bytes = period * (64 + rng() % 4096);
        std::vector<uint8_t> t = repeated_records(bytes, period, true, rng());
        out.insert(out.end(), t.begin(), t.end());
    }
    out.resize(size);
    return out;
}

// The classes, named "<kind>-4M": zeros, one repeated byte, records of 3,
// 7, 12, 24, 40 and 64 bytes repeated exactly (distances below 8, 8 to
// 15, 16 to 31, 32 to 63 and a multiple of the copy width), 16-byte
// records with counters and mixed record tables.
inline std::vector<std::pair<std::string, std::vector<uint8_t>>> repeat_inputs()
{
    constexpr size_t n = 4u << 20;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> v;
    v.emplace_back("zeros-4M", std::vector<uint8_t>(n, 0));
    v.emplace_back("byte-4M", std::vector<uint8_t>(n, 0x5A));
    for (size_t period : {3, 7, 12, 24, 40, 64})
        v.emplace_back("rec" + std::to_string(period) + "-4M", repeated_records(n, period, false, period));
    v.emplace_back("rec16var-4M", repeated_records(n, 16, true, 16));
    v.emplace_back("tables-4M", record_tables(n, 2));
    return v;
}

} // namespace codec_bench
