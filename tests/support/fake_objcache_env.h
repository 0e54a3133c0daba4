// A container for object-cache tests and the layers built on the cache: an
// in-memory recording device, a container object in a fresh cache, and fake
// object map, space manager, transactions and volumes installed as the
// cache's services. One environment is active at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "tests/support/fake_omap.h"
#include "tests/support/fake_spaceman.h"
#include "tests/support/test_device.h"

namespace zemt_test {

// A volume as the cache sees it: an opaque zemt_t that starts with an obj_t.
struct FakeVolume {
    obj_t fv_obj{};
    bool unencrypted = true;
    bool unmounted = false;
    FakeVolume *base = nullptr;     // a snapshot's live volume
    crypto_state_t *crypto = nullptr;
    unsigned releases = 0;
    zemt_t *fs() { return reinterpret_cast<zemt_t *>(this); }
};

struct ObjCacheEnvOptions {
    uint32_t block_size = 4096;
    uint64_t block_count = 1 << 16;
    uint32_t buckets = 0;
    uint32_t limit = 0;
    uint64_t open_xid = 10;         // 0: no transaction open
};

class ObjCacheEnv {
public:
    explicit ObjCacheEnv(const ObjCacheEnvOptions &opt = {});
    ~ObjCacheEnv();
    ObjCacheEnv(const ObjCacheEnv &) = delete;
    ObjCacheEnv &operator=(const ObjCacheEnv &) = delete;

    static ObjCacheEnv *current();

    TestDevice dev;
    FakeSpaceman sm;
    FakeOmap omap;
    obj_cache_t *oc = nullptr;
    nx_t *nx = nullptr;
    int setup_error = 0;
    uint64_t open_xid;
    unsigned fs_get_calls = 0;

    uint32_t block_size() const { return bs_; }
    FakeVolume *add_volume(uint64_t oid, bool unencrypted = true);
    // Container object, cache and services gone; counters can be checked after.
    void teardown();

    std::deque<FakeVolume> volumes;
    FakeVolume *find_volume(uint64_t oid);

    // ---- Fixtures ----
    // A class row of type 0x3 with the given storage bits and no operations.
    static obj_class_t row(uint32_t storage, uint32_t subtype = OBJ_SUBTYPE_TEST);
    // A durable object image at paddr with a good check value (size 0: one block).
    void put_image(uint64_t paddr, uint64_t oid, uint64_t xid, uint32_t type_flags, uint32_t subtype,
                   uint8_t fill = 0, uint32_t size = 0);
    // A version of a virtual object in a fresh block, mapped at (oid, xid).
    uint64_t put_version(uint64_t oid, uint64_t xid, uint32_t type_flags = OBJ_TYPE_BTREE_NODE,
                         uint32_t subtype = OBJ_SUBTYPE_TEST, uint8_t fill = 0);
    // 0 when the block at paddr holds a good object with that oid and xid,
    // else a short reason.
    const char *check_image(uint64_t paddr, uint64_t oid, uint64_t xid, uint32_t size = 0);

private:
    uint32_t bs_;
    obj_cache_services_t saved_{};
};

} // namespace zemt_test
