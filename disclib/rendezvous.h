// A meeting point for threads that hand work to each other through atomics.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace disclib {

// Two threads that hand each other turns: a waiter looks once and otherwise sleeps until the
// state changes. It does not spin: the two threads often share a processor with each other and
// with the rest of the machine (a drive's own process, other programs), and a thread spinning
// for its turn takes the processor from the very thread it waits for; a handover then costs a
// sleep and a wake-up (a futex call on each side), which is small beside the WRITE each turn
// sends. The state that `ready` reads lives in sequentially consistent atomics; whoever changes
// it calls Changed(), which wakes the sleepers and makes no system call when there are none.
class Rendezvous {
public:
    template <typename Ready>
    void WaitUntil(Ready ready) {
        if (ready()) {
            return;
        }
        // `sleepers_` goes up before `ready` is looked at again under the lock, and Changed()
        // reads it after the state changed: either this thread sees the change or Changed()
        // sees the sleeper, and then it takes the lock, which it cannot get between the look
        // and the wait.
        std::unique_lock lock(mutex_);
        sleepers_.fetch_add(1);
        changed_.wait(lock, ready);
        sleepers_.fetch_sub(1);
    }

    void Changed() {
        if (sleepers_.load() > 0) {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> sleepers_{0};
};

}  // namespace disclib
