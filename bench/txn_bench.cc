// A commit of changes to two 4 KB files as one transaction beside two edits
// committed one after the other, and a restore of 500 files of 4 KB as one
// transaction beside 500 whole-file writes, in one run.  Every iteration
// writes new values, so every commit writes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kdconf.h"
#include "store_root.h"

namespace {

using kdbench::install;

void BM_TwoEditCommits(benchmark::State &state) {
  install("e1.xml");
  install("e2.xml");
  kd_edit *a = kd_edit_begin("e1.xml"), *b = kd_edit_begin("e2.xml");
  int n = 0;
  for (auto _ : state) {
    const std::string v = std::to_string(n++);
    kd_edit_set(a, "g3", "k4", v.c_str(), 16);
    kd_edit_set(b, "g3", "k4", v.c_str(), 16);
    if (kd_edit_commit(a) != 0 || kd_edit_commit(b) != 0) state.SkipWithError("commit failed");
  }
  kd_edit_free(a);
  kd_edit_free(b);
}

void BM_TwoFileTransaction(benchmark::State &state) {
  install("t1.xml");
  install("t2.xml");
  kd_edit *a = kd_edit_begin("t1.xml"), *b = kd_edit_begin("t2.xml");
  kd_txn *t = kd_txn_begin();
  int n = 0;
  for (auto _ : state) {
    const std::string v = std::to_string(n++);
    kd_edit_set(a, "g3", "k4", v.c_str(), 16);
    kd_edit_set(b, "g3", "k4", v.c_str(), 16);
    kd_txn_add_edit(t, a);
    kd_txn_add_edit(t, b);
    if (kd_txn_commit(t) != 0) state.SkipWithError("commit failed");
  }
  kd_txn_free(t);
  kd_edit_free(a);
  kd_edit_free(b);
}

constexpr int kRestoreFiles = 500;

// The 500 documents of one restore: each 4 KB file with its own value.
std::vector<std::string> restore_set(int round) {
  std::vector<std::string> docs;
  const std::string base = kdbench::document();
  for (int i = 0; i < kRestoreFiles; ++i) {
    std::string d = base;
    const std::size_t at = d.find("<k0>") + 4;
    d.replace(at, d.find("</k0>") - at, std::to_string(round) + "-" + std::to_string(i));
    docs.push_back(std::move(d));
  }
  return docs;
}

std::string restore_name(const char *dir, int i) {
  return std::string(dir) + "/f" + std::to_string(i) + ".xml";
}

void BM_Restore500FileByFile(benchmark::State &state) {
  mkdir((kdbench::root().dir + "/single").c_str(), 0777);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> docs = restore_set(round++);
    state.ResumeTiming();
    for (int i = 0; i < kRestoreFiles; ++i) {
      const std::string name = restore_name("single", i);
      if (kd_writecfg(name.c_str(), docs[i].data(), docs[i].size(), 0) != 0)
        state.SkipWithError("write failed");
    }
  }
}

void BM_Restore500OneTransaction(benchmark::State &state) {
  mkdir((kdbench::root().dir + "/txn").c_str(), 0777);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> docs = restore_set(round++);
    state.ResumeTiming();
    kd_txn *t = kd_txn_begin();
    for (int i = 0; i < kRestoreFiles; ++i) {
      const std::string name = restore_name("txn", i);
      kd_txn_writecfg(t, name.c_str(), docs[i].data(), docs[i].size(), 0);
    }
    if (kd_txn_commit(t) != 0) state.SkipWithError("commit failed");
    kd_txn_free(t);
  }
}

BENCHMARK(BM_TwoEditCommits)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_TwoFileTransaction)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Restore500FileByFile)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Restore500OneTransaction)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
