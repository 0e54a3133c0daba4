// Stand-in for the effaceable-storage service that holds key lockers. This
// machine has none, so every request reports that no service exists; tests
// install a fake service.
#pragma once

#include <cstdint>

// Results of a key deletion.
constexpr int PF_EFFACEABLE_OK = 0;
constexpr int PF_EFFACEABLE_NO_SUCH_KEY = 1;   // the service's "no such key"
constexpr int PF_EFFACEABLE_FAILED = 2;        // any other failure of the call
constexpr int PF_EFFACEABLE_NO_SERVICE = 3;    // no service, or no user client

// Deletes the key locker of a tag (four characters in the low 32 bits).
int pf_effaceable_delete_key(uint64_t tag);

// A fake service: called for each deletion, returns one of the results above.
typedef int (*pf_effaceable_fake_fn)(uint64_t tag);
void pf_effaceable_set_fake(pf_effaceable_fake_fn fn);
