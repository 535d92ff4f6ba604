// Group/key access on configuration documents: root element / group element
// / key element, whose direct text is the value.  Here: the key's place in
// a parsed document (find_key), the read through the parsed document, and
// kd_getcfg_xml, which reads with the streaming reader (stream_read.cc)
// where it can decide and through the parsed document otherwise.
#include <cstring>

#include "foundation/diagnostics.h"
#include "foundation/owners.h"
#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"
#include "store/store.h"

namespace kdconf {

xmlNodePtr find_key(xmlDocPtr doc, const char *group, const char *key, const char *label) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) {
    note_reason(KD_EPARSE);
    kdconf_err("%s: xmlDocGetRootElement failed\n", label);
    return nullptr;
  }
  xmlNodePtr g = xml_parse_keyword(root, BAD_CAST group);
  if (!g) {
    note_reason(KD_ENOGROUP);
    kdconf_err("%s: xml_parse_keyword failed, group %s\n", label, group);
    return nullptr;
  }
  xmlNodePtr k = xml_parse_keyword(g, BAD_CAST key);
  if (!k) {
    // A group found as a node of another kind has no keys: it is no group.
    note_reason(g->type == XML_ELEMENT_NODE ? KD_ENOKEY : KD_ENOGROUP);
    kdconf_err("%s: xml_parse_keyword failed, key %s\n", label, key);
  }
  return k;
}

void copy_value(const XmlString &text, char *buf, unsigned int buflen) {
  if (text) {
    std::strncpy(buf, reinterpret_cast<const char *>(text.get()), buflen);
  } else {
    std::memset(buf, 0, buflen);
  }
}

namespace {

// kd_getcfg_xml after its first line, on the parsed document.
int read_from_tree(const char *path, const std::string &bytes, const char *group, const char *key,
                   char *buf, unsigned int buflen, const char *label) {
  XmlDoc doc(xml_doc_from_bytes(bytes.data(), bytes.size(), path));
  if (!doc) {
    kdconf_err("%s: xml_get_doc failed\n", label);
    return -1;
  }
  xmlNodePtr k = find_key(doc.get(), group, key, label);
  if (!k) return -1;
  XmlString text;
  if (!node_text(doc.get(), k, expansion_limit(bytes.size()), text)) return -1;
  copy_value(text, buf, buflen);
  return 0;
}

}  // namespace

int kd_getcfg_xml(const char *path, const std::string &bytes, const char *group, const char *key,
                  char *buf, unsigned int buflen) {
  const char *label = "kd_getcfg_xml";
  kdconf_err("%s: docname %s\n", label, path);
  int rc = -1;
  if (read_streaming(bytes, group, key, buf, buflen, rc)) return rc;
  return read_from_tree(path, bytes, group, key, buf, buflen, label);
}

int kd_getcfg_xml_tree(const char *path, const std::string &bytes, const char *group,
                       const char *key, char *buf, unsigned int buflen) {
  const char *label = "kd_getcfg_xml";
  kdconf_err("%s: docname %s\n", label, path);
  return read_from_tree(path, bytes, group, key, buf, buflen, label);
}

}  // namespace kdconf
