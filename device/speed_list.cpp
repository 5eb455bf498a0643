// The speed list: which speeds a drive really runs at for the inserted disc, found by asking
// for each nominal speed of a table in turn and reading back what the drive settled on.
#include <cstdlib>

#include "device/device_scanner.h"

namespace {

struct SpeedRow {
    uint32_t speed;
    const char* label;
};

// The values are as drives use them, not multiples of a 1x rate.
constexpr SpeedRow kCdTable[] = {
    {176, "1.0x"},   {353, "2.0x"},   {387, "2.2x"},   {528, "3.0x"},
    {706, "4.0x"},   {1400, "8.0x"},  {1760, "10.0x"}, {2112, "12.0x"},
    {2800, "16.0x"}, {3250, "20.0x"}, {4224, "24.0x"}, {5632, "32.0x"},
    {7040, "40.0x"}, {7744, "44.0x"}, {8448, "48.0x"}, {9152, "52.0x"},
};

constexpr SpeedRow kDvdTable[] = {
    {1385, "1.0x"}, {2770, "2.0x"}, {3324, "2.4x"},  {4155, "3.0x"},   {5540, "4.0x"},
    {6925, "5.0x"}, {8310, "6.0x"}, {11080, "8.0x"}, {16620, "12.0x"}, {22160, "16.0x"},
};

void NoEvents(int32_t, void*, void*, void*) {}

bool IsCdType(int32_t t) {
    return t == 2 || t == 3 || t == 11 || t == 12;
}

// Recordable DVD types; a DVD-ROM has no speeds worth offering.
bool IsRecordableDvdType(int32_t t) {
    return t != kDiscTypeDvdRom && IsDvdDiscType(t);
}

bool Contains(const SpeedList& list, uint32_t speed) {
    for (const SpeedEntry& e : list) {
        if (e.speed == speed) {
            return true;
        }
    }
    return false;
}

// Labels a speed read back by the nearest pair of neighbouring rows (a tie goes to the lower
// row) and appends it unless it is there already. Speeds outside the table are not listed.
template <size_t N>
void Classify(const SpeedRow (&table)[N], uint32_t speed, SpeedList& list) {
    for (size_t i = 1; i < N; ++i) {
        if (table[i - 1].speed <= speed && speed <= table[i].speed) {
            const uint32_t d1 = speed - table[i - 1].speed;
            const uint32_t d2 = table[i].speed - speed;
            const SpeedEntry entry{speed, d1 > d2 ? table[i].label : table[i - 1].label};
            if (!Contains(list, speed)) {
                list.push_back(entry);
            }
        }
    }
}

// Asks for every row in turn; a row not above the speed last read back is skipped without
// asking. The CD walk ends at the row equal to the drive's maximum.
template <size_t N>
void Walk(const SpeedRow (&table)[N], DiscHandle handle, int direction, uint32_t maximum,
          bool stopAtMaximum, SpeedList& list) {
    uint32_t last = 0;
    for (const SpeedRow& row : table) {
        if (row.speed > last) {
            uint32_t speed = row.speed;
            const uint32_t before = last;
            const bool ok = DeviceScanner::SetAndReadSpeed(speed, handle, direction);
            last = speed;
            if (ok && last != before) {
                Classify(table, last, list);
            }
        }
        if (stopAtMaximum && row.speed == maximum) {
            break;
        }
    }
}

}  // namespace

bool DeviceScanner::SetAndReadSpeed(uint32_t& speed, DiscHandle handle, int direction) {
    char text[kDiscErrorTextSize];
    uint32_t system = 0;
    DiscFailureInfo failure{};
    const uint32_t read = direction == kSpeedRead ? speed : kDiscSpeedMaximum;
    const uint32_t write = direction == kSpeedRead ? kDiscSpeedMaximum : speed;
    if (DiscLib_CdvdBurnerGrabber_SetSpeeds(handle, text, sizeof text, &system, &failure, read,
                                             write) != kDiscOk) {
        return false;
    }
    uint32_t readNow = 0, readMax = 0, writeNow = 0, writeMax = 0;
    const DiscStatus s = DiscLib_CdvdBurnerGrabber_GetSpeeds(
        handle, text, sizeof text, &system, &failure, &readNow, &readMax, &writeNow, &writeMax);
    if (s == kDiscOk) {
        speed = direction == kSpeedRead ? readNow : writeNow;
    }
    return s == kDiscOk;
}

bool DeviceScanner::BuildSpeedList(SpeedList& list, DeviceRecord& r, int direction) {
    list.clear();
    list.shrink_to_fit();
    char text[kDiscErrorTextSize];
    uint32_t system = 0;
    DiscFailureInfo failure{};
    const DiscStatus opened =
        r.accessMode == ByAddress
            ? DiscLib_CdvdBurnerGrabber_Create(&r.deviceHandle, text, sizeof text, &system,
                                                &failure, NoEvents, nullptr, r.address.port,
                                                r.address.bus, r.address.target, r.address.lun, 1)
            : DiscLib_CdvdBurnerGrabber_CreateEx(&r.deviceHandle, text, sizeof text, &system,
                                                  &failure, NoEvents, nullptr, r.deviceName, 1);
    if (opened != kDiscOk) {
        return false;
    }
    uint32_t readNow = 0, readMax = 0, writeNow = 0, writeMax = 0;
    if (DiscLib_CdvdBurnerGrabber_GetSpeeds(r.deviceHandle, text, sizeof text, &system, &failure,
                                             &readNow, &readMax, &writeNow, &writeMax) != kDiscOk) {
        DiscLib_Destroy(&r.deviceHandle);
        return false;
    }
    const uint32_t maximum = direction == kSpeedRead ? readMax : writeMax;
    if (IsCdType(r.discType)) {
        Walk(kCdTable, r.deviceHandle, direction, maximum, true, list);
    } else if (IsRecordableDvdType(r.discType)) {
        Walk(kDvdTable, r.deviceHandle, direction, maximum, false, list);
    } else if (r.discType == kDiscTypeNoDisc) {
        for (const SpeedRow& row : kCdTable) {
            if (row.speed <= maximum) {
                list.push_back({row.speed, row.label});
            }
        }
    }
    DiscLib_Destroy(&r.deviceHandle);
    return true;
}
