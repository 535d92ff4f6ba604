// The cost of one commit against the number of its steps, on the 4 KB file:
//  - BM_NewKeys/N: N keys of distinct names added to one group (kd_edit_set);
//  - BM_NewListValues/N: N values appended to one list (kd_edit_set_at with
//    KD_NTH_NEW);
//  - BM_NewGroups/N: N new occurrences of one group, each filled through
//    KD_NTH_LAST.
// Each iteration starts from the file as installed (outside the timing) and
// commits one edit of N steps.  A commit is linear in the file's size plus
// its steps: the time of 40000 stays within about twice that of 20000 (the
// goal is at most 2.5 times).
#include <benchmark/benchmark.h>

#include <string>

#include "kdconf.h"
#include "store_root.h"

namespace {

using kdbench::install;

enum class Shape { keys, list_values, groups };

void run(benchmark::State &state, Shape shape) {
  const int n = static_cast<int>(state.range(0));
  const char *name = "lists.xml";
  for (auto _ : state) {
    state.PauseTiming();
    install(name);
    kd_edit *e = kd_edit_begin(name);
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      const std::string v = std::to_string(i);
      const unsigned len = static_cast<unsigned>(v.size());
      switch (shape) {
        case Shape::keys: kd_edit_set(e, "g0", ("n" + v).c_str(), v.c_str(), len); break;
        case Shape::list_values:
          kd_edit_set_at(e, "g0", 1, "server", KD_NTH_NEW, v.c_str(), len);
          break;
        case Shape::groups: kd_edit_set_at(e, "rule", KD_NTH_NEW, "port", 1, v.c_str(), len); break;
      }
    }
    if (kd_edit_commit(e) != 0) state.SkipWithError("commit failed");
    state.PauseTiming();
    kd_edit_free(e);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_NewKeys(benchmark::State &state) { run(state, Shape::keys); }
void BM_NewListValues(benchmark::State &state) { run(state, Shape::list_values); }
void BM_NewGroups(benchmark::State &state) { run(state, Shape::groups); }

BENCHMARK(BM_NewKeys)->Arg(20000)->Arg(40000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewListValues)->Arg(20000)->Arg(40000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewGroups)->Arg(20000)->Arg(40000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
