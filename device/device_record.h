// Everything known about one drive and the disc in it, and the ordered list a scan produces.
#pragma once

#include <cstdint>
#include <vector>

#include "device/disc_library.h"

// A drive's SCSI address as the library reports it during enumeration.
struct DeviceAddress {
    uint8_t reserved;  // copied along, never interpreted
    uint8_t port;
    uint8_t bus;
    uint8_t target;
    uint8_t lun;
};
static_assert(sizeof(DeviceAddress) == 5);

// How a drive is opened.
enum AccessMode : int32_t {
    ByAddress = 0,  // the library's create-by-address with `address` (ASPI)
    ByName = 1,     // the library's create-by-name with `deviceName` (SPTI)
};

// One speed a drive accepts, labelled with the nominal speed of the nearest table row.
struct SpeedEntry {
    uint32_t speed;     // KB/s as the drive reports it
    const char* label;  // points at a constant text of the speed tables
};

// Speeds in the order they were found; copies are deep, labels stay shared constants.
using SpeedList = std::vector<SpeedEntry>;

constexpr size_t kTextFieldSize = 260;
constexpr size_t kDriveRootSize = 16;

struct DeviceRecord {
    int32_t accessMode = ByAddress;
    DeviceAddress address{};
    char deviceName[kTextFieldSize] = {};
    DiscHandle deviceHandle = nullptr;  // open only while a probe or speed-list step works
    char productId[kTextFieldSize] = {};
    char vendorId[kTextFieldSize] = {};
    char revision[kTextFieldSize] = {};
    uint32_t bufferSize = 0;
    int32_t discType = 0;
    char mediaName[kTextFieldSize] = {};
    char sizeText[kTextFieldSize] = {};
    bool isBlank = false;
    int64_t freeBytes = 0;
    int64_t usedBytes = 0;
    uint32_t freeSeconds = 0;
    char volumeLabel[kTextFieldSize] = {};
    char driveRoot[kDriveRootSize] = {};  // the drive's device path, cut to 15 characters
    DiscMediaFormats mediaFormats{};
    bool canDaoPq = false;
    bool canDaoRawPw = false;
    bool canTao = false;
    bool canSao = false;
    SpeedList writeSpeeds;
    SpeedList readSpeeds;
    int32_t writeStartBlock = 0;
    uint8_t trackInfoFlag = 0;
    bool isDvdMedia = false;
};

// The records of one scan, in the order the drives were found.
class DeviceList {
public:
    int Count() const { return static_cast<int>(records_.size()); }
    // An index outside 0 .. Count() - 1 is a programming error: the process stops with a message.
    DeviceRecord& At(int index);
    const DeviceRecord& At(int index) const;
    void Append(const DeviceRecord& record) { records_.push_back(record); }
    void RemoveAt(int index);
    void Clear() { records_.clear(); }

private:
    std::vector<DeviceRecord> records_;
};

// Display name of a disc type code; null outside 0 .. 22.
const char* DiscTypeName(int32_t discType);
// `mediaName` from `discType`; a code outside 0 .. 22 leaves it as it was.
void SetMediaName(DeviceRecord& record);
// DVD family: 4, 5, 6, 7, 8, 9, 13, 15, 16 (not Blu-ray or HD DVD).
bool IsDvdDiscType(int32_t discType);
// "Blank", or the used size as "%.2f MB".
void SetSizeText(DeviceRecord& record);
// Free capacity in seconds at single CD speed (153 600 bytes), from the low 32 bits.
uint32_t FreeSecondsOf(int64_t freeBytes);

// Copies text into a fixed field, cut to what the field holds.
template <size_t N>
void SetText(char (&field)[N], const char* text) {
    size_t n = 0;
    while (text != nullptr && n + 1 < N && text[n] != '\0') {
        field[n] = text[n];
        ++n;
    }
    field[n] = '\0';
}
