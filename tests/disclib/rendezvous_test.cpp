#include "disclib/rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace disclib {
namespace {

// Two threads hand a turn back and forth, each waiting for its own and passing it on, as the
// writing threads do. A lost wake-up leaves both waiting for good: the test then fails on the
// time limit of the test run.
TEST(RendezvousTest, TwoThreadsTakeTurnsWhetherTheOtherWaitsOrNot) {
    struct Case {
        const char* what;
        int64_t rounds;
        std::chrono::microseconds pause;  // how long a thread dawdles before it passes the turn
    };
    const Case cases[] = {
        {"turns passed at once", 20000, std::chrono::microseconds{0}},
        {"turns passed after the waiter went to sleep", 40, std::chrono::microseconds{1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rendezvous meet;
        std::atomic<int64_t> turn{0};
        const auto play = [&](int64_t side) {
            for (int64_t i = side; i < 2 * c.rounds; i += 2) {
                meet.WaitUntil([&] { return turn.load() == i; });
                if (c.pause.count() > 0) {
                    std::this_thread::sleep_for(c.pause);
                }
                turn.store(i + 1);
                meet.Changed();
            }
        };
        std::thread other(play, 1);
        play(0);
        other.join();
        EXPECT_EQ(turn.load(), 2 * c.rounds);
    }
}

// A waiter returns only once what it waits for holds, also when that takes a while and the
// waiter has gone to sleep.
TEST(RendezvousTest, AWaiterReturnsOnlyWhenReady) {
    Rendezvous meet;
    std::atomic<bool> ready{false};
    const auto delay = std::chrono::milliseconds(2);
    const auto start = std::chrono::steady_clock::now();
    std::thread setter([&] {
        std::this_thread::sleep_for(delay);
        ready.store(true);
        meet.Changed();
    });
    meet.WaitUntil([&] { return ready.load(); });
    const auto waited = std::chrono::steady_clock::now() - start;
    setter.join();
    EXPECT_TRUE(ready.load());
    EXPECT_GE(waited, delay);
}

}  // namespace
}  // namespace disclib
