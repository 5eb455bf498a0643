/*
 * Events are a mutex-guarded flag with a condition variable, named events live in a process-wide
 * map of weak references, and detached workers are counted so the program can wait for them at
 * exit. Waits test the flag under the lock, so a Set made before a wait is not missed.
 */
#include "platform/sync.h"

#include <map>
#include <thread>

namespace platform {

void ManualResetEvent::Set() {
    std::lock_guard lock(mutex_);
    signalled_ = true;
    cv_.notify_all();
}

void ManualResetEvent::Reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

bool ManualResetEvent::IsSet() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

void ManualResetEvent::Wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return signalled_; });
}

bool ManualResetEvent::WaitFor(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return signalled_; });
}

std::shared_ptr<ManualResetEvent> CreateNamedEvent(const std::string& name, bool signalled) {
    static std::mutex mutex;
    static std::map<std::string, std::weak_ptr<ManualResetEvent>> events;
    std::lock_guard lock(mutex);
    // A new name gets an empty weak reference here; once every holder has let an event go, the
    // same name yields a fresh event.
    if (auto existing = events[name].lock()) {
        return existing;
    }
    auto event = std::make_shared<ManualResetEvent>(signalled);
    events[name] = event;
    return event;
}

namespace {
std::mutex gWorkersMutex;
std::condition_variable gWorkersDone;
int gWorkers = 0;
}  // namespace

bool BeginThread(std::function<uint32_t()> work) {
    {
        std::lock_guard lock(gWorkersMutex);
        // Counted before the thread starts, so a WaitForWorkers that follows cannot miss this
        // worker.
        ++gWorkers;
    }
    std::thread worker([w = std::move(work)] {
        w();
        std::lock_guard lock(gWorkersMutex);
        --gWorkers;
        gWorkersDone.notify_all();
    });
    worker.detach();
    return true;
}

void WaitForWorkers() {
    std::unique_lock lock(gWorkersMutex);
    gWorkersDone.wait(lock, [] { return gWorkers == 0; });
}

}  // namespace platform
