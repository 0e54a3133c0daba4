// A volume for file-system record tests: a volume-superblock object (type
// 13) whose record state (superblock image, tables, locks, cached trees) the
// record layer reaches through the cache services' vol_fs_records entry.
// Case sensitivity and zemt_fs_flags are settable. One may be active at a
// time; it installs its resolver on construction and restores the previous
// services when destroyed.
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
};

class FakeRecordsVolume {
public:
    explicit FakeRecordsVolume(const FakeRecordsVolumeOptions &opt = {});
    ~FakeRecordsVolume();
    FakeRecordsVolume(const FakeRecordsVolume &) = delete;
    FakeRecordsVolume &operator=(const FakeRecordsVolume &) = delete;

    zemt_t *fs() { return reinterpret_cast<zemt_t *>(&obj_); }
    fs_vol_records_t *rec() { return &rec_; }
    uint8_t *sb() { return reinterpret_cast<uint8_t *>(sb_.data()); }

    void set_case_insensitive(bool on);
    void set_fs_flags(uint64_t flags);
    uint64_t sb64(uint32_t off) const { return fs_sb_get64(&rec_, off); }
    void set_sb64(uint32_t off, uint64_t v) { fs_sb_set64(&rec_, off, v); }

private:
    obj_t obj_{}; // first: the zemt_t handed out is this object
    fs_vol_records_t rec_{};
    std::vector<uint64_t> sb_; // one block, 8-byte aligned
    obj_cache_services_t saved_{};
};

} // namespace zemt_test
