// An edit committed with 100 changes beside a batch of 100 queued edits
// finalized, on the same 4 KB file, in one run: both are one guarded write
// with one parse, one save and one signing, so their times should agree.
// The changes set existing keys to new values (every commit writes).
#include <benchmark/benchmark.h>

#include <string>

#include "kdconf.h"
#include "store_root.h"

namespace {

using kdbench::install;

void BM_Finalize100Queued(benchmark::State &state) {
  install("batch100.xml");
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      std::string g = "g" + std::to_string(i % 20), k = "k" + std::to_string(i % 10);
      std::string v = std::to_string(n + i);
      kd_prepare_setcfg("batch100.xml", g.c_str(), k.c_str(), v.c_str(), 16);
    }
    ++n;
    if (kd_finalize_setcfg("batch100.xml") != 0) state.SkipWithError("finalize failed");
  }
}

void BM_EditCommit100(benchmark::State &state) {
  install("edit100.xml");
  kd_edit *e = kd_edit_begin("edit100.xml");
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      std::string g = "g" + std::to_string(i % 20), k = "k" + std::to_string(i % 10);
      std::string v = std::to_string(n + i);
      kd_edit_set(e, g.c_str(), k.c_str(), v.c_str(), 16);
    }
    ++n;
    if (kd_edit_commit(e) != 0) state.SkipWithError("commit failed");
  }
  kd_edit_free(e);
}

// The same edit of values the file already holds: nothing is written.
void BM_EditCommit100Unchanged(benchmark::State &state) {
  install("same100.xml");
  kd_edit *e = kd_edit_begin("same100.xml");
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      const int g = i % 20, k = i % 10;
      std::string gn = "g" + std::to_string(g), kn = "k" + std::to_string(k);
      std::string v = "v" + std::to_string(g * 10 + k);
      kd_edit_set(e, gn.c_str(), kn.c_str(), v.c_str(), 16);
    }
    if (kd_edit_commit(e) != 0) state.SkipWithError("commit failed");
  }
  kd_edit_free(e);
}

// Interleaved repetitions, so that both see the same machine.
BENCHMARK(BM_Finalize100Queued)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EditCommit100)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_EditCommit100Unchanged)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
