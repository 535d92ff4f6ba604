// Group/key writes on a parsed configuration document: a batch's edit
// (kd_write_setcfg) and kd_setcfg's edit of the file's bytes
// (kd_setcfg_xml).
#include "foundation/diagnostics.h"
#include "foundation/owners.h"
#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "store/store.h"

namespace kdconf {

namespace {

// Replaces the key element's whole content by at most `len` bytes of
// `value` (up to its NUL).  The copy is sized by what is actually copied,
// so no length can overflow the allocation size.
int store_value(xmlDocPtr doc, xmlNodePtr node, const char *value, unsigned int len,
                const char *label) {
  CString copy = copy_prefix(value, len);
  if (!copy || !set_node_content(doc, node, copy.get())) {
    note_reason(KD_ENOMEM);
    kdconf_err("%s: malloc failed\n", label);
    return -1;
  }
  return 0;
}

// The key node find_key found, when it is an element that a write may
// set.  A node of another kind that carries the key's name (the blank text
// "text", a comment, a processing instruction) is no key to write into:
// reported as a key that is not there.
xmlNodePtr writable_key(xmlDocPtr doc, const char *group, const char *key, const char *label) {
  xmlNodePtr k = find_key(doc, group, key, label);
  if (k && k->type != XML_ELEMENT_NODE) {
    note_reason(KD_ENOKEY);
    kdconf_err("%s: xml_parse_keyword failed, key %s\n", label, key);
    return nullptr;
  }
  return k;
}

}  // namespace

int kd_write_setcfg(xmlDocPtr doc, const char *group, const char *key, const char *value,
                    unsigned int len) {
  const char *label = "kd_write_setcfg";
  xmlNodePtr k = writable_key(doc, group, key, label);
  if (!k) return -1;
  return store_value(doc, k, value, len, label);
}

void kd_setcfg_xml(const char *path, const std::string &bytes, const char *group, const char *key,
                   const char *value, unsigned int len, NewContent &out) {
  const char *label = "kd_setcfg_xml";
  out.rc = -1;
  auto set = [&](xmlDocPtr doc) {
    xmlNodePtr k = writable_key(doc, group, key, label);
    if (!k || store_value(doc, k, value, len, label) != 0) return EditResult::refused;
    return EditResult::changed;
  };
  edit_content(bytes, path, label, set, out, bytes.size() + len);
}

}  // namespace kdconf
