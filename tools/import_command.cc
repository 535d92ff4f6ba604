// kdconf import: writes the configuration files of an export document,
// after checking all of it.
#include <sys/stat.h>

#include <cerrno>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup.h"
#include "common.h"
#include "entry_diff.h"
#include "kdconf.h"

namespace kdtool {

namespace {

// The library's own rules for a configuration name, asked without touching
// any file: an edit of the file is begun and dropped.
bool library_takes_name(const std::string &name) {
  kd_edit *edit = kd_edit_begin(name.c_str());
  if (!edit) return false;
  kd_edit_free(edit);
  return true;
}

}  // namespace

// ---- import ------------------------------------------------------------------

int cmd_import(const Options &opts, const Args &a) {
  if (a.size() > 1)
    return usage_error("import", "expects at most one FILE (- or none: standard input)");
  const std::string source = a.empty() ? "-" : a[0];
  const std::string shown = source == "-" ? "standard input" : source;
  std::string text;
  if (!read_source(source, text)) return fail("cannot import " + shown + ": " + error_text(errno));
  std::vector<ExportedFile> files;
  if (!load_document(shown, text, opts.include_invalid, files)) return kFailed;
  for (const ExportedFile &f : files)
    if (!library_takes_name(f.name))
      return fail("cannot import " + shown + ": file \"" + line_quoted(f.name, LineForm::bare) +
                  "\": the library refuses the name");

  const std::string root = config_root();
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("cannot import into " + root + ": no such directory");

  // What each file needs, decided before anything is written.
  struct Step {
    const ExportedFile *file;
    std::string action;  // create, replace or unchanged
    std::string diff;
  };
  std::vector<Step> steps;
  std::set<std::string> held;
  for (const ExportedFile &f : files) {
    held.insert(f.name);
    Step step{&f, "", ""};
    std::string current;
    int reason = KD_OK;
    int rc = read_config(opts, f.name, current, reason);
    if (rc == 0 && current == f.bytes) {
      step.action = "unchanged";
    } else if (rc != 0 && failed_state(config_root(), f.name) == "absent") {
      step.action = "create";
    } else if (lock_refused(rc)) {
      return store_failure(opts, "cannot import " + f.name, rc, reason, f.name);
    } else {
      step.action = "replace";
      // The entries it had: the verified bytes, else what stands on disk.
      if (rc == 0 || read_whole_file(config_path(f.name), current)) {
        Entries before, after;
        std::string why;
        document_entries(current.data(), current.size(), before, why);
        document_entries(f.bytes.data(), f.bytes.size(), after, why);
        step.diff = diff_text(before, after);
      }
    }
    steps.push_back(step);
  }
  // A file to create whose signature file another file on the device has
  // would make that file read as changed: the library refuses to create it,
  // so the whole document is refused here, before anything is written.
  const std::vector<std::string> on_device = configuration_files(root);
  std::map<std::string, std::string> device_signatures;
  for (const std::string &name : on_device)
    device_signatures.emplace(signature_file_name(name), name);
  for (const Step &s : steps) {
    if (s.action != "create") continue;
    auto other = device_signatures.find(signature_file_name(s.file->name));
    if (other != device_signatures.end() && other->second != s.file->name)
      return fail("cannot import " + shown + ": file \"" +
                  line_quoted(s.file->name, LineForm::bare) +
                  "\" would share its signature file with \"" +
                  line_quoted(other->second, LineForm::bare) + "\" on the device");
  }
  std::vector<std::string> removals;
  if (opts.prune)
    for (const std::string &name : on_device)
      if (!held.count(name)) removals.push_back(name);

  if (opts.dry_run) {
    for (const Step &s : steps)
      emit(s.action + "\t" + line_quoted(s.file->name, LineForm::bare) + "\n" + s.diff);
    for (const std::string &name : removals)
      emit("remove\t" + line_quoted(name, LineForm::bare) + "\n");
    return kOk;
  }
  for (const Step &s : steps) {
    if (s.action == "unchanged") continue;
    const ExportedFile &f = *s.file;
    int rc = kd_writecfg(f.name.c_str(), f.bytes.data(), f.bytes.size(), 0);
    if (rc != 0) return store_failure(opts, "cannot import " + f.name, rc, kd_last_error(), f.name);
  }
  for (const std::string &name : removals) {
    int rc = kd_removecfg(name.c_str());
    if (rc != 0) return store_failure(opts, "cannot remove " + name, rc, kd_last_error(), name);
  }
  return kOk;
}

const Command &import_command() {
  static const Command c = {
      "import",
      "[FILE|-]",
      "write the configuration files of an export",
      "Reads a document of `kdconf export` from FILE (- or none: standard input),\n"
      "checks all of it first (its format, each file's bytes against its MD2\n"
      "digest, each name inside the root, each file a well-formed document) and\n"
      "refuses the whole document at the first fault, writing nothing.  Then it\n"
      "writes each file that differs, signed and crash-safely, under its lock,\n"
      "and leaves identical files untouched.  Files below the root that the\n"
      "document lacks are left as they are.  While another process holds a\n"
      "file's lock, it waits as set does (--wait SECONDS, default 10).\n\n"
      "  --dry-run          write nothing; print create, replace or unchanged and\n"
      "                     the name for each file (for a replaced file the changed\n"
      "                     entries follow, -GROUP.KEY='old' and +GROUP.KEY='new'),\n"
      "                     and remove for each file --prune would remove\n"
      "  --prune            remove the configuration files the document lacks\n"
      "  --include-invalid  also take files exported in a state other than valid\n"
      "                     (they are signed as they are)\n",
      cmd_import,
      kImportOptions};
  return c;
}

}  // namespace kdtool
