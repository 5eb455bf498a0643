#include "disclib/virtual/recorder.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "disclib/bytes.h"
#include "disclib/file_io.h"
#include "disclib/mmc.h"
#include "disclib/virtual/store.h"
#include "disclib/virtual/recorder_internal.h"

namespace disclib::vdrive {

namespace fs = std::filesystem;
using namespace recorder_detail;

namespace {

std::mutex gRegistryMutex;
std::map<fs::path, std::weak_ptr<VirtualRecorder>>& Registry() {
    static std::map<fs::path, std::weak_ptr<VirtualRecorder>> registry;
    return registry;
}

}  // namespace

std::shared_ptr<VirtualRecorder> VirtualRecorder::Open(const fs::path& dir, std::string& error) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(dir, ec);
    if (ec) {
        key = dir;
    }
    std::lock_guard lock(gRegistryMutex);
    if (auto existing = Registry()[key].lock()) {
        return existing;
    }
    // What writes of killed processes left goes as the drive is opened afresh; a process that
    // holds the recorder removes its own on its way out (see DropOpenTrack).
    RemoveAbandonedWorkingFolders(dir);
    // Loaded and taken as the recorder's starting point under the drive's lock, so that no
    // other process's save falls between the two.
    const DriveLock driveLock(dir);
    Drive drive;
    if (!LoadDrive(dir, drive, error)) {
        return nullptr;
    }
    drive.name = dir.filename().string();
    auto recorder = std::make_shared<VirtualRecorder>(dir, std::move(drive));
    Registry()[key] = recorder;
    return recorder;
}

VirtualRecorder::VirtualRecorder(fs::path dir, Drive drive)
    : VirtualRecorder(std::make_shared<FolderStorage>(std::move(dir)), std::move(drive)) {}

VirtualRecorder::VirtualRecorder(std::shared_ptr<DriveStorage> storage, Drive drive)
    : storage_(std::move(storage)), drive_(std::move(drive)) {
    const SpeedTable& t = CurrentSpeeds();
    readSpeed_ = t.currentRead ? *t.currentRead : t.read.empty() ? 0 : t.read.back();
    writeSpeed_ = t.currentWrite ? *t.currentWrite : t.write.empty() ? 0 : t.write.back();
    becomingReadyLeft_ = drive_.faults.becomingReady;
    params_ = DefaultWriteParams();
}

VirtualRecorder::~VirtualRecorder() {
    // Blocks written in place are on the disc, as a drive writes its cache out whatever the
    // host does next (a program that writes a DVD-RAM through the block device and exits sends
    // nothing more): the track goes into the description rather than away, unless another
    // process changed the disc meanwhile.
    if (track_.open && !track_.test && drive_.disc && RandomWritable()) {
        std::lock_guard lock(mutex_);
        std::optional<Drive> changed;
        storage_->Enter(changed);
        if (!changed) {
            Reply reply;
            CloseOpenTrack(reply);
        }
        storage_->Leave();
    }
    DropOpenTrack();
}

Drive VirtualRecorder::Snapshot() const {
    std::lock_guard lock(mutex_);
    return drive_;
}

std::vector<Cdb> VirtualRecorder::CommandLog() const {
    std::lock_guard lock(mutex_);
    return log_;
}

const VirtualRecorder::Command* VirtualRecorder::FindCommand(uint8_t opcode) {
    using D = DataDirection;
    using R = VirtualRecorder;
    static constexpr Command kCommands[] = {
        {op::kTestUnitReady, D::None, true, &R::TestUnitReady},
        {op::kRequestSense, D::In, false, &R::RequestSense},
        {op::kInquiry, D::In, false, &R::Inquiry},
        {op::kStartStopUnit, D::None, false, &R::StartStopUnit},
        {op::kPreventAllowRemoval, D::None, false, &R::PreventAllow},
        {op::kReadCapacity, D::In, true, &R::ReadCapacity},
        {op::kRead10, D::In, true, &R::Read10},
        {op::kReadTocPmaAtip, D::In, true, &R::ReadToc},
        {op::kReadSubChannel, D::In, true, &R::ReadSubChannel},
        {op::kReadHeader, D::In, true, &R::ReadHeader},
        {op::kGetConfiguration, D::In, false, &R::GetConfiguration},
        {op::kGetEventStatus, D::In, false, &R::GetEventStatus},
        {op::kReadDiscInformation, D::In, true, &R::ReadDiscInformation},
        {op::kReadTrackInformation, D::In, true, &R::ReadTrackInformation},
        {op::kModeSense10, D::In, false, &R::ModeSense10},
        {op::kRead12, D::In, true, &R::Read12},
        {op::kGetPerformance, D::In, false, &R::GetPerformance},
        {op::kSetCdSpeed, D::None, false, &R::SetCdSpeed},
        {op::kReadCd, D::In, true, &R::ReadCd},
        {op::kModeSelect10, D::Out, false, &R::ModeSelect10},
        {op::kWrite10, D::Out, true, &R::Write10},
        {op::kWrite12, D::Out, true, &R::Write12},
        {op::kSynchronizeCache, D::None, true, &R::SynchronizeCache},
        {op::kCloseTrackSession, D::None, true, &R::CloseTrackSession},
        {op::kFormatUnit, D::Out, true, &R::FormatUnit},
        {op::kReadFormatCapacities, D::In, true, &R::ReadFormatCapacities},
        {op::kReserveTrack, D::None, true, &R::ReserveTrack},
        {op::kReadBufferCapacity, D::In, false, &R::ReadBufferCapacity},
        {op::kBlank, D::None, true, &R::Blank},
        {op::kReadDiscStructure, D::In, true, &R::ReadDiscStructure},
        {op::kSetStreaming, D::Out, false, &R::SetStreaming},
        {op::kSendOpcInformation, D::Out, true, &R::SendOpcInformation},
        {op::kSendCueSheet, D::Out, true, &R::SendCueSheet},
    };
    for (const Command& c : kCommands) {
        if (c.opcode == opcode) {
            return &c;
        }
    }
    return nullptr;
}

VirtualRecorder::DriveHold::DriveHold(VirtualRecorder& r) : storage_(*r.storage_) {
    std::optional<Drive> changed;
    storage_.Enter(changed);
    if (changed) {
        r.TakeChangedDrive(std::move(*changed));
    }
}

CommandResult VirtualRecorder::Execute(const Cdb& cdb, DataDirection direction,
                                       std::span<uint8_t> buffer) {
    return Run(cdb, direction, buffer, nullptr);
}

void VirtualRecorder::StageDataOut(const Cdb& cdb, std::span<const uint8_t> data) {
    constexpr size_t kBytes = mmc::wp::kRawPwBlockBytes;
    if (cdb.Opcode() != op::kWrite10) {
        return;
    }
    const auto lba = static_cast<int32_t>(Be32(&cdb.bytes[2]));
    const uint32_t count = Be16(&cdb.bytes[7]);
    if (count == 0 || data.size() != size_t{count} * kBytes) {
        return;  // not raw sectors
    }
    uint32_t passed = 0;
    while (passed < count && RawSectorGood(lba + static_cast<int32_t>(passed),
                                           data.data() + size_t{passed} * kBytes)) {
        ++passed;
    }
    // Two threads stage in turn, each a WRITE ahead; a few entries are plenty.
    constexpr size_t kMostStaged = 4;
    std::lock_guard lock(stagedMutex_);
    std::erase_if(staged_, [&](const Staged& s) { return s.data == data.data(); });
    if (staged_.size() == kMostStaged) {
        staged_.erase(staged_.begin());
    }
    staged_.push_back(Staged{data.data(), data.size(), lba, count, passed});
}

uint32_t VirtualRecorder::TakeStaged(int32_t lba, uint32_t count, std::span<const uint8_t> data) {
    std::lock_guard lock(stagedMutex_);
    const auto it = std::find_if(staged_.begin(), staged_.end(), [&](const Staged& s) {
        return s.data == data.data() && s.bytes == data.size() && s.lba == lba && s.count == count;
    });
    if (it == staged_.end()) {
        return 0;
    }
    const uint32_t passed = it->passed;
    staged_.erase(it);
    return passed;
}

void VirtualRecorder::DropStaged() {
    std::lock_guard lock(stagedMutex_);
    staged_.clear();
}

bool VirtualRecorder::TakesFileData() const {
    std::lock_guard lock(mutex_);
    return !drive_.memoryTransfers;
}

bool VirtualRecorder::RealTime() const {
    std::lock_guard lock(mutex_);
    return drive_.realTime;
}

size_t VirtualRecorder::MaxTransferBytes() const {
    std::lock_guard lock(mutex_);
    return drive_.maxTransferBytes;
}

void VirtualRecorder::SetTimeSource(TimeSource source) {
    std::lock_guard lock(mutex_);
    time_ = std::move(source);
}

std::chrono::microseconds VirtualRecorder::ModelledTime() const {
    std::lock_guard lock(mutex_);
    return modelled_;
}

uint32_t VirtualRecorder::WritingSpeed() const {
    const std::vector<uint32_t>& listed = CurrentSpeeds().write;
    if (writeSpeed_ == 0 || listed.empty() || Contains(listed, writeSpeed_)) {
        return writeSpeed_;
    }
    const auto above = std::lower_bound(listed.begin(), listed.end(), writeSpeed_);
    return above == listed.end() ? listed.back() : *above;
}

void VirtualRecorder::Pace(Reply& r, int64_t lba, uint64_t blocks, uint32_t kbps,
                           bool write) const {
    if (!drive_.realTime || kbps == 0) {
        return;
    }
    // A drive whose speed runs up over the disc (CAV, zones) goes at its speed where the blocks
    // start.
    kbps = std::max<uint32_t>(CurrentSpeeds().At(write, kbps, lba), 1);
    r.paceMicros += static_cast<uint64_t>(
        DriveClock::BlockTime(blocks, kbps, SpeedFamily() == Family::Cd).count());
    r.paceKbps = kbps;
    r.paceRun = PaceRun{write, lba, lba + static_cast<int64_t>(blocks)};
}

void VirtualRecorder::TakeTime(Reply& r, bool immediate, uint32_t ms, uint8_t ascq) {
    if (!drive_.realTime || ms == 0) {
        return;
    }
    if (!immediate) {
        r.paceMicros += uint64_t{ms} * 1000;
        return;
    }
    modelled_ += std::chrono::milliseconds(ms);
    // From the command's arrival: the drive's own work on it (a track's data copied into place
    // as it closes) is part of the time the operation takes.
    busyStart_ = arrival_;
    busyUntil_ = busyStart_ + std::chrono::milliseconds(ms);
    busyAscq_ = ascq;
    // Every other process using the drive finds it busy too.
    const int64_t start =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now().time_since_epoch() -
            (std::chrono::steady_clock::now() - arrival_))
            .count();
    storage_->PublishBusy({start, start + int64_t{ms} * 1'000'000, ascq});
}

bool VirtualRecorder::Busy(Reply& r) {
    double done = 0;
    double whole = 1;
    uint8_t ascq = busyAscq_;
    if (const auto now = std::chrono::steady_clock::now(); now < busyUntil_) {
        done = std::chrono::duration<double>(now - busyStart_).count();
        whole = std::chrono::duration<double>(busyUntil_ - busyStart_).count();
    } else if (!drive_.realTime) {
        return false;
    } else if (const auto span = storage_->PublishedBusy()) {
        // An operation another process started.
        const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
        if (wall >= span->untilNs || wall < span->startNs) {
            return false;
        }
        done = static_cast<double>(wall - span->startNs);
        whole = static_cast<double>(span->untilNs - span->startNs);
        ascq = span->ascq;
    } else {
        return false;
    }
    r.Fail({sense::kNotReady, 0x04, ascq});
    // Sense-key specific: the progress indication, in 65536ths of the whole.
    r.sense.raw[15] = 0x80;
    PutBe16(&r.sense.raw[16], static_cast<uint16_t>(65535.0 * done / whole));
    return true;
}

CommandResult VirtualRecorder::ExecuteFromFile(const Cdb& cdb, const FileRegion& data) {
    return Run(cdb, DataDirection::Out, {}, &data);
}

void VirtualRecorder::TakeChangedDrive(Drive drive) {
    drive.name = drive_.name;
    const bool writing = track_.open || cue_.valid || raw_.active || reservedBlocks_ > 0;
    Drive before = drive_;
    before.trayOpen = drive.trayOpen;
    const bool discChanged = DriveToJson(before) != DriveToJson(drive);
    drive_ = std::move(drive);
    if (writing && discChanged) {
        // Another process changed the disc under a write of this one: that write is over.
        ResetWriting();
    }
}

bool VirtualRecorder::Disturbs(const Cdb& cdb) {
    switch (cdb.Opcode()) {
        case op::kWrite10:
        case op::kWrite12:
        case op::kBlank:
        case op::kFormatUnit:
        case op::kCloseTrackSession:
        case op::kSendCueSheet:
        case op::kReserveTrack:
        case op::kSendOpcInformation:
            return true;
        case op::kStartStopUnit:
            return (cdb.bytes[4] & 0x02) != 0;  // a load or eject
        default:
            return false;
    }
}

CommandResult VirtualRecorder::Run(const Cdb& cdb, DataDirection direction,
                                   std::span<uint8_t> buffer, const FileRegion* file) {
    if (cdb.Opcode() != op::kWrite10) {
        DropStaged();
    }
    CommandResult result;
    Reply reply;
    reply.buffer = buffer;
    reply.file = file;
    uint32_t latencyMs = 0;
    std::optional<DriveClock::TimePoint> deadline;  // when the mechanism is done with it
    std::function<void(DriveClock::TimePoint)> sleepUntil;
    {
        std::lock_guard lock(mutex_);
        // The drive is one for every process using it: its lock is held for the command, and
        // what another process saved meanwhile is the drive this command finds.
        const DriveHold hold(*this);
        arrival_ = std::chrono::steady_clock::now();
        constexpr size_t kLogLimit = 100'000;
        if (log_.size() < kLogLimit) {
            log_.push_back(cdb);
        }
        ++commandsSeen_;
        latencyMs = drive_.latencyMs;
        const Faults& f = drive_.faults;
        if (f.gone || (f.goneAfter >= 0 && commandsSeen_ > static_cast<uint64_t>(f.goneAfter))) {
            result.transport = TransportStatus::Gone;
            result.sysErrno = ENODEV;
            result.transportMessage = "the virtual drive is gone";
            return result;
        }
        const uint8_t opcode = cdb.Opcode();
        const Command* command = FindCommand(opcode);
        if (cdb.length == 0 || cdb.length != CdbLengthForOpcode(opcode)) {
            reply.Fail(command != nullptr ? senses::kInvalidFieldInCdb : senses::kInvalidOpcode);
        } else if ((cdb.bytes[cdb.length - 1] & 0x3F) != 0) {
            // NACA and linking are not supported; bits 6-7 are the vendor's, which drives
            // ignore (or, for READ TOC, read as the format of old drives).
            reply.Fail(senses::kInvalidFieldInCdb);
        } else if (command == nullptr || std::find(f.refuseCommands.begin(), f.refuseCommands.end(),
                                                   opcode) != f.refuseCommands.end()) {
            reply.Fail(senses::kInvalidOpcode);
        } else if (command->direction != DataDirection::None && direction != DataDirection::None &&
                   direction != command->direction) {
            reply.HostError("data direction does not fit the command");
        } else if (const size_t bytes = direction == DataDirection::None ? 0
                                        : file != nullptr                ? file->bytes
                                                                         : buffer.size();
                   bytes > drive_.maxTransferBytes) {
            // The host's adapter refuses it before the drive sees it, as the kernel does.
            reply.HostError("a transfer of " + std::to_string(bytes) +
                            " bytes exceeds the host's limit of " +
                            std::to_string(drive_.maxTransferBytes));
        } else if (!track_.open && Disturbs(cdb) && storage_->AnotherWriter(track_.file)) {
            // Another process writes a track: the drive is busy with it, as it is for every
            // initiator but the writing one.
            reply.Fail({sense::kNotReady, 0x04, 0x07});
        } else if (command->needsMedium && f.notReady) {
            reply.Fail(senses::kNotReadyCauseUnknown);
        } else if (command->needsMedium && becomingReadyLeft_ > 0) {
            --becomingReadyLeft_;
            reply.Fail(senses::kBecomingReady);
        } else if ((command->needsMedium ||
                    std::find(drive_.needDisc.begin(), drive_.needDisc.end(), opcode) !=
                        drive_.needDisc.end()) &&
                   !DiscReady()) {
            reply.Fail(drive_.trayOpen ? SenseCode{sense::kNotReady, 0x3A, 0x02}
                                       : senses::kMediumNotPresent);
        } else if (command->needsMedium && Busy(reply)) {
            // A close, format or blank runs: the disc is not ready for anything else.
        } else if (opcode != op::kWrite10 && opcode != op::kWrite12 && !reply.LoadFileData()) {
            // Only the WRITEs take their blocks from a file; the rest read it from memory.
        } else {
            (this->*command->handler)(cdb, reply);
        }
        if (reply.paceMicros > 0 && !reply.check && !reply.hostError) {
            // A long operation without blocks (a close taking its time) follows whatever the
            // mechanism still has to do; blocks go on from the last ones, or start a new run.
            const bool continues =
                !reply.paceRun || (lastRun_ && lastRun_->write == reply.paceRun->write &&
                                   lastRun_->to == reply.paceRun->from);
            // From the command's arrival, so that the recorder's own work on it (checks,
            // storing) is absorbed as a drive's firmware works while the disc turns.
            deadline = clock_.Advance(
                time_.now ? time_.now() : arrival_, DriveClock::Micros(reply.paceMicros),
                reply.paceRun ? DriveClock::BufferTime(drive_.BufferBytes(), reply.paceKbps)
                              : DriveClock::Micros(0),
                continues);
            if (reply.paceRun) {
                lastRun_ = reply.paceRun;
            }
            modelled_ += DriveClock::Micros(reply.paceMicros);
            sleepUntil = time_.sleepUntil;
        }
    }
    if (latencyMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(latencyMs));
    }
    if (reply.hostError) {
        result.transport = TransportStatus::Error;
        result.sysErrno = EINVAL;
        result.transportMessage = reply.hostMessage;
        return result;
    }
    if (reply.check) {
        result.scsiStatus = kScsiCheckCondition;
        result.sense = reply.sense;
        return result;
    }
    if (!reply.data.empty()) {
        const size_t n = std::min(reply.data.size(), reply.allocation);
        if (buffer.size() < n) {
            result.transport = TransportStatus::Error;
            result.sysErrno = EINVAL;
            result.transportMessage = "buffer shorter than the allocation length";
            return result;
        }
        std::copy_n(reply.data.begin(), n, buffer.begin());
        result.transferred = n;
    } else {
        result.transferred = reply.direct;
    }
    if (deadline) {
        if (sleepUntil) {
            sleepUntil(*deadline);
        } else {
            std::this_thread::sleep_until(*deadline);
        }
    }
    return result;
}

const MediumInfo* VirtualRecorder::CurrentMedium() const {
    return DiscReady() ? drive_.disc->medium : nullptr;
}

Family VirtualRecorder::SpeedFamily() const {
    const MediumInfo* m = CurrentMedium();
    return m != nullptr ? m->family : Family::Cd;
}

const SpeedTable& VirtualRecorder::CurrentSpeeds() const {
    return drive_.SpeedsFor(CurrentMedium());
}

void VirtualRecorder::TestUnitReady(const Cdb&, Reply&) {}

void VirtualRecorder::RequestSense(const Cdb& cdb, Reply& r) {
    r.allocation = cdb.bytes[4];
    Reply busy;
    const Sense sense = Busy(busy) ? busy.sense : Sense::Make(0, 0, 0);
    r.data = std::vector<uint8_t>(sense.raw.begin(), sense.raw.end());
}


void VirtualRecorder::StartStopUnit(const Cdb& cdb, Reply& r) {
    const bool loadEject = (cdb.bytes[4] & 0x02) != 0;
    const bool start = (cdb.bytes[4] & 0x01) != 0;
    if ((cdb.bytes[4] & 0xF0) != 0) {
        r.Fail(senses::kInvalidFieldInCdb);  // power conditions are not modelled
        return;
    }
    if (!loadEject) {
        return;
    }
    if (!start && removalPrevented_) {
        r.Fail({sense::kIllegalRequest, 0x53, 0x02});  // medium removal prevented
        return;
    }
    drive_.trayOpen = !start;
    ResetWriting();
    std::string error;
    if (!storage_->Save(drive_, error)) {
        r.Fail({sense::kHardwareError, 0x44, 0x00});
    }
}

void VirtualRecorder::PreventAllow(const Cdb& cdb, Reply& r) {
    if ((cdb.bytes[4] & 0xFC) != 0) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    removalPrevented_ = (cdb.bytes[4] & 0x01) != 0;
}

// Writes the description with `disc` in place; the recorder's drive changes only once it is
// saved.
bool VirtualRecorder::Commit(Disc disc, Reply& r) {
    Drive next = drive_;
    next.disc = std::move(disc);
    std::string error;
    if (!storage_->Save(next, error)) {
        r.Fail(kSaveFailed);
        return false;
    }
    drive_ = std::move(next);
    return true;
}

bool VirtualRecorder::MarkUnfinished(int32_t start, Reply& r) {
    if ((drive_.disc->unfinishedTrack && !drive_.disc->unfinishedNext) || RandomWritable()) {
        return true;  // media written in place have no unfinished tracks
    }
    // Writing on in an open track: until it is closed the description no longer knows where
    // its writable address is (a process killed meanwhile leaves the track stranded).
    Disc disc = *drive_.disc;
    disc.unfinishedTrack = start;
    disc.unfinishedNext.reset();
    disc.state = DiscState::Appendable;
    return Commit(std::move(disc), r);
}

}  // namespace disclib::vdrive
