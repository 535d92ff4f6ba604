// Which children of a configuration document are its groups and keys, for
// the calls of the library that name occurrences (listings, edits, reads by
// position) and for the kdconf tool alike: element children only, matched
// by the name as written in the file.  A prefixed name "p:g" matches <p:g>
// whatever namespace the prefix stands for, and is reported so; other node
// kinds (text, comments, processing instructions) are never a group or a
// key, whatever libxml2 calls them.  (The original reads and writes,
// kd_getcfg, kd_setcfg and the batch, keep their own rule: the first child
// of any kind whose local name matches.)
#ifndef KDCONF_SHARED_ELEMENTS_H
#define KDCONF_SHARED_ELEMENTS_H

#include <libxml/tree.h>

#include <cstring>
#include <string>

namespace kdconf {

// The name of element `n` as written in the file: "prefix:local", or the
// local name alone.
inline void append_written_name(const xmlNode *n, std::string &out) {
  if (n->ns && n->ns->prefix) {
    out.append(reinterpret_cast<const char *>(n->ns->prefix));
    out.push_back(':');
  }
  out.append(reinterpret_cast<const char *>(n->name));
}

inline std::string written_name(const xmlNode *n) {
  std::string out;
  append_written_name(n, out);
  return out;
}

// Whether `n` is a group or key called `name`: an element whose name as
// written equals `name`, byte for byte.
inline bool is_element_named(const xmlNode *n, const char *name) {
  if (n->type != XML_ELEMENT_NODE || !n->name) return false;
  const char *local = reinterpret_cast<const char *>(n->name);
  if (!n->ns || !n->ns->prefix) return std::strcmp(local, name) == 0;
  const char *prefix = reinterpret_cast<const char *>(n->ns->prefix);
  const std::size_t plen = std::strlen(prefix);
  return std::strncmp(name, prefix, plen) == 0 && name[plen] == ':' &&
         std::strcmp(name + plen + 1, local) == 0;
}

}  // namespace kdconf

#endif  // KDCONF_SHARED_ELEMENTS_H
