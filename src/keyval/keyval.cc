// Key access by XPath: the text of the one element named `key` anywhere in
// an XML file given by its full path.  The key must be an XML name, so the
// expression it forms selects elements of that name and nothing else.  No configuration root, no
// lock and no signature are involved; every call parses the file afresh, and a write replaces the
// whole file atomically.
#include <fcntl.h>

#include <cstring>

#include "foundation/files.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

namespace {

// Forms the expression "//<key>".  False (after reporting under `label`)
// when the key does not fit: a cut key would select another element.
bool form_expression(char (&expr)[kKeyExpressionSize], const char *key, const char *label) {
  if (!format_bounded(expr, sizeof expr, "//%s", key)) {
    note_reason(KD_EINVAL);
    kdconf_err("%s: key too long\n", label);
    return false;
  }
  return true;
}

// The only node that `expr` selects in `doc`, or null when it selects none
// (xml_get_nodeset reports that) or several (nothing is reported).  A
// namespace node is not a tree node and never counts as the element.
xmlNodePtr only_node(xmlDocPtr doc, const char *expr, XPathObject &result) {
  result.reset(xml_get_nodeset(doc, BAD_CAST expr));
  if (!result) {
    note_reason(KD_ENOKEY);
    return nullptr;
  }
  // Several elements of the name: the key names no one element.
  if (result->nodesetval->nodeNr != 1) {
    note_reason(KD_EINVAL);
    return nullptr;
  }
  xmlNodePtr node = result->nodesetval->nodeTab[0];
  if (!node || node->type == XML_NAMESPACE_DECL) {
    note_reason(KD_ENOKEY);
    return nullptr;
  }
  return node;
}

// True when this process may write the file itself.  The save replaces the
// file under its name, which needs only the directory to be writable; a file
// that could not be written in place is left alone all the same.
bool writable(const char *path) {
  if (open_regular(path, O_WRONLY).valid()) return true;
  note_errno_reason(errno);
  return false;
}

}  // namespace

}  // namespace kdconf

extern "C" char *kdconf_get_keyval(const char *path, const char *key) {
  auto found = [](const char *value) { return value != nullptr; };
  return kdconf::guard_reason(static_cast<char *>(nullptr), found, [&]() -> char * {
    const char *label = "kdconf_get_keyval";
    if (!path || !key || !kdconf::is_xml_name(key)) {
      kdconf::note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return nullptr;
    }
    char expr[kdconf::kKeyExpressionSize];
    if (!kdconf::form_expression(expr, key, label)) return nullptr;

    std::size_t size = 0;
    kdconf::XmlDoc doc(kdconf::load_document(path, size));
    if (!doc) {
      kdconf_err("%s: xml_get_doc failed\n", label);
      return nullptr;
    }
    kdconf::XPathObject result;
    xmlNodePtr node = kdconf::only_node(doc.get(), expr, result);
    if (!node) return nullptr;

    // The text and CDATA directly below the element, entities replaced; an
    // element without any is an empty string, not an absent value.
    kdconf::XmlString text;
    if (!kdconf::node_text(doc.get(), node, kdconf::expansion_limit(size), text)) return nullptr;
    const char *value = text ? reinterpret_cast<const char *>(text.get()) : "";
    char *copy = strdup(value);
    if (!copy) kdconf::note_reason(KD_ENOMEM);
    return copy;
  });
}

extern "C" int kdconf_set_keyval(const char *path, const char *key, const char *value, int len) {
  return kdconf::guard_status([&] {
    const char *label = "kdconf_set_keyval";
    if (!path || !key || !value || len < 0 || !kdconf::is_xml_name(key)) {
      kdconf::note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return -1;
    }
    if (!kdconf::storable_value(value, static_cast<std::size_t>(len), label)) return -1;
    // At most len bytes of value, up to its NUL.
    kdconf::CString copy = kdconf::copy_prefix(value, static_cast<std::size_t>(len));
    if (!copy) {
      kdconf::note_reason(KD_ENOMEM);
      kdconf_err("%s: malloc failed\n", label);
      return -1;
    }

    char expr[kdconf::kKeyExpressionSize];
    if (!kdconf::form_expression(expr, key, label)) return -1;

    // References written in the value are taken as references; a stray
    // '&' is kept as a character.
    auto set = [&](xmlDocPtr doc) {
      kdconf::XPathObject result;
      xmlNodePtr node = kdconf::only_node(doc, expr, result);
      if (!node) return kdconf::EditResult::refused;
      if (!kdconf::set_node_content(doc, node, copy.get())) {
        kdconf::note_reason(KD_ENOMEM);
        return kdconf::EditResult::refused;
      }
      return kdconf::EditResult::changed;
    };
    // The indented serialisation, replacing the file in one step: a failed
    // or interrupted save leaves the old file whole, and is reported as a
    // failure, since no value was stored.
    kdconf::XmlString bytes;
    std::size_t size = 0;
    if (kdconf::edit_document(kdconf::XmlDoc(xml_get_doc(path)), path, label, nullptr, set, bytes,
                              size) != kdconf::EditOutcome::serialised ||
        !kdconf::writable(path))
      return -1;
    if (int rc = kdconf::replace_file(path, bytes.get(), size, 0666)) {
      kdconf::note_status_reason(rc);
      return -1;
    }
    return 0;
  });
}
