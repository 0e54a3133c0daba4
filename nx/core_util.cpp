/*
 * Host services for the core: logging, byte-counted memory, locks, time, random bytes and small
 * helpers. Log output, the clock and the random source can each be redirected through a global
 * pointer; when it is null they use stderr, gettimeofday and getrandom. These pointers are read
 * without synchronisation, so set them before other threads run. The memory counters are atomic,
 * but stay right only if callers hand back the sizes they allocated with.
 */
#include "nx/core_util.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nx/core_atomic.h"

namespace {

// Net bytes as requested by callers, not what the allocator reserves.
int64_t g_alloc_bytes;
uint64_t g_corruptions;

core_log_sink_t g_sink;
void *g_sink_ctx;
core_random_hook_t g_random_hook;
core_time_hook_t g_time_hook;

int vlog(int level, const char *func, unsigned line, const char *fmt, va_list ap)
{
    if (g_sink) {
        char small[512];
        int n = std::snprintf(small, sizeof small, "%s:%u: ", func ? func : "?", line);
        if (n < 0)
            return n;
        va_list cp;
        // Measuring the text consumes an argument list, so it runs on a copy and leaves ap for the
        // real formatting.
        va_copy(cp, ap);
        int m = std::vsnprintf(nullptr, 0, fmt, cp);
        va_end(cp);
        if (m < 0)
            return m;
        size_t total = static_cast<size_t>(n) + static_cast<size_t>(m) + 1;
        // A 20-byte prefix and 491 bytes of text just fit the stack buffer with the terminator.
        // Longer messages use plain malloc, so logging does not alter the counted bytes.
        char *text = total <= sizeof small ? small : static_cast<char *>(std::malloc(total));
        if (!text)
            return -1;
        if (text != small)
            std::memcpy(text, small, static_cast<size_t>(n));
        std::vsnprintf(text + n, total - static_cast<size_t>(n), fmt, ap);
        // The text lives only for this call; a sink that wants to keep it must copy it.
        g_sink(g_sink_ctx, level, text);
        if (text != small)
            std::free(text);
        // The prefix is left out of the result, as it is on the stderr path.
        return m;
    }
    std::fprintf(stderr, "%s:%u: ", func ? func : "?", line);
    return std::vfprintf(stderr, fmt, ap);
}

} // namespace

// Each level needs its own variadic function, because va_start works only inside one; the shared
// work takes a va_list.
#define DEFINE_LOGGER(name, level)                                        \
    int name(const char *func, unsigned line, const char *fmt, ...)       \
    {                                                                     \
        va_list ap;                                                       \
        va_start(ap, fmt);                                                \
        int r = vlog(level, func, line, fmt, ap);                         \
        va_end(ap);                                                       \
        return r;                                                         \
    }

DEFINE_LOGGER(log_info, CORE_LOG_INFO)
DEFINE_LOGGER(log_notice, CORE_LOG_NOTICE)
DEFINE_LOGGER(log_warn, CORE_LOG_WARN)
DEFINE_LOGGER(log_err, CORE_LOG_ERR)
DEFINE_LOGGER(log_debug, CORE_LOG_DEBUG)

void core_set_log_sink(core_log_sink_t sink, void *ctx)
{
    // A null sink switches logging back to stderr.
    g_sink = sink;
    g_sink_ctx = ctx;
}

// ---- Counted memory ------------------------------------------------------------------

namespace {

int64_t g_alloc_peak;

// The high-water mark of the counted bytes (benchmarks report it).
void count_bytes(int64_t delta)
{
    // The atomic add returns the old total, so delta is added again to get the new one.
    const int64_t now = atomic_add_64(&g_alloc_bytes, delta) + delta;
    int64_t peak = __atomic_load_n(&g_alloc_peak, __ATOMIC_RELAXED);
    // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
    // has recorded one at least as high.
    while (now > peak && !__atomic_compare_exchange_n(&g_alloc_peak, &peak, now, true, __ATOMIC_RELAXED,
                                                      __ATOMIC_RELAXED)) {
    }
}

} // namespace

void *core_malloc(size_t size)
{
    // Asking for at least one byte makes null mean failure only. A zero-size block counts as 0
    // bytes, so it is freed with size 0.
    void *p = std::malloc(size ? size : 1);
    if (p)
        count_bytes(static_cast<int64_t>(size));
    return p;
}

void *core_calloc(size_t count, size_t size)
{
    size_t total;
    // A product that wraps would yield a block shorter than the caller expects, so it is refused.
    if (__builtin_mul_overflow(count, size, &total))
        return nullptr;
    void *p = std::calloc(total ? total : 1, 1);
    if (p)
        count_bytes(static_cast<int64_t>(total));
    return p;
}

void *core_realloc(void *ptr, size_t old_size, size_t new_size)
{
    void *p = std::realloc(ptr, new_size ? new_size : 1);
    // On failure the old block stays valid, counted and owned by the caller.
    if (!p)
        return nullptr;
    // Only the difference is counted: going from 100 to 40 bytes adds -60.
    count_bytes(static_cast<int64_t>(new_size) - static_cast<int64_t>(old_size));
    return p;
}

void core_free(void *ptr, size_t size)
{
    if (!ptr)
        return;
    std::free(ptr);
    // size must be the one the block was last allocated or resized with, or the total drifts. A
    // decrease cannot raise the peak, so count_bytes is not needed.
    atomic_add_64(&g_alloc_bytes, -static_cast<int64_t>(size));
}

void *core_obj_calloc(size_t count, size_t size) { return core_calloc(count, size); }
void core_obj_free(void *ptr, size_t size) { core_free(ptr, size); }

int64_t core_alloc_bytes(void) { return __atomic_load_n(&g_alloc_bytes, __ATOMIC_SEQ_CST); }
int64_t core_alloc_peak_bytes(void) { return __atomic_load_n(&g_alloc_peak, __ATOMIC_SEQ_CST); }
// Measuring restarts from the bytes still live, not from zero.
void core_alloc_peak_reset(void) { __atomic_store_n(&g_alloc_peak, core_alloc_bytes(), __ATOMIC_SEQ_CST); }

// ---- Locks -----------------------------------------------------------------------------

// The thread library's results are host errno values: translated once here.
int mutex_init_named(pthread_mutex_t *mutex, const char *) { return core_errno_from_os(pthread_mutex_init(mutex, nullptr)); }
int mutex_destroy(pthread_mutex_t *mutex) { return core_errno_from_os(pthread_mutex_destroy(mutex)); }
int rwlock_init_named(pthread_rwlock_t *rwlock, const char *) { return core_errno_from_os(pthread_rwlock_init(rwlock, nullptr)); }
int rwlock_destroy(pthread_rwlock_t *rwlock) { return core_errno_from_os(pthread_rwlock_destroy(rwlock)); }

int counted_mutex_init(counted_mutex_t *m)
{
    m->cm_count0 = 0;
    m->cm_count1 = 0;
    pthread_mutex_init(&m->cm_mutex, nullptr);
    return 0;
}

int counted_mutex_destroy(counted_mutex_t *m)
{
    m->cm_count0 = 0;
    m->cm_count1 = 0;
    pthread_mutex_destroy(&m->cm_mutex);
    return 0;
}

// ---- Time -------------------------------------------------------------------------------

uint64_t time_now_ns(void)
{
    if (g_time_hook)
        return g_time_hook();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Wall-clock time in whole microseconds: 2 s and 5 us give 2000005000. It can step back when
    // the system clock is set.
    return static_cast<uint64_t>(tv.tv_sec) * 1000000000ull + static_cast<uint64_t>(tv.tv_usec) * 1000ull;
}

void core_set_time_hook(core_time_hook_t hook) { g_time_hook = hook; }

uint64_t timespec_to_ns(const struct timespec *ts)
{
    // Times before the epoch have their seconds raised to 0, but the nanoseconds still count: -1 s
    // and 500 ns give 500.
    uint64_t sec = ts->tv_sec < 0 ? 0 : static_cast<uint64_t>(ts->tv_sec);
    return sec * 1000000000ull + static_cast<uint64_t>(ts->tv_nsec);
}

void ns_to_timespec(uint64_t ns, struct timespec *ts)
{
    static_assert(sizeof(ts->tv_sec) == 8, "64-bit seconds");
    ts->tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts->tv_nsec = static_cast<long>(ns % 1000000000ull);
}

// ---- Small helpers ------------------------------------------------------------------------

uint8_t mode_to_dtype(uint32_t mode)
{
    // The file type sits in bits 12..15 of the mode: octal 100644 gives 8 (regular file), 040755
    // gives 4 (directory). Unlisted types give 0.
    switch ((mode >> 12) & 0xf) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 4;
    case 6: return 6;
    case 8: return 8;
    case 10: return 10;
    case 12: return 12;
    default: return 0;
    }
}

void **hashtable_alloc(int64_t requested, uint64_t *mask)
{
    if (requested <= 0)
        return nullptr;
    // Rounds down to a power of two so that hash & mask is a slot index: 100 requested gives 64
    // slots and mask 63. The check above keeps zero away from clz, which is undefined for it.
    uint64_t n = 1ull << (63 - __builtin_clzll(static_cast<uint64_t>(requested)));
    size_t bytes;
    if (__builtin_mul_overflow(static_cast<size_t>(n), sizeof(void *), &bytes))
        return nullptr;
    // The block is counted, so release it with core_free and (mask + 1) * sizeof(void *) bytes.
    void **t = static_cast<void **>(core_malloc(bytes));
    if (!t)
        return nullptr;
    std::memset(t, 0, bytes);
    *mask = n - 1;
    return t;
}

uint64_t range_intersect(uint64_t s1, uint64_t e1, uint64_t s2, uint64_t e2,
                         uint64_t *out_start, uint64_t *out_end)
{
    // Ends are exclusive: [0, 4) and [4, 8) only touch and give 0, as does a reversed range, with
    // the outputs left alone. [10, 20) and [15, 30) give [15, 20), length 5.
    if (s2 >= e1 || s1 >= e2 || e1 < s1 || e2 < s2)
        return 0;
    uint64_t s = s1 > s2 ? s1 : s2;
    uint64_t e = e1 < e2 ? e1 : e2;
    if (out_start)
        *out_start = s;
    if (out_end)
        *out_end = e;
    return e - s;
}

int nx_corruption_detected(void)
{
    // Returning the code lets a caller count and fail in one statement. Relaxed order is enough,
    // since the counter publishes no other data.
    __atomic_fetch_add(&g_corruptions, 1, __ATOMIC_RELAXED);
    return ZE_ECORRUPT;
}

uint64_t nx_corruption_count(void) { return __atomic_load_n(&g_corruptions, __ATOMIC_RELAXED); }

// ---- Random and UUIDs ------------------------------------------------------------------------

void core_set_random_hook(core_random_hook_t hook) { g_random_hook = hook; }

int core_random_bytes(void *buf, size_t len)
{
    if (g_random_hook)
        return g_random_hook(buf, len);
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // continues with the remainder.
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return core_errno_from_os(errno);
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

void core_uuid_generate(uint8_t uuid[16])
{
    if (core_random_bytes(uuid, 16) != 0) {
        // No entropy source: still a unique-enough identifier from the clock.
        uint64_t t = time_now_ns();
        // Mixing in the buffer's address keeps two identifiers apart when different buffers are
        // filled at the same clock reading.
        uint64_t a = reinterpret_cast<uintptr_t>(uuid) ^ (t * 0x9E3779B97F4A7C15ull);
        std::memcpy(uuid, &t, 8);
        std::memcpy(uuid + 8, &a, 8);
    }
    // Marks a version 4 UUID with the standard variant, whichever source filled it: byte 6 of 0xAB
    // becomes 0x4B, byte 8 of 0xFF becomes 0xBF.
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);
}
