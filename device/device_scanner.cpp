#include "device/device_scanner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void NoEvents(int32_t, void*, void*, void*) {}

// The error outputs every library call of the probe gets; never shown or kept.
struct ErrorSet {
    char text[kDiscErrorTextSize];
    uint32_t system;
    DiscFailureInfo failure;

    ErrorSet() { Clear(); }
    void Clear() { std::memset(this, 0, sizeof *this); }
};

DiscStatus Open(DeviceRecord& r, ErrorSet& e) {
    if (r.accessMode == ByAddress) {
        return DiscLib_CdvdBurnerGrabber_Create(
            &r.deviceHandle, e.text, kDiscErrorTextSize, &e.system, &e.failure, NoEvents, nullptr,
            r.address.port, r.address.bus, r.address.target, r.address.lun, 1);
    }
    return DiscLib_CdvdBurnerGrabber_CreateEx(&r.deviceHandle, e.text, kDiscErrorTextSize,
                                               &e.system, &e.failure, NoEvents, nullptr,
                                               r.deviceName, 1);
}

template <class T>
T Field(const void* record, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
    return v;
}

}  // namespace

DeviceScanner::DeviceScanner() = default;

DeviceScanner::~DeviceScanner() {
    if (threadStarted) {
        pthread_join(thread, nullptr);
    }
}

void DeviceScanner::Start(ScanCompleteCallback complete, void* ctx, int32_t transportValue,
                          bool writers) {
    // The worker reads these, so they are in place before it exists.
    onComplete = complete;
    context = ctx;
    transport = transportValue;
    writersOnly = writers;
    if (threadStarted) {
        pthread_join(thread, nullptr);
        threadStarted = false;
    }
    devices.Clear();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 0x200000);
    threadStarted = pthread_create(&thread, &attr, &DeviceScanner::Run, this) == 0;
    pthread_attr_destroy(&attr);
    if (!threadStarted) {
        // Without a worker there is no scan to report; say so rather than leave the caller
        // waiting for ever.
        std::fprintf(stderr, "DeviceScanner: no worker thread: %s\n", std::strerror(errno));
        if (onComplete != nullptr) {
            onComplete(context, &devices);
        }
    }
}

void* DeviceScanner::Run(void* self) {
    auto* scanner = static_cast<DeviceScanner*>(self);
    scanner->Enumerate();
    int j = 0;
    while (j < scanner->devices.Count() && !scanner->cancelRequested) {
        if (!scanner->Probe(j)) {
            scanner->devices.RemoveAt(j);
        } else if (scanner->writersOnly &&
                   scanner->devices.At(j).mediaFormats.flags[kMediaWriteCdR - 4] == 0) {
            scanner->devices.RemoveAt(j);
        } else {
            ++j;
        }
    }
    if (scanner->onComplete != nullptr) {
        scanner->onComplete(scanner->context, &scanner->devices);
    }
    return nullptr;
}

void DeviceScanner::OnDeviceFound(int32_t code, void* ctx, void* p1, void*) {
    if (code != kDiscEventDeviceFound || ctx == nullptr || p1 == nullptr) {
        return;
    }
    DeviceRecord r;
    r.accessMode = ByAddress;
    std::memcpy(&r.address, p1, sizeof r.address);
    static_cast<DeviceScanner*>(ctx)->devices.Append(r);
}

void DeviceScanner::Enumerate() {
    if (transport == kTransportAspi) {
        DiscLib_FindDevice(kScsiTypeCdDvd, 0, &DeviceScanner::OnDeviceFound, this);
    } else if (transport == kTransportSpti) {
        for (int n = 0; n < 20; ++n) {
            char name[kTextFieldSize];
            std::snprintf(name, sizeof name, "CdRom%d", n);
            DiscHandle h = nullptr;
            ErrorSet e;
            if (DiscLib_CdvdBurnerGrabber_CreateEx(&h, e.text, kDiscErrorTextSize, &e.system,
                                                    &e.failure, NoEvents, nullptr, name,
                                                    1) != kDiscOk) {
                continue;
            }
            if (h != nullptr) {
                DiscLib_Destroy(&h);
            }
            DeviceRecord r;
            r.accessMode = ByName;
            SetText(r.deviceName, name);
            devices.Append(r);
        }
    }
}

bool DeviceScanner::Probe(int index) {
    if (index < 0) {
        devices.At(index);  // a programming error: stops the process with a message
    }
    if (index > devices.Count() - 1) {
        return false;
    }
    DeviceRecord& r = devices.At(index);
    ErrorSet e;

    // 1. Open.
    if (r.accessMode == ByAddress || r.accessMode == ByName) {
        if (Open(r, e) != kDiscOk) {
            return false;
        }
    }
    // 2. Identify.
    DiscLib_CdvdBurnerGrabber_GetDeviceInformation(r.deviceHandle, r.vendorId, r.productId,
                                                    r.revision, &r.bufferSize);
    // 3. The drive text: Linux has no drive letters, so it is the drive's device path.
    char text[kDiscDeviceNameBufferSize] = {};
    if (r.accessMode == ByName) {
        DiscLib_GetDevicePath(r.deviceHandle, text, sizeof text);
        SetText(r.driveRoot, text);
    } else {
        DiscLib_GetDeviceNameByDeviceAddress(r.address.port, r.address.bus, r.address.target,
                                              r.address.lun, text);
        SetText(r.driveRoot, text + 4);  // after the four-character prefix
    }
    // 4. The volume label, read from the disc.
    if (DiscLib_GetVolumeLabel(r.deviceHandle, e.text, kDiscErrorTextSize, &e.system, &e.failure,
                               r.volumeLabel) != kDiscOk) {
        r.volumeLabel[0] = '\0';
    }
    // 5. Disc presence and type.
    e.Clear();
    r.discType = kDiscTypeNoDisc;
    if (DiscLib_CdvdBurnerGrabber_TestUnitReady(r.deviceHandle, e.text, kDiscErrorTextSize,
                                                 &e.system, &e.failure) == kDiscOk) {
        r.discType = DiscLib_CdvdBurnerGrabber_GetInsertedDiscType(r.deviceHandle);
    }
    // 6., 7.
    SetMediaName(r);
    r.isDvdMedia = IsDvdDiscType(r.discType);
    // 8.-10. Size.
    e.Clear();
    if (r.discType == kDiscTypeNoDisc) {
        r.sizeText[0] = '\0';
    } else {
        ReadDiscCapacity(r);
        SetSizeText(r);
        r.freeSeconds = FreeSecondsOf(r.freeBytes);
    }
    // 11. Media the drive writes.
    e.Clear();
    r.mediaFormats.size = kDiscMediaFormatsSize;
    DiscLib_CdvdBurnerGrabber_GetAdvancedSupportedMediaFormats(r.deviceHandle, &r.mediaFormats);
    // 12. Write modes.
    DiscLib_CdvdBurnerGrabber_ProbeSupportedWriteModes(r.deviceHandle, e.text, kDiscErrorTextSize,
                                                        &e.system, &e.failure, &r.canTao, &r.canSao,
                                                        &r.canDaoPq, &r.canDaoRawPw);
    // 13. Release the drive.
    if (r.deviceHandle != nullptr) {
        DiscLib_Destroy(&r.deviceHandle);
    }
    // 14. Speeds, each step opening the drive for itself.
    BuildSpeedList(r.writeSpeeds, r, kSpeedWrite);
    BuildSpeedList(r.readSpeeds, r, kSpeedRead);
    return true;
}

void DeviceScanner::ReadDiscCapacity(DeviceRecord& r) {
    r.usedBytes = 0;
    r.freeBytes = 0;
    auto toc = std::make_unique<DiscTocInformation>();  // zero-filled
    DiscTrackInformation info{};
    ErrorSet e;
    bool tocValid = true;
    DiscLib_SetFastReadTOC(true);
    if (DiscLib_CdvdBurnerGrabber_GetTOCInformation(r.deviceHandle, e.text, kDiscErrorTextSize,
                                                     &e.system, &e.failure, toc.get()) != kDiscOk) {
        std::memset(toc.get(), 0, sizeof *toc);
        e.Clear();
        tocValid = false;
    }
    if (DiscLib_CdvdBurnerGrabber_GetTrackInformation(r.deviceHandle, e.text, kDiscErrorTextSize,
                                                       &e.system, &e.failure, 255,
                                                       &info) == kDiscOk) {
        const int32_t next = Field<int32_t>(&info, 16);
        r.writeStartBlock = next;
        r.trackInfoFlag = Field<uint8_t>(&info, 11);
        r.freeBytes = int64_t{Field<int32_t>(&info, 20)} * 2048;
        r.usedBytes = int64_t{next} * 2048;
        r.isBlank = next == 0;
        if (r.trackInfoFlag != 0) {
            return;
        }
    }
    if (!tocValid) {
        return;
    }
    r.usedBytes = 0;
    r.freeBytes = 0;
    const uint8_t count = Field<uint8_t>(toc.get(), 10);
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = 12 + i * sizeof(DiscTocEntry);
        const int32_t first = Field<int32_t>(toc.get(), entry + 3);
        const int32_t end = Field<int32_t>(toc.get(), entry + 10);
        const uint32_t blockSize = Field<uint32_t>(toc.get(), entry + 26);
        r.usedBytes += static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(end) -
                                                                 static_cast<uint32_t>(first))) *
                       static_cast<int64_t>(blockSize);
    }
}
