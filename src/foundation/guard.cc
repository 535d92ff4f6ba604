// libxml2's one-time set-up for the guard of the C interface.
#include "foundation/guard.h"

#include <pthread.h>

#include <libxml/parser.h>

namespace kdconf {

namespace {
pthread_once_t xml_once = PTHREAD_ONCE_INIT;
void initialise_xml() { xmlInitParser(); }
}  // namespace

void ensure_xml_initialised() noexcept { pthread_once(&xml_once, initialise_xml); }

}  // namespace kdconf
