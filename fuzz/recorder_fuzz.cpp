// The virtual recorder's command stream. The input's first byte chooses the drive: a CD writer
// with a blank CD-R or CD-RW, a DVD writer with a blank DVD+R or DVD-R, a CD writer holding a
// pressed mixed-mode CD (a data track, then audio), or a CD writer with no disc (0-5); the same
// with one of three sets of faults a description may give (6-23, see MakeDrives). The rest is
// decoded into commands, each sent to the recorder with its buffer; the recorder keeps
// everything in memory.
//
// A command is: a selector byte (an opcode from the table below; 0xFD: the next byte is the
// opcode as it is; 0xFE: the drive is opened afresh from the description it saved last, as by
// another process; 0xFC: a raw write as burning programs send it, see RawWriteUpTo), the rest
// of the CDB (as many bytes as the opcode's group says), then a transfer byte:
//   bits 0-1  direction: 0 the command's own, 1 none, 2 data-in, 3 data-out
//   bits 2-3  buffer size: 0 what the CDB asks for, 1 that less the next byte, 2 the next two
//             bytes, 3 that plus one block
//   bits 4-5  the block a WRITE's transfer length counts: 2048, 2448 (raw P-W), 96 (lead-in
//             R-W), 2352
//   bits 6-7  data-out: 0 zeros, 1 the input's next bytes, 2 made well-formed from a few input
//             bytes (MODE SELECT's write parameters page, SEND CUE SHEET's sheet, FORMAT UNIT's
//             list, SET STREAMING's descriptor; the CDB's length fields are set to fit; for a
//             WRITE of 96-byte blocks the lead-in's CD-Text, of 2448-byte blocks raw blocks of
//             a one-track disc), 3 a byte repeated
//
// Besides crashes and sanitizer reports, a run fails when: a reply moves more than its buffer
// or than the CDB's allocation length; a good data-in command writes past what it says it
// moved; a CHECK CONDITION carries no sense; the drive's state, or the description it saved
// last, does not save to a description that loads and saves the same, or names a file the
// drive does not hold.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disclib/bytes.h"
#include "disclib/cd_encoding.h"
#include "disclib/mmc.h"
#include "disclib/scsi.h"
#include "disclib/virtual/model.h"
#include "disclib/virtual/recorder.h"
#include "disclib/virtual/storage.h"
#include "fuzz/fuzz_support.h"

namespace dv = disclib::vdrive;
namespace op = disclib::mmc::op;
using disclib::Be16;
using disclib::Be32;
using disclib::Cdb;
using disclib::CommandResult;
using disclib::DataDirection;

namespace {

constexpr size_t kMaxBuffer = size_t{256} << 10;
constexpr size_t kMaxBytesPerInput = size_t{2} << 20;
constexpr int kMaxCommands = 256;
constexpr uint8_t kCanary = 0xA5;

struct Opcode {
    uint8_t code;
    DataDirection direction;
};

// The commands the recorder takes, and a few it does not (MODE SENSE(6), MODE SELECT(6),
// VERIFY(10), READ SUBCHANNEL, REPORT KEY, SCAN, READ CD MSF).
constexpr Opcode kOpcodes[] = {
    {op::kTestUnitReady, DataDirection::None},
    {op::kRequestSense, DataDirection::In},
    {op::kInquiry, DataDirection::In},
    {op::kStartStopUnit, DataDirection::None},
    {op::kPreventAllowRemoval, DataDirection::None},
    {op::kReadCapacity, DataDirection::In},
    {op::kRead10, DataDirection::In},
    {op::kReadTocPmaAtip, DataDirection::In},
    {op::kGetConfiguration, DataDirection::In},
    {op::kGetEventStatus, DataDirection::In},
    {op::kReadDiscInformation, DataDirection::In},
    {op::kReadTrackInformation, DataDirection::In},
    {op::kModeSense10, DataDirection::In},
    {op::kRead12, DataDirection::In},
    {op::kGetPerformance, DataDirection::In},
    {op::kSetCdSpeed, DataDirection::None},
    {op::kReadCd, DataDirection::In},
    {op::kModeSelect10, DataDirection::Out},
    {op::kWrite10, DataDirection::Out},
    {op::kWrite12, DataDirection::Out},
    {op::kSynchronizeCache, DataDirection::None},
    {op::kCloseTrackSession, DataDirection::None},
    {op::kFormatUnit, DataDirection::Out},
    {op::kReadFormatCapacities, DataDirection::In},
    {op::kReserveTrack, DataDirection::None},
    {op::kReadBufferCapacity, DataDirection::In},
    {op::kBlank, DataDirection::None},
    {op::kReadDiscStructure, DataDirection::In},
    {op::kSetStreaming, DataDirection::Out},
    {op::kSendOpcInformation, DataDirection::Out},
    {op::kSendCueSheet, DataDirection::Out},
    {0x1A, DataDirection::In},
    {0x15, DataDirection::Out},
    {0x2F, DataDirection::None},
    {0x42, DataDirection::In},
    {0xA4, DataDirection::In},
    {0xBA, DataDirection::None},
    {0xB9, DataDirection::In},
};
constexpr size_t kOpcodeCount = sizeof(kOpcodes) / sizeof(kOpcodes[0]);

DataDirection OwnDirection(uint8_t code) {
    for (const Opcode& o : kOpcodes) {
        if (o.code == code) {
            return o.direction;
        }
    }
    return DataDirection::None;
}

// The most a data-in command may return, from its CDB as MMC defines it; nullopt for
// commands without an allocation length.
std::optional<size_t> AllocationLength(const Cdb& c) {
    const uint8_t* b = c.bytes.data();
    switch (c.Opcode()) {
        case op::kRequestSense:
        case 0x1A:
            return b[4];
        case op::kInquiry:
            return Be16(b + 3);
        case op::kReadCapacity:
            return 8;
        case op::kReadTocPmaAtip:
        case op::kGetConfiguration:
        case op::kGetEventStatus:
        case op::kReadDiscInformation:
        case op::kReadTrackInformation:
        case op::kModeSense10:
        case op::kReadFormatCapacities:
        case op::kReadBufferCapacity:
        case 0x42:
            return Be16(b + 7);
        case op::kReadDiscStructure:
        case 0xA4:
            return Be16(b + 8);
        case op::kGetPerformance:
            return 8 + size_t{Be16(b + 8)} * 16;
        case op::kRead10:
            return size_t{Be16(b + 7)} * 2048;
        case op::kRead12:
            return size_t{Be32(b + 6)} * 2048;
        case op::kReadCd:
        case 0xB9:
            // The largest block READ CD can return: 2352 bytes, C2 errors with their block
            // bits, and raw subchannel.
            return size_t{disclib::Be24(b + 6)} * (2352 + 296 + 96);
        default:
            return std::nullopt;
    }
}

// What a data-out command carries by its CDB, with `block` bytes a WRITE's block.
size_t DataOutLength(const Cdb& c, size_t block) {
    const uint8_t* b = c.bytes.data();
    switch (c.Opcode()) {
        case op::kModeSelect10:
        case op::kSendOpcInformation:
            return Be16(b + 7);
        case 0x15:
            return b[4];
        case op::kWrite10:
            return size_t{Be16(b + 7)} * block;
        case op::kWrite12:
            return size_t{Be32(b + 6)} * block;
        case op::kFormatUnit:
            return (b[1] & 0x10) != 0 ? 12 : 0;
        case op::kSetStreaming:
            return Be16(b + 9);
        case op::kSendCueSheet:
            return disclib::Be24(b + 6);
        default:
            return 0;
    }
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return at_ >= size_; }
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint16_t Word() {
        const uint16_t hi = Byte();
        return static_cast<uint16_t>((hi << 8) | Byte());
    }
    // Fills `out` from the input as far as it goes, zeros after.
    void Fill(std::span<uint8_t> out) {
        const size_t n = std::min(out.size(), size_ - std::min(at_, size_));
        if (n > 0) {
            std::memcpy(out.data(), data_ + at_, n);
        }
        std::memset(out.data() + n, 0, out.size() - n);
        at_ += n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// The disc the well-formed raw and lead-in blocks belong to: one data track of 300 blocks of
// zeros, with CD-Text, from the lead-in the blank discs' ATIP gives.
constexpr int32_t kLeadInStart = -11'634;
constexpr int32_t kProgramBlocks = 300;

const std::vector<disclib::cd::CdTextPack>& FuzzedPacks() {
    static const std::vector<disclib::cd::CdTextPack> packs =
        disclib::cd::BuildCdTextPacks("Fuzzed title", "Fuzzed performer");
    return packs;
}

disclib::cd::RawLayout FuzzedLayout() {
    disclib::cd::RawLayout layout;
    layout.leadInStart = kLeadInStart;
    layout.blocks = kProgramBlocks;
    return layout;
}

void EncodeFuzzedDiscBlock(int32_t lba, uint8_t* out) {
    namespace cd = disclib::cd;
    static const std::array<uint8_t, cd::kUserDataSize> user{};
    (void)cd::EncodeRawBlock(FuzzedLayout(), lba, user, FuzzedPacks(),
                             std::span<uint8_t, cd::kRawBlockSize>(out, cd::kRawBlockSize));
}

// The whole disc in raw blocks, from the lead-in to the end of the lead-out, made once.
const std::vector<uint8_t>& FuzzedDisc() {
    static const std::vector<uint8_t> disc = [] {
        namespace cd = disclib::cd;
        const cd::RawLayout layout = FuzzedLayout();
        std::vector<uint8_t> all(static_cast<size_t>(layout.TotalBlocks()) * cd::kRawBlockSize);
        for (int32_t lba = kLeadInStart; lba < layout.End(); ++lba) {
            EncodeFuzzedDiscBlock(lba, all.data() + size_t(lba - kLeadInStart) * cd::kRawBlockSize);
        }
        return all;
    }();
    return disc;
}

// Data-out made well-formed for the commands that carry a structure; the CDB's length fields
// are set to fit. False for other commands.
bool MakeWellFormed(Cdb& c, size_t block, Input& in, std::vector<uint8_t>& data) {
    namespace cd = disclib::cd;
    switch (c.Opcode()) {
        case op::kWrite10:
        case op::kWrite12: {
            // The lead-in's CD-Text (96-byte blocks) or raw blocks (2448 bytes) of a one-track
            // disc of 300 blocks, as the library encodes them, for the blocks the CDB names.
            if (block != cd::kSubchannelSize && block != cd::kRawBlockSize) {
                return false;
            }
            const auto lba = static_cast<int32_t>(Be32(&c.bytes[2]));
            const size_t count =
                std::min<size_t>(DataOutLength(c, block) / block, kMaxBuffer / block);
            data.assign(count * block, 0);
            for (size_t i = 0; i < count; ++i) {
                const int32_t at = lba + static_cast<int32_t>(i);
                uint8_t* out = data.data() + i * block;
                if (at < kLeadInStart) {
                    continue;  // before the disc: zeros
                }
                if (block == cd::kSubchannelSize) {
                    cd::LeadInTextSymbols(FuzzedPacks(), int64_t{at} - kLeadInStart,
                                          std::span<uint8_t, cd::kSubchannelSize>(out, block));
                } else {
                    EncodeFuzzedDiscBlock(at, out);
                }
            }
            return true;
        }
        case op::kModeSelect10: {
            constexpr size_t kPage = 2 + disclib::mmc::wp::kPageLength;
            data.assign(8 + kPage, 0);
            uint8_t* p = &data[8];
            p[0] = disclib::mmc::wp::kPage;
            p[1] = disclib::mmc::wp::kPageLength;
            p[2] = in.Byte();  // BUFE, LS_V, test write, write type
            p[3] = in.Byte();  // multi-session, FP, copy, track mode
            p[4] = in.Byte();  // data block type
            p[5] = in.Byte();  // link size
            if ((p[3] & disclib::mmc::wp::kFixedPacket) != 0) {
                disclib::PutBe32(&p[10], in.Byte());
            }
            c = disclib::mmc::ModeSelect10(static_cast<uint16_t>(data.size()));
            return true;
        }
        case op::kSendCueSheet: {
            const uint8_t flags = in.Byte();
            data = disclib::mmc::SingleDataTrackCueSheet(300 + in.Word(), (flags & 1) != 0);
            c = disclib::mmc::SendCueSheet(static_cast<uint32_t>(data.size()));
            return true;
        }
        case op::kFormatUnit: {
            const uint32_t blocks = (uint32_t{in.Word()} << 16) | in.Word();
            const uint8_t type = in.Byte();
            data = disclib::mmc::FormatList(blocks, static_cast<uint8_t>(type & 0x3F), type >> 6);
            if ((type & 0x40) == 0) {
                data[1] = 0;  // without the immediate bit
            }
            c = disclib::mmc::FormatUnit();
            return true;
        }
        case op::kSetStreaming: {
            const uint32_t end = (uint32_t{in.Word()} << 8) | in.Byte();
            const uint16_t read = in.Word();
            data = disclib::mmc::StreamingDescriptor(end, read, in.Word());
            c = disclib::mmc::SetStreaming(static_cast<uint16_t>(data.size()));
            return true;
        }
        default:
            return false;
    }
}

struct Drives {
    // Six drives, each as it comes (0-5) and with three sets of faults (6-23).
    std::array<dv::Drive, 24> drives;
    std::shared_ptr<const std::vector<uint8_t>> dataTrack;
    std::shared_ptr<const std::vector<uint8_t>> audioTrack;
};

dv::Drive MakeDriveOf(const char* model) {
    dv::Drive d;
    std::string error;
    if (!dv::MakeDrive(model, d, error)) {
        fuzz::Fail(error.c_str());
    }
    d.name = "fuzz";
    return d;
}

Drives MakeDrives() {
    Drives all;
    auto data = std::make_shared<std::vector<uint8_t>>(size_t{300} * 2048);
    for (size_t i = 0; i < data->size(); ++i) {
        (*data)[i] = static_cast<uint8_t>(i / 2048 + i);
    }
    auto audio = std::make_shared<std::vector<uint8_t>>(size_t{600} * 2352);
    for (size_t i = 0; i < audio->size(); ++i) {
        (*audio)[i] = static_cast<uint8_t>(i * 13);
    }
    all.dataTrack = data;
    all.audioTrack = audio;

    const char* blanks[] = {"cd-r", "cd-rw", "dvd+r", "dvd-r"};
    for (size_t i = 0; i < 4; ++i) {
        all.drives[i] = MakeDriveOf(i < 2 ? "cd-writer" : "dvd-writer");
        all.drives[i].disc = dv::BlankDisc(dv::FindMedium(blanks[i]));
    }
    // The pressed mixed-mode CD: a data track of 300 blocks, then an audio track of 600 after
    // its 150-block pregap of silence.
    dv::Drive& pressed = all.drives[4];
    pressed = MakeDriveOf("cd-writer");
    dv::Disc disc = dv::DiscFromImage(dv::FindMedium("cd-rom"), "data.iso", data->size());
    dv::Track audioTrack;
    audioTrack.number = 2;
    audioTrack.mode = dv::TrackMode::Audio;
    audioTrack.pregapStart = 300;
    audioTrack.start = 450;
    audioTrack.end = 1050;
    audioTrack.extents.push_back(dv::Extent{300, 150, "", 0, 0});
    audioTrack.extents.push_back(dv::Extent{450, 600, "audio.raw", 0, 2352});
    disc.sessions.front().tracks.push_back(audioTrack);
    disc.sessions.front().leadOut = 1050;
    pressed.disc = disc;
    all.drives[5] = MakeDriveOf("cd-writer");

    // The faults a description may give: failing blocks; a drive slow to become ready that
    // refuses buffer underrun protection, cue-sheet writing, the capabilities page and GET
    // PERFORMANCE, and answers track FFh with the last; a failing close and OPC, no R-W, gone
    // after 40 commands, behind a narrow host that sends WRITE data through memory.
    for (size_t i = 6; i < all.drives.size(); ++i) {
        dv::Drive& d = all.drives[i];
        d = all.drives[i % 6];
        dv::Faults& f = d.faults;
        switch (i / 6) {
            case 1:
                f.readErrors = {5, 460};
                f.writeErrors = {40, 200};
                break;
            case 2:
                f.becomingReady = 2;
                f.refuseBup = true;
                f.refuseWriteTypes = {2};
                f.refusePages = {0x2A};
                f.refuseCommands = {op::kGetPerformance};
                d.lastTrackFor255 = true;
                break;
            default:
                f.closeFails = true;
                f.refuseOpc = true;
                f.goneAfter = 40;
                d.maxTransferBytes = 32 * 1024;
                d.memoryTransfers = true;
                d.writeModes.rw = false;
                break;
        }
    }

    // Every drive is one a description could hold.
    for (const dv::Drive& d : all.drives) {
        const std::string json = dv::DriveToJson(d);
        dv::Drive loaded;
        std::string error;
        if (!dv::DriveFromJson(json, loaded, error) || dv::DriveToJson(loaded) != json) {
            fuzz::Fail(("a fuzzed drive does not load as itself: " + error).c_str());
        }
    }
    return all;
}

const Drives& TheDrives() {
    static const Drives drives = MakeDrives();
    return drives;
}

// The description saves to one that loads and saves the same, and names only files the drive
// holds.
void CheckDescription(const std::string& json, const dv::MemoryStorage& storage) {
    dv::Drive loaded;
    std::string error;
    if (!dv::DriveFromJson(json, loaded, error)) {
        std::fprintf(stderr, "%s\n%s\n", json.c_str(), error.c_str());
        fuzz::Fail("the drive's description loads");
    }
    if (dv::DriveToJson(loaded) != json) {
        fuzz::Fail("the loaded description saves the same");
    }
    if (loaded.disc) {
        for (const dv::Session& s : loaded.disc->sessions) {
            for (const dv::Track& t : s.tracks) {
                for (const dv::Extent& e : t.extents) {
                    if (!e.file.empty() && !storage.Has(e.file)) {
                        fuzz::Fail("the description names only files the drive holds");
                    }
                }
            }
        }
    }
}

void CheckResult(const Cdb& cdb, DataDirection direction, std::span<const uint8_t> buffer,
                 const CommandResult& result) {
    if (result.transferred > buffer.size()) {
        fuzz::Fail("a reply moves no more than its buffer");
    }
    if (direction != DataDirection::In || !result.Good()) {
        if (result.CheckCondition() &&
            (result.sense.key == 0 || (result.sense.raw[0] & 0x7E) != 0x70)) {
            fuzz::Fail("a CHECK CONDITION carries fixed-format sense with a key");
        }
        return;
    }
    if (const auto allocation = AllocationLength(cdb);
        allocation && result.transferred > *allocation) {
        std::fprintf(stderr, "opcode %02X: %zu bytes for an allocation of %zu\n", cdb.Opcode(),
                     result.transferred, *allocation);
        fuzz::Fail("a reply stays within its allocation length");
    }
    // Compared a page at a time: a loop over each byte costs the fuzzer three callbacks a byte.
    static const std::vector<uint8_t> canaries(4096, kCanary);
    for (size_t at = result.transferred; at < buffer.size(); at += canaries.size()) {
        const size_t n = std::min(canaries.size(), buffer.size() - at);
        if (std::memcmp(buffer.data() + at, canaries.data(), n) == 0) {
            continue;
        }
        const size_t i = at + static_cast<size_t>(std::mismatch(canaries.begin(),
                                                                canaries.begin() + ptrdiff_t(n),
                                                                buffer.begin() + ptrdiff_t(at))
                                                      .first -
                                                  canaries.begin());
        std::fprintf(stderr, "opcode %02X: byte %zu written, %zu said moved\n", cdb.Opcode(), i,
                     result.transferred);
        fuzz::Fail("a good data-in command writes only what it says it moved");
    }
}

// FUZZ_TRACE=1 prints every command and its outcome (to see what an input does).
bool Trace() {
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    return trace;
}

std::string Hex(uint8_t b) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    return {kDigits[b >> 4], kDigits[b & 15]};
}

void Run(dv::VirtualRecorder& recorder, Cdb cdb, DataDirection direction, std::span<uint8_t> buffer,
         CommandResult& result);

// A raw write of the whole disc takes 18,834 blocks of 2448 bytes, far more than an input's
// budget, so only the lead-in was ever reached by raw blocks from the input. Selector 0xFC
// sends what a burning program sends instead: the raw write parameters page (the next input
// byte's bit 7: a next session allowed), then the disc's blocks (FuzzedDisc) in WRITEs of 13
// blocks (within the narrowest host's 32 KiB), from the lead-in start up to a stop the byte's
// low bits choose: the pregap's start or middle, the program area's start, middle or end, into
// the lead-out or its end. It stops at the first command that fails; the input then goes on
// from there. None of this counts against the input's commands or bytes.
void RawWriteUpTo(dv::VirtualRecorder& recorder, uint8_t choice, std::span<uint8_t> arena) {
    namespace cd = disclib::cd;
    namespace wp = disclib::mmc::wp;
    constexpr int32_t kStops[] = {-150,
                                  -75,
                                  0,
                                  kProgramBlocks / 2,
                                  kProgramBlocks,
                                  kProgramBlocks + 100,
                                  kProgramBlocks + cd::RawLayout::kLeadOutBlocks};
    const int32_t stop = kStops[(choice & 0x7F) % std::size(kStops)];
    constexpr size_t kPage = 2 + wp::kPageLength;
    std::span<uint8_t> page = arena.last(8 + kPage);
    std::memset(page.data(), 0, page.size());
    page[8] = wp::kPage;
    page[9] = wp::kPageLength;
    page[10] = wp::kBufe | wp::kWriteTypeRaw;
    page[11] = static_cast<uint8_t>(((choice & 0x80) != 0 ? wp::kMultiSessionNext : 0) |
                                    wp::kTrackModeData);
    page[12] = wp::kBlockTypeRawPw;
    CommandResult result;
    Run(recorder, disclib::mmc::ModeSelect10(static_cast<uint16_t>(page.size())),
        DataDirection::Out, page, result);
    const std::vector<uint8_t>& disc = FuzzedDisc();
    constexpr int32_t kChunk = 13;
    for (int32_t lba = kLeadInStart; result.Good() && lba < stop; lba += kChunk) {
        const int32_t n = std::min(kChunk, stop - lba);
        std::span<uint8_t> buffer = arena.last(size_t(n) * cd::kRawBlockSize);
        std::copy_n(disc.begin() + ptrdiff_t(lba - kLeadInStart) * cd::kRawBlockSize, buffer.size(),
                    buffer.begin());
        Run(recorder, disclib::mmc::Write10(static_cast<uint32_t>(lba), static_cast<uint16_t>(n)),
            DataDirection::Out, buffer, result);
    }
}

// Sends one command and checks its reply (FUZZ_TRACE=1: prints it).
void Run(dv::VirtualRecorder& recorder, Cdb cdb, DataDirection direction, std::span<uint8_t> buffer,
         CommandResult& result) {
    result = recorder.Execute(cdb, direction, buffer);
    if (Trace()) {
        std::string bytesText;
        for (uint8_t i = 0; i < cdb.length; ++i) {
            bytesText += (i != 0 ? " " : "") + Hex(cdb.bytes[i]);
        }
        std::fprintf(
            stderr, "%s | %s %zu bytes: %s, moved %zu\n", bytesText.c_str(),
            direction == DataDirection::In    ? "in"
            : direction == DataDirection::Out ? "out"
                                              : "none",
            buffer.size(),
            result.Good() ? "good"
            : result.CheckCondition()
                ? disclib::DescribeSense(result.sense.key, result.sense.asc, result.sense.ascq)
                      .c_str()
                : result.transportMessage.c_str(),
            result.transferred);
    }
    CheckResult(cdb, direction, buffer, result);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)TheDrives();
    (void)FuzzedDisc();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const Drives& drives = TheDrives();
    Input in(data, size);
    auto storage = std::make_shared<dv::MemoryStorage>();
    storage->Put("data.iso", drives.dataTrack);
    storage->Put("audio.raw", drives.audioTrack);
    auto recorder = std::make_unique<dv::VirtualRecorder>(
        storage, drives.drives[in.Byte() % drives.drives.size()]);

    // Every command's buffer is the end of one allocation made once: no allocation and no fresh
    // pages per command, and a transfer past the buffer's end still meets AddressSanitizer's
    // guard behind the allocation.
    static std::vector<uint8_t> arena(kMaxBuffer);
    size_t moved = 0;
    dv::Drive reloaded;
    uint64_t reloadedAt = 0;
    for (int n = 0; n < kMaxCommands && !in.Empty(); ++n) {
        const uint8_t selector = in.Byte();
        if (selector == 0xFE) {
            // The description is parsed once for each save, however often the drive reopens.
            if (storage->Saves() != 0) {
                if (reloadedAt != storage->Saves()) {
                    std::string error;
                    if (!dv::DriveFromJson(storage->Saved(), reloaded, error)) {
                        fuzz::Fail("the saved description loads");
                    }
                    reloadedAt = storage->Saves();
                }
                recorder.reset();
                recorder = std::make_unique<dv::VirtualRecorder>(storage, reloaded);
            }
            continue;
        }
        if (selector == 0xFC) {
            RawWriteUpTo(*recorder, in.Byte(), arena);
            continue;
        }
        Cdb cdb;
        cdb.bytes[0] = selector == 0xFD ? in.Byte() : kOpcodes[selector % kOpcodeCount].code;
        cdb.length = disclib::CdbLengthForOpcode(cdb.Opcode());
        if (cdb.length == 0) {
            cdb.length = 6;
        }
        for (uint8_t i = 1; i < cdb.length; ++i) {
            cdb.bytes[i] = in.Byte();
        }
        const uint8_t transfer = in.Byte();
        DataDirection direction = OwnDirection(cdb.Opcode());
        switch (transfer & 3) {
            case 1:
                direction = DataDirection::None;
                break;
            case 2:
                direction = DataDirection::In;
                break;
            case 3:
                direction = DataDirection::Out;
                break;
            default:
                break;
        }
        static constexpr size_t kBlocks[] = {2048, 2448, 96, 2352};
        static std::vector<uint8_t> made;  // kept: fresh pages for each command cost more
        made.clear();
        const bool wellFormed = direction == DataDirection::Out && (transfer >> 6) == 2 &&
                                MakeWellFormed(cdb, kBlocks[(transfer >> 4) & 3], in, made);
        size_t bytes = wellFormed ? made.size()
                       : direction == DataDirection::In
                           ? AllocationLength(cdb).value_or(0)
                           : DataOutLength(cdb, kBlocks[(transfer >> 4) & 3]);
        switch ((transfer >> 2) & 3) {
            case 1:
                bytes -= std::min<size_t>(bytes, in.Byte());
                break;
            case 2:
                bytes = in.Word();
                break;
            case 3:
                bytes += kBlocks[(transfer >> 4) & 3];
                break;
            default:
                break;
        }
        if (direction == DataDirection::None) {
            bytes = 0;
        }
        bytes = std::min(bytes, kMaxBuffer);
        if (moved + bytes > kMaxBytesPerInput) {
            break;
        }
        moved += bytes;
        const std::span<uint8_t> buffer(arena.data() + arena.size() - bytes, bytes);
        // memset, not std::fill: under the sanitizers a fill over span iterators is a loop that
        // checks every byte, a tenth of the target's time.
        std::memset(buffer.data(), direction == DataDirection::In ? kCanary : 0, buffer.size());
        if (direction == DataDirection::Out) {
            switch (transfer >> 6) {
                case 1:
                    in.Fill(buffer);
                    break;
                case 2:
                    std::copy_n(made.begin(), std::min(made.size(), buffer.size()), buffer.begin());
                    break;
                case 3:
                    std::memset(buffer.data(), in.Byte(), buffer.size());
                    break;
                default:
                    break;
            }
        }
        CommandResult result;
        Run(*recorder, cdb, direction, buffer, result);
    }

    // A drive that saved nothing is still the drive it started as (its description was
    // checked once at the start); one that saved is checked as it stands and as it saved.
    if (storage->Saves() == 0) {
        return 0;
    }
    const std::string state = dv::DriveToJson(recorder->Snapshot());
    CheckDescription(state, *storage);
    if (storage->Saved() != state) {
        CheckDescription(storage->Saved(), *storage);
    }
    return 0;
}
