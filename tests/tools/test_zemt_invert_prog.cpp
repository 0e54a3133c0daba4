// zemt_invert as a program on image files: the usage refusals, every refusal
// of a volume or image with its status and message and the outer image's
// bytes unchanged, and a fold that fsck_zemt then passes.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nx/zemt_mount.h"
#include "tests/tools/invert/kit.h"

namespace {

using namespace zemt_test;

// Runs zemt_invert through a shell on a freshly built image file and judges it by exit status,
// printed text and what is left in the image. The fixture owns a temporary directory; make() lays
// an inner image into a new outer volume there, and run() then starts the program and gathers its
// output. One test mounts the folded volume and compares it with what InnerImage recorded at build
// time, then hands it to the checker. The other drives a table of refusals, hashing the outer
// image before and after each run.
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
    // The status stays -1 when popen fails or the shell does not exit normally; an exit code lies
    // in 0..255, so -1 can match no expected status.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Leaves the hashing to sha256sum, so the 512 MiB image is not loaded into this process. Returns
// the 64 hex digits that open the output line, or an empty string when the command printed
// nothing.
std::string sha256(const std::string &path)
{
    std::string out;
    FILE *p = popen(("sha256sum " + path).c_str(), "r");
    if (!p)
        return out;
    char buf[128];
    if (fgets(buf, sizeof buf, p))
        out = buf;
    pclose(p);
    return out.substr(0, 64);
}

class InvertProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/zemt_invert_prog_XXXXXX";
        dir = mkdtemp(tmpl);
        outer = dir + "/outer.img";
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    bool make(const InnerImage &img, const OuterOptions &opt = {})
    {
        // Rows share one path, so the old image is removed first; truncate then extends an empty
        // file to 512 MiB that reads as zeros, with nothing left of the previous volume.
        std::remove(outer.c_str());
        std::ofstream(outer).close();
        if (truncate(outer.c_str(), 512 << 20) != 0)
            return false;
        return make_outer_volume(outer.c_str(), nullptr, img, opt) == 0;
    }
    std::string dir, outer;
};

TEST_F(InvertProgram, FoldsAndTheCheckerAgrees)
{
    InnerImage img = make_inner_image();
    ASSERT_TRUE(img.ok);
    ASSERT_TRUE(make(img));
    Outcome r = run("-d " + outer + " -s 1 -n inner.img");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\n*** Success!\n"), std::string::npos) << r.out;
    zemt_t *fs = nullptr;
    ASSERT_EQ(mount_container_and_volume(outer.c_str(), nullptr, "rdonly", &fs), 0);
    EXPECT_EQ(fs_records_but_extents(fs), img.records);
    for (const auto &[name, data] : img.files)
        EXPECT_EQ(read_root_file(fs, name), data) << name;
    // The volume is unmounted before the checker opens the same file.
    unmount_container_and_volume(fs);
    std::string cmd = std::string(ZEMT_TEST_FSCK_PROGRAM) + " -n " + outer + " >" + dir + "/fsck.out 2>&1";
    int st = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << file_bytes(dir + "/fsck.out");
}

TEST_F(InvertProgram, RefusalsLeaveTheOuterImageAsItWas)
{
    InnerImage plain = make_inner_image();
    ASSERT_TRUE(plain.ok);
    // Each call changes one option of an otherwise default inner image, so a single cause stands
    // behind the row's refusal.
    auto inner = [](auto set) {
        InnerOptions o;
        set(o);
        return make_inner_image(o);
    };
    struct Row {
        const char *what;
        InnerImage img;
        OuterOptions outer;
        std::string args;
        int status;
        const char *message;
    };
    OuterOptions snap_outer, enc_outer, ci_outer, hole_outer, big_outer;
    big_outer.block_size = 8192;
    snap_outer.snapshot = true;
    enc_outer.encrypted_flag = true;
    ci_outer.case_insensitive = true;
    // With block 0 the hole would be asked for at offset 0, not inside the big file.
    ASSERT_NE(plain.big_file_block, 0u);
    hole_outer.hole_at = plain.big_file_block * kInvertBs;
    std::vector<Row> rows;
    // Nine rows share status 22 and two share 5, so the message is what proves which check
    // refused.
    rows.push_back({"outer snapshot", plain, snap_outer, "-s 1 -n inner.img", 22,
                    "Snapshots exist in the outer volume - delete them before running zemt_invert\n"});
    rows.push_back({"outer encrypted", plain, enc_outer, "-s 1 -n inner.img", 22, "Outer volume is encrypted\n"});
    rows.push_back({"inner snapshot", inner([](InnerOptions &o) { o.snapshot = true; }), {}, "-s 1 -n inner.img", 22,
                    "Snapshots exist in the inner volume - delete them before running zemt_invert\n"});
    rows.push_back({"inner encrypted", inner([](InnerOptions &o) { o.encrypted_flag = true; }), {},
                    "-s 1 -n inner.img", 22, "Inner volume is encrypted\n"});
    rows.push_back({"case mismatch", plain, ci_outer, "-s 1 -n inner.img", 22,
                    "Inner vol is case-sensitive, outer vol is case-insensitive\n"});
    rows.push_back({"inner 8192-byte blocks", inner([](InnerOptions &o) { o.block_size = 8192; }), {},
                    "-s 1 -n inner.img", 22, "The containers have different block sizes: outer=4096 inner=8192\n"});
    rows.push_back({"outer 8192-byte blocks", plain, big_outer, "-s 1 -n inner.img", 22,
                    "The containers have different block sizes: outer=8192 inner=4096\n"});
    rows.push_back({"a hole in the image", plain, hole_outer, "-s 1 -n inner.img", 5, "holes aren't supported"});
    rows.push_back({"unknown image", plain, {}, "-s 1 -n nothing.img", 5,
                    "-n: Couldn't find the specified image in root (\"/nothing.img\")\n"});
    rows.push_back({"outer slot", plain, {}, "-s 7 -n inner.img", 22, "-s: The given slice number (7) is invalid.\n"});
    rows.push_back({"inner slot", plain, {}, "-s 1 -S 3 -n inner.img", 22,
                    "-S: The given slice number (3) is invalid.\n"});
    rows.push_back({"no inner volume", inner([](InnerOptions &o) { o.no_volume = true; }), {}, "-s 1 -n inner.img", 2,
                    "This container has no filesystems (?)\n"});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(r.img.ok);
        ASSERT_TRUE(make(r.img, r.outer));
        // Hashed after make() and before run(). The length check matters: a failed hash is an
        // empty string, and two empty strings would compare equal and hide a change.
        const std::string before = sha256(outer);
        ASSERT_EQ(before.size(), 64u);
        Outcome got = run("-d " + outer + " " + r.args);
        EXPECT_EQ(got.status, r.status) << got.out;
        EXPECT_NE(got.out.find(r.message), std::string::npos) << got.out;
        EXPECT_EQ(got.out.find("*** Success!"), std::string::npos);
        EXPECT_EQ(sha256(outer), before) << "the outer image changed";
    }
}

} // namespace
