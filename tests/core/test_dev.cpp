// The plain device on sparse images, special-file directories, loop devices
// and a fake sysfs tree.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "nx/core_util.h"
#include "nx/zemt_crypto.h"
#include "tests/common/temp_dir.h"
#include "tests/common/test_env.h"
#include "tests/support/fake_clock.h"

namespace {

using zemt_test::TempDir;

// Runs the device layer on temporary image files, directories that hold a pair of special files, a
// fake sysfs tree and, where possible, loop devices. Sizes are compared with what stat and
// blockdev print, fetched through run(). Errors are expected as the core's own numbers: 2 for a
// missing file, 5 for a short transfer, 6 for a range outside the device, 22 for a bad argument
// and 63 for a name that is too long. Several tests count open descriptors before and after, so a
// handle or failed open that leaks one is noticed.
int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Returns the command's standard output without trailing newlines and blanks, so it can be
// compared with a number as text. If the command cannot be started the result is empty.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f))
        out += buf;
    pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

TEST(DevPlain, SparseImage)
{
    TempDir tmp;
    const uint64_t size = 1ull << 30;
    std::string img = tmp.file("img", size);
    struct statfs sfs;
    ASSERT_EQ(statfs(img.c_str(), &sfs), 0);
    const uint32_t bs = static_cast<uint32_t>(sfs.f_bsize);

    int fds = open_fd_count();
    // A bogus non-null pointer, so that the check for null after a failure, or for a real handle
    // after success, proves dev_init wrote to it.
    dev_handle_t *d = reinterpret_cast<dev_handle_t *>(1);
    ASSERT_EQ(dev_init(img.c_str(), O_RDWR, &d), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dev_phys_block_size(d), bs);
    EXPECT_EQ(dev_block_size(d), bs);
    EXPECT_EQ(dev_block_count(d), size / bs);
    EXPECT_EQ(std::to_string(dev_block_size(d)), run("stat -f -c %s '" + img + "'"));
    EXPECT_EQ(std::to_string(dev_block_count(d) * dev_block_size(d)), run("stat -c %s '" + img + "'"));
    // Preset to 9, a value none of the answers has, so an output left unset is noticed.
    uint32_t f = 9, w = 9, e = 9;
    EXPECT_EQ(dev_get_features(d, &f, &w, &e), 0);
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(dev_get_features(d, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(dev_is_writable(d), 1);
    EXPECT_EQ(dev_is_external(d), 0);
    EXPECT_EQ(dev_query_flags(d), 0u);
    EXPECT_EQ(d->dh_crypto_fd, -1);
    EXPECT_EQ(d->dh_ops->empty, nullptr);

    const uint64_t n = dev_block_count(d);
    std::vector<uint8_t> buf(2 * bs, 0x5C), back(2 * bs);
    EXPECT_EQ(dev_write(d, n - 1, 1, buf.data(), nullptr), 0);
    EXPECT_EQ(dev_read(d, n - 1, 1, back.data(), nullptr), 0);
    EXPECT_EQ(std::memcmp(buf.data(), back.data(), bs), 0);
    // Block n is the first one past the end.
    EXPECT_EQ(dev_read(d, n, 1, back.data(), nullptr), 6);
    // This transfer starts inside the device and ends outside. The whole request is refused.
    EXPECT_EQ(dev_read(d, n - 1, 2, back.data(), nullptr), 6);
    EXPECT_EQ(dev_write(d, n, 1, buf.data(), nullptr), 6);
    EXPECT_EQ(dev_write(d, n - 1, 2, buf.data(), nullptr), 6);
    // The block number plus the count wraps to 0, so a plain comparison of the sum with the device
    // size would let it through.
    EXPECT_EQ(dev_read(d, ~0ull, 1, back.data(), nullptr), 6);
    // In 32 bits 1 + 0xFFFFFFFF is also 0. The end has to be computed in 64 bits.
    EXPECT_EQ(dev_read(d, 1, 0xFFFFFFFFu, back.data(), nullptr), 6);
    EXPECT_EQ(dev_read_data(d, 0, 2, back.data(), nullptr), 0);
    // The buffer still held 0x5C from the earlier read, so a zero shows that the hole in the image
    // was really read.
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(dev_write_data(d, 3, 2, buf.data(), nullptr), 0);
    EXPECT_EQ(dev_barrier(d, 0), 0);
    EXPECT_EQ(dev_barrier(d, 1), 0);
    EXPECT_EQ(dev_unmap(d, 0, 4096), 0);
    EXPECT_EQ(dev_unmap_sync(d), 0);

    // Block size changes keep the byte size; 0 is refused.
    EXPECT_EQ(dev_set_block_size(d, 0), 22);
    EXPECT_EQ(dev_block_size(d), bs);
    EXPECT_EQ(dev_block_count(d), n);
    // With blocks twice as large the same bytes make half as many blocks. The physical block size
    // stays what it was.
    EXPECT_EQ(dev_set_block_size(d, 2 * bs), 0);
    EXPECT_EQ(dev_block_count(d), n / 2);
    EXPECT_EQ(dev_phys_block_size(d), bs);
    EXPECT_EQ(dev_read(d, n / 2 - 1, 1, back.data(), nullptr), 0);
    // The new last block covers the old blocks n - 2 and n - 1, so the data written to n - 1 is
    // now in its second half.
    EXPECT_EQ(std::memcmp(back.data() + bs, buf.data(), bs), 0);
    EXPECT_EQ(dev_close(d), 0);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(dev_query_flags(nullptr), 0u);
}

TEST(DevPlain, ReadOnlyAndMissing)
{
    TempDir tmp;
    std::string img = tmp.file("img", 1 << 20);
    dev_handle_t *d = nullptr;
    ASSERT_EQ(dev_init(img.c_str(), O_RDONLY, &d), 0);
    EXPECT_EQ(dev_is_writable(d), 0);
    std::vector<uint8_t> buf(dev_block_size(d));
    // Opening read-only succeeds. The refusal comes with the write itself.
    EXPECT_EQ(dev_write(d, 0, 1, buf.data(), nullptr), ZE_EBADF);
    EXPECT_EQ(dev_close(d), 0);

    d = reinterpret_cast<dev_handle_t *>(1);
    EXPECT_EQ(dev_init((tmp.path() + "/absent").c_str(), O_RDWR, &d), 2);
    // A failed open must clear the caller's pointer, which was set to a bogus value above.
    EXPECT_EQ(d, nullptr);
}

TEST(DevPlain, LargeOffsetsAndShortReads)
{
    TempDir tmp;
    const uint64_t size = 16ull << 30;   // offsets past 32 bits
    std::string img = tmp.file("big", size);
    dev_handle_t *d = nullptr;
    ASSERT_EQ(dev_init(img.c_str(), O_RDWR, &d), 0);
    const uint32_t bs = dev_block_size(d);
    const uint64_t n = dev_block_count(d);
    std::vector<uint8_t> buf(bs, 0xA7), back(bs, 0);
    ASSERT_EQ(dev_write(d, n - 1, 1, buf.data(), nullptr), 0);
    // Reads the file through a descriptor of its own, so an offset cut to 32 bits in both
    // dev_write and dev_read could not hide.
    int fd = open(img.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pread(fd, back.data(), bs, static_cast<off_t>(size - bs)), static_cast<ssize_t>(bs));
    close(fd);
    EXPECT_EQ(back, buf);
    // The file shrinks under the handle: the read ends early.
    ASSERT_EQ(truncate(img.c_str(), static_cast<off_t>(size - bs / 2)), 0);
    // Half of the last block is gone, and a partial read is reported as error 5 rather than as
    // success.
    EXPECT_EQ(dev_read(d, n - 1, 1, back.data(), nullptr), 5);
    EXPECT_EQ(dev_close(d), 0);
}

// One transfer above what a single pread can move. It touches 2.25 GiB of
// memory, so it runs only on request (ZEMT_TEST_SCALE of 4 or more).
TEST(DevPlain, TransferAboveTwoGiB)
{
    if (zemt_test::scale() < 4)
        GTEST_SKIP() << "set ZEMT_TEST_SCALE=4 or more";
    TempDir tmp;
    const uint64_t size = 3ull << 30;
    std::string img = tmp.file("huge", size);
    dev_handle_t *d = nullptr;
    ASSERT_EQ(dev_init(img.c_str(), O_RDWR, &d), 0);
    const uint32_t bs = dev_block_size(d);
    // Linux moves at most 0x7ffff000 bytes, just under 2 GiB, in one call. This length needs at
    // least two.
    const uint64_t len = (9ull << 28);   // 2.25 GiB
    std::vector<uint8_t> mark(bs, 0x6B);
    // The mark sits in the last block of the range, which only a continued transfer reaches. The
    // block before it stays a hole and must read as zero.
    ASSERT_EQ(dev_write(d, (len - bs) / bs, 1, mark.data(), nullptr), 0);
    std::vector<uint8_t> buf(len);
    ASSERT_EQ(dev_read(d, 0, static_cast<uint32_t>(len / bs), buf.data(), nullptr), 0);
    EXPECT_EQ(buf[len - 1], 0x6B);
    EXPECT_EQ(buf[len - bs - 1], 0);
    EXPECT_EQ(dev_close(d), 0);
}

TEST(DevSpecialFiles, DirectoryWithBoth)
{
    TempDir tmp;
    std::string nx = tmp.file("nx", 1 << 20);
    std::string zemt = tmp.file("zemt", 1 << 20);
    // Different contents tell the two descriptors apart.
    {
        std::vector<uint8_t> a(4096, 'N'), b(4096, 'Z');
        int fd = open(nx.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, a.data(), a.size(), 0), 4096);
        close(fd);
        fd = open(zemt.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, b.data(), b.size(), 0), 4096);
        close(fd);
    }
    zemt_test::LogCapture log;
    dev_handle_t *d = nullptr;
    ASSERT_EQ(dev_init(tmp.path().c_str(), O_RDWR, &d), 0);
    // With both files present the handle carries a second descriptor, which a plain image leaves
    // at -1.
    EXPECT_GE(d->dh_crypto_fd, 0);
    EXPECT_TRUE(log.contains("dev_init:"));
    EXPECT_TRUE(log.contains("Using " + tmp.path() + "/zemt and " + tmp.path() + "/nx for device-io.\n"));
    const uint32_t bs = dev_block_size(d);
    std::vector<uint8_t> back(bs);
    crypto_state_t state{}; // not marked plain: read through the crypto side
    crypto_state_t *cs = &state;
    // Without a crypto state the data comes from nx, and with this one it comes from zemt, as the
    // two fill letters show.
    ASSERT_EQ(dev_read(d, 0, 1, back.data(), nullptr), 0);
    EXPECT_EQ(back[0], 'N');
    ASSERT_EQ(dev_read(d, 0, 1, back.data(), cs), 0);
    EXPECT_EQ(back[0], 'Z');
    std::vector<uint8_t> w(bs, 'W');
    ASSERT_EQ(dev_write(d, 1, 1, w.data(), cs), 0);
    ASSERT_EQ(dev_read(d, 1, 1, back.data(), cs), 0);
    EXPECT_EQ(back[0], 'W');
    // The write went to zemt alone, so the same block of nx is still zero.
    ASSERT_EQ(dev_read(d, 1, 1, back.data(), nullptr), 0);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(dev_close(d), 0);
}

TEST(DevSpecialFiles, OnlyNxFailsWithZemtError)
{
    TempDir tmp;
    tmp.file("nx", 1 << 20);
    int fds = open_fd_count();
    zemt_test::LogCapture log;
    dev_handle_t *d = reinterpret_cast<dev_handle_t *>(1);
    EXPECT_EQ(dev_init(tmp.path().c_str(), O_RDWR, &d), 2);
    // One missing file fails the whole open. The pointer is cleared, and the descriptor count
    // below shows that nothing stays open.
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(open_fd_count(), fds);
    std::string want = "failed to open zemt/nx special devices (" + tmp.path() + "/zemt/" + tmp.path() +
                       "/nx).  err 2 (No such file or directory)\n";
    EXPECT_TRUE(log.contains(want)) << (log.lines().empty() ? "" : log.lines()[0]);
}

TEST(DevSpecialFiles, OverlongNames)
{
    TempDir tmp;
    // Grow a directory path to exactly `len` characters.
    auto make_dir = [&](size_t len) {
        std::string p = tmp.path();
        while (p.size() < len) {
            // One character of what is left goes to the slash, so a step adds at most 201
            // characters.
            size_t step = std::min<size_t>(200, len - p.size() - 1);
            if (step == 0)
                step = 1;
            // With a single character left the step drops back to 0. The path then gains just a
            // trailing slash, which brings it to the wanted length and still names the same
            // directory.
            if (p.size() + 1 + step > len)
                step = len - p.size() - 1;
            p += "/" + std::string(step, 'd');
            // The result is ignored, because the second call walks through directories the first
            // one has already made.
            mkdir(p.c_str(), 0755);
        }
        return p;
    };
    int fds = open_fd_count();
    // "%s/zemt" needs len + 6 bytes with its NUL.
    std::string fits = make_dir(1018);
    // 1018 characters, five for "/zemt" and the final NUL make 1024, the longest that fits. One
    // more character gives 1025 and fails below.
    ASSERT_EQ(fits.size(), 1018u);
    {
        int fd = open((fits + "/nx").c_str(), O_RDWR | O_CREAT, 0644);
        close(fd);
        fd = open((fits + "/zemt").c_str(), O_RDWR | O_CREAT, 0644);
        close(fd);
    }
    dev_handle_t *d = nullptr;
    zemt_test::LogCapture log;
    // The two files are empty here. Opening the pair does not depend on their size.
    ASSERT_EQ(dev_init(fits.c_str(), O_RDWR, &d), 0);
    EXPECT_EQ(dev_close(d), 0);

    std::string too_long = make_dir(1019);
    ASSERT_EQ(too_long.size(), 1019u);
    EXPECT_EQ(dev_init(too_long.c_str(), O_RDWR, &d), 63);
    // The pointer still holds the handle closed above, so it has to be cleared even when the name
    // is refused.
    EXPECT_EQ(d, nullptr);

    // A name past the system's path limit.
    std::string huge = "/tmp/" + std::string(5000, 'x');
    EXPECT_EQ(dev_init(huge.c_str(), O_RDWR, &d), 63);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(DevQueries, CharacterDeviceWithoutRegistryEntry)
{
    int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    zemt_test::LogCapture log;
    uint32_t f = 9, w = 9, e = 9;
    // A descriptor that is not in the registry is no error. The call returns the same defaults as
    // for a plain image and logs the miss.
    EXPECT_EQ(io_get_device_features(fd, &f, &w, &e), 0);
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(e, 0u);
    EXPECT_TRUE(log.contains("no device registry entry for fd"));
    close(fd);
}

// A fake sysfs: dev/block/MAJ:MIN links into a devices tree.
class FakeSysfs {
public:
    explicit FakeSysfs(const std::string &root) : root_(root)
    {
        // The bus directories only serve as link targets. What matters is the last part of the
        // path a subsystem link points to.
        mkdirs(root_ + "/dev/block");
        mkdirs(root_ + "/bus/usb");
        mkdirs(root_ + "/bus/pci");
        mkdirs(root_ + "/bus/firewire");
        mkdirs(root_ + "/bus/thunderbolt");
        mkdirs(root_ + "/bus/scsi");
    }
    // dev_path under devices/; bus chain: list of (dir relative to devices/, bus name).
    void add(const std::string &majmin, const std::string &dev_path, const std::string &removable,
             const std::vector<std::pair<std::string, std::string>> &buses)
    {
        std::string full = root_ + "/devices/" + dev_path;
        mkdirs(full);
        // An empty string leaves the attribute out, as the tests do for partitions.
        if (!removable.empty())
            write(full + "/removable", removable);
        for (auto &[dir, bus] : buses) {
            std::string d = root_ + "/devices/" + dir;
            mkdirs(d);
            std::string link = d + "/subsystem";
            // A directory may get its bus a second time, and symlink fails on a name that exists.
            unlink(link.c_str());
            if (symlink((root_ + "/bus/" + bus).c_str(), link.c_str()) != 0)
                ADD_FAILURE() << "symlink " << link;
        }
        std::string l = root_ + "/dev/block/" + majmin;
        // The target is relative to the link's own directory: two levels up from dev/block is the
        // root of the tree.
        if (symlink(("../../devices/" + dev_path).c_str(), l.c_str()) != 0)
            ADD_FAILURE() << "symlink " << l;
    }

private:
    static void mkdirs(const std::string &p) { run("mkdir -p '" + p + "'"); }
    static void write(const std::string &p, const std::string &v)
    {
        // The value is written with a newline after it, as sysfs attributes have one.
        FILE *f = std::fopen(p.c_str(), "w");
        std::fputs((v + "\n").c_str(), f);
        std::fclose(f);
    }
    std::string root_;
};

TEST(DevQueries, ExternalFromSysfs)
{
    TempDir tmp;
    std::string root = tmp.path() + "/sys";
    FakeSysfs s(root);
    s.add("8:0", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "0",
          {{"pci0000:00/0000:00:17.0", "pci"}, {"pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "scsi"}});
    // The partition has neither a removable file nor a bus link of its own, so the answer has to
    // come from the directories above it.
    s.add("8:1", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", "", {});
    // Says it is not removable, yet counts as external because of a usb link several levels above
    // the disk. The pci link higher up does not change that.
    s.add("8:16", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "0",
          {{"pci0000:00/0000:00:14.0", "pci"}, {"pci0000:00/0000:00:14.0/usb1/1-2", "usb"}});
    s.add("8:17", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1", "", {});
    // No bus is given here, so the removable value of 1 decides alone.
    s.add("179:0", "platform/mmc0/mmc_host/mmc0/mmc0:0001/block/mmcblk0", "1", {});
    s.add("8:32", "pci0000:00/0000:00:1c.0/fw0/fw0.0/host7/block/sdc", "0",
          {{"pci0000:00/0000:00:1c.0/fw0", "firewire"}});
    s.add("8:48", "pci0000:00/0000:00:1d.0/domain0/0-1/host8/block/sdd", "0", {{"pci0000:00/0000:00:1d.0/domain0/0-1", "thunderbolt"}});
    s.add("7:0", "virtual/block/loop0", "0", {});
    // The last row, 9:9, has no entry in the tree and must count as internal, not as an error.
    struct Row {
        unsigned maj, min;
        int external;
    } rows[] = {
        {8, 0, 0}, {8, 1, 0}, {8, 16, 1}, {8, 17, 1}, {179, 0, 1}, {8, 32, 1}, {8, 48, 1}, {7, 0, 0}, {9, 9, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(is_external(root.c_str(), r.maj, r.min), r.external) << r.maj << ":" << r.min;
}

// Loop devices need root and a loop driver; skipped elsewhere.
TEST(DevLoop, SectorSizes)
{
    if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "needs root and loop devices";
    TempDir tmp;
    std::string img = tmp.file("loop.img", 64u << 20);
    for (unsigned ss : {512u, 4096u}) {
        std::string loop =
            run("losetup --find --show --sector-size " + std::to_string(ss) + " '" + img + "' 2>/dev/null");
        // losetup prints nothing on standard output when it fails, so the name is checked before
        // it is used.
        if (loop.rfind("/dev/loop", 0) != 0)
            GTEST_SKIP() << "losetup failed";
        dev_handle_t *d = nullptr;
        // The error is kept and asserted only after the loop device is detached. A fatal assertion
        // at this point would leave the device attached.
        int err = dev_init(loop.c_str(), O_RDWR, &d);
        if (err == 0) {
            EXPECT_EQ(std::to_string(dev_block_size(d)), run("blockdev --getss " + loop));
            EXPECT_EQ(std::to_string(dev_block_count(d) * dev_block_size(d)), run("blockdev --getsize64 " + loop));
            EXPECT_EQ(dev_is_external(d), 0);
            uint64_t n = dev_block_count(d);
            if (ss == 512) {
                EXPECT_EQ(dev_set_block_size(d, 4096), 0);
                // Eight sectors of 512 bytes make one block of 4096, so 131072 sectors of the 64
                // MiB image become 16384 blocks.
                EXPECT_EQ(dev_block_count(d), n / 8);
                EXPECT_EQ(dev_phys_block_size(d), 512u);
                std::vector<uint8_t> b(4096, 0x11), back(4096);
                // Block 2 now means byte 8192, which is sector 16 of the device.
                EXPECT_EQ(dev_write(d, 2, 1, b.data(), nullptr), 0);
                EXPECT_EQ(dev_barrier(d, 0), 0);
                EXPECT_EQ(dev_read(d, 2, 1, back.data(), nullptr), 0);
                EXPECT_EQ(back, b);
            }
            EXPECT_EQ(dev_close(d), 0);
        }
        run("losetup -d " + loop);
        ASSERT_EQ(err, 0) << loop;
    }
}

} // namespace
