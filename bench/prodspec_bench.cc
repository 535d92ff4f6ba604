// Lookups per second on a product specification of realistic size (hundreds
// of series, dozens of cards each), for a card-level accessor, a
// product-information accessor and the reverse search by card name, each
// beside one XPath query for the same value on the same held document.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/common.h"
#include "kdconf.h"
#include "prodspec/prodspec.h"

namespace {

constexpr int kSeries = 400;
constexpr int kCards = 32;
constexpr int kSets = 24;

std::string hex(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

std::string card_name(int s, int c) { return "LC-" + std::to_string(s) + "-" + std::to_string(c); }

std::string document() {
  std::string xml = "<?xml version=\"1.0\"?>\n<prodspec>\n  <serinfo>\n";
  for (int s = 0; s < kSeries; ++s) {
    xml += "    <serial id=\"1.2." + std::to_string(s / 100) + "." + std::to_string(s) + "\">\n";
    xml += "      <projectid>" + std::to_string(s) + "</projectid>\n      <model>KD-" + std::to_string(s) +
           "</model>\n      <slots>16</slots>\n";
    for (int c = 0; c < kCards; ++c) {
      xml += "      <card type=\"" + hex(c + 1) + "\">\n        <name>" + card_name(s, c) +
             "</name>\n        <support>1</support>\n        <hostname>h" + std::to_string(c) +
             "</hostname>\n        <srvtype>3</srvtype>\n        <lang>ENGLISH</lang>\n"
             "        <oidpre>kd" + std::to_string(s) + "</oidpre>\n        <oui>0x1a</oui>\n"
             "        <description>Line card " + std::to_string(c) + " of series " + std::to_string(s) +
             "</description>\n        <series>KD" + std::to_string(s) + "</series>\n        <oid>" +
             std::to_string(s * 1000 + c) + "</oid>\n      </card>\n";
    }
    xml += "    </serial>\n";
  }
  xml += "  </serinfo>\n  <prodinfo>\n";
  for (int i = 0; i < kSets; ++i) {
    xml += "    <ser0 id=\"" + std::to_string(i) + "\">\n      <mfgname>KD Networks</mfgname>\n"
           "      <copyright>Copyright KD</copyright>\n      <sysname>KD-" + std::to_string(i) +
           "</sysname>\n      <hostname>kd</hostname>\n      <vendorid>31337</vendorid>\n"
           "      <swname>KDOS-" + std::to_string(i) + "</swname>\n"
           "      <lang type=\"en\"><welcome>Welcome</welcome></lang>\n    </ser0>\n";
  }
  return xml + "  </prodinfo>\n  <global><max_vlan>4094</max_vlan></global>\n</prodspec>\n";
}

// Writes the document below a scratch root and has the library hold it.
struct Setup {
  Setup() {
    char tmpl[] = "/tmp/kdconf-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    root = tmpl;
    std::string dir = root + "/prodspec";
    ::mkdir(dir.c_str(), 0755);
    file = dir + "/prodspec.xml";
    FILE *f = std::fopen(file.c_str(), "w");
    std::string xml = document();
    if (!f || std::fwrite(xml.data(), 1, xml.size(), f) != xml.size()) std::abort();
    std::fclose(f);
    ::setenv("KD_CFG_ROOT", root.c_str(), 1);
    if (kdconf_card_global_int("max_vlan") != 4094) {
      std::fprintf(stderr, "the document was not read\n");
      std::abort();
    }
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
    ::rmdir(root.c_str());
    // Spread over the document, so that the linear scans cost what they do
    // on average.
    std::mt19937 rng(7);
    for (int i = 0; i < 1024; ++i) picks.emplace_back(rng() % kSeries, rng() % kCards);
  }
  std::string root, file;
  std::vector<std::pair<int, int>> picks;
};

Setup &setup() {
  static Setup s;
  return s;
}

std::string text_of(xmlXPathObjectPtr set) {
  kdconf::XmlString t = kdconf::node_text(kdconf::prodspec_doc, set->nodesetval->nodeTab[0]);
  return t ? reinterpret_cast<const char *>(t.get()) : "";
}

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
    std::snprintf(xpath, sizeof xpath, "/prodspec/serinfo/serial[@id='1.2.%d.%d'][1]/card[@type='%x'][1]/oid",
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
    if (kdconf_card_idx_by_name(names[k].c_str(), &a, &b, &c, &d, &type) != 0 || d != s.picks[k].first)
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
    std::string xpath = "(/prodspec/serinfo/serial[@id]/card[@type][name[1]='" + names[k] + "'])[1]";
    kdconf::XPathObject set(xml_get_nodeset(kdconf::prodspec_doc, BAD_CAST xpath.c_str()));
    if (!set) state.SkipWithError("no node");
    xmlNodePtr card = set->nodesetval->nodeTab[0];
    kdconf::XmlString id(xmlGetProp(card->parent, BAD_CAST "id"));
    kdconf::XmlString type_text(xmlGetProp(card, BAD_CAST "type"));
    int a, b, c, d;
    if (std::sscanf(reinterpret_cast<const char *>(id.get()), "%d.%d.%d.%d", &a, &b, &c, &d) != 4 ||
        d != s.picks[k].first)
      state.SkipWithError("wrong serial");
    int type = kdconf::parse_card_type(type_text.get());
    benchmark::DoNotOptimize(type);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReverseXPath);

}  // namespace

BENCHMARK_MAIN();
