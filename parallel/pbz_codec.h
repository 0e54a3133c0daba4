// The "pbz" block stream: header, block framing and the table of the six
// block codecs.
//
//   "pbz" + decoder key (1 byte) + block size (u64 big-endian), then blocks:
//   raw size (u64 BE), stored size (u64 BE), payload. Stored size equal to
//   raw size means the payload is the raw bytes.
#pragma once

#include <cstdint>

// Codec function: (dst, dst capacity, src, src size) -> bytes produced, or
// UINT32_MAX on any failure. Decoders get the expected raw size as capacity.
using PCompressCodecProc = uint32_t (*)(uint8_t *dst, uint32_t dstCapacity,
                                        const uint8_t *src, uint32_t srcSize);

enum : uint32_t {
    PBZ_CODEC_ZLIB = 0,
    PBZ_CODEC_LZMA = 1,
    PBZ_CODEC_LZVN = 2,
    PBZ_CODEC_LZ4 = 3,
    PBZ_CODEC_LZFSE = 4,
    PBZ_CODEC_COPY = 5,
    PBZ_CODEC_COUNT = 6,
};

constexpr uint32_t kPbzFailed = UINT32_MAX;
constexpr uint64_t kPbzHeaderSize = 12;
constexpr uint64_t kPbzBlockHeaderSize = 16;
// Block sizes are carried in u32 codec arguments whose all-ones value is the
// failure result, so the largest usable block is one below that.
constexpr uint64_t kPbzMaxBlockSize = 0xFFFFFFFEull;

inline bool pbz_block_size_valid(uint64_t b) { return b >= 1 && b <= kPbzMaxBlockSize; }

struct PCompressCodec {
    const char *encoderKey;
    const char *encoderDescription;
    const char *decoderDescription;
    char decoderKey;
    PCompressCodecProc encode;
    PCompressCodecProc decode;
};

extern const PCompressCodec PCompressCodecTable[8];

const char *PCompressGetEncoderKey(int index);
const char *PCompressGetEncoderDescription(int index);
const char *PCompressGetDecoderDescription(int index);
PCompressCodecProc PCompressGetEncoderFilter(int index);
PCompressCodecProc PCompressGetDecoderFilter(int index);
int PCompressGetEncoderDecoder(int index);
char PCompressGetDecoderKey(int index);
int PCompressGetHeader(int index, uint8_t header[4]);

// Index of the codec whose header the four bytes are, or -1.
int PCompressIdentifyHeader(const uint8_t header[4]);

uint32_t PCompressZLIB5Encode(uint8_t *, uint32_t, const uint8_t *, uint32_t);
uint32_t PCompressZLIBDecode(uint8_t *, uint32_t, const uint8_t *, uint32_t);
uint32_t PCompressLZMA6Encode(uint8_t *, uint32_t, const uint8_t *, uint32_t);
uint32_t PCompressLZMADecode(uint8_t *, uint32_t, const uint8_t *, uint32_t);
uint32_t PCompressLZVNEncode(uint8_t *, uint32_t, const uint8_t *, uint32_t);
uint32_t PCompressLZVNDecode(uint8_t *, uint32_t, const uint8_t *, uint32_t);
uint32_t PCompressLZ4Encode(uint8_t *, uint32_t, const uint8_t *, uint32_t);
uint32_t PCompressLZ4Decode(uint8_t *, uint32_t, const uint8_t *, uint32_t);
uint32_t PCompressLZFSEEncode(uint8_t *, uint32_t, const uint8_t *, uint32_t);
uint32_t PCompressLZFSEDecode(uint8_t *, uint32_t, const uint8_t *, uint32_t);
uint32_t PCompressCopyEncode(uint8_t *, uint32_t, const uint8_t *, uint32_t);
uint32_t PCompressCopyDecode(uint8_t *, uint32_t, const uint8_t *, uint32_t);

inline uint64_t pbz_load_be64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

inline void pbz_store_be64(uint8_t *p, uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}
