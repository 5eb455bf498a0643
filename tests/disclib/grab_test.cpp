// Grabbing tracks into files against the virtual recorder: images and WAV files byte for byte,
// progress, where a data track ends, retries, and that a grab which does not finish leaves
// neither a partial file nor a damaged earlier one.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/disc_library.h"
#include "disclib/bytes.h"
#include "disclib/mmc.h"
#include "disclib/virtual/manage.h"
#include "disclib/virtual/recorder.h"
#include "disclib/wav.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace disclib::vdrive;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::VirtualDrivesTest;
using testing_support::WritePatternFile;
using testing_support::WriteText;

namespace {

struct Progress : testing_support::ProgressLog {
    Progress() : ProgressLog(kDiscEventReadProgress) {}
};
constexpr auto OnProgress = testing_support::RecordProgress;

// Totals never 0 and never growing, done rising to the last total. A track found to end early
// is reported once more with the smaller total.
void ExpectSmoothProgress(const Progress& p, int64_t total, const std::string& what) {
    ASSERT_FALSE(p.reports.empty()) << what;
    int64_t lastDone = 0;
    int64_t lastTotal = p.reports.front().first;
    for (const auto& [t, d] : p.reports) {
        EXPECT_GT(t, 0) << what;
        EXPECT_LE(t, lastTotal) << what;
        EXPECT_TRUE(d > lastDone || (d == lastDone && t < lastTotal)) << what << ": " << d;
        EXPECT_LE(d, t) << what;
        lastDone = d;
        lastTotal = t;
    }
    EXPECT_EQ(p.reports.back().first, total) << what;
    EXPECT_EQ(p.reports.back().second, total) << what;
}

std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t offset, size_t count) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + count)};
}

// GrabTrack's last four arguments, as the programs pass them unless a test says otherwise.
struct Settings {
    uint32_t retry = 1, exactEnd = 1, raw = 0, progress = 1;
};

class GrabTest : public VirtualDrivesTest {
protected:
    void SetUp() override {
        VirtualDrivesTest::SetUp();
        StarBurn_SetFastReadTOC(true);  // as the grabbing program runs
        out_ = root() / "out";
        fs::create_directories(out_);
    }

    // A handle whose progress goes to `progress`.
    DiscHandle OpenReporting(const std::string& deviceName, Progress& progress) {
        DiscHandle h = nullptr;
        EXPECT_EQ(StarBurn_CdvdBurnerGrabber_CreateEx(&h, errorText_, kDiscErrorTextSize,
                                                      &systemError_, &failure_, OnProgress,
                                                      &progress, deviceName.c_str(), 1),
                  kDiscOk)
            << errorText_;
        if (h != nullptr) {
            handles_.push_back(h);
        }
        return h;
    }

    DiscStatus Grab(DiscHandle h, uint8_t track, const fs::path& file, Settings s = {}) {
        errorText_[0] = '\0';
        systemError_ = 0;
        return StarBurn_CdvdBurnerGrabber_GrabTrack(h, errorText_, kDiscErrorTextSize,
                                                    &systemError_, &failure_, track, file.c_str(),
                                                    s.retry, s.exactEnd, s.raw, s.progress);
    }

    fs::path MakeIso(const std::string& label) {
        return testing_support::MakeIsoImage(root(), label, 300 * 2048 + 77);
    }

    // A mixed-mode CD: the data track, then two audio tracks of tones, the first after a
    // 2-second pregap.
    void InsertMixedMode(const std::string& drive, const fs::path& iso) {
        ASSERT_TRUE(testing_support::InsertMixedModeDisc(root(), drive, iso, {0.5, 1.0}));
    }
    fs::path Tone(int i) const { return root() / ("tone" + std::to_string(i) + ".wav"); }

    // A pressed CD of one data track of `blocks` pattern blocks.
    fs::path InsertPressed(Drive& d, int32_t blocks) {
        const fs::path image = root() / "pressed.iso";
        WritePatternFile(image, uint64_t(blocks) * 2048);
        d.disc = DiscFromImage(FindMedium("cd-rom"), image.string(), uint64_t(blocks) * 2048);
        return image;
    }

    // The names in the output folder: the grab's temporary files must never stay.
    std::vector<std::string> OutputNames() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out_)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path out_;
};

TEST_F(GrabTest, MixedModeDiscGrabbedWhole) {
    const fs::path iso = MakeIso("MIXED");
    MakeDrive("d", "cd-rom");
    InsertMixedMode("d", iso);
    Progress progress;
    DiscHandle h = OpenReporting("CdRom0", progress);
    ASSERT_NE(h, nullptr);

    ASSERT_EQ(Grab(h, 1, out_ / "track1.iso"), kDiscOk) << errorText_;
    EXPECT_EQ(ReadFile(out_ / "track1.iso"), ReadFile(iso));
    ExpectSmoothProgress(progress, int64_t(fs::file_size(iso)), "data track");
    EXPECT_EQ(fs::status(out_ / "track1.iso").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    for (int track = 2; track <= 3; ++track) {
        progress.reports.clear();
        const fs::path wav = out_ / ("track" + std::to_string(track) + ".wav");
        ASSERT_EQ(Grab(h, uint8_t(track), wav), kDiscOk) << errorText_;
        disclib::WavInfo got, source;
        std::string error;
        ASSERT_TRUE(disclib::ReadWavInfo(wav, got, error)) << error;
        ASSERT_TRUE(disclib::ReadWavInfo(Tone(track - 1), source, error)) << error;
        EXPECT_TRUE(disclib::IsCdAudio(got));
        EXPECT_EQ(got.dataOffset, 44u);
        EXPECT_EQ(got.dataOffset + got.dataSize, fs::file_size(wav));  // sizes exact, no tail
        // The samples as recorded: the source's, padded with silence to whole blocks.
        std::vector<uint8_t> expected =
            Slice(ReadFile(Tone(track - 1)), source.dataOffset, source.dataSize);
        expected.resize((expected.size() + 2351) / 2352 * 2352, 0);
        EXPECT_EQ(Slice(ReadFile(wav), 44, got.dataSize), expected) << "track " << track;
        std::vector<uint8_t> header = Slice(ReadFile(wav), 0, 44);
        const auto canonical = disclib::MakeCdWavHeader(uint32_t(expected.size()));
        EXPECT_TRUE(std::equal(header.begin(), header.end(), canonical.begin()));
        ExpectSmoothProgress(progress, int64_t(expected.size()), "track " + std::to_string(track));
    }

    // Without progress reporting nothing is reported.
    progress.reports.clear();
    ASSERT_EQ(Grab(h, 3, out_ / "quiet.wav", {1, 1, 0, 0}), kDiscOk) << errorText_;
    EXPECT_TRUE(progress.reports.empty());
    EXPECT_EQ(ReadFile(out_ / "quiet.wav"), ReadFile(out_ / "track3.wav"));
    EXPECT_EQ(OutputNames(),
              (std::vector<std::string>{"quiet.wav", "track1.iso", "track2.wav", "track3.wav"}));
}

// Where a data track ends: its own last block, found from the drive's track information or,
// without it, from the read that fails at the track's tail.
TEST_F(GrabTest, DataTrackEndsAtItsOwnLastBlock) {
    constexpr int32_t kBlocks = 400;
    struct Case {
        const char* name;
        bool mixedMode;               // else a pressed CD of kBlocks blocks
        bool noTrackInformation;      // the drive refuses READ TRACK INFORMATION
        std::vector<int32_t> errors;  // unreadable blocks
        uint32_t exactEnd;
        DiscStatus status;
        uint32_t systemError;
        int32_t keptBlocks;  // of the source, when it succeeds (-1: all)
    };
    const Case cases[] = {
        {"pregap, track information", true, false, {}, 1, kDiscOk, 0, -1},
        {"pregap found by reading", true, true, {}, 1, kDiscOk, 0, -1},
        {"pregap read as the track", true, true, {}, 0, kDiscErrIllegalRequest, 0x056400, 0},
        {"run-out", false, false, {kBlocks - 2, kBlocks - 1}, 1, kDiscOk, 0, kBlocks - 2},
        {"run-out read as the track", false, false, {kBlocks - 2}, 0, kDiscErrMedium, 0x031100, 0},
        {"error before the tail", false, false, {kBlocks - 160}, 1, kDiscErrMedium, 0x031100, 0},
        {"last block unreadable", false, false, {kBlocks - 1}, 1, kDiscOk, 0, kBlocks - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "d" + std::to_string(&c - cases);
        fs::path source;
        MakeDrive(name, "cd-rom", [&](Drive& d) {
            if (!c.mixedMode) {
                source = InsertPressed(d, kBlocks);
            }
            d.faults.readErrors = c.errors;
            if (c.noTrackInformation) {
                d.faults.refuseCommands = {0x52};
            }
        });
        if (c.mixedMode) {
            source = MakeIso("M" + std::to_string(&c - cases));
            InsertMixedMode(name, source);
        }
        Progress progress;
        DiscHandle h = OpenReporting("CdRom" + std::to_string(&c - cases), progress);
        const fs::path file = out_ / (name + ".iso");
        EXPECT_EQ(Grab(h, 1, file, {1, c.exactEnd, 0, 1}), c.status) << errorText_;
        EXPECT_EQ(systemError_, c.systemError) << errorText_;
        if (c.status != kDiscOk) {
            EXPECT_FALSE(fs::exists(file));
            continue;
        }
        std::vector<uint8_t> expected = ReadFile(source);
        if (c.keptBlocks >= 0) {
            expected.resize(size_t(c.keptBlocks) * 2048);
        }
        EXPECT_EQ(ReadFile(file), expected);
        ExpectSmoothProgress(progress, int64_t(expected.size()), c.name);
    }
    std::vector<std::string> names = OutputNames();
    EXPECT_EQ(names, (std::vector<std::string>{"d0.iso", "d1.iso", "d3.iso", "d6.iso"}));
}

TEST_F(GrabTest, RawSectorsWhenAsked) {
    // A data track kept as 2352-byte sectors, as a cue sheet's MODE1/2352 file holds it.
    constexpr int kSectors = 100;
    std::vector<char> sectors(size_t{kSectors} * 2352);
    for (size_t i = 0; i < sectors.size(); ++i) {
        sectors[i] = char((i * 31 + i / 2352) & 0xFF);
    }
    const fs::path bin = root() / "raw.bin";
    WriteText(bin, std::string(sectors.begin(), sectors.end()));
    WriteText(root() / "raw.cue",
              "FILE \"raw.bin\" BINARY\n  TRACK 01 MODE1/2352\n"
              "    INDEX 01 00:00:00\n");
    MakeDrive("raw", "cd-rom");
    std::string error;
    ASSERT_TRUE(InsertCue(root(), "raw", root() / "raw.cue", error)) << error;
    // Drives build a Mode 1 sector's sync, header, EDC and ECC themselves; one that refuses
    // READ CD cannot give raw sectors at all.
    MakeDrive("cooked", "cd-rom", [&](Drive& d) {
        InsertPressed(d, 100);
        d.faults.refuseCommands = {disclib::mmc::op::kReadCd};
    });
    DiscHandle raw = Open("CdRom0");
    DiscHandle cooked = Open("CdRom1");

    ASSERT_EQ(Grab(raw, 1, out_ / "raw.bin", {1, 1, 1, 1}), kDiscOk) << errorText_;
    EXPECT_EQ(ReadFile(out_ / "raw.bin"), ReadFile(bin));
    // Without raw reading, the user data of each sector.
    ASSERT_EQ(Grab(raw, 1, out_ / "user.iso"), kDiscOk) << errorText_;
    std::vector<uint8_t> user;
    const std::vector<uint8_t> whole = ReadFile(bin);
    for (int s = 0; s < kSectors; ++s) {
        const auto from = whole.begin() + s * 2352 + 16;
        user.insert(user.end(), from, from + 2048);
    }
    EXPECT_EQ(ReadFile(out_ / "user.iso"), user);
    // A drive that cannot give raw sectors of this disc fails the grab.
    EXPECT_EQ(Grab(cooked, 1, out_ / "refused.bin", {1, 1, 1, 1}), kDiscErrIllegalRequest);
    EXPECT_NE(std::string(errorText_).find("track 1"), std::string::npos) << errorText_;
    EXPECT_EQ(OutputNames(), (std::vector<std::string>{"raw.bin", "user.iso"}));
}

// Failed reads: retried when asked, a drive that is gone at once. Counted in the recorder's
// command log.
TEST_F(GrabTest, ReadErrorsAreRetriedAndAGoneDriveIsNot) {
    constexpr int32_t kBlocks = 1000;
    constexpr int32_t kBad = 500;
    struct Case {
        const char* name;
        uint32_t retry;
        bool gone;
        DiscStatus status;
        size_t attempts;  // READ commands at the failing block
    };
    const Case cases[] = {
        {"retried", 1, false, kDiscErrMedium, 4},
        {"not retried", 0, false, kDiscErrMedium, 1},
        {"gone", 1, true, kDiscErrDeviceGone, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "d" + std::to_string(&c - cases);
        // Gone after the table of contents, the track information and a few reads.
        constexpr int kGoneAfter = 12;
        MakeDrive(name, "cd-rom", [&](Drive& d) {
            InsertPressed(d, kBlocks);
            if (c.gone) {
                d.faults.goneAfter = kGoneAfter;
            } else {
                d.faults.readErrors = {kBad};
            }
        });
        std::string error;
        auto recorder = VirtualRecorder::Open(root() / name, error);
        ASSERT_NE(recorder, nullptr) << error;
        DiscHandle h = Open("CdRom" + std::to_string(&c - cases));
        EXPECT_EQ(Grab(h, 1, out_ / "x.iso", {c.retry, 1, 0, 1}), c.status) << errorText_;
        EXPECT_NE(std::string(errorText_).find("track 1"), std::string::npos) << errorText_;
        const std::vector<disclib::Cdb> log = recorder->CommandLog();
        ASSERT_FALSE(log.empty());
        const disclib::Cdb& last = log.back();
        ASSERT_EQ(last.Opcode(), 0x28);
        const uint32_t lba = disclib::Be32(&last.bytes[2]);
        const uint32_t count = disclib::Be16(&last.bytes[7]);
        if (!c.gone) {
            EXPECT_TRUE(lba <= kBad && kBad < lba + count) << lba << "+" << count;
        } else {
            EXPECT_EQ(log.size(), size_t{kGoneAfter} + 1);  // nothing sent after the failure
        }
        EXPECT_EQ(size_t(std::count_if(log.begin(), log.end(),
                                       [&](const disclib::Cdb& cdb) {
                                           return cdb.Opcode() == 0x28 &&
                                                  disclib::Be32(&cdb.bytes[2]) == lba;
                                       })),
                  c.attempts);
    }
    EXPECT_TRUE(OutputNames().empty());
}

// A grab that does not finish leaves no partial file, and an earlier file of the target's name
// as it was.
TEST_F(GrabTest, FailuresLeaveTheEarlierFileAlone) {
    struct Case {
        const char* name;
        uint8_t track;
        uint32_t raw;
        int32_t badBlock;  // -1: none
        DiscStatus status;
    };
    const Case cases[] = {
        {"read error", 1, 0, 150, kDiscErrMedium},
        {"no such track", 2, 0, -1, kDiscErrNoTrack},
        {"raw refused", 1, 1, -1, kDiscErrIllegalRequest},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "d" + std::to_string(&c - cases);
        MakeDrive(name, "cd-rom", [&](Drive& d) {
            InsertPressed(d, 400);
            if (c.raw != 0 && c.status == kDiscErrIllegalRequest) {
                d.faults.refuseCommands = {disclib::mmc::op::kReadCd};
            }
            if (c.badBlock >= 0) {
                d.faults.readErrors = {c.badBlock};
            }
        });
        const fs::path file = out_ / (name + ".iso");
        WriteText(file, "the earlier grab");
        DiscHandle h = Open("CdRom" + std::to_string(&c - cases));
        EXPECT_EQ(Grab(h, c.track, file, {1, 1, c.raw, 1}), c.status);
        EXPECT_NE(errorText_[0], '\0');
        const std::vector<uint8_t> kept = ReadFile(file);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "the earlier grab");
    }
    EXPECT_EQ(OutputNames(), (std::vector<std::string>{"d0.iso", "d1.iso", "d2.iso"}));
}

TEST_F(GrabTest, FilesThatCannotBeWrittenNameTheFile) {
    MakeDrive("d", "cd-rom", [&](Drive& d) { InsertPressed(d, 200); });
    DiscHandle h = Open("CdRom0");
    WriteText(out_ / "plain", "a file, not a folder");
    fs::create_directories(out_ / "folder");
    struct Case {
        fs::path target;
        uint32_t error;
    };
    const Case cases[] = {
        {root() / "missing" / "x.iso", ENOENT},
        {out_ / "plain" / "x.iso", ENOTDIR},
        {out_ / "folder", EISDIR},  // found only when the track is in: replaced by nothing
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Grab(h, 1, c.target), kDiscErrFile) << c.target;
        EXPECT_EQ(systemError_, c.error) << c.target;
        EXPECT_NE(std::string(errorText_).find(c.target.string()), std::string::npos) << errorText_;
    }
    EXPECT_TRUE(fs::is_directory(out_ / "folder"));
    EXPECT_EQ(OutputNames(), (std::vector<std::string>{"folder", "plain"}));
}

// The file system refusing more data half-way through: in a child process limited to 64 KiB
// files, so that the limit does not reach the tests.
TEST_F(GrabTest, AWriteThatFailsHalfWayRemovesThePartialFile) {
    MakeDrive("d", "cd-rom", [&](Drive& d) { InsertPressed(d, 200); });
    DiscHandle h = Open("CdRom0");
    const fs::path file = out_ / "x.iso";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{64 * 1024, 64 * 1024};
        std::signal(SIGXFSZ, SIG_IGN);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            ::_exit(10);
        }
        const DiscStatus s = Grab(h, 1, file);
        ::_exit(s != kDiscErrFile ? 11 : systemError_ != EFBIG ? 12 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setrlimit, 11 status, 12 system error";
    EXPECT_TRUE(OutputNames().empty());
}

TEST_F(GrabTest, CancelStopsTheGrabWithinABufferAndIsThenForgotten) {
    constexpr int32_t kBlocks = 3000;
    fs::path image;
    MakeDrive("d", "cd-rom", [&](Drive& d) {
        image = InsertPressed(d, kBlocks);
        d.realTime = true;  // 9173 KB/s: the track takes about 0.7 s
    });
    Progress progress;
    DiscHandle h = OpenReporting("CdRom0", progress);
    const fs::path file = out_ / "x.iso";

    // A cancel that comes before the grab starts still stops it.
    ASSERT_EQ(StarBurn_CdvdBurnerGrabber_Cancel(h), kDiscOk);
    EXPECT_EQ(Grab(h, 1, file), kDiscErrCancelled);
    EXPECT_TRUE(progress.reports.empty());

    std::atomic<int> reportsAtCancel{0};
    std::thread canceller([&] {
        while (progress.count.load() < 3) {
            std::this_thread::yield();
        }
        StarBurn_CdvdBurnerGrabber_Cancel(h);
        reportsAtCancel = progress.count.load();
    });
    const DiscStatus status = Grab(h, 1, file);
    canceller.join();
    EXPECT_EQ(status, kDiscErrCancelled);
    // At most the command under way when the cancel came completes.
    EXPECT_LE(progress.count.load(), reportsAtCancel.load() + 1);
    EXPECT_LT(progress.reports.back().second, int64_t{kBlocks} * 2048 / 2);
    EXPECT_TRUE(OutputNames().empty());

    // The cancel is spent: the next grab runs to the end.
    ASSERT_EQ(Grab(h, 1, file), kDiscOk) << errorText_;
    EXPECT_EQ(ReadFile(file), ReadFile(image));
}

TEST_F(GrabTest, BadArguments) {
    MakeDrive("d", "cd-rom", [&](Drive& d) { InsertPressed(d, 10); });
    DiscHandle h = Open("CdRom0");
    EXPECT_EQ(Grab(nullptr, 1, out_ / "x.iso"), kDiscErrInvalidArgument);
    EXPECT_EQ(StarBurn_CdvdBurnerGrabber_GrabTrack(h, errorText_, kDiscErrorTextSize, &systemError_,
                                                   &failure_, 1, nullptr, 1, 1, 0, 1),
              kDiscErrInvalidArgument);
    EXPECT_EQ(Grab(h, 0, out_ / "x.iso"), kDiscErrNoTrack);
    EXPECT_NE(std::string(errorText_).find("track 0"), std::string::npos) << errorText_;
    EXPECT_TRUE(OutputNames().empty());
}

}  // namespace
