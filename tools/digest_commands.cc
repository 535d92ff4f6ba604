// The digest command: md2sum, md5sum's counterpart for MD2.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common.h"
#include "kdconf.h"

namespace kdtool {

namespace {

// md5sum's way of writing a name that holds a backslash or a line feed.
std::string escaped_name(const std::string &name, bool &escaped) {
  // Sets `escaped` on every call, so a caller may pass it uninitialised, as check_digests does.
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

// The MD2 digest of the file `name` ("-": standard input) as 32 hexadecimal
// digits; false with errno when it cannot be opened or read.
bool digest_hex(const std::string &name, std::string &hex) {
  // Only the exact name "-" means standard input; a file of that name can be reached as "./-".
  int fd = name == "-" ? 0 : open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<unsigned char> chunk(1 << 16);
  MD2_Context ctx;
  MD2_Init(&ctx);
  ssize_t n;
  // A read interrupted by a signal gives n < 0 with EINTR and is tried again without touching the
  // digest. The loop ends with n == 0 at end of file or n < 0 on a real error.
  while ((n = read(fd, chunk.data(), chunk.size())) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) MD2_Update(&ctx, chunk.data(), static_cast<unsigned long>(n));
  // Saved first because close may overwrite errno, which callers turn into their message.
  int err = errno;
  if (fd != 0) close(fd);
  if (n < 0) {
    errno = err;
    return false;
  }
  hex = finish_md2_hex(ctx);
  return true;
}

// md5sum's way of writing a name on a line: one that holds a backslash or
// a line feed gets a backslash before the line and escapes inside.
std::string line_prefix(const std::string &name) {
  // The test must stay the same as in escaped_name: check_digests joins the two results, and a
  // prefix without escapes, or the reverse, would misstate the name.
  return name.find_first_of("\\\n") != std::string::npos ? "\\" : "";
}

// A file that fails is reported and skipped; the rest are still printed, and a later success does
// not clear the failure status.
int print_digests(const Args &files) {
  int status = kOk;
  for (const std::string &name : files) {
    std::string hex;
    if (!digest_hex(name, hex)) {
      status = fail("md2sum: " + name + ": " + error_text(errno));
      continue;
    }
    bool escaped = false;
    const std::string shown = escaped_name(name, escaped);
    emit((escaped ? "\\" : "") + hex + "  " + shown + "\n");
  }
  return status;
}

// One line of a sums file: "DIGEST  NAME", "DIGEST *NAME", either with a
// leading backslash when NAME is escaped, or "MD2 (NAME) = DIGEST".
bool parse_sum_line(std::string line, std::string &hex, std::string &name) {
  std::size_t p = 0;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  line.erase(0, p);
  auto is_hex = [](const std::string &h) {
    return h.size() == 32 && h.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  };
  // The backslash goes before either form is recognised, so the offsets below count from the start
  // of the digest or of "MD2 (".
  bool escaped = !line.empty() && line[0] == '\\';
  if (escaped) line.erase(0, 1);
  if (line.compare(0, 5, "MD2 (") == 0) {
    // The last ") = " ends the name, so a name may hold that text itself: "MD2 (a) = b) = DIGEST"
    // gives close = 11 and the name "a) = b".
    std::size_t close = line.rfind(") = ");
    if (close == std::string::npos || close < 5) return false;
    name = line.substr(5, close - 5);
    hex = line.substr(close + 4);
  } else {
    // 35 is 32 digits, two separator characters and at least one character of name. The size test
    // comes first, which keeps the indexing in range. A space and a '*' are treated alike.
    if (line.size() < 35 || line[32] != ' ' || (line[33] != ' ' && line[33] != '*')) return false;
    hex = line.substr(0, 32);
    name = line.substr(34);
  }
  // On false, `hex` and `name` may already hold pieces of the rejected line, so use them only
  // after true.
  if (!is_hex(hex) || name.empty()) return false;
  // check_digests compares digests as plain strings, so the case of the listed digits must not
  // matter.
  for (char &ch : hex) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (escaped) {
    std::string plain;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (name[i] != '\\') {
        plain += name[i];
        continue;
      }
      // Steps onto the character after the backslash. The four characters a, \, n, b become a, a
      // line feed and b; a backslash at the end or before any other character rejects the line.
      if (++i == name.size()) return false;
      if (name[i] == '\\')
        plain += '\\';
      else if (name[i] == 'n')
        plain += '\n';
      else
        return false;
    }
    name = plain;
  }
  return true;
}

std::string counted(std::size_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void warn_line(const std::string &text) {
  // Flushing first puts results already buffered ahead of the warning when both streams go to the
  // same place.
  std::fflush(results());
  std::fprintf(stderr, "kdconf: md2sum: %s\n", text.c_str());
}

// md2sum -c: checks the files listed in each sums file, with md5sum's
// messages and exit status.
int check_digests(const Options &opts, const Args &sums) {
  int status = kOk;
  for (const std::string &list : sums) {
    const std::string shown_list = list == "-" ? "standard input" : list;
    FILE *in = list == "-" ? stdin : std::fopen(list.c_str(), "r");
    if (!in) {
      warn_line(list + ": " + error_text(errno));
      status = kFailed;
      continue;
    }
    // The counts start afresh for each sums file, while `status` carries a failure over to the
    // end.
    std::size_t proper = 0, improper = 0, unreadable = 0, mismatched = 0, verified = 0;
    char *buf = nullptr;
    std::size_t cap = 0;
    ssize_t n;
    long number = 0;
    while ((n = getline(&buf, &cap, in)) >= 0) {
      ++number;
      // Built with the length from getline, so a zero byte inside the line survives to be rejected
      // below; otherwise the name would be cut short when passed to open.
      std::string line(buf, static_cast<std::size_t>(n));
      // The line feed goes first, then a carriage return, so files with CRLF line ends parse too.
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Comment lines still advance `number`, which keeps reported line numbers true. An empty
      // line is not skipped and counts as improper.
      if (!line.empty() && line[0] == '#') continue;
      std::string hex, name;
      if (line.find('\0') != std::string::npos || !parse_sum_line(line, hex, name)) {
        ++improper;
        if (opts.warn)
          warn_line(shown_list + ": " + std::to_string(number) +
                    ": improperly formatted MD2 checksum line");
        continue;
      }
      // Counted before the file is opened, so a list naming only missing files is not reported as
      // having no proper lines.
      ++proper;
      const std::string shown = line_prefix(name) + [&] {
        bool e;
        return escaped_name(name, e);
      }();
      std::string actual;
      if (!digest_hex(name, actual)) {
        int err = errno;
        if (err == ENOENT && opts.ignore_missing) continue;
        ++unreadable;
        warn_line(name + ": " + error_text(err));
        if (!opts.status) emit(shown + ": FAILED open or read\n");
        continue;
      }
      // Counts files whose digest could be computed, matching or not.
      ++verified;
      if (actual != hex) {
        ++mismatched;
        if (!opts.status) emit(shown + ": FAILED\n");
      } else if (!opts.status && !opts.quiet) {
        emit(shown + ": OK\n");
      }
    }
    // Both are taken before free and fclose: the stream cannot be queried once closed, and errno
    // may change.
    bool read_error = std::ferror(in) != 0;
    int err = errno;
    std::free(buf);
    if (in != stdin) std::fclose(in);
    if (read_error) {
      warn_line(shown_list + ": " + error_text(err));
      status = kFailed;
      continue;
    }
    if (proper == 0) {
      warn_line(shown_list + ": no properly formatted MD2 checksum lines found");
      status = kFailed;
      continue;
    }
    if (!opts.status) {
      if (improper)
        warn_line("WARNING: " + counted(improper, "line is", "lines are") +
                  " improperly formatted");
      if (unreadable)
        warn_line("WARNING: " + counted(unreadable, "listed file", "listed files") +
                  " could not be read");
      if (mismatched)
        warn_line("WARNING: " + counted(mismatched, "computed checksum", "computed checksums") +
                  " did NOT match");
    }
    // Without this, --ignore-missing would let a list whose files are all absent pass as a
    // success.
    if (opts.ignore_missing && verified == 0) {
      warn_line(shown_list + ": no file was verified");
      status = kFailed;
    }
    // Malformed lines alone fail the command only with --strict: three matching lines and one
    // malformed line otherwise leave the status as it was.
    if (unreadable || mismatched || (opts.strict && improper)) status = kFailed;
  }
  return status;
}

int cmd_md2sum(const Options &opts, const Args &a) {
  Args files = a.empty() ? Args{"-"} : a;
  // These options affect only check_digests, so without --check they are refused rather than
  // silently ignored.
  if (!opts.check && (opts.quiet || opts.status || opts.strict || opts.warn || opts.ignore_missing))
    return usage_error("md2sum",
                       "--quiet, --status, --strict, --warn and --ignore-missing "
                       "go with --check");
  return opts.check ? check_digests(opts, files) : print_digests(files);
}

}  // namespace

const Command &md2sum_command() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const Command c = {
      "md2sum",
      "[-c] [FILE...]",
      "print or check MD2 digests, as md5sum does for MD5",
      "Prints the MD2 digest of each FILE (standard input for - or no FILE) in\n"
      "md5sum's format: 32 hexadecimal digits, two spaces, the name.  A signature\n"
      "file holds the same 16 bytes in binary.\n\n"
      "  -c, --check       read digests and names from the FILEs and check them,\n"
      "                    printing NAME: OK or NAME: FAILED; exit status 1 when\n"
      "                    any file does not match or cannot be read\n"
      "  --quiet           no OK lines\n"
      "  --status          no output at all; the exit status tells\n"
      "  --strict          improperly formatted lines make the exit status 1\n"
      "  -w, --warn        name each improperly formatted line\n"
      "  --ignore-missing  listed files that do not exist are no failure\n",
      cmd_md2sum,
      kMd2sumOptions};
  return c;
}

}  // namespace kdtool
