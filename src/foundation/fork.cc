// The library's fork handlers.
#include "foundation/fork.h"

#include <pthread.h>

#include "foundation/lock_table.h"
#include "prodspec/prodspec.h"
#include "store/batch.h"
#include "store/digest_cache.h"
#include "store/store.h"

namespace kdconf {

namespace {

pthread_once_t fork_once = PTHREAD_ONCE_INIT;

// The library's plain mutexes in the order of foundation/fork.h; the digest
// cache's and the lock table's follow them.
pthread_mutex_t *const plain_mutexes[] = {&cfg_lk, &setcfg_init_lk, &setcfg_lk, &prodspec_lk};

void before_fork() {
  for (pthread_mutex_t *m : plain_mutexes) pthread_mutex_lock(m);
  digest_cache::before_fork();
  lock_table_before_fork();
}

void after_fork_parent() {
  lock_table_after_fork_parent();
  digest_cache::after_fork_parent();
  for (int i = static_cast<int>(sizeof plain_mutexes / sizeof plain_mutexes[0]) - 1; i >= 0; --i)
    pthread_mutex_unlock(plain_mutexes[i]);
}

// The child's only thread is the one that forked, which holds every mutex
// now: it releases them, and with no other thread to hold or wait for them
// each is as fresh as at load time; nothing that the parent's other threads
// were doing is carried over.  (Unlocked by their holder rather than
// initialised again over a locked state, which POSIX leaves undefined.)
void after_fork_child() {
  lock_table_after_fork_child();
  digest_cache::after_fork_child();
  for (int i = static_cast<int>(sizeof plain_mutexes / sizeof plain_mutexes[0]) - 1; i >= 0; --i)
    pthread_mutex_unlock(plain_mutexes[i]);
}

void install() { pthread_atfork(before_fork, after_fork_parent, after_fork_child); }

}  // namespace

void install_fork_handlers() noexcept { pthread_once(&fork_once, install); }

}  // namespace kdconf
