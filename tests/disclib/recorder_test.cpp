// The virtual recorder answers as strictly as a real drive: malformed or unsupported commands
// get CHECK CONDITION with the sense a drive gives, host mistakes fail the transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <span>
#include <vector>

#include "disclib/bytes.h"
#include "disclib/cd_encoding.h"
#include "disclib/mmc.h"
#include "disclib/virtual/recorder.h"
#include "disclib/virtual/store.h"
#include "tests/support/test_support.h"

using namespace disclib;
using namespace disclib::vdrive;
using testing_support::CdbBytes;
using testing_support::TempDir;
using testing_support::WritePatternFile;

namespace {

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
        {"unsupported opcode", CdbBytes({0xA3, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         DataDirection::None, senses::kInvalidOpcode},
        {"CDB too long for its group", CdbBytes({0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0}), DataDirection::In,
         invalidField},
        {"control byte set", CdbBytes({0x12, 0, 0, 0, 36, 0x04}), DataDirection::In, invalidField},
        {"INQUIRY page without EVPD", CdbBytes({0x12, 0, 0x80, 0, 36, 0}), DataDirection::In,
         invalidField},
        {"INQUIRY unknown VPD page", CdbBytes({0x12, 1, 0x83, 0, 36, 0}), DataDirection::In,
         invalidField},
        {"READ TOC unknown format", CdbBytes({0x43, 0, 7, 0, 0, 0, 0, 0x10, 0, 0}), DataDirection::In,
         invalidField},
        {"READ TOC track past the last", CdbBytes({0x43, 0, 0, 0, 0, 0, 3, 0x10, 0, 0}),
         DataDirection::In, invalidField},
        {"READ(10) past the disc", CdbBytes({0x28, 0, 0, 0, 0, 199, 0, 0, 2, 0}), DataDirection::In,
         senses::kLbaOutOfRange},
        {"READ(10) of audio blocks", CdbBytes({0x28, 0, 0, 0, 0, 19, 0, 0, 2, 0}), DataDirection::In,
         senses::kIllegalModeForTrack},
        {"READ CD expecting audio on data", CdbBytes({0xBE, 0x04, 0, 0, 0, 0, 0, 0, 1, 0xF8, 0, 0}),
         DataDirection::In, senses::kIllegalModeForTrack},
        {"READ CD expecting mode 1 on audio",
         CdbBytes({0xBE, 0x08, 0, 0, 0, 170, 0, 0, 1, 0x10, 0, 0}), DataDirection::In,
         senses::kIllegalModeForTrack},
        {"READ CD with the reserved C2 field", CdbBytes({0xBE, 0, 0, 0, 0, 170, 0, 0, 1, 0xFE, 0, 0}),
         DataDirection::In, invalidField},
        {"MODE SENSE saved values", CdbBytes({0x5A, 0x08, 0xEA, 0, 0, 0, 0, 0, 0xFF, 0}),
         DataDirection::In, senses::kSavingNotSupported},
        {"MODE SENSE unknown page", CdbBytes({0x5A, 0x08, 0x1A, 0, 0, 0, 0, 0, 0xFF, 0}),
         DataDirection::In, invalidField},
        {"GET CONFIGURATION type 3", CdbBytes({0x46, 3, 0, 0, 0, 0, 0, 0, 0xFF, 0}), DataDirection::In,
         invalidField},
        {"GET PERFORMANCE unknown type", CdbBytes({0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x05, 0}),
         DataDirection::In, invalidField},
        {"GET PERFORMANCE reserved tolerance", CdbBytes({0xAC, 0x08, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}),
         DataDirection::In, invalidField},
        {"READ CD sync without header", CdbBytes({0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x90, 0, 0}),
         DataDirection::In, invalidField},
        {"READ CD EDC/ECC without user data", CdbBytes({0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x28, 0, 0}),
         DataDirection::In, invalidField},
        {"BLANK of a pressed disc",
         CdbBytes({0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         DataDirection::None,
         {sense::kIllegalRequest, 0x30, 0x05}},
        {"control byte reserved bit", CdbBytes({0x12, 0, 0, 0, 36, 0x08}), DataDirection::In,
         invalidField},
        {"SET CD SPEED bad rotation", CdbBytes({0xBB, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}),
         DataDirection::None, invalidField},
        {"event status not polled", CdbBytes({0x4A, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}), DataDirection::In,
         invalidField},
        {"READ TRACK INFORMATION no such track", CdbBytes({0x52, 1, 0, 0, 0, 9, 0, 0, 48, 0}),
         DataDirection::In, invalidField},
        {"track 255 of a closed disc", CdbBytes({0x52, 1, 0, 0, 0, 0xFF, 0, 0, 48, 0}),
         DataDirection::In, invalidField},
        {"READ DISC INFORMATION other data type", CdbBytes({0x51, 1, 0, 0, 0, 0, 0, 0, 34, 0}),
         DataDirection::In, invalidField},
        {"READ CD reserved sub-channel selection",
         CdbBytes({0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 3, 0}), DataDirection::In, invalidField},
        {"READ HEADER of an audio block", CdbBytes({0x44, 0, 0, 0, 0, 180, 0, 0, 8, 0}),
         DataDirection::In, senses::kIllegalModeForTrack},
        {"READ HEADER past the disc", CdbBytes({0x44, 0, 0, 0, 0x01, 0xF4, 0, 0, 8, 0}),
         DataDirection::In, senses::kLbaOutOfRange},
        {"READ SUB-CHANNEL unknown format", CdbBytes({0x42, 0, 0x40, 4, 0, 0, 0, 0, 24, 0}),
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
        Run(CdbBytes({0x28, 0, 0, 0, 0, 18, 0, 0, 4, 0}), DataDirection::In, 4 * 2048);
    ASSERT_TRUE(r.CheckCondition());
    EXPECT_EQ(r.sense.raw[0] & 0x80, 0x80);  // information field valid
    EXPECT_EQ(Be32(&r.sense.raw[3]), 20u);   // the first audio block
}

TEST_F(RecorderTest, HostMistakesFailTheTransport) {
    // A buffer shorter than the transfer, and data flowing the wrong way.
    CommandResult r = Run(CdbBytes({0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}), DataDirection::In, 2048);
    EXPECT_EQ(r.transport, TransportStatus::Error);
    r = Run(CdbBytes({0x12, 0, 0, 0, 96, 0}), DataDirection::In, 50);
    EXPECT_EQ(r.transport, TransportStatus::Error);
    r = Run(CdbBytes({0x12, 0, 0, 0, 36, 0}), DataDirection::Out);
    EXPECT_EQ(r.transport, TransportStatus::Error);
}

TEST_F(RecorderTest, AnswersAreCutToTheAllocationLength) {
    CommandResult r = Run(CdbBytes({0x12, 0, 0, 0, 5, 0}));
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(r.transferred, 5u);
    EXPECT_EQ(buffer_[5], 0xEE);  // nothing beyond
    r = Run(CdbBytes({0x43, 0, 0, 0, 0, 0, 0, 0, 4, 0}));
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(r.transferred, 4u);
    EXPECT_EQ(Be16(&buffer_[0]), 2u + 3 * 8);  // the length says what a full answer holds
}

TEST_F(RecorderTest, RequestSenseAnswersNoSense) {
    const CommandResult r = Run(CdbBytes({0x03, 0, 0, 0, 0x12, 0}));
    ASSERT_TRUE(r.Good());
    ASSERT_EQ(r.transferred, 18u);
    EXPECT_EQ(buffer_[0], 0x70);      // current error, fixed format
    EXPECT_EQ(buffer_[2] & 0x0F, 0);  // NO SENSE
    EXPECT_EQ(buffer_[7], 10);        // additional length of fixed-format sense
    EXPECT_EQ(buffer_[12], 0);        // no ASC
}

TEST_F(RecorderTest, ReadsDataAndAudio) {
    CommandResult r = Run(CdbBytes({0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}), DataDirection::In, 2 * 2048);
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(r.transferred, 2u * 2048);
    uint64_t block = 0;
    std::memcpy(&block, buffer_.data(), sizeof block);
    EXPECT_EQ(block, 3u);  // the pattern file numbers its blocks
    // The audio pregap and track read as silence through READ CD.
    r = Run(CdbBytes({0xBE, 0x04, 0, 0, 0, 20, 0, 0, 2, 0xF8, 0, 0}), DataDirection::In, 2 * 2352);
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(r.transferred, 2u * 2352);
    EXPECT_TRUE(
        std::all_of(buffer_.begin(), buffer_.begin() + 2 * 2352, [](uint8_t b) { return b == 0; }));
    // READ CD of user data from a data track.
    r = Run(CdbBytes({0xBE, 0x08, 0, 0, 0, 3, 0, 0, 1, 0x10, 0, 0}), DataDirection::In, 2048);
    ASSERT_TRUE(r.Good());
    std::memcpy(&block, buffer_.data(), sizeof block);
    EXPECT_EQ(block, 3u);
    // With C2 error information after each block's main channel and before its sub-channel:
    // the error bits (294 bytes) or the block error byte, a pad and the bits (296); a block
    // read has no errors, all zeros. Audio as cdparanoia asks for it, data as a copier does.
    struct C2Case {
        const char* what;
        uint8_t lba, flags, sub;
        size_t main, c2, subBytes;
    };
    for (const C2Case& c : {C2Case{"audio, bits", 170, 0xFA, 0, 2352, 294, 0},
                            C2Case{"audio, block byte", 170, 0xFC, 0, 2352, 296, 0},
                            C2Case{"data, bits and Q", 3, 0x12, 2, 2048, 294, 16}}) {
        SCOPED_TRACE(c.what);
        const size_t block = c.main + c.c2 + c.subBytes;
        r = Run(CdbBytes({0xBE, 0, 0, 0, 0, c.lba, 0, 0, 2, c.flags, c.sub, 0}), DataDirection::In,
                2 * block);
        ASSERT_TRUE(r.Good());
        EXPECT_EQ(r.transferred, 2 * block);
        for (size_t at = 0; at < 2 * block; at += block) {
            const auto c2 = buffer_.begin() + static_cast<ptrdiff_t>(at + c.main);
            EXPECT_TRUE(std::all_of(c2, c2 + static_cast<ptrdiff_t>(c.c2),
                                    [](uint8_t b) { return b == 0; }));
        }
        if (c.subBytes > 0) {
            EXPECT_EQ(buffer_[c.main + c.c2] & 0x0F, 0x01) << "Q of the block, ADR 1";
        }
    }
}

TEST_F(RecorderTest, RawTableOfContentsIsInMsfWhateverTheMsfBit) {
    // The raw TOC has minute, second and frame fields only; a drive asked with the MSF bit clear
    // answers the same layout rather than inventing a block-address one.
    for (const uint8_t byte1 : {uint8_t{0x02}, uint8_t{0x00}}) {
        SCOPED_TRACE(int{byte1});
        const CommandResult r = Run(CdbBytes({0x43, byte1, 0x02, 0, 0, 0, 0, 0x10, 0x00, 0}));
        ASSERT_TRUE(r.Good());
        mmc::FullToc full;
        ASSERT_TRUE(mmc::ParseFullToc({buffer_.data(), r.transferred}, full));
        ASSERT_EQ(full.sessions.size(), 1u);
        EXPECT_EQ(full.sessions[0].leadOut, 200);
        ASSERT_EQ(full.tracks.size(), 2u);
        EXPECT_EQ(full.tracks[0].lba, 0);
        EXPECT_EQ(full.tracks[1].lba, 170);
        // The lead-out's point (A2h) in its bytes: 200 blocks after 00:02:00 is 00:04:50.
        bool seen = false;
        for (size_t at = 4; at + 11 <= r.transferred; at += 11) {
            if (buffer_[at + 3] == 0xA2) {
                seen = true;
                EXPECT_EQ(buffer_[at + 7], 0);
                EXPECT_EQ(buffer_[at + 8], 0);
                EXPECT_EQ(buffer_[at + 9], 4);
                EXPECT_EQ(buffer_[at + 10], 50);
            }
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(RecorderTest, TrayOpensClosesAndIsRemembered) {
    const Cdb ready = CdbBytes({0, 0, 0, 0, 0, 0});
    const Cdb eject = CdbBytes({0x1B, 0, 0, 0, 0x02, 0});
    const Cdb load = CdbBytes({0x1B, 0, 0, 0, 0x03, 0});
    const Cdb prevent = CdbBytes({0x1E, 0, 0, 0, 0x01, 0});
    const Cdb allow = CdbBytes({0x1E, 0, 0, 0, 0x00, 0});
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
         {CdbBytes({0, 0, 0, 0, 0, 0}), CdbBytes({0x43, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}),
          CdbBytes({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), CdbBytes({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0})}) {
        const CommandResult r = Run(c, c.Opcode() == 0 ? DataDirection::None : DataDirection::In);
        EXPECT_EQ(r.sense.key, sense::kNotReady) << int(c.Opcode());
        EXPECT_EQ(r.sense.asc, 0x3A) << int(c.Opcode());
    }
    EXPECT_TRUE(Run(CdbBytes({0x12, 0, 0, 0, 36, 0})).Good());
    CommandResult r = Run(CdbBytes({0x46, 1, 0, 0, 0, 0, 0, 0, 8, 0}));
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(Be16(&buffer_[6]), mmc::profile::kNone);
    r = Run(CdbBytes({0x4A, 1, 0, 0, 0x10, 0, 0, 0, 8, 0}));
    ASSERT_TRUE(r.Good());
    EXPECT_EQ(buffer_[5] & 0x02, 0);  // no medium present
}

TEST_F(RecorderTest, CommandLogKeepsWhatWasSent) {
    Run(CdbBytes({0x12, 0, 0, 0, 36, 0}));
    Run(CdbBytes({0, 0, 0, 0, 0, 0}), DataDirection::None);
    const std::vector<Cdb> log = recorder_->CommandLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].Opcode(), 0x12);
    EXPECT_EQ(log[1].Opcode(), 0x00);
}

// What drives take although it is old or loose, as burning programs send it.
TEST_F(RecorderTest, TakesWhatRealDrivesTake) {
    // The control byte's vendor bits are ignored; READ TOC reads an old drive's format from
    // them when byte 2 gives none (40h session information, 80h the full table).
    struct Toc {
        uint8_t control;
        uint8_t format;
    };
    for (const Toc t : {Toc{0x40, 1}, Toc{0x80, 2}, Toc{0xC0, 3}}) {
        SCOPED_TRACE(int{t.control});
        const CommandResult old = Run(CdbBytes({0x43, 0, 0, 0, 0, 0, 0, 0x04, 0, t.control}));
        const std::vector<uint8_t> oldAnswer(buffer_.begin(), buffer_.begin() + old.transferred);
        const CommandResult now = Run(CdbBytes({0x43, 0, t.format, 0, 0, 0, 0, 0x04, 0, 0}));
        EXPECT_EQ(old.Good(), now.Good());
        EXPECT_EQ(oldAnswer,
                  std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + now.transferred));
    }
    EXPECT_TRUE(Run(CdbBytes({0x12, 0, 0, 0, 36, 0xC0})).Good());
    // GET PERFORMANCE with tolerance 0.
    EXPECT_TRUE(Run(CdbBytes({0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0})).Good());

    // READ CD of a Mode 1 track stored as user data: the drive builds sync, header, EDC and
    // ECC, for any selection that lies together.
    const std::vector<uint8_t> file = testing_support::ReadFile(dir_.path() / "data.bin");
    std::array<uint8_t, cd::kRawSectorSize> sector{};
    ASSERT_TRUE(cd::EncodeMode1Sector(
        3, std::span<const uint8_t, cd::kUserDataSize>(file.data() + 3 * 2048, 2048), sector));
    struct Selection {
        uint8_t main;
        size_t from, to;
    };
    for (const Selection c :
         {Selection{0xF8, 0, 2352}, Selection{0x78, 12, 2352}, Selection{0x10, 16, 2064},
          Selection{0x18, 16, 2352}, Selection{0xB0, 0, 2064}, Selection{0x20, 12, 16}}) {
        SCOPED_TRACE(int{c.main});
        const CommandResult r = Run(CdbBytes({0xBE, 0x08, 0, 0, 0, 3, 0, 0, 1, c.main, 0, 0}));
        ASSERT_TRUE(r.Good());
        ASSERT_EQ(r.transferred, c.to - c.from);
        EXPECT_TRUE(std::equal(sector.begin() + static_cast<ptrdiff_t>(c.from),
                               sector.begin() + static_cast<ptrdiff_t>(c.to), buffer_.begin()));
    }
    EXPECT_EQ(cd::CheckMode1Sector(sector, 3), cd::SectorCheck::kOk);
}

// What reading programs ask of a CD (wodim -toc, cdrdao read-toc): a data sector's header, the
// sub-channel of each block beside its sectors, the sub-channel's position, catalog number and
// ISRC, and the CD-Text the lead-in carries.
TEST_F(RecorderTest, AnswersWhatReadingProgramsAsk) {
    ASSERT_TRUE(Run(CdbBytes({0x44, 0, 0, 0, 0, 5, 0, 0, 8, 0})).Good());
    EXPECT_EQ(buffer_[0], 1);  // Mode 1
    EXPECT_EQ(Be32(&buffer_[4]), 5u);
    ASSERT_TRUE(Run(CdbBytes({0x44, 0x02, 0, 0, 0, 5, 0, 0, 8, 0})).Good());
    EXPECT_EQ(Be32(&buffer_[4]), 0x00000205u);  // 00:02:05

    // READ CD with sub-channel: formatted Q after the user data of a data block; raw P-W of a
    // block in the audio track's pause (P on, index 0, counting down to its start); R-W empty.
    ASSERT_TRUE(Run(CdbBytes({0xBE, 0, 0, 0, 0, 5, 0, 0, 1, 0x10, 2, 0})).Good());
    std::array<uint8_t, cd::kQSize> q{};
    std::copy_n(buffer_.begin() + 2048, q.size(), q.begin());
    EXPECT_EQ(std::vector<uint8_t>(q.begin(), q.begin() + 10),
              (std::vector<uint8_t>{0x41, 0x01, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x02, 0x05}));
    EXPECT_TRUE(cd::CheckQCrc(q));
    const CommandResult raw =
        Run(CdbBytes({0xBE, 0, 0, 0, 0, 100, 0, 0, 2, 0xF8, 1, 0}), DataDirection::In, 8192);
    ASSERT_TRUE(raw.Good());
    ASSERT_EQ(raw.transferred, 2u * (2352 + 96));
    bool p = false;
    std::array<uint8_t, cd::kRwSize> rw{};
    ASSERT_TRUE(cd::UnpackSubchannel(
        std::span<const uint8_t, cd::kSubchannelSize>(buffer_.data() + 2352, 96), p, q, rw));
    EXPECT_TRUE(p);
    EXPECT_EQ(std::vector<uint8_t>(q.begin(), q.begin() + 6),
              (std::vector<uint8_t>{0x01, 0x02, 0x00, 0x00, 0x00, 0x69}));  // 170 - 100 - 1
    ASSERT_TRUE(Run(CdbBytes({0xBE, 0, 0, 0, 0, 5, 0, 0, 1, 0, 4, 0})).Good());
    EXPECT_TRUE(
        std::all_of(buffer_.begin(), buffer_.begin() + 96, [](uint8_t b) { return b == 0; }));

    // READ SUB-CHANNEL: the position, and neither catalog number nor ISRC recorded.
    ASSERT_TRUE(Run(CdbBytes({0x42, 0, 0x40, 1, 0, 0, 0, 0, 16, 0})).Good());
    EXPECT_EQ(Be16(&buffer_[2]), 12u);
    EXPECT_EQ(buffer_[4], 1);
    EXPECT_EQ(buffer_[6], 1);  // track 1
    for (const uint8_t format : {uint8_t{2}, uint8_t{3}}) {
        ASSERT_TRUE(Run(CdbBytes({0x42, 0, 0x40, format, 0, 0, 1, 0, 24, 0})).Good());
        EXPECT_EQ(buffer_[4], format);
        EXPECT_EQ(buffer_[8] & 0x80, 0);  // not valid
    }
    const CommandResult header = Run(CdbBytes({0x42, 0, 0, 1, 0, 0, 0, 0, 16, 0}));
    ASSERT_TRUE(header.Good());
    EXPECT_EQ(header.transferred, 4u);

    // READ TOC format 5: no CD-Text on this disc; the packs where a write recorded some.
    const CommandResult none = Run(CdbBytes({0x43, 0, 5, 0, 0, 0, 0, 0x10, 0, 0}));
    ASSERT_TRUE(none.Good());
    EXPECT_EQ(none.transferred, 4u);
    EXPECT_EQ(Be16(&buffer_[0]), 2u);
    drive_.disc->cdText = DiscCdText{"A title", "A performer", {}};
    recorder_ = std::make_unique<VirtualRecorder>(dir_.path(), drive_);
    const CommandResult text = Run(CdbBytes({0x43, 0, 5, 0, 0, 0, 0, 0x10, 0, 0}));
    ASSERT_TRUE(text.Good());
    const std::vector<cd::CdTextPack> packs = cd::BuildCdTextPacks("A title", "A performer", 1, 2);
    ASSERT_FALSE(packs.empty());
    ASSERT_EQ(text.transferred, 4 + packs.size() * cd::kCdTextPackSize);
    for (size_t i = 0; i < packs.size(); ++i) {
        EXPECT_TRUE(std::equal(packs[i].begin(), packs[i].end(),
                               buffer_.begin() + 4 + static_cast<ptrdiff_t>(i * 18)));
    }
}

// The lead-in read raw, as page 2Ah promises ("Does read raw P-W subcode data from lead in"):
// READ CD of its blocks gives their sub-channel, Q running through the table of contents (A0,
// A1, A2, each track, three blocks each) with the lead-in's own time, R-W the CD-Text packs;
// its main channel and reads running into the pregap are refused.
TEST_F(RecorderTest, ReadsTheLeadInsSubChannelRaw) {
    ASSERT_TRUE(Run(CdbBytes({0x5A, 0, 0x2A, 0, 0, 0, 0, 0x01, 0, 0})).Good());
    EXPECT_EQ(buffer_[8 + 7] & 0x20, 0x20);
    drive_.disc->cdText = DiscCdText{"A title", "A performer", {}};
    recorder_ = std::make_unique<VirtualRecorder>(dir_.path(), drive_);
    const auto leadIn = [](int32_t lba, uint8_t count, uint8_t main, uint8_t sub) {
        const auto u = static_cast<uint32_t>(lba);
        return CdbBytes({0xBE, 0, static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16),
                      static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u), 0, 0, count, main,
                      sub, 0});
    };
    constexpr int32_t kStart = -11'634;  // the ATIP's lead-in start
    const CommandResult raw = Run(leadIn(kStart, 15, 0, 1), DataDirection::In, 15 * 96);
    ASSERT_TRUE(raw.Good());
    ASSERT_EQ(raw.transferred, 15u * 96);
    // POINT and P-time of each entry: A0 first track 1, A1 last track 2, A2 the lead-out at
    // 200 (00:04:50), track 1 at 00:02:00, track 2 at 170 (00:04:20).
    const uint8_t expected[5][4] = {{0xA0, 0x01, 0x00, 0x00},
                                    {0xA1, 0x02, 0x00, 0x00},
                                    {0xA2, 0x00, 0x04, 0x50},
                                    {0x01, 0x00, 0x02, 0x00},
                                    {0x02, 0x00, 0x04, 0x20}};
    const std::vector<cd::CdTextPack> packs = cd::BuildCdTextPacks("A title", "A performer", 1, 2);
    for (int b = 0; b < 15; ++b) {
        SCOPED_TRACE(b);
        const uint8_t* block = buffer_.data() + b * 96;
        bool p = true;
        std::array<uint8_t, cd::kQSize> q{};
        std::array<uint8_t, cd::kRwSize> rw{};
        ASSERT_TRUE(cd::UnpackSubchannel(std::span<const uint8_t, cd::kSubchannelSize>(block, 96),
                                         p, q, rw));
        EXPECT_FALSE(p);
        EXPECT_TRUE(cd::CheckQCrc(q));
        EXPECT_EQ(q[0] & 0x0F, 1);  // ADR 1
        EXPECT_EQ(q[1], 0);         // TNO 0: the lead-in
        const uint8_t* e = expected[b / 3];
        EXPECT_EQ(q[2], e[0]);
        EXPECT_EQ(q[7], e[1]);
        EXPECT_EQ(q[8], e[2]);
        EXPECT_EQ(q[9], e[3]);
        std::array<uint8_t, cd::kSubchannelSize> symbols{};
        cd::LeadInTextSymbols(packs, b, symbols);
        for (size_t i = 0; i < symbols.size(); ++i) {
            ASSERT_EQ(block[i] & 0x3F, symbols[i]) << i;
        }
    }
    // Formatted Q: the same entries, 16 bytes a block.
    ASSERT_TRUE(Run(leadIn(kStart + 6, 1, 0, 2)).Good());
    EXPECT_EQ(buffer_[2], 0xA2);
    // Not its main channel; not past its end into the pregap; not before its start.
    for (const Cdb& refused : {leadIn(kStart, 1, 0x10, 1), leadIn(-152, 4, 0, 1),
                               leadIn(kStart - 1, 1, 0, 1), leadIn(kStart, 1, 0, 4)}) {
        EXPECT_TRUE(Run(refused).CheckCondition());
    }
}

// Commands the drive's features and pages promise: READ BUFFER CAPACITY, MODE SENSE of page
// 01h, BLANK of a CD-RW; and the lead-in start READ DISC INFORMATION and the ATIP agree on.
TEST_F(RecorderTest, AnswersWhatItsFeaturesPromise) {
    // The buffer, in bytes and in blocks.
    ASSERT_TRUE(Run(CdbBytes({0x5C, 0, 0, 0, 0, 0, 0, 0, 12, 0})).Good());
    EXPECT_EQ(Be16(&buffer_[0]), 10u);
    EXPECT_EQ(Be32(&buffer_[4]), drive_.bufferKiB * 1024u);
    EXPECT_EQ(Be32(&buffer_[8]), drive_.bufferKiB * 1024u);
    ASSERT_TRUE(Run(CdbBytes({0x5C, 1, 0, 0, 0, 0, 0, 0, 12, 0})).Good());
    EXPECT_EQ(buffer_[3] & 0x01, 0x01);
    EXPECT_EQ(Be32(&buffer_[8]), drive_.bufferKiB * 1024u / 2048);
    // Page 01h: length 0Ah, retry counts, nothing changeable.
    ASSERT_TRUE(Run(CdbBytes({0x5A, 0x08, 0x01, 0, 0, 0, 0, 0, 0xFF, 0})).Good());
    EXPECT_EQ(buffer_[8], 0x01);
    EXPECT_EQ(buffer_[9], 0x0A);
    EXPECT_NE(buffer_[8 + 3], 0);
    ASSERT_TRUE(Run(CdbBytes({0x5A, 0x08, 0x41, 0, 0, 0, 0, 0, 0xFF, 0})).Good());
    EXPECT_TRUE(
        std::all_of(buffer_.begin() + 10, buffer_.begin() + 20, [](uint8_t b) { return b == 0; }));

    // A blank CD-R: READ DISC INFORMATION gives the ATIP's lead-in start, 97:26:66.
    drive_.disc = BlankDisc(FindMedium("cd-r"));
    recorder_ = std::make_unique<VirtualRecorder>(dir_.path(), drive_);
    ASSERT_TRUE(Run(CdbBytes({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0})).Good());
    EXPECT_EQ(std::vector<uint8_t>(buffer_.begin() + 17, buffer_.begin() + 20),
              (std::vector<uint8_t>{97, 26, 66}));
    ASSERT_TRUE(Run(CdbBytes({0x43, 0x02, 0x04, 0, 0, 0, 0, 0, 28, 0})).Good());
    EXPECT_EQ(buffer_[4] & 0x80, 0x80);  // fixed 1
    EXPECT_EQ(buffer_[5] & 0xC0, 0x00);  // fixed 0; not for unrestricted use, as real discs
    EXPECT_EQ(buffer_[6] & 0xC0, 0x80);  // fixed 1, not erasable (CD-R)
    EXPECT_EQ(std::vector<uint8_t>(buffer_.begin() + 8, buffer_.begin() + 11),
              (std::vector<uint8_t>{97, 26, 66}));
    // BLANK is for CD-RW only.
    const CommandResult cdr =
        Run(CdbBytes({0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), DataDirection::None);
    EXPECT_EQ(cdr.sense.asc, 0x30);

    // A recorded CD-RW: minimal (type 1, IMMED) and full (type 0) blanking leave it blank and
    // saved so; other types are refused.
    for (const uint8_t type : std::initializer_list<uint8_t>{0x11, 0x00}) {
        SCOPED_TRACE(int{type});
        Disc rw = BlankDisc(FindMedium("cd-rw"));
        rw.state = DiscState::Closed;
        Track t;
        t.number = 1;
        t.pregapStart = -150;
        t.end = 300;
        t.extents = {Extent{0, 300, "", 0, 0}};
        rw.sessions.push_back(Session{{t}, 300});
        drive_.disc = rw;
        std::string error;
        ASSERT_TRUE(SaveDrive(dir_.path(), drive_, error)) << error;
        recorder_ = std::make_unique<VirtualRecorder>(dir_.path(), drive_);
        EXPECT_EQ(
            Run(CdbBytes({0xA1, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), DataDirection::None).sense.asc,
            0x24);
        ASSERT_TRUE(
            Run(CdbBytes({0xA1, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), DataDirection::None).Good());
        Drive stored;
        ASSERT_TRUE(LoadDrive(dir_.path(), stored, error)) << error;
        EXPECT_EQ(stored.disc->state, DiscState::Blank);
        EXPECT_TRUE(stored.disc->sessions.empty());
        ASSERT_TRUE(Run(CdbBytes({0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0})).Good());
        EXPECT_EQ(buffer_[2] & 0x03, 0);  // blank
    }
}

// What real writers report and programs print: the buffer-underrun-free bit of page 2Ah
// (wodim's BURNFREE), the catalogue and ISRC read bits, copy management revision 1; GET
// PERFORMANCE's header counting every write speed however few the host asked for (dvd+rw-mediainfo
// asks for one, then for as many as the header says); CD-RW writing (feature 0037h).
TEST_F(RecorderTest, TellsWhatRealWritersTell) {
    ASSERT_TRUE(Run(CdbBytes({0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0, 0xFF, 0})).Good());
    const uint8_t* page = &buffer_[8];
    EXPECT_EQ(page[4] & 0x80, 0x80);  // BUF
    EXPECT_EQ(page[5] & 0x60, 0x60);  // UPC, ISRC
    EXPECT_EQ(page[5] & 0x10, 0x10);  // C2 pointers: READ CD gives them
    EXPECT_EQ(Be16(&page[22]), 1u);
    // Asked for one write speed descriptor, the drive gives one and counts all of them.
    ASSERT_TRUE(Run(CdbBytes({0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x03, 0})).Good());
    const size_t speeds = drive_.cd.write.size();
    ASSERT_GT(speeds, 1u);
    EXPECT_EQ(Be32(&buffer_[0]), 4 + 16 * speeds);
    EXPECT_EQ(Be32(&buffer_[8 + 12]), drive_.cd.write.back());  // the fastest first
    EXPECT_EQ(buffer_[8 + 16], 0xEE);                            // no more than asked for
    ASSERT_TRUE(Run(CdbBytes({0xAC, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0})).Good());
    EXPECT_EQ(Be32(&buffer_[0]), 4u + 16);  // the one in effect, though none was asked for
    EXPECT_EQ(buffer_[8], 0xEE);
    // Feature 0037h: the writer has it, current with a CD-RW in.
    const auto feature37 = [&]() -> int {
        if (!Run(CdbBytes({0x46, 0x02, 0x00, 0x37, 0, 0, 0, 0, 0xFF, 0})).Good() ||
            Be32(&buffer_[0]) < 8) {
            return -1;
        }
        return buffer_[8 + 2] & 0x01;
    };
    EXPECT_EQ(feature37(), 0);
    drive_.disc = BlankDisc(FindMedium("cd-rw"));
    recorder_ = std::make_unique<VirtualRecorder>(dir_.path(), drive_);
    EXPECT_EQ(feature37(), 1);
    EXPECT_EQ(buffer_[8 + 5], 0x03);  // sub-types 0 and 1
    // A reader has neither BUF nor feature 0037h.
    std::string error;
    Drive reader;
    ASSERT_TRUE(MakeDrive("cd-rom", reader, error));
    reader.name = "reader";
    reader.disc = drive_.disc;
    recorder_ = std::make_unique<VirtualRecorder>(dir_.path(), reader);
    EXPECT_EQ(feature37(), -1);
    ASSERT_TRUE(Run(CdbBytes({0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0, 0xFF, 0})).Good());
    EXPECT_EQ(buffer_[8 + 4] & 0x80, 0x00);
}

// The three request types of GET CONFIGURATION agree, for every model and every medium it
// reads: type 1 lists exactly the descriptors of type 0 marked current, type 2 the one asked
// for; codes ascend; the header names the current profile, which the profile list marks.
TEST_F(RecorderTest, FeatureListsAgreeAcrossRequestTypes) {
    struct Descriptor {
        uint16_t code;
        bool current;
        std::vector<uint8_t> bytes;
    };
    auto list = [&](uint8_t rt, uint16_t start, uint16_t& profile) {
        std::vector<Descriptor> out;
        const CommandResult res = Run(CdbBytes({0x46, rt, static_cast<uint8_t>(start >> 8),
                                             static_cast<uint8_t>(start), 0, 0, 0, 0xFF, 0xFF, 0}),
                                      DataDirection::In, 65535);
        EXPECT_TRUE(res.Good());
        const size_t end = std::min<size_t>(4 + Be32(&buffer_[0]), res.transferred);
        profile = Be16(&buffer_[6]);
        for (size_t at = 8; at + 4 <= end; at += 4 + buffer_[at + 3]) {
            out.push_back({Be16(&buffer_[at]), (buffer_[at + 2] & 0x01) != 0,
                           std::vector<uint8_t>(buffer_.begin() + at,
                                                buffer_.begin() + at + 4 + buffer_[at + 3])});
        }
        return out;
    };
    for (const char* model : ModelNames()) {
        std::vector<const MediumInfo*> media = {nullptr};
        for (const MediumInfo& m : AllMedia()) {
            media.push_back(&m);
        }
        for (const MediumInfo* m : media) {
            std::string error;
            Drive d;
            ASSERT_TRUE(MakeDrive(model, d, error)) << error;
            if (m != nullptr && !d.Reads(m)) {
                continue;
            }
            SCOPED_TRACE(std::string(model) + " with " + (m != nullptr ? m->key : "no disc"));
            d.name = "f";
            d.disc.reset();
            if (m != nullptr) {
                d.disc = BlankDisc(m);
            }
            recorder_ = std::make_unique<VirtualRecorder>(dir_.path(), d);
            uint16_t profile = 0;
            const std::vector<Descriptor> all = list(0, 0, profile);
            EXPECT_EQ(profile, m != nullptr ? m->profile : mmc::profile::kNone);
            ASSERT_FALSE(all.empty());
            ASSERT_EQ(all[0].code, mmc::feature::kProfileList);
            bool marked = false;
            for (size_t at = 4; at + 4 <= all[0].bytes.size(); at += 4) {
                if ((all[0].bytes[at + 2] & 0x01) != 0) {
                    EXPECT_EQ(Be16(&all[0].bytes[at]), profile);
                    marked = true;
                }
            }
            EXPECT_EQ(marked, m != nullptr);
            std::vector<Descriptor> current;
            for (size_t i = 0; i < all.size(); ++i) {
                if (i > 0) {
                    EXPECT_LT(all[i - 1].code, all[i].code);
                }
                if (all[i].current) {
                    current.push_back(all[i]);
                }
                uint16_t p = 0;
                const std::vector<Descriptor> one = list(2, all[i].code, p);
                ASSERT_EQ(one.size(), 1u) << std::hex << all[i].code;
                EXPECT_EQ(one[0].bytes, all[i].bytes);
            }
            const std::vector<Descriptor> listed = list(1, 0, profile);
            ASSERT_EQ(listed.size(), current.size());
            for (size_t i = 0; i < listed.size(); ++i) {
                EXPECT_EQ(listed[i].bytes, current[i].bytes);
            }
        }
    }
}

}  // namespace
