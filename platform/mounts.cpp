#include "platform/mounts.h"

#include "platform/mounter.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

pf_mounts_lister g_fake = nullptr;

// /proc/self/mounts escapes blanks and a few other bytes as \ooo.
std::string unescape(const char *s)
{
    std::string out;
    for (; *s; s++) {
        // Three octal digits make one byte: \040 gives 0*64 + 4*8 + 0 = 32, a blank. The tests run
        // left to right and stop at the NUL, so a cut-off escape is copied as it stands and never
        // read past.
        if (s[0] == '\\' && s[1] >= '0' && s[1] <= '7' && s[2] >= '0' && s[2] <= '7' && s[3] >= '0' && s[3] <= '7') {
            out += static_cast<char>((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
            s += 3;
        } else {
            out += *s;
        }
    }
    return out;
}

std::string root_block_device()
{
    struct stat st;
    if (stat("/", &st) != 0)
        return "/dev/root";
    char link[64], target[PATH_MAX];
    // sysfs links a block device number to its device directory, whose last component is the
    // kernel name: a target ending in block/sda/sda1 gives /dev/sda1. A number without such a link
    // keeps /dev/root.
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_dev), minor(st.st_dev));
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return "/dev/root";
    // readlink adds no terminator; the size passed above left one byte for it.
    target[n] = '\0';
    const char *base = std::strrchr(target, '/');
    return std::string("/dev/") + (base ? base + 1 : target);
}

int real_list(std::vector<pf_mount> *out)
{
    FILE *f = std::fopen("/proc/self/mounts", "re");
    if (!f)
        return errno;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        char src[1024], dir[1024], type[256], opts[1024];
        if (std::sscanf(line, "%1023s %1023s %255s %1023s", src, dir, type, opts) != 4)
            continue;
        pf_mount m;
        m.source = unescape(src);
        m.mountpoint = unescape(dir);
        m.is_root = m.mountpoint == "/";
        // Commas at both ends let the search match whole options only: "rw,errors=remount-ro"
        // holds no ",ro," and stays writable.
        std::string o = std::string(",") + opts + ",";
        m.readonly = o.find(",ro,") != std::string::npos;
        m.type = type;
        if (m.source == "/dev/root")
            m.source = root_block_device();
        out->push_back(std::move(m));
    }
    std::fclose(f);
    // Mounts made by the stand-in mounter live only in its records.
    std::vector<pf_standin_mount> standin;
    pf_standin_list(&standin);
    for (const pf_standin_mount &s : standin) {
        pf_mount m;
        m.source = s.source;
        m.mountpoint = s.dir;
        m.readonly = (s.flags & 0x1) != 0;
        m.is_root = false;
        m.type = "zemt";
        out->push_back(std::move(m));
    }
    return 0;
}

} // namespace

void pf_mounts_set_fake(pf_mounts_lister lister)
{
    g_fake = lister;
}

int pf_mounts_list(std::vector<pf_mount> *out)
{
    out->clear();
    return g_fake ? g_fake(out) : real_list(out);
}

bool pf_path_on_root_fs(const char *path)
{
    struct stat st, root;
    if (stat(path, &st) != 0 || stat("/", &root) != 0)
        return false;
    std::vector<pf_mount> mounts;
    if (pf_mounts_list(&mounts) != 0)
        return false;
    for (const auto &m : mounts)
        if (m.mountpoint == path)
            return false;
    // A fake table stands for the whole machine; the device test applies
    // only to the real one.
    return g_fake || st.st_dev == root.st_dev;
}
