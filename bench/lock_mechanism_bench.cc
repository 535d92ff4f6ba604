// Guarded reads and writes with each of the lock table's mechanisms in one
// process: open-file-description locks and the classic record locks used on
// kernels without them.  Argument 0 runs with the former, 1 with the latter;
// with --benchmark_enable_random_interleaving the repetitions of the two
// alternate, so that both meet the same machine.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/lock_table.h"
#include "kdconf.h"

namespace {

// A scratch configuration root for the whole run.
struct Root {
  std::string dir;
  Root() {
    char tmpl[] = "/tmp/kdconf-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("KD_CFG_ROOT", dir.c_str(), 1);
    unsetenv("KDCONF_DEBUG");
    mkdir((dir + "/sig").c_str(), 0777);
  }
};
Root &root() {
  static Root r;
  return r;
}

// 20 groups of 10 keys: about 4 KB.
void install(const char *name) {
  std::string doc = "<config>\n";
  for (int g = 0; g < 20; ++g) {
    doc += " <g" + std::to_string(g) + ">\n";
    for (int k = 0; k < 10; ++k)
      doc += "  <k" + std::to_string(k) + ">v" + std::to_string(g * 10 + k) + "</k" +
             std::to_string(k) + ">\n";
    doc += " </g" + std::to_string(g) + ">\n";
  }
  doc += "</config>\n";
  std::string path = root().dir + "/" + name;
  FILE *f = std::fopen(path.c_str(), "w");
  std::fwrite(doc.data(), 1, doc.size(), f);
  std::fclose(f);
  kd_signcfg(nullptr, name);
}

bool select_mechanism(benchmark::State &state) {
  auto wanted = state.range(0) == 0 ? kdconf::LockMechanism::ofd : kdconf::LockMechanism::classic;
  if (!kdconf::select_lock_mechanism(wanted)) {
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
