// The tool's JSON: documents read with json-c (one ordered representation:
// members keep the order of the text), and text written by JsonWriter,
// which streams and lays values out as the tool always has.
#ifndef KDCONF_TOOL_JSON_H
#define KDCONF_TOOL_JSON_H

#include <json-c/json.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kdtool {

struct JsonRelease {
  void operator()(json_object *o) const { json_object_put(o); }
};
// An owned json-c value (null also stands for the JSON value null).
using Json = std::unique_ptr<json_object, JsonRelease>;

// Parses `text` as exactly one JSON value (RFC 8259, strictly: UTF-8, no
// comments, nothing after it but blanks).  False with `error` in words.  A
// \u0000 escape is refused: json-c ends member names at a zero byte, and no
// name or value of a configuration file holds one.
// Containers nest at most `depth` deep (json-c's tokener keeps its own
// stack: no recursion, whatever the text).
bool parse_json(const std::string &text, Json &out, std::string &error,
                int depth = JSON_TOKENER_DEFAULT_DEPTH);

// The member `name` of object `obj`: true when it is there (its value,
// null for JSON null, in `value`).
bool json_member(json_object *obj, const char *name, json_object *&value);
// A JSON string's bytes; false for any other type.
bool json_string(json_object *value, std::string &out);
// True for a JSON object, array, string (json-c's null is JSON null).
inline bool json_is(json_object *value, json_type type) {
  return json_object_get_type(value) == type;
}

// Values for a document built in memory (ownership passes to the parent
// with json_put or json_append).
json_object *json_text(const std::string &s);
void json_put(json_object *obj, const std::string &name, json_object *value);
void json_append(json_object *array, json_object *value);

// Writes JSON text into a buffer: values, and objects and arrays between
// begin_* and end_*, with a key() before each member of an object.
// Indented: two spaces a level, "KEY": VALUE, {} and [] when empty; compact:
// no blank at all.  Strings are UTF-8 with ", \ and the control characters
// escaped; text that is not UTF-8 is refused (ok() turns false) or each bad
// byte replaced by U+FFFD.
class JsonWriter {
 public:
  enum Layout { kIndented, kCompact };
  enum BadText { kRefuse, kReplace };
  explicit JsonWriter(Layout layout = kIndented, BadText bad = kRefuse)
      : indented_(layout == kIndented), replace_(bad == kReplace) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(const std::string &name);
  void string(const std::string &s);
  void number(long long n);
  void null();
  // A whole json-c value, members in their order.
  void value(json_object *v);

  bool ok() const { return ok_; }
  // The text written so far, handed over and cleared: a long document goes
  // out piece by piece.
  std::string take();
  std::size_t size() const { return out_.size(); }

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void newline();
  void quoted(const char *s, std::size_t n);

  std::string out_;
  std::vector<std::size_t> counts_;  // values so far at each open level
  bool indented_, replace_;
  bool after_key_ = false;
  bool ok_ = true;
};

}  // namespace kdtool

#endif  // KDCONF_TOOL_JSON_H
