// Archive writers: the old-format writer (old binary entries compressed to
// a pbz stream on a compressor thread), the VUK entry writer, and the
// directory archiver that writes a whole tree through an entry writer.
#pragma once

#include "parallel/pc_buffers.h"
#include "parallel/vuk_header.h"

#include <cstddef>
#include <cstdint>

struct ParallelArchiveOLDWriterParams {
    const char *root;
    int32_t verbosity;
    uint32_t codec;
    uint32_t nThreads;  // 0: getDefaultNThreads()
    uint64_t blockSize;
    WriteProc writeProc;
    void *writeState;
};

struct ParallelArchiveOLDWriter;
ParallelArchiveOLDWriter *ParallelArchiveOLDWriterCreate(const ParallelArchiveOLDWriterParams *params);
int ParallelArchiveOLDWriterAddEntry(ParallelArchiveOLDWriter *writer, const char *relativePath);
int ParallelArchiveOLDWriterDestroy(ParallelArchiveOLDWriter *writer);

struct ParallelArchiveWriterParams {
    int32_t verbosity;
    WriteProc writeProc;
    void *writeState;
};

struct ParallelArchiveWriter;
ParallelArchiveWriter *ParallelArchiveWriterCreate(const ParallelArchiveWriterParams *params);
int ParallelArchiveWriteEntryHeader(ParallelArchiveWriter *writer, const VukHeader *header,
                                    const VukHeaderField *fields, uint32_t fieldCount);
int ParallelArchiveWriteEntryData(ParallelArchiveWriter *writer, const void *data, uint32_t size);
uint64_t ParallelArchiveWriterDestroy(ParallelArchiveWriter *writer);

// What the directory archiver's entry callback sees of one entry; it may
// fill extra fields and, back to back in field order, the bytes of the
// extra blob fields.
struct ParallelArchiveEntryInfo {
    const char *fullPath;
    VukHeaderField *fields;
    uint32_t fieldCapacity;
    uint32_t *fieldCount;
    uint8_t *data;
    uint64_t dataCapacity;
    uint64_t *dataSize;
};

// Negative: error; 0: leave the entry out; positive: archive it. Called
// on worker threads.
using ParallelArchiveEntryProc = int (*)(void *arg, ParallelArchiveEntryInfo *info);

struct ParallelArchiveWriteDirOptions {
    const char *inDir;
    uint32_t fieldMask;
    int32_t nThreads;  // 0: getDefaultNThreads()
    uint32_t extraFieldCapacity;
    uint64_t extraDataCapacity;
    ParallelArchiveEntryProc entryProc;
    void *entryArg;
};

int64_t ParallelArchiveWriteDirContents(ParallelArchiveWriter *writer, const ParallelArchiveWriteDirOptions *options);

// Extended-attribute names as archived: "user." attributes without their
// namespace, every other one whole. The inverse gives the system's name.
const char *pc_xattr_archive_name(const char *systemName);
int pc_xattr_system_name(const char *archiveName, char *out, size_t capacity);

// One record of an XAT blob: record size (u32 LE, whole record), the name
// with its terminator, the value.
constexpr size_t kXatRecordSizeBytes = 4;
constexpr size_t kXatMaxBlobSize = 1u << 20;
