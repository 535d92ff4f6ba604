/*
 * Turns a Session into text and back, and keeps each such text as one file in a private directory
 * of the user. save() writes out what session_text() builds; load() hands the bytes to
 * parse_session(), which walks them with a Reader, so writer and parser must name the same fields
 * in the same order. load() and save() reach files through fd_, so open() has to return kOk first.
 * The flock that open() takes lasts until close(), which lets a load, a change and a save form one
 * turn.
 */
#include "stage_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kdtool {

const char kDefaultSession[] = "default";

namespace {

// The first line of every session file: the form and its version.
const char kMagic[] = "kdconf-stage 1\n";
constexpr std::size_t kMaxSessionName = 64;

// ---- The text form -------------------------------------------------------------
//
// One record per line: a word, then fields separated by one space.  A
// number is decimal; a text is its length in bytes, ':', and the bytes as
// they are (so a value may hold any byte).  The records:
//   root TEXT                          the configuration root
//   file TEXT                          a configuration file; then its records
//   group TEXT COUNT                   a group name as staged, COUNT entries
//   entry GNTH HASKEY TEXT KNTH TEXT   one of them: key and value
//   change OP GROUP GNTH HASKEY KEY KNTH TONTH CREATE VALUE ORIGIN
//                                      OP s(et), d(elete) or m(ove)
//   end                                the last line: a session cut short has none

void put_text(std::string &out, const std::string &text) {
  // The space comes first, so a caller adds only the word before and the line feed after: "root"
  // and "/etc" give "root 4:/etc".
  out += ' ';
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

void put_number(std::string &out, unsigned long long n) {
  out += ' ';
  out += std::to_string(n);
}

// Failure sticks: once ok_ is false each later read fails too, so calls can be chained and the
// last result judges them all. The text is held by reference and must outlive the Reader.
class Reader {
 public:
  explicit Reader(const std::string &text) : s_(text) {}

  // The word that starts the next record; "" at the end or on a fault.
  std::string word() {
    if (!ok_ || at_ >= s_.size()) return "";
    std::size_t end = s_.find_first_of(" \n", at_);
    if (end == std::string::npos) return fault();
    std::string w = s_.substr(at_, end - at_);
    at_ = end;
    return w;
  }
  bool number(unsigned long long &n) {
    if (!space()) return false;
    std::size_t digits = 0;
    n = 0;
    // Nineteen digits stay below 2^64, so n cannot overflow; a twentieth is left unread and fails
    // the check of what must follow the number.
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9' && digits < 19) {
      n = n * 10 + static_cast<unsigned>(s_[at_++] - '0');
      ++digits;
    }
    if (digits == 0) ok_ = false;
    return ok_;
  }
  bool number(unsigned &n) {
    unsigned long long v;
    if (!number(v) || v > 0xffffffffULL) return ok_ = false;
    n = static_cast<unsigned>(v);
    return true;
  }
  bool flag(bool &b) {
    unsigned v;
    if (!number(v) || v > 1) return ok_ = false;
    b = v == 1;
    return true;
  }
  bool text(std::string &t) {
    unsigned long long len;
    // at_ is known to lie inside the text before the subtraction, so it cannot wrap. With 20 bytes
    // and the ':' at 10, 9 bytes follow: a length of 9 passes, 10 fails.
    if (!number(len) || at_ >= s_.size() || s_[at_] != ':' || s_.size() - at_ - 1 < len)
      return ok_ = false;
    t = s_.substr(at_ + 1, len);
    at_ += 1 + len;
    return true;
  }
  // The line feed that ends a record.
  bool end_of_record() {
    if (!ok_ || at_ >= s_.size() || s_[at_] != '\n') return ok_ = false;
    ++at_;
    return true;
  }
  bool ok() const { return ok_; }
  bool at_end() const { return at_ == s_.size(); }

 private:
  bool space() {
    if (!ok_ || at_ >= s_.size() || s_[at_] != ' ') return ok_ = false;
    ++at_;
    return true;
  }
  std::string fault() {
    ok_ = false;
    return "";
  }
  const std::string &s_;
  // Just past the magic line, which parse_session() compares before it builds a Reader; sizeof
  // counts the closing zero byte, hence 16 - 1 = 15.
  std::size_t at_ = sizeof kMagic - 1;
  bool ok_ = true;
};

// The && chain runs left to right, so it is the field order on disk. On false c may be partly
// filled; parse_session() drops it.
bool read_change(Reader &r, Change &c) {
  std::string op;
  if (!r.text(op) || (op != "s" && op != "d" && op != "m")) return false;
  c.remove = op == "d";
  c.move = op == "m";
  return r.text(c.group) && r.number(c.group_nth) && r.flag(c.has_key) && r.text(c.key) &&
         r.number(c.key_nth) && r.number(c.to_nth) && r.flag(c.create) && r.text(c.value) &&
         r.text(c.origin) && r.end_of_record();
}

// ---- Descriptors -----------------------------------------------------------------

struct Fd {
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int fd;
};

bool write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure, or the loop could spin without progress.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string runtime_dir() {
  const char *over = std::getenv("KDCONF_STAGE_DIR");
  if (over && *over) return over;
  const char *xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && xdg[0] == '/') return xdg;
  return geteuid() == 0 ? "/run" : "/tmp";
}

}  // namespace

// load() and save() use the name as given, so it has to pass here first. Refusing '/' keeps it a
// single path component; refusing a leading '.' rules out "." and ".." as well.
bool valid_session_name(const std::string &name) {
  if (name.empty() || name.size() > kMaxSessionName || name[0] == '.') return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '-' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

std::string session_text(const Session &s) {
  std::string out = kMagic;
  out += "root";
  put_text(out, s.root);
  out += '\n';
  for (const StagedFile &f : s.files) {
    out += "file";
    put_text(out, f.cfg);
    out += '\n';
    for (const StagedGroup &g : f.base) {
      out += "group";
      put_text(out, g.name);
      put_number(out, g.entries.size());
      out += '\n';
      // e.group is not written; parse_session() fills it in again from the group's name.
      for (const Entry &e : g.entries) {
        out += "entry";
        put_number(out, e.group_nth);
        put_number(out, e.has_key ? 1 : 0);
        put_text(out, e.key);
        put_number(out, e.key_nth);
        put_text(out, e.value);
        out += '\n';
      }
    }
    for (const Change &c : f.changes) {
      out += "change";
      // move is tested first: a change with both flags set is written as "m" and comes back with
      // remove false.
      put_text(out, c.move ? "m" : c.remove ? "d" : "s");
      put_text(out, c.group);
      put_number(out, c.group_nth);
      put_number(out, c.has_key ? 1 : 0);
      put_text(out, c.key);
      put_number(out, c.key_nth);
      put_number(out, c.to_nth);
      put_number(out, c.create ? 1 : 0);
      put_text(out, c.value);
      put_text(out, c.origin);
      out += '\n';
    }
  }
  return out + "end\n";
}

// `why` is set ahead of the checks it explains, so it holds words even on success and counts only
// when the result is false. After a failure s may hold the records read so far.
bool parse_session(const std::string &text, Session &s, std::string &why) {
  s = Session();
  why = "it is not a session of this version of the tool";
  if (text.compare(0, sizeof kMagic - 1, kMagic) != 0) return false;
  Reader r(text);
  why = "it is damaged";
  if (r.word() != "root" || !r.text(s.root) || !r.end_of_record()) return false;
  for (;;) {
    const std::string w = r.word();
    if (w == "end") return r.end_of_record() && r.at_end();
    if (w == "file") {
      s.files.emplace_back();
      if (!r.text(s.files.back().cfg) || !r.end_of_record()) return false;
      continue;
    }
    if (s.files.empty()) return false;
    StagedFile &f = s.files.back();
    if (w == "group") {
      StagedGroup g;
      unsigned long long count;
      if (!r.text(g.name) || !r.number(count) || !r.end_of_record()) return false;
      // The count reserves no memory, so a huge one merely fails at the first record that is no
      // entry: "group 2:ab 3" followed by two entries is refused at the third turn.
      for (unsigned long long i = 0; i < count; ++i) {
        Entry e;
        e.group = g.name;
        if (r.word() != "entry" || !r.number(e.group_nth) || !r.flag(e.has_key) || !r.text(e.key) ||
            !r.number(e.key_nth) || !r.text(e.value) || !r.end_of_record())
          return false;
        g.entries.push_back(std::move(e));
      }
      f.base.push_back(std::move(g));
    } else if (w == "change") {
      Change c;
      if (!read_change(r, c)) return false;
      f.changes.push_back(std::move(c));
    } else {
      return false;
    }
  }
}

StageDir::~StageDir() { close(); }

void StageDir::close() {
  if (fd_ >= 0) ::close(fd_);  // and with it the flock
  // Makes a second call harmless, as when the destructor runs after an explicit close().
  fd_ = -1;
}

int StageDir::open(const Options &opts) {
  const std::string base = runtime_dir();
  const std::string name = "kdconf-stage-" + std::to_string(geteuid());
  path_ = base + "/" + name;
  const std::string head = "cannot use the staging directory " + path_ + ": ";
  Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.fd < 0) return fail(head + base + ": " + error_text(errno));
  // EEXIST is the usual case after the first run; whatever already bears the name is judged by the
  // checks below.
  if (mkdirat(parent.fd, name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(head + error_text(errno));
  // Never through a link: another user may have put one there.
  fd_ = openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) {
    // Saved because building the message may change errno. With O_NOFOLLOW and O_DIRECTORY
    // together, a link can show up as either of the two codes.
    const int err = errno;
    return fail(head + (err == ELOOP || err == ENOTDIR ? "it is no directory (a link is refused)"
                                                       : error_text(err)));
  }
  struct stat st;
  // Asked of the descriptor, not the path, so the checks judge the very directory that was opened.
  if (fstat(fd_, &st) != 0) return fail(head + error_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(head + "it is no directory");
  if (st.st_uid != geteuid())
    return fail(head + "it belongs to user " + std::to_string(st.st_uid) + ", not to this user");
  // Any group or other bit refuses the directory: 0750 & 077 is 050, while 0700 leaves 0.
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(head + "other users may enter it (mode " + mode + "; it must be 0700)");
  }
  Backoff backoff(opts);
  // Tried without blocking, since a blocking flock could not be bounded by the wait time.
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(head + error_text(errno));
    if (!backoff.pause())
      return fail(kLocked, head + "another kdconf of this user held it until the wait ran out");
  }
  return kOk;
}

int StageDir::load(const std::string &name, Session &s) {
  s = Session();
  const std::string head = "cannot read staged session " + name + " (" + path_ + "/" + name + "): ";
  // O_NONBLOCK keeps a FIFO of this name from hanging the open until a writer comes; the S_ISREG
  // check then refuses it.
  Fd f(openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return errno == ENOENT ? kOk : fail(head + error_text(errno));
  struct stat st;
  if (fstat(f.fd, &st) != 0) return fail(head + error_text(errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077))
    return fail(head + "it is no regular file of this user's alone");
  std::string text;
  if (!read_all(f.fd, text)) return fail(head + error_text(errno));
  std::string why;
  if (!parse_session(text, s, why)) return fail(head + why + " (kdconf revert drops it)");
  return kOk;
}

int StageDir::save(const std::string &name, const Session &s) {
  const std::string head = "cannot write staged session " + name + " in " + path_ + ": ";
  if (s.files.empty()) {
    if (unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
      return fail(head + error_text(errno));
    fsync(fd_);
    return kOk;
  }
  // Written aside and renamed over: a power cut leaves the old session or
  // the new one.  The name begins with '.', which no session name does.
  const std::string temp = "." + name + ".tmp";
  // A save cut short may have left this file, and O_EXCL would then fail; the flock means no other
  // turn is still writing it.
  unlinkat(fd_, temp.c_str(), 0);
  Fd f(openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return fail(head + error_text(errno));
  // Flushed before the rename, or a power cut could leave the new name on a file whose bytes never
  // reached the disk.
  if (!write_all(f.fd, session_text(s)) || fsync(f.fd) != 0) {
    const int err = errno;
    unlinkat(fd_, temp.c_str(), 0);
    return fail(head + error_text(err));
  }
  if (renameat(fd_, temp.c_str(), fd_, name.c_str()) != 0) {
    const int err = errno;
    unlinkat(fd_, temp.c_str(), 0);
    return fail(head + error_text(err));
  }
  // Makes the rename itself durable. A failure here is reported although the new session already
  // stands under its name.
  if (fsync(fd_) != 0) return fail(head + error_text(errno));
  return kOk;
}

}  // namespace kdtool
