#include "parallel/archive_extract.h"

#include "parallel/archive_read.h"
#include "parallel/archive_write.h"
#include "parallel/confined_path.h"
#include "parallel/pc_utils.h"
#include "platform/pc_file_flags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kDriverModule = 2;
constexpr uint32_t kWorkerModule = 3;
constexpr uint32_t kNoEntry = 0x7FFF;
// An attribute record is {u32 size, name, 0, value}: at least the size
// word and a one-byte name with its terminator, at most one buffer.
constexpr uint32_t kXatRecordMin = 5;

struct ExtractContext {
    int32_t verbosity;
    ParallelArchiveExtractEntryProc entryProc;
    void *entryProcArg;
    int32_t accepted;
    uint32_t threadIndex;
    int32_t entryNumber;
    uint32_t nThreads;
    ExtractThread *threads[kExtractMaxThreads];
    PCFileCompressionQueue *queue;
};

void record(ExtractThread *t, uint32_t site)
{
    uint32_t detail = t->entryNumber < 0 ? kNoEntry : static_cast<uint32_t>(t->entryNumber);
    int32_t code = pc_composite_code(kWorkerModule, detail, site);
    pc_log_fail("extractThreadMain", static_cast<int>(site), "entry %d failed (site %u)", t->entryNumber, site);
    if (t->error == 0)
        t->error = code;
}

std::string shown(const ExtractThread *t, const char *rel)
{
    return std::string(t->targetDir) + "/" + rel;
}

void closeEntry(ExtractThread *t)
{
    if (t->parentfd >= 0)
        close(t->parentfd);
    t->parentfd = -1;
    t->leaf[0] = 0;
}

// A file still open when its entry ends unfinished (its DAT cut short) is
// closed without attributes: it never received all of its bytes.
void dropOpenFile(ExtractThread *t)
{
    if (t->compressor.fd >= 0 || t->compressor.compressor)
        destroyCompressor(&t->compressor, t->queue);
}

// The directory holding `rel` beneath the target, and the last component
// in t->leaf ("." for the target itself). Missing ancestors are made when
// `create` is set. -1 when rel has a ".." component or cannot be reached.
int openParent(ExtractThread *t, const char *rel, bool create, char *leaf, size_t leafSize)
{
    if (!confinedPathIsPlain(rel)) {
        errno = EXDEV;
        return -1;
    }
    int fd = confinedOpenParent(t->rootfd, rel, create ? kConfinedCreateParents : 0, 0755, leaf, leafSize);
    if (fd >= 0 && leaf[0] == 0)
        memcpy(leaf, ".", 2);
    return fd;
}

void refuse(ExtractThread *t, uint32_t site, const char *what)
{
    PC_FAIL("unsafe path in archive: %s", what);
    record(t, site);
    t->refused = 1;
}

// Removes a non-directory at (parent, leaf); a link is removed, never followed.
void removeExisting(int dirfd, const char *leaf)
{
    struct stat st;
    if (fstatat(dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        unlinkat(dirfd, leaf, 0);
}

void createRegularFile(ExtractThread *t, const std::string &path)
{
    const VukHeader &h = t->header;
    if (!(h.fieldMask & VUK_DAT) || h.datSize == UINT64_MAX) {
        PC_FAIL("Extracting regular file with no data stored in the entry");
        record(t, 117);
        return;
    }
    removeExisting(t->parentfd, t->leaf);
    int fd = createFileAt(t->parentfd, t->leaf, path.c_str(), t->staticContent);
    if (fd < 0) {
        record(t, 125);
        return;
    }
    if (h.datSize == 0) {
        close(fd);
        if (setFileAttributesAt(t->parentfd, t->leaf, path.c_str(), &h) != 0)
            record(t, 132);
        return;
    }
    int compress = ((h.fieldMask & VUK_FLG) && (h.flags & PC_UF_COMPRESSED)) || t->compressAll;
    if (createCompressor(&t->compressor, fd, path.c_str(), h.datSize, t->queue, compress) != 0) {
        close(fd);
        record(t, 138);
        return;
    }
    if (t->verbosity >= 2)
        fprintf(stderr, "%s: %s [entry id = %d]\n", t->compressor.compressor ? "File(compressed)" : "File",
                path.c_str(), t->entryNumber);
}

void createEntry(ExtractThread *t)
{
    const VukHeader &h = t->header;
    const std::string path = shown(t, h.path);
    if (t->compressor.fd >= 0 || t->compressor.compressor) {
        PC_FAIL("compressor of the previous file was not cleared: %s", path.c_str());
        dropOpenFile(t);
    }
    closeEntry(t);
    t->refused = 0;
    t->parentfd = openParent(t, h.path, true, t->leaf, sizeof t->leaf);
    if (t->parentfd < 0) {
        if (errno == EXDEV || errno == ELOOP)
            refuse(t, kExtractSiteUnsafePath, path.c_str());
        else {
            PC_PERROR(path.c_str());
            record(t, h.type == VUK_TYPE_DIR ? 164 : 125);
            t->refused = 1;
        }
        return;
    }
    const bool self = strcmp(t->leaf, ".") == 0;
    if (self && h.type != VUK_TYPE_DIR) {
        refuse(t, kExtractSiteUnsafePath, path.c_str());
        return;
    }
    const int dirfd = t->parentfd;
    const char *leaf = t->leaf;
    const mode_t mode = (h.fieldMask & VUK_MOD) ? (h.mode & 07777) : 0644;
    switch (h.type) {
    case VUK_TYPE_DIR:
        if (t->verbosity >= 2)
            fprintf(stderr, "Dir: %s [entry id = %d]\n", path.c_str(), t->entryNumber);
        if (!self) {
            removeExisting(dirfd, leaf);
            if (mkdirat(dirfd, leaf, 0755) != 0 && errno != EEXIST) {
                PC_PERROR(path.c_str());
                record(t, 164);
                break;
            }
        }
        if (setFileAttributesAt(dirfd, leaf, path.c_str(), &h) != 0)
            record(t, 168);
        break;
    case VUK_TYPE_FILE:
        createRegularFile(t, path);
        break;
    case VUK_TYPE_HARDLINK: {
        const std::string source = shown(t, h.link);
        if (t->verbosity >= 2)
            fprintf(stderr, "Link: %s = %s [entry id = %d]\n", source.c_str(), path.c_str(), t->entryNumber);
        char srcLeaf[256];
        int srcDir = openParent(t, h.link, false, srcLeaf, sizeof srcLeaf);
        if (srcDir < 0 && (errno == EXDEV || errno == ELOOP)) {
            refuse(t, kExtractSiteUnsafeLinkSource, source.c_str());
            break;
        }
        if (srcDir >= 0 && strcmp(srcLeaf, ".") == 0) {
            close(srcDir);
            refuse(t, kExtractSiteUnsafeLinkSource, source.c_str());
            break;
        }
        removeExisting(dirfd, leaf);
        // Flags 0: a link named as the source is linked itself, never its target.
        if (srcDir < 0 || linkat(srcDir, srcLeaf, dirfd, leaf, 0) != 0) {
            PC_PERROR(source.c_str());
            record(t, 183);
        } else if (setFileAttributesAt(dirfd, leaf, path.c_str(), &h) != 0)
            record(t, 186);
        if (srcDir >= 0)
            close(srcDir);
        break;
    }
    case VUK_TYPE_SYMLINK:
        if (t->verbosity >= 2)
            fprintf(stderr, "Symlink: %s -> %s [entry id = %d]\n", path.c_str(), h.link, t->entryNumber);
        removeExisting(dirfd, leaf);
        if (symlinkat(h.link, dirfd, leaf) != 0) {
            PC_PERROR(path.c_str());
            record(t, 197);
        } else if (setFileAttributesAt(dirfd, leaf, path.c_str(), &h) != 0)
            record(t, 200);
        break;
    case VUK_TYPE_FIFO:
        if (t->verbosity >= 2)
            fprintf(stderr, "FIFO: %s [entry id = %d]\n", path.c_str(), t->entryNumber);
        removeExisting(dirfd, leaf);
        if (mknodat(dirfd, leaf, S_IFIFO | mode, 0) != 0) {
            PC_PERROR(path.c_str());
            record(t, 212);
        } else if (setFileAttributesAt(dirfd, leaf, path.c_str(), &h) != 0)
            record(t, 215);
        break;
    case VUK_TYPE_BLOCK:
    case VUK_TYPE_CHAR: {
        const bool block = h.type == VUK_TYPE_BLOCK;
        if (t->verbosity >= 2)
            fprintf(stderr, "%s special: %s [entry id = %d]\n", block ? "Block" : "Char", path.c_str(),
                    t->entryNumber);
        if (!(h.fieldMask & VUK_DEV)) {
            PC_FAIL("DEV field is not set for a block/char special entry: %s", path.c_str());
            record(t, 222);
        }
        removeExisting(dirfd, leaf);
        dev_t dev = makedev(h.dev >> kVukDevMajorShift, h.dev & kVukDevMinorMax);
        if (mknodat(dirfd, leaf, (block ? S_IFBLK : S_IFCHR) | mode, dev) != 0) {
            PC_PERROR(path.c_str());
            record(t, 230);
        } else if (setFileAttributesAt(dirfd, leaf, path.c_str(), &h) != 0)
            record(t, 233);
        break;
    }
    default:
        PC_FAIL("Entry type %c not implemented: %s\n", static_cast<char>(h.type), path.c_str());
        record(t, 239);
        break;
    }
}

uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Applies every complete attribute record at the front of the buffer; a
// partial one stays for the next piece. Returns false when the rest of
// the blob is to be dropped.
bool applyAttributes(ExtractThread *t)
{
    uint32_t at = 0;
    bool ok = true;
    while (t->fill - at > 3) {
        uint32_t size = le32(t->buffer + at);
        if (size < kXatRecordMin || size > t->capacity) {
            PC_FAIL("XAT record size %u out of range", size);
            record(t, 283);
            ok = false;
            break;
        }
        if (size > t->fill - at)
            break;
        const char *name = reinterpret_cast<const char *>(t->buffer + at + 4);
        size_t nameLen = strnlen(name, size - 4);
        if (size <= nameLen + kXatRecordMin) {
            PC_FAIL("XAT value size is <= 0");
            record(t, 283);
        } else if (!t->refused) {
            std::string archived(name, nameLen);
            char key[512];
            size_t valueSize = size - nameLen - kXatRecordMin;
            const std::string display = shown(t, t->header.path);
            if (t->verbosity >= 3)
                fprintf(stderr, "%s: XAT entry %s %zu B\n", display.c_str(), archived.c_str(), valueSize);
            char proc[64 + sizeof t->leaf];
            snprintf(proc, sizeof proc, "/proc/self/fd/%d/%s", t->parentfd, t->leaf);
            if (t->parentfd < 0 || pc_xattr_system_name(archived.c_str(), key, sizeof key) != 0 ||
                lsetxattr(proc, key, t->buffer + at + 4 + nameLen + 1, valueSize, 0) != 0) {
                PC_PERROR(display.c_str());
                record(t, 288);
            }
        }
        at += size;
    }
    memmove(t->buffer, t->buffer + at, t->fill - at);
    t->fill -= at;
    t->blobSize -= at;
    // Every byte of the blob is here and what is left is no whole record.
    if (ok && t->fill > 0 && t->fill == t->blobSize) {
        PC_FAIL("XAT blob ends inside a record");
        record(t, 283);
        ok = false;
    }
    return ok;
}

void processData(ExtractThread *t)
{
    if (t->fill > t->blobSize) {
        PC_FAIL("buffer contains more data than expected blob size");
        record(t, 248);
        t->fill = static_cast<uint32_t>(t->blobSize);
    }
    if (t->verbosity >= 3)
        fprintf(stderr, "ExtractThread: payload %s %zu/%llu\n", t->blobKey, static_cast<size_t>(t->fill),
                static_cast<unsigned long long>(t->blobSize));
    if (t->refused) {
        // nothing of a refused entry is written
    } else if (strcmp(t->blobKey, "DAT") == 0) {
        if (t->compressor.fd < 0) {
            PC_FAIL("no open file for the data of %s", t->header.path);
            record(t, 258);
        } else if (writeToCompressor(&t->compressor, t->buffer, t->fill) != 0) {
            record(t, 258);
        }
        if (t->compressor.fd >= 0 && t->blobSize == t->fill) {
            if (destroyCompressor(&t->compressor, t->queue) != 0)
                record(t, 263);
            const std::string display = shown(t, t->header.path);
            if (setFileAttributesAt(t->parentfd, t->leaf, display.c_str(), &t->header) != 0)
                record(t, 267);
        }
    } else if (strcmp(t->blobKey, "XAT") == 0) {
        if (!t->blobDropped) {
            if (applyAttributes(t))
                return;
            t->blobDropped = 1;
        }
    } else if (!t->blobDropped) {
        PC_FAIL("Unsupported blob: %s (%llu B)\n", t->blobKey, static_cast<unsigned long long>(t->blobSize));
        record(t, 303);
        t->blobDropped = 1;  // one report per blob
    }
    t->blobSize -= t->fill;
    t->fill = 0;
}

void *extractThreadMain(void *arg)
{
    auto *t = static_cast<ExtractThread *>(arg);
    while (t->running) {
        if (SemAcquire(&t->taskReady) != 0)
            record(t, 82);
        if (t->header.type == 0) {
            t->running = 0;
            dropOpenFile(t);
            closeEntry(t);
        } else if (t->fill == 0 && (t->blobSize == 0 || t->blobKey[0] == 0)) {
            createEntry(t);
        } else if (t->fill == 0) {
            t->blobDropped = 0;
        } else {
            processData(t);
        }
        bool stop = !t->running;
        if (SemRelease(&t->slotFree) != 0)
            record(t, 311);
        if (stop)
            break;
    }
    return nullptr;
}

int32_t handover_code(uint32_t site)
{
    return pc_composite_code(kWorkerModule, 0, site);
}

void extractBeginProc(void *arg, const VukHeader *header, const VukHeaderField *fields, uint32_t fieldCount,
                      const uint8_t *, uint64_t)
{
    auto *c = static_cast<ExtractContext *>(arg);
    c->accepted = 0;
    if (c->entryProc) {
        ParallelArchiveExtractEntry e{header, fields, fieldCount};
        int32_t r = c->entryProc(c->entryProcArg, &e);
        if (r < 0) {
            PC_FAIL("error reported for entry: %s", header->path);
            return;
        }
        if (r == 0)
            return;
    }
    if (header->type == VUK_TYPE_METADATA)
        return;
    c->accepted = 1;
    c->threadIndex = (c->threadIndex + 1) % c->nThreads;
    enqueueExtractNewEntryTask(c->threads[c->threadIndex], header, c->entryNumber);
}

void extractBlobProc(void *arg, ParallelArchiveBlob *blob, uint64_t size)
{
    auto *c = static_cast<ExtractContext *>(arg);
    if (c->accepted)
        enqueueExtractBlobTask(c->threads[c->threadIndex], blob->key, size);
}

void extractPayloadProc(void *arg, const void *data, uint64_t size)
{
    auto *c = static_cast<ExtractContext *>(arg);
    if (c->accepted)
        enqueueExtractWriteTask(c->threads[c->threadIndex], data, size);
}

void extractEndProc(void *arg)
{
    auto *c = static_cast<ExtractContext *>(arg);
    if (c->accepted)
        c->entryNumber++;
}

} // namespace

int setFileAttributesAt(int dirfd, const char *name, const char *display, const VukHeader *h)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        PC_PERROR(display);
        return -1;
    }
    int rc = 0;
    if (fchownat(dirfd, name, h->uid, h->gid, AT_SYMLINK_NOFOLLOW) != 0) {
        PC_PERROR(display);
        rc = -1;
    }
    // A link has no mode of its own here; counted as applied.
    if (!S_ISLNK(st.st_mode) && fchmodat(dirfd, name, h->mode & 07777, 0) != 0) {
        PC_PERROR(display);
        rc = -1;
    }
    struct timespec times[2];
    times[0].tv_sec = h->mtime.seconds;
    times[0].tv_nsec = h->mtime.nanoseconds / 1000 * 1000;
    times[1] = times[0];
    if (utimensat(dirfd, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
        PC_PERROR(display);
        rc = -1;
    }
    // The compressed bit belongs to the compressor that wrote the file.
    uint32_t current = 0;
    pc_file_flags_get(dirfd, name, &current);
    uint32_t flags = (h->flags & ~PC_UF_COMPRESSED) | (current & PC_UF_COMPRESSED);
    if (flags != current) {
        if (int e = pc_file_flags_set(dirfd, name, flags)) {
            errno = e;
            PC_PERROR(display);
            rc = -1;
        }
    }
    return rc;
}

int setFileAttributes(const char *path, const VukHeader *header)
{
    return setFileAttributesAt(AT_FDCWD, path, path, header);
}

ExtractThread *createExtractThread(const ExtractThreadSetup *setup)
{
    if (!setup->targetDir || strlen(setup->targetDir) >= sizeof(ExtractThread{}.targetDir)) {
        PC_FAIL("target directory too long");
        return nullptr;
    }
    auto *t = static_cast<ExtractThread *>(calloc(1, sizeof(ExtractThread)));
    if (!t)
        return nullptr;
    t->verbosity = setup->verbosity;
    t->entryNumber = -1;
    t->staticContent = setup->staticContent;
    t->compressAll = setup->compressAll;
    snprintf(t->targetDir, sizeof t->targetDir, "%s", setup->targetDir);
    t->capacity = setup->bufferSize;
    t->queue = setup->queue;
    t->parentfd = -1;
    t->compressor = {nullptr, -1};
    // The target itself is the caller's: made when missing, then opened once.
    mkdir(t->targetDir, 0755);
    t->rootfd = confinedOpenRoot(t->targetDir);
    if (t->rootfd < 0) {
        PC_PERROR(t->targetDir);
        free(t);
        return nullptr;
    }
    t->buffer = static_cast<uint8_t *>(malloc(t->capacity));
    bool semReady = t->buffer && SemInit(&t->taskReady, 0) == 0;
    bool semFree = semReady && SemInit(&t->slotFree, 1) == 0;
    t->running = 1;
    if (!semFree || pthread_create(&t->thread, nullptr, extractThreadMain, t) != 0) {
        if (semFree)
            SemDestroy(&t->slotFree);
        if (semReady)
            SemDestroy(&t->taskReady);
        close(t->rootfd);
        free(t->buffer);
        free(t);
        return nullptr;
    }
    return t;
}

int32_t enqueueExtractNewEntryTask(ExtractThread *t, const VukHeader *header, int32_t entryNumber)
{
    if (SemAcquire(&t->slotFree) != 0)
        return handover_code(371);
    t->header = *header;
    t->fill = 0;
    t->blobKey[0] = 0;
    t->blobSize = 0;
    t->entryNumber = entryNumber;
    return SemRelease(&t->taskReady) == 0 ? 0 : handover_code(377);
}

int32_t enqueueExtractBlobTask(ExtractThread *t, const char *key, uint64_t size)
{
    if (SemAcquire(&t->slotFree) != 0)
        return handover_code(406);
    if (t->blobSize != 0)
        PC_FAIL("blobSize should be 0");
    snprintf(t->blobKey, sizeof t->blobKey, "%.3s", key);
    t->blobSize = size;
    t->fill = 0;
    return SemRelease(&t->taskReady) == 0 ? 0 : handover_code(410);
}

int32_t enqueueExtractWriteTask(ExtractThread *t, const void *bytes, uint64_t count)
{
    const auto *p = static_cast<const uint8_t *>(bytes);
    bool warned = false;
    while (count > 0) {
        if (SemAcquire(&t->slotFree) != 0)
            return handover_code(386);
        if (count > t->blobSize && !warned) {
            PC_FAIL("nbyte should be <= remaining blob size");
            warned = true;
        }
        uint64_t n = std::min<uint64_t>(t->capacity - t->fill, count);
        memcpy(t->buffer + t->fill, p, n);
        t->fill += static_cast<uint32_t>(n);
        p += n;
        count -= n;
        if (SemRelease(&t->taskReady) != 0)
            return handover_code(399);
    }
    return 0;
}

int32_t destroyExtractThread(ExtractThread *t)
{
    if (!t)
        return 0;
    int32_t rc = 0;
    if (SemAcquire(&t->slotFree) != 0)
        rc = handover_code(430);
    memset(&t->header, 0, sizeof t->header);
    SemRelease(&t->taskReady);
    if (SemAcquire(&t->slotFree) != 0 && rc == 0)
        rc = handover_code(432);
    pthread_join(t->thread, nullptr);
    SemDestroy(&t->taskReady);
    SemDestroy(&t->slotFree);
    close(t->rootfd);
    int32_t result = t->error != 0 ? t->error : rc;
    free(t->buffer);
    free(t);
    return result;
}

int32_t ParallelArchiveExtract(const ParallelArchiveExtractParams *params)
{
    if (!params)
        return pc_composite_code(kDriverModule, 0, 90);
    auto *c = static_cast<ExtractContext *>(calloc(1, sizeof(ExtractContext)));
    if (!c)
        return pc_composite_code(kDriverModule, 0, 118);
    c->verbosity = params->verbosity;
    c->entryProc = params->entryProc;
    c->entryProcArg = params->entryProcArg;
    c->nThreads = 1;
    c->queue = pc_compression_queue_create(1);
    ExtractThreadSetup setup{params->verbosity, params->targetDir, kExtractBufferSize, params->staticContent,
                             params->compressAll, &c->queue};
    int32_t result = 0;
    for (uint32_t i = 0; i < c->nThreads; i++) {
        c->threads[i] = createExtractThread(&setup);
        if (!c->threads[i])
            result = pc_composite_code(kDriverModule, 0, 118);
    }
    if (result == 0) {
        ParallelArchiveReadParams rp{};
        rp.verbosity = params->verbosity;
        rp.nThreads = params->nReaderThreads > 0 ? params->nReaderThreads : getDefaultNThreads();
        rp.readProc = params->readProc;
        rp.readState = params->readState;
        rp.begin = extractBeginProc;
        rp.blob = extractBlobProc;
        rp.payload = extractPayloadProc;
        rp.end = extractEndProc;
        rp.arg = c;
        result = ParallelArchiveRead(&rp);
    }
    for (uint32_t i = 0; i < kExtractMaxThreads; i++) {
        int32_t r = destroyExtractThread(c->threads[i]);
        if (result == 0)
            result = r;
    }
    if (c->queue)
        pc_compression_queue_finish(c->queue);
    free(c);
    return result;
}
