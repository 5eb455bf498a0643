// The recorder's writing in order: write parameters, WRITEs at the next writable address,
// the track's file, closing tracks and sessions, formatting and power calibration.
#include "disclib/virtual/recorder_internal.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "disclib/virtual/store.h"

namespace disclib::vdrive {

namespace fs = std::filesystem;
using namespace recorder_detail;

namespace {

// Adds the blocks [from, to) to runs kept in order and apart, joining those it meets.
void AddRun(std::vector<std::pair<int32_t, int32_t>>& runs, int32_t from, int32_t to) {
    runs.emplace_back(from, to);
    std::sort(runs.begin(), runs.end());
    std::vector<std::pair<int32_t, int32_t>> joined;
    for (const auto& run : runs) {
        if (!joined.empty() && run.first <= joined.back().second) {
            joined.back().second = std::max(joined.back().second, run.second);
        } else {
            joined.push_back(run);
        }
    }
    runs = std::move(joined);
}

// Takes the blocks [from, to) out of `extents`: an extent they cut keeps its other parts.
void CutExtents(std::vector<Extent>& extents, int32_t from, int32_t to) {
    std::vector<Extent> kept;
    for (const Extent& e : extents) {
        const int32_t end = e.lba + e.count;
        if (end <= from || e.lba >= to) {
            kept.push_back(e);
            continue;
        }
        if (e.lba < from) {
            Extent head = e;
            head.count = from - e.lba;
            kept.push_back(head);
        }
        if (end > to) {
            Extent tail = e;
            tail.lba = to;
            tail.count = end - to;
            tail.offset = e.offset + uint64_t(to - e.lba) * e.stride;
            kept.push_back(tail);
        }
    }
    extents = std::move(kept);
}

// Raw writing's block types the drive takes: 1 (2368 bytes, P-Q: RAW/R16), 2 (2448, packed
// P-W: RAW/R96P), 3 (2448, raw P-W: RAW/R96R, the one recorded here).
bool RawBlockTypeTaken(const WriteModes& modes, uint8_t blockType) {
    switch (blockType) {
        case 1:
            return modes.rawR16;
        case 2:
            return modes.rawR96p && modes.rw;
        case mmc::wp::kBlockTypeRawPw:
            return modes.raw && modes.rw;
        default:
            return false;
    }
}

}  // namespace

VirtualRecorder::WriteParams VirtualRecorder::DefaultWriteParams() const {
    WriteParams w;
    // A drive that will not switch buffer underrun protection on does not have it on either.
    w.bufe = !drive_.faults.refuseBup;
    const MediumInfo* m = CurrentMedium();
    if (m != nullptr && m->family != Family::Cd) {
        w.writeType = mmc::wp::kWriteTypeIncremental;
        w.trackMode = mmc::wp::kTrackModeDataIncremental;
        return w;
    }
    // The first CD write type the drive takes, so that its page can be selected back as it is.
    const std::vector<uint8_t>& refused = drive_.faults.refuseWriteTypes;
    const auto takes = [&](bool mode, uint8_t type) {
        return mode && std::find(refused.begin(), refused.end(), type) == refused.end();
    };
    const WriteModes& modes = drive_.writeModes;
    if (!takes(modes.tao, mmc::wp::kWriteTypeTao)) {
        if (takes(modes.sao, mmc::wp::kWriteTypeSao)) {
            w.writeType = mmc::wp::kWriteTypeSao;
        } else if (takes(modes.raw, mmc::wp::kWriteTypeRaw)) {
            w.writeType = mmc::wp::kWriteTypeRaw;
            w.blockType = mmc::wp::kBlockTypeRawPw;
        }
    }
    return w;
}

bool VirtualRecorder::RandomWritable() const {
    const MediumInfo* m = CurrentMedium();
    return m != nullptr && IsOneOf(m, {"dvd+rw", "dvd-ram", "dvd-rw-ro", "bd-re"}) &&
           drive_.Writes(m);
}

// CDs and the DVD media written in order: at the next writable address only.
bool VirtualRecorder::SequentialWritable() const {
    const MediumInfo* m = CurrentMedium();
    if (m == nullptr || !m->recordable || !drive_.Writes(m) ||
        drive_.disc->state == DiscState::Closed) {
        return false;
    }
    if (m->family == Family::Cd) {
        return drive_.writeModes.tao || drive_.writeModes.sao || drive_.writeModes.raw;
    }
    return DashSequential(m) || PlusOrBdR(m);
}

uint32_t VirtualRecorder::HostBlockBytes() const {
    const MediumInfo* m = CurrentMedium();
    const bool cdTao =
        m != nullptr && m->family == Family::Cd && params_.writeType == mmc::wp::kWriteTypeTao;
    return cdTao && params_.blockType == mmc::wp::kBlockTypeRaw
               ? static_cast<uint32_t>(mmc::wp::kRawBlockBytes)
               : 2048;
}

// The track's file goes with it (before its lock does): only a recorded track keeps its file.
void VirtualRecorder::DropOpenTrack() {
    if (track_.out != nullptr && !track_.file.empty()) {
        storage_->DiscardTrackFile(track_.file);
    }
    if (track_.run.fd >= 0) {
        ::close(track_.run.fd);
    }
    track_ = OpenTrack{};
}

void VirtualRecorder::ReleaseRecordedTrack() {
    track_.file.clear();  // the disc's now
    DropOpenTrack();
}

void VirtualRecorder::ResetWriting() {
    DropOpenTrack();
    closedByFlush_ = 0;
    backgroundFormat_ = false;
    reservedBlocks_ = 0;
    leadInTaken_ = false;
    DropCueWrite();
    cueText_ = LeadInText{};
    raw_ = RawWrite{};
    params_ = DefaultWriteParams();
}

void VirtualRecorder::ModeSelect10(const Cdb& cdb, Reply& r) {
    const uint16_t length = Be16(&cdb.bytes[7]);
    if ((cdb.bytes[1] & 0x01) != 0) {
        r.Fail(senses::kSavingNotSupported);
        return;
    }
    if ((cdb.bytes[1] & 0x10) == 0) {
        r.Fail(senses::kInvalidFieldInCdb);  // only page format
        return;
    }
    if (drive_.writes.empty()) {
        r.Fail(senses::kInvalidFieldInCdb);  // a reader has no write parameters
        return;
    }
    if (length == 0) {
        return;
    }
    if (!r.Room(length)) {
        return;
    }
    const std::span<const uint8_t> list = r.buffer.first(length);
    // Header, no block descriptors, then exactly one write parameters page.
    constexpr size_t kHeader = 8;
    constexpr size_t kPageBytes = 2 + mmc::wp::kPageLength;
    if (length < kHeader + kPageBytes || Be16(&list[6]) != 0 ||
        (list[kHeader] & 0x3F) != mmc::wp::kPage || list[kHeader + 1] != mmc::wp::kPageLength ||
        length != kHeader + kPageBytes) {
        r.Fail(senses::kInvalidFieldInParameters);
        return;
    }
    const uint8_t* p = &list[kHeader];
    WriteParams w;
    w.bufe = (p[2] & mmc::wp::kBufe) != 0;
    w.test = (p[2] & mmc::wp::kTestWrite) != 0;
    w.writeType = p[2] & mmc::wp::kWriteTypeMask;
    w.multiSession = static_cast<uint8_t>(p[3] >> 6);
    w.trackMode = p[3] & 0x0F;
    w.blockType = p[4] & 0x0F;
    w.linkSizeValid = (p[2] & mmc::wp::kLinkSizeValid) != 0;
    w.linkSize = p[5];
    w.fixedPacket = (p[3] & mmc::wp::kFixedPacket) != 0;
    w.packetSize = Be32(&p[10]);
    // Everything is checked before anything changes.
    const MediumInfo* m = CurrentMedium();
    const bool cd = m == nullptr ? drive_.WritesFamily(Family::Cd) && w.writeType != 0
                                 : m->family == Family::Cd;
    // Raw writing takes 2352-byte sectors with raw P-W subchannel (whatever the track mode: the
    // blocks carry it), Track-At-Once and DVD writing Mode 1 data tracks. In Session-At-Once the
    // cue sheet says what each track is, so track mode and block type are not looked at beyond
    // a defined block type (cdrdao and wodim send 0 and 0 there).
    const bool sao = cd && w.writeType == mmc::wp::kWriteTypeSao;
    const bool raw = cd && w.writeType == mmc::wp::kWriteTypeRaw;
    const bool definedBlockType = w.blockType <= 3 || (w.blockType >= 8 && w.blockType <= 13);
    // A data track: the data bit, with or without the copy permitted (02h) and incremental
    // (01h) bits; growisofs sends 7 for DVD+R. Four-channel (08h) is for audio only.
    const bool dataTrack = (w.trackMode & mmc::wp::kTrackModeDataMask) == mmc::wp::kTrackModeData;
    // An audio track (two or four channels, with or without pre-emphasis and copy permitted)
    // is written Track-At-Once in raw 2352-byte blocks of samples.
    const bool audioTrack = (w.trackMode & mmc::wp::kTrackModeData) == 0;
    // DVD-R media are written in ECC blocks: the link size and the fixed packets are 16
    // blocks (as feature 0021h says) or not given; Disc-At-Once takes neither.
    const bool dashDvd = m != nullptr && DashSequential(m);
    const bool dashDao = dashDvd && w.writeType == mmc::wp::kWriteTypeSao;
    // A CD written in packets links them with 7 blocks.
    const bool cdPacket = cd && w.writeType == mmc::wp::kWriteTypeIncremental;
    const bool linkOk = !w.linkSizeValid ||
                        (dashDvd && !dashDao && w.linkSize == mmc::wp::kDvdLinkBlocks) ||
                        (cdPacket && w.linkSize == 7);
    const bool packetOk =
        !w.fixedPacket || !dashDvd || (!dashDao && w.packetSize == mmc::wp::kDvdLinkBlocks);
    // Track-At-Once on CD also writes CD-ROM XA tracks: Mode 2 Form 1 blocks of 2048 bytes.
    const bool blockOk = w.blockType == mmc::wp::kBlockTypeMode1 ||
                         (cd && w.blockType == mmc::wp::kBlockTypeMode2Form1);
    const bool audioOk =
        cd && w.writeType == mmc::wp::kWriteTypeTao && w.blockType == mmc::wp::kBlockTypeRaw;
    bool ok = linkOk && packetOk &&
              (sao   ? definedBlockType
               : raw ? w.blockType >= 1 && w.blockType <= mmc::wp::kBlockTypeRawPw
                     : (dataTrack && blockOk) || (audioTrack && audioOk));
    if (m != nullptr && PlusOrBdR(m)) {
        // The page does not apply to DVD+R and BD-R: drives take a data page whatever write
        // type it names (growisofs sends Session-At-Once for DVD+R with -dvd-compat) and write
        // the medium as it is written. They do not simulate a write there.
        ok = w.writeType <= 4 && !w.test && dataTrack &&  // incremental to layer jump
             w.blockType == mmc::wp::kBlockTypeMode1;
    } else if (cd) {
        const WriteModes& modes = drive_.writeModes;
        ok = ok &&
             ((w.writeType == mmc::wp::kWriteTypeTao && modes.tao) ||
              (w.writeType == mmc::wp::kWriteTypeSao && modes.sao) ||
              (w.writeType == mmc::wp::kWriteTypeRaw && RawBlockTypeTaken(modes, w.blockType)) ||
              (cdPacket && modes.packet));
    } else {
        ok = ok && (w.writeType == mmc::wp::kWriteTypeIncremental || dashDao) &&
             drive_.WritesFamily(Family::Dvd);
        // Only DVD-R and DVD-RW take a test write.
        ok = ok && (!w.test || m == nullptr || DashSequential(m));
    }
    const std::vector<uint8_t>& refused = drive_.faults.refuseWriteTypes;
    ok = ok && std::find(refused.begin(), refused.end(), w.writeType) == refused.end();
    if (!ok || (w.bufe && drive_.faults.refuseBup)) {
        r.Fail(senses::kInvalidFieldInParameters);
        return;
    }
    params_ = w;
}

void VirtualRecorder::Write10(const Cdb& cdb, Reply& r) {
    WriteBlocks(Be32(&cdb.bytes[2]), Be16(&cdb.bytes[7]), r);
}

void VirtualRecorder::Write12(const Cdb& cdb, Reply& r) {
    WriteBlocks(Be32(&cdb.bytes[2]), Be32(&cdb.bytes[6]), r);
}

// Opens the track that a write at `lba` begins, with a fresh file for its blocks.
bool VirtualRecorder::StartTrack(int32_t lba, Reply& r, int32_t end) {
    // A disc holds at most 99 tracks: after the 99th a drive has nowhere to write.
    if (drive_.disc->LastTrackNumber() >= 99) {
        r.Fail(kInvalidAddressForWrite);
        return false;
    }
    track_ = OpenTrack{};
    track_.open = true;
    track_.test = params_.test;
    track_.start = lba;
    track_.next = lba;
    // Writing on in a track the disc holds open: the track starts where it did; its file
    // holds the new blocks after a hole where the blocks recorded before it lie (the
    // description has no data for them: they read as zeros).
    const Disc& disc = *drive_.disc;
    if (disc.unfinishedNext && lba == *disc.unfinishedNext) {
        track_.start = *disc.unfinishedTrack;
    }
    track_.blockBytes = HostBlockBytes();
    // Mode 2 Form 1 blocks (CD-ROM XA, wodim's -multi) hold 2048 bytes of user data as Mode 1
    // blocks do; the track reads back as Mode 2. Raw blocks on a CD are an audio track's.
    const bool cd = drive_.disc->medium->family == Family::Cd;
    if (track_.blockBytes == mmc::wp::kRawBlockBytes) {
        track_.mode = TrackMode::Audio;
        track_.flags = params_.trackMode & 0x0B;  // four channels, copy, pre-emphasis
    } else if (cd && params_.blockType == mmc::wp::kBlockTypeMode2Form1) {
        track_.mode = TrackMode::Mode2;
    }
    // On a CD the drive writes the 2-second pregap of every Track-At-Once track after the first
    // of a session: the track has it before its data.
    track_.pregapStart = cd && drive_.disc->sessionOpen && !RandomWritable()
                             ? lba - mmc::cue::kPregapBlocks
                             : track_.start;
    if (track_.test) {
        return true;  // the drive simulates: nothing is recorded
    }
    // Where the track's end is known, its file may take the room at once.
    const uint64_t reserve = end > lba ? uint64_t(end - lba) * track_.blockBytes : 0;
    track_.out = storage_->CreateTrackFile(reserve, track_.file);
    if (track_.out == nullptr) {
        track_ = OpenTrack{};
        r.Fail(kSaveFailed);
        return false;
    }
    if (!MarkUnfinished(track_.start, r)) {
        DropOpenTrack();
        return false;
    }
    return true;
}

void VirtualRecorder::WriteBlocks(uint32_t lba, uint32_t count, Reply& r) {
    const Disc& disc = *drive_.disc;
    const bool random = RandomWritable();
    if (!random && !SequentialWritable()) {
        r.Fail(kCannotWriteMedium);
        return;
    }
    if (!random && disc.medium->family == Family::Cd &&
        params_.writeType == mmc::wp::kWriteTypeSao) {
        if (cue_.valid && !leadInTaken_) {
            // The drive writes the lead-in: from then on the disc is no longer blank.
            if (!params_.test && !MarkUnfinished(cue_.start, r)) {
                return;
            }
            leadInTaken_ = true;
            TakeTime(r, false, drive_.operationMs.leadInMs, 0x08);
        }
        WriteCueBlocks(static_cast<int32_t>(lba), count, r);
        return;
    }
    if (!random && disc.medium->family == Family::Cd &&
        params_.writeType == mmc::wp::kWriteTypeRaw) {
        if (params_.blockType != mmc::wp::kBlockTypeRawPw) {
            // RAW/R16 and RAW/R96P pages are taken where the description names them; writing
            // in them is not modelled.
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        if (r.LoadFileData()) {  // every raw block is checked here
            WriteRawBlocks(static_cast<int32_t>(lba), count, r);
        }
        return;
    }
    if (random && disc.format == FormatState::None) {
        r.Fail(kMediumNotFormatted);  // written in place only once formatted
        return;
    }
    if (!random) {
        // Only where the track being written stands, or where the next one would start, with
        // write parameters that fit the medium.
        const bool cd = disc.medium->family == Family::Cd;
        const bool dao = DashSequential(disc.medium) &&
                         params_.writeType == mmc::wp::kWriteTypeSao && reservedBlocks_ > 0;
        const bool paramsFit = cd ? params_.writeType == mmc::wp::kWriteTypeTao
                                  : params_.writeType == mmc::wp::kWriteTypeIncremental || dao ||
                                        PlusOrBdR(disc.medium);
        if (!paramsFit) {
            r.Fail(kCommandSequenceError);
            return;
        }
        const int64_t expected = track_.open ? track_.next : disc.NextWritable();
        if (Stranded() || int64_t{lba} != expected) {
            r.FailAt(kInvalidAddressForWrite, lba);
            return;
        }
        // A track is written in blocks of one size: the parameters may not change within it.
        if (track_.open && track_.blockBytes != HostBlockBytes()) {
            r.FailAt(kCommandSequenceError, lba);
            return;
        }
        // Fixed packets: each WRITE is whole packets from a packet's start.
        if (DashSequential(disc.medium) && params_.fixedPacket && params_.packetSize > 0 &&
            (count % params_.packetSize != 0 ||
             (int64_t{lba} - (track_.open ? track_.start : lba)) % params_.packetSize != 0)) {
            r.FailAt(senses::kInvalidFieldInCdb, lba);
            return;
        }
        const bool reserved = reservedBlocks_ > 0 && (dao || PlusOrBdR(disc.medium));
        if (reserved && int64_t{lba} + count > int64_t{disc.NextWritable()} + reservedBlocks_) {
            r.FailAt(senses::kLbaOutOfRange, lba);
            return;
        }
    }
    if (uint64_t{lba} + count > static_cast<uint64_t>(WritableEnd(disc))) {
        r.FailAt(senses::kLbaOutOfRange, lba);
        return;
    }
    if (count == 0) {
        return;
    }
    const uint32_t blockBytes = HostBlockBytes();
    if (!r.Room(size_t{count} * blockBytes)) {
        return;
    }
    if (!track_.open &&
        !StartTrack(random ? 0 : static_cast<int32_t>(lba), r,
                    reservedBlocks_ > 0 ? static_cast<int32_t>(lba) + reservedBlocks_ : -1)) {
        return;
    }
    closedByFlush_ = 0;
    // A write error at a block: the blocks before it are written.
    uint32_t good = count;
    for (int32_t b : drive_.faults.writeErrors) {
        if (b >= static_cast<int64_t>(lba) && b < static_cast<int64_t>(lba) + count) {
            good = std::min(good, static_cast<uint32_t>(b - static_cast<int32_t>(lba)));
        }
    }
    if (!track_.test && good > 0 && !StoreHostBlocks(static_cast<int32_t>(lba), good, 0, r)) {
        return;
    }
    track_.next = std::max(track_.next, static_cast<int32_t>(lba + good));
    if (random && !track_.test && good > 0) {
        AddRun(track_.written, static_cast<int32_t>(lba), static_cast<int32_t>(lba + good));
    }
    if (good < count) {
        r.FailAt(kWriteError, lba + good);
        return;
    }
    Pace(r, lba, count, WritingSpeed(), true);
}

// Keeps written blocks from `lba` (one piece each) in the open track's file. The file takes
// them in writes that start and end on a quarter MiB of it: the page cache fills such ranges in
// large folios, far faster than the same bytes at the odd offsets of the host's WRITEs (raw
// sectors carry 2048 bytes each; their WRITEs seldom end on a page). So the blocks up to the
// last such boundary go out at once, after those held back before; the rest wait in `pending`
// for the WRITE that follows on, a block elsewhere, or the track's close.
bool VirtualRecorder::StoreBlocks(int32_t lba, const Pieces<const uint8_t>& data, Reply& r) {
    if (track_.run.fd >= 0 && !FlushPending(r)) {
        return false;
    }
    constexpr int32_t kAlignBlocks = 128;
    std::vector<uint8_t>& pending = track_.pending;
    const bool follows =
        int64_t{lba} ==
        int64_t{track_.pendingLba} + static_cast<int64_t>(pending.size() / track_.blockBytes);
    if (!pending.empty() && !follows && !FlushPending(r)) {
        return false;
    }
    if (pending.empty()) {
        pending.reserve(size_t{kAlignBlocks} * track_.blockBytes);
        track_.pendingLba = lba;
    }
    const auto end = lba + static_cast<int32_t>(data.count);
    const int32_t cut = end - (end - track_.start) % kAlignBlocks;
    size_t first = 0;               // the first piece held back
    if (cut > track_.pendingLba) {  // then cut > lba: what is held back stops short of a boundary
        first = static_cast<size_t>(cut - lba);
        const bool ok = WriteTrackFile(track_.pendingLba, pending,
                                       {data.first, data.size, data.stride, first}, r);
        pending.clear();
        if (!ok) {
            return false;
        }
        track_.pendingLba = cut;
    }
    for (size_t i = first; i < data.count; ++i) {
        const uint8_t* piece = data.first + i * data.stride;
        pending.insert(pending.end(), piece, piece + data.size);
    }
    return true;
}

// Keeps `count` blocks of the host's data-out, from byte `skip` of it on, as StoreBlocks does.
// From a file they join the track's run (see OpenTrack) and the kernel copies them later, the
// way a drive writes its buffer out after the command has ended: the host keeps the file's
// bytes as they are until the track is closed, as it keeps an image while it burns it.
bool VirtualRecorder::StoreHostBlocks(int32_t lba, uint32_t count, size_t skip, Reply& r) {
    if (r.file == nullptr) {
        return StoreBlocks(lba,
                           Pieces<const uint8_t>{r.buffer.data() + skip, track_.blockBytes,
                                                 track_.blockBytes, count},
                           r);
    }
    // Blocks from a file join the run of that file's blocks before them, or start a run.
    const size_t bytes = size_t{count} * track_.blockBytes;
    const uint64_t from = r.file->offset + skip;
    struct stat st {};
    if (::fstat(r.file->fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < from + bytes) {
        r.HostError("the data's file ends early");
        return false;
    }
    FileRun& run = track_.run;
    const bool follows =
        run.fd >= 0 && run.device == st.st_dev && run.inode == st.st_ino &&
        from == run.from + run.bytes &&
        int64_t{lba} == int64_t{run.lba} + static_cast<int64_t>(run.bytes / track_.blockBytes);
    if (!follows) {
        if (!FlushPending(r)) {
            return false;
        }
        // The host's descriptor is its own: the run keeps a duplicate until it is copied.
        const int fd = ::fcntl(r.file->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            r.FailAt(kWriteError, static_cast<uint32_t>(lba));
            return false;
        }
        run = FileRun{fd, st.st_dev, st.st_ino, from, lba, 0};
    }
    run.bytes += bytes;
    return true;
}

bool VirtualRecorder::CopyToTrackFile(int32_t lba, const FileRegion& from, uint64_t skip,
                                      size_t bytes, Reply& r) {
    size_t done = 0;
    switch (track_.out->CopyFrom(from.fd, from.offset + skip,
                                 uint64_t(lba - track_.start) * track_.blockBytes, bytes, done)) {
        case TrackFile::CopyResult::Done:
            return true;
        case TrackFile::CopyResult::SourceEnds:
            r.HostError("the data's file ends early");
            return false;
        case TrackFile::CopyResult::WriteFailed:
            break;
    }
    r.FailAt(kWriteError,
             static_cast<uint32_t>(lba) + static_cast<uint32_t>(done / track_.blockBytes));
    return false;
}

bool VirtualRecorder::FlushPending(Reply& r) {
    if (FileRun& run = track_.run; run.fd >= 0) {
        const bool ok =
            CopyToTrackFile(run.lba, FileRegion{run.fd, run.from, run.bytes}, 0, run.bytes, r);
        ::close(run.fd);
        run = FileRun{};
        return ok;
    }
    if (track_.pending.empty()) {
        return true;
    }
    const bool ok = WriteTrackFile(track_.pendingLba, track_.pending, r);
    track_.pending.clear();
    return ok;
}

bool VirtualRecorder::WriteTrackFile(int32_t lba, std::span<const uint8_t> data, Reply& r) {
    return WriteTrackFile(lba, data, {}, r);
}

bool VirtualRecorder::WriteTrackFile(int32_t lba, std::span<const uint8_t> head,
                                     const Pieces<const uint8_t>& data, Reply& r) {
    const size_t done =
        track_.out->Write(uint64_t(lba - track_.start) * track_.blockBytes, head, data);
    if (done < head.size() + data.Bytes()) {
        r.FailAt(kWriteError,
                 static_cast<uint32_t>(lba) + static_cast<uint32_t>(done / track_.blockBytes));
        return false;
    }
    return true;
}


// Makes the open track a track of the disc (a test write leaves the disc as it was).
bool VirtualRecorder::CloseOpenTrack(Reply& r) {
    if (!track_.open) {
        return true;
    }
    if (track_.test || track_.next == track_.start) {
        DropOpenTrack();
        return true;
    }
    // The track's blocks go to its file, but are not forced to the disk: a virtual disc needs
    // no more durability than the files of the process that wrote it. What an interrupted burn
    // leaves stays defined all the same, because the description alone says what is on the disc
    // and changes in one atomic save (write, then rename) after the data is written: a process
    // killed before it still has the old description, one killed after it has its written pages
    // in the kernel, which keeps them.
    if (!FlushPending(r)) {
        return false;
    }
    Disc disc = *drive_.disc;
    disc.unfinishedTrack.reset();
    disc.unfinishedNext.reset();
    Track t;
    t.number = disc.LastTrackNumber() + 1;
    t.mode = track_.mode;
    t.flags = track_.flags;
    t.pregapStart = track_.pregapStart;
    t.start = track_.start;
    t.end = track_.next;
    // A reserved track keeps its size, whatever part of it was written.
    if (reservedBlocks_ > 0 && PlusOrBdR(disc.medium)) {
        t.end = std::max(t.end, t.start + reservedBlocks_);
        reservedBlocks_ = 0;
    }
    if (t.pregapStart < t.start) {
        t.extents.push_back(Extent{t.pregapStart, t.start - t.pregapStart, "", 0, 0});  // silence
    }
    t.extents.push_back(Extent{t.start, t.end - t.start, track_.file, 0, track_.blockBytes});
    const bool inPlace = RandomWritable();
    if (inPlace) {
        // Written in place: the disc holds one track and takes no appended session. The blocks
        // written now replace those they overwrite, and every other block the disc held stays
        // (programs write their volume descriptors at block 0 after the rest): the track ends
        // after the highest block ever written.
        std::vector<Extent> extents;
        for (const Session& s : disc.sessions) {
            for (const Track& old : s.tracks) {
                extents.insert(extents.end(), old.extents.begin(), old.extents.end());
            }
        }
        for (const auto& [from, to] : track_.written) {
            CutExtents(extents, from, to);
            extents.push_back(Extent{from, to - from, track_.file,
                                     uint64_t(from - track_.start) * track_.blockBytes,
                                     track_.blockBytes});
        }
        std::sort(extents.begin(), extents.end(),
                  [](const Extent& a, const Extent& b) { return a.lba < b.lba; });
        // Blocks never written between those that were (a first write past block 0, a write
        // far beyond the rest) read as the format left them: zeros.
        t.extents.clear();
        int32_t next = 0;
        for (Extent& e : extents) {
            if (e.lba > next) {
                t.extents.push_back(Extent{next, e.lba - next, "", 0, 0});
            }
            next = e.lba + e.count;
            t.extents.push_back(std::move(e));
        }
        t.pregapStart = t.start = 0;
        t.end = std::max(disc.RecordedEnd(), track_.next);
        disc.sessions.clear();
        t.number = 1;
        disc.state = DiscState::Closed;
    } else {
        disc.state = DiscState::Appendable;
    }
    if (disc.sessionOpen && !disc.sessions.empty()) {
        disc.sessions.back().tracks.push_back(t);
        disc.sessions.back().leadOut = t.end;
    } else {
        Session s;
        s.leadOut = t.end;
        s.tracks.push_back(std::move(t));
        disc.sessions.push_back(std::move(s));
    }
    // The session stays open for more tracks until it is closed (or the disc was written in
    // place).
    disc.sessionOpen = !inPlace;
    if (!Commit(std::move(disc), r)) {
        return false;
    }
    ReleaseRecordedTrack();
    return true;
}

void VirtualRecorder::SynchronizeCache(const Cdb& cdb, Reply& r) {
    if ((cdb.bytes[1] & 0xF9) != 0) {
        r.Fail(senses::kInvalidFieldInCdb);  // only IMMED
        return;
    }
    const bool immediate = (cdb.bytes[1] & 0x02) != 0;
    // The drive writes the session's lead-in and lead-out after the last block.
    if ((cue_.valid && params_.writeType == mmc::wp::kWriteTypeSao &&
         drive_.disc->medium->family == Family::Cd) ||
        raw_.active) {
        if (raw_.active) {
            EndRawSession(r);
        } else {
            EndCueSession(r);
        }
        if (!r.check) {
            leadInTaken_ = false;
            TakeTime(r, immediate, drive_.operationMs.closeSessionMs, 0x08);
        }
        return;
    }
    // A DVD-R Disc-At-Once write ends with its last reserved block: the drive closes the
    // track, the session and the disc.
    if (reservedBlocks_ > 0 && params_.writeType == mmc::wp::kWriteTypeSao && track_.open &&
        DashSequential(drive_.disc->medium)) {
        if (track_.next != track_.start + reservedBlocks_) {
            r.Fail(kCommandSequenceError);
            return;
        }
        const bool test = track_.test;
        if (!CloseOpenTrack(r)) {
            return;
        }
        reservedBlocks_ = 0;
        if (!test) {
            Disc disc = *drive_.disc;
            disc.state = DiscState::Closed;
            disc.sessionOpen = false;
            if (!Commit(std::move(disc), r)) {
                return;
            }
        }
        TakeTime(r, immediate, drive_.operationMs.finalizeMs, 0x08);
        return;
    }
    // A random-writable disc is recorded once its cache is flushed, and so is a CD's
    // Track-At-Once track: the drive writes the run-out and the track is closed (wodim sends no
    // CLOSE TRACK after it). Other sequential media keep the track open until it is closed.
    const MediumInfo* m = drive_.disc->medium;
    const bool cdTao = m->family == Family::Cd && params_.writeType == mmc::wp::kWriteTypeTao;
    if (cdTao && track_.open) {
        // A CD track is at least 4 seconds long; the host pads a shorter one.
        if (track_.next - track_.start < kCdMinTrackBlocks) {
            r.Fail(kCommandSequenceError);
            return;
        }
        const int number = drive_.disc->LastTrackNumber() + 1;
        const bool recorded = !track_.test;
        if (CloseOpenTrack(r) && recorded) {
            closedByFlush_ = number;
        }
        return;
    }
    if (RandomWritable() && track_.open) {
        CloseOpenTrack(r);
    }
}

void VirtualRecorder::CloseTrackSession(const Cdb& cdb, Reply& r) {
    const uint8_t function = cdb.bytes[2] & 0x07;
    const uint16_t number = Be16(&cdb.bytes[4]);
    const MediumInfo* m = drive_.disc->medium;
    if ((cdb.bytes[1] & 0xFE) != 0 || (cdb.bytes[2] & 0xF8) != 0) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    const bool immediate = (cdb.bytes[1] & 0x01) != 0;
    if (RandomWritable()) {
        // Function 0 on a DVD+RW is the quick stop of its background format ("stop
        // de-icing", growisofs sends it before closing the session); nothing to stop is fine.
        const bool plusRw = m == FindMedium("dvd+rw");
        if (function == 0 && plusRw) {
            backgroundFormat_ = false;
            return;
        }
        if (function != 1 && function != 2) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        // Closing the session of a DVD+RW stops its background format: the drive writes
        // what the disc needs to be read elsewhere, the rest is formatted later.
        if (function == 2 && m == FindMedium("dvd+rw") && backgroundFormat_) {
            backgroundFormat_ = false;
            TakeTime(r, immediate, drive_.operationMs.closeSessionMs, 0x07);
        }
        return;  // nothing else to close on media written in place
    }
    if (!m->recordable || !drive_.Writes(m)) {
        r.Fail(kCannotWriteMedium);
        return;
    }
    if ((cue_.valid && track_.open) || raw_.active) {
        r.Fail(kCommandSequenceError);  // a Disc-At-Once write ends with SYNCHRONIZE CACHE
        return;
    }
    const bool finalize = function == 5 || function == 6;
    if (!track_.open && drive_.disc->unfinishedNext &&
        (function == 1 || function == 2 || finalize)) {
        // The track the disc holds open is closed where its writing stopped, as a track this
        // process wrote would be.
        if (!StartTrack(*drive_.disc->unfinishedNext, r)) {
            return;
        }
    }
    if (function == 1) {
        // The CD track the flush closed may be closed again, by its number or as "the
        // incomplete track" (FFh, what libburn sends): drives take it and change nothing.
        if (!track_.open && closedByFlush_ > 0 &&
            closedByFlush_ == drive_.disc->LastTrackNumber() &&
            (number == closedByFlush_ || number == 0xFF)) {
            return;
        }
        const int expected = drive_.disc->LastTrackNumber() + 1;
        if (!track_.open || number != expected) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        if (m->family == Family::Cd && track_.next - track_.start < kCdMinTrackBlocks) {
            r.Fail(kCommandSequenceError);  // a CD track is at least 4 seconds long
            return;
        }
        if (CloseOpenTrack(r)) {
            TakeTime(r, immediate, drive_.operationMs.closeTrackMs, 0x07);
        }
        return;
    }
    if (function != 2 && !(finalize && PlusOrBdR(m))) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    if (track_.open && track_.test) {
        DropOpenTrack();  // the simulated session ends; nothing was recorded
        return;
    }
    if (Stranded()) {
        r.Fail(kCommandSequenceError);  // its track was never closed: repairing is not modelled
        return;
    }
    if (drive_.faults.closeFails) {
        r.Fail(kSessionFixationError);
        return;
    }
    if (!CloseOpenTrack(r)) {
        return;
    }
    Disc disc = *drive_.disc;
    if (disc.state == DiscState::Blank) {
        r.Fail(kCommandSequenceError);  // nothing written to close
        return;
    }
    if (!disc.sessionOpen && !finalize) {
        return;  // the session is closed already
    }
    // CDs and DVD-R media stay open for another session when page 05h allowed one; DVD+R and
    // BD-R sessions stay open until the disc is finalized.
    const bool another = PlusOrBdR(m) ? !finalize : params_.multiSession == 3;
    disc.sessionOpen = false;
    const bool room = disc.NextWritable() < WritableEnd(disc);  // for the next session
    disc.state = another && room ? DiscState::Appendable : DiscState::Closed;
    if (Commit(std::move(disc), r)) {
        TakeTime(r, immediate,
                 finalize ? drive_.operationMs.finalizeMs : drive_.operationMs.closeSessionMs,
                 0x07);
    }
}

namespace {

// The formats FORMAT UNIT takes, by medium: the format type, its type dependent parameter (any,
// where the drive takes what its READ FORMAT CAPACITIES offered with every size), and what the
// disc is afterwards. A format wipes what the disc held.
struct FormatRow {
    const char* medium;
    uint8_t type;
    bool anyParameter;
    uint32_t parameter;
    const char* becomes;
    FormatState state;
};
constexpr FormatRow kFormats[] = {
    // DVD+RW: the background format, usable at once (parameter 1 restarts a stopped one).
    {"dvd+rw", 0x26, false, 0, "dvd+rw", FormatState::Partial},
    // DVD-RAM: a full format of 2048-byte blocks.
    {"dvd-ram", 0x00, false, 2048, "dvd-ram", FormatState::Full},
    // DVD-RW: full (10h) and quick (15h) formats into restricted overwrite, packets of 16.
    {"dvd-rw", 0x10, false, 16, "dvd-rw-ro", FormatState::Full},
    {"dvd-rw", 0x15, false, 16, "dvd-rw-ro", FormatState::Full},
    {"dvd-rw-ro", 0x00, false, 16, "dvd-rw-ro", FormatState::Full},
    {"dvd-rw-ro", 0x10, false, 16, "dvd-rw-ro", FormatState::Full},
    {"dvd-rw-ro", 0x15, false, 16, "dvd-rw-ro", FormatState::Full},
    // BD-RE: with the default spare areas (00h), chosen ones (30h) or none (31h).
    {"bd-re", 0x00, true, 0, "bd-re", FormatState::Full},
    {"bd-re", 0x30, true, 0, "bd-re", FormatState::Full},
    {"bd-re", 0x31, true, 0, "bd-re", FormatState::Full},
    // A blank BD-R with spare areas (growisofs formats it so before its first write): still
    // written in order, its capacity what the format gives.
    {"bd-r", 0x00, true, 0, "bd-r", FormatState::None},
    {"bd-r", 0x32, true, 0, "bd-r", FormatState::None},
};

}  // namespace

void VirtualRecorder::FormatUnit(const Cdb& cdb, Reply& r) {
    const MediumInfo* m = drive_.disc->medium;
    // A parameter list (FmtData), format code 1, with or without CmpLst.
    if ((cdb.bytes[1] & ~0x08) != 0x11) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    const auto takes = [&](const FormatRow& f) { return FindMedium(f.medium) == m; };
    if (std::none_of(std::begin(kFormats), std::end(kFormats), takes) || !drive_.Writes(m)) {
        r.Fail(kCannotWriteMedium);
        return;
    }
    constexpr size_t kList = 4 + 8;
    if (!r.Room(kList)) {
        return;
    }
    // The header: the immediate bit, and FOV with the options it makes valid (DPRY, DCRT) as
    // dvd+rw-format sends them for DVD-RAM and BD-RE; one 8-byte descriptor.
    constexpr uint8_t kFov = 0x80, kDpry = 0x40, kDcrt = 0x20, kImmed = 0x02;
    const std::span<const uint8_t> list = r.buffer.first(kList);
    const uint8_t options = list[1];
    const bool immediate = (options & kImmed) != 0;
    const bool optionsOk = (options & ~(kFov | kDpry | kDcrt | kImmed)) == 0 &&
                           ((options & kFov) != 0 || (options & (kDpry | kDcrt)) == 0);
    const uint8_t type = list[4 + 4] >> 2;
    const uint32_t blocks = Be32(&list[4]);
    const uint32_t parameter = Be24(&list[9]);
    const bool plus = m == FindMedium("dvd+rw");
    const bool restart = plus && type == 0x26 && parameter == 1;
    const FormatRow* row = nullptr;
    for (const FormatRow& f : kFormats) {
        if (takes(f) && f.type == type && (f.anyParameter || f.parameter == parameter)) {
            row = &f;
        }
    }
    // A disc whose drive lists formats of its own takes those (as the medium's first format
    // does) and no others: the one of that type and size, or of that type when the host leaves
    // the size to the drive (all ones, or 0), with the capacity listed.
    std::optional<uint32_t> listedBlocks;
    if (drive_.disc->formats) {
        row = nullptr;
        for (const FormatDescriptor& d : *drive_.disc->formats) {
            const bool any = blocks == 0xFFFFFFFF || blocks == 0;
            if (d.type == type && d.parameter == parameter && (any || d.blocks == blocks) &&
                !listedBlocks) {
                row = &*std::find_if(std::begin(kFormats), std::end(kFormats), takes);
                listedBlocks = d.blocks;
            }
        }
    }
    if (list[0] != 0 || !optionsOk || Be16(&list[2]) != 8 || (row == nullptr && !restart) ||
        (!listedBlocks && blocks != 0xFFFFFFFF &&
         blocks > static_cast<uint32_t>(drive_.disc->capacity))) {
        r.Fail(senses::kInvalidFieldInParameters);
        return;
    }
    if (restart && drive_.disc->format != FormatState::None) {
        // The background format goes on where it stopped (libburn restarts it before every
        // write to a DVD+RW it finds partly formatted); what the disc holds stays.
        if (!CloseOpenTrack(r)) {
            return;
        }
        backgroundFormat_ = drive_.disc->format == FormatState::Partial;
        TakeTime(r, immediate, drive_.operationMs.formatMs / 10, 0x04);
        return;
    }
    // A restart of a DVD+RW format never begun begins it.
    const FormatRow& f = row != nullptr ? *row : kFormats[0];
    const bool bdR = m == FindMedium("bd-r");
    if (bdR && drive_.disc->state != DiscState::Blank) {
        r.Fail(kCannotWriteMedium);  // only a blank BD-R is formatted
        return;
    }
    DropOpenTrack();
    Disc disc = BlankDisc(FindMedium(f.becomes));
    KeepMediumFacts(*drive_.disc, disc);
    // A BD takes the size the host chose among those listed: what its spare areas leave.
    const bool bd = bdR || m == FindMedium("bd-re");
    disc.capacity = bd && blocks > 0 && blocks != 0xFFFFFFFF ? static_cast<int32_t>(blocks)
                                                            : drive_.disc->capacity;
    if (listedBlocks && !bdR) {
        disc.capacity = static_cast<int32_t>(*listedBlocks);
    }
    disc.format = f.state;
    if (!Commit(std::move(disc), r)) {
        return;
    }
    ResetWriting();
    // A DVD+RW formats in the background while it is written: usable after its first part.
    backgroundFormat_ = plus;
    TakeTime(r, immediate, plus ? drive_.operationMs.formatMs / 10 : drive_.operationMs.formatMs,
             0x04);
}

void VirtualRecorder::ReserveTrack(const Cdb& cdb, Reply& r) {
    const MediumInfo* m = drive_.disc->medium;
    const uint32_t blocks = Be32(&cdb.bytes[5]);
    if ((cdb.bytes[1] & 0x01) != 0) {
        r.Fail(senses::kInvalidFieldInCdb);  // reserving by address (ARSV) is not taken
        return;
    }
    // DVD-R media reserve the track of a Disc-At-Once write; DVD+R and BD-R a track of the size
    // given, written incrementally from its start (libburn reserves every track whose size it
    // knows).
    if ((!DashSequential(m) && !PlusOrBdR(m)) || !drive_.Writes(m) ||
        drive_.disc->state == DiscState::Closed) {
        r.Fail(kCannotWriteMedium);
        return;
    }
    if (track_.open || reservedBlocks_ > 0 || Stranded()) {
        r.Fail(kCommandSequenceError);
        return;
    }
    const int64_t free = int64_t{WritableEnd(*drive_.disc)} - drive_.disc->NextWritable();
    if (blocks == 0 || blocks > free) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    reservedBlocks_ = static_cast<int32_t>(blocks);
}

// The drive's buffer: its size from the description and, since the virtual drive writes each
// block as it comes, all of it free. Block 1 asks for the free room in blocks.
void VirtualRecorder::ReadBufferCapacity(const Cdb& cdb, Reply& r) {
    if ((cdb.bytes[1] & 0xFE) != 0) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    r.allocation = Be16(&cdb.bytes[7]);
    const uint32_t bytes = drive_.BufferBytes();
    r.data.assign(12, 0);
    PutBe16(&r.data[0], 10);
    if ((cdb.bytes[1] & 0x01) != 0) {
        r.data[3] = 0x01;  // block
        PutBe32(&r.data[8], bytes / 2048);
    } else {
        PutBe32(&r.data[4], bytes);
        PutBe32(&r.data[8], bytes);
    }
}

// BLANK of a CD-RW or a DVD-RW: the whole disc (type 0) or minimally (type 1: on a CD-RW its
// PMA, lead-in and first pregap, the rest unreadable from then on); either way the disc is
// blank afterwards. It takes the modelled time, answered at once with IMMED. Other blanking
// types (a track, a session, unclosing) are not modelled.
void VirtualRecorder::Blank(const Cdb& cdb, Reply& r) {
    const uint8_t type = cdb.bytes[1] & 0x07;
    const MediumInfo* m = drive_.disc->medium;
    if ((cdb.bytes[1] & 0xE8) != 0 || type > 1) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    const bool cdRw = m->family == Family::Cd && m->rewritable;
    if ((!cdRw && !IsOneOf(m, {"dvd-rw", "dvd-rw-ro"})) || !drive_.Writes(m)) {
        r.Fail(kCannotWriteMedium);
        return;
    }
    if (track_.open || cue_.valid || raw_.active) {
        r.Fail(kCommandSequenceError);  // a write is under way
        return;
    }
    if (params_.test) {
        return;  // a simulated blank changes nothing
    }
    // A blanked DVD-RW is in sequential recording again, whichever mode it was in.
    Disc disc = BlankDisc(m == FindMedium("dvd-rw-ro") ? FindMedium("dvd-rw") : m);
    KeepMediumFacts(*drive_.disc, disc);
    disc.capacity = drive_.disc->capacity;
    if (!Commit(std::move(disc), r)) {
        return;
    }
    ResetWriting();
    TakeTime(r, (cdb.bytes[1] & 0x10) != 0, drive_.operationMs.blankMs, 0x07);
}

void VirtualRecorder::SendOpcInformation(const Cdb& cdb, Reply& r) {
    const MediumInfo* m = drive_.disc->medium;
    if ((cdb.bytes[1] & 0xFE) != 0 || Be16(&cdb.bytes[7]) != 0) {
        r.Fail(senses::kInvalidFieldInCdb);  // DoOpc only; no OPC table is taken
        return;
    }
    if (!m->recordable || !drive_.Writes(m)) {
        r.Fail(kCannotWriteMedium);
        return;
    }
    if ((cdb.bytes[1] & 0x01) != 0 && drive_.faults.refuseOpc) {
        r.Fail(kPowerCalibrationError);
    }
}


}  // namespace disclib::vdrive
