// The kdconf tool, run as a process against a copy of the example device
// root: its output, its error messages and its exit statuses.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

extern char **environ;

namespace {

using kdtest::lines_of;
using kdtest::read_file;
using kdtest::write_file;

// The emulator that runs target programs in a cross build, else nothing.
std::vector<std::string> launcher() {
  std::vector<std::string> words;
  std::string all = KDCONF_TOOL_LAUNCHER;
  for (std::size_t start = 0; !all.empty() && start <= all.size();) {
    std::size_t bar = all.find('|', start);
    if (bar == std::string::npos) bar = all.size();
    words.push_back(all.substr(start, bar - start));
    start = bar + 1;
  }
  return words;
}

struct Outcome {
  int status = -1;  // exit status, or -1 when the tool did not exit normally
  std::string out, err;
};

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    std::filesystem::copy(KDCONF_EXAMPLES, root_, std::filesystem::copy_options::recursive);
  }

  // Runs the tool with `args`, `input` on its standard input, and the
  // environment of the test less KD_CFG_ROOT and KDCONF_DEBUG plus `env`.
  Outcome run(const std::vector<std::string> &args, const std::string &input = "",
          const std::vector<std::string> &env = {}) {
    const std::string in = tmp_ / "stdin", out = tmp_ / "stdout", err = tmp_ / "stderr";
    write_file(in, input);
    std::vector<std::string> argv_s = launcher();
    argv_s.push_back(KDCONF_TOOL);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char **e = environ; *e; ++e)
      if (std::strncmp(*e, "KD_CFG_ROOT=", 12) != 0 && std::strncmp(*e, "KDCONF_DEBUG=", 13) != 0)
        env_s.push_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    Outcome r;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      return r;
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  // The same with --root pointing at the copy of the example root.
  Outcome kd(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), {"--root", root_});
    return run(args, input);
  }

  std::string cfg(const std::string &name) const { return root_ + "/" + name; }

  kdtest::TempDir tmp_;
  std::string root_;
};

// Exactly one line on standard error, and it holds `words`.
void expect_one_error_line(const Outcome &r, const std::string &words) {
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
}

TEST_F(ToolTest, GetAndSetRoundTripAndKeepTheFileSigned) {
  Outcome r = kd({"get", "system.xml", "system", "hostname"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "edge-gw-01\n");
  EXPECT_EQ(r.err, "");

  r = kd({"set", "network/vlan.xml", "guest", "name", "guest wifi, 2nd floor"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Read back through KD_CFG_ROOT instead of --root.
  r = run({"get", "network/vlan.xml", "guest", "name"}, "", {"KD_CFG_ROOT=" + root_});
  EXPECT_EQ(r.out, "guest wifi, 2nd floor\n");
  r = kd({"check", "network/vlan.xml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("valid               network/vlan.xml"), std::string::npos) << r.out;

  // Values are stored as typed, an ampersand included.
  const std::string literal = "R&D, AT&T &amp; <co>";
  ASSERT_EQ(kd({"set", "system.xml", "system", "contact", literal}).status, 0);
  EXPECT_EQ(kd({"get", "system.xml", "system", "contact"}).out, literal + "\n");

  // An empty element reads as an empty line.
  r = kd({"get", "network/interfaces.xml", "eth1", "address"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n");
}

TEST_F(ToolTest, LongValuesAreReadWhole) {
  const std::string big(10000, 'x');
  ASSERT_EQ(kd({"set", "system.xml", "system", "contact", big}).status, 0);
  EXPECT_EQ(kd({"get", "system.xml", "system", "contact"}).out, big + "\n");
}

TEST_F(ToolTest, FailuresAreExplainedInWords) {
  // Damage two files behind the library's back.
  write_file(cfg("services/snmp.xml"), read_file(cfg("services/snmp.xml")) + "<!-- x -->\n");
  std::filesystem::remove(cfg("sig/services_ntp.xml.sig"));
  // A signed file that is no XML document.
  write_file(cfg("broken.xml"), "<config><system>\n");
  ASSERT_EQ(kd({"sign", "broken.xml"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string words;
  } cases[] = {
      {{"get", "nosuch.xml", "system", "hostname"}, "no such configuration file " + root_ + "/nosuch.xml"},
      {{"set", "nosuch.xml", "system", "hostname", "x"}, "no such configuration file"},
      {{"get", "system.xml", "nosuch", "hostname"}, "no group \"nosuch\" in system.xml"},
      {{"set", "system.xml", "system", "nosuch", "x"}, "no key \"nosuch\" in group \"system\" of system.xml"},
      {{"get", "services/snmp.xml", "agent", "port"}, "the signature does not match the file"},
      {{"set", "services/snmp.xml", "agent", "port", "1161"}, "the signature does not match the file"},
      {{"get", "services/ntp.xml", "client", "enabled"}, "signature file " + root_ + "/sig/services_ntp.xml.sig is missing"},
      {{"get", "broken.xml", "system", "hostname"}, root_ + "/broken.xml is not well-formed XML"},
      {{"get", std::string(119, 'n'), "g", "k"}, "longer than 118 characters"},
      {{"sign", "nosuch.xml"}, "cannot sign nosuch.xml: no such configuration file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const std::string before = read_file(cfg("services/snmp.xml"));
    Outcome r = kd(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expect_one_error_line(r, c.words);
    EXPECT_EQ(read_file(cfg("services/snmp.xml")), before);
  }
  EXPECT_FALSE(kdtest::file_exists(cfg("nosuch.xml")));
}

TEST_F(ToolTest, ApplyTakesSpacesInValuesAndSkipsCommentsAndBlankLines) {
  const std::string input =
      "# site survey 2024-05\n"
      "system location Rack 7, Hall C\n"
      "\n"
      "  log\tlevel   debug\r\n"
      "system contact  ops team <ops@example.net>  \n"
      "console timeout\n"
      "log level warning\n"
      "log remote R&D lab\n";
  Outcome r = kd({"apply", "system.xml"}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  struct {
    const char *group, *key, *value;
  } expect[] = {
      {"system", "location", "Rack 7, Hall C"},
      {"system", "contact", "ops team <ops@example.net>  "},
      {"console", "timeout", ""},
      {"log", "level", "warning"},  // the later edit wins
      {"log", "remote", "R&D lab"},
      {"system", "hostname", "edge-gw-01"},
  };
  for (const auto &e : expect)
    EXPECT_EQ(kd({"get", "system.xml", e.group, e.key}).out, std::string(e.value) + "\n") << e.key;
  EXPECT_EQ(kd({"check", "system.xml"}).status, 0);
}

TEST_F(ToolTest, ApplyChangesNothingWhenAnyEditFails) {
  const std::string before = read_file(cfg("system.xml"));
  const std::string sig_before = read_file(cfg("sig/system.xml.sig"));

  Outcome r = kd({"apply", "system.xml"}, "system location Hall D\nlog nosuch x\n");
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "line 2: no key \"nosuch\" in group \"log\"");

  r = kd({"apply", "system.xml"}, "system location Hall D\nlonely\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("line 2: expected GROUP KEY VALUE"), std::string::npos) << r.err;

  r = kd({"apply", "system.xml"}, "system " + std::string(65, 'k') + " x\n");
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "line 1: the key name is longer than 64 characters");

  EXPECT_EQ(read_file(cfg("system.xml")), before);
  EXPECT_EQ(read_file(cfg("sig/system.xml.sig")), sig_before);

  // A batch for a missing file does not create it.
  r = kd({"apply", "new.xml"}, "system hostname x\n");
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "no such configuration file");
  EXPECT_FALSE(kdtest::file_exists(cfg("new.xml")));
}

TEST_F(ToolTest, VerifyListsEveryConfigurationFileWithItsState) {
  Outcome r = kd({"verify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "STATE               FILE\n"
            "valid               network/interfaces.xml\n"
            "valid               network/vlan.xml\n"
            "valid               services/ntp.xml\n"
            "valid               services/snmp.xml\n"
            "valid               system.xml\n");

  // A change behind the library's back, a lost signature, and leftovers of
  // an interrupted write, which are no configuration files.
  write_file(cfg("services/snmp.xml"),
             read_file(cfg("services/snmp.xml")) + "<!-- edited by hand -->\n");
  std::filesystem::remove(cfg("sig/network_vlan.xml.sig"));
  write_file(cfg("system.xml.kdconf-tmp"), "partial");
  write_file(cfg("sig/system.xml.sig.pending"), "0123456789abcdef");
  // A link whose file is gone cannot be opened.
  std::filesystem::create_symlink("retired.xml", cfg("services/old.xml"));
  r = kd({"verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "STATE               FILE\n"
            "valid               network/interfaces.xml\n"
            "signature missing   network/vlan.xml\n"
            "valid               services/ntp.xml\n"
            "unreadable          services/old.xml\n"
            "signature mismatch  services/snmp.xml\n"
            "valid               system.xml\n");
  expect_one_error_line(r, "not valid: 3 of 6 configuration files");

  r = kd({"check", "system.xml", "nosuch.xml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "STATE               FILE\n"
            "no such file        nosuch.xml\n"
            "valid               system.xml\n");
  std::filesystem::remove(cfg("services/old.xml"));

  // Signing the checked file makes it valid again.
  EXPECT_EQ(kd({"sign", "services/snmp.xml", "network/vlan.xml"}).status, 0);
  EXPECT_EQ(kd({"verify"}).status, 0);
}

TEST_F(ToolTest, VerifyOfAMissingRootFails) {
  Outcome r = run({"--root", tmp_ / "nowhere", "verify"});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "no such directory");
}

TEST_F(ToolTest, Md2sumPrintsDigestsAsMd5sumDoes) {
  write_file(tmp_ / "abc", "abc");
  write_file(tmp_ / "empty", "");
  write_file(tmp_ / "back\\slash", "message digest");
  Outcome r = run({"md2sum", tmp_ / "abc", tmp_ / "missing", tmp_ / "empty", tmp_ / "back\\slash"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "da853b0d3f88d99b30283a69e6ded6bb  " + (tmp_ / "abc") + "\n" +
                       "8350e5a3e24c153df2275c9f80692773  " + (tmp_ / "empty") + "\n" +
                       "\\ab4f496bfb2a530b219ff33031fe06b0  " + tmp_.path() + "/back\\\\slash\n");
  expect_one_error_line(r, "missing: No such file or directory");

  r = run({"md2sum"}, "abc");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "da853b0d3f88d99b30283a69e6ded6bb  -\n");

  // A signature file holds the same digest in binary.
  r = run({"md2sum", cfg("system.xml")});
  std::string hex;
  for (unsigned char b : read_file(cfg("sig/system.xml.sig"))) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  EXPECT_EQ(r.out.substr(0, 32), hex);
}

TEST_F(ToolTest, KeyvalReadsAndSetsUniqueElementsOfAnyFile) {
  const std::string f = tmp_ / "any.xml";
  write_file(f, "<a><b>1</b><c><b>2</b></c><d>old text</d></a>\n");
  Outcome r = run({"keyval", "get", f, "d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "old text\n");
  EXPECT_EQ(run({"keyval", "set", f, "d", "new & text"}).status, 0);
  EXPECT_EQ(run({"keyval", "get", f, "d"}).out, "new & text\n");

  r = run({"keyval", "get", f, "b"});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "2 elements are named \"b\"");
  r = run({"keyval", "set", f, "nosuch", "x"});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "no element named \"nosuch\"");
  r = run({"keyval", "get", tmp_ / "missing.xml", "d"});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "no such file");

  // Key access bypasses the signatures.
  EXPECT_EQ(run({"keyval", "set", cfg("services/ntp.xml"), "interval", "64"}).status, 0);
  EXPECT_EQ(kd({"check", "services/ntp.xml"}).status, 1);
}

TEST_F(ToolTest, BadUsageExitsWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"frobnicate"},
      {"--bogus", "verify"},
      {"--root"},
      {"--wait", "soon", "get", "a", "b", "c"},
      {"get", "system.xml", "system"},
      {"set", "system.xml", "system", "hostname"},
      {"apply"},
      {"sign"},
      {"keyval", "get", "x"},
      {"keyval", "put", "x", "y", "z"},
      {"prodspec"},
      {"prodspec", "nosuch"},
      {"prodspec", "card", "3.1.0", "1a", "name"},
      {"prodspec", "card", "3.1.0.0", "xyz", "name"},
      {"prodspec", "info", "one", "swname"},
      {"help", "nosuch"},
  };
  for (const auto &args : cases) {
    Outcome r = kd(args);
    std::string shown;
    for (const auto &a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find("Try 'kdconf"), std::string::npos) << shown << r.err;
  }
}

TEST_F(ToolTest, EveryCommandHasHelp) {
  Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  const std::vector<std::vector<std::string>> cases = {
      {"get"}, {"set"}, {"apply"}, {"sign"}, {"check"}, {"verify"}, {"md2sum"},
      {"keyval"}, {"identity"}, {"prodspec"}, {"prodspec", "card"}, {"prodspec", "find"},
  };
  for (auto args : cases) {
    EXPECT_NE(r.out.find("  " + args[0] + " "), std::string::npos) << args[0];
    args.push_back("--help");
    Outcome h = run(args);
    EXPECT_EQ(h.status, 0) << args[0];
    EXPECT_EQ(h.out.rfind("Usage: kdconf [OPTIONS] " + args[0], 0), 0u) << h.out;
    EXPECT_EQ(h.err, "");
  }
  EXPECT_EQ(run({"help", "apply"}).out, run({"apply", "--help"}).out);
  r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("kdconf ", 0), 0u);
}

TEST_F(ToolTest, LibraryDiagnosticsOnlyWithDebug) {
  // Without --debug the library stays silent even when KDCONF_DEBUG is set.
  Outcome quiet = run({"--root", root_, "get", "system.xml", "system", "nosuch"}, "",
                  {"KDCONF_DEBUG=1"});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.out, "");
  Outcome loud = kd({"--debug", "get", "system.xml", "system", "nosuch"});
  EXPECT_EQ(loud.status, 1);
  EXPECT_NE(loud.out.find("kd_getcfg"), std::string::npos) << loud.out;
  expect_one_error_line(loud, "no key \"nosuch\"");
}

// A child process that holds a write lock on `path` for `hold_ms`
// milliseconds; the constructor returns once the lock is held.
class LockHolder {
 public:
  LockHolder(const std::string &path, int hold_ms) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = open(path.c_str(), O_RDWR);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
      char c = 'L';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      usleep(static_cast<useconds_t>(hold_ms) * 1000);
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    locked_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(ToolTest, ALockedFileFailsAtOnceOrIsWaitedFor) {
  const std::string before = read_file(cfg("system.xml"));
  {
    LockHolder holder(cfg("system.xml"), 60000);
    ASSERT_TRUE(holder.locked());
    Outcome r = kd({"get", "system.xml", "system", "hostname"});
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r, "the file is locked by another process");

    auto t0 = std::chrono::steady_clock::now();
    r = kd({"--wait", "0.3", "set", "system.xml", "system", "hostname", "x"});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r, "still locked by another process after waiting 0.3 s");
    EXPECT_GE(waited, 0.3);

    r = kd({"apply", "system.xml"}, "system hostname x\n");
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r, "locked by another process");
  }
  EXPECT_EQ(read_file(cfg("system.xml")), before);

  // The holder lets go after half a second; --wait outlasts it.
  {
    LockHolder holder(cfg("system.xml"), 500);
    ASSERT_TRUE(holder.locked());
    Outcome r = kd({"--wait", "20", "apply", "system.xml"}, "system hostname edge-gw-09\n");
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(kd({"get", "system.xml", "system", "hostname"}).out, "edge-gw-09\n");
}

bool override_prodspec_present() {
  struct stat st;
  return stat("/data/.odm/.custom_file//prodspec.xml", &st) == 0;
}

TEST_F(ToolTest, ProdspecAnswersFromTheExampleDocument) {
  if (override_prodspec_present()) GTEST_SKIP() << "an override prodspec.xml is installed";
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"card", "3.1.0.0", "0x1a", "name"}, "EG3100-MCU\n"},
      {{"card", "3.2.0.0", "2C", "description"}, "Line card, 48 x 1G copper\n"},
      {{"descriptor", "3.1.0.0", "3c"}, "EG3100-PSU\tunsupported\n"},
      {{"descriptor", "3.2.0.0", "3c"}, "EG3200-PSU\tsupported\n"},
      {{"lang", "3.2.0.0", "1a"}, "CHINESE\n"},
      {{"lang", "5.0.1.0", "10"}, "ENGLISH\n"},
      {{"lang", "3.1.0.0", "3c"}, "CHINESE\n"},  // no lang value: the default
      {{"oidpre", "5.0.1.0", "11"}, "1.3.6.1.4.1.64999.2.5.9\n"},
      {{"oidtree", "eg3200"}, "1.3.6.1.4.1.64999.1.32\n"},
      {{"series", "3.1.0.0", "projectid"}, "310\n"},
      {{"info", "1", "mfgname"}, "Northwind Networks\n"},
      {{"info", "2", "sysdescr", "ENGLISH"}, "Northwind Branch Router\n"},
      {{"global", "release"}, "4.2.1\n"},
      {{"compatible", "310", "320"}, "yes\n"},
      {{"compatible", "320", "310"}, "no\n"},
      {{"compatible", "999", "999"}, "yes\n"},
      {{"find", "EG3200-LC48"}, "3.2.0.0 0x2c\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"prodspec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = kd(args);
    EXPECT_EQ(r.status, 0) << c.args[0] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  // What find prints is what the card questions take.
  Outcome found = kd({"prodspec", "find", "BR500-WLAN"});
  std::string serial = found.out.substr(0, found.out.find(' '));
  std::string type = found.out.substr(found.out.find(' ') + 1);
  type.pop_back();
  EXPECT_EQ(kd({"prodspec", "card", serial, type, "hostname"}).out, "br500-wlan\n");
}

TEST_F(ToolTest, ProdspecSaysWhatIsMissing) {
  if (override_prodspec_present()) GTEST_SKIP() << "an override prodspec.xml is installed";
  struct {
    std::vector<std::string> args;
    std::string words;
  } cases[] = {
      {{"card", "9.9.9.9", "1a", "name"}, "the product specification has no series 9.9.9.9"},
      {{"card", "3.1.0.0", "99", "name"}, "series 3.1.0.0 has no card 0x99"},
      {{"card", "3.1.0.0", "1a", "nosuch"}, "card 0x1a of series 3.1.0.0 has no value \"nosuch\""},
      {{"oidpre", "3.1.0.0", "3c"}, "has no value \"oidpre\""},
      {{"info", "7", "swname"}, "has no product-information set 7"},
      {{"info", "1", "sysdescr", "GERMAN"}, "product-information set 1 has no language \"GERMAN\""},
      {{"global", "nosuch"}, "the global section has no value \"nosuch\""},
      {{"oidtree", "nosuch"}, "the oidtree has no entry \"nosuch\""},
      {{"find", "nosuch"}, "is named \"nosuch\""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"prodspec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = kd(args);
    EXPECT_EQ(r.status, 1) << c.words;
    EXPECT_EQ(r.out, "");
    expect_one_error_line(r, c.words);
  }
  std::filesystem::remove(cfg("prodspec/prodspec.xml"));
  Outcome r = kd({"prodspec", "global", "release"});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "the product specification " + root_ +
                               "/prodspec/prodspec.xml does not exist");
}

TEST_F(ToolTest, IdentityPrintsSerialAndTypeOrSaysWhyNot) {
  Outcome r = run({"identity"});
  struct stat st;
  if (stat("/proc/setmac/ProductID", &st) != 0) {
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r, "cannot read the device's product ID: /proc/setmac/ProductID");
  } else {
    EXPECT_EQ(r.status, 0);
    int a, b, c, d;
    unsigned int type;
    EXPECT_EQ(std::sscanf(r.out.c_str(), "%d.%d.%d.%d 0x%x", &a, &b, &c, &d, &type), 5) << r.out;
  }
}

}  // namespace
