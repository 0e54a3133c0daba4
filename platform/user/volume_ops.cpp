#include "platform/user/volume_ops.h"

#include "nx/core_errors.h"

// The volume layer's create and delete are not in the core yet.
int pf_user_create_volume(const char *, const zemt_newfs_options_t *, uint32_t *)
{
    return ZE_ENOTSUP;
}

int pf_user_delete_volume(const char *, uint32_t)
{
    return ZE_ENOTSUP;
}
