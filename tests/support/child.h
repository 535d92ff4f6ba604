// Other processes for the tests: a body run in a forked child and waited
// for, and another process that holds a classic record lock.
#ifndef KDCONF_TESTS_SUPPORT_CHILD_H
#define KDCONF_TESTS_SUPPORT_CHILD_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace kdtest {

// Forks.  The child runs `child` and ends with _exit(its result), so that no
// atexit handler (the test framework's, a sanitizer's) runs in the copy of
// the test process; the parent runs `meanwhile` (to read what the child
// sends, or to watch it) and then waits for the child.  Standard output and
// error are flushed first, so that nothing buffered is written twice.
// Returns the child's wait status, or -1 when there is no child.
int fork_and_wait(const std::function<int()> &child, const std::function<void()> &meanwhile = {});

struct ChildOptions {
  // Seconds after which SIGALRM ends a child that hangs, failing the test
  // instead of stalling it; 0: no limit.
  unsigned time_limit = 0;
  // The result of a body that throws.
  int if_thrown = 1;
  // The child hands its result over a pipe and then kills itself instead of
  // exiting: for a child of a process whose other threads are running, whose
  // memory an ordinary exit under valgrind would count as lost.
  bool killed_after_result = false;
};

// Runs `body` in a forked child (fork_and_wait) and returns its result
// (0..255), or -1 when the child gave none: it crashed, ran out of time, or
// could not be started.
int in_child(const std::function<int()> &body, const ChildOptions &options = {});

// A child process holding a classic record lock of `type` (F_RDLCK or
// F_WRLCK) on the whole of `path`, from construction until release() or the
// object goes.
class HeldElsewhere {
 public:
  HeldElsewhere(const std::string &path, short type);
  ~HeldElsewhere() { release(); }
  HeldElsewhere(const HeldElsewhere &) = delete;
  HeldElsewhere &operator=(const HeldElsewhere &) = delete;
  // Whether the child took the lock.
  bool held() const { return held_; }
  pid_t pid() const { return pid_; }
  // The child lets go and ends; returns once it has.
  void release();

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool held_ = false;
};

}  // namespace kdtest

#endif  // KDCONF_TESTS_SUPPORT_CHILD_H
