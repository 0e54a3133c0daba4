// Thread creation for the parallel library, with a failure switch so tests
// can exercise the paths where a thread cannot be started.
#pragma once

#include <pthread.h>

// Attributes that make a new thread take the creating thread's scheduling
// policy and priority. 0 or an errno value.
int pc_thread_attr_init(pthread_attr_t *attr);

// pthread_create, unless the failure switch says this call must fail, in
// which case nothing is started and EAGAIN is returned.
int pc_thread_create(pthread_t *thread, const pthread_attr_t *attr,
                     void *(*fn)(void *), void *arg);

// Failure switch: after `n` more successful creations every creation fails;
// a negative n turns the switch off.
void pc_thread_fail_after(int n);
