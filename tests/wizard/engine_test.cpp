// Both engines driven directly, with a page stand-in that records their reports: a cancel that
// the page confirmed between two steps ends the run there, whatever the library call before it
// made of it.
#include <QObject>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "burner/burn_engine.h"
#include "burner/korvane_resources.h"
#include "burner/mode_page.h"
#include "disclib/virtual/manage.h"
#include "disclib/virtual/store.h"
#include "grabber/grab_engine.h"
#include "grabber/vantrel_resources.h"
#include "platform/messages.h"
#include "platform/sync.h"
#include "tests/wizard/wizard_fixture.h"
#include "wizard/operation_log.h"

namespace fs = std::filesystem;
using namespace disclib::vdrive;
using namespace platform;

namespace {

// Stands in for a progress page: records each report, answers every send with 1.
struct PageStandIn {
    struct Report {
        uint32_t message;
        WPARAM wParam;
        std::string text;  // logText of a log line
    };
    QObject owner;
    MessageTarget target{&owner};
    std::vector<Report> reports;
    bool ended = false;  // the engine's thread routine returned

    bool Has(uint32_t message) const {
        for (const Report& r : reports)
            if (r.message == message)
                return true;
        return false;
    }
};

class EngineTest : public WizardTest {
protected:
    void TearDown() override {
        WaitForWorkers();
        WizardTest::TearDown();
    }
    // Runs `work` on a worker and handles its reports until it returns.
    void RunToTheEnd(PageStandIn& page, std::function<uint32_t()> work) {
        constexpr uint32_t kEnded = WM_USER + 0x3FF;  // no engine sends it
        page.target.On(kEnded, [&page](WPARAM, LPARAM) {
            page.ended = true;
            return LRESULT{0};
        });
        ASSERT_TRUE(BeginThread([&page, work] {
            const uint32_t result = work();
            // Queued behind every report, so that the page has seen them all first; through
            // the message layer, which orders what the worker did before it with the page.
            PostMessage(page.target.Handle(), kEnded);
            return result;
        }));
        ASSERT_TRUE(SettleUntil([&] { return page.ended; }, 60000));
    }
};

TEST_F(EngineTest, GrabStopsBeforeTheNextTrackOnceTheCancelIsConfirmed) {
    const fs::path iso = testing_support::MakeIsoImage(root(), "CANCEL");
    MakeDrive("reader", "cd-rom");
    ASSERT_TRUE(testing_support::InsertMixedModeDisc(root(), "reader", iso, {0.4, 0.4}));
    testing_support::TempDir out;

    PageStandIn page;
    GrabJob& job = gGrabJob;
    job.accessMode = 1;
    std::strcpy(job.deviceName, "CdRom0");
    job.trackCount = 3;
    job.trackNumbers = {1, 2, 3};
    job.trackFiles.clear();
    for (const char* name : {"track1.iso", "track2.wav", "track3.wav"})
        job.trackFiles.push_back((out.path() / name).string());
    job.pageWindow = page.target.Handle();
    job.startEvent = std::make_shared<ManualResetEvent>();
    job.cancelled = 0;
    job.grabber = nullptr;
    auto log = [&](WPARAM kind, LPARAM) {
        page.reports.push_back({WM_GRAB_LOG, kind, logText.toStdString()});
        return LRESULT{1};
    };
    page.target.On(WM_GRAB_LOG, log);
    page.target.On(WM_GRAB_STARTING, [&](WPARAM, LPARAM) {
        page.reports.push_back({WM_GRAB_STARTING, 0, {}});
        job.startEvent->Set();
        return LRESULT{1};
    });
    // The cancel is confirmed as the first track's grab has returned: the page marks the run
    // cancelled after the library call that might have honoured it is over.
    page.target.On(WM_GRAB_TRACK_DONE, [&](WPARAM, LPARAM) {
        page.reports.push_back({WM_GRAB_TRACK_DONE, 1, {}});
        job.cancelled = 1;
        return LRESULT{1};
    });
    page.target.On(WM_GRAB_SUCCEEDED, [&](WPARAM, LPARAM) {
        page.reports.push_back({WM_GRAB_SUCCEEDED, 0, {}});
        return LRESULT{1};
    });
    RunToTheEnd(page, [&job] { return GrabWorker(&job); });

    EXPECT_TRUE(fs::exists(out.path() / "track1.iso"));
    EXPECT_FALSE(fs::exists(out.path() / "track2.wav"));
    EXPECT_FALSE(page.Has(WM_GRAB_SUCCEEDED));
    ASSERT_FALSE(page.reports.empty());
    const PageStandIn::Report& last = page.reports.back();
    EXPECT_EQ(last.message, static_cast<uint32_t>(WM_GRAB_LOG));
    EXPECT_EQ(last.wParam, static_cast<WPARAM>(LogError));  // the page releases the drive here
    EXPECT_EQ(last.text, "GRABBING TRACK ERROR");
    for (const auto& r : page.reports)
        EXPECT_NE(r.text, "Grabbing track 2...");
    std::lock_guard lock(job.grabberLock);
    if (job.grabber != nullptr)
        DiscLib_Destroy(&job.grabber);
}

// A page that went away before the grab began can neither start it nor release the drive when
// the run ends: the engine releases it itself.
TEST_F(EngineTest, GrabWhosePageIsGoneReleasesTheDrive) {
    const fs::path iso = testing_support::MakeIsoImage(root(), "GONE");
    MakeDrive("reader", "cd-rom");
    ASSERT_TRUE(testing_support::InsertMixedModeDisc(root(), "reader", iso, {0.4}));
    testing_support::TempDir out;

    auto gone = std::make_unique<PageStandIn>();
    GrabJob& job = gGrabJob;
    job.accessMode = 1;
    std::strcpy(job.deviceName, "CdRom0");
    job.trackCount = 1;
    job.trackNumbers = {1};
    job.trackFiles = {(out.path() / "track1.iso").string()};
    job.pageWindow = gone->target.Handle();
    job.startEvent = std::make_shared<ManualResetEvent>();
    job.cancelled = 0;
    job.grabber = nullptr;
    gone.reset();

    PageStandIn watcher;
    RunToTheEnd(watcher, [&job] { return GrabWorker(&job); });
    std::lock_guard lock(job.grabberLock);
    EXPECT_EQ(job.grabber, nullptr);
    EXPECT_FALSE(fs::exists(out.path() / "track1.iso"));
}

TEST_F(EngineTest, TrackAtOnceLeavesTheSessionOpenWhenTheCancelCameAsTheWriteEnded) {
    MakeDrive("writer", "cd-writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("cd-r")); });
    testing_support::TempDir images;
    const fs::path image = testing_support::MakeIsoImage(images.path(), "KORVANE", 300 * 1024);

    PageStandIn page;
    korvane::BurnJob& job = korvane::gBurnJob;
    job.device = DeviceRecord{};
    job.device.accessMode = static_cast<int32_t>(AccessMode::ByName);
    std::strcpy(job.device.deviceName, "CdRom0");
    job.speed = kDiscSpeedMaximum;
    job.sendOpc = false;
    job.testMode = false;
    job.burnMode = TrackAtOnce;
    std::strcpy(job.imagePath, image.c_str());
    job.pageWindow = page.target.Handle();
    job.startEvent = std::make_shared<ManualResetEvent>();
    job.cancelled = 0;
    job.burner = nullptr;
    page.target.On(WM_BURN_LOG, [&](WPARAM kind, LPARAM) {
        page.reports.push_back({WM_BURN_LOG, kind, korvane::logText.toStdString()});
        if (kind == LogError)
            korvane::ReleaseBurner(job);  // as the page does
        return LRESULT{1};
    });
    // Confirmed once the write is under way, too late for the write call to see: the library
    // is never asked, only the run is marked.
    page.target.On(WM_BURN_STARTING, [&](WPARAM, LPARAM) {
        page.reports.push_back({WM_BURN_STARTING, 0, {}});
        job.cancelled = 1;
        job.startEvent->Set();
        return LRESULT{1};
    });
    page.target.On(WM_BURN_SUCCEEDED, [&](WPARAM, LPARAM) {
        page.reports.push_back({WM_BURN_SUCCEEDED, 0, {}});
        return LRESULT{1};
    });
    RunToTheEnd(page, [&job] { return korvane::BurnWorker(&job); });

    EXPECT_FALSE(page.Has(WM_BURN_SUCCEEDED));
    ASSERT_FALSE(page.reports.empty());
    EXPECT_EQ(page.reports.back().text, "BURNING ERROR");
    for (const auto& r : page.reports)
        EXPECT_NE(r.text, "Closing session...") << "the session was closed after the cancel";
    // The track is on the disc; its session stays open.
    StoredDrive stored;
    std::string error;
    ASSERT_TRUE(FindDrive(root(), "writer", stored, error)) << error;
    ASSERT_TRUE(stored.drive.disc.has_value());
    EXPECT_NE(stored.drive.disc->state, DiscState::Closed);
    EXPECT_EQ(job.burner, nullptr);
}

}  // namespace
