/*
 * Supports the tool's commands with output and exit statuses, input parsing, file locking and
 * explanations of failed library calls. Locking runs through HeldLock, which opens a file by
 * configuration name, locks it and checks the name again, while Backoff spaces the retries up to
 * one deadline. After a failure, explain_store_failure tries the explanations in turn, from the
 * file to the document to the group and key, and falls back on reason_words. The kept library
 * lines, the flag that enables them and the results stream are plain globals without locking. The
 * library's last error has to be read before an explanation runs, since explanations call the
 * library again.
 */
#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "json.h"
#include "kdconf.h"
#include "kdconf_files.h"
#include "kdconf_limits.h"

namespace kdtool {

namespace {

// Limits of the library's interface that decide which words fit a failure.
constexpr std::size_t kMaxConfigName = kdconf::kMaxCfgName;
// One less than the buffer size, which leaves room for the terminating null.
constexpr std::size_t kMaxConfigPath = kdconf::kCfgPathSize - 1;

// stat follows symbolic links, so a link whose target is gone counts as absent with ENOENT. `err`
// is written only on failure.
bool path_exists(const std::string &path, int *err = nullptr) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  if (err) *err = errno;
  return false;
}

// Whether configuration file `name` opens for writing, as the library finds
// it: 0, or the errno of the refusal.
int open_error_rdwr(const std::string &name) {
  int fd = kd_opencfg(nullptr, name.c_str(), O_RDWR);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

}  // namespace

void discard_xml_error(void *, const char *, ...) {}

namespace {
// The library's latest diagnostics (without --debug), and whether they are
// kept now: the explanations' own calls are not.
constexpr std::size_t kKeptLines = 8;
// Oldest line first; reason_words walks it backwards to prefer the newest.
std::vector<std::string> library_lines;
bool keeping_lines = false;

void keep_line(void *, const char *line) {
  if (!keeping_lines) return;
  // Every read reports the document it parses; that names nothing.
  if (std::strstr(line, ": docname ")) return;
  // At the limit the oldest line makes room, so a ninth line pushes out the first.
  if (library_lines.size() == kKeptLines) library_lines.erase(library_lines.begin());
  library_lines.emplace_back(line);
}
}  // namespace

void keep_library_lines() {
  keeping_lines = true;
  kd_set_log(keep_line, nullptr);
}

// A reason of zero or below has no text of its own and gets the general phrase.
std::string reason_words(int reason) {
  std::string words = reason > 0 ? kd_strerror(reason) : "the operation failed";
  // The latest line that names an entry in the way of the write.
  for (auto it = library_lines.rbegin(); it != library_lines.rend(); ++it) {
    if (it->find("in the way") != std::string::npos || it->find("planted") != std::string::npos) {
      words += " (" + *it + ")";
      break;
    }
  }
  return words;
}

// Saves the state it changes, so guards may nest: an inner one saves the already quiet state and
// puts that back, and the outermost restores the original.
QuietLibrary::QuietLibrary() : kept_lines_(keeping_lines) {
  keeping_lines = false;
  const char *d = std::getenv("KDCONF_DEBUG");
  had_debug_ = d != nullptr;
  // Copied before unsetenv, because the pointer from getenv need not stay valid once the variable
  // is removed.
  if (d) debug_value_ = d;
  unsetenv("KDCONF_DEBUG");
  error_ctx_ = xmlGenericErrorContext;
  error_func_ = xmlGenericError;
  xmlSetGenericErrorFunc(nullptr, discard_xml_error);
}

QuietLibrary::~QuietLibrary() {
  keeping_lines = kept_lines_;
  xmlSetGenericErrorFunc(error_ctx_, error_func_);
  // A variable that was unset at the start stays unset; one set to an empty value comes back
  // empty.
  if (had_debug_) setenv("KDCONF_DEBUG", debug_value_.c_str(), 1);
}

int fail(const std::string &what) { return fail(kFailed, what); }

int fail(int status, const std::string &what) {
  // Both streams are flushed first so that buffered results appear before the message when they
  // share a terminal or file with standard error.
  std::fflush(stdout);
  std::fflush(results());
  std::fprintf(stderr, "kdconf: %s\n", what.c_str());
  return status;
}

int exit_status(int reason) {
  switch (reason) {
    case KD_ENOFILE:
    case KD_ENOGROUP:
    case KD_ENOKEY: return kNotFound;
    case KD_ENOSIG:
    case KD_EBADSIG: return kBadSignature;
    case KD_ELOCKED: return kLocked;
    case KD_ECHANGED: return kChanged;
    default: return kFailed;
  }
}

// An empty `command` means the error came before a command was known, so the hint names the
// general help.
int usage_error(const std::string &command, const std::string &what) {
  std::fflush(stdout);
  std::fflush(results());
  if (command.empty()) {
    std::fprintf(stderr, "kdconf: %s\nTry 'kdconf --help'.\n", what.c_str());
  } else {
    std::fprintf(stderr, "kdconf %s: %s\nTry 'kdconf %s --help'.\n", command.c_str(), what.c_str(),
                 command.c_str());
  }
  return kUsage;
}

namespace {
FILE *results_stream = nullptr;
}  // namespace

FILE *results() { return results_stream ? results_stream : stdout; }
void set_results(FILE *stream) { results_stream = stream; }

// The text may only have reached the stream's buffer when this returns true; finish_output finds
// errors that show up at the flush.
bool emit(const std::string &text) {
  return std::fwrite(text.data(), 1, text.size(), results()) == text.size();
}

int finish_output(int status) {
  std::fflush(stdout);  // the library's diagnostics, when they were moved
  // ferror also catches a write that failed earlier, even if this last flush has nothing left to
  // do and succeeds.
  if (std::fflush(results()) != 0 || std::ferror(results())) {
    std::fprintf(stderr, "kdconf: cannot write to standard output: %s\n",
                 error_text(errno).c_str());
    return kFailed;
  }
  return status;
}

bool emit_json(JsonWriter &writer, const std::string &what) {
  if (!writer.ok()) {
    fail("cannot print " + what + " as JSON: it holds text that is not UTF-8");
    return false;
  }
  // The result of emit is not passed on: true here says the text could be represented, and a
  // stream error is left for finish_output.
  emit(writer.take() + "\n");
  return true;
}

bool emit_json(json_object *j, const std::string &what) {
  JsonWriter writer;
  writer.value(j);
  return emit_json(writer, what);
}

std::string what_of(const std::string &cfg, const std::string &group, const std::string &key) {
  return group + "/" + key + " of " + cfg;
}

// A "-" appends to `value`, so callers pass an empty string, whereas any other argument replaces
// it. A line feed at the end of standard input stays part of the value.
int value_argument(const std::string &arg, const std::string &what, std::string &value) {
  if (arg != "-") {
    value = arg;
    return kOk;
  }
  if (!read_all_stdin(value))
    return fail("cannot read the value of " + what + " from standard input: " + error_text(errno));
  // A zero byte ends a C string, so the text after it would be lost wherever the value is passed
  // as one.
  if (value.find('\0') != std::string::npos)
    return fail("cannot write " + what + ": the value from standard input holds a zero byte");
  return kOk;
}

bool read_all_stdin(std::string &out) { return read_all(0, out); }

bool read_all(int fd, std::string &out) {
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    // A signal that interrupts the read before any data arrived is no error, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    // What was read before the error stays in `out`.
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// Text that already looks like an entity is escaped too, since its '&' is an ordinary typed
// character. Each '&' grows from one byte to five, so the reserved size is only a lower bound.
std::string literal_value(const std::string &value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    if (ch == '&')
      out += "&amp;";
    else
      out += ch;
  }
  return out;
}

std::string error_text(int errnum) { return std::strerror(errnum); }

// On false, `out` may already hold the bytes before the bad digit, so it is usable only after
// true.
bool parse_md2_hex(const std::string &hex, unsigned char out[16]) {
  if (hex.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (char c : {hex[2 * i], hex[2 * i + 1]}) {
      // The cast to unsigned char comes first because tolower is undefined for negative values
      // other than EOF.
      const unsigned char u =
          static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
      if (u >= '0' && u <= '9') {
        // Each digit shifts the previous one up by four bits: "1f" gives 1, then 1 * 16 + 15 = 31.
        v = v * 16 + (u - '0');
      } else if (u >= 'a' && u <= 'f') {
        v = v * 16 + (u - 'a' + 10);
      } else {
        return false;
      }
    }
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

std::string finish_md2_hex(MD2_Context &ctx) {
  unsigned char digest[16];
  MD2_Final(digest, &ctx);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    // High half first, the order parse_md2_hex reads: 31 gives 31 >> 4 = 1 and 31 & 15 = 15,
    // written "1f".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string config_root() {
  const char *root = std::getenv("KD_CFG_ROOT");
  return root ? root : kdconf::kDefaultRoot;
}

std::string config_path(const std::string &name) { return config_root() + "/" + name; }

std::string signature_file_name(const std::string &name) {
  char flat[kdconf::kFlatNameSize];
  kdconf::flatten_name(name.c_str(), flat);
  return flat + std::string(kdconf::kSignatureSuffix);
}

std::string signature_path(const std::string &root, const std::string &name) {
  return root + "/sig/" + signature_file_name(name);
}

// POSIX lets fcntl report a conflicting lock with either errno. Results are negated errno values,
// as set_lock returns them.
bool lock_refused(int rc) { return rc == -EAGAIN || rc == -EACCES; }

// Setting the system's date does not move this clock, so deadlines built on it hold.
double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

void sleep_seconds(double s) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - std::floor(s)) * 1e9);
  // nanosleep writes the unslept time back into `ts`, so after a signal the loop sleeps only the
  // remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Tries once without blocking and returns 0 or a negated errno. `classic` is both input and
// output: once true it stays true, and later calls go straight to F_SETLK.
int set_lock(int fd, short type, bool &classic) {
  struct flock fl;
  // Zero start and length with SEEK_SET cover the whole file however it grows, and open file
  // description locks require l_pid to be zero.
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  if (!KDCONF_HAVE_OFD_LOCKS) classic = true;
  if (!classic) {
    if (fcntl(fd, kdconf::kOfdSetLock, &fl) == 0) return 0;
    // Only an error that means the kernel lacks these locks leads to the classic one; a conflict
    // goes back to the caller.
    if (!kdconf::ofd_locks_missing(errno)) return -errno;
    classic = true;
  }
  if (fcntl(fd, F_SETLK, &fl) == 0) return 0;
  return -errno;
}

}  // namespace

unsigned int wait_milliseconds(const Options &opts) {
  // --wait is at most 86400 s, which fits.
  return static_cast<unsigned int>(std::ceil(opts.wait_seconds * 1000));
}

// The time runs from construction, not from the first pause, so locks taken with one Backoff share
// a single allowance.
Backoff::Backoff(const Options &opts) : deadline_(monotonic_seconds() + opts.wait_seconds) {}

unsigned int Backoff::left_ms() const {
  const double left = deadline_ - monotonic_seconds();
  return left > 0 ? static_cast<unsigned int>(std::ceil(left * 1000)) : 0;
}

bool Backoff::pause() {
  const double left = deadline_ - monotonic_seconds();
  if (left <= 0) return false;
  // Between 75% and 125% of the nominal pause.
  double ms = next_ms_ * (0.75 + 0.5 * (std::rand() / (RAND_MAX + 1.0)));
  // The nominal pauses are 1, 2, 4, 8, 16 and then 25 ms, where min cuts 32 down to the limit.
  if (next_ms_ < 25) next_ms_ = std::min(25.0, next_ms_ * 2);
  // Cut to the time left, so the last sleep ends about at the deadline and the caller still gets
  // one more try.
  sleep_seconds(std::min(left, ms / 1000));
  return true;
}

int open_regular_file(const std::string &path, int flags) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = kdconf::not_regular_errno(st.st_mode);
    return -1;
  }
  int fd = open(path.c_str(), flags | kdconf::kOpenFlags);
  if (fd < 0) return -1;
  // The name may have been replaced by something else since the stat.
  int why = 0;
  if (fstat(fd, &st) != 0)
    why = errno;
  else if (!S_ISREG(st.st_mode))
    why = kdconf::not_regular_errno(st.st_mode);
  if (why != 0) {
    // close may change errno, so the cause is kept in `why` and set afterwards.
    close(fd);
    errno = why;
    return -1;
  }
  // Non-blocking mode was wanted for the open alone; the caller gets a descriptor whose reads and
  // writes block as usual.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

HeldLock::~HeldLock() { release(); }

void HeldLock::release() {
  if (fd_ >= 0) close(fd_);
  // Marks the lock as gone, so a second release or the destructor does not close a descriptor
  // number that may have been reused.
  fd_ = -1;
}

int HeldLock::acquire(const Options &opts, const std::string &name, bool exclusive) {
  Backoff backoff(opts);
  return acquire(backoff, name, exclusive);
}

int HeldLock::acquire(Backoff &backoff, const std::string &name, bool exclusive) {
  for (;;) {
    // Drops the replaced file from the previous round, or a lock still held from an earlier
    // acquire, which therefore ends even if this call fails.
    if (fd_ >= 0) close(fd_);
    // fcntl grants a write lock only on a descriptor open for writing, and a read lock only on one
    // open for reading.
    fd_ = kd_opencfg(nullptr, name.c_str(), exclusive ? O_RDWR : O_RDONLY);
    if (fd_ < 0) {
      // Taken at once, before another library call can replace it; failure_status needs it to tell
      // a missing file apart.
      open_reason_ = kd_last_error();
      return -1;
    }
    int rc = set_lock(fd_, exclusive ? F_WRLCK : F_RDLCK, classic_);
    if (rc == 0) {
      // Another process may rename a new file over the name between the open and the lock. The
      // lock would then guard the old file, which nobody finds by that name any more.
      if (still_names(name)) return 0;
      continue;  // replaced before the lock was had: lock the file it names now
    }
    if (!lock_refused(rc)) return rc;
    // Closed before the pause so that the next try opens the name afresh and sees a file put there
    // meanwhile.
    close(fd_);
    fd_ = -1;
    if (!backoff.pause()) return rc;
  }
}

int HeldLock::failure_status(int rc) const {
  if (lock_refused(rc)) return kLocked;
  // A result of -1 stands for a failed open, the one case in which open_reason_ was set by this
  // call.
  return rc == -1 && open_reason_ == KD_ENOFILE ? kNotFound : kFailed;
}

bool HeldLock::still_names(const std::string &name) const {
  return fd_ >= 0 && kd_samecfg(nullptr, name.c_str(), fd_) == 1;
}

std::string unwritable_reason(const std::string &name) {
  int e = open_error_rdwr(name);
  if (e == 0) return "";
  return config_path(name) + " cannot be opened for writing: " + error_text(e);
}

bool signature_link_refused(const std::string &root) {
  struct stat link, dir;
  // lstat looks at the link itself, not its target. A missing entry or a real directory is not a
  // refused link.
  if (lstat((root + "/sig").c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  // An empty root makes the path above "/sig", so the directory to compare with is "/".
  if (stat(root.empty() ? "/" : root.c_str(), &dir) != 0) return false;
  return link.st_uid != dir.st_uid && link.st_uid != geteuid();
}

// The checks run from the name to the path, the file, its permissions and its signature, and the
// first that fails gives the words. Later ones rely on earlier ones: the signature is compared
// only once both files are known to exist.
std::string explain_file_problem(const std::string &name, bool writing) {
  QuietLibrary quiet;
  if (name.size() > kMaxConfigName)
    return "the configuration name is longer than " + std::to_string(kMaxConfigName) +
           " characters";
  const std::string path = config_path(name);
  if (path.size() > kMaxConfigPath)
    return "the path " + path + " is longer than " + std::to_string(kMaxConfigPath) + " characters";
  int err = 0;
  if (!path_exists(path, &err)) {
    if (err == ENOENT) return "no such configuration file " + path;
    return "cannot reach " + path + ": " + error_text(err);
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (access(path.c_str(), R_OK) != 0) return "cannot read " + path + ": " + error_text(errno);
  if (writing) {
    std::string unwritable = unwritable_reason(name);
    if (!unwritable.empty()) return unwritable;
  }
  // Asked before the signature file is looked up, because that lookup follows the link and could
  // find a file the library will not use.
  if (signature_link_refused(config_root()))
    return "the signature directory " + config_root() +
           "/sig is a symbolic link that belongs neither to the owner of the root nor to "
           "this user, and the library does not follow it";
  const std::string sig = signature_path(config_root(), name);
  if (!path_exists(sig, &err)) {
    if (err == ENOENT) return "the signature file " + sig + " is missing";
    return "cannot reach the signature file " + sig + ": " + error_text(err);
  }
  if (kd_check_signcfg(nullptr, name.c_str()) != 1)
    return "the signature does not match the file: it was changed since it was last signed "
           "(check it, then 'kdconf sign " +
           name + "')";
  return "";
}

std::string explain_document_problem(const std::string &name) {
  QuietLibrary quiet;
  const std::string path = config_path(name);
  xmlDocPtr doc = xml_get_doc(path.c_str());
  if (!doc) return path + " is not well-formed XML";
  // Read before the document is freed, since the root node belongs to it.
  bool has_root = xmlDocGetRootElement(doc) != nullptr;
  xmlFreeDoc(doc);
  return has_root ? "" : path + " has no root element";
}

std::string explain_missing_group_key(const std::string &name, const std::string &group,
                                      const std::string &key) {
  QuietLibrary quiet;
  xmlDocPtr doc = xml_get_doc(config_path(name).c_str());
  if (!doc) return "";
  std::string why;
  xmlNodePtr root = xmlDocGetRootElement(doc);
  xmlNodePtr g = root ? xml_parse_keyword(root, BAD_CAST group.c_str()) : nullptr;
  // A document without a root leaves `why` empty; explain_document_problem has the words for that.
  // The key is looked up only inside a group that was found.
  if (root && !g)
    why = "no group \"" + group + "\" in " + name;
  else if (g && !xml_parse_keyword(g, BAD_CAST key.c_str()))
    why = "no key \"" + key + "\" in group \"" + group + "\" of " + name;
  xmlFreeDoc(doc);
  return why;
}

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to its source file.
const char kValueRefused[] =
    "the library does not store this value: it is not UTF-8 text, holds a character XML "
    "cannot hold (a control character other than tab, line feed and carriage return), or is "
    "longer than a configuration file's values may be";

std::string explain_store_failure(const Options &opts, int rc, const std::string &name,
                                  const char *group, const char *key, bool writing, int reason) {
  // This must stay first: the explanations below call the library, which can replace its last
  // error.
  if (reason < 0) reason = kd_last_error();
  if (lock_refused(rc)) {
    if (opts.wait_seconds > 0) {
      char secs[32];
      // %g drops needless zeros, so 10 prints as "10" and 2.5 as "2.5".
      std::snprintf(secs, sizeof secs, "%g", opts.wait_seconds);
      return std::string("the file is still locked by another process after waiting ") + secs +
             " s";
    }
    return "the file is locked by another process (retry, or wait for it with --wait SECONDS)";
  }
  // Below -1 the result is a negated errno, so -5 is worded as error 5. Plain -1 is the library's
  // general failure and goes on to the checks below.
  if (rc < -1) return "cannot lock the file: " + error_text(-rc);
  // Nothing the file itself shows explains these.
  if (reason == KD_ENOSPC || reason == KD_EROFS || reason == KD_ENOMEM) return reason_words(reason);
  // Each step runs only while no earlier one found a cause, so a missing key is not blamed when
  // the file itself is unreadable or does not parse.
  std::string why = explain_file_problem(name, writing);
  if (why.empty()) why = explain_document_problem(name);
  if (why.empty() && group && key) why = explain_missing_group_key(name, group, key);
  if (why.empty()) why = reason_words(reason);
  return why;
}

}  // namespace kdtool
