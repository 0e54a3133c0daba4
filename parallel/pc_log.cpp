/*
 * Formats messages into fixed stack buffers, cutting longer text, and prints them to stderr. The
 * two error functions also pass their text, without function and line, to pc_log_sink_write.
 */
#include "parallel/pc_utils.h"
#include "platform/pc_log_sink.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

void pc_log_perror(const char *function, int line, const char *subject)
{
    // errno is saved before anything else and restored at the end, so logging doesn't disturb the
    // caller's value.
    int err = errno;
    char text[256];
    const char *msg = strerror_r(err, text, sizeof text);
    if (!subject)
        subject = "";
    // One fprintf per line keeps lines from different threads whole.
    fprintf(stderr, "%s:%d: [%s] %s\n", function, line, msg, subject);
    char mirror[1280];
    snprintf(mirror, sizeof mirror, "%s: %s", msg, subject);
    pc_log_sink_write(mirror);
    errno = err;
}

void pc_log_fail(const char *function, int line, const char *format, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    fprintf(stderr, "Error:%s:%d: %s\n", function, line, msg);
    pc_log_sink_write(msg);
}

void pc_log_info(const char *format, ...)
{
    time_t now = time(nullptr);
    struct tm tm;
    char stamp[64] = "";
    if (localtime_r(&now, &tm) && asctime_r(&tm, stamp)) {
        size_t n = strlen(stamp);
        // asctime_r ends its text with a newline, which would split the line after the stamp.
        if (n && stamp[n - 1] == '\n')
            stamp[n - 1] = 0;
    }
    char msg[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    // No newline is added here, so the caller's format must carry it.
    fprintf(stderr, "[%s] %s", stamp, msg);
}
