// Library utilities: log line formats, digests and cksum against the
// system tools, the compressed-size estimate, tree walk and removal.
#include "parallel/pc_utils.h"
#include "platform/pc_log_sink.h"
#include "tests/parallel/lib/pbz_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

using namespace pbzt;

namespace {

// Lower-case digits, two per byte, so that digests compare directly with the output of the system
// tools.
std::string hex(const uint8_t *d, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// Returns a command's standard output. The exit status is dropped, and a command that can't be
// started gives an empty string, so callers notice trouble only when the parsing or comparison of
// the text fails.
std::string capture(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Each test gets a fresh directory, so file names can be reused between tests and nothing survives
// from one to the next.
class Files : public testing::Test {
protected:
    void SetUp() override { dir = temp_dir(); }
    void TearDown() override { sh("rm -rf " + quote(dir)); }
    std::string dir;
};

TEST_F(Files, CksumAndSha1MatchTheTools)
{
    // The cksum algorithm feeds the length in after the data, using as few bytes as it needs. So 0
    // adds none, 255 adds one and 256 adds two, which makes these sizes the edges worth testing.
    for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{255}, size_t{256}, size_t{70000}, size_t{1 << 20}}) {
        SCOPED_TRACE(size);
        Bytes data = random_bytes(size, size + 1);
        if (size == 3)
            data = {'a', 'b', 'c'};
        const std::string path = dir + "/f";
        write_file(path, data);
        unsigned long crc = 0, len = 0;
        // Reading from standard input makes cksum print the value and the length without depending
        // on a file name.
        ASSERT_EQ(sscanf(capture("cksum < " + quote(path)).c_str(), "%lu %lu", &crc, &len), 2);
        QC_CKSUM_CTX ctx;
        EXPECT_EQ(QC_CKSUM_Init(&ctx), 1);
        // Split updates must give the same value as one.
        size_t half = size / 3;
        EXPECT_EQ(QC_CKSUM_Update(&ctx, data.data(), static_cast<uint32_t>(half)), 1);
        EXPECT_EQ(QC_CKSUM_Update(&ctx, data.data() + half, static_cast<uint32_t>(size - half)), 1);
        uint32_t ours = 0;
        EXPECT_EQ(QC_CKSUM_Final(&ours, &ctx), 1);
        EXPECT_EQ(ours, crc);
        if (size == 0) {
            // With no data and no length bytes the register stays 0, and the final complement
            // turns it into all ones.
            EXPECT_EQ(ours, 0xFFFFFFFFu);
        }

        // sha1sum prints 40 hex digits and then a file marker, which is cut off.
        std::string sha = capture("sha1sum < " + quote(path)).substr(0, 40);
        uint8_t d[20];
        EXPECT_EQ(getBufferSHA1Digest(data.data(), static_cast<uint32_t>(size), d), 0);
        EXPECT_EQ(hex(d, 20), sha);
        EXPECT_EQ(getFileSHA1Digest(path.c_str(), d), 0);
        EXPECT_EQ(hex(d, 20), sha);
        if (size > 10) {
            // tail counts from 1, so +11 starts at offset 10, the offset passed below. Smaller
            // files are left out because they have nothing there.
            std::string seg = capture("tail -c +11 " + quote(path) + " | sha1sum").substr(0, 40);
            // Offset 10 plus this length wraps around 64 bits to 4. The function must therefore
            // limit the segment to the end of the file without trusting that sum.
            EXPECT_EQ(getFileSegmentSHA1Digest(path.c_str(), 10, UINT64_MAX - 5, d), 0) << "past the end";
            EXPECT_EQ(hex(d, 20), seg);
            std::string first = capture("head -c 7 " + quote(path) + " | sha1sum").substr(0, 40);
            EXPECT_EQ(getFileSegmentSHA1Digest(path.c_str(), 0, 7, d), 0);
            EXPECT_EQ(hex(d, 20), first);
        }
    }
    testing::internal::CaptureStderr();
    uint8_t d[20];
    EXPECT_EQ(getFileSHA1Digest((dir + "/missing").c_str(), d), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[No such file or directory] " + dir + "/missing\n"), std::string::npos) << err;
}

// Lines handed to the sink are gathered in a global, as the callback ignores its context argument.
// The test clears it before it starts.
std::vector<std::string> g_sink;
void collect(void *, const char *line)
{
    g_sink.emplace_back(line);
}

TEST(Log, LineFormatsOnStderrAndSink)
{
    g_sink.clear();
    pc_log_sink_set(collect, nullptr);
    testing::internal::CaptureStderr();
    // Set directly before the call, after the capture has started, because pc_log_perror() takes
    // its text from errno and any library call in between could change it.
    errno = ENOENT;
    pc_log_perror("fn", 12, "/some/path");
    pc_log_fail("other", 34, "value %d of %s", 7, "x");
    pc_log_info("hello %d\n", 5);
    std::string err = testing::internal::GetCapturedStderr();
    // Detaching the sink keeps log lines of later tests out of g_sink.
    pc_log_sink_set(nullptr, nullptr);
    const std::string lines[] = {"fn:12: [No such file or directory] /some/path\n", "Error:other:34: value 7 of x\n"};
    EXPECT_EQ(err.substr(0, lines[0].size() + lines[1].size()), lines[0] + lines[1]);
    // "[Mon Dec 21 12:00:00 2026] hello 5\n": the 24-character calendar time.
    std::string info = err.substr(lines[0].size() + lines[1].size());
    // One bracket, 24 characters of time, the closing bracket with a space, and the 8 characters
    // of "hello 5" with its newline make 35. The time varies, so only its length is checked.
    ASSERT_EQ(info.size(), 1 + 24 + 2 + 8u) << info;
    EXPECT_EQ(info[0], '[');
    EXPECT_EQ(info.substr(25), "] hello 5\n");
    // Two entries for three calls: the info line goes to stderr only. The sink's text also lacks
    // the function name, the line number and the newline.
    ASSERT_EQ(g_sink.size(), 2u);
    EXPECT_EQ(g_sink[0], "No such file or directory: /some/path");
    EXPECT_EQ(g_sink[1], "value 7 of x");
}

TEST(Utils, CompressedSize)
{
    const Bytes small = random_bytes(1000, 1);
    for (int codec = 0; codec < 6; codec++)
        EXPECT_EQ(getCompressedSize(small.data(), 1000, codec), 1000);
    const Bytes noise = random_bytes(1 << 20, 2);
    // Random bytes don't shrink, so the result is the input size itself and not a larger one with
    // overhead.
    EXPECT_EQ(getCompressedSize(noise.data(), 1 << 20, PBZ_CODEC_ZLIB), 1 << 20);
    const Bytes text = corpus(1 << 20, 3);
    int64_t z = getCompressedSize(text.data(), 1 << 20, PBZ_CODEC_ZLIB);
    EXPECT_GT(z, 0);
    EXPECT_LT(z, 1 << 20);
    testing::internal::CaptureStderr();
    EXPECT_EQ(getCompressedSize(text.data(), 5000, 9), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid algorithm: 9"), std::string::npos);
}

TEST_F(Files, CompressedSizeOfLargeInputEqualsPbzfilter)
{
    const Bytes data = corpus(12 << 20, 4);
    const std::string in = dir + "/in", out = dir + "/out";
    write_file(in, data);
    ASSERT_EQ(sh(quote(PBZFILTER_PATH) + " -e -a zlib5 -b 2m < " + quote(in) + " > " + quote(out)), 0);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The result has to equal the size of the tool's output file to the byte, so everything the
    // container adds around the payloads is counted as well.
    EXPECT_EQ(getCompressedSize(data.data(), static_cast<uint32_t>(data.size()), PBZ_CODEC_ZLIB), st.st_size);
}

TEST(Utils, SharedCacheTest)
{
    // 152 bytes is the smallest size accepted, as the check with 151 shows. The bytes at 20 and 28
    // are set to 1 so that each later check changes one thing from an accepted record.
    Bytes d(152, 0);
    memcpy(d.data(), "qlnk_v1", 7);
    d[20] = 1;
    d[28] = 1;
    EXPECT_EQ(isQlnkSharedCacheData(d.data(), 152), 1);
    EXPECT_EQ(isQlnkSharedCacheData(d.data(), 151), 0);
    // The claimed size goes far beyond the 152 bytes really held, so it has to be rejected without
    // reading that far.
    EXPECT_EQ(isQlnkSharedCacheData(d.data(), UINT32_MAX), 0);
    // Index 6 is the last character of the magic. '0' and '1' are accepted there and '2' is not.
    d[6] = '0';
    EXPECT_EQ(isQlnkSharedCacheData(d.data(), 152), 1);
    d[6] = '2';
    EXPECT_EQ(isQlnkSharedCacheData(d.data(), 152), 0);
    // Goes back to an accepted version digit, so the zero at 28 alone causes the refusal.
    d[6] = '0';
    d[28] = 0;
    EXPECT_EQ(isQlnkSharedCacheData(d.data(), 152), 0);
}

TEST_F(Files, CreateFileAndThreads)
{
    const std::string p = dir + "/created";
    // The file exists beforehand with 100 bytes. If it weren't truncated, 98 of them would remain
    // behind the two written below.
    write_file(p, Bytes(100, 1));
    int fd = createFile(p.c_str(), 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "ab", 2), 2);
    close(fd);
    EXPECT_EQ(read_file(p), (Bytes{'a', 'b'})) << "truncated";
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // umask() can't be read without being set, so this call returns the old mask and leaves 022 in
    // force for the rest of the process. With an old mask of 022 the expected mode is 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));
    testing::internal::CaptureStderr();
    EXPECT_EQ(createFile((dir + "/no/such").c_str(), 0), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(getDefaultNThreads(), std::stoi(capture("nproc")));
}

// Records each callback as a line of text and can make one of them fail. The static functions fit
// the plain function pointers of TreeWalkCallbacks and get back to the object through the context
// pointer.
struct Walk {
    std::vector<std::string> events;
    // Counts events from 1. The default -1 never matches, so nothing fails.
    int failOn = -1;
    static int32_t enter(void *a, const char *p) { return static_cast<Walk *>(a)->add("enter ", p); }
    static int32_t leave(void *a, const char *p) { return static_cast<Walk *>(a)->add("leave ", p); }
    static int32_t entry(void *a, const char *p) { return static_cast<Walk *>(a)->add("entry ", p); }
    int32_t add(const char *what, const char *p)
    {
        events.push_back(std::string(what) + p);
        // The event is stored before the result is chosen, so the failing call is itself part of
        // the list.
        return static_cast<int>(events.size()) == failOn ? -7 : 0;
    }
};

TEST_F(Files, EnumerateTreeOrder)
{
    ASSERT_EQ(sh("mkdir -p " + quote(dir + "/t/d/e") + " && touch " + quote(dir + "/t/f") + " " +
                 quote(dir + "/t/d/g")),
              0);
    Walk w;
    TreeWalkCallbacks cb{&w, Walk::enter, Walk::leave, Walk::entry};
    // The three trailing slashes must not show up in the reported paths, which are compared with
    // the bare directory name below.
    EXPECT_EQ(enumerateTree(&cb, (dir + "/t///").c_str()), 0);
    const std::string t = dir + "/t";
    // Pre-order entries, post-order leaves; directory order among siblings.
    std::multiset<std::string> got(w.events.begin(), w.events.end());
    // A subdirectory yields three events: as an entry of its parent, then enter, then leave.
    // Siblings come in whatever order the directory gives, so the full list is compared without
    // order and the fixed parts are checked separately.
    std::multiset<std::string> want = {"enter " + t,       "entry " + t + "/f",   "entry " + t + "/d",
                                       "enter " + t + "/d", "entry " + t + "/d/g", "entry " + t + "/d/e",
                                       "enter " + t + "/d/e", "leave " + t + "/d/e", "leave " + t + "/d",
                                       "leave " + t};
    EXPECT_EQ(got, want);
    EXPECT_EQ(w.events.front(), "enter " + t);
    EXPECT_EQ(w.events.back(), "leave " + t);
    auto at = [&](const std::string &e) {
        return std::find(w.events.begin(), w.events.end(), e) - w.events.begin();
    };
    EXPECT_LT(at("entry " + t + "/d"), at("enter " + t + "/d"));
    EXPECT_LT(at("leave " + t + "/d/e"), at("leave " + t + "/d"));

    // A failing callback's value comes back and the leave call is skipped.
    Walk f;
    // The first event is entering the top directory, so the second is its first entry, whichever
    // that is. Failing there leaves the top directory entered but not left.
    f.failOn = 2;
    TreeWalkCallbacks cb2{&f, Walk::enter, Walk::leave, Walk::entry};
    EXPECT_EQ(enumerateTree(&cb2, t.c_str()), -7);
    EXPECT_EQ(std::count_if(f.events.begin(), f.events.end(),
                            [&](const std::string &e) { return e == "leave " + t; }),
              0);

    testing::internal::CaptureStderr();
    int32_t missing = enumerateTree(&cb, (dir + "/none").c_str());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(missing, pc_composite_code(5, ENOENT, 234));
    EXPECT_LT(missing, 0);
    std::string longPath(1024, 'a');
    // A path of 1024 bytes is refused with an error part of 0, so the refusal carries no system
    // error, unlike the missing directory above.
    EXPECT_EQ(enumerateTree(&cb, longPath.c_str()), pc_composite_code(5, 0, 313));

    // The root: "/" walks "/" (stop at the first entry).
    Walk r;
    // Failing on the second event also keeps the test from walking the whole file system.
    r.failOn = 2;
    TreeWalkCallbacks cb3{&r, Walk::enter, nullptr, Walk::entry};
    EXPECT_EQ(enumerateTree(&cb3, "/"), -7);
    ASSERT_GE(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], "enter /");
    EXPECT_EQ(r.events[1].substr(0, 7), "entry /");
    // "entry /" is 7 characters long. A second slash right after it would mean that the separator
    // was added to a root path already ending in one.
    EXPECT_NE(r.events[1].substr(7, 1), "/");
}

TEST_F(Files, RemoveTree)
{
    const std::string t = dir + "/rm";
    // The link points to a directory outside the tree. If the removal followed it, it would reach
    // files the test doesn't own.
    ASSERT_EQ(sh("mkdir -p " + quote(t + "/a/b/c") + " && touch " + quote(t + "/x") + " " + quote(t + "/a/b/y") +
                 " && ln -s /etc " + quote(t + "/a/link")),
              0);
    EXPECT_EQ(removeTree(t.c_str()), 0);
    EXPECT_NE(access(t.c_str(), F_OK), 0);
    EXPECT_EQ(access("/etc", F_OK), 0) << "links are removed, never followed";

    // Paths that approach 1024 bytes: the walk stops with -1 and the
    // deeper entries stay.
    std::string deep = dir + "/deep";
    std::string p = deep;
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    const std::string part = "/" + std::string(100, 'd');
    // Each level adds 101 bytes, and the loop stops once one more would reach 1000. The path then
    // has at least 899 bytes, so the file names made below stay under 125 characters, well within
    // the usual limit of 255.
    while (p.size() + part.size() < 1000) {
        p += part;
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    }
    const std::string leaf = p + "/" + std::string(1022 - p.size() - 1, 'f');  // exactly 1022 bytes
    write_file(leaf, {1});
    const std::string tooLong = p + "/" + std::string(1024 - p.size() - 1, 'g');  // 1024 bytes
    ASSERT_EQ(tooLong.size(), 1024u);
    // Opened directly with its result checked, so the test knows that the system itself accepts a
    // path of this length and that only removeTree() stops at it.
    int fd = open((p + "/" + std::string(1024 - p.size() - 1, 'g')).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(removeTree(deep.c_str()), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(access(tooLong.c_str(), F_OK), 0);
    // With one file left at the bottom, none of the directories above it can be empty, so the top
    // one must still exist.
    EXPECT_EQ(access(deep.c_str(), F_OK), 0);

    testing::internal::CaptureStderr();
    // The same code enumerateTree() gives for a missing directory, so it comes back unchanged and
    // isn't turned into -1.
    EXPECT_EQ(removeTree((dir + "/none").c_str()), pc_composite_code(5, ENOENT, 234));
    testing::internal::GetCapturedStderr();
}

} // namespace
