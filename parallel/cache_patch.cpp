// QLDIFF10 cache patch: a file rewritten in place, segment by segment, with
// the file itself as work area. The whole plan (segments, embedded patch
// headers and control triples, page moves) is checked before the file
// changes.
#include "parallel/cache_patch.h"
#include "parallel/bx_patch.h"
#include "parallel/lzma_file_decoder.h"
#include "parallel/pc_scoped_fd.h"
#include "parallel/pc_utils.h"
#include "platform/pc_file_flags.h"
#include "platform/pc_sysinfo.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The unit of the page table and of the piecewise I/O. The context buffers hold exactly one page,
// so no single read into them may ask for more.
constexpr uint32_t kPage = 4096;
// All bits set, so filling the table with 0xff bytes marks each word empty. It cannot be mistaken
// for a page's byte offset, as those are multiples of 4096.
constexpr uint32_t kNone = 0xffffffffu;
// Values of the top two bits of a segment's operation word. The fourth value, 3, is refused by
// check_plan.
constexpr uint32_t kOpCopy = 0, kOpPatch = 1, kOpExtract = 2;
// The low 30 bits of the same word: 0x40000010 is operation 1, PATCH, with 16 bytes of data.
constexpr uint32_t kDataLengthMask = 0x3fffffffu;

uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The first five fields are decoded from the patch's table. outOffset and dataOffset are not
// stored there; check_plan derives them as running sums, so they depend on the order of the table.
struct Segment {
    uint32_t outSize, op, dataLength, inOffset, inSize;
    uint32_t outOffset;
    uint64_t dataOffset;
};

// Page table words of entry i: the input page slot i holds (byte offset),
// the slot of input page i, the output page slot i holds, the slot of
// output page i; each -1 when none.
enum { kSlotIn = 0, kInSlot = 1, kSlotOut = 2, kOutSlot = 3 };

} // namespace

// State of one run over the work area, real or rehearsed. The context owns the table and buffers
// but not the descriptor, which its creator keeps open and closes.
struct CacheContext {
    int fd;  // -1 while rehearsing: the table moves, no byte does
    // Pages in the work area: enough for the larger of input and output, rounded up.
    uint32_t W;
    // W entries of four words each, reached through word(). The slot words and the page words are
    // inverse maps and have to be changed together.
    uint32_t *table;
    // buf[0] takes decoded patch data and the finished sums; buf[1] takes input bytes, or a whole
    // page in move_slot. Pages are moved before a segment's data is processed, so the two uses of
    // buf[1] do not meet.
    uint8_t *buf[2];
    uint64_t inputSize;
    // A page write landed in the input's extent: the input is gone.
    bool inputTouched;
};

namespace {

// Returns a reference for reading and assigning alike. No bounds are checked, so the caller must
// keep i below W. Entry 3 with kSlotOut is word 3 * 4 + 2 = 14.
uint32_t &word(CacheContext *c, uint32_t i, int w)
{
    return c->table[static_cast<size_t>(i) * 4 + w];
}

bool slot_free(CacheContext *c, uint32_t s)
{
    return word(c, s, kSlotIn) == kNone && word(c, s, kSlotOut) == kNone;
}

// All n bytes or failure: a short read is continued, and the end of the file before n bytes counts
// as an error.
int pread_all(int fd, uint8_t *buf, size_t n, uint64_t at)
{
    while (n > 0) {
        ssize_t r = pread(fd, buf, n, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        buf += r;
        n -= static_cast<size_t>(r);
        at += static_cast<uint64_t>(r);
    }
    return 0;
}

int pwrite_all(CacheContext *c, const uint8_t *buf, size_t n, uint64_t at)
{
    // Set ahead of the write, so a move that fails halfway also counts. With an input of 5000
    // bytes, a page written at 4096 touches it and one written at 8192 does not.
    if (at < c->inputSize)
        c->inputTouched = true;
    while (n > 0) {
        ssize_t r = pwrite(c->fd, buf, n, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        buf += r;
        n -= static_cast<size_t>(r);
        at += static_cast<uint64_t>(r);
    }
    return 0;
}

// Moves slot `from`'s page (its bytes and its entries) to slot `to`.
int move_slot(CacheContext *c, uint32_t from, uint32_t to)
{
    // The bytes are copied before any entry changes, so a failed copy leaves the table describing
    // the old place. The rehearsal skips this and does only the bookkeeping.
    if (c->fd >= 0 && (pread_all(c->fd, c->buf[1], kPage, static_cast<uint64_t>(from) * kPage) != 0 ||
                       pwrite_all(c, c->buf[1], kPage, static_cast<uint64_t>(to) * kPage) != 0))
        return -1;
    // Relies on the order of the enum: the word after kSlotIn is kInSlot and the word after
    // kSlotOut is kOutSlot, so w + 1 is the reverse entry. The slot words hold byte offsets, hence
    // the division: page 8192 is entry 2. Slot `to` must be free, as its words are overwritten.
    for (int w : {kSlotIn, kSlotOut}) {
        uint32_t page = word(c, from, w);
        word(c, to, w) = page;
        word(c, from, w) = kNone;
        if (page != kNone)
            word(c, page / kPage, w + 1) = to;
    }
    return 0;
}

// At the start each input page lies in the slot of its own number. The ranges must have passed
// check_plan, which keeps them inside the input and so below W.
void map_input(CacheContext *c, const Segment &s)
{
    if (s.op == kOpExtract || s.inSize == 0)
        return;
    uint64_t end = static_cast<uint64_t>(s.inOffset) + s.inSize;
    // Covers each page the range touches, even in part: offset 5000 and size 4000 end at 9000,
    // which gives pages 1 and 2. The counter has 64 bits so that p * kPage cannot wrap near 4 GiB.
    for (uint64_t p = s.inOffset / kPage; p * kPage < end; p++) {
        uint32_t slot = static_cast<uint32_t>(p);
        // The page is already mapped for an earlier segment. Such a plan does not get through the
        // rehearsal: the first of the two segments to run releases the page, and the second then
        // finds it missing.
        if (!slot_free(c, slot))
            break;
        word(c, slot, kSlotIn) = slot * kPage;
        word(c, slot, kInSlot) = slot;
    }
}

// Clears the input pages of a segment's range; -1 when one is not mapped.
int release_input(CacheContext *c, const Segment &s, bool check)
{
    // EXTRACT takes no input, so whatever its input fields hold is ignored.
    if (s.op == kOpExtract || s.inSize == 0)
        return 0;
    uint64_t end = static_cast<uint64_t>(s.inOffset) + s.inSize;
    for (uint64_t p = s.inOffset / kPage; p * kPage < end; p++) {
        // Looked up through the table rather than taken as p, because retain_output_segment may
        // have moved the page to another slot.
        uint32_t slot = word(c, static_cast<uint32_t>(p), kInSlot);
        if (slot == kNone)
            return -1;
        // With check set nothing changes, so the rehearsal can ask whether the pages are still
        // there before it retains output. Otherwise both directions are cleared, which frees the
        // slot for a later move.
        if (!check) {
            word(c, slot, kSlotIn) = kNone;
            word(c, static_cast<uint32_t>(p), kInSlot) = kNone;
        }
    }
    return 0;
}

CacheContext *create_context(int fd, uint64_t inputSize, uint32_t W)
{
    auto *c = static_cast<CacheContext *>(calloc(1, sizeof(CacheContext)));
    if (!c)
        return nullptr;
    c->fd = fd;
    c->W = W;
    c->inputSize = inputSize;
    // An entry is four 32-bit words, 16 bytes. With W at 0 one entry is still allocated, since
    // malloc(0) may return null and would look like a failure.
    c->table = static_cast<uint32_t *>(malloc(static_cast<size_t>(W ? W : 1) * 16));
    c->buf[0] = static_cast<uint8_t *>(malloc(kPage));
    c->buf[1] = static_cast<uint8_t *>(malloc(kPage));
    // free accepts null, so the same cleanup serves whichever allocation failed.
    if (!c->table || !c->buf[0] || !c->buf[1]) {
        free(c->table);
        free(c->buf[0]);
        free(c->buf[1]);
        free(c);
        return nullptr;
    }
    // Each word becomes kNone: all slots are free until map_input has run.
    memset(c->table, 0xff, static_cast<size_t>(W) * 16);
    return c;
}

// Leaves c->fd open; it belongs to the ScopedFd in CachePatchInPlace, and is -1 in a rehearsal.
void destroy_context(CacheContext *c)
{
    if (!c)
        return;
    free(c->table);
    free(c->buf[0]);
    free(c->buf[1]);
    free(c);
}

struct ContextDeleter {
    void operator()(CacheContext *c) const { destroy_context(c); }
};
using Context = std::unique_ptr<CacheContext, ContextDeleter>;

// Moves `n` bytes between a buffer and the pages of the input or output
// at `offset`, piece by piece within pages.
int64_t page_io(CacheContext *c, uint8_t *buf, uint32_t offset, uint32_t size, bool output)
{
    uint32_t done = 0;
    while (done < size) {
        uint32_t at = offset + done;
        uint32_t within = at % kPage;
        // Stops at the page boundary, because the next page may lie in a slot elsewhere. Offset
        // 5000 with size 4000 starts 904 bytes into page 1, so the first piece has 3192 bytes and
        // the second has the remaining 808.
        uint32_t n = size - done < kPage - within ? size - done : kPage - within;
        if (n == 0) {
            PC_FAIL("x == 0 not expected");
            return -1;
        }
        uint32_t page = at / kPage;
        // A page beyond the table is treated like one that is not mapped, so a stray offset fails
        // instead of reading outside the table.
        uint32_t slot = page < c->W ? word(c, page, output ? kOutSlot : kInSlot) : kNone;
        if (slot == kNone) {
            if (output)
                pc_log_fail("write_output_bytes", __LINE__, "output page is not mapped: page_offset=0x%x",
                            page * kPage);
            else
                pc_log_fail("read_input_bytes", __LINE__, "input page is not mapped: page_offset=0x%x",
                            page * kPage);
            return -1;
        }
        // The position follows the slot, not the page number. If page 1 has been moved to slot 7,
        // its byte 904 is at 7 * 4096 + 904 = 29576.
        uint64_t pos = static_cast<uint64_t>(slot) * kPage + within;
        uint8_t *p = buf + done;
        for (uint32_t left = n; left > 0;) {
            ssize_t r = output ? pwrite(c->fd, p, left, static_cast<off_t>(pos))
                               : pread(c->fd, p, left, static_cast<off_t>(pos));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                PC_PERROR(output ? "write" : "read");
                return -1;
            }
            if (r == 0) {
                PC_FAIL(output ? "pwrite returned 0 for some reason" : "end of file reached");
                return -1;
            }
            // Tested with the position the piece began at, before pos moves on. Unlike in
            // pwrite_all, a write that stored nothing does not set the flag.
            if (output && pos < c->inputSize)
                c->inputTouched = true;
            p += r;
            pos += static_cast<uint64_t>(r);
            left -= static_cast<uint32_t>(r);
        }
        done += n;
    }
    // Either the full size or -1; there is no partial count, so callers compare the result with
    // what they asked for.
    return size;
}

// Closes the stream on each way out of a function. The destructor also runs for streams that were
// not opened, so the close function is handed null then.
struct Decoder {
    LZMA_StreamDecoder *d = nullptr;
    ~Decoder() { LZMA_StreamDecoderClose(d); }
};

// The embedded patch's block lengths, checked against its data.
struct Embedded {
    // Block lengths in the order the blocks follow the header. They are signed because the stored
    // numbers can be negative, which read_embedded refuses.
    int64_t control, diff, extra;
};

int read_embedded(int patchFd, const Segment &s, Embedded *e)
{
    uint8_t h[sizeof(bx_patch4_header)];
    if (s.dataLength < sizeof h || pread_all(patchFd, h, sizeof h, s.dataOffset) != 0) {
        pc_log_fail("patch_bytes", __LINE__, "reading patch header");
        return -1;
    }
    const auto *hdr = reinterpret_cast<const bx_patch4_header *>(h);
    if (memcmp(hdr->magic, "BXDIFF40", 8) != 0) {
        pc_log_fail("patch_bytes", __LINE__, "unsupported patch magic");
        return -1;
    }
    e->control = bx_load_offset(hdr->controlLength);
    e->diff = bx_load_offset(hdr->diffLength);
    int64_t output = bx_load_offset(hdr->outputSize);
    // The header does not give the extra block's length; it is what remains. With 1000 bytes of
    // data, control 100 and diff 600, extra is 1000 - 32 - 100 - 600 = 268.
    e->extra = static_cast<int64_t>(s.dataLength) - 32 - e->control - e->diff;
    // A negative remainder means the first two blocks together exceed the data. The output size
    // must agree with the segment table, since the pages are retained by that size.
    if (e->control < 0 || e->diff < 0 || e->control > s.dataLength || e->diff > s.dataLength || e->extra < 0 ||
        output != static_cast<int64_t>(s.outSize)) {
        pc_log_fail("patch_bytes", __LINE__,
                    "invalid block sizes in patch control=%zd diff=%zd extra=%zd output=0x%zx",
                    static_cast<ssize_t>(e->control), static_cast<ssize_t>(e->diff), static_cast<ssize_t>(e->extra),
                    static_cast<size_t>(output));
        return -1;
    }
    return 0;
}

// One PATCH segment. Without a context only the control triples are
// walked and checked: every add within [in_offset, in_offset + in_size],
// the output covered exactly, the position kept in that range.
int patch_segment(CacheContext *c, const Segment &s, const char *patchPath, int patchFd)
{
    const char *who = "patch_bytes";
    Embedded e;
    if (read_embedded(patchFd, s, &e) != 0)
        return -1;
    Decoder control, diff, extra;
    // The blocks start after the 32-byte header; diff follows control, and extra follows diff.
    uint64_t at = s.dataOffset + 32;
    control.d = LZMA_StreamDecoderOpen(patchPath, at);
    // A check walks just the control triples, so the other two streams are opened only when there
    // is a context to write to.
    if (c) {
        diff.d = LZMA_StreamDecoderOpen(patchPath, at + static_cast<uint64_t>(e.control));
        extra.d = LZMA_StreamDecoderOpen(patchPath, at + static_cast<uint64_t>(e.control + e.diff));
    }
    if (!control.d || (c && (!diff.d || !extra.d))) {
        pc_log_fail(who, __LINE__, "LZMA stream creation failed");
        return -1;
    }
    // Computed in 64 bits, so offset plus size cannot wrap.
    const uint64_t inStart = s.inOffset, inEnd = static_cast<uint64_t>(s.inOffset) + s.inSize;
    uint64_t ipos = inStart;
    uint32_t opos = s.outOffset, left = s.outSize;
    // Ends when the output is covered, not at the end of the control stream. A segment with no
    // output reads no triple.
    while (left > 0) {
        // A triple is three 8-byte numbers: bytes to add from diff onto input, bytes to take from
        // extra, and how far to move the input position afterwards.
        uint8_t t[24];
        if (LZMA_StreamDecoderRead(control.d, t, sizeof t) != sizeof t) {
            pc_log_fail(who, __LINE__, "reading control triple");
            return -1;
        }
        int64_t add = bx_load_offset(t), ext = bx_load_offset(t + 8), seek = bx_load_offset(t + 16);
        // Lengths and the seek use the low 32 bits of the magnitude.
        int64_t toAdd = add < 0 ? -static_cast<int64_t>(static_cast<uint32_t>(-add)) : static_cast<uint32_t>(add);
        int64_t toExtract =
            ext < 0 ? -static_cast<int64_t>(static_cast<uint32_t>(-ext)) : static_cast<uint32_t>(ext);
        // The sign survives the cut to 32 bits: a seek of -0x100000005 becomes -5.
        int64_t move =
            seek < 0 ? -static_cast<int64_t>(static_cast<uint32_t>(-seek)) : static_cast<uint32_t>(seek);
        // Each length fits in 32 bits, so the 64-bit sums cannot overflow. Keeping add plus
        // extract within `left` also keeps opos inside the segment's output.
        if (toAdd < 0 || toExtract < 0 || toAdd + toExtract > left || ipos + static_cast<uint64_t>(toAdd) > inEnd) {
            pc_log_fail(who, __LINE__, "invalid control values to_add=%u to_extract=%u", static_cast<uint32_t>(toAdd),
                        static_cast<uint32_t>(toExtract));
            return -1;
        }
        if (c) {
            // Goes in pieces of at most a page because both buffers hold one page. The input range
            // may still straddle two pages; page_io splits it.
            for (uint32_t k = static_cast<uint32_t>(toAdd); k > 0;) {
                uint32_t n = k < kPage ? k : kPage;
                if (LZMA_StreamDecoderRead(diff.d, c->buf[0], n) != n) {
                    pc_log_fail(who, __LINE__, "reading from diff stream");
                    return -1;
                }
                if (read_input_bytes(c, c->buf[1], static_cast<uint32_t>(ipos), n) != n) {
                    pc_log_fail(who, __LINE__, "reading from input stream");
                    return -1;
                }
                // The sum wraps at 256: a diff byte of 200 on an input byte of 100 gives 44.
                for (uint32_t i = 0; i < n; i++)
                    c->buf[0][i] = static_cast<uint8_t>(c->buf[0][i] + c->buf[1][i]);
                if (write_output_bytes(c, c->buf[0], opos, n) != n) {
                    pc_log_fail(who, __LINE__, "writing sum to output stream");
                    return -1;
                }
                ipos += n;
                opos += n;
                k -= n;
            }
            for (uint32_t k = static_cast<uint32_t>(toExtract); k > 0;) {
                uint32_t n = k < kPage ? k : kPage;
                if (LZMA_StreamDecoderRead(extra.d, c->buf[0], n) != n) {
                    pc_log_fail(who, __LINE__, "reading from extra stream");
                    return -1;
                }
                if (write_output_bytes(c, c->buf[0], opos, n) != n) {
                    pc_log_fail(who, __LINE__, "writing to output stream");
                    return -1;
                }
                opos += n;
                k -= n;
            }
        } else {
            // Moves the positions just as the real run would, so the range check on the seek gives
            // the same answer in both modes.
            ipos += static_cast<uint64_t>(toAdd);
            opos += static_cast<uint32_t>(toAdd + toExtract);
        }
        left -= static_cast<uint32_t>(toAdd + toExtract);
        int64_t next = static_cast<int64_t>(ipos) + move;
        // The position may rest exactly at inEnd. A following triple can still extract from there,
        // but an add of even one byte fails the check above.
        if (next < static_cast<int64_t>(inStart) || next > static_cast<int64_t>(inEnd)) {
            pc_log_fail(who, __LINE__, "invalid control values to_add=%u to_extract=%u", static_cast<uint32_t>(toAdd),
                        static_cast<uint32_t>(toExtract));
            return -1;
        }
        ipos = static_cast<uint64_t>(next);
    }
    return 0;
}

// The checked plan of a patch over an input of `inputSize` bytes.
struct Plan {
    // The segment array comes from calloc, so the destructor uses free. It is released also when
    // check_plan gives up halfway.
    uint32_t n = 0;
    Segment *segments = nullptr;
    uint64_t outputSize = 0;
    uint32_t W = 0;
    ~Plan() { free(segments); }
};

// Every check that needs no payload beyond the control triples, then the
// page table rehearsed without I/O. The patch descriptor is at any place.
int check_plan(const char *patchPath, int patchFd, uint32_t n, uint64_t inputSize, Plan *plan)
{
    const char *who = "CachePatchInPlace";
    struct stat pst;
    if (fstat(patchFd, &pst) != 0) {
        PC_PERROR(patchPath);
        return -1;
    }
    uint64_t patchSize = static_cast<uint64_t>(pst.st_size);
    // Where the payload begins: after the header and n table rows. It is computed in 64 bits and
    // compared with the file size first, so a huge n is refused before anything is allocated for
    // it.
    uint64_t dataArea = sizeof(qldiff_header) + sizeof(qldiff_segment) * static_cast<uint64_t>(n);
    if (dataArea > patchSize) {
        pc_log_fail(who, __LINE__, "segments read");
        return -1;
    }
    // Both callers have already refused n == 0, so a null result here means that memory ran out.
    plan->segments = static_cast<Segment *>(calloc(n, sizeof(Segment)));
    if (!plan->segments) {
        pc_log_fail(who, __LINE__, "calloc");
        return -1;
    }
    auto raw = std::unique_ptr<uint8_t, decltype(&free)>(static_cast<uint8_t *>(malloc(sizeof(qldiff_segment) * static_cast<size_t>(n))),
                                                        free);
    if (!raw) {
        pc_log_fail(who, __LINE__, "calloc");
        return -1;
    }
    if (dataArea > patchSize || pread_all(patchFd, raw.get(), sizeof(qldiff_segment) * static_cast<size_t>(n), sizeof(qldiff_header)) != 0) {
        pc_log_fail(who, __LINE__, "segments read");
        return -1;
    }
    plan->n = n;
    uint64_t out = 0, data = dataArea;
    // The first pass lays out the output and the PATCH data, the second the EXTRACT data. With the
    // payload at 200 and rows PATCH 100, EXTRACT 50, PATCH 30, the data offsets are 200, 330 and
    // 300. COPY rows take no data.
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < n; i++) {
            const auto *r = reinterpret_cast<const qldiff_segment *>(raw.get()) + i;
            Segment &s = plan->segments[i];
            s.outSize = le32(r->outSize);
            s.op = le32(r->operation) >> 30;
            s.dataLength = le32(r->operation) & kDataLengthMask;
            s.inOffset = le32(r->inOffset);
            s.inSize = le32(r->inSize);
            if (pass == 0) {
                // Outputs adjoin in table order without gaps, so the offset is the sum of the
                // sizes before it. The limit below keeps that sum in 32 bits.
                s.outOffset = static_cast<uint32_t>(out);
                out += s.outSize;
                if (out > 0xffffffffu) {
                    pc_log_fail(who, __LINE__, "segment output out of range: out_offset=0x%x out_size=%u",
                                s.outOffset, s.outSize);
                    return -1;
                }
            }
            // PATCH data first, then EXTRACT data, each in table order.
            if ((pass == 0 && s.op == kOpPatch) || (pass == 1 && s.op == kOpExtract)) {
                s.dataOffset = data;
                data += s.dataLength;
                if (data > patchSize) {
                    pc_log_fail(who, __LINE__, "segment data out of range: offset=%llu length=%u",
                                static_cast<unsigned long long>(s.dataOffset), s.dataLength);
                    return -1;
                }
            }
        }
    }
    plan->outputSize = out;
    // The work area must hold the larger of the two files in whole pages: input 5000 and output
    // 9000 give 12288 bytes, so W is 3.
    uint64_t work = (out > inputSize ? out : inputSize);
    work = (work + kPage - 1) / kPage * kPage;
    plan->W = static_cast<uint32_t>(work / kPage);
    for (uint32_t i = 0; i < n; i++) {
        const Segment &s = plan->segments[i];
        if (s.op == 3) {
            pc_log_fail(who, __LINE__, "op_bits is INVALID");
            return -1;
        }
        if (s.op == kOpExtract)
            continue;
        // The addition is done in 64 bits, so a large offset plus size cannot wrap to a small
        // number. Later code indexes the table by these ranges without another check.
        if (s.inOffset == kNone || static_cast<uint64_t>(s.inOffset) + s.inSize > inputSize) {
            pc_log_fail(who, __LINE__, "segment input out of range: in_offset=0x%x in_size=%u", s.inOffset, s.inSize);
            return -1;
        }
        if (s.op == kOpCopy && s.inSize != s.outSize) {
            pc_log_fail(who, __LINE__, "segment input and output size differ for COPY");
            return -1;
        }
        // The null context selects the check of the control triples, so a bad triple is found
        // while the file is still unchanged.
        if (s.op == kOpPatch && patch_segment(nullptr, s, patchPath, patchFd) != 0) {
            pc_log_fail(who, __LINE__, "patch_bytes");
            return -1;
        }
    }
    // The page table without I/O: a page a segment needs that an earlier
    // one holds or released, or a move with no free page, shows here.
    Context dry(create_context(-1, inputSize, plan->W));
    if (!dry) {
        pc_log_fail(who, __LINE__, "calloc");
        return -1;
    }
    // All segments are mapped before the first one runs. Otherwise a slot holding a later
    // segment's input would look free and could be overwritten.
    for (uint32_t i = 0; i < n; i++)
        map_input(dry.get(), plan->segments[i]);
    // COPY and PATCH segments go first and EXTRACT segments last, when the input pages of the
    // others are released and their slots can be used.
    for (int pass = 0; pass < 2; pass++) {
        for (uint32_t i = 0; i < n; i++) {
            const Segment &s = plan->segments[i];
            if ((s.op == kOpExtract) != (pass == 1))
                continue;
            // The order of check, retain and release mirrors the real run, where the segment's
            // data is processed between the last two. Its input pages must stay mapped while room
            // is made for its output.
            if (release_input(dry.get(), s, true) != 0) {
                pc_log_fail(who, __LINE__, "input page shared between segments: segment %u", i);
                return -1;
            }
            if (retain_output_segment(dry.get(), s.outOffset, s.outSize, nullptr) != 0) {
                pc_log_fail(who, __LINE__, "no free page for the output of segment %u", i);
                return -1;
            }
            // Cannot fail here: the check above found the pages, and retaining output moves input
            // pages without unmapping them.
            release_input(dry.get(), s, false);
        }
    }
    return 0;
}

// The digest of the file through `fd`, from its start, in 4096-byte pieces.
int file_digest(int fd, uint8_t *buf, uint8_t digest[20])
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (!md || EVP_DigestInit_ex(md, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        return -1;
    }
    int rc = 0;
    for (uint64_t at = 0;;) {
        // Reads at an explicit offset, so the descriptor's file position is neither used nor
        // moved. buf must hold at least kPage bytes.
        ssize_t r = pread(fd, buf, kPage, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            rc = -1;
            break;
        }
        if (r == 0)
            break;
        EVP_DigestUpdate(md, buf, static_cast<size_t>(r));
        at += static_cast<uint64_t>(r);
    }
    unsigned len = 0;
    uint8_t full[EVP_MAX_MD_SIZE];
    if (EVP_DigestFinal_ex(md, full, &len) != 1)
        rc = -1;
    EVP_MD_CTX_free(md);
    // SHA-1 yields 20 bytes, the length of the digest field it is compared with.
    memcpy(digest, full, 20);
    return rc;
}

// Header, digest and plan of a patch over the file open at `fd`.
int prepare(const char *path, int fd, const char *patchPath, int patchFd, uint64_t fileSize, uint8_t *buf,
            Plan *plan, int verbosity)
{
    // Goes from the header to the digest to the plan and changes nothing in the file, so a refusal
    // at any stage leaves it as it was.
    const char *who = "CachePatchInPlace";
    qldiff_header h;
    if (pread_all(patchFd, reinterpret_cast<uint8_t *>(&h), sizeof h, 0) != 0) {
        pc_log_fail(who, __LINE__, "header read");
        return -1;
    }
    if (memcmp(h.magic, "QLDIFF10", 8) != 0) {
        pc_log_fail(who, __LINE__, "header magic invalid");
        return -1;
    }
    uint32_t n = le32(h.nSegments);
    if (n == 0) {
        pc_log_fail(who, __LINE__, "header n_segments invalid: %u", n);
        return -1;
    }
    uint8_t digest[20];
    // Ties the patch to the exact contents it was made for, since the segments refer to the input
    // by offset alone.
    if (file_digest(fd, buf, digest) != 0 || memcmp(digest, h.inputDigest, 20) != 0) {
        pc_log_fail(who, __LINE__, "Invalid file digest: %s", path);
        return -1;
    }
    if (check_plan(patchPath, patchFd, n, fileSize, plan) != 0)
        return -1;
    if (verbosity > 0) {
        fprintf(stderr, "In-place cache patching: %s\n", path);
        fprintf(stderr, "Input size: %u\nOutput size: %u\nWork size: %u (%u pages)\n",
                static_cast<uint32_t>(fileSize), static_cast<uint32_t>(plan->outputSize),
                static_cast<uint32_t>(static_cast<uint64_t>(plan->W) * kPage), plan->W);
        fprintf(stderr, "%u segments found in patch\n", n);
    }
    return 0;
}

// On success the caller owns the descriptor; on each failure after the open it is closed here.
int open_checked_file(const char *path, int flags, struct stat *st)
{
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0) {
        PC_PERROR(path);
        return -1;
    }
    if (fstat(fd, st) != 0) {
        PC_PERROR(path);
        close(fd);
        return -1;
    }
    // Offsets in the segments and the table have 32 bits, so a file of 4 GiB or more cannot be
    // addressed.
    if (static_cast<uint64_t>(st->st_size) >= (uint64_t{1} << 32)) {
        pc_log_fail("CachePatchInPlace", __LINE__, "invalid file size");
        close(fd);
        return -1;
    }
    return fd;
}

int open_patch(const char *patchPath)
{
    int fd = open(patchPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        PC_PERROR(patchPath);
    return fd;
}

} // namespace

// Gives each output page the slot of its own number, moving an input page out of the way if one is
// there. Output pages are not moved again, so the finished file is in order without a last sorting
// step. On -1, pages already retained stay so.
int retain_output_segment(CacheContext *c, uint32_t outOffset, uint32_t outSize, void *)
{
    if (outSize == 0)
        return 0;
    uint64_t end = static_cast<uint64_t>(outOffset) + outSize;
    for (uint64_t q64 = outOffset / kPage; q64 * kPage < end; q64++) {
        uint32_t q = static_cast<uint32_t>(q64);
        if (q >= c->W)
            return -1;
        // Neighbouring outputs can share a page: if one ends at 5000 and the next starts there,
        // both use page 1.
        if (word(c, q, kSlotOut) == q * kPage)
            continue;  // a segment before this one already holds the page
        if (!slot_free(c, q)) {
            uint32_t to = kNone;
            // Takes the highest free slot. When the output is longer than the input, the slots
            // past the input's end are thus used up before any inside it.
            for (uint32_t s = c->W; s-- > 0;)
                if (slot_free(c, s)) {
                    to = s;
                    break;
                }
            // An input page may be moved more than once, if its new slot is later wanted for
            // output; move_slot keeps its entry current, so reads still find it.
            if (to == kNone || move_slot(c, q, to) != 0)
                return -1;
        }
        word(c, q, kSlotOut) = q * kPage;
        word(c, q, kOutSlot) = q;
    }
    return 0;
}

int64_t read_input_bytes(CacheContext *c, void *buffer, uint32_t offset, uint32_t size)
{
    return page_io(c, static_cast<uint8_t *>(buffer), offset, size, false);
}

// Dropping const is sound because page_io only reads from the buffer when writing output.
int64_t write_output_bytes(CacheContext *c, const void *buffer, uint32_t offset, uint32_t size)
{
    return page_io(c, const_cast<uint8_t *>(static_cast<const uint8_t *>(buffer)), offset, size, true);
}

// Opens the patch itself and wraps the arguments as a segment. With a context, the input pages
// have to be mapped and the output pages retained beforehand.
int patch_bytes(CacheContext *c, uint32_t inOffset, uint32_t inSize, uint32_t outOffset, uint32_t outSize,
                const char *patchPath, uint64_t dataOffset, uint32_t dataLength)
{
    ScopedFd patch(open_patch(patchPath));
    if (patch.fd < 0)
        return -1;
    Segment s{outSize, kOpPatch, dataLength, inOffset, inSize, outOffset, dataOffset};
    return patch_segment(c, s, patchPath, patch.fd);
}

// The output pages have to be retained first, or write_output_bytes finds no slot for them.
int extract_bytes(CacheContext *c, uint32_t outOffset, uint32_t outSize, const char *patchPath, uint64_t dataOffset,
                  uint32_t)
{
    Decoder d;
    d.d = LZMA_StreamDecoderOpen(patchPath, dataOffset);
    if (!d.d) {
        PC_FAIL("LZMA stream creation failed");
        return -1;
    }
    // Decodes exactly outSize bytes through buf[0], a page at a time; a stream that ends earlier
    // is a failure.
    for (uint32_t left = outSize, at = outOffset; left > 0;) {
        uint32_t n = left < kPage ? left : kPage;
        if (LZMA_StreamDecoderRead(d.d, c->buf[0], n) != n) {
            PC_FAIL("LZMA_StreamDecoderRead");
            return -1;
        }
        if (write_output_bytes(c, c->buf[0], at, n) != n) {
            PC_FAIL("write_output_bytes");
            return -1;
        }
        at += n;
        left -= n;
    }
    return 0;
}

// Needs the input's size but not the input, so the digest in the header is not compared here.
// Returns 0 when the plan passes the same check_plan as the real run.
int CachePatchValidate(const char *patchPath, uint64_t inputSize)
{
    ScopedFd patch(open(patchPath, O_RDONLY | O_CLOEXEC));
    if (patch.fd < 0)
        return -1;
    qldiff_header h;
    if (pread_all(patch.fd, reinterpret_cast<uint8_t *>(&h), sizeof h, 0) != 0 || memcmp(h.magic, "QLDIFF10", 8) != 0 ||
        le32(h.nSegments) == 0)
        return -1;
    Plan plan;
    return check_plan(patchPath, patch.fd, le32(h.nSegments), inputSize, &plan);
}

int CachePatchInPlace(const char *path, const char *patchPath, int verbosity)
{
    // One page used twice: first for the digest, later for the bytes of COPY segments. It is
    // separate from the context's own two buffers.
    auto buf = std::unique_ptr<uint8_t, decltype(&free)>(static_cast<uint8_t *>(malloc(kPage)), free);
    if (!buf) {
        PC_FAIL("malloc");
        return -1;
    }
    struct stat st;
    ScopedFd file(open_checked_file(path, O_RDWR, &st));
    if (file.fd < 0)
        return -1;
    ScopedFd patch(open_patch(patchPath));
    if (patch.fd < 0)
        return -1;
    uint64_t inputSize = static_cast<uint64_t>(st.st_size);
    Plan plan;
    if (prepare(path, file.fd, patchPath, patch.fd, inputSize, buf.get(), &plan, verbosity) != 0)
        return -1;
    Context c(create_context(file.fd, inputSize, plan.W));
    if (!c) {
        PC_FAIL("calloc");
        return -1;
    }
    // Stretches the file to whole pages, since move_slot reads full ones: the last page of a
    // 5000-byte input has just 904 bytes, and reading it whole would meet the end of the file. W
    // covers the input, so nothing is cut off.
    if (ftruncate(file.fd, static_cast<off_t>(static_cast<uint64_t>(plan.W) * kPage)) != 0) {
        PC_PERROR(path);
        return -1;
    }
    for (uint32_t i = 0; i < plan.n; i++)
        map_input(c.get(), plan.segments[i]);
    int rc = 0;
    // Same passes, same order and same table functions as the rehearsal, so the moves come out the
    // same. A change to one of the two loops has to be made in the other.
    for (int pass = 0; pass < 2 && rc == 0; pass++) {
        for (uint32_t i = 0; i < plan.n && rc == 0; i++) {
            const Segment &s = plan.segments[i];
            if ((s.op == kOpExtract) != (pass == 1))
                continue;
            // Counts as failed until the branch for its operation sets rc back to 0.
            rc = -1;
            // May move input pages this segment has yet to read; the reads below go through the
            // table and follow them.
            if (retain_output_segment(c.get(), s.outOffset, s.outSize, buf.get()) != 0) {
                PC_FAIL("retain_output_segment failed");
            } else if (s.op == kOpExtract) {
                if (extract_bytes(c.get(), s.outOffset, s.outSize, patchPath, s.dataOffset, s.dataLength) != 0)
                    PC_FAIL("extract_bytes");
                else
                    rc = 0;
            } else if (s.op == kOpCopy) {
                rc = 0;
                // Copying forward cannot overwrite unread input, because retaining the output has
                // already cleared input pages from the slots written here. The two ranges may be
                // aligned differently within their pages; page_io splits each on its own.
                for (uint32_t done = 0; done < s.outSize && rc == 0;) {
                    uint32_t n = s.outSize - done < kPage ? s.outSize - done : kPage;
                    if (read_input_bytes(c.get(), buf.get(), s.inOffset + done, n) != n ||
                        write_output_bytes(c.get(), buf.get(), s.outOffset + done, n) != n) {
                        PC_FAIL("copy_bytes");
                        rc = -1;
                    }
                    done += n;
                }
            } else if (patch_segment(c.get(), s, patchPath, patch.fd) != 0) {
                PC_FAIL("patch_bytes");
            } else {
                rc = 0;
            }
            // Done after the segment's output is complete, as its input is needed until then. The
            // freed slots become room for the pages later segments move.
            if (rc == 0 && release_input(c.get(), s, false) != 0) {
                PC_FAIL("release_input_segment failed");
                rc = -1;
            }
        }
    }
    // Once inputTouched is set the file is not cut back, as its old contents would not return by
    // that.
    if (rc != 0) {
        // Nothing written over the input yet: the file is cut back whole.
        if (!c->inputTouched && ftruncate(file.fd, static_cast<off_t>(inputSize)) != 0)
            PC_PERROR(path);
        return -1;
    }
    // Output pages already lie at their own offsets, so cutting the padding finishes the file: an
    // output of 9000 bytes in a work area of 12288 loses its last 3288.
    if (ftruncate(file.fd, static_cast<off_t>(plan.outputSize)) != 0) {
        PC_PERROR(path);
        return -1;
    }
    return 0;
}

namespace {

// Creates the output afresh: an entry there that is not a directory is
// unlinked, and O_EXCL | O_NOFOLLOW refuses anything that appears since.
int create_copy(const char *path, int staticContent)
{
    struct stat st;
    // lstat looks at the entry itself, so a link is unlinked and its target left alone. A
    // directory stays, and the exclusive open below fails on it.
    if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode) && unlink(path) != 0) {
        PC_PERROR(path);
        return -1;
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        PC_PERROR(path);
        return -1;
    }
    if (staticContent && pc_set_static_content(fd, 1) != 0)
        fprintf(stderr, "Warning: F_SETSTATICCONTENT failed: %s\n", path);
    return fd;
}

} // namespace

// Works on a copy: the input is opened read-only, duplicated with its owner, mode and flags, and
// the copy is then patched in place. Equal paths skip the copying.
int CachePatch(const char *inputPath, const char *outputPath, const char *patchPath, const PatchFileOptions *options,
               int verbosity)
{
    if (strcmp(inputPath, outputPath) == 0)
        return CachePatchInPlace(outputPath, patchPath, verbosity);
    if (verbosity >= 1)
        fprintf(stderr, "cachepatch: copy %s to %s\n", inputPath, outputPath);
    // Sized for the copy loop; the digest in prepare uses just its first 4096 bytes.
    auto buf = std::unique_ptr<uint8_t, decltype(&free)>(static_cast<uint8_t *>(malloc(16384)), free);
    if (!buf) {
        PC_FAIL("malloc");
        return -1;
    }
    struct stat st;
    ScopedFd in(open_checked_file(inputPath, O_RDONLY, &st));
    if (in.fd < 0)
        return -1;
    {
        // Checked before the copy exists: a patch that cannot apply leaves
        // no output behind.
        ScopedFd patch(open_patch(patchPath));
        if (patch.fd < 0)
            return -1;
        Plan plan;
        // Verbosity 0 keeps the summary from appearing twice, since CachePatchInPlace prepares the
        // patch again and prints it.
        if (prepare(inputPath, in.fd, patchPath, patch.fd, static_cast<uint64_t>(st.st_size), buf.get(), &plan, 0) !=
            0)
            return -1;
    }
    // Read before the output is created, so a failure here leaves nothing behind.
    uint32_t flags = 0;
    if (pc_fgetflags(in.fd, &flags) != 0) {
        PC_PERROR(inputPath);
        return -1;
    }
    {
        ScopedFd out(create_copy(outputPath, options ? options->setStaticContent : 0));
        if (out.fd < 0)
            return -1;
        // Reads go by explicit offset, while the writes rely on the new file's own position, which
        // starts at 0 and advances with each piece.
        for (uint64_t at = 0;;) {
            ssize_t r = pread(in.fd, buf.get(), 16384, static_cast<off_t>(at));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                PC_PERROR(inputPath);
                return -1;
            }
            if (r == 0)
                break;
            // A short write is not continued but counts as an error.
            if (write(out.fd, buf.get(), static_cast<size_t>(r)) != r) {
                PC_FAIL("error writing data: %s", outputPath);
                return -1;
            }
            at += static_cast<uint64_t>(r);
        }
        struct stat os;
        if (fstat(out.fd, &os) != 0) {
            PC_PERROR(outputPath);
            return -1;
        }
        // Owner before mode, because changing the owner can clear the set-user-ID and set-group-ID
        // bits that the fchmod then sets.
        if ((os.st_uid != st.st_uid || os.st_gid != st.st_gid) && fchown(out.fd, st.st_uid, st.st_gid) != 0) {
            PC_PERROR(outputPath);
            return -1;
        }
        if ((os.st_mode & 0xFFF) != (st.st_mode & 0xFFF) && fchmod(out.fd, st.st_mode & 0xFFF) != 0) {
            PC_PERROR(outputPath);
            return -1;
        }
        // The copy is stored plain whatever the input's compressed flag says.
        uint32_t outFlags = 0;
        uint32_t want = flags & ~PC_UF_COMPRESSED;
        if (pc_fgetflags(out.fd, &outFlags) != 0) {
            PC_PERROR(outputPath);
            return -1;
        }
        // The compressed bit follows how the copy is really stored, and the other bits follow the
        // input. The call below is skipped when they already agree.
        want |= outFlags & PC_UF_COMPRESSED;
        if (want != outFlags && pc_fchflags(out.fd, want) != 0) {
            PC_PERROR(outputPath);
            return -1;
        }
    }
    // The copy's descriptor is closed by now. The in-place run opens the path anew and checks the
    // digest again, this time over the copy, so a copy that differs from the input is refused.
    return CachePatchInPlace(outputPath, patchPath, verbosity);
}
