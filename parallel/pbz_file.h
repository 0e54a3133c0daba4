// Seekable pbz file: read mode indexes the blocks once and serves reads at
// any position through a small cache of decoded blocks; write mode feeds a
// parallel encoder stream.
#pragma once

#include "parallel/pbz_codec.h"

#include <cstddef>
#include <cstdint>

struct OFileEncoderStream;

struct PbzFileBlock {
    uint64_t rawOffset;
    uint64_t fileOffset;  // of the payload
    uint64_t rawSize;
    uint64_t storedSize;
    int32_t cacheSlot;    // -1 when not cached
};

struct PbzFileCacheSlot {
    int64_t block;        // -1 empty
    uint64_t lastUse;
    uint8_t *data;
};

struct ParallelCompressionFile {
    uint32_t write;
    int fd;
    int32_t verbosity;
    OFileEncoderStream *encoder;
    PCompressCodecProc decode;
    void *reserved;
    uint64_t compressedSize;
    uint64_t rawSize;
    uint32_t blockSize;
    uint32_t blockCount;
    uint32_t blockCapacity;
    PbzFileBlock *blocks;
    uint32_t cacheSlots;
    uint8_t *cacheMemory;
    PbzFileCacheSlot *cache;
    uint8_t *compressed;
    uint64_t position;
    uint64_t readCalls;
    uint64_t bytesRead;
    uint64_t bytesDecoded;
    int failed;           // write mode: the encoder reported a failure
};

ParallelCompressionFile *ParallelCompressionFileOpen(const char *path, const char *mode);
int32_t ParallelCompressionFileRead(ParallelCompressionFile *f, void *buffer, uint64_t size);
int64_t ParallelCompressionFileSeek(ParallelCompressionFile *f, int64_t offset, int whence);
int64_t ParallelCompressionFileWrite(ParallelCompressionFile *f, const void *buffer, uint64_t size);
int ParallelCompressionFileClose(ParallelCompressionFile *f);

int64_t locateBlock(const ParallelCompressionFile *f, uint64_t offset);
int loadBlock(ParallelCompressionFile *f, uint64_t number);
