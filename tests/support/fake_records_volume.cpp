/*
 * Gives the record layer a volume whose superblock is a plain zeroed buffer, either alone or as a
 * volume of an object-cache environment. Both constructors go through init, which fills the
 * superblock and installs a service table whose resolver maps the volume pointer to its record
 * state. With an environment the trees are then created and their types and oids written into the
 * superblock. The resolver finds the active volume through a global, and destruction restores the
 * services saved at construction, so a volume must be destroyed before its environment.
 */
#include "tests/support/fake_records_volume.h"

#include <cstring>

#include "nx/nx.h"
#include "nx/tree.h"
#include "tests/support/fake_objcache_env.h"

namespace zemt_test {

namespace {

FakeRecordsVolume *g_active = nullptr;

fs_vol_records_t *resolve(zemt_t *fs)
{
    // A pointer other than the active volume's gets null, so records of one volume are not served
    // for another.
    if (!g_active || !fs || fs != g_active->fs())
        return nullptr;
    return g_active->rec();
}

// Without an environment the volume is a bare object, not a zemt_t: every
// volume entry that would read one answers for it here.
zemt_t *bare_base(zemt_t *fs) { return fs; }
bool bare_unencrypted(zemt_t *fs)
{
    // Reads the flag from the superblock image at each call, so set_fs_flags takes effect at once.
    fs_vol_records_t *r = resolve(fs);
    return r && (fs_sb_get64(r, ZEMT_SB_FS_FLAGS) & ZEMT_FS_UNENCRYPTED);
}
bool bare_unmounted(zemt_t *) { return false; }
crypto_state_t *bare_crypto(zemt_t *) { return nullptr; }
int bare_get(nx_t *, uint64_t, zemt_t **out)
{
    *out = nullptr;
    return ZE_ENOTSUP;
}
void bare_release(zemt_t *) {}

} // namespace

FakeRecordsVolume::FakeRecordsVolume(const FakeRecordsVolumeOptions &opt) : sb_(4096 / 8, 0)
{
    init(opt, &obj_);
}

FakeRecordsVolume::FakeRecordsVolume(ObjCacheEnv &env, const FakeRecordsVolumeOptions &opt)
    : env_(&env), sb_(env.block_size() / 8, 0)
{
    fv_ = env.add_volume(opt.volume_oid);
    fv_->fv_obj.o_cache = env.oc;
    init(opt, &fv_->fv_obj);
    // Trees are made only when the environment itself came up, and after init, because creating
    // them needs the resolver and the superblock in place. An environment error is passed on as
    // this volume's own.
    setup_error_ = env.setup_error ? env.setup_error : create_trees(opt.tree_type);
}

zemt_t *FakeRecordsVolume::fs() { return fv_ ? fv_->fs() : reinterpret_cast<zemt_t *>(&obj_); }

uint64_t FakeRecordsVolume::xid() const { return env_ ? env_->open_xid : 0; }

// Raises the environment's open_xid, which its services report as the current transaction; alone,
// the volume has no transactions and gives 0.
uint64_t FakeRecordsVolume::begin_tx() { return env_ ? ++env_->open_xid : 0; }

int FakeRecordsVolume::create_trees(uint32_t type)
{
    const uint32_t bs = env_->block_size();
    struct {
        uint32_t type_word, subtype, type_off, oid_off;
    } trees[] = {
        {type, OBJ_SUBTYPE_FSTREE, ZEMT_SB_ROOT_TREE_TYPE, ZEMT_SB_ROOT_TREE_OID},
        {OBJ_PHYSICAL | type, OBJ_SUBTYPE_EXTENTREF_TREE, ZEMT_SB_EXTENTREF_TREE_TYPE, ZEMT_SB_EXTENTREF_TREE_OID},
        {OBJ_PHYSICAL | type, OBJ_SUBTYPE_SNAP_META_TREE, ZEMT_SB_SNAP_META_TREE_TYPE, ZEMT_SB_SNAP_META_TREE_OID},
    };
    for (auto &t : trees) {
        tree_t *tree = nullptr;
        // The root tree takes the bare type word, while the other two add the physical storage
        // bit. The same word goes to tree_create and into the superblock, so the two agree.
        int err = tree_create(fs(), t.type_word, 0, 0x42, t.subtype, bs, 0, 0, fs_key_compare, xid(), &tree);
        if (err)
            return err;
        std::memcpy(sb() + t.type_off, &t.type_word, 4);
        // The superblock keeps only the oid, so the reference from tree_create is given back once
        // that is stored.
        set_sb64(t.oid_off, obj_oid(tree));
        obj_release(tree);
    }
    return 0;
}

void FakeRecordsVolume::init(const FakeRecordsVolumeOptions &opt, obj_t *o)
{
    o->o_type = OBJ_TYPE_FS;
    o->o_size = uint32_t(sb_.size() * 8);
    o->o_phys = sb();
    std::memcpy(sb() + 32, "ZESB", 4);
    // This must come before the setters below, since they write the superblock through rec_.
    fs_vol_records_init(&rec_, sb());
    set_case_insensitive(opt.case_insensitive);
    set_fs_flags(opt.fs_flags);
    set_sb64(ZEMT_SB_NEXT_OBJ_ID, opt.next_obj_id);
    std::memcpy(sb() + ZEMT_SB_NEXT_DOC_ID, &opt.next_doc_id, 4);

    saved_ = *obj_cache_services();
    // Starting from a copy keeps the entries that are not replaced. With an environment only the
    // resolver changes, and the environment goes on answering for the volume.
    obj_cache_services_t svc = saved_;
    svc.vol_fs_records = resolve;
    if (!env_) {
        svc.fs_base = bare_base;
        svc.fs_unencrypted = bare_unencrypted;
        svc.fs_unmounted = bare_unmounted;
        svc.fs_crypto_state = bare_crypto;
        svc.fs_get = bare_get;
        svc.fs_release = bare_release;
        svc.fs_space = nullptr;
        svc.fs_space_dirty = nullptr;
        svc.fs_omap_state = nullptr;
        svc.fs_modify = nullptr;
    }
    obj_cache_set_services(&svc);
    g_active = this;
}

FakeRecordsVolume::~FakeRecordsVolume()
{
    // The record state is torn down while this volume's services are still installed and the
    // resolver can still find it.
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
