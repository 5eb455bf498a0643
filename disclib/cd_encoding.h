// What a CD recorder writes in raw mode: 2352-byte Mode 1 sectors with their EDC and
// Reed-Solomon ECC, the Q subchannel with its CRC, the 96 bytes of P-W subchannel that follow
// each sector, and the CD-Text packs of the lead-in. Sectors are built as they read back
// (unscrambled); a raw block carries its sector scrambled, as the disc does, because in raw
// writing the drive records the main channel as it is given. Nothing here throws; bad arguments
// give false or an empty result.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace disclib::cd {

inline constexpr size_t kRawSectorSize = 2352;
inline constexpr size_t kUserDataSize = 2048;
inline constexpr size_t kSubchannelSize = 96;
inline constexpr size_t kQSize = 12;
inline constexpr size_t kRwSize = 72;  // six channels R..W of 12 bytes each
inline constexpr size_t kCdTextPackSize = 18;

// Byte offsets inside a Mode 1 sector.
inline constexpr size_t kHeaderOffset = 12;
inline constexpr size_t kUserOffset = 16;
inline constexpr size_t kEdcOffset = 2064;
inline constexpr size_t kZeroOffset = 2068;
inline constexpr size_t kEccPOffset = 2076;
inline constexpr size_t kEccQOffset = 2248;

// Highest LBA whose address (lba + 150 frames) still fits in 99:59:74.
inline constexpr uint32_t kMaxLba = 100u * 60u * 75u - 1u - 150u;
// Lowest LBA a lead-in can start at: 90:00:00. Addresses below -150 count on from there
// (-151 is 99:59:74), as in the ATIP and in the headers of lead-in sectors.
inline constexpr int32_t kMinLeadInLba = 90 * 60 * 75 - 450150;
// The frame count (MSF) of an LBA from kMinLeadInLba to kMaxLba.
uint32_t FramesOfLba(int32_t lba);

// The CD-ROM EDC: CRC-32 of polynomial 0x8001801B, processed least significant bit first,
// initial value 0, no final inversion.
// Uses carry-less multiplication where the processor has it, tables otherwise; both give the
// same result.
uint32_t Edc(std::span<const uint8_t> data);

// The code the EDC and ECC run on, each level where the processor has it: the portable table
// code; carry-less multiply for the EDC and SSSE3 for the parity; 512-bit carry-less multiply
// for the EDC and the parity with AVX-512 and GFNI on top.
enum class VectorCode { Portable, Ssse3, Avx512 };
// Whether the processor has what a level needs.
bool HasVectorCode(VectorCode code);
// The most the EDC and ECC may use from now on, so that tests can compare the levels; the
// default is the fastest.
void LimitVectorCode(VectorCode most);

// CRC-16 of polynomial 0x1021 (most significant bit first, initial 0), inverted: the value the
// Q subchannel and CD-Text packs carry, big-endian, after their data.
uint16_t SubcodeCrc16(std::span<const uint8_t> data);

// Two-digit binary-coded decimal; values above 99 give 0xFF, which no BCD field accepts.
uint8_t ToBcd(unsigned value);

// Builds a complete Mode 1 sector: sync, header (MSF of lba + 150 in BCD, mode 1), user data,
// EDC over bytes 0..2063 (little-endian), 8 zero bytes, ECC P (2076..2247) and ECC Q
// (2248..2351). False, with `out` untouched, when lba is above kMaxLba. `user` may be the
// sector's own user data (bytes 16..2063 of `out`), read there beforehand; it may not overlap
// them otherwise.
bool EncodeMode1Sector(uint32_t lba, std::span<const uint8_t, kUserDataSize> user,
                       std::span<uint8_t, kRawSectorSize> out);

// The first part of a Mode 1 sector found wrong, checked in this order.
enum class SectorCheck {
    kOk,
    kBadSync,
    kBadHeader,  // address other than expectedLba's, or mode other than 1
    kBadEdc,
    kBadZeroArea,
    kBadEcc,  // P or Q parity disagrees with the rest of the sector
};

const char* SectorCheckName(SectorCheck check);

SectorCheck CheckMode1Sector(std::span<const uint8_t, kRawSectorSize> sector, uint32_t expectedLba);

// The same for any LBA from kMinLeadInLba on: lead-in, pregap and program area alike.
bool EncodeMode1SectorAt(int32_t lba, std::span<const uint8_t, kUserDataSize> user,
                         std::span<uint8_t, kRawSectorSize> out);
SectorCheck CheckMode1SectorAt(std::span<const uint8_t, kRawSectorSize> sector,
                               int32_t expectedLba);

// The ECMA-130 scrambling of a data sector: bytes 12..2351 (after the sync) XORed with the
// output of a 15-bit register (x^15 + x + 1, preset to 1, least significant bit first). The
// same call unscrambles. kScrambledBytes of the table, for code that unscrambles a part alone.
inline constexpr size_t kScrambledBytes = kRawSectorSize - kHeaderOffset;  // 2340
void ScrambleSector(std::span<uint8_t, kRawSectorSize> sector);
std::span<const uint8_t, kScrambledBytes> ScrambleTable();

// Mode-1 Q (ADR 1) of the program area and the lead-out. Times are frame counts, written as MSF
// in BCD.
inline constexpr uint8_t kLeadOutTrack = 0xAA;
struct ProgramQ {
    uint8_t control = 0;          // 4 bits: 0x4 data track, 0x0 audio, ...
    uint8_t track = 1;            // 1..99, or kLeadOutTrack (index 1) in the lead-out
    uint8_t index = 1;            // 0..99
    uint32_t relativeFrames = 0;  // time within the track (counting down in the pause)
    int32_t lba = 0;              // absolute time is lba + 150; -150 is 00:00:00
};

// Mode-1 Q (ADR 1) of the lead-in: one table-of-contents entry. `point` is the raw POINT byte
// (BCD track number 01..99, or 0xA0, 0xA1, 0xA2) and pmin/psec/pframe are the raw bytes that go
// with it; the helpers below fill them correctly.
struct LeadInQ {
    uint8_t control = 0;
    uint8_t point = 0;
    uint32_t leadInFrames = 0;  // running time within the lead-in
    uint8_t pmin = 0;
    uint8_t psec = 0;
    uint8_t pframe = 0;
};

// Entry for a track: P-time is where the track starts (lba + 150).
LeadInQ TrackPointer(uint8_t control, unsigned track, int32_t startLba);
// 0xA0: first track number; discType 0x00 CD-DA / CD-ROM, 0x10 CD-I, 0x20 CD-ROM XA.
LeadInQ FirstTrackPointer(uint8_t control, unsigned firstTrack, uint8_t discType);
// 0xA1: last track number.
LeadInQ LastTrackPointer(uint8_t control, unsigned lastTrack);
// 0xA2: start of the lead-out.
LeadInQ LeadOutPointer(uint8_t control, int32_t leadOutLba);

// Fill the 12 bytes (CONTROL/ADR, 9 data bytes, CRC). False, with `out` untouched, for a
// field out of range: control above 15, track or index beyond 99, a time beyond 99:59:74, a
// POINT that is neither BCD 01..99 nor A0..A2.
bool BuildQ(const ProgramQ& q, std::span<uint8_t, kQSize> out);
bool BuildQ(const LeadInQ& q, std::span<uint8_t, kQSize> out);

// True when the last two bytes hold the CRC of the first ten.
bool CheckQCrc(std::span<const uint8_t, kQSize> q);

// Interleaves P, Q and R..W into the 96 subchannel bytes a drive takes with a raw sector: byte i
// holds bit i of each channel, P in bit 7, Q in bit 6, R in bit 5 ... W in bit 0; the channels
// are sent most significant bit of their first byte first. `rw` is empty (R..W all zero) or 72
// bytes, channel R's 12 bytes first. False, with `out` untouched, for any other size of `rw`.
bool PackSubchannel(bool p, std::span<const uint8_t, kQSize> q, std::span<const uint8_t> rw,
                    std::span<uint8_t, kSubchannelSize> out);

// The reverse of PackSubchannel. P is the value most of the 96 P bits hold; the result is false
// when they are not all the same.
bool UnpackSubchannel(std::span<const uint8_t, kSubchannelSize> in, bool& p,
                      std::span<uint8_t, kQSize> q, std::span<uint8_t, kRwSize> rw);

// CD-Text of the disc (track 0): title and performer packs in block 0 (English, ISO 8859-1)
// followed by the three 0x8F size-information packs. Empty when the text holds a NUL byte, when
// the packs would not fit in one block, or when the track numbers are not 1 <= first <= last
// <= 99. No per-track strings are written.
using CdTextPack = std::array<uint8_t, kCdTextPackSize>;
std::vector<CdTextPack> BuildCdTextPacks(std::string_view title, std::string_view performer,
                                         unsigned firstTrack = 1, unsigned lastTrack = 1);

bool CheckCdTextPackCrc(const CdTextPack& pack);

// A pack in the lead-in's R-W subchannel: its 144 bits as 24 six-bit symbols, most significant
// bit first; a subchannel block carries four packs. SymbolsToCdTextPack is false when a symbol
// has either of its two high bits set.
inline constexpr size_t kPackSymbols = 24;
inline constexpr size_t kPacksPerBlock = 4;
void CdTextPackToSymbols(const CdTextPack& pack, std::span<uint8_t, kPackSymbols> out);
bool SymbolsToCdTextPack(std::span<const uint8_t, kPackSymbols> in, CdTextPack& pack);

struct CdTextDisc {
    std::string title;
    std::string performer;
};

// Checks every pack's CRC and that block 0's sequence numbers run 0, 1, 2, ... then returns the
// disc's title and performer from block 0. False with a one-line error otherwise.
bool ParseCdTextPacks(std::span<const CdTextPack> packs, CdTextDisc& disc, std::string& error);

// A disc of one Mode 1 data track written raw with P-W subchannel, block by block from the
// start of the lead-in to the end of the lead-out:
//   [leadInStart, -150)   lead-in: Q carries the table of contents (A0, A1, A2, then track 1,
//                         each in three frames running, over and over) with the lead-in's own
//                         running time (the frame count of the address); R-W the CD-Text
//                         packs, four a block, in a cycle from the first.
//   [-150, 0)             pregap of track 1, index 0, relative time counting down from
//                         00:01:74 to 00:00:00 in its last block; P set (a pause).
//   [0, blocks)           track 1, index 1: the image's blocks.
//   [blocks, +6750)       lead-out (track AAh), 90 seconds; P on for 2 s, then at 2 Hz.
// All main-channel blocks are Mode 1 sectors, scrambled; outside the program area their user
// data is zero.
struct RawLayout {
    static constexpr int32_t kPregapBlocks = 150;
    static constexpr int32_t kLeadOutBlocks = 6750;
    static constexpr uint8_t kControl = 0x4;  // data track, recorded uninterrupted
    static constexpr int kTocEntries = 4;     // A0, A1, A2, track 1
    static constexpr int kTocRepeat = 3;

    int32_t leadInStart = 0;  // from the disc's ATIP, below -150
    int32_t blocks = 0;       // program area; the lead-out starts here

    int32_t End() const { return blocks + kLeadOutBlocks; }
    int64_t TotalBlocks() const { return int64_t{End()} - leadInStart; }
    // P and Q of block `lba`; false for an address outside the layout.
    bool P(int32_t lba) const;
    bool Q(int32_t lba, std::span<uint8_t, kQSize> out) const;
    // P and Q of block `lba` packed as the disc carries them, with R-W clear; false for an
    // address outside the layout.
    bool PackedPQ(int32_t lba, std::span<uint8_t, kSubchannelSize> out) const;
    // The lead-in's table of contents entry `index` (0..kTocEntries-1).
    LeadInQ TocEntry(int index, int32_t lba) const;
};

// Fills one 2448-byte raw block (sector and P-W subchannel) of `layout` at `lba`. `user` is the
// image's block in the program area (it may lie in place in `out`, as for the sector) and
// ignored elsewhere; `packs` the CD-Text for the lead-in (empty: none). False for an address
// outside the layout.
inline constexpr size_t kRawBlockSize = kRawSectorSize + kSubchannelSize;
bool EncodeRawBlock(const RawLayout& layout, int32_t lba,
                    std::span<const uint8_t, kUserDataSize> user,
                    std::span<const CdTextPack> packs, std::span<uint8_t, kRawBlockSize> out);

// The four packs of the lead-in block `blockInLeadIn` (0 = the first) from a cycle of packs:
// pack (4 * blockInLeadIn + i) mod size for i = 0..3, as 96 six-bit symbols.
void LeadInTextSymbols(std::span<const CdTextPack> packs, int64_t blockInLeadIn,
                       std::span<uint8_t, kSubchannelSize> out);

}  // namespace disclib::cd
