// Pieces shared by the library's operations: the caller's error outputs, the table of contents
// and a track's extent as the drive tells them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/disc_library.h"
#include "disclib/device.h"
#include "disclib/mmc.h"

namespace disclib {

// The error outputs of one call.
struct ErrorOut {
    char* text = nullptr;
    uint32_t size = 0;
    uint32_t* system = nullptr;
    DiscFailureInfo* failure = nullptr;

    DiscStatus Set(const Failure& f) const {
        FillErrorOutputs(f, text, size, system, failure);
        return f.status;
    }
    DiscStatus Set(DiscStatus status, std::string message, uint32_t systemError = 0) const {
        Failure f;
        f.status = status;
        f.message = std::move(message);
        f.systemError = systemError;
        return Set(f);
    }
    // The status of a device operation, with the device's failure record when it failed.
    DiscStatus From(DiscDevice& device, DiscStatus status) const {
        return status == kDiscOk ? kDiscOk : Set(device.LastFailure());
    }
};

// Reads the table of contents; the slow form also learns each track's session from the raw
// TOC, so the last track of a session ends at that session's lead-out.
DiscStatus ReadToc(DiscDevice& d, DiscTocInformation& toc);

// The raw table of contents (READ TOC format 2), parsed: every session's lead-out and the
// session of each track.
DiscStatus ReadFullToc(DiscDevice& d, mmc::FullToc& full);

DiscStatus ReadTrackInfo(DiscDevice& d, uint16_t track, mmc::TrackInformation& info);

DiscStatus ReadDiscInfo(DiscDevice& d, mmc::DiscInformation& info);

// GET CONFIGURATION with request type `rt` (0 all features, 1 current ones) from feature 0.
DiscStatus ReadConfiguration(DiscDevice& d, uint8_t rt, mmc::Configuration& config);

// The table of contents entry of a track, or kDiscErrNoTrack.
DiscStatus FindTrack(DiscDevice& d, uint8_t number, DiscTocEntry& entry);

// Blocks of a track's own data: the table of contents ends a track where the next one starts,
// which takes in the next track's pregap; the drive's track information knows better.
int64_t TrackBlocks(DiscDevice& d, const DiscTocEntry& entry);

// The current write parameters page as a MODE SELECT parameter list: the 8-byte header, then
// the page as the drive gave it.
DiscStatus SenseWriteParameters(DiscDevice& d, std::vector<uint8_t>& list);
// Sends a parameter list such as SenseWriteParameters gives back.
DiscStatus SelectWriteParameters(DiscDevice& d, std::vector<uint8_t>& list);

// What a write asks of the write parameters page; the rest of the page (BUFE among it) stays as
// the drive has it.
struct PageSetup {
    uint8_t writeType = mmc::wp::kWriteTypeTao;
    bool test = false;
    bool nextSession = true;  // closing the session leaves the disc open for another
    uint8_t trackMode = mmc::wp::kTrackModeData;
    uint8_t blockType = mmc::wp::kBlockTypeMode1;
    uint8_t linkSize = 0;     // blocks, with LS_V; 0: none given
    uint32_t packetSize = 0;  // fixed packets of this many blocks (FP); 0: variable
};
// Senses the page, changes what the setup asks for and selects it.
DiscStatus SetWriteParameters(DiscDevice& d, const PageSetup& w);

// Runs `work` with the tray locked (PREVENT MEDIUM REMOVAL), so that nobody takes the disc out
// under it, and allows removal again however `work` ends; the failure the caller sees is
// `work`'s. A drive that has no lock (the command refused) works unlocked.
template <typename Work>
DiscStatus WithTrayLocked(DiscDevice& d, Work work) {
    DiscStatus s = d.Run(mmc::PreventAllowRemoval(true), DataDirection::None, {});
    if (s != kDiscOk && s != kDiscErrIllegalRequest) {
        return s;
    }
    s = work();
    const Failure kept = d.LastFailure();
    const DiscStatus allowed = d.Run(mmc::PreventAllowRemoval(false), DataDirection::None, {});
    if (s != kDiscOk) {
        d.RestoreFailure(kept);
        return s;
    }
    return allowed == kDiscErrIllegalRequest ? kDiscOk : allowed;
}

}  // namespace disclib
