// The tool's entries of a configuration document and the difference of two
// entry lists, as diff, import --dry-run and watch --entries print them.
#include <string>

#include <gtest/gtest.h>

#include "../../tools/entry_diff.h"

namespace {

using kdtool::Entries;

Entries entries_of(const std::string &doc) {
  Entries out;
  std::string why;
  EXPECT_TRUE(kdtool::document_entries(doc.data(), doc.size(), out, why)) << why;
  return out;
}

std::string listing(const Entries &entries) {
  std::string s;
  for (const auto &e : entries) s += kdtool::entry_line(' ', e).substr(1) + "\n";
  return s;
}

TEST(EntryDiff, EntriesOfADocumentWithRepeatedAndEmptyGroupsCommentsCdataAndEntities) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE config [<!ENTITY site \"Hall &amp; C\"><!ENTITY nest \"[&site;]\">]>\n"
      "<config>\n"
      "  <!-- a comment -->\n"
      "  <rule><port>22</port><port>80</port></rule>\n"
      "  <rule><port>443</port></rule>\n"
      "  <empty/>\n"
      "  <system><motd><![CDATA[<hello>]]> &nest;</motd><note>it's\ntwo lines</note></system>\n"
      "</config>\n";
  EXPECT_EQ(listing(entries_of(doc)),
            "rule.port='22'\n"
            "rule.port[2]='80'\n"
            "rule[2].port='443'\n"
            "empty\n"
            "system.motd='<hello> [Hall & C]'\n"
            "system.note=$'it\\'s\\ntwo lines'\n");
}

TEST(EntryDiff, RefusesWhatIsNoDocumentAndTextPastTheExpansionBound) {
  std::string why;
  Entries out;
  EXPECT_FALSE(kdtool::document_entries("<a><b>", 6, out, why));
  EXPECT_FALSE(why.empty());
  // 1,100 references to a 1,000-byte entity: over the 1,000,000 bytes that
  // a document this small may expand to.
  std::string doc = "<!DOCTYPE r [<!ENTITY e \"" + std::string(1000, 'x') + "\">";
  std::string refs;
  for (int i = 0; i < 1100; ++i) refs += "&e;";
  doc += "]><r><g><k>" + refs + "</k></g></r>";
  EXPECT_FALSE(kdtool::document_entries(doc.data(), doc.size(), out, why));
  EXPECT_NE(why.find("g.k"), std::string::npos) << why;
  // The bound is the whole document's, as the library reads entries: two
  // keys of 600 references each pass it together, though each stays below.
  std::string half;
  for (int i = 0; i < 600; ++i) half += "&e;";
  std::string two = "<!DOCTYPE r [<!ENTITY e \"" + std::string(1000, 'x') + "\">]><r><g><a>" +
                    half + "</a><b>" + half + "</b></g></r>";
  EXPECT_FALSE(kdtool::document_entries(two.data(), two.size(), out, why));
  EXPECT_NE(why.find("g.b"), std::string::npos) << why;
  const std::string one = "<!DOCTYPE r [<!ENTITY e \"" + std::string(1000, 'x') + "\">]><r><g><a>" +
                          half + "</a></g></r>";
  EXPECT_TRUE(kdtool::document_entries(one.data(), one.size(), out, why)) << why;
}

TEST(EntryDiff, DifferencesInPlace) {
  struct Case {
    const char *old_doc, *new_doc, *diff;
  } cases[] = {
      {"<c><g><a>1</a><b>2</b></g></c>", "<c><g><a>1</a><b>2</b></g></c>", ""},
      {"<c><g><a>1</a><b>2</b></g></c>", "<c><g><a>1</a><b>3</b></g></c>", "-g.b='2'\n+g.b='3'\n"},
      // An added key comes before the next entry both hold.
      {"<c><g><a>1</a><c>3</c></g></c>", "<c><g><a>1</a><b>2</b><c>3</c></g></c>", "+g.b='2'\n"},
      {"<c><g><a>1</a><b>2</b></g></c>", "<c><g><b>2</b></g></c>", "-g.a='1'\n"},
      // A second rule and a group that lost its keys.
      {"<c><r><p>1</p></r><e><k/></e></c>", "<c><r><p>1</p></r><r><p>2</p></r><e/></c>",
       "-e.k=''\n+r[2].p='2'\n+e\n"},
      // Comments and layout are no entries.
      {"<c><g><a>1</a></g></c>", "<c>\n  <!-- x -->\n  <g>\n    <a>1</a>\n  </g>\n</c>", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kdtool::diff_text(entries_of(c.old_doc), entries_of(c.new_doc)), c.diff)
        << c.old_doc << " -> " << c.new_doc;
  }
}

}  // namespace
