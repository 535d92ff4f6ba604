// libxml2's streaming reader over the bytes of a configuration document, as
// the store's streaming passes use it: the store's parse options, none of
// libxml2's global defaults that a host program may have changed (DTD
// loading, default attributes, validation, entity substitution), and
// whatever libxml2 reports while it lives noted instead of printed, so that
// a pass that met any message hands its work to a parse of the document,
// which prints libxml2's messages once.
#ifndef KDCONF_STORE_XML_STREAM_H
#define KDCONF_STORE_XML_STREAM_H

#include <libxml/xmlreader.h>

#include <memory>
#include <string>

#include "foundation/xml_section.h"

namespace kdconf {

class XmlStream {
 public:
  // A reader over `bytes`, which must outlive it; get() is null when none
  // could be made.
  explicit XmlStream(const std::string &bytes);
  ~XmlStream();
  XmlStream(const XmlStream &) = delete;
  XmlStream &operator=(const XmlStream &) = delete;

  xmlTextReaderPtr get() const { return reader_.get(); }
  // Whether libxml2 reported anything, an error or a warning, on this
  // thread since the reader was made.
  bool reported() const { return reported_; }

 private:
  struct ReaderDeleter {
    void operator()(xmlTextReader *r) const { xmlFreeTextReader(r); }
  };

  // The reader makes, shares and frees a dictionary as it reads.
  XmlSection section_;
  bool reported_ = false;
  // libxml2's handlers of this thread as they were, restored when it goes.
  xmlGenericErrorFunc generic_;
  void *generic_context_;
  xmlStructuredErrorFunc structured_;
  void *structured_context_;
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader_;
};

}  // namespace kdconf

#endif  // KDCONF_STORE_XML_STREAM_H
