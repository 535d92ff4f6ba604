// Allocation-failure injection for the tests in this directory.
//
// While armed, the allocations of the process are counted and the N-th one
// fails; every allocation made while armed and not yet freed is recorded, so
// that a test can see what an operation left allocated.  Two routes are
// covered:
//  - libxml2's allocator, replaced through xmlMemSetup before libxml2 is
//    first used (works in every build);
//  - malloc, calloc, realloc and free of the whole process (the library's
//    calloc/strdup copies, and std::string / std::vector through operator
//    new), replaced in the test executable.  Sanitizer runtimes own malloc,
//    so under AddressSanitizer or ThreadSanitizer only the libxml2 route is
//    active (c_allocations_failable() says which).
#ifndef KDCONF_TESTS_ALLOC_FAIL_ALLOC_H
#define KDCONF_TESTS_ALLOC_FAIL_ALLOC_H

#include <cstddef>

namespace kdtest {

// True when the C allocator is replaced (not a sanitizer build).
bool c_allocations_failable();

// Starts counting; allocation number `fail_at` (1 for the first) fails, and
// none fails when `fail_at` is 0.
void arm(long fail_at);
// Stops counting and failing.  Returns the number of allocations made while
// armed (the failed one included).
long disarm();
// Whether allocations are being counted now.
bool armed_now();
// Whether the armed allocation failed since arm().
bool failure_injected();
// Allocations made while armed that are still live, and their total size.
std::size_t live_allocations();
std::size_t live_bytes();
// Prints the live allocations made while armed, with the call stacks that
// made them, to standard error.
void report_live();
// True when `p` is one of the live allocations made while armed.
bool is_live(const void *p);
// Forgets `p`: it is accounted for (kept legitimately by the library).
void forget(const void *p);
// Forgets the live allocations made by code in a shared object whose file
// name contains `object`; returns how many.
std::size_t forget_made_in(const char *object);
// Whether the failed allocation was made below the function `symbol` (an
// exported symbol of the test executable), and forgetting the live
// allocations made below it.
bool failure_made_under(const char *symbol);
std::size_t forget_made_under(const char *symbol);

// Allocations made below the function `symbol` (an exported symbol of the
// test executable; null for none) are never the one to fail: the failure
// moves on to the next allocation outside it.
void never_fail_under(const char *symbol);

// RAII: stops counting for a scope (the test's own allocations while armed).
class Paused {
 public:
  Paused();
  ~Paused();
  Paused(const Paused &) = delete;
  Paused &operator=(const Paused &) = delete;

 private:
  bool was_;
};

// RAII: arm() for a scope; disarm() at its end unless done already.
class Armed {
 public:
  explicit Armed(long fail_at) { arm(fail_at); }
  ~Armed() {
    if (!done_) disarm();
  }
  long finish() {
    done_ = true;
    return disarm();
  }
  Armed(const Armed &) = delete;
  Armed &operator=(const Armed &) = delete;

 private:
  bool done_ = false;
};

}  // namespace kdtest

#endif  // KDCONF_TESTS_ALLOC_FAIL_ALLOC_H
