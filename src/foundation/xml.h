// The library's XML policy over libxml2: the options of every parse and the
// longest text node, libxml2's error output held back (XmlErrorScope),
// parsing bytes and files, serialising what a write stores and the edit of
// a document that every write makes (edit_document), the text of a
// node list under the expansion bound, what a value and an element name
// may hold, and setting a node's content.  xml.cc holds the parses,
// serialisation, texts and contents; xml_chars.cc the checks of characters
// and names.
#ifndef KDCONF_FOUNDATION_XML_H
#define KDCONF_FOUNDATION_XML_H

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "foundation/owners.h"
#include "shared/kdconf_chars.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

// The parser options of every parse the library makes (configuration files,
// key access, the product-specification document, streaming reads): set
// explicitly, so that settings a host program changed in libxml2's globals
// (entity substitution, DTD loading, blank handling) never apply to them.
// Entities are kept as references, no DTD or external entity is loaded and
// nothing is fetched from the network.
constexpr int kXmlParseOptions = XML_PARSE_NONET;

// Limits shared by every parse and kept by every write: the longest text
// node that any of the library's parsers accepts (libxml2's own limit
// without XML_PARSE_HUGE); a value longer than this is never stored.
constexpr std::size_t kMaxTextLength = XML_MAX_TEXT_LENGTH;
static_assert(kMaxTextLength == kMaxValueLength, "the tool's limit of a value is libxml2's");

// The bound of entity expansion of one read (expansion_limit() and its
// constants) is in shared/kdconf_limits.h, which the tool builds from too.

// Holds libxml2's error output back for a scope: the calling thread's
// generic and structured error handlers (per-thread state in a threaded
// libxml2) are replaced by ones that discard everything, and restored when
// the scope ends, so the host program's handlers are never called for the
// library's own work and stay as they were.  While a log function is set
// (kd_set_log) or KDCONF_DEBUG is present when the scope begins, libxml2's
// messages are collected instead and go where the library's diagnostics go:
// to the log function, else to standard error.  Scopes nest.
class XmlErrorScope {
 public:
  XmlErrorScope() noexcept;
  ~XmlErrorScope();
  XmlErrorScope(const XmlErrorScope &) = delete;
  XmlErrorScope &operator=(const XmlErrorScope &) = delete;

 private:
  xmlGenericErrorFunc generic_;
  void *generic_context_;
  xmlStructuredErrorFunc structured_;
  void *structured_context_;
  bool collecting_ = false;  // libxml2's output collected into lines
};

// Parses `len` bytes as the file `docname` holding them (its name gives the
// document's URL and resolves relative references), with kXmlParseOptions.
// Every parse of the library goes through here.  On failure reports what
// xml_get_doc reports for an unparsable file and returns null.
xmlDocPtr xml_doc_from_bytes(const char *bytes, std::size_t len, const char *docname);
// The same parse, reporting nothing: whether libxml2 raised any message
// (warnings included) is left in `raised`.
xmlDocPtr xml_doc_from_bytes_noting(const char *bytes, std::size_t len, const char *docname,
                                    bool &raised);

// xml_get_doc with the size of the file parsed in `size`: opens the file
// with open_regular (nothing but a regular file, never blocking), reads it
// whole and parses it with xml_doc_from_bytes, reporting failures as
// xml_get_doc does.
xmlDocPtr load_document(const char *docname, std::size_t &size);

// The indented serialisation of `doc` (what every write stores), in `text`
// with its length.  False when libxml2 could not produce it, or (reported)
// when the result would not parse again with xml_doc_from_bytes as the file
// `docname`: a write never stores what a later read refuses.
bool serialize_document(xmlDocPtr doc, const char *docname, XmlString &text, std::size_t &len);
// The same, freeing `doc` once it is written out, before the text is
// parsed again.  `expected`, when not 0, is about the size the text will
// have: it is then written into one buffer of that size.
bool serialize_document(XmlDoc &doc, const char *docname, XmlString &text, std::size_t &len,
                        std::size_t expected = 0);

// What an edit made of a document (the edit's own result).
enum class EditResult { changed, unchanged, refused };
// What edit_document made of a document.
enum class EditOutcome {
  unparsable,  // no document: its parse failed
  refused,     // the edit refused it, having reported why
  unchanged,   // the edit changed nothing: nothing is serialised
  serialised,  // `text` holds the edited document, which parses again
  unsaveable,  // it could not be serialised, or would not parse again
};

// Every write's edit of a document: `doc` (null when its parse failed;
// reported as "<label>: xml_get_doc failed"), changed by `edit(doc)`, then
// serialised into `text` and `len` by serialize_document (`expected` its
// size estimate).  A serialisation that fails is reported as
// "<save_label>: save failed, cfgpath <docname>" when `save_label` is given;
// `text` then holds what would not parse again, if anything.  What `edit`
// throws passes through, the document freed.
template <typename Edit>
EditOutcome edit_document(XmlDoc doc, const char *docname, const char *label,
                          const char *save_label, Edit &&edit, XmlString &text, std::size_t &len,
                          std::size_t expected = 0);

// The text of the node list `list` (text and CDATA nodes, entity references
// replaced by their text) as xmlNodeListGetString(doc, list, 1) gives it, in
// `text`; null when there is none.  Returns false, after reporting, once the
// text and the references expanded on the way (kEntityReferenceCost each)
// would exceed `limit` bytes (expansion_limit() of the document's size).
// Throws std::bad_alloc when memory runs out, which the exported functions'
// guard turns into their failure result.
bool list_text(xmlDocPtr doc, xmlNodePtr list, std::size_t limit, XmlString &text);

// list_text's walk for several texts of one read that share one bound:
// appends the text of `list` to `out` (`any` set once something is
// appended) and adds what it appended and kEntityReferenceCost per expanded
// reference to `spent`.  False, after reporting as list_text does, once
// `spent` would pass `limit`; `out` may then hold part of the text.
bool append_list_text(xmlDocPtr doc, xmlNodePtr list, std::size_t limit, std::size_t &spent,
                      std::string &out, bool &any);

// list_text of the children of `node`: the value text of an element.
bool node_text(xmlDocPtr doc, xmlNodePtr node, std::size_t limit, XmlString &text);

// What a document can hold (first_unstorable_byte, is_xml_name) is in
// shared/kdconf_chars.h, which the tool builds from too.

// Checks the at most `len` bytes of `value` that a write would store: true
// when a document can hold them, else false after reporting under `label`
// that the value is too long (more than kMaxTextLength bytes) or at which
// byte (counted from 0) it holds a character that cannot be stored.
bool storable_value(const char *value, std::size_t len, const char *label);

// Replaces the whole content of `node` by `value`, in which character and
// entity references are resolved as xmlNodeSetContent resolves them.  An
// '&' that does not begin a reference the document can hold (a character
// reference to a valid XML character, or a predefined or declared entity)
// is stored as a literal '&': left to xmlNodeSetContent it would lose the
// value or produce a file that no longer parses.  Returns false when
// libxml2 could not store a non-empty value (it ran out of memory and left
// the node empty).
bool set_node_content(xmlDocPtr doc, xmlNodePtr node, const char *value);

// ---- edit_document's body -------------------------------------------------

using DocumentEditor = EditResult (*)(void *edit, xmlDocPtr doc);
EditOutcome edit_document_with(XmlDoc doc, const char *docname, const char *label,
                               const char *save_label, DocumentEditor editor, void *edit,
                               XmlString &text, std::size_t &len, std::size_t expected);

template <typename Edit>
EditOutcome edit_document(XmlDoc doc, const char *docname, const char *label,
                          const char *save_label, Edit &&edit, XmlString &text, std::size_t &len,
                          std::size_t expected) {
  using F = std::remove_reference_t<Edit>;
  return edit_document_with(
      std::move(doc), docname, label, save_label,
      [](void *f, xmlDocPtr d) { return (*static_cast<F *>(f))(d); }, &edit, text, len, expected);
}

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_XML_H
