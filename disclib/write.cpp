// Writing: buffer underrun protection, power calibration, CD-Text keeping, a Track-At-Once
// write of an image file to CD-R/RW and the DVD media, Disc-At-Once writes of one Mode 1 track
// to CD-R/RW (from a cue sheet: Session-At-Once and Disc-At-Once with PQ; raw with P-W
// subchannel), closing the session, ejecting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "device/disc_library.h"
#include "disclib/bytes.h"
#include "disclib/cd_encoding.h"
#include "disclib/device.h"
#include "disclib/file_io.h"
#include "disclib/mmc.h"
#include "disclib/operations.h"
#include "disclib/rendezvous.h"

using namespace disclib;

namespace {

constexpr uint32_t kBlockBytes = 2048;
// The shortest CD track (4 seconds): drives refuse a cue sheet or close with less, so shorter
// images are padded with zero blocks up to it.
constexpr uint64_t kCdMinTrackBlocks = 300;

// The blocks of `blockBytes` each that one WRITE carries: as many as the transport takes in a
// command (a WRITE (10) counts at most 65535).
uint32_t WriteBlocks(DiscDevice& d, size_t blockBytes) {
    return static_cast<uint32_t>(
        std::clamp<size_t>(d.Transport().MaxTransferBytes() / blockBytes, 1, 0xFFFF));
}

// What the preparing thread of SendAhead met.
struct Problem {
    DiscStatus status = kDiscOk;
    std::string text;
    int error = 0;  // errno, when there is one
};

// Starts the second writing thread of SendAhead or SendInTurns; a thread that cannot start fails
// the drive object's call.
template <typename Run>
DiscStatus StartWritingThread(DiscDevice& d, std::thread& thread, Run run) {
    try {
        thread = std::thread(std::move(run));
    } catch (const std::system_error& e) {
        return d.Fail(kDiscErrTransport,
                      std::string("cannot start the writing thread: ") + e.what(),
                      static_cast<uint32_t>(e.code().value()));
    }
    return kDiscOk;
}

// Sends `chunks` numbered WRITEs whose data a second thread prepares (reads from the image,
// encodes) up to four ahead of the one being sent, like a burning program's FIFO: reading the
// next data overlaps the drive's work on the last. `fill(c, slot)` runs on that thread and fills
// the slot of chunk c; `send(c, slot)` runs on the calling thread, which alone touches the drive
// object (sending, progress, failures, the cancel). Memory stays at four slots of `slotBytes`.
template <typename Fill, typename Send>
DiscStatus SendAhead(DiscDevice& d, int64_t chunks, size_t slotBytes, Fill fill, Send send) {
    constexpr int64_t kSlots = 4;
    std::vector<uint8_t> ring(size_t{kSlots} * slotBytes);
    const auto slotOf = [&](int64_t c) {
        return std::span<uint8_t>(ring.data() + size_t(c % kSlots) * slotBytes, slotBytes);
    };
    std::atomic<int64_t> filled{0};  // chunks ready in the ring
    std::atomic<int64_t> sent{0};    // chunks whose slot is free again
    std::atomic<bool> stop{false};   // the caller is done with the preparing thread
    std::atomic<bool> ended{false};  // the preparing thread is done, with `problem` when it failed
    Problem problem;
    Rendezvous meet;

    const auto prepare = [&] {
        for (int64_t c = 0; c < chunks; ++c) {
            meet.WaitUntil([&] { return stop.load() || filled.load() - sent.load() < kSlots; });
            if (stop.load()) {
                return;
            }
            // The slot is this thread's until `filled` counts it.
            Problem p = fill(c, slotOf(c));
            if (p.status != kDiscOk) {
                problem = std::move(p);
                break;
            }
            filled.store(c + 1);
            meet.Changed();
        }
        ended.store(true);
        meet.Changed();
    };
    std::thread helper;
    if (const DiscStatus s = StartWritingThread(d, helper, prepare); s != kDiscOk) {
        return s;
    }

    DiscStatus s = kDiscOk;
    for (int64_t c = 0; c < chunks && s == kDiscOk; ++c) {
        if (d.CancelRequested()) {
            s = d.Fail(kDiscErrCancelled, "cancelled");
            break;
        }
        meet.WaitUntil([&] { return filled.load() > c || ended.load(); });
        if (filled.load() <= c) {
            s = d.Fail(problem.status, problem.text, static_cast<uint32_t>(problem.error));
            break;
        }
        s = send(c, slotOf(c));
        sent.store(c + 1);
        meet.Changed();
    }
    stop.store(true);
    meet.Changed();
    helper.join();
    return s;
}

// Sends `chunks` numbered WRITEs that two threads prepare and send in turn: the calling thread
// chunks 0, 2, 4, ..., a second thread 1, 3, 5, ...; each sends its chunk once the one before
// it has gone, so that commands still go one at a time and in order. One thread prepares while
// the other sends, and a chunk is sent by the processor that prepared it, with its data still in
// that processor's cache (a virtual drive checks it right there). `prepare(c, slot)` fills the
// thread's own slot of `slotBytes`; `send(c, slot)` sends it, on either thread. The drive object
// is touched by one thread at a time; failures and the cancel are settled, and `progress(n)`
// (n chunks sent) runs, on the calling thread only.
template <typename Prepare, typename Send, typename Progress>
DiscStatus SendInTurns(DiscDevice& d, int64_t chunks, size_t slotBytes, Prepare prepare, Send send,
                       Progress progress) {
    std::vector<uint8_t> slots(2 * slotBytes);
    std::atomic<int64_t> turn{0};     // the chunk whose WRITE goes next
    std::atomic<bool> failed{false};  // a thread has stopped; the other stops too
    Rendezvous meet;
    // What stopped a thread: a chunk it could not prepare (or the cancel), or a failed WRITE.
    struct Outcome {
        Problem problem;
        DiscStatus status = kDiscOk;
    };
    std::array<Outcome, 2> outcomes;
    int64_t reported = 0;
    const auto report = [&](int64_t sent) {
        if (sent > reported) {
            reported = sent;
            progress(sent);
        }
    };

    const auto work = [&](int t) {
        const std::span<uint8_t> slot(slots.data() + size_t(t) * slotBytes, slotBytes);
        Outcome& out = outcomes[size_t(t)];
        for (int64_t c = t; c < chunks; c += 2) {
            Problem p = prepare(c, slot);
            meet.WaitUntil([&] { return turn.load() == c || failed.load(); });
            if (failed.load()) {
                return;
            }
            if (p.status != kDiscOk) {
                out.problem = std::move(p);
            } else if (d.CancelRequested()) {
                out.problem = Problem{kDiscErrCancelled, "cancelled", 0};
            } else {
                out.status = send(c, slot);
            }
            if (out.problem.status != kDiscOk || out.status != kDiscOk) {
                failed.store(true);
                meet.Changed();
                return;
            }
            turn.store(c + 1);
            meet.Changed();
            if (t == 0) {
                report(c + 1);
            }
        }
    };
    std::thread helper;
    if (const DiscStatus s = StartWritingThread(d, helper, [&] { work(1); }); s != kDiscOk) {
        return s;
    }
    work(0);
    helper.join();
    for (const Outcome& out : outcomes) {
        if (out.problem.status != kDiscOk) {
            return d.Fail(out.problem.status, out.problem.text,
                          static_cast<uint32_t>(out.problem.error));
        }
        if (out.status != kDiscOk) {
            return out.status;  // the drive object holds the failed command
        }
    }
    report(chunks);
    return kDiscOk;
}

// How a medium is written.
enum class WriteKind {
    None,            // not written by this library (ROM, BD-R, HD DVD, no disc)
    Cd,              // CD-R, CD-RW: Track-At-Once
    DashSequential,  // DVD-R, DVD-RW sequential, DVD-R DL: incremental
    PlusR,           // DVD+R, DVD+R DL
    Random,          // DVD+RW, DVD-RAM, DVD-RW restricted overwrite, BD-RE: overwritten in place
};

struct Medium {
    uint16_t profile = 0;
    WriteKind kind = WriteKind::None;
    bool driveWrites = false;  // the drive's write feature for it is current
    bool testWrite = false;    // the drive can simulate a write on it
    bool incremental = false;  // DVD-R media: Incremental Streaming Writable is current
};

const mmc::FeatureDescriptor* CurrentFeature(const mmc::Configuration& c, uint16_t code) {
    const mmc::FeatureDescriptor* f = c.Find(code);
    return f != nullptr && f->current ? f : nullptr;
}

uint8_t FirstByte(const mmc::FeatureDescriptor* f) {
    return f != nullptr && !f->data.empty() ? f->data[0] : 0;
}

DiscStatus FindMedium(DiscDevice& d, Medium& m) {
    mmc::Configuration config;
    if (DiscStatus s = ReadConfiguration(d, 0, config); s != kDiscOk) {
        return s;
    }
    namespace p = mmc::profile;
    namespace fe = mmc::feature;
    m = Medium{};
    m.profile = config.currentProfile;
    const mmc::FeatureDescriptor* f = nullptr;
    switch (m.profile) {
        case p::kCdR:
        case p::kCdRw:
            m.kind = WriteKind::Cd;
            f = CurrentFeature(config, fe::kCdTrackAtOnce);
            m.driveWrites = f != nullptr;
            m.testWrite = (FirstByte(f) & 0x04) != 0;
            break;
        case p::kDvdR:
        case p::kDvdRwSequential:
        case p::kDvdRDlSequential:
            m.kind = WriteKind::DashSequential;
            f = CurrentFeature(config, fe::kDvdRWrite);
            m.driveWrites = f != nullptr;
            m.testWrite = (FirstByte(f) & 0x04) != 0;
            m.incremental = CurrentFeature(config, fe::kIncrementalStreaming) != nullptr;
            break;
        case p::kDvdPlusR:
        case p::kDvdPlusRDl:
            m.kind = WriteKind::PlusR;
            f = CurrentFeature(config, m.profile == p::kDvdPlusR ? fe::kDvdPlusR : fe::kDvdPlusRDl);
            m.driveWrites = (FirstByte(f) & 0x01) != 0;
            break;
        case p::kDvdPlusRw:
            m.kind = WriteKind::Random;
            m.driveWrites = (FirstByte(CurrentFeature(config, fe::kDvdPlusRw)) & 0x01) != 0;
            break;
        case p::kDvdRam:
        case p::kBdRe:
            m.kind = WriteKind::Random;
            m.driveWrites = CurrentFeature(config, fe::kRandomWritable) != nullptr;
            break;
        case p::kDvdRwRestricted:
            m.kind = WriteKind::Random;
            m.driveWrites = CurrentFeature(config, fe::kRestrictedOverwrite) != nullptr;
            break;
        default:
            break;
    }
    return kDiscOk;
}

// Without a disc the drive tells why (none, tray open) to TEST UNIT READY: its sense becomes the
// failure, rather than "no disc" refused as if it were a medium.
DiscStatus NoDiscFailure(DiscDevice& d) {
    const DiscStatus s = d.Run(mmc::TestUnitReady(), DataDirection::None, {});
    return s != kDiscOk ? s : d.Fail(kDiscErrNotSupported, "there is no disc in the drive");
}

const char* MediumName(uint16_t profile) {
    namespace p = mmc::profile;
    switch (profile) {
        case p::kNone:
            return "no disc";
        case p::kCdR:
            return "CD-R";
        case p::kCdRw:
            return "CD-RW";
        case p::kDvdR:
            return "DVD-R";
        case p::kDvdRwSequential:
            return "DVD-RW";
        case p::kDvdRDlSequential:
            return "DVD-R DL";
        case p::kDvdPlusR:
            return "DVD+R";
        case p::kDvdPlusRDl:
            return "DVD+R DL";
        case p::kDvdPlusRw:
            return "DVD+RW";
        case p::kDvdRam:
            return "DVD-RAM";
        case p::kDvdRwRestricted:
            return "DVD-RW (restricted overwrite)";
        case p::kBdRe:
            return "BD-RE";
        default:
            return "this disc";
    }
}

// The image being written, read in bounded pieces.
class ImageFile {
public:
    ~ImageFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    DiscStatus Open(DiscDevice& d, const std::string& path) {
        path_ = path;
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
            return d.Fail(kDiscErrFile, path + ": cannot open: " + std::strerror(errno),
                          static_cast<uint32_t>(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            return d.Fail(kDiscErrFile, path + ": not a regular file");
        }
        bytes_ = static_cast<uint64_t>(st.st_size);
        return kDiscOk;
    }

    // Opens an image to be written: an empty one is refused like a missing one.
    DiscStatus OpenForWriting(DiscDevice& d, const std::string& path) {
        if (DiscStatus s = Open(d, path); s != kDiscOk) {
            return s;
        }
        if (bytes_ == 0) {
            return d.Fail(kDiscErrInvalidArgument, path + ": the image is empty");
        }
        return kDiscOk;
    }

    uint64_t Bytes() const { return bytes_; }
    // Whole 2048-byte blocks, the last one padded.
    uint64_t Blocks() const { return (bytes_ + kBlockBytes - 1) / kBlockBytes; }

    std::string ReadError(int error) const {
        return path_ + ": cannot read: " + std::strerror(error);
    }

    // Fills `out` from byte `offset` of the file on, past its end with zeros (the last block is
    // padded): 0, or the errno of the failure (ReadError words it).
    int ReadAt(uint64_t offset, std::span<uint8_t> out) const {
        return ReadPadded(fd_, offset, out);
    }

    // ReadAt for a preparing thread (SendAhead, SendInTurns), into one buffer or into pieces.
    Problem ReadAhead(uint64_t offset, std::span<uint8_t> out) const {
        return Reported(ReadAt(offset, out));
    }
    Problem ReadAhead(uint64_t offset, Pieces<uint8_t> out) const {
        return Reported(ReadPieces(fd_, offset, out));
    }

    int Fd() const { return fd_; }

private:
    Problem Reported(int error) const {
        if (error != 0) {
            return {kDiscErrFile, ReadError(error), error};
        }
        return {};
    }

    std::string path_;
    int fd_ = -1;
    uint64_t bytes_ = 0;
};

// One WRITE of 2048-byte blocks: where it goes, how many, and the image block it starts at
// (-1: zeros, as in a pregap).
struct DataChunk {
    int64_t lba = 0;
    uint32_t blocks = 0;
    int64_t imageBlock = -1;
};

// Sends `chunks` WRITEs of image data described by `chunkOf(c)`, image blocks in order;
// `sent(bytes)` follows each WRITE. Where the transport takes data from files, each WRITE that
// lies wholly within the image goes from the image file itself, with no copy in this process;
// elsewhere the data is read ahead on a second thread while the drive takes the last WRITE.
template <typename ChunkOf, typename Sent>
DiscStatus SendImage(DiscDevice& d, ImageFile& image, int64_t chunks, uint32_t chunkBlocks,
                     uint32_t timeoutMs, ChunkOf chunkOf, Sent sent) {
    const auto write = [](const DataChunk& k) {
        return mmc::Write10(static_cast<uint32_t>(k.lba), static_cast<uint16_t>(k.blocks));
    };
    const auto bytesOf = [](const DataChunk& k) { return size_t{k.blocks} * kBlockBytes; };
    if (!d.Transport().TakesFileData()) {
        return SendAhead(
            d, chunks, size_t{chunkBlocks} * kBlockBytes,
            [&](int64_t c, std::span<uint8_t> slot) {
                const DataChunk k = chunkOf(c);
                const std::span<uint8_t> data = slot.first(bytesOf(k));
                if (k.imageBlock < 0) {
                    std::fill(data.begin(), data.end(), 0);
                    return Problem{};
                }
                return image.ReadAhead(static_cast<uint64_t>(k.imageBlock) * kBlockBytes, data);
            },
            [&](int64_t c, std::span<uint8_t> slot) {
                const DataChunk k = chunkOf(c);
                const DiscStatus s =
                    d.Run(write(k), DataDirection::Out, slot.first(bytesOf(k)), nullptr, timeoutMs);
                if (s == kDiscOk) {
                    sent(bytesOf(k));
                }
                return s;
            });
    }
    std::vector<uint8_t> buffer;  // zeros, or the image's last blocks padded
    for (int64_t c = 0; c < chunks; ++c) {
        if (d.CancelRequested()) {
            return d.Fail(kDiscErrCancelled, "cancelled");
        }
        const DataChunk k = chunkOf(c);
        const uint64_t offset = static_cast<uint64_t>(k.imageBlock) * kBlockBytes;
        DiscStatus s = kDiscOk;
        if (k.imageBlock >= 0 && offset + bytesOf(k) <= image.Bytes()) {
            s = d.RunFromFile(write(k), FileRegion{image.Fd(), offset, bytesOf(k)}, timeoutMs);
        } else {
            buffer.assign(bytesOf(k), 0);
            if (k.imageBlock >= 0) {
                if (const int error = image.ReadAt(offset, buffer); error != 0) {
                    return d.Fail(kDiscErrFile, image.ReadError(error),
                                  static_cast<uint32_t>(error));
                }
            }
            s = d.Run(write(k), DataDirection::Out, buffer, nullptr, timeoutMs);
        }
        if (s != kDiscOk) {
            return s;
        }
        sent(bytesOf(k));
    }
    return kDiscOk;
}

// Refuses a disc that is not blank or that has no room for `needed` blocks (`needs` says what
// the write needs, for the message); `next` is then the disc's next writable track. A write
// `fromStart` must begin at the disc's first block.
DiscStatus BlankRoom(DiscDevice& d, const std::string& name, uint64_t needed, bool fromStart,
                     const std::string& needs, mmc::TrackInformation& next) {
    mmc::DiscInformation disc;
    if (DiscStatus s = ReadDiscInfo(d, disc); s != kDiscOk) {
        return s;
    }
    if (disc.discStatus != 0) {
        return d.Fail(kDiscErrNotSupported, "the " + name + " is not blank");
    }
    // The invisible track is the last one the disc information names: track FFh means it on
    // CDs only, and DVD drives refuse it.
    if (DiscStatus s = ReadTrackInfo(d, disc.lastTrackInLastSession, next); s != kDiscOk) {
        return s;
    }
    const bool placed = fromStart ? next.nextWritable == 0 : next.nextWritable >= 0;
    if (!next.nwaValid || !placed || next.freeBlocks <= 0) {
        return d.Fail(kDiscErrNotSupported, "the " + name + " has no writable space");
    }
    if (needed > static_cast<uint64_t>(next.freeBlocks)) {
        return d.Fail(kDiscErrNotSupported, needs + ", the " + name + " has " +
                                                std::to_string(next.freeBlocks) + " free");
    }
    return kDiscOk;
}

struct TaoRequest {
    std::string path;
    bool test = false;
    bool closeTrack = true;
    uint32_t timeoutMs = DiscDevice::kDefaultTimeoutMs;
};

// Blocks in one DVD ECC block: DVD±R are written, and their last WRITE padded, in whole ones.
constexpr uint32_t kEccBlocks = mmc::wp::kDvdLinkBlocks;

class TrackAtOnce {
public:
    TrackAtOnce(DiscDevice& d, TaoRequest request) : d_(d), q_(std::move(request)) {}

    DiscStatus Run() {
        if (d_.CancelRequested()) {
            return Cancelled();
        }
        // Everything that can refuse the write is asked before any command that writes.
        if (DiscStatus s = image_.OpenForWriting(d_, q_.path); s != kDiscOk) {
            return s;
        }
        uint64_t blocks64 = image_.Blocks();
        if (DiscStatus s = FindMedium(d_, medium_); s != kDiscOk) {
            return s;
        }
        if (medium_.kind == WriteKind::Cd) {
            blocks64 = std::max(blocks64, kCdMinTrackBlocks);
        }
        if (medium_.profile == mmc::profile::kNone) {
            return NoDiscFailure(d_);
        }
        const std::string name = MediumName(medium_.profile);
        if (medium_.kind == WriteKind::None) {
            return d_.Fail(kDiscErrNotSupported,
                           "Track-At-Once writing of " + name + " is not supported");
        }
        if (!medium_.driveWrites) {
            return d_.Fail(kDiscErrNotSupported, "the drive does not write " + name);
        }
        if (q_.test && !medium_.testWrite) {
            return d_.Fail(kDiscErrNotSupported, "the drive cannot test-write " + name);
        }
        if (medium_.kind == WriteKind::DashSequential && !medium_.incremental) {
            return d_.Fail(kDiscErrNotSupported,
                           "the drive does not offer incremental writing of " + name);
        }
        // DVD±R take whole ECC blocks: the image's last one is padded with zeros.
        if (medium_.kind == WriteKind::DashSequential || medium_.kind == WriteKind::PlusR) {
            blocks64 = (blocks64 + kEccBlocks - 1) / kEccBlocks * kEccBlocks;
        }
        const std::string needs =
            q_.path + ": the image needs " + std::to_string(blocks64) + " blocks";
        mmc::TrackInformation next;
        if (medium_.kind == WriteKind::Random) {
            if (DiscStatus s = OverwriteRoom(name, blocks64, needs); s != kDiscOk) {
                return s;
            }
        } else if (DiscStatus s = BlankRoom(d_, name, blocks64, false, needs, next); s != kDiscOk) {
            return s;
        }
        blocks_ = static_cast<uint32_t>(blocks64);
        if (d_.CancelRequested()) {
            return Cancelled();
        }
        return WithTrayLocked(d_, [&] {
            DiscStatus s = Prepare();
            if (s == kDiscOk) {
                s = WriteData(medium_.kind == WriteKind::Random
                                  ? 0
                                  : static_cast<uint32_t>(next.nextWritable));
            }
            if (s == kDiscOk) {
                s = d_.RunLong(mmc::SynchronizeCache(true), DataDirection::None, {},
                               "writing out its buffer");
            }
            // On CD the flush ends a Track-At-Once track: the drive writes its run-out and the
            // track is closed, so no CLOSE TRACK follows (wodim sends none; the session is closed
            // later with function 2).
            if (s == kDiscOk && q_.closeTrack && medium_.kind != WriteKind::Cd) {
                s = Close(next.trackNumber);
            }
            return s;
        });
    }

private:
    DiscStatus Cancelled() { return d_.Fail(kDiscErrCancelled, "cancelled"); }

    // Media written in place are overwritten from block 0 whatever they hold: the room is the
    // formatted capacity, or what a format will give. Formatting is settled here, before
    // anything is written: DVD+RW formats when it never was (background format status 0),
    // DVD-RAM when unformatted; an unformatted DVD-RW in restricted overwrite or BD-RE is
    // refused.
    DiscStatus OverwriteRoom(const std::string& name, uint64_t needed, const std::string& needs) {
        constexpr size_t kAllocation = 4 + 8 * 32;
        std::vector<uint8_t> reply;
        if (DiscStatus s = d_.Query(mmc::ReadFormatCapacities(kAllocation), kAllocation, reply);
            s != kDiscOk) {
            return s;
        }
        mmc::FormatCapacities caps;
        if (!mmc::ParseFormatCapacities(reply, caps) || caps.currentKind == 3) {
            return d_.Fail(kDiscErrBadResponse, "the format capacities of the " + name +
                                                    " are too short or name no disc");
        }
        const bool unformatted = caps.currentKind == 1;
        uint64_t room = caps.currentBlocks;
        if (medium_.profile == mmc::profile::kDvdPlusRw) {
            mmc::DiscInformation disc;
            if (DiscStatus s = ReadDiscInfo(d_, disc); s != kDiscOk) {
                return s;
            }
            format_ = disc.backgroundFormat == 0;
            if (format_) {
                // FORMAT UNIT 26h over the whole disc, as growisofs sends it.
                formatList_ = mmc::FormatList(0xFFFFFFFF, 0x26, 0);
            }
        } else if (medium_.profile == mmc::profile::kDvdRam && unformatted) {
            // The full format the drive offers (00h), with its blocks and block length.
            const mmc::FormatDescriptor* full = caps.Find(0x00);
            if (full == nullptr) {
                return d_.Fail(kDiscErrNotSupported, "the drive offers no format of the " + name);
            }
            format_ = true;
            formatList_ = mmc::FormatList(full->blocks, 0x00, full->parameter);
            room = full->blocks;
        } else if (unformatted) {
            return d_.Fail(kDiscErrNotSupported,
                           "the " + name + " is not formatted; formatting it is not supported");
        }
        if (needed > room) {
            return d_.Fail(kDiscErrNotSupported,
                           needs + ", the " + name + " has " + std::to_string(room));
        }
        return kDiscOk;
    }

    // Write parameters for CDs and DVD-R media, formatting where OverwriteRoom found it due.
    DiscStatus Prepare() {
        if (medium_.kind == WriteKind::Cd || medium_.kind == WriteKind::DashSequential) {
            const bool cd = medium_.kind == WriteKind::Cd;
            PageSetup w;
            w.writeType = cd ? mmc::wp::kWriteTypeTao : mmc::wp::kWriteTypeIncremental;
            w.test = q_.test;
            // Closing this session leaves the disc appendable; DVD-R DL takes no next session
            // in incremental writing (multi-session 00, as growisofs sets it).
            w.nextSession = medium_.profile != mmc::profile::kDvdRDlSequential;
            w.trackMode = cd ? mmc::wp::kTrackModeData : mmc::wp::kTrackModeDataIncremental;
            if (!cd) {
                // Incremental DVD-R recording links in, and writes, whole ECC blocks: link
                // size 16 (LS_V) and fixed packets of 16, as growisofs and libburn set them.
                w.linkSize = mmc::wp::kDvdLinkBlocks;
                w.packetSize = mmc::wp::kDvdLinkBlocks;
            }
            return SetWriteParameters(d_, w);
        }
        if (format_) {
            return d_.RunLong(mmc::FormatUnit(), DataDirection::Out, formatList_, "formatting");
        }
        return kDiscOk;  // DVD+R, and formatted media, take no write parameters
    }

    // The image from `lba` on (padded with zeros to `blocks_`).
    DiscStatus WriteData(uint32_t lba) {
        uint32_t chunkBlocks = WriteBlocks(d_, kBlockBytes);
        if (medium_.kind != WriteKind::Cd && chunkBlocks >= kEccBlocks) {
            chunkBlocks -= chunkBlocks % kEccBlocks;  // whole packets, from a packet's start
        }
        const int64_t chunks = (int64_t{blocks_} + chunkBlocks - 1) / chunkBlocks;
        int64_t total = int64_t{blocks_} * kBlockBytes;
        int64_t done = 0;
        return SendImage(
            d_, image_, chunks, chunkBlocks, q_.timeoutMs,
            [&](int64_t c) {
                const int64_t first = c * chunkBlocks;
                return DataChunk{int64_t{lba} + first,
                                 static_cast<uint32_t>(
                                     std::min<int64_t>(chunkBlocks, int64_t{blocks_} - first)),
                                 first};
            },
            [&](size_t bytes) {
                done += static_cast<int64_t>(bytes);
                d_.Report(kDiscEventWriteProgress, &total, &done);
            });
    }

    DiscStatus Close(uint16_t track) {
        if (medium_.profile == mmc::profile::kDvdPlusRw) {
            // Closing the session stops the background format, so that the disc reads in
            // other drives at once (growisofs does the same).
            return d_.RunLong(mmc::CloseTrackSession(2, 0, true), DataDirection::None, {},
                              "stopping the background format");
        }
        if (medium_.kind == WriteKind::Random) {
            return kDiscOk;  // written in place: nothing to close
        }
        // A DVD+R's session is closed, or the disc finalized, by CloseSession alone: closing
        // the session here and finalizing there would leave an empty session to finalize.
        return d_.RunLong(mmc::CloseTrackSession(1, track, true), DataDirection::None, {},
                          "closing the track");
    }

    DiscDevice& d_;
    TaoRequest q_;
    ImageFile image_;
    Medium medium_;
    uint32_t blocks_ = 0;
    bool format_ = false;
    std::vector<uint8_t> formatList_;
};

struct DaoRequest {
    std::string path;
    const char* kind = "";   // names the write in messages
    bool raw = false;        // raw with P-W subchannel; else from a cue sheet
    bool closeDisc = false;  // no next session
    bool test = false;
    uint32_t timeoutMs = DiscDevice::kDefaultTimeoutMs;
    std::string cdTextTitle, cdTextPerformer;  // both empty: no CD-Text
};

// One Mode 1 track on a blank CD-R or CD-RW with its lead-in, pregap and lead-out: from a cue
// sheet (the drive makes lead-in and lead-out; with CD-Text the host sends the lead-in's R-W
// packs) or raw (the host sends every block of all of it as 2352-byte sectors with their P-W
// subchannel). The drive closes the session, and the disc when no next session is allowed, on
// SYNCHRONIZE CACHE.
class DiscAtOnceWrite {
public:
    DiscAtOnceWrite(DiscDevice& d, DaoRequest request) : d_(d), q_(std::move(request)) {}

    const std::string& Notice() const { return notice_; }

    DiscStatus Run() {
        if (d_.CancelRequested()) {
            return Cancelled();
        }
        // Everything that can refuse the write is asked before any command that writes.
        if (DiscStatus s = image_.OpenForWriting(d_, q_.path); s != kDiscOk) {
            return s;
        }
        const uint64_t blocks64 = std::max(image_.Blocks(), kCdMinTrackBlocks);
        mmc::Configuration config;
        if (DiscStatus s = ReadConfiguration(d_, 0, config); s != kDiscOk) {
            return s;
        }
        namespace p = mmc::profile;
        const uint16_t profile = config.currentProfile;
        if (profile == p::kNone) {
            return NoDiscFailure(d_);
        }
        const std::string name = MediumName(profile);
        if (profile != p::kCdR && profile != p::kCdRw) {
            return d_.Fail(kDiscErrNotSupported, std::string(q_.kind) + " writing of " + name +
                                                     " is not supported: CD-R and CD-RW only");
        }
        const uint8_t mastering = FirstByte(CurrentFeature(config, mmc::feature::kCdMastering));
        namespace ms = mmc::mastering;
        if (!q_.raw && (mastering & ms::kSao) == 0) {
            return d_.Fail(kDiscErrNotSupported,
                           "the drive does not write " + name + " from a cue sheet");
        }
        if (q_.raw && ((mastering & ms::kRaw) == 0 || (mastering & ms::kRw) == 0)) {
            return d_.Fail(kDiscErrNotSupported,
                           "the drive does not write " + name + " raw with P-W subchannel");
        }
        if (q_.test && (mastering & ms::kTestWrite) == 0) {
            return d_.Fail(kDiscErrNotSupported, "the drive cannot test-write " + name);
        }
        // CD-Text goes in the lead-in's R-W, which the host sends only to a drive that writes
        // R-W (a drive without it would refuse the cue sheet); the disc is written without.
        const bool textWanted = !q_.cdTextTitle.empty() || !q_.cdTextPerformer.empty();
        if (textWanted && !q_.raw && (mastering & ms::kRw) == 0) {
            notice_ =
                "the drive does not write R-W subchannel: the disc is written without "
                "its CD-Text";
        } else if (textWanted) {
            packs_ = cd::BuildCdTextPacks(q_.cdTextTitle, q_.cdTextPerformer);
            if (packs_.empty()) {
                return d_.Fail(kDiscErrInvalidArgument,
                               "the CD-Text title and performer do not fit the lead-in");
            }
        }
        // The pregap is counted against the free space too; lead-in and lead-out lie outside
        // the blocks the drive reports free.
        const uint64_t needed = blocks64 + mmc::cue::kPregapBlocks;
        mmc::TrackInformation next;
        if (DiscStatus s = BlankRoom(d_, name, needed, true,
                                     q_.path + ": the image needs " + std::to_string(needed) +
                                         " blocks with its pregap",
                                     next);
            s != kDiscOk) {
            return s;
        }
        blocks_ = static_cast<int32_t>(blocks64);
        // The host writes the lead-in from where the disc's ATIP says it starts.
        if (q_.raw || !packs_.empty()) {
            if (DiscStatus s = ReadLeadInStart(); s != kDiscOk) {
                return s;
            }
        }
        if (d_.CancelRequested()) {
            return Cancelled();
        }

        return WithTrayLocked(d_, [&] { return Write(); });
    }

private:
    // The write parameters, the data, and the session's end.
    DiscStatus Write() {
        PageSetup w;
        w.writeType = q_.raw ? mmc::wp::kWriteTypeRaw : mmc::wp::kWriteTypeSao;
        w.test = q_.test;
        w.nextSession = !q_.closeDisc;
        w.blockType = q_.raw ? mmc::wp::kBlockTypeRawPw : mmc::wp::kBlockTypeMode1;
        DiscStatus s = SetWriteParameters(d_, w);
        if (s == kDiscOk && q_.raw) {
            s = WriteRaw();
        } else if (s == kDiscOk) {
            std::vector<uint8_t> sheet = mmc::SingleDataTrackCueSheet(blocks_, !packs_.empty());
            s = d_.Run(mmc::SendCueSheet(static_cast<uint32_t>(sheet.size())), DataDirection::Out,
                       sheet);
            total_ = (int64_t{blocks_} + mmc::cue::kPregapBlocks) * kBlockBytes;
            if (!packs_.empty()) {
                total_ += (int64_t{-mmc::cue::kPregapBlocks} - leadInStart_) *
                          int64_t{mmc::cue::kLeadInTextBlockBytes};
            }
            if (s == kDiscOk && !packs_.empty()) {
                s = WriteLeadInText();
            }
            if (s == kDiscOk) {
                s = WriteData();
            }
        }
        if (s == kDiscOk) {
            // The drive writes the lead-in and lead-out now.
            s = d_.RunLong(mmc::SynchronizeCache(true), DataDirection::None, {},
                           "writing the lead-in and lead-out");
        }
        return s;
    }

    DiscStatus Cancelled() { return d_.Fail(kDiscErrCancelled, "cancelled"); }

    DiscStatus ReadLeadInStart() {
        constexpr uint16_t kAllocation = 28;
        std::vector<uint8_t> atip;
        if (DiscStatus s = d_.Query(mmc::ReadTocPmaAtip(4, true, 0, kAllocation), kAllocation,
                                    atip);
            s != kDiscOk) {
            return s;
        }
        if (!mmc::ParseAtipLeadInStart(atip, leadInStart_) ||
            leadInStart_ < cd::kMinLeadInLba) {
            return d_.Fail(kDiscErrBadResponse, "the disc's ATIP holds no lead-in start");
        }
        return kDiscOk;
    }

    // One WRITE of `n` blocks at `lba` from `data`, then the progress report.
    DiscStatus Send(int32_t lba, uint32_t n, std::span<uint8_t> data) {
        if (DiscStatus s =
                d_.Run(mmc::Write10(static_cast<uint32_t>(lba), static_cast<uint16_t>(n)),
                       DataDirection::Out, data, nullptr, q_.timeoutMs);
            s != kDiscOk) {
            return s;
        }
        done_ += static_cast<int64_t>(data.size());
        d_.Report(kDiscEventWriteProgress, &total_, &done_);
        return kDiscOk;
    }

    // The lead-in's R-W for the cue sheet's lead-in entry: four CD-Text packs a block, from the
    // lead-in start up to the pregap.
    DiscStatus WriteLeadInText() {
        constexpr uint32_t kChunk = 256;
        constexpr size_t kBytes = mmc::cue::kLeadInTextBlockBytes;
        std::vector<uint8_t> buffer(size_t{kChunk} * kBytes);
        for (int32_t at = leadInStart_; at < -mmc::cue::kPregapBlocks;) {
            if (d_.CancelRequested()) {
                return Cancelled();
            }
            const auto n =
                static_cast<uint32_t>(std::min<int32_t>(kChunk, -mmc::cue::kPregapBlocks - at));
            for (uint32_t i = 0; i < n; ++i) {
                cd::LeadInTextSymbols(
                    packs_, int64_t{at} - leadInStart_ + i,
                    std::span<uint8_t, cd::kSubchannelSize>(buffer.data() + i * kBytes, kBytes));
            }
            if (DiscStatus s = Send(at, n, {buffer.data(), size_t{n} * kBytes}); s != kDiscOk) {
                return s;
            }
            at += static_cast<int32_t>(n);
        }
        return kDiscOk;
    }

    // The pregap (zero user data) from LBA -150, then the image without a gap.
    DiscStatus WriteData() {
        const uint32_t chunkBlocks = WriteBlocks(d_, kBlockBytes);
        // The pregap's chunks, then the image's: a chunk holds pregap or image only.
        const int64_t pregapChunks = (mmc::cue::kPregapBlocks + chunkBlocks - 1) / chunkBlocks;
        const int64_t imageChunks = (int64_t{blocks_} + chunkBlocks - 1) / chunkBlocks;
        return SendImage(
            d_, image_, pregapChunks + imageChunks, chunkBlocks, q_.timeoutMs,
            [&](int64_t c) {
                const int64_t at = c < pregapChunks
                                       ? -mmc::cue::kPregapBlocks + c * chunkBlocks
                                       : (c - pregapChunks) * chunkBlocks;
                const int64_t end = at < 0 ? 0 : blocks_;
                return DataChunk{at, static_cast<uint32_t>(std::min<int64_t>(chunkBlocks, end - at)),
                                 at < 0 ? -1 : at};
            },
            [&](size_t bytes) {
                done_ += static_cast<int64_t>(bytes);
                d_.Report(kDiscEventWriteProgress, &total_, &done_);
            });
    }

    // Every block from the lead-in start to the end of the lead-out, encoded ahead of the
    // WRITE being sent.
    DiscStatus WriteRaw() {
        constexpr size_t kRawBytes = mmc::wp::kRawPwBlockBytes;
        const uint32_t chunkBlocks = WriteBlocks(d_, kRawBytes);
        cd::RawLayout layout;
        layout.leadInStart = leadInStart_;
        layout.blocks = blocks_;
        total_ = layout.TotalBlocks() * int64_t{kRawBytes};
        const int64_t chunks = (layout.TotalBlocks() + chunkBlocks - 1) / chunkBlocks;
        const auto chunkAt = [&](int64_t c) {
            return layout.leadInStart + static_cast<int32_t>(c * chunkBlocks);
        };
        const auto blocksOf = [&](int64_t c) {
            return static_cast<uint32_t>(
                std::min<int64_t>(chunkBlocks, int64_t{layout.End()} - chunkAt(c)));
        };
        const auto writeOf = [&](int64_t c) {
            return mmc::Write10(static_cast<uint32_t>(chunkAt(c)),
                                static_cast<uint16_t>(blocksOf(c)));
        };
        return SendInTurns(
            d_, chunks, size_t{chunkBlocks} * kRawBytes,
            [&](int64_t c, std::span<uint8_t> slot) {
                const int32_t at = chunkAt(c);
                const uint32_t n = blocksOf(c);
                const int32_t from = std::clamp(at, 0, blocks_);
                const int32_t to = std::clamp(at + static_cast<int32_t>(n), 0, blocks_);
                // The image's blocks of the chunk go straight to their sectors' user data, in
                // one read; the encoder finds them in place.
                if (to > from) {
                    Problem p = image_.ReadAhead(
                        uint64_t(from) * kBlockBytes,
                        Pieces<uint8_t>{slot.data() + size_t(from - at) * kRawBytes + cd::kUserOffset,
                                        kBlockBytes, kRawBytes, size_t(to - from)});
                    if (p.status != kDiscOk) {
                        return p;
                    }
                }
                for (uint32_t i = 0; i < n; ++i) {
                    const int32_t lba = at + static_cast<int32_t>(i);
                    uint8_t* block = slot.data() + i * kRawBytes;
                    if (!cd::EncodeRawBlock(
                            layout, lba,
                            std::span<const uint8_t, cd::kUserDataSize>(block + cd::kUserOffset,
                                                                        cd::kUserDataSize),
                            packs_, std::span<uint8_t, cd::kRawBlockSize>(block, cd::kRawBlockSize))) {
                        return Problem{kDiscErrInvalidArgument,
                                       "block " + std::to_string(lba) + " lies beyond 99:59:74",
                                       0};
                    }
                }
                // A virtual drive may check the sectors now, beside the WRITE before.
                d_.Transport().StageDataOut(writeOf(c), slot.first(size_t{n} * kRawBytes));
                return Problem{};
            },
            [&](int64_t c, std::span<uint8_t> slot) {
                return d_.Run(writeOf(c), DataDirection::Out,
                              slot.first(size_t{blocksOf(c)} * kRawBytes), nullptr, q_.timeoutMs);
            },
            [&](int64_t sent) {
                done_ = std::min(sent * chunkBlocks, layout.TotalBlocks()) * int64_t{kRawBytes};
                d_.Report(kDiscEventWriteProgress, &total_, &done_);
            });
    }

    DiscDevice& d_;
    DaoRequest q_;
    ImageFile image_;
    int32_t blocks_ = 0;
    int32_t leadInStart_ = 0;
    std::vector<cd::CdTextPack> packs_;
    std::string notice_;  // what the caller is told of a write that succeeded
    int64_t total_ = 0;
    int64_t done_ = 0;
};

// The image path of a track list's record: exactly one track, a terminated name in the field.
bool TrackListPath(uint32_t trackCount, const char (&field)[260], std::string& path,
                   std::string& error) {
    if (trackCount != 1) {
        error = "the track list must hold exactly one track, not " + std::to_string(trackCount);
        return false;
    }
    const size_t length = ::strnlen(field, sizeof(field));
    if (length == 0 || length == sizeof(field)) {
        error = "the track list's file name is empty or not terminated within its field";
        return false;
    }
    path.assign(field, length);
    return true;
}

DiscStatus RunDiscAtOnce(DiscHandle h, const ErrorOut& e, uint32_t trackCount,
                         const char (&fileName)[260], DaoRequest q, bool argumentsOk,
                         uint32_t timeoutSeconds) {
    if (!argumentsOk || timeoutSeconds > kDiscWriteTimeoutSecondsMax) {
        return e.Set(kDiscErrInvalidArgument,
                     "reserved arguments must be 0, testWrite 0 or 1, the closing argument 1, "
                     "timeoutSeconds at most " +
                         std::to_string(kDiscWriteTimeoutSecondsMax));
    }
    std::string error;
    if (!TrackListPath(trackCount, fileName, q.path, error)) {
        return e.Set(kDiscErrInvalidArgument, error);
    }
    // The first WRITE waits for the lead-in, any WRITE for the drive's buffer.
    q.timeoutMs = std::max(timeoutSeconds * 1000, DiscDevice::kWriteTimeoutMs);
    q.cdTextTitle = h->DiscCdTextTitle();
    q.cdTextPerformer = h->DiscCdTextPerformer();
    DiscAtOnceWrite write(*h, std::move(q));
    const DiscStatus s = write.Run();
    if (s == kDiscErrCancelled) {
        h->ClearCancel();  // spent on this write; a later one waits for the next operation
    }
    // A write that succeeded without something asked of it says so in the error text.
    if (s == kDiscOk && !write.Notice().empty() && e.text != nullptr && e.size > 0) {
        const size_t n = std::min<size_t>(write.Notice().size(), e.size - 1);
        std::memcpy(e.text, write.Notice().data(), n);
        e.text[n] = '\0';
    }
    return e.From(*h, s);
}

}  // namespace

DiscStatus DiscLib_CdvdBurnerGrabber_GetBUP(DiscHandle h, char* errorText, uint32_t errorTextSize,
                                             uint32_t* systemError, DiscFailureInfo* failure,
                                             bool* supported, bool* enabled) {
    const ErrorOut e{errorText, errorTextSize, systemError, failure};
    if (h == nullptr) {
        return e.Set(kDiscErrInvalidArgument, "no handle");
    }
    mmc::Configuration config;
    if (DiscStatus s = ReadConfiguration(*h, 0, config); s != kDiscOk) {
        return e.From(*h, s);
    }
    bool buf = false;
    for (uint16_t code :
         {mmc::feature::kCdTrackAtOnce, mmc::feature::kCdMastering, mmc::feature::kDvdRWrite}) {
        buf = buf || (FirstByte(config.Find(code)) & 0x40) != 0;
    }
    bool on = false;
    std::vector<uint8_t> list;
    DiscStatus s = SenseWriteParameters(*h, list);
    if (s == kDiscOk) {
        on = (list[8 + 2] & mmc::wp::kBufe) != 0;
    } else if (s == kDiscErrIllegalRequest) {
        s = kDiscOk;  // no write parameters: a drive that does not write
    }
    if (supported != nullptr) {
        *supported = buf;
    }
    if (enabled != nullptr) {
        *enabled = on;
    }
    return e.From(*h, s);
}

DiscStatus DiscLib_CdvdBurnerGrabber_SetBUP(DiscHandle h, char* errorText, uint32_t errorTextSize,
                                             uint32_t* systemError, DiscFailureInfo* failure,
                                             uint32_t enable) {
    const ErrorOut e{errorText, errorTextSize, systemError, failure};
    if (h == nullptr || enable > 1) {
        return e.Set(kDiscErrInvalidArgument, "no handle, or enable is not 0 or 1");
    }
    std::vector<uint8_t> list;
    DiscStatus s = SenseWriteParameters(*h, list);
    if (s == kDiscOk) {
        list[8 + 2] = static_cast<uint8_t>((list[8 + 2] & ~mmc::wp::kBufe) |
                                           (enable != 0 ? mmc::wp::kBufe : 0));
        s = SelectWriteParameters(*h, list);
    }
    return e.From(*h, s);
}

DiscStatus DiscLib_CdvdBurnerGrabber_SendOPC(DiscHandle h, char* errorText, uint32_t errorTextSize,
                                              uint32_t* systemError, DiscFailureInfo* failure) {
    const ErrorOut e{errorText, errorTextSize, systemError, failure};
    if (h == nullptr) {
        return e.Set(kDiscErrInvalidArgument, "no handle");
    }
    return e.From(*h, h->Run(mmc::SendOpcInformation(true), DataDirection::None, {}, nullptr,
                             DiscDevice::kLongTimeoutMs));
}

DiscStatus DiscLib_CdvdBurnerGrabber_SetCDTextItem(DiscHandle h, uint8_t track, const char* title,
                                                    const char* performer, char* errorText,
                                                    uint32_t errorTextSize, uint32_t* systemError) {
    const ErrorOut e{errorText, errorTextSize, systemError, nullptr};
    if (h == nullptr || title == nullptr || performer == nullptr) {
        return e.Set(kDiscErrInvalidArgument, "no handle, title or performer");
    }
    if (track != 0) {
        return e.Set(
            kDiscErrInvalidArgument,
            "CD-Text is kept for the disc only (track 0), not track " + std::to_string(track));
    }
    h->SetDiscCdText(title, performer);
    return kDiscOk;
}

DiscStatus DiscLib_CdvdBurnerGrabber_TrackAtOnceFromFile(
    DiscHandle h, char* errorText, uint32_t errorTextSize, uint32_t* systemError,
    DiscFailureInfo* failure, const char* path, uint32_t reserved, uint32_t testWrite,
    uint32_t reserved2, uint32_t closeTrack, uint32_t timeoutSeconds) {
    const ErrorOut e{errorText, errorTextSize, systemError, failure};
    if (h == nullptr || path == nullptr) {
        return e.Set(kDiscErrInvalidArgument, "no handle or path");
    }
    if (reserved != 0 || reserved2 != 0 || testWrite > 1 || closeTrack > 1 ||
        timeoutSeconds > kDiscWriteTimeoutSecondsMax) {
        return e.Set(kDiscErrInvalidArgument,
                     "reserved arguments must be 0, testWrite and closeTrack 0 or 1, "
                     "timeoutSeconds at most " +
                         std::to_string(kDiscWriteTimeoutSecondsMax));
    }
    TaoRequest q;
    q.path = path;
    q.test = testWrite != 0;
    q.closeTrack = closeTrack != 0;
    // A WRITE may wait for the drive's buffer to drain: at least a minute, whatever was asked.
    q.timeoutMs = std::max(timeoutSeconds * 1000, DiscDevice::kWriteTimeoutMs);
    const DiscStatus s = TrackAtOnce(*h, std::move(q)).Run();
    if (s == kDiscErrCancelled) {
        h->ClearCancel();  // spent on this write; a later one waits for the next operation
    }
    return e.From(*h, s);
}

DiscStatus DiscLib_CdvdBurnerGrabber_CloseSession(DiscHandle h, char* errorText,
                                                   uint32_t errorTextSize, uint32_t* systemError,
                                                   DiscFailureInfo* failure) {
    const ErrorOut e{errorText, errorTextSize, systemError, failure};
    if (h == nullptr) {
        return e.Set(kDiscErrInvalidArgument, "no handle");
    }
    Medium m;
    DiscStatus s = FindMedium(*h, m);
    if (s != kDiscOk) {
        return e.From(*h, s);
    }
    // Each a long operation: sent with the immediate bit, then waited for.
    switch (m.kind) {
        case WriteKind::Cd:
        case WriteKind::DashSequential:
            s = h->RunLong(mmc::CloseTrackSession(2, 0, true), DataDirection::None, {},
                           "closing the session");
            break;
        case WriteKind::PlusR:
            // One close of the session that also finalizes the disc (5, DVD+R DL 6).
            s = h->RunLong(
                mmc::CloseTrackSession(m.profile == mmc::profile::kDvdPlusR ? 5 : 6, 0, true),
                DataDirection::None, {}, "finalizing the disc");
            break;
        case WriteKind::Random:
            s = h->RunLong(mmc::SynchronizeCache(true), DataDirection::None, {},
                           "writing out its buffer");
            break;
        case WriteKind::None:
            s = h->Fail(kDiscErrNotSupported, std::string("closing a session of ") +
                                                  MediumName(m.profile) + " is not supported");
            break;
    }
    if (s == kDiscErrCancelled) {
        h->ClearCancel();  // spent on this close
    }
    return e.From(*h, s);
}

DiscStatus DiscLib_CdvdBurnerGrabber_Eject(DiscHandle h, char* errorText, uint32_t errorTextSize,
                                            uint32_t* systemError, DiscFailureInfo* failure) {
    const ErrorOut e{errorText, errorTextSize, systemError, failure};
    if (h == nullptr) {
        return e.Set(kDiscErrInvalidArgument, "no handle");
    }
    return e.From(*h, h->Run(mmc::StartStopUnit(true, false), DataDirection::None, {}));
}

DiscStatus DiscLib_CdvdBurnerGrabber_SessionAtOnce(
    DiscHandle h, char* errorText, uint32_t errorTextSize, uint32_t* systemError,
    DiscFailureInfo* failure, const SessionTrackList* tracks, uint32_t reserved, uint32_t testWrite,
    uint32_t reserved2, uint32_t closeTrack, uint32_t timeoutSeconds) {
    const ErrorOut e{errorText, errorTextSize, systemError, failure};
    if (h == nullptr || tracks == nullptr) {
        return e.Set(kDiscErrInvalidArgument, "no handle or track list");
    }
    DaoRequest q;
    q.kind = "Session-At-Once";
    q.closeDisc = false;
    q.test = testWrite != 0;
    return RunDiscAtOnce(h, e, tracks->trackCount, tracks->fileName, std::move(q),
                         reserved == 0 && reserved2 == 0 && testWrite <= 1 && closeTrack == 1,
                         timeoutSeconds);
}

namespace {

// The Disc-At-Once writes that take a DiscTrackList and close the disc.
DiscStatus DiscAtOnceFromTrackList(DiscHandle h, const ErrorOut& e, const DiscTrackList* tracks,
                                   const char* kind, bool raw, uint32_t reserved,
                                   uint32_t testWrite, uint32_t reserved2, uint32_t reserved3,
                                   uint32_t closeDisc, uint32_t timeoutSeconds) {
    if (h == nullptr || tracks == nullptr) {
        return e.Set(kDiscErrInvalidArgument, "no handle or track list");
    }
    DaoRequest q;
    q.kind = kind;
    q.raw = raw;
    q.closeDisc = true;
    q.test = testWrite != 0;
    return RunDiscAtOnce(
        h, e, tracks->trackCount, tracks->fileName, std::move(q),
        reserved == 0 && reserved2 == 0 && reserved3 == 0 && testWrite <= 1 && closeDisc == 1,
        timeoutSeconds);
}

}  // namespace

DiscStatus DiscLib_CdvdBurnerGrabber_DiscAtOncePQFromFile(
    DiscHandle h, char* errorText, uint32_t errorTextSize, uint32_t* systemError,
    DiscFailureInfo* failure, const DiscTrackList* tracks, uint32_t reserved, uint32_t testWrite,
    uint32_t reserved2, uint32_t reserved3, uint32_t closeDisc, uint32_t timeoutSeconds) {
    const ErrorOut e{errorText, errorTextSize, systemError, failure};
    return DiscAtOnceFromTrackList(h, e, tracks, "Disc-At-Once", false, reserved, testWrite,
                                   reserved2, reserved3, closeDisc, timeoutSeconds);
}

DiscStatus DiscLib_CdvdBurnerGrabber_DiscAtOnceRawPWFromFile(
    DiscHandle h, char* errorText, uint32_t errorTextSize, uint32_t* systemError,
    DiscFailureInfo* failure, const DiscTrackList* tracks, uint32_t reserved, uint32_t testWrite,
    uint32_t reserved2, uint32_t reserved3, uint32_t closeDisc, uint32_t timeoutSeconds) {
    const ErrorOut e{errorText, errorTextSize, systemError, failure};
    return DiscAtOnceFromTrackList(h, e, tracks, "Disc-At-Once raw", true, reserved, testWrite,
                                   reserved2, reserved3, closeDisc, timeoutSeconds);
}
