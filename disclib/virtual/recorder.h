// The virtual recorder: a drive emulator that answers the MMC commands the library sends, as
// strictly as a real drive. One instance per drive folder in a process, shared by every handle
// open on that drive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "disclib/virtual/drive_clock.h"

#include "disclib/cd_encoding.h"
#include "disclib/file_io.h"
#include "disclib/scsi.h"
#include "disclib/virtual/model.h"
#include "disclib/virtual/storage.h"

namespace disclib::vdrive {

class VirtualRecorder {
public:
    // The recorder of a drive folder, loaded on first use. Null with an error when the
    // description cannot be read.
    static std::shared_ptr<VirtualRecorder> Open(const std::filesystem::path& dir,
                                                 std::string& error);
    // A drive kept in its folder on disk.
    VirtualRecorder(std::filesystem::path dir, Drive drive);
    // A drive kept wherever `storage` keeps it (memory, for the fuzzer).
    VirtualRecorder(std::shared_ptr<DriveStorage> storage, Drive drive);
    ~VirtualRecorder();
    VirtualRecorder(const VirtualRecorder&) = delete;
    VirtualRecorder& operator=(const VirtualRecorder&) = delete;

    CommandResult Execute(const Cdb& cdb, DataDirection direction, std::span<uint8_t> buffer);
    // A data-out command whose data lies in a file: a WRITE's blocks go from there to the
    // track's file without passing through memory here.
    CommandResult ExecuteFromFile(const Cdb& cdb, const FileRegion& data);
    // Whether WRITE data may come from files (not with `memoryTransfers`).
    bool TakesFileData() const;
    // The most data one command may carry (`maxTransferBytes`).
    size_t MaxTransferBytes() const;
    // Whether reads, writes and long operations take the drive's time (`realTime`).
    bool RealTime() const;
    // A raw WRITE's sectors checked ahead of the command (see Transport::StageDataOut): their
    // checks need nothing but the data and the addresses, so they run on the caller's thread,
    // outside the drive's lock, while the drive works on the command before. The WRITE then
    // skips what passed; any other command drops what was staged.
    void StageDataOut(const Cdb& cdb, std::span<const uint8_t> data);

    // Where a run of plain 2048-byte blocks from `lba` lies in a disc file, for a reader that
    // reads them itself (the block device of `vdrive exec`, as the kernel's page cache keeps
    // a disc's blocks): only where READ (10) would answer exactly those bytes at once, so never
    // with the speed model, a latency, a fault that touches reads, an open track or another
    // process's operation under way. `fd` is a new descriptor the caller closes, open for
    // reading; the blocks are `count` blocks from byte `offset` of it (zeros past its end).
    struct MappedRun {
        int fd = -1;
        uint64_t offset = 0;
        uint32_t count = 0;
    };
    bool MapForRead(uint32_t lba, MappedRun& run);

    // For tests: the drive as it stands, and the commands received since it was loaded.
    Drive Snapshot() const;
    std::vector<Cdb> CommandLog() const;
    // For tests: where the speed model reads the time and waits for its commands' ends (the
    // steady clock and a sleep unless told otherwise).
    struct TimeSource {
        std::function<DriveClock::TimePoint()> now;
        std::function<void(DriveClock::TimePoint)> sleepUntil;
    };
    void SetTimeSource(TimeSource source);
    // The time the speed model has given the commands so far: their blocks, the long
    // operations, with or without the immediate bit. For benchmarks, against the wall clock.
    std::chrono::microseconds ModelledTime() const;

private:
    struct Reply;
    using Handler = void (VirtualRecorder::*)(const Cdb&, Reply&);
    struct Command {
        uint8_t opcode;
        DataDirection direction;
        bool needsMedium;
        Handler handler;
    };
    static const Command* FindCommand(uint8_t opcode);
    // The drive's lock for one command (mutex_ held), with the drive another process saved
    // meanwhile taken in; let go when it ends.
    class DriveHold {
    public:
        explicit DriveHold(VirtualRecorder& r);
        ~DriveHold() { storage_.Leave(); }
        DriveHold(const DriveHold&) = delete;
        DriveHold& operator=(const DriveHold&) = delete;

    private:
        DriveStorage& storage_;
    };

    void TestUnitReady(const Cdb&, Reply&);
    void RequestSense(const Cdb&, Reply&);
    void Inquiry(const Cdb&, Reply&);
    void StartStopUnit(const Cdb&, Reply&);
    void PreventAllow(const Cdb&, Reply&);
    void ReadCapacity(const Cdb&, Reply&);
    void Read10(const Cdb&, Reply&);
    void Read12(const Cdb&, Reply&);
    void ReadToc(const Cdb&, Reply&);
    void ReadSubChannel(const Cdb&, Reply&);
    void ReadHeader(const Cdb&, Reply&);
    void GetConfiguration(const Cdb&, Reply&);
    void GetEventStatus(const Cdb&, Reply&);
    void ReadDiscInformation(const Cdb&, Reply&);
    void ReadTrackInformation(const Cdb&, Reply&);
    void ModeSense10(const Cdb&, Reply&);
    void GetPerformance(const Cdb&, Reply&);
    void SetCdSpeed(const Cdb&, Reply&);
    void ReadCd(const Cdb&, Reply&);
    void ModeSelect10(const Cdb&, Reply&);
    void Write10(const Cdb&, Reply&);
    void Write12(const Cdb&, Reply&);
    void SynchronizeCache(const Cdb&, Reply&);
    void CloseTrackSession(const Cdb&, Reply&);
    void FormatUnit(const Cdb&, Reply&);
    void SendOpcInformation(const Cdb&, Reply&);
    void SendCueSheet(const Cdb&, Reply&);
    void ReadFormatCapacities(const Cdb&, Reply&);
    void ReserveTrack(const Cdb&, Reply&);
    void ReadBufferCapacity(const Cdb&, Reply&);
    void Blank(const Cdb&, Reply&);
    void ReadDiscStructure(const Cdb&, Reply&);
    void SetStreaming(const Cdb&, Reply&);

    // A long operation (lead-in, close, finalize, format, blank) of `ms` with the speed model
    // on: with the immediate bit the command ends at once and the drive answers NOT READY
    // with `ascq` (04h format, 07h operation, 08h long write in progress) until it is done;
    // without it the command itself takes the time. Without the speed model it ends at once.
    void TakeTime(Reply& reply, bool immediate, uint32_t ms, uint8_t ascq);
    // Under the speed model, `blocks` blocks of the current medium at `kbps` add to the time
    // the command takes.
    // The speed the drive writes at: the one set, or where the set one is not among the
    // disc's performance speeds, the slowest of those above it (the fastest when none is).
    uint32_t WritingSpeed() const;
    void Pace(Reply& reply, int64_t lba, uint64_t blocks, uint32_t kbps, bool write) const;
    // Whether the drive is still busy with such an operation; then `reply` fails with its
    // sense and progress.
    bool Busy(Reply& reply);
    void ReadBlocks(uint32_t lba, uint32_t count, Reply& reply);
    bool ReadUserData(const Track& track, int32_t lba, uint8_t* out, size_t bytes);
    bool ReadFileBytes(const Extent& e, uint64_t offset, uint8_t* out, size_t bytes) {
        return storage_->Read(e.file, offset, {out, bytes});
    }
    // Mode pages as MODE SENSE gives them: `control` 0 current, 1 changeable, 2 default.
    std::vector<uint8_t> CapabilitiesPage(uint8_t control) const;
    std::vector<uint8_t> ErrorRecoveryPage(uint8_t control) const;
    std::vector<uint8_t> WriteParametersPage(uint8_t control) const;
    // A page the description gives (see Drive::modePages), as MODE SENSE answers it now.
    std::vector<uint8_t> DescribedPage(const std::vector<uint8_t>& page) const;

    // Page 05h as set by MODE SELECT.
    struct WriteParams {
        bool bufe = true;
        bool test = false;
        uint8_t writeType = 1;
        uint8_t multiSession = 0;
        uint8_t trackMode = 4;
        uint8_t blockType = 8;
        bool linkSizeValid = false;
        uint8_t linkSize = 0;
        bool fixedPacket = false;
        uint32_t packetSize = 0;
    };
    // A track being written: from `start` up to `next`, not yet closed. Kept in memory only;
    // the drive's description changes when the track is closed.
    // Written blocks reach the track's file in writes aligned on a quarter MiB of it: `pending`
    // holds the consecutive blocks from `pendingLba` that do not reach the next such boundary
    // yet (see StoreBlocks). Blocks the host hands over in a file join `run` instead: one
    // region of that file, copied by the kernel in one go when other blocks come, the track
    // is closed or the write ends (one large copy is far faster than many small ones). At
    // most one of the two holds anything.
    struct FileRun {
        int fd = -1;  // the host's file, duplicated: -1 for no run
        dev_t device = 0;
        ino_t inode = 0;
        uint64_t from = 0;  // the run's first byte in that file
        int32_t lba = 0;    // its first block
        size_t bytes = 0;
    };
    struct OpenTrack {
        bool open = false;
        bool test = false;
        int32_t start = 0;
        int32_t next = 0;
        int32_t pregapStart = 0;
        uint32_t blockBytes = 2048;  // what the host sends a block: 2352 for audio
        TrackMode mode = TrackMode::Mode1;
        uint8_t flags = 0;  // an audio track's CONTROL bits (see Track)
        std::string file;  // as the disc's extents will name it; empty for a test write
        std::unique_ptr<TrackFile> out;
        int32_t pendingLba = 0;
        std::vector<uint8_t> pending;
        FileRun run;
        // On media written in place, the runs of blocks [from, to) this track's file holds,
        // in order and apart: the disc keeps every other block it held before.
        std::vector<std::pair<int32_t, int32_t>> written;
    };
    // A track of a cue sheet: audio (2352-byte blocks of samples, kept from its pregap on, as
    // the host sends the pregap's samples) or Mode 1 data (2048 bytes a block, kept from index
    // 1); its pregap from `pregapStart`, index 1 at `start`, up to `end`.
    struct CueTrack {
        int number = 0;
        bool audio = false;
        uint8_t flags = 0;  // CONTROL bits beyond data/audio (see Track)
        int32_t pregapStart = 0;
        int32_t start = 0;
        int32_t end = 0;
        std::string isrc;              // from the sheet's ADR 3 entries
        std::vector<int32_t> indexes;  // index 2, 3, ...
        uint32_t BlockBytes() const { return audio ? 2352 : 2048; }
        int32_t KeptFrom() const { return audio ? pregapStart : start; }
    };
    // The layout a cue sheet gave: its tracks from `pregapStart` (the first track's pregap)
    // on, index 1 of the first at `start`, the lead-out at `leadOut`; with `leadInText` the
    // host writes the lead-in's R-W (CD-Text) first, from the lead-in start on. Kept in memory
    // until the session is written, with the tracks written so far and their files (held
    // open, so that their working folders stay locked until the disc names them).
    struct CueLayout {
        bool valid = false;
        int32_t pregapStart = 0;
        int32_t start = 0;
        int32_t leadOut = 0;
        bool leadInText = false;
        std::string catalog;   // from the sheet's ADR 2 entries
        int32_t textNext = 0;  // the next lead-in block expected
        std::vector<CueTrack> tracks;
        size_t current = 0;  // the track being written
        int32_t next = 0;    // the next block the host sends
        std::vector<Track> done;
        std::vector<std::unique_ptr<TrackFile>> doneFiles;
    };
    // CD-Text packs taken from the lead-in's R-W: every pack's CRC checked, the first cycle
    // kept, later cycles compared with it.
    struct LeadInText {
        std::vector<cd::CdTextPack> packs;
        bool cycled = false;
        size_t seen = 0;
        bool Add(std::span<const uint8_t, cd::kSubchannelSize> symbols);
        bool Decode(DiscCdText& out) const;
    };
    // A track of a raw write: its number, CONTROL and index 1 from the lead-in's table of
    // contents; where its pregap begins, its further indexes and its ISRC from the program
    // area's Q as the blocks come.
    struct RawTrack {
        int number = 0;  // 0 until the lead-in names the track
        uint8_t control = 0;
        int32_t start = 0;
        int32_t pregapStart = 0;
        std::string isrc;
        std::vector<int32_t> indexes;
    };
    // A raw write (page 05h write type 3): blocks from the lead-in start on, checked as they
    // come; the table of contents is learned from the lead-in's Q, the rest of the layout from
    // the program area's.
    struct RawWrite {
        bool active = false;
        int32_t next = 0;
        int32_t leadOut = -1;  // from the A2 entries
        int first = 0;         // from the A0 entries
        int last = 0;          // from the A1 entries
        std::vector<RawTrack> tracks;  // by number - 1
        bool text = false;             // the lead-in carries CD-Text
        // The lead-in's running time in its first block, in frames: it counts up from there.
        int64_t leadInTime = -1;
        LeadInText packs;
        // The track and index of the program area's last block whose Q gave its position (0
        // before the first), and the catalogue number its ADR 2 blocks carry.
        int track = 0;
        int index = 0;
        std::string catalog;
        bool TocComplete() const;
    };
    WriteParams DefaultWriteParams() const;
    bool RandomWritable() const;
    // Whether the disc is written in place and wholly formatted: a disk of its formatted size,
    // every block of it readable (as zeros where nothing was written) and writable.
    bool FormattedDisk() const;
    // The disc's status in READ DISC INFORMATION and its background format status.
    uint8_t DiscStatusByte() const;
    uint8_t BackgroundFormat() const;
    bool SequentialWritable() const;
    // How many bytes a block the host sends with the current write parameters.
    uint32_t HostBlockBytes() const;
    void WriteBlocks(uint32_t lba, uint32_t count, Reply& reply);
    void WriteCueBlocks(int32_t lba, uint32_t count, Reply& reply);
    void WriteCueLeadIn(int32_t lba, uint32_t count, Reply& reply);
    void WriteRawBlocks(int32_t lba, uint32_t count, Reply& reply);
    static bool RawSectorGood(int32_t lba, const uint8_t* block);
    // Checks one raw block; `track` becomes the number of the track whose blocks it joins (0
    // in the lead-in and the lead-out).
    bool CheckRawBlock(int32_t lba, const uint8_t* block, bool sectorPassed, int& track,
                       Reply& reply);
    bool CheckRawLeadIn(int32_t lba, std::span<const uint8_t, cd::kSubchannelSize> sub,
                        Reply& reply);
    bool CheckRawProgramQ(int32_t lba, std::span<const uint8_t, cd::kQSize> q);
    bool StoreRawBlocks(int32_t lba, int32_t from, int32_t to, const std::vector<int>& tracks,
                        Reply& reply);
    void EndRawSession(Reply& reply);
    // Puts the tracks a cue-sheet or raw write made (cue_.done) on the disc as a session.
    bool CommitCueSession(int32_t leadOut, std::optional<DiscCdText> text, std::string catalog,
                          Reply& reply);
    CommandResult Run(const Cdb& cdb, DataDirection direction, std::span<uint8_t> buffer,
                      const FileRegion* file);
    // The drive as another process saved it becomes this recorder's; a write of this process
    // that the change overtook ends.
    void TakeChangedDrive(Drive drive);
    // Commands that would spoil another initiator's write: writes, closes, blanks, formats,
    // loads and ejects.
    static bool Disturbs(const Cdb& cdb);
    bool StoreBlocks(int32_t lba, const Pieces<const uint8_t>& data, Reply& reply);
    bool StoreHostBlocks(int32_t lba, uint32_t count, size_t skip, Reply& reply);
    bool CopyToTrackFile(int32_t lba, const FileRegion& from, uint64_t skip, size_t bytes,
                         Reply& reply);
    // Writes blocks from `lba` to the open track's file: `data`, or `head` and then the pieces.
    bool WriteTrackFile(int32_t lba, std::span<const uint8_t> data, Reply& reply);
    bool WriteTrackFile(int32_t lba, std::span<const uint8_t> head,
                        const Pieces<const uint8_t>& data, Reply& reply);
    bool FlushPending(Reply& reply);
    void EndCueSession(Reply& reply);
    // The cue sheet's track being written is complete: it joins the tracks of the session.
    bool FinishCueTrack(Reply& reply);
    // Forgets a cue-sheet write, with the files of the tracks it wrote.
    void DropCueWrite();
    // Opens a track from `lba` with a new file; `end`, where the write already says it, is
    // where the track will end.
    bool StartTrack(int32_t lba, Reply& reply, int32_t end = -1);
    bool CloseOpenTrack(Reply& reply);
    bool Commit(Disc disc, Reply& reply);
    // The disc holds blocks of a track from `start` not yet closed: said in the description at
    // once, so that a write that never closes the track (failed, cancelled, killed) leaves a
    // disc that says so, as a real disc would be (see Disc::unfinishedTrack).
    bool MarkUnfinished(int32_t start, Reply& reply);
    // An unfinished track that no write of this process continues: nothing can be written after
    // it.
    bool Stranded() const {
        return drive_.disc->unfinishedTrack.has_value() && !drive_.disc->unfinishedNext &&
               !track_.open;
    }
    // Forgets the open track; its file goes too, as nothing recorded it.
    void DropOpenTrack();
    // Forgets the open track once the disc holds it: its file stays, the disc's now.
    void ReleaseRecordedTrack();
    void ResetWriting();
    const MediumInfo* CurrentMedium() const;
    Family SpeedFamily() const;
    // The speeds of the disc in the drive (its medium's own, or its family's).
    const SpeedTable& CurrentSpeeds() const;
    bool DiscReady() const { return !drive_.trayOpen && drive_.disc.has_value(); }

    // A raw WRITE's data as StageDataOut saw it: its first `passed` sectors are good.
    struct Staged {
        const uint8_t* data = nullptr;
        size_t bytes = 0;
        int32_t lba = 0;
        uint32_t count = 0;
        uint32_t passed = 0;
    };
    uint32_t TakeStaged(int32_t lba, uint32_t count, std::span<const uint8_t> data);
    void DropStaged();

    mutable std::mutex mutex_;
    std::mutex stagedMutex_;  // guards staged_ alone: staging runs beside commands
    std::vector<Staged> staged_;
    std::shared_ptr<DriveStorage> storage_;
    Drive drive_;
    uint32_t readSpeed_ = 0;
    // The write speed set, as page 2Ah gives it back; it may be one the drive only lists there
    // (see WritingSpeed).
    uint32_t writeSpeed_ = 0;
    DriveClock clock_;  // the mechanism's time under the speed model
    // The blocks the mechanism last read or wrote: a run goes on from their end.
    struct PaceRun {
        bool write;
        int64_t from, to;
    };
    std::optional<PaceRun> lastRun_;
    TimeSource time_;
    std::chrono::steady_clock::time_point arrival_;  // of the command being run
    std::chrono::microseconds modelled_{0};
    int becomingReadyLeft_ = 0;
    uint64_t commandsSeen_ = 0;
    bool removalPrevented_ = false;
    std::vector<Cdb> log_;
    WriteParams params_;
    OpenTrack track_;
    CueLayout cue_;
    LeadInText cueText_;
    RawWrite raw_;
    int closedByFlush_ = 0;     // the CD Track-At-Once track SYNCHRONIZE CACHE closed last
    // A DVD+RW's background format runs from FORMAT UNIT until the session is closed (or
    // the drive is reset); the description says partial meanwhile.
    bool backgroundFormat_ = false;
    // A DVD-R Disc-At-Once write: RESERVE TRACK gave its size, SYNCHRONIZE CACHE after its
    // last block closes the disc.
    int32_t reservedBlocks_ = 0;
    bool leadInTaken_ = false;  // the cue-sheet write's first WRITE waited for the lead-in
    std::chrono::steady_clock::time_point busyStart_{};
    std::chrono::steady_clock::time_point busyUntil_{};
    uint8_t busyAscq_ = 0;
};

}  // namespace disclib::vdrive
