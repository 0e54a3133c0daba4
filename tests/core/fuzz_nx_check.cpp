// The container check over damaged metadata: the input patches the first
// chunk-info block, a chunk bitmap, the container's object map and its
// mapping tree's root on a small formatted image (check values re-stamped so
// the damage reaches the checks behind them), then the image is mounted
// without the check and checked.
//
// Input: records of 4 bytes: target (low 2 bits), offset (16 bits,
// little-endian, modulo the block size), value to XOR in.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nx/core_util.h"
#include "nx/nx_check.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj.h"
#include "nx/omap.h"
#include "nx/spaceman.h"
#include "tests/support/nx_mount_fixture.h"

namespace {

void quiet(void *, int, const char *) {}

constexpr uint32_t BS = 4096;

void run(const uint8_t *data, size_t size)
{
    auto dev = zemt_test::make_container_device(BS, 16384);
    nx_t *nx = nullptr;
    if (zemt_test::format_device(*dev, &nx))
        abort();
    if (zemt_test::commit_once(nx))
        abort();
    uint64_t targets[4] = {};
    spaceman_phys_t *p = sm_phys(nx->nx_spaceman);
    std::memcpy(&targets[0], reinterpret_cast<uint8_t *>(p) + p->sm_dev[0].sd_addr_offset, 8);
    omap_t *om = nullptr;
    if (omap_get(nx, 0, 0, &om) == 0) {
        targets[2] = obj_oid(&om->om_obj);
        targets[3] = om->om_phys->om_tree_oid;
        omap_put(om);
    }
    nx_unmount(nx);
    std::vector<uint8_t> cib(BS);
    dev->read_bytes(targets[0] * BS, cib.data(), BS);
    targets[1] = cib_entries(reinterpret_cast<cib_phys_t *>(cib.data()))[0].ci_bitmap_addr;

    std::vector<std::vector<uint8_t>> blocks(4, std::vector<uint8_t>(BS));
    for (int i = 0; i < 4; i++)
        if (targets[i])
            dev->read_bytes(targets[i] * BS, blocks[i].data(), BS);
    for (size_t i = 0; i + 4 <= size; i += 4) {
        uint32_t t = data[i] & 3, off = (data[i + 1] | (uint32_t(data[i + 2]) << 8)) % BS;
        blocks[t][off] ^= data[i + 3];
    }
    for (int i = 0; i < 4; i++) {
        if (!targets[i])
            continue;
        if (i != 1)     // the bitmap has no header
            obj_checksum_set_phys(nullptr, blocks[i].data(), BS);
        dev->write_bytes(targets[i] * BS, blocks[i].data(), BS);
    }
    dev_set_block_size(dev->handle(), BS);
    if (zemt_test::mount_device(*dev, &nx, "skipsanity") == 0) {
        nx_check(nx);
        nx_check_recent_sanity(nx);
        nx_unmount(nx);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    core_set_log_sink(quiet, nullptr);
    run(data, size);
    return 0;
}
