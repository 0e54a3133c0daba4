// Kit images as temporary files for the tests.
#pragma once

#include <string>

#include "tests/hfs/lib/hfs_kit.h"
#include "tests/hfs/lib/hfs_open.h"

namespace hfs_kit {

// Writes the image to a fresh temporary file and returns its path.
std::string temp_image(const std::vector<uint8_t> &bytes, const char *tag);
// A fixture by name as a temporary file ("" on failure).
std::string fixture_file(const std::string &name, Image *img = nullptr);

} // namespace hfs_kit
