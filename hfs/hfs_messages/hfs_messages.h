// Message and report framework shared by hfs2zemt and fsck_zemt.
//
// A program prints numbered, typed catalogue messages as plain text or in a
// machine-readable form (XML property-list fragments; the checker also has a
// one-line-per-record GUI form), keeps that report apart from its log, and
// asks yes/no questions that can be pre-answered from the command line.
//
// The two programs differ in their message types, output formats, XML keys,
// default rows and a few failure conventions; each supplies one constant
// `msg_profile` of these, and every context is created for one profile.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct msg_ctx;

// One catalogue row. A table ends with a row whose format is null.
struct msg_entry {
    uint32_t number;
    const char *format;       // printf-style; empty for raw (type 1) rows
    uint32_t type;
    uint32_t verbosity;       // 0 or 1, reported in the XML form only
    uint32_t param_count;
    const uint32_t *param_types;
};

// Parameter type codes; they decide how the machine-readable forms print a
// value and in which width it is taken from the argument list.
enum : uint32_t {
    MSG_PARAM_INT = 1,
    MSG_PARAM_LONG = 2,
    MSG_PARAM_STRING = 3,
    MSG_PARAM_PATH = 4,
    MSG_PARAM_FILE = 5,
    MSG_PARAM_DIRECTORY = 6,
    MSG_PARAM_VOLNAME = 7,
    MSG_PARAM_PERCENT = 8,
    MSG_PARAM_FSTYPE = 9,
};

// Output formats shared by both programs; the others are per profile.
enum : uint32_t {
    MSG_OUTPUT_TEXT = 1,
};

// Answer modes.
enum : uint32_t {
    MSG_ANSWER_ASK = 0,
    MSG_ANSWER_NO = 1,
    MSG_ANSWER_YES = 2,
};

typedef void (*msg_write_fn)(msg_ctx *ctx, const char *text);
typedef void (*msg_log_fn)(msg_ctx *ctx, const char *text);
typedef int (*msg_printer_fn)(msg_ctx *ctx, const msg_entry *row, va_list ap);

struct msg_type_info {
    const char *name;     // XML and diagnostic name of the type
    char gui_letter;      // record letter of the GUI form ('?' when none)
    const char *prefix;   // text-form prefix ("" when none)
};

// What one program's build of the framework looks like.
struct msg_profile {
    const msg_entry *default_table;
    // Message types indexed by type code; codes at or beyond type_count use
    // unknown_type.
    const msg_type_info *types;
    uint32_t type_count;
    msg_type_info unknown_type;
    uint32_t raw_type;          // type whose format is the first argument
    uint32_t progress_type;     // never printed in text form
    uint32_t progress_number;   // row whose machine-readable form omits the
                                // verbosity, number and string keys
    // Printers indexed by output format; a null slot or a format beyond the
    // table prints nothing and returns 0.
    const msg_printer_fn *printers;
    uint32_t printer_count;
    msg_write_fn default_writer;
    bool unknown_number_aborts;  // else the print entry returns -1
    int ask_unanswerable;        // msg_ask's result when it cannot ask
    bool log_pass;               // catalogue messages also go to the log
                                 // callback in text form
    const char *xml_prefix;      // "<prefix>_msg_type" etc.
    bool xml_param_pairs;        // parameters come as (key, value) pairs
};

// The converter's profile (its default table: 999, 1001-1004).
extern const msg_profile hfs2zemt_msg_profile;

// Context. Zero-filled at creation except the saved descriptor (-1).
struct msg_ctx {
    FILE *report_stream;         // stream the writer writes to
    uint32_t flags;              // bit 0: report_stream was opened by us
    int32_t level;
    uint32_t output_format;
    uint32_t answer_mode;
    int32_t entry_count;
    const msg_entry **entries;   // sorted by number, ascending
    msg_write_fn write_cb;
    msg_log_fn log_writer;
    char *device_name;
    void *log_target;
    FILE *log_stream;
    int saved_stdout;
    int log_pass;                // set while the text form goes to the log
    const msg_profile *profile;
};

msg_ctx *msg_ctx_create(const msg_profile *profile);
int msg_ctx_add_table(msg_ctx *ctx, const msg_entry *table);
void msg_ctx_destroy(msg_ctx *ctx);

int msg_set_output(msg_ctx *ctx, uint32_t format);
int msg_get_output(msg_ctx *ctx);
int msg_set_answer(msg_ctx *ctx, uint32_t mode);
int msg_set_level(msg_ctx *ctx, int32_t level);
int msg_get_level(msg_ctx *ctx);
int msg_set_stream(msg_ctx *ctx, FILE *stream);
int msg_set_output_fd(msg_ctx *ctx, int fd);
int msg_set_log_writer(msg_ctx *ctx, msg_log_fn writer);
int msg_set_write_callback(msg_ctx *ctx, msg_write_fn writer);
int msg_set_device_name(msg_ctx *ctx, const char *name);

const msg_entry *msg_lookup(msg_ctx *ctx, uint32_t number);
uint32_t msg_type_of(msg_ctx *ctx, uint32_t number);
const char *msg_bool_string(uint32_t value);
// Name of a type in the context's profile ("UNKNOWN" for a null context).
const char *msg_type_name(msg_ctx *ctx, uint32_t type);
// The three-way comparison used to order and find rows.
int msg_row_key_compare(uint32_t number, const msg_entry *row);

void msg_print(msg_ctx *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));
void msg_vprint(msg_ctx *ctx, const char *format, va_list ap);

// Default writers: the converter's (report on the saved standard output)
// and the checker's (the context's stream, else standard output).
void msg_write_report(msg_ctx *ctx, const char *text);
void msg_write_default(msg_ctx *ctx, const char *text);

// The converter keeps its report apart from its log: standard output and
// standard error go to "/tmp/hfs2zemt.log" while the report keeps going to
// the original standard output. Returns 0, or -1 when the log cannot be
// opened (output stays where it was).
int msg_redirect_log(msg_ctx *ctx);
// The same with the log path as a parameter (tests).
int msg_redirect_log_to(msg_ctx *ctx, const char *path);

// Print catalogue message `number` in the context's output format. The
// converter's entry treats an unknown number as a program error; the
// checker's returns -1.
int hfsPrint(msg_ctx *ctx, uint32_t number, ...);
int msg_print_number(msg_ctx *ctx, uint32_t number, ...);
int msg_vprint_number(msg_ctx *ctx, uint32_t number, va_list ap);

// Printers.
int msg_print_text(msg_ctx *ctx, const msg_entry *row, va_list ap);
char *msg_format_text(msg_ctx *ctx, const msg_entry *row, va_list ap);
int hfs2zemt_print_xml(msg_ctx *ctx, const msg_entry *row, va_list ap);
int msg_print_xml(msg_ctx *ctx, const msg_entry *row, va_list ap);
int msg_print_gui(msg_ctx *ctx, const msg_entry *row, va_list ap);
int msg_print_none(msg_ctx *ctx, const msg_entry *row, va_list ap);

// Numbered placeholders ("%1$@", "%2$@", ...) in place of the conversions of
// a format; "%%" stays. Allocated with malloc; null for a null format.
char *msg_to_positional(const char *format);

// Yes/no question: 1 yes, 0 no; the profile's unanswerable value when there
// is no context or the output form cannot ask and no answer is preset.
int msg_ask(msg_ctx *ctx, const char *question, ...) __attribute__((format(printf, 2, 3)));
// The same reading answers from `in` (tests).
int msg_ask_from(msg_ctx *ctx, FILE *in, const char *question, ...) __attribute__((format(printf, 3, 4)));

// Log text through the context's log writer when it has one and a target.
void msg_log(msg_ctx *ctx, const char *format, ...) __attribute__((format(printf, 2, 3)));

typedef void (*msg_visitor_fn)(msg_ctx *ctx, const msg_entry *row, void *arg);
void msg_ctx_for_each(msg_ctx *ctx, msg_visitor_fn visitor, void *arg);

// XML text escaping of & < > " (into a malloc'd string; null on no memory).
char *msg_xml_escape(const char *s);
