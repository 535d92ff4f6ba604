// The text of a value as the library reads it from a parsed document, for
// the library and the kdconf tool alike: a sibling of kdconf_limits.h, a
// pure function over libxml2's tree.
#ifndef KDCONF_SHARED_TEXT_H
#define KDCONF_SHARED_TEXT_H

#include <libxml/entities.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "kdconf_limits.h"

namespace kdconf {

// Appends the text of node list `list` to `out`: text and CDATA nodes, and
// for a reference to an entity the document declares that entity's text
// (entities nesting up to kMaxEntityDepth), for any other reference its own
// content.  What it appends and kEntityReferenceCost per expanded
// reference are charged to `spent`; `any` is set once something is
// appended.  False once `spent` would pass `limit` (`out` may then hold
// part of the text).  `depth` is 0 for a value's own children.
inline bool append_expanded_text(xmlDocPtr doc, xmlNodePtr list, std::size_t limit, int depth,
                                 std::string &out, std::size_t &spent, bool &any) {
  for (xmlNodePtr node = list; node; node = node->next) {
    const xmlChar *add = nullptr;
    if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
      add = node->content;
    } else if (node->type == XML_ENTITY_REF_NODE) {
      if (xmlEntityPtr ent = xmlGetDocEntity(doc, node->name)) {
        if (depth >= kMaxEntityDepth || kEntityReferenceCost > limit - spent) return false;
        spent += kEntityReferenceCost;
        if (!append_expanded_text(doc, ent->children, limit, depth + 1, out, spent, any))
          return false;
        continue;
      }
      add = node->content;
    }
    if (!add) continue;
    const std::size_t n = std::strlen(reinterpret_cast<const char *>(add));
    if (n > limit - spent) return false;
    spent += n;
    out.append(reinterpret_cast<const char *>(add), n);
    any = true;
  }
  return true;
}

}  // namespace kdconf

#endif  // KDCONF_SHARED_TEXT_H
