// Values with '&': references the document can hold are resolved when the
// value is stored; any other '&' is kept as a character, so a write never
// empties a value or leaves a file that no longer parses.
#include <string>

#include <gtest/gtest.h>

#include "support/store_root.h"

namespace {

struct Case {
  const char *written;
  const char *read_back;
};

const Case kCases[] = {
    {"plain", "plain"},
    {"R&D, AT&T", "R&D, AT&T"},
    {"a &amp; b", "a & b"},
    {"&lt;tag&gt;", "<tag>"},
    {"&#65;&#x42;", "AB"},
    {"&undeclared; x", "&undeclared; x"},
    {"&#0; &#xD800; &#;", "&#0; &#xD800; &#;"},
    {"&; & ;&", "&; & ;&"},
    {"<not markup>", "<not markup>"},
};

TEST(ValueReferences, StoredValuesReadBackAndFilesStayWellFormed) {
  kdtest::StoreRoot root;
  root.add("a.xml", "<c><g><k>old</k></g></c>\n");
  kdtest::write_file(root.path("plain.xml"), "<r><k/></r>\n");
  for (const Case &c : kCases) {
    ASSERT_EQ(0, kd_setcfg("a.xml", "g", "k", c.written, 1000)) << c.written;
    char buf[128] = {0};
    ASSERT_EQ(0, kd_getcfg("a.xml", "g", "k", buf, sizeof buf - 1)) << c.written;
    EXPECT_STREQ(c.read_back, buf) << c.written;
    xmlDocPtr doc = xml_get_doc(root.path("a.xml").c_str());
    EXPECT_NE(nullptr, doc) << c.written;
    xmlFreeDoc(doc);

    ASSERT_EQ(0, kdconf_set_keyval(root.path("plain.xml").c_str(), "k", c.written, 1000));
    char *v = kdconf_get_keyval(root.path("plain.xml").c_str(), "k");
    ASSERT_NE(nullptr, v) << c.written;
    EXPECT_STREQ(c.read_back, v);
    free(v);
  }
}

}  // namespace
