// nxtool blockout and resize: a block-out of a range and a resize of the
// container in an image file, each through one writable mount.
//
//   nxtool blockout IMG START COUNT   COUNT "max": to the end of the container
//   nxtool resize IMG SIZE            grows the file first; truncates it after
//                                     a shrink that succeeded
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "nx/nx_blockout.h"
#include "nx/nx_mount.h"
#include "nx/options.h"

namespace {

// Blocks out a range of a container, or resizes it, through a writable mount of its image file.
// cmd_blockout parses the range, makes one call and prints the range the superblock then holds.
// cmd_resize keeps a fixed order: lengthen the file, mount, resize, unmount, and only then shorten
// the file. resize_file does the lengthening, the shortening and the undoing after a failure. Bad
// arguments return 2 and failed work returns 1.
bool parse_u64(const char *s, uint64_t *out)
{
    if (!s || !*s)
        return false;
    errno = 0;
    char *end = nullptr;
    // Base 0 accepts "0x10" as 16 and "010" as 8.
    unsigned long long v = std::strtoull(s, &end, 0);
    // errno, cleared above, shows an overflow, and *end shows trailing text as in "12x". strtoull
    // would turn "-1" into the largest value, hence the test for a minus sign.
    if (errno || *end || s[0] == '-')
        return false;
    *out = v;
    return true;
}

int mount_rw(const char *img, nx_t **nx)
{
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    int err = nx_mount(img, nullptr, &mo, nx);
    if (err)
        std::printf("mount failed: %d - %s\n", err, core_strerror(err));
    return err;
}

int resize_file(const char *img, uint64_t bytes)
{
    int fd = open(img, O_RDWR);
    // ftruncate both lengthens, with zeros, and cuts. perror runs before close so that errno is
    // still the one to report.
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) {
        std::perror(img);
        if (fd >= 0)
            close(fd);
        return 1;
    }
    close(fd);
    return 0;
}

} // namespace

int cmd_blockout(int argc, char **argv)
{
    uint64_t start = 0, count = 0;
    // "max" is tested first so that it is not parsed as a number; count gets its special value
    // below.
    if (argc != 3 || !parse_u64(argv[1], &start) ||
        (std::strcmp(argv[2], "max") != 0 && !parse_u64(argv[2], &count))) {
        std::fprintf(stderr, "usage: nxtool blockout IMG START COUNT|max\n");
        return 2;
    }
    if (!std::strcmp(argv[2], "max"))
        count = NX_BLOCK_OUT_TO_END;
    nx_t *nx = nullptr;
    if (mount_rw(argv[0], &nx))
        return 1;
    int err = nx_block_out_physical_range(nx, {start, count});
    if (err)
        std::printf("blockout failed: %d - %s\n", err, core_strerror(err));
    else
        std::printf("blocked out %llu+%llu\n", (unsigned long long)nx->nx_raw->nx_blocked_out_prange.pr_start_paddr,
                    (unsigned long long)nx->nx_raw->nx_blocked_out_prange.pr_block_count);
    nx_unmount(nx);
    return err ? 1 : 0;
}

int cmd_resize(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: nxtool resize IMG SIZE\n");
        return 2;
    }
    const char *img = argv[0];
    const uint64_t bytes = size_string_parse(argv[1]);
    if (bytes == ~0ull || bytes == 0) {
        std::fprintf(stderr, "nxtool: bad size \"%s\"\n", argv[1]);
        return 2;
    }
    struct stat st{};
    // st keeps the file's original size to the end, as the measure for undoing a growth and for
    // cutting after a shrink.
    if (stat(img, &st) != 0) {
        std::perror(img);
        return 1;
    }
    // The device must hold the grown container before the mount sees it.
    if (uint64_t(st.st_size) < bytes && resize_file(img, bytes))
        return 1;
    nx_t *nx = nullptr;
    // The file was lengthened for nothing, so it goes back to its old size.
    if (mount_rw(img, &nx)) {
        if (uint64_t(st.st_size) < bytes)
            resize_file(img, uint64_t(st.st_size));
        return 1;
    }
    const uint32_t bs = nx_block_size(nx);
    // The division rounds down: 10000000 bytes at 4096 a block are 2441 blocks.
    const uint64_t blocks = bytes / bs, before = nx->nx_raw->nx_block_count;
    int err = nx_resize(nx, blocks);
    // Read before the unmount, after which nx is gone, and also after a failure, since the checks
    // below depend on the real count.
    const uint64_t now = nx->nx_raw->nx_block_count;
    nx_unmount(nx);
    if (err) {
        std::printf("resize failed: %d - %s\n", err, core_strerror(err));
        // The growth is undone only if the container still fits the old file; cutting further
        // would remove blocks that belong to it.
        if (uint64_t(st.st_size) < bytes && now * bs <= uint64_t(st.st_size))
            resize_file(img, uint64_t(st.st_size));
        return 1;
    }
    // The cut follows the container's actual size. A shrink from 1000 to 600 blocks of 4096 bytes
    // leaves a file of 2457600 bytes.
    if (now < before && uint64_t(st.st_size) > now * bs && resize_file(img, now * bs))
        return 1;
    std::printf("resized %s: %llu blocks\n", img, (unsigned long long)now);
    return 0;
}
