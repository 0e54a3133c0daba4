// An object map for object-cache tests: (oid, xid) -> (flags, size, paddr)
// with greatest-key-at-or-below lookup and call counts. Removing a record
// frees its blocks through the fake space manager, as the real map does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

struct FakeSpaceman;

struct FakeOmapVal {
    uint32_t flags;
    uint32_t size;
    uint64_t paddr;
};

struct FakeOmap {
    std::map<std::pair<uint64_t, uint64_t>, FakeOmapVal> map;
    std::map<std::pair<uint64_t, uint64_t>, unsigned> deletes;  // deletions per key
    FakeSpaceman *sm = nullptr;
    uint32_t block_size = 4096;
    unsigned get_calls = 0, set_calls = 0, delete_calls = 0;
    unsigned fail_set_at = 0, fail_get_at = 0;  // 1-based call numbers; 0 disables
    int fail_code = 5;
    // Called at the start of every lookup (re-entry tests).
    std::function<void()> on_get;
    // Called before a record is removed (ordering checks).
    std::function<void(uint64_t oid, uint64_t xid)> on_remove;

    // xid 0: newest. 2 when no record of the oid at or below xid.
    int get(uint64_t oid, uint64_t xid, uint64_t *paddr, uint32_t *flags, uint64_t *found_xid);
    int set(uint64_t oid, uint64_t xid, uint32_t flags, uint32_t size, uint64_t paddr);
    int remove(uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t size, int deleted, uint64_t txid);
    // The newest record of each oid.
    std::map<uint64_t, std::pair<uint64_t, FakeOmapVal>> newest() const;
};
