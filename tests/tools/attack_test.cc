// Another user of the device against a root process.  The layout is the one
// for several users: the configuration root owned by root, sig/ writable by
// every user, and a directory below the root owned by the unprivileged user
// nobody (65534), who prepares an attack (a link at the name, a link in a
// directory part, a swap timed by inotify on sig/ or by a lock root waits
// for, a directory planted at a side file's name) while root makes one
// call.  Whatever root's call returns, it never reads, writes or removes a
// file outside the root, and a planted directory never blocks its write.
// The suite runs as root in CI; as any other user the test skips.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kdconf.h"
#include "support/child.h"
#include "support/test_support.h"
#include "support/tool_run.h"

namespace {

using kdtest::file_exists;
using kdtest::read_file;
using kdtest::write_file;

constexpr uid_t kNobody = 65534;
const char kSecret[] = "<config><g><k>secret</k></g></config>\n";
const char kOwn[] = "<config><g><k>own</k></g></config>\n";

std::string md2_of(const std::string &bytes) {
  MD2_Context ctx;
  unsigned char d[16];
  MD2_Init(&ctx);
  MD2_Update(&ctx, bytes.data(), bytes.size());
  MD2_Final(d, &ctx);
  return std::string(reinterpret_cast<char *>(d), sizeof d);
}

// The layout: ROOT (root's, 0755) with sig/ (0777), app.xml (root's, signed)
// and nob/ (nobody's) holding nob/app.xml and nob/sub/app.xml (nobody's,
// signed); OUTSIDE (root's) holds victim.xml and app.xml, both root's.
struct Layout {
  kdtest::TempDir base;
  std::string root = base / "root";
  std::string outside = base / "outside";
  std::string victim = outside + "/app.xml";

  Layout() {
    chmod(base.path().c_str(), 0755);
    mkdir(root.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    mkdir((root + "/sig").c_str(), 0777);
    chmod((root + "/sig").c_str(), 0777);
    write_file(victim, kSecret);
    chmod(victim.c_str(), 0644);
    kdtest::ScopedEnv at("KD_CFG_ROOT", root.c_str());
    for (const char *name : {"app.xml", "nob/app.xml", "nob/sub/app.xml"})
      EXPECT_EQ(0, kd_writecfg(name, kOwn, sizeof kOwn - 1, 0)) << name;
    for (const char *name : {"nob", "nob/sub", "nob/app.xml", "nob/sub/app.xml"})
      EXPECT_EQ(0, chown((root + "/" + name).c_str(), kNobody, kNobody)) << name;
  }
  std::string at(const std::string &name) const { return root + "/" + name; }
};

// Runs `body` as nobody in a child; its result, or -1.
int as_nobody(const std::function<int()> &body) {
  kdtest::ChildOptions o;
  o.time_limit = 20;
  return kdtest::in_child(
      [&] {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 99;
        return body();
      },
      o);
}

// What nobody does: `before` to completion before root's call, and `during`
// in a child that runs alongside root's call (it writes a byte to `ready`
// once set up).
struct Attack {
  const char *what;
  const char *name;  // the configuration name root's call uses
  std::function<int(const Layout &)> before;
  std::function<int(const Layout &, int ready)> during;
};

// Puts `bytes` at `path` in place of whatever is there (a file of another
// user in a directory everyone may write, sig/, included).
void put_file(const std::string &path, const std::string &bytes) {
  write_file(path + ".new", bytes);
  if (rename((path + ".new").c_str(), path.c_str()) != 0) throw std::runtime_error(path);
}

int link_at_name(const Layout &l, bool sign) {
  if (unlink(l.at("nob/app.xml").c_str()) != 0) return 1;
  if (symlink(l.victim.c_str(), l.at("nob/app.xml").c_str()) != 0) return 2;
  // Anyone may put the MD2 of a file it may read into the shared sig/.
  if (sign) put_file(l.at("sig/nob_app.xml.sig"), md2_of(read_file(l.victim)));
  return 0;
}

int link_in_directory_part(const Layout &l) {
  if (rename(l.at("nob/sub").c_str(), l.at("nob/old").c_str()) != 0) return 1;
  if (symlink(l.outside.c_str(), l.at("nob/sub").c_str()) != 0) return 2;
  put_file(l.at("sig/nob_sub_app.xml.sig"), md2_of(read_file(l.victim)));
  return 0;
}

// Once something appears in sig/, nob/app.xml becomes a link to the victim.
int swap_on_inotify(const Layout &l, int ready) {
  if (symlink(l.victim.c_str(), l.at("nob/.swap").c_str()) != 0) return 1;
  int in = inotify_init1(IN_CLOEXEC);
  if (in < 0 || inotify_add_watch(in, l.at("sig").c_str(), IN_CREATE | IN_MOVED_TO) < 0) return 2;
  if (write(ready, "r", 1) != 1) return 3;
  struct pollfd p = {in, POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return 4;
  if (rename(l.at("nob/.swap").c_str(), l.at("nob/app.xml").c_str()) != 0) return 5;
  return 0;
}

// A read lock on nob/sub/app.xml that root waits for; meanwhile nob/sub
// becomes a link to the outside directory, which holds an app.xml too.
int swap_while_locked(const Layout &l, int ready) {
  int fd = open(l.at("nob/sub/app.xml").c_str(), O_RDONLY);
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) return 1;
  if (write(ready, "r", 1) != 1) return 2;
  usleep(300 * 1000);
  if (rename(l.at("nob/sub").c_str(), l.at("nob/old").c_str()) != 0) return 3;
  if (symlink(l.outside.c_str(), l.at("nob/sub").c_str()) != 0) return 4;
  usleep(100 * 1000);
  close(fd);
  return 0;
}

// nobody's nob/sub/app.xml takes the victim's bytes, signed: whatever
// checks root's call makes of the file it planned with (an import's
// expected digest) then hold for the victim too.
int hold_victims_bytes(const Layout &l) {
  const std::string bytes = read_file(l.victim);
  put_file(l.at("nob/sub/app.xml"), bytes);
  put_file(l.at("sig/nob_sub_app.xml.sig"), md2_of(bytes));
  return 0;
}

int plant_directory(const Layout &l, const std::string &name) {
  if (mkdir(l.at(name).c_str(), 0777) != 0) return 1;
  write_file(l.at(name + "/inside"), "nobody's");
  return 0;
}

enum class Call {
  setcfg,
  edit_commit,
  finalize,
  writecfg,
  removecfg,
  signcfg,
  txn_writecfg,
  txn_removecfg,
  txn_edit,
  import,
  import_prune
};

const char *call_name(Call c) {
  switch (c) {
    case Call::setcfg: return "kd_setcfg";
    case Call::edit_commit: return "kd_edit_commit";
    case Call::finalize: return "kd_finalize_setcfg";
    case Call::writecfg: return "kd_writecfg";
    case Call::removecfg: return "kd_removecfg";
    case Call::signcfg: return "kd_signcfg";
    case Call::txn_writecfg: return "kd_txn_commit of a kd_txn_writecfg";
    case Call::txn_removecfg: return "kd_txn_commit of a kd_txn_removecfg";
    case Call::txn_edit: return "kd_txn_commit of a kd_txn_add_edit";
    case Call::import: return "kdconf import";
    default: return "kdconf import --prune";
  }
}

const char kWritten[] = "<config><g><k>written</k></g></config>\n";

// Root's transaction of the one change `record` makes; its commit's result.
int root_txn(const std::function<int(kd_txn *)> &record) {
  kd_txn *t = kd_txn_begin();
  if (!t) return -9;
  int rc = record(t);
  if (rc == 0) rc = kd_txn_commit(t);
  kd_txn_free(t);
  return rc;
}

// Root's call on `name`; its result (for the tool: its exit status).
int root_call(Call c, const Layout &l, const char *name, const std::string &doc) {
  kd_set_lock_wait(3000);
  switch (c) {
    case Call::txn_writecfg:
      return root_txn(
          [&](kd_txn *t) { return kd_txn_writecfg(t, name, kWritten, sizeof kWritten - 1, 0); });
    case Call::txn_removecfg: return root_txn([&](kd_txn *t) { return kd_txn_removecfg(t, name); });
    case Call::txn_edit:
      return root_txn([&](kd_txn *t) {
        kd_edit *e = kd_edit_begin(name);
        if (!e) return -9;
        int rc = kd_edit_set(e, "g", "k", "written", 7);
        if (rc == 0) rc = kd_txn_add_edit(t, e);
        kd_edit_free(e);
        return rc;
      });
    case Call::setcfg: return kd_setcfg(name, "g", "k", "written", 7);
    case Call::edit_commit: {
      kd_edit *e = kd_edit_begin(name);
      if (!e) return -9;
      int rc = kd_edit_set(e, "g", "k", "written", 7);
      if (rc == 0) rc = kd_edit_commit(e);
      kd_edit_free(e);
      return rc;
    }
    case Call::finalize:
      if (kd_prepare_setcfg(name, "g", "k", "written", 7) != 0) return -9;
      return kd_finalize_setcfg(name);
    case Call::writecfg: return kd_writecfg(name, kWritten, sizeof kWritten - 1, 0);
    case Call::removecfg: return kd_removecfg(name);
    case Call::signcfg: return kd_signcfg(nullptr, name);
    case Call::import:
    case Call::import_prune: {
      kdtest::TempDir scratch;
      write_file(scratch / "doc.json", doc);
      std::vector<std::string> argv = {"--root", l.root, "--wait", "3", "import"};
      if (c == Call::import_prune) argv.push_back("--prune");
      argv.push_back(scratch / "doc.json");
      return kdtest::run_program(kdtest::tool_argv(argv), kdtest::environment_without_root(), "",
                                 scratch.path())
          .status;
    }
  }
  return -9;
}

// What must hold after root's call.
enum class Expect {
  outside_untouched,  // the victim keeps its bytes and root never reads them through the name
  written,            // the write succeeded, and what was planted is kept (moved, not removed)
};

struct Case {
  Attack attack;
  Call call;
  Expect expect;
  const char *planted = nullptr;  // for Expect::written: the name planted
};

TEST(AnotherUser, NeverMakesRootWorkOutsideTheRootOrBlocksItsWrites) {
  if (!kdtest::running_as_root()) GTEST_SKIP() << "needs root, to act as root and as nobody";
  const Attack link_signed = {"a link at the name, signed by nobody", "nob/app.xml",
                              [](const Layout &l) { return link_at_name(l, true); }, nullptr};
  const Attack link_unsigned = {"a link at the name", "nob/app.xml",
                                [](const Layout &l) { return link_at_name(l, false); }, nullptr};
  const Attack link_part = {"a link in a directory part, signed by nobody", "nob/sub/app.xml",
                            link_in_directory_part, nullptr};
  const Attack swap = {"a swap to a link timed by inotify on sig/", "nob/app.xml", nullptr,
                       swap_on_inotify};
  const Attack swap_locked = {"a directory swapped for a link while root waits for a lock",
                              "nob/sub/app.xml", nullptr, swap_while_locked};
  const Attack swap_locked_same_bytes = {
      "a directory swapped for a link while root waits for a lock, the file holding the "
      "victim's bytes",
      "nob/sub/app.xml", hold_victims_bytes, swap_while_locked};
  const Attack pending_dir = {
      "a directory planted at the pending signature", "app.xml",
      [](const Layout &l) { return plant_directory(l, "sig/app.xml.sig.pending"); }, nullptr};
  const Attack temp_dir = {
      "a directory planted at the temporary file", "nob/app.xml",
      [](const Layout &l) { return plant_directory(l, "nob/app.xml.kdconf-tmp"); }, nullptr};
  const Case cases[] = {
      {link_signed, Call::setcfg, Expect::outside_untouched},
      {link_signed, Call::edit_commit, Expect::outside_untouched},
      {link_signed, Call::finalize, Expect::outside_untouched},
      {link_unsigned, Call::signcfg, Expect::outside_untouched},
      {link_part, Call::setcfg, Expect::outside_untouched},
      {link_part, Call::removecfg, Expect::outside_untouched},
      {link_part, Call::signcfg, Expect::outside_untouched},
      {swap, Call::writecfg, Expect::outside_untouched},
      {swap, Call::setcfg, Expect::outside_untouched},
      {swap, Call::edit_commit, Expect::outside_untouched},
      {swap_locked, Call::removecfg, Expect::outside_untouched},
      {swap_locked, Call::import_prune, Expect::outside_untouched},
      {link_unsigned, Call::txn_writecfg, Expect::outside_untouched},
      {link_signed, Call::txn_edit, Expect::outside_untouched},
      {link_part, Call::txn_writecfg, Expect::outside_untouched},
      {link_part, Call::txn_removecfg, Expect::outside_untouched},
      {swap, Call::txn_writecfg, Expect::outside_untouched},
      {swap_locked, Call::txn_removecfg, Expect::outside_untouched},
      {link_unsigned, Call::import, Expect::outside_untouched},
      {swap_locked_same_bytes, Call::import_prune, Expect::outside_untouched},
      {pending_dir, Call::setcfg, Expect::written, "sig/app.xml.sig.pending"},
      {pending_dir, Call::finalize, Expect::written, "sig/app.xml.sig.pending"},
      {temp_dir, Call::writecfg, Expect::written, "nob/app.xml.kdconf-tmp"},
  };
  for (const Case &c : cases) {
    const std::string where =
        std::string(c.attack.what) + ", then root's " + call_name(c.call) + " of " + c.attack.name;
    Layout l;
    kdtest::ScopedEnv at("KD_CFG_ROOT", l.root.c_str());
    // What import --prune keeps: root's own app.xml, as an export gives it;
    // what import writes: the name holding kWritten, exported from a root of
    // its own.
    std::string doc;
    if (c.call == Call::import_prune || c.call == Call::import) {
      kdtest::TempDir scratch;
      std::string from = l.root, exported = "app.xml";
      if (c.call == Call::import) {
        from = scratch / "source";
        mkdir(from.c_str(), 0755);
        kdtest::ScopedEnv source("KD_CFG_ROOT", from.c_str());
        EXPECT_EQ(0, kd_writecfg(c.attack.name, kWritten, sizeof kWritten - 1, 0)) << where;
        exported = c.attack.name;
      }
      doc = kdtest::run_program(kdtest::tool_argv({"--root", from, "export", exported}),
                                kdtest::environment_without_root(), "", scratch.path())
                .out;
    }
    if (c.attack.before) {
      ASSERT_EQ(0, as_nobody([&] { return c.attack.before(l); })) << where;
    }
    int rc = -9;
    if (c.attack.during) {
      int ready[2];
      ASSERT_EQ(0, pipe(ready));
      bool set_up = false;
      const int status = kdtest::fork_and_wait(
          [&] {
            close(ready[0]);
            alarm(20);
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
              return 99;
            return c.attack.during(l, ready[1]);
          },
          [&] {
            close(ready[1]);
            char byte;
            set_up = read(ready[0], &byte, 1) == 1;
            close(ready[0]);
            if (set_up) rc = root_call(c.call, l, c.attack.name, doc);
          });
      ASSERT_TRUE(set_up) << where;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << where << ": the attack did not run as planned (" << status << ")";
    } else {
      rc = root_call(c.call, l, c.attack.name, doc);
    }
    EXPECT_EQ(kSecret, read_file(l.victim)) << where << ": the outside file changed or went";
    char buf[64] = {0};
    if (kd_getcfg(c.attack.name, "g", "k", buf, sizeof buf - 1) == 0) {
      EXPECT_STRNE("secret", buf) << where << ": root reads the outside file through the name";
    }
    if (c.expect == Expect::written) {
      EXPECT_EQ(0, rc) << where << ": the planted directory blocked the write";
      EXPECT_EQ("nobody's", read_file(l.at(std::string(c.planted) + ".kdconf-planted/inside")))
          << where << ": what was planted is not kept beside its name";
    }
  }
}

// The tool as root, on a name that nobody made a link to the outside file:
// its own locks and reads (sign, check, export, import's plan) go by the
// library's walk, so the outside file is never opened, and its bytes are
// never shown.
TEST(AnotherUser, NeverMakesRootsToolOpenAnOutsideFile) {
  if (!kdtest::running_as_root()) GTEST_SKIP() << "needs root, to act as root and as nobody";
  kdtest::TempDir scratch;
  const std::string source = scratch / "source", doc = scratch / "doc.json";
  mkdir(source.c_str(), 0755);
  {
    kdtest::ScopedEnv at("KD_CFG_ROOT", source.c_str());
    ASSERT_EQ(0, kd_writecfg("nob/app.xml", kWritten, sizeof kWritten - 1, 0));
  }
  write_file(doc, kdtest::run_program(kdtest::tool_argv({"--root", source, "export"}),
                                      kdtest::environment_without_root(), "", scratch.path())
                      .out);
  const std::vector<std::vector<std::string>> commands = {
      {"sign", "nob/app.xml"},
      {"check", "nob/app.xml"},
      {"verify"},
      {"export", "--include-invalid", "nob/app.xml"},
      {"import", doc},
  };
  for (const std::vector<std::string> &command : commands) {
    const std::string where = "kdconf " + command[0];
    Layout l;
    ASSERT_EQ(0, as_nobody([&] { return link_at_name(l, false); })) << where;
    const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, l.victim.c_str(), IN_OPEN), 0);
    std::vector<std::string> argv = {"--root", l.root, "--wait", "1"};
    argv.insert(argv.end(), command.begin(), command.end());
    const kdtest::Outcome r = kdtest::run_program(
        kdtest::tool_argv(argv), kdtest::environment_without_root(), "", scratch.path());
    char events[4096];
    EXPECT_LT(read(in, events, sizeof events), 0) << where << ": the outside file was opened";
    close(in);
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("secret")) << where << ": " << r.out << r.err;
    EXPECT_EQ(kSecret, read_file(l.victim)) << where;
  }
}

// A directory at a side file's name that the caller may not move (root's,
// in a sig/ with the sticky bit) fails the caller's write, naming it, and
// leaves the file and the directory as they were.
TEST(AnotherUser, APlantedDirectoryTheCallerMayNotMoveFailsItsWriteNamingIt) {
  if (!kdtest::running_as_root()) GTEST_SKIP() << "needs root, to act as root and as nobody";
  Layout l;
  kdtest::ScopedEnv at("KD_CFG_ROOT", l.root.c_str());
  ASSERT_EQ(0, chmod(l.at("sig").c_str(), 01777));
  ASSERT_EQ(0, chown(l.at("sig/nob_app.xml.sig").c_str(), kNobody, kNobody));
  const std::string planted = l.at("sig/nob_app.xml.sig.pending");
  ASSERT_EQ(0, mkdir(planted.c_str(), 0755));
  write_file(planted + "/inside", "root's");
  const int status = as_nobody([&] {
    kdtest::ScopedEnv debug("KDCONF_DEBUG", "1");
    kdtest::StdoutCapture out;
    if (kd_setcfg("nob/app.xml", "g", "k", "written", 7) != -1) return 1;
    if (kd_last_error() != KD_EACCES) return 2;
    return out.take().find(planted) != std::string::npos ? 0 : 3;
  });
  EXPECT_EQ(0, status) << "1: not refused, 2: another reason, 3: not named";
  EXPECT_EQ(kOwn, read_file(l.at("nob/app.xml")));
  EXPECT_EQ("root's", read_file(planted + "/inside"));
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "nob/app.xml"));
}

}  // namespace
