// Formatting a container into the free space of an HFS Plus image through
// the converter's device, as a conversion does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hfs/hfs_vol.h"

namespace hfs_kit {

std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
// Formats and commits; *changed_used counts HFS-allocated blocks whose bytes
// changed. complete: nx_conversion_complete before unmounting; otherwise the
// slice is read back while the container is still mounted (must_exist names
// a path it must hold) and the image copied to copy_to when given.
void format_into(const std::string &path, std::vector<uint8_t> *before, uint64_t *changed_used, bool complete,
                 const char *must_exist, const std::string &copy_to = "");

} // namespace hfs_kit
