// The whole check on mutated containers: a small kit container (a
// three-level object map, a reap list, the space manager), or one holding a
// populated volume (byte 0 bit 2), or one the volume layer made and filled
// (byte 0 bit 3, its patches aimed at its metadata blocks), receives the
// input's byte patches, resealed or not, and fsck_zemt -n or -y runs over it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/fsck/lib/filled_volume.h"
#include "tests/fsck/lib/fsck_kit.h"
#include "tests/fsck/lib/fuzz_quiet.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_zemt.h"

namespace {

constexpr uint32_t kBs = 4096;
constexpr uint64_t kBlocks = 128;

struct Base {
    std::vector<uint8_t> bytes, volume, filled;
    std::vector<uint64_t> filled_hot;   // block 0, the checkpoint areas, the volume's metadata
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
        // Small, so that each input's copy of it stays cheap.
        fsck_kit::Image filled;
        fsck_kit::FilledLayout l;
        fsck_kit::FilledOptions fo;
        fo.bytes = 8ull << 20;
        if (fsck_kit::make_filled_volume(&filled, fo) && fsck_kit::locate_filled(filled, &l)) {
            std::set<uint64_t> hot;
            for (uint64_t blk = 0; blk < 48 && blk < filled.nblocks(); blk++)
                hot.insert(blk);
            hot.insert(l.vsb_blk);
            hot.insert(l.omap_blk);
            for (const auto *recs : {&l.fs, &l.extref, &l.snap})
                for (const fsck_kit::FilledRecord &rec : *recs)
                    hot.insert(rec.block);
            r.filled_hot.assign(hot.begin(), hot.end());
            r.filled = filled.bytes();
        }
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
    const bool use_filled = (data[0] & 8) && !b.filled.empty();
    std::vector<uint8_t> img = use_filled ? b.filled : (data[0] & 4) && !b.volume.empty() ? b.volume : b.bytes;
    const bool reseal = data[0] & 1;
    const uint64_t nblocks = img.size() / kBs;
    std::set<uint64_t> touched;
    for (size_t at = 1; at + 4 <= size; at += 4) {
        uint64_t blk = use_filled ? b.filled_hot[data[at] % b.filled_hot.size()] : data[at] % kBlocks;
        uint32_t off = le16(data, at + 1) % kBs;
        if (blk >= nblocks)
            continue;
        img[blk * kBs + off] = data[at + 3];
        touched.insert(blk);
    }
    if (reseal)
        for (uint64_t blk : touched)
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
