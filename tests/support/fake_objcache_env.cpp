/*
 * Builds a working object cache over an in-memory device and answers the cache's service calls
 * from fakes. The constructor installs a table of small adapter functions, then creates the cache
 * and its container object. The adapters ignore the container they are given and go through one
 * global pointer to the current environment, which is why it is set before the table is installed.
 * Fixtures write object images straight to the device and into the fake map, past the cache, so
 * tests can place or check durable state on their own.
 */
#include "tests/support/fake_objcache_env.h"

#include <cstring>
#include <vector>

namespace zemt_test {

namespace {

ObjCacheEnv *g_env = nullptr;

FakeVolume *vol(zemt_t *fs) { return reinterpret_cast<FakeVolume *>(fs); }

int env_get_mapping(void *, uint64_t oid, uint64_t xid, uint64_t *paddr, uint32_t *flags, uint64_t *found)
{
    return g_env->omap.get(oid, xid, paddr, flags, found);
}
int env_set_mapping(void *, uint64_t oid, uint64_t xid, uint32_t flags, uint32_t size, uint64_t paddr, uint64_t)
{
    return g_env->omap.set(oid, xid, flags, size, paddr);
}
int env_delete_mapping(void *, uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t size, int deleted,
                       uint64_t txid)
{
    return g_env->omap.remove(oid, xid, paddr, size, deleted, txid);
}
int env_alloc(void *, uint32_t flags, uint64_t count, uint64_t, uint64_t *paddr, uint64_t *out_count)
{
    // The fake allocates the full count or fails, so the count reported on success is the one
    // asked for.
    int err = g_env->sm.alloc(flags, count, paddr);
    if (!err && out_count)
        *out_count = count;
    return err;
}
int env_free(void *, uint64_t paddr, int64_t count, uint64_t xid) { return g_env->sm.free(paddr, count, xid); }
int env_reserve(void *, int64_t count, uint64_t) { return g_env->sm.reserve(count); }
int env_unreserve(void *, int64_t count) { return g_env->sm.unreserve(count); }
// With no transaction open, open_xid is 0 and no xid is current, not even 0 itself.
bool env_is_current(nx_t *, uint64_t xid) { return g_env->open_xid && xid == g_env->open_xid; }
uint64_t env_open_xid(nx_t *) { return g_env->open_xid; }
// A volume without a base is its own base, so a caller gets a volume in both cases.
zemt_t *env_base(zemt_t *fs) { return vol(fs)->base ? vol(fs)->base->fs() : fs; }
bool env_unencrypted(zemt_t *fs) { return vol(fs)->unencrypted; }
bool env_unmounted(zemt_t *fs) { return vol(fs)->unmounted; }
crypto_state_t *env_crypto(zemt_t *fs) { return vol(fs)->crypto; }
int env_fs_get(nx_t *, uint64_t fs_oid, zemt_t **out);
void env_fs_release(zemt_t *fs) { vol(fs)->releases++; }

const obj_cache_services_t env_services = {
    env_get_mapping, env_set_mapping, env_delete_mapping,
    env_alloc, env_free, env_reserve, env_unreserve,
    env_is_current, env_open_xid,
    env_base, env_unencrypted, env_unmounted, env_crypto, env_fs_get, env_fs_release,
};

} // namespace

ObjCacheEnv::ObjCacheEnv(const ObjCacheEnvOptions &opt)
    : dev(opt.block_size, opt.block_count), open_xid(opt.open_xid), bs_(opt.block_size)
{
    g_env = this;
    // The old table is copied by value, so the destructor can put it back whatever is installed in
    // between.
    saved_ = *obj_cache_services();
    obj_cache_set_services(&env_services);
    // The map frees the blocks of removed records through this space manager and needs the block
    // size to turn a byte size into a block count.
    omap.sm = &sm;
    omap.block_size = opt.block_size;
    dev.set_writable(true);

    // From here on a failure leaves its code in setup_error and ends construction early. The
    // object still exists and nx stays null, so a test has to check setup_error before it uses the
    // container.
    setup_error = obj_cache_init(opt.buckets, opt.limit, &oc);
    if (setup_error)
        return;
    obj_class_t row{};
    setup_error = obj_class_lookup(OBJ_EPHEMERAL | OBJ_TYPE_NX_SUPERBLOCK, nullptr, &row);
    if (setup_error)
        return;
    nx_init_args_t args{};
    args.ia_dev_block_size = opt.block_size;
    args.ia_block_size = opt.block_size;
    args.ia_block_count = opt.block_count;
    args.ia_dev = dev.handle();
    // With open_xid 0 the container is still created, as of transaction 1, while the services go
    // on reporting that none is open.
    args.ia_next_xid = opt.open_xid ? opt.open_xid : 1;
    obj_t *o = nullptr;
    setup_error = obj_create_bootstrap(oc, OBJ_EPHEMERAL, NX_SUPERBLOCK_OID, &row, &args,
                                       opt.block_size, nullptr, args.ia_next_xid, &o);
    if (setup_error)
        return;
    nx = reinterpret_cast<nx_t *>(o);
    obj_cache_set_container(oc, nx);
}

ObjCacheEnv::~ObjCacheEnv()
{
    // The cache goes first, while the fake services are still installed and g_env is still set,
    // because destroying it may call them. The device, space manager and map are members and
    // outlive this body.
    teardown();
    obj_cache_set_services(&saved_);
    if (g_env == this)
        g_env = nullptr;
}

void ObjCacheEnv::teardown()
{
    // Clearing oc makes a second call do nothing, so a test may tear down early and the destructor
    // can still run.
    if (oc) {
        obj_cache_destroy(oc);
        oc = nullptr;
        nx = nullptr;
    }
}

ObjCacheEnv *ObjCacheEnv::current() { return g_env; }

FakeVolume *ObjCacheEnv::find_volume(uint64_t oid)
{
    for (auto &v : volumes)
        if (v.fv_obj.o_oid == oid)
            return &v;
    return nullptr;
}

FakeVolume *ObjCacheEnv::add_volume(uint64_t oid, bool unencrypted)
{
    // volumes is a deque, so adding at the end does not move earlier elements and the pointers
    // handed out before stay valid.
    FakeVolume &v = volumes.emplace_back();
    v.fv_obj.o_oid = oid;
    v.fv_obj.o_type = OBJ_TYPE_FS;
    v.unencrypted = unencrypted;
    return &v;
}

obj_class_t ObjCacheEnv::row(uint32_t storage, uint32_t subtype)
{
    obj_class_t r{};
    r.oc_type = OBJ_TYPE_BTREE_NODE | storage;
    r.oc_subtype = subtype;
    r.oc_default_size = 0;
    r.oc_mem_size = sizeof(obj_t);
    return r;
}

void ObjCacheEnv::put_image(uint64_t paddr, uint64_t oid, uint64_t xid, uint32_t type_flags,
                            uint32_t subtype, uint8_t fill, uint32_t size)
{
    if (!size)
        size = bs_;
    // The header overwrites the start of the filled buffer, and the check value comes last because
    // it covers every byte after the first 8, header fields included. Changing a field after that
    // would make the image fail verification.
    std::vector<uint8_t> buf(size, fill);
    obj_phys_t h{};
    h.o_oid = oid;
    h.o_xid = xid;
    h.o_type = type_flags;
    h.o_subtype = subtype;
    std::memcpy(buf.data(), &h, sizeof h);
    fletcher64_store(reinterpret_cast<obj_phys_t *>(buf.data()), buf.data() + 8, size - 8);
    dev.write_bytes(paddr * bs_, buf.data(), size);
}

uint64_t ObjCacheEnv::put_version(uint64_t oid, uint64_t xid, uint32_t type_flags, uint32_t subtype,
                                  uint8_t fill)
{
    // Taking the block from the allocator's own counter keeps later allocations off it, and
    // adopting it makes a later free of it count as valid. A second call with the same oid and xid
    // points the map at the new block.
    uint64_t paddr = sm.next++;
    sm.adopt(paddr, 1);
    put_image(paddr, oid, xid, type_flags, subtype, fill);
    omap.map[{oid, xid}] = FakeOmapVal{0, bs_, paddr};
    return paddr;
}

const char *ObjCacheEnv::check_image(uint64_t paddr, uint64_t oid, uint64_t xid, uint32_t size)
{
    if (!size)
        size = bs_;
    std::vector<uint8_t> buf(size);
    dev.read_bytes(paddr * bs_, buf.data(), size);
    auto *h = reinterpret_cast<obj_phys_t *>(buf.data());
    // The check value is tested first, so a damaged block is reported as such and not as a wrong
    // oid or xid.
    if (fletcher64_verify(h, buf.data() + 8, size - 8) != 0)
        return "bad check value";
    if (h->o_oid != oid)
        return "wrong o_oid";
    if (h->o_xid != xid)
        return "wrong o_xid";
    return nullptr;
}

namespace {

int env_fs_get(nx_t *, uint64_t fs_oid, zemt_t **out)
{
    *out = nullptr;
    // Lookups of unknown volumes are counted too; they return 2 and leave the output null.
    g_env->fs_get_calls++;
    FakeVolume *v = g_env->find_volume(fs_oid);
    if (!v)
        return 2;
    *out = v->fs();
    return 0;
}

} // namespace

} // namespace zemt_test
