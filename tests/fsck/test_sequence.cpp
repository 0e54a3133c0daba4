// Command line, container lookup, mount decision and the run sequence, with
// fake phases, a fake mount table and a fake device registry.
#include "tools/fsck_zemt/fsck_zemt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mounts.h"
#include "platform/registry.h"
#include "tools/fsck_zemt/fsck_log.h"

namespace {

// The size test runs first because the subtraction after it is unsigned: a string shorter than the
// suffix would wrap around to a huge offset and make compare throw.
bool ends_with(const std::string &s, const std::string &t)
{
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// An argument vector shaped like the one main receives: the program name in slot 0, then the given
// words, then a null pointer. The entries of p point into the characters of s, so adding to s
// afterwards means p has to be built again, as Sequence::run does.
struct Argv {
    std::vector<std::string> s;
    std::vector<char *> p;
    Argv(std::initializer_list<const char *> a)
    {
        s.push_back("fsck_zemt");
        for (auto *x : a)
            s.push_back(x);
        // The pointers are taken in a second pass, after the last push. Growing s moves its
        // strings, and a short string keeps its characters inside the object, so a pointer taken
        // earlier could dangle.
        for (auto &x : s)
            p.push_back(x.data());
        // argv[argc] must be null. argc() counts s, not p, so this slot is not included.
        p.push_back(nullptr);
    }
    int argc() { return static_cast<int>(s.size()); }
    char **argv() { return p.data(); }
};

// Each row is parsed into fresh options and settings, so nothing carries over between rows. Of two
// conflicting answers the later one wins and sets no_write with it: "-n -y" gives answer 2 and
// no_write 0, "-y -n" gives answer 1 and no_write 1.
TEST(FsckArgs, OptionTable)
{
    struct Case {
        std::initializer_list<const char *> args;
        // answer is 0 when no option chose one, 1 for no and 2 for yes. Some options set several
        // columns at once: -q gives quick, answer 1 and no_write 1, while -p gives quick with
        // answer 2 and leaves writing on, even after --no.
        int answer, format, quick, no_write, live, debug;
        bool strict;
        // --nxcheck sets 1 here, and a later --newfsck puts it back to 0.
        int mode;
    } cases[] = {
        {{"d"}, 0, 1, 0, 0, 0, 0, false, 0},
        {{"-n", "d"}, 1, 1, 0, 1, 0, 0, false, 0},
        {{"-y", "d"}, 2, 1, 0, 0, 0, 0, false, 0},
        {{"-n", "-y", "d"}, 2, 1, 0, 0, 0, 0, false, 0},
        {{"-y", "-n", "d"}, 1, 1, 0, 1, 0, 0, false, 0},
        {{"-q", "d"}, 1, 1, 1, 1, 0, 0, false, 0},
        {{"-p", "d"}, 2, 1, 1, 0, 0, 0, false, 0},
        {{"-dgl", "d"}, 0, 2, 0, 0, 1, 1, false, 0},
        {{"-x", "-Z", "d"}, 0, 3, 0, 0, 0, 0, true, 0},
        {{"--yes", "--outputxml", "--debug", "d"}, 2, 3, 0, 0, 0, 1, false, 0},
        {{"--quick", "--nxcheck", "d"}, 1, 1, 1, 1, 0, 0, false, 1},
        {{"--nxcheck", "--newfsck", "--outputgui", "d"}, 0, 2, 0, 0, 0, 0, false, 0},
        {{"--no", "--preen", "d"}, 2, 1, 1, 0, 0, 0, false, 0},
        {{"-f", "d"}, 0, 1, 0, 0, 0, 0, false, 0},
    };
    for (auto &k : cases) {
        Argv a(k.args);
        fsck_options o;
        fsck_settings s;
        testing::internal::CaptureStderr();
        // Every row has at least the operand, so a.s[1] exists and can label the row in a failure
        // message.
        ASSERT_EQ(fsck_parse_args(a.argc(), a.argv(), &o, &s), 0) << a.s[1];
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(o.answer, k.answer) << a.s[1];
        EXPECT_EQ(o.output_format, k.format) << a.s[1];
        EXPECT_EQ(o.quick, k.quick) << a.s[1];
        EXPECT_EQ(o.no_write, k.no_write) << a.s[1];
        EXPECT_EQ(o.live, k.live) << a.s[1];
        EXPECT_EQ(o.debug, k.debug) << a.s[1];
        EXPECT_EQ(s.strict, k.strict) << a.s[1];
        EXPECT_EQ(s.check_mode, k.mode) << a.s[1];
        EXPECT_STREQ(o.device_path, "d");
        if (a.s[1] == "-f") {
            EXPECT_EQ(err, "warning: option -f is not implemented, ignoring\n");
        }
    }
}

// Compared with the whole of stderr, so a changed word or an extra diagnostic line fails the usage
// test.
const char kUsage[] =
    "usage: fsck_zemt [options] <device_path>\n"
    "       -f            (IGNORED) force checking if volume was unmounted cleanly\n"
    "       -q            quick check if the superblock and checkpoint superblock are valid.\n"
    "       -y            always repair (answer \"yes\" to questions)\n"
    "       -n            verify only (answer \"no\" to questions)\n";

// No operand, two operands, an unknown short option and an unknown long one all end with status 1
// and nothing but the usage text. A well-formed command line whose device can't be reached also
// ends with 1, but prints the access error instead of the usage.
TEST(FsckArgs, UsageAndUnreachableOperand)
{
    // The first list is spelled out with its type because bare inner braces give the loop nothing
    // to deduce an element type from. It is also the case without operands.
    for (auto args : {std::initializer_list<const char *>{}, {"a", "b"}, {"-k", "a"}, {"--bogus", "a"}}) {
        Argv a(args);
        testing::internal::CaptureStderr();
        EXPECT_EQ(fsck_main(a.argc(), a.argv()), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kUsage);
    }
    Argv a({"-n", "/nonexistent/dev"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(fsck_main(a.argc(), a.argv()), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: unable to access /nonexistent/dev: No such file or directory\n");
    fsck_run_reset();
}

// ---- Registry ---------------------------------------------------------------------

TEST(FsckRegistry, VolumeOperandNamesItsContainer)
{
    // Rows read as id, BSD name, class, location and parent id. A volume's container is found two
    // parents up: disk2s3 (12) goes through 11 to disk2 (10). disk4s1 (13) ends at 11, which has
    // no name; disk7s1 (31) has no parent row to go to; disk6s1 (23) has no location. Each of
    // these three breaks a different step and gets its own warning.
    static const pf_registry_entry table[] = {
        {10, "disk2", "TazelZEMTContainer", nullptr, 1},
        {11, nullptr, "TazelZEMTContainerScheme", "1", 10},
        {12, "disk2s3", "TazelZEMTVolume", "3", 11},
        {13, "disk4s1", "TazelZEMTVolume", "1", 12},
        {20, "disk5", "Media", nullptr, 0},
        {21, nullptr, "x", nullptr, 20},
        {22, "disk5s1", "TazelZEMTVolume", "1", 21},
        {23, "disk6s1", "TazelZEMTVolume", nullptr, 21},
        {30, "disk7", "Media", nullptr, 0},
        {31, "disk7s1", "TazelZEMTVolume", "1", 0},
    };
    pf_registry_set_fake(table, sizeof table / sizeof table[0]);
    struct Case {
        const char *operand, *path;
        // The volume index is the location less one: location "3" of disk2s3 gives 2 and "1" of
        // disk5s1 gives 0. It is -1 when the operand is the container itself and also when the
        // lookup fails.
        int index;
        const char *warning;
    } cases[] = {
        {"/dev/rdisk2s3", "/dev/rdisk2", 2, ""},
        {"/dev/disk2s3", "/dev/rdisk2", 2, ""},
        {"disk2", "/dev/rdisk2", -1, ""},
        {"/dev/rdisk5s1", "/dev/rdisk5", 0, ""},
        {"/dev/sda", nullptr, -1, "warning: /dev/sda: not a valid disk name/path\n"},
        {"/dev/rdisk9", nullptr, -1, "warning: disk9: couldn't find ZEMT container\n"},
        {"/dev/rdisk4s1", nullptr, -1, "warning: disk4s1: can't get BSD name of container\n"},
        {"/dev/rdisk7s1", nullptr, -1, "warning: disk7s1: registry error 0x2c0 from pf_registry_parent\n"},
        {"/dev/rdisk6s1", nullptr, -1, "warning: disk6s1: registry error 0x2c0 from pf_registry_location\n"},
    };
    for (auto &k : cases) {
        // No row expects 99, so a lookup that returns without setting the index is noticed, on the
        // failing rows too.
        int32_t idx = 99;
        testing::internal::CaptureStderr();
        char *p = get_container_device(k.operand, &idx);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.warning) << k.operand;
        if (k.path) {
            ASSERT_NE(p, nullptr) << k.operand;
            EXPECT_STREQ(p, k.path);
        } else {
            EXPECT_EQ(p, nullptr) << k.operand;
        }
        EXPECT_EQ(idx, k.index) << k.operand;
        // The returned path belongs to the caller. On the failing rows p is null, which free
        // accepts.
        free(p);
    }
    // This name is in the table, so the lookup gets past the search and fails only when it builds
    // the path: 27 characters, 33 with "/dev/r" in front.
    static const pf_registry_entry longname[] = {{1, "disk12345678901234567890123", "Media", nullptr, 0}};
    pf_registry_set_fake(longname, 1);
    int32_t idx;
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_container_device("/dev/rdisk12345678901234567890123", &idx), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: disk12345678901234567890123: can't create path to container\n");
    pf_registry_set_fake(nullptr, 0);
    fsck_run_reset();
}

// ---- Mount table ------------------------------------------------------------------

std::vector<pf_mount> g_mounts;
// Copies g_mounts at the time of the call, so a test changes the mount table by assigning the
// global and need not install the hook again.
int fake_mounts(std::vector<pf_mount> *out)
{
    *out = g_mounts;
    return 0;
}

// A raw device name is compared as its plain one, so rdisk1 stands for disk1. What follows the
// device name in the mount source must be empty or a partition suffix: "s2" after disk1, "1" after
// sda, "p3" after nvme0n1. disk10s2 also begins with disk1, but the "0" that follows makes it
// another disk.
TEST(FsckMounts, PrefixMatchesWholeNamesAndPartitions)
{
    pf_mounts_set_fake(fake_mounts);
    struct Case {
        const char *source, *device;
        bool match;
    } cases[] = {
        {"/dev/disk1", "/dev/rdisk1", true},   {"/dev/disk1s2", "/dev/rdisk1", true},
        {"/dev/disk10s2", "/dev/rdisk1", false}, {"/dev/disk1x", "/dev/rdisk1", false},
        {"/dev/sda1", "/dev/sda", true},       {"/dev/sdab", "/dev/sda", false},
        {"/dev/nvme0n1p3", "/dev/nvme0n1", true}, {"/dev/nvme0n12", "/dev/nvme0n1", false},
        {"/dev/loop0p1", "/dev/loop0", true},  {"/dev/loop01", "/dev/loop0", false},
    };
    for (auto &k : cases) {
        // A mount is given as source, mount point, read-only flag and root flag.
        g_mounts = {{k.source, "/mnt", true, false}};
        int m, ro, root;
        ASSERT_EQ(dev_is_mounted(k.device, &m, &ro, &root), 0);
        EXPECT_EQ(m, k.match) << k.source << " vs " << k.device;
    }
    // Left uninitialised on purpose of the check below: with an empty mount table the call itself
    // has to clear all three results.
    int m, ro, root;
    g_mounts = {};
    dev_is_mounted("/dev/rdisk1", &m, &ro, &root);
    EXPECT_EQ(m + ro + root, 0);
    g_mounts = {{"/dev/disk1s1", "/", true, true}, {"/dev/disk1s2", "/data", true, false}};
    dev_is_mounted("/dev/rdisk1", &m, &ro, &root);
    EXPECT_EQ(m, 1);
    EXPECT_EQ(ro, 1);
    EXPECT_EQ(root, 0);  // root only when every match is the root
    g_mounts = {{"/dev/disk1s1", "/", true, true}};
    dev_is_mounted("/dev/rdisk1", &m, &ro, &root);
    EXPECT_EQ(root, 1);
    // The read-only result needs every matching mount to be read-only; the writable /x is enough
    // to turn it off for the whole container.
    g_mounts = {{"/dev/disk1s1", "/", true, true}, {"/dev/disk1s2", "/x", false, false}};
    dev_is_mounted("/dev/rdisk1", &m, &ro, &root);
    EXPECT_EQ(ro, 0);
    pf_mounts_set_fake(nullptr);
}

// ---- Run sequence with fake phases ----------------------------------------------

struct Knobs {
    std::string fail;      // phase that fails
    // Returned by the phase named in fail. The value matters where a test sets it to
    // FSCK_NOT_BUILT, which the sequence treats differently from other failures.
    int code = 92;
    // Handed out by f_read_nx_sb together with a successful return, so the run goes on with a
    // superblock marked as damaged. Setting fail to "read_nx_sb" ends it there instead.
    int damaged = 0;
    bool writable = false;   // what the device was opened as
    bool locked = false;     // a shared lock was held
    // Still -1 after a run means that f_read_nx_sb was not reached, since parsed options give 0 to
    // 2 and 0 or 1.
    int answer = -1, no_write = -1;
} g_k;

// The default empty name equals no phase, so with fresh knobs every fake phase succeeds.
int fail_if(const char *phase)
{
    return g_k.fail == phase ? g_k.code : 0;
}

// A zeroed superblock filling one whole 4096-byte block, because a repair writes it to block 0.
// Its 256 blocks of 4096 bytes make 1 MiB, the size SetUp gives the image.
nx_superblock_t *fake_sb()
{
    auto *sb = static_cast<nx_superblock_t *>(calloc(1, 4096));
    sb->nx_block_size = 4096;
    sb->nx_block_count = 256;
    sb->nx_max_file_systems = 100;
    sb->nx_o.o_xid = 5;
    return sb;
}

// The first phase to run once the device is open, which makes it the place to record how it was
// opened and which options were in force. The recording comes before the failure check, so the
// knobs are filled even when this phase is told to fail.
int f_read_nx_sb(fsck_options *o, nx_superblock_t **sb, int *damaged, int)
{
    g_k.writable = dev_is_writable(o->device);
    // A second open has its own file description, so its flock conflicts with a lock held through
    // the device's descriptor even within one process. Asking for an exclusive lock makes a shared
    // one show up, and LOCK_NB returns at once instead of waiting. Closing the probe drops the
    // lock if it was granted.
    int probe = open(o->container_path, O_RDONLY);
    g_k.locked = flock(probe, LOCK_EX | LOCK_NB) != 0;
    close(probe);
    g_k.answer = o->answer;
    g_k.no_write = o->no_write;
    if (int e = fail_if("read_nx_sb"))
        return e;
    *sb = fake_sb();
    *damaged = g_k.damaged;
    return 0;
}
int f_check_nx_sb(fsck_options *, nx_superblock_t *) { return fail_if("check_nx_sb"); }
// Returns a superblock of its own, separate from the one read from block 0. This is the copy a
// repair puts back there.
int f_find_cp(fsck_options *, const nx_superblock_t *, nx_superblock_t **cp)
{
    if (int e = fail_if("find_checkpoint"))
        return e;
    *cp = fake_sb();
    return 0;
}
// The buffer is set before the failure is reported, so a failing read still hands one out.
// f_read_sm does the same, while the superblock phases leave their output alone on failure.
int f_read_reaper(fsck_options *, const nx_superblock_t *, void **r)
{
    *r = malloc(16);
    return fail_if("read_reaper");
}
int f_check_reaper(fsck_options *, const nx_superblock_t *, void *) { return fail_if("check_reaper"); }
int f_read_sm(fsck_options *, const nx_superblock_t *, void **sm)
{
    *sm = malloc(16);
    return fail_if("read_spaceman");
}
int f_check_sm(fsck_options *, const nx_superblock_t *, void *) { return fail_if("check_spaceman"); }
int f_omap(fsck_options *, const nx_superblock_t *, const void *) { return fail_if("check_omap"); }

// Starts from a copy of the default table, so entries that are not replaced keep their real
// functions and the global table stays unchanged.
fsck_phase_table fake_phases()
{
    fsck_phase_table t = fsck_phase_ops;
    t.read_nx_sb = f_read_nx_sb;
    t.check_nx_sb = f_check_nx_sb;
    t.find_checkpoint = f_find_cp;
    t.read_reaper = f_read_reaper;
    t.check_reaper = f_check_reaper;
    t.read_spaceman = f_read_sm;
    t.check_spaceman = f_check_sm;
    t.check_omap = f_omap;
    return t;
}

// Gives each test its own directory with a blank 1 MiB image, fresh knobs and an empty fake mount
// table. run() then takes a command line through the whole sequence with the fake phases.
class Sequence : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/zemt_fsck_seq_XXXXXX";
        dir = mkdtemp(tmpl);
        img = dir + "/img";
        int fd = open(img.c_str(), O_CREAT | O_RDWR, 0644);
        ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
        // The knobs and the mount table are globals and would otherwise carry over from the
        // previous test.
        g_k = Knobs{};
        pf_mounts_set_fake(fake_mounts);
        g_mounts.clear();
        fsck_run_reset();
    }
    void TearDown() override
    {
        pf_mounts_set_fake(nullptr);
        fsck_run_reset();
        system(("rm -rf " + dir).c_str());
    }
    // Runs the given options with the image path added as the last word and returns the exit
    // status. out and err are overwritten, not appended to, and may be null. The run state is
    // reset at the end, so one test can call this repeatedly; g_k is left as it is for the caller
    // to inspect or replace.
    int run(std::initializer_list<const char *> opts, std::string *out = nullptr, std::string *err = nullptr)
    {
        std::vector<const char *> v(opts);
        v.push_back(img.c_str());
        Argv a({});
        a.s.resize(1);
        for (auto *x : v)
            a.s.push_back(x);
        // The pointers made by the constructor no longer fit once words have been added to s, so
        // the list is built anew.
        a.p.clear();
        for (auto &x : a.s)
            a.p.push_back(x.data());
        a.p.push_back(nullptr);
        fsck_phase_table t = fake_phases();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int st = fsck_main_with(a.argc(), a.argv(), &t);
        std::string o = testing::internal::GetCapturedStdout();
        std::string e = testing::internal::GetCapturedStderr();
        if (out)
            *out = o;
        if (err)
            *err = e;
        fsck_run_reset();
        return st;
    }
    std::string dir, img;
};

// Compares the whole of stdout, which also shows that the checkpoint and reaper phases print no
// heading of their own.
TEST_F(Sequence, CleanRunPrintsPhasesAndVerdict)
{
    std::string out;
    EXPECT_EQ(run({"-n"}, &out), 0);
    EXPECT_EQ(out, "** Checking volume.\n** Checking the container superblock.\n** Checking the space manager.\n"
                   "** Checking the object map.\n** The volume " + img + " appears to be OK.\n");
}

// Failures in check_reaper and check_spaceman are soft: status 0, or 8 under -Z. The other phases
// listed end with 8 regardless. Soft or hard, the closing line says the volume could not be
// verified completely, so status 0 alone doesn't mean a clean verdict.
TEST_F(Sequence, HardAndSoftFailures)
{
    struct Case {
        const char *phase;
        std::initializer_list<const char *> opts;
        int status;
        const char *error_msg;   // catalogue line printed before the verdict, or ""
    } cases[] = {
        {"check_nx_sb", {"-n"}, 8, "   Container superblock is invalid.\n"},
        {"find_checkpoint", {"-y"}, 8, "   Most recent checkpoint is invalid.\n"},
        {"read_reaper", {"-n"}, 8, ""},
        {"check_reaper", {"-n"}, 0, ""},
        {"check_reaper", {"-n", "-Z"}, 8, ""},
        {"read_spaceman", {"-n"}, 8, "   Space manager is invalid.\n"},
        {"check_spaceman", {"-y"}, 0, "   Space manager is invalid.\n"},
        {"check_spaceman", {"-y", "-Z"}, 8, "   Space manager is invalid.\n"},
        {"check_omap", {"-n"}, 8, "   Object map is invalid.\n"},
    };
    for (auto &k : cases) {
        g_k = Knobs{};
        g_k.fail = k.phase;
        std::string out;
        EXPECT_EQ(run(k.opts, &out), k.status) << k.phase;
        // Only the end of the output is compared, because the headings before it depend on how far
        // the run got.
        std::string tail = std::string(k.error_msg) + "** The volume " + img + " could not be verified completely.\n";
        EXPECT_GE(out.size(), tail.size());
        // EXPECT_GE doesn't stop the test, so the smaller size is used here: without it, output
        // shorter than the tail would wrap the offset and substr would throw.
        EXPECT_EQ(out.substr(out.size() - std::min(out.size(), tail.size())), tail) << k.phase;
    }
    // A phase this build lacks is never a soft failure.
    g_k = Knobs{};
    g_k.fail = "check_spaceman";
    // With the ordinary code this phase ends with 0 in the table above when -Z is absent; this
    // code makes it 8.
    g_k.code = FSCK_NOT_BUILT;
    EXPECT_EQ(run({"-n"}), 8);
}

// When block 0 can't be read as a superblock the status is 8 even with -q, not the 3 of a dirty
// quick check, and stdout has neither headings nor a verdict.
TEST_F(Sequence, UnusableBlockZeroHasNoSummary)
{
    for (auto opt : {"-n", "-q"}) {
        g_k = Knobs{};
        g_k.fail = "read_nx_sb";
        std::string out, err;
        EXPECT_EQ(run({opt}, &out, &err), 8) << opt;
        EXPECT_EQ(out, "");
        EXPECT_EQ(err.find("QUICKCHECK"), std::string::npos);
    }
}

// A quick check ends with 0 for clean and 3 for dirty, and puts its verdict on stderr while the
// catalogue messages stay on stdout.
TEST_F(Sequence, QuickCheck)
{
    std::string out, err;
    EXPECT_EQ(run({"-q"}, &out, &err), 0);
    EXPECT_TRUE(ends_with(err, "QUICKCHECK ONLY; FILESYSTEM CLEAN\n")) << err;
    g_k.damaged = 1;
    EXPECT_EQ(run({"-q"}, &out, &err), 3);
    EXPECT_NE(out.find("   Container superblock is invalid.\n"), std::string::npos);
    EXPECT_TRUE(ends_with(err, "QUICKCHECK ONLY; FILESYSTEM DIRTY\n")) << err;
    for (const char *phase : {"check_nx_sb", "find_checkpoint"}) {
        // Fresh knobs also clear damaged, so the failing phase alone has to make the result dirty.
        g_k = Knobs{};
        g_k.fail = phase;
        EXPECT_EQ(run({"-q"}, &out, &err), 3) << phase;
        EXPECT_TRUE(ends_with(err, "QUICKCHECK ONLY; FILESYSTEM DIRTY\n")) << err;
    }
    // Refused before the device is opened: dirty as well.
    g_mounts = {{img, "/mnt", false, false}};
    g_k = Knobs{};
    EXPECT_EQ(run({"-q"}, &out, &err), 3);
    EXPECT_NE(err.find("QUICKCHECK ONLY; FILESYSTEM DIRTY\n"), std::string::npos);
}

// The same damage gives 8 when the question is answered NO and 0 when it is answered YES and the
// block is rewritten.
TEST_F(Sequence, DamagedBlockZeroIsRepairedOnlyOnYes)
{
    g_k.damaged = 1;
    std::string out;
    EXPECT_EQ(run({"-n"}, &out), 8);
    EXPECT_NE(out.find("Fix corrupt nx_sb? NO\n   Container superblock is invalid.\n"), std::string::npos) << out;
    g_k.damaged = 1;
    EXPECT_EQ(run({"-y"}, &out), 0);
    EXPECT_NE(out.find("Fix corrupt nx_sb? YES\n"), std::string::npos);
    // The checkpoint's superblock went to block 0 with a valid checksum.
    int fd = open(img.c_str(), O_RDONLY);
    std::vector<uint8_t> b0(4096);
    ASSERT_EQ(pread(fd, b0.data(), 4096, 0), 4096);
    close(fd);
    // fake_sb sets no checksum, so a valid one must have been computed for the write.
    EXPECT_EQ(obj_checksum_verify_phys(b0.data(), 4096), 0);
    // The image was all zeros before the runs, so 256, the count from fake_sb, can only have come
    // from the repair.
    EXPECT_EQ(reinterpret_cast<nx_superblock_t *>(b0.data())->nx_block_count, 256u);
}

// An unmounted device is opened for writing and locked with -y, but read-only and without a lock
// with -n. A writable mount refuses both unless -n comes with -l; a read-only mount refuses only
// the repair. In the refused rows the writable and locked columns are not compared.
TEST_F(Sequence, MountTableDecidesHowToOpen)
{
    struct Case {
        std::vector<pf_mount> mounts;
        std::initializer_list<const char *> opts;
        int status;
        const char *refusal;   // "" when the device was opened
        bool writable, locked;
        int answer;
    } cases[] = {
        {{}, {"-y"}, 0, "", true, true, 2},
        {{}, {"-n"}, 0, "", false, false, 1},
        {{{"IMG", "/mnt", false, false}}, {"-y"}, 8, "error: container IMG is mounted with write access.\n", false, false, -1},
        {{{"IMG", "/mnt", false, false}}, {"-n"}, 8,
         "error: container IMG is mounted with write access. Re-run with (-l) to freeze volume.\n", false, false, -1},
        {{{"IMG", "/mnt", false, false}}, {"-n", "-l"}, 0, "", false, false, 1},
        {{{"IMG", "/mnt", true, false}}, {"-n"}, 0, "", false, false, 1},
        {{{"IMG", "/mnt", true, false}}, {"-y"}, 8, "error: container IMG is mounted.\n", false, false, -1},
        // Read-only root: forced to answer no, read-only.
        {{{"IMG", "/", true, true}}, {"-y"}, 0, "", false, false, 1},
    };
    for (auto &k : cases) {
        g_mounts = k.mounts;
        // The image path exists only once SetUp has run, so the table says IMG, and the real path
        // is put in here and in the refusal text below.
        for (auto &m : g_mounts)
            m.source = img;
        g_k = Knobs{};
        std::string out, err;
        int st = run(k.opts, &out, &err);
        EXPECT_EQ(st, k.status) << k.refusal;
        std::string refusal = k.refusal;
        if (size_t at = refusal.find("IMG"); at != std::string::npos)
            refusal.replace(at, 3, img);
        if (!refusal.empty()) {
            EXPECT_NE(err.find(refusal), std::string::npos) << err;
            EXPECT_EQ(g_k.answer, -1);  // never opened
            continue;
        }
        EXPECT_EQ(g_k.writable, k.writable) << k.status;
        EXPECT_EQ(g_k.locked, k.locked);
        EXPECT_EQ(g_k.answer, k.answer);
    }
    // Forced read-only on the root: problems still end with status 0.
    g_mounts = {{img, "/", true, true}};
    g_k = Knobs{};
    // The same failure ends with 8 in HardAndSoftFailures, where nothing is mounted.
    g_k.fail = "check_omap";
    EXPECT_EQ(run({"-y"}), 0);
}

// Goes through fsck_main, and so the default phases, on an image of zeros. The normal check ends
// with 8 and prints nothing on stdout; --nxcheck takes another path, which ends with 1 when the
// container can't be mounted.
TEST_F(Sequence, DefaultPhasesRefuseADeviceWithoutAContainer)
{
    Argv a({"-n", img.c_str()});
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(fsck_main(a.argc(), a.argv()), 8);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: Device does not contain a valid ZEMT container.\n"),
              std::string::npos);
    Argv b({"--nxcheck", "-y", img.c_str()});
    testing::internal::CaptureStderr();
    EXPECT_EQ(fsck_main(b.argc(), b.argv()), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Checking " + img + "\n"), std::string::npos);
    EXPECT_NE(err.find("error: can't mount nx: "), std::string::npos);
}

} // namespace

namespace {

// Calls fsck_check_container directly with hand-filled options, because the image path is not a
// disk name the container lookup would accept. The volume checked is s1. A writable mount of its
// neighbour s2 allows a check without writing but no repair; a mount of s1 itself needs live as
// well, and live doesn't permit a repair.
TEST_F(Sequence, OneVolumeOfAContainerMountedWithWriteAccess)
{
    struct Case {
        const char *mounted_suffix;   // partition of the container that is mounted
        bool no_write, live;
        int status;
        const char *refusal;
    } cases[] = {
        {"s2", true, false, 0, ""},
        {"s2", false, false, 8, "error: live repair of a volume is not supported yet.\n"},
        {"s1", true, false, 8, "Re-run with (-l) to freeze volume.\n"},
        {"s1", true, true, 0, ""},
        {"s1", false, true, 8, "is mounted with write access.\n"},
    };
    for (auto &k : cases) {
        g_mounts = {{img + k.mounted_suffix, "/mnt", false, false}};
        g_k = Knobs{};
        std::string dev = img + "s1";
        fsck_options o;
        o.device_path = dev.c_str();
        o.container_path = strdup(img.c_str());
        // Index 0 goes with partition s1, by the same less-one rule the registry lookup follows.
        o.volume_index = 0;
        o.no_write = k.no_write;
        // The pairs that -n and -y produce: answer 1 with no_write set, answer 2 with it clear.
        o.answer = k.no_write ? 1 : 2;
        o.live = k.live;
        fsck_settings s;
        fsck_phase_table t = fake_phases();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int st = fsck_check_container(&o, &s, &t);
        // The text isn't needed, but the capture has to be ended before the next row starts
        // another.
        testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, k.status) << k.mounted_suffix << k.no_write << k.live;
        if (*k.refusal) {
            EXPECT_NE(err.find(k.refusal), std::string::npos) << err;
        } else {
            // The rows without a refusal are both no_write ones, so the container must have been
            // opened read-only.
            EXPECT_FALSE(g_k.writable);
        }
        free(o.container_path);
        fsck_run_reset();
    }
}

} // namespace
