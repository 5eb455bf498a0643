// Grabbing a track into a file: an image of a data track, a WAV file of an audio track.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device/disc_library.h"
#include "disclib/bytes.h"
#include "disclib/device.h"
#include "disclib/mmc.h"
#include "disclib/operations.h"
#include "disclib/part_name.h"
#include "disclib/wav.h"

using namespace disclib;

namespace {

// Blocks a command: at most 64, and no more than the transport carries in one command (a USB
// burner's host takes 120 KiB).
uint32_t ChunkBlocks(DiscDevice& d, uint32_t blockBytes) {
    return static_cast<uint32_t>(
        std::clamp<size_t>(d.Transport().MaxTransferBytes() / blockBytes, 1, 64));
}

constexpr int kReadRetries = 3;
// The blocks a Track-At-Once track ends with on a recordable CD, counted in its length and
// unreadable.
constexpr int64_t kRunOutBlocks = 2;

// The output: a temporary file beside the target, renamed over it once complete.
class PartFile {
public:
    explicit PartFile(std::string target) : target_(std::move(target)) {}
    ~PartFile() { Discard(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    DiscStatus Create(DiscDevice& d) {
        fd_ = CreatePartFile(target_, temp_);
        if (fd_ < 0) {
            temp_.clear();
            return Failed(d, "cannot create a file beside it");
        }
        return kDiscOk;
    }

    DiscStatus Write(DiscDevice& d, std::span<const uint8_t> bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return Failed(d, "cannot write", n == 0 ? EIO : errno);
            }
            bytes = bytes.subspan(static_cast<size_t>(n));
            written_ += static_cast<uint64_t>(n);
        }
        // Each window written goes to disk while the next is read, and leaves the page cache
        // once there: a grab of a whole DVD neither floods the cache nor waits long at the end.
        // Errors here show again at the fsync of Commit.
        while (written_ - flushed_ >= 2 * kWindow) {
            const off_t at = static_cast<off_t>(flushed_);
            ::sync_file_range(
                fd_, at, kWindow,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            ::posix_fadvise(fd_, at, kWindow, POSIX_FADV_DONTNEED);
            flushed_ += kWindow;
            ::sync_file_range(fd_, static_cast<off_t>(flushed_), kWindow, SYNC_FILE_RANGE_WRITE);
        }
        return kDiscOk;
    }

    // On disc and in the target's place; the temporary name is gone either way.
    DiscStatus Commit(DiscDevice& d) {
        if (::fsync(fd_) != 0) {
            return Failed(d, "cannot write");
        }
        // Renamed while still open, so that its lock keeps it from being taken for a stale file
        // a killed grab left (see RemoveStalePartFiles) until it has its final name.
        if (::rename(temp_.c_str(), target_.c_str()) != 0) {
            return Failed(d, "cannot replace");
        }
        temp_.clear();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            return Failed(d, "cannot write");
        }
        return kDiscOk;
    }

    void Discard() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        if (!temp_.empty()) {
            ::unlink(temp_.c_str());
            temp_.clear();
        }
    }

private:
    // `error` is taken before Discard can change errno.
    DiscStatus Failed(DiscDevice& d, const char* what, int error = errno) {
        Discard();
        return d.Fail(kDiscErrFile, target_ + ": " + what + ": " + std::strerror(error),
                      static_cast<uint32_t>(error));
    }

    static constexpr uint64_t kWindow = 8 << 20;

    std::string target_;
    std::string temp_;
    int fd_ = -1;
    uint64_t written_ = 0;
    uint64_t flushed_ = 0;
};

// What a grab reads and how it is written.
struct Plan {
    bool audio = false;
    uint32_t firstBlock = 0;
    int64_t blocks = 0;
    // Where the track may turn out to end before `blocks`: from `runOutFrom` on, blocks that fail
    // with a MEDIUM ERROR through to the end (a Track-At-Once run-out); from `modeChangeFrom` on,
    // a block refused with ILLEGAL MODE FOR THIS TRACK (the next track's pregap, of another kind).
    int64_t runOutFrom = 0;
    int64_t modeChangeFrom = 0;
    uint32_t blockBytes = 2048;
    uint32_t chunkBlocks = 0;  // from the transport
    bool readCd = false;
    uint8_t expectedType = 0;  // READ CD's expected sector type
    bool retry = false;
    bool progress = false;
};

// The block a failed read names in its sense (information field, fixed format), when valid and
// within the command's range.
bool FailingBlock(const Failure& f, uint32_t lba, uint32_t n, uint32_t& block) {
    const auto& raw = f.result.sense.raw;
    const uint8_t code = raw[0] & 0x7F;
    if (!f.hasCommand || (raw[0] & 0x80) == 0 || (code != 0x70 && code != 0x71)) {
        return false;
    }
    const uint32_t info = Be32(&raw[3]);
    if (info < lba || info - lba >= n) {
        return false;
    }
    block = info;
    return true;
}

class Grab {
public:
    Grab(DiscDevice& d, const Plan& plan, const std::string& path)
        : d_(d), plan_(plan), path_(path), file_(path) {}

    DiscStatus Run() {
        if (d_.CancelRequested()) {
            return Cancelled();
        }
        RemoveStalePartFiles(path_);
        if (DiscStatus s = file_.Create(d_); s != kDiscOk) {
            return s;
        }
        total_ = plan_.blocks * plan_.blockBytes;
        if (plan_.audio) {
            const auto header = MakeCdWavHeader(static_cast<uint32_t>(total_));
            if (DiscStatus s = file_.Write(d_, header); s != kDiscOk) {
                return s;
            }
        }
        buffer_.resize(size_t{plan_.chunkBlocks} * plan_.blockBytes);
        int64_t at = 0;
        while (at < plan_.blocks) {
            if (d_.CancelRequested()) {
                return Cancelled();
            }
            const uint32_t n =
                static_cast<uint32_t>(std::min<int64_t>(plan_.chunkBlocks, plan_.blocks - at));
            DiscStatus s = Read(at, n, plan_.retry);
            if (s == kDiscOk) {
                s = Keep(n);
            } else if (MayEndIn(at, n, s)) {
                bool ended = false;
                s = ReadUpToEnd(at, n, ended);
                if (s == kDiscOk && ended) {
                    break;
                }
            } else {
                s = NameBlock(s, at, n);
            }
            if (s != kDiscOk) {
                return s;
            }
            at += n;
        }
        return file_.Commit(d_);
    }

private:
    DiscStatus Cancelled() { return d_.Fail(kDiscErrCancelled, "cancelled"); }

    // Reads n blocks from the track's block `at` into the buffer.
    DiscStatus Read(int64_t at, uint32_t n, bool retry) {
        const uint32_t lba = plan_.firstBlock + static_cast<uint32_t>(at);
        const Cdb cdb = plan_.readCd
                            ? mmc::ReadCd(lba, n, plan_.expectedType, mmc::readcd::kAllMain, 0)
                            : mmc::Read10(lba, static_cast<uint16_t>(n));
        const std::span<uint8_t> out(buffer_.data(), size_t{n} * plan_.blockBytes);
        DiscStatus s = kDiscOk;
        for (int attempt = 0;; ++attempt) {
            if (attempt > 0 && d_.CancelRequested()) {
                return Cancelled();
            }
            size_t got = 0;
            s = d_.Run(cdb, DataDirection::In, out, &got);
            if (s == kDiscOk && got != out.size()) {
                return d_.Fail(kDiscErrBadResponse, "the drive returned " + std::to_string(got) +
                                                        " of " + std::to_string(out.size()) +
                                                        " bytes at block " + std::to_string(lba));
            }
            if (s != kDiscErrMedium || !retry || attempt == kReadRetries) {
                return s;
            }
        }
    }

    // A drive's refusal of blocks at..at+n-1 says where they fail: the message gets the block.
    DiscStatus NameBlock(DiscStatus s, int64_t at, uint32_t n) {
        const Failure& f = d_.LastFailure();
        if (!f.hasCommand || !f.result.CheckCondition()) {
            return s;
        }
        const uint32_t lba = plan_.firstBlock + static_cast<uint32_t>(at);
        uint32_t block = 0;
        if (FailingBlock(f, lba, n, block) || (n == 1 && (block = lba, true))) {
            d_.AppendFailureDetail(" at block " + std::to_string(block));
        } else {
            d_.AppendFailureDetail(" in blocks " + std::to_string(lba) + "-" +
                                   std::to_string(lba + n - 1));
        }
        return s;
    }

    // Writes the first n blocks of the buffer and reports them.
    DiscStatus Keep(uint32_t n) {
        const size_t bytes = size_t{n} * plan_.blockBytes;
        if (DiscStatus s = file_.Write(d_, std::span(buffer_).first(bytes)); s != kDiscOk) {
            return s;
        }
        done_ += static_cast<int64_t>(bytes);
        Report();
        return kDiscOk;
    }

    void Report() {
        if (plan_.progress && total_ > 0) {
            d_.Report(kDiscEventReadProgress, &total_, &done_);
        }
    }

    bool IsSense(const SenseCode& c) const {
        const Failure& f = d_.LastFailure();
        return f.hasCommand && f.result.CheckCondition() && f.result.sense.key == c.key &&
               f.result.sense.asc == c.asc && f.result.sense.ascq == c.ascq;
    }
    bool IsRunOutFailure(DiscStatus s) const {
        const Failure& f = d_.LastFailure();
        return s == kDiscErrMedium && f.hasCommand && f.result.CheckCondition() &&
               f.result.sense.key == sense::kMediumError;
    }
    bool IsModeChange(DiscStatus s) const {
        return s == kDiscErrIllegalRequest && IsSense(senses::kIllegalModeForTrack);
    }

    // Whether the failed range at..at+n-1 reaches where the track may end early.
    bool MayEndIn(int64_t at, uint32_t n, DiscStatus s) const {
        return (IsRunOutFailure(s) && at + n > plan_.runOutFrom) ||
               (IsModeChange(s) && at + n > plan_.modeChangeFrom);
    }

    // A range that may hold the track's end failed: block by block. The track ends at a block
    // refused for its mode, or at a block where the run-out starts: it and every block after it
    // unreadable. Any other failure fails the grab.
    DiscStatus ReadUpToEnd(int64_t at, uint32_t n, bool& ended) {
        for (int64_t b = at; b < at + n; ++b) {
            if (d_.CancelRequested()) {
                return Cancelled();
            }
            // The range has had its retries; blocks before the run-out get theirs again.
            DiscStatus s = Read(b, 1, plan_.retry && b < plan_.runOutFrom);
            if (s != kDiscOk && IsRunOutFailure(s) && b >= plan_.runOutFrom) {
                if (RestUnreadable(b + 1)) {
                    return End(b, ended);
                }
                s = Read(b, 1, plan_.retry);  // a block in the track after all
            } else if (IsModeChange(s) && b >= plan_.modeChangeFrom) {
                return End(b, ended);
            }
            if (s != kDiscOk) {
                return NameBlock(s, b, 1);
            }
            if (s = Keep(1); s != kDiscOk) {
                return s;
            }
        }
        return kDiscOk;  // the range reads after all
    }

    // The track ends before block b.
    DiscStatus End(int64_t b, bool& ended) {
        plan_.blocks = b;
        total_ = done_;
        Report();
        ended = true;
        return kDiscOk;
    }

    // Whether every block from `from` to the end fails as a run-out does.
    bool RestUnreadable(int64_t from) {
        for (int64_t b = from; b < plan_.blocks; ++b) {
            if (!IsRunOutFailure(Read(b, 1, false))) {
                return false;
            }
        }
        return true;
    }

    DiscDevice& d_;
    Plan plan_;
    std::string path_;
    PartFile file_;
    std::vector<uint8_t> buffer_;
    int64_t total_ = 0;
    int64_t done_ = 0;
};

// Whether two tracks lie in one session: the full table of contents says, else the drive's
// track information; where neither can tell, nothing says otherwise.
bool SameSession(DiscDevice& d, const DiscTocEntry& a, const DiscTocEntry& b) {
    if (a.session != 0 && b.session != 0) {
        return a.session == b.session;
    }
    mmc::TrackInformation ia, ib;
    if (ReadTrackInfo(d, a.number, ia) != kDiscOk || ReadTrackInfo(d, b.number, ib) != kDiscOk) {
        return true;
    }
    return ia.sessionNumber == ib.sessionNumber;
}

// Blocks a grab reads of the track at `index`. A data track: its own blocks when `exact`, else
// the table of contents' length. An audio track: up to the next track's index 01 when that is an
// audio track of the same session, so that the audio of the pregap between them is kept, with
// the track before it, as rippers keep it; otherwise its own blocks, for the pregap of a data
// track holds no audio and a session ends in its lead-out.
int64_t GrabBlocks(DiscDevice& d, const DiscTocInformation& toc, size_t index, bool exact) {
    const DiscTocEntry& entry = toc.entries[index];
    const int64_t byToc = std::max<int64_t>(int64_t{entry.endBlock} - entry.firstBlock, 0);
    if (entry.isAudio == 0 && !exact) {
        return byToc;
    }
    if (entry.isAudio != 0 && index + 1 < toc.trackCount) {
        const DiscTocEntry& next = toc.entries[index + 1];
        if (next.isAudio != 0 && next.firstBlock > entry.firstBlock &&
            SameSession(d, entry, next)) {
            return int64_t{next.firstBlock} - entry.firstBlock;
        }
    }
    return std::max<int64_t>(TrackBlocks(d, entry), 0);
}

// Whether the disc in the drive is a recordable CD, the only disc whose tracks can end in a
// Track-At-Once run-out.
bool RecordableCd(DiscDevice& d) {
    constexpr size_t kAllocation = 8;
    std::vector<uint8_t> reply;
    if (d.Query(mmc::GetConfiguration(1, 0, kAllocation), kAllocation, reply) != kDiscOk ||
        reply.size() < 8) {
        return false;
    }
    const uint16_t profile = Be16(&reply[6]);
    return profile == mmc::profile::kCdR || profile == mmc::profile::kCdRw;
}

DiscStatus MakePlan(DiscDevice& d, const DiscTocInformation& toc, size_t index,
                    uint32_t exactTrackEnd, uint32_t rawSectors, Plan& plan) {
    const DiscTocEntry& entry = toc.entries[index];
    plan.audio = entry.isAudio != 0;
    plan.firstBlock = static_cast<uint32_t>(entry.firstBlock);
    plan.blocks = GrabBlocks(d, toc, index, exactTrackEnd != 0);
    plan.runOutFrom = plan.blocks;
    plan.modeChangeFrom = plan.blocks;
    if (!plan.audio && exactTrackEnd != 0) {
        if (RecordableCd(d)) {
            plan.runOutFrom = std::max<int64_t>(plan.blocks - kRunOutBlocks, 0);
        }
        // A data track cannot hold audio blocks: a refusal for the mode is the pregap of the
        // audio track that follows, where the drive's track length was not to be had.
        const bool audioNext = index + 1 < toc.trackCount && toc.entries[index + 1].isAudio != 0;
        if (audioNext) {
            plan.modeChangeFrom = std::min<int64_t>(1, plan.blocks);
        }
    }
    if (plan.audio) {
        plan.readCd = true;
        plan.expectedType = 1;
        plan.blockBytes = 2352;
        // The WAV header describes at most 4 GiB less its own 36 bytes.
        if (plan.blocks * 2352 > int64_t{UINT32_MAX} - 36) {
            return d.Fail(kDiscErrNotSupported, "the track is too long for a WAV file");
        }
    } else if (rawSectors != 0) {
        plan.readCd = true;
        plan.blockBytes = 2352;
        // The expected type makes the drive refuse the blocks of a following audio track.
        mmc::TrackInformation info;
        if (ReadTrackInfo(d, entry.number, info) == kDiscOk) {
            plan.expectedType = info.dataMode == 1 ? 2 : info.dataMode == 2 ? 4 : 0;
        }
    }
    plan.chunkBlocks = ChunkBlocks(d, plan.blockBytes);
    if (plan.firstBlock + static_cast<uint64_t>(plan.blocks) > uint64_t{UINT32_MAX}) {
        return d.Fail(kDiscErrBadResponse, "the track lies beyond the addressable blocks");
    }
    return kDiscOk;
}

// The plan of a grab of `track`, from a fresh table of contents.
DiscStatus PlanTrack(DiscDevice& d, uint8_t track, uint32_t exactTrackEnd, uint32_t rawSectors,
                     Plan& plan) {
    auto toc = std::make_unique<DiscTocInformation>();
    if (DiscStatus s = ReadToc(d, *toc); s != kDiscOk) {
        return s;
    }
    for (size_t i = 0; i < toc->trackCount; ++i) {
        if (toc->entries[i].number == track) {
            return MakePlan(d, *toc, i, exactTrackEnd, rawSectors, plan);
        }
    }
    return d.Fail(kDiscErrNoTrack, "track " + std::to_string(track) + " is not on the disc");
}

}  // namespace

DiscStatus DiscLib_CdvdBurnerGrabber_GrabTrack(DiscHandle h, char* errorText,
                                                uint32_t errorTextSize, uint32_t* systemError,
                                                DiscFailureInfo* failure, uint8_t track,
                                                const char* path, uint32_t retryReadErrors,
                                                uint32_t exactTrackEnd, uint32_t rawSectors,
                                                uint32_t reportProgress) {
    const ErrorOut e{errorText, errorTextSize, systemError, failure};
    if (h == nullptr || path == nullptr || path[0] == '\0') {
        return e.Set(kDiscErrInvalidArgument, "no handle or path");
    }
    Plan plan;
    plan.retry = retryReadErrors != 0;
    plan.progress = reportProgress != 0;
    DiscStatus s = PlanTrack(*h, track, exactTrackEnd, rawSectors, plan);
    if (s == kDiscOk) {
        // The disc stays in while it is read; the tray unlocks however the grab ends.
        s = WithTrayLocked(*h, [&] { return Grab(*h, plan, path).Run(); });
    }
    if (s == kDiscOk) {
        return kDiscOk;
    }
    // The cancel is spent on the grab it stopped; one that came too late for this grab stays
    // for the next operation.
    if (s == kDiscErrCancelled) {
        h->ClearCancel();
    }
    Failure f = h->LastFailure();
    if (f.hasCommand) {
        f.message = "track " + std::to_string(track) + ": " + f.message;
    }
    return e.Set(f);
}

DiscStatus DiscLib_GetGrabSize(DiscHandle h, char* errorText, uint32_t errorTextSize,
                               uint32_t* systemError, DiscFailureInfo* failure, uint8_t track,
                               uint32_t exactTrackEnd, uint32_t rawSectors, int64_t* bytes) {
    const ErrorOut e{errorText, errorTextSize, systemError, failure};
    if (h == nullptr || bytes == nullptr) {
        return e.Set(kDiscErrInvalidArgument, "no handle or size");
    }
    Plan plan;
    const DiscStatus s = PlanTrack(*h, track, exactTrackEnd, rawSectors, plan);
    *bytes = s == kDiscOk ? plan.blocks * plan.blockBytes : 0;
    return e.From(*h, s);
}
