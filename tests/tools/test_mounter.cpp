// The stand-in mounter: special files "nx" and "zemt" in the mount
// directory, one record per mount in its state directory, and what it
// refuses. The registry is a fake table naming an image file as a disk
// with a container and one volume.
#include "platform/mounter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "nx/nx_mount.h"
#include "nx/options.h"
#include "platform/crypto_mount.h"
#include "platform/mounts.h"
#include "platform/registry.h"

namespace {

// Written as a number because the host's own constant may differ; on Linux ENOTSUP is 95.
constexpr int kNotSupported = 45;   // the system's "operation not supported"

// readlink does not add a closing zero, so the string is built from the returned length. A missing
// path or one that is not a link gives an empty string, which cannot equal an image path in the
// checks.
std::string read_link(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// lstat looks at the name itself, so a link whose target is gone still counts as present. A
// left-over link would otherwise pass for a removed one.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

mount_args_t args_of(uint16_t kind)
{
    mount_args_t a;
    std::memset(&a, 0, sizeof a);
    a.ma_kind = kind;
    a.ma_uid = -1;
    a.ma_gid = -1;
    return a;
}

class StandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zemt_mounter_XXXXXX";
        root = mkdtemp(tmpl);
        image = root + "/img";
        // The image holds nothing but zeros. These mounts succeed because the table says that a
        // container is there, not because of what the file contains.
        std::ofstream(image) << std::string(4096, '\0');
        volume = image + "s1";
        other = root + "/other";
        std::ofstream(other) << "x";
        mnt = root + "/mnt";
        mnt2 = root + "/mnt2";
        mkdir(mnt.c_str(), 0755);
        mkdir(mnt2.c_str(), 0755);
        state = root + "/state";
        // The fifth field is the parent's id: volume 4 is in container 3 on disk 1, and disk 5 has
        // no container. The entries point into the member strings, so those must be set first and
        // not changed while the table is in use.
        entries = {
            {1, image.c_str(), "IOMedia", nullptr, 0},
            {3, nullptr, "TazelZEMTContainer", nullptr, 1},
            {4, volume.c_str(), "TazelZEMTVolume", "1", 3},
            {5, other.c_str(), "IOMedia", nullptr, 0},
        };
        pf_registry_set_fake(entries.data(), entries.size());
        pf_standin_set_state_dir(state.c_str());
        pf_mounter_set(nullptr);
    }
    void TearDown() override
    {
        pf_registry_set_fake(nullptr, 0);
        pf_standin_set_state_dir(nullptr);
        std::system(("rm -rf " + root).c_str());
    }
    // The flags are put into both the record and the call, as the command does for a new mount.
    int mount(const std::string &dir, const char *source, uint16_t kind = ZEMT_MOUNT_KIND_DEVICE, uint32_t flags = 0)
    {
        mount_args_t a = args_of(kind);
        a.ma_mount_flags = flags;
        return pf_mounter_mount("zemt", dir.c_str(), flags, &a, source);
    }
    std::string root, image, volume, other, mnt, mnt2, state;
    std::vector<pf_registry_entry> entries;
};

TEST_F(StandIn, DeviceMountMakesBothLinksAndOneRecord)
{
    ASSERT_EQ(mount(mnt, volume.c_str(), ZEMT_MOUNT_KIND_DEVICE, 0x8), 0);
    // The volume was named as the source, but both links lead to the disk that holds its
    // container, and the record below keeps that disk as the source.
    EXPECT_EQ(read_link(mnt + "/nx"), image);
    EXPECT_EQ(read_link(mnt + "/zemt"), image);

    struct stat st;
    ASSERT_EQ(lstat(state.c_str(), &st), 0);
    // The records are for their owner alone. The next tests that touch this directory rely on the
    // same mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    pf_standin_mount m;
    ASSERT_EQ(pf_standin_find(mnt.c_str(), &m), 0);
    EXPECT_EQ(m.dir, mnt);
    EXPECT_EQ(m.source, image);
    EXPECT_EQ(m.flags, 0x8u);
    EXPECT_EQ(m.args.ma_kind, ZEMT_MOUNT_KIND_DEVICE);
    EXPECT_FALSE(m.has_conv_ctx);

    std::vector<pf_mount> all;
    ASSERT_EQ(pf_mounts_list(&all), 0);
    bool listed = false;
    // The list may hold other mounts as well, so the loop looks for one entry that matches in
    // directory, type and source together.
    for (const pf_mount &p : all)
        listed = listed || (p.mountpoint == mnt && p.type == "zemt" && p.source == image);
    EXPECT_TRUE(listed);

    pf_statfs_info info;
    ASSERT_EQ(pf_mounter_statfs(mnt.c_str(), &info), 0);
    EXPECT_EQ(info.type, "zemt");
    EXPECT_EQ(info.flags, 0x8u);
}

TEST_F(StandIn, CryptoMountTakesTheNameFieldWithoutASource)
{
    mount_args_t a = args_of(ZEMT_MOUNT_KIND_CRYPTO);
    // At most one byte less than the path length is copied, so the zero left by args_of still ends
    // the string.
    std::strncpy(a.ma_name, volume.c_str(), ZEMT_MOUNT_CRYPTO_PATH_LEN - 1);
    ASSERT_EQ(pf_mounter_mount("zemt", mnt.c_str(), 0, &a, nullptr), 0);
    EXPECT_EQ(read_link(mnt + "/zemt"), image);
    // The disk itself names the container too.
    ASSERT_EQ(pf_mounter_unmount(mnt.c_str(), 0), 0);
    EXPECT_EQ(mount(mnt, image.c_str(), ZEMT_MOUNT_KIND_CRYPTO), 0);
}

// The name-field form is the converter's conversion mount: the disk gets
// its container only during the conversion, so a disk without one is taken.
// Every other form still wants a container there.
TEST_F(StandIn, ConversionMountTakesADiskWithoutAContainer)
{
    mount_args_t a = args_of(ZEMT_MOUNT_KIND_CRYPTO);
    std::strncpy(a.ma_name, other.c_str(), ZEMT_MOUNT_CRYPTO_PATH_LEN - 1);
    ASSERT_EQ(pf_mounter_mount("zemt", mnt.c_str(), 0, &a, nullptr), 0);
    EXPECT_EQ(read_link(mnt + "/zemt"), other);
    EXPECT_EQ(read_link(mnt + "/nx"), other);
    // The same disk cannot be attached twice.
    EXPECT_EQ(pf_mounter_mount("zemt", mnt2.c_str(), 0, &a, nullptr), EBUSY);
    ASSERT_EQ(pf_mounter_unmount(mnt.c_str(), 0), 0);
    EXPECT_FALSE(exists(mnt + "/zemt"));

    // The same disk and kind as the mount that succeeded above. The only difference is that the
    // path comes as the source and not in the name field, and that alone makes the container
    // necessary.
    EXPECT_EQ(mount(mnt, other.c_str(), ZEMT_MOUNT_KIND_CRYPTO), EINVAL);   // by source: a container is needed
    std::string nothing = root + "/nothing";
    std::strncpy(a.ma_name, nothing.c_str(), ZEMT_MOUNT_CRYPTO_PATH_LEN - 1);
    EXPECT_EQ(pf_mounter_mount("zemt", mnt.c_str(), 0, &a, nullptr), EINVAL);
    EXPECT_FALSE(exists(mnt + "/zemt"));
}

TEST_F(StandIn, Refusals)
{
    ASSERT_EQ(mount(mnt, volume.c_str()), 0);
    // Again on the same directory, or the same container elsewhere: busy.
    EXPECT_EQ(mount(mnt, image.c_str()), EBUSY);
    EXPECT_EQ(mount(mnt2, volume.c_str()), EBUSY);
    // The directory and the container are released first; otherwise the refusals below could all
    // be EBUSY and would not show their own reasons.
    ASSERT_EQ(pf_mounter_unmount(mnt.c_str(), 0), 0);

    EXPECT_EQ(mount("/", volume.c_str()), EBUSY);
    EXPECT_EQ(mount(mnt, volume.c_str(), ZEMT_MOUNT_KIND_SNAPSHOT), kNotSupported);
    EXPECT_EQ(mount(mnt, other.c_str()), EINVAL);            // a disk without a container
    EXPECT_EQ(mount(mnt, (root + "/nothing").c_str()), EINVAL);
    EXPECT_EQ(mount(mnt, nullptr), EINVAL);                    // kind 1 needs a source
    mount_args_t a = args_of(ZEMT_MOUNT_KIND_DEVICE);
    EXPECT_EQ(pf_mounter_mount("ext4", mnt.c_str(), 0, &a, volume.c_str()), ENODEV);

    // A directory already holding one of the names is left as it was.
    std::ofstream(mnt + "/zemt") << "mine";
    EXPECT_EQ(mount(mnt, volume.c_str()), EEXIST);
    // The "nx" name was free, so a link could have been made before "zemt" was found taken. A
    // refused mount must leave neither a link nor, as checked below, a record.
    EXPECT_FALSE(exists(mnt + "/nx"));
    std::ifstream in(mnt + "/zemt");
    std::string s;
    in >> s;
    EXPECT_EQ(s, "mine");
    EXPECT_EQ(pf_standin_find(mnt.c_str(), nullptr), EINVAL);
}

TEST_F(StandIn, StateDirectoryMustBeOurOwn)
{
    std::string real = root + "/real";
    mkdir(real.c_str(), 0700);
    // The link leads to a directory with the right owner and mode, so the refusal is for the link
    // itself.
    ASSERT_EQ(symlink(real.c_str(), state.c_str()), 0);
    EXPECT_EQ(mount(mnt, volume.c_str()), EACCES);
    EXPECT_FALSE(exists(mnt + "/nx"));
    // unlink removes the link and leaves its target alone, which frees the name for a real
    // directory with too wide a mode.
    unlink(state.c_str());
    mkdir(state.c_str(), 0755);   // others could read the records
    EXPECT_EQ(mount(mnt, volume.c_str()), EACCES);
}

TEST_F(StandIn, UpdateChangesOnlyAStandInMount)
{
    mount_args_t a = args_of(ZEMT_MOUNT_KIND_UPDATE);
    // An update needs an existing mount; on a plain directory it must not make one.
    EXPECT_EQ(pf_mounter_mount("zemt", mnt.c_str(), 0x10001, &a, nullptr), EINVAL);
    ASSERT_EQ(mount(mnt, volume.c_str()), 0);
    ASSERT_EQ(pf_mounter_mount("zemt", mnt.c_str(), 0x10001, &a, nullptr), 0);
    pf_standin_mount m;
    ASSERT_EQ(pf_standin_find(mnt.c_str(), &m), 0);
    // 0x10001 is 0x10000 for the update and 0x1 for read-only. The first only describes the
    // request, so 0x1 is what stays in the record. The 0x10000 bit would otherwise show up in
    // later statfs answers.
    EXPECT_EQ(m.flags, 0x1u);
    pf_statfs_info info;
    ASSERT_EQ(pf_mounter_statfs(mnt.c_str(), &info), 0);
    EXPECT_EQ(info.flags & 0x1, 0x1u);
}

TEST_F(StandIn, StatfsSaysReadOnlyWhenTheSourceWillNotOpenForWriting)
{
    ASSERT_EQ(mount(mnt, volume.c_str()), 0);
    pf_statfs_info info;
    ASSERT_EQ(pf_mounter_statfs(mnt.c_str(), &info), 0);
    EXPECT_EQ(info.flags & 0x1, 0u);
    // Root opens a 0444 file for writing all the same; an immutable-free way
    // to refuse the open is a directory in the image's place.
    ASSERT_EQ(rename(image.c_str(), (image + ".moved").c_str()), 0);
    mkdir(image.c_str(), 0755);
    ASSERT_EQ(pf_mounter_statfs(mnt.c_str(), &info), 0);
    EXPECT_EQ(info.flags & 0x1, 0x1u);
    rmdir(image.c_str());
    rename((image + ".moved").c_str(), image.c_str());
}

TEST_F(StandIn, UnmountRemovesOnlyWhatTheMountMade)
{
    // This file was there before the mount, so it must outlive the unmount.
    std::ofstream(mnt + "/canary") << "stay";
    ASSERT_EQ(mount(mnt, volume.c_str()), 0);
    ASSERT_EQ(pf_mounter_unmount(mnt.c_str(), 0), 0);
    EXPECT_FALSE(exists(mnt + "/nx"));
    EXPECT_FALSE(exists(mnt + "/zemt"));
    EXPECT_TRUE(exists(mnt + "/canary"));
    // A second unmount and one on a directory that was never mounted get the same answer, because
    // neither has a record.
    EXPECT_EQ(pf_mounter_unmount(mnt.c_str(), 0), EINVAL);
    EXPECT_EQ(pf_mounter_unmount(mnt2.c_str(), 0), EINVAL);

    // A special file replaced after the mount is someone else's now.
    ASSERT_EQ(mount(mnt, volume.c_str()), 0);
    unlink((mnt + "/nx").c_str());
    std::ofstream(mnt + "/nx") << "replaced";
    // The replaced file does not make the unmount fail: it is left in place, and the other link
    // and the record still go.
    ASSERT_EQ(pf_mounter_unmount(mnt.c_str(), 0), 0);
    EXPECT_TRUE(exists(mnt + "/nx"));
    EXPECT_FALSE(exists(mnt + "/zemt"));
}

TEST_F(StandIn, ConversionContextIsStoredByPathOrDescriptor)
{
    conv_ctx_args_t ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.cc_vol_uuid[0] = 0xAB;
    ctx.cc_mode = ZEMT_CONV_CTX_SWITCH;
    int err = -1;
    EXPECT_FALSE(pf_standin_fsctl(mnt.c_str(), ZEMTIOC_SET_CONV_CTX, &ctx, &err));   // not mounted
    ASSERT_EQ(mount(mnt, volume.c_str()), 0);
    EXPECT_FALSE(pf_standin_fsctl(mnt.c_str(), 0x40044a01, &ctx, &err));   // other commands: no driver
    ASSERT_TRUE(pf_standin_fsctl(mnt.c_str(), ZEMTIOC_SET_CONV_CTX, &ctx, &err));
    EXPECT_EQ(err, 0);
    pf_standin_mount m;
    ASSERT_EQ(pf_standin_find(mnt.c_str(), &m), 0);
    ASSERT_TRUE(m.has_conv_ctx);
    EXPECT_EQ(std::memcmp(&m.conv_ctx, &ctx, sizeof ctx), 0);

    ctx.cc_mode = ZEMT_CONV_CTX_FINALIZE;
    // Opening the link gives a descriptor on the image itself, so the mount must be found from the
    // open file and not from a path in the mount directory.
    int fd = open((mnt + "/zemt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    err = -1;
    EXPECT_TRUE(pf_standin_ffsctl(fd, ZEMTIOC_SET_CONV_CTX, &ctx, &err));
    EXPECT_EQ(err, 0);
    close(fd);
    ASSERT_EQ(pf_standin_find(mnt.c_str(), &m), 0);
    EXPECT_EQ(m.conv_ctx.cc_mode, ZEMT_CONV_CTX_FINALIZE);
    // This file is no mount's source, so its descriptor must not be taken for one.
    fd = open(other.c_str(), O_RDONLY);
    EXPECT_FALSE(pf_standin_ffsctl(fd, ZEMTIOC_SET_CONV_CTX, &ctx, &err));
    close(fd);
}

TEST_F(StandIn, CryptoUnmountGoesThroughTheMounter)
{
    EXPECT_STREQ(pf_crypto_mount_cfg()->program, ZEMT_TEST_MOUNT_PROGRAM);
    // The mount is made directly here and only the unmount uses the crypto function, which must
    // remove the same links as pf_mounter_unmount.
    ASSERT_EQ(mount(mnt, volume.c_str(), ZEMT_MOUNT_KIND_CRYPTO), 0);
    EXPECT_EQ(pf_crypto_unmount(mnt.c_str()), 0);
    EXPECT_FALSE(exists(mnt + "/nx"));
}

// The checker's crypto mount starts the mount program this build made; the
// stand-in serves it and the unmount in this process undoes it.
TEST(CryptoMount, ReachesTheStandInThroughTheBuiltProgram)
{
    char tmpl[] = "/tmp/zemt_crypto_mount_XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string image = root + "/img", mnt = root + "/mnt";
    mkdir(mnt.c_str(), 0755);
    nx_format_options_t fo;
    nx_format_options_parse(nullptr, &fo);
    {
        int fd = open(image.c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
        close(fd);
    }
    nx_t *nx = nullptr;
    ASSERT_EQ(nx_format(image.c_str(), nullptr, &fo, nullptr, &nx), 0);
    nx_unmount(nx);
    pf_standin_set_state_dir(nullptr);   // the program's own records
    pf_mounter_set(nullptr);
    // Only the mount point is replaced. The program stays the configured one, so the test starts
    // the real binary.
    const pf_crypto_mount_config cfg = {pf_crypto_mount_cfg()->program, mnt.c_str()};
    pf_crypto_mount_set_config(&cfg);
    pf_crypto_mount_result r = pf_crypto_mount(image.c_str());
    EXPECT_EQ(r.stage, PF_CM_OK) << r.status;
    EXPECT_EQ(read_link(mnt + "/zemt"), image);
    EXPECT_EQ(pf_crypto_unmount(mnt.c_str()), 0);
    EXPECT_FALSE(exists(mnt + "/nx"));
    // The configuration names a directory of this test, so the default is put back before that
    // directory is removed.
    pf_crypto_mount_set_config(nullptr);
    std::system(("rm -rf " + root).c_str());
}

// Every stage of starting the mount program and waiting for it. The wait
// fails for real when the children are reaped for us (SIGCHLD ignored):
// the program ran, its status is gone.
TEST(CryptoMount, SpawnStages)
{
    char tmpl[] = "/tmp/zemt_spawn_XXXXXX";
    std::string root = mkdtemp(tmpl);
    // Writes a small shell script and returns its path. The chmod is needed because a file made by
    // ofstream is not executable, and the start would fail.
    auto script = [&](const char *name, const char *body) {
        std::string p = root + "/" + name;
        std::ofstream(p) << "#!/bin/sh\n" << body;
        chmod(p.c_str(), 0755);
        return p;
    };
    // err holds the error of a start or wait that failed, and status the exit code of a program
    // that ended by itself. A killed program has neither, so both stay 0 and only the stage tells
    // what happened.
    struct Case {
        const char *what;
        std::string program;
        bool reaped;
        pf_crypto_mount_stage stage;
        int err, status;
    };
    const Case cases[] = {
        {"exit 0", script("ok", "exit 0\n"), false, PF_CM_OK, 0, 0},
        {"missing program", root + "/none", false, PF_CM_SPAWN_FAILED, ENOENT, 0},
        {"exit 3", script("three", "exit 3\n"), false, PF_CM_EXIT_STATUS, 0, 3},
        {"killed", script("kill", "kill -9 $$\n"), false, PF_CM_ABNORMAL, 0, 0},
        {"status reaped away", script("reaped", "exit 0\n"), true, PF_CM_WAIT_FAILED, ECHILD, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const pf_crypto_mount_config cfg = {c.program.c_str(), "/nonexistent"};
        char *argv[] = {const_cast<char *>("mount_zemt"), const_cast<char *>("-C"), const_cast<char *>("/dev/x"),
                        const_cast<char *>("/m"), nullptr};
        struct sigaction ign {}, old {};
        ign.sa_handler = SIG_IGN;
        // While SIGCHLD is ignored, the system discards the status of a child that ends, and
        // waiting for it gives ECHILD. The old setting is put back right after the call, since it
        // holds for the whole process and would spoil later waits.
        if (c.reaped)
            sigaction(SIGCHLD, &ign, &old);
        pf_crypto_mount_result r = pf_crypto_spawn_wait(&cfg, argv);
        if (c.reaped)
            sigaction(SIGCHLD, &old, nullptr);
        EXPECT_EQ(r.stage, c.stage);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        // A program that could not be started has no process id to check. In the other cases it
        // was started, even if its status was lost.
        if (c.stage != PF_CM_SPAWN_FAILED) {
            EXPECT_GT(r.pid, 0);
        }
    }
    std::system(("rm -rf " + root).c_str());
}

TEST(FakeMounter, RecordsEveryCallAndAnswersAsScripted)
{
    pf_mounter_fake fake;
    // The result is arbitrary and must come back unchanged. Calls are recorded even though they
    // fail, and statfs and unmount succeed regardless of it.
    fake.mount_result = 73;
    fake.statfs_flags = 0x1;
    pf_mounter_set_fake(&fake);
    mount_args_t a = args_of(ZEMT_MOUNT_KIND_DEVICE);
    a.ma_uid = 7;
    EXPECT_EQ(pf_mounter_mount("zemt", "/m", 0x8, &a, "/dev/x"), 73);
    EXPECT_EQ(pf_mounter_mount("zemt", "/m", 0, &a, nullptr), 73);
    pf_statfs_info info;
    EXPECT_EQ(pf_mounter_statfs("/m", &info), 0);
    EXPECT_EQ(info.flags, 0x1u);
    EXPECT_EQ(pf_mounter_unmount("/m", 0), 0);
    // The fake is a local object, so it is uninstalled before the test ends. What it recorded can
    // still be read.
    pf_mounter_set_fake(nullptr);
    ASSERT_EQ(fake.mounts.size(), 2u);
    EXPECT_EQ(fake.mounts[0].source, "/dev/x");
    EXPECT_TRUE(fake.mounts[0].has_source);
    EXPECT_FALSE(fake.mounts[1].has_source);
    EXPECT_EQ(fake.mounts[0].flags, 0x8u);
    EXPECT_EQ(fake.mounts[0].args.ma_uid, 7);
    EXPECT_EQ(fake.unmounts, std::vector<std::string>{"/m"});
    EXPECT_EQ(fake.statfs_calls, std::vector<std::string>{"/m"});
}

} // namespace
