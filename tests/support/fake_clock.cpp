/*
 * Swaps the core library's time source, random source and log sink for test versions through its
 * hooks. The clock and random constructors store their starting state before they install the
 * hook, so the first call through it already sees that state. That state sits in file-level
 * variables because these two hooks get no context pointer, so two objects of one kind alive
 * together would share it. The log sink does get one, the capturing object.
 */
#include "tests/support/fake_clock.h"

#include <cstring>

#include "nx/core_util.h"

namespace zemt_test {

namespace {

uint64_t g_now;
uint64_t g_rng;

uint64_t fake_now() { return __atomic_load_n(&g_now, __ATOMIC_SEQ_CST); }

int fake_random(void *buf, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    for (size_t i = 0; i < len; i += 8) {
        // splitmix64
        uint64_t z = (g_rng += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The last word is cut to the bytes left: len 20 draws three words and copies 8, 8 and 4
        // bytes.
        size_t n = len - i < 8 ? len - i : 8;
        std::memcpy(p + i, &z, n);
    }
    return 0;
}

} // namespace

FakeClock::FakeClock(uint64_t start_ns)
{
    g_now = start_ns;
    core_set_time_hook(fake_now);
}

FakeClock::~FakeClock() { core_set_time_hook(nullptr); }
uint64_t FakeClock::now() const { return fake_now(); }
void FakeClock::set(uint64_t ns) { __atomic_store_n(&g_now, ns, __ATOMIC_SEQ_CST); }
void FakeClock::advance_ns(uint64_t ns) { __atomic_fetch_add(&g_now, ns, __ATOMIC_SEQ_CST); }

FakeRandom::FakeRandom(uint64_t seed)
{
    g_rng = seed;
    core_set_random_hook(fake_random);
}

FakeRandom::~FakeRandom() { core_set_random_hook(nullptr); }

LogCapture::LogCapture() { core_set_log_sink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { core_set_log_sink(nullptr, nullptr); }

void LogCapture::sink(void *ctx, int, const char *text) { static_cast<LogCapture *>(ctx)->lines_.emplace_back(text); }

size_t LogCapture::count(const std::string &needle) const
{
    size_t n = 0;
    for (const std::string &l : lines_)
        n += l.find(needle) != std::string::npos;
    return n;
}

} // namespace zemt_test
