// Diagnostics (foundation/diagnostics.h): kdconf_err, held-back messages,
// output deferred to the end of the call, the host's log function and
// libxml2's output collected into lines.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/diagnostics.h"
#include "foundation/fork.h"
#include "foundation/reason.h"
#include "kdconf.h"

namespace kdconf {

namespace {
constexpr std::size_t kLineSize = 128;  // a message is at most 127 characters
// The longest line of libxml2's output kept whole (its messages quote a
// line of the document); the rest of a longer one is dropped.
constexpr std::size_t kLibxmlLineMax = 1024;

// How a line was made, which decides where it may go when no log function
// is set: to standard output, to standard error, or nowhere (it was made
// only because a log function was set).
constexpr char kToStdout = 'o';
constexpr char kToStderr = 'e';
constexpr char kLogOnly = 'h';

thread_local DiagnosticHold *current_hold = nullptr;

// ---- The host's log function (kd_set_log) ---------------------------------
// The function and its context are read together under log_lk and called
// without it.  A call counts as in flight from that read to its return, by
// the generation of the setting it read: kd_set_log waits until no call of
// an older setting is in flight, so that once it returns the old function
// is never called again and its context may go.

void (*log_fn)(void *, const char *) = nullptr;
void *log_ctx = nullptr;
std::atomic<bool> log_set{false};  // log_fn != nullptr, read without log_lk
unsigned long log_generation = 0;
unsigned long in_flight_current = 0;  // calls of log_generation
unsigned long in_flight_older = 0;    // calls of earlier generations
// protects: log_fn, log_ctx, log_generation and the in-flight counts (log_set
// is written under it and read without it).  The last mutex of the library
// in every nesting: nothing else is taken while it is held.
pthread_mutex_t log_lk = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t log_drained = PTHREAD_COND_INITIALIZER;

// Set while this thread is inside the log function: lines that the
// function's own library calls make are dropped, not fed back to it.
thread_local bool in_log_fn = false;
thread_local unsigned long in_log_generation = 0;

void fork_before() { pthread_mutex_lock(&log_lk); }
void fork_parent() { pthread_mutex_unlock(&log_lk); }
void fork_child() {
  // The child's only thread is the forking one: only its own call of the
  // log function, if it is in one, is in flight, and nobody waits for the
  // condition (a waiter of the parent is not in the child).
  in_flight_older = 0;
  in_flight_current = in_log_fn ? 1 : 0;
  in_log_generation = log_generation;
  pthread_cond_init(&log_drained, nullptr);
  pthread_mutex_unlock(&log_lk);
}
const ForkHandlers fork_handlers{fork_before, fork_parent, fork_child};
const ForkStageEntry fork_stage(ForkStage::diagnostics, fork_handlers);

// Hands `line` (without its final line feed) to the log function, if one
// is set.  False when none is.
bool to_log(const char *line) noexcept {
  if (!log_set.load(std::memory_order_acquire)) return false;
  if (in_log_fn) return true;  // dropped: made by the function's own calls
  char one[kLibxmlLineMax + 1];
  std::size_t len = std::strlen(line);
  if (len > kLibxmlLineMax) len = kLibxmlLineMax;
  if (len > 0 && line[len - 1] == '\n') --len;
  std::memcpy(one, line, len);
  one[len] = '\0';

  void (*fn)(void *, const char *);
  void *ctx;
  unsigned long generation;
  pthread_mutex_lock(&log_lk);
  fn = log_fn;
  ctx = log_ctx;
  generation = log_generation;
  if (fn && len > 0) ++in_flight_current;
  pthread_mutex_unlock(&log_lk);
  if (!fn) return false;
  if (len == 0) return true;  // an empty line (libxml2 writes some) says nothing

  in_log_fn = true;
  in_log_generation = generation;
  fn(ctx, one);
  in_log_fn = false;

  pthread_mutex_lock(&log_lk);
  if (in_log_generation == log_generation) {
    --in_flight_current;
  } else if (--in_flight_older == 0) {
    pthread_cond_broadcast(&log_drained);
  }
  pthread_mutex_unlock(&log_lk);
  return true;
}

// Writes one line where its route and the log function say.
void write_line(char route, const char *line) noexcept {
  if (to_log(line)) return;
  if (route == kToStdout) {
    std::printf("%s", line);
  } else if (route == kToStderr) {
    std::fputs(line, stderr);
  }
}

// ---- Output deferred to the end of the call ---------------------------------

// The lines of this thread's call in progress, each as its route, its text
// and a NUL, and how many deferrals are open.  Plain storage (no
// constructor): a thread that never defers a line allocates nothing.
struct DeferredLines {
  char *data = nullptr;
  std::size_t size = 0, capacity = 0;
  int depth = 0;
};
thread_local DeferredLines deferred;

void free_deferred() noexcept {
  std::free(deferred.data);
  deferred.data = nullptr;
  deferred.size = deferred.capacity = 0;
}

// Writes what is deferred, in order.  A line written may run the log
// function, whose library calls defer and write lines of their own: the
// buffer is taken over first.
void flush_deferred() noexcept {
  while (deferred.size) {
    DeferredLines taken = deferred;
    deferred.data = nullptr;
    deferred.size = deferred.capacity = 0;
    for (std::size_t at = 0; at < taken.size;) {
      const char route = taken.data[at];
      const char *line = taken.data + at + 1;
      write_line(route, line);
      at += 2 + std::strlen(line);
    }
    std::free(taken.data);
  }
}

// Writes `line` now, or keeps it for the end of the call when one is in
// progress; a line that cannot be kept (no memory) is written now.
void output_line(char route, const char *line) noexcept {
  if (deferred.depth > 0) {
    const std::size_t need = 2 + std::strlen(line);
    if (deferred.capacity - deferred.size < need) {
      std::size_t capacity = deferred.capacity ? deferred.capacity : 256;
      while (capacity - deferred.size < need) capacity *= 2;
      if (char *grown = static_cast<char *>(std::realloc(deferred.data, capacity))) {
        deferred.data = grown;
        deferred.capacity = capacity;
      }
    }
    if (deferred.capacity - deferred.size >= need) {
      deferred.data[deferred.size] = route;
      std::memcpy(deferred.data + deferred.size + 1, line, need - 1);
      deferred.size += need;
      return;
    }
  }
  write_line(route, line);
}

// Formats a message of kdconf_err into `line` (kLineSize bytes): at most 127
// characters, a cut message keeping its final line feed.
void format_line(char (&line)[kLineSize], const char *fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(line, sizeof line, fmt, ap);
  if (n >= static_cast<int>(sizeof line)) {
    // Cut to 127 characters; a message that ended a line still does, so
    // every message stays one line of output.
    bool ends_line = false;
    try {
      std::vector<char> whole(static_cast<std::size_t>(n) + 1);
      std::vsnprintf(whole.data(), whole.size(), fmt, again);
      ends_line = whole[static_cast<std::size_t>(n) - 1] == '\n';
    } catch (...) {
      std::size_t flen = std::strlen(fmt);
      ends_line = flen > 0 && fmt[flen - 1] == '\n';
    }
    if (ends_line) line[sizeof line - 2] = '\n';
  } else if (n < 0) {
    std::memset(line, 0, sizeof line);
  }
  va_end(again);
}

// A line of libxml2's output being collected on this thread.
thread_local std::string *libxml_partial = nullptr;
}  // namespace

DiagnosticHold::DiagnosticHold(bool with_libxml)
    : outer_(current_hold), with_libxml_(with_libxml), outer_reason_(exchange_noted_reason(KD_OK)) {
  current_hold = this;
}

bool DiagnosticHold::holds_libxml() noexcept { return current_hold && current_hold->with_libxml_; }

DiagnosticHold::~DiagnosticHold() { stop(); }

void DiagnosticHold::keep(char route, const char *line) noexcept {
  try {
    held_.push_back(route);
    held_.append(line, std::strlen(line) + 1);
  } catch (...) {
    // Out of memory the message is lost, as a print that fails loses it.
  }
}

void DiagnosticHold::stop() {
  if (!active_) return;
  active_ = false;
  current_hold = outer_;
  held_reason_ = exchange_noted_reason(outer_reason_);
}

void DiagnosticHold::emit() {
  stop();
  note_reason(held_reason_);
  held_reason_ = KD_OK;
  for (std::size_t at = 0; at < held_.size();) {
    const char route = held_[at];
    const char *line = held_.c_str() + at + 1;
    if (outer_) {
      outer_->keep(route, line);
    } else {
      output_line(route, line);
    }
    at += 2 + std::strlen(line);
  }
  held_.clear();
}

OutputDeferral::OutputDeferral() noexcept { ++deferred.depth; }

OutputDeferral::~OutputDeferral() {
  if (--deferred.depth == 0) {
    flush_deferred();
    free_deferred();
  }
}

CallerWindow::CallerWindow() noexcept : saved_depth_(deferred.depth) {
  flush_deferred();
  deferred.depth = 0;
}

CallerWindow::~CallerWindow() { deferred.depth = saved_depth_; }

void report_always(const char *fmt, ...) {
  char line[kLineSize];
  std::memset(line, 0, sizeof line);
  va_list ap;
  va_start(ap, fmt);
  format_line(line, fmt, ap);
  va_end(ap);
  if (line[0]) output_line(kToStdout, line);
}

bool libxml_output_wanted() noexcept {
  return log_set.load(std::memory_order_acquire) || std::getenv("KDCONF_DEBUG");
}

namespace {
// The text libxml2's default handler writes to the thread's stream, collected
// into lines.
ssize_t collect_libxml_text(void *, const char *text, std::size_t size) {
  try {
    if (!libxml_partial) libxml_partial = new std::string;
    for (std::size_t at = 0; at < size;) {
      const void *nl = std::memchr(text + at, '\n', size - at);
      const std::size_t len =
          nl ? static_cast<std::size_t>(static_cast<const char *>(nl) - (text + at)) + 1
             : size - at;
      const std::size_t room = kLibxmlLineMax - std::min(kLibxmlLineMax, libxml_partial->size());
      libxml_partial->append(text + at, std::min(len, room));
      at += len;
      if (nl) finish_libxml_output();
    }
  } catch (...) {
    // Out of memory libxml2's line is lost, as a print that fails loses it.
  }
  return static_cast<ssize_t>(size);
}

// One unbuffered stream per thread that has libxml2's output collected,
// closed when the thread ends.
struct LibxmlStream {
  FILE *file = nullptr;
  ~LibxmlStream() {
    if (file) std::fclose(file);
    delete libxml_partial;
    libxml_partial = nullptr;
  }
};
thread_local LibxmlStream libxml_stream;
}  // namespace

FILE *libxml_output_stream() noexcept {
  if (!libxml_stream.file) {
    cookie_io_functions_t io{};
    io.write = collect_libxml_text;
    libxml_stream.file = fopencookie(nullptr, "w", io);
    if (libxml_stream.file) std::setvbuf(libxml_stream.file, nullptr, _IONBF, 0);
  }
  return libxml_stream.file;
}

void finish_libxml_output() noexcept {
  if (!libxml_partial || libxml_partial->empty()) return;
  if (libxml_partial->back() != '\n') {
    try {
      libxml_partial->push_back('\n');
    } catch (...) {
    }
  }
  const char route = std::getenv("KDCONF_DEBUG") ? kToStderr : kLogOnly;
  output_line(route, libxml_partial->c_str());
  libxml_partial->clear();
}

}  // namespace kdconf

extern "C" int kdconf_err(const char *fmt, ...) {
  // With no log function and KDCONF_DEBUG absent nothing is formatted and
  // no stream is touched (not even to print nothing, which would fix
  // standard output's orientation and wait for its lock).
  const bool debug = std::getenv("KDCONF_DEBUG") != nullptr;
  if (!fmt || (!debug && !kdconf::log_set.load(std::memory_order_acquire))) return 0;
  char line[kdconf::kLineSize];
  std::memset(line, 0, sizeof line);
  va_list ap;
  va_start(ap, fmt);
  kdconf::format_line(line, fmt, ap);
  va_end(ap);
  if (!line[0]) return 0;
  const char route = debug ? kdconf::kToStdout : kdconf::kLogOnly;
  const int len = static_cast<int>(std::strlen(line));
  if (kdconf::current_hold) {
    kdconf::current_hold->keep(route, line);
  } else if (kdconf::deferred.depth > 0) {
    kdconf::output_line(route, line);
  } else if (!kdconf::to_log(line)) {
    if (!debug) return 0;
    return std::printf("%s", line);
  }
  return len;
}

extern "C" void kd_set_log(void (*fn)(void *ctx, const char *line), void *ctx) {
  using namespace kdconf;
  pthread_mutex_lock(&log_lk);
  log_fn = fn;
  log_ctx = ctx;
  log_set.store(fn != nullptr, std::memory_order_release);
  ++log_generation;
  in_flight_older += in_flight_current;
  in_flight_current = 0;
  // From inside the log function the wait would wait for this very call
  // (or for another thread doing the same): it returns at once there.
  if (!in_log_fn) {
    while (in_flight_older > 0) pthread_cond_wait(&log_drained, &log_lk);
  }
  pthread_mutex_unlock(&log_lk);
}
