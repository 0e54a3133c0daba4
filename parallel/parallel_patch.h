// The patch driver of one update: removes obsolete files, applies binary
// patches on a patch thread, extracts archived payloads and creates hard
// links in a target tree, from the layout of an update's assets directory.
#pragma once

#include "parallel/bx_patch.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using PatchProgressProc = void (*)(void *arg, int percent);
using PatchResizeProc = int (*)(void *arg, const char *targetDir, size_t diskUsage);

struct ParallelPatchParameters {
    int32_t verbosity;
    const char *origDir;  // none: targetDir
    const char *targetDir;
    const char *assetsDir;
    int32_t nWorkerThreads;
    int32_t prepare;
    struct {
        int32_t setStaticContent;
        int32_t forceQOMP;
    } fOptions;
    std::vector<std::string> *rejected;  // or none
    int32_t keepAssets;
    PatchProgressProc progress;
    void *progressArg;
};

struct ParallelPatchExtractParameters {
    int32_t verbosity;
    const char *targetDir;
    const char *assetsDir;
    int32_t nWorkerThreads;  // 0: the default
    int32_t nThreads2;       // not read
    int32_t prepare;
    struct {
        int32_t setStaticContent;
        int32_t forceQOMP;
    } fOptions;
    int32_t keepAssets;
    PatchProgressProc progress;
    void *progressArg;
    PatchResizeProc resize;
    void *resizeArg;
};

struct ParallelPatchListParameters {
    int32_t verbosity;
    const char *targetDir;
    const char *assetsDir;
    int32_t keepAssets;
};

struct ParallelPatchAssetsSize {
    uint32_t payloadBytes;
    uint32_t patchBytes;
};

int ParallelPatchIdentifyAssets(const char *assetsDir);
int ParallelPatchGetAssetsSize(const char *assetsDir, int prepare, ParallelPatchAssetsSize *sizes);
int ParallelPatchRemoveFiles(const ParallelPatchListParameters *params);
int32_t ParallelPatchApplyPatches(const ParallelPatchParameters *params);
int32_t ParallelPatchExtractPayload(const ParallelPatchExtractParameters *params);
int ParallelPatchLinkFiles(const ParallelPatchListParameters *params);

// Internal pieces, visible for tests.
struct PatchCounts {
    int32_t count;
    uint64_t bytes;
};
int countPatches(const char *patchDir, PatchCounts *out);

struct PayloadReadState {
    int fd;
    uint64_t *bytesRead;
    uint64_t total;
    PatchProgressProc progress;
    void *progressArg;
    uint64_t counter;
};
int64_t fdRead(void *state, void *buffer, uint64_t count);

// Percent of done over total; 100 only when done reaches total.
int patchProgressPercent(uint64_t done, uint64_t total);
int payloadProgressPercent(uint64_t done, uint64_t total);
