// The seekable pbz file: open any bytes as a file, then seek and read at
// positions the input's first bytes choose.
#include "parallel/pbz_file.h"
#include "tests/parallel/lib/fuzz_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // This byte does double duty: its low two bits pick the open mode and the whole of it seeds
    // the positions. The file gets the bytes after it.
    const uint8_t knobs = data[0];
    std::vector<uint8_t> v = pbzfuzz::tame_block_size(data + 1, size - 1);
    static std::string path = [] {
        char t[] = "/tmp/fuzz_pbz_file.XXXXXX";
        int fd = mkstemp(t);
        if (fd >= 0)
            close(fd);
        return std::string(t);
    }();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    fwrite(v.data(), 1, v.size(), f);
    fclose(f);
    const char *modes[] = {"r", "r,c=2", "r,c=3", "r,c=1"};
    ParallelCompressionFile *h = ParallelCompressionFileOpen(path.c_str(), modes[knobs & 3]);
    if (!h)
        return 0;
    static uint8_t buf[1 << 20];
    uint64_t seed = knobs;
    for (int i = 0; i < 16; i++) {
        // A linear congruential step that wraps at 64 bits, so the same input repeats the same
        // offsets and lengths.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        int64_t raw = static_cast<int64_t>(h->rawSize);
        // The range runs to one past the end: a raw size of 10 gives 0 to 11. A raw size of 0
        // stays at offset 0.
        int64_t off = raw ? static_cast<int64_t>((seed >> 11) % static_cast<uint64_t>(raw + 2)) : 0;
        ParallelCompressionFileSeek(h, off, 0);
        // Asks for 1 byte up to exactly the buffer's size.
        if (ParallelCompressionFileRead(h, buf, 1 + (seed >> 40) % sizeof buf) < 0)
            break;
    }
    ParallelCompressionFileClose(h);
    return 0;
}
