// One entry on one line: the quoting of names and values in the tool's line
// outputs, read back by the shell, and the outputs themselves for a value and
// a name that hold line feeds.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kdconf.h"
#include "line_quote.h"
#include "support/test_support.h"
#include "support/tool_run.h"

namespace {

using kdtool::line_quoted;
using kdtool::LineForm;

struct Case {
  std::string text;
  LineForm form;
  std::string quoted;
};

const std::vector<Case> &cases() {
  static const std::vector<Case> c = {
      {"plain.xml", LineForm::bare, "plain.xml"},
      {"with space\\and 'quote'.xml", LineForm::bare, "with space\\and 'quote'.xml"},
      {"plain", LineForm::single, "'plain'"},
      {"it's", LineForm::single, "'it'\\''s'"},
      {"", LineForm::single, "''"},
      {"a\nb", LineForm::bare, "$'a\\nb'"},
      {"a\nb", LineForm::single, "$'a\\nb'"},
      {"cr\r", LineForm::single, "$'cr\\r'"},
      {"tab\there", LineForm::bare, "$'tab\\there'"},
      {"esc\x1b[31m", LineForm::bare, "$'esc\\033[31m'"},
      {"del\x7f", LineForm::single, "$'del\\177'"},
      {"it's\n\\", LineForm::single, "$'it\\'s\\n\\\\'"},
      // C1 controls (here CSI, U+009B) and bytes that are no UTF-8.
      {"c1\xc2\x9b", LineForm::bare, "$'c1\\302\\233'"},
      {"bad\xff", LineForm::bare, "$'bad\\377'"},
      // Other characters stay as they are, inside the quotes too.
      {"caf\xc3\xa9\n", LineForm::single, "$'caf\xc3\xa9\\n'"},
      // Bare text that would read as the quoted form.
      {"$'x'", LineForm::bare, "$'$\\'x\\''"},
      {"$'x'", LineForm::single, "'$'\\''x'\\'''"},
  };
  return c;
}

TEST(LineQuote, PlainTextKeepsItsFormAndControlCharactersAreQuoted) {
  for (const Case &c : cases()) EXPECT_EQ(line_quoted(c.text, c.form), c.quoted) << c.text;
}

// Every quoted form, given to the shell as a word, is the text again.
TEST(LineQuote, TheShellReadsEveryFormBack) {
  kdtest::TempDir tmp;
  std::vector<std::string> shells = {"/bin/bash"};
  for (const char *other : {"/bin/ksh", "/usr/bin/ksh", "/bin/zsh", "/usr/bin/zsh"})
    if (kdtest::file_exists(other)) shells.push_back(other);
  for (const std::string &shell : shells) {
    for (const Case &c : cases()) {
      const std::string q = line_quoted(c.text, c.form);
      if (c.form == LineForm::bare && q == c.text) continue;  // not meant for the shell
      kdtest::Outcome r = kdtest::run_program({shell, "-c", "printf %s " + q},
                                              kdtest::environment_without_root(), "", tmp.path());
      EXPECT_EQ(r.status, 0) << shell << " " << q << ": " << r.err;
      EXPECT_EQ(r.out, c.text) << shell << " " << q;
    }
  }
}

class LineOutputTest : public kdtest::ExampleRootTest {
 protected:
  kdtest::Outcome kd(const std::vector<std::string> &args) {
    std::vector<std::string> a = {"--root", root_};
    a.insert(a.end(), args.begin(), args.end());
    return kdtest::run_program(kdtest::tool_argv(a), kdtest::environment_without_root(), "",
                               tmp_.path());
  }
};

TEST_F(LineOutputTest, AValueOrNameWithALineFeedStaysOnOneLine) {
  const std::string forged = "gw\nsystem.admin='nobody'";
  ASSERT_EQ(kd({"set", "system.xml", "system", "hostname", forged}).status, 0);
  kdtest::Outcome r = kd({"show", "system.xml", "system"});
  EXPECT_NE(r.out.find("system.hostname=$'gw\\nsystem.admin=\\'nobody\\''\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\nsystem.admin="), std::string::npos) << r.out;
  // A file whose name holds a line feed and a carriage return.
  const std::string name = "evil\nvalid\tsystem.xml\r";
  kdtest::write_file(cfg(name), "<c/>\n");
  r = kd({"verify"});
  EXPECT_NE(r.out.find("unsigned\t$'evil\\nvalid\\tsystem.xml\\r'\n"), std::string::npos) << r.out;
  r = kd({"set", "--dry-run", "network/vlan.xml", "guest", "name", "a\rb"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("+guest.name=$'a\\rb'\n"), std::string::npos) << r.out;
}

}  // namespace
