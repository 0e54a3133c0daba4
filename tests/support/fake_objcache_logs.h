// Log capture for the object-cache tests, header-only so that these tests
// depend on no other capture class of the support library.
#pragma once

#include <string>
#include <vector>

#include "nx/core_util.h"

namespace objcache_test {

class Logs {
public:
    Logs() { core_set_log_sink(&Logs::sink, this); }
    ~Logs() { core_set_log_sink(nullptr, nullptr); }
    Logs(const Logs &) = delete;
    Logs &operator=(const Logs &) = delete;

    const std::vector<std::string> &lines() const { return lines_; }
    size_t count(const std::string &needle) const
    {
        size_t n = 0;
        for (const std::string &l : lines_)
            n += l.find(needle) != std::string::npos;
        return n;
    }
    bool contains(const std::string &needle) const { return count(needle) > 0; }
    void clear() { lines_.clear(); }

private:
    static void sink(void *ctx, int, const char *text) { static_cast<Logs *>(ctx)->lines_.emplace_back(text); }
    std::vector<std::string> lines_;
};

} // namespace objcache_test
