// What an XML document can hold, for the library and the kdconf tool alike:
// the characters of a value the library stores, and the names of elements
// (what key access and edits take) and of entities.  Both are read as
// UTF-8, the form in which callers pass text and libxml2 keeps it.  A
// sibling of kdconf_limits.h: constants and pure functions only.
#ifndef KDCONF_SHARED_CHARS_H
#define KDCONF_SHARED_CHARS_H

#include <cstddef>
#include <cstring>

namespace kdconf {

// What decode_utf8 gives for bytes that are no character.
constexpr char32_t kInvalidChar = 0xFFFFFFFF;

inline bool is_utf8_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Decodes the character at s[0..n) (n >= 1): its code point and length in
// bytes, or kInvalidChar for anything but the shortest form of a Unicode scalar
// value (so no overlong form, no surrogate, nothing above U+10FFFF, no
// sequence cut short).
inline char32_t decode_utf8(const unsigned char *s, std::size_t n, std::size_t &size) {
  unsigned char b = s[0];
  size = 1;
  if (b < 0x80) return b;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  if (b >= 0xC2 && b <= 0xDF) {
    size = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    size = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // below: overlong
    if (b == 0xED) hi = 0x9F;  // above: surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    size = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;  // below: overlong
    if (b == 0xF4) hi = 0x8F;  // above: beyond U+10FFFF
  } else {
    return kInvalidChar;  // a continuation byte, an overlong lead, or 0xF5..0xFF
  }
  if (n < size || s[1] < lo || s[1] > hi) return kInvalidChar;
  for (std::size_t i = 1; i < size; ++i) {
    if (!is_utf8_continuation(s[i])) return kInvalidChar;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  return cp;
}

// The Char production of XML 1.0.
inline bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// NameStartChar and NameChar of XML 1.0 (fifth edition).
inline bool is_name_start(char32_t c) {
  return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}
inline bool is_name_char(char32_t c) {
  return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// Returned by first_unstorable_byte when every character is storable.
constexpr std::size_t kAllStorable = static_cast<std::size_t>(-1);

// Offset of the first byte of the first character that a document cannot
// hold among the at most `len` bytes of `value` (up to its NUL): a byte that
// is not part of a valid UTF-8 character (overlong forms, surrogates, code
// points above U+10FFFF and sequences cut short by `len` included), or a
// character outside XML 1.0's Char (C0 controls other than tab, line feed
// and carriage return; U+FFFE, U+FFFF).  kAllStorable when there is none.
inline std::size_t first_unstorable_byte(const char *value, std::size_t len) {
  const auto *s = reinterpret_cast<const unsigned char *>(value);
  const std::size_t n = strnlen(value, len);
  for (std::size_t i = 0; i < n;) {
    std::size_t size;
    char32_t c = decode_utf8(s + i, n - i, size);
    if (c == kInvalidChar || !is_xml_char(c)) return i;
    i += size;
  }
  return kAllStorable;
}

// True when `name` is an XML name (the Name production of XML 1.0, fifth
// edition, read as UTF-8): what an element or an entity can be called.
inline bool is_xml_name(const char *name) {
  const auto *s = reinterpret_cast<const unsigned char *>(name);
  const std::size_t n = std::strlen(name);
  if (n == 0) return false;
  for (std::size_t i = 0; i < n;) {
    std::size_t size;
    char32_t c = decode_utf8(s + i, n - i, size);
    if (c == kInvalidChar || !(i == 0 ? is_name_start(c) : is_name_char(c))) return false;
    i += size;
  }
  return true;
}

}  // namespace kdconf

#endif  // KDCONF_SHARED_CHARS_H
