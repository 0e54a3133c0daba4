// Model-based run of the object cache: random creates, gets, modifications,
// releases, deletions, flushes, transactions and clock steps over virtual,
// physical and ephemeral objects, checked against a plain model and against
// the fake object map and space manager after every flush.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "nx/core_util.h"
#include "nx/obj/obj_cache.h"
#include "tests/common/test_env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_objcache_env.h"
#include "tests/support/fake_objcache_logs.h"

using namespace zemt_test;

namespace {

// Each step draws a random operation, applies it to the real cache and records the expected result
// in a map of model objects keyed by tag. Reads compare the cached image with the model at once,
// while full flushes compare the disk, the object map and the space manager with it. The random
// generator, the open transaction id and the model map are shared by all operations, so a seed
// fixes the order of draws. A run must end with finish(), which gives back the held references
// before tearing the environment down.
enum Kind { VIRT, PHYS, EPH };

struct ModelObj {
    Kind kind;
    uint64_t oid;       // current identifier (physical objects move)
    uint64_t tag;       // stable name, stored in the image
    uint64_t content;   // last value written into the image
    // One entry per reference still owed to the cache, at most three; each needs exactly one
    // obj_release.
    std::vector<obj_t *> held;
};

// The two fields are adjacent 8-byte words, which lets check_disk read both with a single 16-byte
// read at TAG_OFF.
constexpr uint32_t TAG_OFF = 64, CONTENT_OFF = 72;

uint64_t load64(const obj_t *o, uint32_t off)
{
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(o->o_phys) + off, 8);
    return v;
}

void store64(obj_t *o, uint32_t off, uint64_t v)
{
    std::memcpy(static_cast<uint8_t *>(o->o_phys) + off, &v, 8);
}

class Model {
public:
    Model(uint64_t seed) : rng_(seed)
    {
        ObjCacheEnvOptions opt;
        opt.limit = 200;            // throttle and at-limit recycling both happen
        opt.block_count = 1 << 20;
        env_ = std::make_unique<ObjCacheEnv>(opt);
        rows_[VIRT] = ObjCacheEnv::row(0);
        rows_[PHYS] = ObjCacheEnv::row(OBJ_PHYSICAL);
        rows_[EPH] = ObjCacheEnv::row(OBJ_EPHEMERAL);
    }

    ObjCacheEnv &env() { return *env_; }

    // The thresholds are cumulative: r = 70 falls in 65..74 and releases a reference, a 10% share.
    // An empty model always creates, because the other operations dereference the result of any()
    // without a null check.
    void step()
    {
        unsigned r = pick(100);
        if (r < 20 || objs_.empty())
            create();
        else if (r < 40)
            get();
        else if (r < 65)
            modify();
        else if (r < 75)
            release_one();
        else if (r < 81)
            remove();
        else if (r < 85)
            flush(32);
        else if (r < 87)
            flush(0);
        else if (r < 89)
            next_transaction();
        else if (r < 90)
            burst();
        else
            clock_.advance_s(pick(13));
    }

    // References go back first, and the model entries stay in place because the last flush(0)
    // still compares the disk with them. The space counters are read only after teardown.
    void finish()
    {
        for (auto &[tag, m] : objs_)
            for (obj_t *o : m.held)
                obj_release(o);
        for (auto &[tag, m] : objs_)
            m.held.clear();
        flush(0);
        env_->teardown();
        EXPECT_EQ(env_->sm.reserved, 0);
        EXPECT_EQ(env_->sm.errors, 0u);
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    uint64_t xid() const { return env_->open_xid; }

    // The pointer stays valid while other objects are added, since std::map does not move its
    // nodes.
    ModelObj *any()
    {
        if (objs_.empty())
            return nullptr;
        auto it = objs_.begin();
        std::advance(it, pick(static_cast<unsigned>(objs_.size())));
        return &it->second;
    }

    // A referenced instance of m through the cache; checks its image.
    obj_t *fetch(ModelObj &m, uint32_t flags)
    {
        obj_t *o = nullptr;
        int err = obj_get(env_->oc, flags, m.oid, &rows_[m.kind], nullptr, 0, nullptr, 0, 0, xid(), &o);
        // A non-fatal check is needed here, as gtest's ASSERT macros cannot be used in a function
        // that returns a value.
        EXPECT_EQ(err, 0) << "tag " << m.tag;
        if (err)
            return nullptr;
        EXPECT_EQ(load64(o, TAG_OFF), m.tag);
        EXPECT_EQ(load64(o, CONTENT_OFF), m.content) << "tag " << m.tag;
        return o;
    }

    void keep_or_release(ModelObj &m, obj_t *o)
    {
        if (pick(4) == 0 && m.held.size() < 3)
            m.held.push_back(o);
        else
            obj_release(o);
    }

    void create()
    {
        // The cap is twice the cache limit of 200, so the model can outgrow the cache. At the cap
        // the step does nothing.
        if (objs_.size() >= 400)
            return;
        // The second pick is a fresh draw, so the shares are 50% virtual, 40% physical (half of 8
        // in 10) and 10% ephemeral.
        Kind k = static_cast<Kind>(pick(10) < 5 ? VIRT : pick(10) < 8 ? PHYS : EPH);
        obj_t *o = nullptr;
        ASSERT_EQ(obj_create(env_->oc, 0, 0, &rows_[k], nullptr, 0, nullptr, xid(), &o), 0);
        ModelObj m{k, o->o_oid, ++tags_, rng_(), {}};
        store64(o, TAG_OFF, m.tag);
        store64(o, CONTENT_OFF, m.content);
        ASSERT_EQ(obj_dirty(o, xid(), 0), 0);
        // This must precede the emplace, which copies m; a reference pushed afterwards would be
        // missing from the stored entry.
        keep_or_release(m, o);
        objs_.emplace(m.tag, m);
    }

    void get()
    {
        ModelObj *m = any();
        if (obj_t *o = fetch(*m, 0))
            keep_or_release(*m, o);
    }

    void modify()
    {
        ModelObj *m = any();
        obj_t *o = fetch(*m, OBJ_GET_MODIFY | OBJ_GET_RELOCATE);
        if (!o)
            return;
        // A physical object may have moved to another block, and later lookups must use its new
        // identifier.
        m->oid = o->o_oid;
        m->content = rng_();
        store64(o, CONTENT_OFF, m->content);
        ASSERT_EQ(obj_dirty(o, xid(), 0), 0);
        keep_or_release(*m, o);
    }

    // Enough changes at once for the flush throttle to start partial flushes.
    void burst()
    {
        for (int i = 0; i < 90; i++) {
            if (pick(2))
                create();
            else
                modify();
        }
    }

    void release_one()
    {
        ModelObj *m = any();
        if (m->held.empty())
            return;
        obj_release(m->held.back());
        m->held.pop_back();
    }

    void remove()
    {
        ModelObj *m = any();
        // Only objects without held references are deleted, so no pointer in the model outlives
        // its object.
        if (!m->held.empty())
            return;
        obj_t *o = fetch(*m, 0);
        if (!o)
            return;
        obj_delete(o, xid());
        obj_invalidate(o);
        obj_release(o);
        if (m->kind == VIRT) {
            obj_t *gone = nullptr;
            // The error 2 is ENOENT: a deleted virtual object must no longer be found under its
            // old identifier.
            EXPECT_EQ(obj_get(env_->oc, 0, m->oid, &rows_[VIRT], nullptr, 0, nullptr, 0, 0, xid(), &gone), 2);
        }
        objs_.erase(m->tag);
    }

    void flush(uint32_t count)
    {
        ObjCacheEnv &e = *env_;
        if (count == 0 && pick(5) == 0 && e.oc->oc_dirty_count + e.oc->oc_phys_dirty_count) {
            // One write of this flush fails; the next flush finishes the job.
            uint64_t next = e.dev.calls(DevOp::Write) + 1;
            // With 10 writes done so far, next is 11 and the fault lands on write 11 to 14. A
            // flush with fewer writes never reaches it, hence the check for at most one failure
            // rather than exactly one.
            e.dev.fail(DevOp::Write, next + pick(4), 5);
            uint32_t failed = obj_cache_flush(e.oc, 0, 0);
            EXPECT_LE(failed, 1u);
            // An unreached fault would otherwise stay armed and break the flush below, which must
            // succeed.
            e.dev.clear_faults();
        }
        EXPECT_EQ(obj_cache_flush(e.oc, count, 0), 0u);
        if (count == 0)
            check_disk();
    }

    void next_transaction()
    {
        // All changes are written under the current transaction id before the next one opens.
        flush(0);
        env_->open_xid++;
    }

    // After a full flush every object is on disk as the model says.
    void check_disk()
    {
        ObjCacheEnv &e = *env_;
        EXPECT_EQ(e.oc->oc_dirty_count + e.oc->oc_phys_dirty_count, 0u);
        EXPECT_EQ(e.sm.errors, 0u);
        std::set<uint64_t> blocks;
        std::map<uint64_t, uint64_t> newest;  // oid -> block
        for (const auto &[k, v] : e.omap.map) {
            EXPECT_TRUE(blocks.insert(v.paddr).second) << "block " << v.paddr << " mapped twice";
            EXPECT_EQ(e.check_image(v.paddr, k.first, k.second), nullptr);
            // Later entries for the same oid overwrite earlier ones, leaving the last in map order
            // to compare with the model.
            newest[k.first] = v.paddr;
        }
        // Starts with every mapped block, older versions included, and gains the physical objects'
        // blocks in the loop.
        std::set<uint64_t> live = blocks;
        size_t virt = 0;
        for (const auto &[tag, m] : objs_) {
            uint64_t paddr;
            // Ephemeral objects are not looked up on disk and do not count towards virt.
            if (m.kind == EPH)
                continue;
            if (m.kind == VIRT) {
                virt++;
                auto it = newest.find(m.oid);
                ASSERT_NE(it, newest.end()) << "tag " << tag;
                paddr = it->second;
            } else {
                paddr = m.oid;
                EXPECT_TRUE(live.insert(paddr).second) << "physical block also mapped";
            }
            uint64_t v[2];
            e.dev.read_bytes(paddr * e.block_size() + TAG_OFF, v, sizeof v);
            EXPECT_EQ(v[0], tag);
            EXPECT_EQ(v[1], m.content) << "tag " << tag;
        }
        // Catches mappings left behind by deleted virtual objects.
        EXPECT_EQ(newest.size(), virt);
        // Exact equality finds both leaked blocks and blocks freed too early: four mapped blocks
        // and two physical ones require exactly those six to be live.
        EXPECT_EQ(e.sm.live, live);
        EXPECT_EQ(e.sm.allocated_blocks - e.sm.freed_blocks, e.sm.live.size());
    }

    std::mt19937_64 rng_;
    // Declared before env_, so it is destroyed after it.
    FakeClock clock_;
    std::unique_ptr<ObjCacheEnv> env_;
    // Indexed by Kind, so the enumerators must stay 0 to 2.
    obj_class_t rows_[3];
    std::map<uint64_t, ModelObj> objs_;
    uint64_t tags_ = 0;
};

TEST(ObjCacheModel, RandomOperationsAgainstAModel)
{
    const unsigned runs = 4, steps = 2500 * zemt_test::scale();
    for (unsigned run = 0; run < runs; run++) {
        // A failure in run 2 with base seed 7 reports seed 9; starting with base seed 9 repeats it
        // as run 0.
        uint64_t seed = zemt_test::seed() + run;
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        // Sampled outside the inner block, so the comparison happens after the model and its
        // environment are destroyed.
        int64_t bytes0 = core_alloc_bytes();
        {
            Model m(seed);
            ASSERT_EQ(m.env().setup_error, 0);
            objcache_test::Logs quiet;
            for (unsigned i = 0; i < steps && !testing::Test::HasFatalFailure(); i++)
                m.step();
            m.finish();
        }
        EXPECT_EQ(core_alloc_bytes(), bytes0);
        if (testing::Test::HasFailure())
            break;
    }
}

} // namespace
