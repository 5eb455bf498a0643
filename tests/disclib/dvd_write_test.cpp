// DVD writing against the virtual recorder: what the library sends for each DVD medium (pinned
// byte by byte, with the reason beside each expectation), media overwritten in place, long
// operations polled to their end, the cancel during a close, the tray lock, DVD speeds through
// SET STREAMING; and the recorder's side of it: DVD-R pages and fixed packets, Disc-At-Once,
// the long operations' busy answers, format capacities, disc structures, BLANK, the host's
// transfer limit.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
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
using testing_support::CdbBytes;
using testing_support::ReadFile;
using testing_support::VirtualDrivesTest;
using testing_support::WritePatternFile;

namespace {

namespace op = mmc::op;

constexpr SenseCode kInvalidAddress{sense::kIllegalRequest, 0x21, 0x02};

std::vector<Cdb> Only(const std::vector<Cdb>& log, uint8_t opcode) {
    std::vector<Cdb> out;
    std::copy_if(log.begin(), log.end(), std::back_inserter(out),
                 [opcode](const Cdb& c) { return c.Opcode() == opcode; });
    return out;
}

// Index of the first and last command of `opcode` in the log; -1 when there is none.
ptrdiff_t FirstOf(const std::vector<Cdb>& log, uint8_t opcode) {
    const auto it = std::find_if(log.begin(), log.end(),
                                 [opcode](const Cdb& c) { return c.Opcode() == opcode; });
    return it == log.end() ? -1 : it - log.begin();
}
ptrdiff_t LastOf(const std::vector<Cdb>& log, uint8_t opcode) {
    for (size_t i = log.size(); i-- > 0;) {
        if (log[i].Opcode() == opcode) {
            return static_cast<ptrdiff_t>(i);
        }
    }
    return -1;
}

class DvdWriteTest : public VirtualDrivesTest {
protected:
    void SetUp() override {
        VirtualDrivesTest::SetUp();
        image_ = root() / "image.bin";
        WritePatternFile(image_, kImageBytes, 3);
    }

    void MakeBlank(const std::string& name, const std::string& medium,
                   const std::function<void(Drive&)>& edit = {}) {
        MakeDrive(name, "dvd-writer", [&](Drive& d) {
            d.disc = BlankDisc(FindMedium(medium));
            if (edit) {
                edit(d);
            }
        });
    }

    DiscHandle OpenDrive(const std::string& device, DiscEventCallback callback = nullptr,
                         void* context = nullptr) {
        DiscHandle h = nullptr;
        EXPECT_EQ(
            DiscLib_CdvdBurnerGrabber_CreateEx(&h, errorText_, kDiscErrorTextSize, &systemError_,
                                                &failure_, callback, context, device.c_str(), 0),
            kDiscOk)
            << errorText_;
        if (h != nullptr) {
            handles_.push_back(h);
        }
        return h;
    }

    Drive Stored(const std::string& name) {
        Drive d;
        std::string error;
        EXPECT_TRUE(LoadDrive(root() / name, d, error)) << error;
        return d;
    }

    DiscStatus Tao(DiscHandle h, const fs::path& image) {
        errorText_[0] = '\0';
        return DiscLib_CdvdBurnerGrabber_TrackAtOnceFromFile(
            h, errorText_, kDiscErrorTextSize, &systemError_, &failure_, image.c_str(), 0, 0, 0, 1,
            kDiscWriteTimeoutSeconds);
    }

    DiscStatus CloseSession(DiscHandle h) {
        errorText_[0] = '\0';
        return DiscLib_CdvdBurnerGrabber_CloseSession(h, errorText_, kDiscErrorTextSize,
                                                       &systemError_, &failure_);
    }

    // The burning program's write: Track-At-Once with the track closed, then the session.
    DiscStatus Burn(DiscHandle h, const fs::path& image) {
        const DiscStatus s = Tao(h, image);
        return s != kDiscOk ? s : CloseSession(h);
    }

    // The current page 05h as MODE SENSE gives it (the 2-byte page header at [0]).
    std::vector<uint8_t> Page(VirtualRecorder& r) {
        std::vector<uint8_t> reply(8 + 52);
        EXPECT_TRUE(r.Execute(mmc::ModeSense10(0x05, 0, 60), DataDirection::In, reply).Good());
        return {reply.begin() + 8, reply.end()};
    }

    // Block `lba` as the recorder reads it back.
    std::vector<uint8_t> Block(VirtualRecorder& r, uint32_t lba) {
        std::vector<uint8_t> b(2048);
        EXPECT_TRUE(r.Execute(mmc::Read10(lba, 1), DataDirection::In, b).Good());
        return b;
    }

    static constexpr uint64_t kImageBytes = 300 * 2048 + 77;  // 301 blocks, the last padded
    fs::path image_;
};

// What the library sends for each DVD medium. Page 05h is read back from the drive; the close
// functions are the CLOSE TRACK/SESSION commands in order (byte 1, immediate; byte 2, function).
TEST_F(DvdWriteTest, EachMediumGetsTheCommandsDrivesTake) {
    struct Close {
        uint8_t immediate, function;
        bool operator==(const Close&) const = default;
    };
    struct Case {
        const char* medium;
        std::function<void(Drive&)> edit;
        // Page 05h bytes 2, 3, 5 and the packet size (bytes 10-13); none: no MODE SELECT.
        std::optional<std::array<uint32_t, 4>> page;
        bool formats;
        std::vector<Close> closes;
        uint32_t blocks;  // written from block 0
    };
    // Incremental DVD-R (growisofs, libburn): BUFE kept, LS_V with link size 16, FP with
    // packets of 16 blocks (one ECC block), track mode 5, multi-session 11b so that the disc
    // stays appendable; DVD-R DL multi-session 00, as growisofs sets it for DL media.
    const std::array<uint32_t, 4> dashPage{0x40 | 0x20 | 0x00, 0xC0 | 0x20 | 0x05, 16, 16};
    const std::array<uint32_t, 4> dlPage{0x40 | 0x20 | 0x00, 0x00 | 0x20 | 0x05, 16, 16};
    const auto formatted = [](FormatState f) { return [f](Drive& d) { d.disc->format = f; }; };
    const Case cases[] = {
        // DVD-R media: the track closed, then the session; the last WRITE padded to a whole
        // ECC block (301 -> 304), every WRITE whole packets.
        {"dvd-r", {}, dashPage, false, {{1, 1}, {1, 2}}, 304},
        {"dvd-rw", {}, dashPage, false, {{1, 1}, {1, 2}}, 304},
        {"dvd-r-dl", {}, dlPage, false, {{1, 1}, {1, 2}}, 304},
        // DVD+R: no page at all; the track closed, then one close that finalizes (5, DL 6):
        // never a close session followed by finalize.
        {"dvd+r", {}, std::nullopt, false, {{1, 1}, {1, 5}}, 304},
        {"dvd+r-dl", {}, std::nullopt, false, {{1, 1}, {1, 6}}, 304},
        // DVD+RW: formatted (26h) only when its background format never started; the write
        // ends with close session, which stops the background format (growisofs).
        {"dvd+rw", {}, std::nullopt, true, {{1, 2}}, 301},
        {"dvd+rw", formatted(FormatState::Partial), std::nullopt, false, {{1, 2}}, 301},
        // DVD-RAM: formatted (00h) only when unformatted; nothing to close.
        {"dvd-ram", {}, std::nullopt, true, {}, 301},
        {"dvd-ram", formatted(FormatState::Full), std::nullopt, false, {}, 301},
        // Restricted overwrite DVD-RW is formatted by its nature: written in place.
        {"dvd-rw-ro", {}, std::nullopt, false, {}, 301},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.medium) + " case " + std::to_string(index));
        const std::string name = "p" + std::to_string(index);
        MakeBlank(name, c.medium, c.edit);
        DiscHandle h = OpenDrive("CdRom" + std::to_string(index++));
        ASSERT_EQ(Burn(h, image_), kDiscOk) << errorText_;
        auto r = Recorder(name);
        const std::vector<Cdb> log = r->CommandLog();

        EXPECT_EQ(FirstOf(log, op::kModeSelect10) >= 0, c.page.has_value());
        if (c.page) {
            const std::vector<uint8_t> page = Page(*r);
            EXPECT_EQ(page[2], (*c.page)[0]);
            EXPECT_EQ(page[3], (*c.page)[1]);
            EXPECT_EQ(page[4], 0x08);  // Mode 1, 2048 bytes
            EXPECT_EQ(page[5], (*c.page)[2]);
            EXPECT_EQ(Be32(&page[10]), (*c.page)[3]);
        }
        // FORMAT UNIT 04 11: a parameter list, format code 1 (its list is pinned in mmc_test).
        const std::vector<Cdb> formats = Only(log, op::kFormatUnit);
        ASSERT_EQ(formats.size(), c.formats ? 1u : 0u);
        for (const Cdb& f : formats) {
            EXPECT_EQ(f.bytes[1], 0x11);
        }
        std::vector<Close> closes;
        for (const Cdb& k : Only(log, op::kCloseTrackSession)) {
            closes.push_back({k.bytes[1], k.bytes[2]});
        }
        EXPECT_TRUE(closes == c.closes);
        // SYNCHRONIZE CACHE with the immediate bit, then polled.
        for (const Cdb& s : Only(log, op::kSynchronizeCache)) {
            EXPECT_EQ(s.bytes[1], 0x02);
        }
        // WRITEs from block 0 on, one after another, each whole ECC blocks on DVD±R.
        uint32_t next = 0;
        for (const Cdb& w : Only(log, op::kWrite10)) {
            EXPECT_EQ(Be32(&w.bytes[2]), next);
            const uint16_t n = Be16(&w.bytes[7]);
            if (c.blocks % 16 == 0) {
                EXPECT_EQ(n % 16, 0) << "at " << next;
            }
            next += n;
        }
        EXPECT_EQ(next, c.blocks);
        const Drive stored = Stored(name);
        ASSERT_EQ(stored.disc->sessions.size(), 1u);
        EXPECT_EQ(stored.disc->sessions[0].tracks.back().end, static_cast<int32_t>(c.blocks));
        const std::vector<uint8_t> image = ReadFile(image_);
        EXPECT_TRUE(Block(*r, 0) == std::vector<uint8_t>(image.begin(), image.begin() + 2048));
        if (c.blocks == 304) {
            EXPECT_TRUE(Block(*r, 303) == std::vector<uint8_t>(2048, 0));  // the padding
        }
    }
}

TEST_F(DvdWriteTest, OverwritableMediaAreWrittenFromBlockZeroWhateverTheyHold) {
    const fs::path second = root() / "second.bin";
    WritePatternFile(second, 40 * 2048, 77);
    const std::vector<uint8_t> want = ReadFile(second);
    int index = 0;
    // DVD-RAM reports disc status 11b, a formatted DVD+RW "complete": neither is blank, and
    // both take a second image over the first.
    for (const char* medium : {"dvd+rw", "dvd-ram", "dvd-rw-ro"}) {
        SCOPED_TRACE(medium);
        const std::string name = "o" + std::to_string(index);
        MakeBlank(name, medium);
        DiscHandle h = OpenDrive("CdRom" + std::to_string(index++));
        ASSERT_EQ(Burn(h, image_), kDiscOk) << errorText_;
        auto r = Recorder(name);
        const size_t before = r->CommandLog().size();
        ASSERT_EQ(Burn(h, second), kDiscOk) << errorText_;
        const std::vector<Cdb> log = r->CommandLog();
        const std::vector<Cdb> again(log.begin() + static_cast<ptrdiff_t>(before), log.end());
        EXPECT_EQ(FirstOf(again, op::kFormatUnit), -1);  // formatted once is enough
        ASSERT_FALSE(Only(again, op::kWrite10).empty());
        EXPECT_EQ(Be32(&Only(again, op::kWrite10).front().bytes[2]), 0u);
        EXPECT_TRUE(Block(*r, 0) == std::vector<uint8_t>(want.begin(), want.begin() + 2048));
        EXPECT_TRUE(Block(*r, 39) == std::vector<uint8_t>(want.end() - 2048, want.end()));
    }
    // An unformatted BD-RE is refused before anything is written.
    MakeDrive("bd", "bd-writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("bd-re")); });
    DiscHandle h = OpenDrive("CdRom" + std::to_string(index));
    EXPECT_EQ(Tao(h, image_), kDiscErrNotSupported);
    EXPECT_NE(std::string(errorText_).find("not formatted"), std::string::npos) << errorText_;
    EXPECT_EQ(FirstOf(Recorder("bd")->CommandLog(), op::kWrite10), -1);
}

// With the speed model, every long command goes with its immediate bit and is followed by
// TEST UNIT READYs until the drive is done; without it, one TEST UNIT READY finds it done.
TEST_F(DvdWriteTest, LongOperationsArePolledUntilTheDriveIsDone) {
    struct Case {
        const char* medium;
        bool realTime;
    };
    const Case cases[] = {{"dvd-r", true},   {"dvd+r", true},  {"dvd+rw", true},
                          {"dvd-ram", true}, {"dvd-r", false}, {"dvd+rw", false}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.medium) + (c.realTime ? " with" : " without") +
                     " the speed model");
        const std::string name = "l" + std::to_string(index);
        MakeBlank(name, c.medium, [&](Drive& d) {
            d.realTime = c.realTime;
            // Long enough that the first poll always finds the drive busy.
            d.operationMs = {300, 300, 300, 300, 3000, 300};
        });
        DiscHandle h = OpenDrive("CdRom" + std::to_string(index++));
        ASSERT_EQ(Burn(h, image_), kDiscOk) << errorText_;
        const std::vector<Cdb> log = Recorder(name)->CommandLog();
        int longCommands = 0;
        for (size_t i = 0; i < log.size(); ++i) {
            const uint8_t o = log[i].Opcode();
            const bool isLong =
                o == op::kFormatUnit || o == op::kCloseTrackSession || o == op::kSynchronizeCache;
            if (!isLong) {
                continue;
            }
            ++longCommands;
            size_t polls = 0;
            while (i + 1 + polls < log.size() &&
                   log[i + 1 + polls].Opcode() == op::kTestUnitReady) {
                ++polls;
            }
            // SYNCHRONIZE CACHE of a track still being written takes no modelled time.
            const bool modelled = c.realTime && o != op::kSynchronizeCache;
            if (modelled) {
                EXPECT_GT(polls, 1u) << "command " << int{o};
            } else {
                EXPECT_EQ(polls, 1u) << "command " << int{o};
            }
        }
        EXPECT_GE(longCommands, 2);
    }
}

TEST_F(DvdWriteTest, ACancelDuringACloseWaitsForTheDriveAndSaysSo) {
    MakeBlank("c", "dvd-r", [](Drive& d) {
        d.realTime = true;
        d.operationMs.closeTrackMs = 0;
        d.operationMs.closeSessionMs = 2000;
    });
    DiscHandle h = OpenDrive("CdRom0");
    ASSERT_EQ(Tao(h, image_), kDiscOk) << errorText_;
    auto r = Recorder("c");
    std::atomic<bool> done{false};
    std::thread canceller([&] {
        // Once the close session has reached the drive, the library is waiting for it.
        while (!done.load()) {
            const std::vector<Cdb> log = r->CommandLog();
            if (!log.empty() && log.back().Opcode() == op::kTestUnitReady &&
                LastOf(log, op::kCloseTrackSession) >= 0 &&
                log[static_cast<size_t>(LastOf(log, op::kCloseTrackSession))].bytes[2] == 2) {
                DiscLib_CdvdBurnerGrabber_Cancel(h);
                return;
            }
            std::this_thread::yield();
        }
    });
    const DiscStatus s = CloseSession(h);
    done.store(true);
    canceller.join();
    EXPECT_EQ(s, kDiscErrCancelled);
    EXPECT_NE(std::string(errorText_).find("waited for until it had finished"), std::string::npos)
        << errorText_;
    // The drive finished the close: the disc is appendable, and the drive ready again.
    EXPECT_EQ(Stored("c").disc->state, DiscState::Appendable);
    std::vector<uint8_t> none;
    EXPECT_TRUE(r->Execute(mmc::TestUnitReady(), DataDirection::None, none).Good());
    // The cancel was spent on the close.
    DiscTrackInformation info{};
    EXPECT_EQ(DiscLib_CdvdBurnerGrabber_GetTrackInformation(h, errorText_, kDiscErrorTextSize,
                                                             &systemError_, &failure_, 0xFF, &info),
              kDiscOk)
        << errorText_;
}

void CancelOnProgress(int32_t code, void* context, void*, void*) {
    if (code == kDiscEventWriteProgress) {
        DiscLib_CdvdBurnerGrabber_Cancel(*static_cast<DiscHandle*>(context));
    }
}

// PREVENT MEDIUM REMOVAL before the first WRITE or READ, ALLOW after the last, however the
// write or grab ends; the disc can be ejected afterwards.
TEST_F(DvdWriteTest, TheTrayIsLockedWhileWritingOrGrabbingAndFreedAtEveryEnd) {
    struct Case {
        const char* what;
        std::function<void(Drive&)> edit;
        bool grab;
        bool cancel;
        DiscStatus status;
    };
    const auto pressed = [&](Drive& d) {
        d.disc = DiscFromImage(FindMedium("dvd-rom"), image_.string(), kImageBytes);
        d.maxTransferBytes = 256 * 1024;  // the grab reads 64 blocks a command
    };
    const Case cases[] = {
        {"written", {}, false, false, kDiscOk},
        {"write error", [](Drive& d) { d.faults.writeErrors = {100}; }, false, false,
         kDiscErrMedium},
        {"cancelled", {}, false, true, kDiscErrCancelled},
        {"grabbed", pressed, true, false, kDiscOk},
        {"grab fails",
         [&](Drive& d) {
             pressed(d);
             d.faults.readErrors = {5};
         },
         true, false, kDiscErrMedium},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "t" + std::to_string(index);
        MakeBlank(name, "dvd+r", c.edit);
        DiscHandle h = nullptr;
        h = OpenDrive("CdRom" + std::to_string(index++), c.cancel ? CancelOnProgress : nullptr, &h);
        ASSERT_NE(h, nullptr);
        DiscStatus s = kDiscOk;
        if (c.grab) {
            const fs::path out = root() / (name + ".iso");
            s = DiscLib_CdvdBurnerGrabber_GrabTrack(h, errorText_, kDiscErrorTextSize,
                                                     &systemError_, &failure_, 1, out.c_str(), 0, 1,
                                                     0, 0);
        } else {
            s = Tao(h, image_);
        }
        EXPECT_EQ(s, c.status) << errorText_;
        if (c.status == kDiscErrMedium) {
            // The failure reported is the failed command's, not the unlock's.
            EXPECT_EQ(failure_.senseKey, sense::kMediumError);
        }
        const std::vector<Cdb> log = Recorder(name)->CommandLog();
        const uint8_t data = c.grab ? op::kRead10 : op::kWrite10;
        const std::vector<Cdb> locks = Only(log, op::kPreventAllowRemoval);
        ASSERT_EQ(locks.size(), 2u);
        EXPECT_EQ(locks[0].bytes[4], 0x01);
        EXPECT_EQ(locks[1].bytes[4], 0x00);
        ASSERT_GE(FirstOf(log, data), 0);
        EXPECT_LT(FirstOf(log, op::kPreventAllowRemoval), FirstOf(log, data));
        EXPECT_GT(LastOf(log, op::kPreventAllowRemoval), LastOf(log, data));
        EXPECT_EQ(DiscLib_CdvdBurnerGrabber_Eject(h, errorText_, kDiscErrorTextSize, &systemError_,
                                                   &failure_),
                  kDiscOk)
            << errorText_;
    }
}

TEST_F(DvdWriteTest, DvdSpeedsGoThroughSetStreamingWithSetCdSpeedToFallBackOn) {
    struct Case {
        const char* medium;
        bool refuseStreaming;
        uint8_t sent;  // the command that set the speed
    };
    const Case cases[] = {{"dvd+r", false, op::kSetStreaming},
                          {"dvd+r", true, op::kSetCdSpeed},
                          {"cd-r", false, op::kSetCdSpeed}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.medium) + (c.refuseStreaming ? " without SET STREAMING" : ""));
        const std::string name = "s" + std::to_string(index);
        MakeBlank(name, c.medium, [&](Drive& d) {
            if (c.refuseStreaming) {
                d.faults.refuseCommands = {op::kSetStreaming};
            }
        });
        DiscHandle h = OpenDrive("CdRom" + std::to_string(index++));
        // 6000 KB/s settles on 5540 for DVD (4X), on the highest not above it for CD.
        ASSERT_EQ(DiscLib_CdvdBurnerGrabber_SetSpeeds(h, errorText_, kDiscErrorTextSize,
                                                       &systemError_, &failure_, 0xFFFF, 6000),
                  kDiscOk)
            << errorText_;
        const std::vector<Cdb> log = Recorder(name)->CommandLog();
        EXPECT_EQ(FirstOf(log, op::kSetCdSpeed) >= 0, c.sent == op::kSetCdSpeed);
        ASSERT_GE(FirstOf(log, c.sent), 0);
        uint32_t readCurrent = 0, readMax = 0, writeCurrent = 0, writeMax = 0;
        ASSERT_EQ(DiscLib_CdvdBurnerGrabber_GetSpeeds(h, errorText_, kDiscErrorTextSize,
                                                       &systemError_, &failure_, &readCurrent,
                                                       &readMax, &writeCurrent, &writeMax),
                  kDiscOk);
        EXPECT_EQ(readCurrent, readMax);  // 0xFFFF asks for the highest
        const Drive d = Stored(name);
        const std::vector<uint32_t>& table =
            std::string(c.medium) == "cd-r" ? d.cd.write : d.dvd.write;
        uint32_t want = table.front();
        for (uint32_t v : table) {
            want = v <= 6000 ? v : want;
        }
        EXPECT_EQ(writeCurrent, want);
    }
}

// The recorder's side, command by command.
class RecorderDvdTest : public DvdWriteTest {
protected:
    CommandResult Send(VirtualRecorder& r, const Cdb& cdb, DataDirection dir,
                       std::vector<uint8_t>& data) {
        return r.Execute(cdb, dir, data);
    }
    CommandResult Send(VirtualRecorder& r, const Cdb& cdb) {
        std::vector<uint8_t> none;
        return r.Execute(cdb, DataDirection::None, none);
    }
    // Page 05h as a MODE SELECT list, changed by `edit`, then selected.
    CommandResult Select(VirtualRecorder& r, const std::function<void(uint8_t*)>& edit) {
        std::vector<uint8_t> list(8, 0);
        const std::vector<uint8_t> page = Page(r);
        list.insert(list.end(), page.begin(), page.end());
        list[8] &= 0x3F;
        edit(&list[8]);
        return Send(r, mmc::ModeSelect10(static_cast<uint16_t>(list.size())), DataDirection::Out,
                    list);
    }
    static void Incremental(uint8_t* p) {
        p[2] = 0x40 | 0x20;  // BUFE, LS_V, incremental
        p[3] = 0xC0 | 0x20 | 0x05;
        p[5] = 16;
        PutBe32(&p[10], 16);
    }
    static bool Is(const CommandResult& r, SenseCode c) {
        return r.CheckCondition() && r.sense.key == c.key && r.sense.asc == c.asc &&
               r.sense.ascq == c.ascq;
    }
};

TEST_F(RecorderDvdTest, DvdRPagesAndPacketsAreCheckedAsDrivesCheckThem) {
    MakeBlank("d", "dvd-r");
    auto r = Recorder("d");
    struct Case {
        const char* what;
        std::function<void(uint8_t*)> edit;
        bool good;
    };
    const Case cases[] = {
        {"link size 16, packets of 16", Incremental, true},
        {"link size 7", [](uint8_t* p) { Incremental(p), p[5] = 7; }, false},
        {"packets of 32", [](uint8_t* p) { Incremental(p), PutBe32(&p[10], 32); }, false},
        {"no link size, variable packets", [](uint8_t* p) { p[2] = 0x40, p[3] = 0xC5; }, true},
        {"Disc-At-Once", [](uint8_t* p) { p[2] = 0x42, p[3] = 0x05; }, true},
        {"Disc-At-Once in packets", [](uint8_t* p) { Incremental(p), p[2] = 0x62; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandResult res = Select(*r, c.edit);
        EXPECT_EQ(res.Good(), c.good);
        if (!c.good) {
            EXPECT_TRUE(Is(res, senses::kInvalidFieldInParameters));
        }
    }
    // The invisible track: incremental (mode 5), packet writing but not formatted for fixed
    // packets (growisofs refuses a DVD-R track with FP set), their size 16; track FFh is a CD's.
    std::vector<uint8_t> info(48);
    ASSERT_TRUE(Send(*r, mmc::ReadTrackInformation(1, 1, 48), DataDirection::In, info).Good());
    EXPECT_EQ(info[5] & 0x0F, 5);
    EXPECT_EQ(info[6] & 0x30, 0x20);
    EXPECT_EQ(Be32(&info[20]), 16u);
    EXPECT_TRUE(Is(Send(*r, mmc::ReadTrackInformation(1, 0xFF, 48), DataDirection::In, info),
                   senses::kInvalidFieldInCdb));
    // With fixed packets every WRITE is whole packets from a packet's start.
    ASSERT_TRUE(Select(*r, Incremental).Good());
    std::vector<uint8_t> data(32 * 2048, 0x11);
    struct Write {
        uint32_t lba;
        uint16_t blocks;
        bool good;
    };
    for (const Write w :
         {Write{0, 8, false}, Write{0, 16, true}, Write{16, 17, false}, Write{16, 32, true}}) {
        SCOPED_TRACE(std::to_string(w.lba) + "+" + std::to_string(w.blocks));
        std::vector<uint8_t> part(data.begin(), data.begin() + w.blocks * 2048);
        const CommandResult res = Send(*r, mmc::Write10(w.lba, w.blocks), DataDirection::Out, part);
        EXPECT_EQ(res.Good(), w.good);
        if (!w.good) {
            EXPECT_TRUE(Is(res, senses::kInvalidFieldInCdb));
        }
    }
}

// A recorded track's state bits as the readers decode them (dvd+rw-mediainfo): on DVD+R
// reserved and not blank ("partial/complete"; neither bit would be the invisible track), on
// DVD-R incremental ("complete incremental", as DVD writers report a track so written), on BD-R reserved and incremental ("partial incremental", as a BD
// writer reports them); the next track is blank, incremental on DVD-R and BD-R ("invisible
// incremental").
TEST_F(RecorderDvdTest, RecordedTracksTellTheirStateAsTheMediumDoes) {
    struct Case {
        const char* medium;
        uint8_t recorded;
        uint8_t next;
    };
    for (const Case c :
         {Case{"dvd+r", 0x80, 0x40}, Case{"dvd-r", 0x20, 0x60}, Case{"bd-r", 0xA0, 0x60}}) {
        SCOPED_TRACE(c.medium);
        MakeDrive(c.medium, "bd-writer",
                  [&](Drive& d) { d.disc = BlankDisc(FindMedium(c.medium)); });
        auto r = Recorder(c.medium);
        std::vector<uint8_t> data(16 * 2048, 0x22);
        ASSERT_TRUE(Send(*r, mmc::Write10(0, 16), DataDirection::Out, data).Good());
        std::vector<uint8_t> none;
        ASSERT_TRUE(Send(*r, mmc::SynchronizeCache(), DataDirection::None, none).Good());
        ASSERT_TRUE(Send(*r, mmc::CloseTrackSession(1, 1), DataDirection::None, none).Good());
        std::vector<uint8_t> info(48);
        ASSERT_TRUE(Send(*r, mmc::ReadTrackInformation(1, 1, 48), DataDirection::In, info).Good());
        EXPECT_EQ(info[6] & 0xE0, c.recorded);
        ASSERT_TRUE(Send(*r, mmc::ReadTrackInformation(1, 2, 48), DataDirection::In, info).Good());
        EXPECT_EQ(info[6] & 0xE0, c.next);
        // No session is complete yet: READ CAPACITY gives 0 until the session is closed, as
        // drives answer (dvd+rw-mediainfo's "READ CAPACITY: 0*2048" on an unfinished disc).
        std::vector<uint8_t> capacity(8);
        ASSERT_TRUE(Send(*r, mmc::ReadCapacity(), DataDirection::In, capacity).Good());
        EXPECT_EQ(Be32(&capacity[0]), 0u);
        // Nor has a DVD-R a table of contents before its first session is closed: drives
        // refuse READ TOC there (no "FABRICATED TOC" from dvd+rw-mediainfo).
        std::vector<uint8_t> toc(12);
        const Cdb readToc = mmc::ReadTocPmaAtip(0, false, 1, 12);
        if (std::string(c.medium) == "dvd-r") {
            EXPECT_TRUE(Is(Send(*r, readToc, DataDirection::In, toc), senses::kInvalidFieldInCdb));
        }
        ASSERT_TRUE(Send(*r, mmc::CloseTrackSession(2, 0), DataDirection::None, none).Good());
        ASSERT_TRUE(Send(*r, mmc::ReadCapacity(), DataDirection::In, capacity).Good());
        EXPECT_EQ(Be32(&capacity[0]), 15u);
        ASSERT_TRUE(Send(*r, readToc, DataDirection::In, toc).Good()) << "once closed";
        EXPECT_EQ(toc[6], 1);
    }
    // A formatted DVD+RW's one track, written in place: neither a next writable address nor
    // a last recorded address (NWA_V and LRA_V clear), as DVD+RW writers answer.
    MakeBlank("plus-rw", "dvd+rw", [](Drive& d) { d.disc->format = FormatState::Full; });
    auto rw = Recorder("plus-rw");
    std::vector<uint8_t> data(16 * 2048, 0x33);
    ASSERT_TRUE(Send(*rw, mmc::Write10(0, 16), DataDirection::Out, data).Good());
    ASSERT_TRUE(Send(*rw, mmc::SynchronizeCache()).Good());
    ASSERT_EQ(Stored("plus-rw").disc->sessions.size(), 1u);
    std::vector<uint8_t> info(48);
    ASSERT_TRUE(Send(*rw, mmc::ReadTrackInformation(1, 1, 48), DataDirection::In, info).Good());
    EXPECT_EQ(info[7] & 0x02, 0) << "LRA_V";
    EXPECT_EQ(Be32(&info[28]), 0u);
    EXPECT_EQ(info[7] & 0x01, 0x00) << "NWA_V";
}

// A drive writes out what it took, whatever its host does next: blocks written in place and
// never flushed or read back are on the disc once the process that wrote them has gone.
TEST_F(RecorderDvdTest, BlocksWrittenInPlaceOutliveTheirWriter) {
    for (const char* medium : {"dvd-ram", "dvd+rw", "dvd-rw-ro"}) {
        SCOPED_TRACE(medium);
        const std::string name = std::string("gone-") + medium;
        MakeBlank(name, medium, [](Drive& d) { d.disc->format = FormatState::Full; });
        {
            auto r = Recorder(name);
            std::vector<uint8_t> data(4 * 2048, 0x5A);
            ASSERT_TRUE(Send(*r, mmc::Write10(2, 4), DataDirection::Out, data).Good());
        }
        const Drive stored = Stored(name);
        ASSERT_EQ(stored.disc->sessions.size(), 1u);
        EXPECT_EQ(stored.disc->sessions[0].tracks.at(0).end, 6);
        auto again = std::make_unique<VirtualRecorder>(root() / name, stored);
        EXPECT_EQ(Block(*again, 2), std::vector<uint8_t>(2048, 0x5A));
        EXPECT_EQ(Block(*again, 5), std::vector<uint8_t>(2048, 0x5A));
    }
}

// A disc written in place keeps every block it held: xorriso writes its volume descriptors
// at blocks 0-31 after the rest, growisofs -M after the new session. A write below the highest
// block ever written leaves the disc as long as it was, and a READ sees what was written even
// before the cache is flushed.
TEST_F(RecorderDvdTest, OverwritableMediaKeepEveryBlockWritten) {
    struct Write {
        uint32_t lba;
        uint16_t blocks;
        uint8_t fill;
        bool flush;  // SYNCHRONIZE CACHE after it
    };
    struct Case {
        const char* what;
        std::vector<Write> writes;
        int32_t end;                                    // the disc's readable end afterwards
        std::vector<std::pair<uint32_t, uint8_t>> reads;  // block, the byte it holds
    };
    const Case cases[] = {
        {"the rest, then the descriptors",
         {{32, 16, 0xA1, true}, {0, 32, 0xB2, true}},
         48,
         {{0, 0xB2}, {31, 0xB2}, {32, 0xA1}, {47, 0xA1}}},
        {"the same without a flush between",
         {{32, 16, 0xA1, false}, {0, 32, 0xB2, true}},
         48,
         {{0, 0xB2}, {32, 0xA1}, {47, 0xA1}}},
        {"a part of the disc written again",
         {{0, 48, 0xA1, true}, {8, 8, 0xB2, true}},
         48,
         {{0, 0xA1}, {8, 0xB2}, {15, 0xB2}, {16, 0xA1}, {47, 0xA1}}},
        {"a second session after the first, then its descriptors",
         {{0, 48, 0xA1, true}, {48, 16, 0xC3, true}, {0, 16, 0xB2, true}},
         64,
         {{0, 0xB2}, {16, 0xA1}, {47, 0xA1}, {48, 0xC3}, {63, 0xC3}}},
        {"read before the flush",
         {{0, 48, 0xA1, true}, {40, 16, 0xB2, false}},
         56,
         {{39, 0xA1}, {40, 0xB2}, {55, 0xB2}}},
        {"a first write past block 0, then one far beyond it",
         {{5, 3, 0xA1, true}, {100, 1, 0xB2, true}},
         101,
         {{0, 0x00}, {4, 0x00}, {5, 0xA1}, {7, 0xA1}, {8, 0x00}, {99, 0x00}, {100, 0xB2}}},
    };
    int index = 0;
    for (const char* medium : {"dvd+rw", "dvd-ram", "dvd-rw-ro"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(medium) + ": " + c.what);
            const std::string name = "o" + std::to_string(index++);
            MakeBlank(name, medium, [](Drive& d) { d.disc->format = FormatState::Full; });
            auto r = Recorder(name);
            for (const Write& w : c.writes) {
                std::vector<uint8_t> data(size_t{w.blocks} * 2048, w.fill);
                ASSERT_TRUE(Send(*r, mmc::Write10(w.lba, w.blocks), DataDirection::Out, data).Good());
                if (w.flush) {
                    ASSERT_TRUE(Send(*r, mmc::SynchronizeCache()).Good());
                }
            }
            for (const auto& [lba, fill] : c.reads) {
                EXPECT_EQ(Block(*r, lba), std::vector<uint8_t>(2048, fill)) << "block " << lba;
            }
            // The formatted disc reads as a disk of its formatted size, written or not.
            std::vector<uint8_t> capacity(8);
            ASSERT_TRUE(Send(*r, mmc::ReadCapacity(), DataDirection::In, capacity).Good());
            EXPECT_EQ(Be32(&capacity[0]), static_cast<uint32_t>(FindMedium(medium)->capacity - 1));
            // Blocks never written read as the format left them, to the disc's end.
            const auto last = static_cast<uint32_t>(FindMedium(medium)->capacity - 1);
            std::vector<uint8_t> tail(2 * 2048, 0xEE);
            EXPECT_TRUE(Send(*r, mmc::Read10(last - 1, 2), DataDirection::In, tail).Good());
            EXPECT_EQ(tail, std::vector<uint8_t>(2 * 2048, 0));
            EXPECT_FALSE(Send(*r, mmc::Read10(last + 1, 1), DataDirection::In, tail).Good());
            const Drive stored = Stored(name);
            ASSERT_EQ(stored.disc->sessions.size(), 1u);
            EXPECT_EQ(stored.disc->sessions[0].tracks.at(0).end, c.end);
            // Another opening of the drive reads the same disc.
            auto again = std::make_unique<VirtualRecorder>(root() / name, stored);
            for (const auto& [lba, fill] : c.reads) {
                EXPECT_EQ(Block(*again, lba), std::vector<uint8_t>(2048, fill)) << "block " << lba;
            }
        }
    }
    // libburn restarts the stopped background format of a DVD+RW before it writes to it again
    // (type 26h, parameter 1): the format runs on, and the disc keeps what it holds.
    MakeBlank("restart", "dvd+rw", [](Drive& d) { d.disc->format = FormatState::Partial; });
    auto plus = Recorder("restart");
    std::vector<uint8_t> data(16 * 2048, 0xA1);
    ASSERT_TRUE(Send(*plus, mmc::Write10(0, 16), DataDirection::Out, data).Good());
    ASSERT_TRUE(Send(*plus, mmc::SynchronizeCache()).Good());
    std::vector<uint8_t> list = mmc::FormatList(0xFFFFFFFF, 0x26, 1);
    list[1] = 0x02;  // immediate, as libburn sends it
    ASSERT_TRUE(Send(*plus, mmc::FormatUnit(), DataDirection::Out, list).Good());
    std::vector<uint8_t> disc(34);
    ASSERT_TRUE(Send(*plus, mmc::ReadDiscInformation(34), DataDirection::In, disc).Good());
    EXPECT_EQ(disc[7] & 0x03, 2);  // running
    EXPECT_EQ(Block(*plus, 15), std::vector<uint8_t>(2048, 0xA1));
    EXPECT_EQ(Stored("restart").disc->sessions.at(0).tracks.at(0).end, 16);
}

// DVD+R and BD-R as libburn (cdrskin, xorriso) and growisofs write them: track FFh is the
// invisible track, RESERVE TRACK gives the next track its size, page 05h is taken whatever
// write type it asks for (growisofs -dvd-compat sends Session-At-Once) but not a test write,
// and the session stays open until the disc is finalized.
TEST_F(RecorderDvdTest, PlusAndBdRecordablesTakeWhatLibburnAndGrowisofsSend) {
    for (const char* medium : {"dvd+r", "bd-r"}) {
        SCOPED_TRACE(medium);
        MakeDrive(medium, "bd-writer", [&](Drive& d) { d.disc = BlankDisc(FindMedium(medium)); });
        auto r = Recorder(medium);
        const int32_t capacity = Stored(medium).disc->capacity;
        // The invisible track of a blank disc: track 1 from block 0, all of the disc free.
        std::vector<uint8_t> info(48);
        ASSERT_TRUE(
            Send(*r, mmc::ReadTrackInformation(1, 0xFF, 48), DataDirection::In, info).Good());
        EXPECT_EQ(info[2], 1);
        EXPECT_EQ(info[6] & 0x40, 0x40);  // blank
        EXPECT_EQ(info[7] & 0x01, 0x01);  // next writable address valid
        EXPECT_EQ(Be32(&info[12]), 0u);
        EXPECT_EQ(Be32(&info[16]), static_cast<uint32_t>(capacity));
        // Page 05h: any write type, no test write.
        EXPECT_TRUE(Select(*r, [](uint8_t* p) { p[2] = 0x42, p[3] = 0x07, p[4] = 0x08; }).Good());
        EXPECT_TRUE(Is(Select(*r, [](uint8_t* p) { p[2] = 0x50, p[3] = 0x07, p[4] = 0x08; }),
                       senses::kInvalidFieldInParameters));
        // A reserved track of 48 blocks, written in two parts; nothing past it.
        EXPECT_TRUE(Is(Send(*r, mmc::ReserveTrack(static_cast<uint32_t>(capacity) + 1)),
                       senses::kInvalidFieldInCdb));
        ASSERT_TRUE(Send(*r, mmc::ReserveTrack(48)).Good());
        std::vector<uint8_t> data(32 * 2048, 0x5A);
        ASSERT_TRUE(Send(*r, mmc::Write10(0, 32), DataDirection::Out, data).Good());
        EXPECT_TRUE(
            Is(Send(*r, mmc::Write10(32, 32), DataDirection::Out, data), senses::kLbaOutOfRange));
        std::vector<uint8_t> rest(16 * 2048, 0x5A);
        ASSERT_TRUE(Send(*r, mmc::Write10(32, 16), DataDirection::Out, rest).Good());
        ASSERT_TRUE(Send(*r, mmc::SynchronizeCache()).Good());
        ASSERT_TRUE(Send(*r, mmc::CloseTrackSession(1, 1)).Good());
        ASSERT_TRUE(Send(*r, mmc::CloseTrackSession(2, 0)).Good());
        EXPECT_EQ(Stored(medium).disc->state, DiscState::Appendable);
        // The next session follows the reserved track, on DVD+R after the lead-out and the
        // next lead-in.
        const uint32_t next = std::string(medium) == "dvd+r" ? 48 + 2048 : 48;
        ASSERT_TRUE(
            Send(*r, mmc::ReadTrackInformation(1, 0xFF, 48), DataDirection::In, info).Good());
        EXPECT_EQ(info[2], 2);
        EXPECT_EQ(Be32(&info[12]), next);
        EXPECT_EQ(Be32(&info[16]), static_cast<uint32_t>(capacity) - next);
        // Finalizing closes the disc.
        ASSERT_TRUE(Send(*r, mmc::CloseTrackSession(6, 0)).Good());
        const Drive stored = Stored(medium);
        EXPECT_EQ(stored.disc->state, DiscState::Closed);
        EXPECT_EQ(stored.disc->sessions.at(0).tracks.at(0).end, 48);
        EXPECT_EQ(Block(*r, 47), std::vector<uint8_t>(2048, 0x5A));
    }
}

// Where each next track starts on media written in order, as writers report it through READ
// TRACK INFORMATION: DVD-R and DVD-RW lose an ECC block (16 blocks) linking a track to the one
// before in the same session and leave the border after a closed session (the second session
// at 28688 blocks past the first's end, as DVD-R and DVD-RW writers give it); DVD+R leaves the
// session's lead-out and the next lead-in (2048 blocks, after every session); BD-R follows on.
// Once a track is recorded, DVD-R and DVD-RW writers end the invisible track 608 blocks short of
// the blank disc's capacity. A WRITE must come where the drive says, and every track reads back
// where it was written.
TEST_F(RecorderDvdTest, TracksAndSessionsStartWhereWritersLeaveThem) {
    struct Case {
        const char* medium;
        int32_t link;     // between tracks of one session
        int32_t border;   // after a closed session
        int32_t reserve;  // what the invisible track leaves of the capacity once a track is in
    };
    const Case cases[] = {{"dvd-r", 16, 28688, 608},
                          {"dvd-rw", 16, 28688, 608},
                          {"dvd+r", 0, 2048, 0},
                          {"dvd+r-dl", 0, 2048, 0},
                          {"bd-r", 0, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        MakeDrive(c.medium, "bd-writer",
                  [&](Drive& d) { d.disc = BlankDisc(FindMedium(c.medium)); });
        auto r = Recorder(c.medium);
        const int32_t capacity = Stored(c.medium).disc->capacity;
        if (std::string(c.medium).starts_with("dvd-")) {
            ASSERT_TRUE(Select(*r, Incremental).Good());
        }
        // Track n: its start and writable address as the drive gives them, 32 blocks of n
        // there (a block before it refused), the track closed, then the session after track 2.
        const int32_t want[] = {0, 32 + c.link, 32 + c.link + 32 + c.border};
        for (int n = 1; n <= 3; ++n) {
            SCOPED_TRACE("track " + std::to_string(n));
            const int32_t at = want[n - 1];
            std::vector<uint8_t> info(48);
            ASSERT_TRUE(Send(*r, mmc::ReadTrackInformation(1, static_cast<uint32_t>(n), 48),
                             DataDirection::In, info)
                            .Good());
            EXPECT_EQ(info[6] & 0x40, 0x40);  // blank
            EXPECT_EQ(Be32(&info[8]), static_cast<uint32_t>(at));
            EXPECT_EQ(Be32(&info[12]), static_cast<uint32_t>(at));
            const int32_t end = capacity - (n > 1 ? c.reserve : 0);
            EXPECT_EQ(Be32(&info[16]), static_cast<uint32_t>(end - at));
            EXPECT_EQ(Be32(&info[24]), static_cast<uint32_t>(end - at));  // the track's size
            std::vector<uint8_t> data(32 * 2048, static_cast<uint8_t>(n));
            if (at > 16) {
                EXPECT_TRUE(Is(Send(*r, mmc::Write10(static_cast<uint32_t>(at - 16), 32),
                                    DataDirection::Out, data),
                               kInvalidAddress));
            }
            ASSERT_TRUE(
                Send(*r, mmc::Write10(static_cast<uint32_t>(at), 32), DataDirection::Out, data)
                    .Good());
            ASSERT_TRUE(Send(*r, mmc::SynchronizeCache()).Good());
            ASSERT_TRUE(Send(*r, mmc::CloseTrackSession(1, static_cast<uint16_t>(n))).Good());
            if (n >= 2) {
                ASSERT_TRUE(Send(*r, mmc::CloseTrackSession(2, 0)).Good());
            }
        }
        const Drive stored = Stored(c.medium);
        ASSERT_EQ(stored.disc->sessions.size(), 2u);
        ASSERT_EQ(stored.disc->sessions[0].tracks.size(), 2u);
        for (int n = 1; n <= 3; ++n) {
            const Track* t = stored.disc->FindTrack(n);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->start, want[n - 1]) << n;
            EXPECT_EQ(t->end, want[n - 1] + 32) << n;
            EXPECT_EQ(Block(*r, static_cast<uint32_t>(want[n - 1] + 31)),
                      std::vector<uint8_t>(2048, static_cast<uint8_t>(n)));
        }
    }
}

TEST_F(RecorderDvdTest, DiscAtOnceOnDvdRWritesTheReservedTrackAndClosesTheDisc) {
    MakeBlank("d", "dvd-r");
    auto r = Recorder("d");
    ASSERT_TRUE(Select(*r, [](uint8_t* p) { p[2] = 0x42, p[3] = 0x05; }).Good());
    std::vector<uint8_t> data(32 * 2048, 0x22);
    // Without a reserved track Disc-At-Once has nothing to write into.
    EXPECT_TRUE(Is(Send(*r, mmc::Write10(0, 32), DataDirection::Out, data),
                   SenseCode{sense::kIllegalRequest, 0x2C, 0x00}));
    EXPECT_TRUE(Is(Send(*r, mmc::ReserveTrack(0)), senses::kInvalidFieldInCdb));
    ASSERT_TRUE(Send(*r, mmc::ReserveTrack(32)).Good());
    std::vector<uint8_t> more(48 * 2048);
    EXPECT_TRUE(
        Is(Send(*r, mmc::Write10(0, 48), DataDirection::Out, more), senses::kLbaOutOfRange));
    std::vector<uint8_t> half(16 * 2048, 0x22);
    ASSERT_TRUE(Send(*r, mmc::Write10(0, 16), DataDirection::Out, half).Good());
    // The session ends only with the last reserved block.
    EXPECT_TRUE(Is(Send(*r, mmc::SynchronizeCache()), SenseCode{sense::kIllegalRequest, 0x2C, 0}));
    ASSERT_TRUE(Send(*r, mmc::Write10(16, 16), DataDirection::Out, half).Good());
    ASSERT_TRUE(Send(*r, mmc::SynchronizeCache()).Good());
    const Drive stored = Stored("d");
    EXPECT_EQ(stored.disc->state, DiscState::Closed);
    ASSERT_EQ(stored.disc->sessions.size(), 1u);
    EXPECT_EQ(stored.disc->sessions[0].tracks[0].end, 32);
}

TEST_F(RecorderDvdTest, LongOperationsAnswerBusyUntilDoneOnlyWithTheImmediateBit) {
    struct Case {
        const char* what;
        const char* medium;
        Cdb command;
        std::vector<uint8_t> list;  // FORMAT UNIT's
        bool immediate;
        uint8_t ascq;  // what TEST UNIT READY answers meanwhile
    };
    const Case cases[] = {
        {"format, immediate", "dvd-ram", mmc::FormatUnit(), mmc::FormatList(0xFFFFFFFF, 0, 2048),
         true, 0x04},
        {"format",
         "dvd-ram",
         mmc::FormatUnit(),
         {0x00, 0x00, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x08, 0x00},
         false,
         0},
        {"blank, immediate", "dvd-rw", mmc::Blank(1, true), {}, true, 0x07},
        {"blank", "dvd-rw", mmc::Blank(1, false), {}, false, 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "b" + std::to_string(index++);
        MakeBlank(name, c.medium, [](Drive& d) {
            d.realTime = true;
            d.operationMs.formatMs = 400;
            d.operationMs.blankMs = 400;
        });
        auto r = Recorder(name);
        std::vector<uint8_t> list = c.list;
        ASSERT_TRUE(
            r->Execute(c.command, list.empty() ? DataDirection::None : DataDirection::Out, list)
                .Good());
        CommandResult ready = Send(*r, mmc::TestUnitReady());
        if (!c.immediate) {
            EXPECT_TRUE(ready.Good());  // the command itself took the time
            continue;
        }
        ASSERT_TRUE(Is(ready, SenseCode{sense::kNotReady, 0x04, c.ascq}));
        EXPECT_EQ(ready.sense.raw[15] & 0x80, 0x80);  // progress indication valid
        // REQUEST SENSE tells the same; INQUIRY is answered meanwhile.
        std::vector<uint8_t> sense(18);
        ASSERT_TRUE(Send(*r, CdbBytes({0x03, 0, 0, 0, 18, 0}), DataDirection::In, sense).Good());
        EXPECT_EQ(sense[2], sense::kNotReady);
        EXPECT_EQ(sense[13], c.ascq);
        std::vector<uint8_t> inquiry(36);
        EXPECT_TRUE(Send(*r, mmc::Inquiry(36), DataDirection::In, inquiry).Good());
        while (Is(ready, SenseCode{sense::kNotReady, 0x04, c.ascq})) {
            std::this_thread::yield();
            ready = Send(*r, mmc::TestUnitReady());
        }
        EXPECT_TRUE(ready.Good());
    }
}

TEST_F(RecorderDvdTest, FormatCapacitiesTellWhatIsFormattedAndWhatMayBe) {
    // Media never formatted are blank, their last session empty (dvd+rw-format and growisofs
    // decide on it), and a DVD+RW has no writable address yet; a blank BD-R lists the format
    // types of its spare areas, as a BD writer does.
    struct Case {
        const char* medium;
        FormatState format;
        uint8_t kind;                // 1 unformatted, 2 formatted
        std::vector<uint8_t> types;  // the formats offered
        uint8_t discStatus;          // READ DISC INFORMATION byte 2, bits 0-1
        uint8_t lastSession;         // byte 2, bits 2-3: 0 empty, 3 complete
        bool writableAddress;        // READ TRACK INFORMATION of track 1: NWA_V
    };
    const Case cases[] = {
        {"dvd+rw", FormatState::None, 1, {0x26}, 0, 0, false},
        {"dvd+rw", FormatState::Full, 2, {0x26}, 2, 3, true},
        {"dvd-ram", FormatState::None, 1, {0x00}, 0, 0, true},
        {"dvd-ram", FormatState::Full, 2, {0x00}, 3, 3, true},
        {"dvd-rw-ro", FormatState::Full, 2, {0x00, 0x10, 0x15}, 2, 3, true},
        {"dvd+r", FormatState::None, 2, {}, 0, 0, true},
        {"bd-re", FormatState::None, 1, {0x00, 0x30, 0x30, 0x30, 0x31}, 0, 0, true},
        {"bd-re", FormatState::Full, 2, {0x00, 0x30, 0x30, 0x30, 0x31}, 3, 3, true},
        {"bd-r", FormatState::None, 1, {0x00, 0x32, 0x32, 0x32}, 0, 0, true},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.medium) + " " + FormatStateKey(c.format));
        const std::string name = "f" + std::to_string(index++);
        MakeDrive(name, "bd-writer", [&](Drive& d) {
            d.disc = BlankDisc(FindMedium(c.medium));
            d.disc->format = c.format;
        });
        auto r = Recorder(name);
        std::vector<uint8_t> reply(252);
        ASSERT_TRUE(Send(*r, mmc::ReadFormatCapacities(252), DataDirection::In, reply).Good());
        mmc::FormatCapacities caps;
        ASSERT_TRUE(mmc::ParseFormatCapacities(reply, caps));
        EXPECT_EQ(caps.currentKind, c.kind);
        std::vector<uint8_t> types;
        for (const mmc::FormatDescriptor& f : caps.formats) {
            types.push_back(f.type);
        }
        EXPECT_EQ(types, c.types);
        std::vector<uint8_t> disc(34);
        ASSERT_TRUE(Send(*r, mmc::ReadDiscInformation(34), DataDirection::In, disc).Good());
        EXPECT_EQ(disc[2] & 0x03, c.discStatus);
        EXPECT_EQ((disc[2] >> 2) & 0x03, c.lastSession);
        std::vector<uint8_t> track(48);
        ASSERT_TRUE(
            Send(*r, mmc::ReadTrackInformation(1, 1, 48), DataDirection::In, track).Good());
        EXPECT_EQ((track[7] & 0x01) != 0, c.writableAddress);
    }
    // A blank BD-R's formats: the default spare (00h, 3000h clusters), then the default, the
    // largest and the smallest chosen spare (32h), below the unformatted capacity.
    {
        std::vector<uint8_t> reply(252);
        ASSERT_TRUE(Send(*Recorder("f8"), mmc::ReadFormatCapacities(252), DataDirection::In,
                         reply)
                        .Good());
        mmc::FormatCapacities caps;
        ASSERT_TRUE(mmc::ParseFormatCapacities(reply, caps));
        ASSERT_EQ(caps.formats.size(), 4u);
        EXPECT_EQ(caps.currentBlocks, 12'219'392u);
        EXPECT_EQ(caps.formats[0].blocks, 11'826'176u);
        EXPECT_EQ(caps.formats[0].parameter, 0x3000u);
        EXPECT_EQ(caps.formats[2].blocks, 5'796'864u);
        EXPECT_EQ(caps.formats[3].blocks, 12'088'320u);
    }
    // An unformatted DVD-RAM takes no WRITE; a DVD+RW's FORMAT starts its background format.
    auto ram = Recorder("f2");
    std::vector<uint8_t> block(2048);
    EXPECT_TRUE(Is(Send(*ram, mmc::Write10(0, 1), DataDirection::Out, block),
                   SenseCode{sense::kNotReady, 0x30, 0x10}));
    auto plus = Recorder("f0");
    std::vector<uint8_t> list = mmc::FormatList(0xFFFFFFFF, 0x26, 0);
    ASSERT_TRUE(Send(*plus, mmc::FormatUnit(), DataDirection::Out, list).Good());
    std::vector<uint8_t> disc(34);
    ASSERT_TRUE(Send(*plus, mmc::ReadDiscInformation(34), DataDirection::In, disc).Good());
    EXPECT_EQ(disc[7] & 0x03, 2);  // running
    ASSERT_TRUE(Send(*plus, mmc::CloseTrackSession(2, 0)).Good());
    ASSERT_TRUE(Send(*plus, mmc::ReadDiscInformation(34), DataDirection::In, disc).Good());
    EXPECT_EQ(disc[7] & 0x03, 1);  // stopped before it was complete
    EXPECT_EQ(Stored("f0").disc->format, FormatState::Partial);
    // growisofs stops the background format first ("stop de-icing", close function 0), then
    // closes the session; function 0 means nothing to other media.
    ASSERT_TRUE(Send(*plus, mmc::FormatUnit(), DataDirection::Out, list).Good());
    ASSERT_TRUE(Send(*plus, mmc::CloseTrackSession(0, 0)).Good());
    ASSERT_TRUE(Send(*plus, mmc::ReadDiscInformation(34), DataDirection::In, disc).Good());
    EXPECT_EQ(disc[7] & 0x03, 1);
    EXPECT_TRUE(Send(*plus, mmc::CloseTrackSession(2, 0)).Good());
    EXPECT_TRUE(
        Is(Send(*Recorder("f3"), mmc::CloseTrackSession(0, 0)), senses::kInvalidFieldInCdb));
    // The wrong format type or parameter is refused.
    auto ram2 = Recorder("f2");
    for (std::vector<uint8_t> bad :
         {mmc::FormatList(0xFFFFFFFF, 0x26, 0), mmc::FormatList(0xFFFFFFFF, 0x00, 512)}) {
        EXPECT_TRUE(Is(Send(*ram2, mmc::FormatUnit(), DataDirection::Out, bad),
                       senses::kInvalidFieldInParameters));
    }
}

// FORMAT UNIT in the forms the formatting programs send (dvd+rw-format, growisofs, libburn):
// the header's immediate bit, FOV with DCRT or DPRY, CmpLst in the CDB; DVD-RW into restricted
// overwrite, BD-RE and a blank BD-R with spare areas. A format leaves the disc blank.
TEST_F(RecorderDvdTest, FormatUnitTakesTheFormsDrivesTake) {
    struct Case {
        const char* what;
        const char* medium;
        uint8_t cdb1;  // FORMAT UNIT byte 1: FmtData, CmpLst, format code
        std::vector<uint8_t> list;
        bool good;
        const char* becomes;  // the medium afterwards
        int32_t capacity;     // afterwards; 0: as before
    };
    const auto with = [](std::vector<uint8_t> list, uint8_t options) {
        list[1] = options;
        return list;
    };
    const Case cases[] = {
        {"DVD-RW quick into restricted overwrite", "dvd-rw", 0x11,
         with(mmc::FormatList(0, 0x15, 16), 0x02), true, "dvd-rw-ro", 0},
        {"DVD-RW full into restricted overwrite", "dvd-rw", 0x11,
         mmc::FormatList(0xFFFFFFFF, 0x10, 16), true, "dvd-rw-ro", 0},
        {"DVD-RW restricted overwrite again", "dvd-rw-ro", 0x11, mmc::FormatList(0, 0x15, 16),
         true, "dvd-rw-ro", 0},
        {"DVD-RW packets of 32", "dvd-rw", 0x11, mmc::FormatList(0, 0x15, 32), false, "dvd-rw", 0},
        {"DVD-RAM with FOV and IMMED", "dvd-ram", 0x11,
         with(mmc::FormatList(0xFFFFFFFF, 0x00, 2048), 0x82), true, "dvd-ram", 0},
        {"DVD-RAM with FOV, DCRT, IMMED and CmpLst", "dvd-ram", 0x19,
         with(mmc::FormatList(0xFFFFFFFF, 0x00, 2048), 0xA2), true, "dvd-ram", 0},
        {"DVD-RAM with DCRT but no FOV", "dvd-ram", 0x11,
         with(mmc::FormatList(0xFFFFFFFF, 0x00, 2048), 0x22), false, "dvd-ram", 0},
        {"DVD-RAM with STPF", "dvd-ram", 0x11,
         with(mmc::FormatList(0xFFFFFFFF, 0x00, 2048), 0x92), false, "dvd-ram", 0},
        {"BD-RE as dvd+rw-format sends it", "bd-re", 0x11,
         with(mmc::FormatList(12'219'392, 0x00, 0), 0x82), true, "bd-re", 0},
        {"BD-RE as growisofs sends it", "bd-re", 0x11,
         with(mmc::FormatList(12'088'320, 0x30, 0), 0x02), true, "bd-re", 12'088'320},
        {"BD-RE without spare areas", "bd-re", 0x11, mmc::FormatList(12'219'392, 0x31, 0), true,
         "bd-re", 0},
        {"BD-RE larger than the disc", "bd-re", 0x11, mmc::FormatList(12'219'393, 0x31, 0),
         false, "bd-re", 0},
        {"BD-R with spare areas, as growisofs sends it", "bd-r", 0x11,
         with(mmc::FormatList(12'088'320, 0x32, 0), 0x02), true, "bd-r", 12'088'320},
        {"BD-R with a DVD+RW's format", "bd-r", 0x11, mmc::FormatList(0xFFFFFFFF, 0x26, 0),
         false, "bd-r", 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "u" + std::to_string(index++);
        MakeDrive(name, "bd-writer", [&](Drive& d) { d.disc = BlankDisc(FindMedium(c.medium)); });
        auto r = Recorder(name);
        const int32_t before = Stored(name).disc->capacity;
        std::vector<uint8_t> list = c.list;
        Cdb format = mmc::FormatUnit();
        format.bytes[1] = c.cdb1;
        const CommandResult res = Send(*r, format, DataDirection::Out, list);
        EXPECT_EQ(res.Good(), c.good);
        if (!c.good) {
            EXPECT_TRUE(Is(res, senses::kInvalidFieldInParameters));
        }
        const Drive stored = Stored(name);
        EXPECT_EQ(stored.disc->medium, FindMedium(c.becomes));
        EXPECT_EQ(stored.disc->state, DiscState::Blank);
        EXPECT_EQ(stored.disc->capacity, c.capacity != 0 ? c.capacity : before);
        if (c.good && stored.disc->medium != FindMedium("bd-r")) {
            EXPECT_EQ(stored.disc->format, FormatState::Full);
        }
    }
    // A recorded DVD-RW formatted into restricted overwrite holds nothing; BLANK makes it
    // sequential again.
    MakeDrive("seq", "dvd-writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("dvd-rw")); });
    auto seq = Recorder("seq");
    std::vector<uint8_t> data(16 * 2048, 0x33);
    ASSERT_TRUE(Send(*seq, mmc::Write10(0, 16), DataDirection::Out, data).Good());
    ASSERT_TRUE(Send(*seq, mmc::CloseTrackSession(1, 1)).Good());
    std::vector<uint8_t> quick = mmc::FormatList(0, 0x15, 16);
    ASSERT_TRUE(Send(*seq, mmc::FormatUnit(), DataDirection::Out, quick).Good());
    EXPECT_EQ(Stored("seq").disc->medium, FindMedium("dvd-rw-ro"));
    EXPECT_TRUE(Stored("seq").disc->sessions.empty());
    ASSERT_TRUE(Send(*seq, mmc::Blank(1, false)).Good());
    EXPECT_EQ(Stored("seq").disc->medium, FindMedium("dvd-rw"));
    // Media that take no format refuse it as such.
    MakeDrive("plusr", "dvd-writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("dvd+r")); });
    std::vector<uint8_t> any = mmc::FormatList(0xFFFFFFFF, 0x00, 0);
    EXPECT_TRUE(Is(Send(*Recorder("plusr"), mmc::FormatUnit(), DataDirection::Out, any),
                   SenseCode{sense::kIllegalRequest, 0x30, 0x05}));
}

// A blank disc's free blocks, as drives report them (READ TRACK INFORMATION of the invisible
// track): 2297888 on DVD-R (LG GSA-4040B and GSA-H31N) and DVD-RW (GSA-4083N), 2295104 on
// DVD+R and DVD+RW, 4173824 on DVD+R DL (BT20N), 12219392 on BD-R (WH16NS40).
TEST_F(RecorderDvdTest, BlankDiscsHoldWhatDrivesReport) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"dvd-r", 2'297'888},  {"dvd-rw", 2'297'888},   {"dvd+r", 2'295'104},
        {"dvd+rw", 2'295'104}, {"dvd+r-dl", 4'173'824}, {"bd-r", 12'219'392}};
    for (const auto& [medium, free] : cases) {
        SCOPED_TRACE(medium);
        MakeDrive(medium, "bd-writer", [&](Drive& d) {
            d.disc = BlankDisc(FindMedium(medium));
            d.disc->format = FormatState::Full;
        });
        auto r = Recorder(medium);
        std::vector<uint8_t> info(48);
        ASSERT_TRUE(Send(*r, mmc::ReadTrackInformation(1, 1, 48), DataDirection::In, info).Good());
        EXPECT_EQ(Be32(&info[16]), free);
    }
}

// What a disc recorded in order says of its formats once written: a sequential DVD-RW's current
// capacity is what it holds (an LG GSA-4083N: "formatted: 2254432" of 2297888); a BD-R can no
// longer be formatted, so feature 0023h is not current (a BD writer's dvd+rw-mediainfo reads no
// format capacities there). BD spare areas (structure 0Ah, media type 1) are listed on every BD
// and answered where a format laid them down; an unformatted disc is refused.
TEST_F(RecorderDvdTest, RecordedDiscsTellTheirFormatsAndSpareAreas) {
    auto record = [&](VirtualRecorder& r, uint32_t lba) {
        std::vector<uint8_t> data(16 * 2048, 0x44);
        ASSERT_TRUE(Send(r, mmc::Write10(lba, 16), DataDirection::Out, data).Good());
        ASSERT_TRUE(Send(r, mmc::SynchronizeCache()).Good());
        ASSERT_TRUE(Send(r, mmc::CloseTrackSession(1, 1)).Good());
        ASSERT_TRUE(Send(r, mmc::CloseTrackSession(2, 0)).Good());
    };
    auto capacities = [&](VirtualRecorder& r) {
        std::vector<uint8_t> reply(252);
        mmc::FormatCapacities caps;
        EXPECT_TRUE(Send(r, mmc::ReadFormatCapacities(252), DataDirection::In, reply).Good());
        EXPECT_TRUE(mmc::ParseFormatCapacities(reply, caps));
        return caps;
    };
    auto formattable = [&](VirtualRecorder& r) {
        std::vector<uint8_t> reply(16);
        EXPECT_TRUE(Send(r, mmc::GetConfiguration(2, 0x0023, 16), DataDirection::In, reply).Good());
        return (reply[8 + 2] & 0x01) != 0;
    };
    auto spare = [&](VirtualRecorder& r, std::vector<uint8_t>& reply) {
        Cdb c = mmc::ReadDiscStructure(0x0A, 16);
        c.bytes[1] = 1;
        reply.assign(16, 0);
        return Send(r, c, DataDirection::In, reply);
    };

    MakeBlank("rw", "dvd-rw");
    auto rw = Recorder("rw");
    const uint32_t whole = static_cast<uint32_t>(Stored("rw").disc->capacity);
    EXPECT_EQ(capacities(*rw).currentBlocks, whole);
    record(*rw, 0);
    const mmc::FormatCapacities recorded = capacities(*rw);
    EXPECT_EQ(recorded.currentBlocks, static_cast<uint32_t>(Stored("rw").disc->RecordedEnd()));
    ASSERT_FALSE(recorded.formats.empty());
    EXPECT_EQ(recorded.formats.front().blocks, whole);
    EXPECT_TRUE(formattable(*rw));

    // A BD-R formatted with the smallest spare areas, as the WH16NS40's disc: 131072 blocks
    // spare, which BD writers give as 65536, all free on a fresh disc.
    MakeDrive("bdr", "bd-writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("bd-r")); });
    auto bdr = Recorder("bdr");
    std::vector<uint8_t> reply;
    EXPECT_TRUE(Is(spare(*bdr, reply), senses::kInvalidFieldInCdb));
    Cdb list = mmc::ReadDiscStructure(0xFF, 64);
    list.bytes[1] = 1;
    std::vector<uint8_t> structures(64);
    ASSERT_TRUE(Send(*bdr, list, DataDirection::In, structures).Good());
    std::vector<uint8_t> codes;
    for (size_t at = 4; at + 4 <= size_t{Be16(&structures[0])} + 2; at += 4) {
        codes.push_back(structures[at]);
        if (structures[at] == 0x0A) {
            EXPECT_EQ(Be16(&structures[at + 2]), 14);  // as its answer's header gives it
        }
    }
    EXPECT_EQ(codes, (std::vector<uint8_t>{0x00, 0x0A, 0xFF}));
    EXPECT_TRUE(formattable(*bdr));
    std::vector<uint8_t> format = mmc::FormatList(12'088'320, 0x32, 0);
    ASSERT_TRUE(Send(*bdr, mmc::FormatUnit(), DataDirection::Out, format).Good());
    ASSERT_TRUE(spare(*bdr, reply).Good());
    EXPECT_EQ(Be16(&reply[0]), 14);
    EXPECT_EQ(Be32(&reply[8]), 65'536u);
    EXPECT_EQ(Be32(&reply[12]), 65'536u);
    record(*bdr, 0);
    EXPECT_FALSE(formattable(*bdr));
    EXPECT_TRUE(spare(*bdr, reply).Good());

    // A BD-RE: refused until formatted, then its default spare areas (393216 blocks).
    MakeDrive("bdre", "bd-writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("bd-re")); });
    auto bdre = Recorder("bdre");
    EXPECT_TRUE(Is(spare(*bdre, reply), senses::kInvalidFieldInCdb));
    format = mmc::FormatList(12'219'392 - 393'216, 0x00, 0x3000);
    ASSERT_TRUE(Send(*bdre, mmc::FormatUnit(), DataDirection::Out, format).Good());
    ASSERT_TRUE(spare(*bdre, reply).Good());
    EXPECT_EQ(Be32(&reply[12]), 393'216u / 2);
}

TEST_F(RecorderDvdTest, StructuresBufferBlankAndTheHostsTransferLimit) {
    struct Case {
        const char* medium;
        uint8_t book;                // physical format byte 0: book type and part version
        std::vector<uint8_t> extra;  // the structures beside 00h in the FFh list
    };
    // The versions real drives report: DVD-R 25h and DVD-RW 32h (LG, ASUS and Hitachi-LG
    // drives' dvd+rw-mediainfo), DVD+R A1h, DVD+RW 92h.
    const Case cases[] = {{"dvd-r", 0x25, {0x0E, 0x10}}, {"dvd-rw", 0x32, {0x0E, 0x10}},
                          {"dvd+r", 0xA1, {0x11}},     {"dvd+rw", 0x92, {0x11}},
                          {"dvd-ram", 0x10, {0xC0}}, {"dvd+r-dl", 0xE1, {0x11, 0x20}}};
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.medium);
        const std::string name = "s" + std::to_string(index++);
        MakeBlank(name, c.medium);
        auto r = Recorder(name);
        std::vector<uint8_t> physical(2052);
        ASSERT_TRUE(
            Send(*r, mmc::ReadDiscStructure(0x00, 2052), DataDirection::In, physical).Good());
        EXPECT_EQ(Be16(&physical[0]), 2050);
        EXPECT_EQ(physical[4], c.book);
        std::vector<uint8_t> list(64);
        ASSERT_TRUE(Send(*r, mmc::ReadDiscStructure(0xFF, 64), DataDirection::In, list).Good());
        std::vector<uint8_t> codes;
        for (size_t at = 4; at + 4 <= size_t{Be16(&list[0])} + 2; at += 4) {
            codes.push_back(list[at]);
        }
        std::vector<uint8_t> want{0x00};
        want.insert(want.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(codes, want);
        if (c.extra.back() == 0x10) {
            // DVD-R media's format information names their own book, as the physical format.
            std::vector<uint8_t> format(2052);
            ASSERT_TRUE(
                Send(*r, mmc::ReadDiscStructure(0x10, 2052), DataDirection::In, format).Good());
            EXPECT_EQ(format[4], c.book);
        }
        const uint8_t missing = c.extra.front() == 0x0E ? 0x11 : 0x0E;
        EXPECT_TRUE(Is(Send(*r, mmc::ReadDiscStructure(missing, 64), DataDirection::In, list),
                       senses::kInvalidFieldInCdb));
    }
    // DVD+R DL: layer 0 ends at half the disc, in the physical format (its end sector) and
    // the layer boundary (its capacity, still to be set on a blank disc); DVD-RAM: not write
    // protected.
    {
        auto dl = Recorder("s5");
        std::vector<uint8_t> physical(2052), boundary(12), protection(8);
        ASSERT_TRUE(
            Send(*dl, mmc::ReadDiscStructure(0x00, 2052), DataDirection::In, physical).Good());
        EXPECT_EQ(Be32(&physical[4 + 12]), 0x30000u + 4'173'824 / 2 - 1);
        ASSERT_TRUE(
            Send(*dl, mmc::ReadDiscStructure(0x20, 12), DataDirection::In, boundary).Good());
        EXPECT_EQ(Be16(&boundary[0]), 10);
        EXPECT_EQ(boundary[4] & 0x80, 0);
        EXPECT_EQ(Be32(&boundary[8]), 4'173'824u / 2);
        ASSERT_TRUE(Send(*Recorder("s4"), mmc::ReadDiscStructure(0xC0, 8), DataDirection::In,
                         protection)
                        .Good());
        EXPECT_EQ(Be16(&protection[0]), 6);
        EXPECT_EQ(protection[4], 0);
    }
    // A DVD-RAM once formatted lists its spare areas (0Ah) and gives them as DVD-RAM writers
    // do for a fresh disc: the primary's 12800 blocks unused, the supplementary one of 58368
    // blocks (the format's 2236704 of 2295072) allocated and unused.
    {
        auto ram = Recorder("s4");
        std::vector<uint8_t> spare(16);
        EXPECT_TRUE(Is(Send(*ram, mmc::ReadDiscStructure(0x0A, 16), DataDirection::In, spare),
                       senses::kInvalidFieldInCdb));
        std::vector<uint8_t> full = mmc::FormatList(0xFFFFFFFF, 0x00, 2048);
        ASSERT_TRUE(Send(*ram, mmc::FormatUnit(), DataDirection::Out, full).Good());
        std::vector<uint8_t> list(64);
        ASSERT_TRUE(Send(*ram, mmc::ReadDiscStructure(0xFF, 64), DataDirection::In, list).Good());
        EXPECT_EQ(Be16(&list[0]), 2 + 3 * 4);
        EXPECT_EQ(list[8], 0x0A);
        EXPECT_EQ(Be16(&list[10]), 14);
        ASSERT_TRUE(Send(*ram, mmc::ReadDiscStructure(0x0A, 16), DataDirection::In, spare).Good());
        EXPECT_EQ(Be16(&spare[0]), 14);
        EXPECT_EQ(Be32(&spare[4]), 12'800u);
        EXPECT_EQ(Be32(&spare[8]), 58'368u);
        EXPECT_EQ(Be32(&spare[12]), 58'368u);
    }
    // A CD has no DVD structures.
    MakeDrive("cd", "cd-writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("cd-r")); });
    auto cd = Recorder("cd");
    std::vector<uint8_t> reply(2052);
    EXPECT_TRUE(Is(Send(*cd, mmc::ReadDiscStructure(0, 2052), DataDirection::In, reply),
                   SenseCode{sense::kIllegalRequest, 0x30, 0x02}));
    // READ BUFFER CAPACITY: the buffer, empty.
    std::vector<uint8_t> buffer(12);
    ASSERT_TRUE(Send(*cd, mmc::ReadBufferCapacity(12), DataDirection::In, buffer).Good());
    EXPECT_EQ(Be32(&buffer[4]), Stored("cd").bufferKiB * 1024);
    EXPECT_EQ(Be32(&buffer[8]), Be32(&buffer[4]));

    // BLANK makes a recorded DVD-RW blank again; other media refuse it.
    MakeBlank("rw", "dvd-rw");
    DiscHandle h = OpenDrive("CdRom" + std::to_string(index + 1));
    ASSERT_EQ(Burn(h, image_), kDiscOk) << errorText_;
    auto rw = Recorder("rw");
    ASSERT_TRUE(Send(*rw, mmc::Blank(1, false)).Good());
    EXPECT_EQ(Stored("rw").disc->state, DiscState::Blank);
    EXPECT_TRUE(Stored("rw").disc->sessions.empty());
    auto plus = Recorder("s2");
    EXPECT_TRUE(Is(Send(*plus, mmc::Blank(0, false)), SenseCode{sense::kIllegalRequest, 0x30, 5}));

    // A command whose data is larger than the host carries fails in the host: no sense.
    const Drive d = Stored("rw");
    ASSERT_EQ(d.maxTransferBytes, 120u * 1024);
    std::vector<uint8_t> over(61 * 2048), fits(60 * 2048);
    const CommandResult big = Send(*rw, mmc::Read10(0, 61), DataDirection::In, over);
    EXPECT_EQ(big.transport, TransportStatus::Error);
    EXPECT_EQ(big.scsiStatus, kScsiGood);
    EXPECT_EQ(big.sense.key, 0);
    // At the limit the drive answers (the blank disc has nothing to read).
    const CommandResult limit = Send(*rw, mmc::Read10(0, 60), DataDirection::In, fits);
    EXPECT_EQ(limit.transport, TransportStatus::Ok);
    EXPECT_TRUE(limit.CheckCondition());
    // BD media answer BD structures (media type 1): the list, and the disc information with
    // the kind of disc; DVD structures are not theirs, nor BD structures a DVD's.
    for (const auto& [medium, kind] :
         {std::pair{"bd-r", "BDR"}, std::pair{"bd-re", "BDW"}}) {
        SCOPED_TRACE(medium);
        MakeDrive(medium, "bd-writer", [&](Drive& d) { d.disc = BlankDisc(FindMedium(medium)); });
        auto r = Recorder(medium);
        Cdb list = mmc::ReadDiscStructure(0xFF, 64);
        list.bytes[1] = 1;
        std::vector<uint8_t> reply(64);
        ASSERT_TRUE(Send(*r, list, DataDirection::In, reply).Good());
        EXPECT_GE(Be16(&reply[0]), 6);
        EXPECT_EQ(reply[4], 0x00);
        Cdb di = mmc::ReadDiscStructure(0x00, 4 + 4096);
        di.bytes[1] = 1;
        std::vector<uint8_t> info(4 + 4096);
        ASSERT_TRUE(Send(*r, di, DataDirection::In, info).Good());
        EXPECT_EQ(Be16(&info[0]), 4098);
        EXPECT_EQ(std::string(info.begin() + 4, info.begin() + 6), "DI");
        EXPECT_EQ(std::string(info.begin() + 12, info.begin() + 15), kind);
        EXPECT_TRUE(Is(Send(*r, mmc::ReadDiscStructure(0x00, 64), DataDirection::In, reply),
                       SenseCode{sense::kIllegalRequest, 0x30, 0x02}));
    }
    {
        Cdb di = mmc::ReadDiscStructure(0x00, 64);
        di.bytes[1] = 1;
        std::vector<uint8_t> reply(64);
        EXPECT_TRUE(Is(Send(*Recorder("s0"), di, DataDirection::In, reply),
                       SenseCode{sense::kIllegalRequest, 0x30, 0x02}));
    }
}

}  // namespace
