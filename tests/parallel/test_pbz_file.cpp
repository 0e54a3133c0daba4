// The seekable pbz file: mode strings, the block index, random access
// through the block cache, and one file read four ways.
#include "parallel/pbz_file.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"
#include "tests/parallel/lib/pbz_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace pbzt;

namespace {

// Exercises writing and reading of pbz files on disk, with a fresh temporary directory made before
// each test and removed after it. The tests build their input through write_pbz, which compresses
// a byte buffer under a given mode string, and then reopen the file or inspect its raw bytes.
// Expected failures are matched on the text printed to stderr, so the wording of those messages is
// part of what is tested. Cache behaviour is observed through the handle's bytesDecoded counter
// and its verbose output.
class PbzFile : public testing::Test {
protected:
    void SetUp() override { dir = temp_dir(); }
    void TearDown() override { sh("rm -rf " + quote(dir)); }

    // Feeds the data in pieces of 1 to 100000 bytes, so that write boundaries fall independently
    // of block boundaries. A failed open is recorded as a test failure, but the path is still
    // returned, so a caller carries on with a file that may not exist.
    std::string write_pbz(const Bytes &data, const char *mode, const std::string &name = "f.pbz")
    {
        std::string path = dir + "/" + name;
        ParallelCompressionFile *f = ParallelCompressionFileOpen(path.c_str(), mode);
        EXPECT_NE(f, nullptr);
        if (!f)
            return path;
        // Seeding with the data length makes the sequence of piece sizes the same on each run for
        // a given input size.
        std::mt19937_64 rng(data.size());
        for (size_t pos = 0; pos < data.size();) {
            size_t n = std::min<size_t>(1 + rng() % 100000, data.size() - pos);
            EXPECT_EQ(ParallelCompressionFileWrite(f, data.data() + pos, n), static_cast<int64_t>(n));
            pos += n;
        }
        // A zero-length write must return 0 and leave the stream intact; the file is closed and
        // read back after it.
        EXPECT_EQ(ParallelCompressionFileWrite(f, data.data(), 0), 0);
        EXPECT_EQ(ParallelCompressionFileClose(f), 0);
        return path;
    }

    std::string dir;
};

TEST_F(PbzFile, ModeStrings)
{
    // A valid pbz file has to be there already, so that a read mode can fail only because of its
    // mode string and the accepted modes really open.
    const std::string existing = write_pbz(Bytes(10, 'x'), "w");
    // The message is matched as a substring. For accepted modes it is empty, which find() locates
    // at position 0 in whatever was printed, so that check passes trivially.
    struct Case {
        const char *mode;
        bool ok;
        const char *message;
    } cases[] = {
        {nullptr, false, "invalid mode"},
        {"", false, "mode should specify either 'w' or 'r': "},
        {"r,w", false, "mode should specify either 'w' or 'r': r,w"},
        {"rw", false, "invalid character in mode: rw ('w')"},
        {"r,x", false, "invalid option in mode: r,x (was 'x')"},
        {"r,c", false, "invalid option in mode: r,c (c requires an arg)"},
        {"w,a=gzip", false, "invalid compression algorithm in mode: w,a=gzip"},
        {"w,b=", false, "invalid argument for 'b' in mode: w,b="},
        {"w,t=99999999999", false, "invalid argument for 't' in mode: w,t=99999999999"},
        {"r,c=0", false, "invalid argument for 'c' in mode: r,c=0"},
        {"r,b=1m", false, "a,b,t options are invalid in read mode"},
        {"r,a=lz4", false, "a,b,t options are invalid in read mode"},
        {"w,c=4", false, "c option is invalid in write mode"},
        {"r", true, ""},
        {" r , c = 3 , v ", true, ""},
        {"r,v,v,c=2", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "(null)");
        testing::internal::CaptureStderr();
        ParallelCompressionFile *f = ParallelCompressionFileOpen(existing.c_str(), c.mode);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f != nullptr, c.ok) << err;
        if (!c.ok) {
            EXPECT_NE(err.find(std::string("Error:ParallelCompressionFileOpen:")), std::string::npos) << err;
        }
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // Runs for rejected modes too, where f is null: closing a null handle must return 0.
        EXPECT_EQ(ParallelCompressionFileClose(f), 0);
    }
    // The string is 'r' followed by 200 'v' characters. The expected text is "invalid mode", not
    // "invalid character in mode" as for "rw", so the length has to be refused before the
    // characters are parsed.
    std::string tooLong(201, 'v');
    tooLong[0] = 'r';
    testing::internal::CaptureStderr();
    EXPECT_EQ(ParallelCompressionFileOpen(existing.c_str(), tooLong.c_str()), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid mode"), std::string::npos);
}

TEST_F(PbzFile, WriteModeOptions)
{
    const Bytes data = corpus(300000, 1);
    // Capture spans the open, the writes and the close, so the verbose lines are found whichever
    // of those steps prints them.
    testing::internal::CaptureStderr();
    std::string p = write_pbz(data, "w,a=lz4,b=64kb,t=0,v");
    std::string err = testing::internal::GetCapturedStderr();
    // t=0 selects the default thread count, so the printed number depends on the machine and is
    // compared with getDefaultNThreads().
    EXPECT_NE(err.find("n threads: " + std::to_string(getDefaultNThreads()) + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("block size: 65536 B\n"), std::string::npos) << err;
    const Bytes file = read_file(p);
    int codec;
    uint64_t bs;
    std::vector<Block> blocks;
    // codec and bs have no initial value; the assertion ends the test before they are read if the
    // walk fails.
    ASSERT_TRUE(walk(file, &codec, &bs, &blocks));
    EXPECT_EQ(memcmp(file.data(), "pbz4", 4), 0);
    EXPECT_EQ(bs, 65536u);
    // The block count is rounded up: 300000 bytes in blocks of 65536 give (300000 + 65535) / 65536
    // = 5, the last one partly filled.
    EXPECT_EQ(blocks.size(), (data.size() + 65535) / 65536);

    // Suffixes k, kb and m scale by powers of 1024, and a bare number is in bytes. With no b
    // option the size is 0x800000, or 8 MiB; b=0 and b=4096m, which is 2^32, also open
    // successfully and end up with that default.
    struct Sz {
        const char *mode;
        uint64_t bs;
    } sizes[] = {{"w,t=2", 0x800000}, {"w,b=3m,t=1", 3 << 20}, {"w,b=2k", 2048}, {"w,b=2kb", 2048},
                 {"w,b=4096m,t=1", 0x800000}, {"w,b=0,t=1", 0x800000}, {"w,a=zlib,b=100", 100}};
    for (const Sz &s : sizes) {
        SCOPED_TRACE(s.mode);
        std::string q = write_pbz(Bytes(10, 'y'), s.mode, "s.pbz");
        Bytes f = read_file(q);
        // The header is 12 bytes, a 4-byte magic and then a big-endian 64-bit block size, so this
        // must hold before bytes 4 to 11 are loaded.
        ASSERT_GE(f.size(), 12u);
        EXPECT_EQ(pbz_load_be64(f.data() + 4), s.bs);
    }
}

TEST_F(PbzFile, OpenFailures)
{
    // Each damaged variant below is copied from this one valid file and altered in one place, so a
    // single check is the one expected to reject it.
    const Bytes good = read_file(write_pbz(corpus(100000, 2), "w,a=zlib,b=16k"));
    struct Case {
        const char *name;
        Bytes bytes;
        const char *message;
    };
    Bytes extra = good;
    extra.push_back(0);
    Bytes cut = good;
    cut.pop_back();
    Bytes unknown = good;
    // Byte 3 of the magic is the codec key, so the prefix still reads as pbz and only the codec
    // lookup can fail.
    unknown[3] = 'q';
    Bytes bs0 = good;
    memset(bs0.data() + 4, 0, 8);
    Bytes bsBig = good;
    // The block size occupies bytes 4 to 11 in big-endian order, so byte 7 carries the weight
    // 2^32.
    bsBig[7] = 1;  // 2^32 + 16 KiB
    // The offsets follow from the layout: 12 bytes of file header, then a 16-byte header before
    // each block's payload. Eleven bytes therefore miss a full file header by one, and 20 bytes
    // stop halfway through the first block header. In the last case the first block takes 16 + 2
    // bytes, which puts the faulty second header at 12 + 18 = 30.
    const std::vector<Case> cases = {
        {"short", Bytes(good.begin(), good.begin() + 11), "reading file header"},
        {"not pbz", Bytes(20, 'a'), "invalid file header"},
        {"unknown codec", unknown, "unsupported decoder in file header: q"},
        {"block size 0", bs0, "invalid file header"},
        {"block size above 32 bits", bsBig, "invalid file header"},
        {"one byte appended", extra, "extra bytes found in file"},
        {"one byte missing", cut, "extra bytes found in file"},
        {"cut in a block header", Bytes(good.begin(), good.begin() + 20), "extra bytes found in file"},
        {"raw above block size", make_stream('-', 8, {{9, Bytes(9, 'a')}}), "invalid block header at offset 12"},
        {"stored 0 raw 5", make_stream('-', 8, {{2, Bytes(2, 'a')}, {5, {}}}), "invalid block header at offset 30"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = dir + "/bad";
        write_file(p, c.bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ParallelCompressionFileOpen(p.c_str(), "r"), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    testing::internal::CaptureStderr();
    // A directory and a missing path must give the same message. The two searches below stay
    // distinct because the directory name has to be followed directly by " must".
    EXPECT_EQ(ParallelCompressionFileOpen(dir.c_str(), "r"), nullptr);
    EXPECT_EQ(ParallelCompressionFileOpen((dir + "/none").c_str(), "r"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(dir + " must be an existing regular file"), std::string::npos) << err;
    EXPECT_NE(err.find(dir + "/none must be an existing regular file"), std::string::npos) << err;
}

TEST_F(PbzFile, SeekAndReadEdges)
{
    const Bytes data = corpus(50000, 3);
    // With 4096-byte blocks, 50000 bytes make 12 full blocks and a tail of 848 bytes, so valid
    // block indexes run from 0 to 12.
    const std::string p = write_pbz(data, "w,a=zlib,b=4k,t=3");
    ParallelCompressionFile *f = ParallelCompressionFileOpen(p.c_str(), "r");
    ASSERT_NE(f, nullptr);
    uint8_t buf[100];
    // Whence 0, 1 and 2 count from the start, the current position and the end. The order of the
    // rows matters: {5, 1} gives 49995 only because the row before it left the position at 49990,
    // and INT64_MAX is then added to a nonzero position, which would overflow. Seeking exactly to
    // the end is allowed, one byte beyond it is not.
    struct Seek {
        int64_t offset;
        int whence;
        int64_t result;
    } seeks[] = {
        {0, 2, 50000}, {1, 2, -1}, {-1, 0, -1}, {-50001, 2, -1}, {10, 3, -1},
        {-10, 2, 49990}, {5, 1, 49995}, {INT64_MAX, 1, -1}, {4096, 0, 4096},
    };
    for (const Seek &s : seeks) {
        SCOPED_TRACE(testing::Message() << s.offset << "/" << s.whence);
        int64_t before = static_cast<int64_t>(f->position);
        int64_t r = ParallelCompressionFileSeek(f, s.offset, s.whence);
        EXPECT_EQ(r, s.result);
        if (r < 0) {
            EXPECT_EQ(static_cast<int64_t>(f->position), before) << "a failed seek leaves the position";
        }
    }
    // Starts at 4096, where the last row of the table left the position.
    EXPECT_EQ(ParallelCompressionFileRead(f, buf, 100), 100);
    EXPECT_EQ(memcmp(buf, data.data() + 4096, 100), 0);
    EXPECT_EQ(ParallelCompressionFileSeek(f, 0, 2), 50000);
    EXPECT_EQ(ParallelCompressionFileRead(f, buf, 100), 0);
    EXPECT_EQ(ParallelCompressionFileSeek(f, -30, 2), 49970);
    // Only 30 bytes remain after 49970, so the read comes back short instead of failing.
    EXPECT_EQ(ParallelCompressionFileRead(f, buf, 100), 30);
    // Rewinds for the whole-file read further down; the locateBlock and loadBlock calls in between
    // must not move the position.
    EXPECT_EQ(ParallelCompressionFileSeek(f, 0, 0), 0);
    EXPECT_EQ(locateBlock(f, 0), 0);
    EXPECT_EQ(locateBlock(f, 4095), 0);
    EXPECT_EQ(locateBlock(f, 4096), 1);
    EXPECT_EQ(locateBlock(f, 49999), 12);
    EXPECT_EQ(locateBlock(f, 50000), -1);
    EXPECT_EQ(locateBlock(f, 8191), 1);
    EXPECT_EQ(locateBlock(f, 8192 * 3), 6);
    testing::internal::CaptureStderr();
    // 13 is the first index past the last block, the nearest value that has to be refused.
    EXPECT_EQ(loadBlock(f, 13), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid block index"), std::string::npos);
    // A read larger than INT32_MAX is clamped, not misreported.
    Bytes all(data.size());
    // The buffer holds just the 50000 bytes of the file, so the read must stop at the end of the
    // data whatever length was requested.
    EXPECT_EQ(ParallelCompressionFileRead(f, all.data(), uint64_t{1} << 33), 50000);
    EXPECT_EQ(all, data);
    // A handle works in one direction only: writing to a reader fails here, and reading or seeking
    // on a writer fails below. Both handles must still close with 0.
    EXPECT_EQ(ParallelCompressionFileWrite(f, buf, 1), -1);
    EXPECT_EQ(ParallelCompressionFileClose(f), 0);

    ParallelCompressionFile *w = ParallelCompressionFileOpen((dir + "/w.pbz").c_str(), "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(ParallelCompressionFileRead(w, buf, 1), -1);
    EXPECT_EQ(ParallelCompressionFileSeek(w, 0, 0), -1);
    EXPECT_EQ(ParallelCompressionFileClose(w), 0);
    EXPECT_EQ(ParallelCompressionFileClose(nullptr), 0);
}

TEST_F(PbzFile, CacheEviction)
{
    const uint64_t bs = 4096;
    const Bytes data = corpus(bs * 8, 4);
    const std::string p = write_pbz(data, "w,a=zlib,b=4k");
    uint8_t buf[bs];

    // Backwards one block at a time with a 2-block cache: every block is
    // decoded once, on its own read.
    ParallelCompressionFile *f = ParallelCompressionFileOpen(p.c_str(), "r,c=2");
    ASSERT_NE(f, nullptr);
    for (int b = 7; b >= 0; b--) {
        uint64_t before = f->bytesDecoded;
        ASSERT_EQ(ParallelCompressionFileSeek(f, b * static_cast<int64_t>(bs), 0), b * static_cast<int64_t>(bs));
        ASSERT_EQ(ParallelCompressionFileRead(f, buf, bs), static_cast<int32_t>(bs));
        EXPECT_EQ(memcmp(buf, data.data() + b * bs, bs), 0);
        // The difference covers the seek and the read together, so exactly one block may be
        // decoded for the pair: no reading ahead and no second decode.
        EXPECT_EQ(f->bytesDecoded - before, bs);
    }
    EXPECT_EQ(f->bytesDecoded, data.size());
    EXPECT_EQ(ParallelCompressionFileClose(f), 0);

    // Alternating between two blocks with a 1-block cache evicts each time;
    // with a 2-block cache, never after the first two loads.
    for (int slots : {1, 2}) {
        SCOPED_TRACE(slots);
        // Verbose mode makes the cache print its evictions, which are counted from the captured
        // text.
        f = ParallelCompressionFileOpen(p.c_str(), slots == 1 ? "r,c=1,v,v" : "r,c=2,v,v");
        ASSERT_NE(f, nullptr);
        testing::internal::CaptureStderr();
        for (int i = 0; i < 6; i++) {
            // Even steps read block 2 and odd steps block 5, so consecutive reads never want the
            // same block.
            int b = i % 2 ? 5 : 2;
            ParallelCompressionFileSeek(f, b * static_cast<int64_t>(bs) + 10, 0);
            ASSERT_EQ(ParallelCompressionFileRead(f, buf, 100), 100);
            EXPECT_EQ(memcmp(buf, data.data() + b * bs + 10, 100), 0);
        }
        std::string err = testing::internal::GetCapturedStderr();
        size_t evictions = 0;
        for (size_t at = err.find("evicted from cache"); at != std::string::npos;
             at = err.find("evicted from cache", at + 1))
            evictions++;
        // With one slot each of the 6 reads loads a block, and the first fills an empty slot,
        // which leaves 5 evictions. With two slots blocks 2 and 5 both stay cached.
        EXPECT_EQ(evictions, slots == 1 ? 5u : 0u) << err;
        EXPECT_EQ(f->bytesDecoded, (slots == 1 ? 6 : 2) * bs);
        testing::internal::CaptureStderr();
        EXPECT_EQ(ParallelCompressionFileClose(f), 0);
        std::string closing = testing::internal::GetCapturedStderr();
        // The closing statistic counts bytes handed to the caller, 6 reads of 100, and so is the
        // same for both cache sizes although the decoded volume differs.
        EXPECT_NE(closing.find("read: 600 B\n"), std::string::npos) << closing;
    }
}

TEST_F(PbzFile, OneFileReadFourWays)
{
    // The odd 777 bytes leave a short ninth block after eight full ones of 256 KiB.
    const Bytes data = corpus(2 * 1024 * 1024 + 777, 5);
    const std::string p = write_pbz(data, "w,a=lzfse,b=256k,t=4");
    const Bytes file = read_file(p);

    FilterResult d = decode(file, 4);
    EXPECT_EQ(d.rc, 0);
    EXPECT_TRUE(d.out == data) << "PCompressFilter";

    IFileDecoderStream *fs = createIFileDecoderStreamWithFilename(p.c_str(), 0, UINT64_MAX, 65536, 3);
    ASSERT_NE(fs, nullptr);
    Bytes got, buf(100000);
    int64_t r;
    // The loop stops on 0 at the end and on a negative error alike; the check after it tells the
    // two apart.
    while ((r = IFileDecoderStreamRead(fs, buf.data(), buf.size())) > 0)
        got.insert(got.end(), buf.begin(), buf.begin() + r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(destroyIFileDecoderStream(fs), 0);
    EXPECT_TRUE(got == data) << "file decoder stream";

    Source src{file.data(), file.size(), 0, 5000};
    ISingleThreadDecoderStream *st = createISingleThreadDecoderStream(Source::read, &src, 0);
    ASSERT_NE(st, nullptr);
    // The buffer still holds the previous reader's output and must be emptied before the
    // comparison can mean anything.
    got.clear();
    while ((r = ISingleThreadDecoderStreamRead(st, buf.data(), 33333)) > 0)
        got.insert(got.end(), buf.begin(), buf.begin() + r);
    EXPECT_EQ(r, 0);
    destroyISingleThreadDecoderStream(st);
    EXPECT_TRUE(got == data) << "single-thread decoder";

    for (const char *mode : {"r,c=1", "r,c=2", "r,c=5"}) {
        SCOPED_TRACE(mode);
        ParallelCompressionFile *f = ParallelCompressionFileOpen(p.c_str(), mode);
        ASSERT_NE(f, nullptr);
        // The same seed for each mode replays the same offsets and lengths, so the cache size is
        // the only thing that changes.
        std::mt19937_64 rng(7);
        for (int i = 0; i < 120; i++) {
            // Offsets reach up to 9 bytes past the end, so some seeks must fail. An offset equal
            // to the size is valid and gives a read of 0 bytes.
            uint64_t off = rng() % (data.size() + 10);
            // A request of up to 600000 bytes can touch four blocks of 262144, more than the
            // one-slot and two-slot caches hold at once.
            uint64_t n = 1 + rng() % 600000;
            int64_t s = ParallelCompressionFileSeek(f, static_cast<int64_t>(off), 0);
            if (off > data.size()) {
                EXPECT_EQ(s, -1);
                continue;
            }
            if (buf.size() < n)
                buf.resize(n);
            int32_t k = ParallelCompressionFileRead(f, buf.data(), n);
            // A negative error result turns into a huge unsigned value in this cast, so it fails
            // here before it could be used as a length for memcmp.
            ASSERT_EQ(static_cast<uint64_t>(k), std::min<uint64_t>(n, data.size() - off));
            ASSERT_EQ(memcmp(buf.data(), data.data() + off, static_cast<size_t>(k)), 0) << off << "+" << n;
        }
        EXPECT_EQ(ParallelCompressionFileClose(f), 0);
    }
}

} // namespace
