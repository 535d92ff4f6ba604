// The key-value command: keyval get and keyval set, on any XML file.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "edit_commands.h"
#include "kdconf.h"

namespace kdtool {

namespace {

// Words for a failed key access; `reason` is kd_last_error() right after it.
// The name is checked first: only an element name forms an expression that
// selects elements by that name and nothing else.
std::string explain_keyval(const std::string &path, const std::string &key, bool writing,
                           int reason) {
  QuietLibrary quiet;
  if (!library_accepts_name(key)) return "\"" + key + "\" is not an XML element name";
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return errno == ENOENT ? "no such file " + path : path + ": " + error_text(errno);
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
  if (access(path.c_str(), R_OK) != 0) return "cannot read " + path + ": " + error_text(errno);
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
  if (reason == KD_EINVAL) return "the element name \"" + key + "\" is too long for key access";
  if (writing) {
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
    if (dir.empty()) dir = "/";
    if (access(path.c_str(), W_OK) != 0 || access(dir.c_str(), W_OK | X_OK) != 0)
      return "cannot write " + path + ": " + error_text(errno);
  }
  return reason_words(reason);
}

int cmd_keyval_get(const Options &, const Args &a) {
  if (a.size() != 2) return usage_error("keyval get", "expects PATH KEY");
  char *value = kdconf_get_keyval(a[0].c_str(), a[1].c_str());
  if (!value) {
    // Taken before explain_keyval runs, because its own library calls could replace the last
    // error.
    const int reason = kd_last_error();
    return fail(exit_status(reason), "cannot read \"" + a[1] + "\" in " + a[0] + ": " +
                                         explain_keyval(a[0], a[1], false, reason));
  }
  // An empty value prints as a bare line feed with status 0, which tells it apart from a failure.
  emit(std::string(value) + "\n");
  std::free(value);
  return kOk;
}

int cmd_keyval_set(const Options &, const Args &a) {
  if (a.size() != 3)
    return usage_error("keyval set", "expects PATH KEY VALUE (or - for standard input)");
  std::string raw;
  // A status other than 0 ends the command before the file is touched.
  if (int status = value_argument(a[2], "\"" + a[1] + "\" in " + a[0], raw)) return status;
  const std::string value = literal_value(raw);
  // The length is passed on as an int, so this test has to come before the cast below.
  if (value.size() > INT_MAX) return fail("cannot write \"" + a[1] + "\": the value is too long");
  if (kdconf_set_keyval(a[0].c_str(), a[1].c_str(), value.c_str(),
                        static_cast<int>(value.size())) != 0) {
    const int reason = kd_last_error();
    // KD_EVALUE concerns the value itself, so the file is not examined for a cause.
    const std::string why =
        reason == KD_EVALUE ? std::string(kValueRefused) : explain_keyval(a[0], a[1], true, reason);
    return fail(exit_status(reason), "cannot write \"" + a[1] + "\" in " + a[0] + ": " + why);
  }
  return kOk;
}

}  // namespace

const Command &keyval_command() {
  // The handler is null because this entry is never run: main.cc looks up get and set in
  // keyval_commands() and answers a bare keyval with a usage error. The entry supplies the line in
  // the command list and the help text.
  static const Command c = {
      "keyval", "get PATH KEY | set PATH KEY VALUE|-", "read or set an element of any XML file",
      "Reads or sets the text of the element named KEY in the XML file PATH (a\n"
      "full path, not relative to the root).  The name must occur exactly once in\n"
      "the file; VALUE is stored as written, and - takes it from standard input,\n"
      "every byte as read.  No lock is taken and no signature is checked or\n"
      "written: a file below the root changed this way fails its signature until\n"
      "it is signed.\n",
      nullptr};
  return c;
}

const std::vector<Command> &keyval_commands() {
  // Static because main.cc keeps a pointer to the entry it finds here until the command has run.
  static const std::vector<Command> table = {
      {"get", "PATH KEY", "print the text of the element named KEY",
       "Prints the text of the only element named KEY in the XML file PATH, with a\n"
       "line feed.  No lock, no signature.\n",
       cmd_keyval_get},
      {"set", "PATH KEY VALUE|-", "set the text of the element named KEY",
       "Sets the text of the only element named KEY in the XML file PATH to VALUE\n"
       "(- : standard input, every byte as read) and saves the file, replacing it\n"
       "atomically.  No lock, no signature.\n",
       cmd_keyval_set},
  };
  return table;
}

}  // namespace kdtool
