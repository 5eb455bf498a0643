// The cue sheet parser and layout: the input is a cue sheet's text, laid out beside a small
// folder of files it may name (BINARY data of whole and partial blocks, a CD WAVE file, a WAVE
// file of another layout, an empty file).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "disclib/cue_sheet.h"
#include "disclib/wav.h"
#include "fuzz/fuzz_support.h"

namespace {

void MakeFolder() {
    const auto& dir = fuzz::ScratchDir();
    std::vector<uint8_t> data(2048 * 20);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    fuzz::WriteFile(dir / "data.bin", data.data(), data.size());
    fuzz::WriteFile(dir / "raw.bin", data.data(), 2352 * 12);
    fuzz::WriteFile(dir / "odd.bin", data.data(), 3001);
    fuzz::WriteFile(dir / "empty.bin", data.data(), 0);
    std::vector<uint8_t> wav(44 + 2352 * 10 + 100);
    const auto header = disclib::MakeCdWavHeader(2352 * 10 + 100);
    std::copy(header.begin(), header.end(), wav.begin());
    fuzz::WriteFile(dir / "audio.wav", wav.data(), wav.size());
    auto mono = header;
    mono[22] = 1;  // one channel
    fuzz::WriteFile(dir / "mono.wav", mono.data(), mono.size());
}

// What every layout must be: tracks numbered in order (the first need not be 1), each covered by
// its extents without holes, the disc within the longest a CD may be.
void CheckLayout(const disclib::DiscLayout& layout) {
    int32_t previousEnd = 0;
    int previousNumber = 0;
    for (const disclib::LaidOutTrack& t : layout.tracks) {
        if ((previousNumber != 0 && t.number != previousNumber + 1) || t.number < 1 ||
            t.number > disclib::kMaxTracks) {
            fuzz::Fail("track numbers ascend by one, within 1-99");
        }
        if (t.pregapStart > t.start || t.start >= t.end || t.pregapStart < previousEnd) {
            fuzz::Fail("a track's pregap, start and end are in order after the track before");
        }
        if (t.indexStarts.empty() || t.indexStarts.front() != t.start) {
            fuzz::Fail("index 1 is the track's start");
        }
        int32_t at = t.pregapStart;
        for (const disclib::DiscExtent& e : t.extents) {
            if (e.lba != at || e.count <= 0) {
                fuzz::Fail("extents cover the track in order without holes");
            }
            if (e.bytes > uint64_t(e.count) * e.stride) {
                fuzz::Fail("an extent holds no more bytes than its blocks");
            }
            at += e.count;
        }
        if (at != t.end) {
            fuzz::Fail("extents end where the track ends");
        }
        previousEnd = t.end;
        previousNumber = t.number;
    }
    if (!layout.tracks.empty() &&
        (layout.leadOut != previousEnd || layout.leadOut > disclib::kMaxLeadOut)) {
        fuzz::Fail("the lead-out follows the last track, within 99:59:74");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    MakeFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    disclib::CueSheet sheet;
    std::string error;
    const bool parsed = disclib::ParseCueSheet(text, sheet, error);

    const auto cue = fuzz::ScratchDir() / "sheet.cue";
    fuzz::WriteFile(cue, data, size);
    disclib::DiscLayout layout;
    if (disclib::LayoutCueSheet(cue, layout, error)) {
        if (!parsed) {
            fuzz::Fail("a sheet that lays out parses");
        }
        CheckLayout(layout);
    }
    for (const disclib::CueTrack& t : sheet.tracks) {
        for (const disclib::CueIndex& i : t.indexes) {
            int32_t back = -1;
            if (!disclib::ParseMsf(disclib::FormatMsf(i.frames), back) || back != i.frames) {
                fuzz::Fail("an index position formats to text that parses back to it");
            }
        }
    }
    return 0;
}
