/*
 * Sends a file's bytes either through a stream compressor tied to a queue or straight to a
 * descriptor with write(). createCompressor makes that choice once, and the other two functions
 * follow it by testing whether the state's compressor is null. destroyCompressor comes last,
 * because it finishes the compressor and closes the descriptor.
 */
#include "parallel/pc_file_compressor.h"
#include "parallel/pc_utils.h"

#include <unistd.h>

#include <cerrno>

int createCompressor(CompressorState *state, int fd, const char *path, uint64_t expectedSize,
                     PCFileCompressionQueue **queue, int compress)
{
    state->compressor = nullptr;
    // The descriptor is stored only on success, so after a failure the state owns nothing and
    // closing fd stays with the caller.
    state->fd = -1;
    if (queue && compress && *queue) {
        state->compressor = pc_stream_compressor_create(*queue, fd, path, expectedSize);
        if (!state->compressor) {
            PC_FAIL("pc_stream_compressor_create failed: %s", path);
            return -1;
        }
    }
    state->fd = fd;
    return 0;
}

int writeToCompressor(CompressorState *state, const void *bytes, uint64_t count)
{
    if (count == 0)
        return 0;
    if (state->compressor) {
        int status = pc_stream_compressor_write(state->compressor, bytes, count);
        if (status != 0) {
            PC_FAIL("writeToCompressorWrapper failed with status %d", status);
            return -1;
        }
        return 0;
    }
    const auto *p = static_cast<const uint8_t *>(bytes);
    while (count > 0) {
        ssize_t n = write(state->fd, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A return of 0 sets no errno, so one is supplied for the report.
            if (n == 0)
                errno = EIO;
            PC_PERROR("write");
            return -1;
        }
        p += n;
        count -= static_cast<uint64_t>(n);
    }
    return 0;
}

int destroyCompressor(CompressorState *state, PCFileCompressionQueue **queue)
{
    int rc = 0;
    if (state->compressor) {
        // Errors are recorded instead of returned at once, so the descriptor is still closed and
        // the state still reset.
        if (pc_stream_compressor_close(state->compressor) != 0) {
            PC_FAIL("pc_stream_compressor_close failed");
            rc = -1;
        }
        if (queue && *queue && pc_compression_queue_drain(*queue) != 0) {
            PC_FAIL("pc_compression_queue_drain failed");
            rc = -1;
        }
    }
    if (state->fd >= 0 && close(state->fd) != 0) {
        PC_PERROR("close");
        rc = -1;
    }
    state->compressor = nullptr;
    state->fd = -1;
    return rc;
}
