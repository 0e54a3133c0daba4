// BSDIFF40 (bzip2 blocks), BXDIFF40 and BXDIFF41 (xz or LZMA-alone blocks).
#include "parallel/bx_patch.h"
#include "parallel/pc_utils.h"

#include "platform/pc_threads.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

// Applies a bsdiff-style patch held in memory: a control block steers how bytes of a diff block
// are added to the input and how bytes of an extra block are copied, with the output going to a
// write callback in order. BXPatch4 checks the header and the optional input digest, then gives
// each of the three compressed blocks its own AheadDecoder. That class runs BufferDecoder on a
// thread into a ring of chunks guarded by one mutex and condition, or decodes in place if no
// thread could be started. BufferDecoder must be initialised, read and destroyed in that order,
// and it hides whether bzip2 or liblzma is behind it.
int64_t bx_load_offset(const uint8_t p[8])
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    uint64_t magnitude = v & 0x7fffffffffffffffull;
    return (v >> 63) ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

int BufferDecoderInit(BufferDecoder *decoder, uint32_t kind, const void *input, uint64_t size)
{
    // Zeroing also leaves bzip2's allocator hooks null, which makes the library use malloc and
    // free, and gives both codecs a state their end functions accept even when the init below
    // fails.
    memset(decoder, 0, sizeof *decoder);
    decoder->kind = kind;
    decoder->next = static_cast<const uint8_t *>(input);
    decoder->left = size;
    if (kind == kBufferDecoderBzip2)
        return BZ2_bzDecompressInit(&decoder->bz, 0, 0) == BZ_OK ? 0 : -1;
    decoder->xz = LZMA_STREAM_INIT;
    // The auto decoder recognises both .xz and the older .lzma container; UINT64_MAX means no
    // memory limit.
    return lzma_auto_decoder(&decoder->xz, UINT64_MAX, 0) == LZMA_OK ? 0 : -1;
}

int64_t BufferDecoderRead(BufferDecoder *decoder, void *buffer, uint64_t size)
{
    if (size == 0 || decoder->ended)
        return 0;
    // The codecs count in 32 bits (bzip2) or size_t; one call never needs more.
    unsigned avail = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
    // At most 1 GiB of input is offered per call; next and left advance by what the codec really
    // consumed, so a longer block continues on the following call.
    unsigned in = decoder->left > 0x40000000u ? 0x40000000u : static_cast<unsigned>(decoder->left);
    // No input left is not the end: a codec may still hold decoded bytes.
    if (decoder->kind == kBufferDecoderBzip2) {
        bz_stream &s = decoder->bz;
        s.next_in = const_cast<char *>(reinterpret_cast<const char *>(decoder->next));
        s.avail_in = in;
        s.next_out = static_cast<char *>(buffer);
        s.avail_out = avail;
        int rc = BZ2_bzDecompress(&s);
        // The consumed count must be booked before the error check and before the next call,
        // because next_in and avail_in are rebuilt from next and left each time.
        uint64_t used = in - s.avail_in;
        decoder->next += used;
        decoder->left -= used;
        if (rc != BZ_OK && rc != BZ_STREAM_END) {
            PC_FAIL("BZ2_bzDecompress error %d\n", rc);
            return -1;
        }
        if (rc == BZ_STREAM_END)
            decoder->ended = true;
        return avail - s.avail_out;
    }
    lzma_stream &s = decoder->xz;
    s.next_in = decoder->next;
    s.avail_in = in;
    s.next_out = static_cast<uint8_t *>(buffer);
    s.avail_out = avail;
    lzma_ret rc = lzma_code(&s, LZMA_RUN);
    uint64_t used = in - s.avail_in;
    decoder->next += used;
    decoder->left -= used;
    // LZMA_BUF_ERROR only says that no progress was possible, as with a block cut short. It is
    // passed on as zero bytes, so the caller sees a short read rather than a codec failure, the
    // same as with bzip2.
    if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR) {
        PC_FAIL("lzma_code error %d\n", static_cast<int>(rc));
        return -1;
    }
    if (rc == LZMA_STREAM_END)
        decoder->ended = true;
    return avail - s.avail_out;
}

void BufferDecoderDestroy(BufferDecoder *decoder)
{
    if (decoder->kind == kBufferDecoderBzip2)
        BZ2_bzDecompressEnd(&decoder->bz);
    else
        lzma_end(&decoder->xz);
}

namespace {

constexpr uint32_t kWorkBufferSize = 131072;
// Exclusive bound of 2^32 for header lengths and for the add and extra lengths of a control
// triple.
constexpr int64_t kLengthLimit = int64_t{1} << 32;

// Exact read: loops until n bytes, the end of the block, or a codec call
// that yields nothing. The bytes placed, or -1.
int64_t read_exact(BufferDecoder *d, uint8_t *buf, uint64_t n)
{
    uint64_t got = 0;
    while (got < n) {
        int64_t r = BufferDecoderRead(d, buf + got, n - got);
        if (r < 0)
            return -1;
        // Zero bytes ends the loop, otherwise a truncated block would spin here forever; the
        // caller tells truncation from success by comparing the count with n.
        if (r == 0)
            break;
        got += static_cast<uint64_t>(r);
    }
    return static_cast<int64_t>(got);
}

bool valid_length(int64_t v)
{
    return v >= 0 && v < kLengthLimit;
}

// A block decoded ahead on a thread of its own into a small ring of
// chunks, so that the three blocks and the patching overlap. Without a
// thread the reads decode in place; the bytes are the same either way.
class AheadDecoder {
public:
    AheadDecoder() = default;
    // The thread holds a pointer to this object, so it must not be copied while the thread runs.
    AheadDecoder(const AheadDecoder &) = delete;
    AheadDecoder &operator=(const AheadDecoder &) = delete;
    ~AheadDecoder()
    {
        if (threaded_) {
            {
                // The flag is set under the mutex so that a producer about to wait on a full ring
                // cannot miss it. The lock has to be dropped before the join, since the producer
                // needs it to see stop_ and leave.
                Lock l(this);
                stop_ = true;
                pthread_cond_broadcast(&cond_);
            }
            pthread_join(thread_, nullptr);
        }
        // Only after the join is the decoder free to be torn down; until then the thread may be
        // inside a codec call.
        if (live_)
            BufferDecoderDestroy(&dec_);
        if (threaded_) {
            pthread_mutex_destroy(&mutex_);
            pthread_cond_destroy(&cond_);
        }
        for (uint8_t *c : ring_)
            free(c);
    }

    int init(uint32_t kind, const uint8_t *data, uint64_t size)
    {
        if (BufferDecoderInit(&dec_, kind, data, size) != 0) {
            // A failed init is cleaned up here because live_ stays false and the destructor would
            // skip it.
            BufferDecoderDestroy(&dec_);
            return -1;
        }
        live_ = true;
        // Failure to start a thread is not an error: threaded_ stays false and read() decodes
        // directly.
        start_thread();
        return 0;
    }

    // Exactly n bytes unless the block ends first; -1 on a decoding error.
    int64_t read(uint8_t *buf, uint64_t n)
    {
        if (!threaded_)
            return read_exact(&dec_, buf, n);
        uint64_t got = 0;
        Lock l(this);
        while (got < n) {
            // An empty ring is final only once done_ is set. Chunks decoded before an error are
            // therefore still delivered, and the -1 appears when the reader asks for bytes beyond
            // them.
            if (filled_ == 0) {
                if (done_)
                    return failed_ && got < n ? -1 : static_cast<int64_t>(got);
                pthread_cond_wait(&cond_, &mutex_);
                continue;
            }
            // head_ and pos_ are changed only by the reader, so both stay valid while the mutex is
            // released for the copy.
            uint32_t slot = head_;
            uint64_t take = std::min<uint64_t>(n - got, size_[slot] - pos_);
            // The producer never touches a filled slot, so copy unlocked.
            pthread_mutex_unlock(&mutex_);
            memcpy(buf + got, ring_[slot] + pos_, take);
            pthread_mutex_lock(&mutex_);
            got += take;
            pos_ += take;
            // The slot goes back to the producer only when it is used up. With a 24-byte read and
            // 10 bytes left in a slot, the loop takes 10, frees the slot and takes 14 from the
            // next one.
            if (pos_ == size_[slot]) {
                pos_ = 0;
                head_ = (head_ + 1) % kRing;
                filled_--;
                pthread_cond_broadcast(&cond_);
            }
        }
        return static_cast<int64_t>(got);
    }

private:
    static constexpr uint32_t kRing = 4;
    static constexpr uint32_t kChunk = 1u << 20;

    struct Lock {
        AheadDecoder *d;
        explicit Lock(AheadDecoder *a) : d(a) { pthread_mutex_lock(&d->mutex_); }
        ~Lock() { pthread_mutex_unlock(&d->mutex_); }
    };

    // Sets up ring, mutex, condition and thread, undoing the mutex and condition on failure.
    // Chunks already allocated stay in ring_ for the destructor to free.
    void start_thread()
    {
        for (uint8_t *&c : ring_) {
            c = static_cast<uint8_t *>(malloc(kChunk));
            if (!c)
                return;
        }
        if (pthread_mutex_init(&mutex_, nullptr) != 0)
            return;
        if (pthread_cond_init(&cond_, nullptr) != 0) {
            pthread_mutex_destroy(&mutex_);
            return;
        }
        pthread_attr_t attr;
        bool haveAttr = pc_thread_attr_init(&attr) == 0;
        // The thread may run before this assignment completes, which is harmless because main
        // never reads threaded_.
        threaded_ = pc_thread_create(&thread_, haveAttr ? &attr : nullptr, main, this) == 0;
        if (haveAttr)
            pthread_attr_destroy(&attr);
        if (!threaded_) {
            pthread_mutex_destroy(&mutex_);
            pthread_cond_destroy(&cond_);
        }
    }

    static void *main(void *arg)
    {
        auto *d = static_cast<AheadDecoder *>(arg);
        for (;;) {
            uint32_t slot;
            {
                Lock l(d);
                while (d->filled_ == kRing && !d->stop_)
                    pthread_cond_wait(&d->cond_, &d->mutex_);
                if (d->stop_)
                    return nullptr;
                // First free slot after the filled ones. With head_ 3 and filled_ 2 it is (3 + 2)
                // % 4 = 1, and it stays 1 if the reader frees a slot meanwhile, since head_ goes
                // up as filled_ goes down.
                slot = (d->head_ + d->filled_) % kRing;
            }
            // Decoding runs without the mutex: the slot is not yet counted in filled_, so the
            // reader leaves it alone.
            int64_t n = read_exact(&d->dec_, d->ring_[slot], kChunk);
            Lock l(d);
            if (n > 0) {
                d->size_[slot] = static_cast<uint32_t>(n);
                d->filled_++;
            }
            // A chunk short of 1 MiB marks the end of the block. A block of exactly 2 MiB gives
            // two full chunks and then a read of 0, which sets done_ without adding a slot.
            if (n < static_cast<int64_t>(kChunk)) {
                d->failed_ = n < 0;
                d->done_ = true;
            }
            pthread_cond_broadcast(&d->cond_);
            if (d->done_)
                return nullptr;
        }
    }

    BufferDecoder dec_;
    bool live_ = false;
    bool threaded_ = false;
    pthread_t thread_{};
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    uint8_t *ring_[kRing] = {};
    uint32_t size_[kRing] = {};
    uint32_t head_ = 0, filled_ = 0;
    // Bytes already taken from the slot at head_.
    uint64_t pos_ = 0;
    bool done_ = false, failed_ = false, stop_ = false;
};

} // namespace

int BXPatch4(const uint8_t *input, uint32_t inputSize, const uint8_t *patch, uint32_t patchSize,
             WriteProc write, void *writeArg)
{
    if (patchSize < sizeof(bx_patch4_header)) {
        PC_FAIL("Invalid patch length");
        return -1;
    }
    uint32_t kind;
    uint64_t headerSize = sizeof(bx_patch4_header);
    bool digest = false;
    if (memcmp(patch, "BSDIFF40", 8) == 0) {
        kind = kBufferDecoderBzip2;
    } else if (memcmp(patch, "BXDIFF40", 8) == 0) {
        kind = kBufferDecoderLzma;
    } else if (memcmp(patch, "BXDIFF41", 8) == 0) {
        kind = kBufferDecoderLzma;
        headerSize = sizeof(bx_patch41_header);
        digest = true;
    } else {
        PC_FAIL("Invalid patch header");
        return -1;
    }
    const auto *h = reinterpret_cast<const bx_patch4_header *>(patch);
    // The magic decides the header size, so a BXDIFF41 patch needs this second check before its
    // digest at offset 32 is read.
    if (patchSize < headerSize) {
        PC_FAIL("Invalid patch header contents");
        return -1;
    }
    int64_t controlLength = bx_load_offset(h->controlLength);
    int64_t diffLength = bx_load_offset(h->diffLength);
    int64_t outputSize = bx_load_offset(h->outputSize);
    // Each length below 2^32 keeps the 64-bit sum exact.
    if (!valid_length(controlLength) || !valid_length(diffLength) || !valid_length(outputSize) ||
        headerSize + static_cast<uint64_t>(controlLength) + static_cast<uint64_t>(diffLength) > patchSize) {
        PC_FAIL("Invalid patch header contents");
        return -1;
    }
    // The input is verified before the first write, so a wrong input produces no output at all.
    if (digest) {
        uint8_t actual[20];
        const auto *h41 = reinterpret_cast<const bx_patch41_header *>(patch);
        if (getBufferSHA1Digest(input, inputSize, actual) != 0 || memcmp(actual, h41->inputDigest, 20) != 0) {
            PC_FAIL("Input file digest and patch digest do not match");
            return -1;
        }
    }
    std::unique_ptr<uint8_t, decltype(&free)> work(static_cast<uint8_t *>(malloc(kWorkBufferSize)), free);
    if (!work) {
        PC_FAIL("malloc");
        return -1;
    }
    uint8_t *buf = work.get();
    AheadDecoder dec[3];
    const uint8_t *control = patch + headerSize;
    const uint8_t *diff = control + controlLength;
    // The extra block has no length of its own and takes the rest of the patch: with a 32-byte
    // header, controlLength 10, diffLength 20 and patchSize 100 it is 38 bytes.
    const uint8_t *extra = diff + diffLength;
    const uint8_t *blockAt[3] = {control, diff, extra};
    const uint64_t blockSize[3] = {static_cast<uint64_t>(controlLength), static_cast<uint64_t>(diffLength),
                                   static_cast<uint64_t>(patch + patchSize - extra)};
    for (int i = 0; i < 3; i++) {
        if (dec[i].init(kind, blockAt[i], blockSize[i]) != 0) {
            PC_FAIL("BufferDecoderInit");
            return -1;
        }
    }
    int64_t ipos = 0, opos = 0;
    for (;;) {
        uint8_t triple[24];
        int64_t got = dec[0].read(triple, sizeof triple);
        if (got < 0) {
            PC_FAIL("BufferDecoderRead");
            return -1;
        }
        // A control block ending between triples is the one successful way out, and only with the
        // output at its full announced size.
        if (got == 0) {
            if (opos != outputSize) {
                PC_FAIL("Number of written bytes and expected output size do not match");
                return -1;
            }
            return 0;
        }
        if (got != sizeof triple) {
            PC_FAIL("Truncated control stream");
            return -1;
        }
        int64_t addLength = bx_load_offset(triple);
        int64_t extraLength = bx_load_offset(triple + 8);
        int64_t seek = bx_load_offset(triple + 16);
        if (!valid_length(addLength) || !valid_length(extraLength)) {
            PC_FAIL("Invalid control values");
            return -1;
        }
        for (int64_t left = addLength; left > 0;) {
            uint32_t n = left < kWorkBufferSize ? static_cast<uint32_t>(left) : kWorkBufferSize;
            if (dec[1].read(buf, n) != n) {
                PC_FAIL("Truncated add stream");
                return -1;
            }
            // Checked only when there are bytes to add, so a seek may leave the input position out
            // of range as long as no later add reads from there.
            if (ipos < 0) {
                PC_FAIL("invalid patch, input before buffer");
                return -1;
            }
            if (static_cast<uint64_t>(ipos) + n > inputSize) {
                PC_FAIL("invalid patch, input after buffer");
                return -1;
            }
            if (opos + n > outputSize) {
                PC_FAIL("invalid patch, output after buffer");
                return -1;
            }
            const uint8_t *from = input + ipos;
            // The addition wraps modulo 256: diff byte 0xff on input byte 0x03 gives 0x02.
            for (uint32_t i = 0; i < n; i++)
                buf[i] = static_cast<uint8_t>(buf[i] + from[i]);
            if (write(writeArg, buf, n) != n) {
                PC_FAIL("Write failed");
                return -1;
            }
            ipos += n;
            opos += n;
            left -= n;
        }
        // Extra bytes are copied as they are and leave ipos alone, as they have no counterpart in
        // the input.
        for (int64_t left = extraLength; left > 0;) {
            uint32_t n = left < kWorkBufferSize ? static_cast<uint32_t>(left) : kWorkBufferSize;
            if (dec[2].read(buf, n) != n) {
                PC_FAIL("Truncated lit stream");
                return -1;
            }
            if (opos + n > outputSize) {
                PC_FAIL("invalid patch, output after buffer");
                return -1;
            }
            if (write(writeArg, buf, n) != n) {
                PC_FAIL("Write failed");
                return -1;
            }
            opos += n;
            left -= n;
        }
        // A hostile seek may push the position anywhere, but never wrap it.
        if (__builtin_add_overflow(ipos, seek, &ipos)) {
            PC_FAIL("Invalid control values");
            return -1;
        }
    }
}
