// Payload lists: the line scanner, the checks against the payload file,
// and the prune count that must not be cut to 32 bits.
#include "parallel/archive_payload.h"
#include "tests/parallel/lib/archive_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace arct;
using pbzt::quote;
using pbzt::sh;
using pbzt::write_file;

namespace {

// A list held in memory, with the position of the next unread byte. `at` starts at 0 and never
// passes the end of `s`.
struct Text {
    std::string s;
    size_t at;
};

// Read callback for the parser over a Text. It hands out as many bytes as are asked for or left,
// moves the position on, and returns 0 once the text is used up; it reports no errors.
int64_t text_read(void *state, void *buffer, uint64_t size)
{
    auto *t = static_cast<Text *>(state);
    // The smaller of request and remainder keeps the copy inside the string. The explicit type is
    // needed because std::min takes two arguments of one type, and size_t need not be uint64_t.
    uint64_t n = std::min<uint64_t>(size, t->s.size() - t->at);
    memcpy(buffer, t->s.data() + t->at, n);
    t->at += n;
    return static_cast<int64_t>(n);
}

// Fixture with one valid payload and two broken ones in a temporary directory. A fatal failure in
// SetUp keeps the test body from running without its payload.
class PayloadList : public testing::Test {
protected:
    void SetUp() override
    {
        dir = pbzt::temp_dir();
        pbz = dir + "/p.pbz";
        // A real header: "pbz", the decoder key, the block size.
        ASSERT_EQ(sh("printf 'payload bytes' | " + std::string(PBZFILTER_PATH) + " -e -b 64k > " + quote(pbz)), 0);
        // Starts like a payload but has '?' as its decoder key. At 13 bytes it is just over the
        // 12-byte minimum, so parsing gets as far as the key and does not stop at the length.
        Bytes other = {'p', 'b', 'z', '?', 0, 0, 0, 0, 0, 1, 0, 0, 'x'};
        write_file(dir + "/badkey", other);
        write_file(dir + "/notpbz", Bytes(64, 'z'));
    }
    void TearDown() override { sh("rm -rf " + quote(dir)); }
    // Parses `text` into `list` and puts the captured log into `log`. The caller passes a zeroed
    // list and has to free it, also when the parse fails.
    int parse(const std::string &text, ArchivePayloadList *list, std::string *log)
    {
        Text t{text, 0};
        LogCapture capture;
        // Keeps the standard error out of the test output. The text is dropped, since the messages
        // checked come from the LogCapture.
        testing::internal::CaptureStderr();
        int rc = parsePayloadList(text_read, &t, list, 2);
        testing::internal::GetCapturedStderr();
        *log = capture.all();
        return rc;
    }
    std::string dir, pbz;
};

TEST_F(PayloadList, Lines)
{
    struct Row {
        const char *name;
        std::string text;
        int rc;
        size_t count;
        std::string message;  // in the log when failing
    };
    const std::string f = "file=\"" + pbz + "\"";
    // The payload's real length, used for the limits: an offset equal to it leaves nothing to
    // read, and offset 1 with this size ends one byte past the file.
    const std::string size = std::to_string(pbzt::read_file(pbz).size());
    // 2^32 + 1 cut to 32 bits would be 1 and look valid, so it must be refused before any
    // narrowing; 2^31 - 1 is the largest count accepted. In the long lines, the path item takes 10
    // characters and spaces fill up the rest, to 4095 (accepted) and 4096 (refused).
    const std::vector<Row> rows = {
        {"comments and blanks", "# a list\n\n   \n\t# more\n", 0, 0, ""},
        {"trailing comma, path /usr/", f + ", path = \"/usr/\", size=12,\n", 0, 1, ""},
        {"two lines, last without line feed", f + ",path=\"/\"\n" + f + ",path=\"/b\",prune=2", 0, 2, ""},
        {"number ending the line", f + ",path=\"/a\",size=12", 0, 1, ""},
        {"comment after a value", f + ",path=\"/a\" # note\n", 0, 1, ""},
        {"key repeated", "file=\"/nonexistent\"," + f + ",path=\"/a\"\n", 0, 1, ""},
        {"unknown key", f + ",path=\"/a\",colour=1\n", -1, 0, "parse failed: "},
        {"sign", f + ",path=\"/a\",offset=+1\n", -1, 0, "parse failed: "},
        {"empty item", f + ",,path=\"/a\"\n", -1, 0, "parse failed: "},
        {"number for a text key", "file=12,path=\"/a\"\n", -1, 0, "parse failed: "},
        {"text for a number key", f + ",path=\"/a\",size=\"12\"\n", -1, 0, "parse failed: "},
        {"unterminated quote", f + ",path=\"/a\n", -1, 0, "parse failed: "},
        {"no file", "path=\"/a\"\n", -1, 0, "invalid file: "},
        {"file is a directory", "file=\"" + dir + "\",path=\"/a\"\n", -1, 0, "invalid file: "},
        {"no path", f + "\n", -1, 0, "missing path: "},
        {"relative path", f + ",path=\"a/b\"\n", -1, 0, "missing path: "},
        {"offset at the end", f + ",path=\"/a\",offset=" + size + "\n", -1, 0, "invalid offset: "},
        {"11 bytes", f + ",path=\"/a\",size=11\n", -1, 0, "payload is too short: "},
        {"range past the end", f + ",path=\"/a\",offset=1,size=" + size + "\n", -1, 0,
         "payload range past end of file: "},
        {"prune 2^32 + 1", f + ",path=\"/a\",prune=4294967297\n", -1, 0, "invalid prune: "},
        {"prune 2^31", f + ",path=\"/a\",prune=2147483648\n", -1, 0, "invalid prune: "},
        {"prune 2^31 - 1", f + ",path=\"/a\",prune=2147483647\n", 0, 1, ""},
        {"not pbz", "file=\"" + dir + "/notpbz\",path=\"/a\"\n", -1, 0, "invalid payload format: "},
        {"unknown decoder key", "file=\"" + dir + "/badkey\",path=\"/a\"\n", -1, 0, "invalid decoder key: ?"},
        {"good line, then a bad one", f + ",path=\"/a\"\nfile=\"\",path=\"/b\"\n", -1, 1, "invalid file: "},
        {"line of 4095 characters", f + ",path=\"/a\"" + std::string(4095 - f.size() - 10, ' ') + "\n", 0, 1, ""},
        {"4096 characters, no line feed", f + ",path=\"/a\"" + std::string(4096 - f.size() - 10, ' '), -1, 0,
         "parsing line"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ArchivePayloadList list{};
        std::string log;
        EXPECT_EQ(parse(r.text, &list, &log), r.rc) << log;
        // Checked for failures too: a good line before a bad one stays in the list, so the count
        // is then 1.
        EXPECT_EQ(list.count, r.count);
        if (!r.message.empty()) {
            EXPECT_NE(log.find(r.message), std::string::npos) << log;
        }
        // Needed after a failed parse as well, because the records read before the bad line are
        // still in the list.
        freeArchivePayloadList(&list);
    }
}

TEST_F(PayloadList, Records)
{
    ArchivePayloadList list{};
    std::string log;
    const std::string f = "file=\"" + pbz + "\"";
    std::string text = f + ", path = \"/usr/\", size=12,\n" + f + ",path=\"/\",prune=3\n";
    // With the two lines above this makes 202 records, so a list that starts out zeroed has to
    // grow while it keeps the earlier ones intact.
    for (int i = 0; i < 200; i++)
        text += f + ",path=\"/n" + std::to_string(i) + "\"\n";
    ASSERT_EQ(parse(text, &list, &log), 0) << log;
    ASSERT_EQ(list.count, 202u);
    // The trailing slash of "/usr/" is removed and the length is that of the shortened path. A
    // lone "/" must survive the same treatment, which the second record checks.
    EXPECT_STREQ(list.payloads[0].path, "/usr");
    EXPECT_EQ(list.payloads[0].pathLength, 4u);
    EXPECT_EQ(list.payloads[0].offset, 0u);
    EXPECT_EQ(list.payloads[0].size, 12u);
    EXPECT_STREQ(list.payloads[1].path, "/");
    EXPECT_EQ(list.payloads[1].prune, 3);
    // Without a size in the line, the record covers the whole file.
    EXPECT_EQ(list.payloads[1].size, pbzt::read_file(pbz).size());
    EXPECT_GE(list.payloads[1].decoder, 0);
    // Index 201 is the last of the generated lines: 2 records before them, then n0 to n199.
    EXPECT_STREQ(list.payloads[201].path, "/n199");
    EXPECT_GE(list.capacity, 202u);
    freeArchivePayloadList(&list);
}

} // namespace
