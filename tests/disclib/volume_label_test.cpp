#include "disclib/volume_label.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace disclib {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 2048;
constexpr uint32_t kDiscBlocks = 300;

// In-memory disc. Reads past the end fail like a short medium; every request is checked for a
// buffer of the announced size.
class Disc {
public:
    explicit Disc(uint32_t blocks) : bytes_(blocks * kBlock) {}

    std::span<uint8_t> Block(uint32_t n) {
        return std::span<uint8_t>(bytes_).subspan(n * kBlock, kBlock);
    }
    std::vector<uint8_t>& bytes() { return bytes_; }
    std::size_t reads() const { return reads_; }
    void LimitReads(std::size_t limit) { read_limit_ = limit; }

    BlockReader Reader() {
        return [this](uint32_t block, uint32_t count, std::span<uint8_t> out) {
            if (out.size() != std::size_t{count} * kBlock) {
                ADD_FAILURE() << out.size() << "-byte buffer for " << count << " blocks";
                return false;
            }
            if (++reads_ > read_limit_) {
                return false;
            }
            const uint64_t begin = uint64_t{block} * kBlock;
            if (begin + out.size() > bytes_.size()) {
                return false;
            }
            std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(begin), out.size(),
                        out.begin());
            return true;
        };
    }

private:
    std::vector<uint8_t> bytes_;
    std::size_t reads_ = 0;
    std::size_t read_limit_ = SIZE_MAX;
};

void PutLe16(std::span<uint8_t> b, std::size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void PutLe32(std::span<uint8_t> b, std::size_t at, uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// ISO 9660 side.

std::span<uint8_t> PutIsoDescriptor(Disc& d, uint32_t block, uint8_t type) {
    auto b = d.Block(block);
    b[0] = type;
    std::memcpy(&b[1], "CD001", 5);
    b[6] = 1;
    return b;
}

// Raw bytes, blank padded; the label may be deliberately non-ASCII.
void PutPrimary(Disc& d, uint32_t block, std::string_view label) {
    auto b = PutIsoDescriptor(d, block, 1);
    std::fill_n(&b[40], 32, ' ');
    std::memcpy(&b[40], label.data(), std::min<std::size_t>(label.size(), 32));
}

void PutSupplementary(Disc& d, uint32_t block, std::u16string_view units,
                      std::string_view escape = "%/E", char16_t pad = u' ') {
    auto b = PutIsoDescriptor(d, block, 2);
    for (std::size_t i = 0; i < 16; ++i) {
        const char16_t u = i < units.size() ? units[i] : pad;
        b[40 + 2 * i] = static_cast<uint8_t>(u >> 8);
        b[41 + 2 * i] = static_cast<uint8_t>(u);
    }
    std::memcpy(&b[88], escape.data(), std::min<std::size_t>(escape.size(), 3));
}

void PutIsoTerminator(Disc& d, uint32_t block) {
    PutIsoDescriptor(d, block, 255);
}

// UDF side.

void PutVrs(Disc& d, uint32_t block, std::string_view id) {
    auto b = d.Block(block);
    std::memcpy(&b[1], id.data(), 5);
    b[6] = 1;
}

void PutTag(std::span<uint8_t> b, uint16_t id, uint32_t location) {
    PutLe16(b, 0, id);
    b[2] = 2;
    PutLe32(b, 12, location);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        sum += i == 4 ? 0 : b[i];
    }
    b[4] = static_cast<uint8_t>(sum);
}

struct Extent {
    uint32_t blocks;
    uint32_t location;
};

void PutAnchor(Disc& d, Extent main, Extent reserve) {
    auto b = d.Block(256);
    PutLe32(b, 16, main.blocks * 2048);
    PutLe32(b, 20, main.location);
    PutLe32(b, 24, reserve.blocks * 2048);
    PutLe32(b, 28, reserve.location);
    PutTag(b, 2, 256);
}

using Dstring = std::array<uint8_t, 128>;

Dstring Dstring8(std::string_view latin1) {
    Dstring s{};
    s[0] = 8;
    std::memcpy(&s[1], latin1.data(), latin1.size());
    s[127] = static_cast<uint8_t>(latin1.size() + 1);
    return s;
}

Dstring Dstring16(std::u16string_view units) {
    Dstring s{};
    s[0] = 16;
    for (std::size_t i = 0; i < units.size(); ++i) {
        s[1 + 2 * i] = static_cast<uint8_t>(units[i] >> 8);
        s[2 + 2 * i] = static_cast<uint8_t>(units[i]);
    }
    s[127] = static_cast<uint8_t>(2 * units.size() + 1);
    return s;
}

std::span<uint8_t> PutLvd(Disc& d, uint32_t block, uint32_t sequence, const Dstring& id) {
    auto b = d.Block(block);
    PutLe32(b, 16, sequence);
    std::copy(id.begin(), id.end(), &b[84]);
    PutTag(b, 6, block);
    return b;
}

void PutDescriptorPointer(Disc& d, uint32_t block, Extent next) {
    auto b = d.Block(block);
    PutLe32(b, 20, next.blocks * 2048);
    PutLe32(b, 24, next.location);
    PutTag(b, 3, block);
}

constexpr Extent kMainVds{16, 32};
constexpr Extent kReserveVds{16, 48};

// A recognised UDF volume: recognition sequence from `vrs_block`, the anchor, and one logical
// volume descriptor in each descriptor sequence.
void PutUdf(Disc& d, uint32_t vrs_block, const Dstring& id) {
    PutVrs(d, vrs_block, "BEA01");
    PutVrs(d, vrs_block + 1, "NSR02");
    PutVrs(d, vrs_block + 2, "TEA01");
    PutAnchor(d, kMainVds, kReserveVds);
    PutLvd(d, kMainVds.location, 1, id);
    PutTag(d.Block(kMainVds.location + 1), 8, kMainVds.location + 1);
    PutLvd(d, kReserveVds.location, 1, id);
    PutTag(d.Block(kReserveVds.location + 1), 8, kReserveVds.location + 1);
}

void FillRandom(std::span<uint8_t> bytes) {
    std::mt19937 gen(12345);
    std::uniform_int_distribution<int> dist(0, 255);
    for (auto& byte : bytes) {
        byte = static_cast<uint8_t>(dist(gen));
    }
}

struct LabelCase {
    const char* name;
    std::function<void(Disc&)> build;
    std::string expected;
};

void PrintTo(const LabelCase& c, std::ostream* os) {
    *os << c.name;
}

class VolumeLabelBlocks : public ::testing::TestWithParam<LabelCase> {};

TEST_P(VolumeLabelBlocks, ReadsExpectedLabel) {
    Disc disc(kDiscBlocks);
    GetParam().build(disc);
    EXPECT_EQ(ReadVolumeLabel(disc.Reader()), GetParam().expected);
}

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& param) {
    return param.param.name;
}

const LabelCase kSourceCases[] = {
    {"PrimaryOnly",
     [](Disc& d) {
         PutPrimary(d, 16, "DATA_DISC");
         PutIsoTerminator(d, 17);
     },
     "DATA_DISC"},
    {"JolietPreferredOverPrimary",
     [](Disc& d) {
         PutPrimary(d, 16, "PRIMARY");
         PutSupplementary(d, 17, u"Joliet Name");
         PutIsoTerminator(d, 18);
     },
     "Joliet Name"},
    {"JolietLevelOneEscape",
     [](Disc& d) {
         PutPrimary(d, 16, "PRIMARY");
         PutSupplementary(d, 17, u"Level One", "%/@");
         PutIsoTerminator(d, 18);
     },
     "Level One"},
    {"JolietLevelTwoEscape",
     [](Disc& d) {
         PutPrimary(d, 16, "PRIMARY");
         PutSupplementary(d, 17, u"Level Two", "%/C");
         PutIsoTerminator(d, 18);
     },
     "Level Two"},
    {"SupplementaryWithoutJolietEscapeIgnored",
     [](Disc& d) {
         PutPrimary(d, 16, "PRIMARY");
         PutSupplementary(d, 17, u"Not Joliet", std::string_view("\0\0\0", 3));
         PutIsoTerminator(d, 18);
     },
     "PRIMARY"},
    {"BlankJolietFallsBackToPrimary",
     [](Disc& d) {
         PutPrimary(d, 16, "PRIMARY");
         PutSupplementary(d, 17, u"");
         PutIsoTerminator(d, 18);
     },
     "PRIMARY"},
    {"BlankIsoFallsBackToUdf",
     [](Disc& d) {
         PutPrimary(d, 16, "");
         PutSupplementary(d, 17, u"", "%/E", 0);
         PutIsoTerminator(d, 18);
         PutUdf(d, 19, Dstring8("UDF LABEL"));
     },
     "UDF LABEL"},
    {"UdfOnly", [](Disc& d) { PutUdf(d, 16, Dstring8("ONLY UDF")); }, "ONLY UDF"},
    {"BlankPrimaryWithoutUdf",
     [](Disc& d) {
         PutPrimary(d, 16, "");
         PutIsoTerminator(d, 17);
     },
     ""},
    {"UdfIgnoredWithoutNsrDescriptor",
     [](Disc& d) {
         PutUdf(d, 16, Dstring8("UDF LABEL"));
         PutVrs(d, 17, "BOOT2");
     },
     ""},
    {"UdfHighestSequenceNumberWins",
     [](Disc& d) {
         PutUdf(d, 16, Dstring8("unused"));
         PutLvd(d, 32, 1, Dstring8("FIRST"));
         PutLvd(d, 33, 3, Dstring8("NEWEST"));
         PutLvd(d, 34, 2, Dstring8("LAST"));
         PutTag(d.Block(35), 8, 35);
     },
     "NEWEST"},
    {"UdfFollowsDescriptorPointer",
     [](Disc& d) {
         PutUdf(d, 16, Dstring8("unused"));
         PutAnchor(d, kMainVds, {0, 0});
         PutDescriptorPointer(d, 32, {16, 64});
         PutLvd(d, 64, 1, Dstring8("CONTINUED"));
     },
     "CONTINUED"},
    {"UdfReserveUsedWhenMainDamaged",
     [](Disc& d) {
         PutUdf(d, 16, Dstring8("RESERVE COPY"));
         PutLvd(d, 32, 1, Dstring8("DAMAGED MAIN"))[4] ^= 0xFF;
     },
     "RESERVE COPY"},
};
INSTANTIATE_TEST_SUITE_P(Sources, VolumeLabelBlocks, ::testing::ValuesIn(kSourceCases),
                         CaseName<LabelCase>);

// A primary label beside it, so a Joliet label decoded as blank shows up as "PRIMARY".
std::function<void(Disc&)> Joliet(std::u16string units, char16_t pad = u' ') {
    return [units, pad](Disc& d) {
        PutPrimary(d, 16, "PRIMARY");
        PutSupplementary(d, 17, units, "%/E", pad);
    };
}

const LabelCase kTextCases[] = {
    {"JolietNonAscii", Joliet(u"Grüße 😀 日本"), "Grüße 😀 日本"},
    {"JolietUnpairedSurrogatesReplaced", Joliet({u'A', 0xDC00, u'B', 0xD800, u'C'}), "A?B?C"},
    {"JolietPairCutByFieldEnd",
     [](Disc& d) {
         Joliet(std::u16string(15, u'x') + char16_t{0xD83D})(d);
         // A low surrogate just past the field must not complete the pair.
         d.Block(17)[72] = 0xDC;
     },
     "xxxxxxxxxxxxxxx?"},
    {"JolietNulPadding", Joliet(u"ABC", 0), "ABC"},
    {"OnlyTrailingBlanksRemoved", Joliet(u" Two  Words "), " Two  Words"},
    {"PrimaryUtf8Kept", [](Disc& d) { PutPrimary(d, 16, "Ünïcødé"); }, "Ünïcødé"},
    {"PrimaryNulPadded",
     [](Disc& d) { PutPrimary(d, 16, std::string("NUL PAD") + std::string(25, '\0')); }, "NUL PAD"},
    {"PrimaryLatin1Converted", [](Disc& d) { PutPrimary(d, 16, "\xC9T\xC9"); }, "ÉTÉ"},
    {"PrimaryFillsWholeField",
     [](Disc& d) { PutPrimary(d, 16, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"); },
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
    {"ControlCharactersReplaced", [](Disc& d) { PutPrimary(d, 16, "A\tB\x7F"); }, "A?B?"},
    {"Udf8BitIsLatin1", [](Disc& d) { PutUdf(d, 16, Dstring8("Caf\xE9 ")); }, "Café"},
    {"Udf16BitIsUcs2", [](Disc& d) { PutUdf(d, 16, Dstring16(u"日本語 Disc")); }, "日本語 Disc"},
};
INSTANTIATE_TEST_SUITE_P(Text, VolumeLabelBlocks, ::testing::ValuesIn(kTextCases),
                         CaseName<LabelCase>);

struct Damage {
    const char* name;
    std::function<void(Disc&)> apply;
};

void PrintTo(const Damage& c, std::ostream* os) {
    *os << c.name;
}

// Each damages an otherwise valid UDF-only volume; none may yield a label.
class VolumeLabelDamagedUdf : public ::testing::TestWithParam<Damage> {};

TEST_P(VolumeLabelDamagedUdf, GivesEmpty) {
    Disc disc(kDiscBlocks);
    PutUdf(disc, 16, Dstring8("SHOULD NOT SHOW"));
    GetParam().apply(disc);
    EXPECT_EQ(ReadVolumeLabel(disc.Reader()), "");
}

const Damage kDamages[] = {
    {"AnchorBadChecksum", [](Disc& d) { d.Block(256)[4] ^= 0x01; }},
    {"AnchorRecordedForOtherLocation", [](Disc& d) { PutTag(d.Block(256), 2, 512); }},
    {"AnchorIsOtherDescriptor", [](Disc& d) { PutTag(d.Block(256), 6, 256); }},
    {"LogicalVolumeBadChecksumInBothSequences",
     [](Disc& d) {
         d.Block(32)[4] ^= 0x01;
         d.Block(48)[4] ^= 0x01;
     }},
    {"LogicalVolumeRecordedForOtherLocation",
     [](Disc& d) {
         PutTag(d.Block(32), 6, 40);
         PutTag(d.Block(48), 6, 40);
     }},
    {"DstringLengthBeyondField",
     [](Disc& d) {
         Dstring s = Dstring8("LONG");
         s[127] = 200;
         PutLvd(d, 32, 1, s);
         PutLvd(d, 48, 1, s);
     }},
    {"DstringUnknownCompression",
     [](Disc& d) {
         Dstring s = Dstring8("ODD");
         s[0] = 9;
         PutLvd(d, 32, 1, s);
         PutLvd(d, 48, 1, s);
     }},
    {"TerminatorBeforeLogicalVolume",
     [](Disc& d) {
         PutAnchor(d, kMainVds, {0, 0});
         PutTag(d.Block(32), 8, 32);
         PutLvd(d, 33, 1, Dstring8("HIDDEN"));
     }},
    {"ExtentsPointAtGarbage",
     [](Disc& d) {
         FillRandom(d.Block(32));
         FillRandom(d.Block(48));
     }},
};
INSTANTIATE_TEST_SUITE_P(Udf, VolumeLabelDamagedUdf, ::testing::ValuesIn(kDamages),
                         CaseName<Damage>);

TEST(VolumeLabelReader, FailingReaderGivesEmpty) {
    int calls = 0;
    const BlockReader failing = [&calls](uint32_t, uint32_t, std::span<uint8_t>) {
        ++calls;
        return false;
    };
    EXPECT_EQ(ReadVolumeLabel(failing), "");
    EXPECT_GT(calls, 0);
    EXPECT_EQ(ReadVolumeLabel(BlockReader{}), "");
}

TEST(VolumeLabelReader, BlankOrGarbageDiscGivesEmpty) {
    Disc blank(kDiscBlocks);
    EXPECT_EQ(ReadVolumeLabel(blank.Reader()), "");

    Disc garbage(kDiscBlocks);
    FillRandom(garbage.bytes());
    EXPECT_EQ(ReadVolumeLabel(garbage.Reader()), "");
}

TEST(VolumeLabelReader, DescriptorPointerCycleEnds) {
    Disc disc(kDiscBlocks);
    PutUdf(disc, 16, Dstring8("unused"));
    PutAnchor(disc, kMainVds, kMainVds);
    PutDescriptorPointer(disc, 32, {16, 32});
    // Reads fail past the limit, so an endless walk shows up as a count instead of a hang.
    constexpr std::size_t kLimit = 100000;
    disc.LimitReads(kLimit);
    EXPECT_EQ(ReadVolumeLabel(disc.Reader()), "");
    EXPECT_LT(disc.reads(), kLimit);
}

TEST(VolumeLabelReader, ImageCutAfterPrimaryKeepsItsLabel) {
    Disc disc(17);
    PutPrimary(disc, 16, "SHORT");
    EXPECT_EQ(ReadVolumeLabel(disc.Reader()), "SHORT");
}

// Real images made by the Debian tools (packages xorriso, udftools, genisoimage).

std::string Quote(const fs::path& path) {
    std::string quoted = "'";
    for (char c : path.string()) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

BlockReader FileReader(const fs::path& path) {
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    return [file](uint32_t block, uint32_t count, std::span<uint8_t> out) {
        const std::size_t size = std::size_t{count} * kBlock;
        if (out.size() != size) {
            ADD_FAILURE() << out.size() << "-byte buffer for " << count << " blocks";
            return false;
        }
        file->clear();
        file->seekg(static_cast<std::streamoff>(uint64_t{block} * kBlock));
        file->read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
        return file->gcount() == static_cast<std::streamsize>(size);
    };
}

class VolumeLabelImage : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "volume-label-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directory(content());
        std::ofstream(content() / "readme.txt") << "hello\n";
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path content() const { return dir_ / "content"; }
    fs::path image() const { return dir_ / "disc.img"; }

    // `{img}` and `{dir}` in the command stand for the image file and the content folder.
    ::testing::AssertionResult Make(std::string command) {
        for (const auto& [key, path] : {std::pair{"{img}", image()}, {"{dir}", content()}}) {
            for (auto at = command.find(key); at != std::string::npos; at = command.find(key)) {
                command.replace(at, std::string_view(key).size(), Quote(path));
            }
        }
        const fs::path log = dir_ / "tool.log";
        // mkudffs lives in sbin, which a plain user PATH may lack.
        const std::string line =
            "PATH=\"$PATH:/usr/sbin:/sbin\"; " + command + " >" + Quote(log) + " 2>&1";
        const int rc = std::system(line.c_str());
        if (rc == 0) {
            return ::testing::AssertionSuccess();
        }
        std::stringstream output;
        output << std::ifstream(log).rdbuf();
        return ::testing::AssertionFailure()
               << command << "\nexit status " << rc
               << " (needs Debian packages xorriso, udftools, genisoimage)\n"
               << output.str();
    }

    fs::path dir_;
};

struct ImageCase {
    const char* name;
    const char* command;
    const char* expected;
};

void PrintTo(const ImageCase& c, std::ostream* os) {
    *os << c.name;
}

class VolumeLabelToolImage : public VolumeLabelImage,
                             public ::testing::WithParamInterface<ImageCase> {};

TEST_P(VolumeLabelToolImage, LabelMatchesTheOneGiven) {
    ASSERT_TRUE(Make(GetParam().command));
    EXPECT_EQ(ReadVolumeLabel(FileReader(image())), GetParam().expected);
}

const ImageCase kImageCases[] = {
    {"IsoWithJoliet", "xorriso -as mkisofs -V 'Joliet Label' -J -o {img} {dir}", "Joliet Label"},
    {"IsoWithNonAsciiJoliet",
     "xorriso -as mkisofs -input-charset UTF-8 -V 'Ünïcødé Disc' -J -o {img} {dir}",
     "Ünïcødé Disc"},
    {"IsoWithoutJoliet", "xorriso -as mkisofs -V 'MY_DISC_2024' -o {img} {dir}", "MY_DISC_2024"},
    {"IsoWithoutJolietFullWidth",
     "xorriso -as mkisofs -V 'ABCDEFGHIJKLMNOPQRSTUVWXYZ012345' -o {img} {dir}",
     "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},
    {"UdfOverwritable",
     "truncate -s 8M {img} && mkudffs --utf8 --label='Üdf Läbel' --media-type=dvd {img} 4096",
     "Üdf Läbel"},
    {"UdfWriteOnce",
     "truncate -s 8M {img} && mkudffs --utf8 --label='Write Once' --media-type=cdr {img} 4096",
     "Write Once"},
    {"IsoUdfBridge",
     "genisoimage -quiet -input-charset utf-8 -udf -J -V 'BRIDGE_LABEL' -o {img} {dir}",
     "BRIDGE_LABEL"},
};
INSTANTIATE_TEST_SUITE_P(Debian, VolumeLabelToolImage, ::testing::ValuesIn(kImageCases),
                         CaseName<ImageCase>);

// Blanking the ISO labels of a bridge image leaves the UDF side as the only source.
TEST_F(VolumeLabelImage, BridgeWithBlankIsoLabelsUsesUdf) {
    ASSERT_TRUE(
        Make("genisoimage -quiet -input-charset utf-8 -udf -J -V 'BRIDGE_UDF' -o {img} "
             "{dir}"));
    std::fstream file(image(), std::ios::in | std::ios::out | std::ios::binary);
    int blanked = 0;
    for (uint32_t block = 16; block < 32; ++block) {
        std::array<char, 8> head{};
        file.seekg(static_cast<std::streamoff>(block * kBlock));
        file.read(head.data(), head.size());
        if (std::string_view(head.data() + 1, 5) != "CD001" || (head[0] != 1 && head[0] != 2)) {
            continue;
        }
        std::array<char, 32> blank{};
        for (std::size_t i = 0; i < blank.size(); ++i) {
            // Joliet holds UCS-2 big-endian, the primary descriptor single bytes.
            blank[i] = head[0] == 2 && i % 2 == 0 ? '\0' : ' ';
        }
        file.seekp(static_cast<std::streamoff>(block * kBlock + 40));
        file.write(blank.data(), blank.size());
        ++blanked;
    }
    file.close();
    ASSERT_EQ(blanked, 2);
    EXPECT_EQ(ReadVolumeLabel(FileReader(image())), "BRIDGE_UDF");
}

TEST_F(VolumeLabelImage, TruncatedUdfImageGivesEmpty) {
    ASSERT_TRUE(Make("truncate -s 8M {img} && mkudffs --label=CUT --media-type=dvd {img} 4096"));
    fs::resize_file(image(), 200 * kBlock);
    EXPECT_EQ(ReadVolumeLabel(FileReader(image())), "");
}

}  // namespace
}  // namespace disclib
