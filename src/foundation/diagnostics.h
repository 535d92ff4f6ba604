// Diagnostics: held-back messages (DiagnosticHold), output kept back until
// the library's call ends (OutputDeferral, CallerWindow), the message
// printed whatever KDCONF_DEBUG says (report_always), the host's log
// function (kd_set_log) and libxml2's output routed the same way.  diag.cc
// holds them and kdconf_err itself.
//
// Where a line goes: to the function set with kd_set_log when there is one
// (whatever KDCONF_DEBUG says, and then nothing to standard output or
// standard error); otherwise a message of kdconf_err to standard output and
// libxml2's own to standard error, both only while KDCONF_DEBUG is present,
// and the table-full message of the batch queue to standard output always.
// With no function set and KDCONF_DEBUG absent no stream is touched at all.
#ifndef KDCONF_FOUNDATION_DIAGNOSTICS_H
#define KDCONF_FOUNDATION_DIAGNOSTICS_H

#include <cstdio>
#include <string>

namespace kdconf {

// While one lives, the messages that kdconf_err formats on this thread are
// kept instead of printed.  emit() prints them, in their order, as they
// would have been printed (into an enclosing hold, if there is one); what is
// still held when the hold goes is dropped.  An operation holds back what it
// reports before it knows whether the file it works on may be used at all.
// Unless `with_libxml` is false, libxml2's own output is held back too, for
// good: XmlErrorScope discards it while such a hold is active, KDCONF_DEBUG
// or not.  Holds nest; they end in the reverse order of their making.
// The reason of failure noted while a hold holds (foundation/reason.h) is
// held with its messages: emit() notes it, a hold that goes drops it.
class DiagnosticHold {
 public:
  explicit DiagnosticHold(bool with_libxml = true);
  ~DiagnosticHold();
  DiagnosticHold(const DiagnosticHold &) = delete;
  DiagnosticHold &operator=(const DiagnosticHold &) = delete;
  // Keeps what is held but holds nothing more: later messages are printed.
  void stop();
  // stop(), then prints what is held.
  void emit();
  // Called by kdconf_err for a formatted, non-empty message; `route` is
  // how it was made (a LineRoute).
  void keep(char route, const char *line) noexcept;
  // Whether the hold active on this thread, if any, holds libxml2's output.
  static bool holds_libxml() noexcept;

 private:
  std::string held_;  // the messages, each as its route, its text and a NUL
  DiagnosticHold *outer_;
  bool with_libxml_;
  bool active_ = true;
  int outer_reason_;     // noted before the hold
  int held_reason_ = 0;  // noted while it held
};

// Keeps every line the thread's calls make from being written until the
// outermost deferral on the thread ends, which writes them in their order.
// guard() opens one around every exported call, so nothing is written while
// the call holds a file's lock or a mutex of the library, and a host that
// holds standard output's lock (or a full pipe on it) never stalls another
// process's access to a file.
class OutputDeferral {
 public:
  OutputDeferral() noexcept;
  ~OutputDeferral();
  OutputDeferral(const OutputDeferral &) = delete;
  OutputDeferral &operator=(const OutputDeferral &) = delete;
};

// Opened where a call hands control to the caller's code (a callback) with
// no lock of the library held: what the call made so far is written first,
// and while the window lives lines are written as they are made (the
// library's calls made by the callback defer their own), so the caller's
// output and the library's keep their order.
class CallerWindow {
 public:
  CallerWindow() noexcept;
  ~CallerWindow();
  CallerWindow(const CallerWindow &) = delete;
  CallerWindow &operator=(const CallerWindow &) = delete;

 private:
  int saved_depth_;
};

// The message printed whatever KDCONF_DEBUG says (the batch queue's table
// is full): formatted as kdconf_err formats, to standard output or to the
// log function, at the end of the call.
void report_always(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Whether libxml2's output is wanted at all (a log function is set, or
// KDCONF_DEBUG is present), and the stream XmlErrorScope gives libxml2's
// default handler then (null when none can be made): what libxml2 writes
// there is collected into lines that go where diagnostics go.
bool libxml_output_wanted() noexcept;
FILE *libxml_output_stream() noexcept;
// Ends a line of libxml2's output left without its line feed when the
// scope that collected it ends.
void finish_libxml_output() noexcept;

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_DIAGNOSTICS_H
