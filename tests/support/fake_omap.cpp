/*
 * Keeps object versions in one ordered map keyed by (oid, xid), so the versions of an object lie
 * side by side, oldest first. Calls are counted before anything can fail, and the injected
 * failures compare against those counts.
 */
#include "tests/support/fake_omap.h"

#include "tests/support/fake_spaceman.h"

int FakeOmap::get(uint64_t oid, uint64_t xid, uint64_t *paddr, uint32_t *flags, uint64_t *found_xid)
{
    get_calls++;
    if (on_get) {
        auto hook = on_get;     // the hook may replace itself
        hook();
    }
    if (fail_get_at && get_calls == fail_get_at)
        return fail_code;
    // Finds the first key above the wanted one and steps back. With records (7,3) and (7,9), xid 5
    // lands on (7,9) and steps back to (7,3); xid 0 becomes the maximum and gives (7,9). The oid
    // test rejects a step into another object's records.
    auto key = std::make_pair(oid, xid ? xid : UINT64_MAX);
    auto it = map.upper_bound(key);
    if (it == map.begin())
        return 2;
    --it;
    if (it->first.first != oid)
        return 2;
    if (paddr)
        *paddr = it->second.paddr;
    if (flags)
        *flags = it->second.flags;
    if (found_xid)
        *found_xid = it->first.second;
    return 0;
}

int FakeOmap::set(uint64_t oid, uint64_t xid, uint32_t flags, uint32_t size, uint64_t paddr)
{
    set_calls++;
    if (fail_set_at && set_calls == fail_set_at)
        return fail_code;
    if (!oid || !xid || !size)
        return 22;
    map[{oid, xid}] = FakeOmapVal{flags, size, paddr};
    return 0;
}

int FakeOmap::remove(uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t size, int deleted,
                     uint64_t txid)
{
    (void)paddr;
    (void)deleted;
    delete_calls++;
    auto it = map.find({oid, xid});
    if (it == map.end())
        return 2;
    // The hook runs while the record is still in the map and its blocks are not yet freed.
    if (on_remove)
        on_remove(oid, xid);
    deletes[{oid, xid}]++;
    // Rounds up: 5000 bytes in blocks of 4096 free 2 blocks.
    uint64_t blocks = (size + block_size - 1) / block_size;
    if (sm)
        sm->free(it->second.paddr, static_cast<int64_t>(blocks), txid);
    map.erase(it);
    return 0;
}

std::map<uint64_t, std::pair<uint64_t, FakeOmapVal>> FakeOmap::newest() const
{
    std::map<uint64_t, std::pair<uint64_t, FakeOmapVal>> out;
    // Keys come in rising xid order, so the last write for an oid is its newest version.
    for (const auto &[k, v] : map)
        out[k.first] = {k.second, v};
    return out;
}
