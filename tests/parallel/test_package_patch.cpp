// Package patches: pkgpatch.py plans with variants and expand mode, a C++
// generator for compressed output segments, the output-is-input refusal
// and damaged patches, each failure removing the output.
#include "parallel/package_patch.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"
#include "tests/parallel/lib/patch_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

using namespace patcht;
using pbzt::quote;
using pbzt::read_file;
using pbzt::sh;
using pbzt::write_file;

namespace {

// Each test gets its own directory, and must set out before it calls run, which patches into that
// path.
class Package : public testing::Test {
protected:
    void SetUp() override { dir = pbzt::temp_dir(); }
    void TearDown() override { sh("rm -rf " + quote(dir)); }
    // An empty input name becomes a null pointer, which stands for running without an input
    // package. The parameters only point into the strings, which outlive the call.
    int run(const std::string &input, const std::string &patch, int threads = 1)
    {
        PackagePatchParameters p{input.empty() ? nullptr : input.c_str(), out.c_str(), patch.c_str(), threads, 0};
        return PackagePatch(&p);
    }
    bool out_exists() const { return access(out.c_str(), F_OK) == 0; }
    std::string dir, out;
};

int pkgpatch(const std::string &plan)
{
    return sh("python3 " + quote(PKGPATCH_PATH) + " " + quote(plan));
}

// Packs bytes as one pbz stream with codec 1 in blocks of 64 KiB; input packages and patch
// payloads here are both made this way.
Bytes pbz_of(const Bytes &raw)
{
    return pbzt::encode(raw, 1, 65536, 1).out;
}

// A two-variant plan: piece 0 of each input package is old, piece 1 a
// filler; the output is a delta of piece 0 and a full replacement.
struct VariantPlan {
    // old0 and old1 are piece 0 of the two input packages, neu0 and neu1 the new contents.
    Bytes old0, old1, neu0, neu1;
};

VariantPlan write_variant_plan(const std::string &dir, bool twoVariants)
{
    VariantPlan v;
    v.old0 = pbzt::corpus(200000, 3);
    v.old1 = v.old0;
    // Every 101st byte is changed, so the two variants share their size but not their contents,
    // and applying the diff of the wrong variant would give wrong output.
    for (size_t i = 0; i < v.old1.size(); i += 101)
        v.old1[i] ^= 0x11;
    v.neu0 = related(v.old0, 4);
    v.neu1 = pbzt::corpus(30000, 5);
    write_file(dir + "/a0", v.old0);
    write_file(dir + "/b0", v.old1);
    write_file(dir + "/f", pbzt::random_bytes(5000, 6));
    write_file(dir + "/n0", v.neu0);
    write_file(dir + "/n1", v.neu1);
    // Each inner list is one variant's pieces. Both share the filler "f" as piece 1, so the
    // variants differ only in piece 0.
    std::string variants = twoVariants ? R"([["a0", "f"], ["b0", "f"]])" : R"([["a0", "f"]])";
    std::string files = twoVariants ? R"(["in0", "in1"])" : R"(["in0"])";
    // The three segments are a delta against piece 0, a full replacement, and a delta against the
    // filler. n1 is thus written twice, once from the archive and once as a delta from unrelated
    // bytes.
    std::string plan = R"({"variants": )" + variants + R"(, "input_files": )" + files + R"(,
        "segments": [{"type": 2, "new": "n0", "piece": 0, "window": 300000},
                     {"type": 1, "new": "n1"},
                     {"type": 2, "new": "n1", "piece": 1, "window": 65536}],
        "patch": "patch", "output": "expected"})";
    write_file(dir + "/plan.json", Bytes(plan.begin(), plan.end()));
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one.
    EXPECT_EQ(pkgpatch(dir + "/plan.json"), 0);
    return v;
}

// Both input packages must lead to the same output file, whichever variant the patch recognises.
TEST_F(Package, VariantsAndExpandMode)
{
    out = dir + "/out";
    write_variant_plan(dir, true);
    Bytes expected = read_file(dir + "/expected");
    // The second variant goes first, so a patch that always took the first entry would fail at
    // once.
    for (const char *in : {"in1", "in0"}) {
        SCOPED_TRACE(in);
        for (int threads : {1, 0}) {
            ASSERT_EQ(run(dir + "/" + in, dir + "/patch", threads), 0);
            EXPECT_TRUE(read_file(out) == expected);
        }
    }
    {
        SCOPED_TRACE("accepted variants but no input");
        LogCapture log;
        EXPECT_EQ(run("", dir + "/patch"), -1);
        EXPECT_TRUE(log.has("input package is not a valid input for the patch")) << log.all();
        // The loop above left an output file behind, so this shows that the failed run removed it.
        EXPECT_FALSE(out_exists());
    }
    {
        SCOPED_TRACE("expand mode");
        // A plan without variants holds only full replacements, so the patch applies with no input
        // package at all.
        std::string plan = R"({"segments": [{"type": 1, "new": "n1"}, {"type": 1, "new": "n0"}],
            "patch": "full", "output": "fullout"})";
        write_file(dir + "/full.json", Bytes(plan.begin(), plan.end()));
        ASSERT_EQ(pkgpatch(dir + "/full.json"), 0);
        ASSERT_EQ(run("", dir + "/full"), 0);
        EXPECT_TRUE(read_file(out) == read_file(dir + "/fullout"));
    }
}

// Failed patches remove their output, so an output that is really the input must be refused before
// anything is touched, or the input would be lost.
TEST_F(Package, OutputNamingTheInputIsRefused)
{
    write_variant_plan(dir, false);
    std::string in = dir + "/in0";
    Bytes before = read_file(in);
    // The hard link shares the file under another name and "/./" spells the same path differently,
    // so comparing path strings would not catch either.
    ASSERT_EQ(link(in.c_str(), (dir + "/hard").c_str()), 0);
    for (const std::string &o : {in, dir + "/hard", dir + "/./in0"}) {
        SCOPED_TRACE(o);
        out = o;
        LogCapture log;
        EXPECT_EQ(run(in, dir + "/patch"), -1);
        EXPECT_TRUE(log.has("output is the input package: " + o)) << log.all();
        EXPECT_TRUE(read_file(in) == before);
    }
}

// The C++ generator: segments with any output code, each payload a pbz
// stream of our encoder; compressed segments are written by our encoder.
struct Seg {
    // Type 1 is a full replacement taken from the archive alone; type 2 is a delta with control
    // records and one diff per variant.
    uint32_t type;
    uint32_t compression;
    uint64_t blockSize;
    uint64_t window;
    Bytes control;  // raw records
    // diffs and ranges run in parallel, one entry per variant in the order of the input digests,
    // so diffs needs an element for each range.
    std::vector<Bytes> diffs;
    Bytes archive;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // per variant
    Bytes intended;  // the segment's output before compression
};

// What the segment leaves in the output file.
Bytes written(const std::string &dir, const Seg &s)
{
    // Output code 0 means the segment goes into the file uncompressed, so no encoder is run.
    if (s.compression == 0)
        return s.intended;
    // Maps output codes to encoder numbers: 1 to 4, 2 to 1 and 3 to 0. The first entry is never
    // read because code 0 has returned already.
    static const uint32_t codecs[4] = {0, 4, 1, 0};
    std::string tmp = dir + "/enc";
    OFileEncoderStream *e =
        createOFileEncoderStreamWithFilename(tmp.c_str(), UINT64_MAX, 1 << 20, codecs[s.compression], s.blockSize, 1);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(OFileEncoderStreamWrite(e, s.intended.data(), s.intended.size()),
              static_cast<int64_t>(s.intended.size()));
    OFileEncoderStreamWrite(e, nullptr, 0);
    // The file is read back only after the stream is destroyed, when the encoder is finished with
    // it. Each call reuses the same temporary name.
    EXPECT_EQ(destroyOFileEncoderStream(e), 0);
    return read_file(tmp);
}

Bytes build(const std::string &dir, const std::vector<Bytes> &inputs, const std::vector<Seg> &segs, Bytes *output)
{
    // The patch header is 32 bytes: the mark at 0, the number of variants at 8 and the SHA-1 of
    // the output from 12 to 31. One 20-byte input digest per variant follows.
    Bytes p(32);
    memcpy(p.data(), "PKGPATCH", 8);
    put_le32(&p[8], static_cast<uint32_t>(inputs.size()));
    for (const Bytes &in : inputs) {
        uint8_t d[20];
        getBufferSHA1Digest(in.data(), static_cast<uint32_t>(in.size()), d);
        p.insert(p.end(), d, d + 20);
    }
    output->clear();
    for (const Seg &s : segs) {
        // The output collects the bytes as written to the file, so the segment size and the final
        // digest cover the compressed form.
        Bytes w = written(dir, s);
        output->insert(output->end(), w.begin(), w.end());
        // The segment header is 48 bytes: type at 0, output code at 4, block size at 8, window at
        // 16, written size at 24, control size at 32 and archive size at 40.
        Bytes h(48);
        put_le32(&h[0], s.type);
        put_le32(&h[4], s.compression);
        put_le64(&h[8], s.blockSize);
        put_le64(&h[16], s.window);
        put_le64(&h[24], w.size());
        Bytes control = pbz_of(s.control), archive = pbz_of(s.archive);
        // A full replacement has no control part: its size is given as 0 and the stream packed
        // above is not appended.
        put_le64(&h[32], s.type == 2 ? control.size() : 0);
        put_le64(&h[40], archive.size());
        p.insert(p.end(), h.begin(), h.end());
        std::vector<Bytes> diffs;
        for (const Bytes &d : s.diffs)
            diffs.push_back(pbz_of(d));
        if (s.type == 2) {
            // One 24-byte entry per variant: start and length of its range in the input package,
            // then the packed size of its diff.
            for (size_t v = 0; v < s.ranges.size(); v++) {
                uint8_t e[24];
                put_le64(e, s.ranges[v].first);
                put_le64(e + 8, s.ranges[v].second);
                put_le64(e + 16, diffs[v].size());
                p.insert(p.end(), e, e + 24);
            }
            // No offsets are stored, only sizes, so this order is part of the format: entries,
            // control, the diffs in variant order, then the archive.
            p.insert(p.end(), control.begin(), control.end());
            for (const Bytes &d : diffs)
                p.insert(p.end(), d.begin(), d.end());
        }
        p.insert(p.end(), archive.begin(), archive.end());
    }
    // The output is complete only now, so its digest goes into the header last. The 20 bytes from
    // 12 end exactly at the header's 32.
    getBufferSHA1Digest(output->data(), static_cast<uint32_t>(output->size()), &p[12]);
    return p;
}

// One variant, input package = one pbz stream of `old`; a delta segment of
// two records (a diff of old's first half, then archive bytes) and a full
// replacement, with the given output code.
struct Small {
    Bytes old, input, patch, output;
    std::vector<Seg> segs;
};

// Builds the same patch for any output code; the segment contents stay fixed and only their stored
// form changes.
Small small(const std::string &dir, uint32_t compression)
{
    Small s;
    s.old = pbzt::corpus(100000, 7);
    s.input = pbz_of(s.old);
    // The diff is 50000 ones, the archive part 7000 random bytes, and the single variant's range
    // spans the whole input package.
    Seg d{2, compression, 65536, 1 << 20, {}, {Bytes(50000, 1)}, pbzt::random_bytes(7000, 8), {{0, s.input.size()}}, {}};
    // The first record takes 50000 diff bytes and 7000 archive bytes, then moves 20000 back in the
    // old data, from 50000 to 30000. The second record is empty, so nothing is read there.
    d.control = bx50_control({{50000, 7000, {-20000}}, {0, 0, {0}}});
    d.intended.resize(50000);
    // Diff bytes are added to old bytes modulo 256: with a diff of 1, 7 becomes 8 and 255 becomes
    // 0.
    for (size_t i = 0; i < 50000; i++)
        d.intended[i] = static_cast<uint8_t>(s.old[i] + 1);
    // The segment comes to 50000 + 7000 = 57000 bytes, the size named in the "segment size
    // mismatch" case below.
    d.intended.insert(d.intended.end(), d.archive.begin(), d.archive.end());
    Seg f{1, compression, 32768, 0, {}, {}, pbzt::corpus(90000, 9), {}, {}};
    f.intended = f.archive;
    s.segs = {d, f};
    s.patch = build(dir, {s.input}, s.segs, &s.output);
    return s;
}

TEST_F(Package, CompressedOutputSegmentsDecodeToTheIntendedBytes)
{
    out = dir + "/out";
    for (uint32_t code : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(code);
        Small s = small(dir, code);
        write_file(dir + "/in", s.input);
        write_file(dir + "/patch", s.patch);
        // The digest covers the compressed bytes, so the encoder's output must not depend on the
        // number of threads.
        for (int threads : {1, 8}) {
            ASSERT_EQ(run(dir + "/in", dir + "/patch", threads), 0);
            Bytes got = read_file(out);
            EXPECT_TRUE(got == s.output);
            // Each segment decodes on its own to what it was meant to hold.
            size_t at = 0;
            for (const Seg &seg : s.segs) {
                // The segment is encoded again only to learn its written length, which says where
                // the next one begins.
                Bytes w = written(dir, seg);
                Bytes part(got.begin() + static_cast<long>(at), got.begin() + static_cast<long>(at + w.size()));
                at += w.size();
                // With code 0 the part is the content itself; the other codes leave a pbz stream
                // that has to be decoded first.
                EXPECT_TRUE((code == 0 ? part : pbzt::decode(part, 1).out) == seg.intended);
            }
        }
    }
}

// Every case starts from a good patch, breaks one thing and expects a particular message, so a
// failure for some other reason does not pass.
TEST_F(Package, DamagedPatchesFailAndRemoveTheOutput)
{
    out = dir + "/out";
    Small s = small(dir, 0);
    write_file(dir + "/in", s.input);
    // The header and one digest put the first segment header at 52, and its 48 bytes put the first
    // variant entry at 100. As constants these can be used in the lambdas without a capture.
    const size_t seg0 = 32 + 20, entry0 = seg0 + 48;
    struct Case {
        const char *name;
        std::function<void(Bytes &)> edit;
        const char *message;
    };
    // The edits hit the fields that build lays out. The very large values make sums wrap: a range
    // starting at UINT64_MAX - 1 ends at a small number once its length is added, and so does a
    // diff size of UINT64_MAX - 60 added to other payload sizes. Range checks that simply add
    // would accept them. The resize cases cut the file inside a variant entry, the patch header
    // and the segment header.
    std::vector<Case> cases = {
        {"segment size", [](Bytes &p) { put_le64(&p[seg0 + 24], 60000); }, "segment size mismatch, expected 60000, got 57000"},
        {"output digest", [](Bytes &p) { p[12] ^= 1; }, "SHA1 digest mismatch in output"},
        {"segment type", [](Bytes &p) { put_le32(&p[seg0], 3); }, "invalid segment type"},
        {"output code", [](Bytes &p) { put_le32(&p[seg0 + 4], 4); }, "out_compressor not supported"},
        {"window above 32 bits", [](Bytes &p) { put_le64(&p[seg0 + 16], uint64_t{1} << 32); },
         "invalid history window size 4294967296"},
        {"input range past the input", [](Bytes &p) { put_le64(&p[entry0 + 8], 1u << 30); }, "input range out of range"},
        {"input range wraps", [](Bytes &p) { put_le64(&p[entry0], UINT64_MAX - 1); }, "input range out of range"},
        {"payload past the patch", [](Bytes &p) { put_le64(&p[seg0 + 40], 1u << 30); }, "segment payload out of range"},
        {"payload sum wraps", [](Bytes &p) { put_le64(&p[entry0 + 16], UINT64_MAX - 60); },
         "segment payload out of range"},
        {"entries past the patch", [](Bytes &p) { p.resize(entry0 + 10); }, "reading entry header"},
        {"variant digests past the patch", [](Bytes &p) { put_le32(&p[8], 0x10000000); }, "reading digest"},
        {"short header", [](Bytes &p) { p.resize(31); }, "reading header"},
        {"segment header cut", [](Bytes &p) { p.resize(seg0 + 20); }, "error reading segment header"},
    };
    // A delta segment with no accepted variant.
    {
        // With no variants there is no old data to add to, so the record keeps only its 7000
        // archive bytes and its list of moves is empty.
        std::vector<Seg> segs = s.segs;
        segs[0].ranges.clear();
        segs[0].diffs.clear();
        segs[0].control = bx50_control({{0, 7000, {}}});
        Bytes output;
        // build works out sizes and digests afresh, so this patch is well formed apart from the
        // delta that has no variant.
        Bytes p = build(dir, {}, segs, &output);
        cases.push_back({"delta without variants", [p](Bytes &q) { q = p; }, "no matched input for delta segment"});
        segs = s.segs;
        // The records are shortened before packing, so the pbz stream is whole and the fault shows
        // only when the last record is read.
        segs[0].control.resize(segs[0].control.size() - 5);
        p = build(dir, {s.input}, segs, &output);
        cases.push_back({"partial record", [p](Bytes &q) { q = p; }, "partial control record"});
        // A read 20000 bytes back, beyond a 4096-byte window.
        segs = s.segs;
        // After the first record the old data has been read up to 50000, and the second record
        // wants 1000 bytes from 30000. That is 20000 back, while the window keeps 4096. The diff
        // grows to 51000 bytes to match.
        segs[0].control = bx50_control({{50000, 7000, {-20000}}, {1000, 0, {0}}});
        segs[0].diffs = {Bytes(51000, 1)};
        segs[0].window = 4096;
        p = build(dir, {s.input}, segs, &output);
        cases.push_back({"window too small", [p](Bytes &q) { q = p; }, "reading IN"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p = s.patch;
        c.edit(p);
        write_file(dir + "/patch", p);
        // An old file stands at the output path, so its absence afterwards proves removal and not
        // merely that nothing was created.
        write_file(out, {'o', 'l', 'd'});
        LogCapture log;
        // The name is compared as a std::string because two char pointers would compare by
        // address. Only this case runs without an input.
        EXPECT_EQ(run(c.name == std::string("delta without variants") ? "" : dir + "/in", dir + "/patch"), -1);
        EXPECT_TRUE(log.has(c.message)) << log.all();
        EXPECT_FALSE(out_exists());
        EXPECT_TRUE(read_file(dir + "/in") == s.input);
    }
}

} // namespace
