// The signature commands: sign, check and verify.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "backup.h"
#include "common.h"
#include "json.h"
#include "kdconf.h"
#include "kdconf_files.h"
#include "kdconf_limits.h"

namespace kdtool {

namespace {

std::string explain_sign_failure(const std::string &cfg, int reason) {
  if (reason == KD_ENOSPC || reason == KD_EROFS || reason == KD_ENOMEM) return reason_words(reason);
  QuietLibrary quiet;
  // The library forms its paths in fixed sizes; the name itself has no
  // limit of its own.
  const std::string path = config_path(cfg);
  const std::string sigdir = config_root() + "/sig";
  if (path.size() >= kdconf::kSignedPathSize)
    return "the path " + path + " is longer than " + std::to_string(kdconf::kSignedPathSize - 1) +
           " characters";
  if (sigdir.size() >= kdconf::kSignatureDirSize)
    return "the path of the signature directory " + sigdir + " is longer than " +
           std::to_string(kdconf::kSignatureDirSize - 1) + " characters";
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? "no such configuration file " + path
                           : "cannot reach " + path + ": " + error_text(errno);
  int fd = kd_opencfg(nullptr, cfg.c_str(), O_RDWR);
  if (fd < 0 && (errno == EINVAL || errno == EISDIR)) return path + " is not a regular file";
  if (fd < 0) return "cannot open " + path + " for reading and writing: " + error_text(errno);
  close(fd);
  if (signature_link_refused(config_root()))
    return "the signature directory " + sigdir +
           " is a symbolic link that belongs neither to the owner of the root nor to this "
           "user, and the library does not follow it";
  if (stat(sigdir.c_str(), &st) != 0)
    return "cannot create the signature directory " + sigdir + ": " + error_text(errno);
  if (access(sigdir.c_str(), W_OK | X_OK) != 0)
    return "cannot write in the signature directory " + sigdir + ": " + error_text(errno);
  return reason_words(reason);
}

int cmd_sign(const Options &opts, const Args &a) {
  if (a.empty()) return usage_error("sign", "expects at least one CFG");
  int status = kOk;
  for (const std::string &cfg : a) {
    // Signed under the file's exclusive lock, as a write would be, so that no
    // other process's guarded write is under way meanwhile.  Where the lock
    // can lapse (a classic lock, ended by the library's own close of the
    // file), a file replaced during the signing is signed again as it now is.
    // The library waits for the locks of the signature's own files for what
    // is left of the --wait time once the file's lock is had.
    int rc = -1;
    int failed = kFailed;
    int reason = KD_OK;
    HeldLock lock;
    Backoff backoff(opts);
    for (int attempt = 0; attempt < 10; ++attempt) {
      rc = lock.acquire(backoff, cfg, true);
      if (rc != 0) {
        failed = lock.failure_status(rc);
        break;
      }
      kd_set_lock_wait(backoff.left_ms());
      rc = kd_signcfg(nullptr, cfg.c_str()) == 0 ? 0 : -1;
      reason = kd_last_error();
      if (rc != 0) failed = exit_status(reason);
      // A signature file that another signer kept locked all the time.
      if (rc != 0 && kd_last_error() == KD_ELOCKED) rc = -EAGAIN;
      kd_set_lock_wait(wait_milliseconds(opts));
      if (rc != 0 || lock.still_names(cfg)) break;
    }
    if (rc == 0) continue;
    if (rc < -1)  // the lock, refused or failed
      status = fail(failed, "cannot sign " + cfg + ": " +
                                explain_store_failure(opts, rc, cfg, nullptr, nullptr));
    else
      status = fail(failed, "cannot sign " + cfg + ": " + explain_sign_failure(cfg, reason));
  }
  return status;
}

// ---- check / verify ----------------------------------------------------------

// One line of check's or verify's report.  Most name one file; a shared
// signature names every file that shares it.
struct StateLine {
  std::string state;
  std::vector<std::string> names;
  std::string signature;  // shared-signature: the signature file, relative to the root
};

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
      if (lock_refused(locks[i].acquire(opts, names[first + i], false))) {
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
      {"mismatch", "signature mismatch"},
      {"unsigned", "signature missing"},
      {"absent", "no such file"},
      {"shared-signature", "shared signature"},
      {"linked-sig", "untrusted sig/ link"},
      {"locked", "still locked"},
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
    JsonWriter j;
    j.begin_array();
    for (const StateLine &l : lines) {
      j.begin_object();
      j.key("state");
      j.string(l.state);
      if (l.names.size() == 1) {
        j.key("name");
        j.string(l.names[0]);
      } else {
        j.key("names");
        j.begin_array();
        for (const std::string &n : l.names) j.string(n);
        j.end_array();
        j.key("signature");
        j.string(l.signature);
      }
      j.end_object();
    }
    j.end_array();
    if (!emit_json(j, "the states")) return kFailed;
  } else if (opts.table) {
    emit("STATE               FILE\n");
    for (const StateLine &l : lines) {
      char cell[64];
      std::snprintf(cell, sizeof cell, "%-19s ", table_word(l.state).c_str());
      std::string names;
      for (const std::string &n : l.names)
        names += (names.empty() ? "" : ", ") + line_quoted(n, LineForm::bare);
      emit(cell + names + "\n");
    }
  } else {
    for (const StateLine &l : lines) {
      std::string line = l.state;
      for (const std::string &n : l.names) line += "\t" + line_quoted(n, LineForm::bare);
      emit(line + "\n");
    }
  }
  if (bad == 0) return kOk;
  return fail("not valid: " + std::to_string(bad) + " of " + std::to_string(lines.size()) +
              " entries");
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

// Pending signatures ("FLAT.sig.pending", or a name made from it) and
// temporary files that an interrupted signing left in sig/.  A signature
// directory the library does not follow is not looked into.
void find_signature_leftovers(const std::string &root, std::vector<std::string> &leftovers) {
  if (signature_link_refused(root)) return;
  DIR *d = opendir((root + "/sig").c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (is_pending_signature_name(n) || is_temporary_name(n) || kdconf::is_planted_name(n))
      leftovers.push_back("sig/" + n);
  }
  closedir(d);
}

// True when another process holds a lock on the file at `path` that
// conflicts with a lock of `type` (F_RDLCK: a write lock; F_WRLCK: any).
bool locked_by_another(const std::string &path, short type) {
  int fd = open_regular_file(path, O_RDONLY);
  if (fd < 0) return false;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  int rc = fcntl(fd, kdconf::kOfdGetLock, &fl);
  if (rc != 0 && kdconf::ofd_locks_missing(errno)) {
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
    if (look == 1 && (before.st_dev != after.st_dev || before.st_ino != after.st_ino)) return false;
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

// Something another user put at the name of a temporary file or of a
// pending signature (anything but a regular file), or what a writer moved
// out of its way from there.
bool is_planted(const std::string &root, const std::string &name) {
  const std::size_t slash = name.find_last_of('/');
  if (kdconf::is_planted_name(slash == std::string::npos ? name : name.substr(slash + 1)))
    return true;
  struct stat st;
  return lstat((root + "/" + name).c_str(), &st) == 0 && !S_ISREG(st.st_mode);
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
  // A link that leads nowhere is a file that cannot be read.
  RootWalk found;
  found.dangling_links = true;
  walk_root(root, "", found);
  std::vector<std::string> &leftovers = found.temporaries;
  find_signature_leftovers(root, leftovers);
  std::vector<StateLine> lines;
  std::map<std::string, std::vector<std::string>> by_signature;
  const std::vector<std::string> states = file_states(opts, root, found.files);
  for (std::size_t i = 0; i < found.files.size(); ++i) {
    const std::string &n = found.files[i];
    lines.push_back({states[i], {n}, ""});
    by_signature["sig/" + signature_file_name(n)].push_back(n);
  }
  for (const std::string &d : found.unreadable) lines.push_back({"unreadable", {d}, ""});
  for (const std::string &l : leftovers) {
    // The files a pending signature (sig/FLAT.sig.pending...) belongs to.
    std::vector<std::string> owners;
    const std::size_t at = l.find(kdconf::kPendingSignatureSuffix);
    if (l.compare(0, 4, "sig/") == 0 && at != std::string::npos) {
      auto it = by_signature.find(l.substr(0, at + std::strlen(kdconf::kSignatureSuffix)));
      if (it != by_signature.end()) owners = it->second;
    }
    if (is_planted(root, l)) {
      lines.push_back({"planted", {l}, ""});
    } else if (is_leftover(root, l, owners)) {
      lines.push_back({"leftover", {l}, ""});
    }
  }
  for (auto &[sig, names] : by_signature) {
    if (names.size() < 2) continue;
    std::sort(names.begin(), names.end());
    lines.push_back({"shared-signature", names, sig});
  }
  return print_states(opts, lines);
}

}  // namespace

const Command &sign_command() {
  static const Command c = {
      "sign", "CFG...", "sign configuration files as they are now",
      "Writes the signature of each configuration file CFG as it stands on disk,\n"
      "in ROOT/sig/, holding the file's exclusive lock as a write does.  Sign a\n"
      "file only after checking a change made outside kdconf.  " KDCONF_WAIT_HELP,
      cmd_sign};
  return c;
}

const Command &check_command() {
  static const Command c = {
      "check",
      "CFG...",
      "tell whether configuration files match their signatures",
      "Prints the state of each configuration file CFG as STATE<TAB>CFG, with\n"
      "the states of `kdconf verify` (and absent: no such file), each checked\n"
      "under the file's shared lock.  Exit status 0 only when every file is\n"
      "valid.  " KDCONF_WAIT_HELP
      "\n"
      "  --table  an aligned table with a header, for people\n"
      "  --json   [{\"state\": STATE, \"name\": CFG}, ...]\n",
      cmd_check,
      kJsonOption | kTableOption};
  return c;
}

const Command &verify_command() {
  static const Command c = {
      "verify",
      "",
      "check every configuration file below the root",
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
      "  planted           something that is no regular file at such a name (a\n"
      "                    directory, a link), put there by another user, or what\n"
      "                    a write moved out of its way from there\n"
      "                    (NAME.kdconf-planted); look into it, then remove it\n"
      "  shared-signature  the files named on the line (NAME<TAB>NAME...) have one\n"
      "                    signature file (sub/x.xml and sub_x.xml: sig/sub_x.xml.sig):\n"
      "                    signing one breaks the other; rename one of them\n\n"
      "Exit status 0 only when every line is valid.  Each file is checked under\n"
      "its shared lock, as a read would be.  " KDCONF_WAIT_HELP
      "\n"
      "  --table  an aligned table with a header, for people\n"
      "  --json   [{\"state\": STATE, \"name\": NAME}, ...]; a shared signature\n"
      "           has \"names\": [...] and \"signature\": FILE instead of \"name\"\n",
      cmd_verify,
      kJsonOption | kTableOption};
  return c;
}

}  // namespace kdtool
