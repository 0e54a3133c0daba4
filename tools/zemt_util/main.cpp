/*
 * Installs the user platform before zemt_util_run handles the command line.
 */
#include "platform/user/user.h"
#include "tools/zemt_util/zemt_util.h"

int main(int argc, char **argv)
{
    pf_user_install();
    return zemt_util_run(argc, argv);
}
