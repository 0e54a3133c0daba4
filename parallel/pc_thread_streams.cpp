// Decoder and encoder streams: a pbz filter running on a thread of its own,
// connected to the caller through a SharedBuffer.
#include "parallel/pbz_filter.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"
#include "platform/pc_threads.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>

// Created with new because it holds an atomic. params.writeArg points back at this record, so it
// must stay in place until the thread is joined.
struct IDecoderStream {
    ParallelCompressionDecodeParameters params;
    pthread_t thread;
    bool started;
    SharedBuffer *buffer;
    // Set by the thread before it sends the end; read after the end is seen.
    std::atomic<int> failed;
};

namespace {

// The filter's own end signal is held back: the thread sends the end only
// after it knows the result, so the reader can tell a failure from an end.
int64_t decoder_sink(void *arg, const void *data, uint64_t n)
{
    auto *s = static_cast<IDecoderStream *>(arg);
    if (n == 0)
        return 0;
    return SharedBufferWrite(s->buffer, data, n);
}

// Runs the whole decode and then ends the buffer, on failure too, or a reader would keep waiting.
// failed is stored before the end goes out, so a reader that has seen the end finds the final
// result.
void *decoder_thread(void *arg)
{
    auto *s = static_cast<IDecoderStream *>(arg);
    if (ParallelCompressionDecode(&s->params) != 0) {
        PC_FAIL("Decoder failed");
        s->failed.store(1, std::memory_order_release);
    }
    SharedBufferWrite(s->buffer, nullptr, 0);
    return nullptr;
}

} // namespace

// From here on the source is read on the new thread, so the caller must leave state alone until
// destroy returns. The fields the thread uses are filled in before it starts.
IDecoderStream *createIDecoderStream(ReadProc read, void *state, uint32_t capacity, uint32_t threads)
{
    auto *s = new (std::nothrow) IDecoderStream{};
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->buffer = createSharedBuffer(capacity);
    if (!s->buffer) {
        PC_FAIL("Buffer init failed");
        delete s;
        return nullptr;
    }
    s->params.verbosity = 0;
    s->params.nWorkerThreads = threads;
    s->params.readProc = read;
    s->params.readArg = state;
    s->params.writeProc = decoder_sink;
    s->params.writeArg = s;
    int rc = pc_thread_create(&s->thread, nullptr, decoder_thread, s);
    if (rc != 0) {
        // The thread call returns its error as a value, so it is copied to errno for the report.
        errno = rc;
        PC_PERROR("Starting decoder thread");
        destroySharedBuffer(s->buffer);
        delete s;
        return nullptr;
    }
    s->started = true;
    return s;
}

int64_t IDecoderStreamRead(void *stream, void *buffer, uint64_t size)
{
    auto *s = static_cast<IDecoderStream *>(stream);
    int64_t r = SharedBufferRead(s->buffer, buffer, size);
    // A failed decoder ends the buffer just as a finished one does, and failed tells them apart. A
    // request for 0 bytes yields 0 without meaning the end, so it is excluded. Bytes decoded
    // before the failure are still delivered first.
    if (r == 0 && size != 0 && s->failed.load(std::memory_order_acquire))
        return -1;
    return r;
}

// Empties the buffer before joining, because a decoder waiting for room would keep the join from
// returning. Nothing tells the decoder to stop, so an early destroy still decodes the rest of the
// source. The result is -1 after a failed decode even if the caller never read that far.
int destroyIDecoderStream(IDecoderStream *s)
{
    if (!s)
        return 0;
    int rc = 0;
    uint8_t sink[1024];
    for (;;) {
        int64_t r = SharedBufferRead(s->buffer, sink, sizeof sink);
        if (r == 0)
            break;
        if (r < 0) {
            PC_FAIL("Error flushing shared buffer");
            rc = -1;
            break;
        }
    }
    if (s->started) {
        int j = pthread_join(s->thread, nullptr);
        if (j != 0) {
            errno = j;
            PC_PERROR("Joining decoder thread");
            rc = -1;
        }
    }
    if (s->failed.load(std::memory_order_acquire))
        rc = -1;
    destroySharedBuffer(s->buffer);
    delete s;
    return rc;
}

// Here the caller produces and the thread consumes. eofSent is touched by the caller's side alone,
// so it needs no atomic; failed is set by the thread.
struct OEncoderStream {
    ParallelCompressionEncodeParameters params;
    int eofSent;
    pthread_t thread;
    bool started;
    SharedBuffer *buffer;
    std::atomic<int> failed;
};

namespace {

void *encoder_thread(void *arg)
{
    auto *s = static_cast<OEncoderStream *>(arg);
    if (ParallelCompressionEncode(&s->params) != 0) {
        PC_FAIL("Encoder failed");
        // Stored before the drain starts, so the producer's next write can already report the
        // failure.
        s->failed.store(1, std::memory_order_release);
        // The encoder may have stopped reading: take whatever the producer
        // still writes, up to its end, so it never blocks.
        uint8_t sink[4096];
        while (SharedBufferRead(s->buffer, sink, sizeof sink) > 0) {
        }
    }
    return nullptr;
}

} // namespace

// The encoder takes its input straight from the shared buffer and calls write on its own thread,
// so state must stay valid until destroy returns.
OEncoderStream *createOEncoderStream(WriteProc write, void *state, uint32_t capacity, uint32_t codec,
                                     uint64_t blockSize, uint32_t threads)
{
    auto *s = new (std::nothrow) OEncoderStream{};
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->buffer = createSharedBuffer(capacity);
    if (!s->buffer) {
        PC_FAIL("Buffer init failed");
        delete s;
        return nullptr;
    }
    s->params.verbosity = 0;
    s->params.nWorkerThreads = threads;
    s->params.codec = codec;
    s->params.blockSize = blockSize;
    s->params.readProc = SharedBufferRead;
    s->params.readArg = s->buffer;
    s->params.writeProc = write;
    s->params.writeArg = state;
    int rc = pc_thread_create(&s->thread, nullptr, encoder_thread, s);
    if (rc != 0) {
        errno = rc;
        PC_PERROR("Starting encoder thread");
        destroySharedBuffer(s->buffer);
        delete s;
        return nullptr;
    }
    s->started = true;
    return s;
}

// The end is sent once: repeats return 0 and later data is refused. Success means the bytes were
// queued, not encoded, so a late failure shows only in the result of destroyOEncoderStream.
int64_t OEncoderStreamWrite(void *stream, const void *buffer, uint64_t size)
{
    auto *s = static_cast<OEncoderStream *>(stream);
    if (size == 0) {
        if (s->eofSent)
            return 0;
        s->eofSent = 1;
        return SharedBufferWrite(s->buffer, nullptr, 0);
    }
    if (s->eofSent) {
        PC_FAIL("extra bytes written after EOF has been sent");
        return -1;
    }
    if (s->failed.load(std::memory_order_acquire))
        return -1;
    return SharedBufferWrite(s->buffer, buffer, size);
}

// Sends the end if the caller has not, since the encoder would otherwise wait for more input and
// the join would not return. failed is final only after the join, and the buffer is in use by the
// thread until then.
int destroyOEncoderStream(OEncoderStream *s)
{
    if (!s)
        return 0;
    int rc = 0;
    if (!s->eofSent) {
        s->eofSent = 1;
        if (SharedBufferWrite(s->buffer, nullptr, 0) < 0)
            rc = -1;
    }
    if (s->started) {
        int j = pthread_join(s->thread, nullptr);
        if (j != 0) {
            errno = j;
            PC_PERROR("Joining encoder thread");
            rc = -1;
        }
    }
    if (s->failed.load(std::memory_order_acquire))
        rc = -1;
    destroySharedBuffer(s->buffer);
    delete s;
    return rc;
}

struct IFileDecoderStream {
    IFileStream *file;
    IDecoderStream *decoder;
};

IFileDecoderStream *createIFileDecoderStreamWithFilename(const char *path, uint64_t offset, uint64_t size,
                                                         uint32_t capacity, uint32_t threads)
{
    auto *s = static_cast<IFileDecoderStream *>(calloc(1, sizeof(IFileDecoderStream)));
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->file = createIFileStreamWithFilename(path, offset, size);
    if (s->file)
        s->decoder = createIDecoderStream(IFileStreamRead, s->file, capacity, threads);
    // A failed open leaves decoder null from calloc, so this one test covers both failures;
    // destroyIFileStream accepts null.
    if (!s->decoder) {
        destroyIFileStream(s->file);
        free(s);
        return nullptr;
    }
    return s;
}

int64_t IFileDecoderStreamRead(void *stream, void *buffer, uint64_t size)
{
    return IDecoderStreamRead(static_cast<IFileDecoderStream *>(stream)->decoder, buffer, size);
}

int destroyIFileDecoderStream(IFileDecoderStream *s)
{
    if (!s)
        return 0;
    // The decoder must go first, because its thread reads from file until it is joined.
    int rc = destroyIDecoderStream(s->decoder);
    destroyIFileStream(s->file);
    free(s);
    return rc;
}

struct OFileEncoderStream {
    OFileStream *file;
    OEncoderStream *encoder;
};

namespace {
// Takes over file even on failure, so the two create functions can pass on their result unchecked.
// A descriptor supplied by the caller stays open, as such a stream does not own it.
OFileEncoderStream *wrap_file_encoder(OFileStream *file, uint32_t capacity, uint32_t codec,
                                      uint64_t blockSize, uint32_t threads)
{
    if (!file)
        return nullptr;
    auto *s = static_cast<OFileEncoderStream *>(calloc(1, sizeof(OFileEncoderStream)));
    if (!s) {
        PC_PERROR("malloc");
        destroyOFileStream(file);
        return nullptr;
    }
    s->file = file;
    s->encoder = createOEncoderStream(OFileStreamWrite, file, capacity, codec, blockSize, threads);
    if (!s->encoder) {
        destroyOFileStream(file);
        free(s);
        return nullptr;
    }
    return s;
}
} // namespace

OFileEncoderStream *createOFileEncoderStreamWithFD(int fd, uint64_t limit, uint32_t capacity, uint32_t codec,
                                                   uint64_t blockSize, uint32_t threads)
{
    return wrap_file_encoder(createOFileStreamWithFD(fd, limit), capacity, codec, blockSize, threads);
}

OFileEncoderStream *createOFileEncoderStreamWithFilename(const char *path, uint64_t limit, uint32_t capacity,
                                                         uint32_t codec, uint64_t blockSize, uint32_t threads)
{
    return wrap_file_encoder(createOFileStreamWithFilename(path, limit), capacity, codec, blockSize, threads);
}

int64_t OFileEncoderStreamWrite(void *stream, const void *buffer, uint64_t size)
{
    return OEncoderStreamWrite(static_cast<OFileEncoderStream *>(stream)->encoder, buffer, size);
}

int destroyOFileEncoderStream(OFileEncoderStream *s)
{
    if (!s)
        return 0;
    // The encoder may write to file until it is joined here, so file has to outlive it.
    int rc = destroyOEncoderStream(s->encoder);
    destroyOFileStream(s->file);
    free(s);
    return rc;
}
