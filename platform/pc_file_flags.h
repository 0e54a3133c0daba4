// BSD file flags on a system that has none: a 32-bit word per file, kept
// in an extended attribute and read back the same way. Absent means 0.
#pragma once

#include <cstdint>

constexpr uint32_t PC_UF_COMPRESSED = 0x20;  // the file is stored compressed

// Without following a final symbolic link. 0, or -1 with errno.
int pc_lgetflags(const char *path, uint32_t *flags);
int pc_fgetflags(int fd, uint32_t *flags);
int pc_fchflags(int fd, uint32_t flags);
