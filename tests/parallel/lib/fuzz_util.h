// Shared by the fuzz targets: keep the block size a pbz header declares
// small enough that the block buffers it implies stay cheap, while leaving
// the invalid values (0 and above 32 bits) for the header checks.
#pragma once

#include "parallel/pbz_codec.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace pbzfuzz {

inline std::vector<uint8_t> tame_block_size(const uint8_t *data, size_t size, size_t headerAt = 0)
{
    std::vector<uint8_t> v(data, data + size);
    if (size >= headerAt + 12 && memcmp(v.data() + headerAt, "pbz", 3) == 0) {
        uint64_t bs = pbz_load_be64(v.data() + headerAt + 4);
        if (bs > (1u << 20) && pbz_block_size_valid(bs))
            pbz_store_be64(v.data() + headerAt + 4, 1 + bs % (1u << 20));
    }
    return v;
}

} // namespace pbzfuzz
