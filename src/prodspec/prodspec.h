// Internal interface of the product-specification subsystem: the held
// document and its lock, the choice of the document path, the lookups that
// are not exported (locked and unlocked forms), and the integer forms used by
// the accessors.  Nothing here is part of the library's exported interface;
// the build hides every symbol that include/kdconf.h does not declare.
#ifndef KDCONF_PRODSPEC_PRODSPEC_H
#define KDCONF_PRODSPEC_PRODSPEC_H

#include <pthread.h>

#include <cstddef>

#include "kdconf.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

// The parsed prodspec.xml, null until the first parse succeeds; afterwards
// held (never freed or replaced) until the process ends.  Read and set only
// with prodspec_lk held, except by the exported unlocked reverse search,
// whose callers promise that no other lookup runs meanwhile.
extern xmlDocPtr prodspec_doc;
// The size in bytes of the file prodspec_doc was parsed from: it bounds the
// text that entity expansion may build for one lookup.
extern std::size_t prodspec_doc_size;
extern pthread_mutex_t prodspec_lk;

// Makes `doc` the held document, with its index when `indexed` (without
// one, every lookup walks the document).  The document parsed by the first
// lookup is held this way; tests and fuzz targets hold their own.  Run with
// prodspec_lk held and no document held.
void prodspec_hold(xmlDocPtr doc, bool indexed = true);
// Frees the held document and its index, as if none had been parsed yet.
// Only for tests, benchmarks and fuzz targets; run with prodspec_lk held.
void prodspec_forget_for_testing();

// Size of the path buffer of every lookup: a document path has at most 127
// characters.
constexpr std::size_t kProdspecPathSize = 128;

// The override location of the document, tested before the root-relative
// one, is kProdspecOverridePath (shared/kdconf_limits.h).

// The root element of the held document, parsing it first when no document
// is held yet.  Reports every failure under `label` and returns null then.
// Must run with prodspec_lk held (or under the unlocked reverse search's
// promise).
xmlNodePtr prodspec_root(const char *label);

// Decimal text as atoi reads it; numbers outside the range of int saturate
// at INT_MIN or INT_MAX.
int decimal_value(const char *text);

}  // namespace kdconf

extern "C" {

// Writes the path of the document into `buf` (`size` bytes): the override
// file when it exists (whatever kind of object it is), else
// "<root>/prodspec/prodspec.xml" with `root` (or "/kd_cfg" when null) used
// unchanged.  Returns 0 when the path was written; -1 when `buf` is null or
// the path does not fit (the buffer is then left empty, never holding a cut
// path).
int __kdconf_prodspec_path(char *buf, unsigned int size, const char *root);

// Lookups.  Each returns a heap copy (free()) of the value text of one
// element, or null when there is none; the unlocked forms report under their
// own names.  The locked forms hold prodspec_lk around their unlocked form.
char *__kdconf_card_serid_level_char(int a, int b, int c, int d, const char *name);
char *kdconf_card_serid_level_char(int a, int b, int c, int d, const char *name);
char *__kdconf_card_type_level_char(int a, int b, int c, int d, int type, const char *name);
char *kdconf_card_type_level_char(int a, int b, int c, int d, int type, const char *name);
char *__kdconf_card_prodinfo_lang_char(int id, const char *lang, const char *name);
char *__kdconf_card_public_char(const char *section, const char *name);
char *kdconf_card_public_char(const char *section, const char *name);
char *__kdconf_card_public_prop_char(const char *section, const char *element, const char *attr,
                                     const char *value);
char *kdconf_card_public_prop_char(const char *section, const char *element, const char *attr,
                                   const char *value);
char *__kdconf_card_prodinfo_char(int id, const char *name);

// Integer forms: -1 when the lookup finds nothing, else the converted text.
int kdconf_card_serid_level_int(int a, int b, int c, int d, const char *name);
int kdconf_card_type_level_int(int a, int b, int c, int d, int type, const char *name);
int kdconf_card_type_level_hex(int a, int b, int c, int d, int type, const char *name);
int kdconf_card_public_int(const char *section, const char *name);

}  // extern "C"

#endif  // KDCONF_PRODSPEC_PRODSPEC_H
