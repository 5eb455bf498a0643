/*
 * Turns a cue sheet into a disc layout in three stages. ReadCueText loads the sheet file, and
 * CueParser checks it line by line into a CueSheet of files, tracks and indexes. OpenSource then
 * resolves each FILE against the sheet's folder and finds where its data lies: the data chunk of a
 * WAVE file, or the whole of a BINARY file. Layouter first cuts every file into runs, each a
 * stretch belonging to one track, then walks the tracks in order, turning runs, pregaps and
 * postgaps into extents at absolute block addresses. Every stage reports failure by returning
 * false with a message in a caller-supplied string.
 */
#include "disclib/cue_sheet.h"

#include "disclib/wav.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>

namespace disclib {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Bytes per block in a WAVE file and in the raw track modes; also the fallback of
// CueTrackModeBlockSize.
constexpr uint32_t kRawBlockSize = 2352;

// Only space and tab count as blanks, because line ends are split off before any words are read.
bool IsSpace(char c) {
    return c == ' ' || c == '\t';
}

char ToUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string Upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ToUpper);
    return out;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Accepts ASCII letters of either case and digits.
bool IsAlnum(char c) {
    const char u = ToUpper(c);
    return IsDigit(c) || (u >= 'A' && u <= 'Z');
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsSpace(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// Takes the next space-separated word off the front of rest.
std::string_view NextWord(std::string_view& rest) {
    rest = Trim(rest);
    size_t n = 0;
    while (n < rest.size() && !IsSpace(rest[n])) {
        ++n;
    }
    const std::string_view word = rest.substr(0, n);
    rest.remove_prefix(n);
    return word;
}

// Digits only, at most maxDigits of them, so the value cannot overflow.
bool ParseNumber(std::string_view s, size_t maxDigits, int& value) {
    // Rejects empty text, text longer than maxDigits, and any non-digit such as a sign. So "7" and
    // "07" pass, but "-1" and "1a" fail.
    if (s.empty() || s.size() > maxDigits || !std::all_of(s.begin(), s.end(), IsDigit)) {
        return false;
    }
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}

// Pads to two digits for messages: 7 gives "07", 12 gives "12".
std::string TwoDigits(int n) {
    return (n < 10 ? "0" : "") + std::to_string(n);
}

struct ModeName {
    std::string_view name;
    CueTrackMode mode;
};

constexpr std::array<ModeName, 5> kModes{{
    {"AUDIO", CueTrackMode::Audio},
    {"MODE1/2048", CueTrackMode::Mode1_2048},
    {"MODE1/2352", CueTrackMode::Mode1_2352},
    {"MODE2/2336", CueTrackMode::Mode2_2336},
    {"MODE2/2352", CueTrackMode::Mode2_2352},
}};

// Modes CDRWIN knows that this library does not write.
constexpr std::array<std::string_view, 5> kUnsupportedModes{"CDG", "MODE2/2048", "MODE2/2324",
                                                            "CDI/2336", "CDI/2352"};

// Accepted for compatibility but carrying nothing this library uses.
constexpr std::array<std::string_view, 11> kIgnoredCommands{
    "CDTEXTFILE", "SONGWRITER", "COMPOSER",  "ARRANGER", "MESSAGE",  "GENRE",
    "DISC_ID",    "TOC_INFO1",  "TOC_INFO2", "UPC_EAN",  "SIZE_INFO"};

template <typename Range>
bool Contains(const Range& range, std::string_view value) {
    return std::find(range.begin(), range.end(), value) != range.end();
}

// Commands allowed once per disc or per track.
enum SeenBit : uint32_t {
    kSeenCatalog = 1u << 0,
    kSeenTitle = 1u << 1,
    kSeenPerformer = 1u << 2,
    kSeenIsrc = 1u << 3,
    kSeenFlags = 1u << 4,
    kSeenPregap = 1u << 5,
    kSeenPostgap = 1u << 6,
};

// Fills sheet_ line by line and stops at the first bad line, leaving a message that names the line
// in error_. The last FILE and the last TRACK in the sheet are the current ones. Their close
// checks run when the next FILE or TRACK starts and again at the end of the text.
class CueParser {
public:
    CueParser(CueSheet& sheet, std::string& error) : sheet_(sheet), error_(error) {}

    bool Run(std::string_view text) {
        // The kUtf8Bom prefix is skipped only at the very start of the text.
        if (text.starts_with(kUtf8Bom)) {
            text.remove_prefix(kUtf8Bom.size());
        }
        while (!text.empty()) {
            // line_ counts from 1 and goes into every Fail message.
            ++line_;
            // Lines end in LF, CRLF or a lone CR.
            const size_t eol = text.find_first_of("\r\n");
            const std::string_view current = text.substr(0, eol);
            if (eol == std::string_view::npos) {
                text = {};
            } else {
                // For "a\r\nb", eol is 1 and two characters are removed, so a CR LF pair does not
                // produce an extra empty line; a lone CR or LF removes one character.
                const bool crlf = text.substr(eol).starts_with("\r\n");
                text.remove_prefix(eol + (crlf ? 2 : 1));
            }
            if (!Line(current)) {
                return false;
            }
        }
        // The last track and the last file have no following TRACK or FILE to close them, so they
        // are checked here.
        if (!CloseTrack() || !CloseFile()) {
            return false;
        }
        if (sheet_.tracks.empty()) {
            error_ = "no tracks";
            return false;
        }
        return true;
    }

private:
    bool Fail(const std::string& message) {
        error_ = "line " + std::to_string(line_) + ": " + message;
        return false;
    }

    // Reports a problem against an earlier line, such as the TRACK or FILE that a later check
    // found incomplete.
    bool FailAt(int line, const std::string& message) {
        line_ = line;
        return Fail(message);
    }

    bool ExpectEnd(std::string_view rest, std::string_view keyword) {
        rest = Trim(rest);
        if (!rest.empty()) {
            return Fail("unexpected text after " + std::string(keyword) + ": " + std::string(rest));
        }
        return true;
    }

    // A value that may be quoted; unquoted it is the rest of the line.
    bool Text(std::string_view rest, std::string_view keyword, std::string& out) {
        rest = Trim(rest);
        if (rest.empty()) {
            return Fail(std::string(keyword) + " needs a value");
        }
        // An unquoted value keeps everything after the keyword, inner spaces included.
        if (rest.front() != '"') {
            out = rest;
            return true;
        }
        // Quotes cannot be escaped: the first later quote closes the value, and only blanks may
        // follow it.
        const size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) {
            return Fail("unterminated quote");
        }
        out = rest.substr(1, close - 1);
        return ExpectEnd(rest.substr(close + 1), keyword);
    }

    // True the first time bit is marked in seen; a failure naming the keyword after that.
    bool Once(uint32_t& seen, uint32_t bit, std::string_view keyword) {
        if (seen & bit) {
            return Fail("duplicate " + std::string(keyword));
        }
        seen |= bit;
        return true;
    }

    // The last track in the sheet, or null before the first TRACK; the parser only ever edits this
    // track.
    CueTrack* Track() { return sheet_.tracks.empty() ? nullptr : &sheet_.tracks.back(); }
    // The track a keyword applies to, once NeedTrack has said there is one.
    CueTrack& CurrentTrack() { return sheet_.tracks.back(); }

    bool NeedTrack(std::string_view keyword) {
        if (Track() == nullptr) {
            return Fail(std::string(keyword) + " outside a TRACK");
        }
        return true;
    }

    bool Line(std::string_view line) {
        std::string_view rest = line;
        const std::string_view word = NextWord(rest);
        if (word.empty()) {
            return true;
        }
        // Keywords match in any case, while word keeps its original spelling for messages.
        const std::string keyword = Upper(word);
        // REM and the ignored commands are dropped without checking their arguments.
        if (keyword == "REM" || Contains(kIgnoredCommands, keyword)) {
            return true;
        }
        if (keyword == "FILE") {
            return OnFile(rest);
        }
        if (keyword == "TRACK") {
            return OnTrack(rest);
        }
        if (keyword == "INDEX") {
            return OnIndex(rest);
        }
        if (keyword == "CATALOG") {
            return OnCatalog(rest);
        }
        if (keyword == "TITLE" || keyword == "PERFORMER") {
            const bool title = keyword == "TITLE";
            CueTrack* track = Track();
            // Before the first TRACK, these set the disc's title or performer. After it, they set
            // the current track's, tracked by its own once-only bits.
            uint32_t& seen = track ? trackSeen_ : discSeen_;
            std::string& target = track ? (title ? track->title : track->performer)
                                        : (title ? sheet_.title : sheet_.performer);
            // Once runs first, so a duplicate fails even when its value would also be bad.
            return Once(seen, title ? kSeenTitle : kSeenPerformer, keyword) &&
                   Text(rest, keyword, target);
        }
        if (keyword == "ISRC") {
            return OnIsrc(rest);
        }
        if (keyword == "FLAGS") {
            return OnFlags(rest);
        }
        if (keyword == "PREGAP" || keyword == "POSTGAP") {
            return OnGap(rest, keyword);
        }
        return Fail("unknown command " + std::string(word));
    }

    bool OnFile(std::string_view rest) {
        // A new FILE closes the previous one, which must have received an INDEX. The current track
        // is not closed, so a track may continue into the next file.
        if (!CloseFile()) {
            return false;
        }
        rest = Trim(rest);
        std::string_view name;
        std::string_view type;
        if (!rest.empty() && rest.front() == '"') {
            const size_t close = rest.find('"', 1);
            if (close == std::string_view::npos) {
                return Fail("unterminated quote");
            }
            name = rest.substr(1, close - 1);
            rest.remove_prefix(close + 1);
            // After a quoted name, the type is the next word and nothing may follow it.
            type = NextWord(rest);
            if (!ExpectEnd(rest, "FILE")) {
                return false;
            }
        } else {
            // Unquoted names may hold spaces: the type is the last word.
            const size_t split = rest.find_last_of(" \t");
            // For FILE my song.bin BINARY, name is "my song.bin" and type is "BINARY". A single
            // word gives no split and fails below.
            if (split != std::string_view::npos) {
                name = Trim(rest.substr(0, split));
                type = rest.substr(split + 1);
            }
        }
        if (name.empty() || type.empty()) {
            return Fail("FILE needs a name and a type");
        }
        CueFile file;
        file.name = name;
        const std::string upperType = Upper(type);
        if (upperType == "BINARY") {
            file.type = CueFileType::Binary;
        } else if (upperType == "WAVE") {
            file.type = CueFileType::Wave;
        } else if (upperType == "MOTOROLA" || upperType == "AIFF" || upperType == "MP3") {
            return Fail("unsupported file type " + std::string(type));
        } else {
            return Fail("unknown file type " + std::string(type));
        }
        sheet_.files.push_back(std::move(file));
        // Index positions are counted per file, so the ordering check restarts here; -1 lets the
        // new file's first index sit at 00:00:00.
        fileLine_ = line_;
        fileHasIndex_ = false;
        lastFrames_ = -1;
        return true;
    }

    bool OnTrack(std::string_view rest) {
        if (sheet_.files.empty()) {
            return Fail("TRACK before any FILE");
        }
        // The previous track must have its INDEX 01 before another track starts.
        if (!CloseTrack()) {
            return false;
        }
        const std::string_view numberText = NextWord(rest);
        const std::string_view modeText = NextWord(rest);
        if (modeText.empty()) {
            return Fail("TRACK needs a number and a mode");
        }
        if (!ExpectEnd(rest, "TRACK")) {
            return false;
        }
        int number = 0;
        // Three digits are allowed so that "100" reaches the range check; leading zeros, as in
        // "01", are accepted.
        if (!ParseNumber(numberText, 3, number) || number < 1 || number > kMaxTracks) {
            return Fail("track number must be 1..99, not " + std::string(numberText));
        }
        // Only the first track may choose its number; each later track must be exactly one more
        // than the one before.
        if (!sheet_.tracks.empty() && number != sheet_.tracks.back().number + 1) {
            return Fail("track " + TwoDigits(number) + " follows track " +
                        TwoDigits(sheet_.tracks.back().number));
        }
        const std::string upperMode = Upper(modeText);
        const auto mode = std::find_if(kModes.begin(), kModes.end(),
                                       [&](const ModeName& m) { return m.name == upperMode; });
        if (mode == kModes.end()) {
            return Fail((Contains(kUnsupportedModes, upperMode) ? "unsupported" : "unknown") +
                        std::string(" track mode ") + std::string(modeText));
        }
        CueTrack track;
        track.number = number;
        track.mode = mode->mode;
        // Provisional: OnIndex moves this to the file that holds the track's first index.
        track.fileIndex = static_cast<int>(sheet_.files.size()) - 1;
        sheet_.tracks.push_back(std::move(track));
        trackLine_ = line_;
        // Once-only checks restart for each track.
        trackSeen_ = 0;
        return true;
    }

    bool OnIndex(std::string_view rest) {
        if (!NeedTrack("INDEX")) {
            return false;
        }
        const std::string_view numberText = NextWord(rest);
        const std::string_view msfText = NextWord(rest);
        if (!ExpectEnd(rest, "INDEX")) {
            return false;
        }
        int number = 0;
        if (!ParseNumber(numberText, 2, number)) {
            return Fail("index number must be 0..99, not " + std::string(numberText));
        }
        int32_t frames = 0;
        if (!ParseMsf(msfText, frames)) {
            return Fail("bad index position " + std::string(msfText) + " (want mm:ss:ff)");
        }
        CueTrack& track = CurrentTrack();
        // A track's first index must be 00 or 01, and each later index the next number up, so
        // indexes are gapless and ascending.
        if (track.indexes.empty() && number > 1) {
            return Fail("track " + TwoDigits(track.number) + " starts with INDEX " +
                        TwoDigits(number) + ", not 00 or 01");
        }
        if (!track.indexes.empty() && number != track.indexes.back().number + 1) {
            return Fail("INDEX " + TwoDigits(number) + " follows INDEX " +
                        TwoDigits(track.indexes.back().number));
        }
        // Positions must rise strictly across the whole file, including across tracks: INDEX 01 of
        // track 2 must lie after every index of track 1 in the same file.
        if (frames <= lastFrames_) {
            return Fail("index position " + std::string(msfText) +
                        " is not after the previous index in this file (" + FormatMsf(lastFrames_) +
                        ")");
        }
        const int fileIndex = static_cast<int>(sheet_.files.size()) - 1;
        if (track.indexes.empty()) {
            track.fileIndex = fileIndex;
        }
        // Each index records its own file, since one track's indexes may lie in several files.
        track.indexes.push_back({number, frames, fileIndex});
        lastFrames_ = frames;
        fileHasIndex_ = true;
        return true;
    }

    bool OnCatalog(std::string_view rest) {
        const std::string_view value = NextWord(rest);
        // The duplicate check comes first and the value check last, so a second CATALOG fails as a
        // duplicate whatever it holds.
        if (!Once(discSeen_, kSeenCatalog, "CATALOG") || !ExpectEnd(rest, "CATALOG")) {
            return false;
        }
        // Exactly 13 digits are required; a missing value is an empty word and fails here.
        if (value.size() != 13 || !std::all_of(value.begin(), value.end(), IsDigit)) {
            return Fail("CATALOG must be 13 digits, not " + std::string(value));
        }
        sheet_.catalog = value;
        return true;
    }

    bool OnIsrc(std::string_view rest) {
        if (!NeedTrack("ISRC") || !Once(trackSeen_, kSeenIsrc, "ISRC")) {
            return false;
        }
        const std::string_view value = NextWord(rest);
        if (!ExpectEnd(rest, "ISRC")) {
            return false;
        }
        // CCOOOYYNNNNN: country and owner letters or digits, then year and serial digits.
        const bool valid = value.size() == 12 &&
                           std::all_of(value.begin(), value.begin() + 5, IsAlnum) &&
                           std::all_of(value.begin() + 5, value.end(), IsDigit);
        if (!valid) {
            return Fail("bad ISRC " + std::string(value));
        }
        // Stored in upper case, so lower-case letters in the sheet end up the same as upper-case
        // ones.
        CurrentTrack().isrc = Upper(value);
        return true;
    }

    bool OnFlags(std::string_view rest) {
        if (!NeedTrack("FLAGS") || !Once(trackSeen_, kSeenFlags, "FLAGS")) {
            return false;
        }
        uint8_t flags = 0;
        // Reads words until the line runs out; repeating a flag changes nothing, because the bits
        // are ORed.
        for (std::string_view word = NextWord(rest); !word.empty(); word = NextWord(rest)) {
            const std::string flag = Upper(word);
            if (flag == "PRE") {
                flags |= kFlagPre;
            } else if (flag == "DCP") {
                flags |= kFlagDcp;
            } else if (flag == "4CH") {
                flags |= kFlag4Ch;
            } else if (flag == "SCMS") {
                flags |= kFlagScms;
            } else {
                return Fail("unknown flag " + std::string(word));
            }
        }
        // A bare FLAGS line is refused rather than clearing the flags.
        if (flags == 0) {
            return Fail("FLAGS needs at least one flag");
        }
        CurrentTrack().flags = flags;
        return true;
    }

    bool OnGap(std::string_view rest, const std::string& keyword) {
        // pre picks both the seen bit and the field that receives the length.
        const bool pre = keyword == "PREGAP";
        if (!NeedTrack(keyword) || !Once(trackSeen_, pre ? kSeenPregap : kSeenPostgap, keyword)) {
            return false;
        }
        const std::string_view msfText = NextWord(rest);
        if (!ExpectEnd(rest, keyword)) {
            return false;
        }
        int32_t frames = 0;
        if (!ParseMsf(msfText, frames)) {
            // The length uses the same mm:ss:ff form as index positions and is stored as a frame
            // count.
            return Fail("bad " + keyword + " length " + std::string(msfText) + " (want mm:ss:ff)");
        }
        (pre ? CurrentTrack().pregap : CurrentTrack().postgap) = frames;
        return true;
    }

    bool CloseTrack() {
        const CueTrack* track = Track();
        if (track == nullptr) {
            return true;
        }
        // INDEX 00 alone is not enough: the track needs an INDEX 01 where its main part begins.
        const bool hasIndex1 = std::any_of(track->indexes.begin(), track->indexes.end(),
                                           [](const CueIndex& i) { return i.number == 1; });
        if (!hasIndex1) {
            return FailAt(trackLine_, "track " + TwoDigits(track->number) + " has no INDEX 01");
        }
        return true;
    }

    bool CloseFile() {
        // Before the first FILE there is nothing to check.
        if (!sheet_.files.empty() && !fileHasIndex_) {
            return FailAt(fileLine_, "FILE " + sheet_.files.back().name + " holds no INDEX");
        }
        return true;
    }

    CueSheet& sheet_;
    std::string& error_;
    int line_ = 0;
    // Lines of the current FILE and TRACK, so that a failed close check points at them rather than
    // at the line where it was found.
    int fileLine_ = 0;
    int trackLine_ = 0;
    // Set by any INDEX read while this file is current; CloseFile requires it.
    bool fileHasIndex_ = false;
    int32_t lastFrames_ = -1;  // position of the last index in the current file
    // Once-only bits for the disc, and for the current track, which OnTrack clears.
    uint32_t discSeen_ = 0;
    uint32_t trackSeen_ = 0;
};

// ---- Layout ----

struct SourceFile {
    std::string path;
    CueFileType type = CueFileType::Binary;
    // Where the usable data starts and how long it is: a WAVE file's data chunk, or offset 0 and
    // the whole file for BINARY.
    uint64_t dataOffset = 0;
    uint64_t dataSize = 0;
};

// A stretch of one file that belongs to one track.
struct FileRun {
    size_t track = 0;
    int file = 0;
    int32_t first = 0;  // block positions within the file
    // end is exclusive; for a file's last run it is rounded up to cover a partial final block.
    int32_t end = 0;
    uint64_t byteStart = 0;  // from the file's data start
    uint64_t bytes = 0;      // bytes present
    // Bytes per block in this run: the track mode's block size, or kRawBlockSize in a WAVE file.
    uint32_t stride = 0;
};

// Points at one index of one track; each file's marks are kept in disc order.
struct Mark {
    size_t track = 0;
    size_t index = 0;  // into the track's indexes
};

std::string Quoted(const std::string& s) {
    return "\"" + s + "\"";
}

// Reads the whole sheet as bytes, refusing files larger than kMaxCueSheetBytes before allocating
// the buffer.
bool ReadCueText(const fs::path& cuePath, std::string& text, std::string& error) {
    const std::string name = cuePath.string();
    std::error_code ec;
    const uintmax_t size = fs::file_size(cuePath, ec);
    if (ec) {
        error = name + ": " + ec.message();
        return false;
    }
    if (size > kMaxCueSheetBytes) {
        error = name + ": too large for a cue sheet (" + std::to_string(size) + " bytes)";
        return false;
    }
    std::ifstream in(cuePath, std::ios::binary);
    text.assign(static_cast<size_t>(size), '\0');
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
        error = name + ": cannot read";
        return false;
    }
    return true;
}

bool OpenSource(const CueFile& cueFile, const fs::path& folder, SourceFile& source,
                std::string& error) {
    std::error_code ec;
    fs::path path(cueFile.name);
    // Relative names are taken from the cue sheet's folder, not from the working directory.
    if (path.is_relative()) {
        path = folder / path;
    }
    path = fs::absolute(path, ec).lexically_normal();
    if (ec) {
        error = Quoted(cueFile.name) + ": " + ec.message();
        return false;
    }
    source.path = path.string();
    source.type = cueFile.type;
    // WAVE data must be 16-bit stereo 44100 Hz PCM; its offset and size come from ReadWavInfo.
    if (cueFile.type == CueFileType::Wave) {
        WavInfo info;
        if (!ReadWavInfo(path, info, error)) {
            return false;
        }
        if (!IsCdAudio(info)) {
            error = source.path + ": not 16-bit stereo 44100 Hz PCM (format " +
                    std::to_string(info.format) + ", " + std::to_string(info.channels) +
                    " channels, " + std::to_string(info.sampleRate) + " Hz, " +
                    std::to_string(info.bitsPerSample) + "-bit)";
            return false;
        }
        source.dataOffset = info.dataOffset;
        source.dataSize = info.dataSize;
        return true;
    }
    // A BINARY file is used whole, so dataOffset stays 0.
    if (!fs::is_regular_file(path, ec)) {
        error = source.path + ": " + (ec ? ec.message() : "not a regular file");
        return false;
    }
    source.dataSize = fs::file_size(path, ec);
    if (ec) {
        error = source.path + ": " + ec.message();
        return false;
    }
    // Opening the file once here reports an unreadable file now rather than later, when its data
    // is read.
    if (!std::ifstream(path, std::ios::binary)) {
        error = source.path + ": cannot open for reading";
        return false;
    }
    return true;
}

// Turns a parsed sheet and its opened sources into a DiscLayout. SplitFile fills runs_ for every
// file first; PlaceTrack then consumes runs_ in order through a cursor shared across tracks.
class Layouter {
public:
    Layouter(const CueSheet& sheet, std::vector<SourceFile> sources, std::string& error)
        : sheet_(sheet), sources_(std::move(sources)), error_(error) {}

    bool Run(DiscLayout& layout) {
        // The parser's close check gives every file at least one index, so no mark list is empty.
        // Because tracks and their indexes come in order, each list is in disc order.
        std::vector<std::vector<Mark>> marks(sources_.size());
        for (size_t t = 0; t < sheet_.tracks.size(); ++t) {
            const CueTrack& track = sheet_.tracks[t];
            for (size_t i = 0; i < track.indexes.size(); ++i) {
                marks[static_cast<size_t>(track.indexes[i].fileIndex)].push_back({t, i});
            }
        }
        // Files are split in order, so runs_ holds file 0's runs, then file 1's, and so on, which
        // matches track order.
        for (size_t f = 0; f < sources_.size(); ++f) {
            if (!SplitFile(static_cast<int>(f), marks[f])) {
                return false;
            }
        }
        DiscLayout result;
        result.catalog = sheet_.catalog;
        result.title = sheet_.title;
        result.performer = sheet_.performer;
        // lba is the running block address. Each track starts where the previous one ended, and
        // the final value becomes the lead-out.
        int64_t lba = 0;
        size_t run = 0;
        for (size_t t = 0; t < sheet_.tracks.size(); ++t) {
            LaidOutTrack laid;
            if (!PlaceTrack(t, run, lba, laid)) {
                return false;
            }
            result.tracks.push_back(std::move(laid));
        }
        result.leadOut = static_cast<int32_t>(lba);
        layout = std::move(result);
        return true;
    }

private:
    const CueIndex& IndexOf(const Mark& m) const { return sheet_.tracks[m.track].indexes[m.index]; }

    // Cuts file f into runs: a new run starts at each track's first index, except that the
    // file's head always goes to the track of its first index.
    bool SplitFile(int f, const std::vector<Mark>& marks) {
        const SourceFile& source = sources_[static_cast<size_t>(f)];
        auto strideOf = [&](size_t t) {
            return source.type == CueFileType::Wave ? kRawBlockSize
                                                    : CueTrackModeBlockSize(sheet_.tracks[t].mode);
        };
        FileRun current;
        current.file = f;
        // The file's head, from block 0, goes to the track of its first mark, which may be a track
        // continued from the previous file.
        current.track = marks.front().track;
        current.stride = strideOf(current.track);
        for (size_t m = 0; m < marks.size(); ++m) {
            const CueTrack& track = sheet_.tracks[marks[m].track];
            const CueIndex& index = IndexOf(marks[m]);
            if (source.type == CueFileType::Wave && track.mode != CueTrackMode::Audio) {
                error_ = source.path + ": WAVE file holds track " + TwoDigits(track.number) +
                         " of mode " + std::string(CueTrackModeName(track.mode)) +
                         "; it takes AUDIO only";
                return false;
            }
            // Only a track's first index (00 or 01) opens a new run; later indexes stay inside the
            // current run. Example with 2352-byte blocks: if track 2's first index is at block
            // 1000, the first run covers blocks 0 to 1000 and 2352000 bytes, and track 2's run
            // starts at byte 2352000.
            if (m > 0 && marks[m].index == 0) {
                current.end = index.frames;
                current.bytes = uint64_t(current.end - current.first) * current.stride;
                const uint64_t nextStart = current.byteStart + current.bytes;
                runs_.push_back(current);
                current.track = marks[m].track;
                current.first = index.frames;
                current.byteStart = nextStart;
                // Each run keeps its own stride, so byte offsets stay right when a BINARY file
                // mixes modes.
                current.stride = strideOf(current.track);
            }
            // The index's block must hold at least one byte of the file.
            const uint64_t at =
                current.byteStart + uint64_t(index.frames - current.first) * current.stride;
            // Checked for every index, so a position past the data fails here instead of yielding
            // an extent that starts beyond the file's data.
            if (at >= source.dataSize) {
                error_ = source.path + ": too short for track " + TwoDigits(track.number) +
                         " INDEX " + TwoDigits(index.number) + " at " + FormatMsf(index.frames) +
                         " (" + std::to_string(source.dataSize) + " bytes of data)";
                return false;
            }
        }
        // The last run takes everything left. With 5000 bytes left and a stride of 2352, blocks is
        // 3 while bytes stays 5000, leaving the final block partial.
        const uint64_t left = source.dataSize - current.byteStart;
        const uint64_t blocks = (left + current.stride - 1) / current.stride;
        // The block count is bounded before it is narrowed to int32_t.
        if (blocks > uint64_t{kMaxLeadOut}) {
            error_ = source.path + ": too large for a CD (" + std::to_string(blocks) + " blocks)";
            return false;
        }
        current.end = current.first + static_cast<int32_t>(blocks);
        current.bytes = left;
        runs_.push_back(current);
        return true;
    }

    // Moves lba on by count and fails once it exceeds kMaxLeadOut; landing exactly on it is
    // allowed.
    bool Advance(int64_t& lba, int64_t count) {
        lba += count;
        if (lba > kMaxLeadOut) {
            error_ = "disc too long: more than " + std::to_string(kMaxLeadOut) + " blocks (" +
                     FormatMsf(kMaxLeadOut) + ")";
            return false;
        }
        return true;
    }

    // Lays out track t from its pregap, its runs (starting at runs_[run]) and its postgap.
    bool PlaceTrack(size_t t, size_t& run, int64_t& lba, LaidOutTrack& laid) {
        const CueTrack& track = sheet_.tracks[t];
        laid.number = track.number;
        laid.mode = track.mode;
        laid.title = track.title;
        laid.performer = track.performer;
        laid.isrc = track.isrc;
        laid.flags = track.flags;
        // For every track but the first, the pregap starts here and covers any PREGAP silence and
        // any INDEX 00 stretch.
        laid.pregapStart = static_cast<int32_t>(lba);

        // The first track's pregap is the lead-in pregap: everything before its INDEX 01 goes.
        const bool first = t == 0;
        const auto index1 = std::find_if(track.indexes.begin(), track.indexes.end(),
                                         [](const CueIndex& i) { return i.number == 1; });
        // A PREGAP on the first track is dropped. A later track's PREGAP becomes a silence extent
        // with no file and zero offset, stride and bytes.
        if (!first && track.pregap > 0) {
            laid.extents.push_back({static_cast<int32_t>(lba), track.pregap, {}, 0, 0, 0});
            if (!Advance(lba, track.pregap)) {
                return false;
            }
        }
        // run is shared across calls: this loop takes track t's runs and leaves run at the next
        // track's first run.
        for (; run < runs_.size() && runs_[run].track == t; ++run) {
            const FileRun& r = runs_[run];
            int32_t skip = 0;
            // For the first track, runs in files before INDEX 01's file are skipped entirely, and
            // in that file the blocks before INDEX 01 are cut off.
            if (first && r.file < index1->fileIndex) {
                continue;
            }
            if (first && r.file == index1->fileIndex) {
                // Example: a run starting at block 0 with INDEX 01 at block 150 gives skip 150, so
                // the extent starts at file block 150 and at byte 150 times the stride.
                skip = index1->frames - r.first;
            }
            const int32_t from = r.first + skip;
            const uint64_t skipBytes = uint64_t(skip) * r.stride;
            laid.extents.push_back(
                {static_cast<int32_t>(lba), r.end - from,
                 sources_[static_cast<size_t>(r.file)].path,
                 sources_[static_cast<size_t>(r.file)].dataOffset + r.byteStart + skipBytes,
                 r.stride, r.bytes - skipBytes});
            // Each index from 01 up that lies in this run's file gets a disc address: lba plus its
            // distance from the extent's first block. A track has one run per file, so no index is
            // counted twice, and INDEX 00 is left out, so indexStarts begins with INDEX 01.
            for (const CueIndex& index : track.indexes) {
                if (index.number >= 1 && index.fileIndex == r.file) {
                    laid.indexStarts.push_back(static_cast<int32_t>(lba + index.frames - from));
                }
            }
            if (!Advance(lba, r.end - from)) {
                return false;
            }
        }
        // A POSTGAP becomes a silence extent after the track's data.
        if (track.postgap > 0) {
            laid.extents.push_back({static_cast<int32_t>(lba), track.postgap, {}, 0, 0, 0});
            if (!Advance(lba, track.postgap)) {
                return false;
            }
        }
        // The first track starts directly at INDEX 01, so its pregap starts there too.
        if (first) {
            laid.pregapStart = laid.indexStarts.front();
        }
        // start is INDEX 01's address; end equals the next track's pregapStart, or the lead-out
        // for the last track.
        laid.start = laid.indexStarts.front();
        laid.end = static_cast<int32_t>(lba);
        return true;
    }

    const CueSheet& sheet_;
    std::vector<SourceFile> sources_;
    std::string& error_;
    std::vector<FileRun> runs_;  // in disc order; each track's runs are consecutive
};

}  // namespace

// Parses mm:ss:ff into frames, each field holding 1 or 2 digits. The first two fields end at a
// colon and the third takes the rest, so 01:02:03:04 fails on "03:04". Seconds must be below 60
// and frames below kFramesPerSecond, giving (mm*60+ss)*kFramesPerSecond+ff.
bool ParseMsf(std::string_view text, int32_t& frames) {
    std::array<int, 3> parts{};
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t colon = i + 1 < parts.size() ? text.find(':') : text.size();
        if (colon == std::string_view::npos || !ParseNumber(text.substr(0, colon), 2, parts[i])) {
            return false;
        }
        // min keeps the removal within the text once the last field has used it all.
        text.remove_prefix(std::min(colon + 1, text.size()));
    }
    if (parts[1] >= 60 || parts[2] >= kFramesPerSecond) {
        return false;
    }
    frames = (parts[0] * 60 + parts[1]) * kFramesPerSecond + parts[2];
    return true;
}

std::string FormatMsf(int32_t frames) {
    // Works on the magnitude and adds a leading minus, so negative values print as -mm:ss:ff.
    // Minutes get at least two digits and can have more.
    const int64_t all = frames < 0 ? -int64_t{frames} : frames;
    const int64_t minutes = all / (60 * kFramesPerSecond);
    const auto seconds = static_cast<int>(all / kFramesPerSecond % 60);
    const auto rest = static_cast<int>(all % kFramesPerSecond);
    return std::string(frames < 0 ? "-" : "") + (minutes < 10 ? "0" : "") +
           std::to_string(minutes) + ":" + TwoDigits(seconds) + ":" + TwoDigits(rest);
}

std::string_view CueTrackModeName(CueTrackMode mode) {
    for (const ModeName& m : kModes) {
        if (m.mode == mode) {
            return m.name;
        }
    }
    // Returns "?" for a value not listed in kModes.
    return "?";
}

uint32_t CueTrackModeBlockSize(CueTrackMode mode) {
    // AUDIO and the raw modes use the full kRawBlockSize block; only Mode1_2048 and Mode2_2336 are
    // smaller.
    switch (mode) {
        case CueTrackMode::Mode1_2048:
            return 2048;
        case CueTrackMode::Mode2_2336:
            return 2336;
        case CueTrackMode::Audio:
        case CueTrackMode::Mode1_2352:
        case CueTrackMode::Mode2_2352:
            break;
    }
    return kRawBlockSize;
}

bool ParseCueSheet(std::string_view text, CueSheet& sheet, std::string& error) {
    // Parses into a local sheet so the caller's sheet stays unchanged on failure, though error is
    // still written.
    CueSheet parsed;
    CueParser parser(parsed, error);
    if (!parser.Run(text)) {
        return false;
    }
    sheet = std::move(parsed);
    return true;
}

bool LayoutCueSheet(const fs::path& cuePath, DiscLayout& layout, std::string& error) {
    std::string text;
    if (!ReadCueText(cuePath, text, error)) {
        return false;
    }
    CueSheet sheet;
    if (!ParseCueSheet(text, sheet, error)) {
        // Parse messages name only the line, so the sheet's path is added; read and open errors
        // already carry a path.
        error = cuePath.string() + ": " + error;
        return false;
    }
    const fs::path folder = cuePath.parent_path();
    // Sources share their order with sheet.files, which is how the fileIndex values in tracks and
    // indexes refer to them.
    std::vector<SourceFile> sources(sheet.files.size());
    for (size_t f = 0; f < sheet.files.size(); ++f) {
        if (!OpenSource(sheet.files[f], folder, sources[f], error)) {
            return false;
        }
    }
    return Layouter(sheet, std::move(sources), error).Run(layout);
}

}  // namespace disclib
