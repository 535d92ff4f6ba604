// Reads of documents built to make entity expansion quadratic: one internal
// entity of N characters referenced M times inside one value.  Each read
// must fail quickly with little memory; the counter growth_kib is how far
// the process's peak resident size rose above what it was before the first
// read (run one benchmark per process, --benchmark_filter, for a figure of
// its own).
//   (5000, 10000): 35 KB, 50 MB if fully expanded
//   (10000, 40000): 130 KB, 400 MB if fully expanded
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/owners.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "prodspec/prodspec.h"

namespace {

std::string quadratic(std::size_t entity, int refs, bool prodspec) {
  std::string text;
  for (int i = 0; i < refs; ++i) text += "&e;";
  std::string doc = "<!DOCTYPE r [<!ENTITY e \"" + std::string(entity, 'x') + "\">]>\n";
  if (prodspec) return doc + "<prodspec><global><huge>" + text + "</huge></global></prodspec>\n";
  return doc + "<r><g><k>" + text + "</k></g></r>\n";
}

std::string install(std::size_t entity, int refs) {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/kdconf-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("KD_CFG_ROOT", dir.c_str(), 1);
    unsetenv("KDCONF_DEBUG");
  }
  std::string name = "q" + std::to_string(entity) + "x" + std::to_string(refs) + ".xml";
  std::string doc = quadratic(entity, refs, false);
  FILE *f = std::fopen((dir + "/" + name).c_str(), "w");
  std::fwrite(doc.data(), 1, doc.size(), f);
  std::fclose(f);
  kd_signcfg(nullptr, name.c_str());
  return name;
}

long peak_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void report(benchmark::State &state, long before_kib, bool all_failed) {
  static const long first_kib = before_kib;
  state.counters["growth_kib"] = static_cast<double>(peak_kib() - first_kib);
  if (!all_failed) state.SkipWithError("a read succeeded");
}

void BM_QuadraticGetCfg(benchmark::State &state) {
  std::string name =
      install(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  bool failed = true;
  long before = peak_kib();
  for (auto _ : state) {
    char buf[16];
    failed &= kd_getcfg(name.c_str(), "g", "k", buf, sizeof buf) == -1;
  }
  report(state, before, failed);
}

void BM_QuadraticKeyval(benchmark::State &state) {
  std::string name =
      install(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  std::string path = std::string(getenv("KD_CFG_ROOT")) + "/" + name;
  bool failed = true;
  long before = peak_kib();
  for (auto _ : state) failed &= kdconf_get_keyval(path.c_str(), "k") == nullptr;
  report(state, before, failed);
}

void BM_QuadraticLookup(benchmark::State &state) {
  std::string doc =
      quadratic(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)), true);
  {
    kdconf::MutexHold hold(kdconf::prodspec_lk);
    xmlFreeDoc(kdconf::prodspec_doc);
    kdconf::prodspec_doc = kdconf::xml_doc_from_bytes(doc.data(), doc.size(), "/tmp/prodspec.xml");
    kdconf::prodspec_doc_size = doc.size();
  }
  bool failed = true;
  long before = peak_kib();
  for (auto _ : state) failed &= kdconf_card_global_char("huge") == nullptr;
  report(state, before, failed);
}

}  // namespace

BENCHMARK(BM_QuadraticGetCfg)
    ->Args({5000, 10000})
    ->Args({10000, 40000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuadraticKeyval)
    ->Args({5000, 10000})
    ->Args({10000, 40000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuadraticLookup)
    ->Args({5000, 10000})
    ->Args({10000, 40000})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
