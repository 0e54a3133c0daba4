// vuktool: a test-only command over the archive reader and writers, never
// installed. Archives come on standard input and go to standard output.
//   list [-c] [-q] [-t N] one line per entry: its fields, then the SHA-256 of
//                        its DAT bytes; -c also prints every callback; -q
//                        reads with empty callbacks and prints nothing (the
//                        benchmark's reading figure)
//   pack DIR [-f FIELDS] the directory archiver (FIELDS: comma-separated keys)
//   packold ROOT [-a KEY] [-b N] PATH...   the old-format writer
//   index                the index archive of the input
//   search [-i] [-C N] PAT...              one line per match: path, offset
//                        in the data (-1 in the header), the context
//   sort FILE            FILE sorted by path
//   extract DIR [-v N] [-t N] [-z]         the archive below DIR
//   bom OUT [-q]         the bill of materials (-q: the software-update form)
//   map LIST OUT [-C DIR] [-v N] [-t N]    the mount map of a payload list
//                        (-C: the index cache directory)
//   fs MAP [-m N] ls|cat|stat PATH         the archive view over a map: a
//                        directory's children, a file's bytes, attributes
//                        (-m: the cache's high-water mark)
// Exit status 0, 1 on failure, 64 on misuse.
#include "parallel/archive_bom.h"
#include "parallel/archive_extract.h"
#include "parallel/archive_fs.h"
#include "parallel/archive_mount_map.h"
#include "parallel/archive_read.h"
#include "parallel/archive_tools.h"
#include "parallel/archive_write.h"
#include "parallel/pbz_codec.h"
#include "parallel/pc_streams.h"
#include "parallel/pc_utils.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills the request unless the input ends: the reader's magic stream wants
// its bytes in one read.
int64_t read_stdin(void *, void *buf, uint64_t n)
{
    return pc_read_full(0, buf, n);
}

// Keeps calling write until all n bytes are out, since one call may accept fewer. The result is n
// or -1, so a caller never has to handle a short count.
int64_t write_stdout(void *, const void *buf, uint64_t n)
{
    uint64_t done = 0;
    while (done < n) {
        // One call is asked for at most 1 GiB, so a 2.5 GiB buffer needs at least three calls.
        size_t want = n - done > (1u << 30) ? (1u << 30) : static_cast<size_t>(n - done);
        ssize_t w = write(1, static_cast<const uint8_t *>(buf) + done, want);
        // An interrupted call moved no bytes and left done alone, so the same range is tried
        // again.
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return -1;
        done += static_cast<uint64_t>(w);
    }
    return static_cast<int64_t>(n);
}

// Returns the misuse status itself, so that a handler can leave with "return usage()".
int usage()
{
    fprintf(stderr,
            "usage: vuktool list [-c] [-q] [-t N]\n"
            "       vuktool pack DIR [-f FIELDS]\n"
            "       vuktool packold ROOT [-a KEY] [-b N] PATH...\n"
            "       vuktool index\n"
            "       vuktool search [-i] [-C N] PAT...\n"
            "       vuktool sort FILE\n"
            "       vuktool extract DIR [-v N] [-t N] [-z]\n"
            "       vuktool bom OUT [-q]\n"
            "       vuktool map LIST OUT [-C DIR] [-v N] [-t N]\n"
            "       vuktool fs MAP [-m N] ls|cat|stat PATH\n");
    return 64;
}

// Decimal number with an optional k or m suffix in binary units: "4k" gives 4096 and "2M" gives
// 2097152, while "4kb" fails because a character is left after the suffix. *out may already be
// written when the result is false, so callers must use it only on true.
bool parse_uint(const char *s, uint64_t max, uint64_t *out)
{
    char *end = nullptr;
    // strtoull reports overflow through errno and does not reset it on success, so an old value
    // would look like a failure.
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    uint64_t mul = 1;
    if (*end == 'k' || *end == 'K')
        mul = 1024, end++;
    else if (*end == 'm' || *end == 'M')
        mul = 1024 * 1024, end++;
    // strtoull accepts a minus sign and wraps the value, hence the separate test for '-'. The
    // multiplication stores into *out and must come before the comparison with max, so that the
    // limit applies to the scaled value.
    if (errno || end == s || *s == '-' || *end || __builtin_mul_overflow(static_cast<uint64_t>(v), mul, out) ||
        *out > max)
        return false;
    return true;
}

// Two lowercase digits per byte, high half first, so 0x0a becomes "0a" and a 20-byte digest takes
// 40 characters.
std::string hex(const uint8_t *p, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// Paths with control bytes, backslashes or tabs stay on one field.
std::string escaped(const char *s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and would
        // pass the test for control bytes. As it stands, UTF-8 names go through unchanged.
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Doubling the backslash keeps the output unambiguous: a tab prints as \x09, while a name
        // that really contains those four characters prints as \\x09.
        if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c == 0x7F) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

// For NUL-terminated strings. Data that may hold NUL bytes, such as a search context, needs the
// form with a length.
std::string escaped(const char *s)
{
    return escaped(s, strlen(s));
}

// State of the entry being listed, passed to each callback as arg. list_begin builds the line,
// list_blob decides whether payload counts, list_payload feeds the digest and list_end prints.
// Nothing here is locked, so the callbacks must arrive one at a time and in archive order.
struct Lister {
    bool callbacks = false;
    // Created and freed by cmd_list, and started afresh by list_begin for each entry.
    EVP_MD_CTX *md = nullptr;
    // True while the payload being delivered belongs to the DAT blob.
    bool inDat = false;
    // Whether the header has a DAT field, which decides if list_end adds a digest.
    bool hasDat = false;
    // Held back until list_end, because the digest that closes the line is not known earlier.
    std::string line;
};

// Builds the entry's line as key=value pairs separated by tabs: first the fields named in the
// header's mask, in a fixed order, then those of the field array. Nothing but the optional trace
// line is printed here.
void list_begin(void *arg, const VukHeader *h, const VukHeaderField *fields, uint32_t count, const uint8_t *,
                uint64_t rawSize)
{
    auto *l = static_cast<Lister *>(arg);
    if (l->callbacks)
        printf("begin %" PRIu64 "\n", rawSize);
    std::string &s = l->line;
    s.clear();
    char b[128];
    auto add = [&](const char *key, const std::string &v) {
        if (!s.empty())
            s += '\t';
        s += key;
        s += '=';
        s += v;
    };
    auto num = [&](uint64_t v) {
        snprintf(b, sizeof b, "%" PRIu64, v);
        return std::string(b);
    };
    const uint32_t m = h->fieldMask;
    // A type of zero is shown as the digit 0. A NUL character in the line would cut it short, as
    // list_end prints it as a C string.
    if (m & VUK_TYP)
        add("TYP", h->type ? std::string(1, static_cast<char>(h->type)) : std::string("0"));
    if (m & VUK_PAT)
        add("PAT", escaped(h->path));
    if (m & VUK_LNK)
        add("LNK", escaped(h->link));
    if (m & VUK_UID)
        add("UID", num(h->uid));
    if (m & VUK_GID)
        add("GID", num(h->gid));
    // Modes are printed in octal, so the value 493 appears as 755.
    if (m & VUK_MOD) {
        snprintf(b, sizeof b, "%o", h->mode);
        add("MOD", b);
    }
    if (m & VUK_DEV)
        add("DEV", num(h->dev));
    if (m & VUK_INO)
        add("INO", num(h->ino));
    if (m & VUK_SIZ)
        add("SIZ", num(h->size));
    if (m & VUK_FLG)
        add("FLG", num(h->flags));
    // Nanoseconds are padded to nine digits, so that 5 seconds and 42 nanoseconds read 5.000000042
    // and not 5.42.
    if (m & VUK_MTM) {
        snprintf(b, sizeof b, "%" PRId64 ".%09" PRId64, h->mtime.seconds, h->mtime.nanoseconds);
        add("MTM", b);
    }
    if (m & VUK_DAT)
        add("DAT", num(h->datSize));
    if (m & VUK_XAT)
        add("XAT", num(h->xatSize));
    if (m & VUK_ACL)
        add("ACL", num(h->aclSize));
    if (m & VUK_CKS)
        add("CKS", num(h->cksum));
    if (m & VUK_SH1)
        add("SH1", hex(h->sha1, 20));
    if (m & VUK_SH2)
        add("SH2", hex(h->sha256, 32));
    // These fields carry their own key and value type. A blob prints the number in its value, as
    // an integer does, and a type without a case of its own prints as "*", so the key still shows.
    for (uint32_t i = 0; i < count; i++) {
        const VukHeaderField &f = fields[i];
        std::string v;
        switch (f.valueType) {
        case VUK_VALUE_UINT: case VUK_VALUE_BLOB: v = num(f.value.u); break;
        case VUK_VALUE_CKSUM: v = num(f.value.cksum); break;
        case VUK_VALUE_SHA1: v = hex(f.value.sha1, 20); break;
        case VUK_VALUE_SHA256: v = hex(f.value.sha256, 32); break;
        case VUK_VALUE_PATH: v = escaped(f.value.path); break;
        case VUK_VALUE_TIME:
            snprintf(b, sizeof b, "%" PRId64 ".%09" PRId64, f.value.time.seconds, f.value.time.nanoseconds);
            v = b;
            break;
        default: v = "*"; break;
        }
        add(f.key, v);
    }
    // Both flags are set anew for each entry. If inDat kept its value from the last entry, payload
    // could be hashed before this entry's first blob is announced.
    l->hasDat = (m & VUK_DAT) != 0;
    l->inDat = false;
    // Done even without a DAT field, because list_end finishes the digest for every entry.
    EVP_DigestInit_ex(l->md, EVP_sha256(), nullptr);
}

// Switches hashing on for DAT and off for any other key, so the bytes of other blobs never reach
// the digest.
void list_blob(void *arg, ParallelArchiveBlob *b, uint64_t size)
{
    auto *l = static_cast<Lister *>(arg);
    if (l->callbacks)
        printf("blob %s %" PRIu64 "\n", b->key, size);
    l->inDat = strcmp(b->key, "DAT") == 0;
}

void list_payload(void *arg, const void *data, uint64_t size)
{
    auto *l = static_cast<Lister *>(arg);
    if (l->callbacks)
        printf("payload %" PRIu64 "\n", size);
    // The digest runs on from call to call, so it does not depend on how the data is cut into
    // pieces.
    if (l->inDat)
        EVP_DigestUpdate(l->md, data, size);
}

// Padding appears only in the callback trace and is kept out of the digest.
void list_padding(void *arg, const void *, uint64_t size)
{
    auto *l = static_cast<Lister *>(arg);
    if (l->callbacks)
        printf("padding %" PRIu64 "\n", size);
}

void list_end(void *arg)
{
    auto *l = static_cast<Lister *>(arg);
    if (l->callbacks)
        printf("end\n");
    uint8_t d[32];
    unsigned n = 0;
    // Finishing the digest is harmless when nothing was fed to it. An entry whose DAT is empty
    // therefore prints the SHA-256 of no bytes, and one without DAT prints no digest.
    EVP_DigestFinal_ex(l->md, d, &n);
    if (l->hasDat)
        l->line += "\tsha256=" + hex(d, 32);
    printf("%s\n", l->line.c_str());
}

void list_trailer(void *arg, const void *, uint64_t size)
{
    auto *l = static_cast<Lister *>(arg);
    if (l->callbacks)
        printf("trailer %" PRIu64 "\n", size);
}

int cmd_list(int argc, char **argv)
{
    Lister l;
    long threads = 0;
    bool quiet = false;
    int opt;
    while ((opt = getopt(argc, argv, "cqt:")) != -1) {
        switch (opt) {
        case 'c':
            l.callbacks = true;
            break;
        case 'q':
            quiet = true;
            break;
        case 't': {
            uint64_t v = 0;
            // Zero is refused because it is the value that stands for "no -t given" when the
            // parameters are filled in.
            if (!parse_uint(optarg, 4096, &v) || v == 0)
                return usage();
            threads = static_cast<long>(v);
            break;
        }
        default:
            return usage();
        }
    }
    if (optind != argc)
        return usage();
    l.md = EVP_MD_CTX_new();
    ParallelArchiveReadParams p{};
    p.nThreads = static_cast<int32_t>(threads);
    p.readProc = read_stdin;
    // With -q the callbacks stay null from the value initialisation of p, and the Lister goes
    // unused.
    if (!quiet) {
        p.begin = list_begin;
        p.blob = list_blob;
        p.payload = list_payload;
        p.padding = list_padding;
        p.end = list_end;
        p.trailer = list_trailer;
    }
    p.arg = &l;
    int rc = ParallelArchiveRead(&p);
    EVP_MD_CTX_free(l.md);
    fflush(stdout);
    return rc == 0 ? 0 : 1;
}

// Reads a list such as "TYP,PAT" into a mask. The mask is cleared first, so the list replaces the
// caller's default and does not add to it. On failure it may hold the bits of the keys before the
// bad one.
bool parse_fields(const char *list, uint32_t *mask)
{
    *mask = 0;
    std::string s = list;
    size_t pos = 0;
    // The bound includes s.size() so that a trailing comma is noticed: for "TYP," the second round
    // starts at 4, finds an empty key and fails on its length. An empty list fails in the same
    // way.
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string key = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (key.size() != 3)
            return false;
        uint32_t bit = vuk_known_key_bit(key.c_str());
        if (!bit)
            return false;
        *mask |= bit;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return true;
}

int cmd_pack(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *dir = argv[1];
    uint32_t mask = VUK_TYP | VUK_UID | VUK_GID | VUK_FLG | VUK_MOD | VUK_MTM | VUK_INO | VUK_SIZ | VUK_DEV |
                    VUK_PAT | VUK_LNK | VUK_XAT | VUK_CKS | VUK_SH1 | VUK_SH2;
    // Option parsing starts after the command name and DIR, which sit at 0 and 1. Options
    // therefore follow the directory.
    optind = 2;
    int opt;
    while ((opt = getopt(argc, argv, "f:")) != -1) {
        if (opt != 'f' || !parse_fields(optarg, &mask))
            return usage();
    }
    if (optind != argc)
        return usage();
    ParallelArchiveWriterParams wp{0, write_stdout, nullptr};
    ParallelArchiveWriter *w = ParallelArchiveWriterCreate(&wp);
    if (!w)
        return 1;
    ParallelArchiveWriteDirOptions o{};
    o.inDir = dir;
    o.fieldMask = mask;
    int64_t n = ParallelArchiveWriteDirContents(w, &o);
    ParallelArchiveWriterDestroy(w);
    return n < 0 ? 1 : 0;
}

// The position at which the key matches is itself the codec number, and -1 means that no codec has
// the key.
int codec_for_key(const char *key)
{
    for (int i = 0; i < static_cast<int>(PBZ_CODEC_COUNT); i++)
        if (strcmp(key, PCompressGetEncoderKey(i)) == 0)
            return i;
    return -1;
}

int cmd_packold(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *root = argv[1];
    int codec = PBZ_CODEC_LZFSE;
    // Blocks are 1 MiB unless -b says otherwise. That option takes the suffixes of parse_uint, so
    // "64k" is read as 65536.
    uint64_t blockSize = 1 << 20;
    optind = 2;
    int opt;
    while ((opt = getopt(argc, argv, "a:b:")) != -1) {
        switch (opt) {
        case 'a':
            codec = codec_for_key(optarg);
            if (codec < 0)
                return usage();
            break;
        case 'b':
            // A block size of zero or above kPbzMaxBlockSize is misuse, and is caught before a
            // writer exists.
            if (!parse_uint(optarg, kPbzMaxBlockSize, &blockSize) || blockSize == 0)
                return usage();
            break;
        default:
            return usage();
        }
    }
    if (optind >= argc)
        return usage();
    ParallelArchiveOLDWriterParams p{};
    p.root = root;
    p.codec = static_cast<uint32_t>(codec);
    p.blockSize = blockSize;
    p.writeProc = write_stdout;
    ParallelArchiveOLDWriter *w = ParallelArchiveOLDWriterCreate(&p);
    if (!w)
        return 1;
    int rc = 0;
    // A path that cannot be added is reported and the rest are still tried. Output may therefore
    // have been written even though the exit status is 1.
    for (int i = optind; i < argc; i++) {
        if (ParallelArchiveOLDWriterAddEntry(w, argv[i]) != 0) {
            fprintf(stderr, "vuktool: cannot add %s\n", argv[i]);
            rc = 1;
        }
    }
    // Destroying the writer can fail as well, and it is done whether or not an entry failed.
    if (ParallelArchiveOLDWriterDestroy(w) != 0)
        rc = 1;
    return rc;
}

// Takes no operands; argc counts the command name, hence the comparison with 1.
int cmd_index(int argc, char **)
{
    if (argc != 1)
        return usage();
    ParallelArchiveIndexParams p{0, 0, read_stdin, nullptr, write_stdout, nullptr};
    return ParallelArchiveIndex(&p) == 0 ? 0 : 1;
}

// Serialises the output of print_match, as cmd_search asks for four search threads.
pthread_mutex_t g_printMutex = PTHREAD_MUTEX_INITIALIZER;

void print_match(void *, const ParallelArchiveSearchMatch *m)
{
    // The context is raw archive data that may contain NUL bytes, so its length comes from the two
    // pointers. It is escaped before the lock is taken, which shortens the time other threads
    // wait.
    std::string context = escaped(reinterpret_cast<const char *>(m->contextStart),
                                  static_cast<size_t>(m->contextEnd - m->contextStart));
    pthread_mutex_lock(&g_printMutex);
    printf("%s\t%" PRId64 "\t%s\n", escaped(m->path).c_str(),
           m->offset == kSearchMatchInHeader ? int64_t{-1} : static_cast<int64_t>(m->offset), context.c_str());
    pthread_mutex_unlock(&g_printMutex);
}

int cmd_search(int argc, char **argv)
{
    ParallelArchiveSearchParams p{};
    p.nSearchThreads = 4;
    int opt;
    while ((opt = getopt(argc, argv, "iC:")) != -1) {
        switch (opt) {
        case 'i':
            p.ignoreCase = 1;
            break;
        case 'C': {
            uint64_t v = 0;
            // The largest context accepted is 1048576, which can also be written as "1m".
            if (!parse_uint(optarg, 1u << 20, &v))
                return usage();
            p.contextSize = static_cast<uint32_t>(v);
            break;
        }
        default:
            return usage();
        }
    }
    if (optind >= argc)
        return usage();
    p.readProc = read_stdin;
    p.matchProc = print_match;
    // The patterns are used in place from argv. For "search -i foo bar" argc is 4 and optind ends
    // at 2, which leaves two patterns.
    p.patterns = argv + optind;
    p.patternCount = static_cast<uint32_t>(argc - optind);
    int rc = ParallelArchiveSearch(&p);
    fflush(stdout);
    return rc == 0 ? 0 : 1;
}

int cmd_sort(int argc, char **argv)
{
    if (argc != 2)
        return usage();
    ParallelArchiveSortParams p{0, argv[1], write_stdout, nullptr};
    return ParallelArchiveSort(&p) == 0 ? 0 : 1;
}

int cmd_extract(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    ParallelArchiveExtractParams p{};
    p.targetDir = argv[1];
    p.readProc = read_stdin;
    optind = 2;
    uint64_t v = 0;
    // Each branch tests the letter together with its value, so a number that does not parse or is
    // too large falls through to usage().
    for (int c; (c = getopt(argc, argv, "v:t:z")) != -1;) {
        if (c == 'v' && parse_uint(optarg, 9, &v))
            p.verbosity = static_cast<int32_t>(v);
        else if (c == 't' && parse_uint(optarg, 64, &v))
            p.nReaderThreads = static_cast<int32_t>(v);
        else if (c == 'z')
            p.compressAll = 1;
        else
            return usage();
    }
    if (optind != argc)
        return usage();
    int32_t rc = ParallelArchiveExtract(&p);
    // The status is shown as its 32-bit pattern, so -1 would read 0xffffffff.
    if (rc != 0)
        fprintf(stderr, "vuktool extract: 0x%08x\n", static_cast<uint32_t>(rc));
    return rc == 0 ? 0 : 1;
}

int cmd_bom(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    BomGeneratorParams p{0, argv[1], 0, read_stdin, nullptr};
    bool qrv = false;
    optind = 2;
    for (int c; (c = getopt(argc, argv, "q")) != -1;) {
        if (c == 'q')
            qrv = true;
        else
            return usage();
    }
    if (optind != argc)
        return usage();
    // Both forms take the same parameters, and -q changes only which generator runs.
    int rc = qrv ? ParallelArchiveGenerateQRVBOM(&p) : ParallelArchiveGenerateBOM(&p);
    return rc == 0 ? 0 : 1;
}

int cmd_map(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    const char *list = argv[1], *out = argv[2];
    MountMapParams p{};
    optind = 3;
    uint64_t v = 0;
    for (int c; (c = getopt(argc, argv, "C:v:t:")) != -1;) {
        if (c == 'C')
            p.cacheDir = optarg;
        else if (c == 'v' && parse_uint(optarg, 9, &v))
            p.verbosity = static_cast<int32_t>(v);
        else if (c == 't' && parse_uint(optarg, 64, &v))
            p.nThreads = static_cast<int32_t>(v);
        else
            return usage();
    }
    if (optind != argc)
        return usage();
    // The list is opened first, so when it cannot be opened the command returns before an output
    // stream is created.
    IFileStream *in = createIFileStreamWithFilename(list, 0, UINT64_MAX);
    if (!in)
        return 1;
    OFileStream *o = createOFileStreamWithFilename(out, UINT64_MAX);
    if (!o) {
        destroyIFileStream(in);
        return 1;
    }
    p.readProc = IFileStreamRead;
    p.readState = in;
    p.writeProc = OFileStreamWrite;
    p.writeState = o;
    int rc = ParallelArchiveCreateMountMap(&p);
    // The output stream is closed before the result is examined, so the unlink below acts on a
    // file this command no longer has open.
    destroyOFileStream(o);
    destroyIFileStream(in);
    // No half-written map is left behind to be mounted.
    if (rc != 0)
        unlink(out);
    return rc == 0 ? 0 : 1;
}

// Turns the byte count of write_stdout into the 0 or -1 that the cat sink tests.
int write_out(void *, const void *data, uint64_t size)
{
    return write_stdout(nullptr, data, size) == static_cast<int64_t>(size) ? 0 : -1;
}

// One line with octal mode, size, modification time in seconds and name, followed by the target if
// the entry has a link. The escaped strings are temporaries that last until printf returns, so
// their c_str() pointers stay valid for the call.
void print_entry(ArchiveFS *fs, uint32_t e, const char *name)
{
    struct stat st;
    ParallelArchiveFSEntryStat(fs, e, &st);
    const char *link = ParallelArchiveFSEntryLink(fs, e);
    printf("%o\t%" PRIu64 "\t%" PRId64 "\t%s%s%s\n", static_cast<unsigned>(st.st_mode),
           static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec), escaped(name).c_str(),
           link ? " -> " : "", link ? escaped(link).c_str() : "");
}

int cmd_fs(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    // The defaults are a 64 MiB high-water mark and the user and group of the calling process.
    ArchiveFSParams p{0, argv[1], 64u << 20, static_cast<uint32_t>(getuid()), static_cast<uint32_t>(getgid())};
    optind = 2;
    uint64_t v = 0;
    // The leading '+' stops parsing at the first operand, so a PATH that begins with a dash is not
    // taken for an option.
    for (int c; (c = getopt(argc, argv, "+m:v:")) != -1;) {
        if (c == 'm' && parse_uint(optarg, UINT64_MAX, &v))
            p.highWaterMark = v;
        else if (c == 'v' && parse_uint(optarg, 9, &v))
            p.verbosity = static_cast<int32_t>(v);
        else
            return usage();
    }
    if (argc - optind != 2)
        return usage();
    const std::string op = argv[optind];
    const char *path = argv[optind + 1];
    // Checked before the archive is opened, so a bad operation exits with 64 and not 1. It also
    // means that the last branch below can only be cat.
    if (op != "ls" && op != "cat" && op != "stat")
        return usage();
    ArchiveFS *fs = ParallelArchiveFSCreate(&p);
    if (!fs)
        return 1;
    int rc = 0;
    const uint32_t e = ParallelArchiveFSEntryLookup(fs, path);
    if (e == kArchiveFSNoEntry) {
        fprintf(stderr, "vuktool fs: %s: not found\n", path);
        rc = 1;
    } else if (op == "ls") {
        // Follows the sibling chain until the no-entry value. An entry without children prints
        // nothing and still succeeds.
        for (uint32_t c = ParallelArchiveFSEntryFirstChild(fs, e); c != kArchiveFSNoEntry;
             c = ParallelArchiveFSEntryNextSibling(fs, c))
            print_entry(fs, c, ParallelArchiveFSEntryName(fs, c));
    } else if (op == "stat") {
        char full[4096];
        // A result of 0 means that no path was stored, and "?" is printed in its place.
        if (ParallelArchiveFSEntryPath(fs, e, full, sizeof full) == 0)
            snprintf(full, sizeof full, "?");
        struct stat st;
        ParallelArchiveFSEntryStat(fs, e, &st);
        printf("ino=%" PRIu64 "\tmode=%o\tnlink=%u\tuid=%u\tgid=%u\tsize=%" PRIu64 "\tmtime=%" PRId64
               "\tparent=%d\tpath=%s\n",
               static_cast<uint64_t>(st.st_ino), static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_nlink),
               st.st_uid, st.st_gid, static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
               static_cast<int>(ParallelArchiveFSEntryParent(fs, e)), escaped(full).c_str());
    } else {
        struct stat st;
        ParallelArchiveFSEntryStat(fs, e, &st);
        const auto size = static_cast<uint64_t>(st.st_size);
        // Outcome of one read as seen by the sink: got says how far the loop may advance, and
        // failed stays set once a write to standard output has gone wrong.
        struct Cat {
            uint64_t got;
            bool failed;
        } cat{0, false};
        auto sink = [](void *arg, const void *data, uint64_t n) {
            auto *c = static_cast<Cat *>(arg);
            if (n && write_out(nullptr, data, n) != 0)
                c->failed = true;
            // The count is assigned and not added up, so the loop below relies on one sink call
            // for each successful read.
            c->got = n;
            return 0;
        };
        // Each round asks for everything from the current offset and moves on by what arrived. A
        // 10-byte file delivered in pieces of 4, 4 and 2 is read at offsets 0, 4 and 8. A piece of
        // zero bytes before the end counts as failure, as the loop would otherwise never finish.
        for (uint64_t at = 0; at < size && rc == 0; at += cat.got) {
            if (ParallelArchiveFSEntryRead(fs, e, at, UINT64_MAX, sink, &cat) != 0 || cat.failed || cat.got == 0)
                rc = 1;
        }
        // The loop does not run for size 0, so one read is made here to let an entry that cannot
        // be read still give status 1.
        if (size == 0 && ParallelArchiveFSEntryRead(fs, e, 0, UINT64_MAX, sink, &cat) != 0)
            rc = 1;
    }
    fflush(stdout);
    ParallelArchiveFSDestroy(fs);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string cmd = argv[1];
    // After the shift argv[0] is the command name, which getopt skips as it would a program name,
    // and the first operand is argv[1]. Handlers whose operands come before the options move
    // optind past them.
    argv++;
    argc--;
    optind = 1;
    if (cmd == "list")
        return cmd_list(argc, argv);
    if (cmd == "pack")
        return cmd_pack(argc, argv);
    if (cmd == "packold")
        return cmd_packold(argc, argv);
    if (cmd == "index")
        return cmd_index(argc, argv);
    if (cmd == "search")
        return cmd_search(argc, argv);
    if (cmd == "sort")
        return cmd_sort(argc, argv);
    if (cmd == "extract")
        return cmd_extract(argc, argv);
    if (cmd == "bom")
        return cmd_bom(argc, argv);
    if (cmd == "map")
        return cmd_map(argc, argv);
    if (cmd == "fs")
        return cmd_fs(argc, argv);
    return usage();
}
