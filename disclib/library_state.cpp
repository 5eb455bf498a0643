/*
 * Returns the one LibraryState for the process and reads DISCLIB_DEBUG once: level 1 sets debug,
 * and 2 or more also sets traceCommands.
 */
#include "disclib/library_state.h"

#include <cstdlib>

namespace disclib {

LibraryState& LibraryState::Get() {
    static LibraryState state;
    static const bool configured = [] {
        const char* level = std::getenv("DISCLIB_DEBUG");
        const int n = level != nullptr ? std::atoi(level) : 0;
        state.debug = n >= 1;
        state.traceCommands = n >= 2;
        return true;
    }();
    (void)configured;
    return state;
}

}  // namespace disclib
