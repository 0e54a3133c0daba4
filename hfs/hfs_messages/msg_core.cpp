// Context, catalogue index, formatting, writers and questions of the message
// framework. The per-program differences come from the context's profile.
#include "hfs/hfs_messages/hfs_messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Size of the stack buffer msg_vprint tries first; a text of 1024 characters or more, terminator
// not counted, goes to the heap instead.
constexpr size_t kFixedText = 1024;
// Answers longer than this are read in pieces; only the first byte of the
// line decides.
constexpr size_t kAnswerLine = 256;

// Gives a usable row for whatever type value it gets: one past the profile's table yields
// unknown_type, so callers can read the name or prefix without a null check.
const msg_type_info *type_info(const msg_profile *p, uint32_t type)
{
    if (type < p->type_count)
        return &p->types[type];
    return &p->unknown_type;
}

// Hand a finished text to the log callback during the log pass, else to the
// write callback.
void deliver(msg_ctx *ctx, const char *text)
{
    // A log pass without a log writer drops the text. Falling through to write_cb would show the
    // user the same message twice, once from the log pass and once from the printer.
    if (ctx->log_pass) {
        if (ctx->log_writer)
            ctx->log_writer(ctx, text);
        return;
    }
    if (ctx->write_cb)
        ctx->write_cb(ctx, text);
}

} // namespace

// Builds a context on a zeroed block, so every field not set here starts as null or 0. The profile
// is kept by pointer and read on later calls, so it must outlive the context. Returns null on a
// null profile or when memory runs out.
msg_ctx *msg_ctx_create(const msg_profile *profile)
{
    if (!profile)
        return nullptr;
    auto *ctx = static_cast<msg_ctx *>(std::calloc(1, sizeof(msg_ctx)));
    if (!ctx)
        return nullptr;
    ctx->profile = profile;
    // Descriptor 0 is valid and the other methods test for >= 0, so the zero left by calloc would
    // look like a saved stdout.
    ctx->saved_stdout = -1;
    if (msg_ctx_add_table(ctx, profile->default_table) != 0) {
        msg_ctx_destroy(ctx);
        return nullptr;
    }
    ctx->write_cb = profile->default_writer;
    return ctx;
}

// Merges a table, ended by a row with a null format, into the sorted index. The index stores
// pointers to the caller's rows, so the table must stay alive and unmoved as long as the context.
// A null or empty table counts as success; on -1 the old index is still intact.
int msg_ctx_add_table(msg_ctx *ctx, const msg_entry *table)
{
    if (!ctx || !table || !table[0].format)
        return 0;
    size_t rows = 0;
    while (table[rows].format)
        rows++;
    size_t total = static_cast<size_t>(ctx->entry_count) + rows;
    // entry_count is an int32_t, so a larger total could not be stored in it.
    if (total > INT32_MAX)
        return -1;
    auto *grown = static_cast<const msg_entry **>(
        std::realloc(ctx->entries, total * sizeof(*ctx->entries)));
    if (!grown)
        return -1;
    for (size_t i = 0; i < rows; i++)
        grown[ctx->entry_count + i] = &table[i];
    ctx->entries = grown;
    ctx->entry_count = static_cast<int32_t>(total);
    // msg_lookup searches by halving and needs ascending numbers, so the whole index is sorted
    // again after each addition. Rows with equal numbers keep the order in which they were added.
    std::stable_sort(ctx->entries, ctx->entries + total,
                     [](const msg_entry *a, const msg_entry *b) { return a->number < b->number; });
    return 0;
}

// Also works on a half-built context, as msg_ctx_create relies on when its default table cannot be
// added. A stream handed in through msg_set_stream stays the caller's; flag 2 marks one that
// msg_write_report opened.
void msg_ctx_destroy(msg_ctx *ctx)
{
    if (!ctx)
        return;
    // Streams the framework opened on a duplicate of a descriptor are its own.
    if (ctx->report_stream && (ctx->flags & 2u))
        std::fclose(ctx->report_stream);
    std::free(ctx->entries);
    std::free(ctx->device_name);
    std::free(ctx);
}

// The format is the index into the profile's printers. It is not range-checked here;
// msg_vprint_number prints nothing for an index without a printer.
int msg_set_output(msg_ctx *ctx, uint32_t format)
{
    if (!ctx)
        return -1;
    ctx->output_format = format;
    return 0;
}

int msg_get_output(msg_ctx *ctx)
{
    return ctx ? static_cast<int>(ctx->output_format) : 0;
}

// Sets how vask answers: the NO and YES modes reply without reading input, while any other mode
// prompts in text output and gives the profile's ask_unanswerable in the other formats.
int msg_set_answer(msg_ctx *ctx, uint32_t mode)
{
    if (!ctx)
        return -1;
    ctx->answer_mode = mode;
    return 0;
}

int msg_set_level(msg_ctx *ctx, int32_t level)
{
    if (!ctx)
        return -1;
    ctx->level = level;
    return 0;
}

int msg_get_level(msg_ctx *ctx)
{
    return ctx ? ctx->level : -1;
}

int msg_set_stream(msg_ctx *ctx, FILE *stream)
{
    if (!ctx)
        return -1;
    ctx->report_stream = stream;
    return 0;
}

// Wraps the caller's descriptor itself, not a duplicate, so closing the stream would close fd as
// well. If fdopen fails, the previous stream stays in place.
int msg_set_output_fd(msg_ctx *ctx, int fd)
{
    if (!ctx)
        return -1;
    FILE *f = fdopen(fd, "w");
    if (!f)
        return -1;
    ctx->report_stream = f;
    ctx->flags |= 1u;
    return 0;
}

int msg_set_log_writer(msg_ctx *ctx, msg_log_fn writer)
{
    if (!ctx)
        return -1;
    ctx->log_writer = writer;
    return 0;
}

int msg_set_write_callback(msg_ctx *ctx, msg_write_fn writer)
{
    if (!ctx)
        return -1;
    ctx->write_cb = writer;
    return 0;
}

int msg_set_device_name(msg_ctx *ctx, const char *name)
{
    if (!ctx)
        return -1;
    char *copy = nullptr;
    // The copy is made before the old name is freed, so a failed allocation keeps the old name,
    // and passing in the current name works. A null name clears it.
    if (name && !(copy = strdup(name)))
        return -1;
    std::free(ctx->device_name);
    ctx->device_name = copy;
    return 0;
}

// Three-way order used by the search in msg_lookup; it has to agree with the sort in
// msg_ctx_add_table. It compares instead of subtracting because the difference of two uint32_t
// values wraps.
int msg_row_key_compare(uint32_t number, const msg_entry *row)
{
    if (number < row->number)
        return -1;
    return number > row->number ? 1 : 0;
}

// Binary search over the half-open range [lo, hi); with 5 rows the first probe is index 2. If
// several rows share a number, the one probed first is returned, which need not be the one added
// first.
const msg_entry *msg_lookup(msg_ctx *ctx, uint32_t number)
{
    if (!ctx || ctx->entry_count <= 0)
        return nullptr;
    size_t lo = 0, hi = static_cast<size_t>(ctx->entry_count);
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = msg_row_key_compare(number, ctx->entries[mid]);
        if (c == 0)
            return ctx->entries[mid];
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

// An unknown number also yields 0, so the result alone does not tell a missing row from a row of
// type 0.
uint32_t msg_type_of(msg_ctx *ctx, uint32_t number)
{
    const msg_entry *row = msg_lookup(ctx, number);
    return row ? row->type : 0;
}

const char *msg_bool_string(uint32_t value)
{
    return value ? "1" : "0";
}

// The returned string belongs to the profile, or is a literal when ctx is null, so the caller must
// not free it.
const char *msg_type_name(msg_ctx *ctx, uint32_t type)
{
    if (!ctx)
        return "UNKNOWN";
    return type_info(ctx->profile, type)->name;
}

// Formats the text and hands it to deliver. The buffer is on the stack or is freed right after the
// callback returns, so a callback that needs the text later must copy it.
void msg_vprint(msg_ctx *ctx, const char *format, va_list ap)
{
    if (!ctx || !format)
        return;
    // Skips the formatting when the current pass has nowhere to send the text.
    if (ctx->log_pass ? !ctx->log_writer : !ctx->write_cb)
        return;
    char fixed[kFixedText];
    va_list again;
    // The first vsnprintf uses up ap, so the second run for long texts needs its own copy, made
    // beforehand.
    va_copy(again, ap);
    int n = std::vsnprintf(fixed, sizeof fixed, format, ap);
    // vsnprintf returns the full length even when it cuts the text: 1023 still fits with its
    // terminator, while 1024 means the buffer holds a shortened text that must not be delivered.
    if (n >= 0 && static_cast<size_t>(n) < sizeof fixed) {
        va_end(again);
        deliver(ctx, fixed);
        return;
    }
    char *heap = n < 0 ? nullptr : static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (!heap) {
        va_end(again);
        deliver(ctx, "* * * cannot allocate memory * * *\n");
        return;
    }
    int m = std::vsnprintf(heap, static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    if (m != n)
        deliver(ctx, " * * * cannot allocate memory * * *\n");
    else
        deliver(ctx, heap);
    std::free(heap);
}

void msg_print(msg_ctx *ctx, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    msg_vprint(ctx, format, ap);
    va_end(ap);
}

void msg_write_report(msg_ctx *ctx, const char *text)
{
    if (!ctx || !text)
        return;
    // After msg_redirect_log_to, stdout leads to the log, so the first report opens a stream on
    // the saved descriptor to reach the former output. It uses a duplicate because msg_ctx_destroy
    // closes this stream, which would otherwise close saved_stdout too. If duplication or fdopen
    // fails, the text goes to the current stdout.
    if (!ctx->report_stream && ctx->saved_stdout >= 0) {
        int fd = dup(ctx->saved_stdout);
        if (fd >= 0) {
            ctx->report_stream = fdopen(fd, "w");
            if (ctx->report_stream)
                ctx->flags |= 2u;
            else
                close(fd);
        }
    }
    FILE *out = ctx->report_stream ? ctx->report_stream : stdout;
    std::fputs(text, out);
    std::fflush(out);
}

// Unlike msg_write_report, this does not look at saved_stdout: without a report stream the text
// goes wherever stdout currently points, which after a redirection is the log.
void msg_write_default(msg_ctx *ctx, const char *text)
{
    if (!ctx || !text)
        return;
    FILE *out = ctx->report_stream ? ctx->report_stream : stdout;
    std::fputs(text, out);
    std::fflush(out);
}

// Points stdout and stderr at the log and keeps a duplicate of the former stdout for
// msg_write_report. Everything that can fail with -1 is done before the standard descriptors are
// touched, so a failure leaves both as they were.
int msg_redirect_log_to(msg_ctx *ctx, const char *path)
{
    if (!ctx)
        return -1;
    int saved = dup(STDOUT_FILENO);
    // The log lives in a world-writable directory and the converter runs as
    // root: never follow a link, never open anything but a regular file,
    // and keep the file private. O_NONBLOCK keeps a planted FIFO from
    // blocking the open; the file is emptied only once it is known regular.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st;
    bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0;
    if (ok) {
        // Non-blocking mode was wanted for the open alone. It is a status flag shared by all
        // duplicates of a descriptor, so it has to go before stdout and stderr are made from this
        // one.
        int fl = fcntl(fd, F_GETFL);
        ok = fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
    }
    if (!ok || saved < 0) {
        if (fd >= 0)
            close(fd);
        if (saved >= 0)
            close(saved);
        std::fputs("Failed to open file", stdout);
        std::fflush(stdout);
        return -1;
    }
    // Text still buffered belongs to the old destination; without these flushes before dup2 it
    // would end up in the log.
    std::fflush(stdout);
    std::fflush(stderr);
    if (ctx->saved_stdout >= 0)
        close(ctx->saved_stdout);
    ctx->saved_stdout = saved;
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    // stdout and stderr now hold the file open by themselves. Descriptors made by dup2 do not
    // inherit O_CLOEXEC, so both also stay open in programs started by exec.
    close(fd);
    return 0;
}

int msg_redirect_log(msg_ctx *ctx)
{
    return msg_redirect_log_to(ctx, "/tmp/hfs2zemt.log");
}

// Central path for catalogue messages. It looks up the row, writes the text form to the log if the
// profile asks for it, then calls the printer of the chosen output format. An unknown number
// aborts or returns -1, depending on the profile.
int msg_vprint_number(msg_ctx *ctx, uint32_t number, va_list ap)
{
    if (!ctx)
        return -1;
    const msg_profile *p = ctx->profile;
    const msg_entry *row = msg_lookup(ctx, number);
    if (!row) {
        if (p->unknown_number_aborts) {
            // A catalogue number the program does not define is a program
            // error; stop whether or not assertions are compiled in.
            std::fprintf(stderr, "%s:%d: %s: Assertion `msg != NULL' failed.\n",
                         "hfs/hfs_messages/msg_core.cpp", __LINE__, "hfsPrint");
            std::abort();
        }
        return -1;
    }
    if (p->log_pass) {
        va_list lp;
        // The log pass walks the arguments on a copy, because the printer below needs ap from its
        // beginning.
        va_copy(lp, ap);
        // While log_pass is set, deliver sends everything to the log writer; it must be cleared
        // again before the printer runs. The result of the log pass is ignored, so a logging
        // failure does not change the return value.
        ctx->log_pass = 1;
        msg_print_text(ctx, row, lp);
        ctx->log_pass = 0;
        va_end(lp);
    }
    // Rows of the raw type reach the log at most; no printer sees them.
    if (row->type == p->raw_type)
        return 0;
    uint32_t f = ctx->output_format;
    if (f >= p->printer_count || !p->printers[f])
        return 0;
    return p->printers[f](ctx, row, ap);
}

int hfsPrint(msg_ctx *ctx, uint32_t number, ...)
{
    va_list ap;
    va_start(ap, number);
    int r = msg_vprint_number(ctx, number, ap);
    va_end(ap);
    return r;
}

int msg_print_number(msg_ctx *ctx, uint32_t number, ...)
{
    va_list ap;
    va_start(ap, number);
    int r = msg_vprint_number(ctx, number, ap);
    va_end(ap);
    return r;
}

// Returns a heap string the caller must free, or null on failure. The arguments in ap are used up
// afterwards, so a caller that needs them again must pass a copy.
char *msg_format_text(msg_ctx *ctx, const msg_entry *row, va_list ap)
{
    if (!ctx || !row)
        return nullptr;
    const msg_profile *p = ctx->profile;
    char *body = nullptr;
    // A raw row ignores its own format: the first argument is the format and the rest are its
    // arguments. The result gets neither prefix nor newline.
    if (row->type == p->raw_type) {
        const char *fmt = va_arg(ap, const char *);
        if (!fmt)
            return nullptr;
        if (vasprintf(&body, fmt, ap) < 0)
            return nullptr;
        return body;
    }
    if (vasprintf(&body, row->format, ap) < 0)
        return nullptr;
    char *text = nullptr;
    // The body is inserted through %s, so percent signs that came from arguments are not read as
    // conversions again.
    int n = asprintf(&text, "%s%s\n", type_info(p, row->type)->prefix, body);
    std::free(body);
    return n < 0 ? nullptr : text;
}

int msg_print_text(msg_ctx *ctx, const msg_entry *row, va_list ap)
{
    if (!ctx || !row)
        return -1;
    // Progress rows have no text form; skipping them counts as success.
    if (row->type == ctx->profile->progress_type)
        return 0;
    char *text = msg_format_text(ctx, row, ap);
    if (!text)
        return -1;
    msg_print(ctx, "%s", text);
    std::free(text);
    return 0;
}

// Printer without output. It reports success, the same result msg_vprint_number gives for an empty
// printer slot.
int msg_print_none(msg_ctx *, const msg_entry *, va_list)
{
    return 0;
}

// Rewrites printf conversions as numbered placeholders: "%s has %5d of 100%%" becomes "%1$@ has
// %2$@ of 100%%". The first conversion gets number 1, the 5 and the d of the second are dropped,
// and the doubled percent is copied without using a number. The caller frees the result.
char *msg_to_positional(const char *format)
{
    if (!format)
        return nullptr;
    static constexpr const char *kConversions = "ACDEFGOSUXacdefgionpsux";
    size_t len = std::strlen(format);
    size_t percents = static_cast<size_t>(std::count(format, format + len, '%'));
    // Room for the copy plus a placeholder per '%'; a running number of more
    // than four digits would need more, so size exactly when that can happen.
    size_t cap = len + 1 + 5 * percents + (percents > 9999 ? 8 * percents : 0);
    char *out = static_cast<char *>(std::malloc(cap));
    if (!out)
        return nullptr;
    size_t o = 0;
    unsigned number = 0;
    for (size_t i = 0; i < len;) {
        char c = format[i];
        if (c != '%') {
            out[o++] = c;
            i++;
            continue;
        }
        if (i + 1 < len && format[i + 1] == '%') {
            out[o++] = '%';
            out[o++] = '%';
            i += 2;
            continue;
        }
        o += static_cast<size_t>(std::snprintf(out + o, cap - o, "%%%u$@", ++number));
        i++;
        // Drop flags, width, precision and length up to the conversion
        // letter; a format that ends first ends here.
        while (i < len && !std::strchr(kConversions, format[i]))
            i++;
        if (i < len)
            i++;
    }
    out[o] = '\0';
    return out;
}

namespace {

// Shared body of the two ask methods: 1 is yes, 0 is no, and the profile's ask_unanswerable is
// returned when no question can be put. A null context counts as no.
int vask(msg_ctx *ctx, FILE *in, const char *question, va_list ap)
{
    if (!ctx)
        return 0;
    const int cannot = ctx->profile->ask_unanswerable;
    // Machine-readable output has no prompt: neither question nor answer is printed, and input is
    // not read.
    if (ctx->output_format != MSG_OUTPUT_TEXT) {
        if (ctx->answer_mode == MSG_ANSWER_NO)
            return 0;
        if (ctx->answer_mode == MSG_ANSWER_YES)
            return 1;
        return cannot;
    }
    char *q = nullptr;
    if (vasprintf(&q, question, ap) < 0)
        return cannot;
    msg_print(ctx, "%s", q);
    int answer;
    if (ctx->answer_mode == MSG_ANSWER_NO) {
        msg_print(ctx, "NO\n");
        answer = 0;
    } else if (ctx->answer_mode == MSG_ANSWER_YES) {
        msg_print(ctx, "YES\n");
        answer = 1;
    } else {
        // Counts failed reads, not unusable answers. With input at its end, the question is
        // repeated after each of the first ten failures and the eleventh gives up with no. A line
        // starting with another letter repeats the question without limit.
        int repeats = 0;
        for (;;) {
            char line[kAnswerLine];
            bool got = std::fgets(line, sizeof line, in) != nullptr;
            if (got) {
                // Swallow the rest of an overlong line.
                if (!std::strchr(line, '\n')) {
                    int ch;
                    while ((ch = std::fgetc(in)) != EOF && ch != '\n') {
                    }
                }
                if (line[0] == 'N' || line[0] == 'n') {
                    answer = 0;
                    break;
                }
                if (line[0] == 'Y' || line[0] == 'y') {
                    answer = 1;
                    break;
                }
            } else if (repeats >= 10) {
                msg_print(ctx, "\n");
                answer = 0;
                break;
            }
            msg_print(ctx, "%s", q);
            if (!got)
                repeats++;
        }
    }
    std::free(q);
    return answer;
}

} // namespace

int msg_ask(msg_ctx *ctx, const char *question, ...)
{
    va_list ap;
    va_start(ap, question);
    int r = vask(ctx, stdin, question, ap);
    va_end(ap);
    return r;
}

// Same as msg_ask, but reads the answers from a stream the caller chooses and keeps ownership of.
int msg_ask_from(msg_ctx *ctx, FILE *in, const char *question, ...)
{
    va_list ap;
    va_start(ap, question);
    int r = vask(ctx, in, question, ap);
    va_end(ap);
    return r;
}

// Writes straight to the log writer without going through deliver, so it works outside a log pass.
// Both a writer and a log target must be set, otherwise nothing is formatted.
void msg_log(msg_ctx *ctx, const char *format, ...)
{
    if (!ctx || !ctx->log_writer || !ctx->log_target || !format)
        return;
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    ctx->log_writer(ctx, text);
    std::free(text);
}

// Visits rows in ascending number order and skips those with an empty format. The visitor should
// not add tables: that sorts the index again in mid-walk, so rows could be skipped or seen twice.
void msg_ctx_for_each(msg_ctx *ctx, msg_visitor_fn visitor, void *arg)
{
    if (!ctx || !visitor)
        return;
    for (int32_t i = 0; i < ctx->entry_count; i++)
        if (ctx->entries[i]->format && ctx->entries[i]->format[0])
            visitor(ctx, ctx->entries[i], arg);
}
