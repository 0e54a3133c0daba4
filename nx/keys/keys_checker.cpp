// Key handling of the checker's build (and of every tool but the converter):
// no crypto state is ever created and no key wiped, so these tools cannot
// make an encrypted or effaceable volume.
#include "nx/core_errors.h"
#include "nx/zemt.h"

int init_crypto_state(jobj_wrapped_crypto_t *) { return ZE_ENOTSUP; }

int init_class_f_crypto_state(const void *, jobj_wrapped_crypto_t *) { return ZE_ENOTSUP; }

void log_class_f_alloc_failure(uint64_t) {}

int wipe_volume_keys(nx_t *) { return ZE_ENOTSUP; }
