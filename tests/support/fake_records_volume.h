// A volume for file-system record tests: a volume-superblock object (type
// 13) whose record state (superblock image, tables, locks, cached trees) the
// record layer reaches through the cache services' vol_fs_records entry.
// Case sensitivity and zemt_fs_flags are settable. One may be active at a
// time; it installs its resolver on construction and restores the previous
// services when destroyed.
//
// Given an object-cache environment and a tree type (2 B-tree, 4 multi-level
// tree), the volume is one of the environment's volumes and gets its three
// trees: the root tree virtual (flags 0x42), the extent-reference and
// snapshot-metadata trees physical (type words 0x40000002 or 0x40000004,
// flags 0x52). Each begin_tx() starts a new transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "nx/jobj/fs_records.h"
#include "nx/obj/obj.h"
#include "nx/obj/obj_cache.h"

namespace zemt_test {

struct FakeRecordsVolumeOptions {
    bool case_insensitive = false;
    uint64_t fs_flags = 0;
    uint64_t next_obj_id = 16;
    uint32_t next_doc_id = 3;
    uint32_t tree_type = 0; // with an environment: 2 or 4
    uint64_t volume_oid = 1026;
};

class ObjCacheEnv;
struct FakeVolume;

class FakeRecordsVolume {
public:
    explicit FakeRecordsVolume(const FakeRecordsVolumeOptions &opt = {});
    FakeRecordsVolume(ObjCacheEnv &env, const FakeRecordsVolumeOptions &opt);
    ~FakeRecordsVolume();
    FakeRecordsVolume(const FakeRecordsVolume &) = delete;
    FakeRecordsVolume &operator=(const FakeRecordsVolume &) = delete;

    zemt_t *fs();
    // 0, or the error that creating the trees gave (45 for a tree type this
    // build does not provide).
    int setup_error() const { return setup_error_; }
    uint64_t xid() const;
    // A new transaction: later changes get new blocks.
    uint64_t begin_tx();
    fs_vol_records_t *rec() { return &rec_; }
    uint8_t *sb() { return reinterpret_cast<uint8_t *>(sb_.data()); }

    void set_case_insensitive(bool on);
    void set_fs_flags(uint64_t flags);
    uint64_t sb64(uint32_t off) const { return fs_sb_get64(&rec_, off); }
    void set_sb64(uint32_t off, uint64_t v) { fs_sb_set64(&rec_, off, v); }

private:
    void init(const FakeRecordsVolumeOptions &opt, obj_t *o);
    int create_trees(uint32_t type);

    obj_t obj_{}; // the volume object when there is no environment
    ObjCacheEnv *env_ = nullptr;
    FakeVolume *fv_ = nullptr;
    int setup_error_ = 0;
    fs_vol_records_t rec_{};
    std::vector<uint64_t> sb_; // one block, 8-byte aligned
    obj_cache_services_t saved_{};
};

} // namespace zemt_test
