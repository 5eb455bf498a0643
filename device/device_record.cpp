#include "device/device_record.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void IndexError(int index, int count) {
    std::fprintf(stderr, "DeviceList: index %d outside 0..%d\n", index, count - 1);
    std::abort();
}

constexpr const char* kDiscTypeNames[] = {
    "Unknown",  "CD-ROM", "CD-R",   "CD-RW", "DVD-ROM",    "DVD-R",    "DVD-RAM",   "DVD-RW",
    "DVD-RW",   "DVD+RW", "CD-ROM", "CD-R",  "CD-RW",      "DVD+R",    "Empty",     "DVD+R DL",
    "DVD-R DL", "BD-ROM", "BD-R",   "BD-RE", "HD-DVD-ROM", "HD-DVD-R", "HD-DVD-RW",
};

}  // namespace

DeviceRecord& DeviceList::At(int index) {
    if (index < 0 || index >= Count()) {
        IndexError(index, Count());
    }
    return records_[static_cast<size_t>(index)];
}

const DeviceRecord& DeviceList::At(int index) const {
    if (index < 0 || index >= Count()) {
        IndexError(index, Count());
    }
    return records_[static_cast<size_t>(index)];
}

void DeviceList::RemoveAt(int index) {
    if (index < 0 || index >= Count()) {
        IndexError(index, Count());
    }
    records_.erase(records_.begin() + index);
}

const char* DiscTypeName(int32_t discType) {
    if (discType < 0 || discType > 22) {
        return nullptr;
    }
    return kDiscTypeNames[discType];
}

void SetMediaName(DeviceRecord& record) {
    if (const char* name = DiscTypeName(record.discType)) {
        SetText(record.mediaName, name);
    }
}

bool IsDvdDiscType(int32_t t) {
    switch (t) {
        case 4:
        case 5:
        case 6:
        case 7:
        case 8:
        case 9:
        case 13:
        case 15:
        case 16:
            return true;
        default:
            return false;
    }
}

void SetSizeText(DeviceRecord& record) {
    if (record.isBlank) {
        SetText(record.sizeText, "Blank");
        return;
    }
    std::snprintf(record.sizeText, sizeof record.sizeText, "%.2f MB",
                  static_cast<double>(record.usedBytes) / 1048576.0);
}

uint32_t FreeSecondsOf(int64_t freeBytes) {
    return static_cast<uint32_t>(static_cast<uint64_t>(freeBytes) & 0xFFFFFFFFu) / 153600u;
}
