// The recorder's reads: capacity, user data, raw sectors (READ CD) and the table of contents.
#include "disclib/virtual/recorder_internal.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "disclib/virtual/store.h"

namespace disclib::vdrive {

namespace fs = std::filesystem;
using namespace recorder_detail;

bool VirtualRecorder::FormattedDisk() const {
    const Disc& disc = *drive_.disc;
    return (IsOneOf(disc.medium, {"dvd+rw", "dvd-ram", "dvd-rw-ro", "bd-re"}) &&
            disc.format == FormatState::Full) ||
           (disc.medium == FindMedium("bd-r") && disc.pseudoOverwrite);
}

void VirtualRecorder::ReadCapacity(const Cdb& cdb, Reply& r) {
    if (Be32(&cdb.bytes[2]) != 0 && (cdb.bytes[8] & 0x01) == 0) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    const Disc& disc = *drive_.disc;
    int32_t end = disc.DataEnd();
    // A DVD or BD recorded in order and holding no complete session has no capacity to read
    // yet: drives answer 0 until the first session is closed.
    const size_t complete = disc.sessions.size() - (disc.sessionOpen ? 1 : 0);
    if ((DashSequential(disc.medium) || PlusOrBdR(disc.medium)) && complete == 0) {
        end = 0;
    }
    // A formatted disk has its formatted size whatever has been written so far: the CD-ROM
    // driver takes it as the block device's size, and programs read a session's size from its
    // file system, not from here.
    if (FormattedDisk()) {
        end = std::max(end, disc.capacity);
    }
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
    // A disc written in place reads what was last written to it, out of the drive's cache if
    // need be: the blocks given so far become the disc's first.
    if (RandomWritable() && track_.open && !track_.test && !CloseOpenTrack(r)) {
        return;
    }
    const Disc& disc = *drive_.disc;
    if (count == 0) {
        return;
    }
    const int32_t recorded = std::max(disc.RecordedEnd(), 0);
    const int32_t end = FormattedDisk() ? std::max(recorded, disc.capacity) : recorded;
    if (uint64_t{lba} + count > static_cast<uint64_t>(end)) {
        r.FailAt(senses::kLbaOutOfRange, lba);
        return;
    }
    if (!r.Room(size_t{count} * 2048)) {
        return;
    }
    if (disc.readSense) {
        // A disc the drive cannot read: every read fails at its first block.
        const auto& k = *disc.readSense;
        r.FailAt({k[0], k[1], k[2]}, lba);
        return;
    }
    const std::vector<int32_t>& bad = drive_.faults.readErrors;
    uint32_t done = 0;
    while (done < count) {
        const int32_t at = static_cast<int32_t>(lba + done);
        if (at >= recorded) {
            // The formatted blocks past what was ever written.
            std::memset(r.buffer.data() + size_t{done} * 2048, 0, size_t{count - done} * 2048);
            break;
        }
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
    Pace(r, lba, count, readSpeed_, false);
}

bool VirtualRecorder::MapForRead(uint32_t lba, MappedRun& run) {
    std::lock_guard lock(mutex_);
    const DriveHold hold(*this);
    const Faults& f = drive_.faults;
    const bool plain =
        !drive_.realTime && drive_.latencyMs == 0 && !f.gone && f.goneAfter < 0 && !f.notReady &&
        becomingReadyLeft_ == 0 && DiscReady() && !track_.open && !drive_.disc->readSense &&
        std::find(f.refuseCommands.begin(), f.refuseCommands.end(), op::kRead10) ==
            f.refuseCommands.end() &&
        std::chrono::steady_clock::now() >= busyUntil_;
    if (!plain) {
        return false;
    }
    const Disc& disc = *drive_.disc;
    const int32_t at = static_cast<int32_t>(lba);
    const int32_t recorded = std::max(disc.RecordedEnd(), 0);
    if (lba > static_cast<uint32_t>(INT32_MAX) || at >= recorded) {
        return false;
    }
    const Track* t = disc.TrackAt(at);
    const Extent* e = t != nullptr && t->mode != TrackMode::Audio ? ExtentAt(*t, at) : nullptr;
    if (e == nullptr || e->file.empty() || e->stride != 2048) {
        return false;
    }
    int32_t end = std::min(e->lba + static_cast<int32_t>(e->count), recorded);
    for (const int32_t b : f.readErrors) {
        if (b >= at && b < end) {
            end = b;
        }
    }
    const int fd = end > at ? storage_->ReadableFile(e->file) : -1;
    if (fd < 0) {
        return false;
    }
    run.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    run.offset = e->offset + static_cast<uint64_t>(at - e->lba) * 2048;
    run.count = static_cast<uint32_t>(end - at);
    return run.fd >= 0;
}

namespace recorder_detail {

namespace {

// Where the drive puts the codes: one block in every hundred of the program area carries the
// catalogue number, another the track's ISRC, never a block where an index begins or the
// track's last (those say where the index or track changes).
constexpr int32_t kCodeEvery = 100;
constexpr int32_t kCatalogPhase = 25;
constexpr int32_t kIsrcPhase = 75;

bool CodeBlock(const Track& t, int32_t lba, int32_t phase) {
    if (lba <= t.start || lba + 1 >= t.end || (lba + 150) % kCodeEvery != phase) {
        return false;
    }
    return std::find(t.indexes.begin(), t.indexes.end(), lba) == t.indexes.end();
}

int32_t FirstCodeBlock(const Track& t, int32_t phase) {
    for (int32_t lba = t.start; lba < t.end && lba < t.start + 2 * kCodeEvery; ++lba) {
        if (CodeBlock(t, lba, phase)) {
            return lba;
        }
    }
    return -1;
}

// 13 digits or the ISRC's characters packed as Q's bytes 1-8 carry them: digits in four bits;
// the ISRC's first five characters in six bits each (0-9 and A-Z as 00h-09h and 11h-2Ah), two
// zero bits, the seven digits in four bits each, four zero bits.
void PackCode(const std::string& code, bool isrc, uint8_t* out) {
    uint64_t bits = 0;
    if (isrc) {
        for (size_t i = 0; i < 5; ++i) {
            bits = bits << 6 | static_cast<uint64_t>(code[i] - '0');
        }
        bits <<= 2;
        for (size_t i = 5; i < 12; ++i) {
            bits = bits << 4 | static_cast<uint64_t>(code[i] - '0');
        }
        bits <<= 4;
    } else {
        for (char c : code) {
            bits = bits << 4 | static_cast<uint64_t>(c - '0');
        }
        bits <<= 12;
    }
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    }
}

}  // namespace

bool ProgramQOf(const Disc& disc, const Track& t, int32_t lba, std::span<uint8_t, cd::kQSize> q) {
    const bool catalog = !disc.catalog.empty() && CodeBlock(t, lba, kCatalogPhase);
    const bool isrc = !t.isrc.empty() && CodeBlock(t, lba, kIsrcPhase);
    if (catalog || isrc) {
        std::array<uint8_t, cd::kQSize> b{};
        b[0] = static_cast<uint8_t>(Control(t) << 4 | (catalog ? 0x02 : 0x03));
        PackCode(catalog ? disc.catalog : t.isrc, isrc, &b[1]);
        b[9] = cd::ToBcd(static_cast<unsigned>((lba + 150) % 75));  // AFRAME
        const uint16_t crc = cd::SubcodeCrc16(std::span<const uint8_t>(b.data(), 10));
        b[10] = static_cast<uint8_t>(crc >> 8);
        b[11] = static_cast<uint8_t>(crc);
        std::copy(b.begin(), b.end(), q.begin());
        return true;
    }
    cd::ProgramQ p;
    p.control = Control(t);
    p.track = static_cast<uint8_t>(t.number);
    p.lba = lba;
    if (lba < t.start) {
        p.index = 0;
        p.relativeFrames = static_cast<uint32_t>(t.start - lba - 1);
    } else {
        // The relative time runs on from index 1 across the further indexes.
        p.index = static_cast<uint8_t>(
            1 + (std::upper_bound(t.indexes.begin(), t.indexes.end(), lba) - t.indexes.begin()));
        p.relativeFrames = static_cast<uint32_t>(lba - t.start);
    }
    return cd::BuildQ(p, q);
}

int32_t CatalogBlock(const Disc& disc) {
    if (disc.catalog.empty()) {
        return -1;
    }
    for (const Session& s : disc.sessions) {
        for (const Track& t : s.tracks) {
            if (const int32_t lba = FirstCodeBlock(t, kCatalogPhase); lba >= 0) {
                return lba;
            }
        }
    }
    return -1;
}

int32_t IsrcBlock(const Track& t) {
    return t.isrc.empty() ? -1 : FirstCodeBlock(t, kIsrcPhase);
}

}  // namespace recorder_detail

namespace {

// The part of a Mode 1 sector a READ CD main-channel selection asks for, as [from, to): sync,
// header (a subheader Mode 1 has not), user data, EDC and ECC, which must lie together and
// include what a sync or an EDC/ECC is given with (the header, the user data). False for a
// combination drives refuse.
bool Mode1Selection(uint8_t main, size_t& from, size_t& to) {
    const bool sync = (main & 0x80) != 0;
    const uint8_t headers = (main >> 5) & 0x03;
    const bool header = headers == 1 || headers == 3;
    const bool user = (main & 0x10) != 0;
    const bool edc = (main & 0x08) != 0;
    if ((sync && !header) || (edc && !user)) {
        return false;
    }
    from = sync ? 0 : header ? 12 : 16;
    to = edc ? 2352 : user ? 2064 : header ? 16 : from;
    return true;
}

// READ CD's sub-channel selection: 1 raw P-W (96 bytes), 2 formatted Q (16), 4 R-W (96);
// 0 none. Other values are reserved.
size_t SubChannelBytes(uint8_t sub) {
    return sub == 1 || sub == 4 ? cd::kSubchannelSize : sub == 2 ? 16 : 0;
}

bool SubChannelOf(const Disc& disc, const Track& t, int32_t lba, uint8_t sub, uint8_t* out) {
    std::array<uint8_t, cd::kQSize> q{};
    if (sub == 4) {
        std::memset(out, 0, cd::kSubchannelSize);  // no CD-Text or graphics in the program area
        return true;
    }
    if (!ProgramQOf(disc, t, lba, q)) {
        return false;
    }
    if (sub == 2) {
        std::memset(out, 0, 16);
        std::memcpy(out, q.data(), q.size());
        return true;
    }
    return cd::PackSubchannel(lba < t.start, q, {},
                              std::span<uint8_t, cd::kSubchannelSize>(out, cd::kSubchannelSize));
}

// The CD-Text packs the lead-in carries: as written, or made from the disc's title and
// performer; none without CD-Text.
std::vector<cd::CdTextPack> LeadInPacks(const Disc& disc) {
    if (!disc.cdText) {
        return {};
    }
    if (disc.cdText->packs.empty()) {
        return cd::BuildCdTextPacks(disc.cdText->title, disc.cdText->performer,
                                    static_cast<unsigned>(disc.FirstTrackNumber()),
                                    static_cast<unsigned>(disc.LastTrackNumber()));
    }
    std::vector<cd::CdTextPack> packs(disc.cdText->packs.size() / cd::kCdTextPackSize);
    for (size_t i = 0; i < packs.size(); ++i) {
        std::copy_n(disc.cdText->packs.begin() + static_cast<ptrdiff_t>(i * cd::kCdTextPackSize),
                    cd::kCdTextPackSize, packs[i].begin());
    }
    return packs;
}

// The sub-channel of block `lba` of the first session's lead-in (from the ATIP's lead-in start
// to the pregap at -150): Q runs through the session's table of contents (A0, A1, A2, then each
// track), each entry in three blocks, with the lead-in's own running time; R-W carries the
// CD-Text packs, four a block, in a cycle; P is clear. `sub` 1 gives raw P-W, 2 formatted Q.
bool LeadInSubChannel(const Disc& disc, const std::vector<cd::CdTextPack>& packs, int32_t lba,
                      uint8_t sub, uint8_t* out) {
    const Session& session = disc.sessions.front();
    const Track& first = session.tracks.front();
    const Track& last = session.tracks.back();
    const int entries = 3 + static_cast<int>(session.tracks.size());
    const int64_t block = int64_t{lba} - kLeadInStart;
    const int entry = static_cast<int>((block / 3) % entries);
    const bool xa = first.mode == TrackMode::Mode2;
    cd::LeadInQ q;
    if (entry == 0) {
        q = cd::FirstTrackPointer(Control(first), static_cast<unsigned>(first.number),
                                  xa ? 0x20 : 0x00);
    } else if (entry == 1) {
        q = cd::LastTrackPointer(Control(last), static_cast<unsigned>(last.number));
    } else if (entry == 2) {
        q = cd::LeadOutPointer(Control(last), session.leadOut);
    } else {
        const Track& t = session.tracks[static_cast<size_t>(entry - 3)];
        q = cd::TrackPointer(Control(t), static_cast<unsigned>(t.number), t.start);
    }
    q.leadInFrames = cd::FramesOfLba(lba);
    std::array<uint8_t, cd::kQSize> bytes{};
    if (!cd::BuildQ(q, bytes)) {
        return false;
    }
    if (sub == 2) {
        std::memset(out, 0, 16);
        std::memcpy(out, bytes.data(), bytes.size());
        return true;
    }
    std::span<uint8_t, cd::kSubchannelSize> raw(out, cd::kSubchannelSize);
    if (!cd::PackSubchannel(false, bytes, {}, raw)) {
        return false;
    }
    if (!packs.empty()) {
        std::array<uint8_t, cd::kSubchannelSize> symbols{};
        cd::LeadInTextSymbols(packs, block, symbols);
        for (size_t i = 0; i < symbols.size(); ++i) {
            out[i] = static_cast<uint8_t>(out[i] | (symbols[i] & 0x3F));
        }
    }
    return true;
}

}  // namespace

void VirtualRecorder::ReadCd(const Cdb& cdb, Reply& r) {
    const uint8_t expected = (cdb.bytes[1] >> 2) & 0x07;
    const uint32_t lba = Be32(&cdb.bytes[2]);
    const uint32_t count = Be24(&cdb.bytes[6]);
    const uint8_t main = cdb.bytes[9] & 0xF8;
    const uint8_t sub = cdb.bytes[10] & 0x07;
    // C2 error information after the main channel: 01b the C2 error bits (294 bytes), 10b the
    // block error byte, a pad byte, then the bits (296). The drive reads C2 pointers (page
    // 2Ah says so), and a block it gives has none: all zeros.
    const uint8_t c2 = (cdb.bytes[9] >> 1) & 0x03;
    if (expected > 5 || (sub != 0 && SubChannelBytes(sub) == 0) || c2 == 3 ||
        (cdb.bytes[9] & 0x01) != 0 || (cdb.bytes[1] & 0x03) != 0) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    const size_t subBytes = SubChannelBytes(sub);
    const size_t c2Bytes = c2 == 1 ? 294 : c2 == 2 ? 296 : 0;
    const Disc& disc = *drive_.disc;
    if (disc.medium->family != Family::Cd) {
        r.Fail(senses::kIncompatibleMedium);
        return;
    }
    const auto start = static_cast<int32_t>(lba);
    if (start < -150 && start >= kLeadInStart && !disc.sessions.empty()) {
        // The first session's lead-in: its sub-channel only (the table of contents in Q, the
        // CD-Text in R-W), as drives read it raw; its main channel is not given.
        if (main != 0 || c2 != 0 || (sub != 1 && sub != 2) ||
            int64_t{start} + count > -150) {
            r.FailAt(senses::kLbaOutOfRange, lba);
            return;
        }
        if (!r.Room(size_t{count} * subBytes)) {
            return;
        }
        const std::vector<cd::CdTextPack> packs = LeadInPacks(disc);
        for (uint32_t i = 0; i < count; ++i) {
            if (!LeadInSubChannel(disc, packs, start + static_cast<int32_t>(i), sub,
                                  r.buffer.data() + size_t{i} * subBytes)) {
                r.FailAt(senses::kUnrecoveredReadError, lba + i);
                return;
            }
        }
        r.direct = size_t{count} * subBytes;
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
        total += subBytes + c2Bytes;
        if (audio) {
            total += (main & 0xF8) != 0 ? 2352 : 0;
            continue;
        }
        const Extent* e = ExtentAt(*t, at);
        const bool rawInFile = e != nullptr && !e->file.empty() && e->stride == 2352;
        size_t from = 0, to = 0;
        if (t->mode == TrackMode::Mode1) {
            // The drive builds sync, header, EDC and ECC of a Mode 1 sector itself.
            if (!Mode1Selection(main, from, to)) {
                r.Fail(senses::kInvalidFieldInCdb);
                return;
            }
            total += to - from;
        } else if (main == mmc::readcd::kUserData) {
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
    if (disc.readSense && count > 0) {
        const auto& k = *disc.readSense;
        r.FailAt({k[0], k[1], k[2]}, lba);
        return;
    }
    const std::vector<int32_t>& bad = drive_.faults.readErrors;
    size_t pos = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t at = static_cast<int32_t>(lba + i);
        const Track* t = disc.TrackAt(at);
        size_t bytes = 0;
        size_t from = 0, to = 0;
        if (t->mode == TrackMode::Mode1 && Mode1Selection(main, from, to) &&
            main != mmc::readcd::kUserData) {
            if (to == from && subBytes == 0 && c2Bytes == 0) {
                continue;
            }
            const Extent* e = ExtentAt(*t, at);
            const bool rawInFile = e != nullptr && !e->file.empty() && e->stride == 2352;
            std::array<uint8_t, cd::kRawSectorSize> sector{};
            std::array<uint8_t, cd::kUserDataSize> user{};
            const bool read =
                rawInFile ? ReadUserData(*t, at, sector.data(), sector.size())
                          : ReadUserData(*t, at, user.data(), user.size()) &&
                                cd::EncodeMode1Sector(static_cast<uint32_t>(at), user, sector);
            if (std::find(bad.begin(), bad.end(), at) != bad.end() || !read) {
                r.FailAt(senses::kUnrecoveredReadError, static_cast<uint32_t>(at));
                return;
            }
            std::memcpy(r.buffer.data() + pos, sector.data() + from, to - from);
            pos += to - from;
            std::memset(r.buffer.data() + pos, 0, c2Bytes);
            pos += c2Bytes;
            if (subBytes > 0 && !SubChannelOf(disc, *t, at, sub, r.buffer.data() + pos)) {
                r.FailAt(senses::kUnrecoveredReadError, static_cast<uint32_t>(at));
                return;
            }
            pos += subBytes;
            continue;
        }
        if (t->mode == TrackMode::Audio) {
            bytes = (main & 0xF8) != 0 ? 2352 : 0;
        } else {
            bytes = main == mmc::readcd::kUserData ? 2048 : (main == 0 ? 0 : 2352);
        }
        if (bytes > 0 && (std::find(bad.begin(), bad.end(), at) != bad.end() ||
                          !ReadUserData(*t, at, r.buffer.data() + pos, bytes))) {
            r.FailAt(senses::kUnrecoveredReadError, static_cast<uint32_t>(at));
            return;
        }
        pos += bytes;
        std::memset(r.buffer.data() + pos, 0, c2Bytes);
        pos += c2Bytes;
        if (subBytes > 0 && !SubChannelOf(disc, *t, at, sub, r.buffer.data() + pos)) {
            r.FailAt(senses::kUnrecoveredReadError, static_cast<uint32_t>(at));
            return;
        }
        pos += subBytes;
    }
    r.direct = pos;
    Pace(r, lba, count, readSpeed_, false);
}

void VirtualRecorder::ReadToc(const Cdb& cdb, Reply& r) {
    uint8_t format = cdb.bytes[2] & 0x0F;
    // Old drives took the format in the control byte's bits 6-7 (40h session information, 80h
    // the full table); drives read it there when byte 2 gives none, and programs still send it.
    if (format == 0) {
        format = static_cast<uint8_t>(cdb.bytes[9] >> 6);
    }
    const bool msf = (cdb.bytes[1] & 0x02) != 0;
    const uint8_t number = cdb.bytes[6];
    r.allocation = Be16(&cdb.bytes[7]);
    const Disc& disc = *drive_.disc;
    bool cd = disc.medium->family == Family::Cd;
    if (!drive_.tocFormats.empty()) {
        // A captured drive's own formats: those it answers, the CD's tables with any disc.
        if (std::find(drive_.tocFormats.begin(), drive_.tocFormats.end(), format) ==
            drive_.tocFormats.end()) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        cd = cd || format == 2 || format == 5;
    }
    if (format == 4) {
        // ATIP: only recordable CDs carry it.
        if (!cd || !disc.medium->recordable) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        // Bytes 4-6 carry fixed bits as on every disc: 4 bit 7 set, 5 bit 7 clear, 6 bit 7 set;
        // 5 bit 6 is URU, the special-purpose discs' unrestricted use: clear, as every real
        // CD-R and CD-RW reports it ("Is not unrestricted").
        r.data.assign(28, 0);
        PutBe16(&r.data[0], 26);
        const Atip atip = disc.atip.value_or(Atip{});
        r.data[4] = static_cast<uint8_t>(0x80 | (atip.writingPower << 4) | atip.referenceSpeed);
        r.data[5] = atip.uru ? 0x40 : 0x00;
        r.data[6] = static_cast<uint8_t>(0x80 | (disc.medium->rewritable ? 0x40 : 0x00) |
                                         (atip.subType << 3) | (atip.a1 ? 0x04 : 0) |
                                         (atip.a2 ? 0x02 : 0) | (atip.a3 ? 0x01 : 0));
        size_t at = 16;
        for (const auto& a : {atip.a1, atip.a2, atip.a3}) {
            if (a) {
                std::copy(a->begin(), a->end(), r.data.begin() + static_cast<ptrdiff_t>(at));
            }
            at += 4;
        }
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
    // A DVD-R(W) recorded in order has its table of contents once a session is closed (its
    // lead-in or border-in written); while the only session is still open, drives refuse READ
    // TOC as on a blank disc (dvd+rw-mediainfo then prints no TOC), and READ CAPACITY gives 0.
    if (DashSequential(disc.medium) && disc.sessionOpen && disc.sessions.size() == 1) {
        r.Fail(senses::kInvalidFieldInCdb);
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
        // In pseudo-overwrite the disc reads as one track over its formatted capacity.
        const bool pow = disc.pseudoOverwrite;
        if (pow) {
            r.data[3] = static_cast<uint8_t>(disc.FirstTrackNumber());
        }
        for (const Session& s : disc.sessions) {
            for (const Track& t : s.tracks) {
                if (pow && t.number != disc.FirstTrackNumber()) {
                    continue;
                }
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
        uint8_t d[8] = {0, static_cast<uint8_t>(0x10 | drive_.leadOutControl.value_or(lastControl)),
                        0xAA};
        PutAddress(&d[4], pow ? disc.capacity : disc.DataEnd(), msf);
        r.data.insert(r.data.end(), d, d + 8);
    } else if (format == 1) {
        const Track& first = last.tracks.front();
        r.data.assign(12, 0);
        r.data[2] = 1;
        r.data[3] = static_cast<uint8_t>(disc.sessions.size());
        if (!drive_.bareSessionInfo) {
            r.data[5] = static_cast<uint8_t>(0x10 | Control(first));
            r.data[6] = static_cast<uint8_t>(first.number);
        }
        PutAddress(&r.data[8], first.start, msf);
    } else if (format == 2 && cd) {
        // The raw TOC has MSF fields only: answered so whatever the MSF bit says.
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
    } else if (format == 5 && cd) {
        // CD-Text: the packs the lead-in carries, as they were written; a disc without any
        // answers with none.
        r.data.assign(4, 0);
        for (const cd::CdTextPack& pack : LeadInPacks(disc)) {
            r.data.insert(r.data.end(), pack.begin(), pack.end());
        }
    } else {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    PutBe16(&r.data[0], static_cast<uint32_t>(r.data.size() - 2));
}

// READ SUB-CHANNEL: the current position (where the head rests: the first track's start),
// the media catalogue number and a track's ISRC as the disc's Q carries them.
void VirtualRecorder::ReadSubChannel(const Cdb& cdb, Reply& r) {
    const bool msf = (cdb.bytes[1] & 0x02) != 0;
    const bool subQ = (cdb.bytes[2] & 0x40) != 0;
    const uint8_t format = cdb.bytes[3];
    r.allocation = Be16(&cdb.bytes[7]);
    const Disc& disc = *drive_.disc;
    if (disc.medium->family != Family::Cd) {
        r.Fail(senses::kIncompatibleMedium);
        return;
    }
    if (format < 1 || format > 3) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    r.data.assign(4, 0);
    r.data[1] = 0x15;  // audio status: none to report
    if (subQ) {
        r.data.resize(format == 1 ? 16 : 24, 0);
        r.data[4] = format;
        if (format == 1) {
            const Track* first = disc.FindTrack(disc.FirstTrackNumber());
            if (first != nullptr) {
                r.data[5] = static_cast<uint8_t>(0x10 | Control(*first));
                r.data[6] = static_cast<uint8_t>(first->number);
                r.data[7] = 1;
                PutAddress(&r.data[8], first->start, msf);
                PutAddress(&r.data[12], 0, msf);
                if (msf) {
                    r.data[13] = r.data[14] = r.data[15] = 0;  // relative 00:00:00
                }
            }
        } else {
            // The code as ASCII, its valid bit (byte 8, bit 7) set when the disc carries one,
            // with the frame number of a block that holds it.
            const Track* t = format == 3 ? disc.FindTrack(cdb.bytes[6]) : nullptr;
            const std::string& code =
                format == 2 ? disc.catalog : (t != nullptr ? t->isrc : std::string());
            const int32_t at = format == 2 ? CatalogBlock(disc) : t != nullptr ? IsrcBlock(*t) : -1;
            if (format == 3) {
                r.data[5] = static_cast<uint8_t>(0x10 | (t != nullptr ? Control(*t) : 0));
                r.data[6] = cdb.bytes[6];
            }
            if (!code.empty() && at >= 0) {
                r.data[8] = 0x80;
                std::memcpy(&r.data[9], code.data(), code.size());
                r.data[format == 2 ? 23 : 22] = static_cast<uint8_t>((at + 150) % 75);
            }
        }
    }
    PutBe16(&r.data[2], static_cast<uint32_t>(r.data.size() - 4));
}

// READ HEADER: the data mode and address in a data sector's header.
void VirtualRecorder::ReadHeader(const Cdb& cdb, Reply& r) {
    const bool msf = (cdb.bytes[1] & 0x02) != 0;
    const int32_t lba = static_cast<int32_t>(Be32(&cdb.bytes[2]));
    r.allocation = Be16(&cdb.bytes[7]);
    const Disc& disc = *drive_.disc;
    if (disc.medium->family != Family::Cd) {
        r.Fail(senses::kIncompatibleMedium);
        return;
    }
    const Track* t = lba >= 0 ? disc.TrackAt(lba) : nullptr;
    if (t == nullptr) {
        r.FailAt(senses::kLbaOutOfRange, static_cast<uint32_t>(lba));
        return;
    }
    if (t->mode == TrackMode::Audio) {
        r.FailAt(senses::kIllegalModeForTrack, static_cast<uint32_t>(lba));
        return;
    }
    r.data.assign(8, 0);
    r.data[0] = t->mode == TrackMode::Mode1 ? 1 : 2;
    PutAddress(&r.data[4], lba, msf);
}

}  // namespace disclib::vdrive
