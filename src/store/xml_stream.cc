// libxml2's streaming reader over a configuration document's bytes.
#include "store/xml_stream.h"

#include <cstdint>

#include "foundation/xml.h"

namespace kdconf {

namespace {

void note_reader_message(void *reported, xmlErrorPtr) { *static_cast<bool *>(reported) = true; }
void note_generic_message(void *reported, const char *, ...) {
  *static_cast<bool *>(reported) = true;
}

}  // namespace

XmlStream::XmlStream(const std::string &bytes)
    : generic_(xmlGenericError),
      generic_context_(xmlGenericErrorContext),
      structured_(xmlStructuredError),
      structured_context_(xmlStructuredErrorContext) {
  // What libxml2 reports on this thread outside the reader's own handler
  // (conversion errors of the declared encoding, for one) is noted too.
  xmlSetStructuredErrorFunc(&reported_, note_reader_message);
  xmlSetGenericErrorFunc(&reported_, note_generic_message);
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return;
  // No URL: nothing is loaded from outside the bytes, and libxml2 leaks
  // its input when copying a URL runs out of memory.
  reader_.reset(xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                   kXmlParseOptions));
  if (!reader_) return;
  // The reader's parser starts from libxml2's global defaults, which a host
  // program may have changed; the options above do not clear them all.
  for (int prop : {XML_PARSER_LOADDTD, XML_PARSER_DEFAULTATTRS, XML_PARSER_VALIDATE,
                   XML_PARSER_SUBST_ENTITIES}) {
    if (xmlTextReaderSetParserProp(reader_.get(), prop, 0) != 0) {
      reader_.reset();
      return;
    }
  }
  xmlTextReaderSetStructuredErrorHandler(reader_.get(), note_reader_message, &reported_);
}

XmlStream::~XmlStream() {
  reader_.reset();
  xmlSetStructuredErrorFunc(structured_context_, structured_);
  xmlSetGenericErrorFunc(generic_context_, generic_);
}

}  // namespace kdconf
