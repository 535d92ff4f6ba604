// kdconf watch: reports each completed change of the configuration files
// below the root.  It watches the root's directories and sig/ with inotify
// (the store replaces a file by renaming a new one over it, then completes
// its signature), waits until a file has been quiet for a moment, and
// reports it only once it verifies against its signature under its shared
// lock with content that differs from what was last reported.  A file that
// changes without a matching signature is reported with its state word.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backup.h"
#include "common.h"
#include "entry_diff.h"
#include "json.h"
#include "kdconf.h"

namespace kdtool {

namespace {

// A file is looked at once it has been quiet this long, so that a burst of
// writes is reported once; a file written without pause is still looked at
// this long after its first change.
constexpr double kQuietSeconds = 0.1;
constexpr double kLongestDelay = 1.0;
// A file that does not verify is looked at once more after a quiet spell
// before it is reported.
constexpr int kFailedLooks = 2;

// What changes a directory's files.  Not IN_CLOSE_WRITE: the signature
// check opens a file read-write to digest it, and closing that descriptor
// would report a change of every file watch looks at, again and again;
// a write is seen by IN_MODIFY, a replacement by IN_MOVED_TO.
constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                      IN_ONLYDIR;

// What was last seen of one configuration file.
struct Seen {
  std::string state;   // "valid" or a state word of a file that does not verify
  std::string digest;  // MD2 of the bytes that were seen
  Entries entries;     // valid files, with --entries
};

struct Due {
  double first = 0, last = 0;
  int looks = 0;  // looks so far at a file that did not verify
};

class Watcher {
 public:
  Watcher(const Options &opts, const Args &names)
      : opts_(opts), root_(config_root()), only_(names.begin(), names.end()) {}
  ~Watcher() {
    if (inotify_ >= 0) close(inotify_);
    if (signals_ >= 0) close(signals_);
  }
  Watcher(const Watcher &) = delete;
  Watcher &operator=(const Watcher &) = delete;

  int run();

 private:
  bool wanted(const std::string &name) const { return only_.empty() || only_.count(name); }
  void watch_tree(const std::string &rel, bool mark_files);
  void watch_signatures();
  void mark(const std::string &name, double at);
  void handle_event(const struct inotify_event &ev, double at);
  void mark_all(double at);
  // Looks at a file that is due.
  enum Look { kDone, kReported, kAgain };
  Look look(const std::string &name, Due &due, double at);
  void report(const std::string &name, const std::string &event, const Seen *before,
              const Seen *after);
  void run_command(const std::string &name, const std::string &event);

  const Options &opts_;
  const std::string root_;
  const std::set<std::string> only_;
  int inotify_ = -1, signals_ = -1;
  sigset_t old_mask_;
  std::map<int, std::string> dirs_;  // watch descriptor: directory relative to the root
  std::map<std::string, Seen> seen_;
  std::map<std::string, Due> due_;
  bool initial_ = true;  // the first walk records what is there without reporting it
};

void Watcher::mark(const std::string &name, double at) {
  if (!wanted(name)) return;
  auto it = due_.find(name);
  if (it == due_.end()) {
    Due d;
    d.first = d.last = at;
    due_.emplace(name, d);
  } else {
    it->second.last = at;
  }
}

void Watcher::mark_all(double at) {
  for (const auto &[name, seen] : seen_) mark(name, at);
  for (const std::string &name : configuration_files(root_)) mark(name, at);
}

// Watches directory `rel` and every directory below it; with `mark_files`,
// the files found there are due (they may have been written before the
// watch began).
void Watcher::watch_tree(const std::string &rel, bool mark_files) {
  std::vector<std::string> dirs;
  std::vector<std::string> files = configuration_files(root_, &dirs, rel);
  for (const std::string &d : dirs) {
    int wd = inotify_add_watch(inotify_, (d.empty() ? root_ : root_ + "/" + d).c_str(),
                               kDirectoryEvents);
    if (wd >= 0) dirs_[wd] = d;
  }
  if (mark_files)
    for (const std::string &f : files) mark(f, monotonic_seconds());
}

void Watcher::watch_signatures() {
  int wd = inotify_add_watch(inotify_, (root_ + "/sig").c_str(), kDirectoryEvents);
  if (wd >= 0) dirs_[wd] = "sig";
}

void Watcher::handle_event(const struct inotify_event &ev, double at) {
  if (ev.mask & IN_Q_OVERFLOW) {
    // Events were lost: look at everything again.
    mark_all(at);
    return;
  }
  auto it = dirs_.find(ev.wd);
  if (it == dirs_.end()) return;
  const std::string rel = it->second;
  if (ev.mask & IN_IGNORED) {
    dirs_.erase(it);
    return;
  }
  if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
    // A directory went: the files that were below it are due.
    const std::string prefix = rel + "/";
    for (const auto &[name, seen] : seen_)
      if (!rel.empty() && name.compare(0, prefix.size(), prefix) == 0) mark(name, at);
    return;
  }
  if (ev.len == 0) return;
  const std::string entry = ev.name;
  if (rel == "sig") {
    // A signature completed, or a pending one written: the files it signs.
    std::string flat;
    if (kdconf::ends_with(entry, kdconf::kSignatureSuffix))
      flat = entry;
    else if (kdconf::ends_with(entry, kdconf::kPendingSignatureSuffix))
      flat = entry.substr(0, entry.size() - std::strlen(kdconf::kPendingSuffix));
    if (flat.empty()) return;
    for (const auto &[name, seen] : seen_)
      if (signature_file_name(name) == flat) mark(name, at);
    for (const std::string &name : only_)
      if (signature_file_name(name) == flat) mark(name, at);
    return;
  }
  if (rel.empty() && entry == "prodspec") return;
  if (rel.empty() && entry == "sig") {
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
      watch_signatures();
      mark_all(at);
    }
    return;
  }
  if (is_temporary_name(entry)) return;
  const std::string name = rel.empty() ? entry : rel + "/" + entry;
  if (ev.mask & IN_ISDIR) {
    if (ev.mask & (IN_CREATE | IN_MOVED_TO)) watch_tree(name, true);
    if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
      const std::string prefix = name + "/";
      for (const auto &[n, seen] : seen_)
        if (n.compare(0, prefix.size(), prefix) == 0) mark(n, at);
    }
    return;
  }
  mark(name, at);
}

Watcher::Look Watcher::look(const std::string &name, Due &due, double at) {
  const std::string path = root_ + "/" + name;
  auto known = seen_.find(name);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (known == seen_.end()) return kDone;
    Seen before = known->second;
    seen_.erase(known);
    if (initial_) return kDone;
    report(name, "removed", &before, nullptr);
    return kReported;
  }
  Seen now;
  std::string bytes;
  int rc = read_verified(opts_, name, bytes);
  if (rc == 0) {
    now.state = "valid";
    now.digest = md2_hex(bytes);
    if (opts_.entries) {
      std::string why;
      if (!document_entries(bytes.data(), bytes.size(), now.entries, why)) now.entries.clear();
    }
  } else if (lock_refused(rc)) {
    due.first = due.last = at;  // still being written after the whole wait
    return kAgain;
  } else {
    // A file that does not verify may be one caught between the steps of a
    // write: it is looked at again after a quiet spell before it is
    // reported.
    if (!initial_ && ++due.looks < kFailedLooks) {
      due.first = due.last = at;
      return kAgain;
    }
    now.state = failed_state(root_, name);
    if (now.state == "absent") return kDone;  // removed meanwhile: its event follows
    if (read_whole_file(path, bytes)) now.digest = md2_hex(bytes);
  }
  // The same content as before: a write that failed, a signature written
  // again, a file touched.
  if (known != seen_.end() && known->second.state == now.state &&
      known->second.digest == now.digest)
    return kDone;
  const bool existed = known != seen_.end();
  Seen before;
  if (existed) before = known->second;
  Seen &after = seen_[name] = now;
  if (initial_) return kDone;
  report(name,
         now.state != "valid" ? now.state
         : existed            ? "changed"
                              : "created",
         existed ? &before : nullptr, &after);
  return kReported;
}

void Watcher::report(const std::string &name, const std::string &event, const Seen *before,
                     const Seen *after) {
  const bool valid_change = event == "changed" || event == "created" || event == "removed";
  const Entries none;
  const Entries &old_entries = before && before->state == "valid" ? before->entries : none;
  const Entries &new_entries = after && after->state == "valid" ? after->entries : none;
  if (opts_.json) {
    // One line per report; bytes that are not UTF-8 become U+FFFD.
    JsonWriter j(JsonWriter::kCompact, JsonWriter::kReplace);
    j.begin_object();
    j.key("name");
    j.string(name);
    j.key("event");
    j.string(event);
    j.key("state");
    j.string(after ? after->state : "absent");
    if (after && !after->digest.empty()) {
      j.key("md2");
      j.string(after->digest);
    }
    if (opts_.entries && valid_change) {
      j.key("entries");
      j.begin_array();
      for (const EntryChange &c : diff_entries(old_entries, new_entries)) {
        j.begin_object();
        j.key("change");
        j.string(std::string(1, c.sign));
        j.key("entry");
        j.string(entry_name(*c.entry));
        if (c.entry->has_key) {
          j.key("value");
          j.string(c.entry->value);
        }
        j.end_object();
      }
      j.end_array();
    }
    j.end_object();
    emit(j.take() + "\n");
  } else if (valid_change) {
    emit(line_quoted(name, LineForm::bare) + "\n");
    if (opts_.entries) emit(diff_text(old_entries, new_entries));
  } else {
    emit(event + "\t" + line_quoted(name, LineForm::bare) + "\n");
  }
  std::fflush(results());
  if (!opts_.exec_command.empty()) run_command(name, event);
}

// Runs the --exec command through /bin/sh -c, with KDCONF_FILE naming the
// file and KDCONF_EVENT saying what happened to it, and waits for it.
void Watcher::run_command(const std::string &name, const std::string &event) {
  std::fflush(stdout);
  std::fflush(results());
  pid_t pid = fork();
  if (pid < 0) {
    fail("watch: cannot run the command for " + name + ": " + error_text(errno));
    return;
  }
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    setenv("KDCONF_FILE", name.c_str(), 1);
    setenv("KDCONF_EVENT", event.c_str(), 1);
    execl("/bin/sh", "sh", "-c", opts_.exec_command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
}

int Watcher::run() {
  struct stat st;
  if (stat(root_.c_str(), &st) != 0)
    return fail(errno == ENOENT ? kNotFound : kFailed,
                "cannot watch " + root_ + ": " + error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail("cannot watch " + root_ + ": not a directory");
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  if (sigprocmask(SIG_BLOCK, &mask, &old_mask_) != 0)
    return fail("cannot watch " + root_ + ": " + error_text(errno));
  signals_ = signalfd(-1, &mask, SFD_CLOEXEC);
  inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (signals_ < 0 || inotify_ < 0) return fail("cannot watch " + root_ + ": " + error_text(errno));

  // Directories are watched before their files are first looked at, so
  // that no change between the two goes unseen.
  watch_tree("", false);
  watch_signatures();
  const double start = monotonic_seconds();
  mark_all(start);
  for (const std::string &name : only_) mark(name, start);
  for (auto &[name, due] : due_) look(name, due, start);
  due_.clear();
  initial_ = false;

  std::vector<char> buf(64 * 1024);
  for (;;) {
    double at = monotonic_seconds();
    // Looks at the files that are due, in name order.
    for (auto it = due_.begin(); it != due_.end();) {
      Due &d = it->second;
      if (at < d.last + kQuietSeconds && at < d.first + kLongestDelay) {
        ++it;
        continue;
      }
      Look result = look(it->first, d, at);
      if (result == kAgain) {
        ++it;
        continue;
      }
      it = due_.erase(it);
      if (result == kReported && opts_.once) return kOk;
    }
    int timeout = -1;
    for (const auto &[name, d] : due_) {
      double when = std::min(d.last + kQuietSeconds, d.first + kLongestDelay);
      int ms = static_cast<int>((when - monotonic_seconds()) * 1000) + 1;
      ms = std::max(ms, 0);
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    struct pollfd fds[2] = {{signals_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return fail("watch: " + error_text(errno));
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) return kOk;  // SIGINT or SIGTERM: a clean end
    if (fds[1].revents & POLLIN) {
      for (;;) {
        ssize_t got = read(inotify_, buf.data(), buf.size());
        if (got <= 0) break;
        at = monotonic_seconds();
        for (ssize_t off = 0; off < got;) {
          const auto *ev = reinterpret_cast<const struct inotify_event *>(buf.data() + off);
          handle_event(*ev, at);
          off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
      }
    }
  }
}

}  // namespace

int cmd_watch(const Options &opts, const Args &a) {
  Watcher w(opts, a);
  return w.run();
}

}  // namespace kdtool
