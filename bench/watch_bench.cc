// Change notification next to a writer in another process: the time from
// the writer's return to the event, a burst of 100 writes, the watcher's CPU
// time per event at 500 and at 10,000 files in the root, and the start of a
// watch of 10,000 files.
//
// Counters: latency_median_ms / latency_max_ms (writes 150 ms apart),
// burst_events (events for 100 back-to-back writes, the last always the
// final state, else the run fails), cpu_us_per_event, start_ms.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kdconf.h"
#include "store_root.h"

namespace {

double now_s(clockid_t clock = CLOCK_MONOTONIC) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string document(int i, std::size_t size) {
  std::string doc = "<config>\n";
  for (int k = 0; doc.size() < size; ++k)
    doc += "  <g" + std::to_string(k) + "><k>value " + std::to_string(i) + "</k></g" +
           std::to_string(k) + ">\n";
  return doc + "</config>\n";
}

void put(const std::string &root, const std::string &name, const std::string &bytes) {
  const std::string path = root + "/" + name;
  FILE *f = std::fopen(path.c_str(), "w");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  MD2_Context ctx;
  unsigned char digest[16];
  MD2_Init(&ctx);
  MD2_Update(&ctx, bytes.data(), bytes.size());
  MD2_Final(digest, &ctx);
  std::string flat = name;
  std::replace(flat.begin(), flat.end(), '/', '_');
  FILE *s = std::fopen((root + "/sig/" + flat + ".sig").c_str(), "w");
  std::fwrite(digest, 1, 16, s);
  std::fclose(s);
}

// A root of `files` files of 1 KB in directories of 100, made once per
// size, left two seconds so that its files' times tell their state.
const std::string &root_of(int files) {
  static std::vector<std::pair<int, std::string>> made;
  for (const auto &m : made)
    if (m.first == files) return m.second;
  const std::string base = kdbench::root().dir + "/r" + std::to_string(files);
  mkdir(base.c_str(), 0777);
  mkdir((base + "/sig").c_str(), 0777);
  for (int i = 0; i < files; ++i) {
    const std::string dir = "d" + std::to_string(i / 100);
    if (i % 100 == 0) mkdir((base + "/" + dir).c_str(), 0777);
    put(base, dir + "/f" + std::to_string(i) + ".xml", document(i, 1024));
  }
  put(base, "hot.xml", document(0, 1024));
  sleep(2);
  made.emplace_back(files, base);
  return made.back().second;
}

// A writer process: `writes` kd_setcfg of hot.xml, `gap_ms` apart, each
// return time (CLOCK_MONOTONIC, seconds) sent on `out`.
pid_t writer(int writes, int gap_ms, int out) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (int i = 0; i < writes; ++i) {
    if (gap_ms) usleep(static_cast<useconds_t>(gap_ms) * 1000);
    const std::string v = std::to_string(getpid()) + "-" + std::to_string(i);
    kd_setcfg("hot.xml", "g0", "k", v.c_str(), static_cast<unsigned>(v.size()));
    double t = now_s();
    if (write(out, &t, sizeof t) != sizeof t) _exit(1);
  }
  _exit(0);
}

// Events of the watch until `quiet_s` passes without one, with their
// arrival times.
std::vector<std::pair<double, kd_watch_event>> events(kd_watch *w, double quiet_s) {
  std::vector<std::pair<double, kd_watch_event>> got;
  double last = now_s();
  struct pollfd p = {kd_watch_fd(w), POLLIN, 0};
  while (now_s() - last < quiet_s) {
    poll(&p, 1, 10);
    kd_watch_event ev;
    while (kd_watch_next(w, &ev) == 1) {
      last = now_s();
      got.emplace_back(last, ev);
    }
  }
  return got;
}

void BM_Latency(benchmark::State &state) {
  setenv("KD_CFG_ROOT", root_of(500).c_str(), 1);
  kd_watch *w = kd_watch_open(nullptr, 0, 0);
  std::vector<double> ms;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    const int writes = 20;
    pid_t pid = writer(writes, 150, fds[1]);
    close(fds[1]);
    struct pollfd p[2] = {{kd_watch_fd(w), POLLIN, 0}, {fds[0], POLLIN, 0}};
    std::vector<double> returned, seen;
    while (static_cast<int>(seen.size()) < writes) {
      if (poll(p, 2, 2000) == 0) break;
      double t;
      if ((p[1].revents & POLLIN) && read(fds[0], &t, sizeof t) == sizeof t) returned.push_back(t);
      kd_watch_event ev;
      while (kd_watch_next(w, &ev) == 1) seen.push_back(now_s());
    }
    waitpid(pid, nullptr, 0);
    double t;
    while (read(fds[0], &t, sizeof t) == sizeof t) returned.push_back(t);
    close(fds[0]);
    for (std::size_t i = 0; i < std::min(returned.size(), seen.size()); ++i)
      ms.push_back((seen[i] - returned[i]) * 1000);
  }
  kd_watch_close(w);
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return state.SkipWithError("no event");
  state.counters["latency_median_ms"] = ms[ms.size() / 2];
  state.counters["latency_max_ms"] = ms.back();
}
BENCHMARK(BM_Latency)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Burst(benchmark::State &state) {
  setenv("KD_CFG_ROOT", root_of(500).c_str(), 1);
  kd_watch *w = kd_watch_open(nullptr, 0, 0);
  std::size_t count = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    pid_t pid = writer(100, 0, fds[1]);
    close(fds[1]);
    auto got = events(w, 0.5);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    char *data = nullptr;
    std::size_t len = 0;
    kd_readcfg("hot.xml", &data, &len);
    MD2_Context ctx;
    unsigned char digest[16];
    MD2_Init(&ctx);
    MD2_Update(&ctx, data, len);
    MD2_Final(digest, &ctx);
    free(data);
    if (got.empty() || std::memcmp(got.back().second.md2, digest, 16) != 0)
      state.SkipWithError("the last event is not the final state");
    count += got.size();
  }
  kd_watch_close(w);
  state.counters["burst_events"] = static_cast<double>(count) / state.iterations();
}
BENCHMARK(BM_Burst)->Iterations(3)->Unit(benchmark::kMillisecond);

// The watcher's own CPU time per event: the writer is another process.
void BM_EventCost(benchmark::State &state) {
  setenv("KD_CFG_ROOT", root_of(static_cast<int>(state.range(0))).c_str(), 1);
  kd_watch *w = kd_watch_open(nullptr, 0, 0);
  double cpu = 0;
  std::size_t count = 0;
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) state.SkipWithError("pipe");
    pid_t pid = writer(20, 120, fds[1]);
    close(fds[1]);
    struct pollfd p = {kd_watch_fd(w), POLLIN, 0};
    double until = now_s() + 20 * 0.12 + 0.5;
    while (now_s() < until) {
      if (poll(&p, 1, 50) <= 0) continue;
      double before = now_s(CLOCK_THREAD_CPUTIME_ID);
      kd_watch_event ev;
      while (kd_watch_next(w, &ev) == 1) ++count;
      cpu += now_s(CLOCK_THREAD_CPUTIME_ID) - before;
    }
    waitpid(pid, nullptr, 0);
    close(fds[0]);
  }
  kd_watch_close(w);
  state.counters["cpu_us_per_event"] = count ? cpu / count * 1e6 : 0;
  state.counters["events"] = static_cast<double>(count);
}
BENCHMARK(BM_EventCost)->Arg(500)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Start(benchmark::State &state) {
  setenv("KD_CFG_ROOT", root_of(10000).c_str(), 1);
  double worst = 0;
  for (auto _ : state) {
    double t = now_s();
    kd_watch *w = kd_watch_open(nullptr, 0, 0);
    worst = std::max(worst, now_s() - t);
    if (!w) state.SkipWithError("kd_watch_open failed");
    kd_watch_close(w);
  }
  state.counters["start_ms_worst"] = worst * 1000;
}
BENCHMARK(BM_Start)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
