// Package patch: segments of full replacement or delta against a range of
// the input package, streamed from the patch onto the output file.
#include "parallel/package_patch.h"
#include "parallel/bx_patch.h"
#include "parallel/pc_buffers.h"
#include "parallel/pc_scoped_fd.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kMiB = 1048576;
constexpr uint32_t kTypeFull = 1, kTypeDelta = 2;

// Builds the value byte by byte, so p needs no alignment and the host's byte order does not
// matter: 01 02 00 00 gives 513.
uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t *p)
{
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

// Uses pread so that the descriptor's own position stays put; extractSegment and patch_to use that
// position as the cursor between segments. Reaching end of file before n bytes is a failure, not a
// short count.
int pread_all(int fd, void *buf, size_t n, uint64_t at)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t r = pread(fd, p, n, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        p += r;
        n -= static_cast<size_t>(r);
        at += static_cast<uint64_t>(r);
    }
    return 0;
}

// Reads up to n bytes, looping over short reads: the count, or -1.
int64_t read_full(IFileDecoderStream *s, uint8_t *buf, uint64_t n)
{
    uint64_t got = 0;
    while (got < n) {
        int64_t r = IFileDecoderStreamRead(s, buf + got, n - got);
        if (r < 0)
            return -1;
        // The end of the stream gives a count below n rather than an error; the control loop
        // relies on this to tell a finished stream (0) from a partial record.
        if (r == 0)
            break;
        got += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(got);
}

// The output sink: a plain file stream or an encoder stream.
struct Sink {
    OFileStream *plain = nullptr;
    OFileEncoderStream *encoder = nullptr;
    // Static with an untyped self so that it can also be passed to transmitThroughMemBuffer as the
    // write callback. One of the two streams must be set, since the encoder is used whenever plain
    // is null.
    static int64_t write(void *self, const void *buf, uint64_t n)
    {
        auto *s = static_cast<Sink *>(self);
        return s->plain ? OFileStreamWrite(s->plain, buf, n) : OFileEncoderStreamWrite(s->encoder, buf, n);
    }
    // Clearing both pointers makes a second call harmless, which matters because the destructor
    // calls close again after an explicit one. Only the encoder's result can make it return -1.
    int close()
    {
        int rc = 0;
        if (plain)
            destroyOFileStream(plain);
        if (encoder && destroyOFileEncoderStream(encoder) != 0)
            rc = -1;
        plain = nullptr;
        encoder = nullptr;
        return rc;
    }
    ~Sink() { close(); }
};

// Owns the streams, so that every early return of extractSegment releases whatever was opened so
// far. The history stream reads from input, so it is destroyed before it.
struct Decoders {
    IFileDecoderStream *control = nullptr, *diff = nullptr, *archive = nullptr, *input = nullptr;
    IHistoryStream *history = nullptr;
    ~Decoders()
    {
        destroyIHistoryStream(history);
        for (IFileDecoderStream *d : {control, diff, archive, input})
            if (d)
                destroyIFileDecoderStream(d);
    }
};

using Buffer = std::unique_ptr<uint8_t, decltype(&free)>;

struct MemBufferDeleter {
    void operator()(MemBuffer *b) const { destroyMemBuffer(b); }
};

} // namespace

// Checks the header and all payload ranges first, then opens the sink and decoders, rebuilds the
// bytes and finally compares the growth of the output with the header. A delta segment is laid out
// as header, n entries, control payload, n diff payloads, archive payload; a full one is just
// header and archive payload.
int extractSegment(int outFd, int patchFd, uint32_t n, uint32_t matched, const PackagePatchParameters *params)
{
    uint32_t threads = params->nThreads > 0 ? static_cast<uint32_t>(params->nThreads)
                                            : static_cast<uint32_t>(getDefaultNThreads());
    int verbosity = params->verbosity;
    off_t patchPos = lseek(patchFd, 0, SEEK_CUR), outStart = lseek(outFd, 0, SEEK_CUR);
    struct stat pst;
    if (patchPos < 0 || outStart < 0 || fstat(patchFd, &pst) != 0) {
        PC_PERROR("lseek");
        return -1;
    }
    const uint64_t patchSize = static_cast<uint64_t>(pst.st_size);
    const uint64_t segStart = static_cast<uint64_t>(patchPos);
    pkgpatch_segment h;
    if (segStart + sizeof h > patchSize || pread_all(patchFd, &h, sizeof h, segStart) != 0) {
        PC_FAIL("error reading segment header");
        return -1;
    }
    uint32_t type = le32(h.type), compression = le32(h.compression);
    uint64_t blockSize = le64(h.blockSize), window = le64(h.windowSize), outputSize = le64(h.outputSize);
    uint64_t controlSize = le64(h.controlSize), archiveSize = le64(h.archiveSize);
    if (type != kTypeFull && type != kTypeDelta) {
        PC_FAIL("invalid segment type");
        return -1;
    }
    bool delta = type == kTypeDelta;
    // A full segment never looks at matched, so it can be expanded without an input package.
    if (delta && matched == kPackageNoVariant) {
        PC_FAIL("no matched input for delta segment");
        return -1;
    }
    // Every range is summed in 64 bits and must lie within the patch.
    uint64_t at = segStart + sizeof h;
    uint64_t inputOffset = 0, inputSize = 0, diffAt = 0, diffSize = 0, controlAt = 0;
    bool bad = false;
    if (delta) {
        uint64_t entries = static_cast<uint64_t>(n) * sizeof(pkgpatch_entry);
        // The header check above ensures that at is not beyond patchSize, so the subtraction
        // cannot wrap.
        if (entries > patchSize - at) {
            PC_FAIL("reading entry header");
            return -1;
        }
        // malloc(0) may return null, which would be taken for lack of memory, so at least one byte
        // is requested.
        Buffer raw(static_cast<uint8_t *>(malloc(entries ? entries : 1)), free);
        if (!raw) {
            PC_FAIL("malloc");
            return -1;
        }
        if (pread_all(patchFd, raw.get(), entries, at) != 0) {
            PC_FAIL("reading entry header");
            return -1;
        }
        at += entries;
        controlAt = at;
        bad |= __builtin_add_overflow(at, controlSize, &at);
        // The diff payloads lie back to back in variant order, so the matched one is found by
        // adding up the sizes before it, and the loop runs on to find where the archive starts.
        // With the control payload ending at 1000, sizes 300, 200 and 500 and matched 1, diffAt is
        // 1300 and the archive starts at 2000.
        for (uint32_t i = 0; i < n && !bad; i++) {
            const auto *e = reinterpret_cast<const pkgpatch_entry *>(raw.get()) + i;
            uint64_t size = le64(e->diffSize);
            if (i == matched) {
                diffAt = at;
                diffSize = size;
                inputOffset = le64(e->inputOffset);
                inputSize = le64(e->inputSize);
            }
            if (verbosity >= 2)
                fprintf(stderr, "  Diff payload %zu: %llu B\n", static_cast<size_t>(i),
                        static_cast<unsigned long long>(size));
            bad |= __builtin_add_overflow(at, size, &at);
        }
    }
    uint64_t archiveAt = at;
    bad |= __builtin_add_overflow(at, archiveSize, &at);
    // Each payload starts where the one before it ends, so if no sum wrapped and the last end
    // fits, every range before it fits too.
    if (bad || at > patchSize) {
        PC_FAIL("segment payload out of range");
        return -1;
    }
    const uint64_t segEnd = at;
    if (verbosity >= 2) {
        if (delta)
            fprintf(stderr, "  Delta segment\n  Control payload: %llu B\n",
                    static_cast<unsigned long long>(controlSize));
        else
            fprintf(stderr, "  Full replacement segment\n");
        fprintf(stderr, "  Archive payload: %llu B\n  Segment size in patch: %llu B\n",
                static_cast<unsigned long long>(archiveSize), static_cast<unsigned long long>(segEnd - segStart));
    }
    if (delta) {
        struct stat ist;
        if (stat(params->inputPath, &ist) != 0) {
            PC_PERROR(params->inputPath);
            return -1;
        }
        uint64_t inputEnd;
        if (__builtin_add_overflow(inputOffset, inputSize, &inputEnd) ||
            inputEnd > static_cast<uint64_t>(ist.st_size)) {
            PC_FAIL("input range out of range");
            return -1;
        }
        // The window is narrowed to 32 bits when the history stream is created; without the upper
        // limit 0x100000001 would silently become 1.
        if (window == 0 || window > 0xffffffffull) {
            PC_FAIL("invalid history window size %llu", static_cast<unsigned long long>(window));
            return -1;
        }
    }
    std::unique_ptr<MemBuffer, MemBufferDeleter> mem(createMemBuffer(kMiB));
    if (!mem) {
        PC_FAIL("buf");
        return -1;
    }
    Buffer in(static_cast<uint8_t *>(malloc(kMiB)), free), work(static_cast<uint8_t *>(malloc(kMiB)), free);
    // Holds one control record: two 8-byte counts, then one 8-byte step for each variant, so 40
    // bytes for three variants.
    Buffer record(static_cast<uint8_t *>(malloc(16 + 8 * static_cast<size_t>(n))), free);
    if (!in || !work || !record) {
        PC_FAIL("malloc");
        return -1;
    }
    Sink sink;
    // Maps the header's compression value to the encoder's codec number: 1 becomes 4, 2 becomes 1
    // and 3 becomes 0. Entry 0 is not used, because compression 0 takes the plain stream.
    static const uint32_t codecs[4] = {0, 4, 1, 0};
    static const char *const names[4] = {nullptr, "LZFSE", "LZMA6", "ZLIB5"};
    if (compression == 0) {
        if (!(sink.plain = createOFileStreamWithFD(outFd, outputSize))) {
            PC_FAIL("out_direct");
            return -1;
        }
    } else if (compression <= 3) {
        if (verbosity >= 2)
            fprintf(stderr, "  Compressing segment with %s\n", names[compression]);
        if (!(sink.encoder = createOFileEncoderStreamWithFD(outFd, outputSize, kMiB, codecs[compression], blockSize,
                                                            threads))) {
            PC_FAIL("out)encoder");
            return -1;
        }
    } else {
        PC_FAIL("out_compressor not supported");
        return -1;
    }
    const char *patchPath = params->patchPath;
    Decoders d;
    if (delta) {
        // The decoders get the patch by name with explicit ranges instead of patchFd, whose
        // position is set to the segment's end only after the work is done.
        if (!(d.control = createIFileDecoderStreamWithFilename(patchPath, controlAt, controlSize, kMiB, threads))) {
            PC_FAIL("control_decoder");
            return -1;
        }
        if (!(d.diff = createIFileDecoderStreamWithFilename(patchPath, diffAt, diffSize, kMiB, threads))) {
            PC_FAIL("diff_decoder");
            return -1;
        }
    }
    if (!(d.archive = createIFileDecoderStreamWithFilename(patchPath, archiveAt, archiveSize, kMiB, threads))) {
        PC_FAIL("archive_decoder");
        return -1;
    }
    if (delta) {
        if (!(d.input = createIFileDecoderStreamWithFilename(params->inputPath, inputOffset, inputSize, kMiB,
                                                             threads))) {
            PC_FAIL("in_decoder");
            return -1;
        }
        // A step in the control data may be negative and move the input position back, so input is
        // read by position through the history stream instead of straight from the decoder.
        if (!(d.history = createIHistoryStream(IFileDecoderStreamRead, d.input, static_cast<uint32_t>(window)))) {
            PC_FAIL("in_history");
            return -1;
        }
    }
    uint64_t produced = 0;
    if (!delta) {
        // The limit of UINT64_MAX leaves the end of the archive to stop the transfer, and the
        // returned count becomes the segment's uncompressed size.
        int64_t r = transmitThroughMemBuffer(mem.get(), UINT64_MAX, IFileDecoderStreamRead, d.archive, Sink::write,
                                             &sink);
        if (r < 0) {
            PC_FAIL("error expanding archive");
            return -1;
        }
        produced = static_cast<uint64_t>(r);
    } else {
        const uint64_t recordSize = 16 + 8 * static_cast<uint64_t>(n);
        int64_t ipos = 0;
        // Each record yields nDiff bytes made of input plus diff, then nArchive bytes copied from
        // the archive, and then moves the input position by the step. From position 0, a record of
        // 100, 20 and -40 uses input bytes 0 to 99, copies 20 archive bytes and leaves the
        // position at 60.
        for (;;) {
            int64_t got = read_full(d.control, record.get(), recordSize);
            if (got == 0)
                break;
            if (got != static_cast<int64_t>(recordSize)) {
                PC_FAIL("partial control record");
                return -1;
            }
            int64_t nDiff = bx_load_offset(record.get()), nArchive = bx_load_offset(record.get() + 8);
            // A record carries a step for every variant and only the matched one is used; for
            // variant 2 it lies at byte 32.
            int64_t step = bx_load_offset(record.get() + 16 + 8 * static_cast<size_t>(matched));
            // Only the two counts are refused when negative; a negative step is legitimate.
            if (nDiff < 0 || nArchive < 0) {
                PC_FAIL("invalid control record");
                return -1;
            }
            // Works in chunks of at most 1 MiB, the size of in and work, so a diff run of 2.5 MiB
            // takes three rounds.
            for (uint64_t left = static_cast<uint64_t>(nDiff); left > 0;) {
                uint32_t k = left < kMiB ? static_cast<uint32_t>(left) : kMiB;
                // The position is tested where input is needed and not right after the step, so a
                // step that leads below zero does no harm if no diff bytes follow it.
                if (ipos < 0 || IHistoryStreamPRead(d.history, in.get(), k, static_cast<uint64_t>(ipos)) != k) {
                    PC_FAIL("reading IN");
                    return -1;
                }
                if (read_full(d.diff, work.get(), k) != k) {
                    PC_FAIL("reading DIFF");
                    return -1;
                }
                // The sum wraps modulo 256, so any input byte can become any output byte: diff
                // 0xff plus input 0x05 gives 0x04. A diff byte of 0 keeps the input byte.
                for (uint32_t i = 0; i < k; i++)
                    work.get()[i] = static_cast<uint8_t>(work.get()[i] + in.get()[i]);
                if (Sink::write(&sink, work.get(), k) != k) {
                    PC_FAIL("writing OUT");
                    return -1;
                }
                ipos += k;
                produced += k;
                left -= k;
            }
            if (nArchive > 0 &&
                transmitThroughMemBuffer(mem.get(), static_cast<uint64_t>(nArchive), IFileDecoderStreamRead,
                                         d.archive, Sink::write, &sink) != nArchive) {
                PC_FAIL("error expanding archive");
                return -1;
            }
            produced += static_cast<uint64_t>(nArchive);
            if (__builtin_add_overflow(ipos, step, &ipos)) {
                PC_FAIL("invalid control record");
                return -1;
            }
        }
    }
    if (verbosity >= 2)
        fprintf(stderr, "  Uncompressed segment size: %llu B\n", static_cast<unsigned long long>(produced));
    // The sink is closed here and not left to its destructor, which would drop the encoder's
    // error, and it must be closed before the size of the output is measured.
    if (Sink::write(&sink, nullptr, 0) < 0 || sink.close() != 0) {
        PC_FAIL("writing OUT");
        return -1;
    }
    // Leaves the patch descriptor where the caller's loop expects the next segment header.
    if (lseek(patchFd, static_cast<off_t>(segEnd), SEEK_SET) < 0) {
        PC_FAIL("error seeking patch to next segment");
        return -1;
    }
    // Besides measuring, this puts the output descriptor at the end of the file, where the next
    // segment starts.
    off_t outEnd = lseek(outFd, 0, SEEK_END);
    if (outEnd < 0) {
        PC_PERROR("lseek");
        return -1;
    }
    uint64_t grown = static_cast<uint64_t>(outEnd - outStart);
    if (verbosity >= 2)
        fprintf(stderr, "  Segment size in output: %llu B\n", static_cast<unsigned long long>(grown));
    // outputSize counts bytes as they stand in the output, after compression: a segment that
    // expands to 10 MiB but is stored in 4 MiB must state 4 MiB.
    if (grown != outputSize) {
        PC_FAIL("segment size mismatch, expected %llu, got %llu", static_cast<unsigned long long>(outputSize),
                static_cast<unsigned long long>(grown));
        return -1;
    }
    return 0;
}

namespace {

// The output must not be the input package: the input is hashed and read
// long after the output is truncated.
bool output_is_input(const char *input, const char *output)
{
    if (strcmp(input, output) == 0)
        return true;
    // Equal device and inode numbers catch the same file under another name, such as a hard or
    // symbolic link. An output that does not exist yet fails stat and counts as different.
    struct stat a, b;
    return stat(input, &a) == 0 && stat(output, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Matches the input digest to a variant, expands the segments in order and then verifies the whole
// output. On failure it leaves a partial output behind, which PackagePatch removes.
int patch_to(const PackagePatchParameters *p, int outFd, const uint8_t inputDigest[20])
{
    const int verbosity = p->verbosity;
    ScopedFd patch(open(p->patchPath, O_RDONLY | O_CLOEXEC));
    struct stat pst;
    if (patch.fd < 0 || fstat(patch.fd, &pst) != 0) {
        PC_PERROR(p->patchPath);
        return -1;
    }
    uint64_t patchSize = static_cast<uint64_t>(pst.st_size);
    pkgpatch_header h;
    if (pread_all(patch.fd, &h, sizeof h, 0) != 0) {
        PC_FAIL("reading header");
        return -1;
    }
    uint32_t n = le32(h.nVariants);
    if (verbosity >= 2) {
        fprintf(stderr, "Patch: %s\nPatch size: %llu B\n", p->patchPath, static_cast<unsigned long long>(patchSize));
        if (p->inputPath) {
            fprintf(stderr, "Input package: %s\nInput package digest: ", p->inputPath);
            for (int i = 0; i < 20; i++)
                fprintf(stderr, "%02x", inputDigest[i]);
            fprintf(stderr, "\n");
        }
        fprintf(stderr, "Input variants accepted: %u\n", n);
    }
    uint32_t matched = kPackageNoVariant;
    // The segments start behind the header and one 20-byte digest per variant: 32 + 60 = 92 for
    // three variants.
    uint64_t segmentsAt = sizeof h + 20 * static_cast<uint64_t>(n);
    // A patch that lists no variants needs no input; matched then stays kPackageNoVariant, which
    // makes extractSegment refuse any delta segment.
    if (n != 0) {
        if (segmentsAt > patchSize) {
            PC_FAIL("reading digest");
            return -1;
        }
        Buffer digests(static_cast<uint8_t *>(malloc(20 * static_cast<size_t>(n))), free);
        if (!digests || pread_all(patch.fd, digests.get(), 20 * static_cast<size_t>(n), sizeof h) != 0) {
            PC_FAIL("reading digest");
            return -1;
        }
        // The first equal digest wins, and its index later selects the entry, diff payload and
        // step in each delta segment. Without an input path nothing is compared, so a patch that
        // lists variants is refused in expand mode.
        for (uint32_t i = 0; p->inputPath && i < n && matched == kPackageNoVariant; i++)
            if (memcmp(digests.get() + 20 * static_cast<size_t>(i), inputDigest, 20) == 0)
                matched = i;
        if (matched == kPackageNoVariant) {
            PC_FAIL("input package is not a valid input for the patch");
            return -1;
        }
        if (verbosity >= 2)
            fprintf(stderr, "Input identified as variant %u in the patch\n", matched);
    }
    if (lseek(patch.fd, static_cast<off_t>(segmentsAt), SEEK_SET) < 0) {
        PC_PERROR("lseek");
        return -1;
    }
    for (size_t segment = 0;; segment++) {
        off_t pos = lseek(patch.fd, 0, SEEK_CUR);
        if (pos < 0) {
            PC_PERROR("lseek");
            return -1;
        }
        // The patch must end exactly at a segment boundary; leftover bytes are taken for another
        // segment and fail its header check if they are too few.
        if (static_cast<uint64_t>(pos) == patchSize)
            break;
        if (verbosity >= 2)
            fprintf(stderr, "Processing segment %zu\n", segment);
        if (extractSegment(outFd, patch.fd, n, matched, p) != 0) {
            PC_FAIL("segment extraction");
            return -1;
        }
    }
    uint8_t digest[20];
    // The digest is computed by reading the finished file back by name, so every segment's sink
    // must have been closed by now.
    if (getFileSHA1Digest(p->outputPath, digest) != 0 ||
        memcmp(digest, h.outputDigest, 20) != 0) {
        PC_FAIL("SHA1 digest mismatch in output");
        return -1;
    }
    return 0;
}

} // namespace

// The order matters: the input is compared with the output and hashed before the output is opened,
// because opening truncates it. Failures up to that point leave an existing output file untouched.
int PackagePatch(const PackagePatchParameters *p)
{
    if (!p || !p->outputPath || !p->patchPath) {
        PC_FAIL("invalid parameters");
        return -1;
    }
    if (p->verbosity > 0) {
        if (p->inputPath)
            pc_log_info("Patching %s to: %s\n", p->inputPath, p->outputPath);
        else
            pc_log_info("Expanding to: %s\n", p->outputPath);
    }
    if (p->inputPath && output_is_input(p->inputPath, p->outputPath)) {
        PC_FAIL("output is the input package: %s", p->outputPath);
        return -1;
    }
    uint8_t inputDigest[20] = {};
    if (p->inputPath && getFileSHA1Digest(p->inputPath, inputDigest) != 0)
        return -1;
    int outFd = open(p->outputPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0) {
        PC_PERROR(p->outputPath);
        return -1;
    }
    int rc = patch_to(p, outFd, inputDigest);
    // close can report a write error that was held back until then, so its failure counts as a
    // failed patch and the output is removed.
    if (close(outFd) != 0)
        rc = -1;
    if (rc != 0)
        unlink(p->outputPath);
    if (p->verbosity > 0) {
        if (rc == 0)
            pc_log_info("Patch successful: %s\n", p->outputPath);
        else
            pc_log_info("Patch failed: %s (removed)\n", p->outputPath);
    }
    return rc;
}
