/*
 * Turns a run of the archive reader into plain data that tests can compare, and makes the archives
 * and file trees for such runs. The reader pulls bytes from a memory source and calls back into
 * one Recording, where each begin opens an entry that later blob, payload and end calls extend.
 * Log lines go to one string for the whole process, guarded by a mutex, so two captures must not
 * be alive at once. On the other side, listings are parsed into key-value maps and held against
 * what lstat, readlink and sha256sum say about the files on disk.
 */
#include "tests/parallel/lib/archive_test_util.h"
#include "platform/pc_log_sink.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace arct {

namespace {
// Guards g_log, since a line may arrive from another thread than the one that reads the capture.
std::mutex g_logMutex;
std::string g_log;

void sink(void *, const char *line)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log += line;
    g_log += '\n';
}
} // namespace

// Clearing comes before the sink is set, so a capture holds no lines from an earlier one.
LogCapture::LogCapture()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.clear();
    pc_log_sink_set(sink, nullptr);
}

// Stops the capture but leaves the text in g_log until the next capture clears it.
LogCapture::~LogCapture()
{
    pc_log_sink_set(nullptr, nullptr);
}

// Finds the text anywhere in the log, so part of a line is enough.
bool LogCapture::has(const std::string &text) const
{
    return all().find(text) != std::string::npos;
}

// The copy is made under the lock, so lines that arrive later don't change what the caller holds.
std::string LogCapture::all() const
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    return g_log;
}

namespace {

// Must come before the entry's other callbacks, which all work on entries.back().
void on_begin(void *arg, const VukHeader *h, const VukHeaderField *f, uint32_t n, const uint8_t *raw,
              uint64_t rawSize)
{
    auto *r = static_cast<Recording *>(arg);
    Entry e;
    e.h = *h;
    e.fields.assign(f, f + n);
    e.raw.assign(raw, raw + rawSize);
    r->entries.push_back(std::move(e));
    r->events.push_back("begin");
}

void on_blob(void *arg, ParallelArchiveBlob *b, uint64_t size)
{
    auto *r = static_cast<Recording *>(arg);
    r->entries.back().blobs.push_back(std::string(b->key) + " " + std::to_string(size));
    r->events.push_back("blob " + std::string(b->key) + " " + std::to_string(size));
    // Setting decode during the callback is how a test's wish reaches the reader.
    for (const std::string &k : r->decodeKeys)
        if (k == b->key)
            b->decode = 1;
}

void on_payload(void *arg, const void *d, uint64_t n)
{
    auto *r = static_cast<Recording *>(arg);
    // Needs an earlier blob call in this entry, as back() on an empty list is undefined.
    const std::string &last = r->entries.back().blobs.back();
    // The space belongs to the match: it ends the key, so a longer key that starts with DAT isn't
    // collected.
    if (last.rfind("DAT ", 0) == 0)
        r->entries.back().dat.insert(r->entries.back().dat.end(), static_cast<const uint8_t *>(d),
                                     static_cast<const uint8_t *>(d) + n);
    // Only a directly preceding payload event is extended: "payload 3" and then 2 more bytes
    // become "payload 5". A blob event in between starts a new run.
    if (!r->events.empty() && r->events.back().rfind("payload ", 0) == 0) {
        // Chunking is the transport's business: merge runs.
        uint64_t prev = std::stoull(r->events.back().substr(8));
        r->events.back() = "payload " + std::to_string(prev + n);
    } else {
        r->events.push_back("payload " + std::to_string(n));
    }
}

void on_padding(void *arg, const void *, uint64_t n)
{
    static_cast<Recording *>(arg)->events.push_back("padding " + std::to_string(n));
}

void on_end(void *arg)
{
    auto *r = static_cast<Recording *>(arg);
    // Stays false when the reader gives up inside an entry, which lets a test see where it
    // stopped.
    r->entries.back().ended = true;
    r->events.push_back("end");
}

// Unlike payload, trailer calls aren't merged, so each one leaves its own event.
void on_trailer(void *arg, const void *d, uint64_t n)
{
    auto *r = static_cast<Recording *>(arg);
    r->trailer.insert(r->trailer.end(), static_cast<const uint8_t *>(d), static_cast<const uint8_t *>(d) + n);
    r->events.push_back("trailer " + std::to_string(n));
}

} // namespace

Recording read_archive(const Bytes &archive, int threads, size_t chunk, const std::vector<std::string> &decodeKeys)
{
    Recording r;
    r.decodeKeys = decodeKeys;
    // A chunk of 5 is raised to 12 below, while 0 and anything from 12 up pass unchanged.
    pbzt::Source src;
    src.data = archive.data();
    src.size = archive.size();
    // The magic stream takes its bytes in one read.
    src.chunk = chunk == 0 || chunk >= 12 ? chunk : 12;
    ParallelArchiveReadParams p{};
    p.nThreads = threads;
    p.readProc = pbzt::Source::read;
    p.readState = &src;
    p.begin = on_begin;
    p.blob = on_blob;
    p.payload = on_payload;
    p.padding = on_padding;
    p.end = on_end;
    p.trailer = on_trailer;
    p.arg = &r;
    // Must exist before the read starts and be copied out before it goes away at the return.
    LogCapture log;
    r.rc = ParallelArchiveRead(&p);
    r.log = log.all();
    return r;
}

std::string run(const std::string &command, int *status)
{
    std::string out;
    FILE *f = popen(command.c_str(), "r");
    if (!f) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[65536];
    size_t n;
    // Appending by count keeps zero bytes, which mkarchive_with needs because its archive arrives
    // on standard output.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    // A command killed by a signal is reported as -1, the same as one that couldn't be started.
    int st = pclose(f);
    if (status)
        *status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    return out;
}

// The JSON travels through a file on standard input, so its quotes and length don't matter to the
// shell. A script that fails gives empty bytes.
Bytes mkarchive_with(const std::string &script, const std::string &json)
{
    std::string dir = pbzt::temp_dir();
    pbzt::write_file(dir + "/spec.json", Bytes(json.begin(), json.end()));
    int st = 0;
    std::string out = run("/usr/bin/python3 " + pbzt::quote(script) + " < " + pbzt::quote(dir + "/spec.json"), &st);
    // Runs before the status check so that a failure leaves no directory behind.
    pbzt::sh("rm -rf " + pbzt::quote(dir));
    if (st != 0)
        return {};
    return Bytes(out.begin(), out.end());
}

std::string hex(const Bytes &b)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        // High half first: 0xaf gives "af".
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

std::vector<std::map<std::string, std::string>> parse_listing(const std::string &text)
{
    std::vector<std::map<std::string, std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A line counts as an entry if it starts with TYP= or has a tab; other lines are skipped.
        if (line.rfind("TYP=", 0) != 0 && line.find('\t') == std::string::npos)
            continue;
        std::map<std::string, std::string> m;
        std::istringstream fields(line);
        std::string f;
        while (std::getline(fields, f, '\t')) {
            // Splits at the first equals sign, so "LNK=a=b" keeps "a=b" as its value. A cell
            // without one is dropped.
            size_t eq = f.find('=');
            if (eq != std::string::npos)
                m[f.substr(0, eq)] = f.substr(eq + 1);
        }
        out.push_back(m);
    }
    return out;
}

void make_tree(const std::string &dir)
{
    const std::string q = pbzt::quote(dir);
    // set -e stops at the first command that fails. Contents from /dev/urandom differ on each run,
    // so tests must hash the files and not expect fixed digests.
    std::string cmd = "set -e; mkdir -p " + q + "/sub/deeper " + q + "/emptydir; cd " + q +
                      "; : > zero; printf x > one; printf hello > five; head -c 4097 /dev/urandom > sub/odd;"
                      " head -c 1048576 /dev/urandom > sub/deeper/mib; ln -s five link; ln -s sub/deeper dirlink;"
                      " mkfifo fifo; printf pair > pair1; ln pair1 sub/pair2; chmod 0750 sub; chmod 0600 one;"
                      " touch -d @1000000000 five;"
                      " printf long > " + std::string(100, 'n') + "; printf longer > sub/" + std::string(200, 'm') + ";";
    // Making a device node normally takes root.
    if (geteuid() == 0)
        cmd += " mknod cdev c 1 3;";
    pbzt::sh(cmd);
}

std::string sha256_of(const std::string &path)
{
    // Reading from standard input keeps the file name out of the output, whose first 64 characters
    // are the digest.
    std::string out = run("sha256sum < " + pbzt::quote(path));
    return out.substr(0, 64);
}

std::string normalized(const std::string &path)
{
    if (path == ".")
        return "";
    // Strips one leading "./", so "./sub/odd" becomes "sub/odd".
    if (path.rfind("./", 0) == 0)
        return path.substr(2);
    return path;
}

std::string compare_with_tree(const std::vector<std::map<std::string, std::string>> &listing,
                              const std::string &dir)
{
    // Walks the listing and not the tree, so a file that the listing leaves out goes unnoticed
    // here.
    for (const auto &e : listing) {
        auto get = [&](const char *k) {
            auto it = e.find(k);
            // An absent key becomes a value that no fact equals, so it shows up as a disagreement.
            return it == e.end() ? std::string("<none>") : it->second;
        };
        const std::string rel = normalized(get("PAT") == "<none>" ? "." : get("PAT"));
        const std::string full = rel.empty() ? dir : dir + "/" + rel;
        struct stat st;
        // lstat and not stat, so a symbolic link is judged itself and not its target.
        if (lstat(full.c_str(), &st) != 0)
            return "no such path: " + rel;
        char type = 0;
        switch (st.st_mode & S_IFMT) {
        case S_IFREG: type = 'F'; break;
        case S_IFDIR: type = 'D'; break;
        case S_IFLNK: type = 'L'; break;
        case S_IFIFO: type = 'P'; break;
        case S_IFCHR: type = 'C'; break;
        case S_IFBLK: type = 'B'; break;
        case S_IFSOCK: type = 'S'; break;
        }
        char mode[16];
        // Octal without a leading zero, so 0750 must be listed as "750". The mask drops the file
        // type but keeps the setuid, setgid and sticky bits.
        snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
        const std::string what = rel + ": ";
        if (get("TYP") != std::string(1, type))
            return what + "type " + get("TYP");
        if (get("MOD") != mode)
            return what + "mode " + get("MOD") + " want " + mode;
        if (get("UID") != std::to_string(st.st_uid) || get("GID") != std::to_string(st.st_gid))
            return what + "owner";
        // Whole seconds only: "1000000000.25" compares as "1000000000".
        if (get("MTM").substr(0, get("MTM").find('.')) != std::to_string(st.st_mtime))
            return what + "mtime " + get("MTM");
        if (type == 'C' || type == 'B') {
            // Major number above 24 bits of minor: device 1,3 is 16777219.
            const uint64_t dev = (static_cast<uint64_t>(major(st.st_rdev)) << 24) | minor(st.st_rdev);
            if (get("DEV") != std::to_string(dev))
                return what + "dev " + get("DEV");
        }
        if (type == 'L') {
            char target[1024];
            ssize_t n = readlink(full.c_str(), target, sizeof target);
            // readlink writes no terminator, so the length has to come from n.
            if (n < 0 || get("LNK") != std::string(target, static_cast<size_t>(n)))
                return what + "link " + get("LNK");
        }
        if (type == 'F') {
            // With pair1 and sub/pair2, one name may be listed with DAT=0 although the file holds
            // 4 bytes. A file that is really empty is still hashed.
            const bool emptyLinkName = st.st_nlink > 1 && get("DAT") == "0" && st.st_size != 0;
            if (!emptyLinkName && get("sha256") != sha256_of(full))
                return what + "sha256 " + get("sha256");
        }
    }
    return "";
}

} // namespace arct
