// The scan, the probe and the speed list against virtual drives.
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "device/device_scanner.h"
#include "disclib/virtual/recorder.h"
#include "disclib/virtual/store.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace disclib::vdrive;
using testing_support::RunCommand;
using testing_support::VirtualDrivesTest;
using testing_support::WritePatternFile;
using testing_support::WriteText;

namespace {

// The fixture adds helpers that build, probe and query records against the virtual drives that
// MakeDrive creates.
class DeviceTest : public VirtualDrivesTest {
protected:
    // A record as the scan makes it, for the drive with that device name.
    DeviceRecord Named(const char* deviceName) {
        DeviceRecord r;
        // Scanned records found by name carry ByName and the device name; the helper copies that
        // so the probe opens the drive the same way.
        r.accessMode = ByName;
        SetText(r.deviceName, deviceName);
        return r;
    }
    // Probe works on an index into scanner_.devices, so the record is put alone at index 0,
    // probed, and copied back into the caller's record.
    bool ProbeRecord(DeviceRecord& r) {
        scanner_.devices.Clear();
        scanner_.devices.Append(r);
        const bool ok = scanner_.Probe(0);
        r = scanner_.devices.At(0);
        return ok;
    }
    // Speeds of a drive for a disc type, in one direction.
    SpeedList Speeds(const char* deviceName, int32_t discType, int direction = kSpeedWrite) {
        DeviceRecord r = Named(deviceName);
        r.discType = discType;
        // The list starts with a stale entry, so an exact comparison by the caller proves
        // BuildSpeedList replaces the list rather than adding to it.
        SpeedList list{{1, "stale"}};
        EXPECT_TRUE(scanner_.BuildSpeedList(list, r, direction));
        // A null handle afterwards shows the call closed whatever drive it opened.
        EXPECT_EQ(r.deviceHandle, nullptr);
        return list;
    }
    fs::path PressedImage(uint64_t blocks) {
        // A pattern file of whole 2048-byte blocks, for example 300 blocks as 614,400 bytes.
        const fs::path image = root() / "pressed.iso";
        WritePatternFile(image, blocks * 2048);
        return image;
    }

    DeviceScanner scanner_;
};

// Turns entries into pairs with owned label strings, so lists compare by text and not by label
// pointer.
std::vector<std::pair<uint32_t, std::string>> Flat(const SpeedList& list) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const SpeedEntry& e : list)
        out.emplace_back(e.speed, e.label);
    return out;
}

using Entries = std::vector<std::pair<uint32_t, std::string>>;

// --- speed list ----------------------------------------------------------------------------

struct WalkCase {
    const char* what;
    std::vector<uint32_t> writeSpeeds;  // what the drive settles on
    Entries expected;
};

TEST_F(DeviceTest, CdSpeedWalkLabelsByTheNearestRow) {
    const WalkCase cases[] = {
        {"three speeds", {1764, 3528, 7056}, {{1764, "10.0x"}, {3528, "20.0x"}, {7056, "40.0x"}}},
        {"exactly a row", {1400}, {{1400, "8.0x"}}},
        {"halfway goes to the lower row", {1936}, {{1936, "10.0x"}}},
        {"past the table", {706, 9500}, {{706, "4.0x"}}},
    };
    for (const WalkCase& c : cases) {
        // The case index, from the pointer difference, names a fresh drive for each case. The N-th
        // drive made answers as "CdRomN".
        const std::string name = "d" + std::to_string(&c - cases);
        MakeDrive(name, "cd-writer", [&](Drive& d) {
            d.cd.write = c.writeSpeeds;
            d.disc = BlankDisc(FindMedium("cd-r"));
        });
        const std::string device = "CdRom" + std::to_string(&c - cases);
        EXPECT_EQ(Flat(Speeds(device.c_str(), kDiscTypeCdR)), c.expected) << c.what;
    }
}

TEST_F(DeviceTest, CdWalkStopsAtTheDrivesMaximum) {
    struct Case {
        std::vector<uint32_t> writeSpeeds;
        size_t requests;  // speed requests the walk makes
        Entries expected;
    };
    const Case cases[] = {
        // Rows 0, 5, 6, 7; the walk ends at 2112, the maximum.
        {{706, 1400, 2112}, 4, {{706, "4.0x"}, {1400, "8.0x"}, {2112, "12.0x"}}},
        // No row equals the maximum: every row above the last speed is asked.
        {{706, 1400, 2200}, 12, {{706, "4.0x"}, {1400, "8.0x"}, {2200, "12.0x"}}},
    };
    for (const Case& c : cases) {
        const std::string name = "d" + std::to_string(&c - cases);
        MakeDrive(name, "cd-writer", [&](Drive& d) {
            d.cd.write = c.writeSpeeds;
            d.disc = BlankDisc(FindMedium("cd-r"));
        });
        // Hold the recorder so that its command log spans the whole walk.
        std::string error;
        // The recorder is opened before the walk, so its command log covers every command the walk
        // sends.
        auto recorder = VirtualRecorder::Open(root() / name, error);
        ASSERT_NE(recorder, nullptr) << error;
        const std::string device = "CdRom" + std::to_string(&c - cases);
        EXPECT_EQ(Flat(Speeds(device.c_str(), kDiscTypeCdRw)), c.expected);
        size_t requests = 0;
        for (const auto& cdb : recorder->CommandLog()) {
            // Commands with opcode 0xBB are counted as the walk's speed requests.
            requests += cdb.Opcode() == 0xBB ? 1 : 0;
        }
        EXPECT_EQ(requests, c.requests);
    }
}

// The first drive is CdRom0 and the second CdRom1, by order of creation.
TEST_F(DeviceTest, DvdWalkAndReadDirection) {
    MakeDrive("dvd", "dvd-writer", [](Drive& d) {
        d.dvd.write = {2770, 6000, 22160};
        d.dvd.read = {5540, 26000};
        d.disc = BlankDisc(FindMedium("dvd-r"));
    });
    MakeDrive("fast", "dvd-writer", [](Drive& d) {
        d.dvd.write = {26000};
        d.disc = BlankDisc(FindMedium("dvd+r"));
    });
    EXPECT_EQ(Flat(Speeds("CdRom0", kDiscTypeDvdR)),
              (Entries{{2770, "2.0x"}, {6000, "4.0x"}, {22160, "16.0x"}}));
    // In the read direction, 5540 is labelled 4.0x, and 26000 drops off the DVD table just as it
    // does for writing on CdRom1.
    EXPECT_EQ(Flat(Speeds("CdRom0", kDiscTypeDvdR, kSpeedRead)), (Entries{{5540, "4.0x"}}));
    EXPECT_EQ(Flat(Speeds("CdRom1", kDiscTypeDvdPlusR)), Entries{});  // 26000 is off the table
}

TEST_F(DeviceTest, NoDiscListsTheCdRowsUpToTheMaximumUnasked) {
    // Drive a's maximum is 7056. Drive b's only speed, 150, is below the first row, 176.
    MakeDrive("a", "cd-writer", [](Drive& d) { d.cd.write = {1411, 7056}; });
    MakeDrive("b", "cd-writer", [](Drive& d) { d.cd.write = {150}; });
    const SpeedList list = Speeds("CdRom0", kDiscTypeNoDisc);
    // With no disc the CD table is listed from 176 (1.0x) up to 7040 (40.0x), the last row not
    // above the maximum of 7056: 13 rows, the third being 387. Nothing is asked of the drive.
    ASSERT_EQ(list.size(), 13u);
    EXPECT_EQ(Flat(list).front(), (std::pair<uint32_t, std::string>{176, "1.0x"}));
    EXPECT_EQ(Flat(list).back(), (std::pair<uint32_t, std::string>{7040, "40.0x"}));
    EXPECT_EQ(list[2].speed, 387u);
    // Drive b's maximum of 150 is below every row, so its list is empty.
    EXPECT_TRUE(Speeds("CdRom1", kDiscTypeNoDisc).empty());
}

TEST_F(DeviceTest, OtherDiscTypesGiveEmptyLists) {
    MakeDrive("d", "bd-writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("cd-r")); });
    // Other disc types get an empty list in both directions, yet the helper still expects
    // BuildSpeedList to report success.
    for (int32_t type : {0, 1, 4, 10, 17, 18, 19, 20, 21, 22, 23}) {
        EXPECT_TRUE(Speeds("CdRom0", type).empty()) << type;
        EXPECT_TRUE(Speeds("CdRom0", type, kSpeedRead).empty()) << type;
    }
}

TEST_F(DeviceTest, SpeedListFailsWhenTheDriveCannotBeOpenedOrAsked) {
    MakeDrive("d", "cd-writer", [](Drive& d) {
        d.disc = BlankDisc(FindMedium("cd-r"));
        d.faults.refuseCommands = {0x5A};  // no capabilities page: no speeds
    });
    DeviceRecord r = Named("CdRom0");
    r.discType = kDiscTypeCdR;
    SpeedList list{{1, "stale"}};
    // When the capabilities page is refused, the call fails, still clears the stale entry, and
    // leaves no handle open.
    EXPECT_FALSE(scanner_.BuildSpeedList(list, r, kSpeedWrite));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(r.deviceHandle, nullptr);
    // CdRom9 names no drive, so opening fails.
    r = Named("CdRom9");
    EXPECT_FALSE(scanner_.BuildSpeedList(list, r, kSpeedWrite));
}

// --- probe ---------------------------------------------------------------------------------

TEST_F(DeviceTest, ProbeOfABlankCdR) {
    MakeDrive("writer", "cd-writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("cd-r")); });
    DeviceRecord r = Named("CdRom0");
    ASSERT_TRUE(ProbeRecord(r));
    EXPECT_STREQ(r.vendorId, "VIRTUAL");
    EXPECT_STREQ(r.productId, "CD-RW 48X");
    EXPECT_STREQ(r.revision, "1.00");
    EXPECT_EQ(r.discType, kDiscTypeCdR);
    EXPECT_STREQ(r.mediaName, "CD-R");
    EXPECT_STREQ(r.sizeText, "Blank");
    EXPECT_TRUE(r.isBlank);
    EXPECT_EQ(r.usedBytes, 0);
    // A blank CD-R reports nothing used and 359,849 free blocks of 2048 bytes each.
    EXPECT_EQ(r.freeBytes, int64_t{359'849} * 2048);
    EXPECT_EQ(r.freeSeconds, FreeSecondsOf(r.freeBytes));
    EXPECT_EQ(r.writeStartBlock, 0);
    // The flag is 1 here, as in the appendable case below where the track information decides the
    // capacity.
    EXPECT_EQ(r.trackInfoFlag, 1);
    EXPECT_STREQ(r.driveRoot, "vdrive:writer");
    EXPECT_STREQ(r.volumeLabel, "");
    // The media-formats block carries its size, and the CD-R writing flag is set for this writer.
    EXPECT_EQ(r.mediaFormats.size, kDiscMediaFormatsSize);
    EXPECT_NE(r.mediaFormats.flags[kMediaWriteCdR - 4], 0);
    EXPECT_TRUE(r.canTao && r.canSao && r.canDaoPq && r.canDaoRawPw);
    EXPECT_FALSE(r.writeSpeeds.empty());
    EXPECT_FALSE(r.readSpeeds.empty());
    EXPECT_FALSE(r.isDvdMedia);
    EXPECT_EQ(r.deviceHandle, nullptr);
}

// One disc setup for a capacity case, with the expected used and free bytes, blank state and track
// information flag.
struct CapacityCase {
    const char* what;
    std::function<void(Drive&, const fs::path&)> disc;
    int64_t used, free;
    bool blank;
    uint8_t flag;
};

TEST_F(DeviceTest, CapacityFromTrackInformationOrTableOfContents) {
    const fs::path image = PressedImage(300);
    auto pressed = [](const char* medium) {
        return [medium](Drive& d, const fs::path& file) {
            d.disc = DiscFromImage(FindMedium(medium), file.string(), 300 * 2048);
        };
    };
    const CapacityCase cases[] = {
        {"pressed CD: the table of contents", pressed("cd-rom"), 300 * 2048, 0, false, 0},
        {"closed CD-R whose drive answers track 255 without a next writable address: the "
         "table of contents decides",
         [](Drive& d, const fs::path& file) {
             d.disc = DiscFromImage(FindMedium("cd-r"), file.string(), 300 * 2048);
             // The drive answers track 255 as the last track without a next writable address, so
             // the probe falls back to the table of contents.
             d.lastTrackFor255 = true;
         },
         300 * 2048, 0, false, 0},
        {"appendable CD-R: the track information stands",
         [](Drive& d, const fs::path& file) {
             Disc disc = DiscFromImage(FindMedium("cd-r"), file.string(), 300 * 2048);
             disc.state = DiscState::Appendable;
             disc.capacity = 359'849;
             d.disc = disc;
         },
         int64_t{300 + 11'400} * 2048, int64_t{359'849 - 300 - 11'400} * 2048, false, 1},
        {"nothing can be read",
         [](Drive& d, const fs::path& file) {
             d.disc = DiscFromImage(FindMedium("cd-rom"), file.string(), 300 * 2048);
             // With both commands refused, neither source gives a size, so every count stays 0 and
             // the size text is "0.00 MB".
             d.faults.refuseCommands = {0x43, 0x52};
         },
         0, 0, false, 0},
    };
    for (const CapacityCase& c : cases) {
        const std::string name = "d" + std::to_string(&c - cases);
        MakeDrive(name, "cd-writer", [&](Drive& d) { c.disc(d, image); });
        DeviceRecord r = Named(("CdRom" + std::to_string(&c - cases)).c_str());
        ASSERT_TRUE(ProbeRecord(r)) << c.what;
        EXPECT_EQ(r.usedBytes, c.used) << c.what;
        EXPECT_EQ(r.freeBytes, c.free) << c.what;
        EXPECT_EQ(r.isBlank, c.blank) << c.what;
        EXPECT_EQ(r.trackInfoFlag, c.flag) << c.what;
        char expected[32];
        // The expected text follows the same rule as SetSizeText: 614,400 bytes gives "0.59 MB".
        std::snprintf(expected, sizeof expected, "%.2f MB",
                      static_cast<double>(c.used) / 1048576.0);
        EXPECT_STREQ(r.sizeText, expected) << c.what;
    }
}

TEST_F(DeviceTest, TrackSizesAreSummedIn64Bits) {
    const fs::path big = root() / "big.iso";
    // truncate gives a 4,700,000,000-byte file without writing data, large enough that a 32-bit
    // sum of track sizes would wrap.
    ASSERT_EQ(RunCommand("truncate -s 4700000000 '" + big.string() + "'"), 0);
    MakeDrive("d", "dvd-writer", [&](Drive& d) {
        d.disc = DiscFromImage(FindMedium("dvd-rom"), big.string(), 4'700'000'000ULL);
    });
    DeviceRecord r = Named("CdRom0");
    ASSERT_TRUE(ProbeRecord(r));
    EXPECT_EQ(r.discType, kDiscTypeDvdRom);
    EXPECT_TRUE(r.isDvdMedia);
    // The size is rounded up to whole blocks: 2,294,922 blocks × 2048 = 4,700,000,256 bytes.
    EXPECT_EQ(r.usedBytes, (4'700'000'000LL + 2047) / 2048 * 2048);
    EXPECT_STREQ(r.sizeText, "4482.27 MB");
    EXPECT_TRUE(r.writeSpeeds.empty());  // a DVD-ROM offers no speeds
}

TEST_F(DeviceTest, EmptyDriveKeepsEarlierCapacity) {
    MakeDrive("d", "cd-writer");
    DeviceRecord r = Named("CdRom0");
    // Capacity values that an earlier probe might have left are set here to check that an empty
    // drive keeps them.
    r.isBlank = true;
    r.usedBytes = 123;
    r.freeBytes = 456;
    r.freeSeconds = 7;
    SetText(r.sizeText, "old");
    ASSERT_TRUE(ProbeRecord(r));
    EXPECT_EQ(r.discType, kDiscTypeNoDisc);
    EXPECT_STREQ(r.mediaName, "Empty");
    // The size text is cleared even though the counts underneath are kept.
    EXPECT_STREQ(r.sizeText, "");
    EXPECT_TRUE(r.isBlank);
    EXPECT_EQ(r.usedBytes, 123);
    EXPECT_EQ(r.freeBytes, 456);
    EXPECT_EQ(r.freeSeconds, 7u);
    // No disc: the speeds come from the CD table up to the drive's maximum, unasked.
    ASSERT_FALSE(r.writeSpeeds.empty());
    EXPECT_EQ(r.writeSpeeds.front().speed, 176u);
    EXPECT_NE(r.mediaFormats.flags[kMediaWriteCdR - 4], 0);
    EXPECT_TRUE(r.canTao);
}

TEST_F(DeviceTest, ProbeByAddressAndVolumeLabel) {
    // The content directory is made beside root() and removed once the image is built.
    const fs::path content = root().parent_path() / (root().filename().string() + "-c");
    fs::create_directories(content);
    WriteText(content / "a.txt", "a");
    const fs::path iso = root() / "l.iso";
    ASSERT_EQ(RunCommand("xorriso -as mkisofs -quiet -V LABELLED -o '" + iso.string() + "' '" +
                         content.string() + "'"),
              0);
    fs::remove_all(content);
    MakeDrive("reader", "cd-rom", [&](Drive& d) {
        d.port = 4;
        d.bus = 0;
        d.target = 2;
        d.lun = 1;
        d.disc = DiscFromImage(FindMedium("cd-rom"), iso.string(), fs::file_size(iso));
    });
    DeviceRecord r;
    r.accessMode = ByAddress;
    // Address fields are matched against port 4, bus 0, target 2, lun 1; the first field is given
    // as 0.
    r.address = {0, 4, 0, 2, 1};
    ASSERT_TRUE(ProbeRecord(r));
    EXPECT_STREQ(r.driveRoot, "vdrive:reader");
    EXPECT_STREQ(r.volumeLabel, "LABELLED");
    EXPECT_STREQ(r.mediaName, "CD-ROM");
    // A read-only drive shows no CD-R writing flag and no write modes.
    EXPECT_EQ(r.mediaFormats.flags[kMediaWriteCdR - 4], 0);
    EXPECT_FALSE(r.canTao || r.canSao || r.canDaoPq || r.canDaoRawPw);
}

TEST_F(DeviceTest, ProbeOfADriveThatCannotBeOpenedChangesNothing) {
    MakeDrive("d", "cd-writer", [](Drive& d) { d.faults.openFails = true; });
    DeviceRecord r = Named("CdRom0");
    SetText(r.productId, "kept");
    // When opening fails, the probe returns false and the record keeps every field it had, here
    // the product id.
    EXPECT_FALSE(ProbeRecord(r));
    EXPECT_STREQ(r.productId, "kept");
    EXPECT_EQ(r.deviceHandle, nullptr);
    // The list holds one record, so index 5 fails.
    EXPECT_FALSE(scanner_.Probe(5));  // past the end
}

TEST_F(DeviceTest, DriveGoneAfterIdentificationLeavesASafeRecord) {
    const fs::path image = PressedImage(50);
    MakeDrive("d", "cd-writer", [&](Drive& d) {
        d.disc = DiscFromImage(FindMedium("cd-rom"), image.string(), 50 * 2048);
        // The drive answers two commands and then stops responding, so identification succeeds but
        // no disc is seen.
        d.faults.goneAfter = 2;  // INQUIRY and the capabilities page, then nothing
    });
    DeviceRecord r = Named("CdRom0");
    ASSERT_TRUE(ProbeRecord(r));
    EXPECT_STREQ(r.productId, "CD-RW 48X");
    EXPECT_EQ(r.discType, kDiscTypeNoDisc);
    EXPECT_STREQ(r.mediaName, "Empty");
    EXPECT_EQ(r.deviceHandle, nullptr);
    // A record left by a half-finished probe still copies, and its size text is terminated inside
    // its field.
    const DeviceRecord copy = r;  // still safe to copy and show
    EXPECT_STREQ(copy.productId, r.productId);
    EXPECT_LT(std::strlen(copy.sizeText), sizeof copy.sizeText);
}

// --- scan ----------------------------------------------------------------------------------

class Completion {
public:
    // The scanner's completion callback gets the context pointer back. Under the lock it counts
    // the call, keeps the list pointer and wakes every waiter.
    static void Callback(void* context, DeviceList* devices) {
        auto* self = static_cast<Completion*>(context);
        std::lock_guard lock(self->mutex_);
        ++self->calls_;
        self->devices_ = devices;
        self->done_.notify_all();
    }
    // Waits for the n-th completion.
    DeviceList* Wait(int n = 1) {
        std::unique_lock lock(mutex_);
        // The count includes calls from earlier starts, so a second scan waits for 2.
        done_.wait(lock, [&] { return calls_ >= n; });
        return devices_;
    }
    int Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int calls_ = 0;
    DeviceList* devices_ = nullptr;
};

std::vector<std::string> Names(const DeviceList& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list.Count(); ++i) {
        const DeviceRecord& r = list.At(i);
        // Records found by name are shown by device name, and the others by drive root.
        out.push_back(r.accessMode == ByName ? r.deviceName : r.driveRoot);
    }
    return out;
}

TEST_F(DeviceTest, ScanWithNoDrivesReportsAnEmptyList) {
    // Every transport value, including 2 and -1, still completes. The callback receives the
    // scanner's own device list, which is empty.
    for (int32_t transport : {kTransportSpti, kTransportAspi, 2, -1}) {
        DeviceScanner scanner;
        Completion done;
        scanner.Start(Completion::Callback, &done, transport, false);
        DeviceList* list = done.Wait();
        EXPECT_EQ(list, &scanner.devices);
        EXPECT_EQ(list->Count(), 0) << transport;
    }
}

TEST_F(DeviceTest, ScanFindsDrivesByNameAndByAddress) {
    // By name, only "CdRom2" and "CdRom5" are found, sorted by name rather than by creation order,
    // while "CdRom20" is never found. By address, the same drives appear by root in order a, b, c,
    // and "x" is listed and then dropped because it cannot be opened.
    MakeDrive("b", "cd-writer", [](Drive& d) { d.deviceName = "CdRom5"; });
    MakeDrive("a", "cd-rom", [](Drive& d) { d.deviceName = "CdRom2"; });
    MakeDrive("c", "dvd-writer", [](Drive& d) { d.deviceName = "CdRom20"; });  // never by name
    MakeDrive("x", "dvd-writer", [](Drive& d) {
        d.deviceName = "CdRom7";
        d.faults.openFails = true;  // enumerated by address, then silently dropped
    });
    DeviceScanner scanner;
    Completion done;
    scanner.Start(Completion::Callback, &done, kTransportSpti, false);
    EXPECT_EQ(Names(*done.Wait()), (std::vector<std::string>{"CdRom2", "CdRom5"}));
    scanner.Start(Completion::Callback, &done, kTransportAspi, false);
    EXPECT_EQ(Names(*done.Wait(2)), (std::vector<std::string>{"vdrive:a", "vdrive:b", "vdrive:c"}));
    EXPECT_EQ(scanner.devices.At(0).accessMode, ByAddress);
    // The first record found by address carries port 9, as this drive set produces.
    EXPECT_EQ(scanner.devices.At(0).address.port, 9);
    // Another start empties the list before it enumerates anything.
    scanner.Start(Completion::Callback, &done, 2, false);
    // The third completion shows that transport 2 starts from an empty list.
    EXPECT_EQ(done.Wait(3)->Count(), 0);
    EXPECT_EQ(done.Calls(), 3);
}

TEST_F(DeviceTest, WritersOnlyDropsDrivesThatCannotWriteCdR) {
    MakeDrive("reader", "cd-rom");
    MakeDrive("dvd-only", "dvd-writer", [](Drive& d) {
        // Removing CD-R from the writable media leaves a DVD writer that cannot write CD-R.
        d.writes.erase(std::remove(d.writes.begin(), d.writes.end(), FindMedium("cd-r")),
                       d.writes.end());
    });
    MakeDrive("writer", "cd-writer");
    for (bool writersOnly : {true, false}) {
        DeviceScanner scanner;
        Completion done;
        scanner.Start(Completion::Callback, &done, kTransportSpti, writersOnly);
        // In creation order these drives are CdRom0, CdRom1 and CdRom2; only the CD writer passes
        // the writers-only filter.
        const std::vector<std::string> expected =
            writersOnly ? std::vector<std::string>{"CdRom2"}
                        : std::vector<std::string>{"CdRom0", "CdRom1", "CdRom2"};
        EXPECT_EQ(Names(*done.Wait()), expected) << writersOnly;
    }
}

TEST_F(DeviceTest, DestroyingTheScannerWaitsForItsWorker) {
    for (int i = 0; i < 4; ++i) {
        MakeDrive("d" + std::to_string(i), "dvd-writer");
    }
    Completion done;
    {
        DeviceScanner scanner;
        // The scanner is destroyed right after Start, without a wait.
        scanner.Start(Completion::Callback, &done, kTransportSpti, false);
    }
    // One completion by this point shows that destruction waited for the worker to finish and
    // report.
    EXPECT_EQ(done.Calls(), 1);
}

}  // namespace
