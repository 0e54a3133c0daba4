// newfs_zemt and zemt_util as programs on image files, with the user-space
// registry and user client their entry points install.
#include <sys/file.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "nx/core_errors.h"
#include "platform/user/user.h"
#include "tools/newfs_zemt/newfs_zemt.h"
#include "tests/tools/newfs/rig.h"
#include "tests/tools/newfs/volumes.h"

using namespace newfs_test;
using testing::HasSubstr;

namespace {

// The status is the program's exit code from 0 to 255, or -1 when it could not be started or did
// not exit normally, so -1 is never mixed up with an exit code of 255.
struct Out {
    int status;
    std::string text;   // stdout and stderr
};

Out sh(const std::string &cmd)
{
    // Input comes from /dev/null so that a program asking for something gets end of file and
    // cannot hang the test.
    std::string full = cmd + " < /dev/null 2>&1";
    std::string text;
    FILE *p = popen(full.c_str(), "r");
    if (!p)
        return {-1, ""};
    char buf[4096];
    size_t n;
    // Reads to the end before pclose; a child with more output than the pipe holds would otherwise
    // block or be cut off.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int s = pclose(p);
    return {WIFEXITED(s) ? WEXITSTATUS(s) : -1, text};
}

// The three paths are string macros that the build must define.
const std::string kNewfs = NEWFS_ZEMT_BIN;
const std::string kUtil = ZEMT_UTIL_BIN;
const std::string kFsck = FSCK_ZEMT_BIN;

// The probe's own output: the core's messages on stderr left out.
Out probe(const std::string &opt, const std::string &dev)
{
    std::string cmd = kUtil + " " + opt + " '" + dev + "' 2>/dev/null < /dev/null";
    std::string text;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[512];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    // If popen failed, s is -1, which WIFEXITED does not take for a normal exit, so the status
    // becomes -1 as well.
    int s = p ? pclose(p) : -1;
    return {WIFEXITED(s) ? WEXITSTATUS(s) : -1, text};
}

std::string uuid_text(const uint8_t u[16])
{
    // The text is 32 digits and 4 dashes, so 36 characters and the terminator fit in 40. Upper
    // case matters, as the result is compared exactly with what -k prints.
    char s[40];
    std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return s;
}

TEST(NewfsImages, FormatAddReformatProbeCheck)
{
    TempDir dir;
    std::string img = dir.file("IMG");
    sparse_image(img, 1ull << 30);
    Out o = sh(kNewfs + " -v First " + img);
    ASSERT_EQ(o.status, 0) << o.text;
    // The second volume gets a role and a quota here so that the reformat below can show that
    // neither is carried over.
    o = sh(kNewfs + " -A -v Two -R u -q 1G " + img);
    ASSERT_EQ(o.status, 0) << o.text;
    Out p = probe("-p", img + "s1");
    // A status of 255 goes with a printed name for -p, and 253 with a printed UUID for -k, so a
    // non-zero status is not a failure in these checks.
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(p.text, "First");
    p = probe("-p", img + "s2");
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(p.text, "Two");

    ContainerView before;
    // Taken before the reformat, to compare UUIDs afterwards.
    ASSERT_EQ(read_container(img, &before), 0);
    ASSERT_EQ(before.volumes.size(), 2u);
    p = probe("-k", img + "s1");
    EXPECT_EQ(p.status, 253);
    EXPECT_EQ(p.text, uuid_text(before.volumes[0].uuid));

    // Naming the second volume reformats it in its slot.
    o = sh(kNewfs + " -v New -r 8M " + img + "s2");
    ASSERT_EQ(o.status, 0) << o.text;
    p = probe("-p", img + "s2");
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(p.text, "New");
    // The neighbour in slot 0 must survive the reformat.
    p = probe("-p", img + "s1");
    EXPECT_EQ(p.text, "First");

    // The user-space registry's view of the same image.
    pf_user_install();
    uint64_t vol, container, disk;
    ASSERT_EQ(pf_registry_find_bsd((img + "s2").c_str(), &vol), 0);
    EXPECT_TRUE(pf_registry_conforms_to(vol, "TazelZEMTVolume"));
    std::string text;
    ASSERT_EQ(pf_registry_location(vol, &text), 0);
    // The location counts from 1, like the "s2" suffix, while the slot read from the image below
    // counts from 0; this volume is "2" here and slot 1 there.
    EXPECT_EQ(text, "2");
    ASSERT_EQ(pf_registry_name(vol, &text), 0);
    EXPECT_EQ(text, "New");
    ASSERT_EQ(pf_registry_properties(vol, &text), 0);
    EXPECT_EQ(text, img + "s2");
    // Walks up from volume to container to disk, where the properties text is the image path
    // without a suffix.
    ASSERT_EQ(pf_registry_parent(vol, &container), 0);
    EXPECT_TRUE(pf_registry_conforms_to(container, "TazelZEMTContainer"));
    ASSERT_EQ(pf_registry_parent(container, &disk), 0);
    ASSERT_EQ(pf_registry_properties(disk, &text), 0);
    EXPECT_EQ(text, img);
    std::vector<uint64_t> kids;
    ASSERT_EQ(pf_registry_children(container, &kids), 0);
    EXPECT_EQ(kids.size(), 2u);
    // There is no third volume, and suffixes start at 1, so "s0" names nothing.
    EXPECT_EQ(pf_registry_find_bsd((img + "s3").c_str(), &vol), PF_REGISTRY_NOT_FOUND);
    EXPECT_EQ(pf_registry_find_bsd((img + "s0").c_str(), &vol), PF_REGISTRY_NOT_FOUND);
    // The services are process-wide, so they are put back before other tests run in the same
    // process.
    reset_platform();

    ContainerView v;
    ASSERT_EQ(read_container(img, &v), 0);
    ASSERT_EQ(v.volumes.size(), 2u);
    EXPECT_EQ(v.volumes[0].slot, 0u);
    EXPECT_EQ(v.volumes[0].name, "First");
    EXPECT_EQ(v.volumes[1].slot, 1u);
    EXPECT_EQ(v.volumes[1].name, "New");
    // The new volume starts from defaults apart from what its own command line gave: no role, no
    // quota, and a reserve of 8 MiB, which is 2048 blocks when blocks are 4096 bytes.
    EXPECT_EQ(v.volumes[1].role, 0);
    EXPECT_EQ(v.volumes[1].reserve_blocks, (8u << 20) / v.block_size);
    EXPECT_EQ(v.volumes[1].quota_blocks, 0u);
    // A reformat makes a new volume identity although the slot is the same.
    EXPECT_NE(uuid_text(v.volumes[1].uuid), uuid_text(before.volumes[1].uuid));
    o = sh(kFsck + " -n " + img);
    EXPECT_EQ(o.status, 0) << o.text;
}

TEST(NewfsImages, RolesSizesBlockSizeAndTrees)
{
    TempDir dir;
    std::string img = dir.file("a.img");
    sparse_image(img, 2ull << 30);   // room for three volumes
    ASSERT_EQ(sh(kNewfs + " -v One " + img).status, 0);
    Out o = sh(kNewfs + " -A -v Two -R u -q 1G " + img);
    ASSERT_EQ(o.status, 0) << o.text;
    o = sh(kNewfs + " -A -v Three -R r -s 64M -i " + img);
    ASSERT_EQ(o.status, 0) << o.text;
    ContainerView v;
    ASSERT_EQ(read_container(img, &v), 0);
    ASSERT_EQ(v.volumes.size(), 3u);
    EXPECT_EQ(v.volumes[1].role, ZEMT_ROLE_USER);
    // Sizes are stored in blocks: 1 GiB is 262144 blocks of 4096 bytes.
    EXPECT_EQ(v.volumes[1].quota_blocks, (1ull << 30) / v.block_size);
    EXPECT_EQ(v.volumes[1].reserve_blocks, 0u);
    EXPECT_EQ(v.volumes[2].role, ZEMT_ROLE_RECOVERY);
    // -s sets the reserve and the quota to the same value, where -q above left the reserve at
    // zero.
    EXPECT_EQ(v.volumes[2].reserve_blocks, (64u << 20) / v.block_size);
    EXPECT_EQ(v.volumes[2].quota_blocks, (64u << 20) / v.block_size);
    EXPECT_EQ(sh(kFsck + " -n " + img).status, 0);

    std::string b8 = dir.file("b8.img");
    sparse_image(b8, 1ull << 30);
    o = sh(kNewfs + " -b 8192 -v Eight " + b8);
    ASSERT_EQ(o.status, 0) << o.text;
    ASSERT_EQ(read_container(b8, &v), 0);
    // The block size asked for must reach the superblock, and the checker must accept a container
    // that uses it.
    EXPECT_EQ(v.block_size, 8192u);
    ASSERT_EQ(v.volumes.size(), 1u);
    EXPECT_EQ(v.volumes[0].name, "Eight");
    EXPECT_EQ(sh(kFsck + " -n " + b8).status, 0);

    std::string mt = dir.file("mt.img");
    sparse_image(mt, 1ull << 30);
    // The result is judged by reading the container back and by the checker; the tree type itself
    // is not looked at.
    o = sh(kNewfs + " -o omap=mtree -v Tree " + mt);
    ASSERT_EQ(o.status, 0) << o.text;
    ASSERT_EQ(read_container(mt, &v), 0);
    ASSERT_EQ(v.volumes.size(), 1u);
    EXPECT_EQ(sh(kFsck + " -n " + mt).status, 0);
}

TEST(NewfsImages, RefusalsAndConflicts)
{
    TempDir dir;
    std::string img = dir.file("IMG");
    sparse_image(img, 1ull << 30);
    Out o = sh(kNewfs + " -A -v X " + img);
    // -A needs an existing container, and this image is still blank.
    EXPECT_EQ(o.status, 66);
    EXPECT_THAT(o.text, HasSubstr(img + " is not an ZEMT container"));
    o = sh(kNewfs + " -A -C " + img);
    EXPECT_EQ(o.status, 64);
    EXPECT_THAT(o.text, HasSubstr("newfs_zemt: conflicting '-A' and '-C' options\nnewfs_zemt: [-o options]"));
    o = sh(kNewfs + " -o foo,password=secret " + img);
    EXPECT_EQ(o.status, 64);
    // The bad option "foo" stops the run, yet the password beside it in the same argument must not
    // show in the output.
    EXPECT_THAT(o.text, testing::Not(HasSubstr("secret")));

    // Encrypted volumes need keys this build does not have: the fresh
    // container goes again.
    o = sh(kNewfs + " -P -v Enc " + img);
    EXPECT_EQ(o.status, 73) << o.text;
    EXPECT_THAT(o.text, HasSubstr("unable to format volume inside " + img));
    ContainerView v;
    // The image must read as having no container, not as an empty one.
    EXPECT_EQ(read_container(img, &v), ZE_EBADMAGIC);

    ASSERT_EQ(sh(kNewfs + " -v First " + img).status, 0);
    // Added volumes leave the container as it was when creation fails.
    o = sh(kNewfs + " -A -E -v Eff " + img);
    EXPECT_EQ(o.status, 73) << o.text;
    ASSERT_EQ(read_container(img, &v), 0);
    // The first volume is still there and the failed one left no entry.
    EXPECT_EQ(v.volumes.size(), 1u);

    // Another holder of the device: the driver is busy.
    int fd = open(img.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The lock belongs to this open of the file. The program opens the image for itself, so it
    // meets the lock as it would that of another process.
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    o = sh(kNewfs + " -v Again " + img + "s1");
    EXPECT_EQ(o.status, 78) << o.text;
    EXPECT_THAT(o.text, HasSubstr(img + "s1 is hosting "));
    // Closing the descriptor drops the lock, so the checks below see the image unheld.
    close(fd);
    ASSERT_EQ(read_container(img, &v), 0);
    ASSERT_EQ(v.volumes.size(), 1u);
    // The old name shows that the refusal came before the volume was deleted.
    EXPECT_EQ(v.volumes[0].name, "First");
    EXPECT_EQ(sh(kFsck + " -n " + img).status, 0);
}

} // namespace

namespace {

// Without a registry the core makes the volume itself, after a fresh
// format only.
TEST(NewfsImages, CorePathWithoutARegistry)
{
    // This test calls the entry point inside its own process, so services left by an earlier test
    // would change the path taken.
    reset_platform();
    TempDir dir;
    std::string img = dir.file("IMG");
    sparse_image(img, 1ull << 30);
    Argv a("newfs_zemt", {"-v", "Plain", "-q", "1G", img});
    testing::internal::CaptureStderr();
    int s = newfs_zemt_run(a.argc(), a.argv());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s, 0) << err;
    ContainerView v;
    ASSERT_EQ(read_container(img, &v), 0);
    ASSERT_EQ(v.volumes.size(), 1u);
    EXPECT_EQ(v.volumes[0].name, "Plain");
    EXPECT_EQ(v.volumes[0].quota_blocks, (1ull << 30) / v.block_size);

    // Adding needs the driver.
    Argv b("newfs_zemt", {"-A", "-v", "More", img});
    testing::internal::CaptureStderr();
    s = newfs_zemt_run(b.argc(), b.argv());
    err = testing::internal::GetCapturedStderr();
    // The container is there and was just read, but with no registry to find it in, -A reports it
    // as missing.
    EXPECT_EQ(s, 66);
    EXPECT_EQ(err, "newfs_zemt: " + img + " is not an ZEMT container\n");
}

} // namespace

namespace {

// A loop device stands for a real disk: a block device opened exclusively
// elsewhere makes the format refuse with 78.
TEST(NewfsImages, BlockDeviceHeldExclusively)
{
    TempDir dir;
    std::string img = dir.file("loop.img");
    sparse_image(img, 1ull << 30);
    Out attach = sh("losetup -f --show " + img);
    // Attaching a loop device needs rights and a free device, so the test is skipped where losetup
    // does not print a device path.
    if (attach.status != 0 || attach.text.rfind("/dev/", 0) != 0)
        GTEST_SKIP() << "no loop device: " << attach.text;
    std::string dev = attach.text.substr(0, attach.text.find('\n'));
    // Detaches on every way out, including a failed ASSERT. It is declared after dir and so
    // destroyed first, which frees the device before the image is deleted.
    struct Detach {
        std::string dev;
        ~Detach() { sh("losetup -d " + dev); }
    } detach{dev};

    Out o = sh(kNewfs + " -v Loop " + dev);
    ASSERT_EQ(o.status, 0) << o.text;
    Out p = probe("-p", dev + "s1");
    EXPECT_EQ(p.status, 255);
    EXPECT_EQ(p.text, "Loop");

    // O_EXCL without O_CREAT claims a block device on Linux: while this descriptor is open,
    // another exclusive open fails as busy.
    int fd = open(dev.c_str(), O_RDONLY | O_EXCL);
    ASSERT_GE(fd, 0);
    o = sh(kNewfs + " -C " + dev);
    EXPECT_EQ(o.status, 78) << o.text;
    EXPECT_THAT(o.text, HasSubstr(dev + " is hosting an ZEMT configuration"));
    close(fd);
    // Runs after the claim is dropped and shows that the refused format left the container whole.
    EXPECT_EQ(sh(kFsck + " -n " + dev).status, 0);
}

} // namespace
