// The readings of the held product-specification document that the walks
// of the lookups (lookup.cc) and the index (index.cc) share, so that both
// compare the same texts: an attribute's text (AttrText), an element's name
// (named) and a node's value text (value_text).  Texts are read in place
// where the document holds them in one piece, and otherwise copied, with
// entity references expanded within the bound of the held document's size.
// The bodies are in readers.cc.
#ifndef KDCONF_PRODSPEC_READERS_H
#define KDCONF_PRODSPEC_READERS_H

#include <cstring>
#include <utility>

#include "foundation/owners.h"
#include "kdconf.h"

namespace kdconf {

// The text of one attribute of an element, read in place where the
// attribute is a single text (the usual case) and copied otherwise.
class AttrText {
 public:
  AttrText(xmlNodePtr node, const char *name);
  AttrText(const AttrText &) = delete;
  AttrText &operator=(const AttrText &) = delete;

  // The element has the attribute.
  bool present() const { return present_; }
  // The attribute's text; null when absent or when its copy failed.
  const xmlChar *text() const { return text_; }
  // The copy that text() points into, when the text had to be copied.
  XmlString take_copy() { return std::move(owned_); }

 private:
  bool present_ = false;
  const xmlChar *text_ = nullptr;
  XmlString owned_;
};

// The node's name is `name` (xmlStrcmp's equality, inlined: the index
// build compares every child of every serial).
inline bool named(xmlNodePtr node, const char *name) {
  return node->name && std::strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

// The value text of `node` (the text a lookup returns for it), read in place
// where it is a single text or CDATA child; otherwise `copy` receives it and
// the result points into it.  Null when the node has no value text.  Throws
// std::bad_alloc when the text exists but cannot be copied.
const xmlChar *value_text(xmlDocPtr doc, xmlNodePtr node, XmlString &copy);

}  // namespace kdconf

#endif  // KDCONF_PRODSPEC_READERS_H
