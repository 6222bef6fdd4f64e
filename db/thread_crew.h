#pragma once
// The threads of a group, started before its work is handed out: a group names its branches
// by how many there are ("<i>/<n>"), so it must know how many threads it has before the first
// branch begins. A thread the system refuses (a process limit) is done without: the group
// then has fewer connections, never a branch without a thread.

#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mig {

// SIGINT and SIGTERM wait while one lives, on the thread that made it and on the threads that
// thread starts meanwhile; one that came is let through when it ends.
class HeldInterruptions {
  public:
    HeldInterruptions();
    ~HeldInterruptions();
    HeldInterruptions(const HeldInterruptions&) = delete;
    HeldInterruptions& operator=(const HeldInterruptions&) = delete;

  private:
    sigset_t old_;
};

class ThreadCrew {
  public:
    // Starts up to `wanted` threads, which wait for run(). They never take an interruption:
    // only the run's own thread does, for it decides what is said.
    explicit ThreadCrew(size_t wanted);
    // Lets threads that were never given a job go, and waits for them.
    ~ThreadCrew();
    ThreadCrew(const ThreadCrew&) = delete;
    ThreadCrew& operator=(const ThreadCrew&) = delete;

    // The threads started, besides the caller's.
    size_t size() const { return threads_.size(); }
    // `job(i)` for i = 1 .. size() on the crew's threads and job(0) on this one; returns when
    // every one has ended. Once only. An exception thrown by a job goes on from here, after
    // all have ended.
    void run(const std::function<void(size_t)>& job);

  private:
    void wait(size_t index);

    std::mutex mu_;
    std::condition_variable go_;
    const std::function<void(size_t)>* job_ = nullptr;  // under mu_
    bool leave_ = false;                                // under mu_
    std::exception_ptr thrown_;                         // under mu_
    std::vector<std::thread> threads_;
};

}  // namespace mig
