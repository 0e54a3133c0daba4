// Volume transactions: a container transaction entered for a volume after
// reserving blocks for the change's worst case, so that concurrent changes
// cannot run the container out of space halfway; below a threshold of free
// blocks only deleting transactions start. Also the rate limiter of the "no
// space" messages and the freeze and thaw of the volume's container.
#pragma once

#include <cstdint>

#include "nx/zemt.h"

// Transaction types the callers use.
constexpr uint32_t FS_TX_UPDATE = 1;  // creations and updates
constexpr uint32_t FS_TX_DELETE = 2;  // removals
constexpr uint32_t FS_TX_CLONE = 4;   // clones, directory statistics

// Worst-case cost in blocks of a transaction of this type.
uint64_t fs_tx_cost(uint32_t type, uint64_t records, uint64_t data_blocks);
// Free blocks below which only deleting transactions start.
uint64_t fs_tx_threshold(uint64_t total_blocks);
// Volume transactions open now, in the whole program.
int32_t fs_tx_active_count(void);

int fs_tx_enter(zemt_t *fs, uint32_t type, uint64_t records, uint64_t data_blocks, uint64_t *xid);
// *xid non-zero: the caller already runs inside a transaction of this container.
int fs_tx_enter_recursively(zemt_t *fs, uint32_t type, uint64_t records, uint64_t data_blocks, uint64_t *xid);
// Only after a successful enter, with the same type and counts.
int fs_tx_leave(zemt_t *fs, uint32_t type, uint64_t records, uint64_t data_blocks, uint64_t xid);
bool fs_enospc_report_allowed(zemt_t *fs);
int fs_tx_freeze(zemt_t *fs);
int fs_tx_thaw(zemt_t *fs);
