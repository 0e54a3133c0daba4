// Fixtures of zemt_invert's tests: an inner container with some of
// everything, its bytes written as "inner.img" (interleaved with another
// file) into an outer volume, and the views that compare the two.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "nx/zemt.h"

namespace zemt_test {

constexpr uint32_t kInvertBs = 4096;

struct InnerOptions {
    uint32_t block_size = kInvertBs;
    bool case_insensitive = false;
    bool snapshot = false;
    bool encrypted_flag = false;   // zemt_fs_flags' unencrypted bit cleared afterwards
    bool no_volume = false;        // a container and nothing in it
    bool sibling_record = false;   // a SiblingLink record beside "small"
    uint64_t bytes = 64ull << 20;
};

struct InnerImage {
    std::string bytes;
    std::map<std::string, std::string> files;   // root-level name -> contents
    std::vector<std::string> records;           // fs records but file extents
    uint64_t big_file_block = 0;                // the inner block "big" begins at
    bool ok = false;
};

struct OuterOptions {
    uint32_t block_size = kInvertBs;
    bool case_insensitive = false;
    bool snapshot = false;
    bool encrypted_flag = false;
    uint64_t hole_at = 0;          // non-zero: the image skips this byte offset's block
};

std::string invert_pattern(size_t n, unsigned seed);
InnerImage make_inner_image(const InnerOptions &opt = {});
// Formats the device (a path, or a handle with path null) and writes the
// image into its volume as "inner.img", in 64 KiB pieces with a block of
// "other" after each. 0 or the first error.
int make_outer_volume(const char *path, dev_handle_t *handle, const InnerImage &img, const OuterOptions &opt = {});

std::vector<std::string> fs_records_but_extents(zemt_t *fs);
// A root-level file's bytes, "<missing>" when there is none.
std::string read_root_file(zemt_t *fs, const std::string &name);

} // namespace zemt_test
