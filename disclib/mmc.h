// MMC commands: one builder and one parser per command. Builders only set up command bytes;
// parsers take the bytes a device returned and check every length against them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "disclib/scsi.h"

namespace disclib::mmc {

namespace op {
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kFormatUnit = 0x04;
constexpr uint8_t kReadFormatCapacities = 0x23;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint8_t kPreventAllowRemoval = 0x1E;
constexpr uint8_t kReadCapacity = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kSynchronizeCache = 0x35;
constexpr uint8_t kGetConfiguration = 0x46;
constexpr uint8_t kReadSubChannel = 0x42;
constexpr uint8_t kReadTocPmaAtip = 0x43;
constexpr uint8_t kReadHeader = 0x44;
constexpr uint8_t kGetEventStatus = 0x4A;
constexpr uint8_t kReadDiscInformation = 0x51;
constexpr uint8_t kReadTrackInformation = 0x52;
constexpr uint8_t kReserveTrack = 0x53;
constexpr uint8_t kSendOpcInformation = 0x54;
constexpr uint8_t kModeSelect10 = 0x55;
constexpr uint8_t kModeSense10 = 0x5A;
constexpr uint8_t kReadBufferCapacity = 0x5C;
constexpr uint8_t kCloseTrackSession = 0x5B;
constexpr uint8_t kSendCueSheet = 0x5D;
constexpr uint8_t kBlank = 0xA1;
constexpr uint8_t kRead12 = 0xA8;
constexpr uint8_t kWrite12 = 0xAA;
constexpr uint8_t kGetPerformance = 0xAC;
constexpr uint8_t kReadDiscStructure = 0xAD;
constexpr uint8_t kSetStreaming = 0xB6;
constexpr uint8_t kSetCdSpeed = 0xBB;
constexpr uint8_t kReadCd = 0xBE;
}  // namespace op

// Profiles (current medium kinds) of GET CONFIGURATION.
namespace profile {
constexpr uint16_t kNone = 0x0000;
constexpr uint16_t kCdRom = 0x0008;
constexpr uint16_t kCdR = 0x0009;
constexpr uint16_t kCdRw = 0x000A;
constexpr uint16_t kDvdRom = 0x0010;
constexpr uint16_t kDvdR = 0x0011;
constexpr uint16_t kDvdRam = 0x0012;
constexpr uint16_t kDvdRwRestricted = 0x0013;
constexpr uint16_t kDvdRwSequential = 0x0014;
constexpr uint16_t kDvdRDlSequential = 0x0015;
constexpr uint16_t kDvdRDlJump = 0x0016;
constexpr uint16_t kDvdPlusRw = 0x001A;
constexpr uint16_t kDvdPlusR = 0x001B;
constexpr uint16_t kDdCdRom = 0x0020;
constexpr uint16_t kDdCdR = 0x0021;
constexpr uint16_t kDdCdRw = 0x0022;
constexpr uint16_t kDvdPlusRwDl = 0x002A;
constexpr uint16_t kDvdPlusRDl = 0x002B;
constexpr uint16_t kBdRom = 0x0040;
constexpr uint16_t kBdRSrm = 0x0041;
constexpr uint16_t kBdRRrm = 0x0042;
constexpr uint16_t kBdRe = 0x0043;
constexpr uint16_t kHdDvdRom = 0x0050;
constexpr uint16_t kHdDvdR = 0x0051;
constexpr uint16_t kHdDvdRam = 0x0052;
constexpr uint16_t kHdDvdRw = 0x0053;
constexpr uint16_t kHdDvdRDl = 0x0058;
constexpr uint16_t kHdDvdRwDl = 0x005A;
}  // namespace profile

// Features of GET CONFIGURATION.
namespace feature {
constexpr uint16_t kProfileList = 0x0000;
constexpr uint16_t kCore = 0x0001;
constexpr uint16_t kRemovableMedium = 0x0003;
constexpr uint16_t kRandomReadable = 0x0010;
constexpr uint16_t kMultiRead = 0x001D;
constexpr uint16_t kCdRead = 0x001E;
constexpr uint16_t kDvdRead = 0x001F;
constexpr uint16_t kRandomWritable = 0x0020;
constexpr uint16_t kIncrementalStreaming = 0x0021;
constexpr uint16_t kFormattable = 0x0023;
constexpr uint16_t kHardwareDefectManagement = 0x0024;
constexpr uint16_t kRestrictedOverwrite = 0x0026;
constexpr uint16_t kDvdPlusRw = 0x002A;
constexpr uint16_t kDvdPlusR = 0x002B;
constexpr uint16_t kCdTrackAtOnce = 0x002D;
constexpr uint16_t kCdMastering = 0x002E;
constexpr uint16_t kDvdRWrite = 0x002F;
constexpr uint16_t kCdRwMediaWrite = 0x0037;
constexpr uint16_t kBdrPseudoOverwrite = 0x0038;
constexpr uint16_t kDvdPlusRDl = 0x003B;
constexpr uint16_t kBdRead = 0x0040;
constexpr uint16_t kBdWrite = 0x0041;
constexpr uint16_t kHdDvdRead = 0x0050;
constexpr uint16_t kHdDvdWrite = 0x0051;
constexpr uint16_t kRealTimeStreaming = 0x0107;
}  // namespace feature

// CD Mastering feature, byte 4 of the descriptor.
namespace mastering {
constexpr uint8_t kSao = 0x20;
constexpr uint8_t kRawMs = 0x10;
constexpr uint8_t kRaw = 0x08;
constexpr uint8_t kTestWrite = 0x04;
constexpr uint8_t kCdRw = 0x02;
constexpr uint8_t kRw = 0x01;
}  // namespace mastering

// --- builders ---------------------------------------------------------------------------------
Cdb TestUnitReady();
Cdb Inquiry(uint8_t allocation);
Cdb GetConfiguration(uint8_t requestType, uint16_t startFeature, uint16_t allocation);
Cdb ReadTocPmaAtip(uint8_t format, bool msf, uint8_t trackOrSession, uint16_t allocation);
Cdb ReadDiscInformation(uint16_t allocation);
Cdb ReadTrackInformation(uint8_t addressType, uint32_t number, uint16_t allocation);
Cdb ModeSense10(uint8_t page, uint8_t pageControl, uint16_t allocation);
Cdb SetCdSpeed(uint16_t readKBps, uint16_t writeKBps);
Cdb GetPerformance(uint8_t type, uint8_t dataTypeBits, uint32_t startLba, uint16_t maxDescriptors);
Cdb ReadCapacity();
Cdb Read10(uint32_t lba, uint16_t blocks);
// expectedType: 0 any, 1 CD-DA, 2 mode 1, 3 mode 2 formless, 4 mode 2 form 1, 5 form 2.
Cdb ReadCd(uint32_t lba, uint32_t blocks, uint8_t expectedType, uint8_t mainChannel,
           uint8_t subChannel);

// Writing.
Cdb ModeSelect10(uint16_t parameterLength);  // page format, not saved
Cdb Write10(uint32_t lba, uint16_t blocks);
// `immediate`: the drive answers at once and writes its buffer out while TEST UNIT READY
// answers NOT READY, long write in progress.
Cdb SynchronizeCache(bool immediate = false);
Cdb SendOpcInformation(bool doOpc);
// `function`: 1 close the track `track`, 2 close the session, 5 and 6 finalize DVD+R media.
// `immediate`: the drive answers at once and closes while it answers NOT READY.
Cdb CloseTrackSession(uint8_t function, uint16_t track, bool immediate = false);
// FORMAT UNIT with a parameter list (the 4-byte header and one 8-byte format descriptor).
Cdb FormatUnit();
// The parameter list of FORMAT UNIT: the header with the immediate bit, one descriptor.
std::vector<uint8_t> FormatList(uint32_t blocks, uint8_t formatType, uint32_t parameter);
Cdb StartStopUnit(bool loadEject, bool start);
Cdb PreventAllowRemoval(bool prevent);
Cdb ReadFormatCapacities(uint16_t allocation);
// BLANK of `type` (0 the whole disc, 1 minimal), with the immediate bit.
Cdb Blank(uint8_t type, bool immediate);
Cdb ReserveTrack(uint32_t blocks);
Cdb ReadBufferCapacity(uint16_t allocation);
Cdb ReadDiscStructure(uint8_t format, uint16_t allocation);
// SET STREAMING of one performance descriptor (28 bytes).
Cdb SetStreaming(uint16_t parameterLength);
// The performance descriptor of SET STREAMING: from block 0 to `endLba`, `readKBps` and
// `writeKBps` as kilobytes a second (a size in KB per 1000 ms).
std::vector<uint8_t> StreamingDescriptor(uint32_t endLba, uint32_t readKBps, uint32_t writeKBps);
// SEND CUE SHEET of `bytes` bytes (8 a cue entry).
Cdb SendCueSheet(uint32_t bytes);

// Write parameters page (05h) fields.
namespace wp {
constexpr uint8_t kPage = 0x05;
constexpr uint8_t kPageLength = 0x32;  // bytes after the 2-byte page header
constexpr uint8_t kBufe = 0x40;        // byte 2: buffer underrun protection
constexpr uint8_t kTestWrite = 0x10;   // byte 2: the drive simulates, nothing is recorded
constexpr uint8_t kWriteTypeMask = 0x0F;
constexpr uint8_t kWriteTypeIncremental = 0;  // packet/incremental (DVD-R sequential)
constexpr uint8_t kWriteTypeTao = 1;
constexpr uint8_t kWriteTypeSao = 2;
constexpr uint8_t kWriteTypeRaw = 3;
constexpr uint8_t kMultiSessionNext = 0xC0;  // byte 3: the next session is allowed
constexpr uint8_t kMultiSessionNone = 0x00;  // byte 3: closing the session closes the disc
constexpr uint8_t kTrackModeData = 4;        // byte 3: data, recorded uninterrupted
constexpr uint8_t kTrackModeDataIncremental = 5;
constexpr uint8_t kLinkSizeValid = 0x20;  // byte 2: LS_V, byte 5 holds the link size
constexpr uint8_t kFixedPacket = 0x20;    // byte 3: FP, packets of the size in bytes 10-13
constexpr uint8_t kDvdLinkBlocks = 16;    // the link size, and fixed packet, of DVD-R media
constexpr uint8_t kTrackModeDataMask = 0x0C;  // byte 3: the data and four-channel bits
constexpr uint8_t kBlockTypeRaw = 0;          // byte 4: 2352 bytes, an audio track's samples
constexpr size_t kRawBlockBytes = 2352;
constexpr uint8_t kBlockTypeMode1 = 8;  // byte 4: 2048 bytes of user data
constexpr uint8_t kBlockTypeMode2Form1 = 10;  // CD-ROM XA: 2048 bytes of user data
// byte 4, raw writing: 2352 bytes of raw sector, then 96 bytes of raw P-W subchannel (each byte
// one bit of each of the channels P..W).
constexpr uint8_t kBlockTypeRawPw = 3;
constexpr size_t kRawPwBlockBytes = 2448;
}  // namespace wp

// Cue sheets of cue-sheet (Session-At-Once) writing: 8-byte entries of CONTROL/ADR, track,
// index, data form, SCMS and an absolute MSF address (00:00:00 is LBA -150).
namespace cue {
constexpr size_t kEntryBytes = 8;
constexpr uint8_t kDataTrackControlAdr = 0x41;  // data track, ADR 1 (position)
constexpr uint8_t kLeadOutTrack = 0xAA;
constexpr uint8_t kDataFormMode1 = 0x10;           // 2048 user bytes a block from the host
constexpr uint8_t kDataFormMode1Generated = 0x14;  // the drive generates the blocks (lead-in/out)
constexpr int32_t kPregapBlocks = 150;
// Data form bits 7-6 of the lead-in entry: 01b, the host sends the lead-in's R-W subchannel
// (CD-Text packs), 96 bytes a block, from the lead-in start up to -150.
constexpr uint8_t kSubchannelFromHost = 0x40;
constexpr size_t kLeadInTextBlockBytes = 96;
}  // namespace cue
// The cue sheet of a disc of one Mode 1 data track of `blocks` blocks after its 150-block
// pregap: lead-in, index 0 at 00:00:00, index 1 at 00:02:00, lead-out after the data.
// With `cdText`, the lead-in entry asks for the lead-in's R-W from the host.
std::vector<uint8_t> SingleDataTrackCueSheet(int32_t blocks, bool cdText = false);

// The lead-in start of a blank CD from READ TOC/PMA/ATIP format 4 (ATIP): bytes 8-10 as MSF, a
// negative LBA (97:26:66 is -11634). False when the answer is too short or not a lead-in
// address.
bool ParseAtipLeadInStart(std::span<const uint8_t> data, int32_t& lba);

// READ CD main-channel selection bits (byte 9).
namespace readcd {
constexpr uint8_t kSync = 0x80;
constexpr uint8_t kAllHeaders = 0x60;
constexpr uint8_t kUserData = 0x10;
constexpr uint8_t kEdcEcc = 0x08;
constexpr uint8_t kAllMain = kSync | kAllHeaders | kUserData | kEdcEcc;  // 2352 bytes
}  // namespace readcd

// --- parsers ----------------------------------------------------------------------------------
struct InquiryData {
    uint8_t peripheralType = 0x1F;
    std::string vendor, product, revision;
};
bool ParseInquiry(std::span<const uint8_t> data, InquiryData& out);

struct FeatureDescriptor {
    uint16_t code = 0;
    uint8_t version = 0;
    bool persistent = false;
    bool current = false;
    std::vector<uint8_t> data;  // the bytes after the 4-byte descriptor header
};
struct Configuration {
    uint16_t currentProfile = 0;
    std::vector<FeatureDescriptor> features;
    std::vector<uint16_t> profiles;  // from the profile list feature, when present

    const FeatureDescriptor* Find(uint16_t code) const;
    bool HasProfile(uint16_t p) const;
};
bool ParseConfiguration(std::span<const uint8_t> data, Configuration& out);

struct TocTrack {
    uint8_t session = 0;
    uint8_t control = 0;  // low nibble: CONTROL; high nibble: ADR
    uint8_t number = 0;
    int32_t lba = 0;
};
struct Toc {
    uint8_t firstTrack = 0;
    uint8_t lastTrack = 0;
    std::vector<TocTrack> tracks;  // without the lead-out
    int32_t leadOut = 0;
};
// Format 0, LBA addressing.
bool ParseToc(std::span<const uint8_t> data, Toc& out);

struct FullTocSession {
    uint8_t number = 0;
    int32_t leadOut = 0;
};
struct FullToc {
    std::vector<TocTrack> tracks;  // with their sessions
    std::vector<FullTocSession> sessions;
};
// Format 2 (raw TOC): track entries (POINT 01..99) and per-session lead-outs (POINT A2).
bool ParseFullToc(std::span<const uint8_t> data, FullToc& out);

struct DiscInformation {
    uint8_t discStatus = 0;        // 0 blank, 1 incomplete (appendable), 2 complete, 3 other
    uint8_t backgroundFormat = 0;  // byte 7 bits 0-1: 0 none, 1 suspended, 2 running, 3 done
    uint8_t lastSessionState = 0;  // 0 empty, 1 incomplete, 3 complete
    bool erasable = false;
    uint16_t firstTrack = 0;
    uint16_t sessions = 0;
    uint16_t firstTrackInLastSession = 0;
    uint16_t lastTrackInLastSession = 0;
};
bool ParseDiscInformation(std::span<const uint8_t> data, DiscInformation& out);

struct TrackInformation {
    uint16_t trackNumber = 0;
    uint16_t sessionNumber = 0;
    uint8_t trackMode = 0;
    uint8_t dataMode = 0;
    bool damage = false, copy = false, reserved = false, blank = false, packet = false,
         fixedPacket = false;
    bool nwaValid = false, lraValid = false;
    int32_t trackStart = 0;
    int32_t nextWritable = 0;
    int32_t freeBlocks = 0;
    int32_t trackSize = 0;
    int32_t lastRecorded = 0;
};
bool ParseTrackInformation(std::span<const uint8_t> data, TrackInformation& out);

// The page of a MODE SENSE(10) answer, after the header and block descriptors.
bool ModePage(std::span<const uint8_t> data, uint8_t page, std::span<const uint8_t>& out);

struct Capabilities {
    bool readCdR = false, readCdRw = false, readDvdRom = false, readDvdR = false,
         readDvdRam = false;
    bool writeCdR = false, writeCdRw = false, writeDvdR = false, writeDvdRam = false,
         testWrite = false;
    uint16_t maxReadSpeed = 0;
    uint16_t bufferKiB = 0;
    uint16_t currentReadSpeed = 0;
    uint16_t maxWriteSpeed = 0;
    uint16_t currentWriteSpeed = 0;  // "current write speed selected", else the old field
    std::vector<uint16_t> writeSpeeds;
};
// The capabilities page (2Ah), from a whole MODE SENSE(10) answer.
bool ParseCapabilities(std::span<const uint8_t> data, Capabilities& out);

struct WriteSpeedDescriptor {
    uint32_t endLba = 0;
    uint32_t readSpeed = 0;
    uint32_t writeSpeed = 0;
};
// GET PERFORMANCE type 03h.
bool ParseWriteSpeeds(std::span<const uint8_t> data, std::vector<WriteSpeedDescriptor>& out);
struct PerformanceDescriptor {
    uint32_t startLba = 0, startPerformance = 0, endLba = 0, endPerformance = 0;
};
// GET PERFORMANCE type 00h, nominal performance.
bool ParsePerformance(std::span<const uint8_t> data, std::vector<PerformanceDescriptor>& out);

// READ FORMAT CAPACITIES: the current (or maximum) capacity and the formats offered.
struct FormatDescriptor {
    uint32_t blocks = 0;
    uint8_t type = 0;  // the format type (bits 7-2 of byte 4)
    uint32_t parameter = 0;
};
struct FormatCapacities {
    uint32_t currentBlocks = 0;
    uint8_t currentKind = 0;  // 1 unformatted, 2 formatted, 3 no disc
    std::vector<FormatDescriptor> formats;
    const FormatDescriptor* Find(uint8_t type) const;
};
bool ParseFormatCapacities(std::span<const uint8_t> data, FormatCapacities& out);

struct Capacity {
    uint32_t lastLba = 0;
    uint32_t blockLength = 0;
};
bool ParseCapacity(std::span<const uint8_t> data, Capacity& out);

// Disc type code of the library for a current profile.
int32_t DiscTypeForProfile(uint16_t profile);

}  // namespace disclib::mmc
