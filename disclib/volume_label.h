#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>
namespace disclib {
// Reads `count` consecutive 2048-byte blocks, the first at `block` counted from the start of
// the data track, into `out` (count * 2048 bytes). Returns false when they cannot be read.
using BlockReader = std::function<bool(uint32_t block, uint32_t count, std::span<uint8_t> out)>;
// The volume label of the file system on a data track: the Joliet volume identifier when a
// Joliet supplementary volume descriptor is present and its label is not blank, else the
// ISO 9660 primary volume identifier when not blank, else the UDF logical volume identifier.
// UTF-8, trailing blanks (and NULs) removed; empty when there is none or nothing can be read.
std::string ReadVolumeLabel(const BlockReader& read);
}  // namespace disclib
