// The conversion driver: opens the device, refuses one that already holds a
// container, chooses the volume manager, opens the slices, lays the
// container into HFS Plus free space, converts every slice into a volume and,
// unless this is a dry run, writes block 0. Until block 0 is written the HFS
// Plus volume stays intact; after it the container is whole.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "hfs/hfs2zemt.h"
#include "hfs/hfs2zemt_records.h"
#include "hfs/hfs2zemt_state.h"
#include "hfs/hfs_btree.h"
#include "hfs/hfs_dev_io.h"
#include "hfs/hfs_io.h"
#include "hfs/hfs_unicode.h"
#include "hfs/hfs_vol.h"
#include "hfs/vm.h"
#include "nx/checkpoint.h"
#include "nx/obj/obj_cache.h"
#include "nx/core_errors.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx_mount.h"
#include "nx/options.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "nx/zemt_mount.h"
#include "platform/crypto_mount.h"
#include "platform/disk_geometry.h"
#include "platform/fsctl.h"
#include "platform/mount_args.h"
#include "platform/partition_map.h"


namespace {

constexpr char kModule[] = "hfs/hfs2zemt";

// Each failure site hands one of these numbers to convert_fail together with the module name and
// line, so the number names the step that failed. The values are set by hand and have gaps;
// renumbering them would change what a reported failure means. A few cover several steps:
// LOC_NO_VM stands for no usable manager, no memory for the slice array and a failed prepare.
enum : int {
    LOC_OPEN = 7,
    LOC_SECTOR_SIZE = 8,
    LOC_SECTOR_COUNT = 9,
    LOC_NO_VM = 23,
    LOC_FREE_EXTENT = 35,
    LOC_WIPE_VM = 36,
    LOC_JIB_MISSING = 37,
    LOC_JOURNAL_MISSING = 38,
    LOC_JIB_FRAGMENTED = 39,
    LOC_JIB_LOCATION = 40,
    LOC_JIB_LENGTH = 41,
    LOC_JIB_READ = 42,
    LOC_JOURNAL_FRAGMENTED = 44,
    LOC_JOURNAL_LOCATION = 45,
    LOC_JOURNAL_SIZE = 46,
    LOC_JOURNAL_READ = 47,
    LOC_JOURNAL_MAGIC = 48,
    LOC_JOURNAL_NOT_EMPTY = 49,
    LOC_JIB_WRITE = 50,
    LOC_ALT_HEADER = 51,
    LOC_SB_READ = 52,
    LOC_SB_SHORT = 53,
    LOC_PMAP_OPEN = 54,
    LOC_PMAP_READ = 55,
    LOC_DIR_HARD_LINK = 56,
    LOC_CONV_CTX = 57,
    LOC_NEWFS = 58,
    LOC_MKDIR = 59,
    LOC_MOUNT_START = 60,
    LOC_MOUNT_WAIT = 61,
    LOC_MOUNT_SIGNAL = 62,
    LOC_MOUNT_STATUS = 63,
    LOC_REOPEN = 65,
    LOC_CRYPTO_OPEN = 66,
    LOC_NX_FORMAT = 69,
    LOC_SPACE_FORMAT = 70,
    LOC_TX_SLICE = 71,
    LOC_SPACE_SLICE = 72,
    LOC_SPACE_ALL = 73,
    LOC_SPACE_UNMOUNT = 74,
    LOC_SPACE_AFTER = 75,
    LOC_COMPLETE = 76,
    LOC_JIB_BARRIER = 116,
    LOC_VM_FREE = 120,
    LOC_KEYLOCKER = 122,
    LOC_FINISH_FINALIZE = 123,
    LOC_VM_WIPE = 128,
    LOC_VM_FREE_EXTENT = 129,
    LOC_OPEN_SLOT = 130,
    LOC_NO_OPEN = 131,
};

// Compared with strcasecmp in already_converted, so the letter case in which the partition map
// delivers its type text does not matter.
constexpr char kContainerPartitionType[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";
constexpr uint32_t kJournalMagic = 0x4a4e4c78, kJournalEndian = 0x12345678;

// Fills probe slot 0 and does nothing. The manager pointer stays null, so the probe loop in
// convert_device moves on to dazu_open.
void empty_probe(int, uint64_t, uint32_t, uint64_t, vm_ops **) {}

// Argument for free_vm_metadata_cb, which serves two passes over the same ranges. With wipe false
// it frees the blocks in the container under xid; with wipe true it writes zeros over them and xid
// is not looked at, which is why the second pass sets it to 0.
struct vm_cb_arg {
    hfs2zemt_ctx *ctx;
    bool wipe;
    uint64_t xid;
};

// Makes conversion_cleanup run once, although it is called directly at the end of a run and may be
// called again through atexit.
bool g_cleanup_done = false;
bool g_cleanup_registered = false;

void cleanup_at_exit() { conversion_cleanup(); }

const char *now() { return hfs_now_text(); }

// Free blocks of the container in bytes.
int space_free(hfs2zemt_ctx *ctx, uint64_t *free_bytes)
{
    uint32_t bs;
    uint64_t total, reserve, quota, free_blocks, used;
    int err = spaceman_info(ctx->container, &bs, &total, &reserve, &quota, &free_blocks, &used);
    if (err) {
        std::fprintf(stderr, "Error %d from spaceman_info\n", err);
        return err;
    }
    *free_bytes = free_blocks * bs;
    return 0;
}

// Prints the container's free space, also as a share of the device, and does no work at all in a
// quiet run. The location tells convert_fail which of the callers was asking. The percentage is
// whole-number division: 30 GB free of 40 GB gives 3000 / 40 = 75, and a device size of 0 gives 0
// instead of a division by zero.
void print_space(hfs2zemt_ctx *ctx, int location)
{
    if (!g_hfs_settings.verbose)
        return;
    uint64_t f;
    int err = space_free(ctx, &f);
    if (err)
        convert_fail(kModule, __LINE__, location, err);
    uint64_t pct = ctx->device_size ? f * 100 / ctx->device_size : 0;
    std::printf("    %'llu bytes free (%llu%%)\n", static_cast<unsigned long long>(f),
                static_cast<unsigned long long>(pct));
}

// ---- Dazu conversion mount --------------------------------------------------------------------

void conversion_mount(hfs2zemt_ctx *ctx, const char *given_path)
{
    // open_device made crypto_fd with dup, and an flock lock belongs to the shared open file, so
    // the exclusive lock is released when both descriptors are closed. Closing just one would
    // leave it in force and the shared lock taken below would be refused.
    if (ctx->plain_fd >= 0)
        close(ctx->plain_fd);
    if (ctx->crypto_fd >= 0)
        close(ctx->crypto_fd);
    ctx->plain_fd = ctx->crypto_fd = -1;
    ctx->dh.dh_fd = ctx->dh.dh_crypto_fd = -1;
    // Registered before the directory and the mount exist, so a run that ends through exit() from
    // here on still unmounts and removes what it made.
    if (!g_cleanup_registered) {
        g_cleanup_registered = true;
        std::atexit(cleanup_at_exit);
    }
    if (!ctx->mount_path) {
        char dir[64];
        std::snprintf(dir, sizeof dir, "/tmp/hfs2zemt.%d", int(getpid()));
        // Private to this run: nobody else may plant "zemt" in it.
        if (mkdir(dir, 0700) != 0) {
            std::perror("mkdir for fake mount");
            convert_fail(kModule, __LINE__, LOC_MKDIR, errno);
        }
        // This copy is owned by the context and freed by conversion_cleanup, unlike a path taken
        // from the settings. The flag beside it lets cleanup remove the directory, so one supplied
        // by the user is left in place.
        ctx->mount_path = strdup(dir);
        ctx->mount_dir_created = 1;
    }
    char *argv[] = {const_cast<char *>("mount_zemt"), const_cast<char *>("-C"), const_cast<char *>(given_path),
                    ctx->mount_path, nullptr};
    // Runs mount_zemt and waits for it, so the file "zemt" can be opened right after. The failing
    // cases below have no break: they depend on convert_fail not returning, otherwise one failure
    // would run on into the next case.
    pf_crypto_mount_result r = pf_crypto_spawn_wait(pf_crypto_mount_cfg(), argv);
    switch (r.stage) {
    case PF_CM_OK:
        break;
    case PF_CM_SPAWN_FAILED:
        std::fprintf(stderr, "mount_zemt: %s\n", std::strerror(r.err));
        convert_fail(kModule, __LINE__, LOC_MOUNT_START, r.err);
    case PF_CM_WAIT_FAILED:
        std::fprintf(stderr, "waitpid(mount_zemt) failed (pid=%d, errno=%d)\n", int(r.pid), r.err);
        convert_fail(kModule, __LINE__, LOC_MOUNT_WAIT, r.err);
    case PF_CM_ABNORMAL:
        std::fprintf(stderr, "mount_zemt didn't exit?\n");
        convert_fail(kModule, __LINE__, LOC_MOUNT_SIGNAL, HFS_ERR_MOUNT_SIGNAL);
    case PF_CM_EXIT_STATUS:
        std::fprintf(stderr, "mount_zemt exit status %d\n", r.status);
        convert_fail(kModule, __LINE__, LOC_MOUNT_STATUS, HFS_ERR_MOUNT_STATUS);
    }
    int fd = open(ctx->device_path, O_RDWR | O_CLOEXEC);
    // A shared lock is asked for here, where open_device took an exclusive one, so another holder
    // of a shared lock on the device does not make this fail. LOCK_NB turns a conflict into an
    // error at once instead of a wait.
    if (fd < 0 || flock(fd, LOCK_SH | LOCK_NB) != 0) {
        int e = errno;
        std::fprintf(stderr, "reopening %s: %s\n", ctx->device_path, std::strerror(e));
        convert_fail(kModule, __LINE__, LOC_REOPEN, e);
    }
    ctx->plain_fd = fd;
    std::string zpath = std::string(ctx->mount_path) + "/zemt";
    int cfd = open(zpath.c_str(), O_RDWR | O_CLOEXEC);
    if (cfd < 0) {
        int e = errno;
        std::fprintf(stderr, "%s: %s\n", zpath.c_str(), std::strerror(e));
        convert_fail(kModule, __LINE__, LOC_CRYPTO_OPEN, e);
    }
    struct stat a, b;
    // The stand-in mount links image files: the same inode as the plain
    // descriptor, whose shared lock an exclusive one would never get.
    bool same = fstat(fd, &a) == 0 && fstat(cfd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    // If either fstat fails, same is false and the exclusive lock is attempted. On failure cfd is
    // closed here, because the context does not own it until the assignment at the end and cleanup
    // would not know of it.
    if (!same && flock(cfd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        std::fprintf(stderr, "%s: %s\n", zpath.c_str(), std::strerror(e));
        close(cfd);
        convert_fail(kModule, __LINE__, LOC_CRYPTO_OPEN, e);
    }
    ctx->crypto_fd = cfd;
}

// Writes 36 characters and a terminating null, 37 bytes in all; the buffer must have room for the
// 40 bytes named as the limit.
void uuid_text(const uint8_t *u, char *out)
{
    std::snprintf(out, 40, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1], u[2],
                  u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

// Tells the conversion mount which volume the encrypted writes through its
// crypto file belong to.
// One block of the container for the key locker the driver keeps for the
// protected volumes, recorded in the superblock in the same transaction.
int allocate_keylocker_space(nx_t *nx)
{
    uint64_t xid = 0;
    // The allocation and the superblock change share one transaction, so a checkpoint cannot hold
    // the block as allocated without also recording where it is. Once entered, the transaction is
    // left even when the allocation fails, and the allocation's error takes precedence over one
    // from leaving.
    int err = tx_enter(nx, &xid);
    if (err)
        return err;
    uint64_t paddr = 0;
    err = spaceman_alloc(nx, 0, 1, xid, &paddr, nullptr);
    if (!err)
        nx->nx_raw->nx_keylocker = {paddr, 1};
    int lerr = tx_leave(nx, xid, 0);
    return err ? err : lerr;
}

// Passes the container's and the volume's UUID, the container offset and the key locker range to
// the conversion mount through an ioctl on crypto_fd. convert_device calls it for a protected
// volume before zemt_newfs, so the mount knows the volume before anything is written for it.
void send_conv_ctx(hfs2zemt_ctx *ctx, nx_t *nx, const uint8_t *vol_uuid, bool finalize)
{
    conv_ctx_args_t a{};
    std::memcpy(a.cc_nx_uuid, nx->nx_raw->nx_uuid, 16);
    std::memcpy(a.cc_vol_uuid, vol_uuid, 16);
    a.cc_container_offset = ctx->container_offset;
    const bool had_range = nx->nx_raw->nx_keylocker.pr_block_count != 0;
    // A finalizing run allocates the key locker block at the first protected volume. For the next
    // one the recorded count is 1, so the same range is passed again and no second block is taken.
    // A dry run allocates nothing and passes whatever the superblock holds.
    if (finalize && !had_range) {
        if (int err = allocate_keylocker_space(nx)) {
            std::fprintf(stderr, "allocate_keylocker_space: %s\n", core_strerror(err));
            convert_fail(kModule, __LINE__, LOC_KEYLOCKER, err);
        }
    }
    a.cc_keylocker_start = nx->nx_raw->nx_keylocker.pr_start_paddr;
    a.cc_keylocker_count = nx->nx_raw->nx_keylocker.pr_block_count;
    a.cc_mode = finalize ? ZEMT_CONV_CTX_FINALIZE : ZEMT_CONV_CTX_DRY_RUN;
    if (g_hfs_settings.verbose)
        std::printf("    Preparing encryption: offset=%llu (0x%llx)\n", (unsigned long long)a.cc_container_offset,
                    (unsigned long long)a.cc_container_offset);
    if (had_range) {
        if (int err = tx_complete(nx, TXF_FULL_SYNC))
            std::fprintf(stderr, "tx_complete: %s\n", core_strerror(err));
    }
    if (pf_ffsctl(ctx->crypto_fd, ZEMTIOC_SET_CONV_CTX, &a, 0) != 0) {
        int e = errno;
        std::fprintf(stderr, "ZEMTIOC_SET_CONV_CTX: %s\n", std::strerror(e));
        convert_fail(kModule, __LINE__, LOC_CONV_CTX, e);
    }
}

// ---- Already a container? -----------------------------------------------------------------------

bool already_converted(hfs2zemt_ctx *ctx)
{
    int dupfd = dup(ctx->plain_fd);
    std::string scheme;
    std::vector<pf_partition> parts;
    // A failed dup is turned into PF_PMAP_OPEN_FAILED, so it is reported along the same path as a
    // device the probe could not open.
    int err = dupfd >= 0 ? pf_partition_probe(dupfd, &scheme, &parts) : PF_PMAP_OPEN_FAILED;
    if (dupfd >= 0)
        close(dupfd);
    bool converted = false;
    if (err == PF_PMAP_OPEN_FAILED) {
        std::fprintf(stderr, "pf_partition_probe: cannot open %s (error %d)\n", ctx->device_path, err);
        convert_fail(kModule, __LINE__, LOC_PMAP_OPEN, err);
    } else if (err == PF_PMAP_NO_MAP) {
        if (g_hfs_settings.verbose)
            std::printf("No partition map found\n");
    } else if (err) {
        convert_fail(kModule, __LINE__, LOC_PMAP_READ, err);
    } else if (scheme == "GPT") {
        for (const pf_partition &p : parts)
            if (strcasecmp(p.type.c_str(), kContainerPartitionType) == 0)
                converted = true;
    } else if (g_hfs_settings.verbose) {
        std::printf("No GPT partition map found\n");
    }
    // Raw devices take reads in whole sectors, so the read grows with the sector size: 4096 bytes
    // for 512-byte sectors, 8192 for a sector size of 8192.
    size_t want = ctx->sector_size > 4096 ? ctx->sector_size : 4096;
    std::vector<uint8_t> buf(want);
    int oe = 0;
    size_t got = hfs_pread_full(ctx->plain_fd, buf.data(), want, 0, &oe);
    if (oe) {
        std::fprintf(stderr, "is_ZEMT: error %d reading superblock\n", oe);
        convert_fail(kModule, __LINE__, LOC_SB_READ, oe);
    }
    if (got != want) {
        std::fprintf(stderr, "is_ZEMT: expected %zu bytes, got %zd\n", want, ssize_t(got));
        convert_fail(kModule, __LINE__, LOC_SB_SHORT, HFS_ERR_SHORT_READ);
    }
    const nx_superblock_t *sb = reinterpret_cast<const nx_superblock_t *>(buf.data());
    // The order of the tests matters. The block size read from the device must lie within the
    // buffer before it is handed to the sanity check, which would otherwise be told of a block
    // longer than the bytes that were read.
    if (sb->nx_magic == NX_MAGIC && sb->nx_block_size >= NX_MIN_BLOCK_SIZE && sb->nx_block_size <= want &&
        nx_superblock_sanity_check(sb, sb->nx_block_size, 1) == 0)
        converted = true;
    return converted;
}

// ---- Phase 12 ----------------------------------------------------------------------------------------

int hfs_free_metadata(hfs2zemt_ctx *ctx, hfs_vol *vol)
{
    zemt_t *fs = vol->fs;
    int loc = 0;
    // Symlink blocks come first because finding them means reading the catalog, whose own blocks
    // are freed further down.
    int err = hfs_btree_scan(vol->catalog, hfs_free_symlinks_block_invoke, vol, &loc);
    if (err) {
        std::fprintf(stderr, "Error %d freeing symlink blocks\n", err);
        return err;
    }
    uint64_t xid = 0;
    err = fs_tx_enter(fs, FS_TX_DELETE, 8, 0, &xid);
    if (err) {
        std::fprintf(stderr, "hfs_free_metadata: tx_enter failed: %d\n", err);
        return err;
    }
    auto fail = [&](const char *fmt, int e) {
        std::fprintf(stderr, fmt, e);
        return e;
    };
    // With Dazu the volume's first block can lie anywhere in the container, so it is mapped and
    // then freed. Two results are passed over without error: a place outside the container, and
    // address 0, which now holds the container's superblock and must stay allocated.
    if (ctx->vm->kind == VM_KIND_DAZU) {
        uint64_t z = 0, c = 0;
        int e = hfs_to_zemt_checked(vol, 0, vol->block_size, &z, &c);
        if (e && e != HFS_ERR_OUTSIDE_CONTAINER)
            err = fail("hfs_free_metadata: hfs_to_zemt returned error %d for volume header address mapping\n", e);
        else if (!e && z != 0 && (e = free_hfs_extent(vol, fs, 0, 1, xid)) != 0)
            err = fail("hfs_free_metadata: hfs_free_extent returned error %d for volume header\n", e);
    }
    if (!err) {
        // The alternate volume header starts 1024 bytes before the end of the volume. With
        // 512-byte blocks that takes the last two blocks; with larger ones it lies inside the last
        // block. A volume of 1000 blocks of 4096 bytes thus frees block 999, while 1000 blocks of
        // 512 bytes free 998 and 999.
        uint32_t n = vol->block_size == 512 ? 2 : 1;
        int e = free_hfs_extent(vol, fs, vol->total_blocks - n, n, xid);
        if (e)
            err = fail("hfs_free_metadata: hfs_free_extent returned error %d for freeing blocks of alternate volume "
                       "header\n",
                       e);
    }
    // Missing streams are null and skipped. The journal is usually null by now: hfs_check_journal
    // clears the pointer after freeing its blocks, which prevents a second free here, and also
    // when a non-empty journal is kept by force, which leaves those blocks allocated.
    struct item {
        hfs_stream *s;
        const char *msg;
    } items[] = {
        {vol->journal, "Error %d freeing blocks for journal\n"},
        {vol->journal_info, "Error %d freeing blocks for journal info block\n"},
        {vol->allocation, "Error %d freeing blocks for volume bitmap\n"},
        {vol->catalog ? &vol->catalog->stream : nullptr, "Error %d freeing blocks for Catalog B-tree\n"},
        {vol->attributes ? &vol->attributes->stream : nullptr, "Error %d freeing blocks for Attributes B-tree\n"},
        {vol->hotfiles, "Error %d freeing blocks for Hot Files B-tree\n"},
        {vol->extents ? &vol->extents->stream : nullptr, "Error %d freeing blocks for Extents B-tree\n"},
    };
    for (const item &it : items) {
        if (err || !it.s)
            continue;
        int e = free_hfs_stream_extents(it.s, fs, xid);
        if (e)
            err = fail(it.msg, e);
    }
    if (!err) {
        // Blocks of large extended attributes belong to no stream in the table above, so they come
        // from a list kept with the slice's state.
        for (const hfs_extent &e : hfs_slice_state(vol).large_ea) {
            int r = free_hfs_extent(vol, fs, e.start_block, e.block_count, xid);
            if (r) {
                err = fail("Error %d freeing blocks for large extended attributes\n", r);
                break;
            }
        }
    }
    // Reached on success and on failure alike, because a transaction left open would hold up the
    // commit that follows.
    int lerr = fs_tx_leave(fs, FS_TX_DELETE, 8, 0, xid);
    if (lerr)
        std::fprintf(stderr, "hfs_free_metadata: tx_leave failed: %d\n", lerr);
    return err ? err : lerr;
}

// Commits what is open and waits for it to be on the device: 0, or the
// first failure (a failed checkpoint leaves the manager's error behind).
int make_durable(hfs2zemt_ctx *ctx, const char *what)
{
    nx_t *nx = ctx->container;
    int e = tx_finish(nx, TXF_WAIT);
    // tx_finish can return 0 although a checkpoint failed earlier, so the manager's own failure
    // mark is checked too. The device barrier comes last and is skipped after an error, when there
    // is no complete commit to make durable.
    if (!e && nx->nx_tx_mgr && nx->nx_tx_mgr->tm_failed)
        e = nx->nx_tx_mgr->tm_failed;
    if (!e)
        e = dev_barrier(&ctx->dh, 1);
    if (e)
        std::fprintf(stderr, "%s: transactions could not be made durable (error %d)\n", what, e);
    return e;
}

void print_slice_counters(hfs2zemt_ctx *ctx, hfs_vol *v, uint32_t i, time_t started)
{
    std::printf("%.24s: Done converting slice #%u\n", now(), i);
    std::printf("    %'9u files\n", v->n_files);
    std::printf("    %'9u folders\n", v->n_folders);
    std::printf("    %'9u symlinks\n", v->n_symlinks);
    std::printf("    %'9u hard link inodes\n", v->n_hardlink_inodes);
    std::printf("    %'9u hard links\n", v->n_hardlinks);
    // Crypto state records are counted among the inline attributes as well, so they are taken off
    // here and shown on their own line. With 12 inline and 5 crypto states this prints 7; the
    // comparison keeps the unsigned difference from wrapping when the second count is larger.
    std::printf("    %'9u inline EAs\n", v->n_inline_eas >= v->n_crypto_states ? v->n_inline_eas - v->n_crypto_states : 0);
    std::printf("    %'9u extent-based EAs\n", v->n_fork_eas);
    std::printf("    %'9u extent-based EA overflow records\n", v->n_overflow_eas);
    std::printf("    %'9u crypto state records\n", v->n_crypto_states);
    static const char *const cls[7] = {"0", "A", "B", "C", "D", "E", "F"};
    for (int c = 0; c < 7; c++)
        std::printf("        %'9u class %s\n", v->n_class[c], cls[c]);
    std::printf("    Conversion took %ld seconds\n", long(std::time(nullptr) - started));
    (void)ctx;
}

} // namespace

// ---- Public pieces ----------------------------------------------------------------------------

int open_device(const char *path, int *fd, int *crypto_fd, vm_ops **ops)
{
    if (*fd >= 0)
        return 0;
    int f = open(path, O_RDWR | O_CLOEXEC);
    if (f >= 0 && flock(f, LOCK_EX | LOCK_NB) != 0) {
        // close can change errno, so the reason the lock failed is saved across it for the message
        // below.
        int e = errno;
        close(f);
        f = -1;
        errno = e;
    }
    if (f < 0) {
        int e = errno;
        std::fprintf(stderr, "%s: Cannot open device: %s\n", path, std::strerror(e));
        convert_fail(kModule, __LINE__, LOC_OPEN, e);
    }
    *fd = f;
    *crypto_fd = dup(f);
    *ops = nullptr;
    return 0;
}

// Gives back everything the run holds, in an order that matters: descriptors first, then the
// mount, its directory, the path string and last the manager. It must cope with a run that stopped
// at any point, hence the tests for a missing context, slice array, manager or path.
void conversion_cleanup(void)
{
    if (g_cleanup_done)
        return;
    g_cleanup_done = true;
    hfs2zemt_ctx *ctx = g_hfs_ctx;
    if (!ctx)
        return;
    // The array is tested as well as the count, since the count is set before the array is
    // allocated. Entries that were not opened hold -1 and are skipped.
    for (uint32_t i = 0; ctx->slices && i < ctx->slice_count; i++) {
        hfs_vol *v = &ctx->slices[i];
        if (v->fd >= 0 && close(v->fd) != 0)
            std::fprintf(stderr, "close(hfs[%u]): %s\n", i, std::strerror(errno));
        v->fd = -1;
    }
    // crypto_fd may be a file inside the conversion mount, and an open file would keep that mount
    // busy, so it is closed before the unmount below.
    if (ctx->crypto_fd >= 0 && close(ctx->crypto_fd) != 0)
        std::perror("close(crypto_fd)");
    if (ctx->plain_fd >= 0 && close(ctx->plain_fd) != 0)
        std::perror("close(plain_fd)");
    ctx->crypto_fd = ctx->plain_fd = -1;
    ctx->dh.dh_fd = ctx->dh.dh_crypto_fd = -1;
    if (ctx->mount_path) {
        if (ctx->vm && ctx->vm->kind == VM_KIND_DAZU) {
            if (g_hfs_settings.verbose)
                std::printf("Unmounting ZEMT conversion mount\n");
            if (int e = pf_crypto_unmount(ctx->mount_path))
                std::fprintf(stderr, "unmount: %s\n", std::strerror(e));
        }
        if (ctx->mount_dir_created && rmdir(ctx->mount_path) != 0)
            std::perror("rmdir");
        // A path from the settings is only borrowed and must not be freed; comparing the pointers
        // tells it from the copy made in conversion_mount. This comes after unmount and rmdir,
        // which still need the text.
        if (ctx->mount_path != g_hfs_settings.mount_path)
            std::free(ctx->mount_path);
        ctx->mount_path = nullptr;
    }
    if (ctx->vm && ctx->vm->cleanup)
        ctx->vm->cleanup(ctx->vm, 0, g_hfs_settings.finalize);
}

// Called for catalog records starting at the private folder that holds directory hard links. The
// first record with a name proves that such a link exists, and the conversion is refused through
// convert_fail. Nothing is returned on that path, so the call must not return.
int detect_dir_hard_link(void *arg, const hfs_record *rec, int *stop)
{
    hfs_vol *vol = static_cast<hfs_vol *>(arg);
    // Catalog keys are sorted by parent ID, which stands at byte 2 of the key. The first record
    // with another parent therefore means the folder's contents are finished and the scan can
    // stop.
    if (rec->key_len < 8 || be32(rec->key, 2) != vol->dir_private_dir_id) {
        *stop = 1;
        return 0;
    }
    // An empty name marks the folder's own thread record, which exists even when the folder is
    // empty, so it does not count as a link.
    uint32_t units = be16(rec->key, 6);
    if (units == 0)
        return 0;
    if (g_hfs_settings.verbose) {
        uint8_t name[1024];
        size_t len = sizeof name - 1;
        // The length from the key is limited to the characters the record really has room for, so
        // the conversion does not read past it. With a key length of 28 that is (28 - 8) / 2 = 10
        // characters.
        units = std::min<uint32_t>(units, (rec->key_len - 8) / 2);
        bool ok = hfs_utf16_to_utf8(reinterpret_cast<const uint16_t *>(rec->key + 8), units, name, &len) == 0;
        std::printf("Found record in directory hard link private directory: (name=%s, record type=%u)\n",
                    ok ? std::string(reinterpret_cast<char *>(name), len).c_str() : "?",
                    rec->data_len >= 2 ? be16(rec->data) : 0);
    }
    std::fprintf(stderr, "Cannot convert HFS volumes with directory hard links.\n");
    convert_fail(kModule, __LINE__, LOC_DIR_HARD_LINK, ZE_ENOTSUP);
}

// Handles one range of the volume manager's metadata, in one of two ways chosen by the argument.
// convert_device first runs it to free the ranges in the container, before block 0 is written, and
// afterwards to overwrite them with zeros. Errors end in convert_fail, so the iteration sees 0
// from each call that returns.
int free_vm_metadata_cb(vm_metadata_range *, void *arg, uint64_t offset, uint64_t length, uint32_t kind)
{
    vm_cb_arg *a = static_cast<vm_cb_arg *>(arg);
    hfs2zemt_ctx *ctx = a->ctx;
    if (a->wipe) {
        // The wipe is limited to ranges of kind 1, while the freeing pass below takes ranges of
        // every kind.
        if (kind != 1)
            return 0;
        std::vector<uint8_t> zeros;
        // The buffer is as long as the whole range, so running out of memory is a real
        // possibility; it is caught and reported as an ordinary error instead of leaving as an
        // exception.
        try {
            zeros.assign(length, 0);
        } catch (...) {
            std::fprintf(stderr, "Error %d trying to overwrite metadata at offset %lld length %lld\n", ZE_ENOMEM,
                         (long long)offset, (long long)length);
            convert_fail(kModule, __LINE__, LOC_VM_WIPE, ZE_ENOMEM);
        }
        int err = vol_write(ctx, ctx->plain_fd, zeros.data(), offset, length);
        if (err) {
            std::fprintf(stderr, "Error %d trying to overwrite metadata at offset %lld length %lld\n", err,
                         (long long)offset, (long long)length);
            convert_fail(kModule, __LINE__, LOC_VM_WIPE, err);
        }
        return 0;
    }
    uint32_t bs = nx_block_size(ctx->container);
    // The length is rounded up to whole blocks so that a partly used last block is freed too: with
    // 4096-byte blocks, 5000 bytes give (5000 + 4095) / 4096 = 2 blocks.
    uint64_t start = offset / bs, count = (length + bs - 1) / bs;
    int err = spaceman_free(ctx->container, start, count, a->xid);
    if (err) {
        std::fprintf(stderr, "Error %d freeing extent [start=%lu, count=%lu]\n", err, (unsigned long)start,
                     (unsigned long)count);
        convert_fail(kModule, __LINE__, LOC_VM_FREE_EXTENT, err);
    }
    return 0;
}

// Frees a run of HFS Plus blocks in the container, within the caller's transaction. The run may be
// scattered once mapped, so it is handled piece by piece. Mapping errors are returned to the
// caller, while a failed spaceman_free ends in convert_fail.
int free_hfs_extent(hfs_vol *vol, zemt_t *fs, uint64_t first, uint64_t count, uint64_t xid)
{
    nx_t *nx = fs->zm_nx;
    uint32_t bs = nx_block_size(nx);
    uint64_t off = first * vol->block_size, len = count * vol->block_size;
    for (uint64_t done = 0; done < len;) {
        uint64_t z = 0, c = 0;
        // Maps the rest of the run and reports in c how many bytes lie together from z on. Blocks
        // 10 to 13 of 4096 bytes start at offset 40960 with 16384 bytes; if c comes back as 8192,
        // two container blocks of 4096 are freed and the next turn maps offset 49152 with 8192
        // bytes left.
        int err = hfs_to_zemt_checked(vol, off + done, len - done, &z, &c);
        // Nothing of the container lies outside it: no block to free there.
        if (err == HFS_ERR_OUTSIDE_CONTAINER)
            return 0;
        // A piece of zero length would keep the loop from advancing, and one longer than the rest
        // would free blocks beyond the run, so both count as a missing mapping.
        if (!err && (c == 0 || c > len - done))
            err = HFS_ERR_NO_EXTENT;
        if (err) {
            std::fprintf(stderr, "logical_to_physical: error %d\n", err);
            return err;
        }
        uint64_t start = z / bs, n = c / bs;
        if (n) {
            err = spaceman_free(nx, start, n, xid);
            if (err) {
                std::fprintf(stderr, "Error %d freeing extent [start=%lu, count=%lu]\n", err, (unsigned long)start,
                             (unsigned long)n);
                convert_fail(kModule, __LINE__, LOC_FREE_EXTENT, err);
            }
        }
        done += c;
    }
    return 0;
}

// Frees the extents of a stream in order and stops at the first error; extents already freed stay
// part of the caller's open transaction.
int free_hfs_stream_extents(hfs_stream *s, zemt_t *fs, uint64_t xid)
{
    for (uint32_t i = 0; i < s->extent_count; i++) {
        int err = free_hfs_extent(s->vol, fs, s->extents[i].start_block, s->extents[i].block_count, xid);
        if (err)
            return err;
    }
    return 0;
}

// Verifies that the journal is where the volume says it is and holds no pending changes, then
// frees its blocks for the container's use. It needs vol->fs, so the new volume must be mounted
// first. A volume without a journal passes with 0. Inconsistencies end in convert_fail; failures
// to open the transaction or free the blocks are returned.
int hfs_check_journal(hfs2zemt_ctx *ctx, hfs_vol *vol)
{
    if (!(vol->attributes_word & HFSP_ATTR_JOURNALED)) {
        std::printf("Volume is not journaled!\n");
        return 0;
    }
    // Because the line number is taken inside this lambda, it is the same for each failure
    // reported through it, and the location number is what tells them apart. The checks below use
    // the streams without testing them again, so they depend on this not returning.
    auto failx = [&](int loc, int err, const char *fmt, auto... a) {
        std::fprintf(stderr, fmt, a...);
        std::fputc('\n', stderr);
        convert_fail(kModule, __LINE__, loc, err);
    };
    if (!vol->journal_info)
        failx(LOC_JIB_MISSING, -109, "Journal info block is missing!");
    if (!vol->journal)
        failx(LOC_JOURNAL_MISSING, -110, "Journal file is missing!");
    uint64_t jib_off = 0;
    if (!hfs_stream_contiguous(vol->journal_info, &jib_off))
        failx(LOC_JIB_FRAGMENTED, -111, "Journal info block is not contiguous");
    // The volume header and the catalog's file each give a position for the journal info block. It
    // is rewritten in place below, so a disagreement must stop the run before a wrong block is
    // overwritten.
    if (jib_off != vol->jib_offset)
        failx(LOC_JIB_LOCATION, -112, "Journal info block location is inconsistent (header=0x%llx, file=0x%llx)",
              (unsigned long long)vol->jib_offset, (unsigned long long)jib_off);
    if (vol->journal_info->total_blocks != 1)
        failx(LOC_JIB_LENGTH, -113, "Journal info block length is unexpected (%u allocation blocks)",
              unsigned(vol->journal_info->total_blocks));
    uint8_t jib[sizeof(hfsp_journal_info)];
    int err = hfs_vol_read(vol, jib, sizeof jib, jib_off);
    if (err)
        failx(LOC_JIB_READ, err, "Reading journal info block");
    uint32_t flags = be32(jib, 0);
    // Other flag values bring only a warning; the checks that follow decide whether the journal
    // can be used.
    if (flags != 0x1 && flags != 0x5)
        std::fprintf(stderr, "Journal flags are unexpected (0x%x)\n", flags);
    uint64_t j_off = 0;
    if (!hfs_stream_contiguous(vol->journal, &j_off))
        failx(LOC_JOURNAL_FRAGMENTED, -115, "Journal is not contiguous");
    // The info block is big-endian. Its flags take 4 bytes and the device signature 32, which puts
    // the journal's offset at byte 36 and its size at byte 44.
    uint64_t jib_joff = be64(jib, 36), jib_jsize = be64(jib, 44);
    if (j_off != jib_joff)
        failx(LOC_JOURNAL_LOCATION, -116, "Journal location is inconsistent (file=0x%llx, jib=0x%llx)",
              (unsigned long long)j_off, (unsigned long long)jib_joff);
    uint64_t j_size = hfs_stream_alloc_bytes(vol->journal);
    if (j_size != jib_jsize)
        failx(LOC_JOURNAL_SIZE, -117, "Journal size is inconsistent (file=0x%llx, jib=0x%llx)",
              (unsigned long long)j_size, (unsigned long long)jib_jsize);
    // With the initialization flag set the journal has no valid header yet and nothing in it to
    // replay, so the header checks are skipped.
    if (!(flags & HFSP_JIB_NEED_INIT)) {
        uint8_t hdr[48];
        err = hfs_vol_read(vol, hdr, sizeof hdr, j_off);
        if (err)
            failx(LOC_JOURNAL_READ, err, "Reading journal header");
        // The header is read as little-endian, unlike the info block. The top byte is made
        // unsigned before the shift by 24, because a value of 0x80 or more would not fit a signed
        // int.
        auto le32 = [&](int o) { return uint32_t(hdr[o] | hdr[o + 1] << 8 | hdr[o + 2] << 16 | uint32_t(hdr[o + 3]) << 24); };
        auto le64 = [&](int o) { return uint64_t(le32(o)) | uint64_t(le32(o + 4)) << 32; };
        uint32_t magic = le32(0), endian = le32(4);
        if (magic != kJournalMagic || endian != kJournalEndian)
            failx(LOC_JOURNAL_MAGIC, -118, "Journal header magic or endian is wrong (magic=0x%08x, endian=0x%08x)",
                  magic, endian);
        // Bytes 8 and 16 hold the start and end of the pending transactions; equal values mean an
        // empty journal. Anything between them is a change that has not reached the volume, so the
        // catalog about to be converted could be out of date.
        if (le64(8) != le64(16)) {
            if (g_hfs_settings.force) {
                std::fprintf(stderr, "Journal is not empty!  Continuing (but not freeing journal).\n");
                // Its blocks stay allocated in the container as well.
                hfs_stream_dispose(vol->journal);
                vol->journal = nullptr;
                return 0;
            }
            failx(LOC_JOURNAL_NOT_EMPTY, -119, "Journal is not empty!  Cannot convert.");
        }
    }
    if (g_hfs_settings.verbose)
        std::printf("    Freeing journal (offset=0x%llx, size=0x%llx)\n", (unsigned long long)j_off,
                    (unsigned long long)j_size);
    // Once its blocks are freed, the container may write over the journal. The flag tells HFS Plus
    // to set up a new journal instead of replaying what it finds there, which keeps the old volume
    // usable until block 0 is written.
    put_be32(jib, 0, flags | HFSP_JIB_NEED_INIT);
    err = hfs_vol_write(vol, jib, jib_off, sizeof jib);
    if (err)
        failx(LOC_JIB_WRITE, err, "Writing journal info block");
    // The flag must be on the device before the journal's blocks can be reused, or a crash could
    // leave HFS Plus replaying container data. A device that does not support this barrier is
    // accepted.
    err = dev_barrier(&ctx->dh, 0);
    if (err != 0 && err != ZE_ENOTSUP)
        failx(LOC_JIB_BARRIER, err, "dev_barrier after writing JIB");
    uint64_t xid = 0;
    err = fs_tx_enter(vol->fs, FS_TX_DELETE, 1, 0, &xid);
    if (err) {
        std::fprintf(stderr, "hfs_check_journal: tx_enter failed: %d\n", err);
        return err;
    }
    err = free_hfs_stream_extents(vol->journal, vol->fs, xid);
    int lerr = fs_tx_leave(vol->fs, FS_TX_DELETE, 1, 0, xid);
    if (lerr)
        std::fprintf(stderr, "hfs_check_journal: tx_leave failed: %d\n", lerr);
    // Clearing the pointer keeps hfs_free_metadata from freeing the same blocks again at the end.
    hfs_stream_dispose(vol->journal);
    vol->journal = nullptr;
    return err;
}

// ---- The driver ------------------------------------------------------------------------------------

int convert_device(const char *path)
{
    hfs2zemt_ctx *ctx = g_hfs_ctx;
    const bool verbose = g_hfs_settings.verbose != 0;
    const bool finalize = g_hfs_settings.finalize != 0;
    if (verbose)
        std::printf("%.24s: Converting device at %s\n", now(), path);
    ctx->done_time = -1;
    ctx->plain_fd = ctx->crypto_fd = -1;
    ctx->probes[0] = empty_probe;
    ctx->probes[1] = dazu_open;
    ctx->probes[2] = raw_init;
    for (auto &o : ctx->opens)
        o = open_device;
    // Switches a disk to its raw device node: "/dev/disk2s1" becomes "/dev/rdisk2s1". Other paths,
    // image files among them, are copied as they are.
    if (std::strncmp(path, "/dev/disk", 9) == 0)
        std::snprintf(ctx->device_path, 64, "/dev/rdisk%s", path + 9);
    else
        std::snprintf(ctx->device_path, sizeof ctx->device_path, "%s", path);
    if (g_hfs_settings.mount_path)
        ctx->mount_path = const_cast<char *>(g_hfs_settings.mount_path);

    watchdog_arm();

    // Tries the opener slots until one has set plain_fd. Since an open descriptor ends the loop, a
    // later slot cannot replace an earlier one's.
    for (int i = 0; i < 3 && ctx->plain_fd < 0; i++) {
        vm_ops *ops = nullptr;
        int err = ctx->opens[i](ctx->device_path, &ctx->plain_fd, &ctx->crypto_fd, &ops);
        if (err) {
            std::fprintf(stderr,
                         "Attempt to open device by Volume Manager #%d failed, error %d during attempt to open the "
                         "device\n",
                         i, err);
            convert_fail(kModule, __LINE__, LOC_OPEN_SLOT, err);
        }
    }
    if (ctx->plain_fd < 0) {
        std::fprintf(stderr, "After scanning %d Volume Managers, none was able to open the device\n", 3);
        convert_fail(kModule, __LINE__, LOC_NO_OPEN, 9);
    }
    int err = pf_disk_sector_size(ctx->plain_fd, &ctx->sector_size);
    if (err) {
        std::fprintf(stderr, "%s: Cannot determine sector size: %s\n", ctx->device_path, std::strerror(err));
        convert_fail(kModule, __LINE__, LOC_SECTOR_SIZE, err);
    }
    err = pf_disk_sector_count(ctx->plain_fd, ctx->sector_size, &ctx->sector_count);
    if (err) {
        std::fprintf(stderr, "%s: Cannot determine number of sectors: %s\n", ctx->device_path, std::strerror(err));
        convert_fail(kModule, __LINE__, LOC_SECTOR_COUNT, err);
    }
    ctx->device_size = ctx->sector_count * ctx->sector_size;
    ctx->device_size_stat = ctx->device_size;
    // Missing device features are not fatal: the run goes on with none set.
    if (pf_disk_features(ctx->plain_fd, &ctx->features) != 0) {
        std::fprintf(stderr, "%s: Cannot determine device features: %s\n", ctx->device_path, std::strerror(errno));
        ctx->features = 0;
    }

    if (already_converted(ctx)) {
        std::printf("%.24s: %s appears to be ZEMT.  Skipping conversion.\n", now(), path);
        conversion_cleanup();
        return 0;
    }

    // The first probe that supplies a manager wins, so the order set above counts: Dazu is tried
    // before the raw manager.
    for (auto probe : ctx->probes) {
        probe(ctx->plain_fd, ctx->device_size, ctx->sector_size, ctx->container_offset, &ctx->vm);
        if (ctx->vm)
            break;
    }
    if (!ctx->vm) {
        std::fprintf(stderr, "After scanning %d Volume Managers, none found applicable\n", 3);
        convert_fail(kModule, __LINE__, LOC_NO_VM, 9);
    }
    // The mount gets the path as the caller gave it, while conversion_mount reopens the device
    // through ctx->device_path, which may be the raw node.
    if (ctx->vm->kind == VM_KIND_DAZU)
        conversion_mount(ctx, path);

    ctx->slice_count = ctx->vm->slice_count(ctx->vm);
    ctx->slices = static_cast<hfs_vol *>(std::calloc(ctx->slice_count ? ctx->slice_count : 1, sizeof(hfs_vol)));
    if (!ctx->slices)
        convert_fail(kModule, __LINE__, LOC_NO_VM, ZE_ENOMEM);
    // calloc leaves 0 in each descriptor, and 0 is a valid one. Without this loop, a failure while
    // the first slices are being opened would make cleanup close standard input.
    for (uint32_t i = 0; i < ctx->slice_count; i++)
        ctx->slices[i].fd = -1;
    for (uint32_t i = 0; i < ctx->slice_count; i++) {
        // Notes which slice is being worked on for failure reports; -1 is set again for steps that
        // concern the device as a whole.
        ctx->failure.slice = int32_t(i);
        hfs_vol *v = &ctx->slices[i];
        ctx->vm->slice_info(ctx->vm, i, &v->size);
        err = hfs_volume_init(ctx, v, ctx->device_path, i);
        if (err) {
            std::fprintf(stderr, "hfs_volume_init() failed for volume %u (error %d)\n", i, err);
            return err;
        }
        // Keeps the smallest block size among the slices. HFS Plus block sizes are powers of two,
        // so a larger block then splits into whole container blocks: with slices of 8192 and 4096
        // the result is 4096, and an 8192-byte block becomes two.
        if (i == 0 || v->block_size < ctx->block_size)
            ctx->block_size = v->block_size;
        err = hfs_find_inodes(v);
        if (err)
            return err;
    }
    if (verbose)
        std::printf("ZEMT filesystem block size is set to %u\n", ctx->block_size);

    err = ctx->vm->prepare(ctx->vm, ctx);
    if (err)
        convert_fail(kModule, __LINE__, LOC_NO_VM, err);
    // The starting point for the space figures: what the manager has free plus what is free inside
    // the HFS Plus volumes. It is taken before the container is created, so the later differences
    // include the container's own cost.
    ctx->free_before = ctx->vm->free_bytes(ctx->vm);
    for (uint32_t i = 0; i < ctx->slice_count; i++)
        ctx->free_before += uint64_t(ctx->slices[i].free_blocks) * ctx->slices[i].block_size;
    if (verbose)
        std::printf("    %'llu bytes\n    %'llu free (%llu%%) before conversion\n",
                    static_cast<unsigned long long>(ctx->device_size),
                    static_cast<unsigned long long>(ctx->free_before),
                    static_cast<unsigned long long>(ctx->device_size ? ctx->free_before * 100 / ctx->device_size : 0));
    if (g_hfs_settings.stats) {
        if (verbose)
            std::printf("%.24s: Gathering pre-conversion statistics\n", now());
        hfs_print_pre_stats(ctx);
    }

    // Phase 2: the container.
    hfs_set_phase(ctx, HFS_PHASE_CONTAINER);
    ctx->failure.slice = -1;
    if (verbose)
        std::printf("%.24s: Creating ZEMT container\n", now());
    dev_handle_t *dh = nullptr;
    const uint32_t container_block_size = ctx->block_size;
    err = hfs_dev_init(ctx, 0, &dh);
    if (err)
        convert_fail(kModule, __LINE__, LOC_NX_FORMAT, err);
    nx_format_options_t fo;
    nx_format_options_parse(nullptr, &fo);
    fo.nfo_block_size = container_block_size;
    // These callbacks, with ctx as their argument, give nx_format its space from the conversion's
    // side, so the new container's structures land in space HFS Plus does not use.
    spaceman_alloc_source_t src = {ctx, hfs_sas_alloc, hfs_sas_fill_bitmap};
    nx_t *nx = nullptr;
    err = nx_format(nullptr, dh, &fo, &src, &nx);
    if (err) {
        std::fprintf(stderr, "nx_format failed\n");
        convert_fail(kModule, __LINE__, LOC_NX_FORMAT, err);
    }
    ctx->container = nx;
    tx_finish(nx, TXF_WAIT);
    {
        uint64_t f;
        if ((err = space_free(ctx, &f)) != 0)
            convert_fail(kModule, __LINE__, LOC_SPACE_FORMAT, err);
        if (verbose)
            std::printf("    %'llu bytes free (%llu%%)\n", static_cast<unsigned long long>(f),
                        static_cast<unsigned long long>(ctx->device_size ? f * 100 / ctx->device_size : 0));
        // Calculated with signed numbers, as the difference could fall below zero. With 500 MB
        // free before and 480 MB now, the container itself has cost 20 MB.
        ctx->bytes_container = int64_t(ctx->free_before) - int64_t(f);
    }
    if (finalize && ctx->vm->kind == VM_KIND_DAZU) {
        int r = clear_DazuKey_effaceable_storage(vm_tag("zemt"));
        if (r == 0)
            std::printf("Removed ZEMT keylocker\n");
        else if (r != 2)
            std::printf("Could not remove ZEMT keylocker\n");
    }

    for (uint32_t i = 0; i < ctx->slice_count; i++) {
        hfs_vol *v = &ctx->slices[i];
        time_t slice_start = std::time(nullptr);
        ctx->failure.slice = int32_t(i);
        hfs_set_phase(ctx, HFS_PHASE_CONTAINER);
        if (verbose)
            std::printf("%.24s: Converting slice #%u\n", now(), i);

        hfs_set_phase(ctx, HFS_PHASE_DIR_HARD_LINKS);
        if (verbose)
            std::printf("%.24s: Checking for directory hard links\n", now());
        // An ID of 0 means the volume has no such private folder and nothing needs checking. The
        // search key has an empty name, which sorts before all others, so the scan begins at the
        // folder's first record. ZE_ENOENT means nothing was found and is no error.
        if (v->dir_private_dir_id) {
            hfsp_catalog_key key;
            hfs_catalog_key_init(v->dir_private_dir_id, "", &key);
            err = hfs_catalog_iterate_from(v, &key, detect_dir_hard_link, v);
            if (err && err != ZE_ENOENT)
                return err;
        }

        auto stream_bytes = [&](const hfs_stream *s) { return s ? uint64_t(s->total_blocks) * v->block_size : 0; };
        auto used = [](const hfs_btree *t) { return t ? uint64_t(t->node_size) * t->nodes_in_use : 0; };
        // Two figures for the same structures: this one counts the blocks allocated to them, the
        // next counts tree nodes in use and adds two blocks for the volume headers. A catalog with
        // 100 used nodes of 8192 bytes adds 819200 there, however large its file is. Both must be
        // worked out before hfs_check_journal, which drops the journal stream.
        v->metadata_bytes = stream_bytes(&v->extents->stream) + stream_bytes(&v->catalog->stream) +
                            (v->attributes ? stream_bytes(&v->attributes->stream) : 0) + stream_bytes(v->allocation) +
                            stream_bytes(v->journal) + stream_bytes(v->journal_info) + stream_bytes(v->hotfiles);
        v->hfs_used_bytes = stream_bytes(v->allocation) + 2ull * v->block_size + used(v->catalog) +
                            used(v->extents) + used(v->attributes) + stream_bytes(v->journal) +
                            stream_bytes(v->journal_info) + stream_bytes(v->hotfiles);
        if (g_hfs_settings.estimate)
            std::printf("%.24s: Estimated %'llu bytes of metadata\n", now(),
                        static_cast<unsigned long long>(v->metadata_bytes));

        hfs_set_phase(ctx, HFS_PHASE_VOLUME);
        if (verbose)
            std::printf("%.24s: Creating empty zemt file system\n    Volume name: %s\n", now(), v->name);
        zemt_newfs_options_t o;
        zemt_newfs_options_parse(nullptr, &o);
        std::memcpy(o.zno_uuid, v->uuid, 16);
        std::snprintf(o.zno_name, sizeof o.zno_name, "%s", v->name ? v->name : "untitled");
        // Puts the new volume in the slot with the slice's number, which is why it can be found
        // below as nx_fs_oid[i].
        o.zno_index = int32_t(i);
        if (v->attributes_word & HFSP_ATTR_CONTENT_PROTECTION) {
            if (verbose)
                std::printf("    zemt_encrypted = true\n");
            o.zno_flags |= ZEMT_NEWFS_ENCRYPTED;
            if (verbose) {
                char u[40];
                uuid_text(o.zno_uuid, u);
                std::printf("    uuid = %s\n", u);
            }
            if (ctx->mount_path && ctx->vm->kind == VM_KIND_DAZU)
                send_conv_ctx(ctx, nx, o.zno_uuid, finalize);
        }
        // Bit i of the mask stands for slice i, so a mask of 5 selects slices 0 and 2. Reserve and
        // quota are both set to the slice's old size, so the volume is guaranteed that much space
        // and can use no more.
        if (g_hfs_settings.fixed_mask & (1u << i)) {
            if (verbose)
                std::printf("    Fixed size: %llu (0x%llx) bytes\n", (unsigned long long)v->size,
                            (unsigned long long)v->size);
            o.zno_reserve = o.zno_quota = v->size;
        }
        // Applies to volumes with the plain HFS Plus signature; for any other signature the
        // setting has no effect.
        if (g_hfs_settings.case_insensitive && v->signature == HFSP_SIG_PLUS)
            o.zno_flags |= ZEMT_NEWFS_CASE_INSENSITIVE;
        zemt_t *created = nullptr, *fs = nullptr;
        err = zemt_newfs(nx, &o, &created);
        if (err) {
            std::fprintf(stderr, "zemt_newfs failed\n");
            convert_fail(kModule, __LINE__, LOC_NEWFS, err);
        }
        // The volume stays mounted until the conversion is done with it.
        err = zemt_mount(nx, nx->nx_raw->nx_fs_oid[i], nullptr, &fs);
        // The handle from zemt_newfs is no longer needed once the mount has been tried, so it is
        // released before the error test and on both outcomes.
        zemt_release(created);
        if (err) {
            std::fprintf(stderr, "zemt_mount of the new volume failed: %d\n", err);
            convert_fail(kModule, __LINE__, LOC_NEWFS, err);
        }
        v->fs = fs;

        hfs_set_phase(ctx, HFS_PHASE_JOURNAL);
        // Comes after v->fs is set, because freeing the journal's blocks takes a transaction on
        // the new volume.
        err = hfs_check_journal(ctx, v);
        if (err)
            return err;

        hfs_set_phase(ctx, HFS_PHASE_CATALOG);
        if (verbose)
            std::printf("%.24s: Converting catalog B-tree\n", now());
        // The catalog goes first because it holds the files and folders that the records of the
        // attributes and extents trees refer to by ID.
        err = hfs_btree_scan_b(v->catalog, hfs2zemt_catalog_tree_block_invoke, v);
        if (err) {
            std::fprintf(stderr, "hfs_catalog_iter_b() failed: %d\n", err);
            return err;
        }
        err = hfs_flush_symlinks(v, fs, 1);
        if (err) {
            std::fprintf(stderr, "Error %d from hfs_flush_symlinks\n", err);
            return err;
        }
        // Can be done only after the whole scan: a folder's children are sorted under the folder's
        // own ID, away from the record of the folder itself, so its count is not known when that
        // record is met.
        err = hfs_fix_child_counts(v, fs);
        if (err) {
            std::fprintf(stderr, "Error %d setting directory child counts\n", err);
            return err;
        }
        hfs_release_lists(v);

        hfs_set_phase(ctx, HFS_PHASE_ATTRIBUTES);
        if (verbose)
            std::printf("%.24s: Converting attributes B-tree\n", now());
        // The attributes tree is optional in HFS Plus; a volume without one simply has nothing to
        // convert here.
        if (v->attributes) {
            err = hfs_btree_scan_b(v->attributes, hfs2zemt_attributes_tree_block_invoke, v);
            if (err) {
                std::fprintf(stderr, "hfs2zemt_attributes_tree:hfs_btree_scan_b() failed: %d\n", err);
                return err;
            }
        }

        hfs_set_phase(ctx, HFS_PHASE_EXTENTS);
        if (verbose)
            std::printf("%.24s: Converting extents B-tree\n", now());
        // This tree holds the extents that do not fit in a catalog record, which has room for
        // eight per fork.
        err = hfs_btree_scan_b(v->extents, hfs2zemt_extents_tree_block_invoke, v);
        if (err) {
            std::fprintf(stderr, "hfs_extents_iter_b() failed: %d\n", err);
            return err;
        }

        hfs_set_phase(ctx, HFS_PHASE_SLICE_DONE);
        {
            // Stamps the volume with the tool's name, the time in nanoseconds and the transaction.
            // A failure here is printed and the conversion continues, as no file data depends on
            // it.
            uint64_t xid = 0;
            int e = fs_tx_enter(fs, FS_TX_UPDATE, 1, 0, &xid);
            if (e) {
                std::fprintf(stderr, "convert_hfs: tx_enter failed: %d\n", e);
            } else {
                zemt_sb_t *sb = fs->zm_sb;
                // Cleared first so that no bytes of an earlier, longer text remain behind the new
                // one.
                std::memset(sb->zemt_formatted_by.id, 0, sizeof sb->zemt_formatted_by.id);
                std::snprintf(sb->zemt_formatted_by.id, sizeof sb->zemt_formatted_by.id, "hfs2zemt (%s)",
                              HFS2ZEMT_VERSION);
                timespec ts;
                clock_gettime(CLOCK_REALTIME, &ts);
                sb->zemt_formatted_by.timestamp = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
                sb->zemt_formatted_by.last_xid = xid;
                sb->zemt_total_blocks_freed = 0;
                if (jobj_inode_t *root = fs_root_dir(fs))
                    update_jobj(fs, FS_TREE_ROOT, &root->hdr, xid);
                // Registers the superblock as changed in this transaction, so that the fields
                // edited in memory above are written with it.
                obj_modify(&fs->zm_obj, 0, xid);
                e = fs_tx_leave(fs, FS_TX_UPDATE, 1, 0, xid);
                if (e)
                    std::fprintf(stderr, "convert_hfs: tx_leave failed: %d\n", e);
            }
        }
        if (verbose)
            print_slice_counters(ctx, v, i, slice_start);
        ctx->bytes_hfs_allocated += v->metadata_bytes;
        ctx->bytes_hfs_used += v->hfs_used_bytes;

        hfs_set_phase(ctx, HFS_PHASE_CONTAINER);
        if (verbose)
            std::printf("%.24s: Flushing transactions\n", now());
        // Commits slice by slice, and a failure ends the run before the next slice is started.
        err = tx_finish(nx, TXF_WAIT);
        if (err) {
            std::fprintf(stderr, "tx_finish: %s\n", std::strerror(err));
            convert_fail(kModule, __LINE__, LOC_TX_SLICE, err);
        }
        print_space(ctx, LOC_SPACE_SLICE);
    }

    ctx->done_time = std::time(nullptr);
    ctx->failure.slice = -1;
    hfs_set_phase(ctx, HFS_PHASE_CONTAINER);
    if (verbose)
        std::printf("%.24s: Flushing transactions\n", now());
    // An error here is only printed, but the run cannot finish on it unnoticed: make_durable
    // checks the transaction manager again before block 0 is written and after the volumes are
    // unmounted.
    err = tx_finish(nx, TXF_WAIT);
    if (err)
        std::printf("tx_finish() returned %d, tx still active?\n", err);
    if (verbose) {
        uint64_t f;
        if ((err = space_free(ctx, &f)) != 0)
            convert_fail(kModule, __LINE__, LOC_SPACE_ALL, err);
        std::printf("    %'llu bytes free (%llu%%)\n", static_cast<unsigned long long>(f),
                    static_cast<unsigned long long>(ctx->device_size ? f * 100 / ctx->device_size : 0));
        std::printf("    %'lld bytes used by ZEMT\n", static_cast<long long>(ctx->bytes_container));
        std::printf("    %'llu bytes used by HFS\n", static_cast<unsigned long long>(ctx->bytes_hfs_used));
        std::printf("    %'llu bytes allocated by HFS\n", static_cast<unsigned long long>(ctx->bytes_hfs_allocated));
    }

    if (finalize) {
        // The manager's metadata goes first, committed, while the HFS Plus
        // volume is still whole.
        uint64_t xid = 0;
        // The metadata belongs to the container, not to a volume; slice 0's volume merely provides
        // the transaction. If it cannot be entered, the ranges stay allocated and the conversion
        // continues.
        int e = fs_tx_enter(ctx->slices[0].fs, FS_TX_DELETE, 1, 0, &xid);
        if (e) {
            std::fprintf(stderr, "convert_device: tx_enter failed: %d\n", e);
        } else {
            vm_cb_arg a{ctx, false, xid};
            e = ctx->vm->iterate_vm_metadata(ctx->vm, free_vm_metadata_cb, &a);
            int le = fs_tx_leave(ctx->slices[0].fs, FS_TX_DELETE, 1, 0, xid);
            if (le)
                std::fprintf(stderr, "convert_device: tx_leave failed: %d\n", le);
            if (e) {
                std::fprintf(stderr, "Error %d from iterate_vm_metadata\n", e);
                convert_fail(kModule, __LINE__, LOC_VM_FREE, e);
            }
        }
        // Block 0 may only name a checkpoint that is wholly on the device.
        e = make_durable(ctx, "nx_conversion_complete");
        if (e)
            convert_fail(kModule, __LINE__, LOC_COMPLETE, e);

        // Phase 13: block 0, then the wipe; no watchdog cuts this short.
        hfs_set_phase(ctx, HFS_PHASE_FINALIZE);
        if (verbose)
            std::printf("%.24s: Writing superblock\n", now());
        // The point of no return: from here on the device is a container. What comes before must
        // leave the HFS Plus volume usable, and what destroys parts of it must come after.
        err = nx_conversion_complete(nx);
        if (err) {
            std::fprintf(stderr, "nx_conversion_complete() failed: %d\n", err);
            convert_fail(kModule, __LINE__, LOC_COMPLETE, err);
        }
        // Block 0 must reach the device before the wipes below. In the other order, a crash could
        // leave neither a usable HFS Plus volume nor a container.
        dev_barrier(&ctx->dh, 1);
        if (verbose)
            std::printf("%.24s: Wiping VM metadata and overwriting HFS alternate volume header\n", now());
        // Erases the alternate volume header so that the old volume is not recognized by it. The
        // offset within the slice is used directly as a device offset, which does not hold for
        // Dazu slices. It must happen before hfs_free_metadata, after which the block may belong
        // to new data.
        if (ctx->vm->kind != VM_KIND_DAZU) {
            // Covers the last block or, with 512-byte blocks, the last two. For a slice of 1048576
            // bytes with 4096-byte blocks the write starts at 1044480; with 512-byte blocks it
            // starts at 1047552.
            uint32_t len = ctx->slices[0].block_size == 512 ? 1024 : ctx->slices[0].block_size;
            std::vector<uint8_t> zeros(len, 0);
            uint64_t slice_size = ctx->slices[0].size;
            // The size test keeps the unsigned subtraction from wrapping to a huge offset when the
            // slice is shorter than the area to erase.
            e = slice_size >= len ? vol_write(ctx, ctx->plain_fd, zeros.data(), slice_size - len, len) : ZE_EINVAL;
            if (e) {
                std::fprintf(stderr, "Error %d trying to overwrite alternate volume header\n", e);
                convert_fail(kModule, __LINE__, LOC_ALT_HEADER, e);
            }
        }
        // The second pass over the manager's ranges, now overwriting them. The old volumes are
        // reached through this metadata, so it could not be done before block 0 was written.
        vm_cb_arg w{ctx, true, 0};
        e = ctx->vm->iterate_vm_metadata(ctx->vm, free_vm_metadata_cb, &w);
        if (e) {
            std::fprintf(stderr, "Error %d from iterate_vm_metadata\n", e);
            convert_fail(kModule, __LINE__, LOC_WIPE_VM, e);
        }
        e = ctx->vm->finish_finalize(ctx->vm);
        if (e) {
            std::fprintf(stderr, "conversion finish_finalize() failed: %d\n", e);
            convert_fail(kModule, __LINE__, LOC_FINISH_FINALIZE, e);
        }
        dev_barrier(&ctx->dh, 1);

        // Phase 12 now that the container is the device's: the HFS Plus
        // metadata becomes free space of the container.
        hfs_set_phase(ctx, HFS_PHASE_FREE_METADATA);
        if (verbose)
            std::printf("%.24s: Freeing HFS metadata\n", now());
        for (uint32_t i = 0; i < ctx->slice_count; i++) {
            ctx->failure.slice = int32_t(i);
            err = hfs_free_metadata(ctx, &ctx->slices[i]);
            if (err)
                return err;
        }
        ctx->failure.slice = -1;
        hfs_set_phase(ctx, HFS_PHASE_CONTAINER);
        // After a failed commit nothing more is written: the container
        // stays at its last durable checkpoint.
        if ((err = make_durable(ctx, "hfs_free_metadata")) != 0)
            return err;
    }

    hfs_set_phase(ctx, HFS_PHASE_CONTAINER);
    print_space(ctx, LOC_SPACE_UNMOUNT);
    if (verbose)
        std::printf("%.24s: Unmounting ZEMT volumes\n", now());
    // Clearing the pointer marks the volume as unmounted, so it cannot be used through the slice
    // afterwards.
    for (uint32_t i = 0; i < ctx->slice_count; i++) {
        ctx->failure.slice = int32_t(i);
        if (ctx->slices[i].fs) {
            zemt_unmount(ctx->slices[i].fs);
            ctx->slices[i].fs = nullptr;
        }
    }
    ctx->failure.slice = -1;
    if (verbose)
        std::printf("%.24s: Flushing transactions\n", now());
    // Unmounting can leave changes of its own, so there is one more commit. The Dazu keylocker is
    // removed further down only if this succeeds.
    if ((err = make_durable(ctx, "zemt_unmount")) != 0)
        return err;

    if (verbose || g_hfs_settings.stats_stream) {
        uint64_t f;
        // Has to be asked before nx_unmount, since the figures come from the open container.
        if ((err = space_free(ctx, &f)) != 0)
            convert_fail(kModule, __LINE__, LOC_SPACE_AFTER, err);
        ctx->free_after = f;
        // Negative when the conversion gained space: with 50 GB free before and 80 GB after, the
        // difference is -30 GB and is printed as 30 GB freed.
        ctx->bytes_conversion = int64_t(ctx->free_before) - int64_t(f);
        if (verbose) {
            std::printf("    %'llu bytes free (%llu%%)\n", static_cast<unsigned long long>(f),
                        static_cast<unsigned long long>(ctx->device_size ? f * 100 / ctx->device_size : 0));
            if (ctx->bytes_conversion >= 0)
                std::printf("    %'llu bytes used by conversion\n", (unsigned long long)ctx->bytes_conversion);
            else
                std::printf("    %'llu bytes freed by conversion\n", (unsigned long long)-ctx->bytes_conversion);
        }
    }

    if (finalize) {
        nx_unmount(nx);
        ctx->container = nullptr;
        // Taken last and in a finalizing run only, when the container is durable and closed. A dry
        // run keeps the keylocker because the device is still a Dazu one.
        if (ctx->vm->kind == VM_KIND_DAZU) {
            int r = clear_DazuKey_effaceable_storage(vm_tag("Dazu"));
            if (r == 0)
                std::printf("Removed Dazu keylocker\n");
            else if (r != 2)
                std::printf("Could not remove Dazu keylocker\n");
        }
    }
    hfs_set_phase(ctx, HFS_PHASE_CONTAINER);
    if (finalize)
        ctx->container = nullptr;
    // The last barrier has to come before conversion_cleanup, which closes the descriptors and
    // sets those in the device handle to -1.
    if (ctx->plain_fd >= 0)
        dev_barrier(&ctx->dh, 1);
    conversion_cleanup();

    if (finalize) {
        if (verbose)
            std::printf("Opening %s read/write to trigger re-probe\n", ctx->device_path);
        // Opening the device for writing and closing it again makes the system look at its
        // contents anew. The exclusive lock can be had because conversion_cleanup closed the
        // descriptors that held the earlier ones. A failure is only printed, since the conversion
        // itself is complete.
        int fd = open(ctx->device_path, O_RDWR | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0)
            std::fprintf(stderr, "re-open/re-probe %s: %s\n", ctx->device_path, std::strerror(errno));
        if (fd >= 0)
            close(fd);
    }
    if (verbose) {
        long took = long(std::time(nullptr) - ctx->start_time);
        std::printf("%.24s: Done\n", now());
        std::printf("\nConversion took %ld seconds\n", took);
        rusage ru;
        if (getrusage(RUSAGE_SELF, &ru) == 0) {
            double u = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
            double s = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
            // Time is counted in whole seconds, so a very short run shows 0; using 1 avoids
            // dividing by zero. With 3 seconds of user time in a run of 12 seconds the share is
            // 25%.
            double el = took > 0 ? double(took) : 1.0;
            std::printf("    %'7.3fs (%5.2f%%) user\n", u, u * 100 / el);
            std::printf("    %'7.3fs (%5.2f%%) system\n", s, s * 100 / el);
            std::printf("%'ld max resident set size\n", long(ru.ru_maxrss) * 1024);
        } else {
            std::printf("Can't get resource usage (error %d).\n", errno);
        }
    }
    ctx->failure.error = 0;
    return 0;
}
