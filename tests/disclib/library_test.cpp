// The library's read-side operations against the virtual recorder: a table of discs, each
// operation's success and failure, and the records checked at their byte offsets.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "device/disc_library.h"
#include "disclib/operations.h"
#include "disclib/virtual/manage.h"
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

template <class T>
T At(const void* record, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
    return v;
}

class LibraryTest : public VirtualDrivesTest {
protected:
    DiscStatus Toc(DiscHandle h, DiscTocInformation& toc) {
        std::memset(&toc, 0, sizeof toc);
        return DiscLib_CdvdBurnerGrabber_GetTOCInformation(h, errorText_, kDiscErrorTextSize,
                                                            &systemError_, &failure_, &toc);
    }
    DiscStatus TrackInfo(DiscHandle h, DiscTrackInformation& info, uint8_t track = 255) {
        std::memset(&info, 0, sizeof info);
        return DiscLib_CdvdBurnerGrabber_GetTrackInformation(
            h, errorText_, kDiscErrorTextSize, &systemError_, &failure_, track, &info);
    }
    DiscStatus Ready(DiscHandle h) {
        return DiscLib_CdvdBurnerGrabber_TestUnitReady(h, errorText_, kDiscErrorTextSize,
                                                        &systemError_, &failure_);
    }
    std::string Label(DiscHandle h) {
        char label[kDiscIdentityTextSize] = "stale";
        EXPECT_EQ(DiscLib_GetVolumeLabel(h, errorText_, kDiscErrorTextSize, &systemError_,
                                         &failure_, label),
                  kDiscOk);
        return label;
    }
    DiscStatus ReadTrack(DiscHandle h, uint8_t track, const fs::path& out) {
        return DiscLib_ReadTrackData(h, errorText_, kDiscErrorTextSize, &systemError_, &failure_,
                                     track, out.c_str());
    }
    fs::path MakeIso(const std::string& label) {
        return testing_support::MakeIsoImage(root(), label);
    }
    // A mixed-mode CD: a data track from `iso`, then two audio tracks of tones.
    void InsertMixedMode(const std::string& drive, const fs::path& iso) {
        ASSERT_TRUE(testing_support::InsertMixedModeDisc(root(), drive, iso, {0.5, 1.0}));
    }
};

// One disc of the table: how it is made and what the library must report about it.
struct DiscCase {
    const char* name;
    const char* model;
    int32_t discType;
    bool ready;
    int tocTracks;         // -1: the table of contents cannot be read
    int trackInfoFlag;     // track 255: -1 refused, 0 a closed disc's last track, 1 writable
    int32_t nextWritable;  // when trackInfo
    int32_t freeBlocks;
    const char* label;
};

void PrintTo(const DiscCase& c, std::ostream* os) {
    *os << c.name;
}

class DiscTable : public LibraryTest, public ::testing::WithParamInterface<DiscCase> {
protected:
    void InsertDisc(const DiscCase& c) {
        const std::string name = c.name;
        std::string error;
        if (name == "pressed-cd") {
            const fs::path iso = MakeIso("PRESSED");
            EditDrive("d", [&](Drive& d) {
                d.disc = DiscFromImage(FindMedium("cd-rom"), iso.string(), fs::file_size(iso));
            });
        } else if (name == "mixed-mode") {
            InsertMixedMode("d", MakeIso("MIXED"));
        } else if (name == "blank-cd-r") {
            ASSERT_TRUE(InsertBlank(root(), "d", "cd-r", error)) << error;
        } else if (name == "appendable-cd-r") {
            const fs::path iso = MakeIso("SESSION1");
            EditDrive("d", [&](Drive& d) {
                Disc disc = DiscFromImage(FindMedium("cd-r"), iso.string(), fs::file_size(iso));
                disc.state = DiscState::Appendable;
                disc.capacity = FindMedium("cd-r")->capacity;
                d.disc = disc;
            });
        } else if (name == "dvd-rom-over-4gib") {
            const fs::path big = root() / "big.iso";
            const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, 4'700'000'000LL), 0);  // sparse
            ::close(fd);
            EditDrive("d", [&](Drive& d) {
                d.disc = DiscFromImage(FindMedium("dvd-rom"), big.string(), 4'700'000'000ULL);
            });
        } else if (name == "blank-dvd+r") {
            ASSERT_TRUE(InsertBlank(root(), "d", "dvd+r", error)) << error;
        } else if (name == "blank-bd-r") {
            ASSERT_TRUE(InsertBlank(root(), "d", "bd-r", error)) << error;
        }
    }
};

TEST_P(DiscTable, ReportsTheDiscAsItIs) {
    const DiscCase& c = GetParam();
    MakeDrive("d", c.model);
    InsertDisc(c);
    DiscHandle h = Open("CdRom0");
    ASSERT_NE(h, nullptr);

    EXPECT_EQ(Ready(h) == kDiscOk, c.ready);
    EXPECT_EQ(DiscLib_CdvdBurnerGrabber_GetInsertedDiscType(h), c.discType);

    DiscTocInformation toc;
    DiscLib_SetFastReadTOC(true);
    const DiscStatus tocStatus = Toc(h, toc);
    if (c.tocTracks < 0) {
        EXPECT_NE(tocStatus, kDiscOk);
    } else {
        ASSERT_EQ(tocStatus, kDiscOk) << errorText_;
        EXPECT_EQ(At<uint8_t>(&toc, 10), c.tocTracks);
        // isCd follows the medium's profile, not the shape of its table of contents.
        const bool cd = c.discType == kDiscTypeCdRom || c.discType == kDiscTypeCdR ||
                        c.discType == kDiscTypeCdRw;
        EXPECT_EQ(At<uint8_t>(&toc, 3), cd ? 1 : 0);
        // Tracks follow one another; the record's size of a track is its blocks times the
        // block size, summed in 64 bits.
        int64_t bytes = 0;
        for (int i = 0; i < c.tocTracks; ++i) {
            const size_t e = 12 + size_t(i) * 34;
            EXPECT_EQ(At<uint8_t>(&toc, e + 1), i + 1);
            const int32_t first = At<int32_t>(&toc, e + 3);
            const int32_t end = At<int32_t>(&toc, e + 10);
            EXPECT_LT(first, end);
            const bool data = At<uint8_t>(&toc, e + 21) != 0;
            EXPECT_NE(data, At<uint8_t>(&toc, e + 22) != 0);
            EXPECT_EQ(At<uint32_t>(&toc, e + 26), data ? 2048u : 2352u);
            bytes += int64_t(end - first) * At<uint32_t>(&toc, e + 26);
        }
        if (std::string(c.name) == "dvd-rom-over-4gib") {
            EXPECT_EQ(bytes, (4'700'000'000LL + 2047) / 2048 * 2048);
        }
    }

    DiscTrackInformation info;
    const DiscStatus infoStatus = TrackInfo(h, info);
    EXPECT_EQ(infoStatus == kDiscOk, c.trackInfoFlag >= 0);
    if (c.trackInfoFlag == 1) {
        // -1: after the recorded session, its lead-out, the next lead-in and pregap.
        const int32_t nwa = c.nextWritable >= 0 ? c.nextWritable : toc.leadOutBlock + 11'400;
        EXPECT_NE(At<uint8_t>(&info, 11), 0);
        EXPECT_EQ(At<int32_t>(&info, 16), nwa);
        EXPECT_EQ(At<int32_t>(&info, 20), c.freeBlocks >= 0 ? c.freeBlocks : 359'849 - nwa);
    } else if (c.trackInfoFlag == 0) {
        // A closed disc: its last track stands in, and bytes 16-19 say how much is recorded.
        EXPECT_EQ(At<uint8_t>(&info, 11), 0);
        EXPECT_EQ(At<int32_t>(&info, 16), toc.leadOutBlock);
        EXPECT_EQ(At<int32_t>(&info, 20), 0);
        EXPECT_EQ(At<uint8_t>(&info, 0), c.tocTracks);
    }
    if (c.ready) {
        EXPECT_EQ(Label(h), c.label);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Discs, DiscTable,
    ::testing::Values(
        DiscCase{"pressed-cd", "cd-rom", kDiscTypeCdRom, true, 1, 0, 0, 0, "PRESSED"},
        DiscCase{"mixed-mode", "cd-rom", kDiscTypeCdRom, true, 3, 0, 0, 0, "MIXED"},
        DiscCase{"blank-cd-r", "cd-writer", kDiscTypeCdR, true, -1, 1, 0, 359'849, ""},
        DiscCase{"appendable-cd-r", "cd-writer", kDiscTypeCdR, true, 1, 1, -1, -1, "SESSION1"},
        DiscCase{"dvd-rom-over-4gib", "dvd-writer", kDiscTypeDvdRom, true, 1, 0, 0, 0, ""},
        DiscCase{"blank-dvd+r", "dvd-writer", kDiscTypeDvdPlusR, true, -1, 1, 0, 2'295'104, ""},
        DiscCase{"blank-bd-r", "bd-writer", kDiscTypeBdR, true, -1, 1, 0, 12'219'392, ""},
        DiscCase{"empty", "dvd-writer", kDiscTypeNoDisc, false, -1, -1, 0, 0, ""}),
    [](const ::testing::TestParamInfo<DiscCase>& i) {
        std::string n = i.param.name;
        std::replace_if(
            n.begin(), n.end(), [](char ch) { return !std::isalnum(ch); }, '_');
        return n;
    });

TEST_F(LibraryTest, AppendableDiscWritesAfterTheFirstSessionsGaps) {
    MakeDrive("d", "cd-writer", [](Drive& d) {
        Disc disc = BlankDisc(FindMedium("cd-r"));
        disc.state = DiscState::Appendable;
        Track t;
        t.number = 1;
        t.end = 1000;
        disc.sessions.push_back(Session{{t}, 1000});
        d.disc = disc;
    });
    DiscHandle h = Open("CdRom0");
    DiscTrackInformation info;
    ASSERT_EQ(TrackInfo(h, info), kDiscOk) << errorText_;
    EXPECT_EQ(+info.nextWritable, 1000 + 6750 + 4500 + 150);
    EXPECT_EQ(+info.freeBlocks, 359'849 - info.nextWritable);
    EXPECT_EQ(+info.trackNumber, 2);
    EXPECT_EQ(+info.sessionNumber, 2);
}

TEST_F(LibraryTest, MixedModeTracksAndTheirData) {
    MakeDrive("d", "cd-rom");
    const fs::path iso = MakeIso("MIXED");
    InsertMixedMode("d", iso);
    DiscHandle h = Open("CdRom0");
    DiscTocInformation toc;
    DiscLib_SetFastReadTOC(true);
    ASSERT_EQ(Toc(h, toc), kDiscOk);
    ASSERT_EQ(toc.trackCount, 3);
    const int32_t isoBlocks = static_cast<int32_t>(fs::file_size(iso) / 2048);
    // The data track's table-of-contents entry runs to the audio track, taking in its pregap.
    EXPECT_EQ(+toc.entries[0].endBlock, isoBlocks + 150);
    EXPECT_EQ(+toc.entries[1].firstBlock, isoBlocks + 150);
    EXPECT_EQ(+toc.entries[1].endBlock - toc.entries[1].firstBlock, 38);  // 0.5 s, rounded up
    EXPECT_EQ(+toc.entries[2].endBlock, +toc.leadOutBlock);

    // Reading a data track stops at its own end, before the audio pregap; audio comes back as
    // the WAV's samples.
    ASSERT_EQ(ReadTrack(h, 1, root() / "t1.iso"), kDiscOk) << errorText_;
    EXPECT_EQ(ReadFile(root() / "t1.iso"), ReadFile(iso));
    ASSERT_EQ(ReadTrack(h, 3, root() / "t3.raw"), kDiscOk) << errorText_;
    disclib::WavInfo wav;
    std::string error;
    ASSERT_TRUE(disclib::ReadWavInfo(root() / "tone2.wav", wav, error));
    std::vector<uint8_t> samples = ReadFile(root() / "tone2.wav");
    samples.erase(samples.begin(), samples.begin() + static_cast<long>(wav.dataOffset));
    samples.resize((samples.size() + 2351) / 2352 * 2352, 0);
    EXPECT_EQ(ReadFile(root() / "t3.raw"), samples);

    EXPECT_EQ(ReadTrack(h, 9, root() / "none"), kDiscErrNoTrack);
}

TEST_F(LibraryTest, SlowTableOfContentsEndsTracksAtTheirSessionsLeadOut) {
    MakeDrive("d", "cd-writer", [](Drive& d) {
        Disc disc = BlankDisc(FindMedium("cd-r"));
        disc.state = DiscState::Closed;
        Track a;
        a.number = 1;
        a.end = 500;
        Track b;
        b.number = 2;
        b.pregapStart = 500 + 11'250;
        b.start = b.pregapStart + 150;
        b.end = b.start + 300;
        disc.sessions.push_back(Session{{a}, 500});
        disc.sessions.push_back(Session{{b}, b.end});
        d.disc = disc;
    });
    DiscHandle h = Open("CdRom0");
    DiscTocInformation toc;
    DiscLib_SetFastReadTOC(true);
    EXPECT_TRUE(DiscLib_GetFastReadTOC());
    ASSERT_EQ(Toc(h, toc), kDiscOk);
    EXPECT_EQ(+toc.entries[0].endBlock, 500 + 11'400);  // fast: up to the next track
    EXPECT_EQ(+toc.sessionCount, 0);
    DiscLib_SetFastReadTOC(false);
    EXPECT_FALSE(DiscLib_GetFastReadTOC());
    ASSERT_EQ(Toc(h, toc), kDiscOk);
    EXPECT_EQ(+toc.entries[0].endBlock, 500);  // slow: up to its own session's lead-out
    EXPECT_EQ(+toc.entries[0].session, 1);
    EXPECT_EQ(+toc.entries[1].session, 2);
    EXPECT_EQ(+toc.sessionCount, 2);
    DiscLib_SetFastReadTOC(true);
}

TEST_F(LibraryTest, IdentificationAndDeviceNames) {
    MakeDrive("d", "dvd-writer", [](Drive& d) {
        d.vendor = "ACME";
        d.product = "A PRODUCT NAME THAT IS TOO LONG";
        d.revision = "9.9";
        d.bufferKiB = 4096;
    });
    DiscHandle h = Open("CdRom0");
    char vendor[kDiscIdentityTextSize], product[kDiscIdentityTextSize],
        revision[kDiscIdentityTextSize];
    uint32_t buffer = 0;
    ASSERT_EQ(
        DiscLib_CdvdBurnerGrabber_GetDeviceInformation(h, vendor, product, revision, &buffer),
        kDiscOk);
    EXPECT_STREQ(vendor, "ACME");
    EXPECT_STREQ(product, "A PRODUCT NAME T");  // INQUIRY holds 16 characters
    EXPECT_STREQ(revision, "9.9");
    EXPECT_EQ(buffer, 4096u * 1024);

    char path[64];
    ASSERT_EQ(DiscLib_GetDevicePath(h, path, sizeof path), kDiscOk);
    EXPECT_STREQ(path, "vdrive:d");
    char name[kDiscDeviceNameBufferSize];
    ASSERT_EQ(DiscLib_GetDeviceNameByDeviceAddress(9, 0, 0, 0, name), kDiscOk);
    EXPECT_STREQ(name, "dev:vdrive:d");
    EXPECT_STREQ(name + 4, path);  // what follows the four-character prefix is the drive's path
    EXPECT_EQ(DiscLib_GetDeviceNameByDeviceAddress(9, 0, 7, 0, name), kDiscErrNoSuchDevice);
    EXPECT_STREQ(name, "");
}

TEST_F(LibraryTest, OpeningByNameAndByAddress) {
    MakeDrive("a", "cd-rom");
    MakeDrive("b", "cd-writer", [](Drive& d) {
        d.deviceName = "CdRom17";
        d.port = 3;
        d.bus = 1;
        d.target = 4;
        d.lun = 2;
    });
    DiscHandle h = nullptr;
    char path[64];
    ASSERT_EQ(DiscLib_CdvdBurnerGrabber_Create(&h, errorText_, kDiscErrorTextSize, &systemError_,
                                                &failure_, nullptr, nullptr, 3, 1, 4, 2, 1),
              kDiscOk)
        << errorText_;
    DiscLib_GetDevicePath(h, path, sizeof path);
    EXPECT_STREQ(path, "vdrive:b");
    DiscLib_Destroy(&h);
    EXPECT_EQ(h, nullptr);

    struct Case {
        const char* name;
        DiscStatus status;
    };
    const Case cases[] = {
        {"CdRom0", kDiscOk},
        {"cdrom17", kDiscOk},
        {"CdRom19", kDiscErrNoSuchDevice},
        {"CdRom", kDiscErrInvalidArgument},
        {"CdRom256", kDiscErrInvalidArgument},
        {"CdRom01", kDiscErrInvalidArgument},
        {"Floppy0", kDiscErrInvalidArgument},
        {"/dev/sr0", kDiscErrInvalidArgument},
    };
    for (const Case& c : cases) {
        errorText_[0] = '\0';
        EXPECT_EQ(
            DiscLib_CdvdBurnerGrabber_CreateEx(&h, errorText_, kDiscErrorTextSize, &systemError_,
                                                &failure_, nullptr, nullptr, c.name, 1),
            c.status)
            << c.name;
        EXPECT_EQ(h == nullptr, c.status != kDiscOk) << c.name;
        EXPECT_EQ(errorText_[0] == '\0', c.status == kDiscOk) << c.name << ": " << errorText_;
        DiscLib_Destroy(&h);
    }
    EXPECT_EQ(DiscLib_CdvdBurnerGrabber_Create(&h, errorText_, kDiscErrorTextSize, &systemError_,
                                                &failure_, nullptr, nullptr, 3, 1, 4, 3, 1),
              kDiscErrNoSuchDevice);

    // Nothing opens before the library is started.
    DiscLib_DownShut();
    EXPECT_EQ(DiscLib_CdvdBurnerGrabber_CreateEx(&h, errorText_, kDiscErrorTextSize, &systemError_,
                                                  &failure_, nullptr, nullptr, "CdRom0", 1),
              kDiscErrNotStarted);
    EXPECT_EQ(DiscLib_FindDevice(kScsiTypeCdDvd, 0, nullptr, nullptr), kDiscErrNotStarted);
    EXPECT_EQ(DiscLib_UpStartEx(), kDiscOk);
}

void CollectAddress(int32_t code, void* context, void* p1, void* p2) {
    ASSERT_EQ(code, kDiscEventDeviceFound);
    EXPECT_EQ(p2, nullptr);
    auto* found = static_cast<std::vector<std::array<uint8_t, 5>>*>(context);
    std::array<uint8_t, 5> a;
    std::memcpy(a.data(), p1, 5);
    found->push_back(a);
}

TEST_F(LibraryTest, FindDeviceCallsBackOncePerDriveInsideTheCall) {
    MakeDrive("a", "cd-rom");
    MakeDrive("b", "bd-writer", [](Drive& d) {
        d.port = 2;
        d.bus = 1;
        d.target = 5;
        d.lun = 3;
    });
    fs::create_directories(root() / "junk");  // a folder without a description is no drive
    std::vector<std::array<uint8_t, 5>> found;
    ASSERT_EQ(DiscLib_FindDevice(kScsiTypeCdDvd, 0, CollectAddress, &found), kDiscOk);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], (std::array<uint8_t, 5>{0, 9, 0, 0, 0}));
    EXPECT_EQ(found[1], (std::array<uint8_t, 5>{0, 2, 1, 5, 3}));
    found.clear();
    EXPECT_EQ(DiscLib_FindDevice(0, 0, CollectAddress, &found), kDiscOk);  // disks: none here
    EXPECT_TRUE(found.empty());
    EXPECT_EQ(DiscLib_FindDevice(kScsiTypeCdDvd, 1, CollectAddress, &found),
              kDiscErrInvalidArgument);
}

TEST_F(LibraryTest, NoDrivesAtAllIsAnEmptyAnswerNotAnError) {
    // Real drives are enumerated through the SCSI generic layer too; this machine has none.
    std::vector<std::array<uint8_t, 5>> found;
    EXPECT_EQ(DiscLib_FindDevice(kScsiTypeCdDvd, 0, CollectAddress, &found), kDiscOk);
    EXPECT_TRUE(found.empty());
    DiscHandle h = nullptr;
    for (int n = 0; n < 20; ++n) {
        const std::string name = "CdRom" + std::to_string(n);
        EXPECT_NE(
            DiscLib_CdvdBurnerGrabber_CreateEx(&h, errorText_, kDiscErrorTextSize, &systemError_,
                                                &failure_, nullptr, nullptr, name.c_str(), 1),
            kDiscOk);
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(LibraryTest, SupportedMediaFormatsByModel) {
    struct Case {
        const char* model;
        std::vector<uint8_t> writes;
    };
    const Case cases[] = {
        {"cd-rom", {}},
        {"cd-writer", {6, 8}},
        {"dvd-writer", {6, 8, 11, 13, 15, 19, 21, 25, 27}},
        {"bd-writer", {6, 8, 11, 13, 15, 19, 21, 25, 27, 30, 32}},
    };
    const std::vector<uint8_t> allWrites = {6, 8, 11, 13, 15, 19, 21, 25, 27, 30, 32, 35, 37};
    for (const Case& c : cases) {
        MakeDrive(c.model, c.model);
        DiscHandle h = Open("CdRom" + std::to_string(&c - cases));
        DiscMediaFormats formats;
        std::memset(&formats, 0xEE, sizeof formats);
        formats.size = kDiscMediaFormatsSize;
        ASSERT_EQ(DiscLib_CdvdBurnerGrabber_GetAdvancedSupportedMediaFormats(h, &formats),
                  kDiscOk);
        for (uint8_t byte : allWrites) {
            const bool expected =
                std::find(c.writes.begin(), c.writes.end(), byte) != c.writes.end();
            EXPECT_EQ(At<uint8_t>(&formats, byte) != 0, expected)
                << c.model << " byte " << int(byte);
        }
        EXPECT_NE(At<uint8_t>(&formats, kMediaReadCdRom), 0) << c.model;
        EXPECT_EQ(At<uint8_t>(&formats, kMediaReadDvdRom) != 0,
                  std::string(c.model) != "cd-rom" && std::string(c.model) != "cd-writer");
        EXPECT_EQ(At<uint32_t>(&formats, 0), kDiscMediaFormatsSize);
        // Only the flag bytes are written.
        formats.size = 45;
        EXPECT_EQ(DiscLib_CdvdBurnerGrabber_GetAdvancedSupportedMediaFormats(h, &formats),
                  kDiscErrInvalidArgument);
    }
}

TEST_F(LibraryTest, WriteModesFromFeaturesAndWriteParameters) {
    struct Case {
        const char* model;
        WriteModes modes;
        bool refuseWriteParameters;
        std::vector<uint8_t> refuseWriteTypes;  // named by the features, refused on trial
        const char* medium;                     // inserted blank, or none
        bool tao, sao, daoPq, daoRaw;
    };
    const Case cases[] = {
        {"cd-writer", {true, true, true}, false, {}, nullptr, true, true, true, true},
        {"cd-rom", {}, false, {}, nullptr, false, false, false, false},
        {"dvd-writer", {true, false, false}, false, {}, nullptr, true, false, false, false},
        {"dvd-writer", {false, true, false}, false, {}, nullptr, false, true, true, false},
        {"cd-writer", {true, true, true}, true, {}, nullptr, false, false, false, false},
        {"cd-writer", {true, true, true}, false, {3}, "cd-r", true, true, true, false},
        {"cd-writer", {true, true, true}, false, {1, 2}, nullptr, false, false, false, true},
        // The CD write types do not apply to a DVD in the drive.
        {"dvd-writer", {true, true, true}, false, {}, "dvd+r", false, false, false, false},
    };
    for (const Case& c : cases) {
        const std::string name = "d" + std::to_string(&c - cases);
        MakeDrive(name, c.model, [&](Drive& d) {
            if (!d.writes.empty())
                d.writeModes = c.modes;
            if (c.refuseWriteParameters)
                d.faults.refusePages = {0x05};
            d.faults.refuseWriteTypes = c.refuseWriteTypes;
            if (c.medium != nullptr)
                d.disc = BlankDisc(FindMedium(c.medium));
        });
        DiscHandle h = Open("CdRom" + std::to_string(&c - cases));
        std::vector<uint8_t> before, after;
        const bool sensed = disclib::SenseWriteParameters(*h, before) == kDiscOk;
        bool tao = true, sao = true, pq = true, raw = true;
        EXPECT_EQ(
            DiscLib_CdvdBurnerGrabber_ProbeSupportedWriteModes(
                h, errorText_, kDiscErrorTextSize, &systemError_, &failure_, &tao, &sao, &pq, &raw),
            kDiscOk)
            << name << ": " << errorText_;
        EXPECT_EQ(tao, c.tao) << name;
        EXPECT_EQ(sao, c.sao) << name;
        EXPECT_EQ(pq, c.daoPq) << name;
        EXPECT_EQ(raw, c.daoRaw) << name;
        // The trials leave the write parameters as they found them.
        if (sensed) {
            ASSERT_EQ(disclib::SenseWriteParameters(*h, after), kDiscOk) << name;
            EXPECT_EQ(after, before) << name;
        }
    }
}

TEST_F(LibraryTest, SpeedsSettleAsTheDriveSays) {
    MakeDrive("d", "cd-writer", [](Drive& d) {
        d.cd.read = {1764, 3528, 7056};
        d.cd.write = {1764, 3528, 7056};
        d.disc = BlankDisc(FindMedium("cd-r"));
    });
    DiscHandle h = Open("CdRom0");
    auto speeds = [&] {
        std::array<uint32_t, 4> s{};
        EXPECT_EQ(
            DiscLib_CdvdBurnerGrabber_GetSpeeds(h, errorText_, kDiscErrorTextSize, &systemError_,
                                                 &failure_, &s[0], &s[1], &s[2], &s[3]),
            kDiscOk);
        return s;
    };
    struct Case {
        uint32_t read, write;
        uint32_t readNow, writeNow;
    };
    const Case cases[] = {
        {0xFFFF, 0xFFFF, 7056, 7056},  // the highest
        {3528, 5000, 3528, 3528},      // the highest not above the request
        {176, 100, 1764, 1764},        // the lowest for anything lower
        {1764, 0xFFFF, 1764, 7056},
        {70000, 70000, 7056, 7056},  // above 0xFFFF is the highest too
    };
    for (const Case& c : cases) {
        ASSERT_EQ(DiscLib_CdvdBurnerGrabber_SetSpeeds(h, errorText_, kDiscErrorTextSize,
                                                       &systemError_, &failure_, c.read, c.write),
                  kDiscOk);
        const auto s = speeds();
        EXPECT_EQ(s[0], c.readNow) << c.read;
        EXPECT_EQ(s[1], 7056u);
        EXPECT_EQ(s[2], c.writeNow) << c.write;
        EXPECT_EQ(s[3], 7056u);
    }
}

TEST_F(LibraryTest, SpeedTablesFollowTheMediumAndTheDrive) {
    // A DVD in a DVD writer runs at DVD speeds; a reader reports no write speed.
    MakeDrive("dvd", "dvd-writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("dvd+r")); });
    MakeDrive("reader", "cd-rom");
    DiscHandle dvd = Open("CdRom0");
    DiscHandle reader = Open("CdRom1");
    uint32_t rn = 0, rm = 0, wn = 0, wm = 0;
    ASSERT_EQ(DiscLib_CdvdBurnerGrabber_GetSpeeds(dvd, errorText_, kDiscErrorTextSize,
                                                   &systemError_, &failure_, &rn, &rm, &wn, &wm),
              kDiscOk);
    EXPECT_EQ(rm, 22160u);
    EXPECT_EQ(wm, 22160u);
    ASSERT_EQ(DiscLib_CdvdBurnerGrabber_GetSpeeds(reader, errorText_, kDiscErrorTextSize,
                                                   &systemError_, &failure_, &rn, &rm, &wn, &wm),
              kDiscOk);
    EXPECT_EQ(rm, 9173u);
    EXPECT_EQ(wm, 0u);
    EXPECT_EQ(wn, 0u);
}

// The error outputs of a failed call: text, system error and failure record at its offsets.
TEST_F(LibraryTest, FailuresFillTheErrorOutputs) {
    MakeDrive("d", "cd-rom");
    DiscHandle h = Open("CdRom0");
    char small[24];
    std::memset(small, 'x', sizeof small);
    uint32_t system = 0;
    uint8_t failure[54];
    std::memset(failure, 0xEE, sizeof failure);
    ASSERT_EQ(DiscLib_CdvdBurnerGrabber_TestUnitReady(h, small, sizeof small, &system,
                                                       reinterpret_cast<DiscFailureInfo*>(failure)),
              kDiscErrNotReady);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);  // cut to fit, terminated
    EXPECT_EQ(system, 0x023A00u);                     // NOT READY, MEDIUM NOT PRESENT
    EXPECT_EQ(failure[0], 0x00);                      // the CDB: TEST UNIT READY
    EXPECT_EQ(failure[16], 6);                        // its length
    EXPECT_EQ(failure[17], 0x02);                     // CHECK CONDITION
    EXPECT_EQ(failure[18], 0x02);                     // sense key
    EXPECT_EQ(failure[19], 0x3A);                     // ASC
    EXPECT_EQ(failure[20], 0x00);                     // ASCQ
    EXPECT_EQ(failure[21], 18);                       // sense bytes
    EXPECT_EQ(failure[22], 0x70);                     // fixed-format sense follows
    EXPECT_EQ(failure[22 + 12], 0x3A);
    // Null error outputs are allowed.
    EXPECT_EQ(DiscLib_CdvdBurnerGrabber_TestUnitReady(h, nullptr, 0, nullptr, nullptr),
              kDiscErrNotReady);
    EXPECT_EQ(
        DiscLib_CdvdBurnerGrabber_TestUnitReady(nullptr, small, sizeof small, &system, nullptr),
        kDiscErrInvalidArgument);
}

TEST_F(LibraryTest, InjectedFaultsReachTheCaller) {
    const fs::path image = root() / "data.iso";
    WritePatternFile(image, 100 * 2048);
    auto pressed = [&](Drive& d) {
        d.disc = DiscFromImage(FindMedium("cd-rom"), image.string(), 100 * 2048);
    };
    MakeDrive("notready", "cd-rom", [&](Drive& d) {
        pressed(d);
        d.faults.notReady = true;
    });
    MakeDrive("settling", "cd-rom", [&](Drive& d) {
        pressed(d);
        d.faults.becomingReady = 3;  // retried until it is ready
    });
    MakeDrive("scratched", "cd-rom", [&](Drive& d) {
        pressed(d);
        d.faults.readErrors = {42};
    });
    MakeDrive("refusing", "cd-rom", [&](Drive& d) {
        pressed(d);
        d.faults.refuseCommands = {0x43};
    });
    MakeDrive("dying", "cd-rom", [&](Drive& d) {
        pressed(d);
        d.faults.goneAfter = 2;
    });
    MakeDrive("gone", "cd-rom", [&](Drive& d) {
        pressed(d);
        d.faults.gone = true;
    });
    DiscTocInformation toc;
    EXPECT_EQ(Ready(Open("CdRom0")), kDiscErrNotReady);
    EXPECT_EQ(Ready(Open("CdRom1")), kDiscOk);
    EXPECT_EQ(ReadTrack(Open("CdRom2"), 1, root() / "out"), kDiscErrMedium);
    EXPECT_EQ(systemError_, 0x031100u);
    EXPECT_EQ(Toc(Open("CdRom3"), toc), kDiscErrIllegalRequest);
    EXPECT_EQ(systemError_, 0x052000u);
    DiscHandle dying = Open("CdRom4");
    EXPECT_EQ(Ready(dying), kDiscOk);
    EXPECT_EQ(Ready(dying), kDiscOk);
    EXPECT_EQ(Ready(dying), kDiscErrDeviceGone);
    EXPECT_EQ(Toc(Open("CdRom5"), toc), kDiscErrDeviceGone);
}

TEST_F(LibraryTest, CancelStopsAReadAndIsThenForgotten) {
    const fs::path image = root() / "data.iso";
    WritePatternFile(image, 2000 * 2048);
    MakeDrive("d", "cd-rom", [&](Drive& d) {
        d.disc = DiscFromImage(FindMedium("cd-rom"), image.string(), 2000 * 2048);
    });
    DiscHandle h = Open("CdRom0");
    // A cancel that comes before the read starts still stops it.
    ASSERT_EQ(DiscLib_CdvdBurnerGrabber_Cancel(h), kDiscOk);
    EXPECT_EQ(ReadTrack(h, 1, root() / "out"), kDiscErrCancelled);
    ASSERT_EQ(ReadTrack(h, 1, root() / "out"), kDiscOk);
    EXPECT_EQ(ReadFile(root() / "out"), ReadFile(image));
    EXPECT_EQ(DiscLib_CdvdBurnerGrabber_Cancel(nullptr), kDiscErrInvalidArgument);
}

struct Progress {
    std::atomic<int> reports{0};
    std::atomic<int64_t> lastDone{0};
    std::atomic<bool> zeroTotal{false};
    DiscHandle handle = nullptr;
    std::atomic<bool> cancelSent{false};
};

void OnProgress(int32_t code, void* context, void* p1, void* p2) {
    auto* p = static_cast<Progress*>(context);
    if (code != kDiscEventReadProgress)
        return;
    const int64_t total = *static_cast<int64_t*>(p1);
    const int64_t done = *static_cast<int64_t*>(p2);
    if (total == 0)
        p->zeroTotal = true;
    EXPECT_GT(done, p->lastDone.load());
    p->lastDone = done;
    ++p->reports;
}

TEST_F(LibraryTest, CancelFromAnotherThreadStopsARunningReadWithinAChunk) {
    const fs::path image = root() / "data.iso";
    WritePatternFile(image, 3000 * 2048);
    MakeDrive("d", "cd-rom", [&](Drive& d) {
        d.disc = DiscFromImage(FindMedium("cd-rom"), image.string(), 3000 * 2048);
        d.realTime = true;  // 9173 KB/s: the track takes about 0.7 s
    });
    Progress progress;
    DiscHandle h = nullptr;
    ASSERT_EQ(DiscLib_CdvdBurnerGrabber_CreateEx(&h, errorText_, kDiscErrorTextSize, &systemError_,
                                                  &failure_, OnProgress, &progress, "CdRom0", 1),
              kDiscOk);
    handles_.push_back(h);
    std::thread canceller([&] {
        while (progress.reports.load() < 3)
            std::this_thread::yield();
        DiscLib_CdvdBurnerGrabber_Cancel(h);
        progress.cancelSent = true;
    });
    const DiscStatus status = ReadTrack(h, 1, root() / "out");
    canceller.join();
    EXPECT_EQ(status, kDiscErrCancelled);
    EXPECT_FALSE(progress.zeroTotal.load());
    // Stopped within a chunk or two of the cancel, far from the end.
    EXPECT_LT(progress.lastDone.load(), int64_t{3000} * 2048 / 2);
}

}  // namespace
