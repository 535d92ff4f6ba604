// Helpers shared by the fuzz targets: a private scratch directory made once
// per process, inputs split into fields, files written whole.
#ifndef KDCONF_FUZZ_SUPPORT_H
#define KDCONF_FUZZ_SUPPORT_H

#include <fcntl.h>
#include <unistd.h>

#include <libxml/xmlerror.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kdfuzz {

// A directory of its own for this process, below /dev/shm where that exists
// (so that the library's fsync calls cost nothing), else below $TMPDIR or
// /tmp.  Made on first use and kept for the life of the process.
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
  return dir;
}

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

// libxml2 reports every parse error on stderr; for arbitrary input that is
// only noise between the fuzzer's own lines.
inline void discard_xml_error(void *, const char *, ...) {}
inline void quiet_libxml2() { xmlSetGenericErrorFunc(nullptr, discard_xml_error); }

// Where fail() writes: standard error, unless a target that runs with its
// standard error discarded (libFuzzer's -close_fd_mask=2) kept a copy of it.
inline int report_fd = STDERR_FILENO;

// Aborts with a message: the fuzzer reports it as a crash with the input.
[[noreturn]] inline void fail(const char *what) {
  dprintf(report_fd, "invariant broken: %s\n", what);
  std::abort();
}

}  // namespace kdfuzz

#endif  // KDCONF_FUZZ_SUPPORT_H
