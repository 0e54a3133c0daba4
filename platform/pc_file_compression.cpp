/*
 * Stores a file's bytes unchanged through a descriptor and marks the file as compressed at the
 * end. A caller creates a queue, makes a compressor per file from it, writes the bytes in order
 * and closes the compressor, which sets the flag. Most steps first consult a countdown that tests
 * can arm to force a failure.
 */
#include "platform/pc_file_compression.h"
#include "platform/pc_file_flags.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

struct PCFileCompressionQueue {
    int allowLargeResourceForks;
};

struct PCStreamCompressor {
    int fd;
    uint64_t expected;
    uint64_t written;
};

namespace {

// One countdown per PCCompressionFault value, in the enum's order; -1 means off.
std::atomic<int> g_countdown[4] = {-1, -1, -1, -1};

// One failure when the countdown of `which` runs out, then off again.
bool fault(PCCompressionFault which)
{
    auto &c = g_countdown[static_cast<int>(which)];
    int v = c.load();
    while (v >= 0) {
        // A failed exchange reloads v and the loop tries again, so concurrent calls each use up
        // one step. Armed with 2, two calls pass, the third sees 0 and fails, and the counter
        // returns to -1.
        if (c.compare_exchange_weak(v, v == 0 ? -1 : v - 1))
            return v == 0;
    }
    return false;
}

} // namespace

void pc_file_compression_fail_after(PCCompressionFault which, int n)
{
    g_countdown[static_cast<int>(which)].store(n < 0 ? -1 : n);
}

PCFileCompressionQueue *pc_compression_queue_create(int allowLargeResourceForks)
{
    if (fault(PCCompressionFault::QueueCreate))
        return nullptr;
    return new (std::nothrow) PCFileCompressionQueue{allowLargeResourceForks};
}

int pc_compression_queue_drain(PCFileCompressionQueue *queue)
{
    return queue ? 0 : -1;
}

void pc_compression_queue_finish(PCFileCompressionQueue *queue)
{
    delete queue;
}

PCStreamCompressor *pc_stream_compressor_create(PCFileCompressionQueue *queue, int fd, const char *,
                                                uint64_t expectedSize)
{
    // The fault test comes last so that a call with bad arguments does not use up a countdown
    // step.
    if (!queue || fd < 0 || fault(PCCompressionFault::CompressorCreate))
        return nullptr;
    return new (std::nothrow) PCStreamCompressor{fd, expectedSize, 0};
}

int pc_stream_compressor_write(PCStreamCompressor *c, const void *bytes, uint64_t count)
{
    if (fault(PCCompressionFault::Write))
        return EIO;
    const auto *p = static_cast<const uint8_t *>(bytes);
    while (count > 0) {
        ssize_t n = write(c->fd, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing counts as EIO, as retrying it could loop forever; a short
        // write just advances and continues.
        if (n <= 0)
            return n < 0 ? errno : EIO;
        p += n;
        count -= static_cast<uint64_t>(n);
        c->written += static_cast<uint64_t>(n);
    }
    return 0;
}

int pc_stream_compressor_close(PCStreamCompressor *c)
{
    int rc = 0;
    uint32_t flags = 0;
    // The current flags are read first so that the others survive the change. The compressor is
    // freed even on failure and must not be used again, while the descriptor stays open for the
    // caller.
    if (fault(PCCompressionFault::Close) || pc_fgetflags(c->fd, &flags) != 0 ||
        pc_fchflags(c->fd, flags | PC_UF_COMPRESSED) != 0)
        rc = -1;
    delete c;
    return rc;
}
