// kdconf: the configuration library for shell scripts, init scripts and
// field engineers.  See `kdconf --help`.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libxml/xmlerror.h>

#include "common.h"
#include "kdconf.h"

using namespace kdtool;

namespace {

const char kOptionsHelp[] =
    "Options (before the command):\n"
    "  --root DIR       configuration root for this call (sets KD_CFG_ROOT;\n"
    "                   default: $KD_CFG_ROOT, else /kd_cfg)\n"
    "  --debug          let the library print its diagnostics to standard output\n"
    "                   (sets KDCONF_DEBUG; without --debug they are switched off)\n"
    "  --wait SECONDS   while another process holds the file's lock, retry for up\n"
    "                   to SECONDS (fractions allowed) instead of failing at once\n"
    "  --help           this text; `kdconf COMMAND --help` describes a command\n"
    "  --version        the tool's version\n";

const char kExitHelp[] =
    "Exit status: 0 success, 1 the operation failed (reason on standard error),\n"
    "2 bad usage.\n";

void print_overview() {
  std::printf("Usage: kdconf [OPTIONS] COMMAND [ARGS...]\n\n");
  std::printf("Reads and writes the device's signed configuration files and answers\n"
              "questions from the product specification.\n\n");
  std::printf("Commands:\n");
  for (const Command &c : commands())
    std::printf("  %-10s %s\n", c.name, c.summary);
  std::printf("  %-10s %s\n", "prodspec", "product-specification questions (kdconf prodspec --help)");
  std::printf("  %-10s %s\n", "help", "describe a command: kdconf help COMMAND");
  std::printf("\n%s\n%s", kOptionsHelp, kExitHelp);
}

void print_prodspec_overview() {
  std::printf("Usage: kdconf [OPTIONS] prodspec QUESTION [ARGS...]\n\n");
  std::printf(
      "Answers questions from the product specification, read from\n"
      "/data/.odm/.custom_file//prodspec.xml when that exists, else from\n"
      "ROOT/prodspec/prodspec.xml.  SERIAL is a series' serial id a.b.c.d, TYPE a\n"
      "card type in hexadecimal (1a or 0x1a, as in the document), ID a decimal\n"
      "number.  `kdconf identity` prints this device's SERIAL and TYPE.\n\n");
  std::printf("Questions:\n");
  for (const Command &c : prodspec_commands())
    std::printf("  %-11s %-22s %s\n", c.name, c.usage, c.summary);
  std::printf("\nA value is printed with a line feed.  A value the document lacks is a\n"
              "failure (exit status 1) with the reason on standard error.\n");
}

const Command *find_command(const std::string &name) {
  for (const Command &c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

int run_help(const Args &args) {
  if (args.empty()) {
    print_overview();
    return kOk;
  }
  if (args[0] == "prodspec") {
    if (args.size() == 1) {
      print_prodspec_overview();
      return kOk;
    }
    if (const Command *c = find_prodspec_command(args[1])) {
      print_command_help("prodspec ", *c);
      return kOk;
    }
    return usage_error("help", "no prodspec question \"" + args[1] + "\"");
  }
  if (const Command *c = find_command(args[0])) {
    print_command_help("", *c);
    return kOk;
  }
  return usage_error("help", "no command \"" + args[0] + "\"");
}

int run_prodspec(const Options &opts, const Args &args) {
  if (args.empty()) return usage_error("prodspec", "a question is needed");
  if (args[0] == "--help" || args[0] == "-h") {
    print_prodspec_overview();
    return kOk;
  }
  const Command *c = find_prodspec_command(args[0]);
  if (!c) return usage_error("prodspec", "no question \"" + args[0] + "\"");
  Args rest(args.begin() + 1, args.end());
  if (wants_help(rest)) {
    print_command_help("prodspec ", *c);
    return kOk;
  }
  return c->run(opts, rest);
}

// libxml2 reports parse errors on standard error by itself; the tool says in
// its own words what was wrong, so they are heard only with --debug.
void discard_xml_error(void *, const char *, ...) {}

bool parse_seconds(const char *text, double &out) {
  errno = 0;
  char *end = nullptr;
  double v = std::strtod(text, &end);
  if (errno || end == text || *end || !std::isfinite(v) || v < 0 || v > 86400) return false;
  out = v;
  return true;
}

// Takes the value of an option given as "--opt VALUE" or "--opt=VALUE".
bool option_value(const std::string &arg, const char *opt, int &i, int argc, char **argv,
                  std::string &value, bool &missing) {
  const std::string o = opt;
  missing = false;
  if (arg == o) {
    if (i + 1 >= argc) {
      missing = true;
      return true;
    }
    value = argv[++i];
    return true;
  }
  if (arg.compare(0, o.size() + 1, o + "=") == 0) {
    value = arg.substr(o.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  Options opts;
  bool debug = false;
  std::string root;
  bool have_root = false;

  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string value;
    bool missing = false;
    if (arg == "--help" || arg == "-h") {
      print_overview();
      return finish_output(kOk);
    }
    if (arg == "--version") {
      std::printf("kdconf %s\n", KDCONF_TOOL_VERSION);
      return finish_output(kOk);
    }
    if (arg == "--debug") {
      debug = true;
    } else if (option_value(arg, "--root", i, argc, argv, value, missing)) {
      if (missing) return usage_error("", "--root needs a directory");
      root = value;
      have_root = true;
    } else if (option_value(arg, "--wait", i, argc, argv, value, missing)) {
      if (missing || !parse_seconds(value.c_str(), opts.wait_seconds))
        return usage_error("", "--wait needs a number of seconds (0 to 86400)");
    } else {
      return usage_error("", "unknown option " + arg);
    }
  }
  if (i >= argc) return usage_error("", "a command is needed");

  // The library reads both variables afresh at every use, so setting them
  // here covers every call the command makes.
  if (have_root) setenv("KD_CFG_ROOT", root.c_str(), 1);
  if (debug)
    setenv("KDCONF_DEBUG", "1", 1);
  else
    unsetenv("KDCONF_DEBUG");
  if (!debug) xmlSetGenericErrorFunc(nullptr, discard_xml_error);

  const std::string name = argv[i];
  Args args(argv + i + 1, argv + argc);
  if (name == "help") return finish_output(run_help(args));
  if (name == "prodspec") return finish_output(run_prodspec(opts, args));
  const Command *c = find_command(name);
  if (!c) return usage_error("", "unknown command \"" + name + "\"");
  if (wants_help(args)) {
    print_command_help("", *c);
    return finish_output(kOk);
  }
  return finish_output(c->run(opts, args));
}
