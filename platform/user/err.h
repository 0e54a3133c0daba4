// The BSD err/warn family for the tools, without exiting: glibc has no errc
// and no err_set_exit. Messages are "prog: text" with ": error text" (the
// core's text of the error code) for the c forms, on standard error. The err
// forms run the exit hook with the status and return the status, so a run
// function can end with `return pf_errx(64, ...)`.
#pragma once

// The program name of the messages: the last component of argv0.
void pf_err_set_progname(const char *argv0);
const char *pf_err_progname(void);

// Called with the status by every err form after its message (null: none).
typedef void (*pf_err_exit_fn)(int status);
void pf_err_set_exit(pf_err_exit_fn hook);

int pf_errc(int status, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int pf_errx(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void pf_warnc(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void pf_warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
