// zemt_metadump: a container's metadata into a sparse bundle.
#include "tools/zemt_metadump/metadump.h"

int main(int argc, char **argv)
{
    metadump_services svc = metadump_default_services();
    return zemt_metadump_run(argc, argv, &svc);
}
