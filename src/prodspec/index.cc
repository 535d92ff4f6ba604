// Building the index of the held product-specification document.  Every
// table is filled by the same walk as the lookup makes without the index,
// in document order, and keeps the first node of each key.
#include "prodspec/index.h"

#include <cstring>
#include <new>

#include "foundation/owners.h"
#include "kdconf.h"
#include "prodspec/prodspec.h"
#include "prodspec/readers.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

ProdspecIndex *prodspec_index = nullptr;

const KeyedChildren *ProdspecIndex::table(xmlNodePtr section, const char *element,
                                          const char *attr) const {
  for (const KeyedChildren &t : keyed) {
    if (t.section == section && std::strcmp(t.element, element) == 0 &&
        std::strcmp(t.attr, attr) == 0)
      return &t;
  }
  return nullptr;
}

namespace {

// True when the text of the node list `list` is read without expanding an
// entity and within the expansion bound: reading it can then neither fail
// nor report.  The index reads only such texts; where the walk would have
// to expand one, the table stops and leaves the rest to the walk, which
// reports and fails (or passes over the node) exactly where it always did.
bool read_in_place(xmlNodePtr list) {
  if (list && !list->next) return list->type != XML_ENTITY_REF_NODE;
  std::size_t total = 0;
  for (xmlNodePtr node = list; node; node = node->next) {
    if (node->type == XML_ENTITY_REF_NODE) return false;
    if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content)
      total += std::strlen(reinterpret_cast<const char *>(node->content));
  }
  return total < expansion_limit(prodspec_doc_size) / 2;
}

// True when AttrText reads attribute `name` of `node` in place.
bool attr_in_place(xmlNodePtr node, const char *name) {
  xmlAttrPtr prop = xmlHasProp(node, BAD_CAST name);
  return !prop || prop->type != XML_ATTRIBUTE_NODE || read_in_place(prop->children);
}

std::string_view view(const xmlChar *text) {
  return std::string_view(reinterpret_cast<const char *>(text));
}

// The text of `attr` of `node` as the walk reads it, kept valid for the
// life of the index.  Throws std::bad_alloc when it cannot be copied.
std::string_view kept_attr(ProdspecIndex &index, AttrText &text) {
  if (!text.text()) throw std::bad_alloc();
  XmlString copy = text.take_copy();
  if (copy) index.copies.push_back(std::move(copy));
  return view(text.text());
}

// Fills `t` as the walk of child_by_attr searches: children named
// `t.element` that have the attribute, first of each text.
void fill_keyed(ProdspecIndex &index, KeyedChildren &t) {
  if (!t.section) return;
  for (xmlNodePtr child = t.section->children; child; child = child->next) {
    if (!named(child, t.element)) continue;
    if (!attr_in_place(child, t.attr)) {
      t.complete = false;
      return;
    }
    AttrText text(child, t.attr);
    if (!text.present()) continue;
    t.first.try_emplace(kept_attr(index, text), child);
  }
}

// What one pass over "serinfo" finds for the card and name tables, in
// document order.  The tables are filled from it afterwards, sized once for
// all of it: growing a table entry by entry costs more than the pass.
struct Found {
  std::vector<std::pair<CardKey, xmlNodePtr>> cards;
  std::vector<std::pair<std::string_view, NamedCard>> names;
};

// The value text of the first "name" child of `card`, into `found` unless
// the card has none.  Returns false when the name cannot be read.
bool add_named(ProdspecIndex &index, Found &found, xmlNodePtr serial, xmlNodePtr card) {
  xmlNodePtr name = xml_parse_keyword(card, BAD_CAST "name");
  if (!name) return true;
  if (!read_in_place(name->children)) return false;
  XmlString copy;
  const xmlChar *text = nullptr;
  try {
    text = value_text(index.doc, name, copy);
  } catch (...) {
    return false;
  }
  if (!text) return true;
  if (copy) index.copies.push_back(std::move(copy));
  found.names.emplace_back(view(text), NamedCard{serial, card});
  return true;
}

// The serial table, the cards of each serial it gives (the first of each
// type) and the reverse search's table, in one pass over "serinfo".  The
// serial table is child_by_attr's search; the cards that of the card-level
// lookup; the names the reverse search's walk: every serial with an "id",
// every card in it with a "type", keyed by the value text of its first
// "name".
void fill_serinfo(ProdspecIndex &index, KeyedChildren &serials) {
  if (!serials.section) return;
  Found found;
  for (xmlNodePtr serial = serials.section->children; serial; serial = serial->next) {
    if (!named(serial, "serial")) continue;
    // The reverse search only asks whether a serial has an "id".
    bool chosen = false;
    if (serials.complete && !attr_in_place(serial, "id")) serials.complete = false;
    if (serials.complete) {
      AttrText id(serial, "id");
      if (!id.present()) continue;
      chosen = serials.first.try_emplace(kept_attr(index, id), serial).second;
    } else if (!xmlHasProp(serial, BAD_CAST "id")) {
      continue;
    }
    if (!chosen && !index.names_complete) continue;
    bool *all_cards =
        chosen ? &index.card_serials.try_emplace(serial, true).first->second : nullptr;
    for (xmlNodePtr card = serial->children; card; card = card->next) {
      // The pass waits on memory, one node after another: ask for the next
      // sibling, the attributes and the children of this one at once.
      if (card->next) __builtin_prefetch(card->next);
      if (card->properties) __builtin_prefetch(card->properties);
      if (card->children) __builtin_prefetch(card->children);
      if (!named(card, "card")) continue;
      if (chosen && !attr_in_place(card, "type")) {
        // The cards of this serial from here on are the walk's.
        *all_cards = false;
        chosen = false;
      }
      if (!xmlHasProp(card, BAD_CAST "type")) continue;
      if (chosen) {
        AttrText type(card, "type");
        if (!type.text()) throw std::bad_alloc();
        found.cards.emplace_back(CardKey{serial, hex_value(type.text())}, card);
      }
      // The reverse search stops where reading a name fails (with whatever
      // reading it gives then): names from there on are left to its walk.
      if (index.names_complete && !add_named(index, found, serial, card))
        index.names_complete = false;
    }
  }
  // In document order, so the first of each key stays.
  index.cards.reserve(found.cards.size());
  for (const auto &[key, card] : found.cards) index.cards.try_emplace(key, card);
  index.by_name.reserve(found.names.size());
  for (const auto &[name, card] : found.names) index.by_name.try_emplace(name, card);
}

}  // namespace

ProdspecIndex *build_prodspec_index(xmlDocPtr doc) noexcept {
  try {
    xmlNodePtr root = xmlDocGetRootElement(doc);
    if (!root) return nullptr;
    std::unique_ptr<ProdspecIndex> index(new ProdspecIndex);
    index->doc = doc;
    static const char *const kKeyed[][3] = {{"serinfo", "serial", "id"},
                                            {"prodinfo", "ser0", "id"},
                                            {"oidtree", "oidpre", "id"},
                                            {"compatible", "ser1", "id"}};
    static_assert(sizeof kKeyed / sizeof kKeyed[0] == sizeof index->keyed / sizeof index->keyed[0]);
    for (std::size_t i = 0; i < sizeof kKeyed / sizeof kKeyed[0]; ++i) {
      KeyedChildren &t = index->keyed[i];
      t.section = xml_parse_keyword(root, BAD_CAST kKeyed[i][0]);
      t.element = kKeyed[i][1];
      t.attr = kKeyed[i][2];
      if (i == 0) {
        fill_serinfo(*index, t);
      } else {
        fill_keyed(*index, t);
      }
    }
    return index.release();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace kdconf
