// Raw P-W encoding throughput on one core: per block, a Mode 1 sector (EDC, ECC, scrambled), its Q
// subchannel and the 96 packed subchannel bytes, 2448 bytes in all. The rate counts user data
// (2048 bytes a block). Goal: at least 150 MB/s.
//
//   build/bench/bench_encoder [--benchmark_min_time=2s]
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "disclib/cd_encoding.h"

namespace {

namespace cd = disclib::cd;

constexpr size_t kBlockSize = cd::kRawSectorSize + cd::kSubchannelSize;  // 2448

void BM_RawPwBlock(benchmark::State& state) {
    // A few megabytes of varied user data so the input does not sit in L1 from block to block.
    constexpr size_t kSectors = 2048;
    std::vector<uint8_t> user(kSectors * cd::kUserDataSize);
    std::mt19937 rng(1);
    for (uint8_t& b : user) {
        b = static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t> out(kSectors * kBlockSize);
    uint32_t lba = 0;
    size_t i = 0;
    for (auto _ : state) {
        uint8_t* block = out.data() + i * kBlockSize;
        const std::span<const uint8_t, cd::kUserDataSize> data(user.data() + i * cd::kUserDataSize,
                                                               cd::kUserDataSize);
        const bool ok =
            cd::EncodeMode1Sector(lba, data, std::span<uint8_t, cd::kRawSectorSize>(block, 2352));
        cd::ScrambleSector(std::span<uint8_t, cd::kRawSectorSize>(block, 2352));
        cd::ProgramQ q;
        q.control = 0x4;
        q.track = 1;
        q.index = 1;
        q.relativeFrames = lba;
        q.lba = static_cast<int32_t>(lba);
        std::array<uint8_t, cd::kQSize> qBytes{};
        const bool qOk = cd::BuildQ(q, qBytes);
        const bool packed = cd::PackSubchannel(
            false, qBytes, {}, std::span<uint8_t, cd::kSubchannelSize>(block + 2352, 96));
        if (!ok || !qOk || !packed) {
            state.SkipWithError("encoding failed");
            break;
        }
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
        lba = lba >= 300000 ? 0 : lba + 1;
        i = (i + 1) % kSectors;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(cd::kUserDataSize));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RawPwBlock);

// The parts alone, to see where the time goes.
void BM_Mode1SectorOnly(benchmark::State& state) {
    std::array<uint8_t, cd::kUserDataSize> user{};
    std::array<uint8_t, cd::kRawSectorSize> out{};
    uint32_t lba = 0;
    for (auto _ : state) {
        user[lba % user.size()] = static_cast<uint8_t>(lba);
        benchmark::DoNotOptimize(cd::EncodeMode1Sector(lba, user, out));
        benchmark::ClobberMemory();
        lba = (lba + 1) % 300000;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(cd::kUserDataSize));
}
BENCHMARK(BM_Mode1SectorOnly);

void BM_QAndSubchannelOnly(benchmark::State& state) {
    std::array<uint8_t, cd::kQSize> q{};
    std::array<uint8_t, cd::kSubchannelSize> out{};
    int32_t lba = 0;
    for (auto _ : state) {
        cd::ProgramQ frame;
        frame.lba = lba;
        frame.relativeFrames = static_cast<uint32_t>(lba);
        benchmark::DoNotOptimize(cd::BuildQ(frame, q));
        benchmark::DoNotOptimize(cd::PackSubchannel(true, q, {}, out));
        benchmark::ClobberMemory();
        lba = (lba + 1) % 300000;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_QAndSubchannelOnly);

}  // namespace

BENCHMARK_MAIN();
