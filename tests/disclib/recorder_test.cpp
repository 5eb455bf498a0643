// The virtual recorder answers as strictly as a real drive: malformed or unsupported commands
// get CHECK CONDITION with the sense a drive gives, host mistakes fail the transport.
#include <gtest/gtest.h>

#include <filesystem>

#include "disclib/bytes.h"
#include "disclib/mmc.h"
#include "disclib/virtual/recorder.h"
#include "disclib/virtual/store.h"
#include "tests/support/test_support.h"

using namespace disclib;
using namespace disclib::vdrive;
using testing_support::TempDir;
using testing_support::WritePatternFile;

namespace {

Cdb Bytes(std::initializer_list<uint8_t> bytes) {
    Cdb c;
    std::copy(bytes.begin(), bytes.end(), c.bytes.begin());
    c.length = static_cast<uint8_t>(bytes.size());
    return c;
}

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        WritePatternFile(dir_.path() / "data.bin", 20 * 2048);
        std::string error;
        ASSERT_TRUE(MakeDrive("cd-writer", drive_, error));
        drive_.name = "r";
        // A data track of 20 blocks, then an audio track with a 150-block pregap.
        Disc disc;
        disc.medium = FindMedium("cd-rom");
        Track data;
        data.number = 1;
        data.end = 20;
        data.extents = {Extent{0, 20, "data.bin", 0, 2048}};
        Track audio;
        audio.number = 2;
        audio.mode = TrackMode::Audio;
        audio.pregapStart = 20;
        audio.start = 170;
        audio.end = 200;
        disc.sessions.push_back(Session{{data, audio}, 200});
        drive_.disc = disc;
        ASSERT_TRUE(SaveDrive(dir_.path(), drive_, error)) << error;
        recorder_ = std::make_unique<VirtualRecorder>(dir_.path(), drive_);
    }

    CommandResult Run(const Cdb& cdb, DataDirection dir = DataDirection::In,
                      size_t bufferSize = 4096) {
        buffer_.assign(bufferSize, 0xEE);
        return recorder_->Execute(cdb, dir, buffer_);
    }

    TempDir dir_;
    Drive drive_;
    std::unique_ptr<VirtualRecorder> recorder_;
    std::vector<uint8_t> buffer_;
};

struct Refusal {
    const char* what;
    Cdb cdb;
    DataDirection direction;
    SenseCode sense;
};

TEST_F(RecorderTest, RefusesWhatARealDriveRefuses) {
    const SenseCode invalidField = senses::kInvalidFieldInCdb;
    const Refusal cases[] = {
        {"unsupported opcode", Bytes({0xA3, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         DataDirection::None, senses::kInvalidOpcode},
        {"CDB too long for its group", Bytes({0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0}), DataDirection::In,
         invalidField},
        {"control byte set", Bytes({0x12, 0, 0, 0, 36, 0x04}), DataDirection::In, invalidField},
        {"INQUIRY page without EVPD", Bytes({0x12, 0, 0x80, 0, 36, 0}), DataDirection::In,
         invalidField},
        {"INQUIRY unknown VPD page", Bytes({0x12, 1, 0x83, 0, 36, 0}), DataDirection::In,
         invalidField},
        {"READ TOC unknown format", Bytes({0x43, 0, 7, 0, 0, 0, 0, 0x10, 0, 0}), DataDirection::In,
         invalidField},
        {"READ TOC track past the last", Bytes({0x43, 0, 0, 0, 0, 0, 3, 0x10, 0, 0}),
         DataDirection::In, invalidField},
        {"READ(10) past the disc", Bytes({0x28, 0, 0, 0, 0, 199, 0, 0, 2, 0}), DataDirection::In,
         senses::kLbaOutOfRange},
        {"READ(10) of audio blocks", Bytes({0x28, 0, 0, 0, 0, 19, 0, 0, 2, 0}), DataDirection::In,
         senses::kIllegalModeForTrack},
        {"READ CD expecting audio on data", Bytes({0xBE, 0x04, 0, 0, 0, 0, 0, 0, 1, 0xF8, 0, 0}),
         DataDirection::In, senses::kIllegalModeForTrack},
        {"READ CD expecting mode 1 on audio",
         Bytes({0xBE, 0x08, 0, 0, 0, 170, 0, 0, 1, 0x10, 0, 0}), DataDirection::In,
         senses::kIllegalModeForTrack},
        {"READ CD with C2 pointers", Bytes({0xBE, 0, 0, 0, 0, 170, 0, 0, 1, 0xFA, 0, 0}),
         DataDirection::In, invalidField},
        {"MODE SENSE saved values", Bytes({0x5A, 0x08, 0xEA, 0, 0, 0, 0, 0, 0xFF, 0}),
         DataDirection::In, senses::kSavingNotSupported},
        {"MODE SENSE unknown page", Bytes({0x5A, 0x08, 0x1A, 0, 0, 0, 0, 0, 0xFF, 0}),
         DataDirection::In, invalidField},
        {"GET CONFIGURATION type 3", Bytes({0x46, 3, 0, 0, 0, 0, 0, 0, 0xFF, 0}), DataDirection::In,
         invalidField},
        {"GET PERFORMANCE unknown type", Bytes({0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x05, 0}),
         DataDirection::In, invalidField},
        {"GET PERFORMANCE without tolerance", Bytes({0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}),
         DataDirection::In, invalidField},
        {"SET CD SPEED bad rotation", Bytes({0xBB, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}),
         DataDirection::None, invalidField},
        {"event status not polled", Bytes({0x4A, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}), DataDirection::In,
         invalidField},
        {"READ TRACK INFORMATION no such track", Bytes({0x52, 1, 0, 0, 0, 9, 0, 0, 48, 0}),
         DataDirection::In, invalidField},
        {"track 255 of a closed disc", Bytes({0x52, 1, 0, 0, 0, 0xFF, 0, 0, 48, 0}),
         DataDirection::In, invalidField},
        {"READ DISC INFORMATION other data type", Bytes({0x51, 1, 0, 0, 0, 0, 0, 0, 34, 0}),
         DataDirection::In, invalidField},
    };
    for (const Refusal& c : cases) {
        const CommandResult r = Run(c.cdb, c.direction);
        EXPECT_EQ(r.transport, TransportStatus::Ok) << c.what;
        EXPECT_EQ(r.scsiStatus, kScsiCheckCondition) << c.what;
        EXPECT_EQ(r.sense.key, c.sense.key) << c.what;
        EXPECT_EQ(r.sense.asc, c.sense.asc) << c.what;
        EXPECT_EQ(r.sense.ascq, c.sense.ascq) << c.what;
        EXPECT_EQ(r.transferred, 0u) << c.what;
    }
}

TEST_F(RecorderTest, ReadErrorsCarryTheFailingBlock) {
    const CommandResult r =
        Run(Bytes({0x28, 0, 0, 0, 0, 18, 0, 0, 4, 0}), DataDirection::In, 4 * 2048);
    ASSERT_TRUE(r.CheckCondition());
    EXPECT_EQ(r.sense.raw[0] & 0x80, 0x80);  // information field valid
    EXPECT_EQ(Be32(&r.sense.raw[3]), 20u);   // the first audio block
}

TEST_F(RecorderTest, HostMistakesFailTheTransport) {
    // A buffer shorter than the transfer, and data flowing the wrong way.
    CommandResult r = Run(Bytes({0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}), DataDirection::In, 2048);
    EXPECT_EQ(r.transport, TransportStatus::Error);
    r = Run(Bytes({0x12, 0, 0, 0, 96, 0}), DataDirection::In, 50);
    EXPECT_EQ(r.transport, TransportStatus::Error);
    r = Run(Bytes({0x12, 0, 0, 0, 36, 0}), DataDirection::Out);
    EXPECT_EQ(r.transport, TransportStatus::Error);
}

TEST_F(RecorderTest, AnswersAreCutToTheAllocationLength) {
    CommandResult r = Run(Bytes({0x12, 0, 0, 0, 5, 0}));
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(r.transferred, 5u);
    EXPECT_EQ(buffer_[5], 0xEE);  // nothing beyond
    r = Run(Bytes({0x43, 0, 0, 0, 0, 0, 0, 0, 4, 0}));
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(r.transferred, 4u);
    EXPECT_EQ(Be16(&buffer_[0]), 2u + 3 * 8);  // the length says what a full answer holds
}

TEST_F(RecorderTest, ReadsDataAndAudio) {
    CommandResult r = Run(Bytes({0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}), DataDirection::In, 2 * 2048);
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(r.transferred, 2u * 2048);
    uint64_t block = 0;
    std::memcpy(&block, buffer_.data(), sizeof block);
    EXPECT_EQ(block, 3u);  // the pattern file numbers its blocks
    // The audio pregap and track read as silence through READ CD.
    r = Run(Bytes({0xBE, 0x04, 0, 0, 0, 20, 0, 0, 2, 0xF8, 0, 0}), DataDirection::In, 2 * 2352);
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(r.transferred, 2u * 2352);
    EXPECT_TRUE(
        std::all_of(buffer_.begin(), buffer_.begin() + 2 * 2352, [](uint8_t b) { return b == 0; }));
    // READ CD of user data from a data track.
    r = Run(Bytes({0xBE, 0x08, 0, 0, 0, 3, 0, 0, 1, 0x10, 0, 0}), DataDirection::In, 2048);
    ASSERT_TRUE(r.Good());
    std::memcpy(&block, buffer_.data(), sizeof block);
    EXPECT_EQ(block, 3u);
}

TEST_F(RecorderTest, TrayOpensClosesAndIsRemembered) {
    const Cdb ready = Bytes({0, 0, 0, 0, 0, 0});
    const Cdb eject = Bytes({0x1B, 0, 0, 0, 0x02, 0});
    const Cdb load = Bytes({0x1B, 0, 0, 0, 0x03, 0});
    const Cdb prevent = Bytes({0x1E, 0, 0, 0, 0x01, 0});
    const Cdb allow = Bytes({0x1E, 0, 0, 0, 0x00, 0});
    ASSERT_TRUE(Run(ready, DataDirection::None).Good());
    ASSERT_TRUE(Run(prevent, DataDirection::None).Good());
    CommandResult r = Run(eject, DataDirection::None);
    EXPECT_EQ(r.sense.asc, 0x53);  // removal prevented
    ASSERT_TRUE(Run(allow, DataDirection::None).Good());
    ASSERT_TRUE(Run(eject, DataDirection::None).Good());
    r = Run(ready, DataDirection::None);
    EXPECT_EQ(r.sense.key, sense::kNotReady);
    EXPECT_EQ(r.sense.asc, 0x3A);
    EXPECT_EQ(r.sense.ascq, 0x02);  // tray open
    Drive stored;
    std::string error;
    ASSERT_TRUE(LoadDrive(dir_.path(), stored, error)) << error;
    EXPECT_TRUE(stored.trayOpen);
    ASSERT_TRUE(Run(load, DataDirection::None).Good());
    EXPECT_TRUE(Run(ready, DataDirection::None).Good());
}

TEST_F(RecorderTest, EmptyDriveAnswersOnlyWhatNeedsNoDisc) {
    drive_.disc.reset();
    recorder_ = std::make_unique<VirtualRecorder>(dir_.path(), drive_);
    for (const Cdb& c :
         {Bytes({0, 0, 0, 0, 0, 0}), Bytes({0x43, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}),
          Bytes({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0})}) {
        const CommandResult r = Run(c, c.Opcode() == 0 ? DataDirection::None : DataDirection::In);
        EXPECT_EQ(r.sense.key, sense::kNotReady) << int(c.Opcode());
        EXPECT_EQ(r.sense.asc, 0x3A) << int(c.Opcode());
    }
    EXPECT_TRUE(Run(Bytes({0x12, 0, 0, 0, 36, 0})).Good());
    CommandResult r = Run(Bytes({0x46, 1, 0, 0, 0, 0, 0, 0, 8, 0}));
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(Be16(&buffer_[6]), mmc::profile::kNone);
    r = Run(Bytes({0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}));
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(buffer_[5] & 0x02, 0);  // no medium present
}

TEST_F(RecorderTest, CommandLogKeepsWhatWasSent) {
    Run(Bytes({0x12, 0, 0, 0, 36, 0}));
    Run(Bytes({0, 0, 0, 0, 0, 0}), DataDirection::None);
    const std::vector<Cdb> log = recorder_->CommandLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].Opcode(), 0x12);
    EXPECT_EQ(log[1].Opcode(), 0x00);
}

}  // namespace
