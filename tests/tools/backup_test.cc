// kdconf export, import, diff and watch, run as processes against copies of
// the example device root: round trips of the whole root, refusals that
// leave the root as it was, and the reports of watch next to writers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "kdconf.h"
#include "support/child.h"
#include "support/test_support.h"
#include "support/tool_run.h"

namespace {

using kdtest::lines_of;
using kdtest::read_file;
using kdtest::write_file;
namespace fs = std::filesystem;

using kdtest::Outcome;

std::string md2_hex(const std::string &bytes) {
  MD2_Context ctx;
  MD2_Init(&ctx);
  MD2_Update(&ctx, reinterpret_cast<const unsigned char *>(bytes.data()),
             static_cast<unsigned long>(bytes.size()));
  unsigned char d[16];
  MD2_Final(d, &ctx);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// Export documents taken apart and changed with json-c.
struct JsonRelease {
  void operator()(json_object *o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonRelease>;

json_object *member(json_object *o, const std::string &name) {
  return json_object_object_get(o, name.c_str());
}
json_object *file_of(json_object *doc, const std::string &name) {
  return member(member(doc, "files"), name);
}
std::string text_of(json_object *o, const std::string &name) {
  json_object *v = member(o, name);
  return std::string(json_object_get_string(v),
                     static_cast<std::size_t>(json_object_get_string_len(v)));
}
void set_text(json_object *o, const std::string &name, const std::string &value) {
  json_object_object_add(o, name.c_str(),
                         json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}
// File `to` of the document as a copy of file `from`.
void copy_file(json_object *doc, const std::string &from, const std::string &to) {
  json_object *copy = nullptr;
  json_object_deep_copy(file_of(doc, from), &copy, nullptr);
  json_object_object_add(member(doc, "files"), to.c_str(), copy);
}
Json copy_of(json_object *doc) {
  json_object *copy = nullptr;
  json_object_deep_copy(doc, &copy, nullptr);
  return Json(copy);
}
std::string dump(json_object *doc) {
  return json_object_to_json_string_ext(doc,
                                        JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Every file below `dir` (signatures included) with its bytes.
std::map<std::string, std::string> snapshot(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (const auto &e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_file(e.path());
  return files;
}

class BackupTest : public kdtest::ExampleRootTest {
 protected:
  // argv of the tool with --root `root` and `args`.
  std::vector<std::string> tool_argv(const std::string &root,
                                     const std::vector<std::string> &args) {
    std::vector<std::string> with_root = {"--root", root};
    with_root.insert(with_root.end(), args.begin(), args.end());
    return kdtest::tool_argv(with_root);
  }

  // Starts `argv` with standard input from `in`, standard output and error
  // to the descriptors given (-1: a file in the scratch directory).
  pid_t start(const std::vector<std::string> &argv, const std::string &in, int out_fd,
              const std::string &out, const std::string &err) {
    return kdtest::spawn(argv, kdtest::environment_without_root(), in, out_fd, out, err);
  }

  Outcome run_on(const std::string &root, const std::vector<std::string> &args,
                 const std::string &input = "") {
    return kdtest::run_program(tool_argv(root, args), kdtest::environment_without_root(), input,
                               tmp_.path());
  }
  Outcome kd(const std::vector<std::string> &args, const std::string &input = "") {
    return run_on(root_, args, input);
  }

 public:
  // Writes and signs configuration file `name` below `root`.
  void put_signed(const std::string &root, const std::string &name, const std::string &bytes) {
    kdtest::make_dirs(fs::path(root + "/" + name).parent_path().string());
    write_file(root + "/" + name, bytes);
    ASSERT_EQ(kd_signcfg(root.c_str(), name.c_str()), 0) << name;
  }
};

// The export document without what changes from one export to the next:
// the time of the export and each file's state and modification time.
std::string without_states_and_times(std::string doc) {
  std::string out;
  for (const std::string &line : lines_of(doc)) {
    if (line.find("\"exported\": ") != std::string::npos ||
        line.find("\"state\": ") != std::string::npos ||
        line.find("\"modified\": ") != std::string::npos)
      continue;
    out += line;
  }
  // A field left out may leave a comma before a closing brace.
  for (std::size_t at; (at = out.find(",\n    }")) != std::string::npos;) out.erase(at, 1);
  return out;
}

// ---- export and diff ------------------------------------------------------------

TEST_F(BackupTest, ExportCarriesEveryFileWithItsBytesDigestAndState) {
  // A Latin-1 file is exported in base64, its bytes untouched.
  put_signed(root_, "legacy/latin1.xml",
             "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<c><g><k>caf\xe9</k></g></c>\n");
  Outcome r = kd({"export"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char *name :
       {"\"system.xml\"", "\"network/vlan.xml\"", "\"services/snmp.xml\"", "\"legacy/latin1.xml\""})
    EXPECT_NE(r.out.find(name), std::string::npos) << name;
  EXPECT_EQ(r.out.find("prodspec"), std::string::npos);
  EXPECT_NE(r.out.find("\"format\": \"kdconf-export\""), std::string::npos);
  EXPECT_NE(r.out.find("\"version\": 1"), std::string::npos);
  EXPECT_NE(r.out.find("\"content_base64\": \"PD94bWwg"), std::string::npos) << r.out;
  // The digest is that of the file's bytes, as md2sum gives it.
  Outcome sum = kd({"md2sum", root_ + "/system.xml"});
  const std::string hex = sum.out.substr(0, 32);
  EXPECT_NE(r.out.find("\"md2\": \"" + hex + "\""), std::string::npos) << hex;

  // Only the named files.
  r = kd({"export", "system.xml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("vlan"), std::string::npos);
}

TEST_F(BackupTest, ExportRefusesAFileThatDoesNotVerifyUnlessAskedAndMarksIt) {
  write_file(root_ + "/services/ntp.xml", read_file(root_ + "/services/ntp.xml") + "<!-- x -->");
  Outcome r = kd({"export"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("services/ntp.xml"), std::string::npos) << r.err;

  r = kd({"export", "--include-invalid"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t at = r.out.find("\"services/ntp.xml\"");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(r.out.find("\"state\": \"mismatch\"", at), std::string::npos);
  EXPECT_EQ(r.out.find("\"state\": \"mismatch\""), r.out.find("\"state\": \"mismatch\"", at));
}

TEST_F(BackupTest, ExportRefusesAFileThatIsNoDocumentAndRecordsModesAndOwners) {
  // Signed, so it verifies, but import would refuse it: no backup carries it
  // silently.
  put_signed(root_, "broken.xml", "<c><g><k>v</g></c>\n");
  Outcome r = kd({"export"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("broken.xml: it is not a well-formed document"), std::string::npos) << r.err;
  r = kd({"export", "--include-invalid", "broken.xml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"state\": \"malformed\""), std::string::npos) << r.out;

  ASSERT_EQ(chmod((root_ + "/services/snmp.xml").c_str(), 0600), 0);
  r = kd({"export", "services/snmp.xml"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json doc(json_tokener_parse(r.out.c_str()));
  json_object *f = file_of(doc.get(), "services/snmp.xml");
  EXPECT_EQ(text_of(f, "mode"), "0600");
  EXPECT_EQ(json_object_get_int64(member(f, "owner")), static_cast<int64_t>(getuid()));
  EXPECT_EQ(json_object_get_int64(member(f, "group")), static_cast<int64_t>(getgid()));

  // The mode comes back, the owner where this user may give it.
  const std::string empty = tmp_ / "empty";
  kdtest::make_dirs(empty);
  ASSERT_EQ(run_on(empty, {"import", "-"}, r.out).status, 0);
  struct stat st;
  ASSERT_EQ(stat((empty + "/services/snmp.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An existing file whose mode alone differs is written anew with it.
  ASSERT_EQ(chmod((empty + "/services/snmp.xml").c_str(), 0644), 0);
  ASSERT_EQ(run_on(empty, {"import", "-"}, r.out).status, 0);
  ASSERT_EQ(stat((empty + "/services/snmp.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(run_on(empty, {"verify"}).status, 0);
}

// An import writes every file or none: a file it cannot lock fails it with
// nothing written, and a file changed from the digest it was given fails it
// with a status of its own.
TEST_F(BackupTest, ImportIsOneTransactionAgainstTheDigestsItExpects) {
  Outcome r = kd({"export"});
  ASSERT_EQ(r.status, 0);
  const std::string backup = r.out;
  ASSERT_EQ(kd({"set", "system.xml", "system", "hostname", "changed"}).status, 0);
  ASSERT_EQ(kd({"set", "network/vlan.xml", "voice", "name", "changed"}).status, 0);
  const auto before = snapshot(root_);
  {
    kdtest::HeldElsewhere held(root_ + "/system.xml", F_RDLCK);
    ASSERT_TRUE(held.held());
    r = kd({"--wait", "0", "import", "-"}, backup);
    EXPECT_EQ(r.status, 5) << r.err;
  }
  // network/vlan.xml was not written either.
  EXPECT_EQ(read_file(root_ + "/network/vlan.xml"), before.at("network/vlan.xml"));
  for (const auto &[n, b] : snapshot(root_)) EXPECT_TRUE(before.count(n) && before.at(n) == b) << n;

  r = kd({"export", "system.xml"});
  ASSERT_EQ(r.status, 0);
  const std::string one = r.out;
  const std::string wrong(32, '0');
  r = kd({"import", "--if-md2", wrong, "-"}, one);
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_NE(r.err.find("system.xml changed"), std::string::npos) << r.err;
  EXPECT_EQ(snapshot(root_), before);
  const std::string now = md2_hex(read_file(root_ + "/system.xml"));
  EXPECT_EQ(kd({"import", "--if-md2", now, "-"}, one).status, 0);
  EXPECT_EQ(kd({"import", "--if-md2", now, "-"}, backup).status, 2);  // one file only

  r = kd({"import", "-"}, backup);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kd({"get", "network/vlan.xml", "voice", "name"}).out, "voice\n");
  EXPECT_EQ(kd({"verify"}).status, 0);
}

// import --confirm: kept by kdconf confirm; otherwise the process the tool
// leaves brings every file back at the deadline, and kdconf rollback does
// at once.  While it waits, the files are held (exit status 5).
TEST_F(BackupTest, ImportWithConfirmComesUndoneUnlessConfirmed) {
  Outcome r = kd({"export"});
  ASSERT_EQ(r.status, 0);
  const std::string backup = r.out;
  ASSERT_EQ(kd({"set", "system.xml", "system", "hostname", "changed"}).status, 0);
  const auto before = snapshot(root_);

  r = kd({"import", "--confirm", "60", "-"}, backup);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kd({"get", "system.xml", "system", "hostname"}).out, "edge-gw-01\n");
  EXPECT_EQ(kd({"--wait", "0", "set", "system.xml", "system", "hostname", "x"}).status, 5);
  r = kd({"rollback"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(snapshot(root_), before);
  EXPECT_EQ(kd({"rollback"}).status, 3);

  ASSERT_EQ(kd({"import", "--confirm", "60", "-"}, backup).status, 0);
  EXPECT_EQ(kd({"confirm"}).status, 0);
  EXPECT_EQ(kd({"set", "system.xml", "system", "hostname", "changed"}).status, 0);

  // Nobody confirms: the waiter rolls it back once the deadline has passed
  // (a deadline that a loaded machine does not pass before the next look).
  ASSERT_EQ(kd({"import", "--confirm", "5", "-"}, backup).status, 0);
  EXPECT_EQ(kd({"get", "system.xml", "system", "hostname"}).out, "edge-gw-01\n");
  for (int i = 0; i < 400 && kd({"get", "system.xml", "system", "hostname"}).out != "changed\n";
       ++i)
    usleep(50000);
  EXPECT_EQ(kd({"get", "system.xml", "system", "hostname"}).out, "changed\n");
  EXPECT_EQ(kd({"verify"}).status, 0);
  EXPECT_EQ(kd({"import", "--confirm", "0", "-"}, backup).status, 2);
}

TEST_F(BackupTest, DiffComparesEntryByEntry) {
  put_signed(root_, "a.xml",
             "<c>\n  <!-- layout and comments do not count -->\n  <g><k>one</k><k>two</k></g>\n"
             "  <h><v>it's</v></h>\n</c>\n");
  put_signed(root_, "b.xml",
             "<c><g><k>one</k><k>2</k></g><h><v>it's</v></h><new><x>y\nz</x></new></c>");
  put_signed(root_, "c.xml", "<c><g><k>one</k><k>two</k></g><h><v>it's</v></h></c>");
  Outcome r = kd({"diff", "a.xml", "b.xml"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "-g.k[2]='two'\n+g.k[2]='2'\n+new.x=$'y\\nz'\n");
  r = kd({"diff", "a.xml", "c.xml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // A file that does not verify is not compared.
  write_file(root_ + "/c.xml", "<c/>");
  r = kd({"diff", "a.xml", "c.xml"});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.err.find("c.xml"), std::string::npos);
  r = kd({"diff", "a.xml"});
  EXPECT_EQ(r.status, 2);
}

TEST_F(BackupTest, DiffWithAnExportNamesWhatDiffers) {
  const std::string backup = tmp_ / "backup.json";
  Outcome r = kd({"export"});
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(backup, r.out);
  r = kd({"diff", "--export", backup});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");

  ASSERT_EQ(kd({"set", "system.xml", "system", "hostname", "changed"}).status, 0);
  put_signed(root_, "extra.xml", "<c/>");
  fs::remove(root_ + "/services/ntp.xml");
  r = kd({"diff", "--export", backup});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "extra\textra.xml\n"
            "absent\tservices/ntp.xml\n"
            "differs\tsystem.xml\n-system.hostname='changed'\n+system.hostname='edge-gw-01'\n");
  r = kd({"diff", "--export", backup, "network/vlan.xml"});
  EXPECT_EQ(r.status, 0) << r.out;
}

// ---- import ---------------------------------------------------------------------

// Files that hold what a round trip must carry unchanged: comments and a
// processing instruction, CDATA, declared entities and character
// references, a Latin-1 encoding, values with line feeds and blanks.
void add_hard_files(BackupTest &t, const std::string &root) {
  t.put_signed(root, "hard/comments.xml",
               "<?xml version=\"1.0\"?>\n<!-- device notes -->\n<?app keep?>\n<c>\n"
               "  <g><!-- inside --><k>v</k></g>\n</c>\n");
  t.put_signed(root, "hard/cdata.xml", "<c><g><k><![CDATA[<not> & markup]]></k></g></c>\n");
  t.put_signed(
      root, "hard/entities.xml",
      "<!DOCTYPE c [<!ENTITY site \"Hall C\">]>\n<c><g><k>&site; &#233; &amp;</k></g></c>\n");
  t.put_signed(
      root, "hard/latin1.xml",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<c><g><k>caf\xe9 \xfc</k></g></c>\n");
  t.put_signed(root, "hard/lines.xml",
               "<c><g><motd>  Rack 4\nsystem hostname pwned\n</motd><q>it's \"x\"</q></g></c>\n");
}

TEST_F(BackupTest, ExportImportIntoAnEmptyRootAndExportAgainGivesTheSameDocument) {
  add_hard_files(*this, root_);
  Outcome first = kd({"export"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string empty = tmp_ / "empty";
  kdtest::make_dirs(empty);
  Outcome r = run_on(empty, {"import", "-"}, first.out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  Outcome second = run_on(empty, {"export"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(without_states_and_times(second.out), without_states_and_times(first.out));
  // Every file has its bytes and is signed.
  std::map<std::string, std::string> a = snapshot(root_), b = snapshot(empty);
  for (const auto &[name, bytes] : b) {
    if (name.rfind("sig/", 0) == 0) continue;
    EXPECT_EQ(bytes, a[name]) << name;
  }
  EXPECT_EQ(b.size(), a.size() - 1);  // all but prodspec/prodspec.xml
  Outcome v = run_on(empty, {"verify"});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_EQ(run_on(empty, {"get", "hard/lines.xml", "g", "motd"}).out,
            "  Rack 4\nsystem hostname pwned\n\n");
}

TEST_F(BackupTest, ImportWritesOnlyWhatDiffersAndPrunesOnlyWhenAsked) {
  const std::string backup = tmp_ / "backup.json";
  Outcome r = kd({"export"});
  ASSERT_EQ(r.status, 0);
  write_file(backup, r.out);
  ASSERT_EQ(kd({"set", "system.xml", "system", "hostname", "changed"}).status, 0);
  fs::remove(root_ + "/services/ntp.xml");
  put_signed(root_, "extra.xml", "<c><g><k>v</k></g></c>");
  struct stat vlan_before, vlan_after;
  ASSERT_EQ(stat((root_ + "/network/vlan.xml").c_str(), &vlan_before), 0);
  const auto before = snapshot(root_);

  r = kd({"import", "--dry-run", "--prune", backup});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "unchanged\tnetwork/interfaces.xml\n"
            "unchanged\tnetwork/vlan.xml\n"
            "create\tservices/ntp.xml\n"
            "unchanged\tservices/snmp.xml\n"
            "replace\tsystem.xml\n-system.hostname='changed'\n+system.hostname='edge-gw-01'\n"
            "remove\textra.xml\n");
  EXPECT_EQ(snapshot(root_), before);  // the dry run wrote nothing

  r = kd({"import", backup});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kd({"get", "system.xml", "system", "hostname"}).out, "edge-gw-01\n");
  EXPECT_EQ(read_file(root_ + "/services/ntp.xml"),
            read_file(std::string(KDCONF_EXAMPLES) + "/services/ntp.xml"));
  EXPECT_TRUE(kdtest::file_exists(root_ + "/extra.xml"));  // left without --prune
  ASSERT_EQ(stat((root_ + "/network/vlan.xml").c_str(), &vlan_after), 0);
  EXPECT_EQ(vlan_after.st_ino, vlan_before.st_ino);  // an identical file is not rewritten
  EXPECT_EQ(vlan_after.st_mtim.tv_nsec, vlan_before.st_mtim.tv_nsec);

  r = kd({"import", "--prune", backup});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(kdtest::file_exists(root_ + "/extra.xml"));
  EXPECT_FALSE(kdtest::file_exists(root_ + "/sig/extra.xml.sig"));
  EXPECT_EQ(kd({"verify"}).status, 0);
}

TEST_F(BackupTest, ADocumentWithAnyFaultIsRefusedWholeAndTheRootStaysAsItWas) {
  add_hard_files(*this, root_);
  Outcome r = kd({"export"});
  ASSERT_EQ(r.status, 0);
  const Json good(json_tokener_parse(r.out.c_str()));
  ASSERT_TRUE(good);
  // The device has changed since, so that importing would write.
  ASSERT_EQ(kd({"set", "system.xml", "system", "hostname", "changed"}).status, 0);
  const auto before = snapshot(root_);

  using Change = void (*)(json_object *);
  struct Case {
    const char *what;
    Change change;
    const char *why;  // words of the refusal
  } cases[] = {
      {"a flipped byte in one file's content",
       [](json_object *d) {
         std::string c = text_of(file_of(d, "services/ntp.xml"), "content");
         c[c.size() / 2] ^= 1;
         set_text(file_of(d, "services/ntp.xml"), "content", c);
       },
       "does not match its MD2 digest"},
      {"a changed value that keeps the document well-formed",
       [](json_object *d) {
         std::string c = text_of(file_of(d, "services/ntp.xml"), "content");
         const std::size_t close = c.find("</");
         ASSERT_NE(close, std::string::npos);
         c.insert(close, "x");
         set_text(file_of(d, "services/ntp.xml"), "content", c);
       },
       "does not match its MD2 digest"},
      {"a wrong digest of a file the device holds as it is",
       [](json_object *d) {
         set_text(file_of(d, "network/vlan.xml"), "md2", std::string(32, '0'));
       },
       "does not match its MD2 digest"},
      {"a flipped byte in base64 content",
       [](json_object *d) {
         std::string c = text_of(file_of(d, "hard/latin1.xml"), "content_base64");
         c[8] = c[8] == 'A' ? 'B' : 'A';
         set_text(file_of(d, "hard/latin1.xml"), "content_base64", c);
       },
       "does not match its MD2 digest"},
      {"base64 that is none",
       [](json_object *d) { set_text(file_of(d, "hard/latin1.xml"), "content_base64", "P?=="); },
       "not base64"},
      {"a parent component", [](json_object *d) { copy_file(d, "system.xml", "../outside.xml"); },
       "\"..\""},
      {"a parent component inside",
       [](json_object *d) { copy_file(d, "system.xml", "network/../../x.xml"); }, "\"..\""},
      {"an absolute path", [](json_object *d) { copy_file(d, "system.xml", "/tmp/x.xml"); },
       "absolute"},
      {"an empty component", [](json_object *d) { copy_file(d, "system.xml", "network//x.xml"); },
       "empty component"},
      {"a dot component", [](json_object *d) { copy_file(d, "system.xml", "./x.xml"); }, "\".\""},
      {"a name in sig/", [](json_object *d) { copy_file(d, "system.xml", "sig/x.xml"); },
       "inside sig/"},
      {"a temporary name", [](json_object *d) { copy_file(d, "system.xml", "x.xml.kdconf-tmp"); },
       "temporary"},
      {"a name too long", [](json_object *d) { copy_file(d, "system.xml", std::string(119, 'x')); },
       "longer than"},
      {"a directory's name", [](json_object *d) { copy_file(d, "system.xml", "network"); },
       "is a directory"},
      {"a file's name as a directory",
       [](json_object *d) { copy_file(d, "system.xml", "system.xml/x.xml"); }, "no directory"},
      {"a name that is the directory of another name",
       [](json_object *d) {
         copy_file(d, "system.xml", "net/eth0.xml");
         copy_file(d, "system.xml", "net");
       },
       "directory \"net\" is another file"},
      {"the same with names ordered between them",
       [](json_object *d) {
         copy_file(d, "system.xml", "net/eth0.xml");
         copy_file(d, "system.xml", "net-b.xml");
         copy_file(d, "system.xml", "net.xml");
         copy_file(d, "system.xml", "net");
       },
       "directory \"net\" is another file"},
      {"two names of one signature",
       [](json_object *d) { copy_file(d, "network/vlan.xml", "network_vlan.xml"); },
       "share its signature"},
      {"content that is no document",
       [](json_object *d) {
         set_text(file_of(d, "system.xml"), "content", "<c><g>");
         set_text(file_of(d, "system.xml"), "md2", md2_hex("<c><g>"));
       },
       "not well-formed"},
      {"no digest", [](json_object *d) { json_object_object_del(file_of(d, "system.xml"), "md2"); },
       "no \"md2\""},
      {"both contents",
       [](json_object *d) { set_text(file_of(d, "system.xml"), "content_base64", ""); }, "one of"},
      {"a state other than valid",
       [](json_object *d) { set_text(file_of(d, "system.xml"), "state", "mismatch"); },
       "state mismatch"},
      {"another format", [](json_object *d) { set_text(d, "format", "other"); },
       "not a kdconf export"},
      {"another version",
       [](json_object *d) { json_object_object_add(d, "version", json_object_new_int(2)); },
       "version"},
      {"no files", [](json_object *d) { json_object_object_del(d, "files"); }, "no \"files\""},
  };
  for (const Case &c : cases) {
    Json doc = copy_of(good.get());
    c.change(doc.get());
    r = kd({"import"}, dump(doc.get()));
    EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(snapshot(root_) == before) << c.what;
    r = kd({"import", "--dry-run"}, dump(doc.get()));
    EXPECT_EQ(r.status, 1) << c.what;
  }
  r = kd({"import"}, "{not json");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(snapshot(root_) == before);
  // A document cut short, or with text after it, is no document, wherever
  // the cut falls.
  const std::string whole = dump(good.get());
  for (std::size_t cut : {std::size_t{1}, whole.size() / 3, whole.size() - 2}) {
    r = kd({"import"}, whole.substr(0, cut));
    EXPECT_EQ(r.status, 1) << cut << ": " << r.err;
    EXPECT_NE(r.err.find("not JSON"), std::string::npos) << cut << ": " << r.err;
  }
  r = kd({"import"}, whole + " {}");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("not JSON"), std::string::npos) << r.err;
  // A file named twice in the text is refused, whichever of its two
  // contents would be the one meant.
  json_object *files = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(good.get(), "files", &files));
  const std::string system =
      json_object_to_json_string_ext(file_of(good.get(), "system.xml"), JSON_C_TO_STRING_PLAIN);
  r = kd({"import"},
         "{\"format\": \"kdconf-export\", \"version\": 1, \"files\": {\"system.xml\": " + system +
             ", \"system.xml\": " + system + "}}");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("named twice"), std::string::npos) << r.err;
  EXPECT_TRUE(snapshot(root_) == before);
  // The members of the document in any order: the files before the format.
  r = kd(
      {"import"},
      "{\"files\": " + std::string(json_object_to_json_string_ext(files, JSON_C_TO_STRING_PLAIN)) +
          ", \"version\": 1, \"format\": \"kdconf-export\"}");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kd({"get", "system.xml", "system", "hostname"}).out, "edge-gw-01\n");
  ASSERT_EQ(kd({"set", "system.xml", "system", "hostname", "changed"}).status, 0);
  // The document unchanged is taken.
  r = kd({"import"}, dump(good.get()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(kd({"get", "system.xml", "system", "hostname"}).out, "edge-gw-01\n");
}

// ---- watch ----------------------------------------------------------------------

// A running `kdconf watch`, its standard output read line by line.
class Watch {
 public:
  Watch(pid_t pid, int out) : pid_(pid), out_(out), lines_(out) {}
  ~Watch() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  Watch(const Watch &) = delete;
  Watch &operator=(const Watch &) = delete;

  // The next line (without its line feed), or "" once `seconds` passed or
  // the output ended.
  std::string line(double seconds = 60) { return lines_.line(seconds); }
  // The next line that is not about the probe file (its name, or with
  // --entries its entries).
  std::string line_except_probe(double seconds = 60) {
    for (;;) {
      std::string l = line(seconds);
      if (l.empty() || (l.find("probe.xml") == std::string::npos && l.rfind("-probe.", 0) != 0 &&
                        l.rfind("+probe.", 0) != 0))
        return l;
    }
  }
  // Ends it with `sig`; its exit status (-1 when it did not exit by itself
  // within the bound).
  int stop(int sig) {
    kill(pid_, sig);
    return wait_exit();
  }
  int wait_exit(double seconds = 60) {
    int ws = 0;
    for (int i = 0; i < seconds * 100; ++i) {
      pid_t got = waitpid(pid_, &ws, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      }
      usleep(10000);
    }
    return -1;
  }
  // Everything it printed until its output ended.
  std::string rest() {
    std::string all;
    for (std::string l; !(l = line(60)).empty();) all += l + "\n";
    return all;
  }
  pid_t pid() const { return pid_; }

  // Stops it at a moment it holds no lock on `file`: stopped while it
  // checks the file, it would keep the file's shared lock for as long as it
  // stays stopped, and every write of the file would wait for it.  False
  // when no such moment came.
  bool stop_outside(const std::string &file) {
    for (int attempt = 0; attempt < 500; ++attempt) {
      int ws = 0;
      if (kill(pid_, SIGSTOP) != 0 || waitpid(pid_, &ws, WUNTRACED) != pid_ || !WIFSTOPPED(ws))
        return false;
      int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      const bool free = fd >= 0 && fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_UNLCK;
      if (fd >= 0) close(fd);
      if (free) return true;
      kill(pid_, SIGCONT);
      usleep(10000);
    }
    return false;
  }

 private:
  pid_t pid_;
  int out_;
  kdtest::LineReader lines_;
};

class WatchTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    put_signed(root_, "probe.xml", "<c><probe><k>0</k></probe></c>\n");
    env_ = std::make_unique<kdtest::ScopedEnv>("KD_CFG_ROOT", root_.c_str());
    // watch holds a file's shared lock while it checks it: this thread's
    // writes wait for it instead of failing at once.
    previous_wait_ = kd_set_lock_wait(10000);
  }
  void TearDown() override {
    kd_set_lock_wait(previous_wait_);
    BackupTest::TearDown();
  }

  // Starts watch with `args` and waits until it reports changes: the probe
  // file is changed until watch names it (changes made before its watches
  // were in place are not reported).
  std::unique_ptr<Watch> watch(const std::vector<std::string> &args) {
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    write_file(tmp_ / "stdin", "");
    std::vector<std::string> argv = tool_argv(root_, {"watch"});
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = start(argv, tmp_ / "stdin", fds[1], "", tmp_ / "watch.err");
    close(fds[1]);
    auto w = std::make_unique<Watch>(pid, fds[0]);
    for (int i = 1; i <= 100; ++i) {
      const std::string v = std::to_string(i);
      EXPECT_EQ(kd_setcfg("probe.xml", "probe", "k", v.c_str(), static_cast<unsigned>(v.size())),
                0);
      std::string l = w->line(0.5);
      if (l.find("probe.xml") != std::string::npos) {
        probe_line_ = l;
        return w;
      }
    }
    ADD_FAILURE() << "watch never reported the probe file: " << read_file(tmp_ / "watch.err");
    return w;
  }

  void set(const char *name, const char *group, const char *key, const std::string &value) {
    int rc = kd_setcfg(name, group, key, value.c_str(), static_cast<unsigned>(value.size()));
    ASSERT_EQ(rc, 0) << name << ": " << kd_strerror(kd_last_error());
  }

  std::unique_ptr<kdtest::ScopedEnv> env_;
  std::string probe_line_;  // watch's report of the probe file
  unsigned int previous_wait_ = 0;
};

TEST_F(WatchTest, ReportsCompletedWritesOnlyAndTamperingAsMismatch) {
  auto w = watch({});
  // A write through the tool.
  ASSERT_EQ(kd({"set", "system.xml", "system", "hostname", "gw-2"}).status, 0);
  EXPECT_EQ(w->line_except_probe(), "system.xml");
  // A write that fails (a value the store refuses) writes nothing and is
  // not reported; the write after it is the next report.
  EXPECT_NE(kd({"set", "network/interfaces.xml", "eth0", "mtu", std::string("9\x01")}).status, 0);
  EXPECT_NE(kd({"set", "network/interfaces.xml", "eth0", "nosuch", "1"}).status, 0);
  set("system.xml", "system", "hostname", "gw-3");
  EXPECT_EQ(w->line_except_probe(), "system.xml");
  // A change made around the library, without a signature.
  write_file(root_ + "/services/ntp.xml", read_file(root_ + "/services/ntp.xml") + "<!-- x -->");
  EXPECT_EQ(w->line_except_probe(), "mismatch\tservices/ntp.xml");
  // A new file in a new directory, written with its signature in one step
  // (written and then signed, its unsigned moment may outlast watch's wait
  // for a failing state to hold on a slow machine); then removed.
  const std::string doc = "<c><g><k>v</k></g></c>";
  ASSERT_EQ(kd_writecfg("new/dir/file.xml", doc.data(), doc.size(), 0), 0);
  EXPECT_EQ(w->line_except_probe(), "new/dir/file.xml");
  fs::remove(root_ + "/new/dir/file.xml");
  EXPECT_EQ(w->line_except_probe(), "new/dir/file.xml");
  // Signing a file again as it is changes nothing.
  ASSERT_EQ(kd({"sign", "network/vlan.xml"}).status, 0);
  set("system.xml", "system", "hostname", "gw-4");
  EXPECT_EQ(w->line_except_probe(), "system.xml");

  EXPECT_EQ(w->stop(SIGTERM), 0);
  const std::string rest = w->rest();
  EXPECT_EQ(rest.find("interfaces"), std::string::npos) << rest;
  EXPECT_EQ(rest.find("vlan"), std::string::npos) << rest;
}

TEST_F(WatchTest, ABurstOfWritesIsReportedOnceWithItsLastState) {
  auto w = watch({"--entries", "network/vlan.xml", "probe.xml"});
  // While watch is stopped the writes pile up; it sees them as one burst
  // when it goes on, however slowly they were made.
  ASSERT_TRUE(w->stop_outside(root_ + "/network/vlan.xml"));
  for (int i = 1; i <= 10; ++i) set("network/vlan.xml", "guest", "name", "n" + std::to_string(i));
  set("system.xml", "system", "hostname", "not-watched");
  ASSERT_EQ(kill(w->pid(), SIGCONT), 0);
  EXPECT_EQ(w->line_except_probe(), "network/vlan.xml");
  EXPECT_EQ(w->line_except_probe(), "-guest.name='guest wifi'");
  EXPECT_EQ(w->line_except_probe(), "+guest.name='n10'");
  EXPECT_EQ(w->stop(SIGINT), 0);
  EXPECT_EQ(w->line_except_probe(), "");
}

TEST_F(WatchTest, FilesAnotherUserKeepsLockedDelayNoOtherReport) {
  auto w = watch({});
  // Another process holds three files locked, each touched meanwhile: watch
  // has them to look at.
  const std::vector<std::string> files = {root_ + "/network/vlan.xml", root_ + "/services/ntp.xml",
                                          root_ + "/services/snmp.xml"};
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(locked[0]);
    close(release[1]);
    std::vector<int> fds;
    for (const std::string &f : files) {
      int fd = open(f.c_str(), O_RDWR | O_CLOEXEC);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) _exit(1);
      fds.push_back(fd);
    }
    if (write(locked[1], "x", 1) != 1) _exit(1);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(locked[1]);
  close(release[0]);
  char c = 0;
  ASSERT_EQ(read(locked[0], &c, 1), 1);
  for (const std::string &f : files) ASSERT_EQ(chmod(f.c_str(), 0644), 0);
  set("system.xml", "system", "hostname", "gw-2");
  // Reported while the other files are still locked.
  EXPECT_EQ(w->line_except_probe(), "system.xml");
  close(release[1]);
  close(locked[0]);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(w->stop(SIGTERM), 0);
  EXPECT_EQ(w->rest(), "");
}

TEST_F(WatchTest, LostEventsAreSaidOnStandardErrorAndMadeGood) {
  auto w = watch({});
  const long queued = std::stol(read_file("/proc/sys/fs/inotify/max_queued_events"));
  ASSERT_LT(queued, 1000000) << "a queue too long to overflow here";
  ASSERT_TRUE(w->stop_outside(root_ + "/system.xml"));
  // More events than the queue holds while watch is stopped, then a change.
  for (long i = 0; i <= queued; ++i)
    chmod((root_ + (i % 2 ? "/network/vlan.xml" : "/services/ntp.xml")).c_str(), 0644);
  set("system.xml", "system", "hostname", "gw-2");
  ASSERT_EQ(kill(w->pid(), SIGCONT), 0);
  EXPECT_EQ(w->line_except_probe(), "system.xml");
  EXPECT_EQ(w->stop(SIGTERM), 0);
  EXPECT_EQ(w->rest(), "");
  const std::string err = read_file(tmp_ / "watch.err");
  EXPECT_NE(err.find("kdconf: watch: events were lost"), std::string::npos) << err;
}

TEST_F(WatchTest, ExecRunsTheCommandForTheReportAndOnceEnds) {
  const std::string log = tmp_ / "log";
  auto w = watch({"--json", "--once", "--exec",
                  "printf '%s %s\\n' \"$KDCONF_FILE\" \"$KDCONF_EVENT\" >> " + log});
  // The probe's own report already ran the command and ended it.
  EXPECT_EQ(w->wait_exit(), 0);
  EXPECT_EQ(probe_line_.rfind("{\"name\":\"probe.xml\",\"event\":\"changed\",\"state\":\"valid\","
                              "\"md2\":\"",
                              0),
            0u)
      << probe_line_;
  EXPECT_EQ(read_file(log), "probe.xml changed\n");
  EXPECT_EQ(w->rest(), "");
}

}  // namespace
