// The grabbing engine: a worker that reads the chosen tracks into their files through the disc
// library and reports every step to the grabbing page.
#pragma once

#include <QString>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "device/device_record.h"
#include "platform/sync.h"
#include "platform/win_types.h"

// Messages from the engine to the page.
constexpr uint32_t WM_TRACKS_READ = 0x406;      // the track reader is done (wParam: 0 or a failure)
constexpr uint32_t WM_GRAB_SUCCEEDED = 0x407;   // notified: every track grabbed
constexpr uint32_t WM_GRAB_LOG = 0x408;         // sent: add logText with the kind in wParam
constexpr uint32_t WM_GRAB_TRACK_DONE = 0x409;  // sent: one track's grab call returned
constexpr uint32_t WM_GRAB_STARTING = 0x40A;    // sent: preparation done, grabbing begins

// What the page hands the engine; one for the program, outliving the page's window.
struct GrabJob {
    DeviceAddress address{};
    int32_t accessMode = 0;
    char deviceName[260] = {};
    int32_t trackCount = 0;
    std::vector<int32_t> trackNumbers;
    std::vector<std::string> trackFiles;  // UTF-8 paths
    platform::HWND pageWindow = 0;
    std::shared_ptr<platform::ManualResetEvent> startEvent;
    DiscHandle grabber = nullptr;
    // Held by the engine while it releases `grabber` and by the page while it cancels through
    // it, so that a cancel never reaches a drive object that is being released.
    platform::CriticalSection grabberLock;
    // Set by the page when the user confirms the cancel; read by the engine between tracks.
    std::atomic<int32_t> cancelled{0};
};

extern GrabJob gGrabJob;
// The text of the log line being reported; written by the engine just before WM_GRAB_LOG, read
// by the page inside its handler while the engine waits.
extern QString logText;
// Percent of the current track read; every access holds percentLock.
extern int32_t trackPercent;
extern platform::CriticalSection percentLock;

// The thread routine: 1 after a complete run, 0 after a failure.
uint32_t GrabWorker(GrabJob* job);
// Releases the job's drive object, if it has one.
void ReleaseGrabber(GrabJob& job);
// Registered with the library: stores the progress of the running grab.
void GrabProgressCallback(int32_t code, void* context, void* p1, void* p2);
