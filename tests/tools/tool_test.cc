// The kdconf tool, run as a process against a copy of the example device
// root: its output, its error messages and its exit statuses.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kdconf.h"
#include "support/child.h"
#include "support/test_support.h"
#include "support/tool_run.h"

namespace {

using kdtest::lines_of;
using kdtest::read_file;
using kdtest::write_file;

using kdtest::launcher;
using kdtest::Outcome;

// Every test drives the tool through these three wrappers. run() starts it without a root, so a
// test names one itself through --root or KD_CFG_ROOT; kd() puts --root in front; run_in() is for
// commands whose arguments are relative paths. They return the exit status and both output streams
// apart, so that a test can pin each one.
class ToolTest : public kdtest::ExampleRootTest {
 protected:
  // Runs the tool with `args`, `input` on its standard input, and the
  // environment of the test less KD_CFG_ROOT and KDCONF_DEBUG plus `env`.
  // With `tool` false, args[0] is the program to run instead.
  Outcome run(const std::vector<std::string> &args, const std::string &input = "",
              const std::vector<std::string> &env = {}, bool tool = true) {
    return kdtest::run_program(tool ? kdtest::tool_argv(args) : args,
                               kdtest::environment_without_root(env), input, tmp_.path());
  }

  // run() with `dir` as the working directory.
  Outcome run_in(const std::string &dir, const std::vector<std::string> &args) {
    // The working directory belongs to the whole test process and the started tool inherits it, so
    // it has to be put back or later tests would run from `dir`. If getcwd fails, here[0] is 0 and
    // the return is skipped. A failed chdir is recorded as a test failure, but the tool still
    // runs, from the old directory.
    char here[4096];
    if (!getcwd(here, sizeof here)) here[0] = 0;
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir;
    Outcome r = run(args);
    if (here[0] && chdir(here) != 0) ADD_FAILURE() << "cannot return to " << here;
    return r;
  }

  // The same with --root pointing at the copy of the example root.
  Outcome kd(std::vector<std::string> args, const std::string &input = "") {
    // The two words go in front in this order, so {"verify"} becomes --root ROOT verify, and an
    // empty list becomes an option without a command. `args` is taken by value because it is
    // changed here.
    args.insert(args.begin(), {"--root", root_});
    return run(args, input);
  }
};

// Exactly one line on standard error, and it holds `words`.
void expect_one_error_line(const Outcome &r, const std::string &words) {
  // The lines are counted first, so a stray library diagnostic or a second message fails the test
  // even when the expected words are there. Both checks are EXPECTs: a wrong count still lets the
  // words be compared, and both failures print the whole text.
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
}

TEST_F(ToolTest, GetAndSetRoundTripAndKeepTheFileSigned) {
  Outcome r = kd({"get", "system.xml", "system", "hostname"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "edge-gw-01\n");
  EXPECT_EQ(r.err, "");

  // The arguments reach the tool as a vector, without a shell, so the blanks and the comma stay
  // inside one value.
  r = kd({"set", "network/vlan.xml", "guest", "name", "guest wifi, 2nd floor"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Read back through KD_CFG_ROOT instead of --root.
  r = run({"get", "network/vlan.xml", "guest", "name"}, "", {"KD_CFG_ROOT=" + root_});
  EXPECT_EQ(r.out, "guest wifi, 2nd floor\n");
  // The set changed the file's bytes, so "valid" here shows that it wrote a matching signature as
  // well.
  r = kd({"check", "network/vlan.xml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "valid\tnetwork/vlan.xml\n");

  // Values are stored as typed, an ampersand included.
  const std::string literal = "R&D, AT&T &amp; <co>";
  // The literal mixes bare ampersands with the five characters "&amp;". A store that left markup
  // unescaped, or took "&amp;" for an entity already written, would give back a different text.
  ASSERT_EQ(kd({"set", "system.xml", "system", "contact", literal}).status, 0);
  EXPECT_EQ(kd({"get", "system.xml", "system", "contact"}).out, literal + "\n");

  // An empty element reads as an empty line.
  r = kd({"get", "network/interfaces.xml", "eth1", "address"});
  // Status 0 with a lone newline is what tells a present but empty element from a missing one,
  // which ends with status 3.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n");
}

TEST_F(ToolTest, LongValuesAreReadWhole) {
  // 10000 characters are far more than a small fixed buffer would hold, so a value cut short on
  // the way in or out shows as a difference here.
  const std::string big(10000, 'x');
  ASSERT_EQ(kd({"set", "system.xml", "system", "contact", big}).status, 0);
  EXPECT_EQ(kd({"get", "system.xml", "system", "contact"}).out, big + "\n");
}

TEST_F(ToolTest, FailuresAreExplainedInWords) {
  // Damage two files behind the library's back.
  write_file(cfg("services/snmp.xml"), read_file(cfg("services/snmp.xml")) + "<!-- x -->\n");
  // The signature's name is the file's path below the root with the slash turned into an
  // underscore and .sig added: services/ntp.xml has sig/services_ntp.xml.sig.
  std::filesystem::remove(cfg("sig/services_ntp.xml.sig"));
  // A signed file that is no XML document.
  write_file(cfg("broken.xml"), "<config><system>\n");
  // The broken file is signed so that the signature check passes and the parser is what fails.
  // Unsigned, it would end with status 4 instead of the 1 expected below.
  ASSERT_EQ(kd({"sign", "broken.xml"}).status, 0);
  // Each row has one cause of failure. The name of 119 characters is one past the limit of 118;
  // \x07 is a control character that XML 1.0 does not allow, and \xff\xfe is not UTF-8. Rows that
  // name a missing file, group or key expect 3, those with a damaged or lost signature 4, the
  // others 1.
  struct Case {
    std::vector<std::string> args;
    std::string words;
    int status;  // 1 failure, 3 not found, 4 signature
  } cases[] = {
      {{"get", "nosuch.xml", "system", "hostname"},
       "no such configuration file " + root_ + "/nosuch.xml",
       3},
      {{"set", "nosuch.xml", "system", "hostname", "x"}, "no such configuration file", 3},
      {{"get", "system.xml", "nosuch", "hostname"}, "no group \"nosuch\" in system.xml", 3},
      {{"set", "system.xml", "system", "nosuch", "x"},
       "no key \"nosuch\" in group \"system\" of system.xml",
       3},
      {{"get", "services/snmp.xml", "agent", "port"}, "the signature does not match the file", 4},
      {{"set", "services/snmp.xml", "agent", "port", "1161"},
       "the signature does not match the file",
       4},
      {{"get", "services/ntp.xml", "client", "enabled"},
       "signature file " + root_ + "/sig/services_ntp.xml.sig is missing",
       4},
      {{"get", "broken.xml", "system", "hostname"},
       root_ + "/broken.xml is not well-formed XML",
       1},
      {{"get", std::string(119, 'n'), "g", "k"}, "longer than 118 characters", 1},
      {{"sign", "nosuch.xml"}, "cannot sign nosuch.xml: no such configuration file", 3},
      {{"set", "system.xml", "system", "contact", "bell \x07"},
       "the library does not store this value",
       1},
      {{"set", "system.xml", "system", "contact", "\xff\xfe"},
       "the library does not store this value",
       1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // services/snmp.xml is the file that was altered by hand. It is compared around every case, so
    // a refused set that still rewrote it would be caught.
    const std::string before = read_file(cfg("services/snmp.xml"));
    Outcome r = kd(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    expect_one_error_line(r, c.words);
    EXPECT_EQ(read_file(cfg("services/snmp.xml")), before);
  }
  // Both a set and a sign were tried on this name above, and neither may leave a new file behind.
  EXPECT_FALSE(kdtest::file_exists(cfg("nosuch.xml")));
}

// A full disk and a read-only file system (each in a mount namespace of a
// child) are said as the library's reason says them, by every writing
// command, with the documented statuses: 1, never 3 ("use the default").
TEST_F(ToolTest, FullAndReadOnlyFileSystemsAreNamed) {
  struct Command {
    std::vector<std::string> args;
    std::string input;
  };
  const Command commands[] = {
      {{"set", "system.xml", "log", "level", "debug"}, ""},
      {{"apply", "system.xml"}, "log level debug\n"},
      {{"delete", "system.xml", "console"}, ""},
      {{"sign", "system.xml"}, ""},
      {{"create", "sub/new.xml", "config"}, ""},
  };
  const std::string root = root_;
  for (bool full : {true, false}) {
    SCOPED_TRACE(full ? "full" : "read-only");
    const std::string words = full ? "No space left on device" : "Read-only file system";
    // 0: every command failed as it should; 77: no namespace; 10 + i:
    // command i did not (its outcome on standard error of the child).
    int rc = kdtest::in_child([&] {
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr))
        return 77;
      if (full) {
        // The root on a file system of its own whose inodes are all taken.
        const std::string copy = tmp_.path() + "/copy";
        std::filesystem::copy(root, copy, std::filesystem::copy_options::recursive);
        if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=4m,nr_inodes=64") != 0) return 77;
        std::filesystem::copy(copy, root, std::filesystem::copy_options::recursive);
        for (int i = 0;; ++i) {
          int fd = open((root + "/fill" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
          if (fd < 0) break;
          close(fd);
        }
      } else if (mount(root.c_str(), root.c_str(), "none", MS_BIND, nullptr) != 0 ||
                 mount("none", root.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr)) {
        return 77;
      }
      for (std::size_t i = 0; i < std::size(commands); ++i) {
        Outcome r = kd(commands[i].args, commands[i].input);
        if (r.status != 1 || lines_of(r.err).size() != 1 ||
            r.err.find(words) == std::string::npos) {
          std::fprintf(stderr, "%s: status %d: %s", commands[i].args[0].c_str(), r.status,
                       r.err.c_str());
          return static_cast<int>(10 + i);
        }
      }
      return 0;
    });
    if (rc == 77) GTEST_SKIP() << "no mount namespace or tmpfs for this process";
    EXPECT_EQ(rc, 0);
  }
}

// A directory planted where a write puts the file's pending signature, one
// the write cannot move out of its way (a mount point, in a mount namespace
// of a child): the write fails and its message names the entry without
// --debug.
TEST_F(ToolTest, PlantedEntryIsNamedWithoutDebug) {
  const std::string planted = cfg("sig/system.xml.sig.pending");
  kdtest::make_dirs(planted + "/inside");
  kdtest::make_dirs(tmp_.path() + "/elsewhere");
  const std::string elsewhere = tmp_.path() + "/elsewhere";
  int rc = kdtest::in_child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) ||
        mount(elsewhere.c_str(), planted.c_str(), "none", MS_BIND, nullptr) != 0)
      return 77;
    Outcome r = kd({"set", "system.xml", "log", "level", "debug"});
    if (r.status == 0) return 10;
    if (lines_of(r.err).size() != 1 || r.err.find(planted) == std::string::npos) {
      std::fprintf(stderr, "status %d: %s", r.status, r.err.c_str());
      return 11;
    }
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no mount namespace for this process";
  EXPECT_EQ(rc, 0) << "10: the write went on, 11: the message does not name the entry";
}

TEST_F(ToolTest, ApplyTakesSpacesInValuesAndSkipsCommentsAndBlankLines) {
  // Each line splits into group, key and the rest. Blanks and tabs before the group and between
  // the words are dropped, while blanks at the end belong to the value: contact keeps its two
  // trailing spaces. "console timeout" has no rest and sets an empty value. The "log level" line
  // with tab and carriage return must parse, but its value is replaced further down.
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
  // get adds one newline to each value, so the empty timeout reads as a bare newline. The last
  // row, hostname, is not in the batch and must have kept its old value.
  for (const auto &e : expect)
    EXPECT_EQ(kd({"get", "system.xml", e.group, e.key}).out, std::string(e.value) + "\n") << e.key;
  // The batch rewrote the file, so its signature must have been renewed too.
  EXPECT_EQ(kd({"check", "system.xml"}).status, 0);
}

TEST_F(ToolTest, ApplyChangesNothingWhenAnyEditFails) {
  const std::string before = read_file(cfg("system.xml"));
  const std::string sig_before = read_file(cfg("sig/system.xml.sig"));

  Outcome r = kd({"apply", "system.xml"}, "system location Hall D\nlog nosuch x\n");
  EXPECT_EQ(r.status, 3);
  expect_one_error_line(r, "line 2: no key \"nosuch\" in group \"log\"");

  r = kd({"apply", "system.xml"}, "system location Hall D\nlonely\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("line 2: expected GROUP KEY VALUE"), std::string::npos) << r.err;

  r = kd({"apply", "system.xml"}, "system location Hall D\nsystem contact \x01\n");
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "line 2: the library does not store this value");

  r = kd({"apply", "system.xml"}, "system location Hall D\nsystem[2] location x\n");
  EXPECT_EQ(r.status, 3);
  expect_one_error_line(r, "line 2: no group \"system[2]\" in system.xml");

  r = kd({"apply", "system.xml"}, "system location Hall D\nsystem[0] location x\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("line 2: \"system[0]\": a position is NAME[N]"), std::string::npos) << r.err;

  EXPECT_EQ(read_file(cfg("system.xml")), before);
  EXPECT_EQ(read_file(cfg("sig/system.xml.sig")), sig_before);

  // A batch for a missing file does not create it.
  r = kd({"apply", "new.xml"}, "system hostname x\n");
  EXPECT_EQ(r.status, 3);
  expect_one_error_line(r, "no such configuration file");
  EXPECT_FALSE(kdtest::file_exists(cfg("new.xml")));
}

TEST_F(ToolTest, VerifyListsEveryConfigurationFileWithItsState) {
  Outcome r = kd({"verify"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The whole text is compared, so the order is pinned too: the names come sorted, with their
  // directories, whatever order the file system lists them in.
  EXPECT_EQ(r.out,
            "valid\tnetwork/interfaces.xml\n"
            "valid\tnetwork/vlan.xml\n"
            "valid\tservices/ntp.xml\n"
            "valid\tservices/snmp.xml\n"
            "valid\tsystem.xml\n");
  EXPECT_EQ(r.err, "");

  // A change behind the library's back, a lost signature, leftovers of an
  // interrupted write, a link whose file is gone, and two names that share
  // one signature file.
  write_file(cfg("services/snmp.xml"),
             read_file(cfg("services/snmp.xml")) + "<!-- edited by hand -->\n");
  std::filesystem::remove(cfg("sig/network_vlan.xml.sig"));
  write_file(cfg("system.xml.kdconf-tmp"), "partial");
  write_file(cfg("sig/system.xml.sig.pending"), "0123456789abcdef");
  // The link's target does not exist, so the name is listed but cannot be opened. It is reported
  // as unreadable rather than passed over.
  std::filesystem::create_symlink("retired.xml", cfg("services/old.xml"));
  // network_interfaces.xml and network/interfaces.xml both map to sig/network_interfaces.xml.sig.
  // The copy holds system.xml's content, so it mismatches the signature made for
  // network/interfaces.xml, which itself stays valid; the clash gets a line of its own.
  std::filesystem::copy_file(cfg("system.xml"), cfg("network_interfaces.xml"));
  r = kd({"verify"});
  EXPECT_EQ(r.status, 1);
  // '/' sorts before '_', so network/vlan.xml stands before network_interfaces.xml. The
  // shared-signature line follows the first of its two names.
  EXPECT_EQ(r.out,
            "valid\tnetwork/interfaces.xml\n"
            "shared-signature\tnetwork/interfaces.xml\tnetwork_interfaces.xml\n"
            "unsigned\tnetwork/vlan.xml\n"
            "mismatch\tnetwork_interfaces.xml\n"
            "valid\tservices/ntp.xml\n"
            "unreadable\tservices/old.xml\n"
            "mismatch\tservices/snmp.xml\n"
            "leftover\tsig/system.xml.sig.pending\n"
            "valid\tsystem.xml\n"
            "leftover\tsystem.xml.kdconf-tmp\n");
  // Of the ten lines above, three are valid: network/interfaces.xml, services/ntp.xml and
  // system.xml. That leaves 7, so the shared-signature line and both leftovers count as entries.
  expect_one_error_line(r, "not valid: 7 of 10 entries");

  // The same for people, and for programs.
  r = kd({"verify", "--table"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.out)[0], "STATE               FILE\n");
  EXPECT_EQ(lines_of(r.out)[2],
            "shared signature    network/interfaces.xml, network_interfaces.xml\n");
  EXPECT_EQ(lines_of(r.out)[3], "signature missing   network/vlan.xml\n");
  r = kd({"verify", "--json"});
  EXPECT_EQ(r.status, 1);
  // The JSON names the signature file in dispute, which the plain line leaves out. An entry about
  // two files has "names" as an array, while the others have a single "name".
  EXPECT_NE(r.out.find("\"state\": \"shared-signature\",\n"
                       "    \"names\": [\n"
                       "      \"network/interfaces.xml\",\n"
                       "      \"network_interfaces.xml\"\n"
                       "    ],\n"
                       "    \"signature\": \"sig/network_interfaces.xml.sig\""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"state\": \"leftover\",\n    \"name\": \"system.xml.kdconf-tmp\""),
            std::string::npos);

  // The output is sorted by name, not in the order of the arguments. A named file that does not
  // exist is listed as absent and is enough for status 1.
  r = kd({"check", "system.xml", "nosuch.xml", "services/snmp.xml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "absent\tnosuch.xml\nmismatch\tservices/snmp.xml\nvalid\tsystem.xml\n");
  r = kd({"check", "--json", "system.xml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "[\n  {\n    \"state\": \"valid\",\n    \"name\": \"system.xml\"\n  }\n]\n");

  // Signing the checked files makes them valid again.
  std::filesystem::remove(cfg("services/old.xml"));
  // The copy has to go before the signing below, because it would go on claiming the signature
  // file of network/interfaces.xml and verify would report the pair again. The dangling link and
  // the leftovers are states that signing these three files would not clear.
  std::filesystem::remove(cfg("network_interfaces.xml"));
  std::filesystem::remove(cfg("system.xml.kdconf-tmp"));
  std::filesystem::remove(cfg("sig/system.xml.sig.pending"));
  EXPECT_EQ(kd({"sign", "services/snmp.xml", "network/vlan.xml", "network/interfaces.xml"}).status,
            0);
  r = kd({"verify"});
  EXPECT_EQ(r.status, 0) << r.out;
}

// Run again as an unprivileged user when the suite runs as root.  Reading
// needs read permission only; writing and signing still need write
// permission.
// What another user put at the names a write uses is planted; a write moves
// a directory there out of its way, whole, and verify still shows it.
TEST_F(ToolTest, VerifyReportsWhatIsPlantedAtTheNamesOfWrites) {
  std::filesystem::create_directory(cfg("sig/system.xml.sig.pending"));
  write_file(cfg("sig/system.xml.sig.pending/inside"), "x");
  std::filesystem::create_symlink("/etc/passwd", cfg("services/ntp.xml.kdconf-tmp"));
  Outcome r = kd({"verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("planted\tservices/ntp.xml.kdconf-tmp\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("planted\tsig/system.xml.sig.pending\n"), std::string::npos) << r.out;
  ASSERT_EQ(kd({"set", "system.xml", "system", "hostname", "moved"}).status, 0);
  r = kd({"verify"});
  EXPECT_NE(r.out.find("planted\tsig/system.xml.sig.pending.kdconf-planted\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("valid\tsystem.xml\n"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(cfg("sig/system.xml.sig.pending.kdconf-planted/inside")), "x");
}

// import checks the names it creates against the files already on the
// device: one that would share a signature file is refused, nothing written.
TEST_F(ToolTest, ImportRefusesANameThatSharesASignatureOnTheDevice) {
  const std::string other = tmp_ / "other";
  std::filesystem::create_directory(other);
  Outcome r = run({"--root", other, "create", "network_vlan.xml", "c"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"--root", other, "export"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string sig_before = read_file(cfg("sig/network_vlan.xml.sig"));
  r = kd({"import", "-"}, r.out);
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "\"network/vlan.xml\" on the device");
  EXPECT_FALSE(kdtest::file_exists(cfg("network_vlan.xml")));
  EXPECT_EQ(read_file(cfg("sig/network_vlan.xml.sig")), sig_before);
  EXPECT_EQ(kd({"verify"}).status, 0);
}

// Run again as an unprivileged user when the suite runs as root.  Reading
// needs read permission only; writing and signing still need write
// permission.
TEST_F(ToolTest, FileThatMayOnlyBeReadIsReadButNotWritten) {
  // Root passes the permission checks, so the chmod calls below would have no effect and the
  // refusals could not be seen.
  if (kdtest::running_as_root()) GTEST_SKIP() << "root may write any file";
  ASSERT_EQ(chmod(cfg("system.xml").c_str(), 0444), 0);
  Outcome r = kd({"check", "system.xml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "valid\tsystem.xml\n");
  r = kd({"get", "system.xml", "system", "hostname"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "edge-gw-01\n");
  r = kd({"show", "system.xml", "log"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "log.level='info'\nlog.remote='192.0.2.10'\nlog.facility='local3'\n");
  r = kd({"verify"});
  EXPECT_NE(r.out.find("valid\tsystem.xml\n"), std::string::npos) << r.out;
  r = kd({"set", "system.xml", "system", "hostname", "x"});
  EXPECT_EQ(r.status, 1);
  // The message carries the system's own reason, and the status is the general 1, since neither a
  // missing item, a signature nor a lock is the cause.
  expect_one_error_line(r, cfg("system.xml") + " cannot be opened for writing: Permission denied");
  // A refused open is no lock held by another process.
  r = kd({"sign", "system.xml"});
  EXPECT_EQ(r.status, 1);
  // Reading works on this file, but sign opens it for reading and writing, so mode 0444 refuses
  // it. The status must be 1, not the 5 of a busy file.
  expect_one_error_line(r, "cannot open " + cfg("system.xml") + " for reading and writing");
  // With no permission left, reading fails as well. show explains that as an error, while check
  // lists it as a state of the file on standard output.
  ASSERT_EQ(chmod(cfg("system.xml").c_str(), 0), 0);
  r = kd({"show", "system.xml"});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "cannot read " + cfg("system.xml") + ": Permission denied");
  r = kd({"check", "system.xml"});
  EXPECT_EQ(r.out, "unreadable\tsystem.xml\n");
}

// Next to 4 processes that keep writing two files, verify and check wait
// for each file's lock and never call a valid file a mismatch, nor a live
// writer's temporary file or pending signature a leftover.
TEST_F(ToolTest, VerifyAndCheckNextToWritersSeeOnlyValidFiles) {
  // The pipe tells the writers when to stop. Nothing is ever written to it: once its last write
  // end is closed, poll on the read end reports the hang-up. It also ends the writers if the test
  // process dies, since the kernel then closes its end.
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  std::vector<pid_t> writers;
  for (int w = 0; w < 4; ++w) {
    // The child is a copy of the whole test process and must not return from this block, or it
    // would go on running the test itself. Its loop has no end other than _exit.
    pid_t pid = fork();
    if (pid == 0) {
      // Each child drops its inherited write end. If one kept it, the pipe would never count as
      // closed and no writer would stop.
      close(stop[1]);
      // The child calls the library directly, without the tool's --root, so the root goes into its
      // environment. This happens after the fork and leaves the environment of the test process
      // alone.
      setenv("KD_CFG_ROOT", root_.c_str(), 1);
      unsetenv("KDCONF_DEBUG");
      for (long i = 0;; ++i) {
        // A timeout of 0 makes this a look at the pipe and not a wait. The result is 0 while the
        // test still holds its end, and nonzero after the close.
        struct pollfd p = {stop[0], POLLIN, 0};
        if (poll(&p, 1, 0) != 0) _exit(0);  // the other end closed
        // Writer and round make each value different, as in "w2-17", so each write changes the
        // file's digest and a stale signature could not match by chance.
        const std::string v = "w" + std::to_string(w) + "-" + std::to_string(i);
        // A script's pace: a write every 2 ms or so, leaving readers gaps.
        usleep(2000);
        // Writers 0 and 2 share system.xml, 1 and 3 share network/vlan.xml. Each file thus has two
        // writers competing with each other as well as with the readers.
        if (w % 2 == 0)
          kd_setcfg("system.xml", "system", "hostname", v.c_str(),
                    static_cast<unsigned int>(v.size()));
        else
          kd_setcfg("network/vlan.xml", "management", "name", v.c_str(),
                    static_cast<unsigned int>(v.size()));
      }
    }
    ASSERT_GT(pid, 0);
    writers.push_back(pid);
  }
  close(stop[0]);
  const int rounds = kdtest::stress_rounds(60);
  int bad = 0;
  std::string seen;
  for (int i = 0; i < rounds; ++i) {
    // Even rounds scan the whole root, where temporary files and pending signatures could turn up
    // as leftovers. Odd rounds check just the two files being written.
    Outcome r = i % 2 == 0 ? kd({"verify"}) : kd({"check", "system.xml", "network/vlan.xml"});
    // Failures are counted instead of ending the loop, and only the first one's output is kept.
    // Leaving early would skip the close below, and the message can then tell how many of the
    // rounds went wrong.
    if (r.status != 0) {
      ++bad;
      if (seen.empty()) seen = r.out + r.err;
    }
  }
  // This close must come before the waits: the writers end only when they see it, so waiting first
  // would block for good.
  close(stop[1]);
  for (pid_t pid : writers) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
  }
  EXPECT_EQ(bad, 0) << "of " << rounds << " runs; the first:\n" << seen;
  EXPECT_EQ(kd({"verify"}).status, 0);
  // The hostname must have moved on from its first value. If the writers had done nothing, the
  // rounds above would have proved nothing.
  EXPECT_NE(kd({"get", "system.xml", "system", "hostname"}).out, "edge-gw-01\n");
}

// A leftover is what no live writer holds: a temporary file that another
// process holds locked is none; once it lets go, it is one.
TEST_F(ToolTest, TemporaryFileHeldByAWriterIsNoLeftover) {
  const std::string temp = cfg("system.xml.kdconf-tmp");
  // The content plays no part in the verdict. The same file is judged twice, and only the lock on
  // it changes in between.
  write_file(temp, "half a write");
  kdtest::HeldElsewhere writer(temp, F_WRLCK);
  ASSERT_TRUE(writer.held());
  Outcome r = kd({"verify"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("leftover"), std::string::npos) << r.out;
  writer.release();
  r = kd({"verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("leftover\tsystem.xml.kdconf-tmp\n"), std::string::npos) << r.out;
}

// sig/ as a link of another user: the library does not follow it, and the
// tool says so.
TEST_F(ToolTest, SignatureDirectoryLinkOfAnotherUserIsLinkedSig) {
  if (!kdtest::running_as_root()) GTEST_SKIP() << "giving a link to another user needs root";
  // The directory is moved out of the root and a link left in its place. The link first belongs to
  // the user running the test and is followed, which shows that the change of owner below, and not
  // the link as such, is what makes the difference.
  const std::string moved = tmp_ / "signatures";
  ASSERT_EQ(rename(cfg("sig").c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink(moved.c_str(), cfg("sig").c_str()), 0);
  Outcome r = kd({"check", "system.xml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "valid\tsystem.xml\n");
  // lchown changes the owner of the link itself; chown would follow it and change the directory.
  // The signatures behind it stay as they were, and still they may no longer be read through this
  // link.
  ASSERT_EQ(lchown(cfg("sig").c_str(), 65534, 65534), 0);
  r = kd({"check", "system.xml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "linked-sig\tsystem.xml\n");
  r = kd({"verify"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("linked-sig\tnetwork/vlan.xml\n"), std::string::npos) << r.out;
  // All files share the one sig directory, so none of them may be listed as valid.
  EXPECT_EQ(r.out.find("valid"), std::string::npos) << r.out;
  r = kd({"get", "system.xml", "system", "hostname"});
  EXPECT_NE(r.status, 0);
  expect_one_error_line(r, "is a symbolic link that belongs neither to the owner of the root");
  r = kd({"sign", "system.xml"});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "is a symbolic link that belongs neither to the owner of the root");
}

TEST_F(ToolTest, VerifyOfAMissingRootFails) {
  // A root that does not exist has no files to complain about, yet it must not pass as a root
  // where all is well.
  Outcome r = run({"--root", tmp_ / "nowhere", "verify"});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "no such directory");
}

TEST_F(ToolTest, Md2sumPrintsDigestsAsMd5sumDoes) {
  // MD2 digests of these short strings are given in RFC 1319, so the expected values come from
  // outside this project. The third file is there for its name, which holds a backslash.
  write_file(tmp_ / "abc", "abc");
  write_file(tmp_ / "empty", "");
  write_file(tmp_ / "back\\slash", "message digest");
  Outcome r = run({"md2sum", tmp_ / "abc", tmp_ / "missing", tmp_ / "empty", tmp_ / "back\\slash"});
  EXPECT_EQ(r.status, 1);
  // The missing file stands second among the arguments, and the two after it are still printed: an
  // unreadable file costs the status, not the rest of the output. For a name with a backslash, the
  // line itself starts with a backslash and the one in the name is doubled, as md5sum does.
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
  // The byte has to be unsigned. A negative char would be widened to something like ffffffa3,
  // which does not fit the three characters of `h`.
  for (unsigned char b : read_file(cfg("sig/system.xml.sig"))) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  // An MD2 digest has 16 bytes, so its hexadecimal form is the first 32 characters of the line,
  // before the blanks and the name.
  EXPECT_EQ(r.out.substr(0, 32), hex);
}

TEST_F(ToolTest, KeyvalReadsAndSetsUniqueElementsOfAnyFile) {
  const std::string f = tmp_ / "any.xml";
  // The element d occurs once and b twice, at different depths. Elements are looked up by name
  // anywhere in the document, so b is ambiguous and is refused, rather than taken from the first
  // place found.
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
  EXPECT_EQ(r.status, 3);
  expect_one_error_line(r, "no element named \"nosuch\"");
  r = run({"keyval", "get", tmp_ / "missing.xml", "d"});
  EXPECT_EQ(r.status, 3);
  expect_one_error_line(r, "no such file");

  // Key access bypasses the signatures.
  EXPECT_EQ(run({"keyval", "set", cfg("services/ntp.xml"), "interval", "64"}).status, 0);
  EXPECT_EQ(kd({"check", "services/ntp.xml"}).status, 1);
}

TEST_F(ToolTest, BadUsageExitsWithTwo) {
  // These go through kd(), so a valid --root is already in front: {} is an option without a
  // command, and {"--root"} a second --root without its value. "3.1.0" has three parts where a
  // series number has four, "xyz" is no hexadecimal card type, and "soon" and "-1" are no waiting
  // times.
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
      {"help", "prodspec", "nosuch"},
      {"get", "--bogus", "system.xml", "system", "hostname"},
      {"--wait", "-1", "verify"},
      {"check", "--root"},
      {"sign", "--json", "system.xml"},
      {"md2sum", "--quiet", "x"},
      {"keyval"},
  };
  for (const auto &args : cases) {
    Outcome r = kd(args);
    std::string shown;
    for (const auto &a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    // The usage message belongs on standard error, so that a script capturing the output does not
    // take it for a value.
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find("Try 'kdconf"), std::string::npos) << shown << r.err;
  }
}

TEST_F(ToolTest, EveryCommandHasHelp) {
  Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  const std::vector<std::vector<std::string>> cases = {
      {"get"},
      {"set"},
      {"show"},
      {"apply"},
      {"sign"},
      {"check"},
      {"verify"},
      {"md2sum"},
      {"keyval"},
      {"keyval", "set"},
      {"identity"},
      {"prodspec"},
      {"prodspec", "card"},
      {"prodspec", "find"},
      {"help"},
  };
  for (auto args : cases) {
    SCOPED_TRACE(args.back());
    // `r` still holds the general help, and each command must have an indented entry in it. For
    // {"keyval", "set"} that is the entry of keyval, since only the first word is looked up.
    EXPECT_NE(r.out.find("  " + args[0] + " "), std::string::npos);
    std::string path;
    for (const auto &a : args) path += (path.empty() ? "" : " ") + a;
    std::vector<std::string> help_args = {"help"};
    // The help arguments are built before --help is added to `args`, so they hold only the
    // command's words: {"keyval", "set"} becomes help keyval set. `args` is a copy, which leaves
    // the table unchanged.
    help_args.insert(help_args.end(), args.begin(), args.end());
    args.push_back("--help");
    Outcome h = run(args);
    EXPECT_EQ(h.status, 0);
    // rfind with position 0 can match only at the start, so this tests the beginning of the text
    // without searching the rest.
    EXPECT_EQ(h.out.rfind("Usage: kdconf [OPTIONS] " + path, 0), 0u) << h.out;
    EXPECT_EQ(h.err, "");
    // The same text from `kdconf help ...`.
    EXPECT_EQ(run(help_args).out, h.out);
  }
  // The words x and y do not make a proper get, but a help option among them wins over the
  // complaint about usage.
  EXPECT_EQ(run({"get", "x", "-h", "y"}).out, run({"get", "--help"}).out);
  EXPECT_EQ(run({"help"}).out, r.out);
  EXPECT_EQ(run({"help", "help"}).out, run({"help", "--help"}).out);
  r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("kdconf ", 0), 0u);
}

TEST_F(ToolTest, OptionsGoAnywhereAndDoubleDashEndsThem) {
  // Global options after the command and after its words.
  Outcome r = run({"get", "system.xml", "--root", root_, "system", "hostname"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "edge-gw-01\n");
  // This uses the --root=VALUE form next to --wait with its value as a separate word. A wait of 0
  // does no harm here, since nothing holds the file.
  r = run({"get", "system.xml", "system", "hostname", "--root=" + root_, "--wait", "0"});
  EXPECT_EQ(r.out, "edge-gw-01\n");
  // After -- a word that starts with a dash is a value.
  ASSERT_EQ(kd({"set", "system.xml", "system", "contact", "--", "--not-an-option"}).status, 0);
  EXPECT_EQ(kd({"get", "system.xml", "system", "contact"}).out, "--not-an-option\n");
  // A dash followed by a digit needs no -- before it: "-5" is taken as a value, not as an unknown
  // option.
  ASSERT_EQ(kd({"set", "system.xml", "system", "contact", "-5"}).status, 0);
  EXPECT_EQ(kd({"get", "system.xml", "system", "contact"}).out, "-5\n");
}

TEST_F(ToolTest, ValuesFromStandardInputAreTakenExactly) {
  const std::string text = "line one\n  line 'two' & <three>\n\n";
  // A value of "-" means standard input. The text ends in two newlines and both are kept, so get
  // prints three: the value's two and its own.
  Outcome r = kd({"set", "system.xml", "system", "contact", "-"}, text);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kd({"get", "system.xml", "system", "contact"}).out, text + "\n");
  // Far beyond what an argument may hold.
  const std::string big(1 << 20, 'v');
  // The value has 1048576 bytes. Linux allows 128 KiB for a single argument on systems with 4 KiB
  // pages, so this one can only come through standard input.
  ASSERT_EQ(kd({"set", "system.xml", "system", "location", "-"}, big).status, 0);
  EXPECT_EQ(kd({"get", "system.xml", "system", "location"}).out, big + "\n");
  EXPECT_EQ(kd({"check", "system.xml"}).status, 0);

  // The length is given because a string built from the plain literal would end at the zero byte
  // and hold just "a".
  r = kd({"set", "system.xml", "system", "contact", "-"}, std::string("a\0b", 3));
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "holds a zero byte");

  const std::string f = tmp_ / "any.xml";
  write_file(f, "<a><d>old</d></a>\n");
  ASSERT_EQ(run({"keyval", "set", f, "d", "-"}, text).status, 0);
  EXPECT_EQ(run({"keyval", "get", f, "d"}).out, text + "\n");
}

TEST_F(ToolTest, ShowListsEveryElementInDocumentOrder) {
  write_file(cfg("odd.xml"),
             "<config>\n"
             "  <b><k2>it's</k2><k1>two\nlines</k1><k2>second</k2></b>\n"
             "  <!-- a comment -->\n"
             "  <a><x>R&amp;D <![CDATA[<raw>]]></x><empty/><x>again</x></a>\n"
             "  <b><k3>second group</k3></b>\n"
             "  <c/>\n"
             "</config>\n");
  ASSERT_EQ(kd({"sign", "odd.xml"}).status, 0);
  Outcome r = kd({"show", "odd.xml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "b.k2='it'\\''s'\n"
            "b.k1=$'two\\nlines'\n"
            "b.k2[2]='second'\n"
            "a.x='R&D <raw>'\n"
            "a.empty=''\n"
            "a.x[2]='again'\n"
            "b[2].k3='second group'\n");
  // What show prints of the first elements, get gives.
  EXPECT_EQ(kd({"get", "odd.xml", "a", "x"}).out, "R&D <raw>\n");
  r = kd({"show", "odd.xml", "b"});
  EXPECT_EQ(r.out,
            "b.k2='it'\\''s'\nb.k1=$'two\\nlines'\nb.k2[2]='second'\nb[2].k3='second group'\n");
  // The shell reads the quoting back to the values.
  r = run({"/bin/sh", "-c",
           "eval \"v=$(\"$0\" --root \"$1\" show odd.xml b | sed -n 1p | cut -d= -f2-)\"; "
           "printf %s \"$v\"",
           KDCONF_TOOL, root_},
          "", {}, false);
  if (launcher().empty()) {
    EXPECT_EQ(r.out, "it's");
  }

  // A repeated name holds an array of its elements, at the place of the
  // first.
  r = kd({"show", "--json", "odd.xml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"b\": [\n"
            "    {\n"
            "      \"k2\": [\n        \"it's\",\n        \"second\"\n      ],\n"
            "      \"k1\": \"two\\nlines\"\n"
            "    },\n"
            "    {\n      \"k3\": \"second group\"\n    }\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"x\": [\n      \"R&D <raw>\",\n      \"again\"\n    ],\n"
            "    \"empty\": \"\"\n"
            "  },\n"
            "  \"c\": {}\n"
            "}\n");
  r = kd({"show", "--json", "odd.xml", "a"});
  EXPECT_EQ(r.out,
            "{\n  \"a\": {\n    \"x\": [\n      \"R&D <raw>\",\n      \"again\"\n    ],\n"
            "    \"empty\": \"\"\n  }\n}\n");
  r = kd({"get", "--json", "odd.xml", "b", "k1"});
  EXPECT_EQ(r.out, "{\n  \"b\": {\n    \"k1\": \"two\\nlines\"\n  }\n}\n");

  // Nothing is listed from a file the library would not read.
  write_file(cfg("odd.xml"), read_file(cfg("odd.xml")) + " ");
  std::filesystem::remove(cfg("sig/services_ntp.xml.sig"));
  struct {
    std::vector<std::string> args;
    std::string words;
    int status;
  } failures[] = {
      {{"show", "odd.xml"}, "cannot show odd.xml: the signature does not match the file", 4},
      {{"show", "services/ntp.xml"},
       "the signature file " + root_ + "/sig/services_ntp.xml.sig is missing",
       4},
      {{"show", "nosuch.xml"}, "no such configuration file", 3},
      {{"show", "system.xml", "nosuch"}, "no group \"nosuch\" in system.xml", 3},
  };
  for (const auto &c : failures) {
    r = kd(c.args);
    EXPECT_EQ(r.status, c.status) << c.words;
    EXPECT_EQ(r.out, "") << c.words;
    expect_one_error_line(r, c.words);
  }
}

// One entity expanded many times: show refuses the file as get would, at
// once, rather than printing what it expands to.
TEST_F(ToolTest, ShowIsBoundedAsEveryRead) {
  // The entity has 10000 characters and is referred to 5000 times, which makes 50,000,000
  // characters. The first file puts them all into one value. The second spreads them over 5000
  // values that are each small, so the bound has to cover the sum and not just each value.
  const std::string entity = "<!DOCTYPE c [<!ENTITY e \"" + std::string(10000, 'x') + "\">]>\n";
  std::string one_value = entity + "<c><g><k>";
  for (int i = 0; i < 5000; ++i) one_value += "&e;";
  one_value += "</k></g></c>\n";
  std::string many_values = entity + "<c><g>";
  for (int i = 0; i < 5000; ++i) many_values += "<k>&e;</k>";
  many_values += "</g></c>\n";
  ASSERT_LT(one_value.size(), 26000u);  // 50 MB once expanded
  write_file(cfg("one.xml"), one_value);
  write_file(cfg("many.xml"), many_values);
  ASSERT_EQ(kd({"sign", "one.xml", "many.xml"}).status, 0);
  for (const char *name : {"one.xml", "many.xml"}) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"show", name};
      // The option goes in after "show", so each file is tried once as a plain listing and once as
      // JSON.
      if (json) args.insert(args.begin() + 1, "--json");
      Outcome r = kd(args);
      EXPECT_EQ(r.status, 1) << name;
      // Nothing may have been printed before the refusal, so the bound has to be reached before
      // any output starts.
      EXPECT_EQ(r.out, "") << name;
      expect_one_error_line(r, std::string("cannot show ") + name +
                                   ": its values expand entity references beyond the bound");
    }
  }
  EXPECT_EQ(kd({"get", "one.xml", "g", "k"}).status, 1);
}

TEST_F(ToolTest, Md2sumChecksListsAsMd5sumDoes) {
  write_file(tmp_ / "abc", "abc");
  write_file(tmp_ / "empty", "");
  const std::string abc = "da853b0d3f88d99b30283a69e6ded6bb";
  const std::string empty = "8350e5a3e24c153df2275c9f80692773";
  // 32 zeros have the form of a digest, so a line with them is well formed and fails by
  // comparison, not as a bad line.
  const std::string wrong(32, '0');
  // The rows cover the two-blank form, the one with an asterisk and the tagged form "MD2 (abc) =
  // ...". A mismatch or an unreadable file gives status 1. Malformed lines beside good ones only
  // warn, with status 0, until --strict turns that into 1; a list without one proper line is 1 in
  // any case.
  struct {
    std::string sums;
    std::vector<std::string> options;
    int status;
    std::string out, err;
  } cases[] = {
      {abc + "  abc\n" + empty + " *empty\n", {}, 0, "abc: OK\nempty: OK\n", ""},
      {"MD2 (abc) = " + abc + "\n# comment\n", {}, 0, "abc: OK\n", ""},
      {wrong + "  abc\n" + empty + "  empty\n",
       {},
       1,
       "abc: FAILED\nempty: OK\n",
       "kdconf: md2sum: WARNING: 1 computed checksum did NOT match\n"},
      {wrong + "  abc\n" + empty + "  empty\n",
       {"--quiet"},
       1,
       "abc: FAILED\n",
       "kdconf: md2sum: WARNING: 1 computed checksum did NOT match\n"},
      {wrong + "  abc\n", {"--status"}, 1, "", ""},
      {abc + "  missing\n",
       {},
       1,
       "missing: FAILED open or read\n",
       "kdconf: md2sum: missing: No such file or directory\n"
       "kdconf: md2sum: WARNING: 1 listed file could not be read\n"},
      {abc + "  missing\n" + abc + "  abc\n", {"--ignore-missing"}, 0, "abc: OK\n", ""},
      {abc + "  abc\nnot a sum\nnor this\n",
       {},
       0,
       "abc: OK\n",
       "kdconf: md2sum: WARNING: 2 lines are improperly formatted\n"},
      {abc + "  abc\nnot a sum\n",
       {"--strict", "-w"},
       1,
       "abc: OK\n",
       "kdconf: md2sum: sums: 2: improperly formatted MD2 checksum line\n"
       "kdconf: md2sum: WARNING: 1 line is improperly formatted\n"},
      {"nothing here\n",
       {},
       1,
       "",
       "kdconf: md2sum: sums: no properly formatted MD2 checksum lines found\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sums);
    write_file(tmp_ / "sums", c.sums);
    std::vector<std::string> args = {"md2sum", "-c"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("sums");
    // Names in the list are relative to the working directory.
    Outcome r = run_in(tmp_.path(), args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // What md2sum prints, md2sum -c accepts; a list on standard input.
  Outcome sums = run({"md2sum", tmp_ / "abc", tmp_ / "empty"});
  Outcome r = run({"md2sum", "-c"}, sums.out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (tmp_ / "abc") + ": OK\n" + (tmp_ / "empty") + ": OK\n");
}

TEST_F(ToolTest, LibraryDiagnosticsOnlyWithDebugAndOnStandardError) {
  // Without --debug the library stays silent even when KDCONF_DEBUG is set.
  Outcome quiet =
      run({"--root", root_, "get", "system.xml", "system", "nosuch"}, "", {"KDCONF_DEBUG=1"});
  EXPECT_EQ(quiet.status, 3);
  EXPECT_EQ(quiet.out, "");
  expect_one_error_line(quiet, "no key \"nosuch\"");
  // With it they come on standard error, before the tool's own message;
  // standard output carries only the result.
  Outcome loud = kd({"--debug", "get", "system.xml", "system", "nosuch"});
  EXPECT_EQ(loud.status, 3);
  EXPECT_EQ(loud.out, "");
  ASSERT_GE(lines_of(loud.err).size(), 2u) << loud.err;
  EXPECT_EQ(loud.err.find("kd_getcfg_at: no key nosuch in group system\n"), 0u) << loud.err;
  EXPECT_NE(lines_of(loud.err).back().find("kdconf: cannot read system/nosuch"), std::string::npos);
  loud = kd({"set", "system.xml", "system", "nosuch", "x", "--debug", "--create"});
  EXPECT_EQ(loud.status, 0);
  EXPECT_EQ(loud.out, "");
  EXPECT_EQ(loud.err.find("kdconf:"), std::string::npos) << loud.err;
}

// A child process that holds a write lock on `path` for `hold_ms`
// milliseconds; the constructor returns once the lock is held.
class LockHolder {
 public:
  // The child reports over the pipe once it has the lock. If the open or the lock fails, it exits
  // without writing, the read below gets end of file and locked() is false, so callers must check
  // locked() before they rely on the lock.
  LockHolder(const std::string &path, int hold_ms) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int fd = open(path.c_str(), O_RDWR);
      struct flock fl = {};
      // With start and length left at 0 the lock covers the whole file. F_SETLK does not wait, so
      // a file that is already locked makes the child give up instead of hanging.
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
      char c = 'L';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      usleep(static_cast<useconds_t>(hold_ms) * 1000);
      _exit(0);
    }
    // The parent closes its copy of the write end before reading. Otherwise a child that died
    // early would leave the pipe open and the read would wait for ever.
    close(ready[1]);
    char c = 0;
    locked_ = read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~LockHolder() {
    // The lock belongs to the child, so the kernel drops it when the child dies, however much of
    // the holding time is left. Waiting for the child afterwards means that the lock is gone when
    // the destructor returns, and that no zombie is left.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(ToolTest, ALockedFileIsWaitedForOrFailsAtOnceWithWaitZero) {
  const std::string before = read_file(cfg("system.xml"));
  {
    // The lock is held for a minute, far longer than the 5 seconds allowed below, so a command
    // that waited for it despite --wait 0 could not pass. The holder's end of scope lets go early.
    LockHolder holder(cfg("system.xml"), 60000);
    ASSERT_TRUE(holder.locked());
    const std::vector<std::vector<std::string>> at_once = {
        {"--wait", "0", "get", "system.xml", "system", "hostname"},
        {"set", "system.xml", "system", "hostname", "x", "--wait", "0"},
        {"--wait=0", "show", "system.xml"},
        {"--wait", "0", "sign", "system.xml"},
    };
    for (const auto &args : at_once) {
      auto t0 = std::chrono::steady_clock::now();
      Outcome r = kd(args);
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      EXPECT_EQ(r.status, 5) << args[2];
      EXPECT_EQ(r.out, "");
      expect_one_error_line(r, "the file is locked by another process");
      EXPECT_LT(took, 5.0) << args[2];
    }
    auto t0 = std::chrono::steady_clock::now();
    Outcome r = kd({"--wait", "0.3", "apply", "system.xml"}, "system hostname x\n");
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 5);
    expect_one_error_line(r, "still locked by another process after waiting 0.3 s");
    // This is only a lower limit: the tool must not give up early, and a slow machine may take
    // longer without failing the test.
    EXPECT_GE(waited, 0.3);
  }
  // The refused set and apply must have left the file as it was, as must the sign that never got
  // the lock.
  EXPECT_EQ(read_file(cfg("system.xml")), before);

  // The holder lets go after half a second; every guarded command waits for
  // it by default.
  const std::vector<std::vector<std::string>> waiting = {
      {"set", "system.xml", "system", "hostname", "edge-gw-09"},
      {"get", "system.xml", "system", "hostname"},
      {"show", "system.xml", "system"},
      {"sign", "system.xml"},
      {"apply", "system.xml"},
  };
  for (const auto &args : waiting) {
    // Each command gets a holder of its own that keeps the lock for 500 ms. The constructor
    // returns with the lock held, so the command starts while the file is busy and succeeds only
    // by waiting.
    LockHolder holder(cfg("system.xml"), 500);
    ASSERT_TRUE(holder.locked());
    // Each command is handed the same standard input, but only apply uses it. Its edit must be
    // there at the end together with the hostname from the first command, as the two checks after
    // the loop show.
    Outcome r = kd(args, "log level debug\n");
    EXPECT_EQ(r.status, 0) << args[0] << r.err;
  }
  EXPECT_EQ(kd({"get", "system.xml", "log", "level"}).out, "debug\n");
  EXPECT_EQ(kd({"get", "system.xml", "system", "hostname"}).out, "edge-gw-09\n");
}

// A signer stalled while it writes the signature (it holds the signature's
// temporary file locked; it no longer holds the configuration file's lock
// once the library closed the file, as with classic locks): sign waits for
// it as long as --wait says, then fails as for a locked file.
TEST_F(ToolTest, AStalledSignerIsWaitedForOnlyAsLongAsTheWait) {
  // This is the temporary file of the signature, not of the configuration file. system.xml itself
  // is not locked here, so a wait can only come from this lock.
  const std::string temp = cfg("sig/system.xml.sig.kdconf-tmp");
  write_file(temp, "half a digest");
  const std::string before = read_file(cfg("sig/system.xml.sig"));
  {
    LockHolder signer(temp, 60000);
    ASSERT_TRUE(signer.locked());
    auto t0 = std::chrono::steady_clock::now();
    Outcome r = kd({"--wait", "0.3", "sign", "system.xml"});
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 5) << r.err;
    expect_one_error_line(r, "still locked by another process after waiting 0.3 s");
    EXPECT_GE(waited, 0.3);
    // The tool gave up before replacing anything, so the old signature is still whole and still
    // fits the file.
    EXPECT_EQ(read_file(cfg("sig/system.xml.sig")), before);
  }
  // The signer is gone: what it left is cleared and the file signed.
  EXPECT_EQ(kd({"sign", "system.xml"}).status, 0);
  // The half-written file must not remain, or verify would list it as a leftover.
  EXPECT_FALSE(kdtest::file_exists(temp));
  EXPECT_EQ(kd({"check", "system.xml"}).status, 0);
}

// A script tells a value to default (3) from an alarm (4) and from a busy
// file (5); the checks keep md5sum's 1 for what is not valid.
TEST_F(ToolTest, ExitStatusTellsNotFoundFromTamperedAndLocked) {
  EXPECT_EQ(kd({"get", "system.xml", "system", "nosuch"}).status, 3);
  EXPECT_EQ(kd({"get", "nosuch.xml", "system", "hostname"}).status, 3);
  EXPECT_EQ(kd({"get", "system.xml", "system", "hostname", "extra"}).status, 2);
  {
    LockHolder holder(cfg("system.xml"), 60000);
    ASSERT_TRUE(holder.locked());
    EXPECT_EQ(kd({"--wait", "0", "get", "system.xml", "system", "hostname"}).status, 5);
  }
  EXPECT_EQ(kd({"get", "system.xml", "system", "hostname"}).status, 0);

  // The added comment keeps the XML well formed, so only the signature can be what makes the next
  // reads fail.
  write_file(cfg("system.xml"), read_file(cfg("system.xml")) + "<!-- x -->\n");
  EXPECT_EQ(kd({"get", "system.xml", "system", "hostname"}).status, 4);
  // Tampered and the key missing too: the signature is what counts.
  EXPECT_EQ(kd({"get", "system.xml", "system", "nosuch"}).status, 4);
  EXPECT_EQ(kd({"set", "system.xml", "system", "nosuch", "x"}).status, 4);
  // check, verify and md2sum -c end with 1 on the same tampered file for which get and set end
  // with 4.
  EXPECT_EQ(kd({"check", "system.xml"}).status, 1);
  EXPECT_EQ(kd({"verify"}).status, 1);
  write_file(tmp_ / "sums", "00000000000000000000000000000000  " + cfg("system.xml") + "\n");
  EXPECT_EQ(run({"md2sum", "-c", tmp_ / "sums"}).status, 1);
}

// While the tool signs a file it holds the file's exclusive lock, as a
// write does: another process's probe of the lock finds it taken.
TEST_F(ToolTest, SignHoldsTheExclusiveLock) {
  // A big file makes the signing take long enough to probe it meanwhile.
  std::string body = "<config><system><hostname>h</hostname></system><pad>";
  // The padding is 8 MiB, 8388608 characters, all of which have to go through the digest while the
  // lock is held.
  body += std::string(8 << 20, 'p');
  body += "</pad></config>\n";
  write_file(cfg("big.xml"), body);
  pid_t pid = fork();
  if (pid == 0) {
    // The tool runs from a child, because kd() returns only when the tool is done and the probing
    // has to go on meanwhile. The child hands the tool's status on as its own and leaves by _exit,
    // so it never reaches the checks below.
    Outcome r = kd({"sign", "big.xml"});
    _exit(r.status);
  }
  bool seen = false;
  int status = -1;
  for (;;) {
    int fd = open(cfg("big.xml").c_str(), O_RDONLY);
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    // F_GETLK only asks and takes no lock, so the probe cannot get in the signer's way. A read
    // lock would conflict only with a write lock, so F_WRLCK in the answer means an exclusive
    // holder; when nothing conflicts the type comes back as F_UNLCK.
    if (fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_WRLCK) seen = true;
    if (fd >= 0) close(fd);
    int ws = 0;
    // Until the lock has been seen this only looks whether the child has ended, so the probing
    // goes on. After that it waits for the end. If the child finishes first, the loop ends with
    // `seen` false and the test fails.
    if (waitpid(pid, &ws, seen ? 0 : WNOHANG) == pid) {
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      break;
    }
    usleep(500);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(kd({"check", "big.xml"}).out, "valid\tbig.xml\n");
}

// The signing limits only the sizes of the paths it forms (the file's and
// the signature's, 279 characters; the signature directory's, 127), never
// the name: a long name is signed, and a failure names the limit that was
// passed, or the file that is missing.
TEST_F(ToolTest, SignExplainsThePathLimitsAndNoLimitOfTheName) {
  // The name has 134 characters, past the 118 that get allows, so this also shows that sign does
  // not share that limit.
  const std::string long_name = std::string(130, 'n') + ".xml";
  Outcome r = kd({"sign", long_name});
  EXPECT_EQ(r.status, 3);
  expect_one_error_line(
      r, "cannot sign " + long_name + ": no such configuration file " + cfg(long_name));

  write_file(cfg(long_name), read_file(cfg("system.xml")));
  r = kd({"sign", long_name});
  EXPECT_EQ(r.status, 0) << r.err;
  // The signature's name is built from the first 127 characters of the file's name, so the rest of
  // the 134, ".xml" included, is cut off before .sig is added. check must cut in the same way to
  // find it.
  EXPECT_TRUE(kdtest::file_exists(cfg("sig/" + std::string(127, 'n') + ".sig")));
  EXPECT_EQ(kd({"check", long_name}).out, "valid\t" + long_name + "\n");

  std::string deep;
  while (cfg(deep).size() < 280) deep += "d/";
  // The directory path alone already has at least 280 characters, so the file below it passes the
  // limit of 279 however long the temporary directory's name is.
  std::filesystem::create_directories(cfg(deep));
  deep += "x.xml";
  write_file(cfg(deep), read_file(cfg("system.xml")));
  r = kd({"sign", deep});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "the path " + cfg(deep) + " is longer than 279 characters");

  // A root whose ROOT/sig passes 127 characters.
  std::string far = tmp_ / "far";
  while (far.size() + 4 < 128) far += "r";
  // The loop above stops at 124 characters, unless the path was longer to begin with; with "/sig"
  // that makes 128, one past the limit. The example root is copied there, so the file to sign
  // exists and only the length is at fault.
  std::filesystem::copy(KDCONF_EXAMPLES, far, std::filesystem::copy_options::recursive);
  r = run({"--root", far, "sign", "system.xml"});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(
      r, "the path of the signature directory " + far + "/sig is longer than 127 characters");
}

// Run through tests/seccomp/refuse_ofd_locks --errno=ENOLCK: a lock that
// fails for another reason than another process's lock is reported as it
// is, at once, by the library's commands and by the tool's own locks.
TEST_F(ToolTest, LockThatFailsIsNoLockHeldByAnotherProcess) {
  // The locks fail only when the suite is started in a prepared environment, which says so through
  // this variable. Anywhere else they succeed and there is nothing to test.
  const char *expect = std::getenv("KDCONF_EXPECT_LOCKS");
  if (!expect || std::string(expect) != "ENOLCK")
    GTEST_SKIP() << "runs where the lock commands fail with ENOLCK";
  const std::vector<std::vector<std::string>> cases = {
      {"get", "system.xml", "system", "hostname"},
      {"set", "system.xml", "system", "hostname", "x"},
      {"show", "system.xml"},
      {"sign", "system.xml"},
  };
  for (const auto &args : cases) {
    auto t0 = std::chrono::steady_clock::now();
    Outcome r = kd(args);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 1) << args[0];
    expect_one_error_line(r, "cannot lock the file: " + std::string(std::strerror(ENOLCK)));
    // An error that is not about another holder will not go away by waiting, so the tool must
    // report it without using up its waiting time.
    EXPECT_LT(took, 5.0) << args[0] << ": waited as for another process's lock";
  }
}

// This path is absolute and lies outside the copied root, so the tests cannot control a document
// there. Those that expect answers from the example document skip when it exists. Any failure of
// stat counts as not present.
bool override_prodspec_present() {
  struct stat st;
  return stat("/data/.odm/.custom_file//prodspec.xml", &st) == 0;
}

TEST_F(ToolTest, ProdspecAnswersFromTheExampleDocument) {
  if (override_prodspec_present()) GTEST_SKIP() << "an override prodspec.xml is installed";
  // A card type is hexadecimal with or without 0x and in either case: 0x1a, 2C. Compatibility has
  // a direction, so 310 with 320 is yes while 320 with 310 is no, with status 1; a number is
  // compatible with itself. Rows without a status expect 0.
  struct {
    std::vector<std::string> args;
    std::string out;
    int status = 0;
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
      {{"compatible", "320", "310"}, "no\n", 1},
      {{"compatible", "999", "999"}, "yes\n"},
      {{"find", "EG3200-LC48"}, "3.2.0.0 0x2c\n"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"prodspec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = kd(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    EXPECT_EQ(r.err, "") << c.args[0];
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
  // The messages show the type in its full form, so a question for 99 is answered about 0x99.
  // Whatever is missing from the product specification gives 1, not the 3 used for configuration
  // files, groups and keys.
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
  // With the document itself gone, the message must name its path instead of saying that the value
  // was not found.
  std::filesystem::remove(cfg("prodspec/prodspec.xml"));
  Outcome r = kd({"prodspec", "global", "release"});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(
      r, "the product specification " + root_ + "/prodspec/prodspec.xml does not exist");
}

// An entity expanded many times in a value, or in the attribute that names
// a set: the explanation reads texts within the bound the library's lookup
// keeps, and says so.
TEST_F(ToolTest, ProdspecExplanationsAreBoundedAsLookups) {
  if (override_prodspec_present()) GTEST_SKIP() << "an override prodspec.xml is installed";
  std::string refs;
  for (int i = 0; i < 5000; ++i) refs += "&e;";
  // The file is rewritten without signing, and the lookups still go as far as its values, so no
  // signature stands in their way. The references appear in a card's value, a global value and an
  // oidtree entry; the empty element must be reported as empty and not as missing.
  write_file(cfg("prodspec/prodspec.xml"),
             "<!DOCTYPE prodspec [<!ENTITY e \"" + std::string(10000, 'x') +
                 "\">]>\n"
                 "<prodspec>\n"
                 "  <serinfo><serial id=\"1.2.3.4\"><card type=\"0x1a\"><name>" +
                 refs +
                 "</name><empty></empty></card></serial></serinfo>\n"
                 "  <global><release>" +
                 refs +
                 "</release></global>\n"
                 "  <oidtree><oidpre id=\"kd\">" +
                 refs +
                 "</oidpre></oidtree>\n"
                 "</prodspec>\n");
  struct {
    std::vector<std::string> args;
    std::string words;
  } cases[] = {
      {{"card", "1.2.3.4", "1a", "name"},
       "\"name\" of card 0x1a of series 1.2.3.4 expands entity references beyond the bound"},
      {{"card", "1.2.3.4", "1a", "empty"}, "\"empty\" of card 0x1a of series 1.2.3.4 is empty"},
      {{"global", "release"}, "\"release\" of the global section expands entity references beyond"},
      {{"oidtree", "kd"}, "the oidtree entry \"kd\" expands entity references beyond the bound"},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = {"prodspec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = kd(args);
    EXPECT_EQ(r.status, 1) << c.words;
    EXPECT_EQ(r.out, "");
    expect_one_error_line(r, c.words);
  }
}

// The lookups take the first child of a name by its attribute and stop at
// one whose attribute passes the bound, though a later child would match;
// the explanation stops there too and says which attribute it was.
TEST_F(ToolTest, ProdspecExplanationsStopWhereTheLookupsStop) {
  if (override_prodspec_present()) GTEST_SKIP() << "an override prodspec.xml is installed";
  std::string refs;
  for (int i = 0; i < 5000; ++i) refs += "&e;";
  const std::string head =
      "<!DOCTYPE prodspec [<!ENTITY e \"" + std::string(10000, 'x') + "\">]>\n<prodspec>";
  // In each row the first element has an attribute that expands to 50,000,000 characters, and the
  // second is the one asked for. Saying that the second does not exist would be wrong, and
  // answering from it would go past where the lookup stops.
  struct {
    std::string body;
    std::vector<std::string> args;
    std::string words;
  } cases[] = {
      {"<serinfo><serial id=\"" + refs +
           "\"/><serial id=\"1.2.3.4\"><name>n</name></serial>"
           "</serinfo>",
       {"series", "1.2.3.4", "name"},
       "the id of a serial element expands entity references beyond the bound"},
      {"<serinfo><serial id=\"1.2.3.4\"><card type=\"" + refs +
           "\"/><card type=\"1a\">"
           "<name>n</name></card></serial></serinfo>",
       {"card", "1.2.3.4", "1a", "name"},
       "the type of a card element expands entity references beyond the bound of one lookup "
       "(series 1.2.3.4)"},
      {"<prodinfo><ser0 id=\"" + refs + "\"/><ser0 id=\"7\"><a>2</a></ser0></prodinfo>",
       {"info", "7", "a"},
       "the id of a ser0 element expands entity references beyond the bound"},
  };
  for (const auto &c : cases) {
    // Each case replaces the whole document, so one row's oversized attribute cannot disturb the
    // next.
    write_file(cfg("prodspec/prodspec.xml"), head + c.body + "</prodspec>\n");
    std::vector<std::string> args = {"prodspec"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = kd(args);
    EXPECT_EQ(r.status, 1) << c.words;
    EXPECT_EQ(r.out, "");
    expect_one_error_line(r, c.words);
  }
}

TEST_F(ToolTest, IdentityPrintsSerialAndTypeOrSaysWhyNot) {
  // The command runs without a root, as its answer comes from a fixed path under /proc. Which
  // branch below applies depends on the machine: most have no such file and must get the
  // explanation.
  Outcome r = run({"identity"});
  struct stat st;
  if (stat("/proc/setmac/ProductID", &st) != 0) {
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r, "cannot read the device's product ID: /proc/setmac/ProductID");
  } else {
    EXPECT_EQ(r.status, 0);
    int a, b, c, d;
    unsigned int type;
    // All five conversions must succeed: the four parts of the series number and the type after
    // 0x. The values differ from device to device, so only the form is checked.
    EXPECT_EQ(std::sscanf(r.out.c_str(), "%d.%d.%d.%d 0x%x", &a, &b, &c, &d, &type), 5) << r.out;
  }
}

}  // namespace
