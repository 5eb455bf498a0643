// How long to wait before asking a busy drive again.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace disclib {

// A drive busy with a long operation (a close, a format, a blank) may say how far it has come:
// the progress indication of its NOT READY sense, in 65536ths. From two such answers the time
// left follows; the next look comes after half of it, so that the looks close in on the end
// (each poll costs the host a wake-up and the drive a command) and the last one comes no later
// than the shortest wait after it. Without a progress that moves on, every wait is the
// shortest.
class BusyPoll {
public:
    using Clock = std::chrono::steady_clock;
    using Millis = std::chrono::milliseconds;

    BusyPoll(Millis shortest, Millis longest)
        : shortest_(shortest), longest_(std::max(shortest, longest)) {}

    // The wait after an answer at `now` saying `progress` (none: the drive did not say).
    Millis Next(Clock::time_point now, std::optional<uint16_t> progress) {
        if (!progress) {
            return shortest_;
        }
        if (!first_ || *progress < first_->progress) {
            first_ = Sample{now, *progress};  // the first, or the drive began anew
            return shortest_;
        }
        const double moved = *progress - first_->progress;
        const auto took = std::chrono::duration<double, std::milli>(now - first_->at).count();
        if (moved <= 0 || took <= 0) {
            return shortest_;
        }
        const double left = (65536.0 - *progress) * took / moved;
        const auto wait = Millis(static_cast<int64_t>(left / 2));
        return std::clamp(wait, shortest_, longest_);
    }

private:
    struct Sample {
        Clock::time_point at;
        uint16_t progress;
    };
    Millis shortest_;
    Millis longest_;
    std::optional<Sample> first_;
};

}  // namespace disclib
