// What a description can say of a real model beyond the built-in ones, and that the recorder
// answers by it: speeds per medium with their pairs, ramps and page 2Ah figures, the buffer in
// bytes, the write modes it takes, the ATIP, profiles, features and mode pages as tables, a
// disc's own formats, physical end and read failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "disclib/bytes.h"
#include "disclib/virtual/builtin_models.h"
#include "disclib/virtual/drive_clock.h"
#include "disclib/virtual/model.h"
#include "disclib/virtual/recorder.h"
#include "disclib/virtual/storage.h"
#include "tests/support/test_support.h"

using namespace disclib;
using namespace disclib::vdrive;
using nlohmann::json;
using testing_support::CdbBytes;

namespace {

// A DVD writer's description with `extra` merged over it, and a blank `medium` in it.
json Description(const char* model, const json& extra, const char* medium) {
    std::string error;
    Drive d;
    EXPECT_TRUE(MakeDrive(model, d, error)) << error;
    d.name = "t";
    d.disc = BlankDisc(FindMedium(medium));
    json j = json::parse(DriveToJson(d));
    j.merge_patch(extra);
    return j;
}

class Described {
public:
    Described(const char* model, const json& extra, const char* medium = "dvd+r") {
        std::string error;
        const std::string text = Description(model, extra, medium).dump();
        ok_ = DriveFromJson(text, drive_, error);
        EXPECT_TRUE(ok_) << error;
        recorder_ = std::make_unique<VirtualRecorder>(std::make_shared<MemoryStorage>(), drive_);
    }
    CommandResult Run(const Cdb& cdb, DataDirection dir = DataDirection::In) {
        buffer_.assign(8192, 0);
        return recorder_->Execute(cdb, dir, buffer_);
    }
    // Data out: `data` sent with the command.
    CommandResult Send(const Cdb& cdb, const std::vector<uint8_t>& data) {
        buffer_ = data;
        return recorder_->Execute(cdb, DataDirection::Out, buffer_);
    }
    // MODE SENSE (10) of one page, current values: the page's bytes.
    std::vector<uint8_t> Page(uint8_t code, uint8_t control = 0) {
        const CommandResult r = Run(
            CdbBytes({0x5A, 0, static_cast<uint8_t>(code | control << 6), 0, 0, 0, 0, 0x10, 0, 0}));
        EXPECT_TRUE(r.Good());
        if (!r.Good()) {
            return {};
        }
        return {buffer_.begin() + 8, buffer_.begin() + static_cast<ptrdiff_t>(r.transferred)};
    }
    // GET PERFORMANCE of `type`, write or read (type 00h): the descriptors.
    std::vector<std::array<uint32_t, 4>> Performance(uint8_t type, bool write) {
        const CommandResult r = Run(CdbBytes({0xAC, static_cast<uint8_t>(0x10 | (write ? 0x04 : 0)), 0,
                                           0, 0, 0, 0, 0, 0, 32, type, 0}));
        EXPECT_TRUE(r.Good());
        std::vector<std::array<uint32_t, 4>> out;
        for (size_t at = 8; r.Good() && at + 16 <= r.transferred; at += 16) {
            out.push_back({Be32(&buffer_[at]), Be32(&buffer_[at + 4]), Be32(&buffer_[at + 8]),
                           Be32(&buffer_[at + 12])});
        }
        return out;
    }
    // GET CONFIGURATION of every feature: code -> (current, data).
    std::vector<std::tuple<uint16_t, bool, std::vector<uint8_t>>> Features() {
        const CommandResult r = Run(CdbBytes({0x46, 0, 0, 0, 0, 0, 0, 0x20, 0, 0}));
        EXPECT_TRUE(r.Good());
        std::vector<std::tuple<uint16_t, bool, std::vector<uint8_t>>> out;
        for (size_t at = 8; r.Good() && at + 4 <= r.transferred;) {
            const size_t n = buffer_[at + 3];
            out.emplace_back(
                Be16(&buffer_[at]), (buffer_[at + 2] & 1) != 0,
                std::vector<uint8_t>(buffer_.begin() + static_cast<ptrdiff_t>(at + 4),
                                     buffer_.begin() + static_cast<ptrdiff_t>(at + 4 + n)));
            at += 4 + n;
        }
        return out;
    }
    bool ok_ = false;
    Drive drive_;
    std::unique_ptr<VirtualRecorder> recorder_;
    std::vector<uint8_t> buffer_;
};

// A write parameters page (05h) of `writeType`, `trackMode`, `blockType`.
std::vector<uint8_t> WritePage(uint8_t writeType, uint8_t trackMode, uint8_t blockType,
                               uint8_t linkSize = 0) {
    std::vector<uint8_t> p(8 + 2 + 0x32, 0);
    p[8] = 0x05;
    p[9] = 0x32;
    p[10] = static_cast<uint8_t>(writeType | (linkSize != 0 ? 0x20 : 0));
    p[11] = trackMode;
    p[12] = blockType;
    p[13] = linkSize;
    return p;
}

CommandResult SelectPage(Described& d, const std::vector<uint8_t>& page) {
    return d.Send(CdbBytes({0x55, 0x10, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(page.size()), 0}),
                  page);
}

TEST(Description, NewFieldsRoundTrip) {
    const json extra = json::parse(R"({
      "bufferBytes": 2064384,
      "writeModes": {"packet": true, "rawR16": true, "rawR96p": false},
      "speeds": {"dvd+r": {"read": [8310, 16620], "write": [11080, 2770, 22160],
                           "writeRead": [8310, 8310, 16620], "writeCav": [22160],
                           "current": {"read": 16620, "write": 11080},
                           "page2A": {"maxRead": 8467, "maxWrite": 8467, "write": [8467, 7056]},
                           "writeRamps": [{"speed": 22160,
                                           "zones": [[0, 9418, 2295103, 22160]]}]}},
      "profiles": [26, 27, 22, 66, 8],
      "features": [{"code": 56, "current": ["bd-r"], "data": [0, 0, 0, 0]},
                   {"code": 55, "remove": true}],
      "modePages": [[13, 6, 0, 0, 0, 60, 0, 75]],
      "disc": {"formats": [{"blocks": 2236704, "type": 0, "parameter": 2048}],
               "dataAreaEnd": 2490367, "readSense": [3, 17, 0]},
      "quirks": {"exactSpeeds": true, "performanceToCapacity": true,
                 "noCurrentPerformance": true}
    })");
    std::string error;
    Drive d, again;
    ASSERT_TRUE(DriveFromJson(Description("bd-writer", extra, "dvd+r").dump(), d, error)) << error;
    ASSERT_TRUE(DriveFromJson(DriveToJson(d), again, error)) << error;
    EXPECT_EQ(DriveToJson(again), DriveToJson(d));

    // What was written reads back: every field made it into the text.
    EXPECT_EQ(again.BufferBytes(), 2064384u);
    EXPECT_TRUE(again.writeModes.packet);
    EXPECT_TRUE(again.writeModes.rawR16);
    const SpeedTable& t = again.SpeedsFor(FindMedium("dvd+r"));
    // Write speeds sorted, each keeping its paired read speed.
    EXPECT_EQ(t.write, (std::vector<uint32_t>{2770, 11080, 22160}));
    EXPECT_EQ(t.writeRead, (std::vector<uint32_t>{8310, 8310, 16620}));
    EXPECT_EQ(t.ReadFor(22160), 16620u);
    EXPECT_EQ(t.writeCav, std::vector<uint32_t>{22160});
    EXPECT_EQ(t.currentRead, 16620u);
    EXPECT_EQ(t.currentWrite, 11080u);
    EXPECT_EQ(t.page2A.maxRead, 8467u);
    EXPECT_EQ(t.page2A.write, (std::vector<uint32_t>{8467, 7056}));
    ASSERT_EQ(t.writeRamps.size(), 1u);
    ASSERT_EQ(t.writeRamps[0].zones.size(), 1u);
    EXPECT_EQ(t.writeRamps[0].zones[0].startKbps, 9418u);
    // Another DVD medium keeps the family's speeds.
    EXPECT_EQ(&again.SpeedsFor(FindMedium("dvd-r")), &again.dvd);
    EXPECT_EQ(again.profiles, (std::vector<uint16_t>{26, 27, 22, 66, 8}));
    ASSERT_EQ(again.features.size(), 2u);
    EXPECT_EQ(again.features[0].currentFor, std::vector<const MediumInfo*>{FindMedium("bd-r")});
    EXPECT_TRUE(again.features[1].remove);
    EXPECT_EQ(again.modePages, (std::vector<std::vector<uint8_t>>{{13, 6, 0, 0, 0, 60, 0, 75}}));
    ASSERT_TRUE(again.disc->formats);
    EXPECT_EQ((*again.disc->formats)[0].blocks, 2236704u);
    EXPECT_EQ(again.disc->dataAreaEnd, 2490367u);
    EXPECT_EQ(again.disc->readSense, (std::array<uint8_t, 3>{3, 17, 0}));
    EXPECT_TRUE(again.exactSpeeds);
    EXPECT_TRUE(again.performanceToCapacity);
    EXPECT_TRUE(again.noCurrentPerformance);

    // A CD-R's ATIP and its tracks' states.
    const json cd = json::parse(R"({"disc": {"state": "appendable", "atip": {
        "writingPower": 4, "uru": true, "subType": 3, "referenceSpeed": 1, "a2": [1, 2, 3]},
        "sessions": [{"leadOut": 600, "tracks": [
          {"number": 1, "mode": "mode1", "start": 0, "end": 300, "damaged": true,
           "fixedPacket": 32},
          {"number": 2, "mode": "mode1", "start": 300, "end": 600, "nextWritable": 400}]}]}})");
    ASSERT_TRUE(DriveFromJson(Description("cd-writer", cd, "cd-r").dump(), d, error)) << error;
    ASSERT_TRUE(DriveFromJson(DriveToJson(d), again, error)) << error;
    ASSERT_TRUE(again.disc->atip);
    EXPECT_EQ(again.disc->atip->writingPower, 4);
    EXPECT_TRUE(again.disc->atip->uru);
    EXPECT_EQ(again.disc->atip->subType, 3);
    EXPECT_EQ(again.disc->atip->referenceSpeed, 1);
    EXPECT_FALSE(again.disc->atip->a1);
    EXPECT_EQ(again.disc->atip->a2, (std::array<uint8_t, 3>{1, 2, 3}));
    const auto& tracks = again.disc->sessions[0].tracks;
    EXPECT_TRUE(tracks[0].damaged);
    EXPECT_EQ(tracks[0].fixedPacket, 32u);
    EXPECT_FALSE(tracks[0].nextWritable);
    EXPECT_EQ(tracks[1].nextWritable, 400);
}

TEST(Description, RefusalsNameTheField) {
    struct Case {
        const char* patch;
        const char* names;
        const char* medium = "dvd+r";
    };
    const Case cases[] = {
        {R"({"bufferBytes": -1})", "bufferBytes"},
        {R"({"writeModes": {"packet": 1}})", "writeModes.packet"},
        {R"({"speeds": {"dvd-x": {"read": []}}})", "speeds.dvd-x"},
        {R"({"speeds": {"dvd+r": {"write": [1, 2], "writeRead": [3]}}})", "speeds.dvd+r.writeRead"},
        {R"({"speeds": {"dvd+r": {"write": [1], "writeCav": [2]}}})", "speeds.dvd+r.writeCav"},
        {R"({"speeds": {"cd": {"write": [706], "current": {"write": 707}}}})",
         "speeds.cd.current.write"},
        {R"({"speeds": {"dvd": {"page2A": {"maxRead": "x"}}}})", "speeds.dvd.page2A.maxRead"},
        {R"({"speeds": {"dvd": {"writeRamps": [{"speed": 2770, "zones": [[0, 1, 5]]}]}}})",
         "speeds.dvd.writeRamps.zones"},
        {R"({"speeds": {"dvd": {"writeRamps": [{"speed": 9, "zones": [[0, 1, 5, 2]]}]}}})",
         "speeds.dvd.writeRamps.speed"},
        {R"({"profiles": [70000]})", "profiles"},
        {R"({"features": [{"code": 56, "data": [1, 2, 3]}]})", "features[56].data"},
        {R"({"features": [{"code": 56, "current": ["floppy"]}]})", "features[56].current"},
        {R"({"features": [{"code": 56, "remove": true, "data": [0, 0, 0, 0]}]})",
         "features[56].remove"},
        {R"({"modePages": [[13, 4, 0]]})", "modePages[13]"},
        {R"({"modePages": [[5, 2, 0, 0]]})", "modePages[5]"},
        {R"({"disc": {"atip": {"writingPower": 9}}})", "disc.atip.writingPower", "cd-r"},
        {R"({"disc": {"formats": [{"type": 1}]}})", "disc.formats.blocks"},
        {R"({"disc": {"dataAreaEnd": 5}})", "disc.dataAreaEnd"},
        {R"({"disc": {"readSense": [3, 17]}})", "disc.readSense"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch);
        Drive d;
        std::string error;
        const json j = Description("dvd-writer", json::parse(c.patch), c.medium);
        EXPECT_FALSE(DriveFromJson(j.dump(), d, error));
        EXPECT_NE(error.find(c.names), std::string::npos) << error;
    }
    // The ATIP belongs to a recordable CD.
    Drive d;
    std::string error;
    EXPECT_FALSE(DriveFromJson(
        Description("dvd-writer", json::parse(R"({"disc": {"atip": {}}})"), "dvd+r").dump(), d,
        error));
    EXPECT_NE(error.find("disc.atip is for a recordable CD"), std::string::npos) << error;
}

TEST(Description, BuiltInModelsAreDescriptions) {
    // Every model is an entry of data the loader reads, and knows its name. A real drive's entry
    // is laid over a generic model and names its maker.
    for (const BuiltinModel& m : BuiltinModels()) {
        SCOPED_TRACE(m.name);
        Drive d;
        std::string error;
        ASSERT_TRUE(MakeDrive(m.name, d, error)) << error;
        EXPECT_EQ(d.model, m.name);
        const json entry = json::parse(m.description);
        EXPECT_EQ(d.vendor == "VIRTUAL", !entry.contains("base"));
        EXPECT_EQ(d.writeModes.tao, !d.writes.empty());
    }
    Drive d;
    std::string error;
    EXPECT_FALSE(MakeDrive("floppy", d, error));
    EXPECT_NE(error.find("cd-rom, cd-writer, dvd-writer, bd-writer"), std::string::npos) << error;
}

TEST(Description, RealModelLaidOverItsBase) {
    // The entry's own fields win, lists whole; what it does not say comes from its base.
    Drive base, gu10n, gsa;
    std::string error;
    ASSERT_TRUE(MakeDrive("dvd-writer", base, error)) << error;
    ASSERT_TRUE(MakeDrive("gu10n", gu10n, error)) << error;
    ASSERT_TRUE(MakeDrive("gsa-4040b", gsa, error)) << error;
    EXPECT_EQ(gu10n.product, "DVDRAM GU10N");
    EXPECT_EQ(gu10n.bufferKiB, 1024u);
    EXPECT_LT(gu10n.writes.size(), base.writes.size());  // no DL media: its list, not the base's
    EXPECT_EQ(gu10n.writeModes.raw, base.writeModes.raw);
    EXPECT_EQ(gsa.reads, base.reads);
    EXPECT_EQ(gsa.bufferKiB, base.bufferKiB);
    EXPECT_TRUE(BuiltinModelDescription("no such model").empty());
}

// A DVD-R in a NEC ND-4550A as dvd+rw-mediainfo shows it: six write speeds paired with four
// read speeds, the fastest from 6.6x at the inside to 16x; here also CAV at the two fastest and
// the current speed below the highest.
const char* kDashRSpeeds = R"({"speeds": {"dvd-r": {
    "read": [6925, 11080, 16620, 22160], "write": [2770, 5540, 8310, 11080, 16620, 22160],
    "writeRead": [6925, 6925, 11080, 11080, 16620, 22160], "writeCav": [16620, 22160],
    "current": {"write": 11080},
    "writeRamps": [{"speed": 22160, "zones": [[0, 9141, 2294128, 22160]]}]}}})";

TEST(Description, SpeedsOfAMediumReachGetPerformanceAndPage2A) {
    Described d("dvd-writer", json::parse(kDashRSpeeds), "dvd-r");
    // Type 03h: fastest first, with the paired read speed and CAV's rotation control.
    const auto speeds = d.Performance(0x03, true);
    ASSERT_EQ(speeds.size(), 6u);
    EXPECT_EQ(speeds[0][3], 22160u);
    EXPECT_EQ(speeds[0][2], 22160u);
    EXPECT_EQ(speeds[0][0] >> 24 & 0x18, 0x08u);  // WRC 01b: CAV
    EXPECT_EQ(speeds[3][3], 8310u);
    EXPECT_EQ(speeds[3][2], 11080u);
    EXPECT_EQ(speeds[3][0] >> 24 & 0x18, 0x00u);
    EXPECT_EQ(speeds[5][2], 6925u);
    // Page 2Ah: the highest write speed apart from the current one.
    const std::vector<uint8_t> page = d.Page(0x2A);
    ASSERT_GE(page.size(), 32u);
    EXPECT_EQ(Be16(&page[18]), 22160u);
    EXPECT_EQ(Be16(&page[28]), 11080u);
    EXPECT_EQ(Be16(&page[30]), 6u);
    EXPECT_EQ(page[27], 0x00);      // CLV selected at 11080
    EXPECT_EQ(page[32 + 1], 0x01);  // the fastest: CAV
    // Type 00h at the current speed: the same all over the disc.
    auto perf = d.Performance(0x00, true);
    ASSERT_EQ(perf.size(), 1u);
    EXPECT_EQ(perf[0][1], 11080u);
    EXPECT_EQ(perf[0][3], 11080u);
    // At the highest: its ramp.
    ASSERT_TRUE(d.Run(CdbBytes({0xBB, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0})).Good());
    perf = d.Performance(0x00, true);
    ASSERT_EQ(perf.size(), 1u);
    EXPECT_EQ(perf[0], (std::array<uint32_t, 4>{0, 9141, 2294128, 22160}));
    EXPECT_EQ(d.Page(0x2A)[27], 0x01);

    // The Exact bit of the write speed descriptors: clear, as most drives leave it (the
    // WH16NS40's "08/12219391", the DRW-1608P2's "00/2295103"); set where the description says
    // the drive sets it (the GSA-4040B's "02/2298495"), a speed with a ramp included, as the
    // BT20N's zoned 4x DVD+R DL speed is "02/4173823".
    for (const auto& s : speeds) {
        EXPECT_EQ(s[0] >> 24 & 0x02, 0u) << s[3];
    }
    json exact = json::parse(kDashRSpeeds);
    exact["quirks"] = {{"exactSpeeds", true}};
    Described exactDrive("dvd-writer", exact, "dvd-r");
    const auto exactSpeeds = exactDrive.Performance(0x03, true);
    ASSERT_EQ(exactSpeeds.size(), 6u);
    for (const auto& s : exactSpeeds) {
        EXPECT_EQ(s[0] >> 24 & 0x02, 2u) << s[3];
    }

    // A DVD+R in the same drive keeps the family's speeds.
    Described plusR("dvd-writer", json::parse(kDashRSpeeds), "dvd+r");
    const auto family = plusR.Performance(0x03, true);
    ASSERT_EQ(family.size(), 4u);
    EXPECT_EQ(family[0][2], 22160u);
    EXPECT_EQ(family[3][3], 2770u);
}

// Where GET PERFORMANCE's descriptors end, and whether type 00h gives one: by default the data
// area's end and the performance in effect; a drive that ends them at the user capacity (what a
// closed disc holds, as the GSA-4083N's recorded DVD-RW: "02/2254431"), and one that gives no
// usable type 00h answer (no "Write Performance" from dvd+rw-mediainfo, as the DRW-1608P2).
TEST(Description, PerformanceQuirksEndAndCurrent) {
    struct Case {
        const char* quirks;
        uint32_t end;        // the write speed descriptors' end
        size_t current;      // type 00h descriptors
    };
    const Case cases[] = {
        {R"({})", 2'297'887, 1},
        {R"({"performanceToCapacity": true})", 999, 1},
        {R"({"noCurrentPerformance": true})", 2'297'887, 0},
        {R"({"blankPerformanceUnbounded": true})", 2'297'887, 1},  // not blank: no effect
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quirks);
        json extra = json::parse(R"({"disc": {"state": "closed", "capacity": 2297888,
            "sessions": [{"leadOut": 1000, "tracks": [
              {"number": 1, "mode": "mode1", "start": 0, "end": 1000}]}]}})");
        extra["quirks"] = json::parse(c.quirks);
        Described d("dvd-writer", extra, "dvd-rw");
        const auto speeds = d.Performance(0x03, true);
        ASSERT_FALSE(speeds.empty());
        for (const auto& s : speeds) {
            EXPECT_EQ(s[1], c.end);
        }
        const auto current = d.Performance(0x00, true);
        ASSERT_EQ(current.size(), c.current);
        if (c.current > 0) {
            EXPECT_EQ(current[0][2], c.end);
        }
    }
    // On a blank disc some drives give no end yet (the GSA-H31N's "00/4294967295").
    for (const bool unbounded : {false, true}) {
        Described d("dvd-writer", {{"quirks", {{"blankPerformanceUnbounded", unbounded}}}},
                    "dvd-r");
        const uint32_t end = unbounded ? 0xFFFFFFFFu : 2'297'887u;
        for (const uint8_t type : {uint8_t{0x03}, uint8_t{0x00}}) {
            const auto descriptors = d.Performance(type, true);
            ASSERT_FALSE(descriptors.empty());
            EXPECT_EQ(descriptors[0][type == 0x03 ? 1 : 2], end) << int{type};
        }
    }
}

// A drive set to a write speed only its page 2Ah lists (an NEC ND-3540A at 1x, whose
// descriptors start at 2.4x): page 2Ah gives the speed set, GET PERFORMANCE and the speed
// model the slowest the drive can write the disc at.
TEST(Description, CurrentWriteSpeedOnlyPage2AListsRunsAtTheSlowestItCan) {
    const json speeds = json::parse(R"({"speeds": {"dvd+rw": {
        "read": [6925], "write": [3324, 5540],
        "page2A": {"write": [8467, 5645, 2822, 1411]}, "current": {"write": 1411}}}})");
    Described d("dvd-writer", speeds, "dvd+rw");
    ASSERT_TRUE(d.ok_);
    EXPECT_EQ(Be16(&d.Page(0x2A)[28]), 1411u);
    const auto current = d.Performance(0x00, true);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0][1], 3324u);
    // A speed neither list holds is refused.
    json wrong = speeds;
    wrong["speeds"]["dvd+rw"]["current"]["write"] = 1000;
    Drive drive;
    std::string error;
    EXPECT_FALSE(DriveFromJson(Description("dvd-writer", wrong, "dvd+rw").dump(), drive, error));
    EXPECT_NE(error.find("speeds.dvd+rw.current.write"), std::string::npos) << error;
}

// A drive that knows no write speeds for a disc (a slim GUC0N with a camcorder's DVD-R) lists
// none in page 2Ah and refuses GET PERFORMANCE's write speeds and write performance; reads and
// the current speed are answered.
TEST(Description, WriteSpeedsNotListed) {
    for (const bool listed : {true, false}) {
        SCOPED_TRACE(listed);
        Described d("dvd-writer",
                    {{"speeds",
                      {{"dvd-r",
                        {{"read", {11080}}, {"write", {5540, 11080}}, {"writeListed", listed}}}}}},
                    "dvd-r");
        const std::vector<uint8_t> page = d.Page(0x2A);
        ASSERT_GE(page.size(), 32u);
        EXPECT_EQ(Be16(&page[30]) != 0, listed);
        EXPECT_NE(Be16(&page[28]), 0u);
        const auto perf = [&](uint8_t type, bool write) {
            return d.Run(CdbBytes({0xAC, static_cast<uint8_t>(0x10 | (write ? 0x04 : 0)), 0, 0, 0,
                                0, 0, 0, 0, 8, type, 0}));
        };
        EXPECT_EQ(perf(0x03, true).Good(), listed);
        EXPECT_EQ(perf(0x00, true).Good(), listed);
        EXPECT_TRUE(perf(0x00, false).Good());
    }
}

// A structure the drive refuses for a disc and one it answers otherwise: the GSA-4040B with a
// blank DVD-R answers no format 10h and gives the DVD-ROM book type in 00h.
TEST(Description, RefusedAndDescribedStructures) {
    json data = json::array();
    for (int i = 0; i < 2048; ++i) {
        data.push_back(i == 1 ? 0x02 : 0);
    }
    Described d("dvd-writer",
                {{"disc", {{"refusedStructures", {16}}, {"structures", {{{"format", 0},
                                                                          {"data", data}}}}}}},
                "dvd-r");
    ASSERT_TRUE(d.ok_);
    const auto structure = [&](uint8_t format) {
        return d.Run(CdbBytes({0xAD, 0, 0, 0, 0, 0, 0, format, 0x08, 0x04, 0, 0}));
    };
    const CommandResult refused = structure(0x10);
    ASSERT_TRUE(refused.CheckCondition());
    EXPECT_EQ(refused.sense.asc, 0x24);
    ASSERT_TRUE(structure(0x00).Good());
    EXPECT_EQ(d.buffer_[4], 0x00);  // DVD-ROM book, not DVD-R's 25h
    EXPECT_EQ(d.buffer_[5], 0x02);
    // The list no longer names the refused one.
    const CommandResult list = structure(0xFF);
    ASSERT_TRUE(list.Good());
    std::vector<uint8_t> formats;
    for (size_t at = 4; at + 4 <= list.transferred; at += 4) {
        formats.push_back(d.buffer_[at]);
    }
    EXPECT_NE(std::find(formats.begin(), formats.end(), 0x0E), formats.end());
    EXPECT_EQ(std::find(formats.begin(), formats.end(), 0x10), formats.end());
}

// A blank DVD+R DL's read compatibility LBA, as the BT20N gives it (dvd+rw-mediainfo's "ROM
// Compatibility LBA: 266240").
TEST(Description, RomCompatibilityLbaOfADoubleLayerDisc) {
    for (const uint32_t lba : {0u, 266'240u}) {
        json extra = json::object();
        if (lba != 0) {
            extra["disc"]["romCompatibilityLba"] = lba;
        }
        Described d("dvd-writer", extra, "dvd+r-dl");
        ASSERT_TRUE(d.Run(CdbBytes({0x52, 0x01, 0, 0, 0, 1, 0, 0, 48, 0})).Good());
        EXPECT_EQ(Be32(&d.buffer_[36]), lba);
    }
    Drive drive;
    std::string error;
    const json single = json::parse(R"({"disc": {"romCompatibilityLba": 266240}})");
    EXPECT_FALSE(DriveFromJson(Description("dvd-writer", single, "dvd+r").dump(), drive, error));
    EXPECT_NE(error.find("romCompatibilityLba"), std::string::npos) << error;
}

TEST(Description, Page2ACanTellOtherwiseThanThePerformanceDescriptors) {
    Described d("dvd-writer", json::parse(R"({"bufferBytes": 2064384, "speeds": {"dvd": {
        "page2A": {"maxRead": 8467, "maxWrite": 8467, "write": [8467, 7056, 5645]}}}})"),
                "dvd+r");
    const std::vector<uint8_t> page = d.Page(0x2A);
    ASSERT_GE(page.size(), 32u + 12u);
    EXPECT_EQ(Be16(&page[8]), 8467u);
    EXPECT_EQ(Be16(&page[18]), 8467u);
    EXPECT_EQ(Be16(&page[12]), 2016u);  // KiB of 2064384 bytes
    EXPECT_EQ(Be16(&page[30]), 3u);
    EXPECT_EQ(Be16(&page[32 + 2]), 8467u);
    EXPECT_EQ(Be16(&page[40 + 2]), 5645u);
    // GET PERFORMANCE keeps the family's.
    EXPECT_EQ(d.Performance(0x03, true)[0][3], 22160u);
    // READ BUFFER CAPACITY gives the bytes.
    ASSERT_TRUE(d.Run(CdbBytes({0x5C, 0, 0, 0, 0, 0, 0, 0, 12, 0})).Good());
    EXPECT_EQ(Be32(&d.buffer_[4]), 2064384u);
}

// An MMC-2 drive's page 2Ah is 24 bytes long (the GCE-8526B's: wodim says "Driver flags   :
// MMC-2"): no current write speed at byte 28, no write speed descriptors; a page the
// description gives whole keeps its own length.
TEST(Description, OlderDrivesGiveAShorterCapabilitiesPage) {
    for (const int length : {0, 24, 20}) {
        SCOPED_TRACE(length);
        json extra = json::object();
        if (length != 0) {
            extra["quirks"]["page2ALength"] = length;
        }
        Described d("cd-writer", extra, "cd-r");
        const std::vector<uint8_t> page = d.Page(0x2A);
        ASSERT_GE(page.size(), 22u);
        if (length == 0) {
            EXPECT_GT(page.size(), 32u);
            EXPECT_EQ(page[1], page.size() - 2);
        } else {
            EXPECT_EQ(page.size(), size_t(length) + 2);
            EXPECT_EQ(page[1], length);
            EXPECT_NE(Be16(&page[8]), 0u);  // the maximum read speed stays
        }
    }
    Drive drive;
    std::string error;
    const json wrong = json::parse(R"({"quirks": {"page2ALength": 40}})");
    EXPECT_FALSE(DriveFromJson(Description("cd-writer", wrong, "cd-r").dump(), drive, error));
    EXPECT_NE(error.find("quirks.page2ALength"), std::string::npos) << error;
}

TEST(Description, RampsPaceTheSpeedModel) {
    SpeedTable t;
    t.write = {22160};
    t.writeRamps = {{22160, {{0, 9418, 1000, 22160}, {2000, 22160, 3000, 22160}}}};
    struct Case {
        int64_t lba;
        uint32_t kbps;
    };
    for (const Case c : {Case{0, 9418}, Case{500, 15789}, Case{1000, 22160}, Case{1500, 22160},
                         Case{9000, 22160}}) {
        SCOPED_TRACE(c.lba);
        EXPECT_EQ(t.At(true, 22160, c.lba), c.kbps);
    }
    EXPECT_EQ(t.At(false, 22160, 0), 22160u);  // no read ramp
    EXPECT_EQ(t.At(true, 11080, 0), 11080u);   // no ramp at that speed
}

// Under the speed model a block goes at its zone's speed: slow at the inside of a CAV drive's
// disc, full speed at the outside.
TEST(Description, RampsPaceTheSpeedModelsReads) {
    const auto readTime = [](bool ramp, uint32_t lba) {
        std::string error;
        Drive drive;
        EXPECT_TRUE(MakeDrive("dvd-writer", drive, error));
        drive.name = "p";
        drive.realTime = true;
        drive.disc = DiscFromImage(FindMedium("dvd-rom"), "", 200'000 * 2048ull);
        if (ramp) {
            SpeedTable t = drive.dvd;
            t.readRamps = {{22160, {{0, 9141, 199'999, 22160}}}};
            drive.mediumSpeeds.push_back({FindMedium("dvd-rom"), t});
        }
        VirtualRecorder rec(std::make_shared<MemoryStorage>(), drive);
        DriveClock::TimePoint now{std::chrono::hours(1)};
        rec.SetTimeSource(
            {[&] { return now; }, [&](DriveClock::TimePoint end) { now = std::max(now, end); }});
        std::vector<uint8_t> buffer(32 * 2048);
        const Cdb read =
            CdbBytes({0x28, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                   static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0, 0, 32, 0});
        EXPECT_TRUE(rec.Execute(read, DataDirection::In, buffer).Good());
        return static_cast<double>(rec.ModelledTime().count());
    };
    const double flat = readTime(false, 0);
    ASSERT_GT(flat, 0);
    EXPECT_NEAR(readTime(true, 0) / flat, 22160.0 / 9141, 0.05);
    EXPECT_NEAR(readTime(true, 199'900) / flat, 1.0, 0.05);
}

TEST(Description, WriteModesDecideWhatPage05hTakes) {
    struct Case {
        const char* modes;
        uint8_t writeType, trackMode, blockType, linkSize;
        bool taken;
    };
    const Case cases[] = {
        {R"({})", 3, 4, 3, 0, true},   // RAW/R96R
        {R"({})", 3, 4, 1, 0, false},  // RAW/R16
        {R"({})", 3, 4, 2, 0, false},  // RAW/R96P
        {R"({"rawR16": true})", 3, 4, 1, 0, true},
        {R"({"rawR96p": true})", 3, 4, 2, 0, true},
        {R"({"rawR96p": true, "rw": false})", 3, 4, 2, 0, false},
        {R"({})", 0, 4, 8, 0, false},  // packet
        {R"({"packet": true})", 0, 4, 8, 7, true},
        {R"({"packet": true})", 0, 4, 8, 16, false},  // a DVD's link, not a CD's
        {R"({"raw": false, "rawR16": true})", 3, 4, 3, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.modes) + " type " + std::to_string(c.writeType) + " block " +
                     std::to_string(c.blockType));
        Described d("cd-writer", json{{"writeModes", json::parse(c.modes)}}, "cd-r");
        EXPECT_EQ(
            SelectPage(d, WritePage(c.writeType, c.trackMode, c.blockType, c.linkSize)).Good(),
            c.taken);
    }
    // Taken, a RAW/R16 page still writes nothing: that form is not recorded.
    Described d("cd-writer", json::parse(R"({"writeModes": {"rawR16": true}})"), "cd-r");
    ASSERT_TRUE(SelectPage(d, WritePage(3, 4, 1)).Good());
    std::vector<uint8_t> block(2368, 0);
    const CommandResult w = d.Send(CdbBytes({0x2A, 0, 0xFF, 0xFF, 0xD2, 0x8E, 0, 0, 1, 0}), block);
    EXPECT_TRUE(w.CheckCondition());
}

TEST(Description, PacketWritingShowsInFeature0021h) {
    for (const bool packet : {false, true}) {
        SCOPED_TRACE(packet);
        Described d("cd-writer", json{{"writeModes", {{"packet", packet}}}}, "cd-rw");
        const auto features = d.Features();
        const auto it = std::find_if(features.begin(), features.end(),
                                     [](const auto& f) { return std::get<0>(f) == 0x0021; });
        EXPECT_EQ(it != features.end(), packet);
        if (it != features.end()) {
            EXPECT_TRUE(std::get<1>(*it));
            EXPECT_EQ(std::get<2>(*it)[4], 7);  // the CD's link size
        }
    }
}

TEST(Description, AtipCarriesTheDiscsOwnValues) {
    // A CD-RW as wodim -atip shows a high speed one: power 4, sub-type 1, A1 with its speeds.
    Described d("cd-writer", json::parse(R"({"disc": {"atip": {
        "writingPower": 4, "subType": 1, "referenceSpeed": 2, "a1": [1, 2, 3], "a3": [7, 8, 9]}}})"),
                "cd-rw");
    ASSERT_TRUE(d.Run(CdbBytes({0x43, 0x02, 0x04, 0, 0, 0, 0, 0, 28, 0})).Good());
    const std::vector<uint8_t> a(d.buffer_.begin(), d.buffer_.begin() + 28);
    EXPECT_EQ(a[4], 0x80 | 0x40 | 0x02);
    EXPECT_EQ(a[5], 0x00);  // not unrestricted
    EXPECT_EQ(a[6], 0x80 | 0x40 | (1 << 3) | 0x04 | 0x01);
    EXPECT_EQ((std::vector<uint8_t>(a.begin() + 16, a.begin() + 19)),
              (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ((std::vector<uint8_t>(a.begin() + 20, a.begin() + 23)),
              (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ((std::vector<uint8_t>(a.begin() + 24, a.begin() + 27)),
              (std::vector<uint8_t>{7, 8, 9}));
    // Without the field: power 5, nothing else.
    Described plain("cd-writer", json::object(), "cd-r");
    ASSERT_TRUE(plain.Run(CdbBytes({0x43, 0x02, 0x04, 0, 0, 0, 0, 0, 28, 0})).Good());
    EXPECT_EQ(plain.buffer_[4], 0xD0);
    EXPECT_EQ(plain.buffer_[6], 0x80);
}

TEST(Description, ProfilesFeaturesAndPagesAreTables) {
    Described d("bd-writer", json::parse(R"({
        "profiles": [67, 66, 65, 64, 43, 27, 26, 22, 21, 20, 19, 18, 17, 16, 10, 9, 8],
        "features": [{"code": 56, "version": 0, "current": ["bd-r"], "data": [0, 0, 0, 0]},
                     {"code": 55, "remove": true},
                     {"code": 1, "version": 2, "persistent": true, "current": true,
                      "data": [0, 0, 0, 8, 1, 0, 0, 0]}],
        "modePages": [[42, 6, 63, 55, 241, 119, 41, 35], [13, 6, 0, 0, 0, 60, 0, 75]]
    })"),
                "bd-r");
    const auto features = d.Features();
    // The profile list as given, the disc's (41h) current.
    const auto& profiles = std::get<2>(features[0]);
    ASSERT_EQ(profiles.size(), 17u * 4);
    EXPECT_EQ(Be16(&profiles[4]), 0x0042);
    EXPECT_EQ(profiles[2 * 4 + 2], 0x01);
    EXPECT_EQ(profiles[0 * 4 + 2], 0x00);
    const auto find = [&](uint16_t code) {
        return std::find_if(features.begin(), features.end(),
                            [&](const auto& f) { return std::get<0>(f) == code; });
    };
    ASSERT_NE(find(0x0038), features.end());
    EXPECT_TRUE(std::get<1>(*find(0x0038)));
    EXPECT_EQ(find(0x0037), features.end());
    ASSERT_NE(find(0x0001), features.end());
    EXPECT_EQ(std::get<2>(*find(0x0001))[3], 8);  // the core's interface: USB
    EXPECT_TRUE(std::is_sorted(features.begin(), features.end(), [](const auto& a, const auto& b) {
        return std::get<0>(a) < std::get<0>(b);
    }));
    // An added page answers as given, nothing changeable.
    EXPECT_EQ(d.Page(0x0D), (std::vector<uint8_t>{13, 6, 0, 0, 0, 60, 0, 75}));
    EXPECT_EQ(d.Page(0x0D, 1), (std::vector<uint8_t>{13, 6, 0, 0, 0, 0, 0, 0}));
    // Page 2Ah given: its bytes, with the lock kept up to date.
    EXPECT_EQ(d.Page(0x2A), (std::vector<uint8_t>{42, 6, 63, 55, 241, 119, 41, 35}));
    ASSERT_TRUE(d.Run(CdbBytes({0x1E, 0, 0, 0, 1, 0})).Good());  // prevent removal
    EXPECT_EQ(d.Page(0x2A)[6], 41 | 0x02);
    // A whole page 2Ah given: its speeds as given, the current ones following SET CD SPEED.
    std::vector<uint8_t> full(32, 0);
    full[0] = 0x2A;
    full[1] = 30;
    PutBe16(&full[8], 8467);
    PutBe16(&full[18], 8467);
    Described withPage("cd-writer", json{{"modePages", {full}}}, "cd-r");
    ASSERT_TRUE(withPage.Run(CdbBytes({0xBB, 0, 0x06, 0xE4, 0x0B, 0x06, 0, 0, 0, 0, 0, 0}))
                    .Good());  // 1764, 2822
    const std::vector<uint8_t> given = withPage.Page(0x2A);
    ASSERT_EQ(given.size(), 32u);
    EXPECT_EQ(Be16(&given[8]), 8467u);
    EXPECT_EQ(Be16(&given[14]), 1764u);
    EXPECT_EQ(Be16(&given[20]), 2822u);
    EXPECT_EQ(Be16(&given[28]), 2822u);
    // All pages, in order of their codes.
    const CommandResult all = d.Run(CdbBytes({0x5A, 0, 0x3F, 0, 0, 0, 0, 0x10, 0, 0}));
    ASSERT_TRUE(all.Good());
    std::vector<uint8_t> codes;
    for (size_t at = 8; at + 2 <= all.transferred; at += 2 + d.buffer_[at + 1]) {
        codes.push_back(d.buffer_[at]);
    }
    EXPECT_EQ(codes, (std::vector<uint8_t>{0x01, 0x05, 0x0D, 0x2A}));
}

TEST(Description, DvdRamFormatListIsTheDiscs) {
    // A Samsung SH-S182M's list for a DVD-RAM (dvd+rw-mediainfo): two sizes of format 00h, two
    // of 01h.
    const json extra = json::parse(R"({"disc": {"capacity": 2236704, "format": "full",
        "formats": [{"blocks": 2236704, "type": 0, "parameter": 2048},
                    {"blocks": 2295072, "type": 0, "parameter": 2048},
                    {"blocks": 2226976, "type": 1, "parameter": 2048},
                    {"blocks": 2217248, "type": 1, "parameter": 2048}]}})");
    Described d("dvd-writer", extra, "dvd-ram");
    const CommandResult r = d.Run(CdbBytes({0x23, 0, 0, 0, 0, 0, 0, 0, 252, 0}));
    ASSERT_TRUE(r.Good());
    ASSERT_EQ(d.buffer_[3], 8 + 4 * 8);
    EXPECT_EQ(Be32(&d.buffer_[4]), 2236704u);
    EXPECT_EQ(Be32(&d.buffer_[20]), 2295072u);
    EXPECT_EQ(d.buffer_[32], 0x01 << 2);
    EXPECT_EQ(Be24(&d.buffer_[33]), 2048u);
    // FORMAT UNIT takes a listed format of the size asked (or the first of its type when the
    // size is left to the drive) and refuses others.
    const auto format = [&](uint8_t type, uint32_t blocks) {
        std::vector<uint8_t> list = {0,
                                     0,
                                     0,
                                     8,
                                     static_cast<uint8_t>(blocks >> 24),
                                     static_cast<uint8_t>(blocks >> 16),
                                     static_cast<uint8_t>(blocks >> 8),
                                     static_cast<uint8_t>(blocks),
                                     static_cast<uint8_t>(type << 2),
                                     0,
                                     0x08,
                                     0};
        return d.Send(CdbBytes({0x04, 0x11, 0, 0, 0, 0}), list);
    };
    EXPECT_TRUE(format(0x02, 0xFFFFFFFF).CheckCondition());
    EXPECT_TRUE(format(0x00, 2300000).CheckCondition());
    ASSERT_TRUE(format(0x00, 2295072).Good());
    Drive after = d.recorder_->Snapshot();
    ASSERT_TRUE(after.disc);
    EXPECT_EQ(after.disc->capacity, 2295072);
    EXPECT_EQ(after.disc->format, FormatState::Full);
    EXPECT_TRUE(after.disc->formats);  // the disc's list stays with it
    ASSERT_TRUE(format(0x01, 0xFFFFFFFF).Good());
    after = d.recorder_->Snapshot();
    EXPECT_EQ(after.disc->capacity, 2226976);
}

// Track states a description gives as dvd+rw-mediainfo reads them (byte 6 >> 5: reserved,
// blank, incremental): an ASUS DRW-2014L1T's DVD-R with a track reserved ahead of the ones
// written, the same partly recorded, a damaged track, a CD-RW formatted for fixed packets.
TEST(Description, TrackStatesOfADescribedDisc) {
    struct Case {
        const char* medium;
        const char* track;  // fields of track 1 (blocks 0-12272), track 2 follows at 12288
        uint8_t state;      // byte 6 >> 5
        bool nwaValid;
        uint32_t nwa, free;
        uint8_t byte5;  // damage bit and track mode
        uint32_t packet;
    };
    const Case cases[] = {
        {"dvd-r", R"({"nextWritable": 0})", 7, true, 0, 12272, 0x04, 0},       // reserved inc.
        {"dvd-r", R"({"nextWritable": 4000})", 5, true, 4000, 8272, 0x04, 0},  // partial inc.
        {"dvd-r", R"({})", 1, false, 0, 0, 0x04, 0},                           // complete inc.
        {"dvd+r", R"({"nextWritable": 0})", 6, true, 0, 12272, 0x04, 0},       // "reserved"
        {"dvd-rw", R"({"damaged": true})", 1, false, 0, 0, 0x24, 0},           // ,damaged
        {"cd-rw", R"({"fixedPacket": 32})", 1, false, 0, 0, 0x05, 32},         // packets
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.medium) + " " + c.track);
        json track1 = json::parse(c.track);
        track1.update({{"number", 1}, {"mode", "mode1"}, {"start", 0}, {"end", 12272}});
        const json disc = {
            {"state", "appendable"},
            {"sessionOpen", true},
            {"sessions",
             {{{"leadOut", 12544},
               {"tracks",
                {track1, {{"number", 2}, {"mode", "mode1"}, {"start", 12288}, {"end", 12544}}}}}}}};
        Described d("dvd-writer", {{"disc", disc}}, c.medium);
        ASSERT_TRUE(d.ok_);
        ASSERT_TRUE(d.Run(CdbBytes({0x52, 0x01, 0, 0, 0, 1, 0, 0, 48, 0})).Good());
        const std::vector<uint8_t> t(d.buffer_.begin(), d.buffer_.begin() + 48);
        EXPECT_EQ(t[6] >> 5, c.state);
        EXPECT_EQ((t[7] & 0x01) != 0, c.nwaValid);
        if (c.nwaValid) {
            EXPECT_EQ(Be32(&t[12]), c.nwa);
        }
        EXPECT_EQ(Be32(&t[16]), c.free);
        EXPECT_EQ(Be32(&t[24]), 12272u);
        EXPECT_EQ(t[5], c.byte5);
        EXPECT_EQ((t[6] & 0x10) != 0, c.packet != 0);
        EXPECT_EQ(Be32(&t[20]), c.packet);
    }
    // The next writable address lies within its track.
    Drive drive;
    std::string error;
    const json bad = Description("dvd-writer",
                                 {{"disc",
                                   {{"state", "appendable"},
                                    {"sessions",
                                     {{{"leadOut", 100},
                                       {"tracks",
                                        {{{"number", 1},
                                          {"mode", "mode1"},
                                          {"start", 0},
                                          {"end", 100},
                                          {"nextWritable", 100}}}}}}}}}},
                                 "dvd-r");
    EXPECT_FALSE(DriveFromJson(bad.dump(), drive, error));
    EXPECT_NE(error.find("tracks[0].nextWritable"), std::string::npos) << error;
}

// A track written partly and left open (the WH16NS40's BD-R: "incomplete incremental", next
// writable address 7925792): READ TRACK INFORMATION calls it incomplete from its start, writing
// goes on at its address and nowhere else, and closing it makes it a track from its start, the
// blocks recorded before reading as the description had them (zeros). A write that stops
// before the close leaves the track stranded, as any unfinished write does.
TEST(Description, OpenTrackOfADescribedDiscTakesMoreAndCloses) {
    const json extra = json::parse(R"({"disc": {"state": "appendable", "sessionOpen": true,
        "sessions": [{"leadOut": 1000, "tracks": [
          {"number": 1, "mode": "mode1", "start": 0, "end": 1000}]}],
        "unfinishedTrack": 1000, "unfinishedNext": 3000}})");
    std::string error;
    Drive drive;
    ASSERT_TRUE(DriveFromJson(Description("bd-writer", extra, "bd-r").dump(), drive, error))
        << error;
    const int32_t capacity = drive.disc->capacity;
    auto storage = std::make_shared<MemoryStorage>();
    VirtualRecorder rec(storage, drive);
    std::vector<uint8_t> buffer(16 * 2048);
    const auto run = [&](const Cdb& cdb, DataDirection dir = DataDirection::In) {
        return rec.Execute(cdb, dir, buffer);
    };
    const auto trackInfo = [&](uint8_t number) {
        const CommandResult r = run(CdbBytes({0x52, 0x01, 0, 0, 0, number, 0, 0, 48, 0}));
        EXPECT_TRUE(r.Good()) << int{r.sense.key} << "/" << int{r.sense.asc};
        return std::vector<uint8_t>(buffer.begin(), buffer.begin() + 48);
    };
    std::vector<uint8_t> t = trackInfo(2);
    EXPECT_EQ(t[6] & 0xE0, 0x20);  // incremental, neither blank nor reserved
    EXPECT_EQ(t[7] & 0x01, 0x01);
    EXPECT_EQ(Be32(&t[8]), 1000u);
    EXPECT_EQ(Be32(&t[12]), 3000u);
    EXPECT_EQ(Be32(&t[16]), static_cast<uint32_t>(capacity - 3000));
    EXPECT_EQ(Be32(&t[24]), static_cast<uint32_t>(capacity - 1000));

    const auto write = [&](uint32_t lba, uint8_t count, uint8_t fill) {
        std::fill(buffer.begin(), buffer.begin() + count * 2048, fill);
        return run(CdbBytes({0x2A, 0, static_cast<uint8_t>(lba >> 24), static_cast<uint8_t>(lba >> 16),
                          static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0, 0, count,
                          0}),
                   DataDirection::Out);
    };
    EXPECT_TRUE(write(1000, 16, 0xAA).CheckCondition());  // the track's start: written already
    EXPECT_TRUE(write(2999, 16, 0xAA).CheckCondition());
    ASSERT_TRUE(write(3000, 16, 0xAB).Good());
    t = trackInfo(2);  // still the same track, further on
    EXPECT_EQ(Be32(&t[8]), 1000u);
    EXPECT_EQ(Be32(&t[12]), 3016u);
    // Killed here, the disc would hold a stranded track: no writable address is saved.
    {
        Drive saved;
        ASSERT_TRUE(DriveFromJson(storage->Saved(), saved, error)) << error;
        EXPECT_EQ(saved.disc->unfinishedTrack, 1000);
        EXPECT_FALSE(saved.disc->unfinishedNext);
    }
    ASSERT_TRUE(run(CdbBytes({0x5B, 0, 0x01, 0, 0x00, 0x02, 0, 0, 0, 0})).Good());  // close track 2
    t = trackInfo(2);
    EXPECT_EQ(Be32(&t[8]), 1000u);
    EXPECT_EQ(Be32(&t[24]), 2016u);
    EXPECT_EQ(t[7] & 0x01, 0x00);
    ASSERT_TRUE(run(CdbBytes({0x28, 0, 0, 0, 0x0B, 0xB7, 0, 0, 2, 0})).Good());  // 2999, 3000
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[2048], 0xAB);

    // Closed with nothing more written, the track ends where it stood.
    VirtualRecorder closing(std::make_shared<MemoryStorage>(), drive);
    ASSERT_TRUE(closing.Execute(CdbBytes({0x5B, 0, 0x01, 0, 0x00, 0x02, 0, 0, 0, 0}),
                                DataDirection::None, buffer)
                    .Good());
    ASSERT_TRUE(closing.Execute(CdbBytes({0x52, 0x01, 0, 0, 0, 2, 0, 0, 48, 0}), DataDirection::In,
                                buffer)
                    .Good());
    EXPECT_EQ(Be32(&buffer[8]), 1000u);
    EXPECT_EQ(Be32(&buffer[24]), 2000u);
}

// A track reserved beyond what was written in it and closed (growisofs reserved 65264 blocks on
// a GSA-4040B's DVD-R and wrote 16): its size is the reservation, its last recorded address,
// READ CAPACITY and the TOC's lead-out the data's end, and the next session starts after the
// reservation and the border (93952).
TEST(Description, ClosedTrackReservedBeyondItsData) {
    const json extra = json::parse(R"({"disc": {"state": "appendable", "capacity": 2298496,
        "sessions": [{"leadOut": 65264, "tracks": [
          {"number": 1, "mode": "mode1", "start": 0, "end": 65264, "recordedTo": 16}]}]}})");
    Described d("dvd-writer", extra, "dvd-r");
    ASSERT_TRUE(d.ok_);
    ASSERT_TRUE(d.Run(CdbBytes({0x52, 0x01, 0, 0, 0, 1, 0, 0, 48, 0})).Good());
    EXPECT_EQ(Be32(&d.buffer_[24]), 65264u);
    EXPECT_EQ(d.buffer_[7] & 0x02, 0x02);
    EXPECT_EQ(Be32(&d.buffer_[28]), 15u);
    ASSERT_TRUE(d.Run(CdbBytes({0x52, 0x01, 0, 0, 0, 2, 0, 0, 48, 0})).Good());
    EXPECT_EQ(Be32(&d.buffer_[8]), 93952u);
    EXPECT_EQ(Be32(&d.buffer_[12]), 93952u);
    ASSERT_TRUE(d.Run(CdbBytes({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0})).Good());
    EXPECT_EQ(Be32(&d.buffer_[0]), 15u);
    ASSERT_TRUE(d.Run(CdbBytes({0x43, 0, 0, 0, 0, 0, 0, 0, 20, 0})).Good());
    EXPECT_EQ(d.buffer_[4 + 8 + 2], 0xAA);
    EXPECT_EQ(Be32(&d.buffer_[4 + 8 + 4]), 16u);
    // Only within a closed track of a DVD or BD.
    Drive drive;
    std::string error;
    json cd = extra;
    cd["disc"]["capacity"] = 359849;
    EXPECT_FALSE(DriveFromJson(Description("cd-writer", cd, "cd-r").dump(), drive, error));
    EXPECT_NE(error.find("recordedTo"), std::string::npos) << error;
}

// A BD-R formatted with spare areas in pseudo-overwrite (the WH16NS40's "BD-R SRM+POW"): feature
// 0038h current (listed, not current, with any other BD-R), the formatted capacity readable as
// one track (READ CAPACITY, the TOC), its unrecorded blocks reading as zeros; the tracks
// recorded in order are still those READ TRACK INFORMATION gives.
TEST(Description, BdRInPseudoOverwrite) {
    const json disc = json::parse(R"({"disc": {"state": "appendable", "capacity": 12088320,
        "sessionOpen": true, "sessions": [{"leadOut": 2000, "tracks": [
          {"number": 1, "mode": "mode1", "start": 0, "end": 1000},
          {"number": 2, "mode": "mode1", "start": 1000, "end": 2000}]}]}})");
    for (const bool pow : {false, true}) {
        SCOPED_TRACE(pow);
        json extra = disc;
        extra["disc"]["pseudoOverwrite"] = pow;
        Described d("bd-writer", extra, "bd-r");
        ASSERT_TRUE(d.ok_);
        bool listed = false;
        for (const auto& [code, current, data] : d.Features()) {
            if (code == 0x0038) {
                listed = true;
                EXPECT_EQ(current, pow);
            }
        }
        EXPECT_TRUE(listed);
        ASSERT_TRUE(d.Run(CdbBytes({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0})).Good());
        EXPECT_EQ(Be32(&d.buffer_[0]), pow ? 12'088'319u : 0u);
        ASSERT_TRUE(d.Run(CdbBytes({0x43, 0, 0, 0, 0, 0, 0, 0, 40, 0})).Good());
        EXPECT_EQ(d.buffer_[3], pow ? 1 : 2);  // the last track in the TOC
        const size_t leadOut = 4 + 8 * d.buffer_[3];
        EXPECT_EQ(d.buffer_[leadOut + 2], 0xAA);
        EXPECT_EQ(Be32(&d.buffer_[leadOut + 4]), pow ? 12'088'320u : 2000u);
        EXPECT_EQ(d.Run(CdbBytes({0x28, 0, 0, 0, 0x27, 0x10, 0, 0, 1, 0})).Good(), pow);  // 10000
        ASSERT_TRUE(d.Run(CdbBytes({0x52, 0x01, 0, 0, 0, 2, 0, 0, 48, 0})).Good());
        EXPECT_EQ(Be32(&d.buffer_[8]), 1000u);
    }
    Drive drive;
    std::string error;
    const json unformatted = json::parse(R"({"disc": {"pseudoOverwrite": true}})");
    EXPECT_FALSE(
        DriveFromJson(Description("bd-writer", unformatted, "bd-r").dump(), drive, error));
    EXPECT_NE(error.find("pseudoOverwrite"), std::string::npos) << error;
}

// A DVD+RW whose background format was stopped early (a BenQ DW1640's, dvd+rw-format -force):
// its formatted part, 264672 blocks, is what READ FORMAT CAPACITIES calls formatted, where the
// physical format's data area ends and where GET PERFORMANCE's descriptors end; READ CAPACITY
// stays the whole disc, as that drive answered. Without the field the whole disc is formatted.
TEST(Description, StoppedBackgroundFormatTellsHowFarItGot) {
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "formattedTo" : "none");
        json extra = json::parse(R"({"disc": {"state": "closed", "format": "partial",
            "sessions": [{"leadOut": 2295104, "tracks": [
              {"number": 1, "mode": "mode1", "start": 0, "end": 2295104}]}]}})");
        if (given) {
            extra["disc"]["formattedTo"] = 264672;
        }
        const uint32_t formatted = given ? 264'672 : 2'295'104;
        Described d("dvd-writer", extra, "dvd+rw");
        ASSERT_TRUE(d.Run(CdbBytes({0x23, 0, 0, 0, 0, 0, 0, 0, 252, 0})).Good());
        EXPECT_EQ(Be32(&d.buffer_[4]), formatted);
        EXPECT_EQ(d.buffer_[8] & 0x03, 2);  // formatted
        ASSERT_TRUE(d.Run(CdbBytes({0xAD, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0x04, 0, 0})).Good());
        EXPECT_EQ(Be32(&d.buffer_[4 + 8]), 0x30000u + formatted - 1);
        const auto speeds = d.Performance(0x03, true);
        ASSERT_FALSE(speeds.empty());
        EXPECT_EQ(speeds[0][1], formatted - 1);
        ASSERT_TRUE(d.Run(CdbBytes({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0})).Good());
        EXPECT_EQ(Be32(&d.buffer_[0]), 2'295'103u);
    }
    // Only a DVD+RW's partial format has a point it reached.
    std::string error;
    Drive drive;
    const json full = json::parse(R"({"disc": {"format": "full", "formattedTo": 1000}})");
    EXPECT_FALSE(DriveFromJson(Description("dvd-writer", full, "dvd+rw").dump(), drive, error));
    EXPECT_NE(error.find("formattedTo"), std::string::npos) << error;
}

TEST(Description, PhysicalEndAndUnreadableDisc) {
    Described d("dvd-writer", json::parse(R"({"disc": {"dataAreaEnd": 2490367}})"), "dvd+r");
    ASSERT_TRUE(d.Run(CdbBytes({0xAD, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0x04, 0, 0})).Good());
    EXPECT_EQ(Be32(&d.buffer_[4 + 4]), 0x30000u);
    EXPECT_EQ(Be32(&d.buffer_[4 + 8]), 2490367u);
    // GET PERFORMANCE's descriptors run to the physical end.
    const auto speeds = d.Performance(0x03, true);
    ASSERT_FALSE(speeds.empty());
    EXPECT_EQ(speeds[0][1], 2490367u - 0x30000);

    // A pressed disc that fails every read with the sense given.
    std::string error;
    Drive drive;
    ASSERT_TRUE(MakeDrive("dvd-writer", drive, error));
    drive.name = "u";
    drive.disc = DiscFromImage(FindMedium("cd-rom"), "", 64 * 2048);
    json j = json::parse(DriveToJson(drive));
    j["disc"]["readSense"] = {3, 0x11, 0x05};
    ASSERT_TRUE(DriveFromJson(j.dump(), drive, error)) << error;
    VirtualRecorder rec(std::make_shared<MemoryStorage>(), drive);
    std::vector<uint8_t> buffer(2048 * 2);
    for (const Cdb& read : {CdbBytes({0x28, 0, 0, 0, 0, 9, 0, 0, 2, 0}),
                            CdbBytes({0xBE, 0, 0, 0, 0, 9, 0, 0, 1, 0x10, 0, 0})}) {
        const CommandResult r = rec.Execute(read, DataDirection::In, buffer);
        ASSERT_TRUE(r.CheckCondition());
        EXPECT_EQ(r.sense.key, 3);
        EXPECT_EQ(r.sense.asc, 0x11);
        EXPECT_EQ(r.sense.ascq, 0x05);
    }
    // READ CAPACITY still answers: the drive knows the disc, it cannot read it.
    EXPECT_TRUE(
        rec.Execute(CdbBytes({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), DataDirection::In, buffer).Good());
}

}  // namespace
