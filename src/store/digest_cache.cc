// The process's memory of verified configuration files.
#include "store/digest_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/common.h"
#include "foundation/files.h"
#include "store/store.h"

namespace kdconf {
namespace digest_cache {

namespace {

// The fields of a file's status that any change of the file alters.
struct Stamp {
  std::uint64_t dev;
  std::uint64_t ino;
  std::int64_t size;
  std::int64_t mtime;  // ns
  std::int64_t ctime;  // ns
  bool operator==(const Stamp &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && ctime == o.ctime;
  }
};

std::int64_t ns_of(const struct timespec &t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

Stamp stamp_of(const struct stat &st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

struct Entry {
  char path[kCfgPathSize];  // empty: a free entry
  std::uint32_t hash;
  Stamp cfg;
  Stamp sig;
  Digest digest;
  std::int64_t moment;
  std::uint64_t last_use;
};

pthread_mutex_t cache_lk = PTHREAD_MUTEX_INITIALIZER;
Entry entries[kCapacity];  // guarded by cache_lk
std::uint64_t use_clock;   // guarded by cache_lk
std::atomic<std::int64_t> granularity_ns{kDefaultGranularityNs};
std::atomic<std::uint64_t> hit_count{0};

std::uint32_t hash_of(const char *s) {  // FNV-1a
  std::uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return h;
}

Entry *find(const char *path, std::uint32_t hash) {
  for (Entry &e : entries) {
    if (e.path[0] && e.hash == hash && std::strcmp(e.path, path) == 0) return &e;
  }
  return nullptr;
}

void erase(Entry *e) {
  if (e) std::memset(e, 0, sizeof *e);
}

// File systems whose times do not follow every change of a file's bytes:
// tmpfs and ramfs do not stamp writes through a shared mapping, FAT and
// exFAT keep coarse times that follow whatever the owner sets.  Their files
// are never remembered.
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = 0x858458f6;
constexpr long kMsdosMagic = 0x4d44;  // msdos and vfat
constexpr long kExfatMagic = 0x2011BAB0;

bool stamps_every_change(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  const long type = static_cast<long>(fs.f_type);
  return type != kTmpfsMagic && type != kRamfsMagic && type != kMsdosMagic &&
         type != kExfatMagic;
}

}  // namespace

bool enabled() { return std::getenv("KDCONF_NO_CACHE") == nullptr; }

std::int64_t now() {
  struct timespec t;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &t) != 0) clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

void observe(int cfg_fd, const SignaturePaths &paths, Observation &seen) {
  seen.complete = false;
  if (fstat(cfg_fd, &seen.cfg) != 0) return;
  // Opened as the check opens it.
  UniqueFd sig = open_regular(paths.sig, O_RDONLY | O_NOFOLLOW);
  if (!sig.valid() || !read_digest(sig.get(), seen.stored) || fstat(sig.get(), &seen.sig) != 0)
    return;
  if (!stamps_every_change(cfg_fd) || !stamps_every_change(sig.get())) return;
  // A pending signature means a write is under way or was interrupted: the
  // check must see it.
  struct stat pending;
  if (lstat(paths.pending().c_str(), &pending) == 0 || errno != ENOENT) return;
  seen.complete = true;
}

bool vouches(const char *cfg_path, const Observation &seen) {
  const std::uint32_t hash = hash_of(cfg_path);
  MutexHold hold(cache_lk);
  Entry *e = find(cfg_path, hash);
  if (!e) return false;
  if (!seen.complete || seen.moment < e->moment || !(e->cfg == stamp_of(seen.cfg)) ||
      !(e->sig == stamp_of(seen.sig)) || std::memcmp(e->digest, seen.stored, kDigestSize) != 0) {
    erase(e);
    return false;
  }
  e->last_use = ++use_clock;
  hit_count.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void remember(const char *cfg_path, const Observation &seen, const Digest digest) {
  const Stamp cfg = stamp_of(seen.cfg), sig = stamp_of(seen.sig);
  // Strictly older: a change made at or after the moment gets times no
  // earlier than the moment less the granularity.
  const std::int64_t limit = seen.moment - granularity_ns.load(std::memory_order_relaxed);
  const bool trusted = seen.complete && std::memcmp(seen.stored, digest, kDigestSize) == 0 &&
                       cfg.mtime < limit && cfg.ctime < limit && sig.mtime < limit &&
                       sig.ctime < limit && std::strlen(cfg_path) < kCfgPathSize;
  const std::uint32_t hash = hash_of(cfg_path);
  MutexHold hold(cache_lk);
  Entry *e = find(cfg_path, hash);
  if (!trusted) {
    erase(e);
    return;
  }
  if (!e) {
    e = &entries[0];
    for (Entry &candidate : entries) {
      if (!candidate.path[0]) {
        e = &candidate;
        break;
      }
      if (candidate.last_use < e->last_use) e = &candidate;
    }
  }
  std::memset(e, 0, sizeof *e);
  std::strcpy(e->path, cfg_path);
  e->hash = hash;
  e->cfg = cfg;
  e->sig = sig;
  std::memcpy(e->digest, digest, kDigestSize);
  e->moment = seen.moment;
  e->last_use = ++use_clock;
}

void forget(const char *cfg_path) {
  const std::uint32_t hash = hash_of(cfg_path);
  MutexHold hold(cache_lk);
  erase(find(cfg_path, hash));
}

void set_granularity(std::int64_t ns) { granularity_ns.store(ns, std::memory_order_relaxed); }

std::int64_t granularity() { return granularity_ns.load(std::memory_order_relaxed); }

bool holds(const char *cfg_path) {
  const std::uint32_t hash = hash_of(cfg_path);
  MutexHold hold(cache_lk);
  return find(cfg_path, hash) != nullptr;
}

std::uint64_t hits() { return hit_count.load(std::memory_order_relaxed); }

void clear() {
  MutexHold hold(cache_lk);
  std::memset(entries, 0, sizeof entries);
}

}  // namespace digest_cache
}  // namespace kdconf
