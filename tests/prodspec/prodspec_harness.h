// Harness for the product-specification tests.  The library parses
// prodspec.xml once per process and holds it, so every scenario that needs
// its own document (or its own view of the fixed paths /proc/setmac and
// /data/.odm/.custom_file) runs in a forked child; the child sends its
// observations back through a pipe and the parent makes the assertions.
#ifndef KDCONF_TESTS_PRODSPEC_HARNESS_H
#define KDCONF_TESTS_PRODSPEC_HARNESS_H

#include <functional>
#include <string>
#include <vector>

namespace kdtest {

// A heap string from the library as text, released: "<null>" for null.
std::string take(char *s);

// One observation: `run` makes calls of the library and returns their
// result as text; the diagnostics it prints (KDCONF_DEBUG is set) are
// captured beside it.
struct Probe {
  std::string what;
  std::function<std::string()> run;
  std::string want;
  std::string want_output;  // the diagnostic lines, concatenated
};

struct Observed {
  std::string value;
  std::string output;
};

// Runs the probes in this process, with diagnostics on.
std::vector<Observed> observe(const std::vector<Probe> &probes);

// Compares observations with the probes' expectations (gtest assertions).
void expect_observed(const std::vector<Probe> &probes, const std::vector<Observed> &got);

// Result of a forked child.
struct ChildRun {
  bool exited_ok = false;           // exited with status 0
  std::string skipped;              // reason, when the child could not set up its scene
  std::string error;                // what went wrong, when it did not exit cleanly
  std::vector<std::string> fields;  // what the child sent, in order
};

// Forks; the child runs `body`, which sends fields with `send` and may call
// `skip_child` to give up with a reason.  The parent waits for the child.
ChildRun in_child(const std::function<void()> &body);
void send(const std::string &field);
[[noreturn]] void skip_child(const std::string &reason);

// Child side: writes `xml` as the document below a fresh configuration root
// (KD_CFG_ROOT), then returns the root.  The directory is left to the
// parent's temporary directory `base`.
std::string install_document(const std::string &base, const std::string &xml);

// Child side: runs the probes and sends their observations.
void send_observed(const std::vector<Probe> &probes);

// Parent side: forks; the child runs `setup` (which may call skip_child),
// then the probes; the parent checks the observations.
void check_in_child(const std::function<void()> &setup, const std::vector<Probe> &probes);
// The same with `xml` installed as the document below a fresh root.
void check_in_child(const std::string &xml, const std::vector<Probe> &probes);

// Child side: enters a private mount namespace (a user namespace too when
// not root) whose mounts never propagate back.  Returns an empty string, or
// why the system refused.
std::string enter_private_mounts();

}  // namespace kdtest

// Skips the current test when the child could not set up its scene, and
// fails it when the child did not finish cleanly.
#define KDTEST_REQUIRE_CHILD(run)                              \
  do {                                                         \
    if (!(run).skipped.empty()) GTEST_SKIP() << (run).skipped; \
    ASSERT_TRUE((run).exited_ok) << (run).error;               \
  } while (0)

#endif  // KDCONF_TESTS_PRODSPEC_HARNESS_H
