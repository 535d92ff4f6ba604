// The library's fork handlers (pthread_atfork), installed once when the
// library is loaded, and the stages that the owners of its mutexes take in
// them.
//
// A program that forks while another of its threads is inside the library
// would leave the child with that thread's mutexes locked for good and with
// a lock table that claims the parent's record locks.  So before a fork the
// forking thread takes every mutex of the library, stage by stage, in an
// order that agrees with every nesting of them in the library (so no thread
// that holds one can be waiting for another that the fork has taken):
//
//   the batch queue's (its initialisation mutex, then setcfg_lk, its
//   table's: store/batch_queue.cc), prodspec_lk (prodspec/document.cc), the
//   digest cache's mutex (store/digest_cache.cc), the lock table's mutex
//   (lock_table.cc), the lock of the libxml2 sections (xml_section.h)
//
// (a batch takes the lock table's mutex while it holds setcfg_lk; a lookup
// in the product-specification document opens and closes files, which
// takes the lock table's mutex, while it holds prodspec_lk).  The turns
// that threads take on a file (lock_table.h) are no mutexes: a thread
// waits for one with no mutex of the library held, and the child, which
// has none of the parent's other threads, starts with no turn taken.
// After the fork the parent releases them in the reverse order; in the
// child the forking thread, its only one, empties the digest cache and the
// lock table and releases them, so that the child starts with mutexes
// nobody holds.
//
// Each owner registers its stage itself when it is loaded (ForkStageEntry),
// so that this layer names no layer above it, and a program linked with
// only part of the library takes just the mutexes it has.
#ifndef KDCONF_FOUNDATION_FORK_H
#define KDCONF_FOUNDATION_FORK_H

namespace kdconf {

// The stages, in the order in which a fork takes them.
// The diagnostics' log function (foundation/diag.cc) comes last: its mutex
// is held only while no other is taken.
enum class ForkStage { batch, product_spec, cache, record_locks, xml, diagnostics, count };

// What an owner does at its stage: `before` takes its mutexes, `parent`
// releases them in the parent, `child` makes its state fresh in the child
// and releases them.
struct ForkHandlers {
  void (*before)();
  void (*parent)();
  void (*child)();
};

// Registers `handlers` (of static storage) for `stage` and installs the
// fork handlers if they are not yet; one registration per stage.
void register_fork_stage(ForkStage stage, const ForkHandlers &handlers) noexcept;

// Registers a stage where it is defined, at load time.
struct ForkStageEntry {
  ForkStageEntry(ForkStage stage, const ForkHandlers &handlers) noexcept {
    register_fork_stage(stage, handlers);
  }
};

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_FORK_H
