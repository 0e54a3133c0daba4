#include "tests/support/spaceman_fixture.h"

#include <cstring>

#include "nx/core_bitmap.h"
#include "nx/spaceman_internal.h"
#include "nx/tree.h"
#include "nx/tx_standin.h"

namespace zemt_test {

namespace {

SpacemanEnv *g_env = nullptr;

// Volume handles in this environment are SmVolume objects passed as zemt_t pointers, so code must
// never read zemt_t fields through them.
SmVolume *vol(zemt_t *fs) { return reinterpret_cast<SmVolume *>(fs); }

// The environment has no object maps, so a mapping request fails plainly instead of returning a
// made-up address.
int no_get_mapping(void *, uint64_t, uint64_t, uint64_t *, uint32_t *, uint64_t *) { return ZE_ENOTSUP; }
int no_set_mapping(void *, uint64_t, uint64_t, uint32_t, uint32_t, uint64_t, uint64_t) { return ZE_ENOTSUP; }
int no_delete_mapping(void *, uint64_t, uint64_t, uint64_t, uint32_t, int, uint64_t) { return ZE_ENOTSUP; }
bool env_is_current(nx_t *nx, uint64_t xid) { return tx_xid_is_current(nx, xid); }
uint64_t env_open_xid(nx_t *nx) { return tx_open_xid(nx); }
zemt_t *env_base(zemt_t *fs) { return fs; }
bool env_true(zemt_t *) { return true; }
bool env_false(zemt_t *) { return false; }
crypto_state_t *env_crypto(zemt_t *) { return nullptr; }
int env_fs_get(nx_t *, uint64_t, zemt_t **out)
{
    *out = nullptr;
    return ZE_ENOENT;
}
void env_fs_release(zemt_t *) {}
int env_fs_space(zemt_t *fs, fs_space_fields_t *out)
{
    SmVolume *v = vol(fs);
    // Hands out the addresses of the fields, not their values, so writes through them land in the
    // test's SmVolume.
    out->fsf_reserve = &v->reserve;
    out->fsf_quota = &v->quota;
    out->fsf_alloc_count = &v->alloc_count;
    out->fsf_reserved = &v->reserved;
    return 0;
}
int env_fs_dirty(zemt_t *fs, uint64_t)
{
    vol(fs)->dirties++;
    return 0;
}

obj_cache_services_t make_services()
{
    // Starts from the defaults, so an entry not overridden here keeps its default behaviour.
    obj_cache_services_t s = obj_cache_default_services;
    s.omap_get_mapping = no_get_mapping;
    s.omap_set_mapping = no_set_mapping;
    s.omap_delete_mapping = no_delete_mapping;
    s.spaceman_alloc = spaceman_svc_alloc;
    s.spaceman_free = spaceman_svc_free;
    s.spaceman_reserve = spaceman_svc_reserve;
    s.spaceman_unreserve = spaceman_svc_unreserve;
    s.tx_xid_is_current = env_is_current;
    s.tx_open_xid = env_open_xid;
    s.fs_base = env_base;
    s.fs_unencrypted = env_true;
    s.fs_unmounted = env_false;
    s.fs_crypto_state = env_crypto;
    s.fs_get = env_fs_get;
    s.fs_release = env_fs_release;
    s.fs_space = env_fs_space;
    s.fs_space_dirty = env_fs_dirty;
    // Its volumes are not zemt_t objects: no record, map or modify entries.
    s.vol_fs_records = nullptr;
    s.fs_omap_state = nullptr;
    s.fs_modify = nullptr;
    return s;
}

} // namespace

SpacemanEnv::SpacemanEnv(const SpacemanEnvOptions &opt) : dev(opt.block_size, opt.block_count), bs_(opt.block_size)
{
    g_env = this;
    // Copied before the new table goes in, because the destructor restores from it. The new table
    // is in place before the cache is created.
    saved_ = *obj_cache_services();
    obj_cache_services_t s = make_services();
    obj_cache_set_services(&s);
    dev.set_writable(true);
    setup_error = obj_cache_init(0, 0, &oc);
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
    args.ia_next_xid = opt.format_xid;
    obj_t *o = nullptr;
    // The container is itself an object in the cache, so it is created first and attached to the
    // cache just afterwards.
    setup_error = obj_create_bootstrap(oc, OBJ_EPHEMERAL, NX_SUPERBLOCK_OID, &row, &args, opt.block_size, nullptr,
                                       args.ia_next_xid, &o);
    if (setup_error)
        return;
    nx = reinterpret_cast<nx_t *>(o);
    obj_cache_set_container(oc, nx);
    setup_error = tx_standin_attach(nx);
    if (!setup_error && opt.format)
        setup_error = format(opt.format_xid);
}

SpacemanEnv::~SpacemanEnv()
{
    if (oc) {
        if (nx)
            tx_standin_detach(nx);
        obj_cache_destroy(oc);
    }
    obj_cache_set_services(&saved_);
    if (g_env == this)
        g_env = nullptr;
}

int SpacemanEnv::format(uint64_t fx)
{
    // The layout is computed from the container's block count before any state changes, so a
    // failure here leaves the container untouched.
    int err = calc_metadata_params(bs_, nx->nx_raw->nx_block_count, 0, &mp);
    if (err)
        return err;
    nx->nx_formatting = 1;
    nx->nx_raw->nx_next_xid = fx;
    err = spaceman_create(nx, &mp, nullptr, fx, &sm_oid);
    if (!err) {
        nx->nx_raw->nx_spaceman_oid = sm_oid;
        obj_cache_flush(oc, 0, 0);
    }
    // Cleared on failure as well, and not before the flush, so the new space manager is written
    // while the container still counts as being formatted.
    nx->nx_formatting = 0;
    nx->nx_raw->nx_next_xid = fx + 1;
    return err;
}

spaceman_t *SpacemanEnv::sm()
{
    spaceman_t *s = nullptr;
    if (spaceman_get(nx, &s))
        return nullptr;
    // The reference is dropped before returning, so callers borrow the pointer: they must not
    // release it or keep it across load_image, which purges the cache.
    obj_release(&s->sm_obj);
    return s;
}

int SpacemanEnv::begin(uint64_t x, bool hook)
{
    xid = x;
    tx_standin_set_open(nx, x);
    // Keeps the next transaction one above the open one; reload relies on this to find the last
    // transaction used.
    nx->nx_raw->nx_next_xid = x + 1;
    return hook ? spaceman_tx_start(nx, x) : 0;
}

int SpacemanEnv::commit()
{
    uint32_t failed = obj_cache_flush(oc, 0, 0);
    xid = 0;
    tx_standin_set_open(nx, 0);
    return failed ? ZE_EIO : 0;
}

namespace {
std::vector<uint8_t> g_last_image;
}

std::vector<uint8_t> SpacemanEnv::image()
{
    spaceman_t *s = sm();
    auto *b = static_cast<uint8_t *>(s->sm_obj.o_phys);
    return std::vector<uint8_t>(b, b + s->sm_obj.o_size);
}

int SpacemanEnv::load_image(std::vector<uint8_t> img, uint64_t ckp_xid)
{
    // Drop the cached space manager and everything else but the container.
    nx->nx_spaceman = nullptr;
    obj_cache_purge(oc, 0);
    auto *h = reinterpret_cast<obj_phys_t *>(img.data());
    // These header fields are rewritten to match the load below, so changes that a mutation made
    // to them are lost.
    h->o_oid = sm_oid;
    h->o_xid = ckp_xid;
    h->o_type = OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN;
    h->o_subtype = 0;
    // The checksum covers everything after its own first 8 bytes, so it must come after the last
    // change to the image.
    fletcher64_store(h, img.data() + 8, img.size() - 8);
    uint64_t at = nx->nx_raw->nx_xp_data_base;
    dev.write_bytes(at * bs_, img.data(), img.size());
    obj_class_t row{};
    obj_class_lookup(OBJ_EPHEMERAL | OBJ_TYPE_SPACEMAN, nullptr, &row);
    row.oc_type |= OBJ_EPHEMERAL;
    obj_t *o = nullptr;
    int err = obj_load_ephemeral(oc, 0, sm_oid, &row, static_cast<uint32_t>(img.size()), at, ckp_xid, &o);
    if (err)
        return err;
    // The reference from the load stays with the container. After a failed load the pointer
    // remains null.
    nx->nx_spaceman = reinterpret_cast<spaceman_t *>(o);
    return 0;
}

int SpacemanEnv::reload(void (*mutate)(spaceman_phys_t *, uint32_t, void *), void *ctx)
{
    int err = commit();
    if (err)
        return err;
    std::vector<uint8_t> img = image();
    // The transaction last begun: after begin(5) the next is 6, so the image is stamped with 5.
    uint64_t ckp = nx->nx_raw->nx_next_xid - 1;
    if (mutate)
        mutate(reinterpret_cast<spaceman_phys_t *>(img.data()), static_cast<uint32_t>(img.size()), ctx);
    return load_image(std::move(img), ckp);
}

SmVolume *SpacemanEnv::add_volume(uint64_t oid)
{
    SmVolume &v = volumes.emplace_back();
    v.obj.o_oid = oid;
    v.obj.o_type = OBJ_TYPE_FS;
    v.obj.o_cache = oc;
    return &v;
}

bool SpacemanEnv::block_in_use(uint64_t b)
{
    int st = 0;
    uint64_t fc = 0;
    spaceman_t *s = sm();
    spaceman_check_allocation_status_internal(nx, s, 2, b, 1, &st, &fc);
    // The query covers one block, so a free count of 0 means that block is taken.
    return fc == 0;
}

std::string SpacemanEnv::check_counts()
{
    spaceman_t *s = sm();
    spaceman_phys_t *p = sm_phys(s);
    const spaceman_device_t *sd = &p->sm_dev[SM_DEV_MAIN];
    uint64_t total_free = 0;
    for (uint32_t c = 0; c < sd->sd_cib_count; c++) {
        uint64_t addr = 0;
        if (smi::cib_addr(nx, s, SM_DEV_MAIN, c, &addr))
            return "cannot find cib " + std::to_string(c);
        obj_class_t row{};
        obj_class_lookup(OBJ_TYPE_SPACEMAN_CIB, nullptr, &row);
        row.oc_type |= OBJ_PHYSICAL;
        obj_t *cib = nullptr;
        if (obj_get(oc, 0, addr, &row, nullptr, bs_, nullptr, 0, 0, 0, &cib))
            return "cannot read cib " + std::to_string(c);
        auto *cp = static_cast<cib_phys_t *>(cib->o_phys);
        for (uint32_t e = 0; e < cp->cib_chunk_info_count; e++) {
            chunk_info_t *ci = &cib_entries(cp)[e];
            // Chunks are numbered across all cibs: with 100 chunks per cib, entry 5 of cib 2 is
            // chunk 205.
            uint64_t chunk = uint64_t(c) * p->sm_cib_chunks + e;
            uint64_t len = ci_blocks(ci);
            uint64_t fr = len;
            std::vector<uint64_t> bits(bs_ / 8, 0);
            // A chunk without a bitmap address is entirely free, which the zeroed bits and fr =
            // len express without reading a block.
            if (ci->ci_bitmap_addr) {
                obj_class_t br{};
                br.oc_type = OBJ_PHYSICAL | OBJ_NOHEADER;
                br.oc_mem_size = sizeof(obj_t);
                obj_t *bm = nullptr;
                if (obj_get(oc, 0, ci->ci_bitmap_addr, &br, nullptr, bs_, nullptr, 0, 0, 0, &bm)) {
                    obj_release(cib);
                    return "cannot read bitmap of chunk " + std::to_string(chunk);
                }
                std::memcpy(bits.data(), bm->o_phys, bs_);
                obj_release(bm);
                // Counts clear bits, which stand for free blocks, and stops at len, so bits past
                // the end of a short chunk do not count.
                fr = bitmap_count_bits(bits.data(), 0, 0, len);
            }
            if (ci_free(ci) != fr) {
                obj_release(cib);
                return "chunk " + std::to_string(chunk) + " free count " + std::to_string(ci_free(ci)) +
                       " bitmap " + std::to_string(fr);
            }
            total_free += fr;
            uint32_t w = s->sm_summary[SM_DEV_MAIN][chunk];
            uint64_t rs = 0, rl = 0;
            if (len)
                bitmap_find_clear_run(bits.data(), int64_t(len), 0, len, &rs, &rl);
            // The summary may overstate the longest free run but not understate it, or a search
            // relying on it could pass over a chunk that has room.
            if ((w & SM_SUM_RUN_MASK) < rl) {
                obj_release(cib);
                return "chunk " + std::to_string(chunk) + " summary below its longest run";
            }
        }
        obj_release(cib);
    }
    // Last, the per-chunk counts, each already matched to its bitmap, must add up to the device's
    // total.
    if (total_free != sd->sd_free_count)
        return "device free count " + std::to_string(sd->sd_free_count) + " bitmaps " + std::to_string(total_free);
    return "";
}

std::vector<SpacemanEnv::Entry> SpacemanEnv::queue_entries(uint32_t q)
{
    std::vector<Entry> out;
    obj_t *t = nullptr;
    if (spaceman_fq_tree_get(nx, sm(), q, 0, 0, &t) || !t)
        return out;
    spaceman_free_queue_key_t k{0, 0};
    bool first = true;
    for (;;) {
        // The lookup takes buffer sizes in and gives actual lengths back, so both are set anew on
        // each pass.
        uint32_t klen = sizeof k, vlen = 8;
        uint64_t v = 0;
        // The lookup writes the found key into k, so each later step asks for the key after it;
        // the first accepts an equal key so that (0, 0) is not missed.
        int err = first ? tree_lookup_ge(t, 0, &k, &klen, sizeof k, &v, &vlen, nullptr)
                        : tree_lookup_gt(t, 0, &k, &klen, sizeof k, &v, &vlen, nullptr);
        first = false;
        if (err)
            break;
        // An entry without an 8-byte value stands for a single block: one entry with value 3 and
        // one without a value make queue_sum return 4.
        out.push_back({k.sfqk_xid, k.sfqk_paddr, vlen == 8 ? v : 1, vlen});
    }
    obj_release(t);
    return out;
}

uint64_t SpacemanEnv::queue_sum(uint32_t q)
{
    uint64_t n = 0;
    for (const Entry &e : queue_entries(q))
        n += e.count;
    return n;
}

} // namespace zemt_test
