// Semaphores, buffers and the plain streams.
#include "parallel/pc_buffers.h"
#include "parallel/pc_sem.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"
#include "tests/common/test_env.h"
#include "tests/parallel/lib/pbz_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

using namespace pbzt;

namespace {

// Checks the counting semaphore and the stack built on it, then the memory, shared and blob
// buffers, then streams that wrap a read or write procedure, memory, a file or a codec. Most tests
// feed known bytes from a Source through the object under test into a Sink or array and compare
// both contents and returned counts, with 0 standing for the end and -1 for failure. Error texts
// are taken from captured stderr. The semaphore, shared buffer and pipe tests need a second
// thread, because one side waits for the other.
TEST(Sem, CountsAcrossThreads)
{
    Sem s;
    ASSERT_EQ(SemInit(&s, 0), 0);
    std::atomic<int> taken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++)
        ts.emplace_back([&] {
            // Four threads take 250 each, exactly the 1000 releases made below. The count
            // therefore ends at 0 and each thread finishes; with one release fewer an acquire
            // would wait and the join would hang.
            for (int k = 0; k < 250; k++) {
                ASSERT_EQ(SemAcquire(&s), 0);
                taken++;
            }
        });
    for (int k = 0; k < 1000; k++)
        ASSERT_EQ(SemRelease(&s), 0);
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(taken.load(), 1000);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(SemDestroy(&s), 0);
}

TEST(SemStack, LastPushedFirstPoppedAndFull)
{
    SemStack st;
    ASSERT_EQ(SemStackInit(&st, 3), 0);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(SemStackPush(&st, i), 0);
    testing::internal::CaptureStderr();
    // The two limits behave differently: a push on a full stack fails at once with a message,
    // while a pop on an empty one waits.
    EXPECT_EQ(SemStackPush(&st, 9), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "SemStackPush: stack is full\n");
    int32_t v;
    for (int i = 2; i >= 0; i--) {
        ASSERT_EQ(SemStackPop(&st, &v), 0);
        EXPECT_EQ(v, i);
    }
    // A pop on an empty stack waits for the next push.
    std::thread t([&] {
        // The pause makes it likely that the pop is already waiting when the push comes. The
        // result is the same in either order, so the test does not depend on the timing.
        usleep(20000);
        SemStackPush(&st, 42);
    });
    ASSERT_EQ(SemStackPop(&st, &v), 0);
    EXPECT_EQ(v, 42);
    t.join();
    EXPECT_EQ(SemStackDestroy(&st), 0);
}

TEST(MemBuffer, Accounting)
{
    MemBuffer *b = createMemBuffer(256);
    ASSERT_NE(b, nullptr);
    Bytes src = random_bytes(1000);
    Source s{src.data(), src.size(), 0, 7};
    EXPECT_EQ(fillMemBuffer(b, 100, Source::read, &s), 100);
    EXPECT_EQ(fillMemBuffer(b, 28, Source::read, &s), 128) << "the new data size, not the count read";
    // Bytes leave from the front: after dropping 28 of 128 the data begins at src[28], with 100
    // bytes left and 256 - 100 = 156 free.
    EXPECT_EQ(decreaseMemBufferSize(b, 28), 100);
    EXPECT_EQ(getMemBufferDataPtr(b)[0], src[28]);
    EXPECT_EQ(getMemBufferFreeSize(b), 156u);
    // Asking for the free pointer may move the data, so a data pointer obtained earlier must be
    // fetched again afterwards.
    uint8_t *freePtr = getMemBufferFreePtr(b);
    EXPECT_EQ(getMemBufferDataPtr(b)[0], src[28]) << "data moved to the front";
    EXPECT_EQ(freePtr, getMemBufferDataPtr(b) + 100);
    testing::internal::CaptureStderr();
    // Each request is one more than allowed, 157 with 156 free and 101 with 100 held. Both are
    // refused without changing the size, as the decrease by exactly 100 to 0 below confirms.
    EXPECT_EQ(increaseMemBufferSize(b, 157), -1);
    EXPECT_EQ(decreaseMemBufferSize(b, 101), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Increase size of MemBuffer is too large"), std::string::npos);
    EXPECT_NE(err.find("Decrease size of MemBuffer is too large"), std::string::npos);
    EXPECT_EQ(decreaseMemBufferSize(b, 100), 0);
    EXPECT_EQ(getMemBufferFreePtr(b), b->storage);
    // The capacity only grows: a smaller request leaves it at 256, a larger one raises it.
    EXPECT_EQ(updateMemBufferCapacity(b, 100), 256);
    EXPECT_EQ(updateMemBufferCapacity(b, 5000), 5000);

    Sink out;
    // The source has already given 128 bytes, so these 300 begin at src[128]. Flushing 120 of them
    // returns the 180 that remain.
    fillMemBuffer(b, 300, Source::read, &s);
    EXPECT_EQ(flushMemBuffer(b, 120, Sink::write, &out), 180);
    EXPECT_TRUE(std::equal(out.out.begin(), out.out.end(), src.begin() + 128));
    Sink zero;
    zero.failAt = 0;
    EXPECT_EQ(flushMemBuffer(b, 10, Sink::write, &zero), -1);
    destroyMemBuffer(b);
    destroyMemBuffer(nullptr);
}

TEST(MemBuffer, Transmit)
{
    const Bytes src = random_bytes(10000, 3);
    // ends is the number of end signals the sink should see. The end is passed on only if the
    // source runs dry before size bytes were moved; reaching size exactly leaves the sink open for
    // more data. At 4001 with capacity 1000 the last round carries a single byte.
    struct Case {
        uint64_t size;
        uint32_t capacity;
        size_t expect;
        int ends;
    } cases[] = {
        {UINT64_MAX, 1000, 10000, 1},  // until the end; the end is passed on
        {UINT64_MAX, 3, 10000, 1},
        {4000, 1000, 4000, 0},         // reached exactly: no end signal
        {4001, 1000, 4001, 0},
        {20000, 4096, 10000, 1},       // source ends first
        {0, 16, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.capacity);
        MemBuffer *b = createMemBuffer(c.capacity);
        Source s{src.data(), src.size(), 0, 333};
        Sink out;
        EXPECT_EQ(transmitThroughMemBuffer(b, c.size, Source::read, &s, Sink::write, &out),
                  static_cast<int64_t>(c.expect));
        EXPECT_EQ(out.out.size(), c.expect);
        EXPECT_TRUE(std::equal(out.out.begin(), out.out.end(), src.begin()));
        EXPECT_EQ(out.ends, c.ends);
        destroyMemBuffer(b);
    }
    MemBuffer *empty = createMemBuffer(0);
    // With neither source nor sink no byte has to pass through the buffer, so capacity 0 is no
    // obstacle. With a sink there is no room to carry anything and the call fails.
    EXPECT_EQ(transmitThroughMemBuffer(empty, 5, nullptr, nullptr, nullptr, nullptr), 5);
    Sink out;
    EXPECT_EQ(transmitThroughMemBuffer(empty, 5, nullptr, nullptr, Sink::write, &out), -1);
    destroyMemBuffer(empty);
    MemBuffer *b = createMemBuffer(16);
    // 40 bytes through a capacity of 16 take rounds of 16, 16 and 8. The sink is the one from the
    // failed call above, so finding exactly 40 zeros also shows that the failed call wrote
    // nothing.
    EXPECT_EQ(transmitThroughMemBuffer(b, 40, nullptr, nullptr, Sink::write, &out), 40);
    EXPECT_EQ(out.out, Bytes(40, 0)) << "a missing source reads zeros";
    Sink truncating;
    // The sink gives out inside the first round of 16 bytes. The result is -1, not the shorter
    // count that a source ending early would give.
    truncating.failAt = 10;
    Source s{src.data(), src.size()};
    EXPECT_EQ(transmitThroughMemBuffer(b, 40, Source::read, &s, Sink::write, &truncating), -1);
    destroyMemBuffer(b);
}

TEST(SharedBuffer, StressTwoThreads)
{
    const Bytes data = random_bytes(3 * 1024 * 1024 * zemt_test::scale(), 5);
    // Capacities of 1 and 7 force the threads to change turns every few bytes, while 4096 and 1
    // MiB move larger runs.
    for (uint32_t capacity : {1u, 7u, 4096u, 1u << 20}) {
        SCOPED_TRACE(capacity);
        // The tiny capacities get less data, because with them nearly each byte costs a handover
        // between threads.
        const size_t total = capacity == 1 ? 20000 : capacity == 7 ? 150000 : data.size();
        SharedBuffer *sb = createSharedBuffer(capacity);
        ASSERT_NE(sb, nullptr);
        std::thread producer([&] {
            std::mt19937_64 rng(capacity);
            size_t pos = 0;
            while (pos < total) {
                // About a third of the writes are one byte, the others up to 99999. A length of 0
                // must be skipped, since a write of 0 bytes is the end signal and would cut the
                // transfer short.
                size_t n = std::min<size_t>(total - pos, rng() % 3 == 0 ? 1 : rng() % 100000);
                if (n == 0)
                    continue;
                // A write returns the full count even when it is many times the capacity; it goes
                // on as the reader makes room.
                ASSERT_EQ(SharedBufferWrite(sb, data.data() + pos, n), static_cast<int64_t>(n));
                pos += n;
            }
            ASSERT_EQ(SharedBufferWrite(sb, nullptr, 0), 0);
        });
        Bytes got;
        got.reserve(total);
        std::mt19937_64 rng(capacity + 1);
        Bytes buf(200000);
        for (;;) {
            // Half of the requests are 1 to 10 bytes, the other half up to 200000. The 1 + keeps
            // the length above 0, so that a result of 0 can only mean the end.
            size_t n = 1 + rng() % (rng() % 2 ? 10 : buf.size());
            int64_t r = SharedBufferRead(sb, buf.data(), n);
            ASSERT_GE(r, 0);
            if (r == 0)
                break;
            got.insert(got.end(), buf.begin(), buf.begin() + r);
        }
        producer.join();
        EXPECT_EQ(got.size(), total);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
        destroySharedBuffer(sb);
    }
}

TEST(SharedBuffer, EndRules)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(createSharedBuffer(0), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("capacity 0"), std::string::npos);

    SharedBuffer *sb = createSharedBuffer(64);
    ASSERT_NE(sb, nullptr);
    // The producer sends its data and then the end, which may be repeated; data after the end is
    // refused with a message.
    std::thread producer([&] {
        EXPECT_EQ(SharedBufferWrite(sb, "hello world", 11), 11);
        EXPECT_EQ(SharedBufferWrite(sb, nullptr, 0), 0);
        EXPECT_EQ(SharedBufferWrite(sb, nullptr, 0), 0) << "a second end is harmless";
        testing::internal::CaptureStderr();
        EXPECT_EQ(SharedBufferWrite(sb, "x", 1), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("receiving extra bytes after EOF"), std::string::npos);
    });
    char buf[100];
    // The single read collects bytes until it has 100 or the end arrives, so the producer's end
    // signal is what lets it return with 11.
    EXPECT_EQ(SharedBufferRead(sb, buf, 100), 11) << "a request past the end returns the shorter count";
    EXPECT_EQ(memcmp(buf, "hello world", 11), 0);
    producer.join();
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(SharedBufferRead(sb, buf, 10), 0) << "later reads return 0 at once";
    destroySharedBuffer(sb);

    // One thread plays both sides here. After one of three bytes is read, two remain when the
    // buffer is destroyed, which brings the warning. The text is compared whole and has no
    // newline.
    sb = createSharedBuffer(64);
    EXPECT_EQ(SharedBufferWrite(sb, "abc", 3), 3);
    EXPECT_EQ(SharedBufferRead(sb, buf, 1), 1);  // passes the turn back
    EXPECT_EQ(SharedBufferWrite(sb, nullptr, 0), 0);
    testing::internal::CaptureStderr();
    destroySharedBuffer(sb);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: SharedBufferDestroy called on a non empty buffer");
}

TEST(BlobBuffer, GrowthAndReferences)
{
    BlobBuffer blob{};
    BlobRef ref{};
    // An empty blob is refused before anything is allocated, so the capacity stays 0.
    EXPECT_EQ(BlobBufferStore(&blob, "x", 0, &ref), -1);
    EXPECT_EQ(blob.capacity, 0u);
    EXPECT_EQ(BlobBufferStore(&blob, "abc", 3, &ref), 0);
    EXPECT_EQ(blob.capacity, 65536u);
    EXPECT_EQ(ref.offset, 0u);
    EXPECT_EQ(ref.size, 3u);
    Bytes big(140000, 7);
    // 3 + 140000 = 140003 bytes are needed. Growth goes by half each time, from 65536 to 98304 to
    // 147456, and stops at the first step that is large enough.
    EXPECT_EQ(BlobBufferStore(&blob, big.data(), static_cast<uint32_t>(big.size()), &ref), 0);
    EXPECT_EQ(blob.capacity, 147456u);  // 65536, 98304, 147456
    EXPECT_EQ(ref.offset, 3u);
    // The earlier content survives growth. A reference is an offset and a size, so it stays valid
    // when the storage moves, where a pointer might not.
    EXPECT_EQ(memcmp(blob.storage, "abc", 3), 0);
    BlobBufferFree(&blob);
    EXPECT_EQ(blob.storage, nullptr);
    EXPECT_EQ(blob.size, 0u);
    BlobBuffer first{};
    // A large first store climbs the same steps instead of taking its exact size: 65536 is too
    // small for 70000, so 98304 results.
    EXPECT_EQ(BlobBufferStore(&first, big.data(), 70000, &ref), 0);
    EXPECT_EQ(first.capacity, 98304u);
    BlobBufferFree(&first);
}

TEST(Streams, MagicBlockEOFSha1MemAndZero)
{
    const Bytes src = random_bytes(5000, 8);
    Source s{src.data(), src.size(), 0, 100};
    IMagicStream *m = createIMagicStream(Source::read, &s, 64);
    ASSERT_NE(m, nullptr);
    // Looking at the magic does not consume it; the reads below deliver the same 64 bytes again
    // from the start.
    EXPECT_EQ(memcmp(getIMagicStreamMagic(m), src.data(), 64), 0);
    Bytes got(5000);
    EXPECT_EQ(IMagicStreamRead(m, got.data(), 10), 10);
    // 54 bytes of the magic are left after the first 10, and 46 from the source complete the 100.
    EXPECT_EQ(IMagicStreamRead(m, got.data() + 10, 100), 100) << "rest of the magic plus one source read";
    size_t pos = 110;
    int64_t r;
    while ((r = IMagicStreamRead(m, got.data() + pos, 5000 - pos)) > 0)
        pos += static_cast<size_t>(r);
    EXPECT_EQ(got, src);
    destroyIMagicStream(m);
    // A source of 10 bytes cannot fill a magic of 64, so creation itself fails and there is no
    // stream to destroy.
    Source shortSrc{src.data(), 10};
    testing::internal::CaptureStderr();
    EXPECT_EQ(createIMagicStream(Source::read, &shortSrc, 64), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error reading magic[64]"), std::string::npos);

    Sink sink;
    OBlockEOFStream *be = createOBlockEOFStream(Sink::write, &sink);
    EXPECT_EQ(OBlockEOFStreamWrite(be, "ab", 2), 2);
    // This stream passes data on but holds back the end signal, so the same sink can take further
    // output, as the next stream shows.
    EXPECT_EQ(OBlockEOFStreamWrite(be, nullptr, 0), 0);
    EXPECT_EQ(sink.ends, 0);
    destroyOBlockEOFStream(be);

    OSHA1Stream *sh1 = createOSHA1Stream(Sink::write, &sink);
    EXPECT_EQ(OSHA1StreamWrite(sh1, "abc", 3), 3);
    uint8_t d[20], e[20];
    // The digest is delivered by destroy and covers only what went through this stream. The sink
    // already held "ab", so it ends with "ababc", yet the digest is that of "abc".
    destroyOSHA1Stream(sh1, d);
    getBufferSHA1Digest("ababc", 5, e);  // not the same bytes
    EXPECT_NE(memcmp(d, e, 20), 0);
    getBufferSHA1Digest("abc", 3, e);
    EXPECT_EQ(memcmp(d, e, 20), 0);
    EXPECT_EQ(sink.out, (Bytes{'a', 'b', 'a', 'b', 'c'}));

    uint8_t area[10];
    OMemStream *om = createOMemStream(area, sizeof area);
    EXPECT_EQ(OMemStreamWrite(om, "0123456", 7), 7);
    // Only 3 of the 10 bytes are free, so the write is cut and says so by its count. A length of
    // 2^32 is refused with -1 instead, and the total stays at 10.
    EXPECT_EQ(OMemStreamWrite(om, "789abc", 6), 3);
    EXPECT_EQ(OMemStreamWrite(om, "x", uint64_t{1} << 32), -1);
    EXPECT_EQ(getOMemStreamNWritten(om), 10u);
    destroyOMemStream(om);
    IMemStream *im = createIMemStream(area, sizeof area);
    uint8_t back[20];
    EXPECT_EQ(IMemStreamRead(im, back, 4), 4);
    EXPECT_EQ(IMemStreamRead(im, back + 4, 20), 6);
    EXPECT_EQ(IMemStreamRead(im, back, 20), 0);
    EXPECT_EQ(IMemStreamRead(im, back, uint64_t{1} << 32), -1);
    EXPECT_EQ(getIMemStreamNRead(im), 10u);
    EXPECT_EQ(memcmp(back, "0123456789", 10), 0);
    destroyIMemStream(im);

    // Values other than zero to begin with, so that the zeros found afterwards must come from the
    // read.
    uint8_t z[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(IZeroStreamRead(nullptr, z, 5), 5);
    EXPECT_EQ(Bytes(z, z + 5), Bytes(5, 0));
    EXPECT_EQ(ONullStreamWrite(nullptr, z, 5), 5);
}

TEST(Streams, HistoryWindow)
{
    const Bytes src = random_bytes(10000, 9);
    Source s{src.data(), src.size(), 0, 333};
    IHistoryStream *h = createIHistoryStream(Source::read, &s, 1000);
    ASSERT_NE(h, nullptr);
    uint8_t buf[3000];
    // Offsets are absolute and the stream keeps the last 1000 bytes it has read. Reading 900+200
    // ends at 1100, so 100 is then the oldest byte: offset 99 fails, while 500+600 still works,
    // which also shows that a failed read does not spoil the stream. After 4000+1500 the end is
    // 5500, and 5000+500 is still held. Near the end of the 10000 bytes the count is cut to 100,
    // then 0, and a request for 0 bytes succeeds even at an offset long gone.
    struct Read {
        uint64_t offset, count;
        int64_t expect;
    } reads[] = {
        {0, 100, 100},      {50, 100, 100},   {900, 200, 200},  // reaches past the window: slides
        {99, 10, -1},                                           // has left the window
        {500, 600, 600},    {4000, 1500, 1500}, {5000, 500, 500}, // a request larger than the window
        {9900, 500, 100},   {10000, 5, 0},    {7, 0, 0},
    };
    for (const Read &r : reads) {
        SCOPED_TRACE(testing::Message() << r.offset << "+" << r.count);
        testing::internal::CaptureStderr();
        int64_t got = IHistoryStreamPRead(h, buf, r.count, r.offset);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(got, r.expect) << err;
        if (got > 0) {
            EXPECT_EQ(memcmp(buf, src.data() + r.offset, static_cast<size_t>(got)), 0);
        }
        if (got < 0) {
            EXPECT_NE(err.find("history stream access out of range, requested 99, available 100"), std::string::npos);
        }
    }
    destroyIHistoryStream(h);
}

TEST(Streams, FileInputAndOutput)
{
    const std::string dir = temp_dir();
    const std::string path = dir + "/f";
    const Bytes data = random_bytes(20000, 10);

    OFileStream *o = createOFileStreamWithFilename(path.c_str(), 15000);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(OFileStreamWrite(o, data.data(), 10000), 10000);
    // A write of 0 bytes does not close the file; the data after it is still accepted, up to the
    // limit of 15000.
    EXPECT_EQ(OFileStreamWrite(o, nullptr, 0), 0);
    EXPECT_EQ(OFileStreamWrite(o, data.data() + 10000, 10000), 5000) << "cut at the limit";
    destroyOFileStream(o);
    EXPECT_EQ(read_file(path), Bytes(data.begin(), data.begin() + 15000));

    write_file(path, data);
    IFileStream *in = createIFileStreamWithFilename(path.c_str(), 1234, 5000);
    ASSERT_NE(in, nullptr);
    Bytes got(8000);
    // The range is 5000 bytes from offset 1234: 3000, then the 2000 left of the 5000 asked for,
    // then 0, although the file goes on.
    EXPECT_EQ(IFileStreamRead(in, got.data(), 3000), 3000);
    EXPECT_EQ(IFileStreamRead(in, got.data() + 3000, 5000), 2000);
    EXPECT_EQ(IFileStreamRead(in, got.data(), 10), 0);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 5000, data.begin() + 1234));
    destroyIFileStream(in);
    testing::internal::CaptureStderr();
    EXPECT_EQ(createIFileStreamWithFilename((dir + "/none").c_str(), 0, UINT64_MAX), nullptr);
    testing::internal::GetCapturedStderr();

    // Over a pipe the start offset is skipped by reading.
    for (size_t written : {size_t{20000}, size_t{5000}}) {
        // With 20000 bytes written, skipping 10000 leaves 10000 to read. With 5000 the input ends
        // during the skip, which is an error and not an early end, and the next read fails too.
        SCOPED_TRACE(written);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::thread w([&] {
            size_t pos = 0;
            while (pos < written) {
                // Small pieces make the reader put its result together from several reads of the
                // pipe.
                ssize_t n = write(fds[1], data.data() + pos, std::min<size_t>(777, written - pos));
                if (n <= 0)
                    break;
                pos += static_cast<size_t>(n);
            }
            // Closing the write end is what ends the input. The read asks for more than is left
            // after the skip and would otherwise wait for more.
            close(fds[1]);
        });
        IFileStream *p = createIFileStreamWithFD(fds[0], 10000, UINT64_MAX);
        Bytes out(20000);
        testing::internal::CaptureStderr();
        int64_t r = IFileStreamRead(p, out.data(), 20000);
        std::string err = testing::internal::GetCapturedStderr();
        if (written == 20000) {
            EXPECT_EQ(r, 10000);
            EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10000, data.begin() + 10000));
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_NE(err.find("truncated input"), std::string::npos) << err;
            EXPECT_EQ(IFileStreamRead(p, out.data(), 10), -1);
        }
        w.join();
        destroyIFileStream(p);
        close(fds[0]);
    }
    sh("rm -rf " + quote(dir));
}

TEST(Streams, FileEncoderAndDecoderStreams)
{
    const std::string dir = temp_dir();
    const std::string path = dir + "/f.pbz";
    const Bytes data = corpus(700000, 12);
    OFileEncoderStream *e =
        createOFileEncoderStreamWithFilename(path.c_str(), UINT64_MAX, 4096, PBZ_CODEC_LZ4, 100000, 3);
    ASSERT_NE(e, nullptr);
    for (size_t pos = 0; pos < data.size(); pos += 65000)
        ASSERT_GT(OFileEncoderStreamWrite(e, data.data() + pos, std::min<size_t>(65000, data.size() - pos)), 0);
    // Destroy finishes the encoded file and reports whether that worked, so the file is read only
    // after it.
    EXPECT_EQ(destroyOFileEncoderStream(e), 0);
    const Bytes file = read_file(path);
    // The same pbz stream placed at an offset of a larger file.
    Bytes padded(999, 'p');
    // 999 foreign bytes come before the stream and 50 after it. The decoder is given the offset
    // and the exact length, so it must neither start at the front of the file nor run into the
    // tail.
    padded.insert(padded.end(), file.begin(), file.end());
    padded.insert(padded.end(), 50, 'q');
    write_file(path, padded);
    IFileDecoderStream *d = createIFileDecoderStreamWithFilename(path.c_str(), 999, file.size(), 3000, 4);
    ASSERT_NE(d, nullptr);
    Bytes got, buf(9999);
    int64_t r;
    while ((r = IFileDecoderStreamRead(d, buf.data(), buf.size())) > 0)
        got.insert(got.end(), buf.begin(), buf.begin() + r);
    // The loop stops on an error as well as at the end; only 0 shows that the decoder reached the
    // end properly.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(destroyIFileDecoderStream(d), 0);
    EXPECT_EQ(got, data);
    sh("rm -rf " + quote(dir));
}

} // namespace
