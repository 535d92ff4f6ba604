// Accessors of the product specification: thin functions over the locked
// lookups with fixed element names, integer conversions and defaults.  They
// report nothing themselves; a lookup that finds nothing has reported why.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/guard.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "kdconf.h"
#include "prodspec/prodspec.h"

namespace kdconf {

// The number is read up to the first character that does not belong to it, and text that starts
// with no number gives 0: "12ab" gives 12 and "abc" gives 0. The text must not be null; as_int and
// the list search below check that before calling.
int decimal_value(const char *text) {
  // atoi's reading (white space, sign, digits), without its undefined result
  // for numbers that int cannot hold.
  long v = std::strtol(text, nullptr, 10);
  // strtol already stops at the limits of long, so these two tests only matter where long is wider
  // than int: "3000000000" then becomes INT_MAX instead of being cut to a negative number.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

namespace {

// -1 when the lookup found nothing, else the text converted by `convert`.
int as_int(char *text, int (*convert)(const char *)) {
  // A stored "-1" gives the same result as a missing value, so callers of the integer forms cannot
  // tell the two apart.
  if (!text) return -1;
  // The looked-up text is owned here and released on return, after the conversion; a caller must
  // not use the pointer it passed in again.
  CString owned(text);
  return convert(owned.get());
}

char *card_value(int a, int b, int c, int d, int type, const char *name) {
  return kdconf_card_type_level_char(a, b, c, d, type, name);
}

// Ends in the same text lookup as card_value, followed by as_int, so a missing element gives -1.
int card_decimal(int a, int b, int c, int d, int type, const char *name) {
  return kdconf_card_type_level_int(a, b, c, d, type, name);
}

char *set_value(int id, const char *name) { return kdconf_card_prodinfo_char(id, name); }

}  // namespace

}  // namespace kdconf

using kdconf::guard;

// ---- Integer forms (internal) -------------------------------------------------

extern "C" int kdconf_card_serid_level_int(int a, int b, int c, int d, const char *name) {
  return kdconf::as_int(kdconf_card_serid_level_char(a, b, c, d, name), kdconf::decimal_value);
}

extern "C" int kdconf_card_type_level_int(int a, int b, int c, int d, int type, const char *name) {
  return kdconf::as_int(kdconf_card_type_level_char(a, b, c, d, type, name), kdconf::decimal_value);
}

// Differs from the decimal form only in the converter: hex_value is also what the index uses to
// read card types.
extern "C" int kdconf_card_type_level_hex(int a, int b, int c, int d, int type, const char *name) {
  return kdconf::as_int(kdconf_card_type_level_char(a, b, c, d, type, name), kdconf::hex_value);
}

extern "C" int kdconf_card_public_int(const char *section, const char *name) {
  return kdconf::as_int(kdconf_card_public_char(section, name), kdconf::decimal_value);
}

// ---- Series and card values keyed by the caller ------------------------------

extern "C" char *kdconf_series_specinfo_char(const char *key, int a, int b, int c, int d) {
  // A null key ends here, before any lookup runs, so this path reports nothing. The other
  // accessors with a caller's key do the same.
  if (!key) return nullptr;
  return guard<char *>(nullptr, [&] { return kdconf_card_serid_level_char(a, b, c, d, key); });
}

extern "C" int kdconf_series_specinfo_int(const char *key, int a, int b, int c, int d) {
  if (!key) return -1;
  return guard(-1, [&] { return kdconf_card_serid_level_int(a, b, c, d, key); });
}

extern "C" char *kdconf_card_specinfo(const char *key, int a, int b, int c, int d, int type) {
  if (!key) return nullptr;
  return guard<char *>(nullptr, [&] { return kdconf::card_value(a, b, c, d, type, key); });
}

extern "C" char *kdconf_card_specinfo_char(const char *key, int a, int b, int c, int d, int type) {
  return kdconf_card_specinfo(key, a, b, c, d, type);
}

extern "C" int kdconf_card_specinfo_int(const char *key, int a, int b, int c, int d, int type) {
  if (!key) return -1;
  return guard(-1, [&] { return kdconf::card_decimal(a, b, c, d, type, key); });
}

// ---- Global, OID and compatibility tables -------------------------------------

extern "C" char *kdconf_card_global_char(const char *key) {
  if (!key) return nullptr;
  return guard<char *>(nullptr, [&] { return kdconf_card_public_char("global", key); });
}

extern "C" int kdconf_card_global_int(const char *key) {
  if (!key) return -1;
  return guard(-1, [&] { return kdconf_card_public_int("global", key); });
}

extern "C" char *kdconf_card_oidpre_byid(const char *id) {
  if (!id) return nullptr;
  // Searches the "oidpre" children of "oidtree" by their "id", one of the keyed searches the index
  // holds a table for.
  return guard<char *>(nullptr,
                       [&] { return kdconf_card_public_prop_char("oidtree", "oidpre", "id", id); });
}

// The question has a direction: only the list kept for `id` is read, never the one for `other`.
// With the list "7,9" under 5, (5, 7) gives 1, while (7, 5) depends on the list under 7.
extern "C" int kdconf_card_compatible(int id, int other) {
  return guard(id == other ? 1 : 0, [&] {
    char number[32];
    if (!kdconf::format_bounded(number, sizeof number, "%d", id)) return id == other ? 1 : 0;
    kdconf::CString list(kdconf_card_public_prop_char("compatible", "ser1", "id", number));
    // Without a list a number is compatible with itself only; with one,
    // membership alone counts.
    if (!list) return id == other ? 1 : 0;
    // strsep overwrites each comma with a NUL and moves `rest` forward, so it works on this
    // function's own copy, and `list` keeps the start of the text for the release.
    char *rest = list.get();
    // strsep sets `rest` to null once it has handed out the last item, which ends the loop.
    while (rest) {
      const char *item = ::strsep(&rest, ",");
      // Items are compared as numbers, not as text, so white space before one does no harm: in "3,
      // 7" the second item " 7" reads as 7.
      if (kdconf::decimal_value(item) == other) return 1;
    }
    return 0;
  });
}

// ---- Series and card values with fixed names ------------------------------------

extern "C" int kdconf_card_projectid(int a, int b, int c, int d) {
  // The lookup takes no card type, so the result is the same for every type under one serial.
  return guard(-1, [&] { return kdconf_card_serid_level_int(a, b, c, d, "projectid"); });
}

extern "C" char *kdconf_card_descriptor(int a, int b, int c, int d, int type, int *support) {
  return guard<char *>(nullptr, [&]() -> char * {
    char *name = kdconf::card_value(a, b, c, d, type, "name");
    // Without a name the call ends here and leaves *support as the caller had it.
    if (!name) return nullptr;
    // A missing "support" reads as -1 and so counts as unsupported, like 0; a level of 2 is
    // reported as 1.
    int level = kdconf::card_decimal(a, b, c, d, type, "support");
    if (support) *support = level > 0 ? 1 : 0;
    return name;
  });
}

extern "C" char *kdconf_card_serinfo_hostname(int a, int b, int c, int d, int type) {
  return guard<char *>(nullptr, [&] { return kdconf::card_value(a, b, c, d, type, "hostname"); });
}

extern "C" int kdconf_card_oid(int a, int b, int c, int d, int type) {
  return guard(-1, [&] { return kdconf::card_decimal(a, b, c, d, type, "oid"); });
}

extern "C" int kdconf_card_srvtype(int a, int b, int c, int d, int type) {
  return guard(-1, [&] { return kdconf::card_decimal(a, b, c, d, type, "srvtype"); });
}

// Only the exact texts "CHINESE" and "ENGLISH" are passed on. A missing value or any other
// spelling, such as "english", gives "CHINESE", so the result is null only when memory runs out or
// the guarded call fails.
extern "C" char *kdconf_card_lang(int a, int b, int c, int d, int type) {
  return guard<char *>(nullptr, [&]() -> char * {
    kdconf::CString lang(kdconf::card_value(a, b, c, d, type, "lang"));
    if (lang &&
        (std::strcmp(lang.get(), "CHINESE") == 0 || std::strcmp(lang.get(), "ENGLISH") == 0))
      return lang.release();
    // A heap copy rather than the literal, so the caller owns the result in the same way on both
    // paths.
    return ::strdup("CHINESE");
  });
}

// Works in two steps: the card's own "oidpre" text is only an id, and the result is the text of
// the "oidtree" entry with that id. Null when either step finds nothing.
extern "C" char *kdconf_card_oidpre(int a, int b, int c, int d, int type) {
  return guard<char *>(nullptr, [&]() -> char * {
    kdconf::CString id(kdconf::card_value(a, b, c, d, type, "oidpre"));
    if (!id) return nullptr;
    return kdconf_card_oidpre_byid(id.get());
  });
}

extern "C" int kdconf_card_velmor_product(int a, int b, int c, int d, int type) {
  return guard(-1, [&] { return kdconf::card_decimal(a, b, c, d, type, "velmor_product"); });
}

extern "C" int kdconf_card_oui(int a, int b, int c, int d, int type) {
  // Read through hex_value, unlike the other integer accessors of a card, which read decimal.
  return guard(-1, [&] { return kdconf_card_type_level_hex(a, b, c, d, type, "oui"); });
}

extern "C" char *kdconf_card_description(int a, int b, int c, int d, int type) {
  return guard<char *>(nullptr,
                       [&] { return kdconf::card_value(a, b, c, d, type, "description"); });
}

extern "C" char *kdconf_card_series(int a, int b, int c, int d, int type) {
  return guard<char *>(nullptr, [&] { return kdconf::card_value(a, b, c, d, type, "series"); });
}

extern "C" char *kdconf_card_ac_domain_name(int a, int b, int c, int d, int type) {
  return guard<char *>(nullptr,
                       [&] { return kdconf::card_value(a, b, c, d, type, "ac_domain_name"); });
}

// ---- Product-information sets ----------------------------------------------------

extern "C" char *kdconf_card_swname(int id) {
  // From here on a single set id selects the entry, in place of the four numbers and the type that
  // select a card.
  return guard<char *>(nullptr, [&] { return kdconf::set_value(id, "swname"); });
}

extern "C" char *kdconf_card_mfgname(int id) {
  return guard<char *>(nullptr, [&] { return kdconf::set_value(id, "mfgname"); });
}

extern "C" char *kdconf_card_copyright(int id) {
  return guard<char *>(nullptr, [&] { return kdconf::set_value(id, "copyright"); });
}

extern "C" char *kdconf_card_sysname(int id) {
  return guard<char *>(nullptr, [&] { return kdconf::set_value(id, "sysname"); });
}

extern "C" char *kdconf_card_hostname(int id) {
  // Reads the "hostname" of a product-information set; kdconf_card_serinfo_hostname reads the
  // element of the same name from a card.
  return guard<char *>(nullptr, [&] { return kdconf::set_value(id, "hostname"); });
}

extern "C" char *kdconf_card_vendorid(int id) {
  return guard<char *>(nullptr, [&] { return kdconf::set_value(id, "vendorid"); });
}
