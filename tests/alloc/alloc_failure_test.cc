// Every exported operation run with each of its allocations failing in turn:
// the first, the second, ... until the operation runs to its end with no
// failure.  At each step the result must be the operation's success or its
// failure result, nothing allocated during the call may be left over (the
// held product-specification document and queued edits excepted, which are
// accounted for), a failed write leaves the file and its signature byte for
// byte as they were, the queue of pending edits is in a documented state,
// and no lock or mutex is left held.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc/fail_alloc.h"
#include "foundation/owners.h"
#include "kdconf.h"
#include "prodspec/prodspec.h"
#include "store/store.h"
#include "support/batch_queue_view.h"
#include "support/test_support.h"

namespace {

using kdtest::read_file;
using kdtest::write_file;

const char kConfig[] =
    "<?xml version=\"1.0\"?>\n"
    "<config>\n"
    "  <g>\n"
    "    <k>old</k>\n"
    "    <k2>second &amp; more</k2>\n"
    "  </g>\n"
    "</config>\n";

const char kProdspec[] =
    "<?xml version=\"1.0\"?>\n"
    "<prodspec>\n"
    "  <serinfo>\n"
    "    <serial id=\"1.2.3.4\">\n"
    "      <projectid>42</projectid>\n"
    "      <card type=\"0x2b\">\n"
    "        <name>LC-<!-- read by expansion -->9</name>\n"
    "      </card>\n"
    "      <card type=\"0x1a\">\n"
    "        <name>LC-8</name>\n"
    "        <support>1</support>\n"
    "        <lang>ENGLISH</lang>\n"
    "        <oidpre>kd</oidpre>\n"
    "      </card>\n"
    "    </serial>\n"
    "  </serinfo>\n"
    "  <prodinfo>\n"
    "    <ser0 id=\"0\">\n"
    "      <swname>KDOS</swname>\n"
    "      <lang type=\"en\"><welcome>Welcome</welcome></lang>\n"
    "    </ser0>\n"
    "  </prodinfo>\n"
    "  <global><vendor>KD</vendor><max_vlan>4094</max_vlan></global>\n"
    "  <oidtree><oidpre id=\"kd\">1.3.6.1.4.1.64000</oidpre></oidtree>\n"
    "  <compatible><ser1 id=\"3\">5,6</ser1></compatible>\n"
    "</prodspec>\n";

// One configuration root for the whole process (the product-specification
// document is held by the process once parsed).
struct Root {
  kdtest::TempDir dir;
  kdtest::ScopedEnv env{"KD_CFG_ROOT", dir.path().c_str()};
  kdtest::ScopedEnv quiet{"KDCONF_DEBUG", nullptr};
  std::string cfg = dir / "a.xml";
  std::string sig = dir / "sig/a.xml.sig";
  std::string keyval = dir / "keyval.xml";
  Root() {
    kdtest::make_dirs(dir / "prodspec");
    write_file(dir / "prodspec/prodspec.xml", kProdspec);
  }
};

Root &root() {
  static Root *r = new Root;  // kept: torn down with the process
  return *r;
}

void write_signed_config(const std::string &content = kConfig) {
  write_file(root().cfg, content);
  ASSERT_EQ(0, kd_signcfg(nullptr, "a.xml"));
}

// The queued edits of a.xml as "group/key=value" texts, oldest first.
std::vector<std::string> queue_of_config() { return kdtest::queued_edits("a.xml", false); }

// Drops every queued edit of the process.
void clear_queue() { kdconf::batch_queue.clear_for_testing(); }

void drop_held_document() {
  kdconf::MutexHold hold(kdconf::prodspec_lk);
  kdconf::prodspec_forget_for_testing();
}

// No mutex of the library is held, no file's lock or turn is left in the
// lock table and no lock is left on the configuration file (an open file
// description of our own could take a write lock).
void expect_nothing_held() {
  ASSERT_EQ(0, pthread_mutex_trylock(&kdconf::prodspec_lk))
      << "a mutex of the library is still held";
  pthread_mutex_unlock(&kdconf::prodspec_lk);
  ASSERT_EQ(0u, kdconf::locked_files_for_testing()) << "a file's lock or turn is still held";
  ASSERT_TRUE(kdconf::batch_queue.unlocked_for_testing()) << "a mutex of the library is still held";
  int fd = open(root().cfg.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(0, fcntl(fd, F_OFD_GETLK, &fl));
  close(fd);
  EXPECT_EQ(F_UNLCK, fl.l_type) << "the configuration file is still locked";
}

// No temporary file of an atomic replacement is left behind.
void expect_no_temporaries() {
  for (const std::string &dir : {root().dir.path(), root().dir / "sig"}) {
    DIR *d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent *e = readdir(d)) {
      EXPECT_EQ(nullptr, std::strstr(e->d_name, ".kdconf-tmp")) << dir << "/" << e->d_name;
    }
    closedir(d);
  }
}

// A heap string result: its text ("<null>" for null), after checking that it
// is an allocation of the call and releasing it.
std::string take_result(char *s) {
  if (!s) return "<null>";
  kdtest::Paused own;
  if (kdtest::c_allocations_failable() && kdtest::armed_now()) {
    EXPECT_TRUE(kdtest::is_live(s)) << "result not from malloc";
  }
  std::string text = s;
  std::free(s);
  return text;
}

struct Step {
  long result;       // the operation's integer result (or 1 / 0 for a string)
  std::string text;  // a string result, "<null>" when null
  bool injected;     // the armed allocation failed
};

// An operation and what must hold after each run of it.
struct Scenario {
  const char *name;
  std::function<void()> setup;  // before each run, not armed
  std::function<Step()> run;    // armed
  // After each run (disarmed); leaks are checked after it.
  std::function<void(const Step &)> check;
};

// Whether the last call of the scenario's run sets kd_last_error().
bool sets_reason(const Scenario &sc) {
  static const std::set<std::string> names = {
      "GetCfg",         "ReadCfg", "ForeachCfg",   "SetCfg",    "PrepareSetCfg",
      "FinalizeSetCfg", "SignCfg", "CheckSignCfg", "GetKeyval", "SetKeyval"};
  return names.count(sc.name) != 0;
}

void PrintTo(const Scenario &sc, std::ostream *os) { *os << sc.name; }

Step as_status(long r) { return Step{r, "", false}; }
Step as_text(char *s) { return Step{s ? 1 : 0, take_result(s), false}; }

struct Files {
  std::string cfg, sig;
  static Files now() { return Files{read_file(root().cfg), read_file(root().sig)}; }
  bool operator==(const Files &o) const { return cfg == o.cfg && sig == o.sig; }
};

Files before;  // the files as the setup left them

kd_edit *edit = nullptr;  // the edit that EditCommit commits

// kConfig after EditCommit's edit (and what WriteCfg writes).
const char kEdited[] =
    "<?xml version=\"1.0\"?>\n"
    "<config>\n"
    "  <g>\n"
    "    <k>edited</k>\n"
    "  </g>\n"
    "  <h>\n"
    "    <n>new</n>\n"
    "  </h>\n"
    "</config>\n";

void expect_failure_or(const Step &s, long success, std::initializer_list<long> failures) {
  bool ok = s.result == success;
  for (long f : failures) ok = ok || s.result == f;
  EXPECT_TRUE(ok) << "result " << s.result;
  if (!s.injected) {
    EXPECT_EQ(success, s.result) << "failed with no allocation failing";
  }
}

void expect_text_or_null(const Step &s, const std::string &want) {
  if (s.text != "<null>" || !s.injected) {
    EXPECT_EQ(want, s.text);
  }
}

std::vector<Scenario> scenarios() {
  auto signed_config = [] {
    clear_queue();
    write_signed_config();
    before = Files::now();
  };
  auto unchanged_unless_success = [](const Step &s) {
    if (s.result != 0) {
      EXPECT_TRUE(Files::now() == before) << "a failed write changed the files";
    }
    EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
    expect_no_temporaries();
  };
  return {
      {"GetCfg", signed_config,
       [] {
         char buf[16];
         std::memset(buf, 'Z', sizeof buf);
         long r = kd_getcfg("a.xml", "g", "k", buf, sizeof buf);
         kdtest::Paused own;
         return Step{r, std::string(buf, sizeof buf), false};
       },
       [](const Step &s) {
         expect_failure_or(s, 0, {-1});
         std::string want =
             s.result == 0 ? std::string("old") + std::string(13, '\0') : std::string(16, 'Z');
         EXPECT_EQ(want, s.text) << "buffer";
       }},
      {"ReadCfg", signed_config,
       [] {
         char *data = nullptr;
         size_t len = 0;
         long r = kd_readcfg("a.xml", &data, &len);
         kdtest::Paused own;
         std::string text = "<null>";
         if (r == 0 && data) {
           if (kdtest::c_allocations_failable() && kdtest::armed_now()) {
             EXPECT_TRUE(kdtest::is_live(data)) << "result not from malloc";
           }
           text.assign(data, len);
           std::free(data);
         }
         return Step{r, text, false};
       },
       [](const Step &s) {
         expect_failure_or(s, 0, {-1});
         if (s.result == 0) {
           EXPECT_EQ(kConfig, s.text);
         }
       }},
      {"ForeachCfg", signed_config,
       [] {
         std::string listed;
         long r = kd_foreachcfg(
             "a.xml", nullptr,
             [](void *ctx, const char *group, unsigned group_nth, const char *key, unsigned key_nth,
                const char *value, size_t len) {
               kdtest::Paused own;
               *static_cast<std::string *>(ctx) += std::string(group) + std::to_string(group_nth) +
                                                   "." + key + std::to_string(key_nth) + "=" +
                                                   std::string(value, len) + ";";
               return 0;
             },
             &listed);
         kdtest::Paused own;
         return Step{r, listed, false};
       },
       [](const Step &s) {
         expect_failure_or(s, 0, {-1});
         // Nothing is reported unless everything was collected.
         EXPECT_EQ(s.result == 0 ? "g1.k1=old;g1.k21=second & more;" : "", s.text);
       }},
      {"SetCfg", signed_config,
       [] { return as_status(kd_setcfg("a.xml", "g", "k", "new value", 100)); },
       [=](const Step &s) {
         expect_failure_or(s, 0, {-1});
         unchanged_unless_success(s);
         char buf[32] = {0};
         ASSERT_EQ(0, kd_getcfg("a.xml", "g", "k", buf, sizeof buf - 1));
         EXPECT_STREQ(s.result == 0 ? "new value" : "old", buf);
       }},
      {"PrepareSetCfg",
       [] {
         clear_queue();
         ASSERT_EQ(0, kd_prepare_setcfg("a.xml", "g", "k", "first", 5));
       },
       [] { return as_status(kd_prepare_setcfg("a.xml", "g", "k2", "queued", 6)); },
       [](const Step &s) {
         expect_failure_or(s, 0, {-1});
         std::vector<std::string> want = {"g/k=first"};
         if (s.result == 0) want.push_back("g/k2=queued");
         EXPECT_EQ(want, queue_of_config());
         if (s.result == 0 && kdtest::c_allocations_failable()) {
           // The new item and its value copy now belong to the queue.
           EXPECT_EQ(2u, kdtest::live_allocations());
           for (const auto &slot : kdconf::batch_queue.snapshot_for_testing()) {
             if (slot.name != "a.xml" || slot.edits.empty()) continue;
             kdtest::forget(slot.edits.back().value_copy);
             kdtest::forget(slot.edits.back().record);
           }
         }
       }},
      {"FinalizeSetCfg",
       [=] {
         signed_config();
         ASSERT_EQ(0, kd_prepare_setcfg("a.xml", "g", "k", "v1", 2));
         ASSERT_EQ(0, kd_prepare_setcfg("a.xml", "g", "k2", "v2", 2));
         ASSERT_EQ(0, kd_prepare_setcfg("a.xml", "g", "k", "v3", 2));
       },
       [] { return as_status(kd_finalize_setcfg("a.xml")); },
       [=](const Step &s) {
         expect_failure_or(s, 0, {-1});
         unchanged_unless_success(s);
         std::vector<std::string> queued = queue_of_config();
         const std::vector<std::string> all = {"g/k=v1", "g/k2=v2", "g/k=v3"};
         if (s.result == 0) {
           EXPECT_TRUE(queued.empty());
           char buf[8] = {0};
           ASSERT_EQ(0, kd_getcfg("a.xml", "g", "k", buf, sizeof buf - 1));
           EXPECT_STREQ("v3", buf);
         } else {
           // The edits that failed to apply and those behind them stay.
           ASSERT_FALSE(queued.empty());
           ASSERT_LE(queued.size(), all.size());
           EXPECT_EQ(
               std::vector<std::string>(all.end() - static_cast<long>(queued.size()), all.end()),
               queued);
         }
       }},
      {"EditCommit",
       [=] {
         signed_config();
         kd_edit_free(edit);
         edit = kd_edit_begin("a.xml");
         ASSERT_NE(nullptr, edit);
         ASSERT_EQ(0, kd_edit_set(edit, "g", "k", "edited", 100));
         ASSERT_EQ(0, kd_edit_delete(edit, "g", "k2"));
         ASSERT_EQ(0, kd_edit_set(edit, "h", "n", "new", 100));
       },
       [] { return as_status(kd_edit_commit(edit)); },
       [=](const Step &s) {
         expect_failure_or(s, 0, {-1});
         unchanged_unless_success(s);
         // A failed commit keeps the edit whole: committed again, it gives
         // what the first would have given.
         if (s.result != 0) {
           ASSERT_EQ(0, kd_edit_commit(edit));
         }
         EXPECT_EQ(kEdited, read_file(root().cfg));
         EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
       }},
      {"EditRecords", nullptr,
       [] {
         kd_edit *e = kd_edit_begin("a.xml");
         if (!e) return as_status(-1);
         long rc = kd_edit_set(e, "group-with-a-long-name", "key-with-a-long-name",
                               "a value long enough to be allocated", 100);
         if (rc == 0) rc = kd_edit_delete(e, "another-group-with-a-long-name", nullptr);
         kd_edit_free(e);
         return as_status(rc);
       },
       [](const Step &s) { expect_failure_or(s, 0, {-1}); }},
      {"WriteCfg", signed_config,
       [] { return as_status(kd_writecfg("a.xml", kEdited, sizeof kEdited - 1, 0)); },
       [=](const Step &s) {
         expect_failure_or(s, 0, {-1});
         unchanged_unless_success(s);
         EXPECT_EQ(s.result == 0 ? kEdited : kConfig, read_file(root().cfg));
       }},
      {"WriteCfgCreates",
       [] {
         unlink((root().dir / "sub/b.xml").c_str());
         unlink((root().dir / "sig/sub_b.xml.sig").c_str());
       },
       [] {
         return as_status(kd_writecfg("sub/b.xml", kEdited, sizeof kEdited - 1, KD_WRITE_EXCL));
       },
       [](const Step &s) {
         expect_failure_or(s, 0, {-1});
         EXPECT_EQ(s.result == 0, kdtest::file_exists(root().dir / "sub/b.xml"));
         if (s.result == 0) {
           EXPECT_EQ(kEdited, read_file(root().dir / "sub/b.xml"));
           EXPECT_EQ(1, kd_check_signcfg(nullptr, "sub/b.xml"));
         }
         expect_no_temporaries();
       }},
      {"RemoveCfg", signed_config, [] { return as_status(kd_removecfg("a.xml")); },
       [](const Step &s) {
         expect_failure_or(s, 0, {-1});
         if (s.result == 0) {
           EXPECT_FALSE(kdtest::file_exists(root().cfg));
           EXPECT_FALSE(kdtest::file_exists(root().sig));
         } else {
           EXPECT_TRUE(Files::now() == before) << "a failed removal changed the files";
         }
       }},
      {"DiscardSetCfg",
       [] {
         clear_queue();
         ASSERT_EQ(0, kd_prepare_setcfg("a.xml", "g", "k", "first", 5));
         ASSERT_EQ(0, kd_prepare_setcfg("a.xml", "g", "k2", "second", 6));
       },
       [] { return as_status(kd_discard_setcfg("a.xml")); },
       [](const Step &s) {
         expect_failure_or(s, 0, {-1});
         const std::vector<std::string> all = {"g/k=first", "g/k2=second"};
         EXPECT_EQ(s.result == 0 ? std::vector<std::string>() : all, queue_of_config());
       }},
      {"SignCfg",
       [] {
         write_signed_config();
         write_file(root().cfg, std::string(kConfig) + "<!-- changed -->\n");
         before = Files::now();
       },
       [] { return as_status(kd_signcfg(nullptr, "a.xml")); },
       [](const Step &s) {
         expect_failure_or(s, 0, {-1});
         if (s.result != 0) {
           EXPECT_TRUE(Files::now() == before) << "a failed signing changed the signature";
         }
         EXPECT_EQ(s.result == 0 ? 1 : 0, kd_check_signcfg(nullptr, "a.xml"));
         expect_no_temporaries();
       }},
      {"CheckSignCfg", signed_config, [] { return as_status(kd_check_signcfg(nullptr, "a.xml")); },
       [](const Step &s) { expect_failure_or(s, 1, {0}); }},
      {"GetKeyval", [] { write_file(root().keyval, kConfig); },
       [] { return as_text(kdconf_get_keyval(root().keyval.c_str(), "k2")); },
       [](const Step &s) { expect_text_or_null(s, "second & more"); }},
      {"SetKeyval", [] { write_file(root().keyval, kConfig); },
       [] { return as_status(kdconf_set_keyval(root().keyval.c_str(), "k2", "x &lt; y", 100)); },
       [](const Step &s) {
         expect_failure_or(s, 0, {-1});
         if (s.result != 0) {
           EXPECT_EQ(kConfig, read_file(root().keyval)) << "a failed write changed the file";
         }
         expect_no_temporaries();
         char *v = kdconf_get_keyval(root().keyval.c_str(), "k2");
         ASSERT_NE(nullptr, v);
         EXPECT_STREQ(s.result == 0 ? "x < y" : "second & more", v);
         std::free(v);
       }},
      {"XmlGetDocAndNodeset", [] { write_file(root().keyval, kConfig); },
       [] {
         xmlDocPtr doc = xml_get_doc(root().keyval.c_str());
         if (!doc) return Step{-1, "", false};
         xmlXPathObjectPtr set = xml_get_nodeset(doc, BAD_CAST "//k");
         long r = set && set->nodesetval->nodeNr == 1 ? 0 : -1;
         xmlXPathFreeObject(set);
         xmlFreeDoc(doc);
         return as_status(r);
       },
       [](const Step &s) { expect_failure_or(s, 0, {-1}); }},
      // Lookups on the held document.
      {"CardDescriptor", nullptr,
       [] {
         int support = -5;
         char *name = kdconf_card_descriptor(1, 2, 3, 4, 0x1a, &support);
         Step s = as_text(name);
         kdtest::Paused own;
         if (s.result == 1) s.text += "/" + std::to_string(support);
         return s;
       },
       [](const Step &s) {
         // The support value is a second lookup; when it cannot be copied it
         // reads as absent, so the name comes with support 0.
         if (s.injected && s.text == "LC-8/0") return;
         expect_text_or_null(s, "LC-8/1");
       }},
      {"ProdinfoLang", nullptr,
       [] { return as_text(kdconf_card_prodinfo_lang_char(0, "en", "welcome")); },
       [](const Step &s) { expect_text_or_null(s, "Welcome"); }},
      {"CardLang", nullptr, [] { return as_text(kdconf_card_lang(1, 2, 3, 4, 0x1a)); },
       [](const Step &s) {
         // A copy that cannot be made is null; the default is a copy too.
         if (s.text != "<null>") {
           EXPECT_TRUE(s.text == "ENGLISH" || (s.injected && s.text == "CHINESE")) << s.text;
         }
         if (!s.injected) {
           EXPECT_EQ("ENGLISH", s.text);
         }
       }},
      {"CardOidpre", nullptr, [] { return as_text(kdconf_card_oidpre(1, 2, 3, 4, 0x1a)); },
       [](const Step &s) { expect_text_or_null(s, "1.3.6.1.4.1.64000"); }},
      {"CardCompatible", nullptr, [] { return as_status(kdconf_card_compatible(3, 6)); },
       [](const Step &s) { expect_failure_or(s, 1, {0}); }},
      {"CardIdxByName", nullptr,
       [] {
         int v[5] = {0, 0, 0, 0, 0};
         long r = kdconf_card_idx_by_name("LC-8", &v[0], &v[1], &v[2], &v[3], &v[4]);
         Step s = as_status(r);
         kdtest::Paused own;
         if (r == 0) {
           for (int x : v) s.text += std::to_string(x) + ".";
           EXPECT_EQ("1.2.3.4.26.", s.text);
         }
         return s;
       },
       [](const Step &s) { expect_failure_or(s, 0, {-1}); }},
      // The first lookup parses the document and holds it: that parse too,
      // with the document dropped before every run.
      {"FirstLookupParsesTheDocument", drop_held_document,
       [] { return as_text(kdconf_card_global_char("vendor")); },
       [](const Step &s) {
         expect_text_or_null(s, "KD");
         bool held = false;
         {
           kdconf::MutexHold hold(kdconf::prodspec_lk);
           held = kdconf::prodspec_doc != nullptr;
         }
         if (held) {
           // Whatever a failure while the index was built left of it (no
           // index, or a table that stops early), every keyed search of the
           // held document still finds what the walk finds.
           for (auto [name, want] : {std::pair<const char *, const char *>{"LC-8", "0 1.2.3.4/26"},
                                     {"LC-9", "0 1.2.3.4/43"}}) {
             int v[5] = {0, 0, 0, 0, 0};
             int r = kdconf_card_idx_by_name(name, &v[0], &v[1], &v[2], &v[3], &v[4]);
             EXPECT_EQ(want, std::to_string(r) + " " + std::to_string(v[0]) + "." +
                                 std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                                 std::to_string(v[3]) + "/" + std::to_string(v[4]));
           }
           EXPECT_EQ("LC-9", as_text(kdconf_card_type_level_char(1, 2, 3, 4, 0x2b, "name")).text);
           EXPECT_EQ("1.3.6.1.4.1.64000", as_text(kdconf_card_oidpre_byid("kd")).text);
           EXPECT_EQ("KDOS", as_text(kdconf_card_swname(0)).text);
         }
         kdconf::MutexHold hold(kdconf::prodspec_lk);
         if (s.result == 1) {
           ASSERT_NE(nullptr, kdconf::prodspec_doc);
         } else if (s.injected && kdconf::prodspec_doc) {
           // The parse succeeded and a later copy failed: held all the same.
           SUCCEED();
         }
         // The held document and its index are what outlives the call:
         // freeing them must account for everything left.
         kdconf::prodspec_forget_for_testing();
       }},
  };
}

void discard_xml_error(void *, const char *, ...) {}

class AllocFailure : public ::testing::TestWithParam<Scenario> {};

TEST_P(AllocFailure, EveryAllocationFailingInTurn) {
  const Scenario &sc = GetParam();
  root();
  xmlSetGenericErrorFunc(nullptr, discard_xml_error);
  // libxml2 2.9's xmlXPathEval reads and writes freed memory when one of
  // its allocations fails (valgrind shows it inside xmlXPathEval), so the
  // allocations of the XPath evaluation are not failed; everything around
  // it is.
  kdtest::never_fail_under("xml_get_nodeset");
  // Once without failures, so that what the process sets up on first use
  // (the lock table, stdio buffers, libxml2's globals, the held document) is
  // not taken for the operation's.
  if (sc.setup) sc.setup();
  ASSERT_FALSE(HasFatalFailure());
  sc.run();
  long n = 1;
  for (;; ++n) {
    if (sc.setup) sc.setup();
    ASSERT_FALSE(HasFatalFailure());
    Step step;
    int reason;
    {
      kdtest::Armed armed(n);
      step = sc.run();
      reason = kd_last_error();
      armed.finish();
    }
    step.injected = kdtest::failure_injected();
    // A store, signature or key-access call that failed for want of memory
    // says so.
    if (sets_reason(sc) && step.injected && reason != KD_OK) {
      EXPECT_EQ(KD_ENOMEM, reason) << "allocation " << n << ": " << kd_strerror(reason);
    }
    // libxml2 reads files through liblzma's decoder, and when an allocation
    // fails while it sets that decoder up, libxml2 does not end the decoder:
    // its state stays allocated.  That is libxml2's own leak, below
    // xmlParseFile.
    if (step.injected) kdtest::forget_made_in("liblzma.so");
    // xmlStringGetNodeList (inside xmlNodeSetContent) drops a copied piece
    // of the value without freeing it when a later allocation fails.
    if (kdtest::failure_made_under("xmlStringGetNodeList"))
      kdtest::forget_made_under("xmlStringGetNodeList");
    // libxml2 keeps a copy of its last error (an out-of-memory report
    // included) until the next one; that is libxml2's state, not the call's.
    xmlResetLastError();
    SCOPED_TRACE("allocation " + std::to_string(n) + (step.injected ? " failed" : " not reached"));
    sc.check(step);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(0u, kdtest::live_allocations())
        << kdtest::live_bytes() << " bytes allocated during the call are left over";
    if (kdtest::live_allocations() != 0) kdtest::report_live();
    expect_nothing_held();
    if (HasFailure() || !step.injected) break;
  }
  if (!HasFailure()) {
    RecordProperty("allocations", static_cast<int>(n - 1));
    std::printf("%s: %ld allocations, each failed in turn\n", sc.name, n - 1);
  }
  clear_queue();
}

INSTANTIATE_TEST_SUITE_P(Operations, AllocFailure, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &param) {
                           return std::string(param.param.name);
                         });

}  // namespace
