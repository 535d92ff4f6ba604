// Hostile values and documents: a value holding a character that no XML file
// can store is refused before anything is written, by the guarded write, the
// queue and key access alike; valid characters of every length round-trip
// exactly whatever the file's encoding; entity expansion is bounded.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kdconf.h"
#include "support/child.h"
#include "support/store_root.h"
#include "support/test_support.h"

using kdtest::read_file;
using kdtest::ScopedEnv;
using kdtest::StdoutCapture;
using kdtest::StoreRoot;

namespace {

struct Bad {
  std::string name, value;
  unsigned len;    // bytes of value passed as the length
  std::size_t at;  // offset of the refused character
};

// Every value holds "ok" first, so the offset is never 0 by accident.
std::vector<Bad> bad_values() {
  std::vector<Bad> cases;
  for (int c = 1; c < 0x20; ++c) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    std::string v = "ok";
    v += static_cast<char>(c);
    v += "bad";
    cases.push_back({"C0 " + std::to_string(c), v, 6, 2});
  }
  auto add = [&](const char *name, const std::string &v, std::size_t at) {
    cases.push_back({name, v, static_cast<unsigned>(v.size()), at});
  };
  add("U+FFFE", "ok\xEF\xBF\xBE", 2);
  add("U+FFFF", "ok\xEF\xBF\xBF", 2);
  add("lone high surrogate", "ok\xED\xA0\x80", 2);
  add("lone low surrogate", "ok\xED\xBF\xBFz", 2);
  add("overlong /", "ok\xC0\xAF", 2);
  add("overlong / in 3 bytes", "ok\xE0\x80\xAF", 2);
  add("above U+10FFFF", "ok\xF4\x90\x80\x80", 2);
  add("Latin-1 byte", "okCaf\xE9 latin1", 5);
  add("0xFF", "ok\xFF", 2);
  add("stray continuation", "ok\x80", 2);
  add("lead without continuation", "ok\xC3z", 2);
  // A valid character cut by the length: only the stored bytes count.
  cases.push_back({"cut by len", "ok\xE2\x82\xAC", 4, 2});
  return cases;
}

struct Good {
  const char *name;
  std::string value, stored;
};

const std::vector<Good> kGood = {
    {"2-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"3-byte", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
    {"4-byte", "clef \xF0\x9D\x84\x9E", "clef \xF0\x9D\x84\x9E"},
    {"highest", "\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD"},
    {"U+FFFD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    {"DEL and C1",
     "a\x7F"
     "b\xC2\x85",
     "a\x7F"
     "b\xC2\x85"},
    {"tab, LF, CR", "a\tb\nc\rd\r\n", "a\tb\nc\rd\r\n"},
    {"character reference", "&#233;&#x1D11E;", "\xC3\xA9\xF0\x9D\x84\x9E"},
    {"reference to a forbidden character", "a&#1;b", "a&#1;b"},  // kept as text
};

// Three files that differ only in what they declare.
const char *const kDocs[] = {
    "<r><g><k>old</k></g></r>\n",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r><g><k>old</k></g></r>\n",
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r><g><k>old</k></g></r>\n",
};

std::string refusal(const char *label, std::size_t at) {
  return std::string(label) +
         ": value holds a character a configuration file cannot store, at byte " +
         std::to_string(at) + "\n";
}

class Values : public ::testing::Test {
 protected:
  StoreRoot store_;
  ScopedEnv debug_{"KDCONF_DEBUG", ""};
  std::string sig_ = store_.root() + "/sig/c.xml.sig";

  std::string get() {
    char buf[64] = {};
    StdoutCapture quiet;
    EXPECT_EQ(kd_getcfg("c.xml", "g", "k", buf, sizeof buf - 1), 0);
    return buf;
  }
};

TEST_F(Values, RefusedBeforeAnythingIsWritten) {
  for (const char *doc : kDocs) {
    store_.add("c.xml", doc);
    const std::string file = read_file(store_.path("c.xml")), sig = read_file(sig_);
    for (const Bad &c : bad_values()) {
      SCOPED_TRACE(c.name + " in " + doc);
      StdoutCapture cap;
      EXPECT_EQ(kd_setcfg("c.xml", "g", "k", c.value.c_str(), c.len), -1);
      EXPECT_EQ(kd_prepare_setcfg("c.xml", "g", "k", c.value.c_str(), c.len), -1);
      EXPECT_EQ(kdconf_set_keyval(store_.path("c.xml").c_str(), "k", c.value.c_str(),
                                  static_cast<int>(c.len)),
                -1);
      EXPECT_EQ(
          kdtest::lines_of(cap.take()),
          (std::vector<std::string>{refusal("kd_setcfg", c.at), refusal("kd_prepare_setcfg", c.at),
                                    refusal("kdconf_set_keyval", c.at)}));
      EXPECT_EQ(read_file(store_.path("c.xml")), file);
      EXPECT_EQ(read_file(sig_), sig);
    }
    // Nothing was queued: the next batch holds only its own edit.
    StdoutCapture quiet;
    ASSERT_EQ(kd_prepare_setcfg("c.xml", "g", "k", "fine", 4), 0);
    ASSERT_EQ(kd_finalize_setcfg("c.xml"), 0);
    EXPECT_EQ(get(), "fine");
  }
}

TEST_F(Values, ValidCharactersRoundTripExactly) {
  for (const char *doc : kDocs) {
    for (const Good &c : kGood) {
      SCOPED_TRACE(std::string(c.name) + " in " + doc);
      const unsigned len = static_cast<unsigned>(c.value.size());
      StdoutCapture quiet;
      store_.add("c.xml", doc);
      ASSERT_EQ(kd_setcfg("c.xml", "g", "k", c.value.c_str(), len), 0);
      EXPECT_EQ(get(), c.stored);

      store_.add("c.xml", doc);
      ASSERT_EQ(kd_prepare_setcfg("c.xml", "g", "k", c.value.c_str(), len), 0);
      ASSERT_EQ(kd_finalize_setcfg("c.xml"), 0);
      EXPECT_EQ(get(), c.stored);

      std::string path = store_.path("c.xml");
      ASSERT_EQ(kdconf_set_keyval(path.c_str(), "k", c.value.c_str(), static_cast<int>(len)), 0);
      char *got = kdconf_get_keyval(path.c_str(), "k");
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(std::string(got), c.stored);
      std::free(got);
    }
  }
}

// A value longer than any parser of the library accepts as one text is
// refused up front, never written as a file that no read could load.
TEST_F(Values, TooLongForTheParserIsRefused) {
  store_.add("c.xml", kDocs[0]);
  const std::string file = read_file(store_.path("c.xml"));
  std::string huge(10000001, 'x');
  StdoutCapture cap;
  EXPECT_EQ(kd_setcfg("c.xml", "g", "k", huge.c_str(), static_cast<unsigned>(huge.size())), -1);
  EXPECT_EQ(cap.take(), "kd_setcfg: value too long\n");
  EXPECT_EQ(read_file(store_.path("c.xml")), file);
  // 10,000,000 bytes of a character that the parser reads in small pieces
  // is the most it takes in one text, and reads back whole.
  std::string most;
  while (most.size() + 2 <= 10000000) most += "\xC3\xA9";
  StdoutCapture quiet;
  const std::string path = store_.path("c.xml");
  ASSERT_EQ(kdconf_set_keyval(path.c_str(), "k", most.c_str(), static_cast<int>(most.size())), 0);
  char *got = kdconf_get_keyval(path.c_str(), "k");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::strlen(got), most.size());
  std::free(got);
}

// A reference the value may name but the parser would refuse where the value
// puts it (an unparsed entity in content): the write is refused, not stored.
TEST_F(Values, ResultThatWouldNotParseIsNotWritten) {
  const char doc[] =
      "<!DOCTYPE r [<!NOTATION n SYSTEM \"n\"><!ENTITY logo SYSTEM \"l.png\" NDATA n>]>\n"
      "<r><g><k>old</k></g></r>\n";
  store_.add("c.xml", doc);
  const std::string sig = read_file(sig_);
  StdoutCapture cap;
  EXPECT_EQ(kd_setcfg("c.xml", "g", "k", "&logo;", 6), -1);
  EXPECT_EQ(kdconf_set_keyval(store_.path("c.xml").c_str(), "k", "&logo;", 6), -1);
  std::string out = cap.take();
  EXPECT_NE(out.find("serialize_document: the new content would not parse"), std::string::npos)
      << out;
  EXPECT_EQ(read_file(store_.path("c.xml")), doc);
  EXPECT_EQ(read_file(sig_), sig);
}

// One internal entity of 5,000 characters referenced `refs` times.
std::string quadratic_document(int refs) {
  std::string doc = "<!DOCTYPE r [<!ENTITY e \"" + std::string(5000, 'x') + "\">]>\n<r><g><k>";
  for (int i = 0; i < refs; ++i) doc += "&e;";
  return doc + "</k></g></r>\n";
}

// Peak memory growth (KiB) of `body` run in a fresh child, or -1 when the
// child failed; `body` returns whether its results were as expected.
template <typename F>
long child_peak_growth_kib(F &&body) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  int status = kdtest::in_child([&] {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    bool ok = body();
    getrusage(RUSAGE_SELF, &after);
    long growth = after.ru_maxrss - before.ru_maxrss;
    return ok && write(fds[1], &growth, sizeof growth) == sizeof growth ? 0 : 1;
  });
  close(fds[1]);
  long growth = -1;
  if (status != 0 || read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  return growth;
}

TEST_F(Values, EntityExpansionIsBounded) {
  store_.add("q.xml", quadratic_document(10000));
  const std::string path = store_.path("q.xml");
  long kib = child_peak_growth_kib([&] {
    ScopedEnv quiet("KDCONF_DEBUG", nullptr);
    char buf[16];
    return kd_getcfg("q.xml", "g", "k", buf, sizeof buf) == -1 &&
           kdconf_get_keyval(path.c_str(), "k") == nullptr;
  });
  EXPECT_GE(kib, 0) << "the reads did not fail as they should";
  // Fully expanded, the text alone would take 50 MB.  The bound keeps the
  // reads to a few megabytes (bench/hostile_bench.cc measures it); the
  // margin here leaves room for sanitizers' allocators.
  EXPECT_LT(kib, 32 * 1024);

  // The message names the bound: 1,000,000 bytes for a document this small.
  {
    StdoutCapture cap;
    char buf[16];
    EXPECT_EQ(kd_getcfg("q.xml", "g", "k", buf, sizeof buf), -1);
    EXPECT_EQ(kdtest::lines_of(cap.take()),
              (std::vector<std::string>{"kd_getcfg_xml: docname " + path + "\n",
                                        "node_text: expanded text exceeds 1000000 bytes\n"}));
  }

  // Below the bound, every reference is expanded: 180 references, 900,000
  // characters.
  store_.add("q.xml", quadratic_document(180));
  char *got = kdconf_get_keyval(path.c_str(), "k");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), std::string(900000, 'x'));
  std::free(got);
}

TEST_F(Values, NestedEntitiesStillExpand) {
  store_.add("c.xml",
             "<!DOCTYPE r [<!ENTITY in \"-&amp;-\"><!ENTITY out \"a&in;b\">]>\n"
             "<r><g><k>&out;&#65;<![CDATA[<c>]]>&out;</k></g></r>\n");
  EXPECT_EQ(get(), "a-&-bA<c>a-&-b");
}

}  // namespace
