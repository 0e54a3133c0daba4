// The archive view over arbitrary map bytes: create, then every entry the
// walk reaches looked up by its path, stated and read. The seeds are maps of
// the payload fixture, which the maps name at a fixed path; it is put there
// first, so seeded reads decode real blocks.
#include "parallel/archive_fs.h"
#include "parallel/archive_mount_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kPayloadPath[] = "/tmp/zemt_fuzz_mount_map.pbz";

bool copy_payload()
{
    FILE *in = fopen(MAP_FUZZ_PAYLOAD, "rb");
    if (!in)
        return false;
    std::vector<char> bytes;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;)
        bytes.insert(bytes.end(), buf, buf + n);
    fclose(in);
    // Several fuzzing processes may do this at once: each renames a whole copy.
    const std::string tmp = std::string(kPayloadPath) + "." + std::to_string(getpid());
    FILE *out = fopen(tmp.c_str(), "wb");
    if (!out)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    return fclose(out) == 0 && ok && rename(tmp.c_str(), kPayloadPath) == 0;
}

// Block sizes up to 4 GiB are valid, and the view allocates a block's raw
// and stored size: keep them small, as the pbz targets keep block sizes.
std::vector<uint8_t> tame_blocks(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> v(data, data + size);
    MountMapHeader h;
    if (size < sizeof h)
        return v;
    memcpy(&h, data, sizeof h);
    const uint64_t at = sizeof h + uint64_t{sizeof(MountMapPayload)} * h.payloadCount;
    for (uint64_t i = 0; i < h.blockCount && at + (i + 1) * sizeof(MountMapBlock) <= size; i++) {
        MountMapBlock b;
        memcpy(&b, v.data() + at + i * sizeof b, sizeof b);
        constexpr uint32_t kMax = 1u << 20;
        b.rawSize = b.rawSize > kMax ? 1 + b.rawSize % kMax : b.rawSize;
        b.storedSize = b.storedSize > kMax ? 1 + b.storedSize % kMax : b.storedSize;
        memcpy(v.data() + at + i * sizeof b, &b, sizeof b);
    }
    return v;
}

int sink(void *arg, const void *, uint64_t size)
{
    *static_cast<uint64_t *>(arg) = size;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool payload = copy_payload();
    (void)payload;
    static const std::string path = [] {
        char t[] = "/tmp/fuzz_mount_map.XXXXXX";
        int fd = mkstemp(t);
        if (fd >= 0)
            close(fd);
        return std::string(t);
    }();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return 0;
    const std::vector<uint8_t> v = tame_blocks(data, size);
    if (!v.empty())
        fwrite(v.data(), 1, v.size(), f);
    fclose(f);
    ArchiveFSParams p{0, path.c_str(), size & 1 ? 0 : uint64_t{1} << 16, 0, 0};
    ArchiveFS *fs = ParallelArchiveFSCreate(&p);
    if (!fs)
        return 0;
    // A bounded depth-first walk; create proved the links lead forward.
    std::vector<uint32_t> todo{0};
    uint64_t budget = 1u << 20;
    for (int steps = 0; !todo.empty() && steps < 4096; steps++) {
        const uint32_t e = todo.back();
        todo.pop_back();
        char full[1024];
        if (ParallelArchiveFSEntryPath(fs, e, full, sizeof full) != 0)
            ParallelArchiveFSEntryLookup(fs, full);
        ParallelArchiveFSEntryName(fs, e);
        ParallelArchiveFSEntryLink(fs, e);
        ParallelArchiveFSEntryParent(fs, e);
        struct stat st;
        if (ParallelArchiveFSEntryStat(fs, e, &st) == 0 && S_ISREG(st.st_mode)) {
            for (uint64_t at = 0; at < static_cast<uint64_t>(st.st_size) && budget > 0;) {
                uint64_t got = 0;
                if (ParallelArchiveFSEntryRead(fs, e, at, budget, sink, &got) != 0 || got == 0)
                    break;
                at += got;
                budget -= got < budget ? got : budget;
            }
        }
        const uint32_t next = ParallelArchiveFSEntryNextSibling(fs, e);
        if (next != kArchiveFSNoEntry)
            todo.push_back(next);
        const uint32_t child = ParallelArchiveFSEntryFirstChild(fs, e);
        if (child != kArchiveFSNoEntry)
            todo.push_back(child);
    }
    ParallelArchiveFSDestroy(fs);
    return 0;
}
