// pbzfilter: standard input to standard output through PCompressFilter.
//   pbzfilter -e|-d [-a encoder-key] [-b N[k|m]] [-t workers] [-v]
// Exit status 0, 1 on failure, 64 on misuse.
#include "parallel/pbz_filter.h"
#include "parallel/pc_utils.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Hands back whatever one read yields: a short count, 0 at the end of input or -1 on error. Only
// an interrupted call is repeated. The 1 GiB cap keeps a huge request within what systems accept
// for a single read.
int64_t read_stdin(void *, void *buf, uint64_t n)
{
    for (;;) {
        ssize_t r = read(0, buf, n > (1u << 30) ? (1u << 30) : n);
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

int64_t write_stdout(void *, const void *buf, uint64_t n)
{
    // The filter's end signal has no counterpart on a file descriptor, so it is simply
    // acknowledged.
    if (n == 0)
        return 0;
    for (;;) {
        ssize_t w = write(1, buf, n > (1u << 30) ? (1u << 30) : n);
        if (w < 0 && errno == EINTR)
            continue;
        return w;
    }
}

int usage()
{
    fprintf(stderr, "usage: pbzfilter -e|-d [-a encoder-key] [-b N[k|m]] [-t workers] [-v]\n");
    return 64;
}

int codec_for_key(const char *key)
{
    // These two spellings are matched first; other names are compared with the library's key for
    // each codec index.
    if (strcmp(key, "zlib") == 0)
        return PBZ_CODEC_ZLIB;
    if (strcmp(key, "lzma") == 0)
        return PBZ_CODEC_LZMA;
    for (int i = 0; i < static_cast<int>(PBZ_CODEC_COUNT); i++)
        if (strcmp(key, PCompressGetEncoderKey(i)) == 0)
            return i;
    return -1;
}

bool parse_size(const char *s, uint64_t *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    // strtoull would turn a leading minus into a huge positive value, and end == s means there
    // were no digits.
    if (errno || end == s || *s == '-')
        return false;
    uint64_t mul = 1;
    if (*end == 'k' || *end == 'K')
        mul = 1024, end++;
    else if (*end == 'm' || *end == 'M')
        mul = 1024 * 1024, end++;
    // Text after the suffix is refused, and so is a product beyond 64 bits: 4k gives 4096, while
    // 17592186044416m would be 2 to the 64th and fails.
    if (*end || __builtin_mul_overflow(static_cast<uint64_t>(v), mul, out))
        return false;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int mode = -1;
    int codec = PBZ_CODEC_LZFSE;
    uint64_t blockSize = 1 << 20;
    long workers = 0;
    int verbosity = 0;
    int opt;
    while ((opt = getopt(argc, argv, "eda:b:t:v")) != -1) {
        switch (opt) {
        case 'e':
        case 'd':
            // -1 means no mode chosen yet, so a second -e or -d is misuse even if it repeats the
            // first.
            if (mode != -1)
                return usage();
            mode = opt == 'd';
            break;
        case 'a':
            codec = codec_for_key(optarg);
            if (codec < 0)
                return usage();
            break;
        case 'b':
            if (!parse_size(optarg, &blockSize) || !pbz_block_size_valid(blockSize))
                return usage();
            break;
        case 't': {
            char *end = nullptr;
            workers = strtol(optarg, &end, 10);
            // strtol saturates on overflow, so the range test also catches numbers too long for a
            // long.
            if (*optarg == 0 || *end || workers < 1 || workers > 4096)
                return usage();
            break;
        }
        case 'v':
            verbosity++;
            break;
        default:
            return usage();
        }
    }
    // A mode is required, and operands are refused because the data travels only through standard
    // input and output.
    if (mode == -1 || optind != argc)
        return usage();
    PCompressParameters p{};
    p.codec = static_cast<uint32_t>(codec);
    p.decode = static_cast<uint32_t>(mode);
    // 0 can only mean that -t was absent, since the option rejects values below 1.
    p.nWorkerThreads = workers ? static_cast<int32_t>(workers) : getDefaultNThreads();
    p.nReaderThreads = 1;
    p.nWriterThreads = 1;
    p.blockSize = blockSize;
    p.verbosity = verbosity;
    PCompressCallbacks cb{};
    cb.read = read_stdin;
    cb.write = write_stdout;
    PCompressStatistics stats{};
    int rc = PCompressFilter(&p, &cb, &stats);
    // Goes to standard error because standard output carries the stream.
    if (verbosity >= 1)
        fprintf(stderr, "%llu bytes read, %llu bytes written\n",
                static_cast<unsigned long long>(stats.bytesRead),
                static_cast<unsigned long long>(stats.bytesWritten));
    return rc == 0 ? 0 : 1;
}
