// Binary patches of the version-4 family (BSDIFF40, BXDIFF40, BXDIFF41) and
// the file patcher that applies any of the bsdiff-family or BXDIFF50 kinds
// to a file.
#pragma once

#include "parallel/pc_buffers.h"

#include <bzlib.h>
#include <lzma.h>

#include <cstddef>
#include <cstdint>

// Version-4 header: every integer is 8-byte sign-magnitude (little-endian,
// bit 63 the sign).
struct bx_patch4_header {
    uint8_t magic[8];
    uint8_t controlLength[8];
    uint8_t diffLength[8];
    uint8_t outputSize[8];
};
static_assert(sizeof(bx_patch4_header) == 32);
static_assert(offsetof(bx_patch4_header, controlLength) == 8);
static_assert(offsetof(bx_patch4_header, diffLength) == 16);
static_assert(offsetof(bx_patch4_header, outputSize) == 24);

// BXDIFF41 adds the SHA-1 of the input it applies to.
struct bx_patch41_header {
    bx_patch4_header base;
    uint8_t inputDigest[20];
};
static_assert(sizeof(bx_patch41_header) == 52);
static_assert(offsetof(bx_patch41_header, inputDigest) == 32);

// BXDIFF50 header (plain little-endian integers); variants follow it.
struct bx_patch5_header {
    uint8_t magic[8];
    uint8_t nVariants[4];
    uint8_t flags[4];
    uint8_t outputSize[8];
    uint8_t controlSize[8];
    uint8_t archiveSize[8];
    uint8_t outputDigest[20];
};
static_assert(sizeof(bx_patch5_header) == 60);
static_assert(offsetof(bx_patch5_header, flags) == 12);
static_assert(offsetof(bx_patch5_header, outputSize) == 16);
static_assert(offsetof(bx_patch5_header, controlSize) == 24);
static_assert(offsetof(bx_patch5_header, archiveSize) == 32);
static_assert(offsetof(bx_patch5_header, outputDigest) == 40);

constexpr uint8_t kBXPatch5InPlaceFlag = 0x01;

// Sign-magnitude 8-byte value as a signed 64-bit integer.
int64_t bx_load_offset(const uint8_t p[8]);

constexpr uint32_t kBufferDecoderBzip2 = 0;
constexpr uint32_t kBufferDecoderLzma = 1;

struct BufferDecoder {
    uint32_t kind;  // 0 bzip2, anything else liblzma
    const uint8_t *next;
    uint64_t left;
    // Once the codec has reported the end of its stream, a further codec
    // call would be a sequence error; reads return 0 from then on.
    bool ended;
    union {
        bz_stream bz;
        lzma_stream xz;
    };
};

int BufferDecoderInit(BufferDecoder *decoder, uint32_t kind, const void *input, uint64_t size);
// One codec call: the bytes it placed (possibly fewer than asked), or -1.
int64_t BufferDecoderRead(BufferDecoder *decoder, void *buffer, uint64_t size);
void BufferDecoderDestroy(BufferDecoder *decoder);

int BXPatch4(const uint8_t *input, uint32_t inputSize, const uint8_t *patch, uint32_t patchSize,
             WriteProc write, void *writeArg);

// File options handed to the patchers, three 32-bit flags in this order.
struct PatchFileOptions {
    int32_t setStaticContent;
    int32_t forceQOMP;
    int32_t keepAssets;
};

struct PCFileCompressionQueue;

// Writes the output of `patch` applied to the file at `inputPath` to the
// file at `outputPath`, carrying owner, group, mode, flags and times over.
int BXPatchFile(const char *inputPath, const char *outputPath, const uint8_t *patch, uint32_t patchSize,
                PCFileCompressionQueue **queue, const PatchFileOptions *options, int verbosity);
// The same with the output given relative to `rootDir`: the output and its
// missing parents are resolved beneath rootDir and never through a link.
int BXPatchFileBeneath(const char *rootDir, const char *inputPath, const char *relativeOutput,
                       const uint8_t *patch, uint32_t patchSize, PCFileCompressionQueue **queue,
                       const PatchFileOptions *options, int verbosity);
int64_t BXPatchFileWriteProc(void *state, const void *bytes, uint64_t count);

// BXDIFF50 engines and the QLDIFF10 cache patch.
int fullReplacementBXPatch5(const uint8_t *patch, uint32_t patchSize, WriteProc write, void *writeArg,
                            int verbosity);
int BXPatch5(const uint8_t *input, uint32_t inputSize, const uint8_t *patch, uint32_t patchSize,
             WriteProc write, void *writeArg, int verbosity);
int BXPatch5InPlace(const char *path, const uint8_t *patch, uint32_t patchSize, int verbosity);
int CachePatch(const char *inputPath, const char *outputPath, const char *patchPath,
               const PatchFileOptions *options, int verbosity);
