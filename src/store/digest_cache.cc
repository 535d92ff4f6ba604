// The process's memory of verified configuration files.
#include "store/digest_cache.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "foundation/files.h"
#include "foundation/fork.h"
#include "foundation/owners.h"
#include "shared/kdconf_limits.h"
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

constexpr std::int32_t kNone = -1;
// The tables start small and double, up to kCapacity entries, as files are
// remembered: a process that never reads a configuration file holds none
// of them, and one that reads a few holds little more than their entries.
constexpr std::size_t kFirstCapacity = 16;
static_assert((kCapacity & (kCapacity - 1)) == 0 && kCapacity >= kFirstCapacity,
              "the capacity is a power of two reached by doubling");
// Buckets of the hash table: twice the entries.  Use counters of the
// admission filter: four per entry, indexed by hash; collisions only make
// the filter less exact, they never let a stale entry vouch.
constexpr std::size_t kBucketsPerEntry = 2;
constexpr std::size_t kCountersPerEntry = 4;
// After this many uses the counters are halved, so that past popularity fades.
constexpr std::uint64_t kAgingPeriod = 8 * kCapacity;

struct Entry {
  std::unique_ptr<char[]> path;  // null: a free entry
  std::uint32_t hash = 0;
  std::int32_t next = kNone;  // in its bucket's chain, or in the free list
  bool referenced = false;    // used since the clock's hand last passed it
  bool parsed_used = false;   // `parsed` answered since the parsed hand last passed it
  bool no_parsed = false;     // the file's bytes gave no parsed entries: not built again
  Stamp cfg{};
  Stamp sig{};
  Digest digest{};
  std::int64_t moment = 0;
  std::shared_ptr<const Parsed> parsed;  // the file's entries, when kept
};

// Everything the cache holds, made by its first use.
struct Tables {
  std::vector<Entry> entries;  // at most `capacity` before the tables grow
  std::vector<std::int32_t> buckets;
  std::vector<std::uint8_t> uses;
  std::int32_t free_list = kNone;
  std::size_t capacity = 0;
  std::size_t hand = 0;          // the clock's hand over `entries`
  std::size_t parsed_hand = 0;   // where the next kept entries are dropped for room
  std::size_t parsed_bytes = 0;  // the size of every kept entries
  std::uint64_t uses_since_aging = 0;
};

// protects: tables and everything they hold (the remembered files, their
// kept entries and the budgets).  Never held while a file is read, locked or
// digested.
pthread_mutex_t cache_lk = PTHREAD_MUTEX_INITIALIZER;
// Guarded by cache_lk.  A plain pointer, never destroyed: nothing runs at
// load time, and a thread still reading while the process exits finds the
// tables in place.
Tables *tables = nullptr;

std::atomic<std::int64_t> granularity_ns{kDefaultGranularityNs};
std::atomic<std::uint64_t> hit_count{0};

// The tables, made on first use; null when memory ran out (the cache then
// remembers nothing).
Tables *the_tables() {
  if (tables) return tables;
  Tables *t = new (std::nothrow) Tables;
  if (!t) return nullptr;
  try {
    t->buckets.assign(kFirstCapacity * kBucketsPerEntry, kNone);
    t->uses.assign(kFirstCapacity * kCountersPerEntry, 0);
    t->capacity = kFirstCapacity;
  } catch (...) {
    delete t;
    return nullptr;
  }
  return tables = t;
}

void reset_all() {
  delete tables;
  tables = nullptr;
}

std::int32_t &bucket_of(Tables &t, std::uint32_t hash) {
  return t.buckets[hash & (t.buckets.size() - 1)];
}

// The use counter of `hash`: the top bits of a multiplicative hash, so that
// when the counters double, counter j of the new table takes the count of
// counter j / 2 of the old one.
std::uint8_t &counter_of(Tables &t, std::uint32_t hash) {
  const int bits = __builtin_ctzll(t.uses.size());
  return t.uses[(hash * 2654435761u) >> (32 - bits)];
}

Entry *find(Tables &t, const char *path, std::uint32_t hash) {
  for (std::int32_t i = bucket_of(t, hash); i != kNone; i = t.entries[i].next) {
    Entry &e = t.entries[i];
    if (e.hash == hash && std::strcmp(e.path.get(), path) == 0) return &e;
  }
  return nullptr;
}

Entry *find(const char *path, std::uint32_t hash) {
  return tables ? find(*tables, path, hash) : nullptr;
}

void drop_parsed(Tables &t, Entry &e) {
  if (e.parsed) t.parsed_bytes -= e.parsed->bytes();
  e.parsed.reset();
}

void erase(Tables &t, Entry *e) {
  if (!e) return;
  const std::int32_t index = static_cast<std::int32_t>(e - t.entries.data());
  for (std::int32_t *link = &bucket_of(t, e->hash); *link != kNone; link = &t.entries[*link].next) {
    if (*link == index) {
      *link = e->next;
      break;
    }
  }
  drop_parsed(t, *e);
  e->path.reset();
  e->referenced = e->parsed_used = e->no_parsed = false;
  e->next = t.free_list;
  t.free_list = index;
}

void erase(Entry *e) {
  if (tables) erase(*tables, e);
}

// Counts a use of `hash` in the admission filter.
void count_use(std::uint32_t hash) {
  Tables *t = the_tables();
  if (!t) return;
  if (++t->uses_since_aging >= kAgingPeriod) {
    for (std::uint8_t &u : t->uses) u = static_cast<std::uint8_t>(u / 2);
    t->uses_since_aging = 0;
  }
  std::uint8_t &u = counter_of(*t, hash);
  if (u < 255) ++u;
}

// Doubles the tables' capacity: the buckets are filled again from the
// entries, each use counter becomes two of the same count.  False when
// memory ran out; the tables are then as they were.
bool grow(Tables &t) {
  const std::size_t capacity = 2 * t.capacity;
  try {
    std::vector<std::int32_t> buckets(capacity * kBucketsPerEntry, kNone);
    std::vector<std::uint8_t> uses(capacity * kCountersPerEntry);
    for (std::size_t j = 0; j < uses.size(); ++j) uses[j] = t.uses[j / 2];
    t.buckets.swap(buckets);
    t.uses.swap(uses);
  } catch (...) {
    return false;
  }
  t.capacity = capacity;
  for (std::size_t i = 0; i < t.entries.size(); ++i) {
    Entry &e = t.entries[i];
    if (!e.path) continue;
    std::int32_t &b = bucket_of(t, e.hash);
    e.next = b;
    b = static_cast<std::int32_t>(i);
  }
  return true;
}

// An entry for a new file, or null when the file should not displace the
// entry the clock chose: a file used no more often than the one it would
// replace is not admitted, so a cyclic scan over more files than the
// capacity keeps the files it found first instead of replacing every entry
// before its next use.  Below kCapacity the tables grow instead.
Entry *make_room(Tables &t, std::uint32_t hash) {
  if (t.free_list != kNone) {
    Entry *e = &t.entries[t.free_list];
    t.free_list = e->next;
    return e;
  }
  if (t.entries.size() == t.capacity && t.capacity < kCapacity) grow(t);
  if (t.entries.size() < t.capacity) {
    // One entry more: the vector's own growth, from one entry up.
    try {
      t.entries.emplace_back();
    } catch (...) {
      return nullptr;
    }
    return &t.entries.back();
  }
  // The clock: a used entry loses its mark and is passed over once.
  for (;;) {
    Entry &e = t.entries[t.hand];
    t.hand = (t.hand + 1) % t.entries.size();
    if (e.referenced) {
      e.referenced = false;
      continue;
    }
    if (counter_of(t, hash) <= counter_of(t, e.hash)) return nullptr;
    erase(t, &e);
    Entry *fresh = &t.entries[t.free_list];
    t.free_list = fresh->next;
    return fresh;
  }
}

}  // namespace

bool enabled() { return std::getenv("KDCONF_NO_CACHE") == nullptr; }

std::int64_t now() {
  struct timespec t;
  if (clock_gettime(CLOCK_REALTIME_COARSE, &t) != 0) clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

namespace {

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
  return type != kTmpfsMagic && type != kRamfsMagic && type != kMsdosMagic && type != kExfatMagic;
}

}  // namespace

void observe_unread(const struct stat &cfg, const SignaturePaths &paths, Observation &seen) {
  seen.complete = false;
  seen.stored_known = false;
  seen.cfg = cfg;
  // Never followed: a link at the signature's name is no signature.
  const int dir = paths.dir(nullptr);
  if (dir < 0 || fstatat(dir, paths.sig_name().c_str(), &seen.sig, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(seen.sig.st_mode))
    return;
  seen.complete = true;
}

void observe(int cfg_fd, const SignaturePaths &paths, Observation &seen) {
  seen.stored_known = true;
  seen.complete = false;
  if (fstat(cfg_fd, &seen.cfg) != 0) return;
  // Opened as the check opens it.
  const int dir = paths.dir(nullptr);
  if (dir < 0) return;
  UniqueFd sig = open_regular_at(dir, paths.sig_name().c_str(), O_RDONLY | O_NOFOLLOW);
  if (!sig.valid() || !read_digest(sig.get(), seen.stored) || fstat(sig.get(), &seen.sig) != 0)
    return;
  if (!stamps_every_change(cfg_fd) || !stamps_every_change(sig.get())) return;
  // A pending signature beside the files changes nothing: the check asks
  // for it only when the signature does not match, and an entry is made
  // only when it did.  A write in progress holds the file's record lock
  // until it has replaced the file, whose new status voids the entry.
  seen.complete = true;
}

bool vouches(const char *cfg_path, const Observation &seen, std::shared_ptr<const Parsed> *parsed) {
  const std::uint32_t hash = hash_of(cfg_path);
  MutexHold hold(cache_lk);
  Entry *e = find(cfg_path, hash);
  if (!e) {
    if (!parsed) count_use(hash);
    return false;
  }
  if (!seen.complete || seen.moment < e->moment || !(e->cfg == stamp_of(seen.cfg)) ||
      !(e->sig == stamp_of(seen.sig)) ||
      (seen.stored_known && std::memcmp(e->digest, seen.stored, kDigestSize) != 0)) {
    erase(e);
    return false;
  }
  // Asked for parsed entries that the entry does not keep, the check that
  // follows asks again: the use is counted then.
  if (parsed && !e->parsed) return false;
  if (parsed) {
    *parsed = e->parsed;
    e->parsed_used = true;
  }
  count_use(hash);
  e->referenced = true;
  hit_count.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void remember(const char *cfg_path, const Observation &seen, const Digest digest) {
  const Stamp cfg = stamp_of(seen.cfg), sig = stamp_of(seen.sig);
  // Strictly older: a change made at or after the moment gets times no
  // earlier than the moment less the granularity.
  const std::int64_t limit = seen.moment - granularity_ns.load(std::memory_order_relaxed);
  const bool trusted = seen.complete && seen.stored_known &&
                       std::memcmp(seen.stored, digest, kDigestSize) == 0 && cfg.mtime < limit &&
                       cfg.ctime < limit && sig.mtime < limit && sig.ctime < limit &&
                       std::strlen(cfg_path) < kCfgPathSize;
  const std::uint32_t hash = hash_of(cfg_path);
  MutexHold hold(cache_lk);
  Entry *e = find(cfg_path, hash);
  if (e) erase(e);
  if (!trusted) return;
  Tables *t = the_tables();
  if (!t) return;
  const std::size_t len = std::strlen(cfg_path) + 1;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[len]);
  if (!copy) return;
  e = make_room(*t, hash);
  if (!e) return;
  std::memcpy(copy.get(), cfg_path, len);
  e->path = std::move(copy);
  e->hash = hash;
  e->cfg = cfg;
  e->sig = sig;
  std::memcpy(e->digest, digest, kDigestSize);
  e->moment = seen.moment;
  e->referenced = e->no_parsed = false;
  e->next = bucket_of(*t, hash);
  bucket_of(*t, hash) = static_cast<std::int32_t>(e - t->entries.data());
}

namespace {

// The entry for `cfg_path` when it still equals `seen`, which read its bytes.
Entry *entry_seen(const char *cfg_path, const Observation &seen) {
  Entry *e = find(cfg_path, hash_of(cfg_path));
  if (!e || !seen.complete || !seen.stored_known || !(e->cfg == stamp_of(seen.cfg)) ||
      !(e->sig == stamp_of(seen.sig)) || std::memcmp(e->digest, seen.stored, kDigestSize) != 0)
    return nullptr;
  return e;
}

}  // namespace

bool would_keep_parsed(const char *cfg_path, const Observation &seen) {
  MutexHold hold(cache_lk);
  Entry *e = entry_seen(cfg_path, seen);
  return e && !e->no_parsed;
}

void keep_parsed(const char *cfg_path, const Observation &seen,
                 std::shared_ptr<const Parsed> parsed) {
  MutexHold hold(cache_lk);
  Entry *e = entry_seen(cfg_path, seen);
  if (!e) return;
  if (!parsed) {
    e->no_parsed = true;
    return;
  }
  if (e->parsed || parsed->bytes() > kParsedBudget) return;
  Tables &t = *tables;  // it holds `e`
  // Room is made as the clock makes it for entries: other files' parsed
  // entries that answered since the hand last passed them are passed over
  // once, and a file read no more often than the one whose parsed entries
  // would go keeps none.
  for (std::size_t steps = 0;
       t.parsed_bytes + parsed->bytes() > kParsedBudget && steps < 2 * t.entries.size(); ++steps) {
    Entry &other = t.entries[t.parsed_hand];
    t.parsed_hand = (t.parsed_hand + 1) % t.entries.size();
    if (&other == e || !other.parsed) continue;
    if (other.parsed_used) {
      other.parsed_used = false;
      continue;
    }
    if (counter_of(t, e->hash) <= counter_of(t, other.hash)) return;
    drop_parsed(t, other);
  }
  if (t.parsed_bytes + parsed->bytes() > kParsedBudget) return;
  t.parsed_bytes += parsed->bytes();
  e->parsed = std::move(parsed);
  e->parsed_used = false;
}

void forget(const char *cfg_path) {
  const std::uint32_t hash = hash_of(cfg_path);
  MutexHold hold(cache_lk);
  erase(find(cfg_path, hash));
}

void set_granularity_for_testing(std::int64_t ns) {
  granularity_ns.store(ns, std::memory_order_relaxed);
}

std::int64_t granularity_for_testing() { return granularity_ns.load(std::memory_order_relaxed); }

bool holds_for_testing(const char *cfg_path) {
  const std::uint32_t hash = hash_of(cfg_path);
  MutexHold hold(cache_lk);
  return find(cfg_path, hash) != nullptr;
}

std::size_t parsed_size_for_testing() {
  MutexHold hold(cache_lk);
  return tables ? tables->parsed_bytes : 0;
}

std::uint64_t hits_for_testing() { return hit_count.load(std::memory_order_relaxed); }

void clear_for_testing() {
  MutexHold hold(cache_lk);
  reset_all();
}

void before_fork() { pthread_mutex_lock(&cache_lk); }

void after_fork_parent() { pthread_mutex_unlock(&cache_lk); }

void after_fork_child() {
  reset_all();
  pthread_mutex_unlock(&cache_lk);
}

namespace {
const ForkHandlers cache_fork = {before_fork, after_fork_parent, after_fork_child};
const ForkStageEntry cache_fork_stage(ForkStage::cache, cache_fork);
}  // namespace

}  // namespace digest_cache
}  // namespace kdconf
