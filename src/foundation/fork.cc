// The library's fork handlers: the registered stages, taken in their order
// before a fork and released in the reverse order after it.
#include "foundation/fork.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace kdconf {

namespace {

constexpr std::size_t kStages = static_cast<std::size_t>(ForkStage::count);

// Zero before any registration: constant-initialised, so a stage that
// registers from its own file's start-up finds the table ready.
std::atomic<const ForkHandlers *> stages[kStages];

// The stages that before_fork() took, for the handlers after the fork: a
// stage registered meanwhile (a library object loaded by another thread)
// holds nothing to release.  Written with every stage's mutexes held, so
// no other fork can change it until they are released.
unsigned taken = 0;

pthread_once_t install_once = PTHREAD_ONCE_INIT;

void before_fork() {
  unsigned mask = 0;
  for (std::size_t i = 0; i < kStages; ++i) {
    if (const ForkHandlers *h = stages[i].load(std::memory_order_acquire)) {
      h->before();
      mask |= 1u << i;
    }
  }
  taken = mask;
}

// The stages taken, last first.
void after_fork(bool in_child) {
  const unsigned mask = taken;
  for (std::size_t i = kStages; i-- > 0;) {
    if (!(mask & (1u << i))) continue;
    const ForkHandlers *h = stages[i].load(std::memory_order_acquire);
    (in_child ? h->child : h->parent)();
  }
}

void after_fork_parent() { after_fork(false); }
void after_fork_child() { after_fork(true); }

void install() { pthread_atfork(before_fork, after_fork_parent, after_fork_child); }

}  // namespace

void register_fork_stage(ForkStage stage, const ForkHandlers &handlers) noexcept {
  pthread_once(&install_once, install);
  stages[static_cast<std::size_t>(stage)].store(&handlers, std::memory_order_release);
}

}  // namespace kdconf
