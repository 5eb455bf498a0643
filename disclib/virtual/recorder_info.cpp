// What the recorder says of itself and its disc: identity, features and profiles, disc and
// track information, mode pages, performance and speeds.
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

void VirtualRecorder::Inquiry(const Cdb& cdb, Reply& r) {
    r.allocation = Be16(&cdb.bytes[3]);
    const bool evpd = (cdb.bytes[1] & 0x01) != 0;
    const uint8_t page = cdb.bytes[2];
    if (evpd && !drive_.vpdPages.empty()) {
        // A captured drive's own pages, and no others.
        for (const std::vector<uint8_t>& p : drive_.vpdPages) {
            if (p[1] == page) {
                r.data = p;
                return;
            }
        }
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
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
    if (!drive_.inquiry.empty()) {
        r.data = drive_.inquiry;  // a captured drive's, its identity put in below
    } else {
        r.data.assign(96, 0);
        r.data[0] = 0x05;  // CD/DVD device
        r.data[1] = 0x80;  // removable
        r.data[2] = 0x05;
        r.data[3] = 0x02;
        r.data[4] = 96 - 5;
    }
    auto put = [&](size_t at, size_t width, const std::string& text) {
        for (size_t i = 0; i < width; ++i) {
            r.data[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
        }
    };
    put(8, 8, drive_.vendor);
    put(16, 16, drive_.product);
    put(32, 4, drive_.revision);
}

namespace {

// What one GET CONFIGURATION answer depends on besides the feature itself.
struct FeatureContext {
    const Drive& drive;
    const MediumInfo* current;  // null without a disc
    bool removalPrevented;
    bool blank = false;  // the disc in holds nothing yet

    bool WritesAny(std::span<const char* const> keys) const {
        return std::any_of(keys.begin(), keys.end(), [&](const char* k) {
            return k != nullptr && drive.Writes(FindMedium(k));
        });
    }
    bool CurrentIsAny(std::span<const char* const> keys) const {
        return current != nullptr && std::any_of(keys.begin(), keys.end(), [&](const char* k) {
                   return k != nullptr && FindMedium(k) == current;
               });
    }
    bool ReadsFamily(Family f) const {
        return std::any_of(drive.reads.begin(), drive.reads.end(),
                           [f](const MediumInfo* m) { return m->family == f; });
    }
    bool WritableCd() const {
        return current != nullptr && current->family == Family::Cd && current->recordable &&
               drive.Writes(current);
    }
};

// Which drives have a feature.
enum class Has : uint8_t {
    Always,
    ReadsFamily,   // the drive reads some medium of `family`
    WritesFamily,  // it writes some medium of `family`
    WritesMedia,   // it writes one of `media`
    CdTao,         // it writes CD in Track-At-Once
    CdMastering,   // it writes CD in Session-At-Once or raw
    Incremental,   // it writes one of `media` or, with packet writing, CD
};
// When a feature is current.
enum class Now : uint8_t {
    Always,
    AnyMedium,    // a disc is in
    Family,       // the disc is of `family`
    Media,        // the disc is one of `media`
    WritableCd,   // the disc is a CD the drive can write
    Incremental,  // the disc is one of `media`, or a CD the drive writes in packets
    Formattable,  // the disc is one of `media` and FORMAT UNIT takes it as it is
    PseudoOverwrite,  // a BD-R in pseudo-overwrite
};

struct FeatureRow;
using FeaturePayload = std::vector<uint8_t> (*)(const FeatureRow&, const FeatureContext&);

struct FeatureRow {
    uint16_t code;
    uint8_t version;
    Has has;
    Now now;
    Family family;
    std::array<const char*, 6> media;
    std::vector<uint8_t> data;       // the feature's additional data...
    FeaturePayload build = nullptr;  // ...unless it depends on the drive or its state
};

// Profiles, newest kinds first as drives list them, the disc's marked current.
std::vector<uint8_t> ProfileList(const FeatureRow&, const FeatureContext& c) {
    if (c.drive.profiles) {
        // The drive's own list, as it gives it.
        std::vector<uint8_t> list;
        for (uint16_t profile : *c.drive.profiles) {
            list.push_back(static_cast<uint8_t>(profile >> 8));
            list.push_back(static_cast<uint8_t>(profile));
            list.push_back(c.current != nullptr && c.current->profile == profile ? 0x01 : 0x00);
            list.push_back(0);
        }
        return list;
    }
    std::vector<const MediumInfo*> media = c.drive.reads;
    for (const MediumInfo* m : c.drive.writes) {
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
        list.push_back(m == c.current ? 0x01 : 0x00);
        list.push_back(0);
    }
    return list;
}

// Tray loading mechanism, eject, and the prevent state.
std::vector<uint8_t> RemovableMedium(const FeatureRow&, const FeatureContext& c) {
    return {static_cast<uint8_t>(0x29 | (c.removalPrevented ? 0x04 : 0)), 0, 0, 0};
}

// The DVD+ features carry a write bit: set when the drive writes their medium.
std::vector<uint8_t> WriteBit(const FeatureRow& row, const FeatureContext& c) {
    return {static_cast<uint8_t>(c.WritesAny(row.media) ? 0x01 : 0x00), 0, 0, 0};
}

// BUF, test write, CD-RW; R-W subchannel writing (bit 0) and raw R-W (bit 4) where the
// drive writes raw.
std::vector<uint8_t> CdTrackAtOnce(const FeatureRow&, const FeatureContext& c) {
    const WriteModes& m = c.drive.writeModes;
    const uint8_t rw = static_cast<uint8_t>(m.rw ? (0x01 | (m.raw ? 0x10 : 0)) : 0);
    return {static_cast<uint8_t>(0x40 | 0x04 | 0x02 | rw), 0, 0x00, 0x7F};
}

// BUF, test write, CD-RW, and the write types the drive takes; the largest cue sheet.
std::vector<uint8_t> CdMastering(const FeatureRow&, const FeatureContext& c) {
    const WriteModes& m = c.drive.writeModes;
    const uint8_t bits = static_cast<uint8_t>(
        0x40 | 0x04 | 0x02 | (m.rw ? mmc::mastering::kRw : 0) | (m.sao ? mmc::mastering::kSao : 0) |
        (m.raw || m.rawR16 || m.rawR96p ? mmc::mastering::kRaw : 0));
    return {bits, 0x00, 0xFF, 0xFF};
}

// Incremental streaming writing: on DVD-R media data block type 10h (Mode 1) and one link size
// of 16; on CD, written in packets, Mode 1 and Mode 2 Form 1 blocks and the CD's link of 7.
std::vector<uint8_t> IncrementalStreaming(const FeatureRow& row, const FeatureContext& c) {
    const bool cd =
        c.drive.writeModes.packet &&
        (c.current != nullptr ? c.current->family == Family::Cd : !c.WritesAny(row.media));
    if (cd) {
        return {0x05, 0x00, 0, 1, 0x07, 0, 0, 0};
    }
    return {0x00, 0x01, 0, 1, 0x10, 0, 0, 0};
}

// BUF, test write, DVD-RW, and dual layer where the drive writes DVD-R DL.
std::vector<uint8_t> DvdRWrite(const FeatureRow&, const FeatureContext& c) {
    const bool dl = c.drive.Writes(FindMedium("dvd-r-dl"));
    return {static_cast<uint8_t>(0x40 | 0x04 | 0x02 | (dl ? 0x08 : 0)), 0, 0, 0};
}

// Every feature the recorder knows, in the order of their codes, as GET CONFIGURATION lists
// them.
const std::vector<FeatureRow>& Features() {
    namespace f = mmc::feature;
    static const std::vector<FeatureRow> rows = {
        {f::kProfileList, 0, Has::Always, Now::Always, {}, {}, {}, ProfileList},
        {f::kCore, 2, Has::Always, Now::Always, {}, {}, {0, 0, 0, 2, 0x01, 0, 0, 0}},
        {f::kRemovableMedium, 2, Has::Always, Now::Always, {}, {}, {}, RemovableMedium},
        // 2048-byte blocks, blocking 1.
        {f::kRandomReadable, 0, Has::Always, Now::AnyMedium, {}, {}, {0, 0, 0x08, 0, 0, 1, 0, 0}},
        {f::kMultiRead, 0, Has::ReadsFamily, Now::Family, Family::Cd, {}, {}},
        {f::kCdRead, 2, Has::ReadsFamily, Now::Family, Family::Cd, {}, {0x00, 0, 0, 0}},
        // Multi-session DVD, DVD-R DL reading.
        {f::kDvdRead, 1, Has::ReadsFamily, Now::Family, Family::Dvd, {}, {0x01, 0, 0x01, 0}},
        {f::kRandomWritable,
         1,
         Has::WritesMedia,
         Now::Media,
         {},
         {"dvd-ram", "bd-re"},
         {0, 0x0F, 0xFF, 0xFF, 0, 0, 0x08, 0, 0, 1, 0, 0}},
        // Data block type 10h (Mode 1), buffer under-run protection, one link size of 16.
        {f::kIncrementalStreaming,
         1,
         Has::Incremental,
         Now::Incremental,
         {},
         {"dvd-r", "dvd-rw", "dvd-r-dl"},
         {},
         IncrementalStreaming},
        // Also current for the media FORMAT UNIT turns into others: a sequential DVD-RW (into
        // restricted overwrite) and a blank BD-R (spare areas), not a BD-R once recorded (a BD
        // writer lists it there as not current); dvd+rw-mediainfo reads the format capacities
        // only where it is.
        {f::kFormattable,
         0,
         Has::WritesMedia,
         Now::Formattable,
         {},
         {"dvd+rw", "dvd-ram", "dvd-rw-ro", "bd-re", "dvd-rw", "bd-r"},
         {0, 0, 0, 0}},
        // The drive keeps spare areas and replaces bad blocks itself (with the supplemental
        // spare area, SSA); the kernel lets a DVD-RAM be written as a block device only where
        // a drive lists it.
        {f::kHardwareDefectManagement,
         1,
         Has::WritesMedia,
         Now::Media,
         {},
         {"dvd-ram", "bd-re"},
         {0x80, 0, 0, 0}},
        {f::kRestrictedOverwrite, 0, Has::WritesMedia, Now::Media, {}, {"dvd-rw-ro"}, {}},
        {f::kDvdPlusRw, 0, Has::ReadsFamily, Now::Media, Family::Dvd, {"dvd+rw"}, {}, WriteBit},
        {f::kDvdPlusR, 0, Has::ReadsFamily, Now::Media, Family::Dvd, {"dvd+r"}, {}, WriteBit},
        {f::kCdTrackAtOnce, 2, Has::CdTao, Now::WritableCd, {}, {}, {}, CdTrackAtOnce},
        {f::kCdMastering, 0, Has::CdMastering, Now::WritableCd, {}, {}, {}, CdMastering},
        {f::kDvdRWrite,
         1,
         Has::WritesMedia,
         Now::Media,
         {},
         {"dvd-r", "dvd-rw", "dvd-r-dl"},
         {},
         DvdRWrite},
        // CD-RW writing, of the sub-types the drive writes (bit n: sub-type n; 0 and 1, the
        // standard and high speed discs).
        {f::kCdRwMediaWrite, 0, Has::WritesMedia, Now::Media, {}, {"cd-rw"}, {0x00, 0x03, 0, 0}},
        // Listed by a BD-R writer, current with a disc in pseudo-overwrite (dvd+rw-mediainfo's
        // "BD-R SRM+POW").
        {f::kBdrPseudoOverwrite,
         0,
         Has::WritesMedia,
         Now::PseudoOverwrite,
         {},
         {"bd-r"},
         {0, 0, 0, 0}},
        {f::kDvdPlusRDl, 0, Has::ReadsFamily, Now::Media, Family::Dvd, {"dvd+r-dl"}, {}, WriteBit},
        {f::kBdRead, 0, Has::ReadsFamily, Now::Family, Family::Bd, {}, std::vector<uint8_t>(28, 0)},
        {f::kBdWrite,
         0,
         Has::WritesFamily,
         Now::Media,
         Family::Bd,
         {"bd-r", "bd-re"},
         std::vector<uint8_t>(28, 0)},
        {f::kHdDvdRead, 0, Has::ReadsFamily, Now::Family, Family::HdDvd, {}, {0x01, 0, 0x01, 0}},
        {f::kHdDvdWrite,
         0,
         Has::WritesFamily,
         Now::Media,
         Family::HdDvd,
         {"hd-dvd-r", "hd-dvd-rw"},
         {0x01, 0, 0x01, 0}},
        // Speeds through SET STREAMING and SET CD SPEED, write speeds in page 2Ah and GET
        // PERFORMANCE.
        {f::kRealTimeStreaming, 3, Has::Always, Now::Always, {}, {}, {0x0F, 0, 0, 0}},
    };
    return rows;
}

bool Present(const FeatureRow& row, const FeatureContext& c) {
    const Drive& d = c.drive;
    switch (row.has) {
        case Has::Always:
            return true;
        case Has::ReadsFamily:
            return c.ReadsFamily(row.family);
        case Has::WritesFamily:
            return d.WritesFamily(row.family);
        case Has::WritesMedia:
            return c.WritesAny(row.media);
        case Has::CdTao:
            return d.WritesFamily(Family::Cd) && d.writeModes.tao;
        case Has::CdMastering:
            return d.WritesFamily(Family::Cd) && (d.writeModes.sao || d.writeModes.raw ||
                                                  d.writeModes.rawR16 || d.writeModes.rawR96p);
        case Has::Incremental:
            return c.WritesAny(row.media) || (d.writeModes.packet && d.WritesFamily(Family::Cd));
    }
    return false;
}

bool Current(const FeatureRow& row, const FeatureContext& c) {
    switch (row.now) {
        case Now::Always:
            return true;
        case Now::AnyMedium:
            return c.current != nullptr;
        case Now::Family:
            return c.current != nullptr && c.current->family == row.family;
        case Now::Media:
            return c.CurrentIsAny(row.media);
        case Now::WritableCd:
            return c.WritableCd();
        case Now::Incremental:
            return c.CurrentIsAny(row.media) || (c.drive.writeModes.packet && c.WritableCd());
        case Now::Formattable:
            return c.CurrentIsAny(row.media) && (c.current != FindMedium("bd-r") || c.blank);
        case Now::PseudoOverwrite:
            return c.CurrentIsAny(row.media) && c.drive.disc && c.drive.disc->pseudoOverwrite;
    }
    return false;
}

}  // namespace

void VirtualRecorder::GetConfiguration(const Cdb& cdb, Reply& r) {
    const uint8_t rt = cdb.bytes[1] & 0x03;
    const uint16_t start = Be16(&cdb.bytes[2]);
    r.allocation = Be16(&cdb.bytes[7]);
    if (rt == 3) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    const FeatureContext context{drive_, CurrentMedium(), removalPrevented_,
                                 DiscReady() && drive_.disc->state == DiscState::Blank};
    r.data.assign(8, 0);
    PutBe16(&r.data[6],
            context.current != nullptr ? context.current->profile : mmc::profile::kNone);
    // The recorder's own features, then the description's in place of them or added.
    struct Entry {
        uint16_t code;
        uint8_t version;
        bool persistent;
        bool current;
        std::vector<uint8_t> data;
    };
    std::vector<Entry> entries;
    for (const FeatureRow& row : Features()) {
        if (Present(row, context)) {
            entries.push_back({row.code, row.version, row.code <= 0x0003, Current(row, context),
                               row.build != nullptr ? row.build(row, context) : row.data});
        }
    }
    for (const FeatureEntry& f : drive_.features) {
        std::erase_if(entries, [&](const Entry& e) { return e.code == f.code; });
        if (f.remove) {
            continue;
        }
        const bool current = f.currentFor.empty()
                                 ? f.current
                                 : std::find(f.currentFor.begin(), f.currentFor.end(),
                                             context.current) != f.currentFor.end();
        entries.push_back({f.code, f.version, f.persistent, current, f.data});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.code < b.code; });
    for (const Entry& e : entries) {
        // Type 0: every feature from `start`; 1: the current ones from it; 2: that one alone.
        if (e.code < start || (rt == 2 && e.code != start) || (rt == 1 && !e.current)) {
            continue;
        }
        const uint8_t head[4] = {static_cast<uint8_t>(e.code >> 8), static_cast<uint8_t>(e.code),
                                 static_cast<uint8_t>((e.version << 2) | (e.persistent ? 0x02 : 0) |
                                                      (e.current ? 0x01 : 0)),
                                 static_cast<uint8_t>(e.data.size())};
        r.data.insert(r.data.end(), head, head + 4);
        r.data.insert(r.data.end(), e.data.begin(), e.data.end());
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
    } else if (disc.sessionOpen) {
        // The last session is incomplete: its tracks, then the one still to be written.
        status = 1;
        lastState = 1;
        lastInLast = disc.LastTrackNumber() + 1;
    } else if (disc.state == DiscState::Appendable) {
        status = 1;
        lastState = 0;
        firstInLast = lastInLast = disc.LastTrackNumber() + 1;
        sessionCount = sessions + 1;
    }
    if (disc.unfinishedTrack) {
        status = 1;  // a track was begun and not closed: the disc is no longer blank
        lastState = 1;
    }
    if (RandomWritable() || IsOneOf(disc.medium, {"dvd+rw", "dvd-ram", "dvd-rw-ro", "bd-re"})) {
        // A disc never formatted is blank, its last session empty; once formatted its one
        // session is complete.
        status = DiscStatusByte();
        lastState = status == 0 ? 0 : 3;
    }
    r.data[2] =
        static_cast<uint8_t>((disc.medium->rewritable ? 0x10 : 0) | (lastState << 2) | status);
    r.data[3] = 1;
    r.data[4] = static_cast<uint8_t>(sessionCount);
    r.data[5] = static_cast<uint8_t>(firstInLast);
    r.data[6] = static_cast<uint8_t>(lastInLast);
    r.data[7] = static_cast<uint8_t>(0x20 | BackgroundFormat());  // unrestricted use
    const bool xa = disc.FindTrack(1) != nullptr && disc.FindTrack(1)->mode == TrackMode::Mode2;
    r.data[8] = xa ? 0x20 : 0x00;
    r.data[9] = static_cast<uint8_t>(sessionCount >> 8);
    std::fill(r.data.begin() + 16, r.data.begin() + 24,
              drive_.closedLeadInZero && status == 2 ? 0x00 : 0xFF);
    if (disc.medium->family == Family::Cd && disc.state != DiscState::Closed) {
        // The lead-in of the next session, or of the open one: on a blank disc (or before the
        // first session) where the ATIP puts it, else 4500 blocks (1 minute) of lead-in and the
        // pregap before where the session's data starts.
        Disc before = disc;
        if (before.sessionOpen) {
            before.sessions.pop_back();
        }
        uint8_t m[3];
        LbaToMsf(before.sessions.empty() ? kLeadInStart : before.NextWritable() - 150 - 4500, m);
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
            // Track FFh names the invisible (or incomplete) track of a CD, a DVD+R or a BD-R
            // (libburn asks for it there, and drives answer); DVD-R drives refuse it.
            if (number == 0xFF && disc.medium->family != Family::Cd && !PlusOrBdR(disc.medium)) {
                break;
            }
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
    if (disc.medium == FindMedium("dvd+r-dl")) {
        PutBe32(&r.data[36], disc.romCompatibilityLba);  // read compatibility LBA
    }
    if (invisible) {
        // After a track no write continues the drive cannot tell where the track ended: no
        // writable address, no free blocks.
        const bool stranded = Stranded();
        const int32_t nwa = track_.open ? track_.next : disc.NextWritable();
        const int32_t free = stranded ? 0 : std::max(WritableEnd(disc) - nwa, 0);
        r.data[2] = static_cast<uint8_t>(invisibleNumber);
        r.data[3] = static_cast<uint8_t>(disc.sessions.size() + (disc.sessionOpen ? 0 : 1));
        r.data[5] = 0x07;         // track mode not yet set
        r.data[6] = 0x40 | 0x0F;  // blank, data mode not yet set
        if (DashSequential(disc.medium)) {
            // DVD-R media are written incrementally, in packets of one ECC block where the host
            // asks for fixed ones; a blank track is not formatted for them (FP clear), which
            // growisofs insists on.
            r.data[5] = mmc::wp::kTrackModeDataIncremental;
            r.data[6] = 0x40 | 0x20 | 0x01;
            PutBe32(&r.data[20], mmc::wp::kDvdLinkBlocks);
        }
        if (disc.medium == FindMedium("bd-r")) {
            r.data[6] |= 0x20;  // written incrementally: "invisible incremental", as BD writers say
        }
        if (disc.medium == FindMedium("dvd-rw-ro")) {
            // Restricted overwrite is formatted for fixed packets of one ECC block (growisofs
            // insists on it there).
            r.data[6] |= 0x20 | 0x10;
            PutBe32(&r.data[20], mmc::wp::kDvdLinkBlocks);
        }
        // A track written partly and open for more (by this write, or as the disc was
        // described): incomplete, from its start, with its writable address and the free
        // blocks after it, no longer blank (a DVD or BD; on a CD the drive says nothing of a
        // track being written).
        const bool incomplete =
            disc.medium->family != Family::Cd &&
            (track_.open ? !track_.test && track_.next > track_.start
                         : disc.unfinishedNext.has_value());
        if (incomplete) {
            const int32_t start = track_.open ? track_.start : *disc.unfinishedTrack;
            r.data[6] = static_cast<uint8_t>(r.data[6] & ~0x40);
            PutBe32(&r.data[8], static_cast<uint32_t>(start));
            PutBe32(&r.data[12], static_cast<uint32_t>(nwa));
            PutBe32(&r.data[16], static_cast<uint32_t>(free));
            PutBe32(&r.data[24], static_cast<uint32_t>(std::max(WritableEnd(disc) - start, 0)));
            r.data[7] = 0x01;
            r.data[32] = static_cast<uint8_t>(invisibleNumber >> 8);
            return;
        }
        if (stranded) {
            // Damaged and not blank: with no writable address, not to be recorded.
            r.data[5] |= 0x20;
            r.data[6] = static_cast<uint8_t>(r.data[6] & ~0x40);
        }
        // A DVD+RW never formatted has no writable address yet.
        const bool unformatted = disc.medium == FindMedium("dvd+rw") &&
                                 disc.format == FormatState::None;
        r.data[7] = stranded || unformatted ? 0x00 : 0x01;  // next writable address valid
        PutBe32(&r.data[8], static_cast<uint32_t>(stranded ? *disc.unfinishedTrack : nwa));
        PutBe32(&r.data[12], static_cast<uint32_t>(stranded ? 0 : nwa));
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
    // A recorded DVD+R track is reserved (RT) and not blank: partial or complete. Without RT it
    // would be the invisible track, as dvd+rw-mediainfo reads the two bits.
    if (PlusR(disc.medium)) {
        r.data[6] |= 0x80;
    }
    // A recorded BD-R track: reserved and incremental ("partial incremental"), as a BD writer
    // reports the closed tracks of a disc still appendable; a DVD-R track written
    // incrementally is "complete incremental", as DVD writers report them.
    if (disc.medium == FindMedium("bd-r")) {
        r.data[6] |= 0xA0;
    } else if (DashSequential(disc.medium)) {
        r.data[6] |= 0x20;
    }
    if (disc.medium == FindMedium("dvd-rw-ro")) {
        r.data[6] |= 0x20 | 0x10;  // fixed packets of one ECC block, as formatted
        PutBe32(&r.data[20], mmc::wp::kDvdLinkBlocks);
    }
    r.data[7] = 0x02;  // last recorded address valid
    PutBe32(&r.data[8], static_cast<uint32_t>(track->start));
    PutBe32(&r.data[24], static_cast<uint32_t>(track->end - track->start));
    PutBe32(&r.data[28], static_cast<uint32_t>(track->recordedTo.value_or(track->end) - 1));
    if (track->nextWritable) {
        // Reserved to its end and recorded up to its next writable address: "reserved" while
        // nothing is recorded yet (blank), then "partial", with the blocks left free.
        const int32_t nwa = *track->nextWritable;
        const bool blank = nwa == track->start;
        r.data[6] = static_cast<uint8_t>((r.data[6] & 0x3F) | 0x80 | (blank ? 0x40 : 0));
        r.data[7] = static_cast<uint8_t>(0x01 | (blank ? 0 : 0x02));
        PutBe32(&r.data[12], static_cast<uint32_t>(nwa));
        PutBe32(&r.data[16], static_cast<uint32_t>(track->end - nwa));
        PutBe32(&r.data[28], static_cast<uint32_t>(blank ? 0 : nwa - 1));
    }
    if (track->fixedPacket != 0) {
        // Written in fixed packets (a CD-RW formatted for packet writing): data written
        // incrementally, FP and packet size.
        r.data[5] |= 0x01;
        r.data[6] |= 0x20 | 0x10;
        PutBe32(&r.data[20], track->fixedPacket);
    }
    if (track->damaged) {
        r.data[5] |= 0x20;
    }
    if (disc.medium == FindMedium("dvd+rw")) {
        // A formatted DVD+RW is one track written in place: DVD+RW writers (ASUS, BenQ, NEC)
        // give no last recorded address for it (LRA_V clear).
        r.data[7] = static_cast<uint8_t>(r.data[7] & ~0x02);
        PutBe32(&r.data[28], 0);
    }
}

std::vector<uint8_t> VirtualRecorder::CapabilitiesPage(uint8_t) const {
    const Family family = SpeedFamily();
    const SpeedTable& speeds = CurrentSpeeds();
    std::vector<uint32_t> writeSpeeds = drive_.WritesFamily(family) && speeds.writeListed
                                            ? speeds.write
                                            : std::vector<uint32_t>{};
    if (speeds.page2A.write && speeds.writeListed) {
        writeSpeeds = *speeds.page2A.write;  // as the drive lists them, fastest first
        std::reverse(writeSpeeds.begin(), writeSpeeds.end());
    }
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
    // Audio play, mode 2 form 1 and 2, multi-session; a writer records without buffer
    // underruns (BUF, wodim's BURNFREE).
    p[4] = static_cast<uint8_t>(0x71 | (drive_.writes.empty() ? 0 : 0x80));
    // CD-DA commands, accurate stream, C2 error pointers (READ CD gives them); the catalogue
    // number (UPC) and ISRC read through READ SUB-CHANNEL.
    p[5] = 0x40 | 0x20 | 0x10 | 0x03;
    p[6] = static_cast<uint8_t>(0x29 | (removalPrevented_ ? 0x02 : 0));
    // READ CD gives the lead-in's raw P-W (its table of contents and CD-Text).
    p[7] = static_cast<uint8_t>(reads("cd-rom") || reads("cd-r") ? 0x20 : 0x00);
    const uint32_t maxRead = speeds.page2A.maxRead ? *speeds.page2A.maxRead
                             : speeds.read.empty() ? 0
                                                   : speeds.read.back();
    const uint32_t maxWrite = speeds.page2A.maxWrite ? *speeds.page2A.maxWrite
                              : writeSpeeds.empty()
                                  ? 0
                                  : *std::max_element(writeSpeeds.begin(), writeSpeeds.end());
    PutBe16(&p[8], maxRead);
    PutBe16(&p[10], 256);
    PutBe16(&p[12], drive_.BufferBytes() / 1024);
    PutBe16(&p[14], readSpeed_);
    PutBe16(&p[18], maxWrite);
    PutBe16(&p[20], writeSpeed_);
    PutBe16(&p[22], 1);  // copy management revision, as drives give it
    PutBe16(&p[28], writeSpeed_);
    PutBe16(&p[30], static_cast<uint32_t>(writeSpeeds.size()));
    for (size_t i = 0; i < writeSpeeds.size(); ++i) {
        // Fastest first, each with its rotation control (01b CAV, 00b CLV).
        const uint32_t speed = writeSpeeds[writeSpeeds.size() - 1 - i];
        p[32 + i * 4 + 1] = Contains(speeds.writeCav, speed) ? 0x01 : 0x00;
        PutBe16(&p[32 + i * 4 + 2], speed);
    }
    p[27] = Contains(speeds.writeCav, writeSpeed_) ? 0x01 : 0x00;  // rotation control selected
    if (drive_.page2ALength && *drive_.page2ALength + 2u < p.size()) {
        p.resize(*drive_.page2ALength + 2u);  // an older drive's shorter page
        p[1] = *drive_.page2ALength;
    }
    return p;
}

// A page the description gives in place of the recorder's own. Page 2Ah keeps what changes
// with the drive's state: the lock, the current read and write speeds and rotation.
std::vector<uint8_t> VirtualRecorder::DescribedPage(const std::vector<uint8_t>& page) const {
    std::vector<uint8_t> p = page;
    if (p[0] == 0x2A) {
        const std::vector<uint8_t> own = CapabilitiesPage(0);
        if (p.size() > 6) {
            p[6] = static_cast<uint8_t>((p[6] & ~0x02) | (own[6] & 0x02));
        }
        for (size_t at : {size_t{14}, size_t{20}, size_t{28}}) {
            if (p.size() >= at + 2 && own.size() >= at + 2) {
                p[at] = own[at];
                p[at + 1] = own[at + 1];
            }
        }
    }
    return p;
}

// Read/write error recovery (01h): the retries a drive makes, none of them changeable here.
std::vector<uint8_t> VirtualRecorder::ErrorRecoveryPage(uint8_t control) const {
    std::vector<uint8_t> p(12, 0);
    p[0] = 0x01;
    p[1] = 0x0A;
    if (control == 1) {
        return p;
    }
    p[3] = 0x10;  // read retry count
    p[8] = 0x01;  // write retry count
    return p;
}

std::vector<uint8_t> VirtualRecorder::WriteParametersPage(uint8_t control) const {
    std::vector<uint8_t> p(2 + mmc::wp::kPageLength, 0);
    p[0] = mmc::wp::kPage;
    p[1] = mmc::wp::kPageLength;
    const MediumInfo* m = CurrentMedium();
    const bool dash = m != nullptr && DashSequential(m);
    if (control == 1) {
        // What MODE SELECT may change: BUFE, test write, write type; multi-session and track
        // mode; data block type; on DVD-R media the link size and fixed packets too.
        p[2] = mmc::wp::kBufe | mmc::wp::kTestWrite | mmc::wp::kWriteTypeMask;
        p[3] = 0xC0 | 0x0F;
        p[4] = 0x0F;
        if (dash) {
            p[2] |= mmc::wp::kLinkSizeValid;
            p[3] |= mmc::wp::kFixedPacket;
            p[5] = 0xFF;
            PutBe32(&p[10], 0xFFFFFFFF);
        }
        return p;
    }
    const WriteParams w = control == 2 ? DefaultWriteParams() : params_;
    p[2] = static_cast<uint8_t>((w.bufe ? mmc::wp::kBufe : 0) | (w.test ? mmc::wp::kTestWrite : 0) |
                                w.writeType);
    p[2] |= w.linkSizeValid ? mmc::wp::kLinkSizeValid : 0;
    p[3] = static_cast<uint8_t>((w.multiSession << 6) |
                                (w.fixedPacket ? mmc::wp::kFixedPacket : 0) | w.trackMode);
    p[4] = w.blockType;
    p[5] = w.linkSize;
    PutBe32(&p[10], w.packetSize);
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
    // The pages the drive has, in the order MODE SENSE of all pages lists them: whether only
    // a writer has it, and whether MODE SELECT may change any of its fields.
    struct PageRow {
        uint8_t code;
        bool writerOnly;
        bool changeable;
        std::vector<uint8_t> (VirtualRecorder::*build)(uint8_t control) const;
    };
    static const PageRow kPages[] = {
        {0x01, false, false, &VirtualRecorder::ErrorRecoveryPage},
        {mmc::wp::kPage, true, true, &VirtualRecorder::WriteParametersPage},
        {0x2A, false, false, &VirtualRecorder::CapabilitiesPage},
    };
    const bool writer = !drive_.writes.empty();
    std::vector<std::vector<uint8_t>> pages;
    for (const PageRow& row : kPages) {
        if (page != row.code && page != 0x3F) {
            continue;
        }
        if (row.writerOnly && !writer) {
            if (page == row.code) {
                r.Fail(senses::kInvalidFieldInCdb);
                return;
            }
            continue;
        }
        const auto described = std::find_if(drive_.modePages.begin(), drive_.modePages.end(),
                                            [&](const auto& d) { return d[0] == row.code; });
        std::vector<uint8_t> p = described != drive_.modePages.end() && row.code != mmc::wp::kPage
                                     ? DescribedPage(*described)
                                     : (this->*row.build)(control);
        if (control == 1 && !row.changeable) {
            std::fill(p.begin() + 2, p.end(), 0);  // MODE SELECT changes nothing here
        }
        pages.push_back(std::move(p));
    }
    // Pages only the description has: as given, none of their fields changeable.
    for (const std::vector<uint8_t>& d : drive_.modePages) {
        const bool own = std::any_of(std::begin(kPages), std::end(kPages),
                                     [&](const PageRow& row) { return row.code == d[0]; });
        if (own || (page != d[0] && page != 0x3F)) {
            continue;
        }
        std::vector<uint8_t> p = d;
        if (control == 1) {
            std::fill(p.begin() + 2, p.end(), 0);
        }
        pages.push_back(std::move(p));
    }
    std::stable_sort(pages.begin(), pages.end(),
                     [](const auto& a, const auto& b) { return a[0] < b[0]; });
    if (pages.empty()) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    r.data.assign(8, 0);
    for (const std::vector<uint8_t>& p : pages) {
        r.data.insert(r.data.end(), p.begin(), p.end());
    }
    PutBe16(&r.data[0], static_cast<uint32_t>(r.data.size() - 2));
}

void VirtualRecorder::GetPerformance(const Cdb& cdb, Reply& r) {
    const uint8_t type = cdb.bytes[10];
    const uint16_t maxDescriptors = Be16(&cdb.bytes[8]);
    r.allocation = 8 + size_t{maxDescriptors} * 16;
    const Family family = SpeedFamily();
    const SpeedTable& speeds = CurrentSpeeds();
    int32_t end = DiscReady() ? std::max(drive_.disc->RecordedEnd(), drive_.disc->capacity) : 0;
    if (DiscReady() && drive_.disc->dataAreaEnd) {
        // Up to the physical end, as drives give it (an LG GSA-4040B's blank DVD-R: 2298495
        // where 2297888 blocks are free).
        end = static_cast<int32_t>(*drive_.disc->dataAreaEnd - 0x30000 + 1);
    }
    if (DiscReady() && drive_.disc->formattedTo && drive_.disc->format == FormatState::Partial) {
        end = *drive_.disc->formattedTo;  // a stopped background format: its formatted part
    }
    if (DiscReady() && drive_.performanceToCapacity) {
        // Up to the user capacity, as some drives end them: what a closed disc holds (an LG
        // GSA-4083N's DVD-RW, 2254432 blocks), the blocks a sequential disc may take (an ASUS
        // DRW-2014L1T's DVD-R, 608 short of its capacity), a formatted disc's size (a
        // SH-S182M's DVD-RAM, 2236704).
        const Disc& disc = *drive_.disc;
        end = disc.state == DiscState::Closed ? disc.RecordedEnd()
              : DashSequential(disc.medium)    ? WritableEnd(disc)
                                               : disc.capacity;
    }
    // No end yet on a blank disc, as some drives say.
    const bool unbounded = DiscReady() && drive_.blankPerformanceUnbounded &&
                           drive_.disc->state == DiscState::Blank;
    const uint32_t last = unbounded ? 0xFFFFFFFFu : static_cast<uint32_t>(std::max(end - 1, 0));
    r.data.assign(8, 0);
    if (type == 0x00) {
        const uint8_t bits = cdb.bytes[1];
        // Tolerance 10b (10 %) or 00b, which drives take as well.
        if (((bits & 0x18) != 0x10 && (bits & 0x18) != 0x00) || (bits & 0x03) != 0) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        if (!DiscReady()) {
            r.Fail(senses::kMediumNotPresent);
            return;
        }
        const bool write = (bits & 0x04) != 0;
        if (write && !speeds.writeListed) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        if (drive_.noCurrentPerformance) {
            PutBe32(&r.data[0], 4);  // the header alone: no descriptor
            return;
        }
        const uint32_t speed = write ? WritingSpeed() : readSpeed_;
        r.data[4] = write ? 0x02 : 0x00;
        // The speed over the disc: the same all over it, or the zones the drive runs through
        // at this speed (a CAV or zoned drive).
        std::vector<SpeedZone> zones = {{0, speed, static_cast<int32_t>(last), speed}};
        if (const SpeedRamp* ramp = speeds.Ramp(write, speed)) {
            zones = ramp->zones;
        }
        for (const SpeedZone& z : zones) {
            uint8_t d[16] = {};
            PutBe32(&d[0], static_cast<uint32_t>(z.startLba));
            PutBe32(&d[4], z.startKbps);
            PutBe32(&d[8], static_cast<uint32_t>(z.endLba));
            PutBe32(&d[12], z.endKbps);
            r.data.insert(r.data.end(), d, d + 16);
        }
    } else if (type == 0x03) {
        if (DiscReady() && !speeds.writeListed) {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        const std::vector<uint32_t> writeSpeeds =
            drive_.WritesFamily(family) && DiscReady() ? speeds.write : std::vector<uint32_t>{};
        for (size_t i = 0; i < writeSpeeds.size(); ++i) {
            const uint32_t speed = writeSpeeds[writeSpeeds.size() - 1 - i];
            uint8_t d[16] = {};
            // Its rotation control (WRC 01b: CAV), and Exact where the drive sets it.
            d[0] = static_cast<uint8_t>((drive_.exactSpeeds ? 0x02 : 0) |
                                        (Contains(speeds.writeCav, speed) ? 0x08 : 0));
            PutBe32(&d[4], last);
            PutBe32(&d[8], speeds.ReadFor(speed));
            PutBe32(&d[12], speed);
            r.data.insert(r.data.end(), d, d + 16);
        }
    } else {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    // The header counts every descriptor the drive has, however many the host asked for
    // (dvd+rw-mediainfo asks for one, then for as many as the header says); the answer holds
    // only those asked for.
    PutBe32(&r.data[0], static_cast<uint32_t>(r.data.size() - 4));
}

uint8_t VirtualRecorder::DiscStatusByte() const {
    const Disc& disc = *drive_.disc;
    // Blank until formatted (dvd+rw-format and growisofs decide on it); then DVD-RAM and BD-RE
    // are random-writable, "others", and DVD+RW and restricted overwrite DVD-RW complete.
    if (disc.format == FormatState::None && disc.state == DiscState::Blank) {
        return 0;
    }
    return IsOneOf(disc.medium, {"dvd-ram", "bd-re"}) ? 3 : 2;
}

uint8_t VirtualRecorder::BackgroundFormat() const {
    const Disc& disc = *drive_.disc;
    if (disc.medium != FindMedium("dvd+rw")) {
        return 0;
    }
    switch (disc.format) {
        case FormatState::None:
            return 0;
        case FormatState::Partial:
            return backgroundFormat_ ? 2 : 1;
        case FormatState::Full:
            break;
    }
    return 3;
}

void VirtualRecorder::ReadFormatCapacities(const Cdb& cdb, Reply& r) {
    r.allocation = Be16(&cdb.bytes[7]);
    const Disc& disc = *drive_.disc;
    const MediumInfo* m = disc.medium;
    struct Descriptor {
        uint32_t blocks;
        uint8_t type;
        uint32_t parameter;
    };
    std::vector<Descriptor> formats;
    uint8_t kind = 2;  // formatted
    if (m == FindMedium("dvd+rw")) {
        kind = disc.format == FormatState::None ? 1 : 2;
        formats.push_back({static_cast<uint32_t>(disc.capacity), 0x26, 0});
    } else if (m == FindMedium("dvd-ram")) {
        kind = disc.format == FormatState::None ? 1 : 2;
        formats.push_back({static_cast<uint32_t>(disc.capacity), 0x00, 2048});
    } else if (m == FindMedium("bd-re")) {
        // With the default spare areas (00h), chosen ones (30h: the default, the largest and
        // the smallest, as for BD-R) or none (31h); growisofs formats a blank one with 30h.
        kind = disc.format == FormatState::None ? 1 : 2;
        const uint32_t c = static_cast<uint32_t>(disc.capacity);
        formats.push_back({c - 393'216, 0x00, 0x3000});
        formats.push_back({c - 393'216, 0x30, 0});
        formats.push_back({c - 6'422'528, 0x30, 0});
        formats.push_back({c - 131'072, 0x30, 0});
        formats.push_back({c, 0x31, 0});
    } else if (IsOneOf(m, {"dvd-rw", "dvd-rw-ro"})) {
        // Full and quick formats into restricted overwrite, in packets of one ECC block; a disc
        // in restricted overwrite also lists its full format (00h), which growisofs looks for.
        if (m == FindMedium("dvd-rw-ro")) {
            formats.push_back({static_cast<uint32_t>(disc.capacity), 0x00, 16});
        }
        formats.push_back({static_cast<uint32_t>(disc.capacity), 0x10, 16});
        formats.push_back({static_cast<uint32_t>(disc.capacity), 0x15, 16});
    } else if (m == FindMedium("bd-r") && disc.state == DiscState::Blank) {
        // A blank BD-R is unformatted: sequential recording as it is, or formatted with spare
        // areas, the default ones (00h, 3000h clusters) or chosen sizes (32h), as a BD writer
        // lists them for a 25 GB disc: the default, the largest and the smallest spare.
        kind = 1;
        const uint32_t c = static_cast<uint32_t>(disc.capacity);
        formats.push_back({c - 393'216, 0x00, 0x3000});
        formats.push_back({c - 393'216, 0x32, 0});
        formats.push_back({c - 6'422'528, 0x32, 0});
        formats.push_back({c - 131'072, 0x32, 0});
    }
    if (disc.formats) {
        // The drive's own list for this disc.
        formats.clear();
        for (const FormatDescriptor& f : *disc.formats) {
            formats.push_back({f.blocks, f.type, f.parameter});
        }
    }
    int32_t current = m->recordable ? disc.capacity : disc.RecordedEnd();
    if (disc.formattedTo && disc.format == FormatState::Partial) {
        current = *disc.formattedTo;  // how far the stopped background format got
    }
    if (m == FindMedium("dvd-rw") && disc.state != DiscState::Blank) {
        // A sequential DVD-RW once recorded: its current capacity is what it holds (an LG
        // GSA-4083N: 2254432 blocks recorded of 2297888), the format types its whole size.
        current = disc.RecordedEnd();
    }
    r.data.assign(12, 0);
    r.data[3] = static_cast<uint8_t>(8 + 8 * formats.size());
    PutBe32(&r.data[4], static_cast<uint32_t>(current));
    r.data[8] = kind;
    PutBe24(&r.data[9], 2048);
    for (const Descriptor& f : formats) {
        uint8_t d[8] = {};
        PutBe32(&d[0], f.blocks);
        d[4] = static_cast<uint8_t>(f.type << 2);
        PutBe24(&d[5], f.parameter);
        r.data.insert(r.data.end(), d, d + 8);
    }
}

void VirtualRecorder::ReadDiscStructure(const Cdb& cdb, Reply& r) {
    r.allocation = Be16(&cdb.bytes[8]);
    const uint8_t format = cdb.bytes[7];
    const MediumInfo* m = drive_.disc->medium;
    const uint8_t mediaType = cdb.bytes[1] & 0x0F;  // 0 DVD, 1 BD
    if (mediaType > 1 || cdb.bytes[6] != 0) {
        r.Fail(senses::kInvalidFieldInCdb);  // DVD and BD structures of layer 0 only
        return;
    }
    if (m->family != (mediaType == 1 ? Family::Bd : Family::Dvd)) {
        r.Fail({sense::kIllegalRequest, 0x30, 0x02});  // cannot read medium: incompatible format
        return;
    }
    if (Contains(drive_.disc->refusedStructures, format)) {
        r.Fail(senses::kInvalidFieldInCdb);  // the drive has no answer for this disc
        return;
    }
    for (const auto& [code, data] : drive_.disc->structures) {
        if (code == format) {
            // A captured drive's answer for this disc.
            r.data.assign(4, 0);
            r.data.insert(r.data.end(), data.begin(), data.end());
            PutBe16(&r.data[0], static_cast<uint16_t>(r.data.size() - 2));
            return;
        }
    }
    if (format == 0xFF && !drive_.disc->structureList.empty()) {
        // The list a captured drive gave for this disc.
        r.data.assign(4, 0);
        r.data.insert(r.data.end(), drive_.disc->structureList.begin(),
                      drive_.disc->structureList.end());
        PutBe16(&r.data[0], static_cast<uint16_t>(r.data.size() - 2));
        return;
    }
    if (mediaType == 1) {
        // BD: the disc information (DI) and the list. The DI's first unit names the kind of
        // disc (BDO, BDR, BDW) and, at byte 100, the disc's maker and type (dvd+rw-mediainfo's
        // "Media ID").
        r.data.assign(4, 0);
        if (format == 0xFF) {
            // The disc information, the spare area information (listed whether or not the
            // disc has spare areas yet), the list.
            const uint8_t list[12] = {0x00, 0x40, 0x10, 0x02, 0x0A, 0x40, 0x00, 0x0E,
                                      0xFF, 0x40, 0x00, 0x0A};
            r.data.insert(r.data.end(), list, list + sizeof list);
        } else if (format == 0x0A) {
            // The spare areas a format laid down: a BD-RE once formatted, a BD-R formatted
            // with spare areas (its capacity below the blank disc's). An unformatted disc has
            // none and the drive refuses the request. Two BD writers give 65536 for the
            // 131072 blocks a disc formatted to 12088320 of 12219392 keeps spare: they count
            // in units of two blocks. A described disc starts with all of them free.
            const Disc& disc = *drive_.disc;
            const bool formatted = m == FindMedium("bd-re") ? disc.format != FormatState::None
                                                             : disc.capacity < m->capacity;
            if (!formatted || !m->recordable) {
                r.Fail(senses::kInvalidFieldInCdb);
                return;
            }
            const uint32_t spare =
                static_cast<uint32_t>(std::max(m->capacity - disc.capacity, 0)) / 2;
            r.data.resize(16, 0);
            PutBe32(&r.data[8], spare);
            PutBe32(&r.data[12], spare);
        } else if (format == 0x00) {
            r.data.resize(4 + 4096, 0);
            uint8_t* di = &r.data[4];
            const char* kind = !m->recordable ? "BDO" : m->rewritable ? "BDW" : "BDR";
            di[0] = 'D';
            di[1] = 'I';
            di[2] = 0x01;  // unit format 1
            di[3] = 0x08;  // units in a block
            di[5] = 0x40;  // bytes in use in this unit
            std::memcpy(&di[8], kind, 3);
            di[11] = 0x01;  // 120 mm, class 0, version 1
            di[12] = 0x11;  // one layer
            std::memcpy(&di[100], "VDRIVE", 6);
            std::memcpy(&di[106], "000", 3);
        } else {
            r.Fail(senses::kInvalidFieldInCdb);
            return;
        }
        PutBe16(&r.data[0], static_cast<uint16_t>(r.data.size() - 2));
        return;
    }
    const bool plus = IsOneOf(m, {"dvd+rw", "dvd+r", "dvd+r-dl"});
    const bool dash = IsOneOf(m, {"dvd-r", "dvd-rw", "dvd-rw-ro", "dvd-r-dl"});
    // The structures this disc has: physical, pre-recorded (DVD-R) or ADIP (DVD+R).
    // DVD-R media also their format information (10h), DVD+R DL the layer boundary (20h).
    std::vector<std::pair<uint8_t, uint16_t>> have = {{0x00, 2048}};
    if (dash) {
        have.push_back({0x0E, 2048});
        have.push_back({0x10, 2048});  // the format information: the medium's own book
    } else if (plus) {
        have.push_back({0x11, 2048});
    }
    if (m == FindMedium("dvd+r-dl")) {
        have.push_back({0x20, 8});
    } else if (m == FindMedium("dvd-ram")) {
        // Its spare areas once formatted (0Ah), and its write protection (C0h).
        if (drive_.disc->format != FormatState::None) {
            have.push_back({0x0A, 12});
        }
        have.push_back({0xC0, 4});
    }
    std::erase_if(have, [&](const auto& h) {
        return Contains(drive_.disc->refusedStructures, h.first);
    });
    r.data.assign(4, 0);
    if (format == 0xFF) {
        // Each with the length its answer's header gives (dvd+rw-mediainfo asks for that and
        // 2 more bytes).
        for (const auto& [code, bytes] : have) {
            const uint16_t length = static_cast<uint16_t>(bytes + 2);
            const uint8_t entry[4] = {code, 0x40, static_cast<uint8_t>(length >> 8),
                                      static_cast<uint8_t>(length)};
            r.data.insert(r.data.end(), entry, entry + 4);
        }
    } else if (const auto it = std::find_if(have.begin(), have.end(),
                                            [&](const auto& h) { return h.first == format; });
               it != have.end()) {
        r.data.resize(4 + size_t{it->second}, 0);
        uint8_t* d = &r.data[4];
        if (format == 0x00 || format == 0x10) {
            // Book type (bits 7-4) and the part version of the book the disc follows (bits
            // 3-0), as drives give them: DVD-R 25h, DVD-RW 32h, DVD+R A1h, DVD+RW 92h, DVD+R
            // DL E1h. The DVD-R(W) format information (10h) carries the same byte.
            static constexpr std::pair<const char*, uint8_t> kBooks[] = {
                {"dvd-rom", 0x00},  {"dvd-ram", 0x10}, {"dvd-r", 0x25},
                {"dvd-r-dl", 0x20}, {"dvd-rw", 0x32},  {"dvd-rw-ro", 0x32},
                {"dvd+rw", 0x92},   {"dvd+r", 0xA1},   {"dvd+r-dl", 0xE1}};
            uint8_t book = 0;
            for (const auto& [key, b] : kBooks) {
                book = m == FindMedium(key) ? b : book;
            }
            const bool dual = IsOneOf(m, {"dvd-r-dl", "dvd+r-dl"});
            d[0] = book;
            d[1] = 0x02;  // 120 mm, 10.08 Mbit/s
            d[2] = static_cast<uint8_t>((dual ? 0x20 | 0x10 : 0) | (m->rewritable   ? 0x04
                                                                    : m->recordable ? 0x02
                                                                                    : 0x01));
            d[3] = 0x10;  // 0.267 um a bit, 0.74 um a track
            constexpr uint32_t kFirstSector = 0x30000;
            int32_t blocks = m->recordable ? drive_.disc->capacity : drive_.disc->RecordedEnd();
            if (drive_.disc->formattedTo && drive_.disc->format == FormatState::Partial) {
                blocks = *drive_.disc->formattedTo;  // the data area formatted so far
            }
            PutBe32(&d[4], kFirstSector);
            if (dual) {
                // Opposite track path: layer 1's sectors are layer 0's complemented, so the
                // data area ends at the complement of its start; layer 0 ends at half the disc
                // (dvd+rw-mediainfo's "legacy lead-out").
                PutBe32(&d[8], ~kFirstSector & 0xFFFFFF);
                PutBe32(&d[12], kFirstSector + static_cast<uint32_t>(blocks / 2) - 1);
            } else {
                PutBe32(&d[8], kFirstSector + static_cast<uint32_t>(std::max(blocks, 1)) - 1);
            }
            if (drive_.disc->dataAreaEnd) {
                // The physical end, where the drive's disc says other than its writable blocks.
                PutBe32(&d[8], *drive_.disc->dataAreaEnd);
            }
        } else if (format == 0x20) {
            // The layer boundary: layer 0's capacity, still to be set on a blank disc.
            d[0] = drive_.disc->state == DiscState::Blank ? 0x00 : 0x80;
            PutBe32(&d[4], static_cast<uint32_t>(drive_.disc->capacity / 2));
        } else if (format == 0x0A) {
            // The spare areas of a 120 mm disc as DVD-RAM writers report a freshly formatted
            // one: the primary spare area's 12800 blocks unused, and the supplementary spare
            // area, what the format took from the data area's 2295072 blocks, unused.
            constexpr uint32_t kPrimarySpare = 12'800;
            constexpr int32_t kWithoutSupplementary = 2'295'072;
            const uint32_t supplementary =
                static_cast<uint32_t>(std::max(kWithoutSupplementary - drive_.disc->capacity, 0));
            PutBe32(&d[0], kPrimarySpare);
            PutBe32(&d[4], supplementary);
            PutBe32(&d[8], supplementary);
        } else if (format == 0xC0) {
            d[0] = 0x00;  // not write protected (no cartridge tab, no software protection)
        } else {
            d[0] = static_cast<uint8_t>(plus ? 0xA0 : 0x02);  // disc category or field ID
        }
    } else {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    PutBe16(&r.data[0], static_cast<uint16_t>(r.data.size() - 2));
}

void VirtualRecorder::SetStreaming(const Cdb& cdb, Reply& r) {
    const uint16_t length = Be16(&cdb.bytes[9]);
    if (cdb.bytes[8] != 0) {
        r.Fail(senses::kInvalidFieldInCdb);  // performance descriptors only
        return;
    }
    constexpr size_t kDescriptor = 28;
    if (length != kDescriptor) {
        r.Fail(senses::kParameterListLength);
        return;
    }
    if (!r.Room(kDescriptor)) {
        return;
    }
    const uint8_t* d = r.buffer.data();
    const uint32_t readTime = Be32(&d[16]);
    const uint32_t writeTime = Be32(&d[24]);
    if (readTime == 0 || writeTime == 0 || Be32(&d[4]) > Be32(&d[8])) {
        r.Fail(senses::kInvalidFieldInParameters);
        return;
    }
    const Family family = SpeedFamily();
    const SpeedTable& speeds = CurrentSpeeds();
    if ((d[0] & 0x04) != 0) {  // RDD: back to the drive's own choice
        readSpeed_ = speeds.read.empty() ? 0 : speeds.read.back();
        writeSpeed_ = speeds.write.empty() ? 0 : speeds.write.back();
        return;
    }
    const auto kbps = [](uint32_t size, uint32_t ms) {
        return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{size} * 1000 / ms, 0xFFFF));
    };
    readSpeed_ = Settle(speeds.read, kbps(Be32(&d[12]), readTime));
    writeSpeed_ =
        drive_.WritesFamily(family) ? Settle(speeds.write, kbps(Be32(&d[20]), writeTime)) : 0;
}

void VirtualRecorder::SetCdSpeed(const Cdb& cdb, Reply& r) {
    if ((cdb.bytes[1] & 0xFC) != 0 || (cdb.bytes[1] & 0x03) > 1) {
        r.Fail(senses::kInvalidFieldInCdb);
        return;
    }
    const Family family = SpeedFamily();
    const SpeedTable& speeds = CurrentSpeeds();
    readSpeed_ = Settle(speeds.read, Be16(&cdb.bytes[2]));
    writeSpeed_ = drive_.WritesFamily(family) ? Settle(speeds.write, Be16(&cdb.bytes[4])) : 0;
}


}  // namespace disclib::vdrive
