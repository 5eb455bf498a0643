// Grabbing a track into a file: an image of a data track, a WAV file of an audio track.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "device/disc_library.h"
#include "disclib/device.h"
#include "disclib/mmc.h"
#include "disclib/operations.h"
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
// A following track's 150-block pregap and a Track-At-Once run-out of 2 blocks.
constexpr int64_t kTailBlocks = 152;

// The output: a temporary file beside the target, renamed over it once complete.
class PartFile {
public:
    explicit PartFile(std::string target) : target_(std::move(target)) {}
    ~PartFile() { Discard(); }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    DiscStatus Create(DiscDevice& d) {
        std::string name = target_ + ".part-XXXXXX";
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) {
            return Failed(d, "cannot create a file beside it");
        }
        temp_ = std::move(name);
        // mkostemp makes it private; a grabbed track is an ordinary file.
        if (::fchmod(fd_, 0644) != 0) {
            return Failed(d, "cannot set the file's mode");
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
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            return Failed(d, "cannot write");
        }
        if (::rename(temp_.c_str(), target_.c_str()) != 0) {
            return Failed(d, "cannot replace");
        }
        temp_.clear();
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
    int64_t tailStart = 0;  // from here a read that fails the right way ends the track
    uint32_t blockBytes = 2048;
    uint32_t chunkBlocks = 0;  // from the transport
    bool readCd = false;
    uint8_t expectedType = 0;  // READ CD's expected sector type
    bool retry = false;
    bool progress = false;
};

class Grab {
public:
    Grab(DiscDevice& d, const Plan& plan, const std::string& path)
        : d_(d), plan_(plan), file_(path) {}

    DiscStatus Run() {
        if (d_.CancelRequested()) {
            return Cancelled();
        }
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
            uint32_t n =
                static_cast<uint32_t>(std::min<int64_t>(plan_.chunkBlocks, plan_.blocks - at));
            if (at < plan_.tailStart && at + n > plan_.tailStart) {
                n = static_cast<uint32_t>(plan_.tailStart - at);  // the tail is read on its own
            }
            DiscStatus s = Read(at, n, plan_.retry);
            if (s == kDiscOk) {
                s = Keep(n);
            } else if (at >= plan_.tailStart && EndsTrack(s)) {
                s = ReadUpToEnd(at, n);
                if (s == kDiscOk && plan_.blocks < at + n) {
                    break;
                }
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

    // Past the track's own end a drive refuses the next track's blocks or cannot read the
    // run-out.
    bool EndsTrack(DiscStatus s) const {
        const Failure& f = d_.LastFailure();
        if (!f.hasCommand || !f.result.CheckCondition()) {
            return false;
        }
        const Sense& sense = f.result.sense;
        if (s == kDiscErrIllegalRequest) {
            return sense.asc == senses::kIllegalModeForTrack.asc &&
                   sense.ascq == senses::kIllegalModeForTrack.ascq;
        }
        return s == kDiscErrMedium && sense.key == sense::kMediumError;
    }

    // A range of the tail failed: block by block, the track ends at the first block that
    // fails the same way.
    DiscStatus ReadUpToEnd(int64_t at, uint32_t n) {
        for (int64_t b = at; b < at + n; ++b) {
            if (d_.CancelRequested()) {
                return Cancelled();
            }
            DiscStatus s = Read(b, 1, false);
            if (s == kDiscOk) {
                s = Keep(1);
            } else if (EndsTrack(s)) {
                plan_.blocks = b;
                total_ = done_;
                Report();
                return kDiscOk;
            }
            if (s != kDiscOk) {
                return s;
            }
        }
        return kDiscOk;  // the range reads after all
    }

    DiscDevice& d_;
    Plan plan_;
    PartFile file_;
    std::vector<uint8_t> buffer_;
    int64_t total_ = 0;
    int64_t done_ = 0;
};

DiscStatus MakePlan(DiscDevice& d, const DiscTocEntry& entry, uint32_t exactTrackEnd,
                    uint32_t rawSectors, Plan& plan) {
    plan.audio = entry.isAudio != 0;
    plan.firstBlock = static_cast<uint32_t>(entry.firstBlock);
    const int64_t byToc = std::max<int64_t>(int64_t{entry.endBlock} - entry.firstBlock, 0);
    const bool exact = exactTrackEnd != 0 && !plan.audio;
    plan.blocks = plan.audio || exact ? TrackBlocks(d, entry) : byToc;
    plan.tailStart = exact ? std::max<int64_t>(byToc - kTailBlocks, 0) : plan.blocks;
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

}  // namespace

DiscStatus StarBurn_CdvdBurnerGrabber_GrabTrack(DiscHandle h, char* errorText,
                                                uint32_t errorTextSize, uint32_t* systemError,
                                                DiscFailureInfo* failure, uint8_t track,
                                                const char* path, uint32_t retryReadErrors,
                                                uint32_t exactTrackEnd, uint32_t rawSectors,
                                                uint32_t reportProgress) {
    const ErrorOut e{errorText, errorTextSize, systemError, failure};
    if (h == nullptr || path == nullptr || path[0] == '\0') {
        return e.Set(kDiscErrInvalidArgument, "no handle or path");
    }
    DiscTocEntry entry{};
    Plan plan;
    plan.retry = retryReadErrors != 0;
    plan.progress = reportProgress != 0;
    DiscStatus s = FindTrack(*h, track, entry);
    if (s == kDiscOk) {
        s = MakePlan(*h, entry, exactTrackEnd, rawSectors, plan);
    }
    if (s == kDiscOk) {
        s = Grab(*h, plan, path).Run();
    }
    h->ClearCancel();
    if (s == kDiscOk) {
        return kDiscOk;
    }
    Failure f = h->LastFailure();
    if (f.hasCommand) {
        f.message = "track " + std::to_string(track) + ": " + f.message;
    }
    return e.Set(f);
}
