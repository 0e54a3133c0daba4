/*
 * Builds binary patches in memory, so tests can choose each field and feed a patcher good or
 * contradictory input. Control data given as triples or records becomes 8-byte sign-and-magnitude
 * numbers, is compressed, and is then laid out behind a header that holds the packed sizes. Other
 * helpers derive a changed copy of an input, run outside patch tools through the shell, and
 * collect log lines and output bytes. A compressor that fails returns an empty buffer, which the
 * builders store as an empty section without complaint.
 */
#include "tests/parallel/lib/patch_test_util.h"

#include "parallel/pc_utils.h"
#include "platform/pc_log_sink.h"

#include <bzlib.h>
#include <lzma.h>

#include <cstring>
#include <random>

namespace patcht {

// Writes any 64-bit pattern low byte first, which lets a test place a value directly.
void put_offset_raw(uint8_t *p, uint64_t raw)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(raw >> (8 * i));
}

void put_offset(uint8_t *p, int64_t v)
{
    // Magnitude with the sign in the top bit: -5 is stored as 5 with bit 63 set. Adding one before
    // negating keeps the smallest int64_t from overflowing.
    uint64_t raw = v < 0 ? (static_cast<uint64_t>(-(v + 1)) + 1) | (1ull << 63) : static_cast<uint64_t>(v);
    put_offset_raw(p, raw);
}

Bytes bzip2(const Bytes &raw)
{
    // Leaves room for data that grows when compressed. The call reads cap as the capacity and sets
    // it to the length written.
    unsigned cap = static_cast<unsigned>(raw.size() + raw.size() / 100 + 1024);
    Bytes out(cap);
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &cap,
                                 const_cast<char *>(reinterpret_cast<const char *>(raw.data())),
                                 static_cast<unsigned>(raw.size()), 9, 0, 0) != BZ_OK)
        return {};
    out.resize(cap);
    return out;
}

Bytes xz(const Bytes &raw)
{
    // The library's own worst-case size, so the one-shot encoder can't run out of room.
    Bytes out(lzma_stream_buffer_bound(raw.size()));
    size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, raw.data(), raw.size(), out.data(), &pos,
                                out.size()) != LZMA_OK)
        return {};
    out.resize(pos);
    return out;
}

// Writes the older .lzma container, which liblzma has no one-shot encoder for, hence the stream
// calls.
Bytes lzma_alone(const Bytes &raw)
{
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&s, &opt) != LZMA_OK)
        return {};
    Bytes out(raw.size() + raw.size() / 2 + 4096);
    s.next_in = raw.data();
    s.avail_in = raw.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    // Called just once, so all output has to fit in the buffer. If it didn't, the result wouldn't
    // be LZMA_STREAM_END and the function would return empty.
    lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    size_t n = out.size() - s.avail_out;
    // Comes before the check so the encoder is freed on failure too.
    lzma_end(&s);
    if (rc != LZMA_STREAM_END)
        return {};
    out.resize(n);
    return out;
}

Bytes control_block(const std::vector<Triple> &triples)
{
    // Each triple takes 24 bytes, so the second starts at offset 24.
    Bytes c(triples.size() * 24);
    for (size_t i = 0; i < triples.size(); i++) {
        put_offset(&c[24 * i], triples[i].add);
        put_offset(&c[24 * i + 8], triples[i].extra);
        put_offset(&c[24 * i + 16], triples[i].seek);
    }
    return c;
}

Bytes make_patch(Form form, const Bytes &control, const Bytes &diff, const Bytes &extra, int64_t outputSize,
                 const Bytes &input)
{
    auto pack = [form](const Bytes &b) {
        switch (form) {
        case Form::Bsdiff40:
            return bzip2(b);
        case Form::Bxdiff40Alone:
            return lzma_alone(b);
        default:
            return xz(b);
        }
    };
    // Packing comes first because the header stores compressed sizes, not raw ones.
    Bytes c = pack(control), d = pack(diff), e = pack(extra);
    // The alone form shares the BXDIFF40 magic with the xz one; only the compression of the
    // sections differs.
    const char *magic = form == Form::Bsdiff40 ? "BSDIFF40" : form == Form::Bxdiff41 ? "BXDIFF41" : "BXDIFF40";
    Bytes p(32);
    memcpy(p.data(), magic, 8);
    put_offset(&p[8], static_cast<int64_t>(c.size()));
    put_offset(&p[16], static_cast<int64_t>(d.size()));
    // Taken from the caller unchecked, so a test can declare a wrong output size. The extra
    // section's length isn't stored anywhere: it runs to the end of the patch.
    put_offset(&p[24], outputSize);
    // Only this form uses input. The 20-byte digest moves the control section from offset 32 to
    // 52.
    if (form == Form::Bxdiff41) {
        uint8_t digest[20];
        getBufferSHA1Digest(input.data(), static_cast<uint32_t>(input.size()), digest);
        p.insert(p.end(), digest, digest + 20);
    }
    p.insert(p.end(), c.begin(), c.end());
    p.insert(p.end(), d.begin(), d.end());
    p.insert(p.end(), e.begin(), e.end());
    return p;
}

void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Plain unsigned, unlike put_offset: bit 63 is part of the value and not a sign.
void put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

Bytes bx50_control(const std::vector<Bx50Record> &records)
{
    Bytes c;
    for (const Bx50Record &r : records) {
        // The offset is saved before the resize, which may move the buffer. A record with 2 deltas
        // takes 32 bytes. The number of deltas isn't written, so records may differ in length.
        size_t at = c.size();
        c.resize(at + 16 + 8 * r.deltas.size());
        put_offset(&c[at], r.nDiff);
        put_offset(&c[at + 8], r.nArchive);
        for (size_t i = 0; i < r.deltas.size(); i++)
            put_offset(&c[at + 16 + 8 * i], r.deltas[i]);
    }
    return c;
}

// Takes the digest and output size as given, so a test can make them disagree with the real
// output.
Bytes bx50_delta_digest(const std::vector<Bytes> &inputs, const std::vector<Bytes> &diffs, const Bytes &control,
                        const Bytes &archive, uint64_t outputSize, const uint8_t outputDigest[20], uint32_t flags)
{
    Bytes c = xz(control), a = xz(archive);
    std::vector<Bytes> d;
    for (const Bytes &raw : diffs)
        d.push_back(xz(raw));
    // The header is 60 bytes, followed by 28 per input, then control, diffs and archive. With 2
    // inputs the control section starts at 60 + 56 = 116.
    Bytes p(60);
    memcpy(p.data(), "BXDIFF50", 8);
    put_le32(&p[8], static_cast<uint32_t>(inputs.size()));
    put_le32(&p[12], flags);
    put_le64(&p[16], outputSize);
    put_le64(&p[24], c.size());
    put_le64(&p[32], a.size());
    memcpy(&p[40], outputDigest, 20);
    // Diffs are looked up by input index, so there must be at least one for each input.
    for (size_t i = 0; i < inputs.size(); i++) {
        uint8_t entry[28];
        // Packed diff size in the first 8 bytes, then the input's SHA-1 in the other 20.
        put_le64(entry, d[i].size());
        getBufferSHA1Digest(inputs[i].data(), static_cast<uint32_t>(inputs[i].size()), entry + 8);
        p.insert(p.end(), entry, entry + 28);
    }
    p.insert(p.end(), c.begin(), c.end());
    for (const Bytes &s : d)
        p.insert(p.end(), s.begin(), s.end());
    p.insert(p.end(), a.begin(), a.end());
    return p;
}

Bytes bx50_delta(const std::vector<Bytes> &inputs, const std::vector<Bytes> &diffs, const Bytes &control,
                 const Bytes &archive, const Bytes &output, uint32_t flags)
{
    uint8_t digest[20];
    // Digest and size come from the real output, so this variant gives a matching pair.
    getBufferSHA1Digest(output.data(), static_cast<uint32_t>(output.size()), digest);
    return bx50_delta_digest(inputs, diffs, control, archive, output.size(), digest, flags);
}

Bytes bx50_full(const Bytes &output, uint32_t flags)
{
    Bytes payload = xz(output);
    // The buffer starts as zeros, so the input count at 8 and the control size at 24 stay 0. The
    // whole output travels in the section whose size is at 32.
    Bytes p(60);
    memcpy(p.data(), "BXDIFF50", 8);
    put_le32(&p[12], flags);
    put_le64(&p[16], output.size());
    put_le64(&p[32], payload.size());
    getBufferSHA1Digest(output.data(), static_cast<uint32_t>(output.size()), &p[40]);
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

Bytes binary_like(size_t size, uint64_t seed)
{
    Bytes b = pbzt::corpus(size, seed);
    Bytes r = pbzt::random_bytes(size / 8, seed + 7);
    // Scatters about one random byte per eight over the corpus. The modulo wraps late positions to
    // the front: with size 80, i = 9 and r[i] = 200, 272 lands at 32. Positions may repeat.
    for (size_t i = 0; i < r.size(); i++)
        b[(i * 8 + r[i]) % (size ? size : 1)] = r[i];
    return b;
}

Bytes related(const Bytes &old, uint64_t seed)
{
    std::mt19937_64 rng(seed);
    Bytes b = old;
    if (b.empty())
        return pbzt::random_bytes(rng() % 64, seed);
    // One edit plus one per 2000 bytes, so 10000 bytes get 6.
    size_t edits = 1 + b.size() / 2000;
    // Deletions can use up the buffer, and the modulo by its size below needs it non-empty.
    for (size_t i = 0; i < edits && !b.empty(); i++) {
        size_t at = rng() % b.size();
        switch (rng() % 4) {
        case 0:  // byte edits
            // The limit is drawn again at each step, so runs vary but never pass 16 bytes. Each
            // byte gets 1 to 250 added, which always changes it.
            for (size_t k = at; k < b.size() && k < at + 1 + rng() % 16; k++)
                b[k] = static_cast<uint8_t>(b[k] + 1 + rng() % 250);
            break;
        case 1: {  // inserted run
            Bytes run = pbzt::random_bytes(1 + rng() % 300, rng());
            b.insert(b.begin() + static_cast<long>(at), run.begin(), run.end());
            break;
        }
        case 2: {  // deleted run
            // Clipped to the end of the buffer; since at is inside it, at least one byte goes.
            size_t n = std::min<size_t>(1 + rng() % 300, b.size() - at);
            b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
            break;
        }
        default: {  // moved block
            size_t n = std::min<size_t>(1 + rng() % 2000, b.size() - at);
            // Copied before the erase, which would destroy the block.
            Bytes blk(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
            b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
            // Drawn from the shortened buffer. If the block was all of it, the only place left is
            // 0.
            size_t to = b.empty() ? 0 : rng() % b.size();
            b.insert(b.begin() + static_cast<long>(to), blk.begin(), blk.end());
            break;
        }
        }
    }
    return b;
}

int bsdiff(const std::string &old, const std::string &neu, const std::string &patch)
{
    return pbzt::sh("bsdiff " + pbzt::quote(old) + " " + pbzt::quote(neu) + " " + pbzt::quote(patch));
}

int bspatch(const std::string &old, const std::string &out, const std::string &patch)
{
    // The tool's messages are discarded, so the return value is the only sign of failure.
    return pbzt::sh("bspatch " + pbzt::quote(old) + " " + pbzt::quote(out) + " " + pbzt::quote(patch) +
                    " 2>/dev/null");
}

int v4patch(const std::string &in, const std::string &out, const std::string &form, const std::string &input)
{
    std::string cmd = "python3 " + pbzt::quote(V4PATCH_PATH) + " " + pbzt::quote(in) + " " + pbzt::quote(out) +
                      " " + form;
    // The last argument is left off when empty, so the script doesn't receive an empty string for
    // it.
    if (!input.empty())
        cmd += " " + pbzt::quote(input);
    return pbzt::sh(cmd);
}

int bx50(const std::string &args)
{
    // args goes into the command as it is, so callers must quote their own paths.
    return pbzt::sh("python3 " + pbzt::quote(BX50_PATH) + " " + args);
}

namespace {
void sink(void *arg, const char *line)
{
    static_cast<LogCapture *>(arg)->lines.emplace_back(line);
}
} // namespace

LogCapture::LogCapture()
{
    // The sink holds this object's address, so the capture must not be moved or copied while it
    // lives.
    pc_log_sink_set(sink, this);
}

LogCapture::~LogCapture()
{
    // Unhooks the sink before lines is destroyed, so no late message writes into a dead object.
    pc_log_sink_set(nullptr, nullptr);
}

// Compares whole lines, so part of a message doesn't match.
bool LogCapture::has(const std::string &line) const
{
    for (const auto &l : lines)
        if (l == line)
            return true;
    return false;
}

std::string LogCapture::all() const
{
    std::string s;
    for (const auto &l : lines)
        s += l + "\n";
    return s;
}

int64_t collect(void *arg, const void *bytes, uint64_t n)
{
    auto *v = static_cast<Bytes *>(arg);
    const auto *p = static_cast<const uint8_t *>(bytes);
    v->insert(v->end(), p, p + n);
    // Reports everything as taken, so the caller never sees a short write.
    return static_cast<int64_t>(n);
}

} // namespace patcht
