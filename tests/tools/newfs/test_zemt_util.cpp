// zemt_util: the probe actions over a fake registry, the control calls over
// a fake driver, the tokenizer and the hex dump; the identity reset on
// images and on the fault-injecting device.
#include "tools/zemt_util/zemt_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "nx/core_errors.h"
#include "nx/obj/obj_cache.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"
#include "platform/user/user.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/test_device.h"
#include "tests/tools/newfs/rig.h"
#include "tests/tools/newfs/volumes.h"

using namespace newfs_test;

namespace {

// Exit status and standard output of one run inside the test process.
struct Result {
    int status;
    std::string out;
};

Result run(std::vector<std::string> args)
{
    // Only stdout is captured. Tests whose runs may write to stderr put their own capture around
    // the call, as the two streams are captured independently.
    Argv a("zemt_util", std::move(args));
    testing::internal::CaptureStdout();
    int s = zemt_util_run(a.argc(), a.argv());
    return {s, testing::internal::GetCapturedStdout()};
}

// kTable keeps pointers into this string, so it must live as long as the table and be defined
// above it: objects in one source file are initialized in order of definition.
const std::string kLongName(200, 'L');

const pf_registry_entry kTable[] = {
    {1, "disk5", "Media", nullptr, 0, nullptr, nullptr},
    {2, nullptr, "TazelZEMTContainer", nullptr, 1, nullptr, nullptr},
    {3, "disk5s1", "TazelZEMTVolume", "1", 2, "Alpha", "6B7A0D41-1F2E-4C7A-9E0B-2D4C6E8FA0B1"},
    {4, "disk5s2", "TazelZEMTVolume", "2", 2, nullptr, nullptr},
    {5, "disk5s3", "TazelZEMTVolume", "3", 2, kLongName.c_str(), kLongName.c_str()},
    {6, "ram0", "TazelZEMTVolume", "1", 2, "Ram", nullptr},
};

TEST(UtilUsage, NoOperandOrHelp)
{
    reset_platform();
    // Three ways to the usage text: nothing at all, an action without an operand, and -h, which
    // wins even with an operand present.
    for (auto args : {std::vector<std::string>{}, {"-p"}, {"-h", "/dev/disk5s1"}}) {
        Result r = run(args);
        EXPECT_EQ(r.status, UTIL_EX_USAGE);
        // Only the start and the end of the text are compared; the option lines between them can
        // change without failing here.
        EXPECT_THAT(r.out, testing::StartsWith("Usage: zemt_util [[-p][-k] /dev/diskXsYsZ]|[-s /dev/diskXsY]|"
                                               "[-R SNAPSHOT][-M dir][-S dir]\n   -p : probe for volume name\n"));
        EXPECT_THAT(r.out, testing::EndsWith("(or the optional name given)\n"));
    }
}

TEST(UtilProbe, ActionsOverTheRegistry)
{
    pf_registry_set_fake(kTable, sizeof kTable / sizeof kTable[0]);
    struct Case {
        std::vector<std::string> args;
        // In this table 255 goes with a printed name, 253 with a printed UUID, and 254 with a run
        // that found nothing, had no action or failed.
        int status;
        // Names and UUIDs are printed without a newline. The 200-character strings of disk5s3 come
        // out as their first 127 characters for -p and -k alike.
        std::string out;
    } cases[] = {
        {{"/dev/disk5s1"}, 254, ""},                  // no action
        {{"-p", "/dev/disk5s1"}, 255, "Alpha"},
        {{"-p", "/dev/rdisk5s1"}, 255, "Alpha"},
        {{"-p", "disk5s1"}, 255, "Alpha"},
        {{"-k", "/dev/disk5s1"}, 253, "6B7A0D41-1F2E-4C7A-9E0B-2D4C6E8FA0B1"},
        {{"-p", "-k", "/dev/disk5s1"}, 253, "6B7A0D41-1F2E-4C7A-9E0B-2D4C6E8FA0B1"},   // the last action wins
        {{"-k", "-p", "/dev/disk5s1"}, 255, "Alpha"},
        {{"-p", "/dev/disk5s2"}, 254, ""},              // no name
        {{"-k", "/dev/disk5s2"}, 254, ""},              // no UUID
        {{"-p", "/dev/disk5s3"}, 255, kLongName.substr(0, 127)},
        {{"-k", "/dev/disk5s3"}, 253, kLongName.substr(0, 127)},
        {{"-s", "/dev/disk5s1"}, 254, ""},              // a volume, not its container: nothing opened
        {{"-p", "/dev/disk5"}, 254, ""},                // the container's device
        {{"-k", "/dev/disk5"}, 254, ""},
        {{"-p", "/dev/disk9s1"}, 254, ""},
        {{"-s", "/dev/disk9"}, 254, ""},
        {{"-p", "/dev/ram0"}, 255, "Ram"},              // "/dev/r" goes only before "disk"
        {{"-x", "-p", "/dev/disk5s1"}, 255, "Alpha"},   // rejected options are ignored
        {{"-s", "/dev/disk5"}, 254, "nx_mount() failed: No such file or directory\n"},
    };
    for (auto &k : cases) {
        testing::internal::CaptureStderr();
        Result r = run(k.args);
        // The text on stderr is dropped, not compared; capturing it only keeps it out of the test
        // log.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status, k.status) << testing::PrintToString(k.args);
        EXPECT_EQ(r.out, k.out) << testing::PrintToString(k.args);
    }
    reset_platform();
}

std::string masked(const std::string &s)
{
    // A printed address differs from run to run, so it is replaced before comparing. The pattern
    // takes in the closing parenthesis and puts it back, so hex numbers elsewhere in the output
    // stay as they are.
    return std::regex_replace(s, std::regex("0x[0-9a-f]+\\)"), "PTR)");
}

TEST(UtilControl, CallsLinesAndBytes)
{
    pf_fsctl_fake fake;
    pf_fsctl_set_fake(&fake);
    std::vector<uint8_t> zero8(8, 0);
    // The name travels in a fixed 16-byte field padded with zeros. "averyveryverylongname" is cut
    // to 15 characters, so that the last byte remains a terminator; "hfs" is what goes out when no
    // name is given.
    std::vector<uint8_t> hfs(16, 0), cut(16, 0);
    std::memcpy(hfs.data(), "hfs", 3);
    std::memcpy(cut.data(), "averyveryverylo", 15);
    struct Case {
        std::vector<std::string> args;
        // The errno with which the fake driver fails the call, or 0 for success. The expected
        // path, command and input are the same either way, since the call is made before its
        // failure is known.
        int fail;
        int status;
        std::string out, path;
        uint32_t command, options;
        std::vector<uint8_t> input;
    } cases[] = {
        {{"-R", "snap-1"}, 0, 0, "Volume will revert to snapshot snap-1 on next mount.\n", "snap-1", 0x80084a01, 0,
         zero8},
        {{"-R", "snap-1"}, EPERM, 254, "Failed to set revert-to-snap : Operation not permitted\n", "snap-1",
         0x80084a01, 0, zero8},
        {{"-M", "/v/d"}, 0, 0, "Directory /v/d will now maintain dir-stats.\n", "/v/d", 0x80084a02, 0, zero8},
        {{"-M", "/v/d"}, ENOTTY, 254, "Failed to set maintain-dir-stats on /v/d : Inappropriate ioctl for device\n",
         "/v/d", 0x80084a02, 0, zero8},
        {{"-S", "/v/d"}, 0, 0, "/v/d: num children: 3  total size: 4096 gen-count: 18446744073709551615\n", "/v/d",
         0x40184a03, 0, {}},
        {{"-S", "/v/d"}, ENOENT, 254, "Failed to get dir-stats info on /v/d : (err -1) No such file or directory\n",
         "/v/d", 0x40184a03, 0, {}},
        {{"-O", "/v"}, 0, 0, "optind 3 argc 3\nSet the fs typename override on /v to hfs (fstname ptr PTR)\n", "/v",
         0x8010410a, 16, hfs},
        {{"-O", "/v", "averyveryverylongname"}, 0, 0,
         "optind 3 argc 4\nSet the fs typename override on /v to averyveryverylo (fstname ptr PTR)\n", "/v",
         0x8010410a, 16, cut},
        {{"-O", "/v"}, EACCES, 254,
         "optind 3 argc 3\nFailed to set the fs typename override of hfs on /v : (err -1) Permission denied\n", "/v",
         0x8010410a, 16, hfs},
        {{"-p", "-M", "/v/d", "/dev/disk5s1"}, 0, 0, "Directory /v/d will now maintain dir-stats.\n", "/v/d",
         0x80084a02, 0, zero8},
    };
    for (auto &k : cases) {
        // The fake is shared by the whole table, so its record is emptied to let the count of one
        // call hold for each case.
        fake.calls.clear();
        fake.result = k.fail;
        // Three little-endian 64-bit numbers as -S reads them: 3 children, 0x10 in the second byte
        // for 0x1000 = 4096, and eight 0xff bytes for 18446744073709551615. The last shows that
        // the count is printed unsigned.
        fake.output = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        Result r = run(k.args);
        std::string what = testing::PrintToString(k.args) + " fail " + std::to_string(k.fail);
        EXPECT_EQ(r.status, k.status) << what;
        EXPECT_EQ(masked(r.out), k.out) << what;
        // Exactly one call even on failure, so nothing is retried. It is an ASSERT because the
        // lines below index the first record.
        ASSERT_EQ(fake.calls.size(), 1u) << what;
        EXPECT_EQ(fake.calls[0].path, k.path) << what;
        EXPECT_EQ(fake.calls[0].command, k.command) << what;
        EXPECT_EQ(fake.calls[0].options, k.options) << what;
        EXPECT_EQ(fake.calls[0].input, k.input) << what;
    }
    reset_platform();
    // Without the fake the same option reaches the default fsctl, which has no driver for an
    // existing directory, and its ENOTTY ends up in the message.
    Result r = run({"-M", "/tmp"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, "Failed to set maintain-dir-stats on /tmp : Inappropriate ioctl for device\n");
}

TEST(UtilText, SplitArgs)
{
    // The cases fix these rules: a quote opens only at the start of a word, so mixed'q'rest keeps
    // its quotes; a backslash takes the next character literally inside and outside quotes; an
    // unclosed quote runs to the end; and a backslash at the very end is dropped, though alone it
    // still makes an empty word.
    struct Case {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"plain 'two words' \"say \\\"hi\\\"\"", {"plain", "two words", "say \"hi\""}},
        {"", {}},
        {" \t\n ", {}},
        {"a\tb\nc  d", {"a", "b", "c", "d"}},
        {"back\\ slash x\\y", {"back slash", "xy"}},
        {"'open quote", {"open quote"}},
        {"\"\" x", {"", "x"}},
        {"mixed'q'rest", {"mixed'q'rest"}},
        {"end\\", {"end"}},
        {"\\", {""}},
        {"'it\\'s' done", {"it's", "done"}},
        {"\x01word next", {"\x01word", "next"}},
    };
    for (auto &k : cases) {
        // split_args takes a writable buffer, so it works on a copy and k.line stays whole for the
        // failure messages. The copy outlives the words read from the array.
        std::string buf = k.line;
        // Starts at -1 so that a count that was never stored can't pass for the 0 of an empty
        // line.
        int n = -1;
        char **w = split_args(buf.data(), &n);
        // A line without words still gives an array, whose first entry is null; the loop below
        // stops on that null and not on n.
        ASSERT_NE(w, nullptr);
        std::vector<std::string> got;
        for (int i = 0; w[i]; i++)
            got.push_back(w[i]);
        EXPECT_EQ(got, k.words) << k.line;
        EXPECT_EQ(n, int(k.words.size())) << k.line;
        // One free releases everything the caller owns: the words are not freed one by one.
        std::free(w);
    }
    // Past the first capacity: the array grows and stays null-terminated.
    std::string many;
    for (int i = 0; i < 100; i++)
        many += "w" + std::to_string(i) + " ";
    // The count is optional, and a caller that passes null has to rely on the terminating null, as
    // the loop below does.
    char **w = split_args(many.data(), nullptr);
    ASSERT_NE(w, nullptr);
    int n = 0;
    while (w[n])
        n++;
    EXPECT_EQ(n, 100);
    EXPECT_STREQ(w[99], "w99");
    std::free(w);
}

TEST(UtilText, Hexdump)
{
    // 19 bytes: one full row of 16 letters, then 0x01 and 0xff, which print as dots, and a "q".
    std::string bytes = "ABCDEFGHIJKLMNOP\x01\xff" "q";
    struct Case {
        int len;
        // The hex part is 46 columns wide in each row, with a space after each full group of four
        // bytes. One byte takes 2 and needs 44 spaces, four take 9 and need 37, sixteen take 36
        // and need 10, and the three bytes of the last row take 6 and need 40.
        std::string out;
    } cases[] = {
        {0, ""},
        {-3, ""},
        {1, "00000000: 41" + std::string(44, ' ') + "A\n"},
        {4, "00000000: 41424344 " + std::string(37, ' ') + "ABCD\n"},
        {19, "00000000: 41424344 45464748 494a4b4c 4d4e4f50 " + std::string(10, ' ') + "ABCDEFGHIJKLMNOP\n" +
                 "00000010: 01ff71" + std::string(40, ' ') + "..q\n"},
    };
    for (auto &k : cases) {
        testing::internal::CaptureStdout();
        int r = util_hexdump(bytes.data(), k.len);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), k.out) << k.len;
        // The length comes back unchanged, even the -3 for which nothing is printed.
        EXPECT_EQ(r, k.len);
    }
}

} // namespace

// ---- Identity reset ----------------------------------------------------------------------

namespace {

std::string hex16(const uint8_t u[16])
{
    // 32 digits and a terminator. Each snprintf may write 3 bytes, two digits and a null, and the
    // next one overwrites that null, so the last null ends the string.
    char s[33];
    for (int i = 0; i < 16; i++)
        std::snprintf(s + 2 * i, 3, "%02x", u[i]);
    return s;
}

// The volume of a slot made to look encrypted: its unencrypted flag cleared.
void mark_encrypted(const std::string &img, uint32_t slot)
{
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    nx_t *nx = nullptr;
    // A failed ASSERT returns from this helper only; the calling test carries on and records the
    // failure.
    ASSERT_EQ(nx_mount(img.c_str(), nullptr, &mo, &nx), 0);
    zemt_t *fs = nullptr;
    ASSERT_EQ(zemt_mount(nx, nx->nx_raw->nx_fs_oid[slot], nullptr, &fs), 0);
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    // obj_modify has to prepare the object for this transaction before its contents change, and
    // obj_dirty marks it afterwards, all between tx_enter and tx_leave with the same xid.
    ASSERT_EQ(obj_modify(&fs->zm_obj, 0, xid), 0);
    // Only the flag changes and no data is encrypted, which is enough for the reset to skip the
    // volume.
    zemt_sb(fs)->zemt_fs_flags &= ~ZEMT_FS_UNENCRYPTED;
    ASSERT_EQ(obj_dirty(&fs->zm_obj, xid, 0), 0);
    ASSERT_EQ(tx_leave(nx, xid, 0), 0);
    zemt_unmount(fs);
    // The utility later opens the image by its path, so the changed flag has to be in the file and
    // not just in memory once this mount is gone.
    ASSERT_EQ(tx_finish(nx, 1), 0);
    nx_unmount(nx);
}

TEST(UtilReset, NewIdentitiesButForTheEncryptedVolume)
{
    TempDir dir;
    std::string img = dir.file("IMG");
    sparse_image(img, 2ull << 30);   // room for three volumes
    // The first run formats the image and the two with -A add a volume each to that container.
    // Input comes from /dev/null, so no run can sit waiting for an answer.
    for (const char *args : {" -v One ", " -A -v Two ", " -A -v Three "})
        ASSERT_EQ(run_shell(std::string(NEWFS_ZEMT_BIN) + args + img + " < /dev/null > /dev/null 2>&1"), 0) << args;
    // Slots count from 0, so slot 1 is volume Two. This comes before the first read, so that the
    // two views differ only by what the reset did.
    mark_encrypted(img, 1);
    ContainerView before, after;
    ASSERT_EQ(read_container(img, &before), 0);
    ASSERT_EQ(before.volumes.size(), 3u);

    pf_user_install();
    testing::internal::CaptureStderr();
    Result r = run({"-s", img});
    testing::internal::GetCapturedStderr();
    reset_platform();
    // A skipped volume is not a failure: the run ends with the same status as a full reset and
    // only names the volume on stdout.
    EXPECT_EQ(r.status, UTIL_EX_UUID);
    EXPECT_EQ(r.out, "skipping encrypted volume: Two\n");

    ASSERT_EQ(read_container(img, &after), 0);
    ASSERT_EQ(after.volumes.size(), 3u);
    EXPECT_NE(hex16(after.uuid), hex16(before.uuid));
    // Volumes One and Three, on either side of the skipped one, so the reset must go on past it
    // and not stop there.
    for (int i : {0, 2}) {
        EXPECT_NE(hex16(after.volumes[i].uuid), hex16(before.volumes[i].uuid)) << i;
        EXPECT_EQ(after.volumes[i].modified_by, "zemt_util (zemt-318.42.3)") << i;
    }
    EXPECT_EQ(hex16(after.volumes[1].uuid), hex16(before.volumes[1].uuid));
    EXPECT_NE(after.volumes[1].modified_by, "zemt_util (zemt-318.42.3)");
    // The new identities must leave a container that the checker still accepts; -n keeps it from
    // altering the image.
    EXPECT_EQ(run_shell(std::string(FSCK_ZEMT_BIN) + " -n " + img + " > /dev/null 2>&1"), 0);
}

// A container with two volumes on the fault-injecting device.
std::unique_ptr<zemt_test::TestDevice> two_volume_device()
{
    auto dev = zemt_test::make_container_device();
    nx_t *nx = nullptr;
    // The fatal ASSERT macros need a function returning void, so this one uses EXPECT and tests fs
    // for null before releasing it.
    EXPECT_EQ(zemt_test::format_device(*dev, &nx), 0);
    for (const char *name : {"One", "Two"}) {
        zemt_newfs_options_t o;
        zemt_newfs_options_parse(nullptr, &o);
        zemt_newfs_options_set_name(&o, name);
        zemt_t *fs = nullptr;
        EXPECT_EQ(zemt_newfs(nx, &o, &fs), 0);
        if (fs)
            zemt_release(fs);
    }
    nx_unmount(nx);
    return dev;
}

TEST(UtilReset, FailedWritesEndIn252AndTheContainerStillMounts)
{
    auto dev = two_volume_device();
    int failures = 0;
    // Each round moves the fault one write further, and the loop ends when a round finishes before
    // reaching it. The device is shared by all rounds, so every reset starts from whatever the
    // failed ones before it left behind.
    for (uint64_t k = 1;; k++) {
        ASSERT_LT(k, 500u) << "the fault never stops hitting";
        nx_t *nx = nullptr;
        ASSERT_EQ(zemt_test::mount_device(*dev, &nx, "skipsanity"), 0) << k;
        uint64_t writes = dev->calls(zemt_test::DevOp::Write);
        // The write count runs over the device's whole life, so the fault is set relative to it:
        // with 40 writes so far and k = 3, it strikes at write 43.
        dev->fail_from(zemt_test::DevOp::Write, writes + k, ZE_EIO);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = util_reset_uuids(nx, "zemt_util (zemt-318.42.3)");
        // The unmount runs with the fault still armed, so its writes are tested as well. The fault
        // is cleared only afterwards, before the container is mounted again.
        nx_unmount(nx);
        testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        bool hit = dev->calls(zemt_test::DevOp::Write) >= writes + k;
        dev->clear_faults();
        // Mounted here without "skipsanity", unlike the mount before the reset.
        ASSERT_EQ(zemt_test::mount_device(*dev, &nx), 0) << "after a fault at write " << k;
        nx_unmount(nx);
        // The fault was never reached, so this reset ran undisturbed and has to report success.
        if (!hit) {
            EXPECT_EQ(status, UTIL_EX_UUID) << out;
            break;
        }
        // Both results are allowed because the fault may strike only after the reset has returned,
        // during the unmount, when the status is already settled.
        EXPECT_TRUE(status == UTIL_EX_RESET_FAILED || status == UTIL_EX_UUID) << k << ": " << out;
        if (status == UTIL_EX_RESET_FAILED) {
            failures++;
            EXPECT_THAT(out, testing::HasSubstr("() failed: ")) << k;
        }
    }
    // Guards against a loop in which each fault landed in the unmount and the failure path of the
    // reset was never tried.
    EXPECT_GT(failures, 0) << "no write fault reached the reset";
}

// Every reservation refused: the first volume's modify fails and nothing is
// written into the unprepared object.
obj_cache_services_t g_saved;
int refuse_reserve(void *, int64_t, uint64_t)
{
    return ZE_ENOSPC;
}

TEST(UtilReset, FailedModifyEnds252)
{
    auto dev = two_volume_device();
    nx_t *nx = nullptr;
    ASSERT_EQ(zemt_test::mount_device(*dev, &nx, "skipsanity"), 0);
    uint8_t before[16];
    {
        // The UUID is read through a mount of its own that ends before the reset starts, so the
        // volume isn't held open during it.
        zemt_t *fs = nullptr;
        ASSERT_EQ(zemt_mount(nx, nx->nx_raw->nx_fs_oid[0], nullptr, &fs), 0);
        std::memcpy(before, zemt_sb(fs)->zemt_vol_uuid, 16);
        zemt_unmount(fs);
    }
    // Kept by value, since the services are replaced as a whole. Only the reservation differs in
    // the copy, and the original set goes back before the volume is mounted again and before the
    // local copy goes out of scope.
    g_saved = *obj_cache_services();
    obj_cache_services_t s = g_saved;
    s.spaceman_reserve = refuse_reserve;
    obj_cache_set_services(&s);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = util_reset_uuids(nx, "m");
    testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    obj_cache_set_services(&g_saved);
    EXPECT_EQ(status, UTIL_EX_RESET_FAILED);
    // The one message is the entire output although the container has two volumes: the reset stops
    // at the first failure.
    EXPECT_EQ(out, "obj_modify() failed: No space left on device\n");
    zemt_t *fs = nullptr;
    ASSERT_EQ(zemt_mount(nx, nx->nx_raw->nx_fs_oid[0], nullptr, &fs), 0);
    // Read through the same container mount, so this would also catch a UUID changed in memory and
    // never written to the device.
    EXPECT_EQ(std::memcmp(zemt_sb(fs)->zemt_vol_uuid, before, 16), 0);
    zemt_unmount(fs);
    nx_unmount(nx);
    ASSERT_EQ(zemt_test::mount_device(*dev, &nx), 0);
    nx_unmount(nx);
}

} // namespace
