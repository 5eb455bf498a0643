// The recorder's insides shared by the files that implement its command families: the reply
// a command builds, and small helpers of addresses, tracks and media.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "disclib/bytes.h"
#include "disclib/cd_encoding.h"
#include "disclib/file_io.h"
#include "disclib/mmc.h"
#include "disclib/virtual/recorder.h"

namespace disclib::vdrive {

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
    // The mechanism's time the command takes under the speed model, and the speed it works at
    // (kB/s; 0 for the long operations, which the host never catches up on).
    uint64_t paceMicros = 0;
    uint32_t paceKbps = 0;
    std::optional<PaceRun> paceRun;  // the blocks it reads or writes, when it does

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

namespace recorder_detail {

namespace op = mmc::op;

// Where the lead-in of every blank CD here starts, as its ATIP says: 97:26:66.
constexpr int32_t kLeadInStart = -11'634;
// The shortest track a CD may hold: 4 seconds.
constexpr int32_t kCdMinTrackBlocks = 300;

template <typename T, typename V>
bool Contains(const std::vector<T>& list, V v) {
    return std::find(list.begin(), list.end(), static_cast<T>(v)) != list.end();
}

inline uint32_t Settle(const std::vector<uint32_t>& table, uint32_t request) {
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

inline uint8_t Control(const Track& t) {
    return static_cast<uint8_t>((t.mode == TrackMode::Audio ? 0x00 : 0x04) | (t.flags & 0x0B));
}

inline void PutAddress(uint8_t* p, int32_t lba, bool msf) {
    if (msf) {
        p[0] = 0;
        LbaToMsf(lba, p + 1);
    } else {
        PutBe32(p, static_cast<uint32_t>(lba));
    }
}

// Offset of the 2048 user bytes within a block of the given size in a file.
inline uint32_t UserDataOffset(TrackMode mode, uint32_t stride) {
    if (stride == 2352) {
        return mode == TrackMode::Mode2 ? 24 : 16;
    }
    if (stride == 2336) {
        return 8;
    }
    return 0;
}

inline const Extent* ExtentAt(const Track& t, int32_t lba) {
    for (const Extent& e : t.extents) {
        if (lba >= e.lba && lba < e.lba + e.count) {
            return &e;
        }
    }
    return nullptr;
}

// The codes Q carries beside the position: a catalogue number of 13 digits; an ISRC of five
// letters or digits (country, owner) and seven digits (year, serial).
inline bool CatalogFits(const std::string& code) {
    return code.size() == 13 &&
           std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}
inline bool IsrcFits(const std::string& code) {
    if (code.size() != 12) {
        return false;
    }
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (!((c >= '0' && c <= '9') || (i < 5 && c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

// The Q of a program-area block: ADR 1 (the position: index 0 in the pause, counting down to
// 00:00:00 in its last block, index 1 and on from the track's start), or ADR 2 (the catalogue
// number) or ADR 3 (the track's ISRC) in the blocks the drive gives them (see the .cpp).
bool ProgramQOf(const Disc& disc, const Track& t, int32_t lba, std::span<uint8_t, cd::kQSize> q);
// The first block of the disc whose Q carries the catalogue number, or of the track whose Q
// carries its ISRC; -1 for none.
int32_t CatalogBlock(const Disc& disc);
int32_t IsrcBlock(const Track& t);

constexpr SenseCode kInvalidAddressForWrite{sense::kIllegalRequest, 0x21, 0x02};
constexpr SenseCode kCannotWriteMedium{sense::kIllegalRequest, 0x30, 0x05};
constexpr SenseCode kCommandSequenceError{sense::kIllegalRequest, 0x2C, 0x00};
constexpr SenseCode kWriteError{sense::kMediumError, 0x0C, 0x00};
constexpr SenseCode kPowerCalibrationError{sense::kMediumError, 0x73, 0x03};
constexpr SenseCode kSessionFixationError{sense::kMediumError, 0x72, 0x00};
constexpr SenseCode kSaveFailed{sense::kHardwareError, 0x44, 0x00};
constexpr SenseCode kMediumNotFormatted{sense::kNotReady, 0x30, 0x10};

inline bool IsOneOf(const MediumInfo* m, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        if (m == FindMedium(k)) {
            return true;
        }
    }
    return false;
}

// DVD-R, DVD-RW (sequential) and DVD-R DL: incremental writing, with a test write.
inline bool DashSequential(const MediumInfo* m) {
    return IsOneOf(m, {"dvd-r", "dvd-rw", "dvd-r-dl"});
}

// Where the blocks a disc written in order may take end: DVD-R and DVD-RW writers end the
// invisible track 608 blocks short of the blank disc's capacity once a track is recorded, as
// their dvd+rw-mediainfo outputs show on 4.7 GB and 8 cm discs, sessions open or closed.
inline int32_t WritableEnd(const Disc& disc) {
    constexpr int32_t kDashReserve = 608;
    return DashSequential(disc.medium) && !disc.sessions.empty() ? disc.capacity - kDashReserve
                                                                 : disc.capacity;
}

inline bool PlusR(const MediumInfo* m) {
    return IsOneOf(m, {"dvd+r", "dvd+r-dl"});
}

// DVD+R, DVD+R DL and BD-R: written in order, tracks incremental or reserved by size, without
// the write types of page 05h; sessions stay open for more until the disc is finalized.
inline bool PlusOrBdR(const MediumInfo* m) {
    return IsOneOf(m, {"dvd+r", "dvd+r-dl", "bd-r"});
}

}  // namespace recorder_detail

}  // namespace disclib::vdrive
