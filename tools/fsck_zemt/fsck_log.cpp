/*
 * Carries the checker's text to standard error and to a log file, with one process-wide state
 * behind both. Printing calls log_setup first, so the log is opened by the first message; the text
 * is then written at once or, in buffered mode, appended to a memory buffer. A writer thread
 * drains that buffer into the log, sharing it with the appending side under one lock and condition
 * variable. log_finish, run at exit or by a reset, ends the thread and closes the log.
 */
#include "tools/fsck_zemt/fsck_log.h"

#include "hfs/hfs_messages/hfs_messages.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

fsck_run_state g_run;
bool g_atexit_registered = false;

constexpr size_t kBufferStep = 4096;
// The buffer grows only to sizes below this; text that would need more is dropped.
constexpr size_t kBufferLimit = 1u << 20;
constexpr size_t kWriterChunk = 1023;

const char *dev_name()
{
    return g_run.device_name.empty() ? "UNKNOWN-DEV" : g_run.device_name.c_str();
}

// ctime_r's text ends in a newline, and the fallback keeps to that, so a format ending in %s still
// ends its line.
std::string now_ctime()
{
    time_t t = time(nullptr);
    char buf[64];
    if (!ctime_r(&t, buf))
        return "?\n";
    return buf;
}

void vappend(const char *format, va_list ap)
{
    pthread_mutex_lock(&g_run.lock);
    if (!g_run.buf) {
        pthread_mutex_unlock(&g_run.lock);
        return;
    }
    // The first vsnprintf uses up ap, so the retry after growing needs a list of its own.
    va_list again;
    va_copy(again, ap);
    size_t room = g_run.buf_size - g_run.buf_len;
    int n = std::vsnprintf(g_run.buf + g_run.buf_len, room, format, ap);
    // vsnprintf returns the full length without the terminator, so n equal to room already means
    // the text was cut.
    if (n >= 0 && static_cast<size_t>(n) >= room) {
        // Rounds up to whole steps: n = 5000 gives 9095 / 4096 = 2 steps, or 8192 bytes.
        size_t grow = (static_cast<size_t>(n) + kBufferStep - 1) / kBufferStep * kBufferStep;
        if (grow < kBufferStep)
            grow = kBufferStep;
        size_t size = g_run.buf_size + grow;
        char *bigger = size < kBufferLimit ? static_cast<char *>(std::realloc(g_run.buf, size)) : nullptr;
        if (bigger) {
            g_run.buf = bigger;
            g_run.buf_size = size;
            n = std::vsnprintf(g_run.buf + g_run.buf_len, size - g_run.buf_len, format, again);
        } else {
            // buf_len has not moved, so a terminator there cuts off the partial text of the first
            // attempt.
            g_run.buf[g_run.buf_len] = '\0';  // dropped
            n = -1;
        }
    }
    va_end(again);
    if (n > 0)
        g_run.buf_len += static_cast<size_t>(n);
    pthread_cond_signal(&g_run.cond);
    pthread_mutex_unlock(&g_run.lock);
}

void log_write_text(const char *text)
{
    if (g_run.log) {
        std::fprintf(g_run.log, "%s: %s", dev_name(), text);
        std::fflush(g_run.log);
    }
}

// Without a log of its own, a buffered run hands its text to a child that
// retries the log while the file system may still be read-only.
void flush_buffer_without_log()
{
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        std::string path = fsck_log_path();
        const char *env = std::getenv("FSCK_ZEMT_LOG");
        // A user other than root gets a log under HOME unless FSCK_ZEMT_LOG names one; without
        // HOME the text is given up.
        if (geteuid() != 0 && !(env && *env)) {
            const char *home = std::getenv("HOME");
            if (!home)
                _exit(0);
            path = std::string(home) + "/Library/Logs/fsck_zemt.log";
        }
        for (int attempt = 0; attempt < 2; attempt++) {
            FILE *f = log_open(path.c_str());
            if (f) {
                std::fwrite(g_run.buf, 1, g_run.buf_len, f);
                std::fclose(f);
                break;
            }
            // Only a read-only file system is worth another try; any other open error ends the
            // loop.
            if (errno != EROFS)
                break;
            sleep(1);
        }
        // _exit skips the exit handlers inherited from the parent, so log_finish does not run a
        // second time in the child.
        _exit(0);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

fsck_run_state &fsck_run()
{
    return g_run;
}

const char *fsck_log_path()
{
    const char *env = std::getenv("FSCK_ZEMT_LOG");
    return env && *env ? env : "/var/log/fsck_zemt.log";
}

// Opens or creates a log for appending and returns null on failure. Only a regular file is
// accepted, and O_NOFOLLOW refuses a symbolic link as the last part of the path.
FILE *log_open(const char *path)
{
    // O_NONBLOCK keeps a FIFO in the log's place from blocking the open.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // Set after close, which may change errno itself; flush_buffer_without_log decides by
        // errno whether to retry.
        errno = EPERM;
        return nullptr;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "a");
    // fdopen owns the descriptor only when it succeeds, so a failure leaves it to be closed here.
    if (!f)
        close(fd);
    return f;
}

// Called before each print but does its work once. While there is neither a log nor a buffer,
// setup_done stays false and the next message tries again.
void log_setup()
{
    if (g_run.setup_done)
        return;
    if (g_run.line_buffering) {
        setvbuf(stdout, nullptr, _IOLBF, 0);
        setvbuf(stderr, nullptr, _IOLBF, 0);
    }
    if (!g_run.log) {
        g_run.log = log_open(fsck_log_path());
        if (!g_run.log) {
            g_run.buffered_mode = false;
            return;
        }
        setvbuf(g_run.log, nullptr, _IOLBF, 0);
        if (!g_run.buffered_mode) {
            std::fprintf(g_run.log, "\n%s: fsck_zemt started at %s", dev_name(), now_ctime().c_str());
            std::fflush(g_run.log);
        }
    }
    if (g_run.buffered_mode && !g_run.buf) {
        g_run.buf = static_cast<char *>(std::malloc(kBufferStep));
        if (g_run.buf) {
            g_run.buf_size = kBufferStep;
            g_run.buf_len = 0;
            g_run.buf[0] = '\0';
            g_run.run_flag = 1;
            log_buffer_append("\nfsck_zemt started at %s", now_ctime().c_str());
            if (g_run.log) {
                // These signals now end the run through log_signal_exit, which thaws a frozen file
                // system before the process goes.
                struct sigaction sa {};
                sa.sa_handler = log_signal_exit;
                sigemptyset(&sa.sa_mask);
                for (int s : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGBUS, SIGSEGV, SIGILL})
                    sigaction(s, &sa, nullptr);
                g_run.thread_started = pthread_create(&g_run.thread, nullptr, log_thread, nullptr) == 0;
            }
        }
    }
    if (g_run.log || g_run.buf) {
        // Each registration would run log_finish once more at exit. The flag survives
        // fsck_run_reset, so several runs in one process still register it once.
        if (!g_atexit_registered) {
            std::atexit(log_finish);
            g_atexit_registered = true;
        }
        g_run.setup_done = true;
    }
}

void log_finish()
{
    if (g_run.buffered_mode && g_run.buf) {
        pthread_mutex_lock(&g_run.lock);
        g_run.run_flag = 0;
        pthread_mutex_unlock(&g_run.lock);
        log_buffer_append("fsck_zemt completed at %s\n", now_ctime().c_str());
        if (g_run.interrupted)
            return;
        if (g_run.log) {
            if (g_run.thread_started) {
                pthread_mutex_lock(&g_run.lock);
                pthread_cond_broadcast(&g_run.cond);
                pthread_mutex_unlock(&g_run.lock);
                // The thread reads the buffer and the log until it ends, so both may be released
                // only after the join.
                pthread_join(g_run.thread, nullptr);
                g_run.thread_started = false;
            }
        } else if (g_run.buf_len > 0) {
            flush_buffer_without_log();
        }
        std::free(g_run.buf);
        g_run.buf = nullptr;
        g_run.buf_len = g_run.buf_size = 0;
    } else if (g_run.log) {
        std::fprintf(g_run.log, "%s: fsck_zemt completed at %s\n", dev_name(), now_ctime().c_str());
        std::fflush(g_run.log);
    }
    if (g_run.log) {
        std::fclose(g_run.log);
        g_run.log = nullptr;
    }
}

void fsck_run_reset()
{
    // This has to come first, since it still uses the device name and the mode flag cleared below.
    log_finish();
    g_run.setup_done = false;
    g_run.device_name.clear();
    g_run.debug = 0;
    g_run.warnings = 0;
    g_run.msg = nullptr;
    g_run.line_buffering = false;
    g_run.buffered_mode = false;
    g_run.run_flag = 1;
    g_run.interrupted = 0;
    g_run.fext_flag_warnings = 0;
    g_run.snap_names.clear();
    g_run.snap_walks = false;
}

// In buffered mode the text goes into the buffer alone; otherwise it goes to standard error and,
// when a log is open, to the log behind the device name.
void fsck_vprint(const char *format, va_list ap)
{
    log_setup();
    if (g_run.buffered_mode && g_run.buf) {
        vappend(format, ap);
        return;
    }
    va_list again;
    va_copy(again, ap);
    std::vfprintf(stderr, format, ap);
    if (g_run.log) {
        std::fprintf(g_run.log, "%s: ", dev_name());
        std::vfprintf(g_run.log, format, again);
        std::fflush(g_run.log);
    }
    va_end(again);
}

void fsck_print(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fsck_vprint(format, ap);
    va_end(ap);
}

void fsck_print_prefixed(const char *prefix, const char *format, va_list ap)
{
    // The prefix becomes part of the format, so a percent sign in it would be taken as a
    // conversion.
    std::string joined = std::string(prefix) + format;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    fsck_vprint(joined.c_str(), ap);
#pragma GCC diagnostic pop
}

void fsck_warn(const char *format, ...)
{
    // Counts past the cap too: the 50th warning is printed, the 51st is only counted.
    if (++g_run.warnings > kFsckWarningCap)
        return;
    va_list ap;
    va_start(ap, format);
    fsck_print_prefixed("warning: ", format, ap);
    va_end(ap);
}

void fsck_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fsck_print_prefixed("error: ", format, ap);
    va_end(ap);
}

void fsck_debug(const char *format, ...)
{
    if (!g_run.debug)
        return;
    va_list ap;
    va_start(ap, format);
    fsck_vprint(format, ap);
    va_end(ap);
}

void msg_log_writer(msg_ctx *, const char *text)
{
    log_setup();
    if (g_run.buffered_mode && g_run.buf) {
        // Passed as an argument, not as the format, so percent signs in a message stay as they
        // are.
        log_buffer_append("%s", text);
        return;
    }
    log_write_text(text);
}

void log_buffer_append(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vappend(format, ap);
    va_end(ap);
}

// Moves up to 1023 bytes at a time from the front of the buffer to the log. File output happens
// outside the lock, so printing threads do not wait for the disk.
void *log_thread(void *)
{
    pthread_mutex_lock(&g_run.lock);
    while (g_run.run_flag || g_run.buf_len > 0) {
        // Waiting in a loop covers wakeups that come with no text in the buffer.
        while (g_run.run_flag && g_run.buf_len == 0) {
            int e = pthread_cond_wait(&g_run.cond, &g_run.lock);
            if (e != 0) {
                std::fprintf(stderr, "error %d from cond wait\n", e);
                break;
            }
        }
        if (g_run.buf_len == 0)
            continue;
        char chunk[kWriterChunk + 1];
        size_t n = g_run.buf_len < kWriterChunk ? g_run.buf_len : kWriterChunk;
        std::memcpy(chunk, g_run.buf, n);
        chunk[n] = '\0';
        // Copying and shifting stay under the lock, because vappend may move the buffer with
        // realloc.
        std::memmove(g_run.buf, g_run.buf + n, g_run.buf_len - n);
        g_run.buf_len -= n;
        g_run.buf[g_run.buf_len] = '\0';
        pthread_mutex_unlock(&g_run.lock);
        if (g_run.log) {
            char *line = chunk;
            while (char *nl = std::strchr(line, '\n')) {
                *nl = '\0';
                std::fprintf(g_run.log, "%s: %s\n", dev_name(), line);
                line = nl + 1;
            }
            if (*line)
                std::fputs(line, g_run.log);
            std::fflush(g_run.log);
        }
        std::fflush(stdout);
        pthread_mutex_lock(&g_run.lock);
    }
    pthread_mutex_unlock(&g_run.lock);
    return nullptr;
}

void thaw_frozen_fs()
{
    // A descriptor of -1 means nothing is frozen, so a repeated call does nothing.
    if (g_run.frozen_fd >= 0) {
        ioctl(g_run.frozen_fd, FITHAW, 0);
        close(g_run.frozen_fd);
        g_run.frozen_fd = -1;
    }
}

// Only async-signal-safe work here: the writer thread may hold the log's
// lock, so the run ends without the exit handlers.
void log_signal_exit(int sig)
{
    g_run.interrupted = 1;
    thaw_frozen_fs();
    // The signal number becomes the exit status, for example 15 for SIGTERM.
    _exit(sig);
}
