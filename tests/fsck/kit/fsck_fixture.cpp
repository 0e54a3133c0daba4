// fsck_fixture NAME OUT.img: writes a clean image or a corruption row.
// fsck_fixture --mount IMG: mounts the container (its own check included)
// and every volume it names, read-only, and says which one failed.
// fsck_fixture --seeds DIR: the filled volume's records, one of each kind
// and size, as inputs of the record fuzz target (kind byte, key length,
// key, value).
#include <cstdio>
#include <set>
#include <string>
#include <tuple>

#include "nx/nx_mount.h"
#include "nx/options.h"
#include "nx/zemt_mount.h"
#include "tests/fsck/lib/filled_volume.h"
#include "tests/fsck/lib/fsck_kit.h"
#include "tools/fsck_zemt/fsck_le.h"

namespace {

// A failed nx_mount ends the run at once, since there is no container to look at. Later failures
// are only counted, so one bad volume does not hide the state of the others.
int mount_check(const char *path)
{
    nx_mount_options_t nmo;
    nx_mount_options_parse(nullptr, &nmo);
    nmo.nmo_mount_flags |= ZMNT_RDONLY;
    nx_t *nx = nullptr;
    int err = nx_mount(path, nullptr, &nmo, &nx);
    if (err) {
        std::fprintf(stderr, "fsck_fixture: nx_mount %s: %d\n", path, err);
        return 1;
    }
    int bad = 0;
    if ((err = nx_check(nx))) {
        std::fprintf(stderr, "fsck_fixture: nx_check %s: %d\n", path, err);
        bad++;
    }
    fs_mount_options_t fmo;
    fs_mount_options_parse(nullptr, &fmo);
    fmo.fmo_mount_flags |= ZMNT_RDONLY;
    const nx_superblock_t *nsb = nx->nx_raw;
    // The slot count comes from the image and may be damaged, so the constant caps the loop.
    const uint32_t slots =
        nsb->nx_max_file_systems < NX_MAX_FILE_SYSTEMS ? nsb->nx_max_file_systems : NX_MAX_FILE_SYSTEMS;
    for (uint32_t i = 0; i < slots; i++) {
        const uint64_t oid = nsb->nx_fs_oid[i];
        // Zero marks an unused slot. Used slots may follow it, so the loop goes on instead of
        // stopping.
        if (!oid)
            continue;
        zemt_t *fs = nullptr;
        if ((err = zemt_mount(nx, oid, &fmo, &fs))) {
            std::fprintf(stderr, "fsck_fixture: zemt_mount of slot %u (oid 0x%llx): %d\n", i,
                         static_cast<unsigned long long>(oid), err);
            bad++;
            continue;
        }
        zemt_unmount(fs);
    }
    nx_unmount(nx);
    return bad ? 1 : 0;
}

// Returns 1 at the first file that cannot be opened, leaving earlier seeds behind. The directory
// has to exist, as fopen does not create one.
int write_seeds(const std::string &dir)
{
    fsck_kit::Image img;
    std::string why;
    fsck_kit::FilledLayout l;
    // Locating runs only after a successful build. If it is the step that fails, why is still
    // empty, which selects the "records not found" text.
    if (!fsck_kit::make_filled_volume(&img, {}, &why) || !fsck_kit::locate_filled(img, &l)) {
        std::fprintf(stderr, "fsck_fixture: filled-volume: %s\n", why.empty() ? "records not found" : why.c_str());
        return 1;
    }
    // Kind, key length and value length together also form the file name, so skipping repeats
    // keeps one seed from overwriting another.
    std::set<std::tuple<unsigned, uint32_t, uint32_t>> seen;
    int n = 0;
    for (const auto *recs : {&l.fs, &l.extref, &l.snap}) {
        for (const fsck_kit::FilledRecord &r : *recs) {
            const uint8_t *p = img.block(r.block);
            // The kind needs the key's first 8 bytes, and the length has to fit the single byte in
            // the seed's head: 300 would be stored as 44.
            if (r.key_len < 8 || r.key_len > 255)
                continue;
            const unsigned kind = unsigned(le64(p, r.key_off) >> 60);
            if (!seen.insert({kind, r.key_len, r.val_len}).second)
                continue;
            const std::string path = dir + "/filled-" + std::to_string(kind) + "-" + std::to_string(r.key_len) + "-" +
                                     std::to_string(r.val_len);
            FILE *f = std::fopen(path.c_str(), "wb");
            if (!f) {
                std::perror(path.c_str());
                return 1;
            }
            // Bit 5: the volume's unencrypted flag, as the volume was made.
            const uint8_t head[2] = {uint8_t(0x20 | kind), uint8_t(r.key_len)};
            // The value's length is not stored, as it follows from the input's size: an 8-byte key
            // with a 16-byte value gives 2 + 8 + 16 = 26 bytes.
            std::fwrite(head, 1, 2, f);
            std::fwrite(p + r.key_off, 1, r.key_len, f);
            std::fwrite(p + r.val_off, 1, r.val_len, f);
            std::fclose(f);
            n++;
        }
    }
    std::printf("%d seeds\n", n);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The options are tested before the argument count, because a fixture call also has three
    // arguments and would otherwise take "--mount" for a fixture name.
    if (argc == 3 && std::string(argv[1]) == "--mount")
        return mount_check(argv[2]);
    if (argc == 3 && std::string(argv[1]) == "--seeds")
        return write_seeds(argv[2]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: fsck_fixture NAME OUT.img\n       fsck_fixture --mount IMG\n"
                             "       fsck_fixture --seeds DIR\nfixtures:\n");
        for (auto &f : fsck_kit::fixtures())
            std::fprintf(stderr, "  %-16s %s\n", f.name, f.what);
        return 1;
    }
    fsck_kit::Image img;
    // Unknown names and failed builds both end here, before OUT.img is opened, so an existing file
    // keeps its contents.
    if (!fsck_kit::make_fixture(argv[1], &img)) {
        std::fprintf(stderr, "fsck_fixture: cannot build fixture %s\n", argv[1]);
        return 1;
    }
    if (!img.save(argv[2])) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
