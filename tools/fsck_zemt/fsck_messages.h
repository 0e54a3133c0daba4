// The checker's build of the message framework: its message types, default
// rows, catalogue, output formats and profile.
#pragma once

#include "hfs/hfs_messages/hfs_messages.h"

// Output formats of the checker.
enum : uint32_t {
    FSCK_OUTPUT_TEXT = 1,
    FSCK_OUTPUT_GUI = 2,
    FSCK_OUTPUT_XML = 3,
    FSCK_OUTPUT_NONE = 4,
};

extern const msg_profile fsck_msg_profile;
// The checker's own rows (201-310), added on top of the default rows.
extern const msg_entry fsck_msg_table[];
