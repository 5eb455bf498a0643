// Every MMC reply parser: the input's first byte chooses the parser, the rest is the reply a
// drive returned (for MODE SENSE the second byte is the page asked for). The reply is copied
// to a buffer of exactly its size, so a read past it is an AddressSanitizer report.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "disclib/bytes.h"
#include "disclib/mmc.h"
#include "disclib/scsi.h"
#include "fuzz/fuzz_support.h"

namespace mmc = disclib::mmc;

namespace {

void CheckModePage(std::span<const uint8_t> reply, uint8_t page) {
    std::span<const uint8_t> out;
    if (!mmc::ModePage(reply, page, out)) {
        return;
    }
    // The page lies within what the reply holds and what its header declares.
    const size_t declared = std::min(reply.size(), size_t{disclib::Be16(reply.data())} + 2);
    if (out.data() < reply.data() + 8 || out.data() + out.size() > reply.data() + declared ||
        out.size() < 2 || (out[0] & 0x3F) != page) {
        fuzz::Fail("ModePage gives the page asked for, within the declared reply");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const uint8_t which = data[0];
    uint8_t page = 0;
    if (which % 16 == 7) {
        if (size < 2) {
            return 0;
        }
        page = data[1];
        ++data;
        --size;
    }
    // Exactly the reply's bytes, on the heap.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size - 1]);
    std::memcpy(copy.get(), data + 1, size - 1);
    const std::span<const uint8_t> reply(copy.get(), size - 1);

    switch (which % 16) {
        case 0: {
            mmc::InquiryData out;
            (void)mmc::ParseInquiry(reply, out);
            break;
        }
        case 1: {
            mmc::Configuration out;
            if (mmc::ParseConfiguration(reply, out)) {
                for (const mmc::FeatureDescriptor& f : out.features) {
                    if (out.Find(f.code) == nullptr) {
                        fuzz::Fail("every parsed feature is found by its code");
                    }
                }
                (void)out.HasProfile(mmc::profile::kCdR);
            }
            break;
        }
        case 2: {
            mmc::Toc out;
            (void)mmc::ParseToc(reply, out);
            break;
        }
        case 3: {
            mmc::FullToc out;
            (void)mmc::ParseFullToc(reply, out);
            break;
        }
        case 4: {
            mmc::DiscInformation out;
            (void)mmc::ParseDiscInformation(reply, out);
            break;
        }
        case 5: {
            mmc::TrackInformation out;
            (void)mmc::ParseTrackInformation(reply, out);
            break;
        }
        case 6: {
            mmc::Capabilities out;
            (void)mmc::ParseCapabilities(reply, out);
            break;
        }
        case 7:
            CheckModePage(reply, page);
            break;
        case 8: {
            std::vector<mmc::WriteSpeedDescriptor> out;
            (void)mmc::ParseWriteSpeeds(reply, out);
            break;
        }
        case 9: {
            std::vector<mmc::PerformanceDescriptor> out;
            (void)mmc::ParsePerformance(reply, out);
            break;
        }
        case 10: {
            mmc::FormatCapacities out;
            if (mmc::ParseFormatCapacities(reply, out)) {
                for (const mmc::FormatDescriptor& f : out.formats) {
                    if (out.Find(f.type) == nullptr) {
                        fuzz::Fail("every parsed format is found by its type");
                    }
                }
            }
            break;
        }
        case 11: {
            mmc::Capacity out;
            (void)mmc::ParseCapacity(reply, out);
            break;
        }
        case 12: {
            int32_t lba = 0;
            if (mmc::ParseAtipLeadInStart(reply, lba) && lba >= 0) {
                fuzz::Fail("a lead-in start lies before block 0");
            }
            break;
        }
        case 13: {
            const disclib::Sense s = disclib::Sense::Decode(reply);
            if (s.length > s.raw.size()) {
                fuzz::Fail("sense keeps at most its 18 bytes");
            }
            (void)disclib::DescribeSense(s.key, s.asc, s.ascq);
            break;
        }
        default:
            (void)mmc::DiscTypeForProfile(
                static_cast<uint16_t>(reply.size() >= 2 ? disclib::Be16(reply.data()) : 0));
            break;
    }
    return 0;
}
