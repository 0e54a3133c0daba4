// Parallel pbz filter: reader threads cut the input into blocks, a pool of
// workers codes one block each, writer threads put blocks back in order.
#pragma once

#include "parallel/pbz_codec.h"
#include "parallel/pc_buffers.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

// The reserved words sit where padding would otherwise fall: with 8-byte alignment, blockSize
// lands at byte 24, right after reserved0 at byte 20, and reserved1 at byte 36 rounds the struct
// up to 40 bytes.
struct PCompressParameters {
    uint32_t codec;
    uint32_t decode;
    int32_t nWorkerThreads;
    int32_t nReaderThreads;
    int32_t nWriterThreads;
    uint32_t reserved0;
    uint64_t blockSize;
    int32_t verbosity;
    uint32_t reserved1;
};

// The plain and positional procedures share one state pointer per direction, so readArg has to
// suit both read and pread, and writeArg both write and pwrite. A plain call carries no offset, so
// it cannot say where in the stream its bytes belong.
struct PCompressCallbacks {
    ReadProc read;
    PReadProc pread;
    void *readArg;
    WriteProc write;
    PWriteProc pwrite;
    void *writeArg;
};

struct PCompressStatistics {
    uint64_t bytesRead;
    uint64_t bytesWritten;
};

struct ParallelCompressionEncodeParameters {
    uint32_t verbosity;
    uint32_t nWorkerThreads;
    uint32_t codec;
    uint32_t reserved;
    uint64_t blockSize;
    ReadProc readProc;
    void *readArg;
    WriteProc writeProc;
    void *writeArg;
};

// Unlike the encode parameters, this has no codec or block size, so a caller has no field in which
// to pass either.
struct ParallelCompressionDecodeParameters {
    uint32_t verbosity;
    uint32_t nWorkerThreads;
    ReadProc readProc;
    void *readArg;
    WriteProc writeProc;
    void *writeArg;
};

// The parameters pointer is not const, unlike callbacks, so a caller should not count on finding
// its values unchanged afterwards.
int PCompressFilter(PCompressParameters *parameters, const PCompressCallbacks *callbacks,
                    PCompressStatistics *statistics);
int ParallelCompressionEncode(const ParallelCompressionEncodeParameters *parameters);
int ParallelCompressionDecode(const ParallelCompressionDecodeParameters *parameters);

int64_t PCompressRead(ReadProc proc, void *arg, void *buffer, uint64_t size);
int64_t PCompressWrite(WriteProc proc, void *arg, const void *buffer, uint64_t size);
int PCompressThreadAttrInit(pthread_attr_t *attributes);

// Debug event log; nothing in the library records events.
void logEvent(int type, int a, int b, int c);

// Internal steps, exposed for tests of the pipeline's pieces.
struct PCompressFilterState;
int PCompressCheckFilterParameters(const PCompressParameters *parameters,
                                   const PCompressCallbacks *callbacks);
int PCompressProcessFileHeader(PCompressFilterState *state);
int PCompressInitFilterState(PCompressFilterState *state);
int PCompressCreateFilterThreads(PCompressFilterState *state);
int PCompressJoinFilterThreads(PCompressFilterState *state);
int PCompressFreeFilterState(PCompressFilterState *state);
int64_t PCompressReadWithState(PCompressFilterState *state, void *buffer, uint64_t size,
                               uint64_t *counter);
int64_t PCompressFilterSeqRead(PCompressFilterState *state, void *buffer, uint64_t size);
