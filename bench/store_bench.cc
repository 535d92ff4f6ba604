// Guarded reads and writes beside floors written with plain POSIX and
// libxml2 that do the same work with nothing else: the library's cost is
// the ratio of the two.
//
// Floors:
//  - read: open, shared lock, read once, digest, compare with the signature
//    file, parse from memory, walk to the key, copy, unlock, close;
//  - in-place write: the same, then set the value, save over the file in
//    place, fsync, sign (digest of the saved bytes written to the signature
//    file, fsync), unlock, close: the old design, which a crash can tear;
//  - atomic write: the same, but the file and the signature each written to
//    a temporary file, fsync'd, renamed, and their directories fsync'd.
//
// BM_GetCfgLarge reads one key of an unchanged 246 KiB file, with the cache
// of verified digests and with KDCONF_NO_CACHE set, in the same run; its
// counter hits_per_call shows how many of the checks the cache answered.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kdconf.h"
#include "store/digest_cache.h"
#include "store_root.h"

namespace {

using kdbench::install;
using kdbench::root;

void digest(const void *data, std::size_t len, unsigned char out[16]) {
  MD2_Context c;
  MD2_Init(&c);
  MD2_Update(&c, data, len);
  MD2_Final(out, &c);
}

int lock(int fd, short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &fl);
}

bool read_all(int fd, std::string &out) {
  char chunk[16384];
  out.clear();
  for (off_t off = 0;;) {
    ssize_t n = pread(fd, chunk, sizeof chunk, off);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk, static_cast<std::size_t>(n));
    off += n;
  }
}

bool signature_matches(const std::string &sig, const unsigned char d[16]) {
  int fd = open(sig.c_str(), O_RDONLY);
  unsigned char stored[16];
  bool ok = fd >= 0 && read(fd, stored, 16) == 16 && std::memcmp(stored, d, 16) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

xmlNodePtr key_node(xmlDocPtr doc, const char *group, const char *key) {
  xmlNodePtr g = xml_parse_keyword(xmlDocGetRootElement(doc), BAD_CAST group);
  return g ? xml_parse_keyword(g, BAD_CAST key) : nullptr;
}

// The floor's locked, checked, parsed document, or null.
xmlDocPtr floor_open(const std::string &path, const std::string &sig, int flags, short type,
                     int &fd) {
  fd = open(path.c_str(), flags);
  if (fd < 0 || lock(fd, type) != 0) return nullptr;
  std::string bytes;
  unsigned char d[16];
  if (!read_all(fd, bytes)) return nullptr;
  digest(bytes.data(), bytes.size(), d);
  if (!signature_matches(sig, d)) return nullptr;
  return xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), path.c_str(), nullptr, 0);
}

void fsync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  fsync(fd);
  close(fd);
}

void write_atomically(const std::string &path, const std::string &dir, const void *data,
                      std::size_t len) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  (void)!write(fd, data, len);
  fsync(fd);
  close(fd);
  rename(tmp.c_str(), path.c_str());
  fsync_dir(dir);
}

void BM_GetCfg(benchmark::State &state) {
  install("get.xml");
  char buf[64];
  for (auto _ : state) {
    if (kd_getcfg("get.xml", "g10", "k5", buf, sizeof buf) != 0) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_GetCfg);

void BM_GetFloor(benchmark::State &state) {
  install("getf.xml");
  const std::string path = root().dir + "/getf.xml", sig = root().dir + "/sig/getf.xml.sig";
  char buf[64];
  for (auto _ : state) {
    int fd;
    xmlDocPtr doc = floor_open(path, sig, O_RDONLY, F_RDLCK, fd);
    xmlNodePtr k = doc ? key_node(doc, "g10", "k5") : nullptr;
    if (!k) state.SkipWithError("floor read failed");
    xmlChar *text = k ? xmlNodeListGetString(doc, k->children, 1) : nullptr;
    const char *t = reinterpret_cast<const char *>(text);
    std::size_t n = t ? strnlen(t, sizeof buf) : 0;
    std::memcpy(buf, t ? t : "", n);
    std::memset(buf + n, 0, sizeof buf - n);
    xmlFree(text);
    xmlFreeDoc(doc);
    lock(fd, F_UNLCK);
    close(fd);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_GetFloor);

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

// Installed once, then left alone until its times are older than the
// granularity the cache assumes, so that the first read may be trusted.
void install_large() {
  static bool done = [] {
    const std::string path = root().dir + "/large.xml";
    FILE *f = std::fopen(path.c_str(), "w");
    std::string doc = large_document();
    std::fwrite(doc.data(), 1, doc.size(), f);
    std::fclose(f);
    kd_signcfg(nullptr, "large.xml");
    const std::int64_t settled =
        kdconf::digest_cache::now() + kdconf::digest_cache::granularity_for_testing();
    while (kdconf::digest_cache::now() <= settled + 100000000) usleep(100000);
    return true;
  }();
  (void)done;
}

void get_large(benchmark::State &state, bool cache) {
  install_large();
  if (cache) {
    unsetenv("KDCONF_NO_CACHE");
  } else {
    setenv("KDCONF_NO_CACHE", "1", 1);
  }
  char buf[64];
  kd_getcfg("large.xml", "g50", "k25", buf, sizeof buf);  // digests and remembers
  const std::uint64_t hits = kdconf::digest_cache::hits_for_testing();
  for (auto _ : state) {
    if (kd_getcfg("large.xml", "g50", "k25", buf, sizeof buf) != 0)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
  }
  state.counters["hits_per_call"] =
      benchmark::Counter(static_cast<double>(kdconf::digest_cache::hits_for_testing() - hits) /
                         static_cast<double>(state.iterations()));
  unsetenv("KDCONF_NO_CACHE");
}
BENCHMARK_CAPTURE(get_large, cache, true)
    ->Name("BM_GetCfgLarge/cache")
    ->Iterations(1000)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(get_large, no_cache, false)
    ->Name("BM_GetCfgLarge/no_cache")
    ->Iterations(1000)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

void BM_SetCfg(benchmark::State &state) {
  install("set.xml");
  int n = 0;
  for (auto _ : state) {
    std::string v = std::to_string(n++ & 1);
    if (kd_setcfg("set.xml", "g10", "k5", v.c_str(), 8) != 0) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_SetCfg)->UseRealTime();

// `atomic` selects the crash-safe floor, otherwise the in-place one.
void set_floor(benchmark::State &state, const char *name, bool atomic) {
  install(name);
  const std::string path = root().dir + "/" + name;
  const std::string sig = root().dir + "/sig/" + name + ".sig";
  int n = 0;
  for (auto _ : state) {
    int fd;
    xmlDocPtr doc = floor_open(path, sig, O_RDWR, F_WRLCK, fd);
    xmlNodePtr k = doc ? key_node(doc, "g10", "k5") : nullptr;
    if (!k) {
      state.SkipWithError("floor write failed");
      break;
    }
    xmlNodeSetContent(k, BAD_CAST std::to_string(n++ & 1).c_str());
    xmlChar *mem;
    int size;
    xmlDocDumpFormatMemory(doc, &mem, &size, 1);
    unsigned char d[16];
    digest(mem, static_cast<std::size_t>(size), d);
    if (atomic) {
      write_atomically(sig + ".pending", root().dir + "/sig", d, 16);
      write_atomically(path, root().dir, mem, static_cast<std::size_t>(size));
      rename((sig + ".pending").c_str(), sig.c_str());
      fsync_dir(root().dir + "/sig");
    } else {
      (void)!ftruncate(fd, 0);
      (void)!pwrite(fd, mem, static_cast<std::size_t>(size), 0);
      fsync(fd);
      int s = open(sig.c_str(), O_WRONLY | O_TRUNC);
      (void)!write(s, d, 16);
      fsync(s);
      close(s);
    }
    xmlFree(mem);
    xmlFreeDoc(doc);
    lock(fd, F_UNLCK);
    close(fd);
  }
}
void BM_SetFloorInPlace(benchmark::State &state) { set_floor(state, "setf.xml", false); }
void BM_SetFloorAtomic(benchmark::State &state) { set_floor(state, "seta.xml", true); }
BENCHMARK(BM_SetFloorInPlace)->UseRealTime();
BENCHMARK(BM_SetFloorAtomic)->UseRealTime();

void BM_Finalize100(benchmark::State &state) {
  install("batch.xml");
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) {
      std::string g = "g" + std::to_string(i % 20), k = "k" + std::to_string(i % 10);
      std::string v = std::to_string(n + i);
      kd_prepare_setcfg("batch.xml", g.c_str(), k.c_str(), v.c_str(), 16);
    }
    ++n;
    if (kd_finalize_setcfg("batch.xml") != 0) state.SkipWithError("finalize failed");
  }
}
BENCHMARK(BM_Finalize100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
