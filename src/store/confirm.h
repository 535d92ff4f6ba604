// Confirmed commits: a commit of several files that comes undone unless it
// is confirmed in time.  Before such a commit switches its files it leaves,
// in the signature directory, the record of what they were
// (sig/.kdconf-confirm: the deadline, and for each file its bytes, mode and
// owner, or that it was absent), flushed.  kd_confirm removes the record;
// kd_rollback, and kd_txn_recover once the deadline has passed, bring the
// files back as one transaction and then remove it.  While the record is
// there, every other write of its files is refused (KD_ELOCKED), and so is
// another confirmed commit of the root.
#ifndef KDCONF_STORE_CONFIRM_H
#define KDCONF_STORE_CONFIRM_H

#include <cstdint>
#include <string>
#include <vector>

#include "sign/signature.h"

namespace kdconf {

constexpr const char kConfirmName[] = ".kdconf-confirm";

struct ConfirmEntry {
  std::string cfgname;
  bool had_old = false;  // the file existed, holding `old`
  std::string old;
  long mode = -1, owner = -1, group = -1;
};

struct ConfirmRecord {
  std::int64_t deadline = 0;  // seconds since the epoch (the wall clock, which survives a reboot)
  std::vector<ConfirmEntry> entries;
};

std::string encode_confirm(const ConfirmRecord &r);
bool decode_confirm(const std::string &bytes, ConfirmRecord &r);

// The record in the signature directory open on `sigdir`: 1 read, 0 none,
// -1 unreadable or not whole.
int read_confirm(int sigdir, ConfirmRecord &r);
// Writes it, replacing it atomically, flushed with the directory.  0 or -errno.
int write_confirm(int sigdir, const ConfirmRecord &r);
// Removes it and flushes the directory.  0 or -errno.
int remove_confirm(int sigdir);

// Whether a pending confirmed commit holds the file of `sig`: its other
// writes are refused until it is confirmed or rolled back.  One look at
// the record's name when none is pending.
bool held_by_confirmed_commit(const SignaturePaths &sig);

}  // namespace kdconf

#endif  // KDCONF_STORE_CONFIRM_H
