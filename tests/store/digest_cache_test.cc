// The cache of verified digests: which reads it answers, that every kind of
// change to a file or its signature is still caught, the racy-timestamp
// rule, what makes it forget, its bound, and who never consults it.
//
// Most tests set the assumed timestamp granularity to 0 and wait until the
// clock has passed the files' times, so that entries become trusted without
// waiting 2 s each; one test runs the default rule with one real wait.
#include "store/digest_cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/owners.h"
#include "kdconf.h"
#include "support/child.h"
#include "support/store_root.h"

namespace {

namespace cache = kdconf::digest_cache;
using kdtest::output_of;
using kdtest::read_file;
using kdtest::write_file;

const char kDoc[] = "<config>\n  <g>\n    <k>value</k>\n  </g>\n</config>\n";
const char kSameSize[] = "<config>\n  <g>\n    <k>VALUE</k>\n  </g>\n</config>\n";
const char kOneByte[] = "<config>\n  <g>\n    <k>valuE</k>\n  </g>\n</config>\n";

// The modification and status-change times of `path`, in nanoseconds.
void stamp_times(const std::string &path, std::int64_t out[2]) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path);
  auto ns = [](const timespec &t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  out[0] = ns(st.st_mtim);
  out[1] = ns(st.st_ctim);
}

std::int64_t newest_time(const std::string &path) {
  std::int64_t t[2];
  stamp_times(path, t);
  return std::max(t[0], t[1]);
}

// Waits until the cache's clock has passed every time of the two files.
void wait_past_times(const std::string &file, const std::string &sigfile) {
  const std::int64_t t = std::max(newest_time(file), newest_time(sigfile));
  for (int i = 0; i < 2000 && cache::now() <= t; ++i) usleep(1000);
  ASSERT_GT(cache::now(), t);
}

void overwrite_in_place(const std::string &path, const std::string &bytes, bool keep_mtime) {
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  kdconf::UniqueFd fd(open(path.c_str(), O_WRONLY));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(pwrite(fd.get(), bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  if (keep_mtime) {
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(fd.get(), times), 0);
    struct stat after;
    ASSERT_EQ(fstat(fd.get(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
}

void replace_by_rename(const std::string &path, const std::string &bytes) {
  write_file(path + ".new", bytes);
  ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

class DigestCacheTest : public kdtest::StoreTest {
 protected:
  DigestCacheTest() : no_cache_("KDCONF_NO_CACHE", nullptr) {}
  void SetUp() override {
    struct statfs fs;
    if (statfs(root().c_str(), &fs) == 0 && (fs.f_type == 0x01021994 || fs.f_type == 0x858458f6))
      GTEST_SKIP() << "the scratch root is on tmpfs or ramfs, whose files are never remembered";
    cache::clear_for_testing();
    cache::set_granularity_for_testing(0);
  }
  void TearDown() override {
    cache::set_granularity_for_testing(cache::kDefaultGranularityNs);
    cache::clear_for_testing();
  }

  // Waits until the cache's clock has passed every time of the files of
  // `cfg`, so that a check from now on may be trusted (granularity 0).
  void settle(const std::string &cfg) { wait_past_times(path(cfg), sig(cfg)); }

  struct Read {
    int rc;
    std::string value;
    std::string out;
  };
  Read get(const std::string &cfg) {
    Read r;
    char buf[32] = {};
    r.out = output_of([&] { r.rc = kd_getcfg(cfg.c_str(), "g", "k", buf, sizeof buf); });
    r.value = buf;
    return r;
  }
  bool held(const std::string &cfg) { return cache::holds_for_testing(path(cfg).c_str()); }

  // An entry claiming that the files of `cfg`, as they are now, matched in a
  // check whose bytes were read at `moment`.
  void forge_entry(const std::string &cfg, std::int64_t moment) {
    kdconf::SignaturePaths paths;
    ASSERT_TRUE(kdconf::form_signature_paths(nullptr, cfg.c_str(), paths, "test"));
    kdconf::UniqueFd fd(open(path(cfg).c_str(), O_RDONLY));
    ASSERT_TRUE(fd.valid());
    cache::Observation seen;
    seen.moment = moment;
    cache::observe(fd.get(), paths, seen);
    ASSERT_TRUE(seen.complete);
    cache::remember(paths.cfg, seen, seen.stored);
  }

  // Reads `cfg` until the cache answers: the entry is trusted.
  void make_trusted(const std::string &cfg) {
    settle(cfg);
    ASSERT_EQ(get(cfg).rc, 0);
    const std::uint64_t before = cache::hits_for_testing();
    ASSERT_EQ(get(cfg).rc, 0);
    ASSERT_EQ(cache::hits_for_testing(), before + 1)
        << "the second read was not answered by the cache";
  }

  kdtest::ScopedEnv no_cache_;
};

TEST_F(DigestCacheTest, ChecksOfAnUnchangedFileSkipTheDigest) {
  add("c.xml", kDoc);
  settle("c.xml");
  const std::uint64_t h = cache::hits_for_testing();
  Read first = get("c.xml");
  EXPECT_EQ(first.rc, 0);
  EXPECT_EQ(first.value, "value");
  EXPECT_EQ(cache::hits_for_testing(), h);  // digested, then remembered
  EXPECT_TRUE(held("c.xml"));
  for (int i = 1; i <= 3; ++i) {
    Read again = get("c.xml");
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(again.value, "value");
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(cache::hits_for_testing(), h + i);
  }

  // A guarded write's check of the old bytes is never answered: it
  // digests them.  The file it writes is not remembered, and the next read
  // sees the new value.
  int rc = -2;
  output_of([&] { rc = kd_setcfg("c.xml", "g", "k", "written", 7); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cache::hits_for_testing(), h + 3);
  EXPECT_FALSE(held("c.xml"));
  EXPECT_EQ(get("c.xml").value, "written");
  EXPECT_EQ(cache::hits_for_testing(), h + 3);

  // Nor is the check of a batch.
  make_trusted("c.xml");
  const std::uint64_t b = cache::hits_for_testing();
  ASSERT_EQ(kd_prepare_setcfg("c.xml", "g", "k", "batched", 7), 0);
  output_of([&] { rc = kd_finalize_setcfg("c.xml"); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cache::hits_for_testing(), b);
  EXPECT_EQ(get("c.xml").value, "batched");
  EXPECT_EQ(kd_check_signcfg(nullptr, "c.xml"), 1);
}

// A change the cache cannot see (here: an entry vouching for a file whose
// bytes were changed, as a write through a shared mapping leaves it) may be
// read from a process that remembered the file, but a write or a batch in
// that process refuses it instead of signing it.
TEST_F(DigestCacheTest, WritesDigestTheBytesTheyReplace) {
  struct Case {
    const char *what;
    std::function<int()> write;
    const char *message;
    std::function<void()> undo;  // leaves nothing queued
  };
  const Case cases[] = {
      {"kd_setcfg", [] { return kd_setcfg("c.xml", "g", "k", "other", 5); },
       "kd_setcfg: Invalid signature\n", [] {}},
      {"kd_finalize_setcfg",
       [] {
         if (kd_prepare_setcfg("c.xml", "g", "k", "other", 5) != 0) return -3;
         return kd_finalize_setcfg("c.xml");
       },
       "kd_finalize_setcfg: Invalid signature\n",
       [this] {
         // The edit stays queued after the refusal; applied to the signed
         // content, it leaves the queue.
         write_file(path("c.xml"), kDoc);
         output_of([] { EXPECT_EQ(kd_finalize_setcfg("c.xml"), 0); });
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    add("c.xml", kDoc);
    overwrite_in_place(path("c.xml"), kSameSize, false);
    settle("c.xml");
    forge_entry("c.xml", cache::now());
    ASSERT_EQ(get("c.xml").value, "VALUE");  // the read is vouched for
    int rc = 0;
    std::string out = output_of([&] { rc = c.write(); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(read_file(path("c.xml")), kSameSize);
    EXPECT_EQ(kd_check_signcfg(nullptr, "c.xml"), 0);
    EXPECT_FALSE(held("c.xml"));  // the failed check forgot it
    c.undo();
  }
}

// Files on tmpfs are never remembered: its times miss writes through a
// shared mapping.
TEST_F(DigestCacheTest, FilesOnTmpfsAreNeverRemembered) {
  struct statfs fs;
  if (statfs("/dev/shm", &fs) != 0 || fs.f_type != 0x01021994 || access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable tmpfs at /dev/shm";
  char tmpl[] = "/dev/shm/kdconf-cache-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(mkdir((dir + "/sig").c_str(), 0777), 0);
  kdtest::ScopedEnv root("KD_CFG_ROOT", dir.c_str());
  write_file(dir + "/t.xml", kDoc);
  ASSERT_EQ(kd_signcfg(nullptr, "t.xml"), 0);
  wait_past_times(dir + "/t.xml", dir + "/sig/t.xml.sig");
  const std::uint64_t h = cache::hits_for_testing();
  for (int i = 0; i < 3; ++i) {
    Read r = get("t.xml");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.value, "value");
  }
  EXPECT_EQ(cache::hits_for_testing(), h);
  EXPECT_FALSE(cache::holds_for_testing((dir + "/t.xml").c_str()));
  // Nor can an observation of it vouch for anything.
  kdconf::SignaturePaths paths;
  ASSERT_TRUE(kdconf::form_signature_paths(nullptr, "t.xml", paths, "test"));
  kdconf::UniqueFd fd(open(paths.cfg, O_RDONLY));
  cache::Observation seen;
  seen.moment = cache::now();
  cache::observe(fd.get(), paths, seen);
  EXPECT_FALSE(seen.complete);
  unlink((dir + "/sig/t.xml.sig").c_str());
  unlink((dir + "/t.xml").c_str());
  rmdir((dir + "/sig").c_str());
  rmdir(dir.c_str());
}

// Each change is made after the entry has been trusted, and the next guarded
// read must see it.
TEST_F(DigestCacheTest, EveryChangeIsDetectedByTheNextRead) {
  struct Case {
    const char *what;
    // Given the file's path, its signature's path and its name.
    std::function<void(const std::string &, const std::string &, const std::string &)> change;
    int rc;
    const char *value;  // when rc is 0
  };
  const Case cases[] = {
      {"one byte changed in place, size and mtime restored",
       [](const std::string &file, const std::string &, const std::string &) {
         overwrite_in_place(file, kOneByte, true);
       },
       -1, ""},
      {"changed right after a read",
       [](const std::string &file, const std::string &, const std::string &cfg) {
         char buf[32];
         int rc = -2;
         output_of([&] { rc = kd_getcfg(cfg.c_str(), "g", "k", buf, sizeof buf); });
         ASSERT_EQ(rc, 0);
         overwrite_in_place(file, kSameSize, false);
       },
       -1, ""},
      {"replaced by another file of the same size",
       [](const std::string &file, const std::string &, const std::string &) {
         replace_by_rename(file, kSameSize);
       },
       -1, ""},
      {"signature rewritten in place, mtime restored",
       [](const std::string &, const std::string &sigfile, const std::string &) {
         overwrite_in_place(sigfile, kdtest::digest_of(kSameSize), true);
       },
       -1, ""},
      {"signature replaced",
       [](const std::string &, const std::string &sigfile, const std::string &) {
         replace_by_rename(sigfile, kdtest::digest_of(kSameSize));
       },
       -1, ""},
      {"signature removed",
       [](const std::string &, const std::string &sigfile, const std::string &) {
         ASSERT_EQ(unlink(sigfile.c_str()), 0);
       },
       -1, ""},
      {"file and signature replaced by another process",
       [](const std::string &, const std::string &, const std::string &cfg) {
         ASSERT_EQ(0, kdtest::in_child([&] {
                     return kd_setcfg(cfg.c_str(), "g", "k", "other", 5) == 0 ? 0 : 1;
                   }));
       },
       0, "other"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cfg = "case" + std::to_string(n++) + ".xml";
    add(cfg, kDoc);
    make_trusted(cfg);
    c.change(path(cfg), sig(cfg), cfg);
    const std::uint64_t h = cache::hits_for_testing();
    Read r = get(cfg);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(cache::hits_for_testing(), h);
    if (c.rc == 0) {
      EXPECT_EQ(r.value, c.value);
    } else {
      EXPECT_NE(r.out.find("kd_getcfg: Invalid signature\n"), std::string::npos) << r.out;
      EXPECT_FALSE(held(cfg));
      EXPECT_EQ(get(cfg).rc, -1);  // and again: nothing was remembered
    }
  }
}

void set_mtime(const std::string &path, std::int64_t ns) {
  struct timespec times[2];
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = ns / 1000000000;
  times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file changed within the timestamp tick of the read that verified it keeps
// its status.  The entries below claim that a tampered file matched in a
// check that read it at `moment`: one may be trusted only when all four times
// (the file's and the signature's modification and status-change times) are
// older than that moment by more than the granularity.  In each case another
// of the four is the newest, and the granularity is set so that it is
// exactly as old as the granularity (not trusted) or one nanosecond older.
TEST_F(DigestCacheTest, EntriesAreTrustedOnlyWhenEveryTimeIsOlderThanTheGranularity) {
  struct Case {
    const char *newest;
    std::function<void(const std::string &, const std::string &)> make;
  };
  const std::int64_t future = 1000000000;
  const Case cases[] = {
      {"file's modification time",
       [&](const std::string &file, const std::string &) {
         overwrite_in_place(file, kSameSize, false);
         set_mtime(file, cache::now() + future);
       }},
      {"file's status-change time",
       [](const std::string &file, const std::string &) {
         overwrite_in_place(file, kSameSize, true);
       }},
      {"signature's modification time",
       [&](const std::string &file, const std::string &sigfile) {
         overwrite_in_place(file, kSameSize, false);
         set_mtime(sigfile, cache::now() + future);
       }},
      {"signature's status-change time",
       [](const std::string &file, const std::string &sigfile) {
         overwrite_in_place(file, kSameSize, false);
         wait_past_times(file, sigfile);
         struct stat st;
         ASSERT_EQ(stat(sigfile.c_str(), &st), 0);
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, sigfile.c_str(), times, 0), 0);
       }},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.newest);
    const std::string cfg = "case" + std::to_string(n++) + ".xml";
    add(cfg, kDoc);
    settle(cfg);
    c.make(path(cfg), sig(cfg));
    // The designated time is the newest of the four, strictly.
    std::int64_t times[4];
    stamp_times(path(cfg), times);
    stamp_times(sig(cfg), times + 2);
    const std::int64_t newest = *std::max_element(times, times + 4);
    ASSERT_EQ(std::count(times, times + 4, newest), 1);
    const std::int64_t moment = cache::now();
    for (bool trusted : {false, true}) {
      SCOPED_TRACE(trusted ? "one nanosecond older" : "exactly as old");
      cache::set_granularity_for_testing(moment - newest - (trusted ? 1 : 0));
      forge_entry(cfg, moment);
      EXPECT_EQ(held(cfg), trusted);
      Read r = get(cfg);
      if (trusted) {
        // The proof that the entry is what lets a read skip the digest.
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.value, "VALUE");
      } else {
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.out, "kd_getcfg: Invalid signature\n");
      }
      cache::clear_for_testing();
    }
  }

  // An entry made at a moment the clock has not reached (it went back) is
  // void.
  add("d.xml", kDoc);
  overwrite_in_place(path("d.xml"), kSameSize, false);
  settle("d.xml");
  cache::set_granularity_for_testing(0);
  forge_entry("d.xml", cache::now() + 10 * future);
  EXPECT_TRUE(held("d.xml"));
  EXPECT_EQ(get("d.xml").rc, -1);
  EXPECT_FALSE(held("d.xml"));
}

// With the default granularity a fresh file is digested at every read until
// its times are 2 s old; then one more digest makes it trusted.
TEST_F(DigestCacheTest, DefaultRuleTrustsAFileOnceItsTimesAreOldEnough) {
  cache::set_granularity_for_testing(cache::kDefaultGranularityNs);
  add("c.xml", kDoc);
  const std::uint64_t h = cache::hits_for_testing();
  EXPECT_EQ(get("c.xml").rc, 0);
  EXPECT_EQ(get("c.xml").rc, 0);
  EXPECT_EQ(cache::hits_for_testing(), h);
  EXPECT_FALSE(held("c.xml"));
  const std::int64_t t = std::max(newest_time(path("c.xml")), newest_time(sig("c.xml")));
  while (cache::now() <= t + cache::kDefaultGranularityNs) usleep(50000);
  EXPECT_EQ(get("c.xml").rc, 0);
  EXPECT_TRUE(held("c.xml"));
  EXPECT_EQ(get("c.xml").value, "value");
  EXPECT_EQ(cache::hits_for_testing(), h + 1);
}

// kd_check_signcfg always digests; KDCONF_NO_CACHE, read at every use, keeps
// guarded reads from consulting the cache.  A forged entry vouching for a
// tampered file shows who consults it.
TEST_F(DigestCacheTest, OnlyGuardedReadsWithTheCacheOnConsultIt) {
  add("c.xml", kDoc);
  overwrite_in_place(path("c.xml"), kSameSize, false);
  settle("c.xml");
  forge_entry("c.xml", cache::now());
  EXPECT_EQ(kd_check_signcfg(nullptr, "c.xml"), 0);
  EXPECT_TRUE(held("c.xml"));
  {
    kdtest::ScopedEnv off("KDCONF_NO_CACHE", "1");
    Read r = get("c.xml");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "kd_getcfg: Invalid signature\n");
  }
  EXPECT_FALSE(held("c.xml"));  // the failed check forgot it
  forge_entry("c.xml", cache::now());
  Read r = get("c.xml");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.value, "VALUE");

  // Nor is anything remembered while the cache is off.
  add("d.xml", kDoc);
  settle("d.xml");
  {
    kdtest::ScopedEnv off("KDCONF_NO_CACHE", "");
    EXPECT_EQ(get("d.xml").rc, 0);
  }
  EXPECT_FALSE(held("d.xml"));
}

// A pending signature beside a file whose signature matches belongs to a
// writer (here one interrupted before it replaced the file): the file is
// remembered all the same, and the pending file stays where it was.  One
// that matches the file (the writer stopped after replacing it) is made
// the signature by the check, and the file is remembered from then on.
TEST_F(DigestCacheTest, PendingSignatureBesideAMatchingFileIsLeftToItsWriter) {
  add("c.xml", kDoc);
  const std::string pending = sig("c.xml") + ".pending";
  const std::string stale = kdtest::digest_of("<config/>\n");
  write_file(pending, stale);
  make_trusted("c.xml");
  EXPECT_TRUE(held("c.xml"));
  EXPECT_EQ(read_file(pending), stale);
  // Vouched for without reading the file, the pending file still there.
  const std::uint64_t h = cache::hits_for_testing();
  Read r = get("c.xml");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.value, "value");
  EXPECT_EQ(cache::hits_for_testing(), h + 1);
  EXPECT_EQ(read_file(pending), stale);

  // The writer's file in place, its digest pending: the entry no longer
  // vouches, the check completes the signature, and the new file is
  // remembered once its times are old enough.
  replace_by_rename(path("c.xml"), kSameSize);
  write_file(pending, kdtest::digest_of(kSameSize));
  r = get("c.xml");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.value, "VALUE");
  EXPECT_EQ(read_file(sig("c.xml")), kdtest::digest_of(kSameSize));
  EXPECT_NE(access(pending.c_str(), F_OK), 0);
  make_trusted("c.xml");
}

// The bound and the eviction, on observations made up for names that need
// no files: a read is a vouches() that, failing, remembers.
TEST_F(DigestCacheTest, HoldsCapacityFilesAndKeepsSomeThroughACyclicScan) {
  auto observation = [](int i) {
    cache::Observation seen;
    seen.moment = cache::now();
    seen.complete = true;
    seen.cfg.st_ino = static_cast<ino_t>(i + 1);
    seen.cfg.st_mtim.tv_sec = seen.cfg.st_ctim.tv_sec = 1;
    seen.sig.st_ino = static_cast<ino_t>(i + 100000);
    seen.sig.st_mtim.tv_sec = seen.sig.st_ctim.tv_sec = 1;
    std::memset(seen.stored, i & 0xff, sizeof seen.stored);
    return seen;
  };
  auto name = [this](int i) { return path("f" + std::to_string(i) + ".xml"); };
  // One read of file i; true when the cache answered it.
  auto read = [&](int i) {
    const cache::Observation seen = observation(i);
    const std::string p = name(i);
    if (cache::vouches(p.c_str(), seen)) return true;
    cache::remember(p.c_str(), seen, seen.stored);
    return false;
  };
  const int capacity = static_cast<int>(cache::kCapacity);
  ASSERT_GE(capacity, 1024);
  for (int i = 0; i < capacity; ++i) ASSERT_FALSE(read(i));
  for (int i = 0; i < capacity; ++i) ASSERT_TRUE(cache::holds_for_testing(name(i).c_str())) << i;
  for (int i = 0; i < capacity; ++i) ASSERT_TRUE(read(i)) << i;

  // A cyclic scan over more files than fit: each pass after the first is
  // still answered for most files, where evicting the least recently used
  // would answer none.
  cache::clear_for_testing();
  const int scan = capacity + capacity / 4;
  for (int pass = 0; pass < 4; ++pass) {
    int answered = 0;
    for (int i = 0; i < scan; ++i) answered += read(i);
    if (pass > 0) {
      EXPECT_GE(answered, capacity / 2) << "pass " << pass;
    }
  }
  int held = 0;
  for (int i = 0; i < scan; ++i) held += cache::holds_for_testing(name(i).c_str());
  EXPECT_LE(held, capacity);

  // A file read again and again displaces one read less often.  The
  // admission counters are shared by files whose names hash alike, and the
  // names hold the scratch root's random part, so a victim may count a few
  // uses more than its own: the file is read until its count passes any
  // such sum (the scan gave every counter at most a few uses per file).
  const int hot = scan + 7;
  bool answered = false;
  for (int n = 0; n < 64 && !answered; ++n) answered = read(hot);
  EXPECT_TRUE(answered);
  EXPECT_TRUE(cache::holds_for_testing(name(hot).c_str()));
}

// Parsed entries of kCapacity files of 4 KB (20 groups of 10 keys) all fit
// the budget: every file read again is answered from them.
TEST_F(DigestCacheTest, KeepsTheParsedEntriesOfCapacityFilesOfFourKilobytes) {
  std::string doc = "<config>\n";
  for (int g = 0; g < 20; ++g) {
    doc += "  <g" + std::to_string(g) + ">\n";
    for (int k = 0; k < 10; ++k)
      doc += "    <k" + std::to_string(k) + ">v" + std::to_string(g * 10 + k) + "</k" +
             std::to_string(k) + ">\n";
    doc += "  </g" + std::to_string(g) + ">\n";
  }
  doc += "</config>\n";
  ASSERT_GE(doc.size(), 3800u);
  ASSERT_LE(doc.size(), 4096u);
  auto seen_of = [](int i) {
    cache::Observation seen;
    seen.moment = cache::now();
    seen.complete = true;
    seen.cfg.st_ino = static_cast<ino_t>(i + 1);
    seen.cfg.st_size = 4096;
    seen.sig.st_ino = static_cast<ino_t>(i + 100000);
    std::memset(seen.stored, i & 0xff, sizeof seen.stored);
    return seen;
  };
  const int files = static_cast<int>(cache::kCapacity);
  std::size_t built = 0;
  for (int i = 0; i < files; ++i) {
    const std::string p = path("f" + std::to_string(i) + ".xml");
    const cache::Observation seen = seen_of(i);
    ASSERT_FALSE(cache::vouches(p.c_str(), seen));
    cache::remember(p.c_str(), seen, seen.stored);
    ASSERT_TRUE(cache::would_keep_parsed(p.c_str(), seen));
    auto parsed = kdconf::ParsedEntries::build(doc, cache::kParsedBudget);
    ASSERT_TRUE(parsed);
    built += parsed->bytes();
    cache::keep_parsed(p.c_str(), seen, std::move(parsed));
  }
  EXPECT_EQ(cache::parsed_size_for_testing(), built);
  for (int i = 0; i < files; ++i) {
    const std::string p = path("f" + std::to_string(i) + ".xml");
    std::shared_ptr<const kdconf::ParsedEntries> parsed;
    ASSERT_TRUE(cache::vouches(p.c_str(), seen_of(i), &parsed)) << i;
    ASSERT_TRUE(parsed);
    EXPECT_STREQ(parsed->find("g7", "k3").text, "v73");
  }
}

// Once the cache keeps a file's parsed entries, reads are answered from
// them with the results, buffers, messages and reasons a parse gives; a file
// larger than the cache parses for entries keeps none and is still read.
TEST_F(DigestCacheTest, ReadsOfAVouchedFileAnswerAsAParse) {
  add("c.xml", "<config>\n  <g>\n    <k>value</k>\n    <e/>\n  </g>\n  <h>x</h>\n</config>\n");
  struct Query {
    const char *group, *key;
    unsigned buflen;
  };
  const Query queries[] = {{"g", "k", 32},  {"g", "k", 3},   {"g", "e", 8},
                           {"nog", "k", 8}, {"g", "nok", 8}, {"h", "k", 8}};
  auto run = [](const Query &q) {
    Read r;
    char buf[40];
    std::memset(buf, '#', sizeof buf);
    r.out = output_of([&] { r.rc = kd_getcfg("c.xml", q.group, q.key, buf, q.buflen); });
    r.out += "reason " + std::to_string(kd_last_error());
    r.value.assign(buf, sizeof buf);
    return r;
  };
  settle("c.xml");
  std::vector<Read> parsed;
  for (const Query &q : queries) parsed.push_back(run(q));  // digested, then vouched
  EXPECT_GT(cache::parsed_size_for_testing(), 0u);
  const std::uint64_t h = cache::hits_for_testing();
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    SCOPED_TRACE(queries[i].group + std::string("/") + queries[i].key);
    Read r = run(queries[i]);
    EXPECT_EQ(r.rc, parsed[i].rc);
    EXPECT_EQ(r.value, parsed[i].value);
    EXPECT_EQ(r.out, parsed[i].out);
  }
  EXPECT_EQ(cache::hits_for_testing(), h + parsed.size());

  cache::clear_for_testing();
  std::string big = "<config>\n  <g>\n";
  for (int n = 0; big.size() < cache::kParsedFileLimit + 4096; ++n) {
    const std::string k = "k" + std::to_string(n);
    big += "    <" + k + ">" + std::string(100, 'v') + "</" + k + ">\n";
  }
  big += "    <last>end</last>\n  </g>\n</config>\n";
  add("big.xml", big);
  settle("big.xml");
  for (int i = 0; i < 3; ++i) {
    char buf[8] = {};
    EXPECT_EQ(kd_getcfg("big.xml", "g", "last", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "end");
  }
  EXPECT_TRUE(held("big.xml"));
  EXPECT_EQ(cache::parsed_size_for_testing(), 0u);
}

// Listings of a vouched file come from its kept entries, without reading
// it: every entry, in order, as a listing with the cache off gives it.  The
// entries stay for the listing that uses them while fn rewrites the file,
// which makes the cache drop them, and the next listing sees the new value.
TEST_F(DigestCacheTest, ListingsOfAVouchedFileAreTheListingsOfAParse) {
  add("c.xml",
      "<config>\n  <g>\n    <k>value</k>\n    <k>again</k>\n    <e/>\n  </g>\n  <h/>\n"
      "  <!-- note -->\n  <g><k>second</k></g>\n</config>\n");
  struct Listing {
    std::string all;
    std::function<void()> during;
  };
  auto entry = [](void *ctx, const char *group, unsigned group_nth, const char *key,
                  unsigned key_nth, const char *value, size_t len) {
    auto *l = static_cast<Listing *>(ctx);
    l->all += std::string(group) + "[" + std::to_string(group_nth) + "]." + (key ? key : "(null)") +
              "[" + std::to_string(key_nth) + "]=" + (value ? std::string(value, len) : "(null)") +
              "\n";
    if (l->during) std::exchange(l->during, nullptr)();
    return 0;
  };
  auto list = [&](const char *group, std::function<void()> during = nullptr) {
    Listing l{"", std::move(during)};
    int rc = 0;
    l.all += output_of([&] { rc = kd_foreachcfg("c.xml", group, entry, &l); });
    return "rc " + std::to_string(rc) + "\n" + l.all;
  };
  const char *const groups[] = {nullptr, "g", "h", "none"};
  std::vector<std::string> uncached;
  {
    kdtest::ScopedEnv off("KDCONF_NO_CACHE", "1");
    for (const char *group : groups) uncached.push_back(list(group));
  }
  settle("c.xml");
  ASSERT_EQ(list(nullptr), uncached[0]);  // digested, and its entries kept
  EXPECT_GT(cache::parsed_size_for_testing(), 0u);
  const std::uint64_t h = cache::hits_for_testing();
  for (std::size_t i = 0; i < uncached.size(); ++i) {
    SCOPED_TRACE(groups[i] ? groups[i] : "(all)");
    EXPECT_EQ(list(groups[i]), uncached[i]);
  }
  EXPECT_EQ(cache::hits_for_testing(), h + uncached.size());
  EXPECT_EQ(list(nullptr, [] { ASSERT_EQ(kd_setcfg("c.xml", "g", "k", "new", 3), 0); }),
            uncached[0]);
  EXPECT_FALSE(held("c.xml"));
  const std::string after = list("g");
  EXPECT_NE(after.find("g[1].k[1]=new\n"), std::string::npos) << after;
}

// Reads by position of a vouched file come from its kept entries too, with
// the answers, reasons and messages of a read that parses the file.
TEST_F(DigestCacheTest, ReadsByPositionOfAVouchedFileComeFromItsKeptEntries) {
  add("l.xml",
      "<config xmlns:p=\"urn:p\">\n  <rule>\n    <port>22</port>\n    <port>2222</port>\n"
      "  </rule>\n  <!-- web -->\n  <rule><port>443</port></rule>\n  <p:g><p:k>x</p:k></p:g>\n"
      "</config>\n");
  struct Query {
    const char *group;
    unsigned group_nth;
    const char *key;
    unsigned key_nth;
  } const queries[] = {
      {"rule", 1, "port", 2}, {"rule", KD_NTH_LAST, "port", KD_NTH_LAST},
      {"rule", 3, "port", 1}, {"rule", 2, "port", 2},
      {"p:g", 1, "p:k", 1},   {"g", 1, "k", 1},
  };
  auto read = [&](const Query &q) {
    char *value = nullptr;
    size_t len = 0;
    int rc = 0;
    std::string out = output_of(
        [&] { rc = kd_getcfg_at("l.xml", q.group, q.group_nth, q.key, q.key_nth, &value, &len); });
    std::string answer = std::to_string(rc) + " " + std::to_string(kd_last_error()) + " " +
                         (value ? std::string(value, len) : "(none)") + "\n" + out;
    std::free(value);
    return answer;
  };
  std::vector<std::string> uncached;
  {
    kdtest::ScopedEnv off("KDCONF_NO_CACHE", "1");
    for (const Query &q : queries) uncached.push_back(read(q));
  }
  settle("l.xml");
  ASSERT_EQ(read(queries[0]), uncached[0]);  // digested, and its entries kept
  const std::uint64_t h = cache::hits_for_testing();
  for (std::size_t i = 0; i < uncached.size(); ++i) EXPECT_EQ(read(queries[i]), uncached[i]) << i;
  EXPECT_EQ(cache::hits_for_testing(), h + uncached.size());
  EXPECT_EQ(uncached[1], "0 0 443\n");
  EXPECT_EQ(uncached[4], "0 0 x\n");
}

// A small document whose keys each expand one entity to most of a read's
// bound gives no parsed entries: the texts of all keys share one bound, and
// the entries their budget.  Its reads answer as without the cache, and a
// process reading it repeatedly stays small.
TEST_F(DigestCacheTest, EntriesOfADocumentExpandingBeyondTheBoundAreNotBuilt) {
  std::string doc =
      "<!DOCTYPE config [<!ENTITY e \"" + std::string(10000, 'A') + "\">]>\n<config>\n  <g>\n";
  for (int n = 1; n <= 400; ++n) {
    std::string refs;
    for (int r = 0; r < 95; ++r) refs += "&e;";
    doc += "    <k" + std::to_string(n) + ">" + refs + "</k" + std::to_string(n) + ">\n";
  }
  doc += "    <k>short</k>\n  </g>\n</config>\n";
  EXPECT_EQ(kdconf::ParsedEntries::build(doc, cache::kParsedBudget), nullptr);
  // The budget alone: entries of a plain document that would pass it.
  std::string plain = "<config>\n  <g>\n";
  for (int n = 0; n < 100; ++n)
    plain += "    <k" + std::to_string(n) + ">" + std::string(100, 'v') + "</k" +
             std::to_string(n) + ">\n";
  plain += "  </g>\n</config>\n";
  EXPECT_NE(kdconf::ParsedEntries::build(plain, cache::kParsedBudget), nullptr);
  EXPECT_EQ(kdconf::ParsedEntries::build(plain, 4096), nullptr);

  add("e.xml", doc);
  settle("e.xml");
  const char *keys[] = {"k1", "k400", "k", "none"};
  auto read_all = [&] {
    std::string all;
    for (const char *key : keys) {
      char buf[64];
      std::memset(buf, '#', sizeof buf);
      int rc = 0;
      all += output_of([&] { rc = kd_getcfg("e.xml", "g", key, buf, 40); });
      all += " rc " + std::to_string(rc) + " reason " + std::to_string(kd_last_error()) + " " +
             std::string(buf, sizeof buf) + "\n";
    }
    return all;
  };
  std::string uncached;
  {
    kdtest::ScopedEnv off("KDCONF_NO_CACHE", "1");
    uncached = read_all();
  }
  // Peak memory is measured in a process of its own, whose peak so far is
  // the test program's.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string got;
  const int status = kdtest::fork_and_wait(
      [&] {
        close(fds[0]);
        struct rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        std::string report;
        for (int i = 0; i < 3; ++i) report += read_all();  // digested, then vouched
        getrusage(RUSAGE_SELF, &after);
        report += "grew " + std::to_string((after.ru_maxrss - before.ru_maxrss) / 1024) + " MB\n";
        const char *p = report.data();
        for (std::size_t left = report.size(); left > 0;) {
          ssize_t n = write(fds[1], p, left);
          if (n <= 0) return 2;
          p += n;
          left -= static_cast<std::size_t>(n);
        }
        return 0;
      },
      [&] {
        close(fds[1]);
        fds[1] = -1;
        char chunk[4096];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
          got.append(chunk, static_cast<std::size_t>(n));
      });
  if (fds[1] >= 0) close(fds[1]);
  close(fds[0]);
  ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::size_t grew_at = got.rfind("grew ");
  ASSERT_NE(grew_at, std::string::npos);
  EXPECT_EQ(got.substr(0, grew_at), uncached + uncached + uncached);
  const long grew_mb = std::stol(got.substr(grew_at + 5));
  EXPECT_LT(grew_mb, 200) << "peak memory grew by " << grew_mb << " MB";
  // And in this process: the file is remembered, keeps no entries, and
  // answers as without the cache.
  EXPECT_EQ(read_all(), uncached);
  const std::uint64_t h = cache::hits_for_testing();
  EXPECT_EQ(read_all(), uncached);
  EXPECT_GT(cache::hits_for_testing(), h);
  EXPECT_TRUE(held("e.xml"));
  EXPECT_EQ(cache::parsed_size_for_testing(), 0u);
}

// Threads reading their own files and one shared file that another thread
// keeps rewriting: every read succeeds with a value that was written.
TEST_F(DigestCacheTest, ConcurrentReadsAndWrites) {
  constexpr int kReaders = 4, kRounds = 60;
  add("shared.xml", kDoc);
  for (int t = 0; t < kReaders; ++t) add("own" + std::to_string(t) + ".xml", kDoc);
  settle("own" + std::to_string(kReaders - 1) + ".xml");
  kdtest::ScopedEnv quiet("KDCONF_DEBUG", nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "own" + std::to_string(t) + ".xml";
      for (int i = 0; i < kRounds; ++i) {
        char buf[32] = {};
        if (kd_getcfg(own.c_str(), "g", "k", buf, sizeof buf) != 0 || std::strcmp(buf, "value"))
          ++failures;
        if (kd_getcfg("shared.xml", "g", "k", buf, sizeof buf) != 0 ||
            (std::strcmp(buf, "value") && std::strcmp(buf, "w0") && std::strcmp(buf, "w1")))
          ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::string v = "w" + std::to_string(i & 1);
      if (kd_setcfg("shared.xml", "g", "k", v.c_str(), 2) != 0) ++failures;
    }
  });
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(kd_check_signcfg(nullptr, "shared.xml"), 1);
}

}  // namespace
