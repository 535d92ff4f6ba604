#include "json.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kdconf_chars.h"

namespace kdtool {

namespace {

// True when `text` holds the escape \u0000 (a backslash that is itself
// escaped does not start one).
bool holds_zero_escape(const std::string &text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (i + 1 < text.size() && text[i + 1] == 'u' && text.compare(i + 2, 4, "0000") == 0)
      return true;
    ++i;  // the escaped character
  }
  return false;
}

}  // namespace

bool parse_json(const std::string &text, Json &out, std::string &error, int depth) {
  out.reset();
  if (holds_zero_escape(text)) {
    error = "it holds \\u0000, which no name or value can hold";
    return false;
  }
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    error = "it is too long";
    return false;
  }
  struct TokenerFree {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
  };
  std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new_ex(depth));
  if (!tok) {
    error = std::strerror(ENOMEM);
    return false;
  }
  json_tokener_set_flags(tok.get(), JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
  Json value(json_tokener_parse_ex(tok.get(), text.data(), static_cast<int>(text.size())));
  json_tokener_error err = json_tokener_get_error(tok.get());
  std::size_t end = json_tokener_get_parse_end(tok.get());
  if (err == json_tokener_continue) {
    // A number at the very end is complete only once the text is.
    value.reset(json_tokener_parse_ex(tok.get(), "", 1));
    err = json_tokener_get_error(tok.get());
    end = text.size();
  }
  if (err != json_tokener_success) {
    error = std::string(json_tokener_error_desc(err)) + " at byte " +
            std::to_string(json_tokener_get_parse_end(tok.get()));
    return false;
  }
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      error = "text after the value at byte " + std::to_string(end);
      return false;
    }
  }
  out = std::move(value);
  return true;
}

bool json_member(json_object *obj, const char *name, json_object *&value) {
  value = nullptr;
  return json_object_object_get_ex(obj, name, &value) != 0;
}

bool json_string(json_object *value, std::string &out) {
  if (!json_is(value, json_type_string)) return false;
  out.assign(json_object_get_string(value),
             static_cast<std::size_t>(json_object_get_string_len(value)));
  return true;
}

json_object *json_text(const std::string &s) {
  return json_object_new_string_len(s.data(), static_cast<int>(s.size()));
}

void json_put(json_object *obj, const std::string &name, json_object *value) {
  json_object_object_add(obj, name.c_str(), value);
}

void json_append(json_object *array, json_object *value) { json_object_array_add(array, value); }

// ---- JsonWriter -------------------------------------------------------------

void JsonWriter::newline() {
  if (!indented_) return;
  out_ += '\n';
  out_.append(2 * counts_.size(), ' ');
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++) out_ += ',';
  newline();
}

void JsonWriter::open(char bracket) {
  before_value();
  out_ += bracket;
  counts_.push_back(0);
}

void JsonWriter::close(char bracket) {
  const bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (!empty) newline();
  out_ += bracket;
}

void JsonWriter::key(const std::string &name) {
  before_value();
  quoted(name.data(), name.size());
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::string(const std::string &s) {
  before_value();
  quoted(s.data(), s.size());
}

void JsonWriter::number(long long n) {
  before_value();
  out_ += std::to_string(n);
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::value(json_object *v) {
  switch (json_object_get_type(v)) {
    case json_type_null: null(); return;
    case json_type_boolean:
      before_value();
      out_ += json_object_get_boolean(v) ? "true" : "false";
      return;
    case json_type_int: number(json_object_get_int64(v)); return;
    case json_type_double:
      before_value();
      out_ += json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
      return;
    case json_type_string:
      before_value();
      quoted(json_object_get_string(v), static_cast<std::size_t>(json_object_get_string_len(v)));
      return;
    case json_type_object: {
      begin_object();
      json_object_object_foreach(v, name, member) {
        key(name);
        value(member);
      }
      end_object();
      return;
    }
    case json_type_array: {
      begin_array();
      const std::size_t n = json_object_array_length(v);
      for (std::size_t i = 0; i < n; ++i) value(json_object_array_get_idx(v, i));
      end_array();
      return;
    }
  }
}

void JsonWriter::quoted(const char *s, std::size_t n) {
  const auto *p = reinterpret_cast<const unsigned char *>(s);
  out_ += '"';
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t size;
      if (kdconf::decode_utf8(p + i, n - i, size) == kdconf::kInvalidChar) {
        if (!replace_) ok_ = false;
        out_ += "\xEF\xBF\xBD";  // U+FFFD
        ++i;
        continue;
      }
      out_.append(s + i, size);
      i += size;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out_ += esc;
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}

std::string JsonWriter::take() {
  std::string text;
  text.swap(out_);
  return text;
}

}  // namespace kdtool
