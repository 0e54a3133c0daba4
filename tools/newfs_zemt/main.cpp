/*
 * Installs the user-space platform first, then lets newfs_zemt_run do the work.
 */
#include "platform/user/user.h"
#include "tools/newfs_zemt/newfs_zemt.h"

int main(int argc, char **argv)
{
    pf_user_install();
    return newfs_zemt_run(argc, argv);
}
