// Bills of materials: a "BOMStore" file listing every path of an archive
// (type, mode, owner, time, size, checksum), its hard-link groups and its
// sizes above 4 GiB, assembled in memory while the archive is read.
#pragma once

#include "parallel/pc_buffers.h"

#include <cstdint>

struct BomGeneratorParams {
    int32_t verbosity;
    const char *path;   // the BOM file to write
    int32_t nThreads;   // 0: getDefaultNThreads()
    ReadProc readProc;
    void *readState;
};

// 0 or -1. The software-update form adds a file_info_t to every path.
int ParallelArchiveGenerateBOM(const BomGeneratorParams *params);
int ParallelArchiveGenerateQRVBOM(const BomGeneratorParams *params);
int generateBOM(const BomGeneratorParams *params, int softwareUpdate);

// Per-path record of the software-update form; both fields little-endian.
struct file_info_t {
    uint32_t magic;  // 0xF1
    uint32_t flags;  // bit 0: store the file compressed
};
static_assert(sizeof(file_info_t) == 8);
constexpr uint32_t kFileInfoMagic = 0xF1;
constexpr uint32_t kFileInfoCompressed = 1;
