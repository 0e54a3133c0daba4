// The file patcher: input file in memory, output file written through the
// patch engines, attributes carried over; a file patched onto itself is
// written back as it was when the patch fails.
#include "parallel/bx_patch.h"
#include "parallel/confined_path.h"
#include "parallel/pc_file_compressor.h"
#include "parallel/pc_file_load.h"
#include "parallel/pc_scoped_fd.h"
#include "parallel/pc_utils.h"
#include "platform/pc_file_flags.h"
#include "platform/pc_sysinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Filled by patch_file before the output's place is touched, because a same-path patch unlinks the
// input and its attributes could not be read afterwards. Both the patched output and a restored
// input get their attributes from this copy.
struct InputAttributes {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    uint32_t flags;
    time_t atime;
    time_t mtime;
};


// Owner, group, mode, flags and whole-second times of the input onto the
// open output. The compressed flag says how the output is stored, so it
// stays as the output has it. 0, or -1 after trying every step.
int apply_attributes(int fd, const InputAttributes &in, const char *path)
{
    int rc = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        PC_PERROR(path);
        return -1;
    }
    // Ownership goes before the mode, since a change of owner can clear the set-user-ID and
    // set-group-ID bits. A mode that has them differs from the 0644 the file was created with, so
    // the fchmod below sets them.
    if ((st.st_uid != in.uid || st.st_gid != in.gid) && fchown(fd, in.uid, in.gid) != 0) {
        PC_PERROR(path);
        rc = -1;
    }
    // 0xFFF covers the permission bits plus set-user-ID, set-group-ID and sticky, and leaves the
    // file type out: 0100755 becomes 0755 on both sides of the comparison.
    if ((st.st_mode & 0xFFF) != (in.mode & 0xFFF) && fchmod(fd, in.mode & 0xFFF) != 0) {
        PC_PERROR(path);
        rc = -1;
    }
    uint32_t outFlags = 0;
    if (pc_fgetflags(fd, &outFlags) != 0) {
        PC_PERROR(path);
        rc = -1;
    } else {
        // Every bit but the compressed one comes from the input. An input stored compressed whose
        // output was written plain therefore ends up without the flag.
        uint32_t want = (in.flags & ~PC_UF_COMPRESSED) | (outFlags & PC_UF_COMPRESSED);
        if (want != outFlags && pc_fchflags(fd, want) != 0) {
            PC_PERROR(path);
            rc = -1;
        }
    }
    // Writing data updates the modification time, so the callers reach this after
    // destroyCompressor has finished with the output.
    struct timespec times[2] = {{in.atime, 0}, {in.mtime, 0}};
    if (futimens(fd, times) != 0) {
        PC_PERROR(path);
        rc = -1;
    }
    return rc;
}

// Borrows everything: patch_file owns the descriptor and the leaf buffer, and both must outlive
// the Target. Files are created and unlinked by dir and leaf, so path is not resolved again for
// that.
struct Target {
    int dir;        // directory holding the output
    const char *leaf;
    const char *path;  // for messages and the compressor
};

// Creates the output afresh: a link or file there was unlinked before, so
// O_EXCL | O_NOFOLLOW refuses anything that appeared since.
int create_output(const Target &t, int staticContent)
{
    // 0644 is a provisional mode; apply_attributes replaces it once the contents are written.
    int fd = openat(t.dir, t.leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        PC_PERROR(t.path);
        return -1;
    }
    if (staticContent && pc_set_static_content(fd, 1) != 0)
        fprintf(stderr, "Warning: F_SETSTATICCONTENT failed: %s\n", t.path);
    return fd;
}

// Writes the input back at the output's place after a failed same-path patch.
int restore_input(const Target &t, const uint8_t *data, uint32_t size, const InputAttributes &in,
                  PCFileCompressionQueue **queue, int staticContent)
{
    // ENOENT is fine here, because the failed patch may have stopped before it created any output.
    if (unlinkat(t.dir, t.leaf, 0) != 0 && errno != ENOENT) {
        PC_PERROR(t.path);
        return -1;
    }
    int fd = create_output(t, staticContent);
    if (fd < 0)
        return -1;
    // Once createCompressor has succeeded, this code no longer closes fd itself, and the
    // attributes can be set only after destroyCompressor. The duplicate keeps the same open file
    // reachable until then.
    ScopedFd attrs(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    CompressorState cs;
    int compress = size != 0 && (in.flags & PC_UF_COMPRESSED);
    if (attrs.fd < 0 || createCompressor(&cs, fd, t.path, size, queue, compress) != 0) {
        close(fd);
        return -1;
    }
    // A failed write still goes on to destroyCompressor and the attributes, so the compressor
    // state is torn down in each case and rc keeps the failure.
    int rc = writeToCompressor(&cs, data, size);
    if (destroyCompressor(&cs, queue) != 0)
        rc = -1;
    if (apply_attributes(attrs.fd, in, t.path) != 0)
        rc = -1;
    return rc;
}

// Expected output size from the header: the low 32 bits of its field.
int expected_output_size(const uint8_t *patch, uint32_t patchSize, bool *version5, uint32_t *size)
{
    // Eight bytes are needed before any magic can be compared; the full header length is checked
    // once the format is known.
    if (patchSize < 8) {
        PC_FAIL("Invalid patch");
        return -1;
    }
    *version5 = memcmp(patch, "BXDIFF50", 8) == 0;
    if (*version5) {
        if (patchSize < sizeof(bx_patch5_header)) {
            PC_FAIL("Invalid patch");
            return -1;
        }
        // The size is put together from bytes, lowest first, whatever the host's byte order: 00 10
        // 00 00 gives 4096.
        const auto *h = reinterpret_cast<const bx_patch5_header *>(patch);
        *size = static_cast<uint32_t>(h->outputSize[0]) | static_cast<uint32_t>(h->outputSize[1]) << 8 |
                static_cast<uint32_t>(h->outputSize[2]) << 16 | static_cast<uint32_t>(h->outputSize[3]) << 24;
        return 0;
    }
    size_t header;
    if (memcmp(patch, "BSDIFF40", 8) == 0 || memcmp(patch, "BXDIFF40", 8) == 0)
        header = sizeof(bx_patch4_header);
    else if (memcmp(patch, "BXDIFF41", 8) == 0)
        header = sizeof(bx_patch41_header);
    else {
        PC_FAIL("Unsupported patch format");
        return -1;
    }
    if (patchSize < header) {
        PC_FAIL("Invalid patch");
        return -1;
    }
    // The BXDIFF41 header is read through the version 4 layout too, so outputSize has to sit at
    // the same offset in both structures.
    const auto *h = reinterpret_cast<const bx_patch4_header *>(patch);
    *size = static_cast<uint32_t>(bx_load_offset(h->outputSize));
    return 0;
}

// Header, input attributes, input contents and output path are all dealt with before the old entry
// is unlinked, so a failure in any of these leaves the input as it is. From the unlink on, a
// failed same-path patch goes through restore_input.
int patch_file(const char *rootDir, const char *relOutput, const char *inputPath, const char *outputPath,
               const uint8_t *patch, uint32_t patchSize, PCFileCompressionQueue **queue,
               const PatchFileOptions *options, int verbosity)
{
    bool version5;
    uint32_t expected;
    if (expected_output_size(patch, patchSize, &version5, &expected) != 0)
        return -1;
    struct stat st;
    // lstat does not follow a link, so for a symbolic link these are the attributes of the link
    // itself.
    if (lstat(inputPath, &st) != 0) {
        PC_PERROR(inputPath);
        return -1;
    }
    InputAttributes in{st.st_uid, st.st_gid, st.st_mode, 0, st.st_atim.tv_sec, st.st_mtim.tv_sec};
    if (pc_lgetflags(inputPath, &in.flags) != 0) {
        PC_PERROR(inputPath);
        return -1;
    }
    uint8_t *raw;
    uint32_t inputSize;
    if (loadFileContents(inputPath, &raw, &inputSize) != 0) {
        PC_FAIL("Error opening input file: %s", inputPath);
        return -1;
    }
    // Owns the loaded bytes until return. Both patch engines read from it, and restore_input needs
    // it after a failure.
    std::unique_ptr<uint8_t, decltype(&free)> input(raw, free);
    // Checked before confinedOpenParent, which may create missing parent directories.
    if (!confinedPathIsPlain(relOutput)) {
        PC_FAIL("unsafe output path: %s", outputPath);
        return -1;
    }
    ScopedFd root(confinedOpenRoot(rootDir));
    if (root.fd < 0) {
        PC_PERROR(rootDir);
        return -1;
    }
    char leaf[256];
    ScopedFd dir(confinedOpenParent(root.fd, relOutput, kConfinedNoSymlinks | kConfinedCreateParents, 0755, leaf,
                              sizeof leaf));
    if (dir.fd < 0) {
        PC_PERROR(outputPath);
        return -1;
    }
    // The leaf goes straight to unlinkat and openat, so a name that stands for no entry of its own
    // in dir is refused first.
    if (leaf[0] == 0 || strcmp(leaf, "..") == 0) {
        PC_FAIL("unsafe output path: %s", outputPath);
        return -1;
    }
    Target t{dir.fd, leaf, outputPath};
    bool same = strcmp(inputPath, outputPath) == 0;
    if (same) {
        // Frees the input's space; its contents are in memory now.
        if (unlinkat(dir.fd, leaf, 0) != 0) {
            PC_PERROR(outputPath);
            return -1;
        }
    } else {
        struct stat os;
        // A directory is not unlinked; it stays, and the exclusive open in create_output then
        // fails on it. A failing fstatat, as when nothing is there, also just leads on to the
        // creation.
        if (fstatat(dir.fd, leaf, &os, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(os.st_mode) &&
            unlinkat(dir.fd, leaf, 0) != 0) {
            PC_PERROR(outputPath);
            return -1;
        }
    }
    // Starts as failure, so that a failed creation, duplicate or createCompressor needs no
    // assignment of its own to reach the restore below.
    int rc = -1;
    int fd = create_output(t, options->setStaticContent);
    if (fd >= 0) {
        ScopedFd attrs(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        CompressorState cs;
        // An empty output is written plain even with forceQOMP set.
        int compress = expected != 0 && ((in.flags & PC_UF_COMPRESSED) || options->forceQOMP);
        if (attrs.fd < 0) {
            PC_PERROR("dup");
            close(fd);
        } else if (createCompressor(&cs, fd, outputPath, expected, queue, compress) != 0) {
            PC_FAIL("createCompressor failed: %s", outputPath);
            close(fd);
        } else {
            // The engine hands its output to BXPatchFileWriteProc piece by piece, with the
            // compressor state as the opaque argument.
            int applied = version5 ? BXPatch5(input.get(), inputSize, patch, patchSize, BXPatchFileWriteProc, &cs,
                                              verbosity)
                                   : BXPatch4(input.get(), inputSize, patch, patchSize, BXPatchFileWriteProc, &cs);
            rc = 0;
            if (applied != 0) {
                PC_FAIL("Patch application failed");
                rc = -1;
            }
            // Runs after a failed patch as well, to tear down the compressor state. Its own
            // failure fails the patch even when the engine succeeded.
            if (destroyCompressor(&cs, queue) != 0) {
                PC_FAIL("destroyCompressor failed");
                rc = -1;
            }
            if (rc == 0 && apply_attributes(attrs.fd, in, outputPath) != 0)
                rc = -1;
        }
    }
    // Also reached when only the attributes failed: the patched file is then replaced by the input
    // again. rc stays -1 after a successful restore, so the caller still learns that the patch was
    // not applied.
    if (rc != 0 && same && restore_input(t, input.get(), inputSize, in, queue, options->setStaticContent) != 0)
        PC_FAIL("could not restore input: %s", outputPath);
    return rc;
}

} // namespace

// Turns writeToCompressor's zero-for-success into the byte count the engines take as a complete
// write.
int64_t BXPatchFileWriteProc(void *state, const void *bytes, uint64_t count)
{
    return writeToCompressor(static_cast<CompressorState *>(state), bytes, count) == 0
               ? static_cast<int64_t>(count)
               : -1;
}

// The joined path serves messages, the compressor and the same-path comparison. For root "/r" and
// output "a/b", inputPath must read "/r/a/b" to count as patching in place.
int BXPatchFileBeneath(const char *rootDir, const char *inputPath, const char *relativeOutput,
                       const uint8_t *patch, uint32_t patchSize, PCFileCompressionQueue **queue,
                       const PatchFileOptions *options, int verbosity)
{
    std::string outputPath = std::string(rootDir) + "/" + relativeOutput;
    return patch_file(rootDir, relativeOutput, inputPath, outputPath.c_str(), patch, patchSize, queue, options,
                      verbosity);
}

int BXPatchFile(const char *inputPath, const char *outputPath, const uint8_t *patch, uint32_t patchSize,
                PCFileCompressionQueue **queue, const PatchFileOptions *options, int verbosity)
{
    // The caller named the output's directory: the nearest part of it that
    // exists is the root, and what is missing below it is created there.
    std::string out = outputPath, root, rel;
    // Without a slash the output lies in the current directory: "f" gives root "." and rel "f",
    // while "/f" gives root "/" and rel "f".
    size_t cut = out.rfind('/');
    if (cut == std::string::npos) {
        root = ".";
        rel = out;
    } else {
        root = cut == 0 ? "/" : out.substr(0, cut);
        rel = out.substr(cut + 1);
        struct stat st;
        // Each round moves the last part of root to the front of rel. With only /a existing,
        // "/a/b/c/f" goes from root "/a/b/c" and rel "f" to "/a/b" and "c/f", then to "/a" and
        // "b/c/f". An error other than ENOENT ends the walk and is left for patch_file to meet.
        while (root != "/" && root != "." && stat(root.c_str(), &st) != 0 && errno == ENOENT) {
            size_t up = root.rfind('/');
            std::string name = up == std::string::npos ? root : root.substr(up + 1);
            rel.insert(0, "/");
            rel.insert(0, name);
            root = up == std::string::npos ? "." : up == 0 ? "/" : root.substr(0, up);
        }
    }
    return patch_file(root.c_str(), rel.c_str(), inputPath, outputPath, patch, patchSize, queue, options,
                      verbosity);
}
