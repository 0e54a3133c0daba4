/*
 * Reads files with pread, either a segment into the caller's buffer or a whole regular file into a
 * malloc'd one. Both loaders go through pread_full, which retries interrupted calls and joins
 * partial reads, and both turn a count below the request into a failure.
 */
#include "parallel/pc_file_load.h"
#include "parallel/pc_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr uint64_t kReadPiece = 1073741824;  // 1 GiB per read call

// Reads exactly n bytes at offset; the bytes read, or -1 (errno set).
int64_t pread_full(int fd, uint8_t *buf, uint64_t n, uint64_t offset)
{
    uint64_t done = 0;
    while (done < n) {
        uint64_t want = n - done < kReadPiece ? n - done : kReadPiece;
        ssize_t r = pread(fd, buf + done, want, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        // At the end of the file the count so far is returned without an error, so a caller must
        // compare it with n.
        if (r == 0)
            break;
        done += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(done);
}

} // namespace

int loadFileSegment(const char *path, void *buffer, uint64_t count, uint64_t offset)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PC_PERROR(path);
        return -1;
    }
    int64_t n = pread_full(fd, static_cast<uint8_t *>(buffer), count, offset);
    // close() can change errno, so the read's value is kept for the report.
    int err = errno;
    close(fd);
    if (n < 0) {
        errno = err;
        PC_PERROR(path);
        return -1;
    }
    if (static_cast<uint64_t>(n) != count) {
        PC_FAIL("short read: %s", path);
        return -1;
    }
    return 0;
}

int loadFileContents(const char *path, uint8_t **data, uint32_t *size)
{
    *data = nullptr;
    *size = 0;
    struct stat st;
    if (lstat(path, &st) != 0) {
        PC_PERROR(path);
        return -1;
    }
    // The size is the lstat's: a link's would not be its target's.
    if (!S_ISREG(st.st_mode)) {
        PC_FAIL("not a regular file: %s", path);
        return -1;
    }
    // The size is returned in 32 bits, so 4294967295 bytes is the largest file accepted.
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        PC_FAIL("file size doesn't fit on size_t");
        return -1;
    }
    uint32_t n = static_cast<uint32_t>(st.st_size);
    if (n == 0)
        return 0;
    auto *buf = static_cast<uint8_t *>(malloc(n));
    if (!buf) {
        PC_FAIL("malloc");
        return -1;
    }
    // O_NOFOLLOW makes the open fail if the path has become a symbolic link since the lstat.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        PC_PERROR(path);
        free(buf);
        return -1;
    }
    int64_t got = pread_full(fd, buf, n, 0);
    if (got < 0)
        PC_PERROR(path);
    else if (static_cast<uint64_t>(got) != n)
        PC_FAIL("Error reading contents: %s", path);
    close(fd);
    // This covers both a read error and a file that shrank after the lstat.
    if (got != static_cast<int64_t>(n)) {
        free(buf);
        return -1;
    }
    *data = buf;
    *size = n;
    return 0;
}
