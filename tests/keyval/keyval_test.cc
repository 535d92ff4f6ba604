// Key access by XPath: reading and setting the text of the one element of a
// name, the limits on keys and lengths, and the atomic save.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "foundation/owners.h"
#include "kdconf.h"
#include "support/test_support.h"

using kdtest::read_file;
using kdtest::ScopedEnv;
using kdtest::StdoutCapture;
using kdtest::TempDir;
using kdtest::write_file;

namespace {

// The two lengths straddle the key limit: 61 bytes is the longest key accepted, 62 the shortest
// refused.
const std::string k61(61, 'k');
const std::string k62(62, 'k');

// b twice (once nested in c), an empty tag, text with an entity and CDATA,
// and elements whose names are 61 and 62 bytes long.
const std::string kDoc =
    "<?xml version=\"1.0\"?>\n"
    "<root>\n"
    "  <b>1</b>\n"
    "  <c> <b>2</b> </c>\n"
    "  <e/>\n"
    "  <f>x&amp;y<![CDATA[<z>]]><g>inner</g>tail</f>\n"
    "  <" +
    k61 + ">sixty-one</" + k61 +
    ">\n"
    "  <" +
    k62 + ">sixty-two</" + k62 +
    ">\n"
    "</root>\n";

// Keeps a null result apart from an empty string, since an empty element reads as "" while a
// failed read gives null.
struct Read {
  std::string out;  // captured diagnostics
  bool null;
  std::string value;
};

// Every test starts with a fresh kDoc in its own directory. Diagnostics are on throughout, for an
// empty KDCONF_DEBUG counts as set, so messages can be compared exactly.
class Keyval : public ::testing::Test {
 protected:
  ScopedEnv debug_{"KDCONF_DEBUG", ""};
  TempDir dir_;
  std::string path_ = dir_ / "doc.xml";

  void SetUp() override { write_file(path_, kDoc); }

  // Copies the returned string into Read and frees it, so callers own nothing. A null result is
  // stored as an empty value with null set to true.
  Read get(const char *key, const std::string &path) {
    StdoutCapture cap;
    char *v = kdconf_get_keyval(path.c_str(), key);
    Read r{cap.take(), v == nullptr, v ? v : ""};
    std::free(v);
    return r;
  }
  Read get(const char *key) { return get(key, path_); }

  // Output is captured even when the caller passes no out, which keeps expected diagnostics away
  // from the test log.
  int set(const char *key, const char *value, int len, std::string *out = nullptr) {
    StdoutCapture cap;
    int rc = kdconf_set_keyval(path_.c_str(), key, value, len);
    std::string text = cap.take();
    if (out) *out = text;
    return rc;
  }

  // Lists the directory itself, with "." and ".." included and nothing from below subdirectories.
  // Tests compare it with the exact expected set to show that a save leaves no temporary file
  // behind.
  std::set<std::string> entries() {
    std::set<std::string> names;
    DIR *d = opendir(dir_.path().c_str());
    while (dirent *e = d ? readdir(d) : nullptr) names.insert(e->d_name);
    if (d) closedir(d);
    return names;
  }
};

// The first message means that the expression was evaluated but selected nothing, the second that
// evaluation itself failed.
const char *const kEmptySet = "xml_get_nodeset: xmlXPathNodeSetIsEmpty return success\n";
const char *const kBadExpr = "xml_get_nodeset: xmlXPathEvalExpression failed\n";

// A read joins the text and CDATA directly below the element and skips what child elements hold.
// For f that is "x", "&", "y", "<z>" and "tail", without the "inner" of g. For root it is the
// indentation before each of its six children plus the last newline.
TEST_F(Keyval, ReadCases) {
  struct Case {
    std::string key;
    bool null;
    std::string value, out;
  } cases[] = {
      {"b", true, "", ""},             // two elements: nothing reported
      {"c", false, "  ", ""},          // text directly below c only
      {"e", false, "", ""},            // empty tag: empty string
      {"f", false, "x&y<z>tail", ""},  // entity replaced, CDATA, no child text
      {"g", false, "inner", ""},
      {"root", false, "\n  \n  \n  \n  \n  \n  \n", ""},
      {"missing", true, "", kEmptySet},
      {"", true, "", "kdconf_get_keyval: Invalid argument\n"},  // not a name
      {"b[", true, "", "kdconf_get_keyval: Invalid argument\n"},
      {k61, false, "sixty-one", ""},                         // the longest key that fits
      {k62, true, "", "kdconf_get_keyval: key too long\n"},  // never cut to k61
      {k62 + "zz", true, "", "kdconf_get_keyval: key too long\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key.size() > 20 ? std::to_string(c.key.size()) + " bytes" : c.key);
    Read r = get(c.key.c_str());
    EXPECT_EQ(r.null, c.null);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.out, c.out);
  }
  // Reading must never rewrite the file, whatever the key.
  EXPECT_EQ(read_file(path_), kDoc);
}

TEST_F(Keyval, ReadFileFailures) {
  std::string missing = dir_ / "missing.xml";
  Read r = get("b", missing);
  EXPECT_TRUE(r.null);
  // Two lines are expected in this order: the loader names the cause and the path, then the
  // calling function reports under its own name.
  EXPECT_EQ(r.out, "xml_get_doc: access failed, docname " + missing +
                       "\nkdconf_get_keyval: xml_get_doc failed\n");

  std::string bad = dir_ / "bad.xml";
  write_file(bad, "<root><b>1</b>");
  r = get("b", bad);
  EXPECT_TRUE(r.null);
  EXPECT_EQ(r.out, "xml_get_doc: xmlParseFile failed, docname " + bad +
                       "\nkdconf_get_keyval: xml_get_doc failed\n");
}

TEST_F(Keyval, NullArgumentsAndNonElementSelections) {
  // One capture spans all five calls, so the list below also fixes the order and number of the
  // messages.
  StdoutCapture cap;
  EXPECT_EQ(kdconf_get_keyval(nullptr, "b"), nullptr);
  EXPECT_EQ(kdconf_get_keyval(path_.c_str(), nullptr), nullptr);
  EXPECT_EQ(kdconf_set_keyval(nullptr, "e", "v", 1), -1);
  EXPECT_EQ(kdconf_set_keyval(path_.c_str(), nullptr, "v", 1), -1);
  EXPECT_EQ(kdconf_set_keyval(path_.c_str(), "e", nullptr, 1), -1);
  EXPECT_EQ(kdtest::lines_of(cap.take()),
            (std::vector<std::string>{
                "kdconf_get_keyval: Invalid argument\n", "kdconf_get_keyval: Invalid argument\n",
                "kdconf_set_keyval: Invalid argument\n", "kdconf_set_keyval: Invalid argument\n",
                "kdconf_set_keyval: Invalid argument\n"}));

  // A lone namespace node is not a tree node: refused, not read through.
  std::string one = dir_ / "one.xml";
  write_file(one, "<r/>");
  EXPECT_TRUE(get("namespace::*", one).null);
  EXPECT_EQ(kdconf_set_keyval(one.c_str(), "namespace::*", "v", 1), -1);
  EXPECT_EQ(read_file(one), "<r/>");
  EXPECT_EQ(read_file(path_), kDoc);
}

// The length is an upper bound, and the string's terminator can end the value sooner: "hello" with
// 3 stores "hel", with 10 all five bytes, and with 0 it empties the element. The seven bytes of
// "a&amp;b" read back as the three characters "a&b".
TEST_F(Keyval, WriteStoresAtMostLenBytes) {
  struct Case {
    const char *value;
    int len;
    std::string stored;
  } cases[] = {
      {"hello", 3, "hel"}, {"hello", 10, "hello"}, {"hello", 5, "hello"}, {"hello", 0, ""},
      {"", 4, ""},         {"a<b>c", 5, "a<b>c"},  {"a&amp;b", 7, "a&b"},  // an entity reference
                                                                           // stays a reference
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.value) + " / " + std::to_string(c.len));
    // Each case needs the original again, because the write before it removed g from f.
    write_file(path_, kDoc);
    std::string out;
    ASSERT_EQ(set("f", c.value, c.len, &out), 0);
    EXPECT_EQ(out, "");
    Read r = get("f");
    EXPECT_FALSE(r.null);
    EXPECT_EQ(r.value, c.stored);
    // g was a child of f, so replacing the content of f takes it out of the document, and looking
    // it up finds nothing.
    EXPECT_EQ(get("g").out, kEmptySet);              // the old content is gone
    EXPECT_EQ(get(k61.c_str()).value, "sixty-one");  // the rest is kept
  }
}

// An ambiguous name such as b is refused without any message, while the other refusals each report
// one line. The row with -2147483647 - 1 is the lowest int, written so that no literal exceeds the
// type's range.
TEST_F(Keyval, WriteRefusalsLeaveFileUntouched) {
  struct Case {
    std::string key;
    int len;
    std::string out;
  } cases[] = {
      {"b", 1, ""},
      {"missing", 1, kEmptySet},
      {"", 1, "kdconf_set_keyval: Invalid argument\n"},
      {k62, 1, "kdconf_set_keyval: key too long\n"},
      {"e", -1, "kdconf_set_keyval: Invalid argument\n"},
      {"e", -2147483647 - 1, "kdconf_set_keyval: Invalid argument\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key.size() > 20 ? std::to_string(c.key.size()) + " bytes" : c.key);
    std::string out;
    EXPECT_EQ(set(c.key.c_str(), "v", c.len, &out), -1);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(read_file(path_), kDoc);
  }
  // Shows that the refusal of 62 bytes above is the limit itself and not a general failure on long
  // keys.
  EXPECT_EQ(set(k61.c_str(), "v", 1), 0);  // the longest key still works
  EXPECT_EQ(get(k61.c_str()).value, "v");
  // Neither the refused writes nor the successful one may leave an extra file beside the document.
  EXPECT_EQ(entries(), (std::set<std::string>{".", "..", "doc.xml"}));
}

TEST_F(Keyval, WriteFileFailures) {
  std::string missing = dir_ / "missing.xml";
  StdoutCapture cap;
  EXPECT_EQ(kdconf_set_keyval(missing.c_str(), "b", "v", 1), -1);
  EXPECT_EQ(cap.take(), "xml_get_doc: access failed, docname " + missing +
                            "\nkdconf_set_keyval: xml_get_doc failed\n");
  // A write edits an existing document only; it does not create one.
  EXPECT_FALSE(kdtest::file_exists(missing));

  const std::string broken = "<root><e/>";
  write_file(path_, broken);
  std::string out;
  EXPECT_EQ(set("e", "v", 1, &out), -1);
  EXPECT_EQ(out, "xml_get_doc: xmlParseFile failed, docname " + path_ +
                     "\nkdconf_set_keyval: xml_get_doc failed\n");
  EXPECT_EQ(read_file(path_), broken);
}

// The saved bytes are the indented serialisation of the edited document,
// as xmlSaveFormatFile writes it, the document's own encoding kept.
TEST_F(Keyval, SavedBytesAreTheIndentedDocument) {
  // Besides kDoc, these cover a one-byte encoding that has to survive the save, and a prefixed p:f
  // beside the plain f, where only the plain one may change.
  const std::string docs[] = {
      kDoc,
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r><a>\xe9</a><f>old</f></r>\n",
      "<r xmlns:p=\"urn:x\"><!-- c --><p:f/><f a=\"1\">old</f><?pi x?></r>",
  };
  for (const std::string &doc : docs) {
    write_file(path_, doc);
    // The length of 100 exceeds the 17 bytes of the value, so the whole value is stored.
    ASSERT_EQ(set("f", "new &amp; <value>", 100), 0) << doc;
    std::string expected_path = dir_ / "expected.xml";
    write_file(expected_path, doc);
    // The expected bytes come from making the same edit with plain libxml2 calls on a copy, so the
    // comparison does not depend on how the installed library formats its output.
    kdconf::XmlDoc expected(xmlParseFile(expected_path.c_str()));
    ASSERT_TRUE(expected);
    xmlNodePtr f = nullptr;
    // There is no break, so the last match wins. libxml2 stores the local name without its prefix,
    // so in the third document p:f matches first and is then replaced by the plain f that follows
    // it.
    for (xmlNodePtr n = xmlDocGetRootElement(expected.get())->children; n; n = n->next)
      if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST "f") == 0) f = n;
    ASSERT_NE(f, nullptr);
    xmlNodeSetContent(f, BAD_CAST "new &amp; <value>");
    ASSERT_GE(xmlSaveFormatFile(expected_path.c_str(), expected.get(), 1), 0);
    EXPECT_EQ(read_file(path_), read_file(expected_path)) << doc;
  }
}

TEST_F(Keyval, SaveKeepsModeAndReplacesSymlinkTarget) {
  // An unusual mode is chosen so that a replacement file created with default permissions would be
  // noticed.
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(set("e", "one", 3), 0);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(get("e").value, "one");

  kdtest::make_dirs(dir_ / "real");
  std::string target = dir_ / "real/target.xml";
  write_file(target, kDoc);
  std::string link = dir_ / "link.xml";
  // The link text is relative, so it resolves from the link's own directory and not from the
  // working directory.
  ASSERT_EQ(symlink("real/target.xml", link.c_str()), 0);
  StdoutCapture cap;
  EXPECT_EQ(kdconf_set_keyval(link.c_str(), "e", "two", 3), 0);
  cap.take();
  // lstat looks at the link itself. A save that renamed its new file over the link would leave a
  // regular file here and the target unchanged.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // readlink adds no terminator; the zeroed buffer with one byte held back supplies it.
  char buf[64] = {};
  ASSERT_GT(readlink(link.c_str(), buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "real/target.xml");
  EXPECT_EQ(get("e", target).value, "two");
  EXPECT_EQ(entries(), (std::set<std::string>{".", "..", "doc.xml", "real", "link.xml"}));
}

TEST_F(Keyval, RelativePathIsTakenFromTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is remembered here and restored
  // before any result is checked. A failed assertion on the results then cannot strand later tests
  // in a temporary directory.
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  StdoutCapture cap;
  int rc = kdconf_set_keyval("doc.xml", "e", "here", 4);
  char *v = kdconf_get_keyval("./doc.xml", "e");
  cap.take();
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(rc, 0);
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "here");
  std::free(v);
  EXPECT_EQ(get("e").value, "here");
  EXPECT_EQ(entries(), (std::set<std::string>{".", "..", "doc.xml"}));
}

TEST_F(Keyval, SaveRefusedWhereTheFileCannotBeWritten) {
  if (kdtest::running_as_root()) GTEST_SKIP() << "permissions do not bind root";
  // The directory is still writable, so renaming a new file over this one would be permitted. The
  // refusal therefore has to take the file's own mode into account.
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  EXPECT_EQ(set("e", "v", 1), -1);
  EXPECT_EQ(read_file(path_), kDoc);

  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  // Now the reverse: the file is writable, but no new entry can be made in its directory.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);
  EXPECT_EQ(set("e", "v", 1), -1);
  // Write permission has to return before the directory's entries can be removed. The write above
  // uses EXPECT, so even its failure does not skip this step.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  EXPECT_EQ(read_file(path_), kDoc);
}

TEST_F(Keyval, WriteBelowConfigurationRootLeavesSignatureAlone) {
  ScopedEnv root("KD_CFG_ROOT", dir_.path().c_str());
  std::string cfg = dir_ / "net.xml";
  write_file(cfg, "<cfg><grp><key>old</key></grp></cfg>\n");
  StdoutCapture cap;
  ASSERT_EQ(kd_signcfg(nullptr, "net.xml"), 0);
  // The check returns 1 while file and signature agree, and 0 once the content has changed, as
  // seen after the write below.
  ASSERT_EQ(kd_check_signcfg(nullptr, "net.xml"), 1);
  std::string sig = read_file(dir_ / "sig/net.xml.sig");
  ASSERT_EQ(sig.size(), 16u);
  // This function works on a plain path and does not sign again. The old signature stays byte for
  // byte, the check then fails, and kd_getcfg refuses to read the key even though it is present.
  EXPECT_EQ(kdconf_set_keyval(cfg.c_str(), "key", "new", 3), 0);
  EXPECT_EQ(read_file(dir_ / "sig/net.xml.sig"), sig);
  EXPECT_EQ(kd_check_signcfg(nullptr, "net.xml"), 0);
  char buf[16] = {};
  EXPECT_EQ(kd_getcfg("net.xml", "grp", "key", buf, sizeof buf), -1);
  cap.take();
}

// The key is an element name, never an expression: anything else is refused
// before the file is read, and the file stays as it was.
TEST_F(Keyval, KeysThatAreNotNamesAreRefused) {
  const std::string doc =
      "<r id=\"1\"><a>1</a><a-b>2</a-b><a.b>3</a.b><x><b>4</b></x>"
      "<\xC3\xA9t\xC3\xA9>5</\xC3\xA9t\xC3\xA9><_a\xCC\x80>6</_a\xCC\x80></r>";
  write_file(path_, doc);
  // Several of these are valid XPath that would select an element here; x/b, for example, would
  // reach the single b holding 4. A refusal therefore cannot be put down to an empty selection.
  const char *const not_names[] = {
      "*",
      "@id",
      "a/b",
      "a[1]",
      "*[not(parent::*)]",
      "x/b",
      "..",
      "//a",
      "a | a-b",
      "text()",
      "1a",
      "-a",
      ".a",
      "a b",
      " a",
      "a\xFF",
      "\xCC\x80"
      "a",
      "a=",
      "",
      "namespace::*",
  };
  for (const char *key : not_names) {
    SCOPED_TRACE(key);
    Read r = get(key);
    EXPECT_TRUE(r.null);
    // This message, instead of one from xml_get_nodeset, shows that the key was turned away before
    // any expression was evaluated.
    EXPECT_EQ(r.out, "kdconf_get_keyval: Invalid argument\n");
    std::string out;
    EXPECT_EQ(set(key, "v", 1, &out), -1);
    EXPECT_EQ(out, "kdconf_set_keyval: Invalid argument\n");
    EXPECT_EQ(read_file(path_), doc);
  }
  // Names that look unusual but must still work: a-b is a single name that reads "2", not a
  // subtraction, and letters and combining marks beyond ASCII are accepted where XML allows them.
  struct Name {
    const char *key, *value;
  } names[] = {
      {"a", "1"}, {"a-b", "2"}, {"a.b", "3"}, {"\xC3\xA9t\xC3\xA9", "5"}, {"_a\xCC\x80", "6"}};
  for (const Name &n : names) {
    SCOPED_TRACE(n.key);
    Read r = get(n.key);
    EXPECT_FALSE(r.null);
    EXPECT_EQ(r.value, n.value);
  }
  // A prefixed name is a name; its prefix is bound to no namespace in the
  // expression, which therefore selects nothing.
  EXPECT_EQ(get("ns:a").out, kBadExpr);
}

}  // namespace
