// The converter's message types, default catalogue and profile.
#include "hfs/hfs_messages/hfs_messages.h"

namespace {

constexpr uint32_t kVersionParams[] = {MSG_PARAM_STRING, MSG_PARAM_STRING};
constexpr uint32_t kProgressParams[] = {MSG_PARAM_PERCENT};

// 21 (string key, 64-bit value) pairs.
constexpr auto make_pre_stats()
{
    struct { uint32_t t[42]; } p{};
    for (int i = 0; i < 21; i++) {
        p.t[2 * i] = MSG_PARAM_STRING;
        p.t[2 * i + 1] = MSG_PARAM_LONG;
    }
    return p;
}
constexpr auto kPreStats = make_pre_stats();

// 4 (key, 32-bit), 5 (key, 64-bit), 1 (key, string).
constexpr auto make_post_stats()
{
    struct { uint32_t t[20]; } p{};
    for (int i = 0; i < 10; i++) {
        p.t[2 * i] = MSG_PARAM_STRING;
        p.t[2 * i + 1] = i < 4 ? MSG_PARAM_INT : i < 9 ? MSG_PARAM_LONG : MSG_PARAM_STRING;
    }
    return p;
}
constexpr auto kPostStats = make_post_stats();

enum : uint32_t { RAW = 1, INFORMATION = 2, PROGRESS = 3, PRECONVSTAT = 4, POSTCONVSTAT = 5, FAIL = 6 };

const msg_entry kConverterTable[] = {
    {999, "", RAW, 0, 0, nullptr},
    {1001, "Executing %s (version %s).", INFORMATION, 1, 2, kVersionParams},
    {1002, "%d %%", PROGRESS, 0, 1, kProgressParams},
    {1003, "prevConvStats", PRECONVSTAT, 0, 42, kPreStats.t},
    {1004, "postConvStats", POSTCONVSTAT, 0, 20, kPostStats.t},
    {0, nullptr, 0, 0, 0, nullptr},
};

const msg_type_info kConverterTypes[] = {
    {"UNKNOWN", '?', ""},
    {"UNKNOWN", '?', ""},
    {"INFORMATION", '?', "   "},
    {"PROGRESS", '?', ""},
    {"PRECONVSTAT", '?', ""},
    {"POSTCONVSTAT", '?', ""},
    {"FAIL", '?', "** "},
};

const msg_printer_fn kConverterPrinters[] = {
    nullptr,             // 0: nothing
    msg_print_text,      // 1: text
    hfs2zemt_print_xml,  // 2: XML
};

} // namespace

const msg_profile hfs2zemt_msg_profile = {
    kConverterTable,
    kConverterTypes,
    sizeof kConverterTypes / sizeof kConverterTypes[0],
    {"UNKNOWN", '?', ""},
    RAW,
    PROGRESS,
    1002,
    kConverterPrinters,
    sizeof kConverterPrinters / sizeof kConverterPrinters[0],
    msg_write_report,
    true,   // an unknown number is a program error
    0,      // an unanswerable question is "no"
    false,  // no log pass
    "hfs2zemt",
    true,   // parameters come as (key, value) pairs
};
