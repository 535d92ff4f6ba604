// Who gets a file that others keep using without pause.
//
// Next to a writer in another process that writes the same file back to
// back (each write waiting for the file for up to 10 s): how long a guarded
// read, a check, and a watch's next report take.  The reader claims its
// turn and the writer gives way once its write is done; the goal is every
// call within 100 ms.  The watch reports a file at most every 100 ms, so
// its figure is the time between two reports.
//
// Next to readers in other processes that read the same file back to back:
// how long a write takes (the readers take no turn from a writer, so this
// shows whether a stream of readers keeps a writer out).
//
// Counters: median, 99th percentile and worst time in milliseconds over
// the run; the other side's calls per second meanwhile.  The argument is
// the file's size in bytes (and, for the writer, the number of readers).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kdconf.h"
#include "store_root.h"

namespace {

using Clock = std::chrono::steady_clock;

// Processes that call `call` until they are killed, counting the calls
// that succeed in a pipe (one byte each).
class Loopers {
 public:
  Loopers(int count, const std::function<bool()> &call) {
    if (pipe(count_) != 0) return;
    for (int i = 0; i < count; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        close(count_[0]);
        kd_set_lock_wait(10000);
        for (;;)
          if (call()) (void)!write(count_[1], "c", 1);
      }
      if (pid > 0) pids_.push_back(pid);
    }
    close(count_[1]);
  }
  // Stops them; the calls they made.
  long stop() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    long calls = 0;
    char buf[4096];
    for (ssize_t n; (n = read(count_[0], buf, sizeof buf)) > 0;) calls += n;
    close(count_[0]);
    return calls;
  }

 private:
  std::vector<pid_t> pids_;
  int count_[2] = {-1, -1};
};

void report(benchmark::State &state, std::vector<double> &ms, long others, double seconds) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["others_per_s"] = seconds > 0 ? static_cast<double>(others) / seconds : 0;
}

// The file `prefix` of the benchmark's size, signed; its name.
std::string file_for(benchmark::State &state, const char *prefix) {
  return kdbench::sized_file(prefix, static_cast<std::size_t>(state.range(0))).name;
}

bool write_once(const std::string &name) {
  static long n = 0;
  const std::string v = std::to_string(++n);
  return kd_setcfg(name.c_str(), "g0", "k5", v.c_str(), static_cast<unsigned int>(v.size())) == 0;
}

bool read_once(const std::string &name) {
  char buf[64];
  return kd_getcfg(name.c_str(), "g0", "k5", buf, sizeof buf) == 0;
}

// Times each `call` while `others` processes run `other`.
void timed_beside(benchmark::State &state, int others, const std::function<bool()> &other,
                  const std::function<bool()> &call) {
  kd_set_lock_wait(10000);
  Loopers loopers(others, other);
  usleep(20000);  // under way
  std::vector<double> ms;
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    const Clock::time_point t = Clock::now();
    if (!call()) {
      state.SkipWithError("the call failed");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  report(state, ms, loopers.stop(), seconds);
}

void BM_ReadNextToBackToBackWriter(benchmark::State &state) {
  const std::string name = file_for(state, "turn-read-");
  timed_beside(
      state, 1, [&] { return write_once(name); }, [&] { return read_once(name); });
}
BENCHMARK(BM_ReadNextToBackToBackWriter)->Arg(4096)->Arg(65536)->Iterations(200)->UseRealTime();

void BM_CheckNextToBackToBackWriter(benchmark::State &state) {
  const std::string name = file_for(state, "turn-check-");
  timed_beside(
      state, 1, [&] { return write_once(name); },
      [&] { return kd_check_signcfg(nullptr, name.c_str()) == 1; });
}
BENCHMARK(BM_CheckNextToBackToBackWriter)->Arg(4096)->Arg(65536)->Iterations(200)->UseRealTime();

// The time from one report of a change to the next (at least the watch's
// 100 ms between two looks at a file).
void BM_WatchNextToBackToBackWriter(benchmark::State &state) {
  const std::string name = file_for(state, "turn-watch-");
  const char *names[] = {name.c_str()};
  std::unique_ptr<kd_watch, void (*)(kd_watch *)> w(kd_watch_open(names, 1, 0), kd_watch_close);
  auto next_change = [&] {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      kd_watch_event ev;
      int rc;
      while ((rc = kd_watch_next(w.get(), &ev)) == 1)
        if (ev.kind == KD_WATCH_CHANGED) return true;
      if (rc < 0 || Clock::now() >= deadline) return false;
      struct pollfd p = {kd_watch_fd(w.get()), POLLIN, 0};
      poll(&p, 1, 100);
    }
  };
  if (!w) {
    state.SkipWithError("no watch");
    return;
  }
  timed_beside(
      state, 1, [&] { return write_once(name); }, next_change);
}
BENCHMARK(BM_WatchNextToBackToBackWriter)->Arg(4096)->Iterations(50)->UseRealTime();

void BM_WriteNextToBackToBackReaders(benchmark::State &state) {
  const std::string name = file_for(state, "turn-write-");
  timed_beside(
      state, static_cast<int>(state.range(1)), [&] { return read_once(name); },
      [&] { return write_once(name); });
}
BENCHMARK(BM_WriteNextToBackToBackReaders)
    ->Args({4096, 1})
    ->Args({4096, 3})
    ->Args({65536, 3})
    ->Iterations(50)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
