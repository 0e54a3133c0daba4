// The system setting "kern.osversion" (the build version string). This
// machine has none: the stand-in answers an empty string until a test
// installs one.
#pragma once

#include <cstddef>

// Copies the setting, NUL-terminated, into buf (at most len bytes); 0 on
// success (an empty string when unset), -1 when len is 0.
int pf_sysctl_osversion(char *buf, size_t len);
// Install a string (null clears it again).
void pf_osversion_set_fake(const char *version);
