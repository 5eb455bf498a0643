/*
 * Tests the cue sheet reader in three layers: ParseCueSheet turning text into a CueSheet of files,
 * tracks and indexes, ParseMsf and FormatMsf converting minute:second:frame positions at 75 frames
 * a second, and LayoutCueSheet turning a cue file on disk into a DiscLayout of tracks and extents
 * with absolute block addresses. Parser tests compare fields directly or through Dump, and error
 * tests compare only the start of each message. Layout tests run in a fixture that writes binary
 * and WAV files into a fresh temporary folder. Every layout passes through one checker that
 * enforces the tiling invariants before a test reads any number.
 */
#include "disclib/cue_sheet.h"

#include "disclib/wav.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace disclib {
namespace {

namespace fs = std::filesystem;

// Every field of a sheet on one line each, so two parses compare and fail readably.
std::string Dump(const CueSheet& s) {
    std::ostringstream out;
    out << "catalog=" << s.catalog << " title=" << s.title << " performer=" << s.performer << "\n";
    for (const CueFile& f : s.files) {
        out << "file " << f.name << " " << (f.type == CueFileType::Wave ? "WAVE" : "BINARY")
            << "\n";
    }
    for (const CueTrack& t : s.tracks) {
        out << "track " << t.number << " " << CueTrackModeName(t.mode) << " file " << t.fileIndex
            << " pregap " << t.pregap << " postgap " << t.postgap << " title " << t.title
            << " performer " << t.performer << " isrc " << t.isrc << " flags " << int{t.flags};
        for (const CueIndex& i : t.indexes) {
            // Each index shows its own file index, because a track's indexes may lie in different
            // files.
            out << " [" << i.number << " " << i.frames << " f" << i.fileIndex << "]";
        }
        out << "\n";
    }
    return out.str();
}

// Positions in frames: PREGAP 00:01:00 is 75, POSTGAP 00:02:00 is 150, and track 2's indexes are
// 4500, 4650 and 9074. The REM line leaves no field, and the unquoted PERFORMER keeps its inner
// space.
constexpr const char* kFullSheet =
    "REM GENRE Rock\n"
    "CATALOG 0123456789012\n"
    "PERFORMER \"The Band\"\n"
    "TITLE \"Live, at Home\"\n"
    "FILE \"My Disc.bin\" BINARY\n"
    "  TRACK 01 MODE1/2352\n"
    "    INDEX 01 00:00:00\n"
    "    POSTGAP 00:02:00\n"
    "  TRACK 02 AUDIO\n"
    "    TITLE \"Second Song\"\n"
    "    PERFORMER Someone Else\n"
    "    ISRC USABC9912345\n"
    "    FLAGS DCP PRE\n"
    "    PREGAP 00:01:00\n"
    "    INDEX 00 01:00:00\n"
    "    INDEX 01 01:02:00\n"
    "    INDEX 02 02:00:74\n"
    "  TRACK 03 MODE2/2352\n"
    "    FLAGS 4CH SCMS\n"
    "    INDEX 01 03:00:00\n";

TEST(CueParse, ReadsEveryCommand) {
    CueSheet sheet;
    std::string error;
    // ASSERT stops the test before the track vector is indexed if parsing failed, and prints the
    // parser's message.
    ASSERT_TRUE(ParseCueSheet(kFullSheet, sheet, error)) << error;
    EXPECT_EQ(sheet.catalog, "0123456789012");
    EXPECT_EQ(sheet.performer, "The Band");
    EXPECT_EQ(sheet.title, "Live, at Home");
    ASSERT_EQ(sheet.files.size(), 1u);
    EXPECT_EQ(sheet.files[0].name, "My Disc.bin");
    EXPECT_EQ(sheet.files[0].type, CueFileType::Binary);
    ASSERT_EQ(sheet.tracks.size(), 3u);

    const CueTrack& t1 = sheet.tracks[0];
    EXPECT_EQ(t1.number, 1);
    EXPECT_EQ(t1.mode, CueTrackMode::Mode1_2352);
    // 00:02:00 is 2 seconds × 75 = 150 frames.
    EXPECT_EQ(t1.postgap, 150);
    // The sheet-level TITLE is not copied into a track that gives none.
    EXPECT_TRUE(t1.title.empty());

    const CueTrack& t2 = sheet.tracks[1];
    EXPECT_EQ(t2.mode, CueTrackMode::Audio);
    EXPECT_EQ(t2.title, "Second Song");
    EXPECT_EQ(t2.performer, "Someone Else");
    EXPECT_EQ(t2.isrc, "USABC9912345");
    // Several FLAGS words on one line combine as a bitwise or.
    EXPECT_EQ(t2.flags, kFlagDcp | kFlagPre);
    EXPECT_EQ(t2.pregap, 75);
    ASSERT_EQ(t2.indexes.size(), 3u);
    EXPECT_EQ(t2.indexes[0].number, 0);
    EXPECT_EQ(t2.indexes[0].frames, 4500);
    // 01:02:00 is 60 × 75 + 2 × 75 = 4650.
    EXPECT_EQ(t2.indexes[1].frames, 4650);
    EXPECT_EQ(t2.indexes[2].number, 2);
    EXPECT_EQ(t2.indexes[2].frames, 2 * 4500 + 74);

    EXPECT_EQ(sheet.tracks[2].mode, CueTrackMode::Mode2_2352);
    EXPECT_EQ(sheet.tracks[2].flags, kFlag4Ch | kFlagScms);
}

TEST(CueParse, BomLineEndsAndKeywordCaseDoNotMatter) {
    CueSheet plain;
    std::string error;
    ASSERT_TRUE(ParseCueSheet(kFullSheet, plain, error)) << error;

    // Each variant must parse to exactly what the plain text gives, compared through Dump so every
    // field is covered at once.
    const std::string variants[] = {
        "\xEF\xBB\xBF" + std::string(kFullSheet),
        [] {
            std::string crlf;
            for (const char c : std::string(kFullSheet)) {
                // Turns each LF into CRLF.
                crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
            }
            return crlf;
        }(),
        [] {
            std::string cr(kFullSheet);
            // Bare CR line ends, with no LF anywhere.
            std::replace(cr.begin(), cr.end(), '\n', '\r');
            return cr;
        }(),
        "rem x\ncatalog 0123456789012\nperformer \"The Band\"\ntitle \"Live, at Home\"\n"
        "file \"My Disc.bin\" binary\ntrack 01 mode1/2352\nindex 01 00:00:00\npostgap 00:02:00\n"
        "Track 02 Audio\n\tTitle \"Second Song\"\n\tPerformer Someone Else\n"
        "\tisrc usabc9912345\n\tflags dcp pre\n\tpregap 00:01:00\n\tindex 00 01:00:00\n"
        "\tindex 01 01:02:00\n\tindex 02 02:00:74\ntrack 03 mode2/2352\nflags 4ch scms\n"
        "index 01 03:00:00",
    };
    for (const std::string& text : variants) {
        CueSheet sheet;
        ASSERT_TRUE(ParseCueSheet(text, sheet, error)) << error;
        EXPECT_EQ(Dump(sheet), Dump(plain));
    }
}

TEST(CueParse, FileNamesQuotedOrNot) {
    struct Case {
        const char* line;
        const char* name;
        CueFileType type;
    };
    // The type is the last word, and an unquoted name is everything before it, inner double space
    // included. A quoted name may hold a type word, and type keywords ignore case.
    const Case cases[] = {
        {"FILE \"My Disc.bin\" BINARY", "My Disc.bin", CueFileType::Binary},
        {"FILE plain.bin BINARY", "plain.bin", CueFileType::Binary},
        {"FILE two  words.wav WAVE", "two  words.wav", CueFileType::Wave},
        {"file \"x.wav\"\twave", "x.wav", CueFileType::Wave},
        {"FILE \"quoted BINARY\" WAVE", "quoted BINARY", CueFileType::Wave},
        {"FILE /abs/path/a.bin Binary", "/abs/path/a.bin", CueFileType::Binary},
    };
    for (const Case& c : cases) {
        CueSheet sheet;
        std::string error;
        // A minimal track follows each FILE line, because a sheet with no track fails with "no
        // tracks".
        const std::string text = std::string(c.line) + "\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
        ASSERT_TRUE(ParseCueSheet(text, sheet, error)) << c.line << ": " << error;
        // at() makes a missing file entry fail the test instead of reading past the vector.
        EXPECT_EQ(sheet.files.at(0).name, c.name) << c.line;
        EXPECT_EQ(sheet.files.at(0).type, c.type) << c.line;
    }
}

TEST(CueParse, TrackIndexesMayRunIntoTheNextFile) {
    // Track 2 opens in a.wav with INDEX 00, and its INDEX 01 follows the second FILE line.
    const char* text =
        "FILE a.wav WAVE\n"
        "TRACK 01 AUDIO\n"
        "INDEX 01 00:00:00\n"
        "TRACK 02 AUDIO\n"
        "INDEX 00 03:10:00\n"
        "FILE b.wav WAVE\n"
        "INDEX 01 00:00:00\n"
        "TRACK 03 AUDIO\n"
        "INDEX 01 02:00:00\n";
    CueSheet sheet;
    std::string error;
    ASSERT_TRUE(ParseCueSheet(text, sheet, error)) << error;
    ASSERT_EQ(sheet.tracks.size(), 3u);
    const CueTrack& t2 = sheet.tracks[1];
    // A track's fileIndex is the file current at its TRACK line, while each index records the file
    // current at its own line.
    EXPECT_EQ(t2.fileIndex, 0);
    ASSERT_EQ(t2.indexes.size(), 2u);
    EXPECT_EQ(t2.indexes[0].fileIndex, 0);
    EXPECT_EQ(t2.indexes[1].fileIndex, 1);
    EXPECT_EQ(t2.indexes[1].frames, 0);  // positions restart with each file
    EXPECT_EQ(sheet.tracks[2].fileIndex, 1);
}

TEST(CueParse, ErrorsNameTheLine) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::string ok = "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n";
    const Case cases[] = {
        {"FILE a.bin BINARY\nTRACK 01 MODE3/2352\n", "line 2: unknown track mode MODE3/2352"},
        {"FILE a.bin BINARY\r\nTRACK 01 MODE3/2352\r\n", "line 2: unknown track mode MODE3/2352"},
        {"FILE a.bin BINARY\rTRACK 01 CDG\r", "line 2: unsupported track mode CDG"},
        {"FILE a.bin BINARY\nTRACK 01\n", "line 2: TRACK needs a number and a mode"},
        {"FILE a.mp3 MP3\n", "line 1: unsupported file type MP3"},
        {"FILE a.aif AIFF\n", "line 1: unsupported file type AIFF"},
        {"FILE a.bin MOTOROLA\n", "line 1: unsupported file type MOTOROLA"},
        {"FILE a.iso ISO\n", "line 1: unknown file type ISO"},
        {"FILE a.bin\n", "line 1: FILE needs a name and a type"},
        {"FILE \"a.bin BINARY\n", "line 1: unterminated quote"},
        {"TRACK 01 AUDIO\n", "line 1: TRACK before any FILE"},
        {"FILE a.bin BINARY\nINDEX 01 00:00:00\n", "line 2: INDEX outside a TRACK"},
        {"FILE a.bin BINARY\nTRACK 00 AUDIO\n", "line 2: track number must be 1..99, not 00"},
        {"FILE a.bin BINARY\nTRACK 100 AUDIO\n", "line 2: track number must be 1..99, not 100"},
        {"FILE a.bin BINARY\nTRACK 1a AUDIO\n", "line 2: track number must be 1..99, not 1a"},
        {"FILE a.bin BINARY\nTRACK 01 AUDIO extra\n", "line 2: unexpected text after TRACK"},
        {(ok + "TRACK 03 AUDIO\n"), "line 4: track 03 follows track 01"},
        {(ok + "TRACK 01 AUDIO\n"), "line 4: track 01 follows track 01"},
        {"FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\nTRACK 02 AUDIO\n",
         "line 2: track 01 has no INDEX 01"},
        {(ok + "TRACK 02 AUDIO\nINDEX 00 00:05:00\n"), "line 4: track 02 has no INDEX 01"},
        {"FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 02 00:00:00\n",
         "line 3: track 01 starts with INDEX 02, not 00 or 01"},
        {"FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\nINDEX 02 00:02:00\n",
         "line 4: INDEX 02 follows INDEX 00"},
        {"FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:10:00\nTRACK 02 AUDIO\n"
         "INDEX 01 00:05:00\n",
         "line 5: index position 00:05:00 is not after the previous index in this file (00:10:00)"},
        {"FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:02:00\nINDEX 01 00:02:00\n",
         "line 4: index position 00:02:00 is not after"},
        {"FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:60:00\n",
         "line 3: bad index position 00:60:00"},
        {"FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 1\n", "line 3: bad index position"},
        {"FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 100 00:00:00\n",
         "line 3: index number must be 0..99, not 100"},
        {"FILE a.bin BINARY\nFILE b.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
         "line 1: FILE a.bin holds no INDEX"},
        {(ok + "FILE b.bin BINARY\n"), "line 4: FILE b.bin holds no INDEX"},
        {("CATALOG 012345678901\n" + ok), "line 1: CATALOG must be 13 digits"},
        {("CATALOG 0123456789012\nCATALOG 0123456789012\n" + ok), "line 2: duplicate CATALOG"},
        {(ok + "ISRC USABC991234X\n"), "line 4: bad ISRC USABC991234X"},
        {(ok + "ISRC USABC991234\n"), "line 4: bad ISRC USABC991234"},
        {("ISRC USABC9912345\n" + ok), "line 1: ISRC outside a TRACK"},
        {(ok + "FLAGS DCP XYZ\n"), "line 4: unknown flag XYZ"},
        {(ok + "FLAGS\n"), "line 4: FLAGS needs at least one flag"},
        {(ok + "PREGAP 00:02:00\nPREGAP 00:02:00\n"), "line 5: duplicate PREGAP"},
        {(ok + "POSTGAP 2 seconds\n"), "line 4: unexpected text after POSTGAP"},
        {(ok + "POSTGAP 00:02:75\n"), "line 4: bad POSTGAP length 00:02:75"},
        {("PREGAP 00:02:00\n" + ok), "line 1: PREGAP outside a TRACK"},
        {(ok + "TITLE \"open\n"), "line 4: unterminated quote"},
        {(ok + "TITLE \"a\" b\n"), "line 4: unexpected text after TITLE"},
        {(ok + "TITLE a\nTITLE b\n"), "line 5: duplicate TITLE"},
        {(ok + "BOGUS 1\n"), "line 4: unknown command BOGUS"},
        {"REM nothing here\n\n", "no tracks"},
        {"", "no tracks"},
    };
    for (const Case& c : cases) {
        CueSheet sheet;
        std::string error;
        EXPECT_FALSE(ParseCueSheet(c.text, sheet, error)) << c.text;
        // Only the expected prefix is compared; a shorter actual error yields a shorter substring
        // and fails.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text;
    }
}

TEST(CueMsf, ParsesAndFormatsPositions) {
    struct Case {
        const char* text;
        int32_t frames;
    };
    // 99:59:74 is (99 × 60 + 59) × 75 + 74 = 449999, the largest value ParseMsf accepts.
    const Case good[] = {
        {"00:00:00", 0},
        {"00:00:74", 74},
        {"00:01:00", 75},
        {"01:00:00", 4500},
        {"12:34:56", (12 * 60 + 34) * 75 + 56},
        {"99:59:74", kMaxMsfFrames},
    };
    for (const Case& c : good) {
        // Seeding with -1 makes a parse that reports success without storing a value fail the
        // comparison.
        int32_t frames = -1;
        EXPECT_TRUE(ParseMsf(c.text, frames)) << c.text;
        EXPECT_EQ(frames, c.frames) << c.text;
        // Formatting must give back exactly the text parsed, two digits per field.
        EXPECT_EQ(FormatMsf(c.frames), c.text);
    }
    // Refused: wrong field counts, frames of 75 or more, seconds of 60 or more, three-digit
    // minutes, any sign, a non-digit and trailing space.
    for (const char* bad : {"", "00:00", "00:00:75", "00:60:00", "100:00:00", "0a:00:00",
                            "00:00:00:00", "-1:00:00", "00::00", "00:00:00 ", "+1:00:00"}) {
        int32_t frames = 0;
        EXPECT_FALSE(ParseMsf(bad, frames)) << bad;
    }
    // Formatting goes past the parse range, so one frame beyond the maximum prints three-digit
    // minutes, and negatives get a leading minus.
    EXPECT_EQ(FormatMsf(450000), "100:00:00");
    EXPECT_EQ(FormatMsf(-75), "-00:01:00");
}

// Files for the layout tests live in a fresh folder; every layout is checked for the
// invariants a disc writer relies on before the test looks at its numbers.
class CueLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
        std::string pattern = (fs::temp_directory_path() / "cue_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(dir_, ec);
    }

    void WriteBytes(const std::string& name, uint64_t size) {
        // Creates parent folders so names such as sub/rel.bin can be written.
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream out(dir_ / name, std::ios::binary);
        for (uint64_t i = 0; i < size; ++i) {
            // Bytes vary with position, so a wrong file offset in an extent would read different
            // data.
            out.put(static_cast<char>(i * 7 + 1));
        }
        ASSERT_TRUE(out.good());
    }

    // A CD WAV with an extra chunk ahead of the data, so the data does not start at 44.
    void WriteWav(const std::string& name, uint64_t dataBytes, uint16_t channels = 2,
                  uint32_t rate = 44100) {
        auto header = MakeCdWavHeader(static_cast<uint32_t>(dataBytes));
        // In the standard WAV fmt chunk the channel count sits at offset 22 and the sample rate at
        // 24 to 27, little-endian. Only the channel count's low byte is patched.
        header[22] = static_cast<uint8_t>(channels);
        for (int i = 0; i < 4; ++i) {
            header[24 + i] = static_cast<uint8_t>(rate >> (8 * i));
        }
        std::ofstream out(dir_ / name, std::ios::binary);
        // The first 36 bytes are the RIFF header and fmt chunk. The LIST chunk (8-byte header, 3
        // bytes of data, 1 pad byte) comes next, then the 8-byte data chunk header from the
        // generated header.
        out.write(reinterpret_cast<const char*>(header.data()), 36);
        out.write("LIST\x03\0\0\0abc\0", 12);
        out.write(reinterpret_cast<const char*>(header.data()) + 36, 8);
        for (uint64_t i = 0; i < dataBytes; ++i) {
            out.put(static_cast<char>(i));
        }
        ASSERT_TRUE(out.good());
    }

    // 36 + 12 + 8: where the sample data begins in every file WriteWav makes.
    static constexpr uint64_t kWavDataOffset = 56;

    fs::path WriteCue(const std::string& text) {
        // The cue is always disc.cue in the test folder. Relative FILE names resolve against that
        // folder, and parse errors from layout are prefixed with this path.
        const fs::path path = dir_ / "disc.cue";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    // Absolute path in the form layout stores in each extent's file.
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // Lays out text and checks the extents tile the disc and stay inside their files.
    ::testing::AssertionResult Layout(const std::string& text, DiscLayout& layout) {
        std::string error;
        if (!LayoutCueSheet(WriteCue(text), layout, error)) {
            return ::testing::AssertionFailure() << error;
        }
        // The block where the next extent must begin; starting at 0 requires the first track's
        // pregap to begin at block 0.
        int32_t next = 0;
        for (const LaidOutTrack& t : layout.tracks) {
            // The pregap must start where the disc stands, the track must not end before it
            // starts, and the first index start must be the track start.
            if (t.pregapStart != next || t.start < t.pregapStart || t.end <= t.start ||
                t.indexStarts.empty() || t.indexStarts.front() != t.start) {
                return ::testing::AssertionFailure() << "track " << t.number << " bounds";
            }
            for (const DiscExtent& e : t.extents) {
                // Extents must be contiguous with positive counts, so they tile the disc without
                // gaps or overlap.
                if (e.lba != next || e.count <= 0) {
                    return ::testing::AssertionFailure() << "track " << t.number << " extent at "
                                                         << e.lba << " expected " << next;
                }
                next += e.count;
                if (e.file.empty()) {
                    // A zero extent (a PREGAP or POSTGAP) reads nothing, so it carries no stride,
                    // byte count or offset.
                    if (e.stride != 0 || e.bytes != 0 || e.offset != 0) {
                        return ::testing::AssertionFailure() << "zero extent with a source";
                    }
                    continue;
                }
                // Only the last block may be partial: bytes must lie in (full − stride, full].
                // Example: 11 blocks of 2352 give full 25872, so 10 × 2352 + 100 = 23620 passes.
                // The bytes must also lie within the file and the path must be absolute.
                const uint64_t full = uint64_t(e.count) * e.stride;
                if (!fs::path(e.file).is_absolute() || e.bytes > full ||
                    e.bytes + e.stride <= full || e.offset + e.bytes > fs::file_size(e.file)) {
                    return ::testing::AssertionFailure()
                           << "track " << t.number << " extent " << e.file << " offset " << e.offset
                           << " bytes " << e.bytes << " count " << e.count;
                }
            }
            // A track's extents must reach its end exactly.
            if (next != t.end) {
                return ::testing::AssertionFailure() << "track " << t.number << " has holes";
            }
        }
        // The lead-out must follow the last track; with no tracks it must be 0.
        if (layout.leadOut != next) {
            return ::testing::AssertionFailure() << "lead-out " << layout.leadOut;
        }
        return ::testing::AssertionSuccess();
    }

    fs::path dir_;
};

TEST_F(CueLayoutTest, OneBinaryFileSplitsAtTrackIndexes) {
    // 1000 blocks of 2352 bytes, so the lead-out lands at block 1000.
    WriteBytes("disc.bin", 1000 * 2352);
    DiscLayout layout;
    ASSERT_TRUE(
        Layout("CATALOG 0123456789012\nTITLE Disc\nPERFORMER Band\n"
               "FILE disc.bin BINARY\n"
               "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"
               "TRACK 02 AUDIO\nTITLE Song\nISRC USABC9912345\nFLAGS PRE\n"
               "INDEX 00 00:06:00\nINDEX 01 00:08:00\nINDEX 02 00:09:25\n",
               layout));
    EXPECT_EQ(layout.catalog, "0123456789012");
    EXPECT_EQ(layout.title, "Disc");
    EXPECT_EQ(layout.performer, "Band");
    EXPECT_EQ(layout.leadOut, 1000);
    ASSERT_EQ(layout.tracks.size(), 2u);

    const LaidOutTrack& t1 = layout.tracks[0];
    EXPECT_EQ(t1.mode, CueTrackMode::Mode1_2352);
    EXPECT_EQ(t1.start, 0);
    EXPECT_EQ(t1.end, 450);
    ASSERT_EQ(t1.extents.size(), 1u);
    EXPECT_EQ(t1.extents[0].file, Path("disc.bin"));
    EXPECT_EQ(t1.extents[0].offset, 0u);
    EXPECT_EQ(t1.extents[0].stride, 2352u);

    const LaidOutTrack& t2 = layout.tracks[1];
    EXPECT_EQ(t2.number, 2);
    EXPECT_EQ(t2.title, "Song");
    EXPECT_EQ(t2.isrc, "USABC9912345");
    EXPECT_EQ(t2.flags, kFlagPre);
    // Track 2's INDEX 00 at 00:06:00 = 450 ends track 1 and starts its pregap. INDEX 01 at
    // 00:08:00 = 600 and INDEX 02 at 00:09:25 = 700 give indexStarts.
    EXPECT_EQ(t2.pregapStart, 450);
    EXPECT_EQ(t2.start, 600);
    EXPECT_EQ(t2.indexStarts, (std::vector<int32_t>{600, 700}));
    EXPECT_EQ(t2.end, 1000);
    ASSERT_EQ(t2.extents.size(), 1u);
    // One extent covers the pregap and all of track 2's data, from block 450 to the file's end:
    // 550 blocks.
    EXPECT_EQ(t2.extents[0].offset, 450u * 2352);
    EXPECT_EQ(t2.extents[0].bytes, 550u * 2352);
}

TEST_F(CueLayoutTest, FirstTrackPregapIsDropped) {
    // 300 blocks, with track 1's INDEX 01 at 00:02:00 = 150.
    WriteBytes("disc.bin", 300 * 2352);
    DiscLayout layout;
    ASSERT_TRUE(
        Layout("FILE disc.bin BINARY\nTRACK 01 AUDIO\nPREGAP 00:01:00\n"
               "INDEX 00 00:00:00\nINDEX 01 00:02:00\n",
               layout));
    ASSERT_EQ(layout.tracks.size(), 1u);
    const LaidOutTrack& t = layout.tracks[0];
    // Both the 75-block PREGAP and the 150 blocks of INDEX 00 data are left off, so the track
    // starts at block 0.
    EXPECT_EQ(t.pregapStart, 0);
    EXPECT_EQ(t.start, 0);
    EXPECT_EQ(t.end, 150);
    ASSERT_EQ(t.extents.size(), 1u);
    // Track data is read from the INDEX 01 position in the file, and the track holds the remaining
    // 150 blocks.
    EXPECT_EQ(t.extents[0].offset, 150u * 2352);
}

TEST_F(CueLayoutTest, BlockSizeFollowsTrackMode) {
    struct Case {
        const char* mode;
        uint32_t stride;
    };
    const Case cases[] = {
        {"MODE1/2048", 2048}, {"MODE1/2352", 2352}, {"MODE2/2336", 2336},
        {"MODE2/2352", 2352}, {"AUDIO", 2352},
    };
    for (const Case& c : cases) {
        // The same 100 blocks of the first mode, then audio from the same file.
        WriteBytes("mixed.bin", 100 * c.stride + 20 * 2352);
        DiscLayout layout;
        ASSERT_TRUE(Layout(std::string("FILE mixed.bin BINARY\nTRACK 01 ") + c.mode +
                               "\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:01:25\n",
                           layout))
            << c.mode;
        ASSERT_EQ(layout.tracks.size(), 2u);
        EXPECT_EQ(layout.tracks[0].extents.at(0).stride, c.stride) << c.mode;
        EXPECT_EQ(layout.tracks[0].end, 100) << c.mode;
        // In a BINARY file positions count blocks of the track's own size, so track 2 starts at
        // byte 100 × stride.
        EXPECT_EQ(layout.tracks[1].extents.at(0).offset, 100u * c.stride) << c.mode;
        EXPECT_EQ(layout.tracks[1].extents.at(0).stride, 2352u) << c.mode;
        // 100 blocks of track 1 plus 20 audio blocks.
        EXPECT_EQ(layout.leadOut, 120) << c.mode;
    }
}

TEST_F(CueLayoutTest, PregapAndPostgapAreZeroBlocks) {
    WriteBytes("a.bin", 200 * 2352);
    WriteBytes("b.bin", 400 * 2352);
    DiscLayout layout;
    ASSERT_TRUE(
        Layout("FILE a.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"
               "POSTGAP 00:01:00\n"
               "FILE b.bin BINARY\nTRACK 02 AUDIO\nPREGAP 00:02:00\nINDEX 01 00:00:00\n"
               "TRACK 03 AUDIO\nPREGAP 00:00:10\nINDEX 00 00:04:00\nINDEX 01 00:04:30\n",
               layout));
    ASSERT_EQ(layout.tracks.size(), 3u);
    const LaidOutTrack& t1 = layout.tracks[0];
    // 200 data blocks plus a 75-block POSTGAP of zeros.
    EXPECT_EQ(t1.end, 275);
    ASSERT_EQ(t1.extents.size(), 2u);
    EXPECT_TRUE(t1.extents[1].file.empty());
    EXPECT_EQ(t1.extents[1].count, 75);

    const LaidOutTrack& t2 = layout.tracks[1];
    EXPECT_EQ(t2.pregapStart, 275);
    // 150 PREGAP blocks from 275, so INDEX 01 of b.bin lands at 425. Track 2 then runs to track
    // 3's INDEX 00 at 00:04:00 = 300, ending at 725.
    EXPECT_EQ(t2.start, 425);
    ASSERT_EQ(t2.extents.size(), 2u);
    EXPECT_TRUE(t2.extents[0].file.empty());
    EXPECT_EQ(t2.extents[1].offset, 0u);

    // PREGAP zeros come ahead of the INDEX 00 data.
    const LaidOutTrack& t3 = layout.tracks[2];
    EXPECT_EQ(t3.pregapStart, 425 + 300);
    // 10 PREGAP zeros, then 30 blocks of INDEX 00 data (00:04:30 − 00:04:00), so INDEX 01 lands at
    // 765.
    EXPECT_EQ(t3.start, 425 + 300 + 10 + 30);
    ASSERT_EQ(t3.extents.size(), 2u);
    EXPECT_TRUE(t3.extents[0].file.empty());
    // One extent covers INDEX 00 and INDEX 01 data alike, from file block 300 to the end.
    EXPECT_EQ(t3.extents[1].offset, 300u * 2352);
    // 425 before b.bin, its 400 blocks, and track 3's 10 PREGAP zeros: 835.
    EXPECT_EQ(layout.leadOut, 425 + 400 + 10);
}

TEST_F(CueLayoutTest, WaveFilesGiveTheirDataWithAPartialLastBlock) {
    WriteWav("one.wav", 10 * 2352 + 100);
    WriteWav("two.wav", 5 * 2352);
    DiscLayout layout;
    ASSERT_TRUE(
        Layout("FILE one.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
               "FILE two.wav WAVE\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n",
               layout));
    ASSERT_EQ(layout.tracks.size(), 2u);
    const DiscExtent& e1 = layout.tracks[0].extents.at(0);
    // 10 × 2352 + 100 bytes round up to 11 blocks, the last partial.
    EXPECT_EQ(e1.count, 11);
    EXPECT_EQ(e1.offset, kWavDataOffset);
    EXPECT_EQ(e1.bytes, 10u * 2352 + 100);
    EXPECT_EQ(layout.tracks[1].start, 11);
    EXPECT_EQ(layout.tracks[1].extents.at(0).file, Path("two.wav"));
    EXPECT_EQ(layout.tracks[1].extents.at(0).offset, kWavDataOffset);
    // 11 blocks of one.wav plus 5 of two.wav.
    EXPECT_EQ(layout.leadOut, 16);
}

TEST_F(CueLayoutTest, PregapAtTheEndOfThePreviousFile) {
    WriteWav("one.wav", 20 * 2352);
    WriteWav("two.wav", 10 * 2352);
    DiscLayout layout;
    ASSERT_TRUE(
        Layout("FILE one.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
               "TRACK 02 AUDIO\nINDEX 00 00:00:15\n"
               "FILE two.wav WAVE\nINDEX 01 00:00:00\nINDEX 02 00:00:04\n",
               layout));
    ASSERT_EQ(layout.tracks.size(), 2u);
    // Track 2's INDEX 00 at 00:00:15 = 15 blocks into one.wav ends track 1 there.
    EXPECT_EQ(layout.tracks[0].end, 15);
    const LaidOutTrack& t2 = layout.tracks[1];
    EXPECT_EQ(t2.pregapStart, 15);
    EXPECT_EQ(t2.start, 20);
    // The 5 remaining blocks of one.wav are the pregap. two.wav's INDEX 01 at 0 lands at 20 and
    // INDEX 02 at 4 lands at 24.
    EXPECT_EQ(t2.indexStarts, (std::vector<int32_t>{20, 24}));
    EXPECT_EQ(t2.end, 30);
    ASSERT_EQ(t2.extents.size(), 2u);
    // The pregap reads one.wav from 15 blocks past its data start.
    EXPECT_EQ(t2.extents[0].offset, kWavDataOffset + 15 * 2352);
    EXPECT_EQ(t2.extents[1].file, Path("two.wav"));
    EXPECT_EQ(t2.extents[1].offset, kWavDataOffset);
}

TEST_F(CueLayoutTest, HeadOfAFileBelongsToItsFirstTrack) {
    WriteBytes("a.bin", 10 * 2352);
    WriteBytes("b.bin", 20 * 2352);
    DiscLayout layout;
    ASSERT_TRUE(
        Layout("FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
               "FILE b.bin BINARY\nTRACK 02 AUDIO\nINDEX 01 00:00:05\n",
               layout));
    const LaidOutTrack& t2 = layout.tracks.at(1);
    // With no INDEX 00, the 5 blocks of b.bin before INDEX 01 at 00:00:05 become track 2's pregap,
    // read from b.bin's start.
    EXPECT_EQ(t2.pregapStart, 10);
    EXPECT_EQ(t2.start, 15);
    EXPECT_EQ(t2.extents.at(0).offset, 0u);
    EXPECT_EQ(layout.leadOut, 30);
}

TEST_F(CueLayoutTest, FileNamesResolveAgainstTheCueFolder) {
    WriteBytes("sub/rel.bin", 10 * 2352);
    WriteBytes("abs.bin", 10 * 2352);
    DiscLayout layout;
    ASSERT_TRUE(
        Layout("FILE \"sub/./rel.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n"
               "FILE \"" +
                   Path("abs.bin") +
                   "\" BINARY\nTRACK 02 AUDIO\n"
                   "INDEX 01 00:00:00\n",
               layout));
    // The ./ segment is dropped from the resolved path, and an absolute FILE name is kept as
    // given.
    EXPECT_EQ(layout.tracks.at(0).extents.at(0).file, Path("sub/rel.bin"));
    EXPECT_EQ(layout.tracks.at(1).extents.at(0).file, Path("abs.bin"));
}

TEST_F(CueLayoutTest, ErrorsNameTheFileOrValue) {
    WriteBytes("short.bin", 150 * 2352);
    WriteBytes("mode1.bin", 100 * 2048 + 10);
    WriteWav("cd.wav", 10 * 2352);
    WriteWav("mono.wav", 10 * 2352, 1);
    WriteWav("dat.wav", 10 * 2352, 2, 48000);
    fs::create_directories(dir_ / "folder.bin");
    // Sparse: far more blocks than a CD holds, without using the space.
    {
        std::ofstream(dir_ / "huge.bin").put('x');
        // Sparse 4 GiB: about 1.8 million blocks of 2352.
        fs::resize_file(dir_ / "huge.bin", uint64_t{4} << 30);
    }
    const std::string head = "TRACK 01 AUDIO\nINDEX 01 00:00:00\n";
    struct Case {
        std::string cue;
        std::string error;
    };
    const Case cases[] = {
        {"FILE missing.bin BINARY\n" + head, Path("missing.bin") + ":"},
        {"FILE folder.bin BINARY\n" + head, Path("folder.bin") + ":"},
        {"FILE mono.wav WAVE\n" + head,
         Path("mono.wav") + ": not 16-bit stereo 44100 Hz PCM (format 1, 1 channels"},
        {"FILE dat.wav WAVE\n" + head, Path("dat.wav") + ": not 16-bit stereo 44100 Hz PCM"},
        {"FILE cd.wav WAVE\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
         Path("cd.wav") + ": WAVE file holds track 01 of mode MODE1/2352"},
        {"FILE short.bin BINARY\n" + head + "TRACK 02 AUDIO\nINDEX 01 00:02:00\n",
         Path("short.bin") + ": too short for track 02 INDEX 01 at 00:02:00"},
        {"FILE short.bin BINARY\n" + head + "TRACK 02 AUDIO\nINDEX 01 00:01:74\n", ""},
        {"FILE mode1.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\nINDEX 02 00:01:25\n", ""},
        {"FILE mode1.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\nINDEX 02 00:01:26\n",
         Path("mode1.bin") + ": too short for track 01 INDEX 02 at 00:01:26"},
        {"FILE cd.wav WAVE\n" + head + "TRACK 02 AUDIO\nINDEX 01 00:00:10\n",
         Path("cd.wav") + ": too short for track 02 INDEX 01"},
        {"FILE huge.bin BINARY\n" + head, Path("huge.bin") + ": too large for a CD"},
        {"FILE cd.wav WAVE\n" + head + "POSTGAP 99:59:74\n", "disc too long"},
        {"FILE cd.wav WAVE\n" + head + "TRACK 02 MODE3/2352\n",
         Path("disc.cue") + ": line 4: unknown track mode MODE3/2352"},
        {"FILE song.mp3 MP3\n" + head, Path("disc.cue") + ": line 1: unsupported file type MP3"},
    };
    for (const Case& c : cases) {
        DiscLayout layout;
        const ::testing::AssertionResult result = Layout(c.cue, layout);
        // An empty expected error means the layout must succeed and also pass every invariant
        // Layout checks.
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.cue;
            continue;
        }
        ASSERT_FALSE(result) << c.cue;
        // The failure message carries LayoutCueSheet's error text, or the text of a broken
        // invariant.
        const std::string error = result.message();
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.cue;
    }
}

TEST_F(CueLayoutTest, CueFileItselfMustBeReadableAndSmall) {
    std::string error;
    DiscLayout layout;
    EXPECT_FALSE(LayoutCueSheet(dir_ / "none.cue", layout, error));
    // The error must begin with the unreadable cue's path.
    EXPECT_EQ(error.find(Path("none.cue")), 0u) << error;

    const fs::path big = dir_ / "big.cue";
    std::ofstream(big).put('x');
    // One byte over the limit, made sparse with resize_file.
    fs::resize_file(big, kMaxCueSheetBytes + 1);
    EXPECT_FALSE(LayoutCueSheet(big, layout, error));
    EXPECT_NE(error.find("too large for a cue sheet"), std::string::npos) << error;
}

}  // namespace
}  // namespace disclib
