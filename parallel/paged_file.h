// A file rewritten in place: the old contents (input) and the new contents
// (output) share the file and a bounded cache, page by page.
#pragma once

#include <cstdint>

constexpr uint32_t kPagedFilePageSize = 4096;
// Spare file pages beyond the larger of input and output.
constexpr uint32_t kPagedFileSparePages = 16;

struct PagedFile;

PagedFile *PagedFileCreate(const char *path, uint64_t outputSize, uint32_t cacheSize, int verbosity);
// The same accounting with no descriptor and no I/O, for rehearsing a plan
// before touching a file.
PagedFile *PagedFileCreateDry(uint64_t inputSize, uint64_t outputSize, uint32_t cacheSize);
// Flushes the cache, cuts the file to the output size and closes it.
int PagedFileDestroy(PagedFile *pf);
// For failure paths: stores nothing more; when no page write reached the
// input's extent the file is cut back to the input's length, whole again.
int PagedFileAbandon(PagedFile *pf);

int PagedFileRetainIn(PagedFile *pf, uint64_t offset, uint64_t size);
int PagedFileReleaseIn(PagedFile *pf, uint64_t offset, uint64_t size);
int PagedFileReleaseAllIn(PagedFile *pf);
int PagedFileReadAndReleaseIn(PagedFile *pf, uint64_t offset, uint64_t size, void *buffer);
int PagedFileRetainOut(PagedFile *pf, uint64_t offset, uint64_t size);
int PagedFileRetainAndWriteOut(PagedFile *pf, uint64_t offset, uint64_t size, const void *bytes);
int PagedFileHasNoIn(const PagedFile *pf);
int PagedFileHasAllOut(const PagedFile *pf);
// Prints the state and checks it; the number of inconsistencies found.
int PagedFileDump(const PagedFile *pf, const char *title);

struct PagedFileCounts {
    uint32_t filePages, cachePages, totalPages;
    uint64_t bytesRead, bytesWritten;
};
void PagedFileGetCounts(const PagedFile *pf, PagedFileCounts *counts);
