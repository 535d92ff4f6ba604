// The kdconf commands that change the shape of configuration files (set
// --create, delete, create, remove, apply --json, --dry-run) and the name
// check of keyval, run as a process against a copy of the example root.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/tool_run.h"

namespace {

using kdtest::file_exists;
using kdtest::lines_of;
using kdtest::read_file;
using kdtest::write_file;

// What identifies one state of a file on disk: its bytes, inode and mtime.
struct FileState {
  // The inode and mtime are there to catch a rewrite that leaves the bytes as they were, which
  // comparing contents alone would miss.
  std::string bytes;
  ino_t inode = 0;
  long long mtime_ns = 0;
  bool operator==(const FileState &o) const {
    return bytes == o.bytes && inode == o.inode && mtime_ns == o.mtime_ns;
  }
};

// A file that cannot be examined gives the default state: no bytes, inode 0, mtime 0. Two such
// states compare equal, so a comparison against a file that was absent both times passes.
FileState state_of(const std::string &path) {
  FileState s;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return s;
  s.bytes = read_file(path);
  s.inode = st.st_ino;
  // The cast comes before the multiplication so that it is done in long long. A time of 2 s and 5
  // ns becomes 2000000005, which lets two writes within the same second be told apart where the
  // file system records finer times.
  s.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return s;
}

using kdtest::Outcome;

// Runs the tool as a separate process for every step, so tests see only exit status, output, and
// what is left on disk. The root directory and the temporary directory come from the base class.
class EditToolTest : public kdtest::ExampleRootTest {
 protected:
  // The tool with --root at the copy, `input` on standard input.
  Outcome kd(std::vector<std::string> args, const std::string &input = "") {
    // The vector is a copy, so the caller's list stays as it was. {"check", "system.xml"} becomes
    // {"--root", root_, "check", "system.xml"}: the option goes ahead of the command name.
    args.insert(args.begin(), {"--root", root_});
    return kdtest::run_program(kdtest::tool_argv(args), kdtest::environment_without_root(), input,
                               tmp_.path());
  }

  // Takes the name already flattened: the signature of site/new.xml is asked for as
  // "site_new.xml". The caller does that replacement of the slash.
  std::string sig(const std::string &flat) const { return root_ + "/sig/" + flat + ".sig"; }

  // Leaves the verdict to the tool's own check command and wants its exact line. Failures are
  // recorded without stopping the test.
  void expect_valid(const std::string &name) {
    Outcome r = kd({"check", name});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "valid\t" + name + "\n");
  }

  // A signed file with repeated groups and keys, an empty group, a comment,
  // CDATA and an entity reference.
  void write_rules(const std::string &name) {
    // Written directly rather than through the tool, so it has to be signed below. Read back, the
    // name is "Hall & C", from the entity and the &amp; inside it, and the note is "<b> x", the
    // CDATA section joined to the text after it.
    write_file(cfg(name),
               "<?xml version=\"1.0\"?>\n"
               "<!DOCTYPE firewall [<!ENTITY site \"Hall &amp; C\">]>\n"
               "<firewall>\n"
               "  <!-- forwards first -->\n"
               "  <rule>\n    <port>22</port>\n    <port>2222</port>\n    <to>a</to>\n  </rule>\n"
               "  <rule>\n    <port>443</port>\n  </rule>\n"
               "  <empty/>\n"
               "  <site>\n    <name>&site;</name>\n    <note><![CDATA[<b>]]> x</note>\n  </site>\n"
               "</firewall>\n");
    // A failed ASSERT returns only from this helper; the calling test is marked as failed but runs
    // on.
    ASSERT_EQ(kd({"sign", name}).status, 0);
  }
};

// Exactly one line is wanted, so both silence on standard error and a second message fail. The
// words may stand anywhere in it.
void expect_one_error_line(const Outcome &r, const std::string &words) {
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
}

// One file is carried through its whole life here, so every step depends on what the steps before
// it left behind.
TEST_F(EditToolTest, CreateSetCreateDeleteAndRemoveKeepTheFileTidyAndSigned) {
  Outcome r = kd({"create", "site/new.xml", "config"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(cfg("site/new.xml")), "<?xml version=\"1.0\"?>\n<config/>\n");
  expect_valid("site/new.xml");

  // The root element stays "config", not "other", which shows that the refused create did not
  // start the file over.
  r = kd({"create", "site/new.xml", "other"});
  EXPECT_EQ(r.status, 1);
  expect_one_error_line(r, "exists already");
  EXPECT_EQ(read_file(cfg("site/new.xml")), "<?xml version=\"1.0\"?>\n<config/>\n");

  // The file starts as an empty <config/>. The first call has to add both group and key, the
  // second only a key to the group now present, and the third a new group after it.
  ASSERT_EQ(kd({"set", "--create", "site/new.xml", "system", "hostname", "gw"}).status, 0);
  ASSERT_EQ(kd({"set", "--create", "site/new.xml", "system", "location", "Hall C"}).status, 0);
  ASSERT_EQ(kd({"set", "--create", "site/new.xml", "log", "level", "info"}).status, 0);
  // An existing key is set in place.
  ASSERT_EQ(kd({"set", "--create", "site/new.xml", "system", "hostname", "edge"}).status, 0);
  // The hostname was set again last but keeps its first place, so setting an existing key does not
  // move it. New groups and keys stand in the order they were made, indented two spaces a level.
  EXPECT_EQ(
      read_file(cfg("site/new.xml")),
      "<?xml version=\"1.0\"?>\n<config>\n"
      "  <system>\n    <hostname>edge</hostname>\n    <location>Hall C</location>\n  </system>\n"
      "  <log>\n    <level>info</level>\n  </log>\n"
      "</config>\n");
  expect_valid("site/new.xml");
  EXPECT_EQ(kd({"get", "site/new.xml", "log", "level"}).out, "info\n");

  // Deleting a key takes its line and indentation along; the rest of the group must match to the
  // byte.
  ASSERT_EQ(kd({"delete", "site/new.xml", "system", "hostname"}).status, 0);
  EXPECT_EQ(read_file(cfg("site/new.xml")),
            "<?xml version=\"1.0\"?>\n<config>\n"
            "  <system>\n    <location>Hall C</location>\n  </system>\n"
            "  <log>\n    <level>info</level>\n  </log>\n"
            "</config>\n");
  // Without a key the whole group goes, together with the location still in it, and no blank line
  // is left in its place.
  ASSERT_EQ(kd({"delete", "site/new.xml", "system"}).status, 0);
  EXPECT_EQ(
      read_file(cfg("site/new.xml")),
      "<?xml version=\"1.0\"?>\n<config>\n  <log>\n    <level>info</level>\n  </log>\n</config>\n");
  expect_valid("site/new.xml");

  // Both the configuration file and its signature must go. The signature is looked up under its
  // flat name.
  ASSERT_EQ(kd({"remove", "site/new.xml"}).status, 0);
  EXPECT_FALSE(file_exists(cfg("site/new.xml")));
  EXPECT_FALSE(file_exists(sig("site_new.xml")));
  r = kd({"remove", "site/new.xml"});
  EXPECT_EQ(r.status, 3);
  expect_one_error_line(r, "no such configuration file");
}

// --if-md2: each writing command changes the file only while its digest is
// the one given, and fails with status 6 otherwise, changing nothing.
TEST_F(EditToolTest, IfMd2MakesEachWriteACompareAndSet) {
  // The arguments are kept without --if-md2, which the loop adds. The input is for apply, which
  // reads its changes from standard input.
  struct Case {
    std::vector<std::string> args;
    std::string input;
  };
  // The cases run in turn on the same system.xml, and each one has to alter its bytes, since the
  // loop checks for that. A new case must not set a value that an earlier one has already put
  // there.
  const std::vector<Case> cases = {
      {{"set", "system.xml", "system", "hostname", "new-name"}, ""},
      {{"set", "--create", "system.xml", "system", "added", "v"}, ""},
      {{"delete", "system.xml", "system", "contact"}, ""},
      {{"apply", "system.xml"}, "system location Rack 9\n"},
      {{"apply", "--json", "system.xml"}, "{\"system\": {\"timezone\": \"UTC\"}}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const FileState before = state_of(cfg("system.xml"));
    // The digest is read afresh for each case because the case before it changed the file. An MD2
    // digest is 128 bits, so it takes up the first 32 characters as hexadecimal.
    Outcome sum = kd({"md2sum", cfg("system.xml")});
    const std::string now = sum.out.substr(0, 32);
    std::string wrong = now;
    // Only the first digit is changed, so the result is still a well-formed digest: 0f... becomes
    // 1f..., and 3f... becomes 0f.... It must fail as a mismatch with status 6, not as a malformed
    // argument with status 2.
    wrong[0] = wrong[0] == '0' ? '1' : '0';

    std::vector<std::string> args = c.args;
    // The option goes right after the command name, giving {"set", "--if-md2", wrong,
    // "system.xml", ...}. The digest is then at index 2, where the second run replaces it with the
    // right one.
    args.insert(args.begin() + 1, {"--if-md2", wrong});
    Outcome r = kd(args, c.input);
    EXPECT_EQ(r.status, 6) << r.err;
    expect_one_error_line(r, "digest is no longer " + wrong);
    EXPECT_EQ(state_of(cfg("system.xml")), before);

    args[2] = now;
    r = kd(args, c.input);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(state_of(cfg("system.xml")).bytes, before.bytes);
    expect_valid("system.xml");
  }
  // Text that is no digest at all is a usage error, with a status of its own, so a caller can tell
  // it from a file that has changed.
  Outcome r = kd({"set", "--if-md2", "xyz", "system.xml", "system", "hostname", "x"});
  EXPECT_EQ(r.status, 2) << r.err;
}

TEST_F(EditToolTest, RefusalsChangeNothing) {
  const FileState before = state_of(cfg("system.xml"));
  // Status 3 goes with something named that is not there, 1 with a name or value that is refused,
  // and 2 with a wrong command line. The words need only be part of the message.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string words;
  } cases[] = {
      {{"set", "system.xml", "system", "nosuch", "x"}, 3, "no key \"nosuch\""},
      {{"delete", "system.xml", "nosuch"}, 3, "no group \"nosuch\" in system.xml"},
      {{"delete", "system.xml", "log", "nosuch"}, 3, "no key \"nosuch\" in group \"log\""},
      {{"set", "--create", "system.xml", "bad name", "k", "x"},
       1,
       "\"bad name\" is not an XML element name"},
      {{"set", "--create", "system.xml", "system", "1st", "x"},
       1,
       "\"1st\" is not an XML element name"},
      {{"set", "--create", "system.xml", "system", "motd", "bell \x07"},
       1,
       "does not store this value"},
      {{"set", "--create", "nosuch.xml", "system", "k", "x"}, 3, "no such configuration file"},
      {{"create", "x.xml", "a b=\"1\""}, 1, "is not an XML element name"},
      {{"delete", "system.xml"}, 2, "expects CFG GROUP [KEY]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 1]);
    Outcome r = kd(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    // The state was taken once before the loop, so a write by one case also makes the later ones
    // fail; look at the first failure.
    EXPECT_TRUE(state_of(cfg("system.xml")) == before);
  }
  // The refused create must not leave a file behind, and set --create adds groups and keys but
  // never the file itself.
  EXPECT_FALSE(file_exists(cfg("x.xml")));
  EXPECT_FALSE(file_exists(cfg("nosuch.xml")));
}

// What show --json prints is fed straight back to apply. Equal bytes are not enough: inode and
// mtime must stay as well, for the file and for its signature, so a patch that changes nothing
// must not lead to a write.
TEST_F(EditToolTest, ApplyOfShowJsonChangesNothingAndWritesNothing) {
  write_rules("firewall.xml");
  for (const std::string name : {"system.xml", "network/vlan.xml", "firewall.xml"}) {
    SCOPED_TRACE(name);
    const FileState file = state_of(cfg(name));
    // Only the name with a slash differs from its flat form, so it is mapped by hand.
    const std::string flat = name == "network/vlan.xml" ? "network_vlan.xml" : name;
    const FileState signature = state_of(sig(flat));
    // Names that occur once as they are, or every name as an array.
    for (bool arrays : {false, true}) {
      // The plain form shows a name that occurs once as a string or object; --arrays wraps it in a
      // list even then. Apply has to take both as no change.
      Outcome shown =
          arrays ? kd({"show", "--json", "--arrays", name}) : kd({"show", "--json", name});
      ASSERT_EQ(shown.status, 0) << shown.err;
      Outcome r = kd({"apply", "--json", name}, shown.out);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out + r.err, "");
      EXPECT_TRUE(state_of(cfg(name)) == file);
      EXPECT_TRUE(state_of(sig(flat)) == signature);
      r = kd({"apply", "--json", "--dry-run", name}, shown.out);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  // The group argument limits the output to that group. The entity reference and the CDATA section
  // appear as the text they stand for, "Hall & C" and "<b> x".
  EXPECT_EQ(kd({"show", "--json", "--arrays", "firewall.xml", "site"}).out,
            "{\n  \"site\": [\n    {\n      \"name\": [\n        \"Hall & C\"\n      ],\n"
            "      \"note\": [\n        \"<b> x\"\n      ]\n    }\n  ]\n}\n");
}

// Each value goes in by two ways, a JSON patch and standard input, and must come out unchanged by
// get. The rounds share one file, so each overwrites the value of the one before.
TEST_F(EditToolTest, ValuesRoundTripExactly) {
  const std::string values[] = {
      "  two leading blanks",
      "trailing blanks  ",
      "line one\nline two\n",
      "Rack 4\nsystem hostname pwned",
      "\"double\" and 'single' quotes, a \\ backslash",
      "tab\tcarriage\rreturn",
      "&amp; &site; <b>not markup</b> ]]>",
      "",
  };
  for (const std::string &v : values) {
    SCOPED_TRACE(v);
    {
      // The patch is written by hand, not by the tool's JSON writer.
      std::string escaped;
      // Escapes just the characters in the list above that a JSON string cannot hold as they are:
      // a tab becomes a backslash and a t. A value with another control character would need a
      // case of its own.
      for (char ch : v) {
        switch (ch) {
          case '"': escaped += "\\\""; break;
          case '\\': escaped += "\\\\"; break;
          case '\n': escaped += "\\n"; break;
          case '\r': escaped += "\\r"; break;
          case '\t': escaped += "\\t"; break;
          default: escaped += ch;
        }
      }
      Outcome r = kd({"apply", "--json", "system.xml"}, "{\"system\": {\"location\": \"" + escaped +
                                                            "\"}, \"extra\": {\"v\": \"" + escaped +
                                                            "\"}}");
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // get adds one newline of its own. "line one\nline two\n" therefore comes out ending in two
    // newlines, and the empty value as a single one.
    EXPECT_EQ(kd({"get", "system.xml", "system", "location"}).out, v + "\n");
    EXPECT_EQ(kd({"get", "system.xml", "extra", "v"}).out, v + "\n");
    // One value has a second line, "system hostname pwned", in the form that apply reads without
    // --json. The hostname must stay what it was.
    EXPECT_EQ(kd({"get", "system.xml", "system", "hostname"}).out, "edge-gw-01\n");
    expect_valid("system.xml");
    // set --create from standard input stores the same.
    ASSERT_EQ(kd({"set", "--create", "system.xml", "new", "v", "-"}, v).status, 0);
    EXPECT_EQ(kd({"get", "system.xml", "new", "v"}).out, v + "\n");
    // And what show --json prints of it applies as no change.
    const FileState file = state_of(cfg("system.xml"));
    Outcome shown = kd({"show", "--json", "system.xml"});
    ASSERT_EQ(kd({"apply", "--json", "system.xml"}, shown.out).status, 0);
    EXPECT_TRUE(state_of(cfg("system.xml")) == file);
  }
  // The injected line stayed one value: no hostname was set by it.
  Outcome r = kd({"show", "system.xml", "system"});
  EXPECT_EQ(r.out.find("system.hostname='pwned'"), std::string::npos) << r.out;
}

TEST_F(EditToolTest, MergePatchSetsCreatesDeletesAllOrNothing) {
  write_rules("firewall.xml");
  // In the patch a string sets a key and null deletes. Null for "nosuch" or "gone", which do not
  // exist, is no error and does nothing; null for "rule" removes both rule groups; the empty
  // object makes the empty group site2.
  const std::string patch =
      "{\"site\": {\"name\": \"Hall D\", \"note\": null, \"floor\": \"2\"},"
      " \"empty\": null, \"nosuch\": null, \"rule\": null,"
      " \"site2\": {}, \"vpn\": {\"peer\": \"192.0.2.1\", \"gone\": null}}";
  Outcome r = kd({"apply", "--json", "--dry-run", "firewall.xml"}, patch);
  EXPECT_EQ(r.status, 0) << r.err;
  // The lines follow the order of the file, not of the patch, with new groups last. The first
  // occurrence carries no number and the second is [2], so the port of the second rule is
  // rule[2].port. An empty group is shown by its name alone.
  EXPECT_EQ(r.out,
            "-rule.port='22'\n-rule.port[2]='2222'\n-rule.to='a'\n-rule[2].port='443'\n-empty\n"
            "-site.name='Hall & C'\n+site.name='Hall D'\n-site.note='<b> x'\n+site.floor='2'\n"
            "+site2\n+vpn.peer='192.0.2.1'\n");
  r = kd({"apply", "--json", "firewall.xml"}, patch);
  ASSERT_EQ(r.status, 0) << r.err;
  // The comment and the entity declaration survive, although nothing refers to the entity any
  // more. The document type is laid out over several lines when the file is written.
  EXPECT_EQ(read_file(cfg("firewall.xml")),
            "<?xml version=\"1.0\"?>\n"
            "<!DOCTYPE firewall [\n<!ENTITY site \"Hall &amp; C\">\n]>\n"
            "<firewall>\n"
            "  <!-- forwards first -->\n"
            "  <site>\n    <name>Hall D</name>\n    <floor>2</floor>\n  </site>\n"
            "  <site2/>\n"
            "  <vpn>\n    <peer>192.0.2.1</peer>\n  </vpn>\n"
            "</firewall>\n");
  expect_valid("firewall.xml");

  // An object for a repeated group, a string for a repeated key: each name
  // is replaced as a whole, the first occurrence made exactly the object in
  // its place and the others removed; an array makes a list.
  write_rules("forward.xml");
  // forward.xml has two rule groups, the first with two ports and a "to". Afterwards one group
  // with one port is left, so show --json prints an object and a string, not arrays.
  r = kd({"apply", "--json", "forward.xml"}, "{\"rule\": {\"port\": \"8080\"}}");
  ASSERT_EQ(r.status, 0) << r.err;
  r = kd({"show", "--json", "forward.xml"});
  EXPECT_EQ(r.out,
            "{\n  \"rule\": {\n    \"port\": \"8080\"\n  },\n  \"empty\": {},\n  \"site\": {\n"
            "    \"name\": \"Hall & C\",\n    \"note\": \"<b> x\"\n  }\n}\n");
  r = kd({"apply", "--json", "forward.xml"}, "{\"rule\": {\"port\": [\"1\", \"2\"]}}");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kd({"show", "forward.xml", "rule"}).out, "rule.port='1'\nrule.port[2]='2'\n");
  expect_valid("forward.xml");

  // One member the form does not allow, one value the library refuses, one
  // array of what no list holds, one patch nested too deep: nothing of the
  // patch is written.
  const FileState before = state_of(cfg("system.xml"));
  // The system part often holds a change that would be valid alone, so a patch applied piece by
  // piece would show up as a changed file. Status 2 is for a patch of the wrong shape, 1 for a
  // name or value refused. The nested dns case has five levels: object, array, object, array,
  // array.
  struct Case {
    std::string patch;
    int status;
    std::string words;
  } cases[] = {
      {"{\"system\": {\"location\": \"x\", \"port\": 22}}", 2,
       "system.port must be a string, an array of strings, or null"},
      {"{\"system\": {\"location\": \"x\"}, \"log\": \"debug\"}", 2,
       "group \"log\" must be an object"},
      {"{\"system\": {\"location\": \"x\", \"motd\": \"bell \\u0007\"}}", 1,
       "does not store this value"},
      {"{\"system\": {\"location\": \"x\"}, \"bad name\": {\"k\": \"v\"}}", 1,
       "\"bad name\" is not an XML element name"},
      {"{\"system\": {\"location\": \"x\", \"dns\": [\"a\", 1]}}", 2,
       "system.dns: an array of values holds strings"},
      {"{\"system\": [{\"location\": \"x\"}, \"y\"]}", 2,
       "group \"system\": an array of groups holds objects"},
      {"{\"system\": [{\"dns\": [[\"a\"]]}]}", 2, "at most 4 levels deep"},
      {"[1, 2]", 2, "must be a JSON object"},
      {"{\"system\": ", 2, "not JSON"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.patch);
    r = kd({"apply", "--json", "system.xml"}, c.patch);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_TRUE(state_of(cfg("system.xml")) == before);
  }
}

TEST_F(EditToolTest, DryRunPrintsTheChangeAndWritesNothing) {
  const FileState before = state_of(cfg("system.xml"));
  const FileState signature = state_of(sig("system.xml"));
  // Old values are printed with a minus and new ones with a plus; setting the value already there
  // prints nothing. A quote inside a value closes the quoting, is escaped, and opens it again, so
  // it's is printed as 'it'\''s'. Dry run still reports a missing group with status 3.
  struct Case {
    std::vector<std::string> args;
    std::string input, out;
    int status;
  } cases[] = {
      {{"set", "--dry-run", "system.xml", "system", "hostname", "gw 2"},
       "",
       "-system.hostname='edge-gw-01'\n+system.hostname='gw 2'\n",
       0},
      {{"set", "--dry-run", "system.xml", "system", "hostname", "edge-gw-01"}, "", "", 0},
      {{"set", "--dry-run", "--create", "system.xml", "ntp", "server", "it's"},
       "",
       "+ntp.server='it'\\''s'\n",
       0},
      {{"set", "--dry-run", "system.xml", "ntp", "server", "x"}, "", "", 3},
      {{"delete", "--dry-run", "system.xml", "log", "remote"}, "", "-log.remote='192.0.2.10'\n", 0},
      {{"delete", "--dry-run", "system.xml", "console"},
       "",
       "-console.baudrate='115200'\n-console.timeout='600'\n",
       0},
      {{"apply", "--dry-run", "system.xml"},
       "log level debug\n",
       "-log.level='info'\n+log.level='debug'\n",
       0},
      {{"apply", "--dry-run", "--json", "system.xml"},
       "{\"log\": {\"level\": \"debug\", \"facility\": null}}",
       "-log.level='info'\n+log.level='debug'\n-log.facility='local3'\n",
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 1]);
    Outcome r = kd(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(state_of(cfg("system.xml")) == before);
    EXPECT_TRUE(state_of(sig("system.xml")) == signature);
  }
}

TEST_F(EditToolTest, LockedFileIsReportedAsLockedAndLeftAsItWas) {
  // Taken before the lock, and compared only after it is released: closing any descriptor of a
  // file drops the process's fcntl locks on it, so reading system.xml in between would end the
  // lock early.
  const FileState before = state_of(cfg("system.xml"));
  {
    // The write lock of another process (the tool is one), held here.
    int fd = open(cfg("system.xml").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // The zeroed start and length, counted from SEEK_SET, cover the whole file however long it
    // grows. F_SETLK fails at once instead of waiting if the lock cannot be had.
    ASSERT_EQ(fcntl(fd, F_SETLK, &fl), 0);
    // A dry run is among them: it too must report the lock, though it would write nothing.
    const std::vector<std::string> commands[] = {
        {"set", "--create", "system.xml", "ntp", "server", "x"},
        {"delete", "system.xml", "log"},
        {"apply", "--json", "system.xml"},
        {"set", "--dry-run", "system.xml", "log", "level", "x"},
        {"remove", "system.xml"},
    };
    for (const auto &args : commands) {
      SCOPED_TRACE(args[0] + " " + args[1]);
      // --wait stands before the command name like --root, so the tool is called as --root R
      // --wait 0 delete system.xml log.
      std::vector<std::string> line = {"--wait", "0"};
      line.insert(line.end(), args.begin(), args.end());
      // The same patch is given to every command, but only apply has a use for it.
      Outcome r = kd(line, "{\"log\": {\"level\": \"x\"}}");
      EXPECT_EQ(r.status, 5) << r.err;
      expect_one_error_line(r, "locked by another process");
    }
    close(fd);
  }
  EXPECT_TRUE(state_of(cfg("system.xml")) == before);
  // The remove that was refused must not have taken the signature first.
  EXPECT_TRUE(file_exists(sig("system.xml")));
}

TEST_F(EditToolTest, KeyvalRefusesWhatIsNoElementNameBeforeLookingAtTheFile) {
  const std::string path = cfg("system.xml");
  const std::string before = read_file(path);
  // Expressions that would select something else, or take very long to
  // evaluate, if the name were ever run as XPath.
  std::string crafted = "a";
  // Each added part makes XPath count the document's elements once for every element, so the work
  // of one part grows with the square of their number, and eight parts repeat it.
  for (int i = 0; i < 8; ++i) crafted += "|//*[count(//*)>0]";
  const std::string keys[] = {"",     "a b", "//hostname", "hostname[1]", "*", "hostname|location",
                              crafted};
  for (const std::string &key : keys) {
    SCOPED_TRACE(key);
    // keyval is given the path of a file here, unlike set or delete, which take a name below the
    // root.
    Outcome r = kd({"keyval", "get", path, key});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expect_one_error_line(r, "is not an XML element name");
    r = kd({"keyval", "set", path, key, "x"});
    EXPECT_EQ(r.status, 1);
    expect_one_error_line(r, "is not an XML element name");
    // Also for a file that does not exist: the name comes first.
    r = kd({"keyval", "get", cfg("nosuch.xml"), key});
    expect_one_error_line(r, "is not an XML element name");
  }
  EXPECT_EQ(read_file(path), before);
  // A plain element name still works after the refusals, and no group is needed to find it.
  Outcome r = kd({"keyval", "get", path, "hostname"});
  EXPECT_EQ(r.out, "edge-gw-01\n");
}

}  // namespace
