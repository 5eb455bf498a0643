#include "disclib/wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace disclib {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<uint8_t>;

void AppendText(Bytes& b, std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
}

void AppendLe16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void AppendLe32(Bytes& b, uint32_t v) {
    AppendLe16(b, static_cast<uint16_t>(v));
    AppendLe16(b, static_cast<uint16_t>(v >> 16));
}

uint32_t Le32At(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

// A chunk with its declared size; odd bodies get the pad byte RIFF requires.
Bytes Chunk(std::string_view id, const Bytes& body, uint32_t declared) {
    Bytes b;
    AppendText(b, id);
    AppendLe32(b, declared);
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() % 2 != 0) {
        b.push_back(0xEE);  // not zero, so a reader that takes it as data is caught
    }
    return b;
}

Bytes Chunk(std::string_view id, const Bytes& body) {
    return Chunk(id, body, static_cast<uint32_t>(body.size()));
}

Bytes FmtBody(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
    Bytes b;
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    AppendLe16(b, format);
    AppendLe16(b, channels);
    AppendLe32(b, rate);
    AppendLe32(b, rate * align);
    AppendLe16(b, align);
    AppendLe16(b, bits);
    return b;
}

Bytes CdFmt() {
    return Chunk("fmt ", FmtBody(1, 2, 44100, 16));
}

Bytes Riff(const std::vector<Bytes>& chunks) {
    Bytes body;
    AppendText(body, "WAVE");
    for (const Bytes& c : chunks) {
        body.insert(body.end(), c.begin(), c.end());
    }
    Bytes b;
    AppendText(b, "RIFF");
    AppendLe32(b, static_cast<uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

class WavTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "wav_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path Write(const std::string& name, const Bytes& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << path;
        return path;
    }

    static Bytes ReadAll(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path dir_;
};

TEST_F(WavTest, CdHeaderDescribesCdAudioAndReadsBack) {
    const auto header = MakeCdWavHeader(8);
    Bytes bytes(header.begin(), header.end());
    EXPECT_EQ(Le32At(bytes, 4), 36u + 8u) << "RIFF size";
    EXPECT_EQ(Le32At(bytes, 28), 44100u * 4u) << "byte rate";
    EXPECT_EQ(bytes[32], 4) << "block align";
    bytes.resize(bytes.size() + 8, 0x11);

    WavInfo info;
    std::string error;
    ASSERT_TRUE(ReadWavInfo(Write("cd.wav", bytes), info, error)) << error;
    EXPECT_TRUE(IsCdAudio(info));
    EXPECT_EQ(info.dataOffset, 44u);
    EXPECT_EQ(info.dataSize, 8u);
}

TEST(WavHeader, RiffSizeCountsPadByteAndSaturates) {
    struct Case {
        uint32_t dataSize;
        uint32_t riffSize;
    };
    const Case cases[] = {
        {0, 36},
        {3, 40},  // odd data is followed by a pad byte
        {0xFFFFFFDA, 0xFFFFFFFE},
        {0xFFFFFFDB, 0xFFFFFFFF},  // 36 + size + pad would be 2^32
        {0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        const auto h = MakeCdWavHeader(c.dataSize);
        const Bytes bytes(h.begin(), h.end());
        EXPECT_EQ(Le32At(bytes, 4), c.riffSize) << "data size " << c.dataSize;
        EXPECT_EQ(Le32At(bytes, 40), c.dataSize) << "data size " << c.dataSize;
    }
}

TEST_F(WavTest, SkipsUnknownChunksHonouringPadBytes) {
    const Bytes list = Chunk("LIST", {1, 2, 3});
    const Bytes junk = Chunk("junk", {1, 2, 3, 4, 5});
    const Bytes data = Chunk("data", {9, 9, 9, 9, 9, 9});
    const Bytes fmt = CdFmt();
    WavInfo info;
    std::string error;
    ASSERT_TRUE(ReadWavInfo(Write("chunks.wav", Riff({list, fmt, junk, data})), info, error))
        << error;
    EXPECT_EQ(info.dataOffset, 12 + list.size() + fmt.size() + junk.size() + 8);
    EXPECT_EQ(info.dataSize, 6u);
    EXPECT_TRUE(IsCdAudio(info));
}

TEST_F(WavTest, DataSizeIsCutToWhatTheFileHolds) {
    for (const uint32_t declared : {1000u, 0xFFFFFFFFu}) {
        const Bytes bytes = Riff({CdFmt(), Chunk("data", Bytes(10, 7), declared)});
        WavInfo info;
        std::string error;
        ASSERT_TRUE(ReadWavInfo(Write("cut.wav", bytes), info, error)) << error;
        EXPECT_EQ(info.dataSize, 10u) << "declared " << declared;
    }
}

TEST_F(WavTest, ExtensibleFormatReportsItsSubFormat) {
    for (const uint16_t sub : {uint16_t{1}, uint16_t{3}}) {
        Bytes fmt = FmtBody(0xFFFE, 2, 44100, 16);
        AppendLe16(fmt, 22);   // cbSize
        AppendLe16(fmt, 16);   // valid bits
        AppendLe32(fmt, 3);    // channel mask
        AppendLe16(fmt, sub);  // first two bytes of the sub-format GUID
        fmt.resize(40, 0xAA);
        WavInfo info;
        std::string error;
        const fs::path path = Write("ext.wav", Riff({Chunk("fmt ", fmt), Chunk("data", {0, 0})}));
        ASSERT_TRUE(ReadWavInfo(path, info, error)) << error;
        EXPECT_EQ(info.format, sub);
        EXPECT_EQ(IsCdAudio(info), sub == 1);
    }
}

TEST_F(WavTest, RejectsMalformedFilesNamingThem) {
    Bytes notRiff = Riff({CdFmt(), Chunk("data", {0, 0})});
    notRiff[3] = 'X';
    Bytes notWave = Riff({CdFmt(), Chunk("data", {0, 0})});
    notWave[8] = 'A';
    Bytes truncatedFmt = Riff({CdFmt()});
    truncatedFmt.resize(truncatedFmt.size() - 6);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    };
    const Case cases[] = {
        {"empty.wav", {}, "too short for a RIFF/WAVE header"},
        {"rifx.wav", notRiff, "not a RIFF/WAVE file"},
        {"avi.wav", notWave, "not a RIFF/WAVE file"},
        {"nofmt.wav", Riff({Chunk("LIST", {1, 2})}), "no fmt chunk"},
        {"nodata.wav", Riff({CdFmt(), Chunk("LIST", {1})}), "no data chunk"},
        {"order.wav", Riff({Chunk("data", {0, 0}), CdFmt()}), "data chunk comes before"},
        {"smallfmt.wav", Riff({Chunk("fmt ", Bytes(14, 1))}), "fmt chunk too small"},
        {"cutfmt.wav", truncatedFmt, "fmt chunk runs past the end"},
    };
    for (const Case& c : cases) {
        const fs::path path = Write(c.name, c.bytes);
        WavInfo info;
        std::string error;
        EXPECT_FALSE(ReadWavInfo(path, info, error)) << c.name;
        EXPECT_NE(error.find(path.string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST_F(WavTest, MissingFileAndFolderAreErrors) {
    for (const fs::path& path : {dir_ / "absent.wav", dir_}) {
        WavInfo info;
        std::string error;
        EXPECT_FALSE(ReadWavInfo(path, info, error)) << path;
        EXPECT_NE(error.find(path.string()), std::string::npos) << error;
    }
}

TEST(WavFormat, OnlySixteenBitStereo44100PcmIsCdAudio) {
    struct Case {
        WavInfo info;
        bool cd;
    };
    const Case cases[] = {
        {{1, 2, 44100, 16, 44, 0}, true},  {{3, 2, 44100, 16, 44, 0}, false},  // float
        {{1, 1, 44100, 16, 44, 0}, false}, {{1, 2, 48000, 16, 44, 0}, false},
        {{1, 2, 44100, 24, 44, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsCdAudio(c.info), c.cd) << c.info.format << " " << c.info.channels << " "
                                           << c.info.sampleRate << " " << c.info.bitsPerSample;
    }
}

// Samples of a CD WAV as (left, right) pairs.
std::vector<std::pair<int16_t, int16_t>> Samples(const Bytes& file, const WavInfo& info) {
    std::vector<std::pair<int16_t, int16_t>> out;
    for (uint64_t at = info.dataOffset; at + 4 <= info.dataOffset + info.dataSize; at += 4) {
        const auto left = static_cast<int16_t>(file[at] | (file[at + 1] << 8));
        const auto right = static_cast<int16_t>(file[at + 2] | (file[at + 3] << 8));
        out.emplace_back(left, right);
    }
    return out;
}

TEST_F(WavTest, ToneHasRequestedFrequencyAndLevelOnBothChannels) {
    const fs::path path = dir_ / "tone.wav";
    std::string error;
    ASSERT_TRUE(WriteToneWav(path, 1000, 1.0, 0.5, error)) << error;
    WavInfo info;
    ASSERT_TRUE(ReadWavInfo(path, info, error)) << error;
    ASSERT_TRUE(IsCdAudio(info));
    const auto samples = Samples(ReadAll(path), info);
    ASSERT_EQ(samples.size(), 44100u);

    int peak = 0;
    int rises = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(samples[i].first, samples[i].second) << "frame " << i;
        peak = std::max(peak, std::abs(int{samples[i].first}));
        if (i > 0 && samples[i - 1].first < 0 && samples[i].first >= 0) {
            ++rises;
        }
    }
    EXPECT_EQ(samples[0].first, 0);
    EXPECT_GT(samples[1].first, 0);
    EXPECT_GE(peak, 16300);
    EXPECT_LE(peak, 16384);
    EXPECT_NEAR(rises, 1000, 1);
}

TEST_F(WavTest, FullAmplitudeReachesButNeverWrapsSixteenBits) {
    // A quarter of the sample rate lands samples exactly on the crests.
    const fs::path path = dir_ / "loud.wav";
    std::string error;
    ASSERT_TRUE(WriteToneWav(path, 11025, 0.01, 1.0, error)) << error;
    WavInfo info;
    ASSERT_TRUE(ReadWavInfo(path, info, error)) << error;
    const auto samples = Samples(ReadAll(path), info);
    ASSERT_GE(samples.size(), 4u);
    EXPECT_EQ(samples[1].first, 32767);
    EXPECT_EQ(samples[3].first, -32767);
    for (const auto& s : samples) {
        EXPECT_GE(s.first, -32767);
    }
}

TEST_F(WavTest, DurationRoundsToWholeSampleFrames) {
    struct Case {
        double seconds;
        uint64_t frames;
    };
    const Case cases[] = {{1.0, 44100}, {0.5, 22050}, {1.0 / 75, 588}, {0.6 / 44100, 1}};
    for (const Case& c : cases) {
        const fs::path path = dir_ / "len.wav";
        std::string error;
        ASSERT_TRUE(WriteToneWav(path, 440, c.seconds, 0.5, error)) << error;
        WavInfo info;
        ASSERT_TRUE(ReadWavInfo(path, info, error)) << error;
        EXPECT_EQ(info.dataSize, c.frames * 4) << c.seconds << " s";
        EXPECT_EQ(fs::file_size(path), 44 + c.frames * 4) << c.seconds << " s";
    }
}

TEST_F(WavTest, ToneRejectsBadArgumentsWithoutLeavingAFile) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double frequency;
        double seconds;
        double amplitude;
        const char* message;
    };
    const Case cases[] = {
        {0, 1, 0.5, "frequency"},
        {-440, 1, 0.5, "frequency"},
        {22050.5, 1, 0.5, "frequency"},
        {nan, 1, 0.5, "frequency"},
        {440, 0, 0.5, "duration"},
        {440, -1, 0.5, "duration"},
        {440, inf, 0.5, "duration"},
        {440, nan, 0.5, "duration"},
        {440, MaxToneSeconds() + 1, 0.5, "duration"},
        {440, 0.4 / 44100, 0.5, "shorter than one sample"},
        {440, 1, -0.01, "amplitude"},
        {440, 1, 1.01, "amplitude"},
        {440, 1, nan, "amplitude"},
    };
    for (const Case& c : cases) {
        const fs::path path = dir_ / "bad.wav";
        std::string error;
        EXPECT_FALSE(WriteToneWav(path, c.frequency, c.seconds, c.amplitude, error))
            << c.frequency << " Hz " << c.seconds << " s " << c.amplitude;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_FALSE(fs::exists(path));
    }

    const fs::path unwritable = dir_ / "no" / "such" / "folder.wav";
    std::string error;
    EXPECT_FALSE(WriteToneWav(unwritable, 440, 1, 0.5, error));
    EXPECT_NE(error.find(unwritable.string()), std::string::npos) << error;
}

}  // namespace
}  // namespace disclib
