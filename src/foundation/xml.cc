// The library's parses and writes of XML (foundation/xml.h): libxml2's
// error output held back, parsing bytes and files, serialising a document,
// the texts of node lists under the expansion bound and setting a node's
// content; and the exported XML access helpers over libxml2: load a
// document, evaluate an XPath expression into a non-empty node set, find a
// child by name or by an attribute value.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/SAX2.h>
#include <libxml/entities.h>
#include <libxml/parserInternals.h>

#include <libxml/globals.h>
#include <libxml/uri.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "foundation/diagnostics.h"
#include "foundation/files.h"
#include "foundation/guard.h"
#include "foundation/owners.h"
#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"
#include "shared/kdconf_text.h"

namespace kdconf {

namespace {
void discard_generic(void *, const char *, ...) {}
void discard_structured(void *, xmlErrorPtr) {}
}  // namespace

XmlErrorScope::XmlErrorScope() noexcept
    : generic_(xmlGenericError),
      generic_context_(xmlGenericErrorContext),
      structured_(xmlStructuredError),
      structured_context_(xmlStructuredErrorContext) {
  FILE *collected = nullptr;
  if (!DiagnosticHold::holds_libxml() && libxml_output_wanted()) collected = libxml_output_stream();
  if (collected) {
    // libxml2's default handlers, as they format each message (position,
    // the document's line), writing to a stream whose text is collected
    // into lines that go where the library's diagnostics go (standard error
    // under KDCONF_DEBUG).
    xmlSetStructuredErrorFunc(nullptr, nullptr);
    xmlSetGenericErrorFunc(collected, nullptr);
    collecting_ = true;
  } else {
    // A structured handler takes every error that libxml2 raises (parser,
    // XPath, output); the generic one what it prints directly.
    xmlSetStructuredErrorFunc(nullptr, discard_structured);
    xmlSetGenericErrorFunc(nullptr, discard_generic);
  }
}

XmlErrorScope::~XmlErrorScope() {
  if (collecting_) finish_libxml_output();
  xmlSetStructuredErrorFunc(structured_context_, structured_);
  xmlSetGenericErrorFunc(generic_context_, generic_);
}

namespace {

void note_raised_structured(void *raised, xmlErrorPtr) { *static_cast<bool *>(raised) = true; }
void note_raised_generic(void *raised, const char *, ...) { *static_cast<bool *>(raised) = true; }

// xml_doc_from_bytes without its message.  With `raised`, libxml2's
// messages are not printed but noted there.
xmlDocPtr parse_bytes(const char *bytes, std::size_t len, const char *docname,
                      bool *raised = nullptr) {
  XmlErrorScope quiet_xml;
  if (raised) {
    *raised = false;
    xmlSetStructuredErrorFunc(raised, note_raised_structured);
    xmlSetGenericErrorFunc(raised, note_raised_generic);
  }
  xmlDocPtr doc = nullptr;
  XmlSection section;  // makes and frees a parser and its dictionary
  if (len <= static_cast<std::size_t>(INT32_MAX)) {
    // The input is named after the file, as xmlParseFile names it, so the
    // document gets the file's URL and relative references resolve the same
    // way.
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(bytes, static_cast<int>(len));
    if (ctxt) {
      bool named = true;
      if (ctxt->input && !ctxt->input->filename) {
        ctxt->input->filename = reinterpret_cast<char *>(xmlCanonicPath(BAD_CAST docname));
        named = ctxt->input->filename != nullptr;
      }
      if (!ctxt->directory) ctxt->directory = xmlParserGetDirectory(docname);
      // Explicit options (names from the document dictionary, line numbers
      // kept) instead of whatever libxml2's global defaults are now.  The
      // context starts with the defaults' option bits, which the parser
      // also consults (entity substitution there loads external entities):
      // they are cleared first.
      ctxt->options = 0;
      if (xmlCtxtUseOptions(ctxt, kXmlParseOptions) != 0) named = false;
      // The options keep blanks but leave the handler that drops them, set
      // when the global default said so: whitespace is text like any other.
      if (ctxt->sax) ctxt->sax->ignorableWhitespace = xmlSAX2Characters;
      if (named) xmlParseDocument(ctxt);
      // A parser that ran out of memory stops building the tree without
      // always marking the document as not well-formed: a cut tree.
      if (named && ctxt->wellFormed && ctxt->errNo != XML_ERR_NO_MEMORY) {
        doc = ctxt->myDoc;
      } else if (ctxt->myDoc) {
        xmlFreeDoc(ctxt->myDoc);
      }
      if (!named || ctxt->errNo == XML_ERR_NO_MEMORY) note_reason(KD_ENOMEM);
      ctxt->myDoc = nullptr;
      xmlFreeParserCtxt(ctxt);
    } else if (len > 0) {  // libxml2 refuses empty input
      note_reason(KD_ENOMEM);
    }
  }
  return doc;
}

// Whether the bytes parse, libxml2 reporting nothing: a parse that failed
// is tried again only to tell a document at fault from memory that ran out
// (libxml2 reports some of its allocation failures as errors of the
// document).
bool parses_again(const char *bytes, std::size_t len, const char *docname) {
  DiagnosticHold quiet;
  XmlDoc again(parse_bytes(bytes, len, docname));
  return again != nullptr;
}

}  // namespace

xmlDocPtr xml_doc_from_bytes(const char *bytes, std::size_t len, const char *docname) {
  xmlDocPtr doc = parse_bytes(bytes, len, docname);
  if (!doc && reason_wanted())
    note_reason(parses_again(bytes, len, docname) ? KD_ENOMEM : KD_EPARSE);
  if (!doc) kdconf_err("%s: xmlParseFile failed, docname %s\n", "xml_get_doc", docname);
  return doc;
}

xmlDocPtr xml_doc_from_bytes_noting(const char *bytes, std::size_t len, const char *docname,
                                    bool &raised) {
  return parse_bytes(bytes, len, docname, &raised);
}

xmlDocPtr load_document(const char *docname, std::size_t &size) {
  size = 0;
  // Opened so that a FIFO or a device at the name cannot stall the call.
  struct stat st;
  UniqueFd fd = docname ? open_regular(docname, O_RDONLY, 0, &st) : UniqueFd();
  std::string bytes;
  int rc = -EINVAL;  // no name
  if (fd.valid()) {
    rc = read_whole(fd.get(), bytes, static_cast<std::size_t>(st.st_size));
  } else if (docname) {
    rc = errno ? -errno : -1;
  }
  if (rc != 0) {
    note_status_reason(rc);
    // A name that exists but gives no document is the parser's failure.
    if (docname && access(docname, F_OK) == 0) {
      kdconf_err("%s: xmlParseFile failed, docname %s\n", "xml_get_doc", docname);
    } else {
      kdconf_err("%s: access failed, docname %s\n", "xml_get_doc", docname ? docname : "(null)");
    }
    return nullptr;
  }
  fd.reset();
  size = bytes.size();
  return xml_doc_from_bytes(bytes.data(), bytes.size(), docname);
}

namespace {

// The document saved as xmlDocDumpFormatMemory saves it (indented, in its
// own encoding, as XML), into a buffer sized for `expected` bytes whose
// content becomes `text`: the text is held once, where the dump would hold
// a growing buffer and then a copy of it.  False when it could not be
// saved.
bool save_into_buffer(xmlDocPtr doc, std::size_t expected, XmlString &text, std::size_t &len) {
  if (expected > static_cast<std::size_t>(INT_MAX) - 4096) return false;
  xmlBufferPtr buf = xmlBufferCreateSize(expected + 4096);
  if (!buf) return false;
  xmlBufferSetAllocationScheme(buf, XML_BUFFER_ALLOC_DOUBLEIT);
  bool ok = false;
  xmlSaveCtxtPtr save = xmlSaveToBuffer(buf, reinterpret_cast<const char *>(doc->encoding),
                                        XML_SAVE_FORMAT | XML_SAVE_AS_XML);
  if (save) {
    const long saved = xmlSaveDoc(save, doc);
    const int closed = xmlSaveClose(save);
    ok = saved >= 0 && closed >= 0;
  }
  if (ok) {
    len = static_cast<std::size_t>(xmlBufferLength(buf));
    text.reset(xmlBufferDetach(buf));
    ok = text != nullptr;
  }
  xmlBufferFree(buf);
  return ok;
}

// The document as serialize_document writes it, into `text`; `expected`:
// about the size it will have, 0 when unknown.
bool dump_document(xmlDocPtr doc, XmlString &text, std::size_t &len, std::size_t expected = 0) {
  XmlErrorScope quiet_xml;
  if (expected > 0 && save_into_buffer(doc, expected, text, len)) return true;
  text.reset();
  xmlChar *mem = nullptr;
  int size = 0;
  xmlDocDumpFormatMemory(doc, &mem, &size, 1);
  text.reset(mem);
  if (!text || size < 0) {
    note_reason(KD_ENOMEM);
    return false;
  }
  len = static_cast<std::size_t>(size);
  return true;
}

bool parses_as_written(const char *docname, const XmlString &text, std::size_t len);

}  // namespace

bool serialize_document(xmlDocPtr doc, const char *docname, XmlString &text, std::size_t &len) {
  return dump_document(doc, text, len) && parses_as_written(docname, text, len);
}

bool serialize_document(XmlDoc &doc, const char *docname, XmlString &text, std::size_t &len,
                        std::size_t expected) {
  if (!dump_document(doc.get(), text, len, expected)) return false;
  // The edited tree is freed before the text is parsed again: a write
  // holds at most one tree of the document at a time.
  doc.reset();
  return parses_as_written(docname, text, len);
}

EditOutcome edit_document_with(XmlDoc doc, const char *docname, const char *label,
                               const char *save_label, DocumentEditor editor, void *edit,
                               XmlString &text, std::size_t &len, std::size_t expected) {
  if (!doc) {
    kdconf_err("%s: xml_get_doc failed\n", label);
    return EditOutcome::unparsable;
  }
  switch (editor(edit, doc.get())) {
    case EditResult::refused: return EditOutcome::refused;
    case EditResult::unchanged: return EditOutcome::unchanged;
    case EditResult::changed: break;
  }
  if (!serialize_document(doc, docname, text, len, expected)) {
    if (save_label) kdconf_err("%s: save failed, cfgpath %s\n", save_label, docname);
    return EditOutcome::unsaveable;
  }
  return EditOutcome::serialised;
}

namespace {

bool parses_as_written(const char *docname, const XmlString &text, std::size_t len) {
  XmlErrorScope quiet_xml;
  // Parsed again by the parser every read uses, under its limits: what it
  // refuses (a text node beyond its length limit, a reference it does not
  // allow where the value put it) is never written.
  XmlDoc again(parse_bytes(reinterpret_cast<const char *>(text.get()), len, docname));
  if (!again) {
    if (reason_wanted()) {
      const bool parses = parses_again(reinterpret_cast<const char *>(text.get()), len, docname);
      note_reason(parses ? KD_ENOMEM : KD_EVALUE);
    }
    kdconf_err("%s: the new content would not parse, not written: %s\n", "serialize_document",
               docname);
    return false;
  }
  return true;
}

// Length of the reference that starts at `p` (an '&'), or 0 when there is
// none the document could hold.
std::size_t reference_length(xmlDocPtr doc, const char *p) {
  const char *end = std::strchr(p, ';');
  if (!end || end == p + 1) return 0;
  std::string body(p + 1, end);
  if (body[0] == '#') {
    bool hex = body.size() > 1 && (body[1] == 'x');
    std::size_t first = hex ? 2 : 1;
    if (body.size() <= first || body.size() - first > 8) return 0;
    for (std::size_t i = first; i < body.size(); ++i) {
      if (!(hex ? std::isxdigit(static_cast<unsigned char>(body[i]))
                : std::isdigit(static_cast<unsigned char>(body[i]))))
        return 0;
    }
    unsigned long code = std::strtoul(body.c_str() + first, nullptr, hex ? 16 : 10);
    return code <= 0x10FFFF && xmlIsChar(static_cast<unsigned int>(code)) ? body.size() + 2 : 0;
  }
  // An entity is declared under a name (the parser checks the production
  // that is_xml_name checks), so no other body can refer to one.
  if (!is_xml_name(body.c_str())) return 0;
  return xmlGetDocEntity(doc, BAD_CAST body.c_str()) ? body.size() + 2 : 0;
}

}  // namespace

namespace {
// xmlNodeSetContent returns nothing: out of memory it leaves the node empty
// or with part of the value, and has reported the failure as libxml2's last
// error.
bool set_content_checked(xmlNodePtr node, const char *value) {
  xmlResetLastError();
  xmlNodeSetContent(node, BAD_CAST value);
  const xmlError *last = xmlGetLastError();
  if (last && last->code == XML_ERR_NO_MEMORY) return false;
  return !*value || node->children;
}
}  // namespace

bool set_node_content(xmlDocPtr doc, xmlNodePtr node, const char *value) {
  if (!std::strchr(value, '&')) return set_content_checked(node, value);
  std::string safe;
  for (const char *p = value; *p;) {
    if (*p != '&') {
      safe += *p++;
      continue;
    }
    std::size_t n = reference_length(doc, p);
    if (n == 0) {
      safe += "&amp;";
      ++p;
    } else {
      safe.append(p, n);
      p += n;
    }
  }
  return set_content_checked(node, safe.c_str());
}

bool append_list_text(xmlDocPtr doc, xmlNodePtr list, std::size_t limit, std::size_t &spent,
                      std::string &out, bool &any) {
  // Built in one growing buffer: libxml2's own function appends each piece
  // to a copy of everything before it, quadratic in the expanded length.
  if (spent > limit || !append_expanded_text(doc, list, limit, 0, out, spent, any)) {
    note_reason(KD_EVALUE);
    kdconf_err("%s: expanded text exceeds %zu bytes\n", "node_text", limit);
    return false;
  }
  return true;
}

bool list_text(xmlDocPtr doc, xmlNodePtr list, std::size_t limit, XmlString &text) {
  text.reset();
  std::string out;
  std::size_t spent = 0;
  bool any = false;
  if (!append_list_text(doc, list, limit, spent, out, any)) return false;
  if (!any) return true;
  text.reset(xmlStrndup(BAD_CAST out.data(), static_cast<int>(out.size())));
  if (!text) throw std::bad_alloc();
  return true;
}

bool node_text(xmlDocPtr doc, xmlNodePtr node, std::size_t limit, XmlString &text) {
  return list_text(doc, node->children, limit, text);
}

}  // namespace kdconf

extern "C" xmlDocPtr xml_get_doc(const char *docname) {
  kdconf::ensure_xml_initialised();
  try {
    std::size_t size = 0;
    return kdconf::load_document(docname, size);
  } catch (...) {
    kdconf::note_reason(KD_ENOMEM);
    return nullptr;
  }
}

extern "C" xmlXPathObjectPtr xml_get_nodeset(xmlDocPtr doc, const xmlChar *xpath) {
  kdconf::ensure_xml_initialised();
  kdconf::XmlErrorScope quiet_xml;
  kdconf::XPathContext context;
  if (doc) {
    kdconf::XmlSection section;  // the context's function table takes a hash seed
    context.reset(xmlXPathNewContext(doc));
  }
  if (!context) {
    kdconf_err("%s: xmlXPathNewContext failed\n", "xml_get_nodeset");
    return nullptr;
  }
  kdconf::XPathObject result(xpath ? xmlXPathEvalExpression(xpath, context.get()) : nullptr);
  context.reset();
  if (!result) {
    kdconf_err("%s: xmlXPathEvalExpression failed\n", "xml_get_nodeset");
    return nullptr;
  }
  xmlNodeSetPtr set = result->nodesetval;
  if (!set || set->nodeNr == 0 || !set->nodeTab) {
    result.reset();
    kdconf_err("%s: xmlXPathNodeSetIsEmpty return success\n", "xml_get_nodeset");
    return nullptr;
  }
  return result.release();
}

extern "C" xmlNodePtr xml_parse_keyword(xmlNodePtr node, const xmlChar *name) {
  if (!node) return nullptr;
  for (xmlNodePtr child = node->children; child; child = child->next) {
    if (xmlStrcmp(child->name, name) == 0) return child;
  }
  return nullptr;
}

extern "C" xmlNodePtr xml_parse_attr(xmlNodePtr node, const xmlChar *name, const xmlChar *attr,
                                     const xmlChar *value) {
  kdconf::ensure_xml_initialised();
  kdconf::XmlErrorScope quiet_xml;
  if (!node) return nullptr;
  for (xmlNodePtr child = node->children; child; child = child->next) {
    if (xmlStrcmp(child->name, name) != 0) continue;
    kdconf::XmlString got(attr ? xmlGetProp(child, attr) : nullptr);
    if (xmlStrcmp(got.get(), value) == 0) return child;
  }
  return nullptr;
}
