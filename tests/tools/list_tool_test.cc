// The kdconf commands on repeated groups and keys, run as a process against
// a copy of the example root: every name `show` prints is taken back by get,
// set, delete and line apply; add, move and positions leave the file as
// expected byte for byte; a key holding elements is never replaced; the
// dry-run shows each line that changes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/tool_run.h"

namespace {

using kdtest::lines_of;
using kdtest::Outcome;
using kdtest::read_file;
using kdtest::write_file;

class ListToolTest : public kdtest::ExampleRootTest {
 protected:
  Outcome kd(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), {"--root", root_});
    return kdtest::run_program(kdtest::tool_argv(args), kdtest::environment_without_root(), input,
                               tmp_.path());
  }

  void write_signed(const std::string &name, const std::string &doc) {
    write_file(cfg(name), doc);
    ASSERT_EQ(kd({"sign", name}).status, 0);
  }
};

// Repeated groups and keys, a prefixed name, a key named like a node kind,
// and values that need quoting.
const char kRules[] =
    "<?xml version=\"1.0\"?>\n"
    "<firewall xmlns:x=\"urn:x\">\n"
    "  <rule>\n    <port>22</port>\n    <port>2222</port>\n    <text>ssh</text>\n  </rule>\n"
    "  <!-- web -->\n"
    "  <rule>\n    <port>443</port>\n    <note>it's &amp; \"so\"</note>\n  </rule>\n"
    "  <x:zone>\n    <x:name>lan</x:name>\n  </x:zone>\n"
    "</firewall>\n";

TEST_F(ListToolTest, EveryNameShowPrintsIsTakenBack) {
  write_signed("rules.xml", kRules);
  Outcome shown = kd({"show", "rules.xml"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "rule.port='22'\nrule.port[2]='2222'\nrule.text='ssh'\nrule[2].port='443'\n"
            "rule[2].note='it'\\''s & \"so\"'\nx:zone.x:name='lan'\n");
  // Each line: NAME='VALUE' with NAME group[.key]; the values hold no line feed.
  std::string apply_lines;
  for (std::string line : lines_of(shown.out)) {
    line.pop_back();                         // its line feed
    const std::size_t dot = line.find('.');  // no name here holds a dot
    const std::size_t eq = line.find('=');
    const std::string group = line.substr(0, dot), key = line.substr(dot + 1, eq - dot - 1);
    Outcome got = kd({"get", "rules.xml", group, key});
    EXPECT_EQ(got.status, 0) << line << ": " << got.err;
    Outcome again = kd({"show", "rules.xml", group});
    EXPECT_NE(again.out.find(line), std::string::npos) << group << ": " << again.out;
    // Setting a value it holds writes nothing; the dry-run of a delete names
    // exactly that line.
    EXPECT_EQ(kd({"set", "rules.xml", group, key, got.out.substr(0, got.out.size() - 1)}).status,
              0);
    Outcome del = kd({"delete", "--dry-run", "rules.xml", group, key});
    EXPECT_EQ(del.status, 0) << del.err;
    EXPECT_NE(del.out.find("-" + line + "\n"), std::string::npos) << del.out;
    apply_lines += group + " " + key + " " + got.out;
  }
  EXPECT_EQ(kd({"get", "rules.xml", "rule[2]", "note"}).out, "it's & \"so\"\n");
  EXPECT_EQ(kd({"get", "rules.xml", "rule", "port[-1]"}).out, "2222\n");
  EXPECT_EQ(kd({"get", "rules.xml", "rule[-1]", "port"}).out, "443\n");
  EXPECT_EQ(kd({"apply", "rules.xml"}, apply_lines).status, 0);
  EXPECT_EQ(read_file(cfg("rules.xml")), kRules);

  // Positions that are not there, or not positions.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string words;
  } cases[] = {
      {{"get", "rules.xml", "rule[3]", "port"}, 3, "no group \"rule[3]\""},
      {{"get", "rules.xml", "rule", "port[3]"}, 3, "no key \"port[3]\" in group \"rule\""},
      {{"set", "rules.xml", "rule[2]", "port[2]", "1"}, 3, "no key \"port[2]\""},
      {{"delete", "rules.xml", "rule[3]"}, 3, "no group \"rule[3]\""},
      {{"get", "rules.xml", "rule[0]", "port"}, 2, "a position is NAME[N]"},
      {{"set", "rules.xml", "rule[x]", "port", "1"}, 2, "a position is NAME[N]"},
      {{"delete", "rules.xml", "rule[-2]"}, 2, "a position is NAME[N]"},
      {{"move", "rules.xml", "rule", "3"}, 3, "no such occurrence of group \"rule\""},
      {{"move", "rules.xml", "rule", "0"}, 2, "the new position is N from 1"},
      {{"add", "rules.xml", "rule[2]"}, 2, "give the name alone"},
      {{"add", "rules.xml", "rule", "port"}, 2, "expects CFG GROUP [KEY VALUE]"},
  };
  for (const Case &c : cases) {
    Outcome r = kd(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[2] << ": " << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(cfg("rules.xml")), kRules);
}

TEST_F(ListToolTest, AddMoveAndDeleteByPosition) {
  write_signed("rules.xml", kRules);
  Outcome r = kd({"add", "--dry-run", "rules.xml", "rule", "port", "80", "port", "8080"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "+rule[3].port='80'\n+rule[3].port[2]='8080'\n");
  EXPECT_EQ(read_file(cfg("rules.xml")), kRules);

  r = kd({"add", "rules.xml", "rule", "port", "80", "port", "8080", "proto", "tcp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3\n");
  EXPECT_EQ(kd({"add", "rules.xml", "zone"}).out, "1\n");
  // The last rule to the front: it lands before the first.
  r = kd({"move", "--dry-run", "rules.xml", "rule[-1]", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("+rule.port='80'\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-rule[3].proto='tcp'\n"), std::string::npos) << r.out;
  ASSERT_EQ(kd({"move", "rules.xml", "rule[-1]", "1"}).status, 0);
  ASSERT_EQ(kd({"delete", "rules.xml", "rule[2]", "port[-1]"}).status, 0);
  ASSERT_EQ(kd({"delete", "rules.xml", "rule[-1]"}).status, 0);
  EXPECT_EQ(read_file(cfg("rules.xml")),
            "<?xml version=\"1.0\"?>\n"
            "<firewall xmlns:x=\"urn:x\">\n"
            "  <rule>\n    <port>80</port>\n    <port>8080</port>\n    <proto>tcp</proto>\n"
            "  </rule>\n"
            "  <rule>\n    <port>22</port>\n    <text>ssh</text>\n  </rule>\n"
            "  <!-- web -->\n"
            "  <x:zone>\n    <x:name>lan</x:name>\n  </x:zone>\n"
            "  <zone/>\n"
            "</firewall>\n");
  EXPECT_EQ(kd({"check", "rules.xml"}).status, 0);
}

TEST_F(ListToolTest, MergePatchArraysReplaceListsByPosition) {
  write_signed("rules.xml", kRules);
  // Rule 1: its ports become one, its text goes (an element of an array is
  // the group exactly); rule 2: its port changes, its note stays said; two
  // rules are added; the zone's list grows by one.
  const std::string patch =
      "{\"rule\": [{\"port\": \"22\"},"
      " {\"port\": [\"8443\"], \"note\": \"it's & \\\"so\\\"\"},"
      " {\"port\": [\"80\", \"81\"], \"proto\": \"tcp\"}, {}],"
      " \"x:zone\": {\"x:name\": [\"lan\", \"dmz\"]}}";
  Outcome r = kd({"apply", "--json", "--dry-run", "rules.xml"}, patch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "-rule.port[2]='2222'\n-rule.text='ssh'\n-rule[2].port='443'\n+rule[2].port='8443'\n"
            "+rule[3].port='80'\n+rule[3].port[2]='81'\n+rule[3].proto='tcp'\n+rule[4]\n"
            "+x:zone.x:name[2]='dmz'\n");
  r = kd({"apply", "--json", "rules.xml"}, patch);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(cfg("rules.xml")),
            "<?xml version=\"1.0\"?>\n"
            "<firewall xmlns:x=\"urn:x\">\n"
            "  <rule>\n    <port>22</port>\n  </rule>\n"
            "  <!-- web -->\n"
            "  <rule>\n    <port>8443</port>\n    <note>it's &amp; \"so\"</note>\n  </rule>\n"
            "  <rule>\n    <port>80</port>\n    <port>81</port>\n    <proto>tcp</proto>\n"
            "  </rule>\n"
            "  <rule/>\n"
            "  <x:zone>\n    <x:name>lan</x:name>\n    <x:name>dmz</x:name>\n  </x:zone>\n"
            "</firewall>\n");
  // Shorter arrays remove the last occurrences; an empty one every one.
  r = kd({"apply", "--json", "rules.xml"}, "{\"rule\": [{\"port\": \"22\"}], \"x:zone\": []}");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(cfg("rules.xml")),
            "<?xml version=\"1.0\"?>\n"
            "<firewall xmlns:x=\"urn:x\">\n"
            "  <rule>\n    <port>22</port>\n  </rule>\n"
            "  <!-- web -->\n"
            "</firewall>\n");
  EXPECT_EQ(kd({"check", "rules.xml"}).status, 0);

  // A patch nested far deeper than the form is refused without a write.
  const std::string deep =
      "{\"rule\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  r = kd({"apply", "--json", "rules.xml"}, deep);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("at most 4 levels deep"), std::string::npos) << r.err;
}

TEST_F(ListToolTest, SetAppendAddsAListValue) {
  write_signed("rules.xml", kRules);
  ASSERT_EQ(kd({"set", "--append", "rules.xml", "rule[2]", "port", "8443"}).status, 0);
  ASSERT_EQ(kd({"set", "--append", "rules.xml", "rule[-1]", "via", "gw"}).status, 0);
  EXPECT_EQ(kd({"show", "rules.xml", "rule[2]"}).out,
            "rule[2].port='443'\nrule[2].port[2]='8443'\nrule[2].note='it'\\''s & \"so\"'\n"
            "rule[2].via='gw'\n");
  Outcome r = kd({"set", "--append", "rules.xml", "rule", "port[2]", "1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("give the name alone"), std::string::npos) << r.err;
  r = kd({"set", "--append", "rules.xml", "route", "via", "gw"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("no group \"route\""), std::string::npos) << r.err;
}

TEST_F(ListToolTest, KeyHoldingElementsIsNeverReplaced) {
  const std::string doc =
      "<?xml version=\"1.0\"?>\n<c>\n  <g>\n    <k>on<sub>x</sub></k>\n  </g>\n</c>\n";
  write_signed("nested.xml", doc);
  Outcome r = kd({"set", "nested.xml", "g", "k", "off"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds elements, which a set never replaces"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(cfg("nested.xml")), doc);
  // Its own text again: nothing to write, whatever it holds.
  EXPECT_EQ(kd({"set", "nested.xml", "g", "k", "on"}).status, 0);
  EXPECT_EQ(read_file(cfg("nested.xml")), doc);
  // Deleted and set anew: replaced on purpose.
  ASSERT_EQ(kd({"delete", "nested.xml", "g", "k"}).status, 0);
  ASSERT_EQ(kd({"set", "--create", "nested.xml", "g", "k", "off"}).status, 0);
  EXPECT_EQ(read_file(cfg("nested.xml")),
            "<?xml version=\"1.0\"?>\n<c>\n  <g>\n    <k>off</k>\n  </g>\n</c>\n");
}

}  // namespace
