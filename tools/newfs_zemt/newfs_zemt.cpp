/*
 * Formats a device as a container, puts a volume into a container, or does both, depending on the
 * options and on what the registry knows about the device. The steps share one newfs_run record:
 * run parses into it, checks for conflicts, resolves the device paths and asks for consent before
 * anything is written. With -A the existing container is looked up; otherwise reformat_volume
 * deletes the volume the device names, or format_container wipes and formats the device. These
 * paths meet in create_volume. Each step prints its own errors and returns an exit status.
 */
#include "tools/newfs_zemt/newfs_zemt.h"

#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "nx/core_errors.h"
#include "nx/nx_mount.h"
#include "nx/options.h"
#include "nx/prompt.h"
#include "platform/dev_names.h"
#include "platform/mounts.h"
#include "platform/registry.h"
#include "platform/user/err.h"
#include "platform/user/volume_ops.h"

namespace {

constexpr const char *kContainerClass = "TazelZEMTContainer";
constexpr const char *kVolumeClass = "TazelZEMTVolume";
constexpr const char *kUsage =
    "[-o options] [-b block-size] [[-s volume-size] | [-r volume-reserve] [-q volume-quota]] [-v volume-name] "
    "[-i] [-E [-S password] | -P] [-A | -C] [-R role] device";
// Room for one formatted option word.
constexpr size_t kWordLen = 272;
constexpr const char *kPasswordWord = "password=";

// run presets the two option records, and the path buffers hold nothing usable until
// pf_device_paths has succeeded. container has a meaning only while have_container is true.
struct newfs_run {
    nx_format_options_t nx_opts;
    zemt_newfs_options_t vol_opts;
    char block[PF_DEV_PATH_LEN];
    char raw[PF_DEV_PATH_LEN];
    bool add = false;
    bool container_only = false;
    bool nx_opt_given = false;
    bool vol_opt_given = false;
    bool reformat = false;
    bool have_container = false;
    uint64_t container = 0;
};

// Overwrites the value in place, so that the process list stops showing it.
// From exec until this runs the value is still visible there: a password
// meant to stay secret does not belong on a command line at all.
void scrub(char *s)
{
    for (; *s; s++)
        *s = 'x';
}

// The values of "password=" words of an -o list, after they were copied.
void scrub_password_words(char *list)
{
    size_t n = std::strlen(kPasswordWord);
    // Goes word by word and keeps the length: "a=1,password=abc,b" becomes "a=1,password=xxx,b".
    // The commas stay where they are.
    for (char *p = list; *p;) {
        char *end = std::strchr(p, ',');
        if (!end)
            end = p + std::strlen(p);
        if (size_t(end - p) >= n && strncasecmp(p, kPasswordWord, n) == 0)
            for (char *q = p + n; q < end; q++)
                *q = 'x';
        // After the last word p lands on the terminating null, which ends the loop.
        p = *end ? end + 1 : end;
    }
}

// The rejected word of an -o list as it may be shown: up to its comma, and
// a password word without its value.
std::string shown_word(const char *w)
{
    // "foo=1,bar" is shown as "foo=1", and "password=abc" as "password=".
    size_t n = std::strlen(kPasswordWord);
    if (strncasecmp(w, kPasswordWord, n) == 0)
        return std::string(w, n);
    const char *end = std::strchr(w, ',');
    return end ? std::string(w, size_t(end - w)) : std::string(w);
}

// A value option formatted into its word: one word (no comma) that fits.
bool format_word(char *buf, const char *fmt, const char *value)
{
    // A comma would start a second option word: "-q 1g,role=x" would set a role as well as the
    // quota.
    if (std::strchr(value, ','))
        return false;
    // snprintf returns the length it needed, so a result of 272 or more means the word was cut.
    // The longest word accepted has 271 characters.
    int n = std::snprintf(buf, kWordLen, fmt, value);
    return n >= 0 && size_t(n) < kWordLen;
}

void close_quietly(int fd)
{
    if (fd >= 0)
        close(fd);
}

int open_errno()
{
    return core_errno_from_os(errno);
}

// Wipes the raw device again after a failed volume creation, so that no
// container remains whose only volume is missing.
void wipe_path(const char *raw)
{
    // Problems here are only warnings, because the caller still has the failed volume creation to
    // report.
    int fd = open(raw, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        pf_warnc(open_errno(), "%s", raw);
        return;
    }
    if (int e = wipe_device(fd))
        pf_warnc(e, "wipefs");
    close(fd);
}

// Letters that set vol_fmt leave the switch by break and share the code at the end of the loop,
// which turns them into a word for the volume option parser. The others use continue to skip that
// part.
int parse_options(newfs_run *r, int argc, char **argv)
{
    char word[kWordLen];
    int c;
    // The '+' ends the options at the first operand, and the ':' after it reports a missing
    // operand separately from an unknown letter.
    while ((c = getopt(argc, argv, "+:b:io:q:r:s:v:S:ACEPR:")) != -1) {
        const char *vol_fmt = nullptr;
        switch (c) {
        case 'b':
            r->nx_opt_given = true;
            if (!format_word(word, "blocksize=%s", optarg) || nx_format_options_parse(word, &r->nx_opts))
                return pf_errx(NEWFS_EX_USAGE, "invalid value for '-%c'", c);
            continue;
        case 'o': {
            const char *bad = format_options_split(optarg, nx_format_options_parse_any, &r->nx_opts,
                                                   zemt_newfs_options_parse_any, &r->vol_opts);
            // The text for the message is copied before the list is overwritten. The overwriting
            // comes before the error return, so a rejected list loses its passwords too.
            std::string shown = bad ? shown_word(bad) : std::string();
            scrub_password_words(optarg);
            if (bad)
                return pf_errx(NEWFS_EX_USAGE, "unrecognized option '%s'", shown.c_str());
            continue;
        }
        case 'v':
            r->vol_opt_given = true;
            // The name goes straight to the setter and not through format_word, which would refuse
            // a name with a comma.
            zemt_newfs_options_set_name(&r->vol_opts, optarg);
            continue;
        case 'S': {
            r->vol_opt_given = true;
            int e = zemt_newfs_options_set_password(&r->vol_opts, optarg);
            // Runs after the value was handed over but before the result is tested, so that a
            // refused password is overwritten as well.
            scrub(optarg);
            if (e)
                return pf_errx(NEWFS_EX_USAGE, "invalid value for '-%c'", c);
            continue;
        }
        case 'q': vol_fmt = "fsquota=%s"; break;
        case 'r': vol_fmt = "fsreserve=%s"; break;
        case 's': vol_fmt = "fssize=%s"; break;
        case 'R': vol_fmt = "role=%s"; break;
        case 'i': vol_fmt = "case=insensitive"; break;
        case 'E': vol_fmt = "effaceable"; break;
        case 'P': vol_fmt = "encrypted"; break;
        case 'A':
            r->add = true;
            r->vol_opt_given = true;
            continue;
        case 'C':
            r->container_only = true;
            r->nx_opt_given = true;
            continue;
        case ':':
            return pf_errx(NEWFS_EX_USAGE, "missing operand for '-%c'", optopt);
        default:
            return pf_errx(NEWFS_EX_USAGE, "unknown option '-%c'", optopt);
        }
        r->vol_opt_given = true;
        // A format without '%' already is the whole word, such as "effaceable". With a value, "-q
        // 10g" becomes "fsquota=10g".
        bool takes_value = std::strchr(vol_fmt, '%') != nullptr;
        if (takes_value ? !format_word(word, vol_fmt, optarg) : !format_word(word, "%s", vol_fmt))
            return pf_errx(NEWFS_EX_USAGE, "invalid value for '-%c'", c);
        if (zemt_newfs_options_parse(word, &r->vol_opts))
            return pf_errx(NEWFS_EX_USAGE, "invalid value for '-%c'", c);
    }
    return 0;
}

// Looks at the filled records and not at the letters, so a setting that came from an -o word takes
// part in the conflict tests too.
int check_arguments(const newfs_run *r, int operands)
{
    if (operands < 1)
        return pf_errx(NEWFS_EX_USAGE, "missing argument");
    if (operands > 1)
        return pf_errx(NEWFS_EX_USAGE, "unexpected argument");
    if (r->add && r->container_only)
        return pf_errx(NEWFS_EX_USAGE, "conflicting '-A' and '-C' options");
    if ((r->vol_opts.zno_flags & ZEMT_NEWFS_ENCRYPTED) && (r->vol_opts.zno_flags & ZEMT_NEWFS_EFFACEABLE))
        return pf_errx(NEWFS_EX_USAGE, "incompatible '-E' and '-P' options");
    // A 0 on either side switches the test off, and a quota equal to the reserve passes.
    if (r->vol_opts.zno_reserve && r->vol_opts.zno_quota && r->vol_opts.zno_quota < r->vol_opts.zno_reserve)
        return pf_errx(NEWFS_EX_USAGE, "quota must be larger than reserve");
    return 0;
}

// One call to the container's user client, translated to an errno.
int call_driver(uint64_t container, uint32_t selector, const void *in, size_t in_len)
{
    pf_user_client_t *conn = nullptr;
    pf_kern_return_t kr = pf_user_client_open(container, NEWFS_CONNECTION_TYPE, &conn);
    if (kr != PF_KERN_SUCCESS)
        return newfs_kern_errno(kr);
    uint32_t out = 0;
    size_t out_len = sizeof out;
    // Just the create call gets an output buffer. The value it receives is not handed to the
    // caller; the result is the translated status alone.
    kr = pf_user_client_call(conn, selector, in, in_len, selector == NEWFS_SELECTOR_CREATE ? &out : nullptr,
                             selector == NEWFS_SELECTOR_CREATE ? &out_len : nullptr);
    // Closed before the result is looked at, so a failed call leaves no connection open.
    pf_user_client_close(conn);
    return newfs_kern_errno(kr);
}

// Step "reformat": the device is a volume of a container. 0 to go on to the
// volume, -1 when it is not a container's volume, else an exit status.
int reformat_volume(newfs_run *r)
{
    uint64_t entry, parent;
    // The order of the tests matters: entry and parent hold a value only after the lookup before
    // them succeeded.
    if (pf_registry_find_bsd(pf_bsd_name(r->block), &entry) != 0 || !pf_registry_conforms_to(entry, kVolumeClass) ||
        pf_registry_parent(entry, &parent) != 0 || !pf_registry_conforms_to(parent, kContainerClass))
        return -1;
    if (r->container_only)
        return pf_errx(NEWFS_EX_NOINPUT, "cannot nest ZEMT containers");
    int32_t index = newfs_volume_index(r->block);
    // The old volume is deleted here, before its replacement exists. A later failure in
    // create_volume does not bring it back.
    int e = call_driver(parent, NEWFS_SELECTOR_DELETE, &index, sizeof index);
    if (e == ZE_EBUSY)
        return pf_errx(NEWFS_EX_CONFIG, "%s is hosting %s", r->block, device_host_description(r->block).c_str());
    if (e)
        return pf_errc(NEWFS_EX_NOINPUT, e, "unable to reformat %s", r->block);
    if (r->nx_opt_given)
        pf_warnx("some non-applicable container options were ignored");
    r->reformat = true;
    // Asks for the new volume at the index that the delete has just freed.
    r->vol_opts.zno_index = index;
    r->container = parent;
    r->have_container = true;
    return 0;
}

bool is_block_device(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

int format_container(newfs_run *r)
{
    // A block device opened exclusively reports EBUSY while a file system
    // is mounted from it or another program holds it.
    int flags = O_RDONLY | O_CLOEXEC | (is_block_device(r->block) ? O_EXCL : 0);
    // This open only finds out whether the device is in use. The descriptor is closed again before
    // the raw device is opened for writing.
    int fd = open(r->block, flags);
    if (fd < 0) {
        // errno is tested before any other call, and EBUSY gets its own status and names what
        // holds the device.
        if (errno == EBUSY)
            return pf_errx(NEWFS_EX_CONFIG, "%s is hosting %s", r->block,
                           device_host_description(r->block).c_str());
        return pf_errc(NEWFS_EX_NOINPUT, open_errno(), "unable to open %s", r->block);
    }
    close(fd);
    fd = open(r->raw, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return pf_errc(NEWFS_EX_NOINPUT, open_errno(), "%s", r->block);
    // A failed wipe is only a warning; whether the run goes on is decided by nx_format below.
    if (int e = wipe_device(fd))
        pf_warnc(e, "wipefs");
    close_quietly(fd);
    nx_t *nx = nullptr;
    if (int e = nx_format(r->raw, nullptr, &r->nx_opts, nullptr, &nx))
        return pf_errc(NEWFS_EX_CANTCREAT, e, "unable to format %s", r->block);
    // The container handle is given up before create_volume works on the same device.
    nx_unmount(nx);
    return 0;
}

int create_volume(newfs_run *r)
{
    if (r->container_only) {
        if (r->vol_opt_given)
            pf_warnx("some non-applicable volume options were ignored");
        return NEWFS_EX_OK;
    }
    // After a fresh format the container may have appeared in the registry by now. With -A or a
    // reformat it is already known, and the lookup is skipped.
    if (!r->have_container && find_container_service(r->block, &r->container) == 0)
        r->have_container = true;
    int e;
    if (r->have_container) {
        // A published container is changed through its driver. Without one, pf_user_create_volume
        // does the work, but not for encrypted or effaceable volumes. These are what reaches the
        // last branch, since -A and a reformat have set have_container before.
        e = call_driver(r->container, NEWFS_SELECTOR_CREATE, &r->vol_opts, sizeof r->vol_opts);
    } else if (!r->add && !r->reformat &&
               !(r->vol_opts.zno_flags & (ZEMT_NEWFS_ENCRYPTED | ZEMT_NEWFS_EFFACEABLE))) {
        uint32_t index;
        e = pf_user_create_volume(r->block, &r->vol_opts, &index);
    } else {
        return pf_errx(NEWFS_EX_UNAVAILABLE, "container not published on %s", r->block);
    }
    if (!e)
        return NEWFS_EX_OK;
    if (r->reformat)
        return pf_errc(NEWFS_EX_CANTCREAT, e, "unable to reformat volume %s", r->block);
    // With -A the container was there before this run and may hold other volumes, so it must not
    // be wiped. A reformat has already returned above for the same reason.
    if (!r->add)
        wipe_path(r->raw);
    return pf_errc(NEWFS_EX_CANTCREAT, e, "unable to format volume inside %s", r->block);
}

int run(newfs_run *r, int argc, char **argv)
{
    nx_format_options_parse(nullptr, &r->nx_opts);
    zemt_newfs_options_parse(nullptr, &r->vol_opts);
    if (int s = parse_options(r, argc, argv))
        return s;
    if (int s = check_arguments(r, argc - optind))
        return s;
    const char *operand = argv[optind];
    if (int e = pf_device_paths(operand, r->block, r->raw, nullptr))
        return pf_errc(NEWFS_EX_NOINPUT, e, "unable to open %s", operand);
    // Asked after the argument checks and before the first change to the device, so a refusal
    // leaves the disk as it was.
    if (!prerelease_warning())
        return NEWFS_EX_DECLINED;
    if (r->add) {
        if (find_container_service(r->block, &r->container) != 0)
            return pf_errx(NEWFS_EX_NOINPUT, "%s is not an ZEMT container", r->block);
        r->have_container = true;
        if (r->nx_opt_given)
            pf_warnx("some non-applicable container options were ignored");
    } else {
        // Three outcomes: above 0 is an exit status, 0 means the old volume is deleted and its
        // container known, and below 0 means the device is no container's volume and gets
        // formatted as a whole.
        int s = reformat_volume(r);
        if (s > 0)
            return s;
        if (s < 0 && (s = format_container(r)))
            return s;
    }
    return create_volume(r);
}

} // namespace

void newfs_usage_on_exit(int status)
{
    if (status == NEWFS_EX_USAGE)
        pf_warnx("%s", kUsage);
}

int newfs_zemt_run(int argc, char **argv)
{
    pf_err_set_progname(argc > 0 ? argv[0] : nullptr);
    pf_err_set_exit(newfs_usage_on_exit);
    newfs_run *r = new (std::nothrow) newfs_run;
    if (!r)
        return pf_errc(NEWFS_EX_CANTCREAT, ZE_ENOMEM, "newfs_zemt");
    int status = run(r, argc, argv);
    // The record is freed next, so a plain memset could be dropped by the compiler as a store
    // nobody reads; explicit_bzero is not.
    explicit_bzero(r->vol_opts.zno_password, sizeof r->vol_opts.zno_password);
    delete r;
    pf_err_set_exit(nullptr);
    return status;
}

int newfs_kern_errno(pf_kern_return_t kr)
{
    if (kr == PF_KERN_SUCCESS)
        return 0;
    // When the upper bits equal PF_KERN_ERRNO_BASE, the low 14 bits carry an errno: base + 16
    // gives 16. Other codes go through the table below, and ZE_EINVAL covers those it does not
    // list.
    if ((kr & ~pf_kern_return_t(0x3fff)) == PF_KERN_ERRNO_BASE)
        return int(kr & 0x3fff);
    switch (kr) {
    case PF_KERN_NOT_FOUND: return ZE_ENOENT;
    case PF_KERN_NOT_PRIVILEGED: return ZE_EACCES;
    case PF_KERN_BUSY: return ZE_EBUSY;
    case PF_KERN_UNSUPPORTED: return ZE_EFEATURE;
    case PF_KERN_NOT_ATTACHED: return ZE_ENXIO;
    case PF_KERN_NOT_PERMITTED: return ZE_EPERM;
    default: return ZE_EINVAL;
    }
}

// Node names count volumes from 1 and the index counts from 0: "/dev/disk3s2" gives 1. A result of
// -1 means the path does not name a volume.
int32_t newfs_volume_index(const char *path)
{
    size_t len = std::strlen(path), d = len;
    while (d > 0 && std::isdigit(static_cast<unsigned char>(path[d - 1])))
        d--;
    // Refuses a path without digits at its end, such as "/dev/disk", digits that do not follow an
    // 's', as in "/dev/disk3", and an 's' that begins the name, as in "/dev/s1". The test d < 2
    // comes first to keep path[d - 2] inside the string.
    if (d == len || d < 2 || path[d - 1] != 's' || path[d - 2] == '/')
        return -1;
    errno = 0;
    unsigned long long n = std::strtoull(path + d, nullptr, 10);
    // A slice number 0 would turn into -1, the error value, so it is refused along with numbers
    // above INT32_MAX.
    if (errno || n == 0 || n > uint64_t(INT32_MAX))
        return -1;
    return int32_t(n - 1);
}

// The container is a direct child of the device's registry entry, and the first one of that class
// is taken. *service is written only on success.
int find_container_service(const char *path, uint64_t *service)
{
    uint64_t entry;
    if (int e = pf_registry_find_bsd(pf_bsd_name(path), &entry))
        return e;
    std::vector<uint64_t> children;
    if (int e = pf_registry_children(entry, &children))
        return e;
    for (uint64_t child : children)
        if (pf_registry_conforms_to(child, kContainerClass)) {
            *service = child;
            return 0;
        }
    return PF_REGISTRY_NOT_FOUND;
}

// Tries the most telling answer first: the mount point, then a container, then a general phrase.
// Sources are compared as whole strings, so the path must be spelled as in the mount list; the
// callers here pass the block path.
std::string device_host_description(const char *path)
{
    std::vector<pf_mount> mounts;
    if (pf_mounts_list(&mounts) == 0)
        for (const auto &m : mounts)
            if (m.source == path)
                return m.mountpoint;
    uint64_t container;
    if (find_container_service(path, &container) == 0)
        return "an ZEMT configuration";
    return "another file system";
}
