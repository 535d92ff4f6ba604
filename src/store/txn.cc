// Transactions across configuration files: changes of several files
// recorded by one caller and committed together, all or nothing.  How a
// commit stays whole through a power cut is in sign/journal.h; here the
// files are locked (every file's exclusive record lock, taken in the order
// of device and inode, so that two commits never deadlock or interleave),
// read, checked and changed in memory, and then switched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/diagnostics.h"
#include "foundation/fault.h"
#include "foundation/files.h"
#include "foundation/guard.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "foundation/reason.h"
#include "foundation/walk.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"
#include "sign/journal.h"
#include "sign/md2.h"
#include "store/confirm.h"
#include "store/digest_cache.h"
#include "store/store.h"

namespace {

struct EditFree {
  void operator()(kd_edit *e) const { kd_edit_free(e); }
};

struct TxnChange {
  enum class Kind { write, remove, edit } kind = Kind::write;
  std::string data;      // write: the file's new bytes
  int flags = 0;         // write: KD_WRITE_EXCL
  bool has_md2 = false;  // write: `md2` is the digest of `data`, checked when recorded
  kdconf::Digest md2{};
  std::unique_ptr<kd_edit, EditFree> edit;
};

struct TxnFile {
  std::vector<TxnChange> changes;  // in the order recorded
  // kd_txn_set_mode: what the file written is to carry (-1: as it was).
  long mode = -1, owner = -1, group = -1;
  bool expects = false;
  bool expect_absent = false;
  kdconf::Digest expected{};
};

}  // namespace

struct kd_txn {
  std::map<std::string, TxnFile> files;  // by configuration name
};

namespace kdconf {
namespace {

// Names that refer to a file which is replaced meanwhile are looked at
// again this many times at once.
constexpr int kCommitAttempts = 8;

// The directories a commit works in, each opened once by the walks of its
// files' names however many of the files it holds: a restore of hundreds
// of files in a few directories keeps a few descriptors besides the files'.
class Places {
 public:
  // A descriptor of the directory open on `fd`, kept for the commit: the one
  // already kept for that directory, or a duplicate.  -1 with errno.
  int keep(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    auto found = dirs_.find(key);
    if (found != dirs_.end()) return found->second.get();
    UniqueFd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return -1;
    const int kept = copy.get();
    dirs_.emplace(key, std::move(copy));
    return kept;
  }

 private:
  std::map<std::pair<dev_t, ino_t>, UniqueFd> dirs_;
};

// One file of a commit.
struct Member {
  const std::string *cfgname = nullptr;
  TxnFile *file = nullptr;
  char path[kCfgPathSize];
  // Where the walk of the name led (directories kept by the commit's
  // Places): the entry at the name, and the file it refers to (a trusted
  // link's target).  Every step on the file works relative to these.
  bool walked = false;
  int name_dir = -1;
  std::string name_leaf;
  int dir = -1;
  std::string leaf;
  bool via_link = false;
  std::string shown;  // dir/leaf as a path, for the journal and messages
  UniqueFd own_fd;
  int fd = -1;
  struct stat st {};
  bool exists = false;
  FileLockHold hold;
  std::string bytes;  // what the file held (kept for a confirmed commit's record)
  Digest old_digest{};
  bool changed = false;
  // What the file is to hold (`bytes`, a write's data or `edited`); none:
  // removed.  Pointed at, not copied: a restore of many files holds each
  // file's bytes once.
  const std::string *next = nullptr;
  std::string edited;
  bool next_digested = false;  // new_digest is known (the bytes stay, or came with it)
  Digest new_digest{};
  std::string target;  // the journal's path of the file replaced
  std::string temp;    // the staged new content, in `dir`
};

// The walk of the name of `m` from the commit's root, with the link rule of
// every walk, making the missing directories with `make_dirs`.  0, or
// -errno as NameWalk::walk gives it (a refused link reported under `label`).
int walk_member(Member &m, const RootDir &root, const char *label, bool make_dirs, Places &places) {
  m.walked = false;
  NameWalk walk;
  if (int rc = walk.walk(root, config_root(), m.cfgname->c_str(), label, make_dirs)) return rc;
  m.name_dir = places.keep(walk.name_dir());
  m.dir = walk.via_link() ? places.keep(walk.dir()) : m.name_dir;
  if (m.name_dir < 0 || m.dir < 0) return -errno;
  m.name_leaf = walk.name_leaf();
  m.leaf = walk.leaf();
  m.via_link = walk.via_link();
  m.shown = walk.via_link() ? walk.shown() : std::string(m.path);
  m.walked = true;
  return 0;
}

// Whether the name of `m` still refers to the file it opened, in the
// directory its walk found.
bool still_named(const Member &m) { return entry_names(m.dir, m.leaf.c_str(), m.st); }

bool same_inode(const Member *a, const Member *b) {
  return a->st.st_dev == b->st.st_dev && a->st.st_ino == b->st.st_ino;
}
bool inode_before(const Member *a, const Member *b) {
  if (a->st.st_dev != b->st.st_dev) return a->st.st_dev < b->st.st_dev;
  return a->st.st_ino < b->st.st_ino;
}

void release_all(std::vector<std::unique_ptr<Member>> &members) {
  for (auto &m : members) {
    m->hold.release();
    m->own_fd.reset();
    m->fd = -1;
  }
}

// Walks every name, then opens and locks every existing file exclusively,
// in the order of device and inode.  0; 1 when a name no longer refers to
// the file locked (look again); else the failure result, reported under
// `label`.
int lock_members(std::vector<std::unique_ptr<Member>> &members, const RootDir &root, Places &places,
                 const char *label) {
  release_all(members);
  std::vector<Member *> existing;
  for (auto &m : members) {
    m->exists = false;
    const int walked = walk_member(*m, root, label, false, places);
    if (walked == -ENOENT) continue;  // a directory of the name is missing: no file yet
    if (walked != 0) {
      if (walked != -EACCES) {
        note_errno_reason(-walked);
        kdconf_err("%s: Fail to open file %s\n", label, m->path);
      }
      return -1;
    }
    // A link put at the name since the walk is not followed (ELOOP).
    m->own_fd =
        open_regular_at(m->dir, m->leaf.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW, 0, &m->st);
    m->exists = m->own_fd.valid();
    if (m->exists) {
      m->fd = m->own_fd.get();
      existing.push_back(m.get());
    } else if (errno != ENOENT) {
      note_errno_reason(errno);
      kdconf_err("%s: Fail to open file %s\n", label, m->path);
      return -1;
    }
  }
  std::sort(existing.begin(), existing.end(), inode_before);
  for (std::size_t i = 1; i < existing.size(); ++i) {
    if (same_inode(existing[i - 1], existing[i])) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: %s and %s are one file\n", label, existing[i - 1]->path, existing[i]->path);
      return -1;
    }
  }
  for (Member *m : existing) {
    int rc = retry_refused_lock(thread_lock_wait(), [&] {
      return m->hold.acquire_handing_over(m->own_fd, m->st, LockKind::exclusive);
    });
    if (rc != 0) {
      note_reason(is_lock_conflict(rc) ? KD_ELOCKED : KD_EIO);
      kdconf_err("%s: Fail to lock file %s\n", label, m->path);
      return is_lock_conflict(rc) ? -EAGAIN : -1;
    }
  }
  for (Member *m : existing) {
    if (!still_named(*m)) return 1;
  }
  return 0;
}

// Reads and checks one locked file and applies its changes in memory.
// False after reporting why under `label`.
bool prepare_member(Member &m, const char *label, bool keep_bytes) {
  const TxnFile &f = *m.file;
  bool signed_ok = false;
  if (m.exists) {
    if (int rc = read_whole(m.fd, m.bytes, static_cast<std::size_t>(m.st.st_size))) {
      note_status_reason(rc);
      kdconf_err("%s: Fail to read file %s\n", label, m.path);
      return false;
    }
    digest_bytes(m.bytes.data(), m.bytes.size(), m.old_digest);
    bool needs_signature = false;
    for (const TxnChange &c : f.changes) needs_signature |= c.kind == TxnChange::Kind::edit;
    SignaturePaths sig;
    if (!form_store_paths(label, m.cfgname->c_str(), m.path, sig)) return false;
    {
      // A file replaced whole need not match its signature: its check
      // only tells whether the same bytes need signing.
      DiagnosticHold held;
      signed_ok = check_digest(sig, m.old_digest, true) == 1;
      if (needs_signature && !signed_ok) held.emit();
    }
    if (needs_signature && !signed_ok) {
      note_reason(KD_EBADSIG);
      kdconf_err("%s: Invalid signature, cfgpath %s\n", label, m.path);
      return false;
    }
  }
  if (f.expects &&
      (f.expect_absent ? m.exists
                       : !m.exists || std::memcmp(m.old_digest, f.expected, kDigestSize) != 0)) {
    note_reason(KD_ECHANGED);
    kdconf_err("%s: %s is not as expected\n", label, m.cfgname->c_str());
    return false;
  }
  const std::string *content = m.exists ? &m.bytes : nullptr;
  const unsigned char *given = nullptr;
  for (const TxnChange &c : f.changes) {
    switch (c.kind) {
      case TxnChange::Kind::write:
        if ((c.flags & KD_WRITE_EXCL) && content) {
          note_reason(KD_EEXIST);
          kdconf_err("%s: file exists %s\n", label, m.path);
          return false;
        }
        content = &c.data;
        given = c.has_md2 ? c.md2 : nullptr;
        break;
      case TxnChange::Kind::remove:
        if (!content) {
          note_reason(KD_ENOFILE);
          kdconf_err("%s: no file %s to remove\n", label, m.path);
          return false;
        }
        content = nullptr;
        given = nullptr;
        break;
      case TxnChange::Kind::edit: {
        if (!content) {
          note_reason(KD_ENOFILE);
          kdconf_err("%s: Fail to open file %s\n", label, m.path);
          return false;
        }
        NewContent next;
        int why = KD_OK;
        edit_new_content(*c.edit, m.path, label, *content, next, why);
        if (next.rc != 0) {
          note_reason(why != KD_OK ? why : KD_EIO);
          return false;
        }
        if (!next.unchanged) {
          std::string bytes(static_cast<const char *>(next.data()), next.len);
          m.edited.swap(bytes);
          content = &m.edited;
          given = nullptr;
        }
        break;
      }
    }
  }
  const bool attributes_differ =
      content && m.exists &&
      ((f.mode >= 0 && (m.st.st_mode & 07777) != static_cast<mode_t>(f.mode)) ||
       (f.owner >= 0 && m.st.st_uid != static_cast<uid_t>(f.owner)) ||
       (f.group >= 0 && m.st.st_gid != static_cast<gid_t>(f.group)));
  m.changed =
      !f.changes.empty() && (m.exists != (content != nullptr) ||
                             (content && (*content != m.bytes || !signed_ok || attributes_differ)));
  m.next = content;
  m.next_digested = true;
  if (!content || (m.exists && *content == m.bytes)) {
    std::memcpy(m.new_digest, m.old_digest, kDigestSize);
  } else if (given) {
    std::memcpy(m.new_digest, given, kDigestSize);
  } else {
    m.next_digested = false;  // digested with the other members' (new_digests)
  }
  if (!keep_bytes && m.next != &m.bytes) std::string().swap(m.bytes);
  return true;
}

// Digests the new bytes of the prepared members that need it, as many at
// once as the interleaved digest takes.
void new_digests(std::vector<std::unique_ptr<Member>> &members) {
  Member *batch[kMd2Lanes];
  Md2Input inputs[kMd2Lanes];
  unsigned char outs[kMd2Lanes][kDigestSize];
  std::size_t n = 0;
  auto flush = [&] {
    md2_digest_many(inputs, n, outs);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(batch[i]->new_digest, outs[i], kDigestSize);
    n = 0;
  };
  for (auto &m : members) {
    if (m->next_digested) continue;
    batch[n] = m.get();
    inputs[n] = {m->next->data(), m->next->size()};
    if (++n == kMd2Lanes) flush();
  }
  if (n != 0) flush();
}

// The file a commit replaces for `m`, as the journal names it: the
// configuration file, or, for a new content, the file a trusted link there
// leads to.  A name whose directories are missing is walked again, making
// them.  0; -ENOENT for a link to nothing (nothing is created through a
// link); else -errno of the walk.
int resolve_target(Member &m, const RootDir &root, Places &places, const char *label) {
  if (m.next && !m.walked) {
    if (int rc = walk_member(m, root, label, true, places)) return rc;
  }
  if (m.next && m.via_link && !m.exists) return -ENOENT;
  m.target = m.next ? m.shown : std::string(m.path);
  return 0;
}

// What a commit has staged before its commit point, undone when it fails
// there: the staged contents, the pending signatures, the journal.
class Staging {
 public:
  Staging(int sigdir) : sigdir_(sigdir) {}
  ~Staging() {
    if (done_) return;
    for (const auto &t : temps_) unlinkat(t.first, t.second.c_str(), 0);
    for (const std::string &p : pendings_) unlinkat(sigdir_, p.c_str(), 0);
    if (journal_) remove_journal(sigdir_);
    if (record_) remove_confirm(sigdir_);
  }
  void journal_written() { journal_ = true; }
  void record_written() { record_ = true; }
  void pending_written(std::string name) { pendings_.push_back(std::move(name)); }
  void temp_written(int dir, std::string name) { temps_.emplace_back(dir, std::move(name)); }
  void keep() { done_ = true; }

 private:
  int sigdir_;
  bool journal_ = false;
  bool record_ = false;
  bool done_ = false;
  std::vector<std::string> pendings_;
  std::vector<std::pair<int, std::string>> temps_;  // in their directories
};

// The owner (where this process may give it) and the mode that
// kd_txn_set_mode asked for, on the staged file open on `fd`.  0, or -errno.
int give_attributes(int fd, const TxnFile &f) {
  if (f.owner >= 0 || f.group >= 0) {
    const uid_t uid = f.owner >= 0 ? static_cast<uid_t>(f.owner) : static_cast<uid_t>(-1);
    const gid_t gid = f.group >= 0 ? static_cast<gid_t>(f.group) : static_cast<gid_t>(-1);
    if (fchown(fd, uid, gid) != 0 && errno != EPERM) return -errno;
  }
  // After the owner: a change of owner clears the set-user-ID bits.
  if (f.mode >= 0 && fchmod(fd, static_cast<mode_t>(f.mode)) != 0) return -errno;
  return 0;
}

int failed_step(int rc, const char *label, const char *what, const char *path) {
  note_status_reason(rc);
  kdconf_err("%s: %s failed, cfgpath %s\n", label, what, path);
  return rc == -EAGAIN ? rc : -1;
}

// How a commit is made: confirmed (its record left until kd_confirm, the
// files brought back by kd_rollback or at the deadline), or the rollback
// of one (which alone may write the files a pending record holds).
struct CommitMode {
  unsigned int confirm_seconds = 0;
  bool rollback = false;
};

// The record of a confirmed commit of the changed files, as they are now.
ConfirmRecord record_of(const std::vector<Member *> &changed, unsigned int seconds) {
  ConfirmRecord r;
  r.deadline = static_cast<std::int64_t>(std::time(nullptr)) + seconds;
  for (const Member *m : changed) {
    ConfirmEntry e;
    e.cfgname = *m->cfgname;
    e.had_old = m->exists;
    if (m->exists) {
      e.old = m->bytes;
      e.mode = static_cast<long>(m->st.st_mode & 07777);
      e.owner = static_cast<long>(m->st.st_uid);
      e.group = static_cast<long>(m->st.st_gid);
    }
    r.entries.push_back(std::move(e));
  }
  return r;
}

// Stages, commits and switches the changed files; the locks are held.
int switch_files(std::vector<Member *> &changed, int sigdir, const RootDir &root, Places &places,
                 TransactionLock &lock, const CommitMode &how, const char *label) {
  Journal j;
  for (Member *m : changed) {
    if (int rc = resolve_target(*m, root, places, label)) {
      if (rc != -EACCES) {
        note_reason(rc == -ENOENT ? KD_ENOFILE : reason_of_errno(-rc));
        kdconf_err("%s: Fail to open file %s\n", label, m->path);
      }
      return -1;
    }
    JournalEntry e;
    e.cfgname = *m->cfgname;
    e.target = m->target;
    e.remove = !m->next;
    e.had_old = m->exists;
    std::memcpy(e.old_digest, m->old_digest, kDigestSize);
    std::memcpy(e.new_digest, m->new_digest, kDigestSize);
    j.entries.push_back(std::move(e));
  }
  Staging staging(sigdir);
  // What the files were, on storage before anything of them changes.
  if (how.confirm_seconds) {
    if (int rc = write_confirm(sigdir, record_of(changed, how.confirm_seconds)))
      return failed_step(rc, label, "record", "");
    staging.record_written();
  }
  if (int rc = write_journal(sigdir, j)) return failed_step(rc, label, "journal", "");
  staging.journal_written();
  if (int rc = fault_point("txn:prepared")) return failed_step(rc, label, "journal", "");
  // The marks: from here on every guarded call of a file settles the
  // transaction, or waits for it, before it trusts the file.
  for (Member *m : changed) {
    SignaturePaths sig;
    if (!form_store_paths(label, m->cfgname->c_str(), m->path, sig)) return -1;
    FileReplacement pending(false);
    const std::string name = sig.pending_name();
    int rc = pending.begin_at(sigdir, name.c_str(), 0644, AtLink::replace);
    if (rc == 0) rc = pending.write(m->new_digest, kDigestSize);
    if (rc == 0) rc = pending.commit_unflushed();
    if (rc == 0) staging.pending_written(name);
    if (rc == 0) rc = fault_point("txn:marked");
    if (rc != 0) return failed_step(rc, label, "pending signature", m->path);
  }
  if (int rc = fsync_descriptor(sigdir)) return failed_step(rc, label, "flush", "sig/");
  for (Member *m : changed) {
    if (!m->next) continue;
    // Staged beside the file the walk found, whatever is at its name now:
    // a link put there meanwhile is replaced, never followed.
    FileReplacement staged;
    int rc = staged.begin_at(m->dir, m->leaf.c_str(), 0644, AtLink::replace);
    if (rc == 0) rc = give_attributes(staged.fd(), *m->file);
    if (rc == 0) rc = staged.write(m->next->data(), m->next->size());
    if (rc != 0) return failed_step(rc, label, "save", m->path);
    m->temp = staged.leave();
    staging.temp_written(m->dir, m->temp);
  }
  // Room for the directories to flush, made now: from the commit point on
  // nothing may fail.
  std::vector<int> dirs;
  dirs.reserve(changed.size());
  j.committed = true;
  if (int rc = write_journal(sigdir, j)) return failed_step(rc, label, "journal", "");
  staging.keep();
  fault_point("txn:committed");

  // The commit point has passed: what follows cannot be refused, and what
  // a power cut leaves undone the settling finishes.  A removal takes the
  // entry at the name (a trusted link there, not its target).
  bool whole = true;
  for (Member *m : changed) {
    digest_cache::forget(m->path);
    if (m->next) {
      whole = renameat(m->dir, m->temp.c_str(), m->dir, m->leaf.c_str()) == 0 && whole;
    } else {
      whole = unlinkat(m->name_dir, m->name_leaf.c_str(), 0) == 0 && whole;
    }
    dirs.push_back(m->next ? m->dir : m->name_dir);
    fault_point("txn:switched-one");
  }
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  for (int d : dirs) {
    UniqueFd dir = flushable_dir(d);
    if (dir.valid()) fsync_descriptor(dir.get());
  }
  fault_point("txn:switched");
  if (!whole) {
    // Left for the settling, which finishes what it can.
    note_reason(KD_EIO);
    kdconf_err("%s: commit left unfinished, see %s\n", label, kJournalName);
    return -1;
  }
  // Each pending signature matches its file now and becomes its signature
  // before the journal goes and the locks are let go: a reader let in
  // afterwards finds every signature final, never a pending one that a
  // rename takes away while it looks.  A rename lost to a power cut leaves
  // a pending signature that the settling or the next check completes.
  for (Member *m : changed) {
    if (!m->next) continue;
    SignaturePaths sig;
    if (!form_store_paths(label, m->cfgname->c_str(), m->path, sig)) continue;
    renameat(sigdir, sig.pending_name().c_str(), sigdir, sig.sig_name().c_str());
    fault_point("txn:signed-one");
  }
  for (Member *m : changed) {
    if (m->next) continue;
    SignaturePaths sig;
    if (!form_store_paths(label, m->cfgname->c_str(), m->path, sig)) continue;
    unlinkat(sigdir, sig.pending_name().c_str(), 0);
    unlinkat(sigdir, sig.sig_name().c_str(), 0);
  }
  fsync_descriptor(sigdir);
  remove_journal(sigdir);
  // A rollback done: its record goes (a power cut before leaves it, and the
  // rollback is made again, finding the files as they were).
  if (how.rollback) remove_confirm(sigdir);
  // Other commits may begin: those of these files wait for their locks.
  lock.release();
  fault_point("txn:journal-removed");
  return 0;
}

int commit(kd_txn &t, const CommitMode &how, const char *label) {
  std::vector<std::unique_ptr<Member>> members;
  for (auto &entry : t.files) {
    auto m = std::make_unique<Member>();
    m->cfgname = &entry.first;
    m->file = &entry.second;
    SignaturePaths sig;
    if (!named_file_paths(label, entry.first.c_str(), m->path, sig)) return -1;
    members.push_back(std::move(m));
  }
  if (members.empty()) return 0;
  SignaturePaths root_sig;
  if (!form_store_paths(label, members.front()->cfgname->c_str(), members.front()->path, root_sig))
    return -1;
  // One root for the whole commit: every name is walked from it.
  const RootDir *root = root_sig.root();
  if (!root) {
    note_errno_reason(errno);
    kdconf_err("%s: cannot open %s\n", label, config_root());
    return -1;
  }
  mkdirat(root->fd.get(), "sig", 0777);
  const int sigdir = root_sig.dir(label);
  if (sigdir < 0) {
    note_errno_reason(errno);
    kdconf_err("%s: cannot open %s\n", label, root_sig.sigdir);
    return -1;
  }
  Places places;
  TransactionLock lock;
  // Another commit may replace the files between their opening and their
  // locking, again and again while commits follow each other: after a few
  // quick looks, looking again takes the thread's wait.
  LockRetry replaced(thread_lock_wait());
  for (int attempt = 0;; ++attempt) {
    int rc = lock_members(members, *root, places, label);
    if (rc == 1) {
      release_all(members);
      if (attempt + 1 >= kCommitAttempts && !replaced.pause()) {
        note_reason(KD_ELOCKED);
        kdconf_err("%s: files kept being replaced\n", label);
        return -EAGAIN;
      }
      continue;
    }
    if (rc != 0) return rc;
    rc = lock.acquire(sigdir, thread_lock_wait());
    if (rc != 0) {
      note_reason(is_lock_conflict(rc) ? KD_ELOCKED : reason_of_errno(-rc));
      kdconf_err("%s: Fail to lock file %s/%s\n", label, root_sig.sigdir, kTransactionLockName);
      return is_lock_conflict(rc) ? -EAGAIN : -1;
    }
    // A commit that was interrupted is settled before this one begins; the
    // files it replaced are then looked at again.
    bool settled = false;
    if (settle_journal(sigdir, config_root(), settled) != 0) {
      note_reason(KD_EACCES);
      return -1;
    }
    if (!settled) break;
    lock.release();
  }
  // A confirmed commit that is pending holds its files, and the root's one
  // place for a confirmed commit.
  ConfirmRecord pending;
  const int found = read_confirm(sigdir, pending);
  if (found != 0 && !how.rollback) {
    bool held = how.confirm_seconds != 0 || found < 0;
    for (const ConfirmEntry &e : pending.entries)
      for (auto &m : members) {
        char a[kFlatNameSize], b[kFlatNameSize];
        flatten_name(e.cfgname.c_str(), a);
        flatten_name(m->cfgname->c_str(), b);
        held = held || std::strcmp(a, b) == 0;
      }
    if (held) {
      note_reason(KD_ELOCKED);
      kdconf_err("%s: a confirmed commit is pending (kd_confirm or kd_rollback)\n", label);
      return -1;
    }
  }
  // The process's other threads share the record locks: the files' turns,
  // taken in the order of device and inode as the locks were, keep their
  // guarded calls on these files out until the files are switched.
  {
    std::vector<Member *> existing;
    for (auto &m : members)
      if (m->exists) existing.push_back(m.get());
    std::sort(existing.begin(), existing.end(), inode_before);
    for (Member *m : existing) m->hold.take_turn();
  }
  std::vector<Member *> changed;
  for (auto &m : members) {
    if (!prepare_member(*m, label, how.confirm_seconds != 0)) return -1;
    if (m->changed) changed.push_back(m.get());
  }
  new_digests(members);
  if (!changed.empty()) return switch_files(changed, sigdir, *root, places, lock, how, label);
  if (how.rollback) remove_confirm(sigdir);  // the files were as they had been
  return 0;
}

bool txn_name_ok(const char *label, kd_txn *t, const char *cfgname) {
  char path[kCfgPathSize];
  SignaturePaths sig;
  if (!t) {
    note_reason(KD_EINVAL);
    kdconf_err("%s: Invalid argument\n", label);
    return false;
  }
  return named_file_paths(label, cfgname, path, sig);
}

}  // namespace
}  // namespace kdconf

using namespace kdconf;

extern "C" kd_txn *kd_txn_begin(void) {
  return guard(static_cast<kd_txn *>(nullptr), [&]() -> kd_txn * {
    ReasonScope reason;
    kd_txn *t = new kd_txn;
    reason.finish_ok(true);
    return t;
  });
}

extern "C" int kd_txn_add_edit(kd_txn *t, kd_edit *e) {
  return guard_status([&] {
    const char *label = "kd_txn_add_edit";
    if (!e) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return -1;
    }
    const std::string cfgname = edit_cfgname(*e);
    if (!txn_name_ok(label, t, cfgname.c_str())) return -1;
    TxnFile &f = t->files[cfgname];
    TxnChange c;
    c.kind = TxnChange::Kind::edit;
    f.changes.push_back(std::move(c));
    f.changes.back().edit.reset(take_edit(*e));
    return 0;
  });
}

namespace kdconf {
namespace {

// Records a write of the whole file, held to digest `md2` when not null.
int record_write(const char *label, kd_txn *t, const char *cfgname, const void *data,
                 std::size_t len, int flags, const unsigned char *md2) {
  if (!txn_name_ok(label, t, cfgname)) return -1;
  if (!data || (flags & ~KD_WRITE_EXCL) != 0) {
    note_reason(KD_EINVAL);
    kdconf_err("%s: Invalid argument\n", label);
    return -1;
  }
  if (!holdable_document(label, cfgname, data, len)) return -1;
  TxnChange c;
  if (md2) {
    // Checked here, once: the commit signs the file with it.
    digest_bytes(data, len, c.md2);
    if (std::memcmp(c.md2, md2, kDigestSize) != 0) {
      note_reason(KD_EBADSIG);
      kdconf_err("%s: the bytes for %s do not have the digest given\n", label, cfgname);
      return -1;
    }
    c.has_md2 = true;
  }
  c.kind = TxnChange::Kind::write;
  c.data.assign(static_cast<const char *>(data), len);
  c.flags = flags;
  t->files[cfgname].changes.push_back(std::move(c));
  return 0;
}

}  // namespace
}  // namespace kdconf

extern "C" int kd_txn_writecfg(kd_txn *t, const char *cfgname, const void *data, size_t len,
                               int flags) {
  return guard_status(
      [&] { return record_write("kd_txn_writecfg", t, cfgname, data, len, flags, nullptr); });
}

extern "C" int kd_txn_writecfg_md2(kd_txn *t, const char *cfgname, const void *data, size_t len,
                                   int flags, const unsigned char md2[16]) {
  return guard_status([&] {
    const char *label = "kd_txn_writecfg_md2";
    if (!md2) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return -1;
    }
    return record_write(label, t, cfgname, data, len, flags, md2);
  });
}

extern "C" int kd_txn_removecfg(kd_txn *t, const char *cfgname) {
  return guard_status([&] {
    if (!txn_name_ok("kd_txn_removecfg", t, cfgname)) return -1;
    TxnChange c;
    c.kind = TxnChange::Kind::remove;
    t->files[cfgname].changes.push_back(std::move(c));
    return 0;
  });
}

extern "C" int kd_txn_expect(kd_txn *t, const char *cfgname, const unsigned char md2[16]) {
  return guard_status([&] {
    if (!txn_name_ok("kd_txn_expect", t, cfgname)) return -1;
    TxnFile &f = t->files[cfgname];
    f.expects = true;
    f.expect_absent = md2 == nullptr;
    if (md2) std::memcpy(f.expected, md2, kDigestSize);
    return 0;
  });
}

extern "C" int kd_txn_set_mode(kd_txn *t, const char *cfgname, long mode, long owner, long group) {
  return guard_status([&] {
    const char *label = "kd_txn_set_mode";
    if (!txn_name_ok(label, t, cfgname)) return -1;
    if (mode < -1 || mode > 07777 || owner < -1 || group < -1) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return -1;
    }
    TxnFile &f = t->files[cfgname];
    f.mode = mode;
    f.owner = owner;
    f.group = group;
    return 0;
  });
}

extern "C" int kd_txn_commit(kd_txn *t) {
  return guard_status([&] {
    const char *label = "kd_txn_commit";
    if (!t) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return -1;
    }
    int rc = commit(*t, CommitMode(), label);
    if (rc == 0) t->files.clear();
    return rc;
  });
}

extern "C" int kd_txn_commit_confirmed(kd_txn *t, unsigned int seconds) {
  return guard_status([&] {
    const char *label = "kd_txn_commit_confirmed";
    if (!t || seconds == 0) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return -1;
    }
    CommitMode how;
    how.confirm_seconds = seconds;
    int rc = commit(*t, how, label);
    if (rc == 0) t->files.clear();
    return rc;
  });
}

namespace kdconf {
namespace {

// The signature directory of the configuration root, for the calls that
// work on the root as a whole.  -1 after reporting under `label`, or with
// errno ENOENT when there is none.
int root_sigdir(SignaturePaths &sig, const char *label) {
  if (!form_signature_paths(nullptr, "", sig, label)) return -1;
  const int dir = sig.dir(label);
  if (dir < 0 && errno != ENOENT) {
    note_errno_reason(errno);
    kdconf_err("%s: cannot open %s\n", label, sig.sigdir);
  }
  return dir;
}

// Brings back the files of the pending confirmed commit as one transaction
// and removes its record.  0, -1 (KD_ENOFILE with none pending), or -errno
// of a lock.
int roll_back(int sigdir, const char *label) {
  ConfirmRecord r;
  const int found = read_confirm(sigdir, r);
  if (found <= 0) {
    note_reason(found == 0 ? KD_ENOFILE : KD_EACCES);
    kdconf_err("%s: no confirmed commit is pending\n", label);
    return -1;
  }
  kd_txn t;
  for (const ConfirmEntry &e : r.entries) {
    TxnFile &f = t.files[e.cfgname];
    TxnChange c;
    if (e.had_old) {
      c.kind = TxnChange::Kind::write;
      c.data = e.old;
      f.mode = e.mode;
      f.owner = e.owner;
      f.group = e.group;
    } else {
      char path[kCfgPathSize];
      SignaturePaths sig;
      struct stat st;
      if (!named_file_paths(label, e.cfgname.c_str(), path, sig)) continue;
      // Absent already: nothing at the name where its walk leads (a walk
      // that fails otherwise leaves the removal to report why).
      const NameWalk *walk = sig.file(nullptr);
      if (!walk && errno == ENOENT) continue;
      if (walk &&
          fstatat(walk->name_dir(), walk->name_leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      c.kind = TxnChange::Kind::remove;
    }
    f.changes.push_back(std::move(c));
  }
  CommitMode how;
  how.rollback = true;
  return commit(t, how, label);
}

}  // namespace
}  // namespace kdconf

extern "C" int kd_confirm(void) {
  return guard_status([&] {
    const char *label = "kd_confirm";
    SignaturePaths sig;
    const int dir = root_sigdir(sig, label);
    ConfirmRecord r;
    if (dir < 0 || read_confirm(dir, r) == 0) {
      note_reason(KD_ENOFILE);
      kdconf_err("%s: no confirmed commit is pending\n", label);
      return -1;
    }
    TransactionLock lock;
    if (int rc = lock.acquire(dir, thread_lock_wait())) {
      note_reason(is_lock_conflict(rc) ? KD_ELOCKED : reason_of_errno(-rc));
      kdconf_err("%s: Fail to lock file %s/%s\n", label, sig.sigdir, kTransactionLockName);
      return is_lock_conflict(rc) ? -EAGAIN : -1;
    }
    if (int rc = remove_confirm(dir)) {
      note_status_reason(rc);
      kdconf_err("%s: cannot remove %s/%s\n", label, sig.sigdir, kConfirmName);
      return -1;
    }
    return 0;
  });
}

extern "C" int kd_rollback(void) {
  return guard_status([&] {
    SignaturePaths sig;
    const int dir = root_sigdir(sig, "kd_rollback");
    if (dir < 0) {
      note_reason(KD_ENOFILE);
      kdconf_err("%s: no confirmed commit is pending\n", "kd_rollback");
      return -1;
    }
    return roll_back(dir, "kd_rollback");
  });
}

extern "C" long long kd_confirm_deadline(void) {
  return guard(-1LL, [&]() -> long long {
    ReasonScope reason;
    SignaturePaths sig;
    const int dir = root_sigdir(sig, "kd_confirm_deadline");
    ConfirmRecord r;
    const int found = dir < 0 ? (errno == ENOENT ? 0 : -1) : read_confirm(dir, r);
    reason.finish_ok(found >= 0);
    return found < 0 ? -1 : found == 0 ? 0 : static_cast<long long>(r.deadline);
  });
}

extern "C" void kd_txn_free(kd_txn *t) {
  guard(0, [&] {
    delete t;
    return 0;
  });
}

extern "C" int kd_txn_recover(void) {
  return guard_status([&] {
    const char *label = "kd_txn_recover";
    SignaturePaths sig;
    if (!form_signature_paths(nullptr, "", sig, label)) return -1;
    const int dir = sig.dir(label);
    if (dir < 0) {
      if (errno == ENOENT) return 0;  // no signature directory: nothing to settle
      note_errno_reason(errno);
      kdconf_err("%s: cannot open %s\n", label, sig.sigdir);
      return -1;
    }
    // Nothing to settle: neither a journal, nor the lock of a commit (one
    // whose committer was killed leaves it), nor a confirmed commit.
    struct stat st;
    if (fstatat(dir, kJournalName, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        fstatat(dir, kTransactionLockName, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        fstatat(dir, kConfirmName, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return 0;
    TransactionLock lock;
    int rc = lock.acquire(dir, thread_lock_wait());
    if (rc != 0) {
      note_reason(is_lock_conflict(rc) ? KD_ELOCKED : reason_of_errno(-rc));
      kdconf_err("%s: Fail to lock file %s/%s\n", label, sig.sigdir, kTransactionLockName);
      return is_lock_conflict(rc) ? -EAGAIN : -1;
    }
    bool settled = false;
    if (settle_journal(dir, config_root(), settled) != 0) {
      note_reason(KD_EACCES);
      return -1;
    }
    lock.release();
    // A confirmed commit whose deadline passed, while the device was down
    // or its waiter gone, is rolled back now.
    ConfirmRecord r;
    if (read_confirm(dir, r) == 1 && r.deadline <= static_cast<std::int64_t>(std::time(nullptr)))
      return roll_back(dir, label);
    return 0;
  });
}
