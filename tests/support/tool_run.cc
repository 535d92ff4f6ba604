#include "support/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>

extern char **environ;

namespace kdtest {

std::vector<std::string> launcher_words(const std::string &launcher) {
  std::vector<std::string> words;
  // The bound includes launcher.size(), so a trailing bar adds an empty word: "a|" gives "a" and
  // "".
  for (std::size_t start = 0; !launcher.empty() && start <= launcher.size();) {
    std::size_t bar = launcher.find('|', start);
    if (bar == std::string::npos) bar = launcher.size();
    words.push_back(launcher.substr(start, bar - start));
    start = bar + 1;
  }
  return words;
}

std::vector<std::string> environment_without_root(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  // The compared lengths include the '=', so longer names that merely begin alike are kept.
  for (char **e = environ; *e; ++e)
    if (std::strncmp(*e, "KD_CFG_ROOT=", 12) != 0 && std::strncmp(*e, "KDCONF_DEBUG=", 13) != 0)
      env.push_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

pid_t spawn(const std::vector<std::string> &argv_s, const std::vector<std::string> &env_s,
            const std::string &in, int out_fd, const std::string &out, const std::string &err) {
  // posix_spawn takes pointers to non-const characters, so they point into these copies, which
  // must stay unchanged until the call returns.
  std::vector<std::string> args = argv_s, vars = env_s;
  std::vector<char *> argv, envp;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto &e : vars) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // argv[0] is used as a path, with no search of PATH. The error comes back as the return value,
  // not in errno.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
  return rc == 0 ? pid : -1;
}

Outcome run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &input, const std::string &scratch) {
  const std::string in = scratch + "/stdin", out = scratch + "/stdout", err = scratch + "/stderr";
  write_file(in, input);
  Outcome r;
  pid_t pid = spawn(argv, env, in, -1, out, err);
  // No child exists to wait for, so the default status of -1 stands.
  if (pid < 0) return r;
  int ws = 0;
  waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  // Read only after waitpid, when the child has finished writing.
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

std::string LineReader::line(double seconds) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (;;) {
    std::size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return "";
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) return "";
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace kdtest
