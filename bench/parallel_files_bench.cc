// Guarded reads of different files by several threads of one process at
// once, each check digesting its file (KDCONF_NO_CACHE set): the threads
// share no mutex while they lock, read, digest and parse, so the reads per
// second (items_per_second, over wall time) of 4 threads on 4 files should
// be at least 3 times those of one thread.  The same for 4 threads on one
// file, which take turns on it, for comparison.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "kdconf.h"
#include "store_root.h"

namespace {

constexpr int kFiles = 8;

std::string file_name(int i) { return "parallel" + std::to_string(i) + ".xml"; }

void read_loop(benchmark::State &state, const std::string &name) {
  char buf[64];
  for (auto _ : state) {
    if (kd_getcfg(name.c_str(), "g10", "k5", buf, sizeof buf) != 0) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations());
}

// Each thread reads a file of its own.
void BM_ReadsOfDifferentFiles(benchmark::State &state) {
  read_loop(state, file_name(state.thread_index() % kFiles));
}
BENCHMARK(BM_ReadsOfDifferentFiles)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// Every thread reads the same file.
void BM_ReadsOfOneFile(benchmark::State &state) { read_loop(state, file_name(0)); }
BENCHMARK(BM_ReadsOfOneFile)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  // Before any thread starts: the library reads the environment at every
  // call.
  setenv("KDCONF_NO_CACHE", "1", 1);
  for (int i = 0; i < kFiles; ++i) kdbench::install(file_name(i).c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
