/*
 * Answers path lookups, attribute queries and tree walks straight from a memory-mapped table file,
 * and decodes payload blocks only when a regular file is read. Creation maps the file, computes
 * where its tables lie and checks its records before a view is returned; the later calls index
 * those tables with little further checking. A read turns a file offset into a block and a
 * position in it, then takes the mutex to find, load or evict blocks in the shared cache. The
 * other queries touch only data that stays constant after creation, so they take no lock.
 * Destruction also accepts a view whose creation stopped halfway.
 */
#include "parallel/archive_fs.h"

#include "parallel/archive_mount_map.h"
#include "parallel/pbz_codec.h"
#include "parallel/pc_utils.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// The state behind one view. The defaults describe a view that owns nothing yet, so
// ParallelArchiveFSDestroy can release it at whatever point creation stopped.
struct ArchiveFS {
    int32_t verbosity = 0;
    int fd = -1;
    const uint8_t *map = nullptr;
    size_t mapSize = 0;
    uint32_t uid = 0, gid = 0;
    std::vector<PCompressCodecProc> decoders;  // per payload
    uint32_t payloadCount = 0, blockCount = 0, entryCount = 0, stringSize = 0;
    // These four point into the mapping and own nothing; they become invalid when the map is
    // unmapped.
    const MountMapPayload *payloads = nullptr;
    const MountMapBlock *blocks = nullptr;
    const MountMapEntry *entries = nullptr;
    const char *strings = nullptr;
    // Raw bytes from each block to the end of its run of the payload's
    // blocks: how far a file starting in it may reach.
    std::vector<uint64_t> rawToEnd;

    // A null data pointer means the block is not cached. A non-null one is a malloc buffer of the
    // block's rawSize, freed by evict or by the view's destruction.
    struct CacheRecord {
        uint8_t *data;
        uint64_t lastUse;
    };
    uint64_t highWaterMark = 0;
    // Sum of rawSize over the blocks in cachedList, so a load and an eviction must each change
    // both together.
    uint64_t cachedBytes = 0;
    pthread_mutex_t mutex;
    // Tells the destructor whether pthread_mutex_init succeeded; destroying an uninitialised mutex
    // is undefined.
    bool mutexReady = false;
    // Counts reads under the mutex. Its value becomes a block's lastUse, so a smaller lastUse
    // means an older use.
    uint64_t useCounter = 0;
    std::vector<uint32_t> cachedList;  // room for every block, reserved at create
    std::vector<CacheRecord> cache;    // per block
};

namespace {

bool valid_string(const ArchiveFS *fs, uint32_t offset)
{
    // The offset test comes first, since it keeps the length given to memchr from wrapping.
    // Finding a zero before the table ends lets later code use strlen on the string.
    return offset < fs->stringSize && memchr(fs->strings + offset, 0, fs->stringSize - offset) != nullptr;
}

bool in_range_after(uint32_t index, size_t self, uint32_t count)
{
    // The index must be strictly higher than the entry's own: entry 5 may name 6 or more, but not
    // 5 itself.
    return index == kMountMapNone || (index > self && index < count);
}

// The checks every later call relies on: strings inside the table, links
// between entries in the builder's order (parents lower, children and
// siblings higher, so no walk can loop) and file data inside its payload's
// blocks.
bool entry_valid(const ArchiveFS *fs, uint32_t i)
{
    const MountMapEntry &e = fs->entries[i];
    if (!valid_string(fs, e.name) || (e.link != kMountMapNone && !valid_string(fs, e.link)))
        return false;
    // Entry 0 is the root and has no parent. Every other parent is strictly lower, so following
    // parents from entry 5 reaches 0 in at most five steps.
    if (i == 0 ? e.parent != kMountMapNone : e.parent >= i)
        return false;
    if (!in_range_after(e.firstChild, i, fs->entryCount) || !in_range_after(e.nextSibling, i, fs->entryCount))
        return false;
    // Empty files skip the block checks, because the builder leaves their block fields at
    // kMountMapNone.
    if ((e.mode & kMountMapTypeMask) == kMountMapFile && e.size != 0) {
        // The block number is tested before it indexes a table. An offset below rawSize is also
        // below rawToEnd, so the subtraction in the next test cannot wrap.
        if (e.block >= fs->blockCount || e.blockOffset >= fs->blocks[e.block].rawSize)
            return false;
        if (e.size > fs->rawToEnd[e.block] - e.blockOffset)
            return false;
    }
    return true;
}

// The order matters: blocks need the payload count, rawToEnd needs valid blocks, and entry_valid
// needs rawToEnd.
bool check_map(ArchiveFS *fs)
{
    for (uint32_t i = 0; i < fs->payloadCount; i++) {
        const MountMapPayload &p = fs->payloads[i];
        if (!valid_string(fs, p.file)) {
            PC_FAIL("invalid mountMap payload %u", i);
            return false;
        }
        PCompressCodecProc dec = nullptr;
        // Turns the stored key back into a decoder by trying each codec. Keys are compared as
        // single bytes, so a stored key of 0x100 or more matches none and the payload is refused.
        for (int k = 0; k < static_cast<int>(PBZ_CODEC_COUNT); k++)
            if (p.decoderKey < 0x100 && static_cast<uint8_t>(PCompressGetDecoderKey(k)) == p.decoderKey)
                dec = PCompressGetDecoderFilter(k);
        if (!dec) {
            PC_FAIL("couldn't identify decoder for payload %zu", static_cast<size_t>(i));
            return false;
        }
        fs->decoders.push_back(dec);
    }
    fs->rawToEnd.assign(fs->blockCount, 0);
    for (uint32_t i = 0; i < fs->blockCount; i++) {
        if (fs->blocks[i].payload >= fs->payloadCount) {
            PC_FAIL("invalid mountMap block %u", i);
            return false;
        }
    }
    // Going backwards means the next block's total is ready when it is needed. Raw sizes 100, 50
    // and 70 in payloads 0, 0 and 1 give 150, 50 and 70: the sum does not cross into another
    // payload.
    for (uint32_t i = fs->blockCount; i-- > 0;) {
        const MountMapBlock &k = fs->blocks[i];
        const bool runGoesOn = i + 1 < fs->blockCount && fs->blocks[i + 1].payload == k.payload;
        fs->rawToEnd[i] = k.rawSize + (runGoesOn ? fs->rawToEnd[i + 1] : 0);
    }
    for (uint32_t i = 0; i < fs->entryCount; i++) {
        if (!entry_valid(fs, i)) {
            PC_FAIL("invalid mountMap entry %u", i);
            return false;
        }
    }
    return true;
}

// On failure the descriptor and mapping stay in fs, where ParallelArchiveFSDestroy finds and
// releases them.
bool open_map(ArchiveFS *fs, const ArchiveFSParams *params)
{
    const char *path = params->mapPath;
    fs->fd = open(path, O_RDONLY);
    struct stat st;
    if (fs->fd < 0 || fstat(fs->fd, &st) != 0) {
        PC_PERROR(path);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        PC_FAIL("mountMap is too large");
        return false;
    }
    fs->mapSize = static_cast<size_t>(st.st_size);
    // Needed before the memcmp below, which reads a full magic; it also keeps an empty file from
    // reaching mmap, which rejects length 0.
    if (fs->mapSize < sizeof kMountMapMagic) {
        PC_FAIL("invalid mountMap magic");
        return false;
    }
    void *m = mmap(nullptr, fs->mapSize, PROT_READ, MAP_PRIVATE, fs->fd, 0);
    if (m == MAP_FAILED) {
        PC_PERROR("mapping mountMap");
        return false;
    }
    fs->map = static_cast<const uint8_t *>(m);
    if (memcmp(fs->map, kMountMapMagic, sizeof kMountMapMagic) != 0) {
        PC_FAIL("invalid mountMap magic");
        return false;
    }
    if (fs->mapSize < sizeof(MountMapHeader)) {
        PC_FAIL("size mismatch in mountMap pos=%zu size=%zu", sizeof(MountMapHeader), fs->mapSize);
        return false;
    }
    const auto *h = reinterpret_cast<const MountMapHeader *>(fs->map);
    fs->payloadCount = h->payloadCount;
    fs->blockCount = h->blockCount;
    fs->entryCount = h->entryCount;
    fs->stringSize = h->stringTableSize;
    // The tables follow each other without gaps. The sums are made in 64 bits so that large 32-bit
    // counts cannot wrap round to the real file size, and the total must equal that size exactly.
    const uint64_t payloadsAt = sizeof(MountMapHeader);
    const uint64_t blocksAt = payloadsAt + uint64_t{sizeof(MountMapPayload)} * fs->payloadCount;
    const uint64_t entriesAt = blocksAt + uint64_t{sizeof(MountMapBlock)} * fs->blockCount;
    const uint64_t stringsAt = entriesAt + uint64_t{sizeof(MountMapEntry)} * fs->entryCount;
    const uint64_t total = stringsAt + fs->stringSize;
    if (total != fs->mapSize) {
        PC_FAIL("size mismatch in mountMap pos=%zu size=%zu", static_cast<size_t>(total), fs->mapSize);
        return false;
    }
    // At least one entry must exist, because the other calls take entry 0 to be the root.
    if (fs->payloadCount == 0 || fs->blockCount == 0 || fs->entryCount == 0) {
        PC_FAIL("invalid mountMap header");
        return false;
    }
    fs->payloads = reinterpret_cast<const MountMapPayload *>(fs->map + payloadsAt);
    fs->blocks = reinterpret_cast<const MountMapBlock *>(fs->map + blocksAt);
    fs->entries = reinterpret_cast<const MountMapEntry *>(fs->map + entriesAt);
    fs->strings = reinterpret_cast<const char *>(fs->map + stringsAt);
    return true;
}

void print_mounted(const ArchiveFS *fs, const ArchiveFSParams *params)
{
    // Hard links have mode 0 in the map, so they count as entries but in none of these three
    // groups.
    unsigned files = 0, dirs = 0, links = 0;
    for (uint32_t i = 0; i < fs->entryCount; i++) {
        switch (fs->entries[i].mode & kMountMapTypeMask) {
        case kMountMapFile: files++; break;
        case kMountMapDir: dirs++; break;
        case kMountMapSymlink: links++; break;
        default: break;
        }
    }
    fprintf(stderr,
            "Mounted map %s\nuid=%u gid=%u\n%15u payloads\n%15u blocks\n%15u entries\n%15u regular files\n"
            "%15u directories\n%15u symbolic links\n%15u bytes in string table\n%15zu bytes in mount map\n"
            "%15zu bytes cache high water mark\n",
            params->mapPath, fs->uid, fs->gid, fs->payloadCount, fs->blockCount, fs->entryCount, files, dirs, links,
            fs->stringSize, fs->mapSize, static_cast<size_t>(fs->highWaterMark));
}

bool create(ArchiveFS *fs, const ArchiveFSParams *params)
{
    fs->verbosity = params->verbosity;
    fs->uid = params->uid;
    fs->gid = params->gid;
    fs->highWaterMark = params->highWaterMark;
    if (!open_map(fs, params) || !check_map(fs))
        return false;
    // pthread calls return their error code and leave errno alone, hence the copy into errno
    // before reporting.
    const int e = pthread_mutex_init(&fs->mutex, nullptr);
    if (e != 0) {
        errno = e;
        PC_PERROR("pthread_mutex_init");
        return false;
    }
    fs->mutexReady = true;
    // With room for each block, the push_back in a read never reallocates, so it cannot throw
    // while the mutex is held.
    fs->cachedList.reserve(fs->blockCount);
    // The vector keeps this size for the view's life, which keeps references to its records valid.
    fs->cache.assign(fs->blockCount, {nullptr, 0});
    if (fs->verbosity >= 1)
        print_mounted(fs, params);
    return true;
}

bool entry_in_range(const ArchiveFS *fs, uint32_t entry)
{
    return fs && entry < fs->entryCount;
}

// Length of the full path (without its zero).
size_t path_length(const ArchiveFS *fs, uint32_t entry)
{
    // The root is the one path that consists of a lone slash. Others add a slash and a name per
    // level: "/usr/lib" is 4 + 4 = 8.
    if (entry == 0)
        return 1;
    size_t n = 0;
    for (uint32_t x = entry; x != 0; x = fs->entries[x].parent)
        n += 1 + strlen(fs->strings + fs->entries[x].name);
    return n;
}

void fill_path(const ArchiveFS *fs, uint32_t entry, char *buffer, size_t length)
{
    // The buffer must hold length + 1 bytes, with length taken from path_length for the same
    // entry.
    buffer[length] = 0;
    if (entry == 0) {
        buffer[0] = '/';
        return;
    }
    // Parents are reached from the leaf upwards, so the path is written from its end: for
    // "/usr/lib", "lib" goes to 5, its slash to 4, "usr" to 1 and the first slash to 0.
    size_t pos = length;
    for (uint32_t x = entry; x != 0; x = fs->entries[x].parent) {
        const char *name = fs->strings + fs->entries[x].name;
        const size_t n = strlen(name);
        pos -= n;
        memcpy(buffer + pos, name, n);
        buffer[--pos] = '/';
    }
}

int compare_with_entry(const ArchiveFS *fs, const char *path, size_t n, uint32_t entry)
{
    // The result is negative when the given path sorts before the entry's. Bytes decide first,
    // then the shorter path, which is the order the builder sorts by. The string can throw
    // bad_alloc, which the lookup catches.
    std::string full(path_length(fs, entry), '\0');
    fill_path(fs, entry, full.data(), full.size());
    const int c = memcmp(path, full.data(), std::min(n, full.size()));
    if (c != 0)
        return c;
    return n < full.size() ? -1 : n > full.size() ? 1 : 0;
}

// Decodes block b into a new buffer; null after logging.
uint8_t *load_block(ArchiveFS *fs, uint32_t b)
{
    const MountMapBlock &k = fs->blocks[b];
    // Asking for at least one byte keeps a null result meaning failure, even for a size of 0.
    uint8_t *stored = static_cast<uint8_t *>(malloc(k.storedSize ? k.storedSize : 1));
    uint8_t *raw = static_cast<uint8_t *>(malloc(k.rawSize ? k.rawSize : 1));
    bool ok = false;
    int fd = -1;
    if (!stored || !raw) {
        PC_PERROR("malloc");
        goto done;
    }
    // The payload is opened by the name stored in the map for each block loaded, so a relative
    // name depends on the current directory at that moment.
    fd = open(fs->strings + fs->payloads[k.payload].file, O_RDONLY);
    if (fd < 0) {
        PC_PERROR("opening payload");
        goto done;
    }
    // off_t is signed, so an offset above INT64_MAX would turn negative in the cast.
    if (k.offset > static_cast<uint64_t>(INT64_MAX) || lseek(fd, static_cast<off_t>(k.offset), SEEK_SET) < 0) {
        PC_PERROR("lseek in payload");
        goto done;
    }
    if (pc_read_full(fd, stored, k.storedSize) != static_cast<int64_t>(k.storedSize)) {
        PC_PERROR("reading compressed block");
        goto done;
    }
    // Equal stored and raw sizes mark a block that was kept uncompressed, so it is copied and not
    // decoded.
    if (k.storedSize == k.rawSize) {
        memcpy(raw, stored, k.rawSize);
    } else if (fs->decoders[k.payload](raw, k.rawSize, stored, k.storedSize) != k.rawSize) {
        PC_FAIL("block decoder");
        goto done;
    }
    ok = true;
// Success and failure both leave through here: the stored bytes are always freed, the raw buffer
// only on failure. On success the caller owns it.
done:
    if (fd >= 0)
        close(fd);
    free(stored);
    if (!ok) {
        free(raw);
        return nullptr;
    }
    return raw;
}

// Keeps the cache within the high-water mark, never evicting `keep`.
bool evict(ArchiveFS *fs, uint32_t keep)
{
    auto &list = fs->cachedList;
    // Stops at one block, so a block larger than the mark can still be served. With a mark of 100
    // and blocks of 40, 40 and 60, the total of 140 drops to 100 after one eviction.
    while (fs->cachedBytes > fs->highWaterMark && list.size() >= 2) {
        size_t victim = list.size();
        for (size_t i = 0; i < list.size(); i++) {
            // The block just loaded has not had its lastUse set yet, so it would look like the
            // oldest; it has to be skipped by number.
            if (list[i] == keep)
                continue;
            if (victim == list.size() || fs->cache[list[i]].lastUse < fs->cache[list[victim]].lastUse)
                victim = i;
        }
        if (victim == list.size()) {
            PC_FAIL("could not find a block to evict from cache");
            return false;
        }
        const uint32_t b = list[victim];
        // Moving the last element into the gap avoids shifting the list. Its order carries no
        // meaning, as lastUse picks the victim.
        list[victim] = list.back();
        list.pop_back();
        free(fs->cache[b].data);
        fs->cache[b].data = nullptr;
        fs->cachedBytes -= fs->blocks[b].rawSize;
    }
    return true;
}

} // namespace

ArchiveFS *ParallelArchiveFSCreate(const ArchiveFSParams *params)
{
    ArchiveFS *fs = new (std::nothrow) ArchiveFS;
    if (!fs) {
        PC_PERROR("malloc");
        return nullptr;
    }
    bool ok;
    // The vectors filled by create can throw; here that becomes a null result, like other
    // failures.
    try {
        ok = create(fs, params);
    } catch (const std::bad_alloc &) {
        PC_PERROR("malloc");
        ok = false;
    }
    if (!ok) {
        ParallelArchiveFSDestroy(fs);
        return nullptr;
    }
    return fs;
}

void ParallelArchiveFSDestroy(ArchiveFS *fs)
{
    if (!fs)
        return;
    if (fs->mutexReady)
        pthread_mutex_destroy(&fs->mutex);
    for (auto &c : fs->cache)
        free(c.data);
    if (fs->map)
        munmap(const_cast<uint8_t *>(fs->map), fs->mapSize);
    if (fs->fd >= 0)
        close(fs->fd);
    delete fs;
}

// A binary search over full paths, relying on the entries being sorted by path. The text is
// matched as given, so "/usr/" is not the same as "/usr".
uint32_t ParallelArchiveFSEntryLookup(ArchiveFS *fs, const char *path)
{
    if (!fs || !path || path[0] != '/')
        return kArchiveFSNoEntry;
    if (path[1] == 0)
        return 0;
    if (fs->entryCount < 2)
        return kArchiveFSNoEntry;
    const size_t n = strlen(path);
    uint32_t lo = 0, hi = fs->entryCount;
    try {
        // The path sorts after entry lo and before entry hi, with hi exclusive. The root was
        // handled above, so lo can start at 0. With five entries the first probe is 2, and the
        // search ends when nothing lies between the bounds.
        while (lo + 1 < hi) {
            const uint32_t probe = lo + (hi - lo) / 2;
            const int c = compare_with_entry(fs, path, n, probe);
            if (c == 0)
                return probe;
            if (c < 0)
                hi = probe;
            else
                lo = probe;
        }
    } catch (const std::bad_alloc &) {
        PC_PERROR("malloc");
    }
    return kArchiveFSNoEntry;
}

// The structure is left untouched when the entry is out of range. Owner comes from the creation
// parameters, and the entry number serves as inode number.
int ParallelArchiveFSEntryStat(ArchiveFS *fs, uint32_t entry, struct stat *st)
{
    if (!entry_in_range(fs, entry))
        return -1;
    const MountMapEntry &e = fs->entries[entry];
    memset(st, 0, sizeof *st);
    st->st_mode = e.mode;
    st->st_nlink = 1;
    st->st_ino = entry;
    st->st_uid = fs->uid;
    st->st_gid = fs->gid;
    st->st_size = static_cast<off_t>(e.size);
    const struct timespec t{static_cast<time_t>(e.mtime), 0};
    st->st_atim = t;
    st->st_mtim = t;
    st->st_ctim = t;
    return 0;
}

// The string lies in the mapping: the caller must not free it or use it after the view is
// destroyed. The root's name is empty in maps made by the builder.
const char *ParallelArchiveFSEntryName(ArchiveFS *fs, uint32_t entry)
{
    return entry_in_range(fs, entry) ? fs->strings + fs->entries[entry].name : nullptr;
}

const char *ParallelArchiveFSEntryLink(ArchiveFS *fs, uint32_t entry)
{
    // Null stands both for an entry out of range and for one without a link target.
    if (!entry_in_range(fs, entry) || fs->entries[entry].link == kMountMapNone)
        return nullptr;
    return fs->strings + fs->entries[entry].link;
}

size_t ParallelArchiveFSEntryPath(ArchiveFS *fs, uint32_t entry, char *buffer, size_t capacity)
{
    if (!entry_in_range(fs, entry) || !buffer)
        return 0;
    const size_t n = path_length(fs, entry);
    // Equality fails too, because the zero needs a byte: a path of 8 takes a capacity of 9.
    if (n >= capacity)
        return 0;
    fill_path(fs, entry, buffer, n);
    return n;
}

uint32_t ParallelArchiveFSEntryParent(ArchiveFS *fs, uint32_t entry)
{
    // For the root this returns the stored kMountMapNone, which entry_valid requires there.
    return entry_in_range(fs, entry) ? fs->entries[entry].parent : kArchiveFSNoEntry;
}

uint32_t ParallelArchiveFSEntryFirstChild(ArchiveFS *fs, uint32_t entry)
{
    return entry_in_range(fs, entry) ? fs->entries[entry].firstChild : kArchiveFSNoEntry;
}

uint32_t ParallelArchiveFSEntryNextSibling(ArchiveFS *fs, uint32_t entry)
{
    return entry_in_range(fs, entry) ? fs->entries[entry].nextSibling : kArchiveFSNoEntry;
}

int ParallelArchiveFSEntryRead(ArchiveFS *fs, uint32_t entry, uint64_t offset, uint64_t maximum,
                               ArchiveFSDataProc proc, void *arg)
{
    if (!entry_in_range(fs, entry))
        return -1;
    const MountMapEntry &e = fs->entries[entry];
    if ((e.mode & kMountMapTypeMask) != kMountMapFile)
        return -1;
    // Reached only for regular files. No block is needed, so the callback runs here without the
    // lock.
    if (offset >= e.size) {
        proc(arg, nullptr, 0);
        return 0;
    }
    // Create proved that the file's bytes lie within its block's run, so
    // this walk stays inside it.
    uint32_t b = e.block;
    // With raw sizes 100 and 50, a file starting at 80 and offset 30: the first block has 20 bytes
    // left, so rest becomes 10, the walk enters the second block, and pos ends at 10.
    uint64_t pos = e.blockOffset;
    uint64_t rest = offset;
    while (rest >= fs->blocks[b].rawSize - pos) {
        rest -= fs->blocks[b].rawSize - pos;
        b++;
        pos = 0;
    }
    pos += rest;
    // Bounded by the request, the end of this block and the end of the file. A caller who wants
    // more has to read again from the advanced offset.
    const uint64_t count = std::min({maximum, fs->blocks[b].rawSize - pos, e.size - offset});
    int rc = pthread_mutex_lock(&fs->mutex);
    if (rc != 0) {
        errno = rc;
        PC_PERROR("pthread_mutex_lock");
        return -1;
    }
    const uint64_t use = ++fs->useCounter;
    bool delivered = false;
    ArchiveFS::CacheRecord &c = fs->cache[b];
    // Loading happens under the mutex, so two readers of one missing block do not both decode it,
    // at the price of making other reads wait.
    if (!c.data) {
        uint8_t *data = load_block(fs, b);
        if (data) {
            c.data = data;
            fs->cachedList.push_back(b);
            fs->cachedBytes += fs->blocks[b].rawSize;
            if (!evict(fs, b))
                data = nullptr;
        }
        if (!data)
            goto unlock;
    }
    c.lastUse = use;
    // Must stay inside the lock: once it is released, another read may evict this block and free
    // the bytes.
    proc(arg, c.data + pos, count);
    delivered = true;
unlock:
    rc = pthread_mutex_unlock(&fs->mutex);
    if (rc != 0) {
        errno = rc;
        PC_PERROR("pthread_mutex_unlock");
        return -1;
    }
    return delivered ? 0 : -1;
}
