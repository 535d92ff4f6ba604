// The groups and keys of a verified configuration document, as guarded
// reads and listings find them, kept so that a read or a listing of an
// unchanged file is answered without parsing it again.
//
// Built from the parsed document in one walk:
//  - the listing, as kd_foreachcfg gives it: every key element of every
//    group element in document order, with its position among the elements
//    of its name under the same parent and its value, and one entry for a
//    group element without key elements;
//  - for reads, for the root element's children the first of each name
//    (whatever its kind, as a read's search takes it), and for a group that
//    is an element, the first of each name among its children, with the
//    value the listing holds for it (a read copies it up to its first NUL).
//    A name whose first match is not an element is marked so that its read
//    parses the document instead: only a parse gives its answer and
//    messages.
// A document gives no entries at all when its parse raised any message of
// libxml2 (warnings included), when the values of the whole listing
// together pass the expansion bound of one read (so every listing of it,
// of all groups or of one, stays within the bound, and every read), or when
// the entries would take more than the budget asked for.
//
// Held as names and values in one pool (each name once), the listing at
// 24 bytes per entry and two sorted index arrays at 20 bytes per group and
// per key: about the size of the values and names plus 44 bytes per key.
#ifndef KDCONF_STORE_PARSED_ENTRIES_H
#define KDCONF_STORE_PARSED_ENTRIES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kdconf {

class ParsedEntries {
 public:
  enum class Answer {
    group_missing,  // no child of the root element has the group's name
    key_missing,    // the group has no child of the key's name
    value,          // `text` is the value's text (null: no text at all)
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

  static constexpr std::uint32_t kNoText = UINT32_MAX;
  // One entry of the listing: offsets of its texts (text() reads them),
  // kNoText as the key and value of a group without key elements.
  struct Listed {
    std::uint32_t group, key, value;
    std::uint32_t value_len;  // bytes of the value, its zero byte left out
    std::uint32_t group_nth, key_nth;
  };
  const std::vector<Listed> &listing() const { return listing_; }
  // The NUL-terminated text at `offset`, null for kNoText.
  const char *text(std::uint32_t offset) const {
    return offset == kNoText ? nullptr : pool_.data() + offset;
  }

  // The memory the entries take.
  std::size_t bytes() const { return bytes_; }

 private:
  enum Kind : std::uint8_t { kElement, kNotElement, kEmpty };
  struct Name {
    std::uint32_t hash;
    std::uint32_t name;   // offset in pool_ of the NUL-terminated name
    std::uint32_t first;  // groups: first key in keys_; keys: offset of the value
    std::uint32_t count;  // groups: number of keys
    Kind kind;
  };
  static const Name *lookup(const std::vector<Name> &names, std::size_t first, std::size_t count,
                            std::uint32_t hash, const char *name, const std::string &pool);

  std::vector<Listed> listing_;
  std::vector<Name> groups_;
  std::vector<Name> keys_;
  std::string pool_;
  std::size_t bytes_ = 0;
};

}  // namespace kdconf

#endif  // KDCONF_STORE_PARSED_ENTRIES_H
