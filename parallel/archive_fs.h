// The archive file-system view: a "PBMMAP10" mount map opened read-only,
// answering lookups, attributes and walks from the mapping and reading
// regular files by decoding their payload blocks on demand, with decoded
// blocks kept in a cache bounded by a byte high-water mark.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

struct ArchiveFSParams {
    int32_t verbosity;
    const char *mapPath;
    uint64_t highWaterMark;  // decoded bytes kept; one block is always kept
    uint32_t uid;            // reported for every entry
    uint32_t gid;
};

struct ArchiveFS;

// Entry numbers index the map's entry table; 0 is "/".
constexpr uint32_t kArchiveFSNoEntry = 0xFFFFFFFF;

// The data callback of a read: (argument, bytes, count); its result is
// ignored. It runs under the view's lock and must not call back into reads.
using ArchiveFSDataProc = int (*)(void *arg, const void *data, uint64_t size);

// Every record of the map is checked here once; the calls below trust it.
ArchiveFS *ParallelArchiveFSCreate(const ArchiveFSParams *params);
void ParallelArchiveFSDestroy(ArchiveFS *fs);

uint32_t ParallelArchiveFSEntryLookup(ArchiveFS *fs, const char *path);
int ParallelArchiveFSEntryStat(ArchiveFS *fs, uint32_t entry, struct stat *st);
const char *ParallelArchiveFSEntryName(ArchiveFS *fs, uint32_t entry);
const char *ParallelArchiveFSEntryLink(ArchiveFS *fs, uint32_t entry);
// The full path's length (without its zero), or 0 when the entry is out of
// range or the path and its zero do not fit in `capacity` bytes.
size_t ParallelArchiveFSEntryPath(ArchiveFS *fs, uint32_t entry, char *buffer, size_t capacity);
uint32_t ParallelArchiveFSEntryParent(ArchiveFS *fs, uint32_t entry);
uint32_t ParallelArchiveFSEntryFirstChild(ArchiveFS *fs, uint32_t entry);
uint32_t ParallelArchiveFSEntryNextSibling(ArchiveFS *fs, uint32_t entry);
// At most one block's bytes from `offset`, handed to the callback once;
// 0, or -1 for a failure (the callback is then not called). At or past the
// end the callback gets (argument, null, 0).
int ParallelArchiveFSEntryRead(ArchiveFS *fs, uint32_t entry, uint64_t offset, uint64_t maximum,
                               ArchiveFSDataProc proc, void *arg);
