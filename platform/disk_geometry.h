// Geometry of a disk the converter works on: block devices answer the
// kernel's sector-size and size queries; an image file has 512-byte sectors.
#pragma once

#include <cstdint>

// 0 or an errno.
int pf_disk_sector_size(int fd, uint32_t *sector_size);
int pf_disk_sector_count(int fd, uint32_t sector_size, uint64_t *count);
// Device features (none are known here: 0).
int pf_disk_features(int fd, uint32_t *features);
