// Knobs shared by randomized, model and crash-replay tests.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace zemt_test {

// ZEMT_TEST_SCALE multiplies the work of randomized tests; 1 keeps each to
// seconds so the whole suite stays quick, larger values search longer.
inline unsigned scale()
{
    const char *s = std::getenv("ZEMT_TEST_SCALE");
    if (!s || !*s)
        return 1;
    char *end = nullptr;
    unsigned long v = std::strtoul(s, &end, 10);
    if (*end || v == 0)
        return 1;
    return v > 100000 ? 100000u : static_cast<unsigned>(v);
}

// Seed for random tests: ZEMT_TEST_SEED when set, so a failure can be replayed.
inline uint64_t seed(uint64_t fallback = 0x5eed2026)
{
    const char *s = std::getenv("ZEMT_TEST_SEED");
    if (!s || !*s)
        return fallback;
    return std::strtoull(s, nullptr, 0);
}

} // namespace zemt_test
