// `vdrive exec`: a program run with virtual drives present as device paths.
#pragma once

#include <filesystem>

namespace vdrive_tool {

// vdrive exec NAME[,NAME2...] [--as PATH[,PATH2...]] -- PROGRAM ARGS...
// `argv[first]` is the first argument after "exec". Returns PROGRAM's exit status (128 + the
// signal that ended it), 2 for a command line that cannot be understood, 1 when the drives
// cannot be served and 126/127 when PROGRAM cannot be started.
int Exec(const std::filesystem::path& root, int argc, char** argv, int first);

}  // namespace vdrive_tool
