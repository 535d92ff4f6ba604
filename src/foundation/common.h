// Shared internals: owners of descriptors, libxml2 objects and heap strings,
// bounded path forming, the configuration root, and the guard that keeps
// every exported function from letting an exception cross the C interface.
#ifndef KDCONF_FOUNDATION_COMMON_H
#define KDCONF_FOUNDATION_COMMON_H

#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include <libxml/globals.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include "kdconf.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

// ---- Owners ---------------------------------------------------------------

// Closes `fd` (negative: nothing); errno is kept.  While the process holds
// a classic record lock on the file, the descriptor is kept open until the
// lock goes instead (foundation/lock_table.h).
void close_descriptor(int fd) noexcept;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
  UniqueFd &operator=(UniqueFd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes through close_descriptor(), so that a descriptor of a file the
  // process holds a classic record lock on waits for the lock to go.
  void reset(int fd = -1) {
    close_descriptor(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct XmlDocDeleter {
  void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
struct XmlCharDeleter {
  void operator()(xmlChar *s) const { xmlFree(s); }
};
struct XPathObjectDeleter {
  void operator()(xmlXPathObject *o) const { xmlXPathFreeObject(o); }
};
struct XPathContextDeleter {
  void operator()(xmlXPathContext *c) const { xmlXPathFreeContext(c); }
};
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};

using XmlDoc = std::unique_ptr<xmlDoc, XmlDocDeleter>;
using XmlString = std::unique_ptr<xmlChar, XmlCharDeleter>;
using XPathObject = std::unique_ptr<xmlXPathObject, XPathObjectDeleter>;
using XPathContext = std::unique_ptr<xmlXPathContext, XPathContextDeleter>;
using CString = std::unique_ptr<char, FreeDeleter>;

// Holds a pthread mutex for a scope.  Lock results are not examined: the
// mutexes are statically initialised default mutexes used in a fixed order.
class MutexHold {
 public:
  explicit MutexHold(pthread_mutex_t &m) : m_(&m) { pthread_mutex_lock(m_); }
  ~MutexHold() {
    if (m_) pthread_mutex_unlock(m_);
  }
  MutexHold(const MutexHold &) = delete;
  MutexHold &operator=(const MutexHold &) = delete;

 private:
  pthread_mutex_t *m_;
};

// A NUL-terminated heap copy (malloc family) of at most `len` bytes of
// `value`, stopping at its NUL; null when it cannot be allocated.  Sized by
// what is copied, so no length, however large, can overflow the size.
CString copy_prefix(const char *value, std::size_t len);

// ---- Held-back diagnostics --------------------------------------------------

// While one lives, the messages that kdconf_err formats on this thread are
// kept instead of printed.  emit() prints them, in their order, as they
// would have been printed (into an enclosing hold, if there is one); what is
// still held when the hold goes is dropped.  An operation holds back what it
// reports before it knows whether the file it works on may be used at all.
// Unless `with_libxml` is false, libxml2's own output is held back too, for
// good: XmlErrorScope discards it while such a hold is active, KDCONF_DEBUG
// or not.  Holds nest; they end in the reverse order of their making.
// The reason of failure noted while a hold holds (foundation/reason.h) is
// held with its messages: emit() notes it, a hold that goes drops it.
class DiagnosticHold {
 public:
  explicit DiagnosticHold(bool with_libxml = true);
  ~DiagnosticHold();
  DiagnosticHold(const DiagnosticHold &) = delete;
  DiagnosticHold &operator=(const DiagnosticHold &) = delete;
  // Keeps what is held but holds nothing more: later messages are printed.
  void stop();
  // stop(), then prints what is held.
  void emit();
  // Called by kdconf_err for a formatted, non-empty message.
  void keep(const char *line) noexcept;
  // Whether the hold active on this thread, if any, holds libxml2's output.
  static bool holds_libxml() noexcept;

 private:
  std::string held_;  // the messages, each followed by a NUL
  DiagnosticHold *outer_;
  bool with_libxml_;
  bool active_ = true;
  int outer_reason_;     // noted before the hold
  int held_reason_ = 0;  // noted while it held
};

// ---- Configuration root and paths -----------------------------------------

// The configuration root: KD_CFG_ROOT read afresh, else "/kd_cfg".
const char *config_root();
// `explicit_root` when not null, else config_root().
const char *config_root(const char *explicit_root);

// snprintf into a zero-filled buffer of `size` bytes.  Returns false (and
// leaves the buffer empty) when the text does not fit: no path is ever used
// cut short.
bool format_bounded(char *buf, std::size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// True when `name` has ".." as one of its '/'-separated components, so that
// joining it to a root would address a file outside that root.
bool has_parent_component(const char *name);

// ---- XML -------------------------------------------------------------------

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

// The bound of entity expansion of one read (expansion_limit() and its
// constants) is in shared/kdconf_limits.h, which the tool builds from too.

// Holds libxml2's error output back for a scope: the calling thread's
// generic and structured error handlers (per-thread state in a threaded
// libxml2) are replaced by ones that discard everything, and restored when
// the scope ends, so the host program's handlers are never called for the
// library's own work and stay as they were.  While KDCONF_DEBUG is present
// when the scope begins, libxml2's default handler is installed instead: its
// messages go to standard error.  Scopes nest.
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

// Returned by first_unstorable_byte when every character is storable.
constexpr std::size_t kAllStorable = static_cast<std::size_t>(-1);

// Offset of the first byte of the first character that a document cannot
// hold among the at most `len` bytes of `value` (up to its NUL): a byte that
// is not part of a valid UTF-8 character (overlong forms, surrogates, code
// points above U+10FFFF and sequences cut short by `len` included), or a
// character outside XML 1.0's Char (C0 controls other than tab, line feed
// and carriage return; U+FFFE, U+FFFF).  kAllStorable when there is none.
std::size_t first_unstorable_byte(const char *value, std::size_t len);

// Checks the at most `len` bytes of `value` that a write would store: true
// when a document can hold them, else false after reporting under `label`
// that the value is too long (more than kMaxTextLength bytes) or at which
// byte (counted from 0) it holds a character that cannot be stored.
bool storable_value(const char *value, std::size_t len, const char *label);

// True when `name` is an XML name (the Name production of XML 1.0, read as
// UTF-8): what an element can be called.
bool is_xml_name(const char *name);

// Replaces the whole content of `node` by `value`, in which character and
// entity references are resolved as xmlNodeSetContent resolves them.  An
// '&' that does not begin a reference the document can hold (a character
// reference to a valid XML character, or a predefined or declared entity)
// is stored as a literal '&': left to xmlNodeSetContent it would lose the
// value or produce a file that no longer parses.  Returns false when
// libxml2 could not store a non-empty value (it ran out of memory and left
// the node empty).
bool set_node_content(xmlDocPtr doc, xmlNodePtr node, const char *value);

// ---- Exception guard for the C interface ----------------------------------

// Initialises libxml2 once per process before its first use.  libxml2 sets
// up its global state lazily, and two threads doing that at once race; the
// library may be entered by any number of threads first.
void ensure_xml_initialised() noexcept;

// Runs `body` and turns any exception (an allocation failure inside the C++
// runtime) into `failure`.  Every exported function goes through it.
// libxml2's own error output is held back for the whole call.
template <typename R, typename F>
R guard(R failure, F &&body) noexcept {
  ensure_xml_initialised();
  XmlErrorScope quiet_xml;
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_COMMON_H
