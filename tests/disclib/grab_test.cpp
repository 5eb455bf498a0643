// Grabbing tracks into files against the virtual recorder: images and WAV files byte for byte,
// progress, where a data track ends, retries, and that a grab which does not finish leaves
// neither a partial file nor a damaged earlier one.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/disc_library.h"
#include "disclib/bytes.h"
#include "disclib/device.h"
#include "disclib/mmc.h"
#include "disclib/virtual/manage.h"
#include "disclib/virtual/recorder.h"
#include "disclib/virtual/virtual_transport.h"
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
        DiscLib_SetFastReadTOC(true);  // as the grabbing program runs
        out_ = root() / "out";
        fs::create_directories(out_);
    }

    // A handle whose progress goes to `progress`.
    DiscHandle OpenReporting(const std::string& deviceName, Progress& progress) {
        DiscHandle h = nullptr;
        EXPECT_EQ(DiscLib_CdvdBurnerGrabber_CreateEx(&h, errorText_, kDiscErrorTextSize,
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
        return DiscLib_CdvdBurnerGrabber_GrabTrack(h, errorText_, kDiscErrorTextSize,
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

    // A disc (a pressed CD unless told) of one data track of `blocks` pattern blocks.
    fs::path InsertPressed(Drive& d, int32_t blocks, const char* medium = "cd-rom") {
        const fs::path image = root() / "pressed.iso";
        WritePatternFile(image, uint64_t(blocks) * 2048);
        d.disc = DiscFromImage(FindMedium(medium), image.string(), uint64_t(blocks) * 2048);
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
// without it, from the read refused at the following audio track's pregap; on a recordable CD a
// Track-At-Once run-out. Anywhere else a block that cannot be read fails the grab and is named.
TEST_F(GrabTest, DataTrackEndsAtItsOwnLastBlock) {
    constexpr int32_t kBlocks = 400;
    constexpr int32_t kLast = kBlocks - 1;
    constexpr DiscStatus kMedium = kDiscErrMedium;
    struct Case {
        const char* name;
        const char* medium;           // a disc of kBlocks pattern blocks; null: mixed mode CD
        bool noTrackInformation;      // the drive refuses READ TRACK INFORMATION
        std::vector<int32_t> errors;  // unreadable blocks
        uint32_t exactEnd;
        DiscStatus status;
        int32_t block;  // blocks kept of the source when it succeeds (-1: all), else the failing
    };
    const Case cases[] = {
        {"pregap, track information", nullptr, false, {}, 1, kDiscOk, -1},
        {"pregap found by reading", nullptr, true, {}, 1, kDiscOk, -1},
        {"pregap read as the track", nullptr, true, {}, 0, kDiscErrIllegalRequest, -1},
        {"run-out", "cd-r", false, {kLast - 1, kLast}, 1, kDiscOk, kLast - 1},
        {"run-out, rewritable", "cd-rw", false, {kLast - 1, kLast}, 1, kDiscOk, kLast - 1},
        {"run-out, last block", "cd-r", false, {kLast}, 1, kDiscOk, kLast},
        {"run-out read as the track", "cd-r", false, {kLast - 1}, 0, kMedium, kLast - 1},
        {"error before the run-out", "cd-r", false, {kLast - 2}, 1, kMedium, kLast - 2},
        {"error, then a readable block", "cd-r", false, {kLast - 1}, 1, kMedium, kLast - 1},
        {"error well before the end", "cd-rom", false, {kBlocks - 160}, 1, kMedium, kBlocks - 160},
        {"no run-out on a pressed CD", "cd-rom", false, {kLast - 1, kLast}, 1, kMedium, kLast - 1},
        {"last block, pressed CD", "cd-rom", false, {kLast}, 1, kMedium, kLast},
        {"last block, DVD-ROM", "dvd-rom", false, {kLast}, 1, kMedium, kLast},
        {"error near the end, DVD-ROM", "dvd-rom", false, {kBlocks - 100}, 1, kMedium, 300},
        {"error near the end, BD-ROM", "bd-rom", false, {kBlocks - 10}, 1, kMedium, 390},
        {"no track information", "cd-rom", true, {kBlocks - 5}, 1, kMedium, kBlocks - 5},
    };
    std::vector<std::string> grabbed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t i = size_t(&c - cases);
        const std::string name = "d" + std::to_string(i);
        fs::path source;
        MakeDrive(name, c.medium != nullptr && c.medium[0] != 'c' ? "bd-writer" : "cd-rom",
                  [&](Drive& d) {
                      if (c.medium != nullptr) {
                          source = InsertPressed(d, kBlocks, c.medium);
                      }
                      d.faults.readErrors = c.errors;
                      if (c.noTrackInformation) {
                          d.faults.refuseCommands = {0x52};
                      }
                  });
        if (c.medium == nullptr) {
            source = MakeIso("M" + std::to_string(i));
            InsertMixedMode(name, source);
        }
        Progress progress;
        DiscHandle h = OpenReporting("CdRom" + std::to_string(i), progress);
        const fs::path file = out_ / (name + ".iso");
        EXPECT_EQ(Grab(h, 1, file, {1, c.exactEnd, 0, 1}), c.status) << errorText_;
        EXPECT_EQ(systemError_, c.status == kDiscOk          ? 0u
                                : c.status == kDiscErrMedium ? 0x031100u
                                                             : 0x056400u)
            << errorText_;
        if (c.status != kDiscOk) {
            EXPECT_FALSE(fs::exists(file));
            if (c.block >= 0) {
                EXPECT_NE(std::string(errorText_).find("at block " + std::to_string(c.block)),
                          std::string::npos)
                    << errorText_;
            }
            continue;
        }
        grabbed.push_back(name + ".iso");
        std::vector<uint8_t> expected = ReadFile(source);
        if (c.block >= 0) {
            expected.resize(size_t(c.block) * 2048);
        }
        EXPECT_EQ(ReadFile(file), expected);
        ExpectSmoothProgress(progress, int64_t(expected.size()), c.name);
    }
    std::sort(grabbed.begin(), grabbed.end());
    EXPECT_EQ(OutputNames(), grabbed);
}

// The samples of a WAV file as the grab wrote it.
std::vector<uint8_t> Samples(const fs::path& wav) {
    disclib::WavInfo info;
    std::string error;
    EXPECT_TRUE(disclib::ReadWavInfo(wav, info, error)) << error;
    return Slice(ReadFile(wav), info.dataOffset, info.dataSize);
}

// Every audio block of the program area lands in exactly one WAV file: an audio track runs up to
// the next audio track's index 01, the audio of the pregap between them included. The pregap of
// a data track is no audio, and the data track is its own blocks. The sizes the library gives
// ahead are those grabbed.
TEST_F(GrabTest, AudioTracksTogetherHoldEveryAudioBlock) {
    std::string error;
    // 1.1 s, 2.3 s, 0.7 s: each file ends in a partial block, which the disc pads with silence.
    const double seconds[] = {1.1, 2.3, 0.7};
    std::vector<uint8_t> disc;  // the program area's audio, block by block
    std::vector<std::vector<uint8_t>> tones;
    for (int i = 0; i < 3; ++i) {
        const fs::path wav = root() / ("t" + std::to_string(i) + ".wav");
        ASSERT_TRUE(disclib::WriteToneWav(wav, 330.0 * (i + 1), seconds[i], 0.5, error)) << error;
        std::vector<uint8_t> samples = Samples(wav);
        samples.resize((samples.size() + 2351) / 2352 * 2352, 0);
        tones.push_back(samples);
    }
    const fs::path data = MakeIso("AFTER");
    // Track 2's pregap is the first second of t1.wav; track 3 has a silent pregap of 30 blocks;
    // track 4 is data after a 2-second pregap.
    WriteText(root() / "gapless.cue",
              "FILE \"t0.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
              "FILE \"t1.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n"
              "    INDEX 01 00:01:00\n"
              "FILE \"t2.wav\" WAVE\n  TRACK 03 AUDIO\n    PREGAP 00:00:30\n"
              "    INDEX 01 00:00:00\n"
              "FILE \"" +
                  data.string() +
                  "\" BINARY\n  TRACK 04 MODE1/2048\n    PREGAP 00:02:00\n"
                  "    INDEX 01 00:00:00\n");
    disc = tones[0];
    disc.insert(disc.end(), tones[1].begin(), tones[1].end());
    disc.resize(disc.size() + 30 * 2352, 0);
    disc.insert(disc.end(), tones[2].begin(), tones[2].end());
    const size_t pregap = 75 * 2352;  // track 2's index 00 to its index 01

    struct Case {
        const char* name;
        bool fullToc;  // sessions from the full table of contents, else from track information
    };
    const Case cases[] = {{"fast table of contents", false}, {"full table of contents", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t i = size_t(&c - cases);
        const std::string name = "g" + std::to_string(i);
        MakeDrive(name, "cd-rom");
        ASSERT_TRUE(InsertCue(root(), name, root() / "gapless.cue", error)) << error;
        DiscLib_SetFastReadTOC(!c.fullToc);
        DiscHandle h = Open("CdRom" + std::to_string(i));
        std::vector<uint8_t> all;
        for (int track = 1; track <= 4; ++track) {
            const fs::path file = out_ / (name + "-" + std::to_string(track));
            ASSERT_EQ(Grab(h, uint8_t(track), file), kDiscOk) << track << ": " << errorText_;
            const std::vector<uint8_t> got = track == 4 ? ReadFile(file) : Samples(file);
            int64_t size = -1;
            EXPECT_EQ(DiscLib_GetGrabSize(h, errorText_, kDiscErrorTextSize, &systemError_,
                                          &failure_, uint8_t(track), 1, 0, &size),
                      kDiscOk)
                << errorText_;
            EXPECT_EQ(size, int64_t(got.size())) << "track " << track;
            if (track < 4) {
                all.insert(all.end(), got.begin(), got.end());
            } else {
                EXPECT_EQ(got, ReadFile(data));
            }
        }
        EXPECT_EQ(all.size(), disc.size());
        EXPECT_TRUE(all == disc);
        // Track 1 holds track 2's pregap; track 2 starts at its index 01.
        EXPECT_EQ(Samples(out_ / (name + "-1")).size(), tones[0].size() + pregap);
        EXPECT_TRUE(Slice(Samples(out_ / (name + "-2")), 0, 2352) == Slice(tones[1], pregap, 2352));
    }
}

// An audio track that ends its session keeps to its own blocks: the next session's track, and the
// lead-out and lead-in between them, are not its audio.
TEST_F(GrabTest, AudioTrackEndsWithItsSession) {
    const fs::path tone = root() / "tone.wav";
    std::string error;
    ASSERT_TRUE(disclib::WriteToneWav(tone, 440.0, 4.0, 0.5, error)) << error;
    MakeDrive("d", "cd-rom", [&](Drive& d) {
        Disc disc;
        disc.medium = FindMedium("cd-rom");
        disc.state = DiscState::Closed;
        Track t1;
        t1.number = 1;
        t1.mode = TrackMode::Audio;
        t1.end = 300;
        t1.extents = {Extent{0, 300, tone.string(), 44, 2352}};
        Track t2 = t1;
        t2.number = 2;
        t2.pregapStart = 300 + 6750 + 4500;
        t2.start = t2.pregapStart + 150;
        t2.end = t2.start + 100;
        t2.extents = {Extent{t2.pregapStart, 250, tone.string(), 44, 2352}};
        disc.sessions.push_back(Session{{t1}, 300});
        disc.sessions.push_back(Session{{t2}, t2.end});
        d.disc = disc;
    });
    DiscHandle h = Open("CdRom0");
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast table of contents" : "full table of contents");
        DiscLib_SetFastReadTOC(fast);
        ASSERT_EQ(Grab(h, 1, out_ / "one.wav"), kDiscOk) << errorText_;
        EXPECT_EQ(Samples(out_ / "one.wav"), Slice(ReadFile(tone), 44, 300 * 2352));
        int64_t size = -1;
        EXPECT_EQ(DiscLib_GetGrabSize(h, errorText_, kDiscErrorTextSize, &systemError_, &failure_,
                                      1, 1, 0, &size),
                  kDiscOk);
        EXPECT_EQ(size, 300 * 2352);
    }
}

// Grabbed files are made as the user's other files are: 0666 less the umask.
TEST_F(GrabTest, FilesTakeTheUmask) {
    MakeDrive("d", "cd-rom", [&](Drive& d) { InsertPressed(d, 20); });
    DiscHandle h = Open("CdRom0");
    struct Case {
        mode_t umask;
        fs::perms perms;
    };
    const Case cases[] = {{022, fs::perms(0644)}, {077, fs::perms(0600)}, {002, fs::perms(0664)}};
    for (const Case& c : cases) {
        const fs::path file = out_ / ("mask" + std::to_string(c.umask) + ".iso");
        const mode_t before = ::umask(c.umask);
        const DiscStatus s = Grab(h, 1, file);
        ::umask(before);
        ASSERT_EQ(s, kDiscOk) << errorText_;
        EXPECT_EQ(fs::status(file).permissions(), c.perms) << std::oct << c.umask;
    }
}

// A killed grab leaves its temporary file behind; the next grab of the same target removes it,
// and only it: not a file a running grab holds, not other targets' or other names.
TEST_F(GrabTest, NextGrabRemovesTheTemporaryFileAKilledOneLeft) {
    MakeDrive("d", "cd-rom", [&](Drive& d) { InsertPressed(d, 20); });
    DiscHandle h = Open("CdRom0");
    const fs::path target = out_ / "t.iso";
    const std::vector<std::string> left = {"t.iso.part-Ab3dEf", "t.iso.part-zzzzzz"};
    const std::vector<std::string> kept = {"t.iso.part-Held01", "t.iso.part-short",
                                           "u.iso.part-Ab3dEf", "t.iso.part-toolong"};
    for (const auto& name : left)
        WriteText(out_ / name, "stale");
    for (const auto& name : kept)
        WriteText(out_ / name, "keep");
    // As a grab still at work holds its file.
    const int held = ::open((out_ / "t.iso.part-Held01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    ASSERT_EQ(Grab(h, 1, target), kDiscOk) << errorText_;
    ::close(held);
    EXPECT_TRUE(fs::exists(target));
    for (const auto& name : left)
        EXPECT_FALSE(fs::exists(out_ / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(out_ / name)) << name;
    // Nothing of the grab itself stayed beside the target.
    size_t parts = 0;
    for (const auto& e : fs::directory_iterator(out_))
        parts += e.path().filename().string().rfind("t.iso.part-", 0) == 0;
    EXPECT_EQ(parts, 3u);  // the held one, the short one and the long one
}

// A cancel that comes as an operation finishes (from its last progress report) is not lost: the
// next operation on the handle stops at once, before it reads a block, and spends it.
TEST_F(GrabTest, ACancelAsAnOperationFinishesStopsTheNextOne) {
    struct Canceller {
        DiscHandle h = nullptr;
        int cancels = 0;
    };
    const DiscEventCallback onLastReport = [](int32_t, void* context, void* p1, void* p2) {
        auto* c = static_cast<Canceller*>(context);
        if (*static_cast<int64_t*>(p1) == *static_cast<int64_t*>(p2)) {
            ++c->cancels;
            DiscLib_CdvdBurnerGrabber_Cancel(c->h);
        }
    };
    enum class Op { Grab, ReadTrackData, TrackAtOnce, DiscAtOncePq };
    struct Case {
        const char* name;
        Op op;
        // A write reports its last bytes before the drive closes the track or session: the
        // cancel stops that close (every command is refused while it is set) and is spent.
        bool stopsIt;
    };
    const Case cases[] = {
        {"grab", Op::Grab, false},
        {"read track data", Op::ReadTrackData, false},
        {"track-at-once write", Op::TrackAtOnce, true},
        {"disc-at-once write", Op::DiscAtOncePq, true},
    };
    const fs::path image = root() / "image.iso";
    WritePatternFile(image, 200 * 2048);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t i = size_t(&c - cases);
        const std::string name = "d" + std::to_string(i);
        const bool write = c.op == Op::TrackAtOnce || c.op == Op::DiscAtOncePq;
        MakeDrive(name, write ? "cd-writer" : "cd-rom", [&](Drive& d) {
            d.disc = write ? BlankDisc(FindMedium("cd-r"))
                           : DiscFromImage(FindMedium("cd-rom"), image.string(), 200 * 2048);
        });
        std::string error;
        auto recorder = VirtualRecorder::Open(root() / name, error);
        ASSERT_NE(recorder, nullptr) << error;
        Canceller canceller;
        const std::string device = "CdRom" + std::to_string(i);
        ASSERT_EQ(DiscLib_CdvdBurnerGrabber_CreateEx(&canceller.h, errorText_, kDiscErrorTextSize,
                                                      &systemError_, &failure_, onLastReport,
                                                      &canceller, device.c_str(), 0),
                  kDiscOk)
            << errorText_;
        DiscHandle h = canceller.h;
        handles_.push_back(h);

        const fs::path first = out_ / (name + "-first");
        DiscStatus s = kDiscOk;
        DiscTrackList list{};
        switch (c.op) {
            case Op::Grab:
                s = Grab(h, 1, first);
                break;
            case Op::ReadTrackData:
                s = DiscLib_ReadTrackData(h, errorText_, kDiscErrorTextSize, &systemError_,
                                          &failure_, 1, first.c_str());
                break;
            case Op::TrackAtOnce:
                s = DiscLib_CdvdBurnerGrabber_TrackAtOnceFromFile(
                    h, errorText_, kDiscErrorTextSize, &systemError_, &failure_, image.c_str(), 0,
                    0, 0, 1, kDiscWriteTimeoutSeconds);
                break;
            case Op::DiscAtOncePq:
                list.trackCount = 1;
                std::snprintf(list.fileName, sizeof list.fileName, "%s", image.c_str());
                s = DiscLib_CdvdBurnerGrabber_DiscAtOncePQFromFile(
                    h, errorText_, kDiscErrorTextSize, &systemError_, &failure_, &list, 0, 0, 0, 0,
                    1, kDiscWriteTimeoutSeconds);
                break;
        }
        ASSERT_EQ(canceller.cancels, 1);
        if (c.stopsIt) {
            ASSERT_EQ(s, kDiscErrCancelled) << errorText_;
            EXPECT_EQ(DiscLib_CdvdBurnerGrabber_TestUnitReady(h, errorText_, kDiscErrorTextSize,
                                                               &systemError_, &failure_),
                      kDiscOk)
                << errorText_;
            continue;
        }
        ASSERT_EQ(s, kDiscOk) << errorText_;  // the cancel came after its last command

        const auto reads = [&] {
            const std::vector<disclib::Cdb> log = recorder->CommandLog();
            return std::count_if(log.begin(), log.end(), [](const disclib::Cdb& cdb) {
                return cdb.Opcode() == 0x28 || cdb.Opcode() == 0xBE;
            });
        };
        const auto readsBefore = reads();
        EXPECT_EQ(Grab(h, 1, out_ / (name + "-next")), kDiscErrCancelled) << errorText_;
        EXPECT_EQ(reads(), readsBefore);
        EXPECT_FALSE(fs::exists(out_ / (name + "-next")));
        // Spent: the grab after it runs (its own last report cancels again, too late to matter).
        ASSERT_EQ(Grab(h, 1, out_ / (name + "-last")), kDiscOk) << errorText_;
        EXPECT_EQ(ReadFile(out_ / (name + "-last")), ReadFile(image));
    }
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

// A host adapter that carries at most `limit` bytes a command and fails larger ones itself, as
// the sr driver does (EIO), before the drive sees them.
class LimitedHost : public disclib::Transport {
public:
    LimitedHost(std::unique_ptr<disclib::Transport> drive, size_t limit)
        : drive_(std::move(drive)), limit_(limit) {}
    disclib::CommandResult Execute(const disclib::Cdb& cdb, disclib::DataDirection direction,
                                   std::span<uint8_t> buffer, uint32_t timeoutMs) override {
        if (direction != disclib::DataDirection::None && buffer.size() > limit_) {
            ++refused;
            disclib::CommandResult r;
            r.transport = disclib::TransportStatus::Error;
            r.sysErrno = EIO;
            r.transportMessage = std::strerror(EIO);
            return r;
        }
        if (direction != disclib::DataDirection::None) {
            largest = std::max(largest, buffer.size());
        }
        return drive_->Execute(cdb, direction, buffer, timeoutMs);
    }
    std::string DevicePath() const override { return drive_->DevicePath(); }
    uint32_t BecomingReadyDelayMs() const override { return 0; }
    size_t MaxTransferBytes() const override { return limit_; }

    int refused = 0;
    size_t largest = 0;

private:
    std::unique_ptr<disclib::Transport> drive_;
    size_t limit_;
};

// Every read sizes its commands by what the transport says it carries: data and audio grabs,
// plain track reads and the volume label.
TEST_F(GrabTest, CommandsStayWithinWhatTheHostCarries) {
    const fs::path iso = MakeIso("LIMITED");
    MakeDrive("d", "cd-rom");
    InsertMixedMode("d", iso);
    DiscHandle reference = Open("CdRom0");
    ASSERT_EQ(Grab(reference, 2, out_ / "reference.wav"), kDiscOk) << errorText_;
    auto read = [&](DiscHandle h, uint8_t track, const fs::path& file) {
        return DiscLib_ReadTrackData(h, errorText_, kDiscErrorTextSize, &systemError_, &failure_,
                                     track, file.c_str());
    };
    ASSERT_EQ(read(reference, 2, out_ / "reference.pcm"), kDiscOk) << errorText_;
    struct Case {
        const char* what;
        size_t limit;
    };
    const Case cases[] = {
        {"a USB 2.0 burner's host", 120 << 10},
        {"an sg node's reserved buffer", 32 << 10},
        {"one sector", 2352},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        auto recorder = VirtualRecorder::Open(root() / "d", error);
        ASSERT_NE(recorder, nullptr) << error;
        auto host = std::make_unique<LimitedHost>(std::make_unique<VirtualTransport>(recorder, "d"),
                                                  c.limit);
        LimitedHost* seen = host.get();
        DiscHandle h = new DiscDevice(std::move(host), nullptr, nullptr);
        handles_.push_back(h);
        const std::string tag = std::to_string(c.limit);
        ASSERT_EQ(Grab(h, 1, out_ / (tag + ".iso")), kDiscOk) << errorText_;
        EXPECT_EQ(ReadFile(out_ / (tag + ".iso")), ReadFile(iso));
        ASSERT_EQ(Grab(h, 2, out_ / (tag + ".wav")), kDiscOk) << errorText_;
        EXPECT_EQ(ReadFile(out_ / (tag + ".wav")), ReadFile(out_ / "reference.wav"));
        ASSERT_EQ(read(h, 1, out_ / (tag + ".data")), kDiscOk) << errorText_;
        EXPECT_EQ(ReadFile(out_ / (tag + ".data")), ReadFile(iso));
        ASSERT_EQ(read(h, 2, out_ / (tag + ".pcm")), kDiscOk) << errorText_;
        EXPECT_EQ(ReadFile(out_ / (tag + ".pcm")), ReadFile(out_ / "reference.pcm"));
        char label[kDiscIdentityTextSize] = {};
        ASSERT_EQ(DiscLib_GetVolumeLabel(h, errorText_, kDiscErrorTextSize, &systemError_,
                                         &failure_, label),
                  kDiscOk);
        EXPECT_STREQ(label, "LIMITED");
        EXPECT_EQ(seen->refused, 0);
        EXPECT_LE(seen->largest, c.limit);
    }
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
        // The last READ, and after it only the tray unlocked again.
        const auto read = std::find_if(log.rbegin(), log.rend(),
                                       [](const disclib::Cdb& k) { return k.Opcode() == 0x28; });
        ASSERT_NE(read, log.rend());
        ASSERT_EQ(read - log.rbegin(), 1);
        EXPECT_EQ(log.back().Opcode(), 0x1E);
        EXPECT_EQ(log.back().bytes[4], 0x00);
        const disclib::Cdb& last = *read;
        const uint32_t lba = disclib::Be32(&last.bytes[2]);
        const uint32_t count = disclib::Be16(&last.bytes[7]);
        if (!c.gone) {
            EXPECT_TRUE(lba <= kBad && kBad < lba + count) << lba << "+" << count;
        } else {
            // Nothing sent after the failure but the unlock of the tray.
            EXPECT_EQ(log.size(), size_t{kGoneAfter} + 2);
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
    ASSERT_EQ(DiscLib_CdvdBurnerGrabber_Cancel(h), kDiscOk);
    EXPECT_EQ(Grab(h, 1, file), kDiscErrCancelled);
    EXPECT_TRUE(progress.reports.empty());

    std::atomic<int> reportsAtCancel{0};
    std::thread canceller([&] {
        while (progress.count.load() < 3) {
            std::this_thread::yield();
        }
        DiscLib_CdvdBurnerGrabber_Cancel(h);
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
    EXPECT_EQ(DiscLib_CdvdBurnerGrabber_GrabTrack(h, errorText_, kDiscErrorTextSize, &systemError_,
                                                   &failure_, 1, nullptr, 1, 1, 0, 1),
              kDiscErrInvalidArgument);
    EXPECT_EQ(Grab(h, 0, out_ / "x.iso"), kDiscErrNoTrack);
    EXPECT_NE(std::string(errorText_).find("track 0"), std::string::npos) << errorText_;
    EXPECT_TRUE(OutputNames().empty());
}

}  // namespace
