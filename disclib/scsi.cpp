/*
 * Works out command block lengths and turns SCSI sense data into one fixed shape and a readable
 * line. Sense::Decode stores device sense as fixed-format bytes and uses Make to rebuild
 * descriptor-format sense in that shape. DescribeSense turns key/ASC/ASCQ into the text that error
 * messages carry. The base Transport refuses file-sourced data for transports that keep the
 * default.
 */
#include "disclib/scsi.h"

#include <algorithm>
#include <cstdio>

namespace disclib {

uint8_t CdbLengthForOpcode(uint8_t opcode) {
    // The group is the opcode's top three bits: 0x28 >> 5 = 1 gives 10 bytes, and 0xA8 >> 5 = 5
    // gives 12. Groups 3, 6 and 7 give 0.
    switch (opcode >> 5) {
        case 0:
            return 6;
        case 1:
        case 2:
            return 10;
        case 4:
            return 16;
        case 5:
            return 12;
        default:
            return 0;
    }
}

Sense Sense::Decode(std::span<const uint8_t> data) {
    Sense s;
    if (data.empty()) {
        return s;
    }
    // The top bit is masked off, so 0xF0 reads as fixed format just as 0x70 does.
    const uint8_t code = data[0] & 0x7F;
    if (code == 0x70 || code == 0x71) {
        // At most 18 bytes are stored, but key, ASC and ASCQ are read from the data itself. Short
        // data leaves fields at zero: 8 bytes give the key but zero ASC and ASCQ.
        const size_t n = std::min(data.size(), s.raw.size());
        std::copy_n(data.begin(), n, s.raw.begin());
        s.length = static_cast<uint8_t>(n);
        s.key = data.size() > 2 ? data[2] & 0x0F : 0;
        s.asc = data.size() > 12 ? data[12] : 0;
        s.ascq = data.size() > 13 ? data[13] : 0;
    } else if (code == 0x72 || code == 0x73) {
        // Descriptor format: rebuilt as fixed format so callers see one shape.
        const uint8_t key = data.size() > 1 ? data[1] & 0x0F : 0;
        const uint8_t asc = data.size() > 2 ? data[2] : 0;
        const uint8_t ascq = data.size() > 3 ? data[3] : 0;
        // Only key, ASC and ASCQ survive the rebuild; the descriptors themselves are dropped.
        s = Make(key, asc, ascq);
    } else {
        // In an unknown format the key, ASC and ASCQ stay zero, so Packed() returns 0 even though
        // raw holds the bytes.
        const size_t n = std::min(data.size(), s.raw.size());
        std::copy_n(data.begin(), n, s.raw.begin());
        s.length = static_cast<uint8_t>(n);
    }
    return s;
}

Sense Sense::Make(uint8_t key, uint8_t asc, uint8_t ascq) {
    Sense s;
    s.key = key;
    s.asc = asc;
    s.ascq = ascq;
    s.raw[0] = 0x70;
    s.raw[2] = key;
    // Eight header bytes plus these 10 make up the 18 bytes of length.
    s.raw[7] = 10;  // additional sense length
    s.raw[12] = asc;
    s.raw[13] = ascq;
    s.length = 18;
    return s;
}

namespace {

const char* KeyName(uint8_t key) {
    static constexpr const char* kNames[16] = {
        "NO SENSE",       "RECOVERED ERROR", "NOT READY",      "MEDIUM ERROR",
        "HARDWARE ERROR", "ILLEGAL REQUEST", "UNIT ATTENTION", "DATA PROTECT",
        "BLANK CHECK",    "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
        "EQUAL",          "VOLUME OVERFLOW", "MISCOMPARE",     "COMPLETED"};
    // The mask keeps the index within the 16 names, whatever key the caller passes.
    return kNames[key & 0x0F];
}

struct AscName {
    uint8_t asc, ascq;
    const char* text;
};

// Entries are looked up by the exact ASC and ASCQ pair; a pair that is not listed is described by
// its key alone.
constexpr AscName kAscNames[] = {
    {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
    {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
    {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x04, 0x04, "LOGICAL UNIT NOT READY, FORMAT IN PROGRESS"},
    {0x04, 0x07, "LOGICAL UNIT NOT READY, OPERATION IN PROGRESS"},
    {0x04, 0x08, "LOGICAL UNIT NOT READY, LONG WRITE IN PROGRESS"},
    {0x0C, 0x00, "WRITE ERROR"},
    {0x11, 0x00, "UNRECOVERED READ ERROR"},
    {0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
    {0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
    {0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
    {0x21, 0x02, "INVALID ADDRESS FOR WRITE"},
    {0x24, 0x00, "INVALID FIELD IN CDB"},
    {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
    {0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
    {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
    {0x2C, 0x00, "COMMAND SEQUENCE ERROR"},
    {0x30, 0x00, "INCOMPATIBLE MEDIUM INSTALLED"},
    {0x30, 0x05, "CANNOT WRITE MEDIUM, INCOMPATIBLE FORMAT"},
    {0x39, 0x00, "SAVING PARAMETERS NOT SUPPORTED"},
    {0x3A, 0x00, "MEDIUM NOT PRESENT"},
    {0x64, 0x00, "ILLEGAL MODE FOR THIS TRACK"},
    {0x72, 0x00, "SESSION FIXATION ERROR"},
    {0x73, 0x00, "CD CONTROL ERROR"},
    {0x73, 0x03, "POWER CALIBRATION AREA ERROR"},
};

}  // namespace

std::string DescribeSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    const char* text = nullptr;
    for (const AscName& n : kAscNames) {
        if (n.asc == asc && n.ascq == ascq) {
            text = n.text;
            break;
        }
    }
    // snprintf truncates a longer line instead of writing past the buffer.
    char buf[160];
    if (text != nullptr) {
        // For example, key 2 with 3A/00 gives "NOT READY, MEDIUM NOT PRESENT (2/3A/00)".
        std::snprintf(buf, sizeof buf, "%s, %s (%X/%02X/%02X)", KeyName(key), text, key, asc, ascq);
    } else {
        // An unlisted pair, such as key 3 with 0C/02, gives "MEDIUM ERROR (3/0C/02)".
        std::snprintf(buf, sizeof buf, "%s (%X/%02X/%02X)", KeyName(key), key, asc, ascq);
    }
    return buf;
}

// This is the default for transports whose TakesFileData() stays false: it fails as a transport
// error and sends nothing.
CommandResult Transport::ExecuteFromFile(const Cdb&, const FileRegion&, uint32_t) {
    CommandResult r;
    r.transport = TransportStatus::Error;
    r.transportMessage = "this transport takes no data from files";
    return r;
}

}  // namespace disclib
