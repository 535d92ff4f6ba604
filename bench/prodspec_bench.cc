// Lookups per second on a product specification of realistic size (hundreds
// of series, dozens of cards each), for a card-level accessor, a
// product-information accessor and the reverse search by card name, each
// beside one XPath query for the same value on the same held document; then
// the lookups that reach the last series and the last card of documents of
// 1,000 and 10,000 series (their cost must not grow with the document), and
// the first call of a process (parse and index) beside a bare parse of the
// same file, as process CPU time.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/guard.h"
#include "foundation/owners.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "prodspec/index.h"
#include "prodspec/prodspec.h"
#include "shared/kdconf_limits.h"

namespace {

// The document of the throughput benchmarks.
constexpr int kSeries = 400;
constexpr int kCards = 32;
constexpr int kSets = 24;
// The documents of the size benchmarks: series of this many cards.
constexpr int kCardsPerSeries = 10;

std::string hex(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

std::string card_name(int s, int c) { return "LC-" + std::to_string(s) + "-" + std::to_string(c); }

// Series s has the serial id 1.2.<s/100>.<s>; card c of a series has the
// type c + 1 and the oid s * 1000 + c.
std::string document(int series, int cards) {
  std::string xml = "<?xml version=\"1.0\"?>\n<prodspec>\n  <serinfo>\n";
  for (int s = 0; s < series; ++s) {
    xml += "    <serial id=\"1.2." + std::to_string(s / 100) + "." + std::to_string(s) + "\">\n";
    xml += "      <projectid>" + std::to_string(s) + "</projectid>\n      <model>KD-" +
           std::to_string(s) + "</model>\n      <slots>16</slots>\n";
    for (int c = 0; c < cards; ++c) {
      xml += "      <card type=\"" + hex(c + 1) + "\">\n        <name>" + card_name(s, c) +
             "</name>\n        <support>1</support>\n        <hostname>h" + std::to_string(c) +
             "</hostname>\n        <srvtype>3</srvtype>\n        <lang>ENGLISH</lang>\n"
             "        <oidpre>kd" +
             std::to_string(s) +
             "</oidpre>\n        <oui>0x1a</oui>\n"
             "        <description>Line card " +
             std::to_string(c) + " of series " + std::to_string(s) +
             "</description>\n        <series>KD" + std::to_string(s) + "</series>\n        <oid>" +
             std::to_string(s * 1000 + c) + "</oid>\n      </card>\n";
    }
    xml += "    </serial>\n";
  }
  xml += "  </serinfo>\n  <prodinfo>\n";
  for (int i = 0; i < kSets; ++i) {
    xml += "    <ser0 id=\"" + std::to_string(i) +
           "\">\n      <mfgname>KD Networks</mfgname>\n"
           "      <copyright>Copyright KD</copyright>\n      <sysname>KD-" +
           std::to_string(i) +
           "</sysname>\n      <hostname>kd</hostname>\n      <vendorid>31337</vendorid>\n"
           "      <swname>KDOS-" +
           std::to_string(i) +
           "</swname>\n"
           "      <lang type=\"en\"><welcome>Welcome</welcome></lang>\n    </ser0>\n";
  }
  xml += "  </prodinfo>\n  <global><max_vlan>4094</max_vlan></global>\n";
  xml += "  <oidtree>\n";
  for (int s = 0; s < series; ++s)
    xml += "    <oidpre id=\"kd" + std::to_string(s) + "\">1.3.6.1.4.1." + std::to_string(s) +
           "</oidpre>\n";
  return xml + "  </oidtree>\n</prodspec>\n";
}

// Documents written below scratch roots, one per shape, removed at exit.
class Documents {
 public:
  ~Documents() {
    for (auto &[shape, root] : roots_) {
      ::unlink((root + "/prodspec/prodspec.xml").c_str());
      ::rmdir((root + "/prodspec").c_str());
      ::rmdir(root.c_str());
    }
  }
  // The configuration root whose prodspec.xml has `series` series of
  // `cards` cards.
  const std::string &root(int series, int cards) {
    std::string &root = roots_[{series, cards}];
    if (!root.empty()) return root;
    char tmpl[] = "/tmp/kdconf-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    root = tmpl;
    ::mkdir((root + "/prodspec").c_str(), 0755);
    FILE *f = std::fopen((root + "/prodspec/prodspec.xml").c_str(), "w");
    std::string xml = document(series, cards);
    if (!f || std::fwrite(xml.data(), 1, xml.size(), f) != xml.size()) std::abort();
    std::fclose(f);
    return root;
  }

 private:
  std::map<std::pair<int, int>, std::string> roots_;
};

Documents &documents() {
  static Documents d;
  return d;
}

// Forgets the document the library holds, as if the process had just
// started.
void drop_held_document() {
  kdconf::MutexHold hold(kdconf::prodspec_lk);
  kdconf::prodspec_forget_for_testing();
}

// Has the library hold the document of that shape (parsing it unless it is
// held already).
void hold_document(int series, int cards) {
  static std::pair<int, int> held{-1, -1};
  if (held == std::make_pair(series, cards)) return;
  drop_held_document();
  ::setenv("KD_CFG_ROOT", documents().root(series, cards).c_str(), 1);
  if (kdconf_card_global_int("max_vlan") != 4094) {
    std::fprintf(stderr, "the document was not read\n");
    std::abort();
  }
  held = {series, cards};
}

struct Setup {
  Setup() {
    // Spread over the document, so that the linear scans cost what they do
    // on average.
    std::mt19937 rng(7);
    for (int i = 0; i < 1024; ++i) picks.emplace_back(rng() % kSeries, rng() % kCards);
  }
  std::vector<std::pair<int, int>> picks;
};

Setup &setup() {
  static Setup s;
  hold_document(kSeries, kCards);
  return s;
}

std::string text_of(xmlXPathObjectPtr set) {
  kdconf::XmlString t;
  if (!kdconf::node_text(kdconf::prodspec_doc, set->nodesetval->nodeTab[0],
                         kdconf::expansion_limit(kdconf::prodspec_doc_size), t))
    return "";
  return t ? reinterpret_cast<const char *>(t.get()) : "";
}

double process_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The process CPU time of `work` run as the first thing of a new process: a
// fork of this one, taken while it holds no document (these benchmarks run
// first), so the child starts with a heap of its own that nothing has
// fragmented.  Negative when `work` fails.
template <typename F>
double cpu_of_first_work(F &&work) {
  kdconf::ensure_xml_initialised();  // the parser's one-time set-up is nobody's cost
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::close(fds[0]);
    double start = process_cpu_seconds();
    bool ok = work();
    double spent = ok ? process_cpu_seconds() - start : -1.0;
    ssize_t n = ::write(fds[1], &spent, sizeof spent);
    ::_exit(n == sizeof spent ? 0 : 1);
  }
  ::close(fds[1]);
  double spent = -1.0;
  if (::read(fds[0], &spent, sizeof spent) != sizeof spent) spent = -1.0;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return spent;
}

// The first lookup of a process (finding, parsing and holding the document,
// with everything built beside it, then the lookup itself), each beside a
// bare xmlReadFile of the same file in a new process, the two alternating
// so that both meet the same load of the machine.  Time: the first call;
// counters: the bare parse and the ratio of the two.
void BM_FirstCall(benchmark::State &state) {
  int series = static_cast<int>(state.range(0));
  drop_held_document();
  std::string root = documents().root(series, kCardsPerSeries);
  std::string path = root + "/prodspec/prodspec.xml";
  ::setenv("KD_CFG_ROOT", root.c_str(), 1);
  int s = series - 1, c = kCardsPerSeries - 1;
  double bare_total = 0, ratio_total = 0;
  for (auto _ : state) {
    double first =
        cpu_of_first_work([&] { return kdconf_card_oid(1, 2, s / 100, s, c + 1) == s * 1000 + c; });
    double bare = cpu_of_first_work(
        [&] { return xmlReadFile(path.c_str(), nullptr, kdconf::kXmlParseOptions) != nullptr; });
    if (first < 0 || bare <= 0) state.SkipWithError("the lookup or the parse failed");
    state.SetIterationTime(first);
    bare_total += bare;
    ratio_total += first / bare;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare_total / n * 1e3;
  state.counters["ratio"] = ratio_total / n;
}
BENCHMARK(BM_FirstCall)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Building the index of the parsed document alone (in a new process, the
// parse untimed).
void BM_IndexBuild(benchmark::State &state) {
  int series = static_cast<int>(state.range(0));
  std::string path = documents().root(series, kCardsPerSeries) + "/prodspec/prodspec.xml";
  for (auto _ : state) {
    double spent = -1.0;
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_t pid = ::fork();
    if (pid == 0) {
      xmlDocPtr doc = xml_get_doc(path.c_str());
      double start = process_cpu_seconds();
      bool ok = doc && kdconf::build_prodspec_index(doc);
      spent = ok ? process_cpu_seconds() - start : -1.0;
      ::_exit(::write(fds[1], &spent, sizeof spent) == sizeof spent ? 0 : 1);
    }
    ::close(fds[1]);
    if (::read(fds[0], &spent, sizeof spent) != sizeof spent) spent = -1.0;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    if (spent < 0) state.SkipWithError("no index");
    state.SetIterationTime(spent);
  }
}
BENCHMARK(BM_IndexBuild)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CardAccessor(benchmark::State &state) {
  Setup &s = setup();
  std::size_t i = 0;
  for (auto _ : state) {
    auto [series, card] = s.picks[i++ % s.picks.size()];
    int oid = kdconf_card_oid(1, 2, series / 100, series, card + 1);
    if (oid != series * 1000 + card) state.SkipWithError("wrong oid");
    benchmark::DoNotOptimize(oid);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CardAccessor);

void BM_CardXPath(benchmark::State &state) {
  Setup &s = setup();
  std::size_t i = 0;
  for (auto _ : state) {
    auto [series, card] = s.picks[i++ % s.picks.size()];
    char xpath[160];
    std::snprintf(xpath, sizeof xpath,
                  "/prodspec/serinfo/serial[@id='1.2.%d.%d'][1]/card[@type='%x'][1]/oid",
                  series / 100, series, card + 1);
    kdconf::XPathObject set(xml_get_nodeset(kdconf::prodspec_doc, BAD_CAST xpath));
    if (!set) state.SkipWithError("no node");
    int oid = std::atoi(text_of(set.get()).c_str());
    if (oid != series * 1000 + card) state.SkipWithError("wrong oid");
    benchmark::DoNotOptimize(oid);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CardXPath);

void BM_ProdinfoAccessor(benchmark::State &state) {
  Setup &s = setup();
  std::size_t i = 0;
  for (auto _ : state) {
    int id = s.picks[i++ % s.picks.size()].first % kSets;
    char *name = kdconf_card_swname(id);
    if (!name) state.SkipWithError("no swname");
    benchmark::DoNotOptimize(name);
    std::free(name);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProdinfoAccessor);

void BM_ProdinfoXPath(benchmark::State &state) {
  Setup &s = setup();
  std::size_t i = 0;
  for (auto _ : state) {
    int id = s.picks[i++ % s.picks.size()].first % kSets;
    char xpath[96];
    std::snprintf(xpath, sizeof xpath, "/prodspec/prodinfo/ser0[@id='%d'][1]/swname", id);
    kdconf::XPathObject set(xml_get_nodeset(kdconf::prodspec_doc, BAD_CAST xpath));
    if (!set) state.SkipWithError("no node");
    char *name = ::strdup(text_of(set.get()).c_str());
    benchmark::DoNotOptimize(name);
    std::free(name);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProdinfoXPath);

void BM_ReverseSearch(benchmark::State &state) {
  Setup &s = setup();
  std::vector<std::string> names;
  for (auto [series, card] : s.picks) names.push_back(card_name(series, card));
  std::size_t i = 0;
  for (auto _ : state) {
    std::size_t k = i++ % names.size();
    int a, b, c, d, type;
    if (kdconf_card_idx_by_name(names[k].c_str(), &a, &b, &c, &d, &type) != 0 ||
        d != s.picks[k].first)
      state.SkipWithError("not found");
    benchmark::DoNotOptimize(type);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReverseSearch);

void BM_ReverseXPath(benchmark::State &state) {
  Setup &s = setup();
  std::vector<std::string> names;
  for (auto [series, card] : s.picks) names.push_back(card_name(series, card));
  std::size_t i = 0;
  for (auto _ : state) {
    std::size_t k = i++ % names.size();
    std::string xpath =
        "(/prodspec/serinfo/serial[@id]/card[@type][name[1]='" + names[k] + "'])[1]";
    kdconf::XPathObject set(xml_get_nodeset(kdconf::prodspec_doc, BAD_CAST xpath.c_str()));
    if (!set) state.SkipWithError("no node");
    xmlNodePtr card = set->nodesetval->nodeTab[0];
    kdconf::XmlString id(xmlGetProp(card->parent, BAD_CAST "id"));
    kdconf::XmlString type_text(xmlGetProp(card, BAD_CAST "type"));
    int a, b, c, d;
    if (std::sscanf(reinterpret_cast<const char *>(id.get()), "%d.%d.%d.%d", &a, &b, &c, &d) != 4 ||
        d != s.picks[k].first)
      state.SkipWithError("wrong serial");
    int type = kdconf::hex_value(type_text.get());
    benchmark::DoNotOptimize(type);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReverseXPath);

// The oid of the last card of the last series.
void BM_LastSeriesOid(benchmark::State &state) {
  int series = static_cast<int>(state.range(0));
  hold_document(series, kCardsPerSeries);
  int s = series - 1, c = kCardsPerSeries - 1;
  for (auto _ : state) {
    int oid = kdconf_card_oid(1, 2, s / 100, s, c + 1);
    if (oid != s * 1000 + c) state.SkipWithError("wrong oid");
    benchmark::DoNotOptimize(oid);
  }
}
BENCHMARK(BM_LastSeriesOid)->Arg(1000)->Arg(10000);

// The reverse search for the last card of the document.
void BM_LastCardByName(benchmark::State &state) {
  int series = static_cast<int>(state.range(0));
  hold_document(series, kCardsPerSeries);
  std::string name = card_name(series - 1, kCardsPerSeries - 1);
  for (auto _ : state) {
    int a, b, c, d, type;
    if (kdconf_card_idx_by_name(name.c_str(), &a, &b, &c, &d, &type) != 0 || d != series - 1 ||
        type != kCardsPerSeries)
      state.SkipWithError("not found");
    benchmark::DoNotOptimize(type);
  }
}
BENCHMARK(BM_LastCardByName)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
