// The fault matrix: every fault a drive description can carry, against vdrive's grab (a data
// and an audio track of a pressed mixed-mode CD) and burn (Track-At-Once, Session-At-Once,
// Disc-At-Once PQ and raw on a blank CD-R, Track-At-Once on a blank DVD+R and DVD-R). Each run
// must end as a user can act on: exit status 1 with one line naming the cause (or success where
// the drive recovers), nothing under the chosen output name and no temporary file, a drive
// folder that still loads and shows, and a disc a real drive could hold afterwards. Then the
// same for runs stopped by SIGINT and SIGKILL half-way, timed by the speed model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "disclib/virtual/model.h"
#include "disclib/virtual/store.h"
#include "disclib/wav.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using disclib::vdrive::DiscState;
using disclib::vdrive::Drive;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WritePatternFile;
using testing_support::WriteText;

namespace {

constexpr int32_t kImageBlocks = 3000;

// One operation of the matrix.
struct Operation {
    const char* name;
    bool grab;
    const char* model;
    const char* blank;  // the blank medium a burn writes; a grab reads the mixed-mode CD
    const char* mode;   // burn --mode
    int track;          // the track a grab reads
    uint8_t writeType;  // the write type the burn's page 05h asks for
    int32_t block;      // a block the operation reads or writes, well inside its data
};

const Operation kOperations[] = {
    {"grab-data", true, "cd-rom", nullptr, nullptr, 1, 0, 1000},
    // Track 2 has its pregap from 3000 and index 1 at 3150.
    {"grab-audio", true, "cd-rom", nullptr, nullptr, 2, 0, 3160},
    {"burn-tao", false, "cd-writer", "cd-r", "tao", 0, 1, 1000},
    {"burn-sao", false, "cd-writer", "cd-r", "sao", 0, 2, 1000},
    {"burn-dao-pq", false, "cd-writer", "cd-r", "dao-pq", 0, 2, 1000},
    {"burn-dao-raw", false, "cd-writer", "cd-r", "dao-raw", 0, 3, 1000},
    {"burn-dvd+r", false, "dvd-writer", "dvd+r", "tao", 0, 0, 1000},
    {"burn-dvd-r", false, "dvd-writer", "dvd-r", "tao", 0, 0, 1000},
};

void PrintTo(const Operation& op, std::ostream* os) {
    *os << op.name;
}

bool CueSheetWrite(const Operation& op) {
    return !op.grab && op.writeType == 2;
}

// What the disc holds after the run.
enum class After {
    Untouched,    // as before: nothing was written (always so for a grab)
    Unfinished,   // a track begun and never closed: not blank, and no good disc either
    OpenSession,  // the track is recorded, its session was not closed
    Burned,       // the burn succeeded
};

struct Expect {
    bool fails = true;
    std::vector<std::string> mentions;  // in the error line
    After after = After::Untouched;
};

struct Fault {
    const char* what;
    // `commands`: how many commands the operation sends when nothing fails.
    std::function<void(Drive&, const Operation&, int commands)> edit;
    std::function<bool(const Operation&)> applies;
    std::function<Expect(const Operation&)> expect;
};

const auto kAll = [](const Operation&) { return true; };
const auto kBurns = [](const Operation& op) { return !op.grab; };

const Fault kFaults[] = {
    {"not ready", [](Drive& d, const Operation&, int) { d.faults.notReady = true; }, kAll,
     [](const Operation&) {
         return Expect{true, {"NOT READY", "LOGICAL UNIT NOT READY"}};
     }},
    // A drive that becomes ready after a few commands is waited for.
    {"becoming ready", [](Drive& d, const Operation&, int) { d.faults.becomingReady = 3; }, kAll,
     [](const Operation& op) {
         return Expect{false, {}, op.grab ? After::Untouched : After::Burned};
     }},
    {"unreadable block",
     [](Drive& d, const Operation& op, int) { d.faults.readErrors = {op.block}; },
     [](const Operation& op) { return op.grab; },
     [](const Operation& op) {
         return Expect{true, {"UNRECOVERED READ ERROR", "at block " + std::to_string(op.block)}};
     }},
    {"cannot be opened", [](Drive& d, const Operation&, int) { d.faults.openFails = true; }, kAll,
     [](const Operation&) {
         return Expect{true, {"refuses to be opened"}};
     }},
    {"gone", [](Drive& d, const Operation&, int) { d.faults.gone = true; }, kAll,
     [](const Operation&) {
         return Expect{true, {"device gone"}};
     }},
    // Gone once two thirds of the commands have gone: in the midst of the data.
    {"gone half-way",
     [](Drive& d, const Operation&, int commands) { d.faults.goneAfter = commands * 2 / 3; }, kAll,
     [](const Operation& op) {
         return Expect{true,
                       {"device gone", op.grab ? "grabbing track" : "writing"},
                       op.grab ? After::Untouched : After::Unfinished};
     }},
    {"reads refused",
     [](Drive& d, const Operation&, int) {
         d.faults.refuseCommands = {0x28, 0xA8, 0xBE};
     },
     [](const Operation& op) { return op.grab; },
     [](const Operation&) {
         return Expect{true, {"INVALID COMMAND OPERATION CODE"}};
     }},
    {"WRITE refused", [](Drive& d, const Operation&, int) { d.faults.refuseCommands = {0x2A}; },
     kBurns,
     [](const Operation&) {
         return Expect{true, {"writing", "command 2Ah", "INVALID COMMAND OPERATION CODE"}};
     }},
    {"SEND CUE SHEET refused",
     [](Drive& d, const Operation&, int) { d.faults.refuseCommands = {0x5D}; }, CueSheetWrite,
     [](const Operation&) {
         return Expect{true, {"writing", "command 5Dh", "INVALID COMMAND OPERATION CODE"}};
     }},
    {"write parameters page refused",
     [](Drive& d, const Operation&, int) { d.faults.refusePages = {0x05}; }, kBurns,
     [](const Operation&) {
         return Expect{true, {"buffer underrun protection", "command 5Ah", "INVALID FIELD"}};
     }},
    {"capabilities page refused",
     [](Drive& d, const Operation&, int) { d.faults.refusePages = {0x2A}; }, kBurns,
     [](const Operation&) {
         return Expect{true, {"reading the speeds", "command 5Ah", "INVALID FIELD"}};
     }},
    {"write error", [](Drive& d, const Operation& op, int) { d.faults.writeErrors = {op.block}; },
     kBurns,
     [](const Operation& op) {
         return Expect{true,
                       {"writing", "WRITE ERROR", "at block " + std::to_string(op.block)},
                       After::Unfinished};
     }},
    {"power calibration fails", [](Drive& d, const Operation&, int) { d.faults.refuseOpc = true; },
     kBurns,
     [](const Operation&) {
         return Expect{true, {"power calibration", "POWER CALIBRATION AREA ERROR"}};
     }},
    {"no buffer underrun protection",
     [](Drive& d, const Operation&, int) { d.faults.refuseBup = true; }, kBurns,
     [](const Operation&) {
         return Expect{true, {"buffer underrun protection", "INVALID FIELD IN PARAMETER LIST"}};
     }},
    // Track-At-Once has its track closed when the session fails to close; a cue-sheet or raw
    // write ends with the session, so its track is never closed.
    {"session not fixed", [](Drive& d, const Operation&, int) { d.faults.closeFails = true; },
     kBurns,
     [](const Operation& op) {
         const bool tao = std::string(op.mode) == "tao";
         return Expect{true,
                       {tao ? "closing the session" : "writing", "SESSION FIXATION ERROR"},
                       tao ? After::OpenSession : After::Unfinished};
     }},
    // On a CD the drive's page starts with a write type it takes and the write's own select
    // fails; DVD media know incremental writing only, so turning on buffer underrun protection
    // (a select of the page as it stands) fails first.
    {"write type refused",
     [](Drive& d, const Operation& op, int) { d.faults.refuseWriteTypes = {op.writeType}; }, kBurns,
     [](const Operation& op) {
         return Expect{true,
                       {op.writeType == 0 ? "buffer underrun protection" : "writing", "command 55h",
                        "INVALID FIELD IN PARAMETER LIST"}};
     }},
    {"tray open", [](Drive& d, const Operation&, int) { d.trayOpen = true; }, kAll,
     [](const Operation&) {
         return Expect{true, {"no disc in x (tray open)"}};
     }},
};

class FaultMatrix : public ::testing::TestWithParam<Operation> {
protected:
    void SetUp() override {
        WritePatternFile(Path("data.iso"), uint64_t{kImageBlocks} * 2048);
        const Operation& op = GetParam();
        if (op.grab) {
            std::string error;
            // 20 seconds: some 30 READ CDs, 20 seconds at single speed.
            ASSERT_TRUE(disclib::WriteToneWav(Path("tone.wav"), 440.0, 20.0, 0.5, error)) << error;
            WriteText(Path("disc.cue"),
                      "FILE \"data.iso\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n"
                      "FILE \"tone.wav\" WAVE\n  TRACK 02 AUDIO\n    PREGAP 00:02:00\n"
                      "    INDEX 01 00:00:00\n");
        }
        // Every case starts from a copy of this drive folder.
        ASSERT_EQ(Vdrive("template", std::string("create x --model ") + op.model), 0);
        ASSERT_EQ(Vdrive("template", op.grab ? "insert x --cue " + Quoted("disc.cue")
                                             : std::string("insert x --blank ") + op.blank),
                  0);
        ASSERT_TRUE(Load("template", pristine_));
        // A run without faults, traced: how many commands the operation sends.
        Prepare("clean", [](Drive&) {});
        std::string traced;
        ASSERT_EQ(Vdrive("clean", "--trace " + Command(OutName("clean")), &traced), 0) << traced;
        size_t at = 0;
        while ((at = traced.find("disclib: ", at)) != std::string::npos) {
            ++commands_;
            ++at;
        }
        ASSERT_GT(commands_, 20);
    }

    fs::path Path(const std::string& name) const { return dir_.path() / name; }
    std::string Quoted(const std::string& name) const { return "'" + Path(name).string() + "'"; }
    fs::path DriveDir(const std::string& root) const { return Path(root) / "x"; }

    // `args` starting with --trace: with every command traced on stderr.
    int Vdrive(const std::string& root, std::string args, std::string* output = nullptr) {
        std::string env = "DISCLIB_DRIVES='" + Path(root).string() + "' ";
        if (args.rfind("--trace ", 0) == 0) {
            env += "DISCLIB_DEBUG=2 ";
            args = args.substr(8);
        }
        return RunCommand(env + VDRIVE_PATH " " + args, output);
    }

    ::testing::AssertionResult Load(const std::string& root, Drive& drive) {
        std::string error;
        if (!disclib::vdrive::LoadDrive(DriveDir(root), drive, error)) {
            return ::testing::AssertionFailure() << error;
        }
        return ::testing::AssertionSuccess();
    }

    // A fresh copy of the template drive, edited.
    void Prepare(const std::string& root, const std::function<void(Drive&)>& edit) {
        fs::remove_all(Path(root));
        fs::create_directories(Path(root));
        fs::copy(Path("template"), Path(root), fs::copy_options::recursive);
        Drive d;
        ASSERT_TRUE(Load(root, d));
        edit(d);
        std::string error;
        ASSERT_TRUE(disclib::vdrive::SaveDrive(DriveDir(root), d, error)) << error;
    }

    // The operation's command line; OUT for a grab.
    std::string Command(const std::string& out) const {
        const Operation& op = GetParam();
        if (op.grab) {
            return "grab x --track " + std::to_string(op.track) + " " + Quoted(out);
        }
        return "burn x " + Quoted("data.iso") + " --mode " + op.mode + " --opc";
    }
    std::string OutName(const std::string& root) const {
        const Operation& op = GetParam();
        return root + (op.track == 2 ? ".wav" : ".iso");
    }

    // Files beside the grab's target that start with its name (the target, its temporary files).
    std::vector<std::string> OutputFiles(const std::string& out) const {
        std::vector<std::string> found;
        for (const fs::directory_entry& e : fs::directory_iterator(dir_.path())) {
            if (e.path().filename().string().rfind(out, 0) == 0) {
                found.push_back(e.path().filename().string());
            }
        }
        return found;
    }
    std::vector<std::string> WorkingFolders(const std::string& root) const {
        std::vector<std::string> found;
        for (const fs::directory_entry& e : fs::directory_iterator(DriveDir(root))) {
            if (disclib::vdrive::IsWorkingFolder(e.path().filename().string())) {
                found.push_back(e.path().filename().string());
            }
        }
        return found;
    }

    // The drive folder loads, `vdrive show` works, and the disc is as `after` says (a real
    // drive's disc: blank, half-written with no session, or with the track on it).
    void CheckDriveAfter(const std::string& root, After after) {
        Drive d;
        ASSERT_TRUE(Load(root, d));
        ASSERT_TRUE(d.disc.has_value());
        std::string shown;
        EXPECT_EQ(Vdrive(root, "show x", &shown), 0) << shown;
        const disclib::vdrive::Disc& disc = *d.disc;
        const disclib::vdrive::Disc& before = *pristine_.disc;
        switch (after) {
            case After::Untouched:
                EXPECT_EQ(disc.state, before.state);
                EXPECT_EQ(disc.TrackCount(), before.TrackCount());
                EXPECT_FALSE(disc.unfinishedTrack.has_value());
                break;
            case After::Unfinished:
                EXPECT_EQ(disc.state, DiscState::Appendable);
                EXPECT_EQ(disc.TrackCount(), 0);
                EXPECT_EQ(disc.unfinishedTrack, 0);
                EXPECT_NE(shown.find("unfinished track from block 0"), std::string::npos) << shown;
                EXPECT_NE(shown.find("free blocks: 0"), std::string::npos) << shown;
                break;
            case After::OpenSession:
                EXPECT_EQ(disc.state, DiscState::Appendable);
                EXPECT_EQ(disc.TrackCount(), 1);
                EXPECT_FALSE(disc.unfinishedTrack.has_value());
                break;
            case After::Burned:
                EXPECT_NE(disc.state, DiscState::Blank);
                EXPECT_EQ(disc.TrackCount(), 1);
                EXPECT_FALSE(disc.unfinishedTrack.has_value());
                break;
        }
        // The only working folder left is the recorded track's.
        const size_t recorded = after == After::OpenSession || after == After::Burned ? 1 : 0;
        EXPECT_EQ(WorkingFolders(root).size(), recorded);
    }

    TempDir dir_;
    Drive pristine_;
    int commands_ = 0;
};

TEST_P(FaultMatrix, EveryFaultEndsInOneLineAndADriveThatStillLoads) {
    const Operation& op = GetParam();
    int index = 0;
    for (const Fault& f : kFaults) {
        if (!f.applies(op)) {
            continue;
        }
        SCOPED_TRACE(f.what);
        const Expect expect = f.expect(op);
        const std::string root = "case" + std::to_string(index++);
        Prepare(root, [&](Drive& d) { f.edit(d, op, commands_); });
        const std::string out = OutName(root);
        std::string said;
        const int status = Vdrive(root, Command(out), &said);
        if (!expect.fails) {
            EXPECT_EQ(status, 0) << said;
        } else {
            EXPECT_EQ(status, 1) << said;
            // One line of vdrive's own says what failed (the steps before it print theirs on
            // stdout, progress goes to stderr).
            const size_t at = said.find("\nvdrive: ") != std::string::npos
                                  ? said.find("\nvdrive: ") + 1
                                  : said.rfind("vdrive: ", 0);
            ASSERT_NE(at, std::string::npos) << said;
            EXPECT_EQ(said.find("\nvdrive: ", at), std::string::npos) << said;
            const std::string line = said.substr(at, said.find('\n', at) - at);
            for (const std::string& m : expect.mentions) {
                EXPECT_NE(line.find(m), std::string::npos) << m << " in: " << line;
            }
        }
        if (op.grab) {
            // A failed grab leaves nothing under its name or beside it.
            const std::vector<std::string> files = OutputFiles(out);
            EXPECT_EQ(files.size(), expect.fails ? 0u : 1u);
            if (!expect.fails && op.track == 1) {
                EXPECT_EQ(ReadFile(Path(out)), ReadFile(Path("data.iso")));
            }
        }
        CheckDriveAfter(root, expect.after);
    }
}

// A run stopped half-way by a signal: SIGINT cancels it and vdrive ends of the signal, SIGKILL
// just ends it. Either way nothing stands under the grab's name, the drive folder loads and
// shows, a burn's disc is half-written (not blank, not a good disc) and what the killed process
// left goes the next time the drive is opened; the next grab of the same target removes the
// temporary file a killed grab left.
TEST_P(FaultMatrix, ASignalHalfWayLeavesADriveThatStillLoads) {
    const Operation& op = GetParam();
    struct Case {
        const char* signal;
        int status;  // the shell's 128 + signal number
    };
    for (const Case c : {Case{"INT", 130}, Case{"KILL", 137}}) {
        SCOPED_TRACE(c.signal);
        const std::string root = std::string("signal-") + c.signal;
        // The speed model makes the run take seconds: single speed reading, 4x writing.
        Prepare(root, [](Drive& d) {
            d.realTime = true;
            d.cd.read = {176};
            d.cd.write = {706};
            d.dvd.write = {1385};
        });
        const std::string out = OutName(root);
        // Started in the background, signalled once it has begun to write its output (a grab's
        // temporary file, a burn's track in the drive folder).
        // A raw write begins with some 12000 blocks of lead-in (half a minute at 4x), which
        // make the disc half-written as much as the track does.
        const bool raw = !op.grab && std::string(op.mode) == "dao-raw";
        const std::string begun =
            op.grab ? "ls " + Quoted(out) + ".part-* >/dev/null 2>&1"
            : raw   ? "grep -q unfinishedTrack '" + (DriveDir(root) / "drive.json").string() + "'"
                    : "ls -d '" + DriveDir(root).string() + "'/disc-*-w* >/dev/null 2>&1";
        WriteText(Path("signal.sh"),
                  // A shell ignores SIGINT in its background jobs; a terminal's would take it.
                  "env --default-signal=INT DISCLIB_DRIVES='" + Path(root).string() +
                      "' " VDRIVE_PATH " " + Command(out) +
                      " >/dev/null 2>&1 &\n"
                      "pid=$!\n"
                      "i=0\n"
                      "while ! " +
                      begun +
                      " && [ $i -lt 400 ]; do\n"
                      "    sleep 0.05; i=$((i+1))\n"
                      "done\n"
                      "sleep 0.5\n"
                      "kill -" +
                      c.signal +
                      " $pid\n"
                      "wait $pid\n"
                      "echo status=$?\n");
        std::string said;
        RunCommand("sh " + Quoted("signal.sh"), &said);
        EXPECT_NE(said.find("status=" + std::to_string(c.status)), std::string::npos) << said;
        EXPECT_FALSE(fs::exists(Path(out)));
        const bool killed = std::string(c.signal) == "KILL";
        if (op.grab) {
            // A cancelled grab removes its temporary file; a killed one cannot.
            EXPECT_EQ(OutputFiles(out).size(), killed ? 1u : 0u);
        } else {
            // A cancelled burn lets the drive go, which removes its track's working folder; a
            // killed one leaves it to the next opening (`show` below).
            EXPECT_EQ(WorkingFolders(root).size(), killed && !raw ? 1u : 0u);
        }
        CheckDriveAfter(root, op.grab ? After::Untouched : After::Unfinished);
        if (op.grab && killed) {
            std::string again;
            Prepare(root, [](Drive&) {});
            ASSERT_EQ(Vdrive(root, Command(out), &again), 0) << again;
            EXPECT_EQ(OutputFiles(out), std::vector<std::string>{out});
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Vdrive, FaultMatrix, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& param) {
                             std::string name = param.param.name;
                             for (char& ch : name) {
                                 if (ch == '-') {
                                     ch = '_';
                                 } else if (ch == '+') {
                                     ch = 'p';
                                 }
                             }
                             return name;
                         });

}  // namespace
