/*
 * Threads start at once but park in `wait` until `run` publishes a job pointer or the destructor
 * sets `leave_`, both under `mu_` and followed by a wake-up of all.
 */
#include "db/thread_crew.h"

#include <pthread.h>

#include <system_error>

namespace mig {

HeldInterruptions::HeldInterruptions() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &s, &old_);
}

HeldInterruptions::~HeldInterruptions() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

ThreadCrew::ThreadCrew(size_t wanted) {
    // A thread inherits the mask of the one that starts it.
    const HeldInterruptions held;
    // Reserved first, so that `emplace_back` never reallocates and the only system_error caught
    // below is a failed thread start.
    threads_.reserve(wanted);
    for (size_t i = 1; i <= wanted; ++i) {
        try {
            threads_.emplace_back([this, i] { wait(i); });
        } catch (const std::system_error&) {
            break;  // EAGAIN: the process or the user may start no more
        }
    }
}

void ThreadCrew::wait(size_t index) {
    const std::function<void(size_t)>* job = nullptr;
    {
        std::unique_lock<std::mutex> lock(mu_);
        // The predicate also covers a thread that gets here after the notify: it sees the job and
        // does not sleep.
        go_.wait(lock, [this] { return job_ != nullptr || leave_; });
        job = job_;
    }
    if (!job) return;
    try {
        (*job)(index);
    } catch (...) {
        const std::lock_guard<std::mutex> lock(mu_);
        if (!thrown_) thrown_ = std::current_exception();
    }
}

void ThreadCrew::run(const std::function<void(size_t)>& job) {
    {
        const std::lock_guard<std::mutex> lock(mu_);
        job_ = &job;
    }
    go_.notify_all();
    std::exception_ptr own;
    try {
        job(0);
    } catch (...) {
        // Kept until the joins are done: leaving now would end `job`'s lifetime while other
        // threads may still call it.
        own = std::current_exception();
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    // The caller's own exception wins over one from the crew.
    if (own) std::rethrow_exception(own);
    if (thrown_) std::rethrow_exception(thrown_);
}

ThreadCrew::~ThreadCrew() {
    {
        const std::lock_guard<std::mutex> lock(mu_);
        leave_ = true;
    }
    go_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

}  // namespace mig
