// Platform stand-ins the formatter and the utility use: device paths, the
// registry's tables and providers, fsctl and the user client with their
// fakes, and the user-space registry and user client over image files.
#include <sys/file.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "platform/dev_names.h"
#include "platform/fsctl.h"
#include "platform/registry.h"
#include "platform/user/user.h"
#include "platform/user_client.h"
#include "tests/tools/newfs/rig.h"

using namespace newfs_test;

namespace {

// fake_exists gets only a path and no context argument, so the set of nodes that "exist" has to
// live at namespace scope.
std::set<std::string> g_existing;

bool fake_exists(const char *path)
{
    return g_existing.count(path) != 0;
}

TEST(DevicePaths, OperandTable)
{
    // The nodes come in pairs except for disk7, which has a block node alone, and the by-id link,
    // whose name has further slashes after "/dev/disk". The table expects both operands back
    // unchanged.
    g_existing = {"/dev/disk4", "/dev/rdisk4", "/dev/disk4s1", "/dev/rdisk4s1", "/dev/disk/by-id/x", "/dev/disk7"};
    std::string long_word = "disk" + std::string(1016, 'a');   // fits as given, not behind "/dev/rdisk"
    // long_word is 4 + 1016 = 1020 characters, and with "/dev/rdisk" in front of the 1016 it grows
    // to 1026. Both nodes are put into the set, so the operand stays as given because of its
    // length and not because a node is absent.
    g_existing.insert("/dev/disk" + long_word.substr(4));
    g_existing.insert("/dev/rdisk" + long_word.substr(4));
    struct Case {
        // When the operand names a device with both nodes, block and raw differ by the "r"
        // whichever of the two was given. Otherwise both outputs repeat the operand.
        std::string operand, block, raw;
        int result;
    } cases[] = {
        {"disk4", "/dev/disk4", "/dev/rdisk4", 0},
        {"/dev/disk4", "/dev/disk4", "/dev/rdisk4", 0},
        {"rdisk4", "/dev/disk4", "/dev/rdisk4", 0},
        {"/dev/rdisk4s1", "/dev/disk4s1", "/dev/rdisk4s1", 0},
        {"/tmp/image", "/tmp/image", "/tmp/image", 0},
        {"disk.img", "disk.img", "disk.img", 0},
        {"/dev/disk/by-id/x", "/dev/disk/by-id/x", "/dev/disk/by-id/x", 0},
        {"disk7", "disk7", "disk7", 0},                // no raw node
        {"disk9", "disk9", "disk9", 0},                // neither exists
        {"disk4 s1", "disk4 s1", "disk4 s1", 0},        // not one word
        {"disk", "disk", "disk", 0},                    // no word at all
        {" ", " ", " ", 0},
        {long_word, long_word, long_word, 0},
        {std::string(1024, 'a'), "", "", 63},
    };
    for (auto &k : cases) {
        // The "?" tells an output that was emptied from one that was never touched: the
        // 1024-character operand must leave both buffers as empty strings along with its error.
        char block[PF_DEV_PATH_LEN] = "?", raw[PF_DEV_PATH_LEN] = "?";
        EXPECT_EQ(pf_device_paths(k.operand.c_str(), block, raw, fake_exists), k.result) << k.operand;
        EXPECT_EQ(block, k.block) << k.operand;
        EXPECT_EQ(raw, k.raw) << k.operand;
    }
    // Only the "/dev/" prefix is taken off. A path elsewhere comes back whole, slashes included.
    EXPECT_STREQ(pf_bsd_name("/dev/disk4s1"), "disk4s1");
    EXPECT_STREQ(pf_bsd_name("/tmp/image"), "/tmp/image");
}

TEST(Registry, TableChildrenNamesAndProperties)
{
    // The first field is the id and the fifth the id of the parent, so 1 holds 2, and 2 holds 3
    // and 4. The last two are the name and the UUID, both null for entry 4.
    static const pf_registry_entry table[] = {
        {1, "disk3", "Media", nullptr, 0, nullptr, nullptr},
        {2, nullptr, "TazelZEMTContainer", nullptr, 1, nullptr, nullptr},
        {3, "disk3s1", "TazelZEMTVolume", "1", 2, "First", "0A-1B"},
        {4, "disk3s2", "TazelZEMTVolume", "2", 2, nullptr, nullptr},
    };
    pf_registry_set_fake(table, 4);
    std::vector<uint64_t> kids;
    ASSERT_EQ(pf_registry_children(2, &kids), 0);
    EXPECT_EQ(kids, (std::vector<uint64_t>{3, 4}));
    // An entry without children is a success with an empty list, and kids still holds {3, 4} here,
    // so the call has to clear it. An unknown id such as 9 is an error instead.
    ASSERT_EQ(pf_registry_children(4, &kids), 0);
    EXPECT_TRUE(kids.empty());
    EXPECT_EQ(pf_registry_children(9, &kids), PF_REGISTRY_NOT_FOUND);
    std::string s;
    ASSERT_EQ(pf_registry_name(3, &s), 0);
    EXPECT_EQ(s, "First");
    // Entry 4 exists but has a null name, and that gives the same code as an entry that isn't
    // there. Callers can't tell the two apart from the result.
    EXPECT_EQ(pf_registry_name(4, &s), PF_REGISTRY_NOT_FOUND);
    ASSERT_EQ(pf_registry_string_property(3, PF_REGISTRY_KEY_UUID, &s), 0);
    EXPECT_EQ(s, "0A-1B");
    ASSERT_EQ(pf_registry_string_property(3, PF_REGISTRY_KEY_BSD_NAME, &s), 0);
    EXPECT_EQ(s, "disk3s1");
    EXPECT_EQ(pf_registry_string_property(4, PF_REGISTRY_KEY_UUID, &s), PF_REGISTRY_NOT_FOUND);
    EXPECT_EQ(pf_registry_string_property(3, "Size", &s), PF_REGISTRY_NOT_FOUND);

    // Another provider answers until the table is installed again.
    pf_registry_set_provider(&pf_user_registry);
    uint64_t id;
    // The id found for "disk3" belongs to the table, so it must vanish with the provider.
    // Installing the table again also makes it the provider again, with no separate call.
    EXPECT_EQ(pf_registry_find_bsd("disk3", &id), PF_REGISTRY_NOT_FOUND);
    pf_registry_set_fake(table, 4);
    ASSERT_EQ(pf_registry_find_bsd("disk3", &id), 0);
    EXPECT_EQ(id, 1u);
    reset_platform();
    EXPECT_EQ(pf_registry_find_bsd("disk3", &id), PF_REGISTRY_NOT_FOUND);
}

TEST(Fsctl, NoDriverAndFake)
{
    TempDir dir;
    uint8_t arg[8] = {};
    // Cleared so that the ENOENT below can only come from the call under test.
    errno = 0;
    EXPECT_EQ(pf_fsctl(dir.file("missing").c_str(), 0x80084a01, arg, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    // The path is looked at before the command: a missing file gives ENOENT, while an existing
    // directory gets as far as ENOTTY because no driver answers.
    EXPECT_EQ(pf_fsctl(dir.path.c_str(), 0x80084a01, arg, 0), -1);
    EXPECT_EQ(errno, ENOTTY);

    pf_fsctl_fake fake;
    // The script has 26 bytes, more than either command below takes, so the copy has to be cut to
    // the length that the command carries.
    fake.output = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26};
    pf_fsctl_set_fake(&fake);
    char name[16] = "apfs";
    EXPECT_EQ(pf_fsctl("/mnt", 0x8010410a, name, 16), 0);
    EXPECT_EQ(std::string(name), "apfs");   // in only: nothing copied back
    uint8_t out[24] = {};
    // The command holds its parameter length in the 0x18 of 0x40184a03, which is 24. Bytes 1 to 24
    // of the script arrive and the last two are dropped.
    EXPECT_EQ(pf_fsctl("/mnt/d", 0x40184a03, out, 0), 0);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[23], 24);
    ASSERT_EQ(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[0].path, "/mnt");
    // The inward command 0x8010410a carries 0x10, so 16 bytes of name are recorded, zero padding
    // included. The outward command of the second call records no input at all.
    EXPECT_EQ(fake.calls[0].input.size(), 16u);
    EXPECT_EQ(fake.calls[0].input[0], 'a');
    EXPECT_EQ(fake.calls[0].options, 16u);
    EXPECT_TRUE(fake.calls[1].input.empty());
    // The fake's result is an errno value: anything but zero turns into a return of -1 with errno
    // set to it.
    fake.result = EPERM;
    EXPECT_EQ(pf_fsctl("/mnt", 0x80084a02, arg, 0), -1);
    EXPECT_EQ(errno, EPERM);
    // The fake is a local whose address was installed, so it has to be taken out before the test
    // returns. The call after it shows the default ENOTTY answer is back.
    reset_platform();
    EXPECT_EQ(pf_fsctl(dir.path.c_str(), 0x80084a02, arg, 0), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST(UserClient, NullAndFake)
{
    pf_user_client_t *c = nullptr;
    // With no fake and no user-space client installed, open is refused and the caller's null
    // pointer is left null.
    EXPECT_EQ(pf_user_client_open(7, 0, &c), 0xC000u | 45);
    EXPECT_EQ(c, nullptr);

    pf_user_client_fake fake;
    // Results are used up one per call, in order: the first call fails, the second succeeds, and
    // later calls past the end of the script return 0.
    fake.results = {0xC000 | 16, 0};
    fake.output = {2, 0, 0, 0};
    pf_user_client_set_fake(&fake);
    ASSERT_EQ(pf_user_client_open(7, 0, &c), 0u);
    uint32_t index = 5, out = 0;
    // The length goes in as the room in the buffer and comes back as the number of bytes
    // delivered, here 4 for both.
    size_t out_len = sizeof out;
    EXPECT_EQ(pf_user_client_call(c, 1, &index, sizeof index, nullptr, nullptr), 0xC000u | 16);
    EXPECT_EQ(pf_user_client_call(c, 0, &index, sizeof index, &out, &out_len), 0u);
    // The bytes {2, 0, 0, 0} read as 2, and the index 5 is recorded below as {5, 0, 0, 0}; both
    // rely on a little-endian host.
    EXPECT_EQ(out, 2u);
    EXPECT_EQ(out_len, 4u);
    EXPECT_EQ(pf_user_client_call(c, 0, nullptr, 0, nullptr, nullptr), 0u);   // script used up
    pf_user_client_close(c);
    ASSERT_EQ(fake.calls.size(), 3u);
    EXPECT_EQ(fake.calls[0].service, 7u);
    EXPECT_EQ(fake.calls[0].selector, 1u);
    EXPECT_EQ(fake.calls[0].input, (std::vector<uint8_t>{5, 0, 0, 0}));
    EXPECT_EQ(fake.closes, 1u);
    // A refused open is still recorded, so opens ends as {7, 8} although only service 7 was ever
    // connected.
    fake.open_result = 0xe00002d2;
    EXPECT_EQ(pf_user_client_open(8, 0, &c), 0xe00002d2u);
    EXPECT_EQ(fake.opens, (std::vector<uint64_t>{7, 8}));
    reset_platform();
}

// ---- User-space registry and user client over images --------------------------------------

uint64_t container_of(const std::string &path)
{
    // Goes from the path to its disk and then through the disk's children to the first container.
    // Zero stands for an unknown path, a failed listing and a disk without a container alike, so
    // tests check for it before using the id.
    uint64_t disk;
    if (pf_registry_find_bsd(path.c_str(), &disk) != 0)
        return 0;
    std::vector<uint64_t> kids;
    if (pf_registry_children(disk, &kids) != 0)
        return 0;
    for (auto k : kids)
        if (pf_registry_conforms_to(k, "TazelZEMTContainer"))
            return k;
    return 0;
}

TEST(UserRegistry, DisksContainersAndNames)
{
    TempDir dir;
    std::string plain = dir.file("plain.img"), img = dir.file("c.img");
    sparse_image(plain, 64 << 20);
    container_image(img);
    // From here on the registry looks disks up by the path of an image file, and both images
    // already exist.
    pf_user_install();

    uint64_t id;
    ASSERT_EQ(pf_registry_find_bsd(plain.c_str(), &id), 0);
    EXPECT_TRUE(pf_registry_conforms_to(id, "Media"));
    std::vector<uint64_t> kids;
    ASSERT_EQ(pf_registry_children(id, &kids), 0);
    EXPECT_TRUE(kids.empty()) << "an empty image has no container";
    std::string s;
    ASSERT_EQ(pf_registry_properties(id, &s), 0);
    EXPECT_EQ(s, plain);

    uint64_t c = container_of(img);
    ASSERT_NE(c, 0u);
    uint64_t parent;
    ASSERT_EQ(pf_registry_parent(c, &parent), 0);
    EXPECT_TRUE(pf_registry_conforms_to(parent, "Media"));
    ASSERT_EQ(pf_registry_children(c, &kids), 0);
    EXPECT_TRUE(kids.empty()) << "no volumes yet";
    // Volume names are the image path with "s1" and so on added. The container has no volumes and
    // the plain image has no container, so neither name resolves yet.
    EXPECT_EQ(pf_registry_find_bsd((img + "s1").c_str(), &id), PF_REGISTRY_NOT_FOUND);
    EXPECT_EQ(pf_registry_find_bsd((plain + "s1").c_str(), &id), PF_REGISTRY_NOT_FOUND);
    EXPECT_EQ(pf_registry_find_bsd("zemt-no-such-disk", &id), PF_REGISTRY_NOT_FOUND);
    EXPECT_EQ(pf_registry_find_bsd("", &id), PF_REGISTRY_NOT_FOUND);

    // A real file of a volume's name is a disk of its own.
    sparse_image(img + "s1", 1 << 20);
    // The same name was not found a moment ago; only the new file has changed, so the lookup has
    // to go back to the file system.
    ASSERT_EQ(pf_registry_find_bsd((img + "s1").c_str(), &id), 0);
    EXPECT_TRUE(pf_registry_conforms_to(id, "Media"));

    // A damaged superblock is no container.
    int fd = open(img.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint8_t b = 0x5a;
    ASSERT_EQ(pwrite(fd, &b, 1, 100), 1);
    close(fd);
    // One changed byte at offset 100 is enough to lose the container. It was found earlier in this
    // test, so the registry must read the image again and not answer from what it saw then.
    EXPECT_EQ(container_of(img), 0u);
    reset_platform();
}

// The mount list that fake_mounts hands out. Tests fill it before installing the function.
std::vector<pf_mount> g_mounts;
int fake_mounts(std::vector<pf_mount> *out)
{
    *out = g_mounts;
    return 0;
}

TEST(UserClient, OpenRefusesADeviceInUse)
{
    TempDir dir;
    std::string img = dir.file("c.img");
    container_image(img);
    pf_user_install();
    uint64_t c = container_of(img);
    ASSERT_NE(c, 0u);

    pf_user_client_t *conn = nullptr;
    ASSERT_EQ(pf_user_client_open(c, 0, &conn), 0u);
    // While one connection holds the device, another open is busy.
    pf_user_client_t *second = nullptr;
    EXPECT_EQ(pf_user_client_open(c, 0, &second), PF_KERN_BUSY);
    // An unknown selector and an input of the wrong size, 5 bytes for selector 0, are refused with
    // different codes. Neither ends the connection, which still has to be closed.
    EXPECT_EQ(pf_user_client_call(conn, 9, nullptr, 0, nullptr, nullptr), PF_KERN_UNSUPPORTED);
    EXPECT_EQ(pf_user_client_call(conn, 0, "short", 5, nullptr, nullptr), 0xC000u | 22);
    pf_user_client_close(conn);

    int fd = open(img.c_str(), O_RDONLY);
    // flock treats descriptors from separate opens as rivals even within one process, so this
    // shared lock is enough to make the open busy. Without LOCK_NB the call would wait for a
    // conflicting lock, which is why conn is closed first.
    ASSERT_EQ(flock(fd, LOCK_SH), 0);
    EXPECT_EQ(pf_user_client_open(c, 0, &conn), PF_KERN_BUSY);
    close(fd);

    // No lock is held now, so the busy answer can only come from the mount list naming the image
    // as a mounted device.
    g_mounts = {{img, "/Volumes/Busy", false, false}};
    pf_mounts_set_fake(fake_mounts);
    EXPECT_EQ(pf_user_client_open(c, 0, &conn), PF_KERN_BUSY);
    pf_mounts_set_fake(nullptr);

    uint64_t disk;
    ASSERT_EQ(pf_registry_parent(c, &disk), 0);
    EXPECT_EQ(pf_user_client_open(disk, 0, &conn), PF_KERN_NOT_FOUND) << "only a container has a user client";
    // After three busy answers and one refusal for the disk, the open works again, so a failed
    // open must not keep hold of the device.
    ASSERT_EQ(pf_user_client_open(c, 0, &conn), 0u);
    pf_user_client_close(conn);
    reset_platform();
}

} // namespace
