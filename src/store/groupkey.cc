// Group/key access on configuration documents: root element / group element
// / key element, whose direct text is the value.
#include <cstring>

#include "store/store.h"

namespace kdconf {

namespace {

// The first key element named `key` below the first group element named
// `group` below the root element, or null after reporting what is missing.
xmlNodePtr find_key(xmlDocPtr doc, const char *group, const char *key, const char *label) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) {
    kdconf_err("%s: xmlDocGetRootElement failed\n", label);
    return nullptr;
  }
  xmlNodePtr g = xml_parse_keyword(root, BAD_CAST group);
  if (!g) {
    kdconf_err("%s: xml_parse_keyword failed, group %s\n", label, group);
    return nullptr;
  }
  xmlNodePtr k = xml_parse_keyword(g, BAD_CAST key);
  if (!k) kdconf_err("%s: xml_parse_keyword failed, key %s\n", label, key);
  return k;
}

// Replaces the key element's whole content by at most `len` bytes of
// `value` (up to its NUL).  The copy is sized by what is actually copied,
// so no length can overflow the allocation size.
int set_value(xmlDocPtr doc, xmlNodePtr node, const char *value, unsigned int len,
              const char *label) {
  CString copy = copy_prefix(value, len);
  if (!copy) {
    kdconf_err("%s: malloc failed\n", label);
    return -1;
  }
  if (!set_node_content(doc, node, copy.get())) {
    kdconf_err("%s: malloc failed\n", label);
    return -1;
  }
  return 0;
}

}  // namespace

int kd_getcfg_xml(const char *path, const std::string &bytes, const char *group, const char *key,
                  char *buf, unsigned int buflen) {
  const char *label = "kd_getcfg_xml";
  kdconf_err("%s: docname %s\n", label, path);
  XmlDoc doc(xml_doc_from_bytes(bytes.data(), bytes.size(), path));
  if (!doc) {
    kdconf_err("%s: xml_get_doc failed\n", label);
    return -1;
  }
  xmlNodePtr k = find_key(doc.get(), group, key, label);
  if (!k) return -1;
  XmlString text;
  if (!node_text(doc.get(), k, expansion_limit(bytes.size()), text)) return -1;
  if (text) {
    std::strncpy(buf, reinterpret_cast<const char *>(text.get()), buflen);
  } else {
    std::memset(buf, 0, buflen);
  }
  return 0;
}

int kd_write_setcfg(xmlDocPtr doc, const char *group, const char *key, const char *value,
                    unsigned int len) {
  const char *label = "kd_write_setcfg";
  xmlNodePtr k = find_key(doc, group, key, label);
  if (!k) return -1;
  return set_value(doc, k, value, len, label);
}

void kd_setcfg_xml(const char *path, const std::string &bytes, const char *group,
                   const char *key, const char *value, unsigned int len, NewContent &out) {
  const char *label = "kd_setcfg_xml";
  out.rc = -1;
  XmlDoc doc(xml_doc_from_bytes(bytes.data(), bytes.size(), path));
  if (!doc) {
    out.unparsable = true;
    kdconf_err("%s: xml_get_doc failed\n", label);
    return;
  }
  xmlNodePtr k = find_key(doc.get(), group, key, label);
  if (!k || set_value(doc.get(), k, value, len, label) != 0) return;
  if (!serialize_document(doc.get(), path, out.text, out.len)) {
    kdconf_err("%s: save failed, cfgpath %s\n", label, path);
    return;
  }
  out.rc = 0;
}

}  // namespace kdconf
