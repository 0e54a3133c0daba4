// A small volume image for fuzz targets: a container on the recording
// device with one volume holding directories "d0".."dN-1" (every fourth with
// a subdirectory "inner"), unmounted cleanly.
#pragma once

#include <cstdint>
#include <memory>

#include "tests/support/test_device.h"

namespace zemt_test {

// Aborts when any step fails: a fuzz target has no use for a base it could
// not make. *fs_oid: the volume's identifier.
std::unique_ptr<TestDevice> make_volume_image(uint64_t blocks, int dirs, uint64_t *fs_oid);

} // namespace zemt_test
