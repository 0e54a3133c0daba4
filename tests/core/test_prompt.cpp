// The pre-release warning on a pseudo-terminal and on pipes.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "nx/prompt.h"

namespace {

const std::string kText =
    "WARNING: You are using a pre-release version of the Tazel File System called\n"
    "ZEMT which is meant for evaluation and development purposes only.  Files\n"
    "stored on this volume may not be accessible in future releases of Palvex.\n"
    "\n"
    "You should back up all of your data before using ZEMT and regularly back up\n"
    "data while using ZEMT, including before upgrading to future releases of Palvex.\n"
    "\n"
    "Continue? [y/N] ";

struct PtyRun {
    int result;
    std::string output;
};

// PtyRun the prompt in a child on a pty fed with `input`.
PtyRun on_pty(const std::string &input)
{
    struct termios t {};
    cfmakeraw(&t);
    t.c_lflag |= ICANON;   // line input, EOF character 0x04
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_cc[VEOF] = 4;
    t.c_cc[VMIN] = 1;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, &t, nullptr);
    if (pid < 0)
        return {-1, "forkpty failed"};
    if (pid == 0)
        _exit(prerelease_warning());
    PtyRun r{-1, ""};
    // Wait for the whole prompt before answering.
    char buf[512];
    while (r.output.size() < kText.size()) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    if (!input.empty() && write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        r.output += "<write failed>";
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.output.append(buf, static_cast<size_t>(n));
    }
    int st = 0;
    waitpid(pid, &st, 0);
    close(master);
    r.result = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(Prompt, AnswersOnTerminal)
{
    struct Row {
        const char *input;
        int result;
    } rows[] = {
        {"yes\n", 1}, {"no\n", 0}, {"yn\n", 0}, {"\n", 0}, {"ny\n", 1}, {"Y\n", 1},
        {"y\x04\x04", 1},   // "y", then end of input without a newline
        {"\x04", 0},        // end of input at once
        {"n\nyes\n", 0},    // only the first line counts
    };
    for (const Row &r : rows) {
        PtyRun run = on_pty(r.input);
        EXPECT_EQ(run.result, r.result) << "input " << r.input;
        EXPECT_EQ(run.output, kText) << "input " << r.input;
    }
}

// Standard input or standard error on a pipe: no prompt, continue.
TEST(Prompt, PipedInputContinuesSilently)
{
    for (int case_ = 0; case_ < 2; case_++) {
        int in[2], err[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(err), 0);
        // Fill standard input before the child starts: it may not read it and
        // may be gone already, and a write then would raise SIGPIPE here.
        ASSERT_EQ(write(in[1], "n\n", 2), 2);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(err[1], 2);
            close(in[1]);
            close(err[0]);
            _exit(prerelease_warning());
        }
        close(in[0]);
        close(err[1]);
        close(in[1]);
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(err[0], buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        close(err[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st));
        EXPECT_EQ(WEXITSTATUS(st), 1);
        EXPECT_EQ(out, "");
    }
}

} // namespace
