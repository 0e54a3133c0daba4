// nxtool: small command-line probes of the core library for people and tests.
//
//   nxtool namehash NAME...   print the 22-bit directory-record hash of each
//                             name ("0x%06x"), or "error N" when it is invalid
//   nxtool format IMG [-s SIZE] [-o WORDS]
//                             create a container (SIZE: grow the image first)
//   nxtool mount IMG [-o WORDS] [--commit K]
//                             mount, print the chosen xid and descriptor
//                             index, commit K transactions, unmount
//   nxtool info IMG           geometry, latest checkpoint and free blocks,
//                             read without mounting
//   nxtool unmount DIR        undo a mount_zemt mount of DIR
//   nxtool blockout IMG START COUNT, nxtool resize IMG SIZE (nxtool_space.cpp)
//   nxtool mkvol, mkdir, ls, rmvol (nxtool_volume.cpp)
//   nxtool clone IMG SRC DST [-v INDEX] (nxtool_clone.cpp)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dev/dev.h"
#include "nx/checkpoint.h"
#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/jobj/name_hash.h"
#include "nx/nx_mount.h"
#include "nx/options.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/tools/records/nxtool_volume.h"
#include "platform/mounter.h"

namespace {

// Implements small probes of the core library, one function per verb, with main choosing the
// function by name. Each handler gets only the arguments after its verb, checks them itself and
// returns the exit status: 0 for success, 1 when the operation failed, 2 for bad arguments.
// namehash works on text alone, format and mount go through a container handle that they unmount
// again, and info reads the device directly. hash_run and count_free are callbacks that add to a
// total owned by the handler that passed them.
void hash_run(const uint32_t *cps, size_t bytes, void *ctx)
{
    uint32_t *crc = static_cast<uint32_t *>(ctx);
    for (size_t i = 0; i < bytes / 4; i++) {
        uint8_t le[4] = {uint8_t(cps[i]), uint8_t(cps[i] >> 8), uint8_t(cps[i] >> 16), uint8_t(cps[i] >> 24)};
        *crc = crc32c_update(*crc, le, 4);
    }
}

// Returns 2 so that handlers can write "return usage()". The text goes to stderr, which keeps
// stdout for results.
int usage()
{
    std::fprintf(stderr, "usage: nxtool namehash NAME...\n"
                         "       nxtool format IMG [-s SIZE] [-o WORDS]\n"
                         "       nxtool mount IMG [-o WORDS] [--commit K]\n"
                         "       nxtool info IMG\n"
                         "       nxtool unmount DIR\n"
                         "       nxtool blockout IMG START COUNT|max\n"
                         "       nxtool resize IMG SIZE\n"
                         "       nxtool manifest IMG [-v INDEX]\n"
                         "       nxtool mkvol IMG [-o WORDS]\n"
                         "       nxtool mkdir IMG PATH [-v INDEX]\n"
                         "       nxtool ls IMG [PATH] [-v INDEX]\n"
                         "       nxtool rmvol IMG INDEX\n"
                         "       nxtool clone IMG SRC DST [-v INDEX]\n"
                         "       nxtool put IMG HOSTFILE PATH [-v INDEX] [--over]\n"
                         "       nxtool get IMG PATH HOSTFILE [-v INDEX] [--snap NAME]\n"
                         "       nxtool snap IMG NAME [-v INDEX]\n"
                         "       nxtool snaps IMG [-v INDEX]\n"
                         "       nxtool rmsnap IMG NAME [-v INDEX]\n");
    return 2;
}

// Prints exactly one line per name, in argument order, so a caller can match output to input even
// when some names are invalid. One bad name makes the exit status 1 but does not stop the rest.
int cmd_namehash(int argc, char **argv)
{
    if (argc < 1)
        return usage();
    crc32c_init();
    int status = 0;
    for (int i = 0; i < argc; i++) {
        // The checksum starts afresh for each name, and hash_run carries it on through this
        // variable if the name arrives in several runs. No final inversion is applied: the low
        // bits are masked off as they are.
        uint32_t crc = 0xFFFFFFFF;
        int err = normalizeCaseFoldAndHash(reinterpret_cast<const uint8_t *>(argv[i]), std::strlen(argv[i]),
                                           hash_run, &crc);
        if (err) {
            std::printf("error %d\n", err);
            status = 1;
        } else {
            std::printf("0x%06x\n", crc & NAME_HASH_MASK);
        }
    }
    return status;
}

int cmd_format(int argc, char **argv)
{
    if (argc < 1)
        return usage();
    const char *img = argv[0];
    const char *words = nullptr;
    uint64_t size = 0;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-s") && i + 1 < argc) {
            size = size_string_parse(argv[++i]);
            // All ones is the parser's failure value. Zero passes, and then means the same as no
            // -s at all: the image is not touched before formatting.
            if (size == ~0ull) {
                std::fprintf(stderr, "nxtool: bad size \"%s\"\n", argv[i]);
                return 2;
            }
        } else if (!std::strcmp(argv[i], "-o") && i + 1 < argc) {
            words = argv[++i];
        } else {
            return usage();
        }
    }
    if (size) {
        int fd = open(img, O_RDWR | O_CREAT, 0644);
        // ftruncate sets the exact length, so a missing file is created and a shorter one
        // extended, but a longer one is cut to SIZE.
        if (fd < 0 || ftruncate(fd, off_t(size)) != 0) {
            std::perror(img);
            if (fd >= 0)
                close(fd);
            return 1;
        }
        close(fd);
    }
    nx_format_options_t fo;
    // Parsing a null string first gives fo its starting values; the words from -o are then applied
    // on top. cmd_mount does the same with its options.
    nx_format_options_parse(nullptr, &fo);
    if (words) {
        const char *bad = nx_format_options_parse(words, &fo);
        if (bad) {
            std::fprintf(stderr, "nxtool: unknown format option at \"%s\"\n", bad);
            return 2;
        }
    }
    nx_t *nx = nullptr;
    int err = nx_format(img, nullptr, &fo, nullptr, &nx);
    if (err)
        return 1;
    std::printf("formatted %s: block size %u, %llu blocks, xid %llu\n", img, nx_block_size(nx),
                (unsigned long long)nx->nx_raw->nx_block_count, (unsigned long long)nx->nx_raw->nx_o.o_xid);
    nx_unmount(nx);
    return 0;
}

// Mounts, reports what was chosen, then runs the requested commits one at a time. The xid and
// index are printed before the first commit, so they describe the state found at mount.
int cmd_mount(int argc, char **argv)
{
    if (argc < 1)
        return usage();
    const char *img = argv[0];
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    long commits = 0;
    for (int i = 1; i < argc; i++) {
        if (!std::strcmp(argv[i], "-o") && i + 1 < argc) {
            const char *bad = nx_mount_options_parse(argv[++i], &mo);
            if (bad) {
                std::fprintf(stderr, "nxtool: unknown mount option at \"%s\"\n", bad);
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--commit") && i + 1 < argc) {
            // Text that is not a number gives 0, and zero or a negative count makes the loop below
            // do nothing.
            commits = std::strtol(argv[++i], nullptr, 10);
        } else {
            return usage();
        }
    }
    nx_t *nx = nullptr;
    int err = nx_mount(img, nullptr, &mo, &nx);
    if (err) {
        std::printf("mount failed: %d - %s\n", err, core_strerror(err));
        return 1;
    }
    const nx_superblock_t *sb = nx->nx_raw;
    uint32_t index = nx->nx_tx_mgr ? nx->nx_tx_mgr->tm_durable_desc.start : 0;
    // The durable checkpoint covers len blocks of the descriptor ring from start, and the last of
    // them is reported. With 8 blocks, start 6 and len 4, that is (6 + 4 - 1) % 8 = 1. The test
    // for len keeps an empty range from giving start - 1; without a transaction manager the index
    // stays 0.
    if (nx->nx_tx_mgr && nx->nx_tx_mgr->tm_durable_desc.len)
        index = (index + nx->nx_tx_mgr->tm_durable_desc.len - 1) % sb->nx_xp_desc_blocks;
    std::printf("mounted %s%s%s: xid %llu, checkpoint index %u\n", img, nx->nx_readonly ? " read-only" : "",
                nx->nx_demo_mode ? " demo" : "", (unsigned long long)sb->nx_o.o_xid, index);
    int status = 0;
    // Each round opens a transaction and leaves it with TXF_COMMIT, without changing anything in
    // between. The first failure ends the loop, but the container is still unmounted and the
    // status becomes 1.
    for (long k = 0; k < commits; k++) {
        uint64_t xid = 0;
        err = tx_enter(nx, &xid);
        if (!err)
            err = tx_leave(nx, xid, TXF_COMMIT);
        if (err) {
            std::printf("commit %ld failed: %d - %s\n", k + 1, err, core_strerror(err));
            status = 1;
            break;
        }
        std::printf("committed xid %llu\n", (unsigned long long)xid);
    }
    nx_unmount(nx);
    return status;
}

// Called with each free extent; only the length matters for the total, so extents of 10 and 5
// blocks give 15.
void count_free(void *ctx, uint64_t, uint64_t n) { *static_cast<uint64_t *>(ctx) += n; }

// Prints in stages, from block 0 to the latest checkpoint to the free space, so a later failure
// leaves the earlier lines in place and only turns the status to 1. Only a device that cannot be
// opened as a container ends the command at once.
int cmd_info(int argc, char **argv)
{
    if (argc != 1)
        return usage();
    dev_handle_t *dev = nullptr;
    void *sb0 = nullptr;
    uint32_t bs = 0;
    int err = nx_dev_init(argv[0], nullptr, 1, &dev, &sb0, &bs);
    if (err) {
        std::printf("not a container: %d - %s\n", err, core_strerror(err));
        return 1;
    }
    const nx_superblock_t *m = static_cast<const nx_superblock_t *>(sb0);
    std::printf("block size %u\nblock count %llu\nblock 0 xid %llu\n", m->nx_block_size,
                (unsigned long long)m->nx_block_count, (unsigned long long)m->nx_o.o_xid);
    std::printf("descriptor area %llu+%u, data area %llu+%u\n", (unsigned long long)m->nx_xp_desc_base,
                m->nx_xp_desc_blocks, (unsigned long long)m->nx_xp_data_base, m->nx_xp_data_blocks);
    void *buf = core_calloc(1, bs);
    uint64_t paddr = 0;
    int status = 0;
    // A failed allocation is turned into an error code here, so it takes the same path as a
    // missing checkpoint and the cleanup below still runs.
    err = buf ? find_latest_superblock(dev, buf, &paddr) : ZE_ENOMEM;
    if (err) {
        std::printf("latest checkpoint: none (%d - %s)\n", err, core_strerror(err));
        status = 1;
    } else {
        const nx_superblock_t *cp = static_cast<const nx_superblock_t *>(buf);
        // The index counts from the start of the descriptor area: with a base of 1, a superblock
        // at block 5 has index 4.
        std::printf("latest xid %llu\nlatest index %llu\n", (unsigned long long)cp->nx_o.o_xid,
                    (unsigned long long)(paddr - m->nx_xp_desc_base));
        if (cp->nx_blocked_out_prange.pr_block_count)
            std::printf("blocked-out range %llu+%llu\n", (unsigned long long)cp->nx_blocked_out_prange.pr_start_paddr,
                        (unsigned long long)cp->nx_blocked_out_prange.pr_block_count);
        else
            std::printf("blocked-out range none\n");
        void *sm = nullptr;
        uint32_t sm_size = 0;
        uint64_t sm_addr = 0, free_blocks = 0;
        err = find_latest_spaceman(dev, &sm, &sm_size, &sm_addr);
        if (!err)
            err = get_free_extents_info_from_spaceman(dev, sm, sm_size, count_free, &free_blocks);
        if (err) {
            std::printf("free blocks: unknown (%d - %s)\n", err, core_strerror(err));
            status = 1;
        } else {
            std::printf("free blocks %llu\n", (unsigned long long)free_blocks);
        }
        core_free(sm, sm_size);
    }
    // Each buffer is released with the size it was obtained with, and the device is closed last,
    // after its final reader is done.
    core_free(buf, bs);
    core_free(sb0, bs);
    dev_close(dev);
    return status;
}

// Takes the directory of a mount, not an image, and asks the platform mounter to undo it.
int cmd_unmount(int argc, char **argv)
{
    if (argc != 1)
        return usage();
    int err = pf_mounter_unmount(argv[0], 0);
    if (err) {
        std::printf("unmount failed: %d - %s\n", err, core_strerror(err));
        return 1;
    }
    return 0;
}

} // namespace

// Declared outside the unnamed namespace because they are defined in other source files; inside it
// they would be separate local functions and the link would fail.
int cmd_manifest(int argc, char **argv);
int cmd_blockout(int argc, char **argv);
int cmd_resize(int argc, char **argv);

// Handlers get the arguments with program name and verb removed: "nxtool ls IMG /a" has argc 4,
// and cmd_ls sees 2 arguments with IMG as argv[0].
int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    if (std::strcmp(argv[1], "namehash") == 0)
        return cmd_namehash(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "format") == 0)
        return cmd_format(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "mount") == 0)
        return cmd_mount(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "info") == 0)
        return cmd_info(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "unmount") == 0)
        return cmd_unmount(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "manifest") == 0)
        return cmd_manifest(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "blockout") == 0)
        return cmd_blockout(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "resize") == 0)
        return cmd_resize(argc - 2, argv + 2);
    // The volume verbs (nxtool_volume.cpp); 2 asks for the usage.
    static const struct {
        const char *verb;
        int (*run)(int, char **);
    } volume_verbs[] = {{"mkvol", cmd_mkvol}, {"mkdir", cmd_mkdir}, {"ls", cmd_ls}, {"rmvol", cmd_rmvol},
                       {"clone", cmd_clone}, {"put", cmd_put}, {"get", cmd_get},
                       {"snap", cmd_snap}, {"snaps", cmd_snaps}, {"rmsnap", cmd_rmsnap}};
    for (const auto &v : volume_verbs)
        if (std::strcmp(argv[1], v.verb) == 0) {
            const int st = v.run(argc - 2, argv + 2);
            // These verbs only return 2 for bad arguments and leave the usage text to this line.
            // The handlers called above print their own message, so their 2 is passed on as it is.
            return st == 2 ? usage() : st;
        }
    return usage();
}
