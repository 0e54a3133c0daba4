// Object checksums over arbitrary blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nx/core_util.h"
#include "nx/obj/obj.h"

namespace {

// Verifies the raw input whatever its size, then, from 32 bytes up, stamps a copy and aborts
// unless it verifies and its Fletcher-64 sum equals the input's, so the stored check value must
// not affect the sum.
void quiet(void *, int, const char *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    core_set_log_sink(quiet, nullptr);
    uint32_t n = static_cast<uint32_t>(size);
    obj_checksum_verify_phys(data, n);
    if (size >= 32) {
        std::vector<uint8_t> b(data, data + size);
        obj_checksum_set_phys(nullptr, b.data(), n);
        if (obj_checksum_verify_phys(b.data(), n) != 0)
            abort();
        if (fletcher64_compute(b.data(), size) != fletcher64_compute(data, size))
            abort();
    }
    core_set_log_sink(nullptr, nullptr);
    return 0;
}
