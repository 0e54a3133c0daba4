// The whole check on mutated containers: a small kit container (a
// three-level object map, a reap list, the space manager), or one holding a
// populated volume (byte 0 bit 2), receives the input's byte patches,
// resealed or not, and fsck_zemt -n or -y runs over it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/fsck/lib/fsck_kit.h"
#include "tests/fsck/lib/fuzz_quiet.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_zemt.h"

namespace {

constexpr uint32_t kBs = 4096;
constexpr uint64_t kBlocks = 128;

struct Base {
    std::vector<uint8_t> bytes, volume;
    int fd = -1;
    FuzzQuiet quiet;
};

Base &base()
{
    static Base b = [] {
        setenv("FSCK_ZEMT_LOG", "/dev/null", 1);
        Base r;
        fsck_kit::Image img(kBs, kBlocks);
        std::map<std::pair<uint64_t, uint64_t>, std::vector<uint8_t>> m;
        for (uint32_t i = 0; i < 8; i++)
            m[{0x2000 + i, img.xid()}] = fsck_kit::omap_val(i == 3, kBs, 100 + i);
        img.sb().nx_omap_oid = img.build_omap(m, 2);
        fsck_kit::add_container_objects(img, ~0ull);
        img.finish();
        r.bytes = img.bytes();
        fsck_kit::Image vol(kBs, kBlocks);
        if (fsck_kit::make_fixture("records-volume", &vol))
            r.volume = vol.bytes();
        r.fd = memfd_create("fsck_fuzz", 0);
        r.quiet.open_once();
        return r;
    }();
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Base &b = base();
    if (b.fd < 0)
        return 0;
    std::vector<uint8_t> img = (data[0] & 4) && !b.volume.empty() ? b.volume : b.bytes;
    const bool reseal = data[0] & 1;
    std::vector<bool> touched(kBlocks);
    for (size_t at = 1; at + 4 <= size; at += 4) {
        uint64_t blk = data[at] % kBlocks;
        uint32_t off = le16(data, at + 1) % kBs;
        img[blk * kBs + off] = data[at + 3];
        touched[blk] = true;
    }
    if (reseal)
        for (uint64_t blk = 0; blk < kBlocks; blk++)
            if (touched[blk])
                fletcher64_store(reinterpret_cast<obj_phys_t *>(&img[blk * kBs]), &img[blk * kBs + 8], kBs - 8);
    if (ftruncate(b.fd, 0) != 0 || pwrite(b.fd, img.data(), img.size(), 0) != static_cast<ssize_t>(img.size()))
        return 0;
    std::string path = "/proc/self/fd/" + std::to_string(b.fd);
    std::string mode = (data[0] & 2) ? "-y" : "-n";
    std::string prog = "fsck_zemt";
    char *argv[] = {prog.data(), mode.data(), path.data(), nullptr};
    b.quiet.silence();
    fsck_main_with(3, argv, nullptr);
    b.quiet.restore();
    fsck_run_reset();
    return 0;
}
