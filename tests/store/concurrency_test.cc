// Several processes with several threads each read, write and apply
// batches on the same files at once.  Lock conflicts between processes are
// expected and retried; no other failure may happen, every successful read
// returns a value some writer wrote, and every file ends parsing and
// signed.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_root.h"

namespace {

using kdtest::StoreRoot;

constexpr int kProcesses = 3;
constexpr int kThreads = 3;
constexpr auto kDuration = std::chrono::seconds(3);
const char *const kFiles[] = {"a.xml", "sub/b.xml"};

// One thread's results. Each thread fills only its own element and run_process reads them after
// the joins, so no lock guards them.
struct ThreadLog {
  std::vector<std::string> attempted, read;
  // `failures` counts results of -1, `conflicts` those below -1, and `writes` every 0, successful
  // reads included.
  long failures = 0, conflicts = 0, writes = 0;
};

// One process's share of the work; its log goes to `log_path`.
int run_process(int p, const std::string &log_path) {
  std::mutex batch_mu;  // batches of one process share its queue table
  // Sized before the first thread starts, so the references the threads take stay valid.
  std::vector<ThreadLog> logs(kThreads);
  std::vector<std::thread> threads;
  const auto deadline = std::chrono::steady_clock::now() + kDuration;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ThreadLog &log = logs[static_cast<std::size_t>(t)];
      // Seeds differ for each thread of the run, as t stays below 100: process 2, thread 1 gets
      // 201.
      std::mt19937 rng(static_cast<unsigned>(p * 100 + t));
      char buf[128];
      for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
        const char *cfg = kFiles[rng() % 2];
        // Unique across the run, such as "p1t2n57", and free of spaces, since the parent splits
        // the logs at whitespace.
        std::string v = "p" + std::to_string(p) + "t" + std::to_string(t) + "n" + std::to_string(n);
        int rc;
        switch (rng() % 4) {
          case 0:
          case 1:
            std::memset(buf, 0, sizeof buf);
            rc = kd_getcfg(cfg, "g0", "k0", buf, sizeof buf - 1);
            if (rc == 0) log.read.push_back(buf);
            break;
          case 2:
            // Logged before the call and whatever its result, so a value that another thread reads
            // is already accounted for.
            log.attempted.push_back(v);
            rc = kd_setcfg(cfg, "g0", "k0", v.c_str(), 100);
            break;
          default: {
            std::lock_guard<std::mutex> hold(batch_mu);
            log.attempted.push_back(v);
            if (kd_prepare_setcfg(cfg, "g0", "k0", v.c_str(), 100) != 0 ||
                kd_prepare_setcfg(cfg, "g1", "k1", v.c_str(), 100) != 0) {
              // Counted as a failure whatever the code was: conflicts are accepted from finalize,
              // not from queueing an edit.
              rc = -1;
              break;
            }
            // Edits left queued by a refused finalize go with the next one.
            rc = kd_finalize_setcfg(cfg);
          }
        }
        if (rc == -1) ++log.failures;
        if (rc < -1) ++log.conflicts;
        if (rc == 0) ++log.writes;
      }
    });
  }
  for (auto &th : threads) th.join();
  long failures = 0;
  // All threads are joined, so the queue needs no mutex here. A result below -1 is retried after 1
  // ms, at most 1000 times per file; 0 or -1 ends the loop. The values applied were logged when
  // they were queued.
  for (const char *cfg : kFiles) {
    // Apply what refused finalizes left queued; "No match" means nothing is.
    for (int i = 0; i < 1000 && kd_finalize_setcfg(cfg) < -1; ++i) usleep(1000);
  }
  // One letter and one value per line: W and R per value, C and S per thread, F once per process.
  std::ofstream out(log_path);
  for (const ThreadLog &log : logs) {
    failures += log.failures;
    for (const auto &v : log.attempted) out << "W " << v << "\n";
    for (const auto &v : log.read) out << "R " << v << "\n";
    out << "C " << log.conflicts << "\nS " << log.writes << "\n";
  }
  out << "F " << failures << "\n";
  return 0;
}

TEST(Concurrency, ProcessesAndThreadsMixingReadsWritesAndBatches) {
  StoreRoot root;
  kdtest::TempDir logs;
  kdtest::make_dirs(root.path("sub"));
  for (const char *cfg : kFiles) root.add(cfg, kdtest::config_document(20, 10, 30));
  // The value g0/k0 starts with, 8 characters padded to 30 to match the documents above. A read
  // before the first write returns it, so it counts as written.
  const std::string initial = "init-0-0" + std::string(30 - 8, 'x');

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    // _exit skips the destructors of `root` and `logs`, which the parent still needs, and gtest's
    // exit handling. The log stream was closed when run_process returned.
    if (pid == 0) _exit(run_process(p, logs / ("log" + std::to_string(p))));
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Filled from all logs before any read is judged, as one process may read what another wrote.
  std::set<std::string> written = {initial};
  std::vector<std::string> reads;
  long failures = 0, conflicts = 0, successes = 0;
  for (int p = 0; p < kProcesses; ++p) {
    std::istringstream in(kdtest::read_file(logs / ("log" + std::to_string(p))));
    std::string kind, value;
    while (in >> kind >> value) {
      if (kind == "W") written.insert(value);
      if (kind == "R") reads.push_back(value);
      if (kind == "C") conflicts += std::stol(value);
      if (kind == "S") successes += std::stol(value);
      if (kind == "F") failures += std::stol(value);
    }
  }
  EXPECT_EQ(0, failures) << "operations that failed other than by a lock conflict";
  EXPECT_GT(successes, 0);
  EXPECT_FALSE(reads.empty());
  for (const std::string &v : reads)
    EXPECT_TRUE(written.count(v)) << "read a value nobody wrote: " << v;
  for (const char *cfg : kFiles) {
    EXPECT_EQ(1, kd_check_signcfg(nullptr, cfg)) << cfg;
    xmlDocPtr doc = xml_get_doc(root.path(cfg).c_str());
    EXPECT_NE(nullptr, doc) << cfg;
    // Also reached with null after a failed EXPECT; xmlFreeDoc ignores null.
    xmlFreeDoc(doc);
  }
  std::printf("%zu reads, %ld successful operations, %ld lock conflicts\n", reads.size(), successes,
              conflicts);
}

}  // namespace
