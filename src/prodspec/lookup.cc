// Lookups in the held product-specification document.  Each lookup has an
// unlocked form (leading "__", also the label of its diagnostics) that walks
// the document, and a locked form that holds prodspec_lk around it.  Walks
// take the first matching child in document order and compare every child,
// whatever its node type, by its name.  The keyed searches (serial by id,
// card by type, set and table entries by id, card by name) ask the
// document's index instead where it was built; it gives the same node.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/guard.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "prodspec/index.h"
#include "prodspec/prodspec.h"
#include "prodspec/readers.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

namespace {

// An id written as "%d.%d.%d.%d": four numbers of at most 11 characters
// ("-2147483648") and three dots, so every serial id fits whole and is
// matched exactly, never cut.
constexpr std::size_t kSerialIdSize = 4 * 11 + 3 + 1;
// A number written as "%d".
constexpr std::size_t kNumberSize = 32;

// Result of a search for a child by name and attribute text.
struct KeyedChild {
  xmlNodePtr node = nullptr;
  bool failed = false;  // an attribute text could not be copied
};

// The first child of `parent` named `name` whose attribute `attr` has
// exactly the text `value`; a child lacking the attribute is passed over.
KeyedChild child_by_attr(xmlNodePtr parent, const char *name, const char *attr, const char *value) {
  KeyedChild found;
  if (const ProdspecIndex *index = held_index()) {
    const KeyedChildren *t = index->table(parent, name, attr);
    if (t) {
      auto it = t->first.find(value);
      if (it != t->first.end()) {
        found.node = it->second;
        return found;
      }
      if (t->complete) return found;
    }
  }
  for (xmlNodePtr child = parent->children; child; child = child->next) {
    if (!named(child, name)) continue;
    AttrText text(child, attr);
    if (!text.present()) continue;
    if (!text.text()) {
      found.failed = true;
      return found;
    }
    if (xmlStrcmp(text.text(), BAD_CAST value) == 0) {
      found.node = child;
      return found;
    }
  }
  return found;
}

// The value of `node`: a heap copy (strdup) of its value text, or null when
// it has none or the copy cannot be made.
char *value_copy(xmlNodePtr node) {
  XmlString text;
  if (!node_text(prodspec_doc, node, expansion_limit(prodspec_doc_size), text) || !text)
    return nullptr;
  return ::strdup(reinterpret_cast<const char *>(text.get()));
}

// True when the value text of `node` exists and equals `want` byte for byte.
bool value_equals(xmlNodePtr node, const char *want) {
  XmlString copy;
  const xmlChar *text = value_text(prodspec_doc, node, copy);
  return text && std::strcmp(reinterpret_cast<const char *>(text), want) == 0;
}

// The first card of `serial` whose "type" reads as `type`; `failed` when a
// type text could not be copied.
KeyedChild card_by_type(xmlNodePtr serial, int type) {
  KeyedChild found;
  if (const ProdspecIndex *index = held_index()) {
    auto indexed = index->card_serials.find(serial);
    if (indexed != index->card_serials.end()) {
      auto it = index->cards.find(CardKey{serial, type});
      if (it != index->cards.end()) {
        found.node = it->second;
        return found;
      }
      if (indexed->second) return found;
    }
  }
  for (xmlNodePtr card = serial->children; card; card = card->next) {
    if (!named(card, "card")) continue;
    AttrText text(card, "type");
    if (!text.present()) continue;
    if (!text.text()) {
      found.failed = true;
      return found;
    }
    if (hex_value(text.text()) == type) {
      found.node = card;
      return found;
    }
  }
  return found;
}

// The reverse search's walk from the start of `serinfo`: the first card
// (below a "serial" with an "id", with a "type") whose first "name" has the
// value text `name`.
NamedCard walk_card_by_name(xmlNodePtr serinfo, const char *name) {
  for (xmlNodePtr serial = serinfo->children; serial; serial = serial->next) {
    if (!named(serial, "serial") || !xmlHasProp(serial, BAD_CAST "id")) continue;
    for (xmlNodePtr card = serial->children; card; card = card->next) {
      if (!named(card, "card") || !xmlHasProp(card, BAD_CAST "type")) continue;
      // Only the first name of a card is its key.
      xmlNodePtr card_name = xml_parse_keyword(card, BAD_CAST "name");
      if (card_name && value_equals(card_name, name)) return {serial, card};
    }
  }
  return {nullptr, nullptr};
}

NamedCard card_by_name(xmlNodePtr serinfo, const char *name) {
  const ProdspecIndex *index = held_index();
  if (index && index->keyed[0].section == serinfo) {
    auto it = index->by_name.find(name);
    if (it != index->by_name.end()) return it->second;
    if (index->names_complete) return {nullptr, nullptr};
  }
  return walk_card_by_name(serinfo, name);
}

// The `serial` of serial id a.b.c.d below the document's `serinfo`,
// reporting under `label` what is missing on the way.
xmlNodePtr find_serial(const char *label, int a, int b, int c, int d) {
  xmlNodePtr root = prodspec_root(label);
  if (!root) return nullptr;
  xmlNodePtr serinfo = xml_parse_keyword(root, BAD_CAST "serinfo");
  if (!serinfo) {
    kdconf_err("%s: Could not find serinfo item\n", label);
    return nullptr;
  }
  char id[kSerialIdSize];
  if (!format_bounded(id, sizeof id, "%d.%d.%d.%d", a, b, c, d)) return nullptr;
  KeyedChild serial = child_by_attr(serinfo, "serial", "id", id);
  if (serial.failed) return nullptr;
  if (!serial.node) kdconf_err("%s: Could not find matched serail id item\n", label);
  return serial.node;
}

// Where the search for a product-information set stopped.
enum class Ser0Miss { kNone, kDocument, kSection, kSet, kCopy };

// The `ser0` of product-information number `id` below the document's
// `prodinfo`; on a miss, `miss` says what was missing (the document's own
// failures are reported already) and the caller reports it in its words.
xmlNodePtr find_ser0(const char *label, int id, Ser0Miss &miss) {
  miss = Ser0Miss::kDocument;
  xmlNodePtr root = prodspec_root(label);
  if (!root) return nullptr;
  miss = Ser0Miss::kSection;
  xmlNodePtr prodinfo = xml_parse_keyword(root, BAD_CAST "prodinfo");
  if (!prodinfo) return nullptr;
  miss = Ser0Miss::kCopy;
  char number[kNumberSize];
  if (!format_bounded(number, sizeof number, "%d", id)) return nullptr;
  KeyedChild ser0 = child_by_attr(prodinfo, "ser0", "id", number);
  if (ser0.failed) return nullptr;
  miss = ser0.node ? Ser0Miss::kNone : Ser0Miss::kSet;
  return ser0.node;
}

// Runs an unlocked lookup with prodspec_lk held.
template <typename F>
auto locked(F &&lookup) -> decltype(lookup()) {
  MutexHold hold(prodspec_lk);
  return lookup();
}

}  // namespace

}  // namespace kdconf

using kdconf::KeyedChild;
using kdconf::NamedCard;

// ---- Series level ------------------------------------------------------------

extern "C" char *__kdconf_card_serid_level_char(int a, int b, int c, int d, const char *name) {
  static const char label[] = "__kdconf_card_serid_level_char";
  if (!name) return nullptr;
  xmlNodePtr serial = kdconf::find_serial(label, a, b, c, d);
  if (!serial) return nullptr;
  xmlNodePtr value = xml_parse_keyword(serial, BAD_CAST name);
  if (!value) {
    kdconf_err("%s: Could not find %s item\n", label, name);
    return nullptr;
  }
  return kdconf::value_copy(value);
}

extern "C" char *kdconf_card_serid_level_char(int a, int b, int c, int d, const char *name) {
  return kdconf::guard<char *>(nullptr, [&] {
    return kdconf::locked([&] { return __kdconf_card_serid_level_char(a, b, c, d, name); });
  });
}

// ---- Card level ----------------------------------------------------------------

extern "C" char *__kdconf_card_type_level_char(int a, int b, int c, int d, int type,
                                               const char *name) {
  static const char label[] = "__kdconf_card_type_level_char";
  if (!name) return nullptr;
  xmlNodePtr serial = kdconf::find_serial(label, a, b, c, d);
  if (!serial) return nullptr;
  // The first card of the type decides; a later one is never read.
  KeyedChild card = kdconf::card_by_type(serial, type);
  if (!card.node) return nullptr;
  xmlNodePtr value = xml_parse_keyword(card.node, BAD_CAST name);
  return value ? kdconf::value_copy(value) : nullptr;
}

extern "C" char *kdconf_card_type_level_char(int a, int b, int c, int d, int type,
                                             const char *name) {
  return kdconf::guard<char *>(nullptr, [&] {
    return kdconf::locked([&] { return __kdconf_card_type_level_char(a, b, c, d, type, name); });
  });
}

// ---- Product information per language -----------------------------------------

extern "C" char *__kdconf_card_prodinfo_lang_char(int id, const char *lang, const char *name) {
  static const char label[] = "__kdconf_card_prodinfo_lang_char";
  if (!lang || !name) return nullptr;
  kdconf::Ser0Miss miss;
  xmlNodePtr ser0 = kdconf::find_ser0(label, id, miss);
  if (miss == kdconf::Ser0Miss::kSection) {
    kdconf_err("%s: Could not find prodinfo item\n", label);
  } else if (miss == kdconf::Ser0Miss::kSet) {
    kdconf_err("%s: Could not find matched serail id item\n", label);
  }
  if (!ser0) return nullptr;
  for (xmlNodePtr set = ser0->children; set; set = set->next) {
    if (!kdconf::named(set, "lang")) continue;
    kdconf::AttrText text(set, "type");
    if (!text.present()) continue;
    if (!text.text()) return nullptr;
    if (xmlStrcmp(text.text(), BAD_CAST lang) != 0) continue;
    xmlNodePtr value = xml_parse_keyword(set, BAD_CAST name);
    return value ? kdconf::value_copy(value) : nullptr;
  }
  return nullptr;
}

extern "C" char *kdconf_card_prodinfo_lang_char(int id, const char *lang, const char *name) {
  if (!lang || !name) return nullptr;
  return kdconf::guard<char *>(nullptr, [&] {
    return kdconf::locked([&] { return __kdconf_card_prodinfo_lang_char(id, lang, name); });
  });
}

// ---- Value below a section --------------------------------------------------

extern "C" char *__kdconf_card_public_char(const char *section, const char *name) {
  static const char label[] = "__kdconf_card_public_char";
  if (!section || !name) return nullptr;
  xmlNodePtr root = kdconf::prodspec_root(label);
  if (!root) return nullptr;
  xmlNodePtr sect = xml_parse_keyword(root, BAD_CAST section);
  if (!sect) {
    kdconf_err("%s: Could not find %s item\n", label, section);
    return nullptr;
  }
  xmlNodePtr value = xml_parse_keyword(sect, BAD_CAST name);
  if (!value) {
    kdconf_err("%s: Could not find %s item\n", label, name);
    return nullptr;
  }
  return kdconf::value_copy(value);
}

extern "C" char *kdconf_card_public_char(const char *section, const char *name) {
  return kdconf::guard<char *>(nullptr, [&] {
    return kdconf::locked([&] { return __kdconf_card_public_char(section, name); });
  });
}

// ---- Element chosen by an attribute -----------------------------------------

extern "C" char *__kdconf_card_public_prop_char(const char *section, const char *element,
                                                const char *attr, const char *value) {
  static const char label[] = "__kdconf_card_public_prop_char";
  if (!section || !element || !attr || !value) return nullptr;
  xmlNodePtr root = kdconf::prodspec_root(label);
  if (!root) return nullptr;
  xmlNodePtr sect = xml_parse_keyword(root, BAD_CAST section);
  if (!sect) {
    kdconf_err("%s: Could not find entry %s\n", label, section);
    return nullptr;
  }
  KeyedChild entry = kdconf::child_by_attr(sect, element, attr, value);
  if (entry.failed) return nullptr;
  if (!entry.node) {
    kdconf_err("%s: Could not find matched item %s prop %s\n", label, element, attr);
    return nullptr;
  }
  return kdconf::value_copy(entry.node);
}

extern "C" char *kdconf_card_public_prop_char(const char *section, const char *element,
                                              const char *attr, const char *value) {
  return kdconf::guard<char *>(nullptr, [&] {
    return kdconf::locked(
        [&] { return __kdconf_card_public_prop_char(section, element, attr, value); });
  });
}

// ---- Product information --------------------------------------------------------

extern "C" char *__kdconf_card_prodinfo_char(int id, const char *name) {
  static const char label[] = "__kdconf_card_prodinfo_char";
  if (!name) return nullptr;
  kdconf::Ser0Miss miss;
  xmlNodePtr ser0 = kdconf::find_ser0(label, id, miss);
  if (miss == kdconf::Ser0Miss::kSection) {
    kdconf_err("%s: Could not find prodinfo\n", label);
  } else if (miss == kdconf::Ser0Miss::kSet) {
    kdconf_err("%s: Could not find matched ser0 %d\n", label, id);
  }
  if (!ser0) return nullptr;
  xmlNodePtr value = xml_parse_keyword(ser0, BAD_CAST name);
  if (!value) {
    kdconf_err("%s: Could not find matched item %s\n", label, name);
    return nullptr;
  }
  return kdconf::value_copy(value);
}

extern "C" char *kdconf_card_prodinfo_char(int id, const char *name) {
  if (!name) return nullptr;
  return kdconf::guard<char *>(nullptr, [&] {
    return kdconf::locked([&] { return __kdconf_card_prodinfo_char(id, name); });
  });
}

// ---- Reverse search: card name to serial id and card type -------------------

extern "C" int __kdconf_card_idx_by_name(const char *name, int *a, int *b, int *c, int *d,
                                         int *type) {
  static const char label[] = "__kdconf_card_idx_by_name";
  if (!name || !a || !b || !c || !d || !type) return -1;
  return kdconf::guard(-1, [&] {
    xmlNodePtr root = kdconf::prodspec_root(label);
    if (!root) return -1;
    xmlNodePtr serinfo = xml_parse_keyword(root, BAD_CAST "serinfo");
    if (!serinfo) {
      kdconf_err("%s: Could not find serinfo item\n", label);
      return -1;
    }
    NamedCard found = kdconf::card_by_name(serinfo, name);
    if (!found.card) {
      kdconf_err("%s: Could not find matched name: %s.\n", label, name);
      return -1;
    }
    kdconf::AttrText type_text(found.card, "type");
    kdconf::AttrText id_text(found.serial, "id");
    if (!type_text.text() || !id_text.text()) return -1;
    *type = kdconf::hex_value(type_text.text());
    int got =
        std::sscanf(reinterpret_cast<const char *>(id_text.text()), "%d.%d.%d.%d", a, b, c, d);
    if (got == 4) return 0;
    kdconf_err("%s: sscanf failed, return %d\n", label, got);
    return -1;
  });
}

extern "C" int kdconf_card_idx_by_name(const char *name, int *a, int *b, int *c, int *d,
                                       int *type) {
  if (!name || !a || !b || !c || !d || !type) return -1;
  return kdconf::guard(-1, [&] {
    return kdconf::locked([&] { return __kdconf_card_idx_by_name(name, a, b, c, d, type); });
  });
}
