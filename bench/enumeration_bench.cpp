// Enumerating, opening and identifying virtual drives, and reading each disc's table of
// contents and track information: time and commands per drive.
//
//   build/bench/bench_enumeration [rounds]
//
// Then full scans through both transports: enumeration, probe and both speed lists.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <condition_variable>
#include <mutex>

#include "device/device_scanner.h"
#include "device/disc_library.h"
#include "disclib/virtual/manage.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDrives = 8;

void Found(int32_t code, void* context, void* p1, void*) {
    if (code == kDiscEventDeviceFound) {
        static_cast<std::vector<DiscDeviceAddress>*>(context)->push_back(
            *static_cast<DiscDeviceAddress*>(p1));
    }
}

bool MakeDrives(const fs::path& root) {
    // A pressed data CD, blank CD-R and DVD+R, and an empty drive, twice over.
    const fs::path image = root / "image.iso";
    {
        std::FILE* f = std::fopen(image.c_str(), "wb");
        if (f == nullptr)
            return false;
        std::vector<char> block(2048, 'x');
        for (int i = 0; i < 1000; ++i)
            std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }
    std::string error;
    for (int i = 0; i < kDrives; ++i) {
        disclib::vdrive::CreateOptions o;
        o.name = "bench" + std::to_string(i);
        o.model = "dvd-writer";
        bool ok = disclib::vdrive::CreateDrive(root / "drives", o, error);
        switch (i % 4) {
            case 0:
                ok = ok &&
                     disclib::vdrive::InsertImage(root / "drives", o.name, image, "", true, error);
                break;
            case 1:
                ok = ok && disclib::vdrive::InsertBlank(root / "drives", o.name, "cd-r", error);
                break;
            case 2:
                ok = ok && disclib::vdrive::InsertBlank(root / "drives", o.name, "dvd+r", error);
                break;
            default:
                break;
        }
        if (!ok) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
            return false;
        }
    }
    return true;
}

struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
};

void ScanDone(void* context, DeviceList*) {
    auto* done = static_cast<Done*>(context);
    std::lock_guard lock(done->mutex);
    done->finished = true;
    done->cv.notify_all();
}

// Full scans (enumeration, probe, both speed lists) through one transport.
bool TimeScans(int32_t transport, int rounds, const char* name) {
    const uint64_t before = DiscLib_CommandCount();
    const auto start = std::chrono::steady_clock::now();
    int found = 0;
    for (int r = 0; r < rounds; ++r) {
        DeviceScanner scanner;
        Done done;
        scanner.Start(ScanDone, &done, transport, false);
        std::unique_lock lock(done.mutex);
        done.cv.wait(lock, [&] { return done.finished; });
        found += scanner.devices.Count();
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (found != rounds * kDrives) {
        std::fprintf(stderr, "bench: %s scan found %d drives, expected %d\n", name, found,
                     rounds * kDrives);
        return false;
    }
    std::printf("full %s scan, %d drives x %d rounds\n", name, kDrives, rounds);
    std::printf("time per drive:     %.3f ms\n", ms / found);
    std::printf("commands per drive: %.1f\n",
                static_cast<double>(DiscLib_CommandCount() - before) / found);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    std::string pattern = (fs::temp_directory_path() / "disclib-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return 1;
    const fs::path root = pattern;
    ::setenv("DISCLIB_DRIVES", (root / "drives").c_str(), 1);
    if (!MakeDrives(root))
        return 1;
    DiscLib_UpStartEx();
    DiscLib_SetFastReadTOC(true);

    char text[kDiscErrorTextSize];
    uint32_t system = 0;
    DiscFailureInfo failure{};
    auto toc = std::make_unique<DiscTocInformation>();
    const uint64_t commandsBefore = DiscLib_CommandCount();
    const auto start = std::chrono::steady_clock::now();
    int opened = 0;
    for (int r = 0; r < rounds; ++r) {
        std::vector<DiscDeviceAddress> found;
        DiscLib_FindDevice(kScsiTypeCdDvd, 0, Found, &found);
        for (const DiscDeviceAddress& a : found) {
            DiscHandle h = nullptr;
            if (DiscLib_CdvdBurnerGrabber_Create(&h, text, sizeof text, &system, &failure, nullptr,
                                                  nullptr, a.port, a.bus, a.target, a.lun,
                                                  1) != kDiscOk) {
                continue;
            }
            ++opened;
            char vendor[kDiscIdentityTextSize], product[kDiscIdentityTextSize],
                revision[kDiscIdentityTextSize];
            uint32_t buffer = 0;
            DiscLib_CdvdBurnerGrabber_GetDeviceInformation(h, vendor, product, revision, &buffer);
            if (DiscLib_CdvdBurnerGrabber_TestUnitReady(h, text, sizeof text, &system, &failure) ==
                kDiscOk) {
                DiscLib_CdvdBurnerGrabber_GetTOCInformation(h, text, sizeof text, &system,
                                                             &failure, toc.get());
                DiscTrackInformation info{};
                DiscLib_CdvdBurnerGrabber_GetTrackInformation(h, text, sizeof text, &system,
                                                               &failure, 255, &info);
            }
            DiscLib_Destroy(&h);
        }
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const uint64_t commands = DiscLib_CommandCount() - commandsBefore;
    if (opened != rounds * kDrives) {
        std::fprintf(stderr, "bench: opened %d drives, expected %d\n", opened, rounds * kDrives);
        return 1;
    }
    std::printf("enumerate + open + identify + TOC + track information, %d drives x %d rounds\n",
                kDrives, rounds);
    std::printf("time per drive:     %.3f ms\n", ms / opened);
    std::printf("commands per drive: %.1f\n\n", static_cast<double>(commands) / opened);
    const bool ok =
        TimeScans(kTransportSpti, rounds, "SPTI") && TimeScans(kTransportAspi, rounds, "ASPI");
    std::error_code ec;
    fs::remove_all(root, ec);
    return ok ? 0 : 1;
}
