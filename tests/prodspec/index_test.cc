// The index of the held document against the walks of the document's child
// lists, which answer the lookups that the index does not: every lookup,
// run on the same document once with the index and once walking the
// document without it, must give the same result and print the same
// diagnostics.  The documents are small ones written to hit the odd corners
// (duplicates, keys missing or written oddly, non-element children of the
// searched names, entities, attribute defaults of a DTD, names that cannot
// be read in place) and many generated from those pieces at random.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/owners.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "prodspec/index.h"
#include "prodspec/prodspec.h"
#include "prodspec/prodspec_harness.h"
#include "support/test_support.h"

using kdtest::take;

namespace {

// What the lookups are asked, taken from the document (so that they reach
// every level) and extended by values that match nothing.
struct Arguments {
  std::set<std::vector<int>> serials;
  std::set<int> types;
  std::set<int> sets;
  std::set<std::string> ids;  // oidpre / ser1 / ser0 / serial ids as text
  std::set<std::string> langs;
  std::set<std::string> names;  // card names and other texts
};

std::string attr_of(xmlNodePtr node, const char *name) {
  kdconf::XmlString v(xmlGetProp(node, BAD_CAST name));
  return v ? reinterpret_cast<const char *>(v.get()) : "";
}

void collect(xmlNodePtr parent, Arguments &args, int depth) {
  if (depth > 4) return;
  for (xmlNodePtr n = parent->children; n; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    for (const char *attr : {"id", "type"}) {
      if (!xmlHasProp(n, BAD_CAST attr)) continue;
      std::string text = attr_of(n, attr);
      args.ids.insert(text);
      args.langs.insert(text);
      int v[4] = {0, 0, 0, 0};
      if (std::sscanf(text.c_str(), "%d.%d.%d.%d", &v[0], &v[1], &v[2], &v[3]) > 0)
        args.serials.insert({v[0], v[1], v[2], v[3]});
      args.types.insert(kdconf::hex_value(BAD_CAST text.c_str()));
      args.sets.insert(kdconf::decimal_value(text.c_str()));
    }
    // The text with and without descendants, and the first piece of it.
    kdconf::XmlString all(xmlNodeGetContent(n));
    kdconf::XmlString own(xmlNodeListGetString(n->doc, n->children, 1));
    for (const xmlChar *text :
         {all.get(), own.get(), n->children ? n->children->content : nullptr}) {
      if (text && xmlStrlen(text) < 40) args.names.insert(reinterpret_cast<const char *>(text));
    }
    collect(n, args, depth + 1);
  }
}

Arguments arguments_of(xmlDocPtr doc) {
  Arguments args;
  if (xmlNodePtr root = xmlDocGetRootElement(doc)) collect(root, args, 0);
  args.serials.insert({1, 2, 3, 4});
  args.serials.insert({-7, 0, 0, 0});
  args.types.insert(0);
  args.types.insert(26);
  args.types.insert(-1);
  args.sets.insert(1);
  args.ids.insert("no-such-id");
  args.names.insert("");
  args.names.insert("LC-1");
  return args;
}

const char *const kValueNames[] = {"v", "name", "oid", "card"};

// Every lookup on the held document, each as a line naming the call, the
// diagnostics it printed and a line with its result.
std::vector<std::string> transcript(const Arguments &args) {
  kdtest::ScopedEnv debug("KDCONF_DEBUG", "");
  kdtest::StdoutCapture capture;
  auto record = [&](const std::string &what, const auto &call) {
    std::printf("@ %s\n", what.c_str());
    std::string result = call();
    std::printf("= %s\n", result.c_str());
  };
  for (const std::vector<int> &s : args.serials) {
    std::string id = std::to_string(s[0]) + "." + std::to_string(s[1]) + "." +
                     std::to_string(s[2]) + "." + std::to_string(s[3]);
    for (const char *name : kValueNames) {
      record("series " + id + " " + name,
             [&] { return take(kdconf_card_serid_level_char(s[0], s[1], s[2], s[3], name)); });
      for (int type : args.types) {
        record("card " + id + "/" + std::to_string(type) + " " + name, [&] {
          return take(kdconf_card_type_level_char(s[0], s[1], s[2], s[3], type, name));
        });
      }
    }
  }
  for (int set : args.sets) {
    record("set " + std::to_string(set), [&] { return take(kdconf_card_prodinfo_char(set, "v")); });
    for (const std::string &lang : args.langs) {
      record("lang " + std::to_string(set) + " " + lang,
             [&] { return take(kdconf_card_prodinfo_lang_char(set, lang.c_str(), "v")); });
    }
  }
  const char *const kTables[][3] = {{"oidtree", "oidpre", "id"},   {"compatible", "ser1", "id"},
                                    {"serinfo", "serial", "id"},   {"prodinfo", "ser0", "id"},
                                    {"oidtree", "oidpre", "type"}, {"global", "oidpre", "id"}};
  for (const auto &t : kTables) {
    for (const std::string &id : args.ids) {
      record(std::string("entry ") + t[0] + "/" + t[1] + "@" + t[2] + "=" + id,
             [&] { return take(kdconf_card_public_prop_char(t[0], t[1], t[2], id.c_str())); });
    }
  }
  for (const std::string &name : args.names) {
    for (bool locked : {true, false}) {
      record(std::string(locked ? "by name " : "by name, unlocked ") + name, [&] {
        int v[5] = {9, 9, 9, 9, 9};
        int rc = locked
                     ? kdconf_card_idx_by_name(name.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4])
                     : __kdconf_card_idx_by_name(name.c_str(), &v[0], &v[1], &v[2], &v[3], &v[4]);
        std::string r = std::to_string(rc);
        for (int x : v) r += " " + std::to_string(x);
        return r;
      });
    }
  }
  return kdtest::lines_of(capture.take());
}

// The transcript of the document `xml` held with or without its index;
// `had_index` tells whether the index was built.
std::vector<std::string> run(const std::string &xml, bool indexed, bool &had_index) {
  had_index = false;
  xmlDocPtr doc =
      kdconf::xml_doc_from_bytes(xml.data(), xml.size(), "/kd_cfg/prodspec/prodspec.xml");
  if (!doc) return {"unparsable"};
  Arguments args = arguments_of(doc);
  {
    kdconf::MutexHold hold(kdconf::prodspec_lk);
    kdconf::prodspec_hold(doc, indexed);
    had_index = kdconf::held_index() != nullptr;
  }
  std::vector<std::string> out = transcript(args);
  kdconf::MutexHold hold(kdconf::prodspec_lk);
  kdconf::prodspec_forget_for_testing();
  return out;
}

// Compares the two runs of `xml`, naming the first call that differs.
void expect_same(const std::string &xml) {
  bool indexed = false, walked = true;
  std::vector<std::string> with_index = run(xml, true, indexed);
  std::vector<std::string> without = run(xml, false, walked);
  ASSERT_NE(std::vector<std::string>{"unparsable"}, with_index) << xml;
  EXPECT_FALSE(walked) << xml;
  ASSERT_EQ(with_index.size(), without.size()) << xml;
  for (std::size_t i = 0; i < with_index.size(); ++i) {
    ASSERT_EQ(with_index[i], without[i]) << "document:\n" << xml;
  }
  // A document whose root is "prodspec" has an index (else the comparison
  // would be of the walk with itself).
  xmlDocPtr doc =
      kdconf::xml_doc_from_bytes(xml.data(), xml.size(), "/kd_cfg/prodspec/prodspec.xml");
  if (!doc) return;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  bool prodspec = root && xmlStrcmp(root->name, BAD_CAST "prodspec") == 0;
  xmlFreeDoc(doc);
  EXPECT_EQ(prodspec, indexed) << xml;
}

const char *const kDocuments[] = {
    // Keys written every way a key can be written, duplicates, keyless
    // elements, other names, a second section of a name.
    R"(<prodspec>
  <serinfo>
    <?serial id="1.2.3.4"?>
    <serial id="01.2.3.4"><v>leading zero</v><card type="1"><name>LC-1</name></card></serial>
    <serial id="1.2.3.4 "><v>trailing blank</v></serial>
    <Serial id="1.2.3.4"><v>other case</v></Serial>
    <serial><v>no id</v><card type="1"><name>LC-1</name></card></serial>
    <serial id="1.2.3.4">
      <v>first</v><v>second</v>
      <card><name>typeless</name><oid>0</oid></card>
      <card type=" 1a"><oid>26</oid><name>LC-2</name><name>LC-3</name></card>
      <card type="0x1A"><oid>26 again</oid><name>LC-2</name></card>
      <card type="1g"><name> LC-1 </name></card>
      <card type="ffffffff"><name><!-- none --></name></card>
      <card type=""><name>a<b>x</b>b</name></card>
      <card type="zz"><name><![CDATA[LC-4]]></name></card>
      <card type="100000001"><name>LC-&#52;</name></card>
      <notcard type="5"><name>not a card</name></notcard>
    </serial>
    <serial id="1.2.3.4"><v>duplicate</v><card type="1a"><name>dup</name><oid>dup</oid></card></serial>
    <serial id="1.2.3"><card type="7"><name>short id</name></card></serial>
    <serial id=""><card type="8"><name>empty id</name></card></serial>
    <serial id="1.2.3.4x"><card type="9"><name>trailing</name></card></serial>
    <serial id="-2147483648.0.0.2147483647"><v>widest</v></serial>
  </serinfo>
  <serinfo><serial id="9.9.9.9"><v>second section</v><card type="1"><name>second</name></card></serial></serinfo>
  <prodinfo>
    <ser0 id="01"><v>zero</v></ser0><ser0><v>no id</v></ser0>
    <ser0 id="1"><v>one</v><lang type="en"><v>en</v></lang><lang type="en"><v>en2</v></lang></ser0>
    <ser0 id="1"><v>dup</v></ser0>
  </prodinfo>
  <oidtree><oidpre id="a">first a</oidpre><oidpre id="a">second a</oidpre><oidpre>no id</oidpre>
    <oidpre id="a ">blank</oidpre><oidpre type="a">by type</oidpre><other id="b">other</other></oidtree>
  <compatible><ser1 id="3">5,6</ser1><ser1 id="3">7</ser1></compatible>
  <global><oidpre id="a">in global</oidpre><ser1 id="3">in global</ser1></global>
</prodspec>)",
    // A DTD: entities in attributes and texts, attribute defaults that make
    // keyless elements keyed, entity references named like sections and
    // elements.
    R"(<!DOCTYPE prodspec [
  <!ENTITY e "2.3">
  <!ENTITY n "LC-1">
  <!ENTITY serial "<serial id='7.7.7.7'><card type='1'><name>in entity</name></card></serial>">
  <!ENTITY serinfo "<serial id='1.2.3.4'><v>entity section</v></serial>">
  <!ATTLIST serial id CDATA "5.5.5.5">
  <!ATTLIST card type CDATA "1f">
  <!ATTLIST oidpre id CDATA "dflt">
  <!ELEMENT serial ANY>
]>
<prodspec>
  &serinfo;
  <serinfo>
    &serial;
    <serial><v>default id</v><card><name>default type</name><oid>31</oid></card></serial>
    <serial id="1.&e;.4"><v>entity id</v><card type="&#x31;a"><name>&n;</name><oid>ref</oid></card></serial>
    <serial id="1.2.3.4"><card type="1a"><name>LC-1</name></card></serial>
  </serinfo>
  <oidtree><oidpre>default</oidpre><oidpre id="dflt">explicit</oidpre></oidtree>
</prodspec>)",
    R"(<!DOCTYPE prodspec [ <!ENTITY serinfo "<serial id='1.2.3.4'><card type='1'><name>x</name></card></serial>"> ]>
<prodspec>&serinfo;<serinfo><serial id="1.2.3.4"><card type="1"><name>y</name></card></serial></serinfo></prodspec>)",
    // A processing instruction, a comment and text before the sections.
    R"(<prodspec><?serinfo x?><!-- c --><serinfo><serial id="1.2.3.4"><card type="1"><name>x</name></card></serial></serinfo>
<?oidtree?><oidtree><oidpre id="a">a</oidpre></oidtree></prodspec>)",
    // Namespaces: attribute and element names are compared without them.
    R"(<prodspec xmlns:x="urn:x"><serinfo><serial x:id="1.2.3.4"><v>ns id</v></serial>
<x:serial id="1.2.3.4"><v>ns element</v><card x:type="1"><name>ns</name></card></x:serial></serinfo></prodspec>)",
    // Other roots, empty sections.
    "<spec><serinfo><serial id=\"1.2.3.4\"><v>x</v></serial></serinfo></spec>",
    "<prodspec/>",
    "<prodspec><serinfo/><prodinfo/><oidtree/><compatible/></prodspec>",
};

TEST(ProdspecIndex, GivesWhatTheWalkGivesOnOddDocuments) {
  for (const char *xml : kDocuments) {
    SCOPED_TRACE(xml);
    expect_same(xml);
    if (HasFatalFailure()) return;
  }
}

// A document put together at random from pieces that collide: few keys, so
// that duplicates are the rule, each written in several ways.
std::string random_document(std::mt19937 &rng) {
  auto pick = [&](const std::vector<std::string> &from) { return from[rng() % from.size()]; };
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  const std::vector<std::string> ids = {"1.2.3.4", "01.2.3.4", "1.2.3.4 ",   " 1.2.3.4",
                                        "1.2.3",   "",         "1.2.3.4x",   "&e;.3.4",
                                        "2.0.0.1", "-1.0.0.5", "&#49;.2.3.4"};
  const std::vector<std::string> types = {"1",      "1a", "0x1A",     " 1a", "",
                                          "zz",     "1g", "ffffffff", "-1a", "100000001",
                                          "&#x31;", "1A", "&t;"};
  const std::vector<std::string> names = {
      "LC-1",          "LC-2", " LC-1",    "",         "<![CDATA[LC-1]]>",
      "LC-<b>x</b>1",  "&n;",  "<!--c-->", "LC&#45;1", "LC-1<![CDATA[]]>",
      "<?name x?>LC-2"};
  const std::vector<std::string> others = {"serials", "Serial", "card", "name", "v"};
  bool dtd = chance(30);
  std::string xml;
  if (dtd) {
    xml += "<!DOCTYPE prodspec [<!ENTITY e \"1.2\"><!ENTITY n \"LC-1\"><!ENTITY t \"1a\">";
    if (chance(50)) xml += "<!ATTLIST serial id CDATA \"1.2.3.4\">";
    if (chance(50)) xml += "<!ATTLIST card type CDATA \"1a\">";
    xml +=
        "<!ENTITY serial \"<serial id='1.2.3.4'><card type='1'>"
        "<name>LC-1</name></card></serial>\">";
    xml += "]>";
  }
  xml += chance(95) ? "<prodspec>" : "<spec>";
  int sections = 1 + static_cast<int>(rng() % 3);
  for (int k = 0; k < sections; ++k) {
    if (chance(10)) xml += "<?serinfo?>";
    xml += "<serinfo>";
    int serials = static_cast<int>(rng() % 6);
    for (int s = 0; s < serials; ++s) {
      if (chance(10)) xml += "<" + pick(others) + " id=\"" + pick(ids) + "\"/>";
      if (dtd && chance(10)) xml += "&serial;";
      if (chance(8)) xml += "<?serial id=\"1.2.3.4\"?>";
      xml += chance(85) ? "<serial id=\"" + pick(ids) + "\">" : "<serial>";
      if (chance(50)) xml += "<v>s" + std::to_string(k) + "." + std::to_string(s) + "</v>";
      int cards = static_cast<int>(rng() % 5);
      for (int c = 0; c < cards; ++c) {
        xml += chance(85) ? "<card type=\"" + pick(types) + "\">" : "<card>";
        int card_names = static_cast<int>(rng() % 3);
        if (chance(20)) xml += "<!-- before -->";
        for (int n = 0; n < card_names; ++n) xml += "<name>" + pick(names) + "</name>";
        xml += "<oid>" + std::to_string(k) + "." + std::to_string(s) + "." + std::to_string(c) +
               "</oid></card>";
        if (chance(10)) xml += "<notcard type=\"1\"><name>LC-1</name></notcard>";
      }
      xml += "</serial>\n";
    }
    xml += "</serinfo>";
  }
  if (chance(70)) {
    xml += "<prodinfo>";
    for (int s = 0, n = static_cast<int>(rng() % 4); s < n; ++s) {
      xml += chance(80) ? "<ser0 id=\"" + pick({"0", "1", "01", ""}) + "\">" : "<ser0>";
      xml += "<v>set" + std::to_string(s) + "</v><lang type=\"" + pick({"en", "EN", ""}) +
             "\"><v>l" + std::to_string(s) + "</v></lang></ser0>";
    }
    xml += "</prodinfo>";
  }
  if (chance(70)) {
    xml += "<oidtree>";
    for (int s = 0, n = static_cast<int>(rng() % 4); s < n; ++s)
      xml += (chance(80) ? "<oidpre id=\"" + pick({"a", "b", "a ", ""}) + "\">" : "<oidpre>") +
             "o" + std::to_string(s) + "</oidpre>";
    xml += "</oidtree>";
  }
  if (chance(50))
    xml += "<compatible><ser1 id=\"" + pick({"3", "03", "4"}) + "\">5,6</ser1></compatible>";
  if (chance(30)) xml += "<global><oidpre id=\"a\">g</oidpre><v>1</v></global>";
  xml += xml.find("<spec>") != std::string::npos ? "</spec>" : "</prodspec>";
  if (!dtd) {
    // The entities are declared by the DTD only.
    for (auto [ref, text] :
         {std::pair<const char *, const char *>{"&e;", "1.2"}, {"&n;", "LC-1"}, {"&t;", "1a"}}) {
      for (std::size_t at; (at = xml.find(ref)) != std::string::npos;) xml.replace(at, 3, text);
    }
  }
  return xml;
}

TEST(ProdspecIndex, GivesWhatTheWalkGivesOnGeneratedDocuments) {
  std::mt19937 rng(20261225);
  for (int i = 0; i < 300; ++i) {
    std::string xml = random_document(rng);
    SCOPED_TRACE("document " + std::to_string(i));
    expect_same(xml);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
