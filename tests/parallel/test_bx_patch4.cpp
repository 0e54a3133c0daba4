// Version-4 patches: bsdiff's own patches and their BXDIFF40/41 rewrites
// applied in memory against bspatch, and a table of damaged patches.
#include "parallel/bx_patch.h"
#include "platform/pc_threads.h"
#include "tests/parallel/lib/patch_test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>

using namespace patcht;
using pbzt::quote;
using pbzt::read_file;
using pbzt::sh;
using pbzt::write_file;

namespace {

// Drives BXPatch4 entirely in memory: a patch and an input go in as buffers, and the output comes
// back through a write callback. Large cases take patches from bsdiff, use bspatch as the
// reference and convert the patch with v4patch. Small ones are built by twin() from control
// triples, so a case can spoil one value and leave the rest consistent. Several tests repeat the
// work with pc_thread_fail_after() set, a setting that outlives the call and must be put back to
// -1. The fixture gives each test a scratch directory and removes it afterwards.
class Patch4 : public testing::Test {
protected:
    void SetUp() override { dir = pbzt::temp_dir(); }
    void TearDown() override { sh("rm -rf " + quote(dir)); }
    std::string dir;
};

// Sizes are narrowed to 32 bits, so both buffers must stay below 4 GiB. The output vector is not
// cleared here; a caller that reuses one must empty it first if it compares the whole contents.
int apply(const Bytes &input, const Bytes &patch, Bytes *out)
{
    return BXPatch4(input.data(), static_cast<uint32_t>(input.size()), patch.data(),
                    static_cast<uint32_t>(patch.size()), collect, out);
}

TEST_F(Patch4, BsdiffPairsApplyLikeBspatchInEveryForm)
{
    struct Pair {
        const char *name;
        Bytes old, neu;
    };
    std::vector<Pair> pairs;
    // bsdiff maps both files and refuses empty ones; empty output is the
    // hand-built empty patch below.
    for (size_t size : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
        Bytes old = binary_like(size, size + 3);
        pairs.push_back({"related", old, related(old, size + 11)});
    }
    {
        Bytes old = binary_like(5000, 5);
        // 100 bytes out of 5000, so the output is far smaller than the input it is read from.
        pairs.push_back({"shrunk", old, Bytes(old.begin() + 1000, old.begin() + 1100)});
    }
    pairs.push_back({"two-builds", read_file("/usr/bin/bspatch"), read_file("/usr/bin/bsdiff")});
    // Stops here if the installed binary could not be read, since bsdiff would refuse an empty old
    // file anyway.
    ASSERT_FALSE(pairs.back().old.empty());
    for (size_t i = 0; i < pairs.size(); i++) {
        const Pair &p = pairs[i];
        SCOPED_TRACE(std::string(p.name) + " " + std::to_string(p.old.size()));
        std::string old = dir + "/old", neu = dir + "/new", bs = dir + "/p", out = dir + "/out";
        write_file(old, p.old);
        write_file(neu, p.neu);
        ASSERT_EQ(bsdiff(old, neu, bs), 0);
        ASSERT_EQ(bspatch(old, out, bs), 0);
        // Settles that the bsdiff patch itself is good before BXPatch4 sees it, so a mismatch
        // further down points at BXPatch4 or at the rewrite.
        ASSERT_EQ(read_file(out), p.neu) << "bspatch disagrees";
        ASSERT_EQ(v4patch(bs, dir + "/xz", "xz"), 0);
        ASSERT_EQ(v4patch(bs, dir + "/alone", "alone"), 0);
        // This form also needs the old file, because a BXDIFF41 patch carries a digest of the
        // input it belongs to.
        ASSERT_EQ(v4patch(bs, dir + "/41", "41", old), 0);
        // These are file names in the scratch directory: "p" is bsdiff's untouched patch, the
        // other three are its rewrites.
        for (const char *form : {"p", "xz", "alone", "41"}) {
            SCOPED_TRACE(form);
            Bytes got, inPlace;
            ASSERT_EQ(apply(p.old, read_file(dir + "/" + form), &got), 0);
            EXPECT_TRUE(got == p.neu);
            // With no thread to be had, the blocks must be decoded in place and give the same
            // bytes. The apply below uses EXPECT, not ASSERT, so that a failure still reaches the
            // reset to -1 and doesn't leak the setting into later tests.
            pc_thread_fail_after(0);
            EXPECT_EQ(apply(p.old, read_file(dir + "/" + form), &inPlace), 0);
            pc_thread_fail_after(-1);
            EXPECT_TRUE(inPlace == p.neu);
        }
    }
}

TEST_F(Patch4, TenMebibytePair)
{
    Bytes old = binary_like(10u << 20, 99);
    Bytes neu = related(old, 100);
    write_file(dir + "/old", old);
    write_file(dir + "/new", neu);
    ASSERT_EQ(bsdiff(dir + "/old", dir + "/new", dir + "/p"), 0);
    Bytes got;
    ASSERT_EQ(apply(old, read_file(dir + "/p"), &got), 0);
    EXPECT_TRUE(got == neu);
}

// Output is handed out in pieces of at most 128 KiB, never the whole.
TEST_F(Patch4, WritesInBoundedPieces)
{
    Bytes input(300000, 7), extra(200000, 9);
    // One triple makes the whole output: 300000 added bytes of 7 + 1 = 8, then 200000 extra bytes
    // of 9, 500000 in total.
    Bytes patch = make_patch(Form::Bxdiff40Xz, control_block({{300000, 200000, 0}}), Bytes(300000, 1), extra,
                             500000);
    // Wraps collect to remember the largest piece. The function is static so that it fits the
    // plain callback pointer, and the struct itself travels as the callback's first argument.
    struct Pieces {
        Bytes out;
        uint64_t largest = 0;
        static int64_t write(void *a, const void *b, uint64_t n)
        {
            auto *p = static_cast<Pieces *>(a);
            p->largest = std::max(p->largest, n);
            return collect(&p->out, b, n);
        }
    } pieces;
    ASSERT_EQ(BXPatch4(input.data(), 300000, patch.data(), static_cast<uint32_t>(patch.size()), Pieces::write,
                       &pieces),
              0);
    // At 131072 bytes a piece, 500000 bytes need at least four calls, so handing over the whole
    // output at once would be caught here.
    EXPECT_LE(pieces.largest, 131072u);
    ASSERT_EQ(pieces.out.size(), 500000u);
    EXPECT_EQ(pieces.out[0], 8);
    EXPECT_EQ(pieces.out[499999], 9);
}

// One damaged patch and the complaint it must cause. build receives the good input and picks the
// patch form itself; form only tells the loop whether output must be empty. A null message means
// that the bzip2 decoder's error is expected instead.
struct Corruption {
    const char *name;
    Form form;
    std::function<Bytes(const Bytes &input)> build;
    const char *message;
};

// Good twin: input of 100 bytes, add 60 (diff 1s), extra 10 (2s), seek 20,
// add 20, total output 90.
constexpr int64_t kTwinOut = 90;
// Each triple is add, extra, seek. Input 0-59 gives output 0-59, the extra bytes fill 60-69, and
// the seek moves the input from 60 to 80. The last 20 bytes then end exactly at input 100 and
// output 90, so one more byte in either direction is out of range.
std::vector<Triple> twin_triples()
{
    return {{60, 10, 20}, {20, 0, 0}};
}

// The defaults agree with each other: 80 diff bytes for adds of 60 + 20, and 10 extra bytes. The
// output size is not derived from the triples, which lets a case make the two disagree. The input
// is needed for the digest of the BXDIFF41 form.
Bytes twin(Form f, const Bytes &input, std::vector<Triple> t = twin_triples(), int64_t out = kTwinOut,
           Bytes diff = Bytes(80, 1), Bytes extra = Bytes(10, 2))
{
    return make_patch(f, control_block(t), diff, extra, out, input);
}

// Overwrites one 8-byte header number without any check: offset 8 is the control length, 16 the
// diff length and 24 the output size. The patch is taken by value, so the caller's copy stays as
// it was.
Bytes with_header_field(Bytes p, size_t at, uint64_t raw)
{
    put_offset_raw(&p[at], raw);
    return p;
}

TEST_F(Patch4, CorruptionTable)
{
    Bytes input(100);
    for (size_t i = 0; i < input.size(); i++)
        input[i] = static_cast<uint8_t>(i);
    // In bsdiff's number format bit 63 is the sign, with the magnitude in the other bits. 2^32 is
    // the first value that no longer fits the 32-bit sizes BXPatch4 takes.
    const uint64_t sign = 1ull << 63, two32 = 1ull << 32;
    auto twin40 = [](const Bytes &in) { return twin(Form::Bsdiff40, in); };
    std::vector<Corruption> table = {
        {"31 bytes", Form::Bsdiff40, [&](const Bytes &in) { Bytes p = twin40(in); p.resize(31); return p; },
         "Invalid patch length"},
        {"bad magic", Form::Bsdiff40, [&](const Bytes &in) { Bytes p = twin40(in); p[7] = '1'; return p; },
         "Invalid patch header"},
        {"BXDIFF41 header cut", Form::Bxdiff41,
         [&](const Bytes &in) { Bytes p = twin(Form::Bxdiff41, in); p.resize(40); return p; },
         "Invalid patch header contents"},
        {"blocks past the end", Form::Bsdiff40,
         [&](const Bytes &in) { Bytes p = twin40(in); return with_header_field(p, 16, p.size()); },
         "Invalid patch header contents"},
        {"sign bit on control length", Form::Bsdiff40,
         [&](const Bytes &in) { Bytes p = twin40(in); return with_header_field(p, 8, sign | 40); },
         "Invalid patch header contents"},
        {"sign bit on diff length", Form::Bsdiff40,
         [&](const Bytes &in) { Bytes p = twin40(in); return with_header_field(p, 16, sign | 40); },
         "Invalid patch header contents"},
        {"sign bit on output size", Form::Bsdiff40,
         [&](const Bytes &in) { return with_header_field(twin40(in), 24, sign | kTwinOut); },
         "Invalid patch header contents"},
        {"output size 2^32", Form::Bsdiff40, [&](const Bytes &in) { return with_header_field(twin40(in), 24, two32); },
         "Invalid patch header contents"},
        {"control length 2^32 + its own", Form::Bsdiff40,
         [&](const Bytes &in) {
             Bytes p = twin40(in);
             uint64_t c = static_cast<uint64_t>(bx_load_offset(&p[8]));
             // Cut to 32 bits, this length would equal the correct one, so it is refused only if
             // the range is checked before narrowing.
             return with_header_field(p, 8, two32 + c);
         },
         "Invalid patch header contents"},
        {"sign bit on an add length", Form::Bsdiff40,
         [&](const Bytes &in) { return twin(Form::Bsdiff40, in, {{-60, 10, 20}, {20, 0, 0}}); },
         "Invalid control values"},
        {"sign bit on an extra length", Form::Bsdiff40,
         [&](const Bytes &in) { return twin(Form::Bsdiff40, in, {{60, -10, 20}, {20, 0, 0}}); },
         "Invalid control values"},
        {"add length 2^32", Form::Bxdiff40Xz,
         [&](const Bytes &in) { return twin(Form::Bxdiff40Xz, in, {{int64_t{1} << 32, 0, 0}}); },
         "Invalid control values"},
        {"23 control bytes", Form::Bsdiff40,
         [&](const Bytes &in) {
             Bytes c = control_block({{60, 10, 20}});
             // A triple takes three 8-byte numbers, 24 bytes. The diff, the extra block and the
             // output size of 70 all match the uncut triple, leaving the missing byte as the sole
             // fault.
             c.resize(23);
             return make_patch(Form::Bsdiff40, c, Bytes(60, 1), Bytes(10, 2), 70);
         },
         "Truncated control stream"},
        {"diff block cut", Form::Bsdiff40,
         [&](const Bytes &in) { return twin(Form::Bsdiff40, in, twin_triples(), kTwinOut, Bytes(79, 1)); },
         "Truncated add stream"},
        {"extra block cut", Form::Bxdiff40Alone,
         [&](const Bytes &in) {
             return twin(Form::Bxdiff40Alone, in, twin_triples(), kTwinOut, Bytes(80, 1), Bytes(9, 2));
         },
         "Truncated lit stream"},
        {"add before the input", Form::Bsdiff40,
         [&](const Bytes &in) { return twin(Form::Bsdiff40, in, {{0, 0, -1}, {60, 10, 20}, {20, 0, 0}}); },
         "invalid patch, input before buffer"},
        {"add after the input", Form::Bsdiff40,
         [&](const Bytes &in) { return twin(Form::Bsdiff40, in, {{60, 10, 21}, {20, 0, 0}}); },
         "invalid patch, input after buffer"},
        {"output past its size", Form::Bsdiff40,
         [&](const Bytes &in) { return twin(Form::Bsdiff40, in, twin_triples(), kTwinOut - 1); },
         "invalid patch, output after buffer"},
        {"extra past the output size", Form::Bsdiff40,
         [&](const Bytes &in) { return twin(Form::Bsdiff40, in, twin_triples(), 65); },
         "invalid patch, output after buffer"},
        {"one byte short", Form::Bsdiff40,
         [&](const Bytes &in) { return twin(Form::Bsdiff40, in, twin_triples(), kTwinOut + 1); },
         "Number of written bytes and expected output size do not match"},
        {"BXDIFF41 on another input", Form::Bxdiff41,
         [&](const Bytes &in) {
             // The patch is built for a copy with one bit flipped at byte 50 but applied to the
             // original, so only the digest can tell them apart.
             Bytes other = in;
             other[50] ^= 1;
             return twin(Form::Bxdiff41, other);
         },
         "Input file digest and patch digest do not match"},
        {"seek to INT64_MAX", Form::Bsdiff40,
         [&](const Bytes &in) { return twin(Form::Bsdiff40, in, {{60, 10, INT64_MAX}, {20, 0, 0}}); },
         "Invalid control values"},
        {"damaged bzip2 control block", Form::Bsdiff40,
         [&](const Bytes &in) { Bytes p = twin40(in); p[32 + 4] ^= 0xff; return p; },
         nullptr},
    };
    // The good twins first: the table's damage is all that fails.
    for (Form f : {Form::Bsdiff40, Form::Bxdiff40Xz, Form::Bxdiff40Alone, Form::Bxdiff41}) {
        Bytes out;
        ASSERT_EQ(apply(input, twin(f, input), &out), 0);
        ASSERT_EQ(out.size(), 90u);
        EXPECT_EQ(out[0], 1);
        // input[59] is 59, plus the diff byte 1; the next byte is the first of the extra block.
        EXPECT_EQ(out[59], 60);
        EXPECT_EQ(out[60], 2);
        EXPECT_EQ(out[70], 81);  // input[80] + 1 after the seek of 20
    }
    // With the blocks decoded ahead on threads, and in place when no
    // thread can be had: the same verdicts.
    for (int budget : {-1, 0, 1})
    for (const Corruption &c : table) {
        SCOPED_TRACE(std::string(c.name) + (budget < 0 ? "" : " threads " + std::to_string(budget)));
        pc_thread_fail_after(budget);
        Bytes out;
        LogCapture log;
        // Messages are looked for in two places: the log holds the reason, stderr the name
        // BXPatch4. Only one stderr capture can be open at a time, so it is closed before the next
        // row starts.
        testing::internal::CaptureStderr();
        int rc = apply(input, c.build(input), &out);
        std::string err = testing::internal::GetCapturedStderr();
        pc_thread_fail_after(-1);
        EXPECT_EQ(rc, -1);
        if (c.message) {
            EXPECT_TRUE(log.has(c.message)) << log.all();
        } else {
            // The damaged byte, 32 + 4, is the first after the four-byte bzip2 stream header. Only
            // the start of the message is compared, not the error code.
            EXPECT_NE(log.all().find("BZ2_bzDecompress error"), std::string::npos) << log.all();
        }
        EXPECT_NE(err.find("BXPatch4"), std::string::npos) << err;
        // These rows fail on the header or the input digest, which must be settled before the
        // first write. For the other rows output may already have been handed out, so nothing is
        // asserted about it.
        if (c.form == Form::Bxdiff41 || std::string(c.name).find("header") != std::string::npos) {
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST_F(Patch4, EmptyPatchGivesNoOutput)
{
    // Beyond the magic all is zero: no control, no diff, no output, and no compressed blocks after
    // the 32-byte header. It must succeed with an empty input as well as with one that goes
    // unused.
    Bytes p(32, 0);
    memcpy(p.data(), "BSDIFF40", 8);
    Bytes out;
    EXPECT_EQ(apply({}, p, &out), 0);
    EXPECT_TRUE(out.empty());
    Bytes in(10, 1);
    EXPECT_EQ(apply(in, p, &out), 0);
    EXPECT_TRUE(out.empty());
}

TEST_F(Patch4, FailingWriteFails)
{
    Bytes input(100, 3);
    Bytes p = twin(Form::Bsdiff40, input);
    LogCapture log;
    testing::internal::CaptureStderr();
    // Accepts one byte less than offered, so a short count must be treated as a failure just like
    // a negative one.
    auto refuse = [](void *, const void *, uint64_t n) -> int64_t { return static_cast<int64_t>(n) - 1; };
    EXPECT_EQ(BXPatch4(input.data(), 100, p.data(), static_cast<uint32_t>(p.size()), refuse, nullptr), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.has("Write failed"));
}

// The decoder stays one codec call per read, and knows its end.
TEST_F(Patch4, BufferDecoderReadsPiecesAndStopsAtTheEnd)
{
    Bytes raw = pbzt::corpus(200000, 4);
    for (uint32_t kind : {kBufferDecoderBzip2, kBufferDecoderLzma}) {
        Bytes packed = kind == kBufferDecoderBzip2 ? bzip2(raw) : xz(raw);
        BufferDecoder d;
        ASSERT_EQ(BufferDecoderInit(&d, kind, packed.data(), packed.size()), 0);
        Bytes got;
        // 777 doesn't divide 200000 (257 full reads leave 311 bytes), so the data cannot end on a
        // full buffer.
        uint8_t buf[777];
        int zeros = 0;
        // A single read of zero bytes is not taken as the end; three in a row are. The cap on
        // calls keeps a decoder that never settles from hanging the test, and stopping early would
        // show up as a short result.
        for (int calls = 0; calls < 100000 && zeros < 3; calls++) {
            int64_t n = BufferDecoderRead(&d, buf, sizeof buf);
            ASSERT_GE(n, 0);
            ASSERT_LE(n, 777);
            zeros = n == 0 ? zeros + 1 : 0;
            got.insert(got.end(), buf, buf + n);
        }
        EXPECT_TRUE(got == raw);
        // Asking for nothing after the end must give 0, not an error.
        EXPECT_EQ(BufferDecoderRead(&d, buf, 0), 0);
        BufferDecoderDestroy(&d);
    }
}

} // namespace
