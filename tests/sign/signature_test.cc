// Signing and checking configuration files: where a signature lives and
// which names share it, what a check accepts, what a failed signing leaves,
// the pending digest of an interrupted write, and the names and roots that
// are refused before any file is opened.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/fault.h"
#include "foundation/lock_table.h"
#include "foundation/owners.h"
#include "kdconf.h"
#include "sign/signature.h"
#include "support/child.h"
#include "support/store_root.h"
#include "support/test_support.h"

namespace {

using kdtest::digest_of;
using kdtest::entries;
using kdtest::file_exists;
using kdtest::output_of;
using kdtest::read_file;
using kdtest::ScopedEnv;
using kdtest::TempDir;
using kdtest::write_file;

// A scratch configuration root named by KD_CFG_ROOT, diagnostics on.
class SignatureTest : public kdtest::StoreTest {
 protected:
  // Keeps the name as written, slashes included, so callers create a subdirectory such as a/
  // first; sig() is handed the flattened name instead, in which a slash has become an underscore.
  std::string cfg(const std::string &name) const { return path(name); }
};

// Both names flatten to a_b.xml, so there is one signature slot and the last signer owns it:
// signing either name makes the other fail its check as long as their contents differ.
TEST_F(SignatureTest, SignatureHoldsTheDigestAndNamesWithSlashAndUnderscoreShareIt) {
  kdtest::make_dirs(cfg("a"));
  write_file(cfg("a/b.xml"), "<c>one</c>\n");
  write_file(cfg("a_b.xml"), "<c>two</c>\n");

  ASSERT_EQ(kd_signcfg(nullptr, "a/b.xml"), 0);
  EXPECT_EQ(read_file(sig("a_b.xml")), digest_of("<c>one</c>\n"));
  EXPECT_EQ(kd_check_signcfg(nullptr, "a/b.xml"), 1);
  EXPECT_EQ(kd_check_signcfg(nullptr, "a_b.xml"), 0);

  ASSERT_EQ(kd_signcfg(nullptr, "a_b.xml"), 0);
  EXPECT_EQ(kd_check_signcfg(nullptr, "a/b.xml"), 0);
  EXPECT_EQ(kd_check_signcfg(nullptr, "a_b.xml"), 1);

  // The signature now holds the digest of the second text. Giving a/b.xml that same text makes it
  // valid without signing it again, because the check compares content digests and the name only
  // selects the signature file.
  write_file(cfg("a/b.xml"), "<c>two</c>\n");
  EXPECT_EQ(kd_check_signcfg(nullptr, "a/b.xml"), 1);
}

// The signature's name is the flattened name cut to 127 characters. The two names here have 137
// and 138 characters and differ only after the cut, so both lead to sig(prefix). Equal contents
// therefore check under either name, and signing one with a different content invalidates the
// other.
TEST_F(SignatureTest, NamesAgreeingInTheirFirst127CharactersShareOneSignature) {
  const std::string prefix(127, 'n');
  const std::string first = prefix + "-first.xml", second = prefix + "-second.xml";
  write_file(cfg(first), "<c>same</c>");
  write_file(cfg(second), "<c>same</c>");

  ASSERT_EQ(kd_signcfg(nullptr, first.c_str()), 0);
  EXPECT_EQ(read_file(sig(prefix)), digest_of("<c>same</c>"));
  EXPECT_EQ(kd_check_signcfg(nullptr, second.c_str()), 1);

  write_file(cfg(second), "<c>other</c>");
  EXPECT_EQ(kd_check_signcfg(nullptr, second.c_str()), 0);
  ASSERT_EQ(kd_signcfg(nullptr, second.c_str()), 0);
  EXPECT_EQ(kd_check_signcfg(nullptr, first.c_str()), 0);
}

TEST_F(SignatureTest, EmptyFileIsSignedWithTheDigestOfNothing) {
  write_file(cfg("empty.xml"), "");
  ASSERT_EQ(kd_signcfg(nullptr, "empty.xml"), 0);
  // Spelled out as bytes so that the expectation does not come from the digest_of helper; it
  // equals the empty-input row of kRfc1319 in md2_test.cc.
  const unsigned char md2_empty[16] = {0x83, 0x50, 0xe5, 0xa3, 0xe2, 0x4c, 0x15, 0x3d,
                                       0xf2, 0x27, 0x5c, 0x9f, 0x80, 0x69, 0x27, 0x73};
  EXPECT_EQ(read_file(sig("empty.xml")),
            std::string(reinterpret_cast<const char *>(md2_empty), 16));
  EXPECT_EQ(kd_check_signcfg(nullptr, "empty.xml"), 1);
}

TEST_F(SignatureTest, OnlyTheFirst16BytesOfTheSignatureFileCount) {
  const std::string content = "<c><g><k>v</k></g></c>\n";
  write_file(cfg("x.xml"), content);
  ASSERT_EQ(kd_signcfg(nullptr, "x.xml"), 0);
  const std::string d = digest_of(content);
  // Lengths 0 to 15 are each a correct prefix of the digest, so the refusal can only come from the
  // missing bytes. A short signature is refused silently, unlike an absent one, which prints an
  // open failure.
  for (std::size_t len = 0; len < 16; ++len) {
    SCOPED_TRACE("signature of " + std::to_string(len) + " bytes");
    write_file(sig("x.xml"), d.substr(0, len));
    int rc = 0;
    std::string out = output_of([&] { rc = kd_check_signcfg(nullptr, "x.xml"); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "");
  }
  // Bytes after the sixteenth are ignored, be it a single newline or a hundred characters.
  for (const std::string &extra : {std::string("\n"), std::string(100, 'z')}) {
    write_file(sig("x.xml"), d + extra);
    EXPECT_EQ(kd_check_signcfg(nullptr, "x.xml"), 1);
  }
  std::string wrong = d;
  // Flips one bit of the last byte that counts, which shows that the comparison runs through to
  // byte 15.
  wrong[15] = static_cast<char>(wrong[15] ^ 1);
  write_file(sig("x.xml"), wrong);
  EXPECT_EQ(kd_check_signcfg(nullptr, "x.xml"), 0);
}

TEST_F(SignatureTest, ChangedByteFailsTheCheckUntilSignedAgain) {
  write_file(cfg("x.xml"), "<c><g><k>value</k></g></c>\n");
  ASSERT_EQ(kd_signcfg(nullptr, "x.xml"), 0);
  // The new text differs in the case of one letter and has the same length, so the size of the
  // file cannot give the change away; only the digest can.
  write_file(cfg("x.xml"), "<c><g><k>valuE</k></g></c>\n");
  std::string out = output_of([&] { EXPECT_EQ(kd_check_signcfg(nullptr, "x.xml"), 0); });
  EXPECT_EQ(out, "");
  ASSERT_EQ(kd_signcfg(nullptr, "x.xml"), 0);
  EXPECT_EQ(kd_check_signcfg(nullptr, "x.xml"), 1);
}

TEST_F(SignatureTest, SigningAMissingFileFailsAndKeepsWhatWasThere) {
  // Two lines in this order: the digest step reports that it could not open the file, then the
  // signing reports that the digest step failed. Both name the configuration file, not the
  // signature.
  const std::string expected = "kd_md2cfg: open failed, cfgpath " + cfg("gone.xml") +
                               "\nkd_signcfg: kd_md2cfg failed, cfgpath " + cfg("gone.xml") + "\n";
  // No signature before: none after.
  int rc = 0;
  std::string out = output_of([&] { rc = kd_signcfg(nullptr, "gone.xml"); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, expected);
  EXPECT_FALSE(file_exists(sig("gone.xml")));

  // A previous signature stays byte for byte.
  write_file(cfg("gone.xml"), "<c>old</c>");
  ASSERT_EQ(kd_signcfg(nullptr, "gone.xml"), 0);
  const std::string before = read_file(sig("gone.xml"));
  ASSERT_EQ(unlink(cfg("gone.xml").c_str()), 0);
  out = output_of([&] { rc = kd_signcfg(nullptr, "gone.xml"); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(read_file(sig("gone.xml")), before);

  // The check of the missing file says only what the digest says.
  out = output_of([&] { rc = kd_check_signcfg(nullptr, "gone.xml"); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "kd_md2cfg: open failed, cfgpath " + cfg("gone.xml") + "\n");
}

TEST_F(SignatureTest, SigningThatCannotReplaceTheSignatureKeepsTheOldOne) {
  write_file(cfg("x.xml"), "<c>old</c>");
  ASSERT_EQ(kd_signcfg(nullptr, "x.xml"), 0);
  const std::string before = read_file(sig("x.xml"));
  write_file(cfg("x.xml"), "<c>new</c>");

  // Makes the replacement of the signature fail with EIO at the point named replace:written and
  // lets every other point pass by returning 0.
  kdconf::fault_hook_for_testing = [](const char *point) {
    return std::strcmp(point, "replace:written") == 0 ? -EIO : 0;
  };
  int rc = 0;
  std::string out = output_of([&] { rc = kd_signcfg(nullptr, "x.xml"); });
  // The hook is global, so it is cleared before the first expectation and before any later call of
  // the library could run into the injected error.
  kdconf::fault_hook_for_testing = nullptr;

  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "kd_signcfg: sigpath open failed, sigpath " + sig("x.xml") + "\n");
  EXPECT_EQ(read_file(sig("x.xml")), before);
  // The failed replacement must also remove its temporary file beside the signature.
  EXPECT_FALSE(file_exists(sig("x.xml") + ".kdconf-tmp"));
}

TEST_F(SignatureTest, FileLongerThanOneReadChunkIsDigestedWhole) {
  std::string content;
  for (int i = 0; content.size() < 40000; ++i) content += "<k" + std::to_string(i) + "/>";
  write_file(cfg("big.xml"), content);
  ASSERT_EQ(kd_signcfg(nullptr, "big.xml"), 0);
  EXPECT_EQ(read_file(sig("big.xml")), digest_of(content));
  EXPECT_EQ(kd_check_signcfg(nullptr, "big.xml"), 1);
  // The generated text contains no space, so this overwrite is sure to change it. Position 20000
  // lies well inside the 40000 bytes, so a digest that covered only the beginning or the end would
  // miss it.
  content[20000] = ' ';
  write_file(cfg("big.xml"), content);
  EXPECT_EQ(kd_check_signcfg(nullptr, "big.xml"), 0);
}

TEST_F(SignatureTest, SignatureThatCannotBeWrittenIsReported) {
  write_file(cfg("x.xml"), "<c/>");
  // A regular file under the name sig means that no signature can be created or opened below it.
  // Digesting x.xml still works, so each call reports the signature path and not the configuration
  // file.
  write_file(root() + "/sig", "a file where the directory belongs");
  int rc = 0;
  std::string out = output_of([&] { rc = kd_signcfg(nullptr, "x.xml"); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "kd_signcfg: sigpath open failed, sigpath " + sig("x.xml") + "\n");
  out = output_of([&] { rc = kd_check_signcfg(nullptr, "x.xml"); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "kd_check_signcfg: open failed, sigpath " + sig("x.xml") + "\n");
}

TEST_F(SignatureTest, MissingSignatureIsReported) {
  write_file(cfg("x.xml"), "<c/>");
  // Starts at the value for a valid file, so the 0 expected below must come from the call.
  int rc = 1;
  std::string out = output_of([&] { rc = kd_check_signcfg(nullptr, "x.xml"); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "kd_check_signcfg: open failed, sigpath " + sig("x.xml") + "\n");
}

// Files checked together give what checking each alone gives: results,
// messages in order, and the reason of the first that did not check.
TEST_F(SignatureTest, CheckingManyFilesEqualsCheckingEach) {
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "<k" + std::to_string(i) + "/>";
  write_file(cfg("a.xml"), "<c>a</c>\n");
  write_file(cfg("big.xml"), "<c>" + big + "</c>\n");
  write_file(cfg("tampered.xml"), "<c>t</c>\n");
  write_file(cfg("unsigned.xml"), "<c>u</c>\n");
  write_file(cfg("empty.xml"), "");
  write_file(cfg("short.xml"), "<c/>");
  write_file(cfg("pending.xml"), "<c>old</c>\n");
  for (const char *n :
       {"a.xml", "big.xml", "tampered.xml", "empty.xml", "short.xml", "pending.xml"})
    ASSERT_EQ(kd_signcfg(nullptr, n), 0);
  write_file(cfg("tampered.xml"), "<c>T</c>\n");
  // A write interrupted after the file was replaced: the pending digest
  // matches and completes the signature.
  write_file(cfg("pending.xml"), "<c>new</c>\n");
  kdconf::Digest d;
  // The length is 11 because the newline counts: 3 for the opening tag, 3 for the text, 4 for the
  // closing tag and 1 for the newline.
  kdconf::digest_bytes("<c>new</c>\n", 11, d);
  write_file(sig("pending.xml") + ".pending", std::string(reinterpret_cast<char *>(d), 16));

  // The sets go from a single valid file, through several valid ones of very different sizes, to a
  // mixture with a changed file, an unsigned one, an absent one and a refused name between valid
  // files. The mixture shows that one failure neither stops the rest nor shifts their results.
  const std::vector<std::vector<const char *>> sets = {
      {"a.xml"},
      {"a.xml", "big.xml", "empty.xml", "short.xml"},
      {"a.xml", "tampered.xml", "big.xml", "unsigned.xml", "absent.xml", "../a.xml", "empty.xml",
       "pending.xml", "short.xml"},
  };
  for (const auto &names : sets) {
    SCOPED_TRACE(std::to_string(names.size()) + " names");
    std::vector<int> alone;
    std::string alone_out;
    int first_reason = KD_OK;
    for (const char *n : names) {
      int rc = 0;
      alone_out += output_of([&] { rc = kd_check_signcfg(nullptr, n); });
      // Only the first failure is kept: once first_reason has left KD_OK, later errors do not
      // replace it. When every name checks it stays KD_OK, which the combined call must then
      // report too.
      if (rc != 1 && first_reason == KD_OK) first_reason = kd_last_error();
      alone.push_back(rc);
    }
    // Filled with -7, which is neither of the answers 0 and 1 of a check, so a slot the call left
    // unwritten would break the comparison with the single results.
    std::vector<int> together(names.size(), -7);
    int valid = -7;
    std::string together_out = output_of([&] {
      valid = kd_check_signcfg_many(nullptr, names.data(), static_cast<unsigned>(names.size()),
                                    together.data());
    });
    EXPECT_EQ(together, alone);
    EXPECT_EQ(together_out, alone_out);
    EXPECT_EQ(valid, static_cast<int>(std::count(alone.begin(), alone.end(), 1)));
    EXPECT_EQ(kd_last_error(), first_reason);
  }
  // With a count of 0 the null arrays are accepted: no file is valid and the last error becomes
  // KD_OK. With a count of 2 the same null arrays are an invalid argument, answered by -1 and not
  // by a number of valid files.
  EXPECT_EQ(kd_check_signcfg_many(nullptr, nullptr, 0, nullptr), 0);
  EXPECT_EQ(kd_last_error(), KD_OK);
  EXPECT_EQ(kd_check_signcfg_many(nullptr, nullptr, 2, nullptr), -1);
  EXPECT_EQ(kd_last_error(), KD_EINVAL);
}

TEST_F(SignatureTest, SignatureFileAndDirectoryModes) {
  // The umask belongs to the whole process. It is pinned to 022 so that the expected modes do not
  // depend on how the tests were started, and put back before the first assertion, which could
  // otherwise leave the function with it still changed.
  mode_t old = umask(022);
  write_file(cfg("x.xml"), "<c/>");
  int rc = kd_signcfg(nullptr, "x.xml");
  umask(old);
  ASSERT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(stat(sig("x.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(stat((root() + "/sig").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// Checking and digesting need read permission only; signing vouches for
// the file as a write does and needs write permission.
TEST_F(SignatureTest, FileThatMayOnlyBeReadChecksButNeverSigns) {
  if (kdtest::running_as_root()) GTEST_SKIP() << "root may write any file";
  write_file(cfg("ro.xml"), "<c/>");
  ASSERT_EQ(kd_signcfg(nullptr, "ro.xml"), 0);
  const std::string signature = read_file(sig("ro.xml"));
  // The mode is taken away only after the first signing, since signing needs write permission.
  // From here the check and the digest must still work, while signing fails at its digest step and
  // leaves the signature as it was.
  ASSERT_EQ(chmod(cfg("ro.xml").c_str(), 0444), 0);
  std::string out = output_of([] { EXPECT_EQ(kd_check_signcfg(nullptr, "ro.xml"), 1); });
  EXPECT_EQ(out, "");
  kdconf::Digest d;
  EXPECT_EQ(kdconf::kd_md2cfg(cfg("ro.xml").c_str(), d), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(d), kdconf::kDigestSize), signature);
  out = output_of([] { EXPECT_EQ(kd_signcfg(nullptr, "ro.xml"), -1); });
  EXPECT_EQ(out, "kd_md2cfg: open failed, cfgpath " + cfg("ro.xml") +
                     "\nkd_signcfg: kd_md2cfg failed, cfgpath " + cfg("ro.xml") + "\n");
  EXPECT_EQ(read_file(sig("ro.xml")), signature);

  // Changed outside the library: the check still tells.
  ASSERT_EQ(chmod(cfg("ro.xml").c_str(), 0644), 0);
  write_file(cfg("ro.xml"), "<c>changed</c>");
  ASSERT_EQ(chmod(cfg("ro.xml").c_str(), 0444), 0);
  EXPECT_EQ(kd_check_signcfg(nullptr, "ro.xml"), 0);
  // A pending signature that matches vouches for it, also where this
  // process may not complete it: it stays, and the signature too.
  write_file(sig("ro.xml") + ".pending", digest_of("<c>changed</c>"));
  // Without write permission on sig/ the pending file can be neither renamed nor removed. The
  // check must still answer 1 from the matching pending digest, and both files must be found
  // unchanged afterwards.
  ASSERT_EQ(chmod((root() + "/sig").c_str(), 0555), 0);
  EXPECT_EQ(kd_check_signcfg(nullptr, "ro.xml"), 1);
  ASSERT_EQ(chmod((root() + "/sig").c_str(), 0755), 0);
  EXPECT_EQ(read_file(sig("ro.xml")), signature);
  EXPECT_EQ(read_file(sig("ro.xml") + ".pending"), digest_of("<c>changed</c>"));
  // A signature directory this process may search but not list.
  ASSERT_EQ(chmod((root() + "/sig").c_str(), 0111), 0);
  EXPECT_EQ(kd_check_signcfg(nullptr, "ro.xml"), 1);
  // Restores write and read permission so that the contents of the directory can be listed and
  // removed again when the scratch root is cleaned up.
  ASSERT_EQ(chmod((root() + "/sig").c_str(), 0755), 0);
}

// sig/ as a symbolic link: followed when the link belongs to the owner of
// the root (here also the caller).
TEST_F(SignatureTest, LinkedSignatureDirectoryOfTheRootsOwnerIsFollowed) {
  TempDir elsewhere;
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (root() + "/sig").c_str()), 0);
  write_file(cfg("c.xml"), "<c/>");
  std::string out = output_of([] { EXPECT_EQ(kd_signcfg(nullptr, "c.xml"), 0); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(read_file(elsewhere / "c.xml.sig"), digest_of("<c/>"));
  EXPECT_EQ(kd_check_signcfg(nullptr, "c.xml"), 1);
  char buf[8] = {};
  EXPECT_EQ(kd_setcfg("c.xml", "g", "k", "v", 1), -1);  // no such group: nothing written
  EXPECT_EQ(read_file(elsewhere / "c.xml.sig"), digest_of("<c/>"));
  write_file(cfg("d.xml"), "<c><g><k>v</k></g></c>");
  ASSERT_EQ(kd_signcfg(nullptr, "d.xml"), 0);
  // A guarded write must sign through the link as well: the digest expected behind the link is
  // taken from the file as the write left it, so the test does not depend on how the library
  // formats the document.
  EXPECT_EQ(kd_setcfg("d.xml", "g", "k", "w", 1), 0);
  EXPECT_EQ(read_file(elsewhere / "d.xml.sig"), digest_of(read_file(cfg("d.xml"))));
  EXPECT_EQ(kd_getcfg("d.xml", "g", "k", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "w");
}

// A link of another user is never followed: every operation that needs a
// signature fails, names the link, and nothing behind it is read, written,
// renamed or removed.
TEST_F(SignatureTest, LinkedSignatureDirectoryOfAnotherUserIsRefused) {
  if (!kdtest::running_as_root()) GTEST_SKIP() << "giving a link to another user needs root";
  TempDir elsewhere;
  const std::string link = root() + "/sig";
  ASSERT_EQ(symlink(elsewhere.path().c_str(), link.c_str()), 0);
  // lchown changes the owner of the link itself and not of the directory behind it. The id only
  // has to differ from root, which is both the caller and the owner of the scratch root.
  ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
  write_file(cfg("c.xml"), "<c><g><k>v</k></g></c>");
  // What a writer interrupted in that directory would have left.
  write_file(elsewhere / "c.xml.sig", digest_of("<c><g><k>v</k></g></c>"));
  write_file(elsewhere / "c.xml.sig.pending", digest_of("other"));
  write_file(elsewhere / "c.xml.sig.kdconf-tmp", "stale");
  // Joins every name in the directory with its content, so that a file created, removed, renamed
  // or rewritten behind the link changes the string.
  auto snapshot = [&] {
    std::string all;
    for (const std::string &n : entries(elsewhere.path()))
      all += n + "=" + read_file(elsewhere / n) + ";";
    return all;
  };
  const std::string before = snapshot();
  const std::string refused = "not following symbolic link " + link + "\n";

  int rc = 0;
  std::string out = output_of([&] { rc = kd_signcfg(nullptr, "c.xml"); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "kd_signcfg: " + refused);
  EXPECT_EQ(kd_last_error(), KD_EACCES);
  out = output_of([&] { rc = kd_check_signcfg(nullptr, "c.xml"); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "kd_check_signcfg: " + refused);
  char buf[8] = {};
  out = output_of([&] { rc = kd_getcfg("c.xml", "g", "k", buf, sizeof buf); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "kd_check_signcfg: " + refused + "kd_getcfg: Invalid signature\n");
  EXPECT_EQ(kd_last_error(), KD_EACCES);
  out = output_of([&] { rc = kd_setcfg("c.xml", "g", "k", "w", 1); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "kd_check_signcfg: " + refused + "kd_setcfg: Invalid signature\n");
  out = output_of([&] { rc = kd_writecfg("c.xml", "<c/>", 4, 0); });
  EXPECT_EQ(rc, -1);
  // Only the beginning of the output is compared: the refusal has to be the first thing reported,
  // and whatever the write prints after it is left open.
  EXPECT_EQ(out.find("kd_signcfg: " + refused), 0u) << out;
  out = output_of([&] { rc = kd_removecfg("c.xml"); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "kd_removecfg: " + refused);
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(read_file(cfg("c.xml")), "<c><g><k>v</k></g></c>");

  // The caller's own link is followed.
  ASSERT_EQ(lchown(link.c_str(), 0, 0), 0);
  EXPECT_EQ(kd_check_signcfg(nullptr, "c.xml"), 1);
}

// Every step of a signing and a check works in the directory opened at the
// start: a signature directory swapped in under the name meanwhile is
// never used.
TEST_F(SignatureTest, StepsUseTheSignatureDirectoryOpenedFirst) {
  kdtest::make_dirs(root() + "/sig");
  write_file(cfg("c.xml"), "<c/>");
  kdconf::SignaturePaths paths;
  ASSERT_TRUE(kdconf::form_signature_paths(nullptr, "c.xml", paths, "test"));
  // Opens the signature directory and keeps it in paths. This has to happen before the rename
  // below, otherwise the later steps would look the name up after the swap.
  ASSERT_GE(paths.dir("test"), 0);
  TempDir elsewhere;
  // The real directory moves to elsewhere/moved, and sig now links to elsewhere itself. A step
  // that used the held directory leaves its files under moved/, while one that looked up the name
  // again would leave them directly in elsewhere. The link belongs to the caller, so its ownership
  // would not stop such a lookup.
  ASSERT_EQ(rename((root() + "/sig").c_str(), (elsewhere / "moved").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (root() + "/sig").c_str()), 0);
  kdconf::Digest d;
  kdconf::digest_bytes("<c/>", 4, d);
  ASSERT_EQ(kdconf::write_pending_signature(paths, d), 0);
  ASSERT_EQ(kdconf::complete_signature(paths, d), 0);
  EXPECT_EQ(read_file(elsewhere / "moved/c.xml.sig"), digest_of("<c/>"));
  EXPECT_EQ(kdconf::check_unlocked(paths), 1);
  // Nothing but the moved directory at this level proves that no step went through the new link.
  // It also covers the pending file, which must not have been left here.
  EXPECT_EQ(entries(elsewhere.path()), (std::set<std::string>{"moved"}));
}

TEST_F(SignatureTest, RootArgumentOverridesTheEnvironment) {
  TempDir other;
  write_file(other / "x.xml", "<c>other</c>");
  write_file(cfg("x.xml"), "<c>env</c>");

  ASSERT_EQ(kd_signcfg(other.path().c_str(), "x.xml"), 0);
  EXPECT_EQ(read_file(other / "sig/x.xml.sig"), digest_of("<c>other</c>"));
  // The environment's root must not be touched at all when a root is given, not even by creating
  // an empty sig/ in it.
  EXPECT_FALSE(file_exists(root() + "/sig"));
  EXPECT_EQ(kd_check_signcfg(other.path().c_str(), "x.xml"), 1);
  // The environment's root has no signature for its own file.
  EXPECT_EQ(kd_check_signcfg(nullptr, "x.xml"), 0);
}

TEST(SignatureDefaultRoot, UnsetRootMeansKdCfg) {
  struct stat st;
  // The expected messages need the files below /kd_cfg to be absent, so the test gives up on a
  // machine that has such a directory. It only checks and never signs, so it creates nothing
  // there.
  if (stat("/kd_cfg", &st) == 0) GTEST_SKIP() << "/kd_cfg exists on this machine";
  ScopedEnv root("KD_CFG_ROOT", nullptr);
  // An empty value is enough to turn the diagnostics on. This test does not use the fixture, which
  // would name a root, so it has to set the variable itself.
  ScopedEnv debug("KDCONF_DEBUG", "");
  int rc = 1;
  std::string out = output_of([&] { rc = kd_check_signcfg(nullptr, "x.xml"); });
  EXPECT_EQ(rc, 0);
  // Both the file and its signature are absent, yet only the digest's message appears: a file that
  // cannot be digested ends the check without a complaint about the signature.
  EXPECT_EQ(out, "kd_md2cfg: open failed, cfgpath /kd_cfg/x.xml\n");
  out = output_of([&] { rc = kd_check_signcfg(nullptr, "network/vlan.xml"); });
  EXPECT_EQ(out, "kd_md2cfg: open failed, cfgpath /kd_cfg/network/vlan.xml\n");
}

// ---- Pending digest of an interrupted write --------------------------------

class PendingSignatureTest : public SignatureTest {
 protected:
  // Leaves a valid signature for the old text beside a file that already holds the new text, and
  // no pending file; each test writes the pending digest it wants. The base class's SetUp is not
  // called from here, so the scratch root must already exist when this runs.
  void SetUp() override {
    write_file(cfg("p.xml"), "<c>old</c>");
    ASSERT_EQ(kd_signcfg(nullptr, "p.xml"), 0);
    old_sig_ = read_file(sig("p.xml"));
    // The file as a write left it just after replacing it.
    write_file(cfg("p.xml"), "<c>new</c>");
    pending_ = sig("p.xml") + ".pending";
  }
  std::string old_sig_, pending_;
};

TEST_F(PendingSignatureTest, MatchingPendingDigestIsAcceptedAndBecomesTheSignature) {
  // The first pass completes the signature, so each pass sets up its own start: a stale signature
  // to be replaced, then none at all. The pending digest alone must be enough in both.
  for (bool sig_present : {true, false}) {
    SCOPED_TRACE(sig_present ? "stale signature" : "no signature");
    if (sig_present) {
      write_file(sig("p.xml"), old_sig_);
    } else {
      unlink(sig("p.xml").c_str());
    }
    write_file(pending_, digest_of("<c>new</c>"));
    int rc = 0;
    std::string out = output_of([&] { rc = kd_check_signcfg(nullptr, "p.xml"); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(read_file(sig("p.xml")), digest_of("<c>new</c>"));
    EXPECT_FALSE(file_exists(pending_));
    // The pending file is gone by now, so this second check can only succeed through the completed
    // signature.
    EXPECT_EQ(kd_check_signcfg(nullptr, "p.xml"), 1);
  }
}

// A writer's lock on the file while the object lives: a guarded write of
// this process (its hold in the lock table), or another process's record
// lock.
class WriterLock {
 public:
  // Takes the lock in one of two ways and records in held_ whether it succeeded; a test must ask
  // held() before it relies on the lock. The lock ends with the object, so the scope of the object
  // is the time during which the writer counts as active.
  WriterLock(const std::string &path, bool in_this_process) {
    if (in_this_process) {
      // The descriptor is closed when the constructor returns, so the writer's presence rests on
      // hold_ from then on. The file is opened for writing because an exclusive record lock
      // requires it.
      kdconf::UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
      struct stat st;
      held_ = fd.valid() && fstat(fd.get(), &st) == 0 &&
              hold_.acquire(fd.get(), st, kdconf::LockKind::exclusive) == 0;
      return;
    }
    elsewhere_.emplace(path, F_WRLCK);
    held_ = elsewhere_->held();
  }
  bool held() const { return held_; }

 private:
  kdconf::FileLockHold hold_;
  // Stays empty when the writer is in this process, so no other process is involved in that case.
  std::optional<kdtest::HeldElsewhere> elsewhere_;
  bool held_ = false;
};

TEST_F(PendingSignatureTest, PendingDigestIsOnlyAcceptedWhileAWriterMayBeActive) {
  for (bool in_this_process : {true, false}) {
    SCOPED_TRACE(in_this_process ? "writer in this process" : "writer in another process");
    // Puts all three files back for each pass, because the end of a pass completes the signature
    // and removes the pending file.
    write_file(cfg("p.xml"), "<c>new</c>");
    write_file(sig("p.xml"), old_sig_);
    write_file(pending_, digest_of("<c>new</c>"));
    {
      // While the writer holds its lock the check accepts the matching pending digest but changes
      // neither file. Once this scope ends and the lock is gone, the same check also moves the
      // digest into the signature and removes the pending file.
      WriterLock writer(cfg("p.xml"), in_this_process);
      ASSERT_TRUE(writer.held());
      EXPECT_EQ(kd_check_signcfg(nullptr, "p.xml"), 1);
      EXPECT_EQ(read_file(sig("p.xml")), old_sig_);
      EXPECT_EQ(read_file(pending_), digest_of("<c>new</c>"));
    }
    EXPECT_EQ(kd_check_signcfg(nullptr, "p.xml"), 1);
    EXPECT_EQ(read_file(sig("p.xml")), digest_of("<c>new</c>"));
    EXPECT_FALSE(file_exists(pending_));
  }
}

TEST_F(PendingSignatureTest, PendingDigestThatMatchesNothingIsIgnored) {
  write_file(pending_, digest_of("<c>something else</c>"));
  EXPECT_EQ(kd_check_signcfg(nullptr, "p.xml"), 0);
  EXPECT_EQ(read_file(sig("p.xml")), old_sig_);

  // A guarded operation refuses the file and clears the stray pending file.
  write_file(pending_, digest_of("<c>something else</c>"));
  char buf[8];
  int rc = 0;
  std::string out = output_of([&] { rc = kd_getcfg("p.xml", "g", "k", buf, sizeof buf); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "kd_getcfg: Invalid signature\n");
  EXPECT_FALSE(file_exists(pending_));
  EXPECT_EQ(read_file(sig("p.xml")), old_sig_);

  // Beside a valid signature the pending file changes nothing.
  write_file(cfg("p.xml"), "<c>old</c>");
  write_file(pending_, digest_of("<c>something else</c>"));
  EXPECT_EQ(kd_check_signcfg(nullptr, "p.xml"), 1);
  EXPECT_EQ(read_file(sig("p.xml")), old_sig_);
}

TEST_F(SignatureTest, CheckNeverSeesAPartialSignatureWhileSigning) {
  write_file(cfg("busy.xml"), "<c><g><k>steady</k></g></c>\n");
  ASSERT_EQ(kd_signcfg(nullptr, "busy.xml"), 0);
  // Set before the signing thread starts, since changing the environment while another thread
  // reads it is a data race.
  ScopedEnv quiet("KDCONF_DEBUG", nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> signs{0}, sign_failures{0};
  std::thread signer([&] {
    while (!stop) {
      if (kd_signcfg(nullptr, "busy.xml") != 0) ++sign_failures;
      ++signs;
    }
  });
  // Check until the signer has replaced the signature many times over.
  int checks = 0, mismatches = 0;
  // Runs until there were both at least 2000 checks and at least 500 signings. If the checks reach
  // 2000 after only 30 signings, say, the loop goes on, so the result always covers many
  // replacements.
  for (; checks < 2000 || signs < 500; ++checks) {
    if (kd_check_signcfg(nullptr, "busy.xml") != 1) ++mismatches;
  }
  stop = true;
  signer.join();
  EXPECT_EQ(mismatches, 0) << "of " << checks << " checks during " << signs << " signings";
  EXPECT_EQ(sign_failures, 0);
}

// A file that holds still while it is digested checks as valid when the
// signature read in that look matches, however often the signature file is
// replaced (here by signers writing the same digest): a large file makes
// every look span several replacements.
TEST_F(SignatureTest, FileThatHeldStillChecksWhileSigningReplacesItsSignature) {
  // Grows past 256 * 1024 = 262144 bytes, so that digesting it takes long compared with replacing
  // a 16-byte signature.
  std::string doc = "<c>\n";
  while (doc.size() < 256 * 1024) doc += "  <g><k>" + std::to_string(doc.size()) + "</k></g>\n";
  doc += "</c>\n";
  write_file(cfg("large.xml"), doc);
  ASSERT_EQ(kd_signcfg(nullptr, "large.xml"), 0);
  ScopedEnv quiet("KDCONF_DEBUG", nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> signs{0};
  std::vector<std::thread> signers;
  for (int t = 0; t < 2; ++t) {
    signers.emplace_back([&] {
      while (!stop) {
        kd_signcfg(nullptr, "large.xml");
        ++signs;
      }
    });
  }
  int checks = 0, failed = 0;
  // Each side has to reach 20, so neither slow checks nor slow signers can end the test before
  // they have overlapped. The document never changes, so every check has to answer 1.
  for (; checks < 20 || signs < 20; ++checks) {
    if (kd_check_signcfg(nullptr, "large.xml") != 1) ++failed;
  }
  stop = true;
  for (std::thread &t : signers) t.join();
  EXPECT_EQ(failed, 0) << "of " << checks << " checks during " << signs << " signings";
}

// ---- Names and roots refused before anything is opened ---------------------

TEST_F(SignatureTest, ParentComponentsAreRefused) {
  // The root is a directory inside the scratch directory, so that the file
  // that "../outside.xml" would reach exists and is ours.
  const std::string inner = path("root");
  kdtest::make_dirs(inner + "/a");
  ScopedEnv inner_root("KD_CFG_ROOT", inner.c_str());
  write_file(path("outside.xml"), "<c/>");
  write_file(path("x.xml"), "<c/>");
  // Covers the component at the start, in the middle, at the end and after a doubled slash. Names
  // such as a/../x.xml are refused although they would resolve inside the root: the component
  // itself is what counts, not where the path leads.
  for (const char *name : {"..", "../outside.xml", "a/../x.xml", "a/..", "a//../x.xml"}) {
    SCOPED_TRACE(name);
    int rc = 0;
    std::string out = output_of([&] { rc = kd_signcfg(nullptr, name); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "kd_signcfg: Invalid argument\n");
    out = output_of([&] { rc = kd_check_signcfg(nullptr, name); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "kd_check_signcfg: Invalid argument\n");
  }
  EXPECT_FALSE(file_exists(inner + "/sig"));
  EXPECT_FALSE(file_exists(root() + "/sig"));
}

TEST_F(SignatureTest, DotsThatAreNotAParentComponentWork) {
  struct Case {
    const char *name;
    const char *file;  // below the root
    const char *flat;
  };
  // Only slashes are replaced in the flat name, so a leading "./" gives "._" and a leading slash
  // gives "_". The file is still looked up below the root, where "./a.xml" and "/lead.xml" reach
  // a.xml and lead.xml.
  const Case cases[] = {
      {"./a.xml", "a.xml", "._a.xml"},
      {"a..b.xml", "a..b.xml", "a..b.xml"},
      {"..a.xml", "..a.xml", "..a.xml"},
      {"/lead.xml", "lead.xml", "_lead.xml"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cfg(c.file), std::string("<c>") + c.file + "</c>");
    EXPECT_EQ(kd_signcfg(nullptr, c.name), 0);
    EXPECT_EQ(read_file(sig(c.flat)), digest_of(std::string("<c>") + c.file + "</c>"));
    EXPECT_EQ(kd_check_signcfg(nullptr, c.name), 1);
  }
}

TEST_F(SignatureTest, PathTooLongFailsWithoutOpeningAnything) {
  // Configuration path of 280 characters: one too many for its buffer.
  const std::string name(279 - root().size(), 'l');
  ASSERT_EQ(root().size() + 1 + name.size(), 280u);
  int rc = 0;
  std::string out = output_of([&] { rc = kd_signcfg(nullptr, name.c_str()); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "kd_signcfg: path too long\n");
  out = output_of([&] { rc = kd_check_signcfg(nullptr, name.c_str()); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "kd_check_signcfg: path too long\n");
  EXPECT_FALSE(file_exists(root() + "/sig"));

  // One character less fits (the file is missing, so the digest fails; its
  // message is cut to a line of 127 characters).
  const std::string fits = name.substr(1);
  out = output_of([&] { rc = kd_check_signcfg(nullptr, fits.c_str()); });
  EXPECT_EQ(rc, 0);
  // The full message has 32 characters before a path of 279, far beyond the limit, so it is cut to
  // 126 characters and the newline makes 127.
  EXPECT_EQ(out, ("kd_md2cfg: open failed, cfgpath " + cfg(fits)).substr(0, 126) + "\n");
}

TEST_F(SignatureTest, RootTooLongForTheSignatureDirectory) {
  // Roots of 123 and 124 characters: "<root>/sig" has 127 and 128.
  std::string base = root() + "/";
  // Pads the root to exactly 123 characters, so "/sig" brings it to 127; the one more character in
  // too_long gives 128, which no longer fits. The scratch root has to be short enough for this,
  // because the subtraction is unsigned.
  std::string fits = base + std::string(123 - base.size(), 'r');
  std::string too_long = fits + "R";
  ASSERT_EQ(fits.size(), 123u);
  kdtest::make_dirs(fits);
  kdtest::make_dirs(too_long);
  write_file(fits + "/x.xml", "<c/>");
  // The file exists under the longer root too, so the failure there comes from the length of the
  // path and not from a missing file.
  write_file(too_long + "/x.xml", "<c/>");

  EXPECT_EQ(kd_signcfg(fits.c_str(), "x.xml"), 0);
  EXPECT_EQ(kd_check_signcfg(fits.c_str(), "x.xml"), 1);

  int rc = 0;
  std::string out = output_of([&] { rc = kd_signcfg(too_long.c_str(), "x.xml"); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "kd_signcfg: path too long\n");
  EXPECT_FALSE(file_exists(too_long + "/sig"));
  out = output_of([&] { rc = kd_check_signcfg(too_long.c_str(), "x.xml"); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "kd_check_signcfg: path too long\n");
}

TEST_F(SignatureTest, NullNames) {
  int rc = 0;
  std::string out = output_of([&] { rc = kd_signcfg(nullptr, nullptr); });
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(out, "kd_signcfg: Invalid argument\n");
  // A null name is refused by both calls, but only the signing prints a message; the check answers
  // 0 in silence.
  out = output_of([&] { rc = kd_check_signcfg(root().c_str(), nullptr); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "");
}

// Next to 4 processes that keep writing the file through the library, the
// unlocked check never calls it unsigned or tampered: it answers only from
// a state that held still.  With no writer left the file checks as valid.
TEST_F(SignatureTest, CheckNextToWritersNeverAnswersFalsely) {
  // Set before the fork so that the writers inherit it and stay quiet as well.
  ScopedEnv quiet("KDCONF_DEBUG", nullptr);
  write_file(cfg("busy.xml"), "<c><g><k>start</k></g></c>\n");
  ASSERT_EQ(kd_signcfg(nullptr, "busy.xml"), 0);
  // No byte is ever sent through this pipe. Closing its write end in the parent is the stop
  // signal, which reaches all writers at once and also ends them if the parent dies.
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < 4; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      // Each child has to drop its inherited copy of the write end; with one copy left open the
      // pipe would never report the hang-up and the writers would not stop.
      close(stop[1]);
      for (long i = 0;; ++i) {
        struct pollfd p = {stop[0], POLLIN, 0};
        // With a timeout of 0 poll returns 0 as long as the write end is open and reports the
        // hang-up afterwards. _exit leaves at once, so the child does not run the cleanup
        // inherited from the test program.
        if (poll(&p, 1, 0) != 0) _exit(0);  // the other end closed
        // The padding runs from 0 to 96 characters, so the file keeps growing and shrinking; for w
        // = 2 and i = 100 the value is "w2-100xxx", since 100 % 97 is 3. A check that mixed two
        // states of the file would get a wrong digest.
        const std::string v = "w" + std::to_string(w) + "-" + std::to_string(i) +
                              std::string(static_cast<std::size_t>(i % 97), 'x');
        kd_setcfg("busy.xml", "g", "k", v.c_str(), static_cast<unsigned int>(v.size()));
      }
    }
    ASSERT_GT(pid, 0);
    writers.push_back(pid);
  }
  close(stop[0]);
  const int checks = kdtest::stress_rounds(10000);
  int false_answers = 0;
  for (int i = 0; i < checks; ++i) {
    if (kd_check_signcfg(nullptr, "busy.xml") != 1) ++false_answers;
  }
  close(stop[1]);
  for (pid_t pid : writers) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(false_answers, 0) << "of " << checks << " checks";
  EXPECT_EQ(kd_check_signcfg(nullptr, "busy.xml"), 1);
  // The written values consist of "w", digits, "-" and "x", so "start" can only remain if no write
  // succeeded, and then the checks above would have met no competition.
  EXPECT_EQ(read_file(cfg("busy.xml")).find("start"), std::string::npos) << "nothing was written";
}

}  // namespace
