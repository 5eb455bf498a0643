// The disc library: every operation the programs use to reach optical drives, the records it
// fills, and its status codes. Implemented in disclib/; real drives are reached through the
// Linux SCSI generic layer, virtual drives through the built-in recorder, by the same code.
//
// Conventions
// - Every operation returns a DiscStatus; 0 is success, every failure has its own code.
// - "E" arguments are the error outputs: a text buffer with its size (the library writes a
//   NUL-terminated one-line description, cut to fit), a 32-bit system error (errno, or the sense
//   key/ASC/ASCQ packed as 0x00KKAAQQ for a drive's CHECK CONDITION) and a 54-byte failure
//   record. Any of them may be null. Callers never show them; they make failures diagnosable.
// - Records are packed, little endian, and the library never writes beyond them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the library's records are laid out little endian");

using DiscStatus = uint32_t;

enum : DiscStatus {
    kDiscOk = 0,
    kDiscErrInvalidArgument = 1,  // a null handle, a bad record size, a name out of form
    kDiscErrNotStarted = 2,       // an operation before DiscLib_UpStartEx
    kDiscErrNoSuchDevice = 3,     // nothing answers to that name or address
    kDiscErrAccessDenied = 4,     // the device node exists but may not be opened
    kDiscErrDeviceGone = 5,       // the drive went away (unplugged, host reset)
    kDiscErrTransport = 6,        // the transport failed the command (host or driver error)
    kDiscErrTimeout = 7,          // the command did not complete in time
    kDiscErrNotReady = 8,         // NOT READY sense: no disc, or still becoming ready
    kDiscErrMedium = 9,           // MEDIUM ERROR or HARDWARE ERROR sense
    kDiscErrIllegalRequest = 10,  // ILLEGAL REQUEST sense: the drive refused the command
    kDiscErrCheckCondition = 11,  // any other CHECK CONDITION
    kDiscErrBadResponse = 12,     // the drive's answer is too short or inconsistent
    kDiscErrCancelled = 13,       // stopped by DiscLib_CdvdBurnerGrabber_Cancel
    kDiscErrFile = 14,            // an output or input file could not be used
    kDiscErrNotSupported = 15,    // the drive or disc lacks what the operation needs
    kDiscErrNoTrack = 16,         // the track number is not on the disc
};

// Opaque drive object, one per create.
struct DiscDevice;
using DiscHandle = DiscDevice*;

// Event callback: (code, context, p1, p2).
using DiscEventCallback = void (*)(int32_t code, void* context, void* p1, void* p2);
enum : int32_t {
    kDiscEventDeviceFound = 10,    // p1 -> DiscDeviceAddress (5 bytes), p2 null
    kDiscEventReadProgress = 11,   // p1 -> int64 total bytes, p2 -> int64 bytes done
    kDiscEventWriteProgress = 12,  // p1 -> int64 total bytes, p2 -> int64 bytes done
};

// SCSI peripheral device type of CD/DVD devices, for DiscLib_FindDevice.
constexpr uint32_t kScsiTypeCdDvd = 5;

#pragma pack(push, 1)

// The five bytes reported with kDiscEventDeviceFound.
struct DiscDeviceAddress {
    uint8_t reserved;
    uint8_t port;    // host adapter
    uint8_t bus;     // channel
    uint8_t target;  // SCSI id
    uint8_t lun;
};
static_assert(sizeof(DiscDeviceAddress) == 5);

// What went wrong in the last command of a failed operation.
struct DiscFailureInfo {
    uint8_t cdb[16];
    uint8_t cdbLength;
    uint8_t scsiStatus;  // 0x02 CHECK CONDITION
    uint8_t senseKey;
    uint8_t asc;
    uint8_t ascq;
    uint8_t senseLength;  // bytes of `sense` that the drive returned
    uint8_t sense[18];    // fixed-format sense data
    uint16_t hostStatus;  // transport-level status (SG host_status)
    uint16_t driverStatus;
    uint32_t durationMs;
    uint8_t reserved[6];
};
static_assert(sizeof(DiscFailureInfo) == 54);

// One track of the TOC information record.
struct DiscTocEntry {
    uint8_t session;      // 0 when only the fast table of contents was read
    uint8_t number;       // track number
    uint8_t control;      // ADR (high nibble) and CONTROL (low nibble) of the TOC
    int32_t firstBlock;   // first block address of the track (index 1)
    uint8_t firstMsf[3];  // the same address as minute, second, frame (CD)
    int32_t endBlock;     // where the track ends: the next track's start or the lead-out
    uint8_t reserved1[7];
    uint8_t isData;
    uint8_t isAudio;
    uint8_t dataMode;  // 0 audio, 1 mode 1, 2 mode 2, 0xFF not known
    uint8_t copyPermitted;
    uint8_t preEmphasis;
    uint32_t blockSize;  // 2048 for data tracks, 2352 for audio
    uint8_t reserved3[4];
};
static_assert(sizeof(DiscTocEntry) == 34);
static_assert(offsetof(DiscTocEntry, number) == 1);
static_assert(offsetof(DiscTocEntry, firstBlock) == 3);
static_assert(offsetof(DiscTocEntry, endBlock) == 10);
static_assert(offsetof(DiscTocEntry, isData) == 21);
static_assert(offsetof(DiscTocEntry, isAudio) == 22);
static_assert(offsetof(DiscTocEntry, blockSize) == 26);

constexpr size_t kDiscTocInformationSize = 8923;
constexpr size_t kDiscTocMaxEntries = (kDiscTocInformationSize - 12) / sizeof(DiscTocEntry);

// Table of contents, filled by GetTOCInformation. A disc with more tracks than fit is cut.
struct DiscTocInformation {
    uint8_t firstTrack;
    uint8_t lastTrack;
    uint8_t sessionCount;  // 0 when only the fast table of contents was read
    uint8_t isCd;          // 1 for CD media
    int32_t leadOutBlock;  // start of the (last) lead-out
    uint8_t reserved1[2];
    uint8_t trackCount;  // entries that follow
    uint8_t reserved2;
    DiscTocEntry entries[kDiscTocMaxEntries];
    uint8_t tail[kDiscTocInformationSize - 12 - kDiscTocMaxEntries * sizeof(DiscTocEntry)];
};
static_assert(sizeof(DiscTocInformation) == kDiscTocInformationSize);
static_assert(offsetof(DiscTocInformation, trackCount) == 10);
static_assert(offsetof(DiscTocInformation, entries) == 12);

// Track information, filled by GetTrackInformation.
struct DiscTrackInformation {
    uint8_t trackNumber;
    uint8_t sessionNumber;
    uint8_t trackMode;   // CONTROL nibble of the track
    uint8_t dataMode;    // 1 mode 1, 2 mode 2, 0xF not yet set
    int32_t trackStart;  // first block of the track
    uint8_t reserved1[2];
    uint8_t flags;              // bit 0 blank, 1 packet, 2 fixed packet, 3 damage, 4 reserved
    uint8_t nextWritableValid;  // nonzero: nextWritable and freeBlocks stand
    int32_t trackSize;          // blocks in the track
    int32_t nextWritable;       // next writable block = blocks recorded before it
    int32_t freeBlocks;         // blocks still writable
    int32_t lastRecorded;       // last recorded block, -1 when not known
};
static_assert(sizeof(DiscTrackInformation) == 28);
static_assert(offsetof(DiscTrackInformation, nextWritableValid) == 11);
static_assert(offsetof(DiscTrackInformation, nextWritable) == 16);
static_assert(offsetof(DiscTrackInformation, freeBlocks) == 20);

// Supported media formats: bytes 0-3 hold the block's size (46) when it is handed to the
// library; then one flag byte per medium and direction, nonzero meaning supported.
constexpr uint32_t kDiscMediaFormatsSize = 46;
enum DiscMediaFlag : uint8_t {
    kMediaReadCdRom = 4,
    kMediaReadCdR = 5,
    kMediaWriteCdR = 6,
    kMediaReadCdRw = 7,
    kMediaWriteCdRw = 8,
    kMediaReadDvdRom = 9,
    kMediaReadDvdR = 10,
    kMediaWriteDvdR = 11,
    kMediaReadDvdRDl = 12,
    kMediaWriteDvdRDl = 13,
    kMediaReadDvdRw = 14,
    kMediaWriteDvdRw = 15,
    kMediaReadDvdRam = 18,
    kMediaWriteDvdRam = 19,
    kMediaReadDvdPlusRw = 20,
    kMediaWriteDvdPlusRw = 21,
    kMediaReadDvdPlusR = 24,
    kMediaWriteDvdPlusR = 25,
    kMediaReadDvdPlusRDl = 26,
    kMediaWriteDvdPlusRDl = 27,
    kMediaReadBdRom = 28,
    kMediaReadBdR = 29,
    kMediaWriteBdR = 30,
    kMediaReadBdRe = 31,
    kMediaWriteBdRe = 32,
    kMediaReadHdDvdRom = 33,
    kMediaReadHdDvdR = 34,
    kMediaWriteHdDvdR = 35,
    kMediaReadHdDvdRw = 36,
    kMediaWriteHdDvdRw = 37,
};
struct DiscMediaFormats {
    uint32_t size;
    uint8_t flags[kDiscMediaFormatsSize - 4];  // indexed by DiscMediaFlag - 4
};
static_assert(sizeof(DiscMediaFormats) == kDiscMediaFormatsSize);

// Track list of the Disc-At-Once writes: one track, named by its source file.
struct DiscTrackList {
    uint32_t trackCount;
    uint8_t reserved[8];
    char fileName[260];
    uint8_t rest[27504 - 12 - 260];
};
static_assert(sizeof(DiscTrackList) == 27504);
static_assert(offsetof(DiscTrackList, fileName) == 12);

// Track list of the Session-At-Once write.
struct SessionTrackList {
    uint32_t trackCount;
    uint8_t reserved[15];
    char fileName[260];
    uint8_t rest[29108 - 19 - 260];
};
static_assert(sizeof(SessionTrackList) == 29108);
static_assert(offsetof(SessionTrackList, fileName) == 19);

#pragma pack(pop)

// Inserted disc type codes.
enum : int32_t {
    kDiscTypeUnknown = 0,
    kDiscTypeCdRom = 1,
    kDiscTypeCdR = 2,
    kDiscTypeCdRw = 3,
    kDiscTypeDvdRom = 4,
    kDiscTypeDvdR = 5,
    kDiscTypeDvdRam = 6,
    kDiscTypeDvdRwRestricted = 7,
    kDiscTypeDvdRwSequential = 8,
    kDiscTypeDvdPlusRw = 9,
    kDiscTypeDdCdRom = 10,
    kDiscTypeDdCdR = 11,
    kDiscTypeDdCdRw = 12,
    kDiscTypeDvdPlusR = 13,
    kDiscTypeNoDisc = 14,
    kDiscTypeDvdPlusRDl = 15,
    kDiscTypeDvdRDl = 16,
    kDiscTypeBdRom = 17,
    kDiscTypeBdR = 18,
    kDiscTypeBdRe = 19,
    kDiscTypeHdDvdRom = 20,
    kDiscTypeHdDvdR = 21,
    kDiscTypeHdDvdRw = 22,
};

constexpr uint32_t kDiscErrorTextSize = 1024;
constexpr uint32_t kDiscDeviceNameBufferSize = 1024;
constexpr uint32_t kDiscIdentityTextSize = 260;
constexpr uint32_t kDiscSpeedMaximum = 0xFFFF;
// TrackAtOnceFromFile: the time each WRITE may take, as the burning program passes it, and the
// most the library takes.
constexpr uint32_t kDiscWriteTimeoutSeconds = 5;
constexpr uint32_t kDiscWriteTimeoutSecondsMax = 3600;

// Library-wide.
DiscStatus DiscLib_UpStartEx();
void DiscLib_DownShut();
// Calls back kDiscEventDeviceFound once per device of that SCSI type, inside the call. `flags`
// is reserved and must be 0.
DiscStatus DiscLib_FindDevice(uint32_t deviceType, uint32_t flags, DiscEventCallback callback,
                               void* context);
// Writes the four-character prefix "dev:" and the drive's device path into a buffer of
// kDiscDeviceNameBufferSize bytes.
DiscStatus DiscLib_GetDeviceNameByDeviceAddress(uint8_t port, uint8_t bus, uint8_t target,
                                                 uint8_t lun, char* buffer);
void DiscLib_SetFastReadTOC(bool fast);
bool DiscLib_GetFastReadTOC();

// Opening and releasing a drive. `shared` 1 lets other programs use the drive meanwhile;
// 0 asks for exclusive use (writing).
DiscStatus DiscLib_CdvdBurnerGrabber_Create(DiscHandle* handle, char* errorText,
                                             uint32_t errorTextSize, uint32_t* systemError,
                                             DiscFailureInfo* failure, DiscEventCallback callback,
                                             void* context, uint8_t port, uint8_t bus,
                                             uint8_t target, uint8_t lun, uint32_t shared);
// By device name: "CdRom" followed by a number.
DiscStatus DiscLib_CdvdBurnerGrabber_CreateEx(DiscHandle* handle, char* errorText,
                                               uint32_t errorTextSize, uint32_t* systemError,
                                               DiscFailureInfo* failure, DiscEventCallback callback,
                                               void* context, const char* deviceName,
                                               uint32_t shared);
void DiscLib_Destroy(DiscHandle* handle);

// Identification: vendor, product and revision into kDiscIdentityTextSize-byte buffers; the
// drive's buffer size in bytes.
DiscStatus DiscLib_CdvdBurnerGrabber_GetDeviceInformation(DiscHandle handle, char* vendor,
                                                           char* product, char* revision,
                                                           uint32_t* bufferSize);
DiscStatus DiscLib_CdvdBurnerGrabber_TestUnitReady(DiscHandle handle, char* errorText,
                                                    uint32_t errorTextSize, uint32_t* systemError,
                                                    DiscFailureInfo* failure);
// The inserted disc's type code; kDiscTypeNoDisc without a disc, kDiscTypeUnknown when the drive
// cannot tell.
int32_t DiscLib_CdvdBurnerGrabber_GetInsertedDiscType(DiscHandle handle);
DiscStatus DiscLib_CdvdBurnerGrabber_GetAdvancedSupportedMediaFormats(DiscHandle handle,
                                                                       DiscMediaFormats* formats);
// The CD write modes the drive offers for the inserted disc: named by its features (CD Track at
// Once; CD Mastering with SAO, raw and R-W) and accepted on a trial MODE SELECT of the write
// parameters page, which is put back as it was. Session-At-Once and Disc-At-Once PQ go together.
DiscStatus DiscLib_CdvdBurnerGrabber_ProbeSupportedWriteModes(
    DiscHandle handle, char* errorText, uint32_t errorTextSize, uint32_t* systemError,
    DiscFailureInfo* failure, bool* trackAtOnce, bool* sessionAtOnce, bool* discAtOncePq,
    bool* discAtOnceRawPw);
DiscStatus DiscLib_CdvdBurnerGrabber_GetTOCInformation(DiscHandle handle, char* errorText,
                                                        uint32_t errorTextSize,
                                                        uint32_t* systemError,
                                                        DiscFailureInfo* failure,
                                                        DiscTocInformation* toc);
// Track 255 is the track being written next (on a blank or appendable disc).
DiscStatus DiscLib_CdvdBurnerGrabber_GetTrackInformation(DiscHandle handle, char* errorText,
                                                          uint32_t errorTextSize,
                                                          uint32_t* systemError,
                                                          DiscFailureInfo* failure, uint8_t track,
                                                          DiscTrackInformation* info);
// Speeds in KB/s (1000 bytes a second); kDiscSpeedMaximum asks for the highest.
DiscStatus DiscLib_CdvdBurnerGrabber_SetSpeeds(DiscHandle handle, char* errorText,
                                                uint32_t errorTextSize, uint32_t* systemError,
                                                DiscFailureInfo* failure, uint32_t readSpeed,
                                                uint32_t writeSpeed);
DiscStatus DiscLib_CdvdBurnerGrabber_GetSpeeds(DiscHandle handle, char* errorText,
                                                uint32_t errorTextSize, uint32_t* systemError,
                                                DiscFailureInfo* failure, uint32_t* readCurrent,
                                                uint32_t* readMaximum, uint32_t* writeCurrent,
                                                uint32_t* writeMaximum);
// Asks the running long operation (grab, write) on this drive to stop; safe from any thread.
// The request stays until an operation stops for it (kDiscErrCancelled): one that comes as an
// operation finishes stops the next one at its start.
DiscStatus DiscLib_CdvdBurnerGrabber_Cancel(DiscHandle handle);

// Grabbing and writing.

// Copies a track into the file at `path`: a data track as an image of its blocks, an audio
// track as a WAV file (the 44-byte RIFF/WAVE header of 16-bit stereo PCM at 44100 Hz, then the
// samples as the disc holds them). The file is written beside `path` under a temporary name and
// replaces `path` only once the whole track is in it; a failure or a cancel leaves an earlier
// file of that name as it was. The programs pass 1, 1, 0, 1.
// - retryReadErrors: 1 reads a block range that fails with a MEDIUM or HARDWARE error up to
//   3 more times before the grab fails; 0 fails at once. A drive that is gone fails at once.
// - exactTrackEnd: 1 ends a data track at its own last block: the smaller of the table of
//   contents' length and the drive's track information. Within that a read error fails the
//   grab, except where a track can end early: on a recordable CD, MEDIUM ERRORs from a block in
//   the last 2 through to the end end the track there (a Track-At-Once run-out); and when an
//   audio track follows, ILLEGAL MODE FOR THIS TRACK ends it at that block (the audio track's
//   pregap, where the drive gave no track length). 0 reads the table of contents' length, every
//   block of it.
//   An audio track is read from its index 01 up to the next track's index 01 when that is an
//   audio track of the same session, the audio of the pregap between them included; else up to
//   its own end as the drive's track information says.
// - rawSectors: 1 writes data tracks as 2352-byte sectors read with READ CD (sync, headers, user
//   data, EDC/ECC); a drive or disc that refuses that fails the grab. 0 writes the 2048 bytes
//   of user data of each block, read with READ(10).
// - reportProgress: 1 reports kDiscEventReadProgress after every command: p1 the bytes of track
//   data the file will hold (a WAV file's header not counted), p2 the bytes of it written so
//   far. When the track turns out to end early, the last report's total is what was written.
//   An empty track reports nothing; so does 0.
DiscStatus DiscLib_CdvdBurnerGrabber_GrabTrack(DiscHandle handle, char* errorText,
                                                uint32_t errorTextSize, uint32_t* systemError,
                                                DiscFailureInfo* failure, uint8_t track,
                                                const char* path, uint32_t retryReadErrors,
                                                uint32_t exactTrackEnd, uint32_t rawSectors,
                                                uint32_t reportProgress);
// The bytes of track data GrabTrack, given the same exactTrackEnd and rawSectors, reads of a
// track into `bytes` (a WAV file's header not counted): a data track as exactTrackEnd says, an
// audio track up to the next track's index 01 when that is an audio track of the same session
// (the pregap's audio goes with the track before it), else up to its own end. A track that turns
// out to end early gives a smaller file.
DiscStatus DiscLib_GetGrabSize(DiscHandle handle, char* errorText, uint32_t errorTextSize,
                               uint32_t* systemError, DiscFailureInfo* failure, uint8_t track,
                               uint32_t exactTrackEnd, uint32_t rawSectors, int64_t* bytes);
// Buffer underrun protection: `supported` when one of the drive's CD or DVD-R write features
// has its BUF bit, `enabled` from the BUFE bit of the write parameters page (05h); a drive
// without that page answers not supported, not enabled, status 0. SetBUP sets or clears BUFE
// (enable 0 or 1) by MODE SENSE / MODE SELECT(10) of that page.
DiscStatus DiscLib_CdvdBurnerGrabber_GetBUP(DiscHandle handle, char* errorText,
                                             uint32_t errorTextSize, uint32_t* systemError,
                                             DiscFailureInfo* failure, bool* supported,
                                             bool* enabled);
DiscStatus DiscLib_CdvdBurnerGrabber_SetBUP(DiscHandle handle, char* errorText,
                                             uint32_t errorTextSize, uint32_t* systemError,
                                             DiscFailureInfo* failure, uint32_t enable);
// Has the drive calibrate its laser power on the inserted disc (SEND OPC INFORMATION, DoOpc).
DiscStatus DiscLib_CdvdBurnerGrabber_SendOPC(DiscHandle handle, char* errorText,
                                              uint32_t errorTextSize, uint32_t* systemError,
                                              DiscFailureInfo* failure);
// Keeps a title and a performer for the disc (track 0 only; any other track is
// kDiscErrInvalidArgument) in the handle, for the next write that records CD-Text (the
// Disc-At-Once and Session-At-Once writes, in the lead-in). Track-At-Once writes record no
// CD-Text and leave them kept.
DiscStatus DiscLib_CdvdBurnerGrabber_SetCDTextItem(DiscHandle handle, uint8_t track,
                                                    const char* title, const char* performer,
                                                    char* errorText, uint32_t errorTextSize,
                                                    uint32_t* systemError);
// Writes the image file at `path` as one data track (2048-byte Mode 1 blocks) on a blank
// CD-R, CD-RW, DVD-R, DVD-RW (sequential), DVD-R DL, DVD+R, DVD+R DL, DVD+RW or DVD-RAM. The
// burning program passes reserved 0, its test flag, reserved2 0, closeTrack 1 and
// kDiscWriteTimeoutSeconds.
// - Refused before any command that writes, with nothing sent to the disc: an empty image; an
//   image larger than the free blocks of the track being written next; a disc that is not
//   blank; a disc the drive does not write (kDiscErrNotSupported, or kDiscErrInvalidArgument
//   for the empty image).
// - An image that is not a whole number of blocks is padded with zeros to the next block.
// - testWrite 1: the drive simulates the whole write and records nothing (CD-R, CD-RW and the
//   DVD-R media only; others are kDiscErrNotSupported).
// - closeTrack 1 closes the track after the data (DVD+R: the track and its session, so that
//   other drives read it); 0 leaves it open. DVD+RW and DVD-RAM are formatted first and written
//   from block 0; they have nothing to close.
// - timeoutSeconds: the time each WRITE command may take (0: the library's default of 30 s),
//   at most kDiscWriteTimeoutSecondsMax.
// Reports kDiscEventWriteProgress after every command: p1 the bytes going to the disc (the
// padded image, never 0), p2 those written so far. A cancel stops it between commands with
// kDiscErrCancelled and leaves the track open and unfinished.
DiscStatus DiscLib_CdvdBurnerGrabber_TrackAtOnceFromFile(
    DiscHandle handle, char* errorText, uint32_t errorTextSize, uint32_t* systemError,
    DiscFailureInfo* failure, const char* path, uint32_t reserved, uint32_t testWrite,
    uint32_t reserved2, uint32_t closeTrack, uint32_t timeoutSeconds);
// Disc-At-Once writes of one Mode 1 data track (trackCount 1, the image named in the record) to
// a blank CD-R or CD-RW: a 150-block pregap, then the image padded to whole 2048-byte blocks.
// Session-At-Once and Disc-At-Once with PQ go by a cue sheet, the drive writing lead-in and
// lead-out; Disc-At-Once raw P-W sends every block from the lead-in start (the disc's ATIP) to
// the end of a 90-second lead-out as a 2352-byte sector with 96 bytes of raw P-W subchannel,
// encoded by the library. Session-At-Once leaves the disc open for a next session (closeTrack
// must be 1); the Disc-At-Once writes close the disc (closeDisc must be 1). All three record the
// CD-Text kept by SetCDTextItem in the lead-in (none when title and performer are both empty).
// Refusals, padding, test writes, cancel and progress are as for TrackAtOnceFromFile; the
// pregap counts against the free blocks, and progress counts every byte sent (the pregap, the
// lead-in's CD-Text, and for raw writes the whole 2448-byte blocks).
DiscStatus DiscLib_CdvdBurnerGrabber_SessionAtOnce(
    DiscHandle handle, char* errorText, uint32_t errorTextSize, uint32_t* systemError,
    DiscFailureInfo* failure, const SessionTrackList* tracks, uint32_t reserved, uint32_t testWrite,
    uint32_t reserved2, uint32_t closeTrack, uint32_t timeoutSeconds);
DiscStatus DiscLib_CdvdBurnerGrabber_DiscAtOncePQFromFile(
    DiscHandle handle, char* errorText, uint32_t errorTextSize, uint32_t* systemError,
    DiscFailureInfo* failure, const DiscTrackList* tracks, uint32_t reserved, uint32_t testWrite,
    uint32_t reserved2, uint32_t reserved3, uint32_t closeDisc, uint32_t timeoutSeconds);
DiscStatus DiscLib_CdvdBurnerGrabber_DiscAtOnceRawPWFromFile(
    DiscHandle handle, char* errorText, uint32_t errorTextSize, uint32_t* systemError,
    DiscFailureInfo* failure, const DiscTrackList* tracks, uint32_t reserved, uint32_t testWrite,
    uint32_t reserved2, uint32_t reserved3, uint32_t closeDisc, uint32_t timeoutSeconds);
// Closes the session after a Track-At-Once write: a CD and DVD-R media stay appendable (another
// session may follow) while there is room; DVD+R media are finalized (closed); DVD+RW and
// DVD-RAM only have the drive's cache flushed.
DiscStatus DiscLib_CdvdBurnerGrabber_CloseSession(DiscHandle handle, char* errorText,
                                                   uint32_t errorTextSize, uint32_t* systemError,
                                                   DiscFailureInfo* failure);
// Opens the tray (START STOP UNIT with LoEj).
DiscStatus DiscLib_CdvdBurnerGrabber_Eject(DiscHandle handle, char* errorText,
                                            uint32_t errorTextSize, uint32_t* systemError,
                                            DiscFailureInfo* failure);

// Beyond the programs' fixed needs: what Linux asks of the library in place of the operating
// system's own services, and what tools and tests use.

// The volume label of the disc's file system (Joliet, then ISO 9660, then UDF) into a
// kDiscIdentityTextSize-byte buffer; empty for a blank or audio-only disc (still status 0).
DiscStatus DiscLib_GetVolumeLabel(DiscHandle handle, char* errorText, uint32_t errorTextSize,
                                  uint32_t* systemError, DiscFailureInfo* failure, char* label);
// A track's user data into a file, as the disc holds it: 2048 bytes a block for data tracks,
// 2352 for audio. Reports kDiscEventReadProgress.
DiscStatus DiscLib_ReadTrackData(DiscHandle handle, char* errorText, uint32_t errorTextSize,
                                 uint32_t* systemError, DiscFailureInfo* failure, uint8_t track,
                                 const char* path);
// Opens a real drive by its device node (/dev/srN or /dev/sgN), as CreateEx does by name.
DiscStatus DiscLib_CreateByPath(DiscHandle* handle, char* errorText, uint32_t errorTextSize,
                                uint32_t* systemError, DiscFailureInfo* failure,
                                DiscEventCallback callback, void* context, const char* path,
                                uint32_t shared);
// Closes the tray (START STOP UNIT with LoEj and Start), the counterpart of Eject.
DiscStatus DiscLib_LoadTray(DiscHandle handle, char* errorText, uint32_t errorTextSize,
                            uint32_t* systemError, DiscFailureInfo* failure);
// The device path of an open drive (/dev/sr0, or vdrive:NAME) into a buffer of that size.
DiscStatus DiscLib_GetDevicePath(DiscHandle handle, char* buffer, uint32_t bufferSize);
// Commands sent to drives by this process so far (all drives).
uint64_t DiscLib_CommandCount();
