/*
 * Produces archives by three routes: an old-format writer that passes entries through one shared
 * buffer to a background compressor thread, a writer of single VUK entries over a caller's write
 * proc, and a directory archiver built on that second writer. The archiver walks a tree, sorts the
 * paths and lets a pool of workers gather metadata, digests and attributes. The calling thread
 * then merges the workers' blobs, turns repeated inodes into hard links and writes entry after
 * entry. Preparation finishes for the whole tree before the first byte goes out, so an entry that
 * cannot be prepared stops the run with the sink untouched.
 */
#include "parallel/archive_write.h"
#include "parallel/archive_formats.h"
#include "parallel/archive_read.h"
#include "parallel/pbz_filter.h"
#include "parallel/pc_sem.h"
#include "parallel/pc_utils.h"
#include "platform/pc_file_flags.h"
#include "platform/pc_threads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr size_t kPathCapacity = 1024;

// Callers read the result in three ways: negative is a read error, fewer than n bytes means the
// file ended early, and n is success.
ssize_t read_full(int fd, uint8_t *buf, size_t n)
{
    return static_cast<ssize_t>(pc_read_full(fd, buf, n));
}

// A file copied or hashed must hold exactly the size its header declares:
// true when nothing follows `size` bytes.
bool at_declared_end(int fd)
{
    uint8_t b;
    // A read error gives a negative count, which is not 0 either, so it too is taken as not being
    // at the end.
    return read_full(fd, &b, 1) == 0;
}

// Hard-link groups: one inode is one (device, inode number) pair, so equal
// inode numbers on two file systems stay two files.
struct InodeKey {
    uint64_t dev;
    uint64_t ino;
    bool operator==(const InodeKey &o) const { return dev == o.dev && ino == o.ino; }
    // Device first, then inode number, so sorting by key puts all names of one inode next to each
    // other.
    bool operator<(const InodeKey &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

} // namespace

// ---------------------------------------------------------------------------
// Old-format writer

struct ParallelArchiveOLDWriter {
    // Fixed capacity, matching the path buffers in the add call; rootLength is kept so the length
    // check there needs no strlen.
    char root[kPathCapacity];
    size_t rootLength = 0;
    int32_t verbosity = 0;
    // The two semaphores share a single permit between them. Whoever acquired it owns buffer,
    // readPos and fillEnd, which therefore need no lock; releasing one semaphore or the other
    // decides which side owns them next.
    Sem bufferEmpty;
    Sem bufferReady;
    uint8_t *buffer = nullptr;
    // Bytes from readPos up to fillEnd are still to be compressed. When the two are equal the
    // buffer is empty, and an empty buffer handed over as ready marks the end of the stream.
    size_t readPos = 0;
    size_t fillEnd = 0;
    bool endOfStream = false;  // compressor side only
    ParallelCompressionEncodeParameters encode{};
    pthread_t thread{};
    bool threadStarted = false;
    // Held for a whole entry, across all its buffer hand-offs, so entries added from several
    // threads do not interleave in the stream.
    std::mutex entryMutex;
    // Guards inodes alone, so looking up a hard link does not have to wait while another thread's
    // entry is being streamed.
    std::mutex inodeMutex;
    struct Inode {
        InodeKey key;
        std::string path;
    };
    // One item for each multiply linked inode met so far, with the path that was added first.
    // Later names of that inode are stored as links to this path.
    std::vector<Inode> inodes;
    // Set by the compressor when it stops taking bytes, or by a producer whose
    // entry could not be completed; every later call fails.
    std::atomic<bool> failed{false};
    // Written by the compressor thread; the destroying thread reads it after the join, so it needs
    // no atomic.
    int compressorResult = 0;
};

namespace {

constexpr size_t kOldBufferSize = 262144;

// The default n of SIZE_MAX stands for "no number", which lets a genuine 0 still be printed.
void old_log(const ParallelArchiveOLDWriter *w, const char *what, size_t n = SIZE_MAX)
{
    if (w->verbosity < 3)
        return;
    if (n == SIZE_MAX)
        fprintf(stderr, "%s\n", what);
    else
        fprintf(stderr, "%s%zu\n", what, n);
}

// Hands the buffer to the other side: an empty buffer goes back to the
// producer, a filled one to the compressor.
void old_release(ParallelArchiveOLDWriter *w)
{
    // The choice rests on the positions, not on who calls. A compressor that took part of the
    // buffer releases bufferReady to itself and gets the rest on its next read.
    if (w->readPos == w->fillEnd) {
        old_log(w, "Release bufferEmpty");
        SemRelease(&w->bufferEmpty);
    } else {
        old_log(w, "Release bufferReady, buffer size: ", w->fillEnd - w->readPos);
        SemRelease(&w->bufferReady);
    }
}

// The encoder's read callback. With 1000 bytes in the buffer and 600 wanted, the first call copies
// 600 and releases bufferReady again; the second copies the remaining 400, finds the buffer empty
// and releases bufferEmpty to the producer.
int64_t writerReceiveData(void *state, void *out, uint64_t wanted)
{
    auto *w = static_cast<ParallelArchiveOLDWriter *>(state);
    // Once the end was seen no one releases bufferReady again, so a further read must return here
    // instead of waiting on it.
    if (w->endOfStream)
        return 0;
    old_log(w, "Acquire bufferReady");
    SemAcquire(&w->bufferReady);
    const size_t k = static_cast<size_t>(std::min<uint64_t>(wanted, w->fillEnd - w->readPos));
    if (k == 0) {
        w->endOfStream = true;
        old_log(w, "writerReceiveData: ZERO (end of stream)");
        // Hand the empty buffer back, so the producer waiting for it at the
        // end is not left waiting for ever.
        old_release(w);
        return 0;
    }
    memcpy(out, w->buffer + w->readPos, k);
    w->readPos += k;
    old_log(w, "writerReceiveData: ", k);
    old_release(w);
    return static_cast<int64_t>(k);
}

void *old_compressor(void *arg)
{
    auto *w = static_cast<ParallelArchiveOLDWriter *>(arg);
    w->compressorResult = ParallelCompressionEncode(&w->encode);
    // The flag is set before the draining loop below, so producers start failing while the loop
    // still frees them from their waits.
    if (w->compressorResult != 0) {
        PC_FAIL("compressor failed");
        w->failed.store(true);
    }
    // An encoder that stopped early takes no more bytes: keep taking the
    // hand-off (and dropping it) until the producer's end, so no producer
    // blocks for ever.
    while (!w->endOfStream) {
        SemAcquire(&w->bufferReady);
        if (w->readPos == w->fillEnd)
            w->endOfStream = true;
        // Marking everything as read makes old_release send the buffer back to the producer.
        w->readPos = w->fillEnd;
        old_release(w);
    }
    return nullptr;
}

// Frees the semaphores and the buffer the compressor works with, so its thread must either never
// have started or already be joined.
void old_free(ParallelArchiveOLDWriter *w)
{
    SemDestroy(&w->bufferEmpty);
    SemDestroy(&w->bufferReady);
    free(w->buffer);
    delete w;
}

// Takes the empty buffer for filling.
void old_acquire_empty(ParallelArchiveOLDWriter *w)
{
    old_log(w, "Acquire bufferEmpty");
    SemAcquire(&w->bufferEmpty);
    // Resetting both positions makes the buffer count as empty until the producer sets fillEnd.
    w->readPos = w->fillEnd = 0;
}

} // namespace

// Returns null on any failure, with the thread not running. On success the compressor is already
// waiting for data, and the writer has to be given to the destroy call to end the stream and free
// it.
ParallelArchiveOLDWriter *ParallelArchiveOLDWriterCreate(const ParallelArchiveOLDWriterParams *params)
{
    auto *w = new (std::nothrow) ParallelArchiveOLDWriter;
    if (!w) {
        PC_PERROR("malloc");
        return nullptr;
    }
    const size_t n = strlen(params->root);
    if (SemInit(&w->bufferEmpty, 0) != 0 || SemInit(&w->bufferReady, 0) != 0) {
        PC_FAIL("pthread_mutex_init failed");
        delete w;
        return nullptr;
    }
    // n excludes the terminating null, so the longest accepted root has 1023 characters and the
    // copy below fills root exactly.
    if (n >= kPathCapacity) {
        PC_FAIL("root path too long");
        old_free(w);
        return nullptr;
    }
    memcpy(w->root, params->root, n + 1);
    w->rootLength = n;
    w->verbosity = params->verbosity;
    w->buffer = static_cast<uint8_t *>(malloc(kOldBufferSize));
    if (!w->buffer) {
        PC_PERROR("malloc");
        old_free(w);
        return nullptr;
    }
    w->inodes.reserve(16);
    // Puts the single permit into circulation: the buffer starts out empty and belongs to the
    // first producer.
    SemRelease(&w->bufferEmpty);
    w->encode.verbosity = 0;
    w->encode.nWorkerThreads = params->nThreads ? params->nThreads : static_cast<uint32_t>(getDefaultNThreads());
    w->encode.codec = params->codec;
    w->encode.blockSize = params->blockSize;
    w->encode.readProc = writerReceiveData;
    w->encode.readArg = w;
    w->encode.writeProc = params->writeProc;
    w->encode.writeArg = params->writeState;
    // Started last, since the thread reads encode and the buffer state as soon as it runs.
    int e = pc_thread_create(&w->thread, nullptr, old_compressor, w);
    if (e != 0) {
        // Thread creation hands back its error code, so it is put into errno for PC_PERROR to
        // report.
        errno = e;
        PC_PERROR("compressor thread");
        old_free(w);
        return nullptr;
    }
    w->threadStarted = true;
    return w;
}

// Adds one file, directory or symbolic link, named relative to the root; other file types are
// refused. Checks made before the entry lock return -1 without harming the stream, so later
// entries may still be added. A short read after the header was filled in leaves a broken entry in
// the stream and fails the writer for good.
int ParallelArchiveOLDWriterAddEntry(ParallelArchiveOLDWriter *w, const char *relativePath)
{
    if (!w || w->failed.load())
        return -1;
    const size_t plen = strlen(relativePath);
    // The sum counts the slash and the terminating null. With a root of 4 characters the longest
    // relative path is 1018, as 4 + 1 + 1018 + 1 = 1024.
    if (plen == 0 || relativePath[0] == '/' || w->rootLength + 1 + plen + 1 > kPathCapacity)
        return -1;
    char full[kPathCapacity];
    if (static_cast<size_t>(snprintf(full, sizeof full, "%s/%s", w->root, relativePath)) >= sizeof full)
        return -1;
    struct stat st;
    if (lstat(full, &st) != 0)
        return -1;
    // Larger ids are refused instead of being cut down to a different owner.
    if (st.st_uid >= 65536 || st.st_gid >= 65536)
        return -1;
    uint8_t kind = 0;
    char target[kPathCapacity];
    size_t targetLength = 0;
    uint64_t size = 0;
    if (S_ISDIR(st.st_mode)) {
        kind = OLD_KIND_DIR;
    } else if (S_ISLNK(st.st_mode)) {
        kind = OLD_KIND_SYMLINK;
        ssize_t n = readlink(full, target, sizeof target - 1);
        if (n <= 0)
            return -1;
        targetLength = static_cast<size_t>(n);
        // For links the size field holds the length of the target, which is stored right after the
        // path.
        size = targetLength;
    } else if (S_ISREG(st.st_mode)) {
        kind = OLD_KIND_FILE;
        size = static_cast<uint64_t>(st.st_size);
        // A link count of 1 means no other name exists, so such files skip the table and its lock.
        if (st.st_nlink >= 2) {
            std::lock_guard<std::mutex> lock(w->inodeMutex);
            const InodeKey key{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
            auto it = std::find_if(w->inodes.begin(), w->inodes.end(),
                                   [&](const ParallelArchiveOLDWriter::Inode &i) { return i.key == key; });
            if (it == w->inodes.end()) {
                // The first name seen keeps its kind as a file and carries the data; names added
                // later find this item and become hard links to it.
                w->inodes.push_back({key, relativePath});
            } else {
                kind = OLD_KIND_HARDLINK;
                targetLength = it->path.size();
                memcpy(target, it->path.c_str(), targetLength + 1);
                size = targetLength;
            }
        }
    } else {
        return -1;
    }
    uint32_t flags = 0;
    pc_file_flags_get(AT_FDCWD, full, &flags);
    int fd = -1;
    if (kind == OLD_KIND_FILE) {
        // O_NOFOLLOW makes the open fail if the path has turned into a symbolic link since the
        // lstat above.
        fd = open(full, O_RDONLY | O_NOFOLLOW);
        if (fd < 0)
            return -1;
    }
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(w->entryMutex);
        old_acquire_empty(w);
        uint8_t *h = w->buffer;
        memset(h, 0, sizeof(OldBinaryHeader));
        h[offsetof(OldBinaryHeader, tag)] = kOldBinaryTag;
        h[offsetof(OldBinaryHeader, kind)] = kind;
// Takes offset and width from the struct itself, so each value lands where OldBinaryHeader
// declares it and fills the whole field.
#define OLD_PUT(field, v) store_be(h + offsetof(OldBinaryHeader, field), (v), sizeof(OldBinaryHeader::field))
        OLD_PUT(size, size);
        // All 64 bits of the time: a cut to 32 bits loses dates after 2038.
        OLD_PUT(mtime, static_cast<uint64_t>(static_cast<int64_t>(st.st_mtime)));
        OLD_PUT(flags, flags);
        OLD_PUT(pathLength, plen);
        OLD_PUT(uid, st.st_uid);
        OLD_PUT(gid, st.st_gid);
        OLD_PUT(mode, st.st_mode & 0xFFFF);
#undef OLD_PUT
        size_t pos = sizeof(OldBinaryHeader);
        memcpy(h + pos, relativePath, plen);
        pos += plen;
        if (kind == OLD_KIND_SYMLINK || kind == OLD_KIND_HARDLINK) {
            memcpy(h + pos, target, targetLength);
            pos += targetLength;
        }
        // Only regular files have data to follow; for the other kinds the header, path and target
        // make up the entire entry, and one hand-off finishes it.
        uint64_t left = kind == OLD_KIND_FILE ? size : 0;
        // The first buffer shares its space with the header. If header, path and target take 100
        // bytes, a file of 300000 bytes sends 262044 in the first hand-off and the other 37956 in
        // a second one.
        size_t room = kOldBufferSize - pos;
        for (;;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, room));
            if (want) {
                ssize_t got = read_full(fd, w->buffer + pos, want);
                // A file that shrank cannot fill the size its header declared.
                if (got != static_cast<ssize_t>(want)) {
                    result = -1;
                    // Ends the loop after this hand-off. If nothing at all was read into a fresh
                    // buffer, fillEnd is 0 and old_release returns the permit to bufferEmpty, so
                    // the failure is not mistaken for the end of the stream.
                    left = 0;
                    got = got < 0 ? 0 : got;
                }
                pos += static_cast<size_t>(got);
                if (result == 0)
                    left -= want;
            }
            w->fillEnd = pos;
            old_release(w);
            if (left == 0)
                break;
            // Waits until the compressor has taken every byte of the last hand-off, then refills
            // from the start of the buffer.
            old_acquire_empty(w);
            pos = 0;
            room = kOldBufferSize;
        }
    }
    if (fd >= 0)
        close(fd);
    if (result != 0) {
        PC_FAIL("short read: %s", full);
        w->failed.store(true);
    }
    // The flag is read again because the compressor may have failed while this entry was being
    // passed over.
    return w->failed.load() ? -1 : result;
}

// Ends the stream, waits for the compressor to finish its output and frees the writer, even when
// the result is -1. The result covers every earlier failure too, so a caller learns here whether
// the archive as a whole is good. No other call may use the writer at the same time or afterwards.
int ParallelArchiveOLDWriterDestroy(ParallelArchiveOLDWriter *w)
{
    if (!w)
        return -1;
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(w->entryMutex);
        // Comes back once the compressor has drained the last entry, and leaves both positions at
        // 0, which is what makes the next hand-off an empty one.
        old_acquire_empty(w);
        // An empty buffer handed over is the end of the stream.
        old_log(w, "Release bufferReady, buffer size: ", 0);
        SemRelease(&w->bufferReady);
        old_log(w, "Acquire bufferEmpty");
        // The compressor returns the permit after it has seen the end, in writerReceiveData or in
        // its draining loop.
        SemAcquire(&w->bufferEmpty);
    }
    // The encoder may still be writing its last output after it saw the end, so the join has to
    // come before the result is read and the state is freed.
    if (w->threadStarted && pthread_join(w->thread, nullptr) != 0)
        result = -1;
    if (w->failed.load() || w->compressorResult != 0)
        result = -1;
    old_free(w);
    return result;
}

// ---------------------------------------------------------------------------
// Entry writer

struct ParallelArchiveWriter {
    int32_t verbosity;
    WriteProc writeProc;
    void *writeState;
    // Counts the bytes the sink accepted, including those of a write that fell short.
    uint64_t written;
    // One buffer with two uses in turn: an entry's header is built in it, and after that was
    // written, file data is copied through it.
    uint8_t *header;
};

namespace {
constexpr size_t kEntryHeaderBufferSize = 1u << 20;

// If the sink takes 300 of 500 bytes, written grows by 300 and the result is -1; there is no retry
// with the rest.
int writer_put(ParallelArchiveWriter *w, const void *data, uint64_t size)
{
    int64_t r = w->writeProc(w->writeState, data, size);
    if (r < 0)
        return -1;
    w->written += static_cast<uint64_t>(r);
    // A sink that takes less than it was given lost bytes of the archive.
    return static_cast<uint64_t>(r) == size ? 0 : -1;
}
} // namespace

ParallelArchiveWriter *ParallelArchiveWriterCreate(const ParallelArchiveWriterParams *params)
{
    auto *w = static_cast<ParallelArchiveWriter *>(calloc(1, sizeof(ParallelArchiveWriter)));
    if (w)
        w->header = static_cast<uint8_t *>(malloc(kEntryHeaderBufferSize));
    if (!w || !w->header) {
        PC_PERROR("malloc");
        // The header is null whenever this branch is taken with a valid w, so freeing w alone is
        // enough.
        free(w);
        return nullptr;
    }
    w->verbosity = params->verbosity;
    w->writeProc = params->writeProc;
    w->writeState = params->writeState;
    return w;
}

// Encodes and writes the header alone. The caller must follow it with the data of the blob fields
// it declares, in the same order and of exactly those sizes, through
// ParallelArchiveWriteEntryData.
int ParallelArchiveWriteEntryHeader(ParallelArchiveWriter *w, const VukHeader *header, const VukHeaderField *fields,
                                    uint32_t fieldCount)
{
    int n = vuk_encodeHeader(w->header, kEntryHeaderBufferSize, header, fields, fieldCount);
    if (n < 0) {
        PC_FAIL("error generating entry header");
        return -1;
    }
    if (writer_put(w, w->header, static_cast<uint64_t>(n)) != 0) {
        PC_FAIL("error writing header");
        return -1;
    }
    return 0;
}

int ParallelArchiveWriteEntryData(ParallelArchiveWriter *w, const void *data, uint32_t size)
{
    // An empty piece never reaches the write proc, so data may be null when size is 0.
    if (size == 0)
        return 0;
    if (writer_put(w, data, size) != 0) {
        PC_FAIL("error writing data");
        return -1;
    }
    return 0;
}

// Returns the total number of bytes the sink took over the writer's life; a null writer gives 0.
uint64_t ParallelArchiveWriterDestroy(ParallelArchiveWriter *w)
{
    if (!w)
        return 0;
    const uint64_t n = w->written;
    free(w->header);
    free(w);
    return n;
}

// ---------------------------------------------------------------------------
// Extended-attribute names

namespace {
constexpr const char kUserNamespace[] = "user.";
constexpr const char *kWholeNamespaces[] = {"trusted.", "security.", "system."};
} // namespace

// Drops the prefix of the user namespace and keeps other names whole: "user.comment" becomes
// "comment", while "security.selinux" stays as it is. The result points into systemName and lives
// no longer than that string.
const char *pc_xattr_archive_name(const char *systemName)
{
    if (strncmp(systemName, kUserNamespace, sizeof kUserNamespace - 1) == 0)
        return systemName + sizeof kUserNamespace - 1;
    return systemName;
}

// Puts back the prefix that pc_xattr_archive_name removed: "comment" becomes "user.comment", and a
// name starting with one of the whole namespaces is copied unchanged. Returns -1 if the name and
// its terminating null do not fit in out.
int pc_xattr_system_name(const char *archiveName, char *out, size_t capacity)
{
    bool whole = false;
    for (const char *ns : kWholeNamespaces)
        if (strncmp(archiveName, ns, strlen(ns)) == 0)
            whole = true;
    int n = snprintf(out, capacity, "%s%s", whole ? "" : kUserNamespace, archiveName);
    return n < 0 || static_cast<size_t>(n) >= capacity ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Directory archiver

namespace {

// Filled in by the one worker that gets its index, and read by the main thread after the workers
// are joined. Path refers to the shared names, whereas the other references point into that
// worker's own blobs until they are moved to the common buffer.
struct DirEntry {
    // Stays false when the entry callback turns the entry down; such entries are passed over in
    // every later step.
    bool accepted = false;
    char type = 0;
    uint32_t mode = 0;
    VukTime mtime{};
    uint32_t uid = 0, gid = 0, flags = 0;
    uint64_t nlink = 0, ino = 0, devId = 0;
    uint32_t rdev = 0;
    uint64_t size = 0;
    uint32_t cksum = 0;
    uint8_t sha1[20]{};
    uint8_t sha256[32]{};
    BlobRef path{}, link{}, xat{}, acl{}, fields{}, data{};
    // Tells whose blob buffer the references belong to, and so which base offset they need when
    // the buffers are joined.
    int worker = -1;
    // A hard-link entry refers to another entry's path.
    long linkTo = -1;
};

struct DirState;

struct Worker {
    DirState *state = nullptr;
    int index = 0;
    Sem go;
    bool semReady = false;
    pthread_t thread{};
    bool started = false;
    // Index of the entry to prepare, or a negative value to stop. The main thread writes it after
    // popping the worker from freeWorkers and before releasing go, while the worker is waiting.
    long task = -1;
    BlobBuffer blobs{};
    // Private to the worker, so it needs no lock; the main thread adds these up after the join.
    size_t errors = 0;
    // Serves as the read buffer for digests, then as the place where extra header fields are
    // encoded.
    uint8_t *scratch = nullptr;
    std::vector<VukHeaderField> extraFields;
    std::vector<uint8_t> extraData;
};

struct DirState {
    const ParallelArchiveWriteDirOptions *opt = nullptr;
    int32_t verbosity = 0;
    char root[kPathCapacity];
    size_t rootLength = 0;
    // Workers hold pointers into this vector while they run, so it must not grow once they have
    // started.
    std::vector<DirEntry> entries;
    // The relative paths, each stored with its terminating null so it can be used as a C string.
    BlobBuffer names{};
    BlobBuffer shared{};
    // Indexes of idle workers; a push also tells the main thread that the worker's last task is
    // done.
    SemStack freeWorkers{};
    bool stackReady = false;
    std::vector<Worker> workers;
};

constexpr size_t kScratchSize = 1u << 20;

const char *blob_at(const BlobBuffer &b, BlobRef r)
{
    return r.size ? reinterpret_cast<const char *>(b.storage + r.offset) : "";
}

// Called for each path of the walk. It cuts off the root and the slashes after it: under the root
// "/data/in", the path "/data/in/a/b" is stored as "a/b". The root itself leaves an empty name and
// is skipped without an error.
int32_t record_entry(void *arg, const char *path)
{
    auto *st = static_cast<DirState *>(arg);
    const char *rel = path + st->rootLength;
    while (*rel == '/')
        rel++;
    if (!*rel)
        return 0;
    const size_t n = strlen(rel);
    if (n > kVukMaxPathLength) {
        PC_FAIL("invalid path length: %s", path);
        return -1;
    }
    DirEntry e;
    if (BlobBufferStore(&st->names, rel, static_cast<uint32_t>(n + 1), &e.path) != 0) {
        PC_FAIL("storing name");
        return -1;
    }
    // Grows by a fixed step of 16384 entries, which bounds the unused space in a large tree.
    if (st->entries.size() == st->entries.capacity())
        st->entries.reserve(st->entries.size() + 16384);
    st->entries.push_back(e);
    return 0;
}

// Copies exactly `size` bytes of the open file into the consumer; false
// (and the message) when the file holds fewer or more.
template <typename Consume>
bool read_declared(int fd, uint64_t size, uint8_t *buf, size_t bufSize, const char *path, Consume consume)
{
    // A file of 2.5 MiB read through a 1 MiB buffer reaches the consumer as 1, 1 and 0.5 MiB. For
    // size 0 the loop does not run, and only the check for trailing bytes remains.
    uint64_t left = size;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, bufSize));
        ssize_t got = read_full(fd, buf, want);
        if (got < 0) {
            PC_PERROR(path);
            return false;
        }
        if (static_cast<size_t>(got) != want) {
            PC_FAIL("file size changed while archiving: %s", path);
            return false;
        }
        if (!consume(buf, want))
            return false;
        left -= want;
    }
    if (!at_declared_end(fd)) {
        PC_FAIL("file size changed while archiving: %s", path);
        return false;
    }
    return true;
}

// Copies data into the worker's own blob buffer, so no lock is needed. Empty data gives a
// reference of size 0, which later steps take to mean that the entry has no such blob.
bool store(Worker *w, const void *data, size_t size, BlobRef *ref, const char *what)
{
    *ref = BlobRef{};
    if (size == 0)
        return true;
    // Blob sizes are 32 bits wide, so a larger size is refused before the cast could shorten it.
    if (size > UINT32_MAX || BlobBufferStore(&w->blobs, data, static_cast<uint32_t>(size), ref) != 0) {
        PC_FAIL("%s", what);
        return false;
    }
    return true;
}

// Packs the attributes into one blob of records: record size, name with its null, value. For
// "user.tag" with a 3-byte value the name part is "tag" plus a null, 4 bytes, so the record is the
// size field plus 7. The l variants of the calls read a symbolic link's own attributes, not those
// of its target.
bool collect_xattrs(Worker *w, DirEntry *e, const char *full)
{
    std::vector<char> names(65536);
    ssize_t n = llistxattr(full, names.data(), names.size());
    // The list did not fit the first 64 KiB buffer; a call without a buffer returns the length
    // needed for a second try.
    if (n < 0 && errno == ERANGE) {
        ssize_t need = llistxattr(full, nullptr, 0);
        if (need > 0) {
            names.resize(static_cast<size_t>(need));
            n = llistxattr(full, names.data(), names.size());
        }
    }
    if (n < 0) {
        // A file system without extended attributes is no error: the entry just gets no blob.
        if (errno == ENOTSUP)
            return true;
        PC_PERROR("listxattr");
        return false;
    }
    std::vector<uint8_t> blob;
    std::vector<uint8_t> value;
    for (ssize_t i = 0; i < n;) {
        const char *name = names.data() + i;
        const size_t nameLength = strlen(name);
        // The list is a run of null-terminated names, so each step passes the name and its null.
        i += static_cast<ssize_t>(nameLength) + 1;
        // File flags are written in a header field of their own, so attributes recognised as flags
        // are kept out of this blob.
        if (pc_file_flags_is_attr(name))
            continue;
        ssize_t vs = lgetxattr(full, name, nullptr, 0);
        if (vs < 0) {
            PC_PERROR("getxattr");
            return false;
        }
        value.resize(static_cast<size_t>(vs));
        // An empty value is not fetched, because a call with size 0 would ask for the length
        // instead of reading.
        vs = vs ? lgetxattr(full, name, value.data(), value.size()) : 0;
        if (vs < 0) {
            PC_PERROR("getxattr");
            return false;
        }
        const char *archived = pc_xattr_archive_name(name);
        const size_t an = strlen(archived) + 1;
        const size_t record = kXatRecordSizeBytes + an + static_cast<size_t>(vs);
        // Checked before appending, so the blob never grows past the limit; going over it fails
        // the entry instead of dropping attributes.
        if (blob.size() + record > kXatMaxBlobSize) {
            PC_FAIL("XAT too large for internal buffer");
            return false;
        }
        uint8_t rs[kXatRecordSizeBytes];
        // Lowest byte first. The stored size counts the size field itself, so adding it to a
        // record's start gives the start of the next one.
        for (size_t b = 0; b < kXatRecordSizeBytes; b++)
            rs[b] = static_cast<uint8_t>(record >> (8 * b));
        blob.insert(blob.end(), rs, rs + kXatRecordSizeBytes);
        blob.insert(blob.end(), archived, archived + an);
        // Copies as many bytes as the second call returned, which may be fewer than the first call
        // announced; record was computed from the same number.
        blob.insert(blob.end(), value.begin(), value.begin() + vs);
    }
    if (!store(w, blob.data(), blob.size(), &e->xat, "storing xattr"))
        return false;
    if (w->state->verbosity >= 2 && !blob.empty())
        fprintf(stderr, "XAT blob [%zu] stored for %s\n", blob.size(), full);
    return true;
}

// Computes all requested digests in a single pass over the file. It also fails if the file no
// longer has the size recorded in the entry, so a digest always belongs to exactly e->size bytes.
bool digest_file(Worker *w, DirEntry *e, const char *full, uint32_t mask)
{
    int fd = open(full, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        PC_PERROR(full);
        return false;
    }
    QC_CKSUM_CTX ck;
    QC_CKSUM_Init(&ck);
    PCDigest *s1 = (mask & VUK_SH1) ? PCDigestCreate(PC_DIGEST_SHA1) : nullptr;
    PCDigest *s2 = (mask & VUK_SH2) ? PCDigestCreate(PC_DIGEST_SHA256) : nullptr;
    // A digest that was asked for but could not be created must fail here, since the null tests
    // further on would otherwise skip it silently.
    bool ok = (!(mask & VUK_SH1) || s1) && (!(mask & VUK_SH2) || s2);
    ok = ok && read_declared(fd, e->size, w->scratch, kScratchSize, full, [&](const uint8_t *b, size_t n) {
             if (mask & VUK_CKS)
                 QC_CKSUM_Update(&ck, b, static_cast<uint32_t>(n));
             return (!s1 || PCDigestUpdate(s1, b, n) == 0) && (!s2 || PCDigestUpdate(s2, b, n) == 0);
         });
    if (ok && (mask & VUK_CKS))
        QC_CKSUM_Final(&e->cksum, &ck);
    if (ok && s1)
        ok = PCDigestFinal(s1, e->sha1) == 0;
    if (ok && s2)
        ok = PCDigestFinal(s2, e->sha256) == 0;
    PCDigestDestroy(s1);
    PCDigestDestroy(s2);
    close(fd);
    return ok;
}

char type_of(mode_t m)
{
    return static_cast<char>(vuk_type_from_mode(static_cast<uint32_t>(m)));
}

// Collects all that is needed for one entry's header, on a worker thread. True also covers an
// entry the callback rejected; false is counted as an error and in the end keeps the whole archive
// from being written.
bool prepare(Worker *w, long index)
{
    DirState *st = w->state;
    DirEntry *e = &st->entries[static_cast<size_t>(index)];
    e->worker = w->index;
    const char *rel = blob_at(st->names, e->path);
    char full[kPathCapacity];
    if (static_cast<size_t>(snprintf(full, sizeof full, "%s/%s", st->root, rel)) >= sizeof full) {
        PC_FAIL("full entry path is too long");
        return false;
    }
    if (st->verbosity >= 2)
        fprintf(stderr, "[%d] processing entry %s\n", w->index, full);
    struct stat sb;
    if (lstat(full, &sb) != 0) {
        PC_PERROR(full);
        return false;
    }
    uint32_t fieldCount = 0;
    uint64_t dataSize = 0;
    if (st->opt->entryProc) {
        // The callback runs on several workers at once, each time with buffers owned by the
        // calling worker. A negative result is an error, 0 leaves the entry out, and a positive
        // one accepts it along with the extra fields it filled in.
        ParallelArchiveEntryInfo info{full, w->extraFields.data(), st->opt->extraFieldCapacity, &fieldCount,
                                      w->extraData.data(), st->opt->extraDataCapacity, &dataSize};
        int r = st->opt->entryProc(st->opt->entryArg, &info);
        if (r < 0) {
            PC_FAIL("error returned by validation proc");
            return false;
        }
        if (r == 0)
            return true;
        // The counts come back from the callback and are used below as lengths into the worker's
        // buffers, so they are checked against the capacities first.
        if (fieldCount > st->opt->extraFieldCapacity || dataSize > st->opt->extraDataCapacity) {
            PC_FAIL("error returned by validation proc");
            return false;
        }
    }
    e->accepted = true;
    e->type = type_of(sb.st_mode);
    if (!e->type) {
        PC_FAIL("file type is not supported (st_mode=%o): %s", static_cast<unsigned>(sb.st_mode), full);
        return false;
    }
    // Keeps the permission bits with setuid, setgid and sticky; the file type is held separately
    // in e->type.
    e->mode = sb.st_mode & 07777;
    e->uid = sb.st_uid;
    e->gid = sb.st_gid;
    e->nlink = sb.st_nlink;
    e->ino = sb.st_ino;
    e->devId = sb.st_dev;
    e->mtime = {static_cast<int64_t>(sb.st_mtim.tv_sec), static_cast<int64_t>(sb.st_mtim.tv_nsec)};
    const uint32_t mask = st->opt->fieldMask;
    if (mask & VUK_FLG) {
        if (int err = pc_file_flags_get(AT_FDCWD, full, &e->flags)) {
            errno = err;
            PC_PERROR(full);
            return false;
        }
    }
    if (e->type == VUK_TYPE_BLOCK || e->type == VUK_TYPE_CHAR) {
        const uint64_t ma = major(sb.st_rdev), mi = minor(sb.st_rdev);
        // Both parts are packed into one 32-bit number, so each has to stay within its range or it
        // would spill into the other.
        if (ma > kVukDevMajorMax || mi > kVukDevMinorMax) {
            PC_FAIL("device number out of range: %s", full);
            return false;
        }
        e->rdev = static_cast<uint32_t>(ma << kVukDevMajorShift | mi);
    }
    // Other types keep size 0, whatever st_size says about them.
    if (e->type == VUK_TYPE_FILE)
        e->size = static_cast<uint64_t>(sb.st_size);
    if (e->type == VUK_TYPE_SYMLINK) {
        char target[kPathCapacity];
        // Asks for one byte more than the limit: a result above the limit shows that the target is
        // too long, where a buffer of just the limit would cut it unnoticed.
        ssize_t n = readlink(full, target, kVukMaxPathLength + 1);
        if (n < 0 || static_cast<size_t>(n) > kVukMaxPathLength) {
            PC_FAIL("storing link");
            return false;
        }
        target[n] = 0;
        // Stored with its null, because blob_at later hands it to the header encoder as a C
        // string.
        if (!store(w, target, static_cast<size_t>(n) + 1, &e->link, "storing link"))
            return false;
    }
    if (e->type == VUK_TYPE_FILE && (mask & (VUK_CKS | VUK_SH1 | VUK_SH2)) && !digest_file(w, e, full, mask))
        return false;
    if ((mask & VUK_XAT) && !collect_xattrs(w, e, full))
        return false;
    if (fieldCount) {
        size_t pos = 0;
        uint64_t blobBytes = 0;
        for (uint32_t i = 0; i < fieldCount; i++) {
            // The scratch buffer is free again, as digesting has finished by now. Encoding here
            // leaves the main thread a plain copy when it builds the header.
            int n = vuk_encodeHeaderField(w->scratch + pos, kScratchSize - pos, &w->extraFields[i]);
            if (n < 0) {
                PC_FAIL("extra header field is too large for processing thread buffer");
                return false;
            }
            pos += static_cast<size_t>(n);
            if (w->extraFields[i].valueType == VUK_VALUE_BLOB)
                blobBytes += w->extraFields[i].value.u;
        }
        // The blob fields declare how much data follows the header, so two blobs of 10 and 20
        // bytes need exactly 30. Any difference would shift everything after this entry in the
        // archive.
        if (blobBytes != dataSize) {
            PC_FAIL("extra header data size doesn't match expected value");
            return false;
        }
        if (!store(w, w->scratch, pos, &e->fields, "storing encoded extra fields") ||
            !store(w, w->extraData.data(), dataSize, &e->data, "storing extra fields data"))
            return false;
    }
    return true;
}

// Loops between idle and busy: push the own index, wait for go, do the task. A failed entry does
// not stop the thread, so one run reports every entry that fails.
void *dir_worker(void *arg)
{
    auto *w = static_cast<Worker *>(arg);
    DirState *st = w->state;
    if (st->verbosity >= 2)
        fprintf(stderr, "[%d] Entry processing thread starting\n", w->index);
    for (;;) {
        SemStackPush(&st->freeWorkers, w->index);
        SemAcquire(&w->go);
        // Leaves without pushing its index again, so a stopped worker cannot be popped a second
        // time.
        if (w->task < 0)
            break;
        if (!prepare(w, w->task)) {
            w->errors++;
            fprintf(stderr, "processing failed for %s\n", blob_at(st->names, st->entries[static_cast<size_t>(w->task)].path));
        }
    }
    if (st->verbosity >= 2)
        fprintf(stderr, "[%d] terminating\n", w->index);
    return nullptr;
}

// The shared tail of every exit: stop and join the workers, free what they
// and the walk held.
struct DirCleanup {
    DirState *st;
    // Does no stopping after a normal run, where the workers were joined and started is false. On
    // an early exit it must stop them first, because they use the entries, names and blobs that
    // are freed below.
    ~DirCleanup()
    {
        for (Worker &w : st->workers) {
            if (w.started) {
                int32_t idx;
                // The worker popped need not be w. What matters is one pop for each started
                // worker; as a stopped worker does not return to the stack, each gets exactly one
                // stop.
                SemStackPop(&st->freeWorkers, &idx);
                Worker &free = st->workers[static_cast<size_t>(idx)];
                free.task = -1;
                SemRelease(&free.go);
            }
        }
        for (Worker &w : st->workers) {
            if (w.started)
                pthread_join(w.thread, nullptr);
            if (w.semReady)
                SemDestroy(&w.go);
            BlobBufferFree(&w.blobs);
            free(w.scratch);
        }
        if (st->stackReady)
            SemStackDestroy(&st->freeWorkers);
        BlobBufferFree(&st->names);
        BlobBufferFree(&st->shared);
    }
};

bool write_blob(ParallelArchiveWriter *w, const BlobBuffer &b, BlobRef r, const char *what)
{
    if (r.size == 0)
        return true;
    if (ParallelArchiveWriteEntryData(w, b.storage + r.offset, r.size) != 0) {
        PC_FAIL("%s", what);
        return false;
    }
    return true;
}

// Builds one entry's header in the writer's buffer, in the archiver's
// field order.
int encode_dir_header(ParallelArchiveWriter *w, const DirState *st, const DirEntry &e)
{
    const uint32_t m = st->opt->fieldMask;
    uint8_t *out = w->header;
    // The smaller of the buffer and the format's limit, so a header that is too large fails to
    // encode instead of being written.
    const size_t cap = std::min<size_t>(kEntryHeaderBufferSize, kVukHeaderMaxSize);
    memcpy(out, "VUK1", 4);
    // Leaves room for the prefix; its size bytes are filled in last, when the length is known.
    size_t pos = kVukHeaderPrefixSize;
    bool ok = true;
    // The first field that fails clears ok and leaves pos alone; the tests of ok then skip all
    // further fields.
    auto put = [&](int n) {
        if (n < 0)
            ok = false;
        else
            pos += static_cast<size_t>(n);
    };
    // Entries turned into hard links have a type of their own, so they get no size, data, checksum
    // or digest fields.
    const bool file = e.type == VUK_TYPE_FILE;
    if (m & VUK_TYP)
        put(vuk_encodeKeyValue_uint(out + pos, cap - pos, "TYP", static_cast<uint8_t>(e.type)));
    if (ok && (m & VUK_UID))
        put(vuk_encodeKeyValue_uint(out + pos, cap - pos, "UID", e.uid));
    if (ok && (m & VUK_GID))
        put(vuk_encodeKeyValue_uint(out + pos, cap - pos, "GID", e.gid));
    if (ok && (m & VUK_FLG))
        put(vuk_encodeKeyValue_uint(out + pos, cap - pos, "FLG", e.flags));
    if (ok && (m & VUK_MOD))
        put(vuk_encodeKeyValue_uint(out + pos, cap - pos, "MOD", e.mode));
    if (ok && (m & VUK_MTM))
        put(vuk_encodeKeyValue_timespec(out + pos, cap - pos, "MTM", e.mtime));
    if (ok && (m & VUK_INO))
        put(vuk_encodeKeyValue_uint(out + pos, cap - pos, "INO", e.ino));
    if (ok && (m & VUK_SIZ) && file)
        put(vuk_encodeKeyValue_uint(out + pos, cap - pos, "SIZ", e.size));
    if (ok && (m & VUK_DEV) && (e.type == VUK_TYPE_BLOCK || e.type == VUK_TYPE_CHAR))
        put(vuk_encodeKeyValue_uint(out + pos, cap - pos, "DEV", e.rdev));
    // The names have been moved into the shared buffer by now, with their offsets unchanged, so
    // e.path is looked up there.
    if (ok && (m & VUK_PAT))
        put(vuk_encodeKeyValue_path(out + pos, cap - pos, "PAT", blob_at(st->shared, e.path)));
    if (ok && (m & VUK_LNK))
        put(vuk_encodeKeyValue_path(out + pos, cap - pos, "LNK", blob_at(st->shared, e.link)));
    // Written for every regular file whatever the field mask says, since its data follows the
    // header in any case.
    if (ok && file)
        put(vuk_encodeKeyValue_blob(out + pos, cap - pos, "DAT", e.size));
    if (ok && e.xat.size)
        put(vuk_encodeKeyValue_blob(out + pos, cap - pos, "XAT", e.xat.size));
    if (ok && (m & VUK_CKS) && file)
        put(vuk_encodeKeyValue_cksum(out + pos, cap - pos, "CKS", e.cksum));
    if (ok && (m & VUK_SH1) && file)
        put(vuk_encodeKeyValue_sha1(out + pos, cap - pos, "SH1", e.sha1));
    if (ok && (m & VUK_SH2) && file)
        put(vuk_encodeKeyValue_sha256(out + pos, cap - pos, "SH2", e.sha256));
    if (!ok) {
        PC_FAIL("encode header field");
        return -1;
    }
    // Already encoded by the worker. These fields come last, so the data of their blobs follows
    // that of the file and the attributes.
    if (e.fields.size) {
        if (cap - pos < e.fields.size) {
            PC_FAIL("copy header extra fields");
            return -1;
        }
        memcpy(out + pos, st->shared.storage + e.fields.offset, e.fields.size);
        pos += e.fields.size;
    }
    // The full header length, prefix included, low byte first: a length of 300 is stored as 44 and
    // 1, because 1 * 256 + 44 = 300.
    out[4] = static_cast<uint8_t>(pos);
    out[5] = static_cast<uint8_t>(pos >> 8);
    return static_cast<int>(pos);
}

bool copy_file_data(ParallelArchiveWriter *w, const DirState *st, const DirEntry &e)
{
    char full[kPathCapacity];
    const char *rel = blob_at(st->shared, e.path);
    if (static_cast<size_t>(snprintf(full, sizeof full, "%s/%s", st->root, rel)) >= sizeof full) {
        PC_FAIL("full path too long");
        return false;
    }
    int fd = open(full, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) {
        PC_PERROR(full);
        return false;
    }
    // The header buffer is free once the header is out; copy through it.
    bool ok = read_declared(fd, e.size, w->header, kEntryHeaderBufferSize, full, [&](const uint8_t *b, size_t n) {
        if (ParallelArchiveWriteEntryData(w, b, static_cast<uint32_t>(n)) != 0) {
            PC_FAIL("write uncompressed DAT");
            return false;
        }
        return true;
    });
    close(fd);
    return ok;
}

} // namespace

// Returns the number of bytes this call added, 0 for a directory without entries, or -1. Once
// output has started, a failure can leave part of the archive in the sink. The writer's header
// buffer is used throughout, so no other call may use the writer meanwhile.
int64_t ParallelArchiveWriteDirContents(ParallelArchiveWriter *writer, const ParallelArchiveWriteDirOptions *opt)
{
    if (opt->fieldMask & VUK_ACL) {
        PC_FAIL("ACL archive not supported yet");
        return -1;
    }
    auto st = std::make_unique<DirState>();
    st->opt = opt;
    st->verbosity = writer->verbosity;
    // Declared after st so that it is destroyed first: the workers are stopped and joined while
    // the state they point to still exists.
    DirCleanup cleanup{st.get()};
    char resolved[PATH_MAX];
    // Gives an absolute path without symbolic links; record_entry strips exactly this prefix from
    // every path of the walk.
    if (!realpath(opt->inDir, resolved)) {
        PC_PERROR("invalid inDir");
        return -1;
    }
    st->rootLength = strlen(resolved);
    if (st->rootLength + 10 > kPathCapacity) {
        PC_FAIL("invalid inDir length");
        return -1;
    }
    memcpy(st->root, resolved, st->rootLength + 1);
    const uint64_t start = writer->written;

    TreeWalkCallbacks cb{st.get(), nullptr, nullptr, record_entry};
    if (enumerateTree(&cb, st->root) != 0) {
        PC_FAIL("enumerateTree failed");
        return -1;
    }
    if (st->verbosity >= 1)
        fprintf(stderr, "%9zu entries found\n", st->entries.size());
    if (st->entries.empty())
        return 0;
    const BlobBuffer &names = st->names;
    // Compares bytes, so the archive's order does not depend on the walk. A directory comes before
    // its contents, as "a" is a prefix of "a/b", though "a-b" falls between the two because '-'
    // sorts before '/'.
    std::sort(st->entries.begin(), st->entries.end(), [&](const DirEntry &a, const DirEntry &b) {
        return strcmp(blob_at(names, a.path), blob_at(names, b.path)) < 0;
    });

    // Workers.
    const int threads = opt->nThreads > 0 ? opt->nThreads : getDefaultNThreads();
    // There are never more workers than entries: 3 entries with 8 threads allowed start 3 workers.
    const size_t n = std::min<size_t>(st->entries.size(), static_cast<size_t>(std::max(threads, 1)));
    if (SemStackInit(&st->freeWorkers, static_cast<uint32_t>(n)) != 0) {
        PC_FAIL("init available_threads");
        return -1;
    }
    st->stackReady = true;
    // Sized once, before any thread starts, since every thread keeps a pointer to its element.
    st->workers.resize(n);
    for (size_t i = 0; i < n; i++) {
        Worker &w = st->workers[i];
        w.state = st.get();
        w.index = static_cast<int>(i);
        if (SemInit(&w.go, 0) != 0) {
            PC_FAIL("init entry_ready");
            return -1;
        }
        w.semReady = true;
        w.scratch = static_cast<uint8_t *>(malloc(kScratchSize));
        w.extraFields.resize(opt->extraFieldCapacity ? opt->extraFieldCapacity : 1);
        w.extraData.resize(opt->extraDataCapacity ? static_cast<size_t>(opt->extraDataCapacity) : 1);
        if (!w.scratch) {
            PC_PERROR("malloc");
            return -1;
        }
    }
    for (size_t i = 0; i < n; i++) {
        // Threads start in a loop of their own, after every worker has its semaphore and buffers,
        // so a failed setup has no thread to stop.
        if (pc_thread_create(&st->workers[i].thread, nullptr, dir_worker, &st->workers[i]) != 0) {
            PC_PERROR("pthread_create");
            return -1;
        }
        // Set once the thread exists; DirCleanup stops and joins just the workers marked this way.
        st->workers[i].started = true;
    }
    for (size_t i = 0; i < st->entries.size(); i++) {
        int32_t idx = -1;
        // Waits until some worker is idle, so entries go to whichever is free next and a large
        // file holds up one worker only.
        SemStackPop(&st->freeWorkers, &idx);
        Worker &w = st->workers[static_cast<size_t>(idx)];
        w.task = static_cast<long>(i);
        SemRelease(&w.go);
    }
    // Every worker idle again: all prepared.
    for (size_t i = 0; i < n; i++) {
        int32_t idx = -1;
        SemStackPop(&st->freeWorkers, &idx);
        Worker &w = st->workers[static_cast<size_t>(idx)];
        // Stopped workers do not push themselves again, so these n pops reach n different workers,
        // each after its last entry is done.
        w.task = -1;
        SemRelease(&w.go);
    }
    size_t errors = 0;
    for (Worker &w : st->workers) {
        // After the join the worker's error count and the entries it filled in can be read without
        // a lock.
        pthread_join(w.thread, nullptr);
        w.started = false;
        errors += w.errors;
    }
    if (errors) {
        PC_FAIL("%zu errors reported when processing entries", errors);
        return -1;
    }

    // One blob buffer for all: the names, then each worker's blobs, with the
    // references moved by where that worker's buffer landed.
    st->shared = st->names;
    // The storage now belongs to shared alone; without this reset the cleanup would free it
    // through both buffers.
    st->names = BlobBuffer{};
    std::vector<uint32_t> base(n, 0);
    for (size_t i = 0; i < n; i++) {
        BlobBuffer &b = st->workers[i].blobs;
        // A worker that stored nothing keeps base 0, which is never applied, as all its references
        // have size 0.
        if (b.size == 0)
            continue;
        BlobRef r;
        if (BlobBufferStore(&st->shared, b.storage, b.size, &r) != 0) {
            PC_FAIL("moving thread data to main state");
            return -1;
        }
        // If this worker's buffer landed at offset 5000, its reference to offset 20 becomes 5020
        // in the loop below.
        base[i] = r.offset;
    }
    size_t counts[9] = {};
    size_t rejected = 0, withXat = 0;
    for (DirEntry &e : st->entries) {
        if (!e.accepted) {
            rejected++;
            continue;
        }
        if (e.worker < 0 || static_cast<size_t>(e.worker) >= n) {
            PC_FAIL("invalid thread_id stored in entry");
            return -1;
        }
        // Path is not in this list: the names lie at the front of the shared buffer, so their
        // offsets still hold.
        for (BlobRef *r : {&e.link, &e.xat, &e.acl, &e.fields, &e.data})
            if (r->size)
                r->offset += base[static_cast<size_t>(e.worker)];
        const char *types = "FDLSCBP";
        // The letter's position is the index of its counter and label: 'D' is at 1, "directories".
        // Hard links are not known yet, so they are counted here under the type of their file.
        const char *t = strchr(types, e.type);
        if (t)
            counts[t - types]++;
        if (e.xat.size)
            withXat++;
    }
    if (st->verbosity >= 1) {
        const char *labels[] = {"regular files", "directories", "symbolic links", "sockets",
                                "character special entries", "block special entries", "FIFO"};
        fprintf(stderr, "%9zu entries rejected by entry callback\n", rejected);
        for (int i = 0; i < 7; i++)
            fprintf(stderr, "%9zu %s\n", counts[i], labels[i]);
        fprintf(stderr, "%9zu entries with XAT blob\n", withXat);
        fprintf(stderr, "%9zu entries with ACL blob\n", static_cast<size_t>(0));
    }

    // Hard links: the first name of each inode in path order keeps its
    // data, the others refer to it.
    struct Link {
        // One candidate name of an inode; entry is its index in the sorted entries and so also its
        // rank in path order.
        InodeKey key;
        size_t entry;
    };
    std::vector<Link> links;
    for (size_t i = 0; i < st->entries.size(); i++) {
        const DirEntry &e = st->entries[i];
        // Directories are left out because their link count comes from their subdirectories, not
        // from second names.
        if (e.accepted && e.type != VUK_TYPE_DIR && e.nlink >= 2) {
            links.push_back({{e.devId, e.ino}, i});
            if (st->verbosity >= 2)
                fprintf(stderr, "Hard link [%llu]: %s\n", static_cast<unsigned long long>(e.ino),
                        blob_at(st->shared, e.path));
        }
    }
    // Names of one inode become neighbours, in path order within the group. If entries 9, 4 and 7
    // share an inode, 4 comes first and keeps the data, while 7 and 9 become links to it.
    std::sort(links.begin(), links.end(), [](const Link &a, const Link &b) {
        return a.key == b.key ? a.entry < b.entry : a.key < b.key;
    });
    size_t linked = 0;
    for (size_t i = 0; i < links.size();) {
        // A group may have just one member when the inode's other names lie outside the tree or
        // were rejected. That entry then stays as it is, data included.
        size_t j = i + 1;
        while (j < links.size() && links[j].key == links[i].key)
            j++;
        if (st->verbosity >= 2 && j - i > 1)
            fprintf(stderr, "REF %s\n", blob_at(st->shared, st->entries[links[i].entry].path));
        for (size_t k = i + 1; k < j; k++) {
            DirEntry &e = st->entries[links[k].entry];
            e.type = VUK_TYPE_HARDLINK;
            // Both references point into the shared buffer by now, so the path can serve as the
            // link target without another copy.
            e.link = st->entries[links[i].entry].path;
            e.size = 0;
            linked++;
            if (st->verbosity >= 2)
                fprintf(stderr, " => %s\n", blob_at(st->shared, e.path));
        }
        i = j;
    }
    if (st->verbosity >= 1)
        fprintf(stderr, "%9zu entries stored as hard links\n", linked);

    for (const DirEntry &e : st->entries) {
        if (!e.accepted)
            continue;
        int hs = encode_dir_header(writer, st.get(), e);
        if (hs < 0)
            return -1;
        // The header was built in place in the writer's own buffer, so it goes straight to the
        // sink; copy_file_data may overwrite it right afterwards.
        if (writer_put(writer, writer->header, static_cast<uint64_t>(hs)) != 0) {
            PC_FAIL("error writing header");
            return -1;
        }
        if (e.type == VUK_TYPE_FILE && !copy_file_data(writer, st.get(), e))
            return -1;
        // The blobs must follow the file data in the order in which the header lists their fields:
        // attributes first, extra fields last.
        if (!write_blob(writer, st->shared, e.xat, "write entry XAT") ||
            !write_blob(writer, st->shared, e.acl, "write entry ACL") ||
            !write_blob(writer, st->shared, e.data, "write entry extra data"))
            return -1;
    }
    return static_cast<int64_t>(writer->written - start);
}
