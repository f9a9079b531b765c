// The main of every benchmark program: reads `--ovk_smoke` (one pass of each
// case, for CI) and hands the rest of the command line to Google Benchmark.
#include "BenchSupport.h"

#include <cstring>

int main(int argc, char** argv) {
  ovk::bench::Scale scale;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ovk_smoke") == 0)
      scale.smoke = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  ovk::bench::Registration::addAll(scale);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
