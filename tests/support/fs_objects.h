// Small helpers for tests of the volume's objects: UTF-8 of a code point,
// names as bytes, creation through the locked path, entry lookup by name.
#pragma once

#include <cstdint>
#include <string>

#include "nx/fs_inode.h"
#include "tests/support/volume_fixture.h"

namespace zemt_test {

std::string utf8(uint32_t cp);
inline const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// fs_obj_create_do under parent (the root directory when null); the new
// inode (the caller releases it) or null, with *err when given.
jobj_inode_t *create_object(zemt_t *fs, jobj_inode_t *parent, const std::string &name, uint16_t mode = 0100644,
                            int *err = nullptr, uint32_t protection_class = 0);
// A volume with its root and private directories.
VolumeOptions with_root_dirs(bool case_insensitive = false);
// The directory record of a name, or null.
jobj_drec_t *find_entry(zemt_t *fs, uint64_t dir, const std::string &name);

} // namespace zemt_test
