// The process's queue of batched edits: a table of 64 slots, one per
// configuration file with queued edits, each holding its edits oldest first.
// The queue owns the table, the edits' memory and the two mutexes that guard
// them; kd_prepare_setcfg, kd_finalize_setcfg and kd_discard_setcfg
// (store/batch.cc) reach the table only through it.
//
// Its mutexes: the table's (setcfg_lk in messages) guards the slots and
// their edits; the initialisation mutex guards the table's first set-up.
// Each is held only for a look or a change of the table, never while a file
// or its lock is waited for: a finalize holds the table's in its file's
// turn while it applies the edits to the document, then lets it go while
// the file is saved, its slot marked as being applied (no other
// application or discard of the name begins meanwhile; edits may still be
// queued behind), and takes it again to drop what the file now holds.
//
// Whoever finds the table held by another thread waits for it for the
// thread's lock wait (kd_set_lock_wait, kd_set_default_lock_wait): at once
// EBUSY when that is 0.
#ifndef KDCONF_STORE_BATCH_QUEUE_H
#define KDCONF_STORE_BATCH_QUEUE_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/lock_table.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

class BatchQueue {
 public:
  static constexpr std::size_t kSlotNameSize = kMaxCfgName + 1;    // a name and its NUL
  static constexpr std::size_t kItemNameSize = kMaxBatchName + 1;  // a group or key and its NUL
  static constexpr std::size_t kSlotCount = 64;

  // Constant: the queue is usable from the library's load on.
  constexpr BatchQueue() noexcept {}
  BatchQueue(const BatchQueue &) = delete;
  BatchQueue &operator=(const BatchQueue &) = delete;

  // Queues group/key = at most `len` bytes of `value` (up to its NUL) for
  // `cfgname`, after the edits queued for it; the names fit the sizes above.
  // Waits for the table for `wait` at most: 0; -1 after reporting under
  // `label` (memory for the copy, or a full table: reason KD_ENOMEM); the
  // error number of the table's lock, negated (-EBUSY), when another thread
  // held it all that time.
  int add(const char *label, const char *cfgname, const char *group, const char *key,
          const char *value, unsigned int len, LockWait wait);

  // Whether edits are queued for `cfgname`.  Waits for the table.
  bool has(const char *cfgname);

  // Drops the edits queued for `cfgname` and frees its slot, waiting for a
  // finalize that is applying edits.  False when none is queued.
  bool discard(const char *cfgname);

  class Application;

  // The queue's stage of the fork handlers (foundation/fork.h), registered
  // in batch_queue.cc: before a fork the initialisation mutex, then the
  // table's; released in the reverse order after it, in the parent and in
  // the child.
  void before_fork();
  void after_fork_parent();
  void after_fork_child();

  // ---- For the tests and the fuzz target ----------------------------------

  // One queued edit as it is held.  `record` and `value_copy` are the two
  // allocations the queue keeps for it.
  struct EditView {
    std::string group, key, value;
    std::uint32_t length;  // the length the caller passed
    const void *record;
    const void *value_copy;
  };
  // A slot: its name (empty when free) and its edits, oldest first.
  struct SlotView {
    std::string name;
    std::vector<EditView> edits;
  };
  // Every slot in table order, read under the table's lock.
  std::vector<SlotView> snapshot_for_testing();
  // Drops every queued edit and frees every slot.
  void clear_for_testing();
  // Takes and releases the table's lock as a finalize holds it.
  void lock_table_for_testing();
  void unlock_table_for_testing();
  // True when neither of the queue's mutexes is held.
  bool unlocked_for_testing();

 private:
  // A link of an intrusive circular doubly linked list; a list is a head
  // node, empty when it points to itself.
  struct ListNode {
    ListNode *next = nullptr;
    ListNode *prev = nullptr;
  };
  struct Item;
  struct Slot {
    char name[kSlotNameSize] = {};  // empty: the slot is free
    ListNode pending;
    bool applying = false;  // a finalize is saving the edits it applied
  };
  using EachEdit = int (*)(void *context, const char *group, const char *key, const char *value,
                           std::uint32_t length);

  static void list_init(ListNode *node);
  static void list_add_tail(ListNode *node, ListNode *head);
  static void list_del_init(ListNode *node);
  static Item *item_of(ListNode *node);
  static void free_item(Item *item);
  // Drops the edits of `head` from its first to `stop`, `stop` excluded.
  static void drop_until(ListNode *head, ListNode *stop);

  void ensure_initialised();
  Slot *slot_named(const char *name);
  // Marks the end of an application of `slot`: table held.
  void applied(Slot *slot);

  // protects: slots_ (their names, pending edits and applying marks).
  pthread_mutex_t table_lk_ = PTHREAD_MUTEX_INITIALIZER;
  // protects: initialised_ and the slots' first set-up.
  pthread_mutex_t init_lk_ = PTHREAD_MUTEX_INITIALIZER;
  // Signalled, with table_lk_, when an application of a slot ends.
  pthread_cond_t applied_cv_ = PTHREAD_COND_INITIALIZER;
  bool initialised_ = false;  // guarded by init_lk_
  Slot slots_[kSlotCount] = {};
};

// One application of a name's queue by kd_finalize_setcfg, which applies
// the edits to the file's document and then, once the outcome is known,
// drops the edits that leave the queue.  The table's lock is held from
// lock() until the edits are applied (set_aside()), and again for each
// drop; the name's slot stays marked as being applied until the object
// goes.
class BatchQueue::Application {
 public:
  Application(BatchQueue &queue, const char *cfgname);
  ~Application();
  Application(const Application &) = delete;
  Application &operator=(const Application &) = delete;

  // Takes the table's lock, and waits until no other application of the
  // name is saving, for `wait` at most: 0, or the error number of the
  // refusal (EBUSY).
  int lock(LockWait wait);
  // With the lock: calls `edit(group, key, value, length)` on each edit
  // queued for the name, oldest first, until one returns nonzero, which is
  // returned with that edit noted as the failing one; else 0.  The name's
  // slot may have been freed, and taken by another name, since a has():
  // with none there is nothing to apply.
  template <typename F>
  int apply(F &&edit) {
    using Edit = std::remove_reference_t<F>;
    return apply_each(
        [](void *f, const char *group, const char *key, const char *value, std::uint32_t length) {
          return (*static_cast<Edit *>(f))(group, key, value, length);
        },
        &edit);
  }
  // After apply(): lets the table go while the document is saved; the
  // name's slot stays marked as being applied.
  void set_aside();
  // After an application that failed: drops the edits ahead of the failing
  // one, which were applied only to a discarded document; it and those
  // behind it stay queued.  Nothing when none failed.
  void drop_applied();
  // Once the file holds every edit applied: drops them, and frees the slot
  // unless edits were queued behind them meanwhile.
  void drop_all();

 private:
  int apply_each(EachEdit each, void *context);

  BatchQueue &queue_;
  const char *cfgname_;
  bool locked_ = false;
  Slot *slot_ = nullptr;  // marked as being applied by this object
  ListNode none_;
  ListNode *head_;
  ListNode *failed_ = nullptr;  // the edit that could not be applied
  ListNode *last_ = nullptr;    // the last edit applied
};

// The process's queue.
extern BatchQueue batch_queue;

}  // namespace kdconf

#endif  // KDCONF_STORE_BATCH_QUEUE_H
