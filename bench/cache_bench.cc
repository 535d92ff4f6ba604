// What the process's cache of verified files saves, in the same run:
//  - BM_CachedGet: kd_getcfg of one key of an unchanged, remembered file of
//    4 KB and of 246 KiB (hits_per_call: the share the cache answered;
//    kept_bytes: what the cache keeps of parsed entries, of both files once
//    the second has been read);
//  - BM_CachedGetFloor: the least a cached read has to do, in plain POSIX:
//    open the file, fstat it, take the shared record lock, stat the
//    signature, look the value up in memory, copy it, close;
//  - BM_UnrememberedGet: kd_getcfg of a 4 KB file the cache never
//    remembers (its times too recent for the granularity assumed), next to
//    the same read with the cache off (arg 0): the cache costs such a read
//    nothing, since it builds no entries for it;
//  - BM_ScanPass: one read of one key of each of 1,000 files of 4 KB, the
//    first pass with nothing remembered, the second after the first
//    (kept_kib: what the cache keeps of their parsed entries).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include "kdconf.h"
#include "store/digest_cache.h"
#include "store_root.h"

namespace {

using kdbench::root;

// 100 groups of 50 keys, padded to 246 KiB.
std::string large_document() {
  std::string doc = "<config>\n";
  for (int g = 0; g < 100; ++g) {
    doc += " <g" + std::to_string(g) + ">\n";
    for (int k = 0; k < 50; ++k) {
      std::string v = "v" + std::to_string(g * 50 + k);
      v.resize(35, 'x');
      doc += "  <k" + std::to_string(k) + ">" + v + "</k" + std::to_string(k) + ">\n";
    }
    doc += " </g" + std::to_string(g) + ">\n";
  }
  doc += "</config>\n<!--";
  doc.resize(246 * 1024 - 4, ' ');
  return doc + "-->\n";
}

void write_signed(const std::string &name, const std::string &doc) {
  FILE *f = std::fopen((root().dir + "/" + name).c_str(), "w");
  std::fwrite(doc.data(), 1, doc.size(), f);
  std::fclose(f);
  kd_signcfg(nullptr, name.c_str());
}

// The files' times must be older than the granularity the cache assumes
// when they are first read.
void settle() {
  kdconf::digest_cache::set_granularity_for_testing(1000000);
  usleep(20000);
}

struct Sized {
  const char *name, *group, *key;
};

Sized sized(int64_t size) {
  static bool made = [] {
    kdbench::install("small.xml");
    write_signed("large.xml", large_document());
    settle();
    return true;
  }();
  (void)made;
  return size <= 4096 ? Sized{"small.xml", "g10", "k5"} : Sized{"large.xml", "g50", "k25"};
}

void BM_CachedGet(benchmark::State &state) {
  const Sized f = sized(state.range(0));
  char buf[64];
  kd_getcfg(f.name, f.group, f.key, buf, sizeof buf);  // digests and remembers
  kd_getcfg(f.name, f.group, f.key, buf, sizeof buf);
  const std::uint64_t hits = kdconf::digest_cache::hits_for_testing();
  for (auto _ : state) {
    if (kd_getcfg(f.name, f.group, f.key, buf, sizeof buf) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
  }
  state.counters["hits_per_call"] =
      static_cast<double>(kdconf::digest_cache::hits_for_testing() - hits) /
      static_cast<double>(state.iterations());
  // The memory the cache keeps for the file's parsed entries.
  state.counters["kept_bytes"] =
      static_cast<double>(kdconf::digest_cache::parsed_size_for_testing());
}
BENCHMARK(BM_CachedGet)->Arg(4096)->Arg(246 << 10);

void BM_CachedGetFloor(benchmark::State &state) {
  const Sized f = sized(state.range(0));
  const std::string path = root().dir + "/" + f.name;
  const std::string sig = root().dir + "/sig/" + f.name + ".sig";
  std::unordered_map<std::string, std::string> values;
  for (int g = 0; g < 100; ++g)
    for (int k = 0; k < 50; ++k) values["g" + std::to_string(g) + "/k" + std::to_string(k)] = "v";
  const std::string wanted = std::string(f.group) + "/" + f.key;
  char buf[64];
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st, sst;
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_RDLCK;
    if (fd < 0 || fstat(fd, &st) != 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0 ||
        stat(sig.c_str(), &sst) != 0)
      state.SkipWithError("floor failed");
    auto it = values.find(wanted);
    std::strncpy(buf, it == values.end() ? "" : it->second.c_str(), sizeof buf);
    close(fd);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_CachedGetFloor)->Arg(4096)->Arg(246 << 10);

void BM_UnrememberedGet(benchmark::State &state) {
  const Sized f = sized(4096);
  const bool cached = state.range(0) == 1;
  if (!cached) setenv("KDCONF_NO_CACHE", "1", 1);
  kdconf::digest_cache::clear_for_testing();
  kdconf::digest_cache::set_granularity_for_testing(std::int64_t(1) << 62);
  char buf[64];
  for (auto _ : state) {
    if (kd_getcfg(f.name, f.group, f.key, buf, sizeof buf) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
  }
  kdconf::digest_cache::set_granularity_for_testing(1000000);
  unsetenv("KDCONF_NO_CACHE");
}
BENCHMARK(BM_UnrememberedGet)->ArgName("cache")->Arg(0)->Arg(1);

constexpr int kScanFiles = 1000;

void scan_files() {
  static bool made = [] {
    for (int i = 0; i < kScanFiles; ++i)
      kdbench::install(("scan" + std::to_string(i) + ".xml").c_str());
    settle();
    return true;
  }();
  (void)made;
}

void pass(benchmark::State &state) {
  char buf[64];
  for (int i = 0; i < kScanFiles; ++i) {
    if (kd_getcfg(("scan" + std::to_string(i) + ".xml").c_str(), "g10", "k5", buf, sizeof buf) != 0)
      state.SkipWithError("read failed");
  }
}

void BM_ScanPass(benchmark::State &state) {
  scan_files();
  const bool second = state.range(0) == 2;
  std::uint64_t hits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kdconf::digest_cache::clear_for_testing();
    if (second) pass(state);
    const std::uint64_t before = kdconf::digest_cache::hits_for_testing();
    state.ResumeTiming();
    pass(state);
    hits += kdconf::digest_cache::hits_for_testing() - before;
  }
  state.counters["hits_per_read"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations() * kScanFiles);
  state.counters["kept_kib"] =
      static_cast<double>(kdconf::digest_cache::parsed_size_for_testing()) / 1024.0;
}
BENCHMARK(BM_ScanPass)->ArgName("pass")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
