// Container phases for sequence tests over kit images: block 0 read from the
// device and standing for the newest checkpoint, every other container check
// accepting. Counts the tree walks.
#pragma once

#include <string>
#include <vector>

#include "tools/fsck_zemt/fsck_zemt.h"

namespace fsck_kit {

fsck_phase_table image_phases();
extern int image_phase_walks;

// Runs fsck_main_with over the arguments (program name added), capturing
// standard output and standard error.
int run_fsck(const std::vector<std::string> &args, const fsck_phase_table *phases, std::string *out,
             std::string *err);

} // namespace fsck_kit
