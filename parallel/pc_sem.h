// Counting semaphore and the blocking stack of free worker numbers, the two
// primitives the library's threads hand work over with.
#pragma once

#include <pthread.h>

#include <cstdint>

struct Sem {
    int32_t count;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

int SemInit(Sem *sem, int32_t initial);
int SemAcquire(Sem *sem);
int SemRelease(Sem *sem);
int SemDestroy(Sem *sem);

struct SemStack {
    int32_t count;
    uint32_t capacity;
    int32_t *items;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

int SemStackInit(SemStack *stack, uint32_t capacity);
int SemStackPush(SemStack *stack, int32_t value);
int SemStackPop(SemStack *stack, int32_t *value);
int SemStackDestroy(SemStack *stack);
