/*
 * Reads a text list in which a line describes one pbz payload as comma-separated key=value items,
 * and builds a growing array of checked records from it. The parse loop pulls bytes through a
 * MemBuffer, cuts out one line at a time, resets the array slot just past the last accepted record
 * and lets a character-level state machine fill it. A line that carried a key is then checked
 * against the file system and the payload's own header before the count moves on. The first error
 * ends the parse; earlier records stay, except when growing the array fails, which empties the
 * list.
 */
#include "parallel/archive_payload.h"

#include "parallel/pbz_codec.h"
#include "parallel/pc_file_load.h"
#include "parallel/pc_utils.h"

#include <sys/stat.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Eight lines of the longest length, so the parse loop seldom has to move data back to the front.
constexpr uint32_t kListBufferSize = 32768;
constexpr uint32_t kLineMax = 4096;  // a line and its line feed
constexpr size_t kFirstCapacity = 128;
constexpr uint32_t kHeaderBytes = 12;

enum Key { kNone, kFile, kPath, kOffset, kSize, kPrune };

// The length is compared first, so neither "fil" nor "files" matches "file". Matching is
// case-sensitive.
Key match_key(const char *k, size_t n)
{
    static const struct {
        const char *name;
        Key key;
    } keys[] = {{"file", kFile}, {"path", kPath}, {"offset", kOffset}, {"size", kSize}, {"prune", kPrune}};
    for (const auto &e : keys)
        if (strlen(e.name) == n && memcmp(e.name, k, n) == 0)
            return e.key;
    return kNone;
}

// What one line sets. rec points straight into the list's array, prune stays 64 bits wide until
// its range check, and any tells a record from a blank or comment line.
struct Values {
    ArchivePayload *rec;
    uint64_t prune;
    bool any;
};

// A number given to a text key, as in file=12, is refused here. A key that is repeated overwrites
// its earlier value.
bool store_number(Values *v, Key key, uint64_t n)
{
    switch (key) {
    case kOffset: v->rec->offset = n; return true;
    case kSize: v->rec->size = n; return true;
    case kPrune: v->prune = n; return true;
    default: return false;
    }
}

bool store_text(Values *v, Key key, const char *s, size_t n)
{
    // The limit leaves one byte of the 1023-byte arrays for the terminator. A quoted text given to
    // a numeric key is refused as well.
    if (n > kPayloadTextMax || (key != kFile && key != kPath))
        return false;
    char *dst = key == kFile ? v->rec->file : v->rec->path;
    memcpy(dst, s, n);
    dst[n] = 0;
    if (key == kPath)
        v->rec->pathLength = n;
    return true;
}

// The line's items into v; false on a scan error. A number ending its line
// is stored; a quoted text left open is an error.
bool scan_line(const char *line, Values *v)
{
    enum { BeforeKey, InKey, AfterKey, BeforeValue, InNumber, InText, AfterValue } st = BeforeKey;
    const char *start = nullptr;
    Key key = kNone;
    uint64_t number = 0;
    // The terminator is handled like a character, so each state decides whether a line may end
    // there. All of them return on it, which keeps p inside the line.
    for (const char *p = line;; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool end = c == 0;
        switch (st) {
        case BeforeKey:
            // This state also follows a comma, so a trailing comma before the end or a comment is
            // accepted.
            if (end || c == '#')
                return true;
            if (isspace(c))
                break;
            if (!isalnum(c))
                return false;
            start = p;
            st = InKey;
            break;
        case InKey:
            if (!end && isalnum(c))
                break;
            key = match_key(start, static_cast<size_t>(p - start));
            if (key == kNone)
                return false;
            v->any = true;
            if (!end && isspace(c))
                st = AfterKey;
            else if (c == '=')
                st = BeforeValue;
            else
                return false;
            break;
        case AfterKey:
            if (!end && isspace(c))
                break;
            if (c != '=')
                return false;
            st = BeforeValue;
            break;
        case BeforeValue:
            if (!end && isspace(c))
                break;
            if (isdigit(c)) {
                number = c - '0';
                st = InNumber;
            } else if (c == '"') {
                start = p + 1;
                st = InText;
            } else
                return false;
            break;
        case InNumber:
            if (!end && isdigit(c)) {
                number = number * 10 + (c - '0');
                break;
            }
            // For "offset=12,size=40" the number grows 1, 12, and the comma is what stores it.
            if (!store_number(v, key, number))
                return false;
            st = AfterValue;
            p--;  // handled again as after a value
            break;
        case InText:
            if (end)
                return false;
            // There is no escape character: the next quote ends the text, while '#' and ',' inside
            // the quotes are kept as part of it.
            if (c == '"') {
                if (!store_text(v, key, start, static_cast<size_t>(p - start)))
                    return false;
                st = AfterValue;
            }
            break;
        case AfterValue:
            if (end || c == '#')
                return true;
            if (isspace(c))
                break;
            if (c != ',')
                return false;
            st = BeforeKey;
            break;
        }
    }
}

// The checks of a line that carried a key; false after logging.
bool check_record(ArchivePayloadList *list, Values *v, const char *line, int verbosity)
{
    ArchivePayload *r = v->rec;
    struct stat st;
    // The slot was zeroed before the scan, so an empty name means the line had no file key.
    if (r->file[0] == 0 || stat(r->file, &st) != 0 || !S_ISREG(st.st_mode)) {
        PC_FAIL("invalid file: %s", line);
        return false;
    }
    if (r->path[0] != '/') {
        PC_FAIL("missing path: %s", line);
        return false;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // Refusing this first keeps the subtractions below from wrapping. In a file of 1000 bytes with
    // offset 900, an unset size becomes 100 and an explicit 101 is refused.
    if (r->offset >= fileSize) {
        PC_FAIL("invalid offset: %s", line);
        return false;
    }
    if (r->size == kPayloadSizeUnset)
        r->size = fileSize - r->offset;
    if (r->size < kHeaderBytes) {
        PC_FAIL("payload is too short: %s", line);
        return false;
    }
    if (r->size > fileSize - r->offset) {
        PC_FAIL("payload range past end of file: %s", line);
        return false;
    }
    // The prune count is a signed 32-bit value: a larger number is refused,
    // never cut to its low bits.
    if (v->prune > static_cast<uint64_t>(INT32_MAX)) {
        PC_FAIL("invalid prune: %s", line);
        return false;
    }
    r->prune = static_cast<int32_t>(v->prune);
    // One trailing slash is dropped, so "/usr/" of length 5 becomes "/usr" of length 4. The length
    // test keeps the root "/" intact.
    if (r->pathLength > 1 && r->path[r->pathLength - 1] == '/')
        r->path[--r->pathLength] = 0;
    uint8_t h[kHeaderBytes];
    if (loadFileSegment(r->file, h, kHeaderBytes, r->offset) != 0) {
        PC_FAIL("loading payload header: %s", line);
        return false;
    }
    if (memcmp(h, "pbz", 3) != 0) {
        PC_FAIL("invalid payload format: %s", line);
        return false;
    }
    r->decoder = -1;
    // Table slots with a zero key are skipped, so a zero byte in the header cannot select one.
    for (int i = 0; i < 8; i++)
        if (PCompressCodecTable[i].decoderKey != 0 && PCompressCodecTable[i].decoderKey == static_cast<char>(h[3]))
            r->decoder = i;
    if (r->decoder < 0) {
        PC_FAIL("invalid decoder key: %c", h[3]);
        return false;
    }
    if (verbosity >= 2) {
        // Bytes 4 to 11 hold the block size, most significant byte first.
        uint64_t block = 0;
        for (int i = 4; i < 12; i++)
            block = block << 8 | h[i];
        // The count has not moved yet, so it is this record's zero-based index.
        fprintf(stderr,
                "Payload %zu:\n  file: %s\n  path: %s\n  offset: %llu\n  size: %llu\n  prune: %d\n"
                "  decoder: %s\n  block size: %llu\n",
                list->count, r->file, r->path, static_cast<unsigned long long>(r->offset),
                static_cast<unsigned long long>(r->size), r->prune, PCompressGetDecoderDescription(r->decoder),
                static_cast<unsigned long long>(block));
    }
    return true;
}

} // namespace

// Makes room for one more record, growing 128, 192, 288 and so on. realloc may move the array, so
// record pointers taken earlier must not be used after a call. On failure the old array is freed
// and the list is left empty but valid.
int reserveArchivePayload(ArchivePayloadList *list)
{
    if (list->count < list->capacity)
        return 0;
    size_t capacity = list->capacity == 0 ? kFirstCapacity : list->capacity + list->capacity / 2;
    void *p = realloc(list->payloads, capacity * sizeof(ArchivePayload));
    if (!p) {
        PC_PERROR("malloc");
        free(list->payloads);
        list->payloads = nullptr;
        list->count = 0;
        list->capacity = 0;
        return -1;
    }
    list->payloads = static_cast<ArchivePayload *>(p);
    list->capacity = capacity;
    return 0;
}

void freeArchivePayloadList(ArchivePayloadList *list)
{
    free(list->payloads);
    *list = {0, 0, nullptr};
}

int parsePayloadList(ReadProc read, void *state, ArchivePayloadList *list, int verbosity)
{
    MemBuffer *buf = createMemBuffer(kListBufferSize);
    if (!buf) {
        PC_FAIL("create read buffer");
        return -1;
    }
    int rc = 0;
    char line[kLineMax + 1];
    for (;;) {
        if (getMemBufferFreeSize(buf) < kLineMax && getMemBufferDataSize(buf) > 0) {
            // keep the data at the front so a whole line fits behind it
            memmove(buf->storage, getMemBufferDataPtr(buf), getMemBufferDataSize(buf));
            buf->freeOffset = getMemBufferDataSize(buf);
            buf->dataOffset = 0;
        }
        if (fillMemBuffer(buf, kLineMax, read, state) < 0) {
            PC_FAIL("parsing line");
            rc = -1;
            break;
        }
        uint32_t have = getMemBufferDataSize(buf);
        // No data after a fill that did not fail means the stream has ended.
        if (have == 0)
            break;
        const uint8_t *data = getMemBufferDataPtr(buf);
        // The line feed must lie within the first 4096 bytes, so a line holds at most 4095
        // characters. The same limit applies to a last line without a line feed.
        uint32_t window = have < kLineMax ? have : kLineMax;
        const void *lf = memchr(data, '\n', window);
        uint32_t len;
        if (lf)
            len = static_cast<uint32_t>(static_cast<const uint8_t *>(lf) - data);
        else if (have >= kLineMax) {
            PC_FAIL("parsing line");
            rc = -1;
            break;
        } else
            len = have;  // the stream's last line
        memcpy(line, data, len);
        line[len] = 0;
        // The line is consumed before it is parsed, so the continue below moves on to the next
        // one.
        decreaseMemBufferSize(buf, lf ? len + 1 : len);
        if (reserveArchivePayload(list) != 0) {
            PC_FAIL("reserve archive payload");
            rc = -1;
            break;
        }
        // Taken only after the reserve call, which may have moved the array.
        ArchivePayload *r = &list->payloads[list->count];
        memset(r, 0, sizeof *r);
        r->size = kPayloadSizeUnset;
        r->decoder = -1;
        Values v{r, 0, false};
        // A zero byte inside the line would end the scan early and hide what follows it, so such a
        // line is refused.
        if (memchr(line, 0, len) != nullptr || !scan_line(line, &v)) {
            PC_FAIL("parse failed: %s", line);
            rc = -1;
            break;
        }
        // The count stays as it is, so the next line reuses this slot.
        if (!v.any)
            continue;
        if (!check_record(list, &v, line, verbosity)) {
            rc = -1;
            break;
        }
        list->count++;
    }
    destroyMemBuffer(buf);
    return rc;
}
