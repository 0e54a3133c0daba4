// The checkpoint search and load of a mount over a fuzzed descriptor area.
// A small container is formatted and committed once; each input replaces
// its descriptor blocks (check values re-stamped, so the checks past the
// checksum are reached) and the container is mounted read-only.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "nx/checkpoint.h"
#include "nx/core_util.h"
#include "nx/nx_mount.h"
#include "nx/tx.h"
#include "tests/support/nx_mount_fixture.h"

namespace {

using zemt_test::TestDevice;

void quiet(void *, int, const char *) {}

constexpr uint32_t BS = 4096;
constexpr uint64_t BLOCKS = 16384;

struct Pristine {
    std::vector<uint8_t> bytes;         // every block the container wrote, from block 0
    nx_superblock_t sb0{};
    bool ok = false;
    Pristine()
    {
        auto dev = zemt_test::make_container_device(BS, BLOCKS);
        nx_t *nx = nullptr;
        if (zemt_test::format_device(*dev, &nx))
            return;
        nx_unmount(nx);
        if (zemt_test::mount_device(*dev, &nx))
            return;
        for (int i = 0; i < 3; i++)
            if (zemt_test::commit_once(nx))
                return;
        nx_unmount(nx);
        uint64_t end = 0;
        for (const zemt_test::DevRecord &r : dev->log())
            if (r.op == zemt_test::DevOp::Write && r.blkno + r.count > end)
                end = r.blkno + r.count;
        bytes.resize(end * BS);
        dev->read_bytes(0, bytes.data(), bytes.size());
        std::memcpy(&sb0, bytes.data(), sizeof sb0);
        ok = sb0.nx_xp_desc_base + sb0.nx_xp_desc_blocks <= end;
    }
};

const Pristine &pristine()
{
    static Pristine p;
    return p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    core_set_log_sink(quiet, nullptr);
    const Pristine &p = pristine();
    if (!p.ok) {
        core_set_log_sink(nullptr, nullptr);
        return 0;
    }
    auto dev = std::make_unique<TestDevice>(BS, BLOCKS);
    std::vector<uint8_t> img = p.bytes;
    const uint64_t D = p.sb0.nx_xp_desc_blocks;
    for (uint64_t b = 0; b < D && b * BS < size; b++) {
        size_t n = size - b * BS < BS ? size - b * BS : BS;
        uint8_t *blk = img.data() + (p.sb0.nx_xp_desc_base + b) * BS;
        std::memcpy(blk, data + b * BS, n);
        obj_checksum_set_phys(nullptr, blk, BS);
    }
    dev->write_bytes(0, img.data(), img.size());
    nx_t *nx = nullptr;
    if (zemt_test::mount_device(*dev, &nx, "ro,skipsanity") == 0)
        nx_unmount(nx);
    core_set_log_sink(nullptr, nullptr);
    return 0;
}
