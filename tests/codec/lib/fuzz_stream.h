// Shared body of the stream-decoder fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codec_test {

// The first two bytes choose the input and output piece sizes, the rest is
// the compressed data. Aborts when a finalize call returns 0 without
// moving a byte although output room was offered (a spinning decoder).
// Returns the decoded size (output beyond a few MiB is dropped).
size_t fuzz_stream_decode(int32_t algorithm, const uint8_t *data, size_t size);

} // namespace codec_test
