// Consistency checks of a mounted container: the whole check at mount and
// the cheaper check of what the last few transactions wrote. Both only read.
#pragma once

#include <cstdint>

#include "nx/nx.h"
#include "nx/omap.h"

// 0, 22 after at least one finding, or the error that ended the check.
int nx_check(nx_t *nx);
// One object map: findings are added to *findings; 0 or the error that ended it.
int nx_check_omap(void *owner, omap_t *om, uint64_t sm_xid, uint64_t *findings);
// 0 or the first error.
int nx_check_recent_sanity(nx_t *nx);
int nx_check_recent_sanity_omap(void *owner, omap_t *om, uint64_t threshold);
int omap_recent_sanity_callback(void *owner, const void *key, uint32_t klen, uint64_t threshold, const void *val,
                                uint32_t vlen);

// The space manager's newest transaction and the recent threshold below it.
struct spaceman;
uint64_t nx_check_spaceman_xid(const struct spaceman *sm);
uint64_t nx_check_recent_threshold(uint64_t sm_xid);
