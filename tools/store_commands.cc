// The configuration-file commands: get, set, apply, sign, check, verify,
// md2sum and keyval.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "kdconf.h"

namespace kdtool {

namespace {

// A value read back larger than this is refused rather than grown into.
constexpr std::size_t kMaxValue = 64u << 20;
// Group and key names the batch queue accepts.
constexpr std::size_t kMaxBatchName = 64;
// The element names key access can form an expression for.
constexpr std::size_t kMaxKeyvalKey = 61;

std::string what_of(const std::string &cfg, const std::string &group, const std::string &key) {
  return group + "/" + key + " of " + cfg;
}

// ---- get / set ---------------------------------------------------------------

int cmd_get(const Options &opts, const Args &a) {
  if (a.size() != 3) return usage_error("get", "expects CFG GROUP KEY");
  const std::string &cfg = a[0], &group = a[1], &key = a[2];
  std::vector<char> buf(4096, '\0');
  int rc;
  for (;;) {
    rc = retry_while_locked(opts, [&] {
      return kd_getcfg(cfg.c_str(), group.c_str(), key.c_str(), buf.data(),
                       static_cast<unsigned int>(buf.size()));
    });
    // The buffer is filled like strncpy: a value that did not fit leaves no
    // zero byte at the end.  Read again with more room.
    if (rc != 0 || buf.back() == '\0') break;
    if (buf.size() >= kMaxValue)
      return fail("cannot read " + what_of(cfg, group, key) + ": the value is longer than " +
                  std::to_string(kMaxValue) + " bytes");
    buf.assign(buf.size() * 4, '\0');
  }
  if (rc != 0)
    return fail("cannot read " + what_of(cfg, group, key) + ": " +
                explain_store_failure(opts, rc, cfg, group.c_str(), key.c_str()));
  emit(std::string(buf.data(), strnlen(buf.data(), buf.size())) + "\n");
  return kOk;
}

int cmd_set(const Options &opts, const Args &a) {
  if (a.size() != 4) return usage_error("set", "expects CFG GROUP KEY VALUE");
  const std::string &cfg = a[0], &group = a[1], &key = a[2];
  const std::string value = literal_value(a[3]);
  if (value.size() > UINT_MAX) return fail("cannot write " + what_of(cfg, group, key) + ": the value is too long");
  int rc = retry_while_locked(opts, [&] {
    return kd_setcfg(cfg.c_str(), group.c_str(), key.c_str(), value.c_str(),
                     static_cast<unsigned int>(value.size()));
  });
  if (rc != 0)
    return fail("cannot write " + what_of(cfg, group, key) + ": " +
                explain_store_failure(opts, rc, cfg, group.c_str(), key.c_str()));
  return kOk;
}

// ---- apply -------------------------------------------------------------------

struct Edit {
  long line;
  std::string group, key, value;
};

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// One line of apply's input: GROUP KEY VALUE, separated by blanks; the value
// is the rest of the line after the blanks that follow KEY, kept as it is.
// Returns false for a line to skip (blank or comment); sets `err` for a line
// that is malformed.
bool parse_edit_line(std::string text, long line, Edit &edit, std::string &err) {
  if (!text.empty() && text.back() == '\r') text.pop_back();
  std::size_t p = 0;
  auto skip_blanks = [&] {
    while (p < text.size() && is_blank(text[p])) ++p;
  };
  auto token = [&] {
    std::size_t start = p;
    while (p < text.size() && !is_blank(text[p])) ++p;
    return text.substr(start, p - start);
  };
  skip_blanks();
  if (p == text.size() || text[p] == '#') return false;
  edit.line = line;
  edit.group = token();
  skip_blanks();
  edit.key = token();
  if (edit.key.empty()) {
    err = "line " + std::to_string(line) + ": expected GROUP KEY VALUE";
    return false;
  }
  if (p < text.size()) ++p;  // the blank that ends KEY
  skip_blanks();
  edit.value = text.substr(p);
  return true;
}

int read_edits(std::vector<Edit> &edits) {
  char *line = nullptr;
  std::size_t cap = 0;
  long number = 0;
  ssize_t n;
  int status = kOk;
  while ((n = getline(&line, &cap, stdin)) >= 0) {
    ++number;
    std::string text(line, static_cast<std::size_t>(n));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.find('\0') != std::string::npos) {
      status = usage_error("apply", "line " + std::to_string(number) + ": contains a zero byte");
      break;
    }
    Edit e;
    std::string err;
    if (parse_edit_line(text, number, e, err)) {
      edits.push_back(std::move(e));
    } else if (!err.empty()) {
      status = usage_error("apply", err);
      break;
    }
  }
  if (status == kOk && std::ferror(stdin))
    status = fail("cannot read the edits from standard input: " + error_text(errno));
  std::free(line);
  return status;
}

int cmd_apply(const Options &opts, const Args &a) {
  if (a.size() != 1) return usage_error("apply", "expects CFG (edits come on standard input)");
  const std::string &cfg = a[0];
  std::vector<Edit> edits;
  if (int status = read_edits(edits)) return status;
  if (edits.empty()) return kOk;

  const std::string head = "cannot apply the edits to " + cfg + ": ";
  // The batch would create a missing file, empty and unsigned; refuse instead.
  struct stat st;
  if (stat(config_path(cfg).c_str(), &st) != 0 && errno == ENOENT)
    return fail(head + "no such configuration file " + config_path(cfg));

  for (const Edit &e : edits) {
    const std::string value = literal_value(e.value);
    int rc = kd_prepare_setcfg(cfg.c_str(), e.group.c_str(), e.key.c_str(), value.c_str(),
                               static_cast<unsigned int>(value.size()));
    if (rc == 0) continue;
    std::string why = "the library refused to queue it (run with --debug for its messages)";
    if (e.group.size() > kMaxBatchName)
      why = "the group name is longer than " + std::to_string(kMaxBatchName) + " characters";
    else if (e.key.size() > kMaxBatchName)
      why = "the key name is longer than " + std::to_string(kMaxBatchName) + " characters";
    else if (cfg.size() > 118)
      why = "the configuration name is longer than 118 characters";
    return fail(head + "line " + std::to_string(e.line) + ": " + why);
  }

  int rc = retry_while_locked(opts, [&] { return kd_finalize_setcfg(cfg.c_str()); });
  if (rc == 0) return kOk;
  std::string why;
  if (rc == -1) {
    why = explain_file_problem(cfg);
    if (why.empty()) why = explain_document_problem(cfg);
    for (std::size_t i = 0; why.empty() && i < edits.size(); ++i) {
      std::string missing = explain_missing_group_key(cfg, edits[i].group, edits[i].key);
      if (!missing.empty()) why = "line " + std::to_string(edits[i].line) + ": " + missing;
    }
  }
  if (why.empty()) why = explain_store_failure(opts, rc, cfg, nullptr, nullptr);
  return fail(head + why);
}

// ---- sign / check / verify ---------------------------------------------------

std::string explain_sign_failure(const std::string &cfg) {
  QuietLibrary quiet;
  if (cfg.size() > 127) return "the configuration name is longer than 127 characters";
  const std::string path = config_path(cfg);
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? "no such configuration file " + path
                           : "cannot reach " + path + ": " + error_text(errno);
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path + " for reading and writing: " + error_text(errno);
  close(fd);
  const std::string sigdir = config_root() + "/sig";
  if (stat(sigdir.c_str(), &st) != 0)
    return "cannot create the signature directory " + sigdir + ": " + error_text(errno);
  if (access(sigdir.c_str(), W_OK | X_OK) != 0)
    return "cannot write in the signature directory " + sigdir + ": " + error_text(errno);
  return "the library refused to sign it (run with --debug for its messages)";
}

int cmd_sign(const Options &, const Args &a) {
  if (a.empty()) return usage_error("sign", "expects at least one CFG");
  int status = kOk;
  for (const std::string &cfg : a)
    if (kd_signcfg(nullptr, cfg.c_str()) != 0)
      status = fail("cannot sign " + cfg + ": " + explain_sign_failure(cfg));
  return status;
}

// The state of one configuration file, as the library sees it.
const char *file_state(const std::string &root, const std::string &name) {
  if (kd_check_signcfg(root.c_str(), name.c_str()) == 1) return "valid";
  const std::string path = root + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return "no such file";
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  close(fd);
  if (stat(signature_path(root, name).c_str(), &st) != 0 && errno == ENOENT)
    return "signature missing";
  return "signature mismatch";
}

// Prints the table of states; returns kFailed (with one line on standard
// error) when any file is not valid.
int print_states(const std::string &root, const std::vector<std::string> &names,
                 const std::vector<std::string> &unreadable_dirs) {
  std::size_t bad = 0;
  emit("STATE               FILE\n");
  std::vector<std::pair<std::string, std::string>> rows;
  for (const std::string &n : names) rows.emplace_back(n, file_state(root, n));
  for (const std::string &d : unreadable_dirs) rows.emplace_back(d + "/", "unreadable");
  std::sort(rows.begin(), rows.end());
  for (const auto &[name, state] : rows) {
    char line[64];
    std::snprintf(line, sizeof line, "%-19s ", state.c_str());
    emit(line + name + "\n");
    if (state != "valid") ++bad;
  }
  if (bad == 0) return kOk;
  return fail("not valid: " + std::to_string(bad) + " of " + std::to_string(rows.size()) +
              " configuration files");
}

int cmd_check(const Options &, const Args &a) {
  if (a.empty()) return usage_error("check", "expects at least one CFG");
  return print_states(config_root(), a, {});
}

bool ends_with(const std::string &s, const char *suffix) {
  std::size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Collects the configuration files below root/rel (names relative to root).
// The signature directory, the product specification and the store's
// temporary files are no configuration files.
void walk(const std::string &root, const std::string &rel, std::vector<std::string> &files,
          std::vector<std::string> &unreadable_dirs) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR *d = opendir(dir.c_str());
  if (!d) {
    unreadable_dirs.push_back(rel);
    return;
  }
  std::vector<std::string> entries;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (rel.empty() && (n == "sig" || n == "prodspec")) continue;
    if (ends_with(n, ".kdconf-tmp")) continue;
    entries.push_back(n);
  }
  closedir(d);
  for (const std::string &n : entries) {
    const std::string name = rel.empty() ? n : rel + "/" + n;
    const std::string path = root + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      walk(root, name, files, unreadable_dirs);
      continue;
    }
    // A symbolic link counts when it leads to a file; links to directories
    // are not followed, so the walk cannot loop.
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
      files.push_back(name);  // dangling: reported as unreadable
      continue;
    }
    if (S_ISREG(st.st_mode)) files.push_back(name);
  }
}

int cmd_verify(const Options &, const Args &a) {
  if (!a.empty()) return usage_error("verify", "takes no arguments (use --root DIR)");
  const std::string root = config_root();
  struct stat st;
  if (stat(root.c_str(), &st) != 0)
    return fail("cannot verify " + root + ": " +
                (errno == ENOENT ? std::string("no such directory") : error_text(errno)));
  if (!S_ISDIR(st.st_mode)) return fail("cannot verify " + root + ": not a directory");
  if (DIR *d = opendir(root.c_str()))
    closedir(d);
  else
    return fail("cannot read the configuration root " + root + ": " + error_text(errno));
  std::vector<std::string> files, unreadable_dirs;
  walk(root, "", files, unreadable_dirs);
  return print_states(root, files, unreadable_dirs);
}

// ---- md2sum ------------------------------------------------------------------

// md5sum's way of writing a name that holds a backslash or a line feed.
std::string escaped_name(const std::string &name, bool &escaped) {
  escaped = name.find_first_of("\\\n") != std::string::npos;
  if (!escaped) return name;
  std::string out;
  for (char ch : name) {
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '\n')
      out += "\\n";
    else
      out += ch;
  }
  return out;
}

int cmd_md2sum(const Options &, const Args &a) {
  Args files = a.empty() ? Args{"-"} : a;
  int status = kOk;
  std::vector<unsigned char> chunk(1 << 16);
  for (const std::string &name : files) {
    int fd = name == "-" ? 0 : open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      status = fail("md2sum: " + name + ": " + error_text(errno));
      continue;
    }
    MD2_Context ctx;
    MD2_Init(&ctx);
    ssize_t n;
    while ((n = read(fd, chunk.data(), chunk.size())) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) MD2_Update(&ctx, chunk.data(), static_cast<unsigned long>(n));
    int err = errno;
    if (fd != 0) close(fd);
    if (n < 0) {
      status = fail("md2sum: " + name + ": " + error_text(err));
      continue;
    }
    unsigned char digest[16];
    MD2_Final(digest, &ctx);
    bool escaped = false;
    std::string shown = escaped_name(name, escaped);
    std::string line = escaped ? "\\" : "";
    for (unsigned char b : digest) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      line += hex;
    }
    emit(line + "  " + shown + "\n");
  }
  return status;
}

// ---- keyval ------------------------------------------------------------------

std::string explain_keyval(const std::string &path, const std::string &key, bool writing) {
  QuietLibrary quiet;
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? "no such file " + path : path + ": " + error_text(errno);
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (access(path.c_str(), R_OK) != 0) return "cannot read " + path + ": " + error_text(errno);
  if (key.empty()) return "the element name is empty";
  if (key.size() > kMaxKeyvalKey)
    return "the element name is longer than " + std::to_string(kMaxKeyvalKey) + " characters";
  xmlDocPtr doc = xml_get_doc(path.c_str());
  if (!doc) return path + " is not well-formed XML";
  const std::string expr = "//" + key;
  xmlXPathObjectPtr set = xml_get_nodeset(doc, BAD_CAST expr.c_str());
  int count = set && set->nodesetval ? set->nodesetval->nodeNr : 0;
  if (set) xmlXPathFreeObject(set);
  xmlFreeDoc(doc);
  if (count == 0) return "no element named \"" + key + "\" in " + path;
  if (count > 1)
    return std::to_string(count) + " elements are named \"" + key + "\" in " + path +
           "; the name must occur once";
  if (writing) {
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (dir.empty()) dir = "/";
    if (access(path.c_str(), W_OK) != 0 || access(dir.c_str(), W_OK | X_OK) != 0)
      return "cannot write " + path + ": " + error_text(errno);
  }
  return "the library refused the operation (run with --debug for its messages)";
}

int cmd_keyval(const Options &, const Args &a) {
  if (a.empty()) return usage_error("keyval", "expects get PATH KEY or set PATH KEY VALUE");
  if (a.size() == 2 && (a[1] == "--help" || a[1] == "-h")) {
    for (const Command &c : commands())
      if (std::strcmp(c.name, "keyval") == 0) print_command_help("", c);
    return kOk;
  }
  const std::string &op = a[0];
  if (op == "get" && a.size() == 3) {
    char *value = kdconf_get_keyval(a[1].c_str(), a[2].c_str());
    if (!value)
      return fail("cannot read \"" + a[2] + "\" in " + a[1] + ": " +
                  explain_keyval(a[1], a[2], false));
    emit(std::string(value) + "\n");
    std::free(value);
    return kOk;
  }
  if (op == "set" && a.size() == 4) {
    const std::string value = literal_value(a[3]);
    if (value.size() > INT_MAX) return fail("cannot write \"" + a[2] + "\": the value is too long");
    if (kdconf_set_keyval(a[1].c_str(), a[2].c_str(), value.c_str(),
                          static_cast<int>(value.size())) != 0)
      return fail("cannot write \"" + a[2] + "\" in " + a[1] + ": " +
                  explain_keyval(a[1], a[2], true));
    return kOk;
  }
  if (op == "get" || op == "set")
    return usage_error("keyval", op == "get" ? "expects get PATH KEY" : "expects set PATH KEY VALUE");
  return usage_error("keyval", "unknown operation \"" + op + "\" (get or set)");
}

}  // namespace

const std::vector<Command> &commands() {
  static const std::vector<Command> table = {
      {"get", "CFG GROUP KEY", "print one value of a configuration file",
       "Prints the text of element KEY in element GROUP of configuration file CFG\n"
       "(a name relative to the root, such as network/vlan.xml), followed by a line\n"
       "feed.  The file is read under its lock, and only while it matches its\n"
       "signature.\n",
       cmd_get},
      {"set", "CFG GROUP KEY VALUE", "change one value and sign the file again",
       "Sets the text of element KEY in element GROUP of configuration file CFG to\n"
       "VALUE, saves the file and signs it again.  GROUP and KEY must exist; a file\n"
       "that no longer matches its signature is not changed.  VALUE is stored as\n"
       "written (an & is an &, not the start of an XML reference).\n",
       cmd_set},
      {"apply", "CFG", "apply a batch of edits read from standard input",
       "Reads edits from standard input and applies them to configuration file CFG\n"
       "in one pass: one parse, one save, one signing.  If any edit cannot be\n"
       "applied (no such group or key), none is saved.\n\n"
       "Input: one edit per line, GROUP KEY VALUE, separated by spaces or tabs.\n"
       "VALUE is the rest of the line after the blanks that follow KEY, spaces and\n"
       "trailing blanks included; a line with only GROUP KEY sets an empty value.\n"
       "Blank lines and lines starting with # are skipped; a carriage return before\n"
       "the line feed is dropped.  A value cannot hold a line feed or begin with a\n"
       "blank.  Values are stored as written, as with `kdconf set`.  Later edits\n"
       "of the same key win.  Example:\n\n"
       "  printf 'system location Rack 7, Hall C\\nlog level debug\\n' |\n"
       "      kdconf apply system.xml\n",
       cmd_apply},
      {"sign", "CFG...", "sign configuration files as they are now",
       "Writes the signature of each configuration file CFG as it stands on disk,\n"
       "in ROOT/sig/.  Sign a file only after checking a change made outside kdconf.\n",
       cmd_sign},
      {"check", "CFG...", "tell whether configuration files match their signatures",
       "Prints the state of each configuration file CFG, as `kdconf verify` does\n"
       "for all of them; exit status 1 when any is not valid.\n",
       cmd_check},
      {"verify", "", "check every configuration file below the root",
       "Walks the configuration root (not sig/ or prodspec/, and not the store's\n"
       "*.kdconf-tmp files) and prints a table of every file with its state:\n\n"
       "  valid               matches its signature\n"
       "  signature mismatch  changed since it was last signed\n"
       "  signature missing   no file in ROOT/sig/ for it\n"
       "  unreadable          cannot be opened for reading and writing\n\n"
       "Exit status 1 when any file is not valid.  verify takes no locks; a file\n"
       "being written at that very moment may show as a mismatch.\n",
       cmd_verify},
      {"md2sum", "[FILE...]", "print MD2 digests, as md5sum prints MD5",
       "Prints the MD2 digest of each FILE (standard input for - or no FILE) in\n"
       "md5sum's format: 32 hexadecimal digits, two spaces, the name.  A signature\n"
       "file holds the same 16 bytes in binary.\n",
       cmd_md2sum},
      {"keyval", "get PATH KEY | set PATH KEY VALUE", "read or set an element of any XML file",
       "Reads or sets the text of the element named KEY in the XML file PATH (a\n"
       "full path, not relative to the root).  The name must occur exactly once in\n"
       "the file; VALUE is stored as written.  No lock is taken and no signature\n"
       "is checked or written: a file below the root changed this way fails its\n"
       "signature until it is signed.\n",
       cmd_keyval},
      identity_command(),
  };
  return table;
}

}  // namespace kdtool
