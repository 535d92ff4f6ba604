// The count of threads inside libxml2 sections, and the fork that waits for
// it to reach zero.
#include "foundation/xml_section.h"

#include <pthread.h>

#include <cstring>

#include "foundation/fork.h"

namespace kdconf {

namespace {

// protects: inside, fork_waiting.  Held only for a moment by a section, and
// by a fork from before it until after it (the fork's stage).
pthread_mutex_t section_lk = PTHREAD_MUTEX_INITIALIZER;
// Signalled, with section_lk, when the last thread leaves its sections.
pthread_cond_t all_left = PTHREAD_COND_INITIALIZER;
// Broadcast, with section_lk, when a fork has been taken: sections may start.
pthread_cond_t fork_taken = PTHREAD_COND_INITIALIZER;
unsigned long inside = 0;   // threads inside a section
bool fork_waiting = false;  // a fork waits for them: no section starts

// The sections this thread is inside: only its outermost counts, so that a
// section within another never waits for a fork that waits for it.
thread_local unsigned int depth = 0;

void before_fork() {
  pthread_mutex_lock(&section_lk);
  fork_waiting = true;
  while (inside != 0) pthread_cond_wait(&all_left, &section_lk);
}

void after_fork_parent() {
  fork_waiting = false;
  pthread_cond_broadcast(&fork_taken);
  pthread_mutex_unlock(&section_lk);
}

// The parent's threads that waited are not in the child; its only thread is
// inside no section.
void after_fork_child() {
  fork_waiting = false;
  inside = 0;
  const pthread_cond_t fresh = PTHREAD_COND_INITIALIZER;
  std::memcpy(&all_left, &fresh, sizeof fresh);
  std::memcpy(&fork_taken, &fresh, sizeof fresh);
  pthread_mutex_unlock(&section_lk);
}

const ForkHandlers xml_fork = {before_fork, after_fork_parent, after_fork_child};
const ForkStageEntry xml_fork_stage(ForkStage::xml, xml_fork);

}  // namespace

XmlSection::XmlSection() noexcept {
  if (depth++ != 0) return;
  pthread_mutex_lock(&section_lk);
  while (fork_waiting) pthread_cond_wait(&fork_taken, &section_lk);
  inside += 1;
  pthread_mutex_unlock(&section_lk);
}

XmlSection::~XmlSection() {
  if (--depth != 0) return;
  pthread_mutex_lock(&section_lk);
  if (--inside == 0 && fork_waiting) pthread_cond_signal(&all_left);
  pthread_mutex_unlock(&section_lk);
}

}  // namespace kdconf
