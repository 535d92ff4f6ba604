// kdconf import: writes the configuration files of an export document,
// after checking all of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <map>
#include <memory>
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

// The 16 bytes of the MD2 digest of `bytes`.
std::string raw_md2(const std::string &bytes) {
  MD2_Context ctx;
  MD2_Init(&ctx);
  MD2_Update(&ctx, bytes.data(), static_cast<unsigned long>(bytes.size()));
  unsigned char d[16];
  MD2_Final(d, &ctx);
  return std::string(reinterpret_cast<const char *>(d), sizeof d);
}

// The transaction expects `name` with the digest `md2` (16 bytes), or
// absent when `md2` is empty; nothing when the plan had no look at it.
bool expect_md2(kd_txn *t, const std::string &name, bool planned, const std::string &md2) {
  if (!planned) return true;
  const unsigned char *d = reinterpret_cast<const unsigned char *>(md2.data());
  return kd_txn_expect(t, name.c_str(), md2.empty() ? nullptr : d) == 0;
}

struct TxnFree {
  void operator()(kd_txn *t) const { kd_txn_free(t); }
};
using TxnHandle = std::unique_ptr<kd_txn, TxnFree>;

}  // namespace

// ---- import ------------------------------------------------------------------

int cmd_import(const Options &opts, const Args &a) {
  if (a.size() > 1)
    return usage_error("import", "expects at most one FILE (- or none: standard input)");
  const std::string source = a.empty() ? "-" : a[0];
  const std::string shown = source == "-" ? "standard input" : source;
  const int fd =
      source == "-" ? STDIN_FILENO : open(source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail("cannot import " + shown + ": " + error_text(errno));
  struct CloseSource {
    int fd;
    ~CloseSource() {
      if (fd != STDIN_FILENO) close(fd);
    }
  } close_source{fd};

  const std::string root = config_root();
  struct stat st;
  if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("cannot import into " + root + ": no such directory");
  // A file to create whose signature file another file on the device has
  // would make that file read as changed: the library refuses to create it,
  // so the whole document is refused, before anything is written.
  const std::vector<std::string> on_device = configuration_files(root);
  std::map<std::string, std::string> device_signatures;
  for (const std::string &name : on_device)
    device_signatures.emplace(signature_file_name(name), name);

  // What each file needs, decided as it is read; the file's bytes go into
  // the transaction (none for a dry run) and are dropped here.  One
  // transaction: every file written (with its mode and owner), every file
  // pruned, or none; each against the digest the plan found, so that a file
  // changed since is named instead of overwritten.
  struct Step {
    std::string name;
    std::string action;  // create, replace or unchanged
    std::string diff;
    bool planned = false;  // the commit expects the file as the plan found it:
    std::string md2;       // with these bytes' digest (raw), or absent when empty
  };
  std::vector<Step> steps;
  std::set<std::string> held;
  TxnHandle t(opts.dry_run ? nullptr : kd_txn_begin());
  if (!opts.dry_run && !t) return fail("cannot import " + shown + ": " + error_text(ENOMEM));
  int status = kOk;
  auto take = [&](ExportedFile &f) {
    if (!library_takes_name(f.name)) {
      status = fail("cannot import " + shown + ": file \"" + line_quoted(f.name, LineForm::bare) +
                    "\": the library refuses the name");
      return false;
    }
    held.insert(f.name);
    Step step{f.name, "", "", false, ""};
    std::string current;
    int reason = KD_OK;
    int rc = read_config(opts, f.name, current, reason);
    if (rc == 0 && current == f.bytes) {
      step.action = "unchanged";
      step.planned = true;
      step.md2.assign(reinterpret_cast<const char *>(f.md2), sizeof f.md2);
    } else if (rc != 0 && failed_state(root, f.name) == "absent") {
      step.action = "create";
      step.planned = true;
      auto other = device_signatures.find(signature_file_name(f.name));
      if (other != device_signatures.end() && other->second != f.name) {
        status = fail("cannot import " + shown + ": file \"" + line_quoted(f.name, LineForm::bare) +
                      "\" would share its signature file with \"" +
                      line_quoted(other->second, LineForm::bare) + "\" on the device");
        return false;
      }
    } else if (lock_refused(rc)) {
      status = store_failure(opts, "cannot import " + f.name, rc, reason, f.name);
      return false;
    } else {
      step.action = "replace";
      // The entries it had: the verified bytes, else what stands on disk.
      if (rc == 0 || read_config_file(f.name, current)) {
        step.planned = true;
        step.md2 = raw_md2(current);
        if (opts.dry_run) {
          Entries before, after;
          std::string why;
          document_entries(current.data(), current.size(), before, why);
          document_entries(f.bytes.data(), f.bytes.size(), after, why);
          step.diff = diff_text(before, after);
        }
      }
    }
    if (t && !(expect_md2(t.get(), f.name, step.planned, step.md2) &&
               kd_txn_writecfg_md2(t.get(), f.name.c_str(), f.bytes.data(), f.bytes.size(), 0,
                                   f.md2) == 0 &&
               kd_txn_set_mode(t.get(), f.name.c_str(), f.mode, f.owner, f.group) == 0)) {
      const int why = kd_last_error();
      status = why == KD_EBADSIG
                   ? fail(digest_mismatch(shown, f.name))
                   : fail(exit_status(why),
                          "cannot import " + shown + ": nothing was written: " + kd_strerror(why));
      return false;
    }
    steps.push_back(std::move(step));
    return true;
  };
  // A dry run checks each file's digest here; an import leaves it to the
  // transaction, which digests each file once as it is recorded and signs it
  // with that digest.
  if (!stream_document(shown, fd, opts.include_invalid,
                       opts.dry_run ? DigestCheck::here : DigestCheck::left_to_commit, take))
    return status == kOk ? kFailed : status;

  std::vector<std::string> removals;
  if (opts.prune)
    for (const std::string &name : on_device)
      if (!held.count(name)) removals.push_back(name);
  if (!opts.if_md2.empty()) {
    // The digest given is the one file's: the plan's own look is replaced.
    if (steps.size() != 1 || !removals.empty())
      return usage_error("import", "--if-md2 takes a document of one file (and no --prune)");
    unsigned char given[16];
    parse_md2_hex(opts.if_md2, given);
    steps[0].planned = true;
    steps[0].md2.assign(reinterpret_cast<const char *>(given), 16);
    if (t && !expect_md2(t.get(), steps[0].name, true, steps[0].md2))
      return fail("cannot import " + shown +
                  ": nothing was written: " + kd_strerror(kd_last_error()));
  }

  if (opts.dry_run) {
    for (const Step &s : steps)
      emit(s.action + "\t" + line_quoted(s.name, LineForm::bare) + "\n" + s.diff);
    for (const std::string &name : removals)
      emit("remove\t" + line_quoted(name, LineForm::bare) + "\n");
    return kOk;
  }
  struct Expected {
    std::string name, md2;
  };
  std::vector<Expected> expected;
  for (const Step &s : steps)
    if (s.planned) expected.push_back({s.name, s.md2});
  bool recorded = true;
  for (const std::string &name : removals) {
    std::string bytes;
    const bool read = read_config_file(name, bytes);
    if (read) expected.push_back({name, raw_md2(bytes)});
    recorded = recorded && expect_md2(t.get(), name, read, read ? raw_md2(bytes) : "") &&
               kd_txn_removecfg(t.get(), name.c_str()) == 0;
  }
  const int rc = !recorded              ? -1
                 : opts.confirm_seconds ? kd_txn_commit_confirmed(t.get(), opts.confirm_seconds)
                                        : kd_txn_commit(t.get());
  const int reason = kd_last_error();
  if (rc == 0) {
    if (opts.confirm_seconds) leave_rollback_waiter(kd_confirm_deadline());
    return kOk;
  }
  if (reason == KD_ECHANGED) {
    for (const Expected &e : expected) {
      std::string bytes;
      const bool present = read_config_file(e.name, bytes);
      if (present != !e.md2.empty() || (present && raw_md2(bytes) != e.md2))
        return fail(kChanged, "cannot import " + shown + ": " +
                                  line_quoted(e.name, LineForm::bare) +
                                  " changed after the import read it");
    }
  }
  return fail(exit_status(reason),
              "cannot import " + shown + ": nothing was written: " + kd_strerror(reason));
}

// ---- recover -------------------------------------------------------------------

int cmd_recover(const Options &, const Args &a) {
  if (!a.empty()) return usage_error("recover", "takes no arguments");
  if (kd_txn_recover() != 0) {
    const int reason = kd_last_error();
    return fail(exit_status(reason),
                "cannot recover " + config_root() + ": " + kd_strerror(reason));
  }
  // A confirmed commit whose deadline is still ahead (the device restarted
  // in time) gets a waiter again.
  const long long deadline = kd_confirm_deadline();
  if (deadline > 0) leave_rollback_waiter(deadline);
  return kOk;
}

int cmd_confirm(const Options &, const Args &a) {
  if (!a.empty()) return usage_error("confirm", "takes no arguments");
  if (kd_confirm() == 0) return kOk;
  const int reason = kd_last_error();
  return fail(exit_status(reason),
              "cannot confirm: " + std::string(reason == KD_ENOFILE ? "no commit waits for it"
                                                                    : kd_strerror(reason)));
}

int cmd_rollback(const Options &, const Args &a) {
  if (!a.empty()) return usage_error("rollback", "takes no arguments");
  if (kd_rollback() == 0) return kOk;
  const int reason = kd_last_error();
  return fail(exit_status(reason),
              "cannot roll back: " + std::string(reason == KD_ENOFILE ? "no commit waits for it"
                                                                      : kd_strerror(reason)));
}

void leave_rollback_waiter(long long deadline) {
  if (deadline <= 0) return;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) waitpid(pid, nullptr, 0);
    return;
  }
  // In a session of its own, its parent gone: no terminal's hangup or
  // interrupt reaches it, and the tool's caller does not wait for it.
  if (setsid() < 0) _exit(1);
  const pid_t waiter = fork();
  if (waiter != 0) _exit(waiter < 0 ? 1 : 0);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd)
    if (null >= 0) dup2(null, fd);
  for (;;) {
    const long long now = static_cast<long long>(std::time(nullptr));
    if (now >= deadline) break;
    sleep(static_cast<unsigned int>(std::min<long long>(deadline - now, 3600)));
  }
  kd_set_lock_wait(10000);
  kd_txn_recover();
  _exit(0);
}

namespace {

const char kConfirmHelp[] =
    "A commit made with --confirm SECONDS (import, apply, commit) comes undone\n"
    "unless it is confirmed in time: a process the tool leaves waits for the\n"
    "deadline and then brings every file back as it was, in one transaction;\n"
    "kdconf recover at boot does the same for a deadline that passed while the\n"
    "device was down.  One such commit may wait per root; until it is confirmed\n"
    "or rolled back, every other write of its files fails (exit status 5).\n";

}  // namespace

const Command &confirm_command() {
  static const std::string help =
      std::string("Keeps the commit that waits for confirmation.\n\n") + kConfirmHelp;
  static const Command c = {"confirm",    "",          "keep a commit made with --confirm",
                            help.c_str(), cmd_confirm, 0};
  return c;
}

const Command &rollback_command() {
  static const std::string help =
      std::string("Brings back now the files of the commit that waits for confirmation.\n\n") +
      kConfirmHelp;
  static const Command c = {"rollback",   "",           "undo a commit made with --confirm now",
                            help.c_str(), cmd_rollback, 0};
  return c;
}

const Command &recover_command() {
  static const Command c = {
      "recover",
      "",
      "settle a commit of several files that was interrupted",
      "A commit of several files (import, or a program's transaction) cut short by\n"
      "a power cut or a kill leaves a journal in ROOT/sig/.  The next library call\n"
      "on one of its files settles it; recover does so at once, for a boot script:\n"
      "a commit cut short before its commit point is undone, one cut short after\n"
      "it is finished, and every file is as it was or as committed, signed.\n"
      "Nothing to settle is no error.  While a commit is under way, it waits as\n"
      "set does (--wait SECONDS, default 10).\n",
      cmd_recover,
      0};
  return c;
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
      "writes every file that differs, signed, with the mode (and, where this\n"
      "user may give it, the owner) the export recorded, in one transaction:\n"
      "every file is written, or none is, even across a power cut.  The commit\n"
      "expects each file as the import read it: a file changed meanwhile fails\n"
      "the import (exit status 6), naming the file, and nothing is written.\n"
      "Identical files are left untouched.  Files below the root that the\n"
      "document lacks are left as they are.  While another process holds a\n"
      "file's lock, it waits as set does (--wait SECONDS, default 10).\n\n"
      "  --dry-run          write nothing; print create, replace or unchanged and\n"
      "                     the name for each file (for a replaced file the changed\n"
      "                     entries follow, -GROUP.KEY='old' and +GROUP.KEY='new'),\n"
      "                     and remove for each file --prune would remove\n"
      "  --prune            remove the configuration files the document lacks (in\n"
      "                     the same transaction)\n"
      "  --if-md2 HEX       for a document of one file: import only while that\n"
      "                     file's MD2 digest is HEX (else exit status 6)\n"
      "  --include-invalid  also take files exported in a state other than valid\n"
      "                     (they are signed as they are)\n",
      cmd_import,
      kImportOptions | kIfMd2Option | kConfirmOption};
  return c;
}

}  // namespace kdtool
