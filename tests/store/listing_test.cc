// Whole-file reads and listings: kd_readcfg hands back the checked bytes,
// kd_foreachcfg every group and key element with its value, after the
// file's locks are released; both refuse what kd_getcfg refuses, before
// anything is handed over.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/store_root.h"

namespace {

using kdtest::output_of;
using kdtest::read_file;
using kdtest::write_file;

// Holds one call of the listing's callback in strings of its own, so that calls can be compared
// once the listing is over. The optionals keep a null pointer apart from an empty string: <empty/>
// gives a null key and value, while <blank></blank> gives the key "blank" with the value "".
struct Entry {
  std::string group;
  unsigned group_nth;
  std::optional<std::string> key;
  unsigned key_nth;
  std::optional<std::string> value;
  bool operator==(const Entry &o) const {
    // An optional without a value equals only another without one, so a null value reported where
    // "" was expected fails the comparison.
    return group == o.group && group_nth == o.group_nth && key == o.key && key_nth == o.key_nth &&
           value == o.value;
  }
};

// Used by gtest when a comparison fails. Values stand in quotes and a null does not, which makes
// white space visible and tells a null from the text "(null)".
std::ostream &operator<<(std::ostream &os, const Entry &e) {
  return os << e.group << "[" << e.group_nth << "]." << (e.key ? *e.key : "(null)") << "["
            << e.key_nth << "]=" << (e.value ? "'" + *e.value + "'" : "(null)");
}

// What fn is given, and what it does with it.
struct Listing {
  std::vector<Entry> entries;
  std::function<int(const Entry &)> then;  // fn's result; 0 when unset
  bool bad_length = false;                 // len and the zero byte disagreed
};

// The callback handed to kd_foreachcfg; ctx must point to a Listing. It copies what it is given,
// notes any disagreement about the length, and lets the test's own function decide whether to go
// on.
int record(void *ctx, const char *group, unsigned group_nth, const char *key, unsigned key_nth,
           const char *value, size_t len) {
  auto *l = static_cast<Listing *>(ctx);
  Entry e{group, group_nth, std::nullopt, key_nth, std::nullopt};
  if (key) e.key = key;
  if (value) {
    e.value = std::string(value, len);
    // The terminator is looked at first, so strlen runs only when a zero byte is known to stand at
    // value[len]. A shorter strlen then means a zero byte inside the value.
    if (value[len] != '\0' || std::strlen(value) != len) l->bad_length = true;
  } else if (len != 0) {
    l->bad_length = true;
  }
  // Stored before then runs, so that inside then the size of entries is the number of the current
  // call, counted from 1. The tests below that act at a certain call depend on this order.
  l->entries.push_back(e);
  return l->then ? l->then(e) : 0;
}

// Runs one listing within output_of and checks the lengths record saw. The result comes out
// through the captured rc. Entries are appended to l, so a caller comparing whole listings needs a
// fresh one.
int list(const char *cfg, const char *group, Listing &l) {
  int rc = 0;
  output_of([&] { rc = kd_foreachcfg(cfg, group, record, &l); });
  EXPECT_FALSE(l.bad_length);
  return rc;
}

// Each element sets up one case. &place; nests another entity and a character reference, giving
// "Hall C, rack 7". <mixed> and &block; show that a value is the text directly under the key: "ab"
// without "inner", and "after" without "in". The third <rule/> stands apart from the others but is
// still counted with them.
const char kDocument[] =
    "<?xml version=\"1.0\"?>\n"
    "<!DOCTYPE config [\n"
    "  <!ENTITY site \"Hall C\">\n"
    "  <!ENTITY place \"&site;, rack &#55;\">\n"
    "  <!ENTITY block \"<b>in</b>after\">\n"
    "]>\n"
    "<config>\n"
    "  <!-- rules follow -->\n"
    "  <rule><from>a</from><to>b &amp; c</to></rule>\n"
    "  <?pi data?>\n"
    "  <rule><from>x</from><from>y</from><note><![CDATA[<raw> & ]]>tail</note></rule>\n"
    "  <empty/>\n"
    "  <system>\n"
    "    <location>&place;</location>\n"
    "    <motd>\n  two\nlines </motd>\n"
    "    <mixed>a<sub>inner</sub>b<!-- c --></mixed>\n"
    "    <blank></blank>\n"
    "    <ref>&block;</ref>\n"
    "  </system>\n"
    "  &site;\n"
    "  <rule/>\n"
    "  <spaced>  <!-- only a comment -->  </spaced>\n"
    "</config>\n";

Entry key_entry(const char *g, unsigned gn, const char *k, unsigned kn, const char *v) {
  return Entry{g, gn, std::string(k), kn, std::string(v)};
}
// What a group without key elements looks like: a single call with null key and value. Positions
// count from 1, so key number 0 means there is no key.
Entry empty_group(const char *g, unsigned gn) {
  return Entry{g, gn, std::nullopt, 0, std::nullopt};
}

class ListingTest : public kdtest::StoreTest {
 protected:
  void SetUp() override { add("c.xml", kDocument); }
};

TEST_F(ListingTest, EveryElementInDocumentOrderWithItsPositionAndValue) {
  const std::vector<Entry> all = {
      key_entry("rule", 1, "from", 1, "a"),
      key_entry("rule", 1, "to", 1, "b & c"),
      key_entry("rule", 2, "from", 1, "x"),
      key_entry("rule", 2, "from", 2, "y"),
      key_entry("rule", 2, "note", 1, "<raw> & tail"),
      empty_group("empty", 1),
      key_entry("system", 1, "location", 1, "Hall C, rack 7"),
      key_entry("system", 1, "motd", 1, "\n  two\nlines "),
      key_entry("system", 1, "mixed", 1, "ab"),
      key_entry("system", 1, "blank", 1, ""),
      key_entry("system", 1, "ref", 1, "after"),
      empty_group("rule", 3),
      empty_group("spaced", 1),
  };
  // A listing limited to one group keeps the order and the numbers of the full one: "rule" takes
  // entries 0 to 4 and then entry 11, which is still the third rule. A name that matches nothing
  // is an empty listing with result 0, not a failure.
  struct {
    const char *group;
    std::vector<Entry> want;
  } cases[] = {
      {nullptr, all},      {"rule", {all[0], all[1], all[2], all[3], all[4], all[11]}},
      {"empty", {all[5]}}, {"nosuch", {}},
      {"site", {}},  // an entity reference at the root is no group element
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.group ? c.group : "(all)");
    Listing l;
    EXPECT_EQ(0, list("c.xml", c.group, l));
    EXPECT_EQ(c.want, l.entries);
  }
}

TEST_F(ListingTest, ValuesAreWhatGetReadsAndFnMayCallTheLibrary) {
  // Inside fn: a read of each first element, another listing, and a write
  // of the same file, which needs every lock of the listing released (the
  // record lock too: another process may take the exclusive lock).
  Listing l;
  int reads = 0;
  // Stays -1 if the child is never started, so the 0 expected below also shows that the lock was
  // tried.
  int foreign_lock = -1;
  l.then = [&](const Entry &e) {
    // kd_getcfg takes no positions, so its answer can be compared only for the first key of the
    // first group. Here that is from and to of the first rule and the five keys of system, which
    // makes the 7 reads expected below.
    if (e.key && e.group_nth == 1 && e.key_nth == 1) {
      char buf[64];
      // The filler and the held-back last byte show whether kd_getcfg ends the value itself:
      // without its zero byte the comparison would run on into the '#' characters, yet stop at the
      // end of buf.
      std::memset(buf, '#', sizeof buf);
      EXPECT_EQ(0, kd_getcfg("c.xml", e.group.c_str(), e.key->c_str(), buf, sizeof buf - 1)) << e;
      buf[sizeof buf - 1] = '\0';
      EXPECT_EQ(*e.value, buf) << e;
      ++reads;
    }
    // At the second call the first "from" has already been compared with kd_getcfg, so changing it
    // now cannot upset the check above.
    if (l.entries.size() == 2) {
      Listing inner;
      EXPECT_EQ(0, kd_foreachcfg("c.xml", "empty", record, &inner));
      EXPECT_EQ(1u, inner.entries.size());
      EXPECT_EQ(0, kd_setcfg("c.xml", "rule", "from", "written inside", 14));
      // Classic record locks never conflict within one process, so a child has to try. F_SETLK
      // fails at once instead of waiting, and the zero l_start and l_len cover the whole file.
      foreign_lock = kdtest::in_child([&] {
        int fd = open(path("c.xml").c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        return fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1;
      });
    }
    return 0;
  };
  EXPECT_EQ(0, kd_foreachcfg("c.xml", nullptr, record, &l));
  EXPECT_EQ(13u, l.entries.size());
  EXPECT_EQ(7, reads);
  EXPECT_EQ(0, foreign_lock) << "another process could not lock the file during fn";
  // The listing reported the file as it was read; the write inside it went
  // through and left the file signed.
  EXPECT_EQ("a", *l.entries[0].value);
  Listing after;
  EXPECT_EQ(0, list("c.xml", "rule", after));
  ASSERT_EQ(6u, after.entries.size());
  EXPECT_EQ("written inside", *after.entries[0].value);
  EXPECT_EQ("x", *after.entries[2].value);
  EXPECT_EQ(KD_OK, kd_last_error());
}

TEST_F(ListingTest, ANonzeroResultOfFnStopsTheListingAndIsReturned) {
  // Negative results are included because the library's own failures are negative too: -1 or a
  // negated errno. The function's result has to come back unchanged all the same.
  for (int stop : {1, 42, -1, -7, INT32_MIN}) {
    // The first call, one in the middle and the last of the 13. Stopping at the last still has to
    // return the function's result, although nothing was left to list.
    for (std::size_t at : {1u, 3u, 13u}) {
      SCOPED_TRACE(std::to_string(stop) + " at call " + std::to_string(at));
      Listing l;
      l.then = [&](const Entry &) { return l.entries.size() == at ? stop : 0; };
      EXPECT_EQ(stop, list("c.xml", nullptr, l));
      EXPECT_EQ(at, l.entries.size());
    }
  }
}

TEST_F(ListingTest, ReadCfgGivesTheCheckedBytes) {
  // The byte order mark of little-endian UTF-16; the loop follows each ASCII character with a zero
  // byte. The length therefore cannot be found with strlen, and a conversion to UTF-8 would show
  // as a difference.
  std::string wide = "\xff\xfe";  // UTF-16: zero bytes inside
  for (char ch : std::string("<c><g><k>wide</k></g></c>\n")) {
    wide += ch;
    wide += '\0';
  }
  std::string big = "<c><g><k>" + std::string(3 << 20, 'v') + "</k></g></c>\n";
  add("wide.xml", wide);
  add("big.xml", big);
  kdtest::make_dirs(path("sub"));
  add("sub/deeper.xml", "<c/>");
  const std::pair<const char *, std::string> files[] = {
      {"c.xml", kDocument}, {"wide.xml", wide}, {"big.xml", big}, {"sub/deeper.xml", "<c/>"}};
  for (const auto &f : files) {
    SCOPED_TRACE(f.first);
    for (int round = 0; round < 2; ++round) {  // digested, then perhaps remembered
      char *data = nullptr;
      size_t len = 0;
      int rc = 0;
      output_of([&] { rc = kd_readcfg(f.first, &data, &len); });
      ASSERT_EQ(0, rc);
      ASSERT_NE(nullptr, data);
      EXPECT_EQ(f.second.size(), len);
      EXPECT_EQ(f.second, std::string(data, len));
      EXPECT_EQ('\0', data[len]);
      EXPECT_EQ(KD_OK, kd_last_error());
      // The buffer belongs to the caller after a success and is released with free.
      std::free(data);
    }
  }
}

TEST_F(ListingTest, RefusalsComeBeforeAnyCallAndHandNothingOver) {
  add("tampered.xml", "<c><g><k>v</k></g></c>\n");
  // Changes the bytes behind the signature that add left, so the file is signed but no longer
  // matches.
  write_file(path("tampered.xml"), "<c><g><k>w</k></g></c>\n");
  write_file(path("unsigned.xml"), "<c><g><k>v</k></g></c>\n");
  // The closing </c> is missing. The signature fits the bytes, so reading succeeds and only the
  // listing, which has to parse, fails.
  add("broken.xml", "<c><g><k>v</k></g>");
  add("locked.xml", "<c><g><k>v</k></g></c>\n");
  const std::string long_name = std::string(115, 'n') + ".xml";
  kdtest::HeldElsewhere lock(path("locked.xml"), F_WRLCK);
  ASSERT_TRUE(lock.held());
  // No result expected here is positive, so 1 cannot be mistaken for a real one. A refused fcntl
  // lock may report either EAGAIN or EACCES, hence the two values accepted below.
  const int kLocked = 1;  // stands for "a negated errno of a refused lock"
  struct {
    const char *name;
    int want_list, want_read;
    int reason;  // KD_OK: not examined
  } cases[] = {
      {nullptr, -1, -1, KD_EINVAL},
      {long_name.c_str(), -1, -1, KD_EINVAL},
      {"../c.xml", -1, -1, KD_EINVAL},
      {"nosuch.xml", -1, -1, KD_OK},
      {"tampered.xml", -1, -1, KD_OK},
      {"unsigned.xml", -1, -1, KD_OK},
      {"broken.xml", -1, 0, KD_EPARSE},  // read whole, but no document to list
      {"locked.xml", kLocked, kLocked, KD_OK},
  };
  auto expect_result = [&](int want, int rc) {
    if (want == kLocked) {
      EXPECT_TRUE(rc == -EAGAIN || rc == -EACCES) << rc;
    } else {
      EXPECT_EQ(want, rc);
    }
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    Listing l;
    int rc = list(c.name, nullptr, l);
    expect_result(c.want_list, rc);
    if (rc != 0) {
      EXPECT_TRUE(l.entries.empty());
      EXPECT_NE(KD_OK, kd_last_error());
      if (c.reason != KD_OK && c.want_list == -1) {
        EXPECT_EQ(c.reason, kd_last_error());
      }
    }
    // A pointer that is neither null nor from the heap: a refused call that stored anything, even
    // null, would be noticed.
    char *data = reinterpret_cast<char *>(&l);  // must stay as it was
    size_t len = 12345;
    output_of([&] { rc = kd_readcfg(c.name, &data, &len); });
    expect_result(c.want_read, rc);
    if (rc != 0) {
      EXPECT_EQ(reinterpret_cast<char *>(&l), data);
      EXPECT_EQ(12345u, len);
    } else {
      std::free(data);
    }
  }
  // The pointers the calls need.
  char *data = nullptr;
  size_t len = 0;
  EXPECT_EQ(-1, kd_foreachcfg("c.xml", nullptr, nullptr, nullptr));
  EXPECT_EQ(KD_EINVAL, kd_last_error());
  EXPECT_EQ(-1, kd_readcfg("c.xml", nullptr, &len));
  EXPECT_EQ(-1, kd_readcfg("c.xml", &data, nullptr));
  EXPECT_EQ(KD_EINVAL, kd_last_error());
  // Nothing of the refusals touched the files.
  EXPECT_EQ("<c><g><k>w</k></g></c>\n", read_file(path("tampered.xml")));
  // 0 means the signature does not match: none of the refused calls signed the changed file anew.
  EXPECT_EQ(0, kd_check_signcfg(nullptr, "tampered.xml"));
}

// One entity expanded many times: the texts of the whole listing are held
// to the bound of one read, however they are spread over the values.
TEST(ListingBound, EntityExpansionIsBoundedForTheWholeListing) {
  kdtest::StoreRoot root;
  const std::string entity = "<!DOCTYPE c [<!ENTITY e \"" + std::string(10000, 'x') + "\">]>\n";
  std::string one_value = entity + "<c><g><k>";
  for (int i = 0; i < 5000; ++i) one_value += "&e;";
  one_value += "</k></g></c>\n";
  std::string many_values = entity + "<c><g>";
  // 5000 values of 10,000 bytes add up to the same 50,000,000 bytes as the single value above. A
  // bound applied to each value alone would let this file through.
  for (int i = 0; i < 5000; ++i) many_values += "<k>&e;</k>";
  many_values += "</g></c>\n";
  // Within the bound: 50 references of 10,000 bytes.
  std::string within = entity + "<c><g>";
  for (int i = 0; i < 50; ++i) within += "<k>&e;</k>";
  within += "</g></c>\n";
  root.add("one.xml", one_value);
  root.add("many.xml", many_values);
  root.add("within.xml", within);
  ASSERT_LT(one_value.size(), 30000u);  // 50 MB if expanded
  for (const char *cfg : {"one.xml", "many.xml"}) {
    SCOPED_TRACE(cfg);
    Listing l;
    EXPECT_EQ(-1, kd_foreachcfg(cfg, nullptr, record, &l));
    // No entry at all, not even the first values that would still fit: the total is settled before
    // the callback is first called.
    EXPECT_TRUE(l.entries.empty());
  }
  Listing l;
  EXPECT_EQ(0, kd_foreachcfg("within.xml", nullptr, record, &l));
  ASSERT_EQ(50u, l.entries.size());
  EXPECT_EQ(50u, l.entries.back().key_nth);
  EXPECT_EQ(std::string(10000, 'x'), *l.entries.back().value);
}

}  // namespace
