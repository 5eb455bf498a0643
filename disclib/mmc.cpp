/*
 * Builds MMC command descriptor blocks and parameter lists, and parses drive responses into plain
 * structures. Every builder starts from Make, which stamps the opcode and its CDB length, then
 * packs fields big-endian at fixed byte offsets. Each parser that reads a length header first
 * clips the buffer with Declared, so fields come only from bytes that were both sent and declared.
 * Most parsers reset their output before any check, so a false return leaves defaults rather than
 * stale values; ParseInquiry and ParseCapacity instead leave out untouched.
 */
#include "disclib/mmc.h"

#include <algorithm>

#include "device/disc_library.h"
#include "disclib/bytes.h"

namespace disclib::mmc {

namespace {

// The CDB length comes from CdbLengthForOpcode for the given opcode, so every builder gets a
// matching length.
Cdb Make(uint8_t opcode) {
    Cdb c;
    c.bytes[0] = opcode;
    c.length = CdbLengthForOpcode(opcode);
    return c;
}

// The bytes a response really holds: what the device sent, cut to what its own length field
// says when that is shorter.
std::span<const uint8_t> Declared(std::span<const uint8_t> data, size_t declared) {
    // For a 40-byte buffer whose header declares 20 bytes, this keeps 20; a declared 60 keeps all
    // 40.
    return data.first(std::min(data.size(), declared));
}

}  // namespace

Cdb TestUnitReady() {
    return Make(op::kTestUnitReady);
}

Cdb Inquiry(uint8_t allocation) {
    Cdb c = Make(op::kInquiry);
    // The allocation length is a single byte here, so at most 255 bytes of inquiry data can be
    // requested.
    c.bytes[4] = allocation;
    return c;
}

Cdb GetConfiguration(uint8_t requestType, uint16_t startFeature, uint16_t allocation) {
    Cdb c = Make(op::kGetConfiguration);
    // Only the low two bits of requestType are kept; the start feature goes at bytes 2-3 and the
    // allocation at 7-8.
    c.bytes[1] = requestType & 0x03;
    PutBe16(&c.bytes[2], startFeature);
    PutBe16(&c.bytes[7], allocation);
    return c;
}

Cdb ReadTocPmaAtip(uint8_t format, bool msf, uint8_t trackOrSession, uint16_t allocation) {
    Cdb c = Make(op::kReadTocPmaAtip);
    // msf sets bit 1 of byte 1, format keeps its low four bits, and trackOrSession goes at byte 6.
    c.bytes[1] = msf ? 0x02 : 0x00;
    c.bytes[2] = format & 0x0F;
    c.bytes[6] = trackOrSession;
    PutBe16(&c.bytes[7], allocation);
    return c;
}

Cdb ReadDiscInformation(uint16_t allocation) {
    Cdb c = Make(op::kReadDiscInformation);
    PutBe16(&c.bytes[7], allocation);
    return c;
}

Cdb ReadTrackInformation(uint8_t addressType, uint32_t number, uint16_t allocation) {
    Cdb c = Make(op::kReadTrackInformation);
    // addressType keeps two bits; the 32-bit number fills bytes 2-5.
    c.bytes[1] = addressType & 0x03;
    PutBe32(&c.bytes[2], number);
    PutBe16(&c.bytes[7], allocation);
    return c;
}

Cdb ModeSense10(uint8_t page, uint8_t pageControl, uint16_t allocation) {
    Cdb c = Make(op::kModeSense10);
    c.bytes[1] = 0x08;  // no block descriptors
    // Page control takes the top two bits of byte 2 and the page code the low six; page 0x2A with
    // control 0 gives 0x2A.
    c.bytes[2] = static_cast<uint8_t>(((pageControl & 0x03) << 6) | (page & 0x3F));
    PutBe16(&c.bytes[7], allocation);
    return c;
}

Cdb SetCdSpeed(uint16_t readKBps, uint16_t writeKBps) {
    Cdb c = Make(op::kSetCdSpeed);
    // The read speed goes at bytes 2-3 and the write speed at 4-5, each as a big-endian 16-bit
    // value.
    PutBe16(&c.bytes[2], readKBps);
    PutBe16(&c.bytes[4], writeKBps);
    return c;
}

Cdb GetPerformance(uint8_t type, uint8_t dataTypeBits, uint32_t startLba, uint16_t maxDescriptors) {
    Cdb c = Make(op::kGetPerformance);
    // Only five data type bits are kept; the descriptor count fills bytes 8-9 and the type goes
    // last, at byte 10.
    c.bytes[1] = dataTypeBits & 0x1F;
    PutBe32(&c.bytes[2], startLba);
    PutBe16(&c.bytes[8], maxDescriptors);
    c.bytes[10] = type;
    return c;
}

Cdb ReadCapacity() {
    return Make(op::kReadCapacity);
}

// The LBA goes at bytes 2-5 and the block count at 7-8; Write10 uses the same layout.
Cdb Read10(uint32_t lba, uint16_t blocks) {
    Cdb c = Make(op::kRead10);
    PutBe32(&c.bytes[2], lba);
    PutBe16(&c.bytes[7], blocks);
    return c;
}

Cdb ModeSelect10(uint16_t parameterLength) {
    Cdb c = Make(op::kModeSelect10);
    c.bytes[1] = 0x10;  // page format
    // parameterLength tells the drive how many bytes of mode data follow the command.
    PutBe16(&c.bytes[7], parameterLength);
    return c;
}

Cdb Write10(uint32_t lba, uint16_t blocks) {
    Cdb c = Make(op::kWrite10);
    PutBe32(&c.bytes[2], lba);
    PutBe16(&c.bytes[7], blocks);
    return c;
}

Cdb SynchronizeCache(bool immediate) {
    Cdb c = Make(op::kSynchronizeCache);
    // immediate sets bit 1 of byte 1.
    c.bytes[1] = immediate ? 0x02 : 0x00;
    return c;
}

Cdb SendCueSheet(uint32_t bytes) {
    Cdb c = Make(op::kSendCueSheet);
    // The cue sheet length is a 24-bit field at bytes 6-8, so any bits of bytes above bit 23 are
    // dropped.
    c.bytes[6] = static_cast<uint8_t>(bytes >> 16);
    c.bytes[7] = static_cast<uint8_t>(bytes >> 8);
    c.bytes[8] = static_cast<uint8_t>(bytes);
    return c;
}

// Builds four 8-byte entries (32 bytes) for one data track: a lead-in entry, the track's pregap at
// -kPregapBlocks, index 1 at LBA 0, and the lead-out at blocks.
std::vector<uint8_t> SingleDataTrackCueSheet(int32_t blocks, bool cdText) {
    struct Entry {
        uint8_t track, index, form;
        int32_t lba;
    };
    // cdText adds kSubchannelFromHost to the first entry's form byte only; the other three entries
    // never carry it.
    const Entry entries[] = {
        {0x00, 0x00,
         static_cast<uint8_t>(cue::kDataFormMode1Generated |
                              (cdText ? cue::kSubchannelFromHost : 0)),
         -cue::kPregapBlocks},
        {0x01, 0x00, cue::kDataFormMode1, -cue::kPregapBlocks},
        {0x01, 0x01, cue::kDataFormMode1, 0},
        {cue::kLeadOutTrack, 0x01, cue::kDataFormMode1Generated, blocks},
    };
    std::vector<uint8_t> sheet;
    for (const Entry& e : entries) {
        uint8_t msf[3];
        // Each entry is laid out as control/ADR, track, index, form, a zero byte, then the three
        // MSF bytes from LbaToMsf.
        LbaToMsf(e.lba, msf);
        sheet.insert(sheet.end(), {cue::kDataTrackControlAdr, e.track, e.index, e.form, 0x00,
                                   msf[0], msf[1], msf[2]});
    }
    return sheet;
}

bool ParseAtipLeadInStart(std::span<const uint8_t> data, int32_t& lba) {
    // Needs 12 bytes both in the buffer and in the length field, which counts only the bytes after
    // its own two, hence the +2.
    if (data.size() < 12 || Be16(&data[0]) + 2u < 12u) {
        return false;
    }
    const uint8_t m = data[8], s = data[9], f = data[10];
    // Only minutes 90-99 with in-range seconds and frames are accepted; anything else is rejected
    // before conversion.
    if (m < 90 || m > 99 || s > 59 || f > 74) {
        return false;
    }
    lba = MsfToLba(m, s, f);
    // lba is written even when false is returned because the start does not fall before the
    // pregap.
    return lba < -cue::kPregapBlocks;
}

Cdb SendOpcInformation(bool doOpc) {
    Cdb c = Make(op::kSendOpcInformation);
    // doOpc sets bit 0 of byte 1.
    c.bytes[1] = doOpc ? 0x01 : 0x00;
    return c;
}

Cdb CloseTrackSession(uint8_t function, uint16_t track, bool immediate) {
    Cdb c = Make(op::kCloseTrackSession);
    c.bytes[1] = immediate ? 0x01 : 0x00;
    // immediate is bit 0 of byte 1, function keeps three bits in byte 2, and the track number goes
    // at bytes 4-5.
    c.bytes[2] = function & 0x07;
    PutBe16(&c.bytes[4], track);
    return c;
}

Cdb FormatUnit() {
    Cdb c = Make(op::kFormatUnit);
    c.bytes[1] = 0x11;  // a parameter list follows; format code 1
    return c;
}

std::vector<uint8_t> FormatList(uint32_t blocks, uint8_t formatType, uint32_t parameter) {
    std::vector<uint8_t> list{0x00, 0x02, 0x00, 0x08};  // immediate; one 8-byte descriptor
    // The list is 12 bytes: the 4-byte header, then a descriptor with the block count at 4-7, the
    // format type in the top six bits of byte 8 and a 24-bit parameter at 9-11.
    list.resize(12, 0);
    PutBe32(&list[4], blocks);
    // The shift leaves the low two bits of byte 8 zero; a formatType above 63 loses its top bits
    // in the cast.
    list[8] = static_cast<uint8_t>(formatType << 2);
    PutBe24(&list[9], parameter);
    return list;
}

Cdb PreventAllowRemoval(bool prevent) {
    Cdb c = Make(op::kPreventAllowRemoval);
    // prevent sets bit 0 of byte 4.
    c.bytes[4] = prevent ? 0x01 : 0x00;
    return c;
}

Cdb ReadFormatCapacities(uint16_t allocation) {
    Cdb c = Make(op::kReadFormatCapacities);
    PutBe16(&c.bytes[7], allocation);
    return c;
}

Cdb Blank(uint8_t type, bool immediate) {
    Cdb c = Make(op::kBlank);
    // Bit 4 of byte 1 is immediate and the low three bits are the type; type 1 with immediate
    // gives 0x11.
    c.bytes[1] = static_cast<uint8_t>((immediate ? 0x10 : 0x00) | (type & 0x07));
    return c;
}

Cdb ReserveTrack(uint32_t blocks) {
    Cdb c = Make(op::kReserveTrack);
    // The block count is a 32-bit value at bytes 5-8.
    PutBe32(&c.bytes[5], blocks);
    return c;
}

Cdb ReadBufferCapacity(uint16_t allocation) {
    Cdb c = Make(op::kReadBufferCapacity);
    PutBe16(&c.bytes[7], allocation);
    return c;
}

Cdb ReadDiscStructure(uint8_t format, uint16_t allocation) {
    Cdb c = Make(op::kReadDiscStructure);
    // format goes at byte 7 and the allocation at bytes 8-9.
    c.bytes[7] = format;
    PutBe16(&c.bytes[8], allocation);
    return c;
}

Cdb SetStreaming(uint16_t parameterLength) {
    Cdb c = Make(op::kSetStreaming);
    // The parameter length sits at bytes 9-10.
    PutBe16(&c.bytes[9], parameterLength);
    return c;
}

std::vector<uint8_t> StreamingDescriptor(uint32_t endLba, uint32_t readKBps, uint32_t writeKBps) {
    // Bytes 0-7 stay zero; the end LBA is at 8, the read amount and time at 12 and 16, and the
    // write amount and time at 20 and 24, with both times fixed at 1000.
    std::vector<uint8_t> d(28, 0);
    PutBe32(&d[8], endLba);
    PutBe32(&d[12], readKBps);
    PutBe32(&d[16], 1000);
    PutBe32(&d[20], writeKBps);
    PutBe32(&d[24], 1000);
    return d;
}

Cdb StartStopUnit(bool loadEject, bool start) {
    Cdb c = Make(op::kStartStopUnit);
    // loadEject sets bit 1 and start sets bit 0 of byte 4; both true gives 0x03.
    c.bytes[4] = static_cast<uint8_t>((loadEject ? 0x02 : 0x00) | (start ? 0x01 : 0x00));
    return c;
}

Cdb ReadCd(uint32_t lba, uint32_t blocks, uint8_t expectedType, uint8_t mainChannel,
           uint8_t subChannel) {
    Cdb c = Make(op::kReadCd);
    // The expected sector type fills bits 2-4 of byte 1; type 2 gives 0x08.
    c.bytes[1] = static_cast<uint8_t>((expectedType & 0x07) << 2);
    PutBe32(&c.bytes[2], lba);
    // The block count fills only 24 bits at bytes 6-8, and subChannel keeps its low three bits in
    // byte 10.
    PutBe24(&c.bytes[6], blocks);
    c.bytes[9] = mainChannel;
    c.bytes[10] = subChannel & 0x07;
    return c;
}

bool ParseInquiry(std::span<const uint8_t> data, InquiryData& out) {
    // Vendor, product and revision all lie within the first 36 bytes, so shorter data is refused
    // and out is left as it was.
    if (data.size() < 36) {
        return false;
    }
    // The three trims share scratch; each result becomes a std::string before the next call reuses
    // the buffer.
    char scratch[16];
    out.peripheralType = data[0] & 0x1F;
    out.vendor = std::string(TrimScsiText(data.subspan(8, 8), scratch));
    out.product = std::string(TrimScsiText(data.subspan(16, 16), scratch));
    out.revision = std::string(TrimScsiText(data.subspan(32, 4), scratch));
    return true;
}

const FeatureDescriptor* Configuration::Find(uint16_t code) const {
    // Returns the first descriptor with that code, or nullptr; the pointer stays valid only while
    // features is unchanged.
    for (const FeatureDescriptor& f : features) {
        if (f.code == code) {
            return &f;
        }
    }
    return nullptr;
}

bool Configuration::HasProfile(uint16_t p) const {
    return std::find(profiles.begin(), profiles.end(), p) != profiles.end();
}

bool ParseConfiguration(std::span<const uint8_t> data, Configuration& out) {
    out = Configuration{};
    if (data.size() < 8) {
        return false;
    }
    // The 4-byte length field counts only the bytes after itself, so 4 is added; a declared 0x1C
    // keeps 32 bytes.
    data = Declared(data, size_t{Be32(data.data())} + 4);
    if (data.size() < 8) {
        return false;
    }
    // Bytes 6-7 hold the current profile, and feature descriptors start at byte 8.
    out.currentProfile = Be16(&data[6]);
    size_t pos = 8;
    // A descriptor cut off by the allocation length is dropped, not guessed at.
    while (pos + 4 <= data.size()) {
        FeatureDescriptor f;
        f.code = Be16(&data[pos]);
        // Byte 2 packs the version in bits 2-5, persistent in bit 1 and current in bit 0; 0x0B
        // reads as version 2, persistent and current.
        f.version = (data[pos + 2] >> 2) & 0x0F;
        f.persistent = (data[pos + 2] & 0x02) != 0;
        f.current = (data[pos + 2] & 0x01) != 0;
        // Byte 3 counts only the feature data after the descriptor's 4-byte header.
        const size_t len = data[pos + 3];
        if (pos + 4 + len > data.size()) {
            break;
        }
        f.data.assign(data.begin() + static_cast<ptrdiff_t>(pos + 4),
                      data.begin() + static_cast<ptrdiff_t>(pos + 4 + len));
        if (f.code == feature::kProfileList) {
            // Each profile entry is 4 bytes with the profile number in its first two; 8 data bytes
            // give two profiles, and a trailing partial entry is ignored.
            for (size_t i = 0; i + 4 <= f.data.size(); i += 4) {
                out.profiles.push_back(Be16(&f.data[i]));
            }
        }
        out.features.push_back(std::move(f));
        pos += 4 + len;
    }
    // Returns true even when no descriptor fit, as long as the 8-byte header did.
    return true;
}

bool ParseToc(std::span<const uint8_t> data, Toc& out) {
    out = Toc{};
    if (data.size() < 4) {
        return false;
    }
    // The 2-byte length excludes itself; a declared 0x12 keeps 20 bytes, the header plus two
    // 8-byte descriptors.
    data = Declared(data, size_t{Be16(data.data())} + 2);
    if (data.size() < 4) {
        return false;
    }
    out.firstTrack = data[2];
    out.lastTrack = data[3];
    bool haveLeadOut = false;
    for (size_t pos = 4; pos + 8 <= data.size(); pos += 8) {
        TocTrack t;
        t.control = data[pos + 1];
        t.number = data[pos + 2];
        // The address is reinterpreted as signed, so values above 0x7FFFFFFF become negative.
        t.lba = static_cast<int32_t>(Be32(&data[pos + 4]));
        // Track number 0xAA marks the lead-out and ends the walk, so any descriptors after it are
        // ignored.
        if (t.number == 0xAA) {
            out.leadOut = t.lba;
            haveLeadOut = true;
            break;
        }
        // Only track numbers 1-99 are accepted; any other number fails the whole parse.
        if (t.number == 0 || t.number > 99) {
            return false;
        }
        if (!out.tracks.empty() && t.lba < out.tracks.back().lba) {
            return false;  // addresses must rise; anything else is a garbled answer
        }
        out.tracks.push_back(t);
    }
    // Success needs a lead-out that is not before the last track; a listing holding only the
    // lead-out passes with no tracks.
    return haveLeadOut && (out.tracks.empty() || out.leadOut >= out.tracks.back().lba);
}

bool ParseFullToc(std::span<const uint8_t> data, FullToc& out) {
    out = FullToc{};
    if (data.size() < 4) {
        return false;
    }
    data = Declared(data, size_t{Be16(data.data())} + 2);
    // The loop condition alone keeps each 11-byte descriptor inside the clipped bytes.
    for (size_t pos = 4; pos + 11 <= data.size(); pos += 11) {
        const uint8_t* d = &data[pos];
        // ADR is the top nibble of byte 1; every descriptor whose ADR is not 1 is skipped.
        const uint8_t adr = d[1] >> 4;
        if (adr != 1) {
            continue;
        }
        const uint8_t point = d[3];
        // Bytes 8-10 are read as minutes, seconds and frames.
        const int32_t lba = MsfToLba(d[8], d[9], d[10]);
        // Points 1-99 become tracks and point 0xA2 becomes a session entry; every other point is
        // dropped.
        if (point >= 1 && point <= 99) {
            out.tracks.push_back(TocTrack{d[0], d[1], point, lba});
        } else if (point == 0xA2) {
            out.sessions.push_back(FullTocSession{d[0], lba});
        }
    }
    // Sorting by number puts tracks in order whatever order their descriptors came in.
    std::sort(out.tracks.begin(), out.tracks.end(),
              [](const TocTrack& a, const TocTrack& b) { return a.number < b.number; });
    // Success depends only on finding at least one session entry, even with no tracks.
    return !out.sessions.empty();
}

bool ParseDiscInformation(std::span<const uint8_t> data, DiscInformation& out) {
    out = DiscInformation{};
    if (data.size() < 7) {
        return false;
    }
    data = Declared(data, size_t{Be16(data.data())} + 2);
    if (data.size() < 7) {
        return false;
    }
    // Byte 2 packs erasable in bit 4, the last session state in bits 2-3 and the disc status in
    // bits 0-1.
    out.erasable = (data[2] & 0x10) != 0;
    out.lastSessionState = (data[2] >> 2) & 0x03;
    out.discStatus = data[2] & 0x03;
    out.firstTrack = data[3];
    out.sessions = data[4];
    out.firstTrackInLastSession = data[5];
    out.lastTrackInLastSession = data[6];
    // Byte 7 is optional; backgroundFormat keeps its default when only 7 bytes remain.
    if (data.size() >= 8) {
        out.backgroundFormat = data[7] & 0x03;
    }
    if (data.size() >= 12) {
        // Bytes 9-11 supply the high bytes of the session and track numbers; a low byte of 0x02
        // with a high byte of 0x01 gives 258.
        out.sessions = static_cast<uint16_t>(out.sessions | (data[9] << 8));
        out.firstTrackInLastSession =
            static_cast<uint16_t>(out.firstTrackInLastSession | (data[10] << 8));
        out.lastTrackInLastSession =
            static_cast<uint16_t>(out.lastTrackInLastSession | (data[11] << 8));
    }
    return true;
}

bool ParseTrackInformation(std::span<const uint8_t> data, TrackInformation& out) {
    out = TrackInformation{};
    // 28 bytes cover every field up to the track size.
    if (data.size() < 28) {
        return false;
    }
    data = Declared(data, size_t{Be16(data.data())} + 2);
    if (data.size() < 28) {
        return false;
    }
    out.trackNumber = data[2];
    out.sessionNumber = data[3];
    out.damage = (data[5] & 0x20) != 0;
    out.copy = (data[5] & 0x10) != 0;
    out.trackMode = data[5] & 0x0F;
    out.reserved = (data[6] & 0x80) != 0;
    out.blank = (data[6] & 0x40) != 0;
    out.packet = (data[6] & 0x20) != 0;
    out.fixedPacket = (data[6] & 0x10) != 0;
    out.dataMode = data[6] & 0x0F;
    out.lraValid = (data[7] & 0x02) != 0;
    out.nwaValid = (data[7] & 0x01) != 0;
    // Bytes 20-23 are not read.
    out.trackStart = static_cast<int32_t>(Be32(&data[8]));
    out.nextWritable = static_cast<int32_t>(Be32(&data[12]));
    out.freeBlocks = static_cast<int32_t>(Be32(&data[16]));
    out.trackSize = static_cast<int32_t>(Be32(&data[24]));
    // lastRecorded needs 32 bytes and the high bytes of the track and session numbers need 34;
    // shorter answers keep the defaults and the low bytes.
    if (data.size() >= 32) {
        out.lastRecorded = static_cast<int32_t>(Be32(&data[28]));
    }
    if (data.size() >= 34) {
        out.trackNumber = static_cast<uint16_t>(out.trackNumber | (data[32] << 8));
        out.sessionNumber = static_cast<uint16_t>(out.sessionNumber | (data[33] << 8));
    }
    return true;
}

bool ModePage(std::span<const uint8_t> data, uint8_t page, std::span<const uint8_t>& out) {
    if (data.size() < 8) {
        return false;
    }
    data = Declared(data, size_t{Be16(data.data())} + 2);
    if (data.size() < 8) {
        return false;  // the header's own length leaves no room for the block descriptors' length
    }
    // Bytes 6-7 give the block descriptor length; the page follows the 8-byte header and those
    // descriptors, so a length of 0 puts it at byte 8.
    const size_t start = 8 + size_t{Be16(&data[6])};
    // The page's two header bytes must be present, and its code, in the low six bits, must match.
    if (start + 2 > data.size() || (data[start] & 0x3F) != page) {
        return false;
    }
    // The length byte excludes the two header bytes; a page cut short is returned clipped rather
    // than refused, so callers must check its size.
    const size_t len = size_t{data[start + 1]} + 2;
    out = data.subspan(start, std::min(len, data.size() - start));
    return true;
}

bool ParseCapabilities(std::span<const uint8_t> data, Capabilities& out) {
    out = Capabilities{};
    std::span<const uint8_t> p;
    // The page must hold at least 22 bytes, enough for every field up to the current write speed.
    if (!ModePage(data, 0x2A, p) || p.size() < 22) {
        return false;
    }
    out.readDvdRam = (p[2] & 0x20) != 0;
    out.readDvdR = (p[2] & 0x10) != 0;
    out.readDvdRom = (p[2] & 0x08) != 0;
    out.readCdRw = (p[2] & 0x02) != 0;
    out.readCdR = (p[2] & 0x01) != 0;
    out.writeDvdRam = (p[3] & 0x20) != 0;
    out.writeDvdR = (p[3] & 0x10) != 0;
    out.testWrite = (p[3] & 0x04) != 0;
    out.writeCdRw = (p[3] & 0x02) != 0;
    out.writeCdR = (p[3] & 0x01) != 0;
    out.maxReadSpeed = Be16(&p[8]);
    out.bufferKiB = Be16(&p[12]);
    out.currentReadSpeed = Be16(&p[14]);
    out.maxWriteSpeed = Be16(&p[18]);
    out.currentWriteSpeed = Be16(&p[20]);
    // Bytes 28-29 replace currentWriteSpeed only when nonzero; bytes 30-31 count the 4-byte speed
    // entries that start at byte 32.
    if (p.size() >= 32) {
        const uint16_t selected = Be16(&p[28]);
        if (selected != 0) {
            out.currentWriteSpeed = selected;
        }
        const size_t count = Be16(&p[30]);
        // Stops at the stated count or the page end, whichever comes first; a count of 3 in a
        // 40-byte page reads two speeds, from bytes 34 and 38.
        for (size_t i = 0; i < count && 32 + i * 4 + 4 <= p.size(); ++i) {
            out.writeSpeeds.push_back(Be16(&p[32 + i * 4 + 2]));
        }
    }
    return true;
}

bool ParseWriteSpeeds(std::span<const uint8_t> data, std::vector<WriteSpeedDescriptor>& out) {
    out.clear();
    if (data.size() < 8) {
        return false;
    }
    // Descriptors are 16 bytes starting at byte 8, and the first 4 bytes of each are not read.
    data = Declared(data, size_t{Be32(data.data())} + 4);
    for (size_t pos = 8; pos + 16 <= data.size(); pos += 16) {
        out.push_back({Be32(&data[pos + 4]), Be32(&data[pos + 8]), Be32(&data[pos + 12])});
    }
    // Returns true with an empty list when the header is present but no full descriptor follows.
    return true;
}

bool ParsePerformance(std::span<const uint8_t> data, std::vector<PerformanceDescriptor>& out) {
    out.clear();
    if (data.size() < 8) {
        return false;
    }
    data = Declared(data, size_t{Be32(data.data())} + 4);
    // Uses the same layout as ParseWriteSpeeds, but keeps all four 32-bit words of each
    // descriptor.
    for (size_t pos = 8; pos + 16 <= data.size(); pos += 16) {
        out.push_back(
            {Be32(&data[pos]), Be32(&data[pos + 4]), Be32(&data[pos + 8]), Be32(&data[pos + 12])});
    }
    return true;
}

const FormatDescriptor* FormatCapacities::Find(uint8_t type) const {
    // Returns the first format of that type, or nullptr.
    for (const FormatDescriptor& f : formats) {
        if (f.type == type) {
            return &f;
        }
    }
    return nullptr;
}

bool ParseFormatCapacities(std::span<const uint8_t> data, FormatCapacities& out) {
    out = FormatCapacities{};
    if (data.size() < 12) {
        return false;
    }
    // Only byte 3 holds the list length, excluding the 4-byte header; a value of 16 keeps 20
    // bytes, the current descriptor plus one more.
    data = Declared(data, size_t{data[3]} + 4);
    if (data.size() < 12) {
        return false;
    }
    // The current descriptor at bytes 4-11 gives the block count and, in the low two bits of byte
    // 8, its kind.
    out.currentBlocks = Be32(&data[4]);
    out.currentKind = data[8] & 0x03;
    for (size_t at = 12; at + 8 <= data.size(); at += 8) {
        // Each later 8-byte descriptor holds the block count, the type from the top six bits of
        // its byte 4 and a 24-bit parameter.
        out.formats.push_back(
            {Be32(&data[at]), static_cast<uint8_t>(data[at + 4] >> 2), Be24(&data[at + 5])});
    }
    return true;
}

bool ParseCapacity(std::span<const uint8_t> data, Capacity& out) {
    // There is no length header here; fewer than 8 bytes returns false and leaves out as it was.
    if (data.size() < 8) {
        return false;
    }
    out.lastLba = Be32(&data[0]);
    out.blockLength = Be32(&data[4]);
    return true;
}

// Several profiles collapse into one type, such as kBdRSrm and kBdRRrm both giving kDiscTypeBdR;
// any unlisted profile gives kDiscTypeUnknown.
int32_t DiscTypeForProfile(uint16_t p) {
    switch (p) {
        case profile::kNone:
            return kDiscTypeNoDisc;
        case profile::kCdRom:
            return kDiscTypeCdRom;
        case profile::kCdR:
            return kDiscTypeCdR;
        case profile::kCdRw:
            return kDiscTypeCdRw;
        case profile::kDvdRom:
            return kDiscTypeDvdRom;
        case profile::kDvdR:
            return kDiscTypeDvdR;
        case profile::kDvdRam:
            return kDiscTypeDvdRam;
        case profile::kDvdRwRestricted:
            return kDiscTypeDvdRwRestricted;
        case profile::kDvdRwSequential:
            return kDiscTypeDvdRwSequential;
        case profile::kDvdRDlSequential:
        case profile::kDvdRDlJump:
            return kDiscTypeDvdRDl;
        case profile::kDvdPlusRw:
        case profile::kDvdPlusRwDl:
            return kDiscTypeDvdPlusRw;
        case profile::kDvdPlusR:
            return kDiscTypeDvdPlusR;
        case profile::kDdCdRom:
            return kDiscTypeDdCdRom;
        case profile::kDdCdR:
            return kDiscTypeDdCdR;
        case profile::kDdCdRw:
            return kDiscTypeDdCdRw;
        case profile::kDvdPlusRDl:
            return kDiscTypeDvdPlusRDl;
        case profile::kBdRom:
            return kDiscTypeBdRom;
        case profile::kBdRSrm:
        case profile::kBdRRrm:
            return kDiscTypeBdR;
        case profile::kBdRe:
            return kDiscTypeBdRe;
        case profile::kHdDvdRom:
            return kDiscTypeHdDvdRom;
        case profile::kHdDvdR:
        case profile::kHdDvdRDl:
            return kDiscTypeHdDvdR;
        case profile::kHdDvdRw:
        case profile::kHdDvdRwDl:
            return kDiscTypeHdDvdRw;
        default:
            return kDiscTypeUnknown;
    }
}

}  // namespace disclib::mmc
