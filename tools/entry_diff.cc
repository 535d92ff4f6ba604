/*
 * Turns an XML configuration document into a flat list of group and key entries, and compares two
 * such lists. Parsing walks two levels of elements below the root and numbers repeated names as it
 * goes. These numbers, with the names, form the identity by which the comparison matches entries,
 * so values play no part in matching. The changes found are pointers into the compared lists,
 * which the text functions then turn into signed lines.
 */
#include "entry_diff.h"

#include <climits>
#include <map>
#include <tuple>

#include "kdconf.h"
#include "kdconf_elements.h"
#include "kdconf_limits.h"
#include "kdconf_text.h"
#include "line_quote.h"

namespace kdtool {

namespace {

// Sole owner of a parsed tree, which may be null after a failed parse. Nodes reached through get()
// die with it, and a copy would free the tree twice.
class Document {
 public:
  explicit Document(xmlDocPtr doc) : doc_(doc) {}
  ~Document() {
    if (doc_) xmlFreeDoc(doc_);
  }
  Document(const Document &) = delete;
  Document &operator=(const Document &) = delete;
  xmlDocPtr get() const { return doc_; }

 private:
  xmlDocPtr doc_;
};

void discard(void *, const char *, ...) {}
void discard_structured(void *, xmlErrorPtr) {}

// libxml2's error output held back for a scope.
class QuietXml {
 public:
  // The current handlers are saved in the initializers, before the body replaces them. Both kinds
  // are replaced because libxml2 reports to the structured handler when one is set and to the
  // generic one otherwise.
  QuietXml()
      : generic_(xmlGenericError),
        generic_ctx_(xmlGenericErrorContext),
        structured_(xmlStructuredError),
        structured_ctx_(xmlStructuredErrorContext) {
    xmlSetGenericErrorFunc(nullptr, discard);
    xmlSetStructuredErrorFunc(nullptr, discard_structured);
  }
  ~QuietXml() {
    xmlSetGenericErrorFunc(generic_ctx_, generic_);
    xmlSetStructuredErrorFunc(structured_ctx_, structured_);
  }
  QuietXml(const QuietXml &) = delete;
  QuietXml &operator=(const QuietXml &) = delete;

 private:
  xmlGenericErrorFunc generic_;
  void *generic_ctx_;
  xmlStructuredErrorFunc structured_;
  void *structured_ctx_;
};

using Identity = std::tuple<std::string, unsigned, bool, std::string, unsigned>;
// A group without keys differs here from the same group with a key, so adding its first key gives
// `-g` and then `+g.k='v'`.
Identity identity(const Entry &e) {
  return Identity(e.group, e.group_nth, e.has_key, e.key, e.key_nth);
}

}  // namespace

// When the expansion bound is passed, `out` still holds the entries read up to that point, so use
// it only on true.
bool document_entries(const char *bytes, std::size_t len, Entries &out, std::string &why) {
  out.clear();
  // xmlReadMemory takes the length as an int, so a larger one must be refused before the cast.
  if (len > static_cast<std::size_t>(INT_MAX)) {
    why = "the document is too large";
    return false;
  }
  // The lambda limits the silence to the parse: the previous error handlers are back before the
  // tree is walked.
  Document doc([&] {
    QuietXml quiet;
    return xmlReadMemory(bytes, static_cast<int>(len), "document.xml", nullptr, XML_PARSE_NONET);
  }());
  xmlNodePtr root = doc.get() ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!doc.get()) {
    why = "it is not well-formed XML";
    return false;
  }
  if (!root) {
    why = "it has no root element";
    return false;
  }
  // One bound for the whole document, as the library reads its entries.
  const std::size_t limit = kdconf::expansion_limit(len);
  // Declared outside both loops so that what one value uses counts against the values after it.
  std::size_t spent = 0;
  NameCounter groups;
  for (xmlNodePtr g = root->children; g; g = g->next) {
    if (g->type != XML_ELEMENT_NODE) continue;
    Entry base;
    base.group = kdconf::written_name(g);
    base.group_nth = groups.next(base.group);
    // Starts anew for each group element: a `port` in the second `rule` is `rule[2].port`, not
    // `rule[2].port[2]`.
    NameCounter keys;
    bool any_key = false;
    for (xmlNodePtr k = g->children; k; k = k->next) {
      if (k->type != XML_ELEMENT_NODE) continue;
      Entry e = base;
      e.key = kdconf::written_name(k);
      e.key_nth = keys.next(e.key);
      bool any = false;
      if (!kdconf::append_expanded_text(doc.get(), k->children, limit, 0, e.value, spent, any)) {
        why = "the text of " + entry_name(e) + " passes the bound of expanded entity references";
        return false;
      }
      out.push_back(std::move(e));
      any_key = true;
    }
    if (!any_key) {
      base.has_key = false;
      base.key_nth = 0;
      out.push_back(std::move(base));
    }
  }
  return true;
}

std::string entry_name(const Entry &e) {
  std::string s = e.group;
  if (e.group_nth > 1) s += "[" + std::to_string(e.group_nth) + "]";
  if (!e.has_key) return s;
  s += "." + e.key;
  if (e.key_nth > 1) s += "[" + std::to_string(e.key_nth) + "]";
  return s;
}

bool parse_position_name(const std::string &arg, std::string &name, unsigned &nth,
                         std::string &err) {
  const std::size_t open = arg.find('[');
  if (open == std::string::npos) {
    name = arg;
    nth = 1;
    return true;
  }
  // With "rule[2]", `open` is 4 and the size 7, so one character, "2", is taken. The length cannot
  // underflow, since a closing bracket at the end lies after `open`.
  const std::string inside =
      arg.back() == ']' ? arg.substr(open + 1, arg.size() - open - 2) : std::string();
  name = arg.substr(0, open);
  if (inside == "-1") {
    nth = KD_NTH_LAST;
    return true;
  }
  // Nine digits at most keep std::stoul from throwing and the result within a 32-bit unsigned.
  // Barring a leading zero refuses both "0" and "02".
  bool digits = !inside.empty() && inside.size() <= 9 && inside[0] != '0';
  for (char ch : inside) digits = digits && ch >= '0' && ch <= '9';
  if (name.empty() || !digits) {
    err = "\"" + arg + "\": a position is NAME[N] with N from 1, or NAME[-1] for the last";
    return false;
  }
  nth = static_cast<unsigned>(std::stoul(inside));
  return true;
}

std::string position_name(const std::string &name, unsigned nth) {
  if (nth == KD_NTH_LAST) return name + "[-1]";
  if (nth == 1) return name;
  return name + "[" + std::to_string(nth) + "]";
}

std::string entry_line(char sign, const Entry &e) {
  std::string line(1, sign);
  line += entry_name(e);
  if (e.has_key) line += "=" + line_quoted(e.value, LineForm::single);
  return line;
}

// Both lists must outlive the result unchanged. Matching is by position, so dropping the first of
// `port=1`, `port=2` shows as `port` changed from 1 to 2 and `port[2]` removed. Entries that
// merely changed places give no lines.
std::vector<EntryChange> diff_entries(const Entries &old, const Entries &now) {
  std::map<Identity, std::size_t> in_now;
  for (std::size_t i = 0; i < now.size(); ++i) in_now.emplace(identity(now[i]), i);
  std::map<Identity, std::size_t> in_old;
  for (std::size_t i = 0; i < old.size(); ++i) in_old.emplace(identity(old[i]), i);

  std::vector<EntryChange> changes;
  std::size_t next_new = 0;  // entries of `now` before this one are placed
  // `next_new` only moves forward, so no new entry is placed twice. For old a, b, c and new a, x,
  // c, b gives `-b`, then reaching c at index 2 places `+x`.
  auto place_new_until = [&](std::size_t end) {
    for (; next_new < end; ++next_new)
      if (!in_old.count(identity(now[next_new]))) changes.push_back({'+', &now[next_new]});
  };
  for (const Entry &o : old) {
    auto it = in_now.find(identity(o));
    if (it == in_now.end()) {
      changes.push_back({'-', &o});
      continue;
    }
    if (it->second >= next_new) place_new_until(it->second);
    const Entry &n = now[it->second];
    if (n.value != o.value) {
      changes.push_back({'-', &o});
      changes.push_back({'+', &n});
    }
  }
  // Places the new entries after the last matched one, or the whole list when `old` is empty.
  place_new_until(now.size());
  return changes;
}

std::string diff_text(const Entries &old, const Entries &now) {
  std::string text;
  for (const EntryChange &c : diff_entries(old, now)) text += entry_line(c.sign, *c.entry) + "\n";
  return text;
}

}  // namespace kdtool
