// Archive reader: turns a VUK, cpio newc/odc or old binary archive, raw or
// inside a pbz, gzip, bzip2, xz or zlib stream, into callbacks.
#pragma once

#include "parallel/pc_buffers.h"
#include "parallel/vuk_header.h"

#include <cstdint>

// One blob of an entry. A blob callback may set `decode` to have the bytes
// decoded as a pbz block stream; `remaining` then counts decoded bytes.
struct ParallelArchiveBlob {
    char key[4];  // empty for padding
    uint64_t remaining;
    uint32_t decode;
};

using ParallelArchiveBeginProc = void (*)(void *arg, const VukHeader *header, const VukHeaderField *fields,
                                          uint32_t fieldCount, const uint8_t *raw, uint64_t rawSize);
using ParallelArchiveBlobProc = void (*)(void *arg, ParallelArchiveBlob *blob, uint64_t size);
using ParallelArchiveBytesProc = void (*)(void *arg, const void *data, uint64_t size);
using ParallelArchiveEndProc = void (*)(void *arg);

struct ParallelArchiveReadParams {
    int32_t verbosity;
    int32_t nThreads;
    ReadProc readProc;
    void *readState;
    ParallelArchiveBeginProc begin;
    ParallelArchiveBlobProc blob;
    ParallelArchiveBytesProc payload;
    ParallelArchiveBytesProc padding;
    ParallelArchiveEndProc end;
    ParallelArchiveBytesProc trailer;
    void *arg;
};

struct ParallelArchiveReadMetadataParams {
    int32_t verbosity;
    ReadProc readProc;
    void *readState;
    VukHeader *header;
    VukHeaderField *fields;
    uint32_t fieldCapacity;
    uint32_t fieldCount;
    uint8_t *blobData;
    uint64_t blobCapacity;
    uint64_t blobSize;
};

int ParallelArchiveRead(const ParallelArchiveReadParams *params);
int ParallelArchiveReadMetadata(ParallelArchiveReadMetadataParams *params);

// The parser on its own, fed with archive bytes through its WriteProc;
// a 0-byte write is the end of the archive. The callbacks and their
// argument come from params (its source is not used).
struct ArchiveParser;
ArchiveParser *createArchiveParser(const ParallelArchiveReadParams *params);
int64_t readProcessData(void *parser, const void *data, uint64_t size);
uint32_t getArchiveParserErrors(const ArchiveParser *parser);
// Caps the block size inline pbz blobs may declare (tests keep the buffers
// small); the default is every valid block size.
void setArchiveParserMaxBlockSize(ArchiveParser *parser, uint64_t maxBlockSize);
void destroyArchiveParser(ArchiveParser *parser);

// cpio device numbers in the VUK form: major * 2^24 + minor.
constexpr uint32_t kVukDevMajorShift = 24;
constexpr uint64_t kVukDevMinorMax = (1u << kVukDevMajorShift) - 1;
constexpr uint64_t kVukDevMajorMax = 255;
