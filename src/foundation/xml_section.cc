// The lock of the libxml2 sections: shared by the threads inside one, taken
// exclusively by a fork.
#include "foundation/xml_section.h"

#include <pthread.h>

#include <cstring>

#include "foundation/fork.h"

namespace kdconf {

namespace {

// Writers first where the C library offers it, so that a fork is not held
// off for as long as some thread is inside a section; a thread never asks
// for it twice (see depth), so the preference cannot deadlock it.
#ifdef PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
#define KDCONF_XML_SECTION_INITIALIZER PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP
#else
#define KDCONF_XML_SECTION_INITIALIZER PTHREAD_RWLOCK_INITIALIZER
#endif

pthread_rwlock_t section_lk = KDCONF_XML_SECTION_INITIALIZER;

// The sections this thread is inside.
thread_local unsigned int depth = 0;

void before_fork() { pthread_rwlock_wrlock(&section_lk); }
void after_fork_parent() { pthread_rwlock_unlock(&section_lk); }

// The child's only thread, the forking one, holds the lock under the
// parent's thread id: it starts afresh instead of being unlocked.
void after_fork_child() {
  const pthread_rwlock_t fresh = KDCONF_XML_SECTION_INITIALIZER;
  std::memcpy(&section_lk, &fresh, sizeof fresh);
}

const ForkHandlers xml_fork = {before_fork, after_fork_parent, after_fork_child};
const ForkStageEntry xml_fork_stage(ForkStage::xml, xml_fork);

}  // namespace

XmlSection::XmlSection() noexcept {
  if (depth++ == 0) pthread_rwlock_rdlock(&section_lk);
}

XmlSection::~XmlSection() {
  if (--depth == 0) pthread_rwlock_unlock(&section_lk);
}

}  // namespace kdconf
