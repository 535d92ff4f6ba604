// kdconf: the configuration library for shell scripts, init scripts and
// field engineers.  See `kdconf --help` and kdconf(1).
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <libxml/xmlerror.h>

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

// Every option of the tool, in one table: its long name, its one-letter
// form (or 0), the commands that take it (CommandOption bits of
// Command::options; kGlobal: every line), and where it goes: a flag or a
// value of Options, or (neither) one of the global options handled by name.
// A new option is a field of Options, a bit its commands declare, and a
// line here.
constexpr unsigned kGlobal = ~0u;
struct OptionSpec {
  const char *name;
  char letter;
  unsigned commands;
  bool Options::*flag;
  std::string Options::*value;
  bool global_value;  // a global option that takes a value
};
const OptionSpec kOptions[] = {
    {"root", 0, kGlobal, nullptr, nullptr, true},
    {"wait", 0, kGlobal, nullptr, nullptr, true},
    {"debug", 0, kGlobal, nullptr, nullptr, false},
    {"version", 0, kGlobal, nullptr, nullptr, false},
    {"help", 'h', kGlobal, nullptr, nullptr, false},
    {"json", 0, kJsonOption, &Options::json, nullptr, false},
    {"table", 0, kTableOption, &Options::table, nullptr, false},
    {"check", 'c', kMd2sumOptions, &Options::check, nullptr, false},
    {"quiet", 0, kMd2sumOptions, &Options::quiet, nullptr, false},
    {"status", 0, kMd2sumOptions, &Options::status, nullptr, false},
    {"strict", 0, kMd2sumOptions, &Options::strict, nullptr, false},
    {"warn", 'w', kMd2sumOptions, &Options::warn, nullptr, false},
    {"ignore-missing", 0, kMd2sumOptions, &Options::ignore_missing, nullptr, false},
    {"include-invalid", 0, kExportOptions | kImportOptions, &Options::include_invalid, nullptr,
     false},
    {"prune", 0, kImportOptions, &Options::prune, nullptr, false},
    {"dry-run", 0, kImportOptions | kDryRunOption, &Options::dry_run, nullptr, false},
    {"export", 0, kDiffOptions, nullptr, &Options::export_file, false},
    {"exec", 0, kWatchOptions, nullptr, &Options::exec_command, false},
    {"entries", 0, kWatchOptions, &Options::entries, nullptr, false},
    {"once", 0, kWatchOptions, &Options::once, nullptr, false},
    {"create", 0, kCreateOption, &Options::create, nullptr, false},
    {"append", 0, kAppendOption, &Options::append, nullptr, false},
    {"arrays", 0, kArraysOption, &Options::arrays, nullptr, false},
    {"if-md2", 0, kIfMd2Option, nullptr, &Options::if_md2, false},
    {"confirm", 0, kConfirmOption, nullptr, &Options::confirm, false},
    {"session", 0, kSessionOption, nullptr, &Options::session, false},
};
constexpr int kOptionCount = static_cast<int>(sizeof kOptions / sizeof kOptions[0]);

bool takes_value(const OptionSpec &o) { return o.value || o.global_value; }

// The option of the table that `arg` ("--name", "--name=value", "-x...")
// names with its whole name or letter, or null.
const OptionSpec *option_named(const char *arg) {
  if (arg[0] != '-') return nullptr;
  for (const OptionSpec &o : kOptions) {
    if (arg[1] == '-') {
      const std::size_t n = std::strlen(o.name);
      if (std::strncmp(arg + 2, o.name, n) == 0 && (arg[2 + n] == '\0' || arg[2 + n] == '='))
        return &o;
    } else if (o.letter && arg[1] == o.letter) {
      return &o;
    }
  }
  return nullptr;
}

// True for a word of the line that is an option (or a cluster of letters):
// a dash and a letter, or two dashes and a letter.  "-", "-5" and "--"
// itself are not: a negative number is a value.
bool looks_like_option(const char *arg) {
  if (arg[0] != '-') return false;
  const char *at = arg[1] == '-' ? arg + 2 : arg + 1;
  const unsigned char c = static_cast<unsigned char>(*at);
  return std::isalpha(c) || c == '_' || c == '?' || c == '@';
}

// True when option word `arg` takes the next word as its value ("--root
// DIR", not "--root=DIR"; a cluster "-xv" when its last letter does).
bool value_follows(const char *arg) {
  if (arg[1] == '-') {
    const OptionSpec *o = option_named(arg);
    return o && takes_value(*o) && !std::strchr(arg, '=');
  }
  const std::size_t n = std::strlen(arg);
  for (const OptionSpec &o : kOptions)
    if (o.letter && o.letter == arg[n - 1]) return takes_value(o);
  return false;
}

// The command a line names: the words that name it ("prodspec card") and
// where they stand in argv, found before any parsing so that only that
// command's options are known to the parser.
struct CommandWords {
  std::vector<std::string> names;
  std::vector<int> positions;
};

// Finds the next word at or after `i` that is no option; -1 when there is
// none (or -- comes first).
int next_word(int argc, char **argv, int i) {
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return -1;
    if (!looks_like_option(argv[i])) return i;
    if (value_follows(argv[i])) ++i;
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
// that only that command's options are known to the parser.  kOk, or the status of a usage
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

// Returned by parse_options when the command is to run.
constexpr int kRun = -1;

// Step two: the options, anywhere on the line, and the command's
// arguments (the line without the command's words).  The words that are
// no options are set apart first (all of them after --); getopt_long then
// reads the options, in their order, from what is left.  kRun; or the exit
// status once --help or --version was answered or the line is wrong.
int parse_options(int argc, char **argv, const Invocation &inv, Options &opts, GlobalOptions &g,
                  Args &words) {
  std::vector<char *> option_words = {argv[0]};
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    bool command_word = false;
    for (int p : inv.named.positions) command_word = command_word || p == i;
    if (command_word) continue;
    if (!options_ended && std::strcmp(argv[i], "--") == 0) {
      options_ended = true;
    } else if (options_ended || !looks_like_option(argv[i])) {
      words.push_back(argv[i]);
    } else {
      option_words.push_back(argv[i]);
      if (value_follows(argv[i]) && i + 1 < argc) option_words.push_back(argv[++i]);
    }
  }
  option_words.push_back(nullptr);

  // The options this line may use: the global ones and the command's.
  const unsigned allowed = inv.command ? inv.command->options : 0;
  std::vector<struct option> longopts;
  std::string letters = "+:";  // no reordering (only options are left); ':' for a missing value
  for (int i = 0; i < kOptionCount; ++i) {
    const OptionSpec &o = kOptions[i];
    if (o.commands != kGlobal && !(o.commands & allowed)) continue;
    longopts.push_back(
        {o.name, takes_value(o) ? required_argument : no_argument, nullptr, 256 + i});
    if (o.letter) letters += o.letter;
  }
  longopts.push_back({nullptr, 0, nullptr, 0});

  const int count = static_cast<int>(option_words.size()) - 1;
  bool given[kOptionCount] = {};
  auto wrong = [&inv](const std::string &what) {
    return usage_error(inv.path, !inv.command && !inv.is_help && !inv.named.names.empty()
                                     ? missing_operation(inv)
                                     : what);
  };
  opterr = 0;
  optind = 1;
  for (;;) {
    const int at = optind;
    const int code =
        getopt_long(count, option_words.data(), letters.c_str(), longopts.data(), nullptr);
    if (code == -1) break;
    const char *word = at < count ? option_words[at] : "";
    if (code == '?') {
      if (optopt >= 256)
        return wrong(std::string("--") + kOptions[optopt - 256].name + " takes no value");
      if (optopt) return wrong(std::string("unknown option -") + static_cast<char>(optopt));
      return wrong(std::string("unknown option ") + word);
    }
    if (code == ':') return wrong(std::string(word) + " needs a value");
    int index = code - 256;
    if (code < 256) {
      for (index = 0; kOptions[index].letter != code; ++index) {
      }
    } else if (option_named(word) != &kOptions[index]) {
      // getopt_long takes a shortened name; the tool wants names whole.
      return wrong(std::string("unknown option ") + word);
    }
    const OptionSpec &o = kOptions[index];
    if (takes_value(o) && given[index])
      return wrong(std::string("--") + o.name + " is given more than once");
    given[index] = true;
    if (o.flag) {
      opts.*o.flag = true;
    } else if (o.value) {
      opts.*o.value = optarg;
    } else if (std::strcmp(o.name, "root") == 0) {
      g.root = optarg;
      g.root_given = true;
    } else if (std::strcmp(o.name, "wait") == 0) {
      g.wait_text = optarg;
      g.wait_given = true;
    } else if (std::strcmp(o.name, "debug") == 0) {
      g.debug = true;
    } else if (std::strcmp(o.name, "version") == 0) {
      g.version = true;
    } else {  // help
      std::string unknown;
      emit(help_text(inv.named.names, unknown));
      return finish_output(kOk);
    }
  }
  if (!words.empty() && !inv.command && !inv.is_help)
    return wrong("unexpected word \"" + words[0] + "\"");
  if (g.version) {
    emit(std::string("kdconf ") + KDCONF_TOOL_VERSION + "\n");
    return finish_output(kOk);
  }
  if (g.wait_given && !parse_seconds(g.wait_text, opts.wait_seconds))
    return usage_error(inv.path, "--wait needs a number of seconds (0 to 86400)");
  if (!opts.confirm.empty()) {
    double seconds = 0;
    if (!parse_seconds(opts.confirm, seconds) || seconds < 1)
      return usage_error(inv.path, "--confirm needs a number of seconds (1 to 86400)");
    opts.confirm_seconds = static_cast<unsigned int>(seconds);
  }
  unsigned char digest[16];
  if (!opts.if_md2.empty() && !parse_md2_hex(opts.if_md2, digest))
    return usage_error(inv.path, "--if-md2 needs an MD2 digest of 32 hexadecimal digits");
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
    keep_library_lines();
  }
  std::srand(static_cast<unsigned>(getpid()));

  if (inv.is_help) return finish_output(run_help(words));
  return finish_output(inv.command->run(opts, words));
}

}  // namespace

namespace kdtool {

const std::vector<Command> &commands() {
  static const std::vector<Command> table = {
      get_command(),     set_command(),      delete_command(),   add_command(),
      move_command(),    show_command(),     apply_command(),    create_command(),
      remove_command(),  sign_command(),     check_command(),    verify_command(),
      md2sum_command(),  keyval_command(),   identity_command(), export_command(),
      import_command(),  diff_command(),     watch_command(),    recover_command(),
      confirm_command(), rollback_command(), stage_command(),    changes_command(),
      revert_command(),  commit_command(),
  };
  return table;
}

}  // namespace kdtool

// The tool is built without exceptions: running out of memory ends it with
// a message and exit status 1.
void out_of_memory() {
  static const char message[] = "kdconf: out of memory\n";
  if (write(2, message, sizeof message - 1) < 0) {
  }
  _exit(kFailed);
}

int main(int argc, char **argv) {
  std::set_new_handler(out_of_memory);
  Invocation inv;
  if (int status = pick_command(argc, argv, inv)) return status;
  Options opts;
  GlobalOptions g;
  Args words;
  const int status = parse_options(argc, argv, inv, opts, g, words);
  if (status != kRun) return status;
  return run(inv, opts, g, words);
}
