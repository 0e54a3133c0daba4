// The core's side of the user-space user client: volume creation and
// deletion on a container device, each in its own container mount.
#pragma once

#include <cstdint>

#include "nx/options.h"

// 0 and the new volume's slot, or a core error code.
int pf_user_create_volume(const char *path, const zemt_newfs_options_t *opts, uint32_t *index);
// Deletes the volume of the slot and lets the reaper remove it: 0 or a core
// error code.
int pf_user_delete_volume(const char *path, uint32_t index);
