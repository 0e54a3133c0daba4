// xz data, or pbzx blocks of xz streams, held in memory and decoded on read.
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"
#include "parallel/pbz_codec.h"

#include <lzma.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

// Decoder state over borrowed memory: the input is read in place, so the caller's bytes must stay
// valid until the stream is destroyed. in and inLeft move together, and blockLeft is the part of
// inLeft that belongs to the current block.
struct ILZMAMemStream {
    const uint8_t *in;
    uint64_t inLeft;
    uint64_t blockLeft;
    bool pbzx;
    bool inBlock;       // a block is being delivered
    bool rawBlock;
    bool decoderActive;
    // Set by the first error and not cleared, so later reads return -1 at once.
    bool failed;
    lzma_stream xz;
};

namespace {

bool start_decoder(ILZMAMemStream *s)
{
    s->xz = LZMA_STREAM_INIT;
    // UINT64_MAX lifts the decoder's memory limit.
    if (lzma_auto_decoder(&s->xz, UINT64_MAX, 0) != LZMA_OK) {
        PC_FAIL("lzma_auto_decoder");
        return false;
    }
    s->decoderActive = true;
    return true;
}

void end_decoder(ILZMAMemStream *s)
{
    if (s->decoderActive) {
        lzma_end(&s->xz);
        s->decoderActive = false;
    }
}

} // namespace

ILZMAMemStream *createILZMAMemStream(const void *data, uint64_t size)
{
    if (size < 6)
        return nullptr;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bool pbzx = memcmp(p, "pbzx", 4) == 0;
    if (pbzx && size < 12)
        return nullptr;
    auto *s = new (std::nothrow) ILZMAMemStream{};
    if (!s) {
        PC_PERROR("malloc");
        return nullptr;
    }
    s->pbzx = pbzx;
    if (pbzx) {
        // The first 12 bytes are the pbzx header; past the 4-byte magic they are skipped without
        // being read.
        s->in = p + 12;
        s->inLeft = size - 12;
    } else {
        s->in = p;
        s->inLeft = size;
        if (!start_decoder(s)) {
            delete s;
            return nullptr;
        }
        // Plain data is treated as one compressed block spanning the whole input, so the read loop
        // serves both formats.
        s->inBlock = true;
        s->blockLeft = size;
    }
    return s;
}

int64_t ILZMAMemStreamRead(void *stream, void *buffer, uint64_t size)
{
    auto *s = static_cast<ILZMAMemStream *>(stream);
    if (s->failed)
        return -1;
    if (size == 0)
        return 0;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint64_t total = 0;
    auto fail = [&]() -> int64_t {
        s->failed = true;
        return -1;
    };
    while (total < size) {
        if (!s->inBlock) {
            if (s->inLeft == 0 || !s->pbzx)
                break;
            if (s->inLeft < 16) {
                PC_FAIL("invalid block header");
                return fail();
            }
            uint64_t raw = pbz_load_be64(s->in);
            uint64_t stored = pbz_load_be64(s->in + 8);
            s->in += 16;
            s->inLeft -= 16;
            // The size is checked against what is left after the block header, so in can't run
            // past the input. With 116 bytes left before the header, 100 remain and a stored size
            // of 101 fails.
            if (stored > s->inLeft) {
                PC_FAIL("block payload size invalid");
                return fail();
            }
            end_decoder(s);
            // Equal sizes mark a block stored uncompressed, which is copied without a decoder.
            s->rawBlock = raw == stored;
            if (!s->rawBlock && !start_decoder(s))
                return fail();
            s->blockLeft = stored;
            s->inBlock = true;
        }
        if (s->rawBlock) {
            uint64_t k = std::min(size - total, s->blockLeft);
            memcpy(out + total, s->in, k);
            s->in += k;
            s->inLeft -= k;
            s->blockLeft -= k;
            total += k;
            if (s->blockLeft == 0)
                s->inBlock = false;
            continue;
        }
        s->xz.next_in = s->in;
        s->xz.avail_in = s->blockLeft;
        s->xz.next_out = out + total;
        s->xz.avail_out = size - total;
        // Once the block's input is used up the decoder may still hold output, so it is called
        // again with LZMA_FINISH to hand that over.
        lzma_ret r = lzma_code(&s->xz, s->blockLeft ? LZMA_RUN : LZMA_FINISH);
        uint64_t used = s->blockLeft - s->xz.avail_in;
        uint64_t made = (size - total) - s->xz.avail_out;
        s->in += used;
        s->inLeft -= used;
        s->blockLeft -= used;
        total += made;
        // LZMA_BUF_ERROR only says that no progress was possible, so it is left to the test on
        // used and made below.
        if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_BUF_ERROR) {
            PC_FAIL("lzma_code");
            return fail();
        }
        if (r == LZMA_STREAM_END) {
            end_decoder(s);
            s->inBlock = false;
            if (s->blockLeft != 0) {
                // The stream ended before the bytes stored for it.
                PC_FAIL("lzma_code");
                return fail();
            }
            continue;
        }
        if (used == 0 && made == 0) {
            // Truncated: the decoder wants input the block does not have.
            PC_FAIL("lzma_code");
            return fail();
        }
    }
    // A count below size means the data has ended.
    return static_cast<int64_t>(total);
}

void destroyILZMAMemStream(ILZMAMemStream *stream)
{
    if (!stream)
        return;
    end_decoder(stream);
    delete stream;
}
