/*
 * Reads a disc's layout and sets its write parameters. Each function builds an MMC command, sends
 * it through `d.Query` (or `d.Run` for MODE SELECT) and parses the answer with the mmc parsers. A
 * device failure is returned unchanged, and an answer the parser rejects becomes `d.Fail` with
 * `kDiscErrBadResponse`. ReadToc joins the format-0 TOC with the raw TOC, unless the library's
 * `fastToc` flag is set, to fill the flat `DiscTocInformation` that FindTrack and TrackBlocks use.
 * SetWriteParameters senses page 05h, edits it and selects it back.
 */
#include "disclib/operations.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "disclib/bytes.h"
#include "disclib/library_state.h"

namespace disclib {

namespace {

// Flags come from the CONTROL nibble. Bit 2 marks data, giving 2048-byte blocks and dataMode 0xFF;
// otherwise the track is audio with 2352-byte blocks. Bit 1 means copy permitted, and bit 0 means
// pre-emphasis for audio only. For example, control 0x14 gives a data track without copy
// permission.
void FillEntry(DiscTocEntry& e, const mmc::TocTrack& t, int32_t end) {
    e.session = t.session;
    e.number = t.number;
    e.control = t.control;
    e.firstBlock = t.lba;
    LbaToMsf(t.lba, e.firstMsf);
    e.endBlock = end;
    const bool data = (t.control & 0x04) != 0;
    e.isData = data ? 1 : 0;
    e.isAudio = data ? 0 : 1;
    e.dataMode = data ? 0xFF : 0;
    e.copyPermitted = (t.control & 0x02) != 0 ? 1 : 0;
    e.preEmphasis = !data && (t.control & 0x01) != 0 ? 1 : 0;
    e.blockSize = data ? 2048 : 2352;
}

}  // namespace

DiscStatus ReadToc(DiscDevice& d, DiscTocInformation& toc) {
    // The 4-byte header plus 100 descriptors of 8 bytes, room for 99 tracks and the lead-out: 804
    // bytes.
    constexpr size_t kAllocation = 4 + 100 * 8;
    std::vector<uint8_t> reply;
    DiscStatus s = d.Query(mmc::ReadTocPmaAtip(0, false, 0, kAllocation), kAllocation, reply);
    if (s != kDiscOk) {
        return s;
    }
    mmc::Toc parsed;
    if (!mmc::ParseToc(reply, parsed)) {
        return d.Fail(kDiscErrBadResponse, "table of contents malformed");
    }
    mmc::FullToc full;
    // Sessions come from the raw TOC by matching track numbers. With fastToc set, or when the raw
    // read fails, tracks keep the sessions ParseToc gave, and on a failed query `full` is emptied,
    // so sessionCount is 0.
    if (!LibraryState::Get().fastToc.load()) {
        if (ReadFullToc(d, full) == kDiscOk) {
            for (mmc::TocTrack& t : parsed.tracks) {
                for (const mmc::TocTrack& f : full.tracks) {
                    if (f.number == t.number) {
                        t.session = f.session;
                    }
                }
            }
        }
    }
    // Zeroes every entry, so entries past trackCount read as zero.
    std::memset(&toc, 0, sizeof toc);
    toc.firstTrack = parsed.firstTrack;
    toc.lastTrack = parsed.lastTrack;
    toc.sessionCount = static_cast<uint8_t>(full.sessions.size());
    toc.leadOutBlock = parsed.leadOut;
    // Tracks past kDiscTocMaxEntries are dropped.
    const size_t count = std::min(parsed.tracks.size(), kDiscTocMaxEntries);
    toc.trackCount = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; ++i) {
        const mmc::TocTrack& t = parsed.tracks[i];
        // A track ends where the next starts, or at the disc lead-out. When the next track is in
        // another session, the end is this session's lead-out from the raw TOC instead. For
        // example, with session 1's lead-out at 20000 and track 2 at 31400, track 1 ends at 20000.
        int32_t end = i + 1 < parsed.tracks.size() ? parsed.tracks[i + 1].lba : parsed.leadOut;
        const bool lastOfSession = t.session != 0 && i + 1 < parsed.tracks.size() &&
                                   parsed.tracks[i + 1].session != t.session;
        if (lastOfSession) {
            for (const mmc::FullTocSession& fs : full.sessions) {
                if (fs.number == t.session) {
                    end = fs.leadOut;
                }
            }
        }
        FillEntry(toc.entries[i], t, end);
    }
    return kDiscOk;
}

DiscStatus ReadFullToc(DiscDevice& d, mmc::FullToc& full) {
    // The 4-byte header plus room for 120 raw descriptors of 11 bytes.
    constexpr size_t kAllocation = 4 + 120 * 11;
    std::vector<uint8_t> raw;
    // The raw format has MSF fields only, so the MSF bit is set: drives that are asked with it
    // clear may answer in a layout of their own (QEMU puts a 4-byte block address there).
    const DiscStatus s = d.Query(mmc::ReadTocPmaAtip(2, true, 0, kAllocation), kAllocation, raw);
    if (s != kDiscOk) {
        full = mmc::FullToc{};
        return s;
    }
    return mmc::ParseFullToc(raw, full)
               ? kDiscOk
               : d.Fail(kDiscErrBadResponse, "raw table of contents malformed");
}

DiscStatus ReadTrackInfo(DiscDevice& d, uint16_t track, mmc::TrackInformation& info) {
    constexpr size_t kAllocation = 48;
    std::vector<uint8_t> reply;
    // Address type 1 makes `track` a track number.
    const DiscStatus s =
        d.Query(mmc::ReadTrackInformation(1, track, kAllocation), kAllocation, reply);
    if (s != kDiscOk) {
        return s;
    }
    return mmc::ParseTrackInformation(reply, info)
               ? kDiscOk
               : d.Fail(kDiscErrBadResponse, "track information too short");
}

DiscStatus ReadDiscInfo(DiscDevice& d, mmc::DiscInformation& info) {
    constexpr size_t kAllocation = 34;
    std::vector<uint8_t> reply;
    const DiscStatus s = d.Query(mmc::ReadDiscInformation(kAllocation), kAllocation, reply);
    if (s != kDiscOk) {
        return s;
    }
    return mmc::ParseDiscInformation(reply, info)
               ? kDiscOk
               : d.Fail(kDiscErrBadResponse, "disc information too short");
}

DiscStatus ReadConfiguration(DiscDevice& d, uint8_t rt, mmc::Configuration& config) {
    // 65528, which fits the 16-bit allocation field.
    constexpr size_t kAllocation = 0xFFF8;
    std::vector<uint8_t> reply;
    const DiscStatus s = d.Query(mmc::GetConfiguration(rt, 0, kAllocation), kAllocation, reply);
    if (s != kDiscOk) {
        return s;
    }
    return mmc::ParseConfiguration(reply, config)
               ? kDiscOk
               : d.Fail(kDiscErrBadResponse, "GET CONFIGURATION answer too short");
}

DiscStatus FindTrack(DiscDevice& d, uint8_t number, DiscTocEntry& entry) {
    // The first entry with a matching number is returned, and only the first trackCount entries
    // are searched.
    auto toc = std::make_unique<DiscTocInformation>();
    const DiscStatus s = ReadToc(d, *toc);
    if (s != kDiscOk) {
        return s;
    }
    for (size_t i = 0; i < toc->trackCount; ++i) {
        if (toc->entries[i].number == number) {
            entry = toc->entries[i];
            return kDiscOk;
        }
    }
    return d.Fail(kDiscErrNoTrack, "track " + std::to_string(number) + " is not on the disc");
}

int64_t TrackBlocks(DiscDevice& d, const DiscTocEntry& entry) {
    // The TOC span is kept unless the track information reads, starts at the same block and
    // reports a positive, smaller size. For example, a TOC span of 1000 with a trackSize of 850
    // gives 850. A failed read falls back to the TOC span.
    const int64_t byToc = int64_t{entry.endBlock} - entry.firstBlock;
    mmc::TrackInformation info;
    if (ReadTrackInfo(d, entry.number, info) == kDiscOk && info.trackStart == entry.firstBlock &&
        info.trackSize > 0 && info.trackSize < byToc) {
        return info.trackSize;
    }
    return byToc;
}

DiscStatus SenseWriteParameters(DiscDevice& d, std::vector<uint8_t>& list) {
    // The 8-byte mode header, the 2-byte page header and at most 255 page bytes.
    constexpr size_t kAllocation = 8 + 2 + 0xFF;
    std::vector<uint8_t> reply;
    if (DiscStatus s =
            d.Query(mmc::ModeSense10(mmc::wp::kPage, 0, kAllocation), kAllocation, reply);
        s != kDiscOk) {
        return s;
    }
    std::span<const uint8_t> page;
    // The page must hold its 2-byte header and kPageLength bytes.
    if (!mmc::ModePage(reply, mmc::wp::kPage, page) || page.size() < 2 + mmc::wp::kPageLength) {
        return d.Fail(kDiscErrBadResponse, "write parameters page missing or too short");
    }
    // The MODE SELECT list is 8 zero header bytes followed by the page as sensed, so list[8] is
    // the page code byte. The mask keeps the code and clears bits 7 and 6.
    list.assign(8, 0);
    list.insert(list.end(), page.begin(), page.end());
    list[8] &= 0x3F;  // the PS bit is not sent back
    return kDiscOk;
}

DiscStatus SelectWriteParameters(DiscDevice& d, std::vector<uint8_t>& list) {
    // The parameter length is the list size narrowed to 16 bits.
    return d.Run(mmc::ModeSelect10(static_cast<uint16_t>(list.size())), DataDirection::Out, list);
}

DiscStatus SetWriteParameters(DiscDevice& d, const PageSetup& w) {
    std::vector<uint8_t> list;
    if (DiscStatus s = SenseWriteParameters(d, list); s != kDiscOk) {
        return s;
    }
    // Of the drive's byte 2, only BUFE survives. writeType and trackMode are ORed in unmasked, so
    // they must fit their bit fields.
    uint8_t* page = &list[8];
    page[2] = static_cast<uint8_t>((page[2] & mmc::wp::kBufe) | (w.test ? mmc::wp::kTestWrite : 0) |
                                   w.writeType);
    page[3] = static_cast<uint8_t>(
        (w.nextSession ? mmc::wp::kMultiSessionNext : mmc::wp::kMultiSessionNone) | w.trackMode);
    // A nonzero link size sets LS_V, and a nonzero packet size sets FP. With both zero, packets
    // are variable.
    if (w.linkSize != 0) {
        page[2] |= mmc::wp::kLinkSizeValid;
    }
    if (w.packetSize != 0) {
        page[3] |= mmc::wp::kFixedPacket;
    }
    page[4] = w.blockType;
    page[5] = w.linkSize;
    page[8] = 0x00;                    // session format: CD-ROM
    PutBe32(&page[10], w.packetSize);  // 0: variable packets / none
    return SelectWriteParameters(d, list);
}

}  // namespace disclib
