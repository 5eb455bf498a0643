// The recorder's CD mastering writes: cue sheets (Session-At-Once, Disc-At-Once with PQ, the
// lead-in's CD-Text) and raw P-W sectors checked as the disc must carry them.
#include "disclib/virtual/recorder_internal.h"

#include <fcntl.h>
#include <linux/falloc.h>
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

// Cue-sheet writing: from the first pregap on, block after block, up to the lead-out, each
// block as large as its track's data form says (2352 bytes of samples, 2048 of Mode 1 data). A
// WRITE may run on from one track into the next. Each track gets a file of its own: an audio
// track's from its pregap on (the host sends the pregap's samples, which may be the end of the
// track before, as wodim lays them out), a data track's from index 1.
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
    if (lba != cue_.next) {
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
    const auto trackAt = [&](int32_t at) -> const CueTrack& {
        size_t i = cue_.current;
        while (at >= cue_.tracks[i].end) {
            ++i;
        }
        return cue_.tracks[i];
    };
    const int32_t last = lba + static_cast<int32_t>(count);
    size_t bytes = 0;
    for (int32_t at = lba; at < last;) {
        const CueTrack& t = trackAt(at);
        const int32_t to = std::min(last, t.end);
        bytes += size_t(to - at) * t.BlockBytes();
        at = to;
    }
    if (!r.Room(bytes)) {
        return;
    }
    int32_t good = last;
    for (int32_t b : drive_.faults.writeErrors) {
        if (b >= lba && b < good) {
            good = b;
        }
    }
    size_t pos = 0;
    for (int32_t at = lba; at < good;) {
        if (at >= cue_.tracks[cue_.current].end) {
            if (!FinishCueTrack(r)) {
                return;
            }
            ++cue_.current;
        }
        const CueTrack& t = cue_.tracks[cue_.current];
        if (!track_.open) {
            if (!StartTrack(t.KeptFrom(), r, t.end)) {
                return;
            }
            track_.blockBytes = t.BlockBytes();
            track_.mode = t.audio ? TrackMode::Audio : TrackMode::Mode1;
            track_.flags = t.flags;
            track_.pregapStart = t.pregapStart;
            track_.next = at;
        }
        const int32_t to = std::min(good, t.end);
        const int32_t from = std::max(at, t.KeptFrom());
        if (!track_.test && to > from &&
            !StoreHostBlocks(from, static_cast<uint32_t>(to - from),
                             pos + size_t(from - at) * t.BlockBytes(), r)) {
            return;
        }
        pos += size_t(to - at) * t.BlockBytes();
        track_.next = to;
        cue_.next = to;
        at = to;
    }
    if (good < last) {
        r.FailAt(kWriteError, static_cast<uint32_t>(good));
        return;
    }
    Pace(r, lba, count, WritingSpeed(), true);
}

bool VirtualRecorder::FinishCueTrack(Reply& r) {
    const CueTrack& c = cue_.tracks[cue_.current];
    if (track_.test) {
        DropOpenTrack();
        return true;
    }
    if (!FlushPending(r)) {
        return false;
    }
    Track t;
    t.number = c.number;
    t.mode = c.audio ? TrackMode::Audio : TrackMode::Mode1;
    t.flags = c.flags;
    t.pregapStart = c.pregapStart;
    t.start = c.start;
    t.end = c.end;
    t.isrc = c.isrc;
    t.indexes = c.indexes;
    if (c.KeptFrom() > c.pregapStart) {
        t.extents.push_back(Extent{c.pregapStart, c.KeptFrom() - c.pregapStart, "", 0, 0});
    }
    t.extents.push_back(Extent{c.KeptFrom(), c.end - c.KeptFrom(), track_.file, 0,
                               c.BlockBytes()});
    cue_.done.push_back(std::move(t));
    cue_.doneFiles.push_back(std::move(track_.out));
    ReleaseRecordedTrack();  // its file is the session's now
    return true;
}

void VirtualRecorder::DropCueWrite() {
    for (size_t i = 0; i < cue_.doneFiles.size() && i < cue_.done.size(); ++i) {
        storage_->DiscardTrackFile(cue_.done[i].extents.back().file);
    }
    cue_ = CueLayout{};
}

// The end of a cue-sheet write: the drive writes lead-in and lead-out and the session is on
// the disc, which stays open for a next session only when page 05h allowed one.
void VirtualRecorder::EndCueSession(Reply& r) {
    if (!track_.open) {
        return;  // nothing written yet
    }
    if (cue_.next != cue_.leadOut) {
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
    const bool test = track_.test;
    if (!test && drive_.faults.closeFails) {
        r.Fail(kSessionFixationError);
        return;
    }
    if (!FinishCueTrack(r)) {
        return;
    }
    if (test) {
        DropCueWrite();  // simulated: nothing recorded
        cueText_ = LeadInText{};
        return;
    }
    if (CommitCueSession(cue_.leadOut, std::move(text), cue_.catalog, r)) {
        cueText_ = LeadInText{};
    }
}

// The session the written tracks make, closed by the drive's lead-in and lead-out; the disc
// stays open for a next session only when page 05h allowed one. No fdatasync of the tracks'
// files: see CloseOpenTrack.
bool VirtualRecorder::CommitCueSession(int32_t leadOut, std::optional<DiscCdText> text,
                                       std::string catalog, Reply& r) {
    Disc disc = *drive_.disc;
    disc.unfinishedTrack.reset();
    Session session;
    session.leadOut = leadOut;
    session.tracks = cue_.done;
    disc.sessions.push_back(std::move(session));
    disc.cdText = std::move(text);
    disc.catalog = std::move(catalog);
    const bool another = params_.multiSession == 3;
    disc.state =
        another && disc.NextWritable() < disc.capacity ? DiscState::Appendable : DiscState::Closed;
    if (!Commit(std::move(disc), r)) {
        return false;
    }
    cue_ = CueLayout{};  // the files are the disc's now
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
    out.packs.clear();
    for (const cd::CdTextPack& pack : packs) {
        out.packs.insert(out.packs.end(), pack.begin(), pack.end());
    }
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
// lead-in's Q gives the table of contents; the program area's Q where each track's pregap and
// further indexes begin, its ISRC and the catalogue number. An audio track's samples (from its
// pregap on) and a data track's user data (from index 1) are kept; the rest is checked and
// dropped.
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
        DropCueWrite();
        track_ = OpenTrack{};
        track_.test = params_.test;
    }
    uint32_t good = count;
    for (int32_t b : drive_.faults.writeErrors) {
        if (b >= lba && int64_t{b} < int64_t{lba} + count) {
            good = std::min(good, static_cast<uint32_t>(b - lba));
        }
    }
    // Every good block is checked before the program area's data among them is kept: a
    // refused command leaves the write as it stood before it.
    const RawWrite before = raw_;
    const uint32_t passed = TakeStaged(lba, count, r.buffer);
    std::vector<int> tracks(good, 0);
    for (uint32_t i = 0; i < good; ++i) {
        if (!CheckRawBlock(lba + static_cast<int32_t>(i), r.buffer.data() + size_t{i} * kBytes,
                           i < passed, tracks[i], r)) {
            raw_ = before;
            return;
        }
    }
    // From its first block on the lead-in is on the disc: it is no longer blank.
    if (good > 0 && !track_.test && !MarkUnfinished(0, r)) {
        raw_ = before;
        return;
    }
    const int32_t firstProgram = std::max(lba, -cd::RawLayout::kPregapBlocks);
    const int32_t endProgram = std::min(lba + static_cast<int32_t>(good), raw_.leadOut);
    if (firstProgram < endProgram && !track_.test &&
        !StoreRawBlocks(lba, firstProgram, endProgram, tracks, r)) {
        return;
    }
    raw_.next = lba + static_cast<int32_t>(good);
    if (good < count) {
        r.FailAt(kWriteError, static_cast<uint32_t>(raw_.next));
        return;
    }
    Pace(r, lba, count, WritingSpeed(), true);
}

// Keeps the program area's blocks [from, to) of a raw WRITE that starts at `lba`, each in the
// file of its track (`tracks`, by the WRITE's blocks): an audio track's samples as given, a
// data track's user data unscrambled. A track ends where the next one's first block comes.
bool VirtualRecorder::StoreRawBlocks(int32_t lba, int32_t from, int32_t to,
                                     const std::vector<int>& tracks, Reply& r) {
    constexpr size_t kBytes = mmc::wp::kRawPwBlockBytes;
    if (cue_.tracks.empty()) {
        // The layout the lead-in gave; pregaps and ends are learned as the blocks come.
        for (int n = 1; n <= raw_.last; ++n) {
            const RawTrack& t = raw_.tracks[size_t(n - 1)];
            CueTrack c;
            c.number = n;
            c.audio = (t.control & 0x04) == 0;
            c.flags = t.control & 0x0B;
            c.start = t.start;
            c.pregapStart = n == 1 ? -cd::RawLayout::kPregapBlocks : t.start;
            c.end = n < raw_.last ? raw_.tracks[size_t(n)].start : raw_.leadOut;
            cue_.tracks.push_back(c);
        }
        cue_.pregapStart = -cd::RawLayout::kPregapBlocks;
        cue_.start = 0;
        cue_.leadOut = raw_.leadOut;
    }
    const std::span<const uint8_t, cd::kScrambledBytes> table = cd::ScrambleTable();
    constexpr size_t kUserInTable = cd::kUserOffset - cd::kHeaderOffset;
    for (int32_t b = from; b < to;) {
        const auto k = static_cast<size_t>(tracks[size_t(b - lba)] - 1);
        if (k != cue_.current) {
            // The first block of the next track: the one before ends there.
            cue_.tracks[cue_.current].end = b;
            if (track_.open && !FinishCueTrack(r)) {
                return false;
            }
            cue_.current = k;
            cue_.tracks[k].pregapStart = b;
        }
        CueTrack& t = cue_.tracks[k];
        t.isrc = raw_.tracks[k].isrc;
        t.indexes = raw_.tracks[k].indexes;
        int32_t e = b;
        while (e < to && static_cast<size_t>(tracks[size_t(e - lba)] - 1) == k) {
            ++e;
        }
        if (!track_.open) {
            if (!StartTrack(t.KeptFrom(), r, t.end)) {
                return false;
            }
            track_.blockBytes = t.BlockBytes();
            track_.mode = t.audio ? TrackMode::Audio : TrackMode::Mode1;
            track_.flags = t.flags;
            track_.pregapStart = t.pregapStart;
        }
        const int32_t keep = std::max(b, t.KeptFrom());
        if (keep < e) {
            const auto n = static_cast<size_t>(e - keep);
            const uint8_t* first = r.buffer.data() + size_t(keep - lba) * kBytes;
            if (t.audio) {
                // Samples are not scrambled: the main channel is kept as given.
                if (!StoreBlocks(keep, Pieces<const uint8_t>{first, 2352, kBytes, n}, r)) {
                    return false;
                }
            } else {
                // The user data as it reads back: unscrambled.
                // Eight bytes at a time: the buffers may not overlap, but the compiler cannot
                // know it, and a byte at a time costs as much as the sector's checks.
                std::vector<uint8_t> user(n * 2048);
                for (size_t i = 0; i < n; ++i) {
                    const uint8_t* in = first + i * kBytes + cd::kUserOffset;
                    uint8_t* out = user.data() + i * 2048;
                    for (size_t j = 0; j < 2048; j += 8) {
                        uint64_t data = 0;
                        uint64_t key = 0;
                        std::memcpy(&data, in + j, 8);
                        std::memcpy(&key, table.data() + kUserInTable + j, 8);
                        data ^= key;
                        std::memcpy(out + j, &data, 8);
                    }
                }
                if (!StoreBlocks(keep, Pieces<const uint8_t>{user.data(), 2048, 2048, n}, r)) {
                    return false;
                }
            }
        }
        track_.next = e;
        b = e;
    }
    return true;
}

// The main channel of a raw block of a data track: a scrambled Mode 1 sector of its own
// address (sync, header, EDC, ECC after unscrambling; an unscrambled one would be recorded as
// noise). The lead-in's main channel is recorded as given: drives do not look at it.
bool VirtualRecorder::RawSectorGood(int32_t lba, const uint8_t* block) {
    if (lba < -cd::RawLayout::kPregapBlocks) {
        return true;
    }
    std::array<uint8_t, cd::kRawSectorSize> sector;
    std::memcpy(sector.data(), block, sector.size());
    cd::ScrambleSector(sector);
    return cd::CheckMode1SectorAt(sector, lba) == cd::SectorCheck::kOk;
}

namespace {

uint8_t FromBcd(uint8_t v) {
    return static_cast<uint8_t>((v >> 4) * 10 + (v & 0x0F));
}

bool ValidBcd(uint8_t v) {
    return (v >> 4) <= 9 && (v & 0x0F) <= 9;
}

// Frames of a BCD MSF time; -1 when it is not one.
int64_t BcdFrames(const uint8_t* m) {
    if (!ValidBcd(m[0]) || !ValidBcd(m[1]) || !ValidBcd(m[2]) || FromBcd(m[1]) > 59 ||
        FromBcd(m[2]) > 74) {
        return -1;
    }
    return int64_t{FromBcd(m[0])} * 4500 + FromBcd(m[1]) * 75 + FromBcd(m[2]);
}

// The catalogue number of an ADR 2 Q (13 digits, then zeros, then AFRAME), or the ISRC of an
// ADR 3 Q (five six-bit characters, two zero bits, seven digits, four zero bits, AFRAME); empty
// when the Q holds no valid code or its AFRAME is not the block's.
std::string CodeOfQ(std::span<const uint8_t, cd::kQSize> q, int32_t lba) {
    uint64_t bits = 0;
    for (size_t i = 1; i <= 8; ++i) {
        bits = bits << 8 | q[i];
    }
    if (q[9] != cd::ToBcd(static_cast<unsigned>((lba + 150) % 75))) {
        return {};
    }
    std::string code;
    if ((q[0] & 0x0F) == 2) {
        if ((bits & 0xFFF) != 0) {
            return {};
        }
        for (int i = 0; i < 13; ++i) {
            const auto digit = static_cast<unsigned>((bits >> (60 - 4 * i)) & 0x0F);
            if (digit > 9) {
                return {};
            }
            code += static_cast<char>('0' + digit);
        }
        return code;
    }
    if ((bits & 0x30000000F) != 0) {
        return {};
    }
    for (int i = 0; i < 5; ++i) {
        const auto c = static_cast<unsigned>((bits >> (58 - 6 * i)) & 0x3F);
        if (!(c <= 9 || (c >= 0x11 && c <= 0x2A))) {
            return {};
        }
        code += static_cast<char>('0' + c);
    }
    for (int i = 0; i < 7; ++i) {
        const auto digit = static_cast<unsigned>((bits >> (28 - 4 * i)) & 0x0F);
        if (digit > 9) {
            return {};
        }
        code += static_cast<char>('0' + digit);
    }
    return code;
}

}  // namespace

// The lead-in's table of contents is whole: tracks from 1 up to the last, each with its start,
// ascending from 00:02:00, and the lead-out after them.
bool VirtualRecorder::RawWrite::TocComplete() const {
    if (first != 1 || last < first || leadOut < 0 || tracks.size() < size_t(last)) {
        return false;
    }
    int32_t after = -1;
    for (int n = 1; n <= last; ++n) {
        const RawTrack& t = tracks[size_t(n - 1)];
        if (t.number != n || t.start <= after) {
            return false;
        }
        after = t.start;
    }
    return after < leadOut;
}

// One raw block: the sector of a data track (unless staging found it good), P, Q with its CRC,
// and R-W. In the lead-in Q carries the table of contents, with the lead-in's running time;
// from the pregap on Q tells each block's track, index and times (or the catalogue number or
// an ISRC), agreeing with the table of contents, P is set in the first track's pregap and R-W
// are clear.
bool VirtualRecorder::CheckRawBlock(int32_t lba, const uint8_t* block, bool sectorPassed,
                                    int& track, Reply& r) {
    const auto bad = [&] {
        r.FailAt(senses::kInvalidFieldInParameters, static_cast<uint32_t>(lba));
        return false;
    };
    track = 0;
    const std::span<const uint8_t, cd::kSubchannelSize> sub(block + cd::kRawSectorSize,
                                                           cd::kSubchannelSize);
    if (lba < -cd::RawLayout::kPregapBlocks) {
        return CheckRawLeadIn(lba, sub, r);
    }
    // From the pregap on: the lead-in must have given the whole table of contents.
    if (!raw_.TocComplete()) {
        return bad();
    }
    bool p = false;
    std::array<uint8_t, cd::kQSize> q{};
    std::array<uint8_t, cd::kRwSize> rw{};
    const bool steadyP = cd::UnpackSubchannel(sub, p, q, rw);
    // After the first pause P only marks, and burning programs differ on it (cdrdao keeps it on
    // in a track's first block, wodim off for the lead-out's first two seconds): a drive records
    // it as given. R-W carry nothing in the program area and the lead-out.
    if (!cd::CheckQCrc(q) || (lba < 0 && (!steadyP || !p)) ||
        std::any_of(rw.begin(), rw.end(), [](uint8_t v) { return v != 0; })) {
        return bad();
    }
    bool data = false;
    if (lba >= raw_.leadOut) {
        // The lead-out: after the last track's index 1, ADR 1 of track AAh with its times, or
        // the catalogue number.
        const RawTrack& last = raw_.tracks[size_t(raw_.last - 1)];
        if (raw_.track != raw_.last || raw_.index < 1) {
            return bad();
        }
        if ((q[0] & 0x0F) == 2) {
            if (CodeOfQ(q, lba) != raw_.catalog || raw_.catalog.empty()) {
                return bad();
            }
        } else if (q[0] != (last.control << 4 | 0x01) || q[1] != 0xAA || q[2] != 0x01 ||
                   BcdFrames(&q[3]) != lba - raw_.leadOut || BcdFrames(&q[7]) != lba + 150) {
            return bad();
        }
        data = (last.control & 0x04) != 0;
    } else {
        if (!CheckRawProgramQ(lba, q)) {
            return bad();
        }
        track = raw_.track;
        data = (raw_.tracks[size_t(track - 1)].control & 0x04) != 0;
    }
    if (data && !sectorPassed && !RawSectorGood(lba, block)) {
        return bad();
    }
    return true;
}

// Q of a program-area block of a raw write, as the disc must carry it. ADR 1: the track the
// table of contents puts there (or the next one in its pause, index 0), with its CONTROL, the
// index rising by at most one, the relative time counting down in the pause (to 00:00:00 as
// wodim and pressed discs have it, or to 00:00:01 as cdrdao writes it) and up from index 1,
// the absolute time the block's. ADR 2 and 3: a catalogue number and an ISRC the same wherever
// they come, the ISRC the track's before it. Updates the position, the pregaps, indexes and
// codes learned.
bool VirtualRecorder::CheckRawProgramQ(int32_t lba, std::span<const uint8_t, cd::kQSize> q) {
    const uint8_t adr = q[0] & 0x0F;
    if (adr == 2 || adr == 3) {
        const std::string code = CodeOfQ(q, lba);
        if (raw_.track == 0) {
            raw_.track = 1;  // the first block: track 1's pause
        }
        // An ISRC in a pause may be the track before's (wodim writes the next track's pause
        // with the track it ends) or the next one's: taken as a valid code, it names neither.
        if (adr == 3 && raw_.index == 0) {
            return !code.empty();
        }
        RawTrack& t = raw_.tracks[size_t(raw_.track - 1)];
        std::string& kept = adr == 2 ? raw_.catalog : t.isrc;
        // Their CONTROL is the writer's: wodim leaves it 0 whatever the track.
        if (code.empty() || (!kept.empty() && kept != code)) {
            return false;
        }
        kept = code;
        return true;
    }
    // Byte 6 is zero on a pressed disc; wodim leaves there what its last ADR 2 Q had, and
    // drives record it as given (readers do not look at it).
    if (adr != 1 || !ValidBcd(q[1]) || !ValidBcd(q[2])) {
        return false;
    }
    const int number = FromBcd(q[1]);
    const int index = FromBcd(q[2]);
    if (number < 1 || number > raw_.last) {
        return false;
    }
    RawTrack& t = raw_.tracks[size_t(number - 1)];
    const int64_t relative = BcdFrames(&q[3]);
    const bool pause = lba < t.start;
    const bool times =
        BcdFrames(&q[7]) == lba + 150 &&
        (pause ? index == 0 && (relative == t.start - lba - 1 || relative == t.start - lba)
               : index >= 1 && relative == lba - t.start);
    if ((q[0] >> 4) != t.control || !times) {
        return false;
    }
    if (number == raw_.track) {
        if (index != raw_.index && index != raw_.index + 1) {
            return false;
        }
        if (index >= 2 && index == raw_.index + 1) {
            t.indexes.push_back(lba);
        }
    } else {
        // The next track, from its pause or its index 1, once the one before reached index 1
        // (the first from its pause at 00:00:00).
        const bool next = raw_.track == 0 ? number == 1 && lba == -cd::RawLayout::kPregapBlocks
                                          : number == raw_.track + 1 && raw_.index >= 1;
        if (!next || index > 1) {
            return false;
        }
        t.pregapStart = lba;
    }
    raw_.track = number;
    raw_.index = index;
    return true;
}

// A lead-in block: ADR 1, TNO 00, the running time, then one entry of the table of contents
// (A0 the first track 1 of a CD-DA or CD-ROM disc, A1 the last track, A2 the lead-out, or a
// track's start with its CONTROL), the same wherever it repeats; R-W CD-Text packs or nothing.
bool VirtualRecorder::CheckRawLeadIn(int32_t lba, std::span<const uint8_t, cd::kSubchannelSize> sub,
                                     Reply& r) {
    const auto bad = [&] {
        r.FailAt(senses::kInvalidFieldInParameters, static_cast<uint32_t>(lba));
        return false;
    };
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
    // The running time counts up a frame a block. Where it starts is the host's: wodim starts
    // it at the lead-in's own address (the ATIP's time), cdrdao at 00:00:00; drives record it
    // as given.
    const int64_t time = BcdFrames(&q[3]);
    if (time < 0) {
        return bad();
    }
    if (lba == kLeadInStart) {
        raw_.leadInTime = time;
    }
    const uint8_t control = q[0] >> 4;
    const bool header = (q[0] & 0x0F) == 0x01 && q[1] == 0x00 &&
                        time == raw_.leadInTime + (lba - kLeadInStart) && q[6] == 0 && !p;
    if (!header) {
        return bad();
    }
    const auto same = [](int& kept, int value) {
        const bool fits = kept == 0 || kept == value;
        kept = value;
        return fits;
    };
    const int64_t at = BcdFrames(&q[7]);
    switch (q[2]) {
        case 0xA0:  // the first track, 1, of a CD-DA or CD-ROM disc
            if (q[7] != 0x01 || q[8] != 0x00 || q[9] != 0x00 || !same(raw_.first, 1)) {
                return bad();
            }
            break;
        case 0xA1: {  // the last track
            const int last = ValidBcd(q[7]) ? FromBcd(q[7]) : 0;
            if (last < 1 || q[8] != 0x00 || q[9] != 0x00 || !same(raw_.last, last) ||
                raw_.tracks.size() > size_t(last)) {
                return bad();
            }
            break;
        }
        case 0xA2: {  // the lead-out, the same in every entry, after the tracks
            const int32_t leadOut = at < 0 ? -1 : static_cast<int32_t>(at - 150);
            if (leadOut <= 0 || leadOut > drive_.disc->capacity ||
                (raw_.leadOut >= 0 && leadOut != raw_.leadOut) ||
                (!raw_.tracks.empty() && raw_.tracks.back().start >= leadOut)) {
                return bad();
            }
            raw_.leadOut = leadOut;
            break;
        }
        default: {  // a track: track 1 at 00:02:00, each the same wherever it repeats
            const int number = ValidBcd(q[2]) ? FromBcd(q[2]) : 0;
            const int32_t start = at < 0 ? -1 : static_cast<int32_t>(at - 150);
            if (number < 1 || (raw_.last > 0 && number > raw_.last) || start < 0 ||
                (number == 1) != (start == 0) || (raw_.leadOut >= 0 && start >= raw_.leadOut)) {
                return bad();
            }
            if (raw_.tracks.size() < size_t(number)) {
                raw_.tracks.resize(size_t(number));
            }
            RawTrack& t = raw_.tracks[size_t(number - 1)];
            if (t.number != 0 && (t.start != start || t.control != control)) {
                return bad();
            }
            t.number = number;
            t.start = start;
            t.control = control;
            t.pregapStart = start;
            break;
        }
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
    if (track_.test) {
        DropOpenTrack();  // simulated: nothing recorded
        DropCueWrite();
        raw_ = RawWrite{};
        return;
    }
    if (!track_.open || cue_.tracks.empty()) {
        r.Fail(kCommandSequenceError);
        return;
    }
    if (drive_.faults.closeFails) {
        r.Fail(kSessionFixationError);
        return;
    }
    CueTrack& t = cue_.tracks[cue_.current];
    t.end = raw_.leadOut;
    t.isrc = raw_.tracks[cue_.current].isrc;
    t.indexes = raw_.tracks[cue_.current].indexes;
    if (FinishCueTrack(r) && CommitCueSession(raw_.leadOut, std::move(text), raw_.catalog, r)) {
        raw_ = RawWrite{};
    }
}

// Takes the cue sheet of a session on a blank CD: a lead-in entry first, then the tracks from
// 1 on, each with an optional index 0 (its pregap), index 1 and further indexes, every entry of
// a track of its one data form (00h, samples from the host, for audio; 10h, Mode 1 user data,
// for data), the first at 00:00:00 (-150); a lead-out entry last; addresses ascending. The
// catalogue number (ADR 2) and the ISRCs (ADR 3) go into the disc's Q, as do the indexes.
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
    // 99 tracks of up to 100 indexes and their ISRCs are far fewer than 65536 entries.
    if (length == 0 || length > 0xFFFF * cue::kEntryBytes) {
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
        uint8_t control, track, index, form;
        int32_t lba;
    };
    std::vector<Entry> entries;
    std::string catalog;
    std::vector<std::pair<int, std::string>> isrcs;  // by track number
    bool ok = true;
    for (uint32_t at = 0; ok && at < length; at += cue::kEntryBytes) {
        const uint8_t* e = &r.buffer[at];
        const uint8_t adr = e[0] & 0x0F;
        if (adr == 2 || adr == 3) {
            // The catalogue number (ADR 2: 13 digits in bytes 1-7 of two entries, the last
            // byte zero) or a track's ISRC (ADR 3: the track in byte 1, 12 characters in bytes
            // 2-7 of two entries), each in a pair of entries running.
            const uint8_t* f = e + cue::kEntryBytes;
            ok = at + 2 * cue::kEntryBytes <= length && f[0] == e[0];
            if (ok && adr == 2) {
                catalog.assign(reinterpret_cast<const char*>(e + 1), 7);
                catalog.append(reinterpret_cast<const char*>(f + 1), 6);
                ok = f[7] == 0 && CatalogFits(catalog);
            } else if (ok) {
                std::string isrc(reinterpret_cast<const char*>(e + 2), 6);
                isrc.append(reinterpret_cast<const char*>(f + 2), 6);
                ok = f[1] == e[1] && e[1] >= 1 && e[1] <= 99 && IsrcFits(isrc);
                isrcs.emplace_back(e[1], std::move(isrc));
            }
            at += cue::kEntryBytes;
            continue;
        }
        // ADR 1, SCMS clear or set, a valid MSF address.
        ok = adr == 1 && (e[4] & 0x7F) == 0 && e[5] < 100 && e[6] < 60 && e[7] < 75;
        entries.push_back({static_cast<uint8_t>(e[0] >> 4), e[1], e[2], e[3],
                           MsfToLba(e[5], e[6], e[7])});
    }
    const auto leadForm = [](uint8_t form) {
        return form == 0x00 || form == 0x01 || form == cue::kDataFormMode1Generated ||
               form == cue::kDataFormMode1;
    };
    ok = ok && entries.size() >= 3;
    bool leadInText = false;
    if (ok) {
        const Entry& in = entries.front();
        const Entry& out = entries.back();
        // The lead-in's R-W may come from the host (CD-Text); nothing else of the sub-channel.
        // Only a drive that writes R-W takes it from the host.
        leadInText = (in.form & 0xC0) == cue::kSubchannelFromHost;
        ok = !leadInText || drive_.writeModes.rw;
        ok = ok && in.track == 0 && in.index == 0 &&
             leadForm(static_cast<uint8_t>(in.form & ~cue::kSubchannelFromHost)) &&
             in.lba == -150 && out.track == cue::kLeadOutTrack && out.index == 1 &&
             leadForm(out.form);
    }
    std::vector<CueTrack> tracks;
    int lastIndex = 0;
    for (size_t i = 1; ok && i + 1 < entries.size(); ++i) {
        const Entry& e = entries[i];
        const bool data = (e.control & 0x04) != 0;
        ok = e.lba >= entries[i - 1].lba && e.form == (data ? cue::kDataFormMode1 : 0x00);
        if (!ok) {
            break;
        }
        if (tracks.empty() || e.track != tracks.back().number) {
            // A new track: the next number, from its index 0 or 1; the one before has index 1.
            ok = e.track == (tracks.empty() ? 1 : tracks.back().number + 1) && e.index <= 1 &&
                 (tracks.empty() || lastIndex >= 1) && (!tracks.empty() || e.lba == -150);
            CueTrack t;
            t.number = e.track;
            t.audio = !data;
            t.flags = e.control & 0x0B;
            t.pregapStart = e.lba;
            t.start = e.lba;
            tracks.push_back(t);
        } else {
            // Further indexes of the track, one after another, its data form and CONTROL kept;
            // those past 1 are recorded in Q and take at least a block each.
            CueTrack& t = tracks.back();
            ok = e.index == lastIndex + 1 && t.audio == !data && t.flags == (e.control & 0x0B);
            if (ok && e.index > 1) {
                ok = e.lba > entries[i - 1].lba;
                t.indexes.push_back(e.lba);
            }
        }
        if (ok && e.index == 1) {
            tracks.back().start = e.lba;
        }
        lastIndex = e.index;
    }
    ok = ok && !tracks.empty() && lastIndex >= 1;
    const int32_t leadOut = ok ? entries.back().lba : 0;
    for (size_t i = 0; ok && i < tracks.size(); ++i) {
        const bool lastTrack = i + 1 == tracks.size();
        tracks[i].end = lastTrack ? leadOut : tracks[i + 1].pregapStart;
        // Every track is at least 4 seconds long up to the next one's index 1 (drives refuse a
        // shorter one in the sheet); the next one's pregap may take the end of it, as wodim
        // lays audio tracks out.
        ok = (lastTrack ? leadOut : tracks[i + 1].start) - tracks[i].start >= kCdMinTrackBlocks &&
             tracks[i].end > tracks[i].start &&
             (tracks[i].indexes.empty() || tracks[i].indexes.back() < tracks[i].end);
    }
    // Each ISRC names a track of the sheet, once.
    for (auto& [number, isrc] : isrcs) {
        CueTrack* t = nullptr;
        for (CueTrack& c : tracks) {
            t = c.number == number ? &c : t;
        }
        ok = ok && t != nullptr && t->isrc.empty();
        if (ok) {
            t->isrc = std::move(isrc);
        }
    }
    ok = ok && leadOut <= drive_.disc->capacity;
    if (!ok) {
        r.Fail(senses::kInvalidFieldInParameters);
        return;
    }
    DropCueWrite();
    cue_.valid = true;
    cue_.pregapStart = tracks.front().pregapStart;
    cue_.start = tracks.front().start;
    cue_.leadOut = leadOut;
    cue_.leadInText = leadInText;
    cue_.catalog = std::move(catalog);
    cue_.textNext = kLeadInStart;
    cue_.next = cue_.pregapStart;
    cue_.tracks = std::move(tracks);
    cueText_ = LeadInText{};
}

}  // namespace disclib::vdrive
