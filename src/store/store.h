// Internals of the configuration store: group/key access on documents,
// guarded access to a configuration file, and crash-safe saving.  The
// store's files:
//   guarded.cc       the guarded file (open, lock, read, check), the one
//                    guarded write, crash-safe saving, kd_getcfg, kd_setcfg
//   groupkey.cc      the key's place in a document, the read through the
//                    parsed document, kd_getcfg_xml
//   stream_read.cc   the streaming read of group/key (no tree built)
//   value_write.cc   group/key writes on a document (kd_write_setcfg,
//                    kd_setcfg_xml)
//   batch.cc         kd_prepare_setcfg, kd_finalize_setcfg, kd_discard_setcfg
//   batch_queue.*    the process's queue of batched edits (BatchQueue)
//   edit.cc          the kd_edit_* calls: recorded edits, one commit
//   file_writes.cc   kd_writecfg, kd_removecfg
//   opening.cc       kd_opencfg, kd_samecfg
//   txn.cc           the kd_txn_* calls: changes of several files, one commit
//   listing.cc       kd_readcfg, kd_foreachcfg
//   entries.*        a document's entries collected in one pass
//   parsed_entries.* the entries of a verified document kept for reads
//   digest_cache.*   the process's memory of verified files
//   watch.cc         change notification (kd_watch_*)
#ifndef KDCONF_STORE_STORE_H
#define KDCONF_STORE_STORE_H

#include <pthread.h>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "foundation/diagnostics.h"
#include "foundation/files.h"
#include "foundation/lock_table.h"
#include "foundation/owners.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"
#include "sign/signature.h"
#include "store/digest_cache.h"

namespace kdconf {

// The first key element named `key` below the first group element named
// `group` below the root element of `doc`, or null after reporting under
// `label` what is missing.
xmlNodePtr find_key(xmlDocPtr doc, const char *group, const char *key, const char *label);
// Hands a value read to the caller: `text` into `buf` as strncpy copies it,
// `buf` zeroed when there is no text.
void copy_value(const XmlString &text, char *buf, unsigned int buflen);

// Reads the value of group/key from the configuration file `path`, given
// the bytes read from it under its lock, with libxml2's streaming reader:
// no tree of the document is built.  0 with `buf` filled like strncpy, or
// -1 with `buf` untouched.
int kd_getcfg_xml(const char *path, const std::string &bytes, const char *group, const char *key,
                  char *buf, unsigned int buflen);
// kd_getcfg_xml's streaming read after its first line: true with the
// result in `rc` (and its messages), or false, having reported nothing,
// when the parsed document has to decide: libxml2 reported something (an
// error or a warning), or the group's name matched a node that is no
// element.
bool read_streaming(const std::string &bytes, const char *group, const char *key, char *buf,
                    unsigned int buflen, int &rc);
// The same read through the parsed document: the same results and messages.
int kd_getcfg_xml_tree(const char *path, const std::string &bytes, const char *group,
                       const char *key, char *buf, unsigned int buflen);

// kd_getcfg_xml's result, buffer and messages from the parsed entries of
// the file at `path`; false, having reported nothing, when only a parse of
// the document answers this read.
bool answer_from_entries(const ParsedEntries &parsed, const char *path, const char *group,
                         const char *key, char *buf, unsigned int buflen, int &rc);
// kd_getcfg_xml through the entries parsed from `bytes` where they answer.
int kd_getcfg_entries(const char *path, const std::string &bytes, const char *group,
                      const char *key, char *buf, unsigned int buflen);

// Sets group/key in a loaded document, in memory only.  0 or -1.
int kd_write_setcfg(xmlDocPtr doc, const char *group, const char *key, const char *value,
                    unsigned int len);

// What a guarded write makes of the file's bytes before their check.
struct NewContent {
  int rc = -1;                  // 0: `text` (or `given`) holds the content to save
  bool unparsable = false;      // the bytes did not parse
  bool unchanged = false;       // with rc 0: nothing changed, nothing is saved
  XmlString text;               // with rc -1: the content refused, if any
  const void *given = nullptr;  // content owned by the caller, instead of `text`
  std::size_t len = 0;
  const void *data() const { return given ? given : static_cast<const void *>(text.get()); }
};

// A guarded write's edit of the file's document (edit_document): `bytes`
// parsed as the file `path`, changed by `edit(doc)` and serialised into
// `next`, every message under `label`.  Sets `next.rc` to 0 for content to
// save (or, `next.unchanged`, none) and marks bytes that did not parse;
// leaves it as it was otherwise.
template <typename Edit>
EditOutcome edit_content(const std::string &bytes, const char *path, const char *label, Edit &&edit,
                         NewContent &next, std::size_t expected = 0) {
  const EditOutcome outcome =
      edit_document(XmlDoc(xml_doc_from_bytes(bytes.data(), bytes.size(), path)), path, label,
                    label, edit, next.text, next.len, expected);
  next.unparsable = outcome == EditOutcome::unparsable;
  if (outcome == EditOutcome::serialised || outcome == EditOutcome::unchanged) {
    next.rc = 0;
    next.unchanged = outcome == EditOutcome::unchanged;
  }
  return outcome;
}

// Parses the file's bytes, sets group/key and serializes the document into
// `out` (its rc 0 or -1); saving it is the caller's.
void kd_setcfg_xml(const char *path, const std::string &bytes, const char *group, const char *key,
                   const char *value, unsigned int len, NewContent &out);

// The part of a guarded write made before the file's check is known: its
// messages are held back and libxml2 reports nothing.  When the check
// fails, nothing of it is reported; when it passes, report() gives what the
// write would have reported had it run after the check.
class HeldEdit {
 public:
  // Runs `edit`; an exception it throws is kept for report().
  template <typename F>
  void run(F &&edit) {
    hold_.emplace();
    {
      XmlErrorScope quiet_xml;
      try {
        edit();
      } catch (...) {
        failure_ = std::current_exception();
      }
    }
    hold_->stop();
  }
  // libxml2's report on what did not parse, `bytes` or the new content of
  // `next` that would not parse again (the parse is run again for it), then
  // the messages held, in order; rethrows what the edit threw.
  void report(const std::string &bytes, const char *path, const NewContent &next);

 private:
  std::optional<DiagnosticHold> hold_;
  std::exception_ptr failure_;
};

// A configuration file opened and locked for one guarded operation: its
// record lock, then its turn among the process's threads (which keeps the
// other threads' guarded operations on the same file out, and no others),
// taken on a file that the name still refers to.  Released in the reverse
// order when the object goes.
class GuardedFile {
 public:
  GuardedFile() = default;
  ~GuardedFile();
  GuardedFile(const GuardedFile &) = delete;
  GuardedFile &operator=(const GuardedFile &) = delete;

  // Opens `path` with `flags` and locks it, retrying a refused record lock
  // for the thread's wait (kd_set_lock_wait) before the turn is taken.  0, or
  // the operation's failure result (-1 or -errno) after reporting it under
  // `label`.
  // A file that an interrupted transaction across files left marked is
  // settled first, and one that a live commit holds is refused as a locked
  // one is (settle_transaction_of()).
  int open(const char *label, const char *path, const SignaturePaths &sig, int flags,
           LockKind kind);
  // open() for a read that may be answered without reading the file: the
  // file opened is locked and its turn taken, but whether the name still
  // refers to it is left to confirm(), which a read calls before it reads
  // the file.  (A read answered from what the cache vouches for needs no
  // such look: see vouched_entries().)
  int open_unconfirmed(const char *label, const char *path, const SignaturePaths &sig, int flags,
                       LockKind kind);
  // Makes open() and open_unconfirmed() retry a refused record lock for
  // `wait` instead of the thread's wait: a caller that looks again later by
  // itself tries once (LockWait()).
  void set_lock_wait(LockWait wait) { wait_ = wait; }
  // Makes a read that is refused claim its turn on the file in `claim`,
  // which keeps it after the call for the caller's next look (one that
  // tries once and looks again later by itself); a read let in drops it.
  void keep_claim_in(TurnClaim &claim) { claim_ = &claim; }
  // After open_unconfirmed(): makes sure the name still refers to the file
  // locked, opening and locking the name again when it does not, as open()
  // does.  0, or the operation's failure result after reporting it.
  int confirm();
  int fd() const { return fd_; }
  // The file's hold, in its turn once opened.
  FileLockHold &hold() { return hold_; }
  // Reads the whole file and checks it against its signature.  1 when it
  // matches, 0 otherwise (messages of the check, none of the caller's).
  int read_checked(const SignaturePaths &sig, std::string &bytes);
  // read_checked() that also gives the digest of the bytes read in
  // `digest` (when the bytes were read): the signature the cache vouched
  // by, or the digest the check made.
  int read_checked(const SignaturePaths &sig, std::string &bytes, Digest digest);
  // The two halves of read_checked() for a write, which makes its new
  // content in between: read() reads the whole file (false: it could not,
  // and the check will fail); check() digests the bytes read together with
  // the new content, when there is one (its digest then in `next_digest`),
  // and checks the signature: 1 or 0 as read_checked() gives.  The cache
  // of verified digests never vouches for a write's old bytes: check()
  // always digests them.
  bool read(const SignaturePaths &sig, std::string &bytes);
  int check(const SignaturePaths &sig, const std::string &bytes, bool read_ok,
            const NewContent &next, Digest next_digest);
  // After open() or open_unconfirmed(): the parsed entries of the file when
  // the cache of verified digests vouches for it (without reading it) and
  // keeps them, else null.  An answer from them needs no confirm(): the
  // file was under the name when this call opened it, and the signature
  // under its name is still the one its bytes matched, with no pending
  // signature beside it, so they answer as a read at the moment of the open
  // would.  (A writer that replaced the file after that moment changed the
  // signature before it let go of the file's lock, or left its pending
  // signature.)
  std::shared_ptr<const ParsedEntries> vouched_entries(const SignaturePaths &sig);
  // After a read_checked() that passed, with the cache on: the entries
  // parsed from `bytes` (null when the document gives none or is larger
  // than the cache's budget), which the cache keeps when it remembers the
  // file.
  std::shared_ptr<const ParsedEntries> entries_of(const SignaturePaths &sig,
                                                  const std::string &bytes);
  // open() and read_checked(): 0 with the checked bytes, or the operation's
  // failure result, "Invalid signature" reported under `label`.
  int open_checked(const char *label, const char *path, const SignaturePaths &sig, int flags,
                   LockKind kind, std::string &bytes);

 private:
  // Opens the name and tries the record lock on what it opened, once.  0;
  // -1 (reported) when the file cannot be opened or the lock table has no
  // descriptor; the refused lock's -errno, not reported, with the file
  // still open.
  int lock_named();
  // Opens and locks the name until the lock is not refused or the thread's
  // wait has run out, then takes the file's turn.  0, or the failure result.
  int lock_and_enter();
  // Ends a refused lock: "Fail to lock file" reported, the file closed (an
  // exclusive one flushed first).  Returns `rc`.
  int refused(int rc);
  // After a refused lock: claims the reader's turn where it may (see
  // pause_after_refusal() in guarded.cc), then pauses; false once the wait
  // has run out.
  bool pause_after_refusal();
  // Clears the non-blocking mode the file was opened in, before it is read.
  bool make_blocking();
  // check(), with the cache of verified digests consulted when `may_vouch`.
  int check_bytes(const SignaturePaths &sig, const std::string &bytes, bool read_ok,
                  const NewContent &next, Digest next_digest, bool may_vouch,
                  unsigned char *checked_digest = nullptr);

  const char *label_ = nullptr;
  const char *path_ = nullptr;
  const SignaturePaths *sig_ = nullptr;  // the walk of the name
  int flags_ = 0;
  LockKind kind_ = LockKind::shared;
  std::optional<LockWait> wait_;  // set_lock_wait(), else the thread's
  std::optional<LockRetry> retry_;
  int replaced_ = 0;  // times the name was found to refer to another file
  // The file's descriptor: owned by `own_fd_`, or by the lock table once
  // it carries the lock (FileLockHold::acquire_handing_over), until hold_
  // is released.  Opened non-blocking; made blocking before it is read.
  int fd_ = -1;
  UniqueFd own_fd_;
  bool nonblocking_ = false;
  struct stat st_ {};                      // the file locked, as opened
  FileLockHold hold_;                      // the record lock and, once taken, the turn
  TurnClaim own_claim_;                    // a reader's claim while it waits for the file
  TurnClaim *claim_ = &own_claim_;         // or the caller's (keep_claim_in())
  TurnClaim writer_claim_{Turn::writers};  // a writer's claim while it waits
  bool deferred_ = false;                  // the last try let a waiting writer go first
  digest_cache::Observation seen_;         // of the bytes read()
};

// The argument checks and paths shared by the guarded operations: the
// pointers were given (`pointers_given`), the name is short enough and stays
// below the root.  Returns false after reporting under `label`.
bool guarded_arguments(const char *label, const char *cfgname, bool pointers_given,
                       char (&path)[kCfgPathSize], SignaturePaths &sig);
// One guarded write of a configuration file; every write of the store goes
// through guarded_write():
//  1. the file is opened and locked exclusively (record lock, then turn);
//  2. its bytes are read and `make` turns them into the new content, with
//     its messages held back;
//  3. the old bytes are checked against the signature (with `verify`; for a
//     write that replaces whatever is there only to tell an unchanged file);
//  4. what `make` reported is reported, `checked` runs;
//  5. new content equal to the old bytes under a matching signature (or
//     marked unchanged) is not saved: nothing is created, renamed, written or
//     flushed; otherwise the content is saved crash-safely and signed.
// With `create` a missing file is created instead, under the sole lock of
// its temporary file (`make` then gets no bytes), with the missing
// directories below the root; `exclusive` refuses a file that exists.
struct GuardedWrite {
  const char *label = nullptr;       // of the write's own messages
  const char *save_label = nullptr;  // of "save failed"
  int open_flags = 0;                // O_RDWR, or O_RDWR | O_CREAT
  bool verify = true;
  bool create = false;
  bool exclusive = false;
  std::function<void(const std::string &bytes, NewContent &next)> make;
  std::function<void()> checked;
};
// A write of a file that a pending confirmed commit holds is refused as a
// locked one (KD_ELOCKED, -EAGAIN), reported under `label`.
int refused_while_confirming(const char *label, const char *path);
// 0 (saved, or nothing to save), -1, -errno of a refused lock, or the
// failure result `make` left in its NewContent.
int guarded_write(const char *path, const SignaturePaths &sig, const GuardedWrite &w);

// The name, path and signature paths of a guarded operation, formed and
// checked up front.  Returns false after reporting under `label`.
bool form_store_paths(const char *label, const char *cfgname, char (&path)[kCfgPathSize],
                      SignaturePaths &sig);

// The paths of a configuration name that the edits and whole-file writes
// accept: checked as kd_setcfg checks it, an empty name refused too.
// Returns false after reporting under `label` (reason KD_EINVAL).
bool named_file_paths(const char *label, const char *cfgname, char (&path)[kCfgPathSize],
                      SignaturePaths &sig);

// An edit's changes applied to the file's `bytes` (edit.cc): `next` as a
// guarded write's `make` leaves it, the reason of a refusal in `why`.
void edit_new_content(const kd_edit &e, const char *path, const char *label,
                      const std::string &bytes, NewContent &next, int &why);
// The configuration name an edit was begun for.
const std::string &edit_cfgname(const kd_edit &e);
// A new edit holding the changes recorded in `e`, which is left empty.
kd_edit *take_edit(kd_edit &e);

// Whether `len` bytes of `data` are what a whole-file write may store at
// `path`: a well-formed document with a root element, parsed as every read
// parses.  False after reporting under `label` (KD_EPARSE).
bool holdable_document(const char *label, const char *path, const void *data, std::size_t len);

// For tests: how recently changed (in nanoseconds, against the realtime
// clock) a file must be for kd_watch_open to digest it instead of taking its
// status and signature as what it holds (the digest cache's default
// timestamp granularity until set).
void watch_set_racy_window_for_testing(std::int64_t ns);

}  // namespace kdconf

#endif  // KDCONF_STORE_STORE_H
