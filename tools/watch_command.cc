// kdconf watch: reports each completed change of the configuration files
// below the root, as the library's change notification (kd_watch_*) gives
// them: the library looks at every file under its lock and against its
// signature; the tool only prints what it is told and, with --entries,
// compares the verified bytes of one report with those of the last.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "backup.h"
#include "common.h"
#include "entry_diff.h"
#include "json.h"
#include "kdconf.h"

namespace kdtool {

namespace {

// The word of an event kind that is no valid change: the state a file is in.
const char *state_word(int kind) {
  // The empty string stands for every other kind, and Watcher::handle relies on it to pass over
  // kinds it does not know.
  switch (kind) {
    case KD_WATCH_MISMATCH: return "mismatch";
    case KD_WATCH_UNSIGNED: return "unsigned";
    case KD_WATCH_UNREADABLE: return "unreadable";
    case KD_WATCH_LINKED_SIG: return "linked-sig";
    default: return "";
  }
}

std::string hex_of(const unsigned char md2[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  // The high half of each byte goes first, so 0x3f gives "3f" and 0x0a gives "0a"; the result is
  // always 32 characters.
  for (int i = 0; i < 16; ++i) {
    h += digits[md2[i] >> 4];
    h += digits[md2[i] & 15];
  }
  return h;
}

// Owns the library's watch and the signal descriptor, and remembers the entries last seen per file
// so that a change can be shown as a difference. An object is meant for one call of run.
class Watcher {
 public:
  explicit Watcher(const Options &opts) : opts_(opts) {}
  ~Watcher() {
    kd_watch_close(w_);
    if (signals_ >= 0) close(signals_);
  }
  // A copy would close the same watch and descriptor a second time.
  Watcher(const Watcher &) = delete;
  Watcher &operator=(const Watcher &) = delete;

  int run(const Args &names);

 private:
  // kOk to go on, kFailed, or -1 once --once has its report.
  int handle(const kd_watch_event &ev);
  void report(const std::string &name, const std::string &event, const std::string &state,
              const std::string &md2, const Entries *before, const Entries *after);
  void run_command(const std::string &name, const std::string &event);

  // Held by reference, so the options must outlive the watcher.
  const Options &opts_;
  kd_watch *w_ = nullptr;
  int signals_ = -1;
  // The signal mask from before run blocked anything; run_command gives it back to its child.
  sigset_t old_mask_;
  std::map<std::string, Entries> entries_;  // --entries: of the last valid state reported
};

// A null `before` or `after` counts as no entries, so a file with no known earlier state shows all
// its entries as added, and a removed one shows its known entries as deleted.
void Watcher::report(const std::string &name, const std::string &event, const std::string &state,
                     const std::string &md2, const Entries *before, const Entries *after) {
  const bool valid_change = event == "changed" || event == "created" || event == "removed";
  const Entries none;
  const Entries &old_entries = before ? *before : none;
  const Entries &new_entries = after ? *after : none;
  if (opts_.json) {
    // One line per report; bytes that are not UTF-8 become U+FFFD.
    JsonWriter j(JsonWriter::kCompact, JsonWriter::kReplace);
    j.begin_object();
    j.key("name");
    j.string(name);
    j.key("event");
    j.string(event);
    j.key("state");
    j.string(state);
    // The key is left out when there is no digest, as for removed and unreadable files.
    if (!md2.empty()) {
      j.key("md2");
      j.string(md2);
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
    // A valid change prints the bare name; any other state puts its word and a tab in front, so
    // the two kinds of line can be told apart.
    emit(line_quoted(name, LineForm::bare) + "\n");
    if (opts_.entries) emit(diff_text(old_entries, new_entries));
  } else {
    emit(event + "\t" + line_quoted(name, LineForm::bare) + "\n");
  }
  // Without the flush a reader at the other end of a pipe would see reports only once the buffer
  // fills.
  std::fflush(results());
  if (!opts_.exec_command.empty()) run_command(name, event);
}

// Runs the --exec command through /bin/sh -c, with KDCONF_FILE naming the
// file and KDCONF_EVENT saying what happened to it, and waits for it.
void Watcher::run_command(const std::string &name, const std::string &event) {
  // Flushed before the fork so that earlier output comes ahead of whatever the command prints.
  std::fflush(stdout);
  std::fflush(results());
  pid_t pid = fork();
  if (pid < 0) {
    fail("watch: cannot run the command for " + name + ": " + error_text(errno));
    return;
  }
  if (pid == 0) {
    // A blocked signal stays blocked across fork and exec, so without this the command would not
    // react to SIGINT or SIGTERM.
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    setenv("KDCONF_FILE", name.c_str(), 1);
    setenv("KDCONF_EVENT", event.c_str(), 1);
    execl("/bin/sh", "sh", "-c", opts_.exec_command.c_str(), static_cast<char *>(nullptr));
    // Reached only if exec fails. _exit skips the exit handlers and stdio buffers inherited from
    // the parent; 127 is the shell's own status for a command it cannot run.
    _exit(127);
  }
  int ws = 0;
  // Retries when a signal interrupts the wait. The command's exit status is not used, and no
  // further event is handled until it ends.
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
}

int Watcher::handle(const kd_watch_event &ev) {
  const std::string name = ev.cfgname ? ev.cfgname : "";
  Entries now;
  // The bytes are fetched while this event is the current one. If they cannot be had or parsed, a
  // partial result is cleared and the file counts as having no entries.
  if (opts_.entries &&
      (ev.kind == KD_WATCH_PRESENT || ev.kind == KD_WATCH_CHANGED || ev.kind == KD_WATCH_CREATED)) {
    const char *data = nullptr;
    std::size_t len = 0;
    std::string why;
    if (kd_watch_data(w_, &data, &len) != 0 || !document_entries(data, len, now, why)) now.clear();
  }
  switch (ev.kind) {
    case KD_WATCH_PRESENT:
      // A file found present only sets the baseline for later differences; nothing is printed and
      // --once keeps waiting.
      if (opts_.entries) entries_[name] = std::move(now);
      return kOk;
    case KD_WATCH_RESCANNED:
      // fail serves only to print the message here; its status is dropped and watching goes on.
      fail("watch: events were lost (the kernel's queue overflowed); looked at every file again");
      return kOk;
    case KD_WATCH_UNWATCHED:
      fail("watch: no inotify watch left for " + (name.empty() ? config_root() : name) +
           " (fs.inotify.max_user_watches); looking at it again every second");
      return kOk;
    case KD_WATCH_CHANGED:
    case KD_WATCH_CREATED: {
      auto known = entries_.find(name);
      // The report must precede the move below, since it reads both the stored entries and `now`
      // through pointers.
      report(name, ev.kind == KD_WATCH_CHANGED ? "changed" : "created", "valid", hex_of(ev.md2),
             known == entries_.end() ? nullptr : &known->second, &now);
      if (opts_.entries) entries_[name] = std::move(now);
      break;
    }
    case KD_WATCH_REMOVED: {
      auto known = entries_.find(name);
      report(name, "removed", "absent", "", known == entries_.end() ? nullptr : &known->second,
             nullptr);
      // Erased only after the report, because `known` points into the map.
      entries_.erase(name);
      break;
    }
    default: {
      const char *word = state_word(ev.kind);
      if (!*word) return kOk;
      report(name, word, word, ev.kind == KD_WATCH_UNREADABLE ? "" : hex_of(ev.md2), nullptr,
             nullptr);
      // The baseline is dropped with the valid state, so when the file becomes valid again all its
      // entries are listed as added.
      entries_.erase(name);
      break;
    }
  }
  return opts_.once ? -1 : kOk;
}

int Watcher::run(const Args &names) {
  const std::string root = config_root();
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  // Both signals must be blocked before the descriptor can take them; otherwise their default
  // action would end the process without running the destructor.
  if (sigprocmask(SIG_BLOCK, &mask, &old_mask_) != 0)
    return fail("cannot watch " + root + ": " + error_text(errno));
  signals_ = signalfd(-1, &mask, SFD_CLOEXEC);
  if (signals_ < 0) return fail("cannot watch " + root + ": " + error_text(errno));

  std::vector<const char *> cfgnames;
  // The pointers refer to the strings in `names`, which stay alive throughout run.
  for (const std::string &n : names) cfgnames.push_back(n.c_str());
  // The file contents are requested only for --entries, the one case in which handle calls
  // kd_watch_data.
  const unsigned flags = KD_WATCH_DETAIL | (opts_.entries ? KD_WATCH_CURRENT | KD_WATCH_DATA : 0);
  w_ = kd_watch_open(cfgnames.data(), static_cast<unsigned>(cfgnames.size()), flags);
  if (!w_) {
    const int reason = kd_last_error();
    if (reason == KD_EINVAL) return usage_error("watch", "a configuration name is not valid");
    return fail(reason == KD_ENOFILE ? kNotFound : kFailed,
                "cannot watch " + root + ": " + kd_strerror(reason));
  }
  for (;;) {
    struct pollfd fds[2] = {{signals_, POLLIN, 0}, {kd_watch_fd(w_), POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) return fail("watch: " + error_text(errno));
    if (n <= 0) continue;
    // Tested before the events, so a request to stop wins over reports that are still waiting.
    if (fds[0].revents & POLLIN) return kOk;  // SIGINT or SIGTERM: a clean end
    kd_watch_event ev;
    int rc;
    // Takes every queued event before polling again: 1 means `ev` was filled, 0 ends the round,
    // and a negative result is an error.
    while ((rc = kd_watch_next(w_, &ev)) == 1) {
      if (handle(ev) < 0) return kOk;
    }
    if (rc < 0) return fail("watch: " + std::string(kd_strerror(kd_last_error())));
  }
}

}  // namespace

int cmd_watch(const Options &opts, const Args &a) {
  Watcher w(opts);
  return w.run(a);
}

}  // namespace kdtool
