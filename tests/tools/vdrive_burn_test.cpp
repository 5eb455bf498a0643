// vdrive burn: the burning program's sequence from the command line (Track-At-Once, the
// cue-sheet writes and raw Disc-At-Once), the burned disc and its CD-Text seen by show and read,
// test writes, refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "disclib/virtual/store.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WritePatternFile;

namespace {

// Each test gets its own temporary directory holding the drives, a 300-block pattern file and a
// drive "burner" with a blank CD-R inserted; a failed ASSERT in SetUp stops the test before its
// body runs.
class VdriveBurnCli : public ::testing::Test {
protected:
    void SetUp() override {
        // 300 blocks of 2048 bytes make 614400 bytes, the count the Track-At-Once burn must report
        // as written.
        WritePatternFile(Path("data.iso"), 300 * 2048);
        ASSERT_EQ(Vdrive("create burner --model cd-writer"), 0);
        ASSERT_EQ(Vdrive("insert burner --blank cd-r"), 0);
    }

    // DISCLIB_DRIVES points vdrive at this test's own drives directory, so tests never see each
    // other's drives; VDRIVE_PATH joins the command as an adjacent string literal. Returns
    // vdrive's exit status and fills output when it is given.
    int Vdrive(const std::string& args, std::string* output = nullptr) {
        return RunCommand(
            "DISCLIB_DRIVES='" + (dir_.path() / "drives").string() + "' " VDRIVE_PATH " " + args,
            output);
    }
    fs::path Path(const std::string& name) const { return dir_.path() / name; }
    // The single quotes keep a path that contains spaces as one shell word.
    std::string Quoted(const std::string& name) const { return "'" + Path(name).string() + "'"; }

    // Pushes the tray back in after the burn's eject: until then the drive shows no disc.
    void CloseTray() {
        // ASSERT here returns only from CloseTray, which is why it returns void; the calling test
        // carries on after such a failure.
        std::string out;
        ASSERT_EQ(Vdrive("show burner --json", &out), 0) << out;
        // While the tray is out the JSON shows a null disc, which confirms that the burn ejected.
        EXPECT_NE(out.find("\"disc\": null"), std::string::npos) << out;
        ASSERT_EQ(Vdrive("load burner", &out), 0) << out;
    }

    TempDir dir_;
};

// Each step of the burn must show up in its output; then the closed tray shows an appendable CD-R
// with one session, and track 1 reads back identical to the source file.
TEST_F(VdriveBurnCli, BurnsStepByStepAndTheDiscReadsBack) {
    std::string out;
    ASSERT_EQ(Vdrive("burn burner " + Quoted("data.iso") +
                         " --mode tao --opc --speed 1411 --cd-text Title,Someone",
                     &out),
              0)
        << out;
    // Each phrase is looked up on its own, so this checks that every step is present but not their
    // order.
    for (const char* step :
         {"opened burner", "buffer underrun protection turned on", "write speed 1411 KB/s",
          "power calibration done", "CD-Text kept: Title / Someone",
          "614400 of 614400 bytes written", "session closed", "ejected"}) {
        EXPECT_NE(out.find(step), std::string::npos) << step << " in: " << out;
    }
    CloseTray();
    ASSERT_EQ(Vdrive("show burner", &out), 0) << out;
    EXPECT_NE(out.find("cd-r (profile 0009h), appendable, 1 session(s)"), std::string::npos) << out;
    ASSERT_EQ(Vdrive("read burner --track 1 " + Quoted("back.iso"), &out), 0) << out;
    EXPECT_EQ(ReadFile(Path("back.iso")), ReadFile(Path("data.iso")));
}

// Session-At-Once leaves the disc open for another session, while both Disc-At-Once forms close
// it; in every mode the CD-Text goes to the lead-in and shows in show.
TEST_F(VdriveBurnCli, DiscAtOnceModesBurnAndLeaveTheDiscAsTheModeSays) {
    struct Case {
        const char* mode;
        const char* says;
        const char* state;
    };
    const Case cases[] = {
        {"sao", "stays open for a next session", "appendable, 1 session(s)"},
        {"dao-pq", "disc closed by the drive", "closed, 1 session(s)"},
        {"dao-raw", "disc closed by the drive", "closed, 1 session(s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::string out;
        // Every case starts from a freshly inserted blank CD-RW, so no case sees the disc an
        // earlier one burned.
        ASSERT_EQ(Vdrive("insert burner --blank cd-rw", &out), 0) << out;
        ASSERT_EQ(Vdrive("burn burner " + Quoted("data.iso") + " --mode " + c.mode +
                             " --cd-text 'Disc " + c.mode + ",Band'",
                         &out),
                  0)
            << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_NE(out.find("recorded in the lead-in"), std::string::npos) << out;
        // The newline makes only a line that ends in "session closed" count, which the closing
        // step of Track-At-Once prints.
        EXPECT_EQ(out.find("session closed\n"), std::string::npos) << out;
        CloseTray();
        ASSERT_EQ(Vdrive("show burner", &out), 0) << out;
        EXPECT_NE(out.find(c.state), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("CD-Text: Disc ") + c.mode + " / Band"), std::string::npos)
            << out;
        // A file name per mode keeps each read-back apart from the others.
        const std::string back = std::string("back-") + c.mode + ".iso";
        ASSERT_EQ(Vdrive("read burner --track 1 " + Quoted(back), &out), 0) << out;
        EXPECT_EQ(ReadFile(Path(back)), ReadFile(Path("data.iso")));
    }
}

// Both modes reuse the CD-R from SetUp; the second burn starts blank only because a test write
// records nothing, neither sessions nor CD-Text.
TEST_F(VdriveBurnCli, ATestBurnLeavesTheDiscBlank) {
    for (const char* mode : {"tao", "dao-raw"}) {
        SCOPED_TRACE(mode);
        std::string out;
        ASSERT_EQ(Vdrive("burn burner " + Quoted("data.iso") + " --mode " + mode + " --test", &out),
                  0)
            << out;
        EXPECT_NE(out.find("test-wrote"), std::string::npos) << out;
        EXPECT_EQ(out.find("session closed"), std::string::npos) << out;
        EXPECT_EQ(out.find("disc closed"), std::string::npos) << out;
        CloseTray();
        ASSERT_EQ(Vdrive("show burner", &out), 0) << out;
        EXPECT_NE(out.find("blank, 0 session(s)"), std::string::npos) << out;
        EXPECT_NE(out.find("CD-Text: (none)"), std::string::npos) << out;
    }
}

// Without a disc the message starts with what the user can do something about.
TEST_F(VdriveBurnCli, WithoutADiscTheMessageSaysSoFirst) {
    // With the tray out there is no disc, so every command below must fail on that first.
    ASSERT_EQ(Vdrive("eject burner"), 0);
    for (const std::string& args : {"burn burner " + Quoted("data.iso") + " --mode tao --opc",
                                    "burn burner " + Quoted("data.iso") + " --mode tao",
                                    "burn burner " + Quoted("data.iso") + " --mode sao",
                                    "burn burner " + Quoted("data.iso") + " --mode dao-raw",
                                    "grab burner --track 1 " + Quoted("out.iso")}) {
        std::string out;
        EXPECT_EQ(Vdrive(args, &out), 1) << args;
        // The steps before the failure print their lines too; the error line is vdrive's.
        const size_t at = out.find("vdrive: ");
        ASSERT_NE(at, std::string::npos) << args << " said: " << out;
        // 27 is the length of "vdrive: no disc in burner: ", so the reason given after it may be
        // anything.
        EXPECT_EQ(out.compare(at, 27, "vdrive: no disc in burner: "), 0)
            << args << " said: " << out;
    }
}

// A missing file, an unknown mode or speed and an unknown drive exit with 1; a missing --mode is a
// usage error and exits with 2. Each message names what was wrong.
TEST_F(VdriveBurnCli, RefusalsEndWithOneLine) {
    struct Case {
        std::string args;
        int status;
        std::string mentions;
    };
    const Case cases[] = {
        {"burn burner " + Quoted("none.iso") + " --mode dao-raw", 1, "none.iso"},
        {"burn burner " + Quoted("data.iso") + " --mode fast", 1, "fast"},
        {"burn burner " + Quoted("none.iso") + " --mode tao", 1, "none.iso"},
        {"burn burner " + Quoted("data.iso") + " --mode tao --speed x", 1, "speed"},
        {"burn nobody " + Quoted("data.iso") + " --mode tao", 1, "nobody"},
        {"burn burner " + Quoted("data.iso"), 2, "--mode"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Vdrive(c.args, &out), c.status) << c.args << ": " << out;
        EXPECT_NE(out.find(c.mentions), std::string::npos) << c.args << ": " << out;
    }
    // None of them wrote anything: the disc is blank.
    std::string out;
    // The disc inserted in SetUp is still blank after all the refused burns.
    ASSERT_EQ(Vdrive("show burner", &out), 0) << out;
    EXPECT_NE(out.find("blank, 0 session(s)"), std::string::npos) << out;
}

}  // namespace
