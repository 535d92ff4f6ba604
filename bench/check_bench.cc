// The unlocked signature check (kd_check_signcfg) of a file that nobody
// writes: what it costs to make sure that the file, its signature and its
// pending signature held still while the check looked (status before and
// after, the signature directory opened once per call), against the digest
// alone.
//
// BM_CheckIdle: kd_check_signcfg of the 4 KB file of the store benchmarks,
// and of a 246 KiB file; BM_DigestOnly: MD2 of the same bytes from memory,
// the floor that no check can go below.  Only the public interface is
// used, so the same program measures any build of the library.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "kdconf.h"
#include "store_root.h"

namespace {

using kdbench::root;

// The 4 KB document repeated to the size asked for, written and signed as
// `name`.
std::string install_sized(const char *name, std::size_t size) {
  std::string doc;
  while (doc.size() < size) doc += kdbench::document();
  const std::string path = root().dir + "/" + name;
  FILE *f = std::fopen(path.c_str(), "w");
  std::fwrite(doc.data(), 1, doc.size(), f);
  std::fclose(f);
  kd_signcfg(nullptr, name);
  return doc;
}

void BM_CheckIdle(benchmark::State &state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string name = "idle-" + std::to_string(size) + ".xml";
  install_sized(name.c_str(), size);
  if (kd_check_signcfg(nullptr, name.c_str()) != 1) {
    state.SkipWithError("the file does not check as valid");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(kd_check_signcfg(nullptr, name.c_str()));
}
BENCHMARK(BM_CheckIdle)->Arg(4096)->Arg(246 * 1024);

void BM_DigestOnly(benchmark::State &state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string name = "digest-" + std::to_string(size) + ".xml";
  const std::string doc = install_sized(name.c_str(), size);
  unsigned char out[16];
  for (auto _ : state) {
    MD2_Context c;
    MD2_Init(&c);
    MD2_Update(&c, doc.data(), doc.size());
    MD2_Final(out, &c);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DigestOnly)->Arg(4096)->Arg(246 * 1024);

}  // namespace

BENCHMARK_MAIN();
