// Grabbing a data track through the library against copying its image with cp: throughput and
// peak resident memory, for a 700 MB CD and a 4 GB DVD held by virtual drives.
//
//   build/bench/bench_grab [--sparse] [rounds]
//
// The images are referred to in place; --sparse makes them sparse files, quick to make but
// unfair to the grab (see bench::MakeImage). Each grab runs in a child process of its
// own, so that its peak memory is the grab's alone; cp runs with --sparse=never, so that it
// writes every byte as the grab does. The grab makes its file durable before renaming it into
// place, so cp is also timed with an fsync of its copy. Goals: grab at least 0.8 of cp's rate,
// peak memory under 64 MB.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device/disc_library.h"
#include "bench/copy_timing.h"
#include "disclib/virtual/manage.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using bench::Copy;
using bench::CopyWithCp;

struct Disc {
    const char* drive;
    const char* model;
    const char* medium;
    uint64_t bytes;
};

constexpr Disc kDiscs[] = {
    {"cd", "cd-rom", "cd-rom", 700ull * 1024 * 1024},
    {"dvd", "dvd-writer", "dvd-rom", 4ull * 1024 * 1024 * 1024},
};

// What a grab child sends back.
struct GrabResult {
    DiscStatus status = kDiscErrTransport;
    double seconds = 0;
    long maxRssKiB = 0;
    int64_t lastTotal = 0;
    int64_t lastDone = 0;
    int reports = 0;
    char error[256] = {};
};

void CountProgress(int32_t code, void* context, void* p1, void* p2) {
    if (code != kDiscEventReadProgress) {
        return;
    }
    auto* r = static_cast<GrabResult*>(context);
    r->lastTotal = *static_cast<int64_t*>(p1);
    r->lastDone = *static_cast<int64_t*>(p2);
    ++r->reports;
}

// Runs in the child: only the grab, as the grabbing program calls it.
GrabResult GrabInChild(const std::string& deviceName, const fs::path& out) {
    GrabResult r;
    uint32_t system = 0;
    DiscFailureInfo failure{};
    DiscHandle h = nullptr;
    r.status = DiscLib_CdvdBurnerGrabber_CreateEx(&h, r.error, sizeof r.error, &system, &failure,
                                                   CountProgress, &r, deviceName.c_str(), 1);
    if (r.status != kDiscOk) {
        return r;
    }
    const Clock::time_point start = Clock::now();
    r.status = DiscLib_CdvdBurnerGrabber_GrabTrack(h, r.error, sizeof r.error, &system, &failure,
                                                    1, out.c_str(), 1, 1, 0, 1);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    DiscLib_Destroy(&h);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    r.maxRssKiB = usage.ru_maxrss;
    return r;
}

bool Grab(const std::string& deviceName, const fs::path& out, GrabResult& result) {
    return bench::RunInChild([&] { return GrabInChild(deviceName, out); }, result);
}

// Written data out of the page cache, so that one run does not pay for the one before.
void Settle() {
    ::sync();
}

std::string Rates(const std::vector<double>& rates) {
    std::string text;
    for (double r : rates) {
        char one[32];
        std::snprintf(one, sizeof one, "%s%.0f", text.empty() ? "" : " ", r);
        text += one;
    }
    return text;
}

// Grab and cp in turn, `rounds` times; the machine may be shared, so the best round counts.
bool Run(const fs::path& root, const Disc& disc, const std::string& deviceName, int rounds) {
    const fs::path image = root / (std::string(disc.drive) + ".iso");
    const fs::path grabbed = root / (std::string(disc.drive) + "-grab.iso");
    const fs::path copied = root / (std::string(disc.drive) + "-cp.iso");
    const double mb = static_cast<double>(disc.bytes) / 1e6;
    std::vector<double> grabRates, cpRates, cpSyncRates;
    long grabRss = 0, cpRss = 0;
    int reports = 0;
    for (int round = 0; round < rounds; ++round) {
        Settle();
        GrabResult g;
        if (!Grab(deviceName, grabbed, g) || g.status != kDiscOk) {
            std::fprintf(stderr, "bench: grabbing the %s failed: %s\n", disc.medium, g.error);
            return false;
        }
        std::error_code ec;
        const uint64_t size = fs::file_size(grabbed, ec);
        fs::remove(grabbed, ec);
        if (size != disc.bytes || g.lastTotal != static_cast<int64_t>(disc.bytes) ||
            g.lastDone != g.lastTotal) {
            std::fprintf(stderr,
                         "bench: the %s grab wrote %" PRIu64 " bytes, reported %" PRId64
                         " of %" PRId64 "\n",
                         disc.medium, size, g.lastDone, g.lastTotal);
            return false;
        }
        Settle();
        Copy c;
        if (!CopyWithCp(image, copied, c)) {
            std::fprintf(stderr, "bench: cp of the %s image failed\n", disc.medium);
            return false;
        }
        fs::remove(copied, ec);
        grabRates.push_back(mb / g.seconds);
        cpRates.push_back(mb / c.seconds);
        cpSyncRates.push_back(mb / (c.seconds + c.syncSeconds));
        grabRss = std::max(grabRss, g.maxRssKiB);
        cpRss = std::max(cpRss, c.maxRssKiB);
        reports = g.reports;
    }
    const double grab = *std::max_element(grabRates.begin(), grabRates.end());
    const double cp = *std::max_element(cpRates.begin(), cpRates.end());
    const double cpSync = *std::max_element(cpSyncRates.begin(), cpSyncRates.end());
    std::printf("%s, %.0f MB data track, best of %d rounds (%d progress reports a grab)\n",
                disc.medium, mb, rounds, reports);
    std::printf("  grab (written and synced): %7.1f MB/s  peak RSS %5.1f MB  rounds: %s\n", grab,
                static_cast<double>(grabRss) / 1024, Rates(grabRates).c_str());
    std::printf("  cp:                        %7.1f MB/s  peak RSS %5.1f MB  rounds: %s\n", cp,
                static_cast<double>(cpRss) / 1024, Rates(cpRates).c_str());
    std::printf("  cp, then fsync:            %7.1f MB/s                   rounds: %s\n", cpSync,
                Rates(cpSyncRates).c_str());
    std::printf("  ratio grab/cp %.2f, grab/(cp + fsync) %.2f (goal >= 0.8)\n", grab / cp,
                grab / cpSync);
    std::printf("  grab peak RSS %s the 64 MB goal\n\n", grabRss < 64 * 1024 ? "within" : "ABOVE");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool sparse = false;
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sparse") == 0) {
            sparse = true;
        } else if (std::atoi(argv[i]) > 0) {
            rounds = std::atoi(argv[i]);
        } else {
            std::fprintf(stderr, "usage: bench_grab [--sparse] [rounds]\n");
            return 2;
        }
    }
    const fs::path root = bench::MakeScratchRoot("disclib-grab-bench");
    if (root.empty()) {
        return 1;
    }
    const fs::path drives = root / "drives";
    bool ok = true;
    std::string error;
    for (const Disc& d : kDiscs) {
        const fs::path image = root / (std::string(d.drive) + ".iso");
        disclib::vdrive::CreateOptions o;
        o.name = d.drive;
        o.model = d.model;
        if (!bench::MakeImage(image, d.bytes, sparse) ||
            !disclib::vdrive::CreateDrive(drives, o, error) ||
            !disclib::vdrive::InsertImage(drives, d.drive, image, d.medium, true, error)) {
            std::fprintf(stderr, "bench: %s\n",
                         error.empty() ? "cannot make the image" : error.c_str());
            ok = false;
            break;
        }
    }
    DiscLib_UpStartEx();
    DiscLib_SetFastReadTOC(true);
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    std::printf(
        "bench process before the children: peak RSS %.1f MB (a forked child starts "
        "from it)\n\n",
        static_cast<double>(self.ru_maxrss) / 1024);
    for (size_t i = 0; ok && i < std::size(kDiscs); ++i) {
        disclib::vdrive::StoredDrive stored;
        ok = disclib::vdrive::FindDrive(drives, kDiscs[i].drive, stored, error) &&
             Run(root, kDiscs[i], stored.drive.deviceName, rounds);
        if (!error.empty()) {
            std::fprintf(stderr, "bench: %s\n", error.c_str());
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return ok ? 0 : 1;
}
