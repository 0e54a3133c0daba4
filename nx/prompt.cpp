/*
 * Prints a warning on standard error and reads the answer a byte at a time from standard input, up
 * to a newline, end of input or a read error.
 */
#include "nx/prompt.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

const char kWarning[] =
    "WARNING: You are using a pre-release version of the Tazel File System called\n"
    "ZEMT which is meant for evaluation and development purposes only.  Files\n"
    "stored on this volume may not be accessible in future releases of Palvex.\n"
    "\n"
    "You should back up all of your data before using ZEMT and regularly back up\n"
    "data while using ZEMT, including before upgrading to future releases of Palvex.\n"
    "\n"
    "Continue? [y/N] ";

} // namespace

int prerelease_warning(void)
{
    if (!isatty(STDIN_FILENO) || !isatty(STDERR_FILENO))
        return 1;
    ssize_t w;
    do
        w = write(STDERR_FILENO, kWarning, sizeof kWarning - 1);
    while (w < 0 && errno == EINTR);
    // The last y or n on the line wins and other characters are ignored: "yes" gives 1, "yn" gives
    // 0, and an empty line keeps the default of 0.
    bool yes = false;
    for (;;) {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            break;
        if (c == '\n')
            break;
        if (c == 'y' || c == 'Y')
            yes = true;
        else if (c == 'n' || c == 'N')
            yes = false;
    }
    return yes ? 1 : 0;
}
