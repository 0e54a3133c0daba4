/*
 * Feeds in-memory data through PCompressFilter and reads or builds the framed streams it works on.
 * encode and decode fill in the parameters and share run_filter, which ties a Source and a Sink to
 * the callbacks and returns status, output, end signals and captured standard error together. walk
 * and make_stream are two sides of one layout: a 12-byte header, then two big-endian 64-bit sizes
 * before each payload. The other helpers make seeded data and wrap temporary directories, whole
 * files and shell commands.
 */
#include "tests/parallel/lib/pbz_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

namespace pbzt {

// Whole 8-byte words are copied in host byte order, then the tail takes one draw per byte: size 10
// uses one draw for bytes 0 to 7 and two more for the rest.
Bytes random_bytes(size_t size, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    Bytes b(size);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t v = rng();
        memcpy(b.data() + i, &v, 8);
    }
    for (; i < size; i++)
        b[i] = static_cast<uint8_t>(rng());
    return b;
}

Bytes corpus(size_t size, uint64_t seed)
{
    static const char *words[] = {"block ", "stream ", "worker ", "the ", "of ", "pbz ", "data\n",
                                  "compress ", "a ", "reader ", "writer ", "semaphore "};
    std::mt19937_64 rng(seed);
    Bytes b;
    b.reserve(size);
    while (b.size() < size) {
        size_t left = size - b.size();
        // Runs are 1 to 20000 bytes long, clipped to what is left so that the result has exactly
        // the asked size.
        size_t run = std::min<size_t>(left, 1 + rng() % 20000);
        switch (rng() % 3) {
        case 0:
            while (run > 0) {
                const char *w = words[rng() % (sizeof words / sizeof *words)];
                // Cutting the last word to the run lets the unsigned count reach zero instead of
                // wrapping.
                size_t n = std::min(run, strlen(w));
                b.insert(b.end(), w, w + n);
                run -= n;
            }
            break;
        case 1:
            for (size_t i = 0; i < run; i++)
                b.push_back(static_cast<uint8_t>(rng()));
            break;
        default:
            b.insert(b.end(), run, 0);
            break;
        }
    }
    return b;
}

int64_t Source::read(void *self, void *buf, uint64_t n)
{
    auto *s = static_cast<Source *>(self);
    // Tested before the end of data, so failAt equal to size turns the normal end into an error.
    if (s->pos >= s->failAt)
        return -1;
    if (s->pos >= s->size) {
        s->readsAfterEnd++;
        return 0;
    }
    uint64_t k = std::min<uint64_t>(n, s->size - s->pos);
    if (s->chunk)
        k = std::min<uint64_t>(k, s->chunk);
    // Bytes before the failure point are still delivered: with failAt 10 and pos 8, a request for
    // 4 gets 2, and the next call gets -1.
    if (s->failAt != SIZE_MAX)
        k = std::min<uint64_t>(k, s->failAt - s->pos);
    memcpy(buf, s->data + s->pos, k);
    s->pos += k;
    return static_cast<int64_t>(k);
}

int64_t Sink::write(void *self, const void *buf, uint64_t n)
{
    auto *s = static_cast<Sink *>(self);
    // A zero-length write is the end signal; it is counted, not stored.
    if (n == 0) {
        s->ends++;
        return 0;
    }
    if (s->ends)
        s->writesAfterEnd++;
    if (s->out.size() >= s->failAt)
        return -1;
    // A write across failAt is accepted in part and returns the short count; the error comes with
    // the next non-empty write.
    uint64_t k = std::min<uint64_t>(n, s->failAt - s->out.size());
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    s->out.insert(s->out.end(), p, p + k);
    return static_cast<int64_t>(k);
}

int64_t Sink::pwrite(void *self, const void *buf, uint64_t n, uint64_t offset)
{
    // Positioned writes may come from several threads at once.
    static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
    auto *s = static_cast<Sink *>(self);
    // The copy has to stay under the lock along with the resize, which may move the buffer another
    // thread is writing to. Gaps left by out-of-order offsets read as zero until they are filled.
    pthread_mutex_lock(&mu);
    if (s->out.size() < offset + n)
        s->out.resize(offset + n);
    memcpy(s->out.data() + offset, buf, n);
    pthread_mutex_unlock(&mu);
    return static_cast<int64_t>(n);
}

namespace {
FilterResult run_filter(const Bytes &in, PCompressParameters p)
{
    Source src{in.data(), in.size()};
    Sink sink;
    PCompressCallbacks cb{};
    cb.read = Source::read;
    cb.readArg = &src;
    cb.write = Sink::write;
    cb.writeArg = &sink;
    // googletest allows one standard error capture at a time, so callers must not hold one of
    // their own around encode or decode.
    testing::internal::CaptureStderr();
    FilterResult r;
    r.rc = PCompressFilter(&p, &cb, nullptr);
    r.err = testing::internal::GetCapturedStderr();
    r.out = std::move(sink.out);
    r.ends = sink.ends;
    return r;
}
} // namespace

FilterResult encode(const Bytes &in, int codec, uint64_t blockSize, int workers, int verbosity)
{
    PCompressParameters p{};
    p.codec = static_cast<uint32_t>(codec);
    p.nWorkerThreads = workers;
    p.nReaderThreads = 1;
    p.nWriterThreads = 1;
    p.blockSize = blockSize;
    p.verbosity = verbosity;
    return run_filter(in, p);
}

// codec and blockSize stay zero here; the stream's own header carries both.
FilterResult decode(const Bytes &in, int workers, int verbosity)
{
    PCompressParameters p{};
    p.decode = 1;
    p.nWorkerThreads = workers;
    p.nReaderThreads = 1;
    p.nWriterThreads = 1;
    p.verbosity = verbosity;
    return run_filter(in, p);
}

// Each output pointer may be null. Results are stored as the walk proceeds, so after false they
// may be partly filled, and blocks is appended to, not cleared.
bool walk(const Bytes &s, int *codec, uint64_t *blockSize, std::vector<Block> *blocks)
{
    if (s.size() < 12 || memcmp(s.data(), "pbz", 3) != 0)
        return false;
    int c = PCompressIdentifyHeader(s.data());
    if (c < 0)
        return false;
    uint64_t bs = pbz_load_be64(s.data() + 4);
    if (codec)
        *codec = c;
    if (blockSize)
        *blockSize = bs;
    size_t pos = 12;
    while (pos < s.size()) {
        if (s.size() - pos < 16)
            return false;
        Block b{pbz_load_be64(s.data() + pos), pbz_load_be64(s.data() + pos + 8), pos + 16};
        // payload cannot exceed the stream size after the check above, so the subtraction does not
        // wrap, while adding a huge stored size to payload could.
        if (b.raw > bs || b.stored > b.raw || s.size() - b.payload < b.stored)
            return false;
        if (blocks)
            blocks->push_back(b);
        pos = b.payload + b.stored;
    }
    return true;
}

// Nothing is validated, so a test can pass a raw size that disagrees with its payload.
Bytes make_stream(char key, uint64_t blockSize, const std::vector<std::pair<uint64_t, Bytes>> &blocks)
{
    Bytes s = {'p', 'b', 'z', static_cast<uint8_t>(key)};
    s.resize(12);
    pbz_store_be64(s.data() + 4, blockSize);
    for (const auto &[raw, payload] : blocks) {
        uint8_t h[16];
        pbz_store_be64(h, raw);
        pbz_store_be64(h + 8, payload.size());
        s.insert(s.end(), h, h + 16);
        s.insert(s.end(), payload.begin(), payload.end());
    }
    return s;
}

std::string temp_dir()
{
    const char *base = getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/pbztest.XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    // mkdtemp overwrites the X characters in place and needs a writable, terminated buffer.
    buf.push_back(0);
    if (!mkdtemp(buf.data()))
        return "";
    return buf.data();
}

void write_file(const std::string &path, const Bytes &data)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int sh(const std::string &command)
{
    int st = system(command.c_str());
    // -1 covers both a failed launch and a shell ended by a signal.
    if (st == -1 || !WIFEXITED(st))
        return -1;
    return WEXITSTATUS(st);
}

std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

} // namespace pbzt
