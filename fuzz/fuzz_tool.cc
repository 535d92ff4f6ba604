// The tool's import of an export document and its JSON merge patch
// (apply --json), run in process through the tool's own code.
//
// Input: <export document> NUL <patch> NUL <configuration document> NUL
// <flags> (split at the last three NULs).  Each input starts from an empty
// configuration root holding the configuration document (or a small one)
// as pre.xml and keep.xml, then
//  - plans the patch over pre.xml and applies it: a refused apply leaves
//    the file as it was; an accepted one leaves a file that checks valid
//    and over which the same patch plans no change (a merge patch applied
//    twice changes nothing the second time);
//  - shows it: one line per key that reads back as its value, and JSON
//    that, applied as a patch to the same file, changes nothing;
//  - imports the document, first with --dry-run (which writes nothing and
//    prints one line per file, with its name quoted on that line, and
//    entry lines after it), then for real (--prune and --include-invalid
//    from the flags): refused, nothing below the root changed; accepted,
//    every file of the document holds its bytes and mode, checks valid,
//    and with --prune no other file is left.  Nothing is ever written
//    outside the root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "backup.h"
#include "edit_commands.h"
#include "fuzz_support.h"
#include "kdconf.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
const char kFallback[] = "<config><g><k>v</k></g></config>";
const char kPatched[] = "pre.xml";
std::string scratch, root, doc_path, out_path;

// Standard output goes to a file of the scratch directory: emptied here,
// read by printed().
void start_output() {
  std::fflush(stdout);
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
    kdfuzz::fail("cannot empty the output file");
}
std::string printed() {
  std::fflush(stdout);
  return kdfuzz::read_file(out_path);
}

void apply_patch(const std::string &text, bool dry_run) {
  kdtool::Json patch;
  std::string why;
  if (!kdtool::parse_merge_patch(text, patch, why)) return;
  kdtool::Options opts;
  opts.wait_seconds = 0;
  opts.dry_run = dry_run;
  kdtool::Entries before;
  int reason;
  if (kdtool::read_entries(opts, kPatched, before, reason) != 0) return;
  std::vector<kdtool::Change> changes;
  if (!kdtool::merge_patch_changes(patch.get(), before, changes, why)) return;
  const std::string bytes = kdfuzz::read_file(root + "/" + kPatched);
  const int status = kdtool::run_changes(opts, kPatched, changes, "", &before);
  if (kd_check_signcfg(nullptr, kPatched) != 1) kdfuzz::fail("the patched file does not check");
  if (status != kdtool::kOk || dry_run) {
    if (kdfuzz::read_file(root + "/" + kPatched) != bytes)
      kdfuzz::fail(dry_run ? "a dry run wrote" : "a refused patch changed the file");
    return;
  }
  kdtool::Entries after;
  if (kdtool::read_entries(opts, kPatched, after, reason) != 0)
    kdfuzz::fail("the patched file does not read");
  std::vector<kdtool::Change> again;
  if (!kdtool::merge_patch_changes(patch.get(), after, again, why))
    kdfuzz::fail("the patch no longer plans over what it made");
  if (!again.empty()) kdfuzz::fail("the patch applied twice changes something the second time");
}

// show prints one line per key, "NAME='value'", that reads back as the
// value; show --json, taken as a patch over the same file, changes nothing.
void check_show() {
  kdtool::Options opts;
  opts.wait_seconds = 0;
  kdtool::Entries entries;
  int reason;
  if (kdtool::read_entries(opts, kPatched, entries, reason) != 0) return;
  start_output();
  if (kdtool::show_command().run(opts, {kPatched}) != kdtool::kOk)
    kdfuzz::fail("show failed on a file that lists");
  const std::string out = printed();
  size_t start = 0;
  for (const kdtool::Entry &e : entries) {
    if (!e.has_key) continue;
    const size_t end = out.find('\n', start);
    if (end == std::string::npos) kdfuzz::fail("show has fewer lines than keys");
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    const std::string head = kdtool::entry_name(e) + "=";
    std::string value;
    if (kdfuzz::has_control(line) || line.compare(0, head.size(), head) != 0 ||
        !kdfuzz::unquoted(line.substr(head.size()), false, value) || value != e.value)
      kdfuzz::fail("a line of show does not read back as its entry");
  }
  if (start != out.size()) kdfuzz::fail("show has more lines than keys");

  opts.json = true;
  start_output();
  if (kdtool::show_command().run(opts, {kPatched}) != kdtool::kOk) return;  // text no UTF-8
  kdtool::Json shown;
  std::string why;
  std::vector<kdtool::Change> changes;
  if (!kdtool::parse_merge_patch(printed(), shown, why) ||
      !kdtool::merge_patch_changes(shown.get(), entries, changes, why))
    kdfuzz::fail("show --json is no patch of the file");
  if (!changes.empty()) kdfuzz::fail("show --json, applied to the file, changes it");
}

const std::set<std::string> kActions = {"create", "replace", "unchanged", "remove"};

// The dry run's lines: "ACTION\tNAME" for each file, the file's entry
// changes after it.
void check_plan(const std::string &out, const std::vector<kdtool::ExportedFile> &files) {
  std::set<std::string> quoted;
  for (const kdtool::ExportedFile &f : files)
    quoted.insert(kdtool::line_quoted(f.name, kdtool::LineForm::bare));
  size_t file_lines = 0, start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) kdfuzz::fail("the plan does not end with a line feed");
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line.empty()) kdfuzz::fail("the plan holds an empty line");
    for (unsigned char ch : line)
      if (ch == '\r' || (ch < 0x20 && ch != '\t') || ch == 0x7f)
        kdfuzz::fail("a plan line holds a control character");
    if (line[0] == '+' || line[0] == '-') continue;
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || !kActions.count(line.substr(0, tab)))
      kdfuzz::fail("a plan line is neither a file nor an entry");
    if (line.compare(0, tab, "remove") != 0) {
      if (!quoted.count(line.substr(tab + 1))) kdfuzz::fail("a plan line names no file");
      ++file_lines;
    }
  }
  if (file_lines != files.size()) kdfuzz::fail("the plan has not one line per file");
}

void import(const std::string &text, bool prune, bool include_invalid) {
  kdfuzz::write_file(doc_path, text);
  kdtool::Options opts;
  opts.wait_seconds = 0;
  opts.prune = prune;
  opts.include_invalid = include_invalid;
  std::vector<kdtool::ExportedFile> files;
  const bool loads = kdtool::load_document("document", text, include_invalid, files);

  const kdfuzz::Tree before = kdfuzz::snapshot(root);
  opts.dry_run = true;
  start_output();
  const int planned = kdtool::cmd_import(opts, {doc_path});
  kdfuzz::expect_same(before, kdfuzz::snapshot(root), "a dry run of import wrote");
  if (planned == kdtool::kOk) {
    if (!loads) kdfuzz::fail("import planned a document that does not load");
    check_plan(printed(), files);
  }

  opts.dry_run = false;
  const int status = kdtool::cmd_import(opts, {doc_path});
  const kdfuzz::Tree after = kdfuzz::snapshot(root);
  if (status != kdtool::kOk) {
    kdfuzz::expect_same(before, after, "a refused import changed the files");
    return;
  }
  if (!loads) kdfuzz::fail("import took a document that does not load");
  std::set<std::string> names;
  for (const kdtool::ExportedFile &f : files) {
    names.insert(f.name);
    auto found = after.find(f.name);
    if (found == after.end() || found->second != f.bytes)
      kdfuzz::fail("an imported file does not hold its bytes");
    if (kd_check_signcfg(nullptr, f.name.c_str()) != 1)
      kdfuzz::fail("an imported file does not check");
    struct stat st;
    if (f.mode >= 0 && (lstat((root + "/" + f.name).c_str(), &st) != 0 ||
                        (st.st_mode & 07777) != static_cast<unsigned>(f.mode)))
      kdfuzz::fail("an imported file has another mode");
  }
  if (prune) {
    for (const std::string &name : kdtool::configuration_files(root))
      if (!names.count(name)) kdfuzz::fail("import --prune left a file the document lacks");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  scratch = kdfuzz::scratch_dir();
  root = scratch + "/root";
  doc_path = scratch + "/document.json";
  out_path = scratch + "/output";
  mkdir(root.c_str(), 0755);
  setenv("KD_CFG_ROOT", root.c_str(), 1);
  int err = dup(STDERR_FILENO);
  if (err >= 0) kdfuzz::report_fd = err;
  int out = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || dup2(out, STDOUT_FILENO) < 0) kdfuzz::fail("cannot open the output file");
  close(out);
  kdfuzz::quiet_libxml2();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::string> f = kdfuzz::split_tail(data, size, 4);
  const unsigned flags = f[3].empty() ? 0 : static_cast<unsigned char>(f[3][0]);
  kdfuzz::clear_dir(root);
  for (const char *name : {kPatched, "keep.xml"}) {
    if (kd_writecfg(name, f[2].data(), f[2].size(), 0) != 0 &&
        kd_writecfg(name, kFallback, sizeof kFallback - 1, 0) != 0)
      kdfuzz::fail("the fallback was refused");
  }

  apply_patch(f[1], flags & 1);
  check_show();
  import(f[0], flags & 2, flags & 4);

  const std::set<std::string> beside = {"root", "document.json", "output"};
  for (const std::string &n : kdfuzz::dir_entries(scratch))
    if (!beside.count(n)) kdfuzz::fail("something was written outside the root");
  return 0;
}
