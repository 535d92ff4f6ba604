// The lookups on small documents that each show one rule of the walk: how
// keys match, what the value text of an element is, which of several
// candidates wins, the reverse search's corner cases, and the messages of
// every lookup when the document's structure is wrong.  Every document is
// held by its own forked child.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "kdconf.h"
#include "prodspec/prodspec.h"
#include "prodspec/prodspec_harness.h"
#include "support/test_support.h"

using kdtest::check_in_child;
using kdtest::Probe;
using kdtest::take;

namespace {

// Prints in decimal, so a card type that a document writes as "11", which is hexadecimal, appears
// as 17 in an expected result.
std::string num(int v) { return std::to_string(v); }

// Goes through the name without leading underscores, yet the messages expected below carry the
// name with them, because the inner function does the printing. An absent result is compared as
// the text "<null>".
std::string series(int a, int b, int c, int d, const char *name) {
  return take(kdconf_card_serid_level_char(a, b, c, d, name));
}

// `type` is the number itself, while the documents write types in hexadecimal: a card with
// type="1a" is asked for as 26.
std::string card(int a, int b, int c, int d, int type, const char *name) {
  return take(kdconf_card_type_level_char(a, b, c, d, type, name));
}

std::string by_name(const char *name) {
  int a = 9, b = 9, c = 9, d = 9, type = 9;
  int rc = __kdconf_card_idx_by_name(name, &a, &b, &c, &d, &type);
  return num(rc) + " " + num(a) + "." + num(b) + "." + num(c) + "." + num(d) + "/" + num(type);
}

// Compared with the printed output byte for byte, spelling and newline included, so it has to
// change together with the message in the library.
const char kNoSerial[] = "__kdconf_card_serid_level_char: Could not find matched serail id item\n";

const char kKeysAndValues[] = R"(<?xml version="1.0"?>
<prodspec>
  <serinfo>
    <serial id="01.2.3.4"><v>leading zero</v></serial>
    <serial id="1.2.3.4 "><v>trailing blank</v></serial>
    <serial id="1.2.3.4">
      <v>first</v>
      <v>second</v>
      <indented>
    line
  </indented>
      <mixed>ab<b>inner</b>cd</mixed>
      <refs>a&amp;b<![CDATA[<c>]]>&#65;</refs>
      <only_child><b>x</b></only_child>
      <commented><!-- nothing --></commented>
      <empty/>
      <card type="1a"><t>lower</t><blank></blank></card>
    </serial>
    <serial id="1.2.3.4"><v>duplicate serial</v></serial>
    <serial id="2.0.0.1"><card type="1A"><t>upper</t></card></serial>
    <serial id="2.0.0.2"><card type="0x1a"><t>prefix</t></card></serial>
    <serial id="2.0.0.3"><card type=" 1a"><t>leading blank</t></card></serial>
    <serial id="2.0.0.4"><card type=""><t>empty type</t></card></serial>
    <serial id="2.0.0.5"><card type="zz"><t>no digits</t></card></serial>
    <serial id="2.0.0.6"><card type="1g"><t>stops at g</t></card></serial>
    <serial id="2.0.0.7"><card type="ffffffff"><t>all ones</t></card></serial>
    <serial id="2.0.0.8"><card type="-1a"><t>negative</t></card></serial>
    <serial id="2.0.0.9"><card type="100000001"><t>low 32 bits</t></card></serial>
    <serial id="3.0.0.1">
      <card><t>no type</t></card>
      <card type="5"><u>first of type</u></card>
      <card type="5"><t>second of type</t></card>
      <notcard type="6"><t>not a card</t></notcard>
    </serial>
    <serial id="-2147483648.-2147483648.-2147483648.-2147483648"><v>widest id</v></serial>
    <serial><v>no id</v></serial>
  </serinfo>
  <serinfo>
    <serial id="9.9.9.9"><v>second section</v></serial>
  </serinfo>
</prodspec>
)";

TEST(Lookups, SerialIdsMatchTheirTextExactly) {
  check_in_child(
      kKeysAndValues,
      {
          {"first of two serials with the id, leading zero and blank skipped",
           [] { return series(1, 2, 3, 4, "v"); }, "first", ""},
          {"negative numbers, widest id",
           [] { return series(INT_MIN, INT_MIN, INT_MIN, INT_MIN, "v"); }, "widest id", ""},
          {"only the first serinfo is read", [] { return series(9, 9, 9, 9, "v"); }, "<null>",
           kNoSerial},
          {"the card level reports the same miss", [] { return card(9, 9, 9, 9, 1, "v"); },
           "<null>", "__kdconf_card_type_level_char: Could not find matched serail id item\n"},
          {"element missing in the serial", [] { return series(1, 2, 3, 4, "w"); }, "<null>",
           "__kdconf_card_serid_level_char: Could not find w item\n"},
      });
}

// A value is made of the text directly inside the element, with references resolved and CDATA
// joined in; text of child elements is left out, so <mixed> gives "abcd" without "inner". An
// element that exists but has no such text gives a null result and no message. At the series level
// the message is therefore what tells an absent element from an empty one.
TEST(Lookups, ValueTextIsTakenVerbatim) {
  check_in_child(
      kKeysAndValues,
      {
          {"own line with indentation", [] { return series(1, 2, 3, 4, "indented"); },
           "\n    line\n  ", ""},
          {"outer texts joined, child skipped", [] { return series(1, 2, 3, 4, "mixed"); }, "abcd",
           ""},
          {"references and CDATA", [] { return series(1, 2, 3, 4, "refs"); }, "a&b<c>A", ""},
          {"only a child element: no value", [] { return series(1, 2, 3, 4, "only_child"); },
           "<null>", ""},
          {"only a comment: no value", [] { return series(1, 2, 3, 4, "commented"); }, "<null>",
           ""},
          {"empty element, series", [] { return series(1, 2, 3, 4, "empty"); }, "<null>", ""},
          {"empty element, card", [] { return card(1, 2, 3, 4, 26, "blank"); }, "<null>", ""},
      });
}

// Entity expansion in values and in the attributes that keys are matched
// against stops at its bound (1,000,000 bytes for a document this small)
// with the lookup's failure result; ordinary references still expand.
std::string expansion_document() {
  // Each reference takes 3 bytes in the document and stands for 5000, so 10000 of them are 30000
  // bytes of source that would expand to 50000000, fifty times the bound. The document itself
  // stays small, which keeps the bound at its value for small documents.
  std::string many;
  for (int i = 0; i < 10000; ++i) many += "&e;";
  return "<!DOCTYPE prodspec [<!ENTITY e \"" + std::string(5000, 'x') +
         "\"><!ENTITY one \"1\">]>\n<prodspec><serinfo>\n"
         "<serial id=\"1.0.0.&one;\"><projectid>&one;&one;</projectid><huge>" +
         many +
         "</huge></serial>\n"
         "<serial id=\"" +
         many +
         "\"><projectid>3</projectid></serial>\n"
         "<serial id=\"1.0.0.2\"><projectid>2</projectid></serial>\n"
         "</serinfo></prodspec>\n";
}

// The third probe fixes a choice: an id that cannot be expanded ends the lookup with a failure,
// although a serial that matches follows. It is not treated as a mere mismatch and skipped.
TEST(Lookups, EntityExpansionIsBounded) {
  // The message carries the label of the text reader, not of the lookup. It is the whole expected
  // output, so the lookup must not add a "Could not find" line after such a failure.
  const std::string bound = "node_text: expanded text exceeds 1000000 bytes\n";
  check_in_child(
      expansion_document(),
      {
          {"references in the id and the value", [] { return series(1, 0, 0, 1, "projectid"); },
           "11", ""},
          {"a value past the bound", [] { return series(1, 0, 0, 1, "huge"); }, "<null>", bound},
          {"an id past the bound on the way", [] { return series(1, 0, 0, 2, "projectid"); },
           "<null>", bound},
      });
}

// Types are compared by value, unlike serial ids, so several spellings reach the same card.
// Reading stops at the first character that is no hexadecimal digit ("1g" is 1), and text without
// digits is 0. The result is cut to 32 bits: ffffffff becomes -1, and 100000001, which is 2^32 +
// 1, becomes 1.
TEST(Lookups, CardTypesReadAsHexadecimal) {
  check_in_child(
      kKeysAndValues,
      {
          {"1a", [] { return card(1, 2, 3, 4, 26, "t"); }, "lower", ""},
          {"1A", [] { return card(2, 0, 0, 1, 26, "t"); }, "upper", ""},
          {"0x1a", [] { return card(2, 0, 0, 2, 26, "t"); }, "prefix", ""},
          {"' 1a'", [] { return card(2, 0, 0, 3, 26, "t"); }, "leading blank", ""},
          {"empty type is 0", [] { return card(2, 0, 0, 4, 0, "t"); }, "empty type", ""},
          {"no digits is 0", [] { return card(2, 0, 0, 5, 0, "t"); }, "no digits", ""},
          {"1g is 1", [] { return card(2, 0, 0, 6, 1, "t"); }, "stops at g", ""},
          {"ffffffff is -1", [] { return card(2, 0, 0, 7, -1, "t"); }, "all ones", ""},
          {"-1a is -26", [] { return card(2, 0, 0, 8, -26, "t"); }, "negative", ""},
          {"low 32 bits", [] { return card(2, 0, 0, 9, 1, "t"); }, "low 32 bits", ""},
          {"type absent: silent", [] { return card(2, 0, 0, 1, 27, "t"); }, "<null>", ""},
          {"a card without type is never chosen", [] { return card(3, 0, 0, 1, 0, "t"); }, "<null>",
           ""},
          {"first card of a type decides, silently", [] { return card(3, 0, 0, 1, 5, "t"); },
           "<null>", ""},
          {"first card of a type", [] { return card(3, 0, 0, 1, 5, "u"); }, "first of type", ""},
          {"only elements named card", [] { return card(3, 0, 0, 1, 6, "t"); }, "<null>", ""},
      });
}

// "orphan" and "twin" each appear twice, with different types, so the printed type tells which
// card was taken. The serials with malformed ids each hold one card whose name occurs nowhere
// else, which leads the search to exactly that id.
const char kNames[] = R"(<prodspec><serinfo>
  <serial><card type="1"><name>orphan</name></card></serial>
  <serial id="1.2.3"><card type="7"><name>short</name></card></serial>
  <serial id=""><card type="8"><name>empty id</name></card></serial>
  <serial id="01.02.3.4"><card type="9"><name>zeros</name></card></serial>
  <serial id="1.2.3.4x"><card type="a"><name>trailing</name></card></serial>
  <serial id="5.6.7.8">
    <card type="b"><name>other</name><name>second</name></card>
    <card type="c"><name> padded </name></card>
    <card><name>typeless</name></card>
    <card type="d"><name>twin</name></card>
    <card type="e"><name><!-- none --></name></card>
    <nocard type="f"><name>not a card</name></nocard>
  </serial>
  <serial id="5.6.7.9">
    <card type="10"><name>twin</name></card>
    <card type="11"><name>orphan</name></card>
  </serial>
</serinfo></prodspec>
)";

// The name is put in unchanged, so an empty one gives "name: ." with nothing between the blank and
// the full stop.
std::string not_found(const std::string &name) {
  return "__kdconf_card_idx_by_name: Could not find matched name: " + name + ".\n";
}

TEST(Lookups, ReverseSearch) {
  // The number appended is what sscanf returned: 3 for "1.2.3", and -1 for an empty id, where the
  // input ends before the first conversion.
  const std::string sscanf_failed = "__kdconf_card_idx_by_name: sscanf failed, return ";
  // The type is stored before the id is scanned, so a malformed id returns -1 with the type, and
  // any numbers already read, overwritten. That failure ends the search, with no not-found message
  // after it. When no name matches, the five outputs keep their values. A name holding just a
  // comment has no text at all, which is why even the empty string does not match it.
  check_in_child(
      kNames,
      {
          {"a serial without id is never searched", [] { return by_name("orphan"); },
           "0 5.6.7.9/17", ""},
          {"first in document order", [] { return by_name("twin"); }, "0 5.6.7.8/13", ""},
          {"three numbers: type and three stored", [] { return by_name("short"); }, "-1 1.2.3.9/7",
           sscanf_failed + "3\n"},
          {"empty id", [] { return by_name("empty id"); }, "-1 9.9.9.9/8", sscanf_failed + "-1\n"},
          {"leading zeros read as numbers", [] { return by_name("zeros"); }, "0 1.2.3.4/9", ""},
          {"text after the fourth number", [] { return by_name("trailing"); }, "0 1.2.3.4/10", ""},
          {"only the first name of a card", [] { return by_name("second"); }, "-1 9.9.9.9/9",
           not_found("second")},
          {"names compare exactly", [] { return by_name("padded"); }, "-1 9.9.9.9/9",
           not_found("padded")},
          {"surrounding blanks kept", [] { return by_name(" padded "); }, "0 5.6.7.8/12", ""},
          {"a card without type is skipped", [] { return by_name("typeless"); }, "-1 9.9.9.9/9",
           not_found("typeless")},
          {"only cards", [] { return by_name("not a card"); }, "-1 9.9.9.9/9",
           not_found("not a card")},
          {"a name without text matches nothing", [] { return by_name(""); }, "-1 9.9.9.9/9",
           not_found("")},
      });
}

// <w> occurs at several levels and in both copies of set 2, each time with a text that says where
// it stands, so a wrong choice shows up in the result. Set 1 has no text of its own, which the
// last probe of the test relies on.
const char kLangs[] = R"(<prodspec><prodinfo>
  <ser0 id="1"><lang type="en"><w>one</w></lang></ser0>
  <ser0 id="2">
    <lang><w>no type</w></lang>
    <lang type="en"><x>first en</x></lang>
    <lang type="en"><w>second en</w></lang>
    <w>set level</w>
  </ser0>
  <ser0 id="2"><w>duplicate set</w></ser0>
</prodinfo>
<oidtree><oidpre id="a">first a</oidpre><oidpre id="a">second a</oidpre><oidpre>no id</oidpre></oidtree>
<global><g>1</g><g>2</g></global>
</prodspec>)";

// Selection goes by key alone and comes before the look inside. Asking set 2 for "w" in "en"
// settles on the first such <lang>, which has just <x>, and gives null instead of "second en".
// Without a language, the direct child <w> is taken, although the ones inside <lang> come earlier
// in the document.
TEST(Lookups, FirstMatchWinsInSetsAndTables) {
  // The two general lookups word a missing section differently, "item" for a plain value and
  // "entry" for a keyed one. An entry that is found but has no text prints nothing.
  check_in_child(
      kLangs,
      {
          {"first language of the type decides",
           [] { return take(kdconf_card_prodinfo_lang_char(2, "en", "w")); }, "<null>", ""},
          {"first language of the type",
           [] { return take(kdconf_card_prodinfo_lang_char(2, "en", "x")); }, "first en", ""},
          {"first set of the number", [] { return take(kdconf_card_prodinfo_char(2, "w")); },
           "set level", ""},
          {"first entry of the id", [] { return take(kdconf_card_oidpre_byid("a")); }, "first a",
           ""},
          {"first value of the name", [] { return take(kdconf_card_global_char("g")); }, "1", ""},
          {"any section, any element",
           [] { return take(kdconf_card_public_char("oidtree", "oidpre")); }, "first a", ""},
          {"section absent", [] { return take(kdconf_card_public_char("nosuch", "g")); }, "<null>",
           "__kdconf_card_public_char: Could not find nosuch item\n"},
          {"keyed entry, section absent",
           [] { return take(kdconf_card_public_prop_char("nosuch", "e", "id", "v")); }, "<null>",
           "__kdconf_card_public_prop_char: Could not find entry nosuch\n"},
          {"keyed entry without value text: silent",
           [] { return take(kdconf_card_public_prop_char("prodinfo", "ser0", "id", "1")); },
           "<null>", ""},
      });
}

// Keys that an element has through its DTD: the default an attribute
// declaration gives counts as the attribute's text, as xmlGetProp reads it,
// and an explicit attribute still wins over it.
const char kDefaults[] = R"(<!DOCTYPE prodspec [
  <!ATTLIST serial id CDATA "5.5.5.5">
  <!ATTLIST card type CDATA "1f">
  <!ATTLIST oidpre id CDATA "dflt">
]>
<prodspec>
  <serinfo>
    <serial><v>default id</v><card><name>default type</name><oid>31</oid></card></serial>
    <serial id="1.2.3.4"><v>explicit</v></serial>
  </serinfo>
  <oidtree><oidpre>default entry</oidpre></oidtree>
</prodspec>)";

TEST(Lookups, KeysFromAttributeDefaults) {
  check_in_child(
      kDefaults,
      {
          {"serial by its default id", [] { return series(5, 5, 5, 5, "v"); }, "default id", ""},
          {"explicit id", [] { return series(1, 2, 3, 4, "v"); }, "explicit", ""},
          {"card by its default type", [] { return card(5, 5, 5, 5, 0x1f, "oid"); }, "31", ""},
          {"reverse search reads both defaults", [] { return by_name("default type"); },
           "0 5.5.5.5/31", ""},
          {"table entry by its default id", [] { return take(kdconf_card_oidpre_byid("dflt")); },
           "default entry", ""},
      });
}

// Every lookup's label on the messages of the prelude.
std::vector<Probe> all_seven(const std::string &message) {
  // `message` brings its own newline; the label and the colon are put before it.
  auto line = [&](const char *label) { return std::string(label) + ": " + message; };
  // The arguments are arbitrary, because these probes are for documents on which a lookup fails
  // before it compares any key. The reverse search must then leave its outputs at 9.
  return {
      {"series", [] { return series(1, 2, 3, 4, "v"); }, "<null>",
       line("__kdconf_card_serid_level_char")},
      {"card", [] { return card(1, 2, 3, 4, 1, "v"); }, "<null>",
       line("__kdconf_card_type_level_char")},
      {"set per language", [] { return take(kdconf_card_prodinfo_lang_char(1, "en", "v")); },
       "<null>", line("__kdconf_card_prodinfo_lang_char")},
      {"section value", [] { return take(kdconf_card_public_char("global", "v")); }, "<null>",
       line("__kdconf_card_public_char")},
      {"keyed entry",
       [] { return take(kdconf_card_public_prop_char("oidtree", "oidpre", "id", "v")); }, "<null>",
       line("__kdconf_card_public_prop_char")},
      {"set", [] { return take(kdconf_card_prodinfo_char(1, "v")); }, "<null>",
       line("__kdconf_card_prodinfo_char")},
      {"reverse search", [] { return by_name("v"); }, "-1 9.9.9.9/9",
       line("__kdconf_card_idx_by_name")},
  };
}

TEST(Lookups, RootElementOtherThanProdspec) {
  // The document does have <serinfo> and <prodinfo>, so expecting the message about the root shows
  // that its name is checked before any section is searched.
  std::vector<Probe> probes = all_seven("Could not find prodspec item\n");
  // The document stays held: a good file written now is never read.
  probes.push_back({"replace the file",
                    [] {
                      // The path is taken from the environment when the probe runs, not when the
                      // list is built. The probe stands last, so the seven before it run with the
                      // first file still in place.
                      kdtest::write_file(
                          std::string(std::getenv("KD_CFG_ROOT")) + "/prodspec/prodspec.xml",
                          "<prodspec><global><v>x</v></global></prodspec>");
                      // The new file would answer "x" here, so the null result and the repeated
                      // root message show that the answer still comes from the document held
                      // before.
                      return take(kdconf_card_global_char("v"));
                    },
                    "<null>", "__kdconf_card_public_char: Could not find prodspec item\n"});
  check_in_child("<spec><serinfo/><prodinfo/></spec>", probes);
}

// The root is right here, so each lookup gets as far as its own section and names it. The wording
// varies by function: the set lookup ends its message at "prodinfo", the one per language adds
// "item". That is why the messages are spelled out instead of built by all_seven.
TEST(Lookups, MissingSections) {
  // The compatibility check returns 1 even with its table missing, and the message shows that it
  // still consults the table when both arguments are equal. A missing section is thus not passed
  // on to its caller as a failure.
  check_in_child(
      "<prodspec><other/></prodspec>",
      {
          {"series", [] { return series(1, 2, 3, 4, "v"); }, "<null>",
           "__kdconf_card_serid_level_char: Could not find serinfo item\n"},
          {"card", [] { return card(1, 2, 3, 4, 1, "v"); }, "<null>",
           "__kdconf_card_type_level_char: Could not find serinfo item\n"},
          {"reverse search", [] { return by_name("v"); }, "-1 9.9.9.9/9",
           "__kdconf_card_idx_by_name: Could not find serinfo item\n"},
          {"set per language", [] { return take(kdconf_card_prodinfo_lang_char(1, "en", "v")); },
           "<null>", "__kdconf_card_prodinfo_lang_char: Could not find prodinfo item\n"},
          {"set", [] { return take(kdconf_card_prodinfo_char(1, "v")); }, "<null>",
           "__kdconf_card_prodinfo_char: Could not find prodinfo\n"},
          {"global", [] { return take(kdconf_card_global_char("v")); }, "<null>",
           "__kdconf_card_public_char: Could not find global item\n"},
          {"oidtree", [] { return take(kdconf_card_oidpre_byid("v")); }, "<null>",
           "__kdconf_card_public_prop_char: Could not find entry oidtree\n"},
          {"compatibility without its section", [] { return num(kdconf_card_compatible(2, 2)); },
           "1", "__kdconf_card_public_prop_char: Could not find entry compatible\n"},
      });
}

}  // namespace
