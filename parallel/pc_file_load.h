// Whole-file and leading-segment reads of the patch driver and patcher.
#pragma once

#include <cstdint>

// Reads exactly `count` bytes at `offset` with positional reads; a short
// file fails. 0 or -1.
int loadFileSegment(const char *path, void *buffer, uint64_t count, uint64_t offset);
// The whole regular file in one new allocation (free()); an empty file
// gives none and 0. 0 or -1 (then none and 0).
int loadFileContents(const char *path, uint8_t **data, uint32_t *size);
