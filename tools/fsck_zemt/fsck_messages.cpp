/*
 * Supplies the checker's constant data for the message framework: default rows, type descriptions,
 * printers and a second list of the checker's own rows. Each row names its type by a T_ number and
 * its parameters by a pointer to one of the small kind arrays. The profile at the end gathers the
 * default rows, the types and the printers into one object, while fsck_msg_table stays outside it
 * and is exported separately. No code runs here, so the tables have to agree with each other by
 * number and by position.
 */
#include "tools/fsck_zemt/fsck_messages.h"

namespace {

// These values double as positions in kTypes, so a new type needs its row there at the same index.
enum : uint32_t {
    T_UNKNOWN = 1, T_VERIFY = 2, T_REPAIR = 3, T_SUCCESS = 4, T_FAIL = 5,
    T_ERROR = 6, T_DAMAGEINFO = 7, T_INFORMATION = 8, T_PROGRESS = 9,
};

// A row holds only a pointer to its kinds, so the count beside it has to match the array's length.
constexpr uint32_t kVol[] = {MSG_PARAM_VOLNAME};
constexpr uint32_t kPath[] = {MSG_PARAM_PATH};
constexpr uint32_t kDir[] = {MSG_PARAM_DIRECTORY};
constexpr uint32_t kVolInt[] = {MSG_PARAM_VOLNAME, MSG_PARAM_INT};
constexpr uint32_t kStrStr[] = {MSG_PARAM_STRING, MSG_PARAM_STRING};
constexpr uint32_t kPercent[] = {MSG_PARAM_PERCENT};

// Kinds follow the order of the conversions in the text: 115 has %s then %d, hence a count of 2
// and kVolInt. The row with number 0 and null text ends the list.
const msg_entry kDefaultRows[] = {
    {99, "", T_UNKNOWN, 0, 0, nullptr},
    {101, "Checking volume.", T_VERIFY, 0, 0, nullptr},
    {102, "Rechecking volume.", T_VERIFY, 0, 0, nullptr},
    {103, "Repairing volume.", T_REPAIR, 0, 0, nullptr},
    {104, "The volume %s appears to be OK.", T_SUCCESS, 0, 1, kVol},
    {105, "The volume %s was repaired successfully.", T_SUCCESS, 0, 1, kVol},
    {106, "The volume %s could not be verified completely.", T_FAIL, 0, 1, kVol},
    {107, "The volume %s could not be verified completely and can not be repaired.", T_FAIL, 0, 1, kVol},
    {108, "The volume %s was found corrupt and can not be repaired.", T_FAIL, 0, 1, kVol},
    {109, "The volume %s was found corrupt and needs to be repaired.", T_FAIL, 0, 1, kVol},
    {110, "The volume %s could not be repaired.", T_FAIL, 0, 1, kVol},
    {111, "The volume %s cannot be repaired when it is in use.", T_FAIL, 0, 1, kVol},
    {112, "The volume %s cannot be verified when it is in use.", T_FAIL, 0, 1, kVol},
    {113, "File/folder %s may be damaged.", T_DAMAGEINFO, 0, 1, kPath},
    {114, "File/folder %s could not be repaired.", T_DAMAGEINFO, 0, 1, kPath},
    {115, "The volume %s could not be repaired after %d attempts.", T_FAIL, 0, 2, kVolInt},
    {116, "Look for missing items in %s directory.", T_REPAIR, 0, 1, kDir},
    {117, "Look for links to corrupt files in %s directory.", T_DAMAGEINFO, 0, 1, kDir},
    {118, "Executing %s (version %s).", T_INFORMATION, 1, 2, kStrStr},
    {119, "%d %%", T_PROGRESS, 0, 1, kPercent},
    {0, nullptr, 0, 0, 0, nullptr},
};

// Row 0 only fills the unused position, which keeps T_FAIL (5) on the row named FAIL.
const msg_type_info kTypes[] = {
    {"UNKNOWN", '?', ""},
    {"UNKNOWN", '?', ""},
    {"VERIFY", 'S', "** "},
    {"REPAIR", 'S', "** "},
    {"SUCCESS", 'S', "** "},
    {"FAIL", 'E', "** "},
    {"ERROR", 'E', "   "},
    {"DAMAGEINFO", 'E', "   "},
    {"INFORMATION", 'S', "   "},
    {"PROGRESS", '%', ""},
};

// Slot 0 is null because the output formats start at 1.
const msg_printer_fn kPrinters[] = {
    nullptr,
    msg_print_text,  // 1 text
    msg_print_gui,   // 2 GUI
    msg_print_xml,   // 3 XML
    msg_print_none,  // 4 none
};

} // namespace

// The header's extern declaration gives this const array external linkage. Numbers 201-209
// announce steps and 301-310 report errors; the zero row ends the list.
const msg_entry fsck_msg_table[] = {
    {201, "Checking the container superblock.", T_VERIFY, 0, 0, nullptr},
    {202, "Checking the space manager.", T_VERIFY, 0, 0, nullptr},
    {203, "Checking the object map.", T_VERIFY, 0, 0, nullptr},
    {204, "Checking the snapshots.", T_VERIFY, 0, 0, nullptr},
    {205, "Checking the ZEMT volume superblock.", T_VERIFY, 0, 0, nullptr},
    {206, "Checking the fsroot tree.", T_VERIFY, 0, 0, nullptr},
    {207, "Checking the extent ref tree.", T_VERIFY, 0, 0, nullptr},
    {208, "Checking the snapshot metadata tree.", T_VERIFY, 0, 0, nullptr},
    {209, "Verifying allocated space.", T_VERIFY, 0, 0, nullptr},
    {301, "Container superblock is invalid.", T_ERROR, 0, 0, nullptr},
    {302, "Space manager is invalid.", T_ERROR, 0, 0, nullptr},
    {303, "Most recent checkpoint is invalid.", T_ERROR, 0, 0, nullptr},
    {304, "Object map is invalid.", T_ERROR, 0, 0, nullptr},
    {305, "Snapshot is invalid.", T_ERROR, 0, 0, nullptr},
    {306, "Volume superblock is invalid.", T_ERROR, 0, 0, nullptr},
    {307, "fsroot tree is invalid.", T_ERROR, 0, 0, nullptr},
    {308, "Extent ref tree is invalid.", T_ERROR, 0, 0, nullptr},
    {309, "Snapshot metadata tree is invalid.", T_ERROR, 0, 0, nullptr},
    {310, "Space Verification failed.", T_ERROR, 0, 0, nullptr},
    {0, nullptr, 0, 0, 0, nullptr},
};

// Values are matched to members by position, so their order is fixed by msg_profile. The 119 must
// stay the number of the progress row in kDefaultRows.
const msg_profile fsck_msg_profile = {
    kDefaultRows,
    kTypes,
    sizeof kTypes / sizeof kTypes[0],
    {"UNKNOWN", '?', ""},
    T_UNKNOWN,
    T_PROGRESS,
    119,
    kPrinters,
    sizeof kPrinters / sizeof kPrinters[0],
    msg_write_default,
    false,  // an unknown number returns -1
    -1,     // an unanswerable question is reported as such
    true,   // every catalogue message also reaches the log
    "fsck",
    false,  // one element per parameter
};
