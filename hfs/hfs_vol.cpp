// An HFS Plus slice: opening and checking it, transfers through the volume
// manager, offset mapping into the container, and the container's supply of
// free blocks and initial allocation bitmap.
#include "hfs/hfs_vol.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hfs/hfs_btree.h"
#include "hfs/hfs_io.h"
#include "hfs/hfs_unicode.h"
#include "hfs/vm.h"
#include "nx/core_errors.h"

namespace {

constexpr char kModule[] = "hfs/hfs_vol";
constexpr int LOC_NOT_HFS = 89;
constexpr int LOC_BAD_PLUS_VERSION = 87;
constexpr int LOC_BAD_X_VERSION = 88;
constexpr int LOC_INCONSISTENT = 90;
constexpr int LOC_UNCLEAN = 91;
constexpr int LOC_HEADER_READ = 92;
constexpr int LOC_NAME_TO_UTF16 = 93;
constexpr int LOC_FREE_BUF = 94;
constexpr int LOC_FREE_READ = 95;
constexpr int LOC_FREE_NONE = 97;
constexpr int LOC_BITMAP_READ = 98;
constexpr int LOC_BITMAP_MAP = 99;
constexpr int LOC_BITMAP_SLICE_READ = 100;
constexpr int LOC_OUTSIDE_CONTAINER = 113;
constexpr int LOC_VOLUME_NAME = 119;
constexpr int LOC_BITMAP_ALLOC = 126;

constexpr uint32_t kMinBlockSize = 512;
constexpr uint32_t kMaxBlockSize = 65536;
constexpr uint32_t kFreeWindow = 128 * 1024;   // bytes of bitmap per read of the free-block search

const uint8_t kUuidNamespace[16] = {0xB3, 0xE2, 0x0F, 0x39, 0xF2, 0x92, 0x11, 0xD6,
                                    0x97, 0xA4, 0x00, 0x30, 0x65, 0x43, 0xEC, 0xAC};

uint32_t sector_of(const hfs2zemt_ctx *ctx)
{
    return ctx->sector_size ? ctx->sector_size : 512;
}

// Reports a failed call of a slice transfer; EBADF also names the
// descriptor in the failure text. Returns the error to give back.
int io_error(hfs2zemt_ctx *ctx, int oe, int fd, const char *fd_tag, const char *fmt, uint64_t a, uint64_t b)
{
    std::fprintf(stderr, fmt, oe, fd, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
    if (oe == EBADF) {
        hfs_fail_text_append(ctx, " %s=%d", fd_tag, fd);
        return ZE_EBADF;
    }
    return core_errno_from_os(oe);
}

// Reads len bytes at a device offset, widening to whole sectors when needed.
int vol_read(hfs2zemt_ctx *ctx, int fd, void *buf, uint64_t off, uint64_t len)
{
    const uint64_t ss = sector_of(ctx);
    int oe;
    if (off % ss == 0 && len % ss == 0) {
        size_t n = hfs_pread_full(fd, buf, len, off, &oe);
        if (oe)
            return io_error(ctx, oe, fd, "hfs_fd", "hfs_vol_read: Error %d from pread(fd=%d, size=0x%llx, offset=0x%llx\n",
                            len, off);
        if (n == 0 && len)
            return -1;
        return n < len ? ZE_EIO : 0;
    }
    uint64_t a_off = off / ss * ss;
    uint64_t a_len = (off + len + ss - 1) / ss * ss - a_off;
    std::vector<uint8_t> tmp(a_len);
    size_t n = hfs_pread_full(fd, tmp.data(), a_len, a_off, &oe);
    if (oe)
        return io_error(ctx, oe, fd, "hfs_fd",
                        "hfs_vol_read: Error %d from pread(fd=%d, aligned_size=0x%llx, aligned_offset=0x%llx\n", a_len,
                        a_off);
    if (n == 0)
        return -1;
    if (n < (off - a_off) + len)
        return ZE_EIO;
    std::memcpy(buf, tmp.data() + (off - a_off), len);
    return 0;
}

// Maps an HFS offset of the slice to a device offset (one piece).
int map_piece(hfs_vol *vol, uint64_t offset, uint64_t len, uint64_t *dev, uint64_t *n)
{
    if (vol->opened_separately) {
        *dev = offset;
        *n = len;
        return 0;
    }
    vm_ops *vm = vol->ctx->vm;
    int err = vm->hfs_to_phys(vm, vol->index, offset, len, dev, n);
    if (err)
        return err;
    if (*n == 0 || *n > len)
        return HFS_ERR_NO_EXTENT;
    return 0;
}

bool bit_msb(const uint8_t *bm, uint64_t i)
{
    return (bm[i / 8] >> (7 - i % 8)) & 1;
}

void set_lsb(uint8_t *bm, uint64_t i, bool v)
{
    if (v)
        bm[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    else
        bm[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8)));
}

// Blocks no container object may take: the volume header's first allocation
// block(s) and the alternate header's last one (two of 512 bytes).
bool reserved_block(const hfs_vol *vol, uint64_t blk)
{
    uint64_t head = (HFSP_VH_OFFSET + sizeof(hfsp_volume_header) + vol->block_size - 1) / vol->block_size;
    uint64_t tail = vol->block_size == 512 ? 2 : 1;
    return blk < head || blk + tail >= vol->total_blocks;
}

// In-use bits of HFS blocks [first, first + count) of a slice, MSB-first as
// the allocation file has them, with reserved blocks and blocks outside the
// volume or the allocation file set. 0 or a read error.
int read_hfs_bits(hfs_vol *vol, uint64_t first, uint64_t count, std::vector<uint8_t> *bits)
{
    bits->assign((count + 7) / 8, 0);
    uint64_t file_bits = vol->allocation ? hfs_stream_alloc_bytes(vol->allocation) * 8 : 0;
    uint64_t have_end = std::min<uint64_t>(std::min<uint64_t>(first + count, file_bits), vol->total_blocks);
    std::vector<uint8_t> raw;
    uint64_t raw_first_byte = first / 8;
    if (have_end > first) {
        uint64_t last_byte = (have_end - 1) / 8;
        raw.resize(last_byte - raw_first_byte + 1);
        int err = hfs_read(vol->allocation, raw_first_byte, static_cast<uint32_t>(raw.size()), raw.data());
        if (err)
            return err;
    }
    for (uint64_t i = 0; i < count; i++) {
        uint64_t b = first + i;
        bool used = b >= have_end || reserved_block(vol, b) || bit_msb(raw.data(), b - raw_first_byte * 8);
        if (used)
            (*bits)[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    }
    return 0;
}

struct name_lookup {
    uint32_t parent;
    char name[1024];
    int found;
};

int volume_name_cb(void *arg, const hfs_record *r, int *stop)
{
    name_lookup *nl = static_cast<name_lookup *>(arg);
    *stop = 1;
    if (be32(r->key, offsetof(hfsp_catalog_key, parent_id)) != nl->parent)
        return ZE_ENOENT;
    size_t len = sizeof nl->name - 1;
    int err = hfs_utf16_to_utf8(reinterpret_cast<const uint16_t *>(r->key + offsetof(hfsp_catalog_key, name)),
                                be16(r->key, offsetof(hfsp_catalog_key, name_length)),
                                reinterpret_cast<uint8_t *>(nl->name), &len);
    if (err)
        return err;
    nl->name[len] = 0;
    nl->found = 1;
    return 0;
}

// The record of (parent, name): 0 with a copy of its data, 2, or an error.
int catalog_lookup(hfs_vol *vol, uint32_t parent, const char *name, std::vector<uint8_t> *data)
{
    hfsp_catalog_key key;
    hfs_catalog_key_init(parent, name, &key);
    hfs_btree_iter *it;
    int err = hfs_btree_iter_create(vol->catalog, &it);
    if (err)
        return err;
    hfs_record r;
    err = hfs_btree_search(it, reinterpret_cast<const uint8_t *>(&key), hfs_catalog_key_bytes(&key), &r);
    if (err == 0)
        data->assign(r.data, r.data + r.data_len);
    hfs_btree_iter_free(it);
    return err;
}

// A special file of the root folder: its id and data-fork stream, when present.
int special_file(hfs_vol *vol, const char *name, uint32_t *id, hfs_stream **stream)
{
    std::vector<uint8_t> d;
    int err = catalog_lookup(vol, HFSP_ROOT_FOLDER_ID, name, &d);
    if (err == ZE_ENOENT)
        return 0;
    if (err)
        return err;
    if (d.size() < sizeof(hfsp_file) || be16(d.data(), offsetof(hfsp_file, record_type)) != HFSP_FILE_RECORD)
        return 0;
    *id = be32(d.data(), offsetof(hfsp_file, file_id));
    hfsp_extent_desc ext[HFSP_FORK_EXTENTS];
    std::memcpy(ext, d.data() + offsetof(hfsp_file, data_fork) + offsetof(hfsp_fork_data, extents), sizeof ext);
    return hfs_stream_create(vol, ext, *id, stream);
}

int private_dir(hfs_vol *vol, const char *name, uint32_t *id)
{
    std::vector<uint8_t> d;
    int err = catalog_lookup(vol, HFSP_ROOT_FOLDER_ID, name, &d);
    if (err == ZE_ENOENT)
        return 0;
    if (err)
        return err;
    if (d.size() >= sizeof(hfsp_folder) && be16(d.data(), offsetof(hfsp_folder, record_type)) == HFSP_FOLDER_RECORD)
        *id = be32(d.data(), offsetof(hfsp_folder, folder_id));
    return 0;
}

void volume_uuid(const uint8_t *vh, uint8_t out[16])
{
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned mdlen = 0;
    EVP_MD_CTX *m = EVP_MD_CTX_new();
    EVP_DigestInit_ex(m, EVP_md5(), nullptr);
    EVP_DigestUpdate(m, kUuidNamespace, sizeof kUuidNamespace);
    EVP_DigestUpdate(m, vh + HFSP_VH_VOLUME_ID, 8);
    EVP_DigestFinal_ex(m, md, &mdlen);
    EVP_MD_CTX_free(m);
    std::memcpy(out, md, 16);
    out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x30);
    out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
}

} // namespace

// Four NULs as U+2400, then "HFS+ Private Data".
const char HFS_PRIVATE_DIR_NAME[] = "\xE2\x90\x80\xE2\x90\x80\xE2\x90\x80\xE2\x90\x80HFS+ Private Data";
const char HFS_DIR_PRIVATE_DIR_NAME[] = ".HFS+ Private Directory Data\r";

namespace {

// Maps each piece of an HFS byte range to the device and transfers it.
template <typename Byte, typename Piece>
int each_piece(hfs_vol *vol, Byte *p, uint64_t offset, uint64_t len, Piece piece)
{
    while (len) {
        uint64_t dev, n;
        int err = map_piece(vol, offset, len, &dev, &n);
        if (err)
            return err;
        err = piece(p, dev, n);
        if (err)
            return err;
        p += n;
        offset += n;
        len -= n;
    }
    return 0;
}

} // namespace

int hfs_vol_read(hfs_vol *vol, void *buf, uint64_t len, uint64_t offset)
{
    return each_piece(vol, static_cast<uint8_t *>(buf), offset, len,
                      [vol](uint8_t *p, uint64_t dev, uint64_t n) { return vol_read(vol->ctx, vol->fd, p, dev, n); });
}

int vol_write(hfs2zemt_ctx *ctx, int fd, const void *buf, uint64_t off, uint64_t len)
{
    const uint64_t ss = sector_of(ctx);
    int oe;
    if (off % ss == 0 && len % ss == 0) {
        size_t n = hfs_pwrite_full(fd, buf, len, off, &oe);
        if (oe)
            return io_error(ctx, oe, fd, "fd", "vol_write: Error %d from pwrite(fd=%d, offset=0x%llx, size=0x%llx)\n",
                            off, len);
        return n < len ? ZE_EIO : 0;
    }
    uint64_t a_off = off / ss * ss;
    uint64_t a_len = (off + len + ss - 1) / ss * ss - a_off;
    std::vector<uint8_t> tmp(a_len);
    size_t n = hfs_pread_full(fd, tmp.data(), a_len, a_off, &oe);
    if (oe)
        return io_error(ctx, oe, fd, "fd", "vol_write: Error %d from pread(fd=%d, aligned_offset=0x%llx, aligned_size=0x%llx)\n",
                        a_off, a_len);
    if (n < a_len)
        return n == 0 ? -1 : ZE_EIO;
    std::memcpy(tmp.data() + (off - a_off), buf, len);
    n = hfs_pwrite_full(fd, tmp.data(), a_len, a_off, &oe);
    if (oe)
        return io_error(ctx, oe, fd, "fd", "vol_write: Error %d from pwrite(fd=%d, aligned_offset=0x%llx, aligned_size=0x%llx)\n",
                        a_off, a_len);
    return n < a_len ? ZE_EIO : 0;
}

int hfs_vol_write(hfs_vol *vol, const void *buf, uint64_t offset, uint64_t len)
{
    return each_piece(vol, static_cast<const uint8_t *>(buf), offset, len, [vol](const uint8_t *p, uint64_t dev, uint64_t n) {
        return vol_write(vol->ctx, vol->fd, p, dev, n);
    });
}

void hfs_catalog_key_init(uint32_t parent, const char *name, hfsp_catalog_key *key)
{
    std::memset(key, 0, sizeof *key);
    size_t units = HFSP_MAX_NAME_UNITS;
    int err = hfs_utf8_to_utf16(reinterpret_cast<const uint8_t *>(name), static_cast<size_t>(-1), key->name, &units);
    if (err) {
        std::fprintf(stderr, "Error %d converting name to UTF-16\n", err);
        HFS_FAIL(LOC_NAME_TO_UTF16, err);
    }
    put_be16(key, offsetof(hfsp_catalog_key, key_length), static_cast<uint16_t>(6 + 2 * units));
    put_be32(key, offsetof(hfsp_catalog_key, parent_id), parent);
    put_be16(key, offsetof(hfsp_catalog_key, name_length), static_cast<uint16_t>(units));
}

void hfs_volume_release(hfs_vol *vol)
{
    hfs_btree_free(vol->catalog);
    hfs_btree_free(vol->attributes);
    hfs_btree_free(vol->extents);
    vol->catalog = vol->attributes = vol->extents = nullptr;
    hfs_stream_dispose(vol->allocation);
    hfs_stream_dispose(vol->journal);
    hfs_stream_dispose(vol->journal_info);
    hfs_stream_dispose(vol->hotfiles);
    vol->allocation = vol->journal = vol->journal_info = vol->hotfiles = nullptr;
    std::free(vol->name);
    vol->name = nullptr;
}

int hfs_volume_init(hfs2zemt_ctx *ctx, hfs_vol *vol, const char *device_path, uint32_t index)
{
    vol->ctx = ctx;
    vol->index = index;
    vol->fd = -1;
    if (ctx->vm && ctx->vm->kind == VM_KIND_DAZU) {
        char node[1100];
        std::snprintf(node, sizeof node, "%ss1s%u", device_path, index + 1);
        struct stat st;
        // Only a real slice node: a regular file of that name is no slice.
        if (stat(node, &st) == 0 && S_ISBLK(st.st_mode)) {
            int fd = open(node, O_RDWR | O_CLOEXEC);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                fd = -1;
            }
            if (fd >= 0) {
                vol->fd = fd;
                vol->opened_separately = 1;
            }
        }
        if (vol->fd < 0)
            std::fprintf(stderr, "Could not open slice %s\n", node);
    }
    if (vol->fd < 0)
        vol->fd = fcntl(ctx->plain_fd, F_DUPFD_CLOEXEC, 0);

    uint8_t vh[sizeof(hfsp_volume_header)];
    int err = hfs_vol_read(vol, vh, sizeof vh, HFSP_VH_OFFSET);
    if (err)
        HFS_FAIL(LOC_HEADER_READ, err);
    uint16_t sig = be16(vh, offsetof(hfsp_volume_header, signature));
    uint16_t version = be16(vh, offsetof(hfsp_volume_header, version));
    if (sig == HFSP_SIG_PLUS && version != HFSP_VERSION_PLUS) {
        std::fprintf(stderr, "%s: Invalid HFSPlus version (%u)\n", device_path, version);
        HFS_FAIL(LOC_BAD_PLUS_VERSION, HFS_ERR_NOT_HFS);
    }
    if (sig == HFSP_SIG_X && version != HFSP_VERSION_X) {
        std::fprintf(stderr, "%s: Invalid HFSX version (%u)\n", device_path, version);
        HFS_FAIL(LOC_BAD_X_VERSION, HFS_ERR_NOT_HFS);
    }
    if (sig != HFSP_SIG_PLUS && sig != HFSP_SIG_X) {
        std::fprintf(stderr, "%s: Not an HFS volume? (signature 0x%04x)\n", device_path, sig);
        HFS_FAIL(LOC_NOT_HFS, HFS_ERR_NOT_HFS);
    }
    uint32_t attrs = be32(vh, offsetof(hfsp_volume_header, attributes));
    const char *verdict = g_hfs_settings.force ? "Continuing." : "Cannot convert.";
    if (attrs & (HFSP_ATTR_INCONSISTENT | HFSP_ATTR_BOOT_INCONSISTENT)) {
        std::fprintf(stderr, "%s: Volume marked inconsistent!  %s\n", device_path, verdict);
        if (!g_hfs_settings.force)
            HFS_FAIL(LOC_INCONSISTENT, HFS_ERR_INCONSISTENT);
    }
    if (!(attrs & (HFSP_ATTR_UNMOUNTED | HFSP_ATTR_JOURNALED))) {
        std::fprintf(stderr, "%s: Volume not cleanly unmounted and not journaled!  %s\n", device_path, verdict);
        if (!g_hfs_settings.force)
            HFS_FAIL(LOC_UNCLEAN, HFS_ERR_UNCLEAN);
    }
    if (vol->size == 0)
        vol->size = ctx->device_size;
    vol->signature = sig;
    vol->block_size = be32(vh, offsetof(hfsp_volume_header, block_size));
    vol->total_blocks = be32(vh, offsetof(hfsp_volume_header, total_blocks));
    vol->free_blocks = be32(vh, offsetof(hfsp_volume_header, free_blocks));
    vol->attributes_word = attrs;
    // Every offset of the slice derives from these two: a block size that is
    // no power of two, or blocks past the slice, would send reads anywhere.
    uint32_t bs = vol->block_size;
    if (bs < kMinBlockSize || bs > kMaxBlockSize || (bs & (bs - 1)) != 0) {
        std::fprintf(stderr, "%s: Invalid HFS Plus block size (%u)\n", device_path, bs);
        HFS_FAIL(LOC_NOT_HFS, HFS_ERR_NOT_HFS);
    }
    if (vol->total_blocks == 0 || static_cast<uint64_t>(vol->total_blocks) * bs > vol->size) {
        std::fprintf(stderr, "%s: HFS Plus volume of %u blocks of %u bytes does not fit in its slice (%llu bytes)\n",
                     device_path, vol->total_blocks, bs, static_cast<unsigned long long>(vol->size));
        HFS_FAIL(LOC_NOT_HFS, HFS_ERR_NOT_HFS);
    }
    vol->jib_offset = static_cast<uint64_t>(be32(vh, offsetof(hfsp_volume_header, journal_info_block))) * bs;
    volume_uuid(vh, vol->uuid);

    auto fork = [&](size_t off) { return reinterpret_cast<const hfsp_fork_data *>(vh + off); };
    auto fail_init = [&](int e, const char *what) {
        std::fprintf(stderr, "%s: hfs_init: %s\n", device_path, what);
        std::printf("Closing HFS fd=%d\n", vol->fd);
        close(vol->fd);
        vol->fd = -1;
        hfs_volume_release(vol);
        return e;
    };
    err = hfs_btree_open(vol, &hfs_extents_order, fork(offsetof(hfsp_volume_header, extents_file)),
                         HFSP_EXTENTS_FILE_ID, &vol->extents);
    if (err)
        return fail_init(err, "extents B-tree");
    err = hfs_btree_open(vol, sig == HFSP_SIG_X ? &hfs_catalogx_order : &hfs_catalog_order,
                         fork(offsetof(hfsp_volume_header, catalog_file)), HFSP_CATALOG_FILE_ID, &vol->catalog);
    if (err)
        return fail_init(err, "catalog B-tree");
    const hfsp_fork_data *af = fork(offsetof(hfsp_volume_header, attributes_file));
    if (be32(af, offsetof(hfsp_fork_data, total_blocks)) != 0) {
        err = hfs_btree_open(vol, &hfs_attributes_order, af, HFSP_ATTRIBUTES_FILE_ID, &vol->attributes);
        if (err)
            return fail_init(err, "attributes B-tree");
    }
    hfsp_extent_desc ext[HFSP_FORK_EXTENTS];
    std::memcpy(ext, vh + offsetof(hfsp_volume_header, allocation_file) + offsetof(hfsp_fork_data, extents),
                sizeof ext);
    err = hfs_stream_create(vol, ext, HFSP_ALLOCATION_FILE_ID, &vol->allocation);
    if (err)
        return fail_init(err, "allocation file");
    ctx->leaf_records += vol->extents->leaf_records + vol->catalog->leaf_records +
                         (vol->attributes ? vol->attributes->leaf_records : 0);

    // The volume name: the root folder's record is the first with parent 1.
    hfs_btree_iter *it;
    if (hfs_btree_iter_create(vol->catalog, &it) != 0) {
        std::fprintf(stderr, "Can't initialize catalog iterator!  (Error %d)\n", ZE_ENOMEM);
        return ZE_ENOMEM;
    }
    hfsp_catalog_key key;
    hfs_catalog_key_init(HFSP_ROOT_PARENT_ID, "", &key);
    hfs_record r;
    err = hfs_btree_search(it, reinterpret_cast<const uint8_t *>(&key), hfs_catalog_key_bytes(&key), &r);
    if (err != ZE_ENOENT)
        HFS_FAIL(LOC_VOLUME_NAME, err);
    name_lookup nl = {HFSP_ROOT_PARENT_ID, {}, 0};
    err = hfs_btree_next(it, &r);
    if (err) {
        hfs_btree_iter_free(it);
        std::fprintf(stderr, "slice %u: Can't find volume name.  (Error %d)\n", index, err);
        return err;
    }
    int stop = 0;
    err = volume_name_cb(&nl, &r, &stop);
    hfs_btree_iter_free(it);
    if (err) {
        std::fprintf(stderr, "slice %u: Bad volume name!  (Error %d)\n", index, err);
        return err;
    }
    vol->name = strdup(nl.name);

    err = special_file(vol, ".journal", &vol->journal_id, &vol->journal);
    if (!err)
        err = special_file(vol, ".journal_info_block", &vol->journal_info_id, &vol->journal_info);
    if (!err)
        err = special_file(vol, ".hotfiles.btree", &vol->hotfiles_id, &vol->hotfiles);
    if (!err)
        err = private_dir(vol, HFS_PRIVATE_DIR_NAME, &vol->private_dir_id);
    if (!err)
        err = private_dir(vol, HFS_DIR_PRIVATE_DIR_NAME, &vol->dir_private_dir_id);
    return err;
}

int hfs_to_zemt_checked(hfs_vol *vol, uint64_t offset, uint64_t length, uint64_t *zemt_offset, uint64_t *contig)
{
    hfs2zemt_ctx *ctx = vol->ctx;
    uint64_t dev;
    int err = ctx->vm->hfs_to_phys(ctx->vm, vol->index, offset, length, &dev, contig);
    if (err)
        return err;
    if (dev < ctx->container_offset || *contig > ctx->device_size ||
        dev - ctx->container_offset > ctx->device_size - *contig)
        return HFS_ERR_OUTSIDE_CONTAINER;
    *zemt_offset = dev - ctx->container_offset;
    return 0;
}

int hfs_to_zemt(hfs_vol *vol, uint64_t offset, uint64_t length, uint64_t *zemt_offset, uint64_t *contig)
{
    int err = hfs_to_zemt_checked(vol, offset, length, zemt_offset, contig);
    if (err == HFS_ERR_OUTSIDE_CONTAINER) {
        std::fprintf(stderr, "hfs_to_zemt: hfs_offset=%lld is outside the ZEMT space\n", static_cast<long long>(offset));
        HFS_FAIL(LOC_OUTSIDE_CONTAINER, HFS_ERR_OUTSIDE_CONTAINER);
    }
    return err;
}

int hfs_find_free_blocks(hfs2zemt_ctx *ctx, uint64_t wanted, uint64_t *first)
{
    const uint64_t cbs = ctx->block_size;
    if (g_hfs_settings.verbose & HFS_VERBOSE_FREE_SEARCH)
        std::printf("hfs_find_free_blocks: wanted=%lld blocks (%llu bytes)\n", static_cast<long long>(wanted),
                    static_cast<unsigned long long>(wanted * cbs));
    uint64_t nfree = 0;
    vm_free_extent *fe = vm_free_extents(ctx->vm, &nfree);
    for (uint64_t i = 0; i < nfree; i++) {
        if (fe[i].length / cbs >= wanted) {
            *first = fe[i].offset / cbs;
            fe[i].offset += wanted * cbs;
            fe[i].length -= wanted * cbs;
            if (g_hfs_settings.verbose & HFS_VERBOSE_FREE_SEARCH)
                std::printf("find_free_blocks_in_free_extents: found_start=%lld\n", static_cast<long long>(*first));
            return 0;
        }
    }
    for (uint32_t s = 0; s < ctx->slice_count; s++) {
        hfs_vol *vol = &ctx->slices[s];
        const uint64_t per = vol->block_size / cbs;   // the container's block size is the smallest
        if (per == 0)
            continue;
        const uint64_t need = (wanted + per - 1) / per;
        const uint64_t window_bits = static_cast<uint64_t>(kFreeWindow) * 8;
        uint64_t blk = vol->alloc_hint;
        uint64_t run_start = blk, run = 0;
        std::vector<uint8_t> bits;
        uint64_t win_first = ~0ull;
        while (blk < vol->total_blocks) {
            if (win_first == ~0ull || blk < win_first || blk >= win_first + window_bits) {
                win_first = blk / window_bits * window_bits;
                uint64_t count = std::min<uint64_t>(window_bits, vol->total_blocks - win_first);
                int err = read_hfs_bits(vol, win_first, count, &bits);
                if (err)
                    HFS_FAIL(LOC_FREE_READ, err);
            }
            if (bit_msb(bits.data(), blk - win_first)) {
                run = 0;
                run_start = ++blk;
                continue;
            }
            run++;
            blk++;
            if (run < need)
                continue;
            uint64_t zoff, contig;
            hfs_to_zemt(vol, run_start * vol->block_size, need * vol->block_size, &zoff, &contig);
            if (contig < wanted * cbs) {
                // The run crosses a mapping boundary: go on where the mapping ends.
                blk = run_start + (contig + vol->block_size - 1) / vol->block_size;
                run = 0;
                run_start = blk;
                continue;
            }
            *first = zoff / cbs;
            vol->alloc_hint = static_cast<uint32_t>(run_start + need);
            if (g_hfs_settings.verbose & HFS_VERBOSE_FREE_SEARCH)
                std::printf("hfs_find_free_blocks: found_start=%lld\n", static_cast<long long>(*first));
            return 0;
        }
    }
    std::fprintf(stderr, "hfs_find_free_blocks: no run of %llu free blocks\n", static_cast<unsigned long long>(wanted));
    HFS_FAIL(LOC_FREE_NONE, HFS_ERR_NO_FREE_BLOCKS);
}

int hfs_read_alloc_bitmap(hfs2zemt_ctx *ctx, uint64_t byte_offset, uint32_t len, void *buf)
{
    uint8_t *out = static_cast<uint8_t *>(buf);
    const uint64_t cbs = ctx->block_size;
    const uint64_t first_blk = byte_offset * 8, nblk = static_cast<uint64_t>(len) * 8;
    // Everything starts in use; slice runs take their bits, free space is cleared last.
    std::memset(out, 0xFF, len);
    std::vector<uint8_t> free_bm;
    bool dazu = ctx->vm->kind == VM_KIND_DAZU;
    if (dazu) {
        free_bm.assign(len, 0);
        if (free_bm.size() != len)
            HFS_FAIL(LOC_BITMAP_ALLOC, ZE_ENOMEM);
    }
    uint64_t b = 0;
    while (b < nblk) {
        uint64_t cont_off = (first_blk + b) * cbs;
        uint64_t want = (nblk - b) * cbs;
        int32_t slice;
        uint64_t soff, run;
        ctx->vm->phys_to_slice(ctx->vm, 0, ctx->container_offset + cont_off, want, &slice, &soff, &run);
        uint64_t run_blocks = run / cbs;
        if (run_blocks == 0) {
            std::fprintf(stderr, "dazu_physical_to_logical: no progress at offset %llu\n",
                         static_cast<unsigned long long>(cont_off));
            HFS_FAIL(LOC_BITMAP_MAP, ZE_EINVAL);
        }
        if (run_blocks > nblk - b)
            run_blocks = nblk - b;
        if (slice < 0 || static_cast<uint32_t>(slice) >= ctx->slice_count || soff == VM_NO_OFFSET) {
            if (dazu && soff == VM_NO_OFFSET) {
                for (uint64_t i = 0; i < run_blocks; i++)
                    set_lsb(free_bm.data(), b + i, true);
                if (!g_hfs_settings.finalize)
                    ctx->vm->mark_reserved(ctx->vm, free_bm.data(), b, cont_off, run_blocks * cbs,
                                           static_cast<uint32_t>(cbs));
            }
            b += run_blocks;
            continue;
        }
        if (soff == VM_RESERVED_OFFSET) {
            b += run_blocks;
            continue;
        }
        hfs_vol *vol = &ctx->slices[slice];
        const uint64_t hbs = vol->block_size;
        if (hbs < cbs || hbs % cbs) {
            std::fprintf(stderr, "hfs_read_alloc_bitmap: slice %d block size %llu is no multiple of %llu\n", slice,
                         static_cast<unsigned long long>(hbs), static_cast<unsigned long long>(cbs));
            HFS_FAIL(LOC_BITMAP_READ, ZE_EINVAL);
        }
        const uint64_t per = hbs / cbs;
        // Container blocks that share an HFS block share its bit.
        uint64_t h_first = soff / hbs;
        uint64_t h_last = (soff + run_blocks * cbs - 1) / hbs;
        std::vector<uint8_t> bits;
        int err = read_hfs_bits(vol, h_first, h_last - h_first + 1, &bits);
        if (err) {
            std::fprintf(stderr, "hfs_read(bitmap): %s\n", core_strerror(err));
            HFS_FAIL(dazu ? LOC_BITMAP_SLICE_READ : LOC_BITMAP_READ, err);
        }
        for (uint64_t i = 0; i < run_blocks; i++) {
            uint64_t h = (soff / cbs + i) / per - h_first;
            set_lsb(out, b + i, bit_msb(bits.data(), h));
        }
        b += run_blocks;
    }
    if (dazu)
        for (uint32_t i = 0; i < len; i++)
            out[i] &= static_cast<uint8_t>(~free_bm[i]);
    return 0;
}

int hfs_sas_alloc(void *ctx, uint64_t count, uint64_t *out)
{
    return hfs_find_free_blocks(static_cast<hfs2zemt_ctx *>(ctx), count, out);
}

int hfs_sas_fill_bitmap(void *ctx, void *buf, uint64_t byte_offset, uint32_t len)
{
    return hfs_read_alloc_bitmap(static_cast<hfs2zemt_ctx *>(ctx), byte_offset, len, buf);
}
