// The groups and keys of a verified configuration document, as guarded
// reads and listings find them, kept so that a read or a listing of an
// unchanged file is answered without parsing it again, and built for a
// listing that the cache will not keep.
//
// Built in one streaming pass over the document's bytes (libxml2's reader,
// which keeps no tree of the document but the node it is on and the
// subtree of the key it expands):
//  - the listing, as kd_foreachcfg gives it: every key element of every
//    group element in document order, by its name as written (prefix
//    included), with its position among the elements of that name under the
//    same parent and its value, and one entry for a group element without
//    key elements;
//  - for reads (unless only the listing is asked for), for the root
//    element's children the first of each name (whatever its kind, as a
//    read's search takes it), and for a group that is an element, the
//    first of each name among its children, with the value the listing
//    holds for it (a read copies it up to its first NUL).  A name whose
//    first match is not an element, or is a prefixed element (which reads
//    match by its local name), is marked so that its read parses the
//    document instead: only a parse gives its answer and messages.
// A document gives no entries at all when libxml2 reported anything while
// reading it (warnings included), when the values of the whole listing
// together pass the expansion bound of one read (then every listing of it,
// of all groups or of some, and every read stays within the bound too), or
// when the entries would take more than the budget asked for.
//
// Held as names and values in one pool (each name once, in pages that are
// never copied as the pool grows), the listing at 12 bytes per key element
// and 24 per group element, and two indexes of the first matches sorted by
// name at 4 bytes per name: about the size of the values and names plus 16
// bytes per key.  Building takes about that and the document's bytes.
#ifndef KDCONF_STORE_PARSED_ENTRIES_H
#define KDCONF_STORE_PARSED_ENTRIES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kdconf {

// The FNV-1a hash of the NUL-terminated `s`: the key of the names of a
// document's entries and of the digest cache's paths.
inline std::uint32_t hash_of(const char *s) {
  std::uint32_t h = 2166136261u;
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 16777619u;
  return h;
}

// Texts (names and values, each followed by a NUL) by position, held in
// pages of kPageSize bytes, a text longer than a page in a block of its
// own: the pool grows without ever copying what it holds, so that building
// it needs no more than it keeps.
class TextPool {
 public:
  static constexpr unsigned kPageBits = 12;
  static constexpr std::size_t kPageSize = std::size_t(1) << kPageBits;

  // The position of a copy of the `len` bytes at `text` and a NUL.  Throws
  // std::bad_alloc when memory runs out.
  std::uint32_t add(const char *text, std::size_t len);
  const char *at(std::uint32_t pos) const {
    return pages_[pos >> kPageBits] + (pos & (kPageSize - 1));
  }
  // The positions given so far end below this.
  std::size_t end() const { return pages_.size() << kPageBits; }
  // The memory the pool takes.
  std::size_t bytes() const { return held_ + pages_.capacity() * sizeof(char *); }
  // Cuts the last page to what it holds and the page table to its size:
  // for a pool that is kept.
  void trim();

 private:
  std::vector<char *> pages_;                    // page i holds positions from i * kPageSize
  std::vector<std::unique_ptr<char[]>> blocks_;  // a page, or the pages of one long text
  std::size_t fill_ = kPageSize;                 // bytes used of the last page
  std::size_t held_ = 0;                         // bytes allocated for blocks_
};

class ParsedEntries {
 public:
  enum class Answer {
    group_missing,  // no child of the root element has the group's name
    key_missing,    // the group has no child of the key's name
    value,          // `text` is the value's text (empty for an element without text)
    parse,          // only a parse of the document answers this read
  };
  struct Found {
    Answer answer = Answer::parse;
    const char *text = nullptr;
  };

  enum class Use {
    reads_and_listing,  // find() and list()
    listing,            // list() only: find() answers Answer::parse
  };
  // The entries of the document `bytes`, or null when the document does
  // not read without a message, has no root element, its texts pass the
  // bound, the entries would take more than `budget` bytes, or memory ran
  // out.  The build stops as soon as it knows.
  static std::shared_ptr<const ParsedEntries> build(const std::string &bytes, std::size_t budget,
                                                    Use use = Use::reads_and_listing);

  Found find(const char *group, const char *key) const;

  // Calls fn(group, group_nth, key, key_nth, value, value_len) for every
  // entry of the listing in document order, only those of the groups named
  // `group` unless it is null (key and value null, key_nth and value_len 0,
  // for a group element without key elements); returns the first nonzero
  // result of fn, or 0.
  template <typename Fn>
  int list(const char *group, Fn &&fn) const {
    for (const ListedGroup &g : groups_) {
      const char *name = pool_.at(g.name);
      if (group && std::strcmp(name, group) != 0) continue;
      if (g.key_count == 0) {
        if (int stop = fn(name, g.nth, nullptr, 0u, nullptr, std::size_t(0))) return stop;
        continue;
      }
      for (std::uint32_t i = g.first_key; i < g.first_key + g.key_count; ++i) {
        const ListedKey &k = keys_[i];
        const char *value = pool_.at(k.value);
        if (int stop = fn(name, g.nth, pool_.at(k.name), k.nth, value, std::strlen(value)))
          return stop;
      }
    }
    return 0;
  }

  // The memory the entries take.
  std::size_t bytes() const { return bytes_; }

 private:
  class Builder;

  // The listing: group elements in document order, each with its key
  // elements (a range of keys_).  Names and values are positions in pool_.
  struct ListedGroup {
    std::uint32_t name, nth;
    std::uint32_t first_key, key_count;      // in keys_
    std::uint32_t first_match, match_count;  // its first matches in key_index_ (first groups)
  };
  // A value holds no NUL (no document can): its length is its strlen.
  struct ListedKey {
    std::uint32_t name, value, nth;
  };
  // One first match of a name: an element of the listing (an index into
  // groups_ or keys_), or, with kNotElement set, a node of another kind,
  // by the position of its name.
  static constexpr std::uint32_t kNotElement = 0x80000000u;
  using Match = std::uint32_t;
  const char *group_name(Match m) const;
  const char *key_name(Match m) const;
  // The match of `name` among `count` matches from `first`, sorted by the
  // names that `name_of` gives; null when none.
  template <typename NameOf>
  static const Match *find_match(const std::vector<Match> &matches, std::size_t first,
                                 std::size_t count, const char *name, NameOf &&name_of);

  std::vector<ListedGroup> groups_;
  std::vector<ListedKey> keys_;
  std::vector<Match> group_index_;  // the first child of each name, sorted by name
  std::vector<Match> key_index_;    // per first group, the first child of each name, sorted
  TextPool pool_;
  std::size_t bytes_ = 0;
  bool indexed_ = false;  // built for reads
};

}  // namespace kdconf

#endif  // KDCONF_STORE_PARSED_ENTRIES_H
