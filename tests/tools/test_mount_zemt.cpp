// mount_zemt's run function on fakes: the 288 bytes each command line sends,
// every refusal with its exact messages and status, the crypto context
// switch and the implicit read-only warning.
#include "tools/mount_zemt/mount_zemt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "nx/nx_mount.h"
#include "nx/options.h"
#include "nx/zemt_mount.h"
#include "platform/fsctl.h"
#include "platform/mount_args.h"
#include "platform/registry.h"

namespace {

// ErrorTable adds this text after the expected message in the rows with status 64 and in no
// others. It is compared character by character, so the two spaces before <directory> and the
// final newline count.
const std::string kUsage =
    "mount_zemt: [-o options] [-u UID] [-g GID] [-c|-C] [-s snapshot] <volume | device>  <directory>\n";

// The role lookup is a plain function pointer with no room for test state, so its answers and the
// disk it was asked about live in these globals. SetUp resets the names and the status.
// g_role_disk keeps its last value, so read it only after a lookup in the same test.
std::vector<std::string> g_role_names;
int g_role_status = 0;
std::string g_role_disk;

// Answers every role alike: the role number is ignored, so a test learns which disk was searched
// but not which role. The names are handed over even when the status is not 0.
int fake_role_find(const char *disk, uint16_t, std::vector<std::string> *names)
{
    g_role_disk = disk;
    *names = g_role_names;
    return g_role_status;
}

// A table with the root file system alone. Its source is where the disk in the role tests comes
// from: the lookup and its error messages name /dev/disk0s1 because "/" is mounted from there.
int fake_mounts(std::vector<pf_mount> *out)
{
    pf_mount root;
    root.source = "/dev/disk0s1";
    root.mountpoint = "/";
    root.readonly = false;
    root.is_root = true;
    out->assign(1, root);
    return 0;
}

// Each test gets its own temporary directory with an image file and a mount point. Mounts end up
// in `fake` and context switches in `fsctl`, so a test runs the command line through run() and
// then reads those two members.
class MountZemt : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/zemt_mount_zemt_XXXXXX";
        root = mkdtemp(tmpl);
        image = root + "/img";
        std::ofstream(image) << "x";
        dir = root + "/mnt";
        mkdir(dir.c_str(), 0755);
        // Two unusual, different ids make it visible in a record that the default owner and group
        // come from the mount point and are not swapped. Giving a directory to another user needs
        // privilege; without it the fixture fails here and the test body does not run.
        ASSERT_EQ(chown(dir.c_str(), 1234, 5678), 0);
        svc = mount_zemt_default_services();
        svc.mounter = nullptr;
        svc.mounts_list = fake_mounts;
        svc.role_find = fake_role_find;
        svc.fsctl = pf_fsctl;
        g_role_names.clear();
        g_role_status = 0;
        pf_mounter_set_fake(&fake);
        pf_fsctl_set_fake(&fsctl);
    }
    void TearDown() override
    {
        // The setters were given pointers to members of this object. They are cleared here because
        // the object is destroyed after each test and the next one installs its own.
        pf_mounter_set_fake(nullptr);
        pf_fsctl_set_fake(nullptr);
        pf_registry_set_fake(nullptr, 0);
        std::system(("rm -rf " + root).c_str());
    }
    // Runs one command line in this process and returns its exit status. Standard error is
    // captured even when the caller passes no string for it, so the messages don't mix with the
    // test output.
    int run(std::vector<std::string> args, std::string *err = nullptr)
    {
        // The program name goes in before the pointers are taken, because inserting moves the
        // strings. The closing null is not counted: {image, dir} gives an argument count of 3 and
        // four entries in argv.
        args.insert(args.begin(), "mount_zemt");
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStderr();
        int status = mount_zemt_run(int(args.size()), argv.data(), &svc);
        std::string e = testing::internal::GetCapturedStderr();
        if (err)
            *err = e;
        return status;
    }
    mount_args_t record(uint16_t kind, int32_t uid, int32_t gid, uint32_t flags = 0)
    {
        mount_args_t a;
        // The records are compared with memcmp, so padding and unused fields must be zero as well;
        // setting the named fields alone would leave stray bytes that differ.
        std::memset(&a, 0, sizeof a);
        a.ma_kind = kind;
        a.ma_uid = uid;
        a.ma_gid = gid;
        a.ma_mount_flags = flags;
        return a;
    }
    std::string root, image, dir;
    mount_zemt_services svc;
    pf_mounter_fake fake;
    pf_fsctl_fake fsctl;
};

// Each row is one successful command line with the whole record it must produce. The source is
// checked beside the record, since some kinds pass a source and others carry a name or nothing.
TEST_F(MountZemt, RecordTable)
{
    // A snapshot record also carries the device number of the file system that holds the image. It
    // is known only at run time, so it is read here and filled into the snapshot rows inside the
    // loop.
    struct stat ist;
    ASSERT_EQ(stat(image.c_str(), &ist), 0);
    // 255 characters is accepted here, and ErrorTable shows that 256 is refused. The two tests
    // together fix the limit.
    std::string long_snap(255, 's');
    struct Row {
        const char *what;
        std::vector<std::string> args;
        mount_args_t want;
        const char *source;       // null: none beside the record
        const char *name;
        uint32_t flags;
        std::string dir;
    };
    // Flags add up bit by bit: "update,rdonly" is 0x10000 + 0x1 = 0x10001, and "rdonly" followed
    // by "nosuid" is 0x1 + 0x8 = 0x9. In an update the flags go only to the mount call and the
    // record's own stay 0, while ids that were not given stay -1. With "noowners" an id that was
    // not given becomes 99 instead of the directory's.
    std::vector<Row> rows = {
        {"device", {image, dir}, record(ZEMT_MOUNT_KIND_DEVICE, 1234, 5678), image.c_str(), "", 0, dir},
        {"snapshot", {"-s", "snap1", image, dir}, record(ZEMT_MOUNT_KIND_SNAPSHOT, 1234, 5678), nullptr, "snap1", 0, dir},
        {"longest snapshot name", {"-s", long_snap, image, dir}, record(ZEMT_MOUNT_KIND_SNAPSHOT, 1234, 5678), nullptr,
         long_snap.c_str(), 0, dir},
        {"crypto by source", {"-c", image, dir}, record(ZEMT_MOUNT_KIND_CRYPTO, 1234, 5678), image.c_str(), "", 0, dir},
        {"crypto by name", {"-C", image, dir}, record(ZEMT_MOUNT_KIND_CRYPTO, 1234, 5678), nullptr, image.c_str(), 0, dir},
        {"update", {"-o", "update,rdonly", image, dir}, record(ZEMT_MOUNT_KIND_UPDATE, -1, -1), nullptr, "", 0x10001, dir},
        {"update keeps given ids", {"-u", "5", "-o", "update", image, dir}, record(ZEMT_MOUNT_KIND_UPDATE, 5, -1),
         nullptr, "", 0x10000, dir},
        {"ids by number", {"-u", "0x10", "-g", "6", image, dir}, record(ZEMT_MOUNT_KIND_DEVICE, 16, 6), image.c_str(), "", 0, dir},
        {"ids by name", {"-u", "root", "-g", "root", image, dir}, record(ZEMT_MOUNT_KIND_DEVICE, 0, 0), image.c_str(), "", 0, dir},
        {"root directory", {image, "/"}, record(ZEMT_MOUNT_KIND_DEVICE, 0, 0), image.c_str(), "", 0, "/"},
        {"no owners", {"-o", "noowners", image, dir}, record(ZEMT_MOUNT_KIND_DEVICE, 99, 99, 0x200000), image.c_str(), "",
         0x200000, dir},
        {"no owners, explicit user", {"-o", "noowners", "-u", "7", image, dir}, record(ZEMT_MOUNT_KIND_DEVICE, 7, 99, 0x200000),
         image.c_str(), "", 0x200000, dir},
        {"container words change nothing", {"-o", "skipsanity,checkpoint=3,demomode", image, dir},
         record(ZEMT_MOUNT_KIND_DEVICE, 1234, 5678), image.c_str(), "", 0, dir},
        {"later -o adds", {"-o", "rdonly", "-o", "nosuid", image, dir}, record(ZEMT_MOUNT_KIND_DEVICE, 1234, 5678, 0x9),
         image.c_str(), "", 0x9, dir},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The fake collects calls over the whole test, so it is emptied for each row; otherwise
        // the check for exactly one call would fail from the second row on.
        fake.mounts.clear();
        std::string err;
        ASSERT_EQ(run(r.args, &err), 0) << err;
        EXPECT_EQ(err, "");
        ASSERT_EQ(fake.mounts.size(), 1u);
        const pf_mount_call &c = fake.mounts[0];
        EXPECT_EQ(c.type, "zemt");
        EXPECT_EQ(c.dir, r.dir);
        EXPECT_EQ(c.flags, r.flags);
        // Whether a source was passed is checked apart from its text, because a null source and an
        // empty one would otherwise look the same.
        EXPECT_EQ(c.has_source, r.source != nullptr);
        if (r.source)
            EXPECT_EQ(c.source, r.source);
        if (r.want.ma_kind == ZEMT_MOUNT_KIND_SNAPSHOT)
            r.want.ma_snap_dev = static_cast<uint32_t>(ist.st_dev);
        // Copying at most one byte less than the field keeps the last zero from record(), and
        // strncpy fills the rest with zeros. Stray bytes that the program left behind a short name
        // therefore show up in the memcmp.
        std::strncpy(r.want.ma_name, r.name, sizeof r.want.ma_name - 1);
        EXPECT_EQ(std::memcmp(&c.args, &r.want, sizeof r.want), 0)
            << "kind " << c.args.ma_kind << " uid " << c.args.ma_uid << " gid " << c.args.ma_gid << " flags "
            << c.args.ma_mount_flags << " name " << c.args.ma_name;
    }
}

TEST_F(MountZemt, DeviceNames)
{
    // Rewritten only when /dev/disk... exists or the registry knows it.
    const pf_registry_entry entries[] = {{1, "disk7s2", "TazelZEMTVolume", "2", 0}};
    pf_registry_set_fake(entries, 1);
    // "disk7s2" is in the registry and gets the /dev/ prefix. "disk9" and "disk.img" also start
    // with "disk" but are unknown, so they must come back unchanged and can still name files in
    // the current directory.
    struct Row {
        const char *arg, *want;
    } rows[] = {
        {"disk7s2", "/dev/disk7s2"}, {"/dev/disk7s2", "/dev/disk7s2"}, {"disk9", "disk9"},
        {"/dev/rdisk7s2", "/dev/rdisk7s2"}, {"disk.img", "disk.img"}, {"/tmp/x", "/tmp/x"},
    };
    for (const Row &r : rows) {
        char buf[MZ_DEV_PATH_LEN];
        ASSERT_EQ(resolve_device_arg(&svc, r.arg, buf, sizeof buf), 0) << r.arg;
        EXPECT_STREQ(buf, r.want) << r.arg;
    }
    g_role_names = {"disk0s3"};
    char buf[16];
    // Mixed case in the role name is accepted, and the volume found is returned as the lookup gave
    // it, without /dev/ in front.
    ASSERT_EQ(resolve_device_arg(&svc, "role=PreBoot", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "disk0s3");
    EXPECT_EQ(g_role_disk, "/dev/disk0s1");
    testing::internal::CaptureStderr();
    // The path has 17 characters and needs 18 bytes with its closing zero, so it cannot fit the
    // 16-byte buffer. It must be refused, since a shortened path would name another file.
    EXPECT_EQ(resolve_device_arg(&svc, "/tmp/sixteen-byte", buf, sizeof buf), MZ_EX_NOINPUT);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mount_zemt: invalid filesystem '/tmp/sixteen-byte': File name too long\n");
}

TEST_F(MountZemt, ErrorTable)
{
    std::string longpath = "/" + std::string(1100, 'p');
    // The padding makes the path exactly 128 characters whatever the length of root. With a root
    // of 27 characters that is 27, one slash and 100 letters.
    std::string path128 = root + "/" + std::string(128 - root.size() - 1, 'q');
    std::string long_snap(256, 's');
    struct Row {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string err;   // without the usage line
    };
    // Options end at the first operand, so in {image, dir, "-o"} the last word is a third operand
    // and not an option without its value. The rows for conflicting crypto options use paths that
    // don't exist: status 64 instead of 66 shows that the conflict is found before the paths are
    // looked at. 4294967296 is 2^32, which would become group 0 if it were cut to 32 bits.
    std::vector<Row> rows = {
        {"unknown option", {"-x", image, dir}, 64, "mount_zemt: unknown option '-x'\n"},
        {"missing operand", {image, dir, "-o"}, 64, "mount_zemt: unexpected argument\n"},
        {"missing operand", {"-o"}, 64, "mount_zemt: missing operand for '-o'\n"},
        {"unknown word", {"-o", "rdonly,bogus", image, dir}, 64, "mount_zemt: unrecognized option 'bogus'\n"},
        {"one operand", {image}, 64, "mount_zemt: missing argument\n"},
        {"three operands", {image, dir, dir}, 64, "mount_zemt: unexpected argument\n"},
        {"-c and -C", {"-c", "-C", "/nonexistent", "/nonexistent"}, 64, "mount_zemt: conflicting crypto mount options\n"},
        {"-C and update", {"-C", "-o", "update", "/nonexistent", "/nonexistent"}, 64,
         "mount_zemt: conflicting crypto mount options\n"},
        {"unknown role", {"ROLE=nope", dir}, 64, "mount_zemt: Unknown role: nope\n"},
        {"no volume with the role", {"ROLE=system", dir}, 66,
         "mount_zemt: No volumes with role system were found on disk /dev/disk0s1\n"},
        {"unknown user", {"-u", "no-such-user-here", image, dir}, 67, "mount_zemt: invalid user name 'no-such-user-here'\n"},
        {"unknown group", {"-g", "no-such-group-here", image, dir}, 67,
         "mount_zemt: unknown group name 'no-such-group-here'\n"},
        {"user -1", {"-u", "-1", image, dir}, 67, "mount_zemt: invalid user name '-1'\n"},
        {"user past 2^31-1", {"-u", "2147483648", image, dir}, 67, "mount_zemt: invalid user name '2147483648'\n"},
        {"group wrapping to 0", {"-g", "4294967296", image, dir}, 67, "mount_zemt: unknown group name '4294967296'\n"},
        {"snapshot of nothing", {"-s", "a", root + "/none", dir}, 66,
         "mount_zemt: invalid filesystem '" + root + "/none': No such file or directory\n"},
        {"snapshot name too long", {"-s", long_snap, image, dir}, 66,
         "mount_zemt: invalid filesystem '" + long_snap + "': File name too long\n"},
        {"device path too long", {longpath, dir}, 66, "mount_zemt: invalid filesystem '" + longpath + "': File name too long\n"},
        {"-C path too long", {"-C", path128, dir}, 66, "mount_zemt: invalid filesystem '" + path128 + "': File name too long\n"},
        {"no mount point", {image, root + "/nodir"}, 66,
         "mount_zemt: mount point '" + root + "/nodir': No such file or directory\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string err;
        EXPECT_EQ(run(r.args, &err), r.status);
        EXPECT_EQ(err, r.status == 64 ? r.err + kUsage : r.err);
    }
    // None of the refusals above may reach the mounter.
    EXPECT_TRUE(fake.mounts.empty());

    // A failed lookup differs from one that finds nothing: the message carries the status, printed
    // in hexadecimal without a prefix, and the role as the user typed it.
    g_role_status = 0x2c0;
    std::string err;
    EXPECT_EQ(run({"ROLE=User", dir}, &err), 66);
    EXPECT_EQ(err, "mount_zemt: Failed to find a volume with role User on disk /dev/disk0s1, status: 2c0\n");

    // An error from the mount call itself ends with 73, apart from the 66 used for inputs that
    // cannot be found or used.
    fake.mount_result = 16;
    EXPECT_EQ(run({image, dir}, &err), 73);
    EXPECT_EQ(err, "mount_zemt: mount: Resource busy\n");
}

TEST_F(MountZemt, RoleNamesTheDevice)
{
    // With two matching volumes the first one is mounted, without a warning or a second attempt.
    g_role_names = {"disk0s4", "disk0s5"};
    ASSERT_EQ(run({"ROLE=preboot", dir}), 0);
    ASSERT_EQ(fake.mounts.size(), 1u);
    EXPECT_EQ(fake.mounts[0].source, "disk0s4");
}

TEST_F(MountZemt, CryptoContextSwitch)
{
    // Only the first entry can be switched to. The second has the wrong class, the third has no
    // UUID, and the UUID of the fourth ends in G, which is no hexadecimal digit.
    const pf_registry_entry entries[] = {
        {1, "disk3s1", "TazelZEMTVolume", "1", 0, "Data", "00112233-4455-6677-8899-AABBCCDDEEFF"},
        {2, "disk3s2", "IOMedia", nullptr, 0, "Other", "00112233-4455-6677-8899-AABBCCDDEEFF"},
        {3, "disk3s3", "TazelZEMTVolume", "3", 0, "NoUuid", nullptr},
        {4, "disk3s4", "TazelZEMTVolume", "4", 0, "BadUuid", "00112233-4455-6677-8899-AABBCCDDEEFG"},
    };
    pf_registry_set_fake(entries, 4);
    struct Row {
        const char *device;
        int status;
        const char *err;
    } rows[] = {
        {"disk3s9", 66, "mount_zemt: switch crypto context: No such file or directory\n"},
        {"disk3s2", 66, "mount_zemt: switch crypto context: Invalid argument\n"},
        {"disk3s3", 66, "mount_zemt: switch crypto context: No such file or directory\n"},
        {"disk3s4", 66, "mount_zemt: switch crypto context: Unknown error: -1\n"},
    };
    for (const Row &r : rows) {
        std::string err;
        EXPECT_EQ(run({"-c", "-o", "update", r.device, dir}, &err), r.status) << r.device;
        EXPECT_EQ(err, r.err) << r.device;
    }
    // All four failures come from looking up the volume, so nothing may have been sent to the
    // mount point yet.
    EXPECT_TRUE(fsctl.calls.empty());

    std::string err;
    ASSERT_EQ(run({"-c", "-o", "update", "/dev/disk3s1", dir}, &err), 0) << err;
    EXPECT_TRUE(fake.mounts.empty());
    ASSERT_EQ(fsctl.calls.size(), 1u);
    EXPECT_EQ(fsctl.calls[0].path, dir);
    EXPECT_EQ(fsctl.calls[0].command, 0x80404a06u);
    // The expected bytes are laid out by hand and not through the struct, so a change in its
    // layout fails here: the UUID at offset 16 in the order it is written, a 2 at offset 56, and
    // zeros elsewhere.
    std::vector<uint8_t> golden(64, 0);
    const uint8_t uuid[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    std::memcpy(golden.data() + 16, uuid, 16);
    golden[56] = 2;
    EXPECT_EQ(fsctl.calls[0].input, golden);

    // A switch refused by the system ends with 78, while the failed lookups above end with 66. The
    // bare name "disk3s1" is used here and the /dev/ form before, so both are seen to find the
    // volume.
    fsctl.result = EPERM;
    EXPECT_EQ(run({"-c", "-o", "update", "disk3s1", dir}, &err), 78);
    EXPECT_EQ(err, "mount_zemt: switch crypto context: Operation not permitted\n");
}

// The real stand-in on a volume image named through its volume: the device
// layer opens the directory's special files, a read-only core mount through
// them sees what a direct one does, and the context switch is recorded.
TEST_F(MountZemt, StandInServesTheCoreAndRecordsTheContext)
{
    {
        int fd = open(image.c_str(), O_RDWR | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
        close(fd);
    }
    zemt_t *fs = nullptr;
    ASSERT_EQ(format_and_create_volume(image.c_str(), nullptr, 0, "Seen", nullptr, nullptr, &fs), 0);
    const uint64_t blocks = fs->zm_nx->nx_raw->nx_block_count;
    unmount_container_and_volume(fs);
    ASSERT_EQ(mount_container_and_volume(image.c_str(), nullptr, "rdonly", &fs), 0);
    // The superblock is copied by value, because the values are compared after this mount has been
    // closed.
    zemt_sb_t direct = *fs->zm_sb;
    unmount_container_and_volume(fs);
    std::string volume = image + "s1";
    // The last number of the first two entries and the fifth field of the third link each entry to
    // its parent: volume 3 is in container 2, which is on image 1. No file named by `volume` is
    // created; the name leads to the image through this table.
    const pf_registry_entry entries[] = {
        {1, image.c_str(), "IOMedia", nullptr, 0},
        {2, nullptr, "TazelZEMTContainer", nullptr, 1},
        {3, volume.c_str(), "TazelZEMTVolume", "1", 2, "Vol", "0A0B0C0D-0E0F-1011-1213-141516171819"},
    };
    pf_registry_set_fake(entries, 3);
    pf_mounter_set_fake(nullptr);
    std::string state = root + "/state";
    svc.state_dir = state.c_str();
    svc.fsctl = pf_fsctl;
    pf_fsctl_set_fake(nullptr);

    std::string err;
    ASSERT_EQ(run({"-c", volume, dir}, &err), 0) << err;
    pf_standin_set_state_dir(state.c_str());
    dev_handle_t *dev = nullptr;
    ASSERT_EQ(dev_init(dir.c_str(), O_RDONLY, &dev), 0);
    EXPECT_GE(dev->dh_fd, 0);
    EXPECT_GE(dev->dh_crypto_fd, 0);
    dev_close(dev);
    ASSERT_EQ(mount_container_and_volume(dir.c_str(), nullptr, "rdonly", &fs), 0);
    EXPECT_EQ(fs->zm_nx->nx_raw->nx_block_count, blocks);
    // The registry calls the volume "Vol" and the image says "Seen", so this shows that the name
    // was read from the image through the mount point.
    EXPECT_STREQ(fs->zm_sb->zemt_volname, "Seen");
    EXPECT_EQ(std::memcmp(fs->zm_sb->zemt_vol_uuid, direct.zemt_vol_uuid, 16), 0);
    EXPECT_EQ(fs->zm_sb->zemt_root_tree_oid, direct.zemt_root_tree_oid);
    EXPECT_EQ(fs->zm_sb->zemt_num_directories, direct.zemt_num_directories);
    unmount_container_and_volume(fs);

    ASSERT_EQ(run({"-c", "-o", "update", volume, dir}, &err), 0) << err;
    pf_standin_mount m;
    ASSERT_EQ(pf_standin_find(dir.c_str(), &m), 0);
    ASSERT_TRUE(m.has_conv_ctx);
    EXPECT_EQ(m.conv_ctx.cc_mode, ZEMT_CONV_CTX_SWITCH);
    // The first and last bytes match the UUID in the registry entry, in the order in which it is
    // written there.
    EXPECT_EQ(m.conv_ctx.cc_vol_uuid[0], 0x0A);
    EXPECT_EQ(m.conv_ctx.cc_vol_uuid[15], 0x19);
    // The unmount needs the mount's record, so it comes before the state directory is reset.
    EXPECT_EQ(pf_mounter_unmount(dir.c_str(), 0), 0);
    pf_standin_set_state_dir(nullptr);
}

TEST_F(MountZemt, ImplicitlyReadOnly)
{
    // The fake reports the mount as read-only although the command line did not ask for it, which
    // is what brings up the warning. The exit status stays 0.
    fake.statfs_flags = 0x1;
    std::string err;
    EXPECT_EQ(run({image, dir}, &err), 0);
    EXPECT_EQ(err, "mount_zemt: implicitly mounted readonly\n");
    EXPECT_EQ(run({"-s", "snap", image, dir}, &err), 0);
    EXPECT_EQ(err, "mount_zemt: snapshot implicitly mounted readonly\n");
    // Asked for read-only (or an update): no question, no warning.
    fake.statfs_calls.clear();
    EXPECT_EQ(run({"-o", "ro", image, dir}, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(fake.statfs_calls.empty());
    // The other half of the rule: nothing was asked for and the mount is writable, so nothing is
    // printed.
    fake.statfs_flags = 0;
    EXPECT_EQ(run({image, dir}, &err), 0);
    EXPECT_EQ(err, "");
}

} // namespace
