/*
 * Parses the options into a util_run and carries out one action, whose result becomes the exit
 * status. Actions on a path or snapshot go straight to the driver through pf_fsctl. Those on a
 * device look it up in the platform registry first: a volume can be probed, and any other entry
 * can have its UUIDs reset by mounting it and calling util_reset_uuids. The program name must be
 * set before run, because the usage text and the modifier string are built from it.
 */
#include "tools/zemt_util/zemt_util.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "nx/core_errors.h"
#include "nx/nx_mount.h"
#include "nx/options.h"
#include "platform/registry.h"
#include "platform/user/err.h"

namespace {

constexpr const char *kVolumeClass = "TazelZEMTVolume";
// Room the platform's name and UUID requests fill, terminator included.
constexpr size_t kPropertyLen = 128;
constexpr size_t kTypeNameLen = 16;
constexpr size_t kModifierLen = 32;

enum util_action {
    ACTION_NONE = 0,
    ACTION_PROBE_NAME = 1,
    ACTION_PROBE_UUID = 2,
    ACTION_RESET_UUIDS = 3,
    ACTION_REVERT = 4,
    ACTION_MAINTAIN_DIR_STATS = 5,
    ACTION_GET_DIR_STATS = 6,
    ACTION_TYPE_NAME = 7,
};

// Each option overwrites action, and -M, -S and -O share path, so the last one given wins.
struct util_run {
    util_action action = ACTION_NONE;
    const char *path = nullptr;       // -M, -S, -O
    const char *snapshot = nullptr;   // -R
    const char *type_name = "hfs";    // -O
    const char *prog = "zemt_util";
};

// Reads errno, so it has to be called before anything else can change it.
const char *os_error_text()
{
    return std::strerror(errno);
}

// Keeps at most 127 bytes, leaving room for a terminator within kPropertyLen: a 200-byte name
// loses its last 73.
std::string cut(const std::string &s)
{
    return s.size() < kPropertyLen ? s : s.substr(0, kPropertyLen - 1);
}

int revert(const util_run &r)
{
    uint8_t arg[8] = {};
    // The driver takes the snapshot's name as the path of the call.
    if (pf_fsctl(r.snapshot, ZEMTIOC_REVERT_TO_SNAPSHOT, arg, 0) != 0) {
        std::printf("Failed to set revert-to-snap : %s\n", os_error_text());
        return UTIL_EX_FAILED;
    }
    std::printf("Volume will revert to snapshot %s on next mount.\n", r.snapshot);
    return UTIL_EX_OK;
}

int maintain_dir_stats(const util_run &r)
{
    uint8_t arg[8] = {};
    if (pf_fsctl(r.path, ZEMTIOC_MAINTAIN_DIR_STATS, arg, 0) != 0) {
        std::printf("Failed to set maintain-dir-stats on %s : %s\n", r.path, os_error_text());
        return UTIL_EX_FAILED;
    }
    std::printf("Directory %s will now maintain dir-stats.\n", r.path);
    return UTIL_EX_OK;
}

int get_dir_stats(const util_run &r)
{
    util_dir_stats st = {};
    int res = pf_fsctl(r.path, ZEMTIOC_GET_DIR_STATS, &st, 0);
    if (res != 0) {
        std::printf("Failed to get dir-stats info on %s : (err %d) %s\n", r.path, res, os_error_text());
        return UTIL_EX_FAILED;
    }
    std::printf("%s: num children: %llu  total size: %llu gen-count: %llu\n", r.path,
                (unsigned long long)st.num_children, (unsigned long long)st.total_size,
                (unsigned long long)st.gen_count);
    return UTIL_EX_OK;
}

int type_name_override(const util_run &r)
{
    // The whole 16-byte buffer goes to the driver, so the zero fill matters: "hfs" is sent with 13
    // NULs after it. A longer name is cut to 15 characters, and the success message shows the cut
    // form.
    char name[kTypeNameLen] = {};
    std::snprintf(name, sizeof name, "%s", r.type_name);
    int res = pf_fsctl(r.path, ZEMTIOC_FSTYPENAME_OVERRIDE, name, kTypeNameLen);
    if (res != 0) {
        std::printf("Failed to set the fs typename override of %s on %s : (err %d) %s\n", r.type_name, r.path, res,
                    os_error_text());
        return UTIL_EX_FAILED;
    }
    std::printf("Set the fs typename override on %s to %s (fstname ptr %p)\n", r.path, name,
                static_cast<void *>(name));
    return UTIL_EX_OK;
}

// The registry's name of a device operand: "/dev/r" goes only before "disk"
// ("/dev/ram0" is "ram0").
const char *bsd_name_of(const char *dev)
{
    // "/dev/rdisk2s1" and "/dev/disk2s1" both give "disk2s1". The result points into dev, so it is
    // valid no longer than dev is.
    if (std::strncmp(dev, "/dev/rdisk", 10) == 0)
        return dev + 6;
    if (std::strncmp(dev, "/dev/", 5) == 0)
        return dev + 5;
    return dev;
}

int reset_uuids(const util_run &r, const char *dev)
{
    char modifier[kModifierLen];
    std::snprintf(modifier, sizeof modifier, "%s (%s)", r.prog, ZEMT_UTIL_VERSION);
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    nx_mount_options_parse("skipsanity", &mo);
    nx_t *nx = nullptr;
    if (int e = nx_mount(dev, nullptr, &mo, &nx)) {
        std::printf("nx_mount() failed: %s\n", core_strerror(e));
        return UTIL_EX_FAILED;
    }
    // Success comes back as UTIL_EX_UUID, not UTIL_EX_OK. The status is kept so that the unmount
    // happens after a failure as well.
    int status = util_reset_uuids(nx, modifier);
    nx_unmount(nx);
    return status;
}

int device_action(const util_run &r, const char *dev)
{
    uint64_t entry;
    if (pf_registry_find_bsd(bsd_name_of(dev), &entry) != 0)
        return UTIL_EX_FAILED;
    // The two kinds of entry take separate actions: -s is refused on a volume, -p and -k on
    // anything else. A refusal prints nothing here and shows in the exit status alone.
    if (!pf_registry_conforms_to(entry, kVolumeClass))
        return r.action == ACTION_RESET_UUIDS ? reset_uuids(r, dev) : UTIL_EX_FAILED;
    std::string text;
    switch (r.action) {
    case ACTION_PROBE_NAME:
        if (pf_registry_name(entry, &text) != 0)
            return UTIL_EX_FAILED;
        // No newline follows the name, and success is UTIL_EX_NAME rather than UTIL_EX_OK.
        std::printf("%s", cut(text).c_str());
        return UTIL_EX_NAME;
    case ACTION_PROBE_UUID:
        if (pf_registry_string_property(entry, PF_REGISTRY_KEY_UUID, &text) != 0)
            return UTIL_EX_FAILED;
        std::printf("%s", cut(text).c_str());
        return UTIL_EX_UUID;
    default:
        return UTIL_EX_FAILED;
    }
}

int run(util_run *r, int argc, char **argv)
{
    int c;
    // The leading + stops parsing at the first word that is not an option, which leaves optind at
    // the device operand. Actions wait until the loop ends, but -h returns at once.
    while ((c = getopt(argc, argv, "+pkshR:M:S:O:")) != -1) {
        switch (c) {
        case 'p': r->action = ACTION_PROBE_NAME; break;
        case 'k': r->action = ACTION_PROBE_UUID; break;
        case 's': r->action = ACTION_RESET_UUIDS; break;
        case 'h': return util_usage(r->prog);
        case 'R':
            r->action = ACTION_REVERT;
            r->snapshot = optarg;
            break;
        case 'M':
            r->action = ACTION_MAINTAIN_DIR_STATS;
            r->path = optarg;
            break;
        case 'S':
            r->action = ACTION_GET_DIR_STATS;
            r->path = optarg;
            break;
        case 'O':
            r->action = ACTION_TYPE_NAME;
            r->path = optarg;
            std::printf("optind %d argc %d\n", optind, argc);
            // For "zemt_util -O /mnt foo" optind is 3 and argc 4, so foo becomes the name and
            // optind moves to 4. With no word left the name stays "hfs".
            if (optind < argc)
                r->type_name = argv[optind++];
            break;
        default:
            // getopt has said what it rejected.
            break;
        }
    }
    switch (r->action) {
    case ACTION_REVERT: return revert(*r);
    case ACTION_MAINTAIN_DIR_STATS: return maintain_dir_stats(*r);
    case ACTION_GET_DIR_STATS: return get_dir_stats(*r);
    case ACTION_TYPE_NAME: return type_name_override(*r);
    default: break;
    }
    // Reached with a device action or with none. Both need an operand, and an operand without any
    // option ends as UTIL_EX_FAILED in device_action.
    if (optind >= argc)
        return util_usage(r->prog);
    return device_action(*r, argv[optind]);
}

} // namespace

int util_usage(const char *prog)
{
    std::printf("Usage: %s [[-p][-k] /dev/diskXsYsZ]|[-s /dev/diskXsY]|[-R SNAPSHOT][-M dir][-S dir]\n", prog);
    static const char *const kLines[] = {
        "   -p : probe for volume name",
        "   -k : get volume UUID",
        "   -s : set volume UUID(s) and container UUID to new random values",
        "   -R SNAPSHOT : set the volume to revert to the snapshot named by SNAPSHOT on next mount.",
        "   -M dir : flag the named directory as \"maintain-dir-stats\".",
        "   -S dir : get the directory stats from dir.",
        "   -O path [optional fs name] : override the fstypename for zemt to be \"hfs\" (or the optional name given)",
    };
    for (const char *l : kLines)
        std::printf("%s\n", l);
    return UTIL_EX_USAGE;
}

int zemt_util_run(int argc, char **argv)
{
    util_run r;
    pf_err_set_progname(argc > 0 ? argv[0] : nullptr);
    r.prog = pf_err_progname();
    int status = run(&r, argc, argv);
    // The probes print without a newline, so their text may still sit in the buffer here.
    std::fflush(stdout);
    return status;
}
