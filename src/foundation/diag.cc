// Held-back diagnostics (DiagnosticHold) and kdconf_err, which prints a
// message or keeps it in the hold active on the thread.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/diagnostics.h"
#include "foundation/reason.h"
#include "kdconf.h"

namespace kdconf {

namespace {
constexpr std::size_t kLineSize = 128;  // a message is at most 127 characters
thread_local DiagnosticHold *current_hold = nullptr;
}  // namespace

DiagnosticHold::DiagnosticHold(bool with_libxml)
    : outer_(current_hold), with_libxml_(with_libxml), outer_reason_(exchange_noted_reason(KD_OK)) {
  current_hold = this;
}

bool DiagnosticHold::holds_libxml() noexcept { return current_hold && current_hold->with_libxml_; }

DiagnosticHold::~DiagnosticHold() { stop(); }

void DiagnosticHold::keep(const char *line) noexcept {
  try {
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
  for (std::size_t at = 0; at < held_.size(); at += std::strlen(held_.c_str() + at) + 1) {
    const char *line = held_.c_str() + at;
    if (outer_) {
      outer_->keep(line);
    } else {
      std::printf("%s", line);
    }
  }
  held_.clear();
}

}  // namespace kdconf

extern "C" int kdconf_err(const char *fmt, ...) {
  char line[kdconf::kLineSize];
  std::memset(line, 0, sizeof line);
  if (std::getenv("KDCONF_DEBUG") && fmt) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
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
  if (kdconf::current_hold && line[0]) {
    kdconf::current_hold->keep(line);
    return static_cast<int>(std::strlen(line));
  }
  return std::printf("%s", line);
}
