// Change notification (kd_watch_*): the directories below the root and sig/
// watched with inotify, each file that an event concerns looked at by the
// store's own guarded read (shared record lock tried once, the bytes read
// and checked against the signature, the digest cache consulted), and what
// differs from the state last known reported as one event.
//
// A look never waits: a file another process holds locked is looked at
// again after a short pause (1 ms doubling to 25 ms), the pause kept by a
// timer whose descriptor, like inotify's, sits in the epoll set the caller
// polls.  Every file is scheduled on its own, so one file's locks never
// delay another's report.
//
// A file is looked at again no sooner than kMinInterval after its last
// look, so that a burst of writes becomes a few reports (at most one per
// interval, the last the burst's final state: every event after a look
// brings another), while a single write is looked at as soon as its writer
// lets go of the lock.  A state
// that does not verify is reported only once it has held for kSettle
// without a further event: a program that writes a file and then signs it
// makes no report of the moment between.
//
// What is known of a file when the watch opens is taken cheaply: its status
// and the digest its signature holds, not a digest of its bytes (which at
// thousands of files would take seconds).  A file whose status is the same
// at its first look holds the bytes it held then, so that look tells
// exactly whether the file changed; one whose status changed is reported
// as changed unless it no longer verifies as it did.  A file changed too
// recently for its times to tell (within the timestamp granularity the
// digest cache assumes) is looked at in full when the watch opens.
//
// An overflowed event queue makes the next call look at the whole tree
// again: a file whose status and whose signature's status are what they
// were at its last look is skipped, every other is looked at.  A directory
// the kernel gives no watch for (its limit reached) is looked at the same
// way every kRescanPeriod until it gets one.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/diagnostics.h"
#include "foundation/fault.h"
#include "foundation/guard.h"
#include "foundation/lock_table.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "foundation/reason.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"
#include "sign/journal.h"
#include "sign/signature.h"
#include "store/digest_cache.h"
#include "store/store.h"

namespace kdconf {
namespace {

using Nanos = std::int64_t;
constexpr Nanos kMillisecond = 1000000;
constexpr Nanos kMinInterval = 100 * kMillisecond;
constexpr Nanos kSettle = 100 * kMillisecond;
constexpr Nanos kFirstRetry = 1 * kMillisecond;
constexpr Nanos kLastRetry = 25 * kMillisecond;
// The longest pause while the look holds its claim of the file's turn.
constexpr Nanos kClaimedRetry = 8 * kMillisecond;
constexpr Nanos kRescanPeriod = 1000 * kMillisecond;
// A file held back by a commit of several files is looked at again when the
// commit's journal goes (its event), and at the latest after this long: a
// look then lets the guarded open settle a commit whose committer died.
constexpr Nanos kHeldRecheck = 1000 * kMillisecond;
constexpr Nanos kNever = INT64_MAX;

// Files changed this recently (realtime, against their times) are looked at
// in full when the watch opens.
Nanos racy_window = digest_cache::kDefaultGranularityNs;

constexpr uint32_t kDirectoryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

const char kLabel[] = "kd_watch_next";

Nanos monotonic_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Nanos(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Nanos nanos_of(const struct timespec &ts) { return Nanos(ts.tv_sec) * 1000000000 + ts.tv_nsec; }

// What tells a file's bytes apart without reading them.
struct Stamp {
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  Nanos mtime = 0, ctime = 0;

  static Stamp of(const struct stat &st) {
    Stamp s;
    s.present = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = nanos_of(st.st_mtim);
    s.ctime = nanos_of(st.st_ctim);
    return s;
  }
  bool operator==(const Stamp &o) const {
    return present == o.present && (!present || (dev == o.dev && ino == o.ino && size == o.size &&
                                                 mtime == o.mtime && ctime == o.ctime));
  }
  bool operator!=(const Stamp &o) const { return !(*this == o); }
  bool recent(Nanos realtime) const {
    return present && (mtime > realtime - racy_window || ctime > realtime - racy_window);
  }
};

std::string join(const std::string &dir, const std::string &entry) {
  return dir.empty() ? entry : dir + "/" + entry;
}

bool below(const std::string &name, const std::string &dir) {
  return name.size() > dir.size() && name.compare(0, dir.size(), dir) == 0 &&
         name[dir.size()] == '/';
}

// What a look found.
struct State {
  enum Kind { absent, valid, failing } kind = absent;
  int event = 0;  // failing: KD_WATCH_MISMATCH, _UNSIGNED, _UNREADABLE, _LINKED_SIG
  Digest digest{};
};

bool same_digest(const Digest a, const Digest b) { return std::memcmp(a, b, kDigestSize) == 0; }

// One configuration file and what is known of it.
struct Tracked {
  enum class Known { none, presumed, valid, failing } known = Known::none;
  int event = 0;       // failing: its kind
  Digest digest{};     // valid, failing: of its bytes; presumed: its signature at the start
  Stamp file, sig;     // as last looked at (presumed: at the start)
  bool named = false;  // one of the names the watch was opened with
  // Scheduling.
  bool due = false;
  bool settling = false;  // a failing state waits to be confirmed
  Nanos due_at = kNever, last_look = -kMinInterval;
  Nanos retry = kFirstRetry;
};

struct Event {
  std::string name;
  int kind = 0;
  Digest digest{};
  std::string data;
  bool has_data = false;
};

}  // namespace

class Watcher {
 public:
  Watcher(std::string root, unsigned flags) : root_(std::move(root)), flags_(flags) {}

  // 0, or -1 with the reason noted.
  int open(const char *const *names, unsigned count);
  int fd() const { return epoll_.get(); }
  int next(kd_watch_event &ev);
  int data(const char **data, size_t *len) const {
    if (!current_has_data_) return -1;
    *data = current_data_.c_str();
    *len = current_data_.size();
    return 0;
  }

 private:
  enum class Walk { start, fresh };
  // refused: another process held the file (looked at again soon); held:
  // a commit of several files holds it back (looked at again once it ends).
  enum class Look { refused, held, done };

  bool wanted(const std::string &name) const { return all_ || only_.count(name) != 0; }
  bool wanted_dir(const std::string &rel) const { return all_ || ancestors_.count(rel) != 0; }
  Tracked &track(const std::string &name);
  void forget_if_idle(const std::string &name);

  int open_dir(const std::string &rel) const;
  bool add_watch(const std::string &rel);
  void watch_signatures();
  void unwatch_below(const std::string &rel);
  void walk(const std::string &rel, Walk mode, std::set<std::string> *found);
  void found_file(const std::string &name, const struct stat &st, Walk mode);
  Stamp signature_stamp(const std::string &name, Digest *stored) const;

  void schedule(const std::string &name, Tracked &f, Nanos at);
  void unschedule(const std::string &name, Tracked &f);
  void mark(const std::string &name, Nanos t);
  void mark_below(const std::string &rel, Nanos t);
  void mark_all(Nanos t);
  void handle(const struct inotify_event &ie, Nanos t);
  int read_events();
  void rescan(const std::string &rel, Nanos t);
  void process_due(Nanos t);
  // What a look reports: the change it finds, nothing (it only learns the
  // state), or a state that verifies as KD_WATCH_PRESENT.
  enum class Report { changes, none, present };
  // Looks at the file (look_once()); a claim of its turn stays only while
  // its look is refused.
  Look look(const std::string &name, Tracked &f, Nanos t, Report mode);
  Look look_once(const std::string &name, Tracked &f, Nanos t, Report mode);
  void queue(const std::string &name, int kind, const Digest digest, std::string *bytes);
  void notice(int kind, const std::string &name);
  void arm();
  // True while the journal of a commit of several files names `name`: its
  // state is reported once every file of the commit is in place (the
  // journal gone), never one file before the others.
  bool held_back(const std::string &name) const;
  // Learns the files the journal names now (after an event of it in sig/),
  // and marks those it no longer names, to be looked at at once.
  void read_journal_names(Nanos t);

  const std::string root_;
  const unsigned flags_;
  bool all_ = true;
  std::set<std::string> only_;
  std::set<std::string> ancestors_;
  UniqueFd epoll_, inotify_, timer_, root_fd_;
  // The root's signature directory, for the looks that read no file.
  std::optional<SignaturePaths> sigdir_;
  int sig_wd_ = -1;
  // The flat names of the files the journal named at its last event.
  std::set<std::string> held_flat_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor: directory below the root
  std::map<std::string, int> watch_of_;        // and back
  std::map<std::string, Tracked> files_;
  // The turns claimed on files whose look was refused, until a look is let
  // in: a writer that writes again and again lets the next look in first.
  std::map<std::string, TurnClaim> claims_;
  std::unordered_map<std::string, std::vector<std::string>> by_flat_;
  std::set<std::pair<Nanos, std::string>> due_;
  std::set<std::string> unwatched_;
  Nanos next_rescan_ = kNever;
  bool rescan_all_ = false;
  Nanos armed_ = -1;
  std::deque<Event> ready_;
  std::vector<char> buf_;
  std::string current_name_, current_data_;
  bool current_has_data_ = false;
};

Tracked &Watcher::track(const std::string &name) {
  auto it = files_.find(name);
  if (it != files_.end()) return it->second;
  Tracked &f = files_[name];
  char flat[kFlatNameSize];
  flatten_name(name.c_str(), flat);
  by_flat_[flat].push_back(name);
  return f;
}

// A file of the whole root that is gone and has nothing pending is
// forgotten, so that the records do not grow with every name ever used.
void Watcher::forget_if_idle(const std::string &name) {
  auto it = files_.find(name);
  if (it == files_.end() || it->second.named || it->second.due ||
      it->second.known != Tracked::Known::none)
    return;
  files_.erase(it);
  char flat[kFlatNameSize];
  flatten_name(name.c_str(), flat);
  auto names = by_flat_.find(flat);
  if (names == by_flat_.end()) return;
  std::vector<std::string> &v = names->second;
  for (auto n = v.begin(); n != v.end(); ++n)
    if (*n == name) {
      v.erase(n);
      break;
    }
  if (v.empty()) by_flat_.erase(names);
}

// The directory `rel` below the root, opened component by component
// without following links.
int Watcher::open_dir(const std::string &rel) const {
  int fd = fcntl(root_fd_.get(), F_DUPFD_CLOEXEC, 0);
  std::size_t at = 0;
  while (fd >= 0 && at < rel.size()) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    const std::string part = rel.substr(at, slash - at);
    int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
    at = slash + 1;
  }
  return fd;
}

bool Watcher::add_watch(const std::string &rel) {
  const std::string path = rel.empty() ? root_ : root_ + "/" + rel;
  // The test build can refuse the watch, as a kernel out of watches does.
  const int refused = fault_point("watch:add");
  if (refused) errno = -refused;
  int wd = refused ? -1 : inotify_add_watch(inotify_.get(), path.c_str(), kDirectoryEvents);
  if (wd < 0) {
    if (errno == ENOSPC || errno == ENOMEM) {
      if (unwatched_.insert(rel).second) notice(KD_WATCH_UNWATCHED, rel);
      if (next_rescan_ == kNever) next_rescan_ = monotonic_now() + kRescanPeriod;
    }
    return false;
  }
  unwatched_.erase(rel);
  dirs_[wd] = rel;
  watch_of_[rel] = wd;
  return true;
}

void Watcher::watch_signatures() {
  const std::string path = root_ + "/sig";
  int wd = inotify_add_watch(inotify_.get(), path.c_str(), (kDirectoryEvents & ~IN_DONT_FOLLOW));
  if (wd >= 0) sig_wd_ = wd;
  // A directory new under the name is opened afresh at its first use.
  sigdir_.emplace();
  form_signature_paths(root_.c_str(), "x", *sigdir_, kLabel);
  read_journal_names(monotonic_now());
}

bool Watcher::held_back(const std::string &name) const {
  if (held_flat_.empty()) return false;
  char flat[kFlatNameSize];
  flatten_name(name.c_str(), flat);
  return held_flat_.count(flat) != 0;
}

void Watcher::read_journal_names(Nanos t) {
  std::set<std::string> named;
  {
    DiagnosticHold quiet;
    const int dir = sigdir_ ? sigdir_->dir(kLabel) : -1;
    struct stat st, root_st;
    UniqueFd fd;
    if (dir >= 0)
      fd = UniqueFd(openat(dir, kJournalName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // Only a journal that a commit may carry on holds files back: one of
    // root, of this user or of the root's owner.
    std::string bytes;
    Journal j;
    if (fd.valid() && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        fstat(root_fd_.get(), &root_st) == 0 &&
        (st.st_uid == 0 || st.st_uid == geteuid() || st.st_uid == root_st.st_uid) &&
        read_whole(fd.get(), bytes, static_cast<std::size_t>(st.st_size)) == 0 &&
        decode_journal(bytes, j)) {
      for (const JournalEntry &e : j.entries) {
        char flat[kFlatNameSize];
        flatten_name(e.cfgname.c_str(), flat);
        named.insert(flat);
      }
    }
  }
  for (const std::string &flat : held_flat_) {
    if (named.count(flat)) continue;
    auto names = by_flat_.find(flat);
    if (names == by_flat_.end()) continue;
    const std::vector<std::string> copy = names->second;
    for (const std::string &n : copy) mark(n, t);
  }
  held_flat_.swap(named);
}

void Watcher::unwatch_below(const std::string &rel) {
  for (auto it = watch_of_.lower_bound(rel); it != watch_of_.end();) {
    if (it->first != rel && !below(it->first, rel)) break;
    inotify_rm_watch(inotify_.get(), it->second);
    dirs_.erase(it->second);
    it = watch_of_.erase(it);
  }
}

// The status of the signature of `name` (and its first 16 bytes in
// `stored` when asked for), through the root's signature directory.
Stamp Watcher::signature_stamp(const std::string &name, Digest *stored) const {
  char flat[kFlatNameSize];
  flatten_name(name.c_str(), flat);
  const int dir = sigdir_ ? sigdir_->dir(kLabel) : -1;
  if (dir < 0) return Stamp();
  const std::string sig_name = std::string(flat) + kSignatureSuffix;
  struct stat st;
  if (!stored)
    return fstatat(dir, sig_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)
               ? Stamp::of(st)
               : Stamp();
  UniqueFd fd = open_regular_at(dir, sig_name.c_str(), O_RDONLY | O_NOFOLLOW, 0, &st);
  if (!fd.valid() || !read_digest(fd.get(), *stored)) return Stamp();
  return Stamp::of(st);
}

void Watcher::found_file(const std::string &name, const struct stat &st, Walk mode) {
  if (!wanted(name) || name.size() > kMaxCfgName) return;
  Tracked &f = track(name);
  const Stamp file = Stamp::of(st);
  if (mode == Walk::start) {
    Digest stored;
    f.file = file;
    f.sig = signature_stamp(name, &stored);
    struct timespec rt;
    clock_gettime(CLOCK_REALTIME_COARSE, &rt);
    const Nanos realtime = nanos_of(rt);
    const bool current = flags_ & KD_WATCH_CURRENT;
    if (!current && f.sig.present && !f.file.recent(realtime) && !f.sig.recent(realtime)) {
      f.known = Tracked::Known::presumed;
      std::memcpy(f.digest, stored, kDigestSize);
      return;
    }
    // Too recent for its times to tell, or to be reported as it is: looked
    // at in full now.  One another process holds locked is looked at
    // again soon, its completed change reported.
    if (look(name, f, monotonic_now(), current ? Report::present : Report::none) != Look::done) {
      f.known = Tracked::Known::presumed;
      std::memcpy(f.digest, stored, kDigestSize);
      schedule(name, f, 0);
    }
    return;
  }
  // Looked at again: a file whose status and signature's status are those
  // of its last look is skipped.
  if (f.known != Tracked::Known::none && f.file == file && f.sig == signature_stamp(name, nullptr))
    return;
  mark(name, monotonic_now());
}

void Watcher::walk(const std::string &rel, Walk mode, std::set<std::string> *found) {
  if (!wanted_dir(rel)) return;
  add_watch(rel);
  int fd = open_dir(rel);
  if (fd < 0) return;
  DIR *d = fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR *)> dir(d, closedir);
  std::vector<std::string> subdirs;
  while (struct dirent *e = readdir(d)) {
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (rel.empty() && (entry == "sig" || entry == "prodspec")) continue;
    if (is_temporary_name(entry)) continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string name = join(rel, entry);
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(name);
      continue;
    }
    // A link counts when it leads to a regular file.
    if (S_ISLNK(st.st_mode) && fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if (found) found->insert(name);
    found_file(name, st, mode);
  }
  dir.reset();
  for (const std::string &sub : subdirs) walk(sub, mode, found);
}

int Watcher::open(const char *const *names, unsigned count) {
  all_ = count == 0;
  for (unsigned i = 0; i < count; ++i) {
    const char *n = names[i];
    if (!n || !*n || std::strlen(n) > kMaxCfgName || has_parent_component(n) || n[0] == '/') {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", "kd_watch_open");
      return -1;
    }
    only_.insert(n);
    std::string dir = n;
    ancestors_.insert("");
    for (std::size_t slash; (slash = dir.rfind('/')) != std::string::npos;) {
      dir.resize(slash);
      ancestors_.insert(dir);
    }
  }
  root_fd_.reset(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd_.valid()) {
    note_errno_reason(errno);
    kdconf_err("%s: cannot open %s\n", "kd_watch_open", root_.c_str());
    return -1;
  }
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  inotify_.reset(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!epoll_.valid() || !inotify_.valid() || !timer_.valid()) {
    note_errno_reason(errno);
    kdconf_err("%s: cannot watch %s\n", "kd_watch_open", root_.c_str());
    return -1;
  }
  for (int fd : {inotify_.get(), timer_.get()}) {
    struct epoll_event ee {};
    ee.events = EPOLLIN;
    ee.data.fd = fd;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ee) != 0) {
      note_errno_reason(errno);
      kdconf_err("%s: cannot watch %s\n", "kd_watch_open", root_.c_str());
      return -1;
    }
  }
  buf_.resize(64 * 1024);
  // The directories are watched before their files are first looked at,
  // so that no change between the two goes unseen.
  watch_signatures();
  for (const std::string &n : only_) track(n).named = true;
  walk("", Walk::start, nullptr);
  arm();
  return 0;
}

void Watcher::unschedule(const std::string &name, Tracked &f) {
  if (f.due_at != kNever) due_.erase({f.due_at, name});
  f.due_at = kNever;
}

void Watcher::schedule(const std::string &name, Tracked &f, Nanos at) {
  unschedule(name, f);
  f.due = true;
  f.due_at = at;
  due_.insert({at, name});
}

void Watcher::mark(const std::string &name, Nanos t) {
  if (!wanted(name) || name.size() > kMaxCfgName) return;
  Tracked &f = track(name);
  schedule(name, f, f.settling ? t + kSettle : std::max(t, f.last_look + kMinInterval));
}

void Watcher::mark_below(const std::string &rel, Nanos t) {
  std::vector<std::string> names;
  for (auto it = files_.upper_bound(rel); it != files_.end() && below(it->first, rel); ++it)
    names.push_back(it->first);
  for (const std::string &n : names) mark(n, t);
}

void Watcher::mark_all(Nanos t) {
  std::vector<std::string> names;
  for (const auto &entry : files_) names.push_back(entry.first);
  for (const std::string &n : names) mark(n, t);
}

void Watcher::handle(const struct inotify_event &ie, Nanos t) {
  if (ie.mask & IN_Q_OVERFLOW) {
    rescan_all_ = true;
    return;
  }
  if (ie.wd == sig_wd_ && sig_wd_ >= 0) {
    if (ie.mask & IN_IGNORED) {
      sig_wd_ = -1;
      return;
    }
    if (ie.len == 0) return;
    std::string entry = ie.name;
    if (entry == kJournalName) {
      read_journal_names(t);
      return;
    }
    // A signature written, completed or removed: the files it signs.
    if (ends_with(entry, kPendingSignatureSuffix)) {
      entry.resize(entry.size() - std::strlen(kPendingSignatureSuffix));
    } else if (ends_with(entry, kSignatureSuffix)) {
      entry.resize(entry.size() - std::strlen(kSignatureSuffix));
    } else {
      return;
    }
    auto names = by_flat_.find(entry);
    if (names == by_flat_.end()) return;
    const std::vector<std::string> copy = names->second;
    for (const std::string &n : copy) mark(n, t);
    return;
  }
  auto it = dirs_.find(ie.wd);
  if (it == dirs_.end()) return;
  const std::string rel = it->second;
  if (ie.mask & IN_IGNORED) {
    watch_of_.erase(rel);
    dirs_.erase(it);
    return;
  }
  if (ie.len == 0) return;
  const std::string entry = ie.name;
  if (rel.empty() && entry == "sig") {
    // The signature directory came or went: every file's state may differ.
    if (ie.mask & (IN_CREATE | IN_MOVED_TO)) watch_signatures();
    mark_all(t);
    return;
  }
  if (rel.empty() && entry == "prodspec") return;
  if (is_temporary_name(entry)) return;
  const std::string name = join(rel, entry);
  if (ie.mask & IN_ISDIR) {
    if (ie.mask & (IN_DELETE | IN_MOVED_FROM)) {
      if (ie.mask & IN_MOVED_FROM) unwatch_below(name);
      mark_below(name, t);
    }
    if (ie.mask & (IN_CREATE | IN_MOVED_TO)) walk(name, Walk::fresh, nullptr);
    return;
  }
  mark(name, t);
}

int Watcher::read_events() {
  for (;;) {
    ssize_t got = ::read(inotify_.get(), buf_.data(), buf_.size());
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) return 0;
      note_errno_reason(errno);
      kdconf_err("%s: read failed\n", kLabel);
      return -1;
    }
    if (got == 0) return 0;
    const Nanos t = monotonic_now();
    // The kernel aligns each record and pads its name with zero bytes.
    for (ssize_t off = 0; off < got;) {
      const auto *ie = reinterpret_cast<const struct inotify_event *>(buf_.data() + off);
      handle(*ie, t);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ie->len);
    }
  }
}

// Looks at what is below `rel` ("" for the whole root) again: new files and
// directories are found, files whose status changed are looked at, and
// files no longer found are looked at (and reported removed).
void Watcher::rescan(const std::string &rel, Nanos t) {
  std::set<std::string> found;
  walk(rel, Walk::fresh, &found);
  std::vector<std::string> gone;
  for (const auto &[name, f] : files_) {
    if (!rel.empty() && !below(name, rel)) continue;
    if (f.known != Tracked::Known::none && !found.count(name)) gone.push_back(name);
  }
  for (const std::string &n : gone) mark(n, t);
}

void Watcher::queue(const std::string &name, int kind, const Digest digest, std::string *bytes) {
  Event e;
  e.name = name;
  if (!(flags_ & KD_WATCH_DETAIL) && (kind == KD_WATCH_UNREADABLE || kind == KD_WATCH_LINKED_SIG))
    kind = KD_WATCH_MISMATCH;
  e.kind = kind;
  if (digest) std::memcpy(e.digest, digest, kDigestSize);
  if (bytes && (flags_ & KD_WATCH_DATA)) {
    e.data.swap(*bytes);
    e.has_data = true;
  }
  ready_.push_back(std::move(e));
}

void Watcher::notice(int kind, const std::string &name) {
  if (!(flags_ & KD_WATCH_DETAIL)) return;
  Event e;
  e.name = name;
  e.kind = kind;
  ready_.push_back(std::move(e));
}

Watcher::Look Watcher::look(const std::string &name, Tracked &f, Nanos t, Report mode) {
  const Look looked = look_once(name, f, t, mode);
  auto claim = claims_.find(name);
  // A file held back by a commit is parked until the commit ends: it
  // claims no turn meanwhile.
  if (claim != claims_.end() && (looked == Look::held || !claim->second.held()))
    claims_.erase(claim);
  return looked;
}

Watcher::Look Watcher::look_once(const std::string &name, Tracked &f, Nanos t, Report mode) {
  const bool reporting = mode == Report::changes;
  State now;
  std::string bytes;
  Stamp file_stamp, sig_stamp;
  {
    // The look's own messages and reasons are not the caller's.
    DiagnosticHold quiet;
    char path[kCfgPathSize];
    SignaturePaths sig;
    if (!format_bounded(path, sizeof path, "%s/%s", root_.c_str(), name.c_str()) ||
        !form_signature_paths(root_.c_str(), name.c_str(), sig, kLabel))
      return Look::done;
    GuardedFile file;
    file.set_lock_wait(LockWait());
    file.keep_claim_in(claims_[name]);
    int rc = file.open(kLabel, path, sig, O_RDONLY, LockKind::shared);
    if (is_lock_conflict(rc)) return held_back(name) ? Look::held : Look::refused;
    if (rc != 0) {
      now.kind = noted_reason() == KD_ENOFILE ? State::absent : State::failing;
      now.event = KD_WATCH_UNREADABLE;
    } else {
      int ok = file.read_checked(sig, bytes, now.digest);
      const int why = noted_reason();
      struct stat st;
      if (fstat(file.fd(), &st) == 0) file_stamp = Stamp::of(st);
      sig_stamp = signature_stamp(name, nullptr);
      if (ok == 1) {
        if (held_back(name)) return Look::held;
        now.kind = State::valid;
      } else {
        now.kind = State::failing;
        if (sig.dir_refused()) {
          now.event = KD_WATCH_LINKED_SIG;
        } else if (why == KD_ENOSIG) {
          now.event = KD_WATCH_UNSIGNED;
        } else if (why == KD_EBADSIG || why == KD_EACCES) {
          now.event = KD_WATCH_MISMATCH;
        } else {
          now.event = KD_WATCH_UNREADABLE;
          std::memset(now.digest, 0, kDigestSize);
        }
      }
    }
  }
  // What to report, against what was known.
  using Known = Tracked::Known;
  int report = 0;
  switch (now.kind) {
    case State::absent:
      if (f.known != Known::none) report = KD_WATCH_REMOVED;
      break;
    case State::valid:
      if (f.known == Known::none) {
        report = KD_WATCH_CREATED;
      } else if (f.known == Known::presumed) {
        // The same status as at the start: the same bytes, which verified
        // then when the signature held their digest.
        if (file_stamp != f.file || !same_digest(now.digest, f.digest)) report = KD_WATCH_CHANGED;
      } else if (f.known == Known::failing || !same_digest(now.digest, f.digest)) {
        report = KD_WATCH_CHANGED;
      }
      break;
    case State::failing:
      if (f.known == Known::presumed) {
        // The same bytes as at the start, whose digest was not the
        // signature's then either: they did not match it then, and still
        // do not.
        if (file_stamp != f.file || same_digest(now.digest, f.digest) ||
            now.event != KD_WATCH_MISMATCH)
          report = now.event;
      } else if (f.known != Known::failing || f.event != now.event ||
                 !same_digest(now.digest, f.digest)) {
        report = now.event;
      }
      break;
  }
  if (report && now.kind == State::failing && reporting && !f.settling) {
    // Reported only once it holds a moment without another event.
    f.settling = true;
    schedule(name, f, t + kSettle);
    return Look::done;
  }
  f.settling = false;
  f.file = file_stamp;
  f.sig = sig_stamp;
  switch (now.kind) {
    case State::absent: f.known = Known::none; break;
    case State::valid: f.known = Known::valid; break;
    case State::failing:
      f.known = Known::failing;
      f.event = now.event;
      break;
  }
  std::memcpy(f.digest, now.digest, kDigestSize);
  if (mode == Report::present && now.kind == State::valid)
    queue(name, KD_WATCH_PRESENT, now.digest, &bytes);
  if (report && reporting) {
    const bool with_bytes = report == KD_WATCH_CHANGED || report == KD_WATCH_CREATED;
    const bool with_digest = report != KD_WATCH_REMOVED && report != KD_WATCH_UNREADABLE;
    queue(name, report, with_digest ? now.digest : nullptr, with_bytes ? &bytes : nullptr);
  }
  return Look::done;
}

void Watcher::process_due(Nanos t) {
  while (!due_.empty() && due_.begin()->first <= t) {
    const std::string name = due_.begin()->second;
    due_.erase(due_.begin());
    auto it = files_.find(name);
    if (it == files_.end()) continue;
    Tracked &f = it->second;
    f.due_at = kNever;
    const bool was_settling = f.settling;
    const Look looked = look(name, f, t, Report::changes);
    if (looked == Look::held) {
      schedule(name, f, t + kHeldRecheck);
      continue;
    }
    if (looked == Look::refused) {
      // A look that holds its claim of the file's turn comes again soon:
      // the writer gives way to it only for a moment.
      schedule(name, f, t + f.retry);
      f.retry = std::min(f.retry * 2, claims_.count(name) ? kClaimedRetry : kLastRetry);
      continue;
    }
    f.retry = kFirstRetry;
    if (f.settling && !was_settling) continue;  // scheduled again by look()
    f.due = false;
    f.last_look = t;
    forget_if_idle(name);
    // One event at a time: the caller gets it without waiting for the
    // looks of every other file that is due.
    if (!ready_.empty()) break;
  }
}

void Watcher::arm() {
  Nanos at = kNever;
  if (!ready_.empty() || rescan_all_) at = 0;
  if (!due_.empty()) at = std::min(at, due_.begin()->first);
  if (!unwatched_.empty()) at = std::min(at, next_rescan_);
  if (at == armed_) return;
  struct itimerspec its {};
  if (at != kNever) {
    // An absolute time already past expires at once; 0 would disarm.
    const Nanos when = std::max<Nanos>(at, 1);
    its.it_value.tv_sec = static_cast<time_t>(when / 1000000000);
    its.it_value.tv_nsec = static_cast<long>(when % 1000000000);
  }
  if (timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &its, nullptr) == 0) armed_ = at;
}

int Watcher::next(kd_watch_event &ev) {
  current_name_.clear();
  std::string().swap(current_data_);
  current_has_data_ = false;
  if (ready_.empty()) {
    std::uint64_t expirations;
    if (::read(timer_.get(), &expirations, sizeof expirations) > 0) armed_ = -1;
    if (read_events() != 0) return -1;
    Nanos t = monotonic_now();
    if (rescan_all_) {
      rescan_all_ = false;
      notice(KD_WATCH_RESCANNED, std::string());
      read_journal_names(t);
      rescan("", t);
    }
    if (!unwatched_.empty() && t >= next_rescan_) {
      const std::set<std::string> dirs = unwatched_;
      for (const std::string &rel : dirs) rescan(rel, t);
      next_rescan_ = unwatched_.empty() ? kNever : t + kRescanPeriod;
    }
    process_due(monotonic_now());
  }
  int rc = 0;
  if (!ready_.empty()) {
    Event &e = ready_.front();
    current_name_.swap(e.name);
    current_data_.swap(e.data);
    current_has_data_ = e.has_data;
    ev.cfgname = e.kind == KD_WATCH_RESCANNED ? nullptr : current_name_.c_str();
    ev.kind = e.kind;
    std::memcpy(ev.md2, e.digest, kDigestSize);
    ready_.pop_front();
    rc = 1;
  }
  arm();
  return rc;
}

void watch_set_racy_window_for_testing(Nanos ns) { racy_window = ns; }

}  // namespace kdconf

struct kd_watch {
  kdconf::Watcher watcher;
};

extern "C" kd_watch *kd_watch_open(const char *const *cfgnames, unsigned int count,
                                   unsigned int flags) {
  return kdconf::guard_reason(
      static_cast<kd_watch *>(nullptr), [](kd_watch *w) { return w != nullptr; },
      [&]() -> kd_watch * {
        if ((count > 0 && !cfgnames) ||
            (flags & ~unsigned(KD_WATCH_CURRENT | KD_WATCH_DATA | KD_WATCH_DETAIL))) {
          kdconf::note_reason(KD_EINVAL);
          kdconf_err("%s: Invalid argument\n", "kd_watch_open");
          return nullptr;
        }
        std::unique_ptr<kd_watch> w(new kd_watch{kdconf::Watcher(kdconf::config_root(), flags)});
        if (w->watcher.open(cfgnames, count) != 0) return nullptr;
        return w.release();
      });
}

extern "C" int kd_watch_fd(const kd_watch *w) { return w ? w->watcher.fd() : -1; }

extern "C" int kd_watch_next(kd_watch *w, struct kd_watch_event *ev) {
  return kdconf::guard_reason(
      -1, [](int rc) { return rc >= 0; },
      [&] {
        if (!w || !ev) {
          kdconf::note_reason(KD_EINVAL);
          kdconf_err("%s: Invalid argument\n", "kd_watch_next");
          return -1;
        }
        return w->watcher.next(*ev);
      });
}

extern "C" int kd_watch_data(const kd_watch *w, const char **data, size_t *len) {
  return kdconf::guard_reason(
      -1, [](int rc) { return rc == 0; },
      [&] {
        if (!w || !data || !len || w->watcher.data(data, len) != 0) {
          kdconf::note_reason(KD_EINVAL);
          return -1;
        }
        return 0;
      });
}

extern "C" void kd_watch_close(kd_watch *w) { delete w; }
