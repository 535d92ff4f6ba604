// Whole-file reads and listings: one guarded read of a configuration file,
// then its bytes or its entries handed to the caller once the file's locks
// are released.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/guard.h"
#include "foundation/reason.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"
#include "store/entries.h"
#include "store/store.h"

namespace kdconf {

namespace {

// A guarded read of `cfgname` as kd_getcfg makes it: 0 with the checked
// bytes in `bytes` and the file's path in `path`, or the failure result
// (-1, -errno) after reporting under `label`.  Every lock is released when
// it returns.
int read_verified(const char *label, const char *cfgname, bool pointers_given,
                  char (&path)[kCfgPathSize], std::string &bytes) {
  SignaturePaths sig;
  if (!guarded_arguments(label, cfgname, pointers_given, path, sig)) return -1;
  GuardedFile file;
  return file.open_checked(label, path, sig, O_RDWR, LockKind::shared, bytes);
}

}  // namespace

int read_entries(const char *label, const char *cfgname, const char *group, bool pointers_given,
                 EntryList &out, std::shared_ptr<const ParsedEntries> &kept) {
  char path[kCfgPathSize];
  SignaturePaths sig;
  if (!guarded_arguments(label, cfgname, pointers_given, path, sig)) return -1;
  GuardedFile file;
  if (int rc = file.open_unconfirmed(label, path, O_RDWR, LockKind::shared)) return rc;
  // A file the cache vouches for is listed from its kept entries, without
  // reading it.
  if ((kept = file.vouched_entries(sig))) return 0;
  if (int rc = file.confirm()) return rc;
  std::string bytes;
  if (file.read_checked(sig, bytes) != 1) {
    kdconf_err("%s: Invalid signature\n", label);
    return -1;
  }
  // Parsed into entries once, for the cache to keep if it remembers the
  // file, and listed from them.
  if ((kept = file.entries_of(sig, bytes))) return 0;
  return collect_entries(path, bytes, group, out, label);
}

int list_parsed(const ParsedEntries &parsed, const char *group, kd_entry_fn fn, void *ctx) {
  return parsed.list(group, [fn, ctx](const char *g, unsigned int group_nth, const char *key,
                                      unsigned int key_nth, const char *value, std::size_t len) {
    return fn(ctx, g, group_nth, key, key_nth, value, len);
  });
}

}  // namespace kdconf

extern "C" int kd_readcfg(const char *cfgname, char **data, size_t *len) {
  return kdconf::guard_status([&] {
    const char *label = "kd_readcfg";
    char path[kdconf::kCfgPathSize];
    std::string bytes;
    if (int rc = kdconf::read_verified(label, cfgname, cfgname && data && len, path, bytes))
      return rc;
    char *copy = static_cast<char *>(std::malloc(bytes.size() + 1));
    if (!copy) {
      kdconf::note_reason(KD_ENOMEM);
      kdconf_err("%s: malloc failed\n", label);
      return -1;
    }
    std::memcpy(copy, bytes.data(), bytes.size());
    copy[bytes.size()] = '\0';
    *data = copy;
    *len = bytes.size();
    return 0;
  });
}

extern "C" int kd_foreachcfg(const char *cfgname, const char *group, kd_entry_fn fn, void *ctx) {
  return kdconf::guard(-1, [&] {
    kdconf::EntryList list;
    std::shared_ptr<const kdconf::ParsedEntries> kept;
    {
      kdconf::ReasonScope reason;
      int rc = kdconf::read_entries("kd_foreachcfg", cfgname, group, cfgname && fn, list, kept);
      if (rc != 0) return reason.finish(rc);
      reason.finish(0);
    }
    // No lock of the library is held: fn may call it (its calls set the
    // thread's reason as calls of their own).  The kept entries stay while
    // they are listed, whatever the cache does with them meanwhile.
    int stop = 0;
    if (kept) {
      stop = kdconf::list_parsed(*kept, group, fn, ctx);
    } else {
      for (const kdconf::EntryList::Entry &e : list.entries()) {
        stop = fn(ctx, list.at(e.group), e.group_nth, list.at(e.key), e.key_nth, list.at(e.value),
                  e.value_len);
        if (stop) break;
      }
    }
    // The listing itself succeeded, whatever fn's own calls left.
    kdconf::ReasonScope done;
    done.finish(0);
    return stop;
  });
}
