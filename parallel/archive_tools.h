// Tools over the archive reader: the indexer (a VUK index archive of where
// every entry lies), the parallel text searcher, and the sorter that
// rewrites a raw cpio archive in path order.
#pragma once

#include "parallel/pc_buffers.h"

#include <cstdint>

struct ParallelArchiveIndexParams {
    int32_t verbosity;
    int32_t nThreads;
    ReadProc readProc;
    void *readState;
    WriteProc writeProc;
    void *writeState;
};

int ParallelArchiveIndex(const ParallelArchiveIndexParams *params);

// The index's metadata entry lists the fields its entries carry.
constexpr char kIndexFieldList[] = " TYP PAT UID GID MOD MTM SIZ YEO YES YDO";
static_assert(sizeof kIndexFieldList - 1 == 40);

struct ParallelArchiveSearchMatch {
    const char *path;
    uint64_t offset;  // within the entry's data; all ones inside the header
    const uint8_t *contextStart;
    const uint8_t *contextEnd;
    const uint8_t *matchStart;
    const uint8_t *matchEnd;
};

constexpr uint64_t kSearchMatchInHeader = UINT64_MAX;

// Called on the search threads, concurrently.
using ParallelArchiveMatchProc = void (*)(void *arg, const ParallelArchiveSearchMatch *match);

struct ParallelArchiveSearchParams {
    int32_t verbosity;
    int32_t nReaderThreads;  // 0: getDefaultNThreads()
    int32_t nSearchThreads;
    uint32_t contextSize;
    uint32_t ignoreCase;
    ReadProc readProc;
    void *readState;
    ParallelArchiveMatchProc matchProc;
    void *matchArg;
    // UTF-8 patterns; a null item is a pattern missing from the collection.
    const char *const *patterns;
    uint32_t patternCount;
};

int ParallelArchiveSearch(const ParallelArchiveSearchParams *params);

struct ParallelArchiveSortParams {
    int32_t verbosity;
    const char *inputPath;
    WriteProc writeProc;
    void *writeState;
};

int ParallelArchiveSort(const ParallelArchiveSortParams *params);
