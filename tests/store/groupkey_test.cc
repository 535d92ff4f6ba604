// Group/key values: how a value read fills the caller's buffer, which
// elements are reached, and what a write stores for each length.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/owners.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "store/entries.h"
#include "store/store.h"
#include "support/store_root.h"

namespace {

using kdtest::output_of;
using kdtest::read_file;

// These tests check group/key values end to end: a document is put in the store, written or read
// through the calls under test, and the return code, the buffer, the printed lines and the file on
// disk are compared. The fixture adds this document as c.xml before each of its tests, and its
// read helper shows untouched bytes by a fill character. Writes are read back or compared as whole
// files, so bytes, signature and neighbouring values are all covered. The last part runs one table
// of documents and queries through the parsed tree, the streaming reader and the kept entries,
// with the tree's outcome as the reference. The expected strings depend on the exact text here.
const char kDocument[] =
    "<anything>\n"
    "  <g>\n"
    "    <short>abc</short>\n"
    "    <eight>abcdefgh</eight>\n"
    "    <long>abcdefghij</long>\n"
    "    <empty/>\n"
    "    <pair></pair>\n"
    "    <ws>\n"
    "  v \n"
    "</ws>\n"
    "    <mixed>a<c>inner</c>b<!-- note --></mixed>\n"
    "    <ent>x&amp;y<![CDATA[<z>]]></ent>\n"
    "    <dup>first</dup>\n"
    "    <dup>second</dup>\n"
    "    <sub><deep>hidden</deep></sub>\n"
    "  </g>\n"
    "  <g>\n"
    "    <other>in the second group</other>\n"
    "  </g>\n"
    "  <h></h>\n"
    "</anything>\n";

// Upper limit for every buflen passed to read, because the local buffer there has this size. The
// cases stay well below it, so bytes written past buflen still land inside the array and can be
// noticed.
constexpr std::size_t kBufSize = 32;
// Must not be NUL and must not occur in kDocument, otherwise an untouched byte could not be told
// from padding or from a value.
constexpr char kFill = '#';

class GroupKeyTest : public kdtest::StoreTest {
 protected:
  void SetUp() override { add("c.xml", kDocument); }

  // Reads into a buffer of kBufSize bytes filled with kFill; `buflen` is
  // what the library is told.
  int read(const char *group, const char *key, unsigned buflen, std::string &buf,
           std::string *out = nullptr) {
    char raw[kBufSize];
    std::memset(raw, kFill, sizeof raw);
    int rc = 0;
    std::string printed = output_of([&] { rc = kd_getcfg("c.xml", group, key, raw, buflen); });
    if (out) *out = printed;
    // The explicit length copies all 32 bytes, NULs included. Without it the copy would stop at
    // the first NUL, or run past the array when a value fills it completely.
    buf.assign(raw, sizeof raw);
    return rc;
  }
};

TEST_F(GroupKeyTest, ReadFillsTheBufferLikeStrncpy) {
  struct Case {
    const char *key;
    unsigned buflen;
    std::string expected;  // the first buflen bytes of the buffer
  };
  // Expected strings with embedded NULs need the length constructor, since a plain literal would
  // end at the first one. For "ws" the text is a newline, two spaces, v, a space and a newline, 6
  // bytes, so a read of 10 adds 4 zero bytes. "mixed" gives "ab": the text of the child element
  // and the comment are not part of the value.
  const Case cases[] = {
      {"short", 8, std::string("abc\0\0\0\0\0", 8)},
      {"short", 3, "abc"},
      {"eight", 8, "abcdefgh"},  // as long as the buffer: no NUL
      {"long", 8, "abcdefgh"},
      {"short", 0, ""},
      {"empty", 6, std::string(6, '\0')},
      {"pair", 4, std::string(4, '\0')},
      {"ws", 10, std::string("\n  v \n\0\0\0\0", 10)},
      {"mixed", 4, std::string("ab\0\0", 4)},
      {"ent", 8, std::string("x&y<z>\0\0", 8)},
      {"dup", 6, std::string("first\0", 6)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " into " + std::to_string(c.buflen));
    std::string buf, out;
    EXPECT_EQ(read("g", c.key, c.buflen, buf, &out), 0);
    EXPECT_EQ(buf.substr(0, c.buflen), c.expected);
    // Everything from buflen on must still hold the fill. With a buflen of 8 these are the last 24
    // bytes, and with 0 it is the whole buffer.
    EXPECT_EQ(buf.substr(c.buflen), std::string(kBufSize - c.buflen, kFill));
    EXPECT_EQ(out, "kd_getcfg_xml: docname " + path("c.xml") + "\n");
  }
}

TEST_F(GroupKeyTest, OnlyTheFirstGroupAndDirectChildrenAreReached) {
  struct Case {
    const char *group, *key, *message;
  };
  // A missing group and a missing key give different messages. "Short" fails because names are
  // compared with case, "h" is found but has no children, and the swapped pair "short"/"g" fails
  // at the group because <short> is not a direct child of the root.
  const Case cases[] = {
      {"g", "other", "kd_getcfg_xml: xml_parse_keyword failed, key other\n"},  // second <g>
      {"g", "deep", "kd_getcfg_xml: xml_parse_keyword failed, key deep\n"},    // grandchild
      {"g", "Short", "kd_getcfg_xml: xml_parse_keyword failed, key Short\n"},
      {"h", "x", "kd_getcfg_xml: xml_parse_keyword failed, key x\n"},
      {"nog", "short", "kd_getcfg_xml: xml_parse_keyword failed, group nog\n"},
      {"short", "g", "kd_getcfg_xml: xml_parse_keyword failed, group short\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.group) + "/" + c.key);
    std::string buf, out;
    EXPECT_EQ(read(c.group, c.key, 8, buf, &out), -1);
    // A failed lookup must not touch the buffer at all, not even to zero it.
    EXPECT_EQ(buf, std::string(kBufSize, kFill));
    EXPECT_EQ(out, "kd_getcfg_xml: docname " + path("c.xml") + "\n" + c.message);
  }
}

TEST_F(GroupKeyTest, WriteStoresAtMostLenBytesOfTheValue) {
  const std::string big(5000, 'v');
  struct Case {
    std::string value;
    unsigned len;
    std::string stored;
  };
  // The cases run in order on the same key, each replacing what the one before stored. The length
  // counts bytes of the value as passed, before references are resolved: "x&amp;y" is 7 bytes and
  // is stored as the 3 bytes "x&y". A length beyond the terminator, up to UINT_MAX, stops at the
  // terminator.
  const Case cases[] = {
      {"abcdef", 3, "abc"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 100, "abcdef"},
      {"abcdef", UINT_MAX, "abcdef"},
      {big, UINT_MAX, big},
      {"x&amp;y", 7, "x&y"},  // references in a value are resolved when stored
      {"1 < 2 > 0 ]]>", UINT_MAX, "1 < 2 > 0 ]]>"},
      {"a\r\n\tb ", UINT_MAX, "a\r\n\tb "},
      {"abcdef", 0, ""},  // last: the key is left without text
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value.substr(0, 10) + " len " + std::to_string(c.len));
    std::string out;
    int rc = 0;
    out = output_of([&] { rc = kd_setcfg("c.xml", "g", "short", c.value.c_str(), c.len); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
    // The signature has to match the new content straight after the write, without a separate
    // signing call.
    EXPECT_EQ(kd_check_signcfg(nullptr, "c.xml"), 1);

    // One byte more than the expected text, so the read also shows where the stored value ends.
    // For "abcdef" with length 3 the buffer has 4 bytes and must hold "abc" and a NUL; had a
    // fourth character been stored, it would stand in place of the NUL.
    std::string value(c.stored.size() + 1, kFill);
    output_of([&] {
      rc = kd_getcfg("c.xml", "g", "short", &value[0], static_cast<unsigned>(value.size()));
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(value, c.stored + '\0');
  }
  // A key left without text reads as zero bytes.
  std::string buf;
  EXPECT_EQ(read("g", "short", 5, buf), 0);
  EXPECT_EQ(buf.substr(0, 5), std::string(5, '\0'));
}

TEST_F(GroupKeyTest, WriteKeepsEveryOtherValue) {
  const char *keys[] = {"eight", "long", "empty", "ws", "mixed", "ent", "dup"};
  // Reads each listed key into a full buffer and joins the results, padding included, so a single
  // comparison covers them all. The check inside is EXPECT because gtest's fatal assertions cannot
  // be used in a function that returns a value.
  auto all = [&] {
    std::string seen;
    for (const char *key : keys) {
      std::string buf;
      EXPECT_EQ(read("g", key, kBufSize, buf), 0) << key;
      seen += buf + "|";
    }
    return seen;
  };
  const std::string before = all();
  ASSERT_EQ(kd_setcfg("c.xml", "g", "short", "xyz", 3), 0);
  EXPECT_EQ(all(), before);
}

TEST_F(GroupKeyTest, ValuesAreUtf8WhateverTheFileDeclares) {
  // Byte e9 is U+00E9 in ISO-8859-1, which is the two bytes c3 a9 in UTF-8. The file thus holds
  // one byte where the reader must hand out two.
  add("latin.xml",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<c><g><k>caf\xe9</k></g></c>\n");
  char buf[16] = {};
  // One byte less than the array is offered, so the last byte stays zero and the string comparison
  // below finds a terminator even if the value fills the rest.
  ASSERT_EQ(kd_getcfg("latin.xml", "g", "k", buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "caf\xc3\xa9");
  ASSERT_EQ(kd_setcfg("latin.xml", "g", "k", "\xc3\xbc", 2), 0);
  // Cleared so that the next comparison can only succeed on bytes from the second read.
  std::memset(buf, 0, sizeof buf);
  ASSERT_EQ(kd_getcfg("latin.xml", "g", "k", buf, sizeof buf - 1), 0);
  EXPECT_STREQ(buf, "\xc3\xbc");
  EXPECT_EQ(kd_check_signcfg(nullptr, "latin.xml"), 1);
}

// A single write and a queued one store the same bytes, whatever the
// document's encoding, declaration, markup or size (the single write saves
// into a buffer sized from the file; a queued one lets libxml2 size it).
TEST_F(GroupKeyTest, SingleWriteStoresWhatAQueuedWriteStores) {
  // Grows past 40000 bytes with groups named g2. The target group g comes last, so the lookup has
  // to pass all the filler, and the saved file is far larger than the other documents.
  std::string big = "<c>\n";
  while (big.size() < 40000) big += "  <g2><k>filler value \xc3\xa9</k></g2>\n";
  big += "  <g><k>old</k></g>\n</c>\n";
  const std::string documents[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<c><g><k>caf\xc3\xa9</k></g></c>\n",
      "<c><g><k>old</k><!-- note --><x><![CDATA[a<b]]></x></g></c>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<c><g><k>caf\xe9</k></g></c>\n",
      "<?xml version=\"1.0\" standalone=\"yes\"?>\n<!DOCTYPE c [<!ENTITY e \"ent\">]>\n"
      "<c><g><k>&e;</k><e/></g></c>\n",
      "<?xml version=\"1.0\"?>\r\n<?pi x?>\r\n<c>\r\n  <g>\r\n    <k>1</k>\r\n  </g>\r\n</c>\r\n",
      "<c xmlns:p=\"urn:x\"><g p:a=\"1\"><k>t</k><empty></empty></g></c>",
      big,
  };
  // The euro sign takes three bytes in UTF-8 and has no code in ISO-8859-1, so the Latin-1
  // document cannot store it as a plain byte. The part in the middle has markup characters and an
  // ampersand that starts no reference.
  const char value[] = "\xe2\x82\xac <&> \xc3\xa9";
  for (const std::string &document : documents) {
    SCOPED_TRACE(document.substr(0, 60));
    add("single.xml", document);
    add("queued.xml", document);
    ASSERT_EQ(kd_setcfg("single.xml", "g", "k", value, sizeof value - 1), 0);
    // The queued value is compared only after the finalize call, which is what puts it into the
    // file.
    ASSERT_EQ(kd_prepare_setcfg("queued.xml", "g", "k", value, sizeof value - 1), 0);
    ASSERT_EQ(kd_finalize_setcfg("queued.xml"), 0);
    const std::string single = read_file(path("single.xml"));
    // Without this check two writes that both did nothing would leave equal files and pass the
    // comparison below.
    EXPECT_NE(single, document);
    EXPECT_EQ(single, read_file(path("queued.xml")));
  }
}

TEST_F(GroupKeyTest, WriteReplacesTheWholeContentOfTheFirstKeyOnly) {
  ASSERT_EQ(kd_setcfg("c.xml", "g", "mixed", "new", 3), 0);
  ASSERT_EQ(kd_setcfg("c.xml", "g", "dup", "changed", 7), 0);
  const std::string file = read_file(path("c.xml"));
  EXPECT_NE(file.find("<mixed>new</mixed>"), std::string::npos) << file;
  // "inner" and "note" occur in kDocument only inside <mixed>, so their absence from the whole
  // file shows that the child element and the comment went together with the old text.
  EXPECT_EQ(file.find("inner"), std::string::npos) << file;
  EXPECT_EQ(file.find("note"), std::string::npos) << file;
  EXPECT_NE(file.find("<dup>changed</dup>"), std::string::npos) << file;
  EXPECT_NE(file.find("<dup>second</dup>"), std::string::npos) << file;
  // Everything else is still there.
  EXPECT_NE(file.find("<other>in the second group</other>"), std::string::npos) << file;
  EXPECT_NE(file.find("<deep>hidden</deep>"), std::string::npos) << file;

  std::string buf;
  EXPECT_EQ(read("g", "mixed", 4, buf), 0);
  EXPECT_EQ(buf.substr(0, 4), std::string("new\0", 4));
}

TEST_F(GroupKeyTest, FailedWriteLeavesFileAndSignature) {
  // File and signature are both recorded before the first attempt and compared after every one, so
  // a failed write that merely stored the same values again with another layout would also be
  // noticed.
  const std::string file = read_file(path("c.xml"));
  const std::string signature = read_file(sig("c.xml"));
  struct Case {
    const char *group, *key, *message;
  };
  const Case cases[] = {
      {"g", "other", "kd_setcfg_xml: xml_parse_keyword failed, key other\n"},
      {"g", "deep", "kd_setcfg_xml: xml_parse_keyword failed, key deep\n"},
      {"nog", "short", "kd_setcfg_xml: xml_parse_keyword failed, group nog\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.group) + "/" + c.key);
    int rc = 0;
    std::string out = output_of([&] { rc = kd_setcfg("c.xml", c.group, c.key, "zzz", 3); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, c.message);
    EXPECT_EQ(read_file(path("c.xml")), file);
    EXPECT_EQ(read_file(sig("c.xml")), signature);
  }
}

// kd_write_setcfg works on a document its caller loaded and owns.
TEST(WriteSetcfg, ChangesTheDocumentInMemoryOrLeavesItAsItWas) {
  kdtest::ScopedEnv debug("KDCONF_DEBUG", "1");
  // Serialises the document so that states can be compared as text. libxml2 allocates the memory,
  // which is copied into the string before it is released with xmlFree.
  auto dump = [](xmlDocPtr doc) {
    xmlChar *mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &mem, &size);
    std::string s(reinterpret_cast<char *>(mem), static_cast<std::size_t>(size));
    xmlFree(mem);
    return s;
  };
  const char text[] = "<r><g><k>old<x/></k></g></r>";
  // The length leaves out the literal's terminator, which is not part of the document. The test
  // owns the result and releases it with xmlFreeDoc once the last dump is taken.
  xmlDocPtr doc = xmlReadMemory(text, sizeof text - 1, "mem.xml", nullptr, 0);
  ASSERT_NE(doc, nullptr);
  const std::string before = dump(doc);

  struct Case {
    const char *group, *key, *message;
  };
  // The group is looked for among the root's children, so the root's own name "r" is not found as
  // a group. These failures come before the successful write because each compares with the
  // original dump.
  const Case cases[] = {
      {"nog", "k", "kd_write_setcfg: xml_parse_keyword failed, group nog\n"},
      {"g", "nok", "kd_write_setcfg: xml_parse_keyword failed, key nok\n"},
      {"r", "g", "kd_write_setcfg: xml_parse_keyword failed, group r\n"},
  };
  for (const Case &c : cases) {
    int rc = 0;
    std::string out =
        output_of([&] { rc = kdconf::kd_write_setcfg(doc, c.group, c.key, "new", 3); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, c.message);
    EXPECT_EQ(dump(doc), before);
  }
  // Only the first 3 bytes of "new value" are stored. The old content was text plus an <x/>
  // element, and finding "<k>new</k>" shows that both were replaced.
  EXPECT_EQ(kdconf::kd_write_setcfg(doc, "g", "k", "new value", 3), 0);
  EXPECT_NE(dump(doc).find("<k>new</k>"), std::string::npos) << dump(doc);
  xmlFreeDoc(doc);

  // A document made this way has no root element, which must give an error and a message instead
  // of a lookup through a null node.
  xmlDocPtr bare = xmlNewDoc(BAD_CAST "1.0");
  int rc = 0;
  std::string out = output_of([&] { rc = kdconf::kd_write_setcfg(bare, "g", "k", "v", 1); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "kd_write_setcfg: xmlDocGetRootElement failed\n");
  xmlFreeDoc(bare);
}

}  // namespace

namespace {

// Every read case through the streaming read of kd_getcfg and through the
// parsed document: the same result, buffer, messages and libxml2 output.
struct ReadOutcome {
  int rc;
  // buf is the whole buffer including the bytes past the told size, out is what went to standard
  // output and err what went to standard error.
  std::string buf, out, err;
  bool operator==(const ReadOutcome &o) const {
    return rc == o.rc && buf == o.buf && out == o.out && err == o.err;
  }
};

// gtest prints outcomes with this when a comparison fails. The buffer holds 40000 bytes, so only
// its first 40 are shown; two outcomes can differ although their printed buffers look alike.
std::ostream &operator<<(std::ostream &os, const ReadOutcome &r) {
  return os << "rc " << r.rc << " buf '" << r.buf.substr(0, 40) << "...' out '" << r.out
            << "' err '" << r.err << "'";
}

template <typename Read>
ReadOutcome read_with(Read &&read, const std::string &bytes, const char *group, const char *key) {
  ReadOutcome r;
  // Large enough for the longest value whole, and 4 bytes past what the
  // read is told.
  std::string buf(40000, '#');
  // The argument 2 selects the standard error descriptor, where libxml2's reports appear. The
  // capture has to start before the read and is taken only after it has finished.
  kdtest::StdoutCapture err(2);
  r.out = output_of([&] {
    kdconf::XmlErrorScope scope;  // as every exported function runs
    r.rc = read("/cfg/c.xml", bytes, group, key, &buf[0], static_cast<unsigned>(buf.size() - 4));
  });
  r.err = err.take();
  r.buf = buf;
  return r;
}

// Puts the byte order mark ff fe first and a zero byte after each character, so "<c>" becomes ff
// fe 3c 00 63 00 3e 00. This is valid only for ASCII input, where the high byte of each unit is
// zero.
std::string utf16le(const std::string &ascii) {
  std::string out = "\xff\xfe";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Whether the first child of the root element named `group` is a node of
// another type than an element.
bool group_is_no_element(const std::string &bytes, const char *group) {
  kdconf::XmlErrorScope quiet;
  kdconf::XmlDoc doc;
  // The captured output is dropped, because messages about a document that does not parse are of
  // no interest here. Such a document leaves doc empty, and the null checks below then give false.
  output_of(
      [&] { doc.reset(kdconf::xml_doc_from_bytes(bytes.data(), bytes.size(), "/cfg/c.xml")); });
  xmlNodePtr root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  // The lookup goes by node name alone. In libxml2 text nodes are named "text", comments
  // "comment", and processing instructions and entity references carry their own target or entity
  // name, so these can match before or instead of an element.
  xmlNodePtr g = root ? xml_parse_keyword(root, BAD_CAST group) : nullptr;
  return g && g->type != XML_ELEMENT_NODE;
}

// A listing of the document: its result, every entry fn is given, the
// messages and libxml2's output.
struct ListOutcome {
  int rc;
  std::string entries, out, err;
  bool operator==(const ListOutcome &o) const {
    return rc == o.rc && entries == o.entries && out == o.out && err == o.err;
  }
};

std::ostream &operator<<(std::ostream &os, const ListOutcome &l) {
  return os << "rc " << l.rc << " entries '" << l.entries.substr(0, 200) << "...' out '" << l.out
            << "' err '" << l.err << "'";
}

void describe_entry(std::string &to, const char *group, unsigned group_nth, const char *key,
                    unsigned key_nth, const char *value, std::size_t len) {
  // With group g, index 0, key k, index 1 and value v the line reads g[0].k[1]='v'. A null value
  // is shown with its length, and the byte at value[len] is read to note a value that lacks its
  // terminator, so that byte must be readable.
  to += std::string(group) + "[" + std::to_string(group_nth) + "]." + (key ? key : "(null)") + "[" +
        std::to_string(key_nth) + "]=" +
        (value ? "'" + std::string(value, len) + "'" + (value[len] ? " unterminated" : "")
               : "(null) " + std::to_string(len)) +
        "\n";
}

int describe(void *ctx, const char *group, unsigned group_nth, const char *key, unsigned key_nth,
             const char *value, size_t len) {
  describe_entry(*static_cast<std::string *>(ctx), group, group_nth, key, key_nth, value, len);
  // Zero lets the listing go on to the next entry, which the comparison with a complete list
  // depends on.
  return 0;
}

// How a listing from a parse of `bytes` goes (kd_foreachcfg's when the
// cache keeps nothing), or from the entries kept of them.
ListOutcome list_with(const std::string &bytes, const char *group,
                      const kdconf::ParsedEntries *kept) {
  ListOutcome l;
  kdtest::StdoutCapture err(2);
  l.out = output_of([&] {
    kdconf::XmlErrorScope scope;
    // Both ways end in describe_entry, which makes their text comparable. The return leaves only
    // the lambda, so standard error is still collected afterwards.
    if (kept) {
      l.rc = kdconf::list_parsed(*kept, group, describe, &l.entries);
      return;
    }
    // The entries refer to their strings through the list, so they are turned into text while the
    // list still exists.
    kdconf::EntryList list;
    l.rc = kdconf::collect_entries("/cfg/c.xml", bytes, group, list, "kd_foreachcfg");
    for (const kdconf::EntryList::Entry &e : list.entries())
      describe_entry(l.entries, list.at(e.group), e.group_nth, list.at(e.key), e.key_nth,
                     list.at(e.value), e.value_len);
  });
  l.err = err.take();
  return l;
}

TEST(StreamingRead, AgreesWithTheParsedDocumentInEveryCase) {
  kdtest::ScopedEnv debug("KDCONF_DEBUG", "1");
  const std::string dtd =
      "<!DOCTYPE c [\n"
      "  <!ENTITY e \"ent\">\n"
      "  <!ENTITY m \"<b>in</b>tail\">\n"
      "  <!ENTITY n \"&e;-&e;\">\n"
      "  <!ENTITY ge \"at root\">\n"
      "  <!ENTITY ext SYSTEM \"other.xml\">\n"
      "]>\n";
  std::string laughs = "<!DOCTYPE c [<!ENTITY a0 \"0123456789\">";
  for (int i = 1; i < 7; ++i) {
    laughs += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&a" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>\n<c><g><k>&a6;</k><small>&a1;</small></g></c>\n";
  std::string long_value;
  for (int i = 0; i < 3000; ++i) long_value += "v&#" + std::to_string(48 + i % 10) + ";&amp;";
  const std::string documents[] = {
      kDocument,
      dtd +
          "<c>&ge;<?pi data?><!--note-->\n  <g>\n    <k>a&e;b&#38;&#x41;&lt;<![CDATA[&e;]]></k>\n"
          "    <m>&m;</m><n>&n;</n><x>&ext;</x><empty/><e2></e2>\n  </g>\n</c>\n",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<c><g><k>caf\xe9</k></g></c>\n",
      utf16le("<c><g><k>wide</k></g></c>"),
      "<c xmlns:p=\"urn:p\"><p:g><p:k>spaced</p:k></p:g><p:g2/></c>",
      "<!--first--><?top x?><c/>",
      "<c><g/><g><k>second</k></g></c>",
      "<c><g><k>" + long_value + "</k></g></c>",
      // A group that matches an entity reference: the tree reaches the
      // declarations from that entity's on, whose texts a reference far
      // behind it fills in.
      "<!DOCTYPE c [<!ENTITY ge \"at root\"><!ENTITY later \"later text\">]>\n"
      "<c>&ge;<!--" +
          std::string(20000, 'x') + "--><g><k>&later;</k></g></c>\n",
      // libxml2 reports something: the parsed document decides.
      laughs,
      // A warning, and failed conversions of the declared encoding.
      "<c xmlns=\"relative\"><g><k>warned</k></g></c>",
      "<?xml version=\"1.0\" encoding=\"EUC-JP\"?>\n<c><g><k>\x8e\xff</k></g></c>\n",
      "<?xml version=\"1.0\" encoding=\"US-ASCII\"?>\n<c><g><k>caf\xe9</k></g></c>\n",
      "<c><p:g><p:k>undeclared prefix</p:k></p:g><q:g2/></c>",
      // Not well-formed, each in its own way.
      "",
      "<c><g>",
      "<c><g><k>v</k></g></c><d/>",
      "<c><g><k>&undeclared;</k></g></c>",
      "<c><g><k>v</g></k></c>",
      "<c><g><k>v</k></g></c>trailing",
      "<c><g><k>v</k></g><!-- open",
      "<?xml version=\"1.0\"?>",
      "<c><g><k>v\x01</k></g></c>",
  };
  const std::size_t kStreamed = 9;  // the documents before the entity expansion
  const std::pair<const char *, const char *> queries[] = {
      {"g", "k"},       {"g", "short"}, {"g", "ws"},   {"g", "mixed"},   {"g", "ent"},
      {"g", "dup"},     {"g", "sub"},   {"g", "deep"}, {"g", "empty"},   {"g", "e2"},
      {"g", "m"},       {"g", "n"},     {"g", "x"},    {"g", "other"},   {"h", "x"},
      {"nog", "k"},     {"g", "text"},  {"text", "k"}, {"comment", "k"}, {"pi", "k"},
      {"ge", "ge"},     {"ge", "m"},    {"ge", "e"},   {"g", "small"},   {"g2", "k"},
      {"g", "comment"}, {"c", "g"},     {"", "k"},     {"g", ""},        {"ge", "later"},
  };
  const char *const listed_groups[] = {nullptr, "g",    "h",       "g2", "p:g",
                                       "nog",   "text", "comment", "ge", ""};
  int answered_from_entries = 0, listed_from_entries = 0;
  // Parser settings a host program may have changed must not matter.
  for (bool host_defaults : {false, true}) {
    int old_substitute = xmlSubstituteEntitiesDefault(host_defaults ? 1 : 0);
    int old_blanks = xmlKeepBlanksDefault(host_defaults ? 0 : 1);
    for (std::size_t d = 0; d < sizeof documents / sizeof documents[0]; ++d) {
      for (const auto &q : queries) {
        SCOPED_TRACE("document " + std::to_string(d) + ", " + q.first + "/" + q.second +
                     (host_defaults ? ", host defaults" : ""));
        ReadOutcome tree = read_with(kdconf::kd_getcfg_xml_tree, documents[d], q.first, q.second);
        ReadOutcome streamed = read_with(kdconf::kd_getcfg_xml, documents[d], q.first, q.second);
        EXPECT_EQ(streamed, tree);
        // And through the entries a cache keeps of a verified file.
        EXPECT_EQ(read_with(kdconf::kd_getcfg_entries, documents[d], q.first, q.second), tree);
        if (auto parsed =
                kdconf::ParsedEntries::build(documents[d], kdconf::digest_cache::kParsedBudget)) {
          if (parsed->find(q.first, q.second).answer != kdconf::ParsedEntries::Answer::parse)
            ++answered_from_entries;
        }
        if (d < kStreamed) {
          // Decided by the reader alone, without falling back to the tree,
          // unless the group's name matches a node that is no element.
          char buf[24];
          int rc = 0;
          bool decided = false;
          output_of([&] {
            decided = kdconf::read_streaming(documents[d], q.first, q.second, buf, 20, rc);
          });
          EXPECT_EQ(decided, !group_is_no_element(documents[d], q.first));
          if (decided) {
            EXPECT_EQ(rc, tree.rc);
          }
        }
        EXPECT_EQ(tree.err.find("external entity"), std::string::npos) << tree.err;
      }
      // Listings from the entries kept of a verified file, where the
      // document gives them, are the listings a parse gives.
      auto kept = kdconf::ParsedEntries::build(documents[d], kdconf::digest_cache::kParsedBudget);
      auto listing_only =
          kdconf::ParsedEntries::build(documents[d], SIZE_MAX, kdconf::ParsedEntries::Use::listing);
      EXPECT_EQ(!listing_only, !kept);
      if (listing_only) {
        EXPECT_EQ(listing_only->find("g", "k").answer, kdconf::ParsedEntries::Answer::parse);
      }
      for (const char *group : listed_groups) {
        SCOPED_TRACE("document " + std::to_string(d) + ", listing " + (group ? group : "(all)") +
                     (host_defaults ? ", host defaults" : ""));
        const ListOutcome parsed = list_with(documents[d], group, nullptr);
        // Those of a listing the cache does not keep, built without the
        // indexes of reads, list the same.
        if (listing_only) {
          EXPECT_EQ(list_with(documents[d], group, listing_only.get()), parsed);
        }
        if (!kept) continue;
        EXPECT_EQ(list_with(documents[d], group, kept.get()), parsed);
        ++listed_from_entries;
      }
    }
    xmlSubstituteEntitiesDefault(old_substitute);
    xmlKeepBlanksDefault(old_blanks);
  }
  // Most reads of the documents that parse cleanly are answered by entries.
  EXPECT_GT(answered_from_entries, 150);
  EXPECT_GT(listed_from_entries, 80);
}

// Entries whose names and values fill many pages of their pool, with values
// that end exactly at a page's end, cross it by one byte, or take several
// pages: every read and the listing are those of the parsed document, kept
// or built for a listing only.
TEST(StreamingEntries, TextsAcrossPagesAreHeldWhole) {
  const std::size_t page = kdconf::TextPool::kPageSize;
  std::string doc = "<config>\n";
  struct Key {
    std::string group, key, value;
  };
  std::vector<Key> keys;
  std::size_t lengths[] = {page - 1, page, page - 2, 1, 3 * page + 5, 0, 17};
  for (int g = 0; g < 40; ++g) {
    doc += "  <g" + std::to_string(g) + ">\n";
    for (int k = 0; k < 8; ++k) {
      const std::size_t len = lengths[(g * 8 + k) % 7] + g;
      std::string value(len, static_cast<char>('a' + (g + k) % 26));
      doc += "    <k" + std::to_string(k) + ">" + value + "</k" + std::to_string(k) + ">\n";
      if (g % 5 == 0) keys.push_back({"g" + std::to_string(g), "k" + std::to_string(k), value});
    }
    doc += "  </g" + std::to_string(g) + ">\n";
  }
  doc += "</config>\n";
  auto kept = kdconf::ParsedEntries::build(doc, SIZE_MAX);
  auto listing = kdconf::ParsedEntries::build(doc, SIZE_MAX, kdconf::ParsedEntries::Use::listing);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(listing);
  const ListOutcome parsed = list_with(doc, nullptr, nullptr);
  ASSERT_EQ(parsed.rc, 0);
  EXPECT_EQ(list_with(doc, nullptr, kept.get()), parsed);
  EXPECT_EQ(list_with(doc, nullptr, listing.get()), parsed);
  EXPECT_EQ(list_with(doc, "g35", kept.get()), list_with(doc, "g35", nullptr));
  for (const Key &q : keys) {
    SCOPED_TRACE(q.group + "/" + q.key);
    const kdconf::ParsedEntries::Found found = kept->find(q.group.c_str(), q.key.c_str());
    ASSERT_EQ(found.answer, kdconf::ParsedEntries::Answer::value);
    EXPECT_EQ(found.text, q.value);
  }
  // What the kept entries take is close to their texts: the pool's last
  // page is cut to what it holds.
  EXPECT_LT(kept->bytes(), listing->bytes());
}

}  // namespace
