// The readings of the held document that the walks and the index share.
#include "prodspec/readers.h"

#include "foundation/owners.h"
#include "foundation/xml.h"
#include "prodspec/prodspec.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

AttrText::AttrText(xmlNodePtr node, const char *name) {
  xmlAttrPtr prop = xmlHasProp(node, BAD_CAST name);
  if (!prop) return;
  present_ = true;
  if (prop->type == XML_ATTRIBUTE_DECL) {
    // Not in the element: the default that its declaration in the DTD
    // gives (xmlHasProp returns a declaration only when it has one).
    text_ = reinterpret_cast<xmlAttributePtr>(prop)->defaultValue;
    return;
  }
  xmlNodePtr kids = prop->type == XML_ATTRIBUTE_NODE ? prop->children : nullptr;
  if (prop->type == XML_ATTRIBUTE_NODE && !kids) {
    text_ = BAD_CAST "";
  } else if (kids && !kids->next && kids->type == XML_TEXT_NODE && kids->content) {
    text_ = kids->content;
  } else if (list_text(prodspec_doc, kids, expansion_limit(prodspec_doc_size), owned_)) {
    // Entity references in the attribute, expanded within the bound.
    if (!owned_) owned_.reset(xmlStrdup(BAD_CAST ""));
    text_ = owned_.get();
  }
}

const xmlChar *value_text(xmlDocPtr doc, xmlNodePtr node, XmlString &copy) {
  xmlNodePtr kid = node->children;
  if (kid && !kid->next && (kid->type == XML_TEXT_NODE || kid->type == XML_CDATA_SECTION_NODE) &&
      kid->content) {
    return kid->content;
  }
  if (!node_text(doc, node, expansion_limit(prodspec_doc_size), copy)) return nullptr;
  return copy.get();
}

}  // namespace kdconf
