// The volume label reader, fed a disc image. Only a few blocks of an image matter to it (the
// descriptors from block 16 on, the UDF anchor at 256 and the descriptor sequence it names),
// so the input is an image folded small: its 2048-byte blocks stand for blocks 16, 17, ... and
// repeat from there (block b reads input block (b - 16) mod n); blocks 0-15 are zeros. A seed
// places each descriptor where its block folds to.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "disclib/volume_label.h"
#include "fuzz/fuzz_support.h"

namespace {
constexpr size_t kBlock = 2048;
constexpr uint32_t kFirst = 16;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A partial last block reads as if completed with zeros.
    const size_t blocks = (size + kBlock - 1) / kBlock;
    const disclib::BlockReader read = [&](uint32_t block, uint32_t count, std::span<uint8_t> out) {
        if (out.size() != size_t{count} * kBlock) {
            fuzz::Fail("a read asks for whole blocks");
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t b = uint64_t{block} + i;
            uint8_t* to = out.data() + size_t{i} * kBlock;
            std::memset(to, 0, kBlock);
            if (b < kFirst) {
                continue;
            }
            if (blocks == 0) {
                return false;
            }
            const size_t from = static_cast<size_t>((b - kFirst) % blocks) * kBlock;
            std::memcpy(to, data + from, std::min(kBlock, size - from));
        }
        return true;
    };
    const std::string label = disclib::ReadVolumeLabel(read);
    // Labels go into file names and the interface: no control characters, no trailing blank.
    for (char c : label) {
        if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7F) {
            fuzz::Fail("a label holds no control characters");
        }
    }
    if (!label.empty() && label.back() == ' ') {
        fuzz::Fail("a label has no trailing blank");
    }
    return 0;
}
