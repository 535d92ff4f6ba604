// Guarded reads and writes of large configuration files (groups of 16
// keys, 256 KiB, 4 MiB and 16 MiB), in the same run:
//  - BM_LargeGet / BM_LargeSet: kd_getcfg and kd_setcfg of one key in the
//    middle group, every check digesting the file (KDCONF_NO_CACHE set);
//  - BM_LargeGetCached: the read with the cache of verified digests
//    vouching for the unchanged file, so without its MD2 (hits_per_call
//    shows the share of checks the cache answered): the read and the parse;
//  - BM_LargeReadPeak: the peak of the heap in use during one kd_getcfg
//    above what was in use before it, as the counter
//    peak_bytes_per_file_byte.  The heap is counted by the allocator itself
//    (libxml2's allocations through xmlMemSetup, C++ allocations through
//    operator new, block sizes as malloc_usable_size gives them), since
//    the resident size that some kernels report (VmHWM, ru_maxrss) leaves
//    out anonymous memory;
//  - BM_LargeSetPeak: the same peak for one kd_setcfg.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "kdconf.h"
#include "store/digest_cache.h"
#include "store_root.h"

namespace {

std::atomic<long> heap_in_use{0};
std::atomic<long> heap_peak{0};

void *counted(void *p) {
  if (p) {
    long now = heap_in_use += static_cast<long>(malloc_usable_size(p));
    long peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}
void uncount(void *p) {
  if (p) heap_in_use -= static_cast<long>(malloc_usable_size(p));
}

void *xml_malloc(size_t n) { return counted(std::malloc(n)); }
void xml_free(void *p) {
  uncount(p);
  std::free(p);
}
void *xml_realloc(void *p, size_t n) {
  uncount(p);
  void *q = std::realloc(p, n);
  if (!q && p) counted(p);  // the old block stays
  return counted(q);
}
char *xml_strdup(const char *s) {
  std::size_t n = std::strlen(s) + 1;
  char *p = static_cast<char *>(xml_malloc(n));
  if (p) std::memcpy(p, s, n);
  return p;
}

}  // namespace

// The replacements are kept out of line: inlined into a caller, GCC pairs
// the malloc inside the replaced operator new with the free inside the
// replaced operator delete and reports them as mismatched
// (-Wmismatched-new-delete at -O3).
__attribute__((noinline)) void *operator new(std::size_t n) {
  void *p = counted(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return p;
}
void *operator new[](std::size_t n) { return operator new(n); }
__attribute__((noinline)) void operator delete(void *p) noexcept {
  uncount(p);
  std::free(p);
}
void operator delete[](void *p) noexcept { operator delete(p); }
void operator delete(void *p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void *p, std::size_t) noexcept { operator delete(p); }

namespace {

using kdbench::root;

// Groups of 16 keys, each group about 1 KiB, up to `size` bytes.
std::string document(std::size_t size) {
  std::string doc = "<config>\n";
  for (int g = 0; doc.size() + 1100 < size; ++g) {
    doc += "  <g" + std::to_string(g) + ">\n";
    for (int k = 0; k < 16; ++k) {
      std::string v = "value-" + std::to_string(g) + "-" + std::to_string(k);
      v.resize(40, 'x');
      doc += "    <k" + std::to_string(k) + ">" + v + "</k" + std::to_string(k) + ">\n";
    }
    doc += "  </g" + std::to_string(g) + ">\n";
  }
  return doc + "</config>\n";
}

struct File {
  std::string name;
  std::string group;
  std::size_t size = 0;
};

// One signed file per size, made once.
const File &file_of(std::size_t size) {
  static File files[3];
  int i = size <= (256u << 10) ? 0 : size <= (4u << 20) ? 1 : 2;
  File &f = files[i];
  if (f.name.empty()) {
    f.name = "large" + std::to_string(size) + ".xml";
    std::string doc = document(size);
    std::ofstream(root().dir + "/" + f.name, std::ios::binary) << doc;
    kd_signcfg(nullptr, f.name.c_str());
    f.size = doc.size();
    std::size_t groups = 0;
    for (std::size_t at = 0; (at = doc.find("<k0>", at)) != std::string::npos; ++at) ++groups;
    f.group = "g" + std::to_string(groups / 2);
  }
  return f;
}

void BM_LargeGet(benchmark::State &state) {
  const File &f = file_of(static_cast<std::size_t>(state.range(0)));
  setenv("KDCONF_NO_CACHE", "1", 1);
  char buf[64];
  for (auto _ : state) {
    if (kd_getcfg(f.name.c_str(), f.group.c_str(), "k7", buf, sizeof buf) != 0)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
  }
  unsetenv("KDCONF_NO_CACHE");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_LargeGetCached(benchmark::State &state) {
  const File &f = file_of(static_cast<std::size_t>(state.range(0)));
  // The file's times are older than this granularity by the time it is
  // first read, so that read is remembered.
  kdconf::digest_cache::set_granularity_for_testing(1000000);
  usleep(20000);
  char buf[64];
  kd_getcfg(f.name.c_str(), f.group.c_str(), "k7", buf, sizeof buf);
  const std::uint64_t hits = kdconf::digest_cache::hits_for_testing();
  for (auto _ : state) {
    if (kd_getcfg(f.name.c_str(), f.group.c_str(), "k7", buf, sizeof buf) != 0)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
  }
  state.counters["hits_per_call"] =
      static_cast<double>(kdconf::digest_cache::hits_for_testing() - hits) /
      static_cast<double>(state.iterations());
  kdconf::digest_cache::set_granularity_for_testing(kdconf::digest_cache::kDefaultGranularityNs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_LargeSet(benchmark::State &state) {
  const File &f = file_of(static_cast<std::size_t>(state.range(0)));
  setenv("KDCONF_NO_CACHE", "1", 1);
  int n = 0;
  for (auto _ : state) {
    // Same length each time, so the file keeps its size.
    const char *v = (n++ & 1) ? "value-even-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                              : "value-odd-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
    if (kd_setcfg(f.name.c_str(), f.group.c_str(), "k7", v, 64) != 0)
      state.SkipWithError("write failed");
  }
  unsetenv("KDCONF_NO_CACHE");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_LargeReadPeak(benchmark::State &state) {
  const File &f = file_of(static_cast<std::size_t>(state.range(0)));
  setenv("KDCONF_NO_CACHE", "1", 1);
  char buf[64];
  kd_getcfg(f.name.c_str(), f.group.c_str(), "k7", buf, sizeof buf);  // libxml2 set up
  long peak = 0;
  for (auto _ : state) {
    const long before = heap_in_use.load();
    heap_peak = before;
    if (kd_getcfg(f.name.c_str(), f.group.c_str(), "k7", buf, sizeof buf) != 0)
      state.SkipWithError("read failed");
    peak = heap_peak.load() - before;
  }
  unsetenv("KDCONF_NO_CACHE");
  state.counters["peak_kib"] = static_cast<double>(peak) / 1024.0;
  state.counters["peak_bytes_per_file_byte"] =
      static_cast<double>(peak) / static_cast<double>(f.size);
}

// The same peak for one kd_setcfg.
void BM_LargeSetPeak(benchmark::State &state) {
  const File &f = file_of(static_cast<std::size_t>(state.range(0)));
  setenv("KDCONF_NO_CACHE", "1", 1);
  int n = 0;
  auto value = [&n] {
    return (n++ & 1) ? "value-even-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                     : "value-odd-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
  };
  kd_setcfg(f.name.c_str(), f.group.c_str(), "k7", value(), 64);  // libxml2 set up
  long peak = 0;
  for (auto _ : state) {
    const long before = heap_in_use.load();
    heap_peak = before;
    if (kd_setcfg(f.name.c_str(), f.group.c_str(), "k7", value(), 64) != 0)
      state.SkipWithError("write failed");
    peak = heap_peak.load() - before;
  }
  unsetenv("KDCONF_NO_CACHE");
  state.counters["peak_kib"] = static_cast<double>(peak) / 1024.0;
  state.counters["peak_bytes_per_file_byte"] =
      static_cast<double>(peak) / static_cast<double>(f.size);
}

void sizes(benchmark::internal::Benchmark *b) {
  b->Arg(256 << 10)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_LargeGet)->Apply(sizes);
BENCHMARK(BM_LargeSet)->Apply(sizes);
BENCHMARK(BM_LargeGetCached)->Apply(sizes);
BENCHMARK(BM_LargeReadPeak)->Apply(sizes)->Iterations(1);
BENCHMARK(BM_LargeSetPeak)->Apply(sizes)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
  // Before libxml2 allocates anything, so that every block it frees was
  // counted when it was allocated.
  xmlMemSetup(xml_free, xml_malloc, xml_realloc, xml_strdup);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
