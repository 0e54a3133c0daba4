// The "fs" file-system type of the simulated layer: a table of operations
// over the container file system's vnode operations. Mount data word 0 is
// the mounted volume object (zemt_t *); the volume stays the caller's.
#pragma once

#include "sim/sim_vfs.h"

extern const sim_ops jfs_sim_ops;
// Registers "fs" (not permanent).
sim_fstype *jfs_register(void);
