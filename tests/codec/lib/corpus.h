// Seeded test and benchmark inputs: text, structured binary, runs, random
// and a mix of them, so that every codec sees the same data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace codec_test {

using Bytes = std::vector<uint8_t>;

enum class CorpusKind { text, binary, runs, random, mixed };

constexpr CorpusKind kAllKinds[] = {CorpusKind::text, CorpusKind::binary, CorpusKind::runs,
                                    CorpusKind::random, CorpusKind::mixed};

const char *kind_name(CorpusKind kind);

// The same (kind, size, seed) always gives the same bytes.
Bytes make_corpus(CorpusKind kind, size_t size, uint64_t seed = 1);

// Sizes around the codecs' boundaries: 0, 1, 7, 8, 127-129, 4095-4097,
// 65535-65537 and 1 MiB.
const std::vector<size_t> &corpus_sizes();

} // namespace codec_test
