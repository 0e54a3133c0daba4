/*
 * Builds diagnostics for command-line tools and writes them to standard error. The message
 * functions collect their arguments for vmessage; the err forms then go through finish, which runs
 * the exit hook, if set, and returns the status should the hook return.
 */
#include "platform/user/err.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "nx/core_errors.h"

namespace {

std::string g_progname = "zemt";
pf_err_exit_fn g_exit_hook = nullptr;

// One fputs per message, so that a message is never split by another
// writer.
void vmessage(bool with_code, int code, const char *fmt, va_list ap)
{
    std::string line = g_progname + ": ";
    // A null fmt with a code leaves "prog: error text". Text beyond 2047 bytes is cut, but the
    // error text still follows it.
    if (fmt) {
        char buf[2048];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        line += buf;
        if (with_code)
            line += ": ";
    }
    if (with_code)
        line += core_strerror(code);
    line += '\n';
    // Pushes pending output out first, so the two streams keep their order on a shared terminal.
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
}

int finish(int status)
{
    if (g_exit_hook)
        g_exit_hook(status);
    return status;
}

} // namespace

void pf_err_set_progname(const char *argv0)
{
    if (!argv0 || !*argv0)
        return;
    const char *slash = std::strrchr(argv0, '/');
    // "/usr/sbin/tool" gives "tool"; a path ending in "/" is kept whole.
    g_progname = slash && slash[1] ? slash + 1 : argv0;
}

const char *pf_err_progname(void)
{
    return g_progname.c_str();
}

void pf_err_set_exit(pf_err_exit_fn hook)
{
    g_exit_hook = hook;
}

int pf_errc(int status, int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(true, code, fmt, ap);
    va_end(ap);
    return finish(status);
}

int pf_errx(int status, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(false, 0, fmt, ap);
    va_end(ap);
    return finish(status);
}

void pf_warnc(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(true, code, fmt, ap);
    va_end(ap);
}

void pf_warnx(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(false, 0, fmt, ap);
    va_end(ap);
}
