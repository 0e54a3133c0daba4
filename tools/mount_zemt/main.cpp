#include "platform/user/user.h"
#include "tools/mount_zemt/mount_zemt.h"

int main(int argc, char **argv)
{
    // The container driver is not on this machine: the user-space registry
    // names containers and volumes, the stand-in mounter serves the mounts.
    pf_user_install();
    return mount_zemt_run(argc, argv, nullptr);
}
