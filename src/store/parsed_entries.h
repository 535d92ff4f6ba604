// The groups and keys of a verified configuration document, as guarded
// reads and listings find them, kept so that a read or a listing of an
// unchanged file is answered without parsing it again.
//
// Built from the parsed document in one walk:
//  - the listing, as kd_foreachcfg gives it: every key element of every
//    group element in document order, by its name as written (prefix
//    included), with its position among the elements of that name under the
//    same parent and its value, and one entry for a group element without
//    key elements;
//  - for reads, for the root element's children the first of each name
//    (whatever its kind, as a read's search takes it), and for a group that
//    is an element, the first of each name among its children, with the
//    value the listing holds for it (a read copies it up to its first NUL).
//    A name whose first match is not an element, or is a prefixed element
//    (which reads match by its local name), is marked so that its read
//    parses the document instead: only a parse gives its answer and
//    messages.
// A document gives no entries at all when its parse raised any message of
// libxml2 (warnings included), when the values of the whole listing
// together pass the expansion bound of one read (then every listing of it,
// of all groups or of some, and every read stays within the bound too), or
// when the entries would take more than the budget asked for.
//
// Held as names and values in one pool (each name once), the listing at
// 16 bytes per key element and 24 per group element, and two sorted indexes
// of the first matches at 8 bytes per name: about the size of the values
// and names plus 24 bytes per key.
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

  // The entries of the document `bytes` of the file `path`, or null when
  // the document does not parse, raised a message, its texts pass the
  // bound, the entries would take more than `budget` bytes, or memory ran
  // out.  The build stops as soon as it knows.
  static std::shared_ptr<const ParsedEntries> build(const std::string &bytes, const char *path,
                                                    std::size_t budget);

  Found find(const char *group, const char *key) const;

  // Calls fn(group, group_nth, key, key_nth, value, value_len) for every
  // entry of the listing in document order, only those of the groups named
  // `group` unless it is null (key and value null, key_nth and value_len 0,
  // for a group element without key elements); returns the first nonzero
  // result of fn, or 0.
  template <typename Fn>
  int list(const char *group, Fn &&fn) const {
    for (const ListedGroup &g : groups_) {
      const char *name = &pool_[g.name];
      if (group && std::strcmp(name, group) != 0) continue;
      if (g.key_count == 0) {
        if (int stop = fn(name, g.nth, nullptr, 0u, nullptr, std::size_t(0))) return stop;
        continue;
      }
      for (std::uint32_t i = g.first_key; i < g.first_key + g.key_count; ++i) {
        const ListedKey &k = keys_[i];
        if (int stop = fn(name, g.nth, &pool_[k.name], k.nth, &pool_[k.value],
                          static_cast<std::size_t>(k.value_len)))
          return stop;
      }
    }
    return 0;
  }

  // The memory the entries take.
  std::size_t bytes() const { return bytes_; }

 private:
  // The listing: group elements in document order, each with its key
  // elements (a range of keys_).  Offsets are into pool_.
  struct ListedGroup {
    std::uint32_t name, nth;
    std::uint32_t first_key, key_count;      // in keys_
    std::uint32_t first_match, match_count;  // its first matches in key_index_ (first groups)
  };
  struct ListedKey {
    std::uint32_t name, value, value_len, nth;
  };
  // One first match of a name: an element of the listing (an index into
  // groups_ or keys_), or, with kNotElement set, a node of another kind,
  // by the offset of its name.
  static constexpr std::uint32_t kNotElement = 0x80000000u;
  struct Match {
    std::uint32_t hash;
    std::uint32_t at;
  };
  const char *group_name(const Match &m) const;
  const char *key_name(const Match &m) const;
  // The match of `name` among `count` matches from `first`, sorted by hash
  // and name, whose names `name_of` gives; null when none.
  template <typename NameOf>
  static const Match *find_match(const std::vector<Match> &matches, std::size_t first,
                                 std::size_t count, const char *name, NameOf &&name_of);

  std::vector<ListedGroup> groups_;
  std::vector<ListedKey> keys_;
  std::vector<Match> group_index_;  // the first child of each name, sorted by hash and name
  std::vector<Match> key_index_;    // per first group, the first child of each name, sorted
  std::string pool_;
  std::size_t bytes_ = 0;
};

}  // namespace kdconf

#endif  // KDCONF_STORE_PARSED_ENTRIES_H
