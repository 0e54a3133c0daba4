/*
 * Provides digests, a checksum, a compressed-size measurement, file creation, directory walks and
 * small system helpers. The digests share one OpenSSL wrapper, the size measurement runs a real
 * encoder and looks at how much it produces, and tree removal is a set of callbacks for the
 * general walk. Return styles differ: digest functions give 0 or -1, the QC_CKSUM functions give
 * 1, and a walk stops at the first negative result from a callback.
 */
#include "parallel/pc_utils.h"
#include "parallel/pbz_codec.h"
#include "parallel/pbz_filter.h"
#include "parallel/pc_streams.h"
#include "platform/pc_sysinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Owns one context. init must succeed before update or final is called; it also catches a failed
// allocation, so callers chain the calls with || and stop there. final checks the length against
// the chosen type.
struct MdCtx {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned size = 20;
    ~MdCtx() { EVP_MD_CTX_free(ctx); }
    bool init(const EVP_MD *type = EVP_sha1())
    {
        size = static_cast<unsigned>(EVP_MD_get_size(type));
        return ctx && EVP_DigestInit_ex(ctx, type, nullptr) == 1;
    }
    bool update(const void *p, size_t n) { return EVP_DigestUpdate(ctx, p, n) == 1; }
    bool final(uint8_t *digest)
    {
        unsigned len = 0;
        return EVP_DigestFinal_ex(ctx, digest, &len) == 1 && len == size;
    }
};

// Builds the table for a CRC that takes the high bit first. For i = 1, seven shifts move the bit
// to the top, and the eighth drops it and leaves 0x04C11DB7, the value asserted below.
constexpr std::array<uint32_t, 256> make_cksum_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; k++)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCksumTable = make_cksum_table();
static_assert(kCksumTable[1] == 0x04C11DB7u);

// crc >> 24 is at most 255, so the index stays inside the table. From crc 0, byte 1 gives
// 0x04C11DB7.
inline uint32_t cksum_step(uint32_t crc, uint8_t byte)
{
    return kCksumTable[byte ^ (crc >> 24)] ^ (crc << 8);
}

// Reports the bytes as written but keeps only their number, so output can be measured without
// storing it.
int64_t count_sink(void *state, const void *, uint64_t n)
{
    *static_cast<uint64_t *>(state) += n;
    return static_cast<int64_t>(n);
}

} // namespace

int getBufferSHA1Digest(const void *data, uint32_t size, uint8_t digest[20])
{
    MdCtx md;
    if (!md.init() || !md.update(data, size) || !md.final(digest)) {
        PC_FAIL("SHA-1 digest failed");
        return -1;
    }
    return 0;
}

int getBufferSHA256Digest(const void *data, uint32_t size, uint8_t digest[32])
{
    MdCtx md;
    if (!md.init(EVP_sha256()) || !md.update(data, size) || !md.final(digest)) {
        PC_FAIL("SHA-256 digest failed");
        return -1;
    }
    return 0;
}

struct PCDigest {
    MdCtx md;
};

// A kind other than PC_DIGEST_SHA256 selects SHA-1, so the buffer given to PCDigestFinal needs 32
// or 20 bytes accordingly.
PCDigest *PCDigestCreate(PCDigestKind kind)
{
    auto *d = new (std::nothrow) PCDigest;
    if (!d || !d->md.init(kind == PC_DIGEST_SHA256 ? EVP_sha256() : EVP_sha1())) {
        PC_FAIL("digest init failed");
        delete d;
        return nullptr;
    }
    return d;
}

int PCDigestUpdate(PCDigest *d, const void *data, size_t size)
{
    return d->md.update(data, size) ? 0 : -1;
}

int PCDigestFinal(PCDigest *d, uint8_t *digest)
{
    return d->md.final(digest) ? 0 : -1;
}

void PCDigestDestroy(PCDigest *d)
{
    delete d;
}

int getFileSHA1Digest(const char *path, uint8_t digest[20])
{
    return getFileSegmentSHA1Digest(path, 0, UINT64_MAX, digest);
}

// size is an upper bound: a file that ends sooner is hashed up to its end without an error, which
// is how UINT64_MAX covers a whole file. The file must be seekable, even for offset 0.
int getFileSegmentSHA1Digest(const char *path, uint64_t offset, uint64_t size, uint8_t digest[20])
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        PC_PERROR(path);
        return -1;
    }
    int result = -1;
    // Declared ahead of the first goto, because C++ does not let a jump to done pass over their
    // initialisation.
    uint8_t *buf = nullptr;
    MdCtx md;
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        PC_PERROR(path);
        goto done;
    }
    buf = static_cast<uint8_t *>(malloc(65536));
    if (!buf) {
        PC_PERROR("malloc");
        goto done;
    }
    if (!md.init()) {
        PC_FAIL("SHA-1 digest failed");
        goto done;
    }
    while (size > 0) {
        size_t want = size < 65536 ? static_cast<size_t>(size) : 65536;
        ssize_t got = read(fd, buf, want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            PC_PERROR("read");
            goto done;
        }
        if (got == 0)
            break;
        md.update(buf, static_cast<size_t>(got));
        size -= static_cast<uint64_t>(got);
    }
    if (!md.final(digest)) {
        PC_FAIL("SHA-1 digest failed");
        goto done;
    }
    result = 0;
done:
    free(buf);
    close(fd);
    return result;
}

int QC_CKSUM_Init(QC_CKSUM_CTX *ctx)
{
    ctx->crc = 0;
    ctx->count = 0;
    return 1;
}

int QC_CKSUM_Update(QC_CKSUM_CTX *ctx, const void *data, uint32_t size)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t crc = ctx->crc;
    for (uint32_t i = 0; i < size; i++)
        crc = cksum_step(crc, p[i]);
    ctx->crc = crc;
    ctx->count += size;
    return 1;
}

// Feeds in the length after the data, low byte first and without leading zeros, then inverts, as
// POSIX cksum does. A count of 300 (0x12C) adds the bytes 0x2C and 0x01; empty input adds none and
// gives 0xFFFFFFFF. ctx is not changed.
int QC_CKSUM_Final(uint32_t *out, QC_CKSUM_CTX *ctx)
{
    uint32_t crc = ctx->crc;
    for (uint64_t n = ctx->count; n != 0; n >>= 8)
        crc = cksum_step(crc, static_cast<uint8_t>(n & 0xff));
    *out = ~crc;
    return 1;
}

// Below 1024 bytes the size is returned as it is, without looking at codec. Up to 10 MiB one
// encoder call is tried, with UINT32_MAX taken as no gain. Larger input goes through the parallel
// encoder in 2 MiB blocks. The result of that path is capped at size.
int64_t getCompressedSize(const void *data, uint32_t size, int codec)
{
    if (size < 1024)
        return size;
    if (size <= 10485760) {
        PCompressCodecProc encode = PCompressGetEncoderFilter(codec);
        if (!encode) {
            PC_FAIL("invalid algorithm: %d", codec);
            return -1;
        }
        uint8_t *scratch = static_cast<uint8_t *>(malloc(size));
        if (!scratch) {
            PC_PERROR("malloc");
            return -1;
        }
        uint32_t out = encode(scratch, size, static_cast<const uint8_t *>(data), size);
        free(scratch);
        if (out == UINT32_MAX)
            return size;
        return out;
    }
    IMemStream *in = createIMemStream(data, size);
    if (!in) {
        PC_FAIL("createIMemStream");
        return -1;
    }
    uint64_t written = 0;
    ParallelCompressionEncodeParameters p{};
    p.verbosity = 0;
    p.nWorkerThreads = static_cast<uint32_t>(getDefaultNThreads());
    p.codec = static_cast<uint32_t>(codec);
    p.blockSize = 2097152;
    p.readProc = IMemStreamRead;
    p.readArg = in;
    p.writeProc = count_sink;
    p.writeArg = &written;
    int rc = ParallelCompressionEncode(&p);
    destroyIMemStream(in);
    if (rc != 0) {
        PC_FAIL("ParallelCompressionEncode");
        return -1;
    }
    return written < size ? static_cast<int64_t>(written) : size;
}

// The minimum of 152 bytes keeps the reads at 20 and 28 in bounds. memcpy is used because data
// need not be aligned for 32-bit access.
int isQlnkSharedCacheData(const void *data, uint32_t size)
{
    if (size < 152 || size == UINT32_MAX)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (memcmp(p, "qlnk_v0", 7) != 0 && memcmp(p, "qlnk_v1", 7) != 0)
        return 0;
    uint32_t w28, w20;
    memcpy(&w28, p + 28, 4);
    memcpy(&w20, p + 20, 4);
    return (w28 != 0 && w20 != 0) ? 1 : 0;
}

namespace {

// Passes the descriptor through to the caller, who must close it. Failing to set the static
// content mark gives just a warning, as the file is still usable.
int created(int fd, const char *path, int staticContent)
{
    if (fd < 0) {
        PC_PERROR(path);
        return -1;
    }
    if (staticContent && pc_set_static_content(fd, 1) != 0)
        fprintf(stderr, "Warning: F_SETSTATICCONTENT failed: %s\n", path);
    return fd;
}

} // namespace

int createFile(const char *path, int staticContent)
{
    return created(pc_open_protected(path, O_WRONLY | O_CREAT | O_TRUNC, 4), path, staticContent);
}

// Unlike createFile, this fails if name already exists, even as a symbolic link. display is used
// for messages alone, since name is relative to dirfd.
int createFileAt(int dirfd, const char *name, const char *display, int staticContent)
{
    return created(pc_openat_protected(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 4),
                   display, staticContent);
}

namespace {

constexpr uint32_t kTreeModule = 5;
constexpr size_t kPathMax = 1024;

int32_t tree_code(uint32_t line, int err)
{
    return pc_composite_code(kTreeModule, static_cast<uint32_t>(err), line);
}

// Walks the directory whose path fills path[0..len); path has kPathMax bytes.
int32_t walk_dir(const TreeWalkCallbacks *cb, char *path, size_t len)
{
    // The recursion shares one path buffer: each level appends a name and cuts it off again at
    // len, so callbacks must copy a path they want to keep. A directory is passed to entry before
    // its contents are walked, and leaveDirectory runs only if nothing failed inside.
    DIR *dir = opendir(path);
    if (!dir) {
        int err = errno;
        PC_PERROR(path);
        return tree_code(234, err);
    }
    if (cb->enterDirectory) {
        int32_t r = cb->enterDirectory(cb->arg, path);
        if (r < 0) {
            closedir(dir);
            return r;
        }
    }
    int32_t result = 0;
    for (;;) {
        // readdir returns null both at the end and on error; a cleared errno tells them apart.
        errno = 0;
        struct dirent *e = readdir(dir);
        if (!e) {
            if (errno != 0) {
                int err = errno;
                PC_PERROR("readdir_r");
                result = tree_code(251, err);
            }
            break;
        }
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        size_t nlen = strlen(name);
        // The path with "/" and the name must stay below kPathMax bytes,
        // terminator included.
        if (len + 1 + nlen + 1 > kPathMax) {
            result = -1;
            break;
        }
        path[len] = '/';
        memcpy(path + len + 1, name, nlen + 1);
        size_t sub = len + 1 + nlen;
        bool is_dir = false;
        // Some file systems do not report the type. lstat does not follow links, so a link to a
        // directory is not descended into in either case.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (lstat(path, &st) != 0) {
                int err = errno;
                PC_PERROR(path);
                path[len] = 0;
                result = tree_code(272, err);
                break;
            }
            is_dir = S_ISDIR(st.st_mode);
        } else {
            is_dir = e->d_type == DT_DIR;
        }
        int32_t r = 0;
        if (cb->entry)
            r = cb->entry(cb->arg, path);
        if (r >= 0 && is_dir)
            r = walk_dir(cb, path, sub);
        path[len] = 0;
        if (r < 0) {
            result = r;
            break;
        }
    }
    closedir(dir);
    // For the root, cutting at len 0 has emptied the path, so "/" is put back for leaveDirectory.
    if (len == 0) {
        path[0] = '/';
        path[1] = 0;
    }
    if (result == 0 && cb->leaveDirectory)
        result = cb->leaveDirectory(cb->arg, path) < 0 ? -1 : 0;
    return result;
}

// Directories are left alone because their contents are still to be walked. For a symbolic link,
// the link itself is removed and not its target.
int32_t remove_entry(void *, const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        int err = errno;
        PC_PERROR(path);
        return tree_code(325, err);
    }
    if (S_ISDIR(st.st_mode))
        return 0;
    if (unlink(path) != 0) {
        int err = errno;
        PC_PERROR(path);
        return tree_code(328, err);
    }
    return 0;
}

// rmdir needs an empty directory, so this has to run after the contents are gone.
int32_t remove_dir(void *, const char *path)
{
    if (rmdir(path) != 0) {
        int err = errno;
        PC_PERROR(path);
        return tree_code(336, err);
    }
    return 0;
}

} // namespace

int32_t enumerateTree(const TreeWalkCallbacks *callbacks, const char *path)
{
    size_t len = strlen(path);
    if (len + 1 > kPathMax)
        return tree_code(313, 0);
    char buf[kPathMax];
    memcpy(buf, path, len + 1);
    // Trailing slashes go, so that "/tmp/a//" yields "/tmp/a/name" for its entries.
    while (len > 0 && buf[len - 1] == '/')
        buf[--len] = 0;
    if (len == 0) {
        // The root: walk "/" and append names directly after it.
        buf[0] = '/';
        buf[1] = 0;
        return walk_dir(callbacks, buf, 0);
    }
    return walk_dir(callbacks, buf, len);
}

// Removes path itself as well as its contents. It stops at the first failure, leaving what was
// already deleted gone; a path to a plain file fails at opendir.
int32_t removeTree(const char *path)
{
    TreeWalkCallbacks cb{nullptr, nullptr, remove_dir, remove_entry};
    return enumerateTree(&cb, path);
}

int getDefaultNThreads()
{
    int n = 0;
    if (pc_sysctl_logical_cpu(&n) != 0 || n < 1) {
        PC_PERROR("sysctlbyname");
        return 1;
    }
    return n;
}

// Repeats short and interrupted reads, so a result below n means the input ended early. Callers
// that need exactly n bytes must compare the count, as that case is not -1.
int64_t pc_read_full(int fd, void *buffer, uint64_t n)
{
    uint64_t done = 0;
    while (done < n) {
        const size_t want = n - done > (1u << 30) ? (1u << 30) : static_cast<size_t>(n - done);
        ssize_t r = read(fd, static_cast<uint8_t *>(buffer) + done, want);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(done);
}
