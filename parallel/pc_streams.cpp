/*
 * Builds byte streams that can be chained: a read or write procedure plus the record it takes as
 * state, which together can serve as source or sink of another stream. Reads return the byte
 * count, 0 at the end and -1 on failure, while a write of size 0 is the end signal. Files and
 * memory sit at the ends of a chain; the wrappers hash, replay or remember bytes on the way. A
 * wrapper borrows what lies behind it, so destroying it leaves that alone. Positions are kept
 * without locks, so calls on one stream must not overlap.
 */
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

int64_t IZeroStreamRead(void *, void *buffer, uint64_t size)
{
    if (size)
        memset(buffer, 0, size);
    return static_cast<int64_t>(size);
}

// Claims the full size as written, so a caller comparing counts sees success. The create functions
// below use it for a null write procedure.
int64_t ONullStreamWrite(void *, const void *, uint64_t size)
{
    return static_cast<int64_t>(size);
}

struct OBlockEOFStream {
    WriteProc write;
    void *state;
};

OBlockEOFStream *createOBlockEOFStream(WriteProc write, void *state)
{
    auto *s = static_cast<OBlockEOFStream *>(calloc(1, sizeof(OBlockEOFStream)));
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->write = write ? write : ONullStreamWrite;
    s->state = write ? state : nullptr;
    return s;
}

// Answers a zero size itself, so one producer can finish while the sink behind it stays open for
// data from the next.
int64_t OBlockEOFStreamWrite(void *stream, const void *buffer, uint64_t size)
{
    auto *s = static_cast<OBlockEOFStream *>(stream);
    if (size == 0)
        return 0;
    return s->write(s->state, buffer, size);
}

void destroyOBlockEOFStream(OBlockEOFStream *stream)
{
    free(stream);
}

struct OSHA1Stream {
    EVP_MD_CTX *ctx;
    WriteProc write;
    void *state;
};

OSHA1Stream *createOSHA1Stream(WriteProc write, void *state)
{
    auto *s = static_cast<OSHA1Stream *>(calloc(1, sizeof(OSHA1Stream)));
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->ctx = EVP_MD_CTX_new();
    if (!s->ctx || EVP_DigestInit_ex(s->ctx, EVP_sha1(), nullptr) != 1) {
        PC_FAIL("SHA-1 init failed");
        EVP_MD_CTX_free(s->ctx);
        free(s);
        return nullptr;
    }
    s->write = write ? write : ONullStreamWrite;
    s->state = write ? state : nullptr;
    return s;
}

// Forwards a zero size too, unlike OBlockEOFStreamWrite, so the end signal reaches the sink.
int64_t OSHA1StreamWrite(void *stream, const void *buffer, uint64_t size)
{
    auto *s = static_cast<OSHA1Stream *>(stream);
    if (size)
        EVP_DigestUpdate(s->ctx, buffer, size);
    return s->write(s->state, buffer, size);
}

// The digest is available only here, since finishing the hash ends the use of the context. A null
// digest drops the result; otherwise 20 bytes are written.
void destroyOSHA1Stream(OSHA1Stream *stream, uint8_t digest[20])
{
    if (!stream)
        return;
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(stream->ctx, md, &len);
    if (digest)
        memcpy(digest, md, 20);
    EVP_MD_CTX_free(stream->ctx);
    free(stream);
}

// The saved prefix sits behind the record in the same allocation. size stays fixed while remaining
// counts down, so size - remaining is the index of the next byte to replay.
struct IMagicStream {
    uint32_t size;
    uint32_t remaining;
    ReadProc read;
    void *state;
    uint8_t magic[];
};

IMagicStream *createIMagicStream(ReadProc read, void *state, uint32_t n)
{
    auto *s = static_cast<IMagicStream *>(calloc(1, sizeof(IMagicStream) + n));
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->size = s->remaining = n;
    s->read = read;
    s->state = state;
    // The source must deliver the whole prefix in one call: a short count is a failure even if
    // more bytes would follow. With n of 0 the source is not touched.
    int64_t got = n ? read(state, s->magic, n) : 0;
    if (got != static_cast<int64_t>(n)) {
        PC_FAIL("Error reading magic[%zu]", static_cast<size_t>(n));
        free(s);
        return nullptr;
    }
    return s;
}

const uint8_t *getIMagicStreamMagic(const IMagicStream *stream)
{
    return stream->magic;
}

// One call can span both parts: with 4 saved bytes and a request for 10, it copies 4, asks the
// source for 6 and returns 4 plus what came.
int64_t IMagicStreamRead(void *stream, void *buffer, uint64_t size)
{
    auto *s = static_cast<IMagicStream *>(stream);
    if (s->remaining == 0)
        return s->read(s->state, buffer, size);
    uint64_t k = std::min<uint64_t>(size, s->remaining);
    memcpy(buffer, s->magic + (s->size - s->remaining), k);
    s->remaining -= static_cast<uint32_t>(k);
    if (k == size)
        return static_cast<int64_t>(k);
    int64_t r = s->read(s->state, static_cast<uint8_t *>(buffer) + k, size - k);
    if (r < 0)
        return -1;
    return static_cast<int64_t>(k) + r;
}

void destroyIMagicStream(IMagicStream *stream)
{
    free(stream);
}

// fd is also a state flag: it turns negative once positioning has failed. owns decides whether
// destroy closes it. The start offset waits in pendingOffset until the first read, and remaining
// holds UINT64_MAX when there is no limit.
struct IFileStream {
    int fd;
    int owns;
    uint64_t pendingOffset;
    bool pending;
    uint64_t remaining;
};

// Does no I/O, so a bad descriptor or offset shows up at the first read. owns stays 0 from calloc,
// which leaves closing the descriptor to the caller.
IFileStream *createIFileStreamWithFD(int fd, uint64_t offset, uint64_t size)
{
    auto *s = static_cast<IFileStream *>(calloc(1, sizeof(IFileStream)));
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->fd = fd;
    s->pendingOffset = offset;
    s->pending = true;
    s->remaining = size;
    return s;
}

IFileStream *createIFileStreamWithFilename(const char *path, uint64_t offset, uint64_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        PC_PERROR(path);
        return nullptr;
    }
    IFileStream *s = createIFileStreamWithFD(fd, offset, size);
    if (!s) {
        close(fd);
        return nullptr;
    }
    s->owns = 1;
    return s;
}

namespace {
// Moves to the start offset by seeking or, where that is impossible, by reading and dropping
// bytes. pending is cleared first, so this is tried once per stream.
int apply_offset(IFileStream *s)
{
    s->pending = false;
    uint64_t offset = s->pendingOffset;
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        PC_PERROR("lseek");
        return -1;
    }
    off_t r = lseek(s->fd, static_cast<off_t>(offset), SEEK_SET);
    if (r >= 0) {
        if (static_cast<uint64_t>(r) != offset) {
            PC_FAIL("lseek didn't return the expected position");
            return -1;
        }
        return 0;
    }
    // ESPIPE means a pipe or socket, which cannot seek. Skipping 10000 bytes there takes reads of
    // up to 4096, 4096 and 1808 bytes, or more rounds if reads come back short.
    if (errno != ESPIPE) {
        PC_PERROR("lseek");
        return -1;
    }
    uint8_t chunk[4096];
    while (offset > 0) {
        size_t want = offset < sizeof chunk ? static_cast<size_t>(offset) : sizeof chunk;
        ssize_t got = read(s->fd, chunk, want);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            PC_PERROR("read");
            return -1;
        }
        if (got == 0) {
            PC_FAIL("truncated input");
            return -1;
        }
        offset -= static_cast<uint64_t>(got);
    }
    return 0;
}
} // namespace

// Loops over short reads, so a count below the request means the end of the file or of the limit,
// not a slow source.
int64_t IFileStreamRead(void *stream, void *buffer, uint64_t size)
{
    auto *s = static_cast<IFileStream *>(stream);
    if (s->fd < 0)
        return -1;
    if (s->pending && apply_offset(s) != 0) {
        // Descriptor 3 becomes -4, and destroy gets 3 back from -1 - (-4). Descriptor 0 becomes
        // -1, so it is marked as well.
        s->fd = -1 - s->fd;  // unusable from now on, still closable
        return -1;
    }
    if (s->remaining != UINT64_MAX)
        size = std::min(size, s->remaining);
    uint8_t *p = static_cast<uint8_t *>(buffer);
    uint64_t got = 0;
    while (got < size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(size - got, 1u << 30));
        ssize_t r = read(s->fd, p + got, want);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            PC_PERROR("read");
            return -1;
        }
        if (r == 0)
            break;
        got += static_cast<uint64_t>(r);
    }
    // The UINT64_MAX marker must not be counted down, or an unlimited stream would become a
    // limited one.
    if (s->remaining != UINT64_MAX)
        s->remaining -= got;
    return static_cast<int64_t>(got);
}

void destroyIFileStream(IFileStream *stream)
{
    if (!stream)
        return;
    int fd = stream->fd < 0 ? -1 - stream->fd : stream->fd;
    if (stream->owns && fd >= 0)
        close(fd);
    free(stream);
}

struct OFileStream {
    int fd;
    int owns;
    uint64_t remaining;
};

OFileStream *createOFileStreamWithFD(int fd, uint64_t limit)
{
    auto *s = static_cast<OFileStream *>(calloc(1, sizeof(OFileStream)));
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->fd = fd;
    s->remaining = limit;
    return s;
}

OFileStream *createOFileStreamWithFilename(const char *path, uint64_t limit)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        PC_PERROR(path);
        return nullptr;
    }
    OFileStream *s = createOFileStreamWithFD(fd, limit);
    if (!s) {
        close(fd);
        return nullptr;
    }
    s->owns = 1;
    return s;
}

// A zero size leaves the file alone. A write that crosses the limit is cut: with 100 bytes left, a
// write of 150 stores 100 and returns 100, and the next one returns 0.
int64_t OFileStreamWrite(void *stream, const void *buffer, uint64_t size)
{
    auto *s = static_cast<OFileStream *>(stream);
    if (size == 0)
        return 0;
    if (s->remaining != UINT64_MAX)
        size = std::min(size, s->remaining);
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    uint64_t done = 0;
    while (done < size) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30));
        ssize_t w = write(s->fd, p + done, want);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            PC_PERROR("write");
            return -1;
        }
        if (w == 0)
            break;
        done += static_cast<uint64_t>(w);
    }
    if (s->remaining != UINT64_MAX)
        s->remaining -= done;
    return static_cast<int64_t>(done);
}

void destroyOFileStream(OFileStream *stream)
{
    if (!stream)
        return;
    if (stream->owns && stream->fd >= 0)
        close(stream->fd);
    free(stream);
}

// next moves through memory the caller owns. room falls as written rises, so their sum stays the
// room given at creation.
struct OMemStream {
    uint8_t *next;
    uint32_t room;
    uint32_t written;
};

OMemStream *createOMemStream(void *address, uint32_t room)
{
    auto *s = static_cast<OMemStream *>(calloc(1, sizeof(OMemStream)));
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->next = static_cast<uint8_t *>(address);
    s->room = room;
    return s;
}

int64_t OMemStreamWrite(void *stream, const void *buffer, uint64_t size)
{
    auto *s = static_cast<OMemStream *>(stream);
    // This has to precede the cast to 32 bits, which would turn a size of 2^32 + 5 into 5.
    if (size >= (uint64_t{1} << 32))
        return -1;
    uint32_t k = std::min(static_cast<uint32_t>(size), s->room);
    if (k)
        memcpy(s->next, buffer, k);
    s->next += k;
    s->room -= k;
    s->written += k;
    return k;
}

uint32_t getOMemStreamNWritten(const OMemStream *stream) { return stream->written; }
void destroyOMemStream(OMemStream *stream) { free(stream); }

struct IMemStream {
    const uint8_t *next;
    uint32_t left;
    uint32_t nread;
};

IMemStream *createIMemStream(const void *address, uint32_t size)
{
    auto *s = static_cast<IMemStream *>(calloc(1, sizeof(IMemStream)));
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->next = static_cast<const uint8_t *>(address);
    s->left = size;
    return s;
}

int64_t IMemStreamRead(void *stream, void *buffer, uint64_t size)
{
    auto *s = static_cast<IMemStream *>(stream);
    if (size >= (uint64_t{1} << 32))
        return -1;
    uint32_t k = std::min(static_cast<uint32_t>(size), s->left);
    if (k)
        memcpy(buffer, s->next, k);
    s->next += k;
    s->left -= k;
    s->nread += k;
    return k;
}

uint32_t getIMemStreamNRead(const IMemStream *stream) { return stream->nread; }
void destroyIMemStream(IMemStream *stream) { free(stream); }

// ring keeps the latest held bytes of the source. oldest is the source offset of the first byte
// kept and head its index in ring, so offset x lies at (head + x - oldest) % capacity. The source
// continues at oldest + held.
struct IHistoryStream {
    ReadProc read;
    void *state;
    uint64_t capacity;
    uint64_t head;
    uint64_t held;
    uint64_t oldest;
    uint8_t ring[];
};

IHistoryStream *createIHistoryStream(ReadProc read, void *state, uint32_t capacity)
{
    if (capacity == 0) {
        PC_FAIL("capacity 0");
        return nullptr;
    }
    auto *s = static_cast<IHistoryStream *>(calloc(1, sizeof(IHistoryStream) + capacity));
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->read = read;
    s->state = state;
    s->capacity = capacity;
    return s;
}

// Offsets ahead of the window are reached by reading through the gap; offsets before oldest fail,
// as those bytes are overwritten. A request may exceed the capacity, because bytes are copied out
// before later reads replace them.
int64_t IHistoryStreamPRead(void *stream, void *buffer, uint64_t size, uint64_t offset)
{
    auto *s = static_cast<IHistoryStream *>(stream);
    uint64_t end;
    if (__builtin_add_overflow(offset, size, &end))
        end = UINT64_MAX;
    if (offset >= end)
        return 0;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint64_t copied = 0;
    while (offset < end) {
        if (offset < s->oldest) {
            PC_FAIL("history stream access out of range, requested %llu, available %llu",
                    static_cast<unsigned long long>(offset), static_cast<unsigned long long>(s->oldest));
            return -1;
        }
        // Take capacity 8, an empty window and a request for 4 bytes at offset 6, with a source
        // that fills its reads. The first read brings 8 bytes, of which 2 are copied. The second
        // wants min(8, 10 - 8) = 2 bytes and puts them at index 0; oldest and head become 2, and
        // the last 2 bytes are copied.
        while (offset >= s->oldest + s->held) {
            uint64_t pos = (s->head + s->held) % s->capacity;
            uint64_t want = s->capacity - pos;
            uint64_t newest = s->oldest + s->held;
            // One read fills one unbroken stretch of the ring, and it stops at end so the source
            // is not consumed beyond the request.
            want = std::min(want, end - newest);
            int64_t r = s->read(s->state, s->ring + pos, want);
            if (r < 0) {
                PC_FAIL("read failed");
                return -1;
            }
            if (r == 0)
                return static_cast<int64_t>(copied);
            s->held += static_cast<uint64_t>(r);
            // The read replaced the oldest bytes, so the window start moves on by the excess, and
            // the byte after the last one written is now the oldest.
            if (s->held > s->capacity) {
                uint64_t excess = s->held - s->capacity;
                s->oldest += excess;
                s->head = (pos + static_cast<uint64_t>(r)) % s->capacity;
                s->held = s->capacity;
            }
            if (offset < s->oldest) {
                PC_FAIL("history stream access out of range, requested %llu, available %llu",
                        static_cast<unsigned long long>(offset), static_cast<unsigned long long>(s->oldest));
                return -1;
            }
        }
        uint64_t stop = std::min(end, s->oldest + s->held);
        while (offset < stop) {
            uint64_t pos = (s->head + (offset - s->oldest)) % s->capacity;
            uint64_t run = std::min(stop - offset, s->capacity - pos);
            memcpy(out + copied, s->ring + pos, run);
            copied += run;
            offset += run;
        }
    }
    return static_cast<int64_t>(copied);
}

void destroyIHistoryStream(IHistoryStream *stream)
{
    free(stream);
}
