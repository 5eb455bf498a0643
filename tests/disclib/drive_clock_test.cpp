// The speed model's clock: the time of each command added to the drive's own clock, the host's
// work and late wake-ups absorbed, a host that falls behind given at most a buffer to catch up.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "disclib/virtual/drive_clock.h"

using disclib::vdrive::DriveClock;
using Micros = DriveClock::Micros;

namespace {

TEST(DriveClockTest, CommandsEndWhereTheDrivesTimeGetsTo) {
    struct Arrival {
        Micros after;  // after the previous command's reply, or the start
        Micros work;
        bool continues = true;  // goes on where the run before ended
    };
    struct Case {
        const char* what;
        std::vector<Arrival> arrivals;
        Micros buffer;
        Micros end;  // the last reply, from the start
    };
    const Case cases[] = {
        {"a host that keeps up waits out only the drive's time",
         {{Micros(0), Micros(100)}, {Micros(30), Micros(100)}, {Micros(99), Micros(100)}},
         Micros(1000),
         Micros(300)},
        {"a host late by less than the buffer lasts loses nothing",
         {{Micros(0), Micros(100)},
          {Micros(250), Micros(100)},
          {Micros(0), Micros(100)},
          {Micros(0), Micros(100)}},
         Micros(1000),
         Micros(400)},
        {"a host later than the buffer lasts finds the drive waiting",
         {{Micros(0), Micros(100)}, {Micros(500), Micros(100)}, {Micros(0), Micros(100)}},
         Micros(200),
         Micros(600)},
        {"without a buffer every lateness counts",
         {{Micros(0), Micros(100)}, {Micros(7), Micros(100)}, {Micros(7), Micros(100)}},
         Micros(0),
         Micros(314)},
        {"a new run starts when it comes",
         {{Micros(0), Micros(100)}, {Micros(50), Micros(100), false}},
         Micros(1000),
         Micros(250)},
        {"work of no time ends at once", {{Micros(40), Micros(0)}}, Micros(1000), Micros(40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriveClock clock;
        const DriveClock::TimePoint start{std::chrono::hours(1)};
        DriveClock::TimePoint now = start;
        for (const Arrival& a : c.arrivals) {
            now += a.after;
            // A command whose time the drive had already made up answers at once.
            now = std::max(now, clock.Advance(now, a.work, c.buffer, a.continues));
        }
        EXPECT_EQ(std::chrono::duration_cast<Micros>(now - start).count(), c.end.count());
    }
}

TEST(DriveClockTest, BlocksTakeTheTimeOfTheirMediumsSpeedUnit) {
    struct Case {
        const char* what;
        uint64_t blocks;
        uint32_t kbps;
        bool cd;
        int64_t micros;
    };
    const Case cases[] = {
        // 1x CD: 75 blocks a second, whatever part of a block the host moves.
        {"CD 1x, a second", 75, 176, true, 1'002'272},
        {"CD 48x (8467 kB/s), a second of 3600 blocks", 3600, 8467, true, 1'000'023},
        {"CD 52x (9173 kB/s)", 3900, 9173, true, 999'978},
        // 1x DVD: 1,385,000 bytes a second of 2048-byte blocks.
        {"DVD 1x", 10000, 1385, false, 14'787'003},
        {"DVD 16x (22160 kB/s)", 10820, 22160, false, 999'971},
        // 1x BD: 4,495,500 bytes a second.
        {"BD 2x (8991 kB/s)", 4390, 8991, false, 999'968},
        {"no speed settled", 100, 0, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DriveClock::BlockTime(c.blocks, c.kbps, c.cd).count(), c.micros);
    }
    EXPECT_EQ(DriveClock::BufferTime(2048 * 1024, 8467).count(), 247'685);
}

}  // namespace
