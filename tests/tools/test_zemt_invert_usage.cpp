// zemt_invert's command line: each usage refusal prints its line and the
// usage and ends with 22, before anything is opened.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Runs zemt_invert with a table of command lines and checks that each ends with status 22 and
// prints its own message together with the usage text. run() hands the arguments to a shell,
// merges standard error into the captured output and reports -1 if the shell did not exit
// normally.
struct Outcome {
    int status = -1;
    std::string out;
};

Outcome run(const std::string &args)
{
    Outcome r;
    std::string cmd = std::string(ZEMT_TEST_INVERT_PROGRAM) + " " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(InvertUsage, EachRefusalPrintsItsLineAndTheUsage)
{
    // The device names need not exist, since the command line is refused first. An option left
    // without its value, as in "-n" or a closing "-S", is reported as an unknown flag.
    struct Row {
        const char *args, *message;
    } rows[] = {
        {"", "Usage:\n\tzemt_invert -d <device> -s <slice> -n <image-name> [-S image-slice]\n"},
        {"-h", "Usage:\n"},
        {"-d x -s 1", "Specify the name of the image to invert with -n\n"},
        {"-n i -s 1", "Specify the ZEMT container device with -d\n\n"},
        {"-n i -d x", "Specify which filesystem slice to invert with -s\n\n"},
        {"-n i -d x -s 0", "0 is an invalid slice number. Must be 1 or higher.\n\n"},
        {"-n i -d x -s 1 -S 0", "0 is an invalid slice number. Must be 1 or higher.\n\n"},
        {"-n i -n j -d x -s 1", "-n only needs to be specified once.\n\n"},
        {"-n i -d x -s 1 -s 2", "-s only needs to be specified once.\n\n"},
        {"-q", "-q: unknown flag.\n\n"},
        {"-n", "-n: unknown flag.\n\n"},
        {"-n i -d x -s 1 extra", "Usage:\n"},
        {"-n i -d /nonexistent-device -s 1 -S", "-S: unknown flag.\n\n"},
    };
    for (const Row &r : rows) {
        Outcome got = run(r.args);
        EXPECT_EQ(got.status, 22) << r.args;
        EXPECT_NE(got.out.find(r.message), std::string::npos) << r.args << "\n" << got.out;
        // This line belongs to the usage text, so a refusal that prints its message alone fails
        // here.
        EXPECT_NE(got.out.find("(Optional. If unspecified, defaults to the first filesystem found.)\n"),
                  std::string::npos)
            << r.args;
    }
}

} // namespace
