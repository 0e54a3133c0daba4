/*
 * Lists the write indices that survive a crash, prefixes first, so that the first choice is the
 * empty one; the same subset may appear more than once.
 */
#include "tests/support/crash_cuts.h"

namespace zemt_test {

std::vector<std::vector<PendingChoice>> crash_cut_choices(size_t n, std::mt19937_64 &pick)
{
    std::vector<std::vector<PendingChoice>> choices;
    for (size_t p = 0; p <= n; p++) {
        std::vector<PendingChoice> c;
        for (size_t i = 0; i < p; i++)
            c.push_back({i});
        choices.push_back(c);
    }
    // Six writes give 7 prefixes plus 64 masks, 71 choices with repeats; seven give 8 prefixes, 7
    // omissions and 8 random sets, 23 in all.
    if (n <= 6) {
        for (uint32_t mask = 0; mask < (1u << n); mask++) {
            std::vector<PendingChoice> c;
            for (size_t i = 0; i < n; i++)
                if (mask >> i & 1)
                    c.push_back({i});
            choices.push_back(c);
        }
        return choices;
    }
    for (size_t skip = 0; skip < n; skip++) {
        std::vector<PendingChoice> c;
        for (size_t i = 0; i < n; i++)
            if (i != skip)
                c.push_back({i});
        choices.push_back(c);
    }
    for (int s = 0; s < 8; s++) {
        std::vector<PendingChoice> c;
        for (size_t i = 0; i < n; i++)
            if (pick() & 1)
                c.push_back({i});
        choices.push_back(c);
    }
    return choices;
}

} // namespace zemt_test
