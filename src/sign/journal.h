// The journal of a transaction across configuration files: what a commit
// of several files is about to do, kept in the signature directory so that
// a power cut at any step of the commit is settled by the next call of the
// library that touches one of its files (or by kd_txn_recover()).
//
// A commit, holding every file's exclusive record lock and the root's
// transaction lock (sig/.kdconf-txn, a flock that marks the committer
// alive):
//   1. writes the journal "prepared" (sig/.kdconf-journal): the files, the
//      digests they had and the ones they get;
//   2. leaves a pending signature for every file (its new digest; for a
//      file to be removed its old one): the mark that every guarded call of
//      the file sees before it trusts the file;
//   3. writes every new content to the file's temporary name, flushed;
//   4. writes the journal "committed": from here on the commit happens;
//   5. renames each new content over its file and removes the files to be
//      removed with their signatures;
//   6. removes the journal, then makes each pending signature the signature.
// Settling an interrupted commit with its committer gone: a prepared one is
// undone (its temporary files and pending signatures removed), a committed
// one is finished (each file not yet replaced is replaced by its temporary
// file when that holds the new digest, and signed).  Either way the journal
// goes, and every file is as it was or as committed, signed.
#ifndef KDCONF_SIGN_JOURNAL_H
#define KDCONF_SIGN_JOURNAL_H

#include <string>
#include <vector>

#include "foundation/lock_table.h"
#include "foundation/owners.h"
#include "sign/signature.h"

namespace kdconf {

constexpr const char kJournalName[] = ".kdconf-journal";
constexpr const char kTransactionLockName[] = ".kdconf-txn";

struct JournalEntry {
  std::string cfgname;
  std::string target;  // the path of the file replaced (a link's target)
  bool remove = false;
  bool had_old = false;  // the file existed, with the digest `old_digest`
  Digest old_digest{};
  Digest new_digest{};  // the new content's; for a removal the old one
};

struct Journal {
  bool committed = false;
  std::vector<JournalEntry> entries;
};

// The journal's bytes, and back.  decode_journal() is false for anything a
// commit did not write whole.
std::string encode_journal(const Journal &j);
bool decode_journal(const std::string &bytes, Journal &j);

// Writes the journal into the signature directory open on `sigdir`,
// replacing it atomically, flushed with the directory.  0, or -errno.
int write_journal(int sigdir, const Journal &j);
// Removes the journal and flushes the directory.  0, or -errno.
int remove_journal(int sigdir);

// The root's transaction lock: a flock of sig/.kdconf-txn, held by a
// committer for its whole commit and by whoever settles an interrupted one.
// The file is there only while the lock is held (or its holder was
// killed): the holder removes it before letting go, and whoever locks it
// makes sure that it locked the file still under the name.
class TransactionLock {
 public:
  TransactionLock() = default;
  ~TransactionLock() { release(); }
  TransactionLock(const TransactionLock &) = delete;
  TransactionLock &operator=(const TransactionLock &) = delete;
  // Takes the lock of the signature directory open on `sigdir` (which must
  // stay open while it is held), retrying for `wait`.  0, -EAGAIN while
  // another holds it, or -errno.
  int acquire(int sigdir, LockWait wait);
  // Removes the lock's file and lets go.
  void release();

 private:
  int sigdir_ = -1;
  UniqueFd fd_;
};

// Settles the interrupted transaction of the root whose signature
// directory is open on `sigdir` (the root is `root`), if its journal is
// there; the caller holds the transaction lock.  0 (`settled` tells whether
// there was one), or -errno.
int settle_journal(int sigdir, const char *root, bool &settled);

// Called before a file is trusted: when a journal names it, the transaction
// is settled first, unless its committer is alive.  0 with nothing to
// settle; 1 once settled (files may have been replaced); -EAGAIN while a
// live commit holds it, or when it could not be settled (the caller answers
// as for a refused lock).  One look at the journal's name when there is
// nothing to settle.
int settle_transaction_of(const SignaturePaths &sig);

}  // namespace kdconf

#endif  // KDCONF_SIGN_JOURNAL_H
