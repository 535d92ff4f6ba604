// Finding, parsing and holding the product-specification document: the path
// choice (override file first, then below the configuration root, never a
// cut path), retries while no document is held, the held document outliving
// changes of the file and of KD_CFG_ROOT, the fixed override location, and
// many threads making their first lookup at once.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/owners.h"
#include "kdconf.h"
#include "prodspec/prodspec.h"
#include "prodspec/prodspec_harness.h"
#include "support/test_support.h"

using kdtest::check_in_child;
using kdtest::Probe;
using kdtest::take;

namespace {

// The double slash is part of the expected text, since probes compare the path and the diagnostics
// that quote it. The string has 37 characters and so needs a 38-byte buffer, a size used in the
// override test below.
const char kOverride[] = "/data/.odm/.custom_file//prodspec.xml";

std::string num(int v) { return std::to_string(v); }

std::string path_for(const char *root, unsigned int size = 128) {
  // Filling the buffer with 'Z' makes an untouched or unterminated buffer visible: a failure must
  // read "-1 " with nothing behind it, which needs a terminator in the first byte. strnlen keeps
  // the read inside the array if there is none. The size passed in must not exceed 128, the real
  // size of buf.
  char buf[128];
  std::memset(buf, 'Z', sizeof buf);
  int rc = __kdconf_prodspec_path(buf, size, root);
  return num(rc) + " " + std::string(buf, strnlen(buf, sizeof buf));
}

std::string by_name(const char *name) {
  int a = 9, b = 9, c = 9, d = 9, type = 9;
  int rc = kdconf_card_idx_by_name(name, &a, &b, &c, &d, &type);
  return num(rc) + " " + num(a) + "." + num(b) + "." + num(c) + "." + num(d) + "/" + num(type);
}

std::string doc_with_value(const std::string &value) {
  // The value appears both as a global and as a card name, so a forward lookup and a reverse
  // search can each tell which document was read. It is inserted without escaping and must not
  // contain characters such as '<' or '&'.
  return "<prodspec><global><v>" + value +
         "</v></global>"
         "<serinfo><serial id=\"1.2.3.4\"><card type=\"1\"><name>" +
         value + "</name></card></serial></serinfo></prodspec>";
}

std::string global_v() { return take(kdconf_card_global_char("v")); }

// Every lookup, each giving its failure result and one line `message`
// (after `before`, what xml_get_doc printed) under its own label.
std::vector<Probe> all_seven_fail(const std::string &before, const std::string &message) {
  // The diagnostics start with the name of the lookup function, followed by the shared message.
  // The strings are joined while the list is built, so the probes keep no reference to the
  // arguments.
  auto out = [=](const char *label) { return before + label + ": " + message; };
  // The names and numbers asked for need not exist in a document, because these probes are meant
  // for states in which none can be obtained. Each lookup has to try again and print its own
  // lines, which shows that a failure is not remembered from one probe to the next.
  return {
      {"series", [] { return take(kdconf_series_specinfo_char("v", 1, 2, 3, 4)); }, "<null>",
       out("__kdconf_card_serid_level_char")},
      {"card", [] { return num(kdconf_card_oid(1, 2, 3, 4, 1)); }, "-1",
       out("__kdconf_card_type_level_char")},
      {"set per language", [] { return take(kdconf_card_prodinfo_lang_char(1, "en", "v")); },
       "<null>", out("__kdconf_card_prodinfo_lang_char")},
      {"section value", [] { return num(kdconf_card_global_int("v")); }, "-1",
       out("__kdconf_card_public_char")},
      {"keyed entry", [] { return take(kdconf_card_oidpre_byid("v")); }, "<null>",
       out("__kdconf_card_public_prop_char")},
      {"set", [] { return take(kdconf_card_swname(1)); }, "<null>",
       out("__kdconf_card_prodinfo_char")},
      {"reverse search", [] { return by_name("v"); }, "-1 9.9.9.9/9",
       out("__kdconf_card_idx_by_name")},
  };
}

void skip_if_machine_has_override() {
  if (kdtest::file_exists(kOverride)) GTEST_SKIP() << "this machine has its own " << kOverride;
}

TEST(DocumentPath, RootRelativeChoiceWithoutOverride) {
  skip_if_machine_has_override();
  // The part added to the root, "/prodspec/prodspec.xml", has 22 characters. With a root of 105
  // the path has 127 and just fits 128 bytes with its terminator; a root of 106 is one too many.
  const std::string r105 = "/" + std::string(104, 'r');  // gives a path of 127 characters
  const std::string r106 = "/" + std::string(105, 'r');
  // Only a null root selects /kd_cfg. An empty root counts as given and yields a path directly
  // below "/", and a trailing slash or a relative root is used as it stands, without tidying.
  EXPECT_EQ(path_for(nullptr), "0 /kd_cfg/prodspec/prodspec.xml");
  EXPECT_EQ(path_for("/tmp/x"), "0 /tmp/x/prodspec/prodspec.xml");
  EXPECT_EQ(path_for(""), "0 /prodspec/prodspec.xml");
  EXPECT_EQ(path_for("/tmp/x/"), "0 /tmp/x//prodspec/prodspec.xml");
  EXPECT_EQ(path_for("rel"), "0 rel/prodspec/prodspec.xml");
  EXPECT_EQ(path_for(r105.c_str()), "0 " + r105 + "/prodspec/prodspec.xml");
  // Never a cut path: the buffer is left empty.
  EXPECT_EQ(path_for(r106.c_str()), "-1 ");
  // "/kd_cfg" has 7 characters, so the path has 7 + 22 = 29 and needs 30 bytes. Size 29 therefore
  // fails although the text without its terminator would fit.
  EXPECT_EQ(path_for(nullptr, 29), "-1 ");
  EXPECT_EQ(path_for(nullptr, 30), "0 /kd_cfg/prodspec/prodspec.xml");
  EXPECT_EQ(__kdconf_prodspec_path(nullptr, 128, "/tmp/x"), -1);
}

TEST(DocumentAcquisition, RetriedUntilParsedThenHeld) {
  skip_if_machine_has_override();
  // The first probe expects the default location to be empty, so a document installed there would
  // change its result.
  if (kdtest::file_exists("/kd_cfg/prodspec/prodspec.xml"))
    GTEST_SKIP() << "this machine has its own /kd_cfg/prodspec/prodspec.xml";
  kdtest::TempDir tmp;
  const std::string root = tmp / "root";
  const std::string file = root + "/prodspec/prodspec.xml";
  // This root holds a valid document from the start. If a later lookup followed KD_CFG_ROOT again,
  // it would return "other root" instead of the held value.
  const std::string other = tmp / "other";
  kdtest::make_dirs(root + "/prodspec");
  kdtest::make_dirs(other + "/prodspec");
  kdtest::write_file(other + "/prodspec/prodspec.xml", doc_with_value("other root"));

  // The probes form one sequence and depend on their order: they go from no file to a broken file,
  // a good one and then changes that must go unnoticed. Once the good file has been parsed no
  // failure can be provoked any more, so new failure cases belong before that step.
  std::vector<Probe> probes = {
      {"KD_CFG_ROOT unset: below /kd_cfg",
       [] {
         ::unsetenv("KD_CFG_ROOT");
         return global_v();
       },
       "<null>",
       "xml_get_doc: access failed, docname /kd_cfg/prodspec/prodspec.xml\n"
       "__kdconf_card_public_char: xml_get_doc failed, prodpath /kd_cfg/prodspec/prodspec.xml\n"},
      {"KD_CFG_ROOT read afresh",
       [=] {
         ::setenv("KD_CFG_ROOT", root.c_str(), 1);
         return global_v();
       },
       "<null>",
       "xml_get_doc: access failed, docname " + file + "\n" +
           "__kdconf_card_public_char: xml_get_doc failed, prodpath " + file + "\n"},
  };
  // At this point the directory exists but the file does not, so each of the seven lookups must go
  // through the failed access itself and report it.
  for (Probe &p : all_seven_fail("xml_get_doc: access failed, docname " + file + "\n",
                                 "xml_get_doc failed, prodpath " + file + "\n"))
    probes.push_back(p);
  const std::vector<Probe> later = {
      {"an unparsable file is tried and not held",
       [=] {
         // The elements are left open. The file can now be accessed, so the failure moves from the
         // access check to the parser and the first diagnostic line changes with it.
         kdtest::write_file(file, "<prodspec><global>");
         return global_v();
       },
       "<null>",
       "xml_get_doc: xmlParseFile failed, docname " + file + "\n" +
           "__kdconf_card_public_char: xml_get_doc failed, prodpath " + file + "\n"},
      {"the repaired file is parsed",
       [=] {
         kdtest::write_file(file, doc_with_value("first"));
         return global_v();
       },
       "first", ""},
      {"a new file and another root are not seen",
       [=] {
         // File and root change together, so a result of "second" would point to a fresh parse of
         // the file and "other root" to a fresh reading of the variable. The reverse search for
         // "first" shows that it works on the same held document as the global lookup.
         kdtest::write_file(file, doc_with_value("second"));
         ::setenv("KD_CFG_ROOT", other.c_str(), 1);
         return global_v() + " " + by_name("first");
       },
       "first 0 1.2.3.4/1", ""},
      {"nor a root that makes no path",
       [] {
         // The root has 201 characters and the path would have 223. A lookup that still built a
         // path would print "path too long", so the empty diagnostics matter here as much as the
         // value.
         std::string long_root = "/" + std::string(200, 'r');
         ::setenv("KD_CFG_ROOT", long_root.c_str(), 1);
         return global_v();
       },
       "first", ""},
  };
  probes.insert(probes.end(), later.begin(), later.end());
  // The setup is empty because the probes set and clear KD_CFG_ROOT themselves, as part of what
  // they test.
  check_in_child([] {}, probes);
}

TEST(DocumentAcquisition, RootTooLongForAPathParsesNothing) {
  skip_if_machine_has_override();
  kdtest::TempDir tmp;
  // The document's path needs 128 bytes with its terminator, one more than
  // the path buffer holds.  Documents at that path and at the path cut to
  // 127 characters are both there; neither may be parsed.
  std::string root = tmp.path() + "/";
  // Pads the root to 106 characters, whatever the length of the temporary directory, so that the
  // path comes to 106 + 22 = 128. The directory with its slash must not be longer than 106,
  // because the subtraction is unsigned and would wrap round to a huge count.
  root += std::string(106 - root.size(), 'r');
  const std::string file = root + "/prodspec/prodspec.xml";
  kdtest::make_dirs(root + "/prodspec");
  kdtest::write_file(file, doc_with_value("long"));
  // The first 127 characters end in "prodspec.xm", a different file in the same directory. A
  // lookup that opened a shortened path would return "cut" here instead of failing.
  kdtest::write_file(file.substr(0, 127), doc_with_value("cut"));

  // The first argument is empty because no line from xml_get_doc is expected: the lookups must
  // give up before they try to open anything.
  std::vector<Probe> probes = all_seven_fail("", "path too long\n");
  // These accessors have their own answer for a failed lookup. The language still falls back to
  // "CHINESE" and 4 is still compatible with itself, but the diagnostic of the lookup underneath
  // is printed all the same.
  const std::vector<Probe> defaults = {
      {"lang default", [] { return take(kdconf_card_lang(1, 2, 3, 4, 1)); }, "CHINESE",
       "__kdconf_card_type_level_char: path too long\n"},
      {"compatibility default", [] { return num(kdconf_card_compatible(4, 4)); }, "1",
       "__kdconf_card_public_prop_char: path too long\n"},
      {"descriptor",
       [] {
         int support = 55;
         std::string name = take(kdconf_card_descriptor(1, 2, 3, 4, 1, &support));
         return name + " " + num(support);
       },
       "<null> 55", "__kdconf_card_type_level_char: path too long\n"},
  };
  probes.insert(probes.end(), defaults.begin(), defaults.end());
  check_in_child([root] { ::setenv("KD_CFG_ROOT", root.c_str(), 1); }, probes);
}

// ---- The fixed override location, in a private root ------------------------------

std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// Child side: a private mount namespace whose root is an overlay of the
// machine's root on a tmpfs (writes never reach the machine), entered with
// chroot, so that /data/.odm/.custom_file can be created.  `scratch` is an
// empty directory that holds the overlay's layers.
std::string enter_overlay_root(const std::string &scratch) {
  // The private namespace has to come first, since the mounts that follow must stay invisible to
  // the rest of the machine. The function returns an empty string on success and otherwise the
  // step that failed, with its reason.
  std::string why = kdtest::enter_private_mounts();
  if (!why.empty()) return why;
  if (::mount("kdtest", scratch.c_str(), "tmpfs", 0, "mode=0755") != 0) return errno_text("tmpfs");
  // Overlayfs requires the upper and the work directory to be on one filesystem, which holds
  // because both are created on the tmpfs just mounted.
  const std::string upper = scratch + "/upper", work = scratch + "/work",
                    merged = scratch + "/merged";
  for (const std::string &dir : {upper, work, merged}) {
    if (::mkdir(dir.c_str(), 0755) != 0) return errno_text("mkdir");
  }
  // Mount options are separated by commas, so the scratch path must not contain one.
  const std::string opts = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
  // The overlay shows the root filesystem alone, not the filesystems mounted below it. Its /proc
  // is therefore an empty directory until the real one is bound over it.
  if (::mount("overlay", merged.c_str(), "overlay", 0, opts.c_str()) != 0)
    return errno_text("overlay of /");
  // The sanitizers' runtimes read /proc; a failure here costs nothing else.
  ::mount("/proc", (merged + "/proc").c_str(), "none", MS_BIND | MS_REC, nullptr);
  // chroot does not change the working directory, so without the chdir relative paths would still
  // resolve outside the new root.
  if (::chroot(merged.c_str()) != 0 || ::chdir("/") != 0) return errno_text("chroot");
  return {};
}

void enter_overlay_or_skip(const std::string &scratch) {
  // Mounting needs privileges that a test run often lacks. That says nothing about the library, so
  // the child is skipped with the reason instead of failing.
  std::string why = enter_overlay_root(scratch);
  if (!why.empty()) kdtest::skip_child("no private root for /data (" + why + ")");
}

TEST(DocumentOverride, UsedWhateverTheRootSays) {
  kdtest::TempDir scratch;
  const std::string dir = scratch.path();
  // The files are created only after the new root has been entered, so they land in the overlay's
  // writable layer. The directory name is captured by value; scratch itself stays alive in the
  // test until the child is done.
  auto setup = [dir] {
    enter_overlay_or_skip(dir);
    kdtest::make_dirs("/data/.odm/.custom_file");
    kdtest::write_file(kOverride, doc_with_value("override"));
    kdtest::make_dirs("/kdtest-root/prodspec");
    // This second document has another value, so a lookup that wrongly preferred the root would
    // return "root".
    kdtest::write_file("/kdtest-root/prodspec/prodspec.xml", doc_with_value("root"));
  };
  const std::string long_root = "/" + std::string(200, 'r');
  // With 37 bytes the override path does not fit, but "/kdtest-root" would: 12 + 22 characters and
  // a terminator make 35. The expected -1 shows that there is no fallback to the root once an
  // override exists. The first three probes only build paths, so no document is held yet when the
  // last one makes its lookup.
  check_in_child(setup, {
                            {"path choice", [] { return path_for("/kdtest-root"); },
                             std::string("0 ") + kOverride, ""},
                            {"override needs 38 bytes", [] { return path_for("/kdtest-root", 37); },
                             "-1 ", ""},
                            {"a root too long for a path is not needed",
                             [=] {
                               ::setenv("KD_CFG_ROOT", long_root.c_str(), 1);
                               return path_for(long_root.c_str());
                             },
                             std::string("0 ") + kOverride, ""},
                            {"lookup reads the override",
                             [] {
                               ::setenv("KD_CFG_ROOT", "/kdtest-root", 1);
                               return global_v() + " " + by_name("override");
                             },
                             "override 0 1.2.3.4/1", ""},
                        });
}

TEST(DocumentOverride, ADirectoryThereFailsEveryLookup) {
  kdtest::TempDir scratch;
  const std::string dir = scratch.path();
  auto setup = [dir] {
    enter_overlay_or_skip(dir);
    // The directory satisfies the check that something exists at the override location, so the
    // path is chosen and the failure comes only from the parser.
    kdtest::make_dirs(kOverride);  // a directory where the file would be
    kdtest::make_dirs("/kdtest-root/prodspec");
    // A good document lies below the root, so a lookup that fell back to it would succeed and be
    // noticed.
    kdtest::write_file("/kdtest-root/prodspec/prodspec.xml", doc_with_value("root"));
    ::setenv("KD_CFG_ROOT", "/kdtest-root", 1);
  };
  std::vector<Probe> probes =
      all_seven_fail(std::string("xml_get_doc: xmlParseFile failed, docname ") + kOverride + "\n",
                     std::string("xml_get_doc failed, prodpath ") + kOverride + "\n");
  // Has to come last, because it ends the failing state. The directory is empty, so rmdir can
  // remove it. The next lookup chooses its path anew and reads the root's file, which shows that
  // neither the failed document nor the failed path was kept.
  probes.push_back({"without it the root's file is read",
                    [] {
                      ::rmdir(kOverride);
                      return global_v();
                    },
                    "root", ""});
  check_in_child(setup, probes);
}

// ---- First lookups racing ------------------------------------------------------------

// A document of realistic size, so that its parse takes long enough for the
// other threads to pile up behind the first.
std::string big_document(int series, int cards) {
  std::string xml = "<prodspec>\n<global><max_vlan>4094</max_vlan></global>\n<serinfo>\n";
  for (int s = 0; s < series; ++s) {
    xml += "<serial id=\"1.0.0." + num(s) + "\"><projectid>" + num(s) + "</projectid>\n";
    // Expected answers can be computed from the two indexes: card c of series s has the oid s *
    // 1000 + c, unique while there are at most 1000 cards in a series. Series 164, card 4 gives
    // 164004. The name contains both indexes, so a reverse search has exactly one match.
    for (int c = 0; c < cards; ++c) {
      char type[16];
      std::snprintf(type, sizeof type, "%x", c);  // card types are written in hexadecimal
      xml += "  <card type=\"" + std::string(type) + "\"><name>card-" + num(s) + "-" + num(c) +
             "</name><oid>" + num(s * 1000 + c) + "</oid><description>card " + num(c) +
             " of series " + num(s) + "</description></card>\n";
    }
    xml += "</serial>\n";
  }
  return xml + "</serinfo>\n</prodspec>\n";
}

// Counts the opens of one file, whoever makes them: inotify reports each.
int count_opens(int inotify_fd) {
  int opens = 0;
  // The events are read in place through a cast, so the buffer needs the alignment of
  // inotify_event.
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = read(inotify_fd, buf, sizeof buf);
    // The descriptor must be non-blocking: read then fails once the queue is empty, which ends the
    // count. On a blocking descriptor the loop would wait forever.
    if (n <= 0) return opens;
    for (ssize_t off = 0; off < n;) {
      const auto *ev = reinterpret_cast<const inotify_event *>(buf + off);
      if (ev->mask & IN_OPEN) ++opens;
      // Events vary in length: the fixed header is followed by len bytes of name, so the step has
      // to be taken from each event.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

TEST(DocumentAcquisition, ConcurrentFirstLookupsParseOnce) {
  skip_if_machine_has_override();
  constexpr int kSeries = 300, kCards = 30, kThreads = 16, kRounds = 20;
  kdtest::TempDir tmp;
  // The race needs a process that holds no document yet, since an earlier lookup would leave
  // nothing to parse. Results go back through send, in the order in which the test reads the
  // fields.
  kdtest::ChildRun run = kdtest::in_child([&] {
    std::string root = kdtest::install_document(tmp.path(), big_document(kSeries, kCards));
    std::string doc = root + "/prodspec/prodspec.xml";
    // The watch starts after the document has been written, so the opens made while creating it
    // are not counted, and before the threads exist, so none of theirs is missed.
    kdconf::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch.valid() || inotify_add_watch(watch.get(), doc.c_str(), IN_OPEN) < 0)
      kdtest::skip_child("cannot count the opens of the document");

    // Together these form a starting gate: each thread reports in and spins until go is set, so
    // the first lookups begin as close together as possible. Without it the first thread could
    // finish parsing before the last one is created.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop changes t while the threads are
      // already running.
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        for (int r = 0; r < kRounds; ++r) {
          // Spreads the threads over different series and cards. Thread 15 in round 19 gets s =
          // (555 + 209) % 300 = 164 and c = 34 % 30 = 4. The kind of lookup, (t + r) % 4, also
          // differs between neighbouring threads, so the first round mixes all four.
          int s = (t * 37 + r * 11) % kSeries, c = (t + r) % kCards;
          bool ok = false;
          switch ((t + r) % 4) {
            case 0: ok = kdconf_card_oid(1, 0, 0, s, c) == s * 1000 + c; break;
            case 1: ok = kdconf_card_projectid(1, 0, 0, s) == s; break;
            case 2: {
              int a, b, cc, d, type;
              std::string name = "card-" + num(s) + "-" + num(c);
              // The outputs are uninitialised and are filled only on success, so the comparison
              // with 0 has to stay first: && then stops before reading them after a failure.
              ok = kdconf_card_idx_by_name(name.c_str(), &a, &b, &cc, &d, &type) == 0 && a == 1 &&
                   b == 0 && cc == 0 && d == s && type == c;
              break;
            }
            default: ok = kdconf_card_global_int("max_vlan") == 4094;
          }
          if (!ok) wrong.fetch_add(1);
        }
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    // The opens may be counted only after the join, when no thread can add another one.
    for (std::thread &th : threads) th.join();
    kdtest::send(num(wrong.load()));
    kdtest::send(num(count_opens(watch.get())));
  });
  KDTEST_REQUIRE_CHILD(run);
  // Stops the test if a field is missing, because the next two lines index the vector without a
  // check of their own.
  ASSERT_EQ(run.fields.size(), 2u);
  EXPECT_EQ(run.fields[0], "0") << "lookups with a wrong answer";
  // Checking a file with access raises no IN_OPEN event, so the count stands for real opens. More
  // than 1 would mean that threads parsed the document side by side instead of waiting for the
  // first.
  EXPECT_EQ(run.fields[1], "1") << "times the document was opened for parsing";
}

}  // namespace
