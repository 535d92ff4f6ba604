// The library's fork handlers (pthread_atfork), installed once when the
// library is loaded.
//
// A program that forks while another of its threads is inside the library
// would leave the child with that thread's mutexes locked for good and with
// a lock table that claims the parent's record locks.  So before a fork the
// forking thread takes every mutex of the library, in an order that agrees
// with every nesting of them in the library (so no thread that holds one
// can be waiting for another that the fork has taken):
//
//   cfg_lk, the batch queue's (its initialisation mutex, then setcfg_lk,
//   its table's), prodspec_lk, the digest cache's mutex, the lock table's
//   mutex
//
// (a batch holds setcfg_lk inside cfg_lk and takes the digest cache and the
// lock table below it; a lookup in the product-specification document opens
// and closes files, which takes the lock table's mutex, while it holds
// prodspec_lk).  After the fork the parent releases them; in the child the
// forking thread, its only one, empties the digest cache and the lock table
// and releases them, so that the child starts with mutexes nobody holds.
#ifndef KDCONF_FOUNDATION_FORK_H
#define KDCONF_FOUNDATION_FORK_H

namespace kdconf {

// Registers the handlers; later calls do nothing.
void install_fork_handlers() noexcept;

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_FORK_H
