// Logging, digests, checksums and small file-system services shared by the
// whole parallel library.
#pragma once

#include <cstddef>
#include <cstdint>

// Failure lines on standard error, mirrored to the platform log.
void pc_log_perror(const char *function, int line, const char *subject);
void pc_log_fail(const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void pc_log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));

#define PC_PERROR(subject) pc_log_perror(__func__, __LINE__, (subject))
#define PC_FAIL(...) pc_log_fail(__func__, __LINE__, __VA_ARGS__)

// Composite error code: bit 31, module in bits 26-30, detail in 11-25,
// source line in 0-10.
constexpr int32_t pc_composite_code(uint32_t module, uint32_t detail, uint32_t line)
{
    return static_cast<int32_t>(0x80000000u | ((module & 0x1f) << 26) |
                                ((detail & 0x7fff) << 11) | (line & 0x7ff));
}

int getBufferSHA1Digest(const void *data, uint32_t size, uint8_t digest[20]);
int getFileSHA1Digest(const char *path, uint8_t digest[20]);
int getBufferSHA256Digest(const void *data, uint32_t size, uint8_t digest[32]);

// Incremental SHA-1 (20-byte digest) or SHA-256 (32 bytes).
enum PCDigestKind { PC_DIGEST_SHA1, PC_DIGEST_SHA256 };
struct PCDigest;
PCDigest *PCDigestCreate(PCDigestKind kind);
int PCDigestUpdate(PCDigest *digest, const void *data, size_t size);
int PCDigestFinal(PCDigest *digest, uint8_t *out);
void PCDigestDestroy(PCDigest *digest);
int getFileSegmentSHA1Digest(const char *path, uint64_t offset, uint64_t size, uint8_t digest[20]);

struct QC_CKSUM_CTX {
    uint32_t crc;
    uint64_t count;
};
int QC_CKSUM_Init(QC_CKSUM_CTX *ctx);
int QC_CKSUM_Update(QC_CKSUM_CTX *ctx, const void *data, uint32_t size);
int QC_CKSUM_Final(uint32_t *out, QC_CKSUM_CTX *ctx);

int64_t getCompressedSize(const void *data, uint32_t size, int codec);
int isQlnkSharedCacheData(const void *data, uint32_t size);
int createFile(const char *path, int staticContent);
// A new file (never an existing one, never through a link) beneath dirfd;
// `display` names it in messages.
int createFileAt(int dirfd, const char *name, const char *display, int staticContent);

// Tree-walk callbacks: each gets (arg, path); a negative result fails.
using TreeWalkProc = int32_t (*)(void *arg, const char *path);
struct TreeWalkCallbacks {
    void *arg;
    TreeWalkProc enterDirectory;
    TreeWalkProc leaveDirectory;
    TreeWalkProc entry;
};
int32_t enumerateTree(const TreeWalkCallbacks *callbacks, const char *path);
int32_t removeTree(const char *path);

int getDefaultNThreads();

// read() until n bytes or the end of the file, through interruptions: the
// count read, or -1 (errno set).
int64_t pc_read_full(int fd, void *buffer, uint64_t n);
