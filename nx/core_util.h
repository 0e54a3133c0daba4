// Small services every part of the core uses: loggers, counted memory, named
// locks, time conversions and a few helpers. Tests replace the clock and the
// random source through the hooks at the end.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "nx/core_errors.h"

// ---- Loggers ---------------------------------------------------------------
// Each prints "%s:%u: " (the caller's function name and line) and then the
// formatted text on standard error; no newline is added. The result is that
// of the final formatted print.
int log_info(const char *func, unsigned line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int log_notice(const char *func, unsigned line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int log_warn(const char *func, unsigned line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int log_err(const char *func, unsigned line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int log_debug(const char *func, unsigned line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

enum core_log_level { CORE_LOG_DEBUG, CORE_LOG_INFO, CORE_LOG_NOTICE, CORE_LOG_WARN, CORE_LOG_ERR };

// A sink receives every complete message (prefix included). With a sink
// installed nothing goes to standard error. Null restores the default.
typedef void (*core_log_sink_t)(void *ctx, int level, const char *text);
void core_set_log_sink(core_log_sink_t sink, void *ctx);

// ---- Counted memory ----------------------------------------------------------
void *core_malloc(size_t size);
// Zeroed count x size bytes; null when the product overflows.
void *core_calloc(size_t count, size_t size);
void *core_realloc(void *ptr, size_t old_size, size_t new_size);
// Null does nothing; otherwise size must be the size allocated.
void core_free(void *ptr, size_t size);
// The object cache's entry points: the same behaviour, a separate name.
void *core_obj_calloc(size_t count, size_t size);
void core_obj_free(void *ptr, size_t size);
// Bytes currently allocated through the wrappers above (diagnostics, tests).
int64_t core_alloc_bytes(void);
// The most bytes allocated at once since the last reset (benchmarks).
int64_t core_alloc_peak_bytes(void);
void core_alloc_peak_reset(void);

// ---- Named locks -------------------------------------------------------------
// The name documents the lock; it does not change its behaviour. Results are
// 0 or the thread library's failure as a core error code.
int mutex_init_named(pthread_mutex_t *mutex, const char *name);
int mutex_destroy(pthread_mutex_t *mutex);
int rwlock_init_named(pthread_rwlock_t *rwlock, const char *name);
int rwlock_destroy(pthread_rwlock_t *rwlock);

typedef struct counted_mutex {
    pthread_mutex_t cm_mutex;
    uint32_t cm_count0;
    uint32_t cm_count1;
} counted_mutex_t;
int counted_mutex_init(counted_mutex_t *m);
int counted_mutex_destroy(counted_mutex_t *m);

// ---- Time --------------------------------------------------------------------
// Wall-clock nanoseconds since the Unix epoch (through the time hook).
uint64_t time_now_ns(void);
// Negative seconds count as 0.
uint64_t timespec_to_ns(const struct timespec *ts);
// 64-bit seconds: every u64 nanosecond value converts without clamping.
void ns_to_timespec(uint64_t ns, struct timespec *ts);

// ---- Small helpers -------------------------------------------------------------
// Directory-entry type of a file mode (FIFO 1, chr 2, dir 4, blk 6, reg 8,
// lnk 10, sock 12; anything else, whiteout included, 0).
uint8_t mode_to_dtype(uint32_t mode);
// Bucket heads for a hash table: the largest power of two not above the
// request, zeroed; *mask = count - 1. Null for a request <= 0 or no memory.
// Free with core_free(table, (mask + 1) * sizeof(void *)).
void **hashtable_alloc(int64_t requested, uint64_t *mask);
// Length of the intersection of [s1, e1) and [s2, e2); 0 (outputs untouched)
// when they do not meet.
uint64_t range_intersect(uint64_t s1, uint64_t e1, uint64_t s2, uint64_t e2,
                         uint64_t *out_start, uint64_t *out_end);
// The single exit for every detected on-disk inconsistency: returns 92.
int nx_corruption_detected(void);
// Number of times nx_corruption_detected ran (diagnostics, tests).
uint64_t nx_corruption_count(void);

// ---- Hooks -----------------------------------------------------------------------
// Random bytes (default getrandom(2)). UUIDs are version 4 from this source.
typedef int (*core_random_hook_t)(void *buf, size_t len);
void core_set_random_hook(core_random_hook_t hook);
int core_random_bytes(void *buf, size_t len);
void core_uuid_generate(uint8_t uuid[16]);

// Clock (default gettimeofday). Null restores the default.
typedef uint64_t (*core_time_hook_t)(void);
void core_set_time_hook(core_time_hook_t hook);
