// The paged file against a byte-array model: random plans of retained,
// read and released input ranges and output written once, on files of up
// to 40 pages with caches of 1 to 8 pages; the dry form must agree.
#include "parallel/paged_file.h"
#include "tests/parallel/lib/patch_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <random>

using namespace patcht;
using pbzt::quote;
using pbzt::read_file;
using pbzt::sh;
using pbzt::write_file;

namespace {

// The page size is 4096 bytes, as the 19 pages and 77824 bytes in CasesOfTheFormat confirm.
constexpr uint64_t P = kPagedFilePageSize;

class Paged : public testing::Test {
protected:
    void SetUp() override
    {
        dir = pbzt::temp_dir();
        path = dir + "/f";
    }
    void TearDown() override { sh("rm -rf " + quote(dir)); }
    std::string dir, path;
};

// A file that cannot be examined gives UINT64_MAX, which matches no expected size, so the
// comparison fails.
uint64_t file_size(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

// One output segment: from the input at `from` (diff) or fresh bytes.
struct Segment {
    // A segment covers out up to out + size; from counts only when fromInput is set and is 0
    // otherwise.
    uint64_t out, size;
    bool fromInput;
    uint64_t from;
};

struct Plan {
    uint64_t inSize, outSize;
    uint32_t cachePages;
    std::vector<Segment> segments;  // in the order they are applied
    uint64_t piece;                 // largest step of a read or write
};

Plan random_plan(std::mt19937_64 &rng)
{
    Plan p;
    // The spare pages are taken off first, so the file with its spares stays within 40 pages. The
    // + 1 in the draws below lets a size be 0 as well as the full maximum.
    uint64_t maxPages = 40 - kPagedFileSparePages;
    p.inSize = rng() % (maxPages * P + 1);
    p.outSize = rng() % (maxPages * P + 1);
    if (rng() % 4 == 0)
        p.outSize = p.inSize;
    p.cachePages = 1 + static_cast<uint32_t>(rng() % 8);
    // Steps run from one byte to two pages, so reads and writes cross page borders at odd places.
    p.piece = 1 + rng() % (2 * P);
    for (uint64_t at = 0; at < p.outSize;) {
        // Segments of up to three pages are laid end to end, so each output byte is written
        // exactly once, which PagedFileHasAllOut depends on.
        uint64_t n = std::min<uint64_t>(1 + rng() % (3 * P), p.outSize - at);
        // A segment can come from the input only if the input is at least as long. With 10000
        // input bytes and n = 4000, from lies between 0 and 6000. Such ranges may overlap, so one
        // input page can be retained several times.
        Segment s{at, n, p.inSize >= n && rng() % 3 != 0, 0};
        if (s.fromInput)
            s.from = rng() % (p.inSize - n + 1);
        p.segments.push_back(s);
        at += n;
    }
    // Sometimes in output order (as the in-place engine writes), else any.
    if (rng() % 2)
        std::shuffle(p.segments.begin(), p.segments.end(), rng);
    return p;
}

// What one run reported. The starting values -1 and -2 are not results of a good run, so a step
// left out cannot look like success.
struct Outcome {
    std::vector<int> results;
    int hasNoIn = -1, hasAllOut = -1, destroyed = -2;
    PagedFileCounts counts{};
    // Return values are compared in call order, so the real and dry forms must fail at the same
    // call and not just equally often.
    bool operator==(const Outcome &o) const
    {
        return results == o.results && hasNoIn == o.hasNoIn && hasAllOut == o.hasAllOut &&
               destroyed == o.destroyed && counts.bytesRead == o.counts.bytesRead &&
               counts.bytesWritten == o.counts.bytesWritten && counts.filePages == o.counts.filePages;
    }
};

// Applies the plan; `expected` receives the model's output.
Outcome execute(PagedFile *pf, const Plan &plan, const Bytes &input, const Bytes &fresh, Bytes *expected)
{
    Outcome r;
    expected->assign(plan.outSize, 0);
    // Every range has to be retained before the next step drops the hold on the whole input; a
    // range retained later might find its page gone.
    for (const Segment &s : plan.segments)
        if (s.fromInput)
            r.results.push_back(PagedFileRetainIn(pf, s.from, s.size));
    r.results.push_back(PagedFileReleaseAllIn(pf));
    Bytes buf;
    for (const Segment &s : plan.segments) {
        for (uint64_t done = 0; done < s.size;) {
            uint64_t n = std::min(plan.piece, s.size - done);
            buf.assign(n, 0);
            if (s.fromInput) {
                // A range is retained whole but released step by step; the steps add up to the
                // segment's size, so the last one gives up its hold.
                r.results.push_back(PagedFileReadAndReleaseIn(pf, s.from + done, n, buf.data()));
                for (uint64_t i = 0; i < n; i++)
                    buf[i] = static_cast<uint8_t>(buf[i] + 3);
            } else {
                std::copy(fresh.begin() + static_cast<long>(s.out + done),
                          fresh.begin() + static_cast<long>(s.out + done + n), buf.begin());
            }
            // The model is computed from the input array and not from buf, so a wrong read shows
            // up as a difference in the file.
            for (uint64_t i = 0; i < n; i++)
                (*expected)[s.out + done + i] =
                    s.fromInput ? static_cast<uint8_t>(input[s.from + done + i] + 3) : fresh[s.out + done + i];
            r.results.push_back(PagedFileRetainAndWriteOut(pf, s.out + done, n, buf.data()));
            done += n;
        }
    }
    // The counts and state are taken while the file is still open; the caller adds the result of
    // destroying it.
    r.hasNoIn = PagedFileHasNoIn(pf);
    r.hasAllOut = PagedFileHasAllOut(pf);
    PagedFileGetCounts(pf, &r.counts);
    return r;
}

TEST_F(Paged, RandomPlansMatchTheModelAndTheDryForm)
{
    // The fixed seed makes plan k the same in every run, so the number in the trace is enough to
    // repeat a failure.
    std::mt19937_64 rng(20261227);
    // ZEMT_TEST_SCALE multiplies the number of plans; a value that is not a number, or is below 1,
    // counts as 1.
    int scale = std::max(1, atoi(getenv("ZEMT_TEST_SCALE") ? getenv("ZEMT_TEST_SCALE") : "1"));
    int succeeded = 0, plans = 150 * scale;
    testing::internal::CaptureStderr();
    for (int k = 0; k < plans; k++) {
        Plan plan = random_plan(rng);
        SCOPED_TRACE("plan " + std::to_string(k) + " in " + std::to_string(plan.inSize) + " out " +
                     std::to_string(plan.outSize) + " cache " + std::to_string(plan.cachePages));
        Bytes input = pbzt::random_bytes(plan.inSize, k + 1), fresh = pbzt::random_bytes(plan.outSize, k + 1000);
        write_file(path, input);
        Bytes expected;
        PagedFile *pf = PagedFileCreate(path.c_str(), plan.outSize, plan.cachePages * P, 0);
        ASSERT_NE(pf, nullptr);
        Outcome real = execute(pf, plan, input, fresh, &expected);
        real.destroyed = PagedFileDestroy(pf);
        // The dry form gets only sizes and no path. It runs the same plan and has to report the
        // same results and counts as the real one.
        PagedFile *dry = PagedFileCreateDry(plan.inSize, plan.outSize, plan.cachePages * P);
        ASSERT_NE(dry, nullptr);
        Outcome rehearsal = execute(dry, plan, input, fresh, &expected);
        rehearsal.destroyed = PagedFileDestroy(dry);
        // This comparison comes before the success check, so plans that run out of pages must also
        // agree.
        ASSERT_TRUE(real == rehearsal);
        bool ok = std::all_of(real.results.begin(), real.results.end(), [](int v) { return v == 0; }) &&
                  real.destroyed == 0;
        if (!ok)
            continue;  // out of spare file pages: both forms said so
        succeeded++;
        ASSERT_EQ(real.hasNoIn, 1);
        ASSERT_EQ(real.hasAllOut, 1);
        // The file is compared only after PagedFileDestroy, because until then output may still
        // sit in the cache or on other file pages.
        ASSERT_TRUE(read_file(path) == expected);
    }
    testing::internal::GetCapturedStderr();
    // Most plans fit the spare pages; the check is about those.
    EXPECT_GT(succeeded, plans * 3 / 4);
}

TEST_F(Paged, CasesOfTheFormat)
{
    // The sizes and the cache are in bytes. run gets the open file and the log; creating,
    // destroying and the final length check are shared below.
    struct Case {
        const char *name;
        uint64_t in, out;
        uint32_t cache;
        std::function<void(PagedFile *, LogCapture &)> run;
    };
    std::vector<Case> cases = {
        {"10000 over 5000 keeps 19 pages until destroyed", 10000, 5000, 4 * P,
         [this](PagedFile *pf, LogCapture &) {
             PagedFileCounts c;
             PagedFileGetCounts(pf, &c);
             // 10000 bytes need three pages, more than the two of the output, and the other 16 of
             // the 19 are spares. Destroying the file cuts it to 5000.
             EXPECT_EQ(c.filePages, 19u);
             EXPECT_EQ(file_size(path), 77824u);
         }},
        {"releasing everything at once frees the input", 10000, 0, P,
         [](PagedFile *pf, LogCapture &) {
             EXPECT_EQ(PagedFileHasNoIn(pf), 0);
             EXPECT_EQ(PagedFileReleaseAllIn(pf), 0);
             EXPECT_EQ(PagedFileHasNoIn(pf), 1);
         }},
        {"retaining past the input's last page", 5000, 5000, P,
         [](PagedFile *pf, LogCapture &log) {
             // 5000 input bytes occupy pages 0 and 1, up to byte 8191; the range from 8000 to 8199
             // reaches into page 2.
             EXPECT_EQ(PagedFileRetainIn(pf, 8000, 200), -1);
             EXPECT_TRUE(log.has("input page is not stored"));
         }},
        {"ranges beyond the file pages are refused", 5000, 5000, P,
         [](PagedFile *pf, LogCapture &) {
             uint8_t b[8] = {};
             // Two pages of data and 16 spares are numbered 0 to 17, so page 18 is the first one
             // refused.
             EXPECT_EQ(PagedFileRetainAndWriteOut(pf, 18 * P, 8, b), -1);
             // The end of this range wraps round to 4, so a check on the sum alone would let it
             // through.
             EXPECT_EQ(PagedFileRetainIn(pf, UINT64_MAX - 3, 8), -1);
         }},
        {"overlapping writes", 0, 6000, 2 * P,
         [](PagedFile *pf, LogCapture &) {
             Bytes b(6000, 1);
             EXPECT_EQ(PagedFileRetainAndWriteOut(pf, 0, 6000, b.data()), 0);
             EXPECT_EQ(PagedFileHasAllOut(pf), 1);
             // The write itself accepts the repeated byte; it is PagedFileHasAllOut that reports
             // the output as no longer exact.
             EXPECT_EQ(PagedFileRetainAndWriteOut(pf, 100, 1, b.data()), 0);
             EXPECT_EQ(PagedFileHasAllOut(pf), 0);
         }},
        {"an unwritten byte", 0, 6000, 2 * P,
         [](PagedFile *pf, LogCapture &) {
             Bytes b(6000, 1);
             EXPECT_EQ(PagedFileRetainAndWriteOut(pf, 0, 4000, b.data()), 0);
             // The writes cover 0 to 3999 and 4001 to 5999, so just byte 4000 is missing.
             EXPECT_EQ(PagedFileRetainAndWriteOut(pf, 4001, 1999, b.data()), 0);
             EXPECT_EQ(PagedFileHasAllOut(pf), 0);
         }},
        {"a one-page cache stores each page at its place, vacating input", 3 * P, 3 * P, P,
         [this](PagedFile *pf, LogCapture &) {
             // The original is read before the first write, because the output replaces the input
             // in the same file.
             Bytes in = read_file(path);
             // Keep input page 1 needed, then write output pages 0, 1, 2.
             EXPECT_EQ(PagedFileRetainIn(pf, P, P), 0);
             EXPECT_EQ(PagedFileReleaseAllIn(pf), 0);
             Bytes page(P, 0xAB);
             EXPECT_EQ(PagedFileRetainAndWriteOut(pf, 0, P, page.data()), 0);
             EXPECT_EQ(PagedFileRetainAndWriteOut(pf, P, P, page.data()), 0);
             PagedFileCounts c;
             PagedFileGetCounts(pf, &c);
             EXPECT_EQ(c.bytesWritten, 1 * P);  // page 0 stored when page 1 came
             EXPECT_EQ(PagedFileRetainAndWriteOut(pf, 2 * P, P, page.data()), 0);
             PagedFileGetCounts(pf, &c);
             // Page 1 went to slot 1 after input page 1 moved to a spare.
             EXPECT_EQ(c.bytesWritten, 3 * P);
             Bytes got(P);
             // Input page 1 now comes back from the spare and must be unchanged; reading it also
             // releases the last input held.
             EXPECT_EQ(PagedFileReadAndReleaseIn(pf, P, P, got.data()), 0);
             EXPECT_TRUE(std::equal(got.begin(), got.end(), in.begin() + P));
             EXPECT_EQ(PagedFileHasNoIn(pf), 1);
             EXPECT_EQ(PagedFileHasAllOut(pf), 1);
         }},
        {"a consistent dump", 3 * P + 5, P, 2 * P,
         [](PagedFile *pf, LogCapture &) {
             // Bytes 10 to 9009 touch pages 0, 1 and 2, so the dump meets pages with differing
             // numbers of holders.
             EXPECT_EQ(PagedFileRetainIn(pf, 10, 9000), 0);
             EXPECT_EQ(PagedFileDump(pf, "check"), 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, pbzt::random_bytes(c.in, 5));
        PagedFile *pf = PagedFileCreate(path.c_str(), c.out, c.cache, 0);
        ASSERT_NE(pf, nullptr);
        {
            LogCapture log;
            testing::internal::CaptureStderr();
            c.run(pf, log);
            testing::internal::GetCapturedStderr();
        }
        testing::internal::CaptureStderr();
        // The result is not checked because some cases leave the output incomplete on purpose; the
        // file must get the output's length all the same.
        PagedFileDestroy(pf);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(file_size(path), c.out);
    }
    EXPECT_EQ(PagedFileDestroy(nullptr), 0);
}

TEST_F(Paged, AbandonGivesTheInputBack)
{
    // The extra 123 bytes leave the last page partly filled, so giving the input back also means
    // restoring its exact length.
    Bytes input = pbzt::random_bytes(5 * P + 123, 8);
    // Nothing stored yet: the output lives in the cache only.
    write_file(path, input);
    // Four cache pages hold the one input page read and the two output pages, so nothing has to be
    // stored in the file.
    PagedFile *pf = PagedFileCreate(path.c_str(), 2 * P, 4 * P, 0);
    ASSERT_NE(pf, nullptr);
    ASSERT_EQ(PagedFileRetainIn(pf, 0, 3 * P), 0);
    ASSERT_EQ(PagedFileReleaseAllIn(pf), 0);
    Bytes b(2 * P, 0x5A), got(100);
    ASSERT_EQ(PagedFileReadAndReleaseIn(pf, 0, 100, got.data()), 0);
    ASSERT_EQ(PagedFileRetainAndWriteOut(pf, 0, 2 * P, b.data()), 0);
    EXPECT_EQ(PagedFileAbandon(pf), 0);
    EXPECT_TRUE(read_file(path) == input);

    // An input page moved onto a spare page past the input: still whole.
    write_file(path, input);
    // With a single cache page the write below must push out the input page, of which only 10
    // bytes were released.
    pf = PagedFileCreate(path.c_str(), 2 * P, P, 0);
    ASSERT_NE(pf, nullptr);
    ASSERT_EQ(PagedFileRetainIn(pf, 0, P), 0);
    ASSERT_EQ(PagedFileReadAndReleaseIn(pf, 0, 10, got.data()), 0);  // page 0 into the cache
    ASSERT_EQ(PagedFileRetainAndWriteOut(pf, P, 10, b.data()), 0);   // evicts it to a spare
    EXPECT_EQ(PagedFileAbandon(pf), 0);
    EXPECT_TRUE(read_file(path) == input);

    // Output reached the input's pages: the file is left as it is.
    write_file(path, input);
    pf = PagedFileCreate(path.c_str(), 2 * P, P, 0);
    ASSERT_NE(pf, nullptr);
    // With all input released, output page 0 may be stored in place of input page 0 as soon as
    // page 1 needs the cache.
    ASSERT_EQ(PagedFileReleaseAllIn(pf), 0);
    ASSERT_EQ(PagedFileRetainAndWriteOut(pf, 0, 2 * P, b.data()), 0);
    EXPECT_EQ(PagedFileAbandon(pf), 0);
    // Abandoning still returns 0 here, but the file keeps its spare pages and so stays longer than
    // the input.
    EXPECT_GT(file_size(path), input.size());
    EXPECT_EQ(PagedFileAbandon(nullptr), 0);
}

} // namespace
