// patchtool: a test-only command over the file patcher and the patch
// driver, never installed. Exit 0 on success, 1 on failure, 64 on misuse.
#include "parallel/bx_patch.h"
#include "parallel/package_patch.h"
#include "parallel/pc_file_load.h"
#include "parallel/parallel_patch.h"
#include "platform/pc_file_compression.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage()
{
    fprintf(stderr,
            "usage: patchtool apply IN OUT PATCH [-q]\n"
            "       patchtool inplace FILE PATCH\n"
            "       patchtool cache IN OUT PATCH\n"
            "       patchtool package [-i IN] OUT PATCH [-t N]\n"
            "       patchtool run ASSETS TARGET [-o ORIG] [-k] [-p] [-v N]\n");
    return 64;
}

int apply(int argc, char **argv)
{
    // argc counts the program and subcommand names too, so 5 is IN OUT PATCH and 6 is accepted
    // only when the last word is -q.
    if (argc < 5 || argc > 6 || (argc == 6 && strcmp(argv[5], "-q") != 0))
        return usage();
    uint8_t *patch;
    uint32_t size;
    if (loadFileContents(argv[4], &patch, &size) != 0)
        return 1;
    PatchFileOptions options{0, argc == 6, 0};
    // BXPatchFile gets the address of this pointer, so it is tested again after the call and
    // finished only if still set.
    PCFileCompressionQueue *queue = pc_compression_queue_create(1);
    int rc = BXPatchFile(argv[2], argv[3], patch, size, &queue, &options, 0);
    if (queue)
        pc_compression_queue_finish(queue);
    free(patch);
    return rc == 0 ? 0 : 1;
}

// BXDIFF50 in place.
int inplace(int argc, char **argv)
{
    if (argc != 4)
        return usage();
    uint8_t *patch;
    uint32_t size;
    if (loadFileContents(argv[3], &patch, &size) != 0)
        return 1;
    // The target file is named by its path, while the patch is handed over as a buffer that this
    // function owns and frees whatever the result.
    int rc = BXPatch5InPlace(argv[2], patch, size, 0);
    free(patch);
    return rc == 0 ? 0 : 1;
}

// QLDIFF10, in place when IN and OUT are the same path.
int cache(int argc, char **argv)
{
    if (argc != 5)
        return usage();
    PatchFileOptions options{0, 0, 0};
    // CachePatch takes the patch by path, unlike the two commands above, so there is no buffer to
    // load or free here.
    return CachePatch(argv[2], argv[3], argv[4], &options, 0) == 0 ? 0 : 1;
}

// A package patch; without -i, expand mode.
int package(int argc, char **argv)
{
    const char *in = nullptr;
    std::vector<const char *> paths;
    int threads = 0;
    for (int i = 2; i < argc; i++) {
        // An option is recognised only when a value follows it; every other word counts as a path.
        // Options may therefore stand before, between or after OUT and PATCH.
        if (strcmp(argv[i], "-i") == 0 && i + 1 < argc)
            in = argv[++i];
        else if (strcmp(argv[i], "-t") == 0 && i + 1 < argc)
            threads = atoi(argv[++i]);
        else
            paths.push_back(argv[i]);
    }
    if (paths.size() != 2)
        return usage();
    // in is still null when -i was not given, which is what selects expand mode; threads is 0
    // without -t.
    PackagePatchParameters p{in, paths[0], paths[1], threads, 0};
    return PackagePatch(&p) == 0 ? 0 : 1;
}

void progress(void *, int percent)
{
    printf("progress %d\n", percent);
    // Standard output is block buffered on a pipe, so without the flush a reader would see the
    // progress lines late and in bulk.
    fflush(stdout);
}

// Runs the driver's steps in a fixed order: sizes, removals, patches, payload, links. A failing
// step does not stop the later ones; each prints its own status, and the exit status is 1 if one
// or more of them failed.
int run(int argc, char **argv)
{
    if (argc < 4)
        return usage();
    const char *assets = argv[2], *target = argv[3], *orig = nullptr;
    int keep = 0, prepare = 0, verbosity = 0;
    for (int i = 4; i < argc; i++) {
        if (strcmp(argv[i], "-o") == 0 && i + 1 < argc)
            orig = argv[++i];
        else if (strcmp(argv[i], "-k") == 0)
            keep = 1;
        else if (strcmp(argv[i], "-p") == 0)
            prepare = 1;
        else if (strcmp(argv[i], "-v") == 0 && i + 1 < argc)
            verbosity = atoi(argv[++i]);
        else
            return usage();
    }
    int failed = 0;
    ParallelPatchAssetsSize sizes{};
    int rc = ParallelPatchGetAssetsSize(assets, prepare, &sizes);
    printf("sizes %d payload %u patches %u\n", rc, sizes.payloadBytes, sizes.patchBytes);
    // The comparison binds tighter than the assignment, so failed only collects 0 or 1 and a later
    // success cannot clear it.
    failed |= rc != 0;
    // Shared by the removal step here and the link step at the end, so both work on the same
    // target, assets and keep setting.
    ParallelPatchListParameters list{verbosity, target, assets, keep};
    rc = ParallelPatchRemoveFiles(&list);
    printf("remove %d\n", rc);
    failed |= rc != 0;
    std::vector<std::string> rejected;
    ParallelPatchParameters pp{};
    pp.verbosity = verbosity;
    pp.origDir = orig;
    pp.targetDir = target;
    pp.assetsDir = assets;
    pp.nWorkerThreads = 1;
    pp.prepare = prepare;
    // The call reaches the list through this pointer, so the vector has to live until it returns.
    // The names are printed whatever the status was.
    pp.rejected = &rejected;
    pp.keepAssets = keep;
    pp.progress = progress;
    rc = ParallelPatchApplyPatches(&pp);
    printf("apply %d\n", rc);
    for (const std::string &r : rejected)
        printf("rejected %s\n", r.c_str());
    failed |= rc != 0;
    ParallelPatchExtractParameters ep{};
    ep.verbosity = verbosity;
    ep.targetDir = target;
    ep.assetsDir = assets;
    ep.prepare = prepare;
    ep.keepAssets = keep;
    ep.progress = progress;
    rc = ParallelPatchExtractPayload(&ep);
    printf("extract %d\n", rc);
    failed |= rc != 0;
    rc = ParallelPatchLinkFiles(&list);
    printf("link %d\n", rc);
    failed |= rc != 0;
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    // Each handler gets the full argument vector, so its own operands start at index 2.
    if (strcmp(argv[1], "apply") == 0)
        return apply(argc, argv);
    if (strcmp(argv[1], "inplace") == 0)
        return inplace(argc, argv);
    if (strcmp(argv[1], "package") == 0)
        return package(argc, argv);
    if (strcmp(argv[1], "cache") == 0)
        return cache(argc, argv);
    if (strcmp(argv[1], "run") == 0)
        return run(argc, argv);
    return usage();
}
