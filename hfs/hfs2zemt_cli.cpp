// The converter's entry: options, the pre-release prompt, the statistics
// written before the container exists and at exit, and the watchdog that
// stops a conversion taking too long.
#include <getopt.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hfs/hfs2zemt.h"
#include "hfs/hfs_btree.h"
#include "hfs/hfs_messages/hfs_messages.h"
#include "hfs/hfs_vol.h"
#include "hfs/vm.h"
#include "nx/jobj/name_hash.h"
#include "nx/prompt.h"

namespace {

// Turns the command line into global settings, then hands the single device operand to
// convert_device. Statistics come in two parts: one set of sizes and counts gathered from the
// slices, and a closing record printed by an exit handler, so it also covers runs that end through
// exit. The watchdog is a detached thread that only raises a request; the converting thread acts
// on it when it calls hfs_watchdog_check or hfs_set_phase, and the thread ends the process itself
// if neither happens within a grace period. Entering the finalize phase disarms it.
constexpr char kModule[] = "hfs/hfs2zemt";

// Each value is passed to convert_fail at exactly one call, so the number alone tells which check
// failed.
enum : int {
    LOC_BAD_SLICE = 78,
    LOC_BAD_VERBOSE = 79,
    LOC_BAD_WATCHDOG = 80,
    LOC_BAD_OPTION = 81,
    LOC_OPERANDS = 82,
    LOC_DECLINED = 83,
    LOC_REPORT = 136,
};

constexpr int kDryRunWatchdog = 900;
constexpr size_t kFormatWordsMax = 1023;

// A number with automatic base, consumed whole.
bool parse_number(const char *text, long *out)
{
    // Base 0 reads "0x10" as 16 and "010" as 8, while "12s" is refused because the end pointer
    // stops at the "s". On failure *out is left untouched.
    if (!text || !*text)
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale value would reject a good
    // number.
    errno = 0;
    long v = std::strtol(text, &end, 0);
    if (errno != 0 || !end || *end != '\0')
        return false;
    *out = v;
    return true;
}

void stats_at_exit() { print_conversion_stats(); }

// These flags keep each option from registering its exit handler more than once, since atexit
// would run a repeated registration again.
bool g_stats_handler_registered = false;
bool g_report_handler_registered = false;

} // namespace

// ---- Statistics ------------------------------------------------------------------------------

int64_t hfs_round_mib(int64_t bytes)
{
    // Rounds to the nearest MiB with halves going away from zero: 1572864 bytes (1.5 MiB) gives 2,
    // one byte less gives 1, and -524288 gives -1. Negative values are negated first because
    // integer division truncates toward zero.
    constexpr int64_t kMiB = 1 << 20;
    if (bytes < 0)
        return -((-bytes + kMiB / 2) / kMiB);
    return (bytes + kMiB / 2) / kMiB;
}

int64_t hfs_round_hundred(int64_t count)
{
    // Halves go away from zero here too: 49 gives 0, 149 gives 100, 150 gives 200 and -150 gives
    // -200.
    if (count < 0)
        return -((-count + 50) / 100 * 100);
    return (count + 50) / 100 * 100;
}

void hfs_print_pre_stats(hfs2zemt_ctx *ctx)
{
    int64_t v[21] = {};
    // The order must match the keys array below, and ND to NEA must stay contiguous because the
    // rounding step tests them as a range.
    enum { SZ, SF, CA, AA, EA, BA, JA, TA, CU, AU, EU, TU, ND, NF, NS, NH, NLF, NLE, NEA, SS, ES };
    // A nonzero device_size_stat takes precedence over the real device size in the statistics.
    v[SZ] = int64_t(ctx->device_size_stat ? ctx->device_size_stat : ctx->device_size);
    v[SF] = int64_t(ctx->free_before);
    for (uint32_t i = 0; i < ctx->slice_count; i++) {
        hfs_vol *s = &ctx->slices[i];
        // Blocks are turned into bytes slice by slice, as each slice has its own block size; 1000
        // blocks of 4096 bytes add 4096000. A missing stream adds 0.
        auto alloc = [&](const hfs_stream *st) { return st ? int64_t(st->total_blocks) * s->block_size : 0; };
        // Space in use counts whole tree nodes, however full each one is.
        auto used = [](const hfs_btree *t) { return t ? int64_t(t->node_size) * t->nodes_in_use : 0; };
        v[CA] += s->catalog ? alloc(&s->catalog->stream) : 0;
        v[AA] += s->attributes ? alloc(&s->attributes->stream) : 0;
        v[EA] += s->extents ? alloc(&s->extents->stream) : 0;
        v[BA] += alloc(s->allocation);
        v[JA] += alloc(s->journal) + alloc(s->journal_info);
        v[CU] += used(s->catalog);
        v[AU] += used(s->attributes);
        v[EU] += used(s->extents);
        v[ND] += s->n_folders;
        v[NF] += s->n_files + s->n_hardlink_inodes;
        v[NS] += s->n_symlinks;
        v[NH] += s->n_hardlinks;
        v[NLF] += s->n_long_names;
        v[NLE] += s->n_long_ea_names;
        v[NEA] += s->n_inline_eas + s->n_fork_eas;
        v[SS] += int64_t(s->symlink_bytes);
        v[ES] += int64_t(s->ea_bytes);
    }
    // Totals are taken before rounding, so they can differ from the sum of the printed parts:
    // three parts of 0.4 MiB each print as 0 while their total prints as 1.
    v[TA] = v[CA] + v[AA] + v[EA] + v[BA] + v[JA];
    // The allocation and journal sizes have no separate used figure, so they enter the used total
    // in full.
    v[TU] = v[CU] + v[AU] + v[EU] + v[BA] + v[JA];
    static const char *const keys[21] = {"sz", "sf", "ca", "aa", "ea", "ba", "ja", "ta", "cu", "au", "eu",
                                         "tu", "n_d", "n_f", "n_s", "n_h", "n_lf", "n_le", "n_ea", "ss", "es"};
    for (int i = 0; i < 21; i++) {
        // Object counts and the symlink bytes are rounded to hundreds; the remaining values,
        // including the extended attribute bytes in ES, are rounded to MiB.
        bool count = (i >= ND && i <= NEA) || i == SS;
        v[i] = count ? hfs_round_hundred(v[i]) : hfs_round_mib(v[i]);
    }
    // An open statistics stream wins over the report, so with both set the figures go to the
    // stream alone.
    if (FILE *f = g_hfs_settings.stats_stream) {
        std::fprintf(f, "preV=%s ", HFS2ZEMT_VERSION);
        for (int i = 0; i < 21; i++)
            std::fprintf(f, i == 20 ? "%s=%lld\n" : "%s=%lld ", keys[i], static_cast<long long>(v[i]));
        std::fflush(f);
    } else if (g_hfs_settings.report) {
        hfsPrint(g_hfs_settings.report, 1003, keys[0], v[0], keys[1], v[1], keys[2], v[2], keys[3], v[3], keys[4],
                 v[4], keys[5], v[5], keys[6], v[6], keys[7], v[7], keys[8], v[8], keys[9], v[9], keys[10], v[10],
                 keys[11], v[11], keys[12], v[12], keys[13], v[13], keys[14], v[14], keys[15], v[15], keys[16],
                 v[16], keys[17], v[17], keys[18], v[18], keys[19], v[19], keys[20], v[20]);
    }
    // Set even when nothing was printed; print_conversion_stats reads it to decide whether to
    // leave a blank line.
    ctx->pre_stats_written = 1;
}

// Runs from exit handlers, so it must cope with a conversion that stopped anywhere: no context, no
// finish time or no records counted.
void print_conversion_stats(void)
{
    hfs2zemt_ctx *ctx = g_hfs_ctx;
    if (!ctx)
        return;
    const hfs_failure &f = ctx->failure;
    long d = long(std::time(nullptr) - ctx->start_time);
    // A negative done_time means that point was never reached, and is shown as -1 rather than as a
    // duration.
    long d100 = ctx->done_time < 0 ? -1 : long(ctx->done_time - ctx->start_time);
    // Whole percent, rounded down: 2 of 3 records gives 66. With no leaf records the result is 0,
    // which avoids dividing by zero.
    unsigned long p = ctx->leaf_records ? (unsigned long)(ctx->records_converted * 100 / ctx->leaf_records) : 0;
    long long m = hfs_round_mib(ctx->bytes_container);
    long long u = hfs_round_mib(ctx->bytes_conversion);
    if (FILE *s = g_hfs_settings.stats_stream) {
        // An empty line takes the place of the missing preV line, so the postV record is still on
        // the line after it.
        if (!ctx->pre_stats_written)
            std::fputc('\n', s);
        std::fprintf(s, "postV=%s ", HFS2ZEMT_VERSION);
        std::fprintf(s, "r=%d ", f.error);
        if (f.error != 0)
            std::fprintf(s, "fs=%d fp=%d fl=%d ", f.slice, f.phase, f.location);
        std::fprintf(s, "d=%ld ", d);
        std::fprintf(s, "d100=%ld ", d100);
        std::fprintf(s, "p=%lu ", p);
        std::fprintf(s, "m=%lld ", m);
        std::fprintf(s, "u=%lld", u);
        std::fprintf(s, "%s\n", f.text);
        std::fflush(s);
    } else if (msg_ctx *r = g_hfs_settings.report) {
        // Unlike the stream, the report carries the slice, phase and location fields even when the
        // error is 0.
        hfsPrint(r, 1004, "r", f.error, "fs", f.slice, "fp", f.phase, "fl", f.location, "d", int64_t(d), "d100",
                 int64_t(d100), "p", int64_t(p), "m", int64_t(m), "u", int64_t(u), "ft", f.text);
        // One context, destroyed once: a second handler finds none.
        g_hfs_settings.report = nullptr;
        msg_ctx_destroy(r);
    }
}

// ---- Watchdog ----------------------------------------------------------------------------------

namespace {

// Guards the armed and disarmed flags. The request is atomic instead, so the frequent check can
// read it without taking the lock.
pthread_mutex_t g_wd_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wd_cond = PTHREAD_COND_INITIALIZER;
bool g_wd_armed = false;
bool g_wd_disarmed = false;
std::atomic<bool> g_wd_request{false};
constexpr int kWatchdogGraceSeconds = 10;

void wd_deadline(timespec *ts, int64_t ms)
{
    clock_gettime(CLOCK_REALTIME, ts);   // the clock of a default condition
    ts->tv_sec += time_t(ms / 1000);
    // Carries a full second out of the nanoseconds, which must stay below 1000000000. Adding 1500
    // ms to 10 s and 700000000 ns gives 11 s and 1200000000 ns, then 12 s and 200000000 ns.
    ts->tv_nsec += long(ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec++;
        ts->tv_nsec -= 1000000000L;
    }
}

// Sleeps until the deadline or a disarm: true when disarmed.
bool wd_wait(int64_t ms)
{
    timespec ts;
    wd_deadline(&ts, ms);
    pthread_mutex_lock(&g_wd_lock);
    int rc = 0;
    // The flag is tested before the first wait, so a disarm that came earlier is not lost. The
    // deadline is absolute, so a spurious wakeup resumes the wait without extending it.
    while (!g_wd_disarmed && rc != ETIMEDOUT)
        rc = pthread_cond_timedwait(&g_wd_cond, &g_wd_lock, &ts);
    // Read after the wait while still holding the lock, so a disarm that arrives together with the
    // timeout counts as a disarm.
    bool disarmed = g_wd_disarmed;
    pthread_mutex_unlock(&g_wd_lock);
    return disarmed;
}

void *wd_thread(void *arg)
{
    // The argument is the number of seconds itself, stored in the pointer, so there is nothing to
    // free or keep alive.
    int64_t seconds = reinterpret_cast<intptr_t>(arg);
    if (wd_wait(seconds * 1000))
        return nullptr;
    watchdog_fired();
    // The main thread stops at its next boundary; one stuck in a read that
    // never returns is ended from here.
    if (wd_wait(int64_t(kWatchdogGraceSeconds) * 1000))
        return nullptr;
    static const char msg[] = "Conversion is taking too long!\n";
    // Uses write and _exit rather than stdio and exit, because the stuck main thread may hold a
    // stream lock. _exit runs no exit handlers, so no closing statistics are printed on this path.
    ssize_t n = write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)n;
    if (g_hfs_ctx)
        g_hfs_ctx->failure.error = HFS_ERR_WATCHDOG;
    _exit(2);
}

} // namespace

uint64_t watchdog_leeway_ms(int64_t seconds)
{
    // Grows by 10 ms for each second of the limit, up to 10 seconds: 900 gives 9000 ms, 1000 and
    // above give 10000, and no limit gives 0.
    if (seconds <= 0)
        return 0;
    if (seconds >= 1000)
        return 10000;
    return uint64_t(seconds) * 10;   // N/100 seconds
}

void watchdog_arm(void)
{
    // Zero and negative settings both mean no limit, and no thread is started.
    int64_t n = g_hfs_settings.watchdog;
    if (n <= 0)
        return;
    pthread_mutex_lock(&g_wd_lock);
    // Testing and setting the flag under one lock lets only one of several callers go on to create
    // the thread.
    bool already = g_wd_armed;
    g_wd_armed = true;
    g_wd_disarmed = false;
    pthread_mutex_unlock(&g_wd_lock);
    if (already)
        return;
    if (g_hfs_settings.verbose)
        std::printf("    Limiting conversion to %ld seconds.  Use --watchdog=0 for no limit.\n", long(n));
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the thread, so it is detached and its resources are released when it returns.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t, &attr, wd_thread, reinterpret_cast<void *>(intptr_t(n)));
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "Unable to create watchdog timer!\n");
        pthread_mutex_lock(&g_wd_lock);
        // Clears the flag so a later call can try again; the conversion itself goes on without a
        // limit.
        g_wd_armed = false;
        pthread_mutex_unlock(&g_wd_lock);
    }
}

void watchdog_disarm(void)
{
    pthread_mutex_lock(&g_wd_lock);
    g_wd_disarmed = true;
    // Wakes the thread whether it is in the main wait or the grace wait; either way it returns
    // without ending the process.
    pthread_cond_broadcast(&g_wd_cond);
    pthread_mutex_unlock(&g_wd_lock);
}

void watchdog_fired(void) { g_wd_request.store(true); }

void hfs_watchdog_check(void)
{
    // Called often, so the usual case costs one relaxed load. The flag carries no other data that
    // would need ordering.
    if (!g_wd_request.load(std::memory_order_relaxed))
        return;
    bool disarmed;
    pthread_mutex_lock(&g_wd_lock);
    disarmed = g_wd_disarmed;
    pthread_mutex_unlock(&g_wd_lock);
    // A request raised just before the disarm is dropped here, so finalizing is not interrupted by
    // a late timeout.
    if (disarmed)
        return;
    std::fprintf(stderr, "Conversion is taking too long!\n");
    if (g_hfs_ctx)
        g_hfs_ctx->failure.error = HFS_ERR_WATCHDOG;
    // Unlike the thread's _exit, this runs the exit handlers, so the closing statistics show the
    // watchdog error.
    std::exit(2);
}

void hfs_set_phase(hfs2zemt_ctx *ctx, int phase)
{
    // Checked before the phase is stored, so a timeout is reported against the phase that was
    // running. It also precedes the disarm, which would otherwise hide a request already pending
    // on entry to finalize.
    hfs_watchdog_check();
    if (phase == HFS_PHASE_FINALIZE)
        watchdog_disarm();
    ctx->failure.phase = phase;
}

// ---- Options -------------------------------------------------------------------------------------

void usage(void)
{
    static const char *const lines[] = {
        "Usage: hfs2zemt [-e] [-v] [-i] [-S <path>] [-n] [-F n] [-M <mount_path>] [-o <option>] [--no-warning] "
        "<device_path>\n",
        "    -e    Estimate zemt metadata size.\n",
        "    -v    Enable verbose output.\n",
        "    -i    Convert case-insensitive HFS volumes to case-insensitive ZEMT volumes.\n",
        "    -S <path>\n",
        "          Print statistics and information about the converson to the given <path>.\n",
        "    -n    Don't finalize conversion (dry run).  Volume remains HFS.\n",
        "    -f    Force conversion if volume is dirty.\n",
        "    -F n  Slice #n (0-based) should be fixed size.\n",
        "    -M <mount_path>\n",
        "          Use the given path to mount ZEMT during conversion.\n",
        "    -o <nx_or_zemt_format_options>\n",
        "          Format options passed through to nx_format and zemt_newfs.\n",
        "    --no-warning\n",
        "          Do not warn about ZEMT being pre-release technology, nor wait for user acknowledgement.\n",
        "    --watchdog=<seconds>\n",
        "          Conversion will abort after <seconds> seconds.  Default is 600 seconds for dry run, unlimited "
        "otherwise.\n",
    };
    for (const char *l : lines)
        std::fputs(l, stderr);
}

const char *hfs2zemt_parse_options(int argc, char **argv)
{
    // Starts at 256 to stay clear of the character codes returned for short options. Long options
    // that share a letter in the table reach the same case as that letter.
    enum { OPT_VERBOSE = 256, OPT_WATCHDOG, OPT_NO_WARNING, OPT_FORCE };
    static const option longopts[] = {
        {"verbose", required_argument, nullptr, OPT_VERBOSE},
        {"watchdog", required_argument, nullptr, OPT_WATCHDOG},
        {"no-warning", no_argument, nullptr, OPT_NO_WARNING},
        {"xml-report", no_argument, nullptr, 'x'},
        {"stats", required_argument, nullptr, 'S'},
        {"estimate", no_argument, nullptr, 'e'},
        {"dry-run", no_argument, nullptr, 'n'},
        {"force", no_argument, nullptr, OPT_FORCE},
        {"fixed", required_argument, nullptr, 'F'},
        {"mount-path", required_argument, nullptr, 'M'},
        {"allow-case-insensitive", no_argument, nullptr, 'i'},
        {nullptr, 0, nullptr, 0},
    };
    static char format_words[kFormatWordsMax + 1];
    // The buffer is static and getopt keeps its position in optind, so both are reset to let the
    // function parse another command line.
    format_words[0] = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "eino:xvF:M:S:", longopts, nullptr)) != -1) {
        long v;
        switch (c) {
        case 'e':
            g_hfs_settings.estimate = 1;
            break;
        case 'i':
            g_hfs_settings.case_insensitive = 1;
            break;
        case 'n':
            // Makes the order of options irrelevant: an explicit --watchdog given earlier is kept,
            // and one given later overwrites this default.
            if (!g_hfs_settings.watchdog_given)
                g_hfs_settings.watchdog = kDryRunWatchdog;
            g_hfs_settings.finalize = 0;
            break;
        case 'o': {
            // Joins repeated options with commas, so "-o a -o b" becomes "a,b". Text beyond the
            // buffer is cut off; the result is only used for the notice after parsing.
            size_t used = std::strlen(format_words);
            std::snprintf(format_words + used, sizeof format_words - used, "%s%s", used ? "," : "", optarg);
            break;
        }
        case 'x':
            // A repeated -x keeps the existing report context instead of creating another.
            if (!g_hfs_settings.report) {
                g_hfs_settings.report = msg_ctx_create(&hfs2zemt_msg_profile);
                if (!g_hfs_settings.report)
                    convert_fail(kModule, __LINE__, LOC_REPORT, HFS_ERR_UNSPECIFIED);
                msg_set_answer(g_hfs_settings.report, MSG_ANSWER_YES);
                msg_redirect_log(g_hfs_settings.report);
                msg_set_output(g_hfs_settings.report, 2);
            }
            g_hfs_settings.stats = 1;
            // One registration for the report, however often -x is given.
            if (!g_report_handler_registered) {
                g_report_handler_registered = true;
                std::atexit(stats_at_exit);
            }
            break;
        case 'v':
            g_hfs_settings.verbose = 1;
            break;
        case OPT_VERBOSE:
            // The short -v takes no argument and sets 1, while --verbose needs a number. v has no
            // value when parsing fails, so the code relies on convert_fail not returning.
            if (!parse_number(optarg, &v)) {
                std::fprintf(stderr, "--verbose: invalid argument: %s\n", optarg);
                usage();
                convert_fail(kModule, __LINE__, LOC_BAD_VERBOSE, HFS_ERR_USAGE);
            }
            g_hfs_settings.verbose = int32_t(v);
            break;
        case OPT_WATCHDOG:
            if (!parse_number(optarg, &v)) {
                std::fprintf(stderr, "--watchdog: invalid argument: %s\n", optarg);
                usage();
                convert_fail(kModule, __LINE__, LOC_BAD_WATCHDOG, HFS_ERR_USAGE);
            }
            // Clamps to the 32-bit field instead of truncating; any negative number becomes -1,
            // which watchdog_arm treats as no limit, like 0.
            g_hfs_settings.watchdog = v > 0x7fffffff ? 0x7fffffff : v < 0 ? -1 : int32_t(v);
            g_hfs_settings.watchdog_given = 1;
            break;
        case OPT_NO_WARNING:
            g_hfs_settings.no_warning = 1;
            break;
        case OPT_FORCE:
            g_hfs_settings.force = 1;
            break;
        case 'F': {
            char *end = nullptr;
            errno = 0;
            unsigned long n = std::strtoul(optarg, &end, 0);
            // strtoul accepts a minus sign and wraps the value, so a leading "-" is refused
            // explicitly. Slices 0 to 7 are allowed.
            if (errno || !*optarg || *end || n > 7 || optarg[0] == '-') {
                std::fprintf(stderr, "invalid slice: %s\n", optarg);
                usage();
                convert_fail(kModule, __LINE__, LOC_BAD_SLICE, HFS_ERR_USAGE);
            }
            // Repeated options add up: -F 0 -F 2 gives mask 5.
            g_hfs_settings.fixed_mask |= 1u << n;
            break;
        }
        case 'M':
            g_hfs_settings.mount_path = optarg;
            break;
        case 'S': {
            g_hfs_settings.stats = 1;
            // A repeated -S replaces the stream; the handler stays registered once.
            if (g_hfs_settings.stats_stream && g_hfs_settings.stats_stream != stdout)
                std::fclose(g_hfs_settings.stats_stream);
            // Cleared before opening, so a failed open cannot leave the closed stream in the
            // settings. That failure is only reported, and parsing continues.
            g_hfs_settings.stats_stream = nullptr;
            FILE *f = std::strcmp(optarg, "-") == 0 ? stdout : std::fopen(optarg, "w");
            if (!f) {
                std::fprintf(stderr, "-S: %s\n", std::strerror(errno));
                break;
            }
            g_hfs_settings.stats_stream = f;
            if (!g_stats_handler_registered) {
                g_stats_handler_registered = true;
                std::atexit(stats_at_exit);
            }
            break;
        }
        default:
            usage();
            convert_fail(kModule, __LINE__, LOC_BAD_OPTION, HFS_ERR_USAGE);
        }
    }
    // getopt_long leaves optind at the first operand, and exactly one must remain: the device
    // path.
    if (argc - optind != 1) {
        usage();
        convert_fail(kModule, __LINE__, LOC_OPERANDS, HFS_ERR_USAGE);
    }
    if (format_words[0])
        std::fprintf(stderr, "Format options are not used (the defaults apply): %s\n", format_words);
    return argv[optind];
}

void hfs2zemt_settings_reset(void)
{
    // The stream has to be closed before the assignment below overwrites its pointer; stdout is
    // left open.
    if (g_hfs_settings.stats_stream && g_hfs_settings.stats_stream != stdout)
        std::fclose(g_hfs_settings.stats_stream);
    g_hfs_settings = hfs2zemt_settings{};
    // Finalizing is the default, and zero would mean a dry run, so it is set after the rest is
    // cleared.
    g_hfs_settings.finalize = 1;
}

int hfs2zemt_main(int argc, char **argv)
{
    // Static, so a second call reuses the same memory and initializes it again. It is not freed
    // here, which keeps it usable for the exit handlers.
    static hfs2zemt_ctx *ctx = static_cast<hfs2zemt_ctx *>(std::calloc(1, sizeof(hfs2zemt_ctx)));
    if (!ctx) {
        std::fprintf(stderr, "hfs2zemt: out of memory\n");
        return 1;
    }
    hfs2zemt_ctx_init(ctx);

    std::setlocale(LC_ALL, "");
    // Applies only if the environment leaves the numeric locale at "C". If en_US.UTF-8 is not
    // installed, setlocale fails and the "C" setting stays.
    const char *numeric = std::setlocale(LC_NUMERIC, nullptr);
    if (numeric && std::strcmp(numeric, "C") == 0)
        std::setlocale(LC_NUMERIC, "en_US.UTF-8");
    crc32c_init();

    const char *operand = hfs2zemt_parse_options(argc, argv);
    // The prompt is shown only for a run that will finalize, so a dry run or --no-warning never
    // waits for an answer. A result of 0 counts as declined.
    if (g_hfs_settings.finalize && !g_hfs_settings.no_warning && prerelease_warning() == 0)
        convert_fail(kModule, __LINE__, LOC_DECLINED, HFS_ERR_DECLINED);
    if (g_hfs_settings.verbose) {
        // Line buffering makes progress appear promptly even when the output is a file or pipe. It
        // has to be set before the first write to stdout.
        setvbuf(stdout, nullptr, _IOLBF, 0);
        std::printf("%.24s: hfs2zemt (%s)\n", hfs_now_text(), HFS2ZEMT_VERSION);
    }
    return convert_device(operand) != 0 ? 1 : 0;
}
