// The index of the held product-specification document: its keyed tables
// (KeyedChildren, the cards by serial and type, the cards by name), its
// build (build_prodspec_index, in index.cc) and the index of the held
// document (held_index).  The readings of attributes, names and value
// texts that the index and the walks share are in prodspec/readers.h.
//
// The document never changes once held, so the index is built once, when
// the document is parsed, and answers each keyed search with exactly the
// node the walk of the child list would find: the first matching child in
// document order.  Only texts compared for equality are hashed, under the
// same reading the walk applies (attribute texts as xmlGetProp gives them,
// card types as hex_value reads them, card names as their value
// text), so every rule of the walks (duplicates, missing attributes,
// non-element children of the searched name) carries over unchanged.
#ifndef KDCONF_PRODSPEC_INDEX_H
#define KDCONF_PRODSPEC_INDEX_H

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/owners.h"
#include "prodspec/prodspec.h"

namespace kdconf {

// The first child of one section with a given element name, by the text of
// one of its attributes: the search of xml_parse_attr, where a child that
// lacks the attribute is passed over.
struct KeyedChildren {
  explicit KeyedChildren(std::pmr::memory_resource *arena) : first(arena) {}
  xmlNodePtr section = nullptr;  // null when the document has no such section
  const char *element = "";
  const char *attr = "";
  std::pmr::unordered_map<std::string_view, xmlNodePtr> first;
  // False when the table stops before the end of the section (at a child
  // whose key the walk would have to expand): a text it lacks is then
  // searched by the walk.
  bool complete = true;
};

struct CardKey {
  xmlNodePtr serial;
  int type;
  bool operator==(const CardKey &o) const { return serial == o.serial && type == o.type; }
};

struct CardKeyHash {
  std::size_t operator()(const CardKey &k) const {
    std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(k.serial)) ^
                      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(k.type)) << 32);
    h *= 0x9e3779b97f4a7c15ULL;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// A card found by its name, and the serial it stands in.
struct NamedCard {
  xmlNodePtr serial;
  xmlNodePtr card;
};

struct ProdspecIndex {
  ProdspecIndex()
      : keyed{KeyedChildren(&arena), KeyedChildren(&arena), KeyedChildren(&arena),
              KeyedChildren(&arena)},
        cards(&arena),
        card_serials(&arena),
        by_name(&arena) {}
  ProdspecIndex(const ProdspecIndex &) = delete;
  ProdspecIndex &operator=(const ProdspecIndex &) = delete;

  // Where the tables keep their entries: nothing of the index is freed
  // before the whole of it, so entries are carved from large blocks instead
  // of one allocation each.
  std::pmr::monotonic_buffer_resource arena;
  xmlDocPtr doc = nullptr;  // the document indexed
  // The keyed sections: "serinfo" / "serial" by "id", "prodinfo" / "ser0"
  // by "id", "oidtree" / "oidpre" by "id", "compatible" / "ser1" by "id".
  KeyedChildren keyed[4];
  // The first "card" by its parsed "type", below each serial that the
  // serial table gives (the only ones a card lookup reaches).
  std::pmr::unordered_map<CardKey, xmlNodePtr, CardKeyHash> cards;
  // The serials whose cards `cards` holds: true when all of them, false
  // when only those before a card whose type the walk would have to expand
  // (a type the table lacks is then searched by the walk, as it is for a
  // serial missing here).
  std::pmr::unordered_map<xmlNodePtr, bool> card_serials;
  // The reverse search: the first card (below a "serial" with an "id", with
  // a "type") whose first "name" has the value text, in document order.
  std::pmr::unordered_map<std::string_view, NamedCard> by_name;
  // False when the table stops before the last card (at a name the walk
  // would have to expand, or could not copy): by_name then holds the cards
  // before it only, and a name it lacks is searched by the walk.
  bool names_complete = true;
  // Texts the tables refer to that the document does not hold in one piece.
  std::vector<XmlString> copies;

  // The table of `section`'s children named `element` by `attr`, or null
  // when none is kept for them.
  const KeyedChildren *table(xmlNodePtr section, const char *element, const char *attr) const;
};

// Builds the index of `doc`, whose root element is named "prodspec".  Null
// when memory runs out: the lookups then walk the document.
ProdspecIndex *build_prodspec_index(xmlDocPtr doc) noexcept;

// The index of the held document, null when none was built.  Set and read
// with prodspec_lk held (or under the unlocked reverse search's promise);
// held, like the document, until the process ends.
extern ProdspecIndex *prodspec_index;

// The index of prodspec_doc when one was built for it, else null.
inline const ProdspecIndex *held_index() {
  return prodspec_index && prodspec_index->doc == prodspec_doc ? prodspec_index : nullptr;
}

}  // namespace kdconf

#endif  // KDCONF_PRODSPEC_INDEX_H
