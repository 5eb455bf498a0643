// Track-At-Once writing against the virtual recorder: images burned on every medium the DVD
// writer writes read back byte for byte, the disc's state after, refusals that send nothing
// that writes, test writes, injected faults, cancel and progress; and the recorder's write
// parameters page.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/disc_library.h"
#include "disclib/bytes.h"
#include "disclib/mmc.h"
#include "disclib/virtual/recorder.h"
#include "disclib/virtual/store.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace disclib;
using namespace disclib::vdrive;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::VirtualDrivesTest;
using testing_support::WritePatternFile;
using testing_support::WriteText;

namespace {

struct Progress {
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> reports;  // total, done
    std::atomic<int> count{0};
};

void OnProgress(int32_t code, void* context, void* p1, void* p2) {
    if (code != kDiscEventWriteProgress) {
        return;
    }
    auto* p = static_cast<Progress*>(context);
    std::lock_guard lock(p->mutex);
    p->reports.emplace_back(*static_cast<int64_t*>(p1), *static_cast<int64_t*>(p2));
    ++p->count;
}

bool IsWriteCommand(uint8_t opcode) {
    namespace op = mmc::op;
    return opcode == op::kWrite10 || opcode == op::kWrite12 || opcode == op::kModeSelect10 ||
           opcode == op::kFormatUnit || opcode == op::kSynchronizeCache ||
           opcode == op::kCloseTrackSession;
}

size_t CountOpcode(const std::vector<Cdb>& log, uint8_t opcode) {
    return static_cast<size_t>(std::count_if(
        log.begin(), log.end(), [opcode](const Cdb& c) { return c.Opcode() == opcode; }));
}

class WriteTest : public VirtualDrivesTest {
protected:
    // A drive holding a blank disc of `medium`.
    void MakeBlank(const std::string& name, const std::string& model, const std::string& medium,
                   const std::function<void(Drive&)>& edit = {}) {
        MakeDrive(name, model, [&](Drive& d) {
            d.disc = BlankDisc(FindMedium(medium));
            if (edit) {
                edit(d);
            }
        });
    }

    // Opened exclusively, as the burning program does.
    DiscHandle OpenForWriting(const std::string& deviceName, Progress* progress = nullptr) {
        DiscHandle h = nullptr;
        EXPECT_EQ(StarBurn_CdvdBurnerGrabber_CreateEx(
                      &h, errorText_, kDiscErrorTextSize, &systemError_, &failure_,
                      progress != nullptr ? OnProgress : nullptr, progress, deviceName.c_str(), 0),
                  kDiscOk)
            << errorText_;
        if (h != nullptr) {
            handles_.push_back(h);
        }
        return h;
    }

    std::shared_ptr<VirtualRecorder> Recorder(const std::string& name) {
        std::string error;
        auto r = VirtualRecorder::Open(root() / name, error);
        EXPECT_NE(r, nullptr) << error;
        return r;
    }

    // An ISO 9660 image made by a real authoring tool.
    fs::path MakeIso(const std::string& label, uint64_t payload = 300 * 2048 + 77) {
        const fs::path content = root() / (label + "-content");
        fs::create_directories(content);
        WriteText(content / "readme.txt", "hello from " + label + "\n");
        WritePatternFile(content / "payload.bin", payload);
        const fs::path iso = root() / (label + ".iso");
        std::string out;
        EXPECT_EQ(RunCommand("xorriso -as mkisofs -quiet -V " + label + " -J -o '" + iso.string() +
                                 "' '" + content.string() + "'",
                             &out),
                  0)
            << out;
        return iso;
    }

    DiscStatus Tao(DiscHandle h, const fs::path& image, uint32_t test = 0) {
        errorText_[0] = '\0';
        return StarBurn_CdvdBurnerGrabber_TrackAtOnceFromFile(
            h, errorText_, kDiscErrorTextSize, &systemError_, &failure_, image.c_str(), 0, test, 0,
            1, kDiscWriteTimeoutSeconds);
    }

    // The burning program's sequence; `failedStep` names the step that failed.
    DiscStatus Burn(DiscHandle h, const fs::path& image, bool test, bool opc,
                    std::string& failedStep, uint32_t speed = kDiscSpeedMaximum) {
        errorText_[0] = '\0';
        bool supported = false, enabled = false;
        DiscStatus s = StarBurn_CdvdBurnerGrabber_GetBUP(
            h, errorText_, kDiscErrorTextSize, &systemError_, &failure_, &supported, &enabled);
        failedStep = "GetBUP";
        if (s == kDiscOk) {
            failedStep = "SetBUP";
            s = StarBurn_CdvdBurnerGrabber_SetBUP(h, errorText_, kDiscErrorTextSize, &systemError_,
                                                  &failure_, 1);
        }
        if (s == kDiscOk) {
            failedStep = "SetSpeeds";
            s = StarBurn_CdvdBurnerGrabber_SetSpeeds(h, errorText_, kDiscErrorTextSize,
                                                     &systemError_, &failure_, 0xFFFF, speed);
        }
        if (s == kDiscOk && opc) {
            failedStep = "SendOPC";
            s = StarBurn_CdvdBurnerGrabber_SendOPC(h, errorText_, kDiscErrorTextSize, &systemError_,
                                                   &failure_);
        }
        if (s == kDiscOk) {
            failedStep = "SetCDTextItem";
            s = StarBurn_CdvdBurnerGrabber_SetCDTextItem(
                h, 0, "StarBurnImageCD", "CD-Text", errorText_, kDiscErrorTextSize, &systemError_);
        }
        if (s == kDiscOk) {
            failedStep = "TrackAtOnceFromFile";
            s = Tao(h, image, test ? 1 : 0);
        }
        if (s == kDiscOk && !test) {
            failedStep = "CloseSession";
            s = StarBurn_CdvdBurnerGrabber_CloseSession(h, errorText_, kDiscErrorTextSize,
                                                        &systemError_, &failure_);
        }
        if (s == kDiscOk) {
            failedStep.clear();
        }
        return s;
    }

    Drive Stored(const std::string& name) {
        Drive d;
        std::string error;
        EXPECT_TRUE(LoadDrive(root() / name, d, error)) << name << ": " << error;
        return d;
    }
};

TEST_F(WriteTest, BurnsAndReadsBackOnEveryWritableMedium) {
    struct Case {
        const char* model;
        const char* medium;
        DiscState after;
    };
    const Case cases[] = {
        {"cd-writer", "cd-r", DiscState::Appendable},
        {"cd-writer", "cd-rw", DiscState::Appendable},
        {"dvd-writer", "dvd-r", DiscState::Appendable},
        {"dvd-writer", "dvd-rw", DiscState::Appendable},
        {"dvd-writer", "dvd-r-dl", DiscState::Appendable},
        {"dvd-writer", "dvd+r", DiscState::Closed},
        {"dvd-writer", "dvd+r-dl", DiscState::Closed},
        {"dvd-writer", "dvd+rw", DiscState::Closed},
        {"dvd-writer", "dvd-ram", DiscState::Closed},
    };
    const fs::path iso = MakeIso("BURNED");
    const std::vector<uint8_t> image = ReadFile(iso);
    ASSERT_EQ(image.size() % 2048, 0u);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        const std::string name = "w" + std::to_string(index);
        MakeBlank(name, c.model, c.medium);
        const std::string device = "CdRom" + std::to_string(index++);
        DiscHandle h = OpenForWriting(device);
        ASSERT_NE(h, nullptr);
        std::string step;
        ASSERT_EQ(Burn(h, iso, false, true, step), kDiscOk) << step << ": " << errorText_;

        char label[kDiscIdentityTextSize] = {};
        ASSERT_EQ(DiscLib_GetVolumeLabel(h, errorText_, kDiscErrorTextSize, &systemError_,
                                         &failure_, label),
                  kDiscOk);
        EXPECT_STREQ(label, "BURNED");
        const fs::path back = root() / (name + ".back");
        ASSERT_EQ(
            StarBurn_CdvdBurnerGrabber_GrabTrack(h, errorText_, kDiscErrorTextSize, &systemError_,
                                                 &failure_, 1, back.c_str(), 1, 1, 0, 0),
            kDiscOk)
            << errorText_;
        EXPECT_TRUE(ReadFile(back) == image);

        // The description on disk holds the burned disc: one session, one track of the image.
        const Drive stored = Stored(name);
        ASSERT_TRUE(stored.disc.has_value());
        EXPECT_EQ(stored.disc->state, c.after) << DiscStateKey(stored.disc->state);
        ASSERT_EQ(stored.disc->sessions.size(), 1u);
        ASSERT_EQ(stored.disc->sessions[0].tracks.size(), 1u);
        const Track& t = stored.disc->sessions[0].tracks[0];
        EXPECT_EQ(t.number, 1);
        EXPECT_EQ(t.start, 0);
        EXPECT_EQ(t.end, static_cast<int32_t>(image.size() / 2048));

        ASSERT_EQ(StarBurn_CdvdBurnerGrabber_Eject(h, errorText_, kDiscErrorTextSize, &systemError_,
                                                   &failure_),
                  kDiscOk);
        EXPECT_TRUE(Stored(name).trayOpen);
    }
}

TEST_F(WriteTest, AnAppendableCdTakesASecondSessionAfterTheFirst) {
    MakeBlank("cd", "cd-writer", "cd-r");
    DiscHandle h = OpenForWriting("CdRom0");
    const fs::path first = MakeIso("FIRST");
    std::string step;
    ASSERT_EQ(Burn(h, first, false, false, step), kDiscOk) << step << ": " << errorText_;
    // Not blank any more: a second Track-At-Once write of this kind is refused.
    EXPECT_EQ(Tao(h, first), kDiscErrNotSupported);
    EXPECT_NE(std::string(errorText_).find("not blank"), std::string::npos) << errorText_;
    DiscTrackInformation next{};
    ASSERT_EQ(StarBurn_CdvdBurnerGrabber_GetTrackInformation(h, errorText_, kDiscErrorTextSize,
                                                             &systemError_, &failure_, 0xFF, &next),
              kDiscOk);
    EXPECT_EQ(next.trackNumber, 2);
    EXPECT_NE(next.nextWritableValid, 0);
}

TEST_F(WriteTest, ProgressRisesToThePaddedTotalAndOddSizesArePaddedWithZeros) {
    MakeBlank("cd", "cd-writer", "cd-r");
    Progress progress;
    DiscHandle h = OpenForWriting("CdRom0", &progress);
    const fs::path odd = root() / "odd.bin";
    constexpr uint64_t kBytes = 100 * 2048 + 333;
    WritePatternFile(odd, kBytes, 9);
    ASSERT_EQ(Tao(h, odd), kDiscOk) << errorText_;

    const int64_t total = 101 * 2048;
    ASSERT_FALSE(progress.reports.empty());
    int64_t last = 0;
    for (const auto& [t, d] : progress.reports) {
        EXPECT_EQ(t, total);
        EXPECT_GT(d, last);
        last = d;
    }
    EXPECT_EQ(last, total);

    const fs::path back = root() / "odd.back";
    ASSERT_EQ(DiscLib_ReadTrackData(h, errorText_, kDiscErrorTextSize, &systemError_, &failure_, 1,
                                    back.c_str()),
              kDiscOk)
        << errorText_;
    const std::vector<uint8_t> got = ReadFile(back);
    const std::vector<uint8_t> want = ReadFile(odd);
    ASSERT_EQ(got.size(), static_cast<size_t>(total));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(kBytes), got.end(),
                            [](uint8_t b) { return b == 0; }));
}

TEST_F(WriteTest, RefusedWritesSendNothingThatWrites) {
    const fs::path small = root() / "small.bin";
    WritePatternFile(small, 20 * 2048);
    const fs::path large = root() / "large.bin";
    WritePatternFile(large, 201 * 2048);
    const fs::path empty = root() / "empty.bin";
    WriteText(empty, "");
    struct Case {
        const char* what;
        const char* medium;
        fs::path image;
        uint32_t test;
        std::function<void(Drive&)> edit;
        DiscStatus status;
        const char* mentions;
    };
    const Case cases[] = {
        {"too large", "cd-r", large, 0, [](Drive& d) { d.disc->capacity = 200; },
         kDiscErrNotSupported, "201 blocks"},
        {"empty", "cd-r", empty, 0, {}, kDiscErrInvalidArgument, "empty"},
        {"missing", "cd-r", root() / "none.bin", 0, {}, kDiscErrFile, "none.bin"},
        {"not blank", "dvd-r", small, 0,
         [&](Drive& d) { d.disc = DiscFromImage(FindMedium("dvd-r"), small.string(), 20 * 2048); },
         kDiscErrNotSupported, "not blank"},
        {"test write on DVD+R", "dvd+r", small, 1, {}, kDiscErrNotSupported, "test-write"},
        {"pressed disc", "dvd-rom", small, 0,
         [&](Drive& d) {
             d.disc = DiscFromImage(FindMedium("dvd-rom"), small.string(), 20 * 2048);
         },
         kDiscErrNotSupported, "not supported"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "r" + std::to_string(index);
        MakeBlank(name, "dvd-writer", c.medium, c.edit);
        DiscHandle h = OpenForWriting("CdRom" + std::to_string(index++));
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(Tao(h, c.image, c.test), c.status);
        EXPECT_NE(std::string(errorText_).find(c.mentions), std::string::npos) << errorText_;
        for (const Cdb& cdb : Recorder(name)->CommandLog()) {
            EXPECT_FALSE(IsWriteCommand(cdb.Opcode())) << std::hex << int{cdb.Opcode()};
        }
    }
}

TEST_F(WriteTest, ATestWriteRunsEverythingAndLeavesTheDiscBlank) {
    const fs::path iso = MakeIso("TEST");
    int index = 0;
    for (const char* medium : {"cd-rw", "dvd-r"}) {
        SCOPED_TRACE(medium);
        const std::string name = std::string("t-") + medium;
        MakeBlank(name, "dvd-writer", medium);
        DiscHandle h = OpenForWriting("CdRom" + std::to_string(index++));
        std::string step;
        ASSERT_EQ(Burn(h, iso, true, false, step), kDiscOk) << step << ": " << errorText_;
        const std::vector<Cdb> log = Recorder(name)->CommandLog();
        EXPECT_EQ(CountOpcode(log, mmc::op::kWrite10), (fs::file_size(iso) / 2048 + 31) / 32);
        EXPECT_EQ(CountOpcode(log, mmc::op::kCloseTrackSession), 1u);
        const Drive stored = Stored(name);
        EXPECT_EQ(stored.disc->state, DiscState::Blank);
        EXPECT_TRUE(stored.disc->sessions.empty());
        // Still blank to the library: the real write goes ahead.
        ASSERT_EQ(Burn(h, iso, false, false, step), kDiscOk) << step << ": " << errorText_;
        EXPECT_EQ(Stored(name).disc->state, DiscState::Appendable);
    }
}

TEST_F(WriteTest, EachInjectedFaultFailsItsStepAndKeepsTheDescriptionWhole) {
    const fs::path image = root() / "image.bin";
    WritePatternFile(image, 1000 * 2048);
    struct Case {
        const char* what;
        std::function<void(Drive&)> edit;
        const char* step;
        DiscStatus status;
        DiscState after;
    };
    const Case cases[] = {
        {"write error", [](Drive& d) { d.faults.writeErrors = {100}; }, "TrackAtOnceFromFile",
         kDiscErrMedium, DiscState::Blank},
        {"OPC refused", [](Drive& d) { d.faults.refuseOpc = true; }, "SendOPC", kDiscErrMedium,
         DiscState::Blank},
        {"BUP refused", [](Drive& d) { d.faults.refuseBup = true; }, "SetBUP",
         kDiscErrIllegalRequest, DiscState::Blank},
        // The track is on the disc; the session is not closed.
        {"close fails", [](Drive& d) { d.faults.closeFails = true; }, "CloseSession",
         kDiscErrMedium, DiscState::Appendable},
        {"gone mid-write", [](Drive& d) { d.faults.goneAfter = 30; }, "TrackAtOnceFromFile",
         kDiscErrDeviceGone, DiscState::Blank},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "f" + std::to_string(index);
        MakeBlank(name, "cd-writer", "cd-r", c.edit);
        DiscHandle h = OpenForWriting("CdRom" + std::to_string(index++));
        ASSERT_NE(h, nullptr);
        std::string step;
        EXPECT_EQ(Burn(h, image, false, true, step), c.status) << errorText_;
        EXPECT_EQ(step, c.step);
        const Drive stored = Stored(name);
        ASSERT_TRUE(stored.disc.has_value());
        EXPECT_EQ(stored.disc->state, c.after) << DiscStateKey(stored.disc->state);
    }
    // The drive went away after some blocks had gone out, before the track was closed.
    const std::vector<Cdb> log = Recorder("f4")->CommandLog();
    EXPECT_GT(CountOpcode(log, mmc::op::kWrite10), 0u);
    EXPECT_EQ(CountOpcode(log, mmc::op::kCloseTrackSession), 0u);
}

TEST_F(WriteTest, CancelStopsTheWriteAndLeavesTheTrackUnfinished) {
    MakeBlank("slow", "cd-writer", "cd-r", [](Drive& d) { d.realTime = true; });
    Progress progress;
    DiscHandle h = OpenForWriting("CdRom0", &progress);
    const fs::path image = root() / "big.bin";
    WritePatternFile(image, 3000 * 2048);  // some 8 seconds at the lowest speed
    ASSERT_EQ(StarBurn_CdvdBurnerGrabber_SetSpeeds(h, errorText_, kDiscErrorTextSize, &systemError_,
                                                   &failure_, 0xFFFF, 706),
              kDiscOk);
    std::atomic<bool> finished{false};
    std::thread canceller([&] {
        while (progress.count.load() < 2 && !finished.load()) {
            std::this_thread::yield();
        }
        StarBurn_CdvdBurnerGrabber_Cancel(h);
    });
    const DiscStatus s = Tao(h, image);
    finished.store(true);
    canceller.join();
    EXPECT_EQ(s, kDiscErrCancelled) << errorText_;
    {
        std::lock_guard lock(progress.mutex);
        ASSERT_FALSE(progress.reports.empty());
        EXPECT_LT(progress.reports.back().second, progress.reports.back().first);
    }
    const std::vector<Cdb> log = Recorder("slow")->CommandLog();
    EXPECT_EQ(CountOpcode(log, mmc::op::kCloseTrackSession), 0u);
    // The description keeps the blank disc; the drive knows a track was begun, so the disc is
    // no longer blank to another write.
    EXPECT_EQ(Stored("slow").disc->state, DiscState::Blank);
    const fs::path small = root() / "small.bin";
    WritePatternFile(small, 4 * 2048);
    EXPECT_EQ(Tao(h, small), kDiscErrNotSupported);
    EXPECT_NE(std::string(errorText_).find("not blank"), std::string::npos) << errorText_;
}

TEST_F(WriteTest, BupFollowsSetBupAndCdTextIsForTheDiscOnly) {
    MakeBlank("cd", "cd-writer", "cd-r");
    DiscHandle h = OpenForWriting("CdRom0");
    for (uint32_t want : {0u, 1u, 0u}) {
        ASSERT_EQ(StarBurn_CdvdBurnerGrabber_SetBUP(h, errorText_, kDiscErrorTextSize,
                                                    &systemError_, &failure_, want),
                  kDiscOk)
            << errorText_;
        bool supported = false, enabled = !want;
        ASSERT_EQ(StarBurn_CdvdBurnerGrabber_GetBUP(h, errorText_, kDiscErrorTextSize,
                                                    &systemError_, &failure_, &supported, &enabled),
                  kDiscOk);
        EXPECT_TRUE(supported);
        EXPECT_EQ(enabled, want == 1);
    }
    EXPECT_EQ(StarBurn_CdvdBurnerGrabber_SetBUP(h, errorText_, kDiscErrorTextSize, &systemError_,
                                                &failure_, 2),
              kDiscErrInvalidArgument);
    EXPECT_EQ(StarBurn_CdvdBurnerGrabber_SetCDTextItem(h, 0, "Title", "Performer", errorText_,
                                                       kDiscErrorTextSize, &systemError_),
              kDiscOk);
    EXPECT_EQ(StarBurn_CdvdBurnerGrabber_SetCDTextItem(h, 1, "Title", "Performer", errorText_,
                                                       kDiscErrorTextSize, &systemError_),
              kDiscErrInvalidArgument);
    EXPECT_EQ(StarBurn_CdvdBurnerGrabber_SetCDTextItem(h, 0, nullptr, "Performer", errorText_,
                                                       kDiscErrorTextSize, &systemError_),
              kDiscErrInvalidArgument);

    // A reader has no write parameters: not supported, not enabled, and no failure.
    MakeDrive("reader", "cd-rom");
    DiscHandle r = OpenForWriting("CdRom1");
    bool supported = true, enabled = true;
    EXPECT_EQ(StarBurn_CdvdBurnerGrabber_GetBUP(r, errorText_, kDiscErrorTextSize, &systemError_,
                                                &failure_, &supported, &enabled),
              kDiscOk);
    EXPECT_FALSE(supported);
    EXPECT_FALSE(enabled);
}

// The recorder's side, command by command.
class RecorderWriteTest : public WriteTest {
protected:
    CommandResult Send(VirtualRecorder& r, const Cdb& cdb, DataDirection dir,
                       std::vector<uint8_t>& data) {
        return r.Execute(cdb, dir, data);
    }
    // The current page 05h, as a MODE SELECT parameter list.
    std::vector<uint8_t> CurrentPage(VirtualRecorder& r, uint8_t control = 0) {
        std::vector<uint8_t> reply(8 + 52);
        const CommandResult res =
            r.Execute(mmc::ModeSense10(0x05, control, 60), DataDirection::In, reply);
        EXPECT_TRUE(res.Good());
        reply[0] = reply[1] = 0;
        return reply;
    }
};

TEST_F(RecorderWriteTest, BadWriteParametersAreRefusedAndChangeNothing) {
    struct Case {
        const char* what;
        const char* medium;
        std::function<void(std::vector<uint8_t>&)> edit;
    };
    const Case cases[] = {
        {"raw on a drive without raw writing", "cd-r", [](auto& p) { p[10] = 0x43; }},
        {"packet writing of a CD", "cd-r", [](auto& p) { p[10] = 0x40; }},
        {"audio track mode", "cd-r", [](auto& p) { p[11] = 0x00; }},
        {"mode 2 blocks", "cd-r", [](auto& p) { p[12] = 10; }},
        {"link size", "cd-r", [](auto& p) { p[10] |= 0x20; }},
        {"page length", "cd-r", [](auto& p) { p[9] = 0x30; }},
        {"block descriptor", "cd-r", [](auto& p) { p[7] = 8; }},
        {"Track-At-Once on DVD-R", "dvd-r", [](auto& p) { p[10] = 0x41; }},
        {"test write on DVD+R", "dvd+r", [](auto& p) { p[10] = 0x50; }},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "m" + std::to_string(index++);
        MakeBlank(name, "dvd-writer", c.medium, [](Drive& d) { d.writeModes.raw = false; });
        auto r = Recorder(name);
        const std::vector<uint8_t> before = CurrentPage(*r);
        std::vector<uint8_t> page = before;
        c.edit(page);
        const CommandResult res = Send(*r, mmc::ModeSelect10(static_cast<uint16_t>(page.size())),
                                       DataDirection::Out, page);
        EXPECT_TRUE(res.CheckCondition());
        EXPECT_EQ(res.sense.key, sense::kIllegalRequest);
        EXPECT_EQ(res.sense.asc, 0x26);
        EXPECT_EQ(CurrentPage(*r), before);
    }
}

TEST_F(RecorderWriteTest, SensePageShowsWhatWasSelectedAndWhatMayChange) {
    MakeBlank("cd", "cd-writer", "cd-r");
    auto r = Recorder("cd");
    std::vector<uint8_t> page = CurrentPage(*r);
    page[10] = 0x10 | 0x01;  // test write, no BUFE, Track-At-Once
    page[11] = 0xC4;
    ASSERT_TRUE(
        Send(*r, mmc::ModeSelect10(static_cast<uint16_t>(page.size())), DataDirection::Out, page)
            .Good());
    const std::vector<uint8_t> now = CurrentPage(*r);
    EXPECT_EQ(now[10], 0x11);
    EXPECT_EQ(now[11], 0xC4);
    EXPECT_EQ(now[12], 0x08);
    const std::vector<uint8_t> mask = CurrentPage(*r, 1);
    EXPECT_EQ(mask[10], 0x5F);
    EXPECT_EQ(mask[12], 0x0F);
    EXPECT_EQ(mask[14], 0x00);
}

TEST_F(RecorderWriteTest, WritesOnlyAtTheNextWritableAddress) {
    MakeBlank("cd", "cd-writer", "cd-r");
    auto r = Recorder("cd");
    std::vector<uint8_t> block(2048, 0x5A);
    struct Case {
        uint32_t lba;
        bool good;
    };
    // 0 starts the track, 1 follows it; going back or skipping ahead is refused.
    for (const Case c :
         {Case{5, false}, Case{0, true}, Case{0, false}, Case{2, false}, Case{1, true}}) {
        SCOPED_TRACE(c.lba);
        const CommandResult res = Send(*r, mmc::Write10(c.lba, 1), DataDirection::Out, block);
        EXPECT_EQ(res.Good(), c.good);
        if (!c.good) {
            EXPECT_EQ(res.sense.key, sense::kIllegalRequest);
            EXPECT_EQ(res.sense.asc, 0x21);
            EXPECT_EQ(res.sense.ascq, 0x02);
        }
    }
    // A pressed disc takes no write at all.
    MakeDrive("rom", "cd-writer",
              [](Drive& d) { d.disc = DiscFromImage(FindMedium("cd-rom"), "x.iso", 2048); });
    auto rom = Recorder("rom");
    const CommandResult res = Send(*rom, mmc::Write10(0, 1), DataDirection::Out, block);
    EXPECT_EQ(res.sense.key, sense::kIllegalRequest);
    EXPECT_EQ(res.sense.asc, 0x30);
}

}  // namespace
