#include "disclib/volume_label.h"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

namespace disclib {
namespace {

constexpr uint32_t kBlockSize = 2048;
constexpr uint32_t kFirstDescriptorBlock = 16;
// Real discs carry a handful of volume descriptors; the cap stops a scan of garbage early.
constexpr uint32_t kMaxVolumeDescriptors = 64;
constexpr uint32_t kUdfAnchorBlock = 256;
// Budget over all UDF descriptor extents together, so pointer chains cannot loop.
constexpr uint32_t kMaxUdfDescriptors = 256;

constexpr uint8_t kIsoPrimary = 1;
constexpr uint8_t kIsoSupplementary = 2;
constexpr std::size_t kIsoVolumeIdOffset = 40;
constexpr std::size_t kIsoVolumeIdSize = 32;
constexpr std::size_t kIsoEscapeOffset = 88;

constexpr uint16_t kUdfTagVolumePointer = 3;
constexpr uint16_t kUdfTagAnchor = 2;
constexpr uint16_t kUdfTagLogicalVolume = 6;
constexpr uint16_t kUdfTagTerminator = 8;
constexpr std::size_t kUdfLogicalVolumeIdOffset = 84;
constexpr std::size_t kUdfDstringSize = 128;

using Block = std::array<uint8_t, kBlockSize>;
using Bytes = std::span<const uint8_t>;

bool ReadBlock(const BlockReader& read, uint32_t block, Block& out) {
    return read(block, 1, std::span<uint8_t>(out));
}

uint16_t Le16(Bytes b, std::size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t Le32(Bytes b, std::size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

bool HasId(const Block& b, std::string_view id) {
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (b[1 + i] != static_cast<uint8_t>(id[i])) {
            return false;
        }
    }
    return true;
}

// Labels end up in UI and file names, so control characters become '?'.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) {
        out += '?';
    } else if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string ToLabel(const std::u32string& cps) {
    std::size_t end = cps.size();
    while (end > 0 && cps[end - 1] == U' ') {
        --end;
    }
    std::string out;
    for (std::size_t i = 0; i < end; ++i) {
        AppendUtf8(out, cps[i]);
    }
    return out;
}

// Identifier fields are padded with NULs by some authoring tools; the text ends at the first.
std::u32string DecodeLatin1(Bytes b) {
    std::u32string cps;
    for (uint8_t c : b) {
        if (c == 0) {
            break;
        }
        cps += static_cast<char32_t>(c);
    }
    return cps;
}

std::u32string DecodeUcs2Be(Bytes b) {
    std::u32string cps;
    for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
        const char32_t unit = static_cast<char32_t>((b[i] << 8) | b[i + 1]);
        if (unit == 0) {
            break;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < b.size()) {
            const char32_t low = static_cast<char32_t>((b[i + 2] << 8) | b[i + 3]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cps += 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
                continue;
            }
        }
        cps += (unit >= 0xD800 && unit <= 0xDFFF) ? U'?' : unit;
    }
    return cps;
}

// Strict: overlong forms, surrogates and truncated sequences are rejected.
std::optional<std::u32string> DecodeUtf8(Bytes b) {
    std::u32string cps;
    std::size_t i = 0;
    while (i < b.size() && b[i] != 0) {
        const uint8_t lead = b[i];
        std::size_t extra = 0;
        char32_t min = 0;
        if (lead < 0x80) {
            extra = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1;
            min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2;
            min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3;
            min = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + extra >= b.size()) {
            return std::nullopt;
        }
        // The lead byte keeps 7, 5, 4 or 3 payload bits.
        char32_t cp = lead & (extra == 0 ? 0x7Fu : 0x3Fu >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((b[i + k] & 0xC0) != 0x80) {
                return std::nullopt;
            }
            cp = (cp << 6) | (b[i + k] & 0x3Fu);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return std::nullopt;
        }
        cps += cp;
        i += extra + 1;
    }
    return cps;
}

// Primary identifiers should be plain ASCII, but mastering tools write UTF-8 or Latin-1.
std::u32string DecodeNarrow(Bytes b) {
    if (auto utf8 = DecodeUtf8(b)) {
        return *utf8;
    }
    return DecodeLatin1(b);
}

bool IsJolietEscape(const Block& b) {
    const uint8_t level = b[kIsoEscapeOffset + 2];
    return b[kIsoEscapeOffset] == '%' && b[kIsoEscapeOffset + 1] == '/' &&
           (level == '@' || level == 'C' || level == 'E');
}

struct DescriptorScan {
    std::string joliet;
    std::string primary;
    bool udf = false;
};

// One pass over block 16 onwards covers both ISO 9660 descriptors and the UDF recognition
// sequence, which on bridge discs follows the ISO set terminator.
DescriptorScan ScanVolumeDescriptors(const BlockReader& read) {
    DescriptorScan scan;
    bool have_primary = false;
    bool extended_area = false;
    Block b{};
    for (uint32_t i = 0; i < kMaxVolumeDescriptors; ++i) {
        if (!ReadBlock(read, kFirstDescriptorBlock + i, b)) {
            break;
        }
        const Bytes id_field = Bytes(b).subspan(kIsoVolumeIdOffset, kIsoVolumeIdSize);
        if (HasId(b, "CD001")) {
            const bool version_one = b[6] == 1;
            if (b[0] == kIsoPrimary && version_one && !have_primary) {
                scan.primary = ToLabel(DecodeNarrow(id_field));
                have_primary = true;
            } else if (b[0] == kIsoSupplementary && version_one && IsJolietEscape(b) &&
                       scan.joliet.empty()) {
                scan.joliet = ToLabel(DecodeUcs2Be(id_field));
            }
        } else if (HasId(b, "BEA01")) {
            extended_area = true;
        } else if (HasId(b, "NSR02") || HasId(b, "NSR03")) {
            scan.udf = scan.udf || extended_area;
        } else if (HasId(b, "TEA01")) {
            break;
        } else if (!HasId(b, "BOOT2") && !HasId(b, "CDW02")) {
            // An unrecorded or foreign block ends the sequence.
            break;
        }
    }
    return scan;
}

bool IsValidTag(const Block& b, uint32_t location) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i != 4) {
            sum += b[i];
        }
    }
    return static_cast<uint8_t>(sum) == b[4] && Le32(b, 12) == location;
}

std::string DecodeDstring(Bytes field) {
    const uint8_t used = field[field.size() - 1];
    if (used == 0 || used >= field.size()) {
        return {};
    }
    const Bytes chars = field.subspan(1, used - 1u);
    switch (field[0]) {
        case 8:
            return ToLabel(DecodeLatin1(chars));
        case 16:
            return ToLabel(DecodeUcs2Be(chars));
        default:
            return {};
    }
}

struct Extent {
    uint32_t length;
    uint32_t location;
};

// Walks one volume descriptor sequence; the logical volume descriptor with the highest
// sequence number is the one in force.
std::optional<std::string> ReadLogicalVolumeId(const BlockReader& read, Extent extent) {
    std::optional<std::string> label;
    uint32_t best_sequence = 0;
    uint32_t location = extent.location;
    uint32_t remaining = extent.length / kBlockSize;
    Block b{};
    for (uint32_t n = 0; n < kMaxUdfDescriptors && remaining > 0; ++n) {
        if (!ReadBlock(read, location, b) || !IsValidTag(b, location)) {
            break;
        }
        const uint16_t tag = Le16(b, 0);
        if (tag == kUdfTagTerminator) {
            break;
        }
        if (tag == kUdfTagVolumePointer) {
            location = Le32(b, 24);
            remaining = Le32(b, 20) / kBlockSize;
            continue;
        }
        if (tag == kUdfTagLogicalVolume) {
            const uint32_t sequence = Le32(b, 16);
            if (!label || sequence > best_sequence) {
                label = DecodeDstring(Bytes(b).subspan(kUdfLogicalVolumeIdOffset, kUdfDstringSize));
                best_sequence = sequence;
            }
        }
        if (location == std::numeric_limits<uint32_t>::max()) {
            break;
        }
        ++location;
        --remaining;
    }
    return label;
}

std::string ReadUdfLabel(const BlockReader& read) {
    Block anchor{};
    if (!ReadBlock(read, kUdfAnchorBlock, anchor) || !IsValidTag(anchor, kUdfAnchorBlock) ||
        Le16(anchor, 0) != kUdfTagAnchor) {
        return {};
    }
    const Extent main_sequence{Le32(anchor, 16), Le32(anchor, 20)};
    const Extent reserve_sequence{Le32(anchor, 24), Le32(anchor, 28)};
    // The reserve sequence is a copy kept for when the main one is damaged.
    for (const Extent& extent : {main_sequence, reserve_sequence}) {
        if (auto label = ReadLogicalVolumeId(read, extent)) {
            return *label;
        }
    }
    return {};
}

}  // namespace

std::string ReadVolumeLabel(const BlockReader& read) {
    if (!read) {
        return {};
    }
    DescriptorScan scan = ScanVolumeDescriptors(read);
    if (!scan.joliet.empty()) {
        return scan.joliet;
    }
    if (!scan.primary.empty()) {
        return scan.primary;
    }
    return scan.udf ? ReadUdfLabel(read) : std::string{};
}

}  // namespace disclib
