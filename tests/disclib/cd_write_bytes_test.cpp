// What the library sends to a CD writer, taken off the wire between the library and the virtual
// recorder: for each CD write mode the bytes that matter (page 05h, the cue sheet, the
// addresses, the closing commands), each expectation with the reason real drives need it. Raw
// sectors are checked with a descrambler and an EDC written here from ECMA-130, not with the
// library's encoder.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/disc_library.h"
#include "disclib/bytes.h"
#include "disclib/device.h"
#include "disclib/mmc.h"
#include "disclib/virtual/recorder.h"
#include "disclib/virtual/virtual_transport.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using namespace disclib;
using namespace disclib::vdrive;
using testing_support::ReadFile;
using testing_support::VirtualDrivesTest;
using testing_support::WritePatternFile;

namespace {

// ---- ECMA-130, written out here ----

// Annex B: the scrambler's bits follow s(n+15) = s(n) xor s(n+1) from 1, 0, ..., 0 (a 15-bit
// register preset to 1, polynomial x^15 + x + 1); each byte takes the next eight, the first in
// its lowest bit. The 2340 bytes after the sync are XORed with them.
std::vector<uint8_t> Scrambler() {
    constexpr size_t kBytes = 2340;
    std::vector<uint8_t> bits(kBytes * 8 + 15, 0);
    bits[0] = 1;
    for (size_t n = 0; n + 15 < bits.size(); ++n) {
        bits[n + 15] = bits[n] ^ bits[n + 1];
    }
    std::vector<uint8_t> out(kBytes, 0);
    for (size_t i = 0; i < kBytes * 8; ++i) {
        out[i / 8] = static_cast<uint8_t>(out[i / 8] | bits[i] << (i % 8));
    }
    return out;
}

std::vector<uint8_t> Descrambled(const uint8_t* sector) {
    static const std::vector<uint8_t> kScrambler = Scrambler();
    std::vector<uint8_t> s(sector, sector + 2352);
    for (size_t i = 12; i < 2352; ++i) {
        s[i] ^= kScrambler[i - 12];
    }
    return s;
}

// The EDC: x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, bit by bit, least significant first.
uint32_t BitwiseEdc(const uint8_t* data, size_t n) {
    uint32_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xD8018001u : crc >> 1;
        }
    }
    return crc;
}

uint8_t Bcd(int v) {
    return static_cast<uint8_t>((v / 10) << 4 | (v % 10));
}

// What is wrong with an unscrambled Mode 1 sector meant for `lba` (empty: nothing). Addresses
// below -150 count on from 90:00:00, as lead-in headers do.
std::string Mode1Fault(const std::vector<uint8_t>& s, int32_t lba) {
    const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    if (std::memcmp(s.data(), sync, 12) != 0) {
        return "sync";
    }
    const int frames = lba >= -150 ? lba + 150 : lba + 450150;
    const uint8_t header[4] = {Bcd(frames / 4500), Bcd(frames / 75 % 60), Bcd(frames % 75), 1};
    if (std::memcmp(s.data() + 12, header, 4) != 0) {
        return "header";
    }
    const uint32_t edc = BitwiseEdc(s.data(), 2064);
    if (s[2064] != (edc & 0xFF) || s[2065] != (edc >> 8 & 0xFF) || s[2066] != (edc >> 16 & 0xFF) ||
        s[2067] != (edc >> 24)) {
        return "EDC";
    }
    if (std::any_of(s.begin() + 2068, s.begin() + 2076, [](uint8_t b) { return b != 0; })) {
        return "zero bytes";
    }
    return "";
}

// Q of a raw P-W block: bit 6 of each of the 96 subchannel bytes.
std::vector<uint8_t> QOf(const uint8_t* block) {
    std::vector<uint8_t> q(12, 0);
    for (size_t i = 0; i < 96; ++i) {
        q[i / 8] = static_cast<uint8_t>(q[i / 8] | ((block[2352 + i] >> 6) & 1) << (7 - i % 8));
    }
    return q;
}

// ---- the wire ----

struct Sent {
    Cdb cdb;
    std::vector<uint8_t> data;  // data-out
};

// Passes every command on to the drive and keeps a copy of it with its data-out. All data goes
// through memory, so that the copy is complete.
class Tap final : public Transport {
public:
    explicit Tap(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}

    CommandResult Execute(const Cdb& cdb, DataDirection direction, std::span<uint8_t> buffer,
                          uint32_t timeoutMs) override {
        {
            std::lock_guard lock(mutex_);
            sent_.push_back({cdb, direction == DataDirection::Out
                                      ? std::vector<uint8_t>(buffer.begin(), buffer.end())
                                      : std::vector<uint8_t>{}});
        }
        return inner_->Execute(cdb, direction, buffer, timeoutMs);
    }
    void StageDataOut(const Cdb& cdb, std::span<const uint8_t> data) override {
        inner_->StageDataOut(cdb, data);
    }
    std::string DevicePath() const override { return inner_->DevicePath(); }
    uint32_t BecomingReadyDelayMs() const override { return 0; }
    size_t MaxTransferBytes() const override { return inner_->MaxTransferBytes(); }

    std::vector<Sent> Taken() {
        std::lock_guard lock(mutex_);
        return sent_;
    }

private:
    std::unique_ptr<Transport> inner_;
    std::mutex mutex_;
    std::vector<Sent> sent_;
};

class CdBytesTest : public VirtualDrivesTest {
protected:
    // A cd-writer with a blank `medium`, opened through a tap.
    DiscHandle TappedBlank(const std::string& name, const char* medium = "cd-r",
                           const std::function<void(Drive&)>& edit = {}) {
        MakeDrive(name, "cd-writer", [&](Drive& d) {
            d.disc = BlankDisc(FindMedium(medium));
            if (edit) {
                edit(d);
            }
        });
        std::string error;
        auto recorder = VirtualRecorder::Open(root() / name, error);
        EXPECT_NE(recorder, nullptr) << error;
        auto tap = std::make_unique<Tap>(std::make_unique<VirtualTransport>(recorder, name));
        tap_ = tap.get();
        device_ = std::make_unique<DiscDevice>(std::move(tap), nullptr, nullptr);
        return device_.get();
    }

    fs::path Image(int32_t blocks) {
        const fs::path image = root() / ("image-" + std::to_string(blocks) + ".bin");
        WritePatternFile(image, uint64_t(blocks) * 2048, 7);
        return image;
    }

    // The WRITE (10)s sent, in order.
    std::vector<Sent> Writes() {
        std::vector<Sent> w;
        for (Sent& s : tap_->Taken()) {
            if (s.cdb.Opcode() == mmc::op::kWrite10) {
                w.push_back(std::move(s));
            }
        }
        return w;
    }

    DiscStatus DaoRaw(DiscHandle h, const fs::path& image) {
        auto list = std::make_unique<DiscTrackList>();
        list->trackCount = 1;
        std::snprintf(list->fileName, sizeof(list->fileName), "%s", image.c_str());
        return DiscLib_CdvdBurnerGrabber_DiscAtOnceRawPWFromFile(
            h, errorText_, kDiscErrorTextSize, &systemError_, &failure_, list.get(), 0, 0, 0, 0,
            1, kDiscWriteTimeoutSeconds);
    }

    Tap* tap_ = nullptr;
    std::unique_ptr<DiscDevice> device_;
};

// Every raw sector, unscrambled here, is a Mode 1 sector of its own address with the right EDC
// and the image's data; the pregap's Q counts down to 00:00:00 in its last block. A drive
// records the main channel of a raw write as it is given, so the host scrambles it (wodim and
// cdrdao do); unscrambled sectors would read back as noise.
TEST_F(CdBytesTest, RawSectorsUnscrambleToMode1SectorsOfTheirAddress) {
    constexpr int32_t kBlocks = 320;
    const fs::path image = Image(kBlocks);
    const std::vector<uint8_t> bytes = ReadFile(image);
    DiscHandle h = TappedBlank("raw");
    h->SetDiscCdText("Scrambled", "Sectors");
    ASSERT_EQ(DaoRaw(h, image), kDiscOk) << errorText_;
    int32_t expected = -11634;  // the ATIP's lead-in start
    size_t checked = 0;
    for (const Sent& w : Writes()) {
        const auto lba = static_cast<int32_t>(Be32(&w.cdb.bytes[2]));
        const uint32_t count = Be16(&w.cdb.bytes[7]);
        ASSERT_EQ(lba, expected);
        ASSERT_EQ(w.data.size(), size_t{count} * 2448);
        for (uint32_t i = 0; i < count; ++i) {
            const int32_t at = lba + static_cast<int32_t>(i);
            const uint8_t* block = w.data.data() + size_t{i} * 2448;
            const std::vector<uint8_t> s = Descrambled(block);
            ASSERT_EQ(Mode1Fault(s, at), "") << "block " << at;
            // The image in the program area; zeros in lead-in, pregap and lead-out.
            if (at >= 0 && at < kBlocks) {
                ASSERT_EQ(std::memcmp(s.data() + 16, bytes.data() + size_t(at) * 2048, 2048), 0)
                    << at;
            } else {
                ASSERT_TRUE(std::all_of(s.begin() + 16, s.begin() + 2064,
                                        [](uint8_t b) { return b == 0; }))
                    << at;
            }
            ++checked;
        }
        expected = lba + static_cast<int32_t>(count);
    }
    EXPECT_EQ(expected, kBlocks + 6750);  // 90 seconds of lead-out
    EXPECT_EQ(checked, size_t(11634 + kBlocks + 6750));

    // Q in the pregap: track 1, index 0, relative time 00:01:74 down to 00:00:00 (as wodim
    // writes it and pressed discs carry it), absolute time from 00:00:00.
    const std::vector<Sent> writes = Writes();
    const auto blockAt = [&](int32_t at) -> const uint8_t* {
        for (const Sent& w : writes) {
            const auto lba = static_cast<int32_t>(Be32(&w.cdb.bytes[2]));
            if (at >= lba && at < lba + static_cast<int32_t>(Be16(&w.cdb.bytes[7]))) {
                return w.data.data() + size_t(at - lba) * 2448;
            }
        }
        return nullptr;
    };
    struct Pin {
        int32_t lba;
        uint8_t index, m, s, f;
    };
    for (const Pin& p : {Pin{-150, 0, 0x00, 0x01, 0x74}, Pin{-149, 0, 0x00, 0x01, 0x73},
                         Pin{-1, 0, 0x00, 0x00, 0x00}, Pin{0, 1, 0x00, 0x00, 0x00}}) {
        SCOPED_TRACE(p.lba);
        const uint8_t* block = blockAt(p.lba);
        ASSERT_NE(block, nullptr);
        const std::vector<uint8_t> q = QOf(block);
        EXPECT_EQ(q[0], 0x41);  // data track, ADR 1
        EXPECT_EQ(q[1], 0x01);
        EXPECT_EQ(q[2], p.index);
        EXPECT_EQ(q[3], p.m);
        EXPECT_EQ(q[4], p.s);
        EXPECT_EQ(q[5], p.f);
        const int frames = p.lba + 150;
        EXPECT_EQ(q[9], Bcd(frames % 75));
    }
}

// For each CD write mode, the commands that write and the bytes of them that matter.
TEST_F(CdBytesTest, EachModeSendsWhatDrivesAndPeersExpect) {
    enum class Mode { Tao, Sao, DaoPq, DaoRaw };
    struct Case {
        const char* what;
        Mode mode;
        uint8_t writeType;     // page 05h byte 2, low nibble
        uint8_t multiSession;  // byte 3, high bits: 11b next session allowed, 00b none
        uint8_t blockType;     // byte 4
        int32_t firstWrite;
    };
    const Case cases[] = {
        // Track-At-Once: a data track (mode 4) of Mode 1 blocks (8) at the next writable
        // address; the session stays open for the next (wodim's -multi, the burning program).
        {"Track-At-Once", Mode::Tao, 1, 0xC0, 8, 0},
        // Session-At-Once from a cue sheet: the pregap from -150 (00:00:00) on.
        {"Session-At-Once", Mode::Sao, 2, 0xC0, 8, -150},
        {"Disc-At-Once PQ", Mode::DaoPq, 2, 0x00, 8, -150},
        // Raw: 2352 + 96 raw P-W (block type 3) from the ATIP's lead-in start.
        {"Disc-At-Once raw", Mode::DaoRaw, 3, 0x00, 3, -11634},
    };
    constexpr int32_t kBlocks = 310;
    const fs::path image = Image(kBlocks);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DiscHandle h = TappedBlank("pin" + std::to_string(index++));
        DiscStatus s = kDiscOk;
        if (c.mode == Mode::Tao) {
            s = DiscLib_CdvdBurnerGrabber_TrackAtOnceFromFile(
                h, errorText_, kDiscErrorTextSize, &systemError_, &failure_, image.c_str(), 0, 0, 0,
                1, kDiscWriteTimeoutSeconds);
            if (s == kDiscOk) {
                s = DiscLib_CdvdBurnerGrabber_CloseSession(h, errorText_, kDiscErrorTextSize,
                                                            &systemError_, &failure_);
            }
        } else if (c.mode == Mode::Sao) {
            auto list = std::make_unique<SessionTrackList>();
            list->trackCount = 1;
            std::snprintf(list->fileName, sizeof(list->fileName), "%s", image.c_str());
            s = DiscLib_CdvdBurnerGrabber_SessionAtOnce(h, errorText_, kDiscErrorTextSize,
                                                         &systemError_, &failure_, list.get(), 0, 0,
                                                         0, 1, kDiscWriteTimeoutSeconds);
        } else if (c.mode == Mode::DaoPq) {
            auto list = std::make_unique<DiscTrackList>();
            list->trackCount = 1;
            std::snprintf(list->fileName, sizeof(list->fileName), "%s", image.c_str());
            s = DiscLib_CdvdBurnerGrabber_DiscAtOncePQFromFile(
                h, errorText_, kDiscErrorTextSize, &systemError_, &failure_, list.get(), 0, 0, 0, 0,
                1, kDiscWriteTimeoutSeconds);
        } else {
            s = DaoRaw(h, image);
        }
        ASSERT_EQ(s, kDiscOk) << errorText_;

        // The commands that write, in order: page 05h first, the cue sheet (cue-sheet modes
        // only) before any WRITE, the WRITEs without a gap, SYNCHRONIZE CACHE after the last.
        // On CD the flush ends the track and the drive writes lead-in and lead-out of
        // cue-sheet and raw writes itself: no CLOSE TRACK (wodim sends none); Track-At-Once
        // closes the session with function 2 afterwards.
        std::vector<uint8_t> order;
        std::vector<uint8_t> page, sheet;
        int32_t next = c.firstWrite;
        for (const Sent& x : tap_->Taken()) {
            const uint8_t op = x.cdb.Opcode();
            if (op == mmc::op::kModeSelect10) {
                page = x.data;
            } else if (op == mmc::op::kSendCueSheet) {
                sheet = x.data;
            } else if (op == mmc::op::kWrite10) {
                EXPECT_EQ(static_cast<int32_t>(Be32(&x.cdb.bytes[2])), next);
                next += Be16(&x.cdb.bytes[7]);
            } else if (op != mmc::op::kSynchronizeCache && op != mmc::op::kCloseTrackSession) {
                continue;
            }
            if (order.empty() || order.back() != op) {
                order.push_back(op);
            }
            if (op == mmc::op::kCloseTrackSession) {
                EXPECT_EQ(x.cdb.bytes[2] & 0x07, 2);  // close the session
            }
        }
        std::vector<uint8_t> want = {mmc::op::kModeSelect10};
        if (c.mode == Mode::Sao || c.mode == Mode::DaoPq) {
            want.push_back(mmc::op::kSendCueSheet);
        }
        want.push_back(mmc::op::kWrite10);
        want.push_back(mmc::op::kSynchronizeCache);
        if (c.mode == Mode::Tao) {
            want.push_back(mmc::op::kCloseTrackSession);
        }
        EXPECT_EQ(order, want);
        // The data ends with the track (at least 300 blocks), or with 90 seconds of lead-out.
        EXPECT_EQ(next, c.mode == Mode::DaoRaw ? kBlocks + 6750 : kBlocks);

        // Page 05h: one page of length 32h after an 8-byte header without block descriptors.
        ASSERT_EQ(page.size(), 8u + 2 + 0x32);
        EXPECT_EQ(Be16(&page[6]), 0u);
        EXPECT_EQ(page[8] & 0x3F, 0x05);
        EXPECT_EQ(page[9], 0x32);
        EXPECT_EQ(page[10] & 0x0F, c.writeType);
        EXPECT_EQ(page[10] & 0x10, 0);  // not a test write
        EXPECT_EQ(page[11] & 0xC0, c.multiSession);
        EXPECT_EQ(page[11] & 0x0F, 4);  // data track, recorded uninterrupted
        EXPECT_EQ(page[12] & 0x0F, c.blockType);
        EXPECT_EQ(page[10] & 0x20, 0);  // no link size: CD has no links

        // The cue sheet of one Mode 1 track, as wodim builds it: CONTROL/ADR 41h (data, ADR 1)
        // in every entry; lead-in (TNO 0) with data form 14h (the drive makes it) at 00:00:00;
        // track 1 index 0 at 00:00:00 and index 1 at 00:02:00, data form 10h (2048 bytes from
        // the host); lead-out (AAh) at the track's end, 00:02:00 + 310 blocks = 00:06:10. Cue
        // sheet times are binary, not BCD.
        if (c.mode == Mode::Sao || c.mode == Mode::DaoPq) {
            const std::vector<uint8_t> expected = {
                0x41, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00,  //
                0x41, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00,  //
                0x41, 0x01, 0x01, 0x10, 0x00, 0x00, 0x02, 0x00,  //
                0x41, 0xAA, 0x01, 0x14, 0x00, 0x00, 0x06, 10,
            };
            EXPECT_EQ(sheet, expected);
        } else {
            EXPECT_TRUE(sheet.empty());
        }
    }
}

}  // namespace
