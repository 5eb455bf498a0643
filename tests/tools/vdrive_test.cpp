// vdrive on the command line: the happy path from creation to removal, and bad input that
// must end in a one-line error and a non-zero exit, never a half-made drive.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WritePatternFile;
using testing_support::WriteText;

namespace {

class VdriveCli : public ::testing::Test {
protected:
    // Runs vdrive with the drives folder of this test.
    int Vdrive(const std::string& args, std::string* output = nullptr) {
        return RunCommand(
            "DISCLIB_DRIVES='" + (dir_.path() / "drives").string() + "' " VDRIVE_PATH " " + args,
            output);
    }
    fs::path Path(const std::string& name) const { return dir_.path() / name; }
    std::string Quoted(const std::string& name) const { return "'" + Path(name).string() + "'"; }

    TempDir dir_;
};

TEST_F(VdriveCli, DriveLifecycleFromCreateToRemove) {
    WritePatternFile(Path("data.iso"), 300 * 2048 + 100);
    ASSERT_EQ(Vdrive("create reader --model cd-rom --device-name CdRom3 --address 7:0:1:0"), 0);
    ASSERT_EQ(Vdrive("insert reader --image " + Quoted("data.iso")), 0);

    std::string out;
    ASSERT_EQ(Vdrive("show reader --json", &out), 0) << out;
    const nlohmann::json shown = nlohmann::json::parse(out);
    EXPECT_EQ(shown["deviceName"], "CdRom3");
    EXPECT_EQ(shown["address"], "7:0:1:0");
    EXPECT_EQ(shown["disc"]["medium"], "cd-rom");
    EXPECT_EQ(shown["disc"]["state"], "closed");
    ASSERT_EQ(shown["disc"]["sessions"].size(), 1u);
    const auto& track = shown["disc"]["sessions"][0]["tracks"][0];
    EXPECT_EQ(track["kind"], "data");
    EXPECT_EQ(track["length"], 301);  // the partial last block counts whole
    EXPECT_EQ(track["blockSize"], 2048);

    // The track read back through the library is the image, padded to whole blocks.
    ASSERT_EQ(Vdrive("read reader --track 1 " + Quoted("out.bin"), &out), 0) << out;
    std::vector<uint8_t> expected = ReadFile(Path("data.iso"));
    expected.resize(301 * 2048, 0);
    EXPECT_EQ(ReadFile(Path("out.bin")), expected);

    ASSERT_EQ(Vdrive("list --json", &out), 0);
    EXPECT_EQ(nlohmann::json::parse(out)[0]["disc"], "cd-rom");
    ASSERT_EQ(Vdrive("eject reader"), 0);
    ASSERT_EQ(Vdrive("show reader --json", &out), 0);
    EXPECT_TRUE(nlohmann::json::parse(out)["disc"].is_null());
    // Ejecting takes the disc's copied files with it.
    for (const auto& e : fs::directory_iterator(Path("drives") / "reader")) {
        EXPECT_EQ(e.path().filename().string().rfind("disc-", 0), std::string::npos) << e.path();
    }
    ASSERT_EQ(Vdrive("remove reader"), 0);
    EXPECT_FALSE(fs::exists(Path("drives") / "reader"));
}

TEST_F(VdriveCli, BadInputIsRefusedWithAClearMessage) {
    ASSERT_EQ(Vdrive("create taken --model cd-writer --device-name CdRom1 --address 9:0:5:0"), 0);
    WriteText(Path("broken.cue"),
              "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE1/2048\n"
              "    INDEX 01 00:00:00\n");
    struct Case {
        std::string args;
        std::string mentions;  // the message names the file or value at fault
    };
    const Case cases[] = {
        {"create x --model tape-drive", "tape-drive"},
        {"create taken --model cd-rom", "taken"},
        {"create other --model cd-rom --address 9:0:5:0", "9:0:5:0"},
        {"create other --model cd-rom --address 9:0:300:0", "9:0:300:0"},
        {"create other --model cd-rom --device-name CdRom1", "CdRom1"},
        {"create other --model cd-rom --device-name Floppy0", "Floppy0"},
        {"create ../escape --model cd-rom", "../escape"},
        {"insert taken --blank dvd-r", "dvd-r"},  // a CD writer cannot read it
        {"insert taken --blank floppy", "floppy"},
        {"insert taken --image " + Quoted("missing.iso"), "missing.iso"},
        {"insert taken --cue " + Quoted("broken.cue"), "gone.bin"},
        {"insert nobody --blank cd-r", "nobody"},
        {"read taken --track 0 " + Quoted("x"), "0"},
        {"show nobody", "nobody"},
        {"remove nobody", "nobody"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_NE(Vdrive(c.args, &out), 0) << c.args;
        EXPECT_NE(out.find(c.mentions), std::string::npos) << c.args << " said: " << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.args << " said: " << out;
    }
    // Nothing of the refused commands was left behind.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(Path("drives"))) {
        left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"taken"});
    std::string out;
    ASSERT_EQ(Vdrive("show taken --json", &out), 0);
    EXPECT_TRUE(nlohmann::json::parse(out)["disc"].is_null());
}

TEST_F(VdriveCli, UsageErrorsExitWithTwo) {
    for (const char* args : {"", "frobnicate", "create", "insert x", "list --bogus"}) {
        std::string out;
        EXPECT_EQ(Vdrive(args, &out), 2) << args;
        EXPECT_NE(out.find("usage:"), std::string::npos) << args;
    }
}

TEST_F(VdriveCli, MalformedDescriptionIsSkippedNotFatal) {
    ASSERT_EQ(Vdrive("create good --model cd-rom"), 0);
    fs::create_directories(Path("drives") / "bad");
    WriteText(Path("drives") / "bad" / "drive.json", "{ not json");
    std::string out;
    ASSERT_EQ(Vdrive("list", &out), 0) << out;
    EXPECT_NE(out.find("good"), std::string::npos);
    EXPECT_NE(out.find("skipping"), std::string::npos);
    EXPECT_NE(out.find("bad"), std::string::npos);
}

}  // namespace
