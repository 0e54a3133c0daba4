// Space verification as the object reader and the run sequence see it. In
// this build it is switched off: extents are accepted and nothing is kept.
#pragma once

#include <cstdint>

#include "nx/core_errors.h"

struct space_verify_ctx;

// Result of space_verify_add_extent for an extent that overlaps one already
// entered.
constexpr int SV_OVERLAP = ZE_EEXIST;

int space_verify_add_extent(space_verify_ctx *sv, uint64_t paddr, uint32_t nblocks, uint64_t oid, uint32_t type,
                            uint32_t subtype);
bool space_verify_enabled();
void space_verify_reset();
void space_verify_teardown();
