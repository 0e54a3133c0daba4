// A container with real object maps and a real reaper over the object-cache
// test environment: fake space manager and volumes, transactions from the
// stand-in manager, and volumes whose object-map lock and address the
// fixture keeps (fake owners).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <map>

#include "nx/omap.h"
#include "nx/reaper.h"
#include "tests/support/fake_objcache_env.h"

namespace zemt_test {

struct FakeOwnerState {
    pthread_mutex_t lock;
    uint64_t omap_oid = 0;
    unsigned modifies = 0;
    int fail_modify = 0;    // answer of the owner's modification (0: succeed)
};

class OmapEnv {
public:
    explicit OmapEnv(const ObjCacheEnvOptions &opt = {});
    ~OmapEnv();
    OmapEnv(const OmapEnv &) = delete;
    OmapEnv &operator=(const OmapEnv &) = delete;

    ObjCacheEnv env;
    nx_t *nx() { return env.nx; }

    // Transactions.
    uint64_t begin();
    int end();
    uint64_t xid = 0;   // the open one (0 none)

    // The container's map (om_flags as given), created in its own transaction.
    int make_container_omap(uint32_t om_flags);
    // A fake owner (volume) with a map of its own.
    zemt_t *make_owner(uint64_t fs_oid, uint32_t om_flags);
    FakeOwnerState &owner_state(zemt_t *fs);
    // The reaper object of the container.
    int make_reaper();
    nx_reaper_t *reaper();  // not referenced

    // Put a snapshot entry (flags as given) into the owner's map inside the
    // open transaction, as snapshot creation and deletion would leave it.
    int put_snapshot(void *owner, uint64_t snap_xid, uint32_t flags);
    // Snapshot entries of the owner's map, key to flags.
    std::map<uint64_t, uint32_t> snapshots(void *owner);
    // Every record of the owner's mapping tree.
    std::map<std::pair<uint64_t, uint64_t>, omap_val_t> mappings(void *owner);

    // Blocks the fake space manager has handed out and not had back.
    size_t live_blocks() const { return env.sm.live.size(); }
    // A fresh block for a mapping, tracked by the fake space manager.
    uint64_t new_block();

    std::map<zemt_t *, FakeOwnerState> owners;

private:
    obj_cache_services_t saved_{};
};

} // namespace zemt_test
