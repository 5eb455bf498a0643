// Threads and the objects they share: critical sections, named manual-reset events, and
// worker threads that run free once started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {

class CriticalSection {
public:
    void Enter() { mutex_.lock(); }
    void Leave() { mutex_.unlock(); }
    // For std::lock_guard.
    void lock() { Enter(); }
    void unlock() { Leave(); }

private:
    std::mutex mutex_;
};

// Stays signalled once set, until reset.
class ManualResetEvent {
public:
    explicit ManualResetEvent(bool signalled = false) : signalled_(signalled) {}
    void Set();
    void Reset();
    bool IsSet() const;
    void Wait() const;
    // False when the time ran out first.
    bool WaitFor(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool signalled_;
};

// The event of that name in this process: created (not signalled unless `signalled`) when no
// one holds it, else the existing one.
std::shared_ptr<ManualResetEvent> CreateNamedEvent(const std::string& name, bool signalled = false);

// Starts a worker that runs `work` and ends with it; nobody waits for it while the program
// runs.
bool BeginThread(std::function<uint32_t()> work);
// Waits until every worker started with BeginThread has ended: the program's last act, after
// its windows are gone, so that no worker outlives what it uses. Workers never wait for a
// window that is gone, so this cannot hang on one.
void WaitForWorkers();

}  // namespace platform
