// The main of the benchmarks that weigh the engine against the yardstick's
// process: the benchmarks, or, re-executed with --file-moves, that process.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/testing/file_moves.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--file-moves") == 0)
    return kalvo::testing::file_moves_main(std::vector<std::string>(argv + 2, argv + argc));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
