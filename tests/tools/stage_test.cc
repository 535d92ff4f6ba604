// Staged changes: kdconf stage, changes, revert and commit, run as a process
// against copies of the example root, with the sessions in a scratch
// runtime directory.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/test_support.h"
#include "support/tool_run.h"

namespace {

using kdtest::Outcome;
using kdtest::read_file;
using kdtest::write_file;

constexpr uid_t kNobody = 65534;

// A file of repeated groups and keys, beside the example's files.
const char kRules[] =
    "<?xml version=\"1.0\"?>\n"
    "<firewall>\n"
    "  <rule>\n    <port>22</port>\n    <port>2222</port>\n    <to>a</to>\n  </rule>\n"
    "  <rule>\n    <port>443</port>\n  </rule>\n"
    "  <zone>\n    <name>lan</name>\n  </zone>\n"
    "</firewall>\n";

class StageTest : public kdtest::ExampleRootTest {
 protected:
  void SetUp() override {
    ExampleRootTest::SetUp();
    runtime_ = tmp_ / "run";
    std::filesystem::create_directory(runtime_);
    write_file(cfg("firewall.xml"), kRules);
    ASSERT_EQ(kd({"sign", "firewall.xml"}).status, 0);
  }

  // The tool with --root `root` (the copy by default) and the scratch
  // runtime directory.
  Outcome kd_at(const std::string &root, std::vector<std::string> args,
                const std::string &input = "") {
    args.insert(args.begin(), {"--root", root});
    return kdtest::run_program(kdtest::tool_argv(args),
                               kdtest::environment_without_root({"KDCONF_STAGE_DIR=" + runtime_}),
                               input, tmp_.path());
  }
  Outcome kd(std::vector<std::string> args, const std::string &input = "") {
    return kd_at(root_, std::move(args), input);
  }

  std::string show(const std::string &root, const std::string &name) {
    Outcome r = kd_at(root, {"show", name});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    return r.out;
  }

  // Every file's bytes below the root (signatures included).
  std::string snapshot(const std::string &root) {
    std::string all;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root))
      if (e.is_regular_file()) all += e.path().string() + "\n" + read_file(e.path()) + "\n";
    return all;
  }

  std::string session_dir() const {
    return runtime_ + "/kdconf-stage-" + std::to_string(geteuid());
  }

  std::string runtime_;
};

// Each script staged and committed leaves every file as the same commands
// run directly leave a second copy; until the commit no file changes.
TEST_F(StageTest, ACommitMakesWhatTheCommandsMakeAndStagingWritesNothing) {
  struct Case {
    const char *what;
    std::vector<std::vector<std::string>> lines;  // each: VERB ARGS...
    std::vector<std::string> files;               // the files the script changes
  };
  const std::vector<Case> cases = {
      {"sets, a new key, a delete in two files",
       {{"set", "system.xml", "log", "level", "debug"},
        {"set", "--create", "system.xml", "log", "rotate", "7"},
        {"delete", "system.xml", "console", "timeout"},
        {"set", "network/interfaces.xml", "eth0", "mtu", "1400"}},
       {"system.xml", "network/interfaces.xml"}},
      {"positions: a key of the second rule, a list grown and cut",
       {{"set", "firewall.xml", "rule[2]", "port", "8443"},
        {"set", "--append", "firewall.xml", "rule", "port", "22222"},
        {"delete", "firewall.xml", "rule", "port[1]"}},
       {"firewall.xml"}},
      {"a group added, moved first, then changed at its new place",
       {{"add", "firewall.xml", "rule", "port", "80", "to", "b"},
        {"move", "firewall.xml", "rule[-1]", "1"},
        {"set", "firewall.xml", "rule[1]", "to", "c"},
        {"delete", "firewall.xml", "zone"}},
       {"firewall.xml"}},
      {"a value from standard input, with a line feed and a quote",
       {{"set", "system.xml", "system", "location", "-"}},
       {"system.xml"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kdtest::TempDir other;
    const std::string direct = other / "root";
    std::filesystem::copy(root_, direct, std::filesystem::copy_options::recursive);
    ASSERT_EQ(kd({"revert"}).status, 0);
    const std::string before = snapshot(root_);
    for (const auto &line : c.lines) {
      std::vector<std::string> staged = {"stage"};
      staged.insert(staged.end(), line.begin(), line.end());
      Outcome s = kd(staged, "Hall 'B'\nrow 4");
      ASSERT_EQ(s.status, 0) << line[0] << ": " << s.err;
      Outcome d = kd_at(direct, line, "Hall 'B'\nrow 4");
      ASSERT_EQ(d.status, 0) << line[0] << ": " << d.err;
      EXPECT_EQ(s.out, d.out) << "add prints the position the group gets";
    }
    EXPECT_EQ(snapshot(root_), before) << "staging wrote below the root";
    Outcome listed = kd({"changes"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    for (const std::string &f : c.files)
      EXPECT_NE(listed.out.find("staged\t" + f + "\n"), std::string::npos) << listed.out;

    Outcome r = kd({"commit"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string &f : c.files) {
      EXPECT_EQ(show(root_, f), show(direct, f)) << f;
      Outcome v = kd({"check", f});
      EXPECT_EQ(v.out, "valid\t" + f + "\n") << v.err;
    }
    EXPECT_EQ(kd({"changes"}).out, "") << "a commit empties the session";
  }
}

// The line of `changes` shows what the commit changes against what was
// staged, one entry to a line; a change that cannot apply is refused at
// once, as the command itself would refuse it.
TEST_F(StageTest, ChangesListsEachEntryOnOneLineAndRefusalsStageNothing) {
  ASSERT_EQ(kd({"stage", "set", "system.xml", "log", "level", "-"}, "a\nb").status, 0);
  ASSERT_EQ(kd({"stage", "add", "firewall.xml", "rule", "port", "80"}).out, "3\n");
  Outcome r = kd({"changes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "staged\tsystem.xml\n-log.level='info'\n+log.level=$'a\\nb'\n"
            "staged\tfirewall.xml\n+rule[3].port='80'\n");
  EXPECT_EQ(kd({"changes", "firewall.xml"}).out, "staged\tfirewall.xml\n+rule[3].port='80'\n");

  struct Refusal {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Refusal> refusals = {
      {{"stage", "set", "system.xml", "log", "nosuchkey", "x"}, 3},
      {{"stage", "set", "firewall.xml", "rule[4]", "port", "1"}, 3},  // the staged add is 3
      {{"stage", "move", "firewall.xml", "rule[5]", "1"}, 3},
      {{"stage", "set", "nosuchfile.xml", "a", "b", "c"}, 3},
      {{"stage", "frobnicate", "system.xml"}, 2},
      {{"stage", "delete", "--create", "system.xml", "log"}, 2},
      {{"stage", "--session", "../x", "set", "system.xml", "log", "level", "x"}, 2},
  };
  for (const Refusal &f : refusals) {
    Outcome o = kd(f.args);
    EXPECT_EQ(o.status, f.status) << f.args[1] << " " << f.args.back() << ": " << o.err;
    EXPECT_NE(o.err, "");
  }
  EXPECT_EQ(kd({"changes"}).out, r.out) << "a refused stage changed the session";
  // A set at the staged new group's place works.
  EXPECT_EQ(kd({"stage", "set", "firewall.xml", "rule[3]", "port", "81"}).status, 0);
}

// Another process changes an entry after it was staged: the commit fails,
// naming it, and writes no file; a change of an entry nothing staged
// touched is kept, not undone.
TEST_F(StageTest, AChangeMadeMeanwhileFailsTheCommitAndIsNeverUndone) {
  ASSERT_EQ(kd({"stage", "set", "system.xml", "log", "level", "debug"}).status, 0);
  ASSERT_EQ(kd({"stage", "set", "firewall.xml", "rule[2]", "port", "8443"}).status, 0);
  // Elsewhere in the same groups: not what was staged.
  ASSERT_EQ(kd({"set", "system.xml", "log", "remote", "192.0.2.99"}).status, 0);
  ASSERT_EQ(kd({"set", "firewall.xml", "rule", "to", "z"}).status, 0);
  // The staged entry itself.
  ASSERT_EQ(kd({"set", "firewall.xml", "rule[2]", "port", "444"}).status, 0);
  const std::string before = snapshot(root_);
  Outcome r = kd({"commit"});
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_NE(r.err.find("firewall.xml: rule[2].port was '443'"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(root_), before) << "a failed commit wrote";
  EXPECT_NE(kd({"changes"}).out, "") << "a failed commit keeps the session";

  // Without the conflicting file the rest commits, keeping the other
  // process's value.
  ASSERT_EQ(kd({"revert", "firewall.xml"}).status, 0);
  r = kd({"commit"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string system = show(root_, "system.xml");
  EXPECT_NE(system.find("log.level='debug'\n"), std::string::npos) << system;
  EXPECT_NE(system.find("log.remote='192.0.2.99'\n"), std::string::npos) << system;

  // A group's structure staged (an add): any change of that group's
  // occurrences fails it, as does a later stage on the changed group.
  ASSERT_EQ(kd({"stage", "add", "firewall.xml", "zone", "name", "dmz"}).status, 0);
  ASSERT_EQ(kd({"delete", "firewall.xml", "zone"}).status, 0);
  r = kd({"stage", "set", "firewall.xml", "zone[-1]", "name", "wan"});
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_NE(r.err.find("zone.name was 'lan'"), std::string::npos) << r.err;
  EXPECT_EQ(kd({"commit"}).status, 6);
  EXPECT_EQ(show(root_, "firewall.xml").find("zone"), std::string::npos);
}

TEST_F(StageTest, RevertDropsOneFileOrAllAndSessionsAreApart) {
  ASSERT_EQ(kd({"stage", "set", "system.xml", "log", "level", "debug"}).status, 0);
  ASSERT_EQ(kd({"stage", "set", "firewall.xml", "rule", "to", "b"}).status, 0);
  ASSERT_EQ(kd({"stage", "--session", "web-1", "set", "system.xml", "log", "level", "warn"}).status,
            0);
  ASSERT_EQ(kd({"revert", "system.xml"}).status, 0);
  EXPECT_EQ(kd({"changes"}).out, "staged\tfirewall.xml\n-rule.to='a'\n+rule.to='b'\n");
  EXPECT_EQ(kd({"changes", "--session", "web-1"}).out,
            "staged\tsystem.xml\n-log.level='info'\n+log.level='warn'\n");
  ASSERT_EQ(kd({"revert"}).status, 0);
  EXPECT_EQ(kd({"changes"}).out, "");
  const std::string before = snapshot(root_);
  EXPECT_EQ(kd({"commit"}).status, 0);
  EXPECT_EQ(snapshot(root_), before) << "a commit of nothing wrote";

  ASSERT_EQ(kd({"commit", "--session", "web-1"}).status, 0);
  EXPECT_NE(show(root_, "system.xml").find("log.level='warn'\n"), std::string::npos);

  // A session is for the root it was staged for.
  ASSERT_EQ(kd({"stage", "set", "system.xml", "log", "level", "debug"}).status, 0);
  kdtest::TempDir other;
  std::filesystem::copy(root_, other / "root", std::filesystem::copy_options::recursive);
  Outcome r = kd_at(other / "root", {"commit"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("staged for the root"), std::string::npos) << r.err;
  EXPECT_EQ(show(other / "root", "system.xml"), show(root_, "system.xml"));
}

// A session file cut short (or of another version) is refused, not taken
// for fewer changes; revert drops it.
TEST_F(StageTest, ADamagedSessionIsRefusedAndRevertDropsIt) {
  ASSERT_EQ(kd({"stage", "set", "system.xml", "log", "level", "debug"}).status, 0);
  const std::string path = session_dir() + "/default";
  const std::string whole = read_file(path);
  for (const std::string &damaged :
       {whole.substr(0, whole.size() - 4), whole.substr(0, whole.size() / 2),
        "kdconf-stage 9\n" + whole.substr(whole.find('\n') + 1)}) {
    write_file(path, damaged);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    Outcome r = kd({"commit"});
    EXPECT_EQ(r.status, 1) << damaged;
    EXPECT_NE(r.err.find("cannot read staged session default"), std::string::npos) << r.err;
  }
  EXPECT_EQ(show(root_, "system.xml").find("debug"), std::string::npos);
  EXPECT_EQ(kd({"revert"}).status, 0);
  EXPECT_EQ(kd({"changes"}).out, "");
}

// commit --confirm: rolled back by kdconf rollback (or the waiter),
// kept by kdconf confirm.
TEST_F(StageTest, ConfirmedCommitComesUndoneUnlessConfirmed) {
  const std::string before = show(root_, "system.xml");
  ASSERT_EQ(kd({"stage", "set", "system.xml", "log", "level", "debug"}).status, 0);
  ASSERT_EQ(kd({"commit", "--confirm", "60"}).status, 0);
  EXPECT_NE(show(root_, "system.xml").find("log.level='debug'"), std::string::npos);
  // The waiter keeps no turn of the staging directory.
  EXPECT_EQ(kd({"--wait", "0", "stage", "set", "system.xml", "log", "remote", "x"}).status, 0);
  ASSERT_EQ(kd({"revert"}).status, 0);
  ASSERT_EQ(kd({"rollback"}).status, 0);
  EXPECT_EQ(show(root_, "system.xml"), before);
}

// The sessions are the user's alone: the directory is 0700 and a session
// 0600; what another user plants at the directory's name is refused, never
// written through.
TEST_F(StageTest, AnotherUserCanNeitherReadASessionNorPlantOne) {
  ASSERT_EQ(kd({"stage", "set", "system.xml", "log", "level", "secret"}).status, 0);
  struct stat st;
  ASSERT_EQ(lstat(session_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat((session_dir() + "/default").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  if (!kdtest::running_as_root()) GTEST_SKIP() << "needs root, to act as root and as nobody";
  ASSERT_EQ(chmod(runtime_.c_str(), 01777), 0);
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  const std::string session = session_dir() + "/default";
  kdtest::ChildOptions o;
  o.time_limit = 20;
  const int read_errno = kdtest::in_child(
      [&] {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 99;
        const int fd = open(session.c_str(), O_RDONLY);
        return fd >= 0 ? 0 : errno;
      },
      o);
  EXPECT_EQ(read_errno, EACCES);

  // Root's directory gone, nobody puts a link (then a directory of its own)
  // at its name: root's next stage refuses both.
  ASSERT_EQ(kd({"revert"}).status, 0);
  std::filesystem::remove_all(session_dir());
  const std::string bait = runtime_ + "/bait", victim = session_dir();
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a directory");
    const int planted = kdtest::in_child(
        [&] {
          if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 99;
          if (mkdir(bait.c_str(), 0777) != 0 && errno != EEXIST) return 98;
          chmod(bait.c_str(), 0777);
          return link ? symlink(bait.c_str(), victim.c_str()) : mkdir(victim.c_str(), 0700);
        },
        o);
    ASSERT_EQ(planted, 0);
    Outcome r = kd({"stage", "set", "system.xml", "log", "level", "secret"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot use the staging directory"), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(bait));
    std::filesystem::remove_all(victim);
  }
}

}  // namespace
