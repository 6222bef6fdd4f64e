// Preloaded into a process (LD_PRELOAD), refuses a new thread with EAGAIN while
// MIG_TEST_THREADS_ALLOWED threads it started are still running, as a container's process
// limit does; unset, it refuses none. Root is not held to RLIMIT_NPROC, so a test cannot rely on
// the limit itself.

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

std::atomic<long> running{0};

struct Start {
    void* (*fn)(void*);
    void* arg;
};

void* runCounted(void* p) {
    const Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    // Counted out before a join can return: the count is exact for whoever joined.
    struct Done {
        ~Done() { running.fetch_sub(1); }
    } done;
    return s.fn(s.arg);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    static const long allowed = [] {
        const char* v = std::getenv("MIG_TEST_THREADS_ALLOWED");
        return v ? std::strtol(v, nullptr, 10) : -1L;
    }();
    if (allowed < 0) return real(thread, attr, start, arg);
    if (running.fetch_add(1) >= allowed) {
        running.fetch_sub(1);
        return EAGAIN;
    }
    const int rc = real(thread, attr, runCounted, new Start{start, arg});
    if (rc != 0) running.fetch_sub(1);
    return rc;
}
