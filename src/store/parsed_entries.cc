// The groups and keys of a verified configuration document, from one
// streaming pass over its bytes.
#include "store/parsed_entries.h"

#include <algorithm>
#include <cstring>

#include "foundation/diagnostics.h"
#include "foundation/xml.h"
#include "shared/kdconf_elements.h"
#include "shared/kdconf_limits.h"
#include "store/xml_stream.h"

namespace kdconf {

std::uint32_t TextPool::add(const char *text, std::size_t len) {
  const std::size_t need = len + 1;
  char *at;
  std::uint32_t pos;
  if (fill_ + need <= kPageSize) {
    pos = static_cast<std::uint32_t>(((pages_.size() - 1) << kPageBits) + fill_);
    at = pages_.back() + fill_;
    fill_ += need;
  } else {
    // A new page, or for a longer text a block of exactly its size whose
    // positions span as many pages as it needs (nothing else goes there).
    const std::size_t pages = (need + kPageSize - 1) / kPageSize;
    const std::size_t size = pages == 1 ? kPageSize : need;
    std::unique_ptr<char[]> block(new char[size]);
    at = block.get();
    blocks_.push_back(std::move(block));
    held_ += size;
    pos = static_cast<std::uint32_t>(pages_.size() << kPageBits);
    for (std::size_t i = 0; i < pages; ++i) pages_.push_back(at + i * kPageSize);
    fill_ = pages == 1 ? need : kPageSize;
  }
  std::memcpy(at, text, len);
  at[len] = '\0';
  return pos;
}

void TextPool::trim() {
  pages_.shrink_to_fit();
  blocks_.shrink_to_fit();
  if (pages_.empty() || fill_ >= kPageSize) return;
  std::unique_ptr<char[]> cut(new char[fill_]);
  std::memcpy(cut.get(), pages_.back(), fill_);
  held_ -= kPageSize - fill_;
  pages_.back() = cut.get();
  blocks_.back() = std::move(cut);
  fill_ = kPageSize;  // full: the next text would start a page
}

namespace {

// The names met by one build, each stored once in the pool, by a small
// number (its id), with what the walk counts of each.  Open addressing over
// the ids, so that a name costs about 25 bytes while the build runs.
// Offsets are positions in the pool.
class NameTable {
 public:
  explicit NameTable(TextPool &pool) : pool_(pool) {}

  // The id of `name`, stored in the pool the first time it is met.
  std::uint32_t id_of(const char *name) {
    if (2 * (offsets_.size() + 1) > slots_.size()) rehash();
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash_of(name) & mask;
    for (; slots_[at] != 0; at = (at + 1) & mask) {
      const std::uint32_t id = slots_[at] - 1;
      if (std::strcmp(pool_.at(offsets_[id]), name) == 0) return id;
    }
    const auto id = static_cast<std::uint32_t>(offsets_.size());
    offsets_.push_back(pool_.add(name, std::strlen(name)));
    slots_[at] = id + 1;
    root_seen.push_back(0);
    group_count.push_back(0);
    seen_in_group.push_back(0);
    counted_in_group.push_back(0);
    key_count.push_back(0);
    return id;
  }
  std::uint32_t offset(std::uint32_t id) const { return offsets_[id]; }

  // Per id: met as the local name of a child of the root element (any
  // kind); group elements of the name as written so far; the group (by its
  // serial, from 1) in which it was last met as the local name of a child
  // (any kind); the group in which, and how many, key elements of the name
  // as written were last counted.
  std::vector<std::uint8_t> root_seen;
  std::vector<std::uint32_t> group_count, seen_in_group, counted_in_group, key_count;

 private:
  void rehash() {
    std::vector<std::uint32_t> slots(slots_.empty() ? 64 : 2 * slots_.size(), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t id = 0; id < offsets_.size(); ++id) {
      std::size_t at = hash_of(pool_.at(offsets_[id])) & mask;
      while (slots[at] != 0) at = (at + 1) & mask;
      slots[at] = id + 1;
    }
    slots_.swap(slots);
  }

  TextPool &pool_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint32_t> slots_;  // id + 1; 0 is a free slot
};

}  // namespace

// One build: the walk's state between the reader's nodes.
class ParsedEntries::Builder {
 public:
  Builder(ParsedEntries &out, std::size_t budget, std::size_t limit)
      : out_(out),
        names_(out.pool_),
        room_(std::min<std::size_t>(budget, kNotElement - 1)),
        limit_(limit) {}

  // A child of the root element.
  void root_child(xmlNodePtr node) {
    finish_group();
    const std::uint32_t local = names_.id_of(reinterpret_cast<const char *>(node->name));
    // Reads take the first child of the local name, of whatever kind.
    const bool first = !names_.root_seen[local] && out_.indexed_;
    names_.root_seen[local] = 1;
    if (node->type != XML_ELEMENT_NODE) {
      if (first) out_.group_index_.push_back(names_.offset(local) | kNotElement);
      return;
    }
    // Listed by the name as written; a prefixed one is found by reads
    // through the parsed document, which matches its local name.
    const std::uint32_t id = written_id(node, local);
    const auto index = static_cast<std::uint32_t>(out_.groups_.size());
    group_ = {names_.offset(id),
              ++names_.group_count[id],
              static_cast<std::uint32_t>(out_.keys_.size()),
              0,
              static_cast<std::uint32_t>(out_.key_index_.size()),
              0};
    in_group_ = true;
    first_group_ = first && id == local;
    ++group_serial_;
    if (first_group_) {
      out_.group_index_.push_back(index);
    } else if (first) {
      out_.group_index_.push_back(names_.offset(local) | kNotElement);
    }
  }

  // A child of the group element last opened; false when the listing's
  // texts pass the bound.
  bool group_child(xmlNodePtr node) {
    if (!in_group_) return true;
    const std::uint32_t local = names_.id_of(reinterpret_cast<const char *>(node->name));
    bool first = false;
    if (names_.seen_in_group[local] != group_serial_) {
      names_.seen_in_group[local] = group_serial_;
      first = first_group_;
    }
    if (node->type != XML_ELEMENT_NODE) {
      if (first) out_.key_index_.push_back(names_.offset(local) | kNotElement);
      return true;
    }
    const std::uint32_t id = written_id(node, local);
    if (names_.counted_in_group[id] != group_serial_) {
      names_.counted_in_group[id] = group_serial_;
      names_.key_count[id] = 0;
    }
    ListedKey key{names_.offset(id), 0, ++names_.key_count[id]};
    value_.clear();
    bool any = false;
    if (!append_list_text(node->doc, node->children, limit_, spent_, value_, any)) return false;
    key.value = out_.pool_.add(value_.data(), value_.size());
    if (first && id != local) {
      out_.key_index_.push_back(names_.offset(local) | kNotElement);
    } else if (first) {
      out_.key_index_.push_back(static_cast<std::uint32_t>(out_.keys_.size()));
    }
    out_.keys_.push_back(key);
    return true;
  }

  // Closes the group element last opened, if any.
  void finish_group() {
    if (!in_group_) return;
    in_group_ = false;
    group_.key_count = static_cast<std::uint32_t>(out_.keys_.size()) - group_.first_key;
    if (first_group_) {
      group_.match_count = static_cast<std::uint32_t>(out_.key_index_.size()) - group_.first_match;
      sort_matches(out_.key_index_.begin() + group_.first_match, out_.key_index_.end(), false);
    }
    out_.groups_.push_back(group_);
  }

  void finish() {
    finish_group();
    sort_matches(out_.group_index_.begin(), out_.group_index_.end(), true);
  }

  bool over_budget() const {
    if (out_.pool_.end() >= kNotElement) return true;
    return out_.pool_.bytes() + out_.groups_.size() * sizeof(ListedGroup) +
               out_.keys_.size() * sizeof(ListedKey) +
               (out_.group_index_.size() + out_.key_index_.size()) * sizeof(Match) >
           room_;
  }

 private:
  // The id of the name of element `node` as written ("prefix:local"), whose
  // local name has the id `local`.
  std::uint32_t written_id(xmlNodePtr node, std::uint32_t local) {
    if (!node->ns || !node->ns->prefix) return local;
    written_.clear();
    append_written_name(node, written_);
    return names_.id_of(written_.c_str());
  }

  void sort_matches(std::vector<Match>::iterator begin, std::vector<Match>::iterator end,
                    bool groups) {
    const ParsedEntries &e = out_;
    std::sort(begin, end, [&e, groups](Match a, Match b) {
      return groups ? std::strcmp(e.group_name(a), e.group_name(b)) < 0
                    : std::strcmp(e.key_name(a), e.key_name(b)) < 0;
    });
  }

  ParsedEntries &out_;
  NameTable names_;
  const std::size_t room_;   // offsets and indexes stay below kNotElement
  const std::size_t limit_;  // of the texts of the whole listing
  std::size_t spent_ = 0;
  std::string value_;    // the text of the key being read
  std::string written_;  // the prefixed name being looked up
  ListedGroup group_{};
  bool in_group_ = false;
  bool first_group_ = false;  // the open group is the first of its name, for reads
  std::uint32_t group_serial_ = 0;
};

std::shared_ptr<const ParsedEntries> ParsedEntries::build(const std::string &bytes,
                                                          std::size_t budget, Use use) {
  try {
    XmlStream stream(bytes);
    xmlTextReaderPtr r = stream.get();
    if (!r) return nullptr;
    auto out = std::make_shared<ParsedEntries>();
    out->indexed_ = use == Use::reads_and_listing;
    // Room for as many keys as the document can hold (an element has a
    // start and an end tag unless it is empty), so that the listing grows
    // without copying itself.
    const std::size_t tags = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '<'));
    out->keys_.reserve(std::min(tags / 2, budget / sizeof(ListedKey)));
    // One bound for the values of the whole listing, as a listing of the
    // file holds them: the bound of a single read, charged per key, would
    // let the entries of a small document grow to hundreds of megabytes.
    Builder builder(*out, budget, expansion_limit(bytes.size()));
    // Values beyond the bound give no entries; the read or listing then
    // parses the document, which reports it.  What the texts report here is
    // dropped.
    DiagnosticHold quiet;
    enum { before_root, in_root, done } stage = before_root;
    int rc;
    while ((rc = xmlTextReaderRead(r)) == 1) {
      if (stage == done) continue;  // read to the end: a later error still counts
      const int depth = xmlTextReaderDepth(r);
      if (xmlTextReaderNodeType(r) == XML_READER_TYPE_END_ELEMENT) {
        if (depth == 0) stage = done;
        if (depth <= 1) builder.finish_group();
        continue;
      }
      xmlNodePtr node = xmlTextReaderCurrentNode(r);
      if (!node) return nullptr;
      if (stage == before_root) {
        if (depth != 0 || node->type != XML_ELEMENT_NODE) continue;
        stage = xmlTextReaderIsEmptyElement(r) ? done : in_root;
        continue;
      }
      if (!node->name || depth > 2) continue;
      if (depth == 1) {
        builder.root_child(node);
      } else {
        // The value is the key's direct text: its subtree is read whole.
        if (node->type == XML_ELEMENT_NODE && !xmlTextReaderIsEmptyElement(r) &&
            !xmlTextReaderExpand(r))
          return nullptr;
        if (!builder.group_child(node)) return nullptr;
      }
      if (builder.over_budget()) return nullptr;
    }
    if (rc != 0 || stream.reported() || stage == before_root) return nullptr;
    builder.finish();
    if (out->indexed_) {
      // Kept by the cache: no room to spare, but the listing is copied
      // only when that saves more than an eighth of it.
      out->pool_.trim();
      out->groups_.shrink_to_fit();
      if (out->keys_.capacity() - out->keys_.size() > out->keys_.size() / 8)
        out->keys_.shrink_to_fit();
      out->group_index_.shrink_to_fit();
      out->key_index_.shrink_to_fit();
    }
    out->bytes_ = sizeof(ParsedEntries) + out->pool_.bytes() +
                  out->groups_.capacity() * sizeof(ListedGroup) +
                  out->keys_.capacity() * sizeof(ListedKey) +
                  (out->group_index_.capacity() + out->key_index_.capacity()) * sizeof(Match);
    return out;
  } catch (...) {
    return nullptr;
  }
}

const char *ParsedEntries::group_name(Match m) const {
  return pool_.at((m & kNotElement) ? m & ~kNotElement : groups_[m].name);
}

const char *ParsedEntries::key_name(Match m) const {
  return pool_.at((m & kNotElement) ? m & ~kNotElement : keys_[m].name);
}

template <typename NameOf>
const ParsedEntries::Match *ParsedEntries::find_match(const std::vector<Match> &matches,
                                                      std::size_t first, std::size_t count,
                                                      const char *name, NameOf &&name_of) {
  auto begin = matches.begin() + static_cast<std::ptrdiff_t>(first);
  auto end = begin + static_cast<std::ptrdiff_t>(count);
  auto at = std::lower_bound(begin, end, name, [&name_of](Match m, const char *n) {
    return std::strcmp(name_of(m), n) < 0;
  });
  if (at != end && std::strcmp(name_of(*at), name) == 0) return &*at;
  return nullptr;
}

ParsedEntries::Found ParsedEntries::find(const char *group, const char *key) const {
  Found found;
  if (!indexed_) return found;
  const Match *g = find_match(group_index_, 0, group_index_.size(), group,
                              [this](Match m) { return group_name(m); });
  if (!g) {
    found.answer = Answer::group_missing;
    return found;
  }
  if (*g & kNotElement) return found;
  const ListedGroup &listed = groups_[*g];
  const Match *k = find_match(key_index_, listed.first_match, listed.match_count, key,
                              [this](Match m) { return key_name(m); });
  if (!k) {
    found.answer = Answer::key_missing;
    return found;
  }
  if (*k & kNotElement) return found;
  found.answer = Answer::value;
  found.text = pool_.at(keys_[*k].value);
  return found;
}

}  // namespace kdconf
