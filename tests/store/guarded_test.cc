// Guarded reads and writes: every way kd_getcfg and kd_setcfg refuse, with
// the exact lines they print, the name and path limits, and what a write
// leaves on disk (mode, symbolic link, no temporary or pending files, a
// failed save that changes nothing).
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "foundation/fault.h"
#include "support/child.h"
#include "support/store_root.h"

namespace {

using kdtest::entries;
using kdtest::file_exists;
using kdtest::output_of;
using kdtest::read_file;
using kdtest::write_file;

const char kDoc[] = "<config>\n  <g>\n    <k>value</k>\n  </g>\n</config>\n";
constexpr std::size_t kBuf = 16;

class GuardedTest : public kdtest::StoreTest {
 protected:
  void SetUp() override { add("c.xml", kDoc); }

  struct Result {
    int rc;
    std::string out;
    std::string buf;  // kd_getcfg: the whole buffer
  };
  Result get(const char *cfg, const char *group = "g", const char *key = "k") {
    Result r;
    char buf[kBuf];
    std::memset(buf, '#', sizeof buf);
    r.out = output_of([&] { r.rc = kd_getcfg(cfg, group, key, buf, sizeof buf); });
    r.buf.assign(buf, sizeof buf);
    return r;
  }
  Result set(const char *cfg, const char *value = "new", const char *group = "g",
             const char *key = "k") {
    Result r;
    r.out = output_of([&] { r.rc = kd_setcfg(cfg, group, key, value, 3); });
    return r;
  }
  // The file and its signature as they are now.
  std::string state(const std::string &cfg) {
    return read_file(path(cfg)) + "|" + read_file(sig(cfg));
  }
};

const std::string kUntouched(kBuf, '#');

TEST_F(GuardedTest, NullPointersAreRefused) {
  char buf[4];
  int rc = 0;
  std::string out = output_of([&] {
    EXPECT_EQ(kd_getcfg(nullptr, "g", "k", buf, 4), -1);
    EXPECT_EQ(kd_getcfg("c.xml", nullptr, "k", buf, 4), -1);
    EXPECT_EQ(kd_getcfg("c.xml", "g", nullptr, buf, 4), -1);
    rc = kd_getcfg("c.xml", "g", "k", nullptr, 4);
  });
  EXPECT_EQ(rc, -1);
  std::string four;
  for (int i = 0; i < 4; ++i) four += "kd_getcfg: Invalid argument\n";
  EXPECT_EQ(out, four);
  out = output_of([&] {
    EXPECT_EQ(kd_setcfg(nullptr, "g", "k", "v", 1), -1);
    EXPECT_EQ(kd_setcfg("c.xml", nullptr, "k", "v", 1), -1);
    EXPECT_EQ(kd_setcfg("c.xml", "g", nullptr, "v", 1), -1);
    rc = kd_setcfg("c.xml", "g", "k", nullptr, 1);
  });
  EXPECT_EQ(rc, -1);
  four.clear();
  for (int i = 0; i < 4; ++i) four += "kd_setcfg: Invalid argument\n";
  EXPECT_EQ(out, four);
  EXPECT_EQ(read_file(path("c.xml")), kDoc);
}

TEST_F(GuardedTest, RefusalsBeforeTheFileIsOpened) {
  const std::string name119(119, 'n');
  kdtest::make_dirs(path("a"));
  // A file that ".." would reach, signed, so that only the name refuses it.
  write_file(path("a/../c2.xml"), kDoc);
  ASSERT_EQ(kd_signcfg(nullptr, "c2.xml"), 0);
  struct Case {
    std::string name, get_out, set_out;
  };
  const Case cases[] = {
      {name119, "kd_getcfg: Config file name too long\n", "kd_setcfg: Config file name too long\n"},
      {"a/../c2.xml", "kd_getcfg: Invalid argument\n", "kd_setcfg: Invalid argument\n"},
      {"../x.xml", "kd_getcfg: Invalid argument\n", "kd_setcfg: Invalid argument\n"},
      {"a/..", "kd_getcfg: Invalid argument\n", "kd_setcfg: Invalid argument\n"},
      {"missing.xml", "kd_getcfg: Fail to open file " + path("missing.xml") + "\n",
       "kd_setcfg: Fail to open file " + path("missing.xml") + "\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Result r = get(c.name.c_str());
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, c.get_out);
    EXPECT_EQ(r.buf, kUntouched);
    r = set(c.name.c_str());
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, c.set_out);
  }
  EXPECT_FALSE(file_exists(path("missing.xml")));
  EXPECT_EQ(read_file(path("c2.xml")), kDoc);
}

TEST_F(GuardedTest, PathTooLongIsRefusedEvenWhenTheFileExists) {
  // Root, "/" and name of 128 characters: one more than the path buffer holds.
  const std::string name(127 - root().size(), 'p');
  ASSERT_LE(name.size(), 118u);
  write_file(path(name), kDoc);
  ASSERT_EQ(kd_signcfg(nullptr, name.c_str()), 0);  // its own paths are longer
  const std::string before = read_file(path(name));

  Result r = get(name.c_str());
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_getcfg: path too long\n");
  EXPECT_EQ(r.buf, kUntouched);
  r = set(name.c_str());
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_setcfg: path too long\n");
  EXPECT_EQ(read_file(path(name)), before);

  // One character shorter fits.
  const std::string shorter = name.substr(1);
  write_file(path(shorter), kDoc);
  ASSERT_EQ(kd_signcfg(nullptr, shorter.c_str()), 0);
  EXPECT_EQ(get(shorter.c_str()).rc, 0);
  EXPECT_EQ(set(shorter.c_str()).rc, 0);
}

TEST(GuardedNameLength, LongestAcceptedNameIs118Characters) {
  kdtest::ShortRoot root;
  kdtest::ScopedEnv debug("KDCONF_DEBUG", "1");
  const std::string name(118, 'm');
  write_file(root.path(name), kDoc);
  ASSERT_EQ(kd_signcfg(nullptr, name.c_str()), 0);

  char buf[8] = {};
  int rc = 0;
  std::string out = output_of([&] { rc = kd_getcfg(name.c_str(), "g", "k", buf, sizeof buf); });
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(buf, "value");
  // The line naming the path is cut to 127 characters.
  EXPECT_EQ(out, ("kd_getcfg_xml: docname ./" + name).substr(0, 126) + "\n");
  EXPECT_EQ(kd_setcfg(name.c_str(), "g", "k", "longest", 7), 0);
  EXPECT_EQ(kd_check_signcfg(nullptr, name.c_str()), 1);
  output_of([&] { rc = kd_getcfg(name.c_str(), "g", "k", buf, sizeof buf); });
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(buf, "longest");
}

TEST_F(GuardedTest, InvalidSignatureNeitherReadsNorWrites) {
  write_file(path("c.xml"), std::string(kDoc) + " ");  // one byte more
  const std::string before = state("c.xml");
  for (const char *key : {"k", "nokey"}) {
    Result r = get("c.xml", "g", key);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "kd_getcfg: Invalid signature\n");
    EXPECT_EQ(r.buf, kUntouched);
    r = set("c.xml", "new", "g", key);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "kd_setcfg: Invalid signature\n");
    EXPECT_EQ(state("c.xml"), before);
  }

  // Without a signature file the check says so first.
  ASSERT_EQ(unlink(sig("c.xml").c_str()), 0);
  const std::string missing = "kd_check_signcfg: open failed, sigpath " + sig("c.xml") + "\n";
  Result r = get("c.xml");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, missing + "kd_getcfg: Invalid signature\n");
  EXPECT_EQ(r.buf, kUntouched);
  r = set("c.xml");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, missing + "kd_setcfg: Invalid signature\n");
  EXPECT_EQ(read_file(path("c.xml")), std::string(kDoc) + " ");
  EXPECT_FALSE(file_exists(sig("c.xml")));
}

TEST_F(GuardedTest, GuardedReadCompletesAMatchingPendingSignature) {
  const std::string old_sig = read_file(sig("c.xml"));
  const std::string next = "<config><g><k>after</k></g></config>\n";
  write_file(path("c.xml"), next);  // replaced, the signature not yet
  write_file(sig("c.xml") + ".pending", kdtest::digest_of(next));
  Result r = get("c.xml");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "kd_getcfg_xml: docname " + path("c.xml") + "\n");
  EXPECT_EQ(r.buf.substr(0, 6), std::string("after\0", 6));
  EXPECT_EQ(read_file(sig("c.xml")), kdtest::digest_of(next));
  EXPECT_EQ(entries(root() + "/sig"), (std::set<std::string>{"c.xml.sig"}));
}

TEST_F(GuardedTest, SignedFileThatDoesNotParse) {
  for (const std::string &content : {std::string(""), std::string("<config><g>")}) {
    SCOPED_TRACE("content '" + content + "'");
    add("bad.xml", content);
    const std::string p = path("bad.xml");
    Result r = get("bad.xml");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "kd_getcfg_xml: docname " + p +
                         "\nxml_get_doc: xmlParseFile failed, docname " + p +
                         "\nkd_getcfg_xml: xml_get_doc failed\n");
    EXPECT_EQ(r.buf, kUntouched);
    r = set("bad.xml");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, "xml_get_doc: xmlParseFile failed, docname " + p +
                         "\nkd_setcfg_xml: xml_get_doc failed\n");
    EXPECT_EQ(read_file(p), content);
    EXPECT_EQ(kd_check_signcfg(nullptr, "bad.xml"), 1);
  }
}

// A write parses and edits before it knows the check's outcome: none of
// that, libxml2's own report included, shows for a file that fails it.
TEST_F(GuardedTest, FailedCheckHidesWhatTheWriteFoundInTheFile) {
  add("bad.xml", "<config><g>");
  const std::string p = path("bad.xml");
  // What libxml2 reports on this file, as the parse in a write reports it.
  std::string report;
  {
    kdtest::StdoutCapture err(2);
    output_of([&] { xmlFreeDoc(xml_get_doc(p.c_str())); });
    report = err.take();
  }
  ASSERT_NE(report, "");

  struct Case {
    std::string content;  // written over the signed file, or empty: left alone
    const char *key;
    std::string out, err;
  };
  const Case cases[] = {
      {"", "k",
       "xml_get_doc: xmlParseFile failed, docname " + p + "\nkd_setcfg_xml: xml_get_doc failed\n",
       report},
      {"<config><g>\n", "k", "kd_setcfg: Invalid signature\n", ""},
      {"<config><g/></config>", "nokey", "kd_setcfg: Invalid signature\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content + " " + c.key);
    if (!c.content.empty()) write_file(p, c.content);
    const std::string before = state("bad.xml");
    kdtest::StdoutCapture err(2);
    Result r = set("bad.xml", "new", "g", c.key);
    EXPECT_EQ(err.take(), c.err);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(state("bad.xml"), before);
  }

  // New content that would not parse again is refused; libxml2's report on
  // it shows only for a file that passes its check.
  const std::string unparsed =
      "<!DOCTYPE r [<!NOTATION n SYSTEM \"n\"><!ENTITY logo SYSTEM \"l.png\" NDATA n>]>\n"
      "<r><g><k>old</k></g></r>\n";
  for (bool signed_ok : {true, false}) {
    SCOPED_TRACE(signed_ok ? "signed" : "signature stale");
    add("ref.xml", unparsed);
    if (!signed_ok) write_file(path("ref.xml"), unparsed + " ");
    kdtest::StdoutCapture err(2);
    Result r;
    r.out = output_of([&] { r.rc = kd_setcfg("ref.xml", "g", "k", "&logo;", 6); });
    const std::string libxml = err.take();
    EXPECT_EQ(r.rc, -1);
    if (signed_ok) {
      EXPECT_NE(r.out.find("serialize_document: the new content would not parse"),
                std::string::npos)
          << r.out;
      EXPECT_NE(libxml.find("logo"), std::string::npos) << libxml;
    } else {
      EXPECT_EQ(r.out, "kd_setcfg: Invalid signature\n");
      EXPECT_EQ(libxml, "");
    }
  }
}

TEST_F(GuardedTest, EmptyStringsPassTheArgumentCheck) {
  Result r = get("c.xml", "", "k");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_getcfg_xml: docname " + path("c.xml") +
                       "\nkd_getcfg_xml: xml_parse_keyword failed, group \n");
  r = set("c.xml", "new", "g", "");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_setcfg_xml: xml_parse_keyword failed, key \n");

  // An empty name addresses the root directory itself, which is no file.
  r = set("");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_setcfg: Fail to open file " + root() + "/\n");
  r = get("");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_getcfg: Fail to open file " + root() + "/\n");

  // An empty value empties the key.
  EXPECT_EQ(set("c.xml", "").rc, 0);
  r = get("c.xml");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.buf, std::string(kBuf, '\0'));
}

// A reader needs read permission only; a write still needs write
// permission.  A pending signature the reader may not complete (it may not
// write sig/) still vouches for the file, and stays as it is.
TEST_F(GuardedTest, FileThatMayOnlyBeReadIsReadButNotWritten) {
  if (kdtest::running_as_root()) GTEST_SKIP() << "root may write any file";
  ASSERT_EQ(chmod(path("c.xml").c_str(), 0444), 0);
  Result r = get("c.xml");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "kd_getcfg_xml: docname " + path("c.xml") + "\n");
  EXPECT_EQ(r.buf.substr(0, 6), std::string("value\0", 6));
  r = set("c.xml");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_setcfg: Fail to open file " + path("c.xml") + "\n");

  const std::string old_sig = read_file(sig("c.xml"));
  const std::string next = "<config><g><k>after</k></g></config>\n";
  ASSERT_EQ(chmod(path("c.xml").c_str(), 0644), 0);
  write_file(path("c.xml"), next);  // replaced, the signature not yet
  write_file(sig("c.xml") + ".pending", kdtest::digest_of(next));
  ASSERT_EQ(chmod(path("c.xml").c_str(), 0444), 0);
  ASSERT_EQ(chmod((root() + "/sig").c_str(), 0555), 0);
  r = get("c.xml");
  EXPECT_EQ(chmod((root() + "/sig").c_str(), 0755), 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.buf.substr(0, 6), std::string("after\0", 6));
  EXPECT_EQ(read_file(sig("c.xml")), old_sig);
  EXPECT_EQ(read_file(sig("c.xml") + ".pending"), kdtest::digest_of(next));
}

// On a read-only medium (a read-only bind mount of the root, in a mount
// namespace of a child process) reads and checks answer, pending signature
// included, and writes fail.
TEST_F(GuardedTest, ReadOnlyMediumIsReadButNotWritten) {
  const std::string next = "<config><g><k>after</k></g></config>\n";
  const std::string old_sig = read_file(sig("c.xml"));
  write_file(path("c.xml"), next);
  write_file(sig("c.xml") + ".pending", kdtest::digest_of(next));
  const std::string dir = root();
  int status = kdtest::in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(dir.c_str(), dir.c_str(), "none", MS_BIND, nullptr) != 0 ||
        mount("none", dir.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
      return 77;
    char buf[kBuf] = {};
    if (access(dir.c_str(), W_OK) == 0 || errno != EROFS) return 2;
    if (kd_getcfg("c.xml", "g", "k", buf, sizeof buf) != 0 || std::strcmp(buf, "after") != 0)
      return 3;
    if (kd_check_signcfg(nullptr, "c.xml") != 1) return 4;
    kdconf::Digest d;
    if (kdconf::kd_md2cfg(path("c.xml").c_str(), d) != 0) return 5;
    if (kd_setcfg("c.xml", "g", "k", "new", 3) != -1) return 6;
    if (kd_signcfg(nullptr, "c.xml") != -1) return 7;
    return 0;
  });
  if (status == 77) GTEST_SKIP() << "no mount namespace or bind mount for this process";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(path("c.xml")), next);
  EXPECT_EQ(read_file(sig("c.xml")), old_sig);
  EXPECT_EQ(read_file(sig("c.xml") + ".pending"), kdtest::digest_of(next));
}

TEST_F(GuardedTest, WriteReplacesTheFileAndLeavesNothingBehind) {
  ASSERT_EQ(chmod(path("c.xml").c_str(), 0640), 0);
  Result r = set("c.xml", "one");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  struct stat st;
  ASSERT_EQ(stat(path("c.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(sig("c.xml")), kdtest::digest_of(read_file(path("c.xml"))));
  EXPECT_EQ(entries(root()), (std::set<std::string>{"c.xml", "sig"}));
  EXPECT_EQ(entries(root() + "/sig"), (std::set<std::string>{"c.xml.sig"}));
  r = get("c.xml");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.buf.substr(0, 4), std::string("one\0", 4));
}

TEST_F(GuardedTest, SymbolicLinkStaysALinkAndItsTargetIsReplaced) {
  kdtest::make_dirs(path("real"));
  write_file(path("real/target.xml"), kDoc);
  ASSERT_EQ(symlink("real/target.xml", path("link.xml").c_str()), 0);
  ASSERT_EQ(kd_signcfg(nullptr, "link.xml"), 0);

  Result r = set("link.xml", "via");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  struct stat st;
  ASSERT_EQ(lstat(path("link.xml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_NE(read_file(path("real/target.xml")).find("<k>via</k>"), std::string::npos);
  EXPECT_EQ(kd_check_signcfg(nullptr, "link.xml"), 1);
  EXPECT_EQ(entries(path("real")), (std::set<std::string>{"target.xml"}));
  EXPECT_EQ(entries(root() + "/sig"), (std::set<std::string>{"c.xml.sig", "link.xml.sig"}));
  EXPECT_EQ(get("link.xml").buf.substr(0, 4), std::string("via\0", 4));
}

TEST_F(GuardedTest, FailedSaveIsReportedAndChangesNothing) {
  const std::string before = state("c.xml");
  kdconf::fault_hook_for_testing = [](const char *point) {
    return std::strcmp(point, "replace:written") == 0 ? -EIO : 0;
  };
  Result r = set("c.xml", "new");
  kdconf::fault_hook_for_testing = nullptr;
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_setcfg_xml: save failed, cfgpath " + path("c.xml") + "\n");
  EXPECT_EQ(state("c.xml"), before);
  EXPECT_EQ(entries(root()), (std::set<std::string>{"c.xml", "sig"}));
  EXPECT_EQ(kd_check_signcfg(nullptr, "c.xml"), 1);
  Result g = get("c.xml");
  EXPECT_EQ(g.rc, 0);
  EXPECT_EQ(g.buf.substr(0, 6), std::string("value\0", 6));

  // The next write goes through and leaves no pending signature.
  EXPECT_EQ(set("c.xml", "new").rc, 0);
  EXPECT_EQ(entries(root() + "/sig"), (std::set<std::string>{"c.xml.sig"}));
}

// The pending signature counts only once the signature directory is
// flushed after its rename: a failed flush fails the write before the file
// is replaced, and leaves no pending signature.
TEST_F(GuardedTest, FailedFlushOfThePendingSignatureFailsTheWrite) {
  const std::string before = state("c.xml");
  kdconf::fault_hook_for_testing = [](const char *point) {
    return std::strcmp(point, "replace:checked-dir-flush") == 0 ? -EIO : 0;
  };
  Result r = set("c.xml", "new");
  kdconf::fault_hook_for_testing = nullptr;
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_setcfg_xml: save failed, cfgpath " + path("c.xml") + "\n");
  EXPECT_EQ(state("c.xml"), before);
  EXPECT_EQ(entries(root() + "/sig"), (std::set<std::string>{"c.xml.sig"}));
  EXPECT_EQ(entries(root()), (std::set<std::string>{"c.xml", "sig"}));
}

}  // namespace
