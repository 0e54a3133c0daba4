// Stand-in for the private file-system framework's volume-role lookup: the
// names of the volumes with a role on a disk. This machine has no such
// framework, so the lookup finds no volumes; tests pass their own finder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 0 and the volume names (possibly none), or a non-zero framework status.
typedef int (*pf_role_finder)(const char *disk, uint16_t role, std::vector<std::string> *names);

int pf_volume_role_find(const char *disk, uint16_t role, std::vector<std::string> *names);
