/*
 * Answers size questions about an open descriptor, asking the kernel for block devices and using
 * fstat for regular files. Other file types give ENOTTY, and the output is written only on
 * success.
 */
#include "platform/disk_geometry.h"

#include <stddef.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

int pf_disk_sector_size(int fd, uint32_t *sector_size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    if (S_ISBLK(st.st_mode)) {
        int ss = 0;
        if (ioctl(fd, BLKSSZGET, &ss) != 0)
            return errno;
        if (ss <= 0)
            return EINVAL;
        *sector_size = uint32_t(ss);
        return 0;
    }
    if (!S_ISREG(st.st_mode))
        return ENOTTY;
    *sector_size = 512;
    return 0;
}

// The division rounds down, so a partial last sector is not counted: 1300 bytes in 512-byte
// sectors give 2.
int pf_disk_sector_count(int fd, uint32_t sector_size, uint64_t *count)
{
    if (sector_size == 0)
        return EINVAL;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    uint64_t bytes;
    if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            return errno;
    } else if (S_ISREG(st.st_mode)) {
        bytes = uint64_t(st.st_size);
    } else {
        return ENOTTY;
    }
    *count = bytes / sector_size;
    return 0;
}

int pf_disk_features(int, uint32_t *features)
{
    *features = 0;
    return 0;
}
