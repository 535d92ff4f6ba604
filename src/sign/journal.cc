// The journal of a transaction across configuration files, and the
// settling of one that a power cut or a killed committer interrupted.
#include "sign/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/diagnostics.h"
#include "foundation/fault.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "foundation/reason.h"
#include "foundation/walk.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

namespace {

constexpr char kMagic[] = "KDTXN1\n";
constexpr std::size_t kMagicLen = sizeof kMagic - 1;
// A journal larger than this is no commit's.
constexpr std::size_t kJournalLimit = std::size_t(64) << 20;

void put16(std::string &out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string &out, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

struct Reader {
  const std::string &in;
  std::size_t at = 0;
  bool ok = true;
  bool take(std::size_t n) {
    if (!ok || in.size() - at < n) ok = false;
    return ok;
  }
  unsigned byte() {
    if (!take(1)) return 0;
    return static_cast<unsigned char>(in[at++]);
  }
  std::size_t num(int bytes) {
    std::size_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | byte();
    return v;
  }
  void digest(Digest out) {
    if (!take(kDigestSize)) return;
    std::memcpy(out, in.data() + at, kDigestSize);
    at += kDigestSize;
  }
  std::string text() {
    std::size_t n = num(2);
    if (!take(n)) return std::string();
    std::string s = in.substr(at, n);
    at += n;
    return s;
  }
};

}  // namespace

std::string encode_journal(const Journal &j) {
  std::string out(kMagic, kMagicLen);
  out.push_back(j.committed ? 'C' : 'P');
  put32(out, j.entries.size());
  for (const JournalEntry &e : j.entries) {
    out.push_back(e.remove ? 'R' : 'W');
    out.push_back(e.had_old ? 1 : 0);
    out.append(reinterpret_cast<const char *>(e.old_digest), kDigestSize);
    out.append(reinterpret_cast<const char *>(e.new_digest), kDigestSize);
    put16(out, e.cfgname.size());
    out += e.cfgname;
    put16(out, e.target.size());
    out += e.target;
  }
  Digest sum;
  digest_bytes(out.data(), out.size(), sum);
  out.append(reinterpret_cast<const char *>(sum), kDigestSize);
  return out;
}

bool decode_journal(const std::string &bytes, Journal &j) {
  if (bytes.size() < kMagicLen + 5 + kDigestSize || bytes.compare(0, kMagicLen, kMagic) != 0)
    return false;
  Digest sum;
  digest_bytes(bytes.data(), bytes.size() - kDigestSize, sum);
  if (std::memcmp(sum, bytes.data() + bytes.size() - kDigestSize, kDigestSize) != 0) return false;
  const std::string body = bytes.substr(0, bytes.size() - kDigestSize);
  Reader r{body};
  r.at = kMagicLen;
  const unsigned state = r.byte();
  if (state != 'C' && state != 'P') return false;
  j.committed = state == 'C';
  std::size_t count = r.num(4);
  j.entries.clear();
  for (std::size_t i = 0; i < count && r.ok; ++i) {
    JournalEntry e;
    const unsigned op = r.byte();
    e.remove = op == 'R';
    r.ok = r.ok && (op == 'R' || op == 'W');
    e.had_old = r.byte() != 0;
    r.digest(e.old_digest);
    r.digest(e.new_digest);
    e.cfgname = r.text();
    e.target = r.text();
    r.ok = r.ok && !e.cfgname.empty() && !e.target.empty() &&
           e.cfgname.find('\0') == std::string::npos && e.target.find('\0') == std::string::npos &&
           !has_parent_component(e.cfgname.c_str());
    j.entries.push_back(std::move(e));
  }
  return r.ok && r.at == body.size();
}

int write_journal(int sigdir, const Journal &j) {
  const std::string bytes = encode_journal(j);
  return replace_file_at(sigdir, kJournalName, bytes.data(), bytes.size(), 0644, false, true);
}

int remove_journal(int sigdir) {
  if (unlinkat(sigdir, kJournalName, 0) != 0 && errno != ENOENT) return -errno;
  return fsync_descriptor(sigdir);
}

namespace {

bool names_descriptor(int dir, const char *name, int fd) {
  struct stat at, held;
  return fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
         at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

// A holder that removed the file may have been followed by another that
// made a new one: the name is looked at again, this many times.
constexpr int kLockAttempts = 16;

}  // namespace

int TransactionLock::acquire(int sigdir, LockWait wait) {
  release();
  LockRetry retry(wait);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    UniqueFd fd(openat(sigdir, kTransactionLockName,
                       O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd.valid()) return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    int rc;
    for (;;) {
      rc = flock(fd.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : (errno == EWOULDBLOCK ? -EAGAIN : -errno);
      if (!is_lock_conflict(rc) || !retry.pause()) break;
    }
    if (rc != 0) return rc;
    if (names_descriptor(sigdir, kTransactionLockName, fd.get())) {
      sigdir_ = sigdir;
      fd_ = std::move(fd);
      return 0;
    }
    flock(fd.get(), LOCK_UN);  // a file its holder removed: the name again
  }
  return -EAGAIN;
}

void TransactionLock::release() {
  if (!fd_.valid()) return;
  // Removed while held, so that no one locks a file that is going; then
  // unlocked before the close: a child that shares the open file
  // description would otherwise keep the lock alive.
  if (names_descriptor(sigdir_, kTransactionLockName, fd_.get()))
    unlinkat(sigdir_, kTransactionLockName, 0);
  flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

namespace {

// The journal in the signature directory: 1 read (`j` filled), 0 when there
// is none, -1 for one that is unreadable, not whole, or written by a user
// whose commit this process does not carry on (neither this user, nor the
// superuser, nor the owner of the root).
int read_journal(int sigdir, const char *root, Journal &j) {
  struct stat st;
  UniqueFd fd = open_regular_at(sigdir, kJournalName, O_RDONLY | O_NOFOLLOW, 0, &st);
  if (!fd.valid()) return errno == ENOENT ? 0 : -1;
  struct stat root_st;
  const bool owner_trusted = st.st_uid == geteuid() || st.st_uid == 0 ||
                             (stat(root, &root_st) == 0 && st.st_uid == root_st.st_uid);
  if (!owner_trusted || static_cast<std::size_t>(st.st_size) > kJournalLimit) return -1;
  std::string bytes;
  if (read_whole(fd.get(), bytes, static_cast<std::size_t>(st.st_size)) != 0) return -1;
  return decode_journal(bytes, j) ? 1 : -1;
}

// Digest of the regular file `name` in the directory open on `dir`, never
// through a link at the name.
bool digest_at(int dir, const std::string &name, Digest out) {
  UniqueFd fd = open_regular_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW);
  if (!fd.valid()) return false;
  std::string bytes;
  if (read_whole(fd.get(), bytes) != 0) return false;
  digest_bytes(bytes.data(), bytes.size(), out);
  return true;
}

bool digest_in(int dir, const std::string &name, Digest out) {
  UniqueFd fd = open_regular_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW);
  return fd.valid() && read_digest(fd.get(), out);
}

void flush_dir(int dir) {
  UniqueFd fd = flushable_dir(dir);
  if (fd.valid()) fsync_descriptor(fd.get());
}

// Where the settling of `e` works, found by the walk of its name from the
// root (the link rule of every walk): the entry at the name when the
// journal names the configuration path itself (a removal always does), or
// the file a trusted link there leads to when the journal names that file
// (the same name, in the directory the walk found).  False when the walk
// fails or leads elsewhere: the entry is left as it is.
bool place_of(const JournalEntry &e, const SignaturePaths &paths, int &dir, std::string &leaf) {
  const NameWalk *walk = paths.file(nullptr);
  if (!walk) return false;
  if (e.target == paths.cfg) {
    dir = walk->name_dir();
    leaf = walk->name_leaf();
    return true;
  }
  const std::size_t slash = e.target.find_last_of('/');
  if (slash == std::string::npos || e.target.compare(slash + 1, std::string::npos, walk->leaf()))
    return false;
  // The path is only compared with the directory walked to, never used.
  const std::string parent = slash == 0 ? "/" : e.target.substr(0, slash);
  struct stat named, walked;
  if (stat(parent.c_str(), &named) != 0 || fstat(walk->dir(), &walked) != 0 ||
      named.st_dev != walked.st_dev || named.st_ino != walked.st_ino)
    return false;
  dir = walk->dir();
  leaf = walk->leaf();
  return true;
}

// Finishes one file of a committed journal: its content put in place and
// signed, or the file and its signatures removed.
void finish_entry(const JournalEntry &e, const SignaturePaths &paths, int sigdir) {
  int dir = -1;
  std::string leaf;
  if (!place_of(e, paths, dir, leaf)) return;
  const std::string pending = paths.pending_name(), signature = paths.sig_name();
  if (e.remove) {
    if (unlinkat(dir, leaf.c_str(), 0) == 0) flush_dir(dir);
    unlinkat(sigdir, pending.c_str(), 0);
    unlinkat(sigdir, signature.c_str(), 0);
    return;
  }
  Digest now;
  bool in_place = digest_at(dir, leaf, now) && std::memcmp(now, e.new_digest, kDigestSize) == 0;
  if (!in_place) {
    const std::string temp = leaf + kTemporarySuffix;
    Digest staged;
    if (!digest_at(dir, temp, staged) || std::memcmp(staged, e.new_digest, kDigestSize) != 0)
      return;  // neither in place nor staged: left as it is
    if (renameat(dir, temp.c_str(), dir, leaf.c_str()) != 0) return;
    flush_dir(dir);
  }
  Digest marked;
  if (digest_in(sigdir, pending, marked) && std::memcmp(marked, e.new_digest, kDigestSize) == 0) {
    complete_signature(paths, e.new_digest);
  } else {
    replace_file_at(sigdir, signature.c_str(), e.new_digest, kDigestSize, 0644, false);
    unlinkat(sigdir, pending.c_str(), 0);
  }
}

// Undoes one file of a prepared journal: its staged content and its mark
// go, when they are the commit's.
void undo_entry(const JournalEntry &e, const SignaturePaths &paths, int sigdir) {
  int dir = -1;
  std::string leaf;
  if (!place_of(e, paths, dir, leaf)) return;
  if (!e.remove) {
    // The commit's staged content, whole or cut short, is what no live
    // writer holds at the temporary name: a replacement begun there clears
    // it (and leaves a live writer's alone), and goes again unused.
    FileReplacement clear(false);
    clear.begin_at(dir, leaf.c_str(), 0600, AtLink::replace);
  }
  const std::string pending = paths.pending_name();
  Digest marked;
  if (digest_in(sigdir, pending, marked) && std::memcmp(marked, e.new_digest, kDigestSize) == 0)
    unlinkat(sigdir, pending.c_str(), 0);
}

}  // namespace

int settle_journal(int sigdir, const char *root, bool &settled) {
  settled = false;
  Journal j;
  const int found = read_journal(sigdir, root, j);
  if (found == 0) return 0;
  if (found < 0) {
    // Nothing a commit wrote whole, or not ours to carry on: a journal that
    // does not decode is never acted on, and is removed only when ours.
    struct stat st;
    if (fstatat(sigdir, kJournalName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid == geteuid()) {
      Journal probe;
      UniqueFd fd = open_regular_at(sigdir, kJournalName, O_RDONLY | O_NOFOLLOW);
      std::string bytes;
      if (fd.valid() && read_whole(fd.get(), bytes) == 0 && !decode_journal(bytes, probe)) {
        settled = true;
        return remove_journal(sigdir);
      }
    }
    kdconf_err("%s: cannot settle the journal in %s/sig\n", "kd_txn_recover", root);
    return -EACCES;
  }
  for (const JournalEntry &e : j.entries) {
    SignaturePaths paths;
    if (!form_signature_paths(root, e.cfgname.c_str(), paths, "kd_txn_recover")) continue;
    if (j.committed) {
      finish_entry(e, paths, sigdir);
    } else {
      undo_entry(e, paths, sigdir);
    }
  }
  fsync_descriptor(sigdir);
  settled = true;
  return remove_journal(sigdir);
}

int settle_transaction_of(const SignaturePaths &sig) {
  const int dir = sig.dir_if_open();
  if (dir < 0) return 0;
  // A journal that names the file settles it whatever is left of its marks:
  // a commit cut short after the last pending signature became final still
  // has its removals and its journal to finish.
  struct stat st;
  if (fstatat(dir, kJournalName, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  std::string root(sig.sigdir, std::strlen(sig.sigdir) - 4);  // without "/sig"
  Journal j;
  if (read_journal(dir, root.c_str(), j) != 1) return 0;
  bool named = false;
  for (const JournalEntry &e : j.entries) {
    char flat[kFlatNameSize];
    flatten_name(e.cfgname.c_str(), flat);
    named = named || std::strcmp(flat, sig.flat) == 0;
  }
  if (!named) return 0;
  // The committer holds the lock as long as it lives: its commit is not
  // interrupted but under way, and the file is not to be trusted yet.
  TransactionLock lock;
  if (int rc = lock.acquire(dir, LockWait())) return is_lock_conflict(rc) ? -EAGAIN : 0;
  bool settled = false;
  DiagnosticHold quiet;
  // One that cannot be settled here (a read-only medium, a journal not
  // ours) leaves the file untrusted, as a locked one.
  if (settle_journal(dir, root.c_str(), settled) != 0) return -EAGAIN;
  return settled ? 1 : 0;
}

}  // namespace kdconf
