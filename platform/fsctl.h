// Stand-in for file-system control calls (fsctl) to a file system's driver.
// A command encodes its direction and argument size as the BSD ioctl
// encoding does. With no driver on this machine every call fails; tests
// install a fake, and a mounter may install a handler of its own that falls
// back to the no-driver answers for commands it does not serve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t PF_IOC_OUT = 0x40000000;   // the driver writes the argument
constexpr uint32_t PF_IOC_IN = 0x80000000;    // the driver reads the argument
constexpr uint32_t PF_IOC_SIZE_MASK = 0x1fff;

constexpr size_t pf_ioc_size(uint32_t command) { return (command >> 16) & PF_IOC_SIZE_MASK; }
constexpr uint32_t pf_ioc(uint32_t dir, char group, uint32_t number, size_t size)
{
    return dir | ((uint32_t(size) & PF_IOC_SIZE_MASK) << 16) | (uint32_t(uint8_t(group)) << 8) | number;
}

// 0, or -1 with errno set. Without a handler, a stand-in mount serves the
// commands it knows (platform/mounter.h) before the no-driver answers.
int pf_fsctl(const char *path, uint32_t command, void *data, uint32_t options);
// The same on an open descriptor (a mounted volume's special file); without
// a driver, ENOTTY for what a stand-in mount does not serve.
int pf_ffsctl(int fd, uint32_t command, void *data, uint32_t options);

typedef int (*pf_fsctl_fn)(const char *path, uint32_t command, void *data, uint32_t options);
// The answer without a driver: ENOENT for a path that does not exist, else
// ENOTTY.
int pf_fsctl_no_driver(const char *path, uint32_t command, void *data, uint32_t options);
// Install a handler (null: no driver).
void pf_fsctl_set_handler(pf_fsctl_fn handler);

// A fake driver: records each call with the argument bytes it was given (the
// command's size, for commands that pass data in), answers with the scripted
// result and copies the scripted output into commands that return data.
struct pf_fsctl_fake {
    struct call {
        std::string path;
        uint32_t command;
        std::vector<uint8_t> input;
        uint32_t options;
    };
    int result = 0;               // 0, or the errno of a failed call
    std::vector<uint8_t> output;  // up to the command's size
    std::vector<call> calls;
};
// Install the fake (null: no driver).
void pf_fsctl_set_fake(pf_fsctl_fake *fake);
