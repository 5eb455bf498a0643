#include "disclib/busy_poll.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace disclib {
namespace {

using Millis = std::chrono::milliseconds;

// The wait after each answer of a busy drive: at what time it came (ms from the first) and the
// progress it told, if any. Waits of 10 ms at least, a second at most.
TEST(BusyPollTest, WaitsHalfTheTimeLeftOnceTheProgressMoves) {
    struct Answer {
        int64_t atMs;
        std::optional<uint16_t> progress;
    };
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        int64_t lastWaitMs;
    };
    const Case cases[] = {
        {"no progress told", {{0, std::nullopt}, {10, std::nullopt}}, 10},
        {"one answer: no pace yet", {{0, 1000}}, 10},
        // Half way in 400 ms: 400 ms left, the next look in 200.
        {"half way", {{0, 0}, {400, 32768}}, 200},
        // A sixteenth left after 1500 ms from the first answer at 0: 100 ms left.
        {"nearly done", {{0, 0}, {1500, 61440}}, 50},
        {"the end itself: the shortest wait", {{0, 0}, {1000, 65535}}, 10},
        {"a long operation: a second at most", {{0, 0}, {100, 100}}, 1000},
        {"progress that stands still", {{0, 500}, {300, 500}}, 10},
        // The drive began anew: its pace is learned again from that answer on.
        {"progress that went back", {{0, 30000}, {100, 40000}, {200, 1000}}, 10},
        // Over the whole: 32768 in 200 ms (the last 100 ms alone would say 2768).
        {"the pace from the first answer on", {{0, 0}, {100, 30000}, {200, 32768}}, 100},
        {"the progress told again after none", {{0, 0}, {50, std::nullopt}, {200, 16384}}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BusyPoll poll(Millis(10), Millis(1000));
        const auto start = BusyPoll::Clock::time_point{} + std::chrono::hours(1);
        Millis wait{-1};
        for (const Answer& a : c.answers) {
            wait = poll.Next(start + Millis(a.atMs), a.progress);
        }
        EXPECT_EQ(wait.count(), c.lastWaitMs);
    }
}

// A transport whose shortest wait is longer than a second (a real drive polled once a second)
// keeps it whatever the progress says.
TEST(BusyPollTest, TheShortestWaitBoundsTheLongest) {
    BusyPoll poll(Millis(1000), Millis(1000));
    const auto start = BusyPoll::Clock::time_point{};
    EXPECT_EQ(poll.Next(start, 0).count(), 1000);
    EXPECT_EQ(poll.Next(start + Millis(100), 60000).count(), 1000);
}

}  // namespace
}  // namespace disclib
