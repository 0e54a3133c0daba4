// Deterministic time and randomness for tests: while a FakeClock lives,
// time_now_ns returns its value; while a FakeRandom lives, UUIDs and random
// bytes come from a seeded generator. Both restore the defaults when destroyed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zemt_test {

class FakeClock {
public:
    explicit FakeClock(uint64_t start_ns = 1'700'000'000ull * 1'000'000'000ull);
    ~FakeClock();
    FakeClock(const FakeClock &) = delete;
    FakeClock &operator=(const FakeClock &) = delete;

    uint64_t now() const;
    void set(uint64_t ns);
    void advance_ns(uint64_t ns);
    void advance_s(uint64_t s) { advance_ns(s * 1'000'000'000ull); }
};

class FakeRandom {
public:
    explicit FakeRandom(uint64_t seed = 1);
    ~FakeRandom();
    FakeRandom(const FakeRandom &) = delete;
    FakeRandom &operator=(const FakeRandom &) = delete;
};

// Collects every core log message while it lives (nothing reaches stderr).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    const std::vector<std::string> &lines() const { return lines_; }
    // Messages containing `needle`.
    size_t count(const std::string &needle) const;
    bool contains(const std::string &needle) const { return count(needle) > 0; }
    void clear() { lines_.clear(); }

private:
    static void sink(void *ctx, int level, const char *text);
    std::vector<std::string> lines_;
};

} // namespace zemt_test
