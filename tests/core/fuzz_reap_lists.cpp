// Hostile reapers and reap lists. The input overlays the reaper's fields
// and up to three reap lists of a real chain; link words below 4 name the
// chain's own lists, so cycles are easy to reach. Both validators run on
// the images; whatever passes them is walked by the checkpoint traversal
// and the fix-up and then run by the reaper.
#include <cstdint>
#include <cstring>
#include <vector>

#include "nx/core_util.h"
#include "nx/nx.h"
#include "nx/reaper.h"
#include "nx/tx_standin.h"
#include "tests/support/omap_fixture.h"

namespace {

void silent(void *, int, const char *) {}

obj_t *list_obj(zemt_test::OmapEnv &e, uint64_t oid)
{
    obj_class_t row;
    obj_class_lookup(OBJ_TYPE_NX_REAP_LIST, nullptr, &row);
    obj_t *l = nullptr;
    if (obj_get(e.env.oc, OBJ_EPHEMERAL, oid, &row, nullptr, e.env.block_size(), nullptr, 0, 0, 0, &l))
        return nullptr;
    obj_release(l);
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    core_set_log_sink(silent, nullptr);
    if (size < 1 + 80)
        return 0;
    constexpr uint32_t bs = 4096;
    // The validators over bare images first.
    {
        std::vector<uint8_t> img(bs, 0);
        std::memcpy(img.data() + 32, data + 1, 80);
        nx_reaper_phys_validate(reinterpret_cast<reaper_phys_t *>(img.data()), bs);
        std::memcpy(img.data() + 32, data + 1, size - 1 < bs - 32 ? size - 1 : bs - 32);
        nx_reap_list_phys_validate(reinterpret_cast<reap_list_phys_t *>(img.data()), bs);
    }

    zemt_test::ObjCacheEnvOptions opt;
    opt.block_count = 4096;
    zemt_test::OmapEnv e(opt);
    if (e.env.setup_error || e.make_reaper())
        return 0;
    unsigned nlists = 1 + data[0] % 3;
    // A real chain of nlists lists: enough adds to spill into each.
    uint64_t x = e.begin(), id = 0;
    uint32_t per = (bs - 64) / 40 / 2;
    for (unsigned i = 0; i < (nlists - 1) * per + 1; i++)
        if (nx_reaper_add(e.nx(), OBJ_PHYSICAL | OBJ_TYPE_BTREE, bs, 0, 2000 + i, x, 0, &id))
            break;
    e.end();
    nx_reaper_t *r = e.reaper();
    if (!r)
        return 0;
    std::vector<uint64_t> lists;
    for (uint64_t o = r->nr_phys->nr_list_head; o && lists.size() < 3;) {
        lists.push_back(o);
        obj_t *l = list_obj(e, o);
        o = l ? static_cast<reap_list_phys_t *>(l->o_phys)->nrl_next : 0;
    }
    auto link = [&](uint64_t v) { return v < 4 ? (v < lists.size() ? lists[v] : 0) : v; };

    // The reaper's fields, as a checkpoint would hand them over.
    std::vector<uint8_t> rimg(static_cast<uint8_t *>(r->nr_obj.o_phys), static_cast<uint8_t *>(r->nr_obj.o_phys) + bs);
    std::memcpy(rimg.data() + 32, data + 1, 80);
    auto *rp = reinterpret_cast<reaper_phys_t *>(rimg.data());
    rp->nr_list_head = link(rp->nr_list_head);
    rp->nr_list_tail = link(rp->nr_list_tail);
    rp->nr_cur_oid = 0;
    if (nx_reaper_phys_validate(rp, bs))
        return 0;
    std::memcpy(r->nr_obj.o_phys, rimg.data(), bs);
    r->nr_state = static_cast<uint8_t *>(r->nr_obj.o_phys) + bs - rp->nr_state_size;

    const uint8_t *p = data + 81;
    size_t left = size - 81;
    size_t chunk = left / lists.size();
    for (size_t i = 0; i < lists.size() && chunk; i++, p += chunk) {
        obj_t *l = list_obj(e, lists[i]);
        if (!l)
            return 0;
        std::vector<uint8_t> img(static_cast<uint8_t *>(l->o_phys), static_cast<uint8_t *>(l->o_phys) + bs);
        std::memcpy(img.data() + 32, p, chunk < bs - 32 ? chunk : bs - 32);
        auto *lp = reinterpret_cast<reap_list_phys_t *>(img.data());
        lp->nrl_next = link(lp->nrl_next);
        if (nx_reap_list_phys_validate(lp, bs))
            continue; // a load would refuse it: keep the list as it was
        std::memcpy(l->o_phys, img.data(), bs);
    }

    tx_standin_checkpoint_reset(0, 0);
    nx_reaper_checkpoint_traverse(e.nx(), nullptr, r, 2);
    nx_reaper_checkpoint_fixup(e.nx(), r, 0);
    nx_reaper(e.nx(), r->nr_phys->nr_next_id);
    return 0;
}
