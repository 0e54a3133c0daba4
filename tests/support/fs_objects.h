// Small helpers for tests of the volume's objects: UTF-8 of a code point,
// names as bytes, creation through the locked path, entry lookup by name,
// whole writes and attributes set in a transaction of their own.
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
// All of data written at pos; a short write is ZE_EIO.
int write_all(zemt_t *fs, jobj_inode_t *ino, uint64_t pos, const std::string &data);
// Sets owner's attribute name to value in a container transaction of its own.
int set_xattr(zemt_t *fs, uint64_t owner, const char *name, const std::string &value);

} // namespace zemt_test
