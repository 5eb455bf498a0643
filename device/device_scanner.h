// Finding the drives reachable through a SCSI transport, describing each (the probe), and the
// speeds each accepts (the speed list). A scan runs on a worker thread of its own.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "device/device_record.h"

// Called once at the end of every scan, on the worker thread.
using ScanCompleteCallback = void (*)(void* context, DeviceList* devices);

constexpr int32_t kTransportAspi = 0;
constexpr int32_t kTransportSpti = 1;

constexpr int kSpeedRead = 1;
constexpr int kSpeedWrite = 0;

class DeviceScanner {
public:
    DeviceScanner();
    // Waits for a running scan to end.
    ~DeviceScanner();
    DeviceScanner(const DeviceScanner&) = delete;
    DeviceScanner& operator=(const DeviceScanner&) = delete;

    // Stores the arguments, empties the list and starts the worker (2 MiB stack); returns at
    // once. The result comes through `onComplete`. A previous worker is waited for first: it has
    // reported already, and only returns.
    void Start(ScanCompleteCallback onComplete, void* context, int32_t transport, bool writersOnly);

    // Fills record `index` in place; true when the drive could be opened. An index past the end
    // gives false; a negative one is a programming error.
    bool Probe(int index);
    // Used and free space, blankness and the raw track-information figures, from an open
    // handle in `record.deviceHandle`.
    void ReadDiscCapacity(DeviceRecord& record);
    // The speeds the drive settles on for the record's disc in one direction; true when the
    // drive could be opened and its speeds read.
    bool BuildSpeedList(SpeedList& list, DeviceRecord& record, int direction);
    // Asks for `speed` in one direction and reads back what the drive settled on.
    static bool SetAndReadSpeed(uint32_t& speed, DiscHandle handle, int direction);

    DeviceList& Devices() { return devices; }

    // The fields, in the order the scan uses them.
    ScanCompleteCallback onComplete = nullptr;
    void* context = nullptr;
    int32_t transport = kTransportSpti;
    pthread_t thread{};
    bool threadStarted = false;
    DeviceList devices;
    bool cancelRequested = false;
    bool writersOnly = false;

private:
    static void* Run(void* scanner);
    void Enumerate();
    static void OnDeviceFound(int32_t code, void* context, void* p1, void* p2);
};
