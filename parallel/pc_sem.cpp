/*
 * Builds a counting semaphore and a bounded last-in, first-out stack of integers, each from a
 * mutex, a condition variable and a count. Taking waits while the count isn't positive; giving
 * raises it and wakes the waiters when it was zero. Init must succeed before any other call, and
 * Destroy needs every thread to be done with the object.
 */
#include "parallel/pc_sem.h"

#include <cstdio>
#include <cstdlib>

namespace {
int fail(const char *msg)
{
    fputs(msg, stderr);
    return -1;
}
} // namespace

int SemInit(Sem *sem, int32_t initial)
{
    sem->count = initial;
    if (pthread_mutex_init(&sem->mutex, nullptr) != 0)
        return fail("SemInit: pthread_mutex_init failed\n");
    if (pthread_cond_init(&sem->cond, nullptr) != 0) {
        // The mutex is undone here because a failed init leaves nothing for SemDestroy to clean
        // up.
        pthread_mutex_destroy(&sem->mutex);
        return fail("SemInit: pthread_cond_init failed\n");
    }
    return 0;
}

int SemAcquire(Sem *sem)
{
    if (pthread_mutex_lock(&sem->mutex) != 0)
        return fail("SemAcquire: pthread_mutex_lock failed\n");
    // The test is repeated after each wake: waits can end spuriously, and a broadcast may wake
    // more threads than there are units.
    while (sem->count <= 0) {
        if (pthread_cond_wait(&sem->cond, &sem->mutex) != 0) {
            pthread_mutex_unlock(&sem->mutex);
            return fail("SemAcquire: pthread_cond_wait failed\n");
        }
    }
    sem->count--;
    if (pthread_mutex_unlock(&sem->mutex) != 0)
        return fail("SemAcquire: pthread_mutex_unlock failed\n");
    return 0;
}

int SemRelease(Sem *sem)
{
    if (pthread_mutex_lock(&sem->mutex) != 0)
        return fail("SemRelease: pthread_mutex_lock failed\n");
    // Only the step from 0 to 1 wakes anyone, so it has to be a broadcast. With two waiters and
    // two quick releases, the second release may see a count of 1 and send nothing, so the first
    // must have woken both.
    bool wake = sem->count == 0;
    sem->count++;
    if (wake && pthread_cond_broadcast(&sem->cond) != 0) {
        pthread_mutex_unlock(&sem->mutex);
        return fail("SemRelease: pthread_cond_broadcast failed\n");
    }
    if (pthread_mutex_unlock(&sem->mutex) != 0)
        return fail("SemRelease: pthread_mutex_unlock failed\n");
    return 0;
}

int SemDestroy(Sem *sem)
{
    if (pthread_mutex_destroy(&sem->mutex) != 0)
        return -1;
    return pthread_cond_destroy(&sem->cond) == 0 ? 0 : -1;
}

int SemStackInit(SemStack *stack, uint32_t capacity)
{
    stack->count = 0;
    stack->capacity = capacity;
    // malloc(0) may return null, so a capacity of 0 still asks for one item and null keeps meaning
    // failure.
    stack->items = static_cast<int32_t *>(malloc(sizeof(int32_t) * (capacity ? capacity : 1)));
    if (!stack->items)
        return fail("SemStackInit: malloc failed\n");
    if (pthread_mutex_init(&stack->mutex, nullptr) != 0) {
        free(stack->items);
        stack->items = nullptr;
        return fail("SemStackInit: pthread_mutex_init failed\n");
    }
    if (pthread_cond_init(&stack->cond, nullptr) != 0) {
        pthread_mutex_destroy(&stack->mutex);
        free(stack->items);
        stack->items = nullptr;
        return fail("SemStackInit: pthread_cond_init failed\n");
    }
    return 0;
}

int SemStackPush(SemStack *stack, int32_t value)
{
    if (pthread_mutex_lock(&stack->mutex) != 0)
        return fail("SemStackPush: pthread_mutex_lock failed\n");
    // A full stack is an error, not a wait: with capacity 4, a fifth push without a pop returns
    // -1.
    if (stack->count >= static_cast<int32_t>(stack->capacity)) {
        pthread_mutex_unlock(&stack->mutex);
        return fail("SemStackPush: stack is full\n");
    }
    bool wake = stack->count == 0;
    stack->items[stack->count++] = value;
    if (wake && pthread_cond_broadcast(&stack->cond) != 0) {
        pthread_mutex_unlock(&stack->mutex);
        return fail("SemStackPush: pthread_cond_broadcast failed\n");
    }
    if (pthread_mutex_unlock(&stack->mutex) != 0)
        return fail("SemStackPush: pthread_mutex_unlock failed\n");
    return 0;
}

int SemStackPop(SemStack *stack, int32_t *value)
{
    if (pthread_mutex_lock(&stack->mutex) != 0)
        return fail("SemStackPop: pthread_mutex_lock failed\n");
    // Blocks while the stack is empty. After pushes of 1 and then 2, the first pop gives 2.
    while (stack->count <= 0) {
        if (pthread_cond_wait(&stack->cond, &stack->mutex) != 0) {
            pthread_mutex_unlock(&stack->mutex);
            return fail("SemStackPop: pthread_cond_wait failed\n");
        }
    }
    *value = stack->items[--stack->count];
    if (pthread_mutex_unlock(&stack->mutex) != 0)
        return fail("SemStackPop: pthread_mutex_unlock failed\n");
    return 0;
}

int SemStackDestroy(SemStack *stack)
{
    int rc = 0;
    if (pthread_mutex_destroy(&stack->mutex) != 0)
        rc = -1;
    else if (pthread_cond_destroy(&stack->cond) != 0)
        rc = -1;
    free(stack->items);
    stack->items = nullptr;
    return rc;
}
