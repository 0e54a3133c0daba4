// BSD file flags on a system that has none: a 32-bit word per file, kept
// in an extended attribute and read back the same way. Absent means 0. The
// attribute is "user.zemt.flags", on a symbolic link (where user attributes
// are not allowed) "trusted.zemt.flags". No flag's effect is emulated.
#pragma once

#include <cstdint>

constexpr uint32_t PC_UF_COMPRESSED = 0x20;  // the file is stored compressed

constexpr const char *kPcFileFlagsAttr = "user.zemt.flags";
constexpr const char *kPcFileFlagsLinkAttr = "trusted.zemt.flags";

// Without following a final symbolic link. 0, or -1 with errno.
int pc_lgetflags(const char *path, uint32_t *flags);
int pc_fgetflags(int fd, uint32_t *flags);
int pc_fchflags(int fd, uint32_t flags);

// The flags of (directory descriptor or AT_FDCWD, name), never following a
// final symbolic link. 0 or an errno value; no attribute gives flags 0.
int pc_file_flags_get(int dirfd, const char *name, uint32_t *flags);

// Sets them (0 removes the attribute). A non-zero set on a symbolic link
// without the privilege for trusted attributes fails with ENOTSUP.
int pc_file_flags_set(int dirfd, const char *name, uint32_t flags);

// True for the attribute names that hold the flags (archivers leave them
// out of the attribute blob).
bool pc_file_flags_is_attr(const char *name);
