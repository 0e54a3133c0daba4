// A space manager for object-cache tests: a bump allocator with a freed set,
// a reservation counter and injectable failures. It checks every free
// against what it handed out, so leaks and double allocations show.
#pragma once

#include <cstdint>
#include <functional>
#include <tuple>
#include <vector>
#include <map>
#include <set>

struct FakeSpaceman {
    uint64_t next = 1000;           // next block the bump allocator hands out
    std::set<uint64_t> live;        // allocated and not freed
    std::set<uint64_t> freed;       // freed at some point
    std::map<uint64_t, uint64_t> freed_at;  // block -> freeing transaction (last)
    int64_t reserved = 0;
    uint64_t allocated_blocks = 0;
    uint64_t freed_blocks = 0;
    unsigned alloc_calls = 0, free_calls = 0, reserve_calls = 0, unreserve_calls = 0;
    unsigned errors = 0;            // frees of blocks never handed out, double frees
    uint32_t last_alloc_flags = 0;
    // Fail the n-th call (1-based) of a kind with a code; 0 disables.
    unsigned fail_alloc_at = 0, fail_reserve_at = 0;
    int fail_code = 28;
    // (first block, count, transaction) of every free, in order.
    std::vector<std::tuple<uint64_t, int64_t, uint64_t>> free_log;
    // Called at the start of every allocation (re-entry tests).
    std::function<void()> on_alloc;

    int alloc(uint32_t flags, uint64_t count, uint64_t *paddr);
    int free(uint64_t paddr, int64_t count, uint64_t xid = 0);
    int reserve(int64_t count);
    int unreserve(int64_t count);
    // Mark blocks as handed out already (objects placed by a test).
    void adopt(uint64_t paddr, uint64_t count);
};
