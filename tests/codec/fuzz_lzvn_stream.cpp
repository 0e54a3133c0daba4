/*
 * Runs the fuzz input through the shared stream decoding loop as LZVN.
 */
#include "compression/compression.h"
#include "tests/codec/lib/fuzz_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    codec_test::fuzz_stream_decode(COMPRESSION_LZVN, data, size);
    return 0;
}
