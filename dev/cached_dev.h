// Block-cache device wrapper: a device handle whose reads are served from
// cached copies of single blocks, kept in the platform's purgeable cache,
// while writes, unmaps and block-size changes keep the cache coherent.
// Requests that carry a crypto state reach another file ("zemt") than the
// others ("nx") and pass the cache by.
#pragma once

#include "dev/dev.h"

// Label of the wrapper's cache.
constexpr const char CACHED_DEV_CACHE_NAME[] = "com.tazel.filesystems.fsck.zemt";

// dev_init and then cached_dev_wrap. Any dev_init error as it is; when the
// wrap fails the device is closed and the wrap's error returned. *out is
// null unless the result is 0.
int cached_dev_open(const char *path, int open_flags, dev_handle_t **out);

// Puts a block cache in front of an open handle of any implementation: the
// handle's table becomes the wrapper's, whose read, write, unmap, close and
// set-block-size slots keep the cache and call the handle's own slots. 12
// without memory, or the cache's error; the handle is then unchanged.
// dev_close unwraps and closes through the handle's own close.
int cached_dev_wrap(dev_handle_t *dev);
