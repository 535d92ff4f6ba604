// Whole files: kd_writecfg creates or replaces a file with exactly the bytes
// given, signed, and refuses what a read would refuse; kd_removecfg removes
// a file with its signatures; and writes that change nothing (kd_setcfg, a
// batch, an edit, kd_writecfg) leave the file, its signature and their times
// as they were, creating nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/fault.h"
#include "kdconf.h"
#include "support/child.h"
#include "support/store_root.h"

namespace {

using kdtest::entries;
using kdtest::file_exists;
using kdtest::read_file;
using kdtest::StoreRoot;
using kdtest::write_file;

const std::string kDoc =
    "<?xml version=\"1.0\"?>\n<config>\n  <g>\n    <k>v</k>\n  </g>\n</config>\n";

int write_cfg(const char *cfg, const std::string &bytes, int flags = 0) {
  return kd_writecfg(cfg, bytes.data(), bytes.size(), flags);
}

TEST(WriteCfg, CreatesTheFileAndItsDirectoriesSigned) {
  StoreRoot root;
  const std::string odd = "<c><g><k>  two\nlines &amp; &#233;</k></g></c>";  // kept as given
  ASSERT_EQ(0, write_cfg("net/sub/new.xml", odd));
  EXPECT_EQ(odd, read_file(root.path("net/sub/new.xml")));
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "net/sub/new.xml"));
  char buf[64] = {};
  ASSERT_EQ(0, kd_getcfg("net/sub/new.xml", "g", "k", buf, sizeof buf - 1));
  EXPECT_STREQ("  two\nlines & \xc3\xa9", buf);
  EXPECT_EQ(std::set<std::string>{"new.xml"}, entries(root.path("net/sub")));
  EXPECT_EQ(std::set<std::string>{"net_sub_new.xml.sig"}, entries(root.path("sig")));
}

TEST(WriteCfg, ReplacesAFileThatNoLongerMatchesItsSignature) {
  StoreRoot root;
  root.add("a.xml", kDoc);
  write_file(root.path("a.xml"), "<broken");
  ASSERT_EQ(0, write_cfg("a.xml", kDoc + "<!-- new -->\n"));
  EXPECT_EQ(kDoc + "<!-- new -->\n", read_file(root.path("a.xml")));
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
  EXPECT_EQ((std::set<std::string>{"a.xml", "sig"}), entries(root.root()));
}

TEST(WriteCfg, ExclusiveRefusesAFileThatExists) {
  StoreRoot root;
  root.add("a.xml", kDoc);
  EXPECT_EQ(-1, write_cfg("a.xml", "<other/>", KD_WRITE_EXCL));
  EXPECT_EQ(KD_EEXIST, kd_last_error());
  EXPECT_EQ(kDoc, read_file(root.path("a.xml")));
  ASSERT_EQ(0, write_cfg("b.xml", "<other/>", KD_WRITE_EXCL));
  EXPECT_EQ(KD_OK, kd_last_error());
  EXPECT_EQ(-1, write_cfg("b.xml", "<again/>", KD_WRITE_EXCL));
  EXPECT_EQ("<other/>", read_file(root.path("b.xml")));
}

TEST(WriteCfg, RefusesWhatAReadWouldRefuseAndWritesNothing) {
  StoreRoot root;
  root.add("a.xml", kDoc);
  const std::string refused[] = {
      "",
      "<c>",
      "not xml",
      "<c>\x01</c>",
      "<c>\xc3</c>",
      "<?xml version=\"1.0\"?>\n<!-- no root -->\n",
      "<c/><d/>",
      std::string("<c>a\0b</c>", 10),
  };
  for (const std::string &bytes : refused) {
    EXPECT_EQ(-1, write_cfg("a.xml", bytes)) << bytes;
    EXPECT_EQ(KD_EPARSE, kd_last_error());
    EXPECT_EQ(-1, write_cfg("new.xml", bytes)) << bytes;
  }
  EXPECT_EQ(kDoc, read_file(root.path("a.xml")));
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
  EXPECT_FALSE(file_exists(root.path("new.xml")));
  EXPECT_EQ(-1, kd_writecfg("a.xml", nullptr, 0, 0));
  EXPECT_EQ(-1, kd_writecfg("../a.xml", kDoc.data(), kDoc.size(), 0));
  EXPECT_EQ(-1, kd_writecfg("", kDoc.data(), kDoc.size(), 0));
  EXPECT_EQ(-1, kd_writecfg("a.xml", kDoc.data(), kDoc.size(), 0x100));
  EXPECT_EQ(KD_EINVAL, kd_last_error());
}

TEST(WriteCfg, NothingIsCreatedThroughALinkToNothing) {
  StoreRoot root;
  ASSERT_EQ(0, symlink("nowhere.xml", root.path("link.xml").c_str()));
  EXPECT_EQ(-1, write_cfg("link.xml", kDoc));
  EXPECT_FALSE(file_exists(root.path("nowhere.xml")));
}

TEST(WriteCfg, ALockHeldByAnotherProcessIsRefusedAtOnce) {
  StoreRoot root;
  root.add("a.xml", kDoc);
  kdtest::HeldElsewhere reader(root.path("a.xml"), F_RDLCK);
  ASSERT_TRUE(reader.held());
  int rc = write_cfg("a.xml", "<c/>");
  EXPECT_TRUE(rc == -EAGAIN || rc == -EACCES) << rc;
  EXPECT_EQ(kDoc, read_file(root.path("a.xml")));
  rc = kd_removecfg("a.xml");
  EXPECT_TRUE(rc == -EAGAIN || rc == -EACCES) << rc;
  EXPECT_TRUE(file_exists(root.path("a.xml")));
}

// A write that does not verify what it replaces follows a link, at the
// name or on the way to it, only when the link's owner is the root's or the
// caller's; another owner's link is refused and nothing is written anywhere.
TEST(WriteCfg, FollowsOnlyLinksOfTheRootsOwnerOrTheCaller) {
  struct Case {
    const char *link, *cfg, *written;  // written: below the outside directory
    bool foreign;
  };
  const Case cases[] = {
      {"net.xml", "net.xml", "victim", false},
      {"dir", "dir/new/file.xml", "new/file.xml", false},
      {"net.xml", "net.xml", "victim", true},
      {"dir", "dir/new/file.xml", "new/file.xml", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.cfg) + (c.foreign ? " (foreign link)" : ""));
    if (c.foreign && geteuid() != 0) continue;  // only root gives a link away
    StoreRoot root;
    kdtest::make_dirs(root.path("sig"));
    char outside[] = "/tmp/kdconf-outside-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(outside));
    const std::string out = outside;
    write_file(out + "/victim", "original");
    const std::string target = std::strcmp(c.link, "dir") == 0 ? out : out + "/victim";
    ASSERT_EQ(0, symlink(target.c_str(), root.path(c.link).c_str()));
    if (c.foreign) {
      ASSERT_EQ(0, lchown(root.path(c.link).c_str(), 65534, 65534));
    }
    const int rc = write_cfg(c.cfg, "<r/>\n");
    if (c.foreign) {
      EXPECT_EQ(-1, rc);
      EXPECT_EQ(KD_EACCES, kd_last_error());
      EXPECT_EQ("original", read_file(out + "/victim"));
      EXPECT_EQ(std::set<std::string>{"victim"}, entries(out));
    } else {
      EXPECT_EQ(0, rc) << kd_last_error();
      EXPECT_EQ("<r/>\n", read_file(out + "/" + c.written));
    }
    struct stat st;
    EXPECT_EQ(0, lstat(root.path(c.link).c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(0, std::system(("rm -rf " + out).c_str()));
  }
}

// Threads of one process and other processes creating one name at once:
// exactly one creates it, every other one finds it there.
TEST(WriteCfg, ConcurrentExclusiveCreationsHaveOneWinner) {
  StoreRoot root;
  for (int round = 0; round < 5; ++round) {
    const std::string name = "sub/new" + std::to_string(round) + ".xml";
    std::atomic<int> created{0}, existed{0}, other{0};
    std::vector<std::thread> threads;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
      pid_t pid = fork();
      if (pid == 0) {
        const std::string doc = "<c><by>process " + std::to_string(p) + "</by></c>";
        int rc = kd_writecfg(name.c_str(), doc.data(), doc.size(), KD_WRITE_EXCL);
        _exit(rc == 0 ? 0 : kd_last_error() == KD_EEXIST ? 1 : 2);
      }
      children.push_back(pid);
    }
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        const std::string doc = "<c><by>thread " + std::to_string(t) + "</by></c>";
        int rc = kd_writecfg(name.c_str(), doc.data(), doc.size(), KD_WRITE_EXCL);
        if (rc == 0) {
          ++created;
        } else if (kd_last_error() == KD_EEXIST) {
          ++existed;
        } else {
          ++other;
        }
      });
    }
    for (std::thread &th : threads) th.join();
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(pid, waitpid(pid, &status, 0));
      ASSERT_TRUE(WIFEXITED(status));
      if (WEXITSTATUS(status) == 0) {
        ++created;
      } else if (WEXITSTATUS(status) == 1) {
        ++existed;
      } else {
        ++other;
      }
    }
    EXPECT_EQ(1, created.load()) << name;
    EXPECT_EQ(7, existed.load()) << name;
    EXPECT_EQ(0, other.load()) << name;
    EXPECT_EQ(1, kd_check_signcfg(nullptr, name.c_str()));
  }
  EXPECT_EQ((std::set<std::string>{"new0.xml", "new1.xml", "new2.xml", "new3.xml", "new4.xml"}),
            entries(root.path("sub")));
}

TEST(RemoveCfg, RemovesTheFileAndItsSignatures) {
  StoreRoot root;
  kdtest::make_dirs(root.path("net"));
  root.add("net/a.xml", kDoc);
  write_file(root.path("sig/net_a.xml.sig.pending"), "0123456789abcdef");
  ASSERT_EQ(0, kd_removecfg("net/a.xml"));
  EXPECT_EQ(std::set<std::string>{}, entries(root.path("net")));
  EXPECT_EQ(std::set<std::string>{}, entries(root.path("sig")));
  EXPECT_EQ(-1, kd_removecfg("net/a.xml"));
  EXPECT_EQ(KD_ENOFILE, kd_last_error());
  EXPECT_EQ(-1, kd_removecfg("../x"));
  EXPECT_EQ(KD_EINVAL, kd_last_error());
  // A file that does not match its signature goes too.
  root.add("b.xml", kDoc);
  write_file(root.path("b.xml"), "tampered");
  EXPECT_EQ(0, kd_removecfg("b.xml"));
  EXPECT_FALSE(file_exists(root.path("b.xml")));
  EXPECT_FALSE(file_exists(root.path("sig/b.xml.sig")));
}

// a/b.xml and a_b.xml share sig/a_b.xml.sig: the second of them is never
// created (it would make the first read as changed), and removing one never
// takes the signature the other still needs.
TEST(SharedSignature, SecondNameIsRefusedAndRemovalKeepsTheOthersSignature) {
  struct Pair {
    const char *first, *second;
  };
  for (const Pair &p : {Pair{"a/b.xml", "a_b.xml"}, Pair{"a_b.xml", "a/b.xml"},
                        Pair{"x/y_z/w.xml", "x_y/z_w.xml"}}) {
    StoreRoot root(kdtest::Diagnostics::on);
    ASSERT_EQ(0, write_cfg(p.first, kDoc)) << p.first;
    std::string out;
    int rc = 0;
    for (int flags : {0, KD_WRITE_EXCL}) {
      out = kdtest::output_of([&] { rc = write_cfg(p.second, "<other/>", flags); });
      EXPECT_EQ(-1, rc) << p.second;
      EXPECT_EQ(KD_EEXIST, kd_last_error()) << p.second;
      EXPECT_NE(std::string::npos, out.find(p.first)) << out;
      EXPECT_NE(std::string::npos, out.find(p.second)) << out;
      EXPECT_FALSE(file_exists(root.path(p.second))) << p.second;
    }
    EXPECT_EQ(1, kd_check_signcfg(nullptr, p.first)) << p.first;
    // A second name made by hand beside it: removing it keeps the
    // signature of the first.
    kdtest::make_dirs(root.path(p.second).substr(0, root.path(p.second).find_last_of('/')));
    write_file(root.path(p.second), kDoc);
    EXPECT_EQ(0, kd_removecfg(p.second));
    EXPECT_FALSE(file_exists(root.path(p.second)));
    EXPECT_EQ(1, kd_check_signcfg(nullptr, p.first)) << p.first;
    EXPECT_EQ(0, kd_removecfg(p.first));
    EXPECT_EQ(std::set<std::string>{}, entries(root.path("sig")));
  }
}

// A process that creates the file while a removal is between removing the
// file and removing its signatures: it is kept out until the signatures are
// gone (refused at once, or let in after), and what it writes stays signed.
namespace removal_race {
int go[2], done[2];
bool wait_for_writer;
char result;  // what the writer reported: 0 written, 1 refused, 2 failed
int hook(const char *point) {
  if (std::strcmp(point, "remove:file-removed") != 0) return 0;
  char c = 'w';
  if (write(go[1], &c, 1) != 1) return 0;
  if (wait_for_writer && read(done[0], &result, 1) != 1) return 0;
  if (!wait_for_writer) usleep(50000);  // lets the writer reach the name
  return 0;
}
}  // namespace removal_race

TEST(RemoveCfg, ACreatingWriterWaitsForTheSignaturesToGo) {
  using namespace removal_race;
  StoreRoot root;
  const std::string later = "<c><g><by>later</by></g></c>";
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "no wait" : "waiting");
    root.add("a.xml", kDoc);
    ASSERT_EQ(0, pipe(go));
    ASSERT_EQ(0, pipe(done));
    pid_t pid = fork();
    if (pid == 0) {
      char c;
      if (read(go[0], &c, 1) != 1) _exit(3);
      kd_set_lock_wait(refused ? 0 : 60000);
      int rc = write_cfg("a.xml", later);
      // Waiting: a side-file lock is waited for a bounded time, so a slow
      // removal is waited for again.
      for (int again = 0; !refused && rc == -EAGAIN && again < 100; ++again)
        rc = write_cfg("a.xml", later);
      c = rc == 0 ? 0 : rc == -EAGAIN && kd_last_error() == KD_ELOCKED ? 1 : 2;
      if (write(done[1], &c, 1) != 1) _exit(3);
      _exit(0);
    }
    wait_for_writer = refused;
    result = 9;
    kdconf::fault_hook_for_testing = hook;
    const int rc = kd_removecfg("a.xml");
    kdconf::fault_hook_for_testing = nullptr;
    if (!refused) {
      ASSERT_EQ(1, read(done[0], &result, 1));
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
    EXPECT_EQ(0, rc);
    if (refused) {
      EXPECT_EQ(1, result);
      // Refused while the removal held the name: nothing of it is left.
      EXPECT_EQ(std::set<std::string>{"sig"}, entries(root.root()));
      EXPECT_EQ(std::set<std::string>{}, entries(root.path("sig")));
      ASSERT_EQ(0, write_cfg("a.xml", later));
    } else {
      EXPECT_EQ(0, result);
    }
    EXPECT_EQ(later, read_file(root.path("a.xml")));
    char buf[16] = {};
    EXPECT_EQ(0, kd_getcfg("a.xml", "g", "by", buf, sizeof buf - 1)) << kd_last_error();
    EXPECT_STREQ("later", buf);
    EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
  }
}

// The state of a file that a write must not touch: content, signature,
// inode and times of both, and the names in the root and in sig/.
struct Untouched {
  std::string content, sig;
  struct stat file {
  }, signature{};
  std::set<std::string> names, sig_names;
  bool operator==(const Untouched &o) const {
    return content == o.content && sig == o.sig && file.st_ino == o.file.st_ino &&
           file.st_mtim.tv_nsec == o.file.st_mtim.tv_nsec && file.st_mtime == o.file.st_mtime &&
           file.st_ctime == o.file.st_ctime && file.st_ctim.tv_nsec == o.file.st_ctim.tv_nsec &&
           signature.st_ino == o.signature.st_ino && signature.st_mtime == o.signature.st_mtime &&
           signature.st_mtim.tv_nsec == o.signature.st_mtim.tv_nsec &&
           signature.st_ctim.tv_nsec == o.signature.st_ctim.tv_nsec && names == o.names &&
           sig_names == o.sig_names;
  }
};

Untouched state_of(const StoreRoot &root) {
  Untouched u;
  u.content = read_file(root.path("a.xml"));
  u.sig = read_file(root.path("sig/a.xml.sig"));
  stat(root.path("a.xml").c_str(), &u.file);
  stat(root.path("sig/a.xml.sig").c_str(), &u.signature);
  u.names = entries(root.root());
  u.sig_names = entries(root.path("sig"));
  return u;
}

TEST(UnchangedWrite, WritesNothing) {
  StoreRoot root;
  // Written once by the library, so that its bytes are what a save makes.
  root.add("a.xml", "<config><g><k>v</k><k2>w</k2></g></config>");
  ASSERT_EQ(0, kd_setcfg("a.xml", "g", "k", "v", 1));
  const Untouched before = state_of(root);
  usleep(20000);  // a write now would stamp other times

  EXPECT_EQ(0, kd_setcfg("a.xml", "g", "k", "v", 1));
  EXPECT_EQ(before, state_of(root)) << "kd_setcfg";
  ASSERT_EQ(0, kd_prepare_setcfg("a.xml", "g", "k2", "w", 1));
  ASSERT_EQ(0, kd_prepare_setcfg("a.xml", "g", "k", "v", 1));
  EXPECT_EQ(0, kd_finalize_setcfg("a.xml"));
  EXPECT_EQ(before, state_of(root)) << "batch";
  EXPECT_EQ(-1, kd_finalize_setcfg("a.xml"));  // the queue went all the same
  kd_edit *e = kd_edit_begin("a.xml");
  ASSERT_EQ(0, kd_edit_set(e, "g", "k", "v", 1));
  EXPECT_EQ(0, kd_edit_commit(e));
  kd_edit_free(e);
  EXPECT_EQ(before, state_of(root)) << "edit";
  EXPECT_EQ(0, write_cfg("a.xml", before.content));
  EXPECT_EQ(before, state_of(root)) << "kd_writecfg";

  // A change still writes, and so does the same content whose signature is
  // stale (kd_writecfg signs it again).
  EXPECT_EQ(0, kd_setcfg("a.xml", "g", "k", "x", 1));
  EXPECT_NE(before.content, read_file(root.path("a.xml")));
  write_file(root.path("sig/a.xml.sig"), "stale signature!");
  EXPECT_EQ(-1, kd_setcfg("a.xml", "g", "k", "x", 1));
  const std::string now = read_file(root.path("a.xml"));
  EXPECT_EQ(0, write_cfg("a.xml", now));
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
}

}  // namespace

// kd_opencfg opens what every call of the library finds at a name (the
// caller's own link followed), only a regular file, and says why it cannot;
// kd_samecfg tells whether the name still refers to an open file.
TEST(OpenCfg, OpensWhatTheLibraryFindsAndTellsAReplacedFile) {
  StoreRoot root;
  root.add("a.xml", kDoc);
  mkdir(root.path("real").c_str(), 0755);
  write_file(root.path("real/b.xml"), kDoc + "<!-- b -->\n");
  ASSERT_EQ(0, symlink("real/b.xml", root.path("b.xml").c_str()));
  ASSERT_EQ(0, mkdir(root.path("dir.xml").c_str(), 0755));
  struct Case {
    const char *name;
    int flags;
    int reason;  // KD_OK: opened, holding `bytes`
    int err;     // errno of a failed walk or open (0: not looked at)
    std::string bytes;
  };
  const Case cases[] = {
      {"a.xml", O_RDONLY, KD_OK, 0, kDoc},
      {"a.xml", O_RDWR, KD_OK, 0, kDoc},
      {"b.xml", O_RDONLY, KD_OK, 0, kDoc + "<!-- b -->\n"},
      {"missing.xml", O_RDONLY, KD_ENOFILE, ENOENT, ""},
      {"nodir/a.xml", O_RDONLY, KD_ENOFILE, ENOENT, ""},
      {"dir.xml", O_RDONLY, KD_EINVAL, EISDIR, ""},
      {"../a.xml", O_RDONLY, KD_EINVAL, 0, ""},
      {"", O_RDONLY, KD_EINVAL, 0, ""},
      {"a.xml", O_WRONLY, KD_EINVAL, 0, ""},
      {"a.xml", O_RDONLY | O_CREAT, KD_EINVAL, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    errno = 0;
    const int fd = kd_opencfg(nullptr, c.name, c.flags);
    const int err = errno;
    if (c.reason != KD_OK) {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(c.reason, kd_last_error());
      if (c.err) {
        EXPECT_EQ(c.err, err);
      }
      continue;
    }
    ASSERT_GE(fd, 0);
    std::string bytes(4096, '\0');
    bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(0, read(fd, &bytes[0], bytes.size()))));
    EXPECT_EQ(c.bytes, bytes);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(c.flags, fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK));
    EXPECT_EQ(1, kd_samecfg(nullptr, c.name, fd));
    close(fd);
  }
  // A file replaced under its name is another file; a name gone is none.
  const int fd = kd_opencfg(nullptr, "a.xml", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, write_cfg("a.xml", kDoc + "<!-- new -->\n"));
  EXPECT_EQ(0, kd_samecfg(nullptr, "a.xml", fd));
  ASSERT_EQ(0, kd_removecfg("a.xml"));
  EXPECT_EQ(0, kd_samecfg(nullptr, "a.xml", fd));
  EXPECT_EQ(0, kd_samecfg(root.root().c_str(), "b.xml", fd));
  close(fd);
  EXPECT_EQ(-1, kd_samecfg(nullptr, "b.xml", fd));
  EXPECT_EQ(KD_EINVAL, kd_last_error());
}
