// Edits of one configuration file owned by their caller: changes recorded
// in memory and applied together in one guarded write, all or nothing.
// Groups and keys are element children matched by the name as written
// (shared/kdconf_elements.h), repeated ones named by their position.  A set
// of a missing group or key creates it, laid out like its siblings; a
// delete removes the element together with the white space that only laid
// it out; a move takes a group occurrence to another place among those of
// its name.  Each step finds its occurrence through an index of the
// children by name kept up to date as the steps change them, so a commit
// costs the file's parse and save plus a constant per step.
#include <fcntl.h>

#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/guard.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "shared/kdconf_elements.h"
#include "shared/kdconf_limits.h"
#include "shared/kdconf_text.h"
#include "store/store.h"

namespace {

enum class StepKind { set, remove, move };

struct EditStep {
  StepKind kind = StepKind::set;
  std::string group;
  unsigned int group_nth = 1;      // move: the occurrence moved
  std::optional<std::string> key;  // none: the whole group (remove, move)
  unsigned int key_nth = 1;
  std::string value;        // what a set stores, byte for byte
  unsigned int to_nth = 1;  // move: its position afterwards
};

}  // namespace

struct kd_edit {
  std::string cfgname;
  std::vector<EditStep> steps;
};

namespace kdconf {
namespace {

bool is_blank_text(xmlNodePtr n) {
  if (!n || n->type != XML_TEXT_NODE || !n->content) return false;
  for (const xmlChar *p = n->content; *p; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return false;
  }
  return true;
}

bool is_text_kind(xmlNodePtr n) {
  return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE ||
         n->type == XML_ENTITY_REF_NODE;
}

// The element children of one parent (the root element or a group), by
// their names as written, in document order; and how many of its children
// are text, which decides whether the serializer lays the children out.
struct Children {
  std::unordered_map<std::string, std::vector<xmlNodePtr>> by_name;
  std::size_t elements = 0;
  std::size_t texts = 0;
};

// The document the steps change, with the children of the root element and
// of the groups the steps reach indexed on first use.  Every node the steps
// link or unlink goes through here, so the indexes stay true.
class Tree {
 public:
  explicit Tree(xmlDocPtr doc) : doc_(doc) {}

  xmlDocPtr doc() const { return doc_; }

  Children &children_of(xmlNodePtr parent) {
    auto found = index_.find(parent);
    if (found != index_.end()) return found->second;
    Children &c = index_[parent];
    for (xmlNodePtr n = parent->children; n; n = n->next) {
      if (is_text_kind(n)) ++c.texts;
      if (n->type != XML_ELEMENT_NODE) continue;
      ++c.elements;
      c.by_name[written_name(n)].push_back(n);
    }
    return c;
  }

  // Whether the serializer lays out the children of `parent` itself: it
  // indents an element's children only where neither it nor an ancestor
  // holds text.
  bool laid_out_by_serializer(xmlNodePtr parent) {
    for (xmlNodePtr e = parent; e && e->type == XML_ELEMENT_NODE; e = e->parent) {
      if (children_of(e).texts != 0) return false;
    }
    return true;
  }

  // Links the new or unlinked node `n` into `parent` before `next` (null:
  // at the end).  libxml2's own insertions merge adjacent text nodes, which
  // would move the layout around; here every node stays where it is put.
  // An element's place among those of its name is the caller's to note.
  void link_before(xmlNodePtr parent, xmlNodePtr next, xmlNodePtr n) {
    n->parent = parent;
    n->doc = parent->doc;
    n->next = next;
    n->prev = next ? next->prev : parent->last;
    if (n->prev) {
      n->prev->next = n;
    } else {
      parent->children = n;
    }
    if (next) {
      next->prev = n;
    } else {
      parent->last = n;
    }
    count(parent, n, 1);
  }

  // Unlinks `n` from its parent, keeping it.
  void unlink(xmlNodePtr n) {
    count(n->parent, n, -1);
    xmlUnlinkNode(n);
  }

  // Unlinks and frees `n` (with the index of its children, if any).
  void remove(xmlNodePtr n) {
    unlink(n);
    index_.erase(n);
    xmlFreeNode(n);
  }

 private:
  void count(xmlNodePtr parent, xmlNodePtr n, int by) {
    auto found = index_.find(parent);
    if (found == index_.end()) return;
    if (is_text_kind(n)) found->second.texts += static_cast<std::size_t>(by);
    if (n->type == XML_ELEMENT_NODE) found->second.elements += static_cast<std::size_t>(by);
  }

  xmlDocPtr doc_;
  std::unordered_map<xmlNodePtr, Children> index_;
};

xmlNodePtr last_child_element(xmlNodePtr parent) {
  for (xmlNodePtr n = parent->last; n; n = n->prev) {
    if (n->type == XML_ELEMENT_NODE) return n;
  }
  return nullptr;
}

// The indentation of `n` on its line: what follows the last line feed of
// the blank text before it.  None when it does not start a line.
std::optional<std::string> line_indent(xmlNodePtr n) {
  if (n->parent && n->parent->type == XML_DOCUMENT_NODE) return std::string();
  if (!is_blank_text(n->prev)) return std::nullopt;
  const char *text = reinterpret_cast<const char *>(n->prev->content);
  const char *nl = std::strrchr(text, '\n');
  if (!nl) return std::nullopt;
  return std::string(nl + 1);
}

// One step of indentation as the document uses it: a key's indentation
// beyond its group's, else a group's beyond the root's, else two spaces
// (what the serializer itself indents with).
std::string indent_step(xmlNodePtr root) {
  for (xmlNodePtr g = root->children; g; g = g->next) {
    if (g->type != XML_ELEMENT_NODE) continue;
    std::optional<std::string> gi = line_indent(g);
    if (!gi) continue;
    for (xmlNodePtr k = g->children; k; k = k->next) {
      if (k->type != XML_ELEMENT_NODE) continue;
      std::optional<std::string> ki = line_indent(k);
      if (ki && ki->size() > gi->size() && ki->compare(0, gi->size(), *gi) == 0)
        return ki->substr(gi->size());
    }
    if (!gi->empty()) return *gi;
  }
  return "  ";
}

// The indentation of element `n`: its own, else one step per ancestor.
std::string indent_of(xmlNodePtr n, const std::string &step) {
  if (std::optional<std::string> own = line_indent(n)) return *own;
  std::string out;
  for (xmlNodePtr p = n->parent; p && p->type == XML_ELEMENT_NODE; p = p->parent) out += step;
  return out;
}

// The line break and indentation that put an element on a line of its own
// beside sibling `sibling` of `parent`.
std::string line_before(xmlNodePtr parent, xmlNodePtr sibling, const std::string &step) {
  std::optional<std::string> own = line_indent(sibling);
  return "\n" + (own ? *own : indent_of(parent, step) + step);
}

struct NodeDeleter {
  void operator()(xmlNode *n) const { xmlFreeNode(n); }
};
using NodeOwner = std::unique_ptr<xmlNode, NodeDeleter>;

xmlNodePtr new_text(xmlDocPtr doc, const std::string &text) {
  // libxml2 hands out the node without its content when copying that fails.
  NodeOwner t(xmlNewDocTextLen(doc, BAD_CAST text.data(), static_cast<int>(text.size())));
  if (!t || (!text.empty() && !t->content)) throw std::bad_alloc();
  return t.release();
}

// Links element `node` into `parent` on its own line: right after element
// `after`, or with `after` null after the last child element (or alone
// between the parent's tags, when it has none), indented like its siblings
// (one step deeper than `parent` when it has none).
void place_element(Tree &tree, xmlNodePtr parent, xmlNodePtr node, xmlNodePtr after,
                   const std::string &step) {
  NodeOwner owner(node);  // until linked: the layout's text may run out of memory first
  if (tree.laid_out_by_serializer(parent)) {
    tree.link_before(parent, after ? after->next : nullptr, owner.release());
    return;
  }
  if (!after) after = last_child_element(parent);
  if (after) {
    xmlNodePtr t = new_text(tree.doc(), line_before(parent, after, step));
    tree.link_before(parent, after->next, t);
    tree.link_before(parent, t->next, owner.release());
    return;
  }
  const std::string outer = indent_of(parent, step);
  bool only_blank = true;
  for (xmlNodePtr c = parent->children; c; c = c->next) only_blank = only_blank && is_blank_text(c);
  while (only_blank && parent->children) tree.remove(parent->children);
  xmlNodePtr before = nullptr;  // the blank line end before the closing tag
  if (is_blank_text(parent->last) &&
      std::strchr(reinterpret_cast<const char *>(parent->last->content), '\n'))
    before = parent->last;
  xmlNodePtr t = new_text(tree.doc(), "\n" + outer + step);
  tree.link_before(parent, before, t);
  tree.link_before(parent, before, owner.release());
  if (!before) tree.link_before(parent, nullptr, new_text(tree.doc(), "\n" + outer));
}

// A new, empty element `name` placed as place_element places it.
xmlNodePtr add_element(Tree &tree, xmlNodePtr parent, const std::string &name, xmlNodePtr after,
                       const std::string &step) {
  xmlNodePtr node = xmlNewDocNode(tree.doc(), nullptr, BAD_CAST name.c_str(), nullptr);
  if (!node || !node->name) {
    if (node) xmlFreeNode(node);
    throw std::bad_alloc();
  }
  place_element(tree, parent, node, after, step);
  return node;
}

// Unlinks element `n` with the blank text that only laid it out: the one
// before it, or, first in its parent, the one after it.
void detach_element(Tree &tree, xmlNodePtr n) {
  if (is_blank_text(n->prev)) {
    tree.remove(n->prev);
  } else if (!n->prev && is_blank_text(n->next)) {
    tree.remove(n->next);
  }
  tree.unlink(n);
}

// Removes element `n` and the white space that only laid it out, and what
// is left of the parent's layout when no element remains in it.
void remove_element(Tree &tree, xmlNodePtr n) {
  xmlNodePtr parent = n->parent;
  Children &siblings = tree.children_of(parent);
  detach_element(tree, n);
  tree.remove(n);
  if (siblings.elements != 0) return;
  bool only_blank = true;
  for (xmlNodePtr c = parent->children; c; c = c->next) only_blank = only_blank && is_blank_text(c);
  while (only_blank && parent->children) tree.remove(parent->children);
}

// Moves element `n` next to its sibling `target`: after it, or before it.
void move_element(Tree &tree, xmlNodePtr n, xmlNodePtr target, bool after,
                  const std::string &step) {
  xmlNodePtr parent = n->parent;
  const bool serializer = tree.laid_out_by_serializer(parent);
  detach_element(tree, n);
  if (after) {
    place_element(tree, parent, n, target, step);
    return;
  }
  NodeOwner owner(n);
  if (serializer) {
    tree.link_before(parent, target, owner.release());
    return;
  }
  // Before the target, on the line the target began: the target gets a
  // line of its own after it.
  xmlNodePtr t = new_text(tree.doc(), line_before(parent, target, step));
  tree.link_before(parent, target, owner.release());
  tree.link_before(parent, target, t);
}

// Whether key element `k` already reads as `value`: its text, references
// expanded, equals it.  (The walk stops once the text passes the value's
// length: then it cannot be equal.)
bool reads_as(xmlDocPtr doc, xmlNodePtr k, const std::string &value) {
  std::string text;
  std::size_t spent = 0;
  bool any = false;
  if (!append_expanded_text(doc, k->children, value.size(), 0, text, spent, any)) return false;
  return text == value;
}

bool holds_elements(xmlNodePtr k) {
  for (xmlNodePtr c = k->children; c; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) return true;
  }
  return false;
}

// Replaces the content of key element `k` by one text node holding exactly
// `value` (none for an empty value): the serializer escapes what needs it.
void store_exactly(Tree &tree, xmlNodePtr k, const std::string &value) {
  xmlNodePtr text = value.empty() ? nullptr : new_text(tree.doc(), value);
  while (k->children) {
    xmlNodePtr c = k->children;
    xmlUnlinkNode(c);
    xmlFreeNode(c);
  }
  if (text) tree.link_before(k, nullptr, text);
}

// "name" for the first occurrence, "name[N]" for another, "name[last]".
std::string occurrence(const std::string &name, unsigned int nth) {
  if (nth == 1) return name;
  if (nth == KD_NTH_LAST) return name + "[last]";
  return name + "[" + std::to_string(nth) + "]";
}

// The index (from 0) of occurrence `nth` (from 1, or KD_NTH_LAST) among
// `count`; none when there is no such occurrence.
std::optional<std::size_t> position_of(unsigned int nth, std::size_t count) {
  if (count == 0 || nth == KD_NTH_NEW) return std::nullopt;
  if (nth == KD_NTH_LAST) return count - 1;
  if (nth > count) return std::nullopt;
  return nth - 1;
}

// The applying of an edit's steps to one document.
class StepRunner {
 public:
  StepRunner(xmlDocPtr doc, xmlNodePtr root, const char *label)
      : tree_(doc), root_(root), step_(indent_step(root)), label_(label) {}

  // Applies `s`; false, with the reason in `why` and the message reported,
  // when it cannot be applied.
  bool apply(const EditStep &s, bool &changed, int &why) {
    std::vector<xmlNodePtr> &groups = tree_.children_of(root_).by_name[s.group];
    if (s.kind == StepKind::move) return move(s, groups, changed, why);
    xmlNodePtr g = nullptr;
    if (s.kind == StepKind::set) {
      g = reach(root_, groups, s.group, s.group_nth, changed);
    } else if (std::optional<std::size_t> at = position_of(s.group_nth, groups.size())) {
      g = groups[*at];
    }
    if (!g) {
      why = KD_ENOGROUP;
      kdconf_err("%s: no group %s to %s\n", label_, occurrence(s.group, s.group_nth).c_str(),
                 s.kind == StepKind::set ? "set" : "delete");
      return false;
    }
    if (s.kind == StepKind::remove && !s.key) {
      remove_from(groups, g);
      remove_element(tree_, g);
      changed = true;
      return true;
    }
    std::vector<xmlNodePtr> &keys = tree_.children_of(g).by_name[*s.key];
    if (s.kind == StepKind::remove) {
      std::optional<std::size_t> at = position_of(s.key_nth, keys.size());
      if (!at) {
        why = KD_ENOKEY;
        kdconf_err("%s: no key %s in group %s to delete\n", label_,
                   occurrence(*s.key, s.key_nth).c_str(), occurrence(s.group, s.group_nth).c_str());
        return false;
      }
      xmlNodePtr k = keys[*at];
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(*at));
      remove_element(tree_, k);
      changed = true;
      return true;
    }
    bool created = false;
    xmlNodePtr k = reach(g, keys, *s.key, s.key_nth, created);
    if (!k) {
      why = KD_ENOKEY;
      kdconf_err("%s: no key %s in group %s to set\n", label_,
                 occurrence(*s.key, s.key_nth).c_str(), occurrence(s.group, s.group_nth).c_str());
      return false;
    }
    changed = changed || created;
    if (!created && reads_as(tree_.doc(), k, s.value)) return true;
    if (holds_elements(k)) {
      why = KD_EVALUE;
      kdconf_err("%s: key %s of group %s holds elements; delete it to replace it\n", label_,
                 occurrence(*s.key, s.key_nth).c_str(), occurrence(s.group, s.group_nth).c_str());
      return false;
    }
    store_exactly(tree_, k, s.value);
    changed = true;
    return true;
  }

 private:
  // Occurrence `nth` of `name` among `found` (the children of `parent` of
  // that name): made when it is KD_NTH_NEW, or 1 of a name not there
  // (`made` then set).  Null when there is no such occurrence.
  xmlNodePtr reach(xmlNodePtr parent, std::vector<xmlNodePtr> &found, const std::string &name,
                   unsigned int nth, bool &made) {
    if (std::optional<std::size_t> at = position_of(nth, found.size())) return found[*at];
    if (nth != KD_NTH_NEW && !(nth == 1 && found.empty())) return nullptr;
    xmlNodePtr n = add_element(tree_, parent, name, found.empty() ? nullptr : found.back(), step_);
    found.push_back(n);
    made = true;
    return n;
  }

  static void remove_from(std::vector<xmlNodePtr> &found, xmlNodePtr n) {
    for (auto it = found.end(); it != found.begin();) {
      if (*--it == n) {
        found.erase(it);
        return;
      }
    }
  }

  bool move(const EditStep &s, std::vector<xmlNodePtr> &groups, bool &changed, int &why) {
    std::optional<std::size_t> from = position_of(s.group_nth, groups.size());
    std::optional<std::size_t> to = position_of(s.to_nth, groups.size());
    if (!from || !to) {
      why = KD_ENOGROUP;
      kdconf_err("%s: no group %s to move\n", label_,
                 occurrence(s.group, from ? s.to_nth : s.group_nth).c_str());
      return false;
    }
    if (*from == *to) return true;
    xmlNodePtr n = groups[*from];
    move_element(tree_, n, groups[*to], *to > *from, step_);
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(*from));
    groups.insert(groups.begin() + static_cast<std::ptrdiff_t>(*to), n);
    changed = true;
    return true;
  }

  Tree tree_;
  xmlNodePtr root_;
  const std::string step_;
  const char *label_;
};

// Applies the edit's steps to `doc`.  False, with the reason in `why` and
// the message reported, when one cannot be applied.
bool apply_steps(xmlDocPtr doc, const std::vector<EditStep> &steps, bool &changed, int &why,
                 const char *label) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) {
    why = KD_EPARSE;
    kdconf_err("%s: xmlDocGetRootElement failed\n", label);
    return false;
  }
  StepRunner runner(doc, root, label);
  for (const EditStep &s : steps) {
    if (!runner.apply(s, changed, why)) return false;
  }
  return true;
}

}  // namespace

void edit_new_content(const kd_edit &e, const char *path, const char *label,
                      const std::string &bytes, NewContent &next, int &why) {
  if (e.steps.empty()) {
    next.rc = 0;
    next.unchanged = true;
    return;
  }
  auto apply = [&](xmlDocPtr doc) {
    bool changed = false;
    if (!apply_steps(doc, e.steps, changed, why, label)) return EditResult::refused;
    return changed ? EditResult::changed : EditResult::unchanged;
  };
  const EditOutcome outcome = edit_content(bytes, path, label, apply, next);
  if (outcome == EditOutcome::unparsable) why = KD_EPARSE;
  if (outcome == EditOutcome::unsaveable) why = KD_EVALUE;
}

const std::string &edit_cfgname(const kd_edit &e) { return e.cfgname; }

kd_edit *take_edit(kd_edit &e) {
  kd_edit *taken = new kd_edit;
  taken->cfgname = e.cfgname;
  taken->steps.swap(e.steps);
  return taken;
}

bool named_file_paths(const char *label, const char *cfgname, char (&path)[kCfgPathSize],
                      SignaturePaths &sig) {
  if (!cfgname || !*cfgname || has_parent_component(cfgname)) {
    note_reason(KD_EINVAL);
    kdconf_err("%s: Invalid argument\n", label);
    return false;
  }
  if (std::strlen(cfgname) > kMaxCfgName) {
    note_reason(KD_EINVAL);
    kdconf_err("%s: Config file name too long\n", label);
    return false;
  }
  if (!form_store_paths(label, cfgname, path, sig)) {
    note_reason(KD_EINVAL);
    return false;
  }
  return true;
}

namespace {

bool names_ok(const char *label, const char *group, const char *key) {
  if (!is_xml_name(group) || (key && !is_xml_name(key))) {
    note_reason(KD_EINVAL);
    kdconf_err("%s: group and key must be element names\n", label);
    return false;
  }
  return true;
}

}  // namespace
}  // namespace kdconf

using namespace kdconf;

extern "C" kd_edit *kd_edit_begin(const char *cfgname) {
  return guard(static_cast<kd_edit *>(nullptr), [&]() -> kd_edit * {
    ReasonScope reason;
    char path[kCfgPathSize];
    SignaturePaths sig;
    if (!named_file_paths("kd_edit_begin", cfgname, path, sig)) {
      reason.finish_ok(false);
      return nullptr;
    }
    kd_edit *e = new kd_edit;
    e->cfgname = cfgname;
    reason.finish_ok(true);
    return e;
  });
}

namespace kdconf {
namespace {

// Records a set of key occurrence `key_nth` of group occurrence `group_nth`.
int record_set(const char *label, kd_edit *e, const char *group, unsigned int group_nth,
               const char *key, unsigned int key_nth, const char *value, unsigned int len) {
  if (!e || !group || !key || !value) {
    note_reason(KD_EINVAL);
    kdconf_err("%s: Invalid argument\n", label);
    return -1;
  }
  if (!names_ok(label, group, key)) return -1;
  if (!storable_value(value, len, label)) {
    note_reason(KD_EVALUE);
    return -1;
  }
  EditStep s;
  s.group = group;
  s.group_nth = group_nth;
  s.key = std::string(key);
  s.key_nth = key_nth;
  s.value.assign(value, strnlen(value, len));
  e->steps.push_back(std::move(s));
  return 0;
}

// Records a delete of a key occurrence, or with `key` null of a group
// occurrence.
int record_delete(const char *label, kd_edit *e, const char *group, unsigned int group_nth,
                  const char *key, unsigned int key_nth) {
  if (!e || !group || group_nth == KD_NTH_NEW || (key && key_nth == KD_NTH_NEW)) {
    note_reason(KD_EINVAL);
    kdconf_err("%s: Invalid argument\n", label);
    return -1;
  }
  if (!names_ok(label, group, key)) return -1;
  EditStep s;
  s.kind = StepKind::remove;
  s.group = group;
  s.group_nth = group_nth;
  if (key) s.key = std::string(key);
  s.key_nth = key_nth;
  e->steps.push_back(std::move(s));
  return 0;
}

}  // namespace
}  // namespace kdconf

extern "C" int kd_edit_set(kd_edit *e, const char *group, const char *key, const char *value,
                           unsigned int len) {
  return guard(-1, [&] {
    ReasonScope reason;
    return reason.finish(record_set("kd_edit_set", e, group, 1, key, 1, value, len));
  });
}

extern "C" int kd_edit_set_at(kd_edit *e, const char *group, unsigned int group_nth,
                              const char *key, unsigned int key_nth, const char *value,
                              unsigned int len) {
  return guard(-1, [&] {
    ReasonScope reason;
    return reason.finish(
        record_set("kd_edit_set_at", e, group, group_nth, key, key_nth, value, len));
  });
}

extern "C" int kd_edit_delete(kd_edit *e, const char *group, const char *key) {
  return guard(-1, [&] {
    ReasonScope reason;
    return reason.finish(record_delete("kd_edit_delete", e, group, 1, key, 1));
  });
}

extern "C" int kd_edit_delete_at(kd_edit *e, const char *group, unsigned int group_nth,
                                 const char *key, unsigned int key_nth) {
  return guard(-1, [&] {
    ReasonScope reason;
    return reason.finish(record_delete("kd_edit_delete_at", e, group, group_nth, key, key_nth));
  });
}

extern "C" int kd_edit_move_group(kd_edit *e, const char *group, unsigned int from_nth,
                                  unsigned int to_nth) {
  return guard(-1, [&] {
    ReasonScope reason;
    const char *label = "kd_edit_move_group";
    if (!e || !group || from_nth == KD_NTH_NEW || to_nth == KD_NTH_NEW) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return reason.finish(-1);
    }
    if (!names_ok(label, group, nullptr)) return reason.finish(-1);
    EditStep s;
    s.kind = StepKind::move;
    s.group = group;
    s.group_nth = from_nth;
    s.to_nth = to_nth;
    e->steps.push_back(std::move(s));
    return reason.finish(0);
  });
}

extern "C" int kd_edit_commit(kd_edit *e) {
  return guard(-1, [&] {
    ReasonScope reason;
    const char *label = "kd_edit_commit";
    if (!e) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return reason.finish(-1);
    }
    char path[kCfgPathSize];
    SignaturePaths sig;
    if (!named_file_paths(label, e->cfgname.c_str(), path, sig)) return reason.finish(-1);
    // Reasons found while the edit is applied count only once the file has
    // checked: an untrusted file is the reason otherwise.
    int why = KD_OK;
    GuardedWrite w;
    w.label = label;
    w.save_label = label;
    w.open_flags = O_RDWR;
    w.make = [&](const std::string &bytes, NewContent &next) {
      edit_new_content(*e, path, label, bytes, next, why);
    };
    w.checked = [&] {
      if (why != KD_OK) note_reason(why);
    };
    int rc = guarded_write(path, sig, w);
    if (rc == 0) e->steps.clear();
    return reason.finish(rc);
  });
}

extern "C" void kd_edit_free(kd_edit *e) {
  guard(0, [&] {
    delete e;
    return 0;
  });
}
