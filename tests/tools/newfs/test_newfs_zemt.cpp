// newfs_zemt: the driver-result translation, the command line, the volume
// record the driver receives, the driver and registry paths over fakes, the
// signature wipe, and the program on image files.
#include "tools/newfs_zemt/newfs_zemt.h"

#include <sys/file.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nx/core_errors.h"
#include "nx/options.h"
#include "platform/user/user.h"
#include "tests/tools/newfs/rig.h"

using namespace newfs_test;
using testing::HasSubstr;
using testing::Not;

namespace {

// Compared in full with what the program prints, so a change to the options must be made here too.
const std::string kUsageLine =
    "newfs_zemt: [-o options] [-b block-size] [[-s volume-size] | [-r volume-reserve] [-q volume-quota]] "
    "[-v volume-name] [-i] [-E [-S password] | -P] [-A | -C] [-R role] device\n";

struct Result {
    int status;
    std::string err;
};

// Runs the program's entry point in this process. The vector is taken by reference so that a
// caller can look at the arguments afterwards, as the password tests do.
Result run(Argv &a)
{
    testing::internal::CaptureStderr();
    int s = newfs_zemt_run(a.argc(), a.argv());
    return {s, testing::internal::GetCapturedStderr()};
}

// For callers that do not need the arguments back; a fresh Argv also resets getopt, whose state
// would carry over from the previous run.
Result run(std::vector<std::string> args)
{
    Argv a("newfs_zemt", std::move(args));
    return run(a);
}

// Copies the input of one driver call into a record. A missing call is reported as a test failure
// and still yields a record that can be read.
zemt_newfs_options_t record_of(const pf_user_client_fake &fake, size_t call)
{
    zemt_newfs_options_t o;
    // The filler makes a field that was not received stand out in comparisons; the two strings are
    // then emptied so that comparing them stays within bounds.
    std::memset(&o, 0xee, sizeof o);
    o.zno_name[0] = o.zno_password[0] = '\0';
    EXPECT_GT(fake.calls.size(), call);
    // ASSERT macros cannot be used in a function that returns a value, so the bad index is kept
    // out by hand.
    if (fake.calls.size() > call) {
        EXPECT_EQ(fake.calls[call].input.size(), sizeof o);
        // Copies the smaller of the two sizes, so that an input of the wrong length fails the
        // check above without running past either buffer.
        std::memcpy(&o, fake.calls[call].input.data(), std::min(sizeof o, fake.calls[call].input.size()));
    }
    return o;
}

TEST(NewfsKernel, ResultTranslation)
{
    // Codes from 0xC000 to 0xFFFF carry an errno in their low 14 bits: 0xC005 gives 5 and 0xFFFF
    // gives 0x3fff. One more, 0x10000, is outside and gives 22, as do other codes without a
    // translation of their own. 0x8005 shows that the top two bits must both be set.
    struct Case {
        pf_kern_return_t kr;
        int e;
    } cases[] = {
        {0, 0},
        {0xC000, 0},              // errno 0 counts as success
        {0xC000 | 5, 5},
        {0xC000 | 0x3fff, 0x3fff},
        {0xC000 + 0x4000, 22},    // beyond the errno range
        {0xe00002c0, ZE_ENOENT},
        {0xe00002c1, ZE_EACCES},
        {0xe00002d2, ZE_EBUSY},
        {0xe00002d7, ZE_EFEATURE},
        {0xe00002d9, ZE_ENXIO},
        {0xe00002e2, ZE_EPERM},
        {0xe00002bc, 22},
        {1, 22},
        {0x8000 | 5, 22},
    };
    // Failures print the code in hexadecimal, the way the table writes it.
    for (auto &k : cases)
        EXPECT_EQ(newfs_kern_errno(k.kr), k.e) << std::hex << k.kr;
}

TEST(NewfsKernel, VolumeIndexFromName)
{
    // The number after the last "s" counts from 1 and the index from 0, so "disk1s3" gives 2 and
    // "imgs12" gives 11. The answer is -1 when no name comes before the "s", when the number is
    // missing or zero, or when it is too large for an int32_t.
    struct Case {
        const char *path;
        int32_t index;
    } cases[] = {
        {"/dev/disk1s3", 2}, {"disk1s1", 0}, {"/tmp/imgs12", 11}, {"/dev/disk1", -1},
        {"/tmp/x/s3", -1},   {"s3", -1},     {"/dev/disk1s0", -1}, {"/dev/disk1s", -1},
        {"/dev/disk1s99999999999", -1},
    };
    for (auto &k : cases)
        EXPECT_EQ(newfs_volume_index(k.path), k.index) << k.path;
}

TEST(NewfsCommandLine, UsageErrors)
{
    reset_platform();
    // Both lengths are chosen to be refused as too long, 128 characters for a password and 300 for
    // a size.
    std::string long_password(128, 'p');
    std::string long_value(300, '1');
    // Values of single-letter options are not split at commas, so "4k,omap=mtree" is one bad block
    // size, while the same comma inside -o separates options. Of several unknown -o options the
    // first is named, and an overlong password is reported by its key alone, in the case it was
    // typed.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "missing argument"},
        {{"a", "b"}, "unexpected argument"},
        {{"-A", "-C", "d"}, "conflicting '-A' and '-C' options"},
        {{"-E", "-P", "d"}, "incompatible '-E' and '-P' options"},
        {{"-o", "effaceable,encrypted", "d"}, "incompatible '-E' and '-P' options"},
        {{"-r", "2G", "-q", "1G", "d"}, "quota must be larger than reserve"},
        {{"-b", "12k", "d"}, "invalid value for '-b'"},
        {{"-b", "4k,omap=mtree", "d"}, "invalid value for '-b'"},
        {{"-q", "1G,encrypted", "d"}, "invalid value for '-q'"},
        {{"-r", "lots", "d"}, "invalid value for '-r'"},
        {{"-s", long_value, "d"}, "invalid value for '-s'"},
        {{"-R", "sx", "d"}, "invalid value for '-R'"},
        {{"-S", long_password, "d"}, "invalid value for '-S'"},
        {{"-b"}, "missing operand for '-b'"},
        {{"d", "-v"}, "unexpected argument"},   // the first operand ends the options
        {{"-x", "d"}, "unknown option '-x'"},
        {{"-o", "blocksize=16k,foo,bar", "d"}, "unrecognized option 'foo'"},
        {{"-o", "password=" + long_password, "d"}, "unrecognized option 'password='"},
        {{"-o", "PASSWORD=" + long_password + ",x", "d"}, "unrecognized option 'PASSWORD='"},
    };
    for (auto &k : cases) {
        Result r = run(k.args);
        EXPECT_EQ(r.status, 64) << k.message;
        // The whole of stderr must match: one message, then the usage text, and nothing else.
        EXPECT_EQ(r.err, "newfs_zemt: " + k.message + "\n" + kUsageLine) << k.message;
    }
}

TEST(NewfsCommandLine, PasswordsStayOutOfMessagesAndArguments)
{
    reset_platform();
    Argv a("newfs_zemt", {"-o", "foo,password=secret", "-S", "hidden", "d"});
    Result r = run(a);
    EXPECT_EQ(r.status, 64);
    EXPECT_THAT(r.err, Not(HasSubstr("secret")));
    // The vector is read after the run, because the program overwrites the password in the
    // argument strings themselves. This holds even though the run ended in a usage error.
    EXPECT_THAT(a.joined(), Not(HasSubstr("secret")));

    // Both kinds of password are scrubbed once copied, also on success.
    TempDir dir;
    std::string img = dir.file("img");
    sparse_image(img, 1 << 20);
    // The first entry points into img and the registry is given this table, so reset_platform has
    // to run before img goes away.
    static pf_registry_entry table[2];
    table[0] = {1, img.c_str(), "Media", nullptr, 0, nullptr, nullptr};
    // Entry 2 names entry 1 as its parent, which makes it the container on the image.
    table[1] = {2, nullptr, "TazelZEMTContainer", nullptr, 1, nullptr, nullptr};
    pf_registry_set_fake(table, 2);
    pf_user_client_fake fake;
    pf_user_client_set_fake(&fake);
    Argv b("newfs_zemt", {"-A", "-S", "hidden", "-o", "password=secret,fsquota=1G", img});
    r = run(b);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(b.joined(), Not(HasSubstr("secret")));
    EXPECT_THAT(b.joined(), Not(HasSubstr("hidden")));
    // Just the password's value is wiped; the rest of the same -o argument stays readable.
    EXPECT_THAT(b.joined(), HasSubstr("fsquota=1G"));
    EXPECT_STREQ(record_of(fake, 0).zno_password, "secret");   // -o came last
    reset_platform();
}

// -A on a fake container: the option checks that pass and the record the
// driver receives.
class NewfsAddToFake : public testing::Test {
protected:
    void SetUp() override
    {
        reset_platform();
        // A small blank file is enough, because the container exists in the fake registry alone
        // and the driver is a fake too.
        sparse_image(img_, 1 << 20);
        table_[0] = {1, img_.c_str(), "Media", nullptr, 0, nullptr, nullptr};
        table_[1] = {2, nullptr, "TazelZEMTContainer", nullptr, 1, nullptr, nullptr};
        pf_registry_set_fake(table_, 2);
        pf_user_client_set_fake(&fake_);
    }
    void TearDown() override { reset_platform(); }
    // Runs -A with the given options and returns the record the driver got. With a non-zero
    // expected status there may be no driver call, so an empty record is returned.
    zemt_newfs_options_t add(std::vector<std::string> args, int status = 0)
    {
        // Assigning over the fake clears its calls and results but keeps its address, which was
        // registered in SetUp.
        fake_ = {};
        args.insert(args.begin(), "-A");
        // The image goes last, as the first operand ends the options.
        args.push_back(img_);
        Result r = run(args);
        EXPECT_EQ(r.status, status) << r.err;
        if (status)
            return {};
        // The 2 is the container's entry in the table: the driver is opened on the container and
        // not on the disk below it.
        EXPECT_EQ(fake_.opens, std::vector<uint64_t>{2});
        EXPECT_EQ(fake_.calls.size(), 1u);
        EXPECT_EQ(fake_.calls[0].selector, NEWFS_SELECTOR_CREATE);
        return record_of(fake_, 0);
    }
    TempDir dir_;
    // Built from dir_, so dir_ must stay declared before it; table_ in turn points at this
    // string's characters.
    std::string img_ = dir_.file("img");
    pf_registry_entry table_[2];
    pf_user_client_fake fake_;
};

TEST_F(NewfsAddToFake, SizesPass)
{
    auto o = add({"-s", "1G"});
    // -s fills both fields with one value; -r alone leaves the quota at 0.
    EXPECT_EQ(o.zno_reserve, 1ull << 30);
    EXPECT_EQ(o.zno_quota, 1ull << 30);
    o = add({"-r", "2G"});
    EXPECT_EQ(o.zno_reserve, 2ull << 30);
    EXPECT_EQ(o.zno_quota, 0u);
    // An equal reserve and quota is allowed. The check refuses a quota below the reserve, as with
    // 2G and 1G in the usage tests.
    o = add({"-r", "1G", "-q", "1G"});
    EXPECT_EQ(o.zno_quota, 1ull << 30);
    o = add({"-q", "3G"});
    EXPECT_EQ(o.zno_quota, 3ull << 30);
}

TEST_F(NewfsAddToFake, RecordFields)
{
    auto o = add({});
    EXPECT_STREQ(o.zno_name, "untitled");
    // An index of -1 stands for no slot chosen.
    EXPECT_EQ(o.zno_index, -1);
    EXPECT_EQ(o.zno_flags, 0);

    // A comma in a name given with -v is part of the name, so no encrypted flag may appear.
    o = add({"-v", "a,encrypted"});
    EXPECT_STREQ(o.zno_name, "a,encrypted");
    EXPECT_EQ(o.zno_flags, 0);

    // The password keeps its comma as well, and the two role letters are combined into one value.
    o = add({"-E", "-S", "p,q", "-i", "-R", "su"});
    EXPECT_STREQ(o.zno_password, "p,q");
    EXPECT_EQ(o.zno_flags, ZEMT_NEWFS_EFFACEABLE | ZEMT_NEWFS_CASE_INSENSITIVE);
    EXPECT_EQ(o.zno_role, ZEMT_ROLE_SYSTEM | ZEMT_ROLE_USER);
    EXPECT_EQ(o.zno_index, -1);

    // 254 ASCII bytes and a two-byte character: the cut keeps whole characters.
    std::string name = std::string(254, 'n') + "\xc3\xa9" + std::string(44, 'z');
    o = add({"-v", name});
    // A cut at 255 bytes would keep half of the two-byte character, so the name ends one byte
    // earlier, at 254.
    EXPECT_EQ(std::string(o.zno_name), std::string(254, 'n'));

    o = add({"-P", "-o", "fsindex=3,volname=viao,blocksize=16k,omap=mtree,fstree=mtree"});
    EXPECT_STREQ(o.zno_name, "viao");
    // fsindex is passed on as given, so 3 stays 3, unlike the suffix of a device name, where "s3"
    // becomes 2.
    EXPECT_EQ(o.zno_index, 3);
    EXPECT_EQ(o.zno_flags, ZEMT_NEWFS_ENCRYPTED);
    // The object map's type carries a high flag bit on top of the 4 that the file-system tree gets
    // for the same word.
    EXPECT_EQ(o.zno_omap_type, 0x40000004u);
    EXPECT_EQ(o.zno_fstree_type, 4u);
    uint8_t zero[16] = {};
    // The record must carry a UUID of its own; its value differs between runs, so the test just
    // rules out all zeros.
    EXPECT_NE(std::memcmp(o.zno_uuid, zero, 16), 0);
}

TEST_F(NewfsAddToFake, ContainerOptionsIgnoredAndFailures)
{
    fake_ = {};
    // The block size belongs to the container, which -A does not make, so it is reported as
    // ignored and the run still succeeds.
    Result r = run({"-A", "-b", "8k", img_});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "newfs_zemt: some non-applicable container options were ignored\n");

    struct Case {
        // The failure comes either from opening the driver or from the call after it, and both
        // must end in status 73 with the same wording. The errors arrive in both forms, as an
        // embedded errno and as a code with its own translation.
        pf_kern_return_t open, call;
        std::string message;
    } cases[] = {
        {0, 0xC000 | 28, "unable to format volume inside " + img_ + ": No space left on device"},
        {0, 0xe00002d7, "unable to format volume inside " + img_ + ": " + core_strerror(ZE_EFEATURE)},
        {0xe00002c1, 0, "unable to format volume inside " + img_ + ": Permission denied"},
        {0xC000 | 45, 0, "unable to format volume inside " + img_ + ": " + core_strerror(ZE_ENOTSUP)},
    };
    for (auto &k : cases) {
        fake_ = {};
        fake_.open_result = k.open;
        fake_.results = {k.call};
        r = run({"-A", img_});
        EXPECT_EQ(r.status, 73) << k.message;
        EXPECT_EQ(r.err, "newfs_zemt: " + k.message + "\n");
    }
    // Without the fake registry the same command no longer finds a container, so the status
    // changes from 73 to 66.
    reset_platform();
    r = run({"-A", img_});
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "newfs_zemt: " + img_ + " is not an ZEMT container\n");
}

// The operand names a volume of a container: delete, then create in the
// same slot.
class NewfsReformatFake : public testing::Test {
protected:
    void SetUp() override
    {
        reset_platform();
        // The table describes a disk, its container and a volume at location "3", with no file
        // behind them, so these tests must not reach a real device.
        pf_registry_set_fake(kTable, sizeof kTable / sizeof kTable[0]);
        pf_user_client_set_fake(&fake_);
    }
    void TearDown() override { reset_platform(); }
    static constexpr pf_registry_entry kTable[] = {
        {1, "disk1", "Media", nullptr, 0, nullptr, nullptr},
        {2, nullptr, "TazelZEMTContainer", nullptr, 1, nullptr, nullptr},
        {3, "disk1s3", "TazelZEMTVolume", "3", 2, "Old", nullptr},
    };
    pf_user_client_fake fake_;
};

// The fake is installed as a plain function pointer and cannot capture anything, so its answer is
// kept in a global that the test fills first.
std::vector<pf_mount> g_mounts;
int fake_mounts(std::vector<pf_mount> *out)
{
    *out = g_mounts;
    return 0;
}

TEST_F(NewfsReformatFake, DeleteThenCreateAtTheIndex)
{
    // The registry entry is "disk1s3" while the operand has the /dev/ prefix, so this also covers
    // matching without the prefix.
    Result r = run({"-v", "New", "-b", "8k", "/dev/disk1s3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "newfs_zemt: some non-applicable container options were ignored\n");
    ASSERT_EQ(fake_.calls.size(), 2u);
    EXPECT_EQ(fake_.calls[0].selector, NEWFS_SELECTOR_DELETE);
    // The delete call's input is the slot as four bytes, lowest first: location 3 is index 2,
    // giving 2, 0, 0, 0.
    EXPECT_EQ(fake_.calls[0].input, (std::vector<uint8_t>{2, 0, 0, 0}));
    EXPECT_EQ(fake_.calls[1].selector, NEWFS_SELECTOR_CREATE);
    auto o = record_of(fake_, 1);
    // Asking for the same index puts the new volume where the old one was.
    EXPECT_EQ(o.zno_index, 2);
    EXPECT_STREQ(o.zno_name, "New");
    // The container is opened twice, once for the delete and once for the create.
    EXPECT_EQ(fake_.opens, (std::vector<uint64_t>{2, 2}));
}

TEST_F(NewfsReformatFake, Failures)
{
    g_mounts = {{"/dev/disk1s3", "/Volumes/Old", false, false}};
    struct Case {
        // One result per driver call, in order. The length is also the number of calls expected: a
        // failed delete must not be followed by a create, so those rows hold one result and the
        // last row two.
        std::vector<pf_kern_return_t> results;
        bool mounted;
        int status;
        std::string message;
    } cases[] = {
        {{0xe00002d2}, true, 78, "/dev/disk1s3 is hosting /Volumes/Old"},
        {{0xC000 | 16}, false, 78, "/dev/disk1s3 is hosting another file system"},
        {{0xC000 | 5}, false, 66, "unable to reformat /dev/disk1s3: Input/output error"},
        {{0xe00002c0}, false, 66, "unable to reformat /dev/disk1s3: No such file or directory"},
        {{0, 0xC000 | 28}, false, 73, "unable to reformat volume /dev/disk1s3: No space left on device"},
    };
    for (auto &k : cases) {
        fake_ = {};
        fake_.results = k.results;
        // The mount table is used to name what holds the volume. Without a match the message falls
        // back to "another file system", with the status still 78.
        pf_mounts_set_fake(k.mounted ? fake_mounts : nullptr);
        Result r = run({"/dev/disk1s3"});
        EXPECT_EQ(r.status, k.status) << k.message;
        EXPECT_EQ(r.err, "newfs_zemt: " + k.message + "\n");
        EXPECT_EQ(fake_.calls.size(), k.results.size()) << k.message;
    }
    fake_ = {};
    Result r = run({"-C", "/dev/disk1s3"});
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "newfs_zemt: cannot nest ZEMT containers\n");
    // The refusal must come before the delete, so no call may have reached the driver.
    EXPECT_TRUE(fake_.calls.empty());
}

} // namespace

namespace {

// Tells whether the core accepts the image as a container: 0 if it mounts, otherwise the core's
// error.
int core_mount_error(const std::string &path)
{
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    // Read-only, so that the check does not change the image it judges.
    mo.nmo_mount_flags |= ZMNT_RDONLY;
    nx_t *nx = nullptr;
    int e = nx_mount(path.c_str(), nullptr, &mo, &nx);
    // A mount that worked is undone at once; a failed one leaves nothing to unmount.
    if (!e)
        nx_unmount(nx);
    return e;
}

TEST(NewfsFormat, WithoutAPublishedContainer)
{
    reset_platform();
    TempDir dir;
    std::string img = dir.file("img");
    sparse_image(img, 1ull << 30);
    // -C makes the container alone, so the volume name is reported as ignored and no driver is
    // needed.
    Result r = run({"-C", "-v", "Name", img});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("newfs_zemt: some non-applicable volume options were ignored\n"));
    EXPECT_EQ(core_mount_error(img), 0);

    // Encrypted needs the driver: the container is made, the volume is not.
    sparse_image(img, 1ull << 30);
    // The image was truncated and made anew just above, so the container found afterwards comes
    // from this run.
    r = run({"-P", "-v", "Secret", img});
    EXPECT_EQ(r.status, 69);
    EXPECT_THAT(r.err, HasSubstr("newfs_zemt: container not published on " + img + "\n"));
    // Status 69 does not mean that nothing was written: the container stays and can be mounted.
    EXPECT_EQ(core_mount_error(img), 0);
}

TEST(NewfsFormat, FailedCreateAfterAFreshFormatLeavesNoContainer)
{
    reset_platform();
    TempDir dir;
    std::string img = dir.file("img");
    sparse_image(img, 1ull << 30);
    static pf_registry_entry table[2];
    table[0] = {1, img.c_str(), "Media", nullptr, 0, nullptr, nullptr};
    table[1] = {2, nullptr, "TazelZEMTContainer", nullptr, 1, nullptr, nullptr};
    pf_registry_set_fake(table, 2);
    pf_user_client_fake fake;
    // The first driver call, the create, fails with errno 28, no space left.
    fake.results = {0xC000 | 28};
    pf_user_client_set_fake(&fake);
    Result r = run({"-v", "Full", img});
    EXPECT_EQ(r.status, 73);
    EXPECT_THAT(r.err,
                HasSubstr("newfs_zemt: unable to format volume inside " + img + ": No space left on device\n"));
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_STREQ(record_of(fake, 0).zno_name, "Full");
    // The format had already succeeded when the create failed, so the container must have been
    // removed again for the mount to find no magic.
    EXPECT_EQ(core_mount_error(img), ZE_EBADMAGIC);
    reset_platform();
    // The checker runs as a separate process on the image itself, which the fakes do not reach,
    // and confirms the result independently of the core call above.
    EXPECT_EQ(run_shell(std::string(FSCK_ZEMT_BIN) + " -n " + img + " > " + dir.file("fsck.out") + " 2>&1"), 8);
    EXPECT_EQ(run_shell("grep -q 'Device does not contain a valid ZEMT container.' " + dir.file("fsck.out")), 0);
}

TEST(NewfsFormat, OpenFailures)
{
    reset_platform();
    TempDir dir;
    Result r = run({dir.file("missing")});
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "newfs_zemt: unable to open " + dir.file("missing") + ": No such file or directory\n");
    // A single name of 1100 characters is longer than Linux allows for a path component, so the
    // open fails. Just the start of the message is compared.
    r = run({std::string(1100, 'd')});
    EXPECT_EQ(r.status, 66);
    EXPECT_THAT(r.err, HasSubstr("unable to open ddd"));
}

// Signatures another tool left: the prober sees them before and not after.
TEST(NewfsWipe, ForeignSignaturesGo)
{
    TempDir dir;
    struct Case {
        // make is a printf format whose %s becomes the image path; signature is the type name
        // wipefs prints for it.
        const char *what, *make, *signature;
    } cases[] = {
        {"ext4", "mkfs.ext4 -q -F -E nodiscard %s", "ext4"},
        {"gpt", "echo 'label: gpt' | sfdisk -q %s", "gpt"},
    };
    for (auto &k : cases) {
        std::string img = dir.file(std::string(k.what) + ".img");
        sparse_image(img, 256ull << 20);
        char cmd[512];
        std::snprintf(cmd, sizeof cmd, k.make, img.c_str());
        ASSERT_EQ(run_shell(std::string(cmd) + " > /dev/null 2>&1"), 0) << cmd;
        // With -n wipefs lists and does not erase. The pipeline's status is that of grep, which is
        // 0 when a whole line equals the type.
        std::string probe = "wipefs -n --noheadings --output TYPE " + img + " | grep -qx " + std::string(k.signature);
        // Must find the signature first; otherwise its absence after the format would prove
        // nothing.
        ASSERT_EQ(run_shell(probe), 0) << k.what << " before";
        EXPECT_EQ(run_shell(std::string(NEWFS_ZEMT_BIN) + " -C " + img + " < /dev/null > /dev/null 2>&1"), 0);
        EXPECT_NE(run_shell(probe), 0) << k.what << " after";
        // The wipe must not damage the new container either.
        EXPECT_EQ(core_mount_error(img), 0) << k.what;
    }
}

} // namespace

namespace {

// False also stands for a failed or short read, so a true answer means the full range was read and
// is zero.
bool all_zero(int fd, uint64_t off, uint64_t len)
{
    std::vector<uint8_t> b(len);
    if (pread(fd, b.data(), len, off_t(off)) != ssize_t(len))
        return false;
    for (auto x : b)
        if (x)
            return false;
    return true;
}

// A stale checkpoint left in the descriptor area could be taken for the
// newest one by a later mount: the wipe takes the whole area with block 0.
TEST(NewfsWipe, ContainerBlockZeroAndDescriptorArea)
{
    TempDir dir;
    std::string img = dir.file("img");
    container_image(img);
    int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    nx_superblock_t sb;
    // The superblock is read before the wipe, because the place of the descriptor area is known
    // from it alone and the wipe clears it.
    ASSERT_EQ(pread(fd, &sb, sizeof sb, 0), ssize_t(sizeof sb));
    uint64_t bs = sb.nx_block_size, base = sb.nx_xp_desc_base, count = sb.nx_xp_desc_blocks;
    ASSERT_GT(count, 0u);
    // The area must hold something beforehand, or finding it zero later would show nothing.
    ASSERT_FALSE(all_zero(fd, base * bs, count * bs));
    // A byte just past the area stays.
    uint8_t mark = 0xa5;
    // With base 1, count 8 and 4096-byte blocks the area is bytes 4096 to 36863, and the mark goes
    // at 36864, where a wipe one block too long would erase it.
    ASSERT_EQ(pwrite(fd, &mark, 1, off_t((base + count) * bs)), 1);
    EXPECT_EQ(wipe_device(fd), 0);
    EXPECT_TRUE(all_zero(fd, 0, bs));
    EXPECT_TRUE(all_zero(fd, base * bs, count * bs));
    uint8_t got = 0;
    ASSERT_EQ(pread(fd, &got, 1, off_t((base + count) * bs)), 1);
    EXPECT_EQ(got, mark);
    close(fd);

    // Anything else: only the first default block goes.
    std::string other = dir.file("other");
    sparse_image(other, 1 << 20);
    fd = open(other.c_str(), O_RDWR);
    // Two blocks of 4096 bytes without a container superblock: the first must be cleared, and byte
    // 4096, the first of the second block, must keep its value.
    std::vector<uint8_t> junk(8192, 0x5a);
    ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), ssize_t(junk.size()));
    EXPECT_EQ(wipe_device(fd), 0);
    EXPECT_TRUE(all_zero(fd, 0, 4096));
    ASSERT_EQ(pread(fd, &got, 1, 4096), 1);
    EXPECT_EQ(got, 0x5a);
    close(fd);
}

} // namespace
