#include "disclib/wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <span>
#include <string_view>
#include <vector>

namespace disclib {

namespace {

constexpr uint16_t kWavFormatExtensible = 0xFFFE;
constexpr uint32_t kFmtMinSize = 16;
constexpr uint32_t kFmtExtensibleSize = 40;
constexpr uint32_t kSubFormatOffset = 24;  // within an extensible "fmt " body
constexpr uint32_t kHeaderRiffPart = 36;   // header bytes counted by the RIFF size field

uint16_t Le16(std::span<const uint8_t> b) {
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t Le32(std::span<const uint8_t> b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void PutLe16(std::span<uint8_t> b, uint16_t v) {
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(std::span<uint8_t> b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

bool IdIs(std::span<const uint8_t> b, std::string_view id) {
    return std::memcmp(b.data(), id.data(), 4) == 0;
}

bool ReadAt(std::ifstream& in, uint64_t offset, std::span<uint8_t> out) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return static_cast<size_t>(in.gcount()) == out.size();
}

uint64_t MaxToneFrames() {
    // The data must fit a 32-bit chunk size, and the RIFF size (data + 36) as well.
    return (UINT32_MAX - kHeaderRiffPart) / kCdFrameBytes;
}

}  // namespace

bool ReadWavInfo(const std::filesystem::path& file, WavInfo& info, std::string& error) {
    const std::string name = file.string();
    std::error_code ec;
    const uintmax_t fileSize = std::filesystem::file_size(file, ec);
    if (ec) {
        error = name + ": " + ec.message();
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = name + ": cannot open for reading";
        return false;
    }
    std::array<uint8_t, 12> riff{};
    if (fileSize < riff.size() || !ReadAt(in, 0, riff)) {
        error = name + ": too short for a RIFF/WAVE header";
        return false;
    }
    if (!IdIs(std::span(riff).first(4), "RIFF") || !IdIs(std::span(riff).subspan(8, 4), "WAVE")) {
        error = name + ": not a RIFF/WAVE file";
        return false;
    }

    WavInfo result;
    bool haveFmt = false;
    uint64_t pos = riff.size();
    // Each step moves on by at least 8 bytes, so the walk ends within the file's size.
    while (pos + 8 <= fileSize) {
        std::array<uint8_t, 8> head{};
        if (!ReadAt(in, pos, head)) {
            error = name + ": read error in chunk header";
            return false;
        }
        const uint32_t size = Le32(std::span(head).subspan(4));
        const uint64_t body = pos + 8;
        if (IdIs(head, "fmt ") && !haveFmt) {
            if (size < kFmtMinSize) {
                error = name + ": fmt chunk too small (" + std::to_string(size) + " bytes)";
                return false;
            }
            if (body + size > fileSize) {
                error = name + ": fmt chunk runs past the end of the file";
                return false;
            }
            std::array<uint8_t, kFmtExtensibleSize> fmt{};
            const auto want = std::span(fmt).first(std::min<uint32_t>(size, kFmtExtensibleSize));
            if (!ReadAt(in, body, want)) {
                error = name + ": read error in fmt chunk";
                return false;
            }
            result.format = Le16(std::span(fmt).subspan(0));
            result.channels = Le16(std::span(fmt).subspan(2));
            result.sampleRate = Le32(std::span(fmt).subspan(4));
            result.bitsPerSample = Le16(std::span(fmt).subspan(14));
            if (result.format == kWavFormatExtensible && size >= kFmtExtensibleSize) {
                result.format = Le16(std::span(fmt).subspan(kSubFormatOffset));
            }
            haveFmt = true;
        } else if (IdIs(head, "data")) {
            if (!haveFmt) {
                error = name + ": data chunk comes before the fmt chunk";
                return false;
            }
            result.dataOffset = body;
            result.dataSize = std::min<uint64_t>(size, fileSize - body);
            info = result;
            return true;
        }
        pos = body + size + (size & 1u);
    }
    error = name + (haveFmt ? ": no data chunk" : ": no fmt chunk");
    return false;
}

bool IsCdAudio(const WavInfo& info) {
    return info.format == kWavFormatPcm && info.channels == kCdChannels &&
           info.sampleRate == kCdSampleRate && info.bitsPerSample == kCdBitsPerSample;
}

std::array<uint8_t, 44> MakeCdWavHeader(uint32_t dataSize) {
    std::array<uint8_t, 44> h{};
    const std::span<uint8_t> s(h);
    const uint64_t riffSize = uint64_t{kHeaderRiffPart} + dataSize + (dataSize & 1u);
    std::memcpy(h.data(), "RIFF", 4);
    PutLe32(s.subspan(4), static_cast<uint32_t>(std::min<uint64_t>(riffSize, UINT32_MAX)));
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    PutLe32(s.subspan(16), kFmtMinSize);
    PutLe16(s.subspan(20), kWavFormatPcm);
    PutLe16(s.subspan(22), kCdChannels);
    PutLe32(s.subspan(24), kCdSampleRate);
    PutLe32(s.subspan(28), kCdSampleRate * kCdFrameBytes);
    PutLe16(s.subspan(32), static_cast<uint16_t>(kCdFrameBytes));
    PutLe16(s.subspan(34), kCdBitsPerSample);
    std::memcpy(h.data() + 36, "data", 4);
    PutLe32(s.subspan(40), dataSize);
    return h;
}

double MaxToneSeconds() {
    return static_cast<double>(MaxToneFrames()) / kCdSampleRate;
}

bool WriteToneWav(const std::filesystem::path& file, double frequency, double seconds,
                  double amplitude, std::string& error) {
    const std::string name = file.string();
    const double nyquist = kCdSampleRate / 2.0;
    // Written as negated ranges so that NaN fails them too.
    if (!(frequency > 0 && frequency <= nyquist)) {
        error = name + ": frequency must be above 0 and at most 22050 Hz";
        return false;
    }
    if (!(seconds > 0 && seconds <= MaxToneSeconds())) {
        error = name + ": duration must be above 0 and at most " +
                std::to_string(static_cast<uint64_t>(MaxToneSeconds())) + " seconds";
        return false;
    }
    if (!(amplitude >= 0 && amplitude <= 1)) {
        error = name + ": amplitude must lie in 0..1";
        return false;
    }
    const auto frames = static_cast<uint64_t>(std::llround(seconds * kCdSampleRate));
    if (frames == 0) {
        error = name + ": duration is shorter than one sample";
        return false;
    }
    if (frames > MaxToneFrames()) {
        error = name + ": duration too long for a WAV file";
        return false;
    }

    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        error = name + ": cannot create file";
        return false;
    }
    const auto header = MakeCdWavHeader(static_cast<uint32_t>(frames * kCdFrameBytes));
    out.write(reinterpret_cast<const char*>(header.data()), header.size());

    constexpr uint64_t kChunkFrames = 4096;
    std::vector<uint8_t> buffer(kChunkFrames * kCdFrameBytes);
    const double peak = amplitude * INT16_MAX;
    for (uint64_t done = 0; done < frames && out;) {
        const uint64_t n = std::min(kChunkFrames, frames - done);
        for (uint64_t i = 0; i < n; ++i) {
            // Reduce to a fraction of a cycle first so the phase stays exact over long tones.
            const double cycles = frequency * static_cast<double>(done + i) / kCdSampleRate;
            const double phase = 2 * std::numbers::pi * (cycles - std::floor(cycles));
            const auto value = static_cast<int16_t>(std::lround(peak * std::sin(phase)));
            const auto bits = static_cast<uint16_t>(value);
            const std::span<uint8_t> frame(buffer.data() + i * kCdFrameBytes, kCdFrameBytes);
            PutLe16(frame.subspan(0), bits);
            PutLe16(frame.subspan(2), bits);
        }
        out.write(reinterpret_cast<const char*>(buffer.data()),
                  static_cast<std::streamsize>(n * kCdFrameBytes));
        done += n;
    }
    out.close();
    if (!out) {
        error = name + ": write failed";
        std::error_code ec;
        std::filesystem::remove(file, ec);
        return false;
    }
    return true;
}

}  // namespace disclib
