/*
 * Checks the CD encoding code against small, plainly written models built in this file: a
 * long-division EDC, a bit-by-bit CRC-16, shift-and-add GF(2^8) arithmetic, parity-equation checks
 * on every P and Q codeword, a bit-sequence scrambler and a field-by-field Q builder. Each test
 * encodes with the library, then compares the bytes with a model or feeds them back to the
 * library's own checks and parsers. CodeAtMost caps the EDC and ECC code at one vector level while
 * it lives, so the same tests run once per level the processor has and once with the portable
 * tables, and each path's output must match the others. The raw-block tests combine the Mode 1
 * sector, the scrambler, the P and Q subchannels and the CD-Text packs, so they depend on every
 * earlier layer.
 */
#include "disclib/cd_encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace disclib::cd {
namespace {

using Sector = std::array<uint8_t, kRawSectorSize>;
using User = std::array<uint8_t, kUserDataSize>;

// The span points into the caller's string without copying, so it is valid only while that storage
// lives; every call here passes a literal.
std::span<const uint8_t> Text(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// ---- Deliberately simple second implementations ----

uint8_t Reverse8(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        // Bit i of b becomes bit 7 - i of r, so 0x01 turns into 0x80 and 0x06 into 0x60.
        r = static_cast<uint8_t>(r << 1 | ((b >> i) & 1));
    }
    return r;
}

// The EDC as plain long division by x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, feeding
// each byte least significant bit first, then reading the remainder's bits in reverse.
uint32_t SlowEdc(std::span<const uint8_t> data) {
    // The remainder fits in 33 bits: bit 32 is tested after each shift and cleared by the XOR,
    // because the polynomial's top term sets that bit.
    uint64_t rem = 0;
    const uint64_t poly = 0x18001801BULL;
    for (uint8_t byte : data) {
        const uint8_t msbFirst = Reverse8(byte);
        for (int bit = 7; bit >= 0; --bit) {
            // The message is divided most significant bit first, so each byte is reversed first to
            // give the least significant bit first order the EDC uses.
            rem = rem << 1 | ((msbFirst >> bit) & 1u);
            if ((rem >> 32) & 1u) {
                rem ^= poly;
            }
        }
    }
    // Shifting in 32 zero bits makes this the remainder of message times x^32, the standard
    // non-augmented CRC; for empty input it stays 0, so Edc of an empty span must return 0 too.
    for (int i = 0; i < 32; ++i) {  // multiply by x^32
        rem <<= 1;
        if ((rem >> 32) & 1u) {
            rem ^= poly;
        }
    }
    uint32_t out = 0;
    // Reading remainder bit i into output bit 31 - i gives the reflected result the byte-reversed
    // input calls for.
    for (int i = 0; i < 32; ++i) {
        out = out << 1 | static_cast<uint32_t>((rem >> i) & 1u);
    }
    return out;
}

uint16_t SlowCrc16Inverted(std::span<const uint8_t> data) {
    // Starts from zero with no reflection: each input bit goes in most significant first and is
    // XORed with the register's top bit before the shift decides on the polynomial.
    uint32_t rem = 0;
    for (uint8_t byte : data) {
        for (int bit = 7; bit >= 0; --bit) {
            const uint32_t in = (byte >> bit) & 1u;
            const uint32_t top = (rem >> 15) & 1u;
            rem = (rem << 1) & 0xFFFFu;
            if ((top ^ in) != 0) {
                rem ^= 0x1021u;
            }
        }
    }
    // Only the final remainder is inverted, not the initial value, which is why this matches a CRC
    // with initial 0 and inverted output.
    return static_cast<uint16_t>(~rem);
}

// GF(2^8) product by shift and add, reducing by x^8 + x^4 + x^3 + x^2 + 1.
uint8_t GfMul(uint8_t a, uint8_t b) {
    // Horner's rule over the bits of b, highest first: double the accumulator, reduce it when it
    // reaches bit 8, then add a when the bit is set.
    unsigned acc = 0;
    for (int i = 7; i >= 0; --i) {
        acc <<= 1;
        // 0x11D is the field polynomial including x^8, so the XOR also clears bit 8 and keeps acc
        // below 256.
        if (acc & 0x100u) {
            acc ^= 0x11Du;
        }
        if ((b >> i) & 1u) {
            acc ^= a;
        }
    }
    return static_cast<uint8_t>(acc);
}

uint8_t GfPow(uint8_t a, int n) {
    // n multiplications by a, so n = 0 returns 1 and negative n also returns 1.
    uint8_t r = 1;
    for (int i = 0; i < n; ++i) {
        r = GfMul(r, a);
    }
    return r;
}

// The two checks a codeword c_0..c_{n-1} must pass: sum c_i = 0, sum c_i alpha^(n-1-i) = 0.
bool CodewordValid(const std::vector<uint8_t>& c) {
    uint8_t s0 = 0;
    // After all n symbols, s1 equals the sum of c_i times alpha^(n-1-i): each step multiplies what
    // came before by alpha (2) once more.
    uint8_t s1 = 0;  // by Horner's rule
    for (uint8_t v : c) {
        s0 ^= v;
        s1 = static_cast<uint8_t>(GfMul(s1, 2) ^ v);
    }
    // A sector's codeword is accepted only if both syndromes are zero; any single changed symbol
    // makes s0 non-zero.
    return s0 == 0 && s1 == 0;
}

// Symbol k of a plane is byte 12 + 2k + plane.
uint8_t Symbol(const Sector& s, int plane, int k) {
    // Plane 0 takes the even bytes and plane 1 the odd ones from byte 12 on; the largest k used,
    // 1169, reaches byte 12 + 2338 + 1 = 2351, so the sync bytes 0..11 are never part of a
    // codeword.
    return s[12 + 2 * k + plane];
}

// Every P codeword (column n: symbols 43m + n, m = 0..25) and every Q codeword (diagonal n:
// symbols (44m + 43n) mod 1118 for m = 0..42, then 1118 + n and 1144 + n) of both planes.
int CountBadCodewords(const Sector& s) {
    // At most 2 planes times (43 P + 26 Q) = 138 bad codewords can be counted.
    int bad = 0;
    for (int plane = 0; plane < 2; ++plane) {
        for (int n = 0; n < 43; ++n) {
            std::vector<uint8_t> c;
            // A P codeword has 26 symbols, rows 0..25 of column n, the last two rows being P
            // parity (symbols 1032..1117).
            for (int m = 0; m < 26; ++m) {
                c.push_back(Symbol(s, plane, 43 * m + n));
            }
            bad += CodewordValid(c) ? 0 : 1;
        }
        for (int n = 0; n < 26; ++n) {
            std::vector<uint8_t> c;
            for (int m = 0; m < 43; ++m) {
                // The diagonal steps 44 symbols, one row and one column, wrapping inside the 1118
                // symbols that P covers, so Q also protects the P parity.
                c.push_back(Symbol(s, plane, (44 * m + 43 * n) % 1118));
            }
            // Each Q codeword ends with its two parity symbols, giving 45 symbols in all.
            c.push_back(Symbol(s, plane, 1118 + n));
            c.push_back(Symbol(s, plane, 1144 + n));
            bad += CodewordValid(c) ? 0 : 1;
        }
    }
    return bad;
}

User RandomUser(uint32_t seed) {
    // A fixed seed makes each user block the same on every run, so a failing seed can be replayed.
    std::mt19937 rng(seed);
    User u;
    for (uint8_t& b : u) {
        b = static_cast<uint8_t>(rng());
    }
    return u;
}

Sector Encode(uint32_t lba, const User& user) {
    // EXPECT_TRUE records a failed encode but does not stop the test, so the caller still gets the
    // zeroed sector back.
    Sector s{};
    EXPECT_TRUE(EncodeMode1Sector(lba, user, s));
    return s;
}

// ---- CRCs ----

TEST(CdEncodingCrc, EdcCheckValueOf123456789) {
    // Published check value of CRC-32/CD-ROM-EDC (reveng catalogue).
    EXPECT_EQ(Edc(Text("123456789")), 0x6EC2EDC4u);
    EXPECT_EQ(SlowEdc(Text("123456789")), 0x6EC2EDC4u);
}

TEST(CdEncodingCrc, EdcMatchesLongDivision) {
    // One fixed seed gives the same random bytes each run; each length gets its own fresh data
    // from the running generator.
    std::mt19937 rng(7);
    // Around the sixteen-byte steps of the table-driven EDC and its byte-wise tail.
    for (size_t len : {0u, 1u, 2u, 3u, 7u, 15u, 16u, 17u, 31u, 33u, 64u, 255u, 2063u, 2064u}) {
        std::vector<uint8_t> data(len);
        for (uint8_t& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        EXPECT_EQ(Edc(data), SlowEdc(data)) << "length " << len;
    }
}

// Runs the EDC and ECC on at most the given code while it lives.
class CodeAtMost {
public:
    // The cap is global to the library, so two overlapping CodeAtMost objects would not stack: the
    // first destructor to run lifts the cap for both.
    explicit CodeAtMost(VectorCode most) { LimitVectorCode(most); }
    // Restoring Avx512 as the cap lets the library choose any level again after the scope ends.
    ~CodeAtMost() { LimitVectorCode(VectorCode::Avx512); }
    // Copying is forbidden so that the cap is lifted exactly once, by the one owner.
    CodeAtMost(const CodeAtMost&) = delete;
    CodeAtMost& operator=(const CodeAtMost&) = delete;
};

// The portable table code alone.
class PortableCodeOnly : public CodeAtMost {
public:
    PortableCodeOnly() : CodeAtMost(VectorCode::Portable) {}
};

// The vector levels this processor has, each with its name.
std::vector<std::pair<VectorCode, const char*>> VectorLevelsHere() {
    // Ssse3 comes before Avx512, so tests run the lower level first; on a processor with neither
    // the list is empty.
    std::vector<std::pair<VectorCode, const char*>> levels;
    if (HasVectorCode(VectorCode::Ssse3)) {
        levels.emplace_back(VectorCode::Ssse3, "carry-less EDC, SSSE3 parity");
    }
    if (HasVectorCode(VectorCode::Avx512)) {
        levels.emplace_back(VectorCode::Avx512, "512-bit carry-less EDC, GFNI parity");
    }
    return levels;
}

TEST(CdEncodingCrc, EdcOfBothCodePathsMatchesLongDivision) {
    // Lengths around the eight-block (128-byte), four-block (64-byte) and one-block (16-byte)
    // steps of the carry-less folding and the byte-wise tail, the sector's 2064 bytes among
    // them.
    const size_t lengths[] = {0,   1,   15,  16,  17,  48,  63,  64,  65,   79,   80,   127,
                              128, 129, 143, 191, 192, 255, 256, 320, 1000, 2047, 2063, 2064,
                              2068, 4099};
    // The lambda reseeds for each of four seeds, so every code path sees exactly the same data for
    // each length.
    const auto checkAll = [&lengths]() {
        for (uint32_t seed : {1u, 2u, 3u, 4u}) {
            std::mt19937 rng(seed);
            for (size_t len : lengths) {
                std::vector<uint8_t> data(len);
                for (uint8_t& b : data) {
                    b = static_cast<uint8_t>(rng());
                }
                EXPECT_EQ(Edc(data), SlowEdc(data)) << "seed " << seed << " length " << len;
            }
        }
    };
    // Each iteration's CodeAtMost is destroyed before the next begins, so levels never overlap.
    for (const auto& [level, name] : VectorLevelsHere()) {
        SCOPED_TRACE(name);
        CodeAtMost most(level);
        checkAll();
    }
    {
        SCOPED_TRACE("tables");
        // Run last, after every vector level, so the portable tables are checked with the vector
        // code capped away.
        PortableCodeOnly only;
        checkAll();
    }
}

TEST(CdEncodingCrc, EdcCodePathsAgreeOnManySectors) {
    // 2000 rounds of 2064 bytes, the length of a Mode 1 sector's sync, header and user data that
    // the EDC covers.
    std::mt19937 rng(11);
    std::vector<uint8_t> data(2064);
    for (int round = 0; round < 2000; ++round) {
        for (uint8_t& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        // Runs of equal bytes and single set bits too, not only noise.
        if (round % 4 == 1) {
            std::fill(data.begin(), data.end(), static_cast<uint8_t>(round));
        } else if (round % 4 == 2) {
            std::fill(data.begin(), data.end(), 0);
            // A single set bit lands at a random byte; its value is one of the eight single-bit
            // masks, chosen by round % 8.
            data[static_cast<size_t>(rng()) % data.size()] =
                static_cast<uint8_t>(1u << (round % 8));
        }
        uint32_t tables = 0;
        {
            // The portable result is computed in its own scope so its cap is lifted before the
            // vector levels are set.
            PortableCodeOnly only;
            tables = Edc(data);
        }
        for (const auto& [level, name] : VectorLevelsHere()) {
            CodeAtMost most(level);
            // ASSERT stops at the first mismatch so one bad level does not flood the output with
            // 2000 failures.
            ASSERT_EQ(Edc(data), tables) << name << ", round " << round;
        }
    }
}

TEST(CdEncodingCrc, Crc16CheckValueOf123456789) {
    // CRC-16 0x1021, initial 0, output inverted: published check value 0xCE3C (CRC-16/GSM).
    EXPECT_EQ(SubcodeCrc16(Text("123456789")), 0xCE3C);
    EXPECT_EQ(SlowCrc16Inverted(Text("123456789")), 0xCE3C);
}

TEST(CdEncodingCrc, Crc16MatchesBitwise) {
    std::mt19937 rng(11);
    for (size_t len : {0u, 1u, 10u, 16u, 100u}) {
        std::vector<uint8_t> data(len);
        for (uint8_t& b : data) {
            b = static_cast<uint8_t>(rng());
        }
        EXPECT_EQ(SubcodeCrc16(data), SlowCrc16Inverted(data)) << "length " << len;
    }
}

TEST(CdEncodingCrc, SizePacksReadFromARealDisc) {
    // The three 0x8F packs of a commercial disc as printed in ddpLib's notes, CRC included.
    const std::array<CdTextPack, 3> packs = {{
        {0x8F, 0x00, 0x2B, 0x00, 0x01, 0x01, 0x0D, 0x03, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x01,
         0x00, 0x7B, 0x3D},
        {0x8F, 0x01, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x03, 0x2D, 0x00, 0x00,
         0x00, 0xDA, 0xB7},
        {0x8F, 0x02, 0x2D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
         0x00, 0x6A, 0x24},
    }};
    for (const CdTextPack& pack : packs) {
        // CheckCdTextPackCrc must accept all three; the next line also requires the CRC over bytes
        // 0..15 to be stored high byte first in bytes 16 and 17.
        EXPECT_TRUE(CheckCdTextPackCrc(pack)) << "pack " << int{pack[1]};
        EXPECT_EQ(SubcodeCrc16({pack.data(), 16}), pack[16] << 8 | pack[17]);
    }
}

// ---- Mode 1 sectors ----

TEST(CdEncodingSector, GaloisFieldBasics) {
    // alpha = 2 generates all 255 non-zero elements of the field the ECC uses.
    std::vector<bool> seen(256, false);
    // Walking alpha^0 .. alpha^254 must visit each non-zero value once and then come back to 1,
    // which proves alpha has order 255.
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        EXPECT_FALSE(seen[x]) << "alpha^" << i << " repeats";
        seen[x] = true;
        x = GfMul(x, 2);
    }
    EXPECT_EQ(x, 1);
    EXPECT_EQ(GfMul(0x80, 2), 0x1D);  // x^8 = x^4 + x^3 + x^2 + 1
    EXPECT_EQ(GfPow(2, 8), 0x1D);
    EXPECT_EQ(GfPow(2, 255), 1);
    // Exponents add modulo 255: 100 + 200 = 300, and 300 - 255 = 45.
    EXPECT_EQ(GfMul(GfPow(2, 100), GfPow(2, 200)), GfPow(2, 45));
}

struct HeaderCase {
    uint32_t lba;
    std::array<uint8_t, 3> msf;
};

TEST(CdEncodingSector, LayoutAndHeader) {
    // The header MSF is lba + 150 frames in BCD: 0 gives 150 = 00:02:00, 4350 gives 4500 =
    // 01:00:00, 333000 gives 333150 = 74:02:00, and 449849 gives 449999 = 99:59:74.
    const HeaderCase cases[] = {
        {0, {0x00, 0x02, 0x00}},      {16, {0x00, 0x02, 0x16}},   {74, {0x00, 0x02, 0x74}},
        {75, {0x00, 0x03, 0x00}},     {4350, {0x01, 0x00, 0x00}}, {449849, {0x99, 0x59, 0x74}},
        {333000, {0x74, 0x02, 0x00}},
    };
    // The same user data for every address, so only the header and the codes that cover it change
    // between cases.
    const User user = RandomUser(1);
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.lba);
        const Sector s = Encode(c.lba, user);
        const uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
        EXPECT_EQ(std::memcmp(s.data(), sync, 12), 0);
        EXPECT_EQ(s[12], c.msf[0]);
        EXPECT_EQ(s[13], c.msf[1]);
        EXPECT_EQ(s[14], c.msf[2]);
        // Byte 15 is the mode byte, 1 for these sectors.
        EXPECT_EQ(s[15], 1);
        EXPECT_EQ(std::memcmp(s.data() + 16, user.data(), 2048), 0);
        // The EDC covers sync, header and user data (bytes 0..2063) and is stored least
        // significant byte first.
        const uint32_t edc = SlowEdc({s.data(), 2064});
        EXPECT_EQ(s[2064], edc & 0xFF);
        EXPECT_EQ(s[2065], (edc >> 8) & 0xFF);
        EXPECT_EQ(s[2066], (edc >> 16) & 0xFF);
        EXPECT_EQ(s[2067], edc >> 24);
        // Bytes 2068..2075, between the EDC and the P parity, must be zero.
        for (size_t i = 2068; i < 2076; ++i) {
            EXPECT_EQ(s[i], 0) << i;
        }
        // The independent parity model must find every codeword valid, and the library's own check
        // must accept the sector at the address it was encoded for.
        EXPECT_EQ(CountBadCodewords(s), 0);
        EXPECT_EQ(CheckMode1Sector(s, c.lba), SectorCheck::kOk);
    }
}

TEST(CdEncodingSector, EdcOverDataAndEdcLeavesNoRemainder) {
    // A CRC appended least significant byte first makes the whole divisible: remainder 0.
    const Sector s = Encode(1234, RandomUser(2));
    // Dividing the data followed by its own EDC leaves no remainder, which confirms both the value
    // and its byte order.
    EXPECT_EQ(SlowEdc({s.data(), 2068}), 0u);
}

TEST(CdEncodingSector, ParityEquationsHoldForManyPatterns) {
    // Seed 0 is overwritten with all zeros and seed 1 with all 0xFF; seeds 2..19 stay random.
    for (uint32_t seed = 0; seed < 20; ++seed) {
        User user = RandomUser(seed);
        if (seed == 0) {
            user.fill(0);
        } else if (seed == 1) {
            user.fill(0xFF);
        }
        // Addresses up to 19 * 9973 = 189487 stay inside the 99-minute range.
        const Sector s = Encode(seed * 9973, user);
        EXPECT_EQ(CountBadCodewords(s), 0) << "seed " << seed;
    }
}

TEST(CdEncodingSector, EveryCodePathEncodesAndChecksAlike) {
    // Random sectors, and sectors of one repeated byte (every symbol the same, the reduction
    // of alpha hit in every lane or in none), encoded and checked with each vector level the
    // processor has and with the portable code: the same bytes, valid parity, and each path's
    // check accepts the other's sectors and finds a flipped parity byte.
    const auto levels = VectorLevelsHere();
    if (levels.empty()) {
        GTEST_SKIP() << "this processor has no vector code to compare";
    }
    for (const auto& [level, name] : levels) {
        SCOPED_TRACE(name);
        for (uint32_t seed = 0; seed < 300; ++seed) {
            User user = RandomUser(seed + 100);
            // Seeds 0, 50, ..., 250 fill the block with one byte, 0x80 plus seed * 5 wrapped to
            // eight bits.
            if (seed % 50 == 0) {
                user.fill(static_cast<uint8_t>(seed * 5 + 0x80));
            }
            const uint32_t lba = seed * 1499;
            Sector vector{};
            Sector tables{};
            {
                // Encoded and checked under the vector cap; the cap is lifted when this scope
                // ends.
                CodeAtMost most(level);
                vector = Encode(lba, user);
                ASSERT_EQ(CheckMode1Sector(vector, lba), SectorCheck::kOk) << "seed " << seed;
            }
            {
                PortableCodeOnly only;
                tables = Encode(lba, user);
                // The portable check must accept the sector the vector code made, and below it
                // must reject one with a flipped P parity byte; 172 is the number of P parity
                // bytes, 2 parity rows times 43 columns times 2 planes.
                ASSERT_EQ(CheckMode1Sector(vector, lba), SectorCheck::kOk) << "seed " << seed;
                Sector bad = vector;
                bad[kEccPOffset + seed % 172] ^= 0x40;
                ASSERT_EQ(CheckMode1Sector(bad, lba), SectorCheck::kBadEcc) << "seed " << seed;
            }
            // Both encoders must produce identical bytes, and the portable result must pass the
            // independent codeword model.
            ASSERT_EQ(vector, tables) << "seed " << seed;
            ASSERT_EQ(CountBadCodewords(tables), 0) << "seed " << seed;
            // From here on the vector level checks the portable sector, and it stays capped until
            // the end of the loop body.
            CodeAtMost most(level);
            ASSERT_EQ(CheckMode1Sector(tables, lba), SectorCheck::kOk) << "seed " << seed;
            // One flipped bit each in Q parity (104 bytes, 2 times 26 times 2), in P parity, and
            // in user data bytes 16..2063.
            for (const size_t at : {kEccQOffset + seed % 104, kEccPOffset + (seed * 7) % 172,
                                    size_t{16} + (seed * 13) % 2048}) {
                Sector bad = tables;
                bad[at] ^= static_cast<uint8_t>(1u << (seed % 8));
                // A change in the user data must be reported as an EDC fault even though the ECC
                // is wrong too, so the EDC is judged before the parity.
                const SectorCheck want = at < kEccPOffset ? SectorCheck::kBadEdc
                                                          : SectorCheck::kBadEcc;
                ASSERT_EQ(CheckMode1Sector(bad, lba), want) << "seed " << seed << " byte " << at;
            }
        }
    }
}

TEST(CdEncodingSector, RejectsAddressBeyond99Minutes) {
    // 0xAA marks every byte so the test can see whether a refused encode wrote anything.
    Sector s{};
    s.fill(0xAA);
    // kMaxLba + 150 = 449999 frames is 99:59:74, the last address that fits in BCD minutes; one
    // more is refused.
    EXPECT_FALSE(EncodeMode1Sector(kMaxLba + 1, RandomUser(3), s));
    EXPECT_EQ(s[0], 0xAA);  // untouched
    EXPECT_TRUE(EncodeMode1Sector(kMaxLba, RandomUser(3), s));
}

SectorCheck ExpectedFor(size_t pos) {
    // The fault expected for a byte follows the sector's regions: sync 0..11, header 12..15, user
    // data and EDC 16..2067, zero area 2068..2075, then parity.
    if (pos < 12) {
        return SectorCheck::kBadSync;
    }
    if (pos < 16) {
        return SectorCheck::kBadHeader;
    }
    if (pos < 2068) {
        return SectorCheck::kBadEdc;
    }
    if (pos < 2076) {
        return SectorCheck::kBadZeroArea;
    }
    // Everything from 2076 on is P and Q parity.
    return SectorCheck::kBadEcc;
}

TEST(CdEncodingSector, EveryFlippedByteIsReportedWhereItIs) {
    const uint32_t lba = 5000;
    const Sector good = Encode(lba, RandomUser(4));
    for (size_t pos = 0; pos < kRawSectorSize; ++pos) {
        // Low bit, high bit and a mixed pattern, for all bytes: 3 times the sector size in checks.
        for (uint8_t mask : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0x5A}}) {
            Sector bad = good;
            bad[pos] ^= mask;
            const SectorCheck got = CheckMode1Sector(bad, lba);
            ASSERT_EQ(got, ExpectedFor(pos))
                << "byte " << pos << " mask " << int{mask} << ": " << SectorCheckName(got);
            // The independent parity check sees every change outside the sync too.
            if (pos >= 12 && mask == 0x5A) {
                ASSERT_GT(CountBadCodewords(bad), 0) << "byte " << pos;
            }
        }
    }
}

TEST(CdEncodingSector, WrongAddressOrModeIsAHeaderFault) {
    const Sector s = Encode(100, RandomUser(5));
    EXPECT_EQ(CheckMode1Sector(s, 101), SectorCheck::kBadHeader);
    // An address the header cannot hold is reported as a header fault, not as an error of its own.
    EXPECT_EQ(CheckMode1Sector(s, kMaxLba + 1), SectorCheck::kBadHeader);
    Sector mode2 = s;
    // Mode 2 in byte 15 is refused as a header fault even though every other byte is unchanged.
    mode2[15] = 2;
    EXPECT_EQ(CheckMode1Sector(mode2, 100), SectorCheck::kBadHeader);
}

// ---- Q subchannel ----

struct ProgramCase {
    ProgramQ q;
    std::array<uint8_t, 10> expected;
};

TEST(CdEncodingQ, ProgramArea) {
    // Fields are control, track, index, relative frames and absolute address: 149 frames give the
    // relative 00:01:74, and -150 gives the absolute 00:00:00 (address plus 150); 4500 * 3 + 75 *
    // 7 + 33 gives 03:07:33, and 74 + 150 = 224 gives 00:02:74.
    const ProgramCase cases[] = {
        {{0x4, 1, 1, 0, 0}, {0x41, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},
        {{0x0, 12, 0, 149, -150}, {0x01, 0x12, 0x00, 0x00, 0x01, 0x74, 0x00, 0x00, 0x00, 0x00}},
        {{0x2, 99, 99, 4500 * 3 + 75 * 7 + 33, 74},
         {0x21, 0x99, 0x99, 0x03, 0x07, 0x33, 0x00, 0x00, 0x02, 0x74}},
        {{0x4, 5, 2, 0, static_cast<int32_t>(kMaxLba)},
         {0x41, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00, 0x99, 0x59, 0x74}},
    };
    for (const ProgramCase& c : cases) {
        std::array<uint8_t, 12> q{};
        ASSERT_TRUE(BuildQ(c.q, q));
        EXPECT_EQ(std::memcmp(q.data(), c.expected.data(), 10), 0) << int{c.q.track};
        // The CRC over bytes 0..9 sits high byte first in bytes 10 and 11.
        const uint16_t crc = SlowCrc16Inverted({q.data(), 10});
        EXPECT_EQ(q[10], crc >> 8);
        EXPECT_EQ(q[11], crc & 0xFF);
        EXPECT_TRUE(CheckQCrc(q));
    }
}

struct LeadInCase {
    LeadInQ q;
    std::array<uint8_t, 10> expected;
};

TEST(CdEncodingQ, LeadInPointers) {
    const LeadInCase cases[] = {
        {TrackPointer(0x4, 1, 0), {0x41, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00}},
        {TrackPointer(0x0, 10, 22500),
         {0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x05, 0x02, 0x00}},
        {FirstTrackPointer(0x4, 1, 0x20),
         {0x41, 0x00, 0xA0, 0x00, 0x00, 0x00, 0x00, 0x01, 0x20, 0x00}},
        {LastTrackPointer(0x0, 13), {0x01, 0x00, 0xA1, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00}},
        {LeadOutPointer(0x4, 1000), {0x41, 0x00, 0xA2, 0x00, 0x00, 0x00, 0x00, 0x00, 0x15, 0x25}},
    };
    // The running lead-in time moves by 4500 + 75 * 13 + 41 frames per case, so the second entry
    // runs at 5516 frames = 01:13:41 and the BCD conversion of all three fields is exercised.
    uint32_t time = 0;
    for (const LeadInCase& c : cases) {
        LeadInQ q = c.q;
        q.leadInFrames = time;
        std::array<uint8_t, 10> expected = c.expected;
        // Bytes 3..5 of each expected row are zero in the table and are filled here from the
        // running time.
        expected[3] = ToBcd(time / 4500);
        expected[4] = ToBcd(time / 75 % 60);
        expected[5] = ToBcd(time % 75);
        std::array<uint8_t, 12> out{};
        // Point values are pointer addresses plus 150: track 10 at 22500 gives 22650 = 05:02:00,
        // and the lead-out at 1000 gives 1150 = 00:15:25.
        ASSERT_TRUE(BuildQ(q, out)) << int{c.q.point};
        EXPECT_EQ(std::memcmp(out.data(), expected.data(), 10), 0) << int{c.q.point};
        EXPECT_EQ(out[10] << 8 | out[11], SlowCrc16Inverted({out.data(), 10}));
        EXPECT_TRUE(CheckQCrc(out));
        time += 4500 + 75 * 13 + 41;
    }
}

TEST(CdEncodingQ, RejectsFieldsOutOfRange) {
    std::array<uint8_t, 12> out{};
    out.fill(0x77);
    // Each row breaks one rule: a control value above four bits, track 0 or 100, index 100, a
    // relative time of 450000 frames (100 minutes), and absolute addresses one below -150 and one
    // above kMaxLba.
    const ProgramQ bad[] = {
        {0x10, 1, 1, 0, 0},     {0x4, 0, 1, 0, 0},    {0x4, 100, 1, 0, 0},    {0x4, 1, 100, 0, 0},
        {0x4, 1, 1, 450000, 0}, {0x4, 1, 1, 0, -151}, {0x4, 1, 1, 0, 449850},
    };
    for (const ProgramQ& q : bad) {
        EXPECT_FALSE(BuildQ(q, out));
    }
    LeadInQ badPoint = TrackPointer(0x4, 1, 0);
    // 0x1A is not a valid BCD number, so BuildQ must refuse it as a point.
    badPoint.point = 0x1A;
    const LeadInQ badLeadIn[] = {TrackPointer(0x4, 0, 0), TrackPointer(0x4, 100, 0),
                                 TrackPointer(0x4, 5, -151), LastTrackPointer(0x4, 0), badPoint};
    for (const LeadInQ& q : badLeadIn) {
        EXPECT_FALSE(BuildQ(q, out));
    }
    // Only the first byte is looked at, as a sign that none of the failed calls wrote their
    // output.
    EXPECT_EQ(out[0], 0x77);  // untouched
}

TEST(CdEncodingQ, CrcCatchesEverySingleBitError) {
    std::array<uint8_t, 12> good{};
    ASSERT_TRUE(BuildQ(ProgramQ{0x4, 3, 1, 1234, 56789}, good));
    ASSERT_TRUE(CheckQCrc(good));
    // All 96 bits, including the twelve in the CRC bytes themselves, are flipped one at a time.
    for (size_t bit = 0; bit < 96; ++bit) {
        std::array<uint8_t, 12> bad = good;
        bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(CheckQCrc(bad)) << "bit " << bit;
    }
}

// ---- P-W packing ----

TEST(CdEncodingSubchannel, BitPositions) {
    std::array<uint8_t, 12> q{};
    q[0] = 0x80;   // first bit of Q
    q[11] = 0x01;  // last bit of Q
    std::array<uint8_t, 72> rw{};
    rw[0] = 0x40;           // R, bit 1
    rw[5 * 12 + 2] = 0x08;  // W, bit 20
    std::array<uint8_t, 96> out{};
    // Byte i of the result carries bit i of each channel: P in bit 7, Q in bit 6, then R..W in
    // bits 5..0.
    ASSERT_TRUE(PackSubchannel(false, q, rw, out));
    std::array<uint8_t, 96> expected{};
    expected[0] = 0x40;
    // Q's first bit (the top bit of q[0]) lands in byte 0 and its last (the low bit of q[11]) in
    // byte 95, both as 0x40.
    expected[95] = 0x40;
    expected[1] = 0x20;
    // W's byte 2, mask 0x08, is its bit 2 * 8 + 4 = 20, so byte 20 gets the lowest bit, 0x01.
    expected[20] = 0x01;
    EXPECT_EQ(out, expected);

    // An empty R-W span is taken as all zeros; P true sets 0x80 in every byte.
    ASSERT_TRUE(PackSubchannel(true, q, {}, out));
    for (size_t i = 0; i < 96; ++i) {
        const uint8_t want = static_cast<uint8_t>(0x80 | (i == 0 || i == 95 ? 0x40 : 0));
        EXPECT_EQ(out[i], want) << i;
    }
    // An R-W span must be empty or exactly 72 bytes; 71 is refused.
    std::vector<uint8_t> wrongSize(71);
    EXPECT_FALSE(PackSubchannel(true, q, wrongSize, out));
}

TEST(CdEncodingSubchannel, RoundTripAgainstBitByBitModel) {
    std::mt19937 rng(99);
    for (int round = 0; round < 50; ++round) {
        // P alternates between on and off over the rounds.
        const bool p = (round % 2) == 0;
        std::array<uint8_t, 12> q{};
        std::array<uint8_t, 72> rw{};
        for (uint8_t& b : q) {
            b = static_cast<uint8_t>(rng());
        }
        for (uint8_t& b : rw) {
            b = static_cast<uint8_t>(rng());
        }
        std::array<uint8_t, 96> out{};
        ASSERT_TRUE(PackSubchannel(p, q, rw, out));
        // Model: channel c's bit i is bit i of its 12 bytes read most significant bit first.
        for (size_t i = 0; i < 96; ++i) {
            const auto bitOf = [&](const uint8_t* ch) { return (ch[i / 8] >> (7 - i % 8)) & 1; };
            int want = (p ? 1 : 0) << 7 | bitOf(q.data()) << 6;
            for (int c = 0; c < 6; ++c) {
                want |= bitOf(rw.data() + 12 * c) << (5 - c);
            }
            ASSERT_EQ(out[i], want) << "byte " << i;
        }
        // p2 starts as the wrong value so the test proves UnpackSubchannel writes it.
        bool p2 = !p;
        std::array<uint8_t, 12> q2{};
        std::array<uint8_t, 72> rw2{};
        EXPECT_TRUE(UnpackSubchannel(out, p2, q2, rw2));
        EXPECT_EQ(p2, p);
        EXPECT_EQ(q2, q);
        EXPECT_EQ(rw2, rw);
    }
}

TEST(CdEncodingSubchannel, InconsistentPIsReported) {
    std::array<uint8_t, 12> q{};
    std::array<uint8_t, 96> out{};
    ASSERT_TRUE(PackSubchannel(true, q, {}, out));
    // Clearing P in one byte leaves 95 bytes with P set and one without.
    out[40] &= 0x7F;
    bool p = false;
    std::array<uint8_t, 12> q2{};
    std::array<uint8_t, 72> rw2{};
    EXPECT_FALSE(UnpackSubchannel(out, p, q2, rw2));
    // The unpack reports the disagreement yet still returns the value most bytes carry.
    EXPECT_TRUE(p);  // the majority
}

// ---- Raw Disc-At-Once blocks ----

// Decimal to BCD and an MSF by hand.
uint8_t HandBcd(int v) {
    // Valid for 0..99: 59 gives 5 * 16 + 9 = 0x59.
    return static_cast<uint8_t>((v / 10) * 16 + v % 10);
}
void HandMsf(int64_t frames, uint8_t* out) {
    // No 150-frame offset is added here; callers pass the frames they want shown.
    out[0] = HandBcd(static_cast<int>(frames / 4500));
    out[1] = HandBcd(static_cast<int>(frames / 75 % 60));
    out[2] = HandBcd(static_cast<int>(frames % 75));
}

// Q of a one-track data disc of `blocks` blocks with its lead-in from `leadIn`, written out
// field by field: lead-in entries A0, A1, A2, 01 three frames each with the absolute time as
// running time; pregap index 0 counting down; track 1; lead-out AA.
// The ECMA-130 scrambler as a bit sequence: s(n+15) = s(n) xor s(n+1), starting 1, 0, ..., 0
// (the 15-bit register preset to 1); byte k takes bits 8k..8k+7, the first in its lowest bit.
std::vector<uint8_t> HandScramble(size_t bytes) {
    // Fifteen extra bits hold the register's preset; each new bit depends only on bits 15 and 14
    // places back.
    std::vector<uint8_t> bits(bytes * 8 + 15, 0);
    bits[0] = 1;
    for (size_t n = 0; n + 15 < bits.size(); ++n) {
        bits[n + 15] = bits[n] ^ bits[n + 1];
    }
    std::vector<uint8_t> out(bytes, 0);
    for (size_t i = 0; i < bytes * 8; ++i) {
        // Bit i goes into bit i % 8 of byte i / 8, the lowest bit first.
        out[i / 8] = static_cast<uint8_t>(out[i / 8] | bits[i] << (i % 8));
    }
    return out;
}

TEST(CdEncodingRaw, ScramblingIsTheEcma130SequenceFromTheHeaderOn) {
    const std::vector<uint8_t> hand = HandScramble(kScrambledBytes);
    const uint8_t start[] = {0x01, 0x80, 0x00, 0x60, 0x00, 0x28, 0x00,
                             0x1E, 0x80, 0x08, 0x60, 0x06, 0xA8};
    EXPECT_TRUE(std::equal(std::begin(start), std::end(start), hand.begin()));
    // The library's table must equal the model byte for byte over its whole length.
    const std::span<const uint8_t, kScrambledBytes> table = ScrambleTable();
    EXPECT_TRUE(std::equal(table.begin(), table.end(), hand.begin()));
    // The sync stays; everything after it is XORed; twice restores the sector.
    Sector s{};
    // A negative address, in the pregap, goes through the signed encoder.
    ASSERT_TRUE(EncodeMode1SectorAt(-5, RandomUser(3), s));
    const Sector plain = s;
    ScrambleSector(s);
    // The 12 sync bytes are not scrambled; byte 12 onward takes the sequence from its first byte.
    EXPECT_TRUE(std::equal(s.begin(), s.begin() + 12, plain.begin()));
    for (size_t i = 12; i < kRawSectorSize; ++i) {
        ASSERT_EQ(s[i], plain[i] ^ hand[i - 12]) << i;
    }
    // Scrambling is an XOR, so a second pass restores the plain sector.
    ScrambleSector(s);
    EXPECT_EQ(s, plain);
}

std::array<uint8_t, kQSize> HandQ(int32_t leadIn, int32_t blocks, int32_t lba) {
    // Control 4 and ADR 1 for every frame, lead-in or not.
    std::array<uint8_t, kQSize> q{};
    q[0] = 0x41;
    if (lba < -150) {
        // Entries repeat every three frames over four entries, a 12-frame cycle counted from the
        // lead-in start.
        const int entry = ((lba - leadIn) / 3) % 4;
        q[1] = 0x00;
        // The running time is lba + 450150, so -11634 gives 438516 frames = 97:26:66.
        HandMsf(lba + 450150, &q[3]);
        switch (entry) {
            case 0:
                q[2] = 0xA0;
                q[7] = 0x01;
                break;
            case 1:
                q[2] = 0xA1;
                q[7] = 0x01;
                break;
            case 2:
                q[2] = 0xA2;
                HandMsf(blocks + 150, &q[7]);
                break;
            default:
                q[2] = 0x01;
                // The track 1 pointer is 00:02:00, the address 0 plus 150.
                q[8] = 0x02;
                break;
        }
    } else {
        // Track 01 through the pregap and the program area, AA from the lead-out on; the index is
        // 00 only in the pregap.
        q[1] = lba < blocks ? 0x01 : 0xAA;
        q[2] = lba < 0 ? 0x00 : 0x01;
        // The pause counts down to 00:00:00 in its last block (00:01:74 at -150).
        HandMsf(lba < 0 ? -lba - 1 : lba < blocks ? lba : lba - blocks, &q[3]);
        // The absolute time is lba + 150 in all three regions, so -150 shows 00:00:00.
        HandMsf(lba + 150, &q[7]);
    }
    const uint16_t crc = SlowCrc16Inverted({q.data(), 10});
    q[10] = static_cast<uint8_t>(crc >> 8);
    q[11] = static_cast<uint8_t>(crc);
    return q;
}

TEST(CdEncodingRaw, LeadInSectorHeadersCountOnFrom90Minutes) {
    struct Case {
        int32_t lba;
        uint8_t m, s, f;
    };
    // Lead-in addresses are shown as lba + 450150 frames: -151 gives 449999 = 99:59:74, and
    // kMinLeadInLba gives 90:00:00, so the lead-in can start at most ten minutes before the wrap.
    const Case cases[] = {
        {-11634, 0x97, 0x26, 0x66},  // a common ATIP lead-in start
        {-151, 0x99, 0x59, 0x74},
        {-150, 0x00, 0x00, 0x00},
        {kMinLeadInLba, 0x90, 0x00, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        Sector s{};
        ASSERT_TRUE(EncodeMode1SectorAt(c.lba, RandomUser(9), s));
        EXPECT_EQ(s[12], c.m);
        EXPECT_EQ(s[13], c.s);
        EXPECT_EQ(s[14], c.f);
        EXPECT_EQ(s[15], 0x01);
        // The EDC must be right for lead-in sectors too, stored least significant byte first.
        EXPECT_EQ(SlowEdc({s.data(), kEdcOffset}),
                  uint32_t{s[2064]} | uint32_t{s[2065]} << 8 | uint32_t{s[2066]} << 16 |
                      uint32_t{s[2067]} << 24);
        EXPECT_EQ(CountBadCodewords(s), 0);
        EXPECT_EQ(CheckMode1SectorAt(s, c.lba), SectorCheck::kOk);
        // The next address, with the same sector, must fail on the header.
        EXPECT_EQ(CheckMode1SectorAt(s, c.lba + 1), SectorCheck::kBadHeader);
    }
    Sector s{};
    // One address below the lead-in minimum is refused.
    EXPECT_FALSE(EncodeMode1SectorAt(kMinLeadInLba - 1, RandomUser(9), s));
    // Positive addresses agree with the unsigned form.
    EXPECT_EQ(Encode(1234, RandomUser(4)), [] {
        Sector t{};
        EXPECT_TRUE(EncodeMode1SectorAt(1234, RandomUser(4), t));
        return t;
    }());
}

TEST(CdEncodingRaw, QOfEveryRegionMatchesTheHandBuiltOne) {
    // A one-track layout: the lead-in starts at -11634, the program area holds blocks 0..999.
    RawLayout layout;
    layout.leadInStart = -11634;
    layout.blocks = 1000;
    std::vector<int32_t> lbas;
    for (int32_t i = 0; i < 30; ++i) {
        lbas.push_back(layout.leadInStart + i);  // two and a half cycles of the TOC
    }
    // Both sides of each region boundary: lead-in and pregap, pregap and program area, program
    // area and lead-out.
    for (int32_t lba : {-152, -151, -150, -149, -1, 0, 1, 999, 1000, 1001, 1000 + 6749}) {
        lbas.push_back(lba);
    }
    for (int32_t lba : lbas) {
        SCOPED_TRACE(lba);
        std::array<uint8_t, kQSize> q{};
        ASSERT_TRUE(layout.Q(lba, q));
        EXPECT_EQ(q, HandQ(layout.leadInStart, layout.blocks, lba));
    }
    std::array<uint8_t, kQSize> q{};
    // Addresses before the lead-in start or at End() have no Q.
    EXPECT_FALSE(layout.Q(layout.leadInStart - 1, q));
    EXPECT_FALSE(layout.Q(layout.End(), q));
    // P: off in the lead-in and program area, on in the pregap and the lead-out's first seconds.
    EXPECT_FALSE(layout.P(-151));
    EXPECT_TRUE(layout.P(-150));
    EXPECT_TRUE(layout.P(-1));
    EXPECT_FALSE(layout.P(0));
    EXPECT_FALSE(layout.P(999));
    EXPECT_TRUE(layout.P(1000));
    EXPECT_TRUE(layout.P(1000 + 149));
}

TEST(CdEncodingRaw, BlocksCarrySectorPQAndCdTextBitByBit) {
    RawLayout layout;
    layout.leadInStart = -11634;
    layout.blocks = 50;
    // Performer fits one pack with its NUL; the title's 18 bytes need two.
    const std::vector<CdTextPack> packs = BuildCdTextPacks("Title of the disc", "Performer");
    ASSERT_EQ(packs.size(), 6u);  // two title packs, one performer pack, three size packs
    // Bit b of a pack, most significant of byte 0 first.
    const auto packBit = [](const CdTextPack& p, size_t b) { return (p[b / 8] >> (7 - b % 8)) & 1; };
    const User user = RandomUser(21);
    for (int32_t lba : {-11634, -11633, -11000, -151, -150, 0, 49, 50, 50 + 6749}) {
        SCOPED_TRACE(lba);
        std::array<uint8_t, kRawBlockSize> block{};
        ASSERT_TRUE(EncodeRawBlock(layout, lba, user, packs, block));
        // The sector, scrambled: the image's data only in the program area.
        Sector expected{};
        User zeros{};
        ASSERT_TRUE(EncodeMode1SectorAt(lba, lba >= 0 && lba < 50 ? user : zeros, expected));
        const std::vector<uint8_t> scramble = HandScramble(kScrambledBytes);
        for (size_t i = 12; i < kRawSectorSize; ++i) {
            expected[i] ^= scramble[i - 12];
        }
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block.begin()));
        const std::array<uint8_t, kQSize> q = HandQ(layout.leadInStart, layout.blocks, lba);
        // k is the block's place in the lead-in, from 0 at its first block.
        const int64_t k = lba - layout.leadInStart;
        for (size_t i = 0; i < kSubchannelSize; ++i) {
            const uint8_t b = block[kRawSectorSize + i];
            EXPECT_EQ((b >> 7) & 1, layout.P(lba) ? 1 : 0) << i;
            EXPECT_EQ((b >> 6) & 1, (q[i / 8] >> (7 - i % 8)) & 1) << i;
            unsigned symbol = 0;
            if (lba < -150) {
                // Symbol i: pack 4k + i/24 of the cycle, its bits 6(i%24) .. +5.
                const CdTextPack& p = packs[static_cast<size_t>((4 * k + int64_t(i / 24)) % 6)];
                for (size_t bit = 0; bit < 6; ++bit) {
                    symbol = symbol << 1 | static_cast<unsigned>(packBit(p, 6 * (i % 24) + bit));
                }
            }
            // Outside the lead-in the low six bits must be zero.
            EXPECT_EQ(b & 0x3Fu, symbol) << i;
        }
        // The packed P and Q alone: the block's P and Q bits, R-W clear.
        std::array<uint8_t, kSubchannelSize> pq{};
        // PackedPQ must hold the block's P and Q bits and nothing in R..W.
        ASSERT_TRUE(layout.PackedPQ(lba, pq));
        for (size_t i = 0; i < kSubchannelSize; ++i) {
            EXPECT_EQ(pq[i], block[kRawSectorSize + i] & 0xC0) << i;
        }
    }
    std::array<uint8_t, kRawBlockSize> block{};
    EXPECT_FALSE(EncodeRawBlock(layout, layout.End(), user, packs, block));
    std::array<uint8_t, kSubchannelSize> pq{};
    EXPECT_FALSE(layout.PackedPQ(layout.End(), pq));
}

TEST(CdEncodingRaw, PackSymbolsRoundTripAndRefuseHighBits) {
    const std::vector<CdTextPack> packs = BuildCdTextPacks("Round", "Trip");
    for (const CdTextPack& pack : packs) {
        std::array<uint8_t, kPackSymbols> symbols{};
        // 18 bytes are 144 bits, exactly 24 six-bit symbols.
        CdTextPackToSymbols(pack, symbols);
        CdTextPack back{};
        ASSERT_TRUE(SymbolsToCdTextPack(symbols, back));
        EXPECT_EQ(back, pack);
        // A symbol uses only six bits; setting bit 6 of one must make the conversion fail.
        symbols[5] |= 0x40;
        EXPECT_FALSE(SymbolsToCdTextPack(symbols, back));
    }
}

// ---- CD-Text ----

TEST(CdEncodingCdText, PackLayout) {
    // "Hello world, again" is 18 characters: 12 in the first pack, 6 + NUL in the second.
    const auto packs = BuildCdTextPacks("Hello world, again", "Band", 1, 13);
    ASSERT_EQ(packs.size(), 6u);  // 2 title, 1 performer, 3 size
    const uint8_t headers[6][4] = {
        {0x80, 0, 0, 0}, {0x80, 0, 1, 12}, {0x81, 0, 2, 0},
        {0x8F, 0, 3, 0}, {0x8F, 1, 4, 0},  {0x8F, 2, 5, 0},
    };
    // Header bytes are pack type, track, sequence number and character position; sequence numbers
    // run 0..5 over all packs.
    for (size_t i = 0; i < packs.size(); ++i) {
        EXPECT_EQ(std::memcmp(packs[i].data(), headers[i], 4), 0) << "pack " << i;
        EXPECT_EQ(packs[i][16] << 8 | packs[i][17], SlowCrc16Inverted({packs[i].data(), 16}));
    }
    EXPECT_EQ(std::memcmp(packs[0].data() + 4, "Hello world,", 12), 0);
    EXPECT_EQ(std::memcmp(packs[1].data() + 4, " again\0\0\0\0\0\0", 12), 0);
    EXPECT_EQ(std::memcmp(packs[2].data() + 4, "Band\0\0\0\0\0\0\0\0", 12), 0);
    // Size information, 36 bytes over the three 0x8F packs.
    std::array<uint8_t, 36> size{};
    for (size_t i = 0; i < 3; ++i) {
        // The size information spans the text of the three 0x8F packs, 12 bytes each.
        std::memcpy(size.data() + 12 * i, packs[3 + i].data() + 4, 12);
    }
    std::array<uint8_t, 36> want{};
    want[0] = 0x00;  // ISO 8859-1
    // Bytes 1 and 2 carry the track numbers passed to BuildCdTextPacks, here 1 and 13.
    want[1] = 1;
    want[2] = 13;
    want[4] = 2;      // 0x80 packs
    want[5] = 1;      // 0x81 packs
    want[19] = 3;     // 0x8F packs
    want[20] = 5;     // last sequence number, block 0
    want[28] = 0x09;  // English
    EXPECT_EQ(size, want);
}

TEST(CdEncodingCdText, CharacterPositionStopsAt15) {
    const std::string title(40, 'x');
    const auto packs = BuildCdTextPacks(title, "");
    // 40 characters plus the NUL are 41 bytes, four title packs; the performer's NUL alone takes
    // one.
    ASSERT_EQ(packs.size(), 4u + 1u + 3u);
    EXPECT_EQ(packs[0][3], 0);
    EXPECT_EQ(packs[1][3], 12);
    // Positions 24 and 36 both show 15, the largest value the field is tested to hold.
    EXPECT_EQ(packs[2][3], 15);
    EXPECT_EQ(packs[3][3], 15);
}

struct TextCase {
    std::string title;
    std::string performer;
};

TEST(CdEncodingCdText, BuildParseRoundTrip) {
    const TextCase cases[] = {
        {"", ""},
        {"A", "B"},
        {"Exactly12chr", "Eleven char"},
        {"Symphony No. 9 in D minor, Op. 125 \xAB"
         "Choral\xBB",
         "Wiener Philharmoniker"},
        {std::string(2000, 't'), std::string(900, 'p')},
    };
    for (const TextCase& c : cases) {
        const auto packs = BuildCdTextPacks(c.title, c.performer);
        // Even empty strings give packs, since each needs its NUL.
        ASSERT_FALSE(packs.empty()) << c.title.size();
        CdTextDisc disc;
        std::string error;
        ASSERT_TRUE(ParseCdTextPacks(packs, disc, error)) << error;
        EXPECT_EQ(disc.title, c.title);
        EXPECT_EQ(disc.performer, c.performer);
    }
}

TEST(CdEncodingCdText, EveryCorruptedByteIsCaught) {
    const auto good = BuildCdTextPacks("Title of the disc", "Someone");
    for (size_t pack = 0; pack < good.size(); ++pack) {
        for (size_t byte = 0; byte < kCdTextPackSize; ++byte) {
            auto bad = good;
            bad[pack][byte] ^= 0x10;
            CdTextDisc disc;
            std::string error;
            EXPECT_FALSE(ParseCdTextPacks(bad, disc, error)) << pack << "/" << byte;
            // The error must name the index of the corrupted pack.
            EXPECT_NE(error.find(std::to_string(pack)), std::string::npos) << error;
        }
    }
}

TEST(CdEncodingCdText, MissingPackBreaksTheSequence) {
    auto packs = BuildCdTextPacks("Title", "Someone");
    // Removing pack 1 leaves a gap in the sequence numbers, which the parser must report.
    packs.erase(packs.begin() + 1);
    CdTextDisc disc;
    std::string error;
    EXPECT_FALSE(ParseCdTextPacks(packs, disc, error));
    EXPECT_NE(error.find("sequence"), std::string::npos) << error;
}

TEST(CdEncodingCdText, RejectsWhatCannotBeWritten) {
    using namespace std::string_view_literals;
    EXPECT_TRUE(BuildCdTextPacks("a\0b"sv, "x").empty());
    EXPECT_TRUE(BuildCdTextPacks("x", "a\0b"sv).empty());
    // Track pairs 0..1, 5..4 and 1..100 are all refused.
    EXPECT_TRUE(BuildCdTextPacks("x", "y", 0, 1).empty());
    EXPECT_TRUE(BuildCdTextPacks("x", "y", 5, 4).empty());
    EXPECT_TRUE(BuildCdTextPacks("x", "y", 1, 100).empty());
    // 253 text packs fill the block with the three size packs; one character more does not fit.
    const std::string fits(12 * 252 - 1, 'a');
    // 12 * 252 - 1 characters plus a NUL fill 252 packs; the empty performer adds one, and the
    // three size packs make 256.
    EXPECT_EQ(BuildCdTextPacks(fits, "").size(), 256u);
    // One character more needs a 253rd title pack, 257 in all, and nothing is built.
    EXPECT_TRUE(BuildCdTextPacks(fits + "a", "").empty());
}

}  // namespace
}  // namespace disclib::cd
