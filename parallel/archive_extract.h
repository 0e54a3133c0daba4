// Archive extraction: the archive reader's entries made into a directory
// tree by one worker thread. Every path an entry names is resolved beneath
// the target directory, never joined to it: nothing an archive holds can
// create, link, change or follow anything outside the target.
#pragma once

#include "parallel/pc_buffers.h"
#include "parallel/pc_file_compressor.h"
#include "parallel/pc_sem.h"
#include "parallel/vuk_header.h"

#include <pthread.h>

#include <cstdint>

struct ParallelArchiveExtractEntry {
    const VukHeader *header;
    const VukHeaderField *fields;
    uint32_t fieldCount;
};
// Negative: logged and skipped; 0: skipped; positive: extracted.
using ParallelArchiveExtractEntryProc = int32_t (*)(void *arg, const ParallelArchiveExtractEntry *entry);

struct ParallelArchiveExtractParams {
    int32_t verbosity;
    const char *targetDir;  // shorter than 1024 bytes
    int32_t staticContent;
    int32_t compressAll;
    int32_t nReaderThreads;  // 0: getDefaultNThreads()
    ReadProc readProc;
    void *readState;
    ParallelArchiveExtractEntryProc entryProc;  // none: every entry
    void *entryProcArg;
};

int32_t ParallelArchiveExtract(const ParallelArchiveExtractParams *params);

// Sites of refused entries (module 3, detail the entry number): a path, or
// a hard link's source, that would lead outside the target.
constexpr uint32_t kExtractSiteUnsafePath = 150;
constexpr uint32_t kExtractSiteUnsafeLinkSource = 151;

constexpr uint32_t kExtractBufferSize = 1u << 20;
constexpr uint32_t kExtractMaxThreads = 32;

struct ExtractThreadSetup {
    int32_t verbosity;
    const char *targetDir;
    uint32_t bufferSize;
    int32_t staticContent;
    int32_t compressAll;
    PCFileCompressionQueue **queue;
};

struct ExtractThread {
    int32_t verbosity;
    pthread_t thread;
    int32_t running;
    int32_t entryNumber;
    int32_t error;
    int32_t staticContent;
    int32_t compressAll;
    char targetDir[1024];
    VukHeader header;
    char blobKey[4];
    uint64_t blobSize;
    Sem taskReady;
    Sem slotFree;
    uint32_t capacity;
    uint32_t fill;
    uint8_t *buffer;
    PCFileCompressionQueue **queue;
    // The worker's own state.
    int rootfd;                 // the target, opened once
    int parentfd;               // directory of the current entry, -1 when none
    char leaf[256];             // the entry's name in it ("." for the target)
    int32_t refused;            // the current entry was refused: its blobs are dropped
    int32_t blobDropped;        // the rest of the current blob is dropped
    CompressorState compressor; // fd -1 when no file is open
};

ExtractThread *createExtractThread(const ExtractThreadSetup *setup);
int32_t enqueueExtractNewEntryTask(ExtractThread *thread, const VukHeader *header, int32_t entryNumber);
int32_t enqueueExtractBlobTask(ExtractThread *thread, const char *key, uint64_t size);
int32_t enqueueExtractWriteTask(ExtractThread *thread, const void *bytes, uint64_t count);
// The thread's first error code; 0 for none (and for an empty slot).
int32_t destroyExtractThread(ExtractThread *thread);

// Owner, mode, times and flags of the header, never following a final
// symbolic link; 0 when all were applied, else -1.
int setFileAttributes(const char *path, const VukHeader *header);
// The same for (directory descriptor, name).
int setFileAttributesAt(int dirfd, const char *name, const char *display, const VukHeader *header);
