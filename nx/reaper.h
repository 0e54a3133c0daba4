// Reap lists: objects whose space is given back over later transactions.
#pragma once

#include <cstdint>

#include "nx/obj/obj.h"

// Request flags of the add operations.
enum : uint32_t {
    NX_REAPER_TWO_PASS = 0x1,
    NX_REAPER_CLEANING = 0x2,
};

// Queue an object at the tail; *reap_id receives its reap identifier.
int nx_reaper_add(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, uint64_t xid,
                  uint32_t flags, uint64_t *reap_id);
// Queue an object at the head, to be reaped before everything queued so far.
int nx_reaper_add_sub_object(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                             uint64_t xid, uint32_t flags);
