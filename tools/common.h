// Shared pieces of the kdconf tool: the global options, the command table,
// error reporting, and the translation of the library's result codes into
// sentences a field engineer can act on.
#ifndef KDCONF_TOOL_COMMON_H
#define KDCONF_TOOL_COMMON_H

#include <libxml/xmlerror.h>

#include <string>
#include <vector>

namespace kdtool {

using Args = std::vector<std::string>;

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

struct Options {
  double wait_seconds = 0;  // how long to retry while another process holds a lock
};

struct Command {
  const char *name;
  const char *usage;    // arguments after the command name
  const char *summary;  // one line for the overview
  const char *help;     // the rest of `kdconf COMMAND --help`
  int (*run)(const Options &, const Args &);
};

// The top-level commands (store_commands.cc), and the questions of
// `kdconf prodspec` with `kdconf identity` (prodspec_commands.cc).
const std::vector<Command> &commands();
const std::vector<Command> &prodspec_commands();
const Command &identity_command();
const Command *find_prodspec_command(const std::string &name);

// "kdconf: <what>" on standard error; returns kFailed.
int fail(const std::string &what);
// "kdconf: <command>: <what>" and a hint at --help on standard error;
// returns kUsage.
int usage_error(const std::string &command, const std::string &what);
// Prints `kdconf <command> --help`.
void print_command_help(const std::string &prefix, const Command &c);
// True when args is exactly one "--help" or "-h".
bool wants_help(const Args &args);

// Writes text to standard output; false when the stream failed.
bool emit(const std::string &text);
// Flushes standard output; reports and returns kFailed when that failed.
int finish_output(int status);

// The library hands values to libxml2 as element content, where '&' starts
// an entity or character reference (and a bare one empties the element).
// The tool stores values exactly as typed, so it writes every '&' as "&amp;".
std::string literal_value(const std::string &value);

// ---- Configuration root and file names ------------------------------------

// KD_CFG_ROOT, or "/kd_cfg" when unset; the value is used unchanged.
std::string config_root();
// root + "/" + name, as the library forms it.
std::string config_path(const std::string &name);
// root + "/sig/" + name with '/' as '_' + ".sig".
std::string signature_path(const std::string &root, const std::string &name);

// ---- Locks -----------------------------------------------------------------

// True for the results that mean another process holds a conflicting record
// lock on the file.
bool lock_refused(int rc);

// Calls op() until it gives anything but a refused lock, or until the
// --wait time is up.  Returns the last result.
template <typename Op>
int retry_while_locked(const Options &opts, Op op);

// Sleeps a little and says whether the --wait time (counted from `start`,
// a monotonic time in seconds) still allows another try.
bool wait_a_little(const Options &opts, double start);
double monotonic_seconds();

template <typename Op>
int retry_while_locked(const Options &opts, Op op) {
  const double start = monotonic_seconds();
  for (;;) {
    int rc = op();
    if (!lock_refused(rc) || !wait_a_little(opts, start)) return rc;
  }
}

// ---- Why did it fail? -------------------------------------------------------

// The explanations below call the library again (a signature check, a
// parse) only to choose their words.  This guard keeps those calls out of
// the --debug output and libxml2's error output for its lifetime, so that
// what --debug shows is the operation itself.
class QuietLibrary {
 public:
  QuietLibrary();
  ~QuietLibrary();
  QuietLibrary(const QuietLibrary &) = delete;
  QuietLibrary &operator=(const QuietLibrary &) = delete;

 private:
  bool had_debug_;
  std::string debug_value_;
  void *error_ctx_;
  xmlGenericErrorFunc error_func_;
};

// Words for a failed guarded read, write or batch on configuration file
// `name`.  `rc` is the library's result.  `group` and `key` may be null
// (batch and signature commands), in which case only the file is examined.
std::string explain_store_failure(const Options &opts, int rc, const std::string &name,
                                  const char *group, const char *key);

// Words for a configuration file that fails before the group and key
// matter (name too long, missing, unreadable, signature), or "" when the
// file looks fine.
std::string explain_file_problem(const std::string &name);

// Words for a configuration file that does not parse or has no root
// element, or "" when it is a document.
std::string explain_document_problem(const std::string &name);

// Words for a missing group or key in the configuration document, or "" when
// both exist (or the file is no document).
std::string explain_missing_group_key(const std::string &name, const std::string &group,
                                      const std::string &key);

// strerror as a std::string.
std::string error_text(int errnum);

}  // namespace kdtool

#endif  // KDCONF_TOOL_COMMON_H
