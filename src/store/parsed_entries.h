// The groups and keys of a verified configuration document, as guarded
// reads find them, kept so that a read of an unchanged file is answered
// without parsing it again.
//
// Built from the parsed document: for the root element's children, the
// first of each name (whatever its kind, as a read's search takes it), and
// for a group that is an element, the first of each name among its
// children with the text a read gives (the key's direct text, entity
// references expanded).  A name whose first match is not an element is
// marked so that its read parses the document instead: only a parse gives
// its answer and messages.  A document gives no entries at all when its
// parse raised any message of libxml2 (warnings included), when the texts
// of all its keys together pass the expansion bound of one read, or when
// the entries would take more than the budget asked for.
//
// Held as names and texts in one pool with two sorted index arrays, about
// the size of the names and values plus 16 bytes per group and per key.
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
  // The memory the entries take.
  std::size_t bytes() const { return bytes_; }

 private:
  enum Kind : std::uint8_t { kElement, kNotElement, kNoText };
  struct Name {
    std::uint32_t hash;
    std::uint32_t name;   // offset in pool_ of the NUL-terminated name
    std::uint32_t first;  // groups: first key in keys_; keys: offset of the text
    std::uint32_t count;  // groups: number of keys
    Kind kind;
  };
  static const Name *lookup(const std::vector<Name> &names, std::size_t first, std::size_t count,
                            std::uint32_t hash, const char *name, const std::string &pool);

  std::vector<Name> groups_;
  std::vector<Name> keys_;
  std::string pool_;
  std::size_t bytes_ = 0;
};

}  // namespace kdconf

#endif  // KDCONF_STORE_PARSED_ENTRIES_H
