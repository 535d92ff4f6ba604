// Helpers shared by the tests: scratch directories, environment settings
// that undo themselves, files as strings, and capture of standard output
// (where the library's diagnostics go).
#ifndef KDCONF_TESTS_SUPPORT_H
#define KDCONF_TESTS_SUPPORT_H

#include <set>
#include <string>
#include <vector>

namespace kdtest {

// A fresh directory below $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or, with a null value, removes) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// Captures what the process writes to standard output (descriptor 1 and the
// stdio stream), or with `fd` 2 to standard error, between construction and
// take().
class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = 1);
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;
  std::string take();

 private:
  int fd_;
  int saved_ = -1;
  std::string file_;
  bool done_ = false;
};

// What `body` prints to standard output.
template <typename F>
std::string output_of(F &&body) {
  StdoutCapture capture;
  body();
  return capture.take();
}

void write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
void make_dirs(const std::string &path);  // mkdir -p
// The names in a directory, "." and ".." left out (none when it cannot be
// read).
std::set<std::string> entries(const std::string &dir);
// Splits captured output into lines, each with its final '\n'.
std::vector<std::string> lines_of(const std::string &text);
// True when the test runs as root (permission tests then skip).
bool running_as_root();
// The number of rounds for a stress test that runs `full` rounds natively:
// a twentieth (at least 1) under valgrind, in a sanitizer build, or when
// KDCONF_TEST_SLOW is set (the emulator's run sets it).
int stress_rounds(int full);

}  // namespace kdtest

#endif  // KDCONF_TESTS_SUPPORT_H
