// Preloaded into a child interpreter by the Python tests: while QOV_TEST_THREAD_START_DELAY_MS
// names a positive number, every thread the process starts sleeps that long before it runs, so a
// test can catch a submitted operation while it is still running.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static create_fn real_create;

__attribute__((constructor)) static void find_real_create(void) {
    real_create = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
}

struct late_start {
    void* (*routine)(void*);
    void* arg;
    long delay_ms;
};

static void* start_late(void* p) {
    struct late_start start = *(struct late_start*)p;
    free(p);
    struct timespec left = {start.delay_ms / 1000, (start.delay_ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return start.routine(start.arg);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
    const char* text = getenv("QOV_TEST_THREAD_START_DELAY_MS");
    const long delay_ms = text != NULL ? atol(text) : 0;
    if (delay_ms <= 0) return real_create(thread, attr, routine, arg);
    struct late_start* start = malloc(sizeof *start);
    if (start == NULL) return EAGAIN;
    start->routine = routine;
    start->arg = arg;
    start->delay_ms = delay_ms;
    const int rc = real_create(thread, attr, start_late, start);
    if (rc != 0) free(start);
    return rc;
}
