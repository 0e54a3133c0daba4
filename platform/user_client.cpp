/*
 * Sends open, call and close to whichever provider g_provider points at. That pointer is never
 * null: the null provider is there from the start and returns whenever null is installed. A
 * connection pairs the provider with the state its open filled in, so it stays with the driver it
 * was opened on even if another is installed later. Opening comes first and closing last, and
 * closing frees the connection.
 */
#include "platform/user_client.h"

#include <algorithm>
#include <cstring>
#include <new>

struct pf_user_client {
    const pf_user_client_provider *provider;
    void *conn;
};

namespace {

constexpr int kNotSupported = 45;

pf_kern_return_t null_open(uint64_t, uint32_t, void **)
{
    return pf_kern_errno(kNotSupported);
}

pf_kern_return_t null_call(void *, uint32_t, const void *, size_t, void *, size_t *out_len)
{
    if (out_len)
        *out_len = 0;
    return pf_kern_errno(kNotSupported);
}

void null_close(void *) {}

constexpr pf_user_client_provider kNull = {null_open, null_call, null_close};

pf_user_client_fake *g_fake = nullptr;

pf_kern_return_t fake_open(uint64_t service, uint32_t, void **conn)
{
    g_fake->opens.push_back(service);
    if (g_fake->open_result != PF_KERN_SUCCESS)
        return g_fake->open_result;
    // The service id is all the fake needs to remember per connection.
    *conn = reinterpret_cast<void *>(static_cast<uintptr_t>(service));
    return PF_KERN_SUCCESS;
}

pf_kern_return_t fake_call(void *conn, uint32_t selector, const void *in, size_t in_len, void *out,
                           size_t *out_len)
{
    const uint8_t *b = static_cast<const uint8_t *>(in);
    g_fake->calls.push_back({static_cast<uint64_t>(reinterpret_cast<uintptr_t>(conn)), selector,
                             b ? std::vector<uint8_t>(b, b + in_len) : std::vector<uint8_t>()});
    // Index of the call just recorded: with two scripted results, the third call has n = 2 and
    // gets success.
    size_t n = g_fake->calls.size() - 1;
    if (out && out_len) {
        // Cut to the caller's room: 8 output bytes into room for 4 copy 4 and set *out_len to 4.
        size_t k = std::min(*out_len, g_fake->output.size());
        if (k)
            std::memcpy(out, g_fake->output.data(), k);
        *out_len = k;
    }
    return n < g_fake->results.size() ? g_fake->results[n] : PF_KERN_SUCCESS;
}

void fake_close(void *)
{
    g_fake->closes++;
}

constexpr pf_user_client_provider kFake = {fake_open, fake_call, fake_close};

const pf_user_client_provider *g_provider = &kNull;

} // namespace

void pf_user_client_set_provider(const pf_user_client_provider *provider)
{
    g_provider = provider ? provider : &kNull;
}

void pf_user_client_set_fake(pf_user_client_fake *fake)
{
    // A connection opened on the fake reads g_fake until closed, so keep it set that long.
    g_fake = fake;
    g_provider = fake ? &kFake : &kNull;
}

pf_kern_return_t pf_user_client_open(uint64_t service, uint32_t type, pf_user_client_t **out)
{
    *out = nullptr;
    pf_user_client_t *c = new (std::nothrow) pf_user_client{g_provider, nullptr};
    if (!c)
        return pf_kern_errno(12);
    pf_kern_return_t kr = c->provider->open(service, type, &c->conn);
    // After a failed open the provider's close is not called.
    if (kr != PF_KERN_SUCCESS) {
        delete c;
        return kr;
    }
    *out = c;
    return PF_KERN_SUCCESS;
}

pf_kern_return_t pf_user_client_call(pf_user_client_t *conn, uint32_t selector, const void *in, size_t in_len,
                                     void *out, size_t *out_len)
{
    return conn->provider->call(conn->conn, selector, in, in_len, out, out_len);
}

void pf_user_client_close(pf_user_client_t *conn)
{
    if (!conn)
        return;
    conn->provider->close(conn->conn);
    delete conn;
}
