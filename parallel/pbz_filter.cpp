/*
 * Runs block compression or decompression as a pipeline of reader, worker and writer threads
 * joined by semaphores. Block b belongs to worker b % W, and the movers walk the block numbers in
 * that same order, so output order is kept without a queue or a sort. Each worker owns one input
 * and one output slot, and a slot's plain fields pass between threads with its empty and full
 * semaphores. PCompressFilter drives the fixed sequence: check parameters, process the stream
 * header, allocate, start threads, open the slots, join, then free and add up errors.
 */
#include "parallel/pbz_filter.h"
#include "parallel/pc_sem.h"
#include "parallel/pc_utils.h"
#include "platform/pc_threads.h"

#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Both markers are negative, so neither can be mistaken for a block number, which counts up from
// 0.
constexpr int64_t kNoBlock = -1;
constexpr int64_t kEndOfData = -2;

// The monotonic clock is unaffected by changes to the wall clock. Its origin is arbitrary, so only
// differences between two results mean anything.
double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One hand-over point between two threads. The side that acquired empty may fill the slot and then
// releases full; the side that acquired full may read it and then releases empty. The other fields
// have no lock of their own and must be touched only between those two calls.
struct Slot {
    uint8_t *buffer = nullptr;
    int64_t block = kNoBlock;
    // The meaning depends on place and direction. Input slot: size0 is the byte count in buffer,
    // and size1 is the expected raw size when decoding. Output slot: size1 is the byte count to
    // write from buffer, and size0 is the size of the input block.
    uint64_t size0 = 0;
    uint64_t size1 = 0;
    bool failed = false;  // the block was lost (decode failure)
    Sem empty;
    Sem full;
    // Set only once both semaphores exist, so cleanup after a half-finished setup knows whether to
    // destroy them.
    bool semsReady = false;
};

// The reader and writer fields hold the index of the single mover that serves this worker on each
// side, so each semaphore has at most one waiter. The errors field is a plain counter: its own
// thread writes it, and it is read after the join.
struct Worker {
    PCompressFilterState *state = nullptr;
    int index = 0;
    int reader = 0;
    int writer = 0;
    uint64_t errors = 0;
    PCompressCodecProc codec = nullptr;
    Slot in;
    Slot out;
    pthread_t thread{};
    // The thread handle is meaningful only while this is true; joining relies on it.
    bool started = false;
};

// State of one reader or writer thread. The byte and error counters are private to the thread
// while it runs and are summed after the join, so they need no atomics.
struct Mover {
    PCompressFilterState *state = nullptr;
    uint64_t bytes = 0;
    uint64_t errors = 0;
    int index = 0;
    pthread_t thread{};
    bool started = false;
};

// Time spent between taking a slot and handing it on, over the lifetime.
struct Occupancy {
    // Waiting on a semaphore falls outside take and give, so a low percentage means the mover was
    // mostly waiting for workers. Busy for 3 s of a 4 s life gives 75.0.
    double start = now_seconds();
    double busy = 0;
    double since = 0;
    void take() { since = now_seconds(); }
    void give() { busy += now_seconds() - since; }
    double percent() const
    {
        double life = now_seconds() - start;
        return life > 0 ? 100.0 * busy / life : 0.0;
    }
};

} // namespace

// Shared by all threads of one run. The parameters and callbacks are settled before any thread
// starts and only read afterwards; the two atomics are what threads use to signal each other
// outside the slots.
struct PCompressFilterState {
    PCompressParameters p{};
    PCompressCallbacks cb{};
    PCompressStatistics stats{};
    uint64_t errors = 0;
    Worker *workers = nullptr;
    Mover *readers = nullptr;
    Mover *writers = nullptr;
    // One mapping holding every slot buffer, or null when each slot has its
    // own allocation.
    void *slotArena = nullptr;
    // The length after rounding up to whole huge pages, which is what munmap needs, not the sum of
    // the slot sizes.
    size_t slotArenaSize = 0;
    // Set when starting threads failed: every thread leaves after its next
    // semaphore wait instead of waiting for blocks that will never come.
    std::atomic<int> abort{0};
    // Errors counted anywhere so far; a sequential writer sends the end
    // signal only when there were none.
    std::atomic<uint64_t> failures{0};
};

namespace {

// Tested after each semaphore wait, because a wake-up may come from wake_all with nothing valid in
// the slot.
bool aborted(PCompressFilterState *st)
{
    return st->abort.load(std::memory_order_acquire) != 0;
}

// Counts twice on purpose: the local counter feeds the per-stage totals and the final result,
// while the shared one lets the writer notice a failure in another thread while the run is still
// going.
void count_error(PCompressFilterState *st, uint64_t *local)
{
    (*local)++;
    st->failures.fetch_add(1, std::memory_order_acq_rel);
}

// The arguments are evaluated only when the level is reached, so they must have no side effects.
// The do/while wrapper makes the macro a single statement, usable in an unbraced if.
#define VLOG(st, level, ...)                   \
    do {                                       \
        if ((st)->p.verbosity >= (level))      \
            fprintf(stderr, __VA_ARGS__);      \
    } while (0)

// Gives a mover's starting value for its count of finished workers, so that its loop ends once its
// own workers are done too. With 5 workers, 2 movers and self 1, workers 0, 2 and 4 belong to the
// other mover, so the result is 3 and two end markers remain. A mover without workers starts at
// the full count and never enters its loop.
int served_by_others(int workers, int movers, int self)
{
    int n = 0;
    for (int w = 0; w < workers; w++)
        if (w % movers != self)
            n++;
    return n;
}

// Fills buf with up to size bytes at offset through the positioned reader.
int64_t positioned_read_full(PCompressFilterState *st, uint8_t *buf, uint64_t size, uint64_t offset)
{
    // Repeats the call because the callback may return less than asked. Only a result of 0 ends
    // the data early, giving a short count; an error discards the partial count and returns -1.
    uint64_t got = 0;
    while (got < size) {
        int64_t r = st->cb.pread(st->cb.readArg, buf + got, size - got, offset + got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        // Clamped so that a callback reporting more than it was asked for cannot push got past
        // size.
        got += std::min<uint64_t>(static_cast<uint64_t>(r), size - got);
    }
    return static_cast<int64_t>(got);
}

// Fills the input slots of the workers assigned to this reader, in block order, until each has
// received one end marker. A read error is counted and then treated like the end of data, so the
// workers and writers still shut down in the normal way.
void *reader_main(void *arg)
{
    Mover *me = static_cast<Mover *>(arg);
    PCompressFilterState *st = me->state;
    const int W = st->p.nWorkerThreads;
    const int R = st->p.nReaderThreads;
    const uint64_t bs = st->p.blockSize;
    const bool decode = st->p.decode != 0;
    Occupancy occ;
    int n = served_by_others(W, R, me->index);
    bool ended = false;
    // The number b advances over the blocks of other readers as well, so it stays the global block
    // number, which positioned reads and writes turn into an offset.
    for (uint64_t b = 0; n < W; b++) {
        Worker *wk = &st->workers[b % static_cast<uint64_t>(W)];
        if (wk->reader != me->index)
            continue;
        // Blocks until the worker has finished with the previous contents. The first wait also
        // holds the reader back until PCompressFilter opens the slots after all threads have
        // started.
        if (SemAcquire(&wk->in.empty) != 0)
            count_error(st, &me->errors);
        if (aborted(st))
            return nullptr;
        occ.take();
        Slot *in = &wk->in;
        in->size0 = in->size1 = 0;
        bool end = ended;
        if (!end && decode) {
            uint8_t hdr[kPbzBlockHeaderSize];
            // No bytes at all means the stream ended on a block boundary, which is the normal end.
            // A partial header means it was cut off and counts as an error.
            int64_t got = PCompressReadWithState(st, hdr, sizeof hdr, &me->bytes);
            if (got < 0) {
                VLOG(st, 1, "ERROR: read(%p,%llu)\n", static_cast<void *>(hdr),
                     static_cast<unsigned long long>(sizeof hdr));
                count_error(st, &me->errors);
                end = true;
            } else if (got == 0) {
                end = true;
            } else if (got < static_cast<int64_t>(sizeof hdr)) {
                VLOG(st, 1, "ERROR: failed to read the entire block to decode\n");
                count_error(st, &me->errors);
                end = true;
            } else {
                uint64_t raw = pbz_load_be64(hdr);
                uint64_t stored = pbz_load_be64(hdr + 8);
                // Must be checked before the body is read: stored bounds the write into the input
                // buffer and raw bounds the decoder's output, and both buffers hold exactly bs
                // bytes. A block with no payload cannot produce data, so that pairing is rejected
                // too.
                if (raw > bs || stored > bs || (stored == 0 && raw > 0)) {
                    VLOG(st, 1, "ERROR: invalid block header in input stream\n");
                    count_error(st, &me->errors);
                    end = true;
                } else {
                    // An empty block skips the read and passes through as zero sizes; the worker
                    // then does not call the codec.
                    int64_t body = stored ? PCompressReadWithState(st, in->buffer, stored, &me->bytes) : 0;
                    if (body < 0) {
                        VLOG(st, 1, "ERROR: read(%p,%llu)\n", static_cast<void *>(in->buffer),
                             static_cast<unsigned long long>(stored));
                        count_error(st, &me->errors);
                        end = true;
                    } else if (static_cast<uint64_t>(body) < stored) {
                        VLOG(st, 1, "ERROR: failed to read the entire block to decode\n");
                        count_error(st, &me->errors);
                        end = true;
                    } else {
                        in->size0 = stored;
                        in->size1 = raw;
                    }
                }
            }
        } else if (!end) {
            int64_t got;
            if (st->cb.read) {
                got = PCompressReadWithState(st, in->buffer, bs, &me->bytes);
            } else {
                uint64_t offset;
                // A block whose offset does not fit in 64 bits cannot exist in the source, so it
                // counts as the end of data.
                if (__builtin_mul_overflow(b, bs, &offset)) {
                    got = 0;
                } else {
                    got = positioned_read_full(st, in->buffer, bs, offset);
                    if (got > 0)
                        me->bytes += static_cast<uint64_t>(got);
                }
            }
            if (got < 0) {
                VLOG(st, 1, "ERROR: read(%p,%llu)\n", static_cast<void *>(in->buffer),
                     static_cast<unsigned long long>(bs));
                count_error(st, &me->errors);
                end = true;
            } else if (got == 0) {
                end = true;
            } else {
                in->size0 = static_cast<uint64_t>(got);
                // A short block means the source already reported its end.
                if (st->cb.read && static_cast<uint64_t>(got) < bs)
                    ended = true;
            }
        }
        if (end) {
            // From here on every remaining worker only gets end-of-data;
            // the source is not read again.
            ended = true;
            in->size0 = in->size1 = 0;
            // One marker goes to each worker this reader serves. It travels through the worker to
            // the writer, and each stage stops on it, so n must grow by one per marker.
            in->block = kEndOfData;
            n++;
        } else {
            in->block = static_cast<int64_t>(b);
        }
        // Stop the clock before the release; afterwards the slot belongs to the worker.
        occ.give();
        if (SemRelease(&in->full) != 0)
            count_error(st, &me->errors);
    }
    VLOG(st, 1, "Read thread occupancy: %5.1f%%\n", occ.percent());
    return nullptr;
}

// Turns input slots into output slots one at a time until the end marker arrives. The marker
// itself is forwarded before the thread leaves, because the writer counts markers to know when to
// stop.
void *worker_main(void *arg)
{
    Worker *wk = static_cast<Worker *>(arg);
    PCompressFilterState *st = wk->state;
    const uint64_t bs = st->p.blockSize;
    const bool decode = st->p.decode != 0;
    for (;;) {
        if (SemAcquire(&wk->in.full) != 0)
            count_error(st, &wk->errors);
        if (aborted(st))
            return nullptr;
        // The output slot is claimed only after input is present. While the writer is behind, the
        // worker waits here holding its input slot, which in turn holds back the reader and bounds
        // memory to two buffers per worker.
        if (SemAcquire(&wk->out.empty) != 0)
            count_error(st, &wk->errors);
        if (aborted(st))
            return nullptr;
        Slot *in = &wk->in;
        Slot *out = &wk->out;
        out->block = in->block;
        out->size0 = in->size0;
        out->size1 = 0;
        out->failed = false;
        // Saved now because the input slot may be refilled by the reader as soon as its empty
        // semaphore is released below.
        const bool last = in->block == kEndOfData;
        if (!last && in->size0 != 0) {
            if (!decode) {
                uint64_t raw = in->size0;
                uint32_t r = wk->codec(out->buffer, static_cast<uint32_t>(bs), in->buffer,
                                       static_cast<uint32_t>(raw));
                uint64_t stored = r;
                // A block that does not shrink is stored as it is. Equal sizes must take this path
                // too, since the decoder reads stored == raw as "not compressed": for 1000 raw
                // bytes, a codec result of 1000 or more gives a plain copy with both sizes 1000,
                // while 999 keeps the codec output.
                if (r == kPbzFailed || stored >= raw) {
                    memcpy(out->buffer, in->buffer, raw);
                    stored = raw;
                }
                out->size0 = raw;
                out->size1 = stored;
                VLOG(st, 2, "Worker: encode block %5lld: %7llu => %7llu\n",
                     static_cast<long long>(in->block), static_cast<unsigned long long>(raw),
                     static_cast<unsigned long long>(stored));
            } else {
                uint64_t stored = in->size0;
                uint64_t raw = in->size1;
                uint64_t produced;
                if (stored == raw) {
                    memcpy(out->buffer, in->buffer, raw);
                    produced = raw;
                } else {
                    // The expected size is passed as the output capacity, and the reader has
                    // already checked that it fits the buffer. Anything but exactly raw bytes is a
                    // failure.
                    uint32_t r = wk->codec(out->buffer, static_cast<uint32_t>(raw), in->buffer,
                                           static_cast<uint32_t>(stored));
                    produced = r;
                    if (r == kPbzFailed || produced != raw) {
                        pc_log_fail("worker", __LINE__,
                                    "invalid output size: block=%lld, inSize=%lld, outSize=%lld, expectedOutSize=%lld",
                                    static_cast<long long>(in->block), static_cast<long long>(stored),
                                    r == kPbzFailed ? -1LL : static_cast<long long>(r),
                                    static_cast<long long>(raw));
                        count_error(st, &wk->errors);
                        produced = 0;
                        // The block still goes to the writer, marked as lost, so the round-robin
                        // order and the semaphore counts stay intact.
                        out->failed = true;
                    }
                }
                out->size1 = produced;
                VLOG(st, 2, "Worker: decode block %5lld: %7llu => %7llu\n",
                     static_cast<long long>(in->block), static_cast<unsigned long long>(stored),
                     static_cast<unsigned long long>(produced));
            }
        }
        // Released only after the codec or memcpy is done with in->buffer. The reader can then
        // fill the next block while the writer drains this one.
        if (SemRelease(&in->empty) != 0)
            count_error(st, &wk->errors);
        if (SemRelease(&out->full) != 0)
            count_error(st, &wk->errors);
        if (last)
            return nullptr;
    }
}

// Writes all of size bytes sequentially; false when the sink refused any.
bool write_all(PCompressFilterState *st, const uint8_t *data, uint64_t size)
{
    uint64_t done = 0;
    while (done < size) {
        // Used for block headers only. Unlike PCompressWrite it never makes a zero-size call,
        // which the sink would take as the end signal, and it treats a result of 0 as a refusal.
        int64_t w = st->cb.write(st->cb.writeArg, data + done, size - done);
        if (w <= 0)
            return false;
        done += std::min<uint64_t>(static_cast<uint64_t>(w), size - done);
    }
    return true;
}

// Drains the output slots of the workers assigned to this writer in block order. A sequential sink
// therefore receives block 0, 1, 2 and so on even when the workers finish out of order.
void *writer_main(void *arg)
{
    Mover *me = static_cast<Mover *>(arg);
    PCompressFilterState *st = me->state;
    const int W = st->p.nWorkerThreads;
    const int Wr = st->p.nWriterThreads;
    const uint64_t bs = st->p.blockSize;
    const bool decode = st->p.decode != 0;
    // With one writer and a write callback, output is sequential even if pwrite is also given;
    // otherwise each block goes to its own offset through pwrite.
    const bool sequential = st->cb.write != nullptr && Wr == 1;
    Occupancy occ;
    int n = served_by_others(W, Wr, me->index);
    bool eofSent = false;
    // Sequential output must not splice: after the first lost block nothing
    // more is written, but blocks are still taken so the pipeline drains.
    bool lost = false;
    for (uint64_t b = 0; n < W; b++) {
        Worker *wk = &st->workers[b % static_cast<uint64_t>(W)];
        if (wk->writer != me->index)
            continue;
        if (SemAcquire(&wk->out.full) != 0)
            count_error(st, &me->errors);
        if (aborted(st))
            return nullptr;
        occ.take();
        Slot *out = &wk->out;
        if (out->block == kEndOfData) {
            n++;
            if (!eofSent && sequential) {
                eofSent = true;
                // Blocks are taken in order, so at the first end marker everything before it has
                // been handled. Readers and workers count their errors before handing on a slot,
                // so their failures are already visible here.
                if (!lost && st->failures.load(std::memory_order_acquire) == 0) {
                    VLOG(st, 2, "Writer: sending EOF callback\n");
                    if (st->cb.write(st->cb.writeArg, nullptr, 0) < 0) {
                        VLOG(st, 1, "ERROR: EOF write failed\n");
                        count_error(st, &me->errors);
                    }
                }
            }
        } else if (out->failed || (sequential && lost)) {
            if (sequential)
                lost = true;
        } else {
            bool ok = true;
            if (!decode) {
                uint8_t hdr[kPbzBlockHeaderSize];
                // The raw size goes in the first eight bytes and the stored size in the next
                // eight, the same order in which reader_main loads them.
                pbz_store_be64(hdr, out->size0);
                pbz_store_be64(hdr + 8, out->size1);
                if (!write_all(st, hdr, sizeof hdr)) {
                    count_error(st, &me->errors);
                    ok = false;
                } else {
                    me->bytes += sizeof hdr;
                }
            }
            uint64_t size = out->size1;
            // Size 0 must be skipped: PCompressWrite would turn it into a zero-size call, which is
            // the end signal.
            if (ok && size != 0) {
                if (sequential) {
                    int64_t w = PCompressWrite(st->cb.write, st->cb.writeArg, out->buffer, size);
                    VLOG(st, 2, "Writer: %lld bytes to user callback\n", static_cast<long long>(w));
                    if (w != static_cast<int64_t>(size)) {
                        VLOG(st, 1, "ERROR: seq write(%p,%llu)\n", static_cast<void *>(out->buffer),
                             static_cast<unsigned long long>(size));
                        count_error(st, &me->errors);
                        ok = false;
                        if (w > 0)
                            me->bytes += static_cast<uint64_t>(w);
                    } else {
                        me->bytes += size;
                    }
                } else {
                    // Block number times block size, for example block 3 of 65536-byte blocks
                    // lands at 196608. This holds when the blocks before it decode to exactly bs
                    // bytes.
                    uint64_t offset = static_cast<uint64_t>(out->block) * bs;
                    int64_t w = st->cb.pwrite(st->cb.writeArg, out->buffer, size, offset);
                    // There is no retry here: pwrite must take the whole block in one call, and a
                    // short count is an error. Other blocks are still written, as their positions
                    // do not depend on this one.
                    if (w != static_cast<int64_t>(size)) {
                        VLOG(st, 1, "ERROR: random write(%p,%llu,%lld)\n", static_cast<void *>(out->buffer),
                             static_cast<unsigned long long>(size), static_cast<long long>(offset));
                        count_error(st, &me->errors);
                        if (w > 0)
                            me->bytes += static_cast<uint64_t>(w);
                    } else {
                        me->bytes += size;
                    }
                }
            }
            if (!ok && sequential)
                lost = true;
        }
        occ.give();
        // Done for lost and failed blocks as well; otherwise the worker would wait for this slot
        // forever and the join would hang.
        if (SemRelease(&out->empty) != 0)
            count_error(st, &me->errors);
    }
    VLOG(st, 1, "Write thread occupancy: %5.1f%%\n", occ.percent());
    return nullptr;
}

// Wakes every thread that may wait on a slot; used only after abort is set.
void wake_all(PCompressFilterState *st)
{
    // One release per semaphore is enough, since each has at most one waiter and that thread
    // leaves at its first check of abort.
    for (int i = 0; i < st->p.nWorkerThreads; i++) {
        Worker *wk = &st->workers[i];
        if (!wk->in.semsReady || !wk->out.semsReady)
            continue;
        SemRelease(&wk->in.empty);
        SemRelease(&wk->in.full);
        SemRelease(&wk->out.empty);
        SemRelease(&wk->out.full);
    }
}

// 2 MiB. The masks below need this to be a power of two.
constexpr size_t kHugePage = size_t{2} << 20;

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer through a macro and clang through __has_feature, so both routes set
// the same flag.
#define PBZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PBZ_ASAN 1
#endif
#endif

// Maps all slot buffers at once when they span several huge pages. Fresh
// 4 KiB pages cost the reader a fault each while it fills the first block of
// every worker, and both the reader's copy and the codecs then miss the TLB
// page by page; with transparent huge pages the area is faulted in 2 MiB at
// a time. Null (each slot then gets its own allocation) for small areas,
// when mapping fails, and under the address sanitizer, which should keep a
// red zone around each buffer.
uint8_t *map_slot_arena(PCompressFilterState *st, size_t size)
{
#ifdef PBZ_ASAN
    (void)st;
    (void)size;
    return nullptr;
#else
    // The second test keeps the rounding below from wrapping around.
    if (size < 2 * kHugePage || size > SIZE_MAX - kHugePage)
        return nullptr;
    // Rounds up to whole huge pages: 5 MiB becomes 6 MiB.
    size_t len = (size + kHugePage - 1) & ~(kHugePage - 1);
    // Over-map by one huge page and trim, so the area starts on a boundary.
    void *m = mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(m);
    // If the mapping starts at 3 MiB, the area starts at 4 MiB: 1 MiB is unmapped in front and the
    // remaining 1 MiB of the extra page behind. If it starts on a boundary, nothing is cut in
    // front and the whole extra 2 MiB goes behind.
    uintptr_t aligned = (base + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
    if (aligned > base)
        munmap(m, aligned - base);
    if (base + kHugePage > aligned)
        munmap(reinterpret_cast<void *>(aligned + len), base + kHugePage - aligned);
    void *p = reinterpret_cast<void *>(aligned);
#ifdef MADV_HUGEPAGE
    // Advice only: without huge pages the area works the same.
    madvise(p, len, MADV_HUGEPAGE);
#endif
    st->slotArena = p;
    st->slotArenaSize = len;
    return static_cast<uint8_t *>(p);
#endif
}

} // namespace

// Keeps calling proc until the buffer is full or the source ends, so a result below size means end
// of data. An error returns -1 even if some bytes had already arrived.
int64_t PCompressRead(ReadProc proc, void *arg, void *buffer, uint64_t size)
{
    uint8_t *p = static_cast<uint8_t *>(buffer);
    uint64_t got = 0;
    while (got < size) {
        int64_t r = proc(arg, p + got, size - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += std::min<uint64_t>(static_cast<uint64_t>(r), size - got);
    }
    return static_cast<int64_t>(got);
}

int64_t PCompressWrite(WriteProc proc, void *arg, const void *buffer, uint64_t size)
{
    // A zero-size write is passed on as a single call with a null pointer, the end signal for the
    // sink. Larger writes loop over partial results; a sink that takes 0 bytes ends the loop and
    // the caller sees a short count.
    if (size == 0)
        return proc(arg, nullptr, 0) < 0 ? -1 : 0;
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    uint64_t done = 0;
    while (done < size) {
        int64_t w = proc(arg, p + done, size - done);
        if (w < 0)
            return -1;
        if (w == 0)
            break;
        done += std::min<uint64_t>(static_cast<uint64_t>(w), size - done);
    }
    return static_cast<int64_t>(done);
}

int64_t PCompressFilterSeqRead(PCompressFilterState *st, void *buffer, uint64_t size)
{
    return st->cb.read(st->cb.readArg, buffer, size);
}

// Same contract as PCompressRead, but it also logs each callback result and adds to the counter as
// bytes arrive, so bytes read before an error still show in the statistics. The counter belongs to
// the calling thread.
int64_t PCompressReadWithState(PCompressFilterState *st, void *buffer, uint64_t size, uint64_t *counter)
{
    uint8_t *p = static_cast<uint8_t *>(buffer);
    uint64_t got = 0;
    while (got < size) {
        int64_t r = PCompressFilterSeqRead(st, p + got, size - got);
        if (r < 0) {
            VLOG(st, 2, "Reader: ERROR\n");
            return -1;
        }
        if (r == 0) {
            VLOG(st, 2, "Reader: reached EOF\n");
            break;
        }
        uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(r), size - got);
        VLOG(st, 2, "Reader: %lld bytes from user callback\n", static_cast<long long>(r));
        *counter += k;
        got += k;
    }
    return static_cast<int64_t>(got);
}

int PCompressThreadAttrInit(pthread_attr_t *attributes)
{
    return pc_thread_attr_init(attributes) == 0 ? 0 : -1;
}

// Runs before anything is read, written or allocated. The later stages index and divide by the
// thread counts and call the callbacks without testing them again, so new modes need their
// conditions added here.
int PCompressCheckFilterParameters(const PCompressParameters *p, const PCompressCallbacks *cb)
{
    const bool verbose = p->verbosity >= 1;
    auto fail = [&](const char *msg) {
        if (verbose)
            fputs(msg, stderr);
        return -1;
    };
    if (p->nWorkerThreads < 1 || p->nReaderThreads < 1 || p->nWriterThreads < 1)
        return fail("ERROR: a thread count is <1\n");
    if (p->decode) {
        if (p->nWriterThreads > 1 && !cb->pwrite)
            return fail("ERROR: nWriterThreads>1 requires random output callback\n");
        // The position of a block header is known only after the preceding block's stored size has
        // been read, so decoding input cannot be split among readers.
        if (p->nReaderThreads > 1)
            return fail("ERROR: nReaderThreads>1 is invalid for decoding\n");
        if (!cb->read || (!cb->write && !cb->pwrite))
            return fail("ERROR: sequential callbacks required\n");
    } else {
        if (p->nReaderThreads > 1 && !cb->pread)
            return fail("ERROR: nReaderThreads>1 requires random input callback\n");
        // Likewise, where a compressed block starts depends on the sizes of the blocks before it,
        // so encoded output needs one sequential writer.
        if (p->nWriterThreads > 1)
            return fail("ERROR: nWriterThreads>1 is invalid for encoding\n");
        if (!cb->write || (!cb->read && !cb->pread))
            return fail("ERROR: sequential callbacks required\n");
        // Checked for encoding only; when decoding, the block size comes from the stream header
        // and is checked there.
        if (!pbz_block_size_valid(p->blockSize))
            return fail("ERROR: invalid blockSize\n");
    }
    return 0;
}

// Runs on the calling thread before the pipeline exists, so it can use the callbacks and the
// statistics directly. The layout is four bytes identifying the codec followed by the block size
// as eight big-endian bytes.
int PCompressProcessFileHeader(PCompressFilterState *st)
{
    if (!st->p.decode) {
        uint8_t hdr[kPbzHeaderSize];
        if (PCompressGetHeader(static_cast<int>(st->p.codec), hdr) != 0)
            return -1;
        pbz_store_be64(hdr + 4, st->p.blockSize);
        if (PCompressWrite(st->cb.write, st->cb.writeArg, hdr, 4) != 4)
            return -1;
        if (PCompressWrite(st->cb.write, st->cb.writeArg, hdr + 4, 8) != 8)
            return -1;
        st->stats.bytesWritten += kPbzHeaderSize;
        VLOG(st, 1, "Encoder: %s\n", PCompressGetEncoderDescription(static_cast<int>(st->p.codec)));
        return 0;
    }
    uint8_t hdr[kPbzHeaderSize];
    // The codec bytes are read and identified first, so input in another format is rejected before
    // more of it is consumed.
    if (PCompressRead(st->cb.read, st->cb.readArg, hdr, 4) != 4)
        return -1;
    int codec = PCompressIdentifyHeader(hdr);
    if (codec < 0) {
        VLOG(st, 1, "ERROR: invalid header in input stream\n");
        return -1;
    }
    if (PCompressRead(st->cb.read, st->cb.readArg, hdr + 4, 8) != 8)
        return -1;
    uint64_t bs = pbz_load_be64(hdr + 4);
    if (!pbz_block_size_valid(bs)) {
        VLOG(st, 1, "ERROR: invalid blockSize in input stream\n");
        return -1;
    }
    // From here the stream's own values replace whatever the caller passed. This must happen
    // before PCompressInitFilterState, which sizes the buffers and picks the codec from them.
    st->p.codec = static_cast<uint32_t>(codec);
    st->p.blockSize = bs;
    st->stats.bytesRead += kPbzHeaderSize;
    VLOG(st, 1, "Decoder: %s\n", PCompressGetDecoderDescription(codec));
    return 0;
}

// Allocates the slots and assigns workers to movers. On failure it returns at once and leaves what
// it has built to PCompressFreeFilterState, which copes with a partial state because pointers
// start null and flags false.
int PCompressInitFilterState(PCompressFilterState *st)
{
    const int W = st->p.nWorkerThreads;
    const uint64_t bs = st->p.blockSize;
    // Two block buffers per worker: refuse a product that cannot exist.
    uint64_t total;
    if (__builtin_mul_overflow(bs, static_cast<uint64_t>(W), &total) ||
        __builtin_mul_overflow(total, uint64_t{2}, &total) || total > PTRDIFF_MAX ||
        bs > SIZE_MAX) {
        PC_FAIL("slot memory too large: %d workers of %llu-byte blocks", W,
                static_cast<unsigned long long>(bs));
        return -1;
    }
    st->workers = new (std::nothrow) Worker[static_cast<size_t>(W)];
    st->readers = new (std::nothrow) Mover[static_cast<size_t>(st->p.nReaderThreads)];
    st->writers = new (std::nothrow) Mover[static_cast<size_t>(st->p.nWriterThreads)];
    if (!st->workers || !st->readers || !st->writers) {
        PC_PERROR("malloc");
        return -1;
    }
    PCompressCodecProc codec = st->p.decode ? PCompressGetDecoderFilter(static_cast<int>(st->p.codec))
                                            : PCompressGetEncoderFilter(static_cast<int>(st->p.codec));
    if (!codec)
        return -1;
    uint8_t *arena = map_slot_arena(st, static_cast<size_t>(total));
    for (int i = 0; i < W; i++) {
        Worker *wk = &st->workers[i];
        wk->state = st;
        wk->index = i;
        // With 5 workers and 2 readers, reader 0 serves workers 0, 2 and 4 and reader 1 serves 1
        // and 3. served_by_others uses the same modulo and has to stay in step with it.
        wk->reader = i % st->p.nReaderThreads;
        wk->writer = i % st->p.nWriterThreads;
        wk->codec = codec;
        for (Slot *s : {&wk->in, &wk->out}) {
            if (arena) {
                // The arena is cut into consecutive pieces of bs bytes, two per worker, which adds
                // up to the total computed above.
                s->buffer = arena;
                arena += bs;
            } else {
                s->buffer = static_cast<uint8_t *>(malloc(static_cast<size_t>(bs)));
            }
            if (!s->buffer) {
                PC_PERROR("malloc");
                return -1;
            }
            // Both counts start at 0, so even an empty slot cannot be filled yet. PCompressFilter
            // opens the slots once all threads are running, which ensures that no callback runs
            // from a thread if starting fails.
            if (SemInit(&s->empty, 0) != 0)
                return -1;
            if (SemInit(&s->full, 0) != 0) {
                // Undone by hand, because semsReady is still false and the later cleanup would
                // skip this semaphore.
                SemDestroy(&s->empty);
                return -1;
            }
            s->semsReady = true;
        }
    }
    for (int i = 0; i < st->p.nReaderThreads; i++) {
        st->readers[i].state = st;
        st->readers[i].index = i;
    }
    for (int i = 0; i < st->p.nWriterThreads; i++) {
        st->writers[i].state = st;
        st->writers[i].index = i;
    }
    return 0;
}

// Threads may start in any order, since each one first waits on a semaphore that is still 0. On
// failure the threads already running are told to leave but not joined; the caller must still call
// PCompressJoinFilterThreads.
int PCompressCreateFilterThreads(PCompressFilterState *st)
{
    pthread_attr_t attr;
    bool haveAttr = PCompressThreadAttrInit(&attr) == 0;
    // If the attributes cannot be set up, the threads start with the default ones.
    const pthread_attr_t *pattr = haveAttr ? &attr : nullptr;
    int rc = 0;
    // Each thread runs body on its own element; the first failure stops
    // every later start.
    auto start = [&](auto *threads, int n, void *(*body)(void *)) {
        for (int i = 0; rc == 0 && i < n; i++) {
            auto *t = &threads[i];
            if (pc_thread_create(&t->thread, pattr, body, t) != 0)
                rc = -1;
            else
                t->started = true;
        }
    };
    start(st->workers, st->p.nWorkerThreads, worker_main);
    start(st->readers, st->p.nReaderThreads, reader_main);
    start(st->writers, st->p.nWriterThreads, writer_main);
    if (haveAttr)
        pthread_attr_destroy(&attr);
    if (rc != 0) {
        PC_PERROR("pthread_create");
        // The flag must be set before the wake-up; a thread woken first would miss it and go on
        // with an empty slot.
        st->abort.store(1, std::memory_order_release);
        wake_all(st);
    }
    return rc;
}

// Also used after a failed setup: arrays may be null and some threads may never have started.
// Clearing started keeps a handle from being joined twice.
int PCompressJoinFilterThreads(PCompressFilterState *st)
{
    int rc = 0;
    auto join = [&](pthread_t t, bool &started) {
        if (!started)
            return;
        if (pthread_join(t, nullptr) != 0)
            rc = -1;
        started = false;
    };
    if (st->workers)
        for (int i = 0; i < st->p.nWorkerThreads; i++)
            join(st->workers[i].thread, st->workers[i].started);
    if (st->readers)
        for (int i = 0; i < st->p.nReaderThreads; i++)
            join(st->readers[i].thread, st->readers[i].started);
    if (st->writers)
        for (int i = 0; i < st->p.nWriterThreads; i++)
            join(st->writers[i].thread, st->writers[i].started);
    return rc;
}

// Call only after the join, since it reads the threads' plain counters and frees memory they use.
// It sums errors and bytes into the state, and errors show up in st->errors, not in the return
// value, which is always 0.
int PCompressFreeFilterState(PCompressFilterState *st)
{
    uint64_t we = 0, re = 0, wre = 0;
    if (st->workers) {
        for (int i = 0; i < st->p.nWorkerThreads; i++) {
            Worker *wk = &st->workers[i];
            we += wk->errors;
            for (Slot *s : {&wk->in, &wk->out}) {
                // Arena buffers are pieces of one mapping and go away with the munmap below; only
                // separately allocated ones may be passed to free.
                if (!st->slotArena)
                    free(s->buffer);
                if (s->semsReady) {
                    SemDestroy(&s->empty);
                    SemDestroy(&s->full);
                }
            }
        }
        delete[] st->workers;
        st->workers = nullptr;
    }
    if (st->slotArena) {
        munmap(st->slotArena, st->slotArenaSize);
        st->slotArena = nullptr;
    }
    if (st->readers) {
        for (int i = 0; i < st->p.nReaderThreads; i++) {
            re += st->readers[i].errors;
            st->stats.bytesRead += st->readers[i].bytes;
        }
        delete[] st->readers;
        st->readers = nullptr;
    }
    if (st->writers) {
        for (int i = 0; i < st->p.nWriterThreads; i++) {
            wre += st->writers[i].errors;
            st->stats.bytesWritten += st->writers[i].bytes;
        }
        delete[] st->writers;
        st->writers = nullptr;
    }
    if (we)
        PC_FAIL("worker errors");
    if (re)
        PC_FAIL("readers errors");
    if (wre)
        PC_FAIL("writers errors");
    st->errors += we + re + wre;
    return 0;
}

// Returns 0 only if each stage succeeded and no thread counted an error. Output may already have
// been written when it returns -1.
int PCompressFilter(PCompressParameters *parameters, const PCompressCallbacks *callbacks,
                    PCompressStatistics *statistics)
{
    // Cleared first, so the caller sees zeros even if the state cannot be allocated.
    if (statistics)
        *statistics = PCompressStatistics{};
    PCompressFilterState *st = new (std::nothrow) PCompressFilterState;
    if (!st) {
        PC_PERROR("malloc");
        return -1;
    }
    st->p = *parameters;
    st->cb = *callbacks;
    int ok = 1;
    if (PCompressCheckFilterParameters(&st->p, &st->cb) != 0) {
        PC_FAIL("PCompressCheckFilterParameters");
        ok = 0;
    } else if (PCompressProcessFileHeader(st) != 0) {
        PC_FAIL("PCompressProcessFileHeader");
        ok = 0;
    } else {
        // Tells the caller what the stream header contained. This happens before allocation, so
        // the values are set even if a later step fails.
        if (st->p.decode) {
            parameters->codec = st->p.codec;
            parameters->blockSize = st->p.blockSize;
        }
        if (PCompressInitFilterState(st) != 0) {
            PC_FAIL("PCompressInitFilterState");
            ok = 0;
        } else if (PCompressCreateFilterThreads(st) != 0) {
            PC_FAIL("PCompressCreateFilterThreads");
            ok = 0;
        } else {
            for (int i = 0; i < st->p.nWorkerThreads; i++) {
                // Opens the pipeline: both slots of each worker are declared empty, which lets the
                // readers begin and gives the workers room for their first result.
                if (SemRelease(&st->workers[i].in.empty) != 0 ||
                    SemRelease(&st->workers[i].out.empty) != 0)
                    st->errors++;
            }
        }
        // Joining and freeing also run after a failed setup or start, to clean up whatever part
        // exists. The two earlier failures skip this because nothing has been allocated by then.
        if (PCompressJoinFilterThreads(st) != 0) {
            PC_FAIL("PCompressJoinFilterThreads");
            ok = 0;
        }
        if (PCompressFreeFilterState(st) != 0) {
            PC_FAIL("PCompressFreeFilterState");
            ok = 0;
        }
    }
    if (statistics)
        *statistics = st->stats;
    int result = (ok && st->errors == 0) ? 0 : -1;
    delete st;
    return result;
}

// Runs the pipeline with sequential callbacks, one reader and one writer, so only the codec work
// is spread over threads. No statistics are returned.
int ParallelCompressionEncode(const ParallelCompressionEncodeParameters *e)
{
    PCompressParameters p{};
    p.codec = e->codec;
    p.decode = 0;
    p.nWorkerThreads = static_cast<int32_t>(e->nWorkerThreads);
    p.nReaderThreads = 1;
    p.nWriterThreads = 1;
    p.blockSize = e->blockSize;
    p.verbosity = static_cast<int32_t>(e->verbosity);
    PCompressCallbacks cb{};
    cb.read = e->readProc;
    cb.readArg = e->readArg;
    cb.write = e->writeProc;
    cb.writeArg = e->writeArg;
    return PCompressFilter(&p, &cb, nullptr);
}

// Codec and block size stay zero here because PCompressProcessFileHeader takes them from the
// stream.
int ParallelCompressionDecode(const ParallelCompressionDecodeParameters *d)
{
    PCompressParameters p{};
    p.decode = 1;
    p.nWorkerThreads = static_cast<int32_t>(d->nWorkerThreads);
    p.nReaderThreads = 1;
    p.nWriterThreads = 1;
    p.verbosity = static_cast<int32_t>(d->verbosity);
    PCompressCallbacks cb{};
    cb.read = d->readProc;
    cb.readArg = d->readArg;
    cb.write = d->writeProc;
    cb.writeArg = d->writeArg;
    return PCompressFilter(&p, &cb, nullptr);
}

namespace {
// Four 32-bit integers followed by a double: 16 + 8 = 24 bytes with no padding, which the
// assertion below pins down.
struct DebugEvent {
    int32_t type;
    int32_t a, b, c;
    double time;
};
static_assert(sizeof(DebugEvent) == 24);

// The event array grows on demand and is shared by all callers; these three variables may be
// touched only while holding debugLogMutex.
DebugEvent *debugLogEvents = nullptr;
size_t debugLogSize = 0;
size_t debugLogCapacity = 0;
pthread_mutex_t debugLogMutex = PTHREAD_MUTEX_INITIALIZER;
} // namespace

// A type of 0 or more appends an event; a negative type prints all stored events to stderr and
// empties the log. Each line shows the seconds since the first event, a letter for the type and
// the three values, so type 0 with a = 3 prints R03.
void logEvent(int type, int a, int b, int c)
{
    pthread_mutex_lock(&debugLogMutex);
    if (type >= 0) {
        if (debugLogSize == debugLogCapacity) {
            // Starts at 1024 entries and doubles when full: 1024, 2048, 4096.
            size_t cap = debugLogCapacity ? debugLogCapacity * 2 : 1024;
            auto *p = static_cast<DebugEvent *>(realloc(debugLogEvents, cap * sizeof(DebugEvent)));
            // On failure the old array is still valid and stays in use; only the new event is
            // dropped.
            if (!p) {
                pthread_mutex_unlock(&debugLogMutex);
                return;
            }
            debugLogEvents = p;
            debugLogCapacity = cap;
        }
        // The time is taken while holding the mutex, so stored events are in time order and entry
        // 0 can serve as the zero point when printing.
        debugLogEvents[debugLogSize++] = DebugEvent{type, a, b, c, now_seconds()};
    } else {
        double t0 = debugLogSize ? debugLogEvents[0].time : 0;
        for (size_t i = 0; i < debugLogSize; i++) {
            const DebugEvent &e = debugLogEvents[i];
            char letter = e.type == 0 ? 'R' : e.type == 1 ? 'F' : e.type == 2 ? 'W' : '?';
            fprintf(stderr, "%10.6f %c%02d %d %d\n", e.time - t0, letter, e.a, e.b, e.c);
        }
        free(debugLogEvents);
        // Reset along with both sizes, so logging can start again from an empty array after a
        // dump.
        debugLogEvents = nullptr;
        debugLogSize = debugLogCapacity = 0;
    }
    pthread_mutex_unlock(&debugLogMutex);
}
