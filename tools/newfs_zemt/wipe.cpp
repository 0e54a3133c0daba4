// Removing what would make a freshly formatted device look like something
// else: the old container's superblock and checkpoint descriptors (a stale
// checkpoint there could be taken for the newest one), then every signature
// the platform's prober knows (file systems, partition tables, RAID labels).
#include <blkid/blkid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "nx/core_errors.h"
#include "nx/nx.h"
#include "tools/newfs_zemt/newfs_zemt.h"

namespace {

// The descriptor area is a tree rather than a range when this bit is set.
constexpr uint32_t kXpAreaIsTree = 0x80000000u;

int device_size(int fd, uint64_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return core_errno_from_os(errno);
    if (S_ISBLK(st.st_mode)) {
        if (ioctl(fd, BLKGETSIZE64, size) != 0)
            return core_errno_from_os(errno);
        return 0;
    }
    *size = uint64_t(st.st_size);
    return 0;
}

int zero_range(int fd, uint64_t off, uint64_t len)
{
    std::vector<uint8_t> zeros(1 << 20);
    while (len) {
        size_t n = len < zeros.size() ? size_t(len) : zeros.size();
        ssize_t w = pwrite(fd, zeros.data(), n, off_t(off));
        if (w <= 0)
            return w < 0 ? core_errno_from_os(errno) : ZE_EIO;
        off += uint64_t(w);
        len -= uint64_t(w);
    }
    return 0;
}

// Block 0, and when it held a container superblock the checkpoint
// descriptor area it names, as far as the device reaches.
int wipe_container(int fd, uint64_t dev_size)
{
    nx_superblock_t sb;
    bool container = dev_size >= sizeof sb && pread(fd, &sb, sizeof sb, 0) == ssize_t(sizeof sb) &&
                     sb.nx_magic == NX_MAGIC;
    uint32_t bs = NX_DEFAULT_BLOCK_SIZE;
    if (container && sb.nx_block_size >= NX_MIN_BLOCK_SIZE && sb.nx_block_size <= NX_MAX_BLOCK_SIZE &&
        (sb.nx_block_size & (sb.nx_block_size - 1)) == 0)
        bs = sb.nx_block_size;
    else
        container = false;
    if (int e = zero_range(fd, 0, bs < dev_size ? bs : dev_size))
        return e;
    if (!container || (sb.nx_xp_desc_blocks & kXpAreaIsTree))
        return 0;
    uint64_t base = sb.nx_xp_desc_base, count = sb.nx_xp_desc_blocks;
    uint64_t blocks = dev_size / bs;
    if (base >= blocks)
        return 0;
    if (count > blocks - base)
        count = blocks - base;
    return zero_range(fd, base * bs, count * bs);
}

int wipe_signatures(int fd)
{
    blkid_probe pr = blkid_new_probe();
    if (!pr)
        return ZE_ENOMEM;
    int err = 0;
    if (blkid_probe_set_device(pr, fd, 0, 0) != 0) {
        err = ZE_EIO;
    } else {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_MAGIC | BLKID_SUBLKS_BADCSUM);
        blkid_probe_enable_partitions(pr, 1);
        blkid_probe_set_partitions_flags(pr, BLKID_PARTS_MAGIC | BLKID_PARTS_FORCE_GPT);
        while (blkid_do_probe(pr) == 0)
            if (blkid_do_wipe(pr, 0) != 0) {
                err = ZE_EIO;
                break;
            }
    }
    blkid_free_probe(pr);
    if (!err)
        fsync(fd);
    return err;
}

} // namespace

int wipe_device(int fd)
{
    uint64_t size = 0;
    if (int e = device_size(fd, &size))
        return e;
    if (int e = wipe_container(fd, size))
        return e;
    return wipe_signatures(fd);
}
