// The entries of a configuration document, collected from its parsed tree.
#include "store/entries.h"

#include <cstring>
#include <unordered_map>

#include "foundation/owners.h"
#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "shared/kdconf_elements.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

// Gives an offset, not a pointer, because the buffer may move as it grows. On an empty buffer "ab"
// is stored at 0 and fills three bytes with its zero, so the next text starts at 3.
std::size_t EntryList::add_text(const char *bytes, std::size_t len) {
  const std::size_t offset = text_.size();
  text_.append(bytes, len);
  text_.push_back('\0');
  return offset;
}

namespace {

// Counts the elements of each name met under one parent.
class NameCounter {
 public:
  // A name not yet met starts from a zero count, so its first element gets 1.
  unsigned int next(const std::string &name) { return ++counts_[name]; }
  void clear() { counts_.clear(); }

 private:
  std::unordered_map<std::string, unsigned int> counts_;
};

// The entries of the groups of `root` (its element children, by the name
// as written), into `out`.
bool collect_groups(xmlDocPtr doc, xmlNodePtr root, const char *group, std::size_t limit,
                    EntryList &out) {
  // Runs on across keys and groups without a reset, which makes `limit` a bound on the whole
  // collection.
  std::size_t spent = 0;  // text and expanded references of every value
  NameCounter groups, keys;
  std::string name;
  for (xmlNodePtr g = root->children; g; g = g->next) {
    if (g->type != XML_ELEMENT_NODE) continue;
    name = written_name(g);
    if (group && name != group) continue;
    EntryList::Entry e{};
    e.group = out.add_text(name.data(), name.size());
    e.group_nth = groups.next(name);
    // Key positions restart under each group, while `groups` keeps counting through the document.
    keys.clear();
    bool any_key = false;
    for (xmlNodePtr k = g->children; k; k = k->next) {
      if (k->type != XML_ELEMENT_NODE) continue;
      any_key = true;
      name = written_name(k);
      e.key = out.add_text(name.data(), name.size());
      e.key_nth = keys.next(name);
      // The value is appended straight to the shared buffer, so the key's name must be stored
      // before the start is taken here.
      std::string &text = out.text();
      e.value = text.size();
      bool any = false;
      if (!append_list_text(doc, k->children, limit, spent, text, any)) return false;
      e.value_len = text.size() - e.value;
      text.push_back('\0');
      // `e` is reused for the next key: its group fields stay, its key and value fields are
      // overwritten.
      out.add(e);
    }
    if (!any_key) {
      e.key = e.value = EntryList::kNone;
      e.value_len = 0;
      e.key_nth = 0;
      out.add(e);
    }
  }
  return true;
}

}  // namespace

int collect_entries(const char *path, const std::string &bytes, const char *group, EntryList &out,
                    const char *label) {
  // Emptied before parsing, so the early failures below also leave nothing of a former listing.
  out.clear();
  XmlDoc doc(xml_doc_from_bytes(bytes.data(), bytes.size(), path));
  if (!doc) {
    note_reason(KD_EPARSE);
    kdconf_err("%s: xml_get_doc failed\n", label);
    return -1;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc.get());
  if (!root) {
    note_reason(KD_EPARSE);
    kdconf_err("%s: xmlDocGetRootElement failed\n", label);
    return -1;
  }
  if (!collect_groups(doc.get(), root, group, expansion_limit(bytes.size()), out)) {
    // A failed collection may have left whole entries and part of a value behind.
    out.clear();
    return -1;
  }
  return 0;
}

}  // namespace kdconf
