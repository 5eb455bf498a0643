// The burning engine: a worker that writes the image onto the disc through the disc library and
// reports every step to the burning page.
#pragma once

#include <QString>
#include <atomic>
#include <memory>

#include "device/device_record.h"
#include "platform/sync.h"
#include "platform/win_types.h"

// Messages from the engine to the page.
constexpr uint32_t WM_BURN_SUCCEEDED = 0x406;  // notified: burned, drive and library released
constexpr uint32_t WM_BURN_LOG = 0x407;        // sent: add logText with the kind in wParam
constexpr uint32_t WM_BURN_STARTING = 0x409;   // sent: preparation done, the write begins

namespace korvane {

// What the page hands the engine; one for the program, outliving the page's window.
struct BurnJob {
    int32_t speed = 0;
    DeviceRecord device;
    bool sendOpc = false;
    bool testMode = false;
    platform::HWND pageWindow = 0;
    char imagePath[260] = {};
    int32_t burnMode = 0;
    std::shared_ptr<platform::ManualResetEvent> startEvent;
    DiscHandle burner = nullptr;
    // Held by whoever releases `burner` and by the page while it cancels through it, so that a
    // cancel never reaches a drive object that is being released.
    platform::CriticalSection burnerLock;
    // Set by the page when the user confirms the cancel; read by the engine between its steps.
    std::atomic<int32_t> cancelled{0};
};

extern BurnJob gBurnJob;
// The text of the log line being reported; written by the engine just before WM_BURN_LOG, read
// by the page inside its handler while the engine waits.
extern QString logText;
// Percent of the image written; every access holds percentLock.
extern int32_t burnPercent;
extern platform::CriticalSection percentLock;

// The thread routine: 1 after a successful burn, 0 after a failure.
uint32_t BurnWorker(BurnJob* job);
// Registered with the library: stores the progress of the write.
void BurnProgressCallback(int32_t code, void* context, void* p1, void* p2);
// Releases the job's drive object, if it has one.
void ReleaseBurner(BurnJob& job);

}  // namespace korvane
