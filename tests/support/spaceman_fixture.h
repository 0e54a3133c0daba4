// A container with a real space manager for space-manager tests: an
// in-memory recording device, a container object in a fresh cache, the
// transaction stand-in, and volumes whose space figures live here. The
// cache's space-manager services are the real ones; the object map is not
// available. One environment is active at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/spaceman.h"
#include "tests/support/test_device.h"

namespace zemt_test {

struct SmVolume {
    obj_t obj{};
    uint64_t reserve = 0, quota = 0, alloc_count = 0, reserved = 0;
    unsigned dirties = 0;
    zemt_t *fs() { return reinterpret_cast<zemt_t *>(this); }
};

struct SpacemanEnvOptions {
    uint32_t block_size = 4096;
    uint64_t block_count = 3 * 32768 + 100;     // three full chunks and a short one
    uint64_t format_xid = 1;
    bool format = true;
};

class SpacemanEnv {
public:
    explicit SpacemanEnv(const SpacemanEnvOptions &opt = {});
    ~SpacemanEnv();
    SpacemanEnv(const SpacemanEnv &) = delete;
    SpacemanEnv &operator=(const SpacemanEnv &) = delete;

    TestDevice dev;
    obj_cache_t *oc = nullptr;
    nx_t *nx = nullptr;
    nx_metadata_params_t mp{};
    uint64_t sm_oid = 0;
    int setup_error = 0;
    uint64_t xid = 0;           // the open transaction (0 none)
    std::deque<SmVolume> volumes;

    uint32_t bs() const { return bs_; }
    // Create the space manager as format does (the container in its
    // bootstrap state, the current transaction nx_next_xid).
    int format(uint64_t format_xid);
    spaceman_t *sm();           // the container's space manager (no new reference)
    spaceman_phys_t *phys() { return sm_phys(sm()); }

    // Open transaction x (spaceman_tx_start runs unless told not to);
    // commit writes every dirty object and leaves no transaction open.
    int begin(uint64_t x, bool hook = true);
    int commit();
    // Commit, store the space manager image as a checkpoint would, drop
    // every cached object and load the image again through spaceman_init.
    // mutate may change the stored image before the load.
    int reload(void (*mutate)(spaceman_phys_t *, uint32_t size, void *ctx) = nullptr, void *ctx = nullptr);
    // The stored image of the last reload, and a load from a given image.
    std::vector<uint8_t> image();
    int load_image(std::vector<uint8_t> img, uint64_t ckp_xid);

    SmVolume *add_volume(uint64_t oid);

    // Bits of the main device as the bitmaps say (read through the cache).
    bool block_in_use(uint64_t b);
    // Every chunk's free count, the device free count and the summaries
    // against the bitmaps; empty when they agree.
    std::string check_counts();
    // Blocks of every queue's tree entries, per queue.
    uint64_t queue_sum(uint32_t q);
    // Entries (xid, first block, count) of a queue in key order.
    struct Entry {
        uint64_t xid, paddr, count;
        uint32_t vlen;
    };
    std::vector<Entry> queue_entries(uint32_t q);

private:
    uint32_t bs_;
    obj_cache_services_t saved_{};
};

} // namespace zemt_test
