/*
 * Turns one device operand into a block path and a raw path. The operand's prefix is stripped,
 * both names are rebuilt from the rest and then checked for existence; if a step fails, the
 * operand itself is copied to both outputs.
 */
#include "platform/dev_names.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

bool stat_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

bool is_word(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (std::isspace(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

} // namespace

int pf_device_paths(const char *operand, char block[PF_DEV_PATH_LEN], char raw[PF_DEV_PATH_LEN],
                    pf_path_exists_fn exists)
{
    if (!exists)
        exists = stat_exists;
    static const char *const kPrefixes[] = {"/dev/disk", "disk", "/dev/rdisk", "rdisk"};
    // No prefix here begins another, so at most one matches and a later failure can break out.
    // "disk3s2" matches the second, leaving "3s2".
    for (const char *prefix : kPrefixes) {
        size_t n = std::strlen(prefix);
        if (std::strncmp(operand, prefix, n) != 0)
            continue;
        const char *rest = operand + n;
        if (!is_word(rest))
            break;
        char b[PF_DEV_PATH_LEN], r[PF_DEV_PATH_LEN];
        int bn = std::snprintf(b, sizeof b, "/dev/disk%s", rest);
        int rn = std::snprintf(r, sizeof r, "/dev/rdisk%s", rest);
        if (bn < 0 || rn < 0 || size_t(bn) >= sizeof b || size_t(rn) >= sizeof r)
            break;
        if (!exists(b) || !exists(r))
            break;
        // The outputs are written only once both paths have passed; the extra byte is the
        // terminating NUL.
        std::memcpy(block, b, size_t(bn) + 1);
        std::memcpy(raw, r, size_t(rn) + 1);
        return 0;
    }
    size_t len = std::strlen(operand);
    if (len >= PF_DEV_PATH_LEN) {
        block[0] = raw[0] = '\0';
        return 63;
    }
    std::memcpy(block, operand, len + 1);
    std::memcpy(raw, operand, len + 1);
    return 0;
}

const char *pf_bsd_name(const char *path)
{
    // The result points into path and lives no longer than it.
    return std::strncmp(path, "/dev/", 5) == 0 ? path + 5 : path;
}
