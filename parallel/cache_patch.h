// QLDIFF10 cache patch: the layout and the operations of its work context.
#pragma once

#include <cstddef>
#include <cstdint>

struct qldiff_header {
    uint8_t magic[8];
    uint8_t nSegments[4];
    uint8_t inputDigest[20];
};
static_assert(sizeof(qldiff_header) == 32);
static_assert(offsetof(qldiff_header, nSegments) == 8);
static_assert(offsetof(qldiff_header, inputDigest) == 12);

struct qldiff_segment {
    uint8_t outSize[4];
    uint8_t operation[4];  // op_bits in bits 30-31, data length in bits 0-29
    uint8_t inOffset[4];
    uint8_t inSize[4];
};
static_assert(sizeof(qldiff_segment) == 16);
static_assert(offsetof(qldiff_segment, operation) == 4);
static_assert(offsetof(qldiff_segment, inOffset) == 8);
static_assert(offsetof(qldiff_segment, inSize) == 12);

struct CacheContext;

int CachePatchInPlace(const char *path, const char *patchPath, int verbosity);
// Every check CachePatchInPlace makes before the file changes, but the
// input digest, for a file of `inputSize` bytes. 0 or -1.
int CachePatchValidate(const char *patchPath, uint64_t inputSize);

int retain_output_segment(CacheContext *context, uint32_t outOffset, uint32_t outSize, void *buffer);
int64_t read_input_bytes(CacheContext *context, void *buffer, uint32_t offset, uint32_t size);
int64_t write_output_bytes(CacheContext *context, const void *buffer, uint32_t offset, uint32_t size);
int patch_bytes(CacheContext *context, uint32_t inOffset, uint32_t inSize, uint32_t outOffset, uint32_t outSize,
                const char *patchPath, uint64_t dataOffset, uint32_t dataLength);
int extract_bytes(CacheContext *context, uint32_t outOffset, uint32_t outSize, const char *patchPath,
                  uint64_t dataOffset, uint32_t dataLength);
