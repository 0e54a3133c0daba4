// Which crash images of a recorded run are worth mounting: for each barrier
// interval, the writes that reach the image.
#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "tests/support/test_device.h"

namespace zemt_test {

// The choices for one interval of n writes: every prefix (writes reach the
// device in order), and then every subset when n is at most 6, else each
// single write left out plus 8 random subsets drawn from pick.
std::vector<std::vector<PendingChoice>> crash_cut_choices(size_t n, std::mt19937_64 &pick);

} // namespace zemt_test
