// The device entry points and the plain device over a device node, an image
// file or the special files of a mounted volume.
#include "dev/dev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nx/core_util.h"
#include "nx/zemt_crypto.h"

// ---- Entry points -------------------------------------------------------------------------

uint32_t dev_block_size(dev_handle_t *d) { return d->dh_ops->block_size(d); }
uint64_t dev_block_count(dev_handle_t *d) { return d->dh_ops->block_count(d); }

int dev_get_features(dev_handle_t *d, uint32_t *features, uint32_t *writable, uint32_t *external)
{
    return d->dh_ops->get_features(d, features, writable, external);
}

// The flags are 0 here and DEV_REQ_DATA in the _data variants. The plain device ignores them; the
// block-cache wrapper hands them down to the handle's own slot.
int dev_read(dev_handle_t *d, uint64_t blkno, uint32_t count, void *buf, crypto_state_t *cs)
{
    return d->dh_ops->read(d, blkno, count, buf, cs, 0);
}

int dev_read_data(dev_handle_t *d, uint64_t blkno, uint32_t count, void *buf, crypto_state_t *cs)
{
    return d->dh_ops->read(d, blkno, count, buf, cs, DEV_REQ_DATA);
}

int dev_write(dev_handle_t *d, uint64_t blkno, uint32_t count, const void *buf, crypto_state_t *cs)
{
    return d->dh_ops->write(d, blkno, count, buf, cs, 0);
}

int dev_write_data(dev_handle_t *d, uint64_t blkno, uint32_t count, const void *buf, crypto_state_t *cs)
{
    return d->dh_ops->write(d, blkno, count, buf, cs, DEV_REQ_DATA);
}

int dev_barrier(dev_handle_t *d, uint32_t full_sync) { return d->dh_ops->barrier(d, full_sync); }
int dev_unmap(dev_handle_t *d, uint64_t blkno, uint64_t len) { return d->dh_ops->unmap(d, blkno, len); }
int dev_unmap_sync(dev_handle_t *d) { return d->dh_ops->unmap_sync(d); }
// For the plain device the handle is gone afterwards whatever the result, so an error here must
// not lead to a second close.
int dev_close(dev_handle_t *d) { return d->dh_ops->close(d); }
uint32_t dev_phys_block_size(dev_handle_t *d) { return d->dh_ops->phys_block_size(d); }
int dev_set_block_size(dev_handle_t *d, uint32_t bs) { return d->dh_ops->set_block_size(d, bs); }
int dev_is_writable(dev_handle_t *d) { return d->dh_ops->is_writable(d); }
int dev_is_external(dev_handle_t *d) { return d->dh_ops->is_external(d); }

// Unlike the other entry points this one accepts a null handle, which has no flags.
uint32_t dev_query_flags(dev_handle_t *d)
{
    if (!d)
        return 0;
    return d->dh_ops->query_flags(d);
}

// ---- Plain device ------------------------------------------------------------------------

namespace {

// Linux moves at most about 2 GiB per call.
constexpr size_t kMaxIo = 1u << 30;

// Whole transfer or an error: signals and short transfers are retried; a
// transfer that reaches the end of the file stops short. Returns the bytes
// moved; *err is a core error code or 0.
template <typename Byte, typename Call>
size_t transfer_full(Call call, int fd, Byte *p, size_t len, uint64_t off, int *err)
{
    // done carries over between calls: 2.5 GiB go as 1 GiB, 1 GiB and 0.5 GiB, each at off + done.
    // After an error the bytes moved before it are still returned, together with *err.
    size_t done = 0;
    *err = 0;
    while (done < len) {
        size_t n = len - done < kMaxIo ? len - done : kMaxIo;
        ssize_t r = call(fd, p + done, n, static_cast<off_t>(off + done));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            *err = core_errno_from_os(errno);
            break;
        }
        // End of file leaves *err at 0, so a caller must compare the result with len to notice it;
        // plain_read and plain_write turn the shortfall into ZE_EIO.
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return done;
}

size_t pread_full(int fd, void *buf, size_t len, uint64_t off, int *err)
{
    return transfer_full(pread, fd, static_cast<uint8_t *>(buf), len, off, err);
}

size_t pwrite_full(int fd, const void *buf, size_t len, uint64_t off, int *err)
{
    return transfer_full(pwrite, fd, static_cast<const uint8_t *>(buf), len, off, err);
}

// 6 unless [blkno, blkno + count) lies inside the device; computes the byte
// offset and length without wrapping.
int check_range(const dev_handle_t *d, uint64_t blkno, uint32_t count, uint64_t *off, size_t *len)
{
    // The first test keeps the subtraction from wrapping, where blkno + count might. With 100
    // blocks, block 98 passes with count 2 and fails with count 3; a count of 0 passes at block 99
    // but not at block 100.
    if (blkno >= d->dh_block_count || count > d->dh_block_count - blkno)
        return ZE_ENXIO;
    uint64_t o, l;
    // pread and pwrite take a signed offset, hence the bound of LLONG_MAX and not UINT64_MAX.
    if (__builtin_mul_overflow(blkno, static_cast<uint64_t>(d->dh_block_size), &o) ||
        __builtin_mul_overflow(static_cast<uint64_t>(count), static_cast<uint64_t>(d->dh_block_size), &l) ||
        o > static_cast<uint64_t>(LLONG_MAX) - l || l > SIZE_MAX)
        return ZE_ENXIO;
    *off = o;
    *len = static_cast<size_t>(l);
    return 0;
}

uint32_t plain_block_size(dev_handle_t *d) { return d->dh_block_size; }
uint64_t plain_block_count(dev_handle_t *d) { return d->dh_block_count; }
uint32_t plain_phys_block_size(dev_handle_t *d) { return d->dh_phys_block_size; }
int plain_is_writable(dev_handle_t *d) { return d->dh_writable ? 1 : 0; }
int plain_is_external(dev_handle_t *d) { return d->dh_external ? 1 : 0; }
uint32_t plain_query_flags(dev_handle_t *d) { return d->dh_flags; }

// Answers from what dev_init gathered, without asking the system again; a caller passes null for a
// value it does not want.
int plain_get_features(dev_handle_t *d, uint32_t *features, uint32_t *writable, uint32_t *external)
{
    if (features)
        *features = d->dh_features;
    if (writable)
        *writable = d->dh_writable;
    if (external)
        *external = d->dh_external;
    return 0;
}

int plain_read(dev_handle_t *d, uint64_t blkno, uint32_t count, void *buf, crypto_state_t *cs, uint32_t)
{
    uint64_t off;
    size_t len;
    int err = check_range(d, blkno, count, &off, &len);
    if (err)
        return err;
    // Without a crypto state, or with one marked unencrypted, the bytes go straight from dh_fd
    // into the caller's buffer.
    if (!cs || crypto_state_is_unencrypted(cs)) {
        size_t n = pread_full(d->dh_fd, buf, len, off, &err);
        if (err)
            return err;
        return n < len ? ZE_EIO : 0;
    }
    // Ciphertext gets a buffer of its own, so the caller's buffer receives only what
    // crypto_decrypt_blocks puts there.
    void *tmp = core_malloc(len);
    if (!tmp)
        return ZE_ENOMEM;
    // A device opened from a directory has a second descriptor, zemt, for encrypted access. A
    // single node or image leaves dh_crypto_fd at -1 and uses dh_fd for both kinds.
    int fd = d->dh_crypto_fd >= 0 ? d->dh_crypto_fd : d->dh_fd;
    size_t n = pread_full(fd, tmp, len, off, &err);
    int xerr = 0;
    if (n > 0)
        xerr = crypto_decrypt_blocks(cs, blkno * d->dh_phys_block_size, d->dh_phys_block_size, tmp, n, buf);
    core_free(tmp, len);
    // A read error outranks a short read, and that outranks a decryption error. Bytes that did
    // arrive were decrypted first, so buf may be partly filled even when the call fails.
    if (err)
        return err;
    if (n < len)
        return ZE_EIO;
    return xerr;
}

int plain_write(dev_handle_t *d, uint64_t blkno, uint32_t count, const void *buf, crypto_state_t *cs,
                uint32_t)
{
    uint64_t off;
    size_t len;
    int err = check_range(d, blkno, count, &off, &len);
    if (err)
        return err;
    if (!cs || crypto_state_is_unencrypted(cs)) {
        size_t n = pwrite_full(d->dh_fd, buf, len, off, &err);
        if (err)
            return err;
        return n < len ? ZE_EIO : 0;
    }
    void *tmp = core_malloc(len);
    if (!tmp)
        return ZE_ENOMEM;
    // The whole range is encrypted before the first write, so a crypto failure returns with the
    // device unchanged. buf is const, which is why the result needs tmp.
    err = crypto_encrypt_blocks(cs, blkno * d->dh_phys_block_size, d->dh_phys_block_size, buf, len, tmp);
    if (err) {
        core_free(tmp, len);
        return err;
    }
    int fd = d->dh_crypto_fd >= 0 ? d->dh_crypto_fd : d->dh_fd;
    size_t n = pwrite_full(fd, tmp, len, off, &err);
    core_free(tmp, len);
    if (err)
        return err;
    return n < len ? ZE_EIO : 0;
}

// Linux has no barrier-only flush: every barrier is a full sync.
int plain_barrier(dev_handle_t *d, uint32_t)
{
    if (fsync(d->dh_fd) != 0)
        return core_errno_from_os(errno);
    return 0;
}

// Unmapping succeeds without doing anything: the blocks keep their contents, and a caller must not
// expect zeros there.
int plain_unmap(dev_handle_t *, uint64_t, uint64_t) { return 0; }
int plain_unmap_sync(dev_handle_t *) { return 0; }

// Both descriptors are closed and the handle is freed even when a close fails. If both closes
// fail, the second error is the one returned.
int plain_close(dev_handle_t *d)
{
    int err = 0;
    if (d->dh_fd >= 0 && close(d->dh_fd) != 0)
        err = core_errno_from_os(errno);
    if (d->dh_crypto_fd >= 0 && close(d->dh_crypto_fd) != 0)
        err = core_errno_from_os(errno);
    core_free(d, sizeof *d);
    return err;
}

int plain_set_block_size(dev_handle_t *d, uint32_t bs)
{
    // A block size of 0 comes only from a damaged superblock.
    if (bs == 0)
        return ZE_EINVAL;
    // The capacity in bytes is divided anew, in 128 bits so that the product cannot wrap. 1001
    // blocks of 512 bytes are 512512 bytes, which gives 125 blocks of 4096; the last 512 bytes
    // drop out, and going back to 512 then gives 1000 blocks. dh_phys_block_size stays as it was.
    unsigned __int128 bytes = static_cast<unsigned __int128>(d->dh_block_size) * d->dh_block_count;
    d->dh_block_count = static_cast<uint64_t>(bytes / bs);
    d->dh_block_size = bs;
    return 0;
}

} // namespace

// The initializers are positional and must follow the member order of dev_ops_t. The entry points
// above call their slots without a null check, so only a slot that none of them uses can be null,
// like the one between unmap and unmap_sync.
const dev_ops_t dev_plain_ops = {
    plain_block_size,
    plain_block_count,
    plain_get_features,
    plain_read,
    plain_write,
    plain_barrier,
    plain_unmap,
    nullptr,
    plain_unmap_sync,
    plain_close,
    plain_phys_block_size,
    plain_set_block_size,
    plain_is_writable,
    plain_is_external,
    plain_query_flags,
};

// ---- Queries of a descriptor ---------------------------------------------------------------

uint32_t io_get_device_block_size(int fd)
{
    // The sources go from specific to general: the sector size of a block device, the block size
    // of the file system that holds an image, then the preferred I/O size from fstat. Each must be
    // positive, since io_get_num_device_blocks divides by the result.
    int ss = 0;
    if (ioctl(fd, BLKSSZGET, &ss) == 0 && ss > 0)
        return static_cast<uint32_t>(ss);
    struct statfs sfs;
    if (fstatfs(fd, &sfs) == 0 && sfs.f_bsize > 0 && static_cast<uint64_t>(sfs.f_bsize) <= UINT32_MAX)
        return static_cast<uint32_t>(sfs.f_bsize);
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_blksize > 0)
        return static_cast<uint32_t>(st.st_blksize);
    int err = core_errno_from_os(errno);
    log_err("io_get_device_block_size", __LINE__, "can't get the device block size (%s). assuming 512\n",
            core_strerror(err));
    return 512;
}

uint64_t io_get_num_device_blocks(int fd)
{
    uint32_t bs = io_get_device_block_size(fd);
    uint64_t bytes = 0;
    // BLKGETSIZE64 answers for block devices, whose st_size is 0; an image file fails it and is
    // measured by st_size below. Either division drops a partial last block: 10000 bytes at 4096
    // make 2 blocks.
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0)
        return bytes / bs;
    struct stat st;
    if (fstat(fd, &st) == 0)
        return static_cast<uint64_t>(static_cast<int64_t>(st.st_size) / static_cast<int64_t>(bs));
    int err = core_errno_from_os(errno);
    log_err("io_get_num_device_blocks", __LINE__, "can't get block count (%s)\n", core_strerror(err));
    // dev_init does not treat this as a failure, but with 0 blocks check_range refuses every read
    // and write.
    return 0;
}

namespace {

bool read_flag_file(const std::string &path)
{
    // A missing file counts as not set, which is normal on the walk in is_external, where many
    // directories have none. The e in the mode keeps the descriptor from being inherited across
    // exec.
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f)
        return false;
    char c = 0;
    bool one = std::fread(&c, 1, 1, f) == 1 && c == '1';
    std::fclose(f);
    return one;
}

bool on_external_bus(const std::string &dir)
{
    char target[PATH_MAX];
    // readlink does not terminate the string, so one byte is kept back for that. The last
    // component of the link names the bus: ../../../bus/usb gives usb.
    ssize_t n = readlink((dir + "/subsystem").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = 0;
    const char *base = std::strrchr(target, '/');
    base = base ? base + 1 : target;
    return std::strcmp(base, "usb") == 0 || std::strcmp(base, "firewire") == 0 ||
           std::strcmp(base, "thunderbolt") == 0;
}

} // namespace

int is_external(const char *sysfs_root, unsigned maj, unsigned min)
{
    char link[PATH_MAX];
    int n = std::snprintf(link, sizeof link, "%s/dev/block/%u:%u", sysfs_root, maj, min);
    if (n < 0 || static_cast<size_t>(n) >= sizeof link)
        return 0;
    // The entry under dev/block is a symbolic link. Resolving it gives the device's real place in
    // the tree, where the parent directories are the hardware it hangs on.
    char *real = realpath(link, nullptr);
    if (!real)
        return 0;
    // The root is resolved too, because the prefix test in the loop only works between two
    // resolved paths.
    char *root_real = realpath(sysfs_root, nullptr);
    std::string dir = real;
    std::string stop = root_real ? root_real : "/";
    std::free(real);
    std::free(root_real);
    // Climbs from the device towards the root, which is itself not examined. For a partition such
    // as sda/sda1 the removable file lies in the parent sda, and the link to the usb bus sits
    // higher still, so the first directory alone would miss both.
    while (dir.size() > stop.size() && dir.compare(0, stop.size(), stop) == 0) {
        if (read_flag_file(dir + "/removable") || on_external_bus(dir))
            return 1;
        size_t slash = dir.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            break;
        dir.resize(slash);
    }
    return 0;
}

// All three pointers must be valid, unlike those of plain_get_features.
int io_get_device_features(int fd, uint32_t *features, uint32_t *writable, uint32_t *external)
{
    // Linux reports no barrier-only flush, so no features.
    *features = 0;

    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) {
        int err = core_errno_from_os(errno);
        log_err("io_get_device_features", __LINE__, "can't get writable for device (%s)\n", core_strerror(err));
        *writable = 1;
    } else {
        *writable = (fl & O_ACCMODE) != O_RDONLY ? 1 : 0;
    }

    *external = 0;
    struct stat st;
    // An image file is no device and keeps external at 0, even when the disk it is stored on is an
    // external one.
    if (fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))) {
        unsigned maj = major(st.st_rdev), min = minor(st.st_rdev);
        char link[64];
        std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", maj, min);
        if (access(link, F_OK) != 0) {
            log_info("io_get_device_features", __LINE__,
                     "no device registry entry for fd %d (type 0%o, dev 0x%llx, major %u, minor %u)\n", fd,
                     static_cast<unsigned>(st.st_mode & S_IFMT), static_cast<unsigned long long>(st.st_rdev), maj,
                     min);
        } else {
            *external = static_cast<uint32_t>(is_external("/sys", maj, min));
        }
    }
    return 0;
}

// ---- Open ---------------------------------------------------------------------------------------

int dev_init(const char *path, int open_flags, dev_handle_t **out)
{
    *out = nullptr;
    dev_handle_t *d = static_cast<dev_handle_t *>(core_calloc(1, sizeof(dev_handle_t)));
    if (!d)
        return ZE_ENOMEM;
    d->dh_ops = &dev_plain_ops;
    // 0 is a valid descriptor, so the zeroed fields need -1, the value that plain_close and the
    // crypto paths take to mean not open.
    d->dh_fd = -1;
    d->dh_crypto_fd = -1;
    open_flags |= O_CLOEXEC;

    struct stat st;
    // A failing stat is not reported here: the path goes on to the plain open below, and the
    // caller gets that error.
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        char zpath[1024], npath[1024];
        int zn = std::snprintf(zpath, sizeof zpath, "%s/zemt", path);
        int nn = std::snprintf(npath, sizeof npath, "%s/nx", path);
        // A cut path would name another file.
        if (zn < 0 || nn < 0 || static_cast<size_t>(zn) >= sizeof zpath || static_cast<size_t>(nn) >= sizeof npath) {
            core_free(d, sizeof *d);
            return ZE_ENAMETOOLONG;
        }
        int err = 0;
        // Both opens are tried before either is judged, and the first error is saved at once,
        // because the later close and log calls may change errno. One descriptor alone is not
        // enough, so whichever did open is closed again.
        d->dh_crypto_fd = open(zpath, open_flags);
        if (d->dh_crypto_fd < 0)
            err = core_errno_from_os(errno);
        d->dh_fd = open(npath, open_flags);
        if (d->dh_fd < 0 && !err)
            err = core_errno_from_os(errno);
        if (d->dh_crypto_fd < 0 || d->dh_fd < 0) {
            if (d->dh_crypto_fd >= 0)
                close(d->dh_crypto_fd);
            if (d->dh_fd >= 0)
                close(d->dh_fd);
            log_err("dev_init", __LINE__, "failed to open zemt/nx special devices (%s/%s).  err %d (%s)\n", zpath,
                    npath, err, core_strerror(err));
            core_free(d, sizeof *d);
            return err;
        }
        log_info("dev_init", __LINE__, "Using %s and %s for device-io.\n", zpath, npath);
    } else {
        d->dh_fd = open(path, open_flags);
        if (d->dh_fd < 0) {
            int err = core_errno_from_os(errno);
            core_free(d, sizeof *d);
            return err;
        }
    }

    // Size and features come from dh_fd, which is nx in the directory case. The logical block size
    // starts out equal to the physical one, and dh_block_count is counted in it;
    // dev_set_block_size later changes the logical size and the count together.
    d->dh_phys_block_size = io_get_device_block_size(d->dh_fd);
    d->dh_block_size = d->dh_phys_block_size;
    d->dh_block_count = io_get_num_device_blocks(d->dh_fd);
    io_get_device_features(d->dh_fd, &d->dh_features, &d->dh_writable, &d->dh_external);
    d->dh_flags = 0;
    *out = d;
    return 0;
}
