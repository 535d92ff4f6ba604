// The entries of a configuration document (every key element of every group
// element, repeated names told apart by their position) and the difference
// of two such lists, printed as lines `-GROUP.KEY='old'` and
// `+GROUP.KEY='new'`.  Used by every command that shows what changes:
// diff, import --dry-run, watch --entries, and the --dry-run of the editing
// commands.
#ifndef KDCONF_TOOL_ENTRY_DIFF_H
#define KDCONF_TOOL_ENTRY_DIFF_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace kdtool {

// One entry: key element `key` (the `key_nth` of that name in its group,
// counted from 1) of group element `group` (the `group_nth` of that name
// below the root element).  A group without key elements is one entry with
// `has_key` false, `key` empty and `key_nth` 0.
struct Entry {
  std::string group;
  unsigned group_nth = 1;
  bool has_key = true;
  std::string key;
  unsigned key_nth = 1;
  std::string value;
};
using Entries = std::vector<Entry>;

// The positions of elements among their siblings of the same name, from 1:
// next() gives the position of one more element of that name.
class NameCounter {
 public:
  unsigned next(const std::string &name) { return ++seen_[name]; }

 private:
  std::map<std::string, unsigned> seen_;
};

// The entries of the document in `bytes`, in document order.  The document
// is parsed as the library parses configuration files (no DTD, no network,
// entities kept as references) and a value is the element's direct text with
// references expanded, the values together within the library's expansion
// bound of one read.  False, with
// `why` set, when the bytes are no well-formed document with a root element
// or a value would pass the bound.
bool document_entries(const char *bytes, std::size_t len, Entries &out, std::string &why);

// `GROUP.KEY`, with `[N]` after a name from its second occurrence on
// (`rule[2].port`); `GROUP` or `GROUP[N]` for a group without keys.
std::string entry_name(const Entry &e);

// A group or key argument as `show` prints it: NAME, NAME[N] (N from 1) or
// NAME[-1], the last (KD_NTH_LAST).  False, with `err` saying why, for a
// position of another form.
bool parse_position_name(const std::string &arg, std::string &name, unsigned &nth,
                         std::string &err);
// The argument form of occurrence `nth` of `name`: NAME for the first,
// NAME[N], NAME[-1] for KD_NTH_LAST.
std::string position_name(const std::string &name, unsigned nth);

// One line of a difference, without its line feed: `-rule[2].port='22'`
// (sign '-' or '+'); `-GROUP` for a group without keys.
std::string entry_line(char sign, const Entry &e);

// One change: `sign` '-' (in the old list only, or its old value) or '+'.
struct EntryChange {
  char sign;
  const Entry *entry;  // points into one of the lists compared
};

// How `now` differs from `old`.  Entries are matched by group, key and their
// positions; a changed value gives its '-' line followed by its '+' line.
// Entries only in `now` come in their place in `now`'s order, before the
// next entry both lists hold.  Empty when the lists hold the same entries
// with the same values.
std::vector<EntryChange> diff_entries(const Entries &old, const Entries &now);

// The lines of diff_entries, each with its line feed.
std::string diff_text(const Entries &old, const Entries &now);

}  // namespace kdtool

#endif  // KDCONF_TOOL_ENTRY_DIFF_H
