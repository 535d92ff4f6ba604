// The device identity read from /proc/setmac.  The files are the real fixed
// paths: a forked child in a private mount namespace puts a tmpfs over /proc
// and writes them there, so the machine's own /proc is never touched.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kdconf.h"
#include "prodspec/prodspec_harness.h"
#include "support/test_support.h"

namespace {

std::string num(long v) { return std::to_string(v); }

// "<rc>: e0 e1 e2 e3 | <rc>: id | <rc>: a b c d id", every output starting
// from a sentinel so that what is left unwritten shows.
std::string identity() {
  // Neither 77 nor 0xdead (57005 in decimal) occurs in a test file, so seeing one in the result
  // means that output was not written. With serial2 missing, "3 1 0 77" says the third output was
  // set to 0 and the fourth left alone.
  int serial[4] = {77, 77, 77, 77};
  int rc = kdconf_get_serial(serial);
  std::string out = num(rc) + ":";
  for (int v : serial) out += " " + num(v);
  unsigned int id = 0xdead;
  rc = kdconf_get_product_id(&id);
  out += " | " + num(rc) + ": " + num(id);
  int a = 77, b = 77, c = 77, d = 77;
  unsigned int mine = 0xdead;
  // Unlike kdconf_get_serial, this call is expected to write 0 to the serials after an unreadable
  // one: "3 1 0 0" where the other gives "3 1 0 77". When only the product ID fails, it returns -1
  // with the four serials filled in and the ID untouched.
  rc = kdconf_get_my_ser_type(&a, &b, &c, &d, &mine);
  return out + " | " + num(rc) + ": " + num(a) + " " + num(b) + " " + num(c) + " " + num(d) + " " +
         num(mine);
}

// Calls with null pointers.
std::string null_pointers() {
  unsigned int id = 0xdead;
  int a = 77;
  std::string out = num(kdconf_get_serial(nullptr));
  out += " " + num(kdconf_get_product_id(nullptr));
  // With no output asked for, the expected result is 0 even though ProductID is unusable at that
  // point.
  out += " " + num(kdconf_get_my_ser_type(nullptr, nullptr, nullptr, nullptr, nullptr));
  // Here the ID is asked for and cannot be given, so -1 is expected, yet the serial asked for is
  // still written.
  out += " " + num(kdconf_get_my_ser_type(&a, nullptr, nullptr, nullptr, &id));
  return out + " " + num(a) + " " + num(id);
}

// One set of files and the exact line identity() must give for it. A name left out of the map is a
// missing file, which differs from one mapped to "" (an empty file).
struct Case {
  const char *what;
  std::map<std::string, std::string> files;  // below /proc/setmac
  std::string want;
};

const std::vector<Case> &cases() {
  // Serials are read as decimal and ProductID as hexadecimal with an optional prefix: "1a", "0x1a"
  // and "1A" all give 26. In the 31-byte case each long value is 31 zeros and one digit, so a read
  // that stops at 31 bytes gives 0, while a longer one would give 9 or 15.
  static const std::vector<Case> all = {
      {"all present",
       {{"serial0", "3\n"},
        {"serial1", "1\n"},
        {"serial2", "4\n"},
        {"serial3", "1\n"},
        {"ProductID", "1a\n"}},
       "0: 3 1 4 1 | 0: 26 | 0: 3 1 4 1 26"},
      {"serial2 missing",
       {{"serial0", "3"}, {"serial1", "1"}, {"serial3", "9"}, {"ProductID", "0x1a"}},
       "0: 3 1 0 77 | 0: 26 | 0: 3 1 0 0 26"},
      {"serial0 missing",
       {{"serial1", "1"}, {"ProductID", "1A"}},
       "0: 0 77 77 77 | 0: 26 | 0: 0 0 0 0 26"},
      {"serial1 not a number",
       {{"serial0", "5"},
        {"serial1", "abc"},
        {"serial2", "4"},
        {"serial3", "4"},
        {"ProductID", "ff"}},
       "0: 5 0 77 77 | 0: 255 | 0: 5 0 0 0 255"},
      {"serial1 empty",
       {{"serial0", "5"}, {"serial1", ""}, {"serial2", "4"}, {"serial3", "4"}, {"ProductID", "ff"}},
       "0: 5 0 77 77 | 0: 255 | 0: 5 0 0 0 255"},
      {"blanks, line feeds and signs",
       {{"serial0", " 12"},
        {"serial1", "12\n"},
        {"serial2", "-5"},
        {"serial3", "+7"},
        {"ProductID", " 0X1a\n"}},
       "0: 12 12 -5 7 | 0: 26 | 0: 12 12 -5 7 26"},
      {"one read of at most 31 bytes",
       {{"serial0", std::string(31, '0') + "9"},
        {"serial1", "1"},
        {"serial2", "2"},
        {"serial3", "3"},
        {"ProductID", std::string(31, '0') + "f"}},
       "0: 0 1 2 3 | 0: 0 | 0: 0 1 2 3 0"},
      {"ProductID missing",
       {{"serial0", "1"}, {"serial1", "2"}, {"serial2", "3"}, {"serial3", "4"}},
       "0: 1 2 3 4 | -1: 57005 | -1: 1 2 3 4 57005"},
      {"ProductID empty",
       {{"serial0", "1"}, {"serial1", "2"}, {"serial2", "3"}, {"serial3", "4"}, {"ProductID", ""}},
       "0: 1 2 3 4 | -1: 57005 | -1: 1 2 3 4 57005"},
      {"ProductID not a number",
       {{"serial0", "1"},
        {"serial1", "2"},
        {"serial2", "3"},
        {"serial3", "4"},
        {"ProductID", "zz\n"}},
       "0: 1 2 3 4 | -1: 57005 | -1: 1 2 3 4 57005"},
  };
  return all;
}

const char kSetmac[] = "/proc/setmac";

// Reads errno, so call it straight after the call that failed.
std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

TEST(DeviceIdentity, ReadFromProcSetmac) {
  // The child only sends strings back; the comparisons are made in the parent, where a failed
  // expectation counts for the test.
  kdtest::ChildRun run = kdtest::in_child([] {
    std::string why = kdtest::enter_private_mounts();
    // Each step runs only while `why` is empty. This order matters: without a private mount
    // namespace, the tmpfs would cover the machine's own /proc.
    if (why.empty() && ::mount("kdtest", "/proc", "tmpfs", 0, "mode=0755") != 0)
      why = errno_text("tmpfs on /proc");
    if (why.empty() && ::mkdir(kSetmac, 0755) != 0) why = errno_text("mkdir /proc/setmac");
    // A machine that does not permit these mounts leads to a skip that names the first step that
    // failed, not to a test failure.
    if (!why.empty()) kdtest::skip_child("no private /proc (" + why + ")");
    for (const Case &c : cases()) {
      // Clears what the previous case wrote. Otherwise "serial2 missing" would still find the 4 of
      // "all present". Errors are ignored because a name may already be absent.
      for (const char *name : {"serial0", "serial1", "serial2", "serial3", "ProductID"})
        ::unlink((std::string(kSetmac) + "/" + name).c_str());
      for (const auto &file : c.files)
        kdtest::write_file(std::string(kSetmac) + "/" + file.first, file.second);
      kdtest::send(identity());
    }
    // Sent after the loop, so it runs against the files of the last case: serial0 is "1" and
    // ProductID is "zz".
    kdtest::send(null_pointers());
  });
  KDTEST_REQUIRE_CHILD(run);
  // One field for each case, in table order, plus the null-pointer line. The assertion must come
  // before the loop, which indexes the fields by case number.
  ASSERT_EQ(run.fields.size(), cases().size() + 1);
  for (std::size_t i = 0; i < cases().size(); ++i)
    EXPECT_EQ(run.fields[i], cases()[i].want) << cases()[i].what;
  // The last case left the serial files but no usable ProductID.
  EXPECT_EQ(run.fields.back(), "-1 -1 0 -1 1 57005");
}

// A FIFO or a directory where a number file belongs ends the read like a
// missing file, at once (the child has a time limit).
TEST(DeviceIdentity, FilesThatAreNotRegularAreNotRead) {
  kdtest::ChildRun run = kdtest::in_child([] {
    // SIGALRM ends the child by default, so a read that blocks on the FIFO fails the test instead
    // of hanging it.
    alarm(10);
    std::string why = kdtest::enter_private_mounts();
    if (why.empty() && ::mount("kdtest", "/proc", "tmpfs", 0, "mode=0755") != 0)
      why = errno_text("tmpfs on /proc");
    if (why.empty() && ::mkdir(kSetmac, 0755) != 0) why = errno_text("mkdir /proc/setmac");
    if (!why.empty()) kdtest::skip_child("no private /proc (" + why + ")");
    const std::string dir = kSetmac;
    kdtest::write_file(dir + "/serial0", "3");
    // The FIFO has no writer, so a plain blocking open for reading would wait forever.
    if (::mkfifo((dir + "/serial1").c_str(), 0666) != 0 ||
        ::mkdir((dir + "/ProductID").c_str(), 0755) != 0)
      kdtest::skip_child(errno_text("mkfifo/mkdir"));
    kdtest::send(identity());
  });
  KDTEST_REQUIRE_CHILD(run);
  ASSERT_EQ(run.fields.size(), 1u);
  // serial0 is read as 3, the FIFO at serial1 counts as 0 and ends the serials, and the directory
  // at ProductID gives -1 with the ID unwritten.
  EXPECT_EQ(run.fields[0], "0: 3 0 77 77 | -1: 57005 | -1: 3 0 0 0 57005");
}

TEST(DeviceIdentity, WithoutSetmacNothingIsKnown) {
  struct stat st;
  // This test runs in the test process against the real /proc, so it only makes sense where the
  // directory does not exist.
  if (::stat(kSetmac, &st) == 0) GTEST_SKIP() << "this machine has its own " << kSetmac;
  EXPECT_EQ(identity(), "0: 0 77 77 77 | -1: 57005 | -1: 0 0 0 0 57005");
}

}  // namespace
