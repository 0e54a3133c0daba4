/*
 * Passes the command line to hfs2zemt_main and returns its result as the exit status.
 */
#include "hfs/hfs2zemt.h"

int main(int argc, char **argv) { return hfs2zemt_main(argc, argv); }
