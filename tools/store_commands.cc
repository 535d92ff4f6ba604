// The configuration-file commands: get, set, apply, sign, check, verify,
// md2sum and keyval.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <new>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.h"
#include "entry_diff.h"
#include "edit_commands.h"
#include "kdconf.h"
#include "kdconf_limits.h"

namespace kdtool {

namespace {

// A value read back larger than this is refused rather than grown into.
constexpr std::size_t kMaxValue = 64u << 20;
using kdconf::kMaxBatchName;

std::string what_of(const std::string &cfg, const std::string &group, const std::string &key) {
  return group + "/" + key + " of " + cfg;
}

// ---- get / set / show ---------------------------------------------------------

// The JSON text of `j` with a line feed, or "" (after reporting) when a
// string in it is not UTF-8.
template <typename Json>
bool emit_json(const Json &j, const std::string &what) {
  std::string text;
  try {
    text = j.dump(2);
  } catch (const nlohmann::json::exception &) {
    fail("cannot print " + what + " as JSON: it holds text that is not UTF-8");
    return false;
  }
  emit(text + "\n");
  return true;
}

// A value from standard input for `-`: every byte as read.
int value_argument(const std::string &arg, const std::string &what, std::string &value) {
  if (arg != "-") {
    value = arg;
    return kOk;
  }
  if (!read_all_stdin(value))
    return fail("cannot read the value of " + what + " from standard input: " + error_text(errno));
  if (value.find('\0') != std::string::npos)
    return fail("cannot write " + what + ": the value from standard input holds a zero byte");
  return kOk;
}

int cmd_get(const Options &opts, const Args &a) {
  if (a.size() != 3) return usage_error("get", "expects CFG GROUP KEY");
  const std::string &cfg = a[0], &group = a[1], &key = a[2];
  std::vector<char> buf(4096, '\0');
  int rc;
  for (;;) {
    rc = kd_getcfg(cfg.c_str(), group.c_str(), key.c_str(), buf.data(),
                   static_cast<unsigned int>(buf.size()));
    // The buffer is filled like strncpy: a value that did not fit leaves no
    // zero byte at the end.  Read again with more room.
    if (rc != 0 || buf.back() == '\0') break;
    if (buf.size() >= kMaxValue)
      return fail("cannot read " + what_of(cfg, group, key) + ": the value is longer than " +
                  std::to_string(kMaxValue) + " bytes");
    buf.assign(buf.size() * 4, '\0');
  }
  if (rc != 0) {
    const int status = exit_status(kd_last_error());
    return fail(status, "cannot read " + what_of(cfg, group, key) + ": " +
                            explain_store_failure(opts, rc, cfg, group.c_str(), key.c_str(), false));
  }
  std::string value(buf.data(), strnlen(buf.data(), buf.size()));
  if (opts.json) {
    nlohmann::ordered_json j;
    j[group][key] = value;
    return emit_json(j, what_of(cfg, group, key)) ? kOk : kFailed;
  }
  emit(value + "\n");
  return kOk;
}

int cmd_set(const Options &opts, const Args &a) {
  if (a.size() != 4) return usage_error("set", "expects CFG GROUP KEY VALUE (or - for standard input)");
  const std::string &cfg = a[0], &group = a[1], &key = a[2];
  std::string raw;
  if (int status = value_argument(a[3], what_of(cfg, group, key), raw)) return status;
  if (opts.create || opts.dry_run) return set_by_edit(opts, cfg, group, key, raw);
  const std::string value = literal_value(raw);
  if (value.size() >= UINT_MAX)
    return fail("cannot write " + what_of(cfg, group, key) + ": the value is too long");
  int rc = kd_setcfg(cfg.c_str(), group.c_str(), key.c_str(), value.c_str(),
                     static_cast<unsigned int>(value.size()));
  if (rc == 0) return kOk;
  const int reason = kd_last_error();
  const std::string why = reason == KD_EVALUE
                              ? std::string(kValueRefused)
                              : explain_store_failure(opts, rc, cfg, group.c_str(), key.c_str());
  return fail(exit_status(reason), "cannot write " + what_of(cfg, group, key) + ": " + why);
}

// kd_foreachcfg's callback: the entries, in order, into an Entries.
int collect_entry(void *ctx, const char *group, unsigned group_nth, const char *key,
                  unsigned key_nth, const char *value, size_t len) {
  try {
    Entry e;
    e.group = group;
    e.group_nth = group_nth;
    e.has_key = key != nullptr;
    if (key) e.key = key;
    e.key_nth = key_nth;
    if (value) e.value.assign(value, len);
    static_cast<Entries *>(ctx)->push_back(std::move(e));
    return 0;
  } catch (const std::bad_alloc &) {
    return ENOMEM;
  }
}

int cmd_show(const Options &opts, const Args &a) {
  if (a.size() != 1 && a.size() != 2) return usage_error("show", "expects CFG [GROUP]");
  const std::string &cfg = a[0];
  const std::string *only_group = a.size() == 2 ? &a[1] : nullptr;
  // One guarded read of the library: the file's lock, its check and every
  // value, bounded as every read is.
  Entries entries;
  int rc = retry_while_locked(opts, [&] {
    entries.clear();
    return kd_foreachcfg(cfg.c_str(), only_group ? only_group->c_str() : nullptr, collect_entry,
                         &entries);
  });
  if (rc == ENOMEM) return fail("cannot show " + cfg + ": " + error_text(ENOMEM));
  if (rc != 0) {
    const int reason = kd_last_error();
    std::string why = explain_store_failure(opts, rc, cfg, nullptr, nullptr, false);
    if (rc == -1 && reason == KD_EVALUE)
      why = "its values expand entity references beyond the bound of one read";
    return fail(exit_status(reason), "cannot show " + cfg + ": " + why);
  }
  if (only_group && entries.empty())
    return fail(kNotFound, "cannot show group " + *only_group + " of " + cfg + ": no group \"" +
                               *only_group + "\" in " + cfg);
  if (opts.json) return emit_json(entries_json(entries), cfg) ? kOk : kFailed;
  // A group without keys has no line.
  std::string text;
  for (const Entry &e : entries) {
    if (e.has_key) text += entry_name(e) + "=" + shell_quoted(e.value) + "\n";
  }
  emit(text);
  return kOk;
}

// ---- apply -------------------------------------------------------------------

struct Edit {
  long line;
  std::string group, key, value;
};

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// One line of apply's input: GROUP KEY VALUE, separated by blanks; the value
// is the rest of the line after the blanks that follow KEY, kept as it is.
// Returns false for a line to skip (blank or comment); sets `err` for a line
// that is malformed.
bool parse_edit_line(std::string text, long line, Edit &edit, std::string &err) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::size_t p = 0;
  auto skip_blanks = [&] {
    while (p < text.size() && is_blank(text[p])) ++p;
  };
  auto token = [&] {
    std::size_t start = p;
    while (p < text.size() && !is_blank(text[p])) ++p;
    return text.substr(start, p - start);
  };
  skip_blanks();
  if (p == text.size() || text[p] == '#') return false;
  edit.line = line;
  edit.group = token();
  skip_blanks();
  edit.key = token();
  if (edit.key.empty()) {
    err = "line " + std::to_string(line) + ": expected GROUP KEY VALUE";
    return false;
  }
  if (p < text.size()) ++p;  // the blank that ends KEY
  skip_blanks();
  edit.value = text.substr(p);
  return true;
}

int read_edits(std::vector<Edit> &edits) {
  char *line = nullptr;
  std::size_t cap = 0;
  long number = 0;
  ssize_t n;
  int status = kOk;
  while ((n = getline(&line, &cap, stdin)) >= 0) {
    ++number;
    std::string text(line, static_cast<std::size_t>(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.find('\0') != std::string::npos) {
      status = usage_error("apply", "line " + std::to_string(number) + ": contains a zero byte");
      break;
    }
    Edit e;
    std::string err;
    if (parse_edit_line(text, number, e, err)) {
      edits.push_back(std::move(e));
    } else if (!err.empty()) {
      status = usage_error("apply", err);
      break;
    }
  }
  if (status == kOk && std::ferror(stdin))
    status = fail("cannot read the edits from standard input: " + error_text(errno));
  std::free(line);
  return status;
}

int cmd_apply(const Options &opts, const Args &a) {
  if (a.size() != 1) return usage_error("apply", "expects CFG (edits come on standard input)");
  const std::string &cfg = a[0];
  if (opts.json) return apply_merge_patch(opts, cfg);
  std::vector<Edit> edits;
  if (int status = read_edits(edits)) return status;
  if (edits.empty()) return kOk;
  if (opts.dry_run) {
    std::vector<Change> changes;
    for (const Edit &e : edits) {
      Change c;
      c.group = e.group;
      c.key = e.key;
      c.value = e.value;
      c.origin = "line " + std::to_string(e.line) + ": ";
      changes.push_back(std::move(c));
    }
    return run_changes(opts, cfg, changes, "cannot apply the edits to " + cfg + ": ", nullptr);
  }

  const std::string head = "cannot apply the edits to " + cfg + ": ";
  // The batch would create a missing file, empty and unsigned; refuse instead.
  struct stat st;
  if (stat(config_path(cfg).c_str(), &st) != 0 && errno == ENOENT)
    return fail(kNotFound, head + "no such configuration file " + config_path(cfg));

  for (const Edit &e : edits) {
    const std::string value = literal_value(e.value);
    int rc = kd_prepare_setcfg(cfg.c_str(), e.group.c_str(), e.key.c_str(), value.c_str(),
                               static_cast<unsigned int>(value.size()));
    if (rc == 0) continue;
    const int reason = kd_last_error();
    const int status = exit_status(reason);
    std::string why = "the library refused to queue it (run with --debug for its messages)";
    if (reason == KD_EVALUE) why = kValueRefused;
    if (e.group.size() > kMaxBatchName)
      why = "the group name is longer than " + std::to_string(kMaxBatchName) + " characters";
    else if (e.key.size() > kMaxBatchName)
      why = "the key name is longer than " + std::to_string(kMaxBatchName) + " characters";
    else if (cfg.size() > kdconf::kMaxCfgName)
      why = "the configuration name is longer than " + std::to_string(kdconf::kMaxCfgName) +
            " characters";
    return fail(status, head + "line " + std::to_string(e.line) + ": " + why);
  }

  int rc = kd_finalize_setcfg(cfg.c_str());
  if (rc == 0) return kOk;
  const int status = exit_status(kd_last_error());
  std::string why;
  if (rc == -1) {
    why = explain_file_problem(cfg);
    if (why.empty()) why = explain_document_problem(cfg);
    for (std::size_t i = 0; why.empty() && i < edits.size(); ++i) {
      std::string missing = explain_missing_group_key(cfg, edits[i].group, edits[i].key);
      if (!missing.empty()) why = "line " + std::to_string(edits[i].line) + ": " + missing;
    }
  }
  if (why.empty()) why = explain_store_failure(opts, rc, cfg, nullptr, nullptr);
  return fail(status, head + why);
}

// ---- sign / check / verify ---------------------------------------------------

std::string explain_sign_failure(const std::string &cfg) {
  QuietLibrary quiet;
  if (cfg.size() > 127) return "the configuration name is longer than 127 characters";
  const std::string path = config_path(cfg);
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? "no such configuration file " + path
                           : "cannot reach " + path + ": " + error_text(errno);
  int fd = open_regular_file(path, O_RDWR);
  if (fd < 0 && (errno == EINVAL || errno == EISDIR)) return path + " is not a regular file";
  if (fd < 0) return "cannot open " + path + " for reading and writing: " + error_text(errno);
  close(fd);
  const std::string sigdir = config_root() + "/sig";
  if (signature_link_refused(config_root()))
    return "the signature directory " + sigdir +
           " is a symbolic link that belongs neither to the owner of the root nor to this "
           "user, and the library does not follow it";
  if (stat(sigdir.c_str(), &st) != 0)
    return "cannot create the signature directory " + sigdir + ": " + error_text(errno);
  if (access(sigdir.c_str(), W_OK | X_OK) != 0)
    return "cannot write in the signature directory " + sigdir + ": " + error_text(errno);
  return "the library refused to sign it (run with --debug for its messages)";
}

int cmd_sign(const Options &opts, const Args &a) {
  if (a.empty()) return usage_error("sign", "expects at least one CFG");
  int status = kOk;
  for (const std::string &cfg : a) {
    const std::string path = config_path(cfg);
    // Signed under the file's exclusive lock, as a write would be, so that no
    // other process's guarded write is under way meanwhile.  Where the lock
    // can lapse (a classic lock, ended by the library's own close of the
    // file), a file replaced during the signing is signed again as it now is.
    // The library waits for the locks of the signature's own files for what
    // is left of the --wait time once the file's lock is had.
    int rc = -1;
    int failed = kFailed;
    HeldLock lock;
    Backoff backoff(opts);
    for (int attempt = 0; attempt < 10; ++attempt) {
      rc = lock.acquire(backoff, path, true);
      if (rc != 0) {
        failed = lock.failure_status(rc);
        break;
      }
      kd_set_lock_wait(backoff.left_ms());
      rc = kd_signcfg(nullptr, cfg.c_str()) == 0 ? 0 : -1;
      if (rc != 0) failed = exit_status(kd_last_error());
      // A signature file that another signer kept locked all the time.
      if (rc != 0 && kd_last_error() == KD_ELOCKED) rc = -EAGAIN;
      kd_set_lock_wait(wait_milliseconds(opts));
      if (rc != 0 || lock.still_names(path)) break;
    }
    if (rc == 0) continue;
    if (rc < -1)  // the lock, refused or failed
      status = fail(failed, "cannot sign " + cfg + ": " +
                                explain_store_failure(opts, rc, cfg, nullptr, nullptr));
    else
      status = fail(failed, "cannot sign " + cfg + ": " + explain_sign_failure(cfg));
  }
  return status;
}

// ---- check / verify -----------------------------------------------------------

// One line of check's or verify's report.  Most name one file; a shared
// signature names every file that shares it.
struct StateLine {
  std::string state;
  std::vector<std::string> names;
  std::string signature;  // shared-signature: the signature file, relative to the root
};

// The state of a configuration file that did not check as valid, told by
// looking at it (while its shared lock is still held).
std::string failed_state(const std::string &root, const std::string &name) {
  const std::string path = root + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return "absent";
  int fd = open_regular_file(path, O_RDONLY);
  if (fd < 0) return "unreadable";
  close(fd);
  if (signature_link_refused(root)) return "linked-sig";
  if (stat(signature_path(root, name).c_str(), &st) != 0 && errno == ENOENT) return "unsigned";
  return "mismatch";
}

// The states of configuration files, as the library sees them, each
// checked under the file's shared lock (waited for up to the --wait time)
// so that no guarded write of it is under way meanwhile.  Four files are
// locked and checked at a time, with one call that digests the four
// together.
std::vector<std::string> file_states(const Options &opts, const std::string &root,
                                     const std::vector<std::string> &names) {
  constexpr std::size_t kTogether = 4;
  std::vector<std::string> states(names.size());
  for (std::size_t first = 0; first < names.size(); first += kTogether) {
    const std::size_t n = std::min(kTogether, names.size() - first);
    HeldLock locks[kTogether];
    std::vector<const char *> batch;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < n; ++i) {
      // -1: the file does not open, which failed_state() tells apart.  A
      // lock that fails for another reason than another process's lock
      // leaves the check to the library, which looks again while the file
      // changes.
      if (lock_refused(locks[i].acquire(opts, root + "/" + names[first + i], false))) {
        states[first + i] = "locked";
        continue;
      }
      batch.push_back(names[first + i].c_str());
      index.push_back(first + i);
    }
    std::vector<int> results(batch.size(), 0);
    if (!batch.empty())
      kd_check_signcfg_many(root.c_str(), batch.data(), static_cast<unsigned>(batch.size()),
                            results.data());
    for (std::size_t b = 0; b < batch.size(); ++b)
      states[index[b]] = results[b] == 1 ? "valid" : failed_state(root, names[index[b]]);
  }
  return states;
}

// Words for people in the --table form.
std::string table_word(const std::string &state) {
  static const std::map<std::string, std::string> words = {
      {"mismatch", "signature mismatch"}, {"unsigned", "signature missing"},
      {"absent", "no such file"},         {"shared-signature", "shared signature"},
      {"linked-sig", "untrusted sig/ link"}, {"locked", "still locked"},
  };
  auto it = words.find(state);
  return it == words.end() ? state : it->second;
}

// Prints the states; returns kFailed (with one line on standard error) when
// any line is not valid.
int print_states(const Options &opts, std::vector<StateLine> lines) {
  std::stable_sort(lines.begin(), lines.end(),
                   [](const StateLine &x, const StateLine &y) { return x.names[0] < y.names[0]; });
  std::size_t bad = 0;
  for (const StateLine &l : lines)
    if (l.state != "valid") ++bad;
  if (opts.json) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const StateLine &l : lines) {
      nlohmann::ordered_json e;
      e["state"] = l.state;
      if (l.names.size() == 1) {
        e["name"] = l.names[0];
      } else {
        e["names"] = l.names;
        e["signature"] = l.signature;
      }
      j.push_back(e);
    }
    if (!emit_json(j, "the states")) return kFailed;
  } else if (opts.table) {
    emit("STATE               FILE\n");
    for (const StateLine &l : lines) {
      char cell[64];
      std::snprintf(cell, sizeof cell, "%-19s ", table_word(l.state).c_str());
      std::string names;
      for (const std::string &n : l.names) names += (names.empty() ? "" : ", ") + n;
      emit(cell + names + "\n");
    }
  } else {
    for (const StateLine &l : lines) {
      std::string line = l.state;
      for (const std::string &n : l.names) line += "\t" + safe_line_name(n);
      emit(line + "\n");
    }
  }
  if (bad == 0) return kOk;
  return fail("not valid: " + std::to_string(bad) + " of " + std::to_string(lines.size()) + " entries");
}

int cmd_check(const Options &opts, const Args &a) {
  if (a.empty()) return usage_error("check", "expects at least one CFG");
  const std::string root = config_root();
  std::vector<StateLine> lines;
  const std::vector<std::string> names(a.begin(), a.end());
  const std::vector<std::string> states = file_states(opts, root, names);
  for (std::size_t i = 0; i < names.size(); ++i) lines.push_back({states[i], {names[i]}, ""});
  return print_states(opts, lines);
}

bool ends_with(const std::string &s, const char *suffix) {
  std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The store's temporary file of a write: "NAME.kdconf-tmp" beside the file
// (or a name made from it).
// What the walk below the root finds.
struct Found {
  std::vector<std::string> files, unreadable_dirs, leftovers;
};

// Collects the configuration files below root/rel (names relative to root).
// The signature directory, the product specification and the store's
// temporary files are no configuration files; temporary files are leftovers
// of an interrupted write.
void walk(const std::string &root, const std::string &rel, Found &found) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR *d = opendir(dir.c_str());
  if (!d) {
    found.unreadable_dirs.push_back(rel + "/");
    return;
  }
  std::vector<std::string> entries;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (rel.empty() && (n == "sig" || n == "prodspec")) continue;
    entries.push_back(n);
  }
  closedir(d);
  for (const std::string &n : entries) {
    const std::string name = rel.empty() ? n : rel + "/" + n;
    const std::string path = root + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (is_temporary_name(n)) {
      found.leftovers.push_back(name);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walk(root, name, found);
      continue;
    }
    // A symbolic link counts when it leads to a file; links to directories
    // are not followed, so the walk cannot loop.
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
      found.files.push_back(name);  // dangling: reported as unreadable
      continue;
    }
    if (S_ISREG(st.st_mode)) found.files.push_back(name);
  }
}

// Pending signatures ("FLAT.sig.pending", or a name made from it) and
// temporary files that an interrupted signing left in sig/.  A signature
// directory the library does not follow is not looked into.
void find_signature_leftovers(const std::string &root, Found &found) {
  if (signature_link_refused(root)) return;
  DIR *d = opendir((root + "/sig").c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (ends_with(n, ".sig.pending") || n.find(".sig.pending.") != std::string::npos ||
        is_temporary_name(n))
      found.leftovers.push_back("sig/" + n);
  }
  closedir(d);
}

// The signature file name of a configuration name (first 127 characters,
// '/' as '_'), relative to the root.
std::string signature_name(const std::string &name) {
  const std::string path = signature_path("", name);  // "/sig/FLAT.sig"
  return path.substr(1);
}

// KDCONF_NO_OFD_LOCKS builds the tool as for a C library without the
// open-file-description commands.
#if defined(F_OFD_GETLK) && !defined(KDCONF_NO_OFD_LOCKS)
constexpr int kOfdGetLock = F_OFD_GETLK;
#else
constexpr int kOfdGetLock = F_GETLK;
#endif

// True when another process holds a lock on the file at `path` that
// conflicts with a lock of `type` (F_RDLCK: a write lock; F_WRLCK: any).
bool locked_by_another(const std::string &path, short type) {
  int fd = open_regular_file(path, O_RDONLY);
  if (fd < 0) return false;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  int rc = fcntl(fd, kOfdGetLock, &fl);
  if (rc != 0 && errno == EINVAL) {  // a kernel before open file description locks
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    rc = fcntl(fd, F_GETLK, &fl);
  }
  close(fd);
  return rc == 0 && fl.l_type != F_UNLCK;
}

// A leftover is what an interrupted write left; what a live write holds is
// none.  A writer holds its temporary file locked, and the configuration
// file a pending signature belongs to (`owners`, relative to the root)
// locked for writing.  A name that is gone, or has come to name another
// file, after a short pause was a live writer's as well: a writer creates
// its temporary file just before it locks it.
bool is_leftover(const std::string &root, const std::string &name,
                 const std::vector<std::string> &owners) {
  const std::string path = root + "/" + name;
  struct stat before, after;
  for (int look = 0; look < 2; ++look) {
    if (lstat(path.c_str(), look == 0 ? &before : &after) != 0) return false;
    if (look == 1 && (before.st_dev != after.st_dev || before.st_ino != after.st_ino))
      return false;
    if (locked_by_another(path, F_WRLCK)) return false;
    for (const std::string &owner : owners)
      if (locked_by_another(root + "/" + owner, F_RDLCK)) return false;
    if (look == 0) {
      struct timespec ts = {0, 20 * 1000 * 1000};
      while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
      }
    }
  }
  return true;
}

int cmd_verify(const Options &opts, const Args &a) {
  if (!a.empty()) return usage_error("verify", "takes no arguments (use --root DIR)");
  const std::string root = config_root();
  struct stat st;
  if (stat(root.c_str(), &st) != 0)
    return fail("cannot verify " + root + ": " +
                (errno == ENOENT ? std::string("no such directory") : error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail("cannot verify " + root + ": not a directory");
  if (DIR *d = opendir(root.c_str()))
    closedir(d);
  else
    return fail("cannot read the configuration root " + root + ": " + error_text(errno));
  Found found;
  walk(root, "", found);
  find_signature_leftovers(root, found);
  std::vector<StateLine> lines;
  std::map<std::string, std::vector<std::string>> by_signature;
  const std::vector<std::string> states = file_states(opts, root, found.files);
  for (std::size_t i = 0; i < found.files.size(); ++i) {
    const std::string &n = found.files[i];
    lines.push_back({states[i], {n}, ""});
    by_signature[signature_name(n)].push_back(n);
  }
  for (const std::string &d : found.unreadable_dirs) lines.push_back({"unreadable", {d}, ""});
  for (const std::string &l : found.leftovers) {
    // The files a pending signature (sig/FLAT.sig.pending...) belongs to.
    std::vector<std::string> owners;
    const std::size_t at = l.find(".sig.pending");
    if (l.compare(0, 4, "sig/") == 0 && at != std::string::npos) {
      auto it = by_signature.find(l.substr(0, at + 4));
      if (it != by_signature.end()) owners = it->second;
    }
    if (is_leftover(root, l, owners)) lines.push_back({"leftover", {l}, ""});
  }
  for (auto &[sig, names] : by_signature) {
    if (names.size() < 2) continue;
    std::sort(names.begin(), names.end());
    lines.push_back({"shared-signature", names, sig});
  }
  return print_states(opts, lines);
}

// ---- md2sum ------------------------------------------------------------------

// md5sum's way of writing a name that holds a backslash or a line feed.
std::string escaped_name(const std::string &name, bool &escaped) {
  escaped = name.find_first_of("\\\n") != std::string::npos;
  if (!escaped) return name;
  std::string out;
  for (char ch : name) {
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '\n')
      out += "\\n";
    else
      out += ch;
  }
  return out;
}

// The MD2 digest of the file `name` ("-": standard input) as 32 hexadecimal
// digits; false with errno when it cannot be opened or read.
bool digest_hex(const std::string &name, std::string &hex) {
  int fd = name == "-" ? 0 : open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<unsigned char> chunk(1 << 16);
  MD2_Context ctx;
  MD2_Init(&ctx);
  ssize_t n;
  while ((n = read(fd, chunk.data(), chunk.size())) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) MD2_Update(&ctx, chunk.data(), static_cast<unsigned long>(n));
  int err = errno;
  if (fd != 0) close(fd);
  if (n < 0) {
    errno = err;
    return false;
  }
  unsigned char digest[16];
  MD2_Final(digest, &ctx);
  hex.clear();
  for (unsigned char b : digest) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", b);
    hex += h;
  }
  return true;
}

// md5sum's way of writing a name on a line: one that holds a backslash or
// a line feed gets a backslash before the line and escapes inside.
std::string line_prefix(const std::string &name) {
  return name.find_first_of("\\\n") != std::string::npos ? "\\" : "";
}

int print_digests(const Args &files) {
  int status = kOk;
  for (const std::string &name : files) {
    std::string hex;
    if (!digest_hex(name, hex)) {
      status = fail("md2sum: " + name + ": " + error_text(errno));
      continue;
    }
    bool escaped = false;
    const std::string shown = escaped_name(name, escaped);
    emit((escaped ? "\\" : "") + hex + "  " + shown + "\n");
  }
  return status;
}

// One line of a sums file: "DIGEST  NAME", "DIGEST *NAME", either with a
// leading backslash when NAME is escaped, or "MD2 (NAME) = DIGEST".
bool parse_sum_line(std::string line, std::string &hex, std::string &name) {
  std::size_t p = 0;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  line.erase(0, p);
  auto is_hex = [](const std::string &h) {
    return h.size() == 32 && h.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  };
  bool escaped = !line.empty() && line[0] == '\\';
  if (escaped) line.erase(0, 1);
  if (line.compare(0, 5, "MD2 (") == 0) {
    std::size_t close = line.rfind(") = ");
    if (close == std::string::npos || close < 5) return false;
    name = line.substr(5, close - 5);
    hex = line.substr(close + 4);
  } else {
    if (line.size() < 35 || line[32] != ' ' || (line[33] != ' ' && line[33] != '*')) return false;
    hex = line.substr(0, 32);
    name = line.substr(34);
  }
  if (!is_hex(hex) || name.empty()) return false;
  for (char &ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (escaped) {
    std::string plain;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] != '\\') {
        plain += name[i];
        continue;
      }
      if (++i == name.size()) return false;
      if (name[i] == '\\')
        plain += '\\';
      else if (name[i] == 'n')
        plain += '\n';
      else
        return false;
    }
    name = plain;
  }
  return true;
}

std::string counted(std::size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void warn_line(const std::string &text) {
  std::fflush(results());
  std::fprintf(stderr, "kdconf: md2sum: %s\n", text.c_str());
}

// md2sum -c: checks the files listed in each sums file, with md5sum's
// messages and exit status.
int check_digests(const Options &opts, const Args &sums) {
  int status = kOk;
  for (const std::string &list : sums) {
    const std::string shown_list = list == "-" ? "standard input" : list;
    FILE *in = list == "-" ? stdin : std::fopen(list.c_str(), "r");
    if (!in) {
      warn_line(list + ": " + error_text(errno));
      status = kFailed;
      continue;
    }
    std::size_t proper = 0, improper = 0, unreadable = 0, mismatched = 0, verified = 0;
    char *buf = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    long number = 0;
    while ((n = getline(&buf, &cap, in)) >= 0) {
      ++number;
      std::string line(buf, static_cast<std::size_t>(n));
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '#') continue;
      std::string hex, name;
      if (line.find('\0') != std::string::npos || !parse_sum_line(line, hex, name)) {
        ++improper;
        if (opts.warn)
          warn_line(shown_list + ": " + std::to_string(number) +
                    ": improperly formatted MD2 checksum line");
        continue;
      }
      ++proper;
      const std::string shown = line_prefix(name) + [&] {
        bool e;
        return escaped_name(name, e);
      }();
      std::string actual;
      if (!digest_hex(name, actual)) {
        int err = errno;
        if (err == ENOENT && opts.ignore_missing) continue;
        ++unreadable;
        warn_line(name + ": " + error_text(err));
        if (!opts.status) emit(shown + ": FAILED open or read\n");
        continue;
      }
      ++verified;
      if (actual != hex) {
        ++mismatched;
        if (!opts.status) emit(shown + ": FAILED\n");
      } else if (!opts.status && !opts.quiet) {
        emit(shown + ": OK\n");
      }
    }
    bool read_error = std::ferror(in) != 0;
    int err = errno;
    std::free(buf);
    if (in != stdin) std::fclose(in);
    if (read_error) {
      warn_line(shown_list + ": " + error_text(err));
      status = kFailed;
      continue;
    }
    if (proper == 0) {
      warn_line(shown_list + ": no properly formatted MD2 checksum lines found");
      status = kFailed;
      continue;
    }
    if (!opts.status) {
      if (improper)
        warn_line("WARNING: " + counted(improper, "line is", "lines are") + " improperly formatted");
      if (unreadable)
        warn_line("WARNING: " + counted(unreadable, "listed file", "listed files") +
                  " could not be read");
      if (mismatched)
        warn_line("WARNING: " + counted(mismatched, "computed checksum", "computed checksums") +
                  " did NOT match");
    }
    if (opts.ignore_missing && verified == 0) {
      warn_line(shown_list + ": no file was verified");
      status = kFailed;
    }
    if (unreadable || mismatched || (opts.strict && improper)) status = kFailed;
  }
  return status;
}

int cmd_md2sum(const Options &opts, const Args &a) {
  Args files = a.empty() ? Args{"-"} : a;
  if (!opts.check && (opts.quiet || opts.status || opts.strict || opts.warn || opts.ignore_missing))
    return usage_error("md2sum", "--quiet, --status, --strict, --warn and --ignore-missing "
                                 "go with --check");
  return opts.check ? check_digests(opts, files) : print_digests(files);
}

// ---- keyval ------------------------------------------------------------------

// Words for a failed key access; `reason` is kd_last_error() right after it.
// The name is checked first: only an element name forms an expression that
// selects elements by that name and nothing else.
std::string explain_keyval(const std::string &path, const std::string &key, bool writing,
                           int reason) {
  QuietLibrary quiet;
  if (!library_accepts_name(key)) return "\"" + key + "\" is not an XML element name";
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? "no such file " + path : path + ": " + error_text(errno);
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (access(path.c_str(), R_OK) != 0) return "cannot read " + path + ": " + error_text(errno);
  xmlDocPtr doc = xml_get_doc(path.c_str());
  if (!doc) return path + " is not well-formed XML";
  const std::string expr = "//" + key;
  xmlXPathObjectPtr set = xml_get_nodeset(doc, BAD_CAST expr.c_str());
  int count = set && set->nodesetval ? set->nodesetval->nodeNr : 0;
  if (set) xmlXPathFreeObject(set);
  xmlFreeDoc(doc);
  if (count == 0) return "no element named \"" + key + "\" in " + path;
  if (count > 1)
    return std::to_string(count) + " elements are named \"" + key + "\" in " + path +
           "; the name must occur once";
  if (reason == KD_EINVAL) return "the element name \"" + key + "\" is too long for key access";
  if (writing) {
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (dir.empty()) dir = "/";
    if (access(path.c_str(), W_OK) != 0 || access(dir.c_str(), W_OK | X_OK) != 0)
      return "cannot write " + path + ": " + error_text(errno);
  }
  return "the library refused the operation (run with --debug for its messages)";
}

int cmd_keyval_get(const Options &, const Args &a) {
  if (a.size() != 2) return usage_error("keyval get", "expects PATH KEY");
  char *value = kdconf_get_keyval(a[0].c_str(), a[1].c_str());
  if (!value) {
    const int reason = kd_last_error();
    return fail(exit_status(reason), "cannot read \"" + a[1] + "\" in " + a[0] + ": " +
                                         explain_keyval(a[0], a[1], false, reason));
  }
  emit(std::string(value) + "\n");
  std::free(value);
  return kOk;
}

int cmd_keyval_set(const Options &, const Args &a) {
  if (a.size() != 3) return usage_error("keyval set", "expects PATH KEY VALUE (or - for standard input)");
  std::string raw;
  if (int status = value_argument(a[2], "\"" + a[1] + "\" in " + a[0], raw)) return status;
  const std::string value = literal_value(raw);
  if (value.size() > INT_MAX) return fail("cannot write \"" + a[1] + "\": the value is too long");
  if (kdconf_set_keyval(a[0].c_str(), a[1].c_str(), value.c_str(), static_cast<int>(value.size())) != 0) {
    const int reason = kd_last_error();
    const std::string why =
        reason == KD_EVALUE ? std::string(kValueRefused) : explain_keyval(a[0], a[1], true, reason);
    return fail(exit_status(reason), "cannot write \"" + a[1] + "\" in " + a[0] + ": " + why);
  }
  return kOk;
}

}  // namespace

// The text shared by the help of the guarded commands.
#define KDCONF_WAIT_HELP                                                             \
  "While another process holds the file's lock (a write under way), the command\n" \
  "retries with short pauses for up to 10 seconds, or the time --wait SECONDS\n"   \
  "gives; --wait 0 fails at once.\n"

const std::vector<Command> &commands() {
  static const std::vector<Command> table = {
      {"get", "CFG GROUP KEY", "print one value of a configuration file",
       "Prints the text of element KEY in element GROUP of configuration file CFG\n"
       "(a name relative to the root, such as network/vlan.xml), followed by a line\n"
       "feed.  The file is read under its lock, and only while it matches its\n"
       "signature.  " KDCONF_WAIT_HELP "\n"
       "  --json   print {\"GROUP\": {\"KEY\": \"VALUE\"}} instead\n",
       cmd_get, kJsonOption},
      {"set", "CFG GROUP KEY VALUE|-", "change one value and sign the file again",
       "Sets the text of element KEY in element GROUP of configuration file CFG to\n"
       "VALUE, saves the file and signs it again.  With - as VALUE the value is\n"
       "standard input, every byte as read (line feeds included); to store a lone\n"
       "-, give it on standard input.  A VALUE that begins with - follows --:\n"
       "kdconf set CFG GROUP KEY -- -5.  GROUP and KEY must exist unless --create\n"
       "is given; a file that no longer matches its signature is not changed.\n"
       "VALUE is stored as written (an & is an &, not the start of an XML\n"
       "reference).  " KDCONF_WAIT_HELP "\n"
       "  --create   a missing GROUP (the last group of the file) or KEY (the last\n"
       "             key of its group) is created\n"
       "  --dry-run  print what would change (-GROUP.KEY='old', +GROUP.KEY='new'),\n"
       "             write nothing\n",
       cmd_set, kCreateOption | kDryRunOption},
      delete_command(),
      {"show", "CFG [GROUP]", "print every value of a configuration file",
       "Prints every group, key and value of configuration file CFG (or of its\n"
       "groups named GROUP), one per line as GROUP.KEY='VALUE', in document order,\n"
       "quoted for the shell: a ' in a value is written '\\''.  A value may span\n"
       "lines.  Every element below the root element and below its groups is\n"
       "shown; a name that occurs again under the same parent is followed by its\n"
       "position from the second on: rule[2].port='22', system.dns[2]='192.0.2.2'.\n"
       "The file is read in one guarded read, under its lock and only while it\n"
       "matches its signature, and its values are bounded as for get.  " KDCONF_WAIT_HELP "\n"
       "  --json   print {\"GROUP\": {\"KEY\": \"VALUE\", ...}, ...} instead; a repeated\n"
       "           name holds an array of its elements: \"rule\": [{...}, {...}]\n",
       cmd_show, kJsonOption},
      {"apply", "CFG", "apply a batch of edits read from standard input",
       "Reads edits from standard input and applies them to configuration file CFG\n"
       "in one pass: one parse, one save, one signing.  If any edit cannot be\n"
       "applied (no such group or key), none is saved.  " KDCONF_WAIT_HELP "\n"
       "Input: one edit per line, GROUP KEY VALUE, separated by spaces or tabs.\n"
       "VALUE is the rest of the line after the blanks that follow KEY, spaces and\n"
       "trailing blanks included; a line with only GROUP KEY sets an empty value.\n"
       "Blank lines and lines starting with # are skipped; a carriage return before\n"
       "the line feed is dropped.  A value cannot hold a line feed or begin with a\n"
       "blank (use kdconf set CFG GROUP KEY - for that).  Values are stored as\n"
       "written, as with `kdconf set`.  Later edits of the same key win.  Example:\n\n"
       "  printf 'system location Rack 7, Hall C\\nlog level debug\\n' |\n"
       "      kdconf apply system.xml\n\n"
       "  --json     read a JSON merge patch (RFC 7396) over the form `kdconf show\n"
       "             --json` prints instead: a string sets a key (a missing group\n"
       "             or key is created), null deletes a key or a group (a missing\n"
       "             one is no error), an object merges into a group.  Every change\n"
       "             is made in one edit, all or nothing, and a patch that changes\n"
       "             nothing writes nothing: kdconf show --json CFG | kdconf apply\n"
       "             --json CFG leaves CFG as it is.  Arrays (elements that occur\n"
       "             more than once) can only restate what the file holds.\n"
       "  --dry-run  print what would change (-GROUP.KEY='old', +GROUP.KEY='new'),\n"
       "             write nothing\n",
       cmd_apply, kJsonOption | kDryRunOption},
      create_command(),
      remove_command(),
      {"sign", "CFG...", "sign configuration files as they are now",
       "Writes the signature of each configuration file CFG as it stands on disk,\n"
       "in ROOT/sig/, holding the file's exclusive lock as a write does.  Sign a\n"
       "file only after checking a change made outside kdconf.  " KDCONF_WAIT_HELP,
       cmd_sign},
      {"check", "CFG...", "tell whether configuration files match their signatures",
       "Prints the state of each configuration file CFG as STATE<TAB>CFG, with\n"
       "the states of `kdconf verify` (and absent: no such file), each checked\n"
       "under the file's shared lock.  Exit status 0 only when every file is\n"
       "valid.  " KDCONF_WAIT_HELP "\n"
       "  --table  an aligned table with a header, for people\n"
       "  --json   [{\"state\": STATE, \"name\": CFG}, ...]\n",
       cmd_check, kJsonOption | kTableOption},
      {"verify", "", "check every configuration file below the root",
       "Walks the configuration root (not sig/ or prodspec/) and prints one line\n"
       "STATE<TAB>NAME for every configuration file, sorted by name, a name's\n"
       "backslashes, tabs and line feeds written as \\\\, \\t and \\n:\n\n"
       "  valid             matches its signature\n"
       "  mismatch          changed since it was last signed\n"
       "  unsigned          has no signature file in ROOT/sig/\n"
       "  unreadable        cannot be read (a directory: NAME/)\n"
       "  linked-sig        ROOT/sig is a symbolic link that belongs neither to the\n"
       "                    owner of the root nor to this user: the library does not\n"
       "                    follow it, and no signature can be read or written\n"
       "  locked            another process still held the file's lock after the\n"
       "                    --wait time\n"
       "  leftover          a temporary file (*.kdconf-tmp) or a pending signature\n"
       "                    (sig/*.sig.pending) of a write that was interrupted (no\n"
       "                    live writer holds it); the next write of the file\n"
       "                    removes it\n"
       "  shared-signature  the files named on the line (NAME<TAB>NAME...) have one\n"
       "                    signature file (sub/x.xml and sub_x.xml: sig/sub_x.xml.sig):\n"
       "                    signing one breaks the other; rename one of them\n\n"
       "Exit status 0 only when every line is valid.  Each file is checked under\n"
       "its shared lock, as a read would be.  " KDCONF_WAIT_HELP "\n"
       "  --table  an aligned table with a header, for people\n"
       "  --json   [{\"state\": STATE, \"name\": NAME}, ...]; a shared signature\n"
       "           has \"names\": [...] and \"signature\": FILE instead of \"name\"\n",
       cmd_verify, kJsonOption | kTableOption},
      {"md2sum", "[-c] [FILE...]", "print or check MD2 digests, as md5sum does for MD5",
       "Prints the MD2 digest of each FILE (standard input for - or no FILE) in\n"
       "md5sum's format: 32 hexadecimal digits, two spaces, the name.  A signature\n"
       "file holds the same 16 bytes in binary.\n\n"
       "  -c, --check       read digests and names from the FILEs and check them,\n"
       "                    printing NAME: OK or NAME: FAILED; exit status 1 when\n"
       "                    any file does not match or cannot be read\n"
       "  --quiet           no OK lines\n"
       "  --status          no output at all; the exit status tells\n"
       "  --strict          improperly formatted lines make the exit status 1\n"
       "  -w, --warn        name each improperly formatted line\n"
       "  --ignore-missing  listed files that do not exist are no failure\n",
       cmd_md2sum, kMd2sumOptions},
      {"keyval", "get PATH KEY | set PATH KEY VALUE|-", "read or set an element of any XML file",
       "Reads or sets the text of the element named KEY in the XML file PATH (a\n"
       "full path, not relative to the root).  The name must occur exactly once in\n"
       "the file; VALUE is stored as written, and - takes it from standard input,\n"
       "every byte as read.  No lock is taken and no signature is checked or\n"
       "written: a file below the root changed this way fails its signature until\n"
       "it is signed.\n",
       nullptr},
      identity_command(),
      export_command(),
      import_command(),
      diff_command(),
      watch_command(),
  };
  return table;
}

const std::vector<Command> &keyval_commands() {
  static const std::vector<Command> table = {
      {"get", "PATH KEY", "print the text of the element named KEY",
       "Prints the text of the only element named KEY in the XML file PATH, with a\n"
       "line feed.  No lock, no signature.\n",
       cmd_keyval_get},
      {"set", "PATH KEY VALUE|-", "set the text of the element named KEY",
       "Sets the text of the only element named KEY in the XML file PATH to VALUE\n"
       "(- : standard input, every byte as read) and saves the file, replacing it\n"
       "atomically.  No lock, no signature.\n",
       cmd_keyval_set},
  };
  return table;
}

}  // namespace kdtool
