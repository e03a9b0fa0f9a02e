// Scrambler throughput over a 128 MiB report buffer.
#include <vector>

#include <benchmark/benchmark.h>

#include "common/scrambler.h"

static void BM_Scramble128MiB(benchmark::State& state) {
  // The buffer is filled once, outside the timed loop. Later iterations scramble the previous
  // output, which costs the same because the work does not depend on the data.
  std::vector<std::uint8_t> buf(128u << 20, 0x5A);
  for (auto _ : state) {
    kalvo::xorshift_scramble(buf.data(), buf.size(), 0x1234567890ABCDEFull);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_Scramble128MiB)->Unit(benchmark::kMillisecond);
