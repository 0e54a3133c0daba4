// zemt_util: probes a volume device for its name or UUID through the device
// registry, gives a container and its unencrypted volumes new UUIDs, and
// sends the driver's control calls for snapshot revert, directory statistics
// and the file-system type-name override.
#pragma once

#include <cstdint>

#include "nx/nx.h"
#include "platform/fsctl.h"

// Exit statuses.
constexpr int UTIL_EX_OK = 0;
constexpr int UTIL_EX_USAGE = 1;
constexpr int UTIL_EX_RESET_FAILED = 252;   // a failure inside the identity reset
constexpr int UTIL_EX_UUID = 253;           // UUID printed, or identity reset done
constexpr int UTIL_EX_FAILED = 254;         // not found, not suitable, refused
constexpr int UTIL_EX_NAME = 255;           // volume name printed

// The driver's control commands.
constexpr uint32_t ZEMTIOC_REVERT_TO_SNAPSHOT = pf_ioc(PF_IOC_IN, 'J', 1, 8);
constexpr uint32_t ZEMTIOC_MAINTAIN_DIR_STATS = pf_ioc(PF_IOC_IN, 'J', 2, 8);
constexpr uint32_t ZEMTIOC_GET_DIR_STATS = pf_ioc(PF_IOC_OUT, 'J', 3, 24);
constexpr uint32_t ZEMTIOC_FSTYPENAME_OVERRIDE = pf_ioc(PF_IOC_IN, 'A', 10, 16);
static_assert(ZEMTIOC_REVERT_TO_SNAPSHOT == 0x80084a01);
static_assert(ZEMTIOC_MAINTAIN_DIR_STATS == 0x80084a02);
static_assert(ZEMTIOC_GET_DIR_STATS == 0x40184a03);
static_assert(ZEMTIOC_FSTYPENAME_OVERRIDE == 0x8010410a);

// The argument of ZEMTIOC_GET_DIR_STATS.
struct util_dir_stats {
    uint64_t num_children;
    uint64_t total_size;
    uint64_t gen_count;
};
static_assert(sizeof(util_dir_stats) == 24);

constexpr const char *ZEMT_UTIL_VERSION = "zemt-318.42.3";

// The whole program but process start-up: argc, argv -> exit status.
// getopt is restarted (optind 0) by the caller between runs.
int zemt_util_run(int argc, char **argv);

// Prints the usage on standard output; returns the usage status, 1.
int util_usage(const char *prog);

// The identity reset over a mounted container: every unencrypted volume and
// the container get new random UUIDs, each changed volume records modifier
// in its modified-by history. 253 when done, 252 after a failure (the
// volume in hand is unmounted; the container stays mounted for the caller).
// Messages go to standard output.
int util_reset_uuids(nx_t *nx, const char *modifier);

// Splits a command line in place into words (blanks, tabs and newlines
// between them; single or double quotes around one; a backslash takes the
// next character literally). A null-terminated array (free() it) of
// pointers into s, and in *count (may be null) the number of words; null
// when memory runs out.
char **split_args(char *s, int *count);

// Hex dump of len bytes on standard output, 16 a line; returns len.
int util_hexdump(const void *buf, int len);
