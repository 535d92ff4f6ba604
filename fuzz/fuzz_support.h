// Helpers shared by the fuzz targets: a private scratch directory made once
// per process, inputs split into fields, files written whole.
#ifndef KDCONF_FUZZ_SUPPORT_H
#define KDCONF_FUZZ_SUPPORT_H

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace kdfuzz {

// Splits `data` at its last `count - 1` NUL bytes: the first field is
// everything before them (it may hold NULs itself), the others are the
// texts between them.  Fields that the input lacks are empty.
inline std::vector<std::string> split_tail(const uint8_t *data, size_t size, size_t count) {
  std::vector<std::string> fields(count);
  size_t end = size;
  for (size_t f = count - 1; f > 0; --f) {
    size_t i = end;
    while (i > 0 && data[i - 1] != 0) --i;
    if (i == 0) {
      // No NUL left: what remains is the first field.
      break;
    }
    fields[f].assign(reinterpret_cast<const char *>(data) + i, end - i);
    end = i - 1;
  }
  fields[0].assign(reinterpret_cast<const char *>(data), end);
  return fields;
}

inline void write_file(const std::string &path, const std::string &content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
}

inline std::string read_file(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char chunk[4096];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Where fail() writes: standard error, unless a target that runs with its
// standard error discarded (libFuzzer's -close_fd_mask=2) kept a copy of it.
inline int report_fd = STDERR_FILENO;

// Aborts with a message: the fuzzer reports it as a crash with the input.
[[noreturn]] inline void fail(const char *what) {
  dprintf(report_fd, "invariant broken: %s\n", what);
  std::abort();
}

// The entries of directory `dir` other than "." and "..".
inline std::vector<std::string> dir_entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (const dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// Removes everything below `dir`, keeping `dir` itself: each input of a
// target that writes files starts from an empty configuration root.
inline void clear_dir(const std::string &dir) {
  for (const std::string &n : dir_entries(dir)) {
    const std::string path = dir + "/" + n;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      clear_dir(path);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
}

void remove_scratch_dir();

// A directory of its own for this process, below /dev/shm where that exists
// (so that the library's fsync calls cost nothing), else below $TMPDIR or
// /tmp.  Made on first use, kept for the life of the process and removed
// when it exits (an abort keeps it, beside the input that failed).
inline const std::string &scratch_dir() {
  static const std::string dir = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
    if (base.empty()) base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string templ = base + "/kdconf-fuzz-XXXXXX";
    if (!mkdtemp(&templ[0])) {
      std::perror("mkdtemp");
      std::abort();
    }
    return templ;
  }();
  // Registered once the path is made, so that it runs before the path's
  // own destruction.
  static const bool removed_at_exit = std::atexit(remove_scratch_dir) == 0;
  (void)removed_at_exit;
  return dir;
}

inline void remove_scratch_dir() {
  clear_dir(scratch_dir());
  rmdir(scratch_dir().c_str());
}

// Every file below `dir` (names relative to it) with its bytes, and with
// `dirs` every directory too (ending in "/"): what a refused change must
// leave as it was.
using Tree = std::map<std::string, std::string>;
inline void snapshot_into(const std::string &dir, const std::string &prefix, bool dirs, Tree &out) {
  for (const std::string &n : dir_entries(dir)) {
    const std::string path = dir + "/" + n;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (dirs) out[prefix + n + "/"] = "";
      snapshot_into(path, prefix + n + "/", dirs, out);
    } else {
      out[prefix + n] = read_file(path);
    }
  }
}
inline Tree snapshot(const std::string &dir, bool dirs = true) {
  Tree t;
  snapshot_into(dir, "", dirs, t);
  return t;
}

// Aborts (as fail) unless the trees are equal, naming the first path that
// differs.
inline void expect_same(const Tree &before, const Tree &after, const char *what) {
  if (before == after) return;
  auto a = before.begin();
  auto b = after.begin();
  while (a != before.end() && b != after.end() && *a == *b) ++a, ++b;
  const std::string &path = a == before.end()  ? b->first
                            : b == after.end() ? a->first
                                               : std::min(a->first, b->first);
  dprintf(report_fd, "differs: %s\n", path.c_str());
  fail(what);
}

// Reads an edit script: bytes, small numbers, positions and names drawn
// from the input, zero once it is used up.
class Script {
 public:
  explicit Script(const std::string &s) : s_(s) {}
  bool done() const { return at_ >= s_.size(); }
  unsigned char byte() { return at_ < s_.size() ? static_cast<unsigned char>(s_[at_++]) : 0; }
  // Up to `max` bytes, their count taken from the script first.
  std::string text(size_t max) {
    size_t n = byte() % (max + 1);
    n = std::min(n, s_.size() - std::min(at_, s_.size()));
    std::string out = s_.substr(std::min(at_, s_.size()), n);
    at_ += n;
    return out;
  }
  // A list position: 1 to 5, the last (KD_NTH_LAST, passed as `last`) or
  // a new one (`fresh`).
  unsigned position(unsigned last, unsigned fresh) {
    const unsigned b = byte() % 8;
    return b == 0 ? last : b == 7 ? fresh : b;
  }
  // A group or key name: mostly one of a few names (so that edits meet
  // each other and the document's elements), sometimes one spelt by the
  // script, which may be anything.
  std::string name() {
    static const char *const kNames[] = {"g", "k", "rule", "port", "p:g", "a:k", "ntp", "server"};
    const unsigned char b = byte();
    if (b < 224) return kNames[b % 8];
    return text(12);
  }

 private:
  const std::string &s_;
  size_t at_ = 0;
};

// True when `s` holds a byte that would break a line or control a
// terminal: C0, DEL, or a C1 character in UTF-8.
inline bool has_control(const std::string &s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < s.size()) {
      const unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The text a POSIX shell (with bash's $'...') reads from one word made of
// '...' quotes, \' and $'...' quotes; false when the word has another form.
inline bool shell_word(const std::string &w, std::string &out) {
  out.clear();
  size_t i = 0;
  while (i < w.size()) {
    if (w.compare(i, 2, "$'") == 0) {
      i += 2;
      for (;;) {
        if (i >= w.size()) return false;
        const char ch = w[i++];
        if (ch == '\'') break;
        if (ch != '\\') {
          out += ch;
          continue;
        }
        if (i >= w.size()) return false;
        const char esc = w[i++];
        if (esc == 'n') {
          out += '\n';
        } else if (esc == 'r') {
          out += '\r';
        } else if (esc == 't') {
          out += '\t';
        } else if (esc == '\\' || esc == '\'') {
          out += esc;
        } else if (esc >= '0' && esc <= '3' && i + 1 < w.size()) {
          const char d1 = w[i], d2 = w[i + 1];
          if (d1 < '0' || d1 > '7' || d2 < '0' || d2 > '7') return false;
          out += static_cast<char>(((esc - '0') << 6) | ((d1 - '0') << 3) | (d2 - '0'));
          i += 2;
        } else {
          return false;
        }
      }
    } else if (w[i] == '\'') {
      const size_t end = w.find('\'', i + 1);
      if (end == std::string::npos) return false;
      out.append(w, i + 1, end - i - 1);
      i = end + 1;
    } else if (w.compare(i, 2, "\\'") == 0) {
      out += '\'';
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// The text a name (`bare`) or value quoted for a line output stands for:
// a bare name is itself unless it is written $'...'.
inline bool unquoted(const std::string &q, bool bare, std::string &out) {
  if (bare && q.compare(0, 2, "$'") != 0) {
    out = q;
    return true;
  }
  return shell_word(q, out);
}

// libxml2 reports every parse error on stderr; for arbitrary input that is
// only noise between the fuzzer's own lines.
inline void discard_xml_error(void *, const char *, ...) {}
inline void quiet_libxml2() { xmlSetGenericErrorFunc(nullptr, discard_xml_error); }

}  // namespace kdfuzz

#endif  // KDCONF_FUZZ_SUPPORT_H
