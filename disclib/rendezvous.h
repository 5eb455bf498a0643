// A meeting point for threads that hand work to each other through atomics.
#pragma once

#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace disclib {

// Two threads that hand each other turns: a waiter looks, then spins for a while only where
// that cannot hold the other thread off, and otherwise sleeps until the state changes.
//
// Spinning pays where both threads run at once on two processors: a handover then costs the
// time the other needs to finish rather than a sleep and a wake-up (a futex call on each side
// and an interrupt to the other processor, which a virtual machine makes dear). It harms
// everywhere else: a thread spinning on the processor of the very thread it waits for takes
// the processor from it. So a waiter spins only while the other thread is awake and last ran
// on another processor, for kMostSpin at most, and only while the waits take less than that
// on the mean (a WRITE paced by a drive's speed leaves the other thread asleep in it for
// milliseconds now and then; spinning then would only burn a processor).
//
// The state that `ready` reads lives in sequentially consistent atomics; whoever changes it
// calls Changed(), which wakes the sleepers and makes no system call when there are none.
class Rendezvous {
public:
    static constexpr std::chrono::nanoseconds kMostSpin{100'000};

    template <typename Ready>
    void WaitUntil(Ready ready) {
        const Seat me = Here();
        if (ready()) {
            return;
        }
        const auto start = Clock::now();
        if (!Spin(ready, me, start)) {
            // `sleepers_` goes up before `ready` is looked at again under the lock, and
            // Changed() reads it after the state changed: either this thread sees the change
            // or Changed() sees the sleeper, and then it takes the lock, which it cannot get
            // between the look and the wait.
            std::unique_lock lock(mutex_);
            sleepers_.fetch_add(1);
            changed_.wait(lock, ready);
            sleepers_.fetch_sub(1);
        }
        // The waits' running mean, an eighth of the way to the last.
        const int64_t took = std::chrono::nanoseconds(Clock::now() - start).count();
        const int64_t mean = meanWaitNs_.load(std::memory_order_relaxed);
        meanWaitNs_.store(mean + (took - mean) / 8, std::memory_order_relaxed);
    }

    void Changed() {
        Here();
        if (sleepers_.load() > 0) {
            std::lock_guard lock(mutex_);
            changed_.notify_all();
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    // A thread (its tag, unique in the process) and where it last ran (its processor plus one;
    // 0: not known).
    struct Seat {
        uint32_t tag = 0;
        uint32_t cpu = 0;
    };

    static uint64_t Packed(Seat s) { return uint64_t{s.tag} << 32 | s.cpu; }
    static Seat Unpacked(uint64_t v) {
        return {static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
    }

    // Notes where the calling thread runs, in its entry (the first free one it finds).
    Seat Here() {
        static std::atomic<uint32_t> nextTag{1};
        thread_local const uint32_t tag = nextTag.fetch_add(1, std::memory_order_relaxed);
        const int cpu = sched_getcpu();
        const Seat me{tag, cpu >= 0 ? static_cast<uint32_t>(cpu) + 1 : 0};
        for (auto& w : where_) {
            uint64_t seen = w.load(std::memory_order_relaxed);
            if (Unpacked(seen).tag == tag) {
                w.store(Packed(me), std::memory_order_relaxed);
                return me;
            }
            if (seen == 0 && w.compare_exchange_strong(seen, Packed(me))) {
                return me;
            }
        }
        return {tag, 0};  // a third thread: never spins
    }

    // Whether the other thread is awake and last ran on another processor than `me`.
    bool OtherRunsElsewhere(Seat me) const {
        if (me.cpu == 0 || sleepers_.load(std::memory_order_relaxed) > 0) {
            return false;
        }
        for (const auto& w : where_) {
            const Seat other = Unpacked(w.load(std::memory_order_relaxed));
            if (other.tag != 0 && other.tag != me.tag) {
                return other.cpu != 0 && other.cpu != me.cpu;
            }
        }
        return false;
    }

    // Spins until `ready` while that may pay (see above): whether it became ready.
    template <typename Ready>
    bool Spin(Ready& ready, Seat me, Clock::time_point start) {
        if (meanWaitNs_.load(std::memory_order_relaxed) > kMostSpin.count()) {
            return false;
        }
        for (int i = 1; OtherRunsElsewhere(me); ++i) {
            if (ready()) {
                return true;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (i % 32 == 0 && Clock::now() - start > kMostSpin) {
                break;
            }
        }
        return ready();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> sleepers_{0};
    std::array<std::atomic<uint64_t>, 2> where_{};  // tag << 32 | processor + 1, per thread
    std::atomic<int64_t> meanWaitNs_{0};  // of the waits that did not find `ready` at once
};

}  // namespace disclib
