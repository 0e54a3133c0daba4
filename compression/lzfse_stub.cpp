// Placeholder LZFSE entries: every coding call fails until the real back end
// replaces this file; the sizes and the identification are already final.
#include "compression/lzfse.h"

#include <cstring>

extern "C" {

int32_t lzfse_stream_init(compression_stream *stream, int32_t, int, int)
{
    stream->state = nullptr;
    return -1;
}
int32_t lzfse_stream_init_with_options(compression_stream *stream, int32_t, void *)
{
    stream->state = nullptr;
    return -1;
}
int32_t lzfse_stream_process(compression_stream *, int32_t) { return -1; }
int32_t lzfse_stream_end(compression_stream *) { return -1; }

uint32_t lzfse_stream_op_data_size(int32_t operation)
{
    switch (operation) {
    case 2: return LZFSE_STATISTICS_SIZE;
    case 3:
    case 4: return LZFSE_SHARED_TABLES_SIZE;
    default: return 0;
    }
}

int32_t lzfse_stream_build_shared_dict(void *, const void *) { return -1; }

int32_t lzfse_stream_identify_algorithm(const uint8_t *first_bytes)
{
    return std::memcmp(first_bytes, "bvx$", 4) == 0 || std::memcmp(first_bytes, "bvx-", 4) == 0 ||
           std::memcmp(first_bytes, "bvx1", 4) == 0;
}

uint32_t lzfse_stream_get_state_size(const compression_stream *) { return 0; }
uint32_t lzfseStreamEncodeStateSize(void) { return 2781552; }
uint32_t lzfseStreamDecodeStateSize(void) { return 2144528; }

} // extern "C"
