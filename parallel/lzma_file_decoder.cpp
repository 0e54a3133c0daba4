/*
 * Hands out decompressed bytes from one xz stream that starts at a given offset of a file. Open
 * places the descriptor and sets up liblzma, Read alternates between lzma_code and refills of the
 * input buffer until the caller's count is met, and Close releases both. The struct carries the
 * state from one Read to the next: compressed bytes not yet consumed lie in in[pos, fill), and the
 * failed and ended flags decide whether a later Read can go on.
 */
#include "parallel/lzma_file_decoder.h"
#include "parallel/pc_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <lzma.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

struct LZMA_StreamDecoder {
    int fd;
    lzma_stream xz;
    bool failed;
    bool ended;
    uint32_t pos;
    uint32_t fill;
    uint8_t in[65536];
};

LZMA_StreamDecoder *LZMA_StreamDecoderOpen(const char *path, uint64_t offset)
{
    auto *d = new (std::nothrow) LZMA_StreamDecoder{};
    if (!d)
        return nullptr;
    d->fd = open(path, O_RDONLY);
    if (d->fd < 0) {
        PC_PERROR(path);
        delete d;
        return nullptr;
    }
    // An offset above INT64_MAX would turn negative in off_t, so it is refused before lseek runs;
    // errno is then set by hand to give PC_PERROR a reason.
    if (offset > static_cast<uint64_t>(INT64_MAX) || lseek(d->fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        if (offset > static_cast<uint64_t>(INT64_MAX))
            errno = EINVAL;
        PC_PERROR(path);
        close(d->fd);
        delete d;
        return nullptr;
    }
    d->xz = LZMA_STREAM_INIT;
    // LZMA_TELL_NO_CHECK makes lzma_code report a stream without an integrity check, which Read
    // accepts and continues past.
    if (lzma_stream_decoder(&d->xz, UINT64_MAX, LZMA_TELL_NO_CHECK) != LZMA_OK) {
        PC_FAIL("lzma_stream_decoder");
        close(d->fd);
        delete d;
        return nullptr;
    }
    return d;
}

int64_t LZMA_StreamDecoderRead(LZMA_StreamDecoder *d, void *buffer, uint32_t count)
{
    if (d->failed)
        return -1;
    if (count == 0)
        return 0;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < count) {
        // Reached only while bytes are still owed, so a read that takes exactly the last bytes
        // succeeds and the next nonzero one fails.
        if (d->ended) {
            PC_FAIL("xz stream ended %u bytes short", count - done);
            d->failed = true;
            return -1;
        }
        d->xz.next_in = d->in + d->pos;
        d->xz.avail_in = d->fill - d->pos;
        d->xz.next_out = out + done;
        d->xz.avail_out = count - done;
        lzma_ret r = lzma_code(&d->xz, LZMA_RUN);
        uint32_t used = static_cast<uint32_t>((d->fill - d->pos) - d->xz.avail_in);
        uint32_t made = static_cast<uint32_t>((count - done) - d->xz.avail_out);
        d->pos += used;
        done += made;
        if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_NO_CHECK && r != LZMA_BUF_ERROR) {
            PC_FAIL("lzma_code failed: %d", static_cast<int>(r));
            d->failed = true;
            return -1;
        }
        if (r == LZMA_STREAM_END)
            d->ended = true;
        if (done >= count)
            break;
        // With unread input and room for output, a call that moves nothing would repeat forever.
        if (used == 0 && made == 0 && d->pos < d->fill && r != LZMA_NO_CHECK) {
            PC_FAIL("lzma_code failed: %d", static_cast<int>(r));
            d->failed = true;
            return -1;
        }
        if (d->pos == d->fill || (used == 0 && made == 0)) {
            uint32_t left = d->fill - d->pos;
            memmove(d->in, d->in + d->pos, left);
            d->pos = 0;
            d->fill = left;
            ssize_t got;
            do {
                got = read(d->fd, d->in + d->fill, sizeof d->in - d->fill);
            } while (got < 0 && errno == EINTR);
            if (got < 0) {
                PC_PERROR("LZMA read");
                d->failed = true;
                return -1;
            }
            d->fill += static_cast<uint32_t>(got);
            // End of file alone is no error, because the decoder may still hold output; it is one
            // once the last call moved nothing either.
            if (got == 0 && used == 0 && made == 0 && r != LZMA_NO_CHECK) {
                PC_FAIL("xz stream truncated");
                d->failed = true;
                return -1;
            }
        }
    }
    return done;
}

void LZMA_StreamDecoderClose(LZMA_StreamDecoder *d)
{
    if (!d)
        return;
    lzma_end(&d->xz);
    if (d->fd >= 0)
        close(d->fd);
    delete d;
}
