#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace disclib {

inline constexpr int32_t kFramesPerSecond = 75;
inline constexpr int32_t kMaxMsfFrames = (99 * 60 + 59) * kFramesPerSecond + 74;  // 99:59:74
// Block addresses run 150 blocks behind absolute MSF time, so this is the last lead-out
// address whose absolute time still fits 99:59:74.
inline constexpr int32_t kMaxLeadOut = kMaxMsfFrames - 150;
inline constexpr int kMaxTracks = 99;
inline constexpr uintmax_t kMaxCueSheetBytes = 1 << 20;

enum class CueTrackMode { Audio, Mode1_2048, Mode1_2352, Mode2_2336, Mode2_2352 };
enum class CueFileType { Binary, Wave };

struct CueFile {
    std::string name;
    CueFileType type = CueFileType::Binary;
};

struct CueIndex {
    int number = 0;
    int32_t frames = 0;  // position within its file, 1/75 s
    int fileIndex = 0;   // a track's indexes may run on into the next FILE
};

struct CueTrack {
    int number = 0;
    CueTrackMode mode = CueTrackMode::Audio;
    int fileIndex = 0;              // file of the track's first index
    std::vector<CueIndex> indexes;  // numbered consecutively from 00 or 01; holds INDEX 01
    int32_t pregap = 0;             // frames
    int32_t postgap = 0;            // frames
    std::string title, performer, isrc;
    uint8_t flags = 0;  // bit0 PRE, bit1 DCP, bit2 4CH, bit3 SCMS
};

inline constexpr uint8_t kFlagPre = 0x01;
inline constexpr uint8_t kFlagDcp = 0x02;
inline constexpr uint8_t kFlag4Ch = 0x04;
inline constexpr uint8_t kFlagScms = 0x08;

struct CueSheet {
    std::vector<CueFile> files;
    std::vector<CueTrack> tracks;
    std::string catalog, title, performer;
};

// Parses CDRWIN cue sheet text. Errors name the line: "line 7: unknown track mode MODE3/2352".
// Besides syntax it checks what needs no files: track numbers 1..99 ascending by one, every
// track holding INDEX 01, index numbers consecutive, index positions rising within a file and
// every FILE holding at least one index. CD-Text commands other than TITLE and PERFORMER, and
// CDTEXTFILE, are accepted and ignored.
bool ParseCueSheet(std::string_view text, CueSheet& sheet, std::string& error);

// "mm:ss:ff" (mm up to 99) to frames; false for anything else.
bool ParseMsf(std::string_view text, int32_t& frames);
// Frames to "mm:ss:ff"; minutes widen past two digits rather than wrap.
std::string FormatMsf(int32_t frames);
// Keyword as written in a cue sheet, e.g. "MODE1/2352".
std::string_view CueTrackModeName(CueTrackMode mode);
// Bytes a block of the mode takes in a BINARY file: 2048, 2336 or 2352.
uint32_t CueTrackModeBlockSize(CueTrackMode mode);

// One run of consecutive blocks of a track and where its bytes come from.
struct DiscExtent {
    int32_t lba = 0;
    int32_t count = 0;
    std::string file;     // absolute path; empty: the blocks are zeros (PREGAP/POSTGAP silence)
    uint64_t offset = 0;  // file offset of the first block
    uint32_t stride = 0;  // bytes per block in the file: 2048, 2336 or 2352 (0 for zeros)
    // Bytes that exist in the file from offset on: count * stride, except when the run ends in
    // a partial last block, which a reader completes with zeros. 0 for zeros.
    uint64_t bytes = 0;
};

struct LaidOutTrack {
    int number = 0;
    CueTrackMode mode = CueTrackMode::Audio;
    int32_t pregapStart = 0;           // first block of the track's pregap (== start when none)
    int32_t start = 0;                 // INDEX 01
    int32_t end = 0;                   // one past the last block (postgap included)
    std::vector<int32_t> indexStarts;  // blocks of INDEX 01, 02, ... in order; [0] == start
    std::vector<DiscExtent> extents;   // cover [pregapStart, end) in order, without holes
    std::string title, performer, isrc;
    uint8_t flags = 0;
};

struct DiscLayout {
    std::vector<LaidOutTrack> tracks;
    int32_t leadOut = 0;
    std::string catalog, title, performer;
};

// Reads and lays out a cue sheet file: the first track's INDEX 01 is block 0 (a pregap before it
// is the disc's standard 150-block lead-in pregap and is not addressable, so it is dropped);
// files follow one another on the disc in the order given; relative file names are resolved
// against the cue sheet's folder. Errors name the file or value: a missing or unreadable file,
// a WAVE file that is not 16-bit stereo 44100 Hz PCM, a BINARY track whose file is too short
// for its indexes, a track with no INDEX 01, indexes out of order, unsupported file types
// (MP3, AIFF, MOTOROLA), more than 99 tracks, track numbers not ascending by one.
//
// How file data is shared out: a track takes the blocks from its first index (INDEX 00, else
// INDEX 01) up to the next track's first index in the same file, or to the end of the file.
// Blocks at the head of a file before its first index go to the track of that index, so a file
// is never left partly unused. A track may run across files (INDEX 00 at the end of one file,
// INDEX 01 in the next). PREGAP zeros come first in the track, before any INDEX 00 data;
// POSTGAP zeros come last. A WAVE file gives its "data" chunk in 2352-byte blocks and holds
// AUDIO tracks only. A partial last block of a file (WAVE or BINARY) counts as a whole block
// (see DiscExtent::bytes). The disc may not run past kMaxLeadOut blocks.
bool LayoutCueSheet(const std::filesystem::path& cuePath, DiscLayout& layout, std::string& error);

}  // namespace disclib
