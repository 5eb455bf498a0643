// State that the library keeps for the whole process.
#pragma once

#include <atomic>
#include <cstdint>

namespace disclib {

struct LibraryState {
    std::atomic<bool> started{false};
    std::atomic<bool> fastToc{false};
    std::atomic<uint64_t> commands{0};
    // DISCLIB_DEBUG=1 explains skipped devices on stderr; 2 also traces every command.
    bool debug = false;
    bool traceCommands = false;

    static LibraryState& Get();
};

}  // namespace disclib
