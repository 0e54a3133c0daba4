// The buffer decoder, and the resumable decoder on the same data: where the
// buffer decoder succeeds, the resumable one gives the same bytes.
#include "compression/lzvn.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t cap = 1 + (data[0] | data[1] << 8) * 31u % 300000;
    std::vector<uint8_t> out(cap);
    const uint8_t *src = data + 2;
    size_t n = lzvn_decode_buffer(out.data(), cap, src, size - 2);
    if (n > cap)
        __builtin_trap();
    if (n == 0)
        return 0;
    std::vector<uint8_t> again(cap);
    lzvn_decoder_state st{};
    st.src = src;
    st.src_end = data + size;
    st.dst = st.dst_begin = again.data();
    st.dst_end = again.data() + cap;
    lzvn_decode_status r = lzvnDecode(&st);
    size_t m = static_cast<size_t>(st.dst - again.data());
    // A cut output may end inside the literals of an opcode whose distance
    // is bad: the buffer decoder stops at the cut, the resumable one refuses
    // the opcode before copying its literals.
    bool ok = n == cap ? (m == cap && (r == LZVN_DECODE_OUTPUT_FULL || r == LZVN_DECODE_END)) ||
                             (r == LZVN_DECODE_INVALID && m + 3 >= cap)
                       : r == LZVN_DECODE_END && m == n;
    if (!ok || std::memcmp(out.data(), again.data(), m) != 0)
        __builtin_trap();
    return 0;
}
