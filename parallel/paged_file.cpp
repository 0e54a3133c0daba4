/*
 * Turns an input file into an output file in place, keeping input pages that are still needed
 * alongside the new output pages. A stored page sits in a slot, either a page of the file (0 to
 * F-1) or of a memory cache (F to T-1), and paired maps lead from page to slot and back. Byte
 * ranges are cut into pages by range, and piece adjusts the reference counts or copies bytes
 * through the cache. Callers retain the input they need, release the rest, write the output, and
 * finish with Destroy, which puts cached output in place, or Abandon, which drops it.
 */
#include "parallel/paged_file.h"
#include "parallel/pc_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Marks a missing page or slot; allocate keeps slot numbers below this value.
constexpr uint32_t kNone = 0xffffffffu;
constexpr uint64_t kPage = kPagedFilePageSize;

} // namespace

struct PagedFile {
    int fd;  // -1 for the dry form
    uint64_t inputSize;
    uint64_t outputSize;
    // F is the number of file slots, C of cache slots, and T their sum.
    uint32_t F, C, T;
    // Bytes still referenced in the slot's page, with 0 meaning that the slot is free. A byte
    // retained twice counts twice, so an input page may exceed the page size.
    uint64_t *refs;        // per slot
    // The two map pairs must stay inverse to each other: if inSlot[p] is s, then slotIn[s] is p,
    // and likewise for output. A slot holds an input page or an output page, not both.
    uint32_t *inSlot;      // per input page
    uint32_t *slotIn;      // per slot
    uint32_t *outSlot;     // per output page
    uint32_t *slotOut;     // per slot
    uint8_t *scratch;
    uint8_t *cache;        // C pages; null in the dry form
    // Value of the stamp counter when the cache page was last used; the lowest one is evicted
    // first.
    uint32_t *stamps;      // per cache page
    uint32_t stamp;
    int verbosity;
    uint64_t bytesRead;
    uint64_t bytesWritten;
    bool dry;
    // A page write landed in [0, input size): abandoning can no longer give
    // the input back.
    bool inputTouched;
    size_t allocated;
};

namespace {

bool is_cache(const PagedFile *pf, uint32_t slot)
{
    return slot >= pf->F && slot < pf->T;
}

uint8_t *cacheData(PagedFile *pf, uint32_t slot)
{
    return pf->cache ? pf->cache + static_cast<size_t>(slot - pf->F) * kPage : nullptr;
}

PagedFile *allocate(uint64_t inputSize, uint64_t outputSize, uint32_t cacheSize, bool dry, int verbosity)
{
    uint64_t larger = inputSize > outputSize ? inputSize : outputSize;
    // Rounds the larger of both sizes up to whole pages and adds spare ones, which give evicted
    // input pages somewhere to go while output pages take their final places.
    uint64_t F = (larger + kPage - 1) / kPage + kPagedFileSparePages;
    uint64_t C = cacheSize / kPage;
    if (C < 1)
        C = 1;
    if (F + C > 0xfffffffeull) {
        PC_FAIL("File is too large to be patched in place");
        return nullptr;
    }
    uint64_t T = F + C;
    // The 16 bytes per slot are refs (8), slotIn and slotOut (4 each), the 8 per file page are
    // inSlot and outSlot, and the 4 per cache page are the stamps. Changing a table's type means
    // changing this sum and the pointer steps below.
    size_t tables = static_cast<size_t>(F * 8 + T * 16 + C * 4);
    size_t cacheBytes = dry ? 0 : static_cast<size_t>(C * kPage);
    size_t total = sizeof(PagedFile) + kPage + cacheBytes + tables;
    // One zeroed block holds the struct, scratch page, cache and tables, so release needs a single
    // free, and the counters, flags and stamps start at 0.
    auto *mem = static_cast<uint8_t *>(calloc(1, total));
    if (!mem) {
        PC_FAIL("malloc");
        return nullptr;
    }
    auto *pf = reinterpret_cast<PagedFile *>(mem);
    uint8_t *p = mem + sizeof(PagedFile);
    pf->scratch = p;
    p += kPage;
    pf->cache = dry ? nullptr : p;
    p += cacheBytes;
    pf->refs = reinterpret_cast<uint64_t *>(p);
    p += T * 8;
    pf->inSlot = reinterpret_cast<uint32_t *>(p);
    p += F * 4;
    pf->slotIn = reinterpret_cast<uint32_t *>(p);
    p += T * 4;
    pf->outSlot = reinterpret_cast<uint32_t *>(p);
    p += F * 4;
    pf->slotOut = reinterpret_cast<uint32_t *>(p);
    p += T * 4;
    pf->stamps = reinterpret_cast<uint32_t *>(p);
    // Set before any open, so that release does not close descriptor 0 when creation fails early.
    pf->fd = -1;
    pf->inputSize = inputSize;
    pf->outputSize = outputSize;
    pf->F = static_cast<uint32_t>(F);
    pf->C = static_cast<uint32_t>(C);
    pf->T = static_cast<uint32_t>(T);
    pf->verbosity = verbosity;
    pf->dry = dry;
    pf->allocated = total;
    return pf;
}

// Starts with each input page in the file slot of the same number, holding one reference per input
// byte. An input of two pages and 10 bytes gives counts of kPage, kPage and 10; an empty input
// maps nothing.
void init_maps(PagedFile *pf)
{
    for (uint32_t i = 0; i < pf->F; i++)
        pf->inSlot[i] = pf->outSlot[i] = kNone;
    for (uint32_t s = 0; s < pf->T; s++) {
        pf->slotIn[s] = pf->slotOut[s] = kNone;
        pf->refs[s] = 0;
    }
    for (uint32_t p = 0; static_cast<uint64_t>(p) * kPage < pf->inputSize; p++) {
        uint64_t left = pf->inputSize - static_cast<uint64_t>(p) * kPage;
        pf->inSlot[p] = p;
        pf->slotIn[p] = p;
        pf->refs[p] = left < kPage ? left : kPage;
    }
}

// Moves a whole page into a free slot and redirects its maps. The maps change only after the reads
// and writes have succeeded, so a failed move leaves the page registered where it was.
int movePage(PagedFile *pf, uint32_t from, uint32_t to)
{
    if (from >= pf->T || to >= pf->T) {
        PC_FAIL("invalid SRC/DST");
        return -1;
    }
    if (pf->refs[from] == 0) {
        PC_FAIL("SRC is empty");
        return -1;
    }
    if (pf->refs[to] != 0) {
        PC_FAIL("DST is not empty");
        return -1;
    }
    bool fromCache = is_cache(pf, from), toCache = is_cache(pf, to);
    if (pf->verbosity >= 3)
        fprintf(stderr, "PagedFile: moving page from %s[%u] to %s[%u]\n", fromCache ? "cache" : "file",
                fromCache ? from - pf->F : from, toCache ? "cache" : "file", toCache ? to - pf->F : to);
    if (!fromCache) {
        // The dry form skips the transfer but still counts its bytes, so both forms report the
        // same traffic for the same calls.
        if (!pf->dry) {
            uint8_t *dst = toCache ? cacheData(pf, to) : pf->scratch;
            // Whole pages can be read even at the end of the input because PagedFileCreate
            // extended the file to F full pages; a short read is an error.
            if (pread(pf->fd, dst, kPage, static_cast<off_t>(from * kPage)) != static_cast<ssize_t>(kPage)) {
                PC_FAIL("reading page");
                return -1;
            }
        }
        pf->bytesRead += kPage;
    }
    if (!toCache) {
        if (!pf->dry) {
            const uint8_t *src = fromCache ? cacheData(pf, from) : pf->scratch;
            if (pwrite(pf->fd, src, kPage, static_cast<off_t>(to * kPage)) != static_cast<ssize_t>(kPage)) {
                PC_FAIL("writing page");
                return -1;
            }
        }
        pf->bytesWritten += kPage;
        if (static_cast<uint64_t>(to) * kPage < pf->inputSize)
            pf->inputTouched = true;
    } else if (fromCache && !pf->dry) {
        memcpy(cacheData(pf, to), cacheData(pf, from), kPage);
    }
    // The count and reverse links go over first, then the forward map of the page is pointed at
    // the new slot, and only then is the old slot marked free.
    pf->refs[to] = pf->refs[from];
    pf->slotIn[to] = pf->slotIn[from];
    pf->slotOut[to] = pf->slotOut[from];
    if (pf->slotIn[to] != kNone)
        pf->inSlot[pf->slotIn[to]] = to;
    if (pf->slotOut[to] != kNone)
        pf->outSlot[pf->slotOut[to]] = to;
    pf->refs[from] = 0;
    pf->slotIn[from] = pf->slotOut[from] = kNone;
    return 0;
}

// Searches from the top, where the spare slots lie beyond the last page of either size, so
// displaced pages tend to stay out of the way of output pages.
uint32_t highest_free_file_slot(const PagedFile *pf)
{
    for (uint32_t s = pf->F; s-- > 0;)
        if (pf->refs[s] == 0)
            return s;
    return kNone;
}

// Empties a cache slot into the file. An input page may go to any free file slot, but an output
// page must go to the slot of its own number, since that is its place in the finished file.
int storeCachePos(PagedFile *pf, uint32_t slot)
{
    if (!is_cache(pf, slot)) {
        PC_FAIL("invalid cache POS");
        return -1;
    }
    if (pf->refs[slot] == 0)
        return 0;
    if (pf->slotIn[slot] != kNone) {
        uint32_t to = highest_free_file_slot(pf);
        if (to == kNone) {
            PC_FAIL("no free pages in file");
            return -1;
        }
        if (pf->verbosity >= 3)
            fprintf(stderr, "PagedFile: storing cached input page to file\n");
        if (movePage(pf, slot, to) != 0) {
            PC_FAIL("moving input page from cache to disk");
            return -1;
        }
        return 0;
    }
    if (pf->slotOut[slot] != kNone) {
        uint32_t q = pf->slotOut[slot];
        // The output page's place may still hold an input page, which is moved away first. With
        // output page 5 in the cache, input page 5 in file slot 5 and slot 12 the highest free
        // one, the input goes to slot 12 and the output to slot 5.
        if (pf->refs[q] != 0) {
            uint32_t to = highest_free_file_slot(pf);
            if (to == kNone) {
                PC_FAIL("no free pages in file");
                return -1;
            }
            if (pf->verbosity >= 3)
                fprintf(stderr, "PagedFile: vacating file pos\n");
            if (movePage(pf, q, to) != 0) {
                PC_FAIL("vacating page in file");
                return -1;
            }
        }
        if (pf->verbosity >= 3)
            fprintf(stderr, "PagedFile: storing cached output page to file\n");
        if (movePage(pf, slot, q) != 0) {
            PC_FAIL("moving output page from cache to disk");
            return -1;
        }
        return 0;
    }
    PC_FAIL("nRefs inconsistency");
    return -1;
}

// Returns an unused cache slot if there is one; otherwise it writes the least recently used page
// to the file and returns its slot. The slot is not reserved, so the caller must fill it before
// asking for another.
uint32_t getFreeCachePos(PagedFile *pf)
{
    if (pf->C == 0) {
        PC_FAIL("no cache");
        return kNone;
    }
    uint32_t oldest = pf->F;
    for (uint32_t s = pf->F; s < pf->T; s++) {
        if (pf->refs[s] == 0)
            return s;
        if (pf->stamps[s - pf->F] < pf->stamps[oldest - pf->F])
            oldest = s;
    }
    if (pf->verbosity >= 3)
        fprintf(stderr, "PagedFile: storing oldest cache[%u] to file\n", oldest - pf->F);
    if (storeCachePos(pf, oldest) != 0) {
        PC_FAIL("flushing cache pos");
        return kNone;
    }
    return oldest;
}

// Brings the page whose slot is *slotOf into the cache; its cache memory
// (null in the dry form) through *data. 0 or -1.
int page_data(PagedFile *pf, uint32_t page, bool input, uint8_t **data)
{
    if (page >= pf->F) {
        PC_FAIL(input ? "invalid input PAGE" : "invalid output PAGE");
        return -1;
    }
    uint32_t *map = input ? pf->inSlot : pf->outSlot;
    if (map[page] == kNone) {
        PC_FAIL(input ? "input page is not stored" : "output page is not stored");
        return -1;
    }
    if (!is_cache(pf, map[page])) {
        uint32_t free = getFreeCachePos(pf);
        if (free == kNone) {
            PC_FAIL("could not get a free pos from cache");
            return -1;
        }
        // The eviction may have moved this very page within the file.
        if (movePage(pf, map[page], free) != 0) {
            PC_FAIL("moving page from disk to cache");
            return -1;
        }
        if (!is_cache(pf, map[page])) {
            PC_FAIL(input ? "could not move input page in cache" : "could not move output page in cache");
            return -1;
        }
    }
    uint32_t slot = map[page];
    // Each access takes a new, higher stamp, which is what makes the eviction order least recently
    // used.
    pf->stamps[slot - pf->F] = ++pf->stamp;
    *data = cacheData(pf, slot);
    return 0;
}

// In the dry form the pointer is null although the call succeeded, so callers must judge by rc and
// not by the pointer.
uint8_t *inputPageData(PagedFile *pf, uint32_t page, int *rc)
{
    uint8_t *d = nullptr;
    *rc = page_data(pf, page, true, &d);
    return d;
}

uint8_t *outputPageData(PagedFile *pf, uint32_t page, int *rc)
{
    uint8_t *d = nullptr;
    *rc = page_data(pf, page, false, &d);
    return d;
}

enum class Op { RetainIn, ReleaseIn, ReadRelease, RetainOut, WriteOut };

// Applies one operation to n bytes inside a single page. It indexes the maps without checking
// page, so calls must come through range, which keeps page below F and the bytes within the page.
int piece(PagedFile *pf, Op op, uint32_t page, uint32_t within, uint32_t n, uint8_t *io)
{
    switch (op) {
    case Op::RetainIn:
        // Input can be retained only while some reference to its page is left; once the count has
        // dropped to 0 the page is gone for good.
        if (pf->inSlot[page] == kNone) {
            PC_FAIL("input page is not stored");
            return -1;
        }
        pf->refs[pf->inSlot[page]] += n;
        return 0;
    case Op::ReleaseIn: {
        uint32_t slot = pf->inSlot[page];
        if (slot == kNone) {
            PC_FAIL("input page is not stored");
            return -1;
        }
        // The check is made against the count of the whole page, not of single bytes.
        if (pf->refs[slot] < n) {
            PC_FAIL("input page released more than retained");
            return -1;
        }
        pf->refs[slot] -= n;
        // Dropping both links frees the slot for another page without any file access.
        if (pf->refs[slot] == 0) {
            pf->inSlot[page] = kNone;
            pf->slotIn[slot] = kNone;
            if (pf->verbosity >= 3)
                fprintf(stderr, "PagedFile: input page %u removed from storage\n", page);
        }
        return 0;
    }
    case Op::ReadRelease: {
        int rc;
        // The bytes are copied out before the release, because the release may free the slot that
        // holds them.
        uint8_t *d = inputPageData(pf, page, &rc);
        if (rc != 0) {
            PC_FAIL("unable to load input page");
            return -1;
        }
        if (d)
            memcpy(io, d + within, n);
        return piece(pf, Op::ReleaseIn, page, within, n, nullptr);
    }
    case Op::RetainOut:
        // The first bytes of an output page give it a cache slot; it reaches the file only when it
        // is evicted or flushed. The slot counts as free until the references are added below, so
        // no other slot may be requested in between.
        if (pf->outSlot[page] == kNone) {
            uint32_t slot = getFreeCachePos(pf);
            if (slot == kNone) {
                PC_FAIL("no storage available for output page");
                return -1;
            }
            pf->outSlot[page] = slot;
            pf->slotOut[slot] = page;
            pf->stamps[slot - pf->F] = ++pf->stamp;
            if (pf->verbosity >= 3)
                fprintf(stderr, "PagedFile: assigning cache[%u] to new output page %u\n", slot - pf->F, page);
        }
        pf->refs[pf->outSlot[page]] += n;
        return 0;
    case Op::WriteOut: {
        // Retaining comes first because outputPageData fails for a page without a slot. A page
        // that was evicted earlier keeps its slot in the file and is brought back into the cache.
        if (piece(pf, Op::RetainOut, page, within, n, nullptr) != 0) {
            PC_FAIL("retain output chunk");
            return -1;
        }
        int rc;
        uint8_t *d = outputPageData(pf, page, &rc);
        if (rc != 0) {
            PC_FAIL("unable to load output page");
            return -1;
        }
        if (d)
            memcpy(d + within, io, n);
        return 0;
    }
    }
    return -1;
}

// Splits a byte range at page borders and hands the parts to piece: 30 bytes from offset kPage -
// 10 become 10 bytes at the end of page 0 and 20 at the start of page 1. Parts already done are
// not undone when a later one fails.
int range(PagedFile *pf, Op op, uint64_t offset, uint64_t size, uint8_t *io)
{
    if (!pf)
        return -1;
    uint64_t limit = static_cast<uint64_t>(pf->F) * kPage;
    // Comparing size with the room left avoids an addition that could wrap. The limit is the page
    // count of the file, spare pages included, not the input size.
    if (offset > limit || size > limit - offset) {
        PC_FAIL("range beyond the file pages");
        return -1;
    }
    while (size > 0) {
        uint32_t within = static_cast<uint32_t>(offset % kPage);
        uint32_t n = static_cast<uint32_t>(size < kPage - within ? size : kPage - within);
        if (piece(pf, op, static_cast<uint32_t>(offset / kPage), within, n, io) != 0)
            return -1;
        offset += n;
        size -= n;
        if (io)
            io += n;
    }
    return 0;
}

void release(PagedFile *pf)
{
    if (pf->fd >= 0)
        close(pf->fd);
    free(pf);
}

} // namespace

PagedFile *PagedFileCreate(const char *path, uint64_t outputSize, uint32_t cacheSize, int verbosity)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        PC_PERROR(path);
        return nullptr;
    }
    PagedFile *pf = allocate(static_cast<uint64_t>(st.st_size), outputSize, cacheSize, false, verbosity);
    if (!pf)
        return nullptr;
    if (verbosity >= 2)
        fprintf(stderr,
                "Opening paged file %s, %u pages in file, %u pages in cache, %u pages total, memory usage: %zu B\n",
                path, pf->F, pf->C, pf->T, pf->allocated);
    pf->fd = open(path, O_RDWR | O_CLOEXEC);
    // Extends the file to all F pages, so that every file slot can be read and written as a full
    // page.
    if (pf->fd < 0 || ftruncate(pf->fd, static_cast<off_t>(static_cast<uint64_t>(pf->F) * kPage)) != 0) {
        PC_PERROR(path);
        release(pf);
        return nullptr;
    }
    init_maps(pf);
    return pf;
}

// Keeps the same books without a file or cache memory, so a sequence of calls can be tried out and
// its traffic read from PagedFileGetCounts.
PagedFile *PagedFileCreateDry(uint64_t inputSize, uint64_t outputSize, uint32_t cacheSize)
{
    PagedFile *pf = allocate(inputSize, outputSize, cacheSize, true, 0);
    if (pf)
        init_maps(pf);
    return pf;
}

int PagedFileDestroy(PagedFile *pf)
{
    if (!pf)
        return 0;
    int rc = 0;
    // One pass is enough, since storing a page and vacating its place both move pages into file
    // slots and never into the cache. The loop goes on after a failure so that the remaining pages
    // are still stored.
    for (uint32_t s = pf->F; s < pf->T; s++) {
        if (storeCachePos(pf, s) != 0) {
            PC_FAIL("flushing cache pos");
            PC_FAIL("flush cache");
            rc = -1;
        }
    }
    // Cuts off the spare pages and any longer input tail; input pages still held beyond the output
    // size are lost here.
    if (!pf->dry && ftruncate(pf->fd, static_cast<off_t>(pf->outputSize)) != 0) {
        PC_PERROR("Final truncate");
        rc = -1;
    }
    if (pf->verbosity >= 2)
        fprintf(stderr,
                "Closing paged file, input size: %llu B, output size: %llu B, bytes read: %llu B, bytes written: "
                "%llu B\n",
                static_cast<unsigned long long>(pf->inputSize), static_cast<unsigned long long>(pf->outputSize),
                static_cast<unsigned long long>(pf->bytesRead), static_cast<unsigned long long>(pf->bytesWritten));
    release(pf);
    return rc;
}

// Discards the cache without storing it. If no original input page was overwritten, cutting the
// file back to its old length restores it; otherwise the file keeps its extended length.
int PagedFileAbandon(PagedFile *pf)
{
    if (!pf)
        return 0;
    int rc = 0;
    if (!pf->dry && !pf->inputTouched && ftruncate(pf->fd, static_cast<off_t>(pf->inputSize)) != 0) {
        PC_PERROR("truncate to the input size");
        rc = -1;
    }
    release(pf);
    return rc;
}

int PagedFileRetainIn(PagedFile *pf, uint64_t offset, uint64_t size)
{
    return range(pf, Op::RetainIn, offset, size, nullptr);
}

int PagedFileReleaseIn(PagedFile *pf, uint64_t offset, uint64_t size)
{
    return range(pf, Op::ReleaseIn, offset, size, nullptr);
}

// Takes back the one reference per byte that init_maps gave. Ranges needed later must be retained
// before this call; a range retained once then remains readable exactly once.
int PagedFileReleaseAllIn(PagedFile *pf)
{
    return range(pf, Op::ReleaseIn, 0, pf ? pf->inputSize : 0, nullptr);
}

int PagedFileReadAndReleaseIn(PagedFile *pf, uint64_t offset, uint64_t size, void *buffer)
{
    return range(pf, Op::ReadRelease, offset, size, static_cast<uint8_t *>(buffer));
}

int PagedFileRetainOut(PagedFile *pf, uint64_t offset, uint64_t size)
{
    return range(pf, Op::RetainOut, offset, size, nullptr);
}

int PagedFileRetainAndWriteOut(PagedFile *pf, uint64_t offset, uint64_t size, const void *bytes)
{
    // The cast only lets reads and writes share one pointer type; WriteOut does not change the
    // caller's bytes.
    return range(pf, Op::WriteOut, offset, size, const_cast<uint8_t *>(static_cast<const uint8_t *>(bytes)));
}

int PagedFileHasNoIn(const PagedFile *pf)
{
    for (uint32_t s = 0; s < pf->T; s++)
        if (pf->slotIn[s] != kNone && pf->refs[s] != 0)
            return 0;
    return 1;
}

int PagedFileHasAllOut(const PagedFile *pf)
{
    uint64_t fullPages = pf->outputSize / kPage, sum = 0;
    for (uint32_t s = 0; s < pf->T; s++) {
        uint32_t q = pf->slotOut[s];
        if (q == kNone)
            continue;
        // Each full output page must hold exactly kPage references, while a partial last page is
        // covered by the sum. For an output of two pages and 10 bytes, pages 0 and 1 must be full
        // and the total must leave 10. A missing page shows up as a sum that is too small.
        if (q < fullPages && pf->refs[s] != kPage)
            return 0;
        sum += pf->refs[s];
    }
    return sum == pf->outputSize ? 1 : 0;
}

// Prints the state and returns the number of broken map rules, so 0 means the tables agree with
// each other.
int PagedFileDump(const PagedFile *pf, const char *title)
{
    fprintf(stderr, "*** %s\n", title ? title : "current PagedFile state");
    int bad = 0;
    uint32_t freeFile = 0, freeCache = 0, nIn = 0, nOut = 0;
    uint64_t inBytes = 0, outBytes = 0;
    for (uint32_t s = 0; s < pf->T; s++) {
        uint32_t in = pf->slotIn[s], out = pf->slotOut[s];
        if (in != kNone && (in >= pf->F || pf->inSlot[in] != s)) {
            fprintf(stderr, "invalid reverse index for IN\n");
            bad++;
        }
        if (out != kNone && (out >= pf->F || pf->outSlot[out] != s)) {
            fprintf(stderr, "invalid reverse index for OUT\n");
            bad++;
        }
        if (in != kNone && out != kNone) {
            fprintf(stderr, "inconsistency in inPage/outPage indices\n");
            bad++;
        }
        // A slot without references must have no links, and one with references must have a link;
        // either mismatch is counted.
        if (pf->refs[s] == 0) {
            if (in != kNone || out != kNone) {
                fprintf(stderr, "inconsistency in nRefs == 0\n");
                bad++;
            }
            if (is_cache(pf, s))
                freeCache++;
            else
                freeFile++;
            continue;
        }
        if (in == kNone && out == kNone) {
            fprintf(stderr, "inconsistency in nRefs != 0\n");
            bad++;
        }
        if (in != kNone) {
            nIn++;
            inBytes += pf->refs[s];
        }
        if (out != kNone) {
            nOut++;
            outBytes += pf->refs[s];
        }
    }
    fprintf(stderr, "  %u total pages\n", pf->T);
    fprintf(stderr, "  %u free pages in file\n", freeFile);
    fprintf(stderr, "  %u free pages in cache\n", freeCache);
    fprintf(stderr, "  %u input pages stored, %llu bytes referenced\n", nIn, static_cast<unsigned long long>(inBytes));
    fprintf(stderr, "  %u output pages stored, %llu bytes referenced\n", nOut,
            static_cast<unsigned long long>(outBytes));
    return bad;
}

void PagedFileGetCounts(const PagedFile *pf, PagedFileCounts *counts)
{
    counts->filePages = pf->F;
    counts->cachePages = pf->C;
    counts->totalPages = pf->T;
    counts->bytesRead = pf->bytesRead;
    counts->bytesWritten = pf->bytesWritten;
}
