// The entries of a configuration document: every key element of every group
// element, with the text a read of it gives, collected in one pass.
#ifndef KDCONF_STORE_ENTRIES_H
#define KDCONF_STORE_ENTRIES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kdconf.h"
#include "store/parsed_entries.h"

namespace kdconf {

// Entries in document order.  The names and values are kept in one buffer,
// each followed by a zero byte; an entry refers to them by offset.
class EntryList {
 public:
  static constexpr std::size_t kNone = SIZE_MAX;
  struct Entry {
    std::size_t group;      // offset of the group's name
    std::size_t key;        // offset of the key's name, kNone for an empty group
    std::size_t value;      // offset of the value, kNone for an empty group
    std::size_t value_len;  // bytes of the value, its zero byte left out
    unsigned int group_nth;
    unsigned int key_nth;  // 0 for an empty group
  };

  const std::vector<Entry> &entries() const { return entries_; }
  // The name or value at `offset`, null for kNone.
  const char *at(std::size_t offset) const {
    return offset == kNone ? nullptr : text_.data() + offset;
  }
  // Bytes held, for a caller that budgets memory.
  std::size_t size_in_bytes() const {
    return text_.capacity() + entries_.capacity() * sizeof(Entry);
  }
  void clear() {
    text_.clear();
    entries_.clear();
  }

  // Building: the offset of `len` bytes of `bytes` stored with a zero byte.
  std::size_t add_text(const char *bytes, std::size_t len);
  std::string &text() { return text_; }
  void add(const Entry &e) { entries_.push_back(e); }

 private:
  std::string text_;
  std::vector<Entry> entries_;
};

// Parses the `bytes` of the configuration file `path` and collects into
// `out` the entries of its group elements (only those named `group` unless
// it is null): for every key element (an element child of a group element)
// its name, its position among the elements of that name under the same
// parent (from 1) and its value, the text kd_getcfg copies; a group element
// without key elements gives one entry without key and value.  The texts of
// all values together are held to the expansion bound of one read of the
// file.  0, or -1 after reporting under `label` (the file does not parse, has
// no root element, or its texts pass the bound) with `out` emptied.
int collect_entries(const char *path, const std::string &bytes, const char *group, EntryList &out,
                    const char *label);

// A guarded read of configuration file `cfgname` as kd_getcfg makes it, for
// a listing of its entries (only those of the groups named `group` unless it
// is null); every lock of the read is released when it returns.  0 with the
// file's parsed entries in `kept` (those the cache vouches for, or built
// from the bytes checked in one streaming pass), to be listed by
// list_parsed(); or, when that pass gives none, 0 with `out` filled by
// collect_entries on the bytes checked.  `pointers_given` is the caller's check of its own
// arguments. Otherwise the read's failure result (-1, -errno) after reporting under `label`.
int read_entries(const char *label, const char *cfgname, const char *group, bool pointers_given,
                 EntryList &out, std::shared_ptr<const ParsedEntries> &kept);

// Calls `fn` with `ctx` for each entry of the listing of `parsed`, only
// those of the groups named `group` unless it is null, as kd_foreachcfg
// calls it for the entries collect_entries gives; returns the first nonzero
// result of `fn`, or 0.
int list_parsed(const ParsedEntries &parsed, const char *group, kd_entry_fn fn, void *ctx);

}  // namespace kdconf

#endif  // KDCONF_STORE_ENTRIES_H
