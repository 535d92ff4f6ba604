// The commands that change the shape of configuration files: set --create,
// delete, create, remove and apply --json, and the --dry-run of set, delete
// and apply.  Every change of one command goes into one edit of the library
// (kd_edit_*), committed in one guarded write: all of it or nothing.
#include "edit_commands.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "kdconf.h"
#include "kdconf_chars.h"

// The waiting of the guarded commands, for their help.
#define KDCONF_EDIT_WAIT_HELP                                                     \
  "While another process holds the file's lock, the command retries with short\n" \
  "pauses for up to 10 seconds, or the time --wait SECONDS gives.\n"

namespace kdtool {

namespace {

struct EditFree {
  void operator()(kd_edit *e) const { kd_edit_free(e); }
};
using EditHandle = std::unique_ptr<kd_edit, EditFree>;

// kd_foreachcfg's callback.  The tool has no exceptions: running out of
// memory here ends it (main.cc).
int collect_entry(void *ctx, const char *group, unsigned int group_nth, const char *key,
                  unsigned int key_nth, const char *value, size_t len) {
  Entry e;
  e.group = group;
  e.group_nth = group_nth;
  e.has_key = key != nullptr;
  if (key) e.key = key;
  e.key_nth = key_nth;
  if (value) e.value.assign(value, len);
  static_cast<Entries *>(ctx)->push_back(std::move(e));
  return 0;
}

// ---- The document as groups of keys: what a list of changes makes of it ----

// Keys and groups are kept in lists with, for each name, its occurrences
// in order: a change finds its occurrence, and adds or removes one, without
// walking the document, so a long list of changes costs what it holds.
using KeyList = std::list<std::pair<std::string, std::string>>;
struct Group {
  explicit Group(std::string n) : name(std::move(n)) {}
  Group(const Group &) = delete;
  Group &operator=(const Group &) = delete;
  std::string name;
  KeyList keys;
  std::unordered_map<std::string, std::vector<KeyList::iterator>> keys_named;
};
struct Model {
  std::list<Group> groups;
  std::unordered_map<std::string, std::vector<std::list<Group>::iterator>> named;
};

// Adds a key after `at` of group `g`, as the last of its name.
void add_key(Group &g, KeyList::iterator at, const std::string &key, const std::string &value) {
  g.keys_named[key].push_back(g.keys.emplace(at, key, value));
}

Model model_of(const Entries &entries) {
  Model m;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry &e = entries[i];
    if (i == 0 || e.group != entries[i - 1].group || e.group_nth != entries[i - 1].group_nth)
      m.named[e.group].push_back(m.groups.emplace(m.groups.end(), e.group));
    Group &g = m.groups.back();
    if (e.has_key) add_key(g, g.keys.end(), e.key, e.value);
  }
  return m;
}

Entries entries_of(const Model &m) {
  Entries out;
  NameCounter groups;
  for (const Group &g : m.groups) {
    Entry base;
    base.group = g.name;
    base.group_nth = groups.next(g.name);
    if (g.keys.empty()) {
      base.has_key = false;
      base.key_nth = 0;
      out.push_back(base);
      continue;
    }
    NameCounter keys;
    for (const auto &k : g.keys) {
      Entry e = base;
      e.key = k.first;
      e.key_nth = keys.next(k.first);
      e.value = k.second;
      out.push_back(std::move(e));
    }
  }
  return out;
}

// The index (from 0) of occurrence `nth` (from 1, or KD_NTH_LAST) among
// `count`; none for KD_NTH_NEW or a position past the last.
std::optional<std::size_t> pick(unsigned nth, std::size_t count) {
  if (nth == KD_NTH_NEW || count == 0) return std::nullopt;
  if (nth == KD_NTH_LAST) return count - 1;
  if (nth > count) return std::nullopt;
  return nth - 1;
}

template <typename T>
void erase_at(std::vector<T> &v, std::size_t i) {
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
}

// Applies `c` to `m` as a commit applies it to the document; false with
// `reason` (KD_ENOGROUP, KD_ENOKEY) when the commit would fail on it, or
// when a set of a missing group or key is not to create it (`create`
// false).
bool apply_to_model(Model &m, const Change &c, int &reason) {
  std::vector<std::list<Group>::iterator> &groups = m.named[c.group];
  if (c.move) {
    std::optional<std::size_t> from = pick(c.group_nth, groups.size());
    std::optional<std::size_t> to = pick(c.to_nth, groups.size());
    if (!from || !to) {
      reason = KD_ENOGROUP;
      return false;
    }
    if (*from == *to) return true;
    const auto moved = groups[*from], target = groups[*to];
    // Later: after the target; earlier: before it.
    m.groups.splice(*to > *from ? std::next(target) : target, m.groups, moved);
    erase_at(groups, *from);
    groups.insert(groups.begin() + static_cast<std::ptrdiff_t>(*to), moved);
    return true;
  }
  std::list<Group>::iterator gi;
  bool made = false;
  const std::optional<std::size_t> group_at = pick(c.group_nth, groups.size());
  if (group_at) {
    gi = groups[*group_at];
  } else if (!c.remove &&
             (c.group_nth == KD_NTH_NEW || (c.group_nth == 1 && groups.empty() && c.create))) {
    gi = m.groups.emplace(groups.empty() ? m.groups.end() : std::next(groups.back()), c.group);
    groups.push_back(gi);
    made = true;
  } else {
    reason = KD_ENOGROUP;
    return false;
  }
  if (c.remove && !c.has_key) {
    m.groups.erase(gi);
    erase_at(groups, *group_at);
    return true;
  }
  Group &g = *gi;
  std::vector<KeyList::iterator> &keys = g.keys_named[c.key];
  const std::optional<std::size_t> at = pick(c.key_nth, keys.size());
  if (c.remove) {
    if (!at) {
      reason = KD_ENOKEY;
      return false;
    }
    g.keys.erase(keys[*at]);
    erase_at(keys, *at);
    return true;
  }
  if (at) {
    keys[*at]->second = c.value;
    return true;
  }
  if (c.key_nth == KD_NTH_NEW || (c.key_nth == 1 && keys.empty() && (c.create || made))) {
    add_key(g, keys.empty() ? g.keys.end() : std::next(keys.back()), c.key, c.value);
    return true;
  }
  reason = KD_ENOKEY;
  return false;
}

std::string missing_words(int reason, const Change &c, const std::string &cfg) {
  const std::string group = position_name(c.group, c.group_nth);
  if (reason == KD_ENOGROUP) {
    if (c.move) return c.origin + "no such occurrence of group \"" + c.group + "\" in " + cfg;
    return c.origin + "no group \"" + group + "\" in " + cfg;
  }
  return c.origin + "no key \"" + position_name(c.key, c.key_nth) + "\" in group \"" + group +
         "\" of " + cfg;
}

// ---- Recording, committing, previewing -----------------------------------------

}  // namespace

int record_changes(kd_edit *edit, const std::vector<Change> &changes, const std::string &head) {
  for (const Change &c : changes) {
    int rc;
    const char *key = c.has_key ? c.key.c_str() : nullptr;
    if (c.move) {
      rc = kd_edit_move_group(edit, c.group.c_str(), c.group_nth, c.to_nth);
    } else if (c.remove) {
      rc = kd_edit_delete_at(edit, c.group.c_str(), c.group_nth, key, c.key_nth);
    } else {
      // An edit stores the value's bytes as given: no escaping.
      if (c.value.size() >= UINT_MAX) return fail(head + c.origin + "the value is too long");
      rc = kd_edit_set_at(edit, c.group.c_str(), c.group_nth, key, c.key_nth, c.value.c_str(),
                          static_cast<unsigned int>(c.value.size()));
    }
    if (rc == 0) continue;
    const int reason = kd_last_error();
    // Which change: its origin, else its name.
    const std::string where = !c.origin.empty()
                                  ? c.origin
                                  : (c.has_key ? position_name(c.group, c.group_nth) + "." +
                                                     position_name(c.key, c.key_nth)
                                               : position_name(c.group, c.group_nth)) +
                                        ": ";
    if (reason == KD_EVALUE) return fail(head + where + kValueRefused);
    if (!library_accepts_name(c.group))
      return fail(head + c.origin + "\"" + c.group + "\" is not an XML element name");
    if (c.has_key && !library_accepts_name(c.key))
      return fail(head + c.origin + "\"" + c.key + "\" is not an XML element name");
    return fail(head + where + kd_strerror(reason));
  }
  return kOk;
}

namespace {

// Words for a failed commit or read of `cfg`.
std::string explain_failure(const Options &opts, int rc, int reason, const std::string &cfg,
                            const std::vector<Change> &changes) {
  if (rc == -1 && (reason == KD_ENOGROUP || reason == KD_ENOKEY)) {
    // Name the first change whose group or key the file, as it is now, lacks.
    Entries entries;
    int read_reason;
    if (read_entries(opts, cfg, entries, read_reason) == 0) {
      Model m = model_of(entries);
      for (const Change &c : changes) {
        int why;
        if (!apply_to_model(m, c, why)) return missing_words(why, c, cfg);
      }
    }
  }
  return explain_store_failure(opts, rc, cfg, nullptr, nullptr, true, reason);
}

// Prints what `changes` would make of `before`: -G.K='old', +G.K='new'.
int preview(const Entries &before, const std::vector<Change> &changes, const std::string &cfg,
            const std::string &head) {
  Entries after;
  int status;
  std::string why;
  if (!apply_changes(before, changes, cfg, after, status, why)) return fail(status, head + why);
  emit(diff_text(before, after));
  return kOk;
}

}  // namespace

int read_entries(const Options &, const std::string &cfg, Entries &out, int &reason,
                 const char *group) {
  out.clear();
  int rc = kd_foreachcfg(cfg.c_str(), group, collect_entry, &out);
  reason = rc == 0 ? KD_OK : kd_last_error();
  return rc;
}

bool library_accepts_name(const std::string &name) { return kdconf::is_xml_name(name.c_str()); }

bool apply_changes(const Entries &before, const std::vector<Change> &changes,
                   const std::string &cfg, Entries &after, int &status, std::string &why) {
  Model m = model_of(before);
  for (const Change &c : changes) {
    int reason;
    if (!apply_to_model(m, c, reason)) {
      status = exit_status(reason);
      why = missing_words(reason, c, cfg);
      return false;
    }
  }
  after = entries_of(m);
  return true;
}

int run_changes(const Options &opts, const std::string &cfg, const std::vector<Change> &changes,
                const std::string &head, const Entries *before) {
  EditHandle edit(kd_edit_begin(cfg.c_str()));
  if (!edit) {
    const int reason = kd_last_error();
    std::string why = explain_file_problem(cfg);
    if (why.empty()) why = kd_strerror(reason);
    return fail(exit_status(reason), head + why);
  }
  if (int status = record_changes(edit.get(), changes, head)) return status;

  if (opts.dry_run) {
    if (before) return preview(*before, changes, cfg, head);
    Entries entries;
    int reason;
    int rc = read_entries(opts, cfg, entries, reason);
    if (rc != 0)
      return fail(exit_status(reason), head + explain_failure(opts, rc, reason, cfg, {}));
    return preview(entries, changes, cfg, head);
  }
  if (changes.empty()) return kOk;
  // A set that may not create what is missing is checked against the file
  // first: the commit itself would create it.
  bool must_exist = false;
  for (const Change &c : changes) must_exist = must_exist || (!c.remove && !c.move && !c.create);
  if (must_exist) {
    Entries entries;
    int reason;
    const Entries *now = before;
    if (!now) {
      int rc = read_entries(opts, cfg, entries, reason);
      if (rc != 0)
        return fail(exit_status(reason), head + explain_failure(opts, rc, reason, cfg, {}));
      now = &entries;
    }
    Model m = model_of(*now);
    for (const Change &c : changes) {
      int why;
      if (!apply_to_model(m, c, why))
        return fail(exit_status(why), head + missing_words(why, c, cfg));
    }
  }
  int rc = 0, reason = KD_OK;
  if (opts.if_md2.empty() && !opts.confirm_seconds) {
    rc = kd_edit_commit(edit.get());
    reason = kd_last_error();
  } else {
    // Compare and set: the edit commits in a transaction that expects the
    // file's digest, under the file's lock.  A confirmed one is rolled back
    // unless it is confirmed in time.
    unsigned char expected[16];
    kd_txn *t = kd_txn_begin();
    if (!t) return fail(head + error_text(ENOMEM));
    if (!opts.if_md2.empty() && parse_md2_hex(opts.if_md2, expected))
      rc = kd_txn_expect(t, cfg.c_str(), expected);
    if (rc == 0) rc = kd_txn_add_edit(t, edit.get());
    if (rc == 0)
      rc = opts.confirm_seconds ? kd_txn_commit_confirmed(t, opts.confirm_seconds)
                                : kd_txn_commit(t);
    reason = kd_last_error();
    kd_txn_free(t);
    if (rc == 0 && opts.confirm_seconds) leave_rollback_waiter(kd_confirm_deadline());
  }
  if (rc == 0) return kOk;
  if (reason == KD_ECHANGED)
    return fail(kChanged, head + "its MD2 digest is no longer " + opts.if_md2 +
                              " (it was changed meanwhile)");
  if (rc == -1 && reason == KD_EVALUE)
    return fail(head +
                "a key it sets holds elements, which a set never replaces (delete the key "
                "first to replace it on purpose; --debug names it), or the result would not "
                "parse again");
  return fail(exit_status(reason), head + explain_failure(opts, rc, reason, cfg, changes));
}

int set_by_edit(const Options &opts, const std::string &cfg, const Change &change,
                const std::string &head) {
  return run_changes(opts, cfg, {change}, head, nullptr);
}

// ---- apply --json ---------------------------------------------------------------

Json entries_json(const Entries &entries, bool arrays) {
  std::map<std::string, unsigned> groups_named;  // elements of each group name
  std::map<std::tuple<std::string, unsigned, std::string>, unsigned> keys_named;
  for (const Entry &e : entries) {
    unsigned &g = groups_named[e.group];
    if (e.group_nth > g) g = e.group_nth;
    if (!e.has_key) continue;
    unsigned &k = keys_named[std::make_tuple(e.group, e.group_nth, e.key)];
    if (e.key_nth > k) k = e.key_nth;
  }
  // Members are found by json-c's hash of names: linear in the entries.
  Json j(json_object_new_object());
  for (const Entry &e : entries) {
    json_object *group = nullptr;
    if (arrays || groups_named[e.group] > 1) {
      json_object *all;
      if (!json_member(j.get(), e.group.c_str(), all)) {
        all = json_object_new_array();
        json_put(j.get(), e.group, all);
      }
      while (json_object_array_length(all) < e.group_nth)
        json_append(all, json_object_new_object());
      group = json_object_array_get_idx(all, e.group_nth - 1);
    } else if (!json_member(j.get(), e.group.c_str(), group)) {
      group = json_object_new_object();
      json_put(j.get(), e.group, group);
    }
    if (!e.has_key) continue;
    if (arrays || keys_named[std::make_tuple(e.group, e.group_nth, e.key)] > 1) {
      json_object *values;
      if (!json_member(group, e.key.c_str(), values)) {
        values = json_object_new_array();
        json_put(group, e.key, values);
      }
      json_append(values, json_text(e.value));
    } else {
      json_put(group, e.key, json_text(e.value));
    }
  }
  return j;
}

namespace {

// How deep the form of `show --json` nests: the document, a group's array,
// a group, a key's array.  A patch that nests deeper is refused while it is
// parsed.
constexpr int kPatchDepth = 4;

// The changes a JSON merge patch over the `show --json` form makes of the
// groups of a document, worked out name by name.  Positions are those the
// changes meet when they are applied in order: every change of one
// occurrence names it by a position that the changes before it left alone.
class PatchChanges {
 public:
  PatchChanges(const Model &m, std::vector<Change> &out) : out_(out) {
    for (const Group &g : m.groups) groups_named_[g.name].push_back(&g);
  }

  // False with `err` for a patch that does not have the form.
  bool add(json_object *patch, std::string &err) {
    if (!json_is(patch, json_type_object)) {
      err = "the patch must be a JSON object of groups: {\"GROUP\": {\"KEY\": \"VALUE\"}}";
      return false;
    }
    json_object_object_foreach(patch, group_name, pv) {
      const std::string g = group_name;
      auto named = groups_named_.find(g);
      const std::vector<const Group *> &now = named == groups_named_.end() ? none_ : named->second;
      if (json_is(pv, json_type_null)) {
        // Every occurrence goes.
        for (std::size_t i = 0; i < now.size(); ++i) remove(g, KD_NTH_LAST, nullptr, 0);
      } else if (json_is(pv, json_type_array)) {
        // The list of occurrences becomes the array: set by position, added
        // or removed at the end.
        const std::size_t want = json_object_array_length(pv);
        for (std::size_t i = 0; i < want; ++i) {
          json_object *item = json_object_array_get_idx(pv, i);
          if (!json_is(item, json_type_object)) {
            err = "group \"" + g + "\": an array of groups holds objects of keys";
            return false;
          }
          const bool ok =
              i < now.size() ? occurrence(g, static_cast<unsigned>(i + 1), *now[i], item, true, err)
                             : new_occurrence(g, item, err);
          if (!ok) return false;
        }
        for (std::size_t i = want; i < now.size(); ++i) remove(g, KD_NTH_LAST, nullptr, 0);
      } else if (json_is(pv, json_type_object)) {
        // Merged into the group; a repeated group becomes the one group the
        // object describes (the first, made exactly that).
        if (now.empty()) {
          if (!new_occurrence(g, pv, err)) return false;
        } else if (!occurrence(g, 1, *now[0], pv, now.size() > 1, err)) {
          return false;
        }
        for (std::size_t i = 1; i < now.size(); ++i) remove(g, KD_NTH_LAST, nullptr, 0);
      } else {
        err = "group \"" + g + "\" must be an object of keys, an array of them, or null";
        return false;
      }
    }
    return true;
  }

 private:
  using Values = std::vector<const std::string *>;

  void set(const std::string &g, unsigned gn, const std::string &k, unsigned kn,
           const std::string &value) {
    Change c;
    c.create = true;
    c.group = g;
    c.group_nth = gn;
    c.key = k;
    c.key_nth = kn;
    c.value = value;
    out_.push_back(std::move(c));
  }
  void remove(const std::string &g, unsigned gn, const std::string *k, unsigned kn) {
    Change c;
    c.remove = true;
    c.group = g;
    c.group_nth = gn;
    c.has_key = k != nullptr;
    if (k) c.key = *k;
    c.key_nth = kn;
    out_.push_back(std::move(c));
  }

  // A member's value as the list of values it gives its key: a string is a
  // list of one.  False with `err` for anything else.
  static bool values_of(const std::string &g, const std::string &k, json_object *v,
                        std::vector<std::string> &out, std::string &err) {
    out.clear();
    std::string text;
    if (json_string(v, text)) {
      out.push_back(std::move(text));
      return true;
    }
    if (json_is(v, json_type_array)) {
      for (std::size_t i = 0; i < json_object_array_length(v); ++i) {
        if (!json_string(json_object_array_get_idx(v, i), text)) {
          err = g + "." + k + ": an array of values holds strings";
          return false;
        }
        out.push_back(std::move(text));
      }
      return true;
    }
    err = g + "." + k + " must be a string, an array of strings, or null";
    return false;
  }

  // The key `k` of occurrence `gn` of `g` made the list `want`, from `now`.
  void key_list(const std::string &g, unsigned gn, const std::string &k, const Values &now,
                const std::vector<std::string> &want) {
    for (std::size_t j = 0; j < want.size(); ++j) {
      if (j >= now.size())
        set(g, gn, k, KD_NTH_NEW, want[j]);
      else if (*now[j] != want[j])
        set(g, gn, k, static_cast<unsigned>(j + 1), want[j]);
    }
    for (std::size_t j = want.size(); j < now.size(); ++j) remove(g, gn, &k, KD_NTH_LAST);
  }

  // Occurrence `gn` of `g` (`now` as the file holds it) patched by the
  // object `obj`: merged, or with `exactly` made exactly what it says (its
  // other keys go).
  bool occurrence(const std::string &g, unsigned gn, const Group &now, json_object *obj,
                  bool exactly, std::string &err) {
    std::unordered_map<std::string, Values> values_named;
    for (const auto &have : now.keys) values_named[have.first].push_back(&have.second);
    const Values no_values;
    std::vector<std::string> want;
    json_object_object_foreach(obj, key_name, kv) {
      const std::string k = key_name;
      auto found = values_named.find(k);
      const Values &values = found == values_named.end() ? no_values : found->second;
      if (json_is(kv, json_type_null)) {
        want.clear();
      } else if (!values_of(g, k, kv, want, err)) {
        return false;
      }
      key_list(g, gn, k, values, want);
      if (found != values_named.end()) found->second.clear();  // dealt with
    }
    if (exactly) {
      for (const auto &have : now.keys) {
        Values &left = values_named[have.first];
        for (std::size_t i = 0; i < left.size(); ++i) remove(g, gn, &have.first, KD_NTH_LAST);
        left.clear();
      }
    }
    return true;
  }

  // A new occurrence of `g` after the last, holding what `obj` says.
  bool new_occurrence(const std::string &g, json_object *obj, std::string &err) {
    const std::size_t first = out_.size();
    std::vector<std::string> want;
    json_object_object_foreach(obj, key_name, kv) {
      if (json_is(kv, json_type_null)) continue;
      if (!values_of(g, key_name, kv, want, err)) return false;
      for (const std::string &v : want)
        set(g, out_.size() == first ? KD_NTH_NEW : KD_NTH_LAST, key_name, KD_NTH_NEW, v);
    }
    if (out_.size() == first) {
      // An empty group: made with a key that goes again at once.
      static const std::string placeholder = "key";
      set(g, KD_NTH_NEW, placeholder, 1, "");
      remove(g, KD_NTH_LAST, &placeholder, 1);
    }
    return true;
  }

  std::vector<Change> &out_;
  std::unordered_map<std::string, std::vector<const Group *>> groups_named_;
  const std::vector<const Group *> none_;
};

}  // namespace

bool parse_merge_patch(const std::string &text, Json &patch, std::string &why) {
  // json-c counts the value at the top as one level more.
  if (parse_json(text, patch, why, kPatchDepth + 1)) return true;
  why = "the patch is not JSON of the form of show --json (at most " + std::to_string(kPatchDepth) +
        " levels deep): " + why;
  return false;
}

bool merge_patch_changes(json_object *patch, const Entries &before, std::vector<Change> &changes,
                         std::string &err) {
  const Model m = model_of(before);
  return PatchChanges(m, changes).add(patch, err);
}

namespace {

int cmd_apply_json(const Options &opts, const std::string &cfg) {
  const std::string head = "cannot apply the patch to " + cfg + ": ";
  std::string text;
  if (!read_all_stdin(text))
    return fail("cannot read the patch from standard input: " + error_text(errno));
  Json patch;
  std::string why;
  if (!parse_merge_patch(text, patch, why)) return usage_error("apply", why);
  Entries before;
  int reason;
  int rc = read_entries(opts, cfg, before, reason);
  if (rc != 0) return fail(exit_status(reason), head + explain_failure(opts, rc, reason, cfg, {}));
  std::vector<Change> changes;
  std::string err;
  if (!merge_patch_changes(patch.get(), before, changes, err)) return usage_error("apply", err);
  return run_changes(opts, cfg, changes, head, &before);
}

int cmd_delete(const Options &opts, const Args &a) {
  std::string cfg, head;
  std::vector<Change> changes;
  if (int status = edit_line_changes("delete", "delete", opts, a, cfg, changes, head))
    return status;
  return run_changes(opts, cfg, changes, head, nullptr);
}

int cmd_add(const Options &opts, const Args &a) {
  std::string cfg, head;
  std::vector<Change> changes;
  if (int status = edit_line_changes("add", "add", opts, a, cfg, changes, head)) return status;
  // The occurrences there now: the new one comes after them.
  Entries before;
  int reason;
  int rc = read_entries(opts, cfg, before, reason);
  if (rc != 0) return fail(exit_status(reason), head + explain_failure(opts, rc, reason, cfg, {}));
  unsigned count = 0;
  for (const Entry &e : before)
    if (e.group == a[1]) count = std::max(count, e.group_nth);
  if (int status = run_changes(opts, cfg, changes, head, &before)) return status;
  if (!opts.dry_run) emit(std::to_string(count + 1) + "\n");
  return kOk;
}

int cmd_move(const Options &opts, const Args &a) {
  std::string cfg, head;
  std::vector<Change> changes;
  if (int status = edit_line_changes("move", "move", opts, a, cfg, changes, head)) return status;
  return run_changes(opts, cfg, changes, head, nullptr);
}

int cmd_create(const Options &opts, const Args &a) {
  if (a.size() != 2) return usage_error("create", "expects CFG ROOT-ELEMENT");
  const std::string &cfg = a[0], &root = a[1];
  const std::string head = "cannot create " + cfg + ": ";
  if (!library_accepts_name(root))
    return fail(head + "\"" + root + "\" is not an XML element name");
  const std::string doc = "<?xml version=\"1.0\"?>\n<" + root + "/>\n";
  int rc = kd_writecfg(cfg.c_str(), doc.data(), doc.size(), KD_WRITE_EXCL);
  if (rc == 0) return kOk;
  const int reason = kd_last_error();
  if (reason == KD_EEXIST) return fail(head + config_path(cfg) + " exists already");
  if (rc < -1)
    return fail(exit_status(reason), head + explain_store_failure(opts, rc, cfg, nullptr, nullptr));
  return fail(exit_status(reason), head + reason_words(reason));
}

int cmd_remove(const Options &opts, const Args &a) {
  if (a.size() != 1) return usage_error("remove", "expects CFG");
  const std::string &cfg = a[0];
  const std::string head = "cannot remove " + cfg + ": ";
  int rc = kd_removecfg(cfg.c_str());
  if (rc == 0) return kOk;
  const int reason = kd_last_error();
  if (reason == KD_ENOFILE)
    return fail(kNotFound, head + "no such configuration file " + config_path(cfg));
  if (rc < -1)
    return fail(exit_status(reason), head + explain_store_failure(opts, rc, cfg, nullptr, nullptr));
  return fail(exit_status(reason), head + reason_words(reason));
}

}  // namespace

int edit_line_changes(const std::string &command, const std::string &verb, const Options &opts,
                      const Args &a, std::string &cfg, std::vector<Change> &changes,
                      std::string &head) {
  changes.clear();
  std::string err;
  Change c;
  if (verb == "set") {
    if (a.size() != 4)
      return usage_error(command, "expects CFG GROUP KEY VALUE (or - for standard input)");
    if (!parse_position_name(a[1], c.group, c.group_nth, err) ||
        !parse_position_name(a[2], c.key, c.key_nth, err))
      return usage_error(command, err);
    if (opts.append) {
      if (a[2].find('[') != std::string::npos)
        return usage_error(command,
                           "\"" + a[2] + "\": --append adds a new KEY; give the name alone");
      c.key_nth = KD_NTH_NEW;
    }
    if (int status = value_argument(a[3], what_of(a[0], a[1], a[2]), c.value)) return status;
    c.create = opts.create;
    head = "cannot write " + what_of(a[0], a[1], a[2]) + ": ";
    changes.push_back(std::move(c));
  } else if (verb == "delete") {
    if (a.size() != 2 && a.size() != 3) return usage_error(command, "expects CFG GROUP [KEY]");
    c.remove = true;
    if (!parse_position_name(a[1], c.group, c.group_nth, err)) return usage_error(command, err);
    c.has_key = a.size() == 3;
    if (c.has_key && !parse_position_name(a[2], c.key, c.key_nth, err))
      return usage_error(command, err);
    head = "cannot delete " +
           (c.has_key ? "key " + what_of(a[0], a[1], a[2]) : "group " + a[1] + " of " + a[0]) +
           ": ";
    changes.push_back(std::move(c));
  } else if (verb == "add") {
    if (a.size() < 2 || a.size() % 2 != 0)
      return usage_error(command, "expects CFG GROUP [KEY VALUE]...");
    const std::string &group = a[1];
    if (group.find('[') != std::string::npos)
      return usage_error(command,
                         "\"" + group + "\": add makes a new occurrence; give the name alone");
    head = "cannot add a group " + group + " to " + a[0] + ": ";
    std::map<std::string, bool> seen;  // keys given so far: a repeated one is a list
    for (std::size_t i = 2; i < a.size(); i += 2) {
      Change k;
      k.create = true;
      k.group = group;
      k.group_nth = changes.empty() ? KD_NTH_NEW : KD_NTH_LAST;
      k.key = a[i];
      k.key_nth = seen[k.key] ? KD_NTH_NEW : 1;
      seen[k.key] = true;
      k.origin = k.key + ": ";
      if (int status = value_argument(a[i + 1], what_of(a[0], group, k.key), k.value))
        return status;
      changes.push_back(std::move(k));
    }
    if (changes.empty()) {
      // An empty group: made with a key that goes again at once.
      c.create = true;
      c.group = group;
      c.group_nth = KD_NTH_NEW;
      c.key = "key";
      changes.push_back(c);
      c.remove = true;
      c.group_nth = KD_NTH_LAST;
      changes.push_back(c);
    }
  } else if (verb == "move") {
    if (a.size() != 3) return usage_error(command, "expects CFG GROUP[N] M");
    c.move = true;
    c.has_key = false;
    std::string name;
    if (!parse_position_name(a[1], c.group, c.group_nth, err)) return usage_error(command, err);
    if (!parse_position_name(c.group + "[" + a[2] + "]", name, c.to_nth, err))
      return usage_error(command,
                         "\"" + a[2] + "\": the new position is N from 1, or -1 for the last");
    head = "cannot move group " + a[1] + " of " + a[0] + ": ";
    changes.push_back(std::move(c));
  } else {
    return usage_error(command, "expects set, delete, add or move, not \"" + verb + "\"");
  }
  cfg = a[0];
  return kOk;
}

int apply_merge_patch(const Options &opts, const std::string &cfg) {
  return cmd_apply_json(opts, cfg);
}

const Command &delete_command() {
  static const Command c = {
      "delete",
      "CFG GROUP [KEY]",
      "delete a key or a whole group and sign the file again",
      "Removes element KEY of element GROUP of configuration file CFG, or the\n"
      "whole GROUP with every key in it when KEY is not given, saves the file and\n"
      "signs it again.  GROUP and KEY name the first element of their names;\n"
      "GROUP[N] or KEY[N] the Nth, as `kdconf show` prints them, and NAME[-1] the\n"
      "last.  They must exist.  A file that no longer matches its signature is\n"
      "not changed.\n"  // then --wait
      KDCONF_EDIT_WAIT_HELP
      "\n"
      "  --dry-run  print what would change (-GROUP.KEY='old'), write nothing\n",
      cmd_delete,
      kDryRunOption | kIfMd2Option};
  return c;
}

const Command &add_command() {
  static const Command c = {
      "add",
      "CFG GROUP [KEY VALUE]...",
      "append a new occurrence of a group and print its position",
      "Appends a new element GROUP to configuration file CFG, after the last GROUP\n"
      "(at the end of the root element when there is none), holding the keys\n"
      "given in order (a KEY given twice is a list: both values are kept), saves\n"
      "the file and signs it again; then prints the new group's position, the N\n"
      "of GROUP[N] in `kdconf show` (unless another writer added one meanwhile).\n"
      "Without keys the group is empty.  A VALUE of - is standard input.  Values\n"
      "are stored as written.  Example:\n\n"
      "  kdconf add firewall.xml rule port 443 proto tcp\n\n"  // then --wait
      KDCONF_EDIT_WAIT_HELP
      "\n"
      "  --dry-run  print what would change (+GROUP[N].KEY='new'), write nothing\n",
      cmd_add,
      kDryRunOption | kIfMd2Option};
  return c;
}

const Command &move_command() {
  static const Command c = {
      "move",
      "CFG GROUP[N] M",
      "move an occurrence of a group to another position",
      "Moves occurrence N of group GROUP of configuration file CFG (GROUP alone:\n"
      "the first; GROUP[-1]: the last) so that it becomes occurrence M of its\n"
      "name (-1: the last), saves the file and signs it again.  Moved later, it\n"
      "goes after the occurrence now at M; moved earlier, before it.  Other\n"
      "elements and comments stay where they are.  To insert a group at a\n"
      "position, add it and move it: kdconf add CFG rule port 22 && kdconf move\n"
      "CFG 'rule[-1]' 1.\n"  // then --wait
      KDCONF_EDIT_WAIT_HELP
      "\n"
      "  --dry-run  print the lines whose values change position (-old, +new),\n"
      "             write nothing\n",
      cmd_move,
      kDryRunOption | kIfMd2Option};
  return c;
}

const Command &create_command() {
  static const Command c = {
      "create", "CFG ROOT-ELEMENT", "create an empty signed configuration file",
      "Creates configuration file CFG holding only an empty root element named\n"
      "ROOT-ELEMENT, and signs it; missing directories below the root are made.\n"
      "Fails when CFG exists.  Add groups and keys with `kdconf set --create`.\n"  // then --wait
      KDCONF_EDIT_WAIT_HELP,
      cmd_create};
  return c;
}

const Command &remove_command() {
  static const Command c = {
      "remove", "CFG", "remove a configuration file and its signature",
      "Removes configuration file CFG, its signature and any pending signature,\n"
      "under the file's exclusive lock.  The file need not match its signature.\n"  // then --wait
      KDCONF_EDIT_WAIT_HELP,
      cmd_remove};
  return c;
}

}  // namespace kdtool
