/*
 * Passes the command line to zemt_invert_run and returns its result as the exit status.
 */
#include "tools/zemt_invert/zemt_invert.h"

int main(int argc, char **argv)
{
    return zemt_invert_run(argc, argv);
}
