// Staged changes: `stage` records the changes of set, delete, add and move
// in a session of the user's (stage_store.h) without touching the files;
// `changes` lists them, `revert` drops them, and `commit` applies every
// staged file in one transaction.  Each group name a file's changes touch
// is kept as the file held it when the first of them was staged; a commit
// refuses (naming the entry) a file whose such groups differ now, so a
// change another process made meanwhile is never undone, and the
// transaction expects each file's digest as the commit read it.
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backup.h"
#include "common.h"
#include "edit_commands.h"
#include "entry_diff.h"
#include "kdconf.h"
#include "stage_store.h"

namespace kdtool {

namespace {

// How often a commit reads its files again when one was written between
// its read and its commit by a change that left the staged groups alone.
constexpr int kCommitTries = 5;

struct EditFree {
  void operator()(kd_edit *e) const { kd_edit_free(e); }
};
struct TxnFree {
  void operator()(kd_txn *t) const { kd_txn_free(t); }
};

const std::string &session_of(const Options &opts) {
  static const std::string fallback = kDefaultSession;
  return opts.session.empty() ? fallback : opts.session;
}

// The configuration root as staged sessions record it: resolved, so that
// two spellings of one root are one.
bool resolved_root(std::string &out) {
  char *real = realpath(config_root().c_str(), nullptr);
  if (!real) return false;
  out = real;
  std::free(real);
  return true;
}

// Opens the staging directory, loads the session and checks that it is for
// the current root (`any_root`: a session of another root is taken too).
int open_session(const Options &opts, StageDir &dir, Session &s, bool any_root = false) {
  if (!valid_session_name(session_of(opts)))
    return usage_error("",
                       "--session NAME: 1 to 64 letters, digits, '_', '-' or '.', not "
                       "beginning with '.'");
  if (int status = dir.open(opts)) return status;
  if (int status = dir.load(session_of(opts), s)) return status;
  std::string root;
  if (!resolved_root(root))
    return fail("cannot use the configuration root " + config_root() + ": " + error_text(errno));
  if (s.files.empty()) s.root = root;
  if (!any_root && s.root != root)
    return fail("session " + session_of(opts) + " holds changes staged for the root " + s.root +
                ", not " + root + ": commit or revert them with --root " + s.root);
  return kOk;
}

// The entries of group name `name` in `entries`, in their order.
Entries group_entries(const Entries &entries, const std::string &name) {
  Entries out;
  for (const Entry &e : entries)
    if (e.group == name) out.push_back(e);
  return out;
}

// What the changes of group name `g` depend on in `entries` (the group's
// entries, as staged or as they are now).  Changes of keys at given
// positions of existing occurrences depend on those occurrences being there
// and on the keys of the names they change; any other change of the group
// (a group added, deleted, moved, made, or the last one named) depends on
// every entry of every occurrence of the name.
Entries depended_on(const StagedGroup &g, const std::vector<Change> &changes,
                    const Entries &entries) {
  std::vector<std::pair<unsigned, std::string>> keys;
  for (const Change &c : changes) {
    if (c.group != g.name) continue;
    bool there = false;
    for (const Entry &e : g.entries) there = there || e.group_nth == c.group_nth;
    if (c.move || !c.has_key || c.group_nth == KD_NTH_NEW || c.group_nth == KD_NTH_LAST || !there)
      return group_entries(entries, g.name);
    keys.emplace_back(c.group_nth, c.key);
  }
  Entries out;
  std::vector<unsigned> present;
  for (const Entry &e : entries) {
    if (e.group != g.name) continue;
    bool group_touched = false, key_touched = false;
    for (const auto &k : keys) {
      group_touched = group_touched || k.first == e.group_nth;
      key_touched = key_touched || (k.first == e.group_nth && e.has_key && k.second == e.key);
    }
    if (group_touched && (present.empty() || present.back() != e.group_nth)) {
      // The occurrence itself: there.
      present.push_back(e.group_nth);
      Entry mark;
      mark.group = e.group;
      mark.group_nth = e.group_nth;
      mark.has_key = false;
      mark.key_nth = 0;
      out.push_back(std::move(mark));
    }
    if (key_touched) out.push_back(e);
  }
  return out;
}

// "" when `now` holds what `changes` depend on in every staged group of `f`
// as it was staged; else the words that name the first entry that differs.
std::string staged_difference(const StagedFile &f, const std::vector<Change> &changes,
                              const Entries &now) {
  for (const StagedGroup &g : f.base) {
    const Entries staged = depended_on(g, changes, g.entries);
    const Entries current = depended_on(g, changes, now);
    const std::vector<EntryChange> d = diff_entries(staged, current);  // points into both
    if (d.empty()) continue;
    const EntryChange &first = d.front();
    const Entry &e = *first.entry;
    const std::string name = line_quoted(entry_name(e), LineForm::bare);
    std::string what;
    if (first.sign == '+')
      what = name + " is new since the change was staged";
    else if (e.has_key)
      what = name + " was " + line_quoted(e.value, LineForm::single) + " when it was staged";
    else
      what = "group " + name + " is gone since the change was staged";
    return f.cfg + ": " + what + " (another process changed it meanwhile)";
  }
  return "";
}

// Every staged group of `f` as it stands before its changes, in the order
// staged: what `changes` compares the staged result with.
Entries staged_base(const StagedFile &f) {
  Entries out;
  for (const StagedGroup &g : f.base) out.insert(out.end(), g.entries.begin(), g.entries.end());
  return out;
}

StagedFile *staged_file(Session &s, const std::string &cfg) {
  for (StagedFile &f : s.files)
    if (f.cfg == cfg) return &f;
  return nullptr;
}

// The file's bytes and entries by one guarded read; kOk or the status
// after reporting under `head`.
int read_file_entries(const Options &opts, const std::string &cfg, const std::string &head,
                      std::string &bytes, Entries &entries) {
  int reason;
  int rc = read_config(opts, cfg, bytes, reason);
  if (rc != 0) return store_failure(opts, head + cfg, rc, reason, cfg);
  std::string why;
  if (!document_entries(bytes.data(), bytes.size(), entries, why))
    return fail(head + cfg + ": " + why);
  return kOk;
}

int cmd_stage(const Options &opts, const Args &a) {
  if (a.empty()) return usage_error("stage", "expects set, delete, add or move and its words");
  const std::string verb = a[0];
  const std::string command = "stage " + verb;
  const Args words(a.begin() + 1, a.end());
  std::string cfg, head;
  std::vector<Change> changes;
  if (verb != "set" && verb != "delete" && verb != "add" && verb != "move")
    return usage_error("stage", "expects set, delete, add or move, not \"" + verb + "\"");
  if ((opts.create || opts.append) && verb != "set")
    return usage_error(command, "--create and --append go with stage set");
  if (int status = edit_line_changes(command, verb, opts, words, cfg, changes, head)) return status;
  head = "cannot stage " + verb + " of " + cfg + ": ";

  StageDir dir;
  Session s;
  if (int status = open_session(opts, dir, s)) return status;
  std::string bytes;
  Entries now;
  int reason;
  int rc = read_config(opts, cfg, bytes, reason);
  if (rc != 0) return store_failure(opts, head.substr(0, head.size() - 2), rc, reason, cfg);
  std::string why;
  if (!document_entries(bytes.data(), bytes.size(), now, why)) return fail(head + why);

  StagedFile *f = staged_file(s, cfg);
  if (!f) {
    s.files.push_back({cfg, {}, {}});
    f = &s.files.back();
  }
  // The group name this line changes: kept as the file holds it now the
  // first time, compared with the file from then on.
  const std::string &group = changes.front().group;
  bool known = false;
  for (const StagedGroup &g : f->base) known = known || g.name == group;
  if (!known) f->base.push_back({group, group_entries(now, group)});
  StagedFile only_this{cfg, {}, {}};
  for (const StagedGroup &g : f->base)
    if (g.name == group) only_this.base.push_back(g);
  std::vector<Change> all = f->changes;
  all.insert(all.end(), changes.begin(), changes.end());
  const std::string changed = staged_difference(only_this, all, now);
  if (!changed.empty())
    return fail(kChanged, head + changed + "; `kdconf revert " + cfg +
                              "` drops what was staged for the file");

  // The changes must apply to what is staged already, as the commit will
  // apply them.
  Entries after;
  int status;
  if (!apply_changes(staged_base(*f), all, cfg, after, status, why))
    return fail(status, head + why);
  f->changes = std::move(all);
  if (int saved = dir.save(session_of(opts), s)) return saved;
  if (verb == "add") {
    unsigned count = 0;
    for (const Entry &e : after)
      if (e.group == group && e.group_nth > count) count = e.group_nth;
    emit(std::to_string(count) + "\n");
  }
  return kOk;
}

int cmd_changes(const Options &opts, const Args &a) {
  if (a.size() > 1) return usage_error("changes", "expects [CFG]");
  StageDir dir;
  Session s;
  if (int status = open_session(opts, dir, s)) return status;
  std::string text;
  for (const StagedFile &f : s.files) {
    if (!a.empty() && f.cfg != a[0]) continue;
    const Entries base = staged_base(f);
    Entries after;
    int status;
    std::string why;
    if (!apply_changes(base, f.changes, f.cfg, after, status, why))
      return fail(status, "cannot list the changes staged for " + f.cfg + ": " + why);
    text += "staged\t" + line_quoted(f.cfg, LineForm::bare) + "\n" + diff_text(base, after);
  }
  emit(text);
  return kOk;
}

int cmd_revert(const Options &opts, const Args &a) {
  if (a.size() > 1) return usage_error("revert", "expects [CFG]");
  StageDir dir;
  Session s;
  if (a.empty()) {
    // Everything goes, whatever root it was staged for, and also a session
    // that no longer reads.
    if (!valid_session_name(session_of(opts))) return open_session(opts, dir, s);
    if (int status = dir.open(opts)) return status;
    return dir.save(session_of(opts), s);
  }
  if (int status = open_session(opts, dir, s)) return status;
  for (std::size_t i = 0; i < s.files.size(); ++i)
    if (s.files[i].cfg == a[0]) s.files.erase(s.files.begin() + static_cast<std::ptrdiff_t>(i));
  return dir.save(session_of(opts), s);
}

int cmd_commit(const Options &opts, const Args &a) {
  if (!a.empty()) return usage_error("commit", "expects no words (it commits every staged file)");
  StageDir dir;
  Session s;
  if (int status = open_session(opts, dir, s)) return status;
  if (s.files.empty()) return kOk;
  const std::string head = "cannot commit the staged changes: ";
  for (int attempt = 1;; ++attempt) {
    std::unique_ptr<kd_txn, TxnFree> t(kd_txn_begin());
    if (!t) return fail(head + error_text(ENOMEM));
    std::vector<std::string> digests;
    for (const StagedFile &f : s.files) {
      std::string bytes;
      Entries now;
      if (int status = read_file_entries(opts, f.cfg, head, bytes, now)) return status;
      const std::string changed = staged_difference(f, f.changes, now);
      if (!changed.empty()) return fail(kChanged, head + changed + "; nothing was written");
      Entries after;
      int status;
      std::string why;
      if (!apply_changes(now, f.changes, f.cfg, after, status, why))
        return fail(status, head + why);
      std::unique_ptr<kd_edit, EditFree> edit(kd_edit_begin(f.cfg.c_str()));
      if (!edit) return fail(exit_status(kd_last_error()), head + kd_strerror(kd_last_error()));
      if (int recorded = record_changes(edit.get(), f.changes, head + f.cfg + ": "))
        return recorded;
      unsigned char md2[16];
      digests.push_back(md2_hex(bytes));
      parse_md2_hex(digests.back(), md2);
      if (kd_txn_expect(t.get(), f.cfg.c_str(), md2) != 0 ||
          kd_txn_add_edit(t.get(), edit.get()) != 0)
        return fail(exit_status(kd_last_error()), head + kd_strerror(kd_last_error()));
    }
    const int rc = opts.confirm_seconds ? kd_txn_commit_confirmed(t.get(), opts.confirm_seconds)
                                        : kd_txn_commit(t.get());
    const int reason = kd_last_error();
    if (rc == 0) {
      s.files.clear();
      const int saved = dir.save(session_of(opts), s);
      // The waiter must not keep the staging directory's turn.
      dir.close();
      if (opts.confirm_seconds) leave_rollback_waiter(kd_confirm_deadline());
      return saved;
    }
    if (reason != KD_ECHANGED) {
      // Name the file the failure explains, when one of them does.
      for (const StagedFile &f : s.files) {
        std::string why = explain_file_problem(f.cfg);
        if (!why.empty()) return fail(exit_status(reason), head + f.cfg + ": " + why);
      }
      return fail(lock_refused(rc) ? kLocked : exit_status(reason), head + reason_words(reason));
    }
    // A file was written after it was read: read them all again, and
    // refuse the commit if that write changed a staged group.
    if (attempt == kCommitTries) {
      std::string names;
      for (std::size_t i = 0; i < s.files.size(); ++i) {
        std::string bytes;
        int why;
        if (read_config(opts, s.files[i].cfg, bytes, why) != 0 || md2_hex(bytes) != digests[i])
          names += (names.empty() ? "" : ", ") + s.files[i].cfg;
      }
      return fail(kChanged, head + (names.empty() ? "the files" : names) +
                                " changed during each of " + std::to_string(kCommitTries) +
                                " tries; nothing was written");
    }
  }
}

}  // namespace

#define KDCONF_SESSION_HELP \
  "  --session NAME  the session (default: default); one user may keep several\n"

const Command &stage_command() {
  static const Command c = {
      "stage",
      "set|delete|add|move ARGS...",
      "record a change to commit later, without touching the file",
      "Records the change that `kdconf set`, `delete`, `add` or `move` with the same\n"
      "words would make (positions, --create, --append and - for standard input\n"
      "included), in a session of the calling user's, and writes no configuration\n"
      "file: `kdconf changes` lists what is staged, `kdconf revert` drops it, and\n"
      "`kdconf commit` applies every staged file at once.  The change must apply\n"
      "to the file as it is with the changes staged before it.  The first change\n"
      "of a group name keeps that group as the file holds it; a later stage or the\n"
      "commit fails (exit status 6), naming the entry, once another process has\n"
      "changed it.  stage add prints the position the new group will have.\n"
      "Sessions live in RUNTIME/kdconf-stage-UID (RUNTIME: $KDCONF_STAGE_DIR,\n"
      "else $XDG_RUNTIME_DIR, else /run for root and /tmp for other users),\n"
      "readable by the user alone; they may be forgotten at a reboot.\n"
      "\n" KDCONF_SESSION_HELP "  --create, --append  as for set\n",
      cmd_stage,
      kSessionOption | kCreateOption | kAppendOption};
  return c;
}

const Command &changes_command() {
  static const Command c = {
      "changes",
      "[CFG]",
      "list the staged changes",
      "Prints, for every configuration file with staged changes (or CFG alone), a\n"
      "line staged<TAB>CFG and then what its commit would change, as the dry runs\n"
      "print it: -GROUP.KEY='value as staged against' and +GROUP.KEY='new value'.\n"
      "\n" KDCONF_SESSION_HELP,
      cmd_changes,
      kSessionOption};
  return c;
}

const Command &revert_command() {
  static const Command c = {"revert",
                            "[CFG]",
                            "drop the staged changes",
                            "Drops every staged change of the session, or those of CFG alone.  No\n"
                            "configuration file is touched.\n"
                            "\n" KDCONF_SESSION_HELP,
                            cmd_revert,
                            kSessionOption};
  return c;
}

const Command &commit_command() {
  static const Command c = {
      "commit",
      "",
      "apply every staged change in one transaction",
      "Applies the session's staged changes to every file they name in one\n"
      "transaction: every file changes, or none.  Each file's staged groups are\n"
      "first compared with what the file holds now; an entry that another process\n"
      "changed since it was staged fails the commit with exit status 6, naming\n"
      "it, and nothing is written (revert, then stage again).  The session is\n"
      "empty after a commit.  " KDCONF_WAIT_HELP "\n" KDCONF_SESSION_HELP
      "  --confirm SECONDS  rolled back unless `kdconf confirm` comes within\n"
      "                     SECONDS (a waiting process is left to do it)\n",
      cmd_commit,
      kSessionOption | kConfirmOption};
  return c;
}

}  // namespace kdtool
