// Helpers for tests of file writes: byte patterns, an in-memory model of a
// file's bytes, the extents of a stream as text, whole-file reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nx/jobj/jobj.h"
#include "nx/zemt.h"
#include "tests/support/fs_data.h"

namespace zemt_test {

// len bytes of a pattern that differs by seed and by position.
std::vector<uint8_t> pattern(uint64_t len, uint32_t seed);
// The model of a write: grows with zeros, then copies (nothing for no bytes).
void model_write(std::vector<uint8_t> *model, uint64_t pos, const std::vector<uint8_t> &bytes);
// "H0+8192 D8192+4096": holes and data by logical offset and length; with
// merge, logically adjacent records of one kind are shown as one.
std::string stream_layout(zemt_t *fs, uint64_t stream, bool merge);
// The inode's SPARSE_BYTES field (0 when absent).
uint64_t inode_sparse_bytes(const jobj_inode_t *ino);
// Every byte of a regular file by fs_read_stream (empty on failure, which
// is also reported through the test).
std::vector<uint8_t> read_all(zemt_t *fs, const jobj_inode_t *ino);

} // namespace zemt_test
