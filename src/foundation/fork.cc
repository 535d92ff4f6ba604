// The library's fork handlers.
#include "foundation/fork.h"

#include <pthread.h>

#include "foundation/lock_table.h"
#include "prodspec/prodspec.h"
#include "store/batch_queue.h"
#include "store/digest_cache.h"
#include "store/store.h"

namespace kdconf {

namespace {

pthread_once_t fork_once = PTHREAD_ONCE_INIT;

// The library's mutexes in the order of foundation/fork.h.
void before_fork() {
  pthread_mutex_lock(&cfg_lk);
  batch_queue.before_fork();
  pthread_mutex_lock(&prodspec_lk);
  digest_cache::before_fork();
  lock_table_before_fork();
}

void after_fork_parent() {
  lock_table_after_fork_parent();
  digest_cache::after_fork_parent();
  pthread_mutex_unlock(&prodspec_lk);
  batch_queue.after_fork_parent();
  pthread_mutex_unlock(&cfg_lk);
}

// The child's only thread is the one that forked, which holds every mutex
// now: it releases them, and with no other thread to hold or wait for them
// each is as fresh as at load time; nothing that the parent's other threads
// were doing is carried over.  (Unlocked by their holder rather than
// initialised again over a locked state, which POSIX leaves undefined.)
void after_fork_child() {
  lock_table_after_fork_child();
  digest_cache::after_fork_child();
  pthread_mutex_unlock(&prodspec_lk);
  batch_queue.after_fork_child();
  pthread_mutex_unlock(&cfg_lk);
}

void install() { pthread_atfork(before_fork, after_fork_parent, after_fork_child); }

}  // namespace

void install_fork_handlers() noexcept { pthread_once(&fork_once, install); }

}  // namespace kdconf
