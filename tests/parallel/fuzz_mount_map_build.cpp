// The mount-map builder over arbitrary payload bytes, placed at "/" by a
// fixed list; a map it accepts is then opened by the view and read whole.
#include "parallel/archive_fs.h"
#include "parallel/archive_mount_map.h"
#include "tests/parallel/lib/fuzz_util.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The string is borrowed, so it must outlive every read.
struct Text {
    const std::string *s;
    size_t at;
};

int64_t text_read(void *state, void *buffer, uint64_t size)
{
    auto *t = static_cast<Text *>(state);
    // Capped at what is left, so at never passes the end and a drained text returns 0.
    const size_t n = std::min<size_t>(static_cast<size_t>(size), t->s->size() - t->at);
    memcpy(buffer, t->s->data() + t->at, n);
    t->at += n;
    return static_cast<int64_t>(n);
}

int64_t bytes_write(void *state, const void *buffer, uint64_t size)
{
    auto *v = static_cast<std::vector<uint8_t> *>(state);
    // Appends and claims the full size, so the builder never sees a short or failed write here.
    v->insert(v->end(), static_cast<const uint8_t *>(buffer), static_cast<const uint8_t *>(buffer) + size);
    return static_cast<int64_t>(size);
}

std::string temp_file(const char *stem)
{
    std::string t = std::string("/tmp/") + stem + ".XXXXXX";
    int fd = mkstemp(t.data());
    // mkstemp has already created the file; only its name is kept.
    if (fd >= 0)
        close(fd);
    return t;
}

bool write_all(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // An empty input still leaves an empty file, and fclose counts too because buffered bytes may
    // fail only there.
    const bool ok = size == 0 || fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

// Drops the bytes and keeps the size of the latest call, which tells the read loop how far to
// advance.
int sink(void *arg, const void *, uint64_t size)
{
    *static_cast<uint64_t *>(arg) = size;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Made once per process and overwritten for each input, so a long run leaves two files and not
    // two per input.
    static const std::string payload = temp_file("fuzz_map_payload"), map = temp_file("fuzz_map_built");
    if (size > (1u << 20))
        return 0;
    std::vector<uint8_t> v = pbzfuzz::tame_block_size(data, size);
    if (!write_all(payload, v.data(), v.size()))
        return 0;
    const std::string list = "file=\"" + payload + "\", path=\"/\"\n";
    Text t{&list, 0};
    std::vector<uint8_t> out;
    MountMapParams p{0, 2, text_read, &t, bytes_write, &out, nullptr};
    // The view opens a path, so the map built in memory has to reach disk first.
    if (ParallelArchiveCreateMountMap(&p) != 0 || !write_all(map, out.data(), out.size()))
        return 0;
    ArchiveFSParams fp{0, map.c_str(), 4096, 0, 0};
    ArchiveFS *fs = ParallelArchiveFSCreate(&fp);
    if (!fs)
        return 0;
    MountMapHeader h;
    memcpy(&h, out.data(), sizeof h);
    for (uint32_t e = 0; e < h.entryCount && e < 4096; e++) {
        struct stat st;
        if (ParallelArchiveFSEntryStat(fs, e, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // The caps of 4096 entries and 4 MiB per file bound the time one input takes, whatever
        // sizes the map declares.
        for (uint64_t at = 0; at < static_cast<uint64_t>(st.st_size) && at < (1u << 22);) {
            uint64_t got = 0;
            // A successful read that delivers nothing must end the loop, since at would stay put
            // forever.
            if (ParallelArchiveFSEntryRead(fs, e, at, UINT64_MAX, sink, &got) != 0 || got == 0)
                break;
            at += got;
        }
    }
    ParallelArchiveFSDestroy(fs);
    return 0;
}
