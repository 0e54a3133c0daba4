/*
 * Turns a command line into one mount call, or into one fsctl when -c comes with an update.
 * mount_zemt_run completes the table of services and installs the exit hook; run then parses the
 * options, resolves the device operand and the directory, fills the mount_args record and calls
 * the mounter. The helpers print their own message and return an exit status, so a caller just
 * passes a non-zero result on. The getopt state, the program name, the exit hook and the state
 * directory belong to the whole process, so two runs must not overlap.
 */
#include "tools/mount_zemt/mount_zemt.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "nx/core_errors.h"
#include "nx/options.h"
#include "platform/dev_names.h"
#include "platform/fsctl.h"
#include "platform/mount_args.h"
#include "platform/registry.h"
#include "platform/user/err.h"
#include "platform/volume_role.h"

namespace {

constexpr const char *kVolumeClass = "TazelZEMTVolume";
// Stands in for the user as well as the group id when ZMNT_NOOWNERS is set and the id was not
// given on the command line.
constexpr uint32_t kIgnoreOwnersUid = 99;

struct role_name {
    const char *name;
    uint16_t role;
};
// A role with the value 0 could not be listed here, because resolve_role takes 0 to mean that no
// name matched.
constexpr role_name kRoles[] = {
    {"SYSTEM", ZEMT_ROLE_SYSTEM}, {"USER", ZEMT_ROLE_USER}, {"RECOVERY", ZEMT_ROLE_RECOVERY},
    {"VM", ZEMT_ROLE_VM},         {"PREBOOT", ZEMT_ROLE_PREBOOT},
};

// The void pointer gives both option parsers the one callback type that format_options_split
// takes. The cast is unchecked, so the record passed along must be of the matching type.
const char *nx_mount_parse_any(const char *str, void *record)
{
    return nx_mount_options_parse(str, static_cast<nx_mount_options_t *>(record));
}

const char *fs_mount_parse_any(const char *str, void *record)
{
    return fs_mount_options_parse(str, static_cast<fs_mount_options_t *>(record));
}

// Reads errno, so it has to run before another library call can change it.
int os_error()
{
    return core_errno_from_os(errno);
}

// A raw node stands or falls with its block node: only the block path is
// mounted.
bool device_known(const char *path)
{
    std::string p = path;
    // 10 is the length of "/dev/rdisk": "/dev/rdisk2s1" becomes "/dev/disk2s1".
    if (p.rfind("/dev/rdisk", 0) == 0)
        p = "/dev/disk" + p.substr(10);
    struct stat st;
    uint64_t id = 0;
    // A node that stat cannot find still counts when the registry knows it, either under the full
    // path or under the form pf_bsd_name gives.
    return stat(p.c_str(), &st) == 0 || pf_registry_find_bsd(p.c_str(), &id) == 0 ||
           pf_registry_find_bsd(pf_bsd_name(p.c_str()), &id) == 0;
}

int copy_path(const char *arg, const char *path, char *buf, size_t size)
{
    size_t n = std::strlen(path);
    // A length equal to size is refused too, since the terminating null needs a byte: a 1024-byte
    // buffer takes at most 1023 characters.
    if (n >= size)
        return pf_errc(MZ_EX_NOINPUT, ZE_ENAMETOOLONG, "invalid filesystem '%s'", arg);
    std::memcpy(buf, path, n + 1);
    return 0;
}

// Searches the disk the root file system is mounted from, not one the user names, and takes the
// first volume the role finder returns.
int resolve_role(const mount_zemt_services *svc, const char *arg, char *buf, size_t size)
{
    // Skips "ROLE=", which resolve_device_arg has already matched without regard to case.
    const char *name = arg + 5;
    uint16_t role = 0;
    for (const role_name &r : kRoles)
        if (strcasecmp(name, r.name) == 0)
            role = r.role;
    if (!role)
        return pf_errx(MZ_EX_USAGE, "Unknown role: %s", name);
    std::vector<pf_mount> mounts;
    std::string disk;
    bool have_root = false;
    // The first mount marked as root wins. A failing list leaves have_root false and so ends in
    // the same message as a list without a root.
    if (svc->mounts_list(&mounts) == 0)
        for (const pf_mount &m : mounts)
            if (m.is_root && !have_root) {
                disk = m.source;
                have_root = true;
            }
    if (!have_root)
        return pf_errx(MZ_EX_NOINPUT, "statfs has failed, err %i", -1);
    std::vector<std::string> names;
    int status = svc->role_find(disk.c_str(), role, &names);
    if (status)
        return pf_errx(MZ_EX_NOINPUT, "Failed to find a volume with role %s on disk %s, status: %x", name,
                       disk.c_str(), static_cast<unsigned>(status));
    if (names.empty())
        return pf_errx(MZ_EX_NOINPUT, "No volumes with role %s were found on disk %s", name, disk.c_str());
    if (names[0].size() >= size)
        return pf_errx(MZ_EX_NOINPUT, "Unable to convert volume name");
    std::memcpy(buf, names[0].c_str(), names[0].size() + 1);
    return 0;
}

// "-u" and "-g": a number when strtol takes the whole argument, else a name.
// An id outside 0 .. 2^31 - 1 would wrap to another owner.
int parse_owner(const char *arg, bool user, int32_t *id)
{
    const char *msg = user ? "invalid user name '%s'" : "unknown group name '%s'";
    char *end = nullptr;
    errno = 0;
    // Base 0 also takes hexadecimal and octal: "0x1F5" gives 501 and "010" gives 8.
    long v = std::strtol(arg, &end, 0);
    // The test of *arg sends an empty argument to the name lookup; strtol would otherwise seem to
    // have consumed it whole and yield 0.
    if (*arg && end && *end == '\0') {
        // 2147483647 passes and 2147483648 does not. Refusing negative numbers also keeps -1 free
        // as the mark for an owner that was not given.
        if (errno == ERANGE || v < 0 || v > INT32_MAX) {
            *id = -1;
            return pf_errx(MZ_EX_NOUSER, msg, arg);
        }
        *id = static_cast<int32_t>(v);
        return 0;
    }
    long found = -1;
    if (user) {
        if (struct passwd *pw = getpwnam(arg))
            found = static_cast<long>(pw->pw_uid);
    } else {
        if (struct group *gr = getgrnam(arg))
            found = static_cast<long>(gr->gr_gid);
    }
    // found keeps its -1 when the lookup has no entry, so an unknown name and an id that is too
    // large leave through the same message.
    if (found < 0 || found > INT32_MAX) {
        *id = -1;
        return pf_errx(MZ_EX_NOUSER, msg, arg);
    }
    *id = static_cast<int32_t>(found);
    return 0;
}

// realpath into a buffer of its own: the 1024-byte buffer of old would take
// up to PATH_MAX bytes.
int resolve_mount_dir(const char *arg, std::string *out)
{
    char *r = realpath(arg, nullptr);
    if (!r)
        return pf_errc(MZ_EX_NOINPUT, os_error(), "mount point '%s'", arg);
    size_t n = std::strlen(r);
    *out = r;
    // Freed before the length test, so that neither return below leaves the buffer behind.
    std::free(r);
    if (n >= MZ_DEV_PATH_LEN)
        return pf_errc(MZ_EX_NOINPUT, ZE_ENAMETOOLONG, "mount point '%s'", arg);
    return 0;
}

// Same acceptance as uuid_parse: 36 characters, dashes at 8, 13, 18, 23.
bool parse_uuid(const std::string &text, uint8_t out[16])
{
    if (text.size() != 36)
        return false;
    // Counts hex digits without the dashes. 36 positions less 4 dashes give 32 digits, which fill
    // the 16 bytes exactly. After a failure out may be partly written.
    int k = 0;
    for (size_t i = 0; i < 36; i++) {
        char ch = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (ch != '-')
                return false;
            continue;
        }
        int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (v < 0)
            return false;
        // An even digit sets the high half and clears the low half, and the odd digit after it is
        // or-ed in: "3f" gives 0x30, then 0x3f. The target therefore needs no clearing beforehand.
        if (k % 2 == 0)
            out[k / 2] = static_cast<uint8_t>(v << 4);
        else
            out[k / 2] |= static_cast<uint8_t>(v);
        k++;
    }
    return true;
}

// The volume's UUID from the registry into the context record: 0 or an error
// for "switch crypto context".
int volume_uuid(const char *device, conv_ctx_args_t *ctx)
{
    const char *name = pf_bsd_name(device);
    uint64_t id = 0;
    if (pf_registry_find_bsd(name, &id) != 0)
        return ZE_ENOENT;
    // The name may belong to an entry of another class, whose UUID would not be that of a volume.
    if (!pf_registry_conforms_to(id, kVolumeClass))
        return ZE_EINVAL;
    std::string text;
    if (pf_registry_string_property(id, PF_REGISTRY_KEY_UUID, &text) != 0 || text.size() > 36)
        return ZE_ENOENT;
    if (!parse_uuid(text, ctx->cc_vol_uuid))
        return -1;
    return 0;
}

// args, nx_opts and fs_opts have no initialiser here; run presets them before parse_options writes
// into them.
struct run_options {
    mount_args_t args;
    nx_mount_options_t nx_opts;
    fs_mount_options_t fs_opts;
    bool crypto_dev = false;      // -c
    bool crypto_name = false;     // -C
    const char *snapshot = nullptr;
};

// Stops at the first option that fails. On success optind is left at the first operand, which is
// where run picks up.
int parse_options(int argc, char **argv, run_options *o)
{
    optind = 0;   // a full re-initialisation of getopt for every run
    // getopt stays silent because the cases below print their own messages.
    opterr = 0;
    int ch;
    // The leading '+' ends the options at the first operand, so a later "-x" counts as an operand.
    // The ':' after it makes getopt return ':' for a missing operand instead of '?', which keeps
    // the two messages apart.
    while ((ch = getopt(argc, argv, "+:cCg:o:s:u:")) != -1) {
        int status = 0;
        switch (ch) {
        case 'c':
            o->crypto_dev = true;
            break;
        case 'C':
            o->crypto_name = true;
            break;
        case 'g':
            status = parse_owner(optarg, false, &o->args.ma_gid);
            break;
        case 'u':
            status = parse_owner(optarg, true, &o->args.ma_uid);
            break;
        case 'o':
            if (const char *bad = format_options_split(optarg, nx_mount_parse_any, &o->nx_opts, fs_mount_parse_any,
                                                       &o->fs_opts))
                status = pf_errx(MZ_EX_USAGE, "unrecognized option '%s'", bad);
            break;
        case 's':
            // Points into argv without a copy; the length is checked in run, when the name goes
            // into ma_name.
            o->snapshot = optarg;
            break;
        case ':':
            status = pf_errx(MZ_EX_USAGE, "missing operand for '-%c'", optopt);
            break;
        default:
            status = pf_errx(MZ_EX_USAGE, "unknown option '-%c'", optopt);
            break;
        }
        if (status)
            return status;
    }
    return 0;
}

// The device operand serves only to look up the volume's UUID. The request itself goes to the
// mounted directory and carries that UUID in the context record.
int switch_crypto_context(const mount_zemt_services *svc, const char *device_arg, const std::string &dir)
{
    char device[MZ_DEV_PATH_LEN];
    if (int status = resolve_device_arg(svc, device_arg, device, sizeof device))
        return status;
    conv_ctx_args_t ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.cc_mode = ZEMT_CONV_CTX_SWITCH;
    if (int err = volume_uuid(device, &ctx))
        return pf_errc(MZ_EX_NOINPUT, err, "switch crypto context");
    if (svc->fsctl(dir.c_str(), ZEMTIOC_SET_CONV_CTX, &ctx, 0) != 0)
        return pf_errc(MZ_EX_CONFIG, os_error(), "switch crypto context");
    return 0;
}

int do_mount(const mount_zemt_services *svc, const char *dir, uint32_t flags, const mount_args_t *args,
             const char *source)
{
    return svc->mounter ? svc->mounter->mount("zemt", dir, flags, args, source)
                        : pf_mounter_mount("zemt", dir, flags, args, source);
}

// Makes the same choice as do_mount, so that the question about the flags goes to the mounter that
// served the mount.
int do_statfs(const mount_zemt_services *svc, const char *dir, pf_statfs_info *info)
{
    return svc->mounter ? svc->mounter->statfs(dir, info) : pf_mounter_statfs(dir, info);
}

// Tests pass their own state directory; it is put back afterwards.
struct StateDirScope {
    // With a null dir neither the constructor nor the destructor touches the setting.
    explicit StateDirScope(const char *dir) : set(dir != nullptr)
    {
        if (set) {
            // Taken before the new directory is set, because afterwards the old value could no
            // longer be asked for.
            saved = pf_standin_state_dir();
            pf_standin_set_state_dir(dir);
        }
    }
    ~StateDirScope()
    {
        if (set)
            pf_standin_set_state_dir(saved.c_str());
    }
    bool set;
    std::string saved;
};

// Both operands are resolved before the mount call, so a wrong device or directory ends the run
// with nothing mounted. The device comes first, and its message wins when both are wrong.
int run(int argc, char **argv, const mount_zemt_services *svc)
{
    run_options o;
    std::memset(&o.args, 0, sizeof o.args);
    // -1 means not given. parse_owner accepts no negative id, so the mark cannot clash with a
    // value from the command line.
    o.args.ma_uid = -1;
    o.args.ma_gid = -1;
    nx_mount_options_parse(nullptr, &o.nx_opts);
    fs_mount_options_parse(nullptr, &o.fs_opts);
    if (int status = parse_options(argc, argv, &o))
        return status;

    int operands = argc - optind;
    if (operands > 2)
        return pf_errx(MZ_EX_USAGE, "unexpected argument");
    if (operands < 2)
        return pf_errx(MZ_EX_USAGE, "missing argument");
    const char *device_arg = argv[optind];
    const char *dir_arg = argv[optind + 1];
    const uint32_t flags = o.fs_opts.fmo_mount_flags;
    const bool update = (flags & ZMNT_UPDATE) != 0;
    // -c passes the device as the mount source and -C passes it inside the record, so a run can
    // use just one of them. With an update, -C is refused before any lookup.
    if (o.crypto_name && (o.crypto_dev || update))
        return pf_errx(MZ_EX_USAGE, "conflicting crypto mount options");

    std::string dir;
    // A plain update needs the device operand for the count but never looks at it. Its record
    // keeps the kind and flags at 0 from the memset, and ids that were not given stay -1.
    if (update) {
        if (int status = resolve_mount_dir(dir_arg, &dir))
            return status;
        if (o.crypto_dev)
            return switch_crypto_context(svc, device_arg, dir);
        if (int err = do_mount(svc, dir.c_str(), flags, &o.args, nullptr))
            return pf_errc(MZ_EX_CANTCREAT, err, "mount");
        return 0;
    }

    // Lives at this level because source may point into it until do_mount has returned.
    char device[MZ_DEV_PATH_LEN] = "";
    const char *source = nullptr;
    if (o.crypto_dev || o.crypto_name) {
        o.args.ma_kind = ZEMT_MOUNT_KIND_CRYPTO;
        if (o.crypto_dev) {
            if (int status = resolve_device_arg(svc, device_arg, device, sizeof device))
                return status;
            source = device;
        } else if (int status = resolve_device_arg(svc, device_arg, o.args.ma_name, ZEMT_MOUNT_CRYPTO_PATH_LEN)) {
            return status;
        }
    } else if (o.snapshot) {
        // The operand is a path on the volume here, not a device: st_dev gives the number of the
        // file system that holds it. source stays null, and the record carries both the number and
        // the snapshot name.
        o.args.ma_kind = ZEMT_MOUNT_KIND_SNAPSHOT;
        struct stat st;
        if (stat(device_arg, &st) != 0)
            return pf_errc(MZ_EX_NOINPUT, os_error(), "invalid filesystem '%s'", device_arg);
        o.args.ma_snap_dev = static_cast<uint32_t>(st.st_dev);
        size_t n = std::strlen(o.snapshot);
        // A name that does not fit is refused, since a shortened one could match a different
        // snapshot. The copy below includes the terminating null.
        if (n >= sizeof o.args.ma_name)
            return pf_errc(MZ_EX_NOINPUT, ZE_ENAMETOOLONG, "invalid filesystem '%s'", o.snapshot);
        std::memcpy(o.args.ma_name, o.snapshot, n + 1);
    } else {
        o.args.ma_kind = ZEMT_MOUNT_KIND_DEVICE;
        if (int status = resolve_device_arg(svc, device_arg, device, sizeof device))
            return status;
        source = device;
    }

    if (int status = resolve_mount_dir(dir_arg, &dir))
        return status;
    uint32_t owner = 0, group = 0;
    // For "/" the stat is skipped, and owner and group stay 0.
    if (dir != "/") {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0)
            return pf_errc(MZ_EX_NOINPUT, os_error(), "mount point '%s'", dir_arg);
        owner = st.st_uid;
        group = st.st_gid;
    }
    const bool no_owners = (flags & ZMNT_NOOWNERS) != 0;
    // Just the ids still at -1 are filled in, so -u and -g win over ZMNT_NOOWNERS. With "-u 501"
    // and that flag set, the record gets user 501 and group 99.
    if (o.args.ma_uid == -1)
        o.args.ma_uid = static_cast<int32_t>(no_owners ? kIgnoreOwnersUid : owner);
    if (o.args.ma_gid == -1)
        o.args.ma_gid = static_cast<int32_t>(no_owners ? kIgnoreOwnersUid : group);
    o.args.ma_mount_flags = flags;
    o.args.ma_alt_flags = o.fs_opts.fmo_alt_flags;

    if (int err = do_mount(svc, dir.c_str(), flags, &o.args, source))
        return pf_errc(MZ_EX_CANTCREAT, err, "mount");

    // A mount asked for as writable can come back read-only, so the flags in force are read back.
    // This leads to a warning at most: the mount is done, and a failing statfs does not change the
    // status.
    if (!(flags & (ZMNT_RDONLY | ZMNT_UPDATE))) {
        pf_statfs_info info;
        if (do_statfs(svc, dir.c_str(), &info) == 0 && (info.flags & ZMNT_RDONLY))
            pf_warnx("%simplicitly mounted readonly", o.args.ma_kind == ZEMT_MOUNT_KIND_SNAPSHOT ? "snapshot " : "");
    }
    return 0;
}

} // namespace

// The null mounter and the null state_dir are meaningful values and not gaps, unlike a null
// function pointer, which mount_zemt_run replaces.
mount_zemt_services mount_zemt_default_services()
{
    mount_zemt_services s;
    s.mounter = nullptr;
    s.fsctl = pf_fsctl;
    s.mounts_list = pf_mounts_list;
    s.role_find = pf_volume_role_find;
    s.state_dir = nullptr;
    return s;
}

int resolve_device_arg(const mount_zemt_services *svc, const char *arg, char *buf, size_t size)
{
    if (strncasecmp(arg, "ROLE=", 5) == 0)
        return resolve_role(svc, arg, buf, size);
    // rest is what follows the prefix: "2s1" for "disk2s1". A bare "disk", or a prefix followed by
    // a blank, is not taken as a device name and goes on unchanged, as does "/dev/rdisk2", which
    // matches neither prefix.
    const char *rest = std::strncmp(arg, "/dev/disk", 9) == 0 ? arg + 9 : std::strncmp(arg, "disk", 4) == 0 ? arg + 4 : nullptr;
    if (rest && *rest && *rest != ' ' && *rest != '\t') {
        char block[PF_DEV_PATH_LEN], raw[PF_DEV_PATH_LEN];
        // A name that device_known does not confirm is no error here. It falls through to the
        // unchanged copy, so a relative path such as "disk.img" still works as an operand.
        if (pf_device_paths(arg, block, raw, device_known) == 0)
            return copy_path(arg, block, buf, size);
    }
    return copy_path(arg, arg, buf, size);
}

void mount_usage_on_exit(int status)
{
    if (status == MZ_EX_USAGE)
        pf_warnx("[-o options] [-u UID] [-g GID] [-c|-C] [-s snapshot] <volume | device>  <directory>");
}

// Works on a copy of the services, so filling in defaults does not alter the caller's table. A
// caller may therefore set just the functions it wants to replace.
int mount_zemt_run(int argc, char **argv, const mount_zemt_services *svc_in)
{
    mount_zemt_services svc = svc_in ? *svc_in : mount_zemt_default_services();
    mount_zemt_services defaults = mount_zemt_default_services();
    if (!svc.fsctl)
        svc.fsctl = defaults.fsctl;
    if (!svc.mounts_list)
        svc.mounts_list = defaults.mounts_list;
    if (!svc.role_find)
        svc.role_find = defaults.role_find;
    pf_err_set_progname(argc > 0 ? argv[0] : "mount_zemt");
    pf_err_set_exit(mount_usage_on_exit);
    // Restores the old directory when this function returns, whichever way run ended.
    StateDirScope scope(svc.state_dir);
    int status = run(argc, argv, &svc);
    // Cleared so that a later error elsewhere in the process does not print this program's usage
    // line.
    pf_err_set_exit(nullptr);
    return status;
}
