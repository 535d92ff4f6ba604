// Sections of the library's calls into libxml2 that a fork must not cut.
//
// libxml2 guards the reference counts and the hash seed of its dictionaries
// with one process-wide mutex of its own, taken whenever a parser, a
// streaming reader or an XPath context is made and whenever a document or a
// parser is freed.  A fork while another thread holds it leaves that mutex
// locked for good in the child, whose next parse then never returns.  So
// every call of the library that can take it runs inside an XmlSection, and
// before a fork the forking thread waits until no thread is inside one
// (ForkStage::xml, foundation/fork.h).
//
// A section is a leaf: nothing inside it waits for a mutex of the library
// other than the diagnostics' (libxml2's messages end there), so a fork that
// holds the earlier stages' mutexes always sees the sections it waits for
// end.  Sections nest within a thread; only the outermost one counts.
#ifndef KDCONF_FOUNDATION_XML_SECTION_H
#define KDCONF_FOUNDATION_XML_SECTION_H

namespace kdconf {

class XmlSection {
 public:
  XmlSection() noexcept;
  ~XmlSection();
  XmlSection(const XmlSection &) = delete;
  XmlSection &operator=(const XmlSection &) = delete;
};

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_XML_SECTION_H
