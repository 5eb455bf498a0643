// Big-endian field access for SCSI buffers, and bounded text copies into fixed fields.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace disclib {

inline uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t Be24(const uint8_t* p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}
inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void PutBe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutBe24(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Copies text into a fixed field of `size` bytes, cutting it to size - 1 characters and always
// terminating it. A null or empty field is left alone.
inline void CopyText(char* field, size_t size, std::string_view text) {
    if (field == nullptr || size == 0) {
        return;
    }
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// SCSI identification text: printable ASCII, trailing blanks removed.
inline std::string_view TrimScsiText(std::span<const uint8_t> bytes, char* scratch) {
    size_t n = 0;
    for (uint8_t b : bytes) {
        scratch[n++] = (b >= 0x20 && b < 0x7F) ? static_cast<char>(b) : ' ';
    }
    while (n > 0 && scratch[n - 1] == ' ') {
        --n;
    }
    return {scratch, n};
}

// CD addressing: 75 frames a second; LBA 0 is MSF 00:02:00.
constexpr int32_t kMsfFramesPerSecond = 75;
constexpr int32_t kMsfOffset = 150;
inline void LbaToMsf(int32_t lba, uint8_t msf[3]) {
    int32_t f = lba + kMsfOffset;
    if (f < 0) {
        f += 450000;  // negative addresses wrap into the lead-in's 90:00:00 range
    }
    msf[0] = static_cast<uint8_t>(f / (60 * kMsfFramesPerSecond));
    msf[1] = static_cast<uint8_t>((f / kMsfFramesPerSecond) % 60);
    msf[2] = static_cast<uint8_t>(f % kMsfFramesPerSecond);
}
inline int32_t MsfToLba(uint8_t m, uint8_t s, uint8_t f) {
    int32_t lba = (m * 60 + s) * kMsfFramesPerSecond + f - kMsfOffset;
    if (m >= 90) {
        lba -= 450000;
    }
    return lba;
}

}  // namespace disclib
