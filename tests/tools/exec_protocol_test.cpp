#include "preload/exec_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace vdrive_exec {
namespace {

// A program and a server handing commands over a region as the adapter and the drive server
// do: post, wait for the answer; wait for a post, answer. A lost wake-up leaves one side asleep
// on its futex for good (the waits here have no time limit): the test then fails on the time
// limit of the test run. Each side spins, sleeps, or is woken depending on where the other
// runs and how long it dawdles; the cases make each of those happen.
TEST(ExecRegionTest, CommandsAndAnswersAlternateWhetherTheOtherSpinsSleepsOrDawdles) {
    struct Case {
        const char* what;
        uint32_t commands;
        std::chrono::microseconds programPause;  // before each post
        std::chrono::microseconds serverPause;   // before each answer
    };
    const Case cases[] = {
        {"back to back", 20000, std::chrono::microseconds{0}, std::chrono::microseconds{0}},
        {"the program dawdles past the server's spin", 200, std::chrono::microseconds{100},
         std::chrono::microseconds{0}},
        {"the server dawdles past the program's spin", 200, std::chrono::microseconds{0},
         std::chrono::microseconds{100}},
        {"both dawdle", 100, std::chrono::microseconds{60}, std::chrono::microseconds{60}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto ring = std::make_unique<Ring>();
        uint32_t seen = 0;      // the server's count of commands taken
        uint32_t served = 0;    // what it answered, in order
        bool inOrder = true;
        std::thread server([&] {
            uint32_t self = RunningOn();
            ring->serverAwake.store(self);
            while (seen < c.commands) {
                const uint32_t posted = ring->posted.load(std::memory_order_acquire);
                if (posted == seen) {
                    if (!SpinWhile(ring->posted, seen, ring->programAwake, self)) {
                        SleepOnWord(ring->posted, seen, ring->serverAwake, self, 0);
                    }
                    continue;
                }
                inOrder = inOrder && posted == seen + 1 && ring->request.cdb[0] == (posted & 0xFF);
                seen = posted;
                std::this_thread::sleep_for(c.serverPause);
                ring->reply.transferred = posted;
                served = posted;
                Publish(ring->answered, posted, ring->programAwake);
            }
        });
        uint32_t self = RunningOn();
        ring->programAwake.store(self);
        bool answeredRight = true;
        for (uint32_t turn = 1; turn <= c.commands; ++turn) {
            std::this_thread::sleep_for(c.programPause);
            ring->request.cdb[0] = static_cast<uint8_t>(turn);
            Publish(ring->posted, turn, ring->serverAwake);
            for (uint32_t a; (a = ring->answered.load(std::memory_order_acquire)) != turn;) {
                if (!SpinWhile(ring->answered, a, ring->serverAwake, self)) {
                    SleepOnWord(ring->answered, a, ring->programAwake, self, 0);
                }
            }
            answeredRight = answeredRight && ring->reply.transferred == turn;
        }
        server.join();
        EXPECT_TRUE(inOrder);
        EXPECT_TRUE(answeredRight);
        EXPECT_EQ(served, c.commands);
    }
}

}  // namespace
}  // namespace vdrive_exec
