// What a virtual drive is: the drive, the disc in it, and the faults it is told to show. Kept
// as JSON in the drive's folder (see docs/virtual-drives.md).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace disclib::vdrive {

enum class Family { Cd, Dvd, Bd, HdDvd };

struct MediumInfo {
    const char* key;  // as vdrive names it: "cd-r", "dvd+r-dl", ...
    uint16_t profile;
    Family family;
    bool recordable;  // takes data once (R) or again (RW, RAM, RE)
    bool rewritable;
    int32_t capacity;  // blocks of a blank disc
};

std::span<const MediumInfo> AllMedia();
const MediumInfo* FindMedium(std::string_view key);
const char* FamilyKey(Family f);

enum class TrackMode { Audio, Mode1, Mode2 };
// "audio", "mode1", "mode2": the names the description uses.
const char* TrackModeKey(TrackMode mode);

// A run of blocks and where their bytes are: a file (`stride` bytes a block, the first at
// `offset`) or, with an empty file name, zeros. Bytes past the end of a file read as zeros.
struct Extent {
    int32_t lba = 0;
    int32_t count = 0;
    std::string file;  // relative to the drive's folder, or absolute
    uint64_t offset = 0;
    uint32_t stride = 0;
};

struct Track {
    int number = 0;
    TrackMode mode = TrackMode::Mode1;
    int32_t pregapStart = 0;  // the pregap belongs to the track it precedes
    int32_t start = 0;        // index 1
    int32_t end = 0;          // one past the last block
    uint8_t flags = 0;        // CONTROL bits beyond data/audio: 0x01 pre-emphasis, 0x02 copy
    std::vector<Extent> extents;
    // A track reserved to `end` and recorded up to here (its start: nothing yet), as a drive
    // reports a track reserved ahead of its data; absent: recorded to its end.
    std::optional<int32_t> nextWritable;
    // A closed track reserved beyond what was written in it (growisofs reserved 65264 blocks
    // and wrote 16): its data ends here. READ TRACK INFORMATION gives its last recorded address
    // before this; as the disc's last track, READ CAPACITY and the TOC's lead-out end here;
    // the next session starts after the track's end. Absent: recorded to its end.
    std::optional<int32_t> recordedTo;
    bool damaged = false;  // READ TRACK INFORMATION's damage bit
    // Written in fixed packets of this many blocks (a CD-RW formatted for packet writing: 32);
    // 0: not in fixed packets.
    uint32_t fixedPacket = 0;
    // What the track's Q carries beyond its position: the ISRC (12 characters, empty for none)
    // in ADR 3 frames, and where index 2, 3, ... begin (ascending, after index 1).
    std::string isrc;
    std::vector<int32_t> indexes;
};

struct Session {
    std::vector<Track> tracks;
    int32_t leadOut = 0;  // first block of the session's lead-out
};

enum class DiscState { Blank, Appendable, Closed };
// "blank", "appendable", "closed".
const char* DiscStateKey(DiscState state);

// The disc's CD-Text as the lead-in carries it (written by the host with the disc).
struct DiscCdText {
    std::string title;
    std::string performer;
    // The packs as the lead-in carries them (18 bytes each, one cycle), where they were written:
    // READ TOC gives them back as given, track titles and all. Empty: built from the above.
    std::vector<uint8_t> packs;
};

// How far a rewritable disc written in place (DVD+RW, DVD-RAM, BD-RE) is formatted: not at
// all, partly (a DVD+RW whose background format stopped) or wholly. DVD-RW in restricted
// overwrite is formatted by its nature.
enum class FormatState { None, Partial, Full };
// "none", "partial", "full".
const char* FormatStateKey(FormatState state);

// What a CD-R or CD-RW's ATIP (READ TOC format 4) carries beyond its lead-in and lead-out.
struct Atip {
    uint8_t writingPower = 5;    // indicative target writing power, 0-7
    bool uru = false;            // unrestricted use (special-purpose discs)
    uint8_t subType = 0;         // disc sub-type, 0-7
    uint8_t referenceSpeed = 0;  // CD-RW: reference speed, 0-7
    // The A1, A2 and A3 values (three bytes each, as READ TOC gives them), absent when not
    // valid; on a CD-RW A1 holds its lowest and highest CLV recording speeds.
    std::optional<std::array<uint8_t, 3>> a1, a2, a3;
};

// A format READ FORMAT CAPACITIES lists: blocks, format type, type dependent parameter.
struct FormatDescriptor {
    uint32_t blocks = 0;
    uint8_t type = 0;
    uint32_t parameter = 0;
};

struct Disc {
    const MediumInfo* medium = nullptr;
    DiscState state = DiscState::Closed;
    FormatState format = FormatState::None;
    int32_t capacity = 0;  // blocks a blank disc of this kind holds (recordable media)
    std::vector<Session> sessions;
    std::optional<DiscCdText> cdText;
    // Where a track begins whose writing stopped before it was closed (a write that failed, was
    // cancelled or whose process was killed): the disc holds its blocks but no track, so it is
    // neither blank nor complete (state appendable), and the drive finds no writable address
    // after it. Set as a track's first blocks are recorded, cleared when it is closed.
    std::optional<int32_t> unfinishedTrack;
    // The unfinished track is open for more: recorded from its start up to here, where writing
    // goes on (READ TRACK INFORMATION calls it incomplete), as a drive reports the track a
    // camcorder or a packet writer left open on a DVD-R or BD-R. Absent: a write stopped there
    // and the drive knows no writable address.
    std::optional<int32_t> unfinishedNext;
    // The last session holds closed tracks but was not closed itself (Track-At-Once without
    // fixation, as `wodim -nofix` leaves it): the next track joins it, after its pregap, and the
    // disc reports the session incomplete until it is closed.
    bool sessionOpen = false;
    // A recordable CD's ATIP contents beyond its lead-in and lead-out; absent: the recorder's
    // (writing power 5, sub-type 0, no A1-A3).
    std::optional<Atip> atip;
    // The formats READ FORMAT CAPACITIES lists, in place of the recorder's list for the medium
    // (a DVD-RAM drive's several spare sizes). FORMAT UNIT takes the types listed.
    std::optional<std::vector<FormatDescriptor>> formats;
    // A DVD's last physical sector of the data area (READ DISC STRUCTURE 00h), where it is
    // not the first sector (30000h) plus the writable blocks less one.
    std::optional<uint32_t> dataAreaEnd;
    // How far a DVD+RW's stopped background format got (`format` partial): the blocks
    // formatted so far, which READ FORMAT CAPACITIES, the physical format's data area and GET
    // PERFORMANCE then give as the disc's formatted part. Absent: the whole disc.
    std::optional<int32_t> formattedTo;
    // Every read of the disc's blocks fails with this sense key, ASC and ASCQ (a disc the
    // drive cannot read at all).
    std::optional<std::array<uint8_t, 3>> readSense;
    // The media catalogue number the program area's Q carries in ADR 2 frames (13 digits, empty
    // for none).
    std::string catalog;
    // The structures READ DISC STRUCTURE format FFh lists (4 bytes each: format, SDS/RDS,
    // length), in place of the recorder's list; their answers stay the recorder's.
    std::vector<uint8_t> structureList;
    // Structures as READ DISC STRUCTURE gives them (format code, the data after the header), in
    // place of the recorder's of those formats or added.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> structures;
    // READ DISC STRUCTURE formats the drive refuses for this disc (INVALID FIELD IN CDB) though
    // the recorder would answer them, as a drive that has no answer for an unfinished disc.
    std::vector<uint8_t> refusedStructures;
    // A BD-R formatted with spare areas and written in pseudo-overwrite (SRM+POW): the drive
    // presents its formatted capacity as one space to read (READ CAPACITY, the TOC's single
    // track), whatever the sessions and tracks recorded in order hold.
    bool pseudoOverwrite = false;
    // A DVD+R DL's read compatibility LBA (READ TRACK INFORMATION bytes 36-39): where the
    // drive would end layer 0 to keep the disc readable in DVD-ROM drives.
    uint32_t romCompatibilityLba = 0;

    int32_t RecordedEnd() const;              // lead-out of the last session, 0 when blank
    // One past the last block of data: the recorded end, or where the last track's data
    // stops short of its end.
    int32_t DataEnd() const;
    // Where the next track's data would start: in the open session, else in the next one.
    int32_t NextWritable() const;
    const Track* TrackAt(int32_t lba) const;  // the track whose [pregapStart, end) holds lba
    const Track* FindTrack(int number) const;
    int FirstTrackNumber() const;
    int LastTrackNumber() const;
    int TrackCount() const;
};

// A stretch of the disc over which the speed runs from one value to another, as GET
// PERFORMANCE (type 00h) reports a CAV or zoned CLV drive's: from `startKbps` at `startLba` to
// `endKbps` at `endLba`.
struct SpeedZone {
    int32_t startLba = 0;
    uint32_t startKbps = 0;
    int32_t endLba = 0;
    uint32_t endKbps = 0;
};

// The zones one nominal speed runs through (a 16x DVD writer writes from about 6.8x at the
// start to 16x at the end).
struct SpeedRamp {
    uint32_t speed = 0;
    std::vector<SpeedZone> zones;
};

// What page 2Ah says of speeds, where a drive's page tells otherwise than its performance
// descriptors (many give the CD figures there whatever the disc).
struct CapabilitySpeeds {
    std::optional<uint32_t> maxRead;
    std::optional<uint32_t> maxWrite;
    std::optional<std::vector<uint32_t>> write;  // the write speed descriptors, any order
};

struct SpeedTable {
    std::vector<uint32_t> read;  // KB/s, ascending
    std::vector<uint32_t> write;
    // The read speed paired with each write speed (GET PERFORMANCE type 03h, as many as
    // `write`); empty: the highest read speed with every one.
    std::vector<uint32_t> writeRead;
    // Write speeds written with constant angular velocity (rotation control 01b); the others
    // CLV.
    std::vector<uint32_t> writeCav;
    // Speeds set when the disc is loaded; absent: the highest.
    std::optional<uint32_t> currentRead;
    std::optional<uint32_t> currentWrite;
    CapabilitySpeeds page2A;
    // The drive lists its write speeds for the disc; false: it writes at them but lists none
    // (page 2Ah has no write speed descriptors, only the current speed, and GET PERFORMANCE's
    // write speeds and write performance are refused), as a slim drive did with a camcorder's
    // disc.
    bool writeListed = true;
    std::vector<SpeedRamp> readRamps;
    std::vector<SpeedRamp> writeRamps;

    // The paired read speed of write speed `write` (the highest read speed by default).
    uint32_t ReadFor(uint32_t write) const;
    // The ramp of nominal speed `speed`, or null when it is the same all over the disc.
    const SpeedRamp* Ramp(bool write, uint32_t speed) const;
    // The speed at `lba` under nominal speed `speed`: the ramp's where it has one.
    uint32_t At(bool write, uint32_t speed, int64_t lba) const;
};

struct WriteModes {
    bool tao = false;
    bool sao = false;  // cue-sheet writing: Session-At-Once and Disc-At-Once with PQ
    bool raw = false;  // raw writing with P-W subchannel
    // R-W subchannel from the host (the lead-in's CD-Text in cue-sheet writing, raw P-W blocks);
    // drives without it write P and Q only.
    bool rw = true;
    // Further modes the drive takes page 05h for (wodim's "Supported modes" are what a drive
    // takes): packet writing (write type 0) on CD, raw writing of 2368-byte blocks with P-Q
    // (block type 1, RAW/R16) and of 2448-byte blocks with packed P-W (block type 2,
    // RAW/R96P). The recorder records only the raw P-W form (`raw`, RAW/R96R) and Track-At-Once
    // packets: a WRITE in the others is refused.
    bool packet = false;
    bool rawR16 = false;
    bool rawR96p = false;
};

// A feature as GET CONFIGURATION gives it, from the description: in place of the recorder's
// own of that code, or added. `currentFor` lists the media it is current with (empty with
// `current` set: always; neither: never); `remove` takes the recorder's own away.
struct FeatureEntry {
    uint16_t code = 0;
    uint8_t version = 0;
    bool persistent = false;
    bool current = false;
    std::vector<const MediumInfo*> currentFor;
    std::vector<uint8_t> data;
    bool remove = false;
};

struct Faults {
    bool notReady = false;                // every medium access: NOT READY
    int becomingReady = 0;                // the next N medium accesses: becoming ready
    std::vector<int32_t> readErrors;      // blocks that fail with an unrecovered read error
    bool openFails = false;               // the drive cannot be opened (busy, or no permission)
    bool gone = false;                    // the drive no longer answers
    int goneAfter = -1;                   // answers this many commands after opening, then is gone
    std::vector<uint8_t> refuseCommands;  // opcodes answered INVALID COMMAND OPERATION CODE
    std::vector<uint8_t> refusePages;     // mode pages MODE SENSE refuses
    std::vector<int32_t> writeErrors;     // blocks whose WRITE fails with a write error
    bool refuseOpc = false;               // SEND OPC INFORMATION fails (power calibration)
    bool refuseBup = false;               // MODE SELECT of page 05h with BUFE set is refused
    bool closeFails = false;              // closing a session or finalizing fails
    // Write types (1 TAO, 2 SAO, 3 raw) MODE SELECT refuses although the features name them,
    // as a drive that lists a mode it cannot do for the inserted disc.
    std::vector<uint8_t> refuseWriteTypes;
};

// How long the drive takes for its long operations with the speed model on (`realTime`).
struct OperationTimes {
    uint32_t leadInMs = 2000;  // the lead-in a cue-sheet write starts with
    uint32_t closeTrackMs = 1000;
    uint32_t closeSessionMs = 3000;  // also the lead-out of a cue-sheet or raw write
    uint32_t finalizeMs = 5000;
    uint32_t formatMs = 5000;
    uint32_t blankMs = 5000;
};

struct Drive {
    std::string name;
    std::string model;
    std::string vendor, product, revision;
    std::string deviceName;  // CdRomN
    uint8_t port = 0, bus = 0, target = 0, lun = 0;
    uint32_t bufferKiB = 2048;
    // The buffer in bytes, where it is no whole number of KiB (READ BUFFER CAPACITY gives it,
    // page 2Ah its KiB); absent: `bufferKiB`.
    std::optional<uint32_t> bufferBytes;
    std::vector<const MediumInfo*> reads;
    std::vector<const MediumInfo*> writes;
    WriteModes writeModes;
    SpeedTable cd, dvd, bd, hdDvd;
    // A medium's own speeds, in place of its family's.
    std::vector<std::pair<const MediumInfo*, SpeedTable>> mediumSpeeds;
    // The profiles GET CONFIGURATION lists, in this order, in place of those of `reads` and
    // `writes` (a drive lists kinds of disc no medium here stands for, such as 0016h or 0042h).
    std::optional<std::vector<uint16_t>> profiles;
    // Features in place of the recorder's own of their codes, added, or taken away.
    std::vector<FeatureEntry> features;
    // Mode pages as MODE SENSE gives them (code, length, bytes), in place of the recorder's
    // own of their codes (01h, 2Ah; not 05h, which MODE SELECT sets) or added. Page 2Ah keeps
    // its current speeds and lock state up to date.
    std::vector<std::vector<uint8_t>> modePages;
    bool realTime = false;   // reads and writes take as long as the settled speed says
    OperationTimes operationMs;
    // The most data one command may carry between host and drive (120 KiB, as USB 2.0 hosts
    // take); larger commands fail in the host with no sense.
    uint32_t maxTransferBytes = 120 * 1024;
    uint32_t latencyMs = 0;  // every command takes at least this long, as over a slow bus
    // WRITE data reaches the drive through the host's memory only, as over a real host adapter;
    // otherwise the drive may take a WRITE's blocks straight from the image file.
    bool memoryTransfers = false;
    // Some drives answer track 255 of a closed disc with its last track (next writable address
    // not valid) where others, and this one by default, refuse it.
    bool lastTrackFor255 = false;
    // GET PERFORMANCE's write speed descriptors carry the Exact bit, as a few drives set it
    // (even for a speed they run through zones); most leave it clear, as this one by default.
    bool exactSpeeds = false;
    // GET PERFORMANCE's descriptors end at the disc's user capacity (what a closed disc holds,
    // the blocks a sequential one may still take, a formatted one's size), as some drives end
    // them, rather than at the data area's end.
    bool performanceToCapacity = false;
    // GET PERFORMANCE type 00h (the performance in effect) answers with no descriptor, as some
    // drives give no usable one (dvd+rw-mediainfo then prints no "Write Performance").
    bool noCurrentPerformance = false;
    // On a blank disc GET PERFORMANCE's descriptors end at FFFFFFFFh, no end known yet, as
    // some drives give them before anything is written.
    bool blankPerformanceUnbounded = false;
    // Page 2Ah's page length where the drive gives an older, shorter page: 24 (18h) is the
    // MMC-2 page, without its current write speed at byte 28 and the write speed descriptors
    // (wodim then takes the drive for an MMC-2 one), 20 (14h) MMC-1's. Absent: the whole page.
    std::optional<uint8_t> page2ALength;
    // Where a captured drive's answers depart from the recorder's rules (QEMU's emulated drive
    // is such a drive), `quirks` in the description:
    // READ TOC formats the drive answers, others INVALID FIELD IN CDB (2 and 5 listed are
    // answered with any disc, as the CD's tables); empty: the recorder's rules.
    std::vector<uint8_t> tocFormats;
    // The CONTROL READ TOC format 0 gives the lead-out; absent: the last track's.
    std::optional<uint8_t> leadOutControl;
    // READ TOC format 1 gives no ADR/CONTROL and no track number, only the sessions.
    bool bareSessionInfo = false;
    // READ DISC INFORMATION of a closed disc gives zeros, not FFh, as the last session's lead-in
    // and the last possible lead-out.
    bool closedLeadInZero = false;
    // Opcodes answered MEDIUM NOT PRESENT without a disc, though they need none.
    std::vector<uint8_t> needDisc;
    bool trayOpen = false;
    // INQUIRY's answers as a real drive gave them (`vdrive capture`): the standard data whole
    // (its vendor, product and revision bytes are those of the fields above), and the vital
    // product data pages, each whole from its header. Empty: the recorder's own.
    std::vector<uint8_t> inquiry;
    std::vector<std::vector<uint8_t>> vpdPages;
    Faults faults;
    std::optional<Disc> disc;

    const SpeedTable& Speeds(Family f) const;
    // The speeds of medium `m`: its own where the description gives them, else its family's.
    const SpeedTable& SpeedsFor(const MediumInfo* m) const;
    uint32_t BufferBytes() const { return bufferBytes ? *bufferBytes : bufferKiB * 1024u; }
    bool Reads(const MediumInfo* m) const;
    bool Writes(const MediumInfo* m) const;
    bool WritesFamily(Family f) const;
};

// A drive of a model, with its identity and default speed tables; false for an unknown model.
bool MakeDrive(std::string_view model, Drive& drive, std::string& error);
std::span<const char* const> ModelNames();

// JSON text of a drive and back. Parsing checks every field; errors name the field.
std::string DriveToJson(const Drive& drive);
bool DriveFromJson(std::string_view text, Drive& drive, std::string& error);

// A pressed disc of one data track from an ISO image.
Disc DiscFromImage(const MediumInfo* medium, const std::string& file, uint64_t bytes);
// A blank recordable disc.
Disc BlankDisc(const MediumInfo* medium);
// What a disc is beyond what it holds (ATIP, format list, physical end, read failure), kept
// when it is blanked or formatted.
void KeepMediumFacts(const Disc& from, Disc& to);

}  // namespace disclib::vdrive
