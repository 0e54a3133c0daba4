// Builds hand-made bit streams for decoder tests.
#pragma once

#include <cstdint>
#include <vector>

namespace codec_test {

// Deflate order: values least significant bit first, Huffman codes most
// significant bit first.
class DeflateBits {
public:
    void put(uint32_t value, unsigned n)
    {
        for (unsigned i = 0; i < n; i++)
            bit((value >> i) & 1);
    }
    void code(uint32_t code, unsigned len)
    {
        for (unsigned i = len; i-- > 0;)
            bit((code >> i) & 1);
    }
    void align()
    {
        while (nbits_ % 8)
            bit(0);
    }
    void byte(uint8_t b)
    {
        align();
        bytes_.push_back(b);
        nbits_ += 8;
    }
    std::vector<uint8_t> bytes() const { return bytes_; }

private:
    void bit(unsigned b)
    {
        if (nbits_ % 8 == 0)
            bytes_.push_back(0);
        if (b)
            bytes_.back() |= static_cast<uint8_t>(1u << (nbits_ % 8));
        nbits_++;
    }
    std::vector<uint8_t> bytes_;
    size_t nbits_ = 0;
};

// LZX order: 16-bit little-endian words, each filled from its most
// significant bit.
class LzxBits {
public:
    void put(uint32_t value, unsigned n)
    {
        for (unsigned i = n; i-- > 0;)
            bit((value >> i) & 1);
    }
    // Pads the current word with zero bits.
    void flush_word()
    {
        while (nbits_ % 16)
            bit(0);
    }
    void raw_byte(uint8_t b) { bytes_.push_back(b); } // only at a word boundary
    void raw_u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            raw_byte(static_cast<uint8_t>(v >> (8 * i)));
    }
    size_t bit_count() const { return nbits_; }
    std::vector<uint8_t> bytes()
    {
        flush_word();
        return bytes_;
    }

private:
    void bit(unsigned b)
    {
        if (nbits_ % 16 == 0) {
            bytes_.push_back(0);
            bytes_.push_back(0);
        }
        size_t word = bytes_.size() - 2;
        unsigned pos = 15 - static_cast<unsigned>(nbits_ % 16);
        if (b) {
            uint16_t w = static_cast<uint16_t>(bytes_[word] | (bytes_[word + 1] << 8));
            w = static_cast<uint16_t>(w | (1u << pos));
            bytes_[word] = static_cast<uint8_t>(w);
            bytes_[word + 1] = static_cast<uint8_t>(w >> 8);
        }
        nbits_++;
    }
    std::vector<uint8_t> bytes_;
    size_t nbits_ = 0;
};

} // namespace codec_test
