/*
 * Moves bytes through three kinds of buffer. A MemBuffer keeps its data as one run in storage,
 * from dataOffset up to freeOffset, with size as the length between them; filling appends at the
 * end, flushing takes from the front, and asking for the free pointer slides the run back to the
 * start. A SharedBuffer is a ring whose two semaphores pass a single turn between writer and
 * reader, so its fields need no lock. A BlobBuffer appends and reports positions as offsets. A
 * failed growth of a MemBuffer or BlobBuffer also drops the bytes already stored.
 */
#include "parallel/pc_buffers.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

MemBuffer *createMemBuffer(uint32_t capacity)
{
    MemBuffer *buf = static_cast<MemBuffer *>(calloc(1, sizeof(MemBuffer)));
    if (!buf) {
        PC_PERROR("malloc");
        return nullptr;
    }
    // With capacity 0 the storage stays null from calloc; updateMemBufferCapacity can still
    // allocate it later, since realloc on null acts as malloc.
    if (capacity > 0) {
        buf->storage = static_cast<uint8_t *>(malloc(capacity));
        if (!buf->storage) {
            PC_PERROR("malloc");
            free(buf);
            return nullptr;
        }
    }
    buf->capacity = capacity;
    return buf;
}

int64_t updateMemBufferCapacity(MemBuffer *buf, uint32_t capacity)
{
    if (capacity <= buf->capacity)
        return buf->capacity;
    uint8_t *p = static_cast<uint8_t *>(realloc(buf->storage, capacity));
    if (!p) {
        PC_PERROR("malloc");
        // A failed realloc leaves the old block allocated, so it is freed here and the buffer
        // becomes an empty one of capacity 0.
        free(buf->storage);
        buf->storage = nullptr;
        buf->capacity = 0;
        buf->size = buf->dataOffset = buf->freeOffset = 0;
        return -1;
    }
    buf->storage = p;
    buf->capacity = capacity;
    return capacity;
}

void destroyMemBuffer(MemBuffer *buf)
{
    if (!buf)
        return;
    free(buf->storage);
    free(buf);
}

uint32_t getMemBufferDataSize(const MemBuffer *buf) { return buf->size; }
uint32_t getMemBufferFreeSize(const MemBuffer *buf) { return buf->capacity - buf->size; }
uint32_t getMemBufferCapacity(const MemBuffer *buf) { return buf->capacity; }
uint8_t *getMemBufferDataPtr(MemBuffer *buf) { return buf->storage + buf->dataOffset; }

uint8_t *getMemBufferFreePtr(MemBuffer *buf)
{
    // The free size counts the gap before dataOffset too, but that space is only usable once the
    // data has moved down. With capacity 100, dataOffset 40 and size 50, freeOffset is 90; after
    // the move it is 50 and all 50 free bytes are contiguous. Data pointers taken earlier are
    // stale after this.
    if (buf->dataOffset != 0 && buf->size != 0) {
        memmove(buf->storage, buf->storage + buf->dataOffset, buf->size);
        buf->dataOffset = 0;
        buf->freeOffset = buf->size;
    }
    return buf->storage + buf->freeOffset;
}

int64_t increaseMemBufferSize(MemBuffer *buf, uint32_t n)
{
    // The limit is measured from freeOffset, not size, so call getMemBufferFreePtr first to
    // reclaim the front gap. The sum is 64-bit so that a large n cannot wrap past the check.
    if (static_cast<uint64_t>(buf->freeOffset) + n > buf->capacity) {
        PC_FAIL("Increase size of MemBuffer is too large");
        return -1;
    }
    buf->freeOffset += n;
    buf->size += n;
    return buf->size;
}

int64_t decreaseMemBufferSize(MemBuffer *buf, uint32_t n)
{
    if (n > buf->size) {
        PC_FAIL("Decrease size of MemBuffer is too large");
        return -1;
    }
    // Taking the last byte resets both offsets, so an empty buffer starts again at the front with
    // no memmove.
    if (n == buf->size) {
        clearMemBuffer(buf);
        return 0;
    }
    buf->dataOffset += n;
    buf->size -= n;
    return buf->size;
}

void clearMemBuffer(MemBuffer *buf)
{
    buf->size = buf->dataOffset = buf->freeOffset = 0;
}

int64_t fillMemBuffer(MemBuffer *buf, uint32_t max, ReadProc read, void *state)
{
    uint32_t want = std::min(getMemBufferFreeSize(buf), max);
    uint8_t *p = getMemBufferFreePtr(buf);
    uint32_t got = 0;
    while (got < want) {
        int64_t r = read(state, p + got, want - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(r), want - got));
    }
    buf->freeOffset += got;
    buf->size += got;
    // The result is all the data now held, not the bytes added: at end of input a buffer that
    // already held 30 bytes still returns 30.
    return buf->size;
}

int64_t flushMemBuffer(MemBuffer *buf, uint32_t max, WriteProc write, void *state)
{
    uint32_t n = std::min(buf->size, max);
    uint32_t done = 0;
    while (done < n) {
        int64_t w = write(state, getMemBufferDataPtr(buf) + done, n - done);
        // Zero progress has to be an error, or this loop would never end.
        if (w == 0) {
            PC_FAIL("write proc returned 0");
            return -1;
        }
        if (w < 0)
            return -1;
        done += static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(w), n - done));
    }
    // Data is removed only after every write has succeeded, so a failed flush leaves the buffer as
    // it was, even if some bytes were already taken. The result is the number of bytes left.
    return decreaseMemBufferSize(buf, done);
}

int64_t transmitThroughMemBuffer(MemBuffer *buf, uint64_t size, ReadProc read, void *readState,
                                 WriteProc write, void *writeState)
{
    if (!read && !write)
        return static_cast<int64_t>(size);
    if (!read) {
        read = IZeroStreamRead;
        readState = nullptr;
    }
    if (!write) {
        write = ONullStreamWrite;
        writeState = nullptr;
    }
    if (buf->capacity == 0) {
        PC_FAIL("MemBuffer is not allocated");
        return -1;
    }
    // Storage serves as plain scratch space from here on, so anything the buffer held is
    // discarded.
    clearMemBuffer(buf);
    if (size == 0)
        return 0;
    const bool unlimited = size == UINT64_MAX;
    uint64_t remaining = size;
    uint64_t total = 0;
    for (;;) {
        // With size 250 and capacity 100, full reads ask for 100, 100 and 50. In unlimited mode
        // remaining is never reduced, so each request is a full buffer.
        uint64_t want = std::min<uint64_t>(remaining, buf->capacity);
        int64_t got = read(readState, buf->storage, want);
        if (got < 0) {
            PC_FAIL("read");
            return -1;
        }
        if (static_cast<uint64_t>(got) > want)
            got = static_cast<int64_t>(want);
        // This also runs when got is 0, which passes the end of the input on to the writer. When a
        // limited size is reached first, the function returns without that 0-byte write.
        int64_t put = write(writeState, buf->storage, static_cast<uint64_t>(got));
        if (put < 0) {
            PC_FAIL("write");
            return -1;
        }
        if (put < got) {
            PC_FAIL("truncated write");
            return -1;
        }
        if (got == 0)
            return static_cast<int64_t>(total);
        total += static_cast<uint64_t>(got);
        if (!unlimited) {
            remaining -= static_cast<uint64_t>(got);
            if (remaining == 0)
                return static_cast<int64_t>(total);
        }
    }
}

SharedBuffer *createSharedBuffer(uint32_t capacity)
{
    if (capacity == 0) {
        PC_FAIL("capacity 0");
        return nullptr;
    }
    SharedBuffer *buf = static_cast<SharedBuffer *>(malloc(sizeof(SharedBuffer) + capacity));
    if (!buf) {
        PC_PERROR("malloc");
        return nullptr;
    }
    buf->capacity = capacity;
    buf->size = buf->readPos = buf->writePos = buf->eof = 0;
    if (SemInit(&buf->dataReady, 0) != 0) {
        free(buf);
        return nullptr;
    }
    if (SemInit(&buf->spaceReady, 0) != 0) {
        SemDestroy(&buf->dataReady);
        free(buf);
        return nullptr;
    }
    // One release gives the writer the first turn; with both semaphores at 0, each side would wait
    // for the other.
    if (SemRelease(&buf->spaceReady) != 0) {
        SemDestroy(&buf->dataReady);
        SemDestroy(&buf->spaceReady);
        free(buf);
        return nullptr;
    }
    return buf;
}

int64_t SharedBufferWrite(void *arg, const void *data, uint64_t n)
{
    SharedBuffer *buf = static_cast<SharedBuffer *>(arg);
    if (n == 0) {
        if (buf->eof)
            return 0;
        // Ending the stream also waits for the writer's turn, so eof is not set while the reader
        // is using the fields.
        if (SemAcquire(&buf->spaceReady) != 0)
            return -1;
        buf->eof = 1;
        if (SemRelease(&buf->dataReady) != 0)
            return -1;
        return 0;
    }
    if (buf->eof) {
        PC_FAIL("receiving extra bytes after EOF");
        return -1;
    }
    const uint8_t *src = static_cast<const uint8_t *>(data);
    uint64_t left = n;
    while (left > 0) {
        if (SemAcquire(&buf->spaceReady) != 0)
            return -1;
        // This can be 0 when the reader took nothing from a full ring; the turn is then simply
        // handed back and the loop tries again.
        uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(left, buf->capacity - buf->size));
        uint32_t copied = 0;
        while (copied < k) {
            if (buf->writePos >= buf->capacity)
                buf->writePos = 0;
            // A copy that crosses the end is split: with capacity 8, writePos 6 and k 5, the runs
            // are 2 and 3 bytes and writePos ends at 3.
            uint32_t run = std::min(k - copied, buf->capacity - buf->writePos);
            memcpy(buf->data + buf->writePos, src, run);
            buf->writePos += run;
            src += run;
            copied += run;
        }
        buf->size += k;
        left -= k;
        if (SemRelease(&buf->dataReady) != 0)
            return -1;
    }
    return static_cast<int64_t>(n);
}

int64_t SharedBufferRead(void *arg, void *data, uint64_t n)
{
    SharedBuffer *buf = static_cast<SharedBuffer *>(arg);
    uint8_t *dst = static_cast<uint8_t *>(data);
    uint64_t got = 0;
    // Returns fewer than n bytes only at eof; otherwise it keeps trading turns with the writer
    // until n is reached. Bytes left over by a small read wait in the ring until the writer's next
    // turn or eof.
    while (got < n) {
        if (SemAcquire(&buf->dataReady) != 0)
            return -1;
        uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n - got, buf->size));
        uint32_t copied = 0;
        while (copied < k) {
            uint32_t run = std::min(k - copied, buf->capacity - buf->readPos);
            memcpy(dst + got + copied, buf->data + buf->readPos, run);
            buf->readPos += run;
            if (buf->readPos >= buf->capacity)
                buf->readPos = 0;
            copied += run;
        }
        buf->size -= k;
        got += k;
        // After eof the turn stays with the reader: releasing dataReady again lets later reads
        // drain the rest and then return 0 without blocking.
        if (buf->eof) {
            if (SemRelease(&buf->dataReady) != 0)
                return -1;
            return static_cast<int64_t>(got);
        }
        if (SemRelease(&buf->spaceReady) != 0)
            return -1;
    }
    return static_cast<int64_t>(got);
}

void destroySharedBuffer(SharedBuffer *buf)
{
    if (!buf)
        return;
    // Leftover bytes only cause a warning and are dropped. Both threads must be done with the
    // buffer, since its semaphores go away next.
    if (buf->size != 0)
        fputs("WARNING: SharedBufferDestroy called on a non empty buffer", stderr);
    SemDestroy(&buf->dataReady);
    SemDestroy(&buf->spaceReady);
    free(buf);
}

// The caller gets an offset rather than a pointer because growth may move the storage. For the
// same reason data must not point into this blob.
int BlobBufferStore(BlobBuffer *blob, const void *data, uint32_t size, BlobRef *ref)
{
    if (size == 0)
        return -1;
    uint64_t need = static_cast<uint64_t>(blob->size) + size;
    if (need > UINT32_MAX) {
        PC_FAIL("BlobBuffer full");
        return -1;
    }
    if (need > blob->capacity) {
        uint64_t cap = blob->capacity;
        // Storing 100000 bytes in an empty blob steps through 65536 and 98304 to 147456. The clamp
        // below still leaves enough room, because need was already checked against the same limit.
        while (cap < need)
            cap = cap == 0 ? 65536 : cap + cap / 2;
        if (cap > UINT32_MAX)
            cap = UINT32_MAX;
        uint8_t *p = static_cast<uint8_t *>(realloc(blob->storage, cap));
        if (!p) {
            PC_PERROR("malloc");
            // All earlier BlobRefs become meaningless here, as the bytes they index are freed.
            free(blob->storage);
            blob->storage = nullptr;
            blob->capacity = blob->size = 0;
            return -1;
        }
        blob->storage = p;
        blob->capacity = static_cast<uint32_t>(cap);
    }
    memcpy(blob->storage + blob->size, data, size);
    if (ref) {
        ref->offset = blob->size;
        ref->size = size;
    }
    blob->size += size;
    return 0;
}

void BlobBufferFree(BlobBuffer *blob)
{
    // Only the storage is released, not the struct, which is left empty and can be stored into
    // again.
    free(blob->storage);
    blob->storage = nullptr;
    blob->capacity = blob->size = 0;
}
