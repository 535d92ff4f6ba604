// Whole-file reads and listings: one guarded read of a configuration file,
// then its bytes or its entries handed to the caller once the file's locks
// are released.
#include <fcntl.h>

#include <cstdint>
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
  return file.open_checked(label, path, sig, O_RDONLY, LockKind::shared, bytes);
}

}  // namespace

int read_entries(const char *label, const char *cfgname, const char *group, bool pointers_given,
                 EntryList &out, std::shared_ptr<const ParsedEntries> &kept) {
  char path[kCfgPathSize];
  SignaturePaths sig;
  if (!guarded_arguments(label, cfgname, pointers_given, path, sig)) return -1;
  GuardedFile file;
  if (int rc = file.open_unconfirmed(label, path, sig, O_RDONLY, LockKind::shared)) return rc;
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
  // file, and listed from them; else listed from entries of one streaming
  // pass.  Only a document that pass cannot take is parsed into a tree,
  // whose parse reports why.
  if ((kept = file.entries_of(sig, bytes))) return 0;
  if ((kept = ParsedEntries::build(bytes, SIZE_MAX, ParsedEntries::Use::listing))) return 0;
  return collect_entries(path, bytes, group, out, label);
}

int list_parsed(const ParsedEntries &parsed, const char *group, kd_entry_fn fn, void *ctx) {
  return parsed.list(group, [fn, ctx](const char *g, unsigned int group_nth, const char *key,
                                      unsigned int key_nth, const char *value, std::size_t len) {
    return fn(ctx, g, group_nth, key, key_nth, value, len);
  });
}

namespace {

// Finds one key occurrence in a listing of the groups of one name, fed to
// it entry by entry in document order (the entries of one group occurrence
// follow each other).
class OccurrenceFinder {
 public:
  OccurrenceFinder(const char *key, unsigned int group_nth, unsigned int key_nth)
      : key_(key), group_nth_(group_nth), key_nth_(key_nth) {}

  // Takes one entry; nonzero once the answer cannot change any more.
  int take(unsigned int group_nth, const char *key, const char *value, std::size_t len) {
    if (group_nth_ != KD_NTH_LAST && group_nth > group_nth_) return 1;
    if (group_nth_ != KD_NTH_LAST && group_nth != group_nth_) return 0;
    if (group_nth != current_) {  // a new occurrence of the group: the last so far
      current_ = group_nth;
      value_ = nullptr;
      seen_ = 0;
    }
    if (!key || std::strcmp(key, key_) != 0) return 0;
    ++seen_;
    if (key_nth_ == KD_NTH_LAST || seen_ == key_nth_) {
      value_ = value;
      len_ = len;
    }
    return 0;
  }
  bool group_found() const { return current_ != 0; }
  // The value found (valid while the listing is), or null.
  const char *value() const { return value_; }
  std::size_t len() const { return len_; }

 private:
  const char *key_;
  unsigned int group_nth_, key_nth_;
  unsigned int current_ = 0;  // the group occurrence being read, 0 before the first
  unsigned int seen_ = 0;     // keys of the name in it so far
  const char *value_ = nullptr;
  std::size_t len_ = 0;
};

}  // namespace

}  // namespace kdconf

extern "C" int kd_getcfg_at(const char *cfgname, const char *group, unsigned int group_nth,
                            const char *key, unsigned int key_nth, char **value, size_t *len) {
  return kdconf::guard_status([&] {
    const char *label = "kd_getcfg_at";
    if (cfgname && group && key && value && len &&
        (group_nth == KD_NTH_NEW || key_nth == KD_NTH_NEW)) {
      kdconf::note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return -1;
    }
    kdconf::EntryList list;
    std::shared_ptr<const kdconf::ParsedEntries> kept;
    if (int rc = kdconf::read_entries(label, cfgname, group,
                                      cfgname && group && key && value && len, list, kept))
      return rc;
    kdconf::OccurrenceFinder finder(key, group_nth, key_nth);
    if (kept) {
      kept->list(group,
                 [&finder](const char *, unsigned int gn, const char *k, unsigned int,
                           const char *v, std::size_t n) { return finder.take(gn, k, v, n); });
    } else {
      for (const kdconf::EntryList::Entry &e : list.entries()) {
        if (finder.take(e.group_nth, list.at(e.key), list.at(e.value), e.value_len)) break;
      }
    }
    // "name", "name[N]" or "name[last]", as the messages name an occurrence.
    auto occurrence = [](const char *name, unsigned int nth) {
      std::string out = name;
      if (nth == KD_NTH_LAST) out += "[last]";
      if (nth != 1 && nth != KD_NTH_LAST) out += "[" + std::to_string(nth) + "]";
      return out;
    };
    if (!finder.group_found()) {
      kdconf::note_reason(KD_ENOGROUP);
      kdconf_err("%s: no group %s\n", label, occurrence(group, group_nth).c_str());
      return -1;
    }
    if (!finder.value()) {
      kdconf::note_reason(KD_ENOKEY);
      kdconf_err("%s: no key %s in group %s\n", label, occurrence(key, key_nth).c_str(),
                 occurrence(group, group_nth).c_str());
      return -1;
    }
    char *copy = static_cast<char *>(std::malloc(finder.len() + 1));
    if (!copy) {
      kdconf::note_reason(KD_ENOMEM);
      kdconf_err("%s: malloc failed\n", label);
      return -1;
    }
    std::memcpy(copy, finder.value(), finder.len());
    copy[finder.len()] = '\0';
    *value = copy;
    *len = finder.len();
    return 0;
  });
}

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
    kdconf::CallerWindow caller_output;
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
