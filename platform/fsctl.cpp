#include "platform/fsctl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/mounter.h"

namespace {

pf_fsctl_fn g_handler = nullptr;
pf_fsctl_fake *g_fake = nullptr;

int fake_fsctl(const char *path, uint32_t command, void *data, uint32_t options)
{
    // The size comes from the command, so data must hold that many bytes: 0x80404a06 gives 0x40,
    // or 64.
    size_t size = pf_ioc_size(command);
    pf_fsctl_fake::call c{path ? path : "", command, {}, options};
    if ((command & PF_IOC_IN) && data)
        c.input.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    // Recorded before the result is looked at, so failed calls are listed too.
    g_fake->calls.push_back(std::move(c));
    if (g_fake->result) {
        errno = g_fake->result;
        return -1;
    }
    if ((command & PF_IOC_OUT) && data)
        std::memcpy(data, g_fake->output.data(), std::min(size, g_fake->output.size()));
    return 0;
}

} // namespace

int pf_fsctl_no_driver(const char *path, uint32_t, void *, uint32_t)
{
    struct stat st;
    errno = (path && stat(path, &st) == 0) ? ENOTTY : ENOENT;
    return -1;
}

void pf_fsctl_set_handler(pf_fsctl_fn handler)
{
    g_handler = handler;
    g_fake = nullptr;
}

void pf_fsctl_set_fake(pf_fsctl_fake *fake)
{
    g_fake = fake;
    g_handler = fake ? fake_fsctl : nullptr;
}

namespace {

int served(int err)
{
    if (!err)
        return 0;
    errno = err;
    return -1;
}

} // namespace

int pf_fsctl(const char *path, uint32_t command, void *data, uint32_t options)
{
    if (g_handler)
        return g_handler(path, command, data, options);
    int err = 0;
    if (pf_standin_fsctl(path, command, data, &err))
        return served(err);
    return pf_fsctl_no_driver(path, command, data, options);
}

int pf_ffsctl(int fd, uint32_t command, void *data, uint32_t)
{
    int err = 0;
    if (pf_standin_ffsctl(fd, command, data, &err))
        return served(err);
    errno = ENOTTY;
    return -1;
}
