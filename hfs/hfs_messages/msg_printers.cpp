// Machine-readable printers: the converter's XML fragments, the checker's
// XML fragments and the checker's GUI records.
#include "hfs/hfs_messages/hfs_messages.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Lists the types whose argument is a const char *. It has to cover "string" and every type
// dict_key knows; one missing here would not be taken as a key in paired XML and would print as a
// pointer in the GUI records.
bool is_string_type(uint32_t t)
{
    return t == MSG_PARAM_STRING || t == MSG_PARAM_PATH || t == MSG_PARAM_FILE ||
           t == MSG_PARAM_DIRECTORY || t == MSG_PARAM_VOLNAME || t == MSG_PARAM_FSTYPE;
}

// Key of the dict form of a string parameter, or null for a plain string.
const char *dict_key(uint32_t t)
{
    switch (t) {
    case MSG_PARAM_PATH: return "path";
    case MSG_PARAM_FILE: return "file";
    case MSG_PARAM_DIRECTORY: return "directory";
    case MSG_PARAM_VOLNAME: return "volumename";
    case MSG_PARAM_FSTYPE: return "fstype";
    default: return nullptr;
    }
}

// Escapes in a single pass, so the ampersands it adds are not escaped again: a<b & c becomes
// a&lt;b &amp; c. A null string is written as (null).
void escape_into(std::string &out, const char *s)
{
    if (!s) {
        out += "(null)";
        return;
    }
    for (; *s; s++) {
        switch (*s) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += *s;
        }
    }
}

std::string esc(const char *s)
{
    std::string out;
    escape_into(out, s);
    return out;
}

// One value element in the XML form, taking the argument in its type's width.
void print_xml_value(msg_ctx *ctx, const char *indent, uint32_t type, va_list *ap)
{
    // Takes exactly one argument per call. The list comes by pointer so that the caller's position
    // moves on too; reading an argument in the wrong width would shift the ones after it.
    if (type == MSG_PARAM_INT || type == MSG_PARAM_PERCENT) {
        msg_print(ctx, "%s<integer>%d</integer>\n", indent, va_arg(*ap, int));
    } else if (type == MSG_PARAM_LONG) {
        msg_print(ctx, "%s<integer>%lld</integer>\n", indent, static_cast<long long>(va_arg(*ap, int64_t)));
    } else if (type == MSG_PARAM_STRING) {
        msg_print(ctx, "%s<string>%s</string>\n", indent, esc(va_arg(*ap, const char *)).c_str());
    } else if (const char *key = dict_key(type)) {
        msg_print(ctx, "%s<dict><key>%s</key> <string>%s</string></dict>\n", indent, key,
                  esc(va_arg(*ap, const char *)).c_str());
    } else {
        msg_print(ctx, "%s<integer>%p</integer>\n", indent, va_arg(*ap, void *));
    }
}

// Opens the plist and dict elements that print_xml_tail closes, so the two must be called as a
// pair. Key names are the profile's prefix plus a fixed ending. The progress row carries its type
// alone, without verbosity, number or string.
void print_xml_head(msg_ctx *ctx, const msg_entry *row, const char *positional)
{
    const msg_profile *p = ctx->profile;
    const char *pre = p->xml_prefix;
    msg_print(ctx, "<plist version=\"1.0\">\n");
    msg_print(ctx, "\t<dict>\n");
    std::string key = std::string(pre) + "_msg_type";
    msg_print(ctx, "\t\t<key>%s</key> <string>%s</string>\n", key.c_str(),
              esc(msg_type_name(ctx, row->type)).c_str());
    if (row->number != p->progress_number) {
        key = std::string(pre) + "_verbosity";
        msg_print(ctx, "\t\t<key>%s</key> <integer>%s</integer>\n", key.c_str(), msg_bool_string(row->verbosity));
        key = std::string(pre) + "_msg_number";
        msg_print(ctx, "\t\t<key>%s</key> <integer>%u</integer>\n", key.c_str(), row->number);
        key = std::string(pre) + "_msg_string";
        msg_print(ctx, "\t\t<key>%s</key> <string>%s</string>\n", key.c_str(), esc(positional).c_str());
    }
}

void print_xml_tail(msg_ctx *ctx)
{
    msg_print(ctx, "\t</dict>\n");
    msg_print(ctx, "</plist>\n");
}

} // namespace

// The caller frees the result. A null input gives the text (null), so a null result means that
// memory ran out.
char *msg_xml_escape(const char *s)
{
    std::string e = esc(s);
    return strdup(e.c_str());
}

namespace {

// paired: a string parameter followed by another is a (key, value) pair.
int print_xml(msg_ctx *ctx, const msg_entry *row, va_list ap, bool paired)
{
    if (!ctx || !row)
        return -1;
    // Built before anything is printed, so running out of memory does not leave a half-written
    // document.
    char *positional = msg_to_positional(row->format);
    if (!positional)
        return -1;
    print_xml_head(ctx, row, positional);
    if (row->param_count > 0) {
        msg_print(ctx, "\t\t<key>%s</key>\n", "parameters");
        msg_print(ctx, "\t\t<array>\n");
        // print_xml_value needs a va_list pointer. Where va_list is an array type, the parameter
        // ap has decayed to a pointer and &ap has the wrong type, so a local copy is walked
        // instead.
        va_list args;
        va_copy(args, ap);
        for (uint32_t i = 0; i < row->param_count;) {
            uint32_t t = row->param_types[i];
            // A parameter without a string key in front of a partner (the
            // progress row's lone percentage) is printed as a value on its
            // own rather than read as a key.
            if (paired && i + 1 < row->param_count && is_string_type(t)) {
                msg_print(ctx, "\t\t\t<key>%s</key> ", esc(va_arg(args, const char *)).c_str());
                print_xml_value(ctx, "", row->param_types[i + 1], &args);
                i += 2;
            } else {
                print_xml_value(ctx, "\t\t\t", t, &args);
                i += 1;
            }
        }
        va_end(args);
        msg_print(ctx, "\t\t</array>\n");
    }
    print_xml_tail(ctx);
    std::free(positional);
    return 0;
}

} // namespace

// Paired form: a string parameter with a successor becomes the key of that successor.
int hfs2zemt_print_xml(msg_ctx *ctx, const msg_entry *row, va_list ap) { return print_xml(ctx, row, ap, true); }

// Unpaired form: each parameter becomes its own array element, strings included.
int msg_print_xml(msg_ctx *ctx, const msg_entry *row, va_list ap) { return print_xml(ctx, row, ap, false); }

// Writes a header record with type letter, positional text and parameter count, then one line per
// parameter in order. The count tells a reader how many lines follow. The progress row has no
// header and sends its values alone, for example (42 %).
int msg_print_gui(msg_ctx *ctx, const msg_entry *row, va_list ap)
{
    if (!ctx || !row)
        return -1;
    char *positional = msg_to_positional(row->format);
    if (!positional)
        return -1;
    const msg_profile *p = ctx->profile;
    if (row->number != p->progress_number) {
        uint32_t t = row->type;
        char letter = (t < p->type_count ? p->types[t] : p->unknown_type).gui_letter;
        msg_print(ctx, "(%c,\"%s\",%d)\n", letter, positional, static_cast<int>(row->param_count));
    }
    va_list args;
    va_copy(args, ap);
    for (uint32_t i = 0; i < row->param_count; i++) {
        uint32_t t = row->param_types[i];
        if (t == MSG_PARAM_INT) {
            msg_print(ctx, "%d\n", va_arg(args, int));
        } else if (t == MSG_PARAM_LONG) {
            msg_print(ctx, "%lld\n", static_cast<long long>(va_arg(args, int64_t)));
        } else if (t == MSG_PARAM_PERCENT) {
            msg_print(ctx, "(%d %%)\n", va_arg(args, int));
        } else if (is_string_type(t)) {
            // One record per line: a control character inside an argument
            // would break the record apart.
            const char *s = va_arg(args, const char *);
            // The replacement works on a copy, since the argument belongs to the caller. The cast
            // to unsigned char matters where char is signed: bytes from 0x80 up, as in UTF-8
            // names, would be negative there and turn into question marks.
            std::string clean = s ? s : "(null)";
            for (char &c : clean)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    c = '?';
            msg_print(ctx, "%s\n", clean.c_str());
        } else {
            msg_print(ctx, "%p\n", va_arg(args, void *));
        }
    }
    va_end(args);
    std::free(positional);
    return 0;
}
