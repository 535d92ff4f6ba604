// The one quoting of the tool's line outputs (show, diff, watch, verify,
// check, the dry-runs, import's plan): one entry stays on one line.
#ifndef KDCONF_TOOL_LINE_QUOTE_H
#define KDCONF_TOOL_LINE_QUOTE_H

#include <string>

namespace kdtool {

// How a line output writes a name or a value, so that one entry stays on
// one line.  Text without control characters keeps its form: as it is
// (LineForm::bare, names) or in single quotes with a ' written '\''
// (LineForm::single, values).  Text holding a line feed, carriage return or
// any other control character (C0, DEL, C1), bytes that are no UTF-8, or
// bare text that begins with "$'" is written $'...': \\, \', \n, \r, \t,
// and every other such byte as a backslash and three octal digits.  bash,
// ksh, zsh and POSIX sh read both forms back.
enum class LineForm { bare, single };
std::string line_quoted(const std::string &text, LineForm form);

}  // namespace kdtool

#endif  // KDCONF_TOOL_LINE_QUOTE_H
