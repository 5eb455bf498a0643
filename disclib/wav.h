#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

namespace disclib {

inline constexpr uint16_t kWavFormatPcm = 1;
inline constexpr uint32_t kCdSampleRate = 44100;
inline constexpr uint16_t kCdChannels = 2;
inline constexpr uint16_t kCdBitsPerSample = 16;
inline constexpr uint32_t kCdFrameBytes = 4;  // one stereo 16-bit sample pair

struct WavInfo {
    uint16_t format = 0;  // 1 = PCM; for WAVE_FORMAT_EXTENSIBLE, the sub-format's code
    uint16_t channels = 0;
    uint32_t sampleRate = 0;
    uint16_t bitsPerSample = 0;
    uint64_t dataOffset = 0;  // file offset of the first sample byte
    uint64_t dataSize = 0;    // bytes of sample data actually present in the file
};

// Parses the RIFF/WAVE header of a file: walks the chunks (skipping unknown ones, honouring the
// pad byte of odd-sized chunks) to "fmt " and "data"; a data size that runs past the end of the
// file is cut to what the file holds. False with a one-line error naming the file otherwise.
bool ReadWavInfo(const std::filesystem::path& file, WavInfo& info, std::string& error);

// True for 16-bit stereo PCM at 44100 Hz, the only layout a CD track takes.
bool IsCdAudio(const WavInfo& info);

// The canonical 44-byte header of a 16-bit stereo 44100 Hz PCM file holding dataSize bytes.
// The RIFF size saturates at 0xFFFFFFFF for data sizes too large to describe.
std::array<uint8_t, 44> MakeCdWavHeader(uint32_t dataSize);

// Longest tone WriteToneWav accepts: the most whole sample frames a WAV size field can describe.
double MaxToneSeconds();

// Writes a sine tone in CD format (both channels), samples little-endian; amplitude 0..1.
// frequency must lie in (0, 22050] and seconds in (0, MaxToneSeconds()]; the sample count is
// seconds * 44100 rounded to nearest. A partly written file is removed on failure.
bool WriteToneWav(const std::filesystem::path& file, double frequency, double seconds,
                  double amplitude, std::string& error);

}  // namespace disclib
