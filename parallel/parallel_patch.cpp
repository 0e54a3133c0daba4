/*
 * Applies an update described by an assets directory to a target tree: patching files, extracting
 * payload streams, removing listed paths and making hard links. Patching walks the patch directory
 * and hands each regular file to a worker thread through a one-entry mailbox guarded by two
 * semaphores; the worker picks an engine by the patch's magic and counts refusals. Payloads go to
 * the archive extractor through a read callback that also drives progress. The two list runners
 * share one loop that opens the target once and resolves each entry beneath it. Assets are
 * consumed after success unless they are to be kept, so a failed run can be repeated.
 */
#include "parallel/parallel_patch.h"
#include "parallel/archive_extract.h"
#include "parallel/confined_path.h"
#include "parallel/pc_file_load.h"
#include "parallel/pc_scoped_fd.h"
#include "parallel/pc_sem.h"
#include "parallel/pc_utils.h"
#include "platform/pc_file_compression.h"
#include "platform/pc_file_flags.h"
#include "platform/pc_threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The size of the fixed path buffers, terminator included, so the longest path they hold is 1023
// characters.
constexpr size_t kPathMax = 1024;
// Room for a directory and a relative path joined: 1023 + 1 for the slash + 1023 + 1 for the
// terminator is 2048, so the worker's snprintf calls cannot cut a path.
constexpr size_t kTaskPathMax = 2049;
constexpr uint32_t kDriverModule = 1;
constexpr uint32_t kThreadModule = 4;
// The length of WalkContext::threads; threadCount must not exceed it.
constexpr int kMaxThreads = 32;

// Failure sites of the driver (module 1) and of the patch thread (module
// 4), the low bits of their composite codes.
enum DriverSite : uint32_t {
    kSiteWalkLstat = 49,
    kSiteNoRecord = 256,
    kSiteNoWorkers = 257,
    kSiteOrigDir = 272,
    kSiteTargetDir = 273,
    kSiteAssetsDir = 274,
    kSitePatchDirTooLong = 279,
    kSiteCountPatches = 313,
    kSiteMutex = 323,
    kSiteQueue = 326,
    kSiteThreadCreate = 350,
    kSiteWalk = 360,
    kSiteRemovePatchDir = 383,
    kSiteAssetSizes = 398,
    kSiteCreateTarget = 401,
    kSiteExtractTarget = 406,
    kSiteExtractAssets = 407,
    kSiteChunkListTooLong = 410,
    kSiteChunkListOpen = 461,
    kSiteChunkListSyntax = 468,  // detail: entries read before the bad one
    kSiteChunkPathTooLong = 486,  // detail: the chunk index, here and in the next two
    kSiteChunkOpen = 511,
    kSiteChunkUnlink = 522,
    kSitePayloadPathTooLong = 537,
    kSitePayloadOpen = 555,
    kSitePayloadUnlink = 566,
};

enum ThreadSite : uint32_t {
    kSiteTaskReady = 72,  // detail: the entry number, here and in the next two
    kSitePatchLstat = 87,
    kSiteSlotFreeRelease = 189,
    kSiteTaskPath = 249,
    kSiteEnqueueSlot = 251,
    kSiteEnqueueReady = 255,
    kSiteStop = 276,
    kSiteStopWait = 278,
};

// Site numbers identify the place of a failure, so they must stay distinct within the module;
// detail carries an entry or chunk number where one helps.
int32_t driver_code(uint32_t site, uint32_t detail = 0)
{
    return pc_composite_code(kDriverModule, detail, site);
}

int32_t thread_code(uint32_t site, uint32_t detail = 0)
{
    return pc_composite_code(kThreadModule, detail, site);
}


// Owns a stdio stream for one scope and accepts the null of a failed fopen. Copying is off because
// two owners would close the same stream twice.
struct File {
    FILE *f;
    explicit File(FILE *file) : f(file) {}
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    ~File()
    {
        if (f)
            fclose(f);
    }
};

// dir + "/" + name into out (kPathMax bytes); false when it does not fit.
bool join(char *out, const char *dir, const char *name)
{
    // snprintf returns the length it wanted to write, not what it wrote, so a result of 1024 or
    // more means the path was cut. The cut text is still in out and must not be used after a
    // false.
    int n = snprintf(out, kPathMax, "%s/%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < kPathMax;
}

// The path has to exist, since realpath fails otherwise. The out buffer must hold PATH_MAX bytes,
// not the shorter kPathMax.
bool resolve(const char *path, char *out)
{
    if (!realpath(path, out)) {
        PC_PERROR(path);
        return false;
    }
    return true;
}

// lstat does not follow a final symbolic link, so a link to a file or directory matches neither
// S_IFREG nor S_IFDIR and the asset counts as absent.
bool is_kind(const char *path, mode_t kind)
{
    struct stat st;
    return lstat(path, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// A path that cannot be examined adds 0, so totals built from this stay usable when a file is
// gone.
uint64_t file_size(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Clamps instead of wrapping: 5 GiB (5368709120) becomes 4294967295, where a plain cast would give
// 1073741824.
uint32_t saturate(uint64_t v)
{
    return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// One line of a list file, its newline removed; false at the end. A line
// that would not fit the lists' 1024-byte buffer is flagged, not split.
bool read_line(FILE *f, std::string *line, bool *overlong)
{
    line->clear();
    int c;
    // Tells an empty line from the end of the file: "\n" sets it and yields an empty line, while
    // immediate EOF leaves it false. A last line without a newline is still delivered.
    bool any = false;
    while ((c = fgetc(f)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        line->push_back(static_cast<char>(c));
    }
    *overlong = line->size() + 1 >= kPathMax;
    return any;
}

// ---- asset counting ----

struct CountContext {
    PatchCounts counts;
};

// Directories and links pass without being counted, matching patchApplyEntryProc, which queues
// regular files alone. The byte sum becomes the progress total, so the two filters must stay the
// same.
int32_t countPatchesEntryProc(void *arg, const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        PC_PERROR(path);
        return -1;
    }
    if (S_ISREG(st.st_mode)) {
        auto *c = static_cast<CountContext *>(arg);
        c->counts.count++;
        c->counts.bytes += static_cast<uint64_t>(st.st_size);
    }
    return 0;
}

// ---- the patch thread ----

enum class Engine { Cache, File };

// The ninth magic byte holds the literal's terminator; comparisons use the first eight, as the
// patch file has no terminator there.
struct EngineRow {
    char magic[9];
    Engine engine;
};

constexpr EngineRow kEngines[] = {
    {"QLDIFF10", Engine::Cache}, {"BSDIFF40", Engine::File}, {"BXDIFF40", Engine::File},
    {"BXDIFF41", Engine::File},  {"BXDIFF50", Engine::File},
};

// What the driver passes to createPatchThread. The directory strings are copied into the thread
// record, but the counters, mutex, rejected list and queue variable are borrowed and must outlive
// the thread.
struct PatchThreadSetup {
    int32_t verbosity;
    const char *origDir;
    const char *targetDir;
    const char *patchDir;
    PatchFileOptions options;
    std::atomic<uint64_t> *bytesDone;
    uint64_t totalBytes;
    PatchProgressProc progress;
    void *progressArg;
    pthread_mutex_t *mutex;
    std::vector<std::string> *rejected;
    std::atomic<int32_t> *rejectedCount;
    PCFileCompressionQueue **queue;
};

// One worker and its one-entry mailbox. The task and entry fields belong to the driver between
// acquiring slotFree and releasing taskReady, and to the worker from then until it releases
// slotFree. No lock covers them; the two semaphores are the handover.
struct PatchThread {
    pthread_t thread;
    int running;
    int32_t entry;
    // Written by the worker and read by destroyPatchThread after the join, so it needs no atomic.
    int32_t firstError;
    PatchFileOptions options;
    int32_t verbosity;
    char origDir[kPathMax];
    char targetDir[kPathMax];
    char patchDir[kPathMax];
    // The patch path relative to the patch directory, which is also the path of the file below
    // origDir and targetDir. An empty string is the request to stop.
    char task[kPathMax];
    std::atomic<uint64_t> *bytesDone;
    uint64_t totalBytes;
    PatchProgressProc progress;
    void *progressArg;
    Sem taskReady;
    Sem slotFree;
    PCFileCompressionQueue **queue;
    pthread_mutex_t *mutex;
    std::vector<std::string> *rejected;
    std::atomic<int32_t> *rejectedCount;
};

// Keeps the first failure and drops later ones, which are often its consequences. The entry number
// is cut to 15 bits, so entry 40000 is reported as 7232.
void record(PatchThread *t, uint32_t site)
{
    if (t->firstError == 0)
        t->firstError = thread_code(site, static_cast<uint32_t>(t->entry) & 0x7fff);
}

// Null for an unknown magic, which apply_one turns into a rejection.
const EngineRow *engine_for(const uint8_t magic[8])
{
    for (const EngineRow &row : kEngines)
        if (memcmp(row.magic, magic, 8) == 0)
            return &row;
    return nullptr;
}

// The outcome of one patch: 0 applied, else rejected.
int apply_one(PatchThread *t, const char *rel, const char *input, const char *target, const char *patchPath)
{
    uint8_t magic[8];
    // The eight magic bytes are read on their own first, because the cache engine takes the patch
    // by path and the whole file need not be loaded for it here.
    if (loadFileSegment(patchPath, magic, sizeof magic, 0) != 0) {
        PC_FAIL("could not read patch magic[8]");
        return -1;
    }
    const EngineRow *row = engine_for(magic);
    if (!row)
        return -1;
    if (row->engine == Engine::Cache)
        return CachePatch(input, target, patchPath, &t->options, 0);
    uint8_t *patch;
    uint32_t size;
    if (loadFileContents(patchPath, &patch, &size) != 0) {
        PC_FAIL("could not load patch data");
        return -1;
    }
    // Takes over the loaded buffer, so each return below frees it.
    std::unique_ptr<uint8_t, decltype(&free)> owned(patch, free);
    // Patching in place needs input and target to be the same path, which happens when the
    // original directory resolves to the target directory. The size test comes before the header
    // is read, so a short patch cannot cause a read past the buffer. If any condition fails,
    // control falls through to BXPatchFileBeneath.
    if (memcmp(magic, "BXDIFF50", 8) == 0 && size >= sizeof(bx_patch5_header) && strcmp(input, target) == 0) {
        struct stat st;
        uint32_t flags = 0;
        const auto *h = reinterpret_cast<const bx_patch5_header *>(patch);
        // A file marked compressed is not rewritten in place, and the patch itself must announce
        // that it allows it through its header flag.
        if (stat(target, &st) == 0 && pc_lgetflags(target, &flags) == 0 && !(flags & PC_UF_COMPRESSED) &&
            (h->flags[0] & kBXPatch5InPlaceFlag))
            return BXPatch5InPlace(target, patch, size, 0);
    }
    return BXPatchFileBeneath(t->targetDir, input, rel, patch, size, t->queue, &t->options, 0);
}

// A rejection is counted and listed but does not become an error code: the driver can return 0
// with rejected patches, and the caller learns their names from the list. The count rises before
// the lock is tried, so it also covers a name that could not be added.
void reject(PatchThread *t, const char *rel)
{
    t->rejectedCount->fetch_add(1);
    if (!t->rejected)
        return;
    if (pthread_mutex_lock(t->mutex) != 0) {
        PC_FAIL("pthread_mutex_lock failed");
        return;
    }
    t->rejected->emplace_back(rel);
    pthread_mutex_unlock(t->mutex);
}

// Runs tasks until it meets an empty one. The stop request passes through the same semaphore pair
// as a task, so the final release of slotFree tells destroyPatchThread that it was taken.
void *patchThreadMain(void *arg)
{
    auto *t = static_cast<PatchThread *>(arg);
    t->running = 1;
    while (t->running) {
        if (SemAcquire(&t->taskReady) != 0)
            record(t, kSiteTaskReady);
        if (t->task[0] == 0) {
            t->running = 0;
        } else {
            char input[kTaskPathMax], target[kTaskPathMax], patchPath[kTaskPathMax];
            snprintf(input, sizeof input, "%s/%s", t->origDir, t->task);
            snprintf(target, sizeof target, "%s/%s", t->targetDir, t->task);
            snprintf(patchPath, sizeof patchPath, "%s/%s", t->patchDir, t->task);
            struct stat st;
            // Stays 0 when the patch cannot be examined, so progress does not move for it.
            uint64_t patchBytes = 0;
            if (lstat(patchPath, &st) != 0)
                record(t, kSitePatchLstat);
            else
                patchBytes = static_cast<uint64_t>(st.st_size);
            if (apply_one(t, t->task, input, target, patchPath) != 0)
                reject(t, t->task);
            // Must follow apply_one, which reads the patch, and the lstat that took its size. A
            // rejected patch is deleted as well when assets are not kept.
            if (!t->options.keepAssets)
                unlink(patchPath);
            // fetch_add returns the value before the addition, so the patch's own bytes are added
            // again to get the running total: 300 done plus a patch of 50 reports 350.
            uint64_t done = t->bytesDone->fetch_add(patchBytes) + patchBytes;
            // The total is 0 when the patches are all empty; the test avoids dividing by it.
            if (t->totalBytes > 0 && t->progress)
                t->progress(t->progressArg, patchProgressPercent(done, t->totalBytes));
        }
        // Comes last because the driver may overwrite task and entry as soon as the slot is free.
        if (SemRelease(&t->slotFree) != 0)
            record(t, kSiteSlotFreeRelease);
    }
    return nullptr;
}

// Callers check the length first: a cut path would name another file.
void copy_path(char *dst, const char *src)
{
    size_t n = strnlen(src, kPathMax - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Returns a running thread or null, undoing on each failure what was set up before it. The record
// is filled completely before pc_thread_create, as the worker may read it at once.
PatchThread *createPatchThread(const PatchThreadSetup *s)
{
    auto *t = new (std::nothrow) PatchThread{};
    if (!t)
        return nullptr;
    t->options = s->options;
    t->verbosity = s->verbosity;
    copy_path(t->origDir, s->origDir);
    copy_path(t->targetDir, s->targetDir);
    copy_path(t->patchDir, s->patchDir);
    t->bytesDone = s->bytesDone;
    t->totalBytes = s->totalBytes;
    t->progress = s->progress;
    t->progressArg = s->progressArg;
    t->queue = s->queue;
    t->mutex = s->mutex;
    t->rejected = s->rejected;
    t->rejectedCount = s->rejectedCount;
    if (SemInit(&t->taskReady, 0) != 0) {
        delete t;
        return nullptr;
    }
    // The slot starts at 0 and is released once, so the first enqueue passes without waiting and a
    // second one blocks until the worker has finished the first.
    if (SemInit(&t->slotFree, 0) != 0 || SemRelease(&t->slotFree) != 0) {
        SemDestroy(&t->taskReady);
        delete t;
        return nullptr;
    }
    pthread_attr_t attr;
    // When the attributes cannot be prepared, the thread is created with the system defaults
    // instead of failing.
    bool haveAttr = pc_thread_attr_init(&attr) == 0;
    int rc = pc_thread_create(&t->thread, haveAttr ? &attr : nullptr, patchThreadMain, t);
    if (haveAttr)
        pthread_attr_destroy(&attr);
    if (rc != 0) {
        SemDestroy(&t->taskReady);
        SemDestroy(&t->slotFree);
        delete t;
        return nullptr;
    }
    return t;
}

// Waits for the worker to finish its previous task, then fills the mailbox. A return of 0 means
// the patch was handed over, not that it was applied. An empty path is refused because the worker
// would take it as the stop request.
int32_t enqueuePatchTask(PatchThread *t, const char *rel, int32_t entry)
{
    size_t n = strlen(rel);
    if (n == 0 || n >= kPathMax)
        return thread_code(kSiteTaskPath);
    if (SemAcquire(&t->slotFree) != 0)
        return thread_code(kSiteEnqueueSlot);
    // Copies the terminator too. Both fields must be written before taskReady is released, since
    // the worker reads them straight after waking.
    memcpy(t->task, rel, n + 1);
    t->entry = entry;
    if (SemRelease(&t->taskReady) != 0)
        return thread_code(kSiteEnqueueReady);
    return 0;
}

// Stops and frees one worker; null is accepted and gives 0, which lets the driver pass unused
// slots. The first acquire waits for the task in progress, so a patch already queued is still
// applied. The worker's own first error takes precedence over a failure of the stop handshake.
int32_t destroyPatchThread(PatchThread *t)
{
    if (!t)
        return 0;
    int32_t rc = 0;
    if (SemAcquire(&t->slotFree) != 0)
        rc = thread_code(kSiteStop);
    t->task[0] = 0;
    if (SemRelease(&t->taskReady) != 0 && rc == 0)
        rc = thread_code(kSiteStop);
    // Returns once the thread has taken the stop request.
    if (SemAcquire(&t->slotFree) != 0 && rc == 0)
        rc = thread_code(kSiteStopWait);
    // The semaphores and the record may go only after the join, because the worker still touches
    // them until it returns.
    pthread_join(t->thread, nullptr);
    SemDestroy(&t->taskReady);
    SemDestroy(&t->slotFree);
    int32_t first = t->firstError;
    delete t;
    return first != 0 ? first : rc;
}

// State of one walk over the patch directory, passed to patchApplyEntryProc as its argument.
// Unused thread slots must be null, because the driver's shutdown loop visits all of them.
struct WalkContext {
    char patchDir[kPathMax];
    size_t patchDirLength;
    int32_t verbosity;
    int32_t entry;
    int threadIndex;
    int threadCount;
    PatchThread *threads[kMaxThreads];
};

int32_t patchApplyEntryProc(void *arg, const char *path)
{
    auto *w = static_cast<WalkContext *>(arg);
    struct stat st;
    if (lstat(path, &st) != 0) {
        PC_PERROR(path);
        return driver_code(kSiteWalkLstat);
    }
    if (!S_ISREG(st.st_mode))
        return 0;
    // Takes the workers in turn. With one thread, (0 + 1) % 1 is 0 and each patch goes to slot 0.
    w->threadIndex = (w->threadIndex + 1) % w->threadCount;
    // Starts from -1, so the first regular file is entry 0.
    w->entry++;
    // Drops the patch directory's prefix: with "/a/patches" (10 characters), "/a/patches/bin/x"
    // leaves "/bin/x", and the loop below reduces that to "bin/x".
    const char *rel = path + w->patchDirLength;
    while (*rel == '/')
        rel++;
    if (w->verbosity >= 2)
        fprintf(stderr, "Patching: %s\n", rel);
    return enqueuePatchTask(w->threads[w->threadIndex], rel, w->entry);
}

// ---- list entries beneath the target ----

// A list path cleaned of its trailing '/': none when it names the target
// itself or leaves it.
bool confined_line(const std::string &line, std::string *clean)
{
    *clean = line;
    // "lib/" and "lib" name the same entry; without the slash the last component is a usable leaf
    // name.
    while (!clean->empty() && clean->back() == '/')
        clean->pop_back();
    if (!confinedPathIsPlain(clean->c_str()))
        return false;
    for (char c : *clean)
        if (c != '/' && c != '.')
            return true;
    return false;  // only '/' and '.': the target itself
}

// The textual path of a resolved entry: the components joined below root.
std::string below(const char *root, const std::string &rel)
{
    std::string out = root;
    size_t i = 0;
    while (i < rel.size()) {
        while (i < rel.size() && rel[i] == '/')
            i++;
        size_t e = rel.find('/', i);
        if (e == std::string::npos)
            e = rel.size();
        std::string c = rel.substr(i, e - i);
        if (!c.empty() && c != ".")
            out += "/" + c;
        i = e;
    }
    return out;
}

// Opens the entry's parent beneath the root without following links, then acts on the leaf
// relative to that descriptor. A symbolic link is removed itself, not what it points to, and a
// directory goes with its contents.
int remove_entry(int rootfd, const char *target, const std::string &rel, int verbosity)
{
    // Holds one component of up to 255 characters and its terminator.
    char leaf[256];
    ScopedFd dir(confinedOpenParent(rootfd, rel.c_str(), kConfinedNoSymlinks, 0, leaf, sizeof leaf));
    std::string path = below(target, rel);
    if (dir.fd < 0) {
        // Without its parent directory the entry is already gone, which counts as success; this
        // lets a list be run again after a partial run.
        if (errno == ENOENT) {
            PC_PERROR(path.c_str());
            return 0;
        }
        if (errno == ELOOP || errno == EXDEV)
            PC_FAIL("unsafe path in removal list: %s", rel.c_str());
        else
            PC_PERROR(path.c_str());
        return -1;
    }
    struct stat st;
    if (fstatat(dir.fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        PC_PERROR(path.c_str());
        return errno == ENOENT ? 0 : -1;
    }
    if (S_ISLNK(st.st_mode) || S_ISREG(st.st_mode)) {
        if (verbosity >= 2)
            fprintf(stderr, "unlink(%s)\n", path.c_str());
        if (unlinkat(dir.fd, leaf, 0) != 0) {
            PC_PERROR(path.c_str());
            return -1;
        }
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        if (verbosity >= 2)
            fprintf(stderr, "rmdir(%s)\n", path.c_str());
        // No link on the way: the textual path is the directory resolved.
        return removeTree(path.c_str()) == 0 ? 0 : -1;
    }
    PC_FAIL("not a file, link or directory: %s", path.c_str());
    return -1;
}

// The current "=" line of the links file, carried from line to line. While valid is false, "+"
// lines are errors.
struct LinkSource {
    bool valid = false;
    std::string rel;
};

// Makes rel a hard link to the source, replacing a file or link already there. The source is
// checked before anything is created or removed, so a missing source leaves the old entry at rel
// in place.
int link_entry(int rootfd, const char *target, const LinkSource &src, const std::string &rel, int verbosity)
{
    std::string source = below(target, src.rel), link = below(target, rel);
    if (verbosity >= 2)
        fprintf(stderr, "Link: %s = %s\n", source.c_str(), link.c_str());
    char srcLeaf[256], linkLeaf[256];
    ScopedFd srcDir(confinedOpenParent(rootfd, src.rel.c_str(), kConfinedNoSymlinks, 0, srcLeaf, sizeof srcLeaf));
    struct stat st;
    if (srcDir.fd < 0 || fstatat(srcDir.fd, srcLeaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fprintf(stderr, "ERROR: link(%s,%s): ", source.c_str(), link.c_str());
        PC_PERROR(source.c_str());
        return -1;
    }
    // Unlike for the source, missing parent directories are created here, since a link may go into
    // a directory the target does not have yet.
    ScopedFd linkDir(confinedOpenParent(rootfd, rel.c_str(), kConfinedNoSymlinks | kConfinedCreateParents, 0755,
                                  linkLeaf, sizeof linkLeaf));
    if (linkDir.fd < 0) {
        fprintf(stderr, "ERROR: link(%s,%s): ", source.c_str(), link.c_str());
        PC_PERROR(link.c_str());
        return -1;
    }
    struct stat ls;
    // linkat does not replace an existing name, so the old entry has to go first. A directory is
    // left alone, and linkat then fails on it.
    if (fstatat(linkDir.fd, linkLeaf, &ls, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(ls.st_mode))
        unlinkat(linkDir.fd, linkLeaf, 0);
    if (linkat(srcDir.fd, srcLeaf, linkDir.fd, linkLeaf, 0) != 0) {
        fprintf(stderr, "ERROR: link(%s,%s): ", source.c_str(), link.c_str());
        PC_PERROR(source.c_str());
        return -1;
    }
    return 0;
}

// One payload stream into the target.
int32_t extract_stream(const ParallelPatchExtractParameters *p, const char *target, int threads,
                       PayloadReadState *state)
{
    // Fields not set below stay zero through the empty initializer.
    ParallelArchiveExtractParams e{};
    e.verbosity = p->verbosity;
    e.targetDir = target;
    e.staticContent = p->fOptions.setStaticContent;
    e.compressAll = p->fOptions.forceQOMP;
    e.nReaderThreads = threads;
    e.readProc = fdRead;
    e.readState = state;
    return ParallelArchiveExtract(&e);
}

// One line of the chunk list; diskUsage is handed to the caller's resize callback before the chunk
// is extracted.
struct Chunk {
    int index;
    size_t diskUsage;
};

} // namespace

// Rounds down, so 1 of 200 shows 0. The total must not be 0; patchThreadMain checks that before
// calling.
int patchProgressPercent(uint64_t done, uint64_t total)
{
    int p = static_cast<int>(std::floor(static_cast<double>(done) * 100.0 / static_cast<double>(total)));
    // Rounding may reach 100 early, for instance when done is total - 1 and the total is huge; 100
    // is kept for real completion.
    if (p >= 100)
        p = done < total ? 99 : 100;
    return p;
}

// Rounds up, unlike patchProgressPercent: 1 of 200 shows 1, and 199 of 200 comes to 100 and is
// held at 99 until the last byte is read. The total must not be 0.
int payloadProgressPercent(uint64_t done, uint64_t total)
{
    int p = static_cast<int>(std::ceil(static_cast<float>(done) * 100.0f / static_cast<float>(total)));
    if (p >= 100)
        p = done < total ? 99 : 100;
    return p;
}

// Writes what was counted to out even when the walk fails, so use the counts only after a 0.
int countPatches(const char *patchDir, PatchCounts *out)
{
    CountContext c{{0, 0}};
    TreeWalkCallbacks cb{&c, nullptr, nullptr, countPatchesEntryProc};
    int32_t rc = enumerateTree(&cb, patchDir);
    *out = c.counts;
    return rc == 0 ? 0 : -1;
}

// The extractor's read callback: the number of bytes read, 0 at the end of the stream and -1 on
// failure. A short read is passed on as it is. The counter lives in the state, so progress
// continues across chunks that share it.
int64_t fdRead(void *state, void *buffer, uint64_t count)
{
    auto *s = static_cast<PayloadReadState *>(state);
    if (count == 0)
        return 0;
    ssize_t n = read(s->fd, buffer, count);
    if (n < 0)
        return -1;
    if (n > 0 && s->progress && s->total != 0) {
        auto *counter = reinterpret_cast<std::atomic<uint64_t> *>(s->bytesRead);
        uint64_t done = counter->fetch_add(static_cast<uint64_t>(n)) + static_cast<uint64_t>(n);
        s->progress(s->progressArg, payloadProgressPercent(done, s->total));
    }
    return n;
}

// Classifies the assets directory by which entries exist: 1 for patches with a single payload, 2
// for a payload without patches or removals, 3 for patches with a chunked payload, and -1 for any
// other mix. File contents are not examined.
int ParallelPatchIdentifyAssets(const char *assetsDir)
{
    char dir[PATH_MAX];
    if (!resolve(assetsDir, dir))
        return -1;
    char patches[kPathMax], payload[kPathMax], removed[kPathMax], links[kPathMax], prepPatches[kPathMax],
        prepPayload[kPathMax], chunkList[kPathMax], chunk0[kPathMax];
    if (!join(patches, dir, "patches") || !join(payload, dir, "payload") || !join(removed, dir, "removed.txt") ||
        !join(links, dir, "links.txt") || !join(prepPatches, dir, "prepare_patches") ||
        !join(prepPayload, dir, "prepare_payload") || !join(chunkList, dir, "payload_chunks.txt") ||
        !join(chunk0, dir, "payload.000"))
        return -1;
    int hasPatches = is_kind(patches, S_IFDIR), hasPayload = is_kind(payload, S_IFREG),
        hasRemoved = is_kind(removed, S_IFREG), hasLinks = is_kind(links, S_IFREG),
        hasPrepPatches = is_kind(prepPatches, S_IFDIR), hasPrepPayload = is_kind(prepPayload, S_IFREG),
        hasChunkList = is_kind(chunkList, S_IFREG);
    int multipass = 0;
    bool invalid = false;
    // A chunk list beside a single payload is ambiguous and refused. Kinds 1 and 2 need the single
    // payload, so neither is ever returned when a chunk list is present.
    if (hasChunkList) {
        if (hasPayload)
            invalid = true;
        else
            multipass = is_kind(chunk0, S_IFREG);
    }
    if (!invalid) {
        if (hasLinks && hasRemoved && hasPrepPayload && hasPrepPatches && hasPatches && hasChunkList && multipass &&
            !hasPayload)
            return 3;
        if (hasLinks && hasRemoved && hasPatches && hasPayload && hasPrepPatches && hasPrepPayload)
            return 1;
        if (hasLinks && hasPayload && hasPrepPayload && !hasPatches && !hasPrepPatches && !hasRemoved)
            return 2;
    }
    PC_FAIL("Invalid assets: patches=%d payload=%d multipass_payload=%d removed=%d links=%d prepare_patches=%d "
            "prepare_payload=%d chunk_list=%d",
            hasPatches, hasPayload, multipass, hasRemoved, hasLinks, hasPrepPatches, hasPrepPayload, hasChunkList);
    return -1;
}

// Both sizes are cleared first, so a failed call leaves zeros. Missing patches or payload simply
// count as 0 bytes.
int ParallelPatchGetAssetsSize(const char *assetsDir, int prepare, ParallelPatchAssetsSize *sizes)
{
    sizes->payloadBytes = 0;
    sizes->patchBytes = 0;
    char dir[PATH_MAX];
    if (!resolve(assetsDir, dir))
        return -1;
    char patches[kPathMax], payload[kPathMax];
    if (!join(patches, dir, prepare ? "prepare_patches" : "patches") ||
        !join(payload, dir, prepare ? "prepare_payload" : "payload"))
        return -1;
    uint64_t payloadBytes = 0;
    if (is_kind(patches, S_IFDIR)) {
        // The count follows the directory the walk will take.
        PatchCounts c;
        if (countPatches(patches, &c) != 0) {
            fprintf(stderr, "countPatches failed\n");
            return -1;
        }
        sizes->patchBytes = saturate(c.bytes);
    }
    if (is_kind(payload, S_IFREG))
        payloadBytes += file_size(payload);
    if (!prepare) {
        bool found = false;
        // Missing numbers before the first chunk are passed over, because extraction deletes
        // finished chunks; after that the first gap ends the scan. With payload.003, .004 and .006
        // present, .003 and .004 are counted.
        for (int i = 0; i < 100; i++) {
            char name[32], chunk[kPathMax];
            snprintf(name, sizeof name, "payload.%03d", i);
            if (!join(chunk, dir, name))
                break;
            if (is_kind(chunk, S_IFREG)) {
                payloadBytes += file_size(chunk);
                found = true;
            } else if (found) {
                break;
            }
        }
    }
    sizes->payloadBytes = saturate(payloadBytes);
    return 0;
}

namespace {

// One list file of the assets, run beneath the resolved target: `each`
// takes every line and says whether it failed. A missing list is no work;
// a failed run keeps the list, a clean one consumes it unless kept.
template <class Each>
int run_list(const ParallelPatchListParameters *p, const char *name, const char *missing, Each each)
{
    char target[PATH_MAX], assets[PATH_MAX], list[kPathMax];
    if (!resolve(p->targetDir, target) || !resolve(p->assetsDir, assets) || !join(list, assets, name))
        return -1;
    File f(fopen(list, "r"));
    if (!f.f) {
        if (p->verbosity > 0)
            fprintf(stderr, "%s", missing);
        return 0;
    }
    ScopedFd root(confinedOpenRoot(target));
    if (root.fd < 0) {
        PC_PERROR(target);
        return -1;
    }
    bool failed = false;
    std::string line;
    bool overlong;
    // A true from `each` means the line went through. A failed line does not stop the loop: the
    // remaining lines still run, and the failure is reported at the end.
    while (read_line(f.f, &line, &overlong))
        if (!each(root.fd, target, line, overlong))
            failed = true;
    if (failed)
        return -1;
    // Reached only when no line failed, so the list is still there to be run again otherwise.
    if (!p->keepAssets && unlink(list) != 0) {
        PC_PERROR(list);
        return -1;
    }
    return 0;
}

// Falls back to the path as given when it cannot be resolved; run_list makes the same resolution
// and reports that failure.
void banner(const ParallelPatchListParameters *p, const char *title, bool withKeep)
{
    if (p->verbosity <= 0)
        return;
    char target[PATH_MAX], assets[PATH_MAX];
    const char *t = realpath(p->targetDir, target) ? target : p->targetDir;
    const char *a = realpath(p->assetsDir, assets) ? assets : p->assetsDir;
    fprintf(stderr, "%s\n  targetDir: %s\n  assetsDir: %s\n", title, t, a);
    if (withKeep)
        fprintf(stderr, "  keepAssets: %d\n", p->keepAssets);
}

} // namespace

int ParallelPatchRemoveFiles(const ParallelPatchListParameters *p)
{
    banner(p, "ParallelPatchRemoveFiles", true);
    return run_list(p, "removed.txt", "List of files to remove is missing, OK\n",
                    [p](int root, const char *target, const std::string &line, bool overlong) {
                        std::string rel;
                        // Blank lines are harmless in a removal list, whereas the links list
                        // treats them as invalid.
                        if (line.empty())
                            return true;
                        if (overlong || !confined_line(line, &rel)) {
                            PC_FAIL("unsafe path in removal list: %s", line.c_str());
                            return false;
                        }
                        return remove_entry(root, target, rel, p->verbosity) == 0;
                    });
}

// A "=" line names a source and each "+" line after it becomes a hard link to that source:
// "=lib/a", "+lib/b", "+lib/c" gives a, b and c one shared file. Order therefore matters, and the
// source is captured by reference to survive from one line to the next.
int ParallelPatchLinkFiles(const ParallelPatchListParameters *p)
{
    banner(p, "ParallelPatchLinkFiles", false);
    LinkSource source;
    return run_list(p, "links.txt", "List of files to link is missing, OK\n",
                    [p, &source](int root, const char *target, const std::string &line, bool overlong) {
                        std::string rel;
                        char kind = line.empty() ? 0 : line[0];
                        // The length is tested first, and the marker character is removed before
                        // the path is checked.
                        bool pathOk =
                            !overlong && (kind == '=' || kind == '+') && confined_line(line.substr(1), &rel);
                        if (kind == '=' && pathOk) {
                            source.valid = true;
                            source.rel = rel;
                            return true;
                        }
                        // Clearing the source makes later "+" lines fail instead of linking to the
                        // file of an earlier "=" line.
                        if (kind == '=')
                            source.valid = false;  // the following links have no source
                        if (kind == '+' && pathOk && source.valid)
                            return link_entry(root, target, source, rel, p->verbosity) == 0;
                        fprintf(stderr, "Invalid entry in links file: %s\n", line.c_str());
                        return false;
                    });
}

// Returns 0 when the patches were run or there are none, even if some were rejected. Otherwise the
// result is the first failure's composite code, or removeTree's own result when the final cleanup
// fails with something other than -1.
int32_t ParallelPatchApplyPatches(const ParallelPatchParameters *p)
{
    if (!p)
        return driver_code(kSiteNoRecord);
    if (p->nWorkerThreads < 1)
        return driver_code(kSiteNoWorkers);
    char orig[PATH_MAX], target[PATH_MAX], assets[PATH_MAX], patchDir[kPathMax];
    // Both live in the thread record's 1024-byte buffers.
    if (!resolve(p->origDir ? p->origDir : p->targetDir, orig) || strlen(orig) >= kPathMax)
        return driver_code(kSiteOrigDir);
    if (!resolve(p->targetDir, target) || strlen(target) >= kPathMax)
        return driver_code(kSiteTargetDir);
    if (!resolve(p->assetsDir, assets))
        return driver_code(kSiteAssetsDir);
    if (!join(patchDir, assets, p->prepare ? "prepare_patches" : "patches"))
        return driver_code(kSitePatchDirTooLong);
    // The prepare pass keeps its patches whatever keepAssets says.
    int keep = p->prepare ? 1 : p->keepAssets;
    if (p->verbosity > 0)
        fprintf(stderr,
                "ParallelPatchApply\n  assets: %s\n  origDir: %s\n  targetDir: %s\n  assetsDir: %s\n"
                "  keepAssets: %d\n  patches: %s\n  nWorkerThreads: %d\n  fOptions.setStaticContent: %d\n"
                "  fOptions.forceQOMP: %d\n",
                p->prepare ? "prepare" : "main", orig, target, assets, p->keepAssets, patchDir, 1,
                p->fOptions.setStaticContent, p->fOptions.forceQOMP);
    struct stat st;
    if (lstat(patchDir, &st) != 0) {
        if (p->verbosity > 0)
            fprintf(stderr, "Patch directory is missing, OK\n");
        return 0;
    }
    // make_unique zeroes the record, so the thread slots start as null and shutdown can tell which
    // were filled.
    auto walk = std::make_unique<WalkContext>();
    copy_path(walk->patchDir, patchDir);
    walk->patchDirLength = strlen(patchDir);
    walk->verbosity = p->verbosity;
    walk->entry = -1;
    walk->threadIndex = 0;
    // The number of threads really started; nWorkerThreads is checked to be at least 1 but does
    // not set it.
    walk->threadCount = 1;
    PatchCounts counts;
    if (countPatches(patchDir, &counts) != 0) {
        PC_FAIL("countPatches failed");
        return driver_code(kSiteCountPatches);
    }
    if (p->verbosity > 0)
        fprintf(stderr, "Patch count: %d\nPatch size: %llu B\n", counts.count,
                static_cast<unsigned long long>(counts.bytes));
    pthread_mutex_t mutex;
    if (pthread_mutex_init(&mutex, nullptr) != 0) {
        PC_FAIL("pthread_mutex_init failed");
        return driver_code(kSiteMutex);
    }
    std::atomic<int32_t> rejectedCount{0};
    std::atomic<uint64_t> bytesDone{0};
    int32_t rc = 0;
    // On failure the thread below is still created, but rc keeps the walk from starting and the
    // common shutdown path runs.
    PCFileCompressionQueue *queue = pc_compression_queue_create(1);
    if (!queue)
        rc = driver_code(kSiteQueue);
    // Holds addresses of this function's locals, so from here on it must not return before the
    // threads have been joined.
    PatchThreadSetup setup{p->verbosity,
                           orig,
                           target,
                           patchDir,
                           {p->fOptions.setStaticContent, p->fOptions.forceQOMP, keep},
                           &bytesDone,
                           counts.bytes,
                           p->progress,
                           p->progressArg,
                           &mutex,
                           p->rejected,
                           &rejectedCount,
                           &queue};
    for (int i = 0; i < walk->threadCount; i++) {
        walk->threads[i] = createPatchThread(&setup);
        if (!walk->threads[i]) {
            if (rc == 0)
                rc = driver_code(kSiteThreadCreate);
            break;
        }
    }
    if (rc == 0) {
        TreeWalkCallbacks cb{walk.get(), nullptr, nullptr, patchApplyEntryProc};
        // A failure inside the callback, such as a refused enqueue, ends up here as a failed walk
        // and is reported under this site instead of its own code.
        if (enumerateTree(&cb, patchDir) != 0)
            rc = driver_code(kSiteWalk);
    }
    // Runs after failures too. It waits for the last queued patch, so the rejected count, the list
    // and the worker's error are final once it ends.
    for (int i = 0; i < kMaxThreads; i++) {
        int32_t t = destroyPatchThread(walk->threads[i]);
        if (t != 0 && rc == 0)
            rc = t;
    }
    // The worker locks the mutex and uses the queue while patching, so both are given up only
    // after the join.
    pthread_mutex_destroy(&mutex);
    if (queue)
        pc_compression_queue_finish(queue);
    if (p->verbosity > 0)
        fprintf(stderr, "Rejected patches: %d\n", rejectedCount.load());
    // Rejections do not prevent this; a recorded error does, leaving the directory with whatever
    // the worker had not yet deleted.
    if (rc == 0 && !p->keepAssets && !p->prepare) {
        int32_t r = removeTree(patchDir);
        if (r == -1)
            return driver_code(kSiteRemovePatchDir);
        return r;
    }
    return rc;
}

// Extracts either one payload file or the numbered chunks of payload_chunks.txt. Absent payloads
// are not errors, since an earlier run may have consumed them.
int32_t ParallelPatchExtractPayload(const ParallelPatchExtractParameters *p)
{
    // Zero asks for the default number of threads.
    int threads = p->nWorkerThreads != 0 ? p->nWorkerThreads : getDefaultNThreads();
    ParallelPatchAssetsSize sizes;
    // Comes before the target is created, so an unusable assets directory does not leave a new
    // empty target behind.
    if (ParallelPatchGetAssetsSize(p->assetsDir, p->prepare, &sizes) != 0)
        return driver_code(kSiteAssetSizes);
    struct stat st;
    // The target must exist before resolve, because realpath fails on a missing path. One level is
    // created; a missing parent is an error.
    if (lstat(p->targetDir, &st) != 0 && mkdir(p->targetDir, 0755) != 0) {
        PC_PERROR(p->targetDir);
        return driver_code(kSiteCreateTarget);
    }
    char target[PATH_MAX], assets[PATH_MAX], chunkList[kPathMax];
    if (!resolve(p->targetDir, target))
        return driver_code(kSiteExtractTarget);
    if (!resolve(p->assetsDir, assets))
        return driver_code(kSiteExtractAssets);
    if (!join(chunkList, assets, "payload_chunks.txt"))
        return driver_code(kSiteChunkListTooLong);
    if (p->verbosity > 0)
        fprintf(stderr,
                "ParallelPatchExtractPayload\n  assets: %s\n  targetDir: %s\n  assetsDir: %s\n  keepAssets: %d\n"
                "  nWorkerThreads: %d\n  fOptions.setStaticContent: %d\n  fOptions.forceQOMP: %d\n",
                p->prepare ? "prepare" : "main", target, assets, p->keepAssets, threads,
                p->fOptions.setStaticContent, p->fOptions.forceQOMP);
    PayloadReadState state{-1, nullptr, 0, p->progress, p->progressArg, 0};
    // The state points into itself, so it must stay where it is and be passed by address; a copy
    // would still count into the original.
    state.bytesRead = &state.counter;
    // The prepare pass always takes its single payload, even when a chunk list is present.
    if (p->prepare || !is_kind(chunkList, S_IFREG)) {
        char payload[kPathMax];
        if (!join(payload, assets, p->prepare ? "prepare_payload" : "payload"))
            return driver_code(kSitePayloadPathTooLong);
        if (lstat(payload, &st) != 0) {
            if (p->verbosity > 0)
                fprintf(stderr, "  single payload is missing, OK\n");
            return 0;
        }
        if (p->verbosity > 0)
            fprintf(stderr, "  single payload: payload size = %zu B\n", static_cast<size_t>(st.st_size));
        // Progress runs over what this call reads.
        state.total = static_cast<uint64_t>(st.st_size);
        state.fd = open(payload, O_RDONLY | O_CLOEXEC);
        if (state.fd < 0) {
            PC_PERROR(payload);
            return driver_code(kSitePayloadOpen);
        }
        int32_t rc = extract_stream(p, target, threads, &state);
        close(state.fd);
        state.fd = -1;
        if (rc != 0)
            return rc;
        // The payload is deleted only after a successful extraction, so a failed one can be
        // repeated.
        if (!p->keepAssets && !p->prepare && unlink(payload) != 0) {
            PC_PERROR(payload);
            return driver_code(kSitePayloadUnlink);
        }
        return 0;
    }
    File list(fopen(chunkList, "r"));
    if (!list.f) {
        PC_PERROR(chunkList);
        return driver_code(kSiteChunkListOpen);
    }
    int32_t rc = 0;
    std::vector<Chunk> chunks;
    chunks.reserve(40);
    for (;;) {
        int index;
        size_t usage;
        int n = fscanf(list.f, "%d: %zu", &index, &usage);
        // Indexes must run 0, 1, 2 without gaps. In a list of "0: 500" and "2: 700" the second
        // line is expected to be 1, so reading stops with detail 1.
        if (n == 2 && index == static_cast<int>(chunks.size())) {
            chunks.push_back({index, usage});
            continue;
        }
        // fscanf gives EOF for a read error as well, so feof is needed to accept a proper end. A
        // final line cut after its index returns 1 and is a syntax error.
        if (n == EOF && feof(list.f))
            break;
        PC_FAIL("Syntax error in chunk list, I=%d", static_cast<int>(chunks.size()));
        rc = driver_code(kSiteChunkListSyntax, static_cast<uint32_t>(chunks.size()));
        break;
    }
    // The total is what the listed chunks that exist will give.
    for (const Chunk &c : chunks) {
        char name[32], path[kPathMax];
        snprintf(name, sizeof name, "payload.%03d", c.index);
        if (join(path, assets, name) && is_kind(path, S_IFREG))
            state.total += file_size(path);
    }
    // Also runs after a syntax error, for the entries read before it. rc is then already set, so
    // those chunks are extracted but not deleted.
    for (const Chunk &c : chunks) {
        char name[32], path[kPathMax];
        snprintf(name, sizeof name, "payload.%03d", c.index);
        if (!join(path, assets, name)) {
            if (rc == 0)
                rc = driver_code(kSiteChunkPathTooLong, static_cast<uint32_t>(c.index));
            break;
        }
        // A chunk deleted by an earlier run is skipped, which lets an interrupted extraction go on
        // with the remaining ones.
        if (lstat(path, &st) != 0) {
            if (p->verbosity > 0)
                fprintf(stderr, "  payload chunk %d is missing, OK\n", c.index);
            continue;
        }
        if (p->verbosity > 0)
            fprintf(stderr, "  payload chunk %d: payload size = %zu B, disk usage = %zu B\n", c.index,
                    static_cast<size_t>(st.st_size), c.diskUsage);
        // Called before the chunk is opened, so the caller can make room for the disk usage the
        // list gives for it.
        if (p->resize)
            p->resize(p->resizeArg, target, c.diskUsage);
        state.fd = open(path, O_RDONLY | O_CLOEXEC);
        if (state.fd < 0) {
            PC_PERROR(path);
            if (rc == 0)
                rc = driver_code(kSiteChunkOpen, static_cast<uint32_t>(c.index));
            break;
        }
        int32_t r = extract_stream(p, target, threads, &state);
        close(state.fd);
        state.fd = -1;
        // Keeps the first error and goes on to the next chunk; the result is that first failure.
        if (r != 0 && rc == 0)
            rc = r;
        // Once anything has failed, no further chunk is deleted, while those extracted before the
        // failure are already gone. Deleting chunk by chunk frees space for the ones that follow.
        if (rc == 0 && !p->keepAssets && unlink(path) != 0) {
            PC_PERROR(path);
            rc = driver_code(kSiteChunkUnlink, static_cast<uint32_t>(c.index));
            break;
        }
    }
    return rc;
}
