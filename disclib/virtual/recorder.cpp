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

namespace disclib::vdrive {

namespace fs = std::filesystem;

struct VirtualRecorder::Reply {
    std::span<uint8_t> buffer;  // the host's buffer, for commands that write it directly
    const FileRegion* file = nullptr;  // data-out that lies in a file instead
    std::vector<uint8_t> fileData;     // that data, where a command needs it in memory
    std::vector<uint8_t> data;  // the whole answer of allocation-length commands
    size_t allocation = 0;
    size_t direct = 0;  // bytes written straight into `buffer`
    bool check = false;
    Sense sense;
    bool hostError = false;
    std::string hostMessage;
    uint64_t paceMicros = 0;

    void Fail(SenseCode c) {
        check = true;
        sense = Sense::Make(c.key, c.asc, c.ascq);
    }
    // With the failing block in the information field.
    void FailAt(SenseCode c, uint32_t lba) {
        Fail(c);
        sense.raw[0] |= 0x80;
        PutBe32(&sense.raw[3], lba);
    }
    void HostError(std::string message) {
        hostError = true;
        hostMessage = std::move(message);
    }
    // Room in the host's buffer for a transfer of `bytes`; a shorter buffer is the host's
    // mistake, reported as a transport failure.
    bool Room(size_t bytes) {
        const size_t given = file != nullptr ? file->bytes : buffer.size();
        if (given < bytes) {
            HostError("buffer of " + std::to_string(given) + " bytes for a transfer of " +
                      std::to_string(bytes));
            return false;
        }
        return true;
    }
    // Brings data-out that lies in a file into memory, for a command that reads it; a file
    // that cannot give it is the host's failure, as an unreadable buffer would be.
    bool LoadFileData() {
        if (file == nullptr) {
            return true;
        }
        fileData.resize(file->bytes);
        const ssize_t n = ReadFully(file->fd, file->offset, fileData);
        if (n != static_cast<ssize_t>(fileData.size())) {
            HostError(n >= 0 ? std::string("the data's file ends early")
                             : "cannot read the data: " + std::string(std::strerror(errno)));
            return false;
        }
        buffer = fileData;
        file = nullptr;
        return true;
    }
};

namespace {

namespace op = mmc::op;

// Where the lead-in of every blank CD here starts, as its ATIP says: 97:26:66.
constexpr int32_t kLeadInStart = -11'634;

std::mutex gRegistryMutex;
std::map<fs::path, std::weak_ptr<VirtualRecorder>>& Registry() {
    static std::map<fs::path, std::weak_ptr<VirtualRecorder>> registry;
    return registry;
}

uint32_t Settle(const std::vector<uint32_t>& table, uint32_t request) {
    if (table.empty()) {
        return 0;
    }
    if (request >= 0xFFFF) {
        return table.back();
    }
    uint32_t best = table.front();
    for (uint32_t s : table) {
        if (s <= request) {
            best = s;
        }
    }
    return best;
}

uint8_t Control(const Track& t) {
    return static_cast<uint8_t>((t.mode == TrackMode::Audio ? 0x00 : 0x04) | (t.flags & 0x0B));
}

void PutAddress(uint8_t* p, int32_t lba, bool msf) {
    if (msf) {
        p[0] = 0;
        LbaToMsf(lba, p + 1);
    } else {
        PutBe32(p, static_cast<uint32_t>(lba));
    }
}

// Offset of the 2048 user bytes within a block of the given size in a file.
uint32_t UserDataOffset(TrackMode mode, uint32_t stride) {
    if (stride == 2352) {
        return mode == TrackMode::Mode2 ? 24 : 16;
    }
    if (stride == 2336) {
        return 8;
    }
    return 0;
}

const Extent* ExtentAt(const Track& t, int32_t lba) {
    for (const Extent& e : t.extents) {
        if (lba >= e.lba && lba < e.lba + e.count) {
            return &e;
        }
    }
    return nullptr;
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
    : dir_(std::move(dir)), drive_(std::move(drive)) {
    const SpeedTable& t = drive_.Speeds(SpeedFamily());
    readSpeed_ = t.read.empty() ? 0 : t.read.back();
    writeSpeed_ = t.write.empty() ? 0 : t.write.back();
    becomingReadyLeft_ = drive_.faults.becomingReady;
    params_ = DefaultWriteParams();
}

VirtualRecorder::~VirtualRecorder() {
    DropOpenTrack();
    for (auto& [name, fd] : files_) {
        ::close(fd);
    }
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
    while (passed < count &&
           cd::CheckMode1SectorAt(std::span<const uint8_t, cd::kRawSectorSize>(
                                      data.data() + size_t{passed} * kBytes, cd::kRawSectorSize),
                                  lba + static_cast<int32_t>(passed)) == cd::SectorCheck::kOk) {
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

CommandResult VirtualRecorder::ExecuteFromFile(const Cdb& cdb, const FileRegion& data) {
    return Run(cdb, DataDirection::Out, {}, &data);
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
    {
        std::lock_guard lock(mutex_);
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
        } else if (cdb.bytes[cdb.length - 1] != 0) {
            reply.Fail(senses::kInvalidFieldInCdb);  // NACA and linking are not supported
        } else if (command == nullptr || std::find(f.refuseCommands.begin(), f.refuseCommands.end(),
                                                   opcode) != f.refuseCommands.end()) {
            reply.Fail(senses::kInvalidOpcode);
        } else if (command->direction != DataDirection::None && direction != DataDirection::None &&
                   direction != command->direction) {
            reply.HostError("data direction does not fit the command");
        } else if (command->needsMedium && f.notReady) {
            reply.Fail(senses::kNotReadyCauseUnknown);
        } else if (command->needsMedium && becomingReadyLeft_ > 0) {
            --becomingReadyLeft_;
            reply.Fail(senses::kBecomingReady);
        } else if (command->needsMedium && !DiscReady()) {
            reply.Fail(drive_.trayOpen ? SenseCode{sense::kNotReady, 0x3A, 0x02}
                                       : senses::kMediumNotPresent);
        } else if (opcode != op::kWrite10 && opcode != op::kWrite12 && !reply.LoadFileData()) {
            // Only the WRITEs take their blocks from a file; the rest read it from memory.
        } else {
            (this->*command->handler)(cdb, reply);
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
    if (reply.paceMicros > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(reply.paceMicros));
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

void VirtualRecorder::TestUnitReady(const Cdb&, Reply&) {}

void VirtualRecorder::RequestSense(const Cdb& cdb, Reply& r) {
    r.allocation = cdb.bytes[4];
    r.data = std::vector<uint8_t>(Sense::Make(0, 0, 0).raw.begin(), Sense::Make(0, 0, 0).raw.end());
}

void VirtualRecorder::Inquiry(const Cdb& cdb, Reply& r) {
    r.allocation = Be16(&cdb.bytes[3]);
    const bool evpd = (cdb.bytes[1] & 0x01) != 0;
    const uint8_t page = cdb.bytes[2];
    if (evpd) {
        if (page == 0x00) {
            r.data = {0x05, 0x00, 0x00, 0x02, 0x00, 0x80};
        } else if (page == 0x80) {
            const std::string serial = "VD-" + drive_.name.substr(0, 16);
            r.data = {0x05, 0x80, 0x00, static_cast<uint8_t>(serial.size())};
            r.data.insert(r.data.end(), serial.begin(), serial.end());
        } else {
            r.Fail(senses::kInvalidFieldInCdb);
        }
        return;
    }
    if (page != 0 || (cdb.bytes[1] & 0xFE) != 0) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    r.data.assign(96, 0);
    r.data[0] = 0x05;  // CD/DVD device
    r.data[1] = 0x80;  // removable
    r.data[2] = 0x05;
    r.data[3] = 0x02;
    r.data[4] = 96 - 5;
    auto put = [&](size_t at, size_t width, const std::string& text) {
        for (size_t i = 0; i < width; ++i) {
            r.data[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
        }
    };
    put(8, 8, drive_.vendor);
    put(16, 16, drive_.product);
    put(32, 4, drive_.revision);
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
    if (!SaveDrive(dir_, drive_, error, SaveTo::Kernel)) {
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

void VirtualRecorder::ReadCapacity(const Cdb& cdb, Reply& r) {
    if (Be32(&cdb.bytes[2]) != 0 && (cdb.bytes[8] & 0x01) == 0) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    const int32_t end = drive_.disc->RecordedEnd();
    r.allocation = 8;
    r.data.assign(8, 0);
    PutBe32(&r.data[0], static_cast<uint32_t>(end > 0 ? end - 1 : 0));
    PutBe32(&r.data[4], 2048);
}

void VirtualRecorder::Read10(const Cdb& cdb, Reply& r) {
    ReadBlocks(Be32(&cdb.bytes[2]), Be16(&cdb.bytes[7]), r);
}

void VirtualRecorder::Read12(const Cdb& cdb, Reply& r) {
    ReadBlocks(Be32(&cdb.bytes[2]), Be32(&cdb.bytes[6]), r);
}

bool VirtualRecorder::ReadFileBytes(const Extent& e, uint64_t offset, uint8_t* out, size_t bytes) {
    auto it = files_.find(e.file);
    if (it == files_.end()) {
        const fs::path path = ResolveFile(dir_, e.file);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        it = files_.emplace(e.file, fd).first;
    }
    return ReadPadded(it->second, offset, {out, bytes}) == 0;  // zeros past the file's end
}

bool VirtualRecorder::ReadUserData(const Track& track, int32_t lba, uint8_t* out, size_t bytes) {
    const Extent* e = ExtentAt(track, lba);
    if (e == nullptr || e->file.empty()) {
        std::memset(out, 0, bytes);
        return true;
    }
    const uint64_t block = static_cast<uint64_t>(lba - e->lba);
    const uint32_t skip = bytes == 2048 ? UserDataOffset(track.mode, e->stride) : 0;
    return ReadFileBytes(*e, e->offset + block * e->stride + skip, out, bytes);
}

void VirtualRecorder::ReadBlocks(uint32_t lba, uint32_t count, Reply& r) {
    const Disc& disc = *drive_.disc;
    if (count == 0) {
        return;
    }
    if (uint64_t{lba} + count > static_cast<uint64_t>(std::max(disc.RecordedEnd(), 0))) {
        r.FailAt(senses::kLbaOutOfRange, lba);
        return;
    }
    if (!r.Room(size_t{count} * 2048)) {
        return;
    }
    const std::vector<int32_t>& bad = drive_.faults.readErrors;
    uint32_t done = 0;
    while (done < count) {
        const int32_t at = static_cast<int32_t>(lba + done);
        const Track* t = disc.TrackAt(at);
        if (t == nullptr) {
            r.FailAt(senses::kLbaOutOfRange, static_cast<uint32_t>(at));
            return;
        }
        if (t->mode == TrackMode::Audio) {
            r.FailAt(senses::kIllegalModeForTrack, static_cast<uint32_t>(at));
            return;
        }
        if (std::find(bad.begin(), bad.end(), at) != bad.end()) {
            r.FailAt(senses::kUnrecoveredReadError, static_cast<uint32_t>(at));
            return;
        }
        uint8_t* out = r.buffer.data() + size_t{done} * 2048;
        const Extent* e = ExtentAt(*t, at);
        // A run of plain 2048-byte blocks in one file is read in one go.
        if (e != nullptr && !e->file.empty() && e->stride == 2048) {
            uint32_t run =
                std::min<uint32_t>(count - done, static_cast<uint32_t>(e->lba + e->count - at));
            for (int32_t b : bad) {
                if (b > at && b < at + static_cast<int32_t>(run)) {
                    run = static_cast<uint32_t>(b - at);
                }
            }
            if (!ReadFileBytes(*e, e->offset + static_cast<uint64_t>(at - e->lba) * 2048, out,
                               size_t{run} * 2048)) {
                r.FailAt(senses::kUnrecoveredReadError, static_cast<uint32_t>(at));
                return;
            }
            done += run;
            continue;
        }
        if (!ReadUserData(*t, at, out, 2048)) {
            r.FailAt(senses::kUnrecoveredReadError, static_cast<uint32_t>(at));
            return;
        }
        ++done;
    }
    r.direct = size_t{count} * 2048;
    if (drive_.realTime && readSpeed_ > 0) {
        r.paceMicros = r.direct * 1000 / readSpeed_;
    }
}

void VirtualRecorder::ReadCd(const Cdb& cdb, Reply& r) {
    const uint8_t expected = (cdb.bytes[1] >> 2) & 0x07;
    const uint32_t lba = Be32(&cdb.bytes[2]);
    const uint32_t count = Be24(&cdb.bytes[6]);
    const uint8_t main = cdb.bytes[9];
    const uint8_t sub = cdb.bytes[10] & 0x07;
    if (expected > 5 || sub != 0 || (main & 0x07) != 0 || (cdb.bytes[1] & 0x03) != 0) {
        r.Fail(senses::kInvalidFieldInCdb);  // C2 pointers and subchannel are not offered
        return;
    }
    const Disc& disc = *drive_.disc;
    if (disc.medium->family != Family::Cd) {
        r.Fail(senses::kIncompatibleMedium);
        return;
    }
    if (uint64_t{lba} + count > static_cast<uint64_t>(std::max(disc.RecordedEnd(), 0))) {
        r.FailAt(senses::kLbaOutOfRange, lba);
        return;
    }
    // Work out the size of every block first, so that a refused block fails the command
    // before anything is transferred.
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t at = static_cast<int32_t>(lba + i);
        const Track* t = disc.TrackAt(at);
        if (t == nullptr) {
            r.FailAt(senses::kLbaOutOfRange, static_cast<uint32_t>(at));
            return;
        }
        const bool audio = t->mode == TrackMode::Audio;
        const bool fits = expected == 0 || (expected == 1 && audio) ||
                          (expected == 2 && t->mode == TrackMode::Mode1) ||
                          (expected == 4 && t->mode == TrackMode::Mode2);
        if (!fits) {
            r.FailAt(senses::kIllegalModeForTrack, static_cast<uint32_t>(at));
            return;
        }
        if (audio) {
            total += (main & 0xF8) != 0 ? 2352 : 0;
            continue;
        }
        const Extent* e = ExtentAt(*t, at);
        const bool rawInFile = e != nullptr && !e->file.empty() && e->stride == 2352;
        if (main == mmc::readcd::kUserData) {
            total += 2048;
        } else if (main == mmc::readcd::kAllMain && rawInFile) {
            total += 2352;
        } else if (main != 0) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
    }
    if (!r.Room(total)) {
        return;
    }
    const std::vector<int32_t>& bad = drive_.faults.readErrors;
    size_t pos = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t at = static_cast<int32_t>(lba + i);
        const Track* t = disc.TrackAt(at);
        size_t bytes = 0;
        if (t->mode == TrackMode::Audio) {
            bytes = (main & 0xF8) != 0 ? 2352 : 0;
        } else {
            bytes = main == mmc::readcd::kUserData ? 2048 : (main == 0 ? 0 : 2352);
        }
        if (bytes == 0) {
            continue;
        }
        if (std::find(bad.begin(), bad.end(), at) != bad.end() ||
            !ReadUserData(*t, at, r.buffer.data() + pos, bytes)) {
            r.FailAt(senses::kUnrecoveredReadError, static_cast<uint32_t>(at));
            return;
        }
        pos += bytes;
    }
    r.direct = pos;
    if (drive_.realTime && readSpeed_ > 0) {
        r.paceMicros = pos * 1000 / readSpeed_;
    }
}

void VirtualRecorder::ReadToc(const Cdb& cdb, Reply& r) {
    const uint8_t format = cdb.bytes[2] & 0x0F;
    const bool msf = (cdb.bytes[1] & 0x02) != 0;
    const uint8_t number = cdb.bytes[6];
    r.allocation = Be16(&cdb.bytes[7]);
    const Disc& disc = *drive_.disc;
    const bool cd = disc.medium->family == Family::Cd;
    if (format == 4) {
        // ATIP: only recordable CDs carry it.
        if (!cd || !disc.medium->recordable) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        r.data.assign(28, 0);
        PutBe16(&r.data[0], 26);
        r.data[4] = 0x50;                                   // writing power
        r.data[6] = disc.medium->rewritable ? 0x40 : 0x00;  // disc type
        uint8_t m[3];
        LbaToMsf(kLeadInStart, m);  // lead-in start and the last possible lead-out
        r.data[8] = m[0];
        r.data[9] = m[1];
        r.data[10] = m[2];
        LbaToMsf(disc.capacity, m);
        r.data[12] = m[0];
        r.data[13] = m[1];
        r.data[14] = m[2];
        return;
    }
    if (disc.sessions.empty()) {
        r.Fail(senses::kInvalidFieldInCdb);  // a blank disc has no table of contents
        return;
    }
    const Session& last = disc.sessions.back();
    if (format == 0) {
        if (number > disc.LastTrackNumber() && number != 0xAA) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        r.data.assign(4, 0);
        r.data[2] = static_cast<uint8_t>(disc.FirstTrackNumber());
        r.data[3] = static_cast<uint8_t>(disc.LastTrackNumber());
        uint8_t lastControl = 0;
        for (const Session& s : disc.sessions) {
            for (const Track& t : s.tracks) {
                lastControl = Control(t);
                if (t.number < number) {
                    continue;
                }
                uint8_t d[8] = {0, static_cast<uint8_t>(0x10 | Control(t)),
                                static_cast<uint8_t>(t.number)};
                PutAddress(&d[4], t.start, msf);
                r.data.insert(r.data.end(), d, d + 8);
            }
        }
        uint8_t d[8] = {0, static_cast<uint8_t>(0x10 | lastControl), 0xAA};
        PutAddress(&d[4], last.leadOut, msf);
        r.data.insert(r.data.end(), d, d + 8);
    } else if (format == 1) {
        const Track& first = last.tracks.front();
        r.data.assign(12, 0);
        r.data[2] = 1;
        r.data[3] = static_cast<uint8_t>(disc.sessions.size());
        r.data[5] = static_cast<uint8_t>(0x10 | Control(first));
        r.data[6] = static_cast<uint8_t>(first.number);
        PutAddress(&r.data[8], first.start, msf);
    } else if (format == 2 && cd) {
        r.data.assign(4, 0);
        r.data[2] = 1;
        r.data[3] = static_cast<uint8_t>(disc.sessions.size());
        for (size_t si = 0; si < disc.sessions.size(); ++si) {
            const Session& s = disc.sessions[si];
            if (si + 1 < number) {
                continue;
            }
            const uint8_t session = static_cast<uint8_t>(si + 1);
            const bool xa = std::any_of(s.tracks.begin(), s.tracks.end(),
                                        [](const Track& t) { return t.mode == TrackMode::Mode2; });
            auto point = [&](uint8_t control, uint8_t p, uint8_t m, uint8_t sec, uint8_t fr) {
                const uint8_t d[11] = {
                    session, static_cast<uint8_t>(0x10 | control), 0, p, 0, 0, 0, 0, m, sec, fr};
                r.data.insert(r.data.end(), d, d + 11);
            };
            const uint8_t firstControl = Control(s.tracks.front());
            const uint8_t lastControl = Control(s.tracks.back());
            point(firstControl, 0xA0, static_cast<uint8_t>(s.tracks.front().number),
                  xa ? 0x20 : 0x00, 0);
            point(lastControl, 0xA1, static_cast<uint8_t>(s.tracks.back().number), 0, 0);
            uint8_t m[3];
            LbaToMsf(s.leadOut, m);
            point(lastControl, 0xA2, m[0], m[1], m[2]);
            for (const Track& t : s.tracks) {
                LbaToMsf(t.start, m);
                point(Control(t), static_cast<uint8_t>(t.number), m[0], m[1], m[2]);
            }
        }
    } else {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    PutBe16(&r.data[0], static_cast<uint32_t>(r.data.size() - 2));
}

void VirtualRecorder::GetConfiguration(const Cdb& cdb, Reply& r) {
    const uint8_t rt = cdb.bytes[1] & 0x03;
    const uint16_t start = Be16(&cdb.bytes[2]);
    r.allocation = Be16(&cdb.bytes[7]);
    if (rt == 3) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    const MediumInfo* current = CurrentMedium();
    const bool cdDisc = current != nullptr && current->family == Family::Cd;
    const bool writableCd = cdDisc && current->recordable && drive_.Writes(current);
    auto hasFamily = [&](Family fam) {
        return std::any_of(drive_.reads.begin(), drive_.reads.end(),
                           [fam](const MediumInfo* m) { return m->family == fam; });
    };
    auto currentIs = [&](std::initializer_list<const char*> keys) {
        if (current == nullptr) {
            return false;
        }
        for (const char* k : keys) {
            if (FindMedium(k) == current) {
                return true;
            }
        }
        return false;
    };
    auto writes = [&](std::initializer_list<const char*> keys) {
        for (const char* k : keys) {
            if (drive_.Writes(FindMedium(k))) {
                return true;
            }
        }
        return false;
    };

    struct Feature {
        uint16_t code;
        uint8_t version;
        bool current;
        std::vector<uint8_t> data;
    };
    std::vector<Feature> features;
    {
        // Profiles, newest kinds first, as drives list them.
        std::vector<const MediumInfo*> media = drive_.reads;
        for (const MediumInfo* m : drive_.writes) {
            if (std::find(media.begin(), media.end(), m) == media.end()) {
                media.push_back(m);
            }
        }
        std::sort(media.begin(), media.end(),
                  [](const MediumInfo* a, const MediumInfo* b) { return a->profile > b->profile; });
        std::vector<uint8_t> list;
        for (const MediumInfo* m : media) {
            list.push_back(static_cast<uint8_t>(m->profile >> 8));
            list.push_back(static_cast<uint8_t>(m->profile));
            list.push_back(m == current ? 0x01 : 0x00);
            list.push_back(0);
        }
        features.push_back({mmc::feature::kProfileList, 0, true, list});
    }
    features.push_back({mmc::feature::kCore, 2, true, {0, 0, 0, 2, 0x01, 0, 0, 0}});
    features.push_back({mmc::feature::kRemovableMedium,
                        2,
                        true,
                        {static_cast<uint8_t>(0x29 | (removalPrevented_ ? 0x04 : 0)), 0, 0, 0}});
    features.push_back(
        {mmc::feature::kRandomReadable, 0, current != nullptr, {0, 0, 0x08, 0, 0, 1, 0, 0}});
    if (hasFamily(Family::Cd)) {
        features.push_back({mmc::feature::kMultiRead, 0, cdDisc, {}});
        features.push_back({mmc::feature::kCdRead, 2, cdDisc, {0x00, 0, 0, 0}});
    }
    if (hasFamily(Family::Dvd)) {
        features.push_back({mmc::feature::kDvdRead,
                            1,
                            current != nullptr && current->family == Family::Dvd,
                            {0x01, 0, 0x01, 0}});
    }
    if (writes({"dvd-ram", "bd-re"})) {
        features.push_back({mmc::feature::kRandomWritable,
                            1,
                            currentIs({"dvd-ram", "bd-re"}),
                            {0, 0x0F, 0xFF, 0xFF, 0, 0, 0x08, 0, 0, 1, 0, 0}});
    }
    if (writes({"dvd-r", "dvd-rw", "dvd-r-dl"})) {
        features.push_back({mmc::feature::kIncrementalStreaming,
                            1,
                            currentIs({"dvd-r", "dvd-rw", "dvd-r-dl"}),
                            {0x00, 0x01, 0, 1, 0x10, 0, 0, 0}});
    }
    if (writes({"dvd+rw", "dvd-ram", "dvd-rw-ro", "bd-re"})) {
        features.push_back({mmc::feature::kFormattable,
                            0,
                            currentIs({"dvd+rw", "dvd-ram", "dvd-rw-ro", "bd-re"}),
                            {0, 0, 0, 0}});
    }
    if (writes({"dvd-rw-ro"})) {
        features.push_back({mmc::feature::kRestrictedOverwrite, 0, currentIs({"dvd-rw-ro"}), {}});
    }
    if (hasFamily(Family::Dvd)) {
        features.push_back({mmc::feature::kDvdPlusRw,
                            0,
                            currentIs({"dvd+rw"}),
                            {static_cast<uint8_t>(writes({"dvd+rw"}) ? 0x01 : 0x00), 0, 0, 0}});
        features.push_back({mmc::feature::kDvdPlusR,
                            0,
                            currentIs({"dvd+r"}),
                            {static_cast<uint8_t>(writes({"dvd+r"}) ? 0x01 : 0x00), 0, 0, 0}});
    }
    const uint8_t rwBits = drive_.writeModes.raw ? 0x01 : 0x00;
    if (drive_.WritesFamily(Family::Cd) && drive_.writeModes.tao) {
        features.push_back({mmc::feature::kCdTrackAtOnce,
                            2,
                            writableCd,
                            {static_cast<uint8_t>(0x40 | 0x04 | 0x02 | rwBits), 0, 0x00, 0x7F}});
    }
    if (drive_.WritesFamily(Family::Cd) && (drive_.writeModes.sao || drive_.writeModes.raw)) {
        uint8_t bits = 0x40 | 0x04 | 0x02 | rwBits;
        bits = static_cast<uint8_t>(bits | (drive_.writeModes.sao ? mmc::mastering::kSao : 0) |
                                    (drive_.writeModes.raw ? mmc::mastering::kRaw : 0));
        features.push_back({mmc::feature::kCdMastering, 0, writableCd, {bits, 0x00, 0xFF, 0xFF}});
    }
    if (writes({"dvd-r", "dvd-rw", "dvd-r-dl"})) {
        features.push_back(
            {mmc::feature::kDvdRWrite,
             1,
             currentIs({"dvd-r", "dvd-rw", "dvd-r-dl"}),
             {static_cast<uint8_t>(0x40 | 0x04 | 0x02 | (writes({"dvd-r-dl"}) ? 0x08 : 0)), 0, 0,
              0}});
    }
    if (hasFamily(Family::Dvd)) {
        features.push_back({mmc::feature::kDvdPlusRDl,
                            0,
                            currentIs({"dvd+r-dl"}),
                            {static_cast<uint8_t>(writes({"dvd+r-dl"}) ? 0x01 : 0x00), 0, 0, 0}});
    }
    if (hasFamily(Family::Bd)) {
        features.push_back({mmc::feature::kBdRead, 0,
                            current != nullptr && current->family == Family::Bd,
                            std::vector<uint8_t>(28, 0)});
    }
    if (drive_.WritesFamily(Family::Bd)) {
        features.push_back(
            {mmc::feature::kBdWrite, 0, currentIs({"bd-r", "bd-re"}), std::vector<uint8_t>(28, 0)});
    }
    if (hasFamily(Family::HdDvd)) {
        features.push_back({mmc::feature::kHdDvdRead,
                            0,
                            current != nullptr && current->family == Family::HdDvd,
                            {0x01, 0, 0x01, 0}});
    }
    if (drive_.WritesFamily(Family::HdDvd)) {
        features.push_back({mmc::feature::kHdDvdWrite,
                            0,
                            currentIs({"hd-dvd-r", "hd-dvd-rw"}),
                            {0x01, 0, 0x01, 0}});
    }
    // Speeds through SET CD SPEED, write speeds in page 2Ah and GET PERFORMANCE.
    features.push_back({mmc::feature::kRealTimeStreaming, 3, true, {0x0E, 0, 0, 0}});

    r.data.assign(8, 0);
    const uint16_t profile = current != nullptr ? current->profile : mmc::profile::kNone;
    PutBe16(&r.data[6], profile);
    for (const Feature& f : features) {
        if (f.code < start || (rt == 1 && !f.current) || (rt == 2 && f.code != start)) {
            continue;
        }
        const uint8_t head[4] = {
            static_cast<uint8_t>(f.code >> 8), static_cast<uint8_t>(f.code),
            static_cast<uint8_t>((f.version << 2) | (f.code <= 0x0003 ? 0x02 : 0) |
                                 (f.current ? 0x01 : 0)),
            static_cast<uint8_t>(f.data.size())};
        r.data.insert(r.data.end(), head, head + 4);
        r.data.insert(r.data.end(), f.data.begin(), f.data.end());
    }
    PutBe32(&r.data[0], static_cast<uint32_t>(r.data.size() - 4));
}

void VirtualRecorder::GetEventStatus(const Cdb& cdb, Reply& r) {
    if ((cdb.bytes[1] & 0x01) == 0) {
        r.Fail(senses::kInvalidFieldInCdb);  // only polled operation
        return;
    }
    r.allocation = Be16(&cdb.bytes[7]);
    constexpr uint8_t kMediaClass = 0x10;
    if ((cdb.bytes[4] & kMediaClass) == 0) {
        r.data = {0x00, 0x02, 0x80, kMediaClass};
        return;
    }
    const uint8_t status =
        static_cast<uint8_t>((drive_.trayOpen ? 0x01 : 0x00) | (DiscReady() ? 0x02 : 0x00));
    r.data = {0x00, 0x06, 0x04, kMediaClass, 0x00, status, 0x00, 0x00};
}

void VirtualRecorder::ReadDiscInformation(const Cdb& cdb, Reply& r) {
    if ((cdb.bytes[1] & 0x07) != 0) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    r.allocation = Be16(&cdb.bytes[7]);
    const Disc& disc = *drive_.disc;
    r.data.assign(34, 0);
    PutBe16(&r.data[0], 32);
    const int sessions = static_cast<int>(disc.sessions.size());
    uint8_t status = 2;
    uint8_t lastState = 3;
    int firstInLast = disc.sessions.empty() ? 1 : disc.sessions.back().tracks.front().number;
    int lastInLast = disc.LastTrackNumber();
    int sessionCount = sessions;
    if (disc.state == DiscState::Blank) {
        status = 0;
        lastState = 0;
        firstInLast = lastInLast = 1;
        sessionCount = 1;
    } else if (disc.state == DiscState::Appendable) {
        status = 1;
        lastState = 0;
        firstInLast = lastInLast = disc.LastTrackNumber() + 1;
        sessionCount = sessions + 1;
    }
    if (disc.state == DiscState::Blank && track_.open && !track_.test &&
        track_.next > track_.start) {
        status = 1;  // a track is being written: the disc is no longer blank
        lastState = 1;
    }
    r.data[2] =
        static_cast<uint8_t>((disc.medium->rewritable ? 0x10 : 0) | (lastState << 2) | status);
    r.data[3] = 1;
    r.data[4] = static_cast<uint8_t>(sessionCount);
    r.data[5] = static_cast<uint8_t>(firstInLast);
    r.data[6] = static_cast<uint8_t>(lastInLast);
    r.data[7] = 0x20;  // unrestricted use
    const bool xa = disc.FindTrack(1) != nullptr && disc.FindTrack(1)->mode == TrackMode::Mode2;
    r.data[8] = xa ? 0x20 : 0x00;
    r.data[9] = static_cast<uint8_t>(sessionCount >> 8);
    std::fill(r.data.begin() + 16, r.data.begin() + 24, 0xFF);
    if (disc.medium->family == Family::Cd && disc.state != DiscState::Closed) {
        uint8_t m[3];
        LbaToMsf(disc.NextWritable() - 150 - 4500, m);
        r.data[16] = 0;
        r.data[17] = m[0];
        r.data[18] = m[1];
        r.data[19] = m[2];
        LbaToMsf(disc.capacity, m);
        r.data[20] = 0;
        r.data[21] = m[0];
        r.data[22] = m[1];
        r.data[23] = m[2];
    }
}

void VirtualRecorder::ReadTrackInformation(const Cdb& cdb, Reply& r) {
    const uint8_t type = cdb.bytes[1] & 0x03;
    const uint32_t number = Be32(&cdb.bytes[2]);
    r.allocation = Be16(&cdb.bytes[7]);
    const Disc& disc = *drive_.disc;
    const bool open = disc.state != DiscState::Closed && drive_.Writes(disc.medium);
    const int invisibleNumber = disc.LastTrackNumber() + 1;
    const Track* track = nullptr;
    bool invisible = false;
    switch (type) {
        case 0:
            track = disc.TrackAt(static_cast<int32_t>(number));
            invisible = track == nullptr && open &&
                        static_cast<int64_t>(number) >= disc.NextWritable() &&
                        static_cast<int64_t>(number) < disc.capacity;
            break;
        case 1:
            if (number == 0xFF || number == static_cast<uint32_t>(invisibleNumber)) {
                invisible = open;
                if (!open && number == 0xFF && drive_.lastTrackFor255 && !disc.sessions.empty()) {
                    track = &disc.sessions.back().tracks.back();
                }
            } else {
                track = disc.FindTrack(static_cast<int>(number));
            }
            break;
        case 2:
            if (number >= 1 && number <= disc.sessions.size()) {
                track = &disc.sessions[number - 1].tracks.front();
            } else {
                invisible = open && number == disc.sessions.size() + 1;
            }
            break;
        default:
            break;
    }
    if (track == nullptr && !invisible) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    r.data.assign(48, 0);
    PutBe16(&r.data[0], 46);
    if (invisible) {
        const int32_t nwa = track_.open ? track_.next : disc.NextWritable();
        const int32_t free = std::max(disc.capacity - nwa, 0);
        r.data[2] = static_cast<uint8_t>(invisibleNumber);
        r.data[3] = static_cast<uint8_t>(disc.sessions.size() + 1);
        r.data[5] = 0x07;         // track mode not yet set
        r.data[6] = 0x40 | 0x0F;  // blank, data mode not yet set
        r.data[7] = 0x01;         // next writable address valid
        PutBe32(&r.data[8], static_cast<uint32_t>(nwa));
        PutBe32(&r.data[12], static_cast<uint32_t>(nwa));
        PutBe32(&r.data[16], static_cast<uint32_t>(free));
        PutBe32(&r.data[24], static_cast<uint32_t>(free));
        r.data[32] = static_cast<uint8_t>(invisibleNumber >> 8);
        return;
    }
    int session = 1;
    for (size_t si = 0; si < disc.sessions.size(); ++si) {
        for (const Track& t : disc.sessions[si].tracks) {
            if (&t == track) {
                session = static_cast<int>(si + 1);
            }
        }
    }
    r.data[2] = static_cast<uint8_t>(track->number);
    r.data[3] = static_cast<uint8_t>(session);
    r.data[5] = Control(*track);
    r.data[6] = track->mode == TrackMode::Audio ? 0x0F : (track->mode == TrackMode::Mode1 ? 1 : 2);
    r.data[7] = 0x02;  // last recorded address valid
    PutBe32(&r.data[8], static_cast<uint32_t>(track->start));
    PutBe32(&r.data[24], static_cast<uint32_t>(track->end - track->start));
    PutBe32(&r.data[28], static_cast<uint32_t>(track->end - 1));
}

std::vector<uint8_t> VirtualRecorder::CapabilitiesPage() const {
    const Family family = SpeedFamily();
    const SpeedTable& speeds = drive_.Speeds(family);
    const std::vector<uint32_t> writeSpeeds =
        drive_.WritesFamily(family) ? speeds.write : std::vector<uint32_t>{};
    std::vector<uint8_t> p(32 + 4 * writeSpeeds.size(), 0);
    p[0] = 0x2A;
    p[1] = static_cast<uint8_t>(p.size() - 2);
    auto reads = [&](const char* k) { return drive_.Reads(FindMedium(k)); };
    auto writes = [&](const char* k) { return drive_.Writes(FindMedium(k)); };
    p[2] = static_cast<uint8_t>((reads("cd-r") ? 0x01 : 0) | (reads("cd-rw") ? 0x02 : 0) | 0x04 |
                                (reads("dvd-rom") ? 0x08 : 0) | (reads("dvd-r") ? 0x10 : 0) |
                                (reads("dvd-ram") ? 0x20 : 0));
    p[3] = static_cast<uint8_t>((writes("cd-r") ? 0x01 : 0) | (writes("cd-rw") ? 0x02 : 0) |
                                (drive_.writes.empty() ? 0 : 0x04) | (writes("dvd-r") ? 0x10 : 0) |
                                (writes("dvd-ram") ? 0x20 : 0));
    p[4] = 0x71;  // audio play, mode 2 form 1 and 2, multi-session
    p[5] = 0x03;  // CD-DA commands, accurate stream
    p[6] = static_cast<uint8_t>(0x29 | (removalPrevented_ ? 0x02 : 0));
    const uint32_t maxRead = speeds.read.empty() ? 0 : speeds.read.back();
    const uint32_t maxWrite = writeSpeeds.empty() ? 0 : writeSpeeds.back();
    PutBe16(&p[8], maxRead);
    PutBe16(&p[10], 256);
    PutBe16(&p[12], drive_.bufferKiB);
    PutBe16(&p[14], readSpeed_);
    PutBe16(&p[18], maxWrite);
    PutBe16(&p[20], writeSpeed_);
    PutBe16(&p[28], writeSpeed_);
    PutBe16(&p[30], static_cast<uint32_t>(writeSpeeds.size()));
    for (size_t i = 0; i < writeSpeeds.size(); ++i) {
        // Fastest first.
        PutBe16(&p[32 + i * 4 + 2], writeSpeeds[writeSpeeds.size() - 1 - i]);
    }
    return p;
}

std::vector<uint8_t> VirtualRecorder::WriteParametersPage(uint8_t control) const {
    std::vector<uint8_t> p(2 + mmc::wp::kPageLength, 0);
    p[0] = mmc::wp::kPage;
    p[1] = mmc::wp::kPageLength;
    if (control == 1) {
        // What MODE SELECT may change: BUFE, test write, write type; multi-session and track
        // mode; data block type.
        p[2] = mmc::wp::kBufe | mmc::wp::kTestWrite | mmc::wp::kWriteTypeMask;
        p[3] = 0xC0 | 0x0F;
        p[4] = 0x0F;
        return p;
    }
    const WriteParams w = control == 2 ? DefaultWriteParams() : params_;
    p[2] = static_cast<uint8_t>((w.bufe ? mmc::wp::kBufe : 0) | (w.test ? mmc::wp::kTestWrite : 0) |
                                w.writeType);
    p[3] = static_cast<uint8_t>((w.multiSession << 6) | w.trackMode);
    p[4] = w.blockType;
    PutBe16(&p[14], 150);  // audio pause length
    return p;
}

void VirtualRecorder::ModeSense10(const Cdb& cdb, Reply& r) {
    const uint8_t page = cdb.bytes[2] & 0x3F;
    const uint8_t control = cdb.bytes[2] >> 6;
    r.allocation = Be16(&cdb.bytes[7]);
    if (control == 3) {
        r.Fail(senses::kSavingNotSupported);
        return;
    }
    const std::vector<uint8_t>& refused = drive_.faults.refusePages;
    if (std::find(refused.begin(), refused.end(), page) != refused.end()) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    std::vector<std::vector<uint8_t>> pages;
    const bool writer = !drive_.writes.empty();
    if (page == 0x05 || page == 0x3F) {
        if (writer) {
            pages.push_back(WriteParametersPage(control));
        } else if (page == 0x05) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
    }
    if (page == 0x2A || page == 0x3F) {
        pages.push_back(CapabilitiesPage());
    }
    if (pages.empty()) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    r.data.assign(8, 0);
    for (std::vector<uint8_t>& p : pages) {
        if (control == 1 && p[0] != mmc::wp::kPage) {
            std::fill(p.begin() + 2, p.end(), 0);  // MODE SELECT changes nothing else
        }
        r.data.insert(r.data.end(), p.begin(), p.end());
    }
    PutBe16(&r.data[0], static_cast<uint32_t>(r.data.size() - 2));
}

void VirtualRecorder::GetPerformance(const Cdb& cdb, Reply& r) {
    const uint8_t type = cdb.bytes[10];
    const uint16_t maxDescriptors = Be16(&cdb.bytes[8]);
    r.allocation = 8 + size_t{maxDescriptors} * 16;
    const Family family = SpeedFamily();
    const SpeedTable& speeds = drive_.Speeds(family);
    const int32_t end =
        DiscReady() ? std::max(drive_.disc->RecordedEnd(), drive_.disc->capacity) : 0;
    r.data.assign(8, 0);
    if (type == 0x00) {
        const uint8_t bits = cdb.bytes[1];
        if ((bits & 0x18) != 0x10 || (bits & 0x03) != 0) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        if (!DiscReady()) {
            r.Fail(senses::kMediumNotPresent);
            return;
        }
        const bool write = (bits & 0x04) != 0;
        const uint32_t speed = write ? writeSpeed_ : readSpeed_;
        r.data[4] = write ? 0x02 : 0x00;
        if (maxDescriptors > 0) {
            uint8_t d[16] = {};
            PutBe32(&d[0], 0);
            PutBe32(&d[4], speed);
            PutBe32(&d[8], static_cast<uint32_t>(std::max(end - 1, 0)));
            PutBe32(&d[12], speed);
            r.data.insert(r.data.end(), d, d + 16);
        }
    } else if (type == 0x03) {
        const std::vector<uint32_t> writeSpeeds =
            drive_.WritesFamily(family) && DiscReady() ? speeds.write : std::vector<uint32_t>{};
        const uint32_t maxRead = speeds.read.empty() ? 0 : speeds.read.back();
        for (size_t i = 0; i < writeSpeeds.size() && i < maxDescriptors; ++i) {
            uint8_t d[16] = {};
            d[0] = 0x02;  // exact
            PutBe32(&d[4], static_cast<uint32_t>(std::max(end - 1, 0)));
            PutBe32(&d[8], maxRead);
            PutBe32(&d[12], writeSpeeds[writeSpeeds.size() - 1 - i]);
            r.data.insert(r.data.end(), d, d + 16);
        }
    } else {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    PutBe32(&r.data[0], static_cast<uint32_t>(r.data.size() - 4));
}

void VirtualRecorder::SetCdSpeed(const Cdb& cdb, Reply& r) {
    if ((cdb.bytes[1] & 0xFC) != 0 || (cdb.bytes[1] & 0x03) > 1) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    const Family family = SpeedFamily();
    const SpeedTable& speeds = drive_.Speeds(family);
    readSpeed_ = Settle(speeds.read, Be16(&cdb.bytes[2]));
    writeSpeed_ = drive_.WritesFamily(family) ? Settle(speeds.write, Be16(&cdb.bytes[4])) : 0;
}

// --- writing ------------------------------------------------------------------------------------

namespace {

constexpr SenseCode kInvalidAddressForWrite{sense::kIllegalRequest, 0x21, 0x02};
constexpr SenseCode kCannotWriteMedium{sense::kIllegalRequest, 0x30, 0x05};
constexpr SenseCode kCommandSequenceError{sense::kIllegalRequest, 0x2C, 0x00};
constexpr SenseCode kWriteError{sense::kMediumError, 0x0C, 0x00};
constexpr SenseCode kPowerCalibrationError{sense::kMediumError, 0x73, 0x03};
constexpr SenseCode kSessionFixationError{sense::kMediumError, 0x72, 0x00};
constexpr SenseCode kSaveFailed{sense::kHardwareError, 0x44, 0x00};

bool IsOneOf(const MediumInfo* m, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        if (m == FindMedium(k)) {
            return true;
        }
    }
    return false;
}

// DVD-R, DVD-RW (sequential) and DVD-R DL: incremental writing, with a test write.
bool DashSequential(const MediumInfo* m) {
    return IsOneOf(m, {"dvd-r", "dvd-rw", "dvd-r-dl"});
}

bool PlusR(const MediumInfo* m) {
    return IsOneOf(m, {"dvd+r", "dvd+r-dl"});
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
    return m != nullptr && IsOneOf(m, {"dvd+rw", "dvd-ram"}) && drive_.Writes(m);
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
    return DashSequential(m) || PlusR(m);
}

void VirtualRecorder::DropOpenTrack() {
    if (track_.fd >= 0) {
        ::close(track_.fd);
    }
    if (track_.run.fd >= 0) {
        ::close(track_.run.fd);
    }
    track_ = OpenTrack{};
}

void VirtualRecorder::ResetWriting() {
    DropOpenTrack();
    sessionOpen_ = false;
    formatted_ = false;
    cue_ = CueLayout{};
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
    // Everything is checked before anything changes.
    const MediumInfo* m = CurrentMedium();
    const bool cd = m == nullptr ? drive_.WritesFamily(Family::Cd) && w.writeType != 0
                                 : m->family == Family::Cd;
    // Raw writing takes 2352-byte sectors with raw P-W subchannel, everything else Mode 1.
    const uint8_t blockType = w.writeType == mmc::wp::kWriteTypeRaw ? mmc::wp::kBlockTypeRawPw
                                                                     : mmc::wp::kBlockTypeMode1;
    bool ok = (p[2] & 0x20) == 0 &&  // LS_V: link size is not modelled
              (w.trackMode == mmc::wp::kTrackModeData ||
               w.trackMode == mmc::wp::kTrackModeDataIncremental) &&
              w.blockType == blockType;
    if (cd) {
        const WriteModes& modes = drive_.writeModes;
        ok = ok && ((w.writeType == mmc::wp::kWriteTypeTao && modes.tao) ||
                    (w.writeType == mmc::wp::kWriteTypeSao && modes.sao) ||
                    (w.writeType == mmc::wp::kWriteTypeRaw && modes.raw));
    } else {
        ok =
            ok && w.writeType == mmc::wp::kWriteTypeIncremental && drive_.WritesFamily(Family::Dvd);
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
    track_ = OpenTrack{};
    track_.open = true;
    track_.test = params_.test;
    track_.start = lba;
    track_.next = lba;
    if (track_.test) {
        return true;  // the drive simulates: nothing is recorded
    }
    for (int i = 0; i < 1000; ++i) {
        const std::string folder = "disc-" + std::to_string(::getpid()) + "-w" + std::to_string(i);
        if (::mkdir((dir_ / folder).c_str(), 0755) == 0) {
            track_.file = folder + "/track.bin";
            track_.fd =
                ::open((dir_ / track_.file).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            break;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    if (track_.fd < 0) {
        track_ = OpenTrack{};
        r.Fail(kSaveFailed);
        return false;
    }
    // Where the track's end is known, its file takes the room at once: the page cache fills
    // blocks the filesystem has already allocated faster. A filesystem that cannot do that
    // allocates as the blocks come.
    if (end > lba) {
        (void)::fallocate(track_.fd, FALLOC_FL_KEEP_SIZE, 0, off_t{end - lba} * 2048);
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
        WriteCueBlocks(static_cast<int32_t>(lba), count, r);
        return;
    }
    if (!random && disc.medium->family == Family::Cd &&
        params_.writeType == mmc::wp::kWriteTypeRaw) {
        if (r.LoadFileData()) {  // every raw block is checked here
            WriteRawBlocks(static_cast<int32_t>(lba), count, r);
        }
        return;
    }
    if (random && !formatted_ && !track_.open) {
        r.Fail(kCannotWriteMedium);  // a blank DVD+RW or DVD-RAM takes data once formatted
        return;
    }
    if (!random) {
        // Only where the track being written stands, or where the next one would start, with
        // write parameters that fit the medium.
        const bool cd = disc.medium->family == Family::Cd;
        const bool paramsFit = cd ? params_.writeType == mmc::wp::kWriteTypeTao
                                  : params_.writeType == mmc::wp::kWriteTypeIncremental;
        if (!paramsFit) {
            r.Fail(kCommandSequenceError);
            return;
        }
        const int64_t expected = track_.open ? track_.next : disc.NextWritable();
        if (int64_t{lba} != expected) {
            r.FailAt(kInvalidAddressForWrite, lba);
            return;
        }
    }
    if (uint64_t{lba} + count > static_cast<uint64_t>(disc.capacity)) {
        r.FailAt(senses::kLbaOutOfRange, lba);
        return;
    }
    if (count == 0) {
        return;
    }
    if (!r.Room(size_t{count} * 2048)) {
        return;
    }
    if (!track_.open && !StartTrack(random ? 0 : static_cast<int32_t>(lba), r)) {
        return;
    }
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
    if (good < count) {
        r.FailAt(kWriteError, lba + good);
        return;
    }
    if (drive_.realTime && writeSpeed_ > 0) {
        r.paceMicros = size_t{count} * 2048 * 1000 / writeSpeed_;
    }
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
        int64_t{lba} == int64_t{track_.pendingLba} + static_cast<int64_t>(pending.size() / 2048);
    if (!pending.empty() && !follows && !FlushPending(r)) {
        return false;
    }
    if (pending.empty()) {
        pending.reserve(size_t{kAlignBlocks} * 2048);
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
        return StoreBlocks(lba, Pieces<const uint8_t>{r.buffer.data() + skip, 2048, 2048, count},
                           r);
    }
    // Blocks from a file join the run of that file's blocks before them, or start a run.
    const size_t bytes = size_t{count} * 2048;
    const uint64_t from = r.file->offset + skip;
    struct stat st {};
    if (::fstat(r.file->fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < from + bytes) {
        r.HostError("the data's file ends early");
        return false;
    }
    FileRun& run = track_.run;
    const bool follows = run.fd >= 0 && run.device == st.st_dev && run.inode == st.st_ino &&
                         from == run.from + run.bytes &&
                         int64_t{lba} == int64_t{run.lba} + static_cast<int64_t>(run.bytes / 2048);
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
    auto in = static_cast<off_t>(from.offset + skip);
    auto out = static_cast<off_t>(int64_t{lba - track_.start} * 2048);
    size_t done = 0;
    std::vector<uint8_t> chunk;  // where the kernel cannot copy between the two files
    while (done < bytes) {
        const auto at = lba + static_cast<int32_t>(done / 2048);
        ssize_t n = -1;
        if (chunk.empty()) {
            n = ::copy_file_range(from.fd, &in, track_.fd, &out, bytes - done, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP)) {
                chunk.resize(size_t{1} << 20);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
        } else {
            // Whole chunks, so that `done` stays on a block until the file's end.
            const std::span<uint8_t> part(chunk.data(), std::min(chunk.size(), bytes - done));
            n = ReadFully(from.fd, from.offset + skip + done, part);
            if (n > 0 && !WriteTrackFile(at, part.first(static_cast<size_t>(n)), r)) {
                return false;
            }
        }
        if (n == 0) {
            r.HostError("the data's file ends early");
            return false;
        }
        if (n < 0) {
            r.FailAt(kWriteError, static_cast<uint32_t>(at));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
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
    const size_t done = WritePieces(track_.fd, uint64_t(lba - track_.start) * 2048, head, data);
    if (done < head.size() + data.Bytes()) {
        r.FailAt(kWriteError, static_cast<uint32_t>(lba) + static_cast<uint32_t>(done / 2048));
        return false;
    }
    return true;
}

// Cue-sheet writing: from the pregap on, block after block, up to the lead-out. The pregap's
// user data is not kept; the track's file starts at index 1.
void VirtualRecorder::WriteCueBlocks(int32_t lba, uint32_t count, Reply& r) {
    if (!cue_.valid) {
        r.Fail(kCommandSequenceError);  // no cue sheet was sent
        return;
    }
    if (cue_.leadInText && cue_.textNext < cue_.pregapStart) {
        if (r.LoadFileData()) {  // the packs are read here
            WriteCueLeadIn(lba, count, r);
        }
        return;
    }
    const int32_t expected = track_.open ? track_.next : cue_.pregapStart;
    if (lba != expected) {
        r.FailAt(kInvalidAddressForWrite, static_cast<uint32_t>(lba));
        return;
    }
    if (int64_t{lba} + count > cue_.leadOut) {
        r.FailAt(senses::kLbaOutOfRange, static_cast<uint32_t>(lba));
        return;
    }
    if (count == 0) {
        return;
    }
    if (!r.Room(size_t{count} * 2048)) {
        return;
    }
    if (!track_.open) {
        if (!StartTrack(cue_.start, r, cue_.leadOut)) {
            return;
        }
        track_.next = cue_.pregapStart;
    }
    uint32_t good = count;
    for (int32_t b : drive_.faults.writeErrors) {
        if (b >= lba && int64_t{b} < int64_t{lba} + count) {
            good = std::min(good, static_cast<uint32_t>(b - lba));
        }
    }
    const int32_t from = std::max(lba, cue_.start);
    const int32_t to = lba + static_cast<int32_t>(good);
    if (!track_.test && to > from &&
        !StoreHostBlocks(from, static_cast<uint32_t>(to - from), size_t(from - lba) * 2048, r)) {
        return;
    }
    track_.next = std::max(track_.next, to);
    if (good < count) {
        r.FailAt(kWriteError, static_cast<uint32_t>(to));
        return;
    }
    if (drive_.realTime && writeSpeed_ > 0) {
        r.paceMicros = size_t{count} * 2048 * 1000 / writeSpeed_;
    }
}

// The end of a cue-sheet write: the drive writes lead-in and lead-out and the session is on
// the disc, which stays open for a next session only when page 05h allowed one.
void VirtualRecorder::EndCueSession(Reply& r) {
    if (!track_.open) {
        return;  // nothing written yet
    }
    if (track_.next != cue_.leadOut) {
        r.Fail(kCommandSequenceError);  // the cue sheet's data is not all written
        return;
    }
    std::optional<DiscCdText> text;
    if (cue_.leadInText) {
        DiscCdText t;
        if (!cueText_.Decode(t)) {
            r.Fail(senses::kInvalidFieldInParameters);  // packs out of sequence
            return;
        }
        text = std::move(t);
    }
    if (CommitOneTrackSession(cue_.leadOut, std::move(text), r)) {
        cue_ = CueLayout{};
        cueText_ = LeadInText{};
    }
}

// Puts the session a Disc-At-Once write made on the disc: track 1 with its pregap from -150,
// index 1 at 0, the lead-out at `leadOut`. A test write leaves the disc as it was.
bool VirtualRecorder::CommitOneTrackSession(int32_t leadOut, std::optional<DiscCdText> text,
                                            Reply& r) {
    if (track_.test) {
        DropOpenTrack();  // simulated: nothing recorded
        return true;
    }
    if (drive_.faults.closeFails) {
        r.Fail(kSessionFixationError);
        return false;
    }
    if (!FlushPending(r)) {
        return false;
    }
    // No fdatasync of the track's file: see CloseOpenTrack.
    Disc disc = *drive_.disc;
    Track t;
    t.number = 1;
    t.mode = TrackMode::Mode1;
    t.pregapStart = -cd::RawLayout::kPregapBlocks;
    t.start = 0;
    t.end = leadOut;
    t.extents.push_back(Extent{t.pregapStart, t.start - t.pregapStart, "", 0, 0});
    t.extents.push_back(Extent{t.start, t.end - t.start, track_.file, 0, 2048});
    Session session;
    session.leadOut = t.end;
    session.tracks.push_back(std::move(t));
    disc.sessions.push_back(std::move(session));
    disc.cdText = std::move(text);
    const bool another = params_.multiSession == 3;
    disc.state =
        another && disc.NextWritable() < disc.capacity ? DiscState::Appendable : DiscState::Closed;
    if (!Commit(std::move(disc), r)) {
        return false;
    }
    DropOpenTrack();
    sessionOpen_ = false;
    return true;
}

bool VirtualRecorder::LeadInText::Add(std::span<const uint8_t, cd::kSubchannelSize> symbols) {
    std::array<cd::CdTextPack, cd::kPacksPerBlock> block;
    for (size_t i = 0; i < cd::kPacksPerBlock; ++i) {
        if (!cd::SymbolsToCdTextPack(symbols.subspan(i * cd::kPackSymbols).first<cd::kPackSymbols>(),
                                     block[i]) ||
            !cd::CheckCdTextPackCrc(block[i])) {
            return false;
        }
    }
    // Taken whole or not at all.
    LeadInText next = *this;
    for (const cd::CdTextPack& pack : block) {
        if (!next.cycled && !next.packs.empty() && pack == next.packs.front()) {
            next.cycled = true;
        }
        if (!next.cycled) {
            next.packs.push_back(pack);
        } else if (pack != next.packs[next.seen % next.packs.size()]) {
            return false;  // the cycle repeats the same packs
        }
        ++next.seen;
    }
    *this = std::move(next);
    return true;
}

bool VirtualRecorder::LeadInText::Decode(DiscCdText& out) const {
    cd::CdTextDisc disc;
    std::string error;
    if (packs.empty() || !cd::ParseCdTextPacks(packs, disc, error)) {
        return false;
    }
    out.title = std::move(disc.title);
    out.performer = std::move(disc.performer);
    return true;
}

// The lead-in's R-W of a cue-sheet write with CD-Text: 96 bytes a block, from the lead-in start
// up to the pregap, in order. Each block is checked and its packs decoded.
void VirtualRecorder::WriteCueLeadIn(int32_t lba, uint32_t count, Reply& r) {
    constexpr size_t kBytes = mmc::cue::kLeadInTextBlockBytes;
    if (lba != cue_.textNext) {
        r.FailAt(kInvalidAddressForWrite, static_cast<uint32_t>(lba));
        return;
    }
    if (int64_t{lba} + count > cue_.pregapStart) {
        r.FailAt(senses::kLbaOutOfRange, static_cast<uint32_t>(lba));
        return;
    }
    if (count == 0 || !r.Room(size_t{count} * kBytes)) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!cueText_.Add(std::span<const uint8_t, kBytes>(r.buffer.data() + i * kBytes, kBytes))) {
            r.FailAt(senses::kInvalidFieldInParameters, static_cast<uint32_t>(lba) + i);
            return;
        }
        ++cue_.textNext;
    }
}

// Raw writing: every block from the lead-in start to the end of the lead-out, 2352 bytes of
// sector and 96 of raw P-W subchannel each, checked as a disc would have to carry it. The
// program area's user data is kept; the rest is checked and dropped.
void VirtualRecorder::WriteRawBlocks(int32_t lba, uint32_t count, Reply& r) {
    constexpr size_t kBytes = mmc::wp::kRawPwBlockBytes;
    const Disc& disc = *drive_.disc;
    if (disc.state != DiscState::Blank && !raw_.active) {
        r.Fail(kCannotWriteMedium);  // raw writing covers the whole disc
        return;
    }
    const int32_t expected = raw_.active ? raw_.next : kLeadInStart;
    if (lba != expected) {
        r.FailAt(kInvalidAddressForWrite, static_cast<uint32_t>(lba));
        return;
    }
    if (raw_.leadOut >= 0 &&
        int64_t{lba} + count > int64_t{raw_.leadOut} + cd::RawLayout::kLeadOutBlocks) {
        r.FailAt(senses::kLbaOutOfRange, static_cast<uint32_t>(lba));
        return;
    }
    if (count == 0 || !r.Room(size_t{count} * kBytes)) {
        return;
    }
    if (!raw_.active) {
        raw_ = RawWrite{};
        raw_.active = true;
        raw_.next = kLeadInStart;
        track_ = OpenTrack{};
        track_.test = params_.test;
    }
    uint32_t good = count;
    for (int32_t b : drive_.faults.writeErrors) {
        if (b >= lba && int64_t{b} < int64_t{lba} + count) {
            good = std::min(good, static_cast<uint32_t>(b - lba));
        }
    }
    // Every good block is checked before the program area's user data among them is kept: a
    // refused command leaves the write as it stood before it.
    const RawWrite before = raw_;
    const uint32_t passed = TakeStaged(lba, count, r.buffer);
    for (uint32_t i = 0; i < good; ++i) {
        if (!CheckRawBlock(lba + static_cast<int32_t>(i), r.buffer.data() + size_t{i} * kBytes,
                           i < passed, r)) {
            raw_ = before;
            return;
        }
    }
    const int32_t firstProgram = std::max(lba, 0);
    const int32_t endProgram = std::min(lba + static_cast<int32_t>(good), raw_.leadOut);
    if (firstProgram < endProgram) {
        if (!track_.test) {
            if (!track_.open && !StartTrack(0, r, raw_.leadOut)) {
                return;
            }
            const Pieces<const uint8_t> user{
                r.buffer.data() + size_t(firstProgram - lba) * kBytes + cd::kUserOffset, 2048,
                kBytes, size_t(endProgram - firstProgram)};
            if (!StoreBlocks(firstProgram, user, r)) {
                return;
            }
        }
        track_.open = true;
        track_.next = endProgram;
    }
    raw_.next = lba + static_cast<int32_t>(good);
    if (good < count) {
        r.FailAt(kWriteError, static_cast<uint32_t>(raw_.next));
        return;
    }
    if (drive_.realTime && writeSpeed_ > 0) {
        r.paceMicros = size_t{count} * cd::kRawSectorSize * 1000 / writeSpeed_;
    }
}

// One raw block: the sector (sync, header address, EDC, ECC; unless staging found it good), P
// and Q with its CRC, and R-W.
// In the lead-in Q must hold the table of contents of a one-track data disc, with the lead-in's
// running time; from the pregap on P and Q must be exactly those of that disc.
bool VirtualRecorder::CheckRawBlock(int32_t lba, const uint8_t* block, bool sectorPassed,
                                    Reply& r) {
    const auto bad = [&] {
        r.FailAt(senses::kInvalidFieldInParameters, static_cast<uint32_t>(lba));
        return false;
    };
    const std::span<const uint8_t, cd::kRawSectorSize> sector(block, cd::kRawSectorSize);
    if (!sectorPassed && cd::CheckMode1SectorAt(sector, lba) != cd::SectorCheck::kOk) {
        return bad();
    }
    const std::span<const uint8_t, cd::kSubchannelSize> sub(block + cd::kRawSectorSize,
                                                           cd::kSubchannelSize);
    if (lba >= -cd::RawLayout::kPregapBlocks) {
        // From the pregap on: the lead-in must have given the whole table of contents, and the
        // subchannel must be exactly the disc's: P, Q with its CRC, R-W clear.
        if (raw_.tocSeen != 0x0F) {
            return bad();
        }
        cd::RawLayout layout;
        layout.leadInStart = kLeadInStart;
        layout.blocks = raw_.leadOut;
        std::array<uint8_t, cd::kSubchannelSize> expected;
        if (!layout.PackedPQ(lba, expected) ||
            std::memcmp(expected.data(), sub.data(), expected.size()) != 0) {
            return bad();
        }
        return true;
    }
    // Lead-in: ADR 1 of a data track, TNO 00, running time, then one pointer.
    bool p = false;
    std::array<uint8_t, cd::kQSize> q{};
    std::array<uint8_t, cd::kRwSize> rw{};
    if (!cd::UnpackSubchannel(sub, p, q, rw)) {
        return bad();
    }
    std::array<uint8_t, cd::kSubchannelSize> symbols;
    bool anyRw = false;
    for (size_t i = 0; i < cd::kSubchannelSize; ++i) {
        symbols[i] = sub[i] & 0x3F;
        anyRw = anyRw || symbols[i] != 0;
    }
    if (!cd::CheckQCrc(q)) {
        return bad();
    }
    const uint32_t frames = cd::FramesOfLba(lba);
    const bool header = q[0] == (cd::RawLayout::kControl << 4 | 0x01) && q[1] == 0x00 &&
                        q[3] == cd::ToBcd(frames / 4500) &&
                        q[4] == cd::ToBcd(frames / 75 % 60) && q[5] == cd::ToBcd(frames % 75) &&
                        q[6] == 0 && !p;
    if (!header) {
        return bad();
    }
    const auto bcd = [](uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); };
    switch (q[2]) {
        case 0xA0:  // first track 1, a CD-ROM disc
            if (q[7] != 0x01 || q[8] != 0x00 || q[9] != 0x00) {
                return bad();
            }
            raw_.tocSeen |= 1;
            break;
        case 0xA1:  // last track 1
            if (q[7] != 0x01 || q[8] != 0x00 || q[9] != 0x00) {
                return bad();
            }
            raw_.tocSeen |= 2;
            break;
        case 0xA2: {  // the lead-out, the same in every entry, after the pregap
            const int32_t leadOut = MsfToLba(static_cast<uint8_t>(bcd(q[7])),
                                             static_cast<uint8_t>(bcd(q[8])),
                                             static_cast<uint8_t>(bcd(q[9])));
            if (leadOut <= 0 || leadOut > drive_.disc->capacity ||
                (raw_.leadOut >= 0 && leadOut != raw_.leadOut)) {
                return bad();
            }
            raw_.leadOut = leadOut;
            raw_.tocSeen |= 4;
            break;
        }
        case 0x01:  // track 1 at 00:02:00
            if (q[7] != 0x00 || q[8] != 0x02 || q[9] != 0x00) {
                return bad();
            }
            raw_.tocSeen |= 8;
            break;
        default:
            return bad();
    }
    // CD-Text: the first lead-in block says whether the lead-in carries any.
    if (lba == kLeadInStart) {
        raw_.text = anyRw;
    }
    if (raw_.text ? !raw_.packs.Add(symbols) : anyRw) {
        return bad();
    }
    return true;
}

// The end of a raw write: the lead-out written to its end, the session (and the disc, unless
// page 05h allowed a next session) closed.
void VirtualRecorder::EndRawSession(Reply& r) {
    if (raw_.leadOut < 0 || raw_.next != raw_.leadOut + cd::RawLayout::kLeadOutBlocks) {
        r.Fail(kCommandSequenceError);  // the lead-out is not all written
        return;
    }
    std::optional<DiscCdText> text;
    if (raw_.text) {
        DiscCdText t;
        if (!raw_.packs.Decode(t)) {
            r.Fail(senses::kInvalidFieldInParameters);
            return;
        }
        text = std::move(t);
    }
    if (!track_.open && !track_.test) {
        r.Fail(kCommandSequenceError);
        return;
    }
    if (CommitOneTrackSession(raw_.leadOut, std::move(text), r)) {
        raw_ = RawWrite{};
    }
}

// Writes the description with `disc` in place; the recorder's drive changes only once it is
// saved. Like the track's data, the description is left to the kernel to write out: forcing
// it to the disk would wait for every written block still on its way there.
bool VirtualRecorder::Commit(Disc disc, Reply& r) {
    Drive next = drive_;
    next.disc = std::move(disc);
    std::string error;
    if (!SaveDrive(dir_, next, error, SaveTo::Kernel)) {
        r.Fail(kSaveFailed);
        return false;
    }
    drive_ = std::move(next);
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
    Track t;
    t.number = disc.LastTrackNumber() + 1;
    t.mode = TrackMode::Mode1;
    t.pregapStart = t.start = track_.start;
    t.end = track_.next;
    t.extents.push_back(Extent{t.start, t.end - t.start, track_.file, 0, 2048});
    if (RandomWritable()) {
        // Written in place: the disc holds this one track and takes no appended session.
        disc.sessions.clear();
        t.number = 1;
        disc.state = DiscState::Closed;
    } else {
        disc.state = DiscState::Appendable;
    }
    if (sessionOpen_ && !disc.sessions.empty()) {
        disc.sessions.back().tracks.push_back(t);
        disc.sessions.back().leadOut = t.end;
    } else {
        Session s;
        s.leadOut = t.end;
        s.tracks.push_back(std::move(t));
        disc.sessions.push_back(std::move(s));
    }
    if (!Commit(std::move(disc), r)) {
        return false;
    }
    sessionOpen_ = !RandomWritable();
    DropOpenTrack();
    return true;
}

void VirtualRecorder::SynchronizeCache(const Cdb& cdb, Reply& r) {
    if ((cdb.bytes[1] & 0xF9) != 0) {
        r.Fail(senses::kInvalidFieldInCdb);  // only IMMED
        return;
    }
    if (cue_.valid && params_.writeType == mmc::wp::kWriteTypeSao) {
        EndCueSession(r);
        return;
    }
    if (raw_.active) {
        EndRawSession(r);
        return;
    }
    // A random-writable disc is recorded once its cache is flushed; sequential media keep the
    // track open until it is closed.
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
    if (RandomWritable()) {
        if (function != 1 && function != 2) {
            r.Fail(senses::kInvalidFieldInCdb);
        }
        return;  // nothing to close on media written in place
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
    if (function == 1) {
        const int expected = drive_.disc->LastTrackNumber() + 1;
        if (!track_.open || number != expected) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        CloseOpenTrack(r);
        return;
    }
    if (function != 2 && !(finalize && PlusR(m))) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    if (track_.open && track_.test) {
        DropOpenTrack();  // the simulated session ends; nothing was recorded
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
    if (!sessionOpen_ && !finalize) {
        return;  // the session is closed already
    }
    // CDs and DVD-R media stay open for another session when page 05h allowed one; DVD+R
    // sessions stay open until the disc is finalized.
    const bool another = PlusR(m) ? !finalize : params_.multiSession == 3;
    const bool room = disc.NextWritable() < disc.capacity;
    disc.state = another && room ? DiscState::Appendable : DiscState::Closed;
    if (Commit(std::move(disc), r)) {
        sessionOpen_ = false;
    }
}

void VirtualRecorder::FormatUnit(const Cdb& cdb, Reply& r) {
    const MediumInfo* m = drive_.disc->medium;
    if (cdb.bytes[1] != 0x11) {
        r.Fail(senses::kInvalidFieldInCdb);  // a parameter list, format code 1
        return;
    }
    if (!IsOneOf(m, {"dvd+rw", "dvd-ram"}) || !drive_.Writes(m)) {
        r.Fail(kCannotWriteMedium);
        return;
    }
    constexpr size_t kList = 4 + 8;
    if (!r.Room(kList)) {
        return;
    }
    const uint8_t type = r.buffer[4 + 4] >> 2;
    const uint32_t blocks = Be32(&r.buffer[4]);
    const uint8_t wanted = m == FindMedium("dvd+rw") ? 0x26 : 0x00;
    if (type != wanted ||
        (blocks != 0xFFFFFFFF && blocks > static_cast<uint32_t>(drive_.disc->capacity))) {
        r.Fail(senses::kInvalidFieldInParameters);
        return;
    }
    if (drive_.disc->state != DiscState::Blank) {
        r.Fail(kCannotWriteMedium);  // reformatting recorded media is not modelled
        return;
    }
    DropOpenTrack();
    formatted_ = true;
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

// Takes the cue sheet of one Mode 1 data track on a blank CD: a lead-in entry first, the
// track's index 0 at -150 and index 1, a lead-out entry last, addresses ascending.
void VirtualRecorder::SendCueSheet(const Cdb& cdb, Reply& r) {
    namespace cue = mmc::cue;
    const uint32_t length =
        (uint32_t{cdb.bytes[6]} << 16) | (uint32_t{cdb.bytes[7]} << 8) | uint32_t{cdb.bytes[8]};
    const MediumInfo* m = drive_.disc->medium;
    if (m->family != Family::Cd || !m->recordable || !drive_.Writes(m) || !drive_.writeModes.sao ||
        drive_.disc->state != DiscState::Blank) {
        r.Fail(kCannotWriteMedium);
        return;
    }
    if (params_.writeType != mmc::wp::kWriteTypeSao || track_.open) {
        r.Fail(kCommandSequenceError);
        return;
    }
    constexpr uint32_t kMostEntries = 100;
    if (length == 0 || length > kMostEntries * cue::kEntryBytes) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    if (!r.Room(length)) {
        return;
    }
    if (length % cue::kEntryBytes != 0) {
        r.Fail(senses::kInvalidFieldInParameters);  // a partial entry
        return;
    }
    struct Entry {
        uint8_t controlAdr, track, index, form;
        int32_t lba;
    };
    std::vector<Entry> entries;
    bool ok = true;
    for (uint32_t at = 0; at < length; at += cue::kEntryBytes) {
        const uint8_t* e = &r.buffer[at];
        // ADR 1 with a data track's CONTROL, no SCMS, a valid MSF address.
        ok = ok && e[0] == cue::kDataTrackControlAdr && e[4] == 0 && e[5] < 100 && e[6] < 60 &&
             e[7] < 75;
        entries.push_back({e[0], e[1], e[2], e[3], MsfToLba(e[5], e[6], e[7])});
    }
    const auto leadForm = [](uint8_t form) {
        return form == cue::kDataFormMode1Generated || form == cue::kDataFormMode1;
    };
    ok = ok && entries.size() >= 3;
    bool leadInText = false;
    if (ok) {
        const Entry& in = entries.front();
        const Entry& out = entries.back();
        // The lead-in's R-W may come from the host (CD-Text); nothing else of the sub-channel.
        leadInText = (in.form & 0xC0) == cue::kSubchannelFromHost;
        ok = in.track == 0 && in.index == 0 &&
             leadForm(static_cast<uint8_t>(in.form & ~cue::kSubchannelFromHost)) &&
             in.lba == -150 && out.track == cue::kLeadOutTrack && out.index == 1 &&
             leadForm(out.form);
    }
    int32_t pregap = 0, start = 0;
    bool sawIndex0 = false, sawIndex1 = false;
    for (size_t i = 1; ok && i + 1 < entries.size(); ++i) {
        const Entry& e = entries[i];
        ok = e.track == 1 && e.form == cue::kDataFormMode1 && e.lba >= entries[i - 1].lba &&
             ((e.index == 0 && !sawIndex0 && !sawIndex1) || (e.index == 1 && !sawIndex1));
        if (ok && e.index == 0) {
            sawIndex0 = true;
            pregap = e.lba;
        } else if (ok) {
            sawIndex1 = true;
            start = e.lba;
            pregap = sawIndex0 ? pregap : start;
        }
    }
    const int32_t leadOut = ok ? entries.back().lba : 0;
    // The pregap starts the program area at -150; the data must fit before the lead-out.
    ok = ok && sawIndex1 && pregap == -150 && start > pregap && leadOut > start &&
         leadOut <= drive_.disc->capacity;
    if (!ok) {
        r.Fail(senses::kInvalidFieldInParameters);
        return;
    }
    cue_ = CueLayout{true, pregap, start, leadOut, leadInText, kLeadInStart};
    cueText_ = LeadInText{};
}

}  // namespace disclib::vdrive
