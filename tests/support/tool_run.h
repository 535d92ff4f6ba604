// Programs run as separate processes, as the tool tests run the kdconf
// tool: arguments, environment and standard input given, the exit status
// and both output streams taken back.
#ifndef KDCONF_TESTS_SUPPORT_TOOL_RUN_H
#define KDCONF_TESTS_SUPPORT_TOOL_RUN_H

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kdtest {

struct Outcome {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out, err;
};

// The words of `launcher`, separated by '|': the emulator that runs target
// programs in a cross build.  None for an empty text.
std::vector<std::string> launcher_words(const std::string &launcher);

// The test's environment without KD_CFG_ROOT and KDCONF_DEBUG, then `extra`
// ("NAME=value" each).
std::vector<std::string> environment_without_root(const std::vector<std::string> &extra = {});

// Starts `argv` (argv[0] a path) with the environment `env`, standard input
// from the file `in`, standard output to the descriptor `out_fd` or, when it
// is -1, to the file `out`, and standard error to the file `err`.  Returns
// the process id, or -1 after a test failure that says why it did not start.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &in, int out_fd, const std::string &out, const std::string &err);

// Runs `argv` with `input` on its standard input and waits for it; its
// standard streams pass through files in the directory `scratch`.
Outcome run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &input, const std::string &scratch);

// The lines a running program writes to the pipe `fd`.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line (without its line feed), or "" once `seconds` passed or
  // the output ended.  The bound only keeps a failing test from hanging.
  std::string line(double seconds = 60);

 private:
  int fd_;
  std::string buf_;
};

#if defined(KDCONF_TOOL) && defined(KDCONF_TOOL_LAUNCHER) && defined(KDCONF_EXAMPLES)
// The emulator of a cross build (tests/tools/CMakeLists.txt), else nothing.
inline std::vector<std::string> launcher() { return launcher_words(KDCONF_TOOL_LAUNCHER); }

// The command line of the tool with `args`, through the launcher.
inline std::vector<std::string> tool_argv(const std::vector<std::string> &args) {
  std::vector<std::string> argv = launcher();
  argv.push_back(KDCONF_TOOL);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The fixture of the tool tests: a copy of examples/root (root_) in a
// scratch directory (tmp_), which also holds the standard streams of the
// programs run.
class ExampleRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    std::filesystem::copy(KDCONF_EXAMPLES, root_, std::filesystem::copy_options::recursive);
  }

  std::string cfg(const std::string &name) const { return root_ + "/" + name; }

  TempDir tmp_;
  std::string root_;
};
#endif

}  // namespace kdtest

#endif  // KDCONF_TESTS_SUPPORT_TOOL_RUN_H
