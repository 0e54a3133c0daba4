// The converter context, its failure record and the fatal exit.
#include "hfs/hfs2zemt.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hfs/vm.h"

// Holds the run's settings and the pointer to its one context, gives that context its starting
// values and ends the process on a fatal error. hfs2zemt_ctx_init publishes the context in
// g_hfs_ctx; hfs_fail_text_append gathers detail in its failure text, which convert_fail prints
// when verbose before it runs the volume manager's cleanup and exits.
hfs2zemt_settings g_hfs_settings = {0, 0, 1, 0};
hfs2zemt_ctx *g_hfs_ctx = nullptr;

void hfs2zemt_ctx_init(hfs2zemt_ctx *ctx)
{
    std::memset(ctx, 0, sizeof *ctx);
    ctx->dh.dh_fd = -1;
    ctx->dh.dh_crypto_fd = -1;
    ctx->plain_fd = -1;
    ctx->crypto_fd = -1;
    ctx->cached_offset = HFS_CACHE_NO_RUN;
    ctx->start_time = std::time(nullptr);
    ctx->done_time = -1;
    ctx->failure.error = -1;
    ctx->failure.slice = -1;
    ctx->failure.phase = HFS_PHASE_START;
    ctx->failure.location = -1;
    g_hfs_ctx = ctx;
}

void hfs_fail_text_append(hfs2zemt_ctx *ctx, const char *fmt, ...)
{
    size_t used = std::strlen(ctx->failure.text);
    // Once only the terminating zero fits, more text is dropped; a longer piece is cut by
    // vsnprintf.
    if (used + 1 >= sizeof ctx->failure.text)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(ctx->failure.text + used, sizeof ctx->failure.text - used, fmt, ap);
    va_end(ap);
}

const char *hfs_now_text(void)
{
    static char buf[32];
    time_t now = std::time(nullptr);
    // The text ends in a newline, and the next call overwrites it.
    ctime_r(&now, buf);
    return buf;
}

void convert_fail(const char *module, int line, int location, int error)
{
    if (error == 0)
        error = HFS_ERR_UNSPECIFIED;
    hfs2zemt_ctx *ctx = g_hfs_ctx;
    // Without a context the starting values stand in for its record.
    int slice = ctx ? ctx->failure.slice : -1;
    int phase = ctx ? ctx->failure.phase : HFS_PHASE_START;
    const char *text = ctx ? ctx->failure.text : "";
    if (g_hfs_settings.verbose)
        std::fprintf(stderr, "Conversion failed!  %s:%d slice=%d phase=%d location=%d error=%d%s\n", module, line,
                     slice, phase, location, error, text);
    if (ctx) {
        ctx->failure.location = location;
        ctx->failure.error = error;
        if (ctx->vm && ctx->vm->cleanup)
            ctx->vm->cleanup(ctx->vm, error, g_hfs_settings.finalize);
    }
    std::exit(1);
}
