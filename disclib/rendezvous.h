// A meeting point for threads that hand work to each other through atomics.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace disclib {

// Threads on different processors that wait for each other for a few microseconds at a time.
// A waiting thread spins for a short while before it sleeps: the other thread usually moves on
// within that time, and putting a thread to sleep and waking it (a system call on each side and
// an interrupt to the other processor, costly in a virtual machine) costs more than the wait.
// The state that `ready` reads lives in sequentially consistent atomics; whoever changes it
// calls Changed(), which wakes the sleepers and makes no system call when there are none.
class Rendezvous {
public:
    template <typename Ready>
    void WaitUntil(Ready ready) {
        const auto giveUp = std::chrono::steady_clock::now() + kSpin;
        for (unsigned i = 1;; ++i) {
            if (ready()) {
                return;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (i % 64 == 0 && std::chrono::steady_clock::now() > giveUp) {
                break;
            }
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

    // How long a waiter spins before it sleeps.
    static constexpr std::chrono::microseconds kSpin{200};

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> sleepers_{0};
};

}  // namespace disclib
