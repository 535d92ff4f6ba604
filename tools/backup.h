// Pieces shared by the commands that take in the whole root: export,
// import, diff and watch.
#ifndef KDCONF_TOOL_BACKUP_H
#define KDCONF_TOOL_BACKUP_H

#include <functional>
#include <string>
#include <vector>

#include "common.h"
#include "entry_diff.h"

namespace kdtool {

// What a walk of the configuration root finds, names relative to the root:
// sig/ and prodspec/ at the top of the root are left out; links to
// directories are not followed, so the walk cannot loop.
struct RootWalk {
  std::vector<std::string> files;        // configuration files, in the order walked
  std::vector<std::string> dirs;         // directories walked ("" for the root)
  std::vector<std::string> unreadable;   // directories that did not open, as "NAME/"
  std::vector<std::string> temporaries;  // the store's temporary files
  // Symbolic links that lead nowhere count as files (a check reports them
  // unreadable) when true; else they are left out.
  bool dangling_links = false;
};
// Walks directory `below` of `root` ("" for the whole root) into `found`.
void walk_root(const std::string &root, const std::string &below, RootWalk &found);

// The configuration files below directory `below` of `root`, sorted,
// without the store's temporary files and links that lead nowhere.  Every
// directory that was walked is added to `dirs` when it is given.
std::vector<std::string> configuration_files(const std::string &root,
                                             std::vector<std::string> *dirs = nullptr,
                                             const std::string &below = "");

// The state word of configuration file `name` below `root` that did not
// verify, as `check` prints it: mismatch, unsigned, linked-sig, unreadable
// or absent.
std::string failed_state(const std::string &root, const std::string &name);

// Reads configuration file `name` while it verifies: under its shared lock
// (waiting as the guarded commands do), kd_check_signcfg says it matches
// and the bytes are those of the file that was checked.  0; -1 when it does
// not verify or cannot be read; a refused lock's result once the wait is
// over.
int read_verified(const Options &opts, const std::string &name, std::string &bytes);

// The whole file at `path`, without any check; false with errno.
bool read_whole_file(const std::string &path, std::string &bytes);
// The whole configuration file `name`, found as the library finds it
// (kd_opencfg), without any check.  False when it cannot be opened or read.
bool read_config_file(const std::string &name, std::string &bytes);

// The MD2 digest of `bytes` as 32 lower-case hexadecimal digits.
std::string md2_hex(const std::string &bytes);

// One guarded read of the whole configuration file `name` (kd_readcfg,
// which waits for another process's lock up to the --wait time).  0
// with the checked bytes in `bytes`; else the library's result, with
// kd_last_error() in `reason`.
int read_config(const Options &opts, const std::string &name, std::string &bytes, int &reason);

// Reports "kdconf: WHAT: why" for a failed read or write of `name` (the
// library's result `rc` and reason) and returns the exit status it calls for.
int store_failure(const Options &opts, const std::string &what, int rc, int reason,
                  const std::string &name);

// ---- Export documents --------------------------------------------------------

// One file of an export document.
struct ExportedFile {
  std::string name, bytes, state;
  unsigned char md2[16] = {};              // the digest the document gives the bytes
  long mode = -1, owner = -1, group = -1;  // as exported; -1: not recorded
};

// Why `name` cannot be a configuration file of an imported document (a
// relative path inside the root, no "..", "." or empty component, not in
// sig/ or prodspec/ at the top, no temporary name, no longer than the
// library's names), or "" when it can.
std::string name_problem(const std::string &name);
// Why the file `name` cannot be placed below `root` as things stand there
// (a parent that is no directory, a directory at the name), or "".
std::string place_problem(const std::string &root, const std::string &name);

// Reads and checks a whole export document held in `text` (from `source`,
// for messages): its format, each file's digest against its bytes (unless
// `digests` is DigestCheck::left_to_commit: the transaction that writes the
// files holds them to their digests, digesting each once), each name, each
// file a document the store can hold, files exported in a state other than
// valid only with `include_invalid`.  False after reporting the first fault.
enum class DigestCheck { here, left_to_commit };
bool load_document(const std::string &source, const std::string &text, bool include_invalid,
                   std::vector<ExportedFile> &files, DigestCheck digests = DigestCheck::here);
// The same for a document read from descriptor `fd` a piece at a time
// (from `source`, for messages): each file, once read and checked, is
// handed to `take` and dropped, so that a document is never held whole;
// the checks of the whole document (its format, two names that cannot be
// written side by side) end it.  False after reporting the first fault, or
// when `take` returns false (having reported why).  A name given twice is
// refused.
bool stream_document(const std::string &source, int fd, bool include_invalid, DigestCheck digests,
                     const std::function<bool(ExportedFile &)> &take);
// The message of load_document for a file whose bytes do not have the
// digest the document gives them.
std::string digest_mismatch(const std::string &source, const std::string &name);

// All of file `source` ("-": standard input); false with errno.
bool read_source(const std::string &source, std::string &text);

// The entries of verified configuration file `name`; a status other than
// kOk after reporting.
int verified_entries(const Options &opts, const std::string &name, Entries &entries);

int cmd_export(const Options &opts, const Args &a);
int cmd_import(const Options &opts, const Args &a);
int cmd_diff(const Options &opts, const Args &a);
int cmd_watch(const Options &opts, const Args &a);

}  // namespace kdtool

#endif  // KDCONF_TOOL_BACKUP_H
