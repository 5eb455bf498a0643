#include "disclib/cd_encoding.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DISCLIB_X86_VECTORS 1
#endif

namespace disclib::cd {
namespace {

// What the processor offers the vector code, found once.
struct CpuVectors {
    bool ssse3 = false;
    bool clmul = false;       // PCLMULQDQ with SSE4.1
    bool vpclmul = false;     // VPCLMULQDQ on 512-bit registers
    bool avx512Gfni = false;  // AVX-512BW and GFNI
};

#ifdef DISCLIB_X86_VECTORS
CpuVectors FindCpuVectors() {
    __builtin_cpu_init();
    CpuVectors c;
    c.ssse3 = __builtin_cpu_supports("ssse3");
    c.clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    const bool avx512 = __builtin_cpu_supports("avx512f");
    c.vpclmul = avx512 && __builtin_cpu_supports("vpclmulqdq");
    c.avx512Gfni = avx512 && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni");
    return c;
}
const CpuVectors kCpu = FindCpuVectors();
#else
constexpr CpuVectors kCpu{};
#endif

// ---- CRC tables ----

constexpr std::array<uint32_t, 256> MakeEdcTable() {
    // 0xD8018001 is 0x8001801B with its bits reversed, for least-significant-bit-first order.
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 1u) != 0 ? (r >> 1) ^ 0xD8018001u : r >> 1;
        }
        table[i] = r;
    }
    return table;
}

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
    std::array<uint16_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            r = (r & 0x8000u) != 0 ? (r << 1) ^ 0x1021u : r << 1;
        }
        table[i] = static_cast<uint16_t>(r);
    }
    return table;
}

// Sixteen tables let the EDC take sixteen bytes a step (slicing-by-16): table k gives the CRC
// of a byte followed by k zero bytes.
constexpr size_t kEdcSlices = 16;
constexpr std::array<std::array<uint32_t, 256>, kEdcSlices> MakeEdcTables() {
    std::array<std::array<uint32_t, 256>, kEdcSlices> t{};
    t[0] = MakeEdcTable();
    for (size_t k = 1; k < kEdcSlices; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
        }
    }
    return t;
}

constexpr auto kEdcTables = MakeEdcTables();
constexpr auto kCrc16Table = MakeCrc16Table();

// The subchannel CRC starts from zero, so it is linear in the message: the CRC of a short
// message is the sum of what each byte gives at its distance from the end, looked up in
// parallel rather than byte after byte. Table k gives the CRC of a byte followed by k zeros.
constexpr size_t kCrc16Slices = 16;
constexpr std::array<std::array<uint16_t, 256>, kCrc16Slices> MakeCrc16Slices() {
    std::array<std::array<uint16_t, 256>, kCrc16Slices> t{};
    t[0] = kCrc16Table;
    for (size_t k = 1; k < kCrc16Slices; ++k) {
        for (size_t i = 0; i < 256; ++i) {
            const unsigned crc = t[k - 1][i];
            t[k][i] = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[(crc >> 8) & 0xFFu]);
        }
    }
    return t;
}
constexpr auto kCrc16Slices16 = MakeCrc16Slices();

// ---- GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1; alpha = 2 ----

constexpr uint8_t MulAlpha(uint8_t x) {
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) != 0 ? 0x1D : 0));
}

struct GfTables {
    std::array<uint8_t, 256> divOnePlusAlpha{};  // x / (1 + alpha)
};

constexpr GfTables MakeGfTables() {
    GfTables t;
    std::array<uint8_t, 255> exp{};
    std::array<uint8_t, 256> log{};
    uint8_t x = 1;
    for (int i = 0; i < 255; ++i) {
        exp[i] = x;
        log[x] = static_cast<uint8_t>(i);
        x = MulAlpha(x);
    }
    const int logDivisor = log[3];  // 1 + alpha = 3
    t.divOnePlusAlpha[0] = 0;
    for (int v = 0; v < 256; ++v) {
        if (v != 0) {
            t.divOnePlusAlpha[v] = exp[(log[v] - logDivisor + 255) % 255];
        }
    }
    return t;
}

constexpr GfTables kGf = MakeGfTables();

// Each ECC codeword c_0..c_{n-1} satisfies sum c_i = 0 and sum c_i alpha^(n-1-i) = 0 with its
// last two symbols as parity. Given s0 = sum of the data and s1 = sum d_i alpha^(n-1-i):
// p_{n-2} = (s0 + s1) / (1 + alpha), p_{n-1} = s0 + p_{n-2}.
//
// The 2340 bytes from the header on form two planes (even and odd bytes) of 1170 symbols; P
// codewords are the 43 columns of a 26-row matrix, Q codewords its 26 diagonals.
constexpr size_t kPlaneSymbols = 1170;
constexpr size_t kPColumns = 43;
constexpr size_t kPRows = 26;
constexpr size_t kQDiagonals = 26;
constexpr size_t kQLength = 45;
constexpr size_t kPDataSymbols = kPColumns * kPRows;  // 1118: data plus P parity

// The byte offset (from the header on) of element m of every Q diagonal: 2 ((44m + 43n) mod 1118)
// for n = 0..25.
constexpr std::array<std::array<uint16_t, kQDiagonals>, kQLength - 2> MakeQSymbolOffsets() {
    std::array<std::array<uint16_t, kQDiagonals>, kQLength - 2> t{};
    for (size_t m = 0; m < kQLength - 2; ++m) {
        for (size_t n = 0; n < kQDiagonals; ++n) {
            const size_t k = ((kPColumns + 1) * m + kPColumns * n) % kPDataSymbols;
            t[m][n] = static_cast<uint16_t>(2 * k);
        }
    }
    return t;
}

constexpr auto kQSymbolOffsets = MakeQSymbolOffsets();

// alpha times each of eight packed bytes.
inline uint64_t MulAlpha8(uint64_t x) {
    const uint64_t high = (x >> 7) & 0x0101010101010101ull;
    return ((x & 0x7F7F7F7F7F7F7F7Full) << 1) ^ (high * 0x1D);
}

// Runs the data of up to 88 interleaved codeword bytes through both sums at once: `rows` is
// called for each data symbol position in order and fills `lane` with that symbol of every
// codeword. Writes the two parity symbols of every codeword to p0 and p1 (`bytes` each).
template <size_t kWords, typename Rows>
void ParityOfLanes(size_t dataSymbols, size_t bytes, Rows rows, uint8_t* p0, uint8_t* p1) {
    uint64_t s0[kWords] = {};
    uint64_t h[kWords] = {};  // sum d_i alpha^(k-1-i) over the k data symbols, by Horner
    uint8_t lane[kWords * 8] = {};
    for (size_t i = 0; i < dataSymbols; ++i) {
        rows(i, lane);
        for (size_t w = 0; w < kWords; ++w) {
            uint64_t v;
            std::memcpy(&v, lane + 8 * w, 8);
            s0[w] ^= v;
            h[w] = MulAlpha8(h[w]) ^ v;
        }
    }
    uint8_t sum[kWords * 8];
    uint8_t both[kWords * 8];
    for (size_t w = 0; w < kWords; ++w) {
        // The weights of the data run from alpha^(n-1) down to alpha^2: two more factors.
        const uint64_t s1 = MulAlpha8(MulAlpha8(h[w]));
        std::memcpy(sum + 8 * w, &s0[w], 8);
        const uint64_t t = s0[w] ^ s1;
        std::memcpy(both + 8 * w, &t, 8);
    }
    for (size_t b = 0; b < bytes; ++b) {
        const uint8_t first = kGf.divOnePlusAlpha[both[b]];
        p0[b] = first;
        p1[b] = static_cast<uint8_t>(sum[b] ^ first);
    }
}

#ifdef DISCLIB_X86_VECTORS

// The same sixteen symbols to a register. Division by 1 + alpha is linear over GF(2), so it
// is the xor of its values for the low and the high nibble, looked up with pshufb.
struct NibbleTables {
    std::array<uint8_t, 16> low{};
    std::array<uint8_t, 16> high{};
};

constexpr NibbleTables MakeDivNibbles() {
    NibbleTables t;
    for (size_t i = 0; i < 16; ++i) {
        t.low[i] = kGf.divOnePlusAlpha[i];
        t.high[i] = kGf.divOnePlusAlpha[i << 4];
    }
    return t;
}

constexpr NibbleTables kDivNibbles = MakeDivNibbles();

inline int16_t LoadSymbol(const uint8_t* p) {
    int16_t s;
    std::memcpy(&s, p, 2);
    return s;
}

__attribute__((target("ssse3"))) inline __m128i MulAlpha16(__m128i x) {
    // Bytes with the top bit set are negative as signed: they take the reduction 0x1D.
    const __m128i carry = _mm_cmplt_epi8(x, _mm_setzero_si128());
    return _mm_xor_si128(_mm_add_epi8(x, x), _mm_and_si128(carry, _mm_set1_epi8(0x1D)));
}

// SSE2 (every x86-64 has it): inlined into the loaders below, which are built without targets.
inline __m128i LoadBytes16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The two-byte symbols at base + at[kLane], base + at[kLane + 1] ... base + at[kCount - 1] into
// those lanes of v.
template <size_t kLane, size_t kCount>
inline __m128i InsertSymbols(__m128i v, const uint8_t* base, const uint16_t* at) {
    if constexpr (kLane == kCount) {
        return v;
    } else {
        v = _mm_insert_epi16(v, LoadSymbol(base + at[kLane]), kLane);
        return InsertSymbols<kLane + 1, kCount>(v, base, at);
    }
}

// The symbols at base + at[0] ... base + at[kCount - 1] to the lanes of a register, zeros after.
template <size_t kCount>
inline __m128i GatherSymbols(const uint8_t* base, const uint16_t* at) {
    static_assert(kCount >= 1 && kCount <= 8);
    return InsertSymbols<0, kCount>(_mm_setzero_si128(), base, at);
}

// The same with the codewords' symbols in kRegs registers: `regs(i, v)` loads symbol i of
// every codeword into v straight (a lane filled by narrow stores and read back whole stalls
// on every read).
template <size_t kRegs, typename Regs>
__attribute__((target("ssse3"))) void ParityOfLanesSsse3(size_t dataSymbols, size_t bytes,
                                                         Regs regs, uint8_t* p0, uint8_t* p1) {
    __m128i s0[kRegs];
    __m128i h[kRegs];
    for (size_t w = 0; w < kRegs; ++w) {
        s0[w] = _mm_setzero_si128();
        h[w] = _mm_setzero_si128();
    }
    for (size_t i = 0; i < dataSymbols; ++i) {
        __m128i v[kRegs];
        regs(i, v);
        for (size_t w = 0; w < kRegs; ++w) {
            s0[w] = _mm_xor_si128(s0[w], v[w]);
            h[w] = _mm_xor_si128(MulAlpha16(h[w]), v[w]);
        }
    }
    const __m128i lowTable =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kDivNibbles.low.data()));
    const __m128i highTable =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kDivNibbles.high.data()));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    alignas(16) uint8_t first[kRegs * 16];
    alignas(16) uint8_t second[kRegs * 16];
    for (size_t w = 0; w < kRegs; ++w) {
        const __m128i both = _mm_xor_si128(s0[w], MulAlpha16(MulAlpha16(h[w])));
        const __m128i f = _mm_xor_si128(
            _mm_shuffle_epi8(lowTable, _mm_and_si128(both, nibble)),
            _mm_shuffle_epi8(highTable, _mm_and_si128(_mm_srli_epi16(both, 4), nibble)));
        _mm_store_si128(reinterpret_cast<__m128i*>(first + 16 * w), f);
        _mm_store_si128(reinterpret_cast<__m128i*>(second + 16 * w), _mm_xor_si128(s0[w], f));
    }
    std::memcpy(p0, first, bytes);
    std::memcpy(p1, second, bytes);
}

#endif

// The most vector code the EDC and ECC may use (LimitVectorCode).
std::atomic<VectorCode> gMostCode{VectorCode::Avx512};

bool Allowed(VectorCode code) {
    return static_cast<int>(code) <= static_cast<int>(gMostCode.load(std::memory_order_relaxed));
}

bool UseSsse3() {
    return kCpu.ssse3 && Allowed(VectorCode::Ssse3);
}

#ifdef DISCLIB_X86_VECTORS

// ---- Parity with AVX-512 and GFNI ----
//
// GF2P8AFFINEQB applies an 8 x 8 bit matrix to every byte, so any GF(2)-linear map of bytes
// is one instruction: multiplying by alpha, by alpha^2, dividing by 1 + alpha. GF2P8MULB
// multiplies bytes lane by lane, but in the field of polynomial 0x11B; the ECC's field (0x11D)
// maps onto that one by a linear isomorphism (x goes to a root of 0x11D there), so products
// with a different weight in every lane are mapped over, multiplied there and mapped back.

// Multiplication in the field of polynomial 0x11B.
constexpr uint8_t MulAesField(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) {
        if ((b & 1) != 0) {
            r ^= a;
        }
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0));
        b >>= 1;
    }
    return r;
}

// The matrix operand of GF2P8AFFINEQB for a linear map given by its values at 1, 2, 4 ... 128:
// output bit i is the parity of the input and byte 7 - i of the matrix.
constexpr uint64_t AffineMatrix(const std::array<uint8_t, 8>& images) {
    uint64_t m = 0;
    for (int i = 0; i < 8; ++i) {
        uint8_t row = 0;
        for (int j = 0; j < 8; ++j) {
            if (((images[j] >> i) & 1) != 0) {
                row = static_cast<uint8_t>(row | (1u << j));
            }
        }
        m |= uint64_t{row} << (8 * (7 - i));
    }
    return m;
}

// x to its image in the 0x11B field: sum of x's bits times powers of the root `beta`.
constexpr uint8_t ToAesField(uint8_t x, uint8_t beta) {
    uint8_t r = 0;
    uint8_t power = 1;
    for (int j = 0; j < 8; ++j) {
        if (((x >> j) & 1) != 0) {
            r ^= power;
        }
        power = MulAesField(power, beta);
    }
    return r;
}

struct GfniConstants {
    uint64_t mulAlpha = 0;
    uint64_t mulAlpha2 = 0;
    uint64_t divOnePlusAlpha = 0;
    uint64_t toAes = 0;
    uint64_t fromAes = 0;
    std::array<uint8_t, 128> qWeights{};  // weight of column m (both planes), in the 0x11B field
    // Q: for row r, word n of the diagonal sums takes the row's word (r - n) mod 26 and, where
    // it exists, the word 26 further on (mask bit n).
    std::array<std::array<uint16_t, 32>, 26> qFirst{};
    std::array<std::array<uint16_t, 32>, 26> qSecond{};
    std::array<uint32_t, 26> qSecondMask{};
};

constexpr GfniConstants MakeGfniConstants() {
    GfniConstants c;
    std::array<uint8_t, 8> alpha{}, alpha2{}, div{};
    for (int j = 0; j < 8; ++j) {
        const auto e = static_cast<uint8_t>(1u << j);
        alpha[j] = MulAlpha(e);
        alpha2[j] = MulAlpha(MulAlpha(e));
        div[j] = kGf.divOnePlusAlpha[e];
    }
    c.mulAlpha = AffineMatrix(alpha);
    c.mulAlpha2 = AffineMatrix(alpha2);
    c.divOnePlusAlpha = AffineMatrix(div);
    // A root of x^8 + x^4 + x^3 + x^2 + 1 in the 0x11B field.
    uint8_t beta = 0;
    for (int b = 2; b < 256 && beta == 0; ++b) {
        const auto v = static_cast<uint8_t>(b);
        uint8_t p[9] = {1};
        for (int k = 1; k <= 8; ++k) {
            p[k] = MulAesField(p[k - 1], v);
        }
        if ((p[8] ^ p[4] ^ p[3] ^ p[2] ^ 1) == 0) {
            beta = v;
        }
    }
    std::array<uint8_t, 8> to{}, from{};
    for (int j = 0; j < 8; ++j) {
        to[j] = ToAesField(static_cast<uint8_t>(1u << j), beta);
        for (int x = 0; x < 256; ++x) {
            if (ToAesField(static_cast<uint8_t>(x), beta) == static_cast<uint8_t>(1u << j)) {
                from[j] = static_cast<uint8_t>(x);
            }
        }
    }
    c.toAes = AffineMatrix(to);
    c.fromAes = AffineMatrix(from);
    // Column m of a Q codeword weighs alpha^(44 - m) in the second sum (see ParityOfLanes).
    for (size_t m = 0; m < kQLength - 2; ++m) {
        uint8_t w = 1;
        for (size_t k = 0; k < 44 - m; ++k) {
            w = MulAlpha(w);
        }
        c.qWeights[2 * m] = c.qWeights[2 * m + 1] = ToAesField(w, beta);
    }
    for (size_t r = 0; r < kQDiagonals; ++r) {
        for (size_t n = 0; n < kQDiagonals; ++n) {
            const size_t m = (r + kQDiagonals - n) % kQDiagonals;
            c.qFirst[r][n] = static_cast<uint16_t>(m);
            if (m + kQDiagonals < kQLength - 2) {
                c.qSecond[r][n] = static_cast<uint16_t>(m + kQDiagonals);
                c.qSecondMask[r] |= 1u << n;
            }
        }
    }
    return c;
}

constexpr GfniConstants kGfni = MakeGfniConstants();

#define DISCLIB_AVX512 __attribute__((target("avx512f,avx512bw,gfni")))

DISCLIB_AVX512 inline __m512i Affine(__m512i x, uint64_t matrix) {
    return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(static_cast<long long>(matrix)), 0);
}

// Both parity symbols from s0 and s1 (see ParityOfLanes), `bytes` of each from p0 and p1 on.
DISCLIB_AVX512 inline void StoreParity(__m512i s0, __m512i s1, __mmask64 keep, uint8_t* p0,
                                       uint8_t* p1) {
    const __m512i first = Affine(_mm512_xor_si512(s0, s1), kGfni.divOnePlusAlpha);
    _mm512_mask_storeu_epi8(p0, keep, first);
    _mm512_mask_storeu_epi8(p1, keep, _mm512_xor_si512(s0, first));
}

// P: the 24 data rows (86 bytes each, both planes) run through both sums at once, a row a
// step, 64 + 22 bytes to two registers.
DISCLIB_AVX512 void ComputeEccPAvx512(const uint8_t* base, uint8_t* p) {
    constexpr size_t kRowBytes = 2 * kPColumns;
    constexpr __mmask64 kTail = (__mmask64{1} << (kRowBytes - 64)) - 1;
    __m512i s0Low = _mm512_setzero_si512(), s0High = _mm512_setzero_si512();
    __m512i hLow = _mm512_setzero_si512(), hHigh = _mm512_setzero_si512();
    for (size_t row = 0; row < kPRows - 2; ++row) {
        const uint8_t* at = base + row * kRowBytes;
        const __m512i low = _mm512_loadu_si512(at);
        const __m512i high = _mm512_maskz_loadu_epi8(kTail, at + 64);
        s0Low = _mm512_xor_si512(s0Low, low);
        s0High = _mm512_xor_si512(s0High, high);
        hLow = _mm512_xor_si512(Affine(hLow, kGfni.mulAlpha), low);
        hHigh = _mm512_xor_si512(Affine(hHigh, kGfni.mulAlpha), high);
    }
    StoreParity(s0Low, Affine(hLow, kGfni.mulAlpha2), ~__mmask64{0}, p, p + kRowBytes);
    StoreParity(s0High, Affine(hHigh, kGfni.mulAlpha2), kTail, p + 64, p + kRowBytes + 64);
}

// Q: row by row instead of diagonal by diagonal. Word m of row r (both planes) belongs to
// diagonal (r - m) mod 26, weighing alpha^(44 - m); each row's words are weighted (in the 0x11B
// field), then permuted onto the 26 diagonals' words, and summed.
DISCLIB_AVX512 void ComputeEccQAvx512(const uint8_t* base, uint8_t* q) {
    constexpr size_t kRowBytes = 2 * kPColumns;
    constexpr __mmask64 kTail = (__mmask64{1} << (kRowBytes - 64)) - 1;
    const __m512i weightLow = _mm512_loadu_si512(kGfni.qWeights.data());
    const __m512i weightHigh = _mm512_loadu_si512(kGfni.qWeights.data() + 64);
    __m512i sum = _mm512_setzero_si512();       // plain, word n for diagonal n
    __m512i weighted = _mm512_setzero_si512();  // weighted, in the 0x11B field
    for (size_t r = 0; r < kPRows; ++r) {
        const uint8_t* at = base + r * kRowBytes;
        const __m512i low = _mm512_loadu_si512(at);
        const __m512i high = _mm512_maskz_loadu_epi8(kTail, at + 64);
        const __m512i wLow = _mm512_gf2p8mul_epi8(Affine(low, kGfni.toAes), weightLow);
        const __m512i wHigh = _mm512_gf2p8mul_epi8(Affine(high, kGfni.toAes), weightHigh);
        const __m512i first = _mm512_loadu_si512(kGfni.qFirst[r].data());
        const __m512i second = _mm512_loadu_si512(kGfni.qSecond[r].data());
        const __mmask32 mask = kGfni.qSecondMask[r];
        sum = _mm512_xor_si512(sum, _mm512_permutex2var_epi16(low, first, high));
        sum = _mm512_xor_si512(sum, _mm512_maskz_permutex2var_epi16(mask, low, second, high));
        weighted = _mm512_xor_si512(weighted, _mm512_permutex2var_epi16(wLow, first, wHigh));
        weighted = _mm512_xor_si512(
            weighted, _mm512_maskz_permutex2var_epi16(mask, wLow, second, wHigh));
    }
    constexpr __mmask64 kDiagBytes = (__mmask64{1} << (2 * kQDiagonals)) - 1;
    StoreParity(sum, Affine(weighted, kGfni.fromAes), kDiagBytes, q, q + 2 * kQDiagonals);
}

#endif

bool UseAvx512() {
    return kCpu.avx512Gfni && Allowed(VectorCode::Avx512);
}

// Runs the parity of interleaved codewords with SSSE3 where it may (`regs` loading the
// registers), else eight symbols to a 64-bit word (`rows` filling a lane of at most 11 * 8
// bytes).
template <typename Rows, typename Regs>
void ParityOf(size_t dataSymbols, size_t bytes, Rows rows, [[maybe_unused]] Regs regs,
              uint8_t* p0, uint8_t* p1) {
#ifdef DISCLIB_X86_VECTORS
    if (UseSsse3()) {
        if (bytes <= 64) {
            ParityOfLanesSsse3<4>(dataSymbols, bytes, regs, p0, p1);
        } else {
            ParityOfLanesSsse3<6>(dataSymbols, bytes, regs, p0, p1);
        }
        return;
    }
#endif
    if (bytes <= 56) {
        ParityOfLanes<7>(dataSymbols, bytes, rows, p0, p1);
    } else {
        ParityOfLanes<11>(dataSymbols, bytes, rows, p0, p1);
    }
}

// The P parity of a sector (bytes 12..2075 from its header on) into p (172 bytes, as at
// 2076..2247), and its Q parity (over bytes 12..2247, the P parity included) into q (104 bytes,
// as at 2248..2351). Both planes are handled together: symbol k of plane q is byte 12 + 2k + q.
constexpr size_t kPParityBytes = 2 * 2 * kPColumns;
constexpr size_t kQParityBytes = 2 * 2 * kQDiagonals;

void ComputeEccP(const uint8_t* sector, uint8_t* p) {
    const uint8_t* base = sector + kHeaderOffset;
#ifdef DISCLIB_X86_VECTORS
    if (UseAvx512()) {
        ComputeEccPAvx512(base, p);
        return;
    }
#endif
    constexpr size_t kRowBytes = 2 * kPColumns;  // 86: one row of P codewords
    // P: row r of the 26-row matrix is 86 consecutive bytes.
    static_assert(kRowBytes <= 6 * 16 && kRowBytes <= 11 * 8);
    ParityOf(
        kPRows - 2, kRowBytes,
        [base](size_t row, uint8_t* lane) { std::memcpy(lane, base + row * kRowBytes, kRowBytes); },
        [base]([[maybe_unused]] size_t row, [[maybe_unused]] auto* v) {
#ifdef DISCLIB_X86_VECTORS
            // Six registers take 96 bytes: the ten past the row are the next row's (or the P
            // parity's), in lanes whose sums are not kept.
            for (size_t w = 0; w < 6; ++w) {
                v[w] = LoadBytes16(base + row * kRowBytes + 16 * w);
            }
#endif
        },
        p, p + kRowBytes);
}

void ComputeEccQ(const uint8_t* sector, uint8_t* q) {
    const uint8_t* base = sector + kHeaderOffset;
#ifdef DISCLIB_X86_VECTORS
    if (UseAvx512()) {
        ComputeEccQAvx512(base, q);
        return;
    }
#endif
    constexpr size_t kDiagBytes = 2 * kQDiagonals;  // 52: one step along every Q codeword
    // Q: element m of diagonal n is symbol (44m + 43n) mod 1118, at the offset the table keeps.
    static_assert(kDiagBytes <= 4 * 16 && kDiagBytes <= 7 * 8);
    ParityOf(
        kQLength - 2, kDiagBytes,
        [base](size_t m, uint8_t* lane) {
            const uint16_t* at = kQSymbolOffsets[m].data();
            for (size_t n = 0; n < kQDiagonals; ++n) {
                std::memcpy(lane + 2 * n, base + at[n], 2);
            }
        },
        [base]([[maybe_unused]] size_t m, [[maybe_unused]] auto* v) {
#ifdef DISCLIB_X86_VECTORS
            const uint16_t* at = kQSymbolOffsets[m].data();
            v[0] = GatherSymbols<8>(base, at);
            v[1] = GatherSymbols<8>(base, at + 8);
            v[2] = GatherSymbols<8>(base, at + 16);
            v[3] = GatherSymbols<kQDiagonals - 24>(base, at + 24);
#endif
        },
        q, q + kDiagBytes);
    static_assert(kPDataSymbols + 2 * kQDiagonals == kPlaneSymbols);
}

// Fills the P and Q parity of `sector` from bytes 12..2075.
void ComputeEcc(uint8_t* sector) {
    ComputeEccP(sector, sector + kEccPOffset);
    ComputeEccQ(sector, sector + kEccQOffset);
    static_assert(kEccPOffset + kPParityBytes == kEccQOffset);
    static_assert(kEccQOffset + kQParityBytes == kRawSectorSize);
}

constexpr std::array<uint8_t, 12> kSync = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// MSF of a frame count in BCD; false beyond 99:59:74.
bool PutBcdMsf(uint8_t* p, uint32_t frames) {
    if (frames >= 100u * 60u * 75u) {
        return false;
    }
    p[0] = ToBcd(frames / (60 * 75));
    p[1] = ToBcd(frames / 75 % 60);
    p[2] = ToBcd(frames % 75);
    return true;
}

bool IsBcdTrack(uint8_t b) {
    return (b >> 4) <= 9 && (b & 0x0F) <= 9 && b != 0;
}

void PutCrc(uint8_t* data, size_t size) {
    const uint16_t crc = SubcodeCrc16({data, size});
    data[size] = static_cast<uint8_t>(crc >> 8);
    data[size + 1] = static_cast<uint8_t>(crc);
}

}  // namespace

namespace {

// The table-driven EDC: any length, any processor. Continues from `crc`.
uint32_t EdcTables(uint32_t crc, const uint8_t* p, size_t n) {
    const auto le32 = [](const uint8_t* at) {
        return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 |
               uint32_t{at[3]} << 24;
    };
    const auto& t = kEdcTables;
    for (; n >= kEdcSlices; n -= kEdcSlices, p += kEdcSlices) {
        const uint32_t a = crc ^ le32(p);
        const uint32_t b = le32(p + 4);
        const uint32_t c = le32(p + 8);
        const uint32_t d = le32(p + 12);
        crc = t[15][a & 0xFFu] ^ t[14][(a >> 8) & 0xFFu] ^ t[13][(a >> 16) & 0xFFu] ^
              t[12][a >> 24] ^ t[11][b & 0xFFu] ^ t[10][(b >> 8) & 0xFFu] ^
              t[9][(b >> 16) & 0xFFu] ^ t[8][b >> 24] ^ t[7][c & 0xFFu] ^
              t[6][(c >> 8) & 0xFFu] ^ t[5][(c >> 16) & 0xFFu] ^ t[4][c >> 24] ^
              t[3][d & 0xFFu] ^ t[2][(d >> 8) & 0xFFu] ^ t[1][(d >> 16) & 0xFFu] ^ t[0][d >> 24];
    }
    for (; n > 0; --n, ++p) {
        crc = t[0][(crc ^ *p) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

#ifdef DISCLIB_X86_VECTORS

// x^n mod (x^32 + 0x8001801B), most significant coefficient in bit 31.
constexpr uint32_t EdcXPowMod(unsigned n) {
    uint64_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if ((r >> 32) != 0) {
            r ^= 0x18001801Bull;
        }
    }
    return static_cast<uint32_t>(r);
}

constexpr uint32_t Reverse32(uint32_t v) {
    uint32_t r = 0;
    for (int i = 0; i < 32; ++i) {
        r = r << 1 | ((v >> i) & 1u);
    }
    return r;
}

// The EDC takes bytes least significant bit first, so a 16-byte block loaded into a register
// holds the coefficient of x^(127 - j) in bit j: its low half is the block's high-degree half.
// A block moves `bits` further on (times x^bits, mod the polynomial) as
//   low * (x^(bits + 64) mod P) + high * (x^bits mod P),
// each a 64 x 32 bit carry-less product. With the constant's coefficient of x^d kept in bit
// 63 - d, the product's coefficient of x^e lands in bit 126 - e, one short of where the block
// layout wants it; taking the constants one degree lower makes up for that.
struct EdcFold {
    uint64_t low;   // for the register's low half: x^(bits + 63) mod P
    uint64_t high;  // for its high half: x^(bits - 1) mod P
};

constexpr EdcFold MakeEdcFold(unsigned bits) {
    return {uint64_t{Reverse32(EdcXPowMod(bits + 63))} << 32,
            uint64_t{Reverse32(EdcXPowMod(bits - 1))} << 32};
}

constexpr EdcFold kEdcFold128 = MakeEdcFold(128);
constexpr EdcFold kEdcFold512 = MakeEdcFold(512);

__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldBlock(__m128i x, __m128i k,
                                                                  __m128i next) {
    const __m128i a = _mm_clmulepi64_si128(x, k, 0x00);  // low half by k.low
    const __m128i b = _mm_clmulepi64_si128(x, k, 0x11);  // high half by k.high
    return _mm_xor_si128(_mm_xor_si128(a, b), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i Load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Folds the whole 16-byte blocks of the rest (n bytes from p) onto x, then finishes x and the
// bytes after the last whole block with the tables.
__attribute__((target("pclmul,sse4.1"))) uint32_t EdcFinish(__m128i x, const uint8_t* p,
                                                            size_t n) {
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kEdcFold128.high),
                                        static_cast<long long>(kEdcFold128.low));
    for (; n >= 16; n -= 16, p += 16) {
        x = FoldBlock(x, k128, Load16(p));
    }
    alignas(16) uint8_t last[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
    return EdcTables(EdcTables(0, last, sizeof last), p, n);
}

// Folds the data down to one block with the same remainder, four blocks abreast while it
// lasts, then finishes that block and the bytes after the last whole one with the tables.
__attribute__((target("pclmul,sse4.1"))) uint32_t EdcClmul(const uint8_t* p, size_t n) {
    if (n < 64) {
        return EdcTables(0, p, n);
    }
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kEdcFold512.high),
                                        static_cast<long long>(kEdcFold512.low));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kEdcFold128.high),
                                        static_cast<long long>(kEdcFold128.low));
    __m128i x0 = Load16(p);
    __m128i x1 = Load16(p + 16);
    __m128i x2 = Load16(p + 32);
    __m128i x3 = Load16(p + 48);
    p += 64;
    n -= 64;
    for (; n >= 64; n -= 64, p += 64) {
        x0 = FoldBlock(x0, k512, Load16(p));
        x1 = FoldBlock(x1, k512, Load16(p + 16));
        x2 = FoldBlock(x2, k512, Load16(p + 32));
        x3 = FoldBlock(x3, k512, Load16(p + 48));
    }
    __m128i x = FoldBlock(x0, k128, x1);
    x = FoldBlock(x, k128, x2);
    x = FoldBlock(x, k128, x3);
    return EdcFinish(x, p, n);
}

constexpr EdcFold kEdcFold1024 = MakeEdcFold(1024);

#define DISCLIB_AVX512_CLMUL __attribute__((target("avx512f,vpclmulqdq,pclmul,sse4.1")))

// The same fold four blocks to a register, one per 128-bit lane.
DISCLIB_AVX512_CLMUL inline __m512i FoldLanes(__m512i x, __m512i k, __m512i next) {
    const __m512i a = _mm512_clmulepi64_epi128(x, k, 0x00);
    const __m512i b = _mm512_clmulepi64_epi128(x, k, 0x11);
    return _mm512_ternarylogic_epi64(a, b, next, 0x96);  // a ^ b ^ next
}

DISCLIB_AVX512_CLMUL inline __m512i Broadcast(const EdcFold& k) {
    // The masked forms: the plain ones leave GCC 12 warning about an undefined operand.
    return _mm512_maskz_broadcast_i32x4(
        0xFFFF, _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low)));
}

// Eight blocks abreast in two registers, then down to one block as EdcClmul does.
DISCLIB_AVX512_CLMUL uint32_t EdcVpclmul(const uint8_t* p, size_t n) {
    if (n < 128) {
        return EdcClmul(p, n);
    }
    const __m512i k1024 = Broadcast(kEdcFold1024);
    const __m512i k512 = Broadcast(kEdcFold512);
    __m512i x0 = _mm512_loadu_si512(p);
    __m512i x1 = _mm512_loadu_si512(p + 64);
    p += 128;
    n -= 128;
    for (; n >= 128; n -= 128, p += 128) {
        x0 = FoldLanes(x0, k1024, _mm512_loadu_si512(p));
        x1 = FoldLanes(x1, k1024, _mm512_loadu_si512(p + 64));
    }
    __m512i x = FoldLanes(x0, k512, x1);
    if (n >= 64) {
        x = FoldLanes(x, k512, _mm512_loadu_si512(p));
        p += 64;
        n -= 64;
    }
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kEdcFold128.high),
                                        static_cast<long long>(kEdcFold128.low));
    __m128i y = FoldBlock(_mm512_maskz_extracti32x4_epi32(0xF, x, 0), k128,
                          _mm512_maskz_extracti32x4_epi32(0xF, x, 1));
    y = FoldBlock(y, k128, _mm512_maskz_extracti32x4_epi32(0xF, x, 2));
    y = FoldBlock(y, k128, _mm512_maskz_extracti32x4_epi32(0xF, x, 3));
    return EdcFinish(y, p, n);
}

#endif

}  // namespace

bool HasVectorCode(VectorCode code) {
    switch (code) {
        case VectorCode::Portable:
            return true;
        case VectorCode::Ssse3:
            return kCpu.clmul && kCpu.ssse3;
        case VectorCode::Avx512:
            return kCpu.clmul && kCpu.ssse3 && (kCpu.avx512Gfni || kCpu.vpclmul);
    }
    return false;
}

void LimitVectorCode(VectorCode most) {
    gMostCode.store(most, std::memory_order_relaxed);
}

uint32_t Edc(std::span<const uint8_t> data) {
#ifdef DISCLIB_X86_VECTORS
    if (kCpu.vpclmul && kCpu.clmul && Allowed(VectorCode::Avx512)) {
        return EdcVpclmul(data.data(), data.size());
    }
    if (kCpu.clmul && Allowed(VectorCode::Ssse3)) {
        return EdcClmul(data.data(), data.size());
    }
#endif
    return EdcTables(0, data.data(), data.size());
}

uint16_t SubcodeCrc16(std::span<const uint8_t> data) {
    uint32_t crc = 0;
    if (data.size() <= kCrc16Slices) {  // Q (10 bytes) and CD-Text packs (16)
        const size_t n = data.size();
        for (size_t i = 0; i < n; ++i) {
            crc ^= kCrc16Slices16[n - 1 - i][data[i]];
        }
        return static_cast<uint16_t>(~crc);
    }
    for (uint8_t b : data) {
        crc = (crc << 8) ^ kCrc16Table[((crc >> 8) ^ b) & 0xFFu];
    }
    return static_cast<uint16_t>(~crc);
}

uint8_t ToBcd(unsigned value) {
    return value > 99 ? uint8_t{0xFF} : static_cast<uint8_t>((value / 10) << 4 | (value % 10));
}

uint32_t FramesOfLba(int32_t lba) {
    return static_cast<uint32_t>(lba >= -150 ? lba + 150 : lba + 450150);
}

bool EncodeMode1Sector(uint32_t lba, std::span<const uint8_t, kUserDataSize> user,
                       std::span<uint8_t, kRawSectorSize> out) {
    return lba <= kMaxLba && EncodeMode1SectorAt(static_cast<int32_t>(lba), user, out);
}

bool EncodeMode1SectorAt(int32_t lba, std::span<const uint8_t, kUserDataSize> user,
                         std::span<uint8_t, kRawSectorSize> out) {
    if (lba < kMinLeadInLba || lba > static_cast<int32_t>(kMaxLba)) {
        return false;
    }
    uint8_t* s = out.data();
    std::memcpy(s, kSync.data(), kSync.size());
    PutBcdMsf(s + kHeaderOffset, FramesOfLba(lba));
    s[kHeaderOffset + 3] = 1;
    if (user.data() != s + kUserOffset) {  // unless it is there already
        std::memcpy(s + kUserOffset, user.data(), kUserDataSize);
    }
    const uint32_t edc = Edc({s, kEdcOffset});
    for (size_t i = 0; i < 4; ++i) {
        s[kEdcOffset + i] = static_cast<uint8_t>(edc >> (8 * i));
    }
    std::memset(s + kZeroOffset, 0, kEccPOffset - kZeroOffset);
    ComputeEcc(s);
    return true;
}

namespace {

constexpr std::array<uint8_t, kScrambledBytes> MakeScrambleTable() {
    std::array<uint8_t, kScrambledBytes> t{};
    unsigned reg = 1;
    for (uint8_t& byte : t) {
        unsigned v = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            v |= (reg & 1u) << bit;
            const unsigned feedback = (reg ^ (reg >> 1)) & 1u;
            reg = (reg >> 1) | (feedback << 14);
        }
        byte = static_cast<uint8_t>(v);
    }
    return t;
}
constexpr auto kScramble = MakeScrambleTable();

}  // namespace

void ScrambleSector(std::span<uint8_t, kRawSectorSize> sector) {
    uint8_t* s = sector.data() + kHeaderOffset;
    size_t i = 0;
    for (; i + 8 <= kScrambledBytes; i += 8) {
        uint64_t a, b;
        std::memcpy(&a, s + i, 8);
        std::memcpy(&b, kScramble.data() + i, 8);
        a ^= b;
        std::memcpy(s + i, &a, 8);
    }
    for (; i < kScrambledBytes; ++i) {
        s[i] ^= kScramble[i];
    }
}

std::span<const uint8_t, kScrambledBytes> ScrambleTable() {
    return kScramble;
}

const char* SectorCheckName(SectorCheck check) {
    switch (check) {
        case SectorCheck::kOk:
            return "ok";
        case SectorCheck::kBadSync:
            return "bad sync";
        case SectorCheck::kBadHeader:
            return "bad header";
        case SectorCheck::kBadEdc:
            return "bad EDC";
        case SectorCheck::kBadZeroArea:
            return "non-zero reserved bytes";
        case SectorCheck::kBadEcc:
            return "bad ECC";
    }
    return "unknown";
}

SectorCheck CheckMode1Sector(std::span<const uint8_t, kRawSectorSize> sector,
                             uint32_t expectedLba) {
    if (expectedLba > kMaxLba) {
        return std::memcmp(sector.data(), kSync.data(), kSync.size()) != 0
                   ? SectorCheck::kBadSync
                   : SectorCheck::kBadHeader;
    }
    return CheckMode1SectorAt(sector, static_cast<int32_t>(expectedLba));
}

SectorCheck CheckMode1SectorAt(std::span<const uint8_t, kRawSectorSize> sector,
                               int32_t expectedLba) {
    const uint8_t* s = sector.data();
    if (std::memcmp(s, kSync.data(), kSync.size()) != 0) {
        return SectorCheck::kBadSync;
    }
    uint8_t header[4] = {};
    if (expectedLba < kMinLeadInLba || expectedLba > static_cast<int32_t>(kMaxLba) ||
        !PutBcdMsf(header, FramesOfLba(expectedLba))) {
        return SectorCheck::kBadHeader;
    }
    header[3] = 1;
    if (std::memcmp(s + kHeaderOffset, header, sizeof header) != 0) {
        return SectorCheck::kBadHeader;
    }
    const uint32_t edc = Edc({s, kEdcOffset});
    for (size_t i = 0; i < 4; ++i) {
        if (s[kEdcOffset + i] != static_cast<uint8_t>(edc >> (8 * i))) {
            return SectorCheck::kBadEdc;
        }
    }
    if (std::any_of(s + kZeroOffset, s + kEccPOffset, [](uint8_t b) { return b != 0; })) {
        return SectorCheck::kBadZeroArea;
    }
    // The sector's own P parity goes into Q; it has to be right for Q to be.
    std::array<uint8_t, kPParityBytes> p;
    ComputeEccP(s, p.data());
    if (std::memcmp(p.data(), s + kEccPOffset, p.size()) != 0) {
        return SectorCheck::kBadEcc;
    }
    std::array<uint8_t, kQParityBytes> q;
    ComputeEccQ(s, q.data());
    if (std::memcmp(q.data(), s + kEccQOffset, q.size()) != 0) {
        return SectorCheck::kBadEcc;
    }
    return SectorCheck::kOk;
}

LeadInQ TrackPointer(uint8_t control, unsigned track, int32_t startLba) {
    LeadInQ q;
    q.control = control;
    q.point = ToBcd(track);
    uint8_t msf[3] = {0xFF, 0xFF, 0xFF};
    if (startLba >= -150) {
        PutBcdMsf(msf, static_cast<uint32_t>(startLba + 150));
    }
    q.pmin = msf[0];
    q.psec = msf[1];
    q.pframe = msf[2];
    return q;
}

LeadInQ FirstTrackPointer(uint8_t control, unsigned firstTrack, uint8_t discType) {
    LeadInQ q;
    q.control = control;
    q.point = 0xA0;
    q.pmin = ToBcd(firstTrack);
    q.psec = discType;
    return q;
}

LeadInQ LastTrackPointer(uint8_t control, unsigned lastTrack) {
    LeadInQ q;
    q.control = control;
    q.point = 0xA1;
    q.pmin = ToBcd(lastTrack);
    return q;
}

LeadInQ LeadOutPointer(uint8_t control, int32_t leadOutLba) {
    LeadInQ q = TrackPointer(control, 0, leadOutLba);
    q.point = 0xA2;
    return q;
}

bool BuildQ(const ProgramQ& q, std::span<uint8_t, kQSize> out) {
    std::array<uint8_t, kQSize> b{};
    const bool leadOut = q.track == kLeadOutTrack;
    if (q.control > 0x0F || (!leadOut && (q.track < 1 || q.track > 99)) || q.index > 99 ||
        (leadOut && q.index != 1) || q.lba < -150) {
        return false;
    }
    b[0] = static_cast<uint8_t>(q.control << 4 | 0x01);
    b[1] = leadOut ? kLeadOutTrack : ToBcd(q.track);
    b[2] = ToBcd(q.index);
    if (!PutBcdMsf(&b[3], q.relativeFrames) ||
        !PutBcdMsf(&b[7], static_cast<uint32_t>(q.lba + 150))) {
        return false;
    }
    PutCrc(b.data(), 10);
    std::copy(b.begin(), b.end(), out.begin());
    return true;
}

bool BuildQ(const LeadInQ& q, std::span<uint8_t, kQSize> out) {
    std::array<uint8_t, kQSize> b{};
    const bool pointer = q.point >= 0xA0 && q.point <= 0xA2;
    if (q.control > 0x0F || (!pointer && !IsBcdTrack(q.point))) {
        return false;
    }
    // Track numbers (POINT 01..99 and A0/A1's PMIN) and the track and lead-out times must be
    // BCD; A0's PSEC is a disc-type code and the unused bytes must be zero.
    const bool timed = q.point == 0xA2 || !pointer;
    const auto isBcd = [](uint8_t v, unsigned max) {
        return (v >> 4) <= 9 && (v & 0x0F) <= 9 && (v >> 4) * 10u + (v & 0x0F) <= max;
    };
    if (timed) {
        if (!isBcd(q.pmin, 99) || !isBcd(q.psec, 59) || !isBcd(q.pframe, 74)) {
            return false;
        }
    } else if (!IsBcdTrack(q.pmin) || q.pframe != 0 || (q.point == 0xA1 && q.psec != 0)) {
        return false;
    }
    b[0] = static_cast<uint8_t>(q.control << 4 | 0x01);
    b[1] = 0x00;  // TNO 00: lead-in
    b[2] = q.point;
    if (!PutBcdMsf(&b[3], q.leadInFrames)) {
        return false;
    }
    b[6] = 0;
    b[7] = q.pmin;
    b[8] = q.psec;
    b[9] = q.pframe;
    PutCrc(b.data(), 10);
    std::copy(b.begin(), b.end(), out.begin());
    return true;
}

bool CheckQCrc(std::span<const uint8_t, kQSize> q) {
    const uint16_t crc = SubcodeCrc16(q.first<10>());
    return q[10] == static_cast<uint8_t>(crc >> 8) && q[11] == static_cast<uint8_t>(crc);
}

namespace {

// The subchannel holds one bit of each channel in every byte (P in bit 7, Q in 6, R to W in 5
// to 0); eight bytes make one byte of a channel, the first of them its most significant bit.
// A 64-bit word of eight subchannel bytes gives up channel bit k as
//   ((word >> k) & 0x0101...01) * 0x8040201008040201 >> 56:
// the product's top byte collects bit k of byte i at bit 7 - i, with no carries.
constexpr uint64_t kLowBits = 0x0101010101010101ull;
constexpr uint64_t kGather = 0x8040201008040201ull;

inline uint64_t Load8(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;  // little-endian: byte i in bits 8i..8i+7
}

inline uint8_t ChannelByte(uint64_t word, unsigned bit) {
    return static_cast<uint8_t>((((word >> bit) & kLowBits) * kGather) >> 56);
}

// The other way: bit 7 - i of `v` to bit `bit` of byte i, the other bits clear.
inline uint64_t SpreadByte(uint8_t v, unsigned bit) {
    const uint64_t t = (v * kLowBits) & 0x0102040810204080ull;  // byte i keeps bit 7 - i
    const uint64_t set = ((t + 0x7F7F7F7F7F7F7F7Full) | t) & 0x8080808080808080ull;
    return set >> (7 - bit);
}

}  // namespace

bool PackSubchannel(bool p, std::span<const uint8_t, kQSize> q, std::span<const uint8_t> rw,
                    std::span<uint8_t, kSubchannelSize> out) {
    if (!rw.empty() && rw.size() != kRwSize) {
        return false;
    }
    const uint64_t pBits = p ? 0x8080808080808080ull : 0;
    for (size_t byte = 0; byte < kQSize; ++byte) {
        uint64_t word = pBits | SpreadByte(q[byte], 6);
        if (!rw.empty()) {
            for (size_t ch = 0; ch < 6; ++ch) {
                word |= SpreadByte(rw[ch * kQSize + byte], static_cast<unsigned>(5 - ch));
            }
        }
        std::memcpy(out.data() + 8 * byte, &word, 8);
    }
    return true;
}

bool UnpackSubchannel(std::span<const uint8_t, kSubchannelSize> in, bool& p,
                      std::span<uint8_t, kQSize> q, std::span<uint8_t, kRwSize> rw) {
    size_t pCount = 0;
    for (size_t byte = 0; byte < kQSize; ++byte) {
        const uint64_t word = Load8(in.data() + 8 * byte);
        pCount += static_cast<size_t>((((word >> 7) & kLowBits) * kLowBits) >> 56);  // P bits
        q[byte] = ChannelByte(word, 6);
        for (size_t ch = 0; ch < 6; ++ch) {
            rw[ch * kQSize + byte] = ChannelByte(word, static_cast<unsigned>(5 - ch));
        }
    }
    p = pCount * 2 > kSubchannelSize;
    return pCount == 0 || pCount == kSubchannelSize;
}

// ---- CD-Text ----

namespace {

constexpr uint8_t kPackTitle = 0x80;
constexpr uint8_t kPackPerformer = 0x81;
constexpr uint8_t kPackSize = 0x8F;
constexpr size_t kPackText = 12;
constexpr uint8_t kLanguageEnglish = 0x09;
constexpr uint8_t kCharsetIso8859_1 = 0x00;

void AppendTextPacks(uint8_t type, std::string_view text, std::vector<CdTextPack>& packs) {
    // The string and its terminating NUL, cut into 12-byte payloads; the last one is padded
    // with zeros. All characters belong to track 0, so ID2 stays 0.
    const size_t bytes = text.size() + 1;
    for (size_t start = 0; start < bytes; start += kPackText) {
        CdTextPack pack{};
        pack[0] = type;
        pack[1] = 0;
        pack[2] = static_cast<uint8_t>(packs.size());
        pack[3] = static_cast<uint8_t>(std::min<size_t>(start, 15));  // block 0, single byte
        const size_t n = std::min(kPackText, text.size() > start ? text.size() - start : 0);
        std::memcpy(pack.data() + 4, text.data() + start, n);
        packs.push_back(pack);
    }
}

}  // namespace

std::vector<CdTextPack> BuildCdTextPacks(std::string_view title, std::string_view performer,
                                         unsigned firstTrack, unsigned lastTrack) {
    if (title.find('\0') != std::string_view::npos ||
        performer.find('\0') != std::string_view::npos || firstTrack < 1 ||
        firstTrack > lastTrack || lastTrack > 99) {
        return {};
    }
    const size_t titlePacks = title.size() / kPackText + 1;
    const size_t performerPacks = performer.size() / kPackText + 1;
    // Sequence numbers are one byte and the three size packs come last.
    if (titlePacks + performerPacks + 3 > 256) {
        return {};
    }
    std::vector<CdTextPack> packs;
    packs.reserve(titlePacks + performerPacks + 3);
    AppendTextPacks(kPackTitle, title, packs);
    AppendTextPacks(kPackPerformer, performer, packs);

    std::array<uint8_t, 36> size{};
    size[0] = kCharsetIso8859_1;
    size[1] = static_cast<uint8_t>(firstTrack);
    size[2] = static_cast<uint8_t>(lastTrack);
    size[3] = 0;  // no copy protection flags
    size[4 + (kPackTitle & 0x0F)] = static_cast<uint8_t>(titlePacks);
    size[4 + (kPackPerformer & 0x0F)] = static_cast<uint8_t>(performerPacks);
    size[4 + (kPackSize & 0x0F)] = 3;
    size[20] = static_cast<uint8_t>(packs.size() + 2);  // last sequence number of block 0
    size[28] = kLanguageEnglish;                        // language of block 0
    for (uint8_t i = 0; i < 3; ++i) {
        CdTextPack pack{};
        pack[0] = kPackSize;
        pack[1] = i;
        pack[2] = static_cast<uint8_t>(packs.size());
        pack[3] = 0;
        std::memcpy(pack.data() + 4, size.data() + kPackText * i, kPackText);
        packs.push_back(pack);
    }
    for (CdTextPack& pack : packs) {
        PutCrc(pack.data(), 16);
    }
    return packs;
}

bool CheckCdTextPackCrc(const CdTextPack& pack) {
    const uint16_t crc = SubcodeCrc16({pack.data(), 16});
    return pack[16] == static_cast<uint8_t>(crc >> 8) && pack[17] == static_cast<uint8_t>(crc);
}

bool ParseCdTextPacks(std::span<const CdTextPack> packs, CdTextDisc& disc, std::string& error) {
    std::string titleBytes;
    std::string performerBytes;
    size_t expectedSequence = 0;
    for (size_t i = 0; i < packs.size(); ++i) {
        const CdTextPack& pack = packs[i];
        if (!CheckCdTextPackCrc(pack)) {
            error = "CD-Text pack " + std::to_string(i) + " has a bad CRC";
            return false;
        }
        if (pack[0] < 0x80 || pack[0] > 0x8F) {
            error = "CD-Text pack " + std::to_string(i) + " has an unknown type";
            return false;
        }
        if (((pack[3] >> 4) & 0x07) != 0) {
            continue;  // other languages
        }
        if (pack[2] != expectedSequence) {
            error = "CD-Text pack " + std::to_string(i) + " is out of sequence";
            return false;
        }
        ++expectedSequence;
        const char* text = reinterpret_cast<const char*>(pack.data() + 4);
        if (pack[0] == kPackTitle) {
            titleBytes.append(text, kPackText);
        } else if (pack[0] == kPackPerformer) {
            performerBytes.append(text, kPackText);
        }
    }
    if (expectedSequence == 0) {
        error = "no CD-Text packs in block 0";
        return false;
    }
    // The disc's string comes first: packs of a type start with track 0's text when it has one.
    const auto first = [&](const std::string& bytes, bool startsWithDisc) {
        return startsWithDisc ? bytes.substr(0, bytes.find('\0')) : std::string();
    };
    const auto startsWithDisc = [&](uint8_t type) {
        for (const CdTextPack& pack : packs) {
            if (pack[0] == type && ((pack[3] >> 4) & 0x07) == 0) {
                return pack[1] == 0;
            }
        }
        return false;
    };
    disc.title = first(titleBytes, startsWithDisc(kPackTitle));
    disc.performer = first(performerBytes, startsWithDisc(kPackPerformer));
    return true;
}

void CdTextPackToSymbols(const CdTextPack& pack, std::span<uint8_t, kPackSymbols> out) {
    // Three bytes make four symbols.
    for (size_t g = 0; g < kCdTextPackSize / 3; ++g) {
        const uint32_t v = uint32_t{pack[3 * g]} << 16 | uint32_t{pack[3 * g + 1]} << 8 |
                           uint32_t{pack[3 * g + 2]};
        for (size_t k = 0; k < 4; ++k) {
            out[4 * g + k] = static_cast<uint8_t>((v >> (18 - 6 * k)) & 0x3F);
        }
    }
}

bool SymbolsToCdTextPack(std::span<const uint8_t, kPackSymbols> in, CdTextPack& pack) {
    for (size_t g = 0; g < kCdTextPackSize / 3; ++g) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            const uint8_t symbol = in[4 * g + k];
            if ((symbol & 0xC0) != 0) {
                return false;
            }
            v = v << 6 | symbol;
        }
        pack[3 * g] = static_cast<uint8_t>(v >> 16);
        pack[3 * g + 1] = static_cast<uint8_t>(v >> 8);
        pack[3 * g + 2] = static_cast<uint8_t>(v);
    }
    return true;
}

// ---- raw Disc-At-Once layout ----

LeadInQ RawLayout::TocEntry(int index, int32_t lba) const {
    LeadInQ q;
    switch (index) {
        case 0:
            q = FirstTrackPointer(kControl, 1, 0x00);
            break;
        case 1:
            q = LastTrackPointer(kControl, 1);
            break;
        case 2:
            q = LeadOutPointer(kControl, blocks);
            break;
        default:
            q = TrackPointer(kControl, 1, 0);
            break;
    }
    q.leadInFrames = FramesOfLba(lba);
    return q;
}

bool RawLayout::P(int32_t lba) const {
    if (lba < -kPregapBlocks) {
        return false;
    }
    if (lba < 0) {
        return true;
    }
    if (lba < blocks) {
        return false;
    }
    // Lead-out: on for two seconds, then a 2 Hz square wave.
    const int64_t i = int64_t{lba} - blocks;
    return i < 2 * 75 || (i * 4 / 75) % 2 == 0;
}

bool RawLayout::Q(int32_t lba, std::span<uint8_t, kQSize> out) const {
    if (lba < leadInStart || lba >= End() || leadInStart >= -kPregapBlocks) {
        return false;
    }
    if (lba < -kPregapBlocks) {
        const int64_t frame = int64_t{lba} - leadInStart;
        return BuildQ(TocEntry(static_cast<int>(frame / kTocRepeat % kTocEntries), lba), out);
    }
    ProgramQ q;
    q.control = kControl;
    q.lba = lba;
    if (lba < 0) {
        // The pause counts down to 00:00:00 in its last block, as pressed discs carry it.
        q.index = 0;
        q.relativeFrames = static_cast<uint32_t>(-lba - 1);
    } else if (lba < blocks) {
        q.relativeFrames = static_cast<uint32_t>(lba);
    } else {
        q.track = kLeadOutTrack;
        q.relativeFrames = static_cast<uint32_t>(lba - blocks);
    }
    return BuildQ(q, out);
}

bool RawLayout::PackedPQ(int32_t lba, std::span<uint8_t, kSubchannelSize> out) const {
    std::array<uint8_t, kQSize> q;
    return Q(lba, q) && PackSubchannel(P(lba), q, {}, out);
}

void LeadInTextSymbols(std::span<const CdTextPack> packs, int64_t blockInLeadIn,
                       std::span<uint8_t, kSubchannelSize> out) {
    for (size_t i = 0; i < kPacksPerBlock; ++i) {
        const size_t n = static_cast<size_t>(
            (blockInLeadIn * int64_t{kPacksPerBlock} + static_cast<int64_t>(i)) %
            static_cast<int64_t>(packs.size()));
        CdTextPackToSymbols(packs[n], out.subspan(i * kPackSymbols).first<kPackSymbols>());
    }
}

bool EncodeRawBlock(const RawLayout& layout, int32_t lba,
                    std::span<const uint8_t, kUserDataSize> user,
                    std::span<const CdTextPack> packs, std::span<uint8_t, kRawBlockSize> out) {
    static constexpr std::array<uint8_t, kUserDataSize> kZeros{};
    std::array<uint8_t, kQSize> q;
    if (!layout.Q(lba, q)) {
        return false;
    }
    const bool program = lba >= 0 && lba < layout.blocks;
    if (!EncodeMode1SectorAt(lba, program ? user : std::span<const uint8_t, kUserDataSize>(kZeros),
                             out.first<kRawSectorSize>())) {
        return false;
    }
    ScrambleSector(out.first<kRawSectorSize>());
    const std::span<uint8_t, kSubchannelSize> sub = out.last<kSubchannelSize>();
    if (lba < -RawLayout::kPregapBlocks && !packs.empty()) {
        LeadInTextSymbols(packs, int64_t{lba} - layout.leadInStart, sub);
    } else {
        std::fill(sub.begin(), sub.end(), uint8_t{0});
    }
    const uint64_t pBits = layout.P(lba) ? 0x8080808080808080ull : 0;
    for (size_t byte = 0; byte < kQSize; ++byte) {
        const uint64_t word = Load8(sub.data() + 8 * byte) | pBits | SpreadByte(q[byte], 6);
        std::memcpy(sub.data() + 8 * byte, &word, 8);
    }
    return true;
}

}  // namespace disclib::cd
