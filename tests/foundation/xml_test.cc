// The four XML access helpers: loading, XPath node sets, and the two
// child finders, with their diagnostics; what an XML name is, and which
// references a stored value keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/owners.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "support/test_support.h"

using kdtest::ScopedEnv;
using kdtest::StdoutCapture;
using kdtest::TempDir;

namespace {

const xmlChar *X(const char *s) { return reinterpret_cast<const xmlChar *>(s); }
std::string S(const xmlChar *s) { return s ? reinterpret_cast<const char *>(s) : "(null)"; }

class XmlHelpers : public ::testing::Test {
 protected:
  // Diagnostics on for every test, so that messages can be compared.
  ScopedEnv debug_{"KDCONF_DEBUG", ""};
  TempDir dir_;

  std::string put(const std::string &name, const std::string &content) {
    std::string path = dir_ / name;
    kdtest::write_file(path, content);
    return path;
  }

  // Parses an in-memory document (no diagnostics expected).
  kdconf::XmlDoc parse(const std::string &content) {
    std::string path = put("doc.xml", content);
    StdoutCapture cap;
    kdconf::XmlDoc doc(xml_get_doc(path.c_str()));
    EXPECT_EQ(cap.take(), "");
    return doc;
  }
};

TEST_F(XmlHelpers, GetDocParsesAnExistingFile) {
  kdconf::XmlDoc doc = parse("<?xml version=\"1.0\"?>\n<root><a>1</a></root>\n");
  ASSERT_TRUE(doc);
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(S(root->name), "root");
}

TEST_F(XmlHelpers, GetDocMissingFileReportsAccessFailure) {
  std::string path = dir_ / "missing.xml";
  StdoutCapture cap;
  EXPECT_EQ(xml_get_doc(path.c_str()), nullptr);
  // One line only: the parser is never reached, so its message never comes.
  EXPECT_EQ(cap.take(), "xml_get_doc: access failed, docname " + path + "\n");
}

TEST_F(XmlHelpers, GetDocUnparsableFileReportsParseFailure) {
  struct Case {
    const char *name;
    const char *content;
  } cases[] = {
      {"empty.xml", ""},
      {"text.xml", "not xml at all"},
      {"unclosed.xml", "<root><a>1</a>"},
      {"mismatch.xml", "<root><a>1</b></root>"},
      {"two-roots.xml", "<a/><b/>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = put(c.name, c.content);
    StdoutCapture cap;
    EXPECT_EQ(xml_get_doc(path.c_str()), nullptr);
    EXPECT_EQ(cap.take(), "xml_get_doc: xmlParseFile failed, docname " + path + "\n");
  }
  // A directory exists but does not parse either.
  StdoutCapture cap;
  EXPECT_EQ(xml_get_doc(dir_.path().c_str()), nullptr);
  EXPECT_EQ(cap.take(), "xml_get_doc: xmlParseFile failed, docname " + dir_.path() + "\n");
}

TEST_F(XmlHelpers, GetDocIsSilentWhileDiagnosticsAreOff) {
  ScopedEnv off("KDCONF_DEBUG", nullptr);
  std::string bad = put("bad.xml", "<x>");
  StdoutCapture cap;
  EXPECT_EQ(xml_get_doc((dir_ / "missing").c_str()), nullptr);
  EXPECT_EQ(xml_get_doc(bad.c_str()), nullptr);
  EXPECT_EQ(cap.take(), "");
}

TEST_F(XmlHelpers, NodesetHoldsEveryMatchingNode) {
  kdconf::XmlDoc doc = parse("<r><b>1</b><c><b>2</b></c><d/></r>");
  ASSERT_TRUE(doc);
  StdoutCapture cap;
  kdconf::XPathObject all(xml_get_nodeset(doc.get(), X("//b")));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->nodesetval->nodeNr, 2);
  for (int i = 0; i < 2; ++i) {
    kdconf::XmlString text;
    ASSERT_TRUE(kdconf::node_text(doc.get(), all->nodesetval->nodeTab[i], 1000, text));
    EXPECT_EQ(S(text.get()), std::to_string(i + 1));
  }

  kdconf::XPathObject one(xml_get_nodeset(doc.get(), X("/r/d")));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->nodesetval->nodeNr, 1);
  EXPECT_EQ(cap.take(), "");
}

TEST_F(XmlHelpers, NodesetWithoutNodesIsNullAndReported) {
  kdconf::XmlDoc doc = parse("<r><b>1</b><n>7</n></r>");
  ASSERT_TRUE(doc);
  // No match, and results that are numbers, strings or booleans: none
  // carries a node set.  (Leaks of the freed object show under ASan.)
  const char *exprs[] = {"//nothing", "/r/b/x", "count(//b)", "1 + 2",   "string(/r/b)",
                         "'text'",    "true()", "false()",    "/r/n = 7"};
  for (const char *expr : exprs) {
    SCOPED_TRACE(expr);
    StdoutCapture cap;
    EXPECT_EQ(xml_get_nodeset(doc.get(), X(expr)), nullptr);
    EXPECT_EQ(cap.take(), "xml_get_nodeset: xmlXPathNodeSetIsEmpty return success\n");
  }
}

TEST_F(XmlHelpers, NodesetInvalidExpressionIsReported) {
  kdconf::XmlDoc doc = parse("<r><b>1</b></r>");
  ASSERT_TRUE(doc);
  for (const char *expr : {"//", "", "//b[", "r)", "/r/@", "unknown-fn()"}) {
    SCOPED_TRACE(expr);
    StdoutCapture cap;
    EXPECT_EQ(xml_get_nodeset(doc.get(), X(expr)), nullptr);
    EXPECT_EQ(cap.take(), "xml_get_nodeset: xmlXPathEvalExpression failed\n");
  }
}

// Children of <r>: text, <k id="1">, comment, <k id="2">, PI "pi", <k>,
// <other>, CDATA, <k id="1">, <K id="9">.  Each <k> has a child <g>.
constexpr const char *kFinderDoc =
    "<r>lead<k id=\"1\" n=\"first\"><g id=\"1\"/><deep/></k><!--note--><k id=\"2\" n=\"second\"/>"
    "<?pi data?><k n=\"bare\"/><other id=\"1\"/><![CDATA[cd]]><k id=\"1\" n=\"later\"/>"
    "<K id=\"9\" n=\"upper\"/></r>";

std::string attr_of(xmlNodePtr node, const char *attr) {
  if (!node) return "(none)";
  kdconf::XmlString v(xmlGetProp(node, X(attr)));
  return S(v.get());
}

TEST_F(XmlHelpers, ParseKeywordFindsFirstDirectChildOfAnyType) {
  kdconf::XmlDoc doc = parse(kFinderDoc);
  ASSERT_TRUE(doc);
  xmlNodePtr r = xmlDocGetRootElement(doc.get());

  xmlNodePtr k = xml_parse_keyword(r, X("k"));
  EXPECT_EQ(attr_of(k, "n"), "first");                             // the first of four
  EXPECT_EQ(attr_of(xml_parse_keyword(r, X("K")), "n"), "upper");  // case matters
  EXPECT_EQ(attr_of(xml_parse_keyword(r, X("other")), "id"), "1");

  // Non-element children are found by the names libxml2 gives them.
  xmlNodePtr text = xml_parse_keyword(r, X("text"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->type, XML_TEXT_NODE);
  EXPECT_EQ(S(text->content), "lead");
  xmlNodePtr comment = xml_parse_keyword(r, X("comment"));
  ASSERT_NE(comment, nullptr);
  EXPECT_EQ(comment->type, XML_COMMENT_NODE);
  xmlNodePtr pi = xml_parse_keyword(r, X("pi"));
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(pi->type, XML_PI_NODE);

  // Grandchildren are never found; neither is anything below a leaf.
  EXPECT_EQ(xml_parse_keyword(r, X("g")), nullptr);
  EXPECT_EQ(xml_parse_keyword(r, X("deep")), nullptr);
  EXPECT_EQ(xml_parse_keyword(r, X("r")), nullptr);
  EXPECT_EQ(xml_parse_keyword(r, X("")), nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(xml_parse_keyword(k, X("g")), k->children);
  xmlNodePtr leaf = xml_parse_keyword(r, X("other"));
  EXPECT_EQ(xml_parse_keyword(leaf, X("text")), nullptr);
}

TEST_F(XmlHelpers, ParseAttrMatchesNameAndAttributeValue) {
  kdconf::XmlDoc doc = parse(kFinderDoc);
  ASSERT_TRUE(doc);
  xmlNodePtr r = xmlDocGetRootElement(doc.get());
  struct Case {
    const char *name, *attr, *value;
    const char *expect_n;  // attribute n of the result; "(none)": no result
  } cases[] = {
      {"k", "id", "1", "first"},     // first of two with id 1
      {"k", "id", "2", "second"},    // earlier k with another value passed over
      {"k", "id", "3", "(none)"},    // no such value
      {"k", "id", nullptr, "bare"},  // null value: first k lacking the attribute
      {"k", "n", "later", "later"},  // passes over the k lacking nothing
      {"k", "missing", "x", "(none)"},
      {"K", "id", "9", "upper"},
      {"k", "id", "9", "(none)"},  // case-sensitive names
      {"k", "ID", "1", "(none)"},  // case-sensitive attribute names
      {"k", "id", "", "(none)"},
      {"other", "id", "1", "(null)"},  // found; <other> itself has no n
      {"g", "id", "1", "(none)"},      // grandchild
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.attr + "=" + (c.value ? c.value : "(null)"));
    xmlNodePtr found = xml_parse_attr(r, X(c.name), X(c.attr), c.value ? X(c.value) : nullptr);
    EXPECT_EQ(attr_of(found, "n"), c.expect_n);
  }
}

TEST_F(XmlHelpers, ParseAttrNullValueOnNonElementChildren) {
  // Text and comment children have names but never attributes: with a null
  // value they match like an element lacking the attribute.
  kdconf::XmlDoc doc = parse("<r><e a=\"1\"/>txt<!--c--></r>");
  ASSERT_TRUE(doc);
  xmlNodePtr r = xmlDocGetRootElement(doc.get());
  xmlNodePtr text = xml_parse_attr(r, X("text"), X("a"), nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->type, XML_TEXT_NODE);
  EXPECT_EQ(xml_parse_attr(r, X("text"), X("a"), X("1")), nullptr);
  EXPECT_EQ(xml_parse_attr(r, X("e"), X("a"), nullptr), nullptr);
  EXPECT_EQ(xml_parse_attr(r, X("e"), X("a"), X("1")), r->children);
}

TEST_F(XmlHelpers, FindersOnNodeWithoutChildren) {
  kdconf::XmlDoc doc = parse("<r/>");
  ASSERT_TRUE(doc);
  xmlNodePtr r = xmlDocGetRootElement(doc.get());
  StdoutCapture cap;
  EXPECT_EQ(xml_parse_keyword(r, X("r")), nullptr);
  EXPECT_EQ(xml_parse_keyword(r, X("text")), nullptr);
  EXPECT_EQ(xml_parse_attr(r, X("r"), X("a"), nullptr), nullptr);
  EXPECT_EQ(cap.take(), "");  // the finders report nothing
}

// The memory parser used where the bytes are already read must build the
// same document that xml_get_doc builds from the file.
TEST_F(XmlHelpers, DocFromBytesMatchesFileParse) {
  const char *docs[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n  <a>1</a>\n  <b x=\"y\"/>\n</root>\n",
      "<!DOCTYPE r [<!ENTITY e \"ent\">]><r>&e;&amp;<![CDATA[c]]><!--x--><?p q?></r>",
      "<r xmlns=\"urn:x\" xmlns:p=\"urn:p\"><p:a p:b=\"1\">  </p:a></r>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xe9</r>",
  };
  int i = 0;
  for (const char *content : docs) {
    SCOPED_TRACE(content);
    std::string path = put("same" + std::to_string(i++) + ".xml", content);
    StdoutCapture cap;
    kdconf::XmlDoc from_file(xml_get_doc(path.c_str()));
    std::string bytes = content;
    kdconf::XmlDoc from_bytes(kdconf::xml_doc_from_bytes(bytes.data(), bytes.size(), path.c_str()));
    EXPECT_EQ(cap.take(), "");
    ASSERT_TRUE(from_file);
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(S(from_file->URL), S(from_bytes->URL));
    xmlChar *a = nullptr, *b = nullptr;
    int alen = 0, blen = 0;
    xmlDocDumpFormatMemory(from_file.get(), &a, &alen, 1);
    xmlDocDumpFormatMemory(from_bytes.get(), &b, &blen, 1);
    kdconf::XmlString own_a(a), own_b(b);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a), alen),
              std::string(reinterpret_cast<char *>(b), blen));
    EXPECT_EQ(xmlGetLineNo(xmlDocGetRootElement(from_file.get())),
              xmlGetLineNo(xmlDocGetRootElement(from_bytes.get())));
  }
  std::string path = dir_ / "broken.xml";
  StdoutCapture cap;
  EXPECT_EQ(kdconf::xml_doc_from_bytes("<r>", 3, path.c_str()), nullptr);
  EXPECT_EQ(cap.take(), "xml_get_doc: xmlParseFile failed, docname " + path + "\n");
}

// Parser defaults that a host program changed in libxml2's globals do not
// change how the library reads files: entity references stay references and
// whitespace stays, so a write changes nothing but its value.
TEST_F(XmlHelpers, HostParserDefaultsDoNotApply) {
  int old_substitute = xmlSubstituteEntitiesDefault(1);
  int old_blanks = xmlKeepBlanksDefault(0);
  kdconf::XmlDoc doc = parse("<!DOCTYPE r [<!ENTITY e \"ent\">]>\n<r>\n  <a>&e;</a>\n</r>\n");
  xmlSubstituteEntitiesDefault(old_substitute);
  xmlKeepBlanksDefault(old_blanks);
  ASSERT_TRUE(doc);
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  ASSERT_TRUE(root->children);
  EXPECT_EQ(root->children->type, XML_TEXT_NODE);  // the indentation
  xmlNodePtr a = xml_parse_keyword(root, X("a"));
  ASSERT_TRUE(a && a->children);
  EXPECT_EQ(a->children->type, XML_ENTITY_REF_NODE);
}

// The Name production, read as UTF-8: element names of key access and the
// names of entity references in stored values.
TEST(XmlNames, NameProduction) {
  struct Case {
    const char *name;
    bool is_name;
  } const cases[] = {
      {"a", true},
      {"_", true},
      {":", true},
      {"a:b", true},
      {"a-b.c9", true},
      {"a\xC2\xB7", true},          // U+00B7 after the first character
      {"\xC3\xA9t\xC3\xA9", true},  // letters beyond ASCII
      {"_a\xCC\x80", true},         // a combining mark after the first
      {"\xE3\x80\x81", true},       // U+3001
      {"\xF0\x90\x80\x80", true},   // U+10000
      {"", false},
      {"1a", false},
      {"-a", false},
      {".a", false},
      {"\xC2\xB7"
       "a",
       false},  // U+00B7 first
      {"\xCC\x80"
       "a",
       false},                      // a combining mark first
      {"\xC3\x97", false},          // U+00D7, not a name character
      {"a\xEF\xBF\xBF", false},     // U+FFFF
      {"\xF3\xB0\x80\x80", false},  // U+F0000, past the last name character
      {"a b", false},
      {"a/b", false},
      {"a=", false},
      {"a\xFF", false},         // not UTF-8
      {"\xC3", false},          // cut short
      {"\xC1\xA1", false},      // overlong 'a'
      {"\xED\xA0\x80", false},  // a surrogate
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.is_name, kdconf::is_xml_name(c.name)) << '"' << c.name << '"';
  }
}

// A stored value's '&' begins a reference only where it names a character
// or an entity the document declares (names beyond ASCII included);
// anything else is stored as the character, and the document still parses.
TEST_F(XmlHelpers, ValueReferencesResolveOnlyToDeclaredEntities) {
  kdconf::XmlDoc doc = parse(
      "<!DOCTYPE r [<!ENTITY e \"E\"><!ENTITY \xC3\xA9 \"acute\">"
      "<!ENTITY a\xC2\xB7"
      "b \"dot\">]>\n<r><v/></r>\n");
  ASSERT_TRUE(doc);
  xmlNodePtr v = xml_parse_keyword(xmlDocGetRootElement(doc.get()), X("v"));
  ASSERT_TRUE(v);
  struct Case {
    const char *value, *content;
  } const cases[] = {
      {"&e;", "E"},
      {"&\xC3\xA9;", "acute"},
      {"&a\xC2\xB7"
       "b;",
       "dot"},
      {"x&e;y&f;", "xEy&f;"},
      {"&lt;&#x41;", "<A"},
      {"&undeclared;", "&undeclared;"},
      {"&1e;", "&1e;"},
      {"&e ;", "&e ;"},
      {"&\xC3\x97;", "&\xC3\x97;"},  // not a name
      {"&\xCC\x80"
       "e;",
       "&\xCC\x80"
       "e;"},                // not a name
      {"&\xFF;", "&\xFF;"},  // not UTF-8
      {"&\xC3;", "&\xC3;"},  // cut short
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    ASSERT_TRUE(kdconf::set_node_content(doc.get(), v, c.value));
    kdconf::XmlString content(xmlNodeGetContent(v));
    EXPECT_EQ(S(content.get()), c.content);
    // A write stores only valid text; what it stores parses again.
    if (kdconf::first_unstorable_byte(c.value, std::strlen(c.value)) != kdconf::kAllStorable)
      continue;
    kdconf::XmlString text;
    std::size_t len = 0;
    StdoutCapture cap;
    EXPECT_TRUE(kdconf::serialize_document(doc.get(), "doc.xml", text, len));
    EXPECT_EQ(cap.take(), "");
  }
}

// Every write's edit of a document: what each outcome reports and leaves,
// under the caller's labels.
TEST_F(XmlHelpers, EditDocumentReportsEachOutcomeUnderItsLabels) {
  // An unparsed entity where the value puts it serialises into content
  // that does not parse again.
  const std::string unparsed =
      "<!DOCTYPE r [<!NOTATION n SYSTEM \"n\"><!ENTITY logo SYSTEM \"l.png\" NDATA n>]>\n"
      "<r><k>old</k></r>\n";
  struct Case {
    const char *name;
    std::string doc;  // empty: no document
    kdconf::EditResult edit;
    const char *value;
    const char *save_label;
    kdconf::EditOutcome outcome;
    std::string out;    // what is reported, "%s" standing for the path
    bool text_written;  // `text` holds content afterwards
  };
  const Case cases[] = {
      {"unparsable", "", kdconf::EditResult::changed, "v", "S", kdconf::EditOutcome::unparsable,
       "L: xml_get_doc failed\n", false},
      {"refused", "<r><k>old</k></r>", kdconf::EditResult::refused, "v", "S",
       kdconf::EditOutcome::refused, "", false},
      {"unchanged", "<r><k>old</k></r>", kdconf::EditResult::unchanged, "v", "S",
       kdconf::EditOutcome::unchanged, "", false},
      {"serialised", "<r><k>old</k></r>", kdconf::EditResult::changed, "new", "S",
       kdconf::EditOutcome::serialised, "", true},
      {"unsaveable", unparsed, kdconf::EditResult::changed, "&logo;", "S",
       kdconf::EditOutcome::unsaveable,
       "serialize_document: the new content would not parse, not written: %s\n"
       "S: save failed, cfgpath %s\n",
       true},
      {"unsaveable, no save label", unparsed, kdconf::EditResult::changed, "&logo;", nullptr,
       kdconf::EditOutcome::unsaveable,
       "serialize_document: the new content would not parse, not written: %s\n", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / "edited.xml";
    kdconf::XmlDoc doc;
    if (!c.doc.empty()) {
      doc.reset(kdconf::xml_doc_from_bytes(c.doc.data(), c.doc.size(), path.c_str()));
      ASSERT_TRUE(doc);
    }
    bool edited = false;
    auto edit = [&](xmlDocPtr d) {
      edited = true;
      xmlNodePtr k = xml_parse_keyword(xmlDocGetRootElement(d), X("k"));
      EXPECT_TRUE(kdconf::set_node_content(d, k, c.value));
      return c.edit;
    };
    kdconf::XmlString text;
    std::size_t len = 0;
    StdoutCapture cap;
    kdconf::EditOutcome outcome =
        kdconf::edit_document(std::move(doc), path.c_str(), "L", c.save_label, edit, text, len);
    std::string want = c.out;
    for (std::size_t at; (at = want.find("%s")) != std::string::npos;) want.replace(at, 2, path);
    EXPECT_EQ(cap.take(), want);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(edited, !c.doc.empty());
    EXPECT_EQ(text != nullptr, c.text_written);
    if (outcome == kdconf::EditOutcome::serialised) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(text.get()), len),
                "<?xml version=\"1.0\"?>\n<r>\n  <k>new</k>\n</r>\n");
    }
  }
}

}  // namespace
