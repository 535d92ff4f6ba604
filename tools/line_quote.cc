#include "line_quote.h"

#include "kdconf_chars.h"

namespace kdtool {

namespace {

// True for the bytes of `text` from `at` that line_quoted writes escaped:
// their count in `len` (a whole character; one byte of no character).
bool escaped_at(const std::string &text, std::size_t at, std::size_t &len) {
  const auto *s = reinterpret_cast<const unsigned char *>(text.data()) + at;
  if (*s < 0x80) {
    len = 1;
    return *s < 0x20 || *s == 0x7f;
  }
  const char32_t c = kdconf::decode_utf8(s, text.size() - at, len);
  if (c == kdconf::kInvalidChar) {
    len = 1;
    return true;
  }
  return c >= 0x80 && c <= 0x9f;
}

}  // namespace

std::string line_quoted(const std::string &text, LineForm form) {
  bool plain = form == LineForm::single || text.compare(0, 2, "$'") != 0;
  for (std::size_t at = 0, len = 0; plain && at < text.size(); at += len)
    plain = !escaped_at(text, at, len);
  if (plain && form == LineForm::bare) return text;
  if (plain) {
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
  }
  std::string out = "$'";
  for (std::size_t at = 0, len = 0; at < text.size(); at += len) {
    if (!escaped_at(text, at, len)) {
      const char ch = text[at];
      if (ch == '\\' || ch == '\'') out += '\\';
      out.append(text, at, len);
      continue;
    }
    for (std::size_t i = at; i < at + len; ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        const char octal[] = {'\\', char('0' + (b >> 6)), char('0' + ((b >> 3) & 7)),
                              char('0' + (b & 7)), 0};
        out += octal;
      }
    }
  }
  return out + "'";
}

}  // namespace kdtool
