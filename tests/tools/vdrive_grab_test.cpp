// vdrive grab: a track into an image or a WAV file as the grabbing program makes it, progress on
// stderr, and failures that end in one line naming the drive, track and file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "disclib/virtual/store.h"
#include "disclib/wav.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WritePatternFile;
using testing_support::WriteText;

namespace {

class VdriveGrabCli : public ::testing::Test {
protected:
    void SetUp() override {
        WritePatternFile(Path("data.iso"), 300 * 2048);
        std::string error;
        ASSERT_TRUE(disclib::WriteToneWav(Path("tone.wav"), 440.0, 1.0, 0.5, error)) << error;
        WriteText(Path("disc.cue"),
                  "FILE \"data.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                  "FILE \"tone.wav\" WAVE\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n"
                  "    INDEX 01 00:00:00\n");
        ASSERT_EQ(Vdrive("create mixed --model cd-rom"), 0);
        ASSERT_EQ(Vdrive("insert mixed --cue " + Quoted("disc.cue")), 0);
    }

    int Vdrive(const std::string& args, std::string* output = nullptr) {
        return RunCommand(
            "DISCLIB_DRIVES='" + (dir_.path() / "drives").string() + "' " VDRIVE_PATH " " + args,
            output);
    }
    fs::path Path(const std::string& name) const { return dir_.path() / name; }
    std::string Quoted(const std::string& name) const { return "'" + Path(name).string() + "'"; }

    TempDir dir_;
};

TEST_F(VdriveGrabCli, GrabsDataAndAudioTracks) {
    std::string out;
    ASSERT_EQ(Vdrive("grab mixed --track 1 " + Quoted("one.iso"), &out), 0) << out;
    EXPECT_EQ(ReadFile(Path("one.iso")), ReadFile(Path("data.iso")));
    EXPECT_NE(out.find("614400 of 614400 bytes (100%)"), std::string::npos) << out;

    ASSERT_EQ(Vdrive("grab mixed --track 2 " + Quoted("two.wav"), &out), 0) << out;
    disclib::WavInfo info, source;
    std::string error;
    ASSERT_TRUE(disclib::ReadWavInfo(Path("two.wav"), info, error)) << error;
    ASSERT_TRUE(disclib::ReadWavInfo(Path("tone.wav"), source, error)) << error;
    EXPECT_TRUE(disclib::IsCdAudio(info));
    EXPECT_EQ(info.dataSize, (source.dataSize + 2351) / 2352 * 2352);
    EXPECT_EQ(info.dataOffset + info.dataSize, fs::file_size(Path("two.wav")));
    const std::vector<uint8_t> got = ReadFile(Path("two.wav"));
    const std::vector<uint8_t> tone = ReadFile(Path("tone.wav"));
    EXPECT_TRUE(std::equal(tone.begin() + static_cast<std::ptrdiff_t>(source.dataOffset),
                           tone.end(), got.begin() + 44));
}

// A pressed disc has no run-out: a block near the end of its data track that cannot be read
// fails the grab, which names it, and leaves no file.
TEST_F(VdriveGrabCli, ReadErrorNearTheEndFailsTheGrab) {
    struct Case {
        const char* model;
        const char* medium;
        int32_t blocks;
        int32_t bad;
    };
    const Case cases[] = {
        {"dvd-writer", "dvd-rom", 3000, 2900},
        {"dvd-writer", "dvd-rom", 3000, 2999},
        {"cd-rom", "cd-rom", 3000, 2998},
    };
    for (const Case& c : cases) {
        const std::string name = std::string(c.medium) + "-" + std::to_string(c.bad);
        SCOPED_TRACE(name);
        const std::string image = name + ".iso";
        WritePatternFile(Path(image), uint64_t(c.blocks) * 2048);
        ASSERT_EQ(Vdrive("create " + name + " --model " + c.model), 0);
        ASSERT_EQ(Vdrive("insert " + name + " --image " + Quoted(image) + " --as " + c.medium), 0);
        disclib::vdrive::Drive drive;
        std::string error;
        const fs::path driveDir = Path("drives") / name;
        ASSERT_TRUE(disclib::vdrive::LoadDrive(driveDir, drive, error)) << error;
        drive.faults.readErrors = {c.bad};
        ASSERT_TRUE(disclib::vdrive::SaveDrive(driveDir, drive, error)) << error;

        std::string out;
        EXPECT_EQ(Vdrive("grab " + name + " --track 1 " + Quoted("out.iso"), &out), 1) << out;
        EXPECT_NE(out.find("at block " + std::to_string(c.bad)), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(Path("out.iso")));
    }
}

TEST_F(VdriveGrabCli, FailuresAreOneLineNamingWhatFailed) {
    // A read error in the middle of the data track: the earlier file stays as it was.
    disclib::vdrive::Drive drive;
    std::string error;
    const fs::path driveDir = Path("drives") / "mixed";
    ASSERT_TRUE(disclib::vdrive::LoadDrive(driveDir, drive, error)) << error;
    drive.faults.readErrors = {100};
    ASSERT_TRUE(disclib::vdrive::SaveDrive(driveDir, drive, error)) << error;
    WriteText(Path("kept.iso"), "earlier");

    struct Case {
        std::string args;
        std::vector<std::string> mentions;
    };
    const Case cases[] = {
        {"grab mixed --track 1 " + Quoted("kept.iso"), {"mixed", "track 1", "kept.iso"}},
        {"grab mixed --track 5 " + Quoted("five.iso"), {"mixed", "track 5", "five.iso"}},
        {"grab mixed --track 2 " + Quoted("none/two.wav"), {"track 2", "none/two.wav"}},
        {"grab nobody --track 1 " + Quoted("x.iso"), {"nobody"}},
        {"grab mixed --track 100 " + Quoted("x.iso"), {"100"}},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Vdrive(c.args, &out), 1) << c.args;
        // Progress may come first, on a line of its own; the error is the last line.
        ASSERT_FALSE(out.empty()) << c.args;
        const size_t start = out.rfind('\n', out.size() - 2);
        const std::string last = out.substr(start == std::string::npos ? 0 : start + 1);
        EXPECT_EQ(last.rfind("vdrive: ", 0), 0u) << c.args << " said: " << out;
        for (const std::string& m : c.mentions) {
            EXPECT_NE(last.find(m), std::string::npos) << c.args << " said: " << out;
        }
    }
    const std::vector<uint8_t> kept = ReadFile(Path("kept.iso"));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier");
    EXPECT_FALSE(fs::exists(Path("five.iso")));
    EXPECT_FALSE(fs::exists(Path("x.iso")));
    for (const auto& e : fs::directory_iterator(dir_.path())) {
        EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }

    std::string out;
    EXPECT_EQ(Vdrive("grab mixed " + Quoted("x.iso"), &out), 2);
    EXPECT_NE(out.find("vdrive grab DRIVE --track N OUT"), std::string::npos) << out;
}

}  // namespace

namespace {

// A grab stopped by a signal: SIGINT and SIGTERM cancel it cleanly (vdrive then dies of the
// signal, and nothing stands under the chosen name or beside it); SIGKILL leaves the temporary
// file, which the next grab of the same target removes.
TEST_F(VdriveGrabCli, SignalledGrabLeavesNothingBehind) {
    {
        disclib::vdrive::Drive d;
        std::string error;
        ASSERT_TRUE(disclib::vdrive::LoadDrive(Path("drives") / "mixed", d, error)) << error;
        d.realTime = true;
        d.cd.read = {176};  // single speed: the data track takes seconds
        ASSERT_TRUE(disclib::vdrive::SaveDrive(Path("drives") / "mixed", d, error)) << error;
    }
    const auto parts = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            n += e.path().filename().string().rfind("out.iso.part-", 0) == 0;
        return n;
    };
    struct Case {
        const char* signal;
        int status;  // the shell's 128 + signal number
        int partsLeft;
    };
    const Case cases[] = {{"INT", 130, 0}, {"TERM", 143, 0}, {"KILL", 137, 1}};
    for (const Case& c : cases) {
        // Started in the background, signalled once its temporary file is there.
        WriteText(Path("signal.sh"),
                  "cd '" + dir_.path().string() +
                      "' || exit 2\n"
                      // A shell ignores SIGINT in its background jobs; a terminal's would take it.
                      "env --default-signal=INT DISCLIB_DRIVES=\"$PWD/drives\" " VDRIVE_PATH
                      " grab mixed --track 1 out.iso 2>/dev/null &\n"
                      "pid=$!\n"
                      "i=0\n"
                      "while ! ls out.iso.part-* >/dev/null 2>&1 && [ $i -lt 400 ]; do\n"
                      "    sleep 0.05; i=$((i+1))\n"
                      "done\n"
                      "sleep 0.3\n"
                      "kill -" +
                      std::string(c.signal) +
                      " $pid\n"
                      "wait $pid\n"
                      "echo status=$?\n");
        std::string out;
        RunCommand("sh " + Quoted("signal.sh"), &out);
        EXPECT_NE(out.find("status=" + std::to_string(c.status)), std::string::npos)
            << c.signal << ": " << out;
        EXPECT_FALSE(fs::exists(Path("out.iso"))) << c.signal;
        EXPECT_EQ(parts(), c.partsLeft) << c.signal;
    }
    // The next grab of the same target removes what the killed one left.
    std::string out;
    ASSERT_EQ(Vdrive("grab mixed --track 1 " + Quoted("out.iso"), &out), 0) << out;
    EXPECT_EQ(ReadFile(Path("out.iso")), ReadFile(Path("data.iso")));
    EXPECT_EQ(parts(), 0);
}

}  // namespace
