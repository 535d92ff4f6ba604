// Files that are not what a name promises.  Every open of a file by name
// refuses anything but a regular file without blocking on it, at every
// entry point that opens one; links, directories and other files planted at
// the signature, pending and temporary names are replaced or removed, never
// followed, so that a file outside the root stays as it was and no write is
// stopped for good.  Every case runs in a forked child under a time limit,
// so that a call that blocks fails its case instead of stalling the suite.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files.h"
#include "foundation/owners.h"
#include "kdconf.h"
#include "sign/signature.h"
#include "support/child.h"
#include "support/test_support.h"

namespace {

using kdtest::file_exists;
using kdtest::read_file;
using kdtest::write_file;

constexpr unsigned kTimeLimitSeconds = 10;

// Runs `body` in a child that SIGALRM ends after the time limit.  The
// child's result, or -1 when it did not give one (it hung or crashed).
int bounded(const std::function<int()> &body) {
  kdtest::ChildOptions options;
  options.time_limit = kTimeLimitSeconds;
  options.if_thrown = 99;
  return kdtest::in_child(body, options);
}

// ---- open_regular -----------------------------------------------------------

enum class Kind { fifo, directory, link_to_zero, link_to_null };

const char *kind_name(Kind k) {
  switch (k) {
    case Kind::fifo: return "a FIFO";
    case Kind::directory: return "a directory";
    case Kind::link_to_zero: return "a link to /dev/zero";
    default: return "a link to /dev/null";
  }
}

// Puts a file of `kind` at `path`.
void plant(Kind kind, const std::string &path) {
  int rc = 0;
  switch (kind) {
    case Kind::fifo: rc = mkfifo(path.c_str(), 0666); break;
    case Kind::directory: rc = mkdir(path.c_str(), 0777); break;
    case Kind::link_to_zero: rc = symlink("/dev/zero", path.c_str()); break;
    case Kind::link_to_null: rc = symlink("/dev/null", path.c_str()); break;
  }
  if (rc != 0) throw std::runtime_error("cannot plant at " + path);
}

TEST(OpenRegular, RefusesWhatIsNotARegularFileAtOnce) {
  kdtest::TempDir dir;
  write_file(dir / "file", "content");
  ASSERT_EQ(0, symlink((dir / "file").c_str(), (dir / "link").c_str()));
  plant(Kind::fifo, dir / "fifo");
  plant(Kind::directory, dir / "dir");
  plant(Kind::link_to_zero, dir / "zero");
  struct Case {
    std::string name;
    int flags;
    int want_errno;  // 0: opens
  } cases[] = {
      {"file", O_RDONLY, 0},           {"file", O_RDWR, 0},
      {"link", O_RDONLY, 0},           {"link", O_RDONLY | O_NOFOLLOW, ELOOP},
      {"fifo", O_RDONLY, EINVAL},      {"fifo", O_RDWR, EINVAL},
      {"fifo", O_WRONLY, EINVAL},      {"dir", O_RDONLY, EISDIR},
      {"zero", O_RDONLY, EINVAL},      {"missing", O_RDONLY, ENOENT},
      {"/dev/null", O_WRONLY, EINVAL},
  };
  for (const Case &c : cases) {
    const std::string path = c.name[0] == '/' ? c.name : dir / c.name;
    int status = bounded([&] {
      struct stat st;
      kdconf::UniqueFd fd = kdconf::open_regular(path.c_str(), c.flags, 0, &st);
      if (c.want_errno != 0) return !fd.valid() && errno == c.want_errno ? 0 : 1;
      // A blocking descriptor on the file, its status given.
      if (!fd.valid() || (fcntl(fd.get(), F_GETFL) & O_NONBLOCK) || !S_ISREG(st.st_mode) ||
          st.st_size != 7)
        return 2;
      return 0;
    });
    EXPECT_EQ(0, status) << path << " with flags " << c.flags;
  }
  // Creating a file works as open's O_CREAT does.
  kdconf::UniqueFd made =
      kdconf::open_regular((dir / "new").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  EXPECT_TRUE(made.valid());
  EXPECT_TRUE(file_exists(dir / "new"));
}

// ---- Every entry point that opens a file by name ----------------------------

// A scratch configuration root with c.xml signed, diagnostics on or off.
struct Scene {
  kdtest::TempDir dir;
  kdtest::ScopedEnv root{"KD_CFG_ROOT", dir.path().c_str()};
  kdtest::ScopedEnv debug;
  std::string path(const std::string &rel) const { return dir / rel; }
  explicit Scene(bool diagnostics = true) : debug("KDCONF_DEBUG", diagnostics ? "1" : nullptr) {
    write_file(path("c.xml"), "<config><g><k>old</k></g></config>\n");
    if (kd_signcfg(nullptr, "c.xml") != 0) throw std::runtime_error("signing failed");
  }
};

struct EntryPoint {
  const char *what;
  const char *odd;                           // where the odd file goes, relative to the root
  bool reports;                              // whether the failure prints a diagnostic
  std::function<bool(const Scene &)> fails;  // makes the call; true when it failed as it should
};

bool no_doc(xmlDocPtr doc) {
  if (!doc) return true;
  xmlFreeDoc(doc);
  return false;
}

const std::vector<EntryPoint> &entry_points() {
  static const std::vector<EntryPoint> all = {
      {"kd_check_signcfg: configuration file", "c.xml", true,
       [](const Scene &) { return kd_check_signcfg(nullptr, "c.xml") == 0; }},
      {"kd_check_signcfg: signature file", "sig/c.xml.sig", true,
       [](const Scene &) { return kd_check_signcfg(nullptr, "c.xml") == 0; }},
      // The pending signature is read when the signature is stale.
      {"kd_check_signcfg: pending signature", "sig/c.xml.sig.pending", false,
       [](const Scene &s) {
         write_file(s.path("sig/c.xml.sig"), std::string(16, 'x'));
         return kd_check_signcfg(nullptr, "c.xml") == 0;
       }},
      {"kd_signcfg", "c.xml", true,
       [](const Scene &) { return kd_signcfg(nullptr, "c.xml") == -1; }},
      {"kd_md2cfg", "c.xml", true,
       [](const Scene &s) {
         kdconf::Digest d;
         return kdconf::kd_md2cfg(s.path("c.xml").c_str(), d) == -1;
       }},
      {"kd_getcfg: configuration file", "c.xml", true,
       [](const Scene &) {
         char buf[16];
         return kd_getcfg("c.xml", "g", "k", buf, sizeof buf) == -1;
       }},
      {"kd_getcfg: signature file", "sig/c.xml.sig", true,
       [](const Scene &) {
         char buf[16];
         return kd_getcfg("c.xml", "g", "k", buf, sizeof buf) == -1;
       }},
      {"kd_setcfg", "c.xml", true,
       [](const Scene &) { return kd_setcfg("c.xml", "g", "k", "v", 1) == -1; }},
      {"kd_finalize_setcfg", "c.xml", true,
       [](const Scene &) {
         return kd_prepare_setcfg("c.xml", "g", "k", "v", 1) == 0 &&
                kd_finalize_setcfg("c.xml") == -1;
       }},
      {"xml_get_doc", "c.xml", true,
       [](const Scene &s) { return no_doc(xml_get_doc(s.path("c.xml").c_str())); }},
      {"kdconf_get_keyval", "c.xml", true,
       [](const Scene &s) {
         char *v = kdconf_get_keyval(s.path("c.xml").c_str(), "k");
         std::free(v);
         return v == nullptr;
       }},
      {"kdconf_set_keyval", "c.xml", true,
       [](const Scene &s) {
         return kdconf_set_keyval(s.path("c.xml").c_str(), "k", "v", 1) == -1;
       }},
      // The document is parsed by the first lookup of the (child) process,
      // under the lookup lock: a second thread's lookup must not stall.
      {"product-specification lookup", "prodspec/prodspec.xml", true,
       [](const Scene &) {
         char *first = kdconf_card_global_char("x");
         char *second = nullptr;
         std::thread other([&] { second = kdconf_card_global_char("x"); });
         other.join();
         std::free(first);
         std::free(second);
         return first == nullptr && second == nullptr;
       }},
  };
  return all;
}

TEST(OddFiles, EveryEntryPointRefusesThemWithoutBlocking) {
  struct stat st;
  const bool override_present = ::stat("/data/.odm/.custom_file//prodspec.xml", &st) == 0;
  for (const EntryPoint &e : entry_points()) {
    if (override_present && std::strstr(e.what, "product-specification")) continue;
    for (Kind kind : {Kind::fifo, Kind::directory, Kind::link_to_zero, Kind::link_to_null}) {
      Scene scene;
      const std::string odd = scene.path(e.odd);
      kdtest::make_dirs(odd.substr(0, odd.rfind('/')));
      ::remove(odd.c_str());
      plant(kind, odd);
      int status = bounded([&] {
        kdtest::StdoutCapture out;
        if (!e.fails(scene)) return 1;
        return e.reports && out.take().empty() ? 2 : 0;
      });
      EXPECT_EQ(0, status) << e.what << " with " << kind_name(kind) << " at " << e.odd
                           << " (1: wrong result, 2: no diagnostic, -1: hung or crashed)";
    }
  }
}

// ---- Links and other files planted at the names a write uses ----------------

enum class Plant { link_to_victim, dangling_link, empty_dir, fifo, stale_file, full_dir };

const char *plant_name(Plant p) {
  switch (p) {
    case Plant::link_to_victim: return "a link to a file outside the root";
    case Plant::dangling_link: return "a link to nothing outside the root";
    case Plant::empty_dir: return "an empty directory";
    case Plant::fifo: return "a FIFO";
    case Plant::stale_file: return "a file left behind";
    default: return "a directory that is not empty";
  }
}

enum class Write { signcfg, setcfg, finalize, set_keyval };

const char *write_name(Write w) {
  switch (w) {
    case Write::signcfg: return "kd_signcfg";
    case Write::setcfg: return "kd_setcfg";
    case Write::finalize: return "kd_finalize_setcfg";
    default: return "kdconf_set_keyval";
  }
}

struct PlantedName {
  const char *name;  // relative to the root
  bool kept;         // a regular file stays at the name after the write (the signature itself)
  std::vector<Write> writes;
};

const PlantedName kPlantedNames[] = {
    {"sig/c.xml.sig", true, {Write::signcfg}},
    {"sig/c.xml.sig.kdconf-tmp", false, {Write::signcfg}},
    {"sig/c.xml.sig.pending", false, {Write::setcfg, Write::finalize}},
    {"sig/c.xml.sig.pending.kdconf-tmp", false, {Write::setcfg, Write::finalize}},
    {"c.xml.kdconf-tmp", false, {Write::setcfg, Write::finalize, Write::set_keyval}},
};

TEST(PlantedNames, AreReplacedOrRemovedNeverFollowed) {
  const std::string victim_text = "victim: must stay as it is\n";
  for (const PlantedName &n : kPlantedNames) {
    for (Plant p : {Plant::link_to_victim, Plant::dangling_link, Plant::empty_dir, Plant::fifo,
                    Plant::stale_file, Plant::full_dir}) {
      for (Write w : n.writes) {
        Scene scene(false);
        kdtest::TempDir outside;
        const std::string victim = outside / "victim";
        const std::string nowhere = outside / "created-through-a-link";
        write_file(victim, victim_text);
        chmod(victim.c_str(), 0600);
        if (w == Write::signcfg)
          write_file(scene.path("c.xml"), "<config><g><k>new</k></g></config>\n");
        const std::string at = scene.path(n.name);
        ::remove(at.c_str());
        switch (p) {
          case Plant::link_to_victim: ASSERT_EQ(0, symlink(victim.c_str(), at.c_str())); break;
          case Plant::dangling_link: ASSERT_EQ(0, symlink(nowhere.c_str(), at.c_str())); break;
          case Plant::empty_dir: ASSERT_EQ(0, mkdir(at.c_str(), 0777)); break;
          case Plant::fifo: ASSERT_EQ(0, mkfifo(at.c_str(), 0666)); break;
          case Plant::stale_file: write_file(at, "left behind"); break;
          case Plant::full_dir:
            ASSERT_EQ(0, mkdir(at.c_str(), 0777));
            write_file(at + "/inside", "x");
            break;
        }
        // A directory that is not empty is moved whole out of the way, to a
        // name the diagnostics give; anything else planted is removed.
        const bool moved = p == Plant::full_dir;
        int status = bounded([&] {
          kdtest::ScopedEnv debug("KDCONF_DEBUG", moved ? "1" : nullptr);
          kdtest::StdoutCapture out;
          int rc = -1;
          switch (w) {
            case Write::signcfg: rc = kd_signcfg(nullptr, "c.xml"); break;
            case Write::setcfg: rc = kd_setcfg("c.xml", "g", "k", "new", 3); break;
            case Write::finalize:
              rc = kd_prepare_setcfg("c.xml", "g", "k", "new", 3) == 0 ? kd_finalize_setcfg("c.xml")
                                                                       : -9;
              break;
            case Write::set_keyval:
              rc = kdconf_set_keyval(scene.path("c.xml").c_str(), "k", "new", 3);
              break;
          }
          if (rc != 0) return 1;
          return !moved || out.take().find(at) != std::string::npos ? 0 : 2;
        });
        const std::string where =
            std::string(write_name(w)) + " with " + plant_name(p) + " at " + n.name;
        EXPECT_EQ(0, status) << where << " (1: wrong result, 2: not named, -1: hung or crashed)";
        EXPECT_EQ(victim_text, read_file(victim)) << where;
        EXPECT_FALSE(file_exists(nowhere)) << where;
        struct stat st;
        const bool present = lstat(at.c_str(), &st) == 0;
        if (n.kept) {
          EXPECT_TRUE(present && S_ISREG(st.st_mode)) << where;
        } else {
          EXPECT_FALSE(present) << where << ": still there";
        }
        if (moved) {
          EXPECT_EQ("x", read_file(at + kdconf::kPlantedSuffix + "/inside")) << where;
        }
        if (w == Write::set_keyval) {
          char *v = kdconf_get_keyval(scene.path("c.xml").c_str(), "k");
          EXPECT_STREQ("new", v) << where;
          std::free(v);
        } else {
          char buf[16] = {0};
          EXPECT_EQ(0, kd_getcfg("c.xml", "g", "k", buf, sizeof buf - 1)) << where;
          EXPECT_STREQ("new", buf) << where;
        }
      }
    }
  }
}

TEST(PlantedNames, AConfigurationNameLinkedToNothingIsNotCreatedThrough) {
  Scene scene;
  kdtest::TempDir outside;
  const std::string nowhere = outside / "new.xml";
  ASSERT_EQ(0, symlink(nowhere.c_str(), scene.path("d.xml").c_str()));
  ASSERT_EQ(0, kd_prepare_setcfg("d.xml", "g", "k", "v", 1));
  kdtest::StdoutCapture out;
  EXPECT_EQ(-1, kd_finalize_setcfg("d.xml"));
  EXPECT_EQ("kd_finalize_setcfg: Fail to open file " + scene.path("d.xml") + "\n", out.take());
  EXPECT_FALSE(file_exists(nowhere));
  // A link to an existing file is still written through to its target.
  write_file(nowhere, "<config><g><k>old</k></g></config>\n");
  ASSERT_EQ(0, kd_signcfg(nullptr, "d.xml"));
  EXPECT_EQ(0, kd_finalize_setcfg("d.xml"));
  struct stat st;
  ASSERT_EQ(0, lstat(scene.path("d.xml").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("<?xml version=\"1.0\"?>\n<config>\n  <g>\n    <k>v</k>\n  </g>\n</config>\n",
            read_file(nowhere));
}

}  // namespace
