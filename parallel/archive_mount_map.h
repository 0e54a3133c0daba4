// Mount maps: several pbz archive payloads combined into one read-only
// tree, with every regular file located in its payload's compressed
// blocks. The "PBMMAP10" file is a header, then the payload, block and
// entry tables and a string table, each following the other without gaps.
#pragma once

#include "parallel/pc_buffers.h"

#include <bit>
#include <cstddef>
#include <cstdint>

// The records are read in place from a mapping and written as they stand:
// packed, little-endian.
static_assert(std::endian::native == std::endian::little);

constexpr char kMountMapMagic[8] = {'P', 'B', 'M', 'M', 'A', 'P', '1', '0'};
constexpr uint32_t kMountMapNone = 0xFFFFFFFF;

constexpr uint32_t kMountMapTypeMask = 0xF000;
constexpr uint32_t kMountMapDir = 0x4000;
constexpr uint32_t kMountMapFile = 0x8000;
constexpr uint32_t kMountMapSymlink = 0xA000;

struct __attribute__((packed)) MountMapHeader {
    char magic[8];
    uint32_t payloadCount;
    uint32_t blockCount;
    uint32_t entryCount;
    uint32_t stringTableSize;
};
static_assert(sizeof(MountMapHeader) == 24);
static_assert(offsetof(MountMapHeader, payloadCount) == 8);
static_assert(offsetof(MountMapHeader, blockCount) == 12);
static_assert(offsetof(MountMapHeader, entryCount) == 16);
static_assert(offsetof(MountMapHeader, stringTableSize) == 20);

struct __attribute__((packed)) MountMapPayload {
    uint32_t file;        // string-table offset of the payload file's path
    uint32_t decoderKey;  // the pbz header's codec character
};
static_assert(sizeof(MountMapPayload) == 8);
static_assert(offsetof(MountMapPayload, decoderKey) == 4);

struct __attribute__((packed)) MountMapBlock {
    uint32_t payload;
    uint64_t offset;  // of the stored bytes, behind the block header
    uint32_t storedSize;
    uint32_t rawSize;
};
static_assert(sizeof(MountMapBlock) == 20);
static_assert(offsetof(MountMapBlock, offset) == 4);
static_assert(offsetof(MountMapBlock, storedSize) == 12);
static_assert(offsetof(MountMapBlock, rawSize) == 16);

struct __attribute__((packed)) MountMapEntry {
    uint32_t name;         // string-table offset; the root's name is empty
    uint32_t link;         // a symbolic link's target, else kMountMapNone
    uint32_t block;        // block of the file's first byte, else kMountMapNone
    uint32_t blockOffset;  // in that block's raw bytes, else kMountMapNone
    uint64_t size;
    uint16_t mode;         // permissions and type bits; 0 for a hard link
    uint64_t mtime;
    uint32_t parent;       // kMountMapNone for the root
    uint32_t firstChild;
    uint32_t nextSibling;
};
static_assert(sizeof(MountMapEntry) == 46);
static_assert(offsetof(MountMapEntry, link) == 4);
static_assert(offsetof(MountMapEntry, block) == 8);
static_assert(offsetof(MountMapEntry, blockOffset) == 12);
static_assert(offsetof(MountMapEntry, size) == 16);
static_assert(offsetof(MountMapEntry, mode) == 24);
static_assert(offsetof(MountMapEntry, mtime) == 26);
static_assert(offsetof(MountMapEntry, parent) == 34);
static_assert(offsetof(MountMapEntry, firstChild) == 38);
static_assert(offsetof(MountMapEntry, nextSibling) == 42);

struct MountMapParams {
    int32_t verbosity;  // 1: statistics, 2: per payload, 3: per entry
    int32_t nThreads;   // for the archive reader and the indexer
    ReadProc readProc;  // the payload list text
    void *readState;
    WriteProc writeProc;  // receives the map
    void *writeState;
    const char *cacheDir;  // optional: payload indexes kept by digest
};

// 0, or -1 after logging; parts of the map already written stay written.
int ParallelArchiveCreateMountMap(const MountMapParams *params);
