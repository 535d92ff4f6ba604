// The exported accessors and lookups against one realistic product
// specification (data/fixture/prodspec/prodspec.xml): values, conversions,
// defaults, argument orders, and the diagnostics of the lookups behind them.
// The whole program shares that one held document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kdconf.h"
#include "prodspec/prodspec.h"
#include "prodspec/prodspec_harness.h"
#include "support/test_support.h"

using kdtest::Probe;
using kdtest::take;

namespace {

std::string num(int v) { return std::to_string(v); }

// "<name> <support>" as kdconf_card_descriptor leaves them.
std::string descriptor(int a, int b, int c, int d, int type) {
  // 55 is a marker no successful probe expects, so "<null> 55" shows that a failing call left
  // support alone, while a 0 or 1 shows that it was stored. The call stands in its own statement
  // so that support is read only after it has been filled.
  int support = 55;
  std::string name = take(kdconf_card_descriptor(a, b, c, d, type, &support));
  return name + " " + num(support);
}

// "<result> a.b.c.d/type" as the reverse search leaves them.
template <typename F>
std::string by_name(F search, const char *name) {
  int a = 9, b = 9, c = 9, d = 9, type = 9;
  int rc = search(name, &a, &b, &c, &d, &type);
  // The type is printed in decimal although the probes elsewhere pass it in hexadecimal: card 0x2b
  // appears as 43, 0x1a as 26 and 0xff as 255.
  return num(rc) + " " + num(a) + "." + num(b) + "." + num(c) + "." + num(d) + "/" + num(type);
}

// Fixture for the lookups against the shared document. A probe holds a label, the call, its
// expected result as text and the diagnostics expected from it; an empty last string means the
// call must stay silent.
class Accessors : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because the root must be set before the first
  // lookup: once a document is held, a later change of KD_CFG_ROOT has no effect. The path is
  // joined by literal concatenation, so KDCONF_TEST_DATA has to be a string literal. The final 1
  // replaces a value already in the environment.
  static void SetUpTestSuite() { ::setenv("KD_CFG_ROOT", KDCONF_TEST_DATA "/fixture", 1); }
  // An override file wins over KD_CFG_ROOT, so on a machine that has one the lookups would read
  // that file and the expected values below would not apply. Skipping here, in SetUp, keeps the
  // test body from running.
  void SetUp() override {
    if (kdtest::file_exists(kdconf::kProdspecOverridePath))
      GTEST_SKIP() << "this machine has its own " << kdconf::kProdspecOverridePath;
  }
  static void check(const std::vector<Probe> &probes) {
    kdtest::expect_observed(probes, kdtest::observe(probes));
  }
};

// Expected when a card lookup finds no series with the given id. The spelling belongs to the
// expected text and has to stay equal to what the library prints. Series lookups report the same
// condition under another function name, so they cannot use this constant.
const char kNoSerial[] = "__kdconf_card_type_level_char: Could not find matched serail id item\n";

TEST_F(Accessors, SeriesValues) {
  check({
      {"projectid", [] { return num(kdconf_card_projectid(1, 2, 3, 4)); }, "7", ""},
      {"projectid of a negative id, leading zero",
       [] { return num(kdconf_card_projectid(-1, 0, 65535, 2)); }, "12", ""},
      {"specinfo string, key first",
       [] { return take(kdconf_series_specinfo_char("model", 1, 2, 3, 5)); }, "KD-7500", ""},
      {"specinfo decimal", [] { return num(kdconf_series_specinfo_int("slots", 1, 2, 3, 5)); },
       "16", ""},
      {"series absent", [] { return num(kdconf_card_projectid(1, 2, 3, 6)); }, "-1",
       "__kdconf_card_serid_level_char: Could not find matched serail id item\n"},
      {"element absent", [] { return take(kdconf_series_specinfo_char("weight", 1, 2, 3, 4)); },
       "<null>", "__kdconf_card_serid_level_char: Could not find weight item\n"},
      {"a card element is no series value",
       [] { return take(kdconf_series_specinfo_char("name", 1, 2, 3, 4)); }, "<null>",
       "__kdconf_card_serid_level_char: Could not find name item\n"},
      {"null key, string", [] { return take(kdconf_series_specinfo_char(nullptr, 1, 2, 3, 4)); },
       "<null>", ""},
      {"null key, decimal", [] { return num(kdconf_series_specinfo_int(nullptr, 1, 2, 3, 4)); },
       "-1", ""},
  });
}

// Card lookups are quieter than series lookups: only an unknown series prints a line, while an
// unknown card type or a missing element just gives null. An empty description gives null too, so
// callers cannot tell it from an absent one. The specinfo calls take the key first, then the four
// id parts, then the type; swapped arguments would still compile among the five integers, which is
// why the order is pinned here.
TEST_F(Accessors, CardStrings) {
  check({
      {"hostname of a card", [] { return take(kdconf_card_serinfo_hostname(1, 2, 3, 4, 0x1a)); },
       "kd7400", ""},
      {"description", [] { return take(kdconf_card_description(1, 2, 3, 4, 0x1a)); },
       "Main control unit, dual core", ""},
      {"description of a nameless card",
       [] { return take(kdconf_card_description(1, 2, 3, 4, 0x40)); }, "Blank panel", ""},
      {"empty description", [] { return take(kdconf_card_description(1, 2, 3, 4, 0x2b)); },
       "<null>", ""},
      {"series", [] { return take(kdconf_card_series(1, 2, 3, 5, 0x1a)); }, "KD7500", ""},
      {"ac_domain_name", [] { return take(kdconf_card_ac_domain_name(1, 2, 3, 4, 0x1a)); },
       "ac.kd7400.local", ""},
      {"element absent: silent", [] { return take(kdconf_card_series(1, 2, 3, 4, 3)); }, "<null>",
       ""},
      {"card type absent: silent", [] { return take(kdconf_card_series(1, 2, 3, 4, 0x77)); },
       "<null>", ""},
      {"series absent", [] { return take(kdconf_card_series(4, 3, 2, 1, 0x1a)); }, "<null>",
       kNoSerial},
      {"specinfo: key, serial id, type",
       [] { return take(kdconf_card_specinfo("ports", 1, 2, 3, 4, 0x2b)); }, "24", ""},
      {"specinfo_char is specinfo",
       [] { return take(kdconf_card_specinfo_char("ports", 1, 2, 3, 4, 0x2b)); }, "24", ""},
      {"specinfo_int", [] { return num(kdconf_card_specinfo_int("ports", 1, 2, 3, 4, 0x1a)); }, "4",
       ""},
      {"specinfo null key", [] { return take(kdconf_card_specinfo(nullptr, 1, 2, 3, 4, 0x2b)); },
       "<null>", ""},
      {"specinfo_char null key",
       [] { return take(kdconf_card_specinfo_char(nullptr, 1, 2, 3, 4, 0x2b)); }, "<null>", ""},
      {"specinfo_int null key",
       [] { return num(kdconf_card_specinfo_int(nullptr, 1, 2, 3, 4, 0x2b)); }, "-1", ""},
  });
}

// The oid, srvtype and velmor_product values are read as decimal up to the first character that is
// no digit: "12abc" gives 12 and "abc" gives 0, not a failure. The oui is read as hexadecimal with
// or without a prefix, so "0x1A" and "1a" both give 1 * 16 + 10 = 26. "ffffffff" comes back as -1,
// the same result as an absent element, and neither prints anything, so -1 alone does not prove
// that a value is missing.
TEST_F(Accessors, CardNumbers) {
  check({
      {"oid", [] { return num(kdconf_card_oid(1, 2, 3, 4, 0x1a)); }, "1001", ""},
      {"oid 'abc' reads 0", [] { return num(kdconf_card_oid(1, 2, 3, 4, 0x2b)); }, "0", ""},
      {"oid absent", [] { return num(kdconf_card_oid(1, 2, 3, 4, 3)); }, "-1", ""},
      {"srvtype", [] { return num(kdconf_card_srvtype(1, 2, 3, 4, 0x1a)); }, "3", ""},
      {"srvtype '12abc' reads 12", [] { return num(kdconf_card_srvtype(1, 2, 3, 4, 0x2b)); }, "12",
       ""},
      {"velmor_product", [] { return num(kdconf_card_velmor_product(1, 2, 3, 4, 0x1a)); }, "42",
       ""},
      {"velmor_product '-1'", [] { return num(kdconf_card_velmor_product(1, 2, 3, 4, 0x2b)); },
       "-1", ""},
      {"oui '0x1A'", [] { return num(kdconf_card_oui(1, 2, 3, 4, 0x1a)); }, "26", ""},
      {"oui '1a'", [] { return num(kdconf_card_oui(1, 2, 3, 4, 3)); }, "26", ""},
      {"oui 'ffffffff'", [] { return num(kdconf_card_oui(1, 2, 3, 4, 0x2b)); }, "-1", ""},
      {"oui absent", [] { return num(kdconf_card_oui(1, 2, 3, 4, 0x40)); }, "-1", ""},
      {"card type ff of a negative series",
       [] { return num(kdconf_card_oid(-1, 0, 65535, 2, 0xff)); }, "-1", ""},
      {"oid of an absent series", [] { return num(kdconf_card_oid(1, 2, 3, 7, 0x1a)); }, "-1",
       kNoSerial},
  });
}

// The support output is reduced to 0 or 1: a stored 2 gives 1, while a negative value or a missing
// element gives 0. It is written only when a name is returned. Card 0x40 exists, as its
// description shows in CardStrings, but without a name it is treated like an absent card and
// leaves the 55 in place.
TEST_F(Accessors, Descriptor) {
  check({
      {"support 1", [] { return descriptor(1, 2, 3, 4, 0x1a); }, "MCU-A 1", ""},
      {"support 0", [] { return descriptor(1, 2, 3, 4, 0x2b); }, "LC-24GE 0", ""},
      {"support 2", [] { return descriptor(1, 2, 3, 4, 3); }, "PWR-AC 1", ""},
      {"support negative", [] { return descriptor(-1, 0, 65535, 2, 0xff); }, "DT-8 0", ""},
      {"no support element", [] { return descriptor(1, 2, 3, 5, 0x2b); }, "LC-48GE 0", ""},
      {"card without name", [] { return descriptor(1, 2, 3, 4, 0x40); }, "<null> 55", ""},
      {"card absent", [] { return descriptor(1, 2, 3, 4, 0x41); }, "<null> 55", ""},
      {"series absent", [] { return descriptor(1, 1, 1, 1, 0x1a); }, "<null> 55", kNoSerial},
  });
}

// The language accessor never fails in these probes: whatever is not exactly "ENGLISH" falls back
// to "CHINESE", including lower case, a missing card and a missing series, though the last still
// prints its line. A card's oidpre takes two steps: the card's element gives an id, which is then
// looked up among the keyed entries. Card 3 stops silently at the first step, card 0x2b fails at
// the second and prints the same line as a direct lookup of an unknown id.
TEST_F(Accessors, LanguageAndOidPrefix) {
  check({
      {"ENGLISH", [] { return take(kdconf_card_lang(1, 2, 3, 4, 0x1a)); }, "ENGLISH", ""},
      {"CHINESE", [] { return take(kdconf_card_lang(1, 2, 3, 5, 0x1a)); }, "CHINESE", ""},
      {"'english' is not a language", [] { return take(kdconf_card_lang(1, 2, 3, 4, 0x2b)); },
       "CHINESE", ""},
      {"no lang element", [] { return take(kdconf_card_lang(1, 2, 3, 4, 3)); }, "CHINESE", ""},
      {"card absent", [] { return take(kdconf_card_lang(1, 2, 3, 4, 0x99)); }, "CHINESE", ""},
      {"series absent", [] { return take(kdconf_card_lang(2, 2, 3, 4, 0x1a)); }, "CHINESE",
       kNoSerial},
      {"oidpre by id", [] { return take(kdconf_card_oidpre_byid("kd7500")); },
       "1.3.6.1.4.1.64000.2", ""},
      {"oidpre id absent: names element and attribute only",
       [] { return take(kdconf_card_oidpre_byid("kd9999")); }, "<null>",
       "__kdconf_card_public_prop_char: Could not find matched item oidpre prop id\n"},
      {"oidpre byid null", [] { return take(kdconf_card_oidpre_byid(nullptr)); }, "<null>", ""},
      {"card oidpre", [] { return take(kdconf_card_oidpre(1, 2, 3, 4, 0x1a)); },
       "1.3.6.1.4.1.64000.1", ""},
      {"card oidpre naming an absent entry",
       [] { return take(kdconf_card_oidpre(1, 2, 3, 4, 0x2b)); }, "<null>",
       "__kdconf_card_public_prop_char: Could not find matched item oidpre prop id\n"},
      {"card without oidpre", [] { return take(kdconf_card_oidpre(1, 2, 3, 4, 3)); }, "<null>", ""},
  });
}

TEST_F(Accessors, GlobalsAndCompatibility) {
  // Expected when the first argument of kdconf_card_compatible has no list. The line is printed
  // even if the answer is then 1, because the fallback comparison comes after the failed lookup.
  const std::string no_list =
      "__kdconf_card_public_prop_char: Could not find matched item ser1 prop id\n";
  // Where a list exists it alone decides, so (3, 3) is 0 because 3 does not list itself. Without a
  // list the two numbers are compared: (4, 4) gives 1 and (4, 5) gives 0. List items are compared
  // as numbers, which is why a leading blank does no harm and an empty item matches 0. For the
  // globals, a stored "-1" and an absent element both return -1 and differ only in the printed
  // line.
  check({
      {"global string", [] { return take(kdconf_card_global_char("vendor")); }, "KD", ""},
      {"global decimal", [] { return num(kdconf_card_global_int("max_vlan")); }, "4094", ""},
      {"global '-1'", [] { return num(kdconf_card_global_int("boot_delay")); }, "-1", ""},
      {"global empty", [] { return take(kdconf_card_global_char("empty_value")); }, "<null>", ""},
      {"global absent", [] { return num(kdconf_card_global_int("nope")); }, "-1",
       "__kdconf_card_public_char: Could not find nope item\n"},
      {"global null, string", [] { return take(kdconf_card_global_char(nullptr)); }, "<null>", ""},
      {"global null, decimal", [] { return num(kdconf_card_global_int(nullptr)); }, "-1", ""},
      {"in list", [] { return num(kdconf_card_compatible(3, 5)); }, "1", ""},
      {"last in list", [] { return num(kdconf_card_compatible(3, 6)); }, "1", ""},
      {"not itself when a list exists", [] { return num(kdconf_card_compatible(3, 3)); }, "0", ""},
      {"item with leading blank", [] { return num(kdconf_card_compatible(7, 3)); }, "1", ""},
      {"empty item reads 0", [] { return num(kdconf_card_compatible(9, 0)); }, "1", ""},
      {"not in list", [] { return num(kdconf_card_compatible(9, 3)); }, "0", ""},
      {"no list: itself", [] { return num(kdconf_card_compatible(4, 4)); }, "1", no_list},
      {"no list: another", [] { return num(kdconf_card_compatible(4, 5)); }, "0", no_list},
  });
}

TEST_F(Accessors, ProductInformation) {
  // The first argument picks the set, and nothing is borrowed from another one: sysname exists in
  // set 0, yet asking set 1 for it gives null. A missing set and a missing element print different
  // lines. In the per-language lookup only a missing set prints; an unknown language or element is
  // silent, and "EN" does not match "en". The welcome text for "zh" is six bytes, two characters
  // of three bytes each, returned without conversion.
  check({
      {"swname", [] { return take(kdconf_card_swname(0)); }, "KDOS", ""},
      {"mfgname", [] { return take(kdconf_card_mfgname(0)); }, "KD Networks", ""},
      {"copyright", [] { return take(kdconf_card_copyright(0)); }, "Copyright (c) KD Networks", ""},
      {"sysname", [] { return take(kdconf_card_sysname(0)); }, "KD-7000 Access Platform", ""},
      {"hostname of a set", [] { return take(kdconf_card_hostname(0)); }, "KD7000", ""},
      {"vendorid", [] { return take(kdconf_card_vendorid(0)); }, "31337", ""},
      {"second set", [] { return take(kdconf_card_swname(1)); }, "KDOS-Lite", ""},
      {"element absent", [] { return take(kdconf_card_sysname(1)); }, "<null>",
       "__kdconf_card_prodinfo_char: Could not find matched item sysname\n"},
      {"set absent", [] { return take(kdconf_card_vendorid(-5)); }, "<null>",
       "__kdconf_card_prodinfo_char: Could not find matched ser0 -5\n"},
      {"any element", [] { return take(kdconf_card_prodinfo_char(1, "mfgname")); },
       "KD Networks OEM", ""},
      {"null name", [] { return take(kdconf_card_prodinfo_char(0, nullptr)); }, "<null>", ""},
      {"per language", [] { return take(kdconf_card_prodinfo_lang_char(0, "en", "support_site")); },
       "support.kd.local", ""},
      {"per language, UTF-8 verbatim",
       [] { return take(kdconf_card_prodinfo_lang_char(0, "zh", "welcome")); },
       "\xe6\xac\xa2\xe8\xbf\x8e", ""},
      {"second set per language",
       [] { return take(kdconf_card_prodinfo_lang_char(1, "en", "welcome")); }, "Hello", ""},
      {"language compared exactly",
       [] { return take(kdconf_card_prodinfo_lang_char(0, "EN", "welcome")); }, "<null>", ""},
      {"no such element in the language",
       [] { return take(kdconf_card_prodinfo_lang_char(1, "en", "x")); }, "<null>", ""},
      {"language of an absent set",
       [] { return take(kdconf_card_prodinfo_lang_char(2, "en", "welcome")); }, "<null>",
       "__kdconf_card_prodinfo_lang_char: Could not find matched serail id item\n"},
      {"null language", [] { return take(kdconf_card_prodinfo_lang_char(0, nullptr, "welcome")); },
       "<null>", ""},
      {"null name per language",
       [] { return take(kdconf_card_prodinfo_lang_char(0, "en", nullptr)); }, "<null>", ""},
  });
}

TEST_F(Accessors, ReverseSearch) {
  // Both the locked and the unlocked search must print this same line, with the same function name
  // in it, so one string serves both probes.
  const std::string no_name = "__kdconf_card_idx_by_name: Could not find matched name: NOPE.\n";
  // The locked and the unlocked search must agree in result, outputs and diagnostics. When a name
  // occurs more than once the first card in the document wins, so reordering cards in the fixture
  // can change the answer for "MCU-A". Failures leave the five outputs untouched.
  check({
      {"locked", [] { return by_name(kdconf_card_idx_by_name, "LC-48GE"); }, "0 1.2.3.5/43", ""},
      {"unlocked", [] { return by_name(__kdconf_card_idx_by_name, "LC-48GE"); }, "0 1.2.3.5/43",
       ""},
      {"negative series, type ff", [] { return by_name(kdconf_card_idx_by_name, "DT-8"); },
       "0 -1.0.65535.2/255", ""},
      {"first in document order", [] { return by_name(kdconf_card_idx_by_name, "MCU-A"); },
       "0 1.2.3.4/26", ""},
      {"absent, locked", [] { return by_name(kdconf_card_idx_by_name, "NOPE"); }, "-1 9.9.9.9/9",
       no_name},
      {"absent, unlocked", [] { return by_name(__kdconf_card_idx_by_name, "NOPE"); },
       "-1 9.9.9.9/9", no_name},
      {"null name", [] { return by_name(kdconf_card_idx_by_name, nullptr); }, "-1 9.9.9.9/9", ""},
      {"null name, unlocked", [] { return by_name(__kdconf_card_idx_by_name, nullptr); },
       "-1 9.9.9.9/9", ""},
      {"null pointer",
       [] {
         // "MCU-A" does exist, so the -1 from each call comes from its null output pointer alone.
         // The first call lacks the last id part and the second the type. The trailing "99" is a
         // and type still holding their marker, which shows that a call with one bad pointer does
         // not store into the others.
         int a = 9, b = 9, c = 9, d = 9, type = 9;
         int rc = kdconf_card_idx_by_name("MCU-A", &a, &b, &c, nullptr, &type);
         int rc2 = __kdconf_card_idx_by_name("MCU-A", &a, &b, &c, &d, nullptr);
         return num(rc) + num(rc2) + " " + num(a) + num(type);
       },
       "-1-1 99", ""},
  });
}

}  // namespace
