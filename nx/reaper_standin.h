// In-memory reap queue for containers that have no reaper object (tests of
// the layers below the reaper): entries are kept per container so callers'
// queueing can be observed and drained.
#pragma once

#include <cstdint>
#include <deque>

#include "nx/reaper.h"

struct reaper_standin_entry {
    uint32_t type;
    uint32_t size;
    uint64_t fs_oid;
    uint64_t oid;
    uint64_t xid;
    uint32_t flags;
    uint64_t reap_id; // 0 for sub-objects
};

// The queue of a container, head first.
std::deque<reaper_standin_entry> &reaper_standin_queue(nx_t *nx);
// Forget a container's queue.
void reaper_standin_reset(nx_t *nx);
// The add operations of such containers.
int reaper_standin_add(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid, uint64_t xid,
                       uint32_t flags, uint64_t *reap_id);
int reaper_standin_add_sub_object(nx_t *nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                                  uint64_t xid, uint32_t flags);
