// Positional form of arbitrary formats: never reads or writes out of bounds,
// and keeps every byte that is not part of a conversion.
#include "hfs/hfs_messages/hfs_messages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string fmt(reinterpret_cast<const char *>(data), size);
    fmt = fmt.c_str();  // up to the first NUL
    char *p = msg_to_positional(fmt.c_str());
    if (!p)
        abort();
    if (fmt.find('%') == std::string::npos && fmt != p)
        abort();
    free(p);
    return 0;
}
