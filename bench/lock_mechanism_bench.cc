// Guarded reads and writes with each of the lock table's mechanisms in one
// process: open-file-description locks and the classic record locks used on
// kernels without them.  Argument 0 runs with the former, 1 with the latter;
// with --benchmark_enable_random_interleaving the repetitions of the two
// alternate, so that both meet the same machine.
#include <benchmark/benchmark.h>

#include <string>

#include "foundation/lock_table.h"
#include "kdconf.h"
#include "store_root.h"

namespace {

using kdbench::install;

bool select_mechanism(benchmark::State &state) {
  auto wanted = state.range(0) == 0 ? kdconf::LockMechanism::ofd : kdconf::LockMechanism::classic;
  if (!kdconf::select_lock_mechanism_for_testing(wanted)) {
    state.SkipWithError("mechanism not available");
    return false;
  }
  state.SetLabel(state.range(0) == 0 ? "ofd" : "classic");
  return true;
}

void BM_GuardedRead(benchmark::State &state) {
  install("get.xml");
  if (!select_mechanism(state)) return;
  char buf[64];
  for (auto _ : state) {
    if (kd_getcfg("get.xml", "g10", "k5", buf, sizeof buf) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_GuardedRead)->Arg(0)->Arg(1);

void BM_GuardedWrite(benchmark::State &state) {
  install("set.xml");
  if (!select_mechanism(state)) return;
  int n = 0;
  for (auto _ : state) {
    std::string v = std::to_string(n++ & 1);
    if (kd_setcfg("set.xml", "g10", "k5", v.c_str(), 8) != 0) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_GuardedWrite)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
