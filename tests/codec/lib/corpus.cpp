/*
 * Makes repeatable test data by appending to one byte vector from a seeded random generator.
 * make_corpus derives the generator's state from seed and kind, then passes vector and generator
 * to one of four fillers, or for mixed input to a randomly chosen filler per segment. A filler
 * takes the final length of the vector, not a count to add, and stops exactly there, cutting a
 * word, record or run if need be. Adding, dropping or reordering a random draw changes all the
 * data after it.
 */
#include "tests/codec/lib/corpus.h"

#include <cstring>
#include <random>

namespace codec_test {

namespace {

const char *const kWords[] = {
    "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be",
    "by", "on", "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have",
    "an", "had", "they", "you", "were", "their", "one", "all", "we", "can", "her", "has",
    "there", "been", "if", "more", "when", "will", "would", "who", "so", "no", "container",
    "volume", "checkpoint", "transaction", "object", "extent", "snapshot", "compression",
    "block", "superblock", "directory", "inode", "attribute", "record", "allocation"};

void gen_text(Bytes &b, size_t n, std::mt19937_64 &rng)
{
    constexpr size_t nw = sizeof kWords / sizeof *kWords;
    size_t line = 0;
    while (b.size() < n) {
        // Skewed word choice: low indices are much more frequent.
        size_t r = rng() % nw;
        // The product of two draws leans towards zero: with 64 words, draws of 32 and 16 give 32 *
        // 16 / 64 = 8, the word "for".
        size_t idx = (r * (rng() % nw)) / nw;
        const char *w = kWords[idx];
        size_t len = std::strlen(w);
        // Subtracting 32 makes the first letter of a line upper case, which relies on the words
        // being lower-case ASCII.
        for (size_t i = 0; i < len && b.size() < n; i++)
            b.push_back(static_cast<uint8_t>(line == 0 && i == 0 ? w[i] - 32 : w[i]));
        line += len + 1;
        if (b.size() >= n)
            break;
        // The limit is drawn anew after each word, between 60 and 79, so line lengths vary.
        if (line > 60 + rng() % 20) {
            b.push_back(rng() % 8 == 0 ? '.' : ',');
            if (b.size() < n)
                b.push_back('\n');
            line = 0;
        } else {
            b.push_back(' ');
        }
    }
}

void gen_binary(Bytes &b, size_t n, std::mt19937_64 &rng)
{
    // Records like an on-disk table: ids that count up, small sizes,
    // flags, a type tag and a few random bytes.
    uint64_t id = rng() % 100000;
    while (b.size() < n) {
        uint8_t rec[32] = {};
        id += 1 + rng() % 3;
        // Fields are copied in the host's byte order. Bytes 15 and 20 to 23 are never written and
        // stay zero in each record.
        std::memcpy(rec, &id, 8);
        uint32_t size = static_cast<uint32_t>(4096 * (1 + rng() % 16));
        std::memcpy(rec + 8, &size, 4);
        uint16_t flags = static_cast<uint16_t>(rng() % 4 == 0 ? 0x8001 : 0x0001);
        std::memcpy(rec + 12, &flags, 2);
        rec[14] = static_cast<uint8_t>(rng() % 5);
        uint32_t crc = static_cast<uint32_t>(rng());
        std::memcpy(rec + 16, &crc, 4);
        double t = 1.7e9 + static_cast<double>(id);
        std::memcpy(rec + 24, &t, 8);
        for (size_t i = 0; i < sizeof rec && b.size() < n; i++)
            b.push_back(rec[i]);
    }
}

void gen_runs(Bytes &b, size_t n, std::mt19937_64 &rng)
{
    while (b.size() < n) {
        uint8_t v = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        // About one run in eight may reach 2000 bytes; the others are 1 to 40 long.
        size_t len = 1 + rng() % (rng() % 8 == 0 ? 2000 : 40);
        for (size_t i = 0; i < len && b.size() < n; i++)
            b.push_back(v);
    }
}

void gen_random(Bytes &b, size_t n, std::mt19937_64 &rng)
{
    while (b.size() < n) {
        uint64_t v = rng();
        for (int i = 0; i < 8 && b.size() < n; i++, v >>= 8)
            b.push_back(static_cast<uint8_t>(v));
    }
}

} // namespace

const char *kind_name(CorpusKind kind)
{
    switch (kind) {
    case CorpusKind::text: return "text";
    case CorpusKind::binary: return "binary";
    case CorpusKind::runs: return "runs";
    case CorpusKind::random: return "random";
    case CorpusKind::mixed: return "mixed";
    }
    return "?";
}

Bytes make_corpus(CorpusKind kind, size_t size, uint64_t seed)
{
    // Adding the kind gives each kind its own random sequence for the same seed, so reordering the
    // enum changes the data.
    std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(kind));
    Bytes b;
    b.reserve(size);
    switch (kind) {
    case CorpusKind::text: gen_text(b, size, rng); break;
    case CorpusKind::binary: gen_binary(b, size, rng); break;
    case CorpusKind::runs: gen_runs(b, size, rng); break;
    case CorpusKind::random: gen_random(b, size, rng); break;
    case CorpusKind::mixed:
        while (b.size() < size) {
            size_t seg = 1 + rng() % 20000;
            if (seg > size - b.size())
                seg = size - b.size();
            switch (rng() % 4) {
            // The end position is passed, not the segment length: with 500 bytes present and a
            // segment of 100, the filler stops at 600.
            case 0: gen_text(b, b.size() + seg, rng); break;
            case 1: gen_binary(b, b.size() + seg, rng); break;
            case 2: gen_runs(b, b.size() + seg, rng); break;
            default: gen_random(b, b.size() + seg, rng); break;
            }
        }
        break;
    }
    b.resize(size);
    return b;
}

const std::vector<size_t> &corpus_sizes()
{
    static const std::vector<size_t> sizes = {0,    1,    7,     8,     127,   128,  129,
                                              4095, 4096, 4097,  65535, 65536, 65537,
                                              size_t{1} << 20};
    return sizes;
}

} // namespace codec_test
