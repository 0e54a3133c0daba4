// Console and log output of the checker. Every human-readable line goes to
// standard error and is appended to the log with the device name in front;
// catalogue messages reach the same log through msg_log_writer.
#pragma once

#include <pthread.h>

#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

struct msg_ctx;
struct space_verify_state;

// A remembered snapshot name: name_len bytes, the last one NUL.
struct snap_name_entry {
    uint16_t name_len = 0;
    std::string name;
};

// State of one run: process-wide in the program, reset between runs when
// several checks share a process (tests).
struct fsck_run_state {
    FILE *log = nullptr;
    bool setup_done = false;
    std::string device_name;             // "UNKNOWN-DEV" when empty
    int debug = 0;
    int warnings = 0;
    msg_ctx *msg = nullptr;              // the run's message context
    // Switches: line buffering of the standard streams, and buffered mode.
    bool line_buffering = false;
    bool buffered_mode = false;
    // Buffered mode.
    char *buf = nullptr;
    size_t buf_len = 0;
    size_t buf_size = 0;
    pthread_t thread{};
    bool thread_started = false;
    int run_flag = 1;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
    volatile sig_atomic_t interrupted = 0;
    int frozen_fd = -1;
    // Record checks: the file-extent flag warnings printed so far, the
    // snapshot names of the volume's first snapshot-metadata walk, and
    // whether a snapshot's own extent-reference tree may be walked now.
    int fext_flag_warnings = 0;
    std::map<uint64_t, snap_name_entry> snap_names;
    bool snap_walks = false;
    // Space verification's sets (null until recording starts).
    space_verify_state *space = nullptr;
};

constexpr int kFsckWarningCap = 50;

fsck_run_state &fsck_run();
// Finish the current run's log (as at exit) and start afresh.
void fsck_run_reset();

void fsck_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fsck_vprint(const char *format, va_list ap);
void fsck_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fsck_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fsck_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
void fsck_print_prefixed(const char *prefix, const char *format, va_list ap);

void msg_log_writer(msg_ctx *ctx, const char *text);

// The log file: FSCK_ZEMT_LOG when set and non-empty, else the system log.
const char *fsck_log_path();
void log_setup();
FILE *log_open(const char *path);
void log_finish();

// Buffered mode.
void log_buffer_append(const char *format, ...) __attribute__((format(printf, 1, 2)));
void *log_thread(void *);
void log_signal_exit(int sig);
void thaw_frozen_fs();
