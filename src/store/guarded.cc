// Guarded reads and writes of configuration files.
//
// A read takes the file's record lock (shared), then the file's turn among
// the process's threads; checks the bytes against the signature (or finds
// the file vouched for by the digest cache); then answers its group/key
// question.
//
// A write (guarded_write) takes the record lock exclusively, then the turn;
// reads the bytes and makes the new content from them, its messages held
// back; checks the old bytes against the signature, digesting them and the
// new content in one pass (a write that replaces whatever is there checks
// them only to tell an unchanged file); reports what the making said only
// once the check has passed; then saves and signs the new content (pending
// signature, the file replaced atomically under its new lock, signature),
// or saves nothing when the content is unchanged.  A write that creates a
// missing file takes the sole lock of the name's temporary file (which
// keeps the process's other writers of the name out as well), and makes
// the content from no bytes, with nothing to check.
//
// Both release their locks in the reverse order.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/diagnostics.h"
#include "foundation/fault.h"
#include "foundation/files.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"
#include "sign/journal.h"
#include "sign/md2.h"
#include "store/confirm.h"
#include "store/digest_cache.h"
#include "store/store.h"

namespace kdconf {

namespace {
// A writer replaces the file under its name; an operation that locked the
// replaced file opens the name again, this many times at most.
constexpr int kOpenAttempts = 16;
}  // namespace

bool form_store_paths(const char *label, const char *cfgname, char (&path)[kCfgPathSize],
                      SignaturePaths &sig) {
  if (!format_bounded(path, sizeof path, "%s/%s", config_root(), cfgname)) {
    note_reason(KD_EINVAL);
    kdconf_err("%s: path too long\n", label);
    return false;
  }
  return form_signature_paths(nullptr, cfgname, sig, label);
}

GuardedFile::~GuardedFile() { hold_.release(); }

namespace {

// Opens the configuration file where the walk of its name led.  With
// O_CREAT a missing file is created, but never through a symbolic link: a
// name that is a link to nothing stays a failure.
UniqueFd open_config(const SignaturePaths &sig, const char *label, int flags, struct stat &st) {
  if (!(flags & O_CREAT)) return open_walked(sig, label, flags, &st);
  const NameWalk *walk = sig.file(label);
  if (!walk) return UniqueFd();
  const int existing = flags & ~(O_CREAT | O_EXCL);
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd = open_walked(sig, label, existing, &st);
    if (fd.valid() || errno != ENOENT) return fd;
    if (walk->via_link()) return fd;
    fd = open_walked(sig, label, existing | O_CREAT | O_EXCL, &st);
    // EEXIST: another writer created it meanwhile, or a link is there.
    if (fd.valid() || errno != EEXIST) return fd;
  }
  errno = ENOENT;
  return UniqueFd();
}

}  // namespace

int GuardedFile::lock_named() {
  hold_.release();
  fd_ = -1;
  deferred_ = false;
  // Opened non-blocking, as open_regular() opens, and left so: fcntl makes
  // it blocking only if the file is read (make_blocking()).  A reader opens
  // for reading only: it needs no more, and an open for writing would change
  // the file as others see it (an overlay copies it up, inotify reports a
  // write when it is closed).  A descriptor of the file whose turn this
  // reader claims goes to the claim (with classic locks its close would
  // end the claim).
  claim_->keep(own_fd_);
  writer_claim_.keep(own_fd_);
  own_fd_ = open_config(*sig_, label_, flags_ | O_NONBLOCK, st_);
  if (!own_fd_.valid() && errno == ENOENT) {
    // A file a transaction across files is creating, or removing: settled
    // first when it was interrupted, waited for while it is under way.
    const int settled = settle_transaction_of(*sig_);
    if (settled < 0) return -EAGAIN;
    if (settled > 0) own_fd_ = open_config(*sig_, label_, flags_ | O_NONBLOCK, st_);
    if (!own_fd_.valid()) errno = ENOENT;
  }
  if (!own_fd_.valid()) {
    note_errno_reason(errno);
    kdconf_err("%s: Fail to open file %s\n", label_, path_);
    return -1;
  }
  fd_ = own_fd_.get();
  nonblocking_ = true;
  // A reader of another process waits for its turn on the file: a writer
  // lets it have the file first, as if the file were locked.
  if (kind_ == LockKind::exclusive && turn_claimed(fd_, Turn::readers)) return -EAGAIN;
  // A writer waits for the readers to be done: a reader that waits lets
  // it go first, unless a writer holds the file now (this reader then
  // claims its own turn once refused, and goes before the next writer).
  deferred_ = kind_ == LockKind::shared && retry_->waits() && !claim_->held() &&
              turn_claimed(fd_, Turn::writers) && !write_locked_by_other(fd_);
  if (deferred_) return -EAGAIN;
  // Only a refused lock gives a result below -1: the hold gives -1 when it
  // has no descriptor for the lock table.  The table keeps the descriptor
  // itself when it enters the file; fd_ stays usable until hold_ goes.
  int rc = hold_.acquire_handing_over(own_fd_, st_, kind_);
  if (rc != 0 && !is_lock_conflict(rc)) {
    note_errno_reason(rc < -1 ? -rc : EIO);
    kdconf_err("%s: Fail to lock file %s\n", label_, path_);
    own_fd_.reset();
    fd_ = -1;
  }
  return rc;
}

int GuardedFile::refused(int rc) {
  // EACCES from a lock call is another process's conflicting lock.
  note_reason(KD_ELOCKED);
  kdconf_err("%s: Fail to lock file %s\n", label_, path_);
  if (kind_ == LockKind::exclusive && fd_ >= 0) fsync(fd_);
  hold_.release();
  own_fd_.reset();
  fd_ = -1;
  // A claim kept for a caller that looks again later stays.
  own_claim_.drop();
  writer_claim_.drop();
  return rc;
}

bool GuardedFile::pause_after_refusal() {
  // A reader that waits, or that keeps a claim between its looks, claims
  // its turn on the file it was refused (still open on own_fd_), so that a
  // writer that writes again and again lets it in between; the writer
  // gives way to it at once, so the pause is short.
  if (kind_ == LockKind::shared && !deferred_ && (retry_->waits() || claim_ != &own_claim_))
    claim_->claim(std::move(own_fd_));
  // A writer that waits claims the writers' turn in the same way, so that
  // readers who follow one another let it in.
  if (kind_ == LockKind::exclusive && retry_->waits()) writer_claim_.claim(std::move(own_fd_));
  return claim_->held() || writer_claim_.held() ? retry_->pause_briefly() : retry_->pause();
}

int GuardedFile::lock_and_enter() {
  for (;;) {
    int rc = lock_named();
    if (rc == 0) {
      claim_->drop();
      writer_claim_.drop();
      hold_.take_turn();
      return 0;
    }
    if (!is_lock_conflict(rc)) {
      claim_->drop();
      writer_claim_.drop();
      return rc;
    }
    if (!pause_after_refusal()) return refused(rc);
  }
}

int GuardedFile::open_unconfirmed(const char *label, const char *path, const SignaturePaths &sig,
                                  int flags, LockKind kind) {
  label_ = label;
  path_ = path;
  sig_ = &sig;
  flags_ = flags;
  kind_ = kind;
  replaced_ = 0;
  // A refused record lock is retried for the thread's wait, never in the
  // file's turn: the other threads' calls on the file go on meanwhile.
  retry_.emplace(wait_ ? *wait_ : thread_lock_wait());
  return lock_and_enter();
}

int GuardedFile::confirm() {
  // The lock is on the file the descriptor opened.  Another process's
  // writer may have put a new file under the name before it was locked, and
  // another thread of this process may have while the turn was waited for;
  // none can while the lock and the turn are held (a writer replaces a file
  // only in its turn on it), so one look at the name in the turn covers
  // both.  Otherwise the file now under the name is locked, and the turn
  // passes over to it when a writer of this process put it there (it
  // shares the old file's order of turns); should another process hold the
  // new file, the turn goes before the next try.
  for (;;) {
    if (walked_names(*sig_, st_)) {
      const int settled = settle_transaction_of(*sig_);
      if (settled == 0) return 0;
      // Settled: the files it named may have been replaced, look again.
      // Held by a live commit of several files: as a refused lock.
      if (settled < 0) {
        hold_.release();
        if (!retry_->pause()) return refused(-EAGAIN);
        if (int rc = lock_and_enter()) return rc;
      }
      continue;
    }
    if (++replaced_ == kOpenAttempts) return refused(-EAGAIN);
    FileLockHold previous;
    previous.take_over(hold_);
    int rc = lock_named();
    if (rc == 0) {
      hold_.take_turn_after(previous);
      continue;
    }
    previous.release();
    if (!is_lock_conflict(rc)) return rc;
    if (!pause_after_refusal()) return refused(rc);
    if ((rc = lock_and_enter()) != 0) return rc;
  }
}

int GuardedFile::open(const char *label, const char *path, const SignaturePaths &sig, int flags,
                      LockKind kind) {
  if (int rc = open_unconfirmed(label, path, sig, flags, kind)) return rc;
  return confirm();
}

bool GuardedFile::make_blocking() {
  if (!nonblocking_) return true;
  // F_SETFL takes only the status flags of its argument.
  if (fcntl(fd_, F_SETFL, flags_ & ~O_NONBLOCK) != 0) return false;
  nonblocking_ = false;
  return true;
}

bool GuardedFile::read(const SignaturePaths &sig, std::string &bytes) {
  seen_ = digest_cache::Observation();
  seen_.moment = digest_cache::now();
  int rc = make_blocking() ? read_whole(fd_, bytes, static_cast<std::size_t>(st_.st_size)) : -errno;
  bool ok = rc == 0;
  if (!ok) note_status_reason(rc);
  if (ok && digest_cache::enabled()) digest_cache::observe(fd_, sig, seen_);
  fault_point("store:read");
  return ok;
}

int GuardedFile::check(const SignaturePaths &sig, const std::string &bytes, bool read_ok,
                       const NewContent &next, Digest next_digest) {
  return check_bytes(sig, bytes, read_ok, next, next_digest, false);
}

int GuardedFile::check_bytes(const SignaturePaths &sig, const std::string &bytes, bool read_ok,
                             const NewContent &next, Digest next_digest, bool may_vouch,
                             unsigned char *checked_digest) {
  if (!read_ok) {
    digest_cache::forget(sig.cfg);
    return 0;
  }
  const bool cached = digest_cache::enabled();
  // The cache vouches for reads only: what a write signs is always made
  // from bytes digested here, so a change the cache cannot see is refused
  // instead of signed.
  if (may_vouch && cached && digest_cache::vouches(sig.cfg, seen_)) {
    if (checked_digest) std::memcpy(checked_digest, seen_.stored, kDigestSize);
    fault_point("store:checked");
    return 1;
  }
  Digest digest;
  if (next.rc == 0) {
    md2_digest_pair(bytes.data(), bytes.size(), digest, next.data(), next.len, next_digest);
  } else {
    digest_bytes(bytes.data(), bytes.size(), digest);
  }
  if (checked_digest) std::memcpy(checked_digest, digest, kDigestSize);
  int ok = check_digest(sig, digest, true);
  if (ok == 1 && cached) {
    digest_cache::remember(sig.cfg, seen_, digest);
  } else if (ok != 1) {
    digest_cache::forget(sig.cfg);
  }
  fault_point("store:checked");
  return ok;
}

int GuardedFile::read_checked(const SignaturePaths &sig, std::string &bytes) {
  bool read_ok = read(sig, bytes);
  return check_bytes(sig, bytes, read_ok, NewContent(), nullptr, true);
}

int GuardedFile::read_checked(const SignaturePaths &sig, std::string &bytes, Digest digest) {
  bool read_ok = read(sig, bytes);
  return check_bytes(sig, bytes, read_ok, NewContent(), nullptr, true, digest);
}

std::shared_ptr<const ParsedEntries> GuardedFile::vouched_entries(const SignaturePaths &sig) {
  if (!digest_cache::enabled()) return nullptr;
  digest_cache::Observation now;
  now.moment = digest_cache::now();
  digest_cache::observe_unread(st_, sig, now);
  std::shared_ptr<const ParsedEntries> parsed;
  if (!digest_cache::vouches(sig.cfg, now, &parsed)) return nullptr;
  return parsed;
}

std::shared_ptr<const ParsedEntries> GuardedFile::entries_of(const SignaturePaths &sig,
                                                             const std::string &bytes) {
  // Built only for the cache to keep: a file it did not remember (on
  // tmpfs, written in the last moments, or over its limits) is read
  // without them.
  if (!digest_cache::enabled() || bytes.size() > digest_cache::kParsedFileLimit ||
      !digest_cache::would_keep_parsed(sig.cfg, seen_))
    return nullptr;
  std::shared_ptr<const ParsedEntries> parsed =
      ParsedEntries::build(bytes, digest_cache::kParsedBudget);
  digest_cache::keep_parsed(sig.cfg, seen_, parsed);
  return parsed;
}

int GuardedFile::open_checked(const char *label, const char *path, const SignaturePaths &sig,
                              int flags, LockKind kind, std::string &bytes) {
  if (int rc = open(label, path, sig, flags, kind)) return rc;
  if (read_checked(sig, bytes) != 1) {
    kdconf_err("%s: Invalid signature\n", label);
    return -1;
  }
  return 0;
}

namespace {

// Begins the replacement of the configuration file where the walk of its
// name led (the file a trusted link at the name leads to).  0, or -errno.
int begin_replacement(const SignaturePaths &sig, const char *label, FileReplacement &replacement) {
  const NameWalk *walk = sig.file(label);
  if (!walk) return -errno;
  return replacement.begin_at(walk->dir(), walk->leaf().c_str(), 0644, AtLink::replace);
}

// Replaces the configuration file by `len` bytes of `text`, the new file
// locked exclusively (held by `new_file_hold`, in the turn of
// `old_file_hold` when given) before its name refers to it.
int replace_locked(const SignaturePaths &sig, const void *text, std::size_t len,
                   FileLockHold &new_file_hold, FileLockHold *old_file_hold, FileReplacement *begun,
                   UniqueFd *written) {
  FileReplacement own;
  FileReplacement &replacement = begun ? *begun : own;
  int rc = begun ? 0 : begin_replacement(sig, nullptr, replacement);
  if (rc == 0) rc = replacement.write(text, len);
  if (rc != 0) return rc;
  // The new file is held for the operation before its name refers to it,
  // so threads of this process that open the name find its lock their own.
  if ((rc = new_file_hold.adopt(replacement.fd(), old_file_hold)) != 0) return rc;
  if ((rc = replacement.commit()) != 0) {
    new_file_hold.release();
  } else if (written) {
    written->reset(fcntl(replacement.fd(), F_DUPFD_CLOEXEC, 0));
  }
  return rc;
}

// Replaces the configuration file at `path` by the `len` bytes of `text`,
// whose digest is `digest`, and signs it so that a crash at any point
// leaves the old or the new content readable: the new digest goes to the
// pending signature, the file is replaced atomically (locked before its
// name refers to it; `new_file_hold` then holds that lock), and the pending
// signature becomes the signature.  0, or -errno with the file and its
// signature unchanged (-EAGAIN: a temporary or pending file stayed locked).
// `old_file_hold`, when given, holds the file replaced in its turn, which
// passes to the new file.  `begun`, when given, is the replacement already
// begun for `path` (a file created under its temporary file's lock).
// `written`, when given, gets a descriptor of the new file.
int save_and_sign(const SignaturePaths &sig, const void *text, std::size_t len, const Digest digest,
                  FileLockHold &new_file_hold, FileLockHold *old_file_hold,
                  FileReplacement *begun = nullptr, UniqueFd *written = nullptr) {
  // Whatever the outcome, what the cache knows of the old file is void; the
  // new one is never remembered, since its times are those of this write.
  digest_cache::forget(sig.cfg);
  int rc = write_pending_signature(sig, digest);
  // Its temporary file stayed locked: the pending name is not this write's.
  const bool pending_untouched = rc == -EAGAIN;
  if (rc == 0) rc = replace_locked(sig, text, len, new_file_hold, old_file_hold, begun, written);
  if (rc != 0 && pending_untouched) {
    note_status_reason(rc);
    return rc;
  }
  if (rc != 0) {
    note_status_reason(rc);
    // The file was not replaced: the pending digest describes nothing.
    discard_pending_signature(sig);
    return rc;
  }
  // The file is replaced: whatever happens now, the write has happened.  A
  // signature left pending (even by an allocation failure) matches the new
  // file and is completed by the next check.
  try {
    complete_signature(sig, digest);
  } catch (...) {
  }
  fault_point("store:saved");
  return 0;
}

// Whether anything (a link to nothing included) is at the configuration
// name, as its walk found the directory holding it.  A name whose walk
// failed counts as taken: the write then reports why it cannot open it.
bool name_taken(const SignaturePaths &sig, const char *label) {
  const NameWalk *walk = sig.file(label);
  if (!walk) return true;
  struct stat st;
  return fstatat(walk->name_dir(), walk->name_leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
         errno != ENOENT;
}

// The result of a write whose replacement could not begin: a refused lock
// keeps its errno, everything else is -1.
int begin_failure(int rc) { return rc == -EAGAIN || rc == -EACCES ? rc : -1; }

enum class Created { done, name_taken };

// Creates the missing file at `path` with the content `w.make` gives: the
// temporary file is locked solely (which keeps out this process's other
// threads too) before the name is found still free; no writer of this
// process or another can then put a file there before this one.
Created create_missing(const char *path, const SignaturePaths &sig, const GuardedWrite &w,
                       int &rc) {
  FileLockHold new_file;
  FileReplacement replacement;
  rc = begin_replacement(sig, w.label, replacement);
  if (rc != 0) {
    note_status_reason(rc);
    kdconf_err("%s: Fail to open file %s\n", w.label, path);
    rc = begin_failure(rc);
    return Created::done;
  }
  if (name_taken(sig, w.label)) return Created::name_taken;
  // A new name whose signature file another configuration file already
  // has would make that file read as changed.
  const std::string other = other_signed_name(sig);
  if (!other.empty()) {
    note_reason(KD_EEXIST);
    kdconf_err("%s: %s would share its signature file with %s\n", w.label, sig.name().c_str(),
               other.c_str());
    rc = -1;
    return Created::done;
  }
  NewContent next;
  {
    const std::string none;
    w.make(none, next);
  }
  if (next.rc != 0) {
    rc = next.rc;
    return Created::done;
  }
  fault_point("store:checked");
  Digest digest;
  digest_bytes(next.data(), next.len, digest);
  rc = save_and_sign(sig, next.data(), next.len, digest, new_file, nullptr, &replacement);
  if (rc != 0) {
    note_status_reason(rc);
    // A pending signature's temporary file that stayed locked fails the
    // write as a refused lock does.
    if (rc != -EAGAIN) {
      kdconf_err("%s: save failed, cfgpath %s\n", w.save_label, path);
      rc = -1;
    }
  }
  return Created::done;
}

// A write that `create`s finds an existing file locked, or creates it; a
// file removed or created meanwhile is looked at again, this many times.
constexpr int kCreateAttempts = 8;

// `files` gets descriptors of the file opened and of the file that replaced
// it, for the turn of readers that wait for them (yield_to_waiting_readers).
struct WrittenFiles {
  UniqueFd replaced, written;
  std::chrono::steady_clock::time_point locked;  // when the write had its file
};
int write_existing(const char *path, const SignaturePaths &sig, const GuardedWrite &w,
                   bool &vanished, WrittenFiles &files) {
  // The new file's hold outlives the guarded file's, so the name is never
  // unlocked before the operation ends.
  FileLockHold new_file;
  GuardedFile file;
  if (int rc = file.open(w.label, path, sig, w.open_flags, LockKind::exclusive)) {
    vanished = w.create && rc == -1 && !name_taken(sig, w.label);
    return rc;
  }
  files.replaced.reset(fcntl(file.fd(), F_DUPFD_CLOEXEC, 0));
  files.locked = std::chrono::steady_clock::now();
  // One digest pass over the old bytes and the new: the new content is
  // made first, what it reports held back until the check has passed.
  std::string bytes;
  bool read_ok = file.read(sig, bytes);
  NewContent next;
  HeldEdit edit;
  if (read_ok) edit.run([&] { w.make(bytes, next); });
  const bool same =
      next.rc == 0 && (next.unchanged || (next.len == bytes.size() &&
                                          std::memcmp(next.data(), bytes.data(), next.len) == 0));
  Digest next_digest;
  const NewContent none;
  if (w.verify) {
    if (file.check(sig, bytes, read_ok, same ? none : next, next_digest) != 1) {
      note_reason(KD_EBADSIG);
      kdconf_err("%s: Invalid signature\n", w.label);
      return -1;
    }
  }
  bool unchanged = same && w.verify;
  if (same && !w.verify) {
    // Replacing whatever is there: the same bytes are left alone only when
    // they are signed; what the check says is no failure of this write.
    DiagnosticHold quiet;
    unchanged = file.check(sig, bytes, read_ok, none, next_digest) == 1;
  } else if (!w.verify) {
    fault_point("store:checked");
  }
  edit.report(bytes, path, next);
  if (w.checked) w.checked();
  std::string().swap(bytes);
  if (next.rc != 0) return next.rc;
  if (unchanged) return 0;
  if (!w.verify || same) digest_bytes(next.data(), next.len, next_digest);
  if (int rc = save_and_sign(sig, next.data(), next.len, next_digest, new_file, &file.hold(),
                             nullptr, &files.written)) {
    note_status_reason(rc);
    // A temporary or pending file that stayed locked fails the write as a
    // refused lock does.
    if (rc == -EAGAIN) return rc;
    kdconf_err("%s: save failed, cfgpath %s\n", w.save_label, path);
    return -1;
  }
  return 0;
}

}  // namespace

int refused_while_confirming(const char *label, const char *path) {
  note_reason(KD_ELOCKED);
  kdconf_err("%s: Fail to lock file %s: a confirmed commit holds it\n", label, path);
  return -EAGAIN;
}

int guarded_write(const char *path, const SignaturePaths &sig, const GuardedWrite &w) {
  if (held_by_confirmed_commit(sig)) return refused_while_confirming(w.label, path);
  // A write that creates makes the missing directories of the name as its
  // one walk goes.  A walk that fails (a directory that cannot be made on a
  // full disk, a link not followed) fails the write for its own reason: the
  // name is not taken.
  if (w.create && !sig.file(w.label, true) && errno != ENOENT) {
    note_errno_reason(errno);
    kdconf_err("%s: Fail to open file %s\n", w.label, path);
    return -1;
  }
  for (int attempt = 0;; ++attempt) {
    if (w.create && !name_taken(sig, w.label)) {
      // A file that a transaction across files is creating is marked before
      // its content is staged: settled first, or refused while under way.
      int settled = 0;
      int rc = retry_refused_lock(thread_lock_wait(), [&] {
        settled = settle_transaction_of(sig);
        return settled < 0 ? -EAGAIN : 0;
      });
      if (rc != 0) {
        note_reason(KD_ELOCKED);
        kdconf_err("%s: Fail to lock file %s\n", w.label, path);
        return rc;
      }
      if (settled > 0) continue;
      if (create_missing(path, sig, w, rc) == Created::done) return rc;
    } else if (w.create && w.exclusive) {
      note_reason(KD_EEXIST);
      kdconf_err("%s: file exists %s\n", w.label, path);
      return -1;
    } else {
      bool vanished = false;
      WrittenFiles files;
      int rc = write_existing(path, sig, w, vanished, files);
      // Every lock of the write is released: a reader that waits for the
      // file gets it before this writer can write again.
      if (files.replaced.valid()) {
        const auto took = std::chrono::steady_clock::now() - files.locked;
        yield_to_waiting_readers(
            files.replaced.get(), files.written.get(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
      }
      if (!vanished) return rc;
    }
    if (attempt + 1 == kCreateAttempts) {
      note_reason(KD_ELOCKED);
      kdconf_err("%s: Fail to lock file %s\n", w.label, path);
      return -EAGAIN;
    }
  }
}

// kd_getcfg_xml's answer and messages from the parsed entries of the file
// at `path`; false, having reported nothing, when only a parse can answer.
bool answer_from_entries(const ParsedEntries &parsed, const char *path, const char *group,
                         const char *key, char *buf, unsigned int buflen, int &rc) {
  using Answer = ParsedEntries::Answer;
  const ParsedEntries::Found found = parsed.find(group, key);
  if (found.answer == Answer::parse) return false;
  const char *label = "kd_getcfg_xml";
  kdconf_err("%s: docname %s\n", label, path);
  rc = -1;
  switch (found.answer) {
    case Answer::group_missing:
      note_reason(KD_ENOGROUP);
      kdconf_err("%s: xml_parse_keyword failed, group %s\n", label, group);
      break;
    case Answer::key_missing:
      note_reason(KD_ENOKEY);
      kdconf_err("%s: xml_parse_keyword failed, key %s\n", label, key);
      break;
    case Answer::value:
      if (found.text) {
        std::strncpy(buf, found.text, buflen);
      } else {
        std::memset(buf, 0, buflen);
      }
      rc = 0;
      break;
    case Answer::parse: break;
  }
  return true;
}

int kd_getcfg_entries(const char *path, const std::string &bytes, const char *group,
                      const char *key, char *buf, unsigned int buflen) {
  int rc = -1;
  std::shared_ptr<const ParsedEntries> parsed =
      ParsedEntries::build(bytes, digest_cache::kParsedBudget);
  if (parsed && answer_from_entries(*parsed, path, group, key, buf, buflen, rc)) return rc;
  return kd_getcfg_xml(path, bytes, group, key, buf, buflen);
}

void HeldEdit::report(const std::string &bytes, const char *path, const NewContent &next) {
  {
    // libxml2's own report of what did not parse, the file's bytes or the
    // new content that would not parse again, made by parsing it again; the
    // library's messages about that parse are dropped.
    DiagnosticHold again(false);
    if (next.unparsable) {
      XmlDoc doc(xml_doc_from_bytes(bytes.data(), bytes.size(), path));
    } else if (next.rc != 0 && next.text) {
      XmlDoc doc(
          xml_doc_from_bytes(reinterpret_cast<const char *>(next.text.get()), next.len, path));
    }
  }
  if (hold_) hold_->emit();
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace kdconf

using kdconf::GuardedFile;
using kdconf::LockKind;
using kdconf::SignaturePaths;

namespace kdconf {

bool guarded_arguments(const char *label, const char *cfgname, bool pointers_given,
                       char (&path)[kdconf::kCfgPathSize], SignaturePaths &sig) {
  if (!pointers_given) {
    kdconf::note_reason(KD_EINVAL);
    kdconf_err("%s: Invalid argument\n", label);
    return false;
  }
  if (std::strlen(cfgname) > kdconf::kMaxCfgName) {
    kdconf::note_reason(KD_EINVAL);
    kdconf_err("%s: Config file name too long\n", label);
    return false;
  }
  if (kdconf::has_parent_component(cfgname)) {
    kdconf::note_reason(KD_EINVAL);
    kdconf_err("%s: Invalid argument\n", label);
    return false;
  }
  return kdconf::form_store_paths(label, cfgname, path, sig);
}

}  // namespace kdconf

using kdconf::guarded_arguments;

extern "C" int kd_getcfg(const char *cfgname, const char *group, const char *key, char *buf,
                         unsigned int buflen) {
  return kdconf::guard_status([&] {
    const char *label = "kd_getcfg";
    char path[kdconf::kCfgPathSize];
    SignaturePaths sig;
    if (!guarded_arguments(label, cfgname, cfgname && group && key && buf, path, sig)) return -1;
    GuardedFile file;
    if (int rc = file.open_unconfirmed(label, path, sig, O_RDONLY, LockKind::shared)) return rc;
    // A file the cache vouches for is answered from its parsed entries,
    // without reading it, when they answer this read.
    if (auto parsed = file.vouched_entries(sig)) {
      int rc = -1;
      if (kdconf::answer_from_entries(*parsed, path, group, key, buf, buflen, rc)) return rc;
    }
    if (int rc = file.confirm()) return rc;
    std::string bytes;
    if (file.read_checked(sig, bytes) != 1) {
      kdconf_err("%s: Invalid signature\n", label);
      return -1;
    }
    // Parsed into entries once, for the cache to keep if it remembers the
    // file, and answered from them.
    if (auto parsed = file.entries_of(sig, bytes)) {
      int rc = -1;
      if (kdconf::answer_from_entries(*parsed, path, group, key, buf, buflen, rc)) return rc;
    }
    return kdconf::kd_getcfg_xml(path, bytes, group, key, buf, buflen);
  });
}

extern "C" int kd_setcfg(const char *cfgname, const char *group, const char *key, const char *value,
                         unsigned int len) {
  return kdconf::guard_status([&] {
    const char *label = "kd_setcfg";
    char path[kdconf::kCfgPathSize];
    SignaturePaths sig;
    if (!guarded_arguments(label, cfgname, cfgname && group && key && value, path, sig)) return -1;
    // Refused before the file is even opened: it stays as it was.
    if (!kdconf::storable_value(value, len, label)) return -1;
    kdconf::GuardedWrite w;
    w.label = label;
    w.save_label = "kd_setcfg_xml";
    w.open_flags = O_RDWR;
    w.make = [&](const std::string &bytes, kdconf::NewContent &next) {
      kdconf::kd_setcfg_xml(path, bytes, group, key, value, len, next);
    };
    return kdconf::guarded_write(path, sig, w);
  });
}
