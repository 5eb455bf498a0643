// The time a drive keeps while its mechanism works, under the speed model.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace disclib::vdrive {

// Each command adds the time the mechanism needs for it to the drive's own clock, and ends when
// the real clock gets there: the drive runs at its speed from the start of a run of reads or
// writes, not command by command, so the host's own work between commands and each wake-up's
// lateness are absorbed while the host keeps up. A host that falls behind in the middle of a run
// finds the drive working on from its buffer: it may catch up at its own pace by at most what the
// buffer holds (a drive takes data into its buffer as fast as the host sends it, and reads ahead
// into it); further behind, the buffer ran dry and the drive waited. A command that does not
// continue the run (another place on the disc, reads after writes) starts a new run from now.
class DriveClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Micros = std::chrono::microseconds;

    // When a command that takes `work` of the mechanism's time, arriving at `now`, ends;
    // `buffer` is how long the drive's buffer lasts at the speed of this work, `continues`
    // whether it goes on where the run of the command before ended.
    TimePoint Advance(TimePoint now, Micros work, Micros buffer, bool continues) {
        const TimePoint from = at_ && continues ? std::max(*at_, now - buffer) : now;
        at_ = from + work;
        return *at_;
    }

    // The time `blocks` blocks take at `kbps` (kB/s, 1000 bytes): a CD passes 75 blocks a second
    // at 1x (176.4 kB/s), each block counted as the 2352 bytes it is on the disc whatever part
    // of it the host moves; DVD (1x 1385 kB/s) and BD (1x 4495.5 kB/s) move 2048-byte blocks.
    static Micros BlockTime(uint64_t blocks, uint32_t kbps, bool cd) {
        if (kbps == 0) {
            return Micros(0);
        }
        const uint64_t bytes = blocks * (cd ? 2352 : 2048);
        return Micros(bytes * 1000 / kbps);
    }

    // How long a buffer of `bytes` lasts at `kbps`.
    static Micros BufferTime(uint64_t bytes, uint32_t kbps) {
        return kbps == 0 ? Micros(0) : Micros(bytes * 1000 / kbps);
    }

private:
    std::optional<TimePoint> at_;  // where the drive's clock stands; none before the first work
};

}  // namespace disclib::vdrive
