// Package patch: an input package file turned into an output package
// file, segment by segment, each segment plain or re-compressed as pbz.
#pragma once

#include <cstddef>
#include <cstdint>

struct PackagePatchParameters {
    const char *inputPath;  // none: expand mode
    const char *outputPath;
    const char *patchPath;
    int nThreads;  // 0: the default
    int verbosity;
};

struct pkgpatch_header {
    uint8_t unused[8];
    uint8_t nVariants[4];
    uint8_t outputDigest[20];
};
static_assert(sizeof(pkgpatch_header) == 32);
static_assert(offsetof(pkgpatch_header, nVariants) == 8);
static_assert(offsetof(pkgpatch_header, outputDigest) == 12);

struct pkgpatch_segment {
    uint8_t type[4];  // 1 full replacement, 2 delta
    uint8_t compression[4];
    uint8_t blockSize[8];
    uint8_t windowSize[8];
    uint8_t outputSize[8];
    uint8_t controlSize[8];
    uint8_t archiveSize[8];
};
static_assert(sizeof(pkgpatch_segment) == 48);
static_assert(offsetof(pkgpatch_segment, compression) == 4);
static_assert(offsetof(pkgpatch_segment, blockSize) == 8);
static_assert(offsetof(pkgpatch_segment, windowSize) == 16);
static_assert(offsetof(pkgpatch_segment, outputSize) == 24);
static_assert(offsetof(pkgpatch_segment, controlSize) == 32);
static_assert(offsetof(pkgpatch_segment, archiveSize) == 40);

struct pkgpatch_entry {
    uint8_t inputOffset[8];
    uint8_t inputSize[8];
    uint8_t diffSize[8];
};
static_assert(sizeof(pkgpatch_entry) == 24);
static_assert(offsetof(pkgpatch_entry, inputSize) == 8);
static_assert(offsetof(pkgpatch_entry, diffSize) == 16);

constexpr uint32_t kPackageNoVariant = UINT32_MAX;

int PackagePatch(const PackagePatchParameters *params);
// Expands the segment at the patch descriptor's position onto the output
// descriptor's position; leaves the patch descriptor at the next segment.
int extractSegment(int outFd, int patchFd, uint32_t n, uint32_t matched, const PackagePatchParameters *params);
