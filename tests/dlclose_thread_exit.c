// SPDX-License-Identifier: MIT
/* A program that loads the library at run time, gives a thread a result
 * buffer, unloads the library while that thread lives, and lets the thread
 * end: the buffer's release at thread exit must not run unmapped code. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>

typedef const char *(*put_json_fn)(const char *, uint64_t);

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
static int stage; /* 1: the thread has its buffer; 2: the library is closed */
static put_json_fn put_json;

static void *worker(void *arg) {
    (void)arg;
    const char *doc = put_json("[1]", 3);
    pthread_mutex_lock(&lock);
    stage = 1;
    pthread_cond_broadcast(&cond);
    while (stage != 2) pthread_cond_wait(&cond, &lock);
    pthread_mutex_unlock(&lock);
    return (void *)doc;
}

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    *(void **)&put_json = dlsym(lib, "csv_tls_put_json");
    if (!put_json) return 1;
    pthread_t t;
    if (pthread_create(&t, NULL, worker, NULL) != 0) return 1;
    pthread_mutex_lock(&lock);
    while (stage != 1) pthread_cond_wait(&cond, &lock);
    pthread_mutex_unlock(&lock);
    dlclose(lib);
    pthread_mutex_lock(&lock);
    stage = 2;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&lock);
    void *doc;
    pthread_join(t, &doc);
    return doc ? 0 : 1;
}
