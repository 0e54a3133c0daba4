// The sparse bundle: a directory of 8 MiB band files of which only those
// that received data exist, with its property list, or the same writes as a
// stream on standard output. The dump holds volume metadata (encrypted
// volumes' in plain form): everything is private to the user, made fresh
// (an existing path is an error) and reached through the bundle's own
// directory descriptor, following no link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "tools/zemt_metadump/metadump.h"

const char *const METADUMP_STREAM = "<DIR>";

namespace {

constexpr const char *W = "write_meta_extent_to_sparsebundle";

// image_bytes is the size of the whole container, so the bands that exist may add up to far less.
// The band size, printed as 8388608, has to agree with the shift and mask that split offsets in
// write_meta_extent_to_sparsebundle.
std::string plist_text(uint64_t image_bytes)
{
    char buf[1024];
    std::snprintf(buf, sizeof buf,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<!DOCTYPE plist PUBLIC \"-//Tazel//DTD PLIST 1.0//EN\" "
                  "\"https://dtd.tazel.example/plist-1.0.dtd\">\n"
                  "<plist version=\"1.0\">\n"
                  "<dict>\n"
                  "\t<key>QVBundleInfoDictionaryVersion</key>\n"
                  "\t<string>6.0</string>\n"
                  "\t<key>band-size</key>\n"
                  "\t<integer>%d</integer>\n"
                  "\t<key>bundle-backingstore-version</key>\n"
                  "\t<integer>1</integer>\n"
                  "\t<key>diskimage-bundle-type</key>\n"
                  "\t<string>com.tazel.diskimage.sparsebundle</string>\n"
                  "\t<key>size</key>\n"
                  "\t<integer>%llu</integer>\n"
                  "</dict>\n"
                  "</plist>\n",
                  int(SB_BAND_SIZE), (unsigned long long)image_bytes);
    return buf;
}

// Every byte or an errno.
int write_all(int fd, const void *data, size_t len, off_t at, bool positioned)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len) {
        // A short write is no error: p and at move on by n and the rest is tried again. Without
        // positioned the file's own offset is used and at has no effect.
        ssize_t n = positioned ? pwrite(fd, p, len, at) : write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // No progress and no errno: without this the loop could spin for ever.
        if (n == 0)
            return EIO;
        p += n;
        len -= size_t(n);
        at += n;
    }
    return 0;
}

// A new file in the bundle directory, written and closed.
int new_file(int dirfd, const char *name, const std::string &text)
{
    // O_EXCL makes an existing name an error instead of a file to write over. An empty text still
    // leaves an empty file, which is how token is made.
    int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    int err = write_all(fd, text.data(), text.size(), 0, false);
    if (close(fd) != 0 && !err)
        err = errno;
    return err;
}

// Removes what dirfd holds, following no link; then the directory itself.
void remove_tree_at(int parent, const char *name)
{
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // On success d owns fd and closedir closes it, so the plain close below is for a failed
        // fdopendir.
        DIR *d = fdopendir(fd);
        if (d) {
            while (struct dirent *e = readdir(d)) {
                if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
                    continue;
                struct stat st{};
                // Asked without following links, so a link to a directory is itself unlinked and
                // its target is not entered.
                if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                    remove_tree_at(dirfd(d), e->d_name);
                else
                    unlinkat(dirfd(d), e->d_name, 0);
            }
            closedir(d);
        } else {
            close(fd);
        }
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

// A piece is two text lines, then len raw bytes with no newline after them, so a reader has to
// count the bytes announced in the data line to find the next header. The band number is decimal
// here but hexadecimal in band file names: band 26 is band_num=26 and file 1a.
int stream_piece(metadump_ctx *ctx, uint64_t band, uint64_t pos, const uint8_t *data, uint64_t len)
{
    if (std::printf("> write_band bundle=\"%s\" band_num=%llu offset=%lld size=%llu\n", ctx->bundle_path,
                    (unsigned long long)band, (long long)pos, (unsigned long long)len) < 0 ||
        std::printf("> data binary %lld\n", (long long)len) < 0 || std::fwrite(data, 1, len, stdout) != len ||
        std::fflush(stdout) != 0) {
        log_err(W, __LINE__, "failed to write band %llx to the stream\n", (unsigned long long)band);
        return ZE_EIO;
    }
    return 0;
}

int band_piece(metadump_ctx *ctx, uint64_t band, uint64_t pos, const uint8_t *data, uint64_t len, bool first)
{
    char name[32];
    std::snprintf(name, sizeof name, "%llx", (unsigned long long)band);
    // No O_EXCL, unlike new_file: several extents can fall in one band, and later pieces reopen
    // the file the first one made. Gaps between pieces stay holes that read as zeros.
    int fd = openat(ctx->bands_fd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        if (first)
            log_err(W, __LINE__, "failed to open band file %llx, error %d\n", (unsigned long long)band, e);
        return e;
    }
    syncfs(fd);
    int err = write_all(fd, data, len, off_t(pos), true);
    // Has to come before the posix_fadvise below, which does not drop dirty pages; it also reports
    // write errors that pwrite did not see.
    if (!err && fsync(fd) != 0)
        err = errno;
    // Written once and not read again here: keep it out of the page cache.
    posix_fadvise(fd, off_t(pos), off_t(len), POSIX_FADV_DONTNEED);
    close(fd);
    if (err)
        log_err(W, __LINE__, "failed to write to band file %llx, error %d\n", (unsigned long long)band, err);
    return err;
}

} // namespace

// ctx must arrive with bundle_fd and bands_fd at -1, since clean-up closes any descriptor that is
// not negative. With out_dir /tmp, prog dump and pid 42 the path is /tmp/dump-42.sparsebundle;
// when streaming it is just the name announced.
int create_sparse_bundle(metadump_ctx *ctx, const char *out_dir, const char *prog, pid_t pid)
{
    char path[1024];
    const bool stream = !std::strcmp(out_dir, METADUMP_STREAM);
    int n = std::snprintf(path, sizeof path, "%s/%s-%d.sparsebundle", out_dir, prog, int(pid));
    // A path cut short would name another place, so it fails before anything is made.
    if (n < 0 || size_t(n) >= sizeof path)
        return 0;
    ctx->bundle_path = static_cast<char *>(std::malloc(size_t(n) + 1));
    if (!ctx->bundle_path)
        return 0;
    std::memcpy(ctx->bundle_path, path, size_t(n) + 1);
    const uint64_t image_bytes = ctx->block_size * ctx->block_count;
    if (stream) {
        std::printf("> create_sparse_bundle name=\"%s\" band-size=%llu size=%llu\n", ctx->bundle_path,
                    (unsigned long long)SB_BAND_SIZE, (unsigned long long)image_bytes);
        if (std::fflush(stdout) != 0) {
            remove_sparse_bundle(ctx);
            return 0;
        }
        ctx->stream = 1;
        return 1;
    }
    // An existing path, whatever it is, is not ours to write into.
    if (mkdir(path, 0700) != 0) {
        log_err("create_sparse_bundle", __LINE__, "failed to create %s, error %d\n", path, errno);
        // bundle_made is not set yet, so a later clean-up does not delete the path that was
        // already there.
        std::free(ctx->bundle_path);
        ctx->bundle_path = nullptr;
        return 0;
    }
    // Set as soon as the directory exists, so that a failure below has remove_sparse_bundle delete
    // the partial bundle.
    ctx->bundle_made = 1;
    int err = 0;
    ctx->bundle_fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (ctx->bundle_fd < 0)
        err = errno;
    const std::string plist = plist_text(image_bytes);
    if (!err)
        err = new_file(ctx->bundle_fd, "Info.plist", plist);
    if (!err)
        err = new_file(ctx->bundle_fd, "Info.bckup", plist);
    if (!err && mkdirat(ctx->bundle_fd, "bands", 0700) != 0)
        err = errno;
    if (!err) {
        ctx->bands_fd = openat(ctx->bundle_fd, "bands", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (ctx->bands_fd < 0)
            err = errno;
    }
    if (!err)
        err = new_file(ctx->bundle_fd, "token", "");
    if (err) {
        log_err("create_sparse_bundle", __LINE__, "failed to create the bundle %s, error %d\n", path, err);
        remove_sparse_bundle(ctx);
        return 0;
    }
    return 1;
}

// Can be called again, since it resets the descriptors, the path and bundle_made. It deletes the
// bundle whenever bundle_made is set, so it must not be called that way on a finished bundle that
// is to be kept.
void remove_sparse_bundle(metadump_ctx *ctx)
{
    if (ctx->bands_fd >= 0)
        close(ctx->bands_fd);
    if (ctx->bundle_fd >= 0)
        close(ctx->bundle_fd);
    ctx->bands_fd = ctx->bundle_fd = -1;
    if (!ctx->bundle_path)
        return;
    if (ctx->bundle_made) {
        std::string p = ctx->bundle_path;
        size_t slash = p.find_last_of('/');
        // "/a/b" splits into "/a" and "b", "/b" into "/" and "b", and "b" into "." and "b". A
        // relative path is resolved afresh here, so the working directory must still be the one it
        // was created under.
        std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
        std::string leaf = slash == std::string::npos ? p : p.substr(slash + 1);
        int pfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (pfd >= 0) {
            remove_tree_at(pfd, leaf.c_str());
            close(pfd);
        }
        ctx->bundle_made = 0;
    }
    std::free(ctx->bundle_path);
    ctx->bundle_path = nullptr;
}

// Copies the blocks through ctx->buf in chunks of at most 1 MiB. The first error ends the call and
// is returned, and pieces already written stay. The block size must divide METADUMP_BUF_SIZE, so
// that a chunk holds at least one block and no partial one.
int write_meta_extent_to_sparsebundle(metadump_ctx *ctx, uint64_t first, uint64_t count, crypto_state_t *cs)
{
    if (count == 0)
        return 0;
    const uint64_t bs = ctx->block_size;
    uint64_t done = 0;
    while (done < count) {
        const uint64_t bytes = std::min((count - done) * bs, METADUMP_BUF_SIZE);
        const uint64_t blocks = bytes / bs;
        int err = dev_read(ctx->dev, first + done, uint32_t(blocks), ctx->buf, cs);
        if (err) {
            log_err(W, __LINE__, "failed to read (block #%lld, len #%lld), error %d\n", (long long)(first + done),
                    (long long)blocks, err);
            return err;
        }
        const uint64_t offset = (first + done) * bs;
        const uint64_t band = offset >> SB_BAND_SHIFT, pos = offset & (SB_BAND_SIZE - 1);
        const uint64_t first_len = std::min(bytes, SB_BAND_SIZE - pos);
        // A chunk is smaller than a band, so it touches two bands at most. With 4096-byte blocks,
        // first 2047 and count 2, offset is 0x7ff000: 4096 bytes go to band 0 at 0x7ff000 and 4096
        // to band 1 at 0. If the chunk fits in one band, the second part has len 0 and is skipped.
        const struct {
            uint64_t band, pos, off, len;
        } parts[2] = {{band, pos, 0, first_len}, {band + 1, 0, first_len, bytes - first_len}};
        for (int i = 0; i < 2; i++) {
            if (!parts[i].len)
                continue;
            err = ctx->stream ? stream_piece(ctx, parts[i].band, parts[i].pos, ctx->buf + parts[i].off, parts[i].len)
                              : band_piece(ctx, parts[i].band, parts[i].pos, ctx->buf + parts[i].off, parts[i].len,
                                           i == 0);
            if (err)
                return err;
        }
        done += blocks;
    }
    return 0;
}
