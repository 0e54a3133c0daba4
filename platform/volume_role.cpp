/*
 * Answers every role query with success and an emptied name list.
 */
#include "platform/volume_role.h"

int pf_volume_role_find(const char *, uint16_t, std::vector<std::string> *names)
{
    names->clear();
    return 0;
}
