// Space verification: every object and extent the checks meet is recorded,
// then each recorded extent must be allocated in the space manager's bitmaps
// and lie in no free queue. Switched off in this build (space_verify_disabled
// is 1): recording returns 0 at once and the phase never runs.
#pragma once

#include <cstdint>

#include "dev/dev.h"
#include "nx/core_errors.h"
#include "nx/nx.h"

// The class an extent is recorded under: callers pass their own context
// value (null: class 0, records and areas).
struct space_verify_ctx;

// Result of space_verify_add_extent for an extent that overlaps one already
// entered.
constexpr int SV_OVERLAP = ZE_EEXIST;

int space_verify_add_extent(space_verify_ctx *sv, uint64_t paddr, uint64_t nblocks, uint64_t oid, uint32_t type,
                            uint32_t subtype);
bool space_verify_enabled();
// Tests only: switch the machinery on (or back off).
void space_verify_test_enable(bool on);
void space_verify_init();
void space_verify_free();
int space_verify_run(dev_handle_t *dev, const nx_superblock_t *nx, const void *sm);
int space_verify_overallocation(dev_handle_t *dev, const nx_superblock_t *nx, const void *sm);
