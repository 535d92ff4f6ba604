// Whether a value that a write would store fits a document; the rules of
// what a document can hold are in shared/kdconf_chars.h.
#include <cstring>

#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"

namespace kdconf {

bool storable_value(const char *value, std::size_t len, const char *label) {
  if (strnlen(value, len) > kMaxTextLength) {
    note_reason(KD_EVALUE);
    kdconf_err("%s: value too long\n", label);
    return false;
  }
  std::size_t bad = first_unstorable_byte(value, len);
  if (bad == kAllStorable) return true;
  note_reason(KD_EVALUE);
  kdconf_err("%s: value holds a character a configuration file cannot store, at byte %zu\n", label,
             bad);
  return false;
}

}  // namespace kdconf
