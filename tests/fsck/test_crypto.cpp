// The decrypted view of an encrypted volume: the mount program is faked, it
// links the mounted volume's special files "nx" and "zemt" to an image.
#include "tools/fsck_zemt/fsck_zemt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crypto_mount.h"
#include "platform/mounts.h"
#include "tests/fsck/lib/fsck_kit.h"
#include "tests/fsck/lib/image_phases.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"

namespace {

// Puts fsck_crypto_mount and fsck_crypto_unmount through success and refusal with the mount
// helper, the unmount call and the mount table all faked. The tests and the fakes talk through
// these globals: a test sets g_result and g_link before the call, and the fakes record the device,
// the mount point and the number of mounts. SetUp writes an image whose volume superblock looks
// encrypted and installs the fakes; TearDown takes them out again. The last test leaves the single
// functions and runs the whole checker on the image path.
std::string g_image, g_mounted_dev, g_unmounted;
pf_crypto_mount_result g_result{PF_CM_OK, 0, 0, 0};
// When false, the helper reports success but leaves the mount point empty, so the failure has to
// come from opening the special file afterwards.
bool g_link = true;
int g_mounts_called = 0;

// Both links lead to the same image, so whichever special file is opened yields the container's
// own bytes. They are made only for a PF_CM_OK result, as a failed mount would leave nothing
// behind.
pf_crypto_mount_result fake_mount(const pf_crypto_mount_config *cfg, const char *device)
{
    g_mounts_called++;
    g_mounted_dev = device;
    if (g_result.stage == PF_CM_OK && g_link) {
        symlink(g_image.c_str(), (std::string(cfg->mountpoint) + "/nx").c_str());
        symlink(g_image.c_str(), (std::string(cfg->mountpoint) + "/zemt").c_str());
    }
    return g_result;
}

// The links must go, because symlink fails on a name that exists and a later mount in the same
// directory would then keep the old ones. With no links there, unlink just fails and the result is
// still 0.
int fake_unmount(const char *mp)
{
    g_unmounted = mp;
    unlink((std::string(mp) + "/nx").c_str());
    unlink((std::string(mp) + "/zemt").c_str());
    return 0;
}

// Reports success with an empty table, which keeps the mounts of the machine running the tests out
// of the result.
int no_mounts(std::vector<pf_mount> *out)
{
    out->clear();
    return 0;
}

class Crypto : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zemt_fsck_crypto_XXXXXX";
        dir = mkdtemp(tmpl);
        mp = dir + "/var";
        mkdir(mp.c_str(), 0755);
        g_image = dir + "/img";
        fsck_kit::Image img;
        ASSERT_TRUE(fsck_kit::make_fixture("clean-volume", &img));
        // The volume loses its "unencrypted" flag.
        for (uint64_t b = 1; b < img.nblocks(); b++)
            if (std::memcmp(img.block(b) + 32, "ZESB", 4) == 0) {
                // Zeroes the 8 bytes at offset 264 of the first block that carries the magic; the
                // break leaves any later block with that magic as it was.
                fsck_kit::kit_patch(img, b, 264, 8, 0, true);
                break;
            }
        ASSERT_TRUE(img.save(g_image));
        // The config points into mp, so mp must not change while the config is installed. The
        // helper path does not exist, so a mount that got past the fake could not succeed.
        cfg = {"/nonexistent/mount_zemt", mp.c_str()};
        pf_crypto_mount_set_config(&cfg);
        pf_crypto_mount_set_fake(fake_mount, fake_unmount);
        pf_mounts_set_fake(no_mounts);
        // The globals outlive a test, so whatever the previous one set or recorded is put back
        // here.
        g_result = {PF_CM_OK, 0, 0, 0};
        g_link = true;
        g_mounts_called = 0;
        g_mounted_dev.clear();
        g_unmounted.clear();
        fsck_run_reset();
    }
    void TearDown() override
    {
        pf_crypto_mount_set_config(nullptr);
        pf_crypto_mount_set_fake(nullptr, nullptr);
        pf_mounts_set_fake(nullptr);
        fsck_run_reset();
        system(("rm -rf " + dir).c_str());
    }
    std::string dir, mp;
    pf_crypto_mount_config cfg{};
};

TEST_F(Crypto, MountsTheVolumeDeviceAndSwapsDevices)
{
    fsck_options o;
    char cpath[] = "/dev/rdisk7";
    o.container_path = cpath;
    ASSERT_EQ(fsck_open_device(g_image.c_str(), O_RDONLY, &o.device), 0);
    // Kept aside because the mount replaces o.device; the comparisons below need the original
    // handle.
    dev_handle_t *container = o.device;
    fsck_crypto_state cs;
    ASSERT_EQ(fsck_crypto_mount(&o, &cs, 2, 4096), 0);
    // The name is built from the container path and the volume index 2: the "r" of rdisk7 is
    // dropped and the index counts from zero, so the volume is slice 3, giving /dev/disk7s3.
    EXPECT_EQ(g_mounted_dev, "/dev/disk7s3");
    EXPECT_TRUE(cs.up);
    EXPECT_EQ(cs.saved, container);
    ASSERT_NE(o.device, nullptr);
    EXPECT_NE(o.device, container);
    EXPECT_GE(o.device->dh_crypto_fd, 0);  // the "zemt" special file
    EXPECT_EQ(dev_block_size(o.device), 4096u);
    // The container handle was opened O_RDONLY, so the write mode of the new handle comes from the
    // options and is not inherited.
    EXPECT_TRUE(dev_is_writable(o.device));  // no-write is off: read-write
    fsck_crypto_unmount(&o, &cs);
    // Unmounting hands the saved container handle back to o.device, which is why the single
    // dev_close below is enough for it.
    EXPECT_EQ(o.device, container);
    EXPECT_EQ(g_unmounted, mp);
    EXPECT_FALSE(cs.up);
    dev_close(o.device);
}

TEST_F(Crypto, Refusals)
{
    // One refusal per row: the container path, what the helper reports, whether it makes the
    // links, and the status and messages expected.
    struct Case {
        const char *cpath;
        pf_crypto_mount_result result;
        bool link;
        int status;
        // Each entry is a part of stderr that must appear. An empty list checks no text, and "MP"
        // stands for the mount point, whose name is known only at run time.
        std::vector<std::string> lines;
    } cases[] = {
        {"/tmp/img", {PF_CM_OK, 0, 0, 0}, true, FSCK_SOFT_FAILURE, {"error: nowhere to mount crypto dev\n"}},
        {"/dev/r", {PF_CM_OK, 0, 0, 0}, true, FSCK_SOFT_FAILURE, {}},
        {"/dev/rdisk1", {PF_CM_SPAWN_FAILED, ENOENT, 0, 0}, true, FSCK_SOFT_FAILURE,
         {"error: mount_zemt: No such file or directory\n",
          "error: device /dev/disk1s1 failed to open with error: No such file or directory.\n"}},
        {"/dev/rdisk1", {PF_CM_WAIT_FAILED, ECHILD, 77, 0}, true, FSCK_SOFT_FAILURE,
         {"error: waitpid(mount_zemt) failed (pid=77, errno=10)\n"}},
        {"/dev/rdisk1", {PF_CM_ABNORMAL, 0, 77, 0}, true, FSCK_SOFT_FAILURE, {"error: mount_zemt didn't exit?\n"}},
        {"/dev/rdisk1", {PF_CM_EXIT_STATUS, 0, 77, 3}, true, FSCK_SOFT_FAILURE,
         {"error: mount_zemt exit status 3\n", "error: device /dev/disk1s1 failed to open with error: "}},
        {"/dev/rdisk1", {PF_CM_OK, 0, 0, 0}, false, FSCK_EXIT_FAILED, {"error: device MP failed to open with error: "}},
    };
    for (auto &k : cases) {
        g_result = k.result;
        g_link = k.link;
        g_mounts_called = 0;
        fsck_options o;
        // container_path takes a writable char pointer, so the literal is copied into a string
        // that lives for the whole pass.
        std::string cpath = k.cpath;
        o.container_path = cpath.data();
        ASSERT_EQ(fsck_open_device(g_image.c_str(), O_RDONLY, &o.device), 0);
        fsck_crypto_state cs;
        testing::internal::CaptureStderr();
        int st = fsck_crypto_mount(&o, &cs, 0, 4096);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(st, k.status) << k.cpath << " " << k.result.stage;
        // Taken by value, so that putting the mount point in for "MP" leaves the table row
        // unchanged.
        for (auto line : k.lines) {
            if (size_t at = line.find("MP"); at != std::string::npos)
                line.replace(at, 2, mp);
            EXPECT_NE(err.find(line), std::string::npos) << err;
        }
        // These rows have to be turned down on the path alone, before the helper is started. The
        // empty test comes first because lines[0] needs an element.
        if (k.lines.empty() || k.lines[0] == "error: nowhere to mount crypto dev\n") {
            EXPECT_EQ(g_mounts_called, 0);
        }
        // Runs after a refused mount as well, so it must cope with a state that never came up and
        // leave in o.device the container handle closed next.
        fsck_crypto_unmount(&o, &cs);
        dev_close(o.device);
    }
    // Nowhere to mount: the mount point is missing.
    std::string missing = dir + "/missing";
    pf_crypto_mount_config c2{"/x", missing.c_str()};
    pf_crypto_mount_set_config(&c2);
    g_mounts_called = 0;
    // No device is opened for this case: the missing mount point alone must stop the mount before
    // the helper is called.
    fsck_options o;
    char cpath[] = "/dev/rdisk1";
    o.container_path = cpath;
    fsck_crypto_state cs;
    testing::internal::CaptureStderr();
    EXPECT_EQ(fsck_crypto_mount(&o, &cs, 0, 4096), FSCK_SOFT_FAILURE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: nowhere to mount crypto dev\n");
    EXPECT_EQ(g_mounts_called, 0);
}

// An image path names no disk device, so the encrypted volume cannot be mounted and its trees are
// not walked. The superblock phase still runs and the volume is reported as not completely
// verified. That gives exit status 0 by default and 8 with -Z.
TEST_F(Crypto, EncryptedVolumeOnAnImageHasNowhereToMount)
{
    fsck_phase_table t = fsck_kit::image_phases();
    for (bool strict : {false, true}) {
        std::vector<std::string> args = {"-n"};
        if (strict)
            args.push_back("-Z");
        args.push_back(g_image);
        // The walk counter is a global, so it is cleared for each of the two passes.
        fsck_kit::image_phase_walks = 0;
        std::string out, err;
        int st = fsck_kit::run_fsck(args, &t, &out, &err);
        EXPECT_EQ(st, strict ? 8 : 0);
        EXPECT_NE(err.find("error: nowhere to mount crypto dev\n"), std::string::npos) << err;
        EXPECT_NE(out.find("** Checking the ZEMT volume superblock.\n"), std::string::npos) << out;
        EXPECT_NE(out.find("could not be verified completely.\n"), std::string::npos) << out;
        EXPECT_EQ(fsck_kit::image_phase_walks, 0);
        EXPECT_EQ(g_mounts_called, 0);
    }
}

} // namespace
