// Crash consistency of volume operations: short workloads over a small
// starting tree (d1/f4095, an empty d2, files of 0, 1, 4096, 4097 bytes and
// 1 MiB, a hard link, an attribute inline and one in a stream, a symbolic
// link), each operation committed or not, run on the recording device.
// Every crash image of the run (a cut at each barrier, with subsets of the
// writes in flight) must mount at a checkpoint some commit made, no older
// than the newest durable one, holding that commit's tree: names, kinds,
// modes, link counts, the parent and name each inode records, sizes, bytes,
// attributes, symlink targets and snapshot names; the container check and
// the extent census (exact at the workload's commits) pass on it, and at
// those commits the private directory is empty.
//
// A failure names the workload, the cut and the first difference;
// ZEMT_CRASH_DUMP=<dir> writes that crash image there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_device.h"

namespace zemt_test {

struct CrashTotals {
    unsigned workloads = 0, skipped = 0;
    uint64_t images = 0;
    double seconds = 0;
};

// A further check of a crash image that passed the others: "" or the first finding.
using CrashImageCheck = std::function<std::string(const TestDevice &img)>;

// The operations workloads are made of (indices 0 .. count - 1).
size_t crash_op_count();
// count operations drawn from rng, each one that applies to the tree the
// ones before it leave (fewer when none applies).
std::vector<size_t> crash_draw_workload(size_t count, std::mt19937_64 &rng);
// 0 when the starting image was made.
int crash_start_error();

// Runs the operations seq (a commit after operation i when bit i of
// commits is set, and always after the last) and checks every crash image,
// reporting failures through the running test. False when skipped: an
// operation does not apply to the tree the earlier ones left.
bool run_crash_workload(const std::vector<size_t> &seq, unsigned commits, uint64_t seed, CrashTotals *tot,
                        const CrashImageCheck &extra = {});

// Prints and records the totals (crash states per second among them).
void report_crash_totals(const char *what, const CrashTotals &t);

} // namespace zemt_test
