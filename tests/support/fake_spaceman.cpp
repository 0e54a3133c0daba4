/*
 * Tracks single blocks in sets while handing out ever higher addresses, so a freed block does not
 * come back from alloc. Misuse raises the errors counter instead of failing the call, which lets a
 * test run on and check the counter at the end.
 */
#include "tests/support/fake_spaceman.h"

int FakeSpaceman::alloc(uint32_t flags, uint64_t count, uint64_t *paddr)
{
    alloc_calls++;
    last_alloc_flags = flags;
    if (on_alloc) {
        auto hook = on_alloc;   // the hook may replace itself
        hook();
    }
    if (fail_alloc_at && alloc_calls == fail_alloc_at)
        return fail_code;
    if (count == 0)
        return 22;
    *paddr = next;
    for (uint64_t i = 0; i < count; i++) {
        // The insert fails when the block is already live, for instance one adopted ahead of next.
        if (!live.insert(next + i).second)
            errors++;
    }
    next += count;
    allocated_blocks += count;
    // Flag 0x1 draws on the reservation: with 3 reserved, allocating 5 leaves 0. Going below zero
    // is no error here, but it is in unreserve.
    if (flags & 0x1) {
        reserved -= static_cast<int64_t>(count);
        if (reserved < 0)
            reserved = 0;
    }
    return 0;
}

int FakeSpaceman::free(uint64_t paddr, int64_t count, uint64_t xid)
{
    free_calls++;
    // Logged before the count is checked, so rejected calls show up in the log too.
    free_log.emplace_back(paddr, count, xid);
    if (count <= 0)
        return 22;
    for (int64_t i = 0; i < count; i++) {
        if (live.erase(paddr + i) == 0)
            errors++;
        freed.insert(paddr + i);
    }
    freed_blocks += static_cast<uint64_t>(count);
    return 0;
}

int FakeSpaceman::reserve(int64_t count)
{
    reserve_calls++;
    if (fail_reserve_at && reserve_calls == fail_reserve_at)
        return fail_code;
    if (count <= 0)
        return 22;
    reserved += count;
    return 0;
}

int FakeSpaceman::unreserve(int64_t count)
{
    unreserve_calls++;
    reserved -= count;
    if (reserved < 0) {
        errors++;
        reserved = 0;
    }
    return 0;
}

void FakeSpaceman::adopt(uint64_t paddr, uint64_t count)
{
    for (uint64_t i = 0; i < count; i++)
        live.insert(paddr + i);
    allocated_blocks += count;
}
