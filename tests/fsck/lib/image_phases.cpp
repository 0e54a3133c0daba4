/*
 * Copies the checker's phase table and overrides its container entries, leaving the others as they
 * are. Block 0 is really read, and a copy of it serves as the checkpoint; the remaining overrides
 * return 0 at once. Tree walks bump a shared counter that nothing here sets back, so a test zeroes
 * it or compares values from before and after.
 */
#include "tests/fsck/lib/image_phases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tools/fsck_zemt/fsck_log.h"

namespace fsck_kit {

int image_phase_walks = 0;

namespace {

// Hands the buffer over even when the read fails; only the return value tells.
int read_b0(fsck_options *o, nx_superblock_t **sb, int *damaged, int)
{
    dev_set_block_size(o->device, 4096);
    auto *b = static_cast<nx_superblock_t *>(calloc(1, 4096));
    int e = dev_read(o->device, 0, 1, b, nullptr);
    *sb = b;
    *damaged = 0;
    return e;
}
int ok_check(fsck_options *, nx_superblock_t *) { return 0; }
// A second allocation, so block 0 and the checkpoint can be changed or freed apart.
int cp_copy(fsck_options *, const nx_superblock_t *sb0, nx_superblock_t **cp)
{
    *cp = static_cast<nx_superblock_t *>(malloc(4096));
    std::memcpy(*cp, sb0, 4096);
    return 0;
}
int ok_read(fsck_options *, const nx_superblock_t *, void **p)
{
    *p = nullptr;
    return 0;
}
int ok_obj(fsck_options *, const nx_superblock_t *, void *) { return 0; }
int ok_omap(fsck_options *, const nx_superblock_t *, const void *) { return 0; }
int ok_walk(fsck_options *, const nx_superblock_t *, const void *, uint32_t, uint64_t, uint64_t, uint32_t, uint32_t,
            fsck_record_cb, tree_key_compare_fn, void *, int)
{
    image_phase_walks++;
    return 0;
}

} // namespace

fsck_phase_table image_phases()
{
    fsck_phase_table t = fsck_phase_ops;
    t.read_nx_sb = read_b0;
    t.check_nx_sb = ok_check;
    t.find_checkpoint = cp_copy;
    t.read_reaper = ok_read;
    t.check_reaper = ok_obj;
    t.read_spaceman = ok_read;
    t.check_spaceman = ok_obj;
    t.check_omap = ok_omap;
    t.tree_walk = ok_walk;
    return t;
}

int run_fsck(const std::vector<std::string> &args, const fsck_phase_table *phases, std::string *out, std::string *err)
{
    std::vector<std::string> a = {"fsck_zemt"};
    a.insert(a.end(), args.begin(), args.end());
    // These pointers reach into the strings of a, which must not change until fsck_main_with
    // returns.
    std::vector<char *> argv;
    for (auto &s : a)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    // googletest allows one capture per stream at a time, so run_fsck cannot be called inside
    // another capture.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int st = fsck_main_with(static_cast<int>(a.size()), argv.data(), phases);
    std::string o = testing::internal::GetCapturedStdout();
    std::string e = testing::internal::GetCapturedStderr();
    if (out)
        *out = o;
    if (err)
        *err = e;
    fsck_run_reset();
    return st;
}

} // namespace fsck_kit
