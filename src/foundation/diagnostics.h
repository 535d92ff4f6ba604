// Held-back diagnostics (DiagnosticHold): the messages that kdconf_err
// formats on a thread kept back while an operation does not yet know
// whether to report them.  diag.cc holds it and kdconf_err itself.
#ifndef KDCONF_FOUNDATION_DIAGNOSTICS_H
#define KDCONF_FOUNDATION_DIAGNOSTICS_H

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
  // Called by kdconf_err for a formatted, non-empty message.
  void keep(const char *line) noexcept;
  // Whether the hold active on this thread, if any, holds libxml2's output.
  static bool holds_libxml() noexcept;

 private:
  std::string held_;  // the messages, each followed by a NUL
  DiagnosticHold *outer_;
  bool with_libxml_;
  bool active_ = true;
  int outer_reason_;     // noted before the hold
  int held_reason_ = 0;  // noted while it held
};

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_DIAGNOSTICS_H
