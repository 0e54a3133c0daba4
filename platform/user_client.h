// Stand-in for the kernel container driver's user client: a connection
// opened on a registry entry, structure-method calls by selector, close.
// Results are kernel return codes: 0, 0xC000 | errno for a driver's own
// errno, or one of the platform codes below. This machine has no driver:
// the null client fails every open; programs install a provider of their
// own (platform/user) and tests a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

typedef uint32_t pf_kern_return_t;

constexpr pf_kern_return_t PF_KERN_SUCCESS = 0;
constexpr pf_kern_return_t PF_KERN_ERRNO_BASE = 0xC000;   // | errno, errno below 0x4000
constexpr pf_kern_return_t PF_KERN_NOT_FOUND = 0xe00002c0;
constexpr pf_kern_return_t PF_KERN_NOT_PRIVILEGED = 0xe00002c1;
constexpr pf_kern_return_t PF_KERN_BUSY = 0xe00002d2;
constexpr pf_kern_return_t PF_KERN_UNSUPPORTED = 0xe00002d7;
constexpr pf_kern_return_t PF_KERN_NOT_ATTACHED = 0xe00002d9;
constexpr pf_kern_return_t PF_KERN_NOT_PERMITTED = 0xe00002e2;

inline pf_kern_return_t pf_kern_errno(int e) { return e ? PF_KERN_ERRNO_BASE | pf_kern_return_t(e) : 0; }

typedef struct pf_user_client pf_user_client_t;

// Opens a connection of `type` to the service (a registry entry id).
pf_kern_return_t pf_user_client_open(uint64_t service, uint32_t type, pf_user_client_t **out);
// Structure-method call: in_len bytes in; up to *out_len bytes out, *out_len
// set to what was written (out and out_len may be null for no output).
pf_kern_return_t pf_user_client_call(pf_user_client_t *conn, uint32_t selector, const void *in, size_t in_len,
                                     void *out, size_t *out_len);
void pf_user_client_close(pf_user_client_t *conn);

// One user-client implementation. open fills *conn with its own state.
struct pf_user_client_provider {
    pf_kern_return_t (*open)(uint64_t service, uint32_t type, void **conn);
    pf_kern_return_t (*call)(void *conn, uint32_t selector, const void *in, size_t in_len, void *out,
                             size_t *out_len);
    void (*close)(void *conn);
};

// Install a provider (null: the null client, whose opens give 0xC000 | 45).
void pf_user_client_set_provider(const pf_user_client_provider *provider);

// A fake driver: records opens and calls, answers with scripted results.
struct pf_user_client_fake {
    struct call {
        uint64_t service;
        uint32_t selector;
        std::vector<uint8_t> input;
    };
    pf_kern_return_t open_result = PF_KERN_SUCCESS;
    std::vector<pf_kern_return_t> results;   // one per call in order; 0 once used up
    std::vector<uint8_t> output;             // copied out of every call that asks for output
    std::vector<uint64_t> opens;             // the service of every open, failed ones too
    std::vector<call> calls;
    size_t closes = 0;
};
// Install the fake (null: back to the null client).
void pf_user_client_set_fake(pf_user_client_fake *fake);
