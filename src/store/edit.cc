// Edits of one configuration file owned by their caller: changes recorded
// in memory and applied together in one guarded write, all or nothing.  A
// set of a missing group or key creates it, laid out like its siblings; a
// delete removes the element together with the white space that only laid
// it out.
#include <fcntl.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "foundation/guard.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"
#include "store/store.h"

namespace {

struct EditStep {
  bool remove = false;
  std::string group;
  std::optional<std::string> key;  // none: the whole group (remove only)
  std::string value;               // what a set stores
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

// The first child element of `parent` called `name`.
xmlNodePtr child_element(xmlNodePtr parent, const std::string &name) {
  for (xmlNodePtr n = parent->children; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name.c_str()) == 0) return n;
  }
  return nullptr;
}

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

// Whether the serializer lays out the children of `parent` itself: it
// indents an element's children only where neither it nor an ancestor
// holds text.
bool laid_out_by_serializer(xmlNodePtr parent) {
  for (xmlNodePtr e = parent; e && e->type == XML_ELEMENT_NODE; e = e->parent) {
    for (xmlNodePtr c = e->children; c; c = c->next) {
      if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE ||
          c->type == XML_ENTITY_REF_NODE)
        return false;
    }
  }
  return true;
}

// Links the new node `n` into `parent` before `next` (null: at the end).
// libxml2's own insertions merge adjacent text nodes, which would move the
// layout around; here every node stays where it is put.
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
}

void remove_node(xmlNodePtr n) {
  xmlUnlinkNode(n);
  xmlFreeNode(n);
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

// A new element `name`, the last child element of `parent`, on its own line
// and indented like its siblings (one step deeper than `parent` when it has
// none).
xmlNodePtr add_element(xmlDocPtr doc, xmlNodePtr parent, const std::string &name,
                       const std::string &step) {
  // Owned until linked: the layout's text nodes may run out of memory first.
  NodeOwner owner(xmlNewDocNode(doc, nullptr, BAD_CAST name.c_str(), nullptr));
  if (!owner || !owner->name) throw std::bad_alloc();
  xmlNodePtr node = owner.get();
  if (laid_out_by_serializer(parent)) {
    link_before(parent, nullptr, owner.release());
    return node;
  }
  if (xmlNodePtr last = last_child_element(parent)) {
    std::optional<std::string> sibling = line_indent(last);
    std::string ws = "\n" + (sibling ? *sibling : indent_of(parent, step) + step);
    xmlNodePtr t = new_text(doc, ws);
    link_before(parent, last->next, t);
    link_before(parent, t->next, owner.release());
    return node;
  }
  const std::string outer = indent_of(parent, step);
  bool only_blank = true;
  for (xmlNodePtr c = parent->children; c; c = c->next) only_blank = only_blank && is_blank_text(c);
  while (only_blank && parent->children) remove_node(parent->children);
  xmlNodePtr before = nullptr;  // the blank line end before the closing tag
  if (is_blank_text(parent->last) &&
      std::strchr(reinterpret_cast<const char *>(parent->last->content), '\n'))
    before = parent->last;
  xmlNodePtr t = new_text(doc, "\n" + outer + step);
  link_before(parent, before, t);
  link_before(parent, before, owner.release());
  if (!before) link_before(parent, nullptr, new_text(doc, "\n" + outer));
  return node;
}

// Removes element `n` and the white space that only laid it out: the blank
// text before it (or, first in its parent, after it), and what is left of
// the parent's layout when no element remains in it.
void remove_element(xmlNodePtr n) {
  xmlNodePtr parent = n->parent;
  if (is_blank_text(n->prev)) {
    remove_node(n->prev);
  } else if (!n->prev && is_blank_text(n->next)) {
    remove_node(n->next);
  }
  remove_node(n);
  bool only_blank = true;
  for (xmlNodePtr c = parent->children; c; c = c->next) only_blank = only_blank && is_blank_text(c);
  while (only_blank && parent->children) remove_node(parent->children);
}

// Whether key element `k` holds exactly `value` as its one text, so that
// setting it would change nothing.
bool holds_exactly(xmlNodePtr k, const std::string &value) {
  if (value.find('&') != std::string::npos) return false;
  if (!k->children) return value.empty();
  return k->children == k->last && k->children->type == XML_TEXT_NODE &&
         xmlStrcmp(k->children->content, BAD_CAST value.c_str()) == 0;
}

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
  const std::string step = indent_step(root);
  for (const EditStep &s : steps) {
    xmlNodePtr g = child_element(root, s.group);
    if (s.remove) {
      if (!g) {
        why = KD_ENOGROUP;
        kdconf_err("%s: no group %s to delete\n", label, s.group.c_str());
        return false;
      }
      xmlNodePtr target = g;
      if (s.key) {
        target = child_element(g, *s.key);
        if (!target) {
          why = KD_ENOKEY;
          kdconf_err("%s: no key %s in group %s to delete\n", label, s.key->c_str(),
                     s.group.c_str());
          return false;
        }
      }
      remove_element(target);
      changed = true;
      continue;
    }
    if (!g) {
      g = add_element(doc, root, s.group, step);
      changed = true;
    }
    xmlNodePtr k = child_element(g, *s.key);
    if (!k) {
      k = add_element(doc, g, *s.key, step);
      changed = true;
    } else if (holds_exactly(k, s.value)) {
      continue;
    }
    if (!set_node_content(doc, k, s.value.c_str())) {
      why = KD_ENOMEM;
      kdconf_err("%s: malloc failed\n", label);
      return false;
    }
    changed = true;
  }
  return true;
}

}  // namespace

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

extern "C" int kd_edit_set(kd_edit *e, const char *group, const char *key, const char *value,
                           unsigned int len) {
  return guard(-1, [&] {
    ReasonScope reason;
    const char *label = "kd_edit_set";
    if (!e || !group || !key || !value) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return reason.finish(-1);
    }
    if (!names_ok(label, group, key)) return reason.finish(-1);
    if (!storable_value(value, len, label)) {
      note_reason(KD_EVALUE);
      return reason.finish(-1);
    }
    EditStep s;
    s.group = group;
    s.key = std::string(key);
    s.value.assign(value, strnlen(value, len));
    e->steps.push_back(std::move(s));
    return reason.finish(0);
  });
}

extern "C" int kd_edit_delete(kd_edit *e, const char *group, const char *key) {
  return guard(-1, [&] {
    ReasonScope reason;
    const char *label = "kd_edit_delete";
    if (!e || !group) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return reason.finish(-1);
    }
    if (!names_ok(label, group, key)) return reason.finish(-1);
    EditStep s;
    s.remove = true;
    s.group = group;
    if (key) s.key = std::string(key);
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
      if (e->steps.empty()) {
        next.rc = 0;
        next.unchanged = true;
        return;
      }
      auto apply = [&](xmlDocPtr doc) {
        bool changed = false;
        if (!apply_steps(doc, e->steps, changed, why, label)) return EditResult::refused;
        return changed ? EditResult::changed : EditResult::unchanged;
      };
      const EditOutcome outcome = edit_content(bytes, path, label, apply, next);
      if (outcome == EditOutcome::unparsable) why = KD_EPARSE;
      if (outcome == EditOutcome::unsaveable) why = KD_EVALUE;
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
