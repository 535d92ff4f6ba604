/*
 * Gives tests scratch directories, environment changes and output captures that undo themselves at
 * the end of a scope, with small file and text helpers beside them. Each class takes its resource
 * or saves the old setting in its constructor and gives it back in its destructor. Environment and
 * descriptors belong to the whole process, so overlapping objects must end in reverse order for
 * the earlier state to return.
 */
#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kdtest {

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kdconf-test-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer with its
  // own terminator.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a directory after its contents, so remove finds it empty; FTW_PHYS keeps the
  // walk from following symbolic links out of the tree.
  nftw(
      path_.c_str(),
      [](const char *p, const struct stat *, int, struct FTW *) { return remove(p), 0; }, 16,
      FTW_DEPTH | FTW_PHYS);
}

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  const char *old = std::getenv(name);
  had_ = old != nullptr;
  // Copied before the change below, which may invalidate the pointer from getenv.
  if (old) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

StdoutCapture::StdoutCapture(int fd) : fd_(fd) {
  // Text still buffered belongs to the old target and would otherwise land in the capture.
  std::fflush(fd_ == 2 ? stderr : stdout);
  char tmpl[] = "/tmp/kdconf-stdout-XXXXXX";
  int file = mkstemp(tmpl);
  if (file < 0) throw std::runtime_error("mkstemp failed");
  file_ = tmpl;
  saved_ = dup(fd_);
  dup2(file, fd_);
  close(file);
}

std::string StdoutCapture::take() {
  if (done_) return {};
  // The flush must come before the descriptor is switched back, or buffered text would miss the
  // file.
  std::fflush(fd_ == 2 ? stderr : stdout);
  dup2(saved_, fd_);
  close(saved_);
  done_ = true;
  std::string out = read_file(file_);
  unlink(file_.c_str());
  return out;
}

StdoutCapture::~StdoutCapture() { take(); }

void write_file(const std::string &path, const std::string &content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f << content;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string &path) {
  // For "a/b" this makes "a" at i = 1 and "a/b" at i = 3; starting at 1 skips a leading slash.
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
        throw std::runtime_error("mkdir failed: " + part);
    }
  }
}

std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
  }
  return out;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // Text without a final line feed still yields its last piece: "a\nb" gives "a\n" and "b".
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

int stress_rounds(int full) {
  // valgrind preloads its own libraries into the program it runs.
  const char *preload = std::getenv("LD_PRELOAD");
  bool slow = std::getenv("KDCONF_TEST_SLOW") != nullptr ||
              (preload && std::strstr(preload, "vgpreload") != nullptr);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  slow = true;
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  slow = true;
#endif
#endif
  // 100 rounds become 5, and 10 become 1 because the division gives 0.
  return slow ? std::max(1, full / 20) : full;
}

bool running_as_root() { return geteuid() == 0; }

}  // namespace kdtest
