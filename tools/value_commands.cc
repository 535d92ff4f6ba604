// The value commands: get, set, show and apply.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "edit_commands.h"
#include "entry_diff.h"
#include "json.h"
#include "kdconf.h"
#include "kdconf_limits.h"

namespace kdtool {

namespace {

// Parses the GROUP[N] and KEY[N] arguments of `command`; kOk, or the
// usage error.
int positions(const std::string &command, const std::string &group_arg, const std::string &key_arg,
              Change &c) {
  std::string err;
  // The key is parsed only once the group has parsed, so `err` describes the first bad argument.
  // On failure `c` may be partly filled and must not be used.
  if (!parse_position_name(group_arg, c.group, c.group_nth, err) ||
      !parse_position_name(key_arg, c.key, c.key_nth, err))
    return usage_error(command, err);
  return kOk;
}

// Splits the two names into name and position, asks the library for that one value, then prints it
// bare or as JSON. The error texts quote the arguments as typed, position included, while the
// lookup uses the split form in `c`.
int cmd_get(const Options &opts, const Args &a) {
  if (a.size() != 3) return usage_error("get", "expects CFG GROUP KEY");
  const std::string &cfg = a[0];
  Change c;
  if (int status = positions("get", a[1], a[2], c)) return status;
  char *data = nullptr;
  size_t len = 0;
  // On success the library hands over an allocated buffer, which this function must free, and its
  // length.
  int rc = kd_getcfg_at(cfg.c_str(), c.group.c_str(), c.group_nth, c.key.c_str(), c.key_nth, &data,
                        &len);
  if (rc != 0) {
    // The reason is fetched straight after the failed call, since it is state kept by the library
    // and not part of `rc`.
    const int reason = kd_last_error();
    const int status = exit_status(reason);
    std::string why;
    // A library reason is trusted for these texts only when `rc` is -1; every other result goes to
    // explain_store_failure, which also gets `rc` itself.
    if (rc == -1 && reason == KD_ENOGROUP)
      why = "no group \"" + a[1] + "\" in " + cfg;
    else if (rc == -1 && reason == KD_ENOKEY)
      why = "no key \"" + a[2] + "\" in group \"" + a[1] + "\" of " + cfg;
    else if (rc == -1 && reason == KD_EVALUE)
      why = "its values expand entity references beyond the bound of one read";
    else
      why = explain_store_failure(opts, rc, cfg, nullptr, nullptr, false);
    return fail(status, "cannot read " + what_of(cfg, a[1], a[2]) + ": " + why);
  }
  // Copied by length and not as a C string, so a zero byte would not cut the value short.
  std::string value(data, len);
  std::free(data);
  if (opts.json) {
    JsonWriter j;
    j.begin_object();
    // The names go out without their position: `rule[2]` and `port` give {"rule": {"port": "22"}}.
    j.key(c.group);
    j.begin_object();
    j.key(c.key);
    j.string(value);
    j.end_object();
    j.end_object();
    return emit_json(j, what_of(cfg, a[1], a[2])) ? kOk : kFailed;
  }
  // The line feed is added even when the value ends in one, so a reader that strips exactly one
  // gets the value back unchanged.
  emit(value + "\n");
  return kOk;
}

// edit_line_changes turns the arguments into the file name, the change and the start of the error
// text. Its success must leave at least one change, because the first is used without a check.
int cmd_set(const Options &opts, const Args &a) {
  std::string cfg, head;
  std::vector<Change> changes;
  if (int status = edit_line_changes("set", "set", opts, a, cfg, changes, head)) return status;
  return set_by_edit(opts, cfg, changes[0], head);
}

// Reads the entries of the file, or of one group name, narrows them to one occurrence if a
// position was given, and prints them. The library is asked by name alone; the position is applied
// here afterwards.
int cmd_show(const Options &opts, const Args &a) {
  if (a.size() != 1 && a.size() != 2) return usage_error("show", "expects CFG [GROUP]");
  const std::string &cfg = a[0];
  const std::string *only_group = a.size() == 2 ? &a[1] : nullptr;
  std::string group_name;
  unsigned group_nth = 0;  // 0: every occurrence
  if (only_group) {
    std::string err;
    if (!parse_position_name(*only_group, group_name, group_nth, err))
      return usage_error("show", err);
    // A name without brackets means every group of that name here, unlike in get, so the position
    // the parser filled in is dropped. `rule` shows all of them, `rule[2]` the second, `rule[-1]`
    // the last.
    if (only_group->find('[') == std::string::npos) group_nth = 0;
  }
  // One guarded read of the library: the file's lock, its check and every
  // value, bounded as every read is.
  Entries entries;
  int reason = KD_OK;
  int rc = read_entries(opts, cfg, entries, reason, only_group ? group_name.c_str() : nullptr);
  // Running out of memory comes back as an errno value and not as a library reason, so it is told
  // apart before `reason` is used.
  if (rc == ENOMEM) return fail("cannot show " + cfg + ": " + error_text(ENOMEM));
  if (rc != 0) {
    std::string why = explain_store_failure(opts, rc, cfg, nullptr, nullptr, false);
    if (rc == -1 && reason == KD_EVALUE)
      why = "its values expand entity references beyond the bound of one read";
    return fail(exit_status(reason), "cannot show " + cfg + ": " + why);
  }
  if (group_nth != 0) {
    // One occurrence: the one asked for, or the last.
    unsigned last = 0;
    // The highest position among the entries is the last occurrence: with entries of rule 1, 2 and
    // 3, `rule[-1]` gives `want` 3. With no entries it stays 0 and the list remains empty.
    for (const Entry &e : entries) last = std::max(last, e.group_nth);
    const unsigned want = group_nth == KD_NTH_LAST ? last : group_nth;
    Entries only;
    // Not const, because matching entries are moved out; `entries` is replaced by the selection
    // right after the loop.
    for (Entry &e : entries) {
      if (e.group_nth != want) continue;
      // In JSON the occurrence stands alone, as the one group of its name.
      if (opts.json) e.group_nth = 1;
      only.push_back(std::move(e));
    }
    entries.swap(only);
  }
  // Nothing left is an error only when a group was asked for, which covers both an unknown name
  // and a position past the last. A whole file without entries shows as empty output and succeeds.
  if (only_group && entries.empty())
    return fail(kNotFound, "cannot show group " + *only_group + " of " + cfg + ": no group \"" +
                               *only_group + "\" in " + cfg);
  if (opts.arrays && !opts.json) return usage_error("show", "--arrays goes with --json");
  if (opts.json) return emit_json(entries_json(entries, opts.arrays).get(), cfg) ? kOk : kFailed;
  // A group without keys has no line.
  std::string text;
  // An entry without a key still counted as found in the test above, so showing an existing empty
  // group succeeds and prints nothing.
  for (const Entry &e : entries) {
    if (e.has_key) text += entry_name(e) + "=" + line_quoted(e.value, LineForm::single) + "\n";
  }
  emit(text);
  return kOk;
}

// ---- apply -------------------------------------------------------------------

struct Edit {
  // Position in the input, counted from 1, kept so that a later error can name the line.
  long line;
  std::string group, key, value;
};

// Only space and tab separate fields; any other control character stays part of the name or value
// it stands in.
bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// One line of apply's input: GROUP KEY VALUE, separated by blanks; the value
// is the rest of the line after the blanks that follow KEY, kept as it is.
// Returns false for a line to skip (blank or comment); sets `err` for a line
// that is malformed.
bool parse_edit_line(std::string text, long line, Edit &edit, std::string &err) {
  // One carriage return at most is dropped, so a value ending in two keeps the first. `text` is
  // taken by value to allow this trimming.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::size_t p = 0;
  // Both lambdas advance the same cursor `p`, so the order of the calls below is the grammar of
  // the line.
  auto skip_blanks = [&] {
    while (p < text.size() && is_blank(text[p])) ++p;
  };
  // Gives an empty string when the cursor is already at the end, which is how a missing KEY shows
  // up below.
  auto token = [&] {
    std::size_t start = p;
    while (p < text.size() && !is_blank(text[p])) ++p;
    return text.substr(start, p - start);
  };
  skip_blanks();
  // `#` starts a comment only as the first non-blank character: in `log #x 1` the key is `#x`.
  if (p == text.size() || text[p] == '#') return false;
  edit.line = line;
  edit.group = token();
  skip_blanks();
  edit.key = token();
  if (edit.key.empty()) {
    err = "line " + std::to_string(line) + ": expected GROUP KEY VALUE";
    return false;
  }
  if (p < text.size()) ++p;  // the blank that ends KEY
  skip_blanks();
  // For `log level  debug` KEY ends at offset 9, the blanks at 9 and 10 are passed, and the value
  // starts at 11. With nothing after KEY, `p` equals the size and substr yields the empty value.
  edit.value = text.substr(p);
  return true;
}

// Collects the edits in input order, which run_changes later receives unchanged. On failure
// `edits` may hold the lines before the bad one, so the caller must look at the status first.
int read_edits(std::vector<Edit> &edits) {
  char *line = nullptr;
  std::size_t cap = 0;
  long number = 0;
  ssize_t n;
  int status = kOk;
  // getline reuses and grows one buffer, freed once after the loop; errors therefore break out and
  // do not return from inside. It gives -1 for both end of input and a read error.
  while ((n = getline(&line, &cap, stdin)) >= 0) {
    // Skipped lines count too, so the number matches what an editor shows.
    ++number;
    std::string text(line, static_cast<std::size_t>(n));
    // The last line may come without a line feed, hence the test.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.find('\0') != std::string::npos) {
      status = usage_error("apply", "line " + std::to_string(number) + ": contains a zero byte");
      break;
    }
    Edit e;
    std::string err;
    // False means either a line to skip or a malformed one; only a filled `err` tells them apart.
    if (parse_edit_line(text, number, e, err)) {
      edits.push_back(std::move(e));
    } else if (!err.empty()) {
      status = usage_error("apply", err);
      break;
    }
  }
  // Separates a read error from plain end of input, and leaves an earlier usage error in place.
  if (status == kOk && std::ferror(stdin))
    status = fail("cannot read the edits from standard input: " + error_text(errno));
  std::free(line);
  return status;
}

int cmd_apply(const Options &opts, const Args &a) {
  if (a.size() != 1) return usage_error("apply", "expects CFG (edits come on standard input)");
  const std::string &cfg = a[0];
  // The JSON form has its own reader for standard input, so this branch must come before
  // read_edits consumes it.
  if (opts.json) return apply_merge_patch(opts, cfg);
  std::vector<Edit> edits;
  if (int status = read_edits(edits)) return status;
  // Input of only blank lines and comments succeeds without looking at the configuration file,
  // even if it does not exist.
  if (edits.empty()) return kOk;
  std::vector<Change> changes;
  // All names are parsed before the file is touched, so a bad position in the last edit stops the
  // whole batch.
  for (const Edit &e : edits) {
    Change c;
    c.origin = "line " + std::to_string(e.line) + ": ";
    std::string err;
    if (!parse_position_name(e.group, c.group, c.group_nth, err) ||
        !parse_position_name(e.key, c.key, c.key_nth, err))
      return usage_error("apply", c.origin + err);
    c.value = e.value;
    changes.push_back(std::move(c));
  }
  const std::string head = "cannot apply the edits to " + cfg + ": ";
  struct stat st;
  // Only a missing file is reported here, with the not-found status; other stat failures, and
  // every dry run, go on to run_changes.
  if (!opts.dry_run && stat(config_path(cfg).c_str(), &st) != 0 && errno == ENOENT)
    return fail(kNotFound, head + "no such configuration file " + config_path(cfg));
  return run_changes(opts, cfg, changes, head, nullptr);
}

}  // namespace

// The function-local static is built on the first call, so the returned reference stays valid
// until the program ends. The help text and the option mask are separate: a new option needs an
// entry in both.
const Command &get_command() {
  static const Command c = {
      "get",
      "CFG GROUP KEY",
      "print one value of a configuration file",
      "Prints the text of element KEY in element GROUP of configuration file CFG\n"
      "(a name relative to the root, such as network/vlan.xml), followed by a line\n"
      "feed.  GROUP and KEY are the first elements of their names; GROUP[N] and\n"
      "KEY[N] the Nth, as `kdconf show` prints them, and NAME[-1] the last.  The\n"
      "file is read under its lock, and only while it matches its signature.\n" KDCONF_WAIT_HELP
      "\n"
      "  --json   print {\"GROUP\": {\"KEY\": \"VALUE\"}} instead\n",
      cmd_get,
      kJsonOption};
  return c;
}

// KDCONF_WAIT_HELP is joined to the text as an adjacent literal, so it must remain a string
// literal.
const Command &set_command() {
  static const Command c = {
      "set",
      "CFG GROUP KEY VALUE|-",
      "change one value and sign the file again",
      "Sets the text of element KEY in element GROUP of configuration file CFG to\n"
      "VALUE, saves the file and signs it again.  With - as VALUE the value is\n"
      "standard input, every byte as read (line feeds included); to store a lone\n"
      "-, give it on standard input.  A VALUE that begins with - follows --:\n"
      "kdconf set CFG GROUP KEY -- -5.  GROUP and KEY may carry positions as for\n"
      "get (rule[2], port[-1]); they must exist unless --create is given.  A file\n"
      "that no longer matches its signature is not changed, and a KEY that holds\n"
      "elements is never replaced (delete it first).  VALUE is stored as written\n"
      "(an & is an &, not the start of an XML reference).  " KDCONF_WAIT_HELP
      "\n"
      "  --create   a missing GROUP (the last group of the file) or KEY (the last\n"
      "             key of its group) is created\n"
      "  --append   KEY is a list: a new KEY is added after the last of its name\n"
      "             in GROUP (at the end of GROUP when there is none)\n"
      "  --dry-run  print what would change (-GROUP.KEY='old', +GROUP.KEY='new'),\n"
      "             write nothing\n",
      cmd_set,
      kCreateOption | kDryRunOption | kAppendOption | kIfMd2Option};
  return c;
}

// The quoting and the positions described here come from line_quoted and entry_name as cmd_show
// uses them; a change there needs this text changed too.
const Command &show_command() {
  static const Command c = {
      "show",
      "CFG [GROUP]",
      "print every value of a configuration file",
      "Prints every group, key and value of configuration file CFG (or of its\n"
      "groups named GROUP, or of GROUP[N] alone), one per line as\n"
      "GROUP.KEY='VALUE', in document order,\n"
      "quoted for the shell: a ' in a value is written '\\'', and a value that\n"
      "holds a line feed or another control character is written $'...'.  Every\n"
      "element below the root element and below its groups is\n"
      "shown; a name that occurs again under the same parent is followed by its\n"
      "position from the second on: rule[2].port='22', system.dns[2]='192.0.2.2'.\n"
      "The file is read in one guarded read, under its lock and only while it\n"
      "matches its signature, and its values are bounded as for get.  " KDCONF_WAIT_HELP
      "\n"
      "  --json   print {\"GROUP\": {\"KEY\": \"VALUE\", ...}, ...} instead; a repeated\n"
      "           name holds an array of its elements: \"rule\": [{...}, {...}]\n"
      "  --arrays   with --json, every name holds an array, however often it\n"
      "             occurs: one shape for every file\n",
      cmd_show,
      kJsonOption | kArraysOption};
  return c;
}

// The text describes two input forms, chosen in cmd_apply by --json. The rules for the line form
// are those of parse_edit_line, including the empty value and the dropped carriage return.
const Command &apply_command() {
  static const Command c = {
      "apply",
      "CFG",
      "apply a batch of edits read from standard input",
      "Reads edits from standard input and applies them to configuration file CFG\n"
      "in one pass: one parse, one save, one signing.  If any edit cannot be\n"
      "applied (no such group or key), none is saved.  GROUP and KEY take\n"
      "positions as for get (rule[2], port[-1]).  " KDCONF_WAIT_HELP
      "\n"
      "Input: one edit per line, GROUP KEY VALUE, separated by spaces or tabs.\n"
      "VALUE is the rest of the line after the blanks that follow KEY, spaces and\n"
      "trailing blanks included; a line with only GROUP KEY sets an empty value.\n"
      "Blank lines and lines starting with # are skipped; a carriage return before\n"
      "the line feed is dropped.  A value cannot hold a line feed or begin with a\n"
      "blank (use kdconf set CFG GROUP KEY - for that).  Values are stored as\n"
      "written, as with `kdconf set`.  Later edits of the same key win.  Example:\n\n"
      "  printf 'system location Rack 7, Hall C\\nlog level debug\\n' |\n"
      "      kdconf apply system.xml\n\n"
      "  --json     read a JSON merge patch (RFC 7396) over the form `kdconf show\n"
      "             --json` prints instead: a string sets a key (a missing group\n"
      "             or key is created), null deletes a key or a group (every\n"
      "             occurrence; a missing one is no error), an object merges into\n"
      "             a group.  An array replaces a list, as RFC 7396 replaces\n"
      "             arrays: occurrence N becomes element N (a group exactly the\n"
      "             object), more are added at the end, fewer remove the last.\n"
      "             Every change is made in one edit, all or nothing, and a patch\n"
      "             that changes nothing writes nothing: kdconf show --json CFG |\n"
      "             kdconf apply --json CFG leaves CFG as it is.  A patch nested\n"
      "             deeper than that form (4 levels) is refused.\n"
      "  --dry-run  print what would change (-GROUP.KEY='old', +GROUP.KEY='new'),\n"
      "             write nothing\n",
      cmd_apply,
      kJsonOption | kDryRunOption | kIfMd2Option | kConfirmOption};
  return c;
}

}  // namespace kdtool
