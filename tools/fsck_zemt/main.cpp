// Hands the command line to fsck_main and returns its result as the exit status.
int fsck_main(int, char **); int main(int argc, char **argv) { return fsck_main(argc, argv); }
