// The message framework in the converter's profile: catalogue, text and XML
// printers, positional formats, questions and the log redirection.
#include "hfs/hfs_messages/hfs_messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Collects whatever the write callback receives. It is shared by the whole file, so a test that
// checks several prints through one context clears it between them.
std::string g_out;

void capture(msg_ctx *, const char *text)
{
    g_out += text;
}

// Owns one message context for a test's scope. Construction also empties g_out, so each block that
// declares a Ctx starts with no captured output.
struct Ctx {
    msg_ctx *ctx;
    // Format 1 selects text and 2 selects XML. Answer 0 puts the question to the input, 1 answers
    // no and 2 answers yes.
    explicit Ctx(uint32_t format, uint32_t answer = 0) : ctx(msg_ctx_create(&hfs2zemt_msg_profile))
    {
        g_out.clear();
        msg_set_write_callback(ctx, capture);
        msg_set_output(ctx, format);
        msg_set_answer(ctx, answer);
    }
    ~Ctx() { msg_ctx_destroy(ctx); }
};

std::string tmpdir()
{
    char tmpl[] = "/tmp/zemt_msg_XXXXXX";
    // mkdtemp fills in the X's in place, so the template must be a writable array. The returned
    // string is a copy and outlives it.
    return mkdtemp(tmpl);
}

// Every fragment must be a well-formed XML document on its own.
void expect_xmllint_accepts(const std::vector<std::string> &fragments)
{
    // GTEST_SKIP returns from this helper only and marks the running test as skipped. Checks the
    // caller made earlier have already run.
    if (system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint not installed";
    std::string dir = tmpdir();
    std::string cmd = "xmllint --noout";
    for (size_t i = 0; i < fragments.size(); i++) {
        std::string p = dir + "/f" + std::to_string(i) + ".xml";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // xmllint opens it.
        std::ofstream(p) << fragments[i];
        cmd += " " + p;
    }
    EXPECT_EQ(system((cmd + " 2>&1").c_str()), 0) << cmd;
    system(("rm -rf " + dir).c_str());
}

TEST(MsgConverter, DefaultTableSortedAndFound)
{
    Ctx c(1);
    ASSERT_NE(c.ctx, nullptr);
    EXPECT_EQ(c.ctx->entry_count, 5);
    for (uint32_t n : {999u, 1001u, 1002u, 1003u, 1004u})
        ASSERT_NE(msg_lookup(c.ctx, n), nullptr) << n;
    // 1000 lies inside the range of numbers present, so the lookup must report a gap and not hand
    // back a neighbour.
    EXPECT_EQ(msg_lookup(c.ctx, 1000), nullptr);
    EXPECT_EQ(msg_type_of(c.ctx, 1003), 4u);
    // Type 0 stands for "no such message", both for an unknown number and for a null context.
    EXPECT_EQ(msg_type_of(c.ctx, 7), 0u);
    EXPECT_EQ(msg_type_of(nullptr, 1001), 0u);

    // A second table interleaves; an empty one changes nothing.
    static const msg_entry extra[] = {{1000, "x", 2, 0, 0, nullptr}, {5, "y", 6, 0, 0, nullptr}, {0, nullptr, 0, 0, 0, nullptr}};
    // A row with number 0 and a null format ends a table, so this one holds nothing but its
    // terminator.
    static const msg_entry empty[] = {{0, nullptr, 0, 0, 0, nullptr}};
    EXPECT_EQ(msg_ctx_add_table(c.ctx, extra), 0);
    EXPECT_EQ(msg_ctx_add_table(c.ctx, empty), 0);
    EXPECT_EQ(msg_ctx_add_table(c.ctx, nullptr), 0);
    EXPECT_EQ(c.ctx->entry_count, 7);
    // The strict comparison checks order and uniqueness together: 5 has to land before 999, and
    // 1000 between 999 and 1001.
    for (int i = 1; i < c.ctx->entry_count; i++)
        EXPECT_LT(c.ctx->entries[i - 1]->number, c.ctx->entries[i]->number);
    EXPECT_STREQ(msg_lookup(c.ctx, 5)->format, "y");

    std::vector<uint32_t> seen;
    // The callback is a plain function pointer, so the lambda captures nothing and reaches the
    // vector through the void pointer.
    msg_ctx_for_each(c.ctx, [](msg_ctx *, const msg_entry *r, void *a) {
        static_cast<std::vector<uint32_t> *>(a)->push_back(r->number);
    }, &seen);
    EXPECT_EQ(seen, (std::vector<uint32_t>{5, 1000, 1001, 1002, 1003, 1004}));  // 999 has no text
}

TEST(MsgConverter, NullContext)
{
    EXPECT_EQ(hfsPrint(nullptr, 1001, "a", "b"), -1);
    EXPECT_EQ(msg_set_output(nullptr, 1), -1);
    EXPECT_EQ(msg_set_answer(nullptr, 1), -1);
    EXPECT_EQ(msg_lookup(nullptr, 1001), nullptr);
    EXPECT_EQ(msg_ask(nullptr, "q?"), 0);
    // The next two calls return nothing to check; they pass by coming back without a crash.
    msg_print(nullptr, "x");
    msg_ctx_destroy(nullptr);
    EXPECT_EQ(msg_ctx_create(nullptr), nullptr);
}

TEST(MsgConverter, TextForm)
{
    Ctx c(1);
    EXPECT_EQ(hfsPrint(c.ctx, 1001, "hfs2zemt", "1.2"), 0);
    // The three leading spaces are not part of the catalogue format: the XML form of the same
    // message, checked in XmlFragments, has none.
    EXPECT_EQ(g_out, "   Executing hfs2zemt (version 1.2).\n");
    g_out.clear();
    // The result is 0 although nothing is written, so a caller cannot tell from it whether text
    // came out.
    EXPECT_EQ(hfsPrint(c.ctx, 1002, 50), 0);  // progress: nothing in text
    EXPECT_EQ(hfsPrint(c.ctx, 999, "raw %d", 1), 0);  // raw rows never print here
    EXPECT_EQ(g_out, "");

    // FAIL rows get "** ", others no prefix.
    static const msg_entry rows[] = {{7, "bad %s", 6, 0, 1, nullptr}, {8, "stat", 5, 0, 0, nullptr}, {0, nullptr, 0, 0, 0, nullptr}};
    msg_ctx_add_table(c.ctx, rows);
    hfsPrint(c.ctx, 7, "thing");
    hfsPrint(c.ctx, 8);
    EXPECT_EQ(g_out, "** bad thing\nstat\n");

}

// msg_format_text on a raw row through a helper taking "..." like hfsPrint.
char *format_row(msg_ctx *ctx, const msg_entry *row, ...)
{
    va_list ap;
    // The variable arguments start right after row. For the raw row 999 the first of them is
    // itself the format string, followed by that format's own arguments.
    va_start(ap, row);
    char *t = msg_format_text(ctx, row, ap);
    va_end(ap);
    return t;
}

TEST(MsgConverter, RawRowFormat)
{
    Ctx c(1);
    const msg_entry *raw = msg_lookup(c.ctx, 999);
    char *t = format_row(c.ctx, raw, "n=%d %s", 4, "x");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "n=4 x");
    free(t);
    // The cast gives the variable argument the type a format string is read as. A null format
    // yields a null result, so there is nothing to free.
    EXPECT_EQ(format_row(c.ctx, raw, static_cast<const char *>(nullptr)), nullptr);
}

TEST(MsgConverter, FixedBufferAndHeapPaths)
{
    Ctx c(1);
    // With the terminator these need 1024, 1025 and 5001 bytes: one that just fits 1024 bytes, one
    // that just misses, and one far beyond.
    for (size_t len : {1023u, 1024u, 5000u}) {
        g_out.clear();
        std::string s(len, 'a');
        msg_print(c.ctx, "%s", s.c_str());
        EXPECT_EQ(g_out, s) << len;
    }
}

TEST(MsgConverter, Positional)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"Executing %s (version %s).", "Executing %1$@ (version %2$@)."},
        {"%d %%", "%1$@ %%"},
        {"no conversions", "no conversions"},
        {"%-10s|%5.2f|%lld|%zu", "%1$@|%2$@|%3$@|%4$@"},
        {"trailing %", "trailing %1$@"},
        {"trailing %-5", "trailing %1$@"},
        {"%%%d", "%%%1$@"},
        {"", ""},
    };
    // Flags, width, precision and length vanish with the conversion they belong to. "%%" is copied
    // and uses up no number, so "%%%d" gives "%%" followed by "%1$@". A lone or unfinished "%" at
    // the end still takes a number.
    for (const auto &k : cases) {
        char *p = msg_to_positional(k.in);
        ASSERT_NE(p, nullptr);
        EXPECT_STREQ(p, k.out) << k.in;
        free(p);
    }
    EXPECT_EQ(msg_to_positional(nullptr), nullptr);
    // Many conversions: the running number outgrows its reserved room.
    std::string many;
    for (int i = 0; i < 12000; i++)
        many += "%d";
    char *p = msg_to_positional(many.c_str());
    ASSERT_NE(p, nullptr);
    // Each two-character "%d" grows to as many as eight characters here. Finding number 12000
    // shows that the output was not cut short.
    EXPECT_NE(std::string(p).find("%12000$@"), std::string::npos);
    free(p);
}

TEST(MsgConverter, XmlFragments)
{
    Ctx c(2);
    std::vector<std::string> frags;
    g_out.clear();
    // The second argument holds all four characters that must come out as entities.
    hfsPrint(c.ctx, 1001, "hfs2zemt", "1.0 <&\">");
    // Arguments are consumed as key and value pairs, so the program name becomes the key and the
    // version its string, even though the format treats them as two separate values.
    EXPECT_EQ(g_out,
              "<plist version=\"1.0\">\n\t<dict>\n"
              "\t\t<key>hfs2zemt_msg_type</key> <string>INFORMATION</string>\n"
              "\t\t<key>hfs2zemt_verbosity</key> <integer>1</integer>\n"
              "\t\t<key>hfs2zemt_msg_number</key> <integer>1001</integer>\n"
              "\t\t<key>hfs2zemt_msg_string</key> <string>Executing %1$@ (version %2$@).</string>\n"
              "\t\t<key>parameters</key>\n\t\t<array>\n"
              "\t\t\t<key>hfs2zemt</key> <string>1.0 &lt;&amp;&quot;&gt;</string>\n"
              "\t\t</array>\n\t</dict>\n</plist>\n");
    frags.push_back(g_out);

    g_out.clear();
    hfsPrint(c.ctx, 1002, 42);
    EXPECT_EQ(g_out.find("verbosity"), std::string::npos);
    EXPECT_EQ(g_out.find("msg_number"), std::string::npos);
    EXPECT_NE(g_out.find("<key>hfs2zemt_msg_type</key> <string>PROGRESS</string>"), std::string::npos);
    // The progress value stands alone in the array, with no key before it.
    EXPECT_NE(g_out.find("\t\t\t<integer>42</integer>\n"), std::string::npos);
    frags.push_back(g_out);

    g_out.clear();
    const char *k = "k&<\"";
    // Variable arguments carry no type, so the numbers must be passed as 64-bit values to match
    // what is read. 1 << 40 does not fit in 32 bits, and a wrong width could spoil the pairs after
    // it; hence the check on the last one, "es".
    hfsPrint(c.ctx, 1003, k, int64_t(1) << 40, "sf", int64_t(-2), "ca", int64_t(3), "aa", int64_t(4), "ea", int64_t(5),
             "ba", int64_t(6), "ja", int64_t(7), "ta", int64_t(8), "cu", int64_t(9), "au", int64_t(10), "eu", int64_t(11),
             "tu", int64_t(12), "n_d", int64_t(13), "n_f", int64_t(14), "n_s", int64_t(15), "n_h", int64_t(16), "n_lf",
             int64_t(17), "n_le", int64_t(18), "n_ea", int64_t(19), "ss", int64_t(20), "es", int64_t(21));
    EXPECT_NE(g_out.find("<key>k&amp;&lt;&quot;</key> <integer>1099511627776</integer>"), std::string::npos);
    EXPECT_NE(g_out.find("<key>es</key> <integer>21</integer>"), std::string::npos);
    frags.push_back(g_out);

    g_out.clear();
    // This message mixes widths: the first four numbers are plain ints, the next five are 64-bit,
    // and the last value is a string.
    hfsPrint(c.ctx, 1004, "r", 1, "fs", 2, "fp", 3, "fl", -4, "d", int64_t(5) << 33, "d100", int64_t(6), "p", int64_t(7),
             "m", int64_t(8), "u", int64_t(9), "ft", "failed <here>");
    size_t pairs = 0;
    // Three tabs occur only before keys inside the parameter array; the outer keys have two.
    // Advancing by one moves the search past the match just counted.
    for (size_t at = 0; (at = g_out.find("\t\t\t<key>", at)) != std::string::npos; at++)
        pairs++;
    EXPECT_EQ(pairs, 10u);
    EXPECT_NE(g_out.find("<key>fl</key> <integer>-4</integer>"), std::string::npos);
    EXPECT_NE(g_out.find("<key>d</key> <integer>42949672960</integer>"), std::string::npos);
    EXPECT_NE(g_out.find("<key>ft</key> <string>failed &lt;here&gt;</string>"), std::string::npos);
    frags.push_back(g_out);

    // Path-like parameters use the dict form.
    static const uint32_t kinds[] = {3, 4, 3, 9};
    // The kinds run parallel to the arguments: 3 marks a plain string, used here for the keys, 4 a
    // path and 9 a file system type. The count of 4 covers keys and values, not the two
    // conversions in the format.
    static const msg_entry rows[] = {{2000, "%s %s", 6, 0, 4, kinds}, {0, nullptr, 0, 0, 0, nullptr}};
    msg_ctx_add_table(c.ctx, rows);
    g_out.clear();
    hfsPrint(c.ctx, 2000, "where", "/a&<\"b", "fs", "zemt");
    EXPECT_NE(g_out.find("<key>where</key> <dict><key>path</key> <string>/a&amp;&lt;&quot;b</string></dict>"),
              std::string::npos);
    EXPECT_NE(g_out.find("<key>fs</key> <dict><key>fstype</key> <string>zemt</string></dict>"), std::string::npos);
    frags.push_back(g_out);

    // Formats other than 1 and 2 print nothing.
    msg_set_output(c.ctx, 0);
    g_out.clear();
    EXPECT_EQ(hfsPrint(c.ctx, 1001, "a", "b"), 0);
    msg_set_output(c.ctx, 7);
    EXPECT_EQ(hfsPrint(c.ctx, 1001, "a", "b"), 0);
    EXPECT_EQ(g_out, "");

    // Comes last because it may skip the test, which must not hide the checks above.
    expect_xmllint_accepts(frags);
}

TEST(MsgConverterDeath, UnknownNumberIsAProgramError)
{
    // The statement runs in a child process, which must die with this text on its error stream.
    // Unlike msg_lookup, printing does not tolerate an unknown number.
    EXPECT_DEATH(
        {
            Ctx c(1);
            hfsPrint(c.ctx, 4242);
        },
        "msg != NULL");
}

int ask_with(msg_ctx *ctx, const char *input, bool closed = false)
{
    // The text is opened for reading only, so casting away const does no harm. /dev/null gives end
    // of file on the first read.
    FILE *in = closed ? fopen("/dev/null", "r") : fmemopen(const_cast<char *>(input), strlen(input), "r");
    int r = msg_ask_from(ctx, in, "Fix %s? ", "it");
    fclose(in);
    return r;
}

TEST(MsgConverter, Ask)
{
    {
        Ctx c(1);
        // "x" is neither yes nor no, so the question is put again; the capital Y is then accepted.
        EXPECT_EQ(ask_with(c.ctx, "x\nY\n"), 1);
        EXPECT_EQ(g_out, "Fix it? Fix it? ");
    }
    {
        Ctx c(1);
        EXPECT_EQ(ask_with(c.ctx, "nope\n"), 0);
        EXPECT_EQ(g_out, "Fix it? ");
    }
    {
        // End of input: the question is put eleven times, then "\n" and no.
        Ctx c(1);
        EXPECT_EQ(ask_with(c.ctx, "", true), 0);
        std::string want;
        for (int i = 0; i < 11; i++)
            want += "Fix it? ";
        EXPECT_EQ(g_out, want + "\n");
    }
    {
        // An overlong line is one answer, decided by its first byte.
        Ctx c(1);
        std::string in = "y" + std::string(5000, 'z') + "\n";
        EXPECT_EQ(ask_with(c.ctx, in.c_str()), 1);
        EXPECT_EQ(g_out, "Fix it? ");
    }
    {
        Ctx c(1, 2);
        // A preset answer is echoed after the question, and the empty input shows that no reply is
        // needed.
        EXPECT_EQ(ask_with(c.ctx, ""), 1);
        EXPECT_EQ(g_out, "Fix it? YES\n");
    }
    {
        Ctx c(1, 1);
        EXPECT_EQ(ask_with(c.ctx, ""), 0);
        EXPECT_EQ(g_out, "Fix it? NO\n");
    }
    for (uint32_t mode : {0u, 1u, 2u}) {
        Ctx c(2, mode);
        // In XML form nothing is asked: the waiting "y" is ignored, and only preset answer 2 gives
        // yes.
        EXPECT_EQ(ask_with(c.ctx, "y\n"), mode == 2 ? 1 : 0) << mode;
        EXPECT_EQ(g_out, "");
    }
}

TEST(MsgConverter, RedirectLog)
{
    std::string dir = tmpdir();
    std::string log = dir + "/hfs2zemt.log";
    std::string target = dir + "/target";
    std::ofstream(target) << "keep";
    // The target is an ordinary file, so a refusal can only be due to the link. Its contents are
    // checked at the end to show it was not emptied through the link.
    symlink(target.c_str(), (dir + "/link").c_str());
    mkdir((dir + "/adir").c_str(), 0755);
    // Nobody reads this fifo, so a plain blocking open for writing would hang the child, and the
    // parent in waitpid.
    mkfifo((dir + "/fifo").c_str(), 0644);

    // Run in a child: the redirection moves the process's standard streams.
    auto in_child = [](const std::string &path) {
        // Text still buffered at the fork would be duplicated in the child, whose own flush would
        // then write it into the log.
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            msg_ctx *ctx = msg_ctx_create(&hfs2zemt_msg_profile);
            msg_set_output(ctx, 1);
            int fd = open("/dev/null", O_WRONLY);
            dup2(fd, 1);  // the report's destination
            int r = msg_redirect_log_to(ctx, path.c_str());
            printf("to the log\n");
            // _exit does not flush stdio, so the line would be lost without this.
            fflush(stdout);
            hfsPrint(ctx, 1001, "p", "v");
            _exit(r == 0 ? 0 : 1);
        }
        int st;
        waitpid(pid, &st, 0);
        return WEXITSTATUS(st);
    };
    std::ofstream(log) << "old contents\n";
    EXPECT_EQ(in_child(log), 0);
    std::stringstream got;
    got << std::ifstream(log).rdbuf();
    EXPECT_EQ(got.str(), "to the log\n");  // emptied, and the report went elsewhere
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // With the old file gone, the next run has to create the log, which brings its creation mode
    // under test.
    unlink(log.c_str());
    EXPECT_EQ(in_child(log), 0);
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    for (const char *bad : {"/link", "/adir", "/fifo"})
        EXPECT_EQ(in_child(dir + bad), 1) << bad;
    std::stringstream kept;
    kept << std::ifstream(target).rdbuf();
    EXPECT_EQ(kept.str(), "keep");
    system(("rm -rf " + dir).c_str());
}

} // namespace

namespace {

// Kept apart from g_out so that log text and report text cannot be confused.
std::string g_logged;
void log_to_string(msg_ctx *, const char *text) { g_logged += text; }

TEST(MsgConverter, LogNeedsWriterAndTarget)
{
    Ctx c(1);
    g_logged.clear();
    msg_log(c.ctx, "a %d\n", 1);  // neither
    msg_set_log_writer(c.ctx, log_to_string);
    msg_log(c.ctx, "b %d\n", 2);  // no target
    int target;
    // Only the address matters: it makes the target non-null, and log_to_string never looks at it.
    c.ctx->log_target = &target;
    msg_log(c.ctx, "c %d\n", 3);
    EXPECT_EQ(g_logged, "c 3\n");
    // The converter has no log pass: catalogue messages go to the report only.
    hfsPrint(c.ctx, 1001, "p", "v");
    EXPECT_EQ(g_logged, "c 3\n");
}

} // namespace
