#include "tests/support/fake_records_volume.h"

#include <cstring>

namespace zemt_test {

namespace {

FakeRecordsVolume *g_active = nullptr;

fs_vol_records_t *resolve(zemt_t *fs)
{
    if (!g_active || fs != g_active->fs())
        return nullptr;
    return g_active->rec();
}

} // namespace

FakeRecordsVolume::FakeRecordsVolume(const FakeRecordsVolumeOptions &opt)
    : sb_(4096 / 8, 0)
{
    obj_.o_type = OBJ_TYPE_FS;
    obj_.o_size = 4096;
    obj_.o_phys = sb();
    std::memcpy(sb() + 32, "ZESB", 4);
    fs_vol_records_init(&rec_, sb());
    set_case_insensitive(opt.case_insensitive);
    set_fs_flags(opt.fs_flags);
    set_sb64(ZEMT_SB_NEXT_OBJ_ID, opt.next_obj_id);
    std::memcpy(sb() + ZEMT_SB_NEXT_DOC_ID, &opt.next_doc_id, 4);

    saved_ = *obj_cache_services();
    obj_cache_services_t svc = saved_;
    svc.vol_fs_records = resolve;
    obj_cache_set_services(&svc);
    g_active = this;
}

FakeRecordsVolume::~FakeRecordsVolume()
{
    fs_vol_records_destroy(&rec_);
    obj_cache_set_services(&saved_);
    g_active = nullptr;
}

void FakeRecordsVolume::set_case_insensitive(bool on)
{
    uint64_t f = sb64(ZEMT_SB_INCOMPAT_FEATURES);
    f = on ? (f | ZEMT_INCOMPAT_CASE_INSENSITIVE) : (f & ~ZEMT_INCOMPAT_CASE_INSENSITIVE);
    set_sb64(ZEMT_SB_INCOMPAT_FEATURES, f);
}

void FakeRecordsVolume::set_fs_flags(uint64_t flags) { set_sb64(ZEMT_SB_FS_FLAGS, flags); }

} // namespace zemt_test
