/*
 * Three tools that each drive ParallelArchiveRead with their own callbacks and a state struct
 * passed as arg. The indexer writes a new archive whose entries hold offsets into the input. The
 * searcher gathers an entry in the buffer of an idle worker, which looks for the patterns while
 * the reader moves on. The sorter first records where each cpio entry lies, then copies the
 * entries in path order straight from the input file. Callbacks return nothing, so the indexer and
 * searcher note failures in their state and turn them into -1 at the end.
 */
#include "parallel/archive_tools.h"
#include "parallel/archive_formats.h"
#include "parallel/archive_read.h"
#include "parallel/archive_write.h"
#include "parallel/pc_sem.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"
#include "platform/pc_threads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Indexer

namespace {

// The metadata entry uses at most two fields; a regular one needs YEO, YES and one YDO per DAT
// blob. add_field refuses a ninth.
constexpr uint32_t kIndexMaxFields = 8;
constexpr size_t kIndexMaxBlobData = 4096;
constexpr size_t kUuidSize = 16;
// DAT is left out because an index entry carries no payload: a kept DAT bit would announce bytes
// that index_end does not write.
constexpr uint32_t kIndexKeptFields = VUK_TYP | VUK_UID | VUK_GID | VUK_MOD | VUK_SIZ | VUK_MTM | VUK_PAT | VUK_LNK;

// Header and fields are gathered from index_begin to index_end, because the entry's full size is
// known only at the end. offset is the running position in the archive as the reader delivers it,
// and entryOffset is its value where the current entry began.
struct IndexState {
    int32_t verbosity = 0;
    ParallelArchiveWriter *writer = nullptr;
    uint64_t offset = 0;
    uint64_t entryOffset = 0;
    bool skipEntry = false;  // the source's own metadata entry
    bool metadataWritten = false;
    bool capturingUuid = false;
    uint8_t uuid[kUuidSize];
    size_t uuidSize = 0;
    VukHeader header;
    VukHeaderField fields[kIndexMaxFields];
    uint32_t fieldCount = 0;
    uint32_t errors = 0;
};

// Logs and counts a failure without leaving the caller. A nonzero count makes ParallelArchiveIndex
// return -1 even if the read itself succeeded.
#define INDEX_FAIL(s, ...)    \
    do {                      \
        PC_FAIL(__VA_ARGS__); \
        (s)->errors++;        \
    } while (0)

// Copies four bytes from key, so callers pass three letters plus the terminating NUL. For a blob
// field the value is the blob's length; its bytes go separately into the entry data.
bool add_field(IndexState *s, const char *key, uint32_t valueType, uint64_t value, const char *what)
{
    if (s->fieldCount >= kIndexMaxFields) {
        PC_FAIL("field buffer is full");
        INDEX_FAIL(s, "%s", what);
        return false;
    }
    VukHeaderField &f = s->fields[s->fieldCount++];
    memset(&f, 0, sizeof f);
    memcpy(f.key, key, 4);
    f.valueType = valueType;
    f.value.u = value;
    return true;
}

// Builds the index's own first entry from the field list and, if the source had a complete one,
// its UUID. It borrows the fields array of the state, so it has to run before the fields of a
// regular entry are gathered.
void write_metadata(IndexState *s)
{
    // Set before anything can fail, so a failed attempt is not repeated for each later entry.
    s->metadataWritten = true;
    uint8_t data[kIndexMaxBlobData];
    size_t size = 0;
    s->fieldCount = 0;
    // Adds the field and its bytes together, which keeps the blobs in data in the same order as
    // their fields. The size check comes first, so nothing is recorded for a blob that does not
    // fit.
    auto blob = [&](const char *key, const void *bytes, size_t n, const char *what) {
        if (size + n > sizeof data) {
            PC_FAIL("blob is too large");
            INDEX_FAIL(s, "%s", what);
            return false;
        }
        if (!add_field(s, key, VUK_VALUE_BLOB, n, what))
            return false;
        memcpy(data + size, bytes, n);
        size += n;
        return true;
    };
    bool ok = blob("YAF", kIndexFieldList, sizeof kIndexFieldList - 1, "inserting YAF");
    // A UUID shorter than 16 bytes never reaches this size and is left out without an error.
    if (ok && s->uuidSize == kUuidSize) {
        ok = blob("YUU", s->uuid, kUuidSize, "inserting YUU");
        if (ok && s->verbosity >= 1) {
            const uint8_t *u = s->uuid;
            fprintf(stderr,
                    "Archive UUID: %02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X\n", u[0],
                    u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
        }
    }
    if (!ok)
        return;
    VukHeader m{};
    m.fieldMask = VUK_TYP;
    m.type = VUK_TYPE_METADATA;
    if (ParallelArchiveWriteEntryHeader(s->writer, &m, s->fields, s->fieldCount) != 0)
        INDEX_FAIL(s, "metadata entry header");
    else if (ParallelArchiveWriteEntryData(s->writer, data, static_cast<uint32_t>(size)) != 0)
        INDEX_FAIL(s, "metadata entry data");
}

void index_begin(void *arg, const VukHeader *h, const VukHeaderField *, uint32_t, const uint8_t *, uint64_t rawSize)
{
    auto *s = static_cast<IndexState *>(arg);
    // Offsets count input bytes, so offset advances before the skip test: the source's metadata
    // entry is not indexed, but it still shifts what follows. An entry at 200 with a 60-byte
    // header and 100 payload bytes, without padding, gets YEO 200, YDO 260 and YES 160.
    s->entryOffset = s->offset;
    s->offset += rawSize;
    s->skipEntry = false;
    // Only a metadata entry at the very start is replaced by the new one; one found later is
    // indexed like any other entry.
    if ((h->fieldMask & VUK_TYP) && h->type == VUK_TYPE_METADATA && s->entryOffset == 0) {
        s->skipEntry = true;
        return;
    }
    // Waits for the first regular entry because the UUID, if there is one, arrives with the
    // payload of the skipped entry. An archive with no regular entry therefore gets no metadata
    // entry.
    if (!s->metadataWritten)
        write_metadata(s);
    s->header = *h;
    s->header.fieldMask &= kIndexKeptFields;
    // The mask above has just dropped DAT, and datSize with it, so the size is carried over as SIZ
    // when the source did not give one.
    if ((h->fieldMask & VUK_DAT) && !(h->fieldMask & VUK_SIZ)) {
        s->header.fieldMask |= VUK_SIZ;
        s->header.size = h->datSize;
    }
    // write_metadata may have left its own fields here, so the count is reset after that call and
    // not before.
    s->fieldCount = 0;
    add_field(s, "YEO", VUK_VALUE_UINT, s->entryOffset, "inserting YEO");
}

void index_blob(void *arg, ParallelArchiveBlob *b, uint64_t size)
{
    auto *s = static_cast<IndexState *>(arg);
    if (s->skipEntry) {
        // Reassigned for each blob, so capture stops when the next blob begins. A second YUU would
        // restart at zero and replace the first.
        s->capturingUuid = strcmp(b->key, "YUU") == 0;
        if (s->capturingUuid) {
            s->uuidSize = 0;
            if (size > kUuidSize) {
                INDEX_FAIL(s, "invalid YUU size");
                s->capturingUuid = false;
            }
        }
        return;
    }
    // The blob is announced before its bytes arrive, so offset is at this moment the position of
    // its first byte.
    if (strcmp(b->key, "DAT") == 0)
        add_field(s, "YDO", VUK_VALUE_UINT, s->offset, "inserting YDO");
}

void index_payload(void *arg, const void *data, uint64_t size)
{
    auto *s = static_cast<IndexState *>(arg);
    s->offset += size;
    if (s->capturingUuid) {
        // A blob may arrive in several pieces. Each one fills what is left of the 16 bytes: after
        // 10 bytes, a piece of 6 copies exactly 6 and completes the UUID.
        const size_t k = static_cast<size_t>(std::min<uint64_t>(size, kUuidSize - s->uuidSize));
        memcpy(s->uuid + s->uuidSize, data, k);
        s->uuidSize += k;
    }
}

// Serves padding and trailer, which move the position but must not reach the UUID capture in
// index_payload.
void index_bytes(void *arg, const void *, uint64_t size)
{
    static_cast<IndexState *>(arg)->offset += size;
}

void index_end(void *arg)
{
    auto *s = static_cast<IndexState *>(arg);
    if (s->skipEntry) {
        s->skipEntry = false;
        s->capturingUuid = false;
        return;
    }
    // If the field does not fit, the entry is left out of the index and the error counted by
    // add_field fails the whole run.
    if (!add_field(s, "YES", VUK_VALUE_UINT, s->offset - s->entryOffset, "inserting YES"))
        return;
    if (ParallelArchiveWriteEntryHeader(s->writer, &s->header, s->fields, s->fieldCount) != 0)
        INDEX_FAIL(s, "regular entry header");
    else if (ParallelArchiveWriteEntryData(s->writer, nullptr, 0) != 0)
        INDEX_FAIL(s, "regular entry data");
    if (s->verbosity >= 2)
        fprintf(stderr, "%s\n", s->header.path);
}

} // namespace

int ParallelArchiveIndex(const ParallelArchiveIndexParams *params)
{
    auto s = std::make_unique<IndexState>();
    s->verbosity = params->verbosity;
    ParallelArchiveWriterParams wp{params->verbosity, params->writeProc, params->writeState};
    s->writer = ParallelArchiveWriterCreate(&wp);
    if (!s->writer) {
        PC_FAIL("ParallelArchiveWriterCreate");
        return -1;
    }
    ParallelArchiveReadParams rp{};
    rp.verbosity = params->verbosity;
    rp.nThreads = params->nThreads;
    rp.readProc = params->readProc;
    rp.readState = params->readState;
    rp.begin = index_begin;
    rp.blob = index_blob;
    rp.payload = index_payload;
    rp.padding = index_bytes;
    rp.end = index_end;
    rp.trailer = index_bytes;
    rp.arg = s.get();
    int result = 0;
    if (ParallelArchiveRead(&rp) != 0) {
        PC_FAIL("ParallelArchiveRead");
        result = -1;
    }
    ParallelArchiveWriterDestroy(s->writer);
    if (s->errors) {
        PC_FAIL("Indexing reported errors");
        result = -1;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Searcher

namespace {

constexpr size_t kSearchInitialBuffer = 16u << 20;

// Forward declaration, since a slot points back to the state that holds it.
struct SearchState;

// One worker thread with the entry it searches. Ownership alternates: while its index is on
// freeSlots or the reader fills it, the thread keeps off the buffer; from the release of go until
// the thread pushes the index again, the reader does. size 0 at a release of go tells the thread
// to end.
struct SearchSlot {
    SearchState *state = nullptr;
    int index = 0;
    pthread_t thread{};
    bool started = false;
    Sem go;
    bool semReady = false;
    VukHeader header;
    uint8_t *buffer = nullptr;
    size_t capacity = 0;
    size_t size = 0;
    size_t headerSize = 0;
};

// ok is atomic because both the workers and the reader's callbacks clear it; it is never set back
// to true.
struct SearchState {
    const ParallelArchiveSearchParams *p = nullptr;
    std::vector<SearchSlot> slots;
    SemStack freeSlots{};
    bool stackReady = false;
    int current = -1;  // the slot the reader fills
    std::atomic<bool> ok{true};
};

// Runs on a worker thread, so matchProc can be called for several entries at once and must cope
// with that. The match pointers lead into the slot's buffer, which the next entry overwrites, so
// they hold only during the call.
void search_entry(SearchSlot *slot, const std::vector<std::string> &patterns)
{
    const ParallelArchiveSearchParams *p = slot->state->p;
    uint8_t *b = slot->buffer;
    const size_t n = slot->size;
    // Folds header and payload in place, so matches and their context are reported in lower case.
    // Lengths do not change, so offsets stay right.
    if (p->ignoreCase)
        for (size_t i = 0; i < n; i++)
            b[i] = static_cast<uint8_t>(tolower(b[i]));
    for (const std::string &pat : patterns) {
        const size_t m = pat.size();
        // Patterns shorter than two bytes are ignored without an error, and one longer than the
        // entry cannot match.
        if (m < 2 || m > n)
            continue;
        const uint8_t *at = b;
        const uint8_t *end = b + n;
        while (at + m <= end) {
            const void *hit = memmem(at, static_cast<size_t>(end - at), pat.data(), m);
            if (!hit)
                break;
            const uint8_t *ms = static_cast<const uint8_t *>(hit);
            const size_t pos = static_cast<size_t>(ms - b);
            ParallelArchiveSearchMatch match{};
            match.path = slot->header.path;
            // Offsets count from the start of the payload: with a 110-byte header, a hit at 150 is
            // reported as 40. A hit that begins in the header and runs into the payload counts as
            // a header match.
            match.offset = pos < slot->headerSize ? kSearchMatchInHeader : pos - slot->headerSize;
            match.matchStart = ms;
            match.matchEnd = ms + m;
            // Context is clipped to the buffer. With a context size of 20, a hit at position 5
            // starts its context at the first byte, and one at 50 starts it at 30.
            match.contextStart = pos > p->contextSize ? ms - p->contextSize : b;
            match.contextEnd = static_cast<size_t>(end - match.matchEnd) > p->contextSize
                                   ? match.matchEnd + p->contextSize
                                   : end;
            if (p->matchProc)
                p->matchProc(p->matchArg, &match);
            // Moves on by one byte rather than by the pattern length, so overlapping hits are
            // found: "aa" in "aaa" matches at 0 and 1.
            at = ms + 1;
        }
    }
}

// Each worker prepares its own copy of the patterns, folded to match the folded buffer, and then
// serves entries until it is handed an empty slot. A null pattern makes the search return -1, but
// the others are still looked for.
void *search_thread(void *arg)
{
    auto *slot = static_cast<SearchSlot *>(arg);
    SearchState *st = slot->state;
    const ParallelArchiveSearchParams *p = st->p;
    std::vector<std::string> patterns;
    for (uint32_t i = 0; i < p->patternCount; i++) {
        const char *pat = p->patterns ? p->patterns[i] : nullptr;
        if (!pat) {
            PC_FAIL("CFArrayGetValueAtIndex: missing pattern %u", i);
            st->ok.store(false);
            continue;
        }
        std::string s = pat;
        if (p->ignoreCase)
            for (char &c : s)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        patterns.push_back(s);
    }
    for (;;) {
        // The push offers the slot before the thread waits. If the reader fills and releases it
        // first, the semaphore keeps the count and the wake-up is not lost.
        SemStackPush(&st->freeSlots, slot->index);
        SemAcquire(&slot->go);
        if (slot->size == 0)
            break;
        search_entry(slot, patterns);
    }
    return nullptr;
}

// Grows the buffer to exactly the size needed and keeps it for later entries. If realloc fails,
// the old buffer is still valid and still owned by the slot.
bool slot_append(SearchState *st, SearchSlot *s, const void *data, uint64_t n)
{
    if (n >= (1ull << 32)) {
        PC_FAIL("nbyte out of range");
        return false;
    }
    if (s->size + n > s->capacity) {
        const size_t need = s->size + static_cast<size_t>(n);
        auto *p = static_cast<uint8_t *>(realloc(s->buffer, need));
        if (!p) {
            PC_PERROR("reallocf");
            return false;
        }
        s->buffer = p;
        s->capacity = need;
    }
    memcpy(s->buffer + s->size, data, n);
    s->size += static_cast<size_t>(n);
    (void)st;
    return true;
}

void search_begin(void *arg, const VukHeader *h, const VukHeaderField *, uint32_t, const uint8_t *raw, uint64_t rawSize)
{
    auto *st = static_cast<SearchState *>(arg);
    int32_t idx = -1;
    // Waits until a worker is idle, which holds memory to one entry per slot and slows the reader
    // to the pace of the search.
    SemStackPop(&st->freeSlots, &idx);
    st->current = idx;
    SearchSlot *s = &st->slots[static_cast<size_t>(idx)];
    s->header = *h;
    s->size = 0;
    s->headerSize = static_cast<size_t>(rawSize);
    if (!slot_append(st, s, raw, rawSize))
        st->ok.store(false);
}

void search_payload(void *arg, const void *data, uint64_t n)
{
    auto *st = static_cast<SearchState *>(arg);
    if (st->current < 0)
        return;
    if (!slot_append(st, &st->slots[static_cast<size_t>(st->current)], data, n))
        st->ok.store(false);
}

void search_end(void *arg)
{
    auto *st = static_cast<SearchState *>(arg);
    if (st->current < 0)
        return;
    SearchSlot *s = &st->slots[static_cast<size_t>(st->current)];
    if (st->p->verbosity >= 2)
        fprintf(stderr, "Thread %d processing '%s', size=%zu, header=%zu, capacity=%zu\n", s->index, s->header.path,
                s->size, s->headerSize, s->capacity);
    // Cleared so that the shutdown code does not take this slot for an unfinished one. After the
    // release the slot belongs to its thread, which is why the log line reads it beforehand.
    st->current = -1;
    SemRelease(&s->go);
}

} // namespace

int ParallelArchiveSearch(const ParallelArchiveSearchParams *params)
{
    auto st = std::make_unique<SearchState>();
    st->p = params;
    const size_t n = static_cast<size_t>(std::max(params->nSearchThreads, 1));
    // Sized once before any thread starts: the threads keep pointers to their slots, and a later
    // growth of the vector would move them.
    st->slots.resize(n);
    if (SemStackInit(&st->freeSlots, static_cast<uint32_t>(n)) != 0) {
        PC_FAIL("calloc");
        return -1;
    }
    st->stackReady = true;
    int result = 0;
    size_t started = 0;
    for (size_t i = 0; i < n; i++) {
        SearchSlot &s = st->slots[i];
        s.state = st.get();
        s.index = static_cast<int>(i);
        s.buffer = static_cast<uint8_t *>(malloc(kSearchInitialBuffer));
        s.capacity = s.buffer ? kSearchInitialBuffer : 0;
        if (!s.buffer || SemInit(&s.go, 0) != 0) {
            PC_PERROR("malloc");
            result = -1;
            break;
        }
        s.semReady = true;
        if (pc_thread_create(&s.thread, nullptr, search_thread, &s) != 0) {
            PC_PERROR("pthread_create");
            result = -1;
            break;
        }
        s.started = true;
        started++;
    }
    // If a thread failed to start, nothing is read, but those already running still go through the
    // shutdown below.
    if (result == 0) {
        ParallelArchiveReadParams rp{};
        rp.verbosity = params->verbosity;
        rp.nThreads = params->nReaderThreads;
        rp.readProc = params->readProc;
        rp.readState = params->readState;
        rp.begin = search_begin;
        // Padding has no callback here, so the buffer holds the header followed directly by the
        // payload, and match offsets do not count padding.
        rp.payload = search_payload;
        rp.end = search_end;
        rp.arg = st.get();
        if (ParallelArchiveRead(&rp) != 0) {
            PC_FAIL("Search failed");
            result = -1;
        }
    }
    // A slot taken by an entry the archive cut short never came back: end
    // its thread directly, then every idle one.
    size_t toStop = started;
    if (st->current >= 0) {
        SearchSlot &s = st->slots[static_cast<size_t>(st->current)];
        s.size = 0;
        SemRelease(&s.go);
        toStop--;
    }
    for (size_t i = 0; i < toStop; i++) {
        int32_t idx = -1;
        SemStackPop(&st->freeSlots, &idx);
        SearchSlot &s = st->slots[static_cast<size_t>(idx)];
        s.size = 0;
        SemRelease(&s.go);
    }
    // Threads are joined before their semaphore and buffer go away, and the stack is destroyed
    // after the last join because workers push to it. The flags cover slots whose setup stopped
    // halfway.
    for (SearchSlot &s : st->slots) {
        if (s.started)
            pthread_join(s.thread, nullptr);
        if (s.semReady)
            SemDestroy(&s.go);
        free(s.buffer);
    }
    SemStackDestroy(&st->freeSlots);
    if (!st->ok.load())
        result = -1;
    return result;
}

// ---------------------------------------------------------------------------
// Sorter

namespace {

constexpr size_t kSortChunk = 1u << 20;
// Room is added in steps of 10000 entries instead of by doubling.
constexpr size_t kSortGrowth = 10000;
constexpr uint64_t kOdcMaxIno = 262144;  // six octal digits

// Both trailers declare a name size of 11, b in hex and 13 in octal, which counts the terminating
// NUL. That NUL is not written with the string but comes from the zero fill at the end of
// ParallelArchiveSort.
constexpr char kNewcTrailer[] =
    "07070100000000000000000000000000000000000000010000000000000000000000000000000000000000000000000000000b00000000"
    "TRAILER!!!";
constexpr char kOdcTrailer[] = "0707070000000000000000000000000000000000010000000000000000000001300000000000TRAILER!!!";
static_assert(sizeof kNewcTrailer - 1 == sizeof(CpioNewcHeader) + sizeof kCpioTrailerName - 1);
static_assert(sizeof kOdcTrailer - 1 == sizeof(CpioOdcHeader) + sizeof kCpioTrailerName - 1);

// offset and size delimit the entry's bytes in the input. group is the input position of the first
// entry with the same inode number, so an entry without links is its own group.
struct SortEntry {
    uint64_t ino;
    std::string path;
    int position;
    int group;
    uint64_t offset;
    uint64_t size;
    uint64_t newIno;
};

struct SortState {
    std::vector<SortEntry> entries;
    uint64_t offset = 0;
};

void sort_begin(void *arg, const VukHeader *h, const VukHeaderField *, uint32_t, const uint8_t *, uint64_t rawSize)
{
    auto *s = static_cast<SortState *>(arg);
    if (s->entries.size() == s->entries.capacity())
        s->entries.reserve(s->entries.size() + kSortGrowth);
    s->entries.push_back({h->ino, h->path, static_cast<int>(s->entries.size()), 0, s->offset, rawSize, 0});
    s->offset += rawSize;
}

// Payload and padding both belong to the last entry begun, so copying its range takes them along.
// Trailer bytes are not passed here and join no entry.
void sort_bytes(void *arg, const void *, uint64_t n)
{
    auto *s = static_cast<SortState *>(arg);
    s->offset += n;
    if (!s->entries.empty())
        s->entries.back().size += n;
}

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// A short write counts as an error; the rest is not retried.
int sort_write(const ParallelArchiveSortParams *p, const void *data, size_t n)
{
    int64_t w = p->writeProc(p->writeState, data, n);
    if (w < 0) {
        PC_FAIL("write error");
        return -1;
    }
    if (static_cast<size_t>(w) != n) {
        PC_FAIL("truncated write");
        return -1;
    }
    return 0;
}

// Overwrites the inode digits in the header at the start of chunk, keeping the field width of the
// format. Inode 10 becomes 000012 in odc (octal) and 0000000a in newc (hex). Numbers too large for
// the field are refused, since more digits would not fit; only the digits are copied, not the NUL
// from snprintf.
int rewrite_ino(uint8_t *chunk, size_t n, uint64_t ino)
{
    if (n < 6) {
        PC_FAIL("truncated header");
        return -1;
    }
    char digits[16];
    if (memcmp(chunk, "070707", 6) == 0) {
        if (n < sizeof(CpioOdcHeader)) {
            PC_FAIL("truncated header");
            return -1;
        }
        if (ino >= kOdcMaxIno) {
            PC_FAIL("inode index is too large");
            return -1;
        }
        snprintf(digits, sizeof digits, "%06llo", static_cast<unsigned long long>(ino));
        memcpy(chunk + offsetof(CpioOdcHeader, ino), digits, sizeof(CpioOdcHeader::ino));
        return 0;
    }
    if (memcmp(chunk, "070701", 6) == 0) {
        if (n < sizeof(CpioNewcHeader)) {
            PC_FAIL("truncated header");
            return -1;
        }
        if (ino > UINT32_MAX) {
            PC_FAIL("inode index is too large");
            return -1;
        }
        snprintf(digits, sizeof digits, "%08llx", static_cast<unsigned long long>(ino));
        memcpy(chunk + offsetof(CpioNewcHeader, ino), digits, sizeof(CpioNewcHeader::ino));
        return 0;
    }
    PC_FAIL("invalid header");
    return -1;
}

} // namespace

// Sorts by path and renumbers inodes from 0, keeping hard links together. Entries are located in
// one pass and copied in a second, so memory holds only their descriptions and one chunk of data.
int ParallelArchiveSort(const ParallelArchiveSortParams *p)
{
    if (p->verbosity >= 1)
        fprintf(stderr, "ParallelArchiveSort:\n  input archive: %s\n", p->inputPath);
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kSortChunk]);
    if (!buf) {
        PC_PERROR("malloc");
        return -1;
    }
    Fd in;
    in.fd = open(p->inputPath, O_RDONLY);
    if (in.fd < 0) {
        PC_PERROR(p->inputPath);
        return -1;
    }
    char magic[6];
    if (pread(in.fd, magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic)) {
        PC_FAIL("Reading input file magic failed");
        return -1;
    }
    // The copy uses recorded offsets directly in the file, so the archive has to be raw: inside a
    // compressed stream they would not be file positions.
    const bool odc = memcmp(magic, "070707", 6) == 0;
    if (!odc && memcmp(magic, "070701", 6) != 0) {
        PC_FAIL("Invalid input file: 'odc' or 'newc' raw cpio archive expected: %s", p->inputPath);
        return -1;
    }
    struct stat sb;
    if (fstat(in.fd, &sb) != 0) {
        PC_PERROR(p->inputPath);
        return -1;
    }
    const uint64_t inputSize = static_cast<uint64_t>(sb.st_size);

    SortState s;
    IFileStream *stream = createIFileStreamWithFilename(p->inputPath, 0, UINT64_MAX);
    if (!stream) {
        PC_FAIL("Reading input file failed");
        return -1;
    }
    ParallelArchiveReadParams rp{};
    rp.nThreads = 1;
    rp.readProc = IFileStreamRead;
    rp.readState = stream;
    rp.begin = sort_begin;
    rp.payload = sort_bytes;
    rp.padding = sort_bytes;
    rp.arg = &s;
    const int rc = ParallelArchiveRead(&rp);
    destroyIFileStream(stream);
    if (rc != 0) {
        PC_FAIL("Indexing failed");
        return -1;
    }
    std::vector<SortEntry> &e = s.entries;
    if (p->verbosity >= 1)
        fprintf(stderr, "  %llu B, %d entries\n", static_cast<unsigned long long>(inputSize), static_cast<int>(e.size()));

    // Hard-link groups: the first input position of each inode number.
    std::sort(e.begin(), e.end(), [](const SortEntry &a, const SortEntry &b) { return a.ino < b.ino; });
    for (size_t i = 0; i < e.size();) {
        size_t j = i;
        // The sort by inode number leaves equal numbers in no set order, so the smallest position
        // is searched for. Inodes 7, 9, 7 at positions 0, 1, 2 give groups 0, 1, 0.
        int first = e[i].position;
        while (j < e.size() && e[j].ino == e[i].ino)
            first = std::min(first, e[j++].position);
        for (size_t k = i; k < j; k++)
            e[k].group = first;
        i = j;
    }
    if (p->verbosity >= 2) {
        // Back in input order, index equals position, which the lookup of the link target through
        // x.group relies on.
        std::sort(e.begin(), e.end(), [](const SortEntry &a, const SortEntry &b) { return a.position < b.position; });
        for (const SortEntry &x : e) {
            if (x.group == x.position)
                fprintf(stderr, "%d ino=%llu size=%llu -- %s\n", x.position, static_cast<unsigned long long>(x.ino),
                        static_cast<unsigned long long>(x.size), x.path.c_str());
            else
                fprintf(stderr, "%d HLINK(%d) ino=%llu size=%llu -- %s = %s\n", x.position, x.group,
                        static_cast<unsigned long long>(x.ino), static_cast<unsigned long long>(x.size),
                        x.path.c_str(), e[static_cast<size_t>(x.group)].path.c_str());
        }
    }
    // Byte order of the paths, so upper case comes before lower case. Equal paths keep their input
    // order, which makes the result repeatable.
    std::sort(e.begin(), e.end(), [](const SortEntry &a, const SortEntry &b) {
        const int c = strcmp(a.path.c_str(), b.path.c_str());
        return c != 0 ? c < 0 : a.position < b.position;
    });
    // Only reported: a sorted archive is still written out in full, with new inode numbers.
    bool sorted = true;
    for (size_t i = 0; i < e.size(); i++)
        if (e[i].position != static_cast<int>(i))
            sorted = false;
    if (sorted && p->verbosity >= 1)
        fprintf(stderr, "Input archive is already sorted\n");

    // New inode numbers in path order, one per group.
    std::vector<int64_t> groupIno(e.size(), -1);
    uint64_t next = 0;
    for (SortEntry &x : e) {
        int64_t &g = groupIno[static_cast<size_t>(x.group)];
        if (g < 0)
            g = static_cast<int64_t>(next++);
        x.newIno = static_cast<uint64_t>(g);
    }

    uint64_t written = 0;
    for (const SortEntry &x : e) {
        if (p->verbosity >= 2)
            fprintf(stderr, "%d (old=%d) ino=%llu size=%llu -- %s\n", static_cast<int>(&x - e.data()), x.position,
                    static_cast<unsigned long long>(x.newIno), static_cast<unsigned long long>(x.size), x.path.c_str());
        uint64_t done = 0;
        while (done < x.size) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(x.size - done, kSortChunk));
            ssize_t got = pread(in.fd, buf.get(), want, static_cast<off_t>(x.offset + done));
            if (got < 0) {
                PC_PERROR("read");
                return -1;
            }
            if (static_cast<size_t>(got) != want) {
                PC_FAIL("truncated read");
                return -1;
            }
            // Only the first chunk of an entry begins with its header; later ones are plain data.
            if (done == 0 && rewrite_ino(buf.get(), want, x.newIno) != 0)
                return -1;
            if (sort_write(p, buf.get(), want) != 0)
                return -1;
            done += want;
        }
        written += x.size;
    }
    const char *trailer = odc ? kOdcTrailer : kNewcTrailer;
    const size_t trailerSize = odc ? sizeof kOdcTrailer - 1 : sizeof kNewcTrailer - 1;
    if (sort_write(p, trailer, trailerSize) != 0)
        return -1;
    written += trailerSize;
    memset(buf.get(), 0, kSortChunk);
    // Fills with zeros up to the input's length, so that the output is as long as the input when
    // entries and trailer take up less. With 1024 bytes of input and 820 written, 204 zeros
    // follow.
    while (written < inputSize) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(inputSize - written, kSortChunk));
        if (sort_write(p, buf.get(), n) != 0)
            return -1;
        written += n;
    }
    return 0;
}
