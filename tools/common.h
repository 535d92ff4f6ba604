// Shared pieces of the kdconf tool: the global options, the command table,
// error reporting, and the translation of the library's result codes into
// sentences a field engineer can act on.
#ifndef KDCONF_TOOL_COMMON_H
#define KDCONF_TOOL_COMMON_H

#include <libxml/xmlerror.h>

#include <string>
#include <vector>

#include "kdconf.h"
#include "kdconf_limits.h"
#include "line_quote.h"

struct json_object;

namespace kdtool {

// The store's rules for the names of its temporary files and pending
// signatures.
using kdconf::is_pending_signature_name;
using kdconf::is_temporary_name;

using Args = std::vector<std::string>;

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;  // any other failure; check and verify: not valid
constexpr int kUsage = 2;
constexpr int kNotFound = 3;      // no such file, group or key
constexpr int kBadSignature = 4;  // the signature does not match, or is missing
constexpr int kLocked = 5;        // another process held the lock until the wait ran out
constexpr int kChanged = 6;       // the file is not as --if-md2 (or an import's plan) had it

// The exit status for a library call that failed with kd_last_error()
// `reason` (taken right after the call: the explanations call the library
// again).
int exit_status(int reason);

// How long guarded commands wait for another process's lock by default.
constexpr double kDefaultWaitSeconds = 10;

struct Options {
  double wait_seconds =
      kDefaultWaitSeconds;  // how long to retry while another process holds a lock
  bool json = false;        // --json: results as JSON
  bool table = false;       // --table: states as an aligned table with a header
  // md2sum
  bool check = false;           // -c: check sums listed in the files
  bool quiet = false;           // --quiet: no "OK" lines
  bool status = false;          // --status: no output, the exit status says it
  bool strict = false;          // --strict: improperly formatted lines fail
  bool warn = false;            // -w: name improperly formatted lines
  bool ignore_missing = false;  // --ignore-missing: listed files that are absent are skipped
  // export, import, diff, watch
  bool include_invalid = false;  // --include-invalid: files that do not verify too
  bool prune = false;            // --prune: remove files the document lacks
  std::string export_file;       // --export FILE: compare with an export
  std::string exec_command;      // --exec CMD: run for each report
  bool entries = false;          // --entries: the changed entries
  bool once = false;             // --once: stop after the first report
  // import, set, delete, apply
  bool dry_run = false;  // --dry-run: say what would change, write nothing
  // set
  bool create = false;  // --create: a missing group or key is created
  bool append = false;  // --append: a new occurrence of the key, after the last
  // show
  bool arrays = false;  // --arrays: with --json, every name as an array
  // set, delete, apply, import
  std::string if_md2;  // --if-md2 HEX: only while the file's digest is HEX
  // import, apply, commit
  std::string confirm;  // --confirm SECONDS: rolled back unless confirmed in time
  unsigned int confirm_seconds = 0;
  // stage, changes, revert, commit
  std::string session;  // --session NAME: the staged session (default: "default")
};

// Per-command options a command takes besides the global ones.
enum CommandOption : unsigned {
  kJsonOption = 1u << 0,
  kTableOption = 1u << 1,
  kMd2sumOptions = 1u << 2,
  kExportOptions = 1u << 3,   // --include-invalid
  kImportOptions = 1u << 4,   // --dry-run, --prune, --include-invalid
  kDiffOptions = 1u << 5,     // --export FILE
  kWatchOptions = 1u << 6,    // --exec CMD, --entries, --once
  kCreateOption = 1u << 7,    // --create
  kDryRunOption = 1u << 8,    // --dry-run
  kAppendOption = 1u << 9,    // --append
  kArraysOption = 1u << 10,   // --arrays
  kIfMd2Option = 1u << 11,    // --if-md2 HEX
  kConfirmOption = 1u << 12,  // --confirm SECONDS
  kSessionOption = 1u << 13,  // --session NAME
};

struct Command {
  const char *name;
  const char *usage;    // arguments after the command name
  const char *summary;  // one line for the overview
  const char *help;     // the rest of `kdconf COMMAND --help`
  int (*run)(const Options &, const Args &);
  unsigned options = 0;  // CommandOption bits
};

// The text shared by the help of the guarded commands.
#define KDCONF_WAIT_HELP                                                           \
  "While another process holds the file's lock (a write under way), the command\n" \
  "retries with short pauses for up to 10 seconds, or the time --wait SECONDS\n"   \
  "gives; --wait 0 fails at once.\n"

// The top-level commands in the order the overview lists them (main.cc),
// and the questions of `kdconf prodspec` with `kdconf identity`
// (prodspec_commands.cc).
const std::vector<Command> &commands();
const std::vector<Command> &prodspec_commands();
const Command &identity_command();
// get, set, show and apply (value_commands.cc).
const Command &get_command();
const Command &set_command();
const Command &show_command();
const Command &apply_command();
// sign, check and verify (signature_commands.cc).
const Command &sign_command();
const Command &check_command();
const Command &verify_command();
// md2sum (digest_commands.cc).
const Command &md2sum_command();
// keyval and its operations get and set (keyval_commands.cc).
const Command &keyval_command();
const std::vector<Command> &keyval_commands();
// export, import, diff (backup_commands.cc, import_command.cc) and watch.
const Command &export_command();
const Command &import_command();
const Command &diff_command();
const Command &watch_command();
// delete, add, move, create and remove (edit_commands.cc).
const Command &delete_command();
const Command &add_command();
const Command &move_command();
const Command &create_command();
const Command &remove_command();
const Command &recover_command();
const Command &confirm_command();
const Command &rollback_command();
// stage, changes, revert and commit (stage_commands.cc).
const Command &stage_command();
const Command &changes_command();
const Command &revert_command();
const Command &commit_command();

// After a confirmed commit: leaves a process, in a session of its own, that
// waits until `deadline` (seconds since the epoch) and then rolls the commit
// back unless it was confirmed (kd_txn_recover).
void leave_rollback_waiter(long long deadline);

// "kdconf: <what>" on standard error; returns kFailed, or `status`.
int fail(const std::string &what);
int fail(int status, const std::string &what);
// "kdconf: <command>: <what>" and a hint at --help on standard error;
// returns kUsage.
int usage_error(const std::string &command, const std::string &what);
// The stream that carries results: standard output, unless --debug moved
// the library's diagnostics there (then a copy of the original standard
// output descriptor).
FILE *results();
void set_results(FILE *stream);

// Writes text to the results; false when the stream failed.
bool emit(const std::string &text);
// Flushes the results; reports and returns kFailed when that failed.
int finish_output(int status);

// Writes `j` as indented JSON text and a line feed to the results; false
// (after reporting that `what` cannot be printed) when a string in it is
// not UTF-8.
bool emit_json(json_object *j, const std::string &what);
class JsonWriter;
// The same for the text `writer` holds.
bool emit_json(JsonWriter &writer, const std::string &what);

// "GROUP/KEY of CFG", how messages name a value.
std::string what_of(const std::string &cfg, const std::string &group, const std::string &key);

// The value argument of a command: `arg` itself, or for "-" all of standard
// input, every byte as read.  kOk; else the status after reporting (a read
// error, or a zero byte in the input; `what` names the value).
int value_argument(const std::string &arg, const std::string &what, std::string &value);

// Reads all of standard input into `out`; false (with errno) on a read error.
bool read_all_stdin(std::string &out);
// Appends what remains to be read on `fd` to `out`; false (with errno) on
// a read error.
bool read_all(int fd, std::string &out);

// Seconds on the monotonic clock.
double monotonic_seconds();

// An error handler for libxml2 that drops the message: libxml2 reports
// parse errors on standard error by itself, and the tool says in its own
// words what was wrong.
void discard_xml_error(void *, const char *, ...);

// The library hands values to libxml2 as element content, where '&' starts
// an entity or character reference (and a bare one empties the element).
// The tool stores values exactly as typed, so it writes every '&' as "&amp;".
std::string literal_value(const std::string &value);

// ---- Configuration root and file names ------------------------------------

// KD_CFG_ROOT, or kdconf::kDefaultRoot when unset; the value is used unchanged.
std::string config_root();
// root + "/" + name, as the library forms it.
std::string config_path(const std::string &name);
// The name of the signature file of configuration name `name` in sig/.
std::string signature_file_name(const std::string &name);
// root + "/sig/" + signature_file_name(name).
std::string signature_path(const std::string &root, const std::string &name);

// ---- Locks -----------------------------------------------------------------

// True for the results that mean another process holds a conflicting record
// lock on the file.
bool lock_refused(int rc);

// The --wait time in milliseconds, for kd_set_lock_wait: the library then
// retries a lock that another process holds for that long in every call.
unsigned int wait_milliseconds(const Options &opts);

// Paces the retries of the tool's own lock (HeldLock) while another process
// holds the file: short pauses that grow from 1 ms to 25 ms, with some
// jitter so that waiting processes do not retry in step, for at most the
// --wait time.
class Backoff {
 public:
  explicit Backoff(const Options &opts);
  // Sleeps before the next try; false (without sleeping) once the time is up.
  bool pause();
  // What is left of the --wait time, in milliseconds (0 once it is up).
  unsigned int left_ms() const;

 private:
  double deadline_;
  double next_ms_ = 1;
};

// A whole-file record lock that the tool holds itself on a configuration
// file, through a descriptor of its own, for commands that call several
// library functions on one file (sign, show).  It is an open file
// description lock (F_OFD_SETLK), which the library's own opens and closes
// of the file leave in force; on a kernel without those (before Linux 3.15)
// it is a classic F_SETLK lock, which the first close of the file by the
// library ends (see README).  Closing the descriptor releases it.
class HeldLock {
 public:
  HeldLock() = default;
  ~HeldLock();
  HeldLock(const HeldLock &) = delete;
  HeldLock &operator=(const HeldLock &) = delete;

  // Opens the configuration file `name` as the library finds it
  // (kd_opencfg: read-only for a shared lock, read-write for an exclusive
  // one) and locks it, waiting up to the --wait time while another process
  // holds a conflicting lock; reopens when the name came to refer to
  // another file meanwhile.  0; -1 when the file cannot be opened (or is no
  // regular file, or only a link the library does not follow leads to it;
  // failure_status() tells a missing one apart); or a refused lock's result
  // (-EAGAIN or -EACCES) once the time is up.
  int acquire(const Options &opts, const std::string &name, bool exclusive);
  // acquire() with the wait paced by `backoff`, whose time the caller may
  // go on using afterwards.
  int acquire(Backoff &backoff, const std::string &name, bool exclusive);
  // True while the configuration name `name` still refers to the file this
  // lock holds (kd_samecfg).
  bool still_names(const std::string &name) const;
  // The exit status for acquire()'s failure `rc`.
  int failure_status(int rc) const;
  // Closes the descriptor, which ends the lock.
  void release();
  // The locked file's descriptor (-1 when none).
  int fd() const { return fd_; }
  // True for a classic lock, which the library's first close of the file ends.
  bool classic() const { return classic_; }

 private:
  int fd_ = -1;
  int open_reason_ = KD_OK;  // kd_last_error() of a failed open
  bool classic_ = false;
};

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
  bool kept_lines_;  // the library's lines were kept before
};

// Without --debug the library's diagnostics are kept (kd_set_log), not
// printed, so that a failure's message can name what the library found in
// the way (a planted entry) without --debug.  Called once, at start-up.
void keep_library_lines();

// Words for a failure whose reason (kd_last_error) the tool's own look at
// the file cannot explain: the reason's text, and the entry the library
// found in the way, if it named one.
std::string reason_words(int reason);

// Words for a failed guarded read, write or batch on configuration file
// `name`.  `rc` is the library's result, `reason` its kd_last_error() (-1:
// read it here, before anything else calls the library).  `group` and
// `key` may be null (batch and signature commands), in which case only the
// file is examined.  `writing`: the operation writes the file, so a file
// this process may not write explains it.  A full disk, a read-only file
// system and a lack of memory are said as the reason says them; what
// nothing else explains, too.
std::string explain_store_failure(const Options &opts, int rc, const std::string &name,
                                  const char *group, const char *key, bool writing = true,
                                  int reason = -1);

// Why the library refuses to write configuration file `name` that this
// process may read but not write, or "" when it may write it.
std::string unwritable_reason(const std::string &name);

// True when ROOT/sig is a symbolic link that the library does not follow:
// one that belongs neither to the owner of the root nor to this process's
// effective user.
bool signature_link_refused(const std::string &root);

// Opens a file by name the way the library does: what is not a regular file
// is refused before it is opened (opening a device can act on it: a watchdog
// starts), and the open never blocks.  The descriptor, or -1 with errno set
// (EISDIR for a directory, EINVAL for any other file that is not regular).
int open_regular_file(const std::string &path, int flags);

// Words for a configuration file that fails before the group and key
// matter (name too long, missing, unreadable, not writable for `writing`,
// signature), or "" when the file looks fine.
std::string explain_file_problem(const std::string &name, bool writing = true);

// Words for a configuration file that does not parse or has no root
// element, or "" when it is a document.
std::string explain_document_problem(const std::string &name);

// Words for a missing group or key in the configuration document, or "" when
// both exist (or the file is no document).
std::string explain_missing_group_key(const std::string &name, const std::string &group,
                                      const std::string &key);

// Why the library refused a value (KD_EVALUE).
extern const char kValueRefused[];

// The 16 bytes of an MD2 digest written as 32 hexadecimal digits (either
// case); false for anything else.
bool parse_md2_hex(const std::string &hex, unsigned char out[16]);
// Finishes the MD2 digest of `ctx`: 32 lower-case hexadecimal digits.
std::string finish_md2_hex(MD2_Context &ctx);

// strerror as a std::string.
std::string error_text(int errnum);

}  // namespace kdtool

#endif  // KDCONF_TOOL_COMMON_H
