/*
 * Runs test code in forked children and brings back one small result, as an exit status or as a
 * byte over a pipe. in_child builds on fork_and_wait, while HeldElsewhere forks by itself because
 * its child must outlive the constructor. There one pipe reports whether the lock was taken, and
 * the other keeps the child waiting until release().
 */
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace kdtest {

int fork_and_wait(const std::function<int()> &child, const std::function<void()> &meanwhile) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int rc = 1;
    try {
      rc = child();
    } catch (...) {
    }
    _exit(rc);
  }
  if (meanwhile) meanwhile();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int in_child(const std::function<int()> &body, const ChildOptions &options) {
  const auto run = [&] {
    if (options.time_limit > 0) alarm(options.time_limit);
    try {
      return body();
    } catch (...) {
      return options.if_thrown;
    }
  };
  if (!options.killed_after_result) {
    const int status = fork_and_wait(run);
    // An exit status keeps only the low eight bits, so a body returning -1 yields 255 here.
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int result[2];
  if (pipe(result) != 0) return -1;
  unsigned char code = 0;
  bool got = false;
  fork_and_wait(
      [&] {
        close(result[0]);
        code = static_cast<unsigned char>(run());
        (void)!write(result[1], &code, 1);
        kill(getpid(), SIGKILL);
        return 1;
      },
      [&] {
        // With the parent's write end closed, a child that ends without a
        // result leaves the read at the end of the pipe.
        close(result[1]);
        result[1] = -1;
        got = read(result[0], &code, 1) == 1;
      });
  // Still open only when the fork failed, since the parent's callback never ran then.
  if (result[1] >= 0) close(result[1]);
  close(result[0]);
  return got ? code : -1;
}

HeldElsewhere::HeldElsewhere(const std::string &path, short type) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    close(release_[1]);
    int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    // A forked child does not inherit record locks, so it takes its own; F_SETLK fails at once on
    // a conflict, giving 'n'.
    char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    char c;
    // No byte is ever sent: the read returns 0 once the last write end closes.
    while (read(release_[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release_[0]);
  release_[0] = -1;
  char ok = 'n';
  while (pid_ > 0 && read(ready[0], &ok, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  held_ = ok == 'y';
}

void HeldElsewhere::release() {
  // Closing comes before waiting, or the child would never leave its read; the -1 marks make a
  // second call do nothing.
  if (release_[1] >= 0) close(release_[1]);
  release_[1] = -1;
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace kdtest
