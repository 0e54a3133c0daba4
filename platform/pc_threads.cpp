/*
 * Wraps thread attribute setup and thread creation, and keeps one process-wide atomic budget that
 * can make creations fail on demand.
 */
#include "platform/pc_threads.h"

#include <cerrno>

#include <atomic>

namespace {
std::atomic<int> g_budget{-1};
}

int pc_thread_attr_init(pthread_attr_t *attr)
{
    int rc = pthread_attr_init(attr);
    if (rc != 0)
        return rc;
    rc = pthread_attr_setinheritsched(attr, PTHREAD_INHERIT_SCHED);
    if (rc != 0)
        pthread_attr_destroy(attr);
    return rc;
}

int pc_thread_create(pthread_t *thread, const pthread_attr_t *attr,
                     void *(*fn)(void *), void *arg)
{
    int b = g_budget.load();
    // A failed exchange reloads b, so each pass tests a fresh value: after
    // pc_thread_fail_after(2), two calls reach pthread_create and the third returns EAGAIN.
    while (b >= 0) {
        if (b == 0)
            return EAGAIN;
        if (g_budget.compare_exchange_weak(b, b - 1))
            break;
    }
    return pthread_create(thread, attr, fn, arg);
}

void pc_thread_fail_after(int n)
{
    g_budget.store(n < 0 ? -1 : n);
}
