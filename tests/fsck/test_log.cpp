// Console and log output: prefixes, the warning cap, debug lines, the log's
// stamps, its refusal of anything but a regular file, and buffered mode.
#include "tools/fsck_zemt/fsck_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "hfs/hfs_messages/hfs_messages.h"
#include "tools/fsck_zemt/fsck_messages.h"

namespace {

// Prints through the fsck_print family and compares what reaches stderr with what is read back
// from the log file. The fixture points FSCK_ZEMT_LOG at a path in a new temporary directory and
// resets the global run state before and after each test. The completion stamp comes with
// fsck_run_reset, which also brings out text still held in buffered mode, so tests reset first and
// read the log afterwards. The signal test works in a forked child, since the signal ends the
// process.
std::string slurp(const std::string &p)
{
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
}

// Matches do not overlap, because the search goes on behind the last hit: "aa" is found once in
// "aaa". The needle must not be empty, or the position would not advance and the loop would not
// end.
size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = 0; (at = hay.find(needle, at)) != std::string::npos; at += needle.size())
        n++;
    return n;
}

class Log : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zemt_fsck_log_XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/fsck.log";
        // Has to be set before anything is printed, since printing is what opens the log.
        setenv("FSCK_ZEMT_LOG", path.c_str(), 1);
        fsck_run_reset();
    }
    void TearDown() override
    {
        fsck_run_reset();
        system(("rm -rf " + dir).c_str());
    }
    std::string dir, path;
};

TEST_F(Log, LinesPrefixesAndStamps)
{
    testing::internal::CaptureStderr();
    // No device name is set yet, so the log files this line under UNKNOWN-DEV. The console line
    // carries no device prefix at all.
    fsck_print("before the name %d\n", 1);
    fsck_run().device_name = "/dev/rdisk3";
    fsck_error("bad %s\n", "thing");
    fsck_warn("odd\n");
    // With debug still 0 the line is dropped from the console and from the log, which is checked
    // further down.
    fsck_debug("hidden\n");
    fsck_run().debug = 1;
    fsck_debug("shown\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "before the name 1\nerror: bad thing\nwarning: odd\nshown\n");
    fsck_run_reset();
    std::string log = slurp(path);
    // rfind with position 0 can match only at the very start, so this is a prefix test: the start
    // stamp must come before any line.
    EXPECT_EQ(log.rfind("\nUNKNOWN-DEV: fsck_zemt started at ", 0), 0u) << log;
    EXPECT_NE(log.find("UNKNOWN-DEV: before the name 1\n"), std::string::npos);
    EXPECT_NE(log.find("/dev/rdisk3: error: bad thing\n"), std::string::npos);
    EXPECT_NE(log.find("/dev/rdisk3: warning: odd\n"), std::string::npos);
    EXPECT_EQ(log.find("hidden"), std::string::npos);
    EXPECT_NE(log.find("/dev/rdisk3: fsck_zemt completed at "), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // umask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // The log is created with mode 0644 less the umask: 022 leaves 0644, while 077 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(mask));
}

// Of 60 warnings the first 50 are printed and w51 onwards are dropped. The cap counts warnings
// alone, so the error that follows still comes out.
TEST_F(Log, WarningCapKeepsErrors)
{
    testing::internal::CaptureStderr();
    for (int i = 1; i <= 60; i++)
        fsck_warn("w%d\n", i);
    fsck_error("after\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "warning: "), 50u);
    EXPECT_NE(err.find("warning: w50\n"), std::string::npos);
    EXPECT_EQ(err.find("warning: w51\n"), std::string::npos);
    EXPECT_NE(err.find("error: after\n"), std::string::npos);
    fsck_run_reset();
    // The cap holds for the log as well; the dropped ten are not kept there.
    EXPECT_EQ(count(slurp(path), "warning: "), 50u);
}

TEST_F(Log, CatalogueMessagesReachTheLogOnly)
{
    msg_ctx *m = msg_ctx_create(&fsck_msg_profile);
    msg_ctx_add_table(m, fsck_msg_table);
    // Silences the console form while the log writer still receives the text, and the log writer
    // adds the device prefix.
    msg_set_output(m, FSCK_OUTPUT_NONE);
    msg_set_log_writer(m, msg_log_writer);
    fsck_run().device_name = "dev0";
    testing::internal::CaptureStderr();
    msg_print_number(m, 203);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    msg_ctx_destroy(m);
    fsck_run_reset();
    EXPECT_NE(slurp(path).find("dev0: ** Checking the object map.\n"), std::string::npos);
}

TEST_F(Log, OnlyARegularFileIsUsed)
{
    std::string target = dir + "/target";
    std::ofstream(target) << "untouched";
    std::string link = dir + "/link", sub = dir + "/sub", fifo = dir + "/fifo";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The link leads to a regular file and is refused all the same. A plain write-only open of a
    // FIFO with no reader would block, so this also shows that printing does not hang.
    for (const std::string &bad : {link, sub, fifo, std::string("/dev/null")}) {
        // Clears what the previous path left behind, so that the new value of the variable is
        // looked at.
        fsck_run_reset();
        setenv("FSCK_ZEMT_LOG", bad.c_str(), 1);
        testing::internal::CaptureStderr();
        fsck_print("line\n");
        fsck_print("line\n");  // each print retries the open
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "line\nline\n") << bad;
        EXPECT_EQ(fsck_run().log, nullptr) << bad;
        // A refused log must not count as set up, or later prints would not try again.
        EXPECT_FALSE(fsck_run().setup_done) << bad;
    }
    // The link was not followed: nothing was added to the file behind it, nor was it truncated.
    EXPECT_EQ(slurp(target), "untouched");
    // Empty means the default, never the current directory.
    setenv("FSCK_ZEMT_LOG", "", 1);
    EXPECT_STREQ(fsck_log_path(), "/var/log/fsck_zemt.log");
}

TEST_F(Log, BufferedModeWritesThroughItsThread)
{
    fsck_run().buffered_mode = true;
    fsck_run().device_name = "bufdev";
    testing::internal::CaptureStderr();
    // Enough text to keep the thread busy; the first and the last line are both looked for, so a
    // lost tail would show.
    for (int i = 0; i < 2000; i++)
        fsck_print("line %d of buffered text\n", i);
    fsck_warn("last\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");  // buffered text goes to the log only
    // Must come before the log is read: until the reset has finished, part of the text may not be
    // in the file yet.
    fsck_run_reset();
    std::string log = slurp(path);
    EXPECT_NE(log.find("fsck_zemt started at "), std::string::npos);
    EXPECT_NE(log.find("bufdev: line 0 of buffered text\n"), std::string::npos);
    EXPECT_NE(log.find("bufdev: line 1999 of buffered text\n"), std::string::npos);
    EXPECT_NE(log.find("bufdev: warning: last\n"), std::string::npos);
    EXPECT_NE(log.find("fsck_zemt completed at "), std::string::npos);
}

TEST_F(Log, SignalInBufferedModeEndsWithTheSignalNumber)
{
    // Text left in the stdio buffers would be copied into the child by fork and could be written
    // twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        fsck_run().buffered_mode = true;
        fsck_print("some text\n");
        raise(SIGTERM);
        // Reached only if the signal did not end the child; status 0 then fails the comparison in
        // the parent.
        _exit(0);
    }
    int st;
    waitpid(pid, &st, 0);
    // The child must exit by itself with the signal number as its status, 15 for SIGTERM, and not
    // be killed by the signal.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), SIGTERM);
}

} // namespace
