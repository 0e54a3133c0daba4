// The reaper with a scripted object class: queue order, reap identifiers,
// the call-again contract and its state buffer, modes, failures, list
// growth and shrinking, busy and stopped reapers, and damaged lists.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "nx/nx.h"
#include "nx/reaper.h"
#include "nx/tx.h"
#include "nx/tx_standin.h"
#include "tests/support/omap_fixture.h"

using namespace zemt_test;

namespace {

// Puts a made-up object class in front of the real class table, so that the reaper calls
// scripted_reap, which logs each call and answers from a script. A test makes a Reaper, creates
// objects, queues them with add or the sub-object call, runs nx_reaper up to a reap identifier,
// and compares the logged calls and the reaper's own structures with what it expects. The callback
// reaches its script through the global g_script, so only one Reaper may exist at a time. Some
// tests instead damage the live lists or a bare buffer and expect status 92.
constexpr uint32_t kScripted = 0x7e;
constexpr uint32_t kType = OBJ_PHYSICAL | kScripted;

struct Call {
    uint64_t oid;
    uint32_t mode;
    uint64_t xid;
    uint32_t seen;      // the counter the state buffer held on entry
    uint32_t state_size;
};

// The reap callback has no argument for test data, so it finds the script through g_script, which
// the Reaper constructor sets and its destructor clears.
struct Script {
    std::vector<Call> calls;
    std::map<uint64_t, std::vector<int>> answers; // per oid, in order; then 0
    std::function<void(uint64_t oid, uint64_t xid)> during;
} *g_script = nullptr;

// Uses the first four bytes of the state buffer as a call counter: it logs the value found and
// stores it plus one. A buffer that was zeroed or swapped between two calls therefore shows up as
// a wrong "seen" value.
int scripted_reap(obj_t *o, uint32_t mode, void *state, uint32_t size, uint64_t xid)
{
    uint32_t seen;
    std::memcpy(&seen, state, 4);
    g_script->calls.push_back({obj_oid(o), mode, xid, seen, size});
    seen++;
    std::memcpy(state, &seen, 4);
    // Runs while the reap is still in progress and before its answer is taken, so a test can queue
    // more work from inside the call.
    if (g_script->during)
        g_script->during(obj_oid(o), xid);
    // An object without a script gets an empty list here and so answers 0. Answers {36, 36, 36}
    // give 36 three times and then 0, which makes four calls.
    auto &a = g_script->answers[obj_oid(o)];
    if (a.empty())
        return 0;
    int r = a.front();
    a.erase(a.begin());
    return r;
}

int scripted_lookup(uint32_t type, uint32_t *tio, obj_class_t *out)
{
    // Other types go to the real table, so the reaper's own objects and lists keep their normal
    // classes.
    if ((type & OBJ_TYPE_MASK) != kScripted)
        return obj_class_lookup(type, tio, out);
    *out = obj_class_t{kType, 0, 4096, sizeof(obj_t), nullptr, nullptr, nullptr, scripted_reap};
    if (tio)
        *tio = type;
    return 0;
}

// The destructor clears g_script before the environment is torn down, so no scripted reap may run
// during the teardown.
struct Reaper {
    OmapEnv e;
    Script script;
    Reaper()
    {
        g_script = &script;
        EXPECT_EQ(e.make_reaper(), 0);
        e.nx()->nx_class_lookup = scripted_lookup;
    }
    ~Reaper() { g_script = nullptr; }
    // An object of the scripted class at its own block.
    uint64_t object()
    {
        // The block number also serves as the object's identifier, and it is the value the tests
        // pass to add and find again in the log.
        uint64_t p = e.new_block();
        e.env.put_image(p, p, 1, kType, 0);
        return p;
    }
    // Queues one object in a transaction of its own and returns its reap identifier. Tests that
    // need many entries, or flags on a sub-object, open the transaction themselves.
    uint64_t add(uint64_t oid, uint32_t flags = 0)
    {
        uint64_t x = e.begin(), id = 0;
        EXPECT_EQ(nx_reaper_add(e.nx(), kType, e.env.block_size(), 0, oid, x, flags, &id), 0);
        e.end();
        return id;
    }
    reaper_phys_t *phys() { return e.reaper()->nr_phys; }
    // Returns the list without a reference held for the caller. The pointer is good only while
    // that list exists, so it must not be kept across a run of nx_reaper that may empty and delete
    // the list.
    obj_t *list(uint64_t oid)
    {
        obj_class_t row;
        obj_class_lookup(OBJ_TYPE_NX_REAP_LIST, nullptr, &row);
        obj_t *l = nullptr;
        EXPECT_EQ(obj_get(e.env.oc, OBJ_EPHEMERAL, oid, &row, nullptr, e.env.block_size(), nullptr, 0, 0, 0, &l), 0);
        obj_release(l); // ephemeral objects stay cached
        return l;
    }
    reap_list_phys_t *lp(uint64_t oid) { return static_cast<reap_list_phys_t *>(list(oid)->o_phys); }
    reap_list_entry_t *ents(uint64_t oid)
    {
        // Entries start 64 bytes into the block and take 40 bytes each. A 4096-byte block thus
        // holds (4096 - 64) / 40 = 100 of them, with indexes 0 to 99.
        return reinterpret_cast<reap_list_entry_t *>(static_cast<uint8_t *>(list(oid)->o_phys) + 64);
    }
    std::vector<uint64_t> order() const
    {
        std::vector<uint64_t> v;
        for (auto &c : script.calls)
            v.push_back(c.oid);
        return v;
    }
};

} // namespace

TEST(ReaperLists, ConsecutiveIdsAndTargetAfterFirstEntry)
{
    Reaper r;
    uint64_t a = r.object(), b = r.object();
    uint64_t ia = r.add(a), ib = r.add(b);
    EXPECT_EQ(ia, 1u);
    EXPECT_EQ(ib, 2u);
    // The run stops as soon as identifier 1 is complete, so b stays queued until the next call
    // asks for 2.
    EXPECT_EQ(nx_reaper(r.e.nx(), ia), 0);
    EXPECT_EQ(r.order(), std::vector<uint64_t>{a});
    EXPECT_EQ(r.phys()->nr_done_id, 1u);
    EXPECT_EQ(nx_reaper(r.e.nx(), ib), 0);
    EXPECT_EQ(r.order(), (std::vector<uint64_t>{a, b}));
    EXPECT_EQ(r.phys()->nr_done_id, 2u);
    EXPECT_EQ(nx_reaper(r.e.nx(), ib), 0);   // reached already
    EXPECT_EQ(nx_reaper(r.e.nx(), ib + 1), 2); // nothing left
    EXPECT_EQ(r.phys()->nr_next_id, 3u);
}

// Three "call again" answers: four calls, each in a transaction of its own,
// one state buffer zeroed only before the first.
TEST(ReaperLists, CallAgainKeepsStateAcrossTransactions)
{
    Reaper r;
    uint64_t a = r.object();
    r.script.answers[a] = {36, 36, 36};
    uint64_t id = r.add(a);
    ASSERT_EQ(nx_reaper(r.e.nx(), id), 0);
    ASSERT_EQ(r.script.calls.size(), 4u);
    // The counter reads 0, 1, 2, 3 over the four calls. The buffer is what remains of the block
    // after 112 bytes, rounded down to a multiple of four: 3984 for a 4096-byte block.
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(r.script.calls[i].seen, i);
        EXPECT_EQ(r.script.calls[i].state_size, (r.e.env.block_size() - 112) & ~3u);
        if (i) {
            EXPECT_GT(r.script.calls[i].xid, r.script.calls[i - 1].xid);
        }
    }
    // Once the object has answered 0, nothing may be left that would make the next run resume it.
    EXPECT_EQ(r.phys()->nr_flags & NR_CONTINUE, 0u);
    EXPECT_EQ(r.phys()->nr_cur_oid, 0u);
}

TEST(ReaperLists, SubObjectQueuedWhileCurrentIsReapedNext)
{
    Reaper r;
    uint64_t a = r.object(), b = r.object(), s = r.object();
    r.script.answers[a] = {36};
    bool queued = false;
    r.script.during = [&](uint64_t oid, uint64_t xid) {
        // The object is called twice because of its answer 36; the flag keeps the second call from
        // queuing the sub-object again. The add uses the xid of the running reap instead of
        // opening another transaction.
        if (oid == a && !queued) {
            queued = true;
            EXPECT_EQ(nx_reaper_add_sub_object(r.e.nx(), kType, r.e.env.block_size(), 0, s, xid, 0), 0);
        }
    };
    r.add(a);
    uint64_t ib = r.add(b);
    ASSERT_EQ(nx_reaper(r.e.nx(), ib), 0);
    // The sub-object waits until a is finished, but goes ahead of b, which was queued earlier.
    EXPECT_EQ(r.order(), (std::vector<uint64_t>{a, a, s, b}));
}

TEST(ReaperLists, ModesOfTwoPassAndCleaning)
{
    struct {
        uint32_t flags;
        bool sub;
        std::vector<uint32_t> modes;
    } rows[] = {
        {0, false, {0}},
        {NX_REAPER_TWO_PASS, false, {0, 1}},
        {NX_REAPER_CLEANING, false, {2}},
        {NX_REAPER_TWO_PASS | NX_REAPER_CLEANING, false, {2, 3}},
        {0, true, {0}},
        {NX_REAPER_TWO_PASS, true, {0, 1}},
        {NX_REAPER_TWO_PASS | NX_REAPER_CLEANING, true, {2, 3}},
    };
    // The low bit of the mode marks the second pass and the next bit marks cleaning. Two passes
    // give 0 then 1, cleaning alone gives 2, and both flags together give 2 then 3.
    for (auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.flags << " " << row.sub);
        Reaper r;
        uint64_t a = r.object();
        uint64_t x = r.e.begin(), id = 0;
        if (row.sub)
            ASSERT_EQ(nx_reaper_add_sub_object(r.e.nx(), kType, r.e.env.block_size(), 0, a, x, row.flags), 0);
        else
            ASSERT_EQ(nx_reaper_add(r.e.nx(), kType, r.e.env.block_size(), 0, a, x, row.flags, &id), 0);
        r.e.end();
        // A sub-object takes no reap identifier. Target 1 is then never reached, so the run works
        // through the whole queue and ends with 2, while a normal add reaches its target and
        // returns 0.
        EXPECT_EQ(nx_reaper(r.e.nx(), row.sub ? 1 : id), row.sub ? 2 : 0);
        std::vector<uint32_t> modes;
        for (auto &c : r.script.calls)
            modes.push_back(c.mode);
        EXPECT_EQ(modes, row.modes);
    }
}

// A reap that fails is dropped; its completion still completes.
TEST(ReaperLists, FailingReapIsDroppedAndCompleted)
{
    Reaper r;
    uint64_t a = r.object(), b = r.object();
    r.script.answers[a] = {5};
    uint64_t ia = r.add(a);
    uint64_t ib = r.add(b);
    // The error 5 from the callback does not come back to the caller: the run returns 0 and the
    // identifier counts as done.
    EXPECT_EQ(nx_reaper(r.e.nx(), ia), 0);
    EXPECT_EQ(r.phys()->nr_done_id, ia);
    // An entry whose object cannot be read is dropped the same way.
    uint64_t gone = r.e.new_block();
    uint64_t ig = r.add(gone);
    EXPECT_EQ(nx_reaper(r.e.nx(), ig), 0);
    EXPECT_EQ(r.phys()->nr_done_id, ig);
    // The object b was reaped on the way to the last identifier. The unreadable block never got as
    // far as the callback, so it is not in the log.
    EXPECT_EQ(r.order(), (std::vector<uint64_t>{a, b}));
    (void)ib;
}

TEST(ReaperLists, BusyStoppedAndDry)
{
    Reaper r;
    EXPECT_EQ(nx_reaper(r.e.nx(), 1), 2);
    uint64_t id = r.add(r.object());
    nx_reaper_t *rp = r.e.reaper();
    rp->nr_running = 1;
    EXPECT_EQ(nx_reaper(r.e.nx(), id), 16);
    rp->nr_running = 0;
    // This extra reference keeps the reaper object alive when the stop drops the container's
    // pointer to it; the release at the end of the test gives it back.
    obj_retain(&rp->nr_obj);
    nx_reaper_stop(r.e.nx());
    EXPECT_EQ(r.e.nx()->nx_reaper, nullptr);
    rp->nr_stopped = 1; // a new reference finds the same stopped object
    EXPECT_EQ(nx_reaper(r.e.nx(), id), 16);
    // The entry was still queued during both refusals, and neither of them reaped it.
    EXPECT_TRUE(r.script.calls.empty());
    obj_release(&rp->nr_obj);
}

// A tail with one free slot left gets a new tail before the two entries go
// in; emptied lists are deleted and no longer counted.
TEST(ReaperLists, ListsGrowAndShrink)
{
    Reaper r;
    uint64_t a = r.object();
    uint64_t x = r.e.begin(), id = 0;
    uint32_t max = (r.e.env.block_size() - 64) / 40;
    // An add takes two slots, one for the object and one for its completion, while a plain
    // sub-object takes one. With 100 slots, 49 adds use 98 and the sub-object makes 99, which
    // leaves a single free slot.
    for (uint32_t i = 0; i < max / 2 - 1; i++)
        ASSERT_EQ(nx_reaper_add(r.e.nx(), kType, r.e.env.block_size(), 0, a, x, 0, &id), 0);
    ASSERT_EQ(nx_reaper_add_sub_object(r.e.nx(), kType, r.e.env.block_size(), 0, a, x, 0), 0);
    uint64_t first = r.phys()->nr_list_head;
    ASSERT_EQ(r.phys()->nr_list_tail, first);
    ASSERT_EQ(r.lp(first)->nrl_count, max - 1);
    ASSERT_EQ(nx_reaper_add(r.e.nx(), kType, r.e.env.block_size(), 0, a, x, 0, &id), 0);
    EXPECT_EQ(r.phys()->nr_list_count, 2u);
    uint64_t tail = r.phys()->nr_list_tail;
    EXPECT_NE(tail, first);
    EXPECT_EQ(r.lp(first)->nrl_next, tail);
    EXPECT_EQ(r.lp(first)->nrl_count, max - 1);
    EXPECT_EQ(r.lp(tail)->nrl_count, 2u);
    r.e.end();
    ASSERT_EQ(nx_reaper(r.e.nx(), id), 0);
    // The full list is gone, while the last one stays as both head and tail even after its final
    // completion.
    EXPECT_EQ(r.phys()->nr_list_count, 1u);
    EXPECT_EQ(r.phys()->nr_list_head, tail);
    EXPECT_EQ(r.phys()->nr_list_tail, tail);
    // With 100 slots these are the 49 first adds, the sub-object and the add that opened the new
    // tail: 51 calls.
    EXPECT_EQ(r.script.calls.size(), size_t(max / 2 + 1));
    EXPECT_EQ(r.phys()->nr_done_id, id);
}

TEST(ReaperLists, CountZeroOnOneListIsAccepted)
{
    Reaper r;
    uint64_t a = r.object();
    r.add(a);
    // A head and a tail that are the same list still describe one list, so a count of 0 passes.
    // With two different ends it is refused, as the validator test below shows.
    r.phys()->nr_list_count = 0;
    EXPECT_EQ(nx_reaper_phys_validate(r.phys(), r.e.env.block_size()), 0);
    tx_standin_checkpoint_reset(0, 0);
    nx_reaper_t *rp = r.e.reaper();
    EXPECT_EQ(nx_reaper_checkpoint_traverse(r.e.nx(), nullptr, rp, 1), 0);
    EXPECT_EQ(nx_reaper_checkpoint_traverse(r.e.nx(), nullptr, rp, 2), 0);
    EXPECT_EQ(nx_reaper_checkpoint_traverse(r.e.nx(), nullptr, rp, 3), 0);
    // Over all three phases the reaper and its one list are each written once, so the list was
    // found in spite of the zero count.
    EXPECT_EQ(tx_standin_checkpoint_writes(),
              (std::vector<uint64_t>{obj_oid(&rp->nr_obj), r.phys()->nr_list_head}));
    uint64_t id = r.add(a);
    // The next add puts the count right.
    EXPECT_EQ(r.phys()->nr_list_count, 1u);
    EXPECT_EQ(nx_reaper(r.e.nx(), id), 0);
}

// Every slot an add needs is checked before anything changes.
TEST(ReaperLists, EmptyFreeListLeavesListsAsTheyWere)
{
    for (int variant : {0, 1}) {
        SCOPED_TRACE(variant);
        Reaper r;
        uint64_t a = r.object();
        r.add(a);
        uint64_t l = r.phys()->nr_list_head;
        reap_list_phys_t *p = r.lp(l);
        // The entry count still says the list has room, so the add does not turn to a new tail but
        // meets a free chain that is too short.
        if (variant == 0)
            p->nrl_free = REAP_LIST_NONE;          // no slot at all
        else
            r.ents(l)[p->nrl_free].rle_next = REAP_LIST_NONE; // only one
        // Whole copies of the list block and of the reaper structure show any change, including a
        // reap identifier that was used up by a failed add.
        std::vector<uint8_t> before(static_cast<uint8_t *>(r.list(l)->o_phys),
                                    static_cast<uint8_t *>(r.list(l)->o_phys) + r.e.env.block_size());
        reaper_phys_t rb = *r.phys();
        uint64_t x = r.e.begin(), id = 0;
        EXPECT_EQ(nx_reaper_add(r.e.nx(), kType, r.e.env.block_size(), 0, a, x, 0, &id), 92);
        // With one free slot left a plain sub-object would still fit, so that variant asks for two
        // passes, which need two slots. With no slot at all, the plain one fails too.
        EXPECT_EQ(nx_reaper_add_sub_object(r.e.nx(), kType, r.e.env.block_size(), 0, a, x,
                                           variant ? uint32_t{NX_REAPER_TWO_PASS} : 0u),
                  92);
        r.e.end();
        EXPECT_EQ(std::memcmp(before.data(), r.list(l)->o_phys, before.size()), 0);
        EXPECT_EQ(std::memcmp(&rb, r.phys(), sizeof rb), 0);
    }
}

TEST(ReaperLists, ValidatorsRefuseDamage)
{
    const uint32_t bs = 4096;
    std::vector<uint8_t> buf(bs);
    ASSERT_EQ(nx_reap_list_init_new(buf.data(), bs, nullptr), 0);
    auto *l = reinterpret_cast<reap_list_phys_t *>(buf.data());
    EXPECT_EQ(l->nrl_max, 100u);
    EXPECT_EQ(nx_reap_list_phys_validate(l, bs), 0);
    struct {
        const char *what;
        std::function<void(reap_list_phys_t *)> f;
    } lists[] = {
        {"max above the block", [](reap_list_phys_t *p) { p->nrl_max = 101; }},
        {"count above max", [](reap_list_phys_t *p) { p->nrl_count = 101; }},
        {"first at max", [](reap_list_phys_t *p) { p->nrl_count = 2, p->nrl_first = 100, p->nrl_last = 3; }},
        {"last at max", [](reap_list_phys_t *p) { p->nrl_count = 2, p->nrl_first = 1, p->nrl_last = 100; }},
        {"free at max", [](reap_list_phys_t *p) { p->nrl_free = 100; }},
        {"one entry, two ends", [](reap_list_phys_t *p) { p->nrl_count = 1, p->nrl_first = 1, p->nrl_last = 2; }},
        {"empty with an end", [](reap_list_phys_t *p) { p->nrl_first = 0; }},
    };
    for (auto &c : lists) {
        SCOPED_TRACE(c.what);
        // Each case damages a new copy of the valid image, so the 92 comes from that one change.
        std::vector<uint8_t> b = buf;
        c.f(reinterpret_cast<reap_list_phys_t *>(b.data()));
        EXPECT_EQ(nx_reap_list_phys_validate(reinterpret_cast<reap_list_phys_t *>(b.data()), bs), 92);
    }
    // The same buffer becomes a reaper block here, so l no longer points at a list.
    ASSERT_EQ(nx_reaper_init_new(buf.data(), bs, nullptr), 0);
    auto *rp = reinterpret_cast<reaper_phys_t *>(buf.data());
    EXPECT_EQ(rp->nr_next_id, 1u);
    EXPECT_EQ(rp->nr_flags, NR_BHM_FLAG);
    // This is 4096 - 112. The case with 3988 below is four bytes more and would run past the end
    // of the block.
    EXPECT_EQ(rp->nr_state_size, 3984u);
    EXPECT_EQ(nx_reaper_phys_validate(rp, bs), 0);
    struct {
        const char *what;
        std::function<void(reaper_phys_t *)> f;
    } reapers[] = {
        {"done at next", [](reaper_phys_t *p) { p->nr_done_id = 1; }},
        {"state too large", [](reaper_phys_t *p) { p->nr_state_size = 3988; }},
        {"tail without head", [](reaper_phys_t *p) { p->nr_list_tail = 5000; }},
        {"one list, two ends", [](reaper_phys_t *p) { p->nr_list_count = 1, p->nr_list_head = 5000, p->nr_list_tail = 5001; }},
        {"no count, two ends", [](reaper_phys_t *p) { p->nr_list_head = 5000, p->nr_list_tail = 5001; }},
    };
    for (auto &c : reapers) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = buf;
        c.f(reinterpret_cast<reaper_phys_t *>(b.data()));
        EXPECT_EQ(nx_reaper_phys_validate(reinterpret_cast<reaper_phys_t *>(b.data()), bs), 92);
    }
}

// Cycles in the list chain or in an entry chain end in bounded time.
TEST(ReaperLists, CyclesEndWithCorruption)
{
    {
        SCOPED_TRACE("entry chain");
        Reaper r;
        uint64_t a = r.object();
        r.add(a);
        r.add(a);
        uint64_t l = r.phys()->nr_list_head;
        reap_list_phys_t *p = r.lp(l);
        // The two adds made four entries. With the last one leading back to the first, a walk that
        // waits for the end mark would not stop.
        r.ents(l)[p->nrl_last].rle_next = p->nrl_first; // the chain runs round
        nx_reaper_t *rp = r.e.reaper();
        EXPECT_EQ(nx_reaper_checkpoint_traverse(r.e.nx(), nullptr, rp, 1), 92);
        EXPECT_EQ(nx_reaper_checkpoint_fixup(r.e.nx(), rp, 0), 92);
    }
    {
        SCOPED_TRACE("list chain");
        Reaper r;
        uint64_t a = r.object();
        uint64_t x = r.e.begin(), id = 0;
        uint32_t max = (r.e.env.block_size() - 64) / 40;
        // With 100 slots, 50 adds fill the first list exactly and the 51st opens the second, which
        // gives the two lists the loop needs.
        for (uint32_t i = 0; i < max / 2 + 1; i++)
            ASSERT_EQ(nx_reaper_add(r.e.nx(), kType, r.e.env.block_size(), 0, a, x, 0, &id), 0);
        r.e.end();
        ASSERT_EQ(r.phys()->nr_list_count, 2u);
        uint64_t h = r.phys()->nr_list_head, t = r.phys()->nr_list_tail;
        r.lp(t)->nrl_next = h;
        nx_reaper_t *rp = r.e.reaper();
        EXPECT_EQ(nx_reaper_checkpoint_traverse(r.e.nx(), nullptr, rp, 1), 92);
        EXPECT_EQ(nx_reaper_checkpoint_fixup(r.e.nx(), rp, 0), 92);
        // Empty lists that point at each other: taking entries stops too.
        for (uint64_t lo : {h, t}) {
            // The links between the lists stay as they are, so a search for the first entry passes
            // from one empty list to the other and back.
            reap_list_phys_t *p = r.lp(lo);
            p->nrl_count = 0;
            p->nrl_first = p->nrl_last = REAP_LIST_NONE;
        }
        EXPECT_EQ(nx_reaper(r.e.nx(), id), 92);
        EXPECT_TRUE(r.script.calls.empty());
    }
}

TEST(ReaperLists, UnreapableTypesAreRefused)
{
    Reaper r;
    uint64_t x = r.e.begin(), id = 0;
    for (uint32_t type : {uint32_t(OBJ_PHYSICAL | OBJ_TYPE_SPACEMAN), uint32_t(OBJ_PHYSICAL | 0x7d), 0u}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(nx_reaper_add(r.e.nx(), type, r.e.env.block_size(), 0, 5000, x, 0, &id), 22);
        EXPECT_EQ(nx_reaper_add_sub_object(r.e.nx(), type, r.e.env.block_size(), 0, 5000, x, 0), 22);
    }
    r.e.end();
    // The refused adds used up no identifier and created no list.
    EXPECT_EQ(r.phys()->nr_next_id, 1u);
    EXPECT_EQ(r.phys()->nr_list_head, 0u);
    // An entry of a volume that cannot be had is dropped and still completes.
    x = r.e.begin();
    // The other tests pass 0 as the volume; 0x999 names one that does not exist here. The object
    // itself is readable, so the volume alone keeps the callback from being called.
    ASSERT_EQ(nx_reaper_add(r.e.nx(), kType, r.e.env.block_size(), 0x999, r.object(), x, 0, &id), 0);
    r.e.end();
    EXPECT_EQ(nx_reaper(r.e.nx(), id), 0);
    EXPECT_EQ(r.phys()->nr_done_id, id);
    EXPECT_TRUE(r.script.calls.empty());
}
