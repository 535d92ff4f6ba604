// kdconf: the configuration library for shell scripts, init scripts and
// field engineers.  See `kdconf --help` and kdconf(1).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libxml/xmlerror.h>
#include <CLI/CLI.hpp>

#include "common.h"
#include "kdconf.h"
#include "kdconf_limits.h"

using namespace kdtool;

namespace {

std::string options_help() {
  return std::string(
             "Options (anywhere on the line; -- ends the options):\n"
             "  --root DIR       configuration root for this call (sets KD_CFG_ROOT;\n"
             "                   default: $KD_CFG_ROOT, else ") +
         kdconf::kDefaultRoot +
         ")\n"
         "  --wait SECONDS   while another process holds the file's lock, retry for up\n"
         "                   to SECONDS (fractions allowed; default 10, 0: fail at once)\n"
         "  --debug          the library's diagnostics, on standard error (sets\n"
         "                   KDCONF_DEBUG; without --debug they are switched off)\n"
         "  -h, --help       this text; `kdconf COMMAND --help` or `kdconf help COMMAND`\n"
         "                   describes a command\n"
         "  --version        the tool's version\n";
}

const char kExitHelp[] =
    "Exit status: 0 success, 1 the operation failed (reason on standard error),\n"
    "2 bad usage, 3 no such file, group or key, 4 the signature does not match\n"
    "or is missing, 5 another process held the lock until the wait ran out;\n"
    "check, verify and md2sum -c give 1 for what is not valid.  See kdconf(1).\n";

std::string overview() {
  std::string s =
      "Usage: kdconf [OPTIONS] COMMAND [ARGS...]\n\n"
      "Reads and writes the device's signed configuration files and answers\n"
      "questions from the product specification.\n\n"
      "Commands:\n";
  char line[160];
  for (const Command &c : commands()) {
    std::snprintf(line, sizeof line, "  %-10s %s\n", c.name, c.summary);
    s += line;
  }
  std::snprintf(line, sizeof line, "  %-10s %s\n", "prodspec",
                "product-specification questions (kdconf prodspec --help)");
  s += line;
  std::snprintf(line, sizeof line, "  %-10s %s\n", "help",
                "describe a command: kdconf help COMMAND");
  s += line;
  return s + "\n" + options_help() + "\n" + kExitHelp;
}

std::string prodspec_overview() {
  std::string s =
      "Usage: kdconf [OPTIONS] prodspec QUESTION [ARGS...]\n\n"
      "Answers questions from the product specification, read from\n" +
      std::string(kdconf::kProdspecOverridePath) + " when that exists, else from\nROOT/" +
      kdconf::kProdspecBelowRoot +
      ".  SERIAL is a series' serial id a.b.c.d, TYPE a\n"
      "card type in hexadecimal (1a or 0x1a, as in the document), ID a decimal\n"
      "number.  `kdconf identity` prints this device's SERIAL and TYPE.\n\n"
      "Questions:\n";
  char line[160];
  for (const Command &c : prodspec_commands()) {
    std::snprintf(line, sizeof line, "  %-11s %-22s %s\n", c.name, c.usage, c.summary);
    s += line;
  }
  return s +
         "\nA value is printed with a line feed.  A value the document lacks is a\n"
         "failure (exit status 1) with the reason on standard error.\n";
}

std::string keyval_overview() {
  return std::string("Usage: kdconf [OPTIONS] keyval get PATH KEY | set PATH KEY VALUE|-\n\n") +
         keyval_command().help;
}

const char kHelpHelp[] =
    "Usage: kdconf [OPTIONS] help [COMMAND [QUESTION]]\n\n"
    "Describes the tool (without COMMAND) or one command, as `kdconf COMMAND\n"
    "--help` does: kdconf help set, kdconf help prodspec card.\n";

std::string command_help(const std::string &path, const Command &c) {
  return "Usage: kdconf [OPTIONS] " + path + (*c.usage ? " " : "") + c.usage + "\n\n" + c.help;
}

// Where the global options are stored, wherever on the line they come.
struct GlobalOptions {
  bool debug = false, version = false;
  bool root_given = false, wait_given = false;
  std::string root, wait_text;
};

// The command a line names: the words that name it ("prodspec card") and
// where they stand in argv, found before any parsing so that only that
// command's parser is built.  The global options that take a value are
// skipped with it; everything else that begins with - is an option.
struct CommandWords {
  std::vector<std::string> names;
  std::vector<int> positions;
};

bool takes_value(const char *arg) {
  return std::strcmp(arg, "--root") == 0 || std::strcmp(arg, "--wait") == 0 ||
         std::strcmp(arg, "--export") == 0 || std::strcmp(arg, "--exec") == 0;
}

// Finds the next word at or after `i` that is no option; -1 when there is
// none (or -- comes first).
int next_word(int argc, char **argv, int i) {
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return -1;
    if (argv[i][0] != '-' || argv[i][1] == '\0') return i;
    if (takes_value(argv[i])) ++i;
  }
  return -1;
}

const Command *find_in(const std::vector<Command> &table, const std::string &name) {
  for (const Command &c : table)
    if (name == c.name) return &c;
  return nullptr;
}

bool parse_seconds(const std::string &text, double &out) {
  errno = 0;
  char *end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (errno || end == text.c_str() || *end || !std::isfinite(v) || v < 0 || v > 86400) return false;
  out = v;
  return true;
}

// With --debug the library's diagnostics, which it prints on standard
// output, go to standard error: descriptor 1 becomes a copy of 2, and the
// results go to a copy of the original standard output.
void diagnostics_to_stderr() {
  std::fflush(stdout);
  int out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) return;
  FILE *stream = fdopen(out, "w");
  if (!stream || dup2(2, 1) < 0) {
    if (stream)
      std::fclose(stream);
    else
      close(out);
    return;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  set_results(stream);
}

// The help text of the command named by `words` ("prodspec card"), or ""
// (with `unknown` set to the words that name nothing) when there is none.
std::string help_text(const std::vector<std::string> &words, std::string &unknown) {
  if (words.empty()) return overview();
  const std::string &first = words[0];
  if (first == "help" && words.size() == 1) return kHelpHelp;
  const std::vector<Command> *below = nullptr;
  std::string overview_text;
  if (first == "prodspec") {
    below = &prodspec_commands();
    overview_text = prodspec_overview();
  } else if (first == "keyval") {
    below = &keyval_commands();
    overview_text = keyval_overview();
  }
  if (below) {
    if (words.size() == 1) return overview_text;
    const Command *c = find_in(*below, words[1]);
    if (c && words.size() == 2) return command_help(first + " " + c->name, *c);
    unknown = first + " " + words[1];
    return "";
  }
  const Command *c = find_in(commands(), first);
  if (c && words.size() == 1) return command_help(first, *c);
  unknown = c ? first + " " + words[1] : first;
  return "";
}

int run_help(const Args &words) {
  std::string unknown;
  std::string text = help_text(words, unknown);
  if (text.empty())
    return usage_error("help", (words.size() == 1 || unknown.find(' ') == std::string::npos
                                    ? "no command \""
                                    : "no such command or question \"") +
                                   unknown + "\"");
  emit(text);
  return kOk;
}

// The command a line names: its words, where they stand, and what they
// name.  `path` is the words joined ("prodspec card"), for messages.
struct Invocation {
  CommandWords named;
  const Command *command = nullptr;  // null for help, or prodspec or keyval alone
  bool is_help = false;
  std::string path;
};

// The usage message for prodspec or keyval without a question or operation.
std::string missing_operation(const Invocation &inv) {
  return inv.named.names[0] == "prodspec" ? "a question is needed"
                                          : "expects get PATH KEY or set PATH KEY VALUE";
}

// Step one: which command?  Its words are found before any parsing, so
// that only that command's parser is built.  kOk, or the status of a usage
// error for a command that does not exist.
int pick_command(int argc, char **argv, Invocation &inv) {
  int at = next_word(argc, argv, 1);
  if (at > 0) {
    inv.named.names.push_back(argv[at]);
    inv.named.positions.push_back(at);
    const std::string first = argv[at];
    if (first == "prodspec" || first == "keyval") {
      int next = next_word(argc, argv, at + 1);
      if (next > 0) {
        const auto &table = first == "prodspec" ? prodspec_commands() : keyval_commands();
        inv.command = find_in(table, argv[next]);
        if (!inv.command)
          return usage_error(first, (first == "prodspec" ? "no question \"" : "no operation \"") +
                                        std::string(argv[next]) + "\"");
        inv.named.names.push_back(argv[next]);
        inv.named.positions.push_back(next);
      }
    } else if (first == "help") {
      inv.is_help = true;
    } else {
      inv.command = find_in(commands(), first);
      if (!inv.command) return usage_error("", "unknown command \"" + first + "\"");
    }
  }
  for (const std::string &n : inv.named.names) inv.path += (inv.path.empty() ? "" : " ") + n;
  return kOk;
}

// The options that `command` takes besides the global ones.
void add_command_options(CLI::App &app, const Command &command, Options &opts) {
  if (command.options & kJsonOption) app.add_flag("--json", opts.json);
  if (command.options & kTableOption) app.add_flag("--table", opts.table);
  if (command.options & kMd2sumOptions) {
    app.add_flag("-c,--check", opts.check);
    app.add_flag("--quiet", opts.quiet);
    app.add_flag("--status", opts.status);
    app.add_flag("--strict", opts.strict);
    app.add_flag("-w,--warn", opts.warn);
    app.add_flag("--ignore-missing", opts.ignore_missing);
  }
  if (command.options & (kExportOptions | kImportOptions))
    app.add_flag("--include-invalid", opts.include_invalid);
  if (command.options & kImportOptions) app.add_flag("--prune", opts.prune);
  if (command.options & (kImportOptions | kDryRunOption)) app.add_flag("--dry-run", opts.dry_run);
  if (command.options & kDiffOptions) app.add_option("--export", opts.export_file);
  if (command.options & kWatchOptions) {
    app.add_option("--exec", opts.exec_command);
    app.add_flag("--entries", opts.entries);
    app.add_flag("--once", opts.once);
  }
  if (command.options & kCreateOption) app.add_flag("--create", opts.create);
}

// Returned by parse_options when the command is to run.
constexpr int kRun = -1;

// Step two: the options, anywhere on the line, and the command's
// arguments (the line without the command's words).  kRun; or the exit
// status once --help or --version was answered or the line is wrong.
int parse_options(int argc, char **argv, const Invocation &inv, Options &opts, GlobalOptions &g,
                  Args &words) {
  CLI::App app("kdconf", "kdconf");
  app.set_help_flag("-h,--help");
  app.add_option("--root", g.root)->each([&g](const std::string &) { g.root_given = true; });
  app.add_option("--wait", g.wait_text)->each([&g](const std::string &) { g.wait_given = true; });
  app.add_flag("--debug", g.debug);
  app.add_flag("--version", g.version);
  if (inv.command || inv.is_help) app.add_option(inv.is_help ? "COMMAND" : "ARGS", words);
  if (inv.command) add_command_options(app, *inv.command, opts);
  std::vector<std::string> rest;
  for (int i = argc - 1; i >= 1; --i) {
    bool command_word = false;
    for (int p : inv.named.positions) command_word = command_word || p == i;
    if (!command_word) rest.push_back(argv[i]);
  }
  try {
    app.parse(rest);  // reversed, as CLI11 takes a vector
  } catch (const CLI::CallForHelp &) {
    std::string unknown;
    emit(help_text(inv.named.names, unknown));
    return finish_output(kOk);
  } catch (const CLI::ParseError &e) {
    std::string what = e.what();
    if (!inv.command && !inv.is_help && !inv.named.names.empty()) what = missing_operation(inv);
    return usage_error(inv.path, what);
  }
  if (g.version) {
    emit(std::string("kdconf ") + KDCONF_TOOL_VERSION + "\n");
    return finish_output(kOk);
  }
  if (g.wait_given && !parse_seconds(g.wait_text, opts.wait_seconds))
    return usage_error(inv.path, "--wait needs a number of seconds (0 to 86400)");
  if (inv.named.names.empty()) return usage_error("", "a command is needed");
  if (!inv.command && !inv.is_help) return usage_error(inv.path, missing_operation(inv));
  return kRun;
}

// Step three: the library set up as the global options say, then the
// command.
int run(const Invocation &inv, const Options &opts, const GlobalOptions &g, const Args &words) {
  // The library reads both variables afresh at every use, so setting them
  // here covers every call the command makes.
  if (g.root_given) setenv("KD_CFG_ROOT", g.root.c_str(), 1);
  // Every call the command makes waits for another process's lock this
  // long before it fails.
  kd_set_lock_wait(wait_milliseconds(opts));
  if (g.debug) {
    setenv("KDCONF_DEBUG", "1", 1);
    diagnostics_to_stderr();
  } else {
    unsetenv("KDCONF_DEBUG");
    xmlSetGenericErrorFunc(nullptr, discard_xml_error);
  }
  std::srand(static_cast<unsigned>(getpid()));

  if (inv.is_help) return finish_output(run_help(words));
  return finish_output(inv.command->run(opts, words));
}

}  // namespace

namespace kdtool {

const std::vector<Command> &commands() {
  static const std::vector<Command> table = {
      get_command(),    set_command(),    delete_command(),   show_command(),   apply_command(),
      create_command(), remove_command(), sign_command(),     check_command(),  verify_command(),
      md2sum_command(), keyval_command(), identity_command(), export_command(), import_command(),
      diff_command(),   watch_command(),
  };
  return table;
}

}  // namespace kdtool

int main(int argc, char **argv) {
  Invocation inv;
  if (int status = pick_command(argc, argv, inv)) return status;
  Options opts;
  GlobalOptions g;
  Args words;
  const int status = parse_options(argc, argv, inv, opts, g, words);
  if (status != kRun) return status;
  return run(inv, opts, g, words);
}
