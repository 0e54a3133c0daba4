// The checker's build of the message framework: every catalogue row in
// every output form, the log pass and the checker's question conventions.
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_messages.h"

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

// Prints the checker's message table through the message framework and compares the exact text of
// every output form. A Ctx sets up a context whose two callbacks append to these strings, so the
// printed form and the log text can be looked at separately. print_row gives a row arguments that
// suit its parameter types, which lets whole-table tests walk the rows from all_rows. Questions
// are answered from memory through ask_with, and the last test leaves the callback out to reach
// the framework's own writer through a pipe.
std::string g_out, g_log;

// Text is appended, so a test that prints several messages on one context clears g_out in between.
void capture(msg_ctx *, const char *text) { g_out += text; }
void capture_log(msg_ctx *, const char *text) { g_log += text; }

// Owns one message context. The constructor empties the shared strings, so a second Ctx made while
// the first is in use would wipe its text. An answer of 0 presets nothing, 1 presets no and 2
// presets yes.
struct Ctx {
    msg_ctx *ctx;
    explicit Ctx(uint32_t format, uint32_t answer = 0) : ctx(msg_ctx_create(&fsck_msg_profile))
    {
        g_out.clear();
        g_log.clear();
        msg_ctx_add_table(ctx, fsck_msg_table);
        msg_set_write_callback(ctx, capture);
        msg_set_log_writer(ctx, capture_log);
        msg_set_output(ctx, format);
        msg_set_answer(ctx, answer);
    }
    ~Ctx() { msg_ctx_destroy(ctx); }
};

// Print a row with arguments that fit its parameter types (at most two).
int print_row(msg_ctx *ctx, const msg_entry *row, const char *s0 = "/dev/disk0s1&<\"x", const char *s1 = "1.0")
{
    // The arguments pass through a variable argument list, so the number and types given here must
    // agree with the row; the compiler cannot check them.
    if (row->param_count == 0)
        return msg_print_number(ctx, row->number);
    // A percent parameter is read as an integer; any other single parameter is given a string.
    if (row->param_count == 1)
        return row->param_types[0] == MSG_PARAM_PERCENT ? msg_print_number(ctx, row->number, 37)
                                                         : msg_print_number(ctx, row->number, s0);
    // Only the second parameter's type is looked at, so a row with two parameters must take a
    // string first.
    if (row->param_types[1] == MSG_PARAM_INT)
        return msg_print_number(ctx, row->number, s0, 3);
    return msg_print_number(ctx, row->number, s0, s1);
}

// The pointers are borrowed from the context, so they are used only while it lives.
std::vector<const msg_entry *> all_rows(msg_ctx *ctx)
{
    std::vector<const msg_entry *> rows;
    for (int i = 0; i < ctx->entry_count; i++)
        rows.push_back(ctx->entries[i]);
    return rows;
}

TEST(MsgChecker, CatalogueComplete)
{
    Ctx c(1);
    std::vector<uint32_t> nums;
    for (auto *r : all_rows(c.ctx))
        nums.push_back(r->number);
    // 99, 101 to 119, 201 to 209 and 301 to 310: 39 numbers. The vectors are compared as a whole,
    // so an added, missing, repeated or reordered row fails.
    std::vector<uint32_t> want = {99};
    for (uint32_t n = 101; n <= 119; n++)
        want.push_back(n);
    for (uint32_t n = 201; n <= 209; n++)
        want.push_back(n);
    for (uint32_t n = 301; n <= 310; n++)
        want.push_back(n);
    EXPECT_EQ(nums, want);
    // An unknown number and a null context are both reported as -1, without printing.
    EXPECT_EQ(msg_print_number(c.ctx, 4242), -1);
    EXPECT_EQ(msg_print_number(nullptr, 101), -1);
    EXPECT_EQ(msg_get_output(nullptr), 0);
    EXPECT_EQ(msg_get_level(nullptr), -1);
    EXPECT_EQ(msg_set_level(c.ctx, 3), 0);
    EXPECT_EQ(msg_get_level(c.ctx), 3);
}

TEST(MsgChecker, TextFormAndLogPass)
{
    // The default argument contains &, < and a quote, which shows that the text form passes them
    // on unescaped.
    struct Case {
        uint32_t number;
        const char *text;
    } cases[] = {
        {201, "** Checking the container superblock.\n"},
        {301, "   Container superblock is invalid.\n"},
        {104, "** The volume /dev/disk0s1&<\"x appears to be OK.\n"},
        {106, "** The volume /dev/disk0s1&<\"x could not be verified completely.\n"},
        {113, "   File/folder /dev/disk0s1&<\"x may be damaged.\n"},
        {115, "** The volume /dev/disk0s1&<\"x could not be repaired after 3 attempts.\n"},
        {118, "   Executing /dev/disk0s1&<\"x (version 1.0).\n"},
        {119, ""},  // progress: never in text form
    };
    for (const auto &k : cases) {
        Ctx c(1);
        // Row 119 must return 0 too: having no text form is not an error.
        EXPECT_EQ(print_row(c.ctx, msg_lookup(c.ctx, k.number)), 0);
        EXPECT_EQ(g_out, k.text) << k.number;
        EXPECT_EQ(g_log, k.text) << k.number;  // the log gets the text form too
    }
    // Format 4: the log only.
    Ctx c(FSCK_OUTPUT_NONE);
    msg_print_number(c.ctx, 201);
    EXPECT_EQ(g_out, "");
    EXPECT_EQ(g_log, "** Checking the container superblock.\n");
}

TEST(MsgChecker, GuiForm)
{
    Ctx c(FSCK_OUTPUT_GUI);
    msg_print_number(c.ctx, 104, "/dev/rdisk2");
    // The form is a type letter, the quoted text and the parameter count, then one line for each
    // parameter.
    EXPECT_EQ(g_out, "(S,\"The volume %1$@ appears to be OK.\",1)\n/dev/rdisk2\n");
    g_out.clear();
    msg_print_number(c.ctx, 119, 40);
    EXPECT_EQ(g_out, "(40 %)\n");
    g_out.clear();
    // As each parameter has a line of its own, a line break inside one would shift those after it.
    // Control characters are therefore replaced: "v\nol\x1b" becomes "v?ol?".
    msg_print_number(c.ctx, 115, "v\nol\x1b", 2);
    EXPECT_EQ(g_out, "(E,\"The volume %1$@ could not be repaired after %2$@ attempts.\",2)\nv?ol?\n2\n");
    g_out.clear();
    msg_print_number(c.ctx, 301);
    EXPECT_EQ(g_out, "(E,\"Container superblock is invalid.\",0)\n");
}

TEST(MsgChecker, XmlFormEveryRowParses)
{
    Ctx c(FSCK_OUTPUT_XML);
    // A progress message carries just its type and the number, without verbosity, message number
    // or text.
    msg_print_number(c.ctx, 119, 12);
    EXPECT_EQ(g_out,
              "<plist version=\"1.0\">\n\t<dict>\n\t\t<key>fsck_msg_type</key> <string>PROGRESS</string>\n"
              "\t\t<key>parameters</key>\n\t\t<array>\n\t\t\t<integer>12</integer>\n\t\t</array>\n\t</dict>\n</plist>\n");
    g_out.clear();
    msg_print_number(c.ctx, 104, "/a&b");
    EXPECT_EQ(g_out,
              "<plist version=\"1.0\">\n\t<dict>\n\t\t<key>fsck_msg_type</key> <string>SUCCESS</string>\n"
              "\t\t<key>fsck_verbosity</key> <integer>0</integer>\n"
              "\t\t<key>fsck_msg_number</key> <integer>104</integer>\n"
              "\t\t<key>fsck_msg_string</key> <string>The volume %1$@ appears to be OK.</string>\n"
              "\t\t<key>parameters</key>\n\t\t<array>\n"
              "\t\t\t<dict><key>volumename</key> <string>/a&amp;b</string></dict>\n"
              "\t\t</array>\n\t</dict>\n</plist>\n");

    char tmpl[] = "/tmp/zemt_fsck_xml_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::vector<std::string> files;
    for (auto *row : all_rows(c.ctx)) {
        if (row->type == 1)
            continue;  // raw rows never reach a printer
        // Each file must hold exactly one property list, so the text of the previous row is
        // removed.
        g_out.clear();
        // The default string has characters that are special in XML, so a row that failed to
        // escape them would not parse below.
        ASSERT_EQ(print_row(c.ctx, row), 0) << row->number;
        ASSERT_NE(g_out, "") << row->number;
        files.push_back(dir + "/m" + std::to_string(row->number) + ".xml");
        std::ofstream(files.back()) << g_out;
    }
    // Both parsers are optional: where one is not installed its check is skipped and the exact
    // comparisons above still stand.
    if (system("command -v xmllint >/dev/null 2>&1") == 0) {
        std::string cmd = "xmllint --noout";
        for (auto &f : files)
            cmd += " " + f;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    if (system("command -v python3 >/dev/null 2>&1") == 0) {
        // The script stands inside single quotes for the shell, so it uses double quotes only. A
        // parse error or a failed assert gives a status other than 0.
        std::string cmd = "python3 -c 'import plistlib,sys\n"
                          "for f in sys.argv[1:]:\n"
                          "  d=plistlib.load(open(f,\"rb\"))\n"
                          "  assert \"fsck_msg_type\" in d, f\n'";
        for (auto &f : files)
            cmd += " " + f;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    system(("rm -rf " + dir).c_str());
}

// Returns 1 for yes, 0 for no and -1 when the question cannot be asked. The cast does no harm
// because the stream is opened for reading.
int ask_with(msg_ctx *ctx, const char *input)
{
    FILE *in = fmemopen(const_cast<char *>(input), strlen(input), "r");
    int r = msg_ask_from(ctx, in, "Fix object checksum (block %llu)? ", 7ull);
    fclose(in);
    return r;
}

TEST(MsgChecker, AskCannotAskInMachineForms)
{
    for (uint32_t f : {FSCK_OUTPUT_GUI, FSCK_OUTPUT_XML}) {
        Ctx c(f);
        // A "y" is waiting in the input, yet the result is -1: without a preset answer these forms
        // do not take a reply. A preset answer decides even with no input.
        EXPECT_EQ(ask_with(c.ctx, "y\n"), -1);
        msg_set_answer(c.ctx, 2);
        EXPECT_EQ(ask_with(c.ctx, ""), 1);
        msg_set_answer(c.ctx, 1);
        EXPECT_EQ(ask_with(c.ctx, ""), 0);
        EXPECT_EQ(g_out, "");
    }
    Ctx c(1);
    // The empty line is no answer, so the question is printed again and "n" then settles it as 0.
    EXPECT_EQ(ask_with(c.ctx, "\nn\n"), 0);
    EXPECT_EQ(g_out, "Fix object checksum (block 7)? Fix object checksum (block 7)? ");
    EXPECT_EQ(g_log, "");  // questions are not part of the log pass
}

TEST(MsgChecker, DefaultWriterUsesStreamOrStdout)
{
    // No write callback is set here, unlike in Ctx, so the framework's default writer does the
    // work.
    msg_ctx *ctx = msg_ctx_create(&fsck_msg_profile);
    msg_set_output(ctx, 1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(msg_set_output_fd(ctx, fds[1]), 0);
    EXPECT_EQ(ctx->flags & 1u, 1u);
    msg_print_number(ctx, 101);
    // Zeroed, and one byte is held back in the read, so the text is always terminated.
    char buf[64] = {};
    // The write end is still open, so this would wait forever if the message were left in the
    // stream's buffer.
    ASSERT_GT(read(fds[0], buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "** Checking volume.\n");
    fclose(ctx->report_stream);
    close(fds[0]);
    msg_ctx_destroy(ctx);
}

} // namespace
