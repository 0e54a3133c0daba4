// The library's byte buffers: a growable linear MemBuffer, the SharedBuffer
// that hands bytes from one producer thread to one consumer thread, and the
// append-only BlobBuffer. Also the stream procedure types everything uses.
#pragma once

#include "parallel/pc_sem.h"

#include <cstdint>

// A read returns the bytes delivered (0 at end, negative on error); a write
// returns the bytes taken (negative on error). A 0-byte write ends a stream.
using ReadProc = int64_t (*)(void *state, void *buffer, uint64_t size);
using WriteProc = int64_t (*)(void *state, const void *buffer, uint64_t size);
using PReadProc = int64_t (*)(void *state, void *buffer, uint64_t size, uint64_t offset);
using PWriteProc = int64_t (*)(void *state, const void *buffer, uint64_t size, uint64_t offset);

struct MemBuffer {
    uint32_t capacity;
    uint32_t size;
    uint32_t dataOffset;
    uint32_t freeOffset;
    uint8_t *storage;
};

MemBuffer *createMemBuffer(uint32_t capacity);
int64_t updateMemBufferCapacity(MemBuffer *buf, uint32_t capacity);
void destroyMemBuffer(MemBuffer *buf);
uint32_t getMemBufferDataSize(const MemBuffer *buf);
uint32_t getMemBufferFreeSize(const MemBuffer *buf);
uint32_t getMemBufferCapacity(const MemBuffer *buf);
uint8_t *getMemBufferDataPtr(MemBuffer *buf);
uint8_t *getMemBufferFreePtr(MemBuffer *buf);
int64_t increaseMemBufferSize(MemBuffer *buf, uint32_t n);
int64_t decreaseMemBufferSize(MemBuffer *buf, uint32_t n);
void clearMemBuffer(MemBuffer *buf);
int64_t fillMemBuffer(MemBuffer *buf, uint32_t max, ReadProc read, void *state);
int64_t flushMemBuffer(MemBuffer *buf, uint32_t max, WriteProc write, void *state);
int64_t transmitThroughMemBuffer(MemBuffer *buf, uint64_t size, ReadProc read, void *readState,
                                 WriteProc write, void *writeState);

struct SharedBuffer {
    Sem dataReady;
    Sem spaceReady;
    uint32_t capacity;
    uint32_t size;
    uint32_t readPos;
    uint32_t writePos;
    uint32_t eof;
    uint8_t data[];
};

SharedBuffer *createSharedBuffer(uint32_t capacity);
int64_t SharedBufferWrite(void *buf, const void *data, uint64_t n);
int64_t SharedBufferRead(void *buf, void *data, uint64_t n);
void destroySharedBuffer(SharedBuffer *buf);

struct BlobBuffer {
    uint32_t capacity;
    uint32_t size;
    uint8_t *storage;
};

struct BlobRef {
    uint32_t offset;
    uint32_t size;
};

int BlobBufferStore(BlobBuffer *blob, const void *data, uint32_t size, BlobRef *ref);
void BlobBufferFree(BlobBuffer *blob);
