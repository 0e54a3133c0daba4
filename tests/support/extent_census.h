// Reference census of a volume: every block a FileExtent record names has
// an extent-reference count covering those records and is allocated in the
// space manager, and every file's extents cover its stream exactly. Used
// after writes and data removal, with or without injected faults.
#pragma once

#include <cstdint>
#include <string>

#include "nx/zemt.h"

namespace zemt_test {

struct CensusOptions {
    // true: each named block's count equals the records naming it, and no
    // block is referenced that no record names. false: a count may exceed
    // its records (a leak), never fall below them.
    bool exact = true;
    // true: every file's extents tile [0, alloced_size) of its stream without
    // gap or overlap, and its sparse bytes equal the bytes of its holes.
    bool streams = true;
};

// Empty when the census holds; otherwise the first disagreement found.
std::string extent_census(zemt_t *fs, const CensusOptions &opt = {});

// The container's free blocks on its main device.
uint64_t volume_free_count(nx_t *nx);
// Commits and hands back what durable checkpoints freed, until the free
// queues are empty; false when a transaction failed.
bool settle_frees(nx_t *nx);

// Fails the n-th space-manager allocation from now (1-based) with 28 for
// every caller of the object cache's services; 0 clears it. Installs its
// services table on first use; census_restore_services puts the
// defaults back.
void census_fail_nth_alloc(unsigned n);
void census_restore_services(void);
// Allocations that went through the table since it was installed.
unsigned census_alloc_calls(void);
// Fails the n-th object-map lookup from now (1-based) with 5: a virtual
// tree node that is not cached cannot be read. 0 clears it.
void census_fail_nth_omap_get(unsigned n);

} // namespace zemt_test
