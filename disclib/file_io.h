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

// `count` pieces of `size` bytes each, `stride` bytes apart from `first` on, that stand for
// consecutive bytes of a file: a file's blocks laid out in larger records, as the user data of
// raw sectors. One call moves them all (readv/writev style), without a copy in between.
template <typename Byte>
struct Pieces {
    Byte* first = nullptr;
    size_t size = 0;
    size_t stride = 0;
    size_t count = 0;

    size_t Bytes() const { return size * count; }
};

// ReadPadded into pieces: they take the file's bytes from `offset` on in turn, zeros past its
// end.
int ReadPieces(int fd, uint64_t offset, Pieces<uint8_t> out);

// WriteFully from pieces: their bytes go to the file from `offset` on in turn.
size_t WritePieces(int fd, uint64_t offset, Pieces<const uint8_t> data);
// The same after the bytes of `head`, in the same calls.
size_t WritePieces(int fd, uint64_t offset, std::span<const uint8_t> head,
                   Pieces<const uint8_t> data);

}  // namespace disclib
