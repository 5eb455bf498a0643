// Positioned reads and writes that see a whole transfer through: interrupted calls are retried
// and short ones continued.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace disclib {

// Reads `out.size()` bytes from byte `offset` of `fd` on: the number read (fewer only where the
// file ends), or -1 with errno set.
ssize_t ReadFully(int fd, uint64_t offset, std::span<uint8_t> out);

// The same, with the bytes past the file's end set to zero: 0, or the errno of the failure.
int ReadPadded(int fd, uint64_t offset, std::span<uint8_t> out);

// Writes `data` at byte `offset` of `fd` on: the number written, all of them, or fewer with
// errno set (ENOSPC for a write that makes no progress).
size_t WriteFully(int fd, uint64_t offset, std::span<const uint8_t> data);

}  // namespace disclib
