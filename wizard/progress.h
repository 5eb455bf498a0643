// The percentage of a progress report of the disc library.
#pragma once

#include <cstdint>

// From the report's pointers to the total and the done byte counts: done * 100 / total,
// truncated. False when there is nothing sensible to show (no counts, or no total).
inline bool ProgressPercent(const void* total, const void* done, int32_t& percent) {
    if (total == nullptr || done == nullptr) {
        return false;
    }
    const int64_t all = *static_cast<const int64_t*>(total);
    if (all <= 0) {
        return false;
    }
    percent = static_cast<int32_t>(*static_cast<const int64_t*>(done) * 100 / all);
    return true;
}
