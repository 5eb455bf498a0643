// Command builders, answer parsers, sense decoding and the retry rules of the drive object,
// tested from byte arrays and a scripted transport.
#include <gtest/gtest.h>

#include <deque>

#include "disclib/bytes.h"
#include "disclib/device.h"
#include "disclib/mmc.h"
#include "disclib/operations.h"

using namespace disclib;

namespace {

TEST(MmcBuilders, PutFieldsWhereTheCommandsHaveThem) {
    Cdb c = mmc::Read10(0x01020304, 0x0506);
    EXPECT_EQ(c.length, 10);
    EXPECT_EQ(Be32(&c.bytes[2]), 0x01020304u);
    EXPECT_EQ(Be16(&c.bytes[7]), 0x0506u);
    c = mmc::ReadCd(7, 0x010203, 1, mmc::readcd::kAllMain, 0);
    EXPECT_EQ(c.length, 12);
    EXPECT_EQ(c.bytes[1], 0x04);
    EXPECT_EQ(Be24(&c.bytes[6]), 0x010203u);
    EXPECT_EQ(c.bytes[9], 0xF8);
    c = mmc::ReadTocPmaAtip(2, true, 1, 500);
    EXPECT_EQ(c.bytes[1], 0x02);
    EXPECT_EQ(c.bytes[2], 2);
    EXPECT_EQ(c.bytes[6], 1);
    EXPECT_EQ(Be16(&c.bytes[7]), 500u);
    c = mmc::SetCdSpeed(0xFFFF, 1411);
    EXPECT_EQ(c.length, 12);
    EXPECT_EQ(Be16(&c.bytes[4]), 1411u);
    c = mmc::GetPerformance(3, 0, 0, 16);
    EXPECT_EQ(c.bytes[10], 3);
    EXPECT_EQ(Be16(&c.bytes[8]), 16u);
}

// The writing commands' long forms: the immediate bit where MMC has it, and the format list
// growisofs sends for DVD+RW.
TEST(MmcBuilders, LongOperationsAndFormatLists) {
    EXPECT_EQ(mmc::SynchronizeCache(true).bytes[1], 0x02);
    EXPECT_EQ(mmc::SynchronizeCache().bytes[1], 0x00);
    const Cdb close = mmc::CloseTrackSession(1, 0x0102, true);
    EXPECT_EQ(close.bytes[1], 0x01);
    EXPECT_EQ(close.bytes[2], 0x01);
    EXPECT_EQ(Be16(&close.bytes[4]), 0x0102u);
    EXPECT_EQ(mmc::Blank(1, true).bytes[1], 0x11);
    EXPECT_EQ(mmc::FormatUnit().bytes[1], 0x11);
    EXPECT_EQ(mmc::FormatList(0xFFFFFFFF, 0x26, 0),
              (std::vector<uint8_t>{0x00, 0x02, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x98, 0x00,
                                    0x00, 0x00}));
    EXPECT_EQ(mmc::FormatList(0x00123456, 0x00, 2048),
              (std::vector<uint8_t>{0x00, 0x02, 0x00, 0x08, 0x00, 0x12, 0x34, 0x56, 0x00, 0x00,
                                    0x08, 0x00}));
    const Cdb streaming = mmc::SetStreaming(28);
    EXPECT_EQ(streaming.length, 12);
    EXPECT_EQ(Be16(&streaming.bytes[9]), 28u);
    const std::vector<uint8_t> d = mmc::StreamingDescriptor(999, 5540, 11080);
    ASSERT_EQ(d.size(), 28u);
    EXPECT_EQ(Be32(&d[4]), 0u);
    EXPECT_EQ(Be32(&d[8]), 999u);
    EXPECT_EQ(Be32(&d[12]), 5540u);
    EXPECT_EQ(Be32(&d[16]), 1000u);
    EXPECT_EQ(Be32(&d[20]), 11080u);
    EXPECT_EQ(Be32(&d[24]), 1000u);
}

TEST(MmcParsers, FormatCapacitiesAndBackgroundFormat) {
    // Unformatted, 2295104 blocks; one 26h descriptor; a second one cut off by the length.
    const std::vector<uint8_t> caps = {0,    0,    0,    16,   0x00, 0x23, 0x05, 0x40, 0x01, 0x00,
                                       0x08, 0x00, 0x00, 0x23, 0x05, 0x40, 0x98, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x00};
    mmc::FormatCapacities f;
    ASSERT_TRUE(mmc::ParseFormatCapacities(caps, f));
    EXPECT_EQ(f.currentBlocks, 2295104u);
    EXPECT_EQ(f.currentKind, 1);
    ASSERT_EQ(f.formats.size(), 1u);
    EXPECT_EQ(f.formats[0].type, 0x26);
    EXPECT_NE(f.Find(0x26), nullptr);
    EXPECT_EQ(f.Find(0x00), nullptr);
    EXPECT_FALSE(
        mmc::ParseFormatCapacities(std::vector<uint8_t>(caps.begin(), caps.begin() + 8), f));
    std::vector<uint8_t> disc(34, 0);
    disc[1] = 32;
    disc[7] = 0x20 | 0x01;
    mmc::DiscInformation info;
    ASSERT_TRUE(mmc::ParseDiscInformation(disc, info));
    EXPECT_EQ(info.backgroundFormat, 1);
}

TEST(MmcParsers, TableOfContents) {
    // Two tracks and the lead-out; the header's length covers them all.
    std::vector<uint8_t> toc = {0, 26,   1,    2,                 //
                                0, 0x14, 1,    0, 0, 0, 0,    0,  //
                                0, 0x10, 2,    0, 0, 0, 0x10, 0,  //
                                0, 0x10, 0xAA, 0, 0, 0, 0x20, 0};
    mmc::Toc parsed;
    ASSERT_TRUE(mmc::ParseToc(toc, parsed));
    ASSERT_EQ(parsed.tracks.size(), 2u);
    EXPECT_EQ(parsed.tracks[1].lba, 0x1000);
    EXPECT_EQ(parsed.leadOut, 0x2000);
    EXPECT_EQ(parsed.tracks[0].control & 0x04, 0x04);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case bad[] = {
        {"header only", {0, 2, 1, 1}},
        {"cut before the lead-out", std::vector<uint8_t>(toc.begin(), toc.begin() + 20)},
        {"length field hides the lead-out",
         [&] {
             auto t = toc;
             t[1] = 18;
             return t;
         }()},
        {"addresses going back",
         [&] {
             auto t = toc;
             t[18] = 0;
             t[11] = 5;
             return t;
         }()},
        {"track number 0",
         [&] {
             auto t = toc;
             t[6] = 0;
             return t;
         }()},
    };
    for (const Case& c : bad) {
        EXPECT_FALSE(mmc::ParseToc(c.bytes, parsed)) << c.what;
    }
}

TEST(MmcParsers, ConfigurationDropsADescriptorCutOff) {
    std::vector<uint8_t> data = {0, 0,    0,    20, 0,    0,    0x00, 0x09,  // header: current CD-R
                                 0, 0,    0x03, 4,  0,    0x09, 1,    0,     // profile list: CD-R
                                 0, 0x2E, 0x01, 4,  0x20, 0};  // CD Mastering, cut short
    mmc::Configuration c;
    ASSERT_TRUE(mmc::ParseConfiguration(data, c));
    EXPECT_EQ(c.currentProfile, mmc::profile::kCdR);
    EXPECT_TRUE(c.HasProfile(mmc::profile::kCdR));
    EXPECT_EQ(c.Find(mmc::feature::kCdMastering), nullptr);
    data.insert(data.end(), {0, 0});
    ASSERT_TRUE(mmc::ParseConfiguration(data, c));
    ASSERT_NE(c.Find(mmc::feature::kCdMastering), nullptr);
    EXPECT_TRUE(c.Find(mmc::feature::kCdMastering)->current);
    EXPECT_FALSE(mmc::ParseConfiguration(std::vector<uint8_t>(7, 0), c));
}

TEST(MmcParsers, ModePagesSkipBlockDescriptors) {
    std::vector<uint8_t> data(8 + 8 + 4, 0);
    PutBe16(&data[0], static_cast<uint32_t>(data.size() - 2));
    PutBe16(&data[6], 8);  // one block descriptor
    data[16] = 0x05;
    data[17] = 2;
    data[18] = 0x41;
    std::span<const uint8_t> page;
    ASSERT_TRUE(mmc::ModePage(data, 0x05, page));
    EXPECT_EQ(page.size(), 4u);
    EXPECT_EQ(page[2], 0x41);
    EXPECT_FALSE(mmc::ModePage(data, 0x2A, page));
    PutBe16(&data[6], 200);  // descriptors running past the answer
    EXPECT_FALSE(mmc::ModePage(data, 0x05, page));
    // A header that declares less than itself: the descriptors' length lies past what it
    // declares and is not read (the buffer is longer, so only the span's bounds can tell).
    for (uint32_t declared : {0u, 4u, 5u}) {
        PutBe16(&data[0], declared);
        PutBe16(&data[6], 0);
        EXPECT_FALSE(mmc::ModePage(data, 0x05, page)) << declared;
    }
}

TEST(MmcParsers, ShortAnswersAreRefused) {
    mmc::TrackInformation ti;
    EXPECT_FALSE(mmc::ParseTrackInformation(std::vector<uint8_t>(27, 0), ti));
    std::vector<uint8_t> shortLength(36, 0);
    PutBe16(&shortLength[0], 10);  // says it holds less than the fixed part
    EXPECT_FALSE(mmc::ParseTrackInformation(shortLength, ti));
    mmc::InquiryData inquiry;
    EXPECT_FALSE(mmc::ParseInquiry(std::vector<uint8_t>(35, 0), inquiry));
    mmc::Capabilities caps;
    EXPECT_FALSE(mmc::ParseCapabilities(std::vector<uint8_t>(8, 0), caps));
}

TEST(MmcProfiles, DiscTypeCodes) {
    namespace p = mmc::profile;
    const std::pair<uint16_t, int32_t> cases[] = {
        {p::kNone, 14},
        {p::kCdRom, 1},
        {p::kCdR, 2},
        {p::kCdRw, 3},
        {p::kDvdRom, 4},
        {p::kDvdR, 5},
        {p::kDvdRam, 6},
        {p::kDvdRwRestricted, 7},
        {p::kDvdRwSequential, 8},
        {p::kDvdPlusRw, 9},
        {p::kDdCdRom, 10},
        {p::kDdCdR, 11},
        {p::kDdCdRw, 12},
        {p::kDvdPlusR, 13},
        {p::kDvdPlusRDl, 15},
        {p::kDvdRDlSequential, 16},
        {p::kDvdRDlJump, 16},
        {p::kBdRom, 17},
        {p::kBdRSrm, 18},
        {p::kBdRRrm, 18},
        {p::kBdRe, 19},
        {p::kHdDvdRom, 20},
        {p::kHdDvdR, 21},
        {p::kHdDvdRw, 22},
        {0x0002, 0},
        {0xFFFF, 0},
    };
    for (const auto& [profile, type] : cases) {
        EXPECT_EQ(mmc::DiscTypeForProfile(profile), type) << std::hex << profile;
    }
}

TEST(Sense, FixedAndDescriptorFormats) {
    const uint8_t fixed[] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};
    Sense s = Sense::Decode(fixed);
    EXPECT_EQ(s.key, 5);
    EXPECT_EQ(s.asc, 0x24);
    EXPECT_EQ(s.Packed(), 0x052400u);
    const uint8_t descriptor[] = {0x72, 0x02, 0x3A, 0x01, 0, 0, 0, 0};
    s = Sense::Decode(descriptor);
    EXPECT_EQ(s.key, 2);
    EXPECT_EQ(s.asc, 0x3A);
    EXPECT_EQ(s.ascq, 0x01);
    EXPECT_EQ(s.raw[0], 0x70);  // kept as fixed format
    const uint8_t truncated[] = {0x70, 0, 0x03};
    EXPECT_EQ(Sense::Decode(truncated).key, 3);
    EXPECT_EQ(Sense::Decode({}).key, 0);
    EXPECT_EQ(DescribeSense(5, 0x64, 0), "ILLEGAL REQUEST, ILLEGAL MODE FOR THIS TRACK (5/64/00)");
}

TEST(Msf, ConvertsBothWays) {
    uint8_t msf[3];
    LbaToMsf(0, msf);
    EXPECT_EQ(msf[0], 0);
    EXPECT_EQ(msf[1], 2);
    EXPECT_EQ(msf[2], 0);
    for (int32_t lba : {0, 1, 74, 75, 4499, 359'849, -150, -11'634}) {
        LbaToMsf(lba, msf);
        EXPECT_EQ(MsfToLba(msf[0], msf[1], msf[2]), lba) << lba;
    }
}

// A transport that answers from a script, one result per command.
class ScriptedTransport : public Transport {
public:
    explicit ScriptedTransport(std::deque<CommandResult> script) : script_(std::move(script)) {}
    CommandResult Execute(const Cdb&, DataDirection, std::span<uint8_t>, uint32_t) override {
        ++calls;
        if (script_.empty())
            return CommandResult{};
        CommandResult r = script_.front();
        script_.pop_front();
        return r;
    }
    std::string DevicePath() const override { return "scripted"; }
    uint32_t BecomingReadyDelayMs() const override { return 0; }
    int calls = 0;

private:
    std::deque<CommandResult> script_;
};

// A transport that keeps the commands it is sent and answers each with the same bytes.
class AnsweringTransport : public Transport {
public:
    explicit AnsweringTransport(std::vector<uint8_t> answer) : answer_(std::move(answer)) {}
    CommandResult Execute(const Cdb& cdb, DataDirection, std::span<uint8_t> buffer,
                          uint32_t) override {
        sent.push_back(cdb);
        CommandResult r;
        r.transferred = std::min(buffer.size(), answer_.size());
        std::copy_n(answer_.begin(), r.transferred, buffer.begin());
        return r;
    }
    std::string DevicePath() const override { return "answering"; }
    std::vector<Cdb> sent;

private:
    std::vector<uint8_t> answer_;
};

TEST(RawTableOfContents, IsAskedForInMsfAndReadSo) {
    // One session: track 1 at 00:02:00, the lead-out at 00:08:70 (block 520).
    const std::vector<uint8_t> answer = {0, 2 + 4 * 11, 1, 1,                              //
                                         1, 0x14,       0, 0xA0, 0, 0, 0, 0, 1, 0x00, 0,   //
                                         1, 0x14,       0, 0xA1, 0, 0, 0, 0, 1, 0,    0,   //
                                         1, 0x14,       0, 0xA2, 0, 0, 0, 0, 0, 8,    70,  //
                                         1, 0x14,       0, 0x01, 0, 0, 0, 0, 0, 2,    0};
    auto transport = std::make_unique<AnsweringTransport>(answer);
    AnsweringTransport* t = transport.get();
    DiscDevice device(std::move(transport), nullptr, nullptr);
    mmc::FullToc full;
    ASSERT_EQ(ReadFullToc(device, full), kDiscOk);
    ASSERT_EQ(t->sent.size(), 1u);
    // Format 2 with the MSF bit (byte 1, 02h) set: the raw TOC is defined in MSF only, and a
    // drive asked without the bit may answer another layout (QEMU gives 4-byte block addresses,
    // which read as MSF put the lead-out and track 1 in the wrong places).
    const std::vector<uint8_t> cdb(t->sent[0].bytes.begin(),
                                   t->sent[0].bytes.begin() + t->sent[0].length);
    EXPECT_EQ(cdb, (std::vector<uint8_t>{0x43, 0x02, 0x02, 0, 0, 0, 0, 0x05, 0x2C, 0}));
    ASSERT_EQ(full.sessions.size(), 1u);
    EXPECT_EQ(full.sessions[0].leadOut, 520);
    ASSERT_EQ(full.tracks.size(), 1u);
    EXPECT_EQ(full.tracks[0].lba, 0);
    EXPECT_EQ(full.tracks[0].session, 1);
}

CommandResult Check(SenseCode c) {
    CommandResult r;
    r.scsiStatus = kScsiCheckCondition;
    r.sense = Sense::Make(c.key, c.asc, c.ascq);
    return r;
}

TEST(DriveObject, RetriesWhatIsWorthRetryingAndNothingElse) {
    struct Case {
        const char* what;
        std::deque<CommandResult> script;
        DiscStatus status;
        int calls;
    };
    CommandResult gone;
    gone.transport = TransportStatus::Gone;
    gone.sysErrno = 19;
    CommandResult busy;
    busy.scsiStatus = kScsiBusy;
    const Case cases[] = {
        {"unit attention, then good", {Check(senses::kMediumMayHaveChanged)}, kDiscOk, 2},
        {"unit attention four times",
         {Check(senses::kMediumMayHaveChanged), Check(senses::kMediumMayHaveChanged),
          Check(senses::kMediumMayHaveChanged), Check(senses::kMediumMayHaveChanged)},
         kDiscErrCheckCondition,
         4},
        {"becoming ready twice",
         {Check(senses::kBecomingReady), Check(senses::kBecomingReady)},
         kDiscOk,
         3},
        {"busy, then good", {busy}, kDiscOk, 2},
        {"no medium is final", {Check(senses::kMediumNotPresent)}, kDiscErrNotReady, 1},
        {"illegal request is final",
         {Check(senses::kInvalidFieldInCdb)},
         kDiscErrIllegalRequest,
         1},
        {"medium error is final", {Check(senses::kUnrecoveredReadError)}, kDiscErrMedium, 1},
        {"gone is final", {gone}, kDiscErrDeviceGone, 1},
    };
    for (const Case& c : cases) {
        auto transport = std::make_unique<ScriptedTransport>(c.script);
        ScriptedTransport* t = transport.get();
        DiscDevice device(std::move(transport), nullptr, nullptr);
        EXPECT_EQ(device.Run(mmc::TestUnitReady(), DataDirection::None, {}), c.status) << c.what;
        EXPECT_EQ(t->calls, c.calls) << c.what;
    }
}

TEST(DriveObject, BecomingReadyForeverGivesUp) {
    std::deque<CommandResult> script(100, Check(senses::kBecomingReady));
    auto transport = std::make_unique<ScriptedTransport>(script);
    ScriptedTransport* t = transport.get();
    DiscDevice device(std::move(transport), nullptr, nullptr);
    EXPECT_EQ(device.Run(mmc::TestUnitReady(), DataDirection::None, {}), kDiscErrNotReady);
    EXPECT_LT(t->calls, 100);
    EXPECT_EQ(device.LastFailure().systemError, 0x020401u);
}

TEST(DriveObject, GoneDeviceReportsItsErrno) {
    CommandResult gone;
    gone.transport = TransportStatus::Gone;
    gone.sysErrno = 19;
    DiscDevice device(std::make_unique<ScriptedTransport>(std::deque<CommandResult>{gone}), nullptr,
                      nullptr);
    EXPECT_EQ(device.Run(mmc::TestUnitReady(), DataDirection::None, {}), kDiscErrDeviceGone);
    EXPECT_EQ(device.LastFailure().systemError, 19u);
    EXPECT_NE(device.LastFailure().message.find("gone"), std::string::npos);
}

}  // namespace
