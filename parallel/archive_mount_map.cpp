/*
 * Builds a mount map, the table file that lets archives be browsed as one directory tree, from a
 * list of payloads. Entries are read from each payload or from a cached index of it, and block
 * positions from the payload's block headers. Both are joined while the entries are still in load
 * order; only then are directories added and the entries sorted, merged and given shared names.
 * From that final order the tables are made, with parents, children and siblings as entry numbers,
 * and written in one pass. The steps share one builder and depend on this sequence, since later
 * ones use entry indexes that sorting would change.
 */
#include "parallel/archive_mount_map.h"

#include "parallel/archive_payload.h"
#include "parallel/archive_read.h"
#include "parallel/archive_tools.h"
#include "parallel/pbz_codec.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr size_t kFirstBlocks = 256;
constexpr size_t kFirstEntries = 1024;
// Marks an offset or size not known yet; 0 cannot serve, being a valid value for both.
constexpr uint64_t kUnset = UINT64_MAX;
constexpr uint32_t kDirEntryMode = 0755;
// Permissions with set-uid, set-gid and sticky bits. File-type bits are cut off here, because
// build_tables adds them from the entry's type.
constexpr uint32_t kPermissionBits = 07777;

// Cache files: the index archive as an lzfse pbz stream.
constexpr uint32_t kCacheCodec = PBZ_CODEC_LZFSE;
constexpr uint64_t kCacheBlockSize = 1u << 20;
constexpr uint32_t kCacheBufferSize = 1u << 20;

// One compressed block of a payload. Raw offsets start again at 0 in each payload, so they compare
// only between blocks of the same payload.
struct BuildBlock {
    uint64_t fileOffset;  // of the stored bytes
    uint32_t storedSize;
    uint64_t rawOffset;   // in the payload's decoded stream
    uint32_t rawSize;
    uint32_t payload;
};

// One archive entry while the map is being built. Text is held as offsets, which stay right if the
// text buffer is moved, and the data position refers to the payload's decoded stream until
// map_files_to_blocks turns it into a block and an offset.
struct BuildEntry {
    uint32_t type;
    uint32_t path;  // offsets into the builder's text; the path is zero-terminated there
    uint32_t pathLength;
    uint32_t link;  // kMountMapNone: no target
    uint32_t linkLength;
    uint32_t mode;
    uint64_t mtime;
    uint64_t dataOffset;
    uint64_t dataSize;
    uint32_t payload;
    uint32_t block;
    uint32_t blockOffset;
    uint32_t name;  // offset of the last component inside the path
    // Index of the entry whose stored name this one reuses. It is set after sorting and refers to
    // that order.
    uint32_t nameEntry;
};

// Everything gathered before the tables are made. It owns the payload list and the text buffer,
// and its destructor releases both on success and failure alike.
struct MountMapBuilder {
    int32_t verbosity = 0;
    int32_t nThreads = 0;
    ArchivePayloadList payloads{};
    std::vector<BuildBlock> blocks;
    std::vector<uint64_t> payloadRawSize;  // decoded bytes of each payload
    std::vector<BuildEntry> entries;
    BlobBuffer text{};  // full paths and link targets

    ~MountMapBuilder()
    {
        freeArchivePayloadList(&payloads);
        BlobBufferFree(&text);
    }
    // The pointer goes into the current storage, so fetch it again after storing more text and
    // don't keep it.
    const char *str(uint32_t offset) const { return reinterpret_cast<const char *>(text.storage) + offset; }
};

// Ensures room for one more element, growing by half: 1024, 1536, 2304. An allocation failure
// becomes a logged -1 and not an exception, and after a success the next push_back cannot
// reallocate.
template <typename T>
int reserve_half(std::vector<T> &v, size_t first)
{
    if (v.size() < v.capacity())
        return 0;
    const size_t cap = v.capacity() == 0 ? first : v.capacity() + v.capacity() / 2;
    try {
        v.reserve(cap);
    } catch (const std::bad_alloc &) {
        PC_PERROR("malloc");
        return -1;
    }
    return 0;
}

int reserveArchiveEntry(MountMapBuilder *b)
{
    return reserve_half(b->entries, kFirstEntries);
}

int reserveArchiveBlock(MountMapBuilder *b)
{
    return reserve_half(b->blocks, kFirstBlocks);
}

// Stores bytes and a zero behind them; false after logging.
bool store_text(BlobBuffer *blob, const char *s, size_t n, uint32_t *offset)
{
    // The stored length is n + 1 in 32 bits, so the largest n is refused before it can wrap to 0.
    if (n >= UINT32_MAX)
        return false;
    // The source need not be zero-terminated, as when a name or an ancestor is cut out of a longer
    // path; the copy supplies the zero.
    std::string t(s, n);
    BlobRef ref;
    if (BlobBufferStore(blob, t.c_str(), static_cast<uint32_t>(n + 1), &ref) != 0)
        return false;
    *offset = ref.offset;
    return true;
}

// ---------------------------------------------------------------------------
// Entries of one payload, from the payload or its index

struct Loader {
    MountMapBuilder *b;
    uint32_t payload;
    uint64_t position;  // in the decoded stream the reader walks
    bool current;       // the entry being read goes into the map
    BuildEntry entry;
    // The read callbacks return nothing, so they count their failures here, and loadArchiveEntries
    // turns a non-zero count into an error once the read is over.
    size_t errors;
};

// The do-while wrapper makes logging and counting one statement, so the macro also works under an
// if without braces.
#define LOADER_FAIL(l, ...)   \
    do {                      \
        PC_FAIL(__VA_ARGS__); \
        (l)->errors++;        \
    } while (0)

// The entry path below the payload's placement, or false when the entry
// is not in the map (".", the root itself, fewer components than pruned).
bool install_rest(const char *pat, int32_t prune, const char **rest, size_t *length)
{
    // The result points into the given path and is not zero-terminated at its length. "./usr/lib/"
    // with prune 1 loses the "./" and the last slash, then "usr/", and leaves "lib" with length 3.
    const char *r = pat;
    if (*r == '/')
        r++;
    if (strcmp(r, ".") == 0)
        return false;
    if (r[0] == '.' && r[1] == '/')
        r += 2;
    size_t n = strlen(r);
    while (n > 0 && r[n - 1] == '/')
        n--;
    for (int32_t k = 0; k < prune; k++) {
        // Pruning needs a slash behind each removed component, so "usr" with prune 1 has nothing
        // left and is not mapped.
        const char *slash = static_cast<const char *>(memchr(r, '/', n));
        if (!slash)
            return false;
        n -= static_cast<size_t>(slash + 1 - r);
        r = slash + 1;
    }
    if (n == 0 || (n == 1 && r[0] == '.'))
        return false;
    *rest = r;
    *length = n;
    return true;
}

void loadArchiveBegin(void *arg, const VukHeader *h, const VukHeaderField *fields, uint32_t fieldCount,
                      const uint8_t *, uint64_t rawSize)
{
    auto *l = static_cast<Loader *>(arg);
    MountMapBuilder *b = l->b;
    // Counted before any early return: an entry that is left out still takes up bytes in the
    // stream, and skipping them would shift the data offsets of those behind it.
    l->position += rawSize;
    l->current = false;
    // Room is made now so that loadArchiveEnd can append without allocating.
    if (reserveArchiveEntry(b) != 0) {
        LOADER_FAIL(l, "reserve archive entry");
        return;
    }
    BuildEntry e{};
    // An entry without a type gets 0, which build refuses later.
    e.type = (h->fieldMask & VUK_TYP) ? h->type : 0;
    e.payload = l->payload;
    e.dataOffset = kUnset;
    e.dataSize = kUnset;
    e.link = kMountMapNone;
    e.block = kMountMapNone;
    e.blockOffset = kMountMapNone;
    // An unsigned YDO field gives the data offset directly. It takes precedence over the stream
    // position, since loadArchiveBlob fills the offset only when it is unset.
    for (uint32_t i = 0; i < fieldCount; i++)
        if (strcmp(fields[i].key, "YDO") == 0 && fields[i].valueType == VUK_VALUE_UINT)
            e.dataOffset = fields[i].value.u;
    // An explicit size wins over the length of the data blob. With neither, loadArchiveEnd works
    // the size out.
    if (h->fieldMask & VUK_SIZ)
        e.dataSize = h->size;
    else if (h->fieldMask & VUK_DAT)
        e.dataSize = h->datSize;
    // An entry without a path keeps empty text. For metadata that is harmless, as sort_entries
    // drops it; other types fail in share_names, which finds no slash.
    if (h->fieldMask & VUK_PAT) {
        const ArchivePayload &p = b->payloads.payloads[l->payload];
        const char *rest;
        size_t n;
        // Not an error: the entry is simply left out, and current stays false so that its
        // remaining callbacks only advance the position.
        if (!install_rest(h->path, p.prune, &rest, &n))
            return;
        if (p.pathLength + n > kPayloadTextMax) {
            LOADER_FAIL(l, "install path is too long: %s/%.*s", p.path, static_cast<int>(n), rest);
            return;
        }
        // The slash is added only where neither side has one: "/usr" and "lib" give "/usr/lib",
        // while "/" and "lib" give "/lib".
        std::string install(p.path, p.pathLength);
        if ((p.pathLength == 0 || p.path[p.pathLength - 1] != '/') && rest[0] != '/')
            install += '/';
        install.append(rest, n);
        if (!store_text(&b->text, install.data(), install.size(), &e.path)) {
            LOADER_FAIL(l, "storing install_path in blob buffer");
            return;
        }
        e.pathLength = static_cast<uint32_t>(install.size());
    } else if (!store_text(&b->text, "", 0, &e.path)) {
        LOADER_FAIL(l, "storing install_path in blob buffer");
        return;
    }
    if (h->fieldMask & VUK_LNK) {
        const size_t n = strlen(h->link);
        if (!store_text(&b->text, h->link, n, &e.link)) {
            LOADER_FAIL(l, "storing link_path in blob buffer");
            return;
        }
        e.linkLength = static_cast<uint32_t>(n);
    }
    if (h->fieldMask & VUK_MOD)
        e.mode = h->mode & kPermissionBits;
    if (h->fieldMask & VUK_MTM)
        e.mtime = static_cast<uint64_t>(h->mtime.seconds);
    // The entry is built in a local and handed over only when complete, so an early return leaves
    // nothing half-filled to be appended.
    l->entry = e;
    l->current = true;
}

void loadArchiveBlob(void *arg, ParallelArchiveBlob *blob, uint64_t)
{
    auto *l = static_cast<Loader *>(arg);
    // The position counts the bytes passed so far, so when the DAT blob opens it is the offset of
    // the first data byte.
    if (l->current && strcmp(blob->key, "DAT") == 0 && l->entry.dataOffset == kUnset)
        l->entry.dataOffset = l->position;
}

// Payload, padding and trailer bytes all pass through here. Their content is ignored, but each
// must be counted to keep the position equal to the decoded offset.
void loadArchiveBytes(void *arg, const void *, uint64_t size)
{
    static_cast<Loader *>(arg)->position += size;
}

void loadArchivePayload(void *arg, const void *data, uint64_t size)
{
    loadArchiveBytes(arg, data, size);
}

void loadArchivePadding(void *arg, const void *data, uint64_t size)
{
    loadArchiveBytes(arg, data, size);
}

void loadArchiveTrailer(void *arg, const void *data, uint64_t size)
{
    loadArchiveBytes(arg, data, size);
}

void loadArchiveEnd(void *arg)
{
    auto *l = static_cast<Loader *>(arg);
    if (!l->current)
        return;
    l->current = false;
    BuildEntry &e = l->entry;
    // An entry without data (no DAT, no offset from an index) has none.
    if (e.dataSize == kUnset)
        e.dataSize = e.dataOffset == kUnset ? 0 : l->position - e.dataOffset;
    // loadArchiveBegin reserved this slot. Testing it again ensures that push_back cannot
    // reallocate, and so cannot throw, inside the reader's callback.
    if (l->b->entries.size() >= l->b->entries.capacity()) {
        LOADER_FAIL(l, "inconsistent state");
        return;
    }
    l->b->entries.push_back(e);
}

// Serves both sources, a payload segment and a cached index file. Entries are appended to the
// builder under the given payload number, and the position starts at 0 for each call.
int loadArchiveEntries(MountMapBuilder *b, uint32_t payload, const char *file, uint64_t offset, uint64_t size)
{
    IFileStream *in = createIFileStreamWithFilename(file, offset, size);
    if (!in)
        return -1;
    Loader l{b, payload, 0, false, {}, 0};
    ParallelArchiveReadParams rp{};
    rp.verbosity = 0;
    rp.nThreads = b->nThreads;
    rp.readProc = IFileStreamRead;
    rp.readState = in;
    rp.begin = loadArchiveBegin;
    rp.blob = loadArchiveBlob;
    rp.payload = loadArchivePayload;
    rp.padding = loadArchivePadding;
    rp.end = loadArchiveEnd;
    rp.trailer = loadArchiveTrailer;
    rp.arg = &l;
    const int rc = ParallelArchiveRead(&rp);
    destroyIFileStream(in);
    if (rc != 0) {
        PC_FAIL("reading index");
        return -1;
    }
    // The archive itself was read to the end, but some entries could not be stored; a map lacking
    // them is not accepted.
    if (l.errors) {
        PC_FAIL("index creation reported %zu errors", l.errors);
        return -1;
    }
    return 0;
}

// The payload's index archive, written under a temporary name and renamed
// once complete: a cut or failed run must not leave a file that later runs
// take for a finished index.
int indexPayload(const char *file, uint64_t offset, uint64_t size, const char *cacheFile, int32_t nThreads)
{
    // The temporary file sits beside the final one, so the rename stays within one file system and
    // is atomic. mkstemp replaces the X characters in place, which is why it gets the string's own
    // buffer.
    std::string tmp = std::string(cacheFile) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        PC_PERROR(tmp.c_str());
        return -1;
    }
    int rc = -1;
    IFileStream *in = nullptr;
    OFileEncoderStream *out = nullptr;
    // mkstemp creates the file with mode 0600; this lets other users read the cached index.
    if (fchmod(fd, 0644) != 0) {
        PC_PERROR(tmp.c_str());
        goto done;
    }
    in = createIFileStreamWithFilename(file, offset, size);
    if (!in) {
        PC_FAIL("createIFileStreamWithFilename");
        goto done;
    }
    // The stream opens the file by name on its own. The descriptor from mkstemp stays open for the
    // fsync below.
    out = createOFileEncoderStreamWithFilename(tmp.c_str(), UINT64_MAX, kCacheBufferSize, kCacheCodec,
                                               kCacheBlockSize, static_cast<uint32_t>(nThreads));
    if (!out) {
        PC_FAIL("createOFileEncoderStreamWithFilename");
        goto done;
    }
    {
        ParallelArchiveIndexParams ip{0, nThreads, IFileStreamRead, in, OFileEncoderStreamWrite, out};
        rc = ParallelArchiveIndex(&ip);
        if (rc != 0)
            PC_FAIL("ParallelArchiveIndex");
    }
    // Closing the stream can fail even after indexing succeeded, so its result counts too; an
    // earlier error is not reported a second time.
    if (destroyOFileEncoderStream(out) != 0 && rc == 0) {
        PC_FAIL("writing cache file: %s", tmp.c_str());
        rc = -1;
    }
    // Cleared so that the shared exit does not destroy the stream twice.
    out = nullptr;
    // The data must be on disk before the rename. Otherwise a crash could leave the final name on
    // a file with missing content. fsync acts on the file, so it covers what the stream wrote
    // through its own descriptor.
    if (rc == 0 && fsync(fd) != 0) {
        PC_PERROR(tmp.c_str());
        rc = -1;
    }
    if (rc == 0 && rename(tmp.c_str(), cacheFile) != 0) {
        PC_PERROR(cacheFile);
        rc = -1;
    }
done:
    destroyOFileEncoderStream(out);
    destroyIFileStream(in);
    close(fd);
    // After a successful rename the temporary name is gone; on failure it is still there and has
    // to be removed.
    if (rc != 0)
        unlink(tmp.c_str());
    return rc;
}

// Cached indexes are named by the SHA-1 of the payload segment. Changed content therefore gets a
// new index, and equal content shares one whatever its file is called. The digest is computed on
// each run, even when the index exists.
int load_from_cache(MountMapBuilder *b, uint32_t i, const char *cacheDir)
{
    const ArchivePayload &p = b->payloads.payloads[i];
    uint8_t digest[20];
    if (getFileSegmentSHA1Digest(p.file, p.offset, p.size, digest) != 0) {
        PC_FAIL("computing digest: %s", p.file);
        return -1;
    }
    // Twenty bytes give 40 digits and a zero. Each snprintf writes two digits and a zero, which
    // the next pair overwrites.
    char hex[41];
    for (int k = 0; k < 20; k++)
        snprintf(hex + 2 * k, 3, "%02x", digest[k]);
    const std::string cacheFile = std::string(cacheDir) + "/" + hex + ".index";
    const auto off = static_cast<unsigned long long>(p.offset);
    const auto size = static_cast<unsigned long long>(p.size);
    struct stat st;
    // Existence alone counts as a hit, which works because indexPayload gives a file this name
    // only once it is complete. A failed stat is treated as a miss.
    if (stat(cacheFile.c_str(), &st) != 0) {
        if (b->verbosity >= 2)
            fprintf(stderr, "Updating cache: %s %llu:%llu\nCache file: %s\n", p.file, off, size, cacheFile.c_str());
        if (indexPayload(p.file, p.offset, p.size, cacheFile.c_str(), b->nThreads) != 0) {
            PC_FAIL("updating cache entry: %s", cacheFile.c_str());
            return -1;
        }
    } else if (b->verbosity >= 2)
        fprintf(stderr, "In cache: %s %llu:%llu\n", p.file, off, size);
    // A fresh index is read back through the same path as an old one, so both cases fill the
    // builder alike. The entries still get payload number i, although the bytes come from the
    // index file.
    if (loadArchiveEntries(b, i, cacheFile.c_str(), 0, UINT64_MAX) != 0) {
        PC_FAIL("reading index from cache");
        return -1;
    }
    return 0;
}

// Reads at an absolute offset without moving the file position, repeating after short reads and
// interrupts. The result is below n only at the end of the file, or -1 on an error.
int64_t pread_full(int fd, void *buffer, size_t n, uint64_t offset)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, static_cast<uint8_t *>(buffer) + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
}

// Hops from one block header to the next without reading or decoding the data between them, and
// records where each block lies in the file and in the decoded stream.
int loadArchiveBlocks(MountMapBuilder *b, uint32_t i)
{
    const ArchivePayload &p = b->payloads.payloads[i];
    int fd = open(p.file, O_RDONLY);
    if (fd < 0) {
        PC_PERROR(p.file);
        return -1;
    }
    const uint64_t end = p.offset + p.size;
    // Starts behind the stream header. A payload shorter than that header skips the loop and is
    // caught by the end check below.
    uint64_t pos = p.offset + kPbzHeaderSize;
    uint64_t raw = 0;
    int rc = 0;
    while (pos < end) {
        uint8_t h[kPbzBlockHeaderSize];
        // A header running past the payload's end would be read from the
        // bytes behind it.
        if (end - pos < kPbzBlockHeaderSize ||
            pread_full(fd, h, sizeof h, pos) != static_cast<int64_t>(sizeof h)) {
            PC_FAIL("error reading block header");
            rc = -1;
            break;
        }
        const uint64_t rawSize = pbz_load_be64(h);
        const uint64_t storedSize = pbz_load_be64(h + 8);
        if (rawSize == 0 || storedSize == 0) {
            PC_FAIL("invalid block header");
            rc = -1;
            break;
        }
        // The map stores sizes in 32 bits. The limit also keeps the advance of pos small, so a
        // huge stored size cannot wrap it.
        if (rawSize > UINT32_MAX || storedSize > UINT32_MAX) {
            PC_FAIL("block size out of range");
            rc = -1;
            break;
        }
        if (reserveArchiveBlock(b) != 0) {
            rc = -1;
            break;
        }
        // Raw offsets are running sums: blocks of 100 and 60 raw bytes start at 0 and 100, and the
        // payload's total becomes 160.
        b->blocks.push_back({pos + kPbzBlockHeaderSize, static_cast<uint32_t>(storedSize), raw,
                             static_cast<uint32_t>(rawSize), i});
        raw += rawSize;
        pos += kPbzBlockHeaderSize + storedSize;
    }
    // A last block whose stored size runs past the payload leaves pos beyond end. Landing exactly
    // on it shows that the blocks fill the payload.
    if (rc == 0 && pos != end) {
        PC_FAIL("invalid block header");
        rc = -1;
    }
    close(fd);
    // map_files_to_blocks uses this total to keep files inside their own payload.
    b->payloadRawSize[i] = raw;
    return rc;
}

// Each file's first block, found by one forward walk over the blocks as the
// entries come in load order.
int map_files_to_blocks(MountMapBuilder *b)
{
    // The block index only moves forward, so entries must come by ascending payload and, within
    // one, ascending data offset. Hence this step runs before sorting.
    size_t k = 0;
    const size_t nb = b->blocks.size();
    for (size_t i = 0; i < b->entries.size(); i++) {
        BuildEntry &e = b->entries[i];
        // These keep kMountMapNone as their block; they have no bytes to find.
        if (e.type != VUK_TYPE_FILE || e.dataSize == 0)
            continue;
        while (k < nb && b->blocks[k].payload < e.payload)
            k++;
        // Skips blocks that end at or before the data. With blocks of 100 and 60, a file at 100
        // passes the first, as 0 + 100 <= 100, and starts in the second at 0; one at 120 starts
        // there at 20.
        while (k < nb && b->blocks[k].payload == e.payload &&
               b->blocks[k].rawOffset + b->blocks[k].rawSize <= e.dataOffset)
            k++;
        // The data must also end within the payload: a size running past
        // its last block would be read from the next payload's blocks.
        const uint64_t total = b->payloadRawSize[e.payload];
        // Fails when no block is left, when the offset is unknown or lies before the current
        // block, or when the data overruns the payload. The size is compared with the total first
        // so that total - dataSize cannot wrap.
        if (k == nb || b->blocks[k].payload != e.payload || e.dataOffset == kUnset ||
            b->blocks[k].rawOffset > e.dataOffset || e.dataSize > total || e.dataOffset > total - e.dataSize) {
            PC_FAIL("mapping entries to blocks, entry=%zu, offset=%llu, size=%llu", i,
                    static_cast<unsigned long long>(e.dataOffset), static_cast<unsigned long long>(e.dataSize));
            return -1;
        }
        e.block = static_cast<uint32_t>(k);
        // The data starts inside block k, so the difference is below its raw size and fits in 32
        // bits.
        e.blockOffset = static_cast<uint32_t>(e.dataOffset - b->blocks[k].rawOffset);
    }
    return 0;
}

int addDirEntry(MountMapBuilder *b, const char *path, size_t n)
{
    if (reserveArchiveEntry(b) != 0)
        return -1;
    // The payload number stays 0. When a loaded directory has the same path, this one therefore
    // sorts behind payload 0's entry, which was added earlier, but ahead of those from higher
    // payloads.
    BuildEntry e{};
    e.type = VUK_TYPE_DIR;
    if (!store_text(&b->text, path, n, &e.path))
        return -1;
    e.pathLength = static_cast<uint32_t>(n);
    e.link = kMountMapNone;
    e.mode = kDirEntryMode;
    // Directories made here carry the time of the build, so two runs over the same payloads can
    // write different maps.
    e.mtime = static_cast<uint64_t>(time(nullptr));
    e.dataOffset = kUnset;
    e.block = kMountMapNone;
    e.blockOffset = kMountMapNone;
    b->entries.push_back(e);
    return 0;
}

// The root, and each payload's placement with its ancestors.
int add_placement_dirs(MountMapBuilder *b)
{
    // The root is added unconditionally. Being a prefix of each absolute path, it sorts first and
    // becomes entry 0, as build_tables and the view expect.
    if (addDirEntry(b, "/", 1) != 0)
        return -1;
    for (size_t i = 0; i < b->payloads.count; i++) {
        const ArchivePayload &p = b->payloads.payloads[i];
        // Starting at 1 skips the root's slash. For "/usr/local" the loop adds "/usr" and the line
        // after it adds the full path. Ancestors shared between payloads are added repeatedly and
        // merged by remove_duplicates.
        for (size_t k = 1; k < p.pathLength; k++)
            if (p.path[k] == '/' && addDirEntry(b, p.path, k) != 0)
                return -1;
        if (p.pathLength > 1 && addDirEntry(b, p.path, p.pathLength) != 0)
            return -1;
    }
    return 0;
}

// Plain byte order with the shorter path first on a tie, so "/a" precedes "/a/b" and a parent
// always gets a lower index than its children. Lookups in the finished map depend on the same
// order.
int compare_bytes(const char *a, size_t an, const char *b, size_t bn)
{
    const int c = memcmp(a, b, std::min(an, bn));
    if (c != 0)
        return c;
    return an < bn ? -1 : an > bn ? 1 : 0;
}

int compare_paths(const MountMapBuilder *b, const BuildEntry &x, const BuildEntry &y)
{
    return compare_bytes(b->str(x.path), x.pathLength, b->str(y.path), y.pathLength);
}

void sort_entries(MountMapBuilder *b)
{
    // Among equal paths the type comes next and then the payload, so the lowest payload's entry
    // leads and is the one kept. The stable sort leaves full ties in load order.
    std::stable_sort(b->entries.begin(), b->entries.end(), [b](const BuildEntry &x, const BuildEntry &y) {
        const bool xm = x.type == VUK_TYPE_METADATA, ym = y.type == VUK_TYPE_METADATA;
        // Metadata goes behind everything else: x comes first exactly when y is the metadata one.
        if (xm != ym)
            return ym;
        // Two metadata entries count as equal; their paths may be empty and don't matter, as both
        // are dropped below.
        if (xm)
            return false;
        if (int c = compare_paths(b, x, y))
            return c < 0;
        if (x.type != y.type)
            return x.type < y.type;
        return x.payload < y.payload;
    });
    while (!b->entries.empty() && b->entries.back().type == VUK_TYPE_METADATA)
        b->entries.pop_back();
}

// Keeps the first entry of each run of one path.
int remove_duplicates(MountMapBuilder *b)
{
    auto &v = b->entries;
    size_t kept = 0, removed = 0;
    for (size_t i = 0; i < v.size(); i++) {
        // Sorting put equal paths next to each other, so comparing with the last kept entry is
        // enough. Kept entries move down within the same vector, and kept does not exceed i.
        if (kept > 0 && compare_paths(b, v[kept - 1], v[i]) == 0) {
            const BuildEntry &first = v[kept - 1];
            // Types must agree even across payloads; a file and a directory at one path cannot be
            // merged and stop the build.
            if (first.type != v[i].type) {
                PC_FAIL("entries with same path have different types: %s (%c / %c)", b->str(first.path),
                        static_cast<char>(first.type), static_cast<char>(v[i].type));
                return -1;
            }
            // A size difference is only reported, and only at this verbosity; the first entry is
            // still the one kept.
            if (b->verbosity >= 2 && first.type == VUK_TYPE_FILE && first.dataSize != v[i].dataSize)
                fprintf(stderr, "regular file entries with same path have different sizes: %s (%llu / %llu)\n",
                        b->str(first.path), static_cast<unsigned long long>(first.dataSize),
                        static_cast<unsigned long long>(v[i].dataSize));
            removed++;
            continue;
        }
        v[kept++] = v[i];
    }
    v.resize(kept);
    if (b->verbosity >= 1)
        fprintf(stderr, "%15zu duplicates removed\n", removed);
    return 0;
}

// Every entry points at the lowest-numbered entry of its name.
int share_names(MountMapBuilder *b)
{
    auto &v = b->entries;
    for (size_t i = 0; i < v.size(); i++) {
        const char *p = b->str(v[i].path);
        // "/usr/lib" has its last slash at 4, so the name starts at 5. The root's name starts at 1
        // and has length 0, an empty name.
        const void *slash = memrchr(p, '/', v[i].pathLength);
        if (!slash) {
            PC_FAIL("invalid path: %s (entry %zu)", p, i);
            return -1;
        }
        v[i].name = static_cast<uint32_t>(static_cast<const char *>(slash) + 1 - p);
    }
    // A list of indexes is sorted in place of the entries, whose order must stay by path.
    std::vector<uint32_t> order(v.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = static_cast<uint32_t>(i);
    auto name_of = [b](const BuildEntry &e, size_t *n) {
        *n = e.pathLength - e.name;
        return b->str(e.path) + e.name;
    };
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
        size_t xn, yn;
        const char *xs = name_of(v[x], &xn), *ys = name_of(v[y], &yn);
        if (int c = compare_bytes(xs, xn, ys, yn))
            return c < 0;
        // The index breaks ties, so each run of equal names begins with its lowest entry, the one
        // the whole run will point to.
        return x < y;
    });
    for (size_t k = 0; k < order.size(); k++) {
        BuildEntry &e = v[order[k]];
        e.nameEntry = order[k];
        if (k > 0) {
            const BuildEntry &prev = v[order[k - 1]];
            size_t xn, yn;
            const char *xs = name_of(e, &xn), *ys = name_of(prev, &yn);
            // Copying the previous entry's target carries the first index through the run: "lib"
            // in entries 3, 7 and 9 gives 3 for all of them.
            if (compare_bytes(xs, xn, ys, yn) == 0)
                e.nameEntry = prev.nameEntry;
        }
    }
    return 0;
}

// Index of the entry with this path among entries [0, limit), or none.
uint32_t find_path(const MountMapBuilder *b, const char *path, size_t n, size_t limit)
{
    // Works because entries are sorted with the same comparison and have distinct paths by now.
    // The upper bound is exclusive.
    size_t lo = 0, hi = limit;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const BuildEntry &e = b->entries[mid];
        const int c = compare_bytes(b->str(e.path), e.pathLength, path, n);
        if (c == 0)
            return static_cast<uint32_t>(mid);
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return kMountMapNone;
}

// The map's tables in the record types that get written out, each table contiguous so that
// write_map can pass it on whole. The destructor frees the string buffer.
struct MapTables {
    std::vector<MountMapPayload> payloads;
    std::vector<MountMapBlock> blocks;
    std::vector<MountMapEntry> entries;
    BlobBuffer strings{};
    ~MapTables() { BlobBufferFree(&strings); }
};

int build_tables(MountMapBuilder *b, MapTables *t)
{
    for (size_t i = 0; i < b->payloads.count; i++) {
        const ArchivePayload &p = b->payloads.payloads[i];
        MountMapPayload r{};
        uint32_t file;
        if (!store_text(&t->strings, p.file, strlen(p.file), &file)) {
            PC_FAIL("store file name");
            return -1;
        }
        r.file = file;
        r.decoderKey = static_cast<uint8_t>(PCompressGetDecoderKey(p.decoder));
        t->payloads.push_back(r);
    }
    for (const BuildBlock &k : b->blocks)
        t->blocks.push_back({k.payload, k.fileOffset, k.storedSize, k.rawSize});
    const size_t n = b->entries.size();
    t->entries.resize(n);
    // The latest child seen for each parent, so a new sibling can be linked without walking the
    // chain. Siblings need not be neighbours: "/a", "/a/b", "/b" makes entry 3 the sibling of
    // entry 1.
    std::vector<uint32_t> lastChild(n, kMountMapNone);
    for (size_t i = 0; i < n; i++) {
        const BuildEntry &e = b->entries[i];
        MountMapEntry &r = t->entries[i];
        r.link = kMountMapNone;
        r.block = kMountMapNone;
        r.blockOffset = kMountMapNone;
        r.parent = kMountMapNone;
        r.firstChild = kMountMapNone;
        r.nextSibling = kMountMapNone;
        // The root keeps kMountMapNone as its parent, which the view's entry check demands for
        // entry 0.
        if (i > 0) {
            // The slash position is also the length of the parent's path: for "/usr/lib" it is 4,
            // giving "/usr". A position of 0 means the parent is the root. Only lower entries are
            // searched, since parents sort first.
            const size_t slash = e.name - 1;
            const uint32_t parent = slash == 0 ? 0 : find_path(b, b->str(e.path), slash, i);
            // Ancestors are added only for placements, so an archive holding "a/b" without an
            // entry for "a" ends here.
            if (parent == kMountMapNone) {
                PC_FAIL("failed to find parent entry");
                return -1;
            }
            r.parent = parent;
            // A parent's first child is stored in the parent and later ones in the previous
            // sibling. Entries are visited in ascending order, so the links point to higher
            // indexes and a walk along them must end.
            if (lastChild[parent] == kMountMapNone)
                t->entries[parent].firstChild = static_cast<uint32_t>(i);
            else
                t->entries[lastChild[parent]].nextSibling = static_cast<uint32_t>(i);
            lastChild[parent] = static_cast<uint32_t>(i);
        }
        uint32_t at;
        // Only the first entry with a name stores its text. Later ones copy the offset, which is
        // already filled in because that entry has a lower index.
        if (e.nameEntry == i) {
            if (!store_text(&t->strings, b->str(e.path) + e.name, e.pathLength - e.name, &at)) {
                PC_FAIL("failed to insert name in blob");
                return -1;
            }
            r.name = at;
        } else if (e.nameEntry < i) {
            r.name = t->entries[e.nameEntry].name;
        } else {
            PC_FAIL("name_entry should point to a lower entry");
            return -1;
        }
        r.mtime = e.mtime;
        switch (e.type) {
        case VUK_TYPE_DIR:
            r.mode = static_cast<uint16_t>(e.mode | kMountMapDir);
            break;
        case VUK_TYPE_SYMLINK:
            r.mode = static_cast<uint16_t>(e.mode | kMountMapSymlink);
            // A symbolic link without a target keeps kMountMapNone, which the view reports as a
            // null link.
            if (e.link != kMountMapNone) {
                if (!store_text(&t->strings, b->str(e.link), e.linkLength, &at)) {
                    PC_FAIL("failed to insert link path in blob");
                    return -1;
                }
                r.link = at;
            }
            break;
        case VUK_TYPE_FILE:
            r.mode = static_cast<uint16_t>(e.mode | kMountMapFile);
            // An empty file keeps no block and size 0, the case the view's entry check passes
            // over.
            if (e.dataSize != 0) {
                r.block = e.block;
                r.blockOffset = e.blockOffset;
                r.size = e.dataSize;
            }
            break;
        default:  // hard links carry nothing
            r.mode = 0;
            break;
        }
    }
    return 0;
}

// Runs only at verbosity 3 and above, on finished tables. Entry i of the tables and of the builder
// describe the same path, so the full path can be printed from the builder.
int print_entries(const MountMapBuilder *b, const MapTables *t)
{
    const char *strings = reinterpret_cast<const char *>(t->strings.storage);
    for (size_t i = 0; i < t->entries.size(); i++) {
        const MountMapEntry &r = t->entries[i];
        const BuildEntry &e = b->entries[i];
        const unsigned id = static_cast<unsigned>(i), parent = r.parent, next = r.nextSibling;
        const unsigned perm = r.mode & kPermissionBits;
        const char *name = strings + r.name, *path = b->str(e.path);
        switch (r.mode & kMountMapTypeMask) {
        case kMountMapDir:
            fprintf(stderr, "D %u, parent=%u next_sibling=%u mode=0%o name=%s path=%s\n", id, parent, next, perm,
                    name, path);
            break;
        case kMountMapFile:
            fprintf(stderr, "F %u, parent=%u first_child=%u next_sibling=%u mode=0%o name=%s path=%s\n", id, parent,
                    static_cast<unsigned>(r.firstChild), next, perm, name, path);
            break;
        case kMountMapSymlink:
            fprintf(stderr, "L %u, parent=%u next_sibling=%u mode=0%o name=%s path=%s link=%s\n", id, parent, next,
                    perm, name, path, r.link == kMountMapNone ? "" : strings + r.link);
            break;
        default:
            // build_tables leaves the type bits empty only for hard links, so another type
            // arriving here means the tables don't match the entries.
            if (e.type != VUK_TYPE_HARDLINK) {
                PC_FAIL("invalid mode");
                return -1;
            }
            fprintf(stderr, "H %u, parent=%u next_sibling=%u mode=0%o name=%s path=%s\n", id, parent, next, perm,
                    name, path);
            break;
        }
    }
    return 0;
}

void print_statistics(const MountMapBuilder *b, const MapTables *t)
{
    size_t dirs = 0, files = 0, links = 0, hlinks = 0;
    for (const MountMapEntry &r : t->entries) {
        switch (r.mode & kMountMapTypeMask) {
        case kMountMapDir: dirs++; break;
        case kMountMapFile: files++; break;
        case kMountMapSymlink: links++; break;
        default: hlinks++; break;
        }
    }
    unsigned long long stored = 0, raw = 0;
    for (const BuildBlock &k : b->blocks) {
        stored += k.storedSize;
        raw += k.rawSize;
    }
    // The ratio is raw over stored bytes: 300 raw bytes from 100 stored print as 3.000. With
    // nothing stored it is 0, which avoids a division by zero.
    fprintf(stderr,
            "%15zu entries\n%15zu directories\n%15zu regular files\n%15zu symbolic links\n%15zu hard links\n"
            "%15zu compressed blocks\n%15llu compressed bytes\n%15llu raw bytes\n%15.3f payload compression ratio\n",
            t->entries.size(), dirs, files, links, hlinks, b->blocks.size(), stored, raw,
            stored ? static_cast<double>(raw) / static_cast<double>(stored) : 0.0);
}

int write_map(const MountMapBuilder *b, const MapTables *t, const MountMapParams *params)
{
    // Added up in 64 bits before anything is written, so an oversized map is refused without
    // leaving partial output.
    const uint64_t total = sizeof(MountMapHeader) + sizeof(MountMapPayload) * t->payloads.size() +
                           sizeof(MountMapBlock) * t->blocks.size() + sizeof(MountMapEntry) * t->entries.size() +
                           t->strings.size;
    // The view addresses the map with 32-bit offsets and counts.
    if (total > UINT32_MAX) {
        PC_FAIL("mount map is too large: %llu bytes", static_cast<unsigned long long>(total));
        return -1;
    }
    MountMapHeader h;
    memcpy(h.magic, kMountMapMagic, sizeof h.magic);
    h.payloadCount = static_cast<uint32_t>(t->payloads.size());
    h.blockCount = static_cast<uint32_t>(t->blocks.size());
    h.entryCount = static_cast<uint32_t>(t->entries.size());
    h.stringTableSize = t->strings.size;
    // The order is the file layout. The view finds each table by adding the sizes of those before
    // it, so parts must not be reordered or padded.
    const struct {
        const void *data;
        uint64_t size;
        const char *failure;
        const char *report;
    } parts[] = {
        {&h, sizeof h, "writing header", "header"},
        {t->payloads.data(), sizeof(MountMapPayload) * t->payloads.size(), "writing payload info", "payload table"},
        {t->blocks.data(), sizeof(MountMapBlock) * t->blocks.size(), "writing block info", "block table"},
        {t->entries.data(), sizeof(MountMapEntry) * t->entries.size(), "writing entry info", "entry table"},
        {t->strings.storage, t->strings.size, "writing string table", "string table"},
    };
    for (const auto &p : parts) {
        // An empty part is not written: a 0-byte write ends the stream.
        if (p.size != 0 && params->writeProc(params->writeState, p.data, p.size) != static_cast<int64_t>(p.size)) {
            PC_FAIL("%s", p.failure);
            return -1;
        }
        if (b->verbosity >= 1)
            fprintf(stderr, "%15llu bytes written in mount map %s\n", static_cast<unsigned long long>(p.size),
                    p.report);
    }
    if (b->verbosity >= 1)
        fprintf(stderr, "%15llu total bytes written in mount map\n", static_cast<unsigned long long>(total));
    return 0;
}

// Runs all steps in order and stops at the first failure. Output is written only at the very end,
// so an error before that writes nothing.
int build(MountMapBuilder *b, const MountMapParams *params)
{
    if (parsePayloadList(params->readProc, params->readState, &b->payloads, b->verbosity) != 0) {
        PC_FAIL("loading payload list");
        return -1;
    }
    // Payload numbers are 32-bit in the blocks, entries and map, so a larger count could not be
    // cast below.
    if (b->payloads.count > UINT32_MAX) {
        PC_FAIL("loading payload list");
        return -1;
    }
    if (b->verbosity >= 1)
        fprintf(stderr, "%15zu payloads\n", b->payloads.count);
    char cacheDir[PATH_MAX];
    if (params->cacheDir) {
        struct stat st;
        // The cache directory is resolved once, before any payload is read, so a missing one fails
        // early.
        if (!realpath(params->cacheDir, cacheDir)) {
            PC_PERROR(params->cacheDir);
            return -1;
        }
        if (stat(cacheDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            PC_FAIL("cache not found, or is not a directory: %s", cacheDir);
            return -1;
        }
    }
    const auto n = static_cast<uint32_t>(b->payloads.count);
    // Payloads are loaded in ascending number, the order map_files_to_blocks needs for its single
    // forward walk.
    for (uint32_t i = 0; i < n; i++) {
        const ArchivePayload &p = b->payloads.payloads[i];
        if (params->cacheDir) {
            if (load_from_cache(b, i, cacheDir) != 0)
                return -1;
            continue;
        }
        if (b->verbosity >= 2)
            fprintf(stderr, "Indexing %s %llu:%llu\n", p.file, static_cast<unsigned long long>(p.offset),
                    static_cast<unsigned long long>(p.size));
        if (loadArchiveEntries(b, i, p.file, p.offset, p.size) != 0) {
            PC_FAIL("reading index from payload");
            return -1;
        }
    }
    // Sized up front, because loadArchiveBlocks stores each total by payload index.
    b->payloadRawSize.assign(n, 0);
    for (uint32_t i = 0; i < n; i++) {
        if (loadArchiveBlocks(b, i) != 0) {
            PC_FAIL("reading blocks from payload");
            return -1;
        }
    }
    // Must come before directories are appended and entries sorted, as both would break the load
    // order this walk relies on.
    if (map_files_to_blocks(b) != 0)
        return -1;
    // Checked here because build_tables gives any type it does not know the mode of a hard link.
    // Unprintable types, such as the 0 of an entry without one, are shown as "?".
    for (const BuildEntry &e : b->entries) {
        const uint32_t t = e.type;
        if (t != VUK_TYPE_DIR && t != VUK_TYPE_FILE && t != VUK_TYPE_HARDLINK && t != VUK_TYPE_SYMLINK &&
            t != VUK_TYPE_METADATA) {
            PC_FAIL("invalid entry type: %s (%c)", b->str(e.path), t >= 0x20 && t < 0x7F ? static_cast<char>(t) : '?');
            return -1;
        }
    }
    // Placement directories go in before the sort, so that they take their places among the loaded
    // entries and find_path can see them as parents.
    if (add_placement_dirs(b) != 0) {
        PC_FAIL("add dir entry");
        return -1;
    }
    // Duplicates are found only between neighbours, so sorting comes first. Names are shared last,
    // since nameEntry holds indexes that removing entries would shift.
    sort_entries(b);
    if (remove_duplicates(b) != 0 || share_names(b) != 0)
        return -1;
    MapTables t;
    if (build_tables(b, &t) != 0)
        return -1;
    if (b->verbosity >= 3 && print_entries(b, &t) != 0)
        return -1;
    if (b->verbosity >= 1)
        print_statistics(b, &t);
    return write_map(b, &t, params);
}

} // namespace

int ParallelArchiveCreateMountMap(const MountMapParams *params)
{
    MountMapBuilder *b = new (std::nothrow) MountMapBuilder;
    if (!b) {
        PC_PERROR("malloc");
        return -1;
    }
    b->verbosity = params->verbosity;
    // Zero or a negative count selects the default number of threads, so the steps behind it see
    // the resolved value.
    b->nThreads = params->nThreads > 0 ? params->nThreads : getDefaultNThreads();
    int rc;
    // Vectors and strings in the steps below can throw bad_alloc. Catching it here turns it into
    // -1 and still reaches the delete that frees the builder.
    try {
        rc = build(b, params);
    } catch (const std::bad_alloc &) {
        PC_PERROR("malloc");
        rc = -1;
    }
    delete b;
    return rc;
}
