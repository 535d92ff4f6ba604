// Names and values on their way to the tool's line outputs.
//
// Input: <text> NUL <document> (split at the last NUL).
//  - The text quoted in both forms (line_quoted) holds no line feed,
//    carriage return or other control character, and reads back, as the
//    shell reads it, as the text itself.
//  - Every entry of the document (document_entries, as diff, import's plan
//    and watch list them) prints as one line (entry_line) that says its
//    name and reads back as its value; the differences from no entries and
//    to the entries with the text as every value (diff_text) have one line
//    per changed entry; a name with a position given as show takes it
//    (position_name) reads back with that position (parse_position_name).
#include <cstdlib>
#include <string>

#include "edit_commands.h"
#include "entry_diff.h"
#include "fuzz_support.h"
#include "kdconf.h"
#include "line_quote.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

// The text one quoted name or value stands for.
bool unquoted(const std::string &q, kdtool::LineForm form, std::string &out) {
  return kdfuzz::unquoted(q, form == kdtool::LineForm::bare, out);
}

void check_quoting(const std::string &text) {
  for (kdtool::LineForm form : {kdtool::LineForm::bare, kdtool::LineForm::single}) {
    const std::string q = kdtool::line_quoted(text, form);
    if (kdfuzz::has_control(q)) kdfuzz::fail("a quoted text holds a control character");
    std::string back;
    if (!unquoted(q, form, back) || back != text)
      kdfuzz::fail("a quoted text does not read back as itself");
  }
}

size_t lines_of(const std::string &text) {
  size_t n = 0;
  for (char ch : text) n += ch == '\n';
  if (!text.empty() && text.back() != '\n') kdfuzz::fail("a difference ends inside a line");
  return n;
}

void check_entries(const std::string &doc, const std::string &text) {
  kdtool::Entries entries;
  std::string why;
  if (!kdtool::document_entries(doc.data(), doc.size(), entries, why)) return;
  for (const kdtool::Entry &e : entries) {
    const std::string line = kdtool::entry_line('+', e);
    if (kdfuzz::has_control(line)) kdfuzz::fail("an entry line holds a control character");
    const std::string head = "+" + kdtool::entry_name(e);
    if (line.compare(0, head.size(), head) != 0) kdfuzz::fail("an entry line does not name it");
    if (e.has_key) {
      std::string value;
      if (line.compare(head.size(), 1, "=") != 0 ||
          !unquoted(line.substr(head.size() + 1), kdtool::LineForm::single, value) ||
          value != e.value)
        kdfuzz::fail("an entry line does not read back as its value");
    } else if (line != head) {
      kdfuzz::fail("a group line says more than its name");
    }
    if (kdtool::library_accepts_name(e.group)) {
      for (unsigned nth : {1u, e.group_nth, static_cast<unsigned>(KD_NTH_LAST)}) {
        std::string name, err;
        unsigned got = 0;
        if (!kdtool::parse_position_name(kdtool::position_name(e.group, nth), name, got, err) ||
            name != e.group || got != nth)
          kdfuzz::fail("a name with its position does not read back");
      }
    }
  }
  if (lines_of(kdtool::diff_text({}, entries)) != entries.size())
    kdfuzz::fail("the difference from nothing has not one line per entry");
  kdtool::Entries changed = entries;
  size_t differ = 0;
  for (kdtool::Entry &e : changed) {
    if (!e.has_key || e.value == text) continue;
    e.value = text;
    ++differ;
  }
  if (lines_of(kdtool::diff_text(entries, changed)) != 2 * differ)
    kdfuzz::fail("a changed value is not one line out and one line in");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  kdfuzz::quiet_libxml2();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::string> f = kdfuzz::split_tail(data, size, 2);
  check_quoting(f[0]);
  check_quoting(f[1]);
  check_entries(f[1], f[0]);
  return 0;
}
