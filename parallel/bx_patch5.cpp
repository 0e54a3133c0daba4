// BXDIFF50: delta patches over one of several input variants, and full
// replacements, applied from memory or in place through the paged file.
#include "parallel/bx_patch.h"
#include "parallel/paged_file.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Applies BXDIFF50 patches, which carry one diff stream for each accepted input, picked by the
// SHA-1 of the input, or a single payload that replaces the file. BXPatch5 checks the header,
// matches the digest, locates the compressed streams and walks the control records, sending output
// through a SHA-1 stream to the write callback; with no variants it hands over to
// fullReplacementBXPatch5. BXPatch5InPlace first collects and checks all needed records, rehearses
// the page traffic on a dry PagedFile, and then repeats the same passes on the real file. In each
// engine the result counts only once its digest equals the one in the header.
constexpr uint32_t kBx5Buffer = 262144;
// A table entry is the 8-byte size of the variant's diff stream followed by the 20-byte SHA-1 of
// the input it applies to.
constexpr uint32_t kVariantEntrySize = 28;
// 10 MiB, used for both the dry and the real paged file so that the rehearsal meets the same
// limit.
constexpr uint32_t kInPlaceCache = 10485760;

// Assembled byte by byte, so neither the alignment of p nor the byte order of the host matters.
uint32_t load_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t load_le64(const uint8_t *p)
{
    return static_cast<uint64_t>(load_le32(p)) | static_cast<uint64_t>(load_le32(p + 4)) << 32;
}

// The header consists of byte arrays only, so the cast works at any address; check_header must
// have confirmed the size first.
const bx_patch5_header *header_of(const uint8_t *patch)
{
    return reinterpret_cast<const bx_patch5_header *>(patch);
}

// Size, magic and a variant table that fits the patch. 0 or -1.
int check_header(const char *who, const uint8_t *patch, uint32_t patchSize)
{
    if (patchSize < sizeof(bx_patch5_header)) {
        pc_log_fail(who, __LINE__, "Invalid patch size");
        return -1;
    }
    if (memcmp(patch, "BXDIFF50", 8) != 0) {
        pc_log_fail(who, __LINE__, "Invalid patch header");
        return -1;
    }
    // Dividing the room after the header avoids a product that could overflow. A patch of 1000
    // bytes allows (1000 - 60) / 28 = 33 variants.
    if (load_le32(header_of(patch)->nVariants) > (patchSize - sizeof(bx_patch5_header)) / kVariantEntrySize) {
        pc_log_fail(who, __LINE__, "Invalid patch header");
        return -1;
    }
    return 0;
}

// Entry 2 starts at 60 + 2 * 28 = 116. The index must be below the nVariants that check_header
// accepted.
const uint8_t *variant_entry(const uint8_t *patch, uint32_t i)
{
    return patch + sizeof(bx_patch5_header) + static_cast<size_t>(i) * kVariantEntrySize;
}

// The first variant whose digest is `digest`, or -1 with the message.
int64_t match_variant(const char *who, const uint8_t *patch, const uint8_t digest[20])
{
    uint32_t n = load_le32(header_of(patch)->nVariants);
    // The digest sits behind the 8-byte diff size; if two entries carry the same digest, the lower
    // index wins.
    for (uint32_t i = 0; i < n; i++)
        if (memcmp(variant_entry(patch, i) + 8, digest, 20) == 0)
            return i;
    pc_log_fail(who, __LINE__, "Input doesn't match any of the expected patch inputs");
    return -1;
}

// Where the streams for one matched variant lie. The pointers refer into the patch, which must
// outlive the layout and the streams opened on it.
struct Layout {
    uint32_t n;
    uint32_t matched;
    uint64_t outputSize;
    const uint8_t *control, *diff, *archive;
    uint64_t controlSize, diffSize, archiveSize;
};

// Locates the streams of a delta patch. Every size is summed in 64 bits
// and the whole must lie within the patch; a shorter total only warns.
int locate_streams(const char *who, const uint8_t *patch, uint32_t patchSize, uint32_t matched, Layout *l)
{
    const bx_patch5_header *h = header_of(patch);
    l->n = load_le32(h->nVariants);
    l->matched = matched;
    l->outputSize = load_le64(h->outputSize);
    l->controlSize = load_le64(h->controlSize);
    l->archiveSize = load_le64(h->archiveSize);
    // Behind the table come the control stream, the diff streams in table order and the archive
    // stream. With two variants, controlSize 100, diff sizes 50 and 70 and entry 1 matched,
    // control is at 116, the diff at 266 and the archive at 336.
    uint64_t at = sizeof(bx_patch5_header) + static_cast<uint64_t>(l->n) * kVariantEntrySize;
    bool bad = false;
    uint64_t controlAt = at;
    bad |= __builtin_add_overflow(at, l->controlSize, &at);
    uint64_t diffAt = 0;
    // All diff sizes are added up, not just the matching one, because the archive stream starts
    // after the last of them. An overflow stops the walk, as the offset has wrapped by then.
    for (uint32_t i = 0; i < l->n && !bad; i++) {
        uint64_t size = load_le64(variant_entry(patch, i));
        if (i == matched) {
            diffAt = at;
            l->diffSize = size;
        }
        bad |= __builtin_add_overflow(at, size, &at);
    }
    uint64_t archiveAt = at;
    bad |= __builtin_add_overflow(at, l->archiveSize, &at);
    if (bad || at > patchSize) {
        pc_log_fail(who, __LINE__, "Invalid patch header");
        return -1;
    }
    if (at < patchSize)
        fprintf(stderr, "Warning: extra bytes in patch (ignored)\n");
    // Pointers are formed only after the total has been checked, so they cannot point outside the
    // patch.
    l->control = patch + controlAt;
    l->diff = patch + diffAt;
    l->archive = patch + archiveAt;
    return 0;
}

// The matching variant and the streams of a delta patch. 0 or -1.
int match_and_locate(const char *who, const uint8_t *patch, uint32_t patchSize, const uint8_t digest[20],
                     int verbosity, bool inPlace, Layout *l)
{
    int64_t matched = match_variant(who, patch, digest);
    if (matched < 0)
        return -1;
    if (verbosity > 0)
        fprintf(stderr, inPlace ? "In-place patch matching entry %u\n" : "Patch matching entry %u\n",
                static_cast<uint32_t>(matched));
    return locate_streams(who, patch, patchSize, static_cast<uint32_t>(matched), l);
}

// One step of the patch: nDiff bytes made from input plus diff stream, then nArchive bytes copied
// from the archive stream, then a move of the input position by delta.
struct Record {
    uint64_t nDiff;
    uint64_t nArchive;
    int64_t delta;
};

// Reads one control record: 1 read, 0 at the stream's end, -1 for a
// partial record or a stream failure (`*got` holds the bytes read).
int read_record(ILZMAMemStream *control, uint8_t *buf, const Layout &l, Record *r, int64_t *got)
{
    // A record holds the two lengths and one delta for every variant. With two variants it is 32
    // bytes, and the delta of variant 1 is at offset 16 + 8 = 24. The caller's buffer must have
    // this size.
    uint64_t size = 16 + 8 * static_cast<uint64_t>(l.n);
    *got = ILZMAMemStreamRead(control, buf, size);
    if (*got == 0)
        return 0;
    if (*got != static_cast<int64_t>(size))
        return -1;
    int64_t nDiff = bx_load_offset(buf), nArchive = bx_load_offset(buf + 8);
    r->nDiff = static_cast<uint64_t>(nDiff);
    r->nArchive = static_cast<uint64_t>(nArchive);
    r->delta = bx_load_offset(buf + 16 + 8 * static_cast<size_t>(l.matched));
    // Negative lengths keep their sign bit in the unsigned form, which the
    // range checks refuse.
    return 1;
}

// The range checks of one record at (opos, ipos); advances both.
int check_record(const char *who, const Record &r, uint64_t inputSize, uint64_t outputSize, uint64_t *opos,
                 int64_t *ipos)
{
    // Testing nDiff against inputSize first keeps the subtraction from wrapping. With inputSize
    // 100 and nDiff 30, an ipos of 80 is refused because it exceeds 70. A negative ipos is refused
    // even for a record without diff bytes.
    if (static_cast<int64_t>(r.nDiff) < 0 || *ipos < 0 || r.nDiff > inputSize ||
        static_cast<uint64_t>(*ipos) > inputSize - r.nDiff) {
        pc_log_fail(who, __LINE__, "Invalid in segment in patch");
        return -1;
    }
    // Relies on opos being at most outputSize on entry, and keeps that true for the next record
    // because both lengths must fit in what remains.
    if (static_cast<int64_t>(r.nArchive) < 0 || r.nDiff > outputSize - *opos ||
        r.nArchive > outputSize - *opos - r.nDiff) {
        pc_log_fail(who, __LINE__, "Invalid out segment in patch");
        return -1;
    }
    int64_t next;
    // The first sum is at most inputSize by the check above, so only adding delta can overflow.
    // The new position may lie outside the input; that is refused only if another record follows.
    if (__builtin_add_overflow(*ipos + static_cast<int64_t>(r.nDiff), r.delta, &next)) {
        pc_log_fail(who, __LINE__, "Invalid in segment in patch");
        return -1;
    }
    *opos += r.nDiff + r.nArchive;
    *ipos = next;
    return 0;
}

// Owns the streams, so an early return in an engine releases whatever had been opened.
struct Streams {
    ILZMAMemStream *control = nullptr, *diff = nullptr, *archive = nullptr;
    ~Streams()
    {
        destroyILZMAMemStream(control);
        destroyILZMAMemStream(diff);
        destroyILZMAMemStream(archive);
    }
};

// The diff and archive streams of the patch's layout. 0 or -1.
int open_data_streams(const char *who, const Layout &l, Streams *s)
{
    if (!(s->diff = createILZMAMemStream(l.diff, l.diffSize))) {
        pc_log_fail(who, __LINE__, "Diff stream init failed");
        return -1;
    }
    if (!(s->archive = createILZMAMemStream(l.archive, l.archiveSize))) {
        pc_log_fail(who, __LINE__, "Archive stream init failed");
        return -1;
    }
    return 0;
}

using Buffer = std::unique_ptr<uint8_t, decltype(&free)>;

Buffer allocate(size_t size)
{
    // malloc(0) may return null, which callers would take for a lack of memory, so at least one
    // byte is requested.
    return Buffer(static_cast<uint8_t *>(malloc(size ? size : 1)), free);
}

// Streams `size` bytes of `from` through the digest stream. 0 or -1.
int copy_stream(const char *who, ILZMAMemStream *from, OSHA1Stream *to, uint8_t *buf, uint64_t size,
                const char *readError)
{
    // Size 0 succeeds without touching either stream. A short read is an error here, since the
    // record or header promised this many bytes.
    while (size > 0) {
        uint32_t n = size < kBx5Buffer ? static_cast<uint32_t>(size) : kBx5Buffer;
        if (ILZMAMemStreamRead(from, buf, n) != n) {
            pc_log_fail(who, __LINE__, "%s", readError);
            return -1;
        }
        if (OSHA1StreamWrite(to, buf, n) != n) {
            pc_log_fail(who, __LINE__, "Error writing to digest stream");
            return -1;
        }
        size -= n;
    }
    return 0;
}

// Closes the digest stream and compares it with the header's.
int finish_digest(const char *who, OSHA1Stream *sha, const uint8_t *patch)
{
    uint8_t digest[20];
    // The stream is destroyed whatever the comparison says, so the caller must not use or destroy
    // it afterwards. Closing it is also what yields the digest.
    destroyOSHA1Stream(sha, digest);
    if (memcmp(digest, header_of(patch)->outputDigest, 20) != 0) {
        pc_log_fail(who, __LINE__, "Invalid output digest after patch application");
        return -1;
    }
    return 0;
}

} // namespace

// Expands the archive payload, taken to begin directly behind the 60-byte header, so it fits
// patches whose variant table is empty.
int fullReplacementBXPatch5(const uint8_t *patch, uint32_t patchSize, WriteProc write, void *writeArg,
                            int verbosity)
{
    if (check_header(__func__, patch, patchSize) != 0)
        return -1;
    if (verbosity > 0)
        fprintf(stderr, "Full replacement patch\n");
    const bx_patch5_header *h = header_of(patch);
    uint64_t payloadSize = load_le64(h->archiveSize);
    uint64_t outputSize = load_le64(h->outputSize);
    // check_header has ensured that patchSize covers the header, so the subtraction cannot wrap.
    if (payloadSize > patchSize - sizeof(bx_patch5_header)) {
        PC_FAIL("Missing bytes in patch");
        return -1;
    }
    if (sizeof(bx_patch5_header) + payloadSize < patchSize)
        fprintf(stderr, "Extra bytes in patch (ignored)");
    Buffer buf = allocate(kBx5Buffer);
    if (!buf) {
        PC_FAIL("malloc");
        return -1;
    }
    Streams s;
    s.archive = createILZMAMemStream(patch + sizeof(bx_patch5_header), payloadSize);
    if (!s.archive) {
        PC_FAIL("Payload stream init failed");
        return -1;
    }
    OSHA1Stream *sha = createOSHA1Stream(write, writeArg);
    if (!sha) {
        PC_FAIL("Digest stream init failed");
        return -1;
    }
    // The header's outputSize decides how much is read. A payload that expands to less fails here,
    // and bytes beyond that size are never asked for.
    if (copy_stream(__func__, s.archive, sha, buf.get(), outputSize, "Error reading from payload stream") != 0) {
        destroyOSHA1Stream(sha, nullptr);
        return -1;
    }
    // By now the callback has received the whole output, so on -1 the caller has to discard what
    // it was given.
    return finish_digest(__func__, sha, patch);
}

int BXPatch5(const uint8_t *input, uint32_t inputSize, const uint8_t *patch, uint32_t patchSize, WriteProc write,
             void *writeArg, int verbosity)
{
    if (check_header(__func__, patch, patchSize) != 0)
        return -1;
    const bx_patch5_header *h = header_of(patch);
    uint32_t n = load_le32(h->nVariants);
    // This comes before the input checks because a full replacement needs no input, and a null one
    // is acceptable.
    if (n == 0)
        return fullReplacementBXPatch5(patch, patchSize, write, writeArg, verbosity);
    if (!input && inputSize != 0) {
        PC_FAIL("Invalid patch input (delta patch)");
        return -1;
    }
    uint8_t digest[20];
    if (getBufferSHA1Digest(input, inputSize, digest) != 0) {
        PC_FAIL("Invalid patch input (delta patch)");
        return -1;
    }
    if (verbosity > 0)
        fprintf(stderr, "Input variants in patch: %u\n", n);
    // The input may already be the desired output, which need not be listed as a variant; it is
    // then passed through unchanged before any matching.
    if (memcmp(digest, h->outputDigest, 20) == 0) {
        if (verbosity > 0)
            fprintf(stderr, "No-op patch matching, writing input\n");
        if (write(writeArg, input, inputSize) != static_cast<int64_t>(inputSize)) {
            PC_FAIL("Write failed\n");
            return -1;
        }
        return 0;
    }
    Layout l;
    if (match_and_locate(__func__, patch, patchSize, digest, verbosity, false, &l) != 0)
        return -1;
    // The record buffer depends on the variant count, as each record has a delta for every
    // variant.
    Buffer work = allocate(kBx5Buffer), record = allocate(16 + 8 * static_cast<size_t>(n));
    if (!work || !record) {
        PC_FAIL("malloc");
        return -1;
    }
    uint8_t *buf = work.get();
    Streams s;
    if (!(s.control = createILZMAMemStream(l.control, l.controlSize))) {
        PC_FAIL("Control stream init failed");
        return -1;
    }
    if (open_data_streams(__func__, l, &s) != 0)
        return -1;
    OSHA1Stream *sha = createOSHA1Stream(write, writeArg);
    if (!sha) {
        PC_FAIL("Digest stream init failed");
        return -1;
    }
    // The digest stream is not held by Streams, so each exit from here on must end it exactly
    // once, either through this lambda or through finish_digest.
    auto fail = [sha]() {
        destroyOSHA1Stream(sha, nullptr);
        return -1;
    };
    uint64_t opos = 0;
    int64_t ipos = 0;
    // The output size ends the loop, not the control stream: records after the last needed one are
    // ignored, and a control stream that ends early is an error.
    for (uint64_t segment = 0; opos < l.outputSize; segment++) {
        Record r;
        int64_t got;
        if (read_record(s.control, record.get(), l, &r, &got) != 1) {
            PC_FAIL("Error reading from control stream");
            return fail();
        }
        bool trace = verbosity >= 2 && segment < 10;
        if (trace)
            fprintf(stderr,
                    "Segment %llu: opos=0x%llx (%llu) ipos=0x%llx n_diff=%llu n_archive=%llu ipos_delta=%lld\n",
                    static_cast<unsigned long long>(segment), static_cast<unsigned long long>(opos),
                    static_cast<unsigned long long>(opos), static_cast<unsigned long long>(ipos),
                    static_cast<unsigned long long>(r.nDiff), static_cast<unsigned long long>(r.nArchive),
                    static_cast<long long>(r.delta));
        // The check advances copies, because the loops below still need the segment's own start.
        // Only the input position it computes is used later.
        uint64_t at = opos;
        int64_t from = ipos;
        if (check_record(__func__, r, inputSize, l.outputSize, &at, &from) != 0)
            return fail();
        uint32_t traced = 0;
        for (uint64_t left = r.nDiff; left > 0;) {
            uint32_t k = left < kBx5Buffer ? static_cast<uint32_t>(left) : kBx5Buffer;
            if (ILZMAMemStreamRead(s.diff, buf, k) != k) {
                PC_FAIL("Error reading from diff stream");
                return fail();
            }
            // check_record has confirmed that the whole segment lies inside the input, so no
            // further bounds test is needed per chunk.
            const uint8_t *in = input + ipos;
            for (uint32_t i = 0; i < k; i++)
                buf[i] = static_cast<uint8_t>(buf[i] + in[i]);
            // At most the first 60 output bytes of a segment are printed, and only from its first
            // chunk, since trace is cleared after it.
            for (; trace && traced < 60 && traced < k; traced++)
                fprintf(stderr, " %02x", buf[traced]);
            if (OSHA1StreamWrite(sha, buf, k) != k) {
                PC_FAIL("Error writing to digest stream");
                return fail();
            }
            opos += k;
            ipos += k;
            left -= k;
            trace = false;
        }
        if (verbosity >= 2 && segment < 10)
            fprintf(stderr, "\n");
        if (copy_stream(__func__, s.archive, sha, buf, r.nArchive, "Error reading from archive stream") != 0)
            return fail();
        opos += r.nArchive;
        // Replaces the running position with the one that includes delta. A segment at 1000 with
        // nDiff 300 and delta -100 leaves ipos at 1300 after the loop, and the next one starts at
        // 1200.
        ipos = from;
    }
    return finish_digest(__func__, sha, patch);
}

namespace {

// The three passes of the in-place engine over the records. Without
// streams they only rehearse the page operations (a dry paged file).
int run_passes(PagedFile *pf, const Record *records, size_t count, const Streams *s, int verbosity)
{
    // Failures are logged under the name of the public function, not of this helper.
    const char *who = "BXPatch5InPlace";
    uint8_t diffBuf[kPagedFilePageSize], inBuf[kPagedFilePageSize];
    // In a dry run nothing is read into diffBuf, so the writes below pass zeros instead of
    // uninitialised bytes.
    memset(diffBuf, 0, sizeof diffBuf);
    uint64_t ipos = 0;
    // Pass one announces every input range the records will read, before any output is written.
    // The ranges must be exactly those that pass two releases, hence the same walk over ipos in
    // both.
    for (size_t i = 0; i < count; i++) {
        if (PagedFileRetainIn(pf, ipos, records[i].nDiff) != 0) {
            pc_log_fail(who, __LINE__, "retaining input");
            return -1;
        }
        // A negative delta works in unsigned arithmetic by wrapping: 1300 plus the unsigned form
        // of -100 gives 1200. check_record has already refused records for which the position
        // would be out of range.
        ipos += records[i].nDiff + static_cast<uint64_t>(records[i].delta);
    }
    if (PagedFileReleaseAllIn(pf) != 0) {
        pc_log_fail(who, __LINE__, "releasing input");
        return -1;
    }
    if (s && verbosity >= 2)
        PagedFileDump(pf, "Input retained");
    uint64_t opos = 0;
    ipos = 0;
    // Pass two writes only the diff part of each record, leaving gaps for the archive bytes. With
    // nDiff 5000 and nArchive 200, output 0 to 4999 is written and the next record starts at 5200.
    for (size_t i = 0; i < count; i++) {
        const Record &r = records[i];
        if (s && verbosity >= 3) {
            fprintf(stderr, "DIFF STREAM: I=%zu OPOS=%llu IPOS=%llu NDIFF=%llu NARCHIVE=%llu IDELTA=%lld\n", i,
                    static_cast<unsigned long long>(opos), static_cast<unsigned long long>(ipos),
                    static_cast<unsigned long long>(r.nDiff), static_cast<unsigned long long>(r.nArchive),
                    static_cast<long long>(r.delta));
            PagedFileDump(pf, "Before applying control");
        }
        for (uint64_t left = r.nDiff; left > 0;) {
            uint32_t k = left < kPagedFilePageSize ? static_cast<uint32_t>(left) : kPagedFilePageSize;
            if (s && ILZMAMemStreamRead(s->diff, diffBuf, k) != k) {
                pc_log_fail(who, __LINE__, "reading from diff stream");
                return -1;
            }
            // Input and output share one file, so the input bytes are copied to inBuf and released
            // before the output range is written.
            if (PagedFileReadAndReleaseIn(pf, ipos, k, inBuf) != 0) {
                pc_log_fail(who, __LINE__, "reading from input stream");
                return -1;
            }
            if (s)
                for (uint32_t j = 0; j < k; j++)
                    diffBuf[j] = static_cast<uint8_t>(diffBuf[j] + inBuf[j]);
            if (PagedFileRetainAndWriteOut(pf, opos, k, diffBuf) != 0) {
                pc_log_fail(who, __LINE__, "writing output");
                return -1;
            }
            opos += k;
            ipos += k;
            left -= k;
        }
        opos += r.nArchive;
        // ipos has already moved past the diff bytes inside the loop, so only delta is left to
        // add.
        ipos += static_cast<uint64_t>(r.delta);
    }
    if (s && verbosity >= 2)
        PagedFileDump(pf, "Diff stream applied");
    // Every range retained in pass one should have been released by now; input still held would
    // mean that the two walks disagree, and pass three needs no input.
    if (!PagedFileHasNoIn(pf)) {
        pc_log_fail(who, __LINE__, "some input bytes are still mapped after diff expansion");
        return -1;
    }
    // Pass three walks the output again from the start and fills the gaps, skipping the diff part
    // of each record. The archive stream is read in record order, as in BXPatch5.
    opos = 0;
    for (size_t i = 0; i < count; i++) {
        const Record &r = records[i];
        opos += r.nDiff;
        if (s && verbosity >= 3)
            fprintf(stderr, "ARCHIVE STREAM: OPOS=%llu IPOS=%llu NDIFF=%llu NARCHIVE=%llu\n",
                    static_cast<unsigned long long>(opos), 0ull, static_cast<unsigned long long>(r.nDiff),
                    static_cast<unsigned long long>(r.nArchive));
        for (uint64_t left = r.nArchive; left > 0;) {
            uint32_t k = left < kPagedFilePageSize ? static_cast<uint32_t>(left) : kPagedFilePageSize;
            if (s && ILZMAMemStreamRead(s->archive, diffBuf, k) != k) {
                pc_log_fail(who, __LINE__, "reading from archive stream");
                return -1;
            }
            if (PagedFileRetainAndWriteOut(pf, opos, k, diffBuf) != 0) {
                pc_log_fail(who, __LINE__, "writing output");
                return -1;
            }
            opos += k;
            left -= k;
        }
    }
    if (s && verbosity >= 2)
        PagedFileDump(pf, "Archive stream applied");
    // Final proof that the two writing passes together covered the output, each part once.
    if (!PagedFileHasAllOut(pf)) {
        pc_log_fail(who, __LINE__, "some output bytes are missing or referenced more than once after archive expansion");
        return -1;
    }
    return 0;
}

// Growable record array: 2000 records first, doubled below 100000, then
// grown by half.
struct Records {
    Record *at = nullptr;
    size_t count = 0, room = 0;
    ~Records() { free(at); }
    bool push(const Record &r)
    {
        if (count == room) {
            // Capacities run 2000, 4000 and so on up to 64000 and 128000, then 192000.
            size_t next = room == 0 ? 2000 : room < 100000 ? room * 2 : room + room / 2;
            // On failure realloc leaves the old block alive, so it is assigned only after the test
            // and the destructor can still free the records gathered so far.
            auto *grown = static_cast<Record *>(realloc(at, next * sizeof(Record)));
            if (!grown)
                return false;
            at = grown;
            room = next;
        }
        at[count++] = r;
        return true;
    }
};

} // namespace

// Turns the file at path into its patched form without a second copy. Everything that can be
// checked without writing comes first: digest, records, rehearsal and stream setup. A failure
// after the paged file has been opened may leave the file changed.
int BXPatch5InPlace(const char *path, const uint8_t *patch, uint32_t patchSize, int verbosity)
{
    if (check_header(__func__, patch, patchSize) != 0)
        return -1;
    const bx_patch5_header *h = header_of(patch);
    // The flag is bit 0 of the first flag byte. It is required even if the file already has the
    // output's content.
    if (!(h->flags[0] & kBXPatch5InPlaceFlag)) {
        PC_FAIL("Patch can't be applied in-place");
        return -1;
    }
    uint32_t n = load_le32(h->nVariants);
    if (verbosity > 0)
        fprintf(stderr, "Input variants in patch: %u\n", n);
    uint8_t digest[20];
    struct stat st;
    // The size from stat becomes the bound for every input range, so the file must not change
    // between here and the paging below.
    if (getFileSHA1Digest(path, digest) != 0 || stat(path, &st) != 0) {
        PC_FAIL("Error computing file digest");
        return -1;
    }
    // Applying the same patch a second time ends here with success and leaves the file alone.
    if (memcmp(digest, h->outputDigest, 20) == 0) {
        if (verbosity > 0)
            fprintf(stderr, "No-op patch matching, do nothing\n");
        return 0;
    }
    Layout l;
    if (match_and_locate(__func__, patch, patchSize, digest, verbosity, true, &l) != 0)
        return -1;
    uint64_t inputSize = static_cast<uint64_t>(st.st_size);
    Buffer record = allocate(16 + 8 * static_cast<size_t>(n));
    if (!record) {
        PC_FAIL("malloc");
        return -1;
    }
    Streams s;
    if (!(s.control = createILZMAMemStream(l.control, l.controlSize))) {
        PC_FAIL("Control stream init failed");
        return -1;
    }
    // Every record is read and checked before the file changes; reading
    // stops where the output is complete, and a stream of records that
    // cannot all carry an output byte is a bomb, not a patch.
    Records records;
    uint64_t opos = 0;
    int64_t ipos = 0;
    // check_record advances opos and ipos directly here, as no data is moved in this loop. An
    // outputSize of 0 needs no records at all.
    while (opos < l.outputSize) {
        Record r;
        int64_t got;
        int rc = read_record(s.control, record.get(), l, &r, &got);
        if (rc < 0) {
            PC_FAIL("reading from control stream S=%lld", static_cast<long long>(got));
            return -1;
        }
        if (rc == 0) {
            PC_FAIL("Error reading from control stream");
            return -1;
        }
        // Records with both lengths zero do not advance opos, so the array could otherwise grow
        // for as long as the control stream supplies them.
        if (records.count > l.outputSize) {
            PC_FAIL("too many controls in patch");
            return -1;
        }
        if (check_record(__func__, r, inputSize, l.outputSize, &opos, &ipos) != 0)
            return -1;
        if (!records.push(r)) {
            PC_FAIL("malloc");
            return -1;
        }
    }
    if (verbosity >= 2)
        fprintf(stderr, "%zu controls in patch (%zu B allocated)\n", records.count, records.room * sizeof(Record));
    // Rehearse the page operations without a file: a layout that runs out
    // of pages fails here, before the file is extended.
    PagedFile *dry = PagedFileCreateDry(inputSize, l.outputSize, kInPlaceCache);
    if (!dry)
        return -1;
    // Null streams select the dry mode: the same retains, reads and writes in the same order, but
    // without patch data or tracing.
    if (run_passes(dry, records.at, records.count, nullptr, 0) != 0) {
        PagedFileAbandon(dry);
        return -1;
    }
    if (PagedFileDestroy(dry) != 0) {
        PC_FAIL("flush cache");
        return -1;
    }
    // Opened ahead of the real paged file, so a stream that cannot be initialised fails while the
    // file is still untouched.
    if (open_data_streams(__func__, l, &s) != 0)
        return -1;
    // Takes the same output size and cache size as the dry run; with other values the rehearsal
    // would prove nothing about this run.
    PagedFile *pf = PagedFileCreate(path, l.outputSize, kInPlaceCache, verbosity);
    if (!pf)
        return -1;
    if (run_passes(pf, records.at, records.count, &s, verbosity) != 0) {
        // Gives the input back whole unless a page write reached it.
        PagedFileAbandon(pf);
        return -1;
    }
    // The paged file has to be closed successfully before the digest below is taken, because that
    // reads the file again through its path.
    if (PagedFileDestroy(pf) != 0)
        return -1;
    // The passes write diff and archive parts out of order, so the output cannot be hashed as it
    // is produced and the finished file is read back instead.
    if (getFileSHA1Digest(path, digest) != 0) {
        PC_FAIL("Error computing file digest");
        return -1;
    }
    // At this point the original content is already replaced, so a mismatch can be reported but
    // not undone here.
    if (memcmp(digest, h->outputDigest, 20) != 0) {
        PC_FAIL("Invalid output digest");
        return -1;
    }
    return 0;
}
