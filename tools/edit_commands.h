// The editing commands (edit_commands.cc): set --create, delete, create,
// remove, apply --json, and the --dry-run preview of set, delete and apply.
#ifndef KDCONF_TOOL_EDIT_COMMANDS_H
#define KDCONF_TOOL_EDIT_COMMANDS_H

#include <string>
#include <vector>

#include "common.h"
#include "entry_diff.h"
#include "json.h"

namespace kdtool {

// One change of a configuration file: set key occurrence `key`[`key_nth`]
// of group occurrence `group`[`group_nth`] to `value` (stored as the user
// gave it), or delete that key, or the whole group occurrence when
// `has_key` is false, or (`move`) move the group occurrence to position
// `to_nth`.  Positions count from 1; KD_NTH_LAST is the last, KD_NTH_NEW a
// new occurrence.  A committed set creates position 1 of a name that is
// missing; `create` false makes the command fail there instead, for the
// commands whose write does (set without --create, the lines of apply).
struct Change {
  bool remove = false;
  bool move = false;
  bool create = false;
  std::string group;
  unsigned group_nth = 1;
  bool has_key = true;
  std::string key;
  unsigned key_nth = 1;
  unsigned to_nth = 1;
  std::string value;
  std::string origin;  // where the change came from, for messages ("line 3: ")
};

// Records `changes` in one edit of `cfg` and commits it (retried while
// another process holds the lock), or with --dry-run prints what it would
// change and writes nothing.  `before`, when given, is what the file held
// when the changes were worked out (the preview compares with it); else the
// preview reads the file.  Failures are reported after `head` ("cannot
// write ...: ").  An empty list changes nothing and writes nothing.
int run_changes(const Options &opts, const std::string &cfg, const std::vector<Change> &changes,
                const std::string &head, const Entries *before);

// The change one line of set, delete, add or move makes (`verb`, with the
// words after it in `a`): the file in `cfg`, the changes in order, and the
// words failures begin with in `head`.  kOk; else the status after a usage
// error under `command` ("set", "stage set").  A value of "-" is read from
// standard input here.
int edit_line_changes(const std::string &command, const std::string &verb, const Options &opts,
                      const Args &a, std::string &cfg, std::vector<Change> &changes,
                      std::string &head);

// What `changes` make of `before`, as a commit would make it of the file:
// true with `after`; false with the exit status in `status` and the words
// (after the change's origin) in `why` for the first change that would fail.
bool apply_changes(const Entries &before, const std::vector<Change> &changes,
                   const std::string &cfg, Entries &after, int &status, std::string &why);

// Records `changes` in `edit`; on a refusal reports which change and why
// (after `head`) and returns its exit status.
int record_changes(kd_edit *edit, const std::vector<Change> &changes, const std::string &head);

// set: one change through an edit.
int set_by_edit(const Options &opts, const std::string &cfg, const Change &change,
                const std::string &head);

// apply --json: a JSON merge patch over the form `show --json` prints, read
// from standard input.
int apply_merge_patch(const Options &opts, const std::string &cfg);

// The two steps of apply --json before anything is read or written: the
// patch text parsed (false with `why` the whole message), then the changes
// it makes of a file whose entries are `before` worked out (false with
// `err` when the patch does not have the form).
bool parse_merge_patch(const std::string &text, Json &patch, std::string &why);
bool merge_patch_changes(json_object *patch, const Entries &before, std::vector<Change> &changes,
                         std::string &err);

// The entries of configuration file `cfg` (of its groups named `group`
// alone, when not null) in one guarded read (kd_foreachcfg, which waits
// for another process's lock up to the --wait time): 0, or the library's
// result with `reason` its kd_last_error().
int read_entries(const Options &opts, const std::string &cfg, Entries &out, int &reason,
                 const char *group = nullptr);

// The form `show --json` prints and `apply --json` patches: {"GROUP":
// {"KEY": "VALUE", ...}, ...} in document order; a name that occurs more
// than once under its parent holds an array of its elements ([{...}, {...}]
// for groups, ["V1", "V2"] for keys), in their order, at the place of the
// first; a group without keys is {}.
// With `arrays` every name holds an array, however often it occurs.
Json entries_json(const Entries &entries, bool arrays = false);

// True when the library takes `name` as a group or key name: an XML element
// name, by the library's own rule.
bool library_accepts_name(const std::string &name);

}  // namespace kdtool

#endif  // KDCONF_TOOL_EDIT_COMMANDS_H
