// Payload-list scanner over arbitrary text; the files it names are looked
// up but rarely exist.
#include "parallel/archive_payload.h"

#include <cstring>

namespace {

struct Text {
    const uint8_t *data;
    size_t size;
    size_t at;
};

int64_t text_read(void *state, void *buffer, uint64_t size)
{
    auto *t = static_cast<Text *>(state);
    uint64_t n = size < t->size - t->at ? size : t->size - t->at;
    memcpy(buffer, t->data + t->at, n);
    t->at += n;
    return static_cast<int64_t>(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Text t{data, size, 0};
    ArchivePayloadList list{};
    parsePayloadList(text_read, &t, &list, 0);
    freeArchivePayloadList(&list);
    return 0;
}
