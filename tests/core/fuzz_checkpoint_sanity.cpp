// Superblock and checkpoint-map checks over arbitrary blocks.
#include <cstdint>
#include <cstring>
#include <vector>

#include "nx/checkpoint.h"
#include "nx/core_util.h"

namespace {

void quiet(void *, int, const char *) {}

} // namespace

// Input: one flag byte (bit 0 re-stamps the check values, bit 1 asks the
// superblock check to verify), a superblock image, then a map block image.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    core_set_log_sink(quiet, nullptr);
    const uint8_t flags = data[0];
    data++;
    size--;
    const size_t sb_len = size < 4096 ? size : 4096;
    std::vector<uint8_t> sb(4096, 0);
    std::memcpy(sb.data(), data, sb_len);
    if (flags & 1)
        obj_checksum_set_phys(nullptr, sb.data(), 4096);
    auto *s = reinterpret_cast<nx_superblock_t *>(sb.data());
    uint32_t check_size = (flags & 4) ? 2048 + (flags >> 3) * 64 : 4096;
    if (check_size > 4096)
        check_size = 4096;
    int err = nx_superblock_sanity_check(s, check_size, flags & 2);
    if (!err && size > 4096 && s->nx_block_size >= NX_MIN_BLOCK_SIZE && s->nx_block_size <= NX_MAX_BLOCK_SIZE) {
        // The map check reads a block of the checkpoint's own size.
        std::vector<uint8_t> map(s->nx_block_size, 0);
        size_t n = size - 4096 < map.size() ? size - 4096 : map.size();
        std::memcpy(map.data(), data + 4096, n);
        if (flags & 1)
            obj_checksum_set_phys(nullptr, map.data(), uint32_t(map.size()));
        auto *m = reinterpret_cast<const checkpoint_map_phys_t *>(map.data());
        nx_checkpoint_map_sanity_check(s, m, m->cpm_o.o_oid, flags & 0x10);
        nx_checkpoint_superblock_agrees_with_main_superblock(s, s);
    }
    core_set_log_sink(nullptr, nullptr);
    return 0;
}
