// The streaming read of group/key: libxml2's streaming reader over the
// file's bytes, which builds no tree of the document; kd_getcfg_xml
// (groupkey.cc) hands a read it cannot decide to the parsed document.
#include <libxml/xmlreader.h>

#include "foundation/diagnostics.h"
#include "foundation/owners.h"
#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"
#include "store/store.h"
#include "store/xml_stream.h"

namespace kdconf {

namespace {

// How far a streaming read got towards the value.
enum class Found { nothing, group_missing, key_missing, value };

struct StreamRead {
  Found found = Found::nothing;
  bool text_ok = true;  // the value's text was within the expansion bound
  XmlString text;
};

// The text of `node` as the parsed document gives it, into `out`.
void take_text(xmlNodePtr node, std::size_t limit, StreamRead &out) {
  out.found = Found::value;
  out.text_ok = node_text(node->doc, node, limit, out.text);
}

// Reads the whole document with libxml2's streaming reader, which keeps no
// more of the tree than the node it is on (and the value's subtree), and
// finds group/key as find_key() finds them: the first child of the root
// element of that name, whatever its type, then the first of its children
// of that name.  False when libxml2 reported anything, an error or a
// warning (the parsed document then decides what the parse decides, and
// libxml2's messages are those of that parse, printed once), when the
// group's name matched a node that is no element, or when the reader could
// not run.
bool stream_read(const std::string &bytes, const char *group, const char *key, StreamRead &out) {
  XmlStream stream(bytes);
  if (!stream.get()) return false;
  const std::size_t limit = expansion_limit(bytes.size());
  enum { before_root, in_root, in_group, done } stage = before_root;
  xmlTextReaderPtr r = stream.get();
  int rc;
  while ((rc = xmlTextReaderRead(r)) == 1) {
    if (stage == done) continue;
    const int depth = xmlTextReaderDepth(r);
    if (xmlTextReaderNodeType(r) == XML_READER_TYPE_END_ELEMENT) {
      if ((stage == in_root && depth == 0) || (stage == in_group && depth == 1)) stage = done;
      continue;
    }
    xmlNodePtr node = xmlTextReaderCurrentNode(r);
    if (!node) return false;
    if (stage == before_root) {
      if (depth != 0 || node->type != XML_ELEMENT_NODE) continue;
      out.found = Found::group_missing;
      stage = xmlTextReaderIsEmptyElement(r) ? done : in_root;
    } else if (stage == in_root) {
      if (depth != 1 || xmlStrcmp(node->name, BAD_CAST group) != 0) continue;
      // Not an element: below an entity reference the tree holds the
      // declarations from its entity's on, whose texts references further
      // on in the document fill in, after the reader has passed this node.
      if (node->type != XML_ELEMENT_NODE) return false;
      out.found = Found::key_missing;
      stage = xmlTextReaderIsEmptyElement(r) ? done : in_group;
    } else if (depth == 2 && xmlStrcmp(node->name, BAD_CAST key) == 0) {
      // The value is the key's direct text: its subtree is read whole.
      if (node->type == XML_ELEMENT_NODE && !xmlTextReaderIsEmptyElement(r) &&
          !xmlTextReaderExpand(r))
        return false;
      take_text(node, limit, out);
      stage = done;
    }
  }
  return rc == 0 && !stream.reported() && out.found != Found::nothing;
}

}  // namespace

bool read_streaming(const std::string &bytes, const char *group, const char *key, char *buf,
                    unsigned int buflen, int &rc) {
  const char *label = "kd_getcfg_xml";
  StreamRead found;
  {
    // What the value's text reports counts only if the whole document
    // reads without error.
    DiagnosticHold held;
    if (!stream_read(bytes, group, key, found)) return false;
    held.emit();
  }
  rc = -1;
  switch (found.found) {
    case Found::nothing:
      note_reason(KD_EPARSE);  // no root element
      break;
    case Found::group_missing:
      note_reason(KD_ENOGROUP);
      kdconf_err("%s: xml_parse_keyword failed, group %s\n", label, group);
      break;
    case Found::key_missing:
      note_reason(KD_ENOKEY);
      kdconf_err("%s: xml_parse_keyword failed, key %s\n", label, key);
      break;
    case Found::value:
      if (found.text_ok) {
        copy_value(found.text, buf, buflen);
        rc = 0;
      }
      break;
  }
  return true;
}

}  // namespace kdconf
